#!/usr/bin/python3
"""A wallet that mined its coins gives up none of its unconfirmed payments while the chain is
rebuilt or rolled back for a moment. Each round makes payments from coins descended from the
wallet's coinbases, one of them from a confirmed payment to itself, then:
- kill -9 (no mempool.dat) and a start with -reindex, or with -reindex-chainstate after the chain
  state was written (no block past the index's last record); a clean stop with -persistmempool=0
  and the same two starts; and, as the control, a kill and a plain start;
- dumptxoutset rolled back below the blocks of the coinbases the payments spend, and an
  invalidateblock and reconsiderblock of the first of those blocks.
Afterwards every payment is back in the pool and not abandoned, and the balances are as before;
each round has its own deadline."""
import os
import time

from test_framework.bech32 import OP_TRUE_ADDRESS
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, wait_until
from test_framework.wallet_coins import FALLBACK

ROUND_DEADLINE = 60


class WalletRebuiltChainTest(FunctionalTest):
    def run_test(self):
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        self.node = self.add_node(FALLBACK + [f"-walletdir={wallet_dir}"], name="a")
        node = self.node
        node.start_and_wait()
        node.rpc("createwallet", ["w"])
        self.own_address = node.rpc("getnewaddress", wallet="w")
        node.generate(110, self.own_address)

        for name, end, args in [
            ("kill, -reindex", "kill", ["-reindex"]),
            ("kill after the chain state was written, -reindex-chainstate", "flush and kill", ["-reindex-chainstate"]),
            ("clean stop without the pool, -reindex", "stop", ["-persistmempool=0", "-reindex"]),
            ("clean stop without the pool, -reindex-chainstate", "stop", ["-persistmempool=0", "-reindex-chainstate"]),
            ("control: kill, plain start", "kill", []),
        ]:
            self.restart_round(name, end, args)
        self.rollback_round("dumptxoutset rollback", self.dump_rolled_back)
        self.rollback_round("invalidateblock and reconsiderblock", self.invalidate_and_reconsider)
        assert_equal(node.stop()[0], 0)

    def pay_from_descendants(self):
        """Four payments chosen by the wallet and one from a confirmed payment to itself."""
        node = self.node
        own = node.rpc("sendtoaddress", [self.own_address, 1], wallet="w")
        vout = next(o["n"] for o in node.rpc("getrawtransaction", [own, True])["vout"] if o["scriptPubKey"].get("address") == self.own_address)
        node.generate(1)
        payments = [self.send_from({"txid": own, "vout": vout})]
        return payments + [node.rpc("sendtoaddress", [OP_TRUE_ADDRESS, 0.5], wallet="w") for _ in range(4)]

    def send_from(self, coin):
        return self.node.rpc("send", {"outputs": {OP_TRUE_ADDRESS: 0.5}, "options": {"inputs": [coin], "add_inputs": False}}, wallet="w")["txid"]

    def restart_round(self, name, end, args):
        node = self.node
        payments = self.pay_from_descendants()
        self.assert_settled(payments, "before the restart")
        balances = self.balances()
        tip = node.rpc("getblockcount")
        since = time.monotonic()
        if end == "stop":
            assert_equal(node.stop()[0], 0, "clean stop")
        else:
            if end == "flush and kill":
                node.rpc("gettxoutsetinfo", ["none"])
            assert_equal(node.kill(), -9, "killed")
        node.start_and_wait(args + ["-wallet=w"])
        wait_until(lambda: node.rpc("getblockcount") == tip, ROUND_DEADLINE, f"{name}: the chain back at its tip")
        # The pass that offers the payments once the node stopped loading blocks runs every minute.
        wait_until(lambda: node.rpc("mockscheduler", [61]) is None and self.in_pool(payments) == len(payments), ROUND_DEADLINE,
                   f"{name}: every payment back in the pool")
        self.log(f"{name}: {len(payments)} of {len(payments)} payments back in the pool {time.monotonic() - since:.1f} s after the restart")
        self.assert_settled(payments, name)
        assert_equal(self.balances(), balances, f"{name}: balances")
        node.generate(1)

    def rollback_round(self, name, roll):
        """Payments from three mature coinbases, whose blocks the roll takes away for a moment."""
        node = self.node
        tip = node.rpc("getblockcount")
        coinbases = []
        for coin in sorted(node.rpc("listunspent", wallet="w"), key=lambda c: -c["confirmations"]):
            record = node.rpc("gettransaction", [coin["txid"]], wallet="w")
            if record.get("generated") and coin["confirmations"] > 100:
                coinbases.append(({"txid": coin["txid"], "vout": coin["vout"]}, record["blockheight"]))
            if len(coinbases) == 3:
                break
        assert_equal(len(coinbases), 3, "mature coinbases to spend")
        payments = [self.send_from(coin) for coin, _ in coinbases]
        self.assert_settled(payments, f"{name}: before")
        balances = self.balances()
        lowest = min(height for _, height in coinbases)
        since = time.monotonic()
        roll(lowest)
        assert_equal(node.rpc("getblockcount"), tip, f"{name}: the chain back at its tip")
        wait_until(lambda: self.in_pool(payments) == len(payments), ROUND_DEADLINE, f"{name}: every payment back in the pool")
        self.log(f"{name}: {len(payments)} of {len(payments)} payments back in the pool {time.monotonic() - since:.1f} s after the roll")
        self.assert_settled(payments, name)
        assert_equal(self.balances(), balances, f"{name}: balances")
        node.generate(1)

    def dump_rolled_back(self, lowest):
        self.node.rpc("dumptxoutset", [os.path.join(self.tmpdir, f"utxo-{lowest}.dat"), "rollback", {"rollback": lowest - 1}], timeout=120)

    def invalidate_and_reconsider(self, lowest):
        block = self.node.rpc("getblockhash", [lowest])
        self.node.rpc("invalidateblock", [block])
        self.node.rpc("reconsiderblock", [block])

    def in_pool(self, txids):
        pool = set(self.node.rpc("getrawmempool"))
        return sum(1 for txid in txids if txid in pool)

    def assert_settled(self, payments, when):
        node = self.node
        node.rpc("syncwithvalidationinterfacequeue")
        pool = set(node.rpc("getrawmempool"))
        for txid in payments:
            record = node.rpc("gettransaction", [txid], wallet="w")
            assert_equal((txid in pool, record["confirmations"], {d["abandoned"] for d in record["details"]}), (True, 0, {False}),
                         f"{when}: payment {txid}")

    def balances(self):
        return self.node.rpc("getbalances", wallet="w")["mine"]


if __name__ == "__main__":
    WalletRebuiltChainTest().main()
