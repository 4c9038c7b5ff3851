#!/usr/bin/python3
"""submitpackage: a child paying for its parent, a pooled transaction again, per-transaction
refusals (fee ceiling, another witness), replaced transactions in stored-byte order, and the
refusals that come before the pool is asked."""
from test_framework.block_writer import OP_RETURN
from test_framework.mempool_util import P2WSH_OP_TRUE, mature_coins, output_coin, spend, with_witness
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

ARRAY_SIZE = (-8, "Array must contain between 1 and 25 transactions.")
TOPOLOGY = (-25, "package topology disallowed. not child-with-parents or parents depend on each other.")
BURN_REFUSED = (-25, "Unspendable output exceeds maximum configured by user (maxburnamount)")


class RpcSubmitPackageTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rpcdoccheck"])
        node.start_and_wait()
        self.coins = mature_coins(node, 12)
        self.test_child_pays_for_parent(node)
        self.test_entries(node)
        self.test_replacements(node)
        self.test_refusals(node)
        assert_equal(node.stop()[0], 0)

    def pooled(self, node, tx):
        try:
            return node.rpc("getrawtransaction", [tx.txid_hex()]) == tx.hex()
        except Exception:
            return False

    def test_child_pays_for_parent(self, node):
        parent = spend(self.coins.pop(), fee=0)
        child = spend(output_coin(parent), fee=20_000)
        answer = node.rpc("submitpackage", [[parent.hex(), child.hex()]])
        assert_equal(list(answer), ["package_msg", "tx-results", "replaced-transactions"])
        assert_equal((answer["package_msg"], answer["replaced-transactions"]), ("success", []))
        assert_equal(sorted(answer["tx-results"]), sorted([parent.wtxid_hex(), child.wtxid_hex()]))
        for tx in (parent, child):
            entry = answer["tx-results"][tx.wtxid_hex()]
            assert_equal(list(entry), ["txid", "vsize", "fees"])
            assert_equal((entry["txid"], entry["vsize"]), (tx.txid_hex(), 96))
            assert_equal(list(entry["fees"]), ["base", "effective-feerate", "effective-includes"])
            assert_equal(entry["fees"]["effective-includes"], [parent.wtxid_hex(), child.wtxid_hex()])
            assert_equal(self.pooled(node, tx), True)

        again = node.rpc("submitpackage", [[parent.hex()]])
        assert_equal(again["package_msg"], "success")
        assert_equal(again["tx-results"][parent.wtxid_hex()], {"txid": parent.txid_hex(), "vsize": 96, "fees": {"base": 0.0}})

    def test_entries(self, node):
        parent = spend(self.coins.pop(), fee=1000)
        costly = spend(output_coin(parent), fee=50_000)
        answer = node.rpc("submitpackage", [[parent.hex(), costly.hex()], "0.0002"])
        assert_equal(answer["tx-results"][costly.wtxid_hex()], {"txid": costly.txid_hex(), "error": "max feerate exceeded"})
        assert_equal(answer["tx-results"][parent.wtxid_hex()]["vsize"], 96)
        assert_equal((self.pooled(node, parent), self.pooled(node, costly)), (True, False))

        variant = with_witness(parent, [b"\x01", b"\x51"])
        assert_equal(variant.txid_hex(), parent.txid_hex())
        other = node.rpc("submitpackage", [[variant.hex()]])
        assert_equal(other["tx-results"][variant.wtxid_hex()], {"txid": parent.txid_hex(), "other-wtxid": parent.wtxid_hex()})

    def test_replacements(self, node):
        first, second = self.coins.pop(), self.coins.pop()
        originals = [spend(first), spend(second)]
        for tx in originals:
            node.rpc("sendrawtransaction", [tx.hex()])
        parents = [spend(first, fee=10_000), spend(second, fee=10_000)]
        child = spend([output_coin(tx) for tx in parents], fee=10_000)
        answer = node.rpc("submitpackage", [[tx.hex() for tx in parents] + [child.hex()]])
        assert_equal(answer["package_msg"], "success")
        # Ordered by the stored bytes, the reverse of the shown text.
        expected = sorted((tx.txid() for tx in originals))
        assert_equal(answer["replaced-transactions"], [txid[::-1].hex() for txid in expected])
        assert_equal([self.pooled(node, tx) for tx in originals], [False, False])

    def test_refusals(self, node):
        coin = self.coins.pop()
        plain = spend(coin)
        burning = spend(coin, outputs=[(coin[3] - 2000, P2WSH_OP_TRUE), (1, bytes([OP_RETURN]))])
        unrelated = spend(self.coins.pop())
        cases = [
            ("empty", [[]], ARRAY_SIZE),
            ("26", [[plain.hex()] * 26], ARRAY_SIZE),
            ("second undecodable", [[plain.hex(), plain.hex() + "00"]],
             (-22, f"TX decode failed: {plain.hex()}00 Make sure the tx has at least one input.")),
            # The first element's burn test runs before the second is decoded.
            ("burn before the next decode", [[burning.hex(), "zz"]], BURN_REFUSED),
            ("burn", [[burning.hex()]], BURN_REFUSED),
            ("unrelated", [[plain.hex(), unrelated.hex()]], TOPOLOGY),
            ("rate", [[plain.hex()], 1], (-8, "Fee rates larger than or equal to 1ZLT/kvB are not accepted")),
            ("negative burn ceiling", [[plain.hex()], None, -1], (-3, "Amount out of range")),
        ]
        for name, params, expected in cases:
            assert_equal(node.rpc_error("submitpackage", params), expected, name)
        assert_equal([self.pooled(node, tx) for tx in (plain, burning, unrelated)], [False, False, False])
        assert_equal(node.rpc("submitpackage", [[burning.hex()], None, "0.00000001"])["package_msg"], "success")


if __name__ == "__main__":
    RpcSubmitPackageTest().main()
