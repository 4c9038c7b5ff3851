#!/usr/bin/python3
"""Wallets driven over JSON-RPC on a regtest node: the wallet methods in help and their help texts,
createwallet and loadwallet with the startup list in settings.json and a restart that loads it,
the per-wallet endpoint, the load refusals (loaded, missing, legacy, not a wallet), the two
listings, a settings file that cannot be written (every call that changes the startup list warns,
not only the first), and a passphrase that is nowhere in the clear."""
import json
import os
import shutil

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in

HERE = os.path.dirname(os.path.abspath(__file__))
HELP_DIR = os.path.join(HERE, "data", "wallet_lifecycle_help")
# A legacy B-tree wallet file made by contrib/testgen/legacy_wallet_files.py.
LEGACY_FIXTURE = os.path.join(HERE, "..", "..", "src", "test", "data", "legacy_wallets", "main_little_4096.dat")
METHODS = ["createwallet", "listwalletdir", "listwallets", "loadwallet", "unloadwallet"]
PASSPHRASE = "correct horse 7"
NOT_LOADED = "Requested wallet does not exist or is not loaded"
NOT_ADDED = "Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."
NOT_REMOVED = "Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup."
LEGACY_LISTING = "This wallet is a legacy wallet and will need to be migrated with migratewallet before it can be loaded"


def section_methods(listing, heading):
    """The method names help lists under one category heading."""
    section = listing[listing.index("== " + heading + " ==\n"):].split("\n\n")[0].splitlines()[1:]
    return [line.split(" ")[0] for line in section]


class WalletLifecycleTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        # -rpcdoccheck: every answer must also fit its documented result; -debug=rpc for the log check.
        self.node = self.add_node(["-rpcdoccheck", "-debug=rpc", f"-walletdir={self.wallet_dir}"])
        self.node.start_and_wait()
        self.settings_path = os.path.join(self.node.net_dir, "settings.json")
        self.test_help()
        self.test_startup_list()
        self.test_endpoint()
        self.test_load_refusals()
        self.test_listing()
        self.test_unwritable_settings()
        self.test_passphrase_not_in_the_clear()

    def startup_list(self):
        with open(self.settings_path, encoding="utf-8") as f:
            return json.load(f).get("wallet")

    def test_help(self):
        listing = self.node.rpc("help")
        listed = section_methods(listing, "Wallet")
        assert_equal([name for name in listed if name in METHODS], METHODS)
        for method in METHODS:
            with open(os.path.join(HELP_DIR, f"{method}.txt"), encoding="utf-8") as f:
                expected = f.read()
            assert_equal(self.node.rpc("help", [method]), expected, f"help {method}")

    def test_startup_list(self):
        node = self.node
        assert_equal(node.rpc("listwallets"), [])
        assert_equal(node.rpc("createwallet", {"wallet_name": "w", "load_on_startup": True}), {"name": "w"})
        assert_equal(self.startup_list(), ["w"])
        assert_equal(node.rpc("unloadwallet", {"wallet_name": "w"}), {})
        assert_equal(self.startup_list(), ["w"])
        assert_equal(node.rpc("loadwallet", {"filename": "w", "load_on_startup": True}), {"name": "w"})
        assert_equal(self.startup_list(), ["w"], "asked twice, listed once")

        assert_equal(node.stop()[0], 0)
        node.start_and_wait()
        assert_equal(node.rpc("listwallets"), ["w"], "loaded at start-up")
        assert_equal(node.rpc("unloadwallet", {"load_on_startup": False}, wallet="w"), {})
        assert_equal(self.startup_list(), [])
        assert_equal(node.rpc("listwallets"), [])

    def test_endpoint(self):
        node = self.node
        assert_equal(node.rpc("createwallet", ["my wallet"]), {"name": "my wallet"})
        assert_equal(node.rpc("createwallet", ["other"]), {"name": "other"})
        assert_equal(node.rpc_error("unloadwallet", ["other"], wallet="my wallet"),
                     (-8, "The RPC endpoint wallet and the wallet name parameter specify different wallets"))
        assert_equal(node.rpc_error("unloadwallet"), (-8, "Either the RPC endpoint wallet or the wallet name parameter must be provided"))
        assert_equal(node.rpc("unloadwallet", [], wallet="my wallet"), {})
        assert_equal(node.rpc_error("unloadwallet", [], wallet="my wallet"), (-18, NOT_LOADED))
        assert_equal(node.rpc_error("unloadwallet", [], wallet=""), (-18, NOT_LOADED))
        assert_equal(node.rpc("listwallets"), ["other"])
        assert_equal(node.rpc("unloadwallet", ["other"]), {})

    def test_load_refusals(self):
        node = self.node
        assert_equal(node.rpc("createwallet", ["x"]), {"name": "x"})
        assert_equal(node.rpc_error("loadwallet", ["x"]), (-35, 'Wallet "x" is already loaded.'))

        missing = os.path.join(self.wallet_dir, "missing")
        assert_equal(node.rpc_error("loadwallet", ["missing"]),
                     (-18, f"Wallet file verification failed. Failed to load database path '{missing}'. Path does not exist."))

        legacy = os.path.join(self.wallet_dir, "legacy")
        os.makedirs(legacy)
        shutil.copyfile(LEGACY_FIXTURE, os.path.join(legacy, "wallet.dat"))
        code, message = node.rpc_error("loadwallet", ["legacy"])
        assert_equal(code, -18)
        assert_in("The wallet appears to be a Legacy wallet, please use the wallet migration tool (migratewallet RPC or the GUI option).", message)

        noise = os.path.join(self.wallet_dir, "noise")
        os.makedirs(noise)
        with open(os.path.join(noise, "wallet.dat"), "wb") as f:
            f.write(os.urandom(8192))
        assert_equal(node.rpc_error("loadwallet", ["noise"]),
                     (-18, f"Wallet file verification failed. Failed to load database path '{noise}'. Data is not in recognized format."))
        assert_equal(node.rpc("listwallets"), ["x"])
        assert_equal(node.rpc("unloadwallet", ["x"]), {})

    def test_listing(self):
        node = self.node
        assert_equal(node.rpc("createwallet", ["a/b"]), {"name": "a/b"})
        outside = os.path.join(self.tmpdir, "elsewhere", "outside")
        assert_equal(node.rpc("createwallet", [outside]), {"name": outside})
        listed = sorted(node.rpc("listwalletdir")["wallets"], key=lambda entry: entry["name"])
        assert_equal(listed, [
            {"name": "a/b", "warnings": []},
            {"name": "legacy", "warnings": [LEGACY_LISTING]},
            {"name": "my wallet", "warnings": []},
            {"name": "other", "warnings": []},
            {"name": "w", "warnings": []},
            {"name": "x", "warnings": []},
        ])
        assert_equal(node.rpc("listwallets"), ["a/b", outside])
        for name in ("a/b", outside):
            assert_equal(node.rpc("unloadwallet", [name]), {})

    def test_unwritable_settings(self):
        node = self.node
        assert_equal(node.rpc("createwallet", {"wallet_name": "listed", "load_on_startup": True}), {"name": "listed"})
        # A directory in its place makes the write fail, whoever the tests run as.
        os.remove(self.settings_path)
        os.mkdir(self.settings_path)
        assert_equal(node.rpc("createwallet", {"wallet_name": "t", "load_on_startup": True}), {"name": "t", "warnings": [NOT_ADDED]})
        assert_equal(node.rpc("listwallets"), ["listed", "t"])
        # The name that was not written is not taken for listed: nothing to remove, and the next load warns again.
        assert_equal(node.rpc("unloadwallet", ["t", False]), {})
        assert_equal(node.rpc("loadwallet", {"filename": "t", "load_on_startup": True}), {"name": "t", "warnings": [NOT_ADDED]})
        assert_equal(node.rpc("unloadwallet", ["t"]), {})
        # A removal that was not written keeps the name listed: every try warns.
        for _ in range(2):
            assert_equal(node.rpc("unloadwallet", ["listed", False]), {"warnings": [NOT_REMOVED]})
            assert_equal(node.rpc("loadwallet", ["listed"]), {"name": "listed"})
        os.rmdir(self.settings_path)
        assert_equal(node.rpc("unloadwallet", ["listed", False]), {})
        assert_equal(self.startup_list(), [])
        assert_equal(node.rpc("listwallets"), [])

    def test_passphrase_not_in_the_clear(self):
        node = self.node
        assert_equal(node.rpc("createwallet", {"wallet_name": "secret", "passphrase": PASSPHRASE, "load_on_startup": True}),
                     {"name": "secret"})
        assert_equal(self.startup_list(), ["secret"])
        assert_equal(node.stop()[0], 0)
        secret = PASSPHRASE.encode()
        assert_in("ThreadRPCServer method=createwallet", node.log_text())
        assert_not_in(PASSPHRASE, node.log_text(), "debug.log")
        with open(self.settings_path, "rb") as f:
            assert_not_in(secret, f.read(), "settings.json")
        wallet_files = os.listdir(os.path.join(self.wallet_dir, "secret"))
        assert_in("wallet.dat", wallet_files)
        for name in wallet_files:
            with open(os.path.join(self.wallet_dir, "secret", name), "rb") as f:
                assert_not_in(secret, f.read(), name)


if __name__ == "__main__":
    WalletLifecycleTest().main()
