#!/usr/bin/python3
"""getblock and getblockstats over the deterministic regtest chain, imported with -loadblock.

A first file holds the deterministic chain to height 210 (its hashes checked against the generator
in contrib/assumeutxo), a two-block branch on 210 that becomes the tip, and a block with a spend on
150 that is stored but never connected. A second file replaces the branch (which keeps its undo
data) by blocks 211 to 214, which move a coin into the witness form and spend it with a witness,
and adds a child of 214 that fails its witness check, so only its header stays. Checked: verbosity
levels, hex, the genesis and block 201 objects, witness figures, blocks without undo data, a
damaged undo record, the statistics of block 201 and genesis, and the statistic selections."""
import os
import re
import subprocess

from test_framework.block_writer import (ChainBuilder, OP_TRUE, build_deterministic_chain, genesis_hash_from_log,
                                         p2wsh_anyone_can_spend_script, spend_anyone_can_spend)
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "contrib", "assumeutxo", "regtest_records.py")
GENESIS_HASH = "7de7a127aa7ba0034f140f716f824a7e8f8beb370bebd2825022ddb7f58e3c3c"
BLOCK_201_HASH = "28b8d48574627531528996f448750403464d39bb825463030aea125c6c5e944a"
HEADER_KEYS = ["hash", "confirmations", "height", "version", "versionHex", "merkleroot", "time", "mediantime", "nonce", "bits",
               "target", "difficulty", "chainwork", "nTx", "previousblockhash", "nextblockhash"]
TX_KEYS = ["txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin", "vout"]
OP_TRUE_SCRIPT_OBJECT = {"asm": "1", "desc": "raw(51)#8lvh9jxk", "hex": "51", "type": "nonstandard"}
NOT_DOWNLOADED = (-1, "Block not available (not fully downloaded)")
UNDO_UNREADABLE = (-32603, "Undo data expected but can't be read. This could be due to disk corruption or a conflict with a pruning "
                           "event.")
BLOCK_201_STATS = [
    ("avgfee", 1000), ("avgfeerate", 14), ("avgtxsize", 71), ("blockhash", BLOCK_201_HASH),
    ("feerate_percentiles", [14, 14, 14, 14, 14]), ("height", 201), ("ins", 1), ("maxfee", 1000), ("maxfeerate", 14),
    ("maxtxsize", 71), ("medianfee", 1000), ("mediantime", 1777108361), ("mediantxsize", 71), ("minfee", 1000),
    ("minfeerate", 14), ("mintxsize", 71), ("outs", 4), ("subsidy", 2500000000), ("swtotal_size", 0), ("swtotal_weight", 0),
    ("swtxs", 0), ("time", 1777111361), ("total_out", 4999999000), ("total_size", 71), ("total_weight", 284),
    ("totalfee", 1000), ("txs", 2), ("utxo_increase", 3), ("utxo_size_inc", 190), ("utxo_increase_actual", 2),
    ("utxo_size_inc_actual", 102),
]


def generator_hashes():
    """{height: block hash} as the deterministic chain's generator prints them."""
    printed = subprocess.run(["/usr/bin/python3", GENERATOR], check=True, capture_output=True, text=True).stdout
    return {int(h): block_hash for h, block_hash in re.findall(r"height (\d+): blockHash ([0-9a-f]{64})", printed)}


def undo_records(data, key):
    """(offset, size) of each record of an undo file, unmasked with the blocks key, in file order."""
    records, pos = [], 0
    plain = lambda start, end: bytes(b ^ key[(start + i) % len(key)] for i, b in enumerate(data[start:end]))
    while pos + 8 <= len(data) and plain(pos, pos + 4) == b"ZLRT":
        size = int.from_bytes(plain(pos + 4, pos + 8), "little")
        records.append((pos, size))
        pos += 8 + size + 32
    return records


class RpcGetBlockTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        self.build_chain(genesis_hash_from_log(node.log_text()))
        assert_equal(node.stop()[0], 0)

        # Two imports: the branch becomes the tip before the longer chain arrives and replaces it.
        for block_file, tip in ((self.first_file, 212), (self.second_file, 214)):
            mark = node.log_mark()
            node.start_and_wait([f"-loadblock={block_file}"])
            node.wait_for_tip(tip, mark)
            node.wait_for_log("initload thread exit", mark)
            if tip == 212:
                assert_equal(node.rpc("getbestblockhash"), self.reorged[1].hash_hex())
                assert_equal(node.stop()[0], 0)
        assert_equal(node.rpc("getblockhash", [201]), BLOCK_201_HASH)
        assert_equal(node.rpc("getbestblockhash"), self.main[214].hash_hex())

        self.test_verbosity_mapping(node)
        self.test_hex(node)
        self.test_genesis_object(node)
        self.test_witness_figures(node)
        self.test_transaction_objects(node)
        self.test_blocks_without_undo(node)
        self.test_stats_of_block_201(node)
        self.test_stats_of_genesis_and_branches(node)
        self.test_stats_selection(node)
        assert_equal(node.stop()[0], 0)

        self.test_damaged_undo_record(node)

    def build_chain(self, genesis_hash):
        chain = ChainBuilder(genesis_hash)
        self.genesis = chain.genesis
        self.main = [chain.genesis] + build_deterministic_chain(chain, 210)
        printed = generator_hashes()
        for height in (110, 200):
            assert_equal(self.main[height].hash_hex(), printed[height], f"deterministic block {height}")
        assert_equal(self.main[201].hash_hex(), BLOCK_201_HASH)

        self.reorged = [chain.make_block(parent=self.main[210], tag=b"reorged")]
        self.reorged.append(chain.make_block(parent=self.reorged[0], tag=b"reorged"))
        side_coinbase = self.main[40].transactions[0]
        side_spend = spend_anyone_can_spend([(side_coinbase.txid(), 0, OP_TRUE)], [(side_coinbase.outputs[0][0] - 1000, OP_TRUE)])
        self.never_connected = chain.make_block(parent=self.main[150], tag=b"side", transactions=[side_spend])
        self.first_file = os.path.join(self.tmpdir, "first.dat")
        chain.write_file(self.first_file)
        first_count = len(chain.blocks)
        coinbase = self.main[50].transactions[0]
        witness_script = p2wsh_anyone_can_spend_script()
        to_witness = spend_anyone_can_spend([(coinbase.txid(), 0, OP_TRUE)], [(coinbase.outputs[0][0] - 1000, witness_script)])
        self.main.append(chain.make_block(parent=self.main[210], transactions=[to_witness]))
        self.witness_spend = spend_anyone_can_spend([(to_witness.txid(), 0, witness_script)], [(to_witness.outputs[0][0] - 2000, OP_TRUE)])
        self.main.append(chain.make_block(parent=self.main[211], transactions=[self.witness_spend]))
        for _ in range(2):
            self.main.append(chain.make_block(parent=self.main[-1]))
        # A witness without a commitment fails the block's witness check: its data is refused, its header kept.
        bad = spend_anyone_can_spend([(self.main[60].transactions[0].txid(), 0, OP_TRUE)], [(1000, OP_TRUE)])
        bad.witnesses = [[b"\x01"]]
        self.header_only = chain.make_block(parent=self.main[214], transactions=[bad], witness_commitment=False)
        self.second_file = os.path.join(self.tmpdir, "second.dat")
        chain.write_file(self.second_file, chain.blocks[first_count:])

    def test_verbosity_mapping(self, node):
        block_hash = BLOCK_201_HASH
        ids = node.rpc("getblock", [block_hash, 1])
        hex_text = node.rpc("getblock", [block_hash, 0])
        details = node.rpc("getblock", [block_hash, 2])
        prevouts = node.rpc("getblock", [block_hash, 3])
        assert_equal(ids["tx"], [tx["txid"] for tx in details["tx"]])
        assert_equal("prevout" in details["tx"][1]["vin"][0], False)
        assert_equal("prevout" in prevouts["tx"][1]["vin"][0], True)
        rows = [([block_hash], ids), ([block_hash, None], ids), ([block_hash, True], ids),
                ([block_hash, False], hex_text), ([block_hash, 0], hex_text), ([block_hash, -3], hex_text),
                ([block_hash, 2], details), ([block_hash, 3], prevouts), ([block_hash, 4], prevouts), ([block_hash, 1000], prevouts)]
        for params, expected in rows:
            assert_equal(node.rpc("getblock", params), expected, f"getblock {params[1:]}")
        # Named, under either name of the second argument.
        assert_equal(node.rpc("getblock", {"blockhash": block_hash, "verbose": 0}), hex_text)
        assert_equal(node.rpc("getblock", {"blockhash": block_hash, "verbosity": 2}), details)

        errors = [([block_hash, 1.5], (-1, "JSON integer out of range")),
                  ([block_hash, "2"], (-3, "JSON value of type string is not of expected type number")),
                  (["abc", "2"], (-8, "blockhash must be of length 64 (not 3, for 'abc')")),
                  (["g" * 64], (-8, f"blockhash must be hexadecimal string (not '{'g' * 64}')")),
                  (["00" * 31 + "01", 1], (-5, "Block not found"))]
        for params, expected in errors:
            assert_equal(node.rpc_error("getblock", params), expected, f"getblock {params}")

    def test_hex(self, node):
        genesis_hex = node.rpc("getblock", [GENESIS_HASH, 0])
        assert_equal(len(genesis_hex), 434)
        assert_equal(genesis_hex, self.genesis.serialize().hex())
        assert_equal(genesis_hex[:160], node.rpc("getblockheader", [GENESIS_HASH, False]))
        assert_equal(node.rpc("getblock", [BLOCK_201_HASH, 0]), self.main[201].serialize().hex())

    def test_genesis_object(self, node):
        block = node.rpc("getblock", [GENESIS_HASH])
        header = node.rpc("getblockheader", [GENESIS_HASH])
        assert_equal(list(block.keys()), list(header.keys()) + ["strippedsize", "size", "weight", "coinbase_tx", "tx"])
        assert_equal({key: block[key] for key in header}, header)
        assert_equal((block["strippedsize"], block["size"], block["weight"]), (217, 217, 868))
        assert_equal(block["coinbase_tx"], {
            "version": 1, "locktime": 0, "sequence": 4294967295,
            "coinbase": "04ffff001d0104215a656c74617220526567746573742047656e6573697320323032362d30342d3136"})
        assert_equal(block["tx"], ["65ba9b00a8ed5771b938bbb2ac85b8751432219a7ce89b7abce791303b67f44e"])

    def test_witness_figures(self, node):
        block = node.rpc("getblock", [BLOCK_201_HASH])
        assert_equal(block["coinbase_tx"]["witness"], "00" * 32)
        assert_equal(list(block["coinbase_tx"].keys()), ["version", "locktime", "sequence", "coinbase", "witness"])
        assert_equal(block["coinbase_tx"]["version"], 2)
        assert_equal(block["size"] > block["strippedsize"], True)
        assert_equal(block["weight"], 3 * block["strippedsize"] + block["size"])
        raw = self.main[201]
        assert_equal(block["size"], len(raw.serialize()))

        spending = node.rpc("getblock", [self.main[212].hash_hex()])
        spend_txid = self.witness_spend.txid()[::-1].hex()
        assert_equal(spending["tx"][1], spend_txid)
        assert_equal(spend_txid != self.witness_spend.wtxid()[::-1].hex(), True)

    def test_transaction_objects(self, node):
        details = node.rpc("getblock", [BLOCK_201_HASH, 2])["tx"]
        assert_equal(len(details), 2)
        coinbase, spend = details
        assert_equal(list(coinbase.keys()), TX_KEYS + ["hex"])
        assert_equal(list(spend.keys()), TX_KEYS + ["fee", "hex"])
        assert_equal(spend["fee"], 0.00001)
        assert_equal(spend["hex"], self.main[201].transactions[1].serialize().hex())
        assert_equal([out["value"] for out in spend["vout"]], [25.0, 24.99999])

        coinbase, spend = node.rpc("getblock", [BLOCK_201_HASH, 3])["tx"]
        assert_equal("prevout" in coinbase["vin"][0], False)
        assert_equal("fee" in coinbase, False)
        assert_equal(spend["vin"][0]["prevout"], {"generated": True, "height": 1, "value": 50.0, "scriptPubKey": OP_TRUE_SCRIPT_OBJECT})
        assert_equal(list(spend["vin"][0].keys()), ["txid", "vout", "scriptSig", "prevout", "sequence"])

    def test_blocks_without_undo(self, node):
        side = self.never_connected.hash_hex()
        assert_equal(node.rpc("getblockheader", [side])["confirmations"], -1)
        for verbosity in (2, 3):
            txs = node.rpc("getblock", [side, verbosity])["tx"]
            assert_equal(["fee" in tx for tx in txs], [False, False])
            assert_equal(["prevout" in vin for tx in txs for vin in tx["vin"]], [False, False])
        assert_equal(node.rpc_error("getblock", [self.header_only.hash_hex(), 1]), NOT_DOWNLOADED)
        assert_equal(node.rpc_error("getblock", [self.header_only.hash_hex(), 0]), NOT_DOWNLOADED)

    def test_stats_of_block_201(self, node):
        for target in (201, BLOCK_201_HASH):
            stats = node.rpc("getblockstats", [target])
            assert_equal(list(stats.items()), BLOCK_201_STATS, f"getblockstats {target}")
        assert_equal(node.rpc("getblockstats", [201, []]), dict(BLOCK_201_STATS))
        assert_equal(node.rpc("getblockstats", [201, None]), dict(BLOCK_201_STATS))

    def test_stats_of_genesis_and_branches(self, node):
        zero_keys = ["avgfee", "avgfeerate", "avgtxsize", "maxfee", "maxfeerate", "maxtxsize", "medianfee", "mediantxsize", "minfee",
                     "minfeerate", "mintxsize", "swtotal_size", "swtotal_weight", "swtxs", "total_out", "total_size", "total_weight",
                     "totalfee", "ins", "utxo_increase_actual", "utxo_size_inc_actual"]
        by_height = node.rpc("getblockstats", [0])
        assert_equal(node.rpc("getblockstats", [GENESIS_HASH]), by_height)
        assert_equal({key: by_height[key] for key in zero_keys}, dict.fromkeys(zero_keys, 0))
        assert_equal((by_height["txs"], by_height["outs"], by_height["utxo_increase"], by_height["utxo_size_inc"]), (1, 1, 1, 85))
        assert_equal((by_height["subsidy"], by_height["feerate_percentiles"], by_height["blockhash"]), (5000000000, [0] * 5, GENESIS_HASH))

        # A branch block that was connected once keeps its undo data: its hash is accepted.
        reorged = node.rpc("getblockstats", [self.reorged[1].hash_hex()])
        assert_equal((reorged["height"], reorged["txs"], reorged["utxo_increase_actual"]), (212, 1, 1))
        assert_equal(node.rpc_error("getblockstats", [self.never_connected.hash_hex()]), (-1, "Undo data not available"))
        assert_equal(node.rpc_error("getblockstats", [self.header_only.hash_hex(), ["height"]]), NOT_DOWNLOADED)
        assert_equal(node.rpc_error("getblockstats", [215]), (-8, "Target block height 215 after current tip 214"))

        witness = node.rpc("getblockstats", [212])
        spend_size = len(self.witness_spend.serialize())
        spend_weight = 3 * len(self.witness_spend.serialize(with_witness=False)) + spend_size
        assert_equal((witness["swtxs"], witness["swtotal_size"], witness["swtotal_weight"]), (1, spend_size, spend_weight))
        assert_equal((witness["totalfee"], witness["minfeerate"]), (2000, 2000 * 4 // spend_weight))

    def test_stats_selection(self, node):
        assert_equal(list(node.rpc("getblockstats", [201, ["txs", "height", "txs"]]).items()), [("height", 201), ("txs", 2)])
        assert_equal(node.rpc_error("getblockstats", [201, ["foo"]]), (-8, "Invalid selected statistic 'foo'"))
        assert_equal(node.rpc_error("getblockstats", [201, ["zz", "aa"]]), (-8, "Invalid selected statistic 'aa'"))
        assert_equal(node.rpc_error("getblockstats", [201, ["height", "zz"]]), (-8, "Invalid selected statistic 'zz'"))
        assert_equal(node.rpc_error("getblockstats", [201, [5]]), (-3, "JSON value of type number is not of expected type string"))
        # The name is judged only after the block was read: a block without undo data fails first.
        assert_equal(node.rpc_error("getblockstats", [self.never_connected.hash_hex(), ["foo"]]), (-1, "Undo data not available"))
        for target in (201, 212):
            full = node.rpc("getblockstats", [target])
            for name, value in full.items():
                assert_equal(node.rpc("getblockstats", [target, [name]]), {name: value}, f"{name} of block {target} alone")

    def test_damaged_undo_record(self, node):
        """A flipped checksum byte in block 201's undo record, which the start-up check of the top blocks does not read."""
        blocks_dir = os.path.join(node.net_dir, "blocks")
        with open(os.path.join(blocks_dir, "xor.dat"), "rb") as f:
            key = f.read()
        rev_path = os.path.join(blocks_dir, "rev00000.dat")
        with open(rev_path, "rb") as f:
            data = bytearray(f.read())
        records = undo_records(data, key)
        # Blocks 1 to 200 spend nothing: an undo record of one byte each. The first larger one is block 201's.
        assert_equal([size for _, size in records[:200]], [1] * 200)
        offset, size = records[200]
        data[offset + 8 + size] ^= 0xFF
        with open(rev_path, "wb") as f:
            f.write(data)

        node.start_and_wait()
        assert_equal(node.rpc_error("getblock", [BLOCK_201_HASH, 2]), UNDO_UNREADABLE)
        assert_equal(node.rpc_error("getblock", [BLOCK_201_HASH, 3]), UNDO_UNREADABLE)
        assert_equal(node.rpc("getblock", [BLOCK_201_HASH, 1])["hash"], BLOCK_201_HASH)
        assert_equal(node.rpc_error("getblockstats", [201, ["height"]]), (-1, "Can't read undo data from disk"))
        assert_equal(node.rpc("getblock", [self.main[202].hash_hex(), 3])["tx"][1]["fee"], 0.00001)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcGetBlockTest().main()
