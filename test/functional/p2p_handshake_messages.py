#!/usr/bin/python3
"""The node against a Python v1 peer on loopback: our answers to a peer's version come in protocol
order; a thousand messages of every type in every wrong stage, with truncated, oversized and
random payloads and random type names, each give their log line while the node stays up and the
peer connected; a peer that sends a 50,000-entry "getdata" and hangs up at once is finalised; and
a thousand inbound connections echoing the nonce of the node's own unanswered handshake are each
refused as a connection to itself, their info line charged to the logger's per-location budget."""
import os
import random
import struct

from test_framework.p2p_v1 import (NODE_NETWORK, NODE_WITNESS, PROTOCOL_VERSION, PeerClosed, V1Peer, compact_size, connect, filter_to_safe_chars,
                                   parse_version, version_payload)
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, free_port, wait_until

ALL_TYPES = ["version", "verack", "addr", "addrv2", "sendaddrv2", "inv", "getdata", "merkleblock", "getblocks", "getheaders", "tx",
             "headers", "block", "getaddr", "mempool", "ping", "pong", "notfound", "filterload", "filteradd", "filterclear",
             "sendheaders", "feefilter", "sendcmpct", "cmpctblock", "getblocktxn", "blocktxn", "getcfilters", "cfilter",
             "getcfheaders", "cfheaders", "getcfcheckpt", "cfcheckpt", "wtxidrelay", "sendtxrcncl"]
HANDSHAKE_TYPES = ["verack", "sendheaders", "sendcmpct", "wtxidrelay", "sendaddrv2", "sendtxrcncl"]
# Sent by nodes but never handled on receipt, like any name outside the protocol.
SEND_ONLY_TYPES = ["alert", "merkleblock", "cfilter", "cfheaders", "cfcheckpt"]
SERVICES = NODE_NETWORK | NODE_WITNESS
# The logger's per-location budget per window.
RATELIMIT_MAX_BYTES = 1_048_576
SELF_CONNECTIONS = 1000
BATCH = 10


class HandshakeMessagesTest(FunctionalTest):
    def run_test(self):
        self.rng = random.Random(20261220)
        self.listener = V1Peer(free_port())
        try:
            # The added peer is our own listener, which never answers: the node's handshake with it
            # stays open, and its nonce is what the self-connections echo.
            node = self.add_node(["-debug=net", "-v2transport=0", "-txreconciliation=1", "-peertimeout=600",
                                  f"-addnode=127.0.0.1:{self.listener.port}"], name="node")
            node.start_and_wait()
            outbound = self.listener.accept()
            command, payload = outbound.recv_message()
            assert_equal(command, "version", "the node opens its outbound connection")
            own_nonce = parse_version(payload)["nonce"]

            self.answers_in_order(node)
            self.every_wrong_stage(node)
            self.large_getdata_then_hang_up(node)
            self.self_connections(node, own_nonce)
            outbound.close()
        finally:
            self.listener.close()
        assert_equal(node.stop()[0], 0)

    def connect_new_peer(self, node):
        """A connection and the id the node gave it."""
        before = max([p["id"] for p in node.rpc("getpeerinfo")], default=-1)
        conn = connect(node.p2p_port)
        ids = []
        wait_until(lambda: ids.extend(p["id"] for p in node.rpc("getpeerinfo") if p["inbound"] and p["id"] > before) or ids,
                   what="the new peer listed")
        return conn, ids[0]

    def answers_in_order(self, node):
        conn = connect(node.p2p_port)
        conn.send_message("version", version_payload(services=SERVICES))
        payloads = conn.expect_messages(["version", "wtxidrelay", "sendaddrv2", "sendtxrcncl", "verack"])
        assert_equal(parse_version(payloads[0])["version"], PROTOCOL_VERSION, "our version")
        assert_equal(len(payloads[3]), 12, "sendtxrcncl: version and salt")
        assert_equal(struct.unpack("<I", payloads[3][:4])[0], 1, "reconciliation version")
        assert_equal([payloads[1], payloads[2], payloads[4]], [b"", b"", b""], "empty payloads")
        conn.send_message("verack")
        assert_equal(conn.expect_messages(["sendcmpct"])[0], b"\0" + struct.pack("<Q", 2), "no high bandwidth, version 2")
        node.wait_for_log("[net] New inbound peer connected: transport: v1, version: 70016")
        conn.close()
        self.log("version, wtxidrelay, sendaddrv2, sendtxrcncl, verack; then sendcmpct")

    def random_name(self):
        while True:
            name = "".join(self.rng.choice("abcdefghijklmnopqrstuvwxyz0123456789<>{}|~") for _ in range(self.rng.randint(1, 12)))
            if name not in ALL_TYPES and name not in SEND_ONLY_TYPES:
                return name

    def random_payload(self):
        return os.urandom(self.rng.choice([0, 1, 3, 8, 33, 200]))

    def every_wrong_stage(self, node):
        mark = node.log_mark()
        conn, peer_id = self.connect_new_peer(node)
        expected = {}
        sent = [0]

        def send(command, payload, line):
            conn.send_message(command, payload)
            sent[0] += 1
            if line is not None:
                expected[line] = expected.get(line, 0) + 1

        # Before "version": every other type, and names the protocol does not know.
        before_version = [t for t in ALL_TYPES if t != "version"] + SEND_ONLY_TYPES
        for i in range(400):
            command = before_version[i % len(before_version)] if i % 4 else self.random_name()
            send(command, self.random_payload(),
                 f'non-version message before version handshake. Message "{filter_to_safe_chars(command)}" from peer={peer_id}')

        send("version", version_payload(services=SERVICES), None)
        conn.expect_messages(["version", "wtxidrelay", "sendaddrv2", "sendtxrcncl", "verack"])

        # Between version and verack: everything but the handshake's own messages is refused;
        # a truncated "sendcmpct" throws while it is read.
        not_yet = [t for t in ALL_TYPES if t not in HANDSHAKE_TYPES and t != "version"] + SEND_ONLY_TYPES
        for i in range(400):
            if i % 10 == 0:
                size = self.rng.randint(0, 8)
                send("sendcmpct", os.urandom(size),
                     f"ProcessMessages(sendcmpct, {size} bytes): Exception 'DataStream::read(): end of data' (")
                continue
            command = not_yet[i % len(not_yet)] if i % 3 else self.random_name()
            send(command, self.random_payload(), f'Unsupported message "{filter_to_safe_chars(command)}" prior to verack from peer={peer_id}')
        # Longer than the message needs: the rest is simply not read.
        send("sendheaders", os.urandom(100), None)
        send("verack", b"", None)
        assert_equal(conn.expect_messages(["sendcmpct"])[0], b"\0" + struct.pack("<Q", 2), "our sendcmpct after the verack")

        # After verack: a second version and verack, unknown and send-only types, truncated and
        # oversized feature messages.
        for i in range(196):
            kind = i % 5
            if kind == 0:
                send("version", version_payload(services=SERVICES), f"redundant version message from peer={peer_id}")
            elif kind == 1:
                send("verack", self.random_payload(), f"ignoring redundant verack message from peer={peer_id}")
            elif kind == 2:
                command = SEND_ONLY_TYPES[i % len(SEND_ONLY_TYPES)]
                send(command, self.random_payload(), f'Unknown message type "{command}" from peer={peer_id}')
            elif kind == 3:
                command = self.random_name()
                send(command, self.random_payload(), f'Unknown message type "{filter_to_safe_chars(command)}" from peer={peer_id}')
            else:
                send("sendcmpct", b"\1" + b"\2" * 20, None)
        last = f"zzzlast{peer_id}"
        send(last, b"", f'Unknown message type "{last}" from peer={peer_id}')
        assert_equal(sent[0], 1000, "messages sent")

        node.wait_for_log(f'Unknown message type "{last}"', mark, timeout=120)
        log = node.log_since(mark)
        for line, count in expected.items():
            assert_equal(log.count(line), count, line)
        assert_equal(peer_id in [p["id"] for p in node.rpc("getpeerinfo")], True, "the peer is still connected")
        conn.close()
        self.log(f"{sum(expected.values())} messages in wrong stages, each logged; the peer stayed")

    def large_getdata_then_hang_up(self, node):
        conn, peer_id = self.connect_new_peer(node)
        conn.handshake(services=SERVICES)
        wait_until(lambda: any(p["id"] == peer_id and p["version"] == PROTOCOL_VERSION for p in node.rpc("getpeerinfo")), what="handshake")
        mark = node.log_mark()
        entries = b"".join(struct.pack("<I", 1) + os.urandom(32) for _ in range(50_000))
        conn.send_message("getdata", compact_size(50_000) + entries)
        conn.close()
        node.wait_for_log(f"Cleared nodestate for peer={peer_id}\n", mark, timeout=120)
        assert_equal(peer_id in [p["id"] for p in node.rpc("getpeerinfo")], False, "the peer is gone")
        self.log("a 50,000-entry getdata and a hang-up: the peer was finalised")

    def self_connections(self, node, own_nonce):
        mark = node.log_mark()
        refused = 0
        while refused < SELF_CONNECTIONS:
            batch = [connect(node.p2p_port) for _ in range(min(BATCH, SELF_CONNECTIONS - refused))]
            for conn in batch:
                conn.send_message("version", version_payload(nonce=own_nonce, services=SERVICES))
            for conn in batch:
                try:
                    command, _ = conn.recv_message()
                    raise TestFailure(f"the node answered a connection to itself with {command}")
                except PeerClosed:
                    pass
                conn.close()
                refused += 1
        log = node.log_since(mark)
        lines = [line for line in log.splitlines() if "connected to self at 127.0.0.1:" in line]
        # Each line is charged to one location's budget; a thousand stay far below it.
        assert_equal(len(lines), SELF_CONNECTIONS, "info lines")
        assert_equal(sum(len(line) + 1 for line in lines) < RATELIMIT_MAX_BYTES, True, "within the per-location budget")
        assert_equal(node.rpc("getconnectioncount") >= 0, True, "the node still answers")
        self.log(f"{SELF_CONNECTIONS} connections to itself refused")


if __name__ == "__main__":
    HandshakeMessagesTest().main()
