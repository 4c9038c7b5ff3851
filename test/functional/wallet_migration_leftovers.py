#!/usr/bin/python3
"""migratewallet killed at exact moments (strace makes the node's first rename of a chosen file
fail and kills it there), and what the next start removes: only what the killed run recorded it
made. The user's own wallets under the names of a run's extra wallets (a descriptor wallet, a
legacy bare file, a symbolic link to a wallet elsewhere), for the named, bare-file and unnamed
layouts, and a legacy wallet under a bare file's building name stay byte for byte as they were,
and the legacy wallet migrates on the next call; at every stage of a run that made its extra
wallets, everything the run made goes."""
import hashlib
import os
import shutil
import threading
import time

from test_framework.legacy_wallets import make_legacy_wallets, read_bytes
from test_framework.syscall_tracer import with_injection
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, scaled

SUFFIXES = ("", "_watchonly", "_solvables")
BUILDING = "wallet.dat.migrating"
FINISHED = "wallet.dat.migrated"
BARE_BUILDING_SUFFIX = ".migrating.bak"


def tree(path):
    """Every entry under path (path itself included), links as links, files by the hash of their bytes."""
    found = {}

    def visit(entry, relative):
        if os.path.islink(entry):
            found[relative] = ("link", os.readlink(entry))
        elif os.path.isdir(entry):
            found[relative] = ("dir",)
            for child in sorted(os.listdir(entry)):
                visit(os.path.join(entry, child), os.path.join(relative, child))
        elif os.path.exists(entry):
            found[relative] = ("file", hashlib.sha256(read_bytes(entry)).hexdigest())
    visit(path, ".")
    return found


class WalletMigrationLeftoversTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        self.made_dir = os.path.join(self.tmpdir, "legacy")
        self.outside = os.path.join(self.tmpdir, "outside")
        for path in (self.wallet_dir, self.made_dir, self.outside):
            os.makedirs(path)
        make_legacy_wallets(self.binary, self.made_dir, ("plain", "three"))
        # A small key pool: filling and loading 1000 keys per descriptor was most of each wallet's
        # creation, load and migration, and no kill moment or kept byte depends on it.
        self.node = self.add_node([f"-walletdir={self.wallet_dir}", "-fallbackfee=0.0001", "-keypool=10"])
        self.node.start_and_wait()
        self.node.rpc("createwallet", ["miner"])
        self.mining_address = self.node.rpc("getnewaddress", wallet="miner")
        self.node.generate(101, self.mining_address)

        self.test_users_wallets_stay()
        self.test_killed_stages_are_cleaned()
        assert_equal(self.node.stop()[0], 0)

    def legacy_file(self, kind):
        return os.path.join(self.made_dir, kind, "wallet.dat")

    def wallet_path(self, name):
        return os.path.join(self.wallet_dir, name) if name else self.wallet_dir

    def place(self, kind, name, bare=False):
        if bare:
            shutil.copyfile(self.legacy_file(kind), self.wallet_path(name))
            return
        os.makedirs(self.wallet_path(name), exist_ok=True)
        shutil.copyfile(self.legacy_file(kind), os.path.join(self.wallet_path(name), "wallet.dat"))

    def users_wallet(self, name, path=None):
        """A funded descriptor wallet under name, loaded at every start; made at path when given."""
        self.node.rpc("createwallet", [path or name, False, False, None, False, True, path is None], timeout=120)
        if path is not None:
            self.node.rpc("unloadwallet", [path])
            os.symlink(path, self.wallet_path(name))
            self.node.rpc("loadwallet", [name, True], timeout=120)
        self.node.rpc("sendtoaddress", [self.node.rpc("getnewaddress", wallet=name), 1], wallet="miner")
        self.node.generate(1, self.mining_address)
        assert_equal(self.node.rpc("getbalances", wallet=name)["mine"]["trusted"], 1)

    def migrate_killed_at(self, name, source, kept_paths=()):
        """migratewallet name, the node killed as it renames source (strace attached to it makes
        that rename fail with a kill); then a start that loads no wallet, so that only the clean-up
        can have touched a file. The trees at kept_paths as the kill left them, and the log of
        that start."""
        node = self.node

        def run():
            answers = []

            def call():
                try:
                    answers.append(node.call("migratewallet", [name], timeout=300))
                except Exception as e:  # the kill cuts the answer off
                    answers.append(e)
            caller = threading.Thread(target=call)
            caller.start()
            code = node.wait_for_exit(timeout=300)
            caller.join(scaled(30))
            if code != -9:
                raise TestFailure(f"the node was not killed at the rename of {source}: exit {code}, answer {answers}")
        with_injection(node, source, "error=EIO:signal=KILL:when=1", run)
        after_kill = [tree(path) for path in kept_paths]
        mark = node.log_mark()
        node.start_and_wait(["-nowallet"])
        return after_kill, node.log_since(mark)

    def test_users_wallets_stay(self):
        self.log("the user's wallets under an extra wallet's name outlive a run killed as it takes effect")
        plain = read_bytes(self.legacy_file("plain"))
        cases = []
        # (legacy wallet, is it a bare file, the user's wallets to keep, the rename to be killed at)
        self.place("plain", "a")
        self.users_wallet("a_watchonly")
        cases.append(("a", False, ["a_watchonly"], os.path.join(self.wallet_path("a"), FINISHED)))
        self.place("plain", "b")
        self.users_wallet("b_solvables")
        cases.append(("b", False, ["b_solvables"], os.path.join(self.wallet_path("b"), FINISHED)))
        self.place("plain", "c.dat", bare=True)
        self.users_wallet("c.dat_watchonly")
        cases.append(("c.dat", True, ["c.dat_watchonly"], self.wallet_path("c.dat" + BARE_BUILDING_SUFFIX)))
        self.place("plain", "")
        self.users_wallet("default_wallet_watchonly")
        cases.append(("", False, ["default_wallet_watchonly"], os.path.join(self.wallet_dir, FINISHED)))
        self.place("plain", "e")
        self.place("plain", "e_watchonly", bare=True)
        cases.append(("e", False, ["e_watchonly"], os.path.join(self.wallet_path("e"), FINISHED)))
        self.place("plain", "f")
        self.users_wallet("f_watchonly", os.path.join(self.outside, "f"))
        cases.append(("f", False, ["f_watchonly", os.path.join(self.outside, "f")], os.path.join(self.wallet_path("f"), FINISHED)))
        # A legacy wallet in a directory under a bare file's building name, killed as it takes effect.
        self.place("plain", "g.dat", bare=True)
        self.place("plain", "g.dat" + BARE_BUILDING_SUFFIX)
        cases.append(("g.dat" + BARE_BUILDING_SUFFIX, False, ["g.dat"], os.path.join(self.wallet_path("g.dat" + BARE_BUILDING_SUFFIX), FINISHED)))

        # A clean stop writes the chain state: no kill below loses the blocks that paid the user's wallets.
        self.node.stop()
        self.node.start_and_wait()
        for name, bare, kept, source in cases:
            self.log(f"legacy wallet {name!r}, killed at the rename of {os.path.relpath(source, self.tmpdir)}")
            kept_paths = [path if os.path.isabs(path) else self.wallet_path(path) for path in kept]
            # In use while the run is killed, as a wallet loaded at the start is.
            for wallet in kept:
                if wallet not in ("e_watchonly", "g.dat") and not os.path.isabs(wallet) and wallet not in self.node.rpc("listwallets"):
                    self.node.rpc("loadwallet", [wallet], timeout=120)
            after_kill, log = self.migrate_killed_at(name, source, kept_paths)
            assert_equal([tree(path) for path in kept_paths], after_kill)
            assert_equal(self.node.rpc("listwallets"), [])
            removed = [line for line in log.splitlines() if "left by an interrupted migration" in line]
            for path in kept_paths:
                touched = [line for line in removed if f"'{path}'" in line or f"'{path}/" in line]
                assert not touched, f"the start after the kill removed the user's {path}: {touched}"
            legacy_file = self.wallet_path(name) if bare else os.path.join(self.wallet_path(name), "wallet.dat")
            assert_equal(read_bytes(legacy_file), plain)
            assert_equal(self.temporary_names(), [])

            for wallet in kept:
                if wallet not in ("e_watchonly", "g.dat") and not os.path.isabs(wallet):
                    self.node.rpc("loadwallet", [wallet], timeout=120)
            result = self.node.rpc("migratewallet", [name], timeout=120)
            assert_equal((result["wallet_name"], list(result)), (name, ["wallet_name", "backup_path"]))
            for wallet in kept:
                if wallet == "g.dat":
                    assert_equal(read_bytes(self.wallet_path(wallet)), plain)
                elif wallet == "e_watchonly":
                    assert_equal(read_bytes(self.wallet_path(wallet)), plain)
                    self.node.rpc("migratewallet", [wallet], timeout=120)
                elif not os.path.isabs(wallet):
                    assert_in(wallet, self.node.rpc("listwallets"))
                    assert_equal(self.node.rpc("getbalances", wallet=wallet)["mine"]["trusted"], 1)
            assert_equal(self.temporary_names(), [])
        # The bare file whose building name another wallet took is refused before any backup.
        backups = sorted(entry for entry in os.listdir(self.wallet_dir) if entry.endswith(".legacy.bak"))
        assert_equal(self.node.rpc_error("migratewallet", ["g.dat"]),
                     (-4, f"Error: A previous migration left '{self.wallet_path('g.dat' + BARE_BUILDING_SUFFIX)}'; move it away and try again"))
        assert_equal(sorted(entry for entry in os.listdir(self.wallet_dir) if entry.endswith(".legacy.bak")), backups)
        assert os.path.islink(self.wallet_path("f_watchonly"))
        # Each user's wallet still loads at the start, with its coin.
        self.node.stop()
        self.node.start_and_wait()
        for wallet in ("a_watchonly", "b_solvables", "c.dat_watchonly", "default_wallet_watchonly", "f_watchonly"):
            assert_equal(self.node.rpc("getbalances", wallet=wallet)["mine"]["trusted"], 1)

    def temporary_names(self):
        """Every path under the wallet directory with a migration's temporary name or record."""
        found = []
        for parent, dirs, files in os.walk(self.wallet_dir):
            for entry in dirs + files:
                if any(mark in entry for mark in (".migrating", ".migrated", ".migration")) and not entry.endswith(".legacy.bak"):
                    # A directory under a bare file's building name that holds a wallet is a wallet.
                    if entry.endswith(BARE_BUILDING_SUFFIX) and os.path.exists(os.path.join(parent, entry, "wallet.dat")):
                        continue
                    found.append(os.path.relpath(os.path.join(parent, entry), self.wallet_dir))
        return sorted(found)

    def test_killed_stages_are_cleaned(self):
        self.log("at each stage of a run that made its extra wallets, what it made goes")
        three = read_bytes(self.legacy_file("three"))
        reference = None
        for bare in (False, True):
            for number, stage in enumerate(("finishing the main file", "placing the watch-only wallet", "placing the solvables wallet", "taking effect")):
                name = f"t{number}{'.dat' if bare else ''}"
                building_dir = self.wallet_path(name + BARE_BUILDING_SUFFIX) if bare else self.wallet_path(name)
                source = {"finishing the main file": os.path.join(building_dir, BUILDING),
                          "placing the watch-only wallet": os.path.join(self.wallet_path(name + "_watchonly"), BUILDING),
                          "placing the solvables wallet": os.path.join(self.wallet_path(name + "_solvables"), BUILDING),
                          "taking effect": building_dir if bare else os.path.join(building_dir, FINISHED)}[stage]
                self.log(f"{'a bare file' if bare else 'a directory'}, killed while {stage}")
                self.place("three", name, bare)
                listed_before = sorted(entry["name"] for entry in self.node.rpc("listwalletdir")["wallets"])
                self.migrate_killed_at(name, source)
                assert_equal(read_bytes(self.wallet_path(name) if bare else os.path.join(self.wallet_path(name), "wallet.dat")), three)
                assert_equal(self.temporary_names(), [])
                for suffix in SUFFIXES[1:]:
                    assert not os.path.exists(self.wallet_path(name + suffix)), f"{name + suffix} left"
                assert_equal(sorted(entry["name"] for entry in self.node.rpc("listwalletdir")["wallets"]), listed_before)
                result = self.node.rpc("migratewallet", [name], timeout=120)
                assert_equal((result["wallet_name"], result["watchonly_name"], result["solvables_name"]), tuple(name + s for s in SUFFIXES))
                contents = [sorted(d["desc"] for d in self.node.rpc("listdescriptors", wallet=name + s)["descriptors"]) for s in SUFFIXES]
                reference = reference or contents
                assert_equal(contents, reference)
                assert_equal(self.temporary_names(), [])
                for suffix in SUFFIXES:
                    self.node.rpc("unloadwallet", [name + suffix])


if __name__ == "__main__":
    WalletMigrationLeftoversTest().main()
