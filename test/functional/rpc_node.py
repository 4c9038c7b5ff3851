#!/usr/bin/python3
"""The node group on a regtest node: registration and the eight help texts, getmemoryinfo's modes,
logging's category switches and errors, getindexinfo without indexes, the mock clock as debug.log
shows it, mockscheduler's range, echo, echojson and echoipc over JSON-RPC and from zeltar-cli; then
a signet node (its own challenge, no peer ever contacted) that refuses the two clock commands."""
import json
import os

from test_framework.node import OFFLINE_ARGS, TestNode
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, wait_until

HELP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "rpc_node_help")
SHOWN = {"Control": ["getmemoryinfo", "logging"], "Util": ["getindexinfo"]}
HIDDEN = ["setmocktime", "mockscheduler", "echo", "echojson", "echoipc"]
LOCKED_KEYS = ["used", "free", "total", "locked", "chunks_used", "chunks_free"]
TYPE_ERROR = "JSON value of type number is not of expected type string"
MOCKTIME_RANGE = "Mocktime must be in the range [0, 4294960095], not {}."
DELTA_RANGE = "delta_time must be between 1 and 3600 seconds (1 hr)"
BUG_TEXT = 'Internal bug detected: request.params[9].get_str() != "trigger_internal_bug"\n'


def section_methods(listing, heading):
    section = listing[listing.index("== " + heading + " ==\n"):].split("\n\n")[0].splitlines()[1:]
    return [line.split(" ")[0] for line in section]


class SignetNode(TestNode):
    """A node on a signet of its own (challenge OP_TRUE) that never connects anywhere."""

    @property
    def net_dir(self):
        return os.path.join(self.datadir, "signet")

    def args(self, extra_args=None):
        return [self.binary, "-signet", "-signetchallenge=51", f"-datadir={self.datadir}", f"-rpcport={self.rpc_port}",
                f"-port={self.p2p_port}", "-connect=0", "-printtoconsole=0"] + list(OFFLINE_ARGS) + \
            self.extra_args + list(extra_args or [])


