#!/usr/bin/python3
"""-blockfilterindex on a 300-block regtest chain with spends of two script kinds, outputs of
several kinds, OP_RETURN outputs and a reorganisation: every record in the filter files is the
block's filter as computed here from the blocks the test wrote and the outputs they spend; a
restart resumes without writing; -reindex wipes the database and writes again from the start."""
import os
import struct

from test_framework.block_writer import (OP_RETURN, OP_TRUE, ChainBuilder, block_subsidy, compact_size, genesis_hash_from_log,
                                         p2wsh_anyone_can_spend_script, regtest_genesis_block, spend_anyone_can_spend)
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, wait_until

MAIN_BLOCKS = 300
FORK_POINT = 298
FORK_BLOCKS = 3
INDEX_NAME = "basic block filter index"
FILTER_P = 19
FILTER_M = 784931

OUTPUT_KINDS = [
    bytes([0x76, 0xA9, 20]) + bytes(range(20)) + bytes([0x88, 0xAC]),  # pay to key hash
    bytes([0x00, 20]) + bytes(range(20, 40)),  # witness key hash
    bytes([0x51, 32]) + bytes(range(32)),  # witness v1
    bytes([0xA9, 20]) + bytes(range(40, 60)) + bytes([0x87]),  # script hash
]


def siphash24(k0, k1, data):
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v0, v1, v2, v3 = k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573

    def rounds(count):
        nonlocal v0, v1, v2, v3
        for _ in range(count):
            v0 = (v0 + v1) & mask; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
            v2 = (v2 + v3) & mask; v3 = rotl(v3, 16); v3 ^= v2
            v0 = (v0 + v3) & mask; v3 = rotl(v3, 21); v3 ^= v0
            v2 = (v2 + v1) & mask; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m
        rounds(2)
        v0 ^= m
    m = int.from_bytes(data[len(data) - tail:] + bytes(8 - tail), "little") | ((len(data) & 0xFF) << 56)
    v3 ^= m
    rounds(2)
    v0 ^= m
    v2 ^= 0xFF
    rounds(4)
    return v0 ^ v1 ^ v2 ^ v3


def basic_filter(block_hash, elements):
    """The Golomb-coded set of the elements keyed by the block hash (stored order)."""
    k0, k1 = int.from_bytes(block_hash[:8], "little"), int.from_bytes(block_hash[8:16], "little")
    n = len(elements)
    f = n * FILTER_M
    values = sorted((siphash24(k0, k1, e) * f) >> 64 for e in elements)
    bits = []
    last = 0
    for value in values:
        delta = value - last
        last = value
        bits += [1] * (delta >> FILTER_P) + [0]
        bits += [(delta >> i) & 1 for i in range(FILTER_P - 1, -1, -1)]
    bits += [0] * (-len(bits) % 8)
    data = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
    return compact_size(n) + data


def filter_records(path):
    """(block hash, encoded filter) of each record in a filter file, up to the pre-allocated zeros."""
    with open(path, "rb") as f:
        data = f.read()
    records, offset = [], 0
    while offset + 33 <= len(data) and data[offset:offset + 32] != bytes(32):
        block_hash = data[offset:offset + 32]
        first = data[offset + 32]
        size_bytes = {0xFD: 2, 0xFE: 4, 0xFF: 8}.get(first, 0)
        length = first if size_bytes == 0 else int.from_bytes(data[offset + 33:offset + 33 + size_bytes], "little")
        start = offset + 33 + size_bytes
        records.append((block_hash, data[start:start + length]))
        offset = start + length
    return records


class BlockFilterIndexTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        self.build_chain(genesis_hash_from_log(node.log_text()))
        assert_equal(node.stop()[0], 0)
        block_file = os.path.join(self.tmpdir, "blocks.dat")
        self.builder.write_file(block_file, self.main[1:])
        self.filter_file = os.path.join(node.net_dir, "indexes", "blockfilter", "basic", "fltr00000.dat")

        node.start_and_wait(["-blockfilterindex", f"-loadblock={block_file}"])
        self.wait_synced(node, MAIN_BLOCKS)
        # Submitted to an index that holds the main chain: it removes two blocks and appends three.
        for block in self.fork:
            node.rpc("submitblock", [block.serialize().hex()])
        self.wait_synced(node, len(self.active) - 1)
        assert_equal(node.stop()[0], 0)
        records = filter_records(self.filter_file)
        assert_equal(records[0], (self.builder.genesis.hash(), self.expected[self.builder.genesis.hash()]), "genesis at {0, 0}")
        for block_hash, encoded in records:
            assert_equal(encoded, self.expected[block_hash], f"filter of {block_hash[::-1].hex()}")
        written = {block_hash for block_hash, _ in records}
        assert_equal(len(records), MAIN_BLOCKS + 1 + FORK_BLOCKS, "records of both branches")
        for block in self.active:
            assert_equal(block.hash() in written, True, f"record of {block.hash_hex()}")

        before = open(self.filter_file, "rb").read()
        mark = node.log_mark()
        node.start_and_wait(["-blockfilterindex"])
        self.wait_synced(node)
        node.wait_for_log(f"{INDEX_NAME} is enabled at height {len(self.active) - 1}", mark)
        assert_equal(node.stop()[0], 0)
        assert_equal(open(self.filter_file, "rb").read() == before, True, "a restart at the tip writes nothing")

        node.start_and_wait(["-blockfilterindex", "-reindex"])
        self.wait_synced(node)
        assert_equal(node.stop()[0], 0)
        rewritten = filter_records(self.filter_file)[:len(self.active)]
        assert_equal([h for h, _ in rewritten], [b.hash() for b in self.active], "records again from {0, 0}, in chain order")

    def wait_synced(self, node, height=None):
        height = len(self.active) - 1 if height is None else height

        def synced():
            info = node.rpc("getindexinfo").get(INDEX_NAME)
            return info is not None and info["synced"] and info["best_block_height"] == height

        wait_until(synced, 120, "the block filter index at the tip")

    def build_chain(self, genesis_hash_hex):
        builder = ChainBuilder(genesis_hash_hex, expected_blocks=MAIN_BLOCKS + FORK_BLOCKS)
        self.builder = builder
        genesis = regtest_genesis_block()
        scripts_of = {}  # txid -> output scripts
        self.expected = {}

        def record(block):
            created, spent = set(), set()
            for tx in block.transactions:
                scripts_of[tx.txid()] = [script for _, script in tx.outputs]
                created.update(s for _, s in tx.outputs if s and s[0] != OP_RETURN)
                for prev_txid, index, _, _ in tx.inputs:
                    if prev_txid != bytes(32):
                        spent.add(scripts_of[prev_txid][index])
            self.expected[block.hash()] = basic_filter(block.hash(), created | spent)

        record(genesis)
        main = [genesis]
        for height in range(1, MAIN_BLOCKS + 1):
            payout = OP_TRUE if height % 2 else p2wsh_anyone_can_spend_script()
            extra = [(0, bytes([OP_RETURN, 4]) + struct.pack("<I", height))] if height % 3 == 0 else []
            transactions = []
            if height > 110:
                coinbase = main[height - 110].transactions[0]
                value = block_subsidy(height - 110)
                outputs = [(value - 1000, OUTPUT_KINDS[height % len(OUTPUT_KINDS)]), (0, bytes([OP_RETURN]))]
                transactions.append(spend_anyone_can_spend([(coinbase.txid(), 0, coinbase.outputs[0][1])], outputs))
            block = builder.make_block(transactions=transactions, payout_script=payout, extra_outputs=extra)
            record(block)
            main.append(block)
        fork = [main[FORK_POINT]]
        for _ in range(FORK_BLOCKS):
            block = builder.make_block(parent=fork[-1], tag=b"fork", payout_script=OUTPUT_KINDS[0])
            record(block)
            fork.append(block)
        self.main, self.fork = main, fork[1:]
        self.active = main[:FORK_POINT + 1] + self.fork


if __name__ == "__main__":
    BlockFilterIndexTest().main()
