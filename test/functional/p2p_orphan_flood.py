#!/usr/bin/python3
"""The known CPU-exhaustion attack through orphan transactions, end to end. An inbound Python peer
sends 2,000 orphans of 10 inputs each, spending anyone-can-spend outputs of parents it has not sent
yet, then the parents. The orphan pool stays within its limits (a latency score of 2 each allows at
most 1,500; the oldest go first), the peer's reconsidered orphans reach at most one verdict per
message-handler turn, a second peer's pings are answered within a second throughout, and every
orphan still stored when its parents come ends in the pool. zeltard and two Python v1 peers on
loopback."""
import re
import threading
import time

from test_framework.mempool_util import P2WSH_OP_TRUE, mature_coins, output_coin, spend
from test_framework.p2p_v1 import frame
from test_framework.p2p_tx import connect_inbound, drain, nonce_payload, peer_id, read_nonce, recv_command, tx_payload
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled, wait_until

ORPHANS = 2000
INPUTS = 10
# Within the pool's descendant limit, so that every reconsidered orphan may enter.
CHILDREN_PER_PARENT = 20
PARENTS = ORPHANS // CHILDREN_PER_PARENT
MAX_STORED = 3000 // 2
PING_DEADLINE = 1.0
# Pings sent at once with the parents: the node has one of them to handle in every turn while they
# last, and even the last of them is answered within the deadline.
BURST = 150
FLOODER = "/flooder:0.1/"
PINGER = "/pinger:0.1/"


class Pinger(threading.Thread):
    """One ping at a time until stopped; the slowest round trip in seconds."""

    def __init__(self, conn):
        super().__init__(daemon=True)
        self.conn = conn
        self.stop = threading.Event()
        self.slowest = 0.0
        self.count = 0
        self.error = None

    def run(self):
        nonce = 1000
        try:
            while not self.stop.is_set():
                nonce += 1
                sent = time.monotonic()
                self.conn.send_message("ping", nonce_payload(nonce))
                while read_nonce(recv_command(self.conn, "pong")) != nonce:
                    pass
                self.slowest = max(self.slowest, time.monotonic() - sent)
                self.count += 1
        except Exception as e:  # reported by the main thread
            self.error = e


class Pinging:
    """A Pinger for the length of a with-block; on leaving, every ping must have been answered in time."""

    def __init__(self, conn):
        self.pinger = Pinger(conn)

    def __enter__(self):
        self.pinger.start()
        return self.pinger

    def __exit__(self, exc_type, exc, tb):
        self.pinger.stop.set()
        self.pinger.join(scaled(30))
        if exc_type is not None:
            return False
        if self.pinger.error is not None:
            raise self.pinger.error
        if self.pinger.slowest >= scaled(PING_DEADLINE):
            raise TestFailure(f"{self.pinger.count} pings, the slowest answered after {self.pinger.slowest:.3f} s")
        return False


class OrphanFloodTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-debug=net", "-debug=txpackages"], name="node")
        node.start_and_wait()
        parents, orphans = self.make_transactions(mature_coins(node, PARENTS))
        flooder = connect_inbound(node, FLOODER, nonce=0x1111)
        pinger = connect_inbound(node, PINGER, nonce=0x2222)
        wait_until(lambda: len(node.rpc("getpeerinfo")) == 2, what="both peers connected")
        pinger_id = peer_id(node, PINGER)

        stored = self.flood(node, flooder, pinger, orphans)
        mark = node.log_mark()
        for parent in parents:
            flooder.send_message("tx", tx_payload(parent))
        self.burst_of_pings(pinger)

        def settled():
            drain(flooder)
            return node.rpc("getorphantxs") == [] and stored <= set(node.rpc("getrawmempool"))
        with Pinging(pinger) as pings:
            wait_until(settled, timeout=120, what="every stored orphan in the pool")
        self.log(f"all {len(stored)} stored orphans in the pool; {pings.count} more pings answered within {pings.slowest:.3f} s")
        self.check_one_verdict_per_turn(node.log_since(mark), pinger_id, len(stored))
        flooder.close()
        pinger.close()
        assert_equal(node.stop()[0], 0)

    def make_transactions(self, coins):
        """Parents of 200 outputs each, and 20 orphans per parent spending 10 of them."""
        parents, orphans = [], []
        for coin in coins:
            each = (coin[3] - 100_000) // (CHILDREN_PER_PARENT * INPUTS)
            parent = spend(coin, outputs=[(each, P2WSH_OP_TRUE)] * (CHILDREN_PER_PARENT * INPUTS))
            parents.append(parent)
            for child in range(CHILDREN_PER_PARENT):
                orphans.append(spend([output_coin(parent, child * INPUTS + i) for i in range(INPUTS)], fee=10_000))
        return parents, orphans

    def flood(self, node, flooder, pinger, orphans):
        """Sends the orphans while another peer pings; the txids the pool keeps."""
        with Pinging(pinger) as pings:
            for n, orphan in enumerate(orphans, 1):
                flooder.send_message("tx", tx_payload(orphan))
                if n % 100 == 0:
                    drain(flooder)
                    count = len(node.rpc("getorphantxs"))
                    if count > MAX_STORED:
                        raise TestFailure(f"{count} orphans stored after {n} sent")
            last = orphans[-1].txid_hex()
            wait_until(lambda: last in node.rpc("getorphantxs"), timeout=60, what="the last orphan handled")
        assert_equal(pings.count > 0, True, "pings answered during the flood")

        stored = node.rpc("getorphantxs")
        assert_equal(len(stored) == len(set(stored)), True, "one announcer, so no txid twice")
        if not 0 < len(stored) <= MAX_STORED:
            raise TestFailure(f"{len(stored)} orphans stored")
        newest = {orphan.txid_hex() for orphan in orphans[-len(stored):]}
        assert_equal(set(stored), newest, "the oldest orphans were evicted first")
        self.log(f"{len(stored)} of {ORPHANS} orphans kept; {pings.count} pings answered within {pings.slowest:.3f} s")
        return set(stored)

    def burst_of_pings(self, pinger):
        """All at once, so that the node has one of them to handle in every turn; each answered within the
        deadline of the one before: the whole burst takes as many turns as it has pings, and on a machine
        whose cores are busy elsewhere those turns add up, while no single turn may stall."""
        sent = time.monotonic()
        pinger.send_raw(b"".join(frame("ping", nonce_payload(n)) for n in range(1, BURST + 1)))
        previous = sent
        for n in range(1, BURST + 1):
            assert_equal(read_nonce(recv_command(pinger, "pong")), n, "pongs in order")
            now = time.monotonic()
            if now - previous >= scaled(PING_DEADLINE):
                raise TestFailure(f"ping {n} of the burst answered {now - previous:.3f} s after the one before")
            previous = now
        self.log(f"{BURST} pings sent with the parents answered within {time.monotonic() - sent:.3f} s")

    def check_one_verdict_per_turn(self, log, pinger_id, stored):
        """While the burst lasts the pinger has one ping handled in every turn, the peers in any order:
        a turn with two verdicts shows as three verdicts in a row or as more verdicts than pings."""
        ping_line = re.compile(rf"received: ping \(8 bytes\) peer={pinger_id}\b")
        events = []
        for line in log.splitlines():
            if ping_line.search(line):
                events.append("P")
            elif "accepted orphan tx" in line or "invalid orphan tx" in line:
                events.append("V")
        assert_equal(events.count("V"), stored, "one verdict per stored orphan")
        # The burst's pings are the pinger's first since the mark; the later ones came one at a time.
        pings = [i for i, event in enumerate(events) if event == "P"]
        window = "".join(events[pings[0]:pings[BURST - 1] + 1])
        assert_equal("VVV" in window, False, "verdicts in a row during the burst")
        if not 0 < window.count("V") <= BURST:
            raise TestFailure(f"{window.count('V')} verdicts during the {BURST} turns of the burst")
        self.log(f"{window.count('V')} verdicts during the {BURST} turns of the burst, at most one per turn")

if __name__ == "__main__":
    OrphanFloodTest().main()
