#!/usr/bin/python3
"""A node killed with SIGKILL at random moments of a -loadblock import of 2,000 blocks starts
again with the most thorough check of every block, serves RPC and then finishes the import at the
file's last block. Reports the stop-to-exit time on the 2,000-block chain and the start-to-RPC time
of each restart after a kill.

With a small cache (-dbcache=4 -maxmempool=5) an import of blocks that make and spend many coins
flushes many times on the way; kills then land inside a flush (between its partial batches), the
restart replays the blocks the coins database had not reached, and a full-depth check of the final
coins against every block (each output a block made is there as made, each one spent is gone) passes
as it does after a clean import."""
import os
import random
import time

from test_framework.block_writer import ChainBuilder, Transaction, genesis_hash_from_log
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, wait_until

BLOCKS = 2000
KILLS = 5
IMPORT_TIMEOUT = 120.0
# The registry height lies above the file, whose coinbases pay no approved miner.
CHAIN_ARGS = ["-testminerregistryheight=1000000"]
RESTART_CHECKS = ["-checkblocks=0", "-checklevel=4"]

WIDE_BLOCKS = 480
COINS_PER_BLOCK = 300
SPENDS_PER_BLOCK = 60
COINBASE_MATURITY = 100
# Small batches spread each flush over many writes, so a kill can fall between them.
FLUSH_ARGS = CHAIN_ARGS + ["-dbcache=4", "-maxmempool=5", "-dbbatchsize=262144", "-debug=coindb"]
FLUSH_KILLS = 3
# The full-depth check holds the whole coins set in memory.
FULL_CHECK = CHAIN_ARGS + RESTART_CHECKS + ["-dbcache=300"]
PARTIAL_BATCH = "Writing partial batch"


def coin_script(height, index):
    """One push of 38 bytes: unique per coin, spendable with an empty input script."""
    return bytes([38]) + height.to_bytes(4, "little") + index.to_bytes(4, "little") + b"\x01" * 30


def wide_chain(genesis_hash):
    """Coinbases that each make many coins; from maturity on, a transaction per block spends some
    coins of the coinbase COINBASE_MATURITY blocks below."""
    chain = ChainBuilder(genesis_hash, expected_blocks=WIDE_BLOCKS)
    coinbase_txids = {}
    for height in range(1, WIDE_BLOCKS + 1):
        spends = []
        if height > COINBASE_MATURITY:
            source = coinbase_txids[height - COINBASE_MATURITY]
            inputs = [(source, 1 + i, b"", 0xFFFFFFFF) for i in range(SPENDS_PER_BLOCK)]
            spends.append(Transaction(inputs, [(0, coin_script(height, COINS_PER_BLOCK))]))
        outputs = [(0, coin_script(height, i)) for i in range(COINS_PER_BLOCK)]
        block = chain.next_block(extra_outputs=outputs, transactions=spends)
        coinbase_txids[height] = block.transactions[0].txid()
    return chain


class ImportCrashTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(CHAIN_ARGS, name="reference")
        node.start_and_wait()
        chain = ChainBuilder(genesis_hash_from_log(node.log_text()), expected_blocks=BLOCKS)
        chain.extend(BLOCKS)
        self.tip_hash = chain.blocks[-1].hash_hex()
        self.block_file = os.path.join(self.tmpdir, "blocks.dat")
        chain.write_file(self.block_file)
        assert_equal(node.stop()[0], 0)

        # The import first stores every block, then connects them: the kills alternate between the
        # two phases, as the reference import timed them.
        stored_seconds, import_seconds = self.reference_import(node)
        rng = random.Random()
        for run in range(KILLS):
            window = (0, stored_seconds) if run % 2 == 0 else (stored_seconds, import_seconds)
            self.crash_and_restart(run, rng.uniform(*window))

        self.flush_crashes(genesis_hash_from_log(node.log_text()), rng)

    def reference_import(self, node):
        """An import without a kill; returns the seconds from its first log line until every block
        was stored and until the last one was connected."""
        mark = node.log_mark()
        node.start([f"-loadblock={self.block_file}"])
        node.wait_for_log("Importing blocks file", mark)
        started = time.monotonic()
        node.wait_for_log(f"Loaded {BLOCKS} blocks from external file", mark, IMPORT_TIMEOUT)
        stored_seconds = time.monotonic() - started
        assert_equal(node.wait_for_tip(BLOCKS, mark, IMPORT_TIMEOUT), self.tip_hash)
        seconds = time.monotonic() - started
        node.wait_for_rpc()
        node.wait_for_log("initload thread exit", mark)
        code, stop_seconds = node.stop()
        assert_equal(code, 0)
        node.start_and_wait()
        code, idle_stop_seconds = node.stop()
        assert_equal(code, 0)
        self.log(f"import of {BLOCKS} blocks {seconds:.3f} s (stored after {stored_seconds:.3f} s); stop to exit with the {BLOCKS}-block chain "
                 f"{stop_seconds:.3f} s right after the import, {idle_stop_seconds:.3f} s after a restart")
        return stored_seconds, seconds

    def crash_and_restart(self, run, moment):
        node = self.add_node(CHAIN_ARGS)
        node.start([f"-loadblock={self.block_file}"])
        node.wait_for_log("Importing blocks file")
        time.sleep(moment)
        assert_equal(node.kill(), -9, "killed")
        tip_at_kill = node.log_tip()
        phase = "connecting" if f"Loaded {BLOCKS} blocks from external file" in node.log_text() else "storing"

        mark = node.log_mark()
        node.start([f"-loadblock={self.block_file}"] + RESTART_CHECKS)
        # Every block is checked at the deepest level before RPC answers: slow under sanitizers.
        rpc_seconds = node.wait_for_rpc(timeout=IMPORT_TIMEOUT)
        assert_equal(node.wait_for_tip(BLOCKS, mark, IMPORT_TIMEOUT), self.tip_hash)
        node.wait_for_log("initload thread exit", mark)
        log = node.log_since(mark)
        assert_not_in("Corrupted", log)
        assert_equal(node.stop()[0], 0)
        self.log(f"kill {run}: {moment:.3f} s into the import ({phase}) at tip height {(tip_at_kill or ('', 0))[1]}; "
                 f"restart to first RPC answer {rpc_seconds:.3f} s")

    def flush_crashes(self, genesis_hash, rng):
        started = time.monotonic()
        chain = wide_chain(genesis_hash)
        tip_hash = chain.blocks[-1].hash_hex()
        block_file = os.path.join(self.tmpdir, "wide.dat")
        chain.write_file(block_file)

        reference = self.add_node(FLUSH_ARGS, name="wide-reference")
        reference.start([f"-loadblock={block_file}"])
        assert_equal(reference.wait_for_tip(WIDE_BLOCKS, 0, IMPORT_TIMEOUT), tip_hash)
        reference.wait_for_rpc()
        reference.wait_for_log("initload thread exit")
        flushes = reference.log_text().count("Writing chainstate to disk")
        batches = reference.log_text().count(PARTIAL_BATCH)
        assert_equal(reference.stop()[0], 0)
        # Several flushes of several batches each, or no kill could land inside one.
        assert_equal(flushes >= FLUSH_KILLS and batches >= 2 * FLUSH_KILLS, True, f"{flushes} flushes, {batches} partial batches")
        self.check_coins(reference, WIDE_BLOCKS)

        replays = 0
        # Kills timed from the log: on a loaded machine the log is read late and a kill can land
        # after the flush it aimed at, so these need not replay; the self-ended run below must.
        for run in range(FLUSH_KILLS):
            node = self.add_node(FLUSH_ARGS)
            # Kill at a partial batch somewhere in the import's flushes.
            target = rng.randint(1, batches - 1)
            node.start([f"-loadblock={block_file}"])
            wait_until(lambda: node.log_text().count(PARTIAL_BATCH) >= target or node.process.poll() is not None, IMPORT_TIMEOUT,
                       f"partial batch {target}")
            assert_equal(node.kill(), -9, "killed")
            killed_at = (node.log_tip() or ("", 0))[1]

            replayed = self.restart_to_the_tip(node, block_file, tip_hash)
            replays += replayed
            self.log(f"flush kill {run}: at partial batch {target} of {batches}, tip height {killed_at}; replayed on restart: {replayed}")

        # A node that ends itself inside a partial batch, as a power cut would, always leaves a flush
        # half written: its restart must replay it whatever the machine's load.
        node = self.add_node(FLUSH_ARGS)
        node.run_to_exit([f"-loadblock={block_file}", "-dbcrashratio=2"], timeout=IMPORT_TIMEOUT)
        assert_in("Simulating a crash. Goodbye.", node.log_text())
        assert_equal(self.restart_to_the_tip(node, block_file, tip_hash), True, "the crash's flush replayed on restart")
        self.log(f"a crash inside a partial batch replayed on restart; {replays} of {FLUSH_KILLS} timed kills replayed too")
        self.log(f"flush cases: {flushes} flushes of the clean import, {time.monotonic() - started:.1f} s in all")

    def restart_to_the_tip(self, node, block_file, tip_hash):
        """Restarts a crashed node on the import, checks it reaches the tip whole; whether it replayed a flush."""
        mark = node.log_mark()
        node.start([f"-loadblock={block_file}"])
        node.wait_for_rpc(timeout=IMPORT_TIMEOUT)
        assert_equal(node.wait_for_tip(WIDE_BLOCKS, mark, IMPORT_TIMEOUT), tip_hash)
        node.wait_for_log("initload thread exit", mark)
        log = node.log_since(mark)
        assert_not_in("Corrupted", log)
        assert_equal(node.stop()[0], 0)
        self.check_coins(node, WIDE_BLOCKS)
        return "Replaying blocks" in log

    def check_coins(self, node, height):
        """Disconnects every block in memory against its undo data, then connects it again."""
        mark = node.log_mark()
        node.start_and_wait(FULL_CHECK)
        log = node.log_since(mark)
        assert_in(f"Verification: No coin database inconsistencies in last {height} blocks", log)
        assert_not_in("Skipped verification of level >=3", log)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    ImportCrashTest().main()
