#!/usr/bin/python3
"""A zlt1 commitment imported while the IPFS daemon is down is kept in the pending-pin tracker,
listed by listipfspending, and pinned once the daemon answers again: by repinzltsites, and by the
scheduled catch-up after a node restart. Runs the test IPFS daemon of test/ipfs (offline, loopback)."""
import base64
import json
import os
import select
import subprocess
import urllib.request

from test_framework.block_writer import (OP_RETURN, OP_TRUE, Block, ChainBuilder, Transaction, block_subsidy,
                                         coinbase_transaction, genesis_hash_from_log, push_data, write_block_file)
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, free_port, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
DAEMON_DIR = os.path.join(HERE, "..", "ipfs")
START_SCRIPT = os.path.join(DAEMON_DIR, "start_daemon.mjs")
CATCH_UP_DEADLINE = 150


class IPFSDaemon:
    """The test daemon with its forwarder at a fixed loopback port; stopped when stdin closes."""

    def __init__(self, port):
        env = dict(os.environ, ZELTAR_IPFS_FORWARDER_PORT=str(port))
        self.port = port
        self.process = subprocess.Popen(["node", START_SCRIPT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env)
        ready, _, _ = select.select([self.process.stdout], [], [], 120)
        line = self.process.stdout.readline() if ready else b""
        if not line:
            self.stop()
            raise TestFailure("the test IPFS daemon did not start")
        self.api = json.loads(line)["api"]

    def post(self, port, target, body=None, headers=None):
        request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v0/{target}", data=body or b"", method="POST",
                                         headers=headers or {})
        with urllib.request.urlopen(request, timeout=30) as reply:
            return json.loads(reply.read())

    def add_unpinned(self, content):
        boundary = "zeltarboundary"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
                f"Content-Type: application/octet-stream\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
        answer = self.post(self.api, "add?cid-version=1&cid-base=base32&pin=false", body,
                           {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        return answer["Hash"]

    def pinned(self, cid):
        # Through the forwarder, which gives CIDv1 texts in base32 as the node writes them.
        return cid in self.post(self.port, "pin/ls?type=recursive").get("Keys", {})

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


class IPFSPendingPinsTest(FunctionalTest):
    def run_test(self):
        if not os.path.exists(os.path.join(DAEMON_DIR, "node_modules", "ipfs", "src", "cli.js")):
            raise TestFailure("the test IPFS daemon is not installed: run test/ipfs/install.sh")
        port = free_port()
        contents = [b"anchored while the daemon was down\n", b"anchored again, pinned after a restart\n"]
        daemon = IPFSDaemon(port)
        cids = [daemon.add_unpinned(content) for content in contents]
        daemon.stop()

        node = self.add_node([f"-ipfsapi=127.0.0.1:{port}"])
        node.start_and_wait()
        genesis = genesis_hash_from_log(node.log_text())
        assert_equal(node.stop()[0], 0)
        chain = ChainBuilder(genesis, expected_blocks=110)
        chain.extend(101)
        first = self.commit_block(chain, 0, cids[0])
        blocks_file = os.path.join(self.tmpdir, "first.dat")
        chain.write_file(blocks_file)

        # The daemon is down while the block connects: the failed pin is kept.
        node.start_and_wait([f"-loadblock={blocks_file}"])
        node.wait_for_tip(102)
        wait_until(lambda: len(node.rpc("listipfspending")) == 1, 60, "the failed pin listed")
        entry = node.rpc("listipfspending")[0]
        assert_equal((entry["source_kind"], entry["source_txid"], entry["first_seen_height"]), ("zlt1", first, 102))
        assert_in(f"[IPFSPin] failed to pin CID {cids[0]}", node.log_text())

        # It answers again: the on-demand catch-up pins it and it leaves the list.
        daemon = IPFSDaemon(port)
        daemon.add_unpinned(contents[0])
        node.rpc("repinzltsites")
        assert_equal(daemon.pinned(cids[0]), True, "pinned by repinzltsites")
        assert_equal(node.rpc("listipfspending"), [])
        daemon.stop()

        # Down again for the next block; the entry outlives a restart; the scheduled catch-up pins it.
        second = self.commit_block(chain, 1, cids[1])
        blocks_file = os.path.join(self.tmpdir, "second.dat")
        write_block_file(blocks_file, [chain.blocks[-1]])
        assert_equal(node.stop()[0], 0)
        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={blocks_file}"])
        node.wait_for_tip(103, mark)
        wait_until(lambda: len(node.rpc("listipfspending")) == 1, 60, "the second failed pin listed")
        assert_equal(node.stop()[0], 0)
        daemon = IPFSDaemon(port)
        daemon.add_unpinned(contents[1])
        mark = node.log_mark()
        node.start_and_wait()
        assert_equal([(e["source_kind"], e["source_txid"]) for e in node.rpc("listipfspending")], [("zlt1", second)])
        node.wait_for_log(f"[IPFSPin] catch-up: pinned CID {cids[1]}", mark, timeout=CATCH_UP_DEADLINE)
        assert_equal(daemon.pinned(cids[1]), True, "pinned after the restart")
        assert_equal(node.rpc("listipfspending"), [])
        assert_equal(node.stop()[0], 0)
        daemon.stop()

    def commit_block(self, chain, spent_height_index, cid_text):
        """A block whose coinbase commits to cid_text (zlt1) with an anchor transaction in the block
        that spends an early coinbase. The anchor's txid in hex."""
        spent = chain.blocks[spent_height_index].transactions[0]
        anchor = Transaction([(spent.txid(), 0, b"", 0xFFFFFFFF)], [(block_subsidy(spent_height_index + 1) - 1000, OP_TRUE)])
        cid = cid_bytes(cid_text)
        commitment = bytes([OP_RETURN]) + push_data(b"zlt1" + anchor.txid() + cid)
        height = chain.height + 1
        coinbase = coinbase_transaction(height, [(block_subsidy(height), OP_TRUE), (0, commitment)])
        block = Block(chain.tip_hash, [coinbase, anchor], chain.start_time + height).solve()
        chain.blocks.append(block)
        chain.tip_hash = block.hash()
        chain.height = height
        return anchor.txid()[::-1].hex()


def cid_bytes(text):
    """The byte form of a base32 CIDv1 text ("b" and RFC 4648 lower case, no padding)."""
    body = text[1:].upper()
    return base64.b32decode(body + "=" * (-len(body) % 8))


if __name__ == "__main__":
    IPFSPendingPinsTest().main()
