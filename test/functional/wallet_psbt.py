#!/usr/bin/python3
"""walletcreatefundedpsbt and walletprocesspsbt on SQLite wallets of a regtest node: the transaction
the PSBT carries (outputs, sequences, version, lock time, input weights), what the wallet adds to
it, subtract-fee positions, processing with and without signing, sighash types named by the caller
or by the PSBT, decode refusals, and one PSBT signed by two wallets in turn."""
import base64

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal
from test_framework.wallet_coins import start_funded_node, zlettins

CONTRADICTION = (-8, "Invalid parameter combination: Sequence number(s) contradict replaceable option")
VERSION_RANGE = (-8, "Invalid parameter, version out of range(1~3)")
LOCKTIME_RANGE = (-8, "Invalid parameter, locktime out of range")
MISMATCH = (-22, "Specified sighash value does not match value stored in PSBT")
LOCKED = (-13, "Error: Please enter the wallet passphrase with walletpassphrase first.")
SIGHASH_ALL, SIGHASH_NONE, SIGHASH_SINGLE, ANYONECANPAY = 1, 2, 3, 0x80



def read_compact(data, pos):
    first = data[pos]
    if first < 0xfd:
        return first, pos + 1
    size = {0xfd: 2, 0xfe: 4, 0xff: 8}[first]
    return int.from_bytes(data[pos + 1:pos + 1 + size], "little"), pos + 1 + size


def skip_map(data, pos):
    """The position after the map's terminating zero byte."""
    while True:
        key_len, pos = read_compact(data, pos)
        if key_len == 0:
            return pos
        pos += key_len
        value_len, pos = read_compact(data, pos)
        pos += value_len


def with_input_sighash(psbt_b64, sighash):
    """The PSBT with its first input naming sighash (the input carries none before)."""
    data = base64.b64decode(psbt_b64)
    after_global = skip_map(data, 5)
    end_of_input = skip_map(data, after_global) - 1
    record = bytes([1, 0x03, 4]) + sighash.to_bytes(4, "little")
    return base64.b64encode(data[:end_of_input] + record + data[end_of_input:]).decode()


