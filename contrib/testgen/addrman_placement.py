#!/usr/bin/python3
# Prints the address manager's placement hashes for the cases of src/test/addrman_tests.cpp, with
# hashlib only: the deterministic bucket key (the value 1 as stored), no asmap, so an IPv4 group is
# 0x01 and the first two bytes, an IPv6 group 0x02 and the first four. A byte string enters a hash
# as its CompactSize length and the bytes; "cheap" is the first 8 digest bytes, little-endian.
# Run: /usr/bin/python3 addrman_placement.py
import hashlib
import ipaddress
import struct

KEY = bytes([1]) + bytes(31)


def cheap(data):
    digest = hashlib.sha256(hashlib.sha256(data).digest()).digest()
    return struct.unpack("<Q", digest[:8])[0]


def vec(data):
    assert len(data) < 253
    return bytes([len(data)]) + data


def parse(text):
    ip = ipaddress.ip_address(text)
    if ip.version == 4:
        return b"\x00" * 10 + b"\xff\xff" + ip.packed, b"\x01" + ip.packed[:2]
    return ip.packed, b"\x02" + ip.packed[:4]


def service_key(text, port):
    return parse(text)[0] + struct.pack(">H", port)


def tried_bucket(text, port):
    h1 = cheap(KEY + vec(service_key(text, port)))
    h2 = cheap(KEY + vec(parse(text)[1]) + struct.pack("<Q", h1 % 8))
    return h2 % 256


def new_bucket(text, source):
    source_group = parse(source)[1]
    h1 = cheap(KEY + vec(parse(text)[1]) + vec(source_group))
    h2 = cheap(KEY + vec(source_group) + struct.pack("<Q", h1 % 64))
    return h2 % 1024


def position(text, port, is_new, bucket):
    return cheap(KEY + (b"N" if is_new else b"K") + struct.pack("<I", bucket) + vec(service_key(text, port))) % 64


for text, port, source in [("1.2.3.4", 8333, "5.6.7.8"), ("250.1.2.1", 9999, "250.1.2.1"), ("2a00:1234:5678::1", 8333, "1.2.3.4")]:
    tb = tried_bucket(text, port)
    nb = new_bucket(text, source)
    print(f'{{"{text}", {port}, "{source}", {tb}, {position(text, port, False, tb)}, {nb}, {position(text, port, True, nb)}, {position(text, port, True, 7)}}},')
