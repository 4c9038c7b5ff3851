#!/usr/bin/python3
"""Prints the regtest assumeutxo records (height, block hash, serialized set hash, chain
transaction count) of the deterministic regtest chain, for src/kernel/chainparams.cpp.

The chain, on the regtest genesis block with default options; block h (1-299):
  header version 0x20000000, time 1776990761 + 600*h, bits 0x207fffff, the smallest nonce from 0
  that meets the target;
  coinbase: version 2, lock time 0, null prevout, script <h> OP_0, sequence 0xffffffff, output 0
  paying subsidy + fees to the script 51 (OP_TRUE), then the witness commitment (reserved value 32
  zero bytes, also the coinbase's witness);
  blocks 201-234 (k = h - 200) also spend output 0 of block k's coinbase (empty script, sequence
  0xffffffff) to outputs of 2,500,000,000 and 2,499,999,000 to 51.
The serialized set hash is the double SHA-256 of every unspent output's record (txid, index,
height*2 + coinbase, amount, CompactSize script length, script), txids in ascending stored byte
order and indexes ascending; the genesis output is not in the set.

Plain Python, hashlib only: /usr/bin/python3 contrib/assumeutxo/regtest_records.py
"""
import hashlib
import struct

GENESIS_HASH_HEX = "7de7a127aa7ba0034f140f716f824a7e8f8beb370bebd2825022ddb7f58e3c3c"
GENESIS_TIME = 1776990761
BITS = 0x207FFFFF
COIN = 100_000_000
HALVING_INTERVAL = 150
OP_TRUE_SCRIPT = b"\x51"
RECORD_HEIGHTS = (110, 200, 299)


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n < 0x10000:
        return b"\xfd" + struct.pack("<H", n)
    if n < 0x100000000:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def script_num(n):
    """The minimal little-endian sign-magnitude encoding of a positive number."""
    out = bytearray()
    while n:
        out.append(n & 0xFF)
        n >>= 8
    if out[-1] & 0x80:
        out.append(0)
    return bytes(out)


def push_int(n):
    """CScript() << n for n >= 1."""
    if 1 <= n <= 16:
        return bytes([0x50 + n])
    data = script_num(n)
    return bytes([len(data)]) + data


def tx_serialize(version, inputs, outputs, locktime):
    """Without witness: the txid's serialization. inputs: (prev txid, index, script, sequence)."""
    out = struct.pack("<i", version) + compact_size(len(inputs))
    for prev_txid, index, script, sequence in inputs:
        out += prev_txid + struct.pack("<I", index) + compact_size(len(script)) + script + struct.pack("<I", sequence)
    out += compact_size(len(outputs))
    for value, script in outputs:
        out += struct.pack("<q", value) + compact_size(len(script)) + script
    return out + struct.pack("<I", locktime)


def merkle_root(hashes):
    level = list(hashes)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [sha256d(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def subsidy(height):
    return (50 * COIN) >> (height // HALVING_INTERVAL)


def target_from_bits(bits):
    return (bits & 0x007FFFFF) << (8 * ((bits >> 24) - 3))


def build_chain(tip_height):
    """Yields (height, block hash, block's transactions as (txid, outputs, is coinbase, spent outpoints))."""
    prev_hash = bytes.fromhex(GENESIS_HASH_HEX)[::-1]
    coinbase_txids = {}
    target = target_from_bits(BITS)
    for h in range(1, tip_height + 1):
        extra = []
        fees = 0
        if 201 <= h <= 234:
            k = h - 200
            outputs = [(2_500_000_000, OP_TRUE_SCRIPT), (2_499_999_000, OP_TRUE_SCRIPT)]
            raw = tx_serialize(2, [(coinbase_txids[k], 0, b"", 0xFFFFFFFF)], outputs, 0)
            extra.append((sha256d(raw), outputs, False, [(coinbase_txids[k], 0)]))
            fees += subsidy(k) - sum(v for v, _ in outputs)
        # The coinbase's wtxid counts as zero; the other transactions carry no witness.
        witness_root = merkle_root([bytes(32)] + [txid for txid, _, _, _ in extra])
        commitment = sha256d(witness_root + bytes(32))
        coinbase_outputs = [(subsidy(h) + fees, OP_TRUE_SCRIPT), (0, bytes.fromhex("6a24aa21a9ed") + commitment)]
        coinbase_raw = tx_serialize(2, [(bytes(32), 0xFFFFFFFF, push_int(h) + b"\x00", 0xFFFFFFFF)], coinbase_outputs, 0)
        coinbase_txid = sha256d(coinbase_raw)
        coinbase_txids[h] = coinbase_txid
        txs = [(coinbase_txid, coinbase_outputs, True, [])] + extra
        root = merkle_root([txid for txid, _, _, _ in txs])
        header_prefix = struct.pack("<i", 0x20000000) + prev_hash + root + struct.pack("<II", GENESIS_TIME + 600 * h, BITS)
        nonce = 0
        while True:
            block_hash = sha256d(header_prefix + struct.pack("<I", nonce))
            if int.from_bytes(block_hash, "little") <= target:
                break
            nonce += 1
        prev_hash = block_hash
        yield h, block_hash, txs


def serialized_set_hash(utxos):
    hasher = hashlib.sha256()
    for (txid, index) in sorted(utxos):
        height, coinbase, value, script = utxos[(txid, index)]
        hasher.update(txid + struct.pack("<II", index, height * 2 + int(coinbase)) + struct.pack("<q", value)
                      + compact_size(len(script)) + script)
    return hashlib.sha256(hasher.digest()).digest()


def main():
    utxos = {}
    chain_tx_count = 1  # the genesis block's coinbase
    for height, block_hash, txs in build_chain(max(RECORD_HEIGHTS)):
        for txid, outputs, coinbase, spent in txs:
            for outpoint in spent:
                del utxos[outpoint]
            for index, (value, script) in enumerate(outputs):
                if script[:1] != b"\x6a":  # OP_RETURN outputs never enter the set
                    utxos[(txid, index)] = (height, coinbase, value, script)
        chain_tx_count += len(txs)
        if height in RECORD_HEIGHTS:
            print(f"height {height}: blockHash {block_hash[::-1].hex()} hashSerialized {serialized_set_hash(utxos)[::-1].hex()} "
                  f"chainTxCount {chain_tx_count} coins {len(utxos)}")


if __name__ == "__main__":
    main()
