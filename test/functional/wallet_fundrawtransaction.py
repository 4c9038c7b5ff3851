#!/usr/bin/python3
"""fundrawtransaction on SQLite wallets of a regtest node: what funding adds and keeps, the fee it
reports, given inputs with and without more wallet inputs, decode refusals, and the subtract-fee
positions with both spellings of the key."""
import base64
import http.client
import json
import re

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal
from test_framework.wallet_coins import start_funded_node, zlettins

PRESELECTED_SHORT = ("The preselected coins total amount does not cover the transaction target. Please allow other inputs "
                     "to be automatically selected or include more coins manually")



class WalletFundRawTransactionTest(FunctionalTest):
    def run_test(self):
        self.node = start_funded_node(self)
        self.test_funds_without_touching()
        self.test_given_inputs()
        self.test_refusals()
        self.test_subtract_fee()
        self.test_ignored_keys_and_fee_rate()

    def outside(self):
        return self.node.rpc("getnewaddress", wallet="other")

    def decode(self, hex_text):
        return self.node.rpc("decoderawtransaction", [hex_text])

    def input_total(self, tx):
        total = 0
        for vin in tx["vin"]:
            total += zlettins(self.node.rpc("gettxout", [vin["txid"], vin["vout"]])["value"])
        return total

    def raw_result_text(self, method, params, wallet):
        """The result as the node wrote it, so the printed form of amounts can be read."""
        node = self.node
        with open(node.cookie_path, encoding="utf-8") as f:
            auth = base64.b64encode(f.read().strip().encode()).decode()
        connection = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=30)
        try:
            connection.request("POST", f"/wallet/{wallet}", json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}),
                               {"Authorization": f"Basic {auth}", "Content-Type": "application/json"})
            return connection.getresponse().read().decode()
        finally:
            connection.close()

    def test_funds_without_touching(self):
        node = self.node
        self.log("funding adds inputs and one change output and keeps what was given")
        address = self.outside()
        raw = node.rpc("createrawtransaction", [[], {address: 1.0, "data": "00ff"}])
        given = self.decode(raw)["vout"]
        funded = node.rpc("fundrawtransaction", [raw], wallet="w")
        assert_equal(list(funded), ["hex", "fee", "changepos"])
        tx = self.decode(funded["hex"])
        assert_equal(len(tx["vout"]), 3)
        change = funded["changepos"]
        assert_equal(change in (0, 1, 2), True)
        kept = [out for i, out in enumerate(tx["vout"]) if i != change]
        assert_equal([(o["scriptPubKey"]["hex"], o["value"]) for o in kept], [(o["scriptPubKey"]["hex"], o["value"]) for o in given])
        change_address = tx["vout"][change]["scriptPubKey"]["address"]
        assert_equal(node.rpc("getaddressinfo", [change_address], wallet="w")["ismine"], True)
        assert_equal(len(tx["vin"]) > 0, True)
        for vin in tx["vin"]:
            assert_equal(vin["scriptSig"]["hex"], "")
            assert_equal("txinwitness" in vin, False)
        outputs = sum(zlettins(o["value"]) for o in tx["vout"])
        assert_equal(self.input_total(tx) - outputs, zlettins(funded["fee"]))
        # The fee is printed with exactly eight decimals.
        text = self.raw_result_text("fundrawtransaction", [raw], "w")
        assert_equal(re.search(r'"fee":\d+\.\d{8}[,}]', text) is not None, True, text)

        # Nothing to change: the whole coin less the fee goes to the one output.
        whole = node.rpc("createrawtransaction", [[], {address: 1.0}])
        spent = node.rpc("fundrawtransaction", [whole, {"subtractFeeFromOutputs": [0], "add_inputs": True}], wallet="w")
        assert_equal(spent["changepos"] in (-1, 0, 1), True)
        if spent["changepos"] == -1:
            assert_equal(len(self.decode(spent["hex"])["vout"]), 1)

    def coin(self, amount):
        """A confirmed wallet coin of exactly amount: (txid, vout)."""
        node = self.node
        address = node.rpc("getnewaddress", wallet="w")
        txid = node.rpc("sendtoaddress", [address, amount], wallet="w")
        vout = next(o["n"] for o in node.rpc("getrawtransaction", [txid, True])["vout"] if o["scriptPubKey"].get("address") == address)
        node.generate(1)
        return txid, vout

    def test_given_inputs(self):
        node = self.node
        self.log("given inputs with add_inputs false")
        txid, vout = self.coin(0.3)
        address = self.outside()
        for call in (lambda raw: [raw, {"add_inputs": False}], lambda raw: {"hexstring": raw, "add_inputs": False}):
            raw = node.rpc("createrawtransaction", [[{"txid": txid, "vout": vout}], {address: 0.1}])
            tx = self.decode(node.rpc("fundrawtransaction", call(raw), wallet="w")["hex"])
            assert_equal([(vin["txid"], vin["vout"]) for vin in tx["vin"]], [(txid, vout)])
            too_much = node.rpc("createrawtransaction", [[{"txid": txid, "vout": vout}], {address: 5.0}])
            # The builder's insufficient-funds text for preselected coins that cannot be topped up.
            assert_equal(node.rpc_error("fundrawtransaction", call(too_much), wallet="w"), (-4, PRESELECTED_SHORT))
        # With more inputs allowed the same too-large payment is funded.
        funded = self.decode(node.rpc("fundrawtransaction", [too_much], wallet="w")["hex"])
        assert_equal(len(funded["vin"]) > 1, True)
        beyond = node.rpc("createrawtransaction", [[], {address: 20000}])
        assert_equal(node.rpc_error("fundrawtransaction", [beyond], wallet="w"), (-4, "Insufficient funds"))

    def test_refusals(self):
        node = self.node
        self.log("decode refusals")
        address = self.outside()
        raw = node.rpc("createrawtransaction", [[], {address: 0.1}])
        decode_failed = (-22, "TX decode failed")
        assert_equal(node.rpc_error("fundrawtransaction", ["zz"], wallet="w"), decode_failed)
        assert_equal(node.rpc_error("fundrawtransaction", [raw + "00"], wallet="w"), decode_failed)
        # A signed segwit transaction parses only with witness data.
        signed = node.rpc("getrawtransaction", [node.rpc("sendtoaddress", [address, 0.1], wallet="w")])
        assert_equal(node.rpc_error("fundrawtransaction", [signed, None, False], wallet="w"), decode_failed)
        # One without inputs parses only without it.
        assert_equal(node.rpc_error("fundrawtransaction", [raw, None, True], wallet="w"), decode_failed)
        assert_equal(node.rpc("fundrawtransaction", [raw, None, False], wallet="w")["changepos"] >= 0, True)
        empty = "02000000" + "00" + "00" + "00000000"
        assert_equal(node.rpc_error("fundrawtransaction", [empty, None, False], wallet="w"), (-8, "TX must have at least one output"))
        node.generate(1)

    def test_subtract_fee(self):
        node = self.node
        self.log("subtract-fee positions, both spellings")
        a, b = self.outside(), self.outside()
        raw = node.rpc("createrawtransaction", [[], [{a: 0.4}, {b: 0.6}]])

        def paid(funded):
            tx = self.decode(funded["hex"])
            return {o["scriptPubKey"]["address"]: zlettins(o["value"]) for o in tx["vout"]}

        for options in ({"subtractFeeFromOutputs": [0]}, {"subtract_fee_from_outputs": [0]},
                        {"subtractFeeFromOutputs": [0], "subtract_fee_from_outputs": [0]}):
            funded = node.rpc("fundrawtransaction", [raw, options], wallet="w")
            outputs = paid(funded)
            assert_equal(outputs[a], zlettins(0.4) - zlettins(funded["fee"]), options)
            assert_equal(outputs[b], zlettins(0.6))
        prefix = "Invalid parameter 'subtract fee from output', "
        cases = [
            ({"subtractFeeFromOutputs": [2]}, (-8, prefix + "position too large: 2")),
            ({"subtract_fee_from_outputs": [2]}, (-8, prefix + "position too large: 2")),
            ({"subtractFeeFromOutputs": [a]}, (-8, prefix + f"destination {a} not found in tx outputs")),
            ({"subtractFeeFromOutputs": [0], "subtract_fee_from_outputs": [1]},
             (-8, "Cannot specify both subtract_fee_from_outputs and subtractFeeFromOutputs with different values")),
        ]
        for options, error in cases:
            assert_equal(node.rpc_error("fundrawtransaction", [raw, options], wallet="w"), error, options)

    def test_ignored_keys_and_fee_rate(self):
        node = self.node
        self.log("keys read only by send, and an exact low fee rate")
        address = self.outside()
        raw = node.rpc("createrawtransaction", [[], {address: 0.2}])
        funded = node.rpc("fundrawtransaction", [raw, {"inputs": [], "locktime": 77, "psbt": True, "add_to_wallet": False}], wallet="w")
        tx = self.decode(funded["hex"])
        assert_equal(tx["locktime"], 0)
        assert_equal(len(tx["vout"]), 2)
        # The wallet minimum is 1 zlet/vB; half of it is used as given, not raised.
        # One given coin, so both fundings have the same size whatever selection would pick.
        txid, vout = self.coin(0.5)
        pinned = node.rpc("createrawtransaction", [[{"txid": txid, "vout": vout}], {address: 0.2}])
        half = node.rpc("fundrawtransaction", [pinned, {"fee_rate": 0.5, "add_inputs": False}], wallet="w")
        whole = node.rpc("fundrawtransaction", [pinned, {"fee_rate": 1, "add_inputs": False}], wallet="w")
        assert_equal(abs(2 * zlettins(half["fee"]) - zlettins(whole["fee"])) <= 2, True, (half["fee"], whole["fee"]))


if __name__ == "__main__":
    WalletFundRawTransactionTest().main()
