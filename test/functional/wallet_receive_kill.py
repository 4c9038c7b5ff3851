#!/usr/bin/python3
"""A node killed while its wallet takes in a transaction paying many fresh addresses of it leaves the
wallet file with either every record that transaction causes (its address-book entries and the
transaction itself) or none of them; after a restart the wallet rescans the block, holds every
entry, has the right balance and hands out the next address."""
import os
import random
import sqlite3
import threading
import time

from test_framework.block_writer import COIN, p2wsh_anyone_can_spend_script, spend_anyone_can_spend
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled, wait_until

FRESH = 200
AMOUNT = 10_000
FEE = 100_000
KILL_ROUNDS = 3


class WalletReceiveKillTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        self.node = self.add_node([f"-walletdir={self.wallet_dir}"])
        self.node.start_and_wait()
        self.coins = [self.coinbase(block) for block in self.node.generate(100 + KILL_ROUNDS + 1)[:KILL_ROUNDS + 1]]
        self.node.rpc("createwallet", ["recv"])
        self.descriptor = next(d["desc"] for d in self.node.rpc("listdescriptors", wallet="recv")["descriptors"]
                               if d["active"] and not d["internal"] and d["desc"].startswith("wpkh("))
        self.next_index = 0
        self.received = 0

        # One round without a kill tells how long the load with its rescan takes.
        started = time.monotonic()
        self.receive_round(kill_after=None)
        duration = time.monotonic() - started
        rng = random.Random()
        seed = rng.randrange(1 << 32)
        self.log(f"load and rescan take {duration:.2f} s; seed {seed}")
        rng.seed(seed)
        outcomes = {"none": 0, "all": 0}
        for _ in range(KILL_ROUNDS):
            outcomes[self.receive_round(kill_after=rng.uniform(0, duration))] += 1
        self.log(f"outcomes: {outcomes}")
        assert_equal(self.node.stop()[0], 0)

    def coinbase(self, block):
        tx = self.node.rpc("getblock", [block, 2])["tx"][0]
        return tx["txid"], round(tx["vout"][0]["value"] * COIN)

    def receive_round(self, kill_after):
        """Mines a payment to the next FRESH addresses while the wallet is away, then loads it."""
        node = self.node
        node.rpc("unloadwallet", ["recv"])
        first, last = self.next_index, self.next_index + FRESH - 1
        addresses = node.rpc("deriveaddresses", [self.descriptor, [first, last]])
        outputs = [(AMOUNT, self.script(address)) for address in addresses]
        txid, value = self.coins.pop()
        rest = value - AMOUNT * FRESH - FEE
        tx = spend_anyone_can_spend([(bytes.fromhex(txid)[::-1], 0, p2wsh_anyone_can_spend_script())],
                                    outputs + [(rest, p2wsh_anyone_can_spend_script())])
        assert_equal(node.rpc("sendrawtransaction", [tx.hex()]), tx.txid_hex())
        node.generate(1)
        # On disk before the kill: the round is about the wallet's file, not the chain's.
        node.rpc("gettxoutsetinfo", ["none"])
        self.received += AMOUNT * FRESH

        outcome = None
        if kill_after is None:
            node.rpc("loadwallet", ["recv"], timeout=120)
        else:
            caller = threading.Thread(target=self.load_ignoring_the_cut)
            caller.start()
            time.sleep(kill_after)
            node.kill()
            caller.join(scaled(30))
            outcome = self.records_on_file(addresses, tx.txid_hex())
            node.start_and_wait()
            if "recv" not in node.rpc("listwallets"):
                node.rpc("loadwallet", ["recv"], timeout=120)

        wait_until(lambda: round(node.rpc("getbalance", wallet="recv") * COIN) == self.received, scaled(60),
                   f"balance {self.received}")
        booked = set(node.rpc("getaddressesbylabel", [""], wallet="recv"))
        missing = [address for address in addresses if address not in booked]
        assert_equal(missing, [], "address-book entries after the rescan")
        # The wallet goes on past the paid addresses.
        following = node.rpc("deriveaddresses", [self.descriptor, [last + 1, last + 1]])[0]
        assert_equal(node.rpc("getnewaddress", wallet="recv"), following)
        self.next_index = last + 2
        return outcome

    def load_ignoring_the_cut(self):
        try:
            self.node.call("loadwallet", ["recv"], timeout=120)
        except Exception:  # the kill cuts the answer off
            pass

    def script(self, address):
        return bytes.fromhex(self.node.rpc("validateaddress", [address])["scriptPubKey"])

    def records_on_file(self, addresses, txid_hex):
        """"all" or "none" of the transaction's records in the killed wallet's file."""
        path = os.path.join(self.wallet_dir, "recv", "wallet.dat")
        # Opening rolls a transaction the kill cut short back, as the node's own open would.
        with sqlite3.connect(path) as db:
            keys = [bytes(row[0]) for row in db.execute("SELECT key FROM main")]
        db.close()
        wanted = {b"\x04name" + bytes([len(a)]) + a.encode() for a in addresses}
        names = sum(1 for key in keys if key in wanted)
        has_tx = (b"\x02tx" + bytes.fromhex(txid_hex)[::-1]) in keys
        assert names in (0, FRESH), f"{names} of {FRESH} address-book entries on file"
        assert_equal(has_tx, names == FRESH, "the transaction's record goes with its entries")
        return "all" if has_tx else "none"


if __name__ == "__main__":
    WalletReceiveKillTest().main()
