#!/usr/bin/python3
"""signrawtransactionwithwallet on SQLite wallets of a regtest node: a complete signature that
stores and relays nothing, the per-input errors, a wallet without key managers, and the argument
refusals in the order the checks run."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal
from test_framework.wallet_coins import pay_new_addresses

FALLBACK = ["-fallbackfee=0.0002"]
UNKNOWN_TXID = "ab" * 32


class WalletSignRawTransactionTest(FunctionalTest):
    def run_test(self):
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        self.node = self.add_node(["-rpcdoccheck", f"-walletdir={wallet_dir}"] + FALLBACK)
        self.node.start_and_wait()
        node = self.node
        node.rpc("createwallet", ["w"])
        node.rpc("createwallet", ["other"])
        node.generate(110, node.rpc("getnewaddress", wallet="w"))
        self.coins = self.fund("w", 1.0, 2.0, 3.0)
        self.test_signs_and_stores_nothing()
        self.test_input_errors()
        self.test_arguments()

    def fund(self, wallet, *amounts):
        """Confirmed coins of these amounts in wallet: (txid, vout, scriptPubKey hex) each."""
        coins = pay_new_addresses(self.node, wallet, amounts)
        self.node.generate(1)
        return [(coin["txid"], coin["vout"], coin["scriptPubKey"]) for coin in coins]

    def spend(self, coins, amount):
        inputs = [{"txid": txid, "vout": vout} for txid, vout, _ in coins]
        return self.node.rpc("createrawtransaction", [inputs, [{self.node.rpc("getnewaddress", wallet="other"): amount}]])

    def in_wallet(self, txid):
        """The probe removes a transaction the wallet holds, so it is used only on one that must be absent."""
        try:
            self.node.rpc("removeprunedfunds", [txid], wallet="w")
            return True
        except Exception:
            return False

    def test_signs_and_stores_nothing(self):
        node = self.node
        self.log("two wallet coins: complete, acceptable, and nothing stored or relayed")
        raw = self.spend(self.coins[:2], 2.9999)
        pool_before = node.rpc("getrawmempool")
        result = node.rpc("signrawtransactionwithwallet", [raw], wallet="w")
        assert_equal(list(result), ["hex", "complete"])
        assert_equal(result["complete"], True)
        accept = node.rpc("testmempoolaccept", [[result["hex"]]])[0]
        assert_equal(accept["allowed"], True, accept)
        assert_equal(node.rpc("getrawmempool"), pool_before)
        assert_equal(self.in_wallet(accept["txid"]), False)
        # The coins are still the wallet's to spend.
        again = node.rpc("send", {"outputs": {node.rpc("getnewaddress", wallet="other"): 0.5},
                                  "options": {"inputs": [{"txid": t, "vout": v} for t, v, _ in self.coins[:1]], "add_to_wallet": False}},
                         wallet="w")
        assert_equal(again["complete"], True)

    def test_input_errors(self):
        node = self.node
        self.log("an unknown input is reported per input; a wallet without key managers reports nothing")
        raw = node.rpc("createrawtransaction", [[{"txid": self.coins[0][0], "vout": self.coins[0][1]}, {"txid": UNKNOWN_TXID, "vout": 7}],
                                                [{node.rpc("getnewaddress", wallet="other"): 0.5}]])
        result = node.rpc("signrawtransactionwithwallet", [raw], wallet="w")
        assert_equal(list(result), ["hex", "complete", "errors"])
        assert_equal(result["complete"], False)
        assert_equal(len(result["errors"]), 1)
        error = result["errors"][0]
        assert_equal(list(error), ["txid", "vout", "witness", "scriptSig", "sequence", "error"])
        assert_equal((error["txid"], error["vout"], error["error"]), (UNKNOWN_TXID, 7, "Input not found or already spent"))
        # The known input was signed all the same.
        decoded = node.rpc("decoderawtransaction", [result["hex"]])
        assert_equal(len(decoded["vin"][0]["txinwitness"]), 2)

        node.rpc("createwallet", {"wallet_name": "blank", "blank": True})
        result = node.rpc("signrawtransactionwithwallet", [self.spend(self.coins[:1], 0.5)], wallet="blank")
        assert_equal(list(result), ["hex", "complete"])
        assert_equal(result["complete"], False)

    def test_arguments(self):
        node = self.node
        self.log("argument refusals")
        coin_txid, coin_vout, coin_script = self.coins[2]
        raw = self.spend([self.coins[2]], 2.9999)

        node.rpc("createwallet", ["locked"])
        node.rpc("encryptwallet", ["pass"], wallet="locked")
        assert_equal(node.rpc_error("signrawtransactionwithwallet", ["00zz"], wallet="locked"),
                     (-22, "TX decode failed. Make sure the tx has at least one input."))
        assert_equal(node.rpc_error("signrawtransactionwithwallet", [raw], wallet="locked"),
                     (-13, "Error: Please enter the wallet passphrase with walletpassphrase first."))

        other_script = node.rpc("getaddressinfo", [node.rpc("getnewaddress", wallet="other")], wallet="other")["scriptPubKey"]
        mismatch = ("Previous output scriptPubKey mismatch:\n" + node.rpc("decodescript", [coin_script])["asm"] +
                    "\nvs:\n" + node.rpc("decodescript", [other_script])["asm"])
        missing_amount = f"Missing amount for CTxOut(nValue=21000000.00000000, scriptPubKey={coin_script[:30]})"
        known = {"txid": coin_txid, "vout": coin_vout, "scriptPubKey": coin_script}
        cases = [
            ([5], (-22, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}")),
            ([{"vout": 0}], (-3, "Missing scriptPubKey")),
            ([{"txid": UNKNOWN_TXID, "vout": -1, "scriptPubKey": coin_script}], (-22, "vout cannot be negative")),
            ([dict(known, scriptPubKey=other_script)], (-22, mismatch)),
            ([known], (-3, missing_amount)),
        ]
        for prevtxs, expected in cases:
            assert_equal(node.rpc_error("signrawtransactionwithwallet", [raw, prevtxs], wallet="w"), expected, prevtxs)

        # Never read, so never refused.
        with_scripts = dict(known, amount=3.0, redeemScript="zz", witnessScript="zz")
        assert_equal(node.rpc("signrawtransactionwithwallet", [raw, [with_scripts]], wallet="w")["complete"], True)

        assert_equal(node.rpc_error("signrawtransactionwithwallet", [raw, None, "all"], wallet="w"),
                     (-8, "'all' is not a valid sighash parameter."))
        two = self.spend(self.coins[:2], 2.9999)
        signed = node.rpc("signrawtransactionwithwallet", [two, None, "ALL|ANYONECANPAY"], wallet="w")
        assert_equal(signed["complete"], True)
        vin = node.rpc("decoderawtransaction", [signed["hex"]])["vin"]
        assert_equal([v["txinwitness"][0][-2:] for v in vin], ["81", "81"])
        default = node.rpc("signrawtransactionwithwallet", [two], wallet="w")
        assert_equal([v["txinwitness"][0][-2:] for v in node.rpc("decoderawtransaction", [default["hex"]])["vin"]], ["01", "01"])


if __name__ == "__main__":
    WalletSignRawTransactionTest().main()
