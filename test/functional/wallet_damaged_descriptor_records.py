#!/usr/bin/python3
"""Descriptor records that contradict the rest of the file, each noticed at the load with a warning
that names the descriptor: a private key record whose descriptor id was changed (the range cannot
sign: no address of it is handed out, a payment that needs it and its private export are refused
with the reason, and an inactive range that holds coins is named the same), a range
start raised above positions the wallet holds keys for (lowered back, the coins below it kept),
and an active record naming a range of another address type (ignored; no answer speaks of
internals)."""
import os
import re
import shutil
import sqlite3

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal
from test_framework.wallet_file import kind_prefix, records_of


def read_compact_size(data, offset):
    first = data[offset]
    if first < 253:
        return first, offset + 1
    size = {253: 2, 254: 4, 255: 8}[first]
    return int.from_bytes(data[offset + 1:offset + 1 + size], "little"), offset + 1 + size


class Records:
    def __init__(self, path):
        self.db = sqlite3.connect(path)

    def close(self):
        self.db.commit()
        self.db.close()

    def rows(self, kind):
        return records_of(self.db, kind)

    def descriptor_id(self, pattern):
        """The id of the one descriptor whose text matches pattern, with its record's value."""
        found = []
        for key, value in self.rows(b"walletdescriptor"):
            length, offset = read_compact_size(value, 0)
            if re.search(pattern, value[offset:offset + length].decode()):
                found.append((key[len(kind_prefix(b"walletdescriptor")):], key, value, offset + length))
        assert_equal(len(found), 1)
        return found[0]

    def update_key(self, old, new):
        self.db.execute("UPDATE main SET key = ? WHERE key = ?", (new, old))

    def update_value(self, key, value):
        self.db.execute("UPDATE main SET value = ? WHERE key = ?", (value, key))


