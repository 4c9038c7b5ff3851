#!/usr/bin/python3
"""A journal beside an unloaded wallet that holds no page records and ends with a super-journal
name (written from SQLite's journal format by contrib/testgen/super_journal.py): SQLite's hot
journal roll-back would probe that file, read it as a super-journal and remove it. Wallets never
commit across databases, so for each file of the node's user it may name (a descriptor export,
the node's settings.json, another wallet's file, loaded or not) loadwallet is refused with the
reason, the named file and the journal keep their bytes, and the wallet loads once the journal is
gone."""
import os
import sys

from test_framework.test_case import FunctionalTest
from test_framework.node import RPCError
from test_framework.util import assert_equal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "contrib", "testgen"))
from super_journal import write_journal  # noqa: E402


class WalletSuperJournalTest(FunctionalTest):
    def run_test(self):
        node, wallet_dir, data_file, [address] = self.node_with_stored_wallet()
        for name in ("other", "loaded"):
            node.rpc("createwallet", [name])
        node.rpc("unloadwallet", ["other"])
        export = os.path.join(self.tmpdir, "descriptors.json")
        with open(export, "w") as f:
            f.write(repr(node.rpc("listdescriptors", [True], wallet="loaded")))
        cases = [
            ("a descriptor export", export),
            ("settings.json", os.path.join(node.net_dir, "settings.json")),
            ("another wallet's file", os.path.join(wallet_dir, "other", "wallet.dat")),
            ("a loaded wallet's file", os.path.join(wallet_dir, "loaded", "wallet.dat")),
        ]
        for label, named in cases:
            with open(named, "rb") as f:
                before = f.read()
            assert before, f"{label} is not empty"
            journal = write_journal(data_file, named)
            with open(journal, "rb") as f:
                written = f.read()
            try:
                node.call("loadwallet", ["w"], timeout=10.0)
                raise AssertionError(f"loadwallet with a journal naming {label} succeeded")
            except RPCError as e:
                assert_equal((e.code, e.message), (-4, f"Wallet file verification failed. SQLiteDatabase: '{data_file}' holds a journal that names another file"), label)
            with open(named, "rb") as f:
                assert_equal(f.read(), before, f"{label} kept")
            with open(journal, "rb") as f:
                assert_equal(f.read(), written, f"the journal naming {label} kept")
            os.unlink(journal)
            self.log(f"a journal naming {label} ({len(written)} bytes) refused, the file kept")
        assert_equal(node.rpc("loadwallet", ["w"])["name"], "w")
        assert_equal(node.rpc("getaddressinfo", [address], wallet="w")["ismine"], True)
        assert_equal(node.rpc("loadwallet", ["other"])["name"], "other")


if __name__ == "__main__":
    WalletSuperJournalTest().main()
