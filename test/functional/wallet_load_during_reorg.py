#!/usr/bin/python3
"""A wallet loaded while blocks it knows are disconnected, or while the node switches between two
branches that hold the same payments, never meets an internal error and keeps storing where it
synced to.

- Disconnection, on a node that keeps its blocks and on a pruned one: a miner's wallet is unloaded,
  30 of its blocks are disconnected and it is loaded at once, six times over; then the next load
  rescans nothing, and on the pruned node it loads after the blocks behind it were pruned.
- Reorganisation: loads while another thread switches the node between two branches holding the
  same payments; each load either succeeds with the right balance or fails and leaves nothing
  behind, so that the next load succeeds."""
import threading

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled, wait_until
from test_framework.wallet_coins import FALLBACK, confirmed_total, zlettins

INTERNAL_ERROR = "Internal bug detected"


class WalletLoadDuringReorgTest(FunctionalTest):
    def run_test(self):
        for name, args in [("keeps its blocks", []), ("pruned", ["-prune=1", "-fastprune"])]:
            self.log(f"disconnections during loads, node {name}")
            self.disconnections(name, args)
        self.log("loads racing reorganisations")
        self.reorganisations()

    def disconnections(self, name, args):
        node = self.add_node(FALLBACK + args, name=name.replace(" ", "_"))
        node.start_and_wait()
        for wallet in ("w", "x", "M"):
            node.rpc("createwallet", [wallet])
        node.generate(110, node.rpc("getnewaddress", wallet="w"))
        mine = node.rpc("getnewaddress", wallet="M")
        # Other payments in every block keep the node's queue of events busy while M loads.
        payee = node.rpc("getnewaddress", wallet="x")
        for _ in range(60):
            node.rpc("sendtoaddress", [node.rpc("getnewaddress", wallet="M"), 0.1], wallet="w")
            for _ in range(10):
                node.rpc("sendtoaddress", [payee, 0.01], wallet="w")
            node.generate(1, mine)
        mark = node.log_mark()
        for _ in range(6):
            node.rpc("unloadwallet", ["M"])
            node.rpc("invalidateblock", [node.rpc("getblockhash", [node.rpc("getblockcount") - 30])])
            node.rpc("loadwallet", ["M"])
            # Another payout, so that no block is one of those just marked invalid.
            node.generate(31, node.rpc("getnewaddress", wallet="M"))
        node.rpc("syncwithvalidationinterfacequeue")
        assert_equal(INTERNAL_ERROR in node.log_since(mark), False, "no internal error while loading")

        # Far enough past the loads that, when pruned, the blocks they synced to go, even when their
        # block file (about 280 empty blocks) begins just below them; and what the wallets offered
        # again since is mined.
        synced = node.rpc("getblockcount")
        node.generate(700 if args else 1, mine)
        node.rpc("syncwithvalidationinterfacequeue")
        node.rpc("unloadwallet", ["M"])
        if args:
            node.rpc("pruneblockchain", [node.rpc("getblockcount") - 300])
            # Where the files split depends on how much the wallets offered again.
            assert node.rpc("getblockchaininfo")["pruneheight"] >= synced, "the blocks the loads synced to are pruned"
        mark = node.log_mark()
        node.rpc("loadwallet", ["M"])
        assert_equal("Rescanning last" in node.log_since(mark), False, "the next load rescans nothing")
        self.assert_balance(node, "M")
        assert_equal(node.stop()[0], 0)

    def reorganisations(self):
        node = self.add_node(FALLBACK, name="reorg")
        node.start_and_wait()
        node.rpc("createwallet", ["M"])
        node.generate(120, node.rpc("getnewaddress", wallet="M"))
        own = [node.rpc("getnewaddress", wallet="M") for _ in range(50)]
        for _ in range(8):
            node.rpc("sendmany", ["", {address: 0.01 for address in own}], wallet="M")
        fork = node.rpc("getbestblockhash")
        # Two branches of two blocks each, both holding every payment in their first block.
        first = node.generate(2)
        node.rpc("invalidateblock", [first[0]])
        wait_until(lambda: len(node.rpc("getrawmempool")) == 8, 30, "the payments back in the pool")
        second = node.generate(2, node.rpc("getnewaddress", wallet="M"))
        node.rpc("syncwithvalidationinterfacequeue")
        assert node.rpc("getblock", [fork])["height"] + 2 == node.rpc("getblockcount")
        node.rpc("reconsiderblock", [first[0]])

        stop = threading.Event()
        switches = []

        def switch():
            branches = [first, second]
            while not stop.is_set():
                leave, take = branches[len(switches) % 2], branches[(len(switches) + 1) % 2]
                node.rpc("reconsiderblock", [take[0]])
                node.rpc("invalidateblock", [leave[0]])
                switches.append(take[1])

        thread = threading.Thread(target=switch)
        mark = node.log_mark()
        thread.start()
        outcomes = []
        try:
            for _ in range(25):
                if "M" in node.rpc("listwallets"):
                    node.rpc("unloadwallet", ["M"])
                # A failed load leaves nothing behind, so the next one goes ahead at once.
                for attempt in ("first", "second"):
                    try:
                        node.rpc("loadwallet", ["M"], timeout=scaled(60))
                        outcomes.append(f"{attempt} loaded")
                        break
                    except RPCError as e:
                        outcomes.append(f"{attempt} failed: {e.code} {e.message}")
                        assert_equal(node.rpc("listwallets"), [], "nothing left of a failed load")
        finally:
            stop.set()
            thread.join()
        if "M" not in node.rpc("listwallets"):
            node.rpc("loadwallet", ["M"])
        self.log(f"{len(switches)} switches; loads: {sorted(set(outcomes))}")
        assert len(switches) >= 25, "the node switched branches throughout"
        for outcome in outcomes:
            assert outcome.endswith("loaded") or outcome.endswith("-4 Wallet loading failed. Failed to rescan the wallet during initialization"), outcome
        node.rpc("syncwithvalidationinterfacequeue")
        assert_equal(INTERNAL_ERROR in node.log_since(mark), False, "no internal error while loading")
        assert_equal(node.rpc("listwallets"), ["M"], "one instance loaded")
        self.assert_balance(node, "M")
        node.rpc("unloadwallet", ["M"])
        node.rpc("loadwallet", ["M"])
        self.assert_balance(node, "M")
        assert_equal(node.stop()[0], 0)

    def assert_balance(self, node, wallet):
        node.rpc("syncwithvalidationinterfacequeue")
        assert_equal(node.rpc("getrawmempool"), [], "every payment mined")
        balances = node.rpc("getbalances", wallet=wallet)["mine"]
        total = sum(zlettins(balances[k]) for k in ("trusted", "untrusted_pending", "immature"))
        assert_equal(total, confirmed_total(node, wallet), f"{wallet}'s balance against its coins")

if __name__ == "__main__":
    WalletLoadDuringReorgTest().main()
