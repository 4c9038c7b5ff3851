#!/usr/bin/python3
"""Two calls that make, load or remove one wallet at once (-rpcthreads=8), as a script or the GUI
meets them when it loads a wallet it has just restored or migrated, or a client retries: every
spelling of the wallet meets one claim, so exactly one of two competing calls succeeds, a loaded
wallet always has its file (also after a restart), and a restored wallet is the backup its own
call named. restorewallet and loadwallet, also with the restore's rename held back by strace;
migratewallet and loadwallet of each wallet it makes; two restores of one name; restorewallet and
createwallet of one name, also with the rename held back; createwallet through a link to the
wallet directory or a bind mount of it (where mount --bind works), and by name. Calls that wait:
two unloadwallet of one wallet, unloadwallet and loadwallet, and unloadwallet during a migration's
roll-back (an extra wallet's file replaced while its load is held back by strace) each answer
within seconds, and stop still ends the node."""
import os
import random
import shutil
import subprocess
import threading
import time

from test_framework.legacy_wallets import make_legacy_wallets
from test_framework.concurrent_calls import answer, at_once
from test_framework.syscall_tracer import with_injection
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, scaled, wait_until

ROUNDS = 12
UNLOAD_ROUNDS = 20
ALREADY_LOADING = (-4, "Wallet already loading.")
NOT_LOADED = (-18, "Requested wallet does not exist or is not loaded")
# Every call that waits for another one answers within this many seconds.
ANSWER_WITHIN = 20
SUFFIXES = ("", "_watchonly", "_solvables")


class WalletClaimRacesTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        self.made_dir = os.path.join(self.tmpdir, "legacy")
        os.makedirs(self.wallet_dir)
        os.makedirs(self.made_dir)
        make_legacy_wallets(self.binary, self.made_dir, ("three",))
        self.random = random.Random(13)
        # A small key pool: the races are decided when the name is claimed, long before the pool is filled.
        self.node = self.add_node([f"-walletdir={self.wallet_dir}", "-rpcthreads=8", "-keypool=10"])
        self.node.start_and_wait()
        self.backups = {label: self.make_backup(label) for label in ("a", "b")}

        self.test_restore_then_load()
        self.test_restore_then_load_widened()
        self.test_migration_then_load()
        self.test_two_restores()
        self.test_restore_and_create()
        self.test_create_through_a_link()
        self.test_loaded_wallets_survive_a_restart()
        self.test_two_unloads()
        self.test_unload_and_load()
        self.test_unload_during_a_roll_back()
        code, seconds = self.node.stop()
        assert_equal(code, 0)
        self.log(f"stop ended the node in {seconds:.2f} s")

    def make_backup(self, label):
        """A backup of a wallet of its own, and the address that tells its wallets apart."""
        node = self.node
        node.rpc("createwallet", [f"source_{label}"])
        address = node.rpc("getnewaddress", wallet=f"source_{label}")
        path = os.path.join(self.tmpdir, f"{label}.bak")
        node.rpc("backupwallet", [path], wallet=f"source_{label}")
        node.rpc("unloadwallet", [f"source_{label}"])
        return path, address

    def at_once(self, calls):
        return at_once(self.node, calls)

    def answer(self, method, params):
        return answer(self.node, method, params)

    def assert_loaded_whole(self, name, label=None):
        """Loaded once, with its file in place and usable; the backup it came from when given."""
        node = self.node
        assert_equal(node.rpc("listwallets").count(name), 1)
        assert os.path.isfile(os.path.join(self.wallet_dir, name, "wallet.dat")), f"{name} is loaded without its file"
        if node.rpc("getwalletinfo", wallet=name)["private_keys_enabled"]:
            node.rpc("getnewaddress", wallet=name)
        if label is not None:
            assert_equal(node.rpc("getaddressinfo", [self.backups[label][1]], wallet=name)["ismine"], True)

    def timed_at_once(self, calls):
        """at_once, each call given ANSWER_WITHIN seconds; the answers and the slowest call's seconds."""
        durations = [None] * len(calls)

        def timed(index, method, params):
            started = time.monotonic()
            result = answer(self.node, method, params, timeout=scaled(ANSWER_WITHIN))
            durations[index] = time.monotonic() - started
            return result

        answers = [None] * len(calls)
        barrier = threading.Barrier(len(calls))

        def run(index, method, params, delay):
            barrier.wait()
            if delay:
                threading.Event().wait(delay)
            answers[index] = timed(index, method, params)
        threads = [threading.Thread(target=run, args=(i, *call)) for i, call in enumerate(calls)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(scaled(ANSWER_WITHIN + 10))
        for call, result in zip(calls, answers):
            assert result is not None and result[0] != "no answer", f"{call[0]} {call[1]} did not answer: {result}"
        return answers, max(durations)

    def files_of(self, name):
        """The wallet's directory without the journal of its open database."""
        return sorted(entry for entry in os.listdir(os.path.join(self.wallet_dir, name)) if not entry.endswith("-journal"))

    def unload_all(self):
        for name in self.node.rpc("listwallets"):
            self.node.rpc("unloadwallet", [name])

    def test_restore_then_load(self):
        self.log(f"restorewallet r and loadwallet r 0-30 ms later, {ROUNDS} rounds")
        for round_number in range(ROUNDS):
            name = f"r{round_number}"
            restore, load = self.at_once([("restorewallet", [name, self.backups["a"][0]], None),
                                          ("loadwallet", [name], self.random.uniform(0, 0.03))])
            assert_equal(restore, ("ok", {"name": name}))
            # Before the restore, during it, or after it: never a second success.
            not_there = f"Wallet file verification failed. Failed to load database path '{os.path.join(self.wallet_dir, name)}'. Path does not exist."
            assert_in(load, [ALREADY_LOADING, (-35, f'Wallet "{name}" is already loaded.'), (-18, not_there)])
            self.assert_loaded_whole(name, "a")

    def restore_while(self, name, label, other_call):
        """restorewallet name from label's backup, other_call made while its rename is held."""
        source = os.path.join(self.wallet_dir, name, "wallet.dat.restoring")
        answers = {}

        def run():
            restorer = threading.Thread(target=lambda: answers.__setitem__("restore", self.answer("restorewallet", [name, self.backups[label][0]])))
            restorer.start()
            wait_until(lambda: os.path.exists(source), 60, "the restore to write its temporary file")
            answers["other"] = self.answer(*other_call)
            restorer.join(scaled(120))
        # The rename held back 3 s: the other call comes inside the window.
        with_injection(self.node, source, "delay_enter=3000000", run)
        return answers["restore"], answers["other"]

    def test_restore_then_load_widened(self):
        self.log("restorewallet w with its rename held back, loadwallet w inside the window")
        restore, load = self.restore_while("w", "a", ("loadwallet", ["w"]))
        assert_equal((restore, load), (("ok", {"name": "w"}), ALREADY_LOADING))
        self.assert_loaded_whole("w", "a")
        self.unload_all()

    def test_migration_then_load(self):
        self.log(f"migratewallet u and loadwallet of each wallet it makes, at each stage of the run, {ROUNDS} rounds")
        legacy = os.path.join(self.made_dir, "three", "wallet.dat")
        stages = ("Migrating wallet storage", "Making a new watchonly wallet", "Loading new wallets after migration")
        for round_number in range(ROUNDS):
            name = f"u{round_number}"
            target = name + SUFFIXES[round_number % 3]
            stage = stages[(round_number // 3) % 3]
            os.makedirs(os.path.join(self.wallet_dir, name))
            shutil.copyfile(legacy, os.path.join(self.wallet_dir, name, "wallet.dat"))
            mark = self.node.log_mark()
            answers = {}
            migrator = threading.Thread(target=lambda: answers.__setitem__("migrate", self.answer("migratewallet", [name])))
            migrator.start()
            wait_until(lambda: stage in self.node.log_since(mark) or "migrate" in answers, 60, f"the migration to reach '{stage}'")
            load = self.answer("loadwallet", [target])
            migrator.join(scaled(120))
            migrated = answers["migrate"]
            assert_equal(migrated[0], "ok", f"migration answered {migrated}")
            assert_equal([migrated[1][key] for key in ("wallet_name", "watchonly_name", "solvables_name")], [name + s for s in SUFFIXES])
            assert_in(load, [ALREADY_LOADING, (-35, f'Wallet "{target}" is already loaded.')])
            for suffix in SUFFIXES:
                self.assert_loaded_whole(name + suffix)
            self.unload_all()

    def test_two_restores(self):
        self.log(f"two restorewallet z at once, from two backups ({ROUNDS} rounds) and from one (6 rounds)")
        for round_number in range(ROUNDS + 6):
            name = f"z{round_number}"
            labels = ("a", "b") if round_number < ROUNDS else ("a", "a")
            answers = self.at_once([("restorewallet", [name, self.backups[label][0]], None) for label in labels])
            winners = [label for label, answer in zip(labels, answers) if answer[0] == "ok"]
            assert_equal(len(winners), 1, f"answers {answers}")
            exists = (-36, f"Failed to restore wallet. Database file exists in '{os.path.join(self.wallet_dir, name, 'wallet.dat')}'.")
            assert_equal([answer for answer in answers if answer[0] != "ok"], [exists])
            self.assert_loaded_whole(name, winners[0])
            assert_equal(self.files_of(name), ["wallet.dat"])
        self.unload_all()

    @staticmethod
    def create_refusals(path, spelling):
        """A creation that waited for the other call's answers as its loser; one that came after it
        as any creation of a loaded wallet's name does."""
        exists = f"Failed to create database path '{path}'. Database already exists."
        return [(-36, exists), (-35, f'Wallet "{spelling}" is already loaded.')]

    def assert_one_of_restore_and_create(self, name, restore, create):
        restored_exists = (-36, f"Failed to restore wallet. Database file exists in '{os.path.join(self.wallet_dir, name, 'wallet.dat')}'.")
        created_exists = self.create_refusals(os.path.join(self.wallet_dir, name), name)
        assert (restore, create) in [(("ok", {"name": name}), refusal) for refusal in created_exists] + [(restored_exists, ("ok", {"name": name}))], \
            f"answers {restore}, {create}"
        self.assert_loaded_whole(name, "a" if restore[0] == "ok" else None)

    def test_restore_and_create(self):
        self.log(f"restorewallet c and createwallet c at once, {ROUNDS} rounds, and once with the rename held back")
        for round_number in range(ROUNDS):
            name = f"c{round_number}"
            restore, create = self.at_once([("restorewallet", [name, self.backups["a"][0]], None), ("createwallet", [name], self.random.uniform(0, 0.02))])
            self.assert_one_of_restore_and_create(name, restore, create)
        restore, create = self.restore_while("held", "a", ("createwallet", ["held"]))
        assert_equal(restore, ("ok", {"name": "held"}))
        self.assert_one_of_restore_and_create("held", restore, create)
        self.unload_all()

    def test_create_through_a_link(self):
        link = os.path.join(self.tmpdir, "to_wallets")
        os.symlink(self.wallet_dir, link)
        self.create_through("a link to the wallet directory", link, "l")
        # A bind mount is no link: only the directories' device and inode tell it is the same place.
        bound = os.path.join(self.tmpdir, "bound_wallets")
        os.makedirs(bound)
        mounted = subprocess.run(["mount", "--bind", self.wallet_dir, bound], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.log(f"skipping the bind mount: mount --bind failed: {mounted.stderr.strip()}")
            return
        try:
            self.create_through("a bind mount of the wallet directory", bound, "m")
        finally:
            subprocess.run(["umount", bound], check=True)

    def create_through(self, what, other_dir, prefix):
        self.log(f"createwallet {prefix} and createwallet <{what}>/{prefix} at once, {ROUNDS} rounds")
        for round_number in range(ROUNDS):
            name = f"{prefix}{round_number}"
            spellings = (name, os.path.join(other_dir, name))
            answers = self.at_once([("createwallet", [spelling], None) for spelling in spellings])
            made = [spelling for spelling, answer in zip(spellings, answers) if answer[0] == "ok"]
            assert_equal(len(made), 1, f"answers {answers}")
            loser = spellings[1 - spellings.index(made[0])]
            path = os.path.join(self.wallet_dir, loser) if loser == name else loser
            refused = [answer for answer in answers if answer[0] != "ok"]
            assert refused[0] in self.create_refusals(path, loser), f"answers {answers}"
            # The other spelling of a loaded wallet is that wallet: loading it again is refused as loaded.
            assert_equal(self.answer("loadwallet", [loser]), (-35, f'Wallet "{loser}" is already loaded.'))
            assert_equal(len([w for w in self.node.rpc("listwallets") if w in spellings]), 1)
            assert_equal(self.files_of(name), ["wallet.dat"])
            self.node.rpc("getnewaddress", wallet=made[0])
            self.node.rpc("unloadwallet", [made[0]])

    def test_two_unloads(self):
        self.log(f"two unloadwallet q at once, 0-20 ms apart, {UNLOAD_ROUNDS} rounds")
        self.node.rpc("createwallet", ["q"])
        slowest = 0
        for _ in range(UNLOAD_ROUNDS):
            answers, seconds = self.timed_at_once([("unloadwallet", ["q"], None), ("unloadwallet", ["q"], self.random.uniform(0, 0.02))])
            slowest = max(slowest, seconds)
            # The second waits for the first, then finds nothing to unload.
            assert_equal(sorted(answers, key=repr), sorted([("ok", {}), NOT_LOADED], key=repr))
            assert_equal(self.node.rpc("listwallets").count("q"), 0)
            self.node.rpc("loadwallet", ["q"])
        self.log(f"slowest unload answered in {slowest:.2f} s")
        self.node.rpc("unloadwallet", ["q"])

    def test_unload_and_load(self):
        self.log(f"unloadwallet p and loadwallet p at once, 0-20 ms apart, {UNLOAD_ROUNDS} rounds")
        self.node.rpc("createwallet", ["p"])
        slowest = 0
        for _ in range(UNLOAD_ROUNDS):
            (unload, load), seconds = self.timed_at_once([("unloadwallet", ["p"], None), ("loadwallet", ["p"], self.random.uniform(0, 0.02))])
            slowest = max(slowest, seconds)
            assert_equal(unload, ("ok", {}))
            # Before the unload, while it runs, or after it: loaded afterwards exactly when the load succeeded.
            assert_in(load, [("ok", {"name": "p"}), ALREADY_LOADING, (-35, 'Wallet "p" is already loaded.')])
            if load[0] == "ok":
                self.assert_loaded_whole("p")
            else:
                assert_equal(self.node.rpc("listwallets").count("p"), 0)
                self.node.rpc("loadwallet", ["p"])
        self.log(f"slowest call answered in {slowest:.2f} s")
        self.node.rpc("unloadwallet", ["p"])

    def test_unload_during_a_roll_back(self):
        self.log("unloadwallet v while a failed migration of v rolls back")
        legacy = os.path.join(self.made_dir, "three", "wallet.dat")
        os.makedirs(os.path.join(self.wallet_dir, "v"))
        shutil.copyfile(legacy, os.path.join(self.wallet_dir, "v", "wallet.dat"))
        watchonly_file = os.path.join(self.wallet_dir, "v_watchonly", "wallet.dat")
        answers = {}

        def call(key, method, params):
            started = time.monotonic()
            answers[key] = (answer(self.node, method, params, timeout=scaled(120)), time.monotonic() - started)

        def run():
            migrator = threading.Thread(target=call, args=("migrate", "migratewallet", ["v"]))
            migrator.start()
            # v is loaded again while the watch-only wallet's load is held back at its first open.
            wait_until(lambda: "v" in self.node.rpc("listwallets") or "migrate" in answers, 60, "the migrated wallet to be loaded")
            assert "migrate" not in answers, f"the migration ended early: {answers}"
            junk = watchonly_file + ".junk"
            with open(junk, "wb") as f:
                f.write(b"not a wallet" * 100)
            os.replace(junk, watchonly_file)
            unloader = threading.Thread(target=call, args=("unload", "unloadwallet", ["v"]))
            unloader.start()
            migrator.join(scaled(120))
            unloader.join(scaled(ANSWER_WITHIN))
        with_injection(self.node, watchonly_file, "delay_enter=2000000", run, syscalls="openat")
        (migrated, migrate_seconds), (unloaded, unload_seconds) = answers["migrate"], answers["unload"]
        self.log(f"migratewallet answered in {migrate_seconds:.2f} s, unloadwallet in {unload_seconds:.2f} s")
        assert_equal(migrated[0], -4)
        assert_in("Failed to load database path", migrated[1])
        assert_equal(unloaded, NOT_LOADED)
        assert_equal(self.node.rpc("listwallets").count("v"), 0)
        with open(os.path.join(self.wallet_dir, "v", "wallet.dat"), "rb") as got, open(legacy, "rb") as want:
            assert got.read() == want.read(), "the roll-back did not restore the legacy file"
        # Nothing of the run is left held: the next migration of the wallet runs and succeeds.
        result = self.node.rpc("migratewallet", ["v"], timeout=scaled(120))
        assert_equal([result[key] for key in ("wallet_name", "watchonly_name", "solvables_name")], ["v" + s for s in SUFFIXES])
        self.unload_all()

    def test_loaded_wallets_survive_a_restart(self):
        self.log("every wallet the races left loads after a restart")
        names = [f"r{i}" for i in range(ROUNDS)] + [f"z{i}" for i in range(ROUNDS + 6)] + [f"c{i}" for i in range(ROUNDS)] + ["w", "held"]
        self.node.stop()
        self.node.start_and_wait()
        for name in names:
            self.node.rpc("loadwallet", [name], timeout=120)
            self.node.rpc("getnewaddress", wallet=name)
        self.unload_all()


if __name__ == "__main__":
    WalletClaimRacesTest().main()
