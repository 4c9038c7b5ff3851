#!/usr/bin/python3
"""Initial block download from one peer: a fresh node with -connect to a node that holds a chain of
signed P2WPKH spends ends with the same block hashes, tip and UTXO set hash; and a node that connects
while its peer is still importing (the peer ignores its "getheaders" then) catches up once the import
has ended, by asking again when the request's response time has passed."""
import os
import threading
import time

from test_framework.spending_chain import build_spending_chain
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, wait_until

BLOCKS = 150
TX_PER_BLOCK = 10
CHAIN_ARGS = ["-testminerregistryheight=100000"]
IGNORED_WHILE_IMPORTING = "while importing/reindexing"
HEADERS_RESPONSE_SECONDS = 120


class SyncFromPeerTest(FunctionalTest):
    def run_test(self):
        chain, inputs = build_spending_chain(BLOCKS, TX_PER_BLOCK)
        self.hashes = [chain.genesis.hash_hex()] + [block.hash_hex() for block in chain.blocks]
        self.block_file = os.path.join(self.tmpdir, "blocks.dat")
        chain.write_file(self.block_file)
        self.log(f"{BLOCKS} blocks, {inputs} signed inputs")

        self.test_sync_matches_source()
        self.test_sync_from_importing_peer()

    def synced_node(self, source, extra_args=()):
        node = self.add_node(CHAIN_ARGS + [f"-connect=127.0.0.1:{source.p2p_port}"] + list(extra_args))
        node.start_and_wait()
        return node

    def wait_for_height(self, node, height, timeout=120):
        wait_until(lambda: node.rpc("getblockcount") == height, timeout, f"block count {height}")

    def assert_same_chain(self, node, source):
        assert_equal(node.rpc("getbestblockhash"), source.rpc("getbestblockhash"), "tip")
        assert_equal([node.rpc("getblockhash", [height]) for height in range(BLOCKS + 1)], self.hashes, "block hashes")
        utxo_hash = lambda n: n.rpc("gettxoutsetinfo", ["hash_serialized_3"], timeout=120)["hash_serialized_3"]
        assert_equal(utxo_hash(node), utxo_hash(source), "UTXO set hash")

    def test_sync_matches_source(self):
        source = self.add_node(CHAIN_ARGS)
        source.start_and_wait([f"-loadblock={self.block_file}"])
        source.wait_for_tip(BLOCKS, timeout=120)
        source.wait_for_log("initload thread exit")
        node = self.synced_node(source)
        self.wait_for_height(node, BLOCKS)
        self.assert_same_chain(node, source)
        assert_equal(source.stop()[0], 0)
        assert_equal(node.stop()[0], 0)

    def test_sync_from_importing_peer(self):
        # The import reads a pipe, so it lasts until the test writes the blocks: the peer is sure to
        # connect, and to be ignored, while the import is under way.
        pipe = os.path.join(self.tmpdir, "blocks.pipe")
        os.mkfifo(pipe)
        source = self.add_node(CHAIN_ARGS + ["-debug=net"])
        # A directory that holds the genesis block: start-up need not wait for the import to bring it.
        source.start_and_wait()
        assert_equal(source.stop()[0], 0)
        source.start_and_wait([f"-loadblock={pipe}"])
        node = self.synced_node(source)
        source.wait_for_log(IGNORED_WHILE_IMPORTING, timeout=60)
        assert_equal(node.rpc("getblockcount"), 0, "height before the import")

        writer = threading.Thread(target=self.feed_pipe, args=(pipe,))
        writer.start()
        source.wait_for_tip(BLOCKS, timeout=120)
        source.wait_for_log("initload thread exit")
        writer.join()
        # The ignored request is asked again once its response time (two minutes) has passed.
        node.rpc("setmocktime", [int(time.time()) + HEADERS_RESPONSE_SECONDS + 60])
        self.wait_for_height(node, BLOCKS)
        self.assert_same_chain(node, source)
        assert_in(IGNORED_WHILE_IMPORTING, source.log_text())

    def feed_pipe(self, pipe):
        with open(self.block_file, "rb") as blocks, open(pipe, "wb") as f:
            f.write(blocks.read())


if __name__ == "__main__":
    SyncFromPeerTest().main()
