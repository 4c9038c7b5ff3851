#!/usr/bin/python3
"""The method groups that start-up registers, as a client sees them in help."""
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in

IPFS_METHODS = [
    "storeipfslink", "getipfslink", "listipfslinks", "removeipfslink",
    "storeipfslinkencrypted", "getipfslinkencrypted", "listipfslinksencrypted", "removeipfslinkencrypted",
    "exportipfspad", "importipfspad", "buildipfscommit", "buildipfscommitencrypted", "buildipfspertxcommit",
    "getipfsstatus", "verifyipfscontent", "pinipfscontent", "unpinipfscontent", "listipfspins", "repinzltsites",
    "ipfsfindproviders", "listipfspending",
]
# Registration order; help lists them by name.
ZLTSITE_METHODS = ["resolvezltsite", "listzltsites", "getzltsitestats", "getmetrics"]
ISO20022_METHODS = [
    "submitiso20022msg", "getiso20022msg", "listiso20022msgs", "getiso20022status", "updateiso20022status",
    "getiso20022stats", "buildisocommit", "registerisoid", "resolveisoid", "reverselookupisoid", "registerschema",
    "resolveschema", "listiso20022chain",
]


def section_methods(listing, heading):
    """The method names help lists under one category heading."""
    section = listing[listing.index("== " + heading + " ==\n"):].split("\n\n")[0].splitlines()[1:]
    return [line.split(" ")[0] for line in section]


class RpcHelpTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        listing = node.rpc("help")
        assert_in("== Control ==", listing)
        # help lists a group's methods by name.
        assert_equal(section_methods(listing, "Ipfs"), sorted(IPFS_METHODS))
        assert_equal(section_methods(listing, "Iso20022"), sorted(ISO20022_METHODS))
        assert_equal(section_methods(listing, "Zltsite"), sorted(ZLTSITE_METHODS))
        assert_equal(node.rpc("help", ["resolvezltsite"]).splitlines()[0], 'resolvezltsite "address"')
        assert_equal(node.rpc("help", ["storeipfslink"]).splitlines()[0].split(" ")[0], "storeipfslink")
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcHelpTest().main()
