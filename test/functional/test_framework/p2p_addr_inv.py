"""Address and inventory messages for the v1 test peer: "addr" and "inv"/"getdata" bodies, an
inbound connection to a zeltard past the version handshake, and the node's resident memory.
Standard library only; every wait is bounded by a deadline."""
import socket
import struct

from .block_writer import compact_size
from .p2p_v1 import NODE_NETWORK, V1Connection, connect
from .util import TestFailure, scaled

MSG_TX = 1
MSG_BLOCK = 2
MSG_WTX = 5


def routable_ipv4(n):
    """A public IPv4 address of its own for every n below 2**22, spread over many /16 groups."""
    return bytes([20 + (n >> 16), n & 0xFF, (n >> 8) & 0xFF, 1])


def addr_payload(ips, timestamp, port=8333, services=NODE_NETWORK):
    """An "addr" body (legacy form): count, then time, services, IPv4-mapped address, big-endian port."""
    body = bytearray(compact_size(len(ips)))
    for ip in ips:
        body += struct.pack("<IQ", timestamp, services) + b"\0" * 10 + b"\xff\xff" + ip + struct.pack(">H", port)
    return bytes(body)


def inv_payload(entries):
    """An "inv", "getdata" or "notfound" body from (type, 32-byte hash) pairs."""
    body = bytearray(compact_size(len(entries)))
    for kind, hash_bytes in entries:
        body += struct.pack("<I", kind) + hash_bytes
    return bytes(body)


def numbered_hash(n, salt=0x5A):
    """A 32-byte hash no block or transaction has."""
    return struct.pack("<I", n) + b"\0" * 27 + bytes([salt])


def hash_from_hex(text):
    """The wire form (little-endian) of a hash shown as hex."""
    return bytes.fromhex(text)[::-1]


def connect_inbound(node, receive_buffer=None, timeout=30.0):
    """An inbound connection to the node past the handshake. With receive_buffer the socket's
    receive buffer is made that small before connecting, so that a peer that stops reading fills
    the node's send side quickly."""
    if receive_buffer is None:
        conn = connect(node.p2p_port, timeout)
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.settimeout(scaled(timeout))
        sock.connect(("127.0.0.1", node.p2p_port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = V1Connection(sock)
    conn.handshake()
    return conn


def peer_id(node, conn):
    """The node's id for the connection, found by our local port."""
    port = conn.sock.getsockname()[1]
    for peer in node.rpc("getpeerinfo"):
        if peer["addr"] == f"127.0.0.1:{port}":
            return peer["id"]
    raise TestFailure(f"no peer from port {port}")


def resident_kb(pid, figure="VmRSS"):
    """The process's resident set size in KiB, or its peak for figure "VmHWM"."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(figure + ":"):
                return int(line.split()[1])
    raise TestFailure(f"no {figure} line")
