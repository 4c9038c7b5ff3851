#!/usr/bin/python3
"""An address flood from an inbound peer: 100 "addr" messages of 1,000 fresh routable addresses
sent at once. The token bucket bounds what the node processes (one token when the peer connects,
a tenth more per second), the address manager grows by no more than that, and the node's memory
stays flat; a peer with the addr permission is not limited. Two processes on loopback: zeltard
and the Python v1 peer."""
import re
import time

from test_framework.p2p_addr_inv import addr_payload, connect_inbound, peer_id, resident_kb, routable_ipv4
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, wait_until

MESSAGES = 100
PER_MESSAGE = 1000
# Resident memory may grow by this much: the received messages are freed once processed.
MEMORY_SLACK_KB = 32 * 1024


class AddrFloodTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-debug=net"], name="node")
        node.start_and_wait()
        self.flood(node, permitted=False, first=0)
        assert_equal(node.stop()[0], 0)

        node.start_and_wait(["-whitelist=addr@127.0.0.1"])
        self.flood(node, permitted=True, first=MESSAGES * PER_MESSAGE)
        assert_equal(node.stop()[0], 0)

    def flood(self, node, permitted, first):
        known_before = len(node.rpc("getnodeaddresses", [0]))
        memory_before = resident_kb(node.process.pid)
        mark = node.log_mark()
        connected_at = time.monotonic()
        conn = connect_inbound(node)
        pid = peer_id(node, conn)
        stamp = int(time.time())
        sending_started = time.monotonic()
        for m in range(MESSAGES):
            ips = [routable_ipv4(first + m * PER_MESSAGE + i) for i in range(PER_MESSAGE)]
            conn.send_message("addr", addr_payload(ips, stamp))
        self.log(f"{MESSAGES} addr messages sent in {time.monotonic() - sending_started:.2f} s")

        line = re.compile(rf"Received addr: {PER_MESSAGE} addresses \((\d+) processed, (\d+) rate-limited\) from peer={pid}\n")
        wait_until(lambda: len(line.findall(node.log_since(mark))) == MESSAGES, timeout=120, what="every addr message processed")
        # No token can have been earned after this moment.
        tokens_at_most = 1 + 0.1 * (time.monotonic() - connected_at)
        counts = [(int(p), int(r)) for p, r in line.findall(node.log_since(mark))]
        for processed, limited in counts:
            assert_equal(processed + limited, PER_MESSAGE, "every address processed or rate-limited")
        processed_total = sum(p for p, _ in counts)
        known_after = len(node.rpc("getnodeaddresses", [0]))
        if permitted:
            assert_equal(processed_total, MESSAGES * PER_MESSAGE, "the addr permission is not limited")
        else:
            if processed_total > tokens_at_most:
                raise TestFailure(f"{processed_total} addresses processed, the bucket allowed at most {tokens_at_most:.1f}")
            if known_after - known_before > processed_total:
                raise TestFailure(f"the address manager grew by {known_after - known_before}, more than the {processed_total} processed")
        self.log(f"permitted={permitted}: {processed_total} processed, address manager {known_before} -> {known_after}")

        growth = resident_kb(node.process.pid) - memory_before
        if growth > MEMORY_SLACK_KB:
            raise TestFailure(f"resident memory grew by {growth} KiB")
        self.log(f"resident memory grew by {growth} KiB")
        conn.close()


if __name__ == "__main__":
    AddrFloodTest().main()
