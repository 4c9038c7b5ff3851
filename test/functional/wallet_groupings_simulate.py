#!/usr/bin/python3
"""listaddressgroupings, walletdisplayaddress and simulaterawtransaction on regtest nodes with SQLite
wallets: their help texts against checked-in ones; addresses that only received, each a group of its
own in destination order with balance and label; balance simulations over lists of raw transactions,
which leave wallet and pool alone; the refusals of the signer display and the answers of the test
signer started through -signer."""
import json
import os

from test_framework.block_writer import Transaction
from test_framework.mempool_util import P2WSH_OP_TRUE, mature_coins, spend
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
HELP_DIR = os.path.join(HERE, "data", "wallet_groupings_simulate_help")
SIGNER_PROGRAM = os.path.normpath(os.path.join(HERE, "..", "..", "src", "test", "data", "test_signer.py"))
COIN = 100_000_000
FEE = 1000


def spending(outpoints, outputs):
    """An unsigned transaction: simulation reads inputs and outputs only."""
    return Transaction([(txid, index, b"", 0xFFFFFFFF) for txid, index in outpoints], outputs)


class WalletGroupingsSimulateTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        self.node = self.add_node(["-rpcdoccheck", f"-walletdir={self.wallet_dir}", "-keypool=10"])
        self.node.start_and_wait()
        self.coins = mature_coins(self.node, 8)
        self.test_help()
        self.test_groupings()
        self.test_simulation()
        self.test_display_refusals()
        self.test_display_on_signer()
        self.node.stop()

    def test_help(self):
        for method in ("listaddressgroupings", "walletdisplayaddress", "simulaterawtransaction"):
            with open(os.path.join(HELP_DIR, f"{method}.txt"), encoding="utf-8") as f:
                assert_equal(self.node.rpc("help", [method]), f.read(), f"help {method}")

    def script_of(self, address, wallet):
        return bytes.fromhex(self.node.rpc("getaddressinfo", [address], wallet=wallet)["scriptPubKey"])

    def pay(self, coin, outputs):
        """Spends the anyone-can-spend coin to outputs, the rest less the fee back to P2WSH(51)."""
        return spend(coin, outputs=outputs + [(coin[3] - sum(value for value, _ in outputs) - FEE, P2WSH_OP_TRUE)])

    def test_groupings(self):
        node = self.node
        node.rpc("createwallet", ["g"])
        assert_equal(node.rpc("listaddressgroupings", wallet="g"), [])

        legacy = node.rpc("getnewaddress", ["lab", "legacy"], wallet="g")
        nested = node.rpc("getnewaddress", ["", "p2sh-segwit"], wallet="g")
        # A change address has no address-book entry: its entry has no label.
        change = node.rpc("getrawchangeaddress", ["bech32"], wallet="g")
        taproot = node.rpc("getnewaddress", ["", "bech32m"], wallet="g")
        paid = [(taproot, 4), (change, 3), (nested, 2), (legacy, 1)]
        funding = self.pay(self.coins[0], [(amount * COIN, self.script_of(address, "g")) for address, amount in paid])
        node.rpc("sendrawtransaction", [funding.hex()])

        def expected(amounts):
            # Key hash, script hash, witness v0, witness v1: each address only received, so alone.
            return [[[legacy, amounts[0], "lab"]], [[nested, amounts[1], ""]], [[change, amounts[2]]], [[taproot, amounts[3], ""]]]

        # Paid by others and unconfirmed: not trusted, so listed with 0.
        wait_until(lambda: node.rpc("listaddressgroupings", wallet="g") == expected([0, 0, 0, 0]), what="the unconfirmed groups")
        assert_in("0.00000000", node.cli("-rpcwallet=g", "listaddressgroupings")[1])
        # The block mined just before the call is already counted.
        node.generate(1)
        assert_equal(node.rpc("listaddressgroupings", wallet="g"), expected([1, 2, 3, 4]))
        assert_in("3.00000000", node.cli("-rpcwallet=g", "listaddressgroupings")[1])
        self.grouped = {"legacy": legacy}

    def test_simulation(self):
        node = self.node
        node.rpc("createwallet", ["s"])
        first_address = node.rpc("getnewaddress", wallet="s")
        second_address = node.rpc("getnewaddress", ["back"], wallet="s")
        own, back = self.script_of(first_address, "s"), self.script_of(second_address, "s")
        funding = self.pay(self.coins[1], [(COIN, own)])
        node.rpc("sendrawtransaction", [funding.hex()])
        node.generate(1)
        # A spend of coins[4] waits in the pool.
        pooled = spend(self.coins[4])
        node.rpc("sendrawtransaction", [pooled.hex()])

        before = self.wallet_state()

        def simulate(txs, *rest):
            return node.rpc("simulaterawtransaction", [[tx.hex() for tx in txs], *rest], wallet="s")["balance_change"]

        def refusal(txs):
            return node.rpc_error("simulaterawtransaction", [[tx.hex() for tx in txs]], wallet="s")

        missing = (-8, "One or more transaction inputs are missing or have been spent already")
        assert_equal(node.rpc("simulaterawtransaction", [[]], wallet="s"), {"balance_change": 0})
        assert_in("0.00000000", node.cli("-rpcwallet=s", "simulaterawtransaction", "[]")[1])

        # 1 ZLT of the wallet spent, 0.3 paid back to it.
        spend_own = spending([(funding.txid(), 0)], [(30_000_000, back), (70_000_000 - FEE, P2WSH_OP_TRUE)])
        assert_equal(simulate([spend_own]), -0.7)
        assert_in("-0.70000000", node.cli("-rpcwallet=s", "simulaterawtransaction", json.dumps([spend_own.hex()]))[1])

        # An output of an earlier transaction of the list, never broadcast, is spent by a later one.
        first = self.pay(self.coins[2], [(COIN, own)])
        second = spending([(first.txid(), 0)], [(COIN - FEE, P2WSH_OP_TRUE)])
        assert_equal(simulate([first]), 1)
        assert_equal(simulate([first, second]), 0)
        assert_equal(refusal([second]), missing)
        # Its foreign output subtracts nothing.
        third = spending([(first.txid(), 1)], [(first.outputs[1][0] - FEE, P2WSH_OP_TRUE)])
        assert_equal(simulate([first, third]), 1)
        # A foreign coin changes nothing but must exist.
        assert_equal(simulate([spend(self.coins[3])]), 0)
        assert_equal(refusal([spending([(bytes([0x11]) * 32, 0)], [(1000, P2WSH_OP_TRUE)])]), missing)

        # Raw outputs may hold any value: a sum past the 64-bit range is refused, not wrapped.
        huge = spending([(self.coins[3][0], 0)], [(2**63 - 1, own), (2**63 - 1, own)])
        assert_equal(refusal([huge]), (-8, "Amount out of range"))
        assert_equal(simulate([spending([(self.coins[3][0], 0)], [(2**63 - 1, own)])]), (2**63 - 1) / COIN)

        assert_equal(refusal([spend_own, spend_own]), (-8, "Transaction(s) are spending the same output more than once"))
        assert_equal(refusal([first, second, second]), (-8, "Transaction(s) are spending the same output more than once"))
        # coins[1] was spent by the confirmed funding transaction.
        assert_equal(refusal([spend(self.coins[1])]), missing)
        # coins[4] is spent only in the pool: not detected.
        assert_equal(simulate([spend(self.coins[4], fee=2 * FEE)]), 0)
        assert_equal(node.rpc_error("simulaterawtransaction", [["zz"]], wallet="s"), (-22, "Transaction hex string decoding failure."))
        assert_equal(node.rpc_error("simulaterawtransaction", [[5]], wallet="s"), (-3, "JSON value of type number is not of expected type string"))
        assert_equal(node.rpc_error("simulaterawtransaction", [], wallet="s"), (-3, "JSON value of type null is not of expected type array"))

        # include_watchonly is accepted either way and changes nothing.
        assert_equal(simulate([spend_own], {"include_watchonly": True}), -0.7)
        named = node.rpc("simulaterawtransaction", {"rawtxs": [spend_own.hex()], "include_watchonly": True}, wallet="s")
        assert_equal(named, {"balance_change": -0.7})

        assert_equal(self.wallet_state(), before)
        assert_equal(node.rpc("getrawmempool"), [pooled.txid_hex()])

    def wallet_state(self):
        node = self.node
        labels = node.rpc("listlabels", wallet="s")
        return (node.rpc("getwalletinfo", wallet="s")["txcount"], sorted(node.rpc("getrawmempool")), labels,
                [node.rpc("getaddressesbylabel", [label], wallet="s") for label in labels])

    def test_display_refusals(self):
        node = self.node
        assert_not_in("Examples", node.rpc("help", ["walletdisplayaddress"]))
        assert_equal(node.rpc_error("walletdisplayaddress", ["x"], wallet="g"), (-5, "Invalid address"))
        assert_equal(node.rpc_error("walletdisplayaddress", [self.grouped["legacy"]], wallet="g"),
                     (-1, "There is no ScriptPubKeyManager for this address"))

    def test_display_on_signer(self):
        # The device's descriptors: those of an ordinary wallet, public only.
        descriptors = self.node.rpc("listdescriptors", wallet="g")["descriptors"]

        def wpkh(internal):
            return next(d["desc"] for d in descriptors if d["desc"].startswith("wpkh(") and d["internal"] == internal).split("#")[0]

        answer_path = os.path.join(self.tmpdir, "device_descriptors.json")
        with open(answer_path, "w", encoding="utf-8") as f:
            json.dump({"receive": [wpkh(False)], "internal": [wpkh(True)]}, f)
        signer_arg = f"-signer=/usr/bin/python3 {SIGNER_PROGRAM}"
        node = self.add_node(["-rpcdoccheck", f"-walletdir={os.path.join(self.tmpdir, 'signer_wallets')}"], name="signer")
        os.makedirs(os.path.join(self.tmpdir, "signer_wallets"))

        def run(env, with_signer=True):
            node.start_and_wait([signer_arg] if with_signer else [],
                                env=dict(os.environ, ZELTAR_TEST_SIGNER_DESCRIPTORS=answer_path, **env))

        run({})
        node.rpc("createwallet", {"wallet_name": "ext", "disable_private_keys": True, "external_signer": True, "load_on_startup": True})
        address = node.rpc("getnewaddress", wallet="ext")
        other = node.rpc("getnewaddress", wallet="ext")
        node.stop()

        # Upper case is the same bech32 address; the answer gives the argument as it came.
        given = address.upper()
        cases = [
            ({"ZELTAR_TEST_SIGNER_ADDRESS": address}, {"address": given}),
            ({"ZELTAR_TEST_SIGNER_DISPLAY": "error", "ZELTAR_TEST_SIGNER_ERROR": "Denied"}, (-1, "Signer returned error: Denied")),
            ({"ZELTAR_TEST_SIGNER_DISPLAY": "missing"}, (-1, "Signer did not echo address")),
            ({"ZELTAR_TEST_SIGNER_ADDRESS": other}, (-1, f"Signer echoed unexpected address {other}")),
        ]
        for env, expected in cases:
            run(env)
            if isinstance(expected, dict):
                assert_equal(node.rpc("walletdisplayaddress", [given], wallet="ext"), expected)
            else:
                assert_equal(node.rpc_error("walletdisplayaddress", [given], wallet="ext"), expected)
            node.stop()

        run({"ZELTAR_TEST_SIGNER_ADDRESS": address}, with_signer=False)
        assert_equal(node.rpc_error("walletdisplayaddress", [address], wallet="ext"), (-1, "restart zeltard with -signer=<cmd>"))
        node.stop()


if __name__ == "__main__":
    WalletGroupingsSimulateTest().main()
