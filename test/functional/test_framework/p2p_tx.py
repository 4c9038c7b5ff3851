"""Inbound v1 peers that hand the node transactions and time its answers to pings: the connection
to the node's P2P port with the version handshake, the "tx", "ping" and "pong" bodies, and reading
past the messages a test does not wait for. Standard library only; every read has a deadline."""
import socket
import struct
import time

from .p2p_v1 import V1Connection, version_payload
from .util import TestFailure, scaled, timed_out, timeout_factor


def connect_inbound(node, user_agent, nonce, timeout=30.0):
    """A connection to the node's P2P port past the handshake: our version, the node's version and
    verack, then our verack."""
    sock = socket.create_connection(("127.0.0.1", node.p2p_port), timeout=scaled(timeout))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn = V1Connection(sock)
    conn.send_message("version", version_payload(nonce=nonce, user_agent=user_agent))
    seen = set()
    deadline = time.monotonic() + scaled(timeout)
    while not {"version", "verack"} <= seen:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise timed_out(scaled(timeout), "the node's version and verack")
        command, _ = conn.recv_message(timeout=remaining / timeout_factor())
        seen.add(command)
    conn.send_message("verack")
    return conn


def tx_payload(tx):
    return tx.serialize(with_witness=True)


def nonce_payload(nonce):
    return struct.pack("<Q", nonce)


def read_nonce(payload):
    if len(payload) != 8:
        raise TestFailure(f"a {len(payload)}-byte nonce payload")
    return struct.unpack("<Q", payload)[0]


def recv_command(conn, command, timeout=30.0):
    """The payload of the next message of that command; the node's other messages are skipped, and
    its pings answered so that it keeps us."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise timed_out(scaled(timeout), f'a "{command}" from the node')
        got, payload = conn.recv_message(timeout=remaining / timeout_factor())
        if got == command:
            return payload
        if got == "ping":
            conn.send_message("pong", payload)


def peer_id(node, user_agent):
    """The node's id of the inbound peer that introduced itself with user_agent."""
    for peer in node.rpc("getpeerinfo"):
        if peer["subver"] == user_agent:
            return peer["id"]
    raise TestFailure(f"no peer {user_agent}")


def drain(conn):
    """Drops what the node has sent so far without waiting, so that its send buffer never fills."""
    conn.pending()
    conn.buffer = b""
