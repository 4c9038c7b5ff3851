#!/usr/bin/python3
"""The PSBT methods and combinerawtransaction under -rpcdoccheck, over a 110-block chain whose blocks
1 and 3 pay their coinbase to the P2WPKH script of the key of secret 1: one spend carried from
creation to extraction, the framework's count and type checks, named arguments and the one help difference
between combinepsbt and joinpsbts."""
import os

from test_framework.block_writer import COIN, ChainBuilder, genesis_hash_from_log
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

WIF = "cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA"
PUBKEY = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
P2WPKH = "0014751e76e8199196d454941c45d1b3a323f1433bd6"
ADDRESS = "ztrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kwwjp8g"
PUBLIC_DESCRIPTOR = f"wpkh({PUBKEY})#ucxz0gak"
FEE = 10_000


def wrong_type(position, name, got, expected):
    return (-3, f"Wrong type passed:\n{{\n    \"Position {position} ({name})\": \"JSON value of type {got} is not of expected type {expected}\"\n}}")


class RpcPsbtTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rpcdoccheck"])
        node.start_and_wait()
        self.node = node
        self.test_help()

        chain = ChainBuilder(genesis_hash_from_log(node.log_text()), expected_blocks=120)
        chain.next_block(payout_script=bytes.fromhex(P2WPKH))
        chain.next_block()
        chain.next_block(payout_script=bytes.fromhex(P2WPKH))
        chain.extend(107)
        self.coins = [{"txid": chain.blocks[height - 1].transactions[0].txid()[::-1].hex(), "vout": 0} for height in (1, 3)]
        self.coin_value = chain.blocks[0].transactions[0].outputs[0][0]
        path = os.path.join(self.tmpdir, "chain.dat")
        chain.write_file(path)
        assert_equal(node.stop()[0], 0)
        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={path}"])
        node.wait_for_tip(110, mark)

        self.test_workflow()
        self.test_argument_checks()
        self.test_named_arguments()
        assert_equal(node.stop()[0], 0)

    def rpc(self, method, *params):
        return self.node.rpc(method, list(params))

    def spend(self, coin):
        return [coin], [{ADDRESS: (self.coin_value - FEE) / COIN}]

    def test_help(self):
        # rpc_rawtransaction.py compares the whole help texts and the listing with checked-in copies.
        # The element of "txs" is required only when joining; the help layout shows no word for an
        # optional array element.
        combine, join = self.rpc("help", "combinepsbt"), self.rpc("help", "joinpsbts")
        element = '       "psbt",    (string{}) A base64 string of a PSBT\n'
        assert element.format("") in combine
        assert element.format(", required") in join
        arguments = [text.split("Result:")[0].split("Arguments:")[1] for text in (combine, join)]
        assert_equal(arguments[0].replace("(string)", "(string, required)"), arguments[1])

    def test_workflow(self):
        inputs, outputs = self.spend(self.coins[0])
        psbt = self.rpc("createpsbt", inputs, outputs)
        raw = self.rpc("createrawtransaction", inputs, outputs)
        assert_equal(self.rpc("converttopsbt", raw), psbt)

        joined = self.rpc("joinpsbts", [psbt, self.rpc("createpsbt", *self.spend(self.coins[1]))])
        decoded_join = self.rpc("decodepsbt", joined)
        assert_equal(sorted((vin["txid"], vin["vout"]) for vin in decoded_join["tx"]["vin"]),
                     sorted((coin["txid"], coin["vout"]) for coin in self.coins))
        assert_equal(len(decoded_join["outputs"]), 2)

        updated = self.rpc("utxoupdatepsbt", psbt, [PUBLIC_DESCRIPTOR])
        analysis = self.rpc("analyzepsbt", updated)
        assert_equal(analysis["next"], "signer")
        assert_equal([(i["has_utxo"], i["is_final"], i["next"]) for i in analysis["inputs"]], [(True, False, "signer")])
        assert_equal(analysis["fee"] * COIN, FEE)

        checksum = self.rpc("getdescriptorinfo", f"wpkh({WIF})")["checksum"]
        private_descriptor = f"wpkh({WIF})#{checksum}"
        processed = self.rpc("descriptorprocesspsbt", updated, [private_descriptor])
        assert_equal(sorted(processed), ["complete", "hex", "psbt"])
        assert_equal(processed["complete"], True)
        decoded = self.rpc("decodepsbt", processed["psbt"])
        assert_equal(len(decoded["inputs"][0]["final_scriptwitness"]), 2)
        assert_equal(decoded["inputs"][0]["witness_utxo"]["scriptPubKey"]["hex"], P2WPKH)
        assert_equal(decoded["fee"] * COIN, FEE)

        assert_equal(self.rpc("finalizepsbt", processed["psbt"]), {"hex": processed["hex"], "complete": True})
        kept = self.rpc("finalizepsbt", processed["psbt"], False)
        assert_equal((sorted(kept), kept["complete"]), (["complete", "psbt"], True))
        combined = self.rpc("combinepsbt", [updated, processed["psbt"]])
        assert_equal(self.rpc("finalizepsbt", combined)["hex"], processed["hex"])
        assert_equal(self.rpc("combinerawtransaction", [processed["hex"]]), processed["hex"])
        # Deterministic signatures: the key-based signer gives the same transaction.
        assert_equal(self.rpc("signrawtransactionwithkey", raw, [WIF])["hex"], processed["hex"])

        both = self.rpc("descriptorprocesspsbt", joined, [private_descriptor])
        assert_equal(both["complete"], True)
        self.psbt = psbt
        self.updated = updated
        self.private_descriptor = private_descriptor

    def test_argument_checks(self):
        help_of = {method: self.rpc("help", method) for method in ("descriptorprocesspsbt", "decodepsbt")}
        # Too few or too many arguments: the help, the handler never run.
        assert_equal(self.node.rpc_error("descriptorprocesspsbt", [self.psbt]), (-1, help_of["descriptorprocesspsbt"]))
        assert_equal(self.node.rpc_error("decodepsbt", [self.psbt, 1]), (-1, help_of["decodepsbt"]))
        assert isinstance(self.rpc("utxoupdatepsbt", self.psbt), str)

        assert_equal(self.node.rpc_error("decodepsbt", [1]), wrong_type(1, "psbt", "number", "string"))
        assert_equal(self.node.rpc_error("finalizepsbt", ["x", "yes"]), wrong_type(2, "extract", "string", "bool"))
        assert_equal(self.node.rpc_error("combinerawtransaction", ["abc"]), wrong_type(1, "txs", "string", "array"))
        # Elements are the handler's: a number in "txs" fails in its own reading, not the framework's.
        code, message = self.node.rpc_error("combinerawtransaction", [[1]])
        assert not message.startswith("Wrong type passed"), message
        assert_equal(self.node.rpc_error("decodepsbt", ["AAAA"])[0], -22)

    def test_named_arguments(self):
        processed = self.rpc("descriptorprocesspsbt", self.updated, [self.private_descriptor])
        kept = self.node.rpc("finalizepsbt", {"psbt": processed["psbt"], "extract": False})
        assert_equal((sorted(kept), kept["complete"]), (["complete", "psbt"], True))
        unfinalized = self.node.rpc("descriptorprocesspsbt", {"psbt": self.updated, "descriptors": [self.private_descriptor],
                                                               "finalize": False})
        assert_equal(sorted(unfinalized), ["complete", "psbt"])
        assert "final_scriptwitness" not in self.rpc("decodepsbt", unfinalized["psbt"])["inputs"][0]
        assert_equal(self.node.rpc_error("finalizepsbt", {"psbt": self.psbt, "extrakt": False}),
                     (-8, "Unknown named parameter extrakt"))


if __name__ == "__main__":
    RpcPsbtTest().main()
