"""Header, block and compact-block message bodies for a Python peer, built from the block writer's
Block and Transaction objects: "headers" lists, "cmpctblock" with SipHash-2-4 short ids keyed by
the header and a nonce, "blocktxn", and the readers of the node's "getdata", "getheaders" and
"getblocktxn". Also a v1 peer past the handshake on an outbound connection of the node.
Standard library only."""
import hashlib
import struct
import time

from .block_reader import _Reader
from .block_writer import BLOCK_VERSION, REGTEST_BITS, compact_size, sha256d, target_from_bits
from .p2p_v1 import HEADER_SIZE, NODE_NETWORK, NODE_WITNESS, V1Peer
from .util import TestFailure, scaled

MSG_BLOCK = 2
MSG_WITNESS_FLAG = 1 << 30
MSG_WITNESS_BLOCK = MSG_BLOCK | MSG_WITNESS_FLAG
MSG_CMPCT_BLOCK = 4
MASK64 = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK64


def siphash24(k0, k1, data):
    """SipHash-2-4 of data with the 128-bit key (k0, k1)."""
    v0, v1, v2, v3 = k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573

    def rounds(v0, v1, v2, v3, count):
        for _ in range(count):
            v0 = (v0 + v1) & MASK64
            v1 = _rotl(v1, 13) ^ v0
            v0 = _rotl(v0, 32)
            v2 = (v2 + v3) & MASK64
            v3 = _rotl(v3, 16) ^ v2
            v0 = (v0 + v3) & MASK64
            v3 = _rotl(v3, 21) ^ v0
            v2 = (v2 + v1) & MASK64
            v1 = _rotl(v1, 17) ^ v2
            v2 = _rotl(v2, 32)
        return v0, v1, v2, v3

    tail = len(data) % 8
    words = [int.from_bytes(data[i:i + 8], "little") for i in range(0, len(data) - tail, 8)]
    words.append((len(data) & 0xFF) << 56 | int.from_bytes(data[len(data) - tail:], "little"))
    for m in words:
        v3 ^= m
        v0, v1, v2, v3 = rounds(v0, v1, v2, v3, 2)
        v0 ^= m
    v2 ^= 0xFF
    v0, v1, v2, v3 = rounds(v0, v1, v2, v3, 4)
    return v0 ^ v1 ^ v2 ^ v3


def short_id(header, nonce, wtxid):
    """The 6-byte id of a transaction in a compact block with this header and nonce."""
    key = hashlib.sha256(header + struct.pack("<Q", nonce)).digest()
    k0, k1 = struct.unpack("<QQ", key[:16])
    return siphash24(k0, k1, wtxid) & 0xFFFFFFFFFFFF


def cmpctblock_payload(block, nonce=1, short_ids=None):
    """The coinbase prefilled, every other transaction as its short id (or the ids given)."""
    header = block.header()
    ids = short_ids if short_ids is not None else [short_id(header, nonce, tx.wtxid()) for tx in block.transactions[1:]]
    out = header + struct.pack("<Q", nonce) + compact_size(len(ids)) + b"".join(struct.pack("<Q", i)[:6] for i in ids)
    return out + compact_size(1) + compact_size(0) + block.transactions[0].serialize()


def header_chain(prev_hash, start_time, count, salt=0):
    """count regtest headers (80 bytes each) on prev_hash, one second apart; salt makes the chain
    its own. Only headers: the merkle roots commit to nothing."""
    target = target_from_bits(REGTEST_BITS)
    headers = []
    for i in range(count):
        merkle = hashlib.sha256(struct.pack("<QQ", salt, i)).digest()
        prefix = struct.pack("<i", BLOCK_VERSION) + prev_hash + merkle + struct.pack("<II", start_time + i, REGTEST_BITS)
        nonce = 0
        while int.from_bytes(sha256d(prefix + struct.pack("<I", nonce)), "little") > target:
            nonce += 1
        header = prefix + struct.pack("<I", nonce)
        headers.append(header)
        prev_hash = sha256d(header)
    return headers


def raw_headers_payload(headers):
    return compact_size(len(headers)) + b"".join(h + b"\x00" for h in headers)


def parse_getheaders_locator(payload):
    r = _Reader(payload)
    r.take(4)
    return [r.take(32) for _ in range(r.compact_size())]


def blocktxn_payload(block_hash, transactions):
    return block_hash + compact_size(len(transactions)) + b"".join(tx.serialize() for tx in transactions)


def parse_inventory(payload):
    r = _Reader(payload)
    return [(r.unpack("<I"), r.take(32)) for _ in range(r.compact_size())]


def parse_getblocktxn(payload):
    """(block hash, absolute indexes) from the differential form."""
    r = _Reader(payload)
    block_hash = r.take(32)
    indexes, shift = [], 0
    for _ in range(r.compact_size()):
        index = shift + r.compact_size()
        indexes.append(index)
        shift = index + 1
    return block_hash, indexes


class BlockPeer:
    """A v1 peer that the node reached through -addnode, past "version" and "verack"."""

    def __init__(self, port):
        self.port = port
        self.listener = V1Peer(port)
        self.conn = None

    def connect(self, height=0, timeout=60.0):
        self.conn = self.listener.accept(timeout)
        command, _ = self.conn.recv_message()
        if command != "version":
            raise TestFailure(f"{command} before version")
        # We serve blocks with witness data, so the node may ask us for them.
        self.conn.handshake(height=height, services=NODE_NETWORK | NODE_WITNESS)
        return self

    def send(self, command, payload=b""):
        self.conn.send_message(command, payload)

    def wait_for(self, command, timeout=30.0, accept=lambda payload: True):
        """The payload of the next message of this type that `accept` takes; others are skipped
        (pings answered, so the node keeps the connection)."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TestFailure(f"no {command} within {scaled(timeout)} s")
            got, payload = self.conn.recv_message(timeout=remaining / max(scaled(1.0), 1e-9))
            if got == "ping":
                self.send("pong", payload)
            if got == command and accept(payload):
                return payload

    def sync(self, node, number, timeout=60.0):
        """Returns, once the node (run with -debug=net) has handled everything sent before, the
        messages it sent until then: it handles one peer's messages in order and logs a type it
        does not know."""
        self.send(f"zsync{number}")
        node.wait_for_log(f'Unknown message type "zsync{number}"', timeout=timeout)
        self.conn.pending()
        messages = []
        while len(self.conn.buffer) >= HEADER_SIZE and len(self.conn.buffer) >= HEADER_SIZE + struct.unpack("<I", self.conn.buffer[16:20])[0]:
            messages.append(self.conn.recv_message())
        return messages

    def close(self):
        if self.conn:
            self.conn.close()
        self.listener.close()
