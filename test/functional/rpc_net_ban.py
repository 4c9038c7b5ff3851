#!/usr/bin/python3
"""The ban list and the address manager's commands on regtest nodes bound to loopback: help and
registration, setban's time forms and refusals under a mock clock, listbanned's order, removal,
a ban dropping a connected peer and surviving kill -9, -bantime, addpeeraddress, getnodeaddresses'
filters, getaddrmaninfo's counts and getrawaddrman's slots, with and without an asmap. Addresses put
into an address manager are never dialled: every node runs with -connect (0 or the one peer)."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, wait_until

HELP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "test", "data", "rpc_net_help")
ASMAP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "test", "data", "asmap_test.map")
T = 2000000000
DAY = 86400
INT64_MAX = 9223372036854775807
NO_CONNECT = ["-connect=0"]
INVALID = (-30, "Error: Invalid IP/Subnet")
ALREADY = (-23, "Error: IP/Subnet already banned")
PAST = (-8, "Error: Absolute timestamp is in the past")
NOT_BANNED = (-30, "Error: Unban failed. Requested address/subnet was not previously manually banned.")
BAN_KEYS = ["address", "ban_created", "banned_until", "ban_duration", "time_remaining"]
NODE_ADDRESS_KEYS = ["time", "services", "address", "port", "network"]
RAW_KEYS = ["address", "port", "services", "time", "network", "source", "source_network"]
NETWORKS = ["ipv4", "ipv6", "onion", "i2p", "cjdns", "all_networks"]
METHODS = ["setban", "listbanned", "clearbanned", "getnodeaddresses", "getaddrmaninfo", "addpeeraddress", "getrawaddrman"]


def help_text(method):
    with open(os.path.join(HELP_DIR, method + ".txt"), encoding="utf-8") as f:
        return f.read()


def section_methods(listing, heading):
    section = listing[listing.index("== " + heading + " ==\n"):].split("\n\n")[0].splitlines()[1:]
    return [line.split(" ")[0] for line in section]


def ban(address, created, until):
    return {"address": address, "ban_created": created, "banned_until": until, "ban_duration": until - created,
            "time_remaining": until - T}


class RpcNetBanTest(FunctionalTest):
    def run_test(self):
        self.a = self.add_node(NO_CONNECT, name="a")
        self.a.start_and_wait()
        self.test_help()
        self.a.rpc("setmocktime", [T])
        self.test_fresh_address_manager()
        self.test_ban_list()
        self.test_bantime_forms()
        self.test_refusals()
        self.test_removal()
        self.test_add_peer_address()
        self.test_node_addresses()
        self.a.stop()
        self.test_default_bantime()
        self.test_asmap()
        self.test_disconnect_and_persistence()

    def test_help(self):
        methods = section_methods(self.a.rpc("help"), "Network")
        for method in METHODS:
            assert_equal(self.a.rpc("help", [method]), help_text(method), method)
            if method in ("addpeeraddress", "getrawaddrman"):
                assert_not_in(method, methods)
            else:
                assert_in(method, methods)

    def test_fresh_address_manager(self):
        info = self.a.rpc("getaddrmaninfo")
        assert_equal(list(info), NETWORKS)
        for network in NETWORKS:
            assert_equal(list(info[network].items()), [("new", 0), ("tried", 0), ("total", 0)], network)
        assert_equal(self.a.rpc("getrawaddrman"), {"new": {}, "tried": {}})
        assert_equal(self.a.rpc("getnodeaddresses", [0]), [])

    def test_ban_list(self):
        assert_equal(self.a.rpc("listbanned"), [])
        assert_equal(self.a.rpc("setban", ["192.168.0.6", "add", 3600]), None)
        assert_equal(self.a.rpc("setban", ["10.0.0.0/8", "add"]), None)
        assert_equal(self.a.rpc("setban", ["10.1.0.0/16", "add"]), None)
        listed = self.a.rpc("listbanned")
        assert_equal(listed, [ban("10.0.0.0/8", T, T + DAY), ban("10.1.0.0/16", T, T + DAY),
                              ban("192.168.0.6/32", T, T + 3600)])
        for entry in listed:
            assert_equal(list(entry), BAN_KEYS)
        self.a.rpc("setmocktime", [T + 100])
        assert_equal(self.a.rpc("listbanned")[2]["time_remaining"], 3500)
        self.a.rpc("setmocktime", [T])
        assert_equal(self.a.rpc("clearbanned"), None)
        assert_equal(self.a.rpc("listbanned"), [])

    def banned_until(self, params):
        assert_equal(self.a.rpc("setban", ["1.2.3.4", "add"] + params), None)
        (entry,) = self.a.rpc("listbanned")
        assert_equal(self.a.rpc("setban", ["1.2.3.4", "remove"]), None)
        return entry["banned_until"], entry["time_remaining"]

    def test_bantime_forms(self):
        for params in ([0], [], [-5]):
            assert_equal(self.banned_until(params), (T + DAY, DAY), params)
        assert_equal(self.banned_until([T + 500, True]), (T + 500, 500))
        assert_equal(self.banned_until([T, True]), (T, 0))
        assert_equal(self.banned_until([INT64_MAX]), (INT64_MAX, INT64_MAX - T))
        for params in ([T - 1, True], [0, True]):
            assert_equal(self.a.rpc_error("setban", ["1.2.3.4", "add"] + params), PAST, params)
        assert_equal(self.a.rpc_error("setban", ["1.2.3.4", "add", None, True]), PAST)
        assert_equal(self.a.rpc("listbanned"), [])

    def test_refusals(self):
        assert_equal(self.a.rpc_error("setban", ["1.2.3.4", "ADD"]), (-1, help_text("setban")))
        for text in ("example.com", "10.0.0.0/33", "1.2.3.4.5", ""):
            assert_equal(self.a.rpc_error("setban", [text, "add"]), INVALID, text)
        assert_equal(self.a.rpc("setban", ["10.0.0.0/8", "add"]), None)
        assert_equal(self.a.rpc_error("setban", ["10.0.0.1", "add"]), ALREADY)
        assert_equal(self.a.rpc_error("setban", ["10.0.0.0/8", "add"]), ALREADY)

    def test_removal(self):
        assert_equal(self.a.rpc_error("setban", ["10.0.0.1", "remove"]), NOT_BANNED)
        assert_equal(self.a.rpc("setban", ["10.0.0.0/8", "remove"]), None)
        assert_equal(self.a.rpc("setban", ["1.2.3.4", "add", 60]), None)
        self.a.rpc("setmocktime", [T + 120])
        assert_equal(self.a.rpc("setban", ["1.2.3.4", "remove"]), None)
        self.a.rpc("setmocktime", [T])
        assert_equal(self.a.rpc("listbanned"), [])
        assert_equal(self.a.rpc("clearbanned"), None)

    def test_add_peer_address(self):
        assert_equal(self.a.rpc("addpeeraddress", ["1.2.3.4", 8333]), {"success": True})
        failed_new = self.a.rpc("addpeeraddress", ["1.2.3.4", 8333])
        assert_equal(list(failed_new.items()), [("error", "failed-adding-to-new"), ("success", False)])
        assert_equal(self.a.rpc("addpeeraddress", ["127.0.0.1", 8333]), {"error": "failed-adding-to-new", "success": False})
        assert_equal(self.a.rpc_error("addpeeraddress", ["example.com", 8333]), (-30, "Invalid IP address"))
        assert_equal(self.a.rpc_error("addpeeraddress", ["1.2.3.4", 65536]), (-1, "JSON integer out of range"))
        assert_equal(self.a.rpc("addpeeraddress", ["5.6.7.8", 8333, True]), {"success": True})

        info = self.a.rpc("getaddrmaninfo")
        assert_equal(info["ipv4"], {"new": 1, "tried": 1, "total": 2})
        assert_equal(info["all_networks"], {"new": 1, "tried": 1, "total": 2})
        raw = self.a.rpc("getrawaddrman")
        assert_equal(list(raw), ["new", "tried"])
        for table, address in (("new", "1.2.3.4"), ("tried", "5.6.7.8")):
            assert_equal(len(raw[table]), 1, table)
            ((key, entry),) = raw[table].items()
            bucket, position = key.split("/")
            assert_equal(f"{int(bucket)}/{int(position)}", key)
            assert int(bucket) < (1024 if table == "new" else 256) and int(position) < 64, key
            assert_equal(list(entry), RAW_KEYS)
            assert_equal(entry, {"address": address, "port": 8333, "services": 9, "time": T, "network": "ipv4",
                                 "source": address, "source_network": "ipv4"})

    def addresses(self, params):
        return sorted(entry["address"] for entry in self.a.rpc("getnodeaddresses", params))

    def test_node_addresses(self):
        assert_equal(len(self.a.rpc("getnodeaddresses")), 1)
        everything = self.a.rpc("getnodeaddresses", [0])
        assert_equal(sorted(e["address"] for e in everything), ["1.2.3.4", "5.6.7.8"])
        for entry in everything:
            assert_equal(list(entry), NODE_ADDRESS_KEYS)
            assert_equal((entry["time"], entry["services"], entry["port"], entry["network"]), (T, 9, 8333, "ipv4"))
        assert_equal(self.addresses([0, "IPv4"]), ["1.2.3.4", "5.6.7.8"])
        assert_equal(self.addresses([0, "ipv6"]), [])
        for name in ("internal", "not_publicly_routable"):
            assert_equal(self.a.rpc_error("getnodeaddresses", [0, name]), (-8, "Network not recognized: " + name))
        assert_equal(self.a.rpc_error("getnodeaddresses", [-1]), (-8, "Address count out of range"))

        assert_equal(self.a.rpc("setban", ["1.2.3.4", "add"]), None)
        assert_equal(self.addresses([0]), ["5.6.7.8"])
        assert_equal(self.a.rpc("clearbanned"), None)
        self.a.rpc("setmocktime", [T + 31 * DAY])
        assert_equal(self.addresses([0]), [])
        assert_equal(self.a.rpc("getaddrmaninfo")["all_networks"], {"new": 1, "tried": 1, "total": 2})
        self.a.rpc("setmocktime", [T])

    def test_default_bantime(self):
        self.a.start_and_wait(["-bantime=600"])
        self.a.rpc("setmocktime", [T])
        assert_equal(self.a.rpc("setban", ["9.9.9.9", "add"]), None)
        assert_equal(self.a.rpc("listbanned"), [ban("9.9.9.9/32", T, T + 600)])
        assert_equal(self.a.rpc("clearbanned"), None)
        self.a.stop()

    def test_asmap(self):
        node = self.add_node(NO_CONNECT + [f"-asmap={os.path.abspath(ASMAP)}"], name="asmap")
        node.start_and_wait()
        assert_equal(node.rpc("addpeeraddress", ["1.2.3.4", 8333]), {"success": True})
        (entry,) = node.rpc("getrawaddrman")["new"].values()
        assert_equal(list(entry), ["address", "mapped_as"] + RAW_KEYS[1:] + ["source_mapped_as"])
        assert_equal((entry["mapped_as"], entry["source_mapped_as"]), (64512, 64512))
        node.stop()

    def test_disconnect_and_persistence(self):
        a = self.a
        a.start_and_wait()
        b = self.add_node([f"-connect=127.0.0.1:{a.p2p_port}"], name="b")
        b.start_and_wait()
        wait_until(lambda: len(a.rpc("getpeerinfo")) == 1, what="B connected to A")
        assert_equal(a.rpc("setban", ["127.0.0.1", "add"]), None)
        wait_until(lambda: a.rpc("getpeerinfo") == [], what="B dropped by A")
        (entry,) = a.rpc("listbanned")
        assert_equal(entry["address"], "127.0.0.1/32")
        # Written by the call itself: a kill leaves no chance for a write at shutdown.
        a.kill()
        a.start_and_wait()
        assert_equal([e["address"] for e in a.rpc("listbanned")], ["127.0.0.1/32"])
        assert_equal(b.stop()[0], 0)
        assert_equal(a.rpc("clearbanned"), None)
        assert_equal(a.rpc("listbanned"), [])
        a.kill()
        a.start_and_wait()
        assert_equal(a.rpc("listbanned"), [])
        # A never dials B on its own: lifting the ban brings nobody back.
        assert_equal(a.rpc("getpeerinfo"), [])
        assert_equal(a.stop()[0], 0)


if __name__ == "__main__":
    RpcNetBanTest().main()
