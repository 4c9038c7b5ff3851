#!/usr/bin/python3
"""The waiting methods on a running node over a 10-block chain written by the block writer: answers
at once when the condition holds, answers after the time limit, waits that end when another
connection moves the tip with invalidateblock or reconsiderblock, the argument errors in their
order, three waits that the stop command answers, and the validation queue wait."""
import os
import threading
import time

from test_framework.block_writer import ChainBuilder, genesis_hash_from_log
from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, wait_until

UNKNOWN = "ab" * 32


class PendingCall:
    """One call on its own connection and thread; its answer or error once it ends."""

    def __init__(self, node, method, params):
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(node, method, params))
        self.thread.start()

    def _run(self, node, method, params):
        try:
            self.result = node.rpc(method, params, timeout=120)
        except RPCError as e:
            self.error = e

    def answer(self, timeout=30.0):
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise TestFailure("the call did not end")
        if self.error is not None:
            raise self.error
        return self.result


class RpcWaitForBlockTest(FunctionalTest):
    def run_test(self):
        self.node = node = self.add_node()
        node.start_and_wait()
        chain = ChainBuilder(genesis_hash_from_log(node.log_text()), expected_blocks=20)
        self.main = [chain.genesis] + chain.extend(10)
        block_file = os.path.join(self.tmpdir, "chain.dat")
        chain.write_file(block_file)
        assert_equal(node.stop()[0], 0)
        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={block_file}"])
        node.wait_for_tip(10, mark)
        node.wait_for_log("initload thread exit", mark)

        self.test_queue()
        self.test_height_wait()
        self.test_block_wait()
        self.test_new_block_wait()
        self.test_stop_answers_waits()

    def tip_of(self, height):
        return {"hash": self.main[height].hash_hex(), "height": height}

    def wait_until_active(self, method, count=1):
        """Until the server runs `count` calls of the method: then they are waiting, not yet queued."""
        def active():
            return sum(1 for c in self.node.rpc("getrpcinfo")["active_commands"] if c["method"] == method) >= count
        wait_until(active, what=f"{count} active {method}")

    def test_queue(self):
        assert_equal(self.node.rpc("syncwithvalidationinterfacequeue"), None)

    def test_height_wait(self):
        node = self.node
        assert_equal(node.rpc("waitforblockheight", [10]), self.tip_of(10))
        assert_equal(node.rpc("waitforblockheight", [3, 100]), self.tip_of(10))
        started = time.monotonic()
        assert_equal(node.rpc("waitforblockheight", [20, 100]), self.tip_of(10))
        assert_equal(time.monotonic() - started >= 0.1, True, "the limit was waited out")
        assert_equal(node.rpc_error("waitforblockheight", [20, -1]), (-1, "Negative timeout"))

        node.rpc("invalidateblock", [self.main[8].hash_hex()])
        assert_equal(node.rpc("getblockcount"), 7)
        pending = PendingCall(node, "waitforblockheight", [10])
        self.wait_until_active("waitforblockheight")
        node.rpc("reconsiderblock", [self.main[8].hash_hex()])
        assert_equal(pending.answer(), self.tip_of(10))

    def test_block_wait(self):
        node = self.node
        assert_equal(node.rpc("waitforblock", [self.main[10].hash_hex()]), self.tip_of(10))
        assert_equal(node.rpc("waitforblock", [self.main[10].hash_hex(), 100]), self.tip_of(10))
        # The hash is read before the limit.
        assert_equal(node.rpc_error("waitforblock", ["abc", -1]), (-8, "blockhash must be of length 64 (not 3, for 'abc')"))
        assert_equal(node.rpc_error("waitforblock", [UNKNOWN, -1]), (-1, "Negative timeout"))
        assert_equal(node.rpc("waitforblock", [UNKNOWN, 100]), self.tip_of(10))

    def test_new_block_wait(self):
        node = self.node
        assert_equal(node.rpc("waitfornewblock", [0, self.main[9].hash_hex()]), self.tip_of(10))
        assert_equal(node.rpc("waitfornewblock", [100]), self.tip_of(10))
        assert_equal(node.rpc_error("waitfornewblock", [-1]), (-1, "Negative timeout"))
        assert_equal(node.rpc_error("waitfornewblock", [0, "abc"]), (-8, "current_tip must be of length 64 (not 3, for 'abc')"))

        pending = PendingCall(node, "waitfornewblock", [])
        self.wait_until_active("waitfornewblock")
        node.rpc("invalidateblock", [self.main[10].hash_hex()])
        assert_equal(pending.answer(), self.tip_of(9))
        node.rpc("reconsiderblock", [self.main[10].hash_hex()])
        assert_equal(node.rpc("getblockcount"), 10)

    def test_stop_answers_waits(self):
        node = self.node
        pending = [PendingCall(node, "waitfornewblock", []), PendingCall(node, "waitforblock", [UNKNOWN]),
                   PendingCall(node, "waitforblockheight", [100])]
        for method in ("waitfornewblock", "waitforblock", "waitforblockheight"):
            self.wait_until_active(method)
        assert_equal(node.stop()[0], 0)
        for call in pending:
            assert_equal(call.answer(), self.tip_of(10))


if __name__ == "__main__":
    RpcWaitForBlockTest().main()
