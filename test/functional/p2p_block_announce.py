#!/usr/bin/python3
"""How a new block leaves a node: three zeltard processes A, B and C on loopback, B and C each
connected only to A, and a Python peer P connected to A. P hands A a block it built; A announces
it to B, which asked for "sendheaders" and runs -blocksonly (so it never asks A for
high-bandwidth compact blocks), by "headers", and to C, which chose A as high-bandwidth peer when
A's first block reached it outside initial download as the only block in flight, by an immediate
"cmpctblock". A block that breaks a consensus rule gets P disconnected, not discouraged, as P is
on loopback."""
from test_framework.block_writer import Block, OP_TRUE, block_subsidy, coinbase_transaction
from test_framework.p2p_announce import AnnouncePeer, peer_entry, received_bytes, wait_connected, wait_same_tip
from test_framework.p2p_v1 import HEADER_SIZE
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, wait_until

# The v1 framing keeps the byte counts exact: 24 bytes of header per message.
DEBUG = ["-debug=net", "-debug=cmpctblock", "-v2transport=0"]


class BlockAnnounceTest(FunctionalTest):
    def run_test(self):
        a = self.add_node(DEBUG, name="a")
        a.start_and_wait()
        # With regtest's zero minimum chain work no node is in initial download, so the one block B
        # and C fetch from A, each with nothing else in flight, makes C ask A for high bandwidth.
        a.generate(1)
        b = self.add_node(DEBUG + [f"-connect=127.0.0.1:{a.p2p_port}", "-blocksonly"], name="b")
        c = self.add_node(DEBUG + [f"-connect=127.0.0.1:{a.p2p_port}"], name="c")
        b.start_and_wait()
        c.start_and_wait()
        wait_connected(a, [b, c])
        wait_same_tip([a, b, c])

        self.choose_high_bandwidth(a, b, c)
        peer = AnnouncePeer(a)
        try:
            self.announce_new_block(a, b, c, peer)
            self.invalid_block(a, peer)
        finally:
            peer.close()
        for node in (c, b, a):
            assert_equal(node.stop()[0], 0)

    def choose_high_bandwidth(self, a, b, c):
        tip = a.rpc("getbestblockhash")
        wait_until(lambda: peer_entry(c, a)["kep152_hb_to"] and peer_entry(a, c)["kep152_hb_from"], what="C asked A for high bandwidth")
        # B asked for headers (two "sendcmpct" would be 66 bytes: the handshake's and a promotion).
        wait_until(lambda: received_bytes(a, b, "sendheaders") == HEADER_SIZE, what="B's sendheaders at A")
        assert_equal(received_bytes(a, b, "sendcmpct"), HEADER_SIZE + 9, "B's handshake sendcmpct only")
        assert_equal((peer_entry(b, a)["kep152_hb_to"], peer_entry(a, b)["kep152_hb_from"]), (False, False), "B never promotes A")
        self.log(f"C chose A as high-bandwidth peer, B asked for headers; tip {tip}")

    def announce_new_block(self, a, b, c, peer):
        tip = a.rpc("getblockheader", [a.rpc("getbestblockhash")])
        height = tip["height"] + 1
        block = Block(bytes.fromhex(tip["hash"])[::-1], [coinbase_transaction(height, [(block_subsidy(height), OP_TRUE)])],
                      tip["time"] + 1).solve()
        ids = {"b": peer_entry(a, b)["id"], "c": peer_entry(a, c)["id"]}
        before = {"b_headers": received_bytes(b, a, "headers"), "b_inv": received_bytes(b, a, "inv"),
                  "c_cmpct": received_bytes(c, a, "cmpctblock")}
        mark = a.log_mark()

        peer.send("block", block.serialize())
        wait_same_tip([a, b, c], tip=block.hash_hex())

        a.wait_for_log(f"SendMessages: sending header {block.hash_hex()} to peer={ids['b']}", mark=mark)
        a.wait_for_log(f"PeerManager::NewPoWValidBlock sending header-and-ids {block.hash_hex()} to peer={ids['c']}", mark=mark)
        log = a.log_since(mark)
        assert_not_in(f"header-and-ids {block.hash_hex()} to peer={ids['b']}", log, "no compact block for B")
        assert_not_in(f"sending header {block.hash_hex()} to peer={ids['c']}", log, "no headers for C")
        assert_not_in(f"sending inv peer={ids['b']} hash={block.hash_hex()}", log, "no inv for B")

        # What arrived: one 1-header "headers" at B, nothing else about the block; one "cmpctblock" at C.
        wait_until(lambda: received_bytes(b, a, "headers") > before["b_headers"], what="the headers counted at B")
        assert_equal(received_bytes(b, a, "headers") - before["b_headers"], HEADER_SIZE + 1 + 81, "one header")
        assert_equal((received_bytes(b, a, "inv"), received_bytes(b, a, "cmpctblock")), (before["b_inv"], 0), "B: no inv, no cmpctblock")
        wait_until(lambda: received_bytes(c, a, "cmpctblock") > before["c_cmpct"], what="the compact block counted at C")

        self.log("P's block went to B by headers and to C by an immediate compact block")

    def invalid_block(self, a, peer):
        tip = a.rpc("getblockheader", [a.rpc("getbestblockhash")])
        height = tip["height"] + 1
        # One unit more than the subsidy: "bad-cb-amount", a consensus failure found on connection.
        coinbase = coinbase_transaction(height, [(block_subsidy(height) + 1, OP_TRUE)])
        block = Block(bytes.fromhex(tip["hash"])[::-1], [coinbase], tip["time"] + 1).solve()
        peer_id = max(entry["id"] for entry in a.rpc("getpeerinfo") if entry["inbound"] and "announcepeer" in entry["subver"])
        mark = a.log_mark()

        peer.send("block", block.serialize())
        a.wait_for_log(f"Warning: disconnecting but not discouraging local peer {peer_id}!", mark=mark)
        peer.wait_closed()
        wait_until(lambda: peer_id not in [entry["id"] for entry in a.rpc("getpeerinfo")], what="P gone from A's peers")
        assert_equal(a.rpc("getbestblockhash"), tip["hash"], "the invalid block is not the tip")
        assert_in(f"ConnectBlock {block.hash_hex()} failed, bad-cb-amount", a.log_since(mark), "the reason")
        self.log("the invalid block got P disconnected without discouragement")


if __name__ == "__main__":
    BlockAnnounceTest().main()
