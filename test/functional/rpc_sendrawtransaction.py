#!/usr/bin/python3
"""sendrawtransaction on a node without a peer layer: acceptance, repeats and the confirmed answer,
the pool's refusals, the fee-rate and burn ceilings, and private broadcast answering -31."""
import http.client
import json

from test_framework.block_writer import COIN, OP_RETURN
from test_framework.mempool_util import P2WSH_OP_TRUE, mature_coins, output_coin, spend
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, free_port, scaled

FEE_CEILING_REFUSED = (-25, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)")
BURN_REFUSED = (-25, "Unspendable output exceeds maximum configured by user (maxburnamount)")
DECODE_FAILED = (-22, "TX decode failed. Make sure the tx has at least one input.")
RATE_TOO_HIGH = (-8, "Fee rates larger than or equal to 1ZLT/kvB are not accepted")
NOT_FOUND = -5


def rest_getutxos(node, outpoints):
    connection = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=scaled(30))
    try:
        path = "/rest/getutxos/checkmempool/" + "/".join(f"{txid}-{index}" for txid, index in outpoints) + ".json"
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
    finally:
        connection.close()
    assert_equal(response.status, 200, body)
    return json.loads(body)


class RpcSendRawTransactionTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rest", "-rpcdoccheck"])
        node.start_and_wait()
        self.coins = mature_coins(node, 12)
        self.test_accepted(node)
        self.test_refusals(node)
        self.test_fee_ceiling(node)
        self.test_burn_ceiling(node)
        assert_equal(node.stop()[0], 0)

        # Private broadcast needs Tor or I2P; an onion proxy on a closed loopback port makes onion
        # reachable without contacting anything (the node has no onion peers to try).
        code, _, err = node.run_to_exit(["-privatebroadcast=1"])
        assert_equal((code, err), (1, "Error: Private broadcast of own transactions requested (-privatebroadcast), but none of Tor or I2P networks is reachable\n"))
        node.start_and_wait(["-privatebroadcast=1", f"-onion=127.0.0.1:{free_port()}"])
        tx = spend(self.coins.pop())
        assert_equal(node.rpc("sendrawtransaction", [tx.hex()]), tx.txid_hex())
        self.assert_not_pooled(node, tx)
        assert_equal(node.stop()[0], 0)

    def assert_pooled(self, node, tx):
        assert_equal(node.rpc("getrawtransaction", [tx.txid_hex()]), tx.hex())

    def assert_not_pooled(self, node, tx):
        assert_equal(node.rpc_error("getrawtransaction", [tx.txid_hex()])[0], NOT_FOUND)

    def test_accepted(self, node):
        coin = self.coins.pop()
        tx = spend(coin)
        # The known shape of a one-input one-output P2WSH(51) spend.
        assert_equal((len(tx.serialize(with_witness=False)), len(tx.serialize()), tx.weight(), tx.vsize()), (94, 99, 381, 96))
        txid = node.rpc("sendrawtransaction", [tx.hex()])
        assert_equal(txid, tx.txid_hex())
        assert_equal(len(txid), 64)
        self.assert_pooled(node, tx)
        reply = rest_getutxos(node, [(coin[0][::-1].hex(), 0), (txid, 0)])
        assert_equal(reply["bitmap"], "01")
        assert_equal(reply["utxos"][0]["scriptPubKey"]["hex"], P2WSH_OP_TRUE.hex())
        # Again: the same txid, no second entry.
        assert_equal(node.rpc("sendrawtransaction", [tx.hex()]), txid)
        assert_equal(node.rpc("testmempoolaccept", [[tx.hex()]])[0]["reject-reason"], "txn-already-in-mempool")

        (block_hash,) = node.generate(1)
        assert_equal(node.rpc("getblock", [block_hash])["tx"][1:], [txid])
        assert_equal(node.rpc_error("sendrawtransaction", [tx.hex()]), (-27, "Transaction outputs already in utxo set"))

    def test_refusals(self, node):
        coin = self.coins.pop()
        unknown = (bytes(range(32)), 0, P2WSH_OP_TRUE, COIN)
        valid = spend(coin)
        cases = [
            ("fee 0", spend(coin, fee=0), (-26, "min relay fee not met, 0 < 10")),
            ("329 to P2WSH", spend(coin, outputs=[(329, P2WSH_OP_TRUE), (coin[3] - 329 - 2000, P2WSH_OP_TRUE)]),
             (-26, "dust, tx with dust output must be 0-fee")),
            ("missing input", spend(unknown), (-25, "bad-txns-inputs-missingorspent")),
        ]
        for name, tx, expected in cases:
            assert_equal(node.rpc_error("sendrawtransaction", [tx.hex()]), expected, name)
            self.assert_not_pooled(node, tx)
        for text in ["zz", valid.hex() + "00"]:
            assert_equal(node.rpc_error("sendrawtransaction", [text]), DECODE_FAILED, text)
        self.assert_not_pooled(node, valid)
        assert_equal(node.rpc_error("sendrawtransaction", [1])[0], -3)
        # 330 is the P2WSH dust threshold at the default dust rate.
        at_threshold = spend(coin, outputs=[(330, P2WSH_OP_TRUE), (coin[3] - 330 - 2000, P2WSH_OP_TRUE)])
        assert_equal(node.rpc("sendrawtransaction", [at_threshold.hex()]), at_threshold.txid_hex())

    def test_fee_ceiling(self, node):
        # 0.10 ZLT/kvB on 96 vB allows 960,000 zlettins.
        coin = self.coins.pop()
        over = spend(coin, fee=960_001)
        assert_equal(node.rpc_error("sendrawtransaction", [over.hex()]), FEE_CEILING_REFUSED)
        self.assert_not_pooled(node, over)
        for rate in ["1", 1.0]:
            assert_equal(node.rpc_error("sendrawtransaction", [over.hex(), rate]), RATE_TOO_HIGH, rate)
        assert_equal(node.rpc_error("sendrawtransaction", [over.hex(), "0.123456789"]), (-3, "Invalid amount"))
        assert_equal(node.rpc("sendrawtransaction", [over.hex(), 0]), over.txid_hex())

        at_ceiling = spend(self.coins.pop(), fee=960_000)
        assert_equal(node.rpc("sendrawtransaction", [at_ceiling.hex()]), at_ceiling.txid_hex())
        high = spend(self.coins.pop(), fee=9_599_999)
        assert_equal(node.rpc("sendrawtransaction", [high.hex(), 0.99999999]), high.txid_hex())

    def test_burn_ceiling(self, node):
        def burning(coin, script, value):
            return spend(coin, outputs=[(coin[3] - 1000 - value, P2WSH_OP_TRUE), (value, script)])

        coin = self.coins.pop()
        assert_equal(node.rpc_error("sendrawtransaction", [burning(coin, bytes([OP_RETURN]), 1).hex()]), BURN_REFUSED)
        # An opcode above OP_NOP10 makes the script unspendable alike.
        assert_equal(node.rpc_error("sendrawtransaction", [burning(coin, bytes([0x51, 0xBA]), 1).hex()]), BURN_REFUSED)
        # The ceiling is read before the transaction.
        assert_equal(node.rpc_error("sendrawtransaction", ["zz", 0.1, -1]), (-3, "Amount out of range"))
        zero = burning(coin, bytes([OP_RETURN]), 0)
        assert_equal(node.rpc("sendrawtransaction", [zero.hex()]), zero.txid_hex())
        one = burning(self.coins.pop(), bytes([OP_RETURN]), 1)
        assert_equal(node.rpc("sendrawtransaction", [one.hex(), None, "0.00000001"]), one.txid_hex())
        self.assert_pooled(node, one)
        child = spend(output_coin(zero))
        assert_equal(node.rpc("sendrawtransaction", [child.hex()]), child.txid_hex())


if __name__ == "__main__":
    RpcSendRawTransactionTest().main()
