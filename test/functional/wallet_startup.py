#!/usr/bin/python3
"""zeltard with wallets: an existing wallet in -walletdir verified, loaded and released at
shutdown; a -wallet that names nothing skipped with a warning; a -walletdir that is a file ending
the start-up; a -keypool too large to fill refused; -disablewallet loading nothing."""
import os
import sqlite3
import struct

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in

# The regtest message start, which a wallet database carries as its application id.
REGTEST_APPLICATION_ID = struct.unpack(">i", b"ZLRT")[0]
WALLET_FLAG_BLANK = 1 << 33
WALLET_FLAG_DESCRIPTORS = 1 << 34


def write_blank_wallet(wallet_dir, name):
    """A blank descriptor wallet as the node stores one: a SQLite file with only its flag word."""
    path = os.path.join(wallet_dir, name)
    os.makedirs(path)
    db = sqlite3.connect(os.path.join(path, "wallet.dat"))
    db.execute("CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)")
    db.execute(f"PRAGMA application_id={REGTEST_APPLICATION_ID}")
    db.execute("PRAGMA user_version=0")
    key = bytes([len(b"flags")]) + b"flags"
    db.execute("INSERT INTO main VALUES (?, ?)", (key, struct.pack("<Q", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK)))
    db.commit()
    db.close()


class WalletStartupTest(FunctionalTest):
    def run_test(self):
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        write_blank_wallet(wallet_dir, "alpha")
        write_blank_wallet(wallet_dir, "beta")
        node = self.add_node([f"-walletdir={wallet_dir}"])

        node.start_and_wait(["-wallet=alpha", "-wallet=beta"])
        log = node.log_text()
        assert_in(f"Using wallet directory {wallet_dir}", log)
        assert_in("init message: Verifying wallet(s)…", log)
        assert_in("init message: Loading wallet…", log)
        # Verified before the chain state, loaded after it, each wallet in its own log lines.
        assert log.index("Verifying wallet(s)") < log.index("Loading block index db") < log.index("Loading wallet…"), log
        assert_in("[alpha] ", log)
        assert_in("[beta] ", log)
        mark = node.log_mark()
        assert_equal(node.stop()[0], 0)
        shutdown = node.log_since(mark)
        # Last registered, first released; both before the end.
        releasing_beta = shutdown.index("Releasing wallet beta..")
        releasing_alpha = shutdown.index("Releasing wallet alpha..")
        assert releasing_beta < releasing_alpha < shutdown.index("Shutdown done"), shutdown

        mark = node.log_mark()
        node.start_and_wait(["-wallet=missing"])
        assert_in("Skipping -wallet path that doesn't exist.", node.log_since(mark))
        assert_equal(node.stop()[0], 0)

        not_a_dir = os.path.join(self.tmpdir, "plain_file")
        with open(not_a_dir, "w", encoding="utf-8") as f:
            f.write("not a directory\n")
        code, _, err = node.run_to_exit([f"-walletdir={not_a_dir}"])
        assert_equal(code, 1, "-walletdir naming a file")
        assert_in(f'Specified -walletdir "{not_a_dir}" is not a directory', err)

        # A key pool no wallet load would fill ends the start, naming the option; the largest one
        # it takes still starts.
        code, _, err = node.run_to_exit(["-keypool=1000000"])
        assert_equal((code, err), (1, "Error: -keypool must be at most 999999\n"), "-keypool=1000000")
        node.start_and_wait(["-keypool=999999"])
        assert_equal(node.stop()[0], 0)

        mark = node.log_mark()
        node.start_and_wait(["-disablewallet", "-wallet=alpha"])
        disabled = node.log_since(mark)
        assert_in("Parameter interaction: -disablewallet -> ignoring -wallet=alpha", disabled)
        assert_in("Wallet disabled!", disabled)
        assert_not_in("Verifying wallet(s)", disabled)
        assert_equal(node.stop()[0], 0)
        assert_not_in("Releasing wallet", node.log_since(mark))


if __name__ == "__main__":
    WalletStartupTest().main()
