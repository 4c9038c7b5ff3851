#!/usr/bin/python3
"""Cheap header chains cannot fill the node's memory: with -minimumchainwork above the work of the
Python peer's chain, full "headers" messages are only pre-synchronised (nothing enters the block
index, the node's memory stays flat over 200,000 headers), a message that is not full is ignored,
a re-download that does not match the pre-synchronised chain is dropped at a commitment, and a
chain that does reach the minimum is accepted once it has been downloaded a second time.
Two processes on loopback: zeltard and the Python peer, which the node reached with -addnode."""
import time

from test_framework.block_writer import sha256d
from test_framework.p2p_blocks import BlockPeer, header_chain, parse_getheaders_locator, raw_headers_payload
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, free_port, scaled

PER_MESSAGE = 2_000
FLOOD = 200_000
# Regtest headers carry 2 units of work each; genesis counts as one of them.
FLOOD_MIN_WORK = 2 * (FLOOD * 2)
REACHABLE = 6_000
REACHABLE_MIN_WORK = 2 * (5_800 + 1)
RSS_GROWTH_LIMIT_KB = 20_000


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise TestFailure("no VmRSS")


class HeadersDosTest(FunctionalTest):
    def run_test(self):
        probe = self.add_node(name="node")
        probe.start_and_wait()
        self.genesis = bytes.fromhex(probe.rpc("getblockhash", [0]))[::-1]
        self.genesis_time = probe.rpc("getblockheader", [probe.rpc("getblockhash", [0])])["time"]
        assert_equal(probe.stop()[0], 0)
        self.nonce = 0
        self.low_work_flood(probe)
        self.redownload(probe)

    def start(self, node, min_work):
        self.node = node
        peer = BlockPeer(free_port())
        node.start_and_wait(["-debug=net", "-v2transport=0", f"-minimumchainwork={min_work:x}", f"-addnode=127.0.0.1:{peer.port}"])
        return peer.connect()

    def sync(self, peer):
        """The node's messages until it has handled everything sent before."""
        self.nonce += 1
        return peer.sync(self.node, self.nonce)

    def tips(self, node):
        return [(tip["height"], tip["hash"]) for tip in node.rpc("getchaintips")]

    def low_work_flood(self, node):
        peer = self.start(node, FLOOD_MIN_WORK)
        try:
            tips = self.tips(node)
            chain = header_chain(self.genesis, self.genesis_time + 1, FLOOD, salt=1)
            peer.send("headers", raw_headers_payload(chain[:10]))
            node.wait_for_log("Ignoring low-work chain (height=10) from peer=")

            baseline = None
            for start in range(0, FLOOD, PER_MESSAGE):
                peer.send("headers", raw_headers_payload(chain[start:start + PER_MESSAGE]))
                if start == 10 * PER_MESSAGE:
                    self.sync(peer)
                    baseline = rss_kb(node.process.pid)
            self.sync(peer)
            grown = rss_kb(node.process.pid) - baseline
            assert_in("Initial headers sync started with peer=", node.log_text(), "the pre-sync")
            assert_equal(self.tips(node), tips, "nothing entered the block index")
            if grown > RSS_GROWTH_LIMIT_KB:
                raise TestFailure(f"memory grew by {grown} kB over {FLOOD - 10 * PER_MESSAGE} pre-synced headers")
            self.log(f"{FLOOD} low-work headers pre-synced, index unchanged, memory grew {grown} kB")
        finally:
            peer.close()
        assert_equal(node.stop()[0], 0)

    def answer(self, peer, chain, positions, payload):
        """Sends the headers after the locator's first hash when `chain` holds it (genesis too)."""
        locator = parse_getheaders_locator(payload)
        index = -1 if locator and locator[0] == self.genesis else positions.get(locator[0] if locator else b"")
        if index is not None:
            peer.send("headers", raw_headers_payload(chain[index + 1:index + 1 + PER_MESSAGE]))

    def serve_headers(self, peer, chain, until, first_request=None, timeout=120.0):
        """Answers the node's "getheaders" from `chain`, starting with `first_request` when given,
        until `until()` holds."""
        positions = {sha256d(h): i for i, h in enumerate(chain)}
        if first_request is not None:
            self.answer(peer, chain, positions, first_request)
        deadline = time.monotonic() + scaled(timeout)
        while not until():
            if time.monotonic() > deadline:
                raise TestFailure("the node did not get there")
            try:
                payload = peer.wait_for("getheaders", timeout=2.0)
            except TestFailure:
                continue
            self.answer(peer, chain, positions, payload)

    def redownload(self, node):
        peer = self.start(node, REACHABLE_MIN_WORK)
        try:
            tips = self.tips(node)
            honest = header_chain(self.genesis, self.genesis_time + 1, REACHABLE, salt=2)
            # Every header differs from the honest one; a one-bit commitment every so many headers
            # catches it within the first few.
            forged = header_chain(self.genesis, self.genesis_time + 1, REACHABLE, salt=3)
            mark = node.log_mark()
            for start in range(0, REACHABLE, PER_MESSAGE):
                peer.send("headers", raw_headers_payload(honest[start:start + PER_MESSAGE]))
            requests = [payload for command, payload in self.sync(peer) if command == "getheaders"]
            assert_in("reached sufficient work", node.log_since(mark), "the pre-sync reached the minimum")
            # The last request is the re-download's first.
            self.serve_headers(peer, forged, lambda: "commitment mismatch" in node.log_since(mark), first_request=requests[-1])
            self.sync(peer)
            assert_equal(self.tips(node), tips, "no forged header was accepted")
            self.log("a re-download unlike the pre-synced chain ended at a commitment")

            mark = node.log_mark()
            peer.send("headers", raw_headers_payload(honest[:PER_MESSAGE]))
            tip_hash = sha256d(honest[-1])[::-1].hex()
            self.serve_headers(peer, honest, lambda: any(h == tip_hash for _, h in self.tips(node)))
            assert_in((REACHABLE, tip_hash), self.tips(node))
            self.log("a chain reaching the minimum was accepted after its re-download")
        finally:
            peer.close()
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    HeadersDosTest().main()
