#!/usr/bin/python3
"""gettxoutproof and verifytxoutproof on a regtest node with -txindex: both listed under the
blockchain group, the proof of a coinbase-only block (header, count 1, the txid, one flag byte),
the same proof with the block named, its check against the active chain, and the errors of the
request and of a forged proof."""
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in


class RpcTxoutProofTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-txindex", "-rpcdoccheck"])
        node.start_and_wait()

        listing = node.rpc("help")
        section = listing[listing.index("== Blockchain ==\n"):].split("\n\n")[0].splitlines()[1:]
        listed = [line.split(" ")[0] for line in section]
        for method in ("gettxoutproof", "verifytxoutproof"):
            assert_in(method, listed)

        block_hash = node.generate(3)[1]
        block = node.rpc("getblock", [block_hash, 1])
        coinbase = block["tx"][0]
        header = node.rpc("getblockheader", [block_hash, False])
        proof = node.rpc("gettxoutproof", [[coinbase]])
        assert_equal(proof, header + "01000000" + "01" + bytes.fromhex(coinbase)[::-1].hex() + "01" + "01")
        assert_equal(node.rpc("gettxoutproof", [[coinbase], block_hash]), proof)
        assert_equal(node.rpc("verifytxoutproof", [proof]), [coinbase])
        assert_equal(node.rpc("verifytxoutproof", [proof + "00"]), [coinbase])

        assert_equal(node.rpc_error("gettxoutproof", [[]]), (-8, "Parameter 'txids' cannot be empty"))
        assert_equal(node.rpc_error("gettxoutproof", [[coinbase, coinbase.upper()]]),
                     (-8, "Invalid parameter, duplicated txid: " + coinbase.upper()))
        assert_equal(node.rpc_error("gettxoutproof", [["00" * 32]]), (-5, "Transaction not yet in block"))
        assert_equal(node.rpc_error("gettxoutproof", [[coinbase], "00" * 32]), (-5, "Block not found"))
        assert_equal(node.rpc_error("verifytxoutproof", [proof[:158]]), (-1, "SpanReader::read(): end of data"))
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcTxoutProofTest().main()
