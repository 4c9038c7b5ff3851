#!/usr/bin/python3
"""The network's own stores and services: their opening order and directories at start-up, a store
that cannot be opened, the closing order at shutdown, records that survive SIGKILL, and -ipfsapi
with a port where no daemon listens."""
import os

from test_framework.bech32 import REGTEST_HRP, encode_witness_address
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, assert_not_in

LEVELDB_STORES = ["minerregistry", "ipfslinks", "zltsiteidx", "iso20022msg", "isoidreg", "iso20022schema"]
CLOSING_ORDER = ["iso20022schema", "isoidreg", "iso20022msg", "zltsiteidx", "ipfs_pintracker", "ipfs_pads", "ipfslinks",
                 "minerregistry"]
TXID = "11" * 32
CID = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"
BIC = "DEUTDEFF"
PUBKEYHASH = "22" * 20
UETR = "123e4567-e89b-42d3-a456-426614174000"
MINER_ADDRESS = encode_witness_address(REGTEST_HRP, 0, bytes([0x33] * 20))


def assert_in_order(text, parts, what):
    at = 0
    for part in parts:
        found = text.find(part, at)
        if found < 0:
            raise TestFailure(f"{what}: {part!r} missing or out of order")
        at = found + len(part)


class NetworkStoresTest(FunctionalTest):
    def run_test(self):
        self.test_start_up_and_shutdown_order()
        self.test_store_that_cannot_open()
        self.test_records_survive_kill()
        self.test_ipfs_api_with_closed_port()

    def test_start_up_and_shutdown_order(self):
        node = self.add_node(["-debug=rpc"])
        node.start_and_wait()
        log = node.log_text()
        opening = [f"Opening LevelDB in {os.path.join(node.net_dir, name)}" for name in LEVELDB_STORES]
        assert_in_order(log, ["Starting HTTP server"] + opening[:2] + ["[IPFSPadStore]", "[IPFSPinTracker]"] + opening[2:] +
                        ["[OCSF] structured logging active at", "init message: Done loading"], "opening order")
        assert_in("(max 10000)", log)
        for name in LEVELDB_STORES:
            assert_equal(os.path.isdir(os.path.join(node.net_dir, name)), True, name)
        assert_not_in("IPFS client configured", log)
        assert_not_in("[IPFSPin] auto-pin service started", log)

        mark = node.log_mark()
        assert_equal(node.stop()[0], 0)
        shutdown = node.log_since(mark)
        # Without -ipfsapi there is no service to stop.
        assert_not_in("[IPFSPin] auto-pin service stopped", shutdown)
        assert_in_order(shutdown, ["Stopping HTTP RPC server"] + [f"Closing the {name} store" for name in CLOSING_ORDER] +
                        ["Shutdown done"], "closing order")

    def test_store_that_cannot_open(self):
        node = self.add_node()
        os.makedirs(node.net_dir, exist_ok=True)
        with open(os.path.join(node.net_dir, "iso20022msg"), "w", encoding="utf-8") as f:
            f.write("not a database\n")
        code, _, err = node.run_to_exit()
        assert_equal(code, 1, "exit code")
        assert_in("AppInit()", err)
        # Under a sanitizer build a report would also end the process with 1.
        assert_not_in("Sanitizer", err)
        assert_not_in("runtime error:", err)
        log = node.log_text()
        # The stores opened before it are closed by Shutdown, the later ones were never opened.
        assert_in_order(log, [f"Closing the {name} store" for name in CLOSING_ORDER[3:]] + ["Shutdown done"], "closing")
        for name in CLOSING_ORDER[:3]:
            assert_not_in(f"Closing the {name} store", log)

    def test_records_survive_kill(self):
        node = self.add_node()
        node.start_and_wait()
        node.rpc("registerminer", [MINER_ADDRESS, "kyc-1", "Miner One"])
        node.rpc("storeipfslink", [TXID, CID])
        node.rpc("submitiso20022msg", [1, UETR, "", "", "EUR", 1, CID])
        node.rpc("registerisoid", [BIC, 2, PUBKEYHASH])
        assert_equal(node.kill(), -9, "killed")
        node.start_and_wait()
        assert_equal(node.rpc("getminerinfo", [MINER_ADDRESS])["display_name"], "Miner One")
        assert_equal(node.rpc("getipfslink", [TXID])["cid"], CID)
        assert_equal(node.rpc("getiso20022msg", [UETR])["uetr"], UETR)
        assert_equal(node.rpc("resolveisoid", [BIC])["identifier"], BIC)
        assert_equal(node.stop()[0], 0)

    def test_ipfs_api_with_closed_port(self):
        # Port 1 of loopback has no daemon: start-up must come up without contacting it.
        node = self.add_node(["-ipfsapi=127.0.0.1:1", "-debug=rpc"])
        node.start_and_wait()
        log = node.log_text()
        assert_in_order(log, ["[OCSF] structured logging active at", "[IPFSPin] auto-pin service started",
                              "IPFS client configured: 127.0.0.1:1", "init message: Done loading"], "ipfs start")
        mark = node.log_mark()
        assert_equal(node.stop()[0], 0)
        assert_in_order(node.log_since(mark), ["[IPFSPin] auto-pin service stopped", "Stopping HTTP RPC server",
                                               "Closing the iso20022schema store", "Shutdown done"], "ipfs stop")


if __name__ == "__main__":
    NetworkStoresTest().main()
