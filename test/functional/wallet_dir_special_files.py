#!/usr/bin/python3
"""Wallet-directory entries named wallet.dat that are not regular files, as a shared -walletdir may
hold them: a FIFO without a writer (at the top, where the unnamed wallet's file goes, and in a
folder), a character device and a socket. None hangs the start, listwalletdir or stop: the listing
skips them, a load or a migration of such a name answers at once with the ordinary verification
text and the reason, and leaves it as it was."""
import os
import socket
import stat

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal


class WalletDirSpecialFilesTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        node = self.add_node([f"-walletdir={self.wallet_dir}"])
        node.start_and_wait()
        node.rpc("createwallet", ["good"])
        listed = {"wallets": [{"name": "good", "warnings": []}]}

        self.log("on a running node: listwalletdir skips them")
        made = self.make_special_files()
        assert_equal(node.rpc("listwalletdir"), listed)
        self.assert_loads_refused(node, made)
        code, seconds = node.stop()
        assert_equal(code, 0)

        self.log("at start: the node starts, lists the rest, refuses a load of each, and stops")
        node.start_and_wait()
        assert_equal(node.rpc("listwalletdir"), listed)
        self.assert_loads_refused(node, made)
        node.rpc("loadwallet", ["good"])
        code, seconds = node.stop()
        assert_equal(code, 0)
        self.log(f"stop took {seconds:.2f} s")

    def make_special_files(self):
        """The names of the wallets whose wallet.dat is not a regular file ("" for the top)."""
        made = []
        os.mkfifo(os.path.join(self.wallet_dir, "wallet.dat"))
        made.append("")
        os.makedirs(os.path.join(self.wallet_dir, "fifo"))
        os.mkfifo(os.path.join(self.wallet_dir, "fifo", "wallet.dat"))
        made.append("fifo")
        os.makedirs(os.path.join(self.wallet_dir, "device"))
        try:
            os.mknod(os.path.join(self.wallet_dir, "device", "wallet.dat"), stat.S_IFCHR | 0o600, os.makedev(1, 3))
            made.append("device")
        except PermissionError:
            self.log("skipping the device node: mknod needs root")
            os.rmdir(os.path.join(self.wallet_dir, "device"))
        os.makedirs(os.path.join(self.wallet_dir, "socket"))
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as bound:
            bound.bind(os.path.join(self.wallet_dir, "socket", "wallet.dat"))
        made.append("socket")
        return made

    def assert_loads_refused(self, node, names):
        for name in names:
            path = os.path.join(self.wallet_dir, name) if name else self.wallet_dir
            data_file = os.path.join(path, "wallet.dat")
            refused = f"Wallet file verification failed. Failed to load database path '{path}'. '{data_file}' is not a regular file."
            assert_equal(node.rpc_error("loadwallet", [name]), (-4, refused))
            kind = stat.S_IFMT(os.lstat(data_file).st_mode)
            assert_equal(node.rpc_error("migratewallet", [name]), (-4, refused))
            assert_equal(stat.S_IFMT(os.lstat(data_file).st_mode), kind)


if __name__ == "__main__":
    WalletDirSpecialFilesTest().main()
