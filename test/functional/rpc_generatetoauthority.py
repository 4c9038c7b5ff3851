#!/usr/bin/python3
"""Bootstrap blocks to the registry authority: mined while the chain is below the registry height,
refused by the block rule past it, and the window and address checks in their order; the built-in
authority, whose text carries the main network's prefix, works on regtest; and the operator's road
on a test network: the authority approves a miner on chain, whose blocks are then accepted past the
registry height while others are refused."""
from test_framework.bech32 import encode_witness_address
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal

AUTHORITY = "ztrt1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnh95pef"
BUILT_IN_AUTHORITY_SCRIPT = "00148f29d519a741ee19fbc7de9abaea7f7ac0bc5efc"
# The key of secret 1 and its regtest witness address.
HELD_AUTHORITY_WIF = "cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA"
HELD_AUTHORITY = "ztrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kwwjp8g"
APPROVED_KEY_HASH = bytes(range(0x40, 0x54))
APPROVED = encode_witness_address("ztrt", 0, APPROVED_KEY_HASH)
UNAPPROVED = encode_witness_address("ztrt", 0, bytes(range(0x60, 0x74)))
REGISTRY_HEIGHT = 110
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

        self.test_built_in_authority()
        self.test_on_chain_approval()

        # The window check comes before the address is looked at.
        fresh = self.add_node(["-rest", "-testminerregistryheight=0"], name="closed")
        fresh.start_and_wait()
        assert_equal(fresh.rpc_error("generatetoauthority", [1]), (-32600, CLOSED_AT_GENESIS))
        assert_equal(fresh.stop()[0], 0)


    def coinbase_script(self, node, block_hash):
        block = node.rpc("getblock", [block_hash, 2])
        return block["tx"][0]["vout"][0]["scriptPubKey"]["hex"]

    def test_built_in_authority(self):
        node = self.add_node(["-rest", "-testminerregistryheight=5"], name="builtin")
        node.start_and_wait()
        hashes = node.rpc("generatetoauthority", [4])
        assert_equal(node.rest_tip(), (4, hashes[-1]))
        assert_equal([self.coinbase_script(node, h) for h in hashes], [BUILT_IN_AUTHORITY_SCRIPT] * 4)
        assert_equal(node.stop()[0], 0)

    def test_on_chain_approval(self):
        node = self.add_node(["-rest", f"-testminerauthority={HELD_AUTHORITY}", f"-testminerregistryheight={REGISTRY_HEIGHT}"],
                             name="operator")
        node.start_and_wait()
        # Mature authority coins inside the window.
        hashes = node.rpc("generatetoauthority", [101])
        coinbase = node.rpc("getblock", [hashes[0], 2])["tx"][0]
        coin = {"txid": coinbase["txid"], "vout": 0}
        change = round(coinbase["vout"][0]["value"] - 0.0001, 8)
        approval = "5a4c544d01" + APPROVED_KEY_HASH.hex()
        unsigned = node.rpc("createrawtransaction", [[coin], [{"data": approval}, {HELD_AUTHORITY: change}]])
        signed = node.rpc("signrawtransactionwithkey", [unsigned, [HELD_AUTHORITY_WIF]])
        assert_equal(signed["complete"], True)
        txid = node.rpc("sendrawtransaction", [signed["hex"]])
        block = node.rpc("generatetoauthority", [1])[0]
        assert_equal(node.rpc("getblock", [block, 1])["tx"][1], txid)
        assert_equal(node.rpc("getminerinfo", [APPROVED])["status"], "approved")
        node.rpc("generatetoauthority", [REGISTRY_HEIGHT - 1 - 102])
        assert_equal(node.rest_tip()[0], REGISTRY_HEIGHT - 1)

        code, message = node.rpc_error("generatetoaddress", [1, UNAPPROVED])
        assert_equal(code, -1)
        if not message.startswith("TestBlockValidity failed: miner-not-permitted"):
            raise TestFailure(f"unexpected refusal: {message!r}")
        accepted = node.rpc("generatetoaddress", [1, APPROVED])
        assert_equal(node.rest_tip(), (REGISTRY_HEIGHT, accepted[0]))
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcGenerateToAuthorityTest().main()
