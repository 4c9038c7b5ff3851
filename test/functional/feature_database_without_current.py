#!/usr/bin/python3
"""A LevelDB database whose CURRENT file is gone is refused, never opened as a new empty database:
for the block index, the chain state and each of the network's own stores, a stopped node with that
file removed does not start, names the directory, and leaves every file of it as it was. The block
index and the chain state add their advice to rebuild with -reindex."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in

REINDEX_ADVICE = "Please restart with -reindex or -reindex-chainstate to recover."
STORES = [
    ("blocks/index", "Error opening block database"),
    ("chainstate", "Error opening coins database"),
    ("minerregistry", None),
    ("ipfslinks", None),
    ("zltsiteidx", None),
    ("iso20022msg", None),
    ("isoidreg", None),
    ("iso20022schema", None),
]


def listing(directory):
    """Each file of the directory with its bytes."""
    files = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            files[name] = f.read()
    return files


class DatabaseWithoutCurrentTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        assert_equal(node.stop()[0], 0)

        for store, open_error in STORES:
            directory = os.path.join(node.net_dir, store)
            current = os.path.join(directory, "CURRENT")
            with open(current, "rb") as f:
                saved = f.read()
            os.remove(current)
            before = listing(directory)
            assert_equal(any(name.startswith("MANIFEST-") for name in before), True, f"{store} holds a manifest")

            mark = node.log_mark()
            code, _, err = node.run_to_exit()
            assert_equal(code, 1, f"exit code with {store} lacking CURRENT")
            message = (f'The database in "{directory}" holds database files but no CURRENT file; it is not opened, so that '
                       "nothing in it is deleted.")
            assert_in(message, node.log_since(mark), f"{store}: logged")
            if open_error:
                assert_equal(err, f"{open_error}.\n{REINDEX_ADVICE}\nError: {open_error}\n", f"{store}: advice")
            else:
                assert_in(message, err, f"{store}: reported")
                assert_not_in("Sanitizer", err)
            assert_in("Shutdown done", node.log_since(mark), f"{store}: shutdown")
            assert_equal(listing(directory), before, f"{store}: files untouched")

            with open(current, "wb") as f:
                f.write(saved)
        self.log(f"refused {len(STORES)} stores without CURRENT, nothing deleted")

        # With every CURRENT back the node starts on its old chain state.
        mark = node.log_mark()
        node.start_and_wait()
        assert_not_in("Wiping LevelDB", node.log_since(mark))
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    DatabaseWithoutCurrentTest().main()
