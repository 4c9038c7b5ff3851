"""Regtest blocks made in Python and written as a block file that -loadblock imports.

A block here is coinbase-only: its input script starts with the height as the node's own script
number push, its first output pays the subsidy to OP_TRUE (anyone can spend it), and it carries
no witness, so no witness commitment is needed. Headers use version 0x20000000 and bits 0x207fffff
and the nonce is ground until the double SHA-256 of the header meets the target (about two tries).
A file record is the regtest message start "ZLRT", the block size as 32-bit little-endian, then
the block. Times are one second apart and end shortly before now, so the tip counts as recent.
A chain's file starts with the genesis block, as the node's own first block file does, so it
imports alike into a fresh directory and into one that already holds the genesis block.

ChainBuilder.make_block builds on any block built so far (branches) with a chosen version, time and
nonce, and may carry transactions that spend mature outputs of the two anyone-can-spend forms: the
bare script 51 (OP_TRUE, empty input script) and its pay-to-witness-script-hash form (witness stack
[51]). A block with witness data carries the witness commitment, the coinbase's witness being the
32-zero reserved value.
"""
import hashlib
import re
import struct
import time

REGTEST_MESSAGE_START = b"ZLRT"
REGTEST_BITS = 0x207FFFFF
BLOCK_VERSION = 0x20000000
COIN = 100_000_000
REGTEST_HALVING_INTERVAL = 150
OP_0 = 0x00
OP_TRUE = b"\x51"
OP_RETURN = 0x6A
OP_PUSHDATA1 = 0x4C
OP_PUSHDATA2 = 0x4D

_TIP_LINE = re.compile(r"new best=([0-9a-f]{64}) height=(\d+)")
_GENESIS_LINES = (_TIP_LINE, re.compile(r"Loaded best chain: hashBestChain=([0-9a-f]{64}) height=(\d+)"))


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def push_number(n):
    """The push that CScript() << n writes: OP_0, OP_1..OP_16, else minimal sign-magnitude bytes."""
    if n == 0:
        return bytes([OP_0])
    if 1 <= n <= 16:
        return bytes([0x50 + n])
    negative = n < 0
    magnitude = abs(n)
    data = bytearray()
    while magnitude:
        data.append(magnitude & 0xFF)
        magnitude >>= 8
    if data[-1] & 0x80:
        data.append(0x80 if negative else 0)
    elif negative:
        data[-1] |= 0x80
    return bytes([len(data)]) + bytes(data)


def push_data(data):
    if len(data) < OP_PUSHDATA1:
        return bytes([len(data)]) + data
    if len(data) <= 0xFF:
        return bytes([OP_PUSHDATA1, len(data)]) + data
    return bytes([OP_PUSHDATA2]) + struct.pack("<H", len(data)) + data


def zlt2_commit_script(anchor_txid, pad_id, encrypted_cid):
    """OP_RETURN and one push of "zlt2", the anchor txid (stored order), the pad id and the encrypted CID."""
    if len(anchor_txid) != 32 or len(pad_id) != 8 or not 34 <= len(encrypted_cid) <= 36:
        raise ValueError("zlt2 layout: 32-byte txid, 8-byte pad id, 34 to 36 bytes of encrypted CID")
    return bytes([OP_RETURN]) + push_data(b"zlt2" + anchor_txid + pad_id + encrypted_cid)


def block_subsidy(height):
    halvings = height // REGTEST_HALVING_INTERVAL
    return 0 if halvings >= 64 else (50 * COIN) >> halvings


def target_from_bits(bits):
    return (bits & 0x007FFFFF) << (8 * ((bits >> 24) - 3))


