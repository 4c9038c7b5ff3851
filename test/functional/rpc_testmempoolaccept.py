#!/usr/bin/python3
"""testmempoolaccept: the result objects of one transaction and of packages (fee ceiling stop,
package errors), the array and decoding checks, and a pool that never changes."""
from test_framework.block_writer import COIN
from test_framework.mempool_util import P2WSH_OP_TRUE, mature_coins, output_coin, spend
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

ARRAY_SIZE = (-8, "Array must contain between 1 and 25 transactions.")


def amount(zlettins):
    return round(zlettins / COIN, 8)


class RpcTestMempoolAcceptTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rpcdoccheck"])
        node.start_and_wait()
        self.coins = mature_coins(node, 30)
        self.test_single(node)
        self.test_packages(node)
        self.test_arguments(node)
        assert_equal(node.stop()[0], 0)

    def assert_not_pooled(self, node, *txs):
        for tx in txs:
            assert_equal(node.rpc_error("getrawtransaction", [tx.txid_hex()])[0], -5)

    def test_single(self, node):
        tx = spend(self.coins.pop())
        ids = {"txid": tx.txid_hex(), "wtxid": tx.wtxid_hex()}
        # 1,000 zlettins over 96 vB: 10,416.67 per kvB, shown rounded down.
        assert_equal(node.rpc("testmempoolaccept", [[tx.hex()]]),
                     [{**ids, "allowed": True, "vsize": 96,
                       "fees": {"base": amount(1000), "effective-feerate": amount(10416), "effective-includes": [tx.wtxid_hex()]}}])
        self.assert_not_pooled(node, tx)

        orphan = spend((bytes(range(32)), 0, P2WSH_OP_TRUE, COIN))
        assert_equal(node.rpc("testmempoolaccept", [[orphan.hex()]]),
                     [{"txid": orphan.txid_hex(), "wtxid": orphan.wtxid_hex(), "allowed": False, "reject-reason": "missing-inputs"}])

        node.rpc("sendrawtransaction", [tx.hex()])
        (pooled,) = node.rpc("testmempoolaccept", [[tx.hex()]])
        assert_equal(list(pooled), ["txid", "wtxid", "allowed", "reject-reason", "reject-details"])
        assert_equal((pooled["allowed"], pooled["reject-reason"]), (False, "txn-already-in-mempool"))

        # One zlettin above the fee the default ceiling allows on 96 vB; "maxfeerate" 0 never refuses.
        costly = spend(self.coins.pop(), fee=960_001)
        assert_equal(node.rpc("testmempoolaccept", [[costly.hex()]]),
                     [{"txid": costly.txid_hex(), "wtxid": costly.wtxid_hex(), "allowed": False, "reject-reason": "max-fee-exceeded"}])
        assert_equal(node.rpc("testmempoolaccept", [[costly.hex()], 0])[0]["allowed"], True)
        at_ceiling = spend(self.coins.pop(), fee=960_000)
        assert_equal(node.rpc("testmempoolaccept", [[at_ceiling.hex()]])[0]["allowed"], True)
        self.assert_not_pooled(node, costly, at_ceiling)

    def test_packages(self, node):
        parent = spend(self.coins.pop(), fee=960_001)
        child = spend(output_coin(parent), fee=1000)
        stopped = node.rpc("testmempoolaccept", [[parent.hex(), child.hex()]])
        assert_equal(stopped[0]["reject-reason"], "max-fee-exceeded")
        assert_equal(stopped[1], {"txid": child.txid_hex(), "wtxid": child.wtxid_hex()})
        both = node.rpc("testmempoolaccept", [[parent.hex(), child.hex()], 0])
        assert_equal([result["allowed"] for result in both], [True, True])

        unsorted = node.rpc("testmempoolaccept", [[child.hex(), parent.hex()]])
        for result in unsorted:
            assert_equal(result["package-error"], "package-not-sorted")
            assert_equal("allowed" in result, False)
        self.assert_not_pooled(node, parent, child)

    def test_arguments(self, node):
        txs = [spend(self.coins.pop()).hex() for _ in range(25)]
        assert_equal(node.rpc_error("testmempoolaccept", [[]]), ARRAY_SIZE)
        assert_equal(node.rpc_error("testmempoolaccept", [txs + [txs[0]]]), ARRAY_SIZE)
        assert_equal([result["allowed"] for result in node.rpc("testmempoolaccept", [txs])], [True] * 25)
        assert_equal(node.rpc_error("testmempoolaccept", [[txs[0], "zz"]]), (-22, "TX decode failed: zz Make sure the tx has at least one input."))
        assert_equal(node.rpc_error("testmempoolaccept", [[txs[0], 7]])[0], -3)
        assert_equal(node.rpc_error("testmempoolaccept", [[txs[0]], "1"]), (-8, "Fee rates larger than or equal to 1ZLT/kvB are not accepted"))


if __name__ == "__main__":
    RpcTestMempoolAcceptTest().main()
