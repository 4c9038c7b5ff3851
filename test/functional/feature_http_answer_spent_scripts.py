#!/usr/bin/python3
"""A REST answer is weighed by everything it shows, not by the bytes it is made from. The last block
spends 300 outputs of a 9,424-byte bare script that anyone spends with an empty input script (made
with generateblock, as such outputs are not relayed): the block is some 12 kB, its JSON about 17 MB,
as every input shows the spent script as assembly, descriptor and hex. Each on a fresh start: a small
answer first and then 16 connections that ask for that JSON and never read; the same after the large
answer was read once; and 16 that ask for 15 unspent coins of 10,000 bytes of opcodes each (4 MB
of JSON). The node's resident memory grows by less than the answers' budget and what making one
answer takes, and no answer is ever larger than what was reserved for it (the node would log it)."""
from feature_http_answer_budget import HTTPAnswerBudgetTest, NON_READERS, SMALL_PATH
from feature_http_rest_answers import HTTPRestAnswersTest
from test_framework.block_writer import Transaction
from test_framework.mempool_util import P2WSH_OP_TRUE, mature_coins, spend
from test_framework.util import TestFailure, assert_equal

# 18 pushes of 520 bytes, 9 OP_2DROP and OP_1: 9,424 bytes, within the limits on a script's size,
# its pushes, its stack and its counted opcodes.
PUSHES = 18
LARGE_SCRIPT = (b"\x4d\x08\x02" + b"\xaf" * 520) * PUSHES + b"\x6d" * (PUSHES // 2) + b"\x51"
# The largest script a coin may hold, all OP_CHECKSEQUENCEVERIFY (no signature checks to count):
# 23 characters of assembly per byte.
NAMES_SCRIPT = b"\xb2" * 10_000
# Outputs per funding transaction: one such transaction's weight stays well within a block's.
PER_FUNDING = 80
FUNDING = 4
SPENT = 300
UTXOS_ASKED = 15
OUTPUT_VALUE = 1000
FEE = 100_000
OVER_RESERVATION = "is larger than the"


class HTTPAnswerSpentScriptsTest(HTTPAnswerBudgetTest):
    def run_test(self):
        assert_equal(len(LARGE_SCRIPT), 9424)
        node = self.add_node(["-rest", "-txindex", "-debug=http"])
        node.start_and_wait()
        block_path, utxos_path = self.spending_chain(node)
        helper = HTTPRestAnswersTest()
        mark = node.log_mark()
        block_hash = block_path.split("/")[-1][:-5]
        stored = len(bytes.fromhex(node.rpc("getblock", [block_hash, 0])))
        sizes = {p: len(helper.rest_get(node, p)) for p in (block_path, utxos_path, f"/rest/spenttxouts/{block_hash}.json",
                                                             f"/rest/block/notxdetails/{block_hash}.json", f"/rest/tx/{self.funding_txid}.json")}
        if OVER_RESERVATION in node.log_since(mark):
            raise TestFailure("an answer read at once was larger than its reservation")
        self.log(f"{SPENT} spent outputs of {len(LARGE_SCRIPT)} bytes: a block of {stored} bytes, its JSON {sizes[block_path]} bytes; "
                 f"{UTXOS_ASKED} coins of {len(NAMES_SCRIPT)} bytes {sizes[utxos_path]} bytes")
        # A block's JSON was once taken to be 16 times its stored bytes.
        if sizes[block_path] < 20 * (16 * stored + 4096):
            raise TestFailure(f"the block's JSON is only {sizes[block_path]} bytes: the chain does not show the fault")
        orders = {
            "a small answer first": [SMALL_PATH] + [block_path] * NON_READERS,
            "a large answer first": [block_path] + [block_path] * NON_READERS,
            "a small answer first, then unspent coins": [SMALL_PATH] + [utxos_path] * NON_READERS,
        }
        for name, paths in orders.items():
            node.stop()
            node.start_and_wait()
            mark = node.log_mark()
            self.hold(node, name, paths)
            if OVER_RESERVATION in node.log_since(mark):
                raise TestFailure(f"{name}: an answer was larger than its reservation")
        node.stop()

    def spending_chain(self, node):
        """Funds outputs of LARGE_SCRIPT and of NAMES_SCRIPT and mines a block spending SPENT of the first; the REST
        paths of that block's JSON and of UTXOS_ASKED of the others as unspent coins."""
        outpoints = []
        for coin in mature_coins(node, FUNDING):
            outputs = [(OUTPUT_VALUE, LARGE_SCRIPT)] * PER_FUNDING + [(OUTPUT_VALUE, NAMES_SCRIPT)] * UTXOS_ASKED
            outputs.append((coin[3] - (PER_FUNDING + UTXOS_ASKED) * OUTPUT_VALUE - FEE, P2WSH_OP_TRUE))
            tx = spend(coin, outputs=outputs)
            node.rpc("generateblock", ["raw(51)", [tx.hex()]])
            outpoints += [(tx.txid(), i) for i in range(PER_FUNDING)]
            self.funding_txid = tx.txid_hex()
            unspent = "/".join(f"{tx.txid_hex()}-{i}" for i in range(PER_FUNDING, PER_FUNDING + UTXOS_ASKED))
        spender = Transaction([(txid, i, b"", 0xFFFFFFFF) for txid, i in outpoints[:SPENT]], [(SPENT * OUTPUT_VALUE - FEE // 100, P2WSH_OP_TRUE)])
        block = node.rpc("generateblock", ["raw(51)", [spender.hex()]])["hash"]
        assert_equal(len(node.rpc("getblock", [block])["tx"]), 2)
        return f"/rest/block/{block}.json", f"/rest/getutxos/{unspent}.json"


if __name__ == "__main__":
    HTTPAnswerSpentScriptsTest().main()
