#!/usr/bin/python3
"""A wallet never lives in a folder another user may change. In a shared wallet directory (mode
1777) another user (uid 65534) makes folders first: createwallet and restorewallet into them are
refused with the reason and write nothing there. loadwallet, migratewallet and the start-up refuse
a wallet whose folder, or whose linked file's folder, belongs to another user or may be written by
every user, or lies in a folder any user may rename entries of. A new wallet's folder is the node's
own, owner-only; a folder of the node's user that its group may write, in a directory every user
may write, still holds a wallet. Needs root."""
import os
import shutil
import subprocess
import sys

from test_framework.legacy_wallets import make_legacy_wallets
from test_framework.other_user import OTHER_UID, as_other_user
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in

RPC_WALLET_ERROR = -4


def other_user_makes(path):
    def make():
        os.mkdir(path)
        os.chmod(path, 0o777)
    as_other_user(make)
    assert_equal(os.stat(path).st_uid, OTHER_UID)


class WalletForeignFoldersTest(FunctionalTest):
    def run_test(self):
        if os.geteuid() != 0:
            self.log("skipped: only root can act as a second user (uid 65534)")
            return
        # The other user reaches the shared directory; the node's data directory stays the test's.
        os.chmod(self.tmpdir, 0o711)
        self.wallet_dir = os.path.join(self.tmpdir, "shared")
        os.mkdir(self.wallet_dir)
        os.chmod(self.wallet_dir, 0o1777)
        self.node = self.add_node([f"-walletdir={self.wallet_dir}"])
        self.node.start_and_wait()
        self.node.rpc("createwallet", ["source"])
        self.backup = os.path.join(self.tmpdir, "source.bak")
        self.node.rpc("backupwallet", [self.backup], wallet="source")

        self.test_create_and_restore_into_folders_made_by_another_user()
        self.test_loads_refused_in_folders_others_may_change()
        self.test_own_folders_that_keep_working()
        self.test_swapped_under_an_open_parent()
        self.test_migration_and_startup_refused()
        assert_equal(self.node.stop()[0], 0)

    def refused(self, method, params, reason):
        code, message = self.node.rpc_error(method, params)
        assert_equal(code, RPC_WALLET_ERROR, f"{method} {params}: {message}")
        assert_in(reason, message)

    def test_create_and_restore_into_folders_made_by_another_user(self):
        self.log("createwallet and restorewallet into folders another user made first: refused, nothing written there")
        for method, name, params in [("createwallet", "victim", ["victim"]),
                                     ("restorewallet", "restored", ["restored", self.backup])]:
            folder = os.path.join(self.wallet_dir, name)
            other_user_makes(folder)
            self.refused(method, params, f"The folder '{folder}' belongs to another user")
            assert_equal(os.listdir(folder), [], f"{method} wrote into the other user's folder")
            assert_equal(os.stat(folder).st_uid, OTHER_UID)
            assert name not in self.node.rpc("listwallets")
            os.rmdir(folder)

        self.log("the same names once the other user's folders are gone: the node's own folders, owner-only")
        self.node.rpc("createwallet", ["victim"])
        self.node.rpc("restorewallet", ["restored", self.backup])
        for name in ["victim", "restored"]:
            st = os.stat(os.path.join(self.wallet_dir, name))
            assert_equal((st.st_uid, st.st_mode & 0o777), (0, 0o700), name)
            self.node.rpc("unloadwallet", [name])

        self.log("a folder the node's user made but every user may write: refused too")
        folder = os.path.join(self.wallet_dir, "open")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        self.refused("createwallet", ["open"], f"The folder '{folder}' may be written by every user")
        self.refused("restorewallet", ["open", self.backup], f"The folder '{folder}' may be written by every user")
        assert_equal(os.listdir(folder), [])

    def test_loads_refused_in_folders_others_may_change(self):
        self.log("loadwallet of a wallet whose folder another user owns or every user may write: refused, then loaded once mended")
        folder = os.path.join(self.wallet_dir, "victim")
        for change, undo, reason in [(lambda: os.chown(folder, OTHER_UID, OTHER_UID), lambda: os.chown(folder, 0, 0), "belongs to another user"),
                                     (lambda: os.chmod(folder, 0o1777), lambda: os.chmod(folder, 0o700), "may be written by every user")]:
            change()
            self.refused("loadwallet", ["victim"], f"The folder '{folder}' {reason}")
            undo()
        self.node.rpc("loadwallet", ["victim"])
        self.node.rpc("unloadwallet", ["victim"])

        self.log("a linked wallet.dat whose file lies in another user's folder: refused")
        disk = os.path.join(self.tmpdir, "disk")
        os.mkdir(disk, 0o700)
        data_file = os.path.join(folder, "wallet.dat")
        target = os.path.join(disk, "victim.dat")
        shutil.move(data_file, target)
        os.symlink(target, data_file)
        os.chown(disk, OTHER_UID, OTHER_UID)
        self.refused("loadwallet", ["victim"], f"The folder '{disk}' belongs to another user")
        os.chown(disk, 0, 0)
        os.chmod(disk, 0o777)
        self.refused("loadwallet", ["victim"], f"The folder '{disk}' may be written by every user")
        os.chmod(disk, 0o700)
        self.node.rpc("loadwallet", ["victim"])
        self.node.rpc("unloadwallet", ["victim"])

    def test_own_folders_that_keep_working(self):
        self.log("a folder of the node's user that its group may write, in the 1777 wallet directory: created into, loaded")
        folder = os.path.join(self.wallet_dir, "grouped")
        os.mkdir(folder)
        os.chmod(folder, 0o2770)
        self.node.rpc("createwallet", ["grouped"])
        self.node.rpc("unloadwallet", ["grouped"])
        self.node.rpc("loadwallet", ["grouped"])
        self.node.rpc("unloadwallet", ["grouped"])
        self.node.rpc("loadwallet", ["restored"])
        assert_in("restored", self.node.rpc("listwallets"))

    def test_swapped_under_an_open_parent(self):
        self.log("a wallet folder of the node's own in a folder every user may write without the sticky bit: refused, as anyone may swap it")
        parent = os.path.join(self.wallet_dir, "team")
        os.mkdir(parent)
        os.chmod(parent, 0o777)
        reason = f"The folder '{parent}' may be written by every user"
        self.refused("createwallet", ["team/new"], reason)
        assert_equal(os.listdir(parent), [], "nothing made under the open folder")
        # A wallet that was there before the folder was opened: the other user renames its folder
        # away and puts a link under the name to another of the operator's wallets, whose folder
        # passes every check of its own, which the next load took silently.
        os.chmod(parent, 0o700)
        self.node.rpc("createwallet", ["team/mine"])
        self.node.rpc("unloadwallet", ["team/mine"])
        os.chmod(parent, 0o777)
        mine = os.path.join(parent, "mine")

        def swap():
            os.rename(mine, os.path.join(parent, "moved"))
            os.symlink(os.path.join(self.wallet_dir, "victim"), mine)
        as_other_user(swap)
        self.refused("loadwallet", ["team/mine"], reason)
        assert "team/mine" not in self.node.rpc("listwallets")

    def test_migration_and_startup_refused(self):
        self.log("migratewallet of a legacy wallet in another user's folder: refused, the file left as it was")
        made_dir = os.path.join(self.tmpdir, "made")
        make_legacy_wallets(self.binary, made_dir, ["plain"])
        folder = os.path.join(self.wallet_dir, "legacy")
        shutil.copytree(os.path.join(made_dir, "plain"), folder)
        os.chown(folder, OTHER_UID, OTHER_UID)
        before = sorted(os.listdir(folder))
        self.refused("migratewallet", ["legacy"], f"The folder '{folder}' belongs to another user")
        assert_equal(sorted(os.listdir(folder)), before)

        self.log("a wallet listed in the settings whose folder another user took: the start ends with the reason")
        self.node.rpc("loadwallet", ["grouped", True])
        assert_equal(self.node.stop()[0], 0)
        folder = os.path.join(self.wallet_dir, "grouped")
        os.chown(folder, OTHER_UID, OTHER_UID)
        code, _, err = self.node.run_to_exit()
        assert_equal(code, 1)
        assert_in(f"The folder '{folder}' belongs to another user", err)
        # How to mend it, as when a host's folder is mounted into a container.
        assert_in(f"give them to the user the node runs as (chown -R root '{folder}'), or run the node as the user they belong to. "
                  "Until then a start with this wallet in its settings stops here.", err)
        os.chown(folder, 0, 0)
        self.node.start_and_wait()
        assert_in("grouped", self.node.rpc("listwallets"))

        self.log("the same with a folder on the way another user's too, as a host's data directory mounted whole: done as the advice says, the start goes on")
        self.node.rpc("createwallet", ["box's/inner"])
        self.node.rpc("unloadwallet", ["box's/inner"])
        self.node.rpc("loadwallet", ["box's/inner", True])
        assert_equal(self.node.stop()[0], 0)
        box = os.path.join(self.wallet_dir, "box's")
        inner = os.path.join(box, "inner")
        for path in (box, inner, *(os.path.join(inner, name) for name in os.listdir(inner))):
            os.chown(path, OTHER_UID, OTHER_UID)
        code, _, err = self.node.run_to_exit()
        assert_equal(code, 1)
        advice = err.split("give them to the user the node runs as (", 1)[1].split("), or run the node as", 1)[0]
        quoted = {path: "'" + path.replace("'", "'\"'\"'") + "'" for path in (box, inner)}
        assert_equal(advice, f"chown root {quoted[box]} && chown -R root {quoted[inner]}")
        subprocess.run(["/bin/sh", "-c", advice], check=True, timeout=30)
        self.node.start_and_wait()
        assert_in("box's/inner", self.node.rpc("listwallets"))


if __name__ == "__main__":
    WalletForeignFoldersTest().main()
    sys.exit(0)
