#!/usr/bin/python3
"""The chain as a whole over chains written by the block writer and imported with -loadblock: the
chain-information object on a fresh node, its warnings in both forms, its pruning keys, the chain
states, and the tips of a block tree with a branch that won, one that was left and one that was
stored but never connected."""
import os

from test_framework.block_writer import REGTEST_GENESIS_TIME, ChainBuilder, genesis_hash_from_log
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in

GENESIS_HASH = "7de7a127aa7ba0034f140f716f824a7e8f8beb370bebd2825022ddb7f58e3c3c"
INFO_KEYS = ["chain", "blocks", "headers", "bestblockhash", "bits", "target", "difficulty", "time", "mediantime",
             "verificationprogress", "initialblockdownload", "chainwork", "size_on_disk", "pruned", "warnings"]
CHAINSTATE_KEYS = ["blocks", "bestblockhash", "bits", "target", "difficulty", "verificationprogress", "coins_db_cache_bytes",
                   "coins_tip_cache_bytes", "validated"]


def block_at(chain, parent, tag=b""):
    """A block on parent with the deterministic chain's time for its height (600 seconds a block)."""
    height = chain.height_of(parent) + 1
    return chain.make_block(parent=parent, ntime=REGTEST_GENESIS_TIME + 600 * height, tag=tag)


def branch(chain, parent, count, tag=b""):
    blocks = []
    for _ in range(count):
        parent = block_at(chain, parent, tag)
        blocks.append(parent)
    return blocks


class RpcChainInfoTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        self.test_fresh_node(node)
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(["-deprecatedrpc=warnings"])
        assert_equal(node.rpc("getblockchaininfo")["warnings"], "")
        assert_in('"warnings" : "str"', node.rpc("help", ["getblockchaininfo"]))
        assert_in("any network and blockchain warnings (DEPRECATED)", node.rpc("help", ["getblockchaininfo"]))
        self.test_chain_tips(node)
        assert_equal(node.stop()[0], 0)
        self.test_pruning()

    def test_fresh_node(self, node):
        info = node.rpc("getblockchaininfo")
        assert_equal(list(info.keys()), INFO_KEYS)
        expected = {
            "chain": "regtest",
            "blocks": 0,
            "headers": 0,
            "bestblockhash": GENESIS_HASH,
            "bits": "207fffff",
            "target": "7fffff" + "0" * 58,
            "difficulty": 4.656542373906925e-10,
            "time": REGTEST_GENESIS_TIME,
            "mediantime": REGTEST_GENESIS_TIME,
            "chainwork": "0" * 63 + "2",
            "pruned": False,
            "warnings": [],
        }
        assert_equal({key: info[key] for key in expected}, expected)
        assert_equal(0 <= info["verificationprogress"] <= 1, True, "verification progress in [0, 1]")
        assert_equal(type(info["initialblockdownload"]), bool)
        assert_equal(info["size_on_disk"] > 0, True, "the genesis block is on disk")
        assert_equal("(DEPRECATED)" in node.rpc("help", ["getblockchaininfo"]), False)

        assert_equal(node.rpc("getchaintips"), [{"height": 0, "hash": GENESIS_HASH, "branchlen": 0, "status": "active"}])
        states = node.rpc("getchainstates")
        assert_equal(states["headers"], 0)
        assert_equal(len(states["chainstates"]), 1)
        only = states["chainstates"][0]
        assert_equal(list(only.keys()), CHAINSTATE_KEYS)
        assert_equal((only["blocks"], only["bestblockhash"], only["bits"], only["validated"]), (0, GENESIS_HASH, "207fffff", True))

    def test_chain_tips(self, node):
        chain = ChainBuilder(genesis_hash_from_log(node.log_text()))
        main = [chain.genesis] + branch(chain, chain.genesis, 10)
        stored = branch(chain, main[8], 2, tag=b"stored")
        first_file = os.path.join(self.tmpdir, "main.dat")
        chain.write_file(first_file, main[1:] + stored)
        assert_equal(node.stop()[0], 0)
        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={first_file}"])
        node.wait_for_tip(10, mark)
        node.wait_for_log("initload thread exit", mark)
        tips = node.rpc("getchaintips")
        assert_equal(sorted((t["height"], t["hash"], t["branchlen"], t["status"]) for t in tips),
                     sorted([(10, main[10].hash_hex(), 0, "active"), (10, stored[1].hash_hex(), 2, "valid-headers")]))

        # A heavier branch from height 8: blocks 9 and 10 were connected and are now left behind.
        winner = branch(chain, main[8], 3, tag=b"winner")
        second_file = os.path.join(self.tmpdir, "winner.dat")
        chain.write_file(second_file, winner)
        assert_equal(node.stop()[0], 0)
        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={second_file}"])
        assert_equal(node.wait_for_tip(11, mark), winner[2].hash_hex())
        node.wait_for_log("initload thread exit", mark)
        tips = node.rpc("getchaintips")
        assert_equal(tips[0], {"height": 11, "hash": winner[2].hash_hex(), "branchlen": 0, "status": "active"})
        assert_equal(sorted((t["height"], t["hash"], t["branchlen"], t["status"]) for t in tips[1:]),
                     sorted([(10, main[10].hash_hex(), 2, "valid-fork"), (10, stored[1].hash_hex(), 2, "valid-headers")]))
        info = node.rpc("getblockchaininfo")
        assert_equal((info["blocks"], info["headers"], info["bestblockhash"]), (11, 11, winner[2].hash_hex()))
        assert_equal(info["time"], REGTEST_GENESIS_TIME + 600 * 11)
        states = node.rpc("getchainstates")
        assert_equal((states["headers"], len(states["chainstates"])), (11, 1))
        assert_equal(states["chainstates"][0]["bestblockhash"], winner[2].hash_hex())

    def test_pruning(self):
        node = self.add_node()
        node.start_and_wait(["-prune=1"])
        info = node.rpc("getblockchaininfo")
        assert_equal(list(info.keys())[13:], ["pruned", "pruneheight", "automatic_pruning", "warnings"])
        assert_equal((info["pruned"], info["pruneheight"], info["automatic_pruning"]), (True, 0, False))
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(["-prune=550"])
        info = node.rpc("getblockchaininfo")
        assert_equal(list(info.keys())[13:], ["pruned", "pruneheight", "automatic_pruning", "prune_target_size", "warnings"])
        assert_equal((info["pruned"], info["pruneheight"], info["automatic_pruning"], info["prune_target_size"]),
                     (True, 0, True, 576716800))
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcChainInfoTest().main()