class WalletPsbtTest(FunctionalTest):
    def run_test(self):
        self.node = start_funded_node(self)
        self.test_transaction()
        self.test_psbt()
        self.test_process()
        self.test_sighash_from_psbt()
        self.test_two_wallets()

    def outside(self):
        return self.node.rpc("getnewaddress", wallet="other")

    def decode(self, psbt):
        return self.node.rpc("decodepsbt", [psbt])

    def coin(self, amount, wallet="w", payer="w"):
        """A confirmed coin of exactly amount in wallet: (txid, vout)."""
        node = self.node
        address = node.rpc("getnewaddress", wallet=wallet)
        txid = node.rpc("sendtoaddress", [address, amount], wallet=payer)
        vout = next(o["n"] for o in node.rpc("getrawtransaction", [txid, True])["vout"] if o["scriptPubKey"].get("address") == address)
        node.generate(1)
        return {"txid": txid, "vout": vout}

    def create(self, *params, wallet="w"):
        return self.node.rpc("walletcreatefundedpsbt", list(params), wallet=wallet)

    def create_error(self, *params, wallet="w"):
        return self.node.rpc_error("walletcreatefundedpsbt", list(params), wallet=wallet)

    def test_transaction(self):
        node = self.node
        self.log("the funded transaction: outputs, sequences, version, lock time, weights")
        a, b = self.outside(), self.outside()
        given = [{"txid": c["txid"], "vout": c["vout"]} for c in (self.coin(1.0),)]

        def paid(result):
            tx = self.decode(result["psbt"])["tx"]
            return [(o["scriptPubKey"]["address"], o["value"]) for i, o in enumerate(tx["vout"]) if i != result["changepos"]]

        as_object = self.create(given, {a: 0.1, b: 0.2}, 0, {"fee_rate": 2})
        as_array = self.create(given, [{a: 0.1}, {b: 0.2}], 0, {"fee_rate": 2})
        assert_equal(paid(as_object), paid(as_array))
        assert_equal(paid(as_object), [(a, 0.1), (b, 0.2)])
        assert_equal(self.create_error(given, [{a: 0.1, b: 0.2}]), (-8, "Invalid parameter, key-value pair must contain exactly one key"))

        def sequences(inputs, locktime=0, options=None):
            result = self.create(inputs, {a: 0.1}, locktime, options or {})
            return [vin["sequence"] for vin in self.decode(result["psbt"])["tx"]["vin"]]

        one = [dict(given[0])]
        cases = [
            (one, 0, None, [4294967293]),
            (one, 0, {"replaceable": False}, [4294967295]),
            (one, 5, {"replaceable": False}, [4294967294]),
            ([dict(given[0], sequence=4294967295)], 0, {"replaceable": False}, [4294967295]),
            ([dict(given[0], sequence="x")], 0, None, [4294967293]),
        ]
        for inputs, locktime, options, expected in cases:
            assert_equal(sequences(inputs, locktime, options), expected, (inputs, locktime, options))
        final = [dict(given[0], sequence=4294967295)]
        assert_equal(self.create_error(final, {a: 0.1}), CONTRADICTION)
        assert_equal(self.create_error(final, {a: 0.1}, 0, {"replaceable": True}), CONTRADICTION)

        for version in (0, 4):
            assert_equal(self.create_error(given, {a: 0.1}, 0, {}, True, version), VERSION_RANGE)
        for version in (1, 2, 3):
            result = self.create([], {a: 0.1}, 0, {}, True, version)
            tx = self.decode(result["psbt"])["tx"]
            assert_equal(tx["version"], version)
            if version == 3:
                assert_equal(tx["weight"] <= 40000, True)
        for locktime in (-1, 4294967296):
            assert_equal(self.create_error(given, {a: 0.1}, locktime), LOCKTIME_RANGE)

        weights = (-8, "Input weights should be specified in inputs rather than in options.")
        assert_equal(self.create_error(given, {a: 0.1}, 0, {"input_weights": []}), weights)
        assert_equal(self.create_error([], {a: 0.1}, 0, {"input_weights": []}), weights)
        light = [dict(given[0], weight=164)]
        assert_equal(self.create_error(light, {a: 0.1}), (-8, "Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + empty scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)"))
        assert_equal(self.create([dict(given[0], weight=272)], {a: 0.1})["changepos"] >= 0, True)

    def test_psbt(self):
        node = self.node
        self.log("the PSBT: no signatures, derivation paths, given inputs, subtract-fee positions")
        a = self.outside()
        result = self.create([], {a: 0.5})
        raw = base64.b64decode(result["psbt"])
        assert_equal(raw[:5], b"psbt\xff")
        assert_equal(len(result["psbt"]) % 4, 0)
        decoded = self.decode(result["psbt"])
        for entry in decoded["inputs"]:
            assert_equal("partial_signatures" in entry or "final_scriptwitness" in entry, False)
            assert_equal("kep32_derivs" in entry, True)
        assert_equal("kep32_derivs" in decoded["outputs"][result["changepos"]], True)
        bare = self.decode(self.create([], {a: 0.5}, 0, {}, False)["psbt"])
        assert_equal(any("kep32_derivs" in e for e in bare["inputs"] + bare["outputs"]), False)

        coin = self.coin(0.3)
        alone = self.decode(self.create([coin], {a: 0.1})["psbt"])["tx"]
        assert_equal([(v["txid"], v["vout"]) for v in alone["vin"]], [(coin["txid"], coin["vout"])])
        more = self.decode(self.create([coin], {a: 1.0}, 0, {"add_inputs": True})["psbt"])["tx"]
        assert_equal(len(more["vin"]) > 1, True)

        # One given input paid out whole: no change, so both spellings must give the same PSBT.
        whole = [self.create([coin], {a: 0.3}, 0, {key: [a], "fee_rate": 3}) for key in ("subtractFeeFromOutputs", "subtract_fee_from_outputs")]
        assert_equal(whole[0], whole[1])
        assert_equal(whole[0]["changepos"], -1)
        out = self.decode(whole[0]["psbt"])["tx"]["vout"]
        assert_equal(zlettins(out[0]["value"]), zlettins(0.3) - zlettins(whole[0]["fee"]))
        assert_equal(self.create_error([coin], {a: 0.1}, 0, {"subtractFeeFromOutputs": [1]}),
                     (-8, "Invalid parameter 'subtract fee from output', position too large: 1"))
        self.funded = self.create([], {a: 0.5})

    def test_process(self):
        node = self.node
        self.log("processing: signing, locked wallets, refusals")
        signed = node.rpc("walletprocesspsbt", [self.funded["psbt"]], wallet="w")
        assert_equal(list(signed), ["psbt", "complete", "hex"])
        assert_equal(signed["complete"], True)
        assert_equal(node.rpc("testmempoolaccept", [[signed["hex"]]])[0]["allowed"], True)

        node.rpc("createwallet", {"wallet_name": "enc", "passphrase": "secret"})
        self.coin(1.0, wallet="enc")
        psbt = self.create([], {self.outside(): 0.2}, 0, {}, False, wallet="enc")["psbt"]
        unsigned = node.rpc("walletprocesspsbt", {"psbt": psbt, "sign": False}, wallet="enc")
        assert_equal(unsigned["complete"], False)
        decoded = self.decode(unsigned["psbt"])
        for entry in decoded["inputs"]:
            assert_equal("partial_signatures" in entry or "final_scriptwitness" in entry, False)
            assert_equal("kep32_derivs" in entry, True)
        assert_equal(node.rpc_error("walletprocesspsbt", [psbt], wallet="enc"), LOCKED)

        assert_equal(node.rpc_error("walletprocesspsbt", ["not base64!"], wallet="w"), (-22, "TX decode failed invalid base64"))
        longer = base64.b64encode(base64.b64decode(self.funded["psbt"]) + b"\x00").decode()
        assert_equal(node.rpc_error("walletprocesspsbt", [longer], wallet="w"), (-22, "TX decode failed extra data after PSBT"))
        accepted = node.rpc("walletprocesspsbt", {"psbt": self.funded["psbt"], "sighashtype": "SINGLE|ANYONECANPAY"}, wallet="w")
        assert_equal(accepted["complete"], True)
        assert_equal(node.rpc_error("walletprocesspsbt", {"psbt": self.funded["psbt"], "sighashtype": "FOO"}, wallet="w"),
                     (-8, "'FOO' is not a valid sighash parameter."))

    def one_input_psbt(self):
        coin = self.coin(0.4)
        return self.create([coin], {self.outside(): 0.1})["psbt"]

    def test_sighash_from_psbt(self):
        node = self.node
        self.log("a sighash type the PSBT names signs only when the caller names it too")
        named_all = with_input_sighash(self.one_input_psbt(), SIGHASH_ALL)
        assert_equal(self.decode(named_all)["inputs"][0]["sighash"], "ALL")
        assert_equal(node.rpc_error("walletprocesspsbt", {"psbt": named_all, "sighashtype": "NONE"}, wallet="w"), MISMATCH)
        for value, name in ((SIGHASH_NONE, "NONE"), (SIGHASH_ALL | ANYONECANPAY, "ALL|ANYONECANPAY")):
            psbt = with_input_sighash(self.one_input_psbt(), value)
            assert_equal(node.rpc_error("walletprocesspsbt", [psbt], wallet="w"), MISMATCH)
            signed = node.rpc("walletprocesspsbt", {"psbt": psbt, "sighashtype": name}, wallet="w")
            assert_equal(signed["complete"], True)
            # The signature's last byte is the type it signs with.
            witness = node.rpc("decoderawtransaction", [signed["hex"]])["vin"][0]["txinwitness"]
            assert_equal(int(witness[0][-2:], 16), value)

    def test_two_wallets(self):
        node = self.node
        self.log("two wallets, one PSBT")
        node.rpc("createwallet", ["a"])
        node.rpc("createwallet", ["b"])
        self.coin(1.0, wallet="a")
        self.coin(1.0, wallet="b")
        psbt = self.create([], {self.outside(): 0.3}, wallet="a")["psbt"]
        by_b = node.rpc("walletprocesspsbt", [psbt], wallet="b")
        assert_equal(list(by_b), ["psbt", "complete"])
        assert_equal(by_b["complete"], False)
        for entry in self.decode(by_b["psbt"])["inputs"]:
            assert_equal("partial_signatures" in entry or "final_scriptwitness" in entry, False)
        by_a = node.rpc("walletprocesspsbt", [by_b["psbt"]], wallet="a")
        assert_equal(by_a["complete"], True)
        assert_equal(node.rpc("testmempoolaccept", [[by_a["hex"]]])[0]["allowed"], True)
        node.rpc("sendrawtransaction", [by_a["hex"]])


if __name__ == "__main__":
    WalletPsbtTest().main()
