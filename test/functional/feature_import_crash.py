#!/usr/bin/python3
"""A node killed with SIGKILL at random moments of a -loadblock import of 2,000 blocks starts
again with the most thorough check of every block, serves RPC and then finishes the import at the
file's last block. Reports the stop-to-exit time on the 2,000-block chain and the start-to-RPC time
of each restart after a kill."""
import os
import random
import time

from test_framework.block_writer import ChainBuilder, genesis_hash_from_log
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_not_in

BLOCKS = 2000
KILLS = 5
IMPORT_TIMEOUT = 120.0
# The registry height lies above the file, whose coinbases pay no approved miner.
CHAIN_ARGS = ["-testminerregistryheight=1000000"]
RESTART_CHECKS = ["-checkblocks=0", "-checklevel=4"]


class ImportCrashTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(CHAIN_ARGS, name="reference")
        node.start_and_wait()
        chain = ChainBuilder(genesis_hash_from_log(node.log_text()), expected_blocks=BLOCKS)
        chain.extend(BLOCKS)
        self.tip_hash = chain.blocks[-1].hash_hex()
        self.block_file = os.path.join(self.tmpdir, "blocks.dat")
        chain.write_file(self.block_file)
        assert_equal(node.stop()[0], 0)

        # The import first stores every block, then connects them: the kills alternate between the
        # two phases, as the reference import timed them.
        stored_seconds, import_seconds = self.reference_import(node)
        rng = random.Random()
        for run in range(KILLS):
            window = (0, stored_seconds) if run % 2 == 0 else (stored_seconds, import_seconds)
            self.crash_and_restart(run, rng.uniform(*window))

    def reference_import(self, node):
        """An import without a kill; returns the seconds from its first log line until every block
        was stored and until the last one was connected."""
        mark = node.log_mark()
        node.start([f"-loadblock={self.block_file}"])
        node.wait_for_log("Importing blocks file", mark)
        started = time.monotonic()
        node.wait_for_log(f"Loaded {BLOCKS} blocks from external file", mark, IMPORT_TIMEOUT)
        stored_seconds = time.monotonic() - started
        assert_equal(node.wait_for_tip(BLOCKS, mark, IMPORT_TIMEOUT), self.tip_hash)
        seconds = time.monotonic() - started
        node.wait_for_rpc()
        node.wait_for_log("initload thread exit", mark)
        code, stop_seconds = node.stop()
        assert_equal(code, 0)
        node.start_and_wait()
        code, idle_stop_seconds = node.stop()
        assert_equal(code, 0)
        self.log(f"import of {BLOCKS} blocks {seconds:.3f} s (stored after {stored_seconds:.3f} s); stop to exit with the {BLOCKS}-block chain "
                 f"{stop_seconds:.3f} s right after the import, {idle_stop_seconds:.3f} s after a restart")
        return stored_seconds, seconds

    def crash_and_restart(self, run, moment):
        node = self.add_node(CHAIN_ARGS)
        node.start([f"-loadblock={self.block_file}"])
        node.wait_for_log("Importing blocks file")
        time.sleep(moment)
        assert_equal(node.kill(), -9, "killed")
        tip_at_kill = node.log_tip()
        phase = "connecting" if f"Loaded {BLOCKS} blocks from external file" in node.log_text() else "storing"

        mark = node.log_mark()
        node.start([f"-loadblock={self.block_file}"] + RESTART_CHECKS)
        # Every block is checked at the deepest level before RPC answers: slow under sanitizers.
        rpc_seconds = node.wait_for_rpc(timeout=IMPORT_TIMEOUT)
        assert_equal(node.wait_for_tip(BLOCKS, mark, IMPORT_TIMEOUT), self.tip_hash)
        node.wait_for_log("initload thread exit", mark)
        log = node.log_since(mark)
        assert_not_in("Corrupted", log)
        assert_equal(node.stop()[0], 0)
        self.log(f"kill {run}: {moment:.3f} s into the import ({phase}) at tip height {(tip_at_kill or ('', 0))[1]}; "
                 f"restart to first RPC answer {rpc_seconds:.3f} s")


if __name__ == "__main__":
    ImportCrashTest().main()
