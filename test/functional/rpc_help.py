#!/usr/bin/python3
"""The method groups that start-up registers, as a client sees them in help."""
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in

IPFS_METHODS = [
    "storeipfslink", "getipfslink", "listipfslinks", "removeipfslink",
    "storeipfslinkencrypted", "getipfslinkencrypted", "listipfslinksencrypted", "removeipfslinkencrypted",
]


class RpcHelpTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        listing = node.rpc("help")
        assert_in("== Control ==", listing)
        section = listing[listing.index("== Ipfs ==\n"):].split("\n\n")[0].splitlines()[1:]
        # help lists a group's methods by name.
        assert_equal([line.split(" ")[0] for line in section], sorted(IPFS_METHODS))
        assert_equal(node.rpc("help", ["storeipfslink"]).splitlines()[0].split(" ")[0], "storeipfslink")
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcHelpTest().main()
