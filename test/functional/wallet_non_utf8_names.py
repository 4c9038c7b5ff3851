#!/usr/bin/python3
"""Wallet-directory entries whose names are not UTF-8, as an archive unpacked with the wrong
encoding leaves them: a 5,000-byte file named in Latin-1, and such a folder holding a wallet.dat.
Neither stops the node, at start or in listwalletdir; each is skipped and logged with its name
escaped. A -wallet of such a name ends the start with the invalid-path error."""
import os
import shutil

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in

LATIN1_FILE = b"caf\xe9.dat"
LATIN1_DIR = b"caf\xe9"
SKIPPED = "Error while scanning wallet dir item: "
# The message escapes the name's odd byte as \xe9, and the log escapes that backslash in turn.
FILE_LOGGED = "caf\\x5cxe9.dat"
DIR_LOGGED = "caf\\x5cxe9"


class WalletNonUtf8NamesTest(FunctionalTest):
    def run_test(self):
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        raw_dir = os.fsencode(wallet_dir)
        node = self.add_node([f"-walletdir={wallet_dir}"])
        node.start_and_wait()
        node.rpc("createwallet", ["good"])
        listed = {"wallets": [{"name": "good", "warnings": []}]}

        self.log("on a running node: listwalletdir skips both entries and logs them escaped")
        with open(os.path.join(raw_dir, LATIN1_FILE), "wb") as f:
            f.write(b"x" * 5000)
        os.makedirs(os.path.join(raw_dir, LATIN1_DIR))
        shutil.copyfile(os.path.join(raw_dir, b"good", b"wallet.dat"), os.path.join(raw_dir, LATIN1_DIR, b"wallet.dat"))
        mark = node.log_mark()
        assert_equal(node.rpc("listwalletdir"), listed)
        logged = node.log_since(mark)
        assert_in(f"[{wallet_dir}/{FILE_LOGGED}].", logged)
        assert_in(f"[{wallet_dir}/{DIR_LOGGED}].", logged)
        assert_equal(node.stop()[0], 0)

        self.log("at start, each layout alone and both: the node starts and lists the rest")
        aside = os.fsencode(self.tmpdir)
        os.rename(os.path.join(raw_dir, LATIN1_DIR), os.path.join(aside, LATIN1_DIR))
        for layout, shown in [("file", FILE_LOGGED), ("folder", DIR_LOGGED), ("both", None)]:
            if layout == "folder":
                os.rename(os.path.join(raw_dir, LATIN1_FILE), os.path.join(aside, LATIN1_FILE))
                os.rename(os.path.join(aside, LATIN1_DIR), os.path.join(raw_dir, LATIN1_DIR))
            if layout == "both":
                os.rename(os.path.join(aside, LATIN1_FILE), os.path.join(raw_dir, LATIN1_FILE))
            mark = node.log_mark()
            node.start_and_wait(["-wallet=good"])
            assert_equal(node.rpc("listwalletdir"), listed)
            assert_equal(node.rpc("listwallets"), ["good"])
            logged = node.log_since(mark)
            assert_in(SKIPPED, logged)
            if shown:
                assert_in(f"[{wallet_dir}/{shown}].", logged)
            assert_not_in("EXCEPTION", logged)
            assert_equal(node.stop()[0], 0)

        self.log("-wallet of such a name: the invalid-path error, the name escaped")
        code, _, err = node.run_to_exit(["-wallet=caf\udce9"])
        assert_equal(code, 1, "exit code of -wallet with a Latin-1 name")
        assert_equal(err, f"Error: Invalid -wallet path 'caf\\xe9'. -wallet path should point to a directory where wallet.dat and "
                          f"database/log.?????????? files can be stored, a location where such a directory could be created, or (for "
                          f"backwards compatibility) the name of an existing data file in -walletdir (\"{wallet_dir}\")\n")
        assert_not_in("EXCEPTION", node.log_text())


if __name__ == "__main__":
    WalletNonUtf8NamesTest().main()
