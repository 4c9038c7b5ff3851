#!/usr/bin/python3
"""createwallet that fails or is cut short leaves no wallet behind: a signer wallet whose device is
missing, doubled or answers without receive descriptors fails with the device's text and is not
listed, then is created once the device answers; a node killed at random moments of an encrypted
creation restarts with that name either absent (and creatable) or a complete, locked wallet; the
journal a crashed wallet left, with its wallet.dat removed by the user, keeps createwallet and
restorewallet of that name from putting a new file beside it, and both answer alike; a loaded
wallet's name, by any spelling, is refused once its folder is moved or removed on disk."""
import json
import os
import random
import shutil
import subprocess
import threading
import time

from test_framework.node import RPCError
from test_framework.signer import SIGNER_PROGRAM, TestSigner
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, scaled, wait_until

PASSPHRASE = "correct horse"
KILL_ROUNDS = 8


class WalletCreateFailuresTest(FunctionalTest):
    def listed(self):
        return [entry["name"] for entry in self.node.rpc("listwalletdir")["wallets"]]

    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        signer = TestSigner(self.tmpdir)
        # The device count is read at every call, so one node serves every case.
        self.devices_path = os.path.join(self.tmpdir, "devices")
        wrapper = os.path.join(self.tmpdir, "signer_wrapper.py")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write("import os, sys\n"
                    f"os.environ['ZELTAR_TEST_SIGNER_DEVICES'] = open({self.devices_path!r}).read().strip()\n"
                    f"os.execv('/usr/bin/python3', ['/usr/bin/python3', {SIGNER_PROGRAM!r}] + sys.argv[1:])\n")
        self.node = self.add_node([f"-walletdir={self.wallet_dir}", f"-signer=/usr/bin/python3 {wrapper}"])
        self.env = dict(os.environ, ZELTAR_TEST_SIGNER_DESCRIPTORS=signer.answer_path)
        self.node.start_and_wait(env=self.env)

        self.test_signer_failures(signer)
        self.test_killed_encrypted_creation()
        self.test_crashed_wallets_journal()
        self.test_name_of_a_loaded_wallet()
        assert_equal(self.node.stop()[0], 0)

    def set_devices(self, count):
        with open(self.devices_path, "w", encoding="utf-8") as f:
            f.write(str(count))

    def test_signer_failures(self, signer):
        self.log("a signer wallet whose device fails leaves nothing under its name")
        with open(signer.answer_path, encoding="utf-8") as f:
            answer = json.load(f)
        create = ["hww", True, True, "", False, True, None, True]
        for devices, descriptors, text in [
                (0, answer, "No external signers found"),
                (2, answer, "More than one external signer found. Please connect only one at a time."),
                (1, {"internal": answer["internal"]}, "SetupDescriptorScriptPubKeyMans: Unexpected result")]:
            self.set_devices(devices)
            with open(signer.answer_path, "w", encoding="utf-8") as f:
                json.dump(descriptors, f)
            assert_equal(self.node.rpc_error("createwallet", create), (-1, text))
            assert "hww" not in self.listed(), f"hww listed after {text!r}"
            assert not os.path.exists(os.path.join(self.wallet_dir, "hww")), f"hww's directory stays after {text!r}"

        self.set_devices(1)
        with open(signer.answer_path, "w", encoding="utf-8") as f:
            json.dump(answer, f)
        assert_equal(self.node.rpc("createwallet", create)["name"], "hww")
        assert_equal(self.node.rpc("getaddressinfo", [signer.address], wallet="hww")["ismine"], True)
        assert_in("hww", self.listed())
        self.node.rpc("unloadwallet", ["hww"])

    def test_killed_encrypted_creation(self):
        self.log(f"kill -9 at {KILL_ROUNDS} random moments of an encrypted creation")
        started = time.monotonic()
        self.node.rpc("createwallet", ["timed", False, False, PASSPHRASE], timeout=120)
        duration = time.monotonic() - started
        self.node.rpc("unloadwallet", ["timed"])
        rng = random.Random()
        seed = rng.randrange(1 << 32)
        self.log(f"creation takes {duration:.2f} s; seed {seed}")
        rng.seed(seed)
        outcomes = {"absent": 0, "complete": 0}
        for round_number in range(KILL_ROUNDS):
            name = f"enc{round_number}"
            # Spread over the creation, with a few rounds before it begins or after it ends.
            delay = rng.uniform(0, duration * 1.1)
            answers = []

            def create():
                try:
                    answers.append(self.node.call("createwallet", [name, False, False, PASSPHRASE], timeout=120))
                except Exception as e:  # the kill cuts the answer off
                    answers.append(e)
            caller = threading.Thread(target=create)
            caller.start()
            time.sleep(delay)
            self.node.kill()
            caller.join(scaled(30))
            self.node.start_and_wait(env=self.env)

            if name not in self.listed():
                assert not os.path.exists(os.path.join(self.wallet_dir, name, "wallet.dat")), f"{name}: a wallet.dat that is not listed"
                outcomes["absent"] += 1
                # What the killed creation left is no obstacle to the next one.
                self.node.rpc("createwallet", [name, False, False, PASSPHRASE], timeout=120)
            else:
                outcomes["complete"] += 1
                self.node.rpc("loadwallet", [name], timeout=120)
            info = self.node.rpc("getwalletinfo", wallet=name)
            assert_equal(info["unlocked_until"], 0)
            self.node.rpc("walletpassphrase", [PASSPHRASE, 60], wallet=name)
            self.node.rpc("getnewaddress", wallet=name)
            self.node.rpc("unloadwallet", [name])
        self.log(f"outcomes: {outcomes}")


    def leave_hot_journal(self, data_file):
        """A writer killed inside a transaction that had spilled pages into the file: its rollback
        journal stays beside it, hot, as after a crash of the node during a write."""
        writer = ("import os, signal, sqlite3, sys\n"
                  "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                  "db.execute('PRAGMA cache_size=1')\n"
                  "db.execute('BEGIN IMMEDIATE')\n"
                  "db.execute('CREATE TABLE filler(x)')\n"
                  "for _ in range(400): db.execute('INSERT INTO filler VALUES (randomblob(4000))')\n"
                  "os.kill(os.getpid(), signal.SIGKILL)\n")
        killed = subprocess.run(["/usr/bin/python3", "-c", writer, data_file], capture_output=True, timeout=scaled(60))
        assert_equal(killed.returncode, -9, f"the writer was not killed: {killed.stderr!r}")
        assert os.path.getsize(data_file + "-journal") > 0, "no journal left"

    def test_crashed_wallets_journal(self):
        self.log("a crashed wallet's journal, its wallet.dat removed: createwallet and restorewallet of the name refuse")
        node = self.node
        node.rpc("createwallet", ["source"])
        backup = os.path.join(self.tmpdir, "source.bak")
        node.rpc("backupwallet", [backup], wallet="source")
        node.rpc("unloadwallet", ["source"])
        for name, journal_suffix in (("r", "-journal"), ("s", "-wal")):
            node.rpc("createwallet", [name])
            node.rpc("unloadwallet", [name])
            wallet_path = os.path.join(self.wallet_dir, name)
            data_file = os.path.join(wallet_path, "wallet.dat")
            journal = data_file + journal_suffix
            if journal_suffix == "-journal":
                self.leave_hot_journal(data_file)
            else:
                with open(journal, "wb") as f:
                    f.write(b"a write-ahead log of the removed file")
            # The user removes the file every "Database file exists" refusal names, and only that.
            os.remove(data_file)
            with open(journal, "rb") as f:
                journal_bytes = f.read()
            in_the_way = f"Failed to create database path '{wallet_path}'. A journal of an earlier wallet is in the way: '{journal}'; move it away and try again."
            assert_equal(node.rpc_error("createwallet", [name]), (-36, in_the_way))
            assert_equal(node.rpc_error("restorewallet", [name, backup]), (-36, in_the_way))
            assert_equal(sorted(os.listdir(wallet_path)), [os.path.basename(journal)])
            with open(journal, "rb") as f:
                assert f.read() == journal_bytes, "the journal was changed"
            assert name not in node.rpc("listwallets")
            # Moved away, the name is free again.
            shutil.move(journal, os.path.join(self.tmpdir, f"{name}.journal"))
            node.rpc("restorewallet", [name, backup])
            node.rpc("getnewaddress", wallet=name)
            node.rpc("unloadwallet", [name])

    def test_name_of_a_loaded_wallet(self):
        self.log("a loaded wallet keeps its name, by any spelling, once its folder is moved or removed on disk")
        node = self.node
        node.rpc("createwallet", ["sub/a"])
        address = node.rpc("getnewaddress", wallet="sub/a")
        node.generate(1, address)
        spellings = ["sub/a", "sub//a", "./sub/a", "sub/a/", os.path.join(self.wallet_dir, "sub", "a")]
        sub = os.path.join(self.wallet_dir, "sub")
        for move in (lambda: shutil.move(sub, sub + "2"), lambda: shutil.rmtree(sub + "2")):
            move()
            for spelling in spellings:
                assert_equal(node.rpc_error("createwallet", [spelling]), (-35, f'Wallet "{spelling}" is already loaded.'))
            assert not os.path.exists(sub), "a folder was made for the refused wallet"
            assert_equal(node.rpc("listwallets").count("sub/a"), 1)
            assert_equal(node.rpc("getaddressinfo", [address], wallet="sub/a")["ismine"], True)
            assert_equal(node.rpc("getwalletinfo", wallet="sub/a")["txcount"], 1)
        # Unloaded, the name is free again.
        node.rpc("unloadwallet", ["sub/a"])
        node.rpc("createwallet", ["sub/a"])
        assert_equal(node.rpc("getwalletinfo", wallet="sub/a")["txcount"], 0)
        node.rpc("unloadwallet", ["sub/a"])


if __name__ == "__main__":
    WalletCreateFailuresTest().main()
