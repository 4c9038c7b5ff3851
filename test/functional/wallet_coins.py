#!/usr/bin/python3
"""The wallet's coins over RPC on a regtest node with SQLite wallets: lockunspent's validation and
effects, locks kept across a restart, listlockunspent's order, listunspent's arguments, selection
and entries, abandontransaction on a replaced incoming transaction, and rescanblockchain's bounds."""
import hashlib
import os

from test_framework.bech32 import OP_TRUE_ADDRESS, REGTEST_HRP, encode_witness_address
from test_framework.p2wpkh import signed_spend, test_key
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, wait_until

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
FEE = 10_000


def wif(key):
    """The regtest WIF text of a compressed key."""
    payload = bytes([0xEF]) + key.secret.to_bytes(32, "big") + b"\x01"
    data = payload + hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]
    number = int.from_bytes(data, "big")
    text = ""
    while number:
        number, digit = divmod(number, 58)
        text = B58[digit] + text
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + text


def zlettins(amount):
    return round(amount * 10 ** 8)


def outpoint(txid, vout):
    return {"txid": txid, "vout": vout}


class WalletCoinsTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        self.node = self.add_node(["-rpcdoccheck", f"-walletdir={self.wallet_dir}"])
        self.node.start_and_wait()
        node = self.node
        node.rpc("createwallet", ["w"])

        # A key of the wallet's own, so the test can sign what the wallet spends.
        self.key = test_key(5)
        self.foreign = test_key(6)
        desc = self.desc(f"wpkh({wif(self.key)})")
        assert node.rpc("importdescriptors", [[{"desc": desc, "timestamp": "now"}]], wallet="w")[0]["success"]
        key_address = encode_witness_address(REGTEST_HRP, 0, self.key.key_hash)
        foreign_address = encode_witness_address(REGTEST_HRP, 0, self.foreign.key_hash)
        self.key_coins = [self.coinbase(block) for block in node.generate(6, key_address)]
        self.foreign_coins = [self.coinbase(block) for block in node.generate(3, foreign_address)]
        node.generate(100)

        # T1 spends the wallet's first coin: half to the wallet, the rest to a foreign key.
        self.addr = node.rpc("getnewaddress", wallet="w")
        txid, value = self.key_coins[0]
        self.t1 = self.send([(txid, value, self.key)], [(value // 2, self.script(self.addr)), (value // 2 - FEE, self.foreign.script)])
        node.generate(1)
        self.wait_synced()

        self.test_lock_validation()
        self.test_lock_effects()
        self.test_lock_order()
        self.test_persistence()
        self.test_listunspent_arguments()
        self.test_listunspent_selection()
        self.test_listunspent_entries()
        self.test_script_entries()
        self.test_reused()
        self.test_rescan()

    def desc(self, text):
        return text + "#" + self.node.rpc("getdescriptorinfo", [text])["checksum"]

    def coinbase(self, block):
        tx = self.node.rpc("getblock", [block, 2])["tx"][0]
        return tx["txid"], zlettins(tx["vout"][0]["value"])

    def script(self, address):
        return bytes.fromhex(self.node.rpc("getaddressinfo", [address], wallet="w")["scriptPubKey"])

    def send(self, coins, outputs):
        """Signs and submits a spend of (txid, value, key) coins at index 0; its txid."""
        tx = signed_spend([(bytes.fromhex(txid)[::-1], 0, value, key) for txid, value, key in coins], outputs)
        return self.node.rpc("sendrawtransaction", [tx.serialize().hex()])

    def wait_synced(self, wallet="w"):
        tip = self.node.rpc("getbestblockhash")
        wait_until(lambda: self.node.rpc("getwalletinfo", wallet=wallet)["lastprocessedblock"]["hash"] == tip, 60,
                   f"{wallet} at the tip")

    def locks(self):
        return self.node.rpc("listlockunspent", wallet="w")

    def lock_error(self, params):
        before = self.locks()
        error = self.node.rpc_error("lockunspent", params, wallet="w")
        assert_equal(self.locks(), before, f"locks after {params}")
        return error

    def restart(self):
        assert_equal(self.node.stop()[0], 0)
        self.node.start_and_wait()
        self.node.rpc("loadwallet", ["w"])

    def test_lock_validation(self):
        self.log("lockunspent validation")
        node = self.node
        held = outpoint(self.key_coins[1][0], 0)
        assert node.rpc("lockunspent", [False, [held]], wallet="w")
        t1 = self.t1
        code, message = self.lock_error([False, [1]])
        assert_equal(code, -3)
        assert_in("expected type object", message)
        cases = [
            ([{"vout": 0}], (-3, "Missing txid")),
            ([{"txid": t1, "vout": "0"}], (-3, "JSON value of type string for field vout is not of expected type number")),
            ([outpoint(t1[:63], 0)], (-8, f"txid must be of length 64 (not 63, for '{t1[:63]}')")),
            ([outpoint("z" * 64, 0)], (-8, f"txid must be hexadecimal string (not '{'z' * 64}')")),
            ([outpoint("00" * 32, -1)], (-8, "Invalid parameter, vout cannot be negative")),
            ([outpoint("00" * 32, 0)], (-8, "Invalid parameter, unknown transaction")),
            ([outpoint(t1, 2)], (-8, "Invalid parameter, vout index out of bounds")),
            ([outpoint(self.key_coins[0][0], 0)], (-8, "Invalid parameter, expected unspent output")),
            ([held], (-8, "Invalid parameter, output already locked")),
            ([outpoint(t1, 0), outpoint(t1, 2)], (-8, "Invalid parameter, vout index out of bounds")),
        ]
        for outputs, expected in cases:
            assert_equal(self.lock_error([False, outputs]), expected, f"lock {outputs}")
        assert_equal(self.lock_error([True, [outpoint(t1, 0)]]), (-8, "Invalid parameter, expected locked output"))
        # Locking again persistently is allowed; the extra member is ignored.
        assert node.rpc("lockunspent", [False, [held], True], wallet="w")
        assert node.rpc("lockunspent", [False, [{"txid": t1, "vout": 0, "x": 1}]], wallet="w")
        assert_equal(sorted(self.locks(), key=lambda o: o["txid"]), sorted([held, outpoint(t1, 0)], key=lambda o: o["txid"]))
        assert node.rpc("lockunspent", [True], wallet="w")
        assert_equal(self.locks(), [])

    def test_lock_effects(self):
        self.log("lockunspent effects")
        node = self.node
        t1 = self.t1
        assert node.rpc("lockunspent", [False, [outpoint(t1, 0), outpoint(t1, 0)]], wallet="w")
        assert_equal(self.locks(), [outpoint(t1, 0)])
        assert node.rpc("lockunspent", [False], wallet="w")
        assert node.rpc("lockunspent", [False, []], wallet="w")
        assert node.rpc("lockunspent", [True, []], wallet="w")
        assert_equal(self.locks(), [outpoint(t1, 0)])
        # An output to a foreign key of a wallet transaction.
        assert node.rpc("lockunspent", [False, [outpoint(t1, 1)]], wallet="w")
        for params in ([], [0], [0, 9999999, [self.addr], True, {"maximumCount": 0}]):
            listed = [(u["txid"], u["vout"]) for u in node.rpc("listunspent", params, wallet="w")]
            assert_not_in((t1, 0), listed, f"listunspent {params}")
        assert node.rpc("lockunspent", [True], wallet="w")
        assert_equal(self.locks(), [])
        assert_in(t1, [u["txid"] for u in node.rpc("listunspent", wallet="w")])

    def test_lock_order(self):
        self.log("listlockunspent order")
        node = self.node
        outputs = [outpoint(self.t1, 1), outpoint(self.t1, 0)] + [outpoint(txid, 0) for txid, _ in self.key_coins[1:]]
        assert node.rpc("lockunspent", [False, outputs[:3]], wallet="w")
        assert node.rpc("lockunspent", [False, outputs[3:], True], wallet="w")
        listed = self.locks()
        assert all(list(entry.keys()) == ["txid", "vout"] for entry in listed)
        assert_equal(listed, sorted(outputs, key=lambda o: (bytes.fromhex(o["txid"])[::-1], o["vout"])))
        assert node.rpc("lockunspent", [True], wallet="w")

    def test_persistence(self):
        self.log("locks across a restart")
        node = self.node
        kept, memory = outpoint(self.t1, 0), outpoint(self.key_coins[2][0], 0)
        assert node.rpc("lockunspent", [False, [kept], True], wallet="w")
        assert node.rpc("lockunspent", [False, [memory]], wallet="w")
        self.restart()
        assert_equal(self.locks(), [kept])

        # Unlocking erases the record, whatever persistent says.
        assert node.rpc("lockunspent", [True, [kept], False], wallet="w")
        self.restart()
        assert_equal(self.locks(), [])

        # A memory-only lock made persistent, then unlocked, stays unlocked.
        assert node.rpc("lockunspent", [False, [memory]], wallet="w")
        assert node.rpc("lockunspent", [False, [memory], True], wallet="w")
        assert node.rpc("lockunspent", [True, [memory]], wallet="w")
        self.restart()
        assert_equal(self.locks(), [])

        assert node.rpc("lockunspent", [False, [kept, memory], True], wallet="w")
        assert node.rpc("lockunspent", [True], wallet="w")
        self.restart()
        assert_equal(self.locks(), [])

    def test_listunspent_arguments(self):
        self.log("listunspent arguments")
        node = self.node
        a = self.addr
        cases = [
            ([1, 9999999, [a, a]], (-8, f"Invalid parameter, duplicated address: {a}")),
            ([1, 9999999, [a, a, "bad"]], (-8, f"Invalid parameter, duplicated address: {a}")),
            ([1, 9999999, [a, "bad", a]], (-5, "Invalid Zeltar address: bad")),
            ([1, 9999999, [], True, {"foo": 1}], (-3, "Unexpected key foo")),
            ([1, 9999999, [], True, {"minimumAmount": None}], (-3, "Amount is not a number or string")),
            ([1, 9999999, [], True, {"minimumAmount": "0.000000001"}], (-3, "Invalid amount")),
            ([1, 9999999, [], True, {"minimumAmount": -1}], (-3, "Amount out of range")),
            ([1, 9999999, [], True, {"maximumCount": "2"}],
             (-3, "JSON value of type string for field maximumCount is not of expected type number")),
        ]
        for params, expected in cases:
            assert_equal(node.rpc_error("listunspent", params, wallet="w"), expected, f"listunspent {params}")
        assert_equal(node.rpc("listunspent", [2, 1], wallet="w"), [])
        assert_equal(node.rpc("listunspent", [-5], wallet="w"), node.rpc("listunspent", [0], wallet="w"))

    def test_listunspent_selection(self):
        self.log("listunspent selection")
        node = self.node
        full = node.rpc("listunspent", wallet="w")
        assert len(full) >= 5
        assert all(1 <= u["confirmations"] <= 9999999 and "ancestorcount" not in u for u in full)
        assert all(u["spendable"] for u in full)

        # An incoming payment in the mempool.
        incoming_addr = node.rpc("getnewaddress", wallet="w")
        txid, value = self.foreign_coins[0]
        self.incoming = self.send([(txid, value, self.foreign)], [(value - FEE, self.script(incoming_addr))])
        wait_until(lambda: any(u["txid"] == self.incoming for u in node.rpc("listunspent", [0], wallet="w")), 60,
                   "the incoming payment listed")
        entry = next(u for u in node.rpc("listunspent", [0], wallet="w") if u["txid"] == self.incoming)
        assert entry["ancestorcount"] >= 1
        assert entry["ancestorsize"] > 0
        assert_equal(entry["ancestorfees"], FEE)
        assert isinstance(entry["ancestorfees"], int)
        assert_equal(entry["safe"], False)
        assert_not_in(self.incoming, [u["txid"] for u in node.rpc("listunspent", [0, 9999999, [], False], wallet="w")])
        # Before any block takes the payment in.
        self.test_abandon()

        # Bounds equal to an output's value keep it.
        full = node.rpc("listunspent", wallet="w")
        t1_value = next(u["amount"] for u in full if u["txid"] == self.t1)
        bounded = node.rpc("listunspent", [1, 9999999, [], True, {"minimumAmount": t1_value, "maximumAmount": t1_value}], wallet="w")
        assert_in(self.t1, [u["txid"] for u in bounded])
        assert all(u["amount"] == t1_value for u in bounded)

        assert_equal(node.rpc("listunspent", [1, 9999999, [], True, {"maximumCount": 2}], wallet="w"), full[:2])
        assert_equal(node.rpc("listunspent", [1, 9999999, [], True, {"maximumCount": 0}], wallet="w"), full)
        assert_equal(node.rpc("listunspent", [1, 9999999, [], True, {"maximumCount": -1}], wallet="w"), full)
        reach = zlettins(full[0]["amount"]) + zlettins(full[1]["amount"])
        assert_equal(node.rpc("listunspent", [1, 9999999, [], True, {"minimumSumAmount": reach / 10 ** 8}], wallet="w"), full[:2])

        # A zero-value output, in a block since the pool refuses it.
        zero_addr = node.rpc("getnewaddress", wallet="w")
        txid, value = self.foreign_coins[1]
        zero_tx = signed_spend([(bytes.fromhex(txid)[::-1], 0, value, self.foreign)],
                               [(0, self.script(zero_addr)), (value - FEE, self.foreign.script)])
        node.rpc("generateblock", [OP_TRUE_ADDRESS, [zero_tx.serialize().hex()]])
        self.wait_synced()
        zero = [u for u in node.rpc("listunspent", [1, 9999999, [zero_addr]], wallet="w")]
        assert_equal([(u["txid"], u["amount"]) for u in zero], [(zero_tx.txid_hex(), 0)])

        # A coinbase 50 deep.
        cb_addr = node.rpc("getnewaddress", wallet="w")
        node.generate(1, cb_addr)
        node.generate(49)
        self.wait_synced()
        assert_equal(node.rpc("listunspent", [1, 9999999, [cb_addr]], wallet="w"), [])
        immature = node.rpc("listunspent", [1, 9999999, [cb_addr], True, {"include_immature_coinbase": True}], wallet="w")
        assert_equal([u["confirmations"] for u in immature], [50])

    def test_listunspent_entries(self):
        self.log("listunspent entries")
        node = self.node
        addresses = [node.rpc("getnewaddress", ["", kind], wallet="w") for kind in ("bech32m", "bech32", "p2sh-segwit", "legacy")]
        node.rpc("setlabel", [addresses[2], "nested"], wallet="w")
        txid, value = self.key_coins[3]
        change = node.rpc("getrawchangeaddress", wallet="w")
        share = (value - FEE) // 5
        funding = self.send([(txid, value, self.key)], [(share, self.script(a)) for a in addresses + [change]])
        node.generate(1)
        self.wait_synced()
        listed = node.rpc("listunspent", [1, 9999999, addresses], wallet="w")
        assert_equal([u["address"] for u in listed], addresses[::-1])
        assert all(u["txid"] == funding for u in listed)
        nested = listed[1]
        assert_equal(list(nested.keys()), ["txid", "vout", "address", "label", "redeemScript", "scriptPubKey", "amount",
                                           "confirmations", "spendable", "solvable", "desc", "parent_descs", "safe"])
        assert_equal(nested["label"], "nested")
        assert_equal(nested["spendable"], True)
        assert_equal(listed[0]["label"], "")
        # A change address has no label.
        unlabelled = node.rpc("listunspent", [1, 9999999, [change]], wallet="w")
        assert_equal([u["txid"] for u in unlabelled], [funding])
        assert_not_in("label", unlabelled[0])
        assert all(len(u["parent_descs"]) == 1 for u in listed)

    def test_script_entries(self):
        self.log("listunspent entries of imported scripts")
        node = self.node
        pub = self.foreign.pubkey.hex()
        descs = [f"wsh(multi(1,{wif(self.key)},{pub}))", f"sh(wsh(multi(1,{wif(self.key)},{pub})))", f"pk({wif(test_key(7))})"]
        requests = [{"desc": self.desc(d), "timestamp": "now"} for d in descs]
        assert all(r["success"] for r in node.rpc("importdescriptors", [requests], wallet="w"))
        wsh_addr, sh_addr = (node.rpc("deriveaddresses", [self.desc(d)])[0] for d in descs[:2])
        bare = bytes([33]) + test_key(7).pubkey + bytes([0xAC])
        txid, value = self.key_coins[4]
        share = (value - FEE) // 3
        funding = self.send([(txid, value, self.key)], [(share, self.script(wsh_addr)), (share, self.script(sh_addr)), (share, bare)])
        node.generate(1)
        self.wait_synced()
        entries = {u["vout"]: u for u in node.rpc("listunspent", wallet="w") if u["txid"] == funding}
        assert_equal(sorted(entries), [0, 1, 2])
        assert_in("witnessScript", entries[0])
        assert_not_in("redeemScript", entries[0])
        assert_in("redeemScript", entries[1])
        assert_in("witnessScript", entries[1])
        assert_equal(entries[0]["witnessScript"], entries[1]["witnessScript"])
        for key in ("address", "label", "redeemScript", "witnessScript"):
            assert_not_in(key, entries[2])
        filtered = node.rpc("listunspent", [1, 9999999, [wsh_addr, sh_addr]], wallet="w")
        assert_equal(sorted(u["vout"] for u in filtered if u["txid"] == funding), [0, 1])

    def test_reused(self):
        self.log("listunspent reused")
        node = self.node
        node.rpc("createwallet", {"wallet_name": "r", "avoid_reuse": True})
        key = test_key(8)
        assert node.rpc("importdescriptors", [[{"desc": self.desc(f"wpkh({wif(key)})"), "timestamp": "now"}]], wallet="r")[0]["success"]
        fresh = node.rpc("getnewaddress", wallet="r")
        txid, value = self.key_coins[5]
        share = (value - FEE) // 3
        fresh_script = bytes.fromhex(node.rpc("getaddressinfo", [fresh], wallet="r")["scriptPubKey"])
        funding = self.send([(txid, value, self.key)], [(share, key.script), (share, key.script), (share, fresh_script)])
        node.generate(1)
        self.wait_synced("r")
        assert all("reused" not in u for u in node.rpc("listunspent", wallet="w"))
        assert all(u["reused"] is False for u in node.rpc("listunspent", wallet="r"))
        # Spending one of the two coins marks the key's address as spent from.
        self.send([(funding, share, key)], [(share - FEE, self.foreign.script)])
        node.generate(1)
        self.wait_synced("r")
        listed = {u["vout"]: u["reused"] for u in node.rpc("listunspent", wallet="r") if u["txid"] == funding}
        assert_equal(listed, {1: True, 2: False})

    def test_abandon(self):
        self.log("abandontransaction")
        node = self.node
        assert_equal(node.rpc_error("abandontransaction", ["00" * 32], wallet="w"), (-5, "Invalid or non-wallet transaction id"))
        assert_equal(node.rpc_error("abandontransaction", [self.t1[:63]], wallet="w"),
                     (-8, f"txid must be of length 64 (not 63, for '{self.t1[:63]}')"))
        not_eligible = (-5, "Transaction not eligible for abandonment")
        assert_equal(node.rpc_error("abandontransaction", [self.t1], wallet="w"), not_eligible)
        assert_equal(node.rpc_error("abandontransaction", [self.incoming], wallet="w"), not_eligible)

        # A conflicting spend with a higher fee takes the incoming payment's place in the pool.
        txid, value = self.foreign_coins[0]
        replacement = self.send([(txid, value, self.foreign)], [(value - 10 * FEE, self.foreign.script)])
        wait_until(lambda: self.incoming not in [u["txid"] for u in node.rpc("listunspent", [0], wallet="w")], 60,
                   "the replaced payment gone from the listing")
        assert_equal(node.rpc("abandontransaction", [self.incoming], wallet="w"), None)
        assert_equal(node.rpc("abandontransaction", [self.incoming], wallet="w"), None)
        node.generate(1)
        self.wait_synced()
        assert_in(replacement, node.rpc("getblock", [node.rpc("getbestblockhash")])["tx"])
        assert_equal(node.rpc_error("abandontransaction", [self.incoming], wallet="w"), not_eligible)

    def test_rescan(self):
        self.log("rescanblockchain bounds")
        node = self.node
        h = node.rpc("getblockcount")
        assert_equal(node.rpc("rescanblockchain", wallet="w"), {"start_height": 0, "stop_height": h})
        assert_equal(node.rpc("rescanblockchain", [h], wallet="w"), {"start_height": h, "stop_height": h})
        assert_equal(node.rpc("rescanblockchain", [5, 5], wallet="w"), {"start_height": 5, "stop_height": 5})
        cases = [
            ([h + 1], (-8, "Invalid start_height")),
            ([-1], (-8, "Invalid start_height")),
            ([5, 4], (-8, "stop_height must be greater than start_height")),
            ([5, h + 1], (-8, "Invalid stop_height")),
            ([5, -1], (-8, "Invalid stop_height")),
        ]
        for params, expected in cases:
            assert_equal(node.rpc_error("rescanblockchain", params, wallet="w"), expected, f"rescanblockchain {params}")

        # T1's block follows the 6 + 3 + 100 blocks mined before it.
        t1_height = 110
        assert_equal(node.rpc("getblock", [node.rpc("getblockhash", [t1_height])])["tx"][1], self.t1)
        last = node.rpc("getwalletinfo", wallet="w")["lastprocessedblock"]
        assert_equal(node.rpc("removeprunedfunds", [self.t1], wallet="w"), None)
        unspent = lambda: [u["txid"] for u in node.rpc("listunspent", wallet="w")]
        assert_not_in(self.t1, unspent())
        node.rpc("rescanblockchain", [t1_height + 1], wallet="w")
        assert_not_in(self.t1, unspent())
        node.rpc("rescanblockchain", [t1_height, t1_height], wallet="w")
        assert_in(self.t1, unspent())
        assert_equal(node.rpc("getwalletinfo", wallet="w")["lastprocessedblock"], last)
        assert_equal(node.rpc("abortrescan", wallet="w"), False)


if __name__ == "__main__":
    WalletCoinsTest().main()
