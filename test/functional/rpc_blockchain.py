#!/usr/bin/python3
"""The blockchain group's header and chain queries over chains written by the block writer and
imported with -loadblock: counts and hashes, difficulty, header objects and their confirmations on
and off the active chain, the serialized header, the argument errors, and the help texts."""
import base64
import http.client
import os

from test_framework.block_writer import (ChainBuilder, OP_TRUE, genesis_hash_from_log, p2wsh_anyone_can_spend_script,
                                         spend_anyone_can_spend)
from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in

GENESIS_HASH = "7de7a127aa7ba0034f140f716f824a7e8f8beb370bebd2825022ddb7f58e3c3c"
GENESIS_HEADER_HEX = ("0100000000000000000000000000000000000000000000000000000000000000000000004ef4673b3091e7bc7a9be87c9a21321475b8"
                      "85acb2bb38b97157eda8009bba6529baea69ffff7f2000000000")
HEADER_KEYS = ["hash", "confirmations", "height", "version", "versionHex", "merkleroot", "time", "mediantime", "nonce", "bits",
               "target", "difficulty", "chainwork", "nTx", "previousblockhash", "nextblockhash"]
METHODS = ["getbestblockhash", "getblock", "getblockchaininfo", "getblockcount", "getblockfilter", "getblockfrompeer", "getblockhash",
           "getblockheader", "getblockstats", "getchainstates", "getchaintips", "getchaintxstats", "getdeploymentinfo",
           "getdescriptoractivity", "getdifficulty", "gettxout", "gettxoutsetinfo", "preciousblock", "pruneblockchain", "scanblocks",
           "scantxoutset", "verifychain", "waitforblock", "waitforblockheight", "waitfornewblock"]
# The mempool group files its inspection commands under the same category.
MEMPOOL_GROUP_METHODS = ["getmempoolancestors", "getmempoolcluster", "getmempooldescendants", "getmempoolentry", "getmempoolinfo",
                         "getrawmempool", "gettxspendingprevout", "importmempool", "savemempool"]
# So do the inclusion-proof commands.
PROOF_METHODS = ["gettxoutproof", "verifytxoutproof"]
# And the snapshot commands, whose help texts the unit tests hold.
SNAPSHOT_METHODS = ["dumptxoutset", "loadtxoutset"]
HELP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "rpc_blockchain_help")


def assert_rpc_error(code, message, call, *args):
    try:
        call(*args)
    except RPCError as e:
        assert_equal((e.code, e.message), (code, message), f"error of {args}")
        return
    raise TestFailure(f"no error for {args}")


class RpcBlockchainTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        self.test_genesis_only(node)
        self.test_help(node)

        chain = ChainBuilder(genesis_hash_from_log(node.log_text()), expected_blocks=20)
        self.main = [chain.genesis] + chain.extend(10)
        # A 2-block branch from height 8, each block made distinct from its main-chain sibling by a tag.
        self.branch = [chain.make_block(parent=self.main[8], tag=b"branch")]
        self.branch.append(chain.make_block(parent=self.branch[0], tag=b"branch"))
        assert_equal(chain.tip_hash, self.main[10].hash(), "the first block at a height stays the builder's tip")
        block_file = os.path.join(self.tmpdir, "branches.dat")
        chain.write_file(block_file)
        assert_equal(node.stop()[0], 0)

        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={block_file}"])
        node.wait_for_tip(10, mark)
        node.wait_for_log("initload thread exit", mark)
        self.test_fixture(node)
        self.test_counts_and_hashes(node)
        self.test_genesis_header(node)
        self.test_confirmations(node)
        self.test_arguments(node)
        assert_equal(node.stop()[0], 0)

        self.test_spending_blocks()

    def test_genesis_only(self, node):
        assert_equal(node.rpc("getblockcount"), 0)
        assert_equal(node.rpc("getbestblockhash"), GENESIS_HASH)
        assert_equal(node.rpc("getblockhash", [0]), GENESIS_HASH)
        # The JSON number text itself: sixteen significant digits.
        assert_in('"result":4.656542373906925e-10', self.raw_reply(node, "getdifficulty"))

    def raw_reply(self, node, method):
        """The reply body as the server wrote it, before any JSON parsing rounds its numbers."""
        with open(node.cookie_path, encoding="utf-8") as f:
            auth = base64.b64encode(f.read().strip().encode()).decode()
        connection = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=30)
        try:
            connection.request("POST", "/", '{"method":"%s","params":[],"id":1}' % method, {"Authorization": f"Basic {auth}"})
            return connection.getresponse().read().decode()
        finally:
            connection.close()

    def test_help(self, node):
        listing = node.rpc("help")
        section = listing[listing.index("== Blockchain ==\n"):].split("\n\n")[0].splitlines()[1:]
        assert_equal([line.split(" ")[0] for line in section], sorted(METHODS + MEMPOOL_GROUP_METHODS + PROOF_METHODS + SNAPSHOT_METHODS))
        for method in METHODS:
            with open(os.path.join(HELP_DIR, f"{method}.txt"), encoding="utf-8") as f:
                expected = f.read()
            assert_equal(node.rpc("help", [method]), expected, f"help {method}")

    def test_fixture(self, node):
        for height, block in enumerate(self.main):
            assert_equal(node.rpc("getblockhash", [height]), block.hash_hex(), f"hash at height {height}")
            header = node.rpc("getblockheader", [block.hash_hex()])
            assert_equal((header["hash"], header["height"], header["merkleroot"], header["time"], header["nonce"]),
                         (block.hash_hex(), height, block.merkle[::-1].hex(), block.time, block.nonce), f"header at {height}")
        for height, block in ((9, self.branch[0]), (10, self.branch[1])):
            header = node.rpc("getblockheader", [block.hash_hex()])
            assert_equal((header["height"], header["confirmations"]), (height, -1), f"branch block at {height}")
            assert_equal("nextblockhash" in header, False)
        assert_equal(node.rpc("getblockheader", [self.branch[1].hash_hex()])["previousblockhash"], self.branch[0].hash_hex())

    def test_counts_and_hashes(self, node):
        assert_equal(node.rpc("getblockcount"), 10)
        assert_equal(node.rpc("getbestblockhash"), self.main[10].hash_hex())
        assert_equal(node.rpc("getblockhash", [10]), self.main[10].hash_hex())
        assert_equal(node.rpc("getblockhash", [0]), GENESIS_HASH)
        for height in (-1, 11):
            assert_rpc_error(-8, "Block height out of range", node.rpc, "getblockhash", [height])
        assert_rpc_error(-1, "JSON integer out of range", node.rpc, "getblockhash", [2147483648])
        assert_equal(node.rpc("getdifficulty"), 4.656542373906925e-10)

    def test_genesis_header(self, node):
        header = node.rpc("getblockheader", [GENESIS_HASH])
        assert_equal(list(header.keys()), [key for key in HEADER_KEYS if key != "previousblockhash"])
        expected = {
            "hash": GENESIS_HASH,
            "confirmations": 11,
            "height": 0,
            "version": 1,
            "versionHex": "00000001",
            "merkleroot": "65ba9b00a8ed5771b938bbb2ac85b8751432219a7ce89b7abce791303b67f44e",
            "time": 1776990761,
            "mediantime": 1776990761,
            "nonce": 0,
            "bits": "207fffff",
            "target": "7fffff" + "0" * 58,
            "difficulty": 4.656542373906925e-10,
            "chainwork": "0" * 63 + "2",
            "nTx": 1,
            "nextblockhash": self.main[1].hash_hex(),
        }
        assert_equal(header, expected)

    def test_confirmations(self, node):
        tip = node.rpc("getblockheader", [self.main[10].hash_hex()])
        assert_equal((tip["confirmations"], "nextblockhash" in tip), (1, False))
        assert_equal(tip["previousblockhash"], self.main[9].hash_hex())
        middle = node.rpc("getblockheader", [self.main[4].hash_hex()])
        assert_equal((middle["confirmations"], middle["nextblockhash"]), (7, self.main[5].hash_hex()))
        assert_equal(middle["versionHex"], "20000000")

    def test_arguments(self, node):
        genesis_hex = node.rpc("getblockheader", [GENESIS_HASH, False])
        assert_equal(genesis_hex, GENESIS_HEADER_HEX)
        assert_equal(len(node.rpc("getblockheader", [self.main[7].hash_hex(), False])), 160)
        assert_equal(node.rpc("getblockheader", [GENESIS_HASH, None])["hash"], GENESIS_HASH)
        assert_equal(node.rpc("getblockheader", [GENESIS_HASH])["hash"], GENESIS_HASH)
        assert_rpc_error(-8, "hash must be of length 64 (not 5, for 'abcde')", node.rpc, "getblockheader", ["abcde"])
        non_hex = "x" * 64
        assert_rpc_error(-8, f"hash must be hexadecimal string (not '{non_hex}')", node.rpc, "getblockheader", [non_hex])
        assert_rpc_error(-5, "Block not found", node.rpc, "getblockheader", ["00" * 31 + "01"])

    def test_spending_blocks(self):
        """Blocks that spend mature coinbase outputs of both anyone-can-spend forms import and become the tip."""
        node = self.add_node()
        node.start_and_wait()
        chain = ChainBuilder(genesis_hash_from_log(node.log_text()), expected_blocks=110)
        chain.extend(101)
        witness_script = p2wsh_anyone_can_spend_script()
        coinbase = chain.blocks[0].transactions[0]
        to_witness = spend_anyone_can_spend([(coinbase.txid(), 0, OP_TRUE)], [(coinbase.outputs[0][0] - 1000, witness_script)])
        first = chain.make_block(transactions=[to_witness])
        from_witness = spend_anyone_can_spend([(to_witness.txid(), 0, witness_script)], [(to_witness.outputs[0][0] - 1000, OP_TRUE)])
        second = chain.make_block(transactions=[from_witness], version=0x20000004)
        block_file = os.path.join(self.tmpdir, "spends.dat")
        chain.write_file(block_file)
        assert_equal(node.stop()[0], 0)
        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={block_file}"])
        assert_equal(node.wait_for_tip(103, mark), second.hash_hex())
        assert_equal(node.rpc("getblockheader", [first.hash_hex()])["nTx"], 2)
        assert_equal(node.rpc("getblockheader", [second.hash_hex()])["versionHex"], "20000004")
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcBlockchainTest().main()
