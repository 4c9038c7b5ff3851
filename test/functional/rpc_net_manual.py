#!/usr/bin/python3
"""The manual connection commands on regtest nodes bound to loopback: registration and the command
words, the v2 refusals, the addnode list and its connections, onetry, disconnectnode's ways of naming
a peer, addconnection's types, chain check and capacity, and sendmsgtopeer. No name is resolved and the
default port is never dialled: entries without a port are added only while network activity is off
and removed before it is switched on again."""
import os

from test_framework.node import OFFLINE_ARGS, RPCError, TestNode
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, wait_until

HELP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "test", "data", "rpc_net_help")
P2P_MISSING = (-31, "Error: Peer-to-peer functionality missing or disabled")
REGTEST_ONLY = (-1, "addconnection is for regression testing (-regtest mode) only.")
ONE_OF = (-32602, "Only one of address and nodeid should be provided.")
NOT_CONNECTED = (-29, "Node not found in connected nodes")
NOT_SENT = (-1, "Error: Could not send message to peer")


def section_methods(listing, heading):
    section = listing[listing.index("== " + heading + " ==\n"):].split("\n\n")[0].splitlines()[1:]
    return [line.split(" ")[0] for line in section]


def help_text(method):
    with open(os.path.join(HELP_DIR, method + ".txt"), encoding="utf-8") as f:
        return f.read()


class SignetNode(TestNode):
    """A node on a signet of its own (challenge OP_TRUE) that never connects anywhere."""

    @property
    def net_dir(self):
        return os.path.join(self.datadir, "signet")

    def args(self, extra_args=None):
        return [self.binary, "-signet", "-signetchallenge=51", f"-datadir={self.datadir}", f"-rpcport={self.rpc_port}",
                f"-port={self.p2p_port}", f"-bind=127.0.0.1:{self.p2p_port}", "-connect=0", "-printtoconsole=0"] + \
            list(OFFLINE_ARGS) + self.extra_args + list(extra_args or [])


