#!/usr/bin/python3
"""estimatesmartfee and estimaterawfee: without history, after rounds of blocks with transactions at
several fee rates, under a raised relay minimum after a restart, and on a node without an estimator."""
from test_framework.block_writer import COIN
from test_framework.mempool_util import P2WSH_OP_TRUE, mature_coins, output_coin, spend
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in

NO_SMART_ESTIMATE = "Insufficient data or no feerate found"
NO_RAW_ESTIMATE = "Insufficient data or no feerate found which meets threshold"
BAD_TARGET = (-8, "Invalid conf_target, must be between 1 and 1008")
HORIZONS = {"short": (0.962, 1), "medium": (0.9952, 2), "long": (0.99931, 24)}
# Fees of a 96-vB spend: about 1 to 20 zlettins per virtual byte.
ROUND_FEES = [96, 192, 288, 480, 768, 960, 1440, 1920]
ROUNDS = 30


def zlettins(amount):
    return round(amount * COIN)


class RpcEstimateFeeTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rpcdoccheck"])
        node.start_and_wait()
        self.test_without_history(node)
        self.test_raw_without_history(node)
        self.build_history(node)
        self.test_with_history(node)
        assert_equal(node.stop()[0], 0)

        # The saved history comes back; a relay minimum above the estimate is the answer.
        node.start_and_wait(["-minrelaytxfee=0.001"])
        result = node.rpc("estimatesmartfee", [2])
        assert_equal(list(result), ["feerate", "blocks"])
        assert_equal(result["feerate"], 0.001)
        assert_equal(node.stop()[0], 0)

        blocks_only = self.add_node(["-blocksonly=1"], name="blocksonly")
        blocks_only.start_and_wait()
        for method in ("estimatesmartfee", "estimaterawfee"):
            assert_equal(blocks_only.rpc_error(method, [6]), (-32603, "Fee estimation disabled"), method)
        assert_equal(blocks_only.stop()[0], 0)

    def test_without_history(self, node):
        result = node.rpc("estimatesmartfee", [6])
        assert_equal(list(result), ["errors", "blocks"])
        assert_equal(result, {"errors": [NO_SMART_ESTIMATE], "blocks": 0})
        for target in (0, -1, 1009):
            assert_equal(node.rpc_error("estimatesmartfee", [target]), BAD_TARGET, target)
        for target in (1, 1008):
            assert_equal(node.rpc("estimatesmartfee", [target])["errors"], [NO_SMART_ESTIMATE], target)
        assert_equal(node.rpc_error("estimatesmartfee", [1.5])[1], "JSON integer out of range")
        assert_equal(node.rpc_error("estimatesmartfee", [6, "fast"]),
                     (-8, 'Invalid estimate_mode parameter, must be one of: "unset", "economical", "conservative"'))
        assert_equal(node.rpc_error("estimatesmartfee", ["6"])[0], -3)
        assert_equal(node.rpc("estimatesmartfee", {"conf_target": 3, "estimate_mode": "conservative"})["errors"], [NO_SMART_ESTIMATE])

    def test_raw_without_history(self, node):
        for target, horizons in ((6, ["short", "medium", "long"]), (12, ["short", "medium", "long"]), (13, ["medium", "long"]),
                                 (48, ["medium", "long"]), (49, ["long"]), (1008, ["long"])):
            result = node.rpc("estimaterawfee", [target])
            assert_equal(list(result), horizons, target)
            for name, horizon in result.items():
                assert_equal(list(horizon), ["decay", "scale", "fail", "errors"], (target, name))
                assert_equal((horizon["decay"], horizon["scale"]), HORIZONS[name], (target, name))
                assert_equal(horizon["errors"], [NO_RAW_ESTIMATE], (target, name))
        default = node.rpc("estimaterawfee", [6])
        for threshold in (0, 1, None, 0.95):
            assert_equal(node.rpc("estimaterawfee", [6, threshold]), default, threshold)
        for threshold in (-0.01, 1.01):
            assert_equal(node.rpc_error("estimaterawfee", [6, threshold]), (-8, "Invalid threshold"), threshold)
        assert_equal(node.rpc_error("estimaterawfee", [1009]), BAD_TARGET)
        assert_equal(node.rpc_error("estimaterawfee", [0]), BAD_TARGET)

        listing = node.rpc("help")
        assert_not_in("estimaterawfee", listing)
        assert "estimatesmartfee conf_target" in listing, listing
        assert_equal(node.rpc("help", ["estimaterawfee"]).splitlines()[0], "estimaterawfee conf_target ( threshold )")

    def build_history(self, node):
        """A fan-out of small coins, then rounds of spends at several fee rates, each round one block."""
        coinbase = mature_coins(node, 1)[0]
        count = len(ROUND_FEES) * ROUNDS
        each = (coinbase[3] - 100_000) // count
        fan_out = spend(coinbase, outputs=[(each, P2WSH_OP_TRUE)] * count)
        node.rpc("sendrawtransaction", [fan_out.hex()])
        node.generate(1)
        coins = [output_coin(fan_out, i) for i in range(count)]
        for round_number in range(ROUNDS):
            for i, fee in enumerate(ROUND_FEES):
                node.rpc("sendrawtransaction", [spend(coins[round_number * len(ROUND_FEES) + i], fee=fee).hex()])
            node.generate(1)
            assert_equal(node.rpc("getrawmempool"), [])

    def test_with_history(self, node):
        min_relay = node.rpc("getmempoolinfo")["minrelaytxfee"]
        economical = node.rpc("estimatesmartfee", [1])
        assert_equal(list(economical), ["feerate", "blocks"])
        assert economical["blocks"] >= 2, economical
        rate = zlettins(economical["feerate"])
        assert_equal(rate / COIN, economical["feerate"])
        assert rate >= zlettins(min_relay), (economical, min_relay)
        code, out, err = node.cli("estimatesmartfee", "1")
        assert_equal(code, 0, err)
        assert_in(f'"feerate": {economical["feerate"]:.8f},', out)
        for params in ([1, None], [1, "ECONOMICAL"], [1, "Unset"], [1, "economical"]):
            assert_equal(node.rpc("estimatesmartfee", params), economical, params)
        conservative = node.rpc("estimatesmartfee", [1, "Conservative"])
        assert conservative["feerate"] >= economical["feerate"], (conservative, economical)
        assert 0.001 > conservative["feerate"], conservative

        raw = node.rpc("estimaterawfee", [2])
        assert_equal(list(raw), ["short", "medium", "long"])
        short = raw["short"]
        assert_equal(list(short)[:4], ["feerate", "decay", "scale", "pass"])
        assert_equal(list(short["pass"]), ["startrange", "endrange", "withintarget", "totalconfirmed", "inmempool", "leftmempool"])
        assert short["pass"]["startrange"] <= zlettins(short["feerate"]) <= short["pass"]["endrange"], short


if __name__ == "__main__":
    RpcEstimateFeeTest().main()
