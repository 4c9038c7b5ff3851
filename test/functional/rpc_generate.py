#!/usr/bin/python3
"""Blocks mined on demand over RPC: the help listing, generatetoaddress to the harness's address with
the chain read back over REST, named and positional calls, descriptors and the replaced generate."""
import re

from test_framework.bech32 import OP_TRUE_ADDRESS, OP_TRUE_WITNESS_PROGRAM, encode_witness_address
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, assert_not_in

HIDDEN = ["generatetoaddress", "generatetodescriptor", "generate"]


def section(listing, heading):
    return listing[listing.index("== " + heading + " ==\n"):].split("\n\n")[0].splitlines()[1:]


class RpcGenerateTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rest"])
        node.start_and_wait()

        listing = node.rpc("help")
        assert_in("generatetoauthority nblocks ( maxtries )", section(listing, "Mining"))
        for method in HIDDEN:
            assert_not_in(method + " ", listing, "general help")
        assert_equal(node.rpc("help", ["generatetoaddress"]).splitlines()[0], "generatetoaddress nblocks \"address\" ( maxtries )")

        hashes = node.generate(10)
        assert_equal(len(hashes), 10)
        assert_equal(len(set(hashes)), 10)
        for block_hash in hashes:
            if not re.fullmatch("[0-9a-f]{64}", block_hash):
                raise TestFailure(f"not a block hash: {block_hash!r}")
        assert_equal(node.rest_tip(), (10, hashes[-1]))
        assert_equal(len(node.generate(150)), 150)
        assert_equal(node.rest_tip()[0], 160)

        # Named arguments land where the positional ones do.
        named = node.rpc("generatetoaddress", {"nblocks": 1, "address": OP_TRUE_ADDRESS})
        assert_equal(node.rest_tip(), (161, named[0]))
        assert_equal(node.rpc("generatetoaddress", {"address": OP_TRUE_ADDRESS, "nblocks": 0}), [])
        assert_equal(node.rpc("generatetoaddress", [1, OP_TRUE_ADDRESS, 0]), [])

        main_network = encode_witness_address("zt", 0, OP_TRUE_WITNESS_PROGRAM)
        assert_equal(node.rpc_error("generatetoaddress", [1, main_network]), (-5, "Error: Invalid address"))

        by_descriptor = node.rpc("generatetodescriptor", [1, "raw(51)"])
        by_name = node.rpc("generatetodescriptor", {"num_blocks": 1, "descriptor": f"addr({OP_TRUE_ADDRESS})"})
        assert_equal(node.rest_tip(), (163, by_name[0]))
        assert_equal(len(by_descriptor), 1)
        assert_equal(node.rpc_error("generatetodescriptor", {"num_blocks": 1, "descriptor": "raw(51)", "maxtries": -1}),
                     (-1, "JSON integer out of range"))

        code, message = node.rpc_error("generate", [])
        assert_equal(code, -32601)
        assert_in("has been replaced by the -generate cli option. Refer to -help for more information.", message)
        assert_equal(message, node.rpc("help", ["generate"]))
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcGenerateTest().main()
