#!/usr/bin/python3
"""Legacy wallet files (B-tree data file, version 9, one subdatabase "main") for tests.

Written from the format the wallet's read-only legacy reader accepts; standard library only and
deterministic (the same input gives the same bytes).

  file RECORDS.json OUT [options]   one file from a JSON list of [hex key, hex value] pairs
  fixtures DIR                      the test fixture set: DIR/*.dat and DIR/manifest.json
  check DIR                         writes the fixture set into a temporary directory and exits
                                    non-zero unless DIR holds exactly those files, byte for byte

Options of "file":
  --page-size N          512 to 65536, a power of two (default 4096)
  --byte-order little|big
  --leaf-entries N       records (keys and values) per leaf page; more leaves get internal pages
  --overflow-above N     values longer than N bytes go to overflow chains
  --deleted POS:HEX      insert a deleted record before record POS of the leaf sequence (repeatable)
  --mutation NAME        break one field or structure (the mode "list-mutations" names them)

The fixture set: run from the top of the tree
  /usr/bin/python3 contrib/testgen/legacy_wallet_files.py fixtures src/test/data/legacy_wallets
"""

import argparse
import filecmp
import hashlib
import json
import os
import struct
import sys
import tempfile

PAGE_HEADER_SIZE = 26
META_SIZE = 512
BTREE_MAGIC = 0x053162
INTERNAL, LEAF, OVERFLOW, META = 3, 5, 7, 9
KEYDATA, OVERFLOW_REF = 1, 3
DELETED = 0x80
SUBDATABASE_NAME = b"main"
OUTER_META, OUTER_ROOT, SUB_META = 0, 1, 2


class Item:
    """One record of a leaf page: key or value bytes, maybe deleted, maybe on an overflow chain."""

    def __init__(self, data, deleted=False, overflow=False):
        self.data = bytes(data)
        self.deleted = deleted
        self.overflow = overflow

    def size(self):
        return 12 if self.overflow else 3 + len(self.data)


class File:
    """The file's bytes and where its parts lie, so mutations can find them."""

    def __init__(self, page_size, big):
        self.page_size = page_size
        self.e = ">" if big else "<"
        self.pages = {}
        self.leaves = []       # page numbers in tree order
        self.internal = []     # page numbers, root last
        self.chains = []       # page numbers of each overflow chain, in leaf order
        self.records = {}      # page -> record offsets in index order
        self.refs = []         # (leaf page, record offset) of each overflow reference
        self.root = None

    def page_count(self):
        return max(self.pages) + 1

    def bytes(self):
        out = bytearray()
        for n in range(self.page_count()):
            out += self.pages[n]
        return out

    def put(self, page, offset, fmt, *values):
        struct.pack_into(self.e + fmt, self.pages[page], offset, *values)

    def get(self, page, offset, fmt):
        return struct.unpack_from(self.e + fmt, self.pages[page], offset)[0]


def page_header(e, page, prev, nxt, entries, high_free, level, page_type):
    # LSN file 0, offset 1: the reset value of a cleanly closed file.
    return struct.pack(e + "IIIIIHHBB", 0, 1, page, prev, nxt, entries, high_free, level, page_type)


def btree_page(f, page, prev, nxt, level, page_type, records):
    """A B-tree page: header, index array, records packed down from the page's end."""
    data = bytearray(f.page_size)
    end = f.page_size
    offsets = []
    for rec in records:
        end -= len(rec)
        offsets.append(end)
        data[end:end + len(rec)] = rec
    if PAGE_HEADER_SIZE + 2 * len(records) > end:
        raise ValueError("page %d: %d records do not fit in %d bytes" % (page, len(records), f.page_size))
    data[0:PAGE_HEADER_SIZE] = page_header(f.e, page, prev, nxt, len(records), end, level, page_type)
    for i, offset in enumerate(offsets):
        struct.pack_into(f.e + "H", data, PAGE_HEADER_SIZE + 2 * i, offset)
    f.pages[page] = data
    f.records[page] = offsets


