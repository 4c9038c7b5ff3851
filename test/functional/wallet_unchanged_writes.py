#!/usr/bin/python3
"""Wallets that no block pays write next to nothing while the node rebuilds its chain: over a
-reindex of some 2,000 blocks, their load and the stop included, each such wallet's files take at
most ten syncs (before, one commit each 144 blocks and one a descriptor at every load: some 90). Their
best block is written when the node flushes its chain state and at the unload.

Killed with SIGKILL in the middle of such a reindex, the node starts again and every wallet, the
unchanged ones and one that blocks paid, holds what it held before: a kill costs at most a scan
from the best block a wallet stored."""
import os
import re
import shutil
import stat

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, wait_until

CHAIN_ARGS = ["-testminerregistryheight=1000000"]
BLOCKS = 2000
FRESH_WALLETS = 10
MOST_SYNCS = 10


class UnchangedWalletWritesTest(FunctionalTest):
    def run_test(self):
        if shutil.which("strace") is None:
            raise TestFailure("strace counts the syncs (contrib/install-deps.sh installs it)")
        node = self.add_node(CHAIN_ARGS)
        node.start_and_wait()
        fresh = [f"fresh{index}" for index in range(FRESH_WALLETS)]
        for name in fresh:
            node.rpc("createwallet", {"wallet_name": name, "load_on_startup": True})
        node.rpc("createwallet", {"wallet_name": "paid", "load_on_startup": True})
        paid_address = node.rpc("getnewaddress", wallet="paid")
        # Blocks that pay the one wallet now and then, the others never.
        for start in range(0, BLOCKS, 250):
            node.generate(1, address=paid_address)
            node.generate(249)
        before = self.holdings(node, fresh + ["paid"])
        node.stop()

        syncs, after = self.reindex_counting_syncs(node, fresh + ["paid"])
        self.log(f"syncs a fresh wallet over a {BLOCKS}-block reindex: {sorted(syncs[name] for name in fresh)}; the paid one: {syncs['paid']}")
        for name in fresh:
            if syncs[name] > MOST_SYNCS:
                raise TestFailure(f"{name} took {syncs[name]} syncs over the reindex, more than {MOST_SYNCS}")
        assert_equal(after, before)

        # Killed in the middle of a reindex: nothing is lost.
        node.start_and_wait(["-reindex"])
        wait_until(lambda: node.rpc("getblockcount") >= BLOCKS // 2, 120, "the reindex to pass half the chain")
        node.kill()
        node.start_and_wait()
        wait_until(lambda: node.rpc("getblockcount") == BLOCKS, 120, "the chain to be rebuilt")
        wait_until(lambda: all(not node.rpc("getwalletinfo", wallet=name)["scanning"] for name in fresh + ["paid"]), 120,
                   "the wallets to catch up")
        assert_equal(self.holdings(node, fresh + ["paid"]), before)

    def holdings(self, node, names):
        """Each wallet's balances and transactions once it has processed the tip."""
        tip = node.rpc("getbestblockhash")
        result = {}
        for name in names:
            wait_until(lambda: node.rpc("getwalletinfo", wallet=name).get("lastprocessedblock", {}).get("hash") == tip, 120,
                       f"{name} to process the tip")
            result[name] = (node.rpc("getbalances", wallet=name)["mine"],
                            sorted(entry["txid"] for entry in node.rpc("listtransactions", ["*", 100000], wallet=name)))
        return result

    def reindex_counting_syncs(self, node, names):
        """Runs a -reindex under strace, to the rebuilt tip with every wallet caught up and through
        the stop: the file syncs of each wallet's folder, and the wallets' holdings at the tip."""
        trace = os.path.join(self.tmpdir, "syncs.trace")
        wrapper = os.path.join(self.tmpdir, "traced-zeltard")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\nexec strace -f -qq -y -o '{trace}' -e trace=fsync,fdatasync '{node.binary}' \"$@\"\n")
        os.chmod(wrapper, stat.S_IRWXU)
        real_binary, node.binary = node.binary, wrapper
        try:
            node.start_and_wait(["-reindex"])
            wait_until(lambda: node.rpc("getblockcount") == BLOCKS, 120, "the reindex to reach the tip")
            held = self.holdings(node, names)
            node.stop()
        finally:
            node.binary = real_binary
        wallets_dir = os.path.join(node.net_dir, "wallets")
        counts = {name: 0 for name in names}
        with open(trace, encoding="utf-8", errors="replace") as f:
            for line in f:
                found = re.search(r"<([^>]*)>", line)
                if not found or not found.group(1).startswith(wallets_dir + os.sep):
                    continue
                name = os.path.relpath(found.group(1), wallets_dir).split(os.sep)[0]
                if name in counts:
                    counts[name] += 1
        return counts, held


if __name__ == "__main__":
    UnchangedWalletWritesTest().main()
