#!/usr/bin/python3
"""SQLite's own opens of a wallet's files never wait and never take a file that is not regular: a
FIFO swapped in at a wallet's journal name, as fast as a rename loop can, never holds a load. Each
of 20 loadwallet calls answers within a second (loaded, or refused with the reason), and stop then
ends the node. Once the FIFO is gone the wallet loads whole."""
import os
import threading
import time

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled

CALLS = 20
SWAP_SECONDS = 30


class WalletJournalSwapTest(FunctionalTest):
    def run_test(self):
        node, wallet_dir, _, [address] = self.node_with_stored_wallet()
        journal = os.path.join(wallet_dir, "w", "wallet.dat-journal")
        fifo = os.path.join(wallet_dir, "w", "swap-fifo")
        plain = os.path.join(wallet_dir, "w", "swap-plain")

        swapping = threading.Event()
        swapping.set()
        swaps = [0]

        def swap():
            # A regular (empty) journal and a FIFO take turns at the name: a check by name sees
            # the one, an open by name may meet the other.
            deadline = time.monotonic() + SWAP_SECONDS
            while swapping.is_set() and time.monotonic() < deadline:
                for path, make in ((plain, lambda p: open(p, "wb").close()), (fifo, os.mkfifo)):
                    try:
                        make(path)
                        os.rename(path, journal)
                        swaps[0] += 1
                    except OSError:
                        pass

        swapper = threading.Thread(target=swap)
        swapper.start()
        answers = {"loaded": 0, "refused": 0}
        reasons = set()
        try:
            for call in range(CALLS):
                started = time.monotonic()
                try:
                    node.call("loadwallet", ["w"], timeout=scaled(5))
                    answers["loaded"] += 1
                    node.call("unloadwallet", ["w"], timeout=scaled(5))
                except RPCError as e:
                    # Met at the load's first read or at one of its first writes: refused either way.
                    reasons.add(e.message.splitlines()[0][:100])
                    answers["refused"] += 1
                elapsed = time.monotonic() - started
                assert elapsed < scaled(1.0), f"call {call} took {elapsed:.2f} s"
        finally:
            swapping.clear()
            swapper.join()
        self.log(f"answers {answers}, {swaps[0]} swaps; refusals: {sorted(reasons)}")
        assert answers["refused"] > 0, "the FIFO never met a load"

        self.log("with the FIFO gone, the wallet loads whole")
        os.remove(journal)
        node.rpc("loadwallet", ["w"])
        assert node.rpc("getaddressinfo", [address], wallet="w")["ismine"]
        code, seconds = node.stop()
        assert_equal(code, 0)
        self.log(f"stopped in {seconds:.1f} s")


if __name__ == "__main__":
    WalletJournalSwapTest().main()
