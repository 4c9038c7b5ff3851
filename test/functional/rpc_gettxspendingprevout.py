#!/usr/bin/python3
"""gettxspendingprevout on a regtest node: the pool's answers without the spender index (the
caller's objects copied in input order, the full spender on request, the refusal once the pool leaves
an output open), its argument errors, named arguments from zeltar-cli, and then, with
-txospenderindex caught up, confirmed spends with their block after the pool's answers."""
import json
import os

from test_framework.mempool_util import mature_coins, spend
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, wait_until

NO_INDEX = (-1, "Mempool lacks a relevant spend, and txospenderindex is unavailable.")
HELP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "rpc_gettxspendingprevout_help")


def output(coin):
    return {"txid": coin[0][::-1].hex(), "vout": coin[1]}


def spent_by(coin, tx, **extra):
    return {**output(coin), "spendingtxid": tx.txid_hex(), **extra}


class RpcGetTxSpendingPrevoutTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rpcdoccheck"])
        node.start_and_wait()
        self.coins = mature_coins(node, 6)
        with open(os.path.join(HELP_DIR, "gettxspendingprevout.txt"), encoding="utf-8") as f:
            assert_equal(node.rpc("help", ["gettxspendingprevout"]), f.read())
        self.test_pool_only(node)
        self.test_arguments(node)
        assert_equal(node.stop()[0], 0)

        node.start_and_wait(["-txospenderindex"])
        self.test_with_index(node)
        assert_equal(node.stop()[0], 0)

    def test_pool_only(self, node):
        spent, unspent = self.coins.pop(), self.coins.pop()
        tx = spend(spent)
        node.rpc("sendrawtransaction", [tx.hex()])
        assert_equal(node.rpc("gettxspendingprevout", [[output(spent), output(unspent)]]), [spent_by(spent, tx), output(unspent)])
        assert_equal(node.rpc("gettxspendingprevout", [[output(spent), output(unspent)], {"return_spending_tx": True}]),
                     [spent_by(spent, tx, spendingtx=tx.hex()), output(unspent)])
        # The caller's text and member order come back as sent, once per listing.
        shouted = {"vout": 0, "txid": output(spent)["txid"].upper()}
        answer = node.rpc("gettxspendingprevout", [[shouted, shouted]])
        assert_equal([list(entry) for entry in answer], [["vout", "txid", "spendingtxid"]] * 2)
        assert_equal(answer, [{**shouted, "spendingtxid": tx.txid_hex()}] * 2)

        assert_equal(node.rpc_error("gettxspendingprevout", [[output(spent), output(unspent)], {"mempool_only": False}]), NO_INDEX)
        assert_equal(node.rpc("gettxspendingprevout", [[output(spent)], {"mempool_only": False}]), [spent_by(spent, tx)])

        # Named from the client: the options' members convert as JSON.
        code, out, err = node.cli("-named", "gettxspendingprevout", "outputs=" + json.dumps([output(spent)]),
                                  "mempool_only=false", "return_spending_tx=true")
        assert_equal((code, err), (0, ""))
        assert_equal(json.loads(out), [spent_by(spent, tx, spendingtx=tx.hex())])
        node.generate(1)
        self.confirmed = (spent, tx)

    def test_arguments(self, node):
        good = output(self.coins[-1])
        cases = [
            ([[]], (-8, "Invalid parameter, outputs are missing")),
            ([[], {"foo": 1}], (-8, "Invalid parameter, outputs are missing")),
            ([[good], {"foo": 1}], (-3, "Unexpected key foo")),
            ([[good], {"mempool_only": None}], (-3, "JSON value of type null is not of expected type bool")),
            ([[{"txid": good["txid"]}]], (-3, "Missing vout")),
            ([[{**good, "x": 1}]], (-3, "Unexpected key x")),
            ([[{**good, "vout": -1}]], (-8, "Invalid parameter, vout cannot be negative")),
            ([[{**good, "vout": 4294967295}]], (-1, "JSON integer out of range")),
            ([[{"txid": "abc", "vout": 0}]], (-8, "txid must be of length 64 (not 3, for 'abc')")),
        ]
        for params, expected in cases:
            assert_equal(node.rpc_error("gettxspendingprevout", params), expected, json.dumps(params))

    def test_with_index(self, node):
        height = node.rpc("getblockcount")
        wait_until(lambda: node.rpc("getindexinfo").get("txospenderindex") == {"synced": True, "best_block_height": height}, 60,
                   "the spender index caught up")
        confirmed, confirmed_tx = self.confirmed
        block_hash = node.rpc("getblockhash", [height])
        assert_in(confirmed_tx.txid_hex(), node.rpc("getblock", [block_hash])["tx"])
        pooled, unspent = self.coins.pop(), self.coins.pop()
        pool_tx = spend(pooled)
        node.rpc("sendrawtransaction", [pool_tx.hex()])

        outputs = [output(confirmed), output(pooled), output(unspent)]
        # With the index the default is to ask it: the pool's answer first, then the index's in input order.
        assert_equal(node.rpc("gettxspendingprevout", [outputs]),
                     [spent_by(pooled, pool_tx), spent_by(confirmed, confirmed_tx, blockhash=block_hash), output(unspent)])
        assert_equal(node.rpc("gettxspendingprevout", [outputs, {"return_spending_tx": True}])[1],
                     spent_by(confirmed, confirmed_tx, spendingtx=confirmed_tx.hex(), blockhash=block_hash))
        assert_equal(node.rpc("gettxspendingprevout", [outputs, {"mempool_only": True}]),
                     [output(confirmed), spent_by(pooled, pool_tx), output(unspent)])


if __name__ == "__main__":
    RpcGetTxSpendingPrevoutTest().main()
