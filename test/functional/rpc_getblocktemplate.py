#!/usr/bin/python3
"""getblocktemplate on regtest nodes without peers: the request checks, the template of a fresh
node and of one before segregated witness, version bits while a deployment signals and once it is
active, a signet's rule, long polls (answered at once, ended by a new tip, pending at stop),
proposals of known, changed and misplaced blocks, and the help text. On the main network (two nodes
in temporary data directories, loopback only): no template without a peer, nor during the initial
download."""
import os
import threading

from rpc_node import SignetNode
from test_framework.bech32 import OP_TRUE_ADDRESS
from test_framework.block_reader import missing_nonce, read_block, regrind
from test_framework.node import OFFLINE_ARGS, HTTPStatusError, RPCError, TestNode
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, wait_until

HELP_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "rpc_getblocktemplate_help", "getblocktemplate.txt")
SEGWIT = {"rules": ["segwit"]}
SEGWIT_ERROR = (-8, 'getblocktemplate must be called with the segwit rule set (call with {"rules": ["segwit"]})')
SIGNET_ERROR = (-8, 'getblocktemplate must be called with the signet rule set (call with {"rules": ["segwit", "signet"]})')
GENESIS = "7de7a127aa7ba0034f140f716f824a7e8f8beb370bebd2825022ddb7f58e3c3c"
FRESH_KEYS = ["capabilities", "version", "rules", "vbavailable", "vbrequired", "previousblockhash", "transactions", "coinbaseaux",
              "coinbasevalue", "longpollid", "target", "mintime", "mutable", "noncerange", "sigoplimit", "sizelimit", "weightlimit",
              "curtime", "bits", "height", "default_witness_commitment"]


def active_methods(node):
    return [c["method"] for c in node.rpc("getrpcinfo")["active_commands"]]


class PendingCall:
    """One call on a connection of its own, answered (or failed) on a thread."""

    def __init__(self, node, method, params):
        self.outcome = {}

        def run():
            try:
                self.outcome["result"] = node.call(method, params, timeout=300)
            except (ConnectionError, OSError, HTTPStatusError, RPCError) as e:
                self.outcome["error"] = e

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def finish(self, timeout=60):
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise TestFailure("the call never ended")
        return self.outcome


class MainNode(TestNode):
    """A main-network node listening on loopback; it connects only where its arguments say."""

    @property
    def net_dir(self):
        return self.datadir

    def args(self, extra_args=None):
        return [self.binary, f"-datadir={self.datadir}", f"-rpcport={self.rpc_port}", f"-port={self.p2p_port}",
                f"-bind=127.0.0.1:{self.p2p_port}", "-printtoconsole=0", "-minimumchainwork=0xffff"] + \
            list(OFFLINE_ARGS) + self.extra_args + list(extra_args or [])


