#!/usr/bin/python3
"""No call that takes a path, and no sweep of a folder, drops the lock of a loaded wallet when it is
aimed at that wallet's file or journal. Closing any descriptor of a file drops every record lock
the process holds on it; SQLite's lock is such a lock. After each call below, SQLite alone (Python's
sqlite3, no waiting) still finds the file locked, and a second zeltard on the same -walletdir is
refused the wallet. End to end: while one node hands out addresses, the other never gets the wallet,
and the file stays whole."""
import os
import sqlite3

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, temporary_name_for

LOCKED = "SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Zeltar Core?"


class WalletLockReadersTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        node = self.add_node([f"-walletdir={self.wallet_dir}"])
        self.other = self.add_node([f"-walletdir={self.wallet_dir}", "-nowallet"], name="second")
        node.start_and_wait()
        node.rpc("createwallet", ["w"])
        node.rpc("createwallet", ["o"])
        # Writes leave the journal that an exclusive connection keeps open between transactions.
        node.rpc("getnewaddress", wallet="w")
        self.file = os.path.join(self.wallet_dir, "w", "wallet.dat")
        self.journal = self.file + "-journal"
        assert os.path.isfile(self.journal), "no journal beside the loaded wallet"
        node.generate(1)
        self.other.start_and_wait()
        self.assert_locked("at the start")

        backup = os.path.join(self.tmpdir, "o.bak")
        node.rpc("backupwallet", [backup], wallet="o")
        os.makedirs(os.path.join(self.wallet_dir, "hard"))
        os.link(self.file, os.path.join(self.wallet_dir, "hard", "wallet.dat"))
        os.makedirs(os.path.join(self.wallet_dir, "hardjournal"))
        os.link(self.journal, os.path.join(self.wallet_dir, "hardjournal", "wallet.dat"))
        listed = node.rpc("listwalletdir")["wallets"]

        no_mempool = (-1, "Unable to import mempool file, see debug log for details.")
        cases = []
        for target in (self.file, self.journal):
            cases += [
                ("importmempool", [target], None, no_mempool),
                ("loadtxoutset", [target], None, (-8, f"Couldn't open file {target} for reading. '{target}' is the database of a loaded wallet.")),
                ("dumptxoutset", [target, "latest"], None,
                 (-8, f"{target} already exists. If you are sure this is what you want, move it out of the way first")),
                ("backupwallet", [target], "o", (-4, "Error: Wallet backup failed: a loaded wallet has it open")),
                ("restorewallet", ["r", target], None, (-8, f"Backup file '{target}' is the database of a loaded wallet.")),
            ]
        cases += [
            ("restorewallet", ["w", backup], None, (-36, f"Failed to restore wallet. Database file exists in '{self.file}'.")),
            ("loadwallet", ["hard"], None, (-4, f"Wallet file verification failed. {LOCKED}\n")),
            ("migratewallet", ["hard"], None, (-4, "Error: This wallet is already a descriptor wallet")),
            ("loadwallet", ["hardjournal"], None, (-18, "Wallet file verification failed. Failed to load database path "
                                                       f"'{os.path.join(self.wallet_dir, 'hardjournal')}'. Data is not in recognized format.")),
            ("migratewallet", ["hardjournal"], None, (-4, "Error: This wallet is already a descriptor wallet")),
            ("listwalletdir", [], None, "listed"),
        ]
        for method, params, wallet, expected in cases:
            what = f"{method} {params}" + (f" on {wallet}" if wallet else "")
            if expected == "listed":
                assert_equal(node.rpc(method, params)["wallets"], listed)
            else:
                answer = node.rpc_error(method, params, wallet=wallet)
                assert_equal(answer, expected, what)
            self.assert_locked(f"after {what}")

        self.log("the sweeps of a folder holding a link to the file under a temporary's name")
        folder = os.path.join(self.tmpdir, "folder")
        os.makedirs(folder)
        for method, final, params, wallet in [("backupwallet", "w.bak", [os.path.join(folder, "w.bak")], "o"),
                                              ("dumptxoutset", "utxo.dat", [os.path.join(folder, "utxo.dat"), "latest"], None)]:
            left = os.path.join(folder, temporary_name_for(final, 0x5eed))
            os.link(self.file, left)
            node.rpc(method, params, wallet=wallet)
            assert os.path.exists(left), f"{method}'s sweep removed the link"
            self.assert_locked(f"after {method}'s sweep")

        self.log("-loadblock at the wallet's file and journal at a start that loads it")
        node.stop()
        mark = node.log_mark()
        node.start_and_wait(["-wallet=w", "-wallet=o", f"-loadblock={self.file}", f"-loadblock={self.journal}"])
        node.wait_for_log(f"Could not open blocks file {self.journal}: '{self.journal}' is the database of a loaded wallet", mark)
        assert_in(f"Could not open blocks file {self.file}: '{self.file}' is the database of a loaded wallet", node.log_since(mark))
        self.assert_locked("after -loadblock")

        self.log("end to end: one node hands out addresses, the other never gets the wallet")
        handed = set()
        for _ in range(20):
            handed.add(node.rpc("getnewaddress", wallet="w"))
            node.rpc_error("importmempool", [self.file])
            node.rpc_error("loadtxoutset", [self.journal])
            self.assert_locked("while addresses are handed out")
        node.stop()
        with sqlite3.connect(f"file:{self.file}?mode=ro", uri=True, timeout=0) as db:
            assert_equal(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        db.close()
        self.other.rpc("loadwallet", ["w"])
        assert self.other.rpc("getnewaddress", wallet="w") not in handed, "the second node handed out an address again"
        code, _ = self.other.stop()
        assert_equal(code, 0)

    def assert_locked(self, when):
        # SQLite's own lock: only a process that never closed a descriptor of the file still holds it.
        db = sqlite3.connect(self.file, timeout=0, isolation_level=None)
        try:
            db.execute("BEGIN EXCLUSIVE")
            db.execute("ROLLBACK")
            raise AssertionError(f"{when}: another process took the wallet's file with SQLite")
        except sqlite3.OperationalError as e:
            assert_equal(str(e), "database is locked", when)
        finally:
            db.close()
        # The guard between programs, whatever SQLite's lock: refused (rpc_error fails on a load).
        code, message = self.other.rpc_error("loadwallet", ["w"])
        assert_in(LOCKED, message, f"{when}: the second node's loadwallet")


if __name__ == "__main__":
    WalletLockReadersTest().main()
