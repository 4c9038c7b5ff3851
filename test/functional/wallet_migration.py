#!/usr/bin/python3
"""migratewallet on a regtest node: legacy wallet files (made by the node's test binary with
contrib/testgen/legacy_wallet_files.py) turned into one to three loaded descriptor wallets with the
backup beside them, the refusals that leave the legacy file as it was, encrypted wallets with and
without their passphrase, and a passphrase that never reaches the log."""
import os
import re
import shutil
import time

from test_framework.legacy_wallets import make_legacy_wallets, read_bytes
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in

PASSPHRASE = "correct horse"  # the maker's passphrase of "encrypted"
ALREADY_DESCRIPTOR = (-4, "Error: This wallet is already a descriptor wallet")
NOT_DECRYPTED = (-4, "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect.")
NULL_CHARACTER = (-4, "Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase contains a null "
                      "character (ie - a zero byte). If this passphrase was set with a version of this software prior to 25.0, please "
                      "try again with only the characters up to — but not including — the first null character.")


class WalletMigrationTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        self.made_dir = os.path.join(self.tmpdir, "legacy")
        os.makedirs(self.wallet_dir)
        os.makedirs(self.made_dir)
        make_legacy_wallets(self.binary, self.made_dir, ("plain", "three", "encrypted"))
        self.node = self.add_node(["-rpcdoccheck", "-debug=rpc", f"-walletdir={self.wallet_dir}"])
        self.node.start_and_wait()

        self.test_help()
        self.test_refusals()
        self.test_encrypted_refusals()
        self.test_plain()
        self.test_unnamed()
        self.test_three_wallets()
        self.test_bare_file()
        self.test_links()
        self.test_encrypted()

    def place(self, kind, name):
        """A copy of the made file under the wallet name; its path."""
        target_dir = os.path.join(self.wallet_dir, name) if name else self.wallet_dir
        os.makedirs(target_dir, exist_ok=True)
        target = os.path.join(target_dir, "wallet.dat")
        shutil.copyfile(os.path.join(self.made_dir, kind, "wallet.dat"), target)
        return target

    def backups(self, prefix):
        return [entry for entry in os.listdir(self.wallet_dir) if re.fullmatch(re.escape(prefix) + r"_\d+\.legacy\.bak", entry)]

    def migrate(self, params):
        """The answer, checking the backup's name and place against the clock around the call."""
        before = int(time.time())
        result = self.node.rpc("migratewallet", params, timeout=120)
        after = int(time.time())
        prefix = result["wallet_name"] or "default_wallet"
        directory, file_name = os.path.split(result["backup_path"])
        assert_equal(directory, self.wallet_dir)
        seconds = int(re.fullmatch(re.escape(prefix) + r"_(\d+)\.legacy\.bak", file_name).group(1))
        assert before <= seconds <= after, (before, seconds, after)
        assert os.path.isfile(result["backup_path"])
        return result

    def assert_descriptor_wallet(self, name):
        assert_in(name, self.node.rpc("listwallets"))
        assert_equal(self.node.rpc("getwalletinfo", wallet=name)["format"], "sqlite")
        assert len(self.node.rpc("listdescriptors", wallet=name)["descriptors"]) > 0

    def test_help(self):
        # The help text's account of the backup is kept as it is.
        assert_in("<wallet name>-<timestamp>.legacy.bak", self.node.rpc("help", ["migratewallet"]))

    def test_refusals(self):
        node = self.node
        self.log("refusals that change nothing")
        assert_equal(node.rpc_error("migratewallet", ["a"], wallet="b"),
                     (-8, "The RPC endpoint wallet and the wallet name parameter specify different wallets"))
        assert_equal(node.rpc_error("migratewallet", []), (-8, "Either the RPC endpoint wallet or the wallet name parameter must be provided"))

        node.rpc("createwallet", ["desc"])
        descriptors = node.rpc("listdescriptors", wallet="desc")
        assert_equal(node.rpc_error("migratewallet", ["desc"]), ALREADY_DESCRIPTOR)
        assert_equal(node.rpc_error("migratewallet", wallet="desc"), ALREADY_DESCRIPTOR)
        assert_equal(node.rpc("listdescriptors", wallet="desc"), descriptors)
        assert_equal(node.rpc_error("migratewallet", ["nothing"]), (-4, "Error: Wallet does not exist"))
        node.rpc("unloadwallet", ["desc"])
        desc_file = os.path.join(self.wallet_dir, "desc", "wallet.dat")
        desc_bytes = read_bytes(desc_file)
        assert_equal(node.rpc_error("migratewallet", ["desc"]), ALREADY_DESCRIPTOR)
        assert_equal(read_bytes(desc_file), desc_bytes)
        assert_equal([entry for entry in os.listdir(self.wallet_dir) if entry.endswith(".legacy.bak")], [])

    def test_encrypted_refusals(self):
        node = self.node
        self.log("an encrypted wallet without its passphrase")
        for name, params, expected in (("enc", ["enc"], NOT_DECRYPTED),
                                       ("enc_null", ["enc_null", "correct\u0000horse"], NULL_CHARACTER)):
            legacy = self.place("encrypted", name)
            legacy_bytes = read_bytes(legacy)
            assert_equal(node.rpc_error("migratewallet", params), expected)
            assert_equal(read_bytes(legacy), legacy_bytes)
            # The passphrase is checked before the copy is made: a wrong one leaves none.
            assert_equal(len(self.backups(name)), 0)
            assert_not_in(name, node.rpc("listwallets"))

    def test_plain(self):
        self.log("a plain legacy wallet")
        self.place("plain", "plain")
        result = self.migrate(["plain"])
        assert_equal(list(result), ["wallet_name", "backup_path"])
        assert_equal(result["wallet_name"], "plain")
        self.assert_descriptor_wallet("plain")
        # The endpoint names the wallet as well as the argument.
        self.place("plain", "by_endpoint")
        assert_equal(self.node.rpc("migratewallet", wallet="by_endpoint", timeout=120)["wallet_name"], "by_endpoint")

    def test_unnamed(self):
        self.log("the unnamed wallet")
        self.place("plain", "")
        result = self.migrate([""])
        assert_equal(result["wallet_name"], "")
        assert os.path.basename(result["backup_path"]).startswith("default_wallet_")
        self.assert_descriptor_wallet("")

    def test_three_wallets(self):
        self.log("watched and solvable-only scripts go to wallets of their own")
        self.place("three", "three")
        result = self.migrate(["three"])
        assert_equal(list(result), ["wallet_name", "watchonly_name", "solvables_name", "backup_path"])
        assert_equal((result["wallet_name"], result["watchonly_name"], result["solvables_name"]),
                     ("three", "three_watchonly", "three_solvables"))
        for name in ("three", "three_watchonly", "three_solvables"):
            self.assert_descriptor_wallet(name)

    def test_bare_file(self):
        self.log("a legacy file directly in the wallet directory becomes a directory of that name")
        shutil.copyfile(os.path.join(self.made_dir, "three", "wallet.dat"), os.path.join(self.wallet_dir, "bare.dat"))
        assert_in("bare.dat", [entry["name"] for entry in self.node.rpc("listwalletdir")["wallets"]])
        result = self.migrate(["bare.dat"])
        assert_equal((result["wallet_name"], result["watchonly_name"], result["solvables_name"]),
                     ("bare.dat", "bare.dat_watchonly", "bare.dat_solvables"))
        assert_equal(read_bytes(result["backup_path"]), read_bytes(os.path.join(self.made_dir, "three", "wallet.dat")))
        for name in ("bare.dat", "bare.dat_watchonly", "bare.dat_solvables"):
            self.assert_descriptor_wallet(name)
        assert os.path.isfile(os.path.join(self.wallet_dir, "bare.dat", "wallet.dat"))
        assert_equal([entry for entry in os.listdir(self.wallet_dir) if entry.startswith("bare.dat") and "migrat" in entry], [])

    def test_links(self):
        self.log("a legacy wallet reached through a symbolic link is refused for it, before any backup")
        elsewhere = os.path.join(self.tmpdir, "elsewhere")
        os.makedirs(os.path.join(elsewhere, "linked"))
        shutil.copyfile(os.path.join(self.made_dir, "plain", "wallet.dat"), os.path.join(elsewhere, "linked", "wallet.dat"))
        shutil.copyfile(os.path.join(self.made_dir, "plain", "wallet.dat"), os.path.join(elsewhere, "linked.dat"))
        os.symlink(os.path.join(elsewhere, "linked"), os.path.join(self.wallet_dir, "lnkdir"))
        os.symlink(os.path.join(elsewhere, "linked.dat"), os.path.join(self.wallet_dir, "lnkfile"))
        # A bare file whose building directory's name is taken, here by a link.
        shutil.copyfile(os.path.join(self.made_dir, "plain", "wallet.dat"), os.path.join(self.wallet_dir, "inway.dat"))
        os.symlink(elsewhere, os.path.join(self.wallet_dir, "inway.dat.migrating.bak"))
        before = {path: read_bytes(path) for path in (os.path.join(elsewhere, "linked", "wallet.dat"), os.path.join(elsewhere, "linked.dat"),
                                                      os.path.join(self.wallet_dir, "inway.dat"))}
        backups = sorted(entry for entry in os.listdir(self.wallet_dir) if entry.endswith(".legacy.bak"))
        for name, target in (("lnkdir", os.path.join(elsewhere, "linked")), ("lnkfile", os.path.join(elsewhere, "linked.dat"))):
            for _ in range(2):
                assert_equal(self.node.rpc_error("migratewallet", [name]),
                             (-4, f"Error: '{os.path.join(self.wallet_dir, name)}' is a symbolic link; migrate the wallet under the path it leads to, '{target}'"))
        for _ in range(2):
            assert_equal(self.node.rpc_error("migratewallet", ["inway.dat"]),
                         (-4, f"Error: A previous migration left '{os.path.join(self.wallet_dir, 'inway.dat.migrating.bak')}'; move it away and try again"))
        assert_equal(sorted(entry for entry in os.listdir(self.wallet_dir) if entry.endswith(".legacy.bak")), backups)
        assert_equal({path: read_bytes(path) for path in before}, before)
        assert os.path.islink(os.path.join(self.wallet_dir, "lnkdir")) and os.path.islink(os.path.join(self.wallet_dir, "lnkfile"))
        assert_equal(sorted(os.listdir(elsewhere)), ["linked", "linked.dat"])
        # Under the path the link leads to, the wallet migrates where it is.
        target = os.path.join(elsewhere, "linked")
        result = self.node.rpc("migratewallet", [target], timeout=120)
        assert_equal(result["wallet_name"], target)
        assert re.fullmatch(r"linked_\d+\.legacy\.bak", os.path.basename(result["backup_path"])), result
        self.assert_descriptor_wallet(target)
        assert_equal([entry for entry in os.listdir(target) if "migrat" in entry], [])

    def test_encrypted(self):
        self.log("an encrypted wallet with its passphrase")
        self.place("encrypted", "enc_ok")
        result = self.migrate(["enc_ok", PASSPHRASE])
        assert_equal(list(result), ["wallet_name", "backup_path"])
        self.assert_descriptor_wallet("enc_ok")
        log = self.node.log_text()
        assert_in("ThreadRPCServer method=migratewallet", log)
        for secret in (PASSPHRASE, "correct\u0000horse", "correct\\u0000horse"):
            assert_not_in(secret, log)


if __name__ == "__main__":
    WalletMigrationTest().main()
