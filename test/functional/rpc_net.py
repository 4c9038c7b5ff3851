#!/usr/bin/python3
"""The network group on regtest nodes bound to loopback: registration and help, a node without peers,
two nodes where B connects to A (getpeerinfo on both sides, v2 and v1 transports, permissions,
pings), getnetworkinfo's values, its networks under -onlynet and -proxy and its local addresses,
getnettotals with and without an upload target, and setnetworkactive dropping the peer."""
import os
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, free_port, wait_until

NETWORK_METHODS = ["addnode", "clearbanned", "disconnectnode", "getaddednodeinfo", "getaddrmaninfo", "getconnectioncount",
                   "getnettotals", "getnetworkinfo", "getnodeaddresses", "getpeerinfo", "listbanned", "ping", "setban",
                   "setnetworkactive"]
PEER_KEYS = [
    "id", "addr", "addrbind", "addrlocal", "network", "mapped_as", "services", "servicesnames", "relaytxes",
    "last_inv_sequence", "inv_to_send", "lastsend", "lastrecv", "last_transaction", "last_block", "bytessent",
    "bytesrecv", "conntime", "timeoffset", "pingtime", "minping", "pingwait", "version", "subver", "inbound",
    "kep152_hb_to", "kep152_hb_from", "presynced_headers", "synced_headers", "synced_blocks", "inflight",
    "addr_relay_enabled", "addr_processed", "addr_rate_limited", "permissions", "minfeefilter", "bytessent_per_msg",
    "bytesrecv_per_msg", "connection_type", "transport_protocol_type", "session_id",
]
OPTIONAL_PEER_KEYS = {"addrbind", "addrlocal", "mapped_as", "pingtime", "minping", "pingwait"}
INFO_KEYS = [
    "version", "zeltar_version", "subversion", "protocolversion", "localservices", "localservicesnames", "localrelay",
    "timeoffset", "networkactive", "connections", "connections_in", "connections_out", "networks", "relayfee",
    "incrementalfee", "localaddresses", "warnings",
]
NETWORK_KEYS = ["name", "limited", "reachable", "proxy", "proxy_randomize_credentials"]
SERVICE_NAMES = {0: "NETWORK", 2: "BLOOM", 3: "WITNESS", 6: "COMPACT_FILTERS", 10: "NETWORK_LIMITED", 11: "P2P_V2"}
P2P_MISSING = (-31, "Error: Peer-to-peer functionality missing or disabled")


def section_methods(listing, heading):
    section = listing[listing.index("== " + heading + " ==\n"):].split("\n\n")[0].splitlines()[1:]
    return [line.split(" ")[0] for line in section]


def service_names(hex_text):
    flags = int(hex_text, 16)
    return [SERVICE_NAMES.get(bit, f"UNKNOWN[2^{bit}]") for bit in range(64) if flags >> bit & 1]


