#!/usr/bin/python3
"""Stored descriptor keys the load cannot take as they are: a position's key of a hardened range
whose encoding is no compressed key (any first byte but 02 and 03, a cut or a lengthened value),
parent keys that are no point of the curve or do not read at all, and a position's key moved past
the loaded range. The node stays up; an unencrypted
wallet derives the keys again and is whole, an encrypted one leaves the positions out until the
unlock derives them, and the repair holds over the next load."""
import os
import re
import sqlite3

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

CACHE_KIND = b"walletdescriptorcache"
PASSPHRASE = "checks"
# In a cache value: its length byte, then depth, fingerprint, child number and chain code.
KEY_OFFSET = 1 + 41


def cache_records(db, positions):
    """The cache records of position keys (positions) or of parents (not positions)."""
    prefix = bytes([len(CACHE_KIND)]) + CACHE_KIND
    size = len(prefix) + 32 + 4 + (4 if positions else 0)
    return [(bytes(k), bytes(v)) for k, v in db.execute("SELECT key, value FROM main") if bytes(k).startswith(prefix) and len(k) == size]


def edit_records(path, positions, change, position=None):
    """Replaces the value of each chosen cache record by change(value); how many were changed."""
    db = sqlite3.connect(path)
    try:
        changed = 0
        for key, value in cache_records(db, positions):
            if position is not None and int.from_bytes(key[-4:], "little") != position:
                continue
            db.execute("UPDATE main SET value = ? WHERE key = ?", (change(value), key))
            changed += 1
        db.commit()
        return changed
    finally:
        db.close()


def with_key_byte(byte):
    return lambda value: value[:KEY_OFFSET] + bytes([byte]) + value[KEY_OFFSET + 1:]


def cut(value):
    return bytes([value[0] - 1]) + value[1:-1]


def lengthened(value):
    return bytes([value[0] + 1]) + value[1:] + b"\x00"


def off_curve(value):
    """The last byte of the key changed until it names no point of the curve."""
    for delta in range(1, 256):
        changed = value[:-1] + bytes([value[-1] ^ delta])
        if not on_curve(changed[KEY_OFFSET:KEY_OFFSET + 33]):
            return changed
    raise AssertionError("no change leaves the curve")


