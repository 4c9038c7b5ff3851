#!/usr/bin/python3
"""Steering the chain of a running node over a chain written by the block writer (10 blocks and a
2-block branch of equal work from height 8): invalidateblock and reconsiderblock, whose marks last
across a restart, preciousblock between the two equal tips, whose choice does not, the genesis
block that cannot be invalidated, getblockfrompeer without a peer layer, verifychain at its levels
and over a block file with a damaged block, and the help of the hidden methods."""
import os

from test_framework.block_writer import ChainBuilder, genesis_hash_from_log
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, assert_not_in

GENESIS_HASH = "7de7a127aa7ba0034f140f716f824a7e8f8beb370bebd2825022ddb7f58e3c3c"
UNKNOWN = "ab" * 32


class RpcChainControlTest(FunctionalTest):
    def run_test(self):
        # Unmasked block files, so the test can find and damage a block's bytes.
        self.node = node = self.add_node(["-blocksxor=0"])
        node.start_and_wait()
        chain = ChainBuilder(genesis_hash_from_log(node.log_text()), expected_blocks=20)
        self.main = [chain.genesis] + chain.extend(10)
        self.branch = [chain.make_block(parent=self.main[8], tag=b"branch")]
        self.branch.append(chain.make_block(parent=self.branch[0], tag=b"branch"))
        block_file = os.path.join(self.tmpdir, "branches.dat")
        chain.write_file(block_file)
        assert_equal(node.stop()[0], 0)
        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={block_file}"])
        node.wait_for_tip(10, mark)
        node.wait_for_log("initload thread exit", mark)
        assert_equal(self.tip(), self.main[10].hash_hex())

        self.test_invalidate_and_reconsider()
        self.test_precious()
        self.test_genesis()
        self.test_marks_across_restart()
        self.test_getblockfrompeer()
        self.test_help()
        self.test_verifychain()
        self.test_damaged_block()

    def tip(self):
        return self.node.rpc("getbestblockhash")

    def test_invalidate_and_reconsider(self):
        node = self.node
        assert_equal(node.rpc("invalidateblock", [self.main[9].hash_hex()]), None)
        # The branch has the same work as the main chain: it takes over.
        assert_equal(self.tip(), self.branch[1].hash_hex())
        assert_equal(node.rpc("getblockcount"), 10)
        assert_equal(node.rpc("reconsiderblock", [self.main[9].hash_hex()]), None)
        assert_equal(self.tip(), self.main[10].hash_hex())
        # Reconsidering a block that was never invalid changes nothing.
        assert_equal(node.rpc("reconsiderblock", [self.main[3].hash_hex()]), None)
        assert_equal(self.tip(), self.main[10].hash_hex())
        for method in ("invalidateblock", "reconsiderblock", "preciousblock"):
            assert_equal(node.rpc_error(method, [UNKNOWN]), (-5, "Block not found"), method)
            assert_equal(node.rpc_error(method, ["abc"]), (-8, "blockhash must be of length 64 (not 3, for 'abc')"), method)

    def test_precious(self):
        node = self.node
        assert_equal(node.rpc("preciousblock", [self.branch[1].hash_hex()]), None)
        assert_equal(self.tip(), self.branch[1].hash_hex())
        assert_equal(node.rpc("preciousblock", [self.main[10].hash_hex()]), None)
        assert_equal(self.tip(), self.main[10].hash_hex())
        # Less work than the tip: nothing happens.
        assert_equal(node.rpc("preciousblock", [self.main[5].hash_hex()]), None)
        assert_equal(self.tip(), self.main[10].hash_hex())

    def test_genesis(self):
        node = self.node
        assert_equal(node.rpc_error("invalidateblock", [GENESIS_HASH]), (-8, "Cannot invalidate the genesis block"))
        assert_equal(self.tip(), self.main[10].hash_hex())
        assert_equal([t["status"] for t in node.rpc("getchaintips") if t["hash"] == self.main[10].hash_hex()], ["active"])

    def restart(self, extra_args=None):
        assert_equal(self.node.stop()[0], 0)
        self.node.start_and_wait(extra_args)

    def test_marks_across_restart(self):
        node = self.node
        # The invalid mark is written to the block index.
        node.rpc("invalidateblock", [self.main[10].hash_hex()])
        assert_equal(self.tip(), self.branch[1].hash_hex())
        self.restart()
        assert_equal(self.tip(), self.branch[1].hash_hex())
        tips = {t["hash"]: t["status"] for t in node.rpc("getchaintips")}
        assert_equal(tips[self.main[10].hash_hex()], "invalid")
        # At equal work the chain loaded at start-up wins.
        node.rpc("reconsiderblock", [self.main[10].hash_hex()])
        assert_equal(self.tip(), self.branch[1].hash_hex())

        # A precious choice lives in memory only: kept across a restart, it would win that tie.
        node.rpc("preciousblock", [self.main[10].hash_hex()])
        assert_equal(self.tip(), self.main[10].hash_hex())
        node.rpc("invalidateblock", [self.main[10].hash_hex()])
        self.restart()
        node.rpc("reconsiderblock", [self.main[10].hash_hex()])
        assert_equal(self.tip(), self.branch[1].hash_hex())
        node.rpc("preciousblock", [self.main[10].hash_hex()])
        assert_equal(self.tip(), self.main[10].hash_hex())

    def test_getblockfrompeer(self):
        node = self.node
        # The peer layer runs, so the block's own checks answer.
        assert_equal(node.rpc_error("getblockfrompeer", [self.main[5].hash_hex(), 0]), (-1, "Block already downloaded"))
        assert_equal(node.rpc_error("getblockfrompeer", ["00" * 32, 0]), (-1, "Block header missing"))
        assert_equal(node.rpc_error("getblockfrompeer", ["zz", 0]), (-8, "blockhash must be of length 64 (not 2, for 'zz')"))

    def test_help(self):
        node = self.node
        listed = [line.split(" ")[0] for line in node.rpc("help").splitlines()]
        assert_in("preciousblock", listed)
        for method in ("invalidateblock", "reconsiderblock", "syncwithvalidationinterfacequeue"):
            assert_not_in(method, listed, "the general listing")
            assert_equal(node.rpc("help", [method]).split("\n")[0].split(" ")[0], method, f"help {method}")
        assert_equal(node.rpc("syncwithvalidationinterfacequeue"), None)
        text = node.rpc("help", ["verifychain"])
        assert_in("3, range=0-4", text)
        assert_in("6, 0=all", text)
        for level in ("level 0 reads the blocks from disk", "level 1 verifies block validity", "level 2 verifies undo data",
                      "level 3 checks disconnection of tip blocks", "level 4 tries to reconnect the blocks",
                      "each level includes the checks of the previous levels"):
            assert_in("- " + level, text)

    def verify(self, params, expected_line):
        mark = self.node.log_mark()
        result = self.node.rpc("verifychain", params)
        assert_in(expected_line, self.node.log_since(mark), f"verifychain {params}")
        return result

    def test_verifychain(self):
        assert_equal(self.verify([], "Verifying last 6 blocks at level 3"), True)
        assert_equal(self.verify([4, 0], "Verifying last 10 blocks at level 4"), True)
        assert_equal(self.verify([9, 2], "Verifying last 2 blocks at level 4"), True)
        assert_equal(self.verify([-1, 2], "Verifying last 2 blocks at level 0"), True)
        assert_equal(self.node.rpc_error("verifychain", [2147483648]), (-1, "JSON integer out of range"))

    def test_damaged_block(self):
        node = self.node
        assert_equal(node.stop()[0], 0)
        path = os.path.join(node.net_dir, "blocks", "blk00000.dat")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        raw = self.main[9].serialize()
        at = data.find(raw)
        if at < 0 or data.find(raw, at + 1) >= 0:
            raise TestFailure("block 9 is not stored exactly once in blk00000.dat")
        # A byte of the coinbase: the merkle root no longer matches.
        data[at + len(raw) - 10] ^= 0xFF
        with open(path, "wb") as f:
            f.write(data)
        # Start-up checks block 10 only, so the node comes up.
        node.start_and_wait(["-checkblocks=1"])
        assert_equal(self.tip(), self.main[10].hash_hex())
        assert_equal(node.rpc("verifychain", [1, 1]), True)
        assert_equal(node.rpc("verifychain"), False)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcChainControlTest().main()
