#!/usr/bin/python3
"""Links planted at the node's temporary file names (mempool.dat.new, fee_estimates.dat.new,
settings.json.tmp): every save still succeeds and no link's target is written."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal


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

        # settings.json is rewritten at start, the other two at the stop; savemempool writes while running.
        node.start_and_wait()
        node.rpc("savemempool")
        os.symlink(targets["mempool.dat.new"][0], os.path.join(node.net_dir, "mempool.dat.new"))
        assert_equal(node.stop()[0], 0)

        for name, (target, contents) in targets.items():
            with open(target, "rb") as f:
                assert_equal(f.read(), contents, f"target of the link at {name}")
            assert_equal(os.path.lexists(os.path.join(node.net_dir, name)), False, f"{name} after the save")
            written = os.path.join(node.net_dir, files[name])
            assert_equal(os.path.isfile(written) and not os.path.islink(written), True, f"{files[name]} written")
            assert_equal(os.path.getsize(written) > 0, True, f"{files[name]} has content")


if __name__ == "__main__":
    TemporaryFileLinkTest().main()