class RpcNetTest(FunctionalTest):
    def run_test(self):
        # No -rpcdoccheck here: getnetworkinfo documents its component groups as always present.
        self.a = self.add_node(name="a")
        self.a.start_and_wait()
        self.test_registration()
        if self.p2p_missing(self.a):
            # A daemon built before the network start-up: the group is there and says so.
            self.log("no connection manager in this zeltard: only the component-free answers are checked")
            self.test_without_network()
            assert_equal(self.a.stop()[0], 0)
            return
        self.test_no_peers()
        self.test_network_info()
        self.test_nettotals_without_target()
        assert_equal(self.a.stop()[0], 0)
        self.test_two_nodes()
        self.test_networks_and_addresses()
        self.test_upload_target()

    @staticmethod
    def p2p_missing(node):
        try:
            node.rpc("getconnectioncount")
        except Exception as e:  # noqa: BLE001 - the RPC error is the answer looked for
            if getattr(e, "code", None) == P2P_MISSING[0]:
                return True
            raise
        return False

    def test_registration(self):
        listing = self.a.rpc("help")
        assert_equal(section_methods(listing, "Network"), NETWORK_METHODS)

    def test_without_network(self):
        for method in ("getpeerinfo", "getconnectioncount", "getnettotals"):
            assert_equal(self.a.rpc_error(method), P2P_MISSING)
        info = self.a.rpc("getnetworkinfo")
        assert_equal(info["version"], 310000)
        assert_equal(info["zeltar_version"], 302)
        assert_equal(info["subversion"], "/Zlettin:0.3.2/")
        assert_equal(info["protocolversion"], 70016)
        assert_not_in("localservices", info)
        assert_equal(info["warnings"], [])

    def test_no_peers(self):
        assert_equal(self.a.rpc("getpeerinfo"), [])
        assert_equal(self.a.rpc("getconnectioncount"), 0)
        assert_equal(self.a.rpc("ping"), None)

    def test_network_info(self):
        info = self.a.rpc("getnetworkinfo")
        assert_equal(list(info), INFO_KEYS)
        expected = {
            "version": 310000, "zeltar_version": 302, "subversion": "/Zlettin:0.3.2/", "protocolversion": 70016,
            "localservices": "0000000000000c09", "localservicesnames": ["NETWORK", "WITNESS", "NETWORK_LIMITED", "P2P_V2"],
            "localrelay": True, "timeoffset": 0, "networkactive": True, "connections": 0, "connections_in": 0,
            "connections_out": 0, "relayfee": 0.000001, "incrementalfee": 0.000001, "localaddresses": [], "warnings": [],
        }
        for key, value in expected.items():
            assert_equal(info[key], value, key)
        assert_equal([n["name"] for n in info["networks"]], ["ipv4", "ipv6", "onion", "i2p", "cjdns"])
        # Onion needs a proxy, I2P a SAM bridge and CJDNS -cjdnsreachable: none is given here.
        assert_equal([n["name"] for n in info["networks"] if n["reachable"]], ["ipv4", "ipv6"])
        for network in info["networks"]:
            assert_equal(list(network), NETWORK_KEYS)
            assert_equal(network["limited"], not network["reachable"], network["name"])
            assert_equal((network["proxy"], network["proxy_randomize_credentials"]), ("", False), network["name"])

        self.a.stop()
        self.a.start_and_wait(["-v2transport=0", "-deprecatedrpc=warnings"])
        info = self.a.rpc("getnetworkinfo")
        assert_equal(info["localservices"], "0000000000000409")
        assert_equal(info["localservicesnames"], ["NETWORK", "WITNESS", "NETWORK_LIMITED"])
        assert_equal(info["warnings"], "")
        assert_in("any network and blockchain warnings (DEPRECATED)", self.a.rpc("help", ["getnetworkinfo"]))
        self.a.stop()
        self.a.start_and_wait()

    def test_nettotals_without_target(self):
        self.a.rpc("setmocktime", [1])
        totals = self.a.rpc("getnettotals")
        # The system clock, whatever the mock time says.
        assert abs(totals["timemillis"] - time.time() * 1000) < 2000, totals
        assert_equal(totals["uploadtarget"], {
            "timeframe": 86400, "target": 0, "target_reached": False, "serve_historical_blocks": True,
            "bytes_left_in_cycle": 0, "time_left_in_cycle": 0,
        })
        self.a.rpc("setmocktime", [0])

    def start_pair(self, a_args=(), b_args=()):
        a = self.add_node(list(a_args))
        a.start_and_wait()
        b = self.add_node([f"-connect=127.0.0.1:{a.p2p_port}"] + list(b_args))
        b.start_and_wait()
        wait_until(lambda: len(a.rpc("getpeerinfo")) == 1 and len(b.rpc("getpeerinfo")) == 1, what="both sides list the peer")
        return a, b

    def check_peer_object(self, peer):
        present = [key for key in PEER_KEYS if key not in OPTIONAL_PEER_KEYS or key in peer]
        assert_equal(list(peer), present)
        assert_in("addrbind", peer)
        assert_equal(len(peer["services"]), 16)
        assert_equal(peer["servicesnames"], service_names(peer["services"]))
        for key in ("bytessent_per_msg", "bytesrecv_per_msg"):
            counts = peer[key]
            assert_equal(list(counts), sorted(counts, key=lambda k: k.encode()), key)
            assert all(value > 0 for value in counts.values()), counts

    def test_two_nodes(self):
        a, b = self.start_pair(["-debug=net"])
        a_peer, b_peer = a.rpc("getpeerinfo")[0], b.rpc("getpeerinfo")[0]
        assert_equal((a_peer["inbound"], b_peer["inbound"]), (True, False))
        assert_equal(b_peer["connection_type"], "manual")
        assert_equal(b_peer["addr"], f"127.0.0.1:{a.p2p_port}")
        for peer in (a_peer, b_peer):
            self.check_peer_object(peer)
            assert_equal(peer["permissions"], [])
        # The v2 handshake belongs to the transport: it completes even before the version messages.
        wait_until(lambda: all(p["transport_protocol_type"] == "v2" for p in (a.rpc("getpeerinfo")[0], b.rpc("getpeerinfo")[0])),
                   what="both sides on the v2 transport")
        for node in (a, b):
            peer = node.rpc("getpeerinfo")[0]
            assert_equal(len(peer["session_id"]), 64)
            int(peer["session_id"], 16)
            assert_equal(node.rpc("getconnectioncount"), 1)
        assert_equal(a.rpc("getpeerinfo")[0]["session_id"], b.rpc("getpeerinfo")[0]["session_id"])

        # The version handshake shows in both directions of both per-message maps.
        def handshaken(node):
            peer = node.rpc("getpeerinfo")[0]
            return all(t in peer[key] for t in ("version", "verack") for key in ("bytessent_per_msg", "bytesrecv_per_msg"))
        wait_until(lambda: handshaken(a) and handshaken(b), what="version and verack counted on both sides")
        for node in (a, b):
            assert_equal(node.rpc("getpeerinfo")[0]["version"], 70016)

        # Traffic totals grow with a ping; the ping times appear once the answer came.
        before, a_totals_before = b.rpc("getnettotals"), a.rpc("getnettotals")
        assert_equal(b.rpc("ping"), None)
        wait_until(lambda: b.rpc("getnettotals")["totalbytessent"] > before["totalbytessent"], what="bytes sent after ping")
        wait_until(lambda: a.rpc("getnettotals")["totalbytesrecv"] > a_totals_before["totalbytesrecv"], what="bytes received")
        wait_until(lambda: "ping" in a.rpc("getpeerinfo")[0]["bytesrecv_per_msg"], what="the ping counted by A")
        wait_until(lambda: "pong" in a.rpc("getpeerinfo")[0]["bytessent_per_msg"], what="A's answer to the ping")
        wait_until(lambda: "pingtime" in b.rpc("getpeerinfo")[0], what="B's ping time for A")
        peer = b.rpc("getpeerinfo")[0]
        assert isinstance(peer["pingtime"], (int, float)) and isinstance(peer["minping"], (int, float)), peer
        assert peer["minping"] <= peer["pingtime"], peer

        # Switching the network off drops the peer on both sides.
        assert_equal(b.rpc("setnetworkactive", [False]), False)
        assert_equal(b.rpc("getnetworkinfo")["networkactive"], False)
        wait_until(lambda: b.rpc("getconnectioncount") == 0 and a.rpc("getconnectioncount") == 0, what="the peer dropped")
        assert_equal(b.rpc("setnetworkactive", [True]), True)
        code, _ = b.rpc_error("setnetworkactive", ["x"])
        assert_equal(code, -3)
        b.stop()
        a.stop()

        a, b = self.start_pair(["-whitelist=noban@127.0.0.1"], ["-v2transport=0"])
        a_peer, b_peer = a.rpc("getpeerinfo")[0], b.rpc("getpeerinfo")[0]
        assert_equal(a_peer["permissions"], ["noban", "download"])
        assert_equal(b_peer["permissions"], [])
        assert_equal((b_peer["transport_protocol_type"], b_peer["session_id"]), ("v1", ""))
        # A tells v1 from v2 by the peer's first bytes; until B sends its version it is detecting.
        assert_in(a_peer["transport_protocol_type"], ("detecting", "v1"))
        assert_equal(a_peer["session_id"], "")
        b.stop()
        a.stop()

    def test_networks_and_addresses(self):
        proxy_port = free_port()
        node = self.add_node(["-onlynet=ipv4", f"-proxy=127.0.0.1:{proxy_port}", "-externalip=1.2.3.4"])
        node.start_and_wait()
        networks = {n["name"]: n for n in node.rpc("getnetworkinfo")["networks"]}
        assert_equal((networks["ipv6"]["limited"], networks["ipv6"]["reachable"]), (True, False))
        assert_equal((networks["ipv4"]["limited"], networks["ipv4"]["reachable"]), (False, True))
        # -proxy serves the clearnet networks, CJDNS among them, and onion; I2P has its own SAM bridge.
        for name in ("ipv4", "ipv6", "onion", "cjdns"):
            assert_equal((networks[name]["proxy"], networks[name]["proxy_randomize_credentials"]),
                         (f"127.0.0.1:{proxy_port}", True), name)
        for name in ("i2p",):
            assert_equal((networks[name]["proxy"], networks[name]["proxy_randomize_credentials"]), ("", False), name)
        assert_equal(node.rpc("getnetworkinfo")["localaddresses"], [{"address": "1.2.3.4", "port": node.p2p_port, "score": 4}])
        node.stop()

    def test_upload_target(self):
        node = self.add_node(["-maxuploadtarget=100"])
        node.start_and_wait()
        target = node.rpc("getnettotals")["uploadtarget"]
        assert_equal((target["target"], target["time_left_in_cycle"], target["serve_historical_blocks"]), (104857600, 86400, False))
        node.stop()


if __name__ == "__main__":
    RpcNetTest().main()
