#!/usr/bin/python3
"""dumptxoutset on a running node: the refusals that come before any file is written or the chain
is touched, an existing path left as it was, and the help's examples."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in


class RpcDumpTxoutsetTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        hashes = node.generate(10)
        tip = node.rpc("getbestblockhash")

        refusals = [
            (["x.dat"], (-8, 'Invalid snapshot type "" specified. Please specify "rollback" or "latest"')),
            (["x.dat", "other"], (-8, 'Invalid snapshot type "other" specified. Please specify "rollback" or "latest"')),
            (["x.dat", "latest", {"rollback": 5}], (-8, 'Invalid snapshot type "latest" specified with rollback option')),
            (["x.dat", "", {"rollback": 1000}], (-8, "Target block height 1000 after current tip 10")),
            (["x.dat", "", {"rollback": "11" * 32}], (-5, "Block not found")),
        ]
        for params, error in refusals:
            assert_equal(node.rpc_error("dumptxoutset", params), error)
        assert not os.path.exists(os.path.join(node.net_dir, "x.dat.incomplete"))

        existing = os.path.join(node.net_dir, "existing.dat")
        with open(existing, "w", encoding="utf-8") as f:
            f.write("keep")
        assert_equal(node.rpc_error("dumptxoutset", ["existing.dat", "", {"rollback": hashes[4]}]),
                     (-8, f"{existing} already exists. If you are sure this is what you want, move it out of the way first"))
        with open(existing, encoding="utf-8") as f:
            assert_equal(f.read(), "keep")
        assert not os.path.exists(existing + ".incomplete")
        assert_equal(node.rpc("getbestblockhash"), tip)

        help_text = node.rpc("help", ["dumptxoutset"])
        for example in ("> zeltar-cli -rpcclienttimeout=0 dumptxoutset utxo.dat latest\n",
                        "> zeltar-cli -rpcclienttimeout=0 dumptxoutset utxo.dat rollback\n",
                        "> zeltar-cli -rpcclienttimeout=0 -named dumptxoutset utxo.dat rollback=853456\n"):
            assert_in(example, help_text)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcDumpTxoutsetTest().main()
