#!/usr/bin/python3
"""getblockfilter, scanblocks and getdescriptoractivity on zeltard -regtest -blockfilterindex: a 20-block
chain whose blocks 3 and 7 pay one witness script, a stored side block never connected, blocks
connected right before a call; then the first 201 blocks of the deterministic chain for the events
of block 201; and the refusals of a node without the index."""
import os

from test_framework.block_writer import ChainBuilder, build_deterministic_chain, genesis_hash_from_log
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, wait_until

INDEX_NAME = "basic block filter index"
WATCHED = bytes([0x00, 20]) + bytes([0x11] * 20)
WATCHED_DESC = "raw(" + WATCHED.hex() + ")"
GENESIS_FILTER = {"filter": "013ac190", "header": "1a0086d204872a718c5ddd7ba3fd65ad5b055cc027b9ace0fb1aad0a42ccacb2"}
BLOCK_201_HASH = "28b8d48574627531528996f448750403464d39bb825463030aea125c6c5e944a"
RAW_51_SPK = {"asm": "1", "desc": "raw(51)#8lvh9jxk", "hex": "51", "type": "nonstandard"}
HELP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "rpc_blockchain_help")


class RpcBlockFiltersTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        genesis_hex = genesis_hash_from_log(node.log_text())
        assert_equal(node.stop()[0], 0)

        self.builder = ChainBuilder(genesis_hex)
        self.blocks = [self.builder.genesis]
        for height in range(1, 21):
            payout = WATCHED if height in (3, 7) else bytes([0x51])
            self.blocks.append(self.builder.make_block(payout_script=payout))
        block_file = os.path.join(self.tmpdir, "chain20.dat")
        self.builder.write_file(block_file)
        mark = node.log_mark()
        node.start_and_wait(["-blockfilterindex", f"-loadblock={block_file}"])
        node.wait_for_tip(20, mark)
        node.wait_for_log("initload thread exit", mark)
        self.wait_synced(node, 20)
        self.test_getblockfilter(node)
        self.test_scan_refusals(node)
        self.test_scan_results(node)
        self.test_just_connected(node)
        self.test_help(node)
        assert_equal(node.stop()[0], 0)

        self.test_activity_and_no_index()

    def fails(self, node, method, params, code, message):
        assert_equal(node.rpc_error(method, params), (code, message), f"{method} {params}")

    def wait_synced(self, node, height):
        def synced():
            info = node.rpc("getindexinfo").get(INDEX_NAME)
            return info is not None and info["synced"] and info["best_block_height"] == height

        wait_until(synced, 120, "the block filter index at the tip")

    def test_getblockfilter(self, node):
        genesis = self.blocks[0].hash_hex()
        assert_equal(node.rpc("getblockfilter", [genesis]), GENESIS_FILTER)
        assert_equal(node.rpc("getblockfilter", [genesis, "basic"]), GENESIS_FILTER)
        self.fails(node, "getblockfilter", [genesis, "Basic"], -5, "Unknown filtertype")
        self.fails(node, "getblockfilter", ["00" * 32, "Basic"], -5, "Unknown filtertype")
        self.fails(node, "getblockfilter", ["abc"], -8, "blockhash must be of length 64 (not 3, for 'abc')")
        self.fails(node, "getblockfilter", ["00" * 32], -5, "Block not found")
        # A side block with less work than the tip is stored but never connected.
        side = self.builder.make_block(parent=self.blocks[5], tag=b"side")
        node.rpc("submitblock", [side.serialize().hex()])
        self.fails(node, "getblockfilter", [side.hash_hex()], -5, "Filter not found. Block was not connected to active chain.")

    def test_scan_refusals(self, node):
        assert_equal(node.rpc("scanblocks", ["status"]), None)
        assert_equal(node.rpc("scanblocks", ["abort"]), False)
        refusals = [
            (["STATUS"], -8, "Invalid action 'STATUS'"),
            (["start", [], 0, None, "Basic"], -5, "Unknown filtertype"),
            (["start", [], -1], -1, "Invalid start_height"),
            (["start", [], 21], -1, "Invalid start_height"),
            (["start", [], 5, 4], -1, "Invalid stop_height"),
            (["start", [], 0, 21], -1, "Invalid stop_height"),
            (["start", [], 2147483648], -1, "JSON integer out of range"),
            (["start"], -3, "JSON value of type null is not of expected type array"),
        ]
        for params, code, message in refusals:
            self.fails(node, "scanblocks", params, code, message)
            assert_equal(node.rpc("scanblocks", ["start", []])["completed"], True, f"a start after {params}")

    def test_scan_results(self, node):
        hashes = [block.hash_hex() for block in self.blocks]
        found = node.rpc("scanblocks", ["start", [WATCHED_DESC]])
        assert_equal(list(found), ["from_height", "to_height", "relevant_blocks", "completed"])
        assert_equal((found["from_height"], found["to_height"], found["completed"]), (0, 20, True))
        relevant = found["relevant_blocks"]
        assert_in_order = [hashes.index(h) for h in relevant]
        assert_equal(assert_in_order, sorted(assert_in_order), "hits in height order")
        assert_equal({3, 7} <= set(assert_in_order), True, f"blocks 3 and 7 among {assert_in_order}")

        exact = node.rpc("scanblocks", ["start", [WATCHED_DESC], 0, None, "basic", {"filter_false_positives": True}])
        assert_equal(exact["relevant_blocks"], [hashes[3], hashes[7]])
        named = node.call("scanblocks", {"action": "start", "scanobjects": [WATCHED_DESC], "filter_false_positives": True})
        assert_equal(named["relevant_blocks"], [hashes[3], hashes[7]])

        empty = node.rpc("scanblocks", ["start", []])
        assert_equal((empty["relevant_blocks"], empty["completed"]), ([], True))
        one = node.rpc("scanblocks", ["start", [WATCHED_DESC], 7, 7, "basic", {"filter_false_positives": True}])
        assert_equal(one, {"from_height": 7, "to_height": 7, "relevant_blocks": [hashes[7]], "completed": True})

    def test_just_connected(self, node):
        block = self.builder.make_block(parent=self.blocks[20], payout_script=WATCHED)
        assert_equal(node.rpc("submitblock", [block.serialize().hex()]), None)
        # Both calls wait for the index to see the new tip.
        assert_equal(node.rpc("getblockfilter", [block.hash_hex()])["filter"] != "", True)
        found = node.rpc("scanblocks", ["start", [WATCHED_DESC], 0, None, "basic", {"filter_false_positives": True}])
        assert_equal(found["relevant_blocks"], [self.blocks[3].hash_hex(), self.blocks[7].hash_hex(), block.hash_hex()])
        assert_equal(found["to_height"], 21)

    def test_help(self, node):
        for method in ("getblockfilter", "scanblocks", "getdescriptoractivity"):
            with open(os.path.join(HELP_DIR, f"{method}.txt"), encoding="utf-8") as f:
                assert_equal(node.rpc("help", [method]), f.read(), f"help {method}")
        # The shared scan descriptions render alike in both scan methods.
        scan = node.rpc("help", ["scanblocks"]).split("\nArguments:\n")[1].split("\n3. ")[0]
        utxo = node.rpc("help", ["scantxoutset"]).split("\nArguments:\n")[1].split("\nResult")[0].rstrip("\n")
        assert_equal(scan, utxo)

    def test_activity_and_no_index(self):
        node = self.add_node()
        node.start_and_wait()
        chain = ChainBuilder(genesis_hash_from_log(node.log_text()))
        main = [chain.genesis] + build_deterministic_chain(chain, 201)
        block_file = os.path.join(self.tmpdir, "chain201.dat")
        chain.write_file(block_file)
        assert_equal(node.stop()[0], 0)
        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={block_file}"])
        node.wait_for_tip(201, mark)
        node.wait_for_log("initload thread exit", mark)
        assert_equal(main[201].hash_hex(), BLOCK_201_HASH)

        self.fails(node, "getblockfilter", ["00" * 32], -1, "Index is not enabled for filtertype basic")
        self.fails(node, "scanblocks", ["start", []], -1, "Index is not enabled for filtertype basic")

        coinbase_1 = main[1].transactions[0].txid_hex()
        coinbase_201 = main[201].transactions[0].txid_hex()
        spend = main[201].transactions[1].txid_hex()
        confirmed = {"blockhash": BLOCK_201_HASH, "height": 201}
        expected = [
            {"type": "receive", "amount": 25.00001, **confirmed, "txid": coinbase_201, "vout": 0, "output_spk": RAW_51_SPK},
            {"type": "spend", "amount": 50.0, **confirmed, "spend_txid": spend, "spend_vin": 0, "prevout_txid": coinbase_1,
             "prevout_vout": 0, "prevout_spk": RAW_51_SPK},
            {"type": "receive", "amount": 25.0, **confirmed, "txid": spend, "vout": 0, "output_spk": RAW_51_SPK},
            {"type": "receive", "amount": 24.99999, **confirmed, "txid": spend, "vout": 1, "output_spk": RAW_51_SPK},
        ]
        found = node.rpc("getdescriptoractivity", [[BLOCK_201_HASH], ["raw(51)"], False])
        assert_equal(found, {"activity": expected})
        assert_equal([list(event) for event in found["activity"]], [list(event) for event in expected], "key order")

        block_1 = main[1].hash_hex()
        first = node.rpc("getdescriptoractivity", [[block_1], ["raw(51)"], False])["activity"]
        for order in ([BLOCK_201_HASH, BLOCK_201_HASH, block_1], [BLOCK_201_HASH, block_1], [block_1, BLOCK_201_HASH]):
            assert_equal(node.rpc("getdescriptoractivity", [order, ["raw(51)"], False])["activity"], first + expected, f"{order}")
        assert_equal(node.rpc("getdescriptoractivity", [[], ["raw(51)"], False]), {"activity": []})

        self.fails(node, "getdescriptoractivity", [["00" * 32], ["raw(51)"], False], -5, "Block not found")
        side = chain.make_block(parent=main[200], tag=b"side")
        node.rpc("submitblock", [side.serialize().hex()])
        self.fails(node, "getdescriptoractivity", [[side.hash_hex()], ["raw(51)"], False], -8, "Block is not in main chain")
        self.fails(node, "getdescriptoractivity", [["00" * 32, side.hash_hex()], ["raw(51)"], False], -5, "Block not found")
        self.fails(node, "getdescriptoractivity", [[side.hash_hex(), "00" * 32], ["raw(51)"], False], -8, "Block is not in main chain")
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcBlockFiltersTest().main()
