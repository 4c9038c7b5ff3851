#!/usr/bin/python3
"""createwallet of one name from several clients at once (-rpcthreads=8): in every round exactly one
call makes the wallet, complete, and every other one answers -36 "Database already exists", with
and without a passphrase; and migratewallet u with createwallet u_watchonly at once: one of them
makes u_watchonly, the other is refused for it, and the legacy wallet is whole or migrated."""
import os
import shutil

from test_framework.concurrent_calls import at_once
from test_framework.legacy_wallets import make_legacy_wallets, read_bytes
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

ROUNDS = 10
MIGRATION_ROUNDS = 4
PASSPHRASE = "correct horse"


class WalletCreateConcurrentTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        self.made_dir = os.path.join(self.tmpdir, "legacy")
        os.makedirs(self.wallet_dir)
        os.makedirs(self.made_dir)
        # A small key pool: the races are decided when the name is taken, long before the pool is filled.
        self.node = self.add_node([f"-walletdir={self.wallet_dir}", "-rpcthreads=8", "-keypool=10"])
        self.node.start_and_wait()
        self.test_concurrent_creations()
        self.test_migration_against_creation()
        assert_equal(self.node.stop()[0], 0)

    def at_once(self, calls, later_when=None):
        """Each (method, params) on its own connection, released together, or the last one only
        once later_when() holds; their answers."""
        return at_once(self.node, [(method, params, later_when if later_when and i == len(calls) - 1 else None)
                                   for i, (method, params) in enumerate(calls)])

    def assert_whole(self, name, passphrase):
        node = self.node
        info = node.rpc("getwalletinfo", wallet=name)
        assert_equal((info["format"], info["descriptors"]), ("sqlite", True))
        assert_equal(len(node.rpc("listdescriptors", wallet=name)["descriptors"]), 8)
        if passphrase:
            assert_equal(info["unlocked_until"], 0)
            node.rpc("walletpassphrase", [passphrase, 60], wallet=name)
        node.rpc("getnewaddress", wallet=name)
        node.rpc("unloadwallet", [name])
        assert_equal(sorted(os.listdir(os.path.join(self.wallet_dir, name))), ["wallet.dat"])
        node.rpc("loadwallet", [name], timeout=120)
        assert_equal(len(node.rpc("listdescriptors", wallet=name)["descriptors"]), 8)
        node.rpc("unloadwallet", [name])

    def test_concurrent_creations(self):
        for clients in (2, 4):
            for passphrase in ("", PASSPHRASE):
                self.log(f"{clients} creations of one name at once, {'with' if passphrase else 'without'} a passphrase, {ROUNDS} rounds")
                for round_number in range(ROUNDS):
                    name = f"s{clients}{'e' if passphrase else 'p'}{round_number}"
                    params = [name, False, False, passphrase] if passphrase else [name]
                    answers = self.at_once([("createwallet", params)] * clients)
                    made = [answer for answer in answers if answer[0] == "ok"]
                    assert_equal(made, [("ok", {"name": name})])
                    refused = [answer for answer in answers if answer[0] != "ok"]
                    expected = (-36, f"Failed to create database path '{os.path.join(self.wallet_dir, name)}'. Database already exists.")
                    assert_equal(refused, [expected] * (clients - 1))
                    assert_equal(self.node.rpc("listwallets").count(name), 1)
                    self.assert_whole(name, passphrase)

    def test_migration_against_creation(self):
        self.log(f"migratewallet u and createwallet u_watchonly at once, {MIGRATION_ROUNDS} rounds")
        make_legacy_wallets(self.binary, self.made_dir, ("three",))
        legacy = os.path.join(self.made_dir, "three", "wallet.dat")
        legacy_bytes = read_bytes(legacy)
        outcomes = {"created first": 0, "migrated first": 0}
        for round_number in range(MIGRATION_ROUNDS):
            name = f"u{round_number}"
            watch = name + "_watchonly"
            os.makedirs(os.path.join(self.wallet_dir, name))
            shutil.copyfile(legacy, os.path.join(self.wallet_dir, name, "wallet.dat"))
            # Every other round the creation starts once the migration holds the names it makes.
            mark = self.node.log_mark()
            started = (lambda: f"[{name}] Migrating wallet storage" in self.node.log_since(mark)) if round_number % 2 else None
            migration, creation = self.at_once([("migratewallet", [name]), ("createwallet", [watch])], started)
            exists = f"Failed to create database path '{os.path.join(self.wallet_dir, watch)}'. Database already exists."
            if creation == ("ok", {"name": watch}):
                outcomes["created first"] += 1
                assert_equal(migration, (-4, f"Wallet file creation failed: {exists}"))
                assert_equal(read_bytes(os.path.join(self.wallet_dir, name, "wallet.dat")), legacy_bytes)
                assert_equal(len(self.node.rpc("listdescriptors", wallet=watch)["descriptors"]), 8)
                assert name not in self.node.rpc("listwallets")
            else:
                outcomes["migrated first"] += 1
                assert_equal(creation, (-36, exists))
                assert_equal(migration[0], "ok")
                assert_equal((migration[1]["wallet_name"], migration[1]["watchonly_name"]), (name, watch))
                assert_equal(self.node.rpc("getwalletinfo", wallet=watch)["private_keys_enabled"], False)
            leftovers = [entry for entry in os.listdir(self.wallet_dir) if ".migrat" in entry and not entry.endswith(".legacy.bak")]
            assert_equal(leftovers, [])
            for loaded in self.node.rpc("listwallets"):
                self.node.rpc("unloadwallet", [loaded])
        self.log(f"outcomes: {outcomes}")


if __name__ == "__main__":
    WalletCreateConcurrentTest().main()
