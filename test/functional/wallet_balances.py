#!/usr/bin/python3
"""A wallet's balances and received amounts over RPC on a regtest node with SQLite wallets:
getbalance's arguments, depth and trust, immature and conflicted coins, getbalances right after a
submitted block, getreceivedbyaddress and getreceivedbylabel, the received listings by address and
by label with their depth rules, and the wallet a request addresses. Incoming coins are the node's
anyone-can-spend coinbase outputs, spent to wallet scripts by transactions built here."""
import os

from test_framework.bech32 import OP_TRUE_ADDRESS, REGTEST_HRP, encode_witness_address
from test_framework.block_writer import COIN, p2wsh_anyone_can_spend_script, spend_anyone_can_spend
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, wait_until

FEE = 10_000
# A P2WPKH key hash nobody here holds.
FOREIGN_PROGRAM = bytes(range(20))
MULTIPLE = ("Multiple wallets are loaded. Please select which wallet to use by requesting the RPC through the "
            "/wallet/<walletname> URI path.")


def zlettins(amount):
    return round(amount * COIN)


def buckets(trusted, untrusted_pending, immature):
    return {"trusted": trusted, "untrusted_pending": untrusted_pending, "immature": immature}


class WalletBalancesTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        self.node = self.add_node(["-rpcdoccheck", f"-walletdir={self.wallet_dir}"])
        self.node.start_and_wait()
        # The first 25 coinbases are mature for the next block.
        self.coins = [self.coinbase(block) for block in self.node.generate(125)[:25]]

        self.test_depth_and_trust()
        self.test_immature_and_conflicted()
        self.test_catching_up()
        self.test_received_amounts()
        self.test_received_listings()
        self.test_label_listing()
        self.test_wallet_choice_and_help()

    # Helpers

    def coinbase(self, block):
        tx = self.node.rpc("getblock", [block, 2])["tx"][0]
        return tx["txid"], zlettins(tx["vout"][0]["value"])

    def script(self, wallet, address):
        return bytes.fromhex(self.node.rpc("getaddressinfo", [address], wallet=wallet)["scriptPubKey"])

    def build(self, outputs, coin=None):
        """Spends a mature anyone-can-spend coin to outputs (value, script), the rest back to anyone."""
        txid, value = coin or self.coins.pop()
        rest = value - sum(v for v, _ in outputs) - FEE
        return spend_anyone_can_spend([(bytes.fromhex(txid)[::-1], 0, p2wsh_anyone_can_spend_script())],
                                      outputs + [(rest, p2wsh_anyone_can_spend_script())])

    def pay(self, outputs):
        tx = self.build(outputs)
        assert_equal(self.node.rpc("sendrawtransaction", [tx.hex()]), tx.txid_hex())
        return tx.txid_hex()

    def new_address(self, wallet, label=""):
        return self.node.rpc("getnewaddress", [label], wallet=wallet)

    def mine(self, wallet):
        balances = self.node.rpc("getbalances", wallet=wallet)["mine"]
        return {key: zlettins(value) for key, value in balances.items()}

    def balance(self, wallet, params=None):
        return zlettins(self.node.rpc("getbalance", params or [], wallet=wallet))

    def received(self, wallet, params):
        return zlettins(self.node.rpc("getreceivedbyaddress", params, wallet=wallet))

    def by_label(self, wallet, params):
        return zlettins(self.node.rpc("getreceivedbylabel", params, wallet=wallet))

    def listed(self, wallet, params):
        """listreceivedbyaddress with amounts in zlettins."""
        entries = self.node.rpc("listreceivedbyaddress", params, wallet=wallet)
        for entry in entries:
            entry["amount"] = zlettins(entry["amount"])
        return entries

    def wait_pending(self, wallet, amount):
        wait_until(lambda: self.mine(wallet)["untrusted_pending"] == amount, 60, f"{wallet} pending {amount}")

    # Tests

    def test_depth_and_trust(self):
        self.log("getbalance arguments, depth and trust")
        node = self.node
        node.rpc("createwallet", ["trust"])
        cb = self.coinbase(node.generate(1, self.new_address("trust"))[0])[1]
        node.generate(100)
        payment = 3 * COIN
        self.pay([(payment, self.script("trust", self.new_address("trust")))])
        self.wait_pending("trust", payment)

        # A payment from outside in the pool is never trusted, whatever minconf says.
        assert_equal(self.mine("trust"), buckets(cb, payment, 0))
        no_reuse = "wallet does not have the \"avoid reuse\" feature enabled"
        cases = [
            ([], cb), ([None], cb), (["*"], cb), (["*", 0], cb), (["*", -5], cb), ([None, 0, True], cb),
            (["*", 0, False], cb), (["*", 0, True, False], cb), (["*", 0, False, None], cb), (["*", 102], 0),
        ]
        for params, expected in cases:
            assert_equal(self.balance("trust", params), expected, f"getbalance {params}")
        dummy = (-32, "dummy first argument must be excluded or set to \"*\".")
        errors = [
            ([""], dummy), (["**"], dummy), (["", 1.5], dummy),
            (["*", 1.5], (-1, "JSON integer out of range")),
            (["*", 0, False, True], (-4, no_reuse)),
            ([None, 0, True, True], (-4, no_reuse)),
        ]
        for params, expected in errors:
            assert_equal(node.rpc_error("getbalance", params, wallet="trust"), expected, f"getbalance {params}")

        node.generate(1)
        assert_equal(self.balance("trust", ["*", 1]), cb + payment)
        assert_equal(self.mine("trust"), buckets(cb + payment, 0, 0))
        for depth in range(1, 7):
            assert_equal(self.balance("trust", ["*", 6]), cb + (payment if depth >= 6 else 0), f"payment {depth} deep")
            if depth < 6:
                node.generate(1)

    def test_immature_and_conflicted(self):
        self.log("immature coinbases and a conflicted payment")
        node = self.node
        node.rpc("createwallet", ["young"])
        cb = self.coinbase(node.generate(1, self.new_address("young"))[0])[1]
        assert_equal(self.mine("young"), buckets(0, 0, cb))
        node.generate(99)
        assert_equal(self.mine("young"), buckets(0, 0, cb))
        node.generate(1)
        assert_equal(self.mine("young"), buckets(cb, 0, 0))

        # A coinbase whose block is disconnected is at depth 0.
        orphaned = self.new_address("young", "orphaned")
        orphan_block = node.generate(1, orphaned)[0]
        orphan_value = self.coinbase(orphan_block)[1]
        at_depth_one = [(1, "orphaned", orphan_value, 1)]
        assert_equal([(e["confirmations"], e["label"], e["amount"], len(e["txids"]))
                      for e in self.listed("young", [1, False, False, orphaned, True])], at_depth_one)
        assert_equal(node.rpc("invalidateblock", [orphan_block]), None)

        # An incoming payment in the pool, then a block with a double spend of its coin.
        pending = self.new_address("young", "pending")
        conflicted = self.new_address("young", "conflicted")
        self.pay([(COIN, self.script("young", pending))])
        coin = self.coins.pop()
        doomed = self.build([(2 * COIN, self.script("young", conflicted))], coin)
        node.rpc("sendrawtransaction", [doomed.hex()])
        self.wait_pending("young", 3 * COIN)
        double = self.build([(COIN, p2wsh_anyone_can_spend_script())], coin)
        node.rpc("generateblock", [OP_TRUE_ADDRESS, [double.hex()]])
        assert_equal(self.mine("young"), buckets(cb, COIN, 0))
        # A block without the pool's transactions: the pending payment stays unconfirmed.
        node.rpc("generateblock", [OP_TRUE_ADDRESS, []])
        assert_equal(self.mine("young"), buckets(cb, COIN, 0))

        self.log("depth rules of the received amounts and listings")
        # (address, minconf, include_immature_coinbase, counted amount, its confirmations)
        cases = [
            (pending, 1, False, 0, None),
            (pending, 0, False, COIN, 0),
            (pending, -3, False, COIN, 0),
            (conflicted, 0, False, 0, None),
            (conflicted, -1, False, 0, None),
            (conflicted, -2, False, 2 * COIN, -2),
            (conflicted, -3, False, 2 * COIN, -2),
            (orphaned, 1, True, 0, None),
            (orphaned, 0, True, 0, None),
            (orphaned, -5, True, 0, None),
            (orphaned, -5, False, 0, None),
        ]
        for address, minconf, immature, amount, confirmations in cases:
            what = f"{address} minconf {minconf} immature {immature}"
            assert_equal(self.received("young", [address, minconf, immature]), amount, what)
            entries = self.listed("young", [minconf, False, False, address, immature])
            expected = [] if confirmations is None else [(amount, confirmations)]
            assert_equal([(e["amount"], e["confirmations"]) for e in entries], expected, what)
            labels = {e["label"]: (zlettins(e["amount"]), e["confirmations"])
                      for e in node.rpc("listreceivedbylabel", [minconf, False, False, immature], wallet="young")}
            label = {pending: "pending", conflicted: "conflicted", orphaned: "orphaned"}[address]
            assert_equal(labels.get(label), None if confirmations is None else (amount, confirmations), what)
        assert_equal(self.listed("young", [-2, False, False, conflicted])[0]["txids"], [doomed.txid_hex()])
        for method in ("listreceivedbyaddress", "listreceivedbylabel"):
            assert_equal(node.rpc_error(method, [1.5], wallet="young"), (-1, "JSON integer out of range"), method)

    def test_catching_up(self):
        self.log("getbalances right after submitblock, and on an empty wallet")
        node = self.node
        node.rpc("createwallet", ["empty"])
        empty = node.rpc("getbalances", wallet="empty")
        assert_equal(empty["mine"], buckets(0, 0, 0))
        assert_equal(empty["lastprocessedblock"], {"hash": node.rpc("getbestblockhash"), "height": node.rpc("getblockcount")})

        node.rpc("createwallet", ["catch"])
        tx = self.build([(COIN + COIN // 2, self.script("catch", self.new_address("catch")))])
        block = node.rpc("generateblock", {"output": OP_TRUE_ADDRESS, "transactions": [tx.hex()], "submit": False})
        height = node.rpc("getblockcount") + 1
        assert_equal(node.rpc("submitblock", [block["hex"]]), None)
        balances = node.rpc("getbalances", wallet="catch")
        assert_equal(list(balances.keys()), ["mine", "lastprocessedblock"])
        assert_equal(balances["lastprocessedblock"], {"hash": block["hash"], "height": height})
        assert_equal(zlettins(balances["mine"]["trusted"]), COIN + COIN // 2)

    def test_received_amounts(self):
        self.log("getreceivedbyaddress and getreceivedbylabel")
        node = self.node
        node.rpc("createwallet", ["recv"])
        self.unpaid = self.new_address("recv")
        self.paid = self.new_address("recv")
        paid_script = self.script("recv", self.paid)
        self.two_outputs = self.pay([(COIN, paid_script), (2 * COIN, paid_script)])
        self.one_output = self.pay([(COIN // 2, paid_script)])
        wait_until(lambda: self.received("recv", [self.paid, 0]) == 3 * COIN + COIN // 2, 60, "both payments seen")
        assert_equal(self.received("recv", [self.paid]), 0)
        node.generate(1)

        self.foreign = encode_witness_address(REGTEST_HRP, 0, FOREIGN_PROGRAM)
        self.miner = self.new_address("recv", "miner")
        self.cb = self.coinbase(node.generate(1, self.miner)[0])[1]
        node.generate(49)
        cases = [
            ([self.unpaid], 0),
            ([self.paid], 3 * COIN + COIN // 2),
            ([self.paid, 1, False], 3 * COIN + COIN // 2),
            ([self.paid, 52], 0),
            ([self.miner], 0),
            ([self.miner, 0], 0),
            ([self.miner, 1, True], self.cb),
            ([self.miner, 50, True], self.cb),
            ([self.miner, 51, True], 0),
        ]
        for params, expected in cases:
            assert_equal(self.received("recv", params), expected, f"getreceivedbyaddress {params}")
        invalid = (-5, "Invalid Zeltar address")
        not_found = (-4, "Address not found in wallet")
        errors = [
            ([self.foreign], not_found),
            ([self.foreign, 1.5], not_found),
            (["notanaddress"], invalid),
            (["notanaddress", 1.5], invalid),
            ([self.paid, 1.5], (-1, "JSON integer out of range")),
        ]
        for params, expected in errors:
            assert_equal(node.rpc_error("getreceivedbyaddress", params, wallet="recv"), expected, f"getreceivedbyaddress {params}")

        # A labelled foreign address, a change address paid from outside, two addresses of one label.
        node.rpc("setlabel", [self.foreign, "foreignonly"], wallet="recv")
        self.change = node.rpc("getrawchangeaddress", wallet="recv")
        self.a = [self.new_address("recv", "a") for _ in range(2)]
        self.pay([(COIN // 8, self.script("recv", self.change)), (COIN // 10, self.script("recv", self.a[0])),
                  (COIN // 5, self.script("recv", self.a[1]))])
        node.generate(1)
        cases = [
            ([""], 3 * COIN + COIN // 2),
            (["a"], COIN // 10 + COIN // 5),
            (["a", 2], 0),
            (["miner"], 0),
            (["miner", 1, True], self.cb),
        ]
        for params, expected in cases:
            assert_equal(self.by_label("recv", params), expected, f"getreceivedbylabel {params}")
        errors = [
            (["*"], (-11, "Invalid label name")),
            (["nolabel"], (-4, "Label not found in wallet")),
            (["foreignonly"], not_found),
            (["nolabel", 1.5], (-4, "Label not found in wallet")),
        ]
        for params, expected in errors:
            assert_equal(node.rpc_error("getreceivedbylabel", params, wallet="recv"), expected, f"getreceivedbylabel {params}")

    def test_received_listings(self):
        self.log("listreceivedbyaddress")
        node = self.node
        # Funds on a change address only: nothing is listed.
        node.rpc("createwallet", ["unlabelled"])
        change = node.rpc("getrawchangeaddress", wallet="unlabelled")
        self.pay([(COIN, self.script("unlabelled", change))])
        node.generate(1)
        assert_equal(self.balance("unlabelled"), COIN)
        for params in ([], [0, True], [0, True, False, change]):
            assert_equal(node.rpc("listreceivedbyaddress", params, wallet="unlabelled"), [], f"listreceivedbyaddress {params}")
        assert_equal(node.rpc("listreceivedbylabel", [0, True], wallet="unlabelled"), [])

        # One address labelled "l", paid twice by one transaction.
        twice = self.new_address("recv", "l")
        twice_script = self.script("recv", twice)
        txid = self.pay([(3 * COIN // 10, twice_script), (4 * COIN // 10, twice_script)])
        node.generate(1)
        entries = node.rpc("listreceivedbyaddress", [1, False, False, twice], wallet="recv")
        assert_equal([list(e.keys()) for e in entries], [["address", "amount", "confirmations", "label", "txids"]])
        assert_equal(self.listed("recv", [1, False, False, twice]),
                     [{"address": twice, "amount": 7 * COIN // 10, "confirmations": 1, "label": "l", "txids": [txid, txid]}])

        # In the address book's order: ascending witness programs, all of them P2WPKH here.
        def book_order(addresses):
            return sorted(addresses, key=lambda a: FOREIGN_PROGRAM if a == self.foreign else self.script("recv", a)[2:])
        paid = book_order([self.paid, self.a[0], self.a[1], twice])
        every = book_order([self.unpaid, self.paid, self.miner, self.a[0], self.a[1], twice, self.foreign])
        full = self.listed("recv", [])
        assert_equal([e["address"] for e in full], paid)
        assert_equal(self.listed("recv", [1, False, False, ""]), full)
        assert_equal(self.listed("recv", [1, False, True]), full)
        with_empty = self.listed("recv", [1, True])
        assert_equal([e["address"] for e in with_empty], every)
        for entry in with_empty:
            if entry["address"] not in paid:
                assert_equal((entry["amount"], entry["confirmations"], entry["txids"]), (0, 0, []), entry["address"])
        assert_equal(next(e for e in with_empty if e["address"] == self.foreign)["label"], "foreignonly")
        with_immature = self.listed("recv", [1, False, False, "", True])
        assert_equal([e["address"] for e in with_immature], book_order(paid + [self.miner]))
        assert_equal(next(e["amount"] for e in with_immature if e["address"] == self.miner), self.cb)

        # Filters.
        assert_equal(node.rpc_error("listreceivedbyaddress", [1, False, False, encode_witness_address("zt", 0, FOREIGN_PROGRAM)],
                                    wallet="recv"), (-4, "address_filter parameter was invalid"))
        assert_equal(node.rpc_error("listreceivedbyaddress", [1, False, False, "notanaddress"], wallet="recv"),
                     (-4, "address_filter parameter was invalid"))
        unknown = encode_witness_address(REGTEST_HRP, 0, bytes(20))
        for address in (self.change, unknown):
            assert_equal(self.listed("recv", [0, True, False, address]), [], address)
        assert_equal(self.listed("recv", [1, False, False, self.unpaid]), [])
        assert_equal(self.listed("recv", [1, True, False, self.unpaid]),
                     [{"address": self.unpaid, "amount": 0, "confirmations": 0, "label": "", "txids": []}])

    def test_label_listing(self):
        self.log("listreceivedbylabel")
        node = self.node
        node.rpc("createwallet", ["labels"])
        plain, upper = self.new_address("labels", ""), self.new_address("labels", "B")
        a = [self.new_address("labels", "a") for _ in range(2)]
        self.new_address("labels", "unpaid")
        self.pay([(COIN // 10, self.script("labels", plain)), (COIN // 5, self.script("labels", upper)),
                  (3 * COIN // 10, self.script("labels", a[0]))])
        node.generate(1)
        self.pay([(4 * COIN // 10, self.script("labels", a[1]))])
        node.generate(1)

        listed = node.rpc("listreceivedbylabel", wallet="labels")
        assert all(list(entry.keys()) == ["amount", "confirmations", "label"] for entry in listed)
        summary = [(e["label"], zlettins(e["amount"]), e["confirmations"]) for e in listed]
        expected = [("", COIN // 10, 2), ("B", COIN // 5, 2), ("a", 7 * COIN // 10, 1)]
        assert_equal(summary, expected)
        assert_equal(node.rpc("listreceivedbylabel", [1, False, True], wallet="labels"), listed)
        with_empty = [(e["label"], zlettins(e["amount"]), e["confirmations"])
                      for e in node.rpc("listreceivedbylabel", [1, True], wallet="labels")]
        assert_equal(with_empty, expected + [("unpaid", 0, 0)])
        # Deeper than the second payment: "a" counts only its first address.
        assert_equal([(e["label"], zlettins(e["amount"])) for e in node.rpc("listreceivedbylabel", [2], wallet="labels")],
                     [("", COIN // 10), ("B", COIN // 5), ("a", 3 * COIN // 10)])

    def test_wallet_choice_and_help(self):
        self.log("the wallet of a request, and the help")
        node = self.node
        calls = [("getbalance", []), ("getbalances", []), ("getreceivedbyaddress", [self.paid]),
                 ("getreceivedbylabel", [""]), ("listreceivedbyaddress", []), ("listreceivedbylabel", [])]
        for method, params in calls:
            assert_equal(node.rpc_error(method, params), (-19, MULTIPLE), method)
            assert_equal(node.rpc_error(method, params, wallet="nothere"),
                         (-18, "Requested wallet does not exist or is not loaded"), method)
        text = node.rpc("help", ["getbalances"])
        for part in ("Returns an object with all balances in ZLT.",
                     "\"mine\" : {", "balances from outputs that the wallet can sign",
                     "\"trusted\" : n,", "trusted balance (outputs created by the wallet or confirmed outputs)",
                     "\"untrusted_pending\" : n,", "untrusted pending balance (outputs created by others that are in the mempool)",
                     "\"immature\" : n,", "balance from immature coinbase outputs",
                     "\"used\" : n", "(only present if avoid_reuse is set) balance from coins sent to addresses that were previously spent from (potentially privacy violating)",
                     "\"lastprocessedblock\" : {", "hash and height of the block this information was generated on",
                     "hash of the block this information was generated on", "height of the block this information was generated on"):
            assert_in(part, text, "help getbalances")


if __name__ == "__main__":
    WalletBalancesTest().main()
