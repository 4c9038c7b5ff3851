#!/usr/bin/python3
"""gettxout, gettxoutsetinfo and scantxoutset over the first 110 blocks of the deterministic regtest
chain (110 coinbase outputs of 50 ZLT to the script 51) imported with -loadblock, then one more block
paying a bare public key. Amounts are compared as the text the server wrote."""
import base64
import http.client
import json
import os

from test_framework.block_writer import ChainBuilder, build_deterministic_chain, genesis_hash_from_log
from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal

TIP_110_HASH = "3b6b286f675e7e9626a40c70bb0b5cc3d99e631085010b35d95b7951f95f09ac"
HASH_SERIALIZED_110 = "6f326e85bce3e32a39ce5264d14ce1552cb3b51bb9f6c082d9b40422b2970813"
# The double SHA-256 of nothing: the hash of an empty set.
EMPTY_SET_HASH = "56944c5d3f98413ef45cf54545538103cc9f298e0575820ad3591376e2e0f65d"
RAW_51 = "raw(51)#8lvh9jxk"
# The curve's generator as a compressed key: a bare-key output without an address.
GENERATOR_KEY = bytes.fromhex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")
HELP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "rpc_blockchain_help")


class RpcUtxoSetTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        self.test_genesis_only(node)
        chain = ChainBuilder(genesis_hash_from_log(node.log_text()))
        self.main = [chain.genesis] + build_deterministic_chain(chain, 110)
        block_file = os.path.join(self.tmpdir, "chain110.dat")
        chain.write_file(block_file)
        self.bare_key = chain.make_block(payout_script=bytes([33]) + GENERATOR_KEY + b"\xac")
        bare_file = os.path.join(self.tmpdir, "block111.dat")
        chain.write_file(bare_file, [self.bare_key])
        assert_equal(node.stop()[0], 0)

        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={block_file}"])
        node.wait_for_tip(110, mark)
        node.wait_for_log("initload thread exit", mark)
        assert_equal(node.rpc("getbestblockhash"), TIP_110_HASH)
        self.test_gettxout(node)
        self.test_gettxoutsetinfo(node)
        self.test_scan_control(node)
        self.test_scan_results(node)
        self.test_scan_objects(node)
        assert_equal(node.stop()[0], 0)

        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={bare_file}"])
        node.wait_for_tip(111, mark)
        node.wait_for_log("initload thread exit", mark)
        self.test_bare_key_output(node)
        assert_equal(node.stop()[0], 0)

    def exact(self, node, method, params):
        """The result with every number kept as the text the server wrote."""
        with open(node.cookie_path, encoding="utf-8") as f:
            auth = base64.b64encode(f.read().strip().encode()).decode()
        connection = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=60)
        try:
            connection.request("POST", "/", json.dumps({"method": method, "params": params, "id": 1}),
                               {"Authorization": f"Basic {auth}"})
            reply = json.loads(connection.getresponse().read(), parse_float=str, parse_int=str)
        finally:
            connection.close()
        if reply.get("error"):
            raise RPCError(reply["error"])
        return reply["result"]

    def fails(self, node, method, params, code, message):
        assert_equal(node.rpc_error(method, params), (code, message), f"{method} {params}")

    def test_genesis_only(self, node):
        info = self.exact(node, "gettxoutsetinfo", [])
        assert_equal((info["height"], info["txouts"], info["total_amount"], info["hash_serialized_3"]),
                     ("0", "0", "0.00000000", EMPTY_SET_HASH))
        assert_equal(node.rpc("scantxoutset", ["start", []])["txouts"], 0)

    def coinbase_txid(self, height):
        return self.main[height].transactions[0].txid_hex()

    def test_gettxout(self, node):
        expected = {"bestblock": TIP_110_HASH, "confirmations": "1", "value": "50.00000000",
                    "scriptPubKey": {"asm": "1", "desc": RAW_51, "hex": "51", "type": "nonstandard"}, "coinbase": True}
        found = self.exact(node, "gettxout", [self.coinbase_txid(110), 0])
        assert_equal(found, expected)
        assert_equal(list(found), list(expected))
        assert_equal(list(found["scriptPubKey"]), ["asm", "desc", "hex", "type"])
        assert_equal(node.rpc("gettxout", [self.coinbase_txid(1), 0])["confirmations"], 110)
        assert_equal(node.rpc("gettxout", [self.coinbase_txid(1), 0, False])["confirmations"], 110)
        for params in ([self.coinbase_txid(1), 1], ["00" * 32, 0], [self.coinbase_txid(1), 4294967295]):
            assert_equal(node.rpc("gettxout", params), None, f"gettxout {params}")
        for n in (-1, 1.5):
            self.fails(node, "gettxout", [self.coinbase_txid(1), n], -1, "JSON integer out of range")
        self.fails(node, "gettxout", ["abc", 0], -8, "txid must be of length 64 (not 3, for 'abc')")

    def test_gettxoutsetinfo(self, node):
        info = self.exact(node, "gettxoutsetinfo", [])
        assert_equal(list(info), ["height", "bestblock", "txouts", "bogosize", "hash_serialized_3", "transactions", "disk_size",
                                  "total_amount"])
        assert_equal({key: info[key] for key in info if key != "disk_size"},
                     {"height": "110", "bestblock": TIP_110_HASH, "txouts": "110", "bogosize": "5610",
                      "hash_serialized_3": HASH_SERIALIZED_110, "transactions": "110", "total_amount": "5500.00000000"})
        # A set this small sits only in the database's log, which the estimate counts.
        if int(info["disk_size"]) <= 0:
            raise TestFailure(f"disk_size {info['disk_size']}")
        muhash = node.rpc("gettxoutsetinfo", ["muhash"])
        assert_equal([key for key in muhash if "hash" in key], ["muhash"])
        assert_equal(len(muhash["muhash"]), 64)
        assert_equal(node.rpc("gettxoutsetinfo", ["muhash", None, False])["muhash"], muhash["muhash"])
        none = node.rpc("gettxoutsetinfo", ["none"])
        assert_equal([key for key in none if "hash" in key], [])
        self.fails(node, "gettxoutsetinfo", ["HASH_SERIALIZED_3", 5], -8, "'HASH_SERIALIZED_3' is not a valid hash_type")
        for params in (["none", 5], ["muhash", TIP_110_HASH], [None, 5], ["none", 5, False]):
            self.fails(node, "gettxoutsetinfo", params, -8, "Querying specific block heights requires coinstatsindex")

    def test_scan_control(self, node):
        assert_equal(node.rpc("scantxoutset", ["status"]), None)
        assert_equal(node.rpc("scantxoutset", ["abort"]), False)
        for action in ("Start", "STATUS"):
            self.fails(node, "scantxoutset", [action, []], -8, f"Invalid action '{action}'")
        self.fails(node, "scantxoutset", ["start"], -1, "scanobjects argument is required for the start action")
        self.fails(node, "scantxoutset", ["start", None], -3, "JSON value of type null is not of expected type array")
        assert_equal(self.exact(node, "scantxoutset", ["start", []]),
                     {"success": True, "txouts": "110", "height": "110", "bestblock": TIP_110_HASH, "unspents": [],
                      "total_amount": "0.00000000"})

    def test_scan_results(self, node):
        result = self.exact(node, "scantxoutset", ["start", ["raw(51)", {"desc": RAW_51}]])
        assert_equal((result["success"], result["txouts"], result["total_amount"]), (True, "110", "5500.00000000"))
        unspents = result["unspents"]
        assert_equal(len(unspents), 110)
        by_height = {int(u["height"]): u for u in unspents}
        assert_equal(sorted(by_height), list(range(1, 111)))
        for height, unspent in by_height.items():
            assert_equal(unspent, {"txid": self.coinbase_txid(height), "vout": "0", "scriptPubKey": "51", "desc": RAW_51,
                                   "amount": "50.00000000", "coinbase": True, "height": str(height),
                                   "blockhash": self.main[height].hash_hex(), "confirmations": str(111 - height)})
        assert_equal(by_height[110]["blockhash"], result["bestblock"])
        # Stored order is the reverse of the hex form.
        stored = [bytes.fromhex(u["txid"])[::-1] for u in unspents]
        assert_equal(stored, sorted(stored))

    def test_scan_objects(self, node):
        assert_equal(node.rpc("scantxoutset", ["start", [{"desc": "raw(51)", "range": [0, 999999]}]])["success"], True)
        failures = [
            ({"desc": "raw(51)", "range": [0, 1000000]}, "Range is too large"),
            ({"desc": "raw(51)", "range": [5, 2]}, "Range specified as [begin,end] must not have begin after end"),
            ({"desc": "raw(51)", "range": -1}, "End of range is too high"),
            ({"desc": "raw(51)", "range": "x"}, "Range must be specified as end or as [begin,end]"),
            ({}, "Descriptor needs to be provided in scan object"),
            (42, "Scan object needs to be either a string or an object"),
        ]
        for scanobject, message in failures:
            self.fails(node, "scantxoutset", ["start", [scanobject]], -8, message)
        code, _ = node.rpc_error("scantxoutset", ["start", ["raw(zz)"]])
        assert_equal(code, -5)
        # Every failure freed the reservation.
        assert_equal(node.rpc("scantxoutset", ["status"]), None)
        with open(os.path.join(HELP_DIR, "scantxoutset.txt"), encoding="utf-8") as f:
            assert_equal(node.rpc("help", ["scantxoutset"]), f.read())

    def test_bare_key_output(self, node):
        found = node.rpc("gettxout", [self.bare_key.transactions[0].txid_hex(), 0])
        assert_equal(list(found["scriptPubKey"]), ["asm", "desc", "hex", "type"])
        assert_equal(found["scriptPubKey"]["type"], "pubkey")
        assert_equal(found["confirmations"], 1)


if __name__ == "__main__":
    RpcUtxoSetTest().main()
