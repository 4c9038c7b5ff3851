#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (src/test/fuzz/corpora/<target>/) from the unit tests'
fixtures and from records built here by the wire and disk formats. Standard library only and
deterministic: the same tree gives the same files.

  /usr/bin/python3 contrib/testgen/fuzz_seeds.py write src/test/fuzz/corpora
  /usr/bin/python3 contrib/testgen/fuzz_seeds.py check src/test/fuzz/corpora   (exit 1 on a difference)

Each seed is a small valid (or nearly valid) input, so the fuzzer starts inside the parser rather
than at its first refusal. Inputs the targets found worth keeping are added by hand under names
that do not start with "seed-"; write leaves those alone and check ignores them.
"""
import argparse
import hashlib
import json
import os
import re
import struct
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The block and transaction encoders of the regtest chain's records.
sys.path.insert(0, os.path.join(ROOT, "contrib", "assumeutxo"))
from regtest_records import compact_size as compact, merkle_root, sha256d as dsha, target_from_bits  # noqa: E402
TEST = os.path.join(ROOT, "src", "test")
MAIN_MAGIC = bytes([0xF9, 0xB4, 0xB4, 0xD9])
REGTEST_MAGIC = b"ZLRT"


def varint(n):
    """The MSB base-128 integer of the disk records (each continuation byte one less)."""
    out = [n & 0x7F]
    n >>= 7
    while n:
        n -= 1
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def string(s):
    b = s.encode() if isinstance(s, str) else s
    return compact(len(b)) + b


def push(data):
    if len(data) < 0x4C:
        return bytes([len(data)]) + data
    if len(data) <= 0xFF:
        return b"\x4c" + bytes([len(data)]) + data
    return b"\x4d" + struct.pack("<H", len(data)) + data


def tx(vin, vout, witnesses=None, version=2, locktime=0):
    """vin: (txid, n, script_sig, sequence); vout: (value, script)."""
    body = compact(len(vin))
    for txid, n, script_sig, seq in vin:
        body += txid + struct.pack("<I", n) + string(script_sig) + struct.pack("<I", seq)
    body += compact(len(vout))
    for value, script in vout:
        body += struct.pack("<q", value) + string(script)
    head = struct.pack("<i", version)
    tail = struct.pack("<I", locktime)
    if witnesses:
        wit = b"".join(compact(len(stack)) + b"".join(string(item) for item in stack) for stack in witnesses)
        return head + b"\x00\x01" + body + wit + tail
    return head + body + tail


def strip_witness(raw):
    """The serialization without witness of a transaction built by tx()."""
    if raw[4:6] != b"\x00\x01":
        return raw
    # Rebuild from the parts: parse only what tx() writes.
    pos = 6
    def read_compact():
        nonlocal pos
        first = raw[pos]
        pos += 1
        if first < 0xFD:
            return first
        size = {0xFD: 2, 0xFE: 4, 0xFF: 8}[first]
        value = int.from_bytes(raw[pos:pos + size], "little")
        pos += size
        return value
    start = pos
    for _ in range(read_compact()):
        pos += 36
        pos += read_compact()
        pos += 4
    for _ in range(read_compact()):
        pos += 8
        pos += read_compact()
    return raw[:4] + raw[start:pos] + raw[-4:]


def txid(raw):
    return dsha(strip_witness(raw))


def coinbase(height, extra=b""):
    script_sig = push(height.to_bytes(1, "little")) + b"\x00" + extra
    return tx([(bytes(32), 0xFFFFFFFF, script_sig, 0xFFFFFFFF)], [(50 * 100_000_000, b"\x51")], version=1)


def block(txs, prev=bytes(32), bits=0x207FFFFF, time=1_700_000_000):
    root = merkle_root([txid(t) for t in txs])
    target = target_from_bits(bits)
    nonce = 0
    while True:
        header = struct.pack("<i", 0x20000000) + prev + root + struct.pack("<III", time, bits, nonce)
        if int.from_bytes(dsha(header), "little") <= target:
            break
        nonce += 1
    return header + compact(len(txs)) + b"".join(txs)


def v1_frame(msg_type, payload, magic=MAIN_MAGIC):
    return magic + msg_type.encode().ljust(12, b"\0") + struct.pack("<I", len(payload)) + dsha(payload)[:4] + payload


def quoted_strings(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return [m.encode().decode("unicode_escape") for m in re.findall(r'"((?:[^"\\]|\\.)*)"', text)]


def compressed_txout(value, script):
    """The coin database's output: compressed amount, then the script (here as a raw script, form 6+)."""
    def compress_amount(n):
        if n == 0:
            return 0
        e = 0
        while n % 10 == 0 and e < 9:
            n //= 10
            e += 1
        if e < 9:
            d = n % 10
            n //= 10
            return 1 + (n * 9 + d - 1) * 10 + e
        return 1 + (n - 1) * 10 + 9
    return varint(compress_amount(value)) + varint(len(script) + 6) + script


