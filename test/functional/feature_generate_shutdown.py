#!/usr/bin/python3
"""stop while a long generatetoaddress runs: the call ends with the blocks made so far (or its
connection closes), the node exits cleanly within 5 s, and every block it reported is kept."""
import threading
import time

from test_framework.node import HTTPStatusError, RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, wait_until


class GenerateShutdownTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rest", "-testminerregistryheight=200000"])
        node.start_and_wait()
        outcome = {}

        def mine():
            try:
                outcome["hashes"] = node.generate(100000, timeout=120)
            except (ConnectionError, OSError, HTTPStatusError, RPCError) as e:
                outcome["error"] = e

        miner = threading.Thread(target=mine)
        miner.start()
        wait_until(lambda: node.rest_tip()[0] >= 20, 60, "generation under way")
        started = time.monotonic()
        assert_equal(node.rpc("stop"), "Zeltar Core stopping")
        assert_equal(node.wait_for_exit(timeout=30), 0)
        took = time.monotonic() - started
        if took > 5:
            raise TestFailure(f"exit took {took:.1f} s")
        miner.join(timeout=30)
        if miner.is_alive():
            raise TestFailure("the generation call never ended")
        if "error" in outcome and isinstance(outcome["error"], RPCError):
            raise TestFailure(f"generation answered an error: {outcome['error']}")

        node.start_and_wait()
        height, tip = node.rest_tip()
        if "hashes" in outcome:
            hashes = outcome["hashes"]
            if not 20 <= len(hashes) < 100000:
                raise TestFailure(f"{len(hashes)} hashes reported")
            # One chain of blocks on genesis: the last reported block at its count is every one of them.
            assert_equal((height, tip), (len(hashes), hashes[-1]))
        elif height < 20:
            raise TestFailure(f"blocks lost: height {height} after restart")
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    GenerateShutdownTest().main()
