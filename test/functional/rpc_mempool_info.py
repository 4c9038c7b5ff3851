#!/usr/bin/python3
"""The read side of the pool: entry objects, relatives, getrawmempool, getmempoolinfo, clusters,
their lookup errors and help texts, and the REST mempool route."""
import http.client
import json
import os

from test_framework.block_writer import COIN
from test_framework.mempool_util import mature_coins, output_coin, spend, with_sequence
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled

HELP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "rpc_mempool_info_help")
ENTRY_KEYS = ["vsize", "weight", "time", "height", "descendantcount", "descendantsize", "ancestorcount", "ancestorsize",
              "wtxid", "chunkweight", "fees", "depends", "spentby", "kep125-replaceable", "unbroadcast"]
NOT_IN_POOL = (-5, "Transaction not in mempool")
LOOKUPS = ["getmempoolentry", "getmempoolancestors", "getmempooldescendants", "getmempoolcluster"]


def amount(zlettins):
    return round(zlettins / COIN, 8)


def by_stored_bytes(*txs):
    return [tx.txid_hex() for tx in sorted(txs, key=lambda tx: tx.txid())]


def rest(node, path):
    connection = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=scaled(30))
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


class RpcMempoolInfoTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rpcdoccheck", "-rest"])
        node.start_and_wait()
        self.test_fresh_node(node)
        self.coins = mature_coins(node, 12)
        self.test_lone_spend(node)
        self.test_replaceability(node)
        self.test_relatives(node)
        self.test_listing_order(node)
        self.test_clusters(node)
        self.test_lookup_errors(node)
        self.test_rest(node)
        self.test_help(node)
        assert_equal(node.stop()[0], 0)

        node.start_and_wait(["-minrelaytxfee=0.00001"])
        info = node.rpc("getmempoolinfo")
        assert_equal((info["minrelaytxfee"], info["mempoolminfee"]), (amount(1000), amount(1000)))
        assert_equal(node.stop()[0], 0)

    def mine_pool(self, node):
        node.generate(1)
        assert_equal(node.rpc("getrawmempool"), [])

    def test_fresh_node(self, node):
        node.wait_for_mempool_load()
        info = node.rpc("getmempoolinfo")
        assert_equal(list(info), ["loaded", "size", "bytes", "usage", "total_fee", "maxmempool", "mempoolminfee", "minrelaytxfee",
                                  "incrementalrelayfee", "unbroadcastcount", "fullrbf", "permitbaremultisig", "maxdatacarriersize",
                                  "limitclustercount", "limitclustersize", "optimal"])
        del info["usage"]
        assert_equal(info, {"loaded": True, "size": 0, "bytes": 0, "total_fee": 0.0, "maxmempool": 300_000_000,
                            "mempoolminfee": amount(100), "minrelaytxfee": amount(100), "incrementalrelayfee": amount(100),
                            "unbroadcastcount": 0, "fullrbf": True, "permitbaremultisig": True, "maxdatacarriersize": 100_000,
                            "limitclustercount": 64, "limitclustersize": 101_000, "optimal": True})
        assert_equal(node.rpc("getrawmempool"), [])
        assert_equal(node.rpc("getrawmempool", [True]), {})
        assert_equal(node.rpc("getrawmempool", [False, True]), {"txids": [], "mempool_sequence": 1})
        assert_equal(node.rpc_error("getrawmempool", [True, True]), (-8, "Verbose results cannot contain mempool sequence values."))
        assert_equal(node.rpc("getmempoolfeeratediagram"), [{"weight": 0, "fee": 0.0}])

    def test_lone_spend(self, node):
        tx = spend(self.coins.pop())
        height = node.rpc("getblockcount")
        node.rpc("sendrawtransaction", [tx.hex()])
        entry = node.rpc("getmempoolentry", [tx.txid_hex()])
        assert_equal(list(entry), ENTRY_KEYS)
        fee = amount(1000)
        assert_equal({key: entry[key] for key in ENTRY_KEYS if key != "time"},
                     {"vsize": 96, "weight": 381, "height": height, "descendantcount": 1, "descendantsize": 96,
                      "ancestorcount": 1, "ancestorsize": 96, "wtxid": tx.wtxid_hex(), "chunkweight": 381,
                      "fees": {"base": fee, "modified": fee, "ancestor": fee, "descendant": fee, "chunk": fee},
                      "depends": [], "spentby": [], "kep125-replaceable": False, "unbroadcast": True})
        assert_equal(node.rpc("getrawmempool", [True]), {tx.txid_hex(): entry})
        assert_equal(node.rpc("getmempoolancestors", [tx.txid_hex()]), [])
        assert_equal(node.rpc("getmempooldescendants", [tx.txid_hex(), True]), {})

        info = node.rpc("getmempoolinfo")
        assert_equal((info["size"], info["bytes"], info["total_fee"], info["unbroadcastcount"]), (1, 96, fee, 1))
        assert_equal(node.rpc("getmempoolfeeratediagram"), [{"weight": 0, "fee": 0.0}, {"weight": 381, "fee": fee}])
        assert_equal(node.rpc("getmempoolcluster", [tx.txid_hex()]),
                     {"clusterweight": 381, "txcount": 1, "chunks": [{"chunkfee": fee, "chunkweight": 381, "txs": [tx.txid_hex()]}]})
        # A prioritisation shows in the modified fee and the chunk, never in the pool's fee total.
        node.rpc("prioritisetransaction", [tx.txid_hex(), 0, 5000])
        assert_equal(node.rpc("getmempoolinfo")["total_fee"], fee)
        assert_equal(node.rpc("getmempoolcluster", [tx.txid_hex()])["chunks"][0]["chunkfee"], amount(6000))
        self.mine_pool(node)

    def test_replaceability(self, node):
        signalling = with_sequence(spend(self.coins.pop()), 0xFFFFFFFD)
        final_child = spend(output_coin(signalling))
        lone_final = with_sequence(spend(self.coins.pop()), 0xFFFFFFFE)
        for tx in (signalling, final_child, lone_final):
            node.rpc("sendrawtransaction", [tx.hex()])
        for tx, replaceable in ((signalling, True), (final_child, True), (lone_final, False)):
            assert_equal(node.rpc("getmempoolentry", [tx.txid_hex()])["kep125-replaceable"], replaceable, tx.txid_hex())
        self.mine_pool(node)

    def test_relatives(self, node):
        a = spend(self.coins.pop(), fee=1000)
        b = spend(output_coin(a), fee=2000)
        c = spend(output_coin(b), fee=3000)
        for tx in (a, b, c):
            node.rpc("sendrawtransaction", [tx.hex()])
        entry_a = node.rpc("getmempoolentry", [a.txid_hex()])
        entry_b = node.rpc("getmempoolentry", [b.txid_hex()])
        assert_equal((entry_b["depends"], entry_a["spentby"]), ([a.txid_hex()], [b.txid_hex()]))
        assert_equal((entry_b["ancestorcount"], entry_b["descendantcount"]), (2, 2))
        assert_equal(entry_b["fees"]["ancestor"], amount(3000))
        assert_equal(entry_b["fees"]["descendant"], amount(5000))

        node.rpc("prioritisetransaction", [b.txid_hex(), 0, 5000])
        fees = node.rpc("getmempoolentry", [b.txid_hex()])["fees"]
        # A and the prioritised B now outbid C and form a chunk of their own.
        assert_equal(fees, {"base": amount(2000), "modified": amount(7000), "ancestor": amount(8000),
                            "descendant": amount(10000), "chunk": amount(8000)})

        # The prioritised chunk comes first and its delta counts in the total.
        self.check_diagram(node, [amount(8000), amount(3000)])

        assert_equal(node.rpc("getmempoolancestors", [c.txid_hex()]), by_stored_bytes(a, b))
        assert_equal(node.rpc("getmempooldescendants", [a.txid_hex()]), by_stored_bytes(b, c))
        verbose = node.rpc("getmempoolancestors", [c.txid_hex(), True])
        assert_equal(list(verbose), by_stored_bytes(a, b))
        assert_equal(verbose[b.txid_hex()], node.rpc("getmempoolentry", [b.txid_hex()]))
        assert_equal(list(node.rpc("getmempooldescendants", [a.txid_hex(), True])), by_stored_bytes(b, c))
        assert_equal(node.rpc("getmempoolancestors", [a.txid_hex(), True]), {})
        assert_equal(node.rpc("getmempooldescendants", [c.txid_hex()]), [])
        self.mine_pool(node)

    def test_listing_order(self, node):
        low = spend(self.coins.pop(), fee=500)
        high = spend(self.coins.pop(), fee=50_000)
        first = node.rpc("getrawmempool", [False, True])["mempool_sequence"]
        node.rpc("sendrawtransaction", [low.hex()])
        after_low = node.rpc("getrawmempool", [False, True])
        assert_equal(after_low["txids"], [low.txid_hex()])
        assert after_low["mempool_sequence"] > first, after_low
        node.rpc("sendrawtransaction", [high.hex()])
        after_high = node.rpc("getrawmempool", [False, True])
        assert after_high["mempool_sequence"] > after_low["mempool_sequence"], after_high
        expected = [high.txid_hex(), low.txid_hex()]
        assert_equal(after_high["txids"], expected)
        assert_equal(node.rpc("getrawmempool"), expected)
        assert_equal(list(node.rpc("getrawmempool", [True])), expected)
        self.mine_pool(node)

    def test_clusters(self, node):
        # A low-fee parent paid for by its child: one chunk, the parent first.
        parent = spend(self.coins.pop(), fee=200)
        child = spend(output_coin(parent), fee=40_000)
        # A high-fee parent with a low-fee child: two chunks.
        rich = spend(self.coins.pop(), fee=40_000)
        poor = spend(output_coin(rich), fee=200)
        for tx in (parent, child, rich, poor):
            node.rpc("sendrawtransaction", [tx.hex()])

        cpfp = node.rpc("getmempoolcluster", [child.txid_hex()])
        assert_equal(cpfp, node.rpc("getmempoolcluster", [parent.txid_hex()]))
        assert_equal((cpfp["txcount"], len(cpfp["chunks"])), (2, 1))
        assert_equal(cpfp["chunks"][0]["txs"], [parent.txid_hex(), child.txid_hex()])
        assert_equal(cpfp["chunks"][0]["chunkfee"], amount(40_200))
        assert_equal(cpfp["chunks"][0]["chunkweight"], cpfp["clusterweight"])

        split = node.rpc("getmempoolcluster", [rich.txid_hex()])
        assert_equal(split, node.rpc("getmempoolcluster", [poor.txid_hex()]))
        assert_equal([chunk["txs"] for chunk in split["chunks"]], [[rich.txid_hex()], [poor.txid_hex()]])
        assert_equal([chunk["chunkfee"] for chunk in split["chunks"]], [amount(40_000), amount(200)])
        assert_equal(sum(chunk["chunkweight"] for chunk in split["chunks"]), split["clusterweight"])
        # Mining order across the clusters: the lone rich spend, the parent with its child, the poor child.
        self.check_diagram(node, [amount(40_000), amount(40_200), amount(200)])
        self.mine_pool(node)

    def check_diagram(self, node, chunk_fees):
        """From the zero point, strictly growing weights ending at the pool's weight, the last fee the sum of all modified fees."""
        diagram = node.rpc("getmempoolfeeratediagram")
        assert_equal(diagram[0], {"weight": 0, "fee": 0.0})
        weights = [point["weight"] for point in diagram]
        assert_equal(weights, sorted(set(weights)))
        entries = node.rpc("getrawmempool", [True]).values()
        assert_equal(weights[-1], sum(entry["weight"] for entry in entries))
        assert_equal(diagram[-1]["fee"], round(sum(entry["fees"]["modified"] for entry in entries), 8))
        assert_equal([round(later["fee"] - earlier["fee"], 8) for earlier, later in zip(diagram, diagram[1:])], chunk_fees)

    def test_lookup_errors(self, node):
        mined = spend(self.coins.pop())
        node.rpc("sendrawtransaction", [mined.hex()])
        pooled = spend(self.coins.pop())
        node.generate(1)
        node.rpc("sendrawtransaction", [pooled.hex()])
        bad_hex = "z" * 64
        for method in LOOKUPS:
            for txid, error in [
                ("11" * 32, NOT_IN_POOL),
                (mined.txid_hex(), NOT_IN_POOL),
                ("abc", (-8, "txid must be of length 64 (not 3, for 'abc')")),
                (bad_hex, (-8, f"txid must be hexadecimal string (not '{bad_hex}')")),
            ]:
                assert_equal(node.rpc_error(method, [txid]), error, f"{method} {txid}")
        assert_equal(node.rpc("getmempoolentry", [pooled.txid_hex().upper()]), node.rpc("getmempoolentry", [pooled.txid_hex()]))
        assert_equal(node.rpc("getmempoolcluster", [pooled.txid_hex().upper()])["chunks"][0]["txs"], [pooled.txid_hex()])
        for method in ("getmempoolancestors", "getmempooldescendants"):
            assert_equal(node.rpc_error(method, [pooled.txid_hex(), "yes"])[0], -3)
        assert_equal(node.rpc_error("getrawmempool", ["yes"])[0], -3)
        self.mine_pool(node)

    def test_rest(self, node):
        tx = spend(self.coins.pop())
        node.rpc("sendrawtransaction", [tx.hex()])

        def node_json(path):
            status, body = rest(node, path)
            assert_equal(status, 200, path)
            return json.loads(body)

        info = node_json("/rest/mempool/info.json")
        rpc_info = node.rpc("getmempoolinfo")
        del info["usage"], rpc_info["usage"]
        assert_equal(info, rpc_info)
        assert_equal(node_json("/rest/mempool/contents.json"), node.rpc("getrawmempool", [True]))
        assert_equal(node_json("/rest/mempool/contents.json?verbose=false"), [tx.txid_hex()])
        assert_equal(node_json("/rest/mempool/contents.json?verbose=false&mempool_sequence=true"),
                     node.rpc("getrawmempool", [False, True]))
        for path, status, text in [
            ("/rest/mempool/contents.json?mempool_sequence=true", 400,
             "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")"),
            ("/rest/mempool/contents.json?verbose=True", 400, "The \"verbose\" query parameter must be either \"true\" or \"false\"."),
            ("/rest/mempool/contents.json?verbose=false&mempool_sequence=1", 400,
             "The \"mempool_sequence\" query parameter must be either \"true\" or \"false\"."),
            ("/rest/mempool/other.json", 400, "Invalid URI format. Expected /rest/mempool/<info|contents>.json"),
            ("/rest/mempool/info.bin", 404, "output format not found (available: json)"),
        ]:
            assert_equal(rest(node, path), (status, text + "\r\n"), path)
        self.mine_pool(node)

    def test_help(self, node):
        assert "getmempoolfeeratediagram" not in node.rpc("help")
        assert_equal(node.rpc("help", ["getmempoolfeeratediagram"]).splitlines()[0], "getmempoolfeeratediagram")
        for method in ("getrawmempool", "getmempoolentry"):
            with open(os.path.join(HELP_DIR, f"{method}.txt"), encoding="utf-8") as f:
                assert_equal(node.rpc("help", [method]), f.read(), f"help {method}")


if __name__ == "__main__":
    RpcMempoolInfoTest().main()
