#!/usr/bin/python3
"""The raw-transaction group over a chain written by the block writer and imported with -loadblock:
getrawtransaction's argument order and not-found answers, a spend in an active block at every
verbosity, a spend in a stale branch (stored, never connected, so without undo data),
decoderawtransaction's witness forms, decodescript's wrappings, and the help texts."""
import os

from test_framework.block_writer import (ChainBuilder, OP_TRUE, genesis_hash_from_log, p2wsh_anyone_can_spend_script,
                                         spend_anyone_can_spend)
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

GENESIS_MERKLE_ROOT = "65ba9b00a8ed5771b938bbb2ac85b8751432219a7ce89b7abce791303b67f44e"
GENESIS_ERROR = (-5, "The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved")
NO_INDEX_ERROR = (-5, "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction queries. "
                      "Use gettransaction for wallet transactions.")
NOT_IN_BLOCK_ERROR = (-5, "No such transaction found in the provided block. Use gettransaction for wallet transactions.")
METHODS = ["analyzepsbt", "combinepsbt", "combinerawtransaction", "converttopsbt", "createpsbt", "createrawtransaction",
           "decodepsbt", "decoderawtransaction", "decodescript", "descriptorprocesspsbt", "finalizepsbt", "getrawtransaction",
           "joinpsbts", "signrawtransactionwithkey", "utxoupdatepsbt"]
# The mempool group files its submission commands under the same category.
MEMPOOL_GROUP_METHODS = ["abortprivatebroadcast", "getprivatebroadcastinfo", "sendrawtransaction", "submitpackage", "testmempoolaccept"]
# The wallet files fundrawtransaction under the same category.
WALLET_GROUP_METHODS = ["fundrawtransaction"]
HELP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "rpc_rawtransaction_help")
TX_KEYS = ["txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin", "vout"]
BLOCK_KEYS = ["blockhash", "confirmations", "time", "blocktime"]
FEE = 1000
OP_TRUE_PREVOUT_SCRIPT = {"asm": "1", "desc": "raw(51)#8lvh9jxk", "hex": "51", "type": "nonstandard"}
# The secp256k1 generator as a compressed and an uncompressed key.
G_X = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
G_COMPRESSED = "02" + G_X
G_UNCOMPRESSED = "04" + G_X + "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"
KEY_HASH = "11" * 20


