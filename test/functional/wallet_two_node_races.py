#!/usr/bin/python3
"""Two nodes on one wallet directory making one new name at once: createwallet and restorewallet
against each other in every pairing, and migratewallet of one legacy wallet from both. In every
round exactly one call wins, its wallet is whole, and the loser is told why in the texts a loser
within one node gets ("Database already exists.", "Database file exists in …", "… is being used by
another instance of Zeltar Core", "A migration of this wallet is running in another program"),
never a file-system error or an answer without a reason."""
import os
import fcntl
import random
import signal
import shutil
import subprocess
import sys
import threading

from test_framework.concurrent_calls import answer, at_once_on
from test_framework.legacy_wallets import make_legacy_wallets
from test_framework.syscall_tracer import traced
from test_framework.test_case import FunctionalTest
from test_framework.wallet_file import integrity
from test_framework.util import TestFailure, assert_equal, scaled, wait_until

ROUNDS = 8
MIGRATION_ROUNDS = 4
IN_USE = "is being used by another instance of Zeltar Core"


class WalletTwoNodeRacesTest(FunctionalTest):
    def run_test(self):
        self.random = random.Random(308)
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        # Small key pools: the races are decided when the name is taken.
        self.pair = [self.add_node([f"-walletdir={self.wallet_dir}", "-keypool=10"]) for _ in range(2)]
        for node in self.pair:
            node.start_and_wait()
        self.pair[0].rpc("createwallet", ["source"])
        self.backup = os.path.join(self.tmpdir, "source.bak")
        self.pair[0].rpc("backupwallet", [self.backup], wallet="source")
        self.pair[0].rpc("unloadwallet", ["source"])
        self.made_dir = os.path.join(self.tmpdir, "legacy")
        make_legacy_wallets(self.binary, self.made_dir, ["plain"])

        self.test_restore_while_another_program_copies()
        self.test_creations_and_restores()
        self.test_migrations()
        self.test_migration_record_seen_before_its_lock()
        self.test_migration_of_a_wallet_migrated_meanwhile()
        for node in self.pair:
            assert_equal(node.stop()[0], 0)

    def at_once(self, calls):
        """Each (node, method, params) on its own thread, the second a few milliseconds after the first at most."""
        offsets = [0.0] + [self.random.uniform(0, 0.01) for _ in calls[1:]]
        self.random.shuffle(offsets)
        return at_once_on([(*call, offset) for call, offset in zip(calls, offsets)])

    def losses(self, method, name):
        """The answers a loser of method may give: what it gets within one node, or the other program's use."""
        path = os.path.join(self.wallet_dir, name)
        if method == "createwallet":
            return [(-36, f"Failed to create database path '{path}'. Database already exists."),
                    (-4, f"Wallet file verification failed. SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Zeltar Core?\n")]
        if method == "restorewallet":
            return [(-36, f"Failed to restore wallet. Database file exists in '{os.path.join(path, 'wallet.dat')}'."),
                    (-4, f"Failed to restore wallet. '{path}' {IN_USE}.")]
        return [(-4, "Error: A migration of this wallet is running in another program"),
                (-4, "Error: This wallet is already a descriptor wallet"),
                (-4, f"Wallet loading failed. SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Zeltar Core?\n")]

    def assert_one_winner(self, name, calls, answers):
        winners = [i for i, reply in enumerate(answers) if reply[0] == "ok"]
        assert_equal(len(winners), 1, f"{name}: answers {answers}")
        for (node, method, _), reply in zip(calls, answers):
            if reply[0] != "ok" and reply not in self.losses(method, name):
                raise TestFailure(f"{name}: {method} lost with {reply}, not a loser's answer")
        winner = calls[winners[0]][0]
        for node in self.pair:
            assert_equal(name in node.rpc("listwallets"), node is winner, f"{name} loaded where it won only")
        winner.rpc("unloadwallet", [name])
        data_file = os.path.join(self.wallet_dir, name, "wallet.dat")
        assert_equal(integrity(data_file), "ok")
        assert_equal(sorted(f for f in os.listdir(os.path.dirname(data_file)) if not f.endswith(".legacy.bak")), ["wallet.dat"])
        # The file is a wallet either node loads.
        loader = self.pair[1] if winner is self.pair[0] else self.pair[0]
        loader.rpc("loadwallet", [name])
        loader.rpc("unloadwallet", [name])
        code, text = [reply for reply in answers if reply[0] != "ok"][0]
        return calls[winners[0]][1], (code, text.replace(os.path.join(self.wallet_dir, name), "<wallet>"))

    def test_restore_while_another_program_copies(self):
        self.log("restorewallet while another program's restore of the name holds its copy: refused with the reason, the copy left alone")
        folder = os.path.join(self.wallet_dir, "held")
        os.mkdir(folder, 0o700)
        copy = os.path.join(folder, "wallet.dat.restoring")
        fd = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            os.write(fd, b"being written")
            code, message = self.pair[0].rpc_error("restorewallet", ["held", self.backup])
            assert_equal((code, message), (-4, f"Failed to restore wallet. '{folder}' {IN_USE}."))
            assert_equal(os.listdir(folder), ["wallet.dat.restoring"])
        finally:
            os.close(fd)
        os.remove(copy)
        self.pair[0].rpc("restorewallet", ["held", self.backup])
        self.pair[0].rpc("unloadwallet", ["held"])

    def test_creations_and_restores(self):
        pairings = [("createwallet", "createwallet"), ("createwallet", "restorewallet"), ("restorewallet", "restorewallet")]
        for first, second in pairings:
            self.log(f"{first} on one node, {second} on the other, one new name, {ROUNDS} rounds")
            won = []
            for round_number in range(ROUNDS):
                name = f"{first[0]}{second[0]}{round_number}"
                nodes = self.pair if round_number % 2 == 0 else self.pair[::-1]
                calls = [(node, method, [name] if method == "createwallet" else [name, self.backup]) for node, method in zip(nodes, (first, second))]
                won.append(self.assert_one_winner(name, calls, self.at_once(calls)))
            self.log(f"  winners: {[method for method, _ in won]}")
            for loss in sorted({loss for _, loss in won}):
                self.log(f"  a loser's answer: {loss}")

    def test_migrations(self):
        self.log(f"migratewallet of one legacy wallet on both nodes, {MIGRATION_ROUNDS} rounds")
        for round_number in range(MIGRATION_ROUNDS):
            name = f"m{round_number}"
            shutil.copytree(os.path.join(self.made_dir, "plain"), os.path.join(self.wallet_dir, name))
            calls = [(node, "migratewallet", [name]) for node in self.pair]
            _, loss = self.assert_one_winner(name, calls, self.at_once(calls))
            self.log(f"  the loser's answer: {loss}")
            for extra in (f"{name}_watchonly", f"{name}_solvables"):
                for node in self.pair:
                    if extra in node.rpc("listwallets"):
                        node.rpc("unloadwallet", [extra])

    def test_migration_record_seen_before_its_lock(self):
        self.log("migratewallet while the other node's run has just made its record: told that run is going, never that one left it")
        name = "mr"
        folder = os.path.join(self.wallet_dir, name)
        shutil.copytree(os.path.join(self.made_dir, "plain"), folder)
        record = os.path.join(folder, "wallet.dat.migration")
        finished = os.path.join(folder, "wallet.dat.migrated")
        first, second = self.pair
        # A's lock on its record, and its move of the migrated file into place, each 3 s late: the
        # record is at its name all the while, and B asks then. B took a record made a moment
        # before its lock for one a run left, and cleaned it up: both runs answered ok.
        syscalls = "flock,rename,renameat,renameat2"
        tracer = attach_strace(first, ["-P", record, "-P", finished, "-e", f"trace={syscalls}", "-e", f"inject={syscalls}:delay_enter=3000000"])
        try:
            answers = {}
            thread = threading.Thread(target=lambda: answers.update(first=answer(first, "migratewallet", [name])))
            thread.start()
            wait_until(lambda: os.path.exists(record) or not thread.is_alive(), 60, "the first run's record")
            lost = answer(second, "migratewallet", [name])
            thread.join(scaled(120))
        finally:
            tracer.terminate()
            tracer.wait()
        assert_equal(answers["first"][0], "ok")
        assert_equal(lost, (-4, "Error: A migration of this wallet is running in another program"))
        first.rpc("unloadwallet", [name])
        for extra in (f"{name}_watchonly", f"{name}_solvables"):
            for node in self.pair:
                if extra in node.rpc("listwallets"):
                    node.rpc("unloadwallet", [extra])

    def test_migration_of_a_wallet_migrated_meanwhile(self):
        self.log("migratewallet whose legacy file the other node migrated after this run's check of it: told the wallet is a descriptor one now")
        first, second = self.pair
        # B is stopped at an open of the wallet's folder, the run's checks behind it; A's whole run
        # then goes by. At the first open B had yet to read the legacy file, and read A's wallet
        # ("Data is not in required format"); at the third (its record, made unnamed) B had read
        # it, built its own wallet from it and met A's loaded one at the rename ("... is the
        # database of a wallet another program has loaded").
        for name, stop_at in (("mm1", 1), ("mm3", 3)):
            folder = os.path.join(self.wallet_dir, name)
            shutil.copytree(os.path.join(self.made_dir, "plain"), folder)
            tracer = attach_strace(second, ["-P", folder, "-e", "trace=open,openat", "-e", f"inject=open,openat:signal=STOP:when={stop_at}"])
            try:
                answers = {}
                thread = threading.Thread(target=lambda: answers.update(second=answer(second, "migratewallet", [name])))
                thread.start()
                wait_until(lambda: stopped(second.process.pid) or not thread.is_alive(), 60, "the second run to stop in the wallet's folder")
                won = answer(first, "migratewallet", [name])
            finally:
                os.kill(second.process.pid, signal.SIGCONT)
                tracer.terminate()
                tracer.wait()
            thread.join(scaled(120))
            assert_equal(won[0], "ok", f"{name}, the first run: {won}")
            assert_equal(answers["second"], (-4, "Error: This wallet is already a descriptor wallet"), name)
            first.rpc("unloadwallet", [name])
            assert_equal(sorted(f for f in os.listdir(folder) if not f.endswith(".legacy.bak")), ["wallet.dat"])
            assert_equal(integrity(os.path.join(folder, "wallet.dat")), "ok")
            for extra in (f"{name}_watchonly", f"{name}_solvables"):
                if extra in first.rpc("listwallets"):
                    first.rpc("unloadwallet", [extra])


def attach_strace(node, args):
    """strace on every thread of the node, with args (paths, calls, injections), once attached."""
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", os.devnull, "-p", str(node.process.pid), *args],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: traced(node.process.pid) or tracer.poll() is not None, 60, "strace to attach to every thread")
    except TestFailure:
        tracer.terminate()
        tracer.wait()
        raise
    if tracer.poll() is not None:
        raise TestFailure(f"strace could not attach: {tracer.stderr.read()}")
    return tracer


def stopped(pid):
    """Every thread of the process is stopped (under a tracer, "t")."""
    states = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat", encoding="ascii") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:  # a thread that ended meanwhile
            continue
    return all(state in "tT" for state in states)


if __name__ == "__main__":
    WalletTwoNodeRacesTest().main()
    sys.exit(0)