class RpcGetBlockTemplateTest(FunctionalTest):
    def run_test(self):
        # -rpcdoccheck: every answer must also fit the documented results.
        self.node = self.add_node(["-rpcdoccheck"])
        self.node.start_and_wait()
        self.test_help()
        self.test_fresh_template()
        self.test_request_checks()
        self.test_proposals()
        self.test_long_poll()
        self.test_version_bits()
        self.test_stop_during_long_poll()
        self.test_before_segwit()
        self.test_signet()
        self.test_main_network()

    def template(self, request=None, node=None):
        return (node or self.node).rpc("getblocktemplate", [SEGWIT if request is None else request])

    def test_help(self):
        with open(HELP_FILE, encoding="utf-8") as f:
            assert_equal(self.node.rpc("help", ["getblocktemplate"]), f.read())
        listing = self.node.rpc("help")
        mining = listing[listing.index("== Mining ==\n"):].split("\n\n")[0]
        assert "getblocktemplate" in [line.split(" ")[0] for line in mining.splitlines()[1:]], mining

    def test_fresh_template(self):
        answer = self.template()
        assert_equal(list(answer), FRESH_KEYS)
        expected = {
            "capabilities": ["proposal"], "version": 536870912, "rules": ["csv", "!segwit", "taproot"], "vbavailable": {},
            "vbrequired": 0, "previousblockhash": GENESIS, "transactions": [], "coinbaseaux": {}, "coinbasevalue": 5000000000,
            "target": "7fffff" + "0" * 58, "mintime": 1776990762, "mutable": ["time", "transactions", "prevblock"],
            "noncerange": "00000000ffffffff", "sigoplimit": 80000, "sizelimit": 4000000, "weightlimit": 4000000,
            "bits": "207fffff", "height": 1,
            "default_witness_commitment": "6a24aa21a9ede2f61c3f71d1defd3fa999dfa36953755c690689799962b48bebd836974e8cf9",
        }
        for key, value in expected.items():
            assert_equal(answer[key], value, key)
        assert answer["longpollid"].startswith(GENESIS) and answer["longpollid"][64:].isdigit(), answer["longpollid"]
        assert answer["curtime"] >= answer["mintime"], answer["curtime"]

    def test_request_checks(self):
        node = self.node
        failures = [
            ({}, SEGWIT_ERROR),
            ({"mode": "Template", "rules": ["segwit"]}, (-8, "Invalid mode")),
            ({"mode": 1, "rules": ["segwit"]}, (-8, "Invalid mode")),
            ({"mode": "other"}, (-8, "Invalid mode")),
            ({"rules": "segwit"}, SEGWIT_ERROR),
            ({"rules": ["Segwit"]}, SEGWIT_ERROR),
            ({"rules": [1]}, (-3, "JSON value of type number is not of expected type string")),
        ]
        for request, expected in failures:
            assert_equal(node.rpc_error("getblocktemplate", [request]), expected, repr(request))
        code, message = node.rpc_error("getblocktemplate", ["segwit"])
        assert_equal(code, -3, "a string as the argument")
        assert "is not of expected type object" in message, message
        for request in ({"mode": None, "rules": ["segwit"]}, {"mode": "template", "rules": ["segwit", "segwit"]},
                        {"rules": ["segwit", "csv", "unknown"], "capabilities": ["proposal", 7]}):
            assert_equal(self.template(request)["height"], node.rpc("getblockcount") + 1, repr(request))

    def test_proposals(self):
        node = self.node
        node.generate(2)
        tip = node.rpc("getbestblockhash")
        parent = node.rpc("getblockheader", [tip])["previousblockhash"]

        def unsubmitted(output=OP_TRUE_ADDRESS):
            return read_block(node.rpc("generateblock", [output, [], False])["hex"])

        def propose(block_or_hex):
            data = block_or_hex if isinstance(block_or_hex, str) else block_or_hex.serialize().hex()
            return node.rpc("getblocktemplate", [{"mode": "proposal", "data": data}])

        def on_parent(block):
            block.prev_hash = bytes.fromhex(parent)[::-1]
            return block

        def broken_merkle(block):
            block.merkle = bytes(32)
            return block

        header_only = unsubmitted("raw(51)")
        assert_equal(node.rpc("submitheader", [header_only.header().hex()]), None)
        overpaying = unsubmitted()
        value, script = overpaying.transactions[0].outputs[0]
        overpaying.transactions[0].outputs[0] = (value + 1, script)
        regrind(overpaying, recompute_merkle=True)
        assert_equal(node.rpc("submitblock", [overpaying.serialize().hex()]), "bad-cb-amount")

        cases = [
            ("the tip block", node.rpc("getblock", [tip, 0]), "duplicate"),
            ("a valid block on the tip", unsubmitted(), None),
            ("a nonce that misses the target", missing_nonce(unsubmitted()), None),
            ("merkle root changed", broken_merkle(unsubmitted()), "bad-txnmrklroot"),
            ("a block on the tip's parent", on_parent(unsubmitted()), "inconclusive-not-best-prevblk"),
            ("only its header known", header_only, "duplicate-inconclusive"),
            ("a block that failed", overpaying, "duplicate-invalid"),
        ]
        for what, block, expected in cases:
            assert_equal(propose(block), expected, what)
        assert_equal(node.rpc("getbestblockhash"), tip, "no proposal moved the tip")

        for request, expected in [({"mode": "proposal"}, (-3, "Missing data String key for proposal")),
                                  ({"mode": "proposal", "data": 1}, (-3, "Missing data String key for proposal")),
                                  ({"mode": "proposal", "data": "zz"}, (-22, "Block decode failed")),
                                  ({"mode": "proposal", "data": ""}, (-22, "Block decode failed"))]:
            assert_equal(node.rpc_error("getblocktemplate", [request]), expected, repr(request))

    def test_long_poll(self):
        node = self.node
        current = self.template()
        tip = node.rpc("getbestblockhash")
        parent = node.rpc("getblockheader", [tip])["previousblockhash"]

        # A watched block that is not the tip answers at once, with a template on the tip.
        assert_equal(self.template({"rules": ["segwit"], "longpollid": parent + "0"})["previousblockhash"], tip)

        hash63 = tip[:63]
        assert_equal(node.rpc_error("getblocktemplate", [{"rules": ["segwit"], "longpollid": hash63}]),
                     (-8, f"longpollid must be of length 64 (not 63, for '{hash63}')"))

        # The current id, and a number (the tip and the cached counter), wait until a new tip.
        for longpollid in (current["longpollid"], 7):
            self.template()
            pending = PendingCall(node, "getblocktemplate", [{"rules": ["segwit"], "longpollid": longpollid}])
            wait_until(lambda: "getblocktemplate" in active_methods(node), 30, "the long poll waiting")
            assert not pending.outcome, pending.outcome
            new_tip = node.generate(1)[0]
            outcome = pending.finish()
            assert "result" in outcome, outcome
            assert_equal(outcome["result"]["previousblockhash"], new_tip, repr(longpollid))
            assert outcome["result"]["longpollid"].startswith(new_tip), outcome["result"]["longpollid"]

    def test_version_bits(self):
        node = self.node
        # The test deployment signals in blocks 144 to 287, is locked in from 288 and active from 432.
        node.generate(143 - node.rpc("getblockcount"))
        for request in (SEGWIT, {"rules": ["segwit", "testdummy"]}):
            answer = self.template(request)
            assert_equal(answer["vbavailable"], {"testdummy": 28}, repr(request))
            assert_equal(answer["version"], 805306368, repr(request))
        node.generate(431 - 143)
        for request in (SEGWIT, {"rules": ["segwit", "testdummy"]}):
            answer = self.template(request)
            assert_equal(answer["rules"], ["csv", "!segwit", "taproot", "testdummy"], repr(request))
            assert_equal(answer["vbavailable"], {}, repr(request))
            assert_equal(answer["version"], 536870912, repr(request))

    def test_stop_during_long_poll(self):
        node = self.node
        current = self.template()
        pending = PendingCall(node, "getblocktemplate", [{"rules": ["segwit"], "longpollid": current["longpollid"]}])
        wait_until(lambda: "getblocktemplate" in active_methods(node), 30, "the long poll waiting")
        assert_equal(node.rpc("stop"), "Zeltar Core stopping")
        assert_equal(node.wait_for_exit(), 0)
        outcome = pending.finish()
        error = outcome.get("error")
        if isinstance(error, RPCError):
            assert_equal((error.code, error.message), (-9, "Shutting down"))
        elif error is None:
            raise TestFailure(f"the pending long poll answered {outcome}")

    def test_before_segwit(self):
        node = self.add_node(["-testactivationheight=segwit@10"])
        node.start_and_wait()
        answer = self.template(node=node)
        assert_equal(answer["height"], 1)
        assert_equal((answer["sigoplimit"], answer["sizelimit"], answer["rules"]), (20000, 1000000, ["csv"]))
        assert "weightlimit" not in answer, list(answer)
        assert_equal(node.stop()[0], 0)

    def test_signet(self):
        node = SignetNode(self.binary, os.path.join(self.tmpdir, "signet"))
        self.nodes.append(node)
        node.start_and_wait()
        assert_equal(node.rpc_error("getblocktemplate", [SEGWIT]), SIGNET_ERROR)
        assert_equal(node.rpc_error("getblocktemplate", [{"rules": ["signet"]}]), SEGWIT_ERROR)
        answer = self.template({"rules": ["segwit", "signet"]}, node=node)
        assert_equal(answer["rules"][-1], "!signet")
        assert_equal(answer["signet_challenge"], "51")
        assert_equal(list(answer)[-2:], ["signet_challenge", "default_witness_commitment"])
        assert_equal(node.stop()[0], 0)

    def test_main_network(self):
        first = MainNode(self.binary, os.path.join(self.tmpdir, "main1"), ["-connect=0"])
        self.nodes.append(first)
        first.start_and_wait()
        assert_equal(first.rpc_error("getblocktemplate", [{"mode": "other"}]), (-8, "Invalid mode"))
        assert_equal(first.rpc_error("getblocktemplate", [SEGWIT]), (-9, "Zeltar Core is not connected!"))
        second = MainNode(self.binary, os.path.join(self.tmpdir, "main2"), [f"-connect=127.0.0.1:{first.p2p_port}"])
        self.nodes.append(second)
        second.start_and_wait()
        wait_until(lambda: first.rpc("getconnectioncount") > 0, timeout=60, what="the second main node's connection")
        assert first.rpc("getblockchaininfo")["initialblockdownload"]
        assert_equal(first.rpc_error("getblocktemplate", [SEGWIT]),
                     (-10, "Zeltar Core is in initial sync and waiting for blocks..."))
        assert_equal(first.rpc_error("getblocktemplate", [{"mode": "other"}]), (-8, "Invalid mode"))
        assert_equal(second.stop()[0], 0)
        assert_equal(first.stop()[0], 0)


if __name__ == "__main__":
    RpcGetBlockTemplateTest().main()
