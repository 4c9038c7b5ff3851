#!/usr/bin/python3
"""A wallet in the settings whose wallet.dat is a link to a disk that is not mounted does not stop
the start: it is skipped with a warning naming it and the reason, the other wallets load, and
loadwallet of it is refused with that reason; once the disk is back it loads, by loadwallet and at
the next start."""
import os
import sys

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in

RPC_WALLET_ERROR = -4


class WalletUnmountedDiskTest(FunctionalTest):
    def run_test(self):
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        disk = os.path.join(self.tmpdir, "disk")
        unmounted = os.path.join(self.tmpdir, "disk.unmounted")
        os.makedirs(wallet_dir)
        os.makedirs(disk)
        node = self.add_node([f"-walletdir={wallet_dir}"])
        node.start_and_wait()
        for name in ["ext", "local"]:
            node.rpc("createwallet", [name, False, False, "", False, True, True])
        address = node.rpc("getnewaddress", wallet="ext")
        assert_equal(node.stop()[0], 0)
        data_file = os.path.join(wallet_dir, "ext", "wallet.dat")
        target = os.path.join(disk, "ext.dat")
        os.rename(data_file, target)
        os.symlink(target, data_file)

        self.log("the disk away: the start goes on with local, ext skipped with a warning naming it")
        os.rename(disk, unmounted)
        mark = node.log_mark()
        node.start_and_wait()
        assert_equal(node.rpc("listwallets"), ["local"])
        reason = f"Failed to load database path '{os.path.join(wallet_dir, 'ext')}'. '{data_file}' is a dangling link."
        assert_in(f"Skipping -wallet path whose wallet file is a dangling link. {reason}", node.log_since(mark))
        code, message = node.rpc_error("loadwallet", ["ext"])
        assert_equal((code, message), (RPC_WALLET_ERROR, f"Wallet file verification failed. {reason}"))

        self.log("the disk back: loadwallet loads it, and so does the next start")
        os.rename(unmounted, disk)
        node.rpc("loadwallet", ["ext"])
        assert_equal(node.rpc("getaddressinfo", [address], wallet="ext")["ismine"], True)
        assert_equal(node.stop()[0], 0)
        node.start_and_wait()
        assert_equal(sorted(node.rpc("listwallets")), ["ext", "local"])
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    WalletUnmountedDiskTest().main()
    sys.exit(0)
