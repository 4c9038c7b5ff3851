#!/usr/bin/python3
"""sendall on SQLite wallets of regtest nodes: a sweep pays exactly its estimated size fee and
shares the rest, the refusals in the order the checks run, which coins are listed and which only
spent when named, the maximum fee counted with the bump fee of unconfirmed parents, recipients
matched to their outputs by destination whatever the address text, and the in-memory coin locks
that outlast a signing device's refusal."""
import os

from test_framework.signer import TestSigner
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal
from test_framework.wallet_coins import COIN, confirmed_total, pay_new_addresses, zlettins

FALLBACK = ["-fallbackfee=0.0002"]
MAX_FEE = 20000
POOL_TOO_LOW = "Total value of UTXO pool too low to pay for transaction. Try using lower feerate or excluding uneconomic UTXOs with 'send_max' option."


def amount_text(value):
    return f"{value // COIN}.{value % COIN:08d}"


class WalletSendAllTest(FunctionalTest):
    def run_test(self):
        self.node = self.start_node("main", ["-mintxfee=0.00002"] + FALLBACK)
        node = self.node
        node.rpc("createwallet", ["w"])
        node.rpc("createwallet", ["other"])
        node.generate(120, node.rpc("getnewaddress", wallet="w"))
        self.test_sweeps_exactly()
        self.test_refusals()
        self.test_coin_rules()
        self.test_avoid_reuse()
        # Without a fallback fee, with a low fee ceiling and no dust limit.
        self.limited = self.start_node("limited", [f"-maxtxfee={amount_text(MAX_FEE)}", "-dustrelayfee=0"])
        self.test_maximum_fee()
        self.test_matches_by_destination(self.limited)
        self.test_matches_by_destination(self.node)
        self.test_locks_outlast_a_failed_signature()

    def start_node(self, name, args):
        wallet_dir = os.path.join(self.tmpdir, name + "_wallets")
        os.makedirs(wallet_dir)
        node = self.add_node(["-rpcdoccheck", "-txindex", f"-walletdir={wallet_dir}"] + args, name=name)
        node.start_and_wait()
        return node

    def outside(self, node=None):
        return (node or self.node).rpc("getnewaddress", wallet="other")

    def fund(self, wallet, *amounts, node=None, source="w", mine=True):
        """Coins of exactly these amounts in wallet, from source; their outpoints."""
        node = node or self.node
        coins = [{"txid": coin["txid"], "vout": coin["vout"]} for coin in pay_new_addresses(node, wallet, amounts, source)]
        if mine:
            node.generate(1)
        return coins

    def coins_total(self, wallet):
        return confirmed_total(self.node, wallet)

    def preview(self, wallet, recipients, node=None, **options):
        """The decoded sweep, built and signed but neither stored nor relayed."""
        node = node or self.node
        result = node.rpc("sendall", {"recipients": recipients, "options": dict(options, add_to_wallet=False)}, wallet=wallet)
        assert_equal(result["complete"], True)
        return node.rpc("decoderawtransaction", [result["hex"]])

    def spent_coins(self, decoded):
        return {(v["txid"], v["vout"]) for v in decoded["vin"]}

    def values(self, decoded):
        return {o["scriptPubKey"]["address"]: zlettins(o["value"]) for o in decoded["vout"]}

    def input_total(self, decoded, node=None):
        node = node or self.node
        return sum(zlettins(node.rpc("getrawtransaction", [v["txid"], True])["vout"][v["vout"]]["value"]) for v in decoded["vin"])

    def test_sweeps_exactly(self):
        node = self.node
        self.log("a sweep: one output, no change, the estimated size fee")
        node.rpc("createwallet", ["s1"])
        self.fund("s1", 1.0, 2.0, 0.3)
        total = self.coins_total("s1")
        a = self.outside()
        result = node.rpc("sendall", {"recipients": [a], "fee_rate": 7}, wallet="s1")
        assert_equal(list(result), ["txid", "complete"])
        tx = node.rpc("getrawtransaction", [result["txid"], True])
        assert_equal([o["scriptPubKey"]["address"] for o in tx["vout"]], [a])
        fee = total - zlettins(tx["vout"][0]["value"])
        assert_equal(fee, zlettins(node.rpc("getmempoolentry", [result["txid"]])["fees"]["base"]))
        # 7 zlet/vB of the estimate, which the signed transaction does not exceed.
        assert_equal(fee % 7, 0)
        assert tx["vsize"] <= fee // 7 <= tx["vsize"] + len(tx["vin"]), (tx["vsize"], fee)
        node.generate(1)
        assert_equal(self.coins_total("s1"), 0)
        self.swept = tx["vin"][0]

        self.log("shares: the first recipient without amount takes the leftover; fixed amounts are kept")
        node.rpc("createwallet", ["s2"])
        self.fund("s2", 1.0, 1.0)
        a, b, c = self.outside(), self.outside(), self.outside()
        differing = None
        for step in range(200):
            decoded = self.preview("s2", [a, b], fee_rate=f"3.{step:03d}")
            values = self.values(decoded)
            assert 0 <= values[a] - values[b] <= 1, values
            if values[a] != values[b]:
                differing = values
                break
        assert differing is not None, "no odd remainder met"
        decoded = self.preview("s2", [{c: 0.25}, a], fee_rate=3)
        values = self.values(decoded)
        assert_equal(values[c], zlettins(0.25))
        assert_equal((self.input_total(decoded) - sum(values.values())) % 3, 0)

    def test_refusals(self):
        node = self.node
        self.log("refusals in the order the checks run")
        node.rpc("createwallet", ["r"])
        coins = self.fund("r", 1.0, 1.0)
        total = self.coins_total("r")
        a, b = self.outside(), self.outside()
        foreign = self.fund("other", 0.5)[0]
        swept = {"txid": self.swept["txid"], "vout": self.swept["vout"]}

        # The remainder of {b: 0.1} plus a at 5 zlet/vB, so fixed amounts can be set around it.
        base = self.values(self.preview("r", [{b: 0.1}, a], fee_rate=5))[a]
        fixed = zlettins(0.1) + base

        cases = [
            ([{a: 1}], {}, (-8, "Must provide at least one address without a specified amount")),
            ([a, {a: 0.1}], {}, (-8, f"Invalid parameter, duplicated address: {a}")),
            ([a], {"inputs": [coins[0]], "send_max": False}, (-8, "Cannot combine send_max with specific inputs.")),
            ([a], {"inputs": [coins[0]], "minconf": 0}, (-8, "Cannot combine minconf or maxconf with specific inputs.")),
            ([a], {"minconf": -1}, (-8, "Invalid minconf (minconf cannot be negative): -1")),
            ([a], {"maxconf": -1}, (-8, "maxconf can't be lower than minconf: -1 < 0")),
            ([a], {"inputs": []}, (-6, POOL_TOO_LOW)),
            ([a], {"inputs": [foreign]}, (-8, f"Input not found. UTXO ({foreign['txid']}:{foreign['vout']}) is not part of wallet.")),
            ([{b: amount_text(total + 1)}, a], {"fee_rate": 5}, (-6, "Assigned more value to outputs than available funds.")),
            ([{b: amount_text(fixed + 1)}, a], {"fee_rate": 5}, (-6, "Insufficient funds for fees after creating specified outputs.")),
            ([{b: 0.000001}, a], {"fee_rate": 5}, (-8, f"Specified output amount to {b} is below dust threshold.")),
            ([{b: amount_text(fixed - 100)}, a], {"fee_rate": 5}, (-6, "Dynamically assigned remainder results in dust output.")),
        ]
        for recipients, options, expected in cases:
            assert_equal(node.rpc_error("sendall", {"recipients": recipients, "options": options}, wallet="r"), expected, (recipients, options))
        # The swept wallet's own coin, spent by the sweep.
        assert_equal(node.rpc_error("sendall", {"recipients": [a], "options": {"inputs": [swept]}}, wallet="s1"),
                     (-8, f"Input not available. UTXO ({swept['txid']}:{swept['vout']}) was already spent."))
        # The exact fixed amount leaves the dust-free remainder of the preview.
        assert_equal(self.values(self.preview("r", [{b: amount_text(fixed - 1000)}, a], fee_rate=5))[a], 1000)

        code, message = node.rpc_error("sendall", {"recipients": [a], "fee_rate": 0.05}, wallet="r")
        assert_equal(code, -8)
        head = "Fee rate (0.050 zlet/vB) is lower than the minimum fee rate setting (2.000 zlet/vB).\nConsider modifying -mintxfee (2.000 zlet/vB) or -minrelaytxfee ("
        assert message.startswith(head) and message.endswith(" zlet/vB)."), message
        assert_equal(node.rpc("getrawmempool"), [])

    def test_coin_rules(self):
        node = self.node
        self.log("coins listed and coins spent only when named")
        node.rpc("createwallet", ["c"])
        locked, free = self.fund("c", 1.0, 2.0)
        node.rpc("send", {"outputs": {self.outside(): 0.1}, "options": {"inputs": [locked], "add_to_wallet": False, "lock_unspents": True}}, wallet="c")
        coinbase_block = node.generate(1, node.rpc("getnewaddress", wallet="c"))[0]
        coinbase = {"txid": node.rpc("getblock", [coinbase_block])["tx"][0], "vout": 0}
        # An unconfirmed payment from another wallet, and unconfirmed change of this one.
        self.fund("c", 0.5, mine=False)
        change_tx = node.rpc("send", {"outputs": {self.outside(): 0.3}, "options": {"inputs": [free]}, "fee_rate": 2}, wallet="c")["txid"]
        change = next({"txid": change_tx, "vout": o["n"]} for o in node.rpc("getrawtransaction", [change_tx, True])["vout"]
                      if node.rpc("getaddressinfo", [o["scriptPubKey"]["address"]], wallet="c")["ismine"])
        a = self.outside()

        listed = self.spent_coins(self.preview("c", [a]))
        assert_equal(listed, {(change["txid"], change["vout"])})
        for named in (locked, coinbase):
            assert_equal(self.spent_coins(self.preview("c", [a], inputs=[named])), {(named["txid"], named["vout"])})

        self.log("replaceable false and a lock time: final sequences, the lock time as given")
        decoded = self.preview("c", [a], replaceable=False, locktime=5)
        assert_equal((decoded["locktime"], [v["sequence"] for v in decoded["vin"]]), (5, [0xFFFFFFFF]))
        decoded = self.preview("c", [a])
        assert_equal([v["sequence"] for v in decoded["vin"]], [0xFFFFFFFD])
        node.generate(1)

    def test_avoid_reuse(self):
        node = self.node
        self.log("with avoid_reuse, coins on used addresses stay unless named; without it they are swept")
        for flag in (True, False):
            name = f"reuse_{flag}"
            node.rpc("createwallet", {"wallet_name": name, "avoid_reuse": flag})
            address = node.rpc("getnewaddress", wallet=name)
            first = node.rpc("send", {"outputs": {address: 1.0}, "fee_rate": 2}, wallet="w")["txid"]
            node.generate(1)
            vout = next(o["n"] for o in node.rpc("getrawtransaction", [first, True])["vout"] if o["scriptPubKey"].get("address") == address)
            # Spending from the address makes it used; the change goes elsewhere.
            node.rpc("send", {"outputs": {self.outside(): 0.2}, "options": {"inputs": [{"txid": first, "vout": vout}]}, "fee_rate": 2}, wallet=name)
            second = node.rpc("send", {"outputs": {address: 0.7}, "fee_rate": 2}, wallet="w")["txid"]
            node.generate(1)
            reused = next((second, o["n"]) for o in node.rpc("getrawtransaction", [second, True])["vout"] if o["scriptPubKey"].get("address") == address)
            swept = self.spent_coins(self.preview(name, [self.outside()]))
            assert_equal(reused in swept, not flag)
            assert_equal(len(swept), 1 if flag else 2)
            named = self.preview(name, [self.outside()], inputs=[{"txid": reused[0], "vout": reused[1]}])
            assert_equal(self.spent_coins(named), {reused})

    def test_maximum_fee(self):
        node = self.limited
        self.log("the fee ceiling counts the bump fee of an unconfirmed parent; equal to it passes")
        node.rpc("createwallet", ["w"])
        node.rpc("createwallet", ["other"])
        assert_equal(node.rpc_error("sendall", [[self.outside(node)]], wallet="w"),
                     (-4, "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee."))
        node.generate(101, node.rpc("getnewaddress", wallet="w"))
        node.rpc("createwallet", ["m"])
        self.fund("m", 1.0, node=node)
        # A parent at 1 zlet/vB whose change the sweep spends: at 100 zlet/vB the size fee is far
        # below the ceiling, with the bump fee far above it.
        node.rpc("send", {"outputs": {self.outside(node): 0.1}, "fee_rate": 1}, wallet="m")
        pool = node.rpc("getrawmempool")
        a = self.outside(node)
        size = self.preview("m", [a], node=node, fee_rate=1)
        size_fee = 100 * size["vsize"]
        assert size_fee < MAX_FEE, size_fee
        assert_equal(node.rpc_error("sendall", {"recipients": [a], "fee_rate": 100}, wallet="m"),
                     (-4, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"))
        assert_equal(node.rpc("getrawmempool"), pool)

        node.generate(1)
        # At 1 zlet/vB the fee is the estimated size itself; rates from it hit the ceiling exactly.
        swept = self.preview("m", [a], node=node, fee_rate=1)
        estimate = self.input_total(swept, node) - sum(zlettins(o["value"]) for o in swept["vout"])
        at_ceiling = MAX_FEE * 1000 // estimate
        decoded = self.preview("m", [a], node=node, fee_rate=f"{at_ceiling // 1000}.{at_ceiling % 1000:03d}")
        assert_equal(self.input_total(decoded, node) - sum(zlettins(o["value"]) for o in decoded["vout"]), MAX_FEE)
        above = at_ceiling + 1
        assert_equal(node.rpc_error("sendall", {"recipients": [a], "fee_rate": f"{above // 1000}.{above % 1000:03d}"}, wallet="m"),
                     (-4, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"))

    def test_matches_by_destination(self, node):
        self.log("an upper-case address finds its output" + (" at a dust rate of 0" if node is self.limited else ""))
        name = "upper"
        node.rpc("createwallet", [name])
        self.fund(name, 1.0, 1.0, node=node, source="w")
        a, b = self.outside(node), self.outside(node)
        decoded = self.preview(name, [a.upper(), b], node=node, fee_rate=3)
        values = self.values(decoded)
        assert_equal(sorted(values), sorted([a, b]))
        assert 0 <= values[a] - values[b] <= 1, values
        fee = self.input_total(decoded, node) - values[a] - values[b]
        assert_equal(fee % 3, 0)
        assert decoded["vsize"] <= fee // 3 <= decoded["vsize"] + len(decoded["vin"]), (decoded["vsize"], fee)
        fixed = self.values(self.preview(name, [{a.upper(): 0.25}, b], node=node, fee_rate=3))
        assert_equal(fixed[a], zlettins(0.25))

    def test_locks_outlast_a_failed_signature(self):
        node = self.node
        self.log("lock_unspents: a device that declines to sign leaves the coins locked until a reload")
        device = TestSigner(self.tmpdir)
        node.stop()
        device.start(node, sign=False)
        for name in ("w", "other"):
            node.rpc("loadwallet", [name])
        node.rpc("createwallet", {"wallet_name": "ext", "disable_private_keys": True, "external_signer": True})
        node.rpc("send", {"outputs": {device.address: 1.0}, "fee_rate": 2}, wallet="w")
        node.generate(1)
        request = {"recipients": [self.outside()], "options": {"lock_unspents": True}}
        declined = node.rpc_error("sendall", request, wallet="ext")
        assert declined[0] != -6, declined
        assert_equal(node.rpc("getrawmempool"), [])
        assert_equal(node.rpc_error("sendall", request, wallet="ext"), (-6, POOL_TOO_LOW))
        node.rpc("unloadwallet", ["ext"])
        node.rpc("loadwallet", ["ext"])
        assert_equal(node.rpc_error("sendall", request, wallet="ext"), declined)


if __name__ == "__main__":
    WalletSendAllTest().main()