class Transaction:
    """The txid covers the form without witness; serialize() adds the witness when any input has one."""

    def __init__(self, inputs, outputs, version=2, locktime=0, witnesses=None):
        self.inputs = inputs  # (previous txid in stored order, index, script, sequence)
        self.outputs = outputs  # (value, script)
        self.version = version
        self.locktime = locktime
        self.witnesses = witnesses or [[] for _ in inputs]  # one stack (list of bytes) per input

    def has_witness(self):
        return any(self.witnesses)

    def serialize(self, with_witness=True):
        with_witness = with_witness and self.has_witness()
        out = struct.pack("<i", self.version) + (b"\x00\x01" if with_witness else b"") + compact_size(len(self.inputs))
        for prev_txid, index, script, sequence in self.inputs:
            out += prev_txid + struct.pack("<I", index) + compact_size(len(script)) + script + struct.pack("<I", sequence)
        out += compact_size(len(self.outputs))
        for value, script in self.outputs:
            out += struct.pack("<q", value) + compact_size(len(script)) + script
        if with_witness:
            for stack in self.witnesses:
                out += compact_size(len(stack)) + b"".join(compact_size(len(item)) + item for item in stack)
        return out + struct.pack("<I", self.locktime)

    def txid(self):
        return sha256d(self.serialize(with_witness=False))

    def wtxid(self):
        return sha256d(self.serialize())

    def hex(self):
        return self.serialize().hex()

    def txid_hex(self):
        """The txid as the node shows it (reversed bytes)."""
        return self.txid()[::-1].hex()

    def wtxid_hex(self):
        return self.wtxid()[::-1].hex()

    def weight(self):
        return len(self.serialize(with_witness=False)) * 3 + len(self.serialize())

    def vsize(self):
        return (self.weight() + 3) // 4


WITNESS_RESERVED_VALUE = bytes(32)
WITNESS_COMMITMENT_HEADER = bytes.fromhex("aa21a9ed")


def p2wsh_anyone_can_spend_script():
    """OP_0 <sha256(51)>: spent with the witness stack [51] and an empty input script."""
    return bytes([OP_0, 32]) + hashlib.sha256(OP_TRUE).digest()


def spend_anyone_can_spend(coins, outputs):
    """Spends coins (txid in stored order, index, output script 51 or its witness form) to outputs (value, script)."""
    inputs, witnesses = [], []
    for prev_txid, index, script in coins:
        if script == OP_TRUE:
            witnesses.append([])
        elif script == p2wsh_anyone_can_spend_script():
            witnesses.append([OP_TRUE])
        else:
            raise ValueError("only the script 51 and its pay-to-witness-script-hash form are spent here")
        inputs.append((prev_txid, index, b"", 0xFFFFFFFF))
    return Transaction(inputs, outputs, witnesses=witnesses)


def coinbase_transaction(height, outputs, tag=b""):
    # OP_0 after the height keeps the script at two bytes or more for heights 1 to 16.
    script = push_number(height) + bytes([OP_0]) + (push_data(tag) if tag else b"")
    return Transaction([(bytes(32), 0xFFFFFFFF, script, 0xFFFFFFFF)], outputs)


def add_witness_commitment(coinbase, transactions):
    """Appends the commitment output over the block's wtxids (the coinbase's counted as zero) and the reserved value."""
    root = merkle_root([bytes(32)] + [tx.wtxid() for tx in transactions])
    commitment = sha256d(root + WITNESS_RESERVED_VALUE)
    coinbase.outputs.append((0, bytes([OP_RETURN, 36]) + WITNESS_COMMITMENT_HEADER + commitment))
    coinbase.witnesses = [[WITNESS_RESERVED_VALUE]]


