#!/usr/bin/python3
"""One log call writes one line of debug.log: a client's text with line feeds, carriage returns or
Unicode line separators in it (a method name refused by -rpcwhitelist, alone or in a batch, and
wallet names) stays inside its own line, escaped, and forges no line; a client's own backslash is
escaped too, so its literal "\\x0a" reads apart from an escaped line feed."""
import base64
import hashlib
import hmac
import http.client
import json
import re

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_not_in, scaled

USER = "watcher"
PASSWORD = "watcher-password"
SALT = "00112233445566778899aabbccddeeff"
FORGED = "x\nFORGED-LINE injected\n2026-01-01T00:00:00Z [warning] forged"
ESCAPED = "x\\x0aFORGED-LINE injected\\x0a2026-01-01T00:00:00Z [warning] forged"
WALLET = "w\r\nFORGED-LINE wallet\n2026-01-01T00:00:00Z [warning] forged"
WALLET_ESCAPED = "w\\x0d\\x0aFORGED-LINE wallet\\x0a2026-01-01T00:00:00Z [warning] forged"
# The text of ESCAPED itself, typed by the client.
LITERAL = ESCAPED
LITERAL_ESCAPED = ESCAPED.replace("\\", "\\x5c")
SEPARATORS = "s\u2028FORGED-LINE ls\u2029FORGED-LINE ps\u0085FORGED-LINE nel"
SEPARATORS_ESCAPED = "s\\u2028FORGED-LINE ls\\u2029FORGED-LINE ps\\u0085FORGED-LINE nel"
# Where the client's text put a line break, the log holds one of these escapes.
ESCAPE_BEFORE_FORGED = re.compile(r"(\\x0a|\\x5cx0a|\\u2028|\\u2029|\\u0085)FORGED-LINE")
# Every line the node writes starts with its timestamp.
LINE_START = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z ")


class LogOneLineTest(FunctionalTest):
    def run_test(self):
        hashed = hmac.new(SALT.encode(), PASSWORD.encode(), hashlib.sha256).hexdigest()
        node = self.add_node([f"-rpcauth={USER}:{SALT}${hashed}", f"-rpcwhitelist={USER}:getblockcount",
                              "-rpcwhitelistdefault=0"])
        node.start_and_wait()
        assert_equal(self.post(node, {"method": "getblockcount", "id": 1})[0], 200, "the listed method")

        rows = [
            ("a refused method", {"method": FORGED, "id": 1}, f"RPC User {USER} not allowed to call method {ESCAPED}", None),
            ("a refused batch member", [{"method": "getblockcount", "id": 1}, {"method": FORGED, "id": 2}],
             f"RPC User {USER} not allowed to call method {ESCAPED}", None),
            # The client's literal text never reads as the escaped line feed.
            ("a method named with literal escapes", {"method": LITERAL, "id": 1},
             f"RPC User {USER} not allowed to call method {LITERAL_ESCAPED}", f"call method {ESCAPED}"),
        ]
        for name, request, expected, absent in rows:
            mark = node.log_mark()
            status, _ = self.post(node, request)
            assert_equal(status, 403, f"{name}: refused")
            node.wait_for_log(f"RPC User {USER} not allowed to call method x", mark)
            self.check_lines(node.log_since(mark), expected, name)
            if absent:
                assert_not_in(absent, node.log_since(mark))

        for name, wallet, expected in [("a wallet name", WALLET, WALLET_ESCAPED),
                                       ("a wallet name with line separators", SEPARATORS, SEPARATORS_ESCAPED)]:
            mark = node.log_mark()
            node.rpc("createwallet", [wallet])
            node.wait_for_log("FORGED-LINE", mark)
            self.check_lines(node.log_since(mark), f"[{expected}]", name)
        assert_equal(node.stop()[0], 0)

    def check_lines(self, text, expected, name):
        # As editors and viewers read it: every Unicode line break ends a line.
        lines = text.splitlines(keepends=True)
        for line in lines:
            if not LINE_START.match(line) or not line.endswith("\n") or "\r" in line:
                raise TestFailure(f"{name}: a line the node did not start: {line!r}")
        if not any(expected in line for line in lines):
            raise TestFailure(f"{name}: no line with {expected!r}")
        forged = [line for line in lines if line.count("FORGED-LINE") != len(ESCAPE_BEFORE_FORGED.findall(line))]
        assert_equal(forged, [], f"{name}: forged lines")
        self.log(f"{name}: {len(lines)} lines, none forged")

    def post(self, node, request):
        auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        connection = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=scaled(30))
        try:
            connection.request("POST", "/", json.dumps(request), {"Authorization": f"Basic {auth}"})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()


if __name__ == "__main__":
    LogOneLineTest().main()
