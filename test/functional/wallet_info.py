#!/usr/bin/python3
"""getwalletinfo and setwalletflag on SQLite wallets of a regtest node: the keys and their order for
plain, encrypted, watch-only and blank wallets, the last processed block right after mining, and
the avoid_reuse flag switched on and off across a reload, with the refusals for the other flags."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in

KEYS = ["walletname", "walletversion", "format", "txcount", "keypoolsize", "keypoolsize_hd_internal", "unlocked_until",
        "private_keys_enabled", "avoid_reuse", "scanning", "descriptors", "external_signer", "blank", "birthtime", "flags",
        "lastprocessedblock"]
REUSE_WARNING = ("You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is "
                 "done, some destinations may be considered unused, even if the opposite is the case.")


class WalletInfoTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        self.node = self.add_node(["-rpcdoccheck", f"-walletdir={self.wallet_dir}", "-keypool=10"])
        self.node.start_and_wait()
        self.test_info()
        self.test_flag()

    def test_info(self):
        node = self.node
        node.rpc("createwallet", ["i"])
        info = node.rpc("getwalletinfo", wallet="i")
        assert_equal(list(info), [key for key in KEYS if key != "unlocked_until"])
        assert_equal(info["walletname"], "i")
        assert_equal(info["walletversion"], 169900)
        assert_equal(info["format"], "sqlite")
        assert_equal(info["txcount"], 0)
        assert_equal((info["keypoolsize"], info["keypoolsize_hd_internal"]), (40, 40))
        assert_equal(info["private_keys_enabled"], True)
        assert_equal(info["scanning"], False)
        assert_equal(info["flags"], ["last_hardened_xpub_cached", "descriptor_wallet"])
        assert_equal(info["lastprocessedblock"], {"hash": node.rpc("getbestblockhash"), "height": 0})

        # The answer waits for the wallet to see the block just mined.
        for height in range(1, 6):
            mined = node.generate(1)[0]
            assert_equal(node.rpc("getwalletinfo", wallet="i")["lastprocessedblock"], {"hash": mined, "height": height})

        node.rpc("createwallet", {"wallet_name": "enc", "passphrase": "pass phrase"})
        info = node.rpc("getwalletinfo", wallet="enc")
        assert_equal(list(info), KEYS)
        assert_equal(info["unlocked_until"], 0)

        node.rpc("createwallet", {"wallet_name": "watch", "disable_private_keys": True})
        info = node.rpc("getwalletinfo", wallet="watch")
        assert_equal(info["private_keys_enabled"], False)
        assert_equal(info["flags"], ["last_hardened_xpub_cached", "disable_private_keys", "descriptor_wallet"])
        assert_equal((info["keypoolsize"], info["keypoolsize_hd_internal"]), (0, 0))
        assert_not_in("birthtime", info)

        node.rpc("createwallet", {"wallet_name": "blank", "blank": True})
        info = node.rpc("getwalletinfo", wallet="blank")
        assert_equal(info["blank"], True)
        assert_equal(info["flags"], ["last_hardened_xpub_cached", "blank", "descriptor_wallet"])

    def test_flag(self):
        node = self.node
        node.rpc("createwallet", ["f"])
        assert_equal(node.rpc("setwalletflag", ["avoid_reuse"], wallet="f"),
                     {"flag_name": "avoid_reuse", "flag_state": True, "warnings": REUSE_WARNING})
        node.rpc("unloadwallet", ["f"])
        node.rpc("loadwallet", ["f"])
        info = node.rpc("getwalletinfo", wallet="f")
        assert_equal((info["avoid_reuse"], info["flags"]), (True, ["avoid_reuse", "last_hardened_xpub_cached", "descriptor_wallet"]))
        assert_equal(node.rpc_error("setwalletflag", ["avoid_reuse", None], wallet="f"),
                     (-8, "Wallet flag is already set to true: avoid_reuse"))
        assert_equal(node.rpc("setwalletflag", ["avoid_reuse", False], wallet="f"), {"flag_name": "avoid_reuse", "flag_state": False})
        assert_equal(node.rpc_error("setwalletflag", ["avoid_reuse", False], wallet="f"),
                     (-8, "Wallet flag is already set to false: avoid_reuse"))
        assert_equal(node.rpc("setwalletflag", ["avoid_reuse", None], wallet="f")["flag_state"], True)
        for name in ("blank", "descriptor_wallet", "disable_private_keys", "external_signer", "key_origin_metadata",
                     "last_hardened_xpub_cached"):
            assert_equal(node.rpc_error("setwalletflag", [name], wallet="f"), (-8, f"Wallet flag is immutable: {name}"))
        assert_equal(node.rpc_error("setwalletflag", ["Avoid_Reuse"], wallet="f"), (-8, "Unknown wallet flag: Avoid_Reuse"))
        assert_in("Current available flags: avoid_reuse\n", node.rpc("help", ["setwalletflag"]))


if __name__ == "__main__":
    WalletInfoTest().main()
