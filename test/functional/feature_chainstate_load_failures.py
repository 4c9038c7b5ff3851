#!/usr/bin/python3
"""A chain state that does not load: the headless node shows the rebuild question's text, then the
error, and exits 1; the regtest-only answer "yes" rebuilds and serves RPC. Bad chain-state and
block-storage options are refused before any database opens."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in

OPEN_ERROR = "Error opening block database"


class ChainstateLoadFailuresTest(FunctionalTest):
    def run_test(self):
        self.refused_options()
        self.damaged_block_index()

    def refused_options(self):
        node = self.add_node(name="options")
        for args, error in [
            (["-assumevalid=xyz"], "Invalid assumevalid block hash specified (xyz), must be up to 64 hex digits (or 0 to disable)"),
            (["-prune=-1"], "Prune cannot be configured with a negative value."),
        ]:
            code, _, err = node.run_to_exit(args)
            assert_equal((code, err), (1, f"Error: {error}\n"), f"refusal of {args}")
            # Refused while the options are checked: no database, not even the log, exists yet.
            opened = [name for name in ("blocks/index", "chainstate", "minerregistry", "debug.log") if os.path.exists(os.path.join(node.net_dir, name))]
            assert_equal(opened, [], f"opened before the refusal of {args}")

    def damaged_block_index(self):
        node = self.add_node(name="damaged")
        node.start_and_wait()
        assert_equal(node.stop()[0], 0)
        # LevelDB refuses a database whose CURRENT file names no manifest.
        with open(os.path.join(node.net_dir, "blocks", "index", "CURRENT"), "w", encoding="ascii") as f:
            f.write("garbage")

        code, _, err = node.run_to_exit()
        assert_equal(code, 1, "exit code of the failed load")
        # The question's non-interactive text, without a caption, then the error itself.
        assert_equal(err, f"{OPEN_ERROR}.\nPlease restart with -reindex or -reindex-chainstate to recover.\nError: {OPEN_ERROR}\n")

        mark = node.log_mark()
        node.start_and_wait(["-test=reindex_after_failure_noninteractive_yes"])
        log = node.log_since(mark)
        assert_in("Corruption: CURRENT file does not end with newline", log)
        assert_in(f"Wiping LevelDB in {os.path.join(node.net_dir, 'blocks', 'index')}", log)
        assert_in("Block index and chainstate loaded", log)
        assert_equal(node.rpc("getzmqnotifications"), [])
        node.wait_for_log("Reindexing finished", mark)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    ChainstateLoadFailuresTest().main()
