#!/usr/bin/python3
"""A wallet file that a call builds under a temporary name and moves into place stays locked from
its making through its load: another program waiting for the file's lock (as a second zeltard on
the same -walletdir tries for it) never gets in between, the call succeeds, and the file is left
whole for the waiter once the wallet is unloaded. A file another program is building under such a
name (it holds the file's lock), or the record of a migration it runs, is neither swept nor taken."""
import fcntl
import os
import shutil
import sqlite3
import struct
import subprocess
import sys

from test_framework.legacy_wallets import make_legacy_wallets, read_bytes
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

LOCKED = "SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Zeltar Core?"
F_OFD_SETLK = 37
LOADED_WALLET_MARK = 0x7fff_ffff_ff00


def mark_as_loaded_wallet(fd):
    """The mark a loading or making program puts on its wallet file: a shared lock of its open file
    description on one byte far beyond SQLite's lock bytes (struct flock as x86-64 Linux lays it out)."""
    fcntl.fcntl(fd, F_OFD_SETLK, struct.pack("hhxxxxqqixxxx", fcntl.F_RDLCK, os.SEEK_SET, LOADED_WALLET_MARK, 1, 0))

# Opens the first of the names to appear, as soon as it is written to, and waits for its lock.
WAITER = r"""
import fcntl, os, sys, time
names = sys.argv[1:]
deadline = time.monotonic() + 60
fd = None
while fd is None:
    for name in names:
        try:
            fd = os.open(name, os.O_RDONLY)
        except FileNotFoundError:
            continue
        # Written to, so its maker has its lock: a file is never taken from its maker at its creation.
        if os.fstat(fd).st_size > 0:
            break
        os.close(fd)
        fd = None
    if time.monotonic() > deadline:
        sys.exit("none of the names appeared")
print("opened", flush=True)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", os.fstat(fd).st_nlink, flush=True)
sys.stdin.read()
"""


class WalletPlaceLockTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        node = self.add_node([f"-walletdir={self.wallet_dir}"])
        node.start_and_wait()
        node.rpc("createwallet", ["src"])
        # A file large enough that its copy takes a moment for the waiter to find its temporary.
        node.rpc("keypoolrefill", [3000], wallet="src")
        backup = os.path.join(self.tmpdir, "src.bak")
        node.rpc("backupwallet", [backup], wallet="src")

        made_dir = os.path.join(self.tmpdir, "made")
        make_legacy_wallets(self.binary, made_dir, ("plain",))
        os.makedirs(os.path.join(self.wallet_dir, "m"))
        shutil.copyfile(os.path.join(made_dir, "plain", "wallet.dat"), os.path.join(self.wallet_dir, "m", "wallet.dat"))

        for method, params, name, temporary in [
            ("restorewallet", ["r", backup], "r", "wallet.dat.restoring"),
            ("createwallet", ["c"], "c", "wallet.dat.creating"),
            ("migratewallet", ["m"], "m", "wallet.dat.migrating"),
        ]:
            self.log(f"{method} with another program waiting for the file's lock")
            folder = os.path.join(self.wallet_dir, name)
            file = os.path.join(folder, "wallet.dat")
            # The waiter never takes the legacy file a migration replaces.
            names = [os.path.join(folder, temporary)] + ([] if method == "migratewallet" else [file])
            waiter = subprocess.Popen([sys.executable, "-c", WAITER, *names],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                node.rpc(method, params, timeout=120)
                assert_equal(node.rpc("getwalletinfo", wallet=name)["walletname"], name)
                node.rpc("getnewaddress", wallet=name)
                node.rpc("unloadwallet", [name])
                assert_equal(waiter.stdout.readline(), "opened\n")
                # The waiter's descriptor is of the file that now bears the wallet's name.
                assert_equal(waiter.stdout.readline(), "locked 1\n")
            finally:
                waiter.stdin.close()
                waiter.wait(timeout=30)
            with sqlite3.connect(f"file:{file}?mode=ro", uri=True, timeout=0) as db:
                assert_equal(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            db.close()
            node.rpc("loadwallet", [name])

        self.log("createwallet beside a building file that another program holds")
        folder = os.path.join(self.wallet_dir, "busy")
        os.makedirs(folder)
        building = os.path.join(folder, "wallet.dat.creating")
        held = os.open(building, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            with open(building + "-journal", "wb") as journal:
                journal.write(b"in use")
            made = [os.stat(building).st_ino, os.stat(building + "-journal").st_ino]
            # Empty and merely locked, it is no wallet being made: a maker marks its file at once.
            merely_locked = f"SQLiteDatabase: Unable to lock the database file: another program holds a lock on '{building}'"
            assert_equal(node.rpc_error("createwallet", ["busy"]), (-4, f"Wallet file verification failed. {merely_locked}\n"))
            mark_as_loaded_wallet(held)
            assert_equal(node.rpc_error("createwallet", ["busy"]), (-4, f"Wallet file verification failed. {LOCKED}\n"))
            assert_equal([os.stat(building).st_ino, os.stat(building + "-journal").st_ino], made)
            assert not os.path.exists(os.path.join(folder, "wallet.dat")), "a wallet was made beside it"
        finally:
            os.close(held)
        # Once its maker is gone, it is a leftover like any other.
        node.rpc("createwallet", ["busy"])
        assert not os.path.exists(building) and not os.path.exists(building + "-journal"), "the leftover stayed"

        self.log("migratewallet beside the record of a run that another program holds")
        legacy = os.path.join(self.wallet_dir, "m2", "wallet.dat")
        os.makedirs(os.path.dirname(legacy))
        shutil.copyfile(os.path.join(made_dir, "plain", "wallet.dat"), legacy)
        record = legacy + ".migration"
        held = os.open(record, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            os.write(held, b'zeltar wallet migration record 1\n["wallet","m2"]\n')
            # The file that run builds.
            with open(legacy + ".migrating", "wb") as built:
                built.write(b"being built")
            made = [os.stat(record).st_ino, os.stat(legacy + ".migrating").st_ino]
            legacy_bytes = read_bytes(legacy)
            assert_equal(node.rpc_error("migratewallet", ["m2"]), (-4, "Error: A migration of this wallet is running in another program"))
            assert_equal([os.stat(record).st_ino, os.stat(legacy + ".migrating").st_ino], made)
            assert_equal(read_bytes(legacy), legacy_bytes)
        finally:
            os.close(held)
        # Once that run is gone, what it left goes.
        node.rpc("migratewallet", ["m2"], timeout=120)
        assert not os.path.exists(record) and not os.path.exists(legacy + ".migrating"), "the leftovers stayed"


if __name__ == "__main__":
    WalletPlaceLockTest().main()
