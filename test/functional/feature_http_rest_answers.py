#!/usr/bin/python3
"""REST answers that clients without credentials never read. First, a client that finishes sending
while its request waits behind a large answer nobody reads still gets its whole answer. Then 256
clients each ask again and again for a block whose JSON answer is about 10 MB and read nothing. The
node's resident memory grows by less than 100 MB meanwhile, a call with credentials is answered
within a second at every sample, and the memory is given back once the clients leave; the requests
they left waiting keep the next REST client for seconds only. Then one client that never reads that
answer and one that reads it a byte a second hold other REST clients for seconds only. Last, started
afresh, a stop while 60 clients that sent the request and closed wait for the answer ends within
seconds, the node's resident memory growing by less than 100 MB meanwhile."""
import base64
import json
import selectors
import socket
import threading
import time

from test_framework.mempool_util import mature_coins, spend
from test_framework.block_writer import p2wsh_anyone_can_spend_script
from test_framework.p2p_addr_inv import resident_kb
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, memory_figures_meaningful, scaled, timed_getblockcount, wait_until

# 15 transactions of 2,000 P2WPKH outputs fill most of a block and make a JSON answer of about 10 MB.
TRANSACTIONS = 15
OUTPUTS = 2000
OUTPUT_VALUE = 1000
FEE = 200_000
CLIENTS = 256
ASK_EVERY = 0.2
FLOOD_SECONDS = 20
GROWTH_LIMIT_KB = 100 * 1024
ANSWERED_WITHIN = 1.0
# After the clients leave, the node is back within this of where it started.
RETURNED_WITHIN_KB = 40 * 1024
# While an answer nobody reads holds the budget, another REST client waits no longer than this.
OTHERS_WAIT_AT_MOST = 10.0
# Once the clients have left, the next REST answer comes within this, whatever they left waiting.
ANSWERED_AFTER_THEY_LEFT_WITHIN = 5.0
# Clients whose requests wait when the stop comes, having closed; the stop ends within this.
CLOSED_AT_THE_STOP = 60
STOPS_WITHIN = 5.0


def connect_small_window(port):
    """A connection whose receive window takes little of an answer before the node must hold the rest."""
    slow = socket.socket()
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    slow.connect(("127.0.0.1", port))
    return slow


def wait_until_logged(node, client, what):
    """Until the node has logged the request of the client on socket client."""
    wait_until(lambda: f"from 127.0.0.1:{client.getsockname()[1]}\n" in node.log_text(), 30, what)


class NonReaders:
    """CLIENTS connections on one thread that send the request every ASK_EVERY seconds and never read."""

    def __init__(self, port, request):
        self.done = threading.Event()
        self.sockets = []
        for _ in range(CLIENTS):
            s = socket.create_connection(("127.0.0.1", port))
            s.setblocking(False)
            self.sockets.append(s)
        self.request = request
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.wait(ASK_EVERY):
            for s in self.sockets:
                try:
                    s.send(self.request)
                except OSError:  # full, as the node reads nothing more, or closed by it
                    pass

    def stop(self):
        self.done.set()
        self.thread.join()
        for s in self.sockets:
            s.close()


class HTTPRestAnswersTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rest", "-debug=http"])
        node.start_and_wait()
        with open(node.cookie_path, encoding="utf-8") as f:
            self.auth = base64.b64encode(f.read().strip().encode()).decode()
        path = self.large_block(node)
        request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        size = len(self.rest_get(node, path))
        self.log(f"the block's JSON answer is {size / 1e6:.1f} MB")
        if size < 9_000_000:
            raise TestFailure(f"the answer is only {size} bytes")
        # Before the flood: the requests its clients leave waiting would come first.
        assert_equal(len(self.half_closed_behind_non_reader(node, request, path)), size)
        pid = node.process.pid
        before_kb = resident_kb(pid)

        self.log(f"{CLIENTS} clients without credentials ask for it every {ASK_EVERY} s and never read, for {FLOOD_SECONDS} s")
        flood = NonReaders(node.rpc_port, request)
        peak_kb = before_kb
        slowest = 0.0
        samples = 0
        try:
            ends = time.monotonic() + FLOOD_SECONDS
            while time.monotonic() < ends:
                slowest = max(slowest, self.timed_call(node))
                samples += 1
                peak_kb = max(peak_kb, resident_kb(pid))
                time.sleep(0.2)
        finally:
            flood.stop()
        self.log(f"resident memory {before_kb // 1024} MiB before, at most {peak_kb // 1024} MiB during; "
                 f"{samples} calls with credentials, the slowest answered in {slowest:.2f} s")
        if memory_figures_meaningful() and peak_kb - before_kb > GROWTH_LIMIT_KB:
            raise TestFailure(f"resident memory grew by {(peak_kb - before_kb) // 1024} MiB")
        if slowest > scaled(ANSWERED_WITHIN):
            raise TestFailure(f"a call with credentials took {slowest:.2f} s")

        # REST answers at once when they have gone, not after answers made for the requests they left.
        started = time.monotonic()
        assert_equal(len(self.rest_get(node, path)), size)
        waited = time.monotonic() - started
        self.log(f"the first REST answer after they left came after {waited:.2f} s")
        if waited > scaled(ANSWERED_AFTER_THEY_LEFT_WITHIN):
            raise TestFailure(f"the first REST client after they left waited {waited:.2f} s")

        last = [0]

        def returned():
            last[0] = resident_kb(pid)
            return last[0] <= before_kb + RETURNED_WITHIN_KB

        if memory_figures_meaningful():
            wait_until(returned, 30, f"resident memory back within {RETURNED_WITHIN_KB // 1024} MiB of {before_kb // 1024} MiB")
        self.log(f"resident memory {resident_kb(pid) // 1024} MiB after the clients left")

        for name, reads_a_byte in (("never reads", False), ("reads a byte a second", True)):
            waited = self.wait_behind_slow_reader(node, request, reads_a_byte)
            self.log(f"behind a client that {name} the large answer, a small REST answer came after {waited:.2f} s")
            if waited > scaled(OTHERS_WAIT_AT_MOST):
                raise TestFailure(f"a REST client waited {waited:.2f} s behind a client that {name}")
        # The stop makes the large answers the slow readers' requests left queued, one at a time as
        # the budget holds them: seconds each in a sanitizer build. Only the stop below is timed.
        assert_equal(node.stop(timeout=300)[0], 0)
        # Started afresh, the node knows nothing yet of how large such answers are.
        node.start_and_wait()
        self.stop_while_closed_clients_wait(node, request, path)

    def stop_while_closed_clients_wait(self, node, request, path):
        """Stops the node while CLOSED_AT_THE_STOP clients that sent the request and closed wait for it."""
        mark = node.log_mark()
        clients = [socket.create_connection(("127.0.0.1", node.rpc_port)) for _ in range(CLOSED_AT_THE_STOP)]
        for s in clients:
            s.sendall(request)
        wait_until(lambda: node.log_since(mark).count(f"Received a GET request for {path} ") == CLOSED_AT_THE_STOP, 30, "their requests")
        for s in clients:
            s.close()
        pid = node.process.pid
        before_kb = resident_kb(pid)
        peak_kb = [before_kb]
        stopped = threading.Event()

        def sample():
            while not stopped.wait(0.05):
                try:
                    peak_kb[0] = max(peak_kb[0], resident_kb(pid))
                except (OSError, TestFailure):  # the process has gone
                    return

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            code, seconds = node.stop()
        finally:
            stopped.set()
            sampler.join()
        assert_equal(code, 0)
        self.log(f"with {CLOSED_AT_THE_STOP} closed clients' requests waiting, the stop took {seconds:.2f} s; "
                 f"resident memory {before_kb // 1024} MiB before, at most {peak_kb[0] // 1024} MiB during")
        if seconds > scaled(STOPS_WITHIN):
            raise TestFailure(f"the stop took {seconds:.2f} s")
        if memory_figures_meaningful() and peak_kb[0] - before_kb > GROWTH_LIMIT_KB:
            raise TestFailure(f"resident memory grew by {(peak_kb[0] - before_kb) // 1024} MiB during the stop")

    def half_closed_behind_non_reader(self, node, request, path):
        """The body a client gets that finishes sending while its request waits behind an answer nobody reads."""
        slow = connect_small_window(node.rpc_port)
        try:
            slow.sendall(request)
            wait_until_logged(node, slow, "the slow client's request")
            with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(60)) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
                wait_until_logged(node, s, "the half-closed client's request")
                s.shutdown(socket.SHUT_WR)
                started = time.monotonic()
                answer = b""
                while chunk := s.recv(1 << 20):
                    answer += chunk
        finally:
            slow.close()
        head, _, body = answer.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 OK"):
            raise TestFailure(f"the half-closed client was answered {head[:200]!r}")
        self.log(f"a client that finished sending behind an answer nobody reads got {len(body)} bytes "
                 f"within {time.monotonic() - started:.2f} s")
        return body

    def wait_behind_slow_reader(self, node, request, reads_a_byte):
        """The seconds a REST client waits for a small answer while another leaves the large one unread."""
        slow = connect_small_window(node.rpc_port)
        slow.sendall(request)
        done = threading.Event()

        def read_a_byte_a_second():
            while not done.wait(1):
                try:
                    slow.recv(1)
                except OSError:
                    return

        reader = threading.Thread(target=read_a_byte_a_second)
        if reads_a_byte:
            reader.start()
        try:
            # In once it is logged: the small request then waits behind the large answer.
            wait_until_logged(node, slow, "the slow client's request")
            started = time.monotonic()
            with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=60) as s:
                s.sendall(b"GET /rest/chaininfo.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                answer = s.recv(100)
            if not answer.startswith(b"HTTP/1.1 200 OK"):
                raise TestFailure(f"REST answered {answer!r}")
            return time.monotonic() - started
        finally:
            done.set()
            if reads_a_byte:
                reader.join()
            slow.close()

    def large_block(self, node):
        """Mines a block of TRANSACTIONS x OUTPUTS outputs; the REST path of its JSON answer."""
        coins = mature_coins(node, TRANSACTIONS)
        for t, coin in enumerate(coins):
            # Distinct 20-byte programs, so no two outputs read alike.
            outputs = [(OUTPUT_VALUE, bytes([0, 20]) + (t * OUTPUTS + i).to_bytes(20, "big")) for i in range(OUTPUTS)]
            outputs.append((coin[3] - OUTPUTS * OUTPUT_VALUE - FEE, p2wsh_anyone_can_spend_script()))
            tx = spend(coin, outputs=outputs)
            assert_equal(node.rpc("sendrawtransaction", [tx.hex()]), tx.txid_hex())
        block = node.generate(1)[0]
        assert_equal(len(node.rpc("getblock", [block])["tx"]), TRANSACTIONS + 1)
        return f"/rest/block/{block}.json"

    def rest_get(self, node, path):
        with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=60) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
            answer = b""
            while chunk := s.recv(1 << 20):
                answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 OK"):
            raise TestFailure(f"REST answered {head[:200]!r}")
        json.loads(body)
        return body

    def timed_call(self, node):
        """One getblockcount on a connection of its own; its time."""
        return timed_getblockcount(node.rpc_port, self.auth, scaled(ANSWERED_WITHIN) + 10)[0]


if __name__ == "__main__":
    HTTPRestAnswersTest().main()