def meta_page(f, page, last_page, root, keys):
    data = bytearray(f.page_size)
    uid = hashlib.sha1(b"zeltar legacy wallet test file").digest()
    struct.pack_into(f.e + "IIIIII", data, 0, 0, 1, page, BTREE_MAGIC, 9, f.page_size)
    struct.pack_into("BBBB", data, 24, 0, META, 0, 0)
    struct.pack_into(f.e + "IIIIII", data, 28, 0, last_page, 0, keys, keys, 0x20)
    data[52:72] = uid
    struct.pack_into(f.e + "IIIII", data, 72, 0, 2, 0, 0x20, root)
    f.pages[page] = data


def split_leaves(items, page_size, leaf_entries):
    if leaf_entries:
        return [items[i:i + leaf_entries] for i in range(0, len(items), leaf_entries)] or [[]]
    leaves, current, used = [], [], PAGE_HEADER_SIZE
    # Whole pairs only, so a key never ends a page without its value.
    for i in range(0, len(items), 2):
        pair = items[i:i + 2]
        need = sum(2 + it.size() for it in pair)
        if current and used + need > page_size:
            leaves.append(current)
            current, used = [], PAGE_HEADER_SIZE
        current += pair
        used += need
    leaves.append(current)
    return leaves


def build(records, page_size=4096, big=False, leaf_entries=None, overflow_above=None, deleted=(),
          leaves=None, name=SUBDATABASE_NAME, sub_page_bytes=None, trailing=b""):
    """records: (key, value) byte pairs, stored in key order (stable); leaves: explicit leaf items."""
    f = File(page_size, big)
    e = f.e
    if leaves is None:
        items = []
        for key, value in sorted(records, key=lambda r: r[0]):
            items.append(Item(key))
            items.append(Item(value, overflow=overflow_above is not None and len(value) > overflow_above))
        for pos, data in deleted:
            items.insert(pos, Item(data, deleted=True))
        leaves = split_leaves(items, page_size, leaf_entries)

    next_page = SUB_META + 1
    f.leaves = list(range(next_page, next_page + len(leaves)))
    next_page += len(leaves)
    capacity = page_size - PAGE_HEADER_SIZE
    chain_of = {}
    for leaf in leaves:
        for item in leaf:
            if item.overflow:
                pieces = [item.data[i:i + capacity] for i in range(0, len(item.data), capacity)] or [b""]
                chain = list(range(next_page, next_page + len(pieces)))
                next_page += len(pieces)
                for i, (page, piece) in enumerate(zip(chain, pieces)):
                    prev = chain[i - 1] if i else 0
                    nxt = chain[i + 1] if i + 1 < len(chain) else 0
                    data = bytearray(page_size)
                    data[0:PAGE_HEADER_SIZE] = page_header(e, page, prev, nxt, 1, len(piece), 0, OVERFLOW)
                    data[PAGE_HEADER_SIZE:PAGE_HEADER_SIZE + len(piece)] = piece
                    f.pages[page] = data
                f.chains.append(chain)
                chain_of[id(item)] = chain

    for n, (page, leaf) in enumerate(zip(f.leaves, leaves)):
        recs = []
        for item in leaf:
            flag = DELETED if item.deleted else 0
            if item.overflow:
                recs.append(struct.pack(e + "HBBII", 0, OVERFLOW_REF | flag, 0, chain_of[id(item)][0], len(item.data)))
            else:
                recs.append(struct.pack(e + "HB", len(item.data), KEYDATA | flag) + item.data)
        prev = f.leaves[n - 1] if n else 0
        nxt = f.leaves[n + 1] if n + 1 < len(f.leaves) else 0
        btree_page(f, page, prev, nxt, 1, LEAF, recs)
        for i, item in enumerate(leaf):
            if item.overflow:
                f.refs.append((page, f.records[page][i]))

    # Internal levels until one page holds them all; separators are each child's first key.
    level_pages = [(page, leaf[0].data if leaf and not leaf[0].overflow else b"", len(leaf) // 2)
                   for page, leaf in zip(f.leaves, leaves)]
    level = 1
    while len(level_pages) > 1:
        level += 1
        groups, current, used = [], [], PAGE_HEADER_SIZE
        for child in level_pages:
            need = 2 + 12 + len(child[1])
            if current and used + need > page_size:
                groups.append(current)
                current, used = [], PAGE_HEADER_SIZE
            current.append(child)
            used += need
        groups.append(current)
        upper = []
        for group in groups:
            page = next_page
            next_page += 1
            recs = []
            for i, (child, separator, count) in enumerate(group):
                separator = separator if i else b""
                recs.append(struct.pack(e + "HBBII", len(separator), KEYDATA, 0, child, count) + separator)
            btree_page(f, page, 0, 0, level, INTERNAL, recs)
            f.internal.append(page)
            upper.append((page, group[0][1], sum(g[2] for g in group)))
        level_pages = upper
    f.root = level_pages[0][0]

    last_page = next_page - 1
    keys = sum(len(leaf) for leaf in leaves) // 2
    meta_page(f, OUTER_META, last_page, OUTER_ROOT, 1)
    meta_page(f, SUB_META, last_page, f.root, keys)
    page_number = struct.pack(">I", SUB_META) if sub_page_bytes is None else sub_page_bytes
    btree_page(f, OUTER_ROOT, 0, 0, 1, LEAF, [
        struct.pack(e + "HB", len(name), KEYDATA) + name,
        struct.pack(e + "HB", len(page_number), KEYDATA) + page_number,
    ])
    f.trailing = trailing
    return f


# Mutations: each breaks one field or structure of a built file and names the failure it causes
# (a callable gets the built file). Offsets are those of the meta page and page header layouts.
def record(f, page, i):
    return f.records[page][i]


def set_lsn(f, page):
    f.put(page, 0, "II", 0, 2)


def shared_chain(f):
    (p1, o1), (p2, o2) = f.refs[0], f.refs[1]
    f.put(p2, o2 + 4, "I", f.chains[0][0])
    return "Page %u is referenced more than once" % f.chains[0][0]


def overflow_loop(f):
    chain = f.chains[0]
    f.put(chain[-1], 16, "I", chain[0])
    return "Page %u is referenced more than once" % chain[0]


def internal_cycle(f):
    f.put(f.root, record(f, f.root, 0) + 4, "I", f.root)
    return "Page %u is referenced more than once" % f.root


LOOPS = ("overflow-loop", "internal-cycle", "shared-overflow-chain")

MUTATIONS = {
    "meta-page-number": (lambda f: f.put(0, 8, "I", 1), "Meta page number mismatch"),
    "magic": (lambda f: f.put(0, 12, "I", 0x053163), "Not a BDB file"),
    "version": (lambda f: f.put(0, 16, "I", 8), "Unsupported BDB data file version number"),
    "page-size-256": (lambda f: f.put(0, 20, "I", 256), "Bad page size"),
    "page-size-1000": (lambda f: f.put(0, 20, "I", 1000), "Bad page size"),
    "page-size-131072": (lambda f: f.put(0, 20, "I", 131072), "Bad page size"),
    "meta-type": (lambda f: f.put(0, 25, "B", 8), "Unexpected page type, should be 9 (BTree Metadata)"),
    "database-flags": (lambda f: f.put(0, 48, "I", 0x21), "Unexpected database flags, should only be 0x20 (subdatabases)"),
    "last-page": (lambda f: f.put(0, 32, "I", f.page_count()), "Last page number could not fit in file"),
    "outer-encrypted": (lambda f: f.put(0, 24, "B", 1), "BDB builtin encryption is not supported"),
    "sub-encrypted": (lambda f: f.put(SUB_META, 24, "B", 1), "BDB builtin encryption is not supported"),
    "lsn-middle-page": (lambda f: set_lsn(f, f.page_count() // 2),
                        "LSNs are not reset, this database is not completely flushed. Please reopen then close the database with a version that has BDB support"),
    "lsn-last-page": (lambda f: set_lsn(f, f.page_count() - 1), None),
    "outer-root-type": (lambda f: f.put(OUTER_ROOT, 25, "B", INTERNAL), "Unexpected outer database root page type"),
    "outer-root-one-entry": (lambda f: f.put(OUTER_ROOT, 20, "H", 1), "Unexpected number of entries in outer database root page"),
    "outer-root-three-entries": (lambda f: f.put(OUTER_ROOT, 20, "H", 3), "Unexpected number of entries in outer database root page"),
    "sub-page-beyond-last": (lambda f: f.pages[OUTER_ROOT].__setitem__(slice(record(f, OUTER_ROOT, 1) + 3, record(f, OUTER_ROOT, 1) + 7),
                                                                      struct.pack(">I", f.page_count())),
                             "Page number is greater than database last page"),
    "sub-page-size": (lambda f: f.put(SUB_META, 20, "I", f.page_size * 2), "Unexpected page size"),
    "sub-last-page": (lambda f: f.put(SUB_META, 32, "I", f.page_count()), "Subdatabase last page is greater than database last page"),
    "page-number": (lambda f: f.put(f.leaves[0], 8, "I", f.leaves[0] + 100), "Page number mismatch"),
    "leaf-level": (lambda f: f.put(f.leaves[0], 24, "B", 0), "Bad btree level"),
    "overflow-level": (lambda f: f.put(f.chains[0][0], 24, "B", 1), "Bad btree level"),
    "leaf-record-position": (lambda f: f.put(f.leaves[0], PAGE_HEADER_SIZE, "H", PAGE_HEADER_SIZE + 1), "Data record position not in page"),
    "leaf-record-type": (lambda f: f.put(f.leaves[0], record(f, f.leaves[0], 0) + 2, "B", 2), "Unknown record type in records page"),
    "internal-record-position": (lambda f: f.put(f.root, PAGE_HEADER_SIZE + 2, "H", PAGE_HEADER_SIZE + 3), "Internal record position not in page"),
    "internal-record-type": (lambda f: f.put(f.root, record(f, f.root, 0) + 2, "B", OVERFLOW_REF), "Unknown record type in internal page"),
    "odd-records": (lambda f: f.put(f.leaves[0], 20, "H", f.get(f.leaves[0], 20, "H") - 1), "Records page has odd number of records"),
    "overflow-page-type": (lambda f: f.put(f.chains[0][1], 24, "BB", 1, LEAF), "Bad overflow record page type"),
    "tree-page-type": (lambda f: f.put(f.leaves[-1], 25, "B", 2), "Unexpected page type"),
    "child-past-end": (lambda f: f.put(f.root, record(f, f.root, 0) + 4, "I", f.page_count() + 5), "AutoFile::read: end of file"),
    "short-file": (lambda f: setattr(f, "truncate", 300), "AutoFile::read: end of file"),
    "overflow-loop": (overflow_loop, None),
    "internal-cycle": (internal_cycle, None),
    "shared-overflow-chain": (shared_chain, None),
    "deleted-child": (lambda f: f.put(f.root, record(f, f.root, 1) + 2, "B", KEYDATA | DELETED), None),
    "overflow-total-length": (lambda f: f.put(f.refs[0][0], f.refs[0][1] + 8, "I", 7), None),
    "overflow-first-page-zero": (lambda f: f.put(f.refs[0][0], f.refs[0][1] + 4, "I", 0), None),
}


NEEDS = {
    "internal pages": ("internal-record-position", "internal-record-type", "child-past-end", "internal-cycle", "deleted-child"),
    "an overflow chain": ("overflow-level", "overflow-loop", "overflow-total-length", "overflow-first-page-zero"),
    "an overflow chain of two pages": ("overflow-page-type",),
    "two overflow values": ("shared-overflow-chain",),
}


def apply_mutation(f, name):
    """Applies the mutation; returns the failure text it causes (None when the file stays readable)."""
    has = {
        "internal pages": bool(f.internal),
        "an overflow chain": bool(f.chains),
        "an overflow chain of two pages": bool(f.chains) and len(f.chains[0]) > 1,
        "two overflow values": len(f.refs) > 1,
    }
    for need, names in NEEDS.items():
        if name in names and not has[need]:
            raise SystemExit("mutation %s needs a file with %s" % (name, need))
    mutate, text = MUTATIONS[name]
    made = mutate(f)
    return made if isinstance(made, str) else text


def file_bytes(f):
    data = bytes(f.bytes()) + f.trailing
    return data[:getattr(f, "truncate")] if hasattr(f, "truncate") else data


def sample_records():
    """Records shaped like wallet records: kind-prefixed keys, one value of about 10 KB."""
    records = [(b"\x07version", struct.pack("<I", 169900)), (b"\x0aminversion", struct.pack("<I", 60000))]
    for i in range(6):
        seed = hashlib.sha256(b"key %d" % i).digest()
        records.append((b"\x03key\x21\x02" + seed, hashlib.sha512(seed).digest()))
    records.append((b"\x04name\x22" + b"zltrt1" + b"q" * 28, b"\x05label"))
    big = b"".join(hashlib.sha256(b"tx %d" % i).digest() for i in range(313))[:10000]
    records.append((b"\x02tx" + hashlib.sha256(b"tx").digest(), big))
    return records


def small_records():
    """A 512-byte-page file with two leaves, an internal root and two overflow chains."""
    records = [(b"k%02d" % i, b"v%02d" % i * 4) for i in range(6)]
    records.append((b"kbig1", bytes(range(256)) * 4 + bytes(176)))   # 1200 bytes, three pages
    records.append((b"kbig2", b"\xa5" * 600))                         # two pages
    return records


def hexpairs(records):
    return [[k.hex(), v.hex()] for k, v in sorted(records)]


def first_met(leaves_in_walk_order):
    """The record map the reader builds: leaves walked last first, the first value met wins."""
    out = {}
    for pairs in leaves_in_walk_order:
        for k, v in pairs:
            out.setdefault(k, v)
    return out


def fixture_set():
    """(file name, built file, manifest entry) for every fixture."""
    main = sample_records()
    small = small_records()
    small_kwargs = dict(page_size=512, leaf_entries=8, overflow_above=100)
    out = []

    def add(name, f, entry, mutation=None):
        if mutation:
            text = apply_mutation(f, mutation)
            entry = {"error": text} if text else entry
        out.append((name, f, entry))

    for order in ("little", "big"):
        add("main_%s_4096.dat" % order, build(main, 4096, order == "big", leaf_entries=10, overflow_above=2000),
            {"records": hexpairs(main)})
    add("main_little_512.dat", build(main, 512, overflow_above=2000), {"records": hexpairs(main)})
    add("main_big_65536.dat", build(main, 65536, True, overflow_above=2000), {"records": hexpairs(main)})
    add("trailing_partial_page.dat", build(small, trailing=b"\x00" * 100, **small_kwargs), {"records": hexpairs(small)})
    # A deleted pair among live ones changes nothing.
    add("prefix_keys.dat", build([(k, k.upper()) for k in (b"a", b"ab", b"abc", b"abd", b"ac")], deleted=[(2, b"ab"), (2, b"gone")]),
        {"records": hexpairs([(k, k.upper()) for k in (b"a", b"ab", b"abc", b"abd", b"ac")])})

    for mutation in MUTATIONS:
        if mutation in ("deleted-child", "overflow-total-length", "overflow-first-page-zero"):
            continue
        f = build(small, **small_kwargs)
        stem = mutation.replace("-", "_")
        add(("bad_%s.dat" if MUTATIONS[mutation][1] or mutation in LOOPS else "%s.dat") % stem, f,
            {"records": hexpairs(small)}, mutation)
    for name, extra in (("bad_name_case.dat", dict(name=b"Main")), ("bad_name_fifth_byte.dat", dict(name=b"main\x00"))):
        add(name, build(small, **small_kwargs, **extra), {"error": "Subdatabase has an unexpected name"})
    add("bad_sub_page_length.dat", build(small, **small_kwargs, sub_page_bytes=b"\x00\x00\x02"),
        {"error": "Subdatabase page number has unexpected length"})

    # Tree semantics.
    a, b, c = b"A", b"B", b"C"
    add("deleted_in_alternation.dat", build([], leaves=[[Item(a), Item(b"gone", deleted=True), Item(b), Item(c)]]),
        {"records": hexpairs([(a, b)])})
    # Two leaves in one internal page; the right one is walked first, so its value wins.
    add("duplicate_key.dat", build([], leaves=[[Item(b"dup"), Item(b"left"), Item(b"x"), Item(b"1")],
                                              [Item(b"dup"), Item(b"right"), Item(b"y"), Item(b"2")]]),
        {"records": hexpairs(first_met([[(b"dup", b"right"), (b"y", b"2")], [(b"dup", b"left"), (b"x", b"1")]]).items())})
    f = build(small, **small_kwargs)
    walked = [[(k, v) for k, v in sorted(small)[4:]], [(k, v) for k, v in sorted(small)[:4]]]
    add("deleted_child.dat", f, {"records": hexpairs(walked[1])}, "deleted-child")
    add("overflow_total_length.dat", build(small, **small_kwargs), {"records": hexpairs(small)}, "overflow-total-length")
    zero = [(k, b"" if k == b"kbig1" else v) for k, v in small]
    add("overflow_first_page_zero.dat", build(small, **small_kwargs), {"records": hexpairs(zero)}, "overflow-first-page-zero")
    return out


def write_fixtures(directory):
    os.makedirs(directory, exist_ok=True)
    manifest = {}
    for name, f, entry in fixture_set():
        with open(os.path.join(directory, name), "wb") as out:
            out.write(file_bytes(f))
        manifest[name] = entry
    with open(os.path.join(directory, "manifest.json"), "w", encoding="utf-8", newline="\n") as out:
        json.dump(manifest, out, indent=1, sort_keys=True)
        out.write("\n")


def check_fixtures(directory):
    with tempfile.TemporaryDirectory() as tmp:
        write_fixtures(tmp)
        made, committed = sorted(os.listdir(tmp)), sorted(os.listdir(directory))
        if made != committed:
            print("file sets differ: made %s, committed %s" % (made, committed))
            return 1
        _, mismatch, errors = filecmp.cmpfiles(tmp, directory, made, shallow=False)
        if mismatch or errors:
            print("not reproduced: %s" % (mismatch + errors))
            return 1
    print("%d files reproduced" % len(made))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="mode", required=True)
    one = sub.add_parser("file")
    one.add_argument("records")
    one.add_argument("out")
    one.add_argument("--page-size", type=int, default=4096)
    one.add_argument("--byte-order", choices=("little", "big"), default="little")
    one.add_argument("--leaf-entries", type=int)
    one.add_argument("--overflow-above", type=int)
    one.add_argument("--deleted", action="append", default=[])
    one.add_argument("--mutation", choices=sorted(MUTATIONS))
    sub.add_parser("fixtures").add_argument("dir")
    sub.add_parser("check").add_argument("dir")
    sub.add_parser("list-mutations")
    args = parser.parse_args()

    if args.mode == "fixtures":
        write_fixtures(args.dir)
    elif args.mode == "check":
        return check_fixtures(args.dir)
    elif args.mode == "list-mutations":
        for name, (_, text) in sorted(MUTATIONS.items()):
            print("%s: %s" % (name, text or "stays readable or names a page"))
    else:
        with open(args.records, encoding="utf-8") as src:
            records = [(bytes.fromhex(k), bytes.fromhex(v)) for k, v in json.load(src)]
        deleted = []
        for option in args.deleted:
            pos, _, data = option.partition(":")
            deleted.append((int(pos), bytes.fromhex(data)))
        f = build(records, args.page_size, args.byte_order == "big", args.leaf_entries, args.overflow_above, deleted)
        if args.mutation:
            text = apply_mutation(f, args.mutation)
            if text:
                print(text)
        with open(args.out, "wb") as out:
            out.write(file_bytes(f))
    return 0


if __name__ == "__main__":
    sys.exit(main())
