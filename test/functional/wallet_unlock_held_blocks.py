#!/usr/bin/python3
"""The block an encrypted wallet holds for its unlock (positions it could not check or derive while
locked) on a pruning node (-prune=1 -fastprune): pruning keeps it while the wallet is loaded, over a
restart by -wallet and by settings.json; blocks pruned while the wallet was unloaded leave the load
and the start to go on, and the unlock says they are gone instead of answering success. Every unlock
answers once the coins are found: a second one waits for the first one's scan, the timeout counts from
its end, and createsiteanchortx with a passphrase scans before it looks at coins. A top-up that fails
while locked (a hardened range) holds the block as a load does, so the unlock finds every payment."""
import os
import re
import threading
import time

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled
from test_framework.wallet_file import flip_chain_codes

PASSPHRASE = "unlock"
LEFT_OUT = "left out of the wallet's scripts"
CHAIN_ARGS = ["-prune=1", "-fastprune", "-keypool=10", "-fallbackfee=0.0001", "-testminerregistryheight=1000000"]
# Far past the 288 blocks pruning always keeps: the held block's file would go without its lock.
BLOCKS_AFTER = 1000
# Enough for the unlock's scan to be seen running by getwalletinfo.
BLOCKS_WHILE_LOCKED = 12000
UNLOCKED_BUT = "Error: the wallet is unlocked, but coins may be missing from it. "
PRUNED = ("The blocks from height {} on are pruned, and the wallet must read them again to find the coins paid to addresses it could "
          "not derive while it was locked. Restart with -reindex to download them again; the next unlock then reads them.")
CID = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"
TOP_UP_PAYMENTS = 30
TOP_UP_AMOUNT = 0.01


