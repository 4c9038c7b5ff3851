#!/usr/bin/python3
"""An encrypted wallet left locked catches up with many blocks paying its addresses, their top-ups'
records waiting for later blocks' commits. Unloaded in the middle of it, or killed with SIGKILL right
after a call that commits what waits (or after being encrypted only then), it loads again locked, keeps every position its pool held,
and once synced sees every payment and hands out addresses that receive, all without an unlock."""
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, wait_until

CHAIN_ARGS = ["-testminerregistryheight=1000000", "-fallbackfee=0.0001"]
MATURE = 120
PAYING_BLOCKS = 60
PER_BLOCK = 10
AMOUNT = 0.01
TIMEOUT = 90.0


class LockedCatchUpTest(FunctionalTest):
    def run_test(self):
        source = self.node_with_miner(CHAIN_ARGS, blocks=MATURE)
        self.miner_address = source.rpc("getnewaddress", wallet="miner")
        for name, interrupt in (("unloaded", self.unload), ("killed", self.kill_after_label), ("encrypted", self.kill_after_encrypting)):
            self.catch_up(source, name, interrupt)

    def catch_up(self, source, name, interrupt):
        """A follower at height 0 whose locked wallet the source's new blocks pay, many outputs a block."""
        node = self.add_node(CHAIN_ARGS + ["-connect=0", "-keypool=20"], name=name)
        node.start_and_wait()
        created = {"wallet_name": "enc", "load_on_startup": True}
        if interrupt != self.kill_after_encrypting:
            created["passphrase"] = "secret"
        node.rpc("createwallet", created)
        receiving = next(d["desc"] for d in node.rpc("listdescriptors", wallet="enc")["descriptors"]
                         if not d["internal"] and d["desc"].startswith("wpkh("))
        addresses = source.rpc("deriveaddresses", [receiving, [0, PAYING_BLOCKS * PER_BLOCK - 1]])
        start = source.rpc("getblockcount")
        for block in range(PAYING_BLOCKS):
            source.rpc("sendmany", ["", {addresses[block * PER_BLOCK + i]: AMOUNT for i in range(PER_BLOCK)}], wallet="miner")
            source.generate(1, address=self.miner_address)
        tip = source.rpc("getblockcount")
        expected = round(PAYING_BLOCKS * PER_BLOCK * AMOUNT, 8)

        node.rpc("addnode", [f"127.0.0.1:{source.p2p_port}", "onetry"])
        wait_until(lambda: node.rpc("getwalletinfo", wallet="enc")["lastprocessedblock"]["height"] >= start + PAYING_BLOCKS // 4,
                   TIMEOUT, "the wallet inside the paying blocks")
        warnings = interrupt(node, source, addresses)
        wait_until(lambda: node.rpc("getblockcount") == tip, TIMEOUT, "the sync")
        node.rpc("syncwithvalidationinterfacequeue")
        assert_equal([w for w in warnings if "locked" in w], [])
        assert_equal(node.rpc("getwalletinfo", wallet="enc")["unlocked_until"], 0)
        mine = node.rpc("getbalances", wallet="enc")["mine"]
        assert_equal(round(mine["trusted"] + mine["untrusted_pending"] + mine["immature"], 8), expected)

        # A new address handed out while still locked receives.
        fresh = node.rpc("getnewaddress", wallet="enc")
        assert fresh not in addresses, fresh
        source.rpc("sendtoaddress", [fresh, AMOUNT], wallet="miner")
        source.generate(1, address=self.miner_address)
        wait_until(lambda: node.rpc("getblockcount") == tip + 1, TIMEOUT, "the last block")
        node.rpc("syncwithvalidationinterfacequeue")
        assert_equal(node.rpc("getreceivedbyaddress", [fresh], wallet="enc"), AMOUNT)
        self.log(f"{name}: {expected} received while locked")
        node.stop()

    def unload(self, node, source, addresses):
        node.rpc("unloadwallet", ["enc"])
        return node.rpc("loadwallet", ["enc"], timeout=TIMEOUT).get("warnings") or []

    def kill_after_label(self, node, source, addresses):
        # A write of its own commits what waits, records of the blocks before it included.
        node.rpc("setlabel", [addresses[0], "first"], wallet="enc")
        return self.restart_killed(node, source)

    def kill_after_encrypting(self, node, source, addresses):
        node.rpc("encryptwallet", ["secret"], wallet="enc", timeout=TIMEOUT)
        return self.restart_killed(node, source)

    def restart_killed(self, node, source):
        assert_equal(node.kill(), -9)
        mark = node.log_mark()
        node.start_and_wait()
        node.rpc("addnode", [f"127.0.0.1:{source.p2p_port}", "onetry"])
        return [line for line in node.log_since(mark).splitlines() if "Warning" in line]


if __name__ == "__main__":
    LockedCatchUpTest().main()
