#!/usr/bin/python3
"""Links planted at the names earlier versions used for their temporary files (mempool.dat.new,
fee_estimates.dat.new, settings.json.tmp) and at every name peers.dat and anchors.dat were once
written through (peers.XXXX, anchors.XXXX): every save still succeeds through a fresh name of its
own, no link's target is written and no temporary file is left."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, temporaries_in


class TemporaryFileLinkTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        assert_equal(node.stop()[0], 0)

        # Temporary name -> the file it becomes.
        files = {"mempool.dat.new": "mempool.dat", "fee_estimates.dat.new": "fee_estimates.dat",
                 "settings.json.tmp": "settings.json"}
        targets = {}
        for i, name in enumerate(files):
            target = os.path.join(self.tmpdir, f"precious{i}")
            targets[name] = (target, bytes((i + j * 7) % 256 for j in range(1400)))
            with open(target, "wb") as f:
                f.write(targets[name][1])
            os.symlink(target, os.path.join(node.net_dir, name))
            os.remove(os.path.join(node.net_dir, files[name]))

        # The 16-bit names the address files were written through: none of them is used any more.
        guessed = os.path.join(self.tmpdir, "guessed-target")
        with open(guessed, "wb") as f:
            f.write(b"precious")
        for prefix in ("peers", "anchors"):
            for n in range(0, 0x10000, 0x101):
                os.symlink(guessed, os.path.join(node.net_dir, f"{prefix}.{n:04x}"))

        # settings.json is rewritten at start, the other two at the stop; savemempool writes while running.
        node.start_and_wait()
        node.rpc("savemempool")
        assert_equal(node.stop()[0], 0)

        for name, (target, contents) in targets.items():
            with open(target, "rb") as f:
                assert_equal(f.read(), contents, f"target of the link at {name}")
            assert_equal(os.path.islink(os.path.join(node.net_dir, name)), True, f"the link at {name} is left alone")
            written = os.path.join(node.net_dir, files[name])
            assert_equal(os.path.isfile(written) and not os.path.islink(written), True, f"{files[name]} written")
            assert_equal(os.path.getsize(written) > 0, True, f"{files[name]} has content")
        with open(guessed, "rb") as f:
            assert_equal(f.read(), b"precious", "the target of the links at the old address-file names")
        peers = os.path.join(node.net_dir, "peers.dat")
        assert_equal(os.path.isfile(peers) and not os.path.islink(peers), True, "peers.dat written")
        assert_equal(temporaries_in(node.net_dir), [], "temporary files left")


if __name__ == "__main__":
    TemporaryFileLinkTest().main()