class RpcNodeTest(FunctionalTest):
    def run_test(self):
        # -rpcdoccheck: every answer must also fit the method's documented result.
        self.node = self.add_node(["-rpcdoccheck"])
        self.node.start_and_wait()
        self.test_registration_and_help()
        self.test_getmemoryinfo()
        self.test_logging()
        self.test_getindexinfo()
        self.test_setmocktime()
        self.test_mockscheduler()
        self.test_echo()
        assert_equal(self.node.stop()[0], 0)
        self.test_signet_refuses_the_clock_commands()

    def error(self, method, params=None):
        return self.node.rpc_error(method, params)

    def test_registration_and_help(self):
        listing = self.node.rpc("help")
        for heading, methods in SHOWN.items():
            listed = section_methods(listing, heading)
            assert_equal([name for name in listed if name in methods], methods, heading)
        first_words = {line.split(" ")[0] for line in listing.splitlines()}
        for method in HIDDEN:
            assert_not_in(method, first_words, "help listing")
        for method in SHOWN["Control"] + SHOWN["Util"] + HIDDEN:
            with open(os.path.join(HELP_DIR, f"{method}.txt"), encoding="utf-8") as f:
                expected = f.read()
            assert_equal(self.node.rpc("help", [method]), expected, f"help {method}")

    def test_getmemoryinfo(self):
        for params in ([], ["stats"]):
            answer = self.node.rpc("getmemoryinfo", params)
            assert_equal(list(answer), ["locked"])
            assert_equal(list(answer["locked"]), LOCKED_KEYS)
            assert all(isinstance(value, int) and value >= 0 for value in answer["locked"].values()), answer
        report = self.node.rpc("getmemoryinfo", ["mallocinfo"])
        assert report.startswith('<malloc version="1">'), report[:80]
        assert_in("</malloc>", report)
        assert_equal(self.error("getmemoryinfo", ["STATS"]), (-8, "unknown mode STATS"))

    def test_logging(self):
        initial = self.node.rpc("logging")
        names = list(initial)
        assert_equal((len(names), names[0], names[-1]), (30, "addrman", "zmq"))
        assert_equal(names, sorted(names, key=lambda name: name.encode()))
        assert_equal(self.node.rpc("logging"), initial)
        assert_in("The valid logging categories are: " + ", ".join(names) + "\n", self.node.rpc("help", ["logging"]))

        def states(params):
            return set(self.node.rpc("logging", params).values())
        assert_equal(states([["all"]]), {True})
        assert_equal(states([[], ["all"]]), {False})
        for special in ("1", ""):
            assert_equal(states([[special]]), {True}, special)
            assert_equal(states([[], ["all"]]), {False})
        assert_equal(self.node.rpc("logging", [["net"], ["net"]])["net"], False)

        assert_equal(self.error("logging", [["net", "nope"]]), (-8, "unknown logging category nope"))
        after = self.node.rpc("logging")
        assert_equal([name for name, on in after.items() if on], ["net"])
        assert_equal(self.error("logging", [[1]]), (-3, TYPE_ERROR))
        assert_equal(self.node.rpc("logging"), after)
        # The names before the bad element stay applied.
        assert_equal(self.error("logging", [[], ["net", 2]]), (-3, TYPE_ERROR))
        assert_equal(set(self.node.rpc("logging").values()), {False})
        assert_equal(self.error("logging", ["net"])[0], -3)
        self.node.rpc("logging", [[], ["all"]])

    def test_getindexinfo(self):
        assert_equal(self.node.rpc("getindexinfo"), {})
        assert_equal(self.node.rpc("getindexinfo", ["txindex"]), {})

    def log_line_after(self, mark):
        """The first debug.log line that a fresh request writes (the node logs "http" requests)."""
        self.node.rpc("getblockcount")
        wait_until(lambda: "Received a POST request" in self.node.log_since(mark), 30, "a request line in debug.log")
        return next(line for line in self.node.log_since(mark).splitlines() if "Received a POST request" in line)

    def test_setmocktime(self):
        self.node.rpc("logging", [["http"]])
        assert_not_in("(mocktime:", self.log_line_after(self.node.log_mark()))
        assert_equal(self.node.rpc("setmocktime", [2000000000]), None)
        assert_in(" (mocktime: 2033-05-18T03:33:20Z) ", self.log_line_after(self.node.log_mark()))

        for refused in (4294960096, 9223372036, 9223372037):
            assert_equal(self.error("setmocktime", [refused]), (-8, MOCKTIME_RANGE.format(refused)))
        assert_equal(self.error("setmocktime", [-1]), (-8, MOCKTIME_RANGE.format(-1)))
        assert_equal(self.error("setmocktime", [1.5]), (-1, "JSON integer out of range"))
        assert_equal(self.error("setmocktime", ["1"])[0], -3)
        assert_in(" (mocktime: 2033-05-18T03:33:20Z) ", self.log_line_after(self.node.log_mark()))

        # At the latest mock time blocks can still be made, as far ahead of it as validation allows.
        assert_equal(self.node.rpc("setmocktime", [4294960095]), None)
        self.node.generate(12)
        tip = self.node.rpc("getblock", [self.node.rpc("getbestblockhash")])
        assert_equal(4294960095 <= tip["time"] <= 4294967295, True, f"tip time {tip['time']}")
        assert_equal(self.node.rpc("setmocktime", [0]), None)
        assert_not_in("(mocktime:", self.log_line_after(self.node.log_mark()))
        self.node.rpc("logging", [[], ["http"]])

    def test_mockscheduler(self):
        for delta in (0, 3601, -1):
            assert_equal(self.error("mockscheduler", [delta]), (-1, DELTA_RANGE), delta)
        for delta in (1, 3600):
            assert_equal(self.node.rpc("mockscheduler", [delta]), None, delta)

    def test_echo(self):
        values = [1, "a", None, {"x": [1]}]
        assert_equal(self.node.rpc("echo"), [])
        for method in ("echo", "echojson"):
            answer = self.node.rpc(method, values)
            assert_equal(json.dumps(answer), json.dumps(values), method)
        ten = [str(i) for i in range(9)]
        code, message = self.error("echo", ten + ["trigger_internal_bug"])
        assert_equal(code, -1)
        assert message.startswith(BUG_TEXT), message
        assert_equal(self.error("echojson", ten + ["trigger_internal_bug"])[0], -1)
        assert_equal(self.node.rpc("echo", ten[:8] + ["trigger_internal_bug"]), ten[:8] + ["trigger_internal_bug"])
        assert_equal(self.node.rpc("echo", ten + ["Trigger_internal_bug"]), ten + ["Trigger_internal_bug"])
        assert_equal(self.node.rpc("echo", ten + [["trigger_internal_bug"]]), ten + [["trigger_internal_bug"]])
        assert_equal(self.error("echo", ten + ["a", "b"])[0], -1)

        assert_equal(self.node.rpc("echoipc", ["Hello world"]), "Hello world")
        with open(os.path.join(HELP_DIR, "echoipc.txt"), encoding="utf-8") as f:
            assert_equal(self.error("echoipc"), (-1, f.read()))

        # Only the client converts echojson's arguments from JSON text.
        code, out, err = self.node.cli("echo", "1", '{"x":2}')
        assert_equal((code, err, json.loads(out)), (0, "", ["1", '{"x":2}']))
        code, out, err = self.node.cli("echojson", "1", '{"x":2}')
        assert_equal((code, err, json.loads(out)), (0, "", [1, {"x": 2}]))

    def test_signet_refuses_the_clock_commands(self):
        node = SignetNode(self.binary, os.path.join(self.tmpdir, "signet"), ["-debug=http"])
        node.cli_binary = self.cli_binary
        self.nodes.append(node)
        node.start_and_wait()
        assert_equal(node.rpc_error("setmocktime", [1]), (-1, "setmocktime is for regression testing (-regtest mode) only"))
        assert_equal(node.rpc_error("mockscheduler", [1]), (-1, "mockscheduler is for regression testing (-regtest mode) only"))
        mark = node.log_mark()
        node.rpc("getblockcount")
        wait_until(lambda: "Received a POST request" in node.log_since(mark), 30, "a request line in debug.log")
        assert_not_in("(mocktime:", node.log_since(mark))
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcNodeTest().main()