def merkle_root(hashes):
    level = list(hashes)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [sha256d(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


class Block:
    def __init__(self, prev_hash, transactions, ntime, bits=REGTEST_BITS, version=BLOCK_VERSION):
        self.prev_hash = prev_hash  # stored order
        self.transactions = transactions
        self.time = ntime
        self.bits = bits
        self.version = version
        self.nonce = 0
        self.merkle = merkle_root([tx.txid() for tx in transactions])

    def header(self, nonce=None):
        return (struct.pack("<i", self.version) + self.prev_hash + self.merkle +
                struct.pack("<III", self.time, self.bits, self.nonce if nonce is None else nonce))

    def solve(self, start_nonce=0):
        """Searches nonces upward from start_nonce until the header meets the target."""
        target = target_from_bits(self.bits)
        prefix = self.header()[:76]
        nonce = start_nonce
        while int.from_bytes(sha256d(prefix + struct.pack("<I", nonce)), "little") > target:
            nonce += 1
        self.nonce = nonce
        return self

    def hash(self):
        return sha256d(self.header())

    def hash_hex(self):
        """The block hash as the node logs it."""
        return self.hash()[::-1].hex()

    def serialize(self):
        body = compact_size(len(self.transactions)) + b"".join(tx.serialize() for tx in self.transactions)
        return self.header() + body


REGTEST_GENESIS_TEXT = b"Zeltar Regtest Genesis 2026-04-16"
REGTEST_GENESIS_KEY = bytes.fromhex("021607629bd22b770ccf6d83b3b20771a29fbbcb420b0c55a3a0e1073f571a045a")
REGTEST_GENESIS_TIME = 1776990761


def regtest_genesis_block():
    """The regtest genesis block as the chain parameters define it."""
    script = push_data(bytes.fromhex("ffff001d")) + push_data(b"\x04") + push_data(REGTEST_GENESIS_TEXT)
    coinbase = Transaction([(bytes(32), 0xFFFFFFFF, script, 0xFFFFFFFF)], [(50 * COIN, push_data(REGTEST_GENESIS_KEY) + b"\xac")],
                           version=1)
    return Block(bytes(32), [coinbase], REGTEST_GENESIS_TIME, version=1)


class ChainBuilder:
    """Builds blocks on top of the regtest genesis block, one height after the other."""

    def __init__(self, genesis_hash_hex, start_time=None, expected_blocks=2000):
        self.genesis = regtest_genesis_block()
        if self.genesis.hash_hex() != genesis_hash_hex:
            raise ValueError(f"the node's genesis {genesis_hash_hex} is not the regtest genesis {self.genesis.hash_hex()}")
        self.tip_hash = self.genesis.hash()
        self.height = 0
        # One second per block, the last still in the past when the node checks it.
        self.start_time = int(time.time()) - expected_blocks - 60 if start_time is None else start_time
        self.blocks = []
        self.known = {self.genesis.hash(): (0, self.genesis)}  # stored-order hash -> (height, block)

    def make_block(self, parent=None, transactions=(), version=BLOCK_VERSION, ntime=None, nonce=0, solve=True,
                   extra_outputs=(), payout_script=OP_TRUE, tag=b"", witness_commitment=None, fees=0):
        """A block on parent (a block built so far, the tip by default), recorded in build order.

        ntime defaults to one second after the parent. With solve the nonce search starts at nonce;
        without it the header keeps that nonce. The witness commitment is added when a transaction
        has witness data, or as witness_commitment says. A block that has the same hash as one built before
        is refused: a sibling needs a time, version, tag or transactions of its own. fees, when given,
        is added to the subsidy the coinbase claims.
        """
        parent_hash = self.tip_hash if parent is None else parent.hash()
        if parent_hash not in self.known:
            raise ValueError("the parent was not built by this builder")
        parent_height, parent_block = self.known[parent_hash]
        height = parent_height + 1
        transactions = list(transactions)
        # The coinbase claims the subsidy and the fees passed in: other fees stay unclaimed.
        coinbase = coinbase_transaction(height, [(block_subsidy(height) + fees, payout_script)] + list(extra_outputs), tag)
        if witness_commitment or (witness_commitment is None and any(tx.has_witness() for tx in transactions)):
            add_witness_commitment(coinbase, transactions)
        block = Block(parent_hash, [coinbase] + transactions, parent_block.time + 1 if ntime is None else ntime, version=version)
        block.nonce = nonce
        if solve:
            block.solve(nonce)
        if block.hash() in self.known:
            raise ValueError("a block with this hash was built before")
        self.known[block.hash()] = (height, block)
        self.blocks.append(block)
        if height > self.height:
            self.tip_hash = block.hash()
            self.height = height
        return block

    def height_of(self, block):
        return self.known[block.hash()][0]

    def next_block(self, extra_outputs=(), payout_script=OP_TRUE, transactions=()):
        height = self.height + 1
        coinbase = coinbase_transaction(height, [(block_subsidy(height), payout_script)] + list(extra_outputs))
        block = Block(self.tip_hash, [coinbase] + list(transactions), self.start_time + height).solve()
        self.known[block.hash()] = (height, block)
        self.blocks.append(block)
        self.tip_hash = block.hash()
        self.height = height
        return block

    def extend(self, count):
        return [self.next_block() for _ in range(count)]

    def write_file(self, path, blocks=None):
        """The genesis record, then the given blocks (all built so far by default)."""
        write_block_file(path, [self.genesis] + list(self.blocks if blocks is None else blocks))


def build_deterministic_chain(builder, tip_height):
    """The deterministic regtest chain of contrib/assumeutxo/regtest_records.py, blocks 1 to tip_height.

    Block h has time genesis + 600 * h, the smallest nonce from 0, the witness commitment, and a
    coinbase paying subsidy plus fees to 51; blocks 201 to 234 also spend output 0 of block h - 200's
    coinbase into 2,500,000,000 and 2,499,999,000 to 51. builder must hold no blocks yet.
    """
    if builder.blocks:
        raise ValueError("the deterministic chain starts on genesis")
    for height in range(1, tip_height + 1):
        transactions, fees = [], 0
        if 201 <= height <= 234:
            spent = builder.blocks[height - 201].transactions[0]
            outputs = [(2_500_000_000, OP_TRUE), (2_499_999_000, OP_TRUE)]
            transactions.append(spend_anyone_can_spend([(spent.txid(), 0, OP_TRUE)], outputs))
            fees = spent.outputs[0][0] - sum(value for value, _ in outputs)
        builder.make_block(transactions=transactions, ntime=REGTEST_GENESIS_TIME + 600 * height, witness_commitment=True,
                           fees=fees)
    return builder.blocks


def write_block_file(path, blocks, message_start=REGTEST_MESSAGE_START):
    with open(path, "wb") as f:
        for block in blocks:
            raw = block.serialize()
            f.write(message_start + struct.pack("<I", len(raw)) + raw)


def genesis_hash_from_log(log_text):
    """The hash of the height-0 tip the node logged on its first start, or when it loaded it again."""
    for pattern in _GENESIS_LINES:
        for found in pattern.finditer(log_text):
            if found.group(2) == "0":
                return found.group(1)
    raise ValueError("no genesis tip line in the log")


def last_tip_from_log(log_text):
    """(hash, height) of the last tip line, or None."""
    last = None
    for last in _TIP_LINE.finditer(log_text):
        pass
    return None if last is None else (last.group(1), int(last.group(2)))


def _read_compact_size(data, offset):
    first = data[offset]
    if first < 253:
        return first, offset + 1
    width = {253: 2, 254: 4, 255: 8}[first]
    return int.from_bytes(data[offset + 1:offset + 1 + width], "little"), offset + 1 + width


def transaction_from_bytes(data):
    """A Transaction read from its serialized form (with or without witness), for example one the node signed."""
    def read(count):
        nonlocal offset
        if offset + count > len(data):
            raise ValueError("the transaction ends early")
        chunk = data[offset:offset + count]
        offset += count
        return chunk

    def read_size():
        nonlocal offset
        size, offset = _read_compact_size(data, offset)
        return size

    offset = 0
    version = struct.unpack("<i", read(4))[0]
    with_witness = data[offset:offset + 2] == b"\x00\x01"
    if with_witness:
        offset += 2
    inputs = []
    for _ in range(read_size()):
        prev_txid, index = read(32), struct.unpack("<I", read(4))[0]
        script = read(read_size())
        inputs.append((prev_txid, index, script, struct.unpack("<I", read(4))[0]))
    outputs = []
    for _ in range(read_size()):
        value = struct.unpack("<q", read(8))[0]
        outputs.append((value, read(read_size())))
    witnesses = [[read(read_size()) for _ in range(read_size())] for _ in inputs] if with_witness else None
    locktime = struct.unpack("<I", read(4))[0]
    if offset != len(data):
        raise ValueError("bytes follow the transaction")
    return Transaction(inputs, outputs, version=version, locktime=locktime, witnesses=witnesses)
