#!/usr/bin/python3
"""The harness's own checks of how the v1 peer sees a connection the other side drops, against a
loopback socket standing in for the node: an end of stream, a reset (closed with our bytes still
unread, or with a zero linger) and a write after the reset all count as closed, for reads,
writes, the announcement peer's wait_closed and the non-blocking pending()."""
import os
import select
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from test_framework.p2p_announce import AnnouncePeer  # noqa: E402
from test_framework.p2p_v1 import PeerClosed, V1Connection, frame  # noqa: E402
from test_framework.util import TestFailure  # noqa: E402


def end_of_stream(server):
    # Everything read first, so the close is a plain end of stream.
    server.settimeout(10)
    taken = b""
    while len(taken) < len(frame("ping", b"\0" * 8)):
        taken += server.recv(64)
    server.close()


def reset_with_unread_bytes(server):
    # The client's message is still unread: closing sends a reset, as the node does on a drop.
    select.select([server], [], [], 10)
    server.close()


def reset_by_zero_linger(server):
    server.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    server.close()


CLOSES = {"end of stream": end_of_stream, "reset with unread bytes": reset_with_unread_bytes,
          "reset by zero linger": reset_by_zero_linger}


class DroppedConnection(unittest.TestCase):
    def setUp(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.opened = []

    def tearDown(self):
        for conn in self.opened:
            conn.close()
        self.listener.close()

    def connection(self):
        """A connection with one message of ours sent, and the stand-in's end of it."""
        conn = V1Connection(socket.create_connection(self.listener.getsockname(), timeout=10))
        self.opened.append(conn)
        server, _ = self.listener.accept()
        self.opened.append(server)
        conn.send_message("ping", b"\0" * 8)
        return conn, server

    @staticmethod
    def drop(conn, server, close):
        close(server)
        select.select([conn.sock], [], [], 10)

    def test_reads_see_every_close_as_closed(self):
        for name, close in CLOSES.items():
            with self.subTest(name):
                conn, server = self.connection()
                self.drop(conn, server, close)
                with self.assertRaises(PeerClosed):
                    conn.recv_message(timeout=10)

    def test_wait_closed_returns_on_every_close(self):
        for name, close in CLOSES.items():
            with self.subTest(name):
                conn, server = self.connection()
                peer = AnnouncePeer.__new__(AnnouncePeer)
                peer.conn, peer.received, peer.taken = conn, [], set()
                server.sendall(frame("inv", b"\0"))
                peer.wait_for("inv", timeout=10)
                self.drop(conn, server, close)
                peer.wait_closed(timeout=10)

    def test_writes_after_a_reset_are_closed(self):
        conn, server = self.connection()
        self.drop(conn, server, reset_by_zero_linger)
        # The first write may still be taken by the kernel; one of a few must fail.
        with self.assertRaises(PeerClosed):
            for _ in range(10):
                conn.send_message("pong", b"\0" * 8)

    def test_pending_on_a_reset_connection_gives_what_is_buffered(self):
        conn, server = self.connection()
        conn.buffer = b"kept"
        self.drop(conn, server, reset_by_zero_linger)
        self.assertEqual(conn.pending(), b"kept")

    def test_a_silent_peer_is_a_time_out_not_a_close(self):
        conn, _server = self.connection()
        with self.assertRaises(TestFailure) as caught:
            conn.recv_message(timeout=0.2)
        self.assertNotIsInstance(caught.exception, PeerClosed)
        self.assertIn("timed out", str(caught.exception))

if __name__ == "__main__":
    unittest.main()
