#!/usr/bin/python3
"""What the start-up sweep believes of a migration record, beside the kills at take-effect.
migratewallet under each spelling of one wallet (x/, ./x, sub/../x, x/., ./x/., x/./, the absolute
path, and "." for the unnamed wallet), killed as it takes effect (strace makes the rename over the
legacy file fail with a kill): the next start removes everything of the run, and migratewallet
under the same spelling migrates into the wallet and its extra wallets beside it, named by the
wallet directory's listing (x_watchonly, default_wallet_watchonly). Then a table of well-formed records a
run could not have written (an extra wallet that is the wallet itself, the unnamed wallet,
another wallet, a path outside the wallet directory; a directory outside; a bare file's building
directory whose wallet.dat is not the finished file's second name) and a wallet reached through a
link: each leaves the files it names in place."""
import hashlib
import json
import os
import shutil
import threading

from test_framework.legacy_wallets import make_legacy_wallets, read_bytes
from test_framework.syscall_tracer import with_injection
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled

SUFFIXES = ("", "_watchonly", "_solvables")
FINISHED = "wallet.dat.migrated"
BUILDING = "wallet.dat.migrating"


def record(wallet, lines):
    text = "zeltar wallet migration record 1\n" + json.dumps(["wallet", wallet], separators=(",", ":")) + "\n"
    return text + "".join(json.dumps(list(line), separators=(",", ":")) + "\n" for line in lines)


def digest(path):
    return hashlib.sha256(read_bytes(path)).hexdigest()


class WalletMigrationRecordsTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        self.made_dir = os.path.join(self.tmpdir, "legacy")
        for path in (self.wallet_dir, self.made_dir):
            os.makedirs(path)
        make_legacy_wallets(self.binary, self.made_dir, ("plain", "three"))
        self.node = self.add_node([f"-walletdir={self.wallet_dir}", "-keypool=10"])
        self.node.start_and_wait()
        self.test_spellings_killed_at_take_effect()
        self.test_records_no_run_could_write()
        assert_equal(self.node.stop()[0], 0)

    def legacy(self, kind):
        return os.path.join(self.made_dir, kind, "wallet.dat")

    def place(self, kind, name):
        os.makedirs(os.path.join(self.wallet_dir, name), exist_ok=True)
        shutil.copyfile(self.legacy(kind), os.path.join(self.wallet_dir, name, "wallet.dat"))

    def left_by_runs(self):
        found = []
        for parent, dirs, files in os.walk(self.wallet_dir):
            for entry in dirs + files:
                if any(mark in entry for mark in (".migrating", ".migrated", ".migration")):
                    found.append(os.path.relpath(os.path.join(parent, entry), self.wallet_dir))
        return sorted(found)

    def migrate_killed(self, spelling, source):
        node = self.node

        def run():
            caller = threading.Thread(target=lambda: self.answer_ignored(spelling))
            caller.start()
            caller.join(scaled(300))
            code = node.wait_for_exit(timeout=30)
            if code != -9:
                raise TestFailure(f"the node was not killed at the rename of {source}: exit {code}")
        with_injection(node, source, "error=EIO:signal=KILL:when=1", run)
        node.start_and_wait(["-nowallet"])

    def answer_ignored(self, spelling):
        try:
            self.node.call("migratewallet", [spelling], timeout=300)
        except Exception:  # the kill cuts the answer off
            pass

    def test_spellings_killed_at_take_effect(self):
        os.makedirs(os.path.join(self.wallet_dir, "sub"))
        spellings = ("x{}/", "./x{}", "sub/../x{}", "x{}/.", "./x{}/.", "x{}/./", os.path.join(self.wallet_dir, "x{}"), ".")
        for number, spelling in enumerate(spellings):
            unnamed = spelling == "."
            name = "" if unnamed else f"x{number}"
            spelling = spelling.format(number)
            extras = [("default_wallet" if unnamed else name) + suffix for suffix in SUFFIXES[1:]]
            self.log(f"migratewallet {spelling!r} killed as it takes effect")
            if unnamed:
                shutil.copyfile(self.legacy("three"), os.path.join(self.wallet_dir, "wallet.dat"))
            else:
                self.place("three", name)
            listed_before = sorted(entry["name"] for entry in self.node.rpc("listwalletdir")["wallets"])
            # Spelt as the node spells it: the tracer matches the path's text.
            self.migrate_killed(spelling, os.path.join(self.wallet_dir, spelling, FINISHED))
            assert_equal(read_bytes(os.path.join(self.wallet_dir, name, "wallet.dat")), read_bytes(self.legacy("three")))
            assert_equal(self.left_by_runs(), [])
            for extra in extras:
                assert not os.path.exists(os.path.join(self.wallet_dir, extra)), f"{extra} left"
            assert_equal(sorted(entry["name"] for entry in self.node.rpc("listwalletdir")["wallets"]), listed_before)
            result = self.node.rpc("migratewallet", [spelling], timeout=120)
            assert_equal([result[key] for key in ("wallet_name", "watchonly_name", "solvables_name")], [spelling] + extras)
            for extra in extras:
                assert os.path.isfile(os.path.join(self.wallet_dir, extra, "wallet.dat")), f"{extra} not beside the wallet"
            for loaded in [spelling] + extras:
                self.node.rpc("unloadwallet", [loaded])

    def test_records_no_run_could_write(self):
        self.log("records that name what no run of their wallet makes, and a wallet behind a link, at the start")
        wd = self.wallet_dir
        outside = os.path.join(self.tmpdir, "outside")
        elsewhere = os.path.join(self.tmpdir, "elsewhere")
        empty_outside = os.path.join(self.tmpdir, "empty_outside")
        for path in (outside, elsewhere, empty_outside):
            os.makedirs(path)
        # Descriptor wallet files for the wallets a record must not take.
        self.node.rpc("createwallet", ["mine"])
        self.node.rpc("unloadwallet", ["mine"])
        descriptor_file = os.path.join(wd, "mine", "wallet.dat")
        for target in (os.path.join(wd, "wallet.dat"), os.path.join(outside, "wallet.dat"), os.path.join(elsewhere, "wallet.dat")):
            shutil.copyfile(descriptor_file, target)

        # (legacy wallet, extra and directory lines, files that must stay)
        cases = [
            ("w1", [("extra", "w1")], [os.path.join(wd, "w1", "wallet.dat")]),
            ("w2", [("extra", "")], [os.path.join(wd, "wallet.dat")]),
            ("w3", [("extra", "mine")], [descriptor_file]),
            ("w4", [("extra", "../outside")], [os.path.join(outside, "wallet.dat")]),
            ("w5", [("extra", elsewhere)], [os.path.join(elsewhere, "wallet.dat")]),
            ("w6", [("directory", empty_outside), ("extra", "w6_watchonly")], [os.path.join(wd, "w6_watchonly", "wallet.dat")]),
        ]
        kept = []
        for name, lines, stay in cases:
            self.place("plain", name)
            with open(os.path.join(wd, name, FINISHED), "wb") as f:
                f.write(b"a finished file, as a kill after it leaves")
            with open(os.path.join(wd, name, "wallet.dat.migration"), "w", encoding="utf-8") as f:
                f.write(record(name, lines))
            kept += stay
        os.makedirs(os.path.join(wd, "w6_watchonly"))
        shutil.copyfile(descriptor_file, os.path.join(wd, "w6_watchonly", "wallet.dat"))

        # A bare file's building directory whose wallet.dat is a file of its own, not the finished file's second name.
        shutil.copyfile(self.legacy("plain"), os.path.join(wd, "b.dat"))
        building = os.path.join(wd, "b.dat.migrating.bak")
        os.makedirs(building)
        with open(os.path.join(building, FINISHED), "wb") as f:
            f.write(b"a finished file")
        shutil.copyfile(descriptor_file, os.path.join(building, "wallet.dat"))
        with open(os.path.join(wd, "b.dat.migration"), "w", encoding="utf-8") as f:
            f.write(record("b.dat", [("directory", building)]))
        kept += [os.path.join(wd, "b.dat"), os.path.join(building, "wallet.dat")]

        # A legacy wallet with a run's temporary names, reached only through a link in the wallet directory.
        linked = os.path.join(self.tmpdir, "linked", "v")
        os.makedirs(linked)
        shutil.copyfile(self.legacy("plain"), os.path.join(linked, "wallet.dat"))
        for temporary in (BUILDING, FINISHED):
            with open(os.path.join(linked, temporary), "wb") as f:
                f.write(b"someone's")
        os.symlink(linked, os.path.join(wd, "lnk"))
        kept += [os.path.join(linked, entry) for entry in ("wallet.dat", BUILDING, FINISHED)]

        before = {path: digest(path) for path in kept}
        mark = self.node.log_mark()
        self.node.stop()
        self.node.start_and_wait(["-nowallet"])
        assert_equal({path: digest(path) if os.path.exists(path) else None for path in kept}, before)
        assert os.path.isdir(empty_outside), "a directory outside the wallet directory was removed"
        log = self.node.log_since(mark)
        for name, _, _ in cases:
            assert f"Ignoring '{os.path.join(wd, name, 'wallet.dat.migration')}'" in log, f"the record of {name} was believed"


if __name__ == "__main__":
    WalletMigrationRecordsTest().main()
