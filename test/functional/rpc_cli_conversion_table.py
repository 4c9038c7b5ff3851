#!/usr/bin/python3
"""The client's argument-conversion table agrees with the parameters the server registers."""
import os
import re

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

CLIENT_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "rpc", "client.cpp")
ROW = re.compile(r'^\s*\{"([a-z0-9]+)", (\d+), "([A-Za-z0-9_]*)", ConversionMode::(ParseJson|KeepString|JsonElseString)\},$')
JSON_MODES = ("ParseJson", "JsonElseString")
# Text parameters that take any JSON value on the server; only the client decides to convert them.
ANY_VALUE_METHODS = ("echojson",)


def client_rows():
    with open(CLIENT_SOURCE, encoding="utf-8") as source:
        return [(m[1], int(m[2]), m[3], m[4]) for m in map(ROW.match, source) if m]


class RpcCliConversionTableTest(FunctionalTest):
    def run_test(self):
        rows = client_rows()
        assert_equal(len(rows), 359)
        node = self.add_node()
        node.start_and_wait()
        server = {(method, position, name): takes_text
                  for method, position, name, takes_text in node.rpc("help", ["dump_all_command_conversions"])}
        registered = {method for method, _, _ in server}
        client = {(method, position, name): mode for method, position, name, mode in rows}
        mismatches = []
        for key, takes_text in sorted(server.items()):
            if not takes_text and client.get(key) not in JSON_MODES:
                mismatches.append(f"server parameter {key} takes JSON, client row: {client.get(key)}")
        unchecked = set()
        for method, position, name, mode in rows:
            if method not in registered:
                unchecked.add(method)
                continue
            takes_text = server.get((method, position, name))
            if takes_text is None:
                mismatches.append(f"client row {(method, position, name)} names no server parameter")
            elif mode == "ParseJson" and takes_text and method not in ANY_VALUE_METHODS:
                mismatches.append(f"client row {(method, position, name)} parses JSON for a text parameter")
            elif mode == "KeepString" and not takes_text:
                mismatches.append(f"client row {(method, position, name)} keeps a string for a JSON parameter")
        self.log(f"not yet checked (not registered by this server): {', '.join(sorted(unchecked))}")
        assert_equal(mismatches, [])
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcCliConversionTableTest().main()
