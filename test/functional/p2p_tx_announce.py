#!/usr/bin/python3
"""How transactions and fee filters leave a node: zeltard A, and Python peers connected to it. A
fresh A is in initial download: a peer that showed A a block gets "sendheaders", and "feefilter"
with the quantized money supply limit; once A has a recent tip the real filter (the relay minimum)
follows on the next pass. Then zeltard B and C connect to A and a transaction a Python peer hands
A reaches both by a trickled "inv" and their "getdata"; a peer relaying by wtxid is offered the
wtxid, another the txid, and a peer whose fee filter lies above a transaction's rate is never
offered it."""
from test_framework.block_writer import block_subsidy, p2wsh_anyone_can_spend_script, spend_anyone_can_spend
from test_framework.p2p_addr_inv import MSG_BLOCK, MSG_TX, MSG_WTX, hash_from_hex, inv_payload
from test_framework.p2p_announce import (AnnouncePeer, feefilter_payload, parse_feefilter, peer_entry, quantized_money_supply_limit,
                                         received_bytes, sent_bytes, wait_connected, wait_same_tip)
from test_framework.p2p_blocks import parse_inventory
from test_framework.p2p_tx import tx_payload
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_not_in, wait_until

ARGS = ["-debug=net", "-v2transport=0"]
LOW_FEE = 1_000  # about 9 zlettins per virtual byte
HIGH_FEE = 100_000
FILTER = 50_000  # per 1000 virtual bytes: between the two


class TxAnnounceTest(FunctionalTest):
    def run_test(self):
        # With a minimum chain work of zero a node never counts as in initial download; with one
        # unit, which genesis already has, it waits for a recent tip.
        a = self.add_node(ARGS + ["-minimumchainwork=0x01"], name="a")
        a.start_and_wait()
        source = AnnouncePeer(a, user_agent="/source:0.1/")
        try:
            self.filters_around_initial_download(a, source)
            b = self.add_node(ARGS + [f"-connect=127.0.0.1:{a.p2p_port}"], name="b")
            c = self.add_node(ARGS + [f"-connect=127.0.0.1:{a.p2p_port}"], name="c")
            b.start_and_wait()
            c.start_and_wait()
            wait_connected(a, [b, c])
            wait_same_tip([a, b, c])
            # Until B and C have left initial download their filters keep every transaction away.
            relay_minimum = a.rpc("getmempoolinfo")["minrelaytxfee"]
            wait_until(lambda: all(peer_entry(a, node)["minfeefilter"] == relay_minimum for node in (b, c)), what="B's and C's real filters")
            self.relay_to_nodes_and_peers(a, b, c, source)
        finally:
            source.close()
        for node in (c, b, a):
            assert_equal(node.stop()[0], 0)

    def filters_around_initial_download(self, a, source):
        assert_equal(a.rpc("getblockchaininfo")["initialblockdownload"], True, "a fresh node")
        # Naming a block A has makes it our best known block, which A needs before "sendheaders".
        source.send("inv", inv_payload([(MSG_BLOCK, hash_from_hex(a.rpc("getbestblockhash")))]))
        source.wait_for("sendheaders")
        assert_equal(parse_feefilter(source.wait_for("feefilter")), quantized_money_supply_limit(), "the filter during initial download")
        self.log("sendheaders, and the initial-download fee filter")

        a.generate(101)
        assert_equal(a.rpc("getblockchaininfo")["initialblockdownload"], False, "a recent tip")
        relay_minimum = round(a.rpc("getmempoolinfo")["minrelaytxfee"] * 100_000_000)
        # Left to its timers the filter would follow within five minutes (the early resend) or ten on
        # average: only the end of initial download sends it on the next pass, within seconds.
        assert_equal(parse_feefilter(source.wait_for("feefilter", timeout=5)), relay_minimum, "the real filter after it")
        assert_equal(len(source.all_of("sendheaders")), 1, "sendheaders once")
        self.log(f"the real fee filter {relay_minimum} on the next pass")

    def coinbase_coin(self, a, height):
        block = a.rpc("getblock", [a.rpc("getblockhash", [height]), 1])
        return (bytes.fromhex(block["tx"][0])[::-1], 0, p2wsh_anyone_can_spend_script())

    def spend(self, a, height, fee):
        return spend_anyone_can_spend([self.coinbase_coin(a, height)], [(block_subsidy(height) - fee, p2wsh_anyone_can_spend_script())])

    def relay_to_nodes_and_peers(self, a, b, c, source):
        by_wtxid = AnnouncePeer(a, wtxid_relay=True, user_agent="/bywtxid:0.1/")
        by_txid = AnnouncePeer(a, user_agent="/bytxid:0.1/")
        try:
            by_wtxid.send("feefilter", feefilter_payload(FILTER))
            wait_until(lambda: any(p["subver"] == "/bywtxid:0.1/" and round(p["minfeefilter"] * 100_000_000) == FILTER
                                   for p in a.rpc("getpeerinfo")), what="the fee filter taken")

            cheap, dear = self.spend(a, 1, LOW_FEE), self.spend(a, 2, HIGH_FEE)
            counts = {node: (sent_bytes(a, node, "inv"), received_bytes(a, node, "getdata")) for node in (b, c)}
            source.send("tx", tx_payload(cheap))
            for node in (b, c):
                wait_until(lambda: cheap.txid_hex() in node.rpc("getrawmempool"), timeout=60, what="the transaction in B's and C's pools")
                inv, getdata = counts[node]
                assert sent_bytes(a, node, "inv") > inv and received_bytes(a, node, "getdata") > getdata, peer_entry(a, node)
                assert received_bytes(node, a, "tx") > 0, peer_entry(node, a)
            by_txid.wait_for("inv", accept=lambda p: (MSG_TX, cheap.txid()) in parse_inventory(p), timeout=60)
            self.log("the transaction reached B and C by inv and getdata; the txid peer was offered its txid")

            source.send("tx", tx_payload(dear))
            by_wtxid.wait_for("inv", accept=lambda p: (MSG_WTX, dear.wtxid()) in parse_inventory(p), timeout=60)
            by_txid.wait_for("inv", accept=lambda p: (MSG_TX, dear.txid()) in parse_inventory(p), timeout=60)
            offered = by_wtxid.inventory()
            assert_not_in((MSG_WTX, cheap.wtxid()), offered, "below the peer's fee filter")
            assert_equal([kind for kind, _ in offered if kind in (MSG_TX, MSG_WTX)], [MSG_WTX], "the wtxid peer: wtxids only")
            assert_equal(all(kind == MSG_TX for kind, _ in by_txid.inventory() if kind in (MSG_TX, MSG_WTX)), True, "txids only")
            wait_until(lambda: dear.txid_hex() in b.rpc("getrawmempool") and dear.txid_hex() in c.rpc("getrawmempool"), timeout=60,
                       what="the second transaction everywhere")
            self.log("the wtxid peer was offered only the transaction above its fee filter, by wtxid")
        finally:
            by_wtxid.close()
            by_txid.close()


if __name__ == "__main__":
    TxAnnounceTest().main()
