#!/usr/bin/python3
"""The wallet never answers a payment the pool refused. Beside a loop of invalidateblock and
reconsiderblock, sendtoaddress and sendall take their anti-fee-sniping lock time from the chain the
node has, not from a last block of the wallet's that has just left it: every answer is an error or
a txid the pool took at the commit, and a payment that runs out of builds says the blocks left. Under -limitclustercount=3, after three chained payments,
sendall refuses a payment that would pass the limit, as send and sendtoaddress do; under
-limitclustersize=1, a payment only its signatures take past the size limit is refused by send and
sendall as by sendtoaddress, never answered as made."""
import re
import time

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.tip_rollbacks import rolling_back_the_tip
from test_framework.util import TestFailure, assert_equal, scaled
from test_framework.wallet_coins import FALLBACK

CALLS = 60
COINS = 80
RPC_WALLET_ERROR = -4
RPC_WALLET_INSUFFICIENT_FUNDS = -6
CLUSTER_MESSAGE = "too many unconfirmed transactions in cluster"


def refused_at_commit(log, wallet):
    """The txids whose last commit the pool refused, with the pool's reasons: a commit holds the
    wallet's lock from its first line through its submission and the refusal's line, and a payment
    built again may be the same transaction, taken the second time."""
    refused = {}
    committing = False
    submitted = None
    for line in log.splitlines():
        if f"[{wallet}] CommitTransaction:" in line:
            committing = True
        elif committing and (m := re.search(rf"\[{wallet}\] Submitting wtx ([0-9a-f]{{64}}) ", line)):
            committing = False
            submitted = m.group(1)
            refused.pop(submitted, None)
        elif m := re.search(rf"\[{wallet}\] CommitTransaction\(\): Transaction cannot be broadcast immediately, (.*)$", line):
            refused[submitted] = m.group(1)
    return refused


