#!/usr/bin/python3
"""bumpfee and psbtbumpfee on SQLite wallets of a regtest node: a replacement that keeps the
payments and pays the extra fee from change, the refusals of the options and of the transaction
to bump, the unsigned PSBT of a wallet without keys, and the locked and external-signer wallets."""
import os

from test_framework.signer import TestSigner
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, wait_until
from test_framework.wallet_coins import pay_new_addresses, zlettins

FALLBACK = ["-fallbackfee=0.0002"]
INCOMPATIBLE = ("The options 'outputs' and 'original_change_index' are incompatible. You can only either specify a new set of outputs, "
                "or designate a change output to be recycled.")


class WalletBumpFeeTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        self.node = self.add_node(["-rpcdoccheck", "-txindex", "-incrementalrelayfee=0.00002", f"-walletdir={self.wallet_dir}"] + FALLBACK)
        self.node.start_and_wait()
        node = self.node
        node.rpc("createwallet", ["w"])
        node.rpc("createwallet", ["other"])
        node.generate(110, node.rpc("getnewaddress", wallet="w"))
        node.rpc("createwallet", ["b"])
        self.fund("b", 1.0, 1.0, 1.0)
        self.test_replaces()
        self.test_refusals()
        self.test_keyless_and_locked()
        self.test_external_signer()

    def outside(self):
        return self.node.rpc("getnewaddress", wallet="other")

    def fund(self, wallet, *amounts):
        pay_new_addresses(self.node, wallet, amounts)
        self.node.generate(1)

    def pay(self, wallet, amount=0.1, address=None):
        """A replaceable payment to an outside address at 2 zlet/vB: (txid, decoded, recipient index)."""
        node = self.node
        address = address or self.outside()
        txid = node.rpc("send", {"outputs": {address: amount}, "fee_rate": 2}, wallet=wallet)["txid"]
        tx = node.rpc("getrawtransaction", [txid, True])
        index = next(o["n"] for o in tx["vout"] if o["scriptPubKey"].get("address") == address)
        return txid, tx, index

    def test_replaces(self):
        node = self.node
        self.log("the help: the default incremental rate whatever the node's, the PSBT line, no confTarget")
        for method, psbt_line in (("bumpfee", False), ("psbtbumpfee", True)):
            text = node.rpc("help", [method])
            assert "Must be at least 0.100 zlet/vB higher than the current transaction fee rate." in text, text
            assert_equal("Returns a PSBT instead of creating and signing a new transaction." in text, psbt_line)
            assert_equal("confTarget" in text, False)

        self.log("bumpfee: the answer, the replacement's inputs and outputs, and the pool")
        t, t_tx, recipient = self.pay("b")
        result = node.rpc("bumpfee", [t], wallet="b")
        assert_equal(list(result), ["txid", "origfee", "fee", "errors"])
        assert_equal(result["errors"], [])
        assert result["fee"] > result["origfee"], result
        spent = sum(zlettins(node.rpc("getrawtransaction", [v["txid"], True])["vout"][v["vout"]]["value"]) for v in t_tx["vin"])
        assert_equal(zlettins(result["origfee"]), spent - sum(zlettins(o["value"]) for o in t_tx["vout"]))
        b = result["txid"]
        b_tx = node.rpc("getrawtransaction", [b, True])
        t_inputs = {(v["txid"], v["vout"]) for v in t_tx["vin"]}
        b_inputs = {(v["txid"], v["vout"]) for v in b_tx["vin"]}
        assert_equal(b_inputs, t_inputs)
        paid = t_tx["vout"][recipient]
        assert_equal([(o["scriptPubKey"]["address"], o["value"]) for o in b_tx["vout"] if o["scriptPubKey"]["address"] == paid["scriptPubKey"]["address"]],
                     [(paid["scriptPubKey"]["address"], paid["value"])])
        change_before = [zlettins(o["value"]) for o in t_tx["vout"] if o["n"] != recipient]
        change_after = [zlettins(o["value"]) for o in b_tx["vout"] if o["scriptPubKey"]["address"] != paid["scriptPubKey"]["address"]]
        assert_equal(sum(change_before) - sum(change_after), zlettins(result["fee"]) - zlettins(result["origfee"]))
        assert_equal([v["sequence"] for v in b_tx["vin"]], [0xFFFFFFFD] * len(b_tx["vin"]))
        pool = node.rpc("getrawmempool")
        assert_equal((b in pool, t in pool), (True, False))
        assert_equal(node.rpc_error("bumpfee", [t], wallet="b"), (-4, f"Cannot bump transaction {t} which was already bumped by transaction {b}"))
        node.generate(1)

    def test_refusals(self):
        node = self.node
        self.log("refusals of the transaction and of the options")
        assert_equal(node.rpc_error("bumpfee", ["ab" * 32], wallet="b"), (-5, "Invalid or non-wallet transaction id"))
        code, message = node.rpc_error("bumpfee", ["abc"], wallet="b")
        assert_equal(code, -8)
        assert message.startswith("txid must be"), message

        # The core looks the inputs' coins up before it tests the transaction: the chain holds a
        # mined one's inputs spent, which tells it was mined.
        mined, _, _ = self.pay("b")
        node.generate(1)
        assert_equal(node.rpc_error("bumpfee", [mined], wallet="b"), (-4, "Transaction has been mined, or is conflicted with a mined transaction"))

        parent, parent_tx, parent_recipient = self.pay("b")
        change = next(o["n"] for o in parent_tx["vout"] if o["n"] != parent_recipient)
        node.rpc("send", {"outputs": {self.outside(): 0.1}, "options": {"inputs": [{"txid": parent, "vout": change}]}, "fee_rate": 2}, wallet="b")
        assert_equal(node.rpc_error("bumpfee", [parent], wallet="b"), (-8, "Transaction has descendants in the wallet"))
        node.generate(1)

        t, t_tx, recipient = self.pay("b")
        pool = node.rpc("getrawmempool")
        outputs_count = len(t_tx["vout"])
        cases = [
            ({"confTarget": 1, "conf_target": None}, (-8, "confTarget and conf_target options should not both be set. Use conf_target (confTarget is deprecated).")),
            ({"fee_rat": 5}, (-3, "Unexpected key fee_rat")),
            ({"outputs": []}, (-8, "Invalid parameter, output argument cannot be an empty array")),
            ({"outputs": {self.outside(): 0.05}, "original_change_index": 0}, (-8, INCOMPATIBLE)),
            ({"original_change_index": outputs_count}, (-8, "Change position is out of range")),
            ({"original_change_index": -1}, (-1, "JSON integer out of range")),
            ({"original_change_index": recipient}, (-8, f"Change position {recipient} is not an output of this wallet")),
        ]
        for method in ("bumpfee", "psbtbumpfee"):
            for options, expected in cases:
                assert_equal(node.rpc_error(method, [t, options], wallet="b"), expected, (method, options))
        for options, code, head in [({"fee_rate": 2}, -8, "Insufficient total fee"), ({"fee_rate": 100000}, -4, "Specified or calculated fee")]:
            got_code, message = node.rpc_error("bumpfee", [t, options], wallet="b")
            assert_equal(got_code, code)
            assert message.startswith(head), message
        assert_equal(node.rpc("getrawmempool"), pool)

        # An empty outputs object keeps T's outputs; "confTarget" alone is taken.
        for options in ({"outputs": {}}, {"outputs": {}, "original_change_index": 1 - recipient}, {"confTarget": 1}, None):
            psbt = node.rpc("psbtbumpfee", [t] + ([options] if options is not None else []), wallet="b")["psbt"]
            decoded = node.rpc("decodepsbt", [psbt])["tx"]
            paid = [o for o in decoded["vout"] if o["scriptPubKey"]["address"] == t_tx["vout"][recipient]["scriptPubKey"]["address"]]
            assert_equal([o["value"] for o in paid], [t_tx["vout"][recipient]["value"]], options)
        for options, sequence in [({"replaceable": False}, 0xFFFFFFFE), ({}, 0xFFFFFFFD)]:
            decoded = node.rpc("decodepsbt", [node.rpc("psbtbumpfee", [t, options], wallet="b")["psbt"]])["tx"]
            assert_equal({v["sequence"] for v in decoded["vin"]}, {sequence}, options)
        assert_equal(node.rpc("getrawmempool"), pool)
        node.generate(1)

    def test_keyless_and_locked(self):
        node = self.node
        self.log("a wallet without keys bumps only into a PSBT; a locked wallet bumps nothing")
        node.rpc("createwallet", ["keys"])
        node.rpc("createwallet", {"wallet_name": "watch", "disable_private_keys": True, "blank": True})
        imports = [{"desc": d["desc"], "active": True, "internal": d["internal"], "range": [0, 100], "timestamp": "now"}
                   for d in node.rpc("listdescriptors", wallet="keys")["descriptors"] if d["desc"].startswith("wpkh(")]
        assert_equal(all(r["success"] for r in node.rpc("importdescriptors", [imports], wallet="watch")), True)
        # Paid to the watching wallet's address, which is also the first of "keys".
        self.fund("watch", 1.0)
        t, _, _ = self.pay("keys")
        # The pool's notice of the payment reaches the watching wallet on its own thread.
        wait_until(lambda: node.rpc("getwalletinfo", wallet="watch")["txcount"] == 2, what="the payment in the watching wallet")
        for txid in ("abc", t):
            assert_equal(node.rpc_error("bumpfee", [txid], wallet="watch"),
                         (-4, "bumpfee is not available with wallets that have private keys disabled. Use psbtbumpfee instead."))
        for _ in range(2):
            result = node.rpc("psbtbumpfee", [t], wallet="watch")
            assert_equal(list(result), ["psbt", "origfee", "fee", "errors"])
            assert_equal(result["errors"], [])
            assert result["fee"] > result["origfee"], result
            inputs = node.rpc("decodepsbt", [result["psbt"]])["inputs"]
            assert_equal([("final_scriptwitness" in i or "partial_signatures" in i) for i in inputs], [False] * len(inputs))
            assert_equal(t in node.rpc("getrawmempool"), True)
        # Still bumpable by the wallet that holds the keys.
        assert_equal(node.rpc("bumpfee", [t], wallet="keys")["errors"], [])

        node.rpc("createwallet", ["enc"])
        self.fund("enc", 1.0)
        t, _, _ = self.pay("enc")
        node.rpc("encryptwallet", ["pass"], wallet="enc")
        for method in ("bumpfee", "psbtbumpfee"):
            assert_equal(node.rpc_error(method, [t], wallet="enc"), (-13, "Error: Please enter the wallet passphrase with walletpassphrase first."))
        node.generate(1)

    def test_external_signer(self):
        node = self.node
        self.log("an external-signer wallet commits a bump its device signs, and nothing when it does not")
        device = TestSigner(self.tmpdir)
        node.stop()

        state = {}

        def run(sign):
            device.start(node, sign)
            for name in ("w", "other", "ext"):
                if name == "ext" and not os.path.exists(os.path.join(self.wallet_dir, "ext")):
                    continue
                node.rpc("loadwallet", [name])
            # The payment to bump, back in the pool if the restart did not keep it.
            if state and state["t"] not in node.rpc("getrawmempool"):
                node.rpc("sendrawtransaction", [state["t_hex"]])

        run(True)
        node.rpc("createwallet", {"wallet_name": "ext", "disable_private_keys": True, "external_signer": True})
        assert_equal(node.rpc("getaddressinfo", [device.address], wallet="ext")["ismine"], True)
        node.rpc("sendtoaddress", [device.address, 1.0], wallet="w")
        node.generate(1)
        t = node.rpc("send", {"outputs": {self.outside(): 0.1}, "options": {"change_address": device.address}, "fee_rate": 2}, wallet="ext")["txid"]
        t_tx = node.rpc("getrawtransaction", [t, True])
        # Change to the device's receiving address is no change to the wallet's own test: named here.
        change = {"original_change_index": next(o["n"] for o in t_tx["vout"] if o["scriptPubKey"]["address"] == device.address)}
        state.update(t=t, t_hex=t_tx["hex"])
        node.stop()

        run(False)
        pool = node.rpc("getrawmempool")
        assert_equal(node.rpc_error("bumpfee", [t, change], wallet="ext"), (-4, "Transaction incomplete. Try psbtbumpfee instead."))
        assert_equal(node.rpc("getrawmempool"), pool)
        node.stop()

        run(True)
        result = node.rpc("bumpfee", [t, change], wallet="ext")
        assert_equal(result["errors"], [])
        pool = node.rpc("getrawmempool")
        assert_equal((result["txid"] in pool, t in pool), (True, False))


if __name__ == "__main__":
    WalletBumpFeeTest().main()
