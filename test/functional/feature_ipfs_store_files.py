#!/usr/bin/python3
"""The pad store's file at start-up: one flipped bit stops the node with an error naming the file
and leaves it byte for byte; temporary files a killed save left are gone after the next start."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in

TXID = "44" * 32
CID = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"


class IPFSStoreFilesTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        node.rpc("storeipfslinkencrypted", [TXID, CID])
        assert_equal(node.stop()[0], 0)
        pads = os.path.join(node.net_dir, "ipfs_pads.dat")
        with open(pads, "rb") as f:
            good = f.read()

        damaged = bytearray(good)
        damaged[12 + 20] ^= 0x04
        with open(pads, "wb") as f:
            f.write(damaged)
        code, _, err = node.run_to_exit()
        assert_equal(code, 1, "exit code")
        reported = err + node.log_text()
        assert_in(f'The IPFS pad store file "{pads}" failed its checks (checksum mismatch', reported)
        assert_in(f'move the file aside (for example to "{pads}.damaged")', reported)
        with open(pads, "rb") as f:
            assert_equal(f.read(), bytes(damaged), "damaged file untouched")
        assert_equal(sorted(n for n in os.listdir(node.net_dir) if n.startswith("ipfs_pads")), ["ipfs_pads.dat"])

        with open(pads, "wb") as f:
            f.write(good)
        stale = ["ipfs_pads.dat.0a3f", "ipfs_pintracker.dat.beef"]
        for name in stale:
            with open(os.path.join(node.net_dir, name), "wb") as f:
                f.write(b"left by a killed save")
        node.start_and_wait()
        for name in stale:
            assert_equal(os.path.exists(os.path.join(node.net_dir, name)), False, name)
        assert_equal(node.rpc("getipfslinkencrypted", [TXID])["cid"], CID)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    IPFSStoreFilesTest().main()
