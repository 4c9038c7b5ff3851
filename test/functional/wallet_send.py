#!/usr/bin/python3
"""send on SQLite wallets of a regtest node: the result keys and what is committed in each case of
psbt, add_to_wallet and signing completeness, the argument refusals in their order, what a send
costs the sender, and the in-memory coin locks of lock_unspents across a reload."""

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal
from test_framework.wallet_coins import confirmed_total, pay_new_addresses, start_funded_node, zlettins

CONTRADICTION = (-8, "Invalid parameter combination: Sequence number(s) contradict replaceable option")


class WalletSendTest(FunctionalTest):
    def run_test(self):
        self.node = start_funded_node(self)
        self.make_watch_only()
        self.test_results()
        self.test_arguments()
        self.test_spends_exactly()
        self.test_locks()

    def outside(self):
        return self.node.rpc("getnewaddress", wallet="other")

    def coins_total(self, wallet):
        return confirmed_total(self.node, wallet)

    def in_wallet(self, wallet, txid):
        """Whether the wallet holds the transaction: removing it succeeds only then (and removes it)."""
        try:
            self.node.rpc("removeprunedfunds", [txid], wallet=wallet)
            return True
        except Exception:
            return False

    def in_pool(self, txid):
        return txid in self.node.rpc("getrawmempool")

    def fund(self, wallet, *amounts):
        """Confirmed coins of exactly these amounts in wallet; their outpoints."""
        coins = pay_new_addresses(self.node, wallet, amounts)
        self.node.generate(1)
        return [(coin["txid"], coin["vout"]) for coin in coins]

    def make_watch_only(self):
        """A wallet with the public descriptors of "keys" and no private key, holding a coin."""
        node = self.node
        node.rpc("createwallet", ["keys"])
        node.rpc("createwallet", {"wallet_name": "watch", "disable_private_keys": True, "blank": True})
        imports = []
        for entry in node.rpc("listdescriptors", wallet="keys")["descriptors"]:
            if entry["desc"].startswith("wpkh("):
                imports.append({"desc": entry["desc"], "active": True, "internal": entry["internal"], "range": [0, 100], "timestamp": "now"})
        assert_equal(all(r["success"] for r in node.rpc("importdescriptors", [imports], wallet="watch")), True)
        self.fund("watch", 2.0, 2.0)

    def test_results(self):
        node = self.node
        self.log("result keys and commits in the six cases")
        address = self.outside()
        result = node.rpc("send", [{address: 0.1}], wallet="w")
        assert_equal(list(result), ["txid", "complete"])
        assert_equal(result["complete"], True)
        assert_equal(self.in_pool(result["txid"]), True)
        committed = result["txid"]

        complete_not_added = ["psbt", "txid", "hex", "complete"]
        cases = [
            ({"add_to_wallet": False}, complete_not_added),
            ({"psbt": True}, complete_not_added),
            ({"psbt": True, "add_to_wallet": True}, complete_not_added),
            ({"psbt": True, "add_to_wallet": False}, complete_not_added),
        ]
        for options, keys in cases:
            result = node.rpc("send", {"outputs": {address: 0.1}, "options": options}, wallet="w")
            assert_equal(list(result), keys, options)
            assert_equal(result["complete"], True)
            assert_equal(self.in_pool(result["txid"]), False)
            assert_equal(self.in_wallet("w", result["txid"]), False)
            accept = node.rpc("testmempoolaccept", [[result["hex"]]])[0]
            assert_equal(accept["allowed"], True, (options, accept))

        # A wallet that cannot sign: only the PSBT, whatever the options.
        for options in ({}, {"add_to_wallet": False}, {"psbt": True}, {"psbt": True, "add_to_wallet": False}):
            before = node.rpc("getrawmempool")
            result = node.rpc("send", {"outputs": {address: 0.1}, "options": options}, wallet="watch")
            assert_equal(list(result), ["psbt", "complete"], options)
            assert_equal(result["complete"], False)
            assert_equal(node.rpc("getrawmempool"), before)
        # Last, as the probe takes the transaction out; the block brings it back.
        assert_equal(self.in_wallet("w", committed), True)
        node.generate(1)

    def test_arguments(self):
        node = self.node
        self.log("argument refusals")
        address = self.outside()
        assert_equal(node.rpc_error("send", [{}], wallet="w"), (-8, "TX must have at least one output"))
        assert_equal(node.rpc_error("send", [[]], wallet="w"), (-8, "TX must have at least one output"))
        assert_equal(node.rpc_error("send", {"outputs": {"nonsense": 0.1}, "options": {"subtract_fee_from_outputs": [5]}}, wallet="w"),
                     (-8, "Invalid parameter 'subtract fee from output', position too large: 5"))
        assert_equal(node.rpc_error("send", [{"nonsense": 0.1}], wallet="w"), (-5, "Invalid Zeltar address: nonsense"))
        outdated = [
            ({"feeRate": 0.0001}, "Use fee_rate (zlet/vB) instead of feeRate"),
            ({"changeAddress": address}, "Use change_address instead of changeAddress"),
            ({"changePosition": 0}, "Use change_position instead of changePosition"),
            ({"lockUnspents": True}, "Use lock_unspents instead of lockUnspents"),
            ({"subtractFeeFromOutputs": [0]}, "Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"),
        ]
        for options, message in outdated:
            assert_equal(node.rpc_error("send", {"outputs": {address: 0.1}, "options": options}, wallet="w"), (-8, message))
        assert_equal(node.rpc_error("send", [{address: 0.1}, 6, "economical", None, {"conf_target": 6}], wallet="w"),
                     (-8, "Pass conf_target and estimate_mode either as arguments or in the options object, but not both"))
        assert_equal(node.rpc_error("send", {"outputs": {address: 0.1}, "version": 4}, wallet="w"),
                     (-8, "Invalid parameter, version out of range(1~3)"))
        v3 = node.rpc("send", {"outputs": {address: 0.1}, "version": 3, "options": {"add_to_wallet": False}}, wallet="w")
        assert_equal(node.rpc("decoderawtransaction", [v3["hex"]])["version"], 3)

        (c1, v1), (c2, v2) = self.fund("w", 0.5, 0.5)
        final_inputs = [{"txid": c1, "vout": v1, "sequence": 0xFFFFFFFE}, {"txid": c2, "vout": v2, "sequence": 0xFFFFFFFF}]
        assert_equal(node.rpc_error("send", {"outputs": {address: 0.1}, "options": {"inputs": final_inputs}}, wallet="w"), CONTRADICTION)
        mixed = [dict(final_inputs[0]), dict(final_inputs[1], sequence=0xFFFFFFFD)]
        passed = node.rpc("send", {"outputs": {address: 0.1}, "options": {"inputs": mixed, "add_to_wallet": False}}, wallet="w")
        assert_equal(passed["complete"], True)

        # The key check comes before any coin is chosen: nothing is locked by the refused call.
        node.rpc("createwallet", ["single"])
        self.fund("single", 1.0)
        assert_equal(node.rpc_error("send", {"outputs": {address: 0.1}, "options": {"lock_unspents": True, "bogus": 1}}, wallet="single"),
                     (-3, "Unexpected key bogus"))
        assert_equal(node.rpc("send", {"outputs": {address: 0.1}, "options": {"add_to_wallet": False}}, wallet="single")["complete"], True)

    def test_spends_exactly(self):
        node = self.node
        self.log("a send costs the sender exactly the amount and the fee")
        node.generate(1)
        before = self.coins_total("w")
        receiver = self.outside()
        txid = node.rpc("send", [{receiver: 0.5}], wallet="w")["txid"]
        fee = zlettins(node.rpc("getmempoolentry", [txid])["fees"]["base"])
        tx = node.rpc("getrawtransaction", [txid, True])
        change = [o for o in tx["vout"] if o["scriptPubKey"].get("address") != receiver]
        assert_equal(len(change), 1)
        assert_equal(node.rpc("getaddressinfo", [change[0]["scriptPubKey"]["address"]], wallet="w")["ismine"], True)
        node.generate(1)
        assert_equal(before - self.coins_total("w"), zlettins(0.5) + fee)

    def test_locks(self):
        node = self.node
        self.log("lock_unspents keeps the chosen coins locked in memory until a reload")
        node.rpc("createwallet", ["lk"])
        coins = set(self.fund("lk", 1.0, 1.0))
        address = self.outside()
        request = {"outputs": {address: 0.5}, "options": {"lock_unspents": True, "add_to_wallet": False}}
        chosen = []
        for _ in range(2):
            hex_text = node.rpc("send", request, wallet="lk")["hex"]
            vin = node.rpc("decoderawtransaction", [hex_text])["vin"]
            chosen.append({(v["txid"], v["vout"]) for v in vin})
        assert_equal(chosen[0] | chosen[1], coins)
        assert_equal(chosen[0] & chosen[1], set())
        assert_equal(node.rpc_error("send", request, wallet="lk")[0] in (-4, -6), True)
        node.rpc("unloadwallet", ["lk"])
        node.rpc("loadwallet", ["lk"])
        assert_equal(node.rpc("send", request, wallet="lk")["complete"], True)


if __name__ == "__main__":
    WalletSendTest().main()
