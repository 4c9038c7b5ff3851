#!/usr/bin/python3
"""Peer-to-peer start-up on loopback: two nodes bind their own ports and one connects to the other,
either stops cleanly, a port already in use ends the start, and after kill -9 a restart reads the
address and ban files and connects again. No node tries port mapping, Tor control or a DNS seed."""
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, free_port, occupy_loopback_port

# What an attempt to reach beyond loopback would log.
OUTSIDE_ATTEMPTS = ["portmap:", "Tor control", "torcontrol", "from DNS seed", "querying DNS seeds"]


class NetworkStartupTest(FunctionalTest):
    def connect(self, a, b, a_mark=0, b_mark=0):
        b.wait_for_log(f"connection (manual) to 127.0.0.1:{a.p2p_port}", b_mark)
        b.wait_for_log("Added connection peer=", b_mark)
        a.wait_for_log("Added connection peer=", a_mark)
        a.wait_for_log("accepted\n", a_mark)

    def run_test(self):
        a = self.add_node(["-debug=net"], name="a")
        a.start_and_wait()
        b = self.add_node(["-debug=net", f"-connect=127.0.0.1:{a.p2p_port}"], name="b")
        b.start_and_wait()
        self.connect(a, b)
        assert_equal(a.p2p_port != b.p2p_port, True, "distinct P2P ports")
        for node in (a, b):
            log = node.log_text()
            assert_in(f"Bound to 127.0.0.1:{node.p2p_port}\n", log)
            assert_equal(log.count("Bound to "), 1, "only the loopback bind")
            # Before the network's own stores open, after the start-up lines.
            assert_equal(-1 < log.find("init message: Loading P2P addresses…") < log.find("[MinerRegistry] database opened"), True,
                         "address manager before the stores")
            for text in OUTSIDE_ATTEMPTS:
                assert_not_in(text, log, f"no attempt beyond loopback ({text})")

        # Either side stops cleanly while the connection is up.
        assert_equal(b.stop()[0], 0, "stop of the connecting node")
        assert_equal(a.stop()[0], 0, "stop of the listening node")

        # A listening port that is taken ends the start with the connection manager's error.
        taken = free_port()
        holders = occupy_loopback_port(taken)
        try:
            code, _, err = a.run_to_exit([f"-bind=127.0.0.1:{taken}"])
        finally:
            for holder in holders:
                holder.close()
        assert_equal(code, 1, "exit code with the port in use")
        assert_in(f"Error: Unable to bind to 127.0.0.1:{taken} on this computer. Zeltar Core is probably already running.\n", err)

        # Killed without a shutdown: the files of the clean stop above are read again.
        a.start_and_wait()
        b.start_and_wait()
        self.connect(a, b)
        assert_equal(a.kill(), -9)
        assert_equal(b.kill(), -9)
        a_mark, b_mark = a.log_mark(), b.log_mark()
        a.start_and_wait()
        b.start_and_wait()
        self.connect(a, b, a_mark, b_mark)
        for node, mark in ((a, a_mark), (b, b_mark)):
            log = node.log_since(mark)
            assert_in("Loaded 0 addresses from peers.dat", log)
            assert_in("Loaded 0 banned node addresses/subnets", log)
            assert_not_in("Creating peers.dat", log)
        assert_equal(b.stop()[0], 0)
        assert_equal(a.stop()[0], 0)


if __name__ == "__main__":
    NetworkStartupTest().main()
