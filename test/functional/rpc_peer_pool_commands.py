#!/usr/bin/python3
"""The mempool group's commands over the peer manager's own pools on a regtest node with no peers:
getorphantxs (hidden from the general help, an empty pool at every verbosity, its verbosity errors)
and getprivatebroadcastinfo / abortprivatebroadcast (an empty queue, the id's checks, -5 on abort),
with their help texts; then, with -privatebroadcast and a Tor proxy that nobody answers, a
transaction queued by sendrawtransaction, listed without peers and aborted by its txid."""
import os

from test_framework.mempool_util import mature_coins, spend
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, free_port

HELP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "rpc_peer_pool_commands_help")
NOT_QUEUED = (-5, "Transaction not in private broadcast queue. Check getprivatebroadcastinfo.")


def section_methods(listing, heading):
    section = listing[listing.index("== " + heading + " ==\n"):].split("\n\n")[0].splitlines()[1:]
    return [line.split(" ")[0] for line in section]


class RpcPeerPoolCommandsTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rpcdoccheck"])
        node.start_and_wait()
        listing = node.rpc("help")
        raw = section_methods(listing, "Rawtransactions")
        assert_in("getprivatebroadcastinfo", raw)
        assert_in("abortprivatebroadcast", raw)
        assert_not_in("getorphantxs", {line.split(" ")[0] for line in listing.splitlines()}, "general help")
        for method in ("getorphantxs", "getprivatebroadcastinfo", "abortprivatebroadcast"):
            with open(os.path.join(HELP_DIR, f"{method}.txt"), encoding="utf-8") as f:
                assert_equal(node.rpc("help", [method]), f.read(), f"help {method}")
        help_text = node.rpc("help", ["getorphantxs"])
        for text in ("EXPERIMENTAL warning: this call may be changed in future releases.",
                     "for verbose = 0", "for verbose = 1", "for verbose = 2"):
            assert_in(text, help_text)

        for params in ([], [None], [0], [1], [2]):
            assert_equal(node.rpc("getorphantxs", params), [], params)
        for params, expected in (([True], (-3, "Verbosity was boolean but only integer allowed")),
                                 (["1"], (-3, "JSON value of type string is not of expected type number")),
                                 ([1.0], (-1, "JSON integer out of range")),
                                 ([-1], (-8, "Invalid verbosity value -1")),
                                 ([3], (-8, "Invalid verbosity value 3"))):
            assert_equal(node.rpc_error("getorphantxs", params), expected, params)

        assert_equal(node.rpc("getprivatebroadcastinfo"), {"transactions": []})
        assert_equal(node.rpc_error("abortprivatebroadcast", ["ab" * 32]), NOT_QUEUED)
        assert_equal(node.rpc_error("abortprivatebroadcast", ["abc"]), (-8, "id must be of length 64 (not 3, for 'abc')"))
        assert_equal(node.rpc_error("abortprivatebroadcast", ["x" * 64]), (-8, f"id must be hexadecimal string (not '{'x' * 64}')"))
        coin = mature_coins(node, 1)[0]
        assert_equal(node.stop()[0], 0)

        # The proxy port is closed, so every private connection fails and the transaction stays queued.
        node.start_and_wait(["-privatebroadcast=1", f"-onion=127.0.0.1:{free_port()}"])
        tx = spend(coin)
        assert_equal(node.rpc("sendrawtransaction", [tx.hex()]), tx.txid_hex())
        queued = {"txid": tx.txid_hex(), "wtxid": tx.wtxid_hex(), "hex": tx.hex()}
        listing = node.rpc("getprivatebroadcastinfo")["transactions"]
        assert_equal([{key: entry[key] for key in queued} for entry in listing], [queued])
        assert_equal(list(listing[0]), ["txid", "wtxid", "hex", "time_added", "peers"])
        assert_equal(listing[0]["peers"], [])
        assert_equal(node.rpc("getrawmempool"), [], "a private transaction stays out of our own pool")
        assert_equal(node.rpc("abortprivatebroadcast", [tx.txid_hex()]), {"removed_transactions": [queued]})
        assert_equal(node.rpc("getprivatebroadcastinfo"), {"transactions": []})
        assert_equal(node.rpc_error("abortprivatebroadcast", [tx.txid_hex()]), NOT_QUEUED)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcPeerPoolCommandsTest().main()
