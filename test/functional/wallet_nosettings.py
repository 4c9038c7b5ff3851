#!/usr/bin/python3
"""The wallet calls under -nosettings, which leaves no settings file to write: createwallet,
loadwallet, unloadwallet and restorewallet with load_on_startup, and migratewallet (whose extra
wallets are put on the startup list), each succeed as they do with settings, with the warning of a
startup setting that could not be updated in "warnings"; a retry sees the wallet made."""
import os
import shutil

from test_framework.legacy_wallets import make_legacy_wallets
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

NOT_ADDED = "Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."


class WalletNoSettingsTest(FunctionalTest):
    def run_test(self):
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        made_dir = os.path.join(self.tmpdir, "legacy")
        os.makedirs(wallet_dir)
        os.makedirs(made_dir)
        make_legacy_wallets(self.binary, made_dir, ("three",))
        node = self.add_node([f"-walletdir={wallet_dir}", "-nosettings", "-keypool=10"])
        node.start_and_wait()

        self.log("createwallet, unloadwallet, loadwallet with load_on_startup")
        assert_equal(node.rpc("createwallet", {"wallet_name": "t", "load_on_startup": True}), {"name": "t", "warnings": [NOT_ADDED]})
        assert_equal(node.rpc_error("createwallet", ["t"])[0], -35)
        # The name is on no startup list, as nothing could be written: there is nothing to remove.
        assert_equal(node.rpc("unloadwallet", {"wallet_name": "t", "load_on_startup": False}), {})
        assert_equal(node.rpc("loadwallet", ["t", True]), {"name": "t", "warnings": [NOT_ADDED]})
        assert_equal(node.rpc("unloadwallet", ["t"]), {})
        assert_equal(node.rpc("loadwallet", ["t"]), {"name": "t"})

        self.log("restorewallet with load_on_startup")
        backup = os.path.join(self.tmpdir, "t.bak")
        node.rpc("backupwallet", [backup], wallet="t")
        assert_equal(node.rpc("restorewallet", ["r", backup, True]), {"name": "r", "warnings": [NOT_ADDED]})
        node.rpc("getnewaddress", wallet="r")

        self.log("migratewallet, whose extra wallets go on the startup list")
        os.makedirs(os.path.join(wallet_dir, "u"))
        shutil.copyfile(os.path.join(made_dir, "three", "wallet.dat"), os.path.join(wallet_dir, "u", "wallet.dat"))
        result = node.rpc("migratewallet", ["u"], timeout=120)
        assert_equal([result.get(key) for key in ("wallet_name", "watchonly_name", "solvables_name", "warnings")],
                     ["u", "u_watchonly", "u_solvables", [NOT_ADDED, NOT_ADDED]])
        assert_equal(sorted(node.rpc("listwallets")), ["r", "t", "u", "u_solvables", "u_watchonly"])
        assert not os.path.exists(os.path.join(node.net_dir, "settings.json"))
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    WalletNoSettingsTest().main()
