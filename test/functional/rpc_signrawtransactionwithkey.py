#!/usr/bin/python3
"""signrawtransactionwithkey over a 110-block chain whose block 1 coinbase pays the P2WPKH and block 2
coinbase the P2PKH script of the key of secret 1: a spend of both signed and accepted by the node in
block 111, per-input errors, caller-given previous outputs, and the decode, key and sighash errors."""
import os

from test_framework.block_writer import COIN, ChainBuilder, genesis_hash_from_log, transaction_from_bytes
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

WIF = "cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA"
# Secret 1 with the main network's prefix.
MAINNET_WIF = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn"
KEY_HASH = "751e76e8199196d454941c45d1b3a323f1433bd6"
P2WPKH = "0014" + KEY_HASH
P2PKH = "76a914" + KEY_HASH + "88ac"
ADDRESS = "ztrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kwwjp8g"
FEE = 10_000
DECODE_ERROR = (-22, "TX decode failed. Make sure the tx has at least one input.")
ERROR_KEYS = ["txid", "vout", "witness", "scriptSig", "sequence", "error"]
STACK_ERROR = "Unable to sign input, invalid stack size (possibly missing key)"


class RpcSignRawTransactionWithKeyTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rpcdoccheck"])
        node.start_and_wait()
        self.node = node
        self.chain = ChainBuilder(genesis_hash_from_log(node.log_text()), expected_blocks=120)
        self.chain.next_block(payout_script=bytes.fromhex(P2WPKH))
        self.chain.next_block(payout_script=bytes.fromhex(P2PKH))
        self.chain.extend(108)
        self.witness_coin = {"txid": self.chain.blocks[0].transactions[0].txid()[::-1].hex(), "vout": 0}
        self.key_hash_coin = {"txid": self.chain.blocks[1].transactions[0].txid()[::-1].hex(), "vout": 0}
        self.coin_value = self.chain.blocks[0].transactions[0].outputs[0][0]
        self.import_blocks("chain.dat", None, 110)

        self.test_decode_and_key_errors()
        self.test_input_errors()
        self.test_prevtxs()
        self.test_signed_spend_is_accepted()
        assert_equal(node.stop()[0], 0)

    def import_blocks(self, name, blocks, height):
        path = os.path.join(self.tmpdir, name)
        self.chain.write_file(path, blocks)
        if self.node.process is not None:
            assert_equal(self.node.stop()[0], 0)
        mark = self.node.log_mark()
        self.node.start_and_wait([f"-loadblock={path}"])
        return self.node.wait_for_tip(height, mark)

    def unsigned(self, inputs, outputs=None):
        total = len(inputs) * self.coin_value - FEE
        return self.node.rpc("createrawtransaction", [inputs, outputs or [{ADDRESS: total / COIN}]])

    def sign(self, hex_tx, keys=(WIF,), prevtxs=None, sighash=None):
        return self.node.rpc("signrawtransactionwithkey", [hex_tx, list(keys), prevtxs, sighash])

    def sign_error(self, hex_tx, keys=(WIF,), prevtxs=None, sighash=None):
        return self.node.rpc_error("signrawtransactionwithkey", [hex_tx, list(keys), prevtxs, sighash])

    def test_decode_and_key_errors(self):
        no_inputs = self.node.rpc("createrawtransaction", [[], [{ADDRESS: 1}]])
        for hex_tx in ("zz", no_inputs):
            assert_equal(self.sign_error(hex_tx), DECODE_ERROR, hex_tx)
        hex_tx = self.unsigned([self.witness_coin])
        for key in (MAINNET_WIF, "01" * 32, ""):
            assert_equal(self.sign_error(hex_tx, [WIF, key]), (-5, "Invalid private key"), key)
        assert_equal(self.sign_error(hex_tx, [5])[0], -3)
        assert_equal(self.sign_error(hex_tx, sighash="all"), (-8, "'all' is not a valid sighash parameter."))
        for sighash in ("DEFAULT", "ALL", "ALL|ANYONECANPAY", "NONE", "SINGLE|ANYONECANPAY"):
            assert_equal(self.sign(hex_tx, sighash=sighash)["complete"], True, sighash)

    def test_input_errors(self):
        both = self.unsigned([self.witness_coin, self.key_hash_coin])
        unsigned = self.sign(both, keys=[])
        assert_equal((unsigned["hex"], unsigned["complete"]), (both, False))
        errors = unsigned["errors"]
        assert_equal([(e["txid"], e["vout"]) for e in errors], [(c["txid"], c["vout"]) for c in (self.witness_coin, self.key_hash_coin)])
        assert_equal(list(errors[1].keys()), ERROR_KEYS)
        assert_equal(errors[1], {**self.key_hash_coin, "witness": [], "scriptSig": "", "sequence": 0xFFFFFFFD, "error": STACK_ERROR})

        unknown = {"txid": "ab" * 32, "vout": 1}
        partly = self.sign(self.unsigned([self.witness_coin, unknown]))
        assert_equal(partly["complete"], False)
        assert_equal([(e["txid"], e["vout"], e["error"]) for e in partly["errors"]],
                     [(unknown["txid"], 1, "Input not found or already spent")])

        # SINGLE signs an input only beside the output at its position: the second has none.
        single = self.sign(self.unsigned([self.witness_coin, self.key_hash_coin]), sighash="SINGLE")
        assert_equal(single["complete"], False)
        assert_equal([(e["txid"], e["scriptSig"], e["error"]) for e in single["errors"]], [(self.key_hash_coin["txid"], "", STACK_ERROR)])

        assert_equal(self.sign(both, keys=[WIF, WIF]), self.sign(both), "a repeated key")

    def test_prevtxs(self):
        unknown = {"txid": "cd" * 32, "vout": 0}
        hex_tx = self.unsigned([unknown])
        witness_prevout = {**unknown, "scriptPubKey": P2WPKH, "amount": self.coin_value / COIN}
        signed = self.sign(hex_tx, prevtxs=[witness_prevout])
        assert_equal((signed["complete"], "errors" in signed), (True, False))
        assert_equal(self.sign(hex_tx, prevtxs=[{**unknown, "scriptPubKey": P2PKH}])["complete"], True, "a P2PKH input needs no amount")
        # P2SH-P2WPKH: the redeem script is the witness program.
        p2sh_p2wpkh = self.node.rpc("decodescript", [P2WPKH])["p2sh"]
        p2sh_script = self.node.rpc("validateaddress", [p2sh_p2wpkh])["scriptPubKey"]
        wrapped = {**unknown, "scriptPubKey": p2sh_script, "redeemScript": P2WPKH, "amount": 1}
        assert_equal(self.sign(hex_tx, prevtxs=[wrapped])["complete"], True, "P2SH-P2WPKH")

        asm = {script: self.node.rpc("decodescript", [script])["asm"] for script in (P2WPKH, P2PKH)}
        p2wsh_51 = self.node.rpc("decodescript", ["51"])["segwit"]["hex"]
        # (inputs of the transaction, prevtxs, error)
        cases = [
            ([unknown], [{**unknown, "scriptPubKey": P2WPKH}],
             (-3, "Missing amount for CTxOut(nValue=21000000.00000000, scriptPubKey=0014751e76e8199196d454941c45d1)")),
            ([self.witness_coin], [{**self.witness_coin, "scriptPubKey": P2PKH, "amount": 1}],
             (-22, f"Previous output scriptPubKey mismatch:\n{asm[P2WPKH]}\nvs:\n{asm[P2PKH]}")),
            ([unknown], [{**unknown, "vout": -1, "scriptPubKey": P2WPKH}], (-22, "vout cannot be negative")),
            ([unknown], [{**unknown, "scriptPubKey": p2sh_script, "amount": 1}], (-8, "Missing redeemScript/witnessScript")),
            ([unknown], [{**unknown, "scriptPubKey": p2sh_script, "redeemScript": P2PKH}],
             (-8, "redeemScript/witnessScript does not match scriptPubKey")),
            ([unknown], [{**unknown, "scriptPubKey": p2wsh_51, "witnessScript": "52"}],
             (-8, "redeemScript/witnessScript does not match scriptPubKey")),
            ([unknown], [{**unknown, "scriptPubKey": p2sh_script, "redeemScript": P2WPKH, "witnessScript": "51"}],
             (-8, "redeemScript does not correspond to witnessScript")),
            ([unknown], [5], (-22, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}")),
            # An earlier good element does not save the call.
            ([unknown], [witness_prevout, {**unknown, "vout": -1, "scriptPubKey": P2WPKH}], (-22, "vout cannot be negative")),
        ]
        for inputs, prevtxs, error in cases:
            assert_equal(self.sign_error(self.unsigned(inputs), prevtxs=prevtxs), error, f"prevtxs {prevtxs}")

    def test_signed_spend_is_accepted(self):
        total = 2 * self.coin_value - FEE
        signed = self.sign(self.unsigned([self.witness_coin, self.key_hash_coin], [{ADDRESS: total / COIN}]))
        assert_equal((signed["complete"], "errors" in signed), (True, False))
        spend = transaction_from_bytes(bytes.fromhex(signed["hex"]))
        assert_equal(spend.serialize().hex(), signed["hex"])
        block = self.chain.make_block(transactions=[spend], fees=FEE)
        tip = self.import_blocks("spend.dat", [block], 111)
        assert_equal(tip, block.hash_hex(), "the node accepted both signatures")


if __name__ == "__main__":
    RpcSignRawTransactionWithKeyTest().main()
