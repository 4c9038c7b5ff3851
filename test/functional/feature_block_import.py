#!/usr/bin/python3
"""Blocks imported with -loadblock on the "initload" thread: the tip reaches the file's last block
without running -blocknotify during an initial-download import; -stopatheight and -stopafterblockimport end the
node by themselves with exit code 0; the shutdown writes mempool.dat (not with -persistmempool=0,
nor when the pool was never loaded) and flushes the fee estimates. A copy of a node's own block
file, masked with its blocks/xor.dat key, yields no block and is warned about; unmasked, it loads."""
import os
import shutil

from test_framework.block_writer import ChainBuilder, genesis_hash_from_log
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, wait_until

BLOCKS = 200
POOL_LOADED = ("Failed to open mempool file", "mempool transactions from file")
NO_BLOCKS = ("-loadblock: no blocks found in {}; block files copied from a node's blocks directory are obfuscated "
             "with the key in its blocks/xor.dat and cannot be imported as they are")


class BlockImportTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        chain = ChainBuilder(genesis_hash_from_log(node.log_text()), expected_blocks=BLOCKS)
        chain.extend(BLOCKS)
        self.blocks = chain.blocks
        self.block_file = os.path.join(self.tmpdir, "blocks.dat")
        chain.write_file(self.block_file)
        assert_equal(node.stop()[0], 0)

        self.test_import_to_tip(node)
        self.test_copy_of_a_node_block_file(node)
        self.test_shutdown_writes(node)
        self.test_stop_at_height()
        self.test_stop_after_block_import()

    def pool_files(self, node):
        return os.path.join(node.net_dir, "mempool.dat"), os.path.join(node.net_dir, "fee_estimates.dat")

    def test_import_to_tip(self, node):
        # A fresh directory imports during initial download: no -blocknotify command runs. A regtest
        # node whose chain (the genesis block) loads at start-up leaves initial download right there
        # (zero minimum chain work), so each imported tip is a new tip and runs the command once.
        for importer, where, expected in [(self.add_node(), "fresh directory", []), (node, "restarted node", [b.hash_hex() for b in self.blocks])]:
            notified = os.path.join(self.tmpdir, f"blocknotify_{os.path.basename(importer.datadir)}")
            mark = importer.log_mark()
            importer.start_and_wait([f"-loadblock={self.block_file}", f"-blocknotify=echo %s >> '{notified}'"])
            assert_equal(importer.wait_for_tip(BLOCKS, mark), self.blocks[-1].hash_hex(), f"tip hash, {where}")
            importer.wait_for_log("initload thread exit", mark)
            assert_in(f"new best={self.blocks[-1].hash_hex()} height={BLOCKS} ", importer.log_since(mark))
            # The commands run detached: wait for them, and take their lines in any order.
            read_lines = lambda: open(notified).read().split() if os.path.exists(notified) else []
            wait_until(lambda: len(read_lines()) >= len(expected), 30, f"-blocknotify lines, {where}")
            assert_equal(importer.stop()[0], 0)
            assert_equal(sorted(read_lines()), sorted(expected), f"-blocknotify during the import, {where}")

    def test_copy_of_a_node_block_file(self, node):
        blocks_dir = os.path.join(node.net_dir, "blocks")
        with open(os.path.join(blocks_dir, "xor.dat"), "rb") as f:
            key = f.read()
        assert_equal(len(key) == 8 and key != bytes(8), True, "the node masks its block files")
        masked = os.path.join(self.tmpdir, "copied_blk00000.dat")
        shutil.copyfile(os.path.join(blocks_dir, "blk00000.dat"), masked)
        with open(masked, "rb") as f:
            unmasked_bytes = bytes(b ^ key[i % len(key)] for i, b in enumerate(f.read()))
        unmasked = os.path.join(self.tmpdir, "unmasked_blk00000.dat")
        with open(unmasked, "wb") as f:
            f.write(unmasked_bytes)

        fresh = self.add_node()
        mark = fresh.log_mark()
        fresh.start_and_wait([f"-loadblock={masked}"])
        fresh.wait_for_log("initload thread exit", mark)
        log = fresh.log_since(mark)
        assert_in("[warning] " + NO_BLOCKS.format(masked), log)
        assert_equal(fresh.rpc("getblockcount"), 0, "nothing loaded from the masked copy")
        assert_equal(fresh.stop()[0], 0)

        mark = fresh.log_mark()
        fresh.start_and_wait([f"-loadblock={unmasked}"])
        assert_equal(fresh.wait_for_tip(BLOCKS, mark), self.blocks[-1].hash_hex(), "tip from the unmasked copy")
        fresh.wait_for_log("initload thread exit", mark)
        assert_not_in("no blocks found", fresh.log_since(mark))
        assert_equal(fresh.stop()[0], 0)

        # A file whose blocks are all stored already yields blocks: no warning.
        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={self.block_file}"])
        node.wait_for_log("initload thread exit", mark)
        assert_in("Loaded 0 blocks from external file", node.log_since(mark))
        assert_not_in("no blocks found", node.log_since(mark))
        assert_equal(node.stop()[0], 0)

    def test_shutdown_writes(self, node):
        mempool, estimates = self.pool_files(node)
        for persist in (None, "0"):
            mark = node.log_mark()
            node.start_and_wait([] if persist is None else [f"-persistmempool={persist}"])
            node.wait_for_log("initload thread exit", mark)
            # Removed while running: whatever is there after the stop came from the shutdown.
            for path in (mempool, estimates):
                if os.path.exists(path):
                    os.remove(path)
            assert_equal(node.stop()[0], 0)
            assert_equal(os.path.exists(mempool), persist is None, f"mempool.dat with -persistmempool={persist}")
            assert_equal(os.path.exists(estimates), True, "fee estimates flushed at shutdown")

    def test_stop_at_height(self):
        node = self.add_node()
        mark = node.log_mark()
        code, _, _ = node.run_to_exit([f"-loadblock={self.block_file}", "-stopatheight=100"])
        assert_equal(code, 0, "exit code at the stop height")
        assert_equal(node.log_tip(mark), (self.blocks[99].hash_hex(), 100), "tip at the stop height")
        assert_in("Shutdown done", node.log_since(mark))

    def test_stop_after_block_import(self):
        node = self.add_node()
        mark = node.log_mark()
        code, _, _ = node.run_to_exit([f"-loadblock={self.block_file}", "-stopafterblockimport"])
        assert_equal(code, 0, "exit code after the import")
        log = node.log_since(mark)
        assert_in("Stopping after block import", log)
        assert_equal(node.log_tip(mark)[1], BLOCKS, "tip after the import")
        assert_in("Shutdown done", log)
        # The pool was never loaded, so the shutdown must not write one.
        for line in POOL_LOADED:
            assert_not_in(line, log)
        assert_equal(os.path.exists(self.pool_files(node)[0]), False, "mempool.dat without a pool load")


if __name__ == "__main__":
    BlockImportTest().main()
