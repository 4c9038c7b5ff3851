#!/usr/bin/python3
"""A node killed with SIGKILL at random moments of a wallet's load at the start, the wallet's file
without its stored blocks as an earlier build wrote it, so that each load derives and writes them
while its long ranges' scripts are indexed beside the wallet's table. After each kill the next
start loads the wallet whole: the same descriptors, ranges and key pool, its last position its own,
an intact file; and once a load runs to its end the blocks it wrote are those the wallet first
stored, byte for byte."""
import os
import random
import sqlite3
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal
from test_framework.wallet_file import integrity, kind_prefix, records_of

# Long enough ranges that their scripts are indexed on a worker, and a load long enough to be cut.
KEYPOOL = 10000
ROUNDS = 6
KIND = b"walletdescriptorscripts"


class WalletLoadKillTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        self.path = os.path.join(self.wallet_dir, "big", "wallet.dat")
        self.node = self.add_node([f"-walletdir={self.wallet_dir}", f"-keypool={KEYPOOL}"])
        node = self.node
        node.start_and_wait()
        node.rpc("createwallet", ["big"], timeout=300)
        receiving = [d["desc"] for d in node.rpc("listdescriptors", wallet="big")["descriptors"]
                     if d["active"] and not d["internal"] and d["desc"].startswith("tr(")][0]
        # Owned only when the load expanded the range to its end.
        self.last = node.rpc("deriveaddresses", [receiving, [KEYPOOL - 1, KEYPOOL - 1]])[0]
        self.reference = self.contents()
        node.rpc("unloadwallet", ["big"])
        assert_equal(node.stop()[0], 0)
        self.blocks = self.take_blocks()
        start_seconds = node.start_and_wait(["-wallet=big"])
        assert_equal(node.stop()[0], 0)
        assert_equal(self.blocks_in_file(), self.blocks)

        rng = random.Random()
        seed = rng.randrange(1 << 32)
        self.log(f"a start with the load takes {start_seconds:.2f} s; seed {seed}")
        rng.seed(seed)
        cut = 0
        for _ in range(ROUNDS):
            self.take_blocks()
            mark = node.log_mark()
            node.start(["-wallet=big"])
            node.wait_for_log("Verifying wallet(s)", mark)
            time.sleep(max(0.0, node.start_time + rng.uniform(0, start_seconds) - time.monotonic()))
            node.kill()
            log = node.log_since(mark)
            cut += int("Deriving the keys the wallet file lacks" in log and "[big] Wallet completed loading" not in log)
            node.stderr = ""
            assert_equal(integrity(self.path), "ok")
            node.start_and_wait(["-wallet=big"])
            assert_equal(self.contents(), self.reference)
            assert_equal(node.rpc("getaddressinfo", [self.last], wallet="big")["ismine"], True)
            assert_equal(node.stop()[0], 0)
            assert_equal(self.blocks_in_file(), self.blocks)
        self.log(f"{cut} of {ROUNDS} kills landed inside a load")

    def take_blocks(self):
        """Deletes the stored blocks from the file, as an earlier build wrote it; returns them."""
        db = sqlite3.connect(self.path)
        try:
            blocks = sorted(records_of(db, KIND))
            assert blocks
            db.execute("DELETE FROM main WHERE substr(key, 1, ?) = ?", (len(KIND) + 1, kind_prefix(KIND)))
            db.commit()
            return blocks
        finally:
            db.close()

    def blocks_in_file(self):
        db = sqlite3.connect(f"file:{self.path}?mode=ro", uri=True)
        try:
            return sorted(records_of(db, KIND))
        finally:
            db.close()

    def contents(self):
        """Its descriptors with their ranges and next positions, and the key pool's sizes."""
        descriptors = self.node.rpc("listdescriptors", wallet="big")["descriptors"]
        info = self.node.rpc("getwalletinfo", wallet="big")
        return descriptors, info["keypoolsize"], info.get("keypoolsize_hd_internal")


if __name__ == "__main__":
    WalletLoadKillTest().main()
