#!/usr/bin/python3
"""REST's transaction, block, block-part, chain, deployment, block-hash, header and filter endpoints
of a running node with -txindex and -blockfilterindex, over curl, checked against the RPCs and
decoded here."""
import json
import struct

from rest_getutxos import curl
from test_framework.block_writer import block_subsidy, p2wsh_anyone_can_spend_script, sha256d, spend_anyone_can_spend
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, wait_until

P2WSH = p2wsh_anyone_can_spend_script()


def read_compact_size(data, offset):
    first = data[offset]
    if first < 253:
        return first, offset + 1
    width = {253: 2, 254: 4, 255: 8}[first]
    return int.from_bytes(data[offset + 1:offset + 1 + width], "little"), offset + 1 + width


class RestBlocksAndFiltersTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rest", "-txindex", "-blockfilterindex"])
        node.start_and_wait()
        self.node = node
        node.generate(101)
        coinbase = node.rpc("getblock", [node.rpc("getblockhash", [1]), 2])["tx"][0]
        spend = spend_anyone_can_spend([(bytes.fromhex(coinbase["txid"])[::-1], 0, P2WSH)], [(block_subsidy(1) - 10_000, P2WSH)])
        node.rpc("sendrawtransaction", [spend.hex()])
        in_pool = self.json(f"/rest/tx/{spend.txid_hex()}.json")
        assert_equal((in_pool["txid"], in_pool["hex"], "blockhash" in in_pool), (spend.txid_hex(), spend.hex(), False))

        [block_hash] = node.generate(1)
        wait_until(lambda: all(info["synced"] and info["best_block_height"] == 102 for info in node.rpc("getindexinfo").values()), 60,
                   "indexes at 102")
        assert_equal(self.json(f"/rest/tx/{spend.txid_hex()}.json")["blockhash"], block_hash)
        assert_equal(curl(node, f"/rest/tx/{spend.txid_hex()}.bin"), (200, spend.serialize()))

        # Blocks as getblock sees them; the stored bytes and their first 80 as the header.
        raw = bytes.fromhex(node.rpc("getblock", [block_hash, 0]))
        assert_equal(self.json(f"/rest/block/{block_hash}.json"), node.rpc("getblock", [block_hash, 3]))
        assert_equal(self.json(f"/rest/block/notxdetails/{block_hash}.json"), node.rpc("getblock", [block_hash, 1]))
        assert_equal(curl(node, f"/rest/block/{block_hash}.bin"), (200, raw))
        assert_equal(curl(node, f"/rest/block/notxdetails/{block_hash}.hex"), (200, raw.hex().encode() + b"\n"))
        status, header = curl(node, f"/rest/blockpart/{block_hash}.bin?offset=0&size=80")
        assert_equal((status, header), (200, raw[:80]))
        assert_equal(sha256d(header)[::-1].hex(), block_hash)
        assert_equal(curl(node, f"/rest/blockpart/{block_hash}.bin?offset={len(raw)}&size=1"),
                     (400, f"Bad block part offset/size {len(raw)}/1 for {block_hash}\r\n".encode()))
        assert_equal(curl(node, f"/rest/blockpart/{block_hash}.json?offset=0&size=1"),
                     (400, b"JSON output is not supported for this request type\r\n"))

        # The RPCs' own answers.
        chain_info = self.json("/rest/chaininfo.json")
        rpc_info = node.rpc("getblockchaininfo")
        for reply in (chain_info, rpc_info):
            reply.pop("verificationprogress")
        assert_equal(chain_info, rpc_info)
        assert_equal(self.json("/rest/deploymentinfo.json"), node.rpc("getdeploymentinfo"))
        genesis = node.rpc("getblockhash", [0])
        assert_equal(self.json(f"/rest/deploymentinfo/{genesis}.json"), node.rpc("getdeploymentinfo", [genesis]))
        assert_equal(curl(node, "/rest/blockhashbyheight/0.hex"), (200, genesis.encode() + b"\n"))
        assert_equal(curl(node, "/rest/blockhashbyheight/102.bin"), (200, bytes.fromhex(block_hash)[::-1]))
        assert_equal(curl(node, "/rest/blockhashbyheight/103.json"), (404, b"Block height out of range\r\n"))

        # Three headers from genesis, each naming the double SHA-256 of the one before.
        status, headers = curl(node, f"/rest/headers/{genesis}.bin?count=3")
        assert_equal((status, len(headers)), (200, 240))
        previous = bytes(32)
        for height in range(3):
            header = headers[80 * height:80 * height + 80]
            assert_equal(header[4:36], previous)
            previous = sha256d(header)
            assert_equal(previous[::-1].hex(), node.rpc("getblockhash", [height]))
        assert_equal(self.json(f"/rest/headers/{block_hash}.json?count=5"), [node.rpc("getblockheader", [block_hash])])

        # Filter headers chain the double SHA-256 of each block's filter to the header before.
        filter_headers = self.json(f"/rest/blockfilterheaders/basic/{genesis}.json?count=3")
        previous = bytes(32)
        for height in range(3):
            hash_hex = node.rpc("getblockhash", [height])
            status, body = curl(node, f"/rest/blockfilter/basic/{hash_hex}.bin")
            assert_equal((status, body[0], body[1:33]), (200, 0, bytes.fromhex(hash_hex)[::-1]))
            length, offset = read_compact_size(body, 33)
            encoded = body[offset:]
            assert_equal(len(encoded), length)
            assert_equal(self.json(f"/rest/blockfilter/basic/{hash_hex}.json"), {"filter": encoded.hex()})
            previous = sha256d(sha256d(encoded) + previous)
            assert_equal(filter_headers[height], previous[::-1].hex())
        assert_equal(curl(node, f"/rest/blockfilter/basic/{block_hash}"), (404, b"output format not found (available: .bin, .hex, .json)\r\n"))
        assert_equal(node.stop()[0], 0)

    def json(self, path):
        status, body = curl(self.node, path)
        assert_equal(status, 200, path)
        assert_equal(body[-1:], b"\n", path)
        return json.loads(body)


if __name__ == "__main__":
    RestBlocksAndFiltersTest().main()