class WalletDamagedDescriptorRecordsTest(FunctionalTest):
    def run_test(self):
        node = self.node_with_miner(["-keypool=10", "-fallbackfee=0.0001"], blocks=101)
        self.missing_private_key()
        self.missing_private_key_of_inactive_range()
        self.raised_range_start()
        self.active_record_of_another_type()

    def records(self, name):
        return Records(os.path.join(self.wallet_dir, name, "wallet.dat"))

    def missing_private_key(self):
        node = self.node
        self.log("a private key record whose descriptor id has one bit changed")
        node.rpc("createwallet", ["keyless"])
        node.rpc("sendtoaddress", [node.rpc("getnewaddress", ["", "bech32"], wallet="keyless"), 1], wallet="miner")
        node.generate(1)
        public = {d["desc"] for d in node.rpc("listdescriptors", wallet="keyless")["descriptors"]}
        node.rpc("unloadwallet", ["keyless"])
        records = self.records("keyless")
        desc_id = records.descriptor_id(r"^wpkh\(.*/0/\*\)")[0]
        prefix = kind_prefix(b"walletdescriptorkey")
        key = next(k for k, _ in records.rows(b"walletdescriptorkey") if k[len(prefix):len(prefix) + 32] == desc_id)
        damaged = bytearray(key)
        damaged[len(prefix) + 5] ^= 0x01
        records.update_key(key, bytes(damaged))
        records.close()

        warnings = node.rpc("loadwallet", ["keyless"]).get("warnings", [])
        named = [w for w in warnings if w.endswith(" is missing: the wallet cannot sign for it")]
        assert_equal(len(named), 1)
        # The missing key says it all: no word of stored keys it leaves unchecked.
        assert_equal(warnings, named)
        desc = named[0][len("The private key of descriptor "):-len(" is missing: the wallet cannot sign for it")]
        assert desc in public and desc.startswith("wpkh("), (desc, public)
        assert_equal(node.rpc_error("getnewaddress", ["", "bech32"], wallet="keyless"), (-12, named[0]))
        # A payment that needs the key is refused with the same reason.
        assert_equal(node.rpc_error("sendtoaddress", [node.rpc("getnewaddress", wallet="miner"), 0.5], wallet="keyless"), (-6, named[0]))
        # The other ranges sign and hand out addresses as before; the public export is whole.
        node.rpc("getnewaddress", ["", "bech32m"], wallet="keyless")
        assert_equal({d["desc"] for d in node.rpc("listdescriptors", wallet="keyless")["descriptors"]}, public)
        assert_equal(node.rpc_error("listdescriptors", [True], wallet="keyless"), (-4, named[0]))
        node.rpc("unloadwallet", ["keyless"])

    def missing_private_key_of_inactive_range(self):
        node = self.node
        self.log("the private key record of an inactive range that holds coins, its descriptor id changed")
        node.rpc("createwallet", ["inactive"])
        xprv = re.search(r"[a-z]prv[1-9A-HJ-NP-Za-km-z]+", node.rpc("listdescriptors", [True], wallet="inactive")["descriptors"][0]["desc"]).group(0)
        desc = f"wpkh({xprv}/7/*)"
        desc += "#" + node.rpc("getdescriptorinfo", [desc])["checksum"]
        assert node.rpc("importdescriptors", [[{"desc": desc, "range": [0, 5], "timestamp": "now"}]], wallet="inactive")[0]["success"]
        node.rpc("sendtoaddress", [node.rpc("deriveaddresses", [desc, [1, 1]])[0], 1], wallet="miner")
        node.generate(1)
        # The coin is in the file before it is unloaded, not found by the next load's catch-up.
        node.rpc("syncwithvalidationinterfacequeue")
        assert_equal(node.rpc("getbalance", wallet="inactive"), 1)
        node.rpc("unloadwallet", ["inactive"])
        records = self.records("inactive")
        desc_id = records.descriptor_id(r"^wpkh\(.*/7/\*\)")[0]
        prefix = kind_prefix(b"walletdescriptorkey")
        key = next(k for k, _ in records.rows(b"walletdescriptorkey") if k[len(prefix):len(prefix) + 32] == desc_id)
        damaged = bytearray(key)
        damaged[len(prefix) + 5] ^= 0x01
        records.update_key(key, bytes(damaged))
        records.close()

        warnings = node.rpc("loadwallet", ["inactive"]).get("warnings", [])
        assert_equal(len(warnings), 1)
        assert re.fullmatch(r"The private key of descriptor wpkh\(.*/7/\*\)#\w+ is missing: the wallet cannot sign for it", warnings[0]), warnings
        assert_equal(node.rpc("getbalance", wallet="inactive"), 1)
        assert_equal(node.rpc_error("sendtoaddress", [node.rpc("getnewaddress", wallet="miner"), 0.5], wallet="inactive"), (-6, warnings[0]))
        node.rpc("unloadwallet", ["inactive"])

    def raised_range_start(self):
        node = self.node
        node.rpc("createwallet", ["start"])
        for _ in range(3):
            node.rpc("sendtoaddress", [node.rpc("getnewaddress", ["", "bech32"], wallet="start"), 1], wallet="miner")
        node.generate(1)
        assert_equal(node.rpc("getbalance", wallet="start"), 3)
        node.rpc("unloadwallet", ["start"])
        path = os.path.join(self.wallet_dir, "start", "wallet.dat")
        shutil.copyfile(path, path + ".orig")
        for start in (1, 2, 11):
            self.log(f"a range start changed from 0 to {start}")
            shutil.copyfile(path + ".orig", path)
            records = self.records("start")
            _, key, value, end_of_text = records.descriptor_id(r"^wpkh\(.*/0/\*\)")
            offset = end_of_text + 8 + 4
            assert_equal(int.from_bytes(value[offset:offset + 4], "little"), 0)
            records.update_value(key, value[:offset] + start.to_bytes(4, "little") + value[offset + 4:])
            records.close()
            warnings = node.rpc("loadwallet", ["start"]).get("warnings", [])
            lowered = [w for w in warnings if w.startswith(f"The range start {start} of descriptor wpkh(")]
            assert_equal(len(lowered), 1)
            assert lowered[0].endswith("which the wallet holds keys for: it was lowered back to 0"), lowered
            assert_equal(node.rpc("getbalance", wallet="start"), 3)
            ranges = [d["range"] for d in node.rpc("listdescriptors", wallet="start")["descriptors"] if d["desc"].startswith("wpkh(") and not d["internal"]]
            assert_equal(ranges[0][0], 0)
            # Written back: the next load finds nothing to say.
            node.rpc("unloadwallet", ["start"])
            assert_equal(node.rpc("loadwallet", ["start"]).get("warnings", []), [])
            assert_equal(node.rpc("getbalance", wallet="start"), 3)
            node.rpc("unloadwallet", ["start"])

    def active_record_of_another_type(self):
        node = self.node
        self.log("the legacy active record given the bech32 range's id")
        node.rpc("createwallet", ["types"])
        node.rpc("unloadwallet", ["types"])
        records = self.records("types")
        bech32_id = records.descriptor_id(r"^wpkh\(.*/0/\*\)")[0]
        legacy_key = kind_prefix(b"activeexternalspk") + bytes([0])
        records.update_value(legacy_key, bech32_id)
        records.close()
        warnings = node.rpc("loadwallet", ["types"]).get("warnings", [])
        assert_equal(len(warnings), 1)
        assert re.fullmatch(r"The wallet's active receiving range for legacy addresses names descriptor wpkh\(.*\)#\w+, whose addresses are "
                            r"bech32: the record is ignored and no range is active for them", warnings[0]), warnings
        assert_equal(node.rpc_error("getnewaddress", ["", "legacy"], wallet="types"), (-12, "Error: No legacy addresses available."))
        info = node.rpc("getaddressinfo", [node.rpc("getnewaddress", ["", "bech32"], wallet="types")], wallet="types")
        assert info["ismine"] and info["witness_version"] == 0, info
        node.rpc("unloadwallet", ["types"])

        self.log("a blank wallet's active record with its type byte changed")
        node.rpc("createwallet", ["blank", False, True])
        xprv = re.search(r"[a-z]prv[1-9A-HJ-NP-Za-km-z]+", node.rpc("listdescriptors", [True], wallet="miner")["descriptors"][0]["desc"]).group(0)
        desc = f"pkh({xprv}/44h/1h/0h/0/*)"
        desc += "#" + node.rpc("getdescriptorinfo", [desc])["checksum"]
        result = node.rpc("importdescriptors", [[{"desc": desc, "active": True, "range": [0, 5], "timestamp": "now"}]], wallet="blank")
        assert result[0]["success"], result
        node.rpc("unloadwallet", ["blank"])
        records = self.records("blank")
        (key, value), = records.rows(b"activeexternalspk")
        assert_equal(key[-1], 0)
        records.update_key(key, key[:-1] + bytes([1]))
        records.close()
        warnings = node.rpc("loadwallet", ["blank"]).get("warnings", [])
        assert_equal(len(warnings), 1)
        assert "active receiving range for p2sh-segwit addresses names descriptor pkh(" in warnings[0], warnings
        # No range is active: the wallet says so for every type, as one that never had one.
        for address_type in ("p2sh-segwit", "legacy"):
            assert_equal(node.rpc_error("getnewaddress", ["", address_type], wallet="blank"), (-4, "Error: This wallet has no available keys"))
        assert_equal([d["active"] for d in node.rpc("listdescriptors", wallet="blank")["descriptors"]], [False])
        node.rpc("unloadwallet", ["blank"])


if __name__ == "__main__":
    WalletDamagedDescriptorRecordsTest().main()
