#!/usr/bin/python3
"""A wallet file of another user is not loaded silently. The node runs as root; its wallet "w"
lies in a folder the folder rule accepts (the node's own, open to a group that uid 65534 is in).
That user replaces wallet.dat with a wallet file of its own, or puts a journal of its own beside
it: loadwallet refuses with the reason and leaves the files as they are, and loads the wallet once
the operator has mended it. Needs root."""
import os
import shutil

from test_framework.other_user import OTHER_UID, as_other_user
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

class WalletForeignFilesTest(FunctionalTest):
    def run_test(self):
        if os.geteuid() != 0:
            self.log("skipped: only root can act as a second user (uid 65534)")
            return
        node, wallet_dir, data_file, [address] = self.node_with_stored_wallet()
        os.chmod(self.tmpdir, 0o711)
        os.chmod(wallet_dir, 0o755)
        folder = os.path.dirname(data_file)
        os.chown(folder, 0, OTHER_UID)
        os.chmod(folder, 0o2770)
        # The other user's own wallet, made by the node elsewhere and handed over.
        node.rpc("createwallet", ["theirs"])
        node.rpc("unloadwallet", ["theirs"])
        theirs = os.path.join(self.tmpdir, "theirs.dat")
        shutil.copyfile(os.path.join(wallet_dir, "theirs", "wallet.dat"), theirs)
        os.chown(theirs, OTHER_UID, OTHER_UID)
        kept = os.path.join(self.tmpdir, "kept.dat")
        shutil.copyfile(data_file, kept)

        def replace_the_file():
            os.rename(data_file, data_file + ".old")
            shutil.copyfile(theirs, data_file)

        def mend_the_file():
            os.unlink(data_file)
            os.unlink(data_file + ".old")
            shutil.copyfile(kept, data_file)

        def journal_beside():
            with open(data_file + "-journal", "wb") as f:
                f.write(b"\xd9\xd5\x05\xf9 of another user")

        cases = [
            ("wallet.dat replaced by the other user's wallet", replace_the_file, data_file, mend_the_file),
            ("a journal of the other user's beside it", journal_beside, data_file + "-journal", lambda: os.unlink(data_file + "-journal")),
        ]
        for label, change, foreign, mend in cases:
            self.log(label)
            as_other_user(change)
            assert_equal(os.stat(foreign).st_uid, OTHER_UID)
            before = sorted((name, os.stat(os.path.join(folder, name)).st_ino) for name in os.listdir(folder))
            code, message = node.rpc_error("loadwallet", ["w"])
            assert_equal((code, message), (-4, f"Wallet file verification failed. SQLiteDatabase: The file '{foreign}' belongs to another user"), label)
            assert "w" not in node.rpc("listwallets")
            assert_equal(sorted((name, os.stat(os.path.join(folder, name)).st_ino) for name in os.listdir(folder)), before, label)
            mend()
            assert_equal(node.rpc("loadwallet", ["w"])["name"], "w")
            assert_equal(node.rpc("getaddressinfo", [address], wallet="w")["ismine"], True)
            node.rpc("unloadwallet", ["w"])
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    WalletForeignFilesTest().main()
