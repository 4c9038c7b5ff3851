#!/usr/bin/python3
"""Names beside a wallet's file where SQLite keeps its journals (-journal, -wal, -shm) that hold
something other than a regular file, as anyone who may write a shared -walletdir can leave them: a
FIFO (which SQLite's journal check would open and wait on for ever), a symbolic link, a directory
and a character device. loadwallet answers at once with the reason and leaves the entry as it was,
the wallet loads once it is gone, and stop ends the node while such an entry is still there."""
import os
import stat

from test_framework.test_case import FunctionalTest
from test_framework.node import RPCError
from test_framework.util import assert_equal


class WalletJournalKindsTest(FunctionalTest):
    def run_test(self):
        node, wallet_dir, data_file, [address] = self.node_with_stored_wallet()
        target = os.path.join(self.tmpdir, "elsewhere")
        open(target, "wb").close()

        def device(path):
            try:
                os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
                return True
            except PermissionError:
                return False

        kinds = [
            ("FIFO", lambda path: os.mkfifo(path) or True),
            ("symbolic link", lambda path: os.symlink(target, path) or True),
            ("directory", lambda path: os.mkdir(path) or True),
            ("character device", device),
        ]
        for kind, make in kinds:
            for suffix in ("-journal", "-wal", "-shm"):
                side = data_file + suffix
                if not make(side):
                    self.log(f"skipping the {kind}: making one needs root")
                    continue
                before = stat.S_IFMT(os.lstat(side).st_mode)
                try:
                    # The deadline of the answer: a load that opened the entry would never answer.
                    node.call("loadwallet", ["w"], timeout=1.0)
                    raise AssertionError(f"loadwallet with a {kind} at {suffix} succeeded")
                except RPCError as e:
                    assert_equal((e.code, e.message), (-4, f"Wallet file verification failed. SQLiteDatabase: '{side}' is not a regular file"),
                                 f"{kind} at {suffix}")
                assert_equal(stat.S_IFMT(os.lstat(side).st_mode), before, f"{kind} at {suffix} left as it was")
                os.rmdir(side) if kind == "directory" else os.unlink(side)
        assert_equal(os.path.getsize(target), 0)
        assert_equal(node.rpc("loadwallet", ["w"])["name"], "w")
        assert_equal(node.rpc("getaddressinfo", [address], wallet="w")["ismine"], True)
        node.rpc("unloadwallet", ["w"])

        self.log("stop ends the node after a refused load, the FIFO still there")
        os.mkfifo(data_file + "-journal")
        try:
            node.call("loadwallet", ["w"], timeout=1.0)
            raise AssertionError("loadwallet with a FIFO journal succeeded")
        except RPCError:
            pass
        code, seconds = node.stop()
        assert_equal(code, 0)
        self.log(f"stop took {seconds:.2f} s")


if __name__ == "__main__":
    WalletJournalKindsTest().main()
