#!/usr/bin/python3
"""A peer that stops reading its socket and asks for much: an "inv" of 50,000 unknown block hashes
makes the node queue exactly one "getheaders", and a "getdata" of 50,000 blocks is served only
until the connection's send side pauses. While paused the node takes no further message from that
peer and its memory stays within the send buffer, yet an honest node that reads downloads the
whole chain from it meanwhile; once the flooder reads again, every block comes, and only then the
answer to its later "ping". On loopback: two zeltard processes and the Python v1 peer."""
import re
import struct
import time

from test_framework.p2p_addr_inv import (MSG_BLOCK, connect_inbound, hash_from_hex, inv_payload, numbered_hash, peer_id,
                                         resident_kb)
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, wait_until

HEIGHT = 200
ENTRIES = 50_000
SEND_BUFFER_KB = 1000
# Room above the send buffer: the request itself in its three forms (received, parsed, queued;
# 1.8 MB each), the honest peer's answers and the allocator. Queueing every block would take
# another 12 MB and more.
MEMORY_SLACK_KB = 8 * 1024
PING_NONCE = 0x1234_5678_9ABC_DEF0


class SendBufferFloodTest(FunctionalTest):
    def run_test(self):
        server = self.add_node(["-debug=net", f"-maxsendbuffer={SEND_BUFFER_KB}"], name="server")
        server.start_and_wait()
        server.generate(HEIGHT)
        hashes = [hash_from_hex(server.rpc("getblockhash", [h])) for h in range(1, HEIGHT + 1)]

        # A tiny receive window: the node's send side fills after a few blocks.
        flooder = connect_inbound(server, receive_buffer=4096)
        pid = peer_id(server, flooder)
        self.announce_unknown_blocks(server, flooder, pid)

        memory_before = resident_kb(server.process.pid)
        mark = server.log_mark()
        flooder.send_message("getdata", inv_payload([(MSG_BLOCK, hashes[i % HEIGHT]) for i in range(ENTRIES)]))
        server.wait_for_log(f"received getdata ({ENTRIES} invsz) peer={pid}", mark=mark)
        wait_until(lambda: self.blocks_sent(server, pid) > 0, what="serving started")
        flooder.send_message("ping", struct.pack("<Q", PING_NONCE))

        self.sync_honest_node(server)
        self.log("an honest node synced the whole chain while the flooder's answers wait")
        assert_equal(f"received: ping (8 bytes) peer={pid}" in server.log_since(mark), False, "no message taken while paused")
        growth = resident_kb(server.process.pid) - memory_before
        if growth > SEND_BUFFER_KB + MEMORY_SLACK_KB:
            raise TestFailure(f"resident memory grew by {growth} KiB while paused")
        self.log(f"resident memory grew by {growth} KiB while paused")

        counts = self.drain(flooder)
        assert_equal(counts.get("getheaders", 0), 1, "one getheaders in all")
        self.log(f"after reading again: {counts}")
        # The ping waited until the last block of the request had been queued.
        ping = f"received: ping (8 bytes) peer={pid}\n"
        server.wait_for_log(ping, mark=mark)
        log = server.log_since(mark)
        last_block = max(m.start() for m in re.finditer(rf"sending block \(\d+ bytes\) peer={pid}\n", log))
        assert_equal(last_block < log.index(ping), True, "the ping taken only after the last block")
        flooder.close()
        assert_equal(server.stop()[0], 0)

    def sync_honest_node(self, server):
        """A second zeltard that reads: it downloads the whole chain from the server."""
        honest = self.add_node([f"-connect=127.0.0.1:{server.p2p_port}"], name="honest")
        honest.start_and_wait()
        wait_until(lambda: honest.rpc("getblockcount") == HEIGHT, what="the honest node at the server's tip", timeout=120)
        assert_equal(honest.rpc("getbestblockhash"), server.rpc("getbestblockhash"))
        assert_equal(honest.stop()[0], 0)

    def announce_unknown_blocks(self, server, flooder, pid):
        mark = server.log_mark()
        entries = [(MSG_BLOCK, numbered_hash(i)) for i in range(ENTRIES)]
        flooder.send_message("inv", inv_payload(entries))
        last = entries[-1][1][::-1].hex()
        server.wait_for_log(f"getheaders ({HEIGHT}) {last} to peer={pid}", mark=mark, timeout=120)
        # The loop logs every entry before the request goes out; one request for the whole message.
        assert_equal(len(re.findall(rf"getheaders \(\d+\) \w+ to peer={pid}\n", server.log_since(mark))), 1, "one getheaders")
        self.log("one getheaders for 50,000 announced blocks")

    @staticmethod
    def blocks_sent(server, pid):
        peers = [p for p in server.rpc("getpeerinfo") if p["id"] == pid]
        return peers[0]["bytessent_per_msg"].get("block", 0) if peers else 0

    @staticmethod
    def drain(flooder):
        """Reads every block asked for; the message counts."""
        counts = {}
        deadline = time.monotonic() + 300
        while counts.get("block", 0) < ENTRIES:
            if time.monotonic() > deadline:
                raise TestFailure(f"not every block came: {counts}")
            command, _ = flooder.recv_message(timeout=60)
            counts[command] = counts.get(command, 0) + 1
        return counts


if __name__ == "__main__":
    SendBufferFloodTest().main()
