#!/usr/bin/python3
"""Stored parent and last hardened keys with a changed bit of their chain code, in a wallet that
holds its private keys in plain and in an encrypted one. The plain wallet derives them again at the
load; the encrypted one cannot check them until it is unlocked: it derives nothing from them, hands
out no address that is not its descriptor's, and at the unlock checks them, repairs them and gets
its coins back. The export then equals the undamaged wallet's, and the repair holds over a reload.
Last, an earlier build's encrypted file whose hardened range lacks the stored blocks and holds a
damaged key: its positions wait for the unlock instead of being believed."""
import os
import re
import sqlite3

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal
from test_framework.wallet_file import flip_chain_codes

PASSPHRASE = "unlock"


class WalletStoredKeysUnlockTest(FunctionalTest):
    def run_test(self):
        node = self.node_with_miner(["-keypool=10", "-fallbackfee=0.0001"])

        for kind, warning in [(b"walletdescriptorcache", "The stored parent key"), (b"walletdescriptorlhcache", "The stored last hardened key")]:
            for encrypted in (False, True):
                name = f"{kind.decode()}-{'encrypted' if encrypted else 'plain'}"
                self.log(f"{name}: each record's chain code changed")
                self.damaged_wallet(name, kind, warning, encrypted)
        self.earlier_file_hardened_range()
        self.unreadable_last_hardened_locked()

    def damaged_wallet(self, name, kind, warning, encrypted):
        node = self.node
        node.rpc("createwallet", [name])
        funded = [node.rpc("getnewaddress", ["", t], wallet=name) for t in ("legacy", "p2sh-segwit", "bech32", "bech32m")]
        for address in funded:
            node.rpc("sendtoaddress", [address, 1], wallet="miner")
        node.generate(1)
        if encrypted:
            node.rpc("encryptwallet", [PASSPHRASE], wallet=name)
        export = self.export(name)
        node.rpc("unloadwallet", [name])
        # Encryption adds a new set of descriptors beside the old ones.
        records = flip_chain_codes(os.path.join(self.wallet_dir, name, "wallet.dat"), kind)
        assert_equal(records, 16 if encrypted else 8)

        warnings = node.rpc("loadwallet", [name]).get("warnings", [])
        if not encrypted:
            assert_equal(sum(warning in w for w in warnings), records, warnings)
        else:
            # Nothing the locked wallet holds can check the keys: their positions wait for the unlock.
            if kind == b"walletdescriptorcache":
                assert any("once the wallet is unlocked" in w for w in warnings), warnings
                assert_equal(node.rpc("getbalance", wallet=name), 0)
                for address in funded:
                    assert_equal(node.rpc("getaddressinfo", [address], wallet=name)["ismine"], False)
            else:
                # The locked wallet sees each key contradict its parent and exports none of them.
                assert_equal(sum("and its stored parent do not agree" in w for w in warnings), records, warnings)
                assert_equal(node.rpc_error("listdescriptors", wallet=name),
                             (-13, "Error: Please enter the wallet passphrase with walletpassphrase first."))
                # Nor do the listings name them as the parents of the wallet's scripts.
                self.no_parent_named(name, funded, export)
            self.only_own_addresses(name, export)
            mark = node.log_mark()
            node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet=name)
            assert_equal(node.log_since(mark).count(f"[{name}] Warning: {warning}"), records)
        assert_equal(node.rpc("getbalance", wallet=name), len(funded))
        for address in funded:
            assert_equal(node.rpc("getaddressinfo", [address], wallet=name)["ismine"], True)
        assert_equal(self.export(name), export)
        self.only_own_addresses(name, export)
        result = node.rpc("sendall", [[node.rpc("getnewaddress", wallet="miner")]], wallet=name)
        assert result["complete"], result
        node.generate(1)

        # Written anew: the next load, locked or not, finds nothing and lacks nothing.
        node.rpc("unloadwallet", [name])
        assert_equal(node.rpc("loadwallet", [name]).get("warnings", []), [])
        assert_equal(self.export(name), export)
        node.rpc("sendtoaddress", [funded[2], 1], wallet="miner")
        node.generate(1)
        assert_equal(node.rpc("getbalance", wallet=name), 1)
        node.rpc("unloadwallet", [name])

    def earlier_file_hardened_range(self):
        """An encrypted file as an earlier build wrote it (no stored blocks) whose imported hardened
        range holds a changed bit in a position's key: nothing at load can check the keys, so none
        is believed until the unlock derives them."""
        node = self.node
        self.log("an earlier build's encrypted file with a damaged key of a hardened range")
        node.rpc("createwallet", ["earlier", False, True])
        xprv = re.search(r"[a-z]prv[1-9A-HJ-NP-Za-km-z]+", node.rpc("listdescriptors", [True], wallet="miner")["descriptors"][0]["desc"]).group(0)
        desc = f"wpkh({xprv}/12h/*h)"
        desc += "#" + node.rpc("getdescriptorinfo", [desc])["checksum"]
        result = node.rpc("importdescriptors", [[{"desc": desc, "range": [0, 5], "active": True, "timestamp": "now"}]], wallet="earlier")
        assert result[0]["success"], result
        addresses = node.rpc("deriveaddresses", [desc, [0, 5]])
        node.rpc("sendtoaddress", [addresses[1], 1], wallet="miner")
        node.generate(1)
        node.rpc("encryptwallet", [PASSPHRASE], wallet="earlier")
        node.rpc("unloadwallet", ["earlier"])
        db = sqlite3.connect(os.path.join(self.wallet_dir, "earlier", "wallet.dat"))
        try:
            kind = b"walletdescriptorscripts"
            db.execute("DELETE FROM main WHERE substr(key, 1, ?) = ?", (len(kind) + 1, bytes([len(kind)]) + kind))
            prefix = bytes([len(b"walletdescriptorcache")]) + b"walletdescriptorcache"
            key, value = next((bytes(k), bytes(v)) for k, v in db.execute("SELECT key, value FROM main")
                              if bytes(k).startswith(prefix) and bytes(k).endswith((1).to_bytes(4, "little")))
            damaged = bytearray(value)
            damaged[1 + 9 + 5] ^= 0x01
            db.execute("UPDATE main SET value = ? WHERE key = ?", (bytes(damaged), key))
            db.commit()
        finally:
            db.close()
        warnings = node.rpc("loadwallet", ["earlier"]).get("warnings", [])
        assert any("cannot be checked while the wallet is locked" in w for w in warnings), warnings
        assert_equal(node.rpc("getbalance", wallet="earlier"), 0)
        node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet="earlier")
        assert_equal(node.rpc("getbalance", wallet="earlier"), 1)
        for address in addresses:
            assert_equal(node.rpc("getaddressinfo", [address], wallet="earlier")["ismine"], True)
        assert node.rpc("getnewaddress", wallet="earlier") in addresses
        node.rpc("unloadwallet", ["earlier"])
        assert_equal(node.rpc("loadwallet", ["earlier"]).get("warnings", []), [])
        assert_equal(node.rpc("getbalance", wallet="earlier"), 1)

    def unreadable_last_hardened_locked(self):
        """Last hardened records cut short in an encrypted wallet: the locked wallet cannot derive them
        again and says so instead of failing inside; the unlock restores the export."""
        node = self.node
        self.log("an encrypted wallet's last hardened records cut short")
        node.rpc("createwallet", ["cut", False, False, PASSPHRASE])
        node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet="cut")
        export = self.export("cut")
        node.rpc("unloadwallet", ["cut"])
        db = sqlite3.connect(os.path.join(self.wallet_dir, "cut", "wallet.dat"))
        try:
            prefix = bytes([len(b"walletdescriptorlhcache")]) + b"walletdescriptorlhcache"
            found = [(bytes(k), bytes(v)) for k, v in db.execute("SELECT key, value FROM main") if bytes(k).startswith(prefix)]
            assert_equal(len(found), 8)
            for key, value in found:
                db.execute("UPDATE main SET value = ? WHERE key = ?", (value[:-1], key))
            db.commit()
        finally:
            db.close()
        node.rpc("loadwallet", ["cut"])
        locked = (-13, "Error: Please enter the wallet passphrase with walletpassphrase first.")
        assert_equal(node.rpc_error("listdescriptors", wallet="cut"), locked)
        assert_equal(node.rpc_error("gethdkeys", wallet="cut"), locked)
        # The listings answer without the parents they cannot name.
        node.rpc("listunspent", wallet="cut")
        node.rpc("listtransactions", wallet="cut")
        node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet="cut")
        assert_equal(self.export("cut"), export)
        node.rpc("unloadwallet", ["cut"])

    def no_parent_named(self, name, funded, export):
        """While locked, no answer names a descriptor the wallet withholds, nor one but the undamaged wallet's."""
        node = self.node
        named = set()
        for address in funded:
            named.update(filter(None, [node.rpc("getaddressinfo", [address], wallet=name).get("parent_desc")]))
        for entry in node.rpc("listunspent", wallet=name) + node.rpc("listtransactions", ["*", 100], wallet=name):
            named.update(entry.get("parent_descs", []))
        undamaged = {desc.split("#")[0] for desc in export}
        assert all(desc.split("#")[0] in undamaged for desc in named), (named, undamaged)

    def export(self, name):
        return sorted(d["desc"] for d in self.node.rpc("listdescriptors", wallet=name)["descriptors"])

    def only_own_addresses(self, name, export):
        """Every address handed out (or refused) is one the undamaged wallet's descriptors give."""
        node = self.node
        own = set()
        for desc in export:
            own.update(node.rpc("deriveaddresses", [desc, [0, 30]]))
        for t in ("legacy", "p2sh-segwit", "bech32", "bech32m"):
            try:
                address = node.rpc("getnewaddress", ["", t], wallet=name)
            except Exception as e:
                assert "Keypool ran out" in str(e) or "stored keys do not match" in str(e), e
                continue
            assert address in own, (t, address)


if __name__ == "__main__":
    WalletStoredKeysUnlockTest().main()
