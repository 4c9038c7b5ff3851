#!/usr/bin/python3
"""getnetworkhashps and getmininginfo: a node holding only the genesis block, its arguments and
their order of checks; hash-rate windows over block-writer chains (one second a block, work 2 a
block); the mining object after generated blocks, with -blockmintxfee, -deprecatedrpc=warnings and
on a signet of its own."""
import os

from rpc_node import SignetNode
from test_framework.block_writer import REGTEST_GENESIS_TIME, ChainBuilder, genesis_hash_from_log
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in

REGTEST_BITS = "207fffff"
REGTEST_TARGET = "7fffff" + "0" * 58
REGTEST_DIFFICULTY = 4.656542373906925e-10
BAD_NBLOCKS = (-8, "Invalid nblocks. Must be a positive number or -1.")
BAD_HEIGHT = (-8, "Block does not exist at specified height")
FRESH_KEYS = ["blocks", "bits", "difficulty", "target", "networkhashps", "pooledtx", "blockmintxfee", "chain", "next",
              "warnings"]
NEXT_AT_REGTEST = {"bits": REGTEST_BITS, "difficulty": REGTEST_DIFFICULTY, "target": REGTEST_TARGET}


class RpcMiningInfoTest(FunctionalTest):
    def run_test(self):
        # -rpcdoccheck: every answer must also fit the method's documented result.
        node = self.add_node(["-rpcdoccheck"])
        node.start_and_wait()
        self.test_genesis_only(node)
        self.test_after_generation(node)
        genesis_hash = genesis_hash_from_log(node.log_text())
        assert_equal(node.stop()[0], 0)

        self.test_writer_chains(genesis_hash)
        self.test_options()
        self.test_signet()

    def test_genesis_only(self, node):
        for params in [[], [120, -1], [-1, -1], [5, 0]]:
            assert_equal(node.rpc("getnetworkhashps", params), 0, params)
        for params, error in [([0], BAD_NBLOCKS), ([-2], BAD_NBLOCKS), ([120, 1], BAD_HEIGHT), ([120, -2], BAD_HEIGHT),
                              ([0, 1], BAD_NBLOCKS), ([-2, -2], BAD_NBLOCKS)]:
            assert_equal(node.rpc_error("getnetworkhashps", params), error, params)

        info = node.rpc("getmininginfo")
        assert_equal(list(info.keys()), FRESH_KEYS)
        assert_equal(info, {
            "blocks": 0,
            "bits": REGTEST_BITS,
            "difficulty": REGTEST_DIFFICULTY,
            "target": REGTEST_TARGET,
            "networkhashps": 0,
            "pooledtx": 0,
            "blockmintxfee": 0.00000001,
            "chain": "regtest",
            "next": {"height": 1, **NEXT_AT_REGTEST},
            "warnings": [],
        })
        assert_equal(list(info["next"].keys()), ["height", "bits", "difficulty", "target"])
        help_text = node.rpc("help", ["getmininginfo"])
        assert_in('"warnings" : [', help_text)
        assert_in("run with `-deprecatedrpc=warnings` to return the latest warning as a single string", help_text)
        assert_in("Minimum feerate of packages selected for block inclusion in ZLT/kvB", help_text)

    def test_after_generation(self, node):
        node.generate(3)
        info = node.rpc("getmininginfo")
        assert_equal(list(info.keys())[:3], ["blocks", "currentblockweight", "currentblocktx"])
        assert_equal(info["blocks"], 3)
        # An empty pool: the last assembly holds only the weight reserved for header, count and coinbase.
        assert_equal((info["currentblockweight"], info["currentblocktx"]), (8000, 0))
        assert_equal(info["networkhashps"], node.rpc("getnetworkhashps"))
        assert info["networkhashps"] > 0, info
        assert_equal(info["next"]["height"], 4)

    def start_with_chain(self, name, blocks_to_write, chain, tip, extra_args=()):
        node = self.add_node(name=name)
        block_file = os.path.join(self.tmpdir, f"{name}.dat")
        chain.write_file(block_file, blocks_to_write)
        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={block_file}", *extra_args])
        node.wait_for_tip(tip, mark)
        return node

    def test_writer_chains(self, genesis_hash):
        chain = ChainBuilder(genesis_hash, expected_blocks=200)
        blocks = chain.extend(200)

        short = self.start_with_chain("short", blocks[:10], chain, 10)
        assert_equal(short.rpc("getnetworkhashps", [5, 10]), 2)
        assert_equal(short.rpc("getnetworkhashps", [5, -1]), 2)
        # Cut to the end block's height: from genesis, whose time is far older than the writer's.
        span = blocks[9].time - REGTEST_GENESIS_TIME
        assert span > 10, span
        assert_equal(short.rpc("getnetworkhashps", [1000, 10]), 20 / span)
        assert_equal(short.rpc("getnetworkhashps", [10, 10]), 20 / span)
        assert_equal(short.rpc("getnetworkhashps", [9, 10]), 2)
        assert_equal(short.rpc_error("getnetworkhashps", [1, 11]), BAD_HEIGHT)
        assert_equal(short.stop()[0], 0)

        tall = self.start_with_chain("tall", blocks, chain, 200)
        assert_equal(tall.rpc("getnetworkhashps"), 2)
        assert_equal(tall.rpc("getnetworkhashps", [120, 200]), tall.rpc("getnetworkhashps", [120, -1]))
        assert_equal(tall.rpc("getnetworkhashps", [-1, 144]), 2)
        assert_equal(tall.rpc("getnetworkhashps", [-1]), 2)
        assert_equal(tall.rpc_error("getnetworkhashps", [120, 201]), BAD_HEIGHT)
        info = tall.rpc("getmininginfo")
        assert_equal((info["blocks"], info["networkhashps"], info["next"]["height"]), (200, 2, 201))
        assert_not_in("currentblockweight", info)
        assert_equal(tall.stop()[0], 0)

    def test_options(self):
        node = self.add_node(["-blockmintxfee=0.0001", "-deprecatedrpc=warnings", "-rpcdoccheck"], name="options")
        node.start_and_wait()
        info = node.rpc("getmininginfo")
        assert_equal(info["blockmintxfee"], 0.0001)
        assert_equal(info["warnings"], "")
        help_text = node.rpc("help", ["getmininginfo"])
        assert_in('"warnings" : "str"', help_text)
        assert_in("any network and blockchain warnings (DEPRECATED)", help_text)
        assert_equal(node.stop()[0], 0)

    def test_signet(self):
        node = SignetNode(self.binary, os.path.join(self.tmpdir, "signet"), ["-rpcdoccheck"])
        node.cli_binary = self.cli_binary
        self.nodes.append(node)
        node.start_and_wait()
        info = node.rpc("getmininginfo")
        assert_equal(list(info.keys())[-3:], ["next", "signet_challenge", "warnings"])
        assert_equal((info["chain"], info["signet_challenge"], info["blocks"]), ("signet", "51", 0))
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcMiningInfoTest().main()
