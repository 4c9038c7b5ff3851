#!/usr/bin/python3
"""The wallet's transactions over RPC on a regtest node with an SQLite wallet: gettransaction's
members for payments in the pool and in blocks, listtransactions' arguments and order, a payment
double-spent by a block that stays listed, listsinceblock's arguments, selection and "lastblock",
a reorg reported under "removed", abandoned entries, and the shared help texts."""
import os

from test_framework.bech32 import OP_TRUE_ADDRESS, REGTEST_HRP, encode_witness_address
from test_framework.block_writer import p2wsh_anyone_can_spend_script
from test_framework.mempool_util import mature_coins, spend, with_sequence
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, wait_until

FEE = 10_000
COIN = 100_000_000
FOREIGN = [encode_witness_address(REGTEST_HRP, 0, bytes([b]) * 20) for b in (0x77, 0x11)]
NEG_COUNT = (-8, "Negative count")


class WalletTransactionsTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        self.fallback = ["-rpcdoccheck", f"-walletdir={self.wallet_dir}", "-fallbackfee=0.0002"]
        self.node = self.add_node(self.fallback)
        self.node.start_and_wait()
        node = self.node
        node.rpc("createwallet", ["w"])
        self.coins = mature_coins(node, 12)
        for address in FOREIGN:
            assert_equal(node.rpc("validateaddress", [address])["isvalid"], True)

        self.test_pool_members()
        self.test_listtransactions_arguments()
        self.test_listtransactions_order()
        self.test_conflicted_payment()
        self.test_listsinceblock_arguments()
        self.test_listsinceblock_selection()
        self.test_reorg()
        self.test_help()
        self.test_abandoned()

    # Helpers

    def script(self, address):
        return bytes.fromhex(self.node.rpc("getaddressinfo", [address], wallet="w")["scriptPubKey"])

    def pay(self, to, value=10 * COIN, sequence=0xFFFFFFFF, submit=True):
        """Spends the next harness coin: value to the wallet address `to`, the rest back to P2WSH(51)."""
        coin = self.coins.pop(0)
        tx = with_sequence(spend(coin, outputs=[(value, self.script(to)), (coin[3] - value - FEE, p2wsh_anyone_can_spend_script())]), sequence)
        if submit:
            assert_equal(self.node.rpc("sendrawtransaction", [tx.hex()]), tx.txid_hex())
        return tx

    def wait_synced(self):
        tip = self.node.rpc("getbestblockhash")
        wait_until(lambda: self.node.rpc("getwalletinfo", wallet="w")["lastprocessedblock"]["hash"] == tip, 60, "wallet at the tip")

    def wait_seen(self, txid):
        wait_until(lambda: txid in [t["txid"] for t in self.listed()], 60, f"{txid} listed")

    def mine(self, n=1):
        hashes = self.node.generate(n)
        self.wait_synced()
        return hashes

    def listed(self, label="*", count=100000, skip=0):
        return self.node.rpc("listtransactions", [label, count, skip], wallet="w")

    def gettx(self, txid, *more):
        return self.node.rpc("gettransaction", [txid, *more], wallet="w")

    def since(self, *params):
        return self.node.rpc("listsinceblock", list(params), wallet="w")

    # Cases

    def test_pool_members(self):
        self.log("gettransaction: members in the pool and in a block")
        node = self.node
        address = node.rpc("getnewaddress", wallet="w")
        final = self.pay(address)
        signalling = self.pay(address, sequence=0xFFFFFFFD)
        # A payment whose unconfirmed parent signals: spends the parent's P2WSH(51) change.
        parent_change = (signalling.txid(), 1, p2wsh_anyone_can_spend_script(), signalling.outputs[1][0])
        child = spend(parent_change, outputs=[(COIN, self.script(address)), (parent_change[3] - COIN - FEE, p2wsh_anyone_can_spend_script())])
        node.rpc("sendrawtransaction", [child.hex()])
        for tx, replaceable in [(final, "no"), (signalling, "yes"), (child, "yes")]:
            self.wait_seen(tx.txid_hex())
            got = self.gettx(tx.txid_hex())
            assert_equal(got["confirmations"], 0, tx.txid_hex())
            assert_equal(got["trusted"], False)
            assert_equal(got["kep125-replaceable"], replaceable, tx.txid_hex())
            assert_not_in("blockhash", got)
            assert_equal(got["mempoolconflicts"], [])
            assert_equal(got["walletconflicts"], [])
        self.mine()
        got = self.gettx(signalling.txid_hex())
        assert_equal(got["confirmations"], 1)
        assert_equal(got["kep125-replaceable"], "no")
        assert_not_in("trusted", got)
        assert_equal(got["blockhash"], node.rpc("getbestblockhash"))
        assert_equal(got["blocktime"], node.rpc("getblock", [got["blockhash"]])["time"])

    def test_listtransactions_arguments(self):
        self.log("listtransactions arguments")
        node = self.node
        every = self.listed()
        n = len(every)
        assert n >= 3, n
        cases = [
            ([""], (-8, "Label argument must be a valid label name or \"*\".")),
            (["*", -1], NEG_COUNT),
            (["*", 1, -1], (-8, "Negative from")),
            (["*", -1, -1], NEG_COUNT),
        ]
        for params, expected in cases:
            assert_equal(node.rpc_error("listtransactions", params, wallet="w"), expected, f"listtransactions {params}")
        assert_equal(self.listed(count=0), [])
        assert_equal(self.listed(count=10, skip=n), [])
        assert_equal(self.listed(count=10, skip=n + 5), [])
        assert_equal(self.listed(count=2147483647, skip=1), every[:-1])
        assert_equal(self.listed("no such label"), [])
        assert_equal(node.rpc("listtransactions", wallet="w"), every[-10:])

    def test_listtransactions_order(self):
        self.log("listtransactions order")
        node = self.node
        older = self.listed()
        paid = node.rpc("getnewaddress", ["paid"], wallet="w")
        txid = node.rpc("sendmany", ["", {paid: 1, FOREIGN[0]: 2, FOREIGN[1]: 3}], wallet="w")
        self.wait_seen(txid)
        raw = node.rpc("getrawtransaction", [txid, True])
        index = {o["scriptPubKey"]["address"]: o["n"] for o in raw["vout"]}
        newest = self.listed(count=4)
        # The receive entry first, then the sends, highest index first.
        assert_equal([(e["txid"], e["category"], e["vout"]) for e in newest],
                     [(txid, "receive", index[paid])] + [(txid, "send", v) for v in sorted([index[paid], index[FOREIGN[0]], index[FOREIGN[1]]], reverse=True)])
        assert_equal(len({e["fee"] for e in newest if e["category"] == "send"}), 1)
        assert_equal([e["label"] for e in newest if e["vout"] == index[paid]], ["paid", "paid"])
        # Older transactions before it, oldest first.
        assert_equal(self.listed(), older + newest)
        # A window that ends inside the transaction still has exactly count entries.
        assert_equal(self.listed(count=2), newest[2:])
        assert_equal(self.listed(count=3, skip=1), newest[:3])
        assert_equal(self.listed("paid"), [newest[0]])
        self.mine()

    def test_conflicted_payment(self):
        self.log("a payment double-spent by a block stays listed")
        node = self.node
        self.before_conflict = node.rpc("getbestblockhash")
        coin = self.coins[0]
        address = node.rpc("getnewaddress", wallet="w")
        payment = self.pay(address, 7 * COIN)
        self.wait_seen(payment.txid_hex())
        double = spend(coin, outputs=[(coin[3] - 2 * FEE, p2wsh_anyone_can_spend_script())])
        block = node.rpc("generateblock", [OP_TRUE_ADDRESS, [double.hex()]])["hash"]
        self.wait_synced()
        self.conflicted = payment.txid_hex()
        wait_until(lambda: self.gettx(self.conflicted)["confirmations"] == -1, 60, "the payment conflicted")
        entries = [e for e in self.listed() if e["txid"] == self.conflicted]
        assert_equal([(e["category"], e["confirmations"], e["trusted"]) for e in entries], [("receive", -1, False)])
        assert_equal(entries[0]["amount"], 7)
        assert_in(self.conflicted, [t["txid"] for t in self.since(self.before_conflict)["transactions"]])
        got = self.gettx(self.conflicted)
        assert_equal([(d["category"], d["amount"]) for d in got["details"]], [("receive", 7)])
        assert_equal(got["trusted"], False)
        assert_in(double.txid_hex(), node.rpc("getblock", [block])["tx"])

    def test_listsinceblock_arguments(self):
        self.log("listsinceblock arguments")
        node = self.node
        cases = [
            (["xyz"], (-8, "blockhash must be of length 64 (not 3, for 'xyz')")),
            (["ab" * 32], (-5, "Block not found")),
            (["", 0], (-8, "Invalid parameter")),
            (["", 1, False, True, False, "*"], (-11, "Invalid label name")),
        ]
        for params, expected in cases:
            assert_equal(node.rpc_error("listsinceblock", params, wallet="w"), expected, f"listsinceblock {params}")
        every = {e["txid"] for e in self.listed()}
        for params in [[], [""]]:
            got = self.since(*params)
            assert_equal(list(got), ["transactions", "removed", "lastblock"])
            assert_equal({e["txid"] for e in got["transactions"]}, every)
            assert_equal(got["removed"], [])
        assert_equal(list(self.since("", 1, False, False)), ["transactions", "lastblock"])

    def test_listsinceblock_selection(self):
        self.log("listsinceblock selection and lastblock")
        node = self.node
        above = self.pay(node.rpc("getnewaddress", wallet="w"), 2 * COIN).txid_hex()
        self.mine()
        pending = self.pay(node.rpc("getnewaddress", ["pending"], wallet="w"), 3 * COIN).txid_hex()
        self.wait_seen(pending)
        tip = node.rpc("getblockcount")
        last = node.rpc("getwalletinfo", wallet="w")["lastprocessedblock"]["hash"]
        assert_equal(last, node.rpc("getbestblockhash"))
        at_last = self.since(last)["transactions"]
        assert at_last
        assert_equal({e["confirmations"] for e in at_last}, {0})
        assert_in(pending, {e["txid"] for e in at_last})

        # Below the conflict's block: what is confirmed above h, of depth 0, or conflicted above h.
        h = node.rpc("getblock", [self.before_conflict])["height"]
        got = {e["txid"] for e in self.since(self.before_conflict)["transactions"]}
        depth = {e["txid"]: e["confirmations"] for e in self.listed()}
        assert_equal(got, {txid for txid, c in depth.items() if abs(c) < tip + 1 - h})
        assert_in(self.conflicted, got)
        assert_in(pending, got)
        assert_in(above, got)
        assert any(c > tip - h for c in depth.values())

        for target, height in [(1, tip), (6, tip - 5), (tip + 1, 0), (tip + 10, 0)]:
            assert_equal(self.since("", target)["lastblock"], node.rpc("getblockhash", [height]), f"target {target}")

        for label in ["", "pending", "paid"]:
            entries = self.since("", 1, False, True, False, label)["transactions"]
            assert_equal({e["category"] for e in entries} - {"receive", "generate", "immature", "orphan"}, set(), f"label {label!r}")
            assert_equal({e.get("label", "") for e in entries}, {label} if entries else set())
        assert_equal({e["txid"] for e in self.since("", 1, False, True, False, "pending")["transactions"]}, {pending})
        self.mine()

    def test_reorg(self):
        self.log("a reorg reported under removed")
        node = self.node
        address = node.rpc("getnewaddress", wallet="w")
        t1, t2, t3 = (self.pay(address, v * COIN) for v in (1, 2, 4))
        b = node.rpc("generateblock", [OP_TRUE_ADDRESS, [t1.txid_hex(), t2.txid_hex()]])["hash"]
        b2 = node.rpc("generateblock", [OP_TRUE_ADDRESS, [t3.txid_hex()]])["hash"]
        self.wait_synced()
        order = [t3.txid_hex(), t1.txid_hex(), t2.txid_hex()]

        node.rpc("invalidateblock", [b])
        for _ in range(3):
            node.rpc("generateblock", [OP_TRUE_ADDRESS, []])
        self.wait_synced()
        assert_equal([e["txid"] for e in self.since(b)["removed"]], order[1:])
        got = self.since(b2)
        # Newest detached block first, block order inside.
        assert_equal([e["txid"] for e in got["removed"]], order)
        assert all(e["confirmations"] == 0 for e in got["removed"]), got["removed"]
        fork = {e["txid"]: e for e in got["transactions"]}
        for txid in order:
            assert_equal(fork[txid]["confirmations"], 0)

        # Mined again: in both arrays, confirmed.
        self.mine()
        got = self.since(b2)
        assert_equal([e["txid"] for e in got["removed"]], order)
        assert all(e["confirmations"] == 1 for e in got["removed"]), got["removed"]
        assert set(order) <= {e["txid"] for e in got["transactions"] if e["confirmations"] == 1}, got["transactions"]

    def test_help(self):
        self.log("the shared help texts")
        for method in ["gettransaction", "listtransactions", "listsinceblock"]:
            text = self.node.rpc("help", [method])
            assert_in("\"kep125-replaceable\"", text)
            assert_in("(\"yes|no|unknown\") Whether this transaction signals KEP125 replaceability", text)
            assert_in("The transaction category.", text)
            assert_in("\"send\"                  Transactions sent.", text)
            assert_in("\"orphan\"                Orphaned coinbase transactions received.", text)

    def test_abandoned(self):
        self.log("entries of an abandoned payment")
        node = self.node
        txid = node.rpc("sendtoaddress", [FOREIGN[0], 1], wallet="w")
        self.wait_seen(txid)
        assert_equal({e["abandoned"] for e in self.listed() if e["txid"] == txid}, {False})
        # Restarted without the pool and without rebroadcast, the payment is in no pool.
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(["-persistmempool=0", "-walletbroadcast=0"])
        node.rpc("loadwallet", ["w"])
        assert_not_in(txid, node.rpc("getrawmempool"))
        assert_equal(node.rpc("abandontransaction", [txid], wallet="w"), None)
        entries = [e for e in self.listed() if e["txid"] == txid]
        assert entries
        assert_equal({e["abandoned"] for e in entries}, {True})
        assert_equal(self.gettx(txid)["details"][0]["abandoned"], True)


if __name__ == "__main__":
    WalletTransactionsTest().main()
