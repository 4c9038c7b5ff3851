#!/usr/bin/python3
"""Blocks from the registry height on must pay an approved miner, also when generated: on default
regtest the block at height 1000 is refused; with the height moved to 2000 the same call mines."""
from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal


class GenerateRegistryHeightTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rest"])
        node.start_and_wait()
        hashes = node.generate(999, timeout=280)
        assert_equal(node.rest_tip(), (999, hashes[-1]))
        try:
            node.generate(1)
            raise TestFailure("a block at the registry height was mined without an approved miner")
        except RPCError as e:
            assert_equal(e.code, -1)
            if not e.message.startswith("TestBlockValidity failed: miner-not-permitted"):
                raise TestFailure(f"unexpected refusal: {e.message!r}")
        assert_equal(node.rest_tip()[0], 999)
        assert_equal(node.stop()[0], 0)

        node.start_and_wait(["-testminerregistryheight=2000"])
        (mined,) = node.generate(1)
        assert_equal(node.rest_tip(), (1000, mined))
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    GenerateRegistryHeightTest().main()
