#!/usr/bin/python3
"""A miner's backup restored on a node that has not caught up gives up none of its payments. The
miner M (-walletbroadcast=0) pays four times from its coinbases, so the payments live only in its
wallet, and backs the wallet up. Control: node B, synced from M, restores the backup with its
network off: the four payments enter B's pool. Then node C, fresh at height 0 with its network off,
restores the backup: nothing is abandoned; C syncs from M, and its wallet puts the four payments
into C's pool, with C's balance equal to the wallet's coins in the UTXO set with the pool applied."""
import os
import time

from test_framework.bech32 import OP_TRUE_ADDRESS
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, wait_until
from test_framework.wallet_coins import FALLBACK, zlettins

DEADLINE = 60


class WalletRestoreBeforeSyncTest(FunctionalTest):
    def run_test(self):
        miner = self.add_node(FALLBACK + ["-walletbroadcast=0"], name="m")
        miner.start_and_wait()
        miner.rpc("createwallet", ["w"])
        miner.generate(110, miner.rpc("getnewaddress", wallet="w"))
        payments = [miner.rpc("sendtoaddress", [OP_TRUE_ADDRESS, 1], wallet="w") for _ in range(4)]
        assert_equal(miner.rpc("getrawmempool"), [], "the payments live only in the miner's wallet")
        backup = os.path.join(self.tmpdir, "w.bak")
        miner.rpc("backupwallet", [backup], wallet="w")
        tip = miner.rpc("getblockcount")
        connect = f"-connect=127.0.0.1:{miner.p2p_port}"

        self.log("control: restored once the node has caught up")
        b = self.add_node(FALLBACK, name="b")
        b.start_and_wait([connect])
        wait_until(lambda: b.rpc("getblockcount") == tip, DEADLINE, "B synced")
        # Kept from M, so that C's pool can only be filled by C's own wallet.
        b.rpc("setnetworkactive", [False])
        b.rpc("restorewallet", ["wb", backup])
        wait_until(lambda: self.in_pool(b, payments) == len(payments), DEADLINE, "the payments in B's pool")
        self.assert_live(b, payments, "B")
        assert_equal(b.stop()[0], 0)

        self.log("restored at height 0, then synced")
        c = self.add_node(FALLBACK, name="c")
        c.start_and_wait([connect, "-networkactive=0"])
        assert_equal(c.rpc("getblockcount"), 0, "C starts at height 0")
        c.rpc("restorewallet", ["wb", backup])
        # The minute's pass too: a node at height 0 has heard of none of the blocks yet.
        c.rpc("mockscheduler", [61])
        self.assert_live(c, payments, "C right after the restore", pooled=False)
        since = time.monotonic()
        c.rpc("setnetworkactive", [True])
        wait_until(lambda: c.rpc("getblockcount") == tip, DEADLINE, "C synced")
        wait_until(lambda: self.in_pool(c, payments) == len(payments), DEADLINE, "the payments in C's pool")
        self.log(f"{len(payments)} of {len(payments)} payments in C's pool {time.monotonic() - since:.1f} s after the network came on")
        self.assert_live(c, payments, "C after the sync")
        assert_equal(miner.rpc("getrawmempool"), [], "M was given nothing")
        self.assert_balance_is_coins(c)
        assert_equal(c.stop()[0], 0)
        assert_equal(miner.stop()[0], 0)

    @staticmethod
    def in_pool(node, txids):
        pool = set(node.rpc("getrawmempool"))
        return sum(1 for txid in txids if txid in pool)

    @staticmethod
    def assert_live(node, payments, when, pooled=True):
        node.rpc("syncwithvalidationinterfacequeue")
        pool = set(node.rpc("getrawmempool"))
        for txid in payments:
            record = node.rpc("gettransaction", [txid], wallet="wb")
            assert_equal(({d["abandoned"] for d in record["details"]}, txid in pool), ({False}, pooled), f"{when}: payment {txid}")

    @staticmethod
    def assert_balance_is_coins(node):
        scan = []
        for entry in node.rpc("listdescriptors", wallet="wb")["descriptors"]:
            scan.append({"desc": entry["desc"], "range": entry["range"]} if "range" in entry else entry["desc"])
        coins = {(u["txid"], u["vout"]): zlettins(u["amount"]) for u in node.rpc("scantxoutset", ["start", scan])["unspents"]}
        pool = [node.rpc("getrawtransaction", [txid, True]) for txid in node.rpc("getrawmempool")]
        for tx in pool:
            for out in tx["vout"]:
                address = out["scriptPubKey"].get("address")
                if address and node.rpc("getaddressinfo", [address], wallet="wb")["ismine"]:
                    coins[(tx["txid"], out["n"])] = zlettins(out["value"])
        for tx in pool:
            for txin in tx["vin"]:
                coins.pop((txin["txid"], txin["vout"]), None)
        mine = node.rpc("getbalances", wallet="wb")["mine"]
        balance = zlettins(mine["trusted"]) + zlettins(mine["untrusted_pending"]) + zlettins(mine["immature"])
        assert_equal(balance, sum(coins.values()), "C's balance against the coins with the pool applied")


if __name__ == "__main__":
    WalletRestoreBeforeSyncTest().main()
