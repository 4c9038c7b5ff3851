#!/usr/bin/python3
"""A node never replaces the file, or the journal, of a wallet that another program has loaded: the
other program's flock on the wallet file is consulted where the file would be replaced. Two nodes
share one -walletdir; the second has `w` (with coins) and `j` loaded. Every replace the first one
is asked for, aimed at either wallet's file or journal, is refused, and both wallets are whole
after the second node unloads and loads them again. restorewallet from the live file of a wallet the
second node has loaded is refused too, so no torn copy is ever taken.

A program that holds a wallet file open in SQLite without an flock (an older build of the node)
keeps it as well: its record locks are consulted. No older build is at hand here, so that case is
skipped for a real old node; a Python sqlite3 connection inside a transaction stands in for it."""
import os
import sqlite3
import threading

from test_framework.node import RPCError
from test_framework.syscall_tracer import with_injection
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled, wait_until

LOCKED = "SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Zeltar Core?"


class WalletReplaceGuardTest(FunctionalTest):
    def run_test(self):
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        first = self.add_node([f"-walletdir={wallet_dir}"], name="first")
        second = self.add_node([f"-walletdir={wallet_dir}"], name="second")
        second.start_and_wait()
        first.start_and_wait()
        second.rpc("createwallet", ["w"])
        second.rpc("createwallet", ["j"])
        first.rpc("createwallet", ["x"])
        w_address = second.rpc("getnewaddress", wallet="w")
        j_address = second.rpc("getnewaddress", wallet="j")
        second.generate(101, w_address)
        balance = second.rpc("getbalance", wallet="w")
        assert balance > 0
        files = {name: os.path.join(wallet_dir, name, "wallet.dat") for name in ("w", "j")}
        for name, path in files.items():
            assert os.path.isfile(path + "-journal"), f"no journal beside {name}"
        first.generate(1)
        identities = {name: os.stat(path).st_ino for name, path in files.items()}
        journals = {name: os.stat(path + "-journal").st_ino for name, path in files.items()}
        assert_equal(first.rpc_error("loadwallet", ["w"])[0], -4)

        for name, path in files.items():
            for target in (path, path + "-journal"):
                what = os.path.relpath(target, wallet_dir)
                self.log(f"backupwallet and dumptxoutset onto {what}")
                refusal = f"Error: Wallet backup failed: '{target}' is the database of a wallet another program has loaded"
                assert_equal(first.rpc_error("backupwallet", [target], wallet="x"), (-4, refusal), what)
                assert first.rpc_error("dumptxoutset", [target, "latest"])[0] != 0, what
                assert f"'{target}' is the database of a wallet another program has loaded" in first.log_text(), what
        assert_equal({name: os.stat(path).st_ino for name, path in files.items()}, identities)
        assert_equal({name: os.stat(path + "-journal").st_ino for name, path in files.items()}, journals)

        self.log("restorewallet from the live file of a wallet the second node has loaded: refused")
        for name, path in files.items():
            refusal = f"Backup file '{path}' is the database of a wallet another program has loaded."
            assert_equal(first.rpc_error("restorewallet", [f"copy-{name}", path]), (-8, refusal), name)
            assert not os.path.exists(os.path.join(wallet_dir, f"copy-{name}", "wallet.dat")), name

        self.test_held_in_sqlite_without_a_flock(first, second, wallet_dir, files["w"])
        self.test_write_ahead_log_writer_during_a_copy(first, wallet_dir)

        self.log("both wallets whole after the second node loads them again")
        for name in files:
            if name in second.rpc("listwallets"):
                second.rpc("unloadwallet", [name])
            second.rpc("loadwallet", [name])
        assert_equal(second.rpc("getbalance", wallet="w"), balance)
        assert second.rpc("getaddressinfo", [w_address], wallet="w")["ismine"]
        assert second.rpc("getaddressinfo", [j_address], wallet="j")["ismine"]
        assert not second.rpc("getaddressinfo", [w_address], wallet="j")["ismine"]
        for node in (first, second):
            assert_equal(node.stop()[0], 0)

    def test_held_in_sqlite_without_a_flock(self, first, second, wallet_dir, path):
        second.rpc("unloadwallet", ["w"])
        identity = os.stat(path).st_ino
        for holding, begin in (("a read transaction", "BEGIN"), ("a write transaction", "BEGIN IMMEDIATE")):
            self.log(f"w held open in SQLite by another program, in {holding}, without an flock: no replace, no restore from it")
            holder = sqlite3.connect(path, isolation_level=None)
            try:
                holder.execute(begin)
                holder.execute("SELECT count(*) FROM sqlite_master").fetchall()
                for target in (path, path + "-journal"):
                    refusal = f"Error: Wallet backup failed: '{target}' is the database of a wallet another program has loaded"
                    assert_equal(first.rpc_error("backupwallet", [target], wallet="x"), (-4, refusal), target)
                refusal = f"Backup file '{path}' is the database of a wallet another program has loaded."
                assert_equal(first.rpc_error("restorewallet", ["copy-w", path]), (-8, refusal))
            finally:
                holder.close()
            assert_equal(os.stat(path).st_ino, identity)
            assert not os.path.exists(path + "-journal")
        self.log("let go, the same restore goes ahead")
        first.rpc("restorewallet", ["copy-w", path])
        first.rpc("unloadwallet", ["copy-w"])

    def test_write_ahead_log_writer_during_a_copy(self, first, wallet_dir):
        self.log("restorewallet from a write-ahead-logged database that another program opens and writes during the copy: refused")
        source = os.path.join(self.tmpdir, "logged.dat")
        first.rpc("backupwallet", [source], wallet="x")
        with sqlite3.connect(source, isolation_level=None) as db:
            assert_equal(db.execute("PRAGMA journal_mode=WAL").fetchone()[0], "wal")
        db.close()
        assert not os.path.exists(source + "-wal")
        restoring = os.path.join(wallet_dir, "copy-logged")
        answers = {}

        def restore():
            try:
                answers["result"] = first.call("restorewallet", ["copy-logged", source], timeout=scaled(60))
            except RPCError as e:
                answers["error"] = (e.code, e.message)

        def run():
            restorer = threading.Thread(target=restore)
            restorer.start()
            # The copy has begun; each read of the source is slowed.
            wait_until(lambda: os.path.isdir(restoring) and os.listdir(restoring), 60, "the restore to begin its copy")
            # A write-ahead-logged writer takes none of the locks the copy's hold keeps; its
            # checkpoint writes the source itself.
            writer = sqlite3.connect(source, isolation_level=None)
            writer.execute("CREATE TABLE IF NOT EXISTS extra(x)")
            writer.execute("INSERT INTO extra VALUES(1)")
            writer.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
            writer.close()
            restorer.join(scaled(60))
        with_injection(first, source, "delay_enter=1000000", run, syscalls="read")
        assert_equal(answers, {"error": (-8, f"Backup file '{source}' is the database of a wallet another program has loaded.")})
        assert not os.path.exists(os.path.join(restoring, "wallet.dat"))
        assert "copy-logged" not in first.rpc("listwallets")


if __name__ == "__main__":
    WalletReplaceGuardTest().main()