class RpcNetManualTest(FunctionalTest):
    def run_test(self):
        self.a = self.add_node(name="a")
        self.a.start_and_wait()
        self.test_registration_and_words()
        self.test_signet_refuses_addconnection()
        if self.p2p_missing(self.a):
            self.log("no connection manager in this zeltard: only the checks before it are run")
            for method, params in (("addnode", ["127.0.0.1:1", "add"]), ("disconnectnode", ["127.0.0.1:1"]),
                                   ("addconnection", ["127.0.0.1:1", "feeler", False]), ("sendmsgtopeer", [0, "ping", ""])):
                assert_equal(self.a.rpc_error(method, params), P2P_MISSING, method)
            assert_equal(self.a.stop()[0], 0)
            return
        self.b = self.add_node(name="b")
        self.b.start_and_wait()
        self.test_add_and_remove()
        self.test_added_node_info()
        self.test_onetry()
        self.test_disconnectnode()
        self.test_addconnection()
        self.test_sendmsgtopeer()
        self.b.stop()
        self.a.stop()
        self.test_v2_refusals()

    @staticmethod
    def p2p_missing(node):
        try:
            node.rpc("getaddednodeinfo")
        except Exception as e:  # noqa: BLE001 - the RPC error is the answer looked for
            if getattr(e, "code", None) == P2P_MISSING[0]:
                return True
            raise
        return False

    def b_address(self):
        return f"127.0.0.1:{self.b.p2p_port}"

    def peers_of_type(self, node, conn_type):
        return [p for p in node.rpc("getpeerinfo") if p["connection_type"] == conn_type]

    def drop_all_peers(self, node):
        for peer in node.rpc("getpeerinfo"):
            node.rpc("disconnectnode", ["", peer["id"]])
        wait_until(lambda: node.rpc("getconnectioncount") == 0, what="no peers left")

    def test_registration_and_words(self):
        listing = self.a.rpc("help")
        methods = section_methods(listing, "Network")
        for method in ("addnode", "disconnectnode", "getaddednodeinfo"):
            assert_in(method, methods)
        for hidden in ("addconnection", "sendmsgtopeer"):
            assert_not_in(hidden, methods)
            assert_equal(self.a.rpc("help", [hidden]), help_text(hidden))
        for method in ("addnode", "disconnectnode", "getaddednodeinfo"):
            assert_equal(self.a.rpc("help", [method]), help_text(method))
        for word in ("ADD", "Add"):
            assert_equal(self.a.rpc_error("addnode", ["127.0.0.1:1", word]), (-1, help_text("addnode")))

    def test_signet_refuses_addconnection(self):
        node = SignetNode(self.binary, os.path.join(self.tmpdir, "signet"))
        node.cli_binary = self.cli_binary
        self.nodes.append(node)
        node.start_and_wait()
        for conn_type in ("inbound", "feeler"):
            assert_equal(node.rpc_error("addconnection", ["127.0.0.1:1", conn_type, False]), REGTEST_ONLY)
        assert_equal(node.stop()[0], 0)

    def test_add_and_remove(self):
        a = self.a
        assert_equal(a.rpc("addnode", [self.b_address(), "add"]), None)
        wait_until(lambda: a.rpc("getaddednodeinfo")[0]["connected"], timeout=60, what="the added node connected")
        assert_equal(a.rpc("getaddednodeinfo"), [{"addednode": self.b_address(), "connected": True,
                                                 "addresses": [{"address": self.b_address(), "connected": "outbound"}]}])
        assert_equal(a.rpc_error("addnode", [self.b_address(), "add"]), (-23, "Error: Node already added"))

        assert_equal(a.rpc("addnode", [self.b_address(), "remove"]), None)
        assert_equal(len(self.peers_of_type(a, "manual")), 1)
        assert_equal(a.rpc_error("addnode", [self.b_address(), "remove"]),
                     (-24, "Error: Node could not be removed. It has not been added previously."))

        # Entries that would resolve a name or dial the default port only while nothing connects.
        a.rpc("setnetworkactive", [False])
        wait_until(lambda: a.rpc("getconnectioncount") == 0, what="the peers dropped")
        assert_equal(a.rpc("addnode", ["127.0.0.1:41618", "add"]), None)
        assert_equal(a.rpc_error("addnode", ["127.0.0.1", "add"]), (-23, "Error: Node already added"))
        assert_equal(a.rpc("addnode", ["a.invalid", "add"]), None)
        assert_equal(a.rpc("addnode", ["b.invalid", "add"]), None)
        for text in ("127.0.0.1:41618", "a.invalid", "b.invalid"):
            assert_equal(a.rpc("addnode", [text, "remove"]), None)
        a.rpc("setnetworkactive", [True])

    def test_added_node_info(self):
        a = self.a
        assert_equal(a.rpc("getaddednodeinfo"), [])
        assert_equal(a.rpc_error("getaddednodeinfo", ["x"]), (-24, "Error: Node has not been added."))
        a.rpc("setnetworkactive", [False])
        a.rpc("addnode", ["127.0.0.1:1", "add"])
        assert_equal(a.rpc("getaddednodeinfo", ["127.0.0.1:1"]), [{"addednode": "127.0.0.1:1", "connected": False, "addresses": []}])
        assert_equal(a.rpc_error("getaddednodeinfo", ["x"]), (-24, "Error: Node has not been added."))
        a.rpc("addnode", ["127.0.0.1:1", "remove"])
        a.rpc("setnetworkactive", [True])

    def test_onetry(self):
        a = self.a
        assert_equal(a.rpc("addnode", [self.b_address(), "onetry"]), None)
        assert_equal(len(self.peers_of_type(a, "manual")), 1)
        assert_equal(a.rpc("getaddednodeinfo"), [])
        assert_equal(a.rpc("addnode", [self.b_address(), "onetry"]), None)
        assert_equal(a.rpc("getconnectioncount"), 1)
        self.drop_all_peers(a)
        a.rpc("setnetworkactive", [False])
        assert_equal(a.rpc("addnode", [self.b_address(), "onetry"]), None)
        assert_equal(a.rpc("getconnectioncount"), 0)
        a.rpc("setnetworkactive", [True])

    def test_disconnectnode(self):
        a = self.a
        a.rpc("addnode", [self.b_address(), "onetry"])
        assert_equal(a.rpc("disconnectnode", [self.b_address()]), None)
        wait_until(lambda: a.rpc("getconnectioncount") == 0, what="disconnected by address")
        for how in ("named", "empty address"):
            a.rpc("addnode", [self.b_address(), "onetry"])
            peer_id = a.rpc("getpeerinfo")[0]["id"]
            if how == "named":
                assert_equal(a.call("disconnectnode", {"nodeid": peer_id}), None)
            else:
                assert_equal(a.rpc("disconnectnode", ["", peer_id]), None)
            wait_until(lambda: a.rpc("getconnectioncount") == 0, what=f"disconnected by id ({how})")
        for params, error in ((["x", 1], ONE_OF), ([], ONE_OF), ([""], NOT_CONNECTED), (["", 999], NOT_CONNECTED)):
            assert_equal(a.rpc_error("disconnectnode", params), error, str(params))

    def test_addconnection(self):
        a = self.a
        for conn_type in ("inbound", "manual", "private-broadcast", "FEELER"):
            assert_equal(a.rpc_error("addconnection", [self.b_address(), conn_type, False]), (-8, help_text("addconnection")))
        assert_equal(a.rpc("addconnection", [self.b_address(), " feeler ", False]),
                     {"address": self.b_address(), "connection_type": "feeler"})
        # One connection per destination name: each type gets B to itself.
        self.drop_all_peers(a)
        for conn_type in ("outbound-full-relay", "block-relay-only"):
            a.rpc("addconnection", [self.b_address(), conn_type, False])
            wait_until(lambda: self.peers_of_type(a, conn_type), what=f"a {conn_type} peer")
            self.drop_all_peers(a)
        a.rpc("setnetworkactive", [False])
        assert_equal(a.rpc("addconnection", [self.b_address(), "feeler", False]),
                     {"address": self.b_address(), "connection_type": "feeler"})
        assert_equal(a.rpc("getconnectioncount"), 0)
        a.rpc("setnetworkactive", [True])

        # Two block-relay-only peers is the default maximum.
        others = [self.add_node() for _ in range(3)]
        for node in others:
            node.start_and_wait()
        for node in others[:2]:
            a.rpc("addconnection", [f"127.0.0.1:{node.p2p_port}", "block-relay-only", False])
        wait_until(lambda: len(self.peers_of_type(a, "block-relay-only")) == 2, what="two block-relay-only peers")
        assert_equal(a.rpc_error("addconnection", [f"127.0.0.1:{others[2].p2p_port}", "block-relay-only", False]),
                     (-34, "Error: Already at capacity for specified connection type."))
        self.drop_all_peers(a)
        for node in others:
            node.stop()

    def test_sendmsgtopeer(self):
        a, b = self.a, self.b
        a.rpc("addnode", [self.b_address(), "onetry"])
        peer_id = a.rpc("getpeerinfo")[0]["id"]
        assert_equal(a.rpc_error("sendmsgtopeer", [peer_id, "abcdefghijklm", ""]), (-8, "Error: msg_type too long, max length is 12"))
        for payload in ("zz", "fff"):
            assert_equal(a.rpc_error("sendmsgtopeer", [peer_id, "ping", payload]), (-8, "Error parsing input for msg"))
        assert_equal(a.rpc_error("sendmsgtopeer", [999, "abcdefghijkl", ""]), NOT_SENT)
        # Only a fully connected peer is sent to: -1 while the version handshake runs, then the
        # message goes out once and B counts its unknown type under "*other*".
        def sent():
            try:
                return a.rpc("sendmsgtopeer", [peer_id, "abcdefghijkl", ""]) == {}
            except RPCError as e:
                assert_equal((e.code, e.message), NOT_SENT)
                return False
        wait_until(sent, what="sendmsgtopeer to the peer past its handshake")
        wait_until(lambda: b.rpc("getpeerinfo")[0]["bytesrecv_per_msg"].get("*other*", 0) > 0, what="B counted the unknown type")
        assert_equal(a.rpc("sendmsgtopeer", [peer_id, "abc", "ff ff"]), {})
        self.drop_all_peers(a)

    def test_v2_refusals(self):
        node = self.add_node(["-v2transport=0"])
        node.start_and_wait()
        assert_equal(node.rpc_error("addnode", ["x", "remove", True]), (-8, "Error: v2transport requested but not enabled (see -v2transport)"))
        assert_equal(node.rpc_error("addconnection", ["127.0.0.1:1", "feeler", True]),
                     (-8, "Error: Adding v2transport connections requires -v2transport init flag to be set."))
        node.stop()


if __name__ == "__main__":
    RpcNetManualTest().main()
