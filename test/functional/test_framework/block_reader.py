"""Blocks and transactions read back from the node's hex, and headers ground again after a change.

read_block turns the hex of a serialized block (with witness data, as generateblock's "hex") into
the block writer's Block and Transaction objects, so a test can read the coinbase's txid and
outputs, change a field and serialize the block again. regrind recomputes the merkle root when
asked and searches the nonce again from 0 (about two tries at regtest difficulty);
missing_nonce picks a nonce whose hash misses the target.
"""
import struct

from .block_writer import Block, Transaction, merkle_root, sha256d, target_from_bits


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("truncated serialization")
        part = self.data[self.pos:self.pos + n]
        self.pos += n
        return part

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def compact_size(self):
        first = self.take(1)[0]
        if first < 253:
            return first
        return self.unpack({253: "<H", 254: "<I", 255: "<Q"}[first])

    def var_bytes(self):
        return self.take(self.compact_size())


def _read_transaction(reader):
    version = reader.unpack("<i")
    count = reader.compact_size()
    with_witness = count == 0
    if with_witness:
        if reader.take(1) != b"\x01":
            raise ValueError("unknown transaction flags")
        count = reader.compact_size()
    inputs = []
    for _ in range(count):
        prev_txid = reader.take(32)
        index = reader.unpack("<I")
        script = reader.var_bytes()
        inputs.append((prev_txid, index, script, reader.unpack("<I")))
    outputs = []
    for _ in range(reader.compact_size()):
        value = reader.unpack("<q")
        outputs.append((value, reader.var_bytes()))
    witnesses = [[reader.var_bytes() for _ in range(reader.compact_size())] for _ in inputs] if with_witness else None
    return Transaction(inputs, outputs, version=version, locktime=reader.unpack("<I"), witnesses=witnesses)


def read_transaction(hex_text):
    reader = _Reader(bytes.fromhex(hex_text))
    tx = _read_transaction(reader)
    if reader.pos != len(reader.data):
        raise ValueError("bytes after the transaction")
    return tx


def read_block(hex_text):
    """The block of a hex text; the header fields are kept as read, the merkle root included."""
    reader = _Reader(bytes.fromhex(hex_text))
    version = reader.unpack("<i")
    prev_hash = reader.take(32)
    merkle = reader.take(32)
    ntime, bits, nonce = struct.unpack("<III", reader.take(12))
    transactions = [_read_transaction(reader) for _ in range(reader.compact_size())]
    if reader.pos != len(reader.data):
        raise ValueError("bytes after the block")
    block = Block(prev_hash, transactions, ntime, bits=bits, version=version)
    block.merkle = merkle
    block.nonce = nonce
    return block


def regrind(block, recompute_merkle=False):
    """Searches the nonce again after a change; with recompute_merkle the root follows the transactions first."""
    if recompute_merkle:
        block.merkle = merkle_root([tx.txid() for tx in block.transactions])
    return block.solve()


def missing_nonce(block):
    """Sets the first nonce from 0 whose header hash is above the target."""
    target = target_from_bits(block.bits)
    nonce = 0
    while int.from_bytes(sha256d(block.header(nonce)), "little") <= target:
        nonce += 1
    block.nonce = nonce
    return block
