#!/usr/bin/python3
"""importdescriptors whose rescan is cut short: 40 payments of 0.1 ZLT to one descriptor, 20 blocks
apart, are imported into a blank watch-only wallet. A stop during the scan answers each request as
a failed scan naming the block to rescan from; after that stop, and after a kill -9 during the scan,
the next start's catch-up brings the balance to 4.0 with no manual rescan."""
import re
import threading

from decimal import Decimal

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, scaled, wait_until

PAYMENTS = 40
SPACING = 20
INTERRUPTED = re.compile(r"^Rescan interrupted by shutdown at block (\d+); run rescanblockchain (\d+) to complete it$")


class WalletInterruptedImportTest(FunctionalTest):
    def run_test(self):
        self.node = self.add_node(["-fallbackfee=0.0002"])
        self.node.start_and_wait()
        node = self.node
        node.rpc("createwallet", ["funder"])
        node.generate(101, node.rpc("getnewaddress", wallet="funder"))
        node.rpc("createwallet", ["source"])
        address = node.rpc("getnewaddress", wallet="source")
        self.descriptor = node.rpc("getaddressinfo", [address], wallet="source")["desc"]
        node.rpc("unloadwallet", ["source"])
        for _ in range(PAYMENTS):
            node.rpc("sendtoaddress", [address, 0.1], wallet="funder")
            node.generate(SPACING)
        assert_equal(node.rpc("getblockcount"), 101 + PAYMENTS * SPACING)

        self.log("a stop during the import's rescan")
        answer = self.interrupted_import("stopped", lambda: node.stop())
        assert_equal(len(answer), 1)
        assert_equal(answer[0]["success"], False)
        assert_equal(answer[0]["error"]["code"], -1)
        matched = INTERRUPTED.match(answer[0]["error"]["message"])
        assert matched and matched.group(1) == matched.group(2), f"answer {answer}"
        self.log(f"answer: {answer[0]['error']['message']}")
        assert 0 <= int(matched.group(1)) <= 101 + PAYMENTS * SPACING, f"answer {answer}"
        self.caught_up("stopped")

        self.log("a kill -9 during the import's rescan")
        self.interrupted_import("killed", lambda: node.kill())
        self.caught_up("killed")
        assert_equal(node.stop()[0], 0)

    def interrupted_import(self, name, end):
        """Imports into a new blank watch-only wallet and ends the node once its scan runs."""
        node = self.node
        node.rpc("createwallet", [name, True, True, "", False, True, True])
        answers = []

        def run():
            try:
                answers.append(node.call("importdescriptors", [[{"desc": self.descriptor, "timestamp": 0}]], wallet=name, timeout=120))
            except Exception as e:  # a kill cuts the answer off
                answers.append(e)
        mark = node.log_mark()
        caller = threading.Thread(target=run)
        caller.start()
        # The scan has begun once it reads its first block: the imports are stored by then.
        wait_until(lambda: answers or node.call("getwalletinfo", wallet=name)["scanning"] and
                   f"[{name}] Rescan started from block" in node.log_since(mark), 60, f"{name}'s scan under way")
        if answers:
            raise TestFailure(f"the import answered before its scan was seen: {answers}")
        end()
        caller.join(scaled(60))
        if caller.is_alive():
            raise TestFailure("importdescriptors did not answer")
        return answers[0]

    def caught_up(self, name):
        node = self.node
        # The wallet loads at start-up; its catch-up scan is all that brings the payments in.
        mark = node.log_mark()
        node.start_and_wait()
        wait_until(lambda: name in node.rpc("listwallets"), 60, f"{name} loaded")
        wait_until(lambda: node.rpc("getbalances", wallet=name)["mine"]["trusted"] == Decimal("4.0"), 60, f"{name}'s balance of 4.0")
        assert_in(f"[{name}] Rescanning last", node.log_since(mark))
        node.rpc("unloadwallet", [name, False])


if __name__ == "__main__":
    WalletInterruptedImportTest().main()