def on_curve(key):
    p = 2**256 - 2**32 - 977
    x = int.from_bytes(key[1:], "big")
    if x >= p:
        return False
    y2 = (pow(x, 3, p) + 7) % p
    return pow(y2, (p - 1) // 2, p) == 1


class WalletStoredKeysChecksTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        node = self.node = self.add_node([f"-walletdir={self.wallet_dir}", "-keypool=6", "-fallbackfee=0.0001"])
        node.start_and_wait()
        node.rpc("createwallet", ["miner"])
        node.generate(110, address=node.rpc("getnewaddress", wallet="miner"))
        node.rpc("createwallet", ["source"])
        desc = node.rpc("listdescriptors", [True], wallet="source")["descriptors"][0]["desc"]
        self.xprv = re.search(r"[a-z]prv[1-9A-HJ-NP-Za-km-z]+", desc).group(0)

        self.hardened_position_keys()
        self.parents()
        self.moved_position_keys()

    def funded_hardened_wallet(self, name, encrypted, step):
        """A blank wallet whose only descriptor is the active hardened range [0, 5], position 0 paid 1."""
        node = self.node
        node.rpc("createwallet", [name, False, True])
        desc = self.checksum(f"wpkh({self.xprv}/{step}h/*h)")
        result = node.rpc("importdescriptors", [[{"desc": desc, "range": [0, 5], "active": True, "timestamp": "now"}]], wallet=name)
        assert result[0]["success"], result
        address = node.rpc("getnewaddress", wallet=name)
        assert_equal(address, node.rpc("deriveaddresses", [desc, [0, 0]])[0], node.rpc("getaddressinfo", [address], wallet=name))
        node.rpc("sendtoaddress", [address, 1], wallet="miner")
        node.generate(1)
        if encrypted:
            node.rpc("encryptwallet", [PASSPHRASE], wallet=name)
        node.rpc("unloadwallet", [name])
        return desc, address

    def hardened_position_keys(self):
        node = self.node
        damages = [(f"first byte {byte:02x}", with_key_byte(byte)) for byte in range(256) if byte not in (2, 3)]
        damages += [("cut", cut), ("lengthened", lengthened)]
        desc, address = self.funded_hardened_wallet("hardened", encrypted=False, step=1)
        path = os.path.join(self.wallet_dir, "hardened", "wallet.dat")
        for what, change in damages:
            assert_equal(edit_records(path, True, change, position=0), 1)
            warnings = node.rpc("loadwallet", ["hardened"]).get("warnings", [])
            assert_equal(node.rpc("getbalance", wallet="hardened"), 1)
            assert_equal(node.rpc("getaddressinfo", [address], wallet="hardened")["ismine"], True)
            if what != "lengthened":
                assert any(re.search(r"at positions 0-\d+ did not match", w) for w in warnings), (what, warnings)
            node.rpc("unloadwallet", ["hardened"])
        # The key was written anew: nothing left to repair.
        assert_equal(node.rpc("loadwallet", ["hardened"]).get("warnings", []), [])
        self.check_spends("hardened", desc)

        # Locked, the position is left out until the private keys derive it again.
        desc, address = self.funded_hardened_wallet("locked", encrypted=True, step=2)
        path = os.path.join(self.wallet_dir, "locked", "wallet.dat")
        for what, change in damages[:3] + damages[-2:-1]:
            assert_equal(edit_records(path, True, change, position=0), 1)
            warnings = node.rpc("loadwallet", ["locked"]).get("warnings", [])
            assert any("at positions 0 did not match" in w and "once the wallet is unlocked" in w for w in warnings), (what, warnings)
            assert_equal(node.rpc("getaddressinfo", [address], wallet="locked")["ismine"], False)
            node.rpc("walletpassphrase", [PASSPHRASE, 60], wallet="locked")
            assert_equal(node.rpc("getaddressinfo", [address], wallet="locked")["ismine"], True)
            assert_equal(node.rpc("getbalance", wallet="locked"), 1)
            node.rpc("walletlock", wallet="locked")
            node.rpc("unloadwallet", ["locked"])
        assert_equal(node.rpc("loadwallet", ["locked"]).get("warnings", []), [])
        assert_equal(node.rpc("getbalance", wallet="locked"), 1)
        node.rpc("walletpassphrase", [PASSPHRASE, 60], wallet="locked")
        self.check_spends("locked", desc)

    def parents(self):
        """Every parent key of a wallet's default descriptors off the curve, with a bad first byte, or cut."""
        node = self.node
        node.rpc("createwallet", ["parents"])
        funded = [node.rpc("getnewaddress", ["", kind], wallet="parents") for kind in ("legacy", "p2sh-segwit", "bech32", "bech32m")]
        for address in funded:
            node.rpc("sendtoaddress", [address, 1], wallet="miner")
        node.generate(1)
        node.rpc("unloadwallet", ["parents"])
        path = os.path.join(self.wallet_dir, "parents", "wallet.dat")
        for what, change in [("off the curve", off_curve), ("first byte 05", with_key_byte(5)), ("cut", cut)]:
            assert edit_records(path, False, change) >= 8, what
            warnings = node.rpc("loadwallet", ["parents"]).get("warnings", [])
            assert any("The stored parent key" in w for w in warnings), (what, warnings)
            assert_equal(node.rpc("getbalance", wallet="parents"), len(funded))
            for address in funded:
                assert_equal(node.rpc("getaddressinfo", [address], wallet="parents")["ismine"], True)
            node.rpc("unloadwallet", ["parents"])
            assert_equal(node.rpc("loadwallet", ["parents"]).get("warnings", []), [])
            node.rpc("unloadwallet", ["parents"])

    def moved_position_keys(self):
        """Position 2's key record moved past the loaded range, up to the key pool's end: the wallet
        derives position 2 again, never takes the moved key for the later position, and hands out
        its descriptor's addresses at their own positions."""
        node = self.node
        for step, target in [(10, 7), (11, 10), (12, 13)]:
            name = f"moved{target}"
            desc, address = self.funded_hardened_wallet(name, encrypted=False, step=step)
            path = os.path.join(self.wallet_dir, name, "wallet.dat")
            db = sqlite3.connect(path)
            try:
                keys = [key for key, _ in cache_records(db, True)]
                assert max(int.from_bytes(key[-4:], "little") for key in keys) < target
                old = next(key for key in keys if int.from_bytes(key[-4:], "little") == 2)
                db.execute("UPDATE main SET key = ? WHERE key = ?", (old[:-4] + target.to_bytes(4, "little"), old))
                db.commit()
            finally:
                db.close()
            warnings = node.rpc("loadwallet", [name]).get("warnings", [])
            assert any(re.search(r"at positions 0-\d+ did not match", w) for w in warnings), warnings
            expected = node.rpc("deriveaddresses", [desc, [0, target + 2]])
            for pos in range(1, target + 2):
                info = node.rpc("getaddressinfo", [node.rpc("getnewaddress", wallet=name)], wallet=name)
                assert_equal((info["address"], info["hdkeypath"].split("/")[-1]), (expected[pos], f"{pos}h"))
            node.rpc("sendtoaddress", [expected[target], 1], wallet="miner")
            node.generate(1)
            assert_equal(node.rpc("getbalance", wallet=name), 2)
            node.rpc("unloadwallet", [name])
            assert_equal(node.rpc("loadwallet", [name]).get("warnings", []), [])
            assert_equal(node.rpc("getbalance", wallet=name), 2)
            result = node.rpc("sendall", [[node.rpc("getnewaddress", wallet="miner")]], wallet=name)
            assert result["complete"], result
            node.generate(1)

    def check_spends(self, name, desc):
        """The next address is the descriptor's and the coin is spent."""
        node = self.node
        assert node.rpc("getnewaddress", wallet=name) in node.rpc("deriveaddresses", [desc, [0, 5]])
        result = node.rpc("sendall", [[node.rpc("getnewaddress", wallet="miner")]], wallet=name)
        assert result["complete"], result
        node.generate(1)
        assert_equal(node.rpc("getbalance", wallet=name), 0)

    def checksum(self, desc):
        return desc + "#" + self.node.rpc("getdescriptorinfo", [desc])["checksum"]


if __name__ == "__main__":
    WalletStoredKeysChecksTest().main()
