#!/usr/bin/python3
"""Manual pruning over a chain written by the block writer and imported in three steps (99, 150 and
400 blocks; each block carries a 1,000-byte output, so the small -fastprune block files hold about
fifty blocks each): the refusals and their order, heights and times as arguments, a prune that keeps
the last 288 blocks and removes whole files, and what the pruned node answers afterwards."""
import os

from test_framework.block_writer import ChainBuilder, genesis_hash_from_log, push_data, write_block_file
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in

PRUNE_ARGS = ["-prune=1", "-fastprune", "-debug=rpc"]
CLOSE_TO_TIP = "Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks."


class RpcPruneBlockchainTest(FunctionalTest):
    def run_test(self):
        plain = self.add_node()
        plain.start_and_wait()
        assert_equal(plain.rpc_error("pruneblockchain", [10]), (-1, "Cannot prune blocks because node is not in prune mode."))
        assert_equal(plain.stop()[0], 0)

        self.node = node = self.add_node(PRUNE_ARGS)
        node.start_and_wait()
        self.chain = ChainBuilder(genesis_hash_from_log(node.log_text()), expected_blocks=500)
        padding = [(0, push_data(bytes(1000)))]
        self.blocks = [self.chain.genesis] + [self.chain.next_block(extra_outputs=padding) for _ in range(400)]

        self.import_up_to(1, 99)
        assert_equal(node.rpc_error("pruneblockchain", [-5]), (-8, "Negative block height."))
        assert_equal(node.rpc_error("pruneblockchain", [10]), (-1, "Blockchain is too short for pruning."))

        # Taller than the prune-after height, shorter than the blocks always kept: nothing goes.
        self.import_up_to(100, 150)
        assert_equal(node.rpc("pruneblockchain", [150]), -1)
        assert_equal(os.path.exists(self.block_path("blk00000.dat")), True)

        self.import_up_to(151, 400)
        self.test_refusals_and_times()
        self.test_prune()

    def block_path(self, name):
        return os.path.join(self.node.net_dir, "blocks", name)

    def import_up_to(self, first, last):
        node = self.node
        path = os.path.join(self.tmpdir, f"blocks{first}-{last}.dat")
        write_block_file(path, [self.chain.genesis] + self.blocks[first:last + 1])
        assert_equal(node.stop()[0], 0)
        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={path}"])
        node.wait_for_tip(last, mark)
        node.wait_for_log("initload thread exit", mark)

    def test_refusals_and_times(self):
        node = self.node
        shorter = (-8, "Blockchain is shorter than the attempted prune height.")
        assert_equal(node.rpc_error("pruneblockchain", [401]), shorter)
        # 1,000,000,000 is still a height; one more is a time, long before these blocks.
        assert_equal(node.rpc_error("pruneblockchain", [1000000000]), shorter)
        assert_equal(node.rpc("pruneblockchain", [1000000001]), -1)
        tip_time = self.blocks[400].time
        assert_equal(node.rpc_error("pruneblockchain", [tip_time + 7201]),
                     (-8, "Could not find block with at least the specified timestamp."))
        assert_equal(node.rpc_error("pruneblockchain", [2147483648]), (-1, "JSON integer out of range"))

    def test_prune(self):
        node = self.node
        mark = node.log_mark()
        pruned = node.rpc("pruneblockchain", [400])
        assert_in(CLOSE_TO_TIP, node.log_since(mark))
        # Whole files only, all below 400 - 288.
        assert_equal(0 < pruned <= 112, True, f"pruned up to {pruned}")
        for name in ("blk00000.dat", "rev00000.dat"):
            assert_equal(os.path.exists(self.block_path(name)), False, name)
        assert_equal(os.path.exists(self.block_path(f"blk0000{3}.dat")), True)
        assert_equal(node.rpc("getblockchaininfo")["pruneheight"], pruned + 1)
        assert_equal(node.rpc_error("getblock", [self.blocks[1].hash_hex()]), (-1, "Block not available (pruned data)"))
        # The same target again removes nothing more.
        assert_equal(node.rpc("pruneblockchain", [400]), pruned)

        # The recent blocks verify; the whole chain cannot, its data is gone.
        assert_equal(node.rpc("verifychain"), True)
        assert_equal(node.rpc("verifychain", [3, 0]), False)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcPruneBlockchainTest().main()
