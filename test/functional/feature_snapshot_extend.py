#!/usr/bin/python3
"""A node that loaded a UTXO snapshot extends its chain past the snapshot's base: blocks above the
base wait, stored and neither refused nor fatal, until the background chainstate has rebuilt the
miner registry up to the base, then connect. Covered: blocks above the base before and after the
background validation, restarts before and after it, the snapshots at 299 and 110, and a high
-testminerregistryheight. Every node ends at the exporting node's tip with its UTXO set."""
import os

from test_framework.block_writer import ChainBuilder, build_deterministic_chain, genesis_hash_from_log
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, wait_until

EXTRA_BLOCKS = 6
WAIT_LINE = "waits: the background chainstate rebuilds the miner registry up to the snapshot base at height"
DONE_LINE = "[snapshot] miner registry rebuilt up to the snapshot base: the blocks that waited connect"


class FeatureSnapshotExtendTest(FunctionalTest):
    def run_test(self):
        exporter = self.add_node(name="exporter")
        exporter.start_and_wait()
        chain = ChainBuilder(genesis_hash_from_log(exporter.log_text()))
        self.blocks = [chain.genesis] + build_deterministic_chain(chain, 299)
        for _ in range(EXTRA_BLOCKS):
            self.blocks.append(chain.make_block())
        self.tip = len(self.blocks) - 1
        block_file = os.path.join(self.tmpdir, "chain.dat")
        chain.write_file(block_file)
        assert_equal(exporter.stop()[0], 0)

        mark = exporter.log_mark()
        exporter.start_and_wait([f"-loadblock={block_file}"])
        exporter.wait_for_tip(self.tip, mark)
        exporter.wait_for_log("initload thread exit", mark)
        self.snapshots = {}
        for base, params in ((299, ["utxo299.dat", "rollback"]), (110, ["utxo110.dat", "", {"rollback": 110}])):
            dumped = exporter.rpc("dumptxoutset", params)
            assert_equal((dumped["base_height"], dumped["base_hash"]), (base, self.blocks[base].hash_hex()))
            self.snapshots[base] = dumped
        assert_equal(self.snapshots[299]["coins_written"], 333)
        assert_equal(exporter.rpc("getbestblockhash"), self.blocks[self.tip].hash_hex())
        self.expected_utxos = self.utxo_summary(exporter)
        assert_equal(exporter.stop()[0], 0)

        self.test_above_base_first()
        self.test_above_base_after_background()
        self.test_restart_while_waiting()
        self.test_snapshot_110_with_high_registry_height()

    def utxo_summary(self, node):
        info = node.rpc("gettxoutsetinfo")
        info.pop("disk_size", None)
        return info

    def submit(self, node, first, last, answer=None):
        """Submits blocks first..last; a block that waits is stored but not checked yet: "inconclusive"."""
        for height in range(first, last + 1):
            assert_equal(node.rpc("submitblock", [self.blocks[height].serialize().hex()]), answer, f"submitblock at {height}")

    def loaded_node(self, name, base, extra_args=()):
        """A fresh node with every header up to the exporter's tip and the snapshot at base loaded."""
        node = self.add_node(list(extra_args), name=name)
        node.start_and_wait()
        for height in range(1, self.tip + 1):
            assert_equal(node.rpc("submitheader", [self.blocks[height].header().hex()]), None)
        loaded = node.rpc("loadtxoutset", [self.snapshots[base]["path"]])
        assert_equal((loaded["coins_loaded"], loaded["base_height"]), (self.snapshots[base]["coins_written"], base))
        return node

    def assert_waiting(self, node, base, registry_height):
        """Blocks above the base are stored and wait; the node keeps running and says what waits."""
        chainstates = node.rpc("getchainstates")["chainstates"]
        assert_equal(len(chainstates), 2)
        background, snapshot = chainstates
        assert_not_in("waiting_for_miner_registry", background)
        assert_equal((snapshot["blocks"], snapshot["waiting_for_miner_registry"]), (base, registry_height))
        above = node.rpc("getblockheader", [self.blocks[base + 1].hash_hex()])
        assert_equal(above["confirmations"], -1)
        assert_equal(node.rpc("getblock", [self.blocks[base + 1].hash_hex(), 0]), self.blocks[base + 1].serialize().hex())
        tips = {tip["hash"]: tip["status"] for tip in node.rpc("getchaintips")}
        assert_not_in("invalid", tips.values())
        assert_in(WAIT_LINE, node.log_text())
        assert_not_in("System error while connecting block", node.log_text())

    def assert_at_exporter_tip(self, node):
        wait_until(lambda: node.rpc("getbestblockhash") == self.blocks[self.tip].hash_hex(), 60, "the exporter's tip")
        chainstates = node.rpc("getchainstates")["chainstates"]
        assert_equal(len(chainstates), 1)
        assert_equal((chainstates[0]["blocks"], chainstates[0]["validated"]), (self.tip, True))
        assert_not_in("waiting_for_miner_registry", chainstates[0])
        assert_equal(self.utxo_summary(node), self.expected_utxos)
        assert_not_in("System error while connecting block", node.log_text())

    def test_above_base_first(self):
        self.log("blocks above the base wait for the background validation, then connect")
        node = self.loaded_node("above_first", 299)
        self.submit(node, 300, self.tip, "inconclusive")
        self.assert_waiting(node, 299, 0)
        self.submit(node, 1, 150)
        self.assert_waiting(node, 299, 150)
        self.submit(node, 151, 299)
        self.assert_at_exporter_tip(node)
        assert_in(DONE_LINE, node.log_text())
        # The clean-up at the next start folds the proven snapshot in; the chain stays.
        mark = node.log_mark()
        node.stop()
        node.start_and_wait()
        node.wait_for_log("[snapshot] cleaning up unneeded background chainstate, then reinitializing", mark)
        self.assert_at_exporter_tip(node)
        assert_equal(node.stop()[0], 0)

    def test_above_base_after_background(self):
        self.log("blocks above the base after the background validation, across a restart")
        node = self.loaded_node("above_after", 299)
        self.submit(node, 1, 299)
        chainstates = node.rpc("getchainstates")["chainstates"]
        assert_equal(len(chainstates), 1)
        assert_not_in("waiting_for_miner_registry", chainstates[0])
        self.submit(node, 300, 301)
        assert_equal(node.rpc("getblockcount"), 301)
        assert_not_in(WAIT_LINE, node.log_text())
        node.stop()
        node.start_and_wait()
        self.submit(node, 302, self.tip)
        self.assert_at_exporter_tip(node)
        assert_equal(node.stop()[0], 0)

    def test_restart_while_waiting(self):
        self.log("a restart while blocks above the base wait")
        node = self.loaded_node("restart_waiting", 299)
        self.submit(node, 300, self.tip, "inconclusive")
        self.submit(node, 1, 100)
        assert_equal(node.stop()[0], 0)
        mark = node.log_mark()
        node.start_and_wait()
        assert_not_in("Miner registry cannot read block", node.log_since(mark))
        wait_until(lambda: len(node.rpc("getchainstates")["chainstates"]) == 2, 30, "both chainstates back")
        self.assert_waiting(node, 299, 100)
        self.submit(node, 101, 299)
        self.assert_at_exporter_tip(node)
        assert_equal(node.stop()[0], 0)

    def test_snapshot_110_with_high_registry_height(self):
        self.log("the snapshot at 110 with a high -testminerregistryheight")
        node = self.loaded_node("snapshot110", 110, ["-testminerregistryheight=1000000"])
        self.submit(node, 111, self.tip, "inconclusive")
        self.assert_waiting(node, 110, 0)
        self.submit(node, 1, 110)
        self.assert_at_exporter_tip(node)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    FeatureSnapshotExtendTest().main()