def seeds():
    """{target: {name: bytes}}"""
    out = {}
    p2wsh_true = b"\x00\x20" + hashlib.sha256(b"\x51").digest()
    # HASH160 of OP_TRUE, written out: not every OpenSSL build gives Python RIPEMD-160.
    p2sh_true = b"\xa9\x14" + bytes.fromhex("da1745e9b549bd0bfa1a569971c77eba30cd5a4b") + b"\x87"
    spend = tx([(b"\x11" * 32, 0, b"", 0xFFFFFFFE)], [(1000, b"\x51"), (0, b"\x6a\x04zlt1")])
    spend_witness = tx([(b"\x22" * 32, 1, b"", 0xFFFFFFFD)], [(900, p2wsh_true)], witnesses=[[b"\x51"]])
    cb = coinbase(1)
    genesisish = block([cb])
    two_tx = block([coinbase(2, b"\x01"), spend])

    out["transaction"] = {"seed-plain": spend, "seed-witness": spend_witness, "seed-coinbase": cb}
    out["block"] = {"seed-coinbase-only": genesisish, "seed-two-transactions": two_tx}

    # script_verify_flags: flags, input index, transaction, spent outputs (each value, script).
    def flags_case(flags, transaction, spent):
        return struct.pack("<IB", flags, 0) + transaction + b"".join(struct.pack("<q", v) + string(s) for v, s in spent)
    out["script_verify_flags"] = {
        "seed-true": flags_case(0x1FFFFF, spend, [(1000, b"\x51")]),
        "seed-p2sh": flags_case(0x1, tx([(b"\x33" * 32, 0, push(b"\x51"), 0)], [(1, b"\x51")]), [(1000, p2sh_true)]),
        "seed-p2wsh": flags_case(0x1FFFFF, spend_witness, [(1000, p2wsh_true)]),
        "seed-checksig": flags_case(0x0804, tx([(b"\x44" * 32, 0, push(b"\x30\x06\x02\x01\x01\x02\x01\x01\x01"), 0)], [(1, b"\x51")]),
                                    [(1000, push(b"\x02" + b"\x55" * 32) + b"\xac")]),
    }

    # peer_message: the first byte picks the reader (0 version .. 9 block).
    addr_v1 = compact(1) + struct.pack("<IQ", 1_700_000_000, 1) + bytes(10) + b"\xff\xff" + bytes([127, 0, 0, 1]) + struct.pack(">H", 8333)
    addr_v2 = compact(1) + struct.pack("<I", 1_700_000_000) + compact(1) + b"\x01" + compact(4) + bytes([10, 0, 0, 1]) + struct.pack(">H", 8333)
    version = struct.pack("<iQq", 70016, 1, 1_700_000_000) + bytes(26) + bytes(26) + struct.pack("<Q", 7) + string("/seed:0.1/") + struct.pack("<i?", 5, True)
    header = genesisish[:80]
    cmpct = header + struct.pack("<Q", 99) + compact(1) + b"\x01\x02\x03\x04\x05\x06" + compact(1) + compact(0) + cb
    out["peer_message"] = {
        "seed-version": b"\x00" + version,
        "seed-addr": b"\x01" + addr_v1,
        "seed-addrv2": b"\x02" + addr_v2,
        "seed-inv": b"\x03" + compact(2) + struct.pack("<I", 1) + b"\x01" * 32 + struct.pack("<I", 0x40000001) + b"\x02" * 32,
        "seed-headers": b"\x04" + compact(1) + header + b"\x00",
        "seed-cmpctblock": b"\x05" + cmpct,
        "seed-getblocktxn": b"\x06" + b"\x03" * 32 + compact(3) + compact(0) + compact(1) + compact(5),
        "seed-blocktxn": b"\x07" + b"\x04" * 32 + compact(1) + spend,
        "seed-tx": b"\x08" + spend_witness,
        "seed-block": b"\x09" + two_tx,
    }

    out["v1_transport_receive"] = {
        "seed-ping": bytes([len(v1_frame("ping", struct.pack("<Q", 1)))]) + v1_frame("ping", struct.pack("<Q", 1)),
        "seed-two-messages": bytes([24]) + v1_frame("verack", b"") + bytes([32]) + v1_frame("ping", struct.pack("<Q", 2)),
        "seed-bad-checksum": bytes([25]) + v1_frame("pong", b"\x01")[:20] + b"\0\0\0\0\x01",
    }
    out["v2_transport_receive"] = {
        "seed-responder": b"\x00" + bytes([32]) + b"\x07" * 32 + bytes([32]) + b"\x08" * 32 + b"\x00" + bytes([64]) + b"\x5a" * 64,
        "seed-v1-prefix": b"\x00" + bytes([32]) + b"\x07" * 32 + bytes([32]) + b"\x08" * 32 + b"\x00" + bytes([40]) + v1_frame("version", version)[:40],
        "seed-initiator": b"\x01" + bytes([32]) + b"\x09" * 32 + bytes([32]) + b"\x0a" * 32 + bytes([3]) + b"abc",
    }
    keys = bytes([32]) + b"\x01" * 32 + bytes([32]) + b"\x02" * 32 + bytes([0]) + bytes([32]) + b"\x03" * 32 + bytes([32]) + b"\x04" * 32 + bytes([2]) + b"gg"
    steps = b"".join(bytes([side, 1, kind, 4]) + bytes([side + 1]) * 4 for side, kind in ((0, 15), (1, 16), (0, 10), (1, 12)))
    out["v2_transport_pair"] = {
        "seed-clean": keys + b"\x00" + b"\x00" + b"\x00\x00" + b"\x01" + steps,
        "seed-damaged": keys + b"\x01" + b"\x00" + b"\x50\x00" + b"\x04" + steps,
        "seed-damaged-reply": keys + b"\x01" + b"\x01" + b"\x90\x00" + b"\x80" + steps,
    }

    desc_texts = [t for t in quoted_strings(os.path.join(TEST, "data", "descriptor_scripts.h"))
                  if re.match(r"^[a-z_]+\(", t)]
    for name in ("descriptor_miniscript_tests.cpp", "descriptor_parser_tests.cpp"):
        path = os.path.join(TEST, "script", name)
        if os.path.exists(path):
            desc_texts += [t for t in quoted_strings(path) if re.match(r"^(wsh|tr|sh|wpkh|pkh|pk|multi|combo|raw|addr|rawtr)\(", t)]
    unique = sorted(set(desc_texts), key=lambda t: (len(t), t))
    # Short and long ones, miniscript included, a few KiB in all.
    picked = [t for t in unique if len(t) <= 400][:40] + [t for t in unique if "wsh(" in t and ("and_" in t or "or_" in t or "thresh" in t)][:12]
    out["descriptor"] = {"seed-%02d" % i: t.encode() for i, t in enumerate(dict.fromkeys(picked))}

    key_texts = []
    for name in ("base58_vectors.h", "bech32_vectors.h", "key_fixtures.h"):
        path = os.path.join(TEST, "data", name)
        if os.path.exists(path):
            key_texts += quoted_strings(path)
    key_io = os.path.join(TEST, "key_io_tests.cpp")
    if os.path.exists(key_io):
        key_texts += quoted_strings(key_io)
    looks_like_key = re.compile(r"^([1-9A-HJ-NP-Za-km-z]{25,112}|[a-z]{1,10}1[qpzry9x8gf2tvdw0s3jn54khce6mua7l]{6,90})$")
    picked = sorted({t for t in key_texts if looks_like_key.match(t)}, key=lambda t: (len(t), t))[:40]
    out["key_address_text"] = {"seed-%02d" % i: t.encode() for i, t in enumerate(picked)}

    psbt_tx = tx([(b"\x55" * 32, 0, b"", 0xFFFFFFFD)], [(5000, b"\x00\x14" + b"\x66" * 20)])
    psbt = b"psbt\xff" + b"\x01\x00" + string(psbt_tx) + b"\x00" + b"\x00" + b"\x00"
    psbt_utxo = b"psbt\xff" + b"\x01\x00" + string(psbt_tx) + b"\x00" + \
        b"\x01\x01" + string(struct.pack("<q", 6000) + string(b"\x00\x14" + b"\x77" * 20)) + b"\x00" + b"\x00"
    import base64
    out["psbt"] = {"seed-minimal": psbt, "seed-witness-utxo": psbt_utxo}
    out["psbt_base64"] = {"seed-minimal": base64.b64encode(psbt), "seed-witness-utxo": base64.b64encode(psbt_utxo)}

    out["json"] = {
        "seed-object": b'{"a":[1,2.5,-3e2,true,false,null,"x\\u00e9\\n"],"b":{}}',
        "seed-array": b'[[],[[]],{"":""},"\\ud83d\\ude00",1e-7]',
        "seed-number": b"-0.000001",
    }
    out["rpc_request"] = {
        "seed-legacy": b'{"method":"getblockcount","params":[],"id":1}',
        "seed-v2": b'{"jsonrpc":"2.0","method":"getblock","params":{"blockhash":"00"},"id":"x"}',
        "seed-batch": b'[{"method":"a","id":1},{"jsonrpc":"2.0","method":"b"},{"id":null}]',
    }

    def params_case(method, named, args):
        body = b"\x00" + bytes([len(method)]) + method.encode()
        body += b"\x01" if named else b"\x00"
        return body + b"".join(bytes([len(a)]) + a.encode() for a in args)
    out["rpc_params"] = {
        "seed-positional": params_case("getblock", False, ["00", "2"]),
        "seed-named": params_case("sendtoaddress", True, ["address=x", "amount=0.1", "replaceable=true", "extra"]),
        "seed-json": params_case("createrawtransaction", False, ['[{"txid":"00","vout":0}]', '{"data":"00"}']),
    }

    def rest_case(path, key):
        return bytes([len(path)]) + path.encode() + bytes([len(key)]) + key.encode()
    out["rest_path"] = {
        "seed-block": rest_case("block/" + "00" * 32 + ".json", "count"),
        "seed-headers": rest_case("headers/" + "11" * 32 + ".bin?count=5", "count"),
        "seed-getutxos": rest_case("getutxos/checkmempool/" + "22" * 32 + "-0.hex", "verbose"),
    }

    script = b"\x76\xa9\x14" + b"\x12" * 20 + b"\x88\xac"
    coin = varint(10 * 2 + 1) + compressed_txout(50 * 100_000_000, script)
    coin_p2pkh = varint(3 * 2) + varint(1000) + b"\x00" + b"\x34" * 20
    tx_undo = compact(2) + coin + coin_p2pkh
    out["coins_undo"] = {
        "seed-coin": b"\x00" + coin,
        "seed-coin-p2pkh": b"\x00" + coin_p2pkh,
        "seed-txundo": b"\x01" + tx_undo,
        "seed-blockundo": b"\x02" + compact(2) + tx_undo + compact(1) + coin,
    }

    buckets = struct.pack("<i", 0) * 1024
    empty_v4 = bytes([4, 32 + 4]) + b"\x42" * 32 + struct.pack("<iii", 0, 0, 1024 ^ (1 << 30)) + buckets + bytes(32)
    out["addrman_file"] = {"seed-empty-v4": empty_v4, "seed-empty-v1": bytes([1, 32]) + b"\x43" * 32 + struct.pack("<iii", 0, 0, 1024 ^ (1 << 30)) + buckets}

    out["ban_list"] = {
        "seed-two": json.dumps([{"version": 1, "ban_created": 1_700_000_000, "banned_until": 1_800_000_000, "address": "1.2.3.4/32"},
                                {"version": 1, "ban_created": 1, "banned_until": 2, "address": "2001:db8::/32"}]).encode(),
        "seed-bad-element": b'[{"version":2,"address":"x"},{"version":1,"ban_created":5,"banned_until":6,"address":"10.0.0.0/8"}]',
    }

    metadata = b"utxo\xff" + struct.pack("<H", 2) + REGTEST_MAGIC + b"\x5e" * 32 + struct.pack("<Q", 1234)
    out["snapshot_metadata"] = {
        "seed-regtest": metadata,
        "seed-main-network": b"utxo\xff" + struct.pack("<H", 2) + MAIN_MAGIC + b"\x5e" * 32 + struct.pack("<Q", 1),
        "seed-old-version": b"utxo\xff" + struct.pack("<H", 1) + REGTEST_MAGIC + b"\x5e" * 32 + struct.pack("<Q", 1),
    }

    cid_v0 = b"\x12\x20" + hashlib.sha256(b"seed").digest()
    cid_v1 = b"\x01\x55\x12\x20" + hashlib.sha256(b"seed2").digest()
    def op_return(payload):
        return b"\x6a" + push(payload)
    out["ipfs_commitment"] = {
        "seed-zlt1": op_return(b"zlt1" + b"\x61" * 32 + cid_v0),
        "seed-zlt2": op_return(b"zlt2" + b"\x62" * 32 + b"\x63" * 8 + b"\x64" * 36),
        "seed-zlt3": op_return(b"zlt3" + b"\x02" + b"\x65" * 8 + b"\x66" * 36),
        "seed-iso1": op_return(b"iso1" + b"\x01\x00" + cid_v1),
    }
    out["ipfs_cid"] = {"seed-v0-bytes": cid_v0, "seed-v1-bytes": cid_v1, "seed-v0-text": b"QmSeedTextThatIsNotValidButCloseEnoughToStart12345"}

    out["zlte"] = {
        "seed-seal-short": b"\x01" + b"\x10\x00" + b"\x01" + b"hello",
        "seed-seal-damage-tag": b"\x01" + b"\xff\xff" + b"\x80" + b"a longer plaintext for the envelope",
        "seed-open-header": b"\x00" + b"ZLTE\x01\x01" + b"\x02" + b"\x33" * 32 + b"\x44" * 12 + b"\x55" * 92 + b"\x66" * 16,
    }

    message = b"\x71" * 32 + b"\x72" * 32 + string("123e4567-e89b-42d3-a456-426614174000") + b"\x01" + string("5493001KJTIIGC8Y1R12") + \
        string("5493001KJTIIGC8Y1R17") + string("EUR") + struct.pack("<q", 12345) + string("bafyseed") + b"\x00" + struct.pack("<iq", 0, 0) + string("")
    out["iso20022"] = {
        "seed-message": b"\x00" + message,
        "seed-iso1": b"\x01" + b"iso1" + b"\x02\x00" + cid_v1,
        "seed-iso1-encrypted": b"\x01" + b"iso1" + b"\x04\x01" + b"\x77" * 40,
        "seed-iban": b"\x02" + b"GB82WEST12345698765432",
        "seed-lei": b"\x02" + b"5493001KJTIIGC8Y1R12",
    }

    key_meta = struct.pack("<iq", 12, 1_700_000_000) + string("m/0'/0'/1'") + b"\x81" * 20 + b"\xd3\x4d\xb3\x3f" + compact(3) + struct.pack("<III", 0x80000000, 0x80000000, 1) + b"\x01"
    hd_chain = struct.pack("<iI", 2, 5) + b"\x82" * 20 + struct.pack("<I", 3)
    master = string(b"\x83" * 48) + string(b"\x84" * 8) + struct.pack("<II", 0, 25000) + string(b"")
    desc = "wpkh(02" + "11" * 32 + ")"
    wallet_desc = string(desc) + struct.pack("<Qiii", 1_700_000_000, 0, 0, 0)
    out["wallet_records"] = {
        "seed-keymeta": b"\x00" + key_meta,
        "seed-hdchain": b"\x01" + hd_chain,
        "seed-mkey": b"\x02" + master,
        "seed-descriptor": b"\x03" + wallet_desc,
    }

    # mempool.dat: version, (version 2) the 8-byte mask key, the transactions with time and fee
    # delta, then the deltas of absent transactions and the unbroadcast set.
    now = 1_700_000_000
    body = struct.pack("<Q", 2) + spend + struct.pack("<qq", now, 0) + spend_witness + struct.pack("<qq", now, 500)
    tail = compact(1) + b"\x99" * 32 + struct.pack("<q", 1000) + compact(1) + txid(spend)
    out["mempool_dat"] = {
        "seed-plain": struct.pack("<Q", 1) + body + tail,
        "seed-masked-zero-key": struct.pack("<Q", 2) + compact(8) + bytes(8) + body + tail,
        "seed-empty": struct.pack("<Q", 1) + struct.pack("<Q", 0) + compact(0) + compact(0),
    }

    legacy_dir = os.path.join(TEST, "data", "legacy_wallets")
    legacy = {}
    if os.path.isdir(legacy_dir):
        names = sorted(n for n in os.listdir(legacy_dir) if n.endswith(".dat"))
        good = [n for n in names if not n.startswith("bad_")][:3]
        bad = [n for n in names if n.startswith("bad_")][:3]
        for n in good + bad:
            with open(os.path.join(legacy_dir, n), "rb") as f:
                legacy["seed-" + n[:-4]] = f.read()
    out["legacy_wallet_file"] = legacy
    return out


def write(directory):
    for target, files in seeds().items():
        tdir = os.path.join(directory, target)
        os.makedirs(tdir, exist_ok=True)
        for old in os.listdir(tdir):
            if old.startswith("seed-") and old not in files:
                os.remove(os.path.join(tdir, old))
        for name, data in files.items():
            with open(os.path.join(tdir, name), "wb") as f:
                f.write(data)


def check(directory):
    bad = 0
    for target, files in seeds().items():
        tdir = os.path.join(directory, target)
        present = {n for n in os.listdir(tdir) if n.startswith("seed-")} if os.path.isdir(tdir) else set()
        for name in sorted(present ^ set(files)):
            print("%s/%s: %s" % (target, name, "missing" if name in files else "not made by the generator"))
            bad += 1
        for name in sorted(present & set(files)):
            with open(os.path.join(tdir, name), "rb") as f:
                if f.read() != files[name]:
                    print("%s/%s: differs" % (target, name))
                    bad += 1
    return 1 if bad else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["write", "check"])
    parser.add_argument("dir")
    args = parser.parse_args()
    if args.mode == "write":
        write(args.dir)
        return 0
    return check(args.dir)


if __name__ == "__main__":
    sys.exit(main())
