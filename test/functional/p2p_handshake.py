#!/usr/bin/python3
"""Two zeltard processes on loopback complete the version handshake: node B, started with -connect
to node A, and node A each log the new peer, and each sees the other at the protocol version with
the handshake's results (services, relay, user agent)."""
from test_framework.p2p_v1 import NODE_NETWORK, NODE_WITNESS, PROTOCOL_VERSION
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, wait_until


class HandshakeTest(FunctionalTest):
    def run_test(self):
        a = self.add_node(["-debug=net"], name="a")
        a.start_and_wait()
        b = self.add_node(["-debug=net", f"-connect=127.0.0.1:{a.p2p_port}"], name="b")
        b.start_and_wait()

        b.wait_for_log("New manual peer connected: transport: ")
        a.wait_for_log("[net] New inbound peer connected: transport: ")
        for node in (a, b):
            wait_until(lambda: len(node.rpc("getpeerinfo")) == 1, what="one peer")
            peer = node.rpc("getpeerinfo")[0]
            assert_equal(peer["version"], PROTOCOL_VERSION, "the peer's version")
            assert_equal(int(peer["services"], 16) & (NODE_NETWORK | NODE_WITNESS), NODE_NETWORK | NODE_WITNESS, "the peer's services")
            assert_equal(peer["subver"].startswith("/"), True, "the peer's user agent")
            assert_equal(peer["relaytxes"], True, "the peer relays transactions")
        assert_equal(a.rpc("getpeerinfo")[0]["inbound"], True, "A was connected to")
        assert_equal(b.rpc("getpeerinfo")[0]["inbound"], False, "B connected")
        self.log("two nodes completed the handshake")

        assert_equal(b.stop()[0], 0)
        assert_equal(a.stop()[0], 0)


if __name__ == "__main__":
    HandshakeTest().main()