def push(hex_data):
    return "%02x" % (len(hex_data) // 2) + hex_data


class RpcRawTransactionTest(FunctionalTest):
    def run_test(self):
        # Every answer must also fit its documented result.
        node = self.add_node(["-rpcdoccheck"])
        node.start_and_wait()
        self.test_help(node)
        self.test_decoderawtransaction(node)
        self.test_decodescript(node)

        chain = ChainBuilder(genesis_hash_from_log(node.log_text()), expected_blocks=120)
        chain.extend(100)
        self.first_coinbase = chain.blocks[0].transactions[0]
        self.spend = spend_anyone_can_spend([(self.first_coinbase.txid(), 0, OP_TRUE)], [(self.first_coinbase.outputs[0][0] - FEE, OP_TRUE)])
        self.block101 = chain.make_block(transactions=[self.spend])
        chain.extend(9)
        self.main = [chain.genesis] + chain.blocks[:110]
        assert_equal(self.main[101], self.block101)
        # A 2-block branch from height 105 whose first block spends block 2's coinbase.
        second_coinbase = chain.blocks[1].transactions[0]
        self.stale_spend = spend_anyone_can_spend([(second_coinbase.txid(), 0, OP_TRUE)], [(second_coinbase.outputs[0][0] - FEE, OP_TRUE)])
        self.branch = [chain.make_block(parent=self.main[105], transactions=[self.stale_spend], tag=b"branch")]
        self.branch.append(chain.make_block(parent=self.branch[0], tag=b"branch"))
        block_file = os.path.join(self.tmpdir, "spends.dat")
        chain.write_file(block_file)
        assert_equal(node.stop()[0], 0)

        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={block_file}"])
        assert_equal(node.wait_for_tip(110, mark), self.main[110].hash_hex())
        node.wait_for_log("initload thread exit", mark)
        self.test_arguments(node)
        self.test_not_found(node)
        self.test_in_block(node)
        self.test_verbosity_two(node)
        self.test_stale_branch(node)
        assert_equal(node.stop()[0], 0)

    def test_help(self, node):
        listing = node.rpc("help")
        section = listing[listing.index("== Rawtransactions ==\n"):].split("\n\n")[0].splitlines()[1:]
        assert_equal([line.split(" ")[0] for line in section], sorted(METHODS + MEMPOOL_GROUP_METHODS + WALLET_GROUP_METHODS))
        for method in METHODS:
            with open(os.path.join(HELP_DIR, f"{method}.txt"), encoding="utf-8") as f:
                expected = f.read()
            assert_equal(node.rpc("help", [method]), expected, f"help {method}")

    def txid_hex(self, tx):
        return tx.txid()[::-1].hex()

    def get(self, node, tx, *args):
        return node.rpc("getrawtransaction", [self.txid_hex(tx)] + list(args))

    def test_arguments(self, node):
        block101 = self.block101.hash_hex()
        unknown_block = "00" * 31 + "01"
        cases = [
            ([GENESIS_MERKLE_ROOT], GENESIS_ERROR),
            ([GENESIS_MERKLE_ROOT, "x"], GENESIS_ERROR),
            ([GENESIS_MERKLE_ROOT, 1, unknown_block], GENESIS_ERROR),
            (["abc"], (-8, "parameter 1 must be of length 64 (not 3, for 'abc')")),
            ([self.txid_hex(self.spend), 1, "z" * 64], (-8, f"parameter 3 must be hexadecimal string (not '{'z' * 64}')")),
            ([self.txid_hex(self.spend), 1, unknown_block], (-5, "Block hash not found")),
            ([self.txid_hex(self.spend), "1", block101], (-3, "JSON value of type string is not of expected type number")),
        ]
        for params, error in cases:
            assert_equal(node.rpc_error("getrawtransaction", params), error, f"getrawtransaction {params}")

    def test_not_found(self, node):
        cases = [
            ([self.txid_hex(self.spend)], NO_INDEX_ERROR),
            ([self.txid_hex(self.spend), 2], NO_INDEX_ERROR),
            ([self.txid_hex(self.spend), 1, self.main[102].hash_hex()], NOT_IN_BLOCK_ERROR),
            ([self.txid_hex(self.stale_spend), 0, self.branch[1].hash_hex()], NOT_IN_BLOCK_ERROR),
        ]
        for params, error in cases:
            assert_equal(node.rpc_error("getrawtransaction", params), error, f"getrawtransaction {params}")

    def test_in_block(self, node):
        block = self.block101.hash_hex()
        raw = self.spend.serialize().hex()
        assert_equal(self.get(node, self.spend, 0, block), raw)
        one = self.get(node, self.spend, 1, block)
        assert_equal(list(one.keys()), ["in_active_chain"] + TX_KEYS + ["hex"] + BLOCK_KEYS)
        assert_equal((one["in_active_chain"], one["txid"], one["hex"], one["blockhash"], one["confirmations"]),
                     (True, self.txid_hex(self.spend), raw, block, 10))
        assert_equal((one["time"], one["blocktime"]), (self.block101.time, self.block101.time))
        for verbosity, expected in ((True, one), (False, raw), (-1, raw), (None, raw)):
            assert_equal(self.get(node, self.spend, verbosity, block), expected, f"verbosity {verbosity}")

    def test_verbosity_two(self, node):
        block = self.block101.hash_hex()
        one = self.get(node, self.spend, 1, block)
        two = self.get(node, self.spend, 2, block)
        assert_equal(list(two.keys()), ["in_active_chain"] + TX_KEYS + ["fee", "hex"] + BLOCK_KEYS)
        assert_equal(two["fee"], 0.00001)
        prevout = {"generated": True, "height": 1, "value": self.first_coinbase.outputs[0][0] / 1e8, "scriptPubKey": OP_TRUE_PREVOUT_SCRIPT}
        assert_equal(two["vin"][0]["prevout"], prevout)
        assert_equal(list(two["vin"][0].keys()), ["txid", "vout", "scriptSig", "prevout", "sequence"])
        without = dict(two)
        del without["fee"]
        without["vin"] = [{key: value for key, value in entry.items() if key != "prevout"} for entry in two["vin"]]
        assert_equal(without, one, "verbosity 2 adds only fee and prevout")
        for verbosity in (3, 1000):
            assert_equal(self.get(node, self.spend, verbosity, block), two, f"verbosity {verbosity}")
        coinbase = self.block101.transactions[0]
        assert_equal(self.get(node, coinbase, 2, block), self.get(node, coinbase, 1, block), "a coinbase has no undo record")

    def test_stale_branch(self, node):
        block = self.branch[0].hash_hex()
        one = self.get(node, self.stale_spend, 1, block)
        assert_equal(list(one.keys()), ["in_active_chain"] + TX_KEYS + ["hex", "blockhash", "confirmations"])
        assert_equal((one["in_active_chain"], one["blockhash"], one["confirmations"]), (False, block, 0))
        # Stored but never connected: no undo data, so verbosity 2 answers as 1 instead of blaming the disk.
        assert_equal(self.get(node, self.stale_spend, 2, block), one)
        assert_equal(self.get(node, self.stale_spend, 0, block), self.stale_spend.serialize().hex())

    def test_decoderawtransaction(self, node):
        witness_spend = spend_anyone_can_spend([(bytes(range(32)), 3, p2wsh_anyone_can_spend_script())], [(5000, OP_TRUE)])
        raw = witness_spend.serialize().hex()
        decoded = node.rpc("decoderawtransaction", [raw])
        assert_equal(list(decoded.keys()), TX_KEYS)
        assert_equal((decoded["txid"], decoded["hash"]), (self.txid_hex(witness_spend), witness_spend.wtxid()[::-1].hex()))
        assert_equal(decoded["vin"][0]["txinwitness"], ["51"])
        assert_equal(node.rpc("decoderawtransaction", [raw, True]), decoded)
        legacy = witness_spend.serialize(with_witness=False).hex()
        assert_equal(node.rpc("decoderawtransaction", [legacy, False])["txid"], decoded["txid"])
        for params in ([raw, False], ["zz"], [""], [raw + "00"]):
            assert_equal(node.rpc_error("decoderawtransaction", params), (-22, "TX decode failed"), f"decoderawtransaction {params}")

    def test_decodescript(self, node):
        p2wsh_51 = "00204ae81572f06e1b88fd5ced7a1a000945432e83e1551e6f721ee9c00b8cc33260"
        one = node.rpc("decodescript", ["51"])
        assert_equal(list(one.keys()), ["asm", "desc", "type", "p2sh", "segwit"])
        assert_equal((one["asm"], one["desc"], one["type"], one["p2sh"]), ("1", "raw(51)#8lvh9jxk", "nonstandard", "2ND8PB9RrfCaAcjfjP1Y6nAgFd9zWHYX4DN"))
        segwit = one["segwit"]
        assert_equal(list(segwit.keys()), ["asm", "desc", "hex", "address", "type", "p2sh-segwit"])
        assert_equal((segwit["hex"], segwit["address"], segwit["type"], segwit["p2sh-segwit"]),
                     (p2wsh_51, "ztrt1qft5p2uhsdcdc3l2ua4ap5qqfg4pjaqlp250x7us7a8qqhrxrxfsqtm7n3t", "witness_v0_scripthash",
                      "2N3i4C56DiqfpdcAJsAdZd2xYpCQMRAroye"))

        # (script, type, wrappings, address expected)
        cases = [
            ("", "nonstandard", {"p2sh", "segwit"}, False),
            ("6a" + push("00" * 4), "nulldata", set(), False),
            ("a914" + KEY_HASH + "87", "scripthash", set(), True),
            ("5120" + G_X, "witness_v1_taproot", set(), True),
            ("51024e73", "anchor", set(), True),
            ("0014" + KEY_HASH, "witness_v0_keyhash", {"p2sh"}, True),
            (p2wsh_51, "witness_v0_scripthash", {"p2sh"}, True),
            (push(G_UNCOMPRESSED) + "ac", "pubkey", {"p2sh"}, False),
            (push(G_COMPRESSED) + "ac", "pubkey", {"p2sh", "segwit"}, False),
            ("76a914" + KEY_HASH + "88ac", "pubkeyhash", {"p2sh", "segwit"}, True),
            ("51" + push(G_COMPRESSED) + "51ae", "multisig", {"p2sh", "segwit"}, False),
            ("51" + push(G_UNCOMPRESSED) + "51ae", "multisig", {"p2sh"}, False),
            ("51ba", "nonstandard", set(), False),
            ("5150", "nonstandard", set(), False),
            ("05aabb", "nonstandard", set(), False),
        ]
        for script, kind, wrappings, has_address in cases:
            result = node.rpc("decodescript", [script])
            what = f"decodescript {script!r}"
            assert_equal(result["type"], kind, what)
            assert_equal({key for key in ("p2sh", "segwit") if key in result}, wrappings, what)
            assert_equal("address" in result, has_address, what)
        assert_equal(node.rpc("decodescript", [push(G_COMPRESSED) + "ac"])["segwit"]["type"], "witness_v0_keyhash")
        assert_equal(node.rpc("decodescript", ["76a914" + KEY_HASH + "88ac"])["segwit"]["hex"], "0014" + KEY_HASH)
        # The wrapped script is known to the descriptor inference, so the witness form's descriptor names it.
        multisig_segwit = node.rpc("decodescript", ["51" + push(G_COMPRESSED) + "51ae"])["segwit"]
        assert_equal(multisig_segwit["desc"].split("#")[0], f"wsh(multi(1,{G_COMPRESSED}))")
        for text in ("zz", "515"):
            assert_equal(node.rpc_error("decodescript", [text]), (-8, f"argument must be hexadecimal string (not '{text}')"))


if __name__ == "__main__":
    RpcRawTransactionTest().main()
