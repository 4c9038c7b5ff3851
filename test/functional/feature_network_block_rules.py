#!/usr/bin/python3
"""The network's own block rules and the miner registry judge imported blocks: a coinbase with a
well-formed zlt2 commitment before the encrypted-commitment height is refused, and from the
registry height a coinbase that pays no approved miner is refused; the tip stays on the last good
block. Without the registry option the same plain blocks are all imported."""
import os

from test_framework.block_writer import ChainBuilder, genesis_hash_from_log, zlt2_commit_script
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in

PLAIN_BLOCKS = 5


class NetworkBlockRulesTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        self.genesis = genesis_hash_from_log(node.log_text())
        assert_equal(node.stop()[0], 0)

        plain = ChainBuilder(self.genesis, expected_blocks=PLAIN_BLOCKS)
        plain.extend(PLAIN_BLOCKS)
        self.plain_blocks = plain.blocks
        self.plain_file = self.write("plain.dat", plain)

        self.test_zlt2_premature()
        self.test_registry_height()
        self.test_without_registry_height()

    def write(self, name, chain):
        path = os.path.join(self.tmpdir, name)
        chain.write_file(path)
        return path

    def import_file(self, path, extra_args=()):
        """Imports into a new node and returns its log once the import thread has ended."""
        node = self.add_node()
        node.start_and_wait([f"-loadblock={path}"] + list(extra_args))
        node.wait_for_log("initload thread exit")
        log = node.log_text()
        assert_equal(node.stop()[0], 0)
        return node, log

    def test_zlt2_premature(self):
        chain = ChainBuilder(self.genesis)
        chain.extend(2)
        # The commitment's fields only need the right sizes: the height rule comes first.
        commitment = zlt2_commit_script(bytes(range(32)), bytes(range(8)), bytes(36))
        refused = chain.next_block(extra_outputs=[(0, commitment)])
        chain.extend(2)
        node, log = self.import_file(self.write("zlt2.dat", chain))
        assert_in("ipfs-commit-v2-premature", log)
        assert_equal(node.log_tip(), (chain.blocks[1].hash_hex(), 2), "tip below the zlt2 block")
        assert_not_in(f"new best={refused.hash_hex()}", log)

    def test_registry_height(self):
        node, log = self.import_file(self.plain_file, ["-testminerregistryheight=3"])
        assert_in("miner-not-permitted", log)
        assert_equal(node.log_tip(), (self.plain_blocks[1].hash_hex(), 2), "tip below the registry height")

    def test_without_registry_height(self):
        node, log = self.import_file(self.plain_file)
        assert_not_in("miner-not-permitted", log)
        assert_equal(node.log_tip(), (self.plain_blocks[-1].hash_hex(), PLAIN_BLOCKS), "all plain blocks imported")


if __name__ == "__main__":
    NetworkBlockRulesTest().main()