class WalletSpendLockTimeTest(FunctionalTest):
    def run_test(self):
        self.beside_reorganisations()
        self.sendall_under_cluster_limit()
        self.signed_past_the_cluster_size()

    def beside_reorganisations(self):
        node = self.add_node(FALLBACK, name="reorg")
        node.start_and_wait()
        node.rpc("createwallet", ["w"])
        node.rpc("createwallet", ["p"])
        node.generate(101 + COINS // 40, node.rpc("getnewaddress", wallet="w"))
        for _ in range(COINS // 40):
            node.rpc("sendmany", ["", {node.rpc("getnewaddress", wallet="p"): 1 for _ in range(40)}], wallet="w")
        # Deep enough that no roll-back below reaches the coins.
        node.generate(10)
        payee = node.rpc("getnewaddress", wallet="w")

        self.log(f"{CALLS} payments beside a loop of invalidateblock and reconsiderblock")
        mark = node.log_mark()
        answered = []
        errors = []
        deadline = time.monotonic() + scaled(120)
        with rolling_back_the_tip(node) as rollbacks:
            for call in range(CALLS):
                if time.monotonic() > deadline:
                    raise TestFailure(f"only {call} payments within the deadline")
                try:
                    if call % 3 == 2:
                        coins = node.rpc("listunspent", [1], wallet="p")[:2]
                        inputs = [{"txid": c["txid"], "vout": c["vout"]} for c in coins]
                        result = node.rpc("sendall", [[payee], None, "unset", None, {"inputs": inputs}], wallet="p")
                        assert_equal(result["complete"], True, "sendall complete")
                        answered.append(("sendall", result["txid"]))
                    else:
                        answered.append(("sendtoaddress", node.rpc("sendtoaddress", [payee, 0.1], wallet="p")))
                except RPCError as e:
                    errors.append((e.code, e.message))
        flips = len(rollbacks)
        node.rpc("syncwithvalidationinterfacequeue")
        refused = refused_at_commit(node.log_since(mark), "p")
        wrong = [(method, txid, refused[txid]) for method, txid in answered if txid in refused]
        self.log(f"{len(answered)} answered, {len(errors)} errors, {len(refused)} refused at the commit, {flips} roll-backs")
        if wrong:
            raise TestFailure(f"{len(wrong)} of {len(answered)} answered txids refused by the pool, e.g. {wrong[:3]}")
        # The coins are deeper than any roll-back: a payment that runs out of builds ran out for its lock time.
        unsettled = [e for e in errors if "kept changing in the mempool" in e[1]]
        if unsettled:
            raise TestFailure(f"{len(unsettled)} refusals blamed the pool for blocks leaving the chain: {unsettled[:2]}")
        if flips == 0 or len(answered) < CALLS // 2:
            raise TestFailure(f"the race did not run: {flips} roll-backs, {len(answered)} answers, errors {errors[:3]}")
        assert_equal(node.stop()[0], 0)

    def sendall_under_cluster_limit(self):
        self.log("sendall after three chained payments under -limitclustercount=3")
        node = self.add_node(FALLBACK + ["-limitclustercount=3"], name="cluster")
        node.start_and_wait()
        node.rpc("createwallet", ["w"])
        node.generate(1, node.rpc("getnewaddress", wallet="w"))
        node.generate(100)
        payee = node.rpc("getnewaddress", wallet="w")
        for _ in range(3):
            node.rpc("sendtoaddress", [payee, 1], wallet="w")
        pool = sorted(node.rpc("getrawmempool"))
        assert_equal(len(pool), 3, "three chained payments pooled")
        mark = node.log_mark()

        code, message = node.rpc_error("send", [{payee: 1}], wallet="w")
        assert_equal((code, message), (RPC_WALLET_ERROR, CLUSTER_MESSAGE), "send")
        code, message = node.rpc_error("sendtoaddress", [payee, 1], wallet="w")
        assert_equal((code, message), (RPC_WALLET_INSUFFICIENT_FUNDS, CLUSTER_MESSAGE), "sendtoaddress")
        code, message = node.rpc_error("sendall", [[payee]], wallet="w")
        assert_equal((code, message), (RPC_WALLET_ERROR, CLUSTER_MESSAGE), "sendall")

        assert_equal(refused_at_commit(node.log_since(mark), "w"), {}, "nothing offered and refused")
        assert_equal(sorted(node.rpc("getrawmempool")), pool, "the pool as it was")
        assert_equal(node.stop()[0], 0)

    def signed_past_the_cluster_size(self):
        self.log("send, sendall and sendtoaddress beside a pooled parent under -limitclustersize=1")
        node = self.add_node(FALLBACK + ["-limitclustersize=1"], name="size")
        node.start_and_wait()
        node.rpc("createwallet", ["w"])
        node.generate(110, node.rpc("getnewaddress", wallet="w"))
        calls = {
            "send": lambda payee: node.rpc_error("send", [{payee: 1.4}], wallet="send"),
            "sendall": lambda payee: node.rpc_error("sendall", [[payee]], wallet="sendall"),
            "sendtoaddress": lambda payee: node.rpc_error("sendtoaddress", [payee, 1.4], wallet="sendtoaddress"),
        }
        for name in calls:
            node.rpc("createwallet", [name])
            node.rpc("sendmany", ["", {node.rpc("getnewaddress", wallet=name): 0.1 for _ in range(15)}], wallet="w")
        node.generate(1)
        # Unsigned, fifteen inputs and the pooled parent fit in 1,000 vbytes; signed, they do not.
        for name in calls:
            node.rpc("sendtoaddress", [node.rpc("getnewaddress", wallet=name), 0.05], wallet=name)
        pool = sorted(node.rpc("getrawmempool"))
        payee = node.rpc("getnewaddress", wallet="w")
        mark = node.log_mark()
        codes = {"send": RPC_WALLET_ERROR, "sendall": RPC_WALLET_ERROR, "sendtoaddress": RPC_WALLET_INSUFFICIENT_FUNDS}
        for name, call in calls.items():
            assert_equal(call(payee), (codes[name], CLUSTER_MESSAGE), name)
            assert_equal(refused_at_commit(node.log_since(mark), name), {}, f"{name}: nothing offered and refused")
        assert_equal(sorted(node.rpc("getrawmempool")), pool, "the pool as it was")
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    WalletSpendLockTimeTest().main()
