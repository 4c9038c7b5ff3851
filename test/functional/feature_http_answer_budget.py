#!/usr/bin/python3
"""What REST answers without credentials may hold is counted from what each asks before it is made,
whatever came before. Four orders, each on a fresh start of the node: a small answer first and then
16 connections that each ask for a block whose JSON is about 10 MB and never read; such a large
answer read first and then the same 16; 16 of those among 32 small requests in a random order; and
a small answer first and then 16 that each ask for the outputs spent by a block spending 22,000
coins, whose JSON is megabytes though the block itself is not asked for. The 16 come when no call
with credentials has been made for a moment, so their answers may all be made at once. In each, the
node's resident memory grows by less than the answers' budget and a fixed margin, and a call with
credentials is answered within 2 s at every sample."""
import base64
import random
import time

from feature_http_rest_answers import FEE, OUTPUT_VALUE, OUTPUTS, TRANSACTIONS, HTTPRestAnswersTest, connect_small_window
from test_framework.mempool_util import P2WSH_OP_TRUE, mature_coins, output_coin, spend
from test_framework.p2p_addr_inv import resident_kb
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, memory_figures_meaningful, scaled, timed_getblockcount, wait_until

NON_READERS = 16
SMALL_REQUESTS = 32
HOLD_SECONDS = 8
# The 16 MiB budget and what making one such answer takes beside it.
GROWTH_LIMIT_KB = 150 * 1024
ANSWERED_WITHIN = 2.0
SMALL_PATH = "/rest/chaininfo.json"
# For this long after a call with credentials the node makes one answer without them at a time;
# requests that come later are all made at once, as those of a client that makes no such call.
CALLS_QUIET_FOR = 0.2
# 11 transactions of 2,000 inputs each stay within a standard transaction's and a block's weight.
SPENDING_TRANSACTIONS = 11
INPUTS = 2000


class HTTPAnswerBudgetTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rest", "-debug=http"])
        node.start_and_wait()
        helper = HTTPRestAnswersTest()
        path = helper.large_block(node)
        block_bytes = len(bytes.fromhex(node.rpc("getblock", [path.split("/")[-1][:-5], 0])))
        size = len(helper.rest_get(node, path))
        self.log(f"{TRANSACTIONS} x {OUTPUTS} outputs: a block of {block_bytes} bytes, its JSON answer {size} bytes")
        spent_path = self.spending_block(node)
        spent_size = len(helper.rest_get(node, spent_path))
        self.log(f"{SPENDING_TRANSACTIONS} x {INPUTS} inputs: the JSON of the outputs its block spends {spent_size} bytes")
        rng = random.Random(20270102)
        orders = {
            "a small answer first": [SMALL_PATH] + [path] * NON_READERS,
            "a large answer first": [path] + [path] * NON_READERS,
            "small and large in a random order": rng.sample([path] * NON_READERS + [SMALL_PATH] * SMALL_REQUESTS, NON_READERS + SMALL_REQUESTS),
            "a small answer first, then spent outputs": [SMALL_PATH] + [spent_path] * NON_READERS,
        }
        for name, paths in orders.items():
            node.stop()
            node.start_and_wait()
            self.hold(node, name, paths)
        node.stop()

    def spending_block(self, node):
        """Mines a block of SPENDING_TRANSACTIONS x INPUTS outputs, then one spending them all; the REST path of its spent outputs."""
        funding = []
        for coin in mature_coins(node, SPENDING_TRANSACTIONS):
            outputs = [(OUTPUT_VALUE, P2WSH_OP_TRUE)] * INPUTS
            outputs.append((coin[3] - INPUTS * OUTPUT_VALUE - FEE, P2WSH_OP_TRUE))
            tx = spend(coin, outputs=outputs)
            assert_equal(node.rpc("sendrawtransaction", [tx.hex()]), tx.txid_hex())
            funding.append(tx)
        node.generate(1)
        for tx in funding:
            spender = spend([output_coin(tx, i) for i in range(INPUTS)], fee=FEE)
            assert_equal(node.rpc("sendrawtransaction", [spender.hex()]), spender.txid_hex())
        block = node.generate(1)[0]
        assert_equal(len(node.rpc("getblock", [block])["tx"]), SPENDING_TRANSACTIONS + 1)
        return f"/rest/spenttxouts/{block}.json"

    def hold(self, node, name, paths):
        """Sends each request on a connection of its own; the first is read whole, the others never."""
        with open(node.cookie_path, encoding="utf-8") as f:
            self.auth = base64.b64encode(f.read().strip().encode()).decode()
        pid = node.process.pid
        last_call = time.monotonic()
        first = HTTPRestAnswersTest().rest_get(node, paths[0])
        before_kb = resident_kb(pid)
        wait_until(lambda: time.monotonic() - last_call >= CALLS_QUIET_FOR, 10, "no call with credentials for a moment")
        sockets = []
        try:
            for p in paths[1:]:
                s = connect_small_window(node.rpc_port)
                s.sendall(f"GET {p} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                sockets.append(s)
            peak_kb = before_kb
            slowest = 0.0
            ends = time.monotonic() + HOLD_SECONDS
            while time.monotonic() < ends:
                slowest = max(slowest, timed_getblockcount(node.rpc_port, self.auth, scaled(ANSWERED_WITHIN) + 10)[0])
                peak_kb = max(peak_kb, resident_kb(pid))
                time.sleep(0.1)
        finally:
            for s in sockets:
                s.close()
        self.log(f"{name} ({len(first)} bytes read, then {len(paths) - 1} requests never read): resident memory "
                 f"{before_kb // 1024} MiB before, at most {peak_kb // 1024} MiB meanwhile (+{(peak_kb - before_kb) // 1024} MiB); "
                 f"the slowest call with credentials {slowest:.2f} s")
        if memory_figures_meaningful() and peak_kb - before_kb > GROWTH_LIMIT_KB:
            raise TestFailure(f"{name}: resident memory grew by {(peak_kb - before_kb) // 1024} MiB")
        if slowest > scaled(ANSWERED_WITHIN):
            raise TestFailure(f"{name}: a call with credentials took {slowest:.2f} s")


if __name__ == "__main__":
    HTTPAnswerBudgetTest().main()
