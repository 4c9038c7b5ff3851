#!/usr/bin/python3
"""A node killed while dumptxoutset holds its chain rolled back (to height 110 of 320) starts again,
reconsiders the block the rollback invalidated and returns to its old tip, also after a second kill;
the rollback marker is gone, and the next dump removes the temporary file the killed one left behind.
A node killed right after a finished rollback dump answered starts at its old tip too."""
import os
import threading

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled, temporaries_in, wait_until


class FeatureDumptxoutsetInterruptedTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        # The dump waits, with its rollback on disk, until this file appears; here it never does.
        release = os.path.join(node.net_dir, "release")
        node.start_and_wait([f"-dumptxoutsetpause={release}"])
        hashes = node.generate(320)
        marker = os.path.join(node.net_dir, "dumptxoutset_rollback")

        answers = []

        def dump():
            try:
                answers.append(node.call("dumptxoutset", ["utxo.dat", "", {"rollback": 110}], timeout=300))
            except Exception as e:  # the kill drops the connection
                answers.append(e)

        mark = node.log_mark()
        caller = threading.Thread(target=dump)
        caller.start()
        node.wait_for_log(f"dumptxoutset: paused until {release} exists", mark, timeout=120)
        with open(marker, encoding="utf-8") as f:
            assert_equal(f.read(), hashes[110] + "\n", "the marker names block 111")
        assert_equal(node.rpc("getblockcount"), 110)
        assert_equal(node.rpc("getblockheader", [hashes[110]])["confirmations"], -1)

        assert_equal(node.kill(), -9)
        caller.join(timeout=scaled(30))
        assert not caller.is_alive()
        assert isinstance(answers[0], Exception), f"a killed dump answered {answers[0]!r}"
        assert os.path.exists(marker)

        mark = node.log_mark()
        node.start_and_wait()
        node.wait_for_log(f"Reconsidering block {hashes[110]} left invalid by an interrupted dumptxoutset", mark)
        wait_until(lambda: node.rpc("getblockcount") == 320, 60, "the tip back at 320")
        assert_equal(node.rpc("getbestblockhash"), hashes[-1])
        assert not os.path.exists(marker)
        # The lifted mark is on disk before the marker goes: a second kill keeps the old tip.
        assert_equal(node.kill(), -9)
        node.start_and_wait()
        wait_until(lambda: node.rpc("getbestblockhash") == hashes[-1], 60, "the tip back at 320 after a second kill")

        stale = temporaries_in(node.net_dir)
        assert_equal(len(stale), 1, "the killed dump's temporary file")
        result = node.rpc("dumptxoutset", ["utxo.dat", "latest"])
        assert_equal((result["base_height"], result["base_hash"]), (320, hashes[-1]))
        assert_equal(temporaries_in(node.net_dir), [], "the next dump of that name removes it")

        # A finished rollback dump lifts its mark on disk before it answers.
        node.rpc("dumptxoutset", ["rolled.dat", "", {"rollback": 110}], timeout=300)
        assert not os.path.exists(marker)
        assert_equal(node.kill(), -9)
        node.start_and_wait()
        wait_until(lambda: node.rpc("getbestblockhash") == hashes[-1], 60, "the tip back at 320 after a kill following a dump")
        assert_equal([tip["status"] for tip in node.rpc("getchaintips")], ["active"])
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    FeatureDumptxoutsetInterruptedTest().main()
