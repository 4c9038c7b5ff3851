#!/usr/bin/env python3
"""Writes hand-made fuzz inputs beside the generated seeds (their names lack "seed-", so
fuzz_seeds.py leaves them alone); each is a case where an order or a clock once decided a property:

  addrman_file/two-tried          an address file with two tried entries and no bucket lists; its
                                  rewrite lists them in the order of a hash map, not of the file
  mempool_dat/at-the-expiry-line  two transactions, one at the expiry cutoff of the mempool_dat
                                  target's fixed clock (dropped) and one a second inside it (offered)

  /usr/bin/python3 contrib/testgen/fuzz_order_seeds.py write src/test/fuzz/corpora
  /usr/bin/python3 contrib/testgen/fuzz_order_seeds.py check src/test/fuzz/corpora   (exit 1 on a difference)

Standard library only and deterministic. The file written by the address manager itself,
addrman_file/written-three-new, comes from addrman_three_entries.cpp in this folder.
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(__file__))
from fuzz_seeds import compact, tx  # noqa: E402

# The address file: format 4, the compatibility byte (32 + lowest readable format), then the
# bucket key, the two counts and the bucket count (stored XOR 2^30).
ADDR_FORMAT = 4
ADDR_COMPAT = 32 + 4
BUCKET_COUNT_MARK = 1 << 30
DISK_VERSION = 220000 | (1 << 29)  # addrv2 form follows
NET_IPV4 = 1

# The mempool_dat target's clock and the default expiry (336 hours).
MEMPOOL_NOW = 1_700_003_600
MEMPOOL_EXPIRY = 336 * 60 * 60


def ipv4_entry(addr, port, source, time, last_success, attempts, services=1):
    """One stored entry: the address record (disk form, addrv2), the source, last success, attempts."""
    record = struct.pack("<II", DISK_VERSION, time) + compact(services)
    record += bytes([NET_IPV4]) + compact(4) + bytes(addr) + struct.pack(">H", port)
    record += bytes([NET_IPV4]) + compact(4) + bytes(source)
    return record + struct.pack("<qi", last_success, attempts)


def two_tried():
    header = bytes([ADDR_FORMAT, ADDR_COMPAT]) + b"\x51" * 32 + struct.pack("<iii", 0, 2, 0 ^ BUCKET_COUNT_MARK)
    entries = ipv4_entry([1, 2, 3, 4], 8333, [9, 9, 9, 9], 1_700_000_000, 1_699_999_000, 0)
    entries += ipv4_entry([81, 82, 83, 84], 9333, [9, 9, 9, 9], 1_700_000_100, 1_699_999_100, 2)
    # No bucket lists (count 0), then the asmap version: none.
    return header + entries + bytes(32)


def at_the_expiry_line():
    cutoff = MEMPOOL_NOW - MEMPOOL_EXPIRY
    dropped = tx([(b"\x31" * 32, 0, b"", 0xFFFFFFFE)], [(1000, b"\x51")])
    offered = tx([(b"\x32" * 32, 1, b"", 0xFFFFFFFE)], [(2000, b"\x51")])
    body = struct.pack("<QQ", 1, 2) + dropped + struct.pack("<qq", cutoff, 0) + offered + struct.pack("<qq", cutoff + 1, 0)
    return body + compact(0) + compact(0)


def inputs():
    return {
        ("addrman_file", "two-tried"): two_tried(),
        ("mempool_dat", "at-the-expiry-line"): at_the_expiry_line(),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["write", "check"])
    parser.add_argument("dir")
    args = parser.parse_args()
    bad = 0
    for (target, name), data in inputs().items():
        path = os.path.join(args.dir, target, name)
        if args.mode == "write":
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        elif not os.path.exists(path) or open(path, "rb").read() != data:
            print("%s/%s: %s" % (target, name, "differs" if os.path.exists(path) else "missing"))
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
