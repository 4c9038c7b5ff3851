#!/usr/bin/python3
"""Bootstrap blocks to the registry authority: mined while the chain is below the registry height,
refused by the block rule past it, and the window and address checks in their order."""
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal

AUTHORITY = "ztrt1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnh95pef"
BUILT_IN_AUTHORITY = "zt1q3u5a2xd8g8hpn778m6dt46nl0tqtchhu2lzg5g"
CLOSED_AT_GENESIS = ("Bootstrap window closed: height 0 >= MinerRegistryHeight 0. "
                     "Use zeltar-authority.sh to approve miners normally.")


class RpcGenerateToAuthorityTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rest"], name="authority")
        node.start_and_wait([f"-testminerauthority={AUTHORITY}", "-testminerregistryheight=5"])
        hashes = node.rpc("generatetoauthority", [4])
        assert_equal(len(set(hashes)), 4)
        assert_equal(node.rest_tip(), (4, hashes[-1]))
        for count in (0, -1):
            assert_equal(node.rpc("generatetoauthority", [count]), [])
        assert_equal(node.rpc_error("generatetoauthority", [1, -1]), (-1, "JSON integer out of range"))

        # Height 4 is inside the window; the block at height 5 must pay an approved miner.
        code, message = node.rpc_error("generatetoauthority", [1])
        assert_equal(code, -1)
        if not message.startswith("TestBlockValidity failed: miner-not-permitted"):
            raise TestFailure(f"unexpected refusal: {message!r}")
        assert_equal(node.rest_tip(), (4, hashes[-1]))
        assert_equal(node.stop()[0], 0)

        # The built-in regtest authority is a main-network address: it never decodes here.
        node.start_and_wait()
        assert_equal(node.rpc_error("generatetoauthority", [1]), (-5, "Invalid authority address in chainparams: " + BUILT_IN_AUTHORITY))
        assert_equal(node.rest_tip()[0], 4)
        assert_equal(node.stop()[0], 0)

        # The window check comes before the address is looked at.
        fresh = self.add_node(["-rest", "-testminerregistryheight=0"], name="closed")
        fresh.start_and_wait()
        assert_equal(fresh.rpc_error("generatetoauthority", [1]), (-32600, CLOSED_AT_GENESIS))
        assert_equal(fresh.stop()[0], 0)


if __name__ == "__main__":
    RpcGenerateToAuthorityTest().main()
