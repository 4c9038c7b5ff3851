#!/usr/bin/python3
"""dumptxoutset on a running node: the refusals that come before any file is written or the chain
is touched, an existing path left as it was, a relative path written through its temporary name, a
rollback that suspends the network and brings the chain back, a named pipe read by another process
receiving a regular dump's bytes, and the help's examples."""
import os
import re
import threading

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, temporaries_in


class RpcDumpTxoutsetTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        hashes = node.generate(10)
        tip = node.rpc("getbestblockhash")

        refusals = [
            (["x.dat"], (-8, 'Invalid snapshot type "" specified. Please specify "rollback" or "latest"')),
            (["x.dat", "other"], (-8, 'Invalid snapshot type "other" specified. Please specify "rollback" or "latest"')),
            (["x.dat", "latest", {"rollback": 5}], (-8, 'Invalid snapshot type "latest" specified with rollback option')),
            (["x.dat", "", {"rollback": 1000}], (-8, "Target block height 1000 after current tip 10")),
            (["x.dat", "", {"rollback": "11" * 32}], (-5, "Block not found")),
        ]
        for params, error in refusals:
            assert_equal(node.rpc_error("dumptxoutset", params), error)
        assert_equal(temporaries_in(node.net_dir), [])

        existing = os.path.join(node.net_dir, "existing.dat")
        with open(existing, "w", encoding="utf-8") as f:
            f.write("keep")
        assert_equal(node.rpc_error("dumptxoutset", ["existing.dat", "", {"rollback": hashes[4]}]),
                     (-8, f"{existing} already exists. If you are sure this is what you want, move it out of the way first"))
        with open(existing, encoding="utf-8") as f:
            assert_equal(f.read(), "keep")
        assert_equal(temporaries_in(node.net_dir), [])
        assert_equal(node.rpc("getbestblockhash"), tip)

        self.test_dumps(node, hashes)

        help_text = node.rpc("help", ["dumptxoutset"])
        for example in ("> zeltar-cli -rpcclienttimeout=0 dumptxoutset utxo.dat latest\n",
                        "> zeltar-cli -rpcclienttimeout=0 dumptxoutset utxo.dat rollback\n",
                        "> zeltar-cli -rpcclienttimeout=0 -named dumptxoutset utxo.dat rollback=853456\n"):
            assert_in(example, help_text)
        assert_equal(node.stop()[0], 0)

    def test_dumps(self, node, hashes):
        latest = node.rpc("dumptxoutset", ["utxo.dat", "latest"])
        path = os.path.join(node.net_dir, "utxo.dat")
        assert_equal(list(latest.keys()), ["coins_written", "base_hash", "base_height", "path", "txoutset_hash", "nchaintx"])
        assert_equal((latest["base_height"], latest["base_hash"], latest["path"]), (10, hashes[-1], path))
        assert_equal(latest["coins_written"], 10)
        assert_equal(temporaries_in(node.net_dir), [])
        with open(path, "rb") as f:
            data = f.read()
        assert_equal(data[:11].hex(), "7574786fff02005a4c5254")
        assert_equal(int.from_bytes(data[43:51], "little"), 10)
        log = node.log_text()
        # Written through a fresh temporary name beside the file.
        via = re.search(rf"WriteUTXOSnapshot: writing UTXO snapshot at height 10 \({hashes[-1]}\) to file {re.escape(path)} "
                        rf"\(via ({re.escape(node.net_dir)}/\.zeltar-tmp-[0-9a-f]{{8}}-[0-9a-f]{{16}})\) started", log)
        assert via, "the timer's start line names the temporary"
        assert_in(f"to file {path} (via {via.group(1)}) completed (", log)
        assert "SetNetworkActive: false" not in log

        rolled = node.rpc("dumptxoutset", ["rolled.dat", "", {"rollback": 5}])
        assert_equal((rolled["base_height"], rolled["base_hash"], rolled["coins_written"]), (5, hashes[4], 5))
        assert_equal(node.rpc("getbestblockhash"), hashes[-1])
        log = node.log_text()
        assert_in("SetNetworkActive: false", log)
        assert log.rindex("SetNetworkActive: true") > log.rindex("SetNetworkActive: false")
        assert not os.path.exists(os.path.join(node.net_dir, "dumptxoutset_rollback"))

        # A named pipe with a reader on the other end gets the dump itself: no temporary file, no rename.
        fifo = os.path.join(node.net_dir, "pipe")
        os.mkfifo(fifo)
        received = []
        reader = threading.Thread(target=lambda: received.append(open(fifo, "rb").read()))
        reader.start()
        piped = node.rpc("dumptxoutset", ["pipe", "", {"rollback": 5}])
        reader.join(timeout=60)
        assert not reader.is_alive()
        with open(os.path.join(node.net_dir, "rolled.dat"), "rb") as f:
            assert_equal(received[0], f.read())
        assert_equal(piped["txoutset_hash"], rolled["txoutset_hash"])
        assert_equal(temporaries_in(node.net_dir), [])

        unknown = os.path.join(node.net_dir, "utxo.dat")
        assert_equal(node.rpc_error("loadtxoutset", ["utxo.dat"]),
                     (-32603, "Unable to load UTXO snapshot: assumeutxo block hash in snapshot metadata not recognized (hash: "
                              f"{hashes[-1]}). The following snapshot heights are available: 110, 200, 299. ({unknown})"))


if __name__ == "__main__":
    RpcDumpTxoutsetTest().main()
