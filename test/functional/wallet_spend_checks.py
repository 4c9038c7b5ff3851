#!/usr/bin/python3
"""What the wallet refuses to spend, on a regtest node: the registry commands of an authority whose
coins are mostly immature rewards use only the mature ones; an immature reward named as an input is
refused by send, fundrawtransaction and walletcreatefundedpsbt before anything is signed and works
once mature; output amounts, or sums of them, beyond the money range never reach coin selection."""

from test_framework.bech32 import REGTEST_HRP, encode_witness_address
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in
from test_framework.wallet_coins import zlettins

OUT_OF_RANGE = (-3, "Amount out of range")
MAX_MONEY = 21_000_000 * 100_000_000


def raw_without_inputs(values):
    """A version-2 transaction without inputs paying each value to one P2WPKH script, in hex."""
    out = "".join(value.to_bytes(8, "little").hex() + "160014" + "77" * 20 for value in values)
    return "02000000" + "00" + f"{len(values):02x}" + out + "00000000"


class WalletSpendChecksTest(FunctionalTest):
    def run_test(self):
        self.node = self.add_node()
        self.node.start_and_wait()
        self.node.rpc("createwallet", ["auth"])
        self.authority = self.node.rpc("getnewaddress", wallet="auth")
        assert_equal(self.node.stop()[0], 0)
        self.node.start_and_wait([f"-testminerauthority={self.authority}", "-testminerregistryheight=130", "-wallet=auth",
                                  "-fallbackfee=0.0001"])
        self.test_registry_with_immature_coins()
        self.test_preselected_immature_coinbase()
        self.test_amounts_out_of_range()

    def balances(self):
        mine = self.node.rpc("getbalances", wallet="auth")["mine"]
        return zlettins(mine["trusted"]), zlettins(mine["untrusted_pending"]), zlettins(mine["immature"])

    def wallet_state(self):
        return self.balances(), self.node.rpc("getwalletinfo", wallet="auth")["txcount"], self.node.rpc("getrawmempool")

    def check_registry_call(self, method, params, miner, status):
        node = self.node
        trusted, pending, immature = self.balances()
        result = node.rpc(method, params)
        txid = result["txid"]
        assert_in(txid, node.rpc("getrawmempool"), f"{method}'s transaction is in the pool")
        tx = node.rpc("getrawtransaction", [txid, True])
        heights = []
        for vin in tx["vin"]:
            parent = node.rpc("gettransaction", [vin["txid"]], wallet="auth")
            if parent.get("generated"):
                assert parent["confirmations"] > 100, f"{method} spends only mature rewards"
                heights.append(parent["blockheight"])
        fee = zlettins(node.rpc("getmempoolentry", [txid])["fees"]["base"])
        after = self.balances()
        assert_equal(after[0] + after[1], trusted + pending - fee, "only the fee leaves the balance")
        assert_equal(after[2], immature, "the immature rewards stay")
        node.generate(1)
        assert_equal(node.rpc("getminerinfo", [miner])["status"], status)
        return sorted(heights)

    def test_registry_with_immature_coins(self):
        node = self.node
        self.log("registry commands of an authority with 10 mature and 100 immature rewards")
        node.generate(110, self.authority)
        assert_equal(self.balances(), (500 * 10**8, 0, 5000 * 10**8))
        miner = encode_witness_address(REGTEST_HRP, 0, bytes([0x4d] * 20))
        heights = self.check_registry_call("approveminer", [miner], miner, "approved")
        assert_equal(heights, list(range(1, 11)), "exactly the ten mature rewards are spent")
        # The change of the approval is spendable now; the rewards of heights 11 and 12 matured since.
        self.check_registry_call("revokeminer", [miner], miner, "revoked")
        # From the registry height on only approved miners mine.
        self.miner = self.node.rpc("getnewaddress", wallet="auth")
        self.check_registry_call("approveminer", [self.miner], self.miner, "approved")

    def test_preselected_immature_coinbase(self):
        node = self.node
        self.log("an immature reward named as an input")
        node.generate(1, self.miner)
        coinbase = node.rpc("getblock", [node.rpc("getbestblockhash")])["tx"][0]
        inputs = [{"txid": coinbase, "vout": 0}]
        address = node.rpc("getnewaddress", wallet="auth")
        error = (-4, f"Can't spend immature coinbase pre-selected input COutPoint({coinbase[:10]}, 0)")
        before = self.wallet_state()
        raw = node.rpc("createrawtransaction", [inputs, {address: 10}])
        calls = [
            ("send", {"outputs": {address: 10}, "options": {"inputs": inputs, "add_inputs": False}}),
            ("fundrawtransaction", [raw, {"add_inputs": False}]),
            ("walletcreatefundedpsbt", [inputs, {address: 10}, 0, {"add_inputs": False}]),
        ]
        for method, params in calls:
            assert_equal(node.rpc_error(method, params, wallet="auth"), error, method)
            assert_equal(self.wallet_state(), before, f"{method} changes nothing")
        # Depth 101: spendable in the next block.
        node.generate(100, self.miner)
        result = node.rpc("send", {"outputs": {address: 10}, "options": {"inputs": inputs, "add_inputs": False}}, wallet="auth")
        assert_equal(result["complete"], True)
        assert_in(result["txid"], node.rpc("getrawmempool"))
        node.generate(1, self.miner)

    def test_amounts_out_of_range(self):
        node = self.node
        self.log("output amounts and sums beyond the money range")
        address = node.rpc("getnewaddress", wallet="auth")
        other = node.rpc("getnewaddress", wallet="auth")
        top = 2**63 - 1
        half = 20_000_000
        calls = [
            ("fundrawtransaction", [raw_without_inputs([top]), {"fee_rate": 10}]),
            ("fundrawtransaction", [raw_without_inputs([5 * 10**18, 5 * 10**18]), {"fee_rate": 10}]),
            ("fundrawtransaction", [raw_without_inputs([top, top, 2 * 10**8]), {"fee_rate": 10}]),
            ("fundrawtransaction", [raw_without_inputs([MAX_MONEY, 1]), {"fee_rate": 10}]),
            ("send", {"outputs": [{address: half}, {other: half}], "fee_rate": 10}),
            ("walletcreatefundedpsbt", [[], [{address: half}, {other: half}], 0, {"fee_rate": 10}]),
            ("sendmany", ["", {address: half, other: half}]),
        ]
        before = self.wallet_state()
        for method, params in calls:
            assert_equal(node.rpc_error(method, params, wallet="auth"), OUT_OF_RANGE, method)
        assert_equal(self.wallet_state(), before, "nothing changed")
        assert_equal(node.process.poll(), None, "the node is alive")
        # The whole money range is still a valid output amount: it only lacks the funds.
        assert_equal(node.rpc_error("fundrawtransaction", [raw_without_inputs([MAX_MONEY]), {"fee_rate": 10}], wallet="auth"),
                     (-4, "Insufficient funds"))


if __name__ == "__main__":
    WalletSpendChecksTest().main()
