#!/usr/bin/python3
"""savemempool and importmempool: a node's saved pool imported by others with each option, a node
importing its own file, expired entries, and the refusals."""
import os
import time

from test_framework.block_writer import COIN
from test_framework.mempool_util import mature_coins, spend
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

IMPORT_FAILED = (-1, "Unable to import mempool file, see debug log for details.")
EXPIRY_SECONDS = 336 * 60 * 60


def amount(zlettins):
    return round(zlettins / COIN, 8)


def copy_chain(source, target):
    for height in range(target.rpc("getblockcount") + 1, source.rpc("getblockcount") + 1):
        block = source.rpc("getblock", [source.rpc("getblockhash", [height]), 0])
        assert_equal(target.rpc("submitblock", [block]), None, height)
    assert_equal(target.rpc("getbestblockhash"), source.rpc("getbestblockhash"))


class RpcMempoolPersistTest(FunctionalTest):
    def run_test(self):
        a = self.add_node(["-rpcdoccheck"], name="a")
        a.start_and_wait()
        a.wait_for_mempool_load()
        coins = mature_coins(a, 4)
        txs = [spend(coin, fee=1000 * (i + 1)) for i, coin in enumerate(coins)]
        for tx in txs:
            a.rpc("sendrawtransaction", [tx.hex()])
        self.prioritised = txs[1].txid_hex()
        a.rpc("prioritisetransaction", [self.prioritised, 0, 5000])
        self.txids = sorted(tx.txid_hex() for tx in txs)

        saved = a.rpc("savemempool")
        path = os.path.join(a.net_dir, "mempool.dat")
        assert_equal(saved, {"filename": path})
        assert os.path.isfile(path), path

        # Its own file: every transaction is there already.
        mark = a.log_mark()
        assert_equal(a.rpc("importmempool", [path]), {})
        a.wait_for_log("Imported mempool transactions from file: 0 succeeded, 0 failed, 0 expired, 4 already there, ", mark)
        assert_equal(sorted(a.rpc("getrawmempool")), self.txids)

        b = self.add_node(["-persistmempool=0"], name="b")
        b.start_and_wait()
        b.wait_for_mempool_load()
        copy_chain(a, b)
        self.test_empty_file(a, b)
        self.test_refusals(b, path)
        self.test_expired(b, path)
        self.test_defaults(b, path)

        c = self.add_node(["-persistmempool=0"], name="c")
        c.start_and_wait()
        c.wait_for_mempool_load()
        copy_chain(a, c)
        self.test_metadata(c, path)
        for node in (a, b, c):
            assert_equal(node.stop()[0], 0)

    def test_empty_file(self, a, b):
        empty = b.rpc("savemempool")["filename"]
        assert_equal(empty, os.path.join(b.net_dir, "mempool.dat"))
        mark = a.log_mark()
        assert_equal(a.rpc("importmempool", [empty]), {})
        a.wait_for_log("Imported mempool transactions from file: 0 succeeded, 0 failed, 0 expired, 0 already there, ", mark)

    def test_refusals(self, b, path):
        assert_equal(b.rpc_error("importmempool", [os.path.join(b.datadir, "absent.dat")]), IMPORT_FAILED)
        code, message = b.rpc_error("importmempool", [path, {"apply_fee_delta_priority": "yes"}])
        assert_equal((code, message), (-3, "JSON value of type string is not of expected type bool"))
        assert_equal(b.rpc("getrawmempool"), [])

    def test_expired(self, b, path):
        b.rpc("setmocktime", [int(time.time()) + EXPIRY_SECONDS + 3600])
        mark = b.log_mark()
        assert_equal(b.rpc("importmempool", [path, {"use_current_time": False}]), {})
        b.wait_for_log("Imported mempool transactions from file: 0 succeeded, 0 failed, 4 expired, 0 already there, ", mark)
        assert_equal(b.rpc("getrawmempool"), [])

    def test_defaults(self, b, path):
        clock = int(time.time()) + 1000
        b.rpc("setmocktime", [clock])
        assert_equal(b.rpc("importmempool", [path]), {})
        pool = b.rpc("getrawmempool", [True])
        assert_equal(sorted(pool), self.txids)
        for txid, entry in pool.items():
            assert_equal(entry["time"], clock, txid)
            assert_equal(entry["unbroadcast"], False, txid)
            assert_equal(entry["fees"]["modified"], entry["fees"]["base"], txid)
        assert_equal(b.rpc("getprioritisedtransactions"), {})

    def test_metadata(self, c, path):
        # The options may also come as named parameters of the call.
        assert_equal(c.rpc("importmempool", {"filepath": path, "apply_fee_delta_priority": True, "apply_unbroadcast_set": True}), {})
        pool = c.rpc("getrawmempool", [True])
        assert_equal(sorted(pool), self.txids)
        for txid, entry in pool.items():
            assert_equal(entry["unbroadcast"], True, txid)
            delta = 5000 if txid == self.prioritised else 0
            assert_equal(entry["fees"]["modified"], round(entry["fees"]["base"] + amount(delta), 8), txid)
        assert_equal(c.rpc("getmempoolinfo")["unbroadcastcount"], 4)


if __name__ == "__main__":
    RpcMempoolPersistTest().main()
