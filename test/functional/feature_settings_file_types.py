#!/usr/bin/python3
"""A settings file whose value has a kind its option cannot take (a number where text is expected,
an object for a number, a number for a boolean, a number inside a list) ends the start like any
other refused option: exit 1 with the setting's name, the type error and the file, no exception
report, and the file byte for byte as the user wrote it. So do "version" and "help", read to answer
a help or version request, and "alertnotify", which start-up reads for the warnings to come.
"lang", which only zeltar-qt reads, does not stop zeltard. A file the node wrote itself still loads
and stays as the node wrote it."""
import json
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_not_in

CASES = [
    ("proxy", 5, "number"),
    ("dbcache", {"a": 1}, "object"),
    ("listen", 1, "number"),
    ("onlynet", ["ipv4", 4], "number"),
    # Read before the node starts, to answer a help or version request.
    ("version", 5, "number"),
    ("version", [1], "array"),
    ("version", {"a": 1}, "object"),
    ("version", 1.5, "number"),
    ("help", 5, "number"),
    ("help-debug", {"a": 1}, "object"),
    # Read only when a warning is raised during block connection, yet refused at start-up.
    ("alertnotify", ["echo hi"], "array"),
]


class SettingsFileTypesTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        path = os.path.join(node.net_dir, "settings.json")
        os.makedirs(node.net_dir, exist_ok=True)
        for name, value, kind in CASES:
            stored = {name: value}
            written = write_settings(path, stored)
            code, _, err = node.run_to_exit()
            assert_equal(code, 1, f"exit code for {stored}")
            assert_equal(err, f'Error: Could not read setting "{name}", JSON value of type {kind} is not of expected type string.\n'
                              f'Settings file "{path}" might be corrupt or invalid.\n', f"standard error for {stored}")
            assert_not_in("EXCEPTION", node.log_text())
            assert_equal(read_bytes(path), written, f"the settings file after {stored}")

        written = write_settings(path, {"lang": {"x": 1}})
        node.start_and_wait()
        assert_equal(node.stop()[0], 0)
        assert_equal(read_bytes(path), written, "the settings file after a start that reads no \"lang\"")

        # Without a file the node writes one, and a setting it stores loads at the next start.
        os.remove(path)
        node.start_and_wait()
        assert_equal(list(json.loads(read_bytes(path))), ["_warning_"])
        assert_equal(node.rpc("createwallet", {"wallet_name": "w", "load_on_startup": True}), {"name": "w"})
        assert_equal(node.stop()[0], 0)
        written = read_bytes(path)
        assert_equal(list(json.loads(written)), ["_warning_", "wallet"])
        node.start_and_wait()
        assert_equal(node.rpc("listwallets"), ["w"])
        assert_equal(node.stop()[0], 0)
        assert_equal(read_bytes(path), written, "the node's own settings file after a start")


def write_settings(path, stored):
    """Writes the file as a user would, compact and without the node's note; returns its bytes."""
    written = json.dumps(stored).encode()
    with open(path, "wb") as f:
        f.write(written)
    return written


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


if __name__ == "__main__":
    SettingsFileTypesTest().main()
