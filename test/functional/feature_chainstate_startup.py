#!/usr/bin/python3
"""The chain state at start-up: the first start on an empty regtest directory sizes the caches,
loads and verifies the chain state, reaches the genesis tip and only then serves RPC; a restart
loads the same genesis tip from disk. Reports the spawn-to-first-RPC time of the first start."""
import re

from test_framework.block_writer import genesis_hash_from_log
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in

MIB = r"\d+\.\d"


def message_lines(log):
    """The log's lines without their timestamps."""
    return [line.split(" ", 1)[1] if " " in line else line for line in log.splitlines()]


def index_matching(lines, pattern, start=0):
    """The index of the first line at or after start that matches the pattern fully."""
    compiled = re.compile(pattern)
    for i in range(start, len(lines)):
        if compiled.fullmatch(lines[i]):
            return i
    raise TestFailure(f"no line matching {pattern!r} after line {start}")


class ChainstateStartupTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        genesis = self.test_first_start(node)
        self.test_restart(node, genesis)

    def test_first_start(self, node):
        seconds = node.start_and_wait()
        # Read at the first RPC answer: everything below must already be logged by then.
        lines = message_lines(node.log_text())
        cache = index_matching(lines, re.escape("Cache configuration:"))
        assert_equal(bool(re.fullmatch(rf"\* Using {MIB} MiB for block index database", lines[cache + 1])), True, lines[cache + 1])
        assert_equal(bool(re.fullmatch(rf"\* Using {MIB} MiB for chain state database", lines[cache + 2])), True, lines[cache + 2])
        # Each step after the one before, in start-up order.
        position = cache
        for pattern in (rf"\* Using {MIB} MiB for in-memory UTXO set \(plus up to {MIB} MiB of unused mempool space\)",
                        re.escape("init message: Loading block index…"),
                        re.escape("init message: Verifying blocks…"),
                        re.escape("Block index and chainstate loaded"),
                        re.escape("Setting NODE_NETWORK in non-prune mode")):
            position = index_matching(lines, pattern, position + 1)
        tip = index_matching(lines, r".*new best=[0-9a-f]{64} height=0 .*")
        tree = index_matching(lines, re.escape("block tree size = 1"), max(position, tip) + 1)
        index_matching(lines, re.escape("nBestHeight = 0"), tree + 1)

        genesis = genesis_hash_from_log(node.log_text())
        self.log(f"empty regtest directory: spawn to first RPC answer {seconds:.3f} s")
        assert_equal(node.stop()[0], 0)
        return genesis

    def test_restart(self, node, genesis):
        mark = node.log_mark()
        node.start_and_wait()
        log = node.log_since(mark)
        assert_in(f"Loaded best chain: hashBestChain={genesis} height=0 ", log)
        lines = message_lines(log)
        tree = index_matching(lines, re.escape("block tree size = 1"))
        index_matching(lines, re.escape("nBestHeight = 0"), tree + 1)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    ChainstateStartupTest().main()
