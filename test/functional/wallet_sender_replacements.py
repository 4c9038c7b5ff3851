#!/usr/bin/python3
"""A sender may replace a payment as often as it likes; the wallet's work for each replacement stays
the same however many came before. Of a sender's unconfirmed replacements the wallet keeps the most
recent few (the one in the pool among them) and forgets the older ones, so its listings, a reload and
the conflicts each record names stay bounded and true: the pending balance is the pooled
replacement's. A block holding a forgotten replacement brings it back as the payment, the others
then conflicted by that block. The wallet's own replacements (fee bumps) are all kept."""
from test_framework.block_writer import spend_anyone_can_spend
from test_framework.mempool_util import mature_coins, with_sequence
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, wait_until

CHAIN_ARGS = ["-testminerregistryheight=1000000", "-fallbackfee=0.0001"]
REPLACEMENTS = 400
KEPT = 10
RBF_SEQUENCE = 0xFFFFFFFD
FEE_STEP = 200
ZLETTINS = 100_000_000


class SenderReplacementsTest(FunctionalTest):
    def run_test(self):
        node = self.node_with_miner(CHAIN_ARGS)
        node.rpc("createwallet", ["w"])
        address = node.rpc("getnewaddress", wallet="w")
        script = bytes.fromhex(node.rpc("getaddressinfo", [address], wallet="w")["scriptPubKey"])
        txid, index, coin_script, value = mature_coins(node, 1)[0]

        def replacement(n):
            tx = spend_anyone_can_spend([(txid, index, coin_script)], [(value - 1000 - FEE_STEP * n, script)])
            return with_sequence(tx, RBF_SEQUENCE)

        sent = []
        sizes = {}
        for n in range(REPLACEMENTS):
            sent.append(node.rpc("sendrawtransaction", [replacement(n).serialize().hex()]))
            if n + 1 in (REPLACEMENTS // 2, REPLACEMENTS):
                wait_until(lambda: self.listed(node)[0]["txid"] == sent[-1], 60, "the last replacement to reach the wallet")
                sizes[n + 1] = self.check_bounded(node, sent, value - 1000 - FEE_STEP * n)
        if sizes[REPLACEMENTS] > sizes[REPLACEMENTS // 2] * 1.1:
            raise TestFailure(f"the listing grew with the replacements: {sizes}")
        self.log(f"{REPLACEMENTS} replacements: the listing holds {sizes[REPLACEMENTS]} bytes, as at {REPLACEMENTS // 2} ({sizes[REPLACEMENTS // 2]})")

        node.rpc("unloadwallet", ["w"])
        node.rpc("loadwallet", ["w"])
        self.check_bounded(node, sent, value - 1000 - FEE_STEP * (REPLACEMENTS - 1))

        # A block that holds a forgotten replacement: it is the payment now.
        forgotten = REPLACEMENTS // 4
        mined = replacement(forgotten)
        assert_equal(mined.txid_hex(), sent[forgotten])
        assert_equal(sent[forgotten] in {entry["txid"] for entry in self.listed(node)}, False, "it was forgotten")
        node.rpc("generateblock", [node.rpc("getnewaddress", wallet="miner"), [mined.serialize().hex()]])
        wait_until(lambda: node.rpc("gettransaction", [sent[forgotten]], wallet="w")["confirmations"] == 1, 30,
                   "the mined replacement to come back")
        balances = node.rpc("getbalances", wallet="w")["mine"]
        assert_equal(round(balances["trusted"] * ZLETTINS), value - 1000 - FEE_STEP * forgotten)
        assert_equal(balances["untrusted_pending"], 0)
        for entry in self.listed(node):
            if entry["txid"] != sent[forgotten]:
                assert_equal(entry["confirmations"] < 0, True, f"{entry['txid']} is conflicted by the block")
        assert_equal(node.rpc("getrawmempool"), [])

        # The wallet's own replacements stay, every one.
        payment = node.rpc("sendtoaddress", {"address": address, "amount": 1, "replaceable": True}, wallet="miner")
        own = [payment]
        for _ in range(KEPT + 3):
            own.append(node.rpc("bumpfee", [own[-1]], wallet="miner")["txid"])
        for bumped in own:
            node.rpc("gettransaction", [bumped], wallet="miner")
        assert_equal(len(node.rpc("gettransaction", [own[-1]], wallet="miner")["walletconflicts"]), len(own) - 1)

    def listed(self, node):
        return node.rpc("listtransactions", ["*", 100000], wallet="w")[::-1]

    def check_bounded(self, node, sent, pooled_amount):
        """The listing keeps at most KEPT records, the pooled one among them, each naming only
        records the wallet holds; the pending balance is the pooled one's. The listing's size."""
        listed = self.listed(node)
        held = {entry["txid"] for entry in listed}
        if len(listed) > KEPT + 1:
            raise TestFailure(f"{len(listed)} replacements are kept, more than {KEPT + 1}")
        assert_equal(sent[-1] in held, True, "the pooled replacement is kept")
        for entry in listed:
            transaction = node.rpc("gettransaction", [entry["txid"]], wallet="w")
            for conflict in transaction["walletconflicts"]:
                assert_equal(conflict in held, True, f"{entry['txid']} names {conflict}, which the wallet holds")
        balances = node.rpc("getbalances", wallet="w")["mine"]
        assert_equal(round(balances["untrusted_pending"] * ZLETTINS), pooled_amount)
        assert_equal(balances["trusted"], 0)
        return len(repr(listed))


if __name__ == "__main__":
    SenderReplacementsTest().main()
