#!/usr/bin/python3
"""zeltard starting with damaged or crafted wallet files: each file is copied from a wallet the
node's own code made and that this node then received a coinbase in, and changed with sqlite3.
Files whose records would stop the process end the start-up with the load error and exit code 1;
records the loader can set aside (a transaction under another key) let the start-up complete, and a
coinbase of the chain stored as inactive or conflicted, spent or not, makes the wallet rescan."""
import os
import shutil
import sqlite3
import struct
import subprocess

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, assert_not_in, scaled, wait_until


def kind_key(kind, rest=b""):
    """A record key: the kind as a length-prefixed string, then its fields."""
    return bytes([len(kind)]) + kind + rest


def records(path, kind):
    """(key, value) of every record of the kind."""
    db = sqlite3.connect(path)
    try:
        prefix = kind_key(kind)
        return [(bytes(k), bytes(v)) for k, v in db.execute("SELECT key, value FROM main") if bytes(k).startswith(prefix)]
    finally:
        db.close()


def change(path, statements):
    """Runs (sql, parameters) pairs on the file in one transaction."""
    db = sqlite3.connect(path)
    try:
        with db:
            for sql, params in statements:
                db.execute(sql, params)
    finally:
        db.close()


class WalletDamagedFilesTest(FunctionalTest):
    def make_base_wallet(self, wallet_dir):
        """The node's wallet code creates "base"; the node then mines one block to its address."""
        test_binary = os.environ.get("ZELTAR_TEST_BINARY") or os.path.join(os.path.dirname(self.binary), "test", "test_zeltar")
        if not os.path.exists(test_binary):
            raise TestFailure(f"no test binary at {test_binary} to make the wallet with (set ZELTAR_TEST_BINARY)")
        made = subprocess.run([test_binary, "--gtest_filter=LifecycleTest.MakesAWalletForTheFunctionalTests"],
                              env={**os.environ, "ZELTAR_TEST_MAKE_WALLET_DIR": wallet_dir},
                              capture_output=True, text=True, timeout=scaled(120))
        address_file = os.path.join(wallet_dir, "base.address")
        if made.returncode != 0 or not os.path.exists(address_file):
            raise TestFailure(f"the wallet was not made:\n{made.stdout}\n{made.stderr}")
        with open(address_file, encoding="utf-8") as f:
            address = f.read().strip()

        self.node.start_and_wait(["-wallet=base"])
        mark = self.node.log_mark()
        block_hash = self.node.generate(1, address)[0]
        wait_until(lambda: "[base] AddToWallet " in self.node.log_since(mark), 60, "the coinbase in the wallet")
        assert_equal(self.node.stop()[0], 0)
        return block_hash

    def copy_wallet(self, wallet_dir, name):
        shutil.copytree(os.path.join(wallet_dir, "base"), os.path.join(wallet_dir, name))
        return os.path.join(wallet_dir, name, "wallet.dat")

    def refused(self, name, line):
        """A start with the wallet ends with the load error and exit code 1, not an abort."""
        mark = self.node.log_mark()
        code, _, err = self.node.run_to_exit([f"-wallet={name}"])
        assert_equal(code, 1, f"start with wallet {name}")
        assert_in("Wallet corrupted", err)
        log = self.node.log_since(mark)
        assert_in(f"[{name}] {line}", log)
        assert_not_in("Internal bug detected", log)

    def loaded(self, name, line):
        """A start with the wallet completes; the line tells what the loader set aside."""
        mark = self.node.log_mark()
        self.node.start_and_wait([f"-wallet={name}"])
        self.node.wait_for_log(f"[{name}] Wallet completed loading", mark)
        assert_in(line, self.node.log_since(mark))
        assert_equal(self.node.stop()[0], 0)

    def balances(self, name):
        self.node.start_and_wait([f"-wallet={name}"])
        result = self.node.rpc("getbalances", wallet=name)
        assert_equal(self.node.stop()[0], 0)
        return result

    def rescanned(self, name, lines, expected):
        """A start with the wallet rescans it and ends with the unedited file's balances."""
        mark = self.node.log_mark()
        self.node.start_and_wait([f"-wallet={name}"])
        self.node.wait_for_log(f"[{name}] Wallet completed loading", mark)
        for line in lines + ["Transaction data may be missing or incorrect. Rescanning wallet."]:
            assert_in(line, self.node.log_since(mark))
        wait_until(lambda: self.node.rpc("getbalances", wallet=name) == expected, 60, f"{name}'s balances after the rescan")
        assert_not_in("Internal bug detected", self.node.log_since(mark))
        assert_equal(self.node.stop()[0], 0)

    def run_test(self):
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        self.node = self.add_node([f"-walletdir={wallet_dir}"])
        block_hash = bytes.fromhex(self.make_base_wallet(wallet_dir))[::-1]
        base = os.path.join(wallet_dir, "base", "wallet.dat")

        (coinbase_key, coinbase_value), = records(base, b"tx")
        txid = coinbase_key[3:][::-1].hex()
        # The stored state follows the transaction: the block hash, an empty branch, the index.
        state_at = coinbase_value.index(block_hash)
        assert_equal(coinbase_value[state_at + 32:state_at + 37], b"\x00" + struct.pack("<i", 0))

        def with_state(block, index):
            return coinbase_value[:state_at] + block + b"\x00" + struct.pack("<i", index) + coinbase_value[state_at + 37:]

        self.log("an unspent coinbase of the active chain stored as conflicted by a block, or as inactive")
        base_balances = self.balances("base")
        in_chain = f"Warning: coinbase transaction {txid} stored as inactive is in the chain; the wallet is rescanned"
        path = self.copy_wallet(wallet_dir, "conflicted")
        change(path, [("UPDATE main SET value = ? WHERE key = ?", (with_state(block_hash, -1), coinbase_key))])
        self.rescanned("conflicted", [f"[conflicted] Warning: coinbase transaction {txid} stored as conflicted by a block, loaded as inactive",
                                      f"[conflicted] {in_chain}"], base_balances)
        path = self.copy_wallet(wallet_dir, "inactive")
        change(path, [("UPDATE main SET value = ? WHERE key = ?", (with_state(b"\x00" * 32, 0), coinbase_key))])
        self.rescanned("inactive", [f"[inactive] {in_chain}"], base_balances)

        self.log("a stale coinbase moved to another key, and a transaction stored twice")
        path = self.copy_wallet(wallet_dir, "moved")
        change(path, [("DELETE FROM main WHERE key = ?", (coinbase_key,)),
                      ("INSERT INTO main VALUES (?, ?)", (kind_key(b"tx", os.urandom(32)), with_state(b"\x00" * 32, 0)))])
        self.loaded("moved", "Transaction data may be missing or incorrect. Rescanning wallet.")
        path = self.copy_wallet(wallet_dir, "twice")
        change(path, [("INSERT INTO main VALUES (?, ?)", (kind_key(b"tx", os.urandom(32)), coinbase_value))])
        self.loaded("twice", "Transaction data may be missing or incorrect. Rescanning wallet.")

        self.log("a descriptor cache key off the curve: derived again from the descriptor's key")
        cache_key, cache_value = records(base, b"walletdescriptorcache")[0]
        # After the 0x4a length byte the key's first byte is byte 42 of the value.
        assert_equal(cache_value[0], 74)
        for name, damaged in [("nokey", cache_value[:42] + b"\x00" + cache_value[43:]),
                              ("offcurve", cache_value[:42] + b"\x02" + b"\xff" * 32)]:
            path = self.copy_wallet(wallet_dir, name)
            change(path, [("UPDATE main SET value = ? WHERE key = ?", (damaged, cache_key))])
            self.loaded(name, "it was derived again and is written anew")

        self.log("a descriptor record with a negative range start")
        desc_key, desc_value = records(base, b"walletdescriptor")[0]
        path = self.copy_wallet(wallet_dir, "range")
        change(path, [("UPDATE main SET value = ? WHERE key = ?", (desc_value[:-8] + struct.pack("<i", -1) + desc_value[-4:], desc_key))])
        self.refused("range", "Error reading wallet database: descriptor range corrupt")

        self.log("an active-manager record of an unknown output type")
        active_key, _ = records(base, b"activeexternalspk")[0]
        path = self.copy_wallet(wallet_dir, "type")
        change(path, [("UPDATE main SET key = ? WHERE key = ?", (active_key[:-1] + b"\x04", active_key))])
        self.refused("type", "Error reading wallet database: active ScriptPubKeyMan record with an unknown output type 4")

        self.log("a spent coinbase stored as inactive or as conflicted by a block")
        shutil.copytree(os.path.join(wallet_dir, "base"), os.path.join(wallet_dir, "spender"))
        self.node.start_and_wait(["-wallet=spender", "-fallbackfee=0.0002"])
        self.node.generate(100)
        wait_until(lambda: self.node.rpc("getbalances", wallet="spender")["mine"]["trusted"] > 0, 60, "the coinbase mature")
        payment = self.node.rpc("sendtoaddress", [self.node.rpc("getnewaddress", wallet="spender"), 1], wallet="spender")
        self.node.generate(1)
        wait_until(lambda: self.node.rpc("gettransaction", [payment], wallet="spender")["confirmations"] == 1, 60, "the spend confirmed")
        assert_equal(self.node.rpc("gettransaction", [payment, True, True], wallet="spender")["decoded"]["vin"][0]["txid"], txid)
        spent_balances = self.node.rpc("getbalances", wallet="spender")
        assert_equal(self.node.stop()[0], 0)
        spender = os.path.join(wallet_dir, "spender", "wallet.dat")
        spent_value = dict(records(spender, b"tx"))[coinbase_key]
        spent_at = spent_value.index(block_hash)
        for name, block, index in [("spentinactive", b"\x00" * 32, 0), ("spentconflicted", block_hash, -1)]:
            shutil.copytree(os.path.join(wallet_dir, "spender"), os.path.join(wallet_dir, name))
            damaged = spent_value[:spent_at] + block + b"\x00" + struct.pack("<i", index) + spent_value[spent_at + 37:]
            change(os.path.join(wallet_dir, name, "wallet.dat"), [("UPDATE main SET value = ? WHERE key = ?", (damaged, coinbase_key))])
            self.rescanned(name, [f"[{name}] {in_chain}"], spent_balances)


if __name__ == "__main__":
    WalletDamagedFilesTest().main()
