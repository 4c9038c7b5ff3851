#!/usr/bin/python3
"""A settings file whose value has a kind its option cannot take (a number where text is expected,
an object for a number, a number for a boolean, a number inside a list) ends the start like any
other refused option: exit 1 with the setting's name, the type error and the file, no exception
report, and the file's values as they were. "lang", which only zeltar-qt reads, does not stop
zeltard."""
import json
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_not_in

CASES = [
    ("proxy", 5, "number"),
    ("dbcache", {"a": 1}, "object"),
    ("listen", 1, "number"),
    ("onlynet", ["ipv4", 4], "number"),
]


class SettingsFileTypesTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        path = os.path.join(node.net_dir, "settings.json")
        os.makedirs(node.net_dir, exist_ok=True)
        for name, value, kind in CASES:
            stored = {name: value}
            with open(path, "w", encoding="utf-8") as f:
                json.dump(stored, f)
            code, _, err = node.run_to_exit()
            assert_equal(code, 1, f"exit code for {stored}")
            assert_equal(err, f'Error: Could not read setting "{name}", JSON value of type {kind} is not of expected type string.\n'
                              f'Settings file "{path}" might be corrupt or invalid.\n', f"standard error for {stored}")
            assert_not_in("EXCEPTION", node.log_text())
            with open(path, encoding="utf-8") as f:
                kept = json.load(f)
            kept.pop("_warning_", None)
            assert_equal(kept, stored, f"the settings file after {stored}")

        with open(path, "w", encoding="utf-8") as f:
            json.dump({"lang": {"x": 1}}, f)
        node.start_and_wait()
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    SettingsFileTypesTest().main()