class WalletUnlockHeldBlocksTest(FunctionalTest):
    def run_test(self):
        node = self.node_with_miner(CHAIN_ARGS)
        self.xprv = re.search(r"[a-z]prv[1-9A-HJ-NP-Za-km-z]+",
                              node.rpc("listdescriptors", [True], wallet="miner")["descriptors"][0]["desc"]).group(0)
        # First, while no block is pruned: its import reads the blocks of the last two hours.
        self.failed_top_up_held()
        self.failed_top_up_pruned_while_unloaded()
        for restart in (None, "-wallet", "settings.json"):
            self.held_block_kept(restart)
        self.pruned_while_unloaded()
        self.unlocks_during_scan()
        self.anchor_with_passphrase()

    def prepare(self, name):
        """The wallet, paid 1 ZLT, encrypted and unloaded with a bit of its stored parent keys changed:
        a load leaves their positions out until the unlock. Its first three addresses."""
        node = self.node
        node.rpc("createwallet", [name])
        addresses = [node.rpc("getnewaddress", ["", "bech32"], wallet=name) for _ in range(3)]
        node.rpc("sendtoaddress", [addresses[0], 1], wallet="miner")
        node.generate(1)
        node.rpc("encryptwallet", [PASSPHRASE], wallet=name)
        node.rpc("unloadwallet", [name])
        assert flip_chain_codes(os.path.join(self.wallet_dir, name, "wallet.dat"), b"walletdescriptorcache") > 0
        return addresses

    def load_locked(self, name, load_on_startup=None):
        params = [name] if load_on_startup is None else [name, load_on_startup]
        warnings = self.node.rpc("loadwallet", params, timeout=120).get("warnings", [])
        assert any(LEFT_OUT in w for w in warnings), warnings
        assert_equal(self.node.rpc("getbalance", wallet=name), 0)
        return warnings

    def pay_while_locked(self, addresses):
        node = self.node
        node.rpc("sendtoaddress", [addresses[1], 2], wallet="miner")
        node.generate(1)
        node.rpc("sendtoaddress", [addresses[2], 3], wallet="miner")
        node.generate(1)

    def prune_to_tip(self):
        node = self.node
        return node.rpc("pruneblockchain", [node.rpc("getblockcount")])

    def restart(self, args):
        assert_equal(self.node.stop()[0], 0)
        self.node.start_and_wait(args)

    def held_block_kept(self, restart):
        node = self.node
        name = f"kept-{restart or 'loaded'}"
        self.log(f"{name}: the held block survives pruning {BLOCKS_AFTER} blocks later")
        addresses = self.prepare(name)
        self.load_locked(name, True if restart == "settings.json" else None)
        held = node.rpc("getbestblockhash")
        held_height = node.rpc("getblockcount")
        self.pay_while_locked(addresses)
        node.generate(BLOCKS_AFTER)
        node.rpc("syncwithvalidationinterfacequeue")
        pruned = self.prune_to_tip()
        assert pruned < held_height, (pruned, held_height)
        if restart == "-wallet":
            self.restart(["-wallet=miner", f"-wallet={name}"])
        elif restart == "settings.json":
            # The wallet comes from settings.json alone; the miner is loaded by hand after it.
            self.restart([])
            node.rpc("loadwallet", ["miner"])
        if restart:
            assert_equal(node.rpc("getbalance", wallet=name), 0)
            # Attached again, the wallet keeps its block from the start on.
            assert self.prune_to_tip() < held_height
        node.rpc("getblock", [held])

        assert_equal(node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet=name), None)
        assert_equal(node.rpc("getbalance", wallet=name), 6)
        # Through with the scan, the wallet keeps nothing back.
        assert self.prune_to_tip() >= held_height
        assert_equal(node.rpc_error("getblock", [held]), (-1, "Block not available (pruned data)"))
        node.rpc("unloadwallet", [name, False])

    def pruned_while_unloaded(self):
        """Unloaded, the wallet keeps nothing: pruned meanwhile, its load goes on with a warning, every
        unlock of the run answers that the blocks are gone (the wallet unlocked), and a start with the
        wallet goes on."""
        node = self.node
        name = "pruned-unloaded"
        self.log(f"{name}: the held block pruned while the wallet was not loaded")
        addresses = self.prepare(name)
        self.load_locked(name)
        held_height = node.rpc("getblockcount")
        self.pay_while_locked(addresses)
        node.rpc("unloadwallet", [name])
        node.generate(BLOCKS_AFTER)
        assert self.prune_to_tip() >= held_height

        # From the block the wallet stored last, the one before the load's tip when its last block
        # was still queued at the unload before.
        warnings = self.load_locked(name)
        heights = [h for h in (held_height - 1, held_height) if PRUNED.format(h) in warnings]
        assert_equal(len(heights), 1, warnings)
        held_height = heights[0]
        expected = (-4, UNLOCKED_BUT + PRUNED.format(held_height))
        assert_equal(node.rpc_error("walletpassphrase", [PASSPHRASE, 600], wallet=name), expected)
        assert node.rpc("getwalletinfo", wallet=name)["unlocked_until"] > 0
        node.rpc("walletlock", wallet=name)
        assert_equal(node.rpc_error("walletpassphrasechange", [PASSPHRASE, PASSPHRASE], wallet=name),
                     (-4, "Error: the passphrase was changed, but coins may be missing from the wallet. " + PRUNED.format(held_height)))
        # Only blocks downloaded again can be read: the hold is given up, and the node starts with the
        # wallet; the pruned range is stored, so that neither a restart nor a reload answers success.
        self.restart(["-wallet=miner", f"-wallet={name}"])
        assert_equal(node.rpc("getwalletinfo", wallet=name)["lastprocessedblock"]["height"], node.rpc("getblockcount"))
        assert_equal(node.rpc_error("walletpassphrase", [PASSPHRASE, 600], wallet=name), expected)
        node.rpc("unloadwallet", [name])
        assert_equal(node.rpc("loadwallet", [name]).get("warnings", []), [PRUNED.format(held_height)])
        assert_equal(node.rpc_error("walletpassphrase", [PASSPHRASE, 600], wallet=name), expected)
        assert_equal(node.rpc("getbalance", wallet=name), 1)
        node.rpc("unloadwallet", [name])

    def long_holds(self, names):
        """Wallets loaded locked, BLOCKS_WHILE_LOCKED blocks before the payments they cannot see."""
        node = self.node
        addresses = {}
        for name in names:
            addresses[name] = self.prepare(name)
            self.load_locked(name)
        for _ in range(BLOCKS_WHILE_LOCKED // 2000):
            node.generate(2000)
        for name in names:
            self.pay_while_locked(addresses[name])
        node.rpc("syncwithvalidationinterfacequeue")
        for name in names:
            assert_equal(node.rpc("getbalance", wallet=name), 0)

    def unlock_meeting_scan(self, name, during):
        """walletpassphrase on a thread; once getwalletinfo shows its scan, during() is called. Whether
        the scan was still running after it, and the answer."""
        node = self.node
        answer = {}

        def first_unlock():
            try:
                answer["result"] = node.call("walletpassphrase", [PASSPHRASE, 600], wallet=name, timeout=120)
            except RPCError as e:
                answer["error"] = (e.code, e.message)
        unlock = threading.Thread(target=first_unlock)
        unlock.start()
        try:
            deadline = time.monotonic() + scaled(60)
            # Each call waits for its answer: the loop is paced by the node, bounded by the deadline.
            while not node.rpc("getwalletinfo", wallet=name)["scanning"] and unlock.is_alive():
                assert time.monotonic() < deadline, "getwalletinfo never showed the unlock's scan"
            during()
            met = node.rpc("getwalletinfo", wallet=name)["scanning"]
        finally:
            unlock.join()
        assert_equal(answer, {"result": None})
        return met

    def unlocks_during_scan(self):
        node = self.node
        seconds = ["second-unlock", "second-unlock-after-lock"]
        timeouts = ["short-timeout-0", "short-timeout-1"]
        self.log(f"unlocks during a scan of {BLOCKS_WHILE_LOCKED} blocks")
        self.long_holds(seconds + timeouts)
        for name in seconds:
            self.log(f"{name}: a second walletpassphrase during the first one's scan answers once it is through")
            mark = node.log_mark()

            def second_unlock():
                if name.endswith("after-lock"):
                    node.rpc("walletlock", wallet=name)
                assert_equal(node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet=name, timeout=120), None)
                assert_equal(node.rpc("getbalance", wallet=name), 6)
                assert "Rescan completed" in node.log_since(mark)
            self.unlock_meeting_scan(name, second_unlock)
            node.rpc("unloadwallet", [name])

        # The clock moved while the scan runs: the unlock's time counts from the scan's end.
        for name in timeouts:
            self.log(f"{name}: the unlock's timeout counts from the end of its scan")
            now = int(time.time())
            node.rpc("setmocktime", [now])
            moved = now + 100000
            met = self.unlock_meeting_scan(name, lambda: node.rpc("setmocktime", [moved]))
            unlocked_until = node.rpc("getwalletinfo", wallet=name)["unlocked_until"]
            node.rpc("setmocktime", [0])
            assert_equal(node.rpc("getbalance", wallet=name), 6)
            node.rpc("unloadwallet", [name])
            if met:
                assert_equal(unlocked_until, moved + 600)
                break
            self.log(f"{name}: the scan ended before the clock moved; again with the next wallet")
        else:
            raise AssertionError("the clock never moved during an unlock's scan")

    def anchor_with_passphrase(self):
        """createsiteanchortx given the passphrase unlocks and scans before it picks its owner."""
        node = self.node
        for owner in ("named", "chosen"):
            name = f"anchor-{owner}"
            self.log(f"{name}: createsiteanchortx with the passphrase finds the coins left out")
            addresses = self.prepare(name)
            self.load_locked(name)
            node.rpc("sendtoaddress", [addresses[1], 2], wallet="miner")
            node.generate(1)
            node.rpc("syncwithvalidationinterfacequeue")
            from_address = addresses[1] if owner == "named" else None
            result = node.rpc("createsiteanchortx", [CID, None, from_address, None, PASSPHRASE], wallet=name)
            assert_equal(result["owner_address"], addresses[1])
            assert result["broadcast_status"], result
            assert_equal(node.rpc("getwalletinfo", wallet=name)["unlocked_until"], 0)
            node.generate(1)
            node.rpc("unloadwallet", [name])

    def hardened_backup(self, name, path):
        """A backup of an encrypted wallet with an active hardened range, made before TOP_UP_PAYMENTS of
        its addresses are paid: a locked catch-up from it cannot top its pool up past them. The
        backup's path and the amount paid."""
        node = self.node
        node.rpc("createwallet", [name, False, True, PASSPHRASE])
        node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet=name)
        desc = f"wpkh({self.xprv}/{path}/*h)"
        desc += "#" + node.rpc("getdescriptorinfo", [desc])["checksum"]
        result = node.rpc("importdescriptors", [[{"desc": desc, "timestamp": "now", "active": True, "range": [0, 9]}]], wallet=name)
        assert result[0]["success"], result
        node.rpc("walletlock", wallet=name)
        backup = os.path.join(self.tmpdir, f"{name}.bak")
        node.rpc("backupwallet", [backup], wallet=name)
        node.rpc("unloadwallet", [name])

        addresses = node.rpc("deriveaddresses", [desc, [0, TOP_UP_PAYMENTS - 1]])
        for first in range(0, TOP_UP_PAYMENTS, 3):
            node.rpc("sendmany", ["", {address: TOP_UP_AMOUNT for address in addresses[first:first + 3]}], wallet="miner")
            node.generate(1)
        return backup, round(TOP_UP_PAYMENTS * TOP_UP_AMOUNT, 8)

    def restore_topping_up_locked(self, name, backup, expected):
        node = self.node
        mark = node.log_mark()
        node.rpc("restorewallet", [name, backup], timeout=120)
        assert "Topping up keypool failed (locked wallet)" in node.log_since(mark)
        locked_balance = node.rpc("getbalance", wallet=name)
        assert locked_balance < expected, locked_balance

    def failed_top_up_held(self):
        """An encrypted wallet with an active hardened range, restored from a backup made before many
        of its addresses are paid: its locked catch-up cannot top its pool up past them. Killed while
        still locked and started again, the unlock finds every payment."""
        node = self.node
        self.log("hardened range: the positions a locked top-up could not derive are found at the unlock")
        backup, expected = self.hardened_backup("hardened", "12h")
        self.restore_topping_up_locked("restored", backup, expected)
        # Killed: what the file holds keeps the blocks to be scanned again.
        assert_equal(node.kill(), -9)
        node.start_and_wait(["-wallet=miner", "-wallet=restored"])
        node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet="restored")
        assert_equal(node.rpc("getbalance", wallet="restored"), expected)
        self.restart(["-wallet=miner", "-wallet=restored"])
        assert_equal(node.rpc("getbalance", wallet="restored"), expected)
        node.rpc("unloadwallet", ["restored"])

    def failed_top_up_pruned_while_unloaded(self):
        """The block a locked top-up held, pruned while the wallet was not loaded: its positions are in
        the file, so only a stored mark tells the load and the unlock that blocks are to be read again.
        The load and a start with the wallet go on, and no unlock answers success."""
        node = self.node
        name = "restored-pruned"
        self.log(f"{name}: the block a locked top-up held pruned while the wallet was not loaded")
        backup, expected = self.hardened_backup("hardened-pruned", "13h")
        held_height = node.rpc("getblockcount") - TOP_UP_PAYMENTS // 3
        self.restore_topping_up_locked(name, backup, expected)
        node.rpc("unloadwallet", [name])
        node.generate(BLOCKS_AFTER)
        assert self.prune_to_tip() >= held_height

        warnings = node.rpc("loadwallet", [name], timeout=120).get("warnings", [])
        heights = [int(h) for w in warnings for h in re.findall(r"^The blocks from height (\d+) on are pruned", w)]
        assert_equal(len(heights), 1, warnings)
        assert heights[0] <= held_height, (heights, held_height)
        expected_error = (-4, UNLOCKED_BUT + PRUNED.format(heights[0]))
        assert_equal(node.rpc_error("walletpassphrase", [PASSPHRASE, 600], wallet=name), expected_error)
        self.restart(["-wallet=miner", f"-wallet={name}"])
        assert_equal(node.rpc_error("walletpassphrase", [PASSPHRASE, 600], wallet=name), expected_error)
        node.rpc("unloadwallet", [name])


if __name__ == "__main__":
    WalletUnlockHeldBlocksTest().main()
