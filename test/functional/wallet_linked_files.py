#!/usr/bin/python3
"""A wallet's wallet.dat moved to another disk and replaced by a symbolic link to it: a descriptor
wallet is listed, loaded at start-up from the settings and by loadwallet, written through the link
(its journal beside the file it leads to) and backed up; createwallet of its name finds it; a
legacy wallet linked the same way is listed and migrated, its file on the other disk left whole.
A wallet folder that is itself a link to another disk is listed under the name loadwallet takes.
A FIFO, a socket, a directory, a device, a dangling link and a link to a FIFO at wallet.dat are
refused for what they are by loadwallet, createwallet, migratewallet and restorewallet, and left as
they were."""
import hashlib
import os
import socket
import stat

from test_framework.legacy_wallets import make_legacy_wallets
from test_framework.test_case import FunctionalTest
from test_framework.wallet_file import integrity
from test_framework.util import assert_equal, assert_in


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class WalletLinkedFilesTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        self.other_disk = os.path.join(self.tmpdir, "other_disk")
        os.makedirs(self.wallet_dir)
        os.makedirs(self.other_disk)
        self.node = self.add_node([f"-walletdir={self.wallet_dir}"])
        self.node.start_and_wait()
        self.node.rpc("createwallet", ["source"])
        self.backup = os.path.join(self.tmpdir, "source.bak")
        self.node.rpc("backupwallet", [self.backup], wallet="source")
        self.node.rpc("unloadwallet", ["source"])

        self.test_linked_descriptor_wallet()
        self.test_linked_wallet_folder()
        self.test_linked_legacy_wallet()
        self.test_entries_that_are_no_file()
        assert_equal(self.node.stop()[0], 0)

    def listed(self):
        return sorted(entry["name"] for entry in self.node.rpc("listwalletdir")["wallets"])

    def link_away(self, name, target_name):
        """Moves <name>/wallet.dat to the other disk and leaves a link to it in its place."""
        data_file = os.path.join(self.wallet_dir, name, "wallet.dat")
        target = os.path.join(self.other_disk, target_name)
        os.rename(data_file, target)
        os.symlink(target, data_file)
        return data_file, target

    def test_linked_descriptor_wallet(self):
        node = self.node
        self.log("a linked descriptor wallet: listed, loaded at start-up and by loadwallet, written, backed up")
        node.rpc("createwallet", ["real", False, False, "", False, True, True])
        address = node.rpc("getnewaddress", wallet="real")
        node.generate(1, address)
        assert_equal(node.rpc("getwalletinfo", wallet="real")["txcount"], 1)
        assert_equal(node.stop()[0], 0)
        data_file, target = self.link_away("real", "real.dat")

        node.start_and_wait()
        assert_in("real", node.rpc("listwallets"))
        assert_in("real", self.listed())
        assert_equal(node.rpc("getwalletinfo", wallet="real")["txcount"], 1)
        assert_equal(node.rpc("getaddressinfo", [address], wallet="real")["ismine"], True)
        # A write goes through the link; SQLite keeps its journal beside the file it leads to.
        node.rpc("getnewaddress", wallet="real")
        assert_equal(os.listdir(os.path.dirname(data_file)), ["wallet.dat"])
        # The name leads to a wallet: never a second one built beside it.
        assert_equal(node.rpc_error("createwallet", ["real"]), (-35, 'Wallet "real" is already loaded.'))
        copy = os.path.join(self.tmpdir, "real.bak")
        node.rpc("backupwallet", [copy], wallet="real")
        assert_equal(integrity(copy), "ok")
        assert stat.S_ISREG(os.lstat(copy).st_mode)

        node.rpc("unloadwallet", ["real"])
        real = os.path.join(self.wallet_dir, "real")
        assert_equal(node.rpc_error("createwallet", ["real"]),
                     (-4, f"Wallet file verification failed. Failed to create database path '{real}'. Database already exists."))
        assert_equal(node.rpc("loadwallet", ["real"])["name"], "real")
        assert_equal(node.rpc("getwalletinfo", wallet="real")["txcount"], 1)
        node.rpc("unloadwallet", ["real"])
        assert os.path.islink(data_file)
        assert_equal(os.readlink(data_file), target)
        assert_equal(integrity(target), "ok")

    def test_linked_wallet_folder(self):
        node = self.node
        self.log("a wallet folder that is a link to another disk: listed under the name loadwallet takes")
        node.rpc("createwallet", ["folder"])
        address = node.rpc("getnewaddress", wallet="folder")
        node.rpc("unloadwallet", ["folder"])
        folder = os.path.join(self.wallet_dir, "folder")
        moved = os.path.join(self.other_disk, "folder")
        os.rename(folder, moved)
        os.symlink(moved, folder)
        assert_in("folder", self.listed())
        assert_equal([name for name in self.listed() if name.endswith("folder")], ["folder"])
        assert_equal(node.rpc("loadwallet", ["folder"])["name"], "folder")
        assert_equal(node.rpc("getaddressinfo", [address], wallet="folder")["ismine"], True)
        node.rpc("unloadwallet", ["folder"])

    def test_linked_legacy_wallet(self):
        node = self.node
        self.log("a linked legacy wallet: listed, refused by loadwallet as legacy, migrated; the linked file is left whole")
        made_dir = os.path.join(self.tmpdir, "made")
        make_legacy_wallets(self.binary, made_dir, ["plain"])
        os.makedirs(os.path.join(self.wallet_dir, "legacy"))
        target = os.path.join(self.other_disk, "legacy.dat")
        with open(os.path.join(made_dir, "plain", "wallet.dat"), "rb") as f, open(target, "wb") as out:
            out.write(f.read())
        data_file = os.path.join(self.wallet_dir, "legacy", "wallet.dat")
        os.symlink(target, data_file)
        before = digest(target)
        listing = node.rpc("listwalletdir")["wallets"]
        assert_equal([entry for entry in listing if entry["name"] == "legacy"],
                     [{"name": "legacy", "warnings": ["This wallet is a legacy wallet and will need to be migrated with migratewallet before it can be loaded"]}])
        code, text = node.rpc_error("loadwallet", ["legacy"])
        assert_equal(code, -18)
        assert_in("The wallet appears to be a Legacy wallet", text)

        migrated = node.rpc("migratewallet", ["legacy"])
        assert_equal(migrated["wallet_name"], "legacy")
        assert os.path.isfile(migrated["backup_path"])
        assert_equal(digest(migrated["backup_path"]), before)
        assert_equal(node.rpc("getwalletinfo", wallet="legacy")["descriptors"], True)
        # The migrated file takes the link's place; the legacy file the link led to is as it was.
        assert stat.S_ISREG(os.lstat(data_file).st_mode)
        assert_equal(digest(target), before)
        node.rpc("unloadwallet", ["legacy"])
        assert_equal(node.rpc("loadwallet", ["legacy"])["name"], "legacy")
        node.rpc("unloadwallet", ["legacy"])

    def test_entries_that_are_no_file(self):
        node = self.node
        self.log("a FIFO, a socket, a directory, a device and links to nothing or a FIFO at wallet.dat: refused with the reason, left as they were")
        gone = os.path.join(self.other_disk, "gone.dat")

        def make_socket(path):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as bound:
                bound.bind(path)
        kinds = [("fifo", os.mkfifo, "is not a regular file"),
                 ("socket", make_socket, "is not a regular file"),
                 ("directory", os.mkdir, "is not a regular file"),
                 ("dangling", lambda path: os.symlink(gone, path), "is a dangling link"),
                 ("linked_fifo", lambda path: os.symlink(os.path.join(self.wallet_dir, "fifo", "wallet.dat"), path), "is not a regular file")]
        try:
            probe = os.path.join(self.tmpdir, "null_probe")
            os.mknod(probe, stat.S_IFCHR | 0o600, os.makedev(1, 3))
            os.remove(probe)
            kinds.append(("device", lambda path: os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3)), "is not a regular file"))
        except PermissionError:
            self.log("skipping the device node: mknod needs root")
        listed_before = self.listed()
        for name, make, reason in kinds:
            path = os.path.join(self.wallet_dir, name)
            data_file = os.path.join(path, "wallet.dat")
            os.makedirs(path)
            make(data_file)
            kind = stat.S_IFMT(os.lstat(data_file).st_mode)
            refused = f"'{data_file}' {reason}."
            for method, params, expected in [
                    ("loadwallet", [name], (-4, f"Wallet file verification failed. Failed to load database path '{path}'. {refused}")),
                    ("createwallet", [name], (-4, f"Wallet file verification failed. Failed to create database path '{path}'. {refused}")),
                    ("migratewallet", [name], (-4, f"Wallet file verification failed. Failed to load database path '{path}'. {refused}")),
                    ("restorewallet", [name, self.backup], (-36, f"Failed to restore wallet. {refused}"))]:
                assert_equal(node.rpc_error(method, params), expected, f"{method} {name}")
                assert_equal(os.listdir(path), ["wallet.dat"], f"{method} {name}")
                assert_equal(stat.S_IFMT(os.lstat(data_file).st_mode), kind, f"{method} {name}")
                assert not os.path.lexists(gone), f"{method} {name} made the link's target"
            assert name not in node.rpc("listwallets")
        assert_equal(self.listed(), listed_before)


if __name__ == "__main__":
    WalletLinkedFilesTest().main()
