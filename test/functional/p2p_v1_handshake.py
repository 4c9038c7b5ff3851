#!/usr/bin/python3
"""The node's first words to an added peer that speaks only v1: it opens with the v2 key and
garbage, the peer hangs up, the node retries with v1 and sends "version" first (the fields of its
handshake, the regtest height, relay on), answers our version with its handshake messages and
nothing else while the peer has not sent "verack".
Two processes on loopback: zeltard and the Python v1 peer."""
from test_framework.p2p_v1 import NODE_NETWORK, NODE_WITNESS, PROTOCOL_VERSION, REGTEST_MESSAGE_START, V1Peer, parse_version, version_payload
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, free_port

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

        # Our own version: the node answers with its handshake messages; until our verack nothing
        # more may come.
        conn.send_message("version", version_payload())
        answers = [conn.recv_message()[0] for _ in range(4)]
        assert_equal(answers, ["wtxidrelay", "sendaddrv2", "verack", "getaddr"], "the answers to our version")
        assert_equal(conn.pending(), b"", "nothing more before verack")
        conn.send_message("verack")
        self.log("version first, then only the handshake until verack")
        conn.close()


if __name__ == "__main__":
    V1HandshakeTest().main()
