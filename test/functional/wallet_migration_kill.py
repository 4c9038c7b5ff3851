#!/usr/bin/python3
"""migratewallet cut short by kill -9 or by stop: a legacy wallet with watched and solvable-only scripts
(the "three" file of the node's legacy wallet maker) migrated while the node is killed at random
moments, kept in a directory of its own and, as older versions kept it, as a bare file in the
wallet directory. After each restart the wallet is either the untouched legacy file, which migrates
on the next call, or the finished set of three descriptor wallets with every descriptor and
transaction of an uninterrupted migration. A stop ends the node with its code 0 within seconds."""
import os
import random
import shutil
import threading
import time

from test_framework.legacy_wallets import make_legacy_wallets, read_bytes
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled

# Twenty kills in all, a few of them while a bare file migrates; each round restarts the node.
KILL_ROUNDS = 14
BARE_FILE_ROUNDS = 6
# A stop during the migration (most land while the new wallets load) ends it in one of the same two states.
STOP_ROUNDS = 10
STOP_WITHIN = 20
SUFFIXES = ("", "_watchonly", "_solvables")
TEMPORARY_NAMES = ("wallet.dat.migrating", "wallet.dat.migrated")
BARE_FILE_BUILDING_SUFFIX = ".migrating.bak"


class WalletMigrationKillTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        self.made_dir = os.path.join(self.tmpdir, "legacy")
        os.makedirs(self.wallet_dir)
        os.makedirs(self.made_dir)
        make_legacy_wallets(self.binary, self.made_dir, ("three",))
        self.legacy_bytes = read_bytes(os.path.join(self.made_dir, "three", "wallet.dat"))
        self.node = self.add_node([f"-walletdir={self.wallet_dir}"])
        self.node.start_and_wait()

        self.place("reference")
        started = time.monotonic()
        self.migrate("reference")
        duration = time.monotonic() - started
        self.reference = self.contents("reference")
        self.unload("reference")
        self.test_cut_migrations(duration, "kill", KILL_ROUNDS, BARE_FILE_ROUNDS)
        self.test_cut_migrations(duration, "stop", STOP_ROUNDS, 2)

    def place(self, name, bare=False):
        if bare:
            shutil.copyfile(os.path.join(self.made_dir, "three", "wallet.dat"), os.path.join(self.wallet_dir, name))
            return
        os.makedirs(os.path.join(self.wallet_dir, name))
        shutil.copyfile(os.path.join(self.made_dir, "three", "wallet.dat"), self.data_file(name))

    def data_file(self, name):
        return os.path.join(self.wallet_dir, name, "wallet.dat")

    def migrate(self, name):
        result = self.node.rpc("migratewallet", [name], timeout=120)
        assert_equal((result["wallet_name"], result["watchonly_name"], result["solvables_name"]),
                     tuple(name + suffix for suffix in SUFFIXES))
        return result

    def contents(self, name):
        """Per wallet of the set: its descriptors and its transactions, which do not depend on the name."""
        found = []
        for suffix in SUFFIXES:
            wallet = name + suffix
            assert_equal(self.node.rpc("getwalletinfo", wallet=wallet)["format"], "sqlite")
            descriptors = sorted(d["desc"] for d in self.node.rpc("listdescriptors", wallet=wallet)["descriptors"])
            transactions = sorted(t["txid"] for t in self.node.rpc("listtransactions", ["*", 1000, 0, True], wallet=wallet))
            found.append((descriptors, transactions))
        assert all(descriptors for descriptors, _ in found), found
        return found

    def unload(self, name):
        for suffix in SUFFIXES:
            self.node.rpc("unloadwallet", [name + suffix])

    def leftovers(self, name):
        found = [os.path.join(name + suffix, temporary) for suffix in SUFFIXES for temporary in TEMPORARY_NAMES
                 if os.path.exists(os.path.join(self.wallet_dir, name + suffix, temporary))]
        building = os.path.join(self.wallet_dir, name + BARE_FILE_BUILDING_SUFFIX)
        # A kill between swapping a bare file out and deleting it leaves it there: skipped by
        # listings, and the same bytes as the backup.
        if os.path.isdir(building) or (os.path.exists(building) and read_bytes(building) != self.legacy_bytes):
            found.append(name + BARE_FILE_BUILDING_SUFFIX)
        return found

    def temporary_names(self):
        """Every path under the wallet directory with a migration's temporary name or record."""
        found = []
        for parent, dirs, files in os.walk(self.wallet_dir):
            for entry in dirs + files:
                path = os.path.join(parent, entry)
                if not any(mark in entry for mark in (".migrating", ".migrated", ".migration")) or entry.endswith(".legacy.bak"):
                    continue
                # See leftovers: a legacy file swapped out, kept like its backup.
                if parent == self.wallet_dir and entry.endswith(BARE_FILE_BUILDING_SUFFIX) and os.path.isfile(path) \
                        and read_bytes(path) == self.legacy_bytes:
                    continue
                found.append(os.path.relpath(path, self.wallet_dir))
        return sorted(found)

    def is_legacy(self, name):
        """True for the untouched legacy file; otherwise its place holds a finished SQLite file."""
        path = os.path.join(self.wallet_dir, name)
        if os.path.isfile(path):
            assert_equal(read_bytes(path), self.legacy_bytes)
            return True
        with open(self.data_file(name), "rb") as f:
            header = f.read(16)
        if header != b"SQLite format 3\x00":
            assert_equal(read_bytes(self.data_file(name)), self.legacy_bytes)
            return True
        return False

    def cut(self, how):
        if how == "kill":
            self.node.kill()
            return
        started = time.monotonic()
        try:
            self.node.call("stop")
        except Exception:  # a node already stopping may close the connection first
            pass
        code = self.node.wait_for_exit(STOP_WITHIN)
        assert_equal(code, 0)
        assert time.monotonic() - started < scaled(STOP_WITHIN), "stop did not end the node in time"

    def test_cut_migrations(self, duration, how, rounds, bare_file_rounds):
        self.log(f"{how} at {rounds} random moments of a migration, and at {bare_file_rounds} of a bare file's")
        rng = random.Random()
        seed = rng.randrange(1 << 32)
        self.log(f"a migration takes {duration:.2f} s; seed {seed}")
        rng.seed(seed)
        real_wallets = {entry["name"] for entry in self.node.rpc("listwalletdir")["wallets"]}
        outcomes = {(layout, outcome): 0 for layout in ("directory", "bare file") for outcome in ("legacy", "migrated")}
        for round_number in range(rounds + bare_file_rounds):
            bare = round_number >= rounds
            layout = "bare file" if bare else "directory"
            name = f"{how}{round_number}" + (".dat" if bare else "")
            self.place(name, bare)
            # Spread over the migration, with a few rounds after it ends.
            delay = rng.uniform(0, duration * 1.2)
            answers = []

            def call():
                try:
                    answers.append(self.node.call("migratewallet", [name], timeout=120))
                except Exception as e:  # the kill or stop cuts the answer off
                    answers.append(e)
            caller = threading.Thread(target=call)
            caller.start()
            time.sleep(delay)
            self.cut(how)
            caller.join(scaled(30))
            self.node.start_and_wait()

            # The start has discarded what the killed run left: only real wallets are listed.
            legacy = self.is_legacy(name)
            assert_equal(self.temporary_names(), [])
            this_round = {name} if legacy else {name + suffix for suffix in SUFFIXES}
            listed = [entry["name"] for entry in self.node.rpc("listwalletdir")["wallets"]]
            assert_equal(sorted(listed), sorted(real_wallets | this_round))

            if legacy:
                outcomes[(layout, "legacy")] += 1
                # What the killed run left is no obstacle to the next one, and goes with it.
                self.migrate(name)
                assert_equal(self.leftovers(name), [])
            else:
                outcomes[(layout, "migrated")] += 1
                loaded = self.node.rpc("listwallets")
                for suffix in SUFFIXES:
                    if name + suffix not in loaded:
                        self.node.rpc("loadwallet", [name + suffix], timeout=120)
            assert_equal(self.contents(name), self.reference)
            assert_equal(self.leftovers(name), [])
            real_wallets |= {name + suffix for suffix in SUFFIXES}
            listed = [entry["name"] for entry in self.node.rpc("listwalletdir")["wallets"]]
            assert_equal(sorted(listed), sorted(real_wallets))
            self.unload(name)
        self.log(f"outcomes: {outcomes}")


if __name__ == "__main__":
    WalletMigrationKillTest().main()
