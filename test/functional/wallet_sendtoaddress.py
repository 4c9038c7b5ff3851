#!/usr/bin/python3
"""sendtoaddress and sendmany on SQLite wallets of a regtest node: what a payment pays and what it
costs the wallet, the fee rate it keeps, the refusals in their order (locked, key-less and wrong
arguments), address-reuse avoidance, replaceability signals, the shuffle of the outputs, and the
fee reasons with and without -fallbackfee."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in

COIN = 100_000_000
FALLBACK = ["-fallbackfee=0.0002"]


def zlettins(amount):
    return round(amount * COIN)


class WalletSendToAddressTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        self.base_args = ["-rpcdoccheck", f"-walletdir={self.wallet_dir}"]
        self.node = self.add_node(self.base_args)
        self.node.start_and_wait(FALLBACK)
        node = self.node
        node.rpc("createwallet", ["w"])
        node.rpc("createwallet", ["other"])
        node.generate(110, node.rpc("getnewaddress", wallet="w"))
        # First, while no block has carried a transaction and the estimator knows nothing.
        self.test_fee_reasons()
        self.test_pays_exactly()
        self.test_check_order()
        self.test_reuse_and_replaceability()
        self.test_shuffle()

    def mine(self):
        self.node.generate(1)

    def outside(self):
        return self.node.rpc("getnewaddress", wallet="other")

    def decoded(self, txid):
        return self.node.rpc("getrawtransaction", [txid, True])

    def coins_total(self, wallet):
        """Confirmed value on the wallet's scripts, from the UTXO set (coinbases included)."""
        scan = []
        for entry in self.node.rpc("listdescriptors", wallet=wallet)["descriptors"]:
            scan.append({"desc": entry["desc"], "range": entry["range"]} if "range" in entry else entry["desc"])
        return zlettins(self.node.rpc("scantxoutset", ["start", scan])["total_amount"])

    def fee_of(self, txid):
        entry = self.node.rpc("getmempoolentry", [txid])
        return zlettins(entry["fees"]["base"]), entry["vsize"]

    def test_pays_exactly(self):
        node = self.node
        self.log("the payment, its change and its cost")
        address = self.outside()
        for subtract in (False, True):
            before = self.coins_total("w")
            txid = node.rpc("sendtoaddress", {"address": address, "amount": 1.25, "fee_rate": 2,
                                              "subtractfeefromamount": subtract}, wallet="w")
            assert_equal(len(txid), 64)
            assert_equal(int(txid, 16) >= 0 and txid == txid.lower(), True)
            fee, vsize = self.fee_of(txid)
            assert_equal(2 <= fee / vsize < 2.1, True, f"fee rate {fee / vsize}")
            tx = self.decoded(txid)
            paid = [out for out in tx["vout"] if out["scriptPubKey"].get("address") == address]
            assert_equal(len(paid), 1)
            assert_equal(zlettins(paid[0]["value"]), zlettins(1.25) - (fee if subtract else 0))
            change = [out for out in tx["vout"] if out["scriptPubKey"].get("address") != address]
            assert_equal(len(change), 1)
            assert_equal(node.rpc("getaddressinfo", [change[0]["scriptPubKey"]["address"]], wallet="w")["ismine"], True)
            # It was relayed: the pool already holds it.
            accept = node.rpc("testmempoolaccept", [[node.rpc("getrawtransaction", [txid])]])
            assert_equal(accept[0]["reject-reason"], "txn-already-in-mempool")
            self.mine()
            assert_equal(before - self.coins_total("w"), zlettins(1.25) + (0 if subtract else fee))

    def test_check_order(self):
        node = self.node
        self.log("refusals in their order")
        node.rpc("createwallet", {"wallet_name": "locked", "passphrase": "secret"})
        node.rpc("createwallet", {"wallet_name": "nokeys", "disable_private_keys": True})
        address = self.outside()
        unlock = (-13, "Error: Please enter the wallet passphrase with walletpassphrase first.")
        assert_equal(node.rpc_error("sendtoaddress", ["nonsense", 0.1], wallet="locked"), unlock)
        assert_equal(node.rpc_error("sendmany", ["", {"nonsense": 0.1}], wallet="locked"), (-5, "Invalid Zeltar address: nonsense"))
        assert_equal(node.rpc_error("sendmany", ["", {address: 0.1}], wallet="locked"), unlock)
        no_keys = (-4, "Error: Private keys are disabled for this wallet")
        assert_equal(node.rpc_error("sendtoaddress", [address, 0.1], wallet="nokeys"), no_keys)
        assert_equal(node.rpc_error("sendmany", ["", {address: 0.1}], wallet="nokeys"), no_keys)
        assert_equal(node.rpc_error("sendtoaddress", ["nonsense", 0.1], wallet="nokeys"), (-5, "Invalid Zeltar address: nonsense"))
        assert_equal(node.rpc_error("sendtoaddress", [address, 0.1, None, None, False, None, 0], wallet="nokeys")[0], -8)

        assert_equal(node.rpc_error("sendmany", ["x", {address: 0.1}], wallet="w"), (-8, "Dummy value must be set to \"\""))
        assert_equal(node.rpc_error("sendmany", ["", {}], wallet="w"), (-6, "Transaction must have at least one recipient"))
        upper = address.upper()
        assert_equal(node.rpc_error("sendmany", ["", {address: 0.1, upper: 0.2}], wallet="w"),
                     (-8, f"Invalid parameter, duplicated address: {upper}"))
        assert_equal(node.rpc_error("sendtoaddress", ["data", 0.1], wallet="w"), (-8, "Data must be hexadecimal string (not '0.1')"))
        assert_equal(node.rpc_error("sendtoaddress", [address, -1], wallet="w"), (-3, "Amount out of range"))

        kinds = []
        for dummy, minconf in ((None, None), ("", 6), ("", 1)):
            txid = node.rpc("sendmany", [dummy, {address: 0.1}, minconf], wallet="w")
            tx = self.decoded(txid)
            kinds.append((len(tx["vin"]) > 0, sorted(out["scriptPubKey"]["type"] for out in tx["vout"])))
        assert_equal(kinds[1], kinds[0])
        assert_equal(kinds[2], kinds[0])
        self.mine()

    def test_reuse_and_replaceability(self):
        node = self.node
        self.log("address reuse and replaceability")
        address = self.outside()
        assert_equal(node.rpc_error("sendtoaddress", {"address": address, "amount": 0.1, "avoid_reuse": True}, wallet="w"),
                     (-4, "wallet does not have the \"avoid reuse\" feature enabled"))
        node.rpc("createwallet", {"wallet_name": "reuse", "avoid_reuse": True})
        reused = node.rpc("getnewaddress", wallet="reuse")
        node.rpc("sendtoaddress", [reused, 1], wallet="w")
        self.mine()
        # Spending from the address makes it used; the change goes to a fresh one.
        node.rpc("sendtoaddress", [address, 0.5], wallet="reuse")
        self.mine()
        dirty_txid = node.rpc("sendtoaddress", [reused, 1], wallet="w")
        dirty = next(out["n"] for out in self.decoded(dirty_txid)["vout"] if out["scriptPubKey"].get("address") == reused)
        self.mine()
        # The clean change (below 0.5) cannot pay 0.8; the used address's coin is left alone.
        assert_equal(node.rpc_error("sendtoaddress", [address, 0.8], wallet="reuse")[0], -6)
        assert_equal(node.rpc("gettxout", [dirty_txid, dirty]) is not None, True)
        node.rpc("sendtoaddress", {"address": address, "amount": 0.8, "avoid_reuse": False}, wallet="reuse")
        assert_equal(node.rpc("gettxout", [dirty_txid, dirty]), None)

        final = node.rpc("sendtoaddress", {"address": address, "amount": 0.1, "replaceable": False, "fee_rate": 3}, wallet="w")
        assert_equal({vin["sequence"] for vin in self.decoded(final)["vin"]}, {0xFFFFFFFE})
        signalling = node.rpc("sendtoaddress", [address, 0.1], wallet="w")
        assert_equal({vin["sequence"] for vin in self.decoded(signalling)["vin"]}, {0xFFFFFFFD})
        self.mine()

    def test_shuffle(self):
        node = self.node
        self.log("the shuffle keeps each subtract-fee flag")
        addresses = [self.outside() for _ in range(3)]
        amounts = {addresses[0]: 0.1, addresses[1]: 0.2, addresses[2]: 0.3}
        orders = set()
        for _ in range(20):
            txid = node.rpc("sendmany", ["", amounts, None, None, [addresses[1]]], wallet="w")
            outputs = [(out["scriptPubKey"].get("address"), zlettins(out["value"])) for out in self.decoded(txid)["vout"]]
            paid = {address: value for address, value in outputs if address in amounts}
            assert_equal(paid[addresses[0]], zlettins(0.1))
            assert_equal(paid[addresses[1]] < zlettins(0.2), True)
            assert_equal(paid[addresses[2]], zlettins(0.3))
            orders.add(tuple(address for address, _ in outputs if address in amounts))
        assert_equal(len(orders) > 1, True, f"orders seen: {orders}")
        self.mine()

    def test_fee_reasons(self):
        node = self.node
        self.log("fee reasons, with and without -fallbackfee")
        address = self.outside()
        assert_equal(node.rpc("sendtoaddress", {"address": address, "amount": 0.1, "fee_rate": 2, "verbose": True}, wallet="w")["fee_reason"], "None")
        answer = node.rpc("sendtoaddress", {"address": address, "amount": 0.1, "verbose": True}, wallet="w")
        assert_equal(list(answer), ["txid", "fee_reason"])
        assert_equal(answer["fee_reason"], "Fallback fee")
        code, message = node.rpc_error("sendtoaddress", {"address": address, "amount": 0.1, "fee_rate": 0.1}, wallet="w")
        assert_equal(code, -6)
        assert_equal(message.startswith("Fee rate ("), True, message)
        self.restart([])
        assert_equal(node.rpc_error("sendtoaddress", [address, 0.1], wallet="w"),
                     (-6, "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee."))
        assert_in("txid", node.rpc("sendtoaddress", {"address": address, "amount": 0.1, "fee_rate": 1, "verbose": True}, wallet="w"))
        self.restart(FALLBACK)
        # The payments above are confirmed before any balance is measured.
        self.mine()
        assert_equal(node.rpc("getrawmempool"), [])

    def restart(self, args):
        """Started again with these options beside the fixed ones; the two wallets loaded."""
        self.node.stop()
        self.node.start_and_wait(args)
        for name in ("w", "other"):
            self.node.rpc("loadwallet", [name])


if __name__ == "__main__":
    WalletSendToAddressTest().main()
