#!/usr/bin/python3
"""A wallet's unconfirmed payments reach the pool again after a crash: node A pays 20 times in 5
blocks after its last chain-state flush, then 10 times more without a block (lock times at the tip);
killed with SIGKILL and its block file cut back to the flushed blocks (a power cut takes the writes
never synced), A starts again at the flushed tip, where its start-up resubmission is refused, and
catches up from B. Soon every payment is confirmed or in A's pool, and the balance is the wallet's
coins in the UTXO set with the pool applied."""
import os
import time

from test_framework.bech32 import OP_TRUE_ADDRESS
from test_framework.block_files import keep_records, last_block_file
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, wait_until

COIN = 100_000_000
ARGS = ["-fallbackfee=0.0002"]
CONFIRMED_ROUNDS = 5
PER_BLOCK = 4
UNCONFIRMED = 10


def zlettins(amount):
    return round(amount * COIN)


class WalletResubmitAfterRestartTest(FunctionalTest):
    def run_test(self):
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        self.a = self.add_node(ARGS + [f"-walletdir={wallet_dir}"], name="a")
        self.b = self.add_node(ARGS, name="b")
        a, b = self.a, self.b
        a.start_and_wait()
        a.rpc("createwallet", ["w"])
        a.generate(110, a.rpc("getnewaddress", wallet="w"))
        b.start_and_wait([f"-connect=127.0.0.1:{a.p2p_port}"])
        self.wait_for_height(b, 110)

        # The flush that the restart falls back to.
        a.rpc("gettxoutsetinfo", ["none"])
        flushed = a.rpc("getblockcount")
        payments = []
        for _ in range(CONFIRMED_ROUNDS):
            payments += [self.pay() for _ in range(PER_BLOCK)]
            a.generate(1)
        self.wait_for_height(b, flushed + CONFIRMED_ROUNDS)
        assert_equal(b.stop()[0], 0, "B's exit code")

        tip = a.rpc("getblockcount")
        late = [self.pay(locktime=tip) for _ in range(UNCONFIRMED)]
        assert_equal(sorted(a.rpc("getrawmempool")), sorted(late), "A's pool before the kill")
        payments += late

        assert_equal(a.kill(), -9, "killed")
        blocks_dir = os.path.join(a.net_dir, "blocks")
        # The genesis block and the flushed ones.
        keep_records(blocks_dir, last_block_file(blocks_dir), flushed + 1)
        # B comes back only once A's wallet is loaded at the old tip.
        a.start_and_wait(["-wallet=w", f"-connect=127.0.0.1:{b.p2p_port}"])
        assert_equal(a.rpc("getblockcount"), flushed, "the restart falls back to the flush")
        assert_equal(a.rpc("getwalletinfo", wallet="w")["walletname"], "w")
        b.start_and_wait()
        since = time.monotonic()
        try:
            wait_until(lambda: self.settled(payments) == len(payments), 30, "every payment confirmed or in A's pool")
        finally:
            self.log(f"{self.settled(payments)} of {len(payments)} payments confirmed or in A's pool "
                     f"{time.monotonic() - since:.1f} s after B came back")
        assert_equal(a.rpc("getblockcount"), tip, "A caught up")
        self.assert_balance_is_coins()
        assert_equal(a.stop()[0], 0)
        assert_equal(b.stop()[0], 0)

    def wait_for_height(self, node, height):
        wait_until(lambda: node.rpc("getblockcount") == height, 60, f"height {height}")

    def pay(self, locktime=None):
        # To the anyone-can-spend output of the test frame: nobody's wallet.
        if locktime is None:
            return self.a.rpc("sendtoaddress", [OP_TRUE_ADDRESS, 1], wallet="w")
        sent = self.a.rpc("send", [[{OP_TRUE_ADDRESS: 1}], None, "unset", None, {"locktime": locktime}], wallet="w")
        assert_equal(self.a.rpc("getrawtransaction", [sent["txid"], True])["locktime"], locktime, "lock time")
        return sent["txid"]

    def settled(self, txids):
        pool = set(self.a.rpc("getrawmempool"))
        confirmed = lambda txid: self.a.rpc("gettransaction", [txid], wallet="w")["confirmations"] > 0
        return sum(1 for txid in txids if txid in pool or confirmed(txid))

    def assert_balance_is_coins(self):
        a = self.a
        scan = []
        for entry in a.rpc("listdescriptors", wallet="w")["descriptors"]:
            scan.append({"desc": entry["desc"], "range": entry["range"]} if "range" in entry else entry["desc"])
        coins = {(u["txid"], u["vout"]): zlettins(u["amount"]) for u in a.rpc("scantxoutset", ["start", scan])["unspents"]}
        pool = [a.rpc("getrawtransaction", [txid, True]) for txid in a.rpc("getrawmempool")]
        for tx in pool:
            for out in tx["vout"]:
                address = out["scriptPubKey"].get("address")
                if address and a.rpc("getaddressinfo", [address], wallet="w")["ismine"]:
                    coins[(tx["txid"], out["n"])] = zlettins(out["value"])
        for tx in pool:
            for txin in tx["vin"]:
                coins.pop((txin["txid"], txin["vout"]), None)
        mine = a.rpc("getbalances", wallet="w")["mine"]
        balance = zlettins(mine["trusted"]) + zlettins(mine["untrusted_pending"]) + zlettins(mine["immature"])
        assert_equal(balance, sum(coins.values()), "balance against the coins with the pool applied")


if __name__ == "__main__":
    WalletResubmitAfterRestartTest().main()
