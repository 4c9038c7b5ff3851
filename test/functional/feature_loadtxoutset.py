#!/usr/bin/python3
"""loadtxoutset on a running node: files that are no snapshot of this network are refused with the
metadata reader's texts, relative paths are taken in the network data directory, and the chain is
left as it was."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

MAGIC_TEXT = ("Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if you are "
              "using an outdated snapshot format.")


class FeatureLoadTxoutsetTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        tip = node.rpc("getbestblockhash")

        missing = os.path.join(node.net_dir, "missing.dat")
        assert_equal(node.rpc_error("loadtxoutset", ["missing.dat"]), (-8, f"Couldn't open file {missing} for reading."))

        def write(name, data):
            with open(os.path.join(node.net_dir, name), "wb") as f:
                f.write(data)

        write("text.dat", b"this is a text file and no snapshot, long enough for a whole metadata record")
        assert_equal(node.rpc_error("loadtxoutset", ["text.dat"]), (-22, f"Unable to parse metadata: {MAGIC_TEXT}: iostream error"))

        header = bytes.fromhex("7574786fff0200")
        base = bytes(32)
        count = (0).to_bytes(8, "little")
        # The main network's message start: another known network is named in the refusal.
        write("main.dat", header + bytes.fromhex("f9b4b4d9") + base + count)
        assert_equal(node.rpc_error("loadtxoutset", ["main.dat"]),
                     (-22, "Unable to parse metadata: The network of the snapshot (main) does not match the network of this node "
                           "(regtest).: iostream error"))
        write("short.dat", (header + bytes.fromhex("5a4c5254") + base + count)[:50])
        assert_equal(node.rpc_error("loadtxoutset", ["short.dat"]),
                     (-22, "Unable to parse metadata: AutoFile::read: end of file: iostream error"))
        write("version.dat", bytes.fromhex("7574786fff0300") + bytes.fromhex("5a4c5254") + base + count)
        assert_equal(node.rpc_error("loadtxoutset", ["version.dat"]),
                     (-22, "Unable to parse metadata: Version of snapshot 3 does not match any of the supported versions.: iostream error"))

        assert_equal(node.rpc("getbestblockhash"), tip)
        assert_equal(len(node.rpc("getchainstates")["chainstates"]), 1)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    FeatureLoadTxoutsetTest().main()
