#!/usr/bin/python3
"""The node's first words to an added peer that speaks only v1: it opens with the v2 key and
garbage, the peer hangs up, the node retries with v1 and sends "version" first (the fields of its
handshake, the regtest height, relay on) and nothing else while the peer has not sent "verack".
Two processes on loopback: zeltard and the Python v1 peer."""
from test_framework.p2p_v1 import NODE_NETWORK, NODE_WITNESS, PROTOCOL_VERSION, REGTEST_MESSAGE_START, V1Peer, frame, parse_version, version_payload
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, free_port, wait_until

V2_KEY_SIZE = 64
HEIGHT = 2


class V1HandshakeTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-debug=net"], name="node")
        node.start_and_wait()
        node.generate(HEIGHT)
        assert_equal(node.stop()[0], 0)

        peer = V1Peer(free_port())
        try:
            node.start_and_wait([f"-addnode=127.0.0.1:{peer.port}", "-v2transport=1"])
            self.refuse_v2(node, peer)
            self.check_v1_opening(node, peer)
        finally:
            peer.close()
        assert_equal(node.stop()[0], 0)

    def refuse_v2(self, node, peer):
        first = peer.accept()
        opening = first.read_raw(V2_KEY_SIZE)
        assert_equal(len(opening) >= V2_KEY_SIZE, True, "the 64-byte key came")
        assert_equal(opening[:4] != REGTEST_MESSAGE_START, True, "no v1 frame on the v2 attempt")
        first.close()
        node.wait_for_log("retrying with v1 transport protocol for peer=")
        self.log("v2 refused, node retried with v1")

    def check_v1_opening(self, node, peer):
        conn = peer.accept()
        command, payload = conn.recv_message()
        assert_equal(command, "version", "the first message")
        version = parse_version(payload)
        assert_equal(version["version"], PROTOCOL_VERSION)
        assert_equal(version["services"] & (NODE_NETWORK | NODE_WITNESS), NODE_NETWORK | NODE_WITNESS, "services")
        assert_equal(version["start_height"], HEIGHT, "the regtest height")
        assert_equal(version["relay"], 1, "relay")
        assert_equal(version["addr_from"]["ip"], b"\0" * 16, "no address of our own")
        assert_equal(version["user_agent"].startswith("/"), True, "a user agent")

        # Our own version: the node reads it; until our verack nothing more may come.
        ours = frame("version", version_payload())
        conn.send_message("version", version_payload())
        wait_until(lambda: any(p["bytesrecv"] >= len(ours) for p in node.rpc("getpeerinfo")), what="our version received")
        assert_equal(conn.pending(), b"", "nothing after version before verack")
        conn.send_message("verack")
        self.log("version first, then silence until verack")
        conn.close()


if __name__ == "__main__":
    V1HandshakeTest().main()
