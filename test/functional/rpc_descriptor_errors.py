#!/usr/bin/python3
"""Every method that takes a descriptor answers a text the parser refuses with -5 and a message,
never an empty one: a complete expression followed by more text ("addr(<a>))", "sh(multi(...))}")
is "Invalid descriptor" everywhere, a fault the parser names keeps its own text. A descriptor may
hold private keys, so no refusal quotes it or a key in it: the funding calls' solving data and
importdescriptors name the argument and its position instead. One regtest node with the block
filter index, so the filter scans run too."""
import time

from test_framework.bech32 import OP_TRUE_ADDRESS
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled

KEY = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
TRAILING = [f"addr({OP_TRUE_ADDRESS}))", f"sh(multi(1,{KEY}))}}"]
NAMED_FAULT = ("pkh(xpub)", "pkh(): key 'xpub' is not valid")

# The public descriptor checksum, for the one method that requires it.
INPUT_CHARSET = "0123456789()[],'/*abcdefgh@:$%{}IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~ijklmnopqrstuvwxyzABCDEFGH`#\"\\ "
CHECKSUM_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
GENERATOR = [0xf5dee51989, 0xa9fdca3312, 0x1bab10e32d, 0x3706b1677a, 0x644d626ffd]


def polymod(c, value):
    top = c >> 35
    c = ((c & 0x7ffffffff) << 5) ^ value
    for i, g in enumerate(GENERATOR):
        if (top >> i) & 1:
            c ^= g
    return c


def checksum(text):
    c, group, count = 1, 0, 0
    for char in text:
        position = INPUT_CHARSET.index(char)
        c = polymod(c, position & 31)
        group, count = group * 3 + (position >> 5), count + 1
        if count == 3:
            c, group, count = polymod(c, group), 0, 0
    if count:
        c = polymod(c, group)
    for _ in range(8):
        c = polymod(c, 0)
    c ^= 1
    return "".join(CHECKSUM_CHARSET[(c >> (5 * (7 - i))) & 31] for i in range(8))


class RpcDescriptorErrorsTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-blockfilterindex=1"])
        node.start_and_wait()
        node.generate(1)
        tip = node.rpc("getbestblockhash")
        psbt = node.rpc("createpsbt", [[{"txid": "11" * 32, "vout": 0}], [{"data": "00"}]])
        assert_equal(checksum(f"addr({OP_TRUE_ADDRESS})"), node.rpc("getdescriptorinfo", [f"addr({OP_TRUE_ADDRESS})"])["checksum"],
                     "the test's checksum")

        methods = {
            "generatetodescriptor": lambda desc: [1, desc],
            "getdescriptorinfo": lambda desc: [desc],
            "deriveaddresses": lambda desc: [desc + "#" + checksum(desc)],
            "scantxoutset": lambda desc: ["start", [desc]],
            "scanblocks": lambda desc: ["start", [{"desc": desc}]],
            "getdescriptoractivity": lambda desc: [[tip], [desc]],
            "utxoupdatepsbt": lambda desc: [psbt, [desc]],
            "descriptorprocesspsbt": lambda desc: [psbt, [desc]],
        }
        for method, params in methods.items():
            for desc in TRAILING:
                assert_equal(node.rpc_error(method, params(desc)), (-5, "Invalid descriptor"), f"{method} {desc}")
            desc, message = NAMED_FAULT
            assert_equal(node.rpc_error(method, params(desc)), (-5, message), f"{method} {desc}")
        # generateblock takes an address where the descriptor fails: its own text for neither.
        for desc in TRAILING:
            assert_equal(node.rpc_error("generateblock", [desc, []]), (-5, "Error: Invalid address or descriptor"), desc)
        assert_equal(node.rpc("getblockcount"), 1, "nothing mined by a refused call")
        # The funding methods read descriptors from their solving data, before any coin is chosen.
        node.rpc("createwallet", ["w"])
        raw = node.rpc("createrawtransaction", [[], [{"data": "00"}]])
        solving = lambda desc: {"solving_data": {"descriptors": [desc + "#" + checksum(desc)]}}
        funding = {
            "fundrawtransaction": lambda desc: [raw, solving(desc)],
            "walletcreatefundedpsbt": lambda desc: [[], [{"data": "00"}], 0, solving(desc)],
            "send": lambda desc: [[{"data": "00"}], None, "unset", None, solving(desc)],
        }
        # The descriptors may hold private keys: the message names the argument instead of quoting it.
        options_position = {"fundrawtransaction": 2, "walletcreatefundedpsbt": 4, "send": 5}
        for method, params in funding.items():
            named = f"<argument {options_position[method]} (options.solving_data.descriptors[0]), hidden>"
            for desc, message in [(d, "Invalid descriptor") for d in TRAILING] + [NAMED_FAULT]:
                assert_equal(node.rpc_error(method, params(desc), wallet="w"),
                             (-8, f"Unable to parse descriptor {named}: {message}"), f"{method} {desc}")
        self.private_descriptor_without_checksum(node, raw, options_position)
        methods.update(funding)
        # importdescriptors refuses per request, inside its result.
        for desc, message in [(d, "Invalid descriptor") for d in TRAILING] + [NAMED_FAULT]:
            request = [{"desc": desc + "#" + checksum(desc), "timestamp": "now"}]
            (result,) = node.rpc("importdescriptors", [request], wallet="w")
            assert_equal((result["success"], result["error"]["code"], result["error"]["message"]), (False, -5, message),
                         f"importdescriptors {desc}")
        self.long_echo_among_many_descriptors(node)
        self.many_refused_imports(node)
        self.check_every_method_covered(node, methods)
        self.log(f"{len(methods) + 2} descriptor methods: no empty error message")
        assert_equal(node.stop()[0], 0)

    def private_descriptor_without_checksum(self, node, raw, options_position):
        """The wallet's own private descriptor, its checksum cut off, in each funding call's solving
        data and in importdescriptors: the refusal says what is missing, never the key."""
        private = [d["desc"] for d in node.rpc("listdescriptors", [True], wallet="w")["descriptors"]][0]
        desc = private.split("#")[0]
        key = desc[desc.index("(") + 1:desc.index("/")]
        assert key.startswith("tprv"), desc
        calls = {
            "fundrawtransaction": [raw, {"solving_data": {"descriptors": [desc]}}],
            "walletcreatefundedpsbt": [[], [{"data": "00"}], 0, {"solving_data": {"descriptors": [desc]}}],
            "send": [[{"data": "00"}], None, "unset", None, {"solving_data": {"descriptors": [desc]}}],
        }
        for method, params in calls.items():
            named = f"<argument {options_position[method]} (options.solving_data.descriptors[0]), hidden>"
            assert_equal(node.rpc_error(method, params, wallet="w"), (-8, f"Unable to parse descriptor {named}: Missing checksum"), method)
        # A mistyped key, quoted by the parser: hidden inside importdescriptors' answer too.
        mistyped = desc.replace(key, key[:-1] + ("1" if key[-1] != "1" else "2"))
        (result,) = node.rpc("importdescriptors", [[{"desc": mistyped + "#" + checksum(mistyped), "timestamp": "now"}]], wallet="w")
        assert_equal((result["success"], result["error"]), (False, {"code": -5, "message": f"{desc[:desc.index('(')]}(): key <argument 1 (requests[0].desc), hidden> is not valid"}))

    def long_echo_among_many_descriptors(self, node):
        """A long key quoted back while the scan holds 20,000 other descriptors: each of them was
        searched for across the whole message (and given a mark a character of it), seconds of
        work and a gigabyte for one call. Answered at once, the key hidden."""
        key = "a" * 400_000
        others = [f"addr({i:020d})" for i in range(20_000)]
        started = time.monotonic()
        code, message = node.rpc_error("scantxoutset", ["start", [f"wsh(multi(1,{key}))"] + others])
        took = time.monotonic() - started
        assert_equal(code, -5)
        assert key not in message and "<argument 2 (scanobjects[0]), hidden>" in message, message[:200]
        if took > scaled(2):
            raise TestFailure(f"a long echo among many descriptors took {took:.1f} s")

    def many_refused_imports(self, node):
        """importdescriptors of 20,000 requests that each fail: every refusal looked up the texts of
        all the requests again, minutes of work for one call. Each answered at once, none echoed."""
        requests = [{"desc": f"addr({i:020d})", "timestamp": "now"} for i in range(20_000)]
        started = time.monotonic()
        results = node.rpc("importdescriptors", [requests], wallet="w", timeout=scaled(60))
        took = time.monotonic() - started
        assert_equal({(r["success"], r["error"]["code"], r["error"]["message"]) for r in results}, {(False, -5, "Missing checksum")})
        assert_equal(len(results), len(requests))
        # A look-up per refusal took more than a minute; a loaded or sanitized node needs a few seconds.
        if took > scaled(15):
            raise TestFailure(f"20,000 refused imports took {took:.1f} s")

    def check_every_method_covered(self, node, methods):
        """A method whose help names a descriptor argument must be in the table."""
        listed = [line.split(" ")[0] for line in node.rpc("help").splitlines() if line and not line.startswith("==")]
        hidden = ["generatetodescriptor", "generateblock"]
        takes = [name for name in listed + hidden if "descriptor" in node.rpc("help", [name]).split("Arguments:")[-1].split("Result")[0]]
        # createwallet's "descriptors" is a flag, not a descriptor text; listdescriptors, gethdkeys and
        # createwalletdescriptor take none either (they list or make them).
        # sendall documents the shared solving data but accepts it unread.
        no_text = {"createwallet", "listdescriptors", "gethdkeys", "createwalletdescriptor", "sendall"}
        missing = sorted(set(takes) - set(methods) - {"generateblock", "importdescriptors"} - no_text)
        if missing:
            raise TestFailure(f"descriptor methods without a case: {missing}")


if __name__ == "__main__":
    RpcDescriptorErrorsTest().main()
