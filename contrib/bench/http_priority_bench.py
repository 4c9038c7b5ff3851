#!/usr/bin/python3
"""Whether callers with credentials keep their pace beside REST clients without them, for zeltard builds side by side.

Starts one regtest node per given zeltard with -rest (each in a temporary directory, pinned with
taskset to --node-cpus, two cores by default) and mines on each the same blocks: one of 30
transactions, one whose JSON answer is about 1 MB, one of --outputs outputs (about 336 kB of JSON)
and one whose JSON is about 11 MB. Then, per build, alternating for --rounds rounds:
- workers: 8 kept-alive clients with cookie credentials ask getblockcount again and again, alone and
  then beside 64 kept-alive REST clients without credentials reading /rest/chaininfo.json, the 30
  transactions' block JSON or the 1 MB one; prints the calls' rate against their quiet rate and
  their 99th percentile of latency, and the REST clients' rate;
- budget: 16 REST clients ask for the 336 kB JSON for --seconds, then one client reads the 11 MB
  JSON, then the 16 again: the rate after against the rate before;
- idle: 2,000, 4,500 and 8,000 clients hold connections open and send nothing (reconnecting when
  closed), and 700 reconnect at every close; 10 fresh authenticated getblockcount calls each:
  median and slowest answer;
- window: 100 kept-alive REST clients read /rest/chaininfo.json for --seconds, alone and beside one
  kept-alive caller with credentials calling getblockcount every 50 ms: the share of their requests
  refused (503);
- burst: 700 REST clients each send one /rest/chaininfo.json request at once, right after a call
  with credentials and 0.15 s after one (once the window after it has ended): refused and closed
  unanswered.
Every process and directory this script makes is removed when it ends, also on Ctrl-C or SIGTERM.
Run: /usr/bin/python3 contrib/bench/http_priority_bench.py --zeltard build/src/zeltard [--zeltard OTHER] \\
         --node-cpus 8-9 --client-cpus 10-14 [--parts workers,budget,idle]
"""
import argparse
import json
import multiprocessing
import os
import resource
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import feature_http_connection_cap as cap  # noqa: E402
from feature_http_connection_cap import Flood  # noqa: E402
from test_framework.block_writer import p2wsh_anyone_can_spend_script  # noqa: E402
from test_framework.mempool_util import mature_coins, spend  # noqa: E402
from test_framework.util import timed_getblockcount  # noqa: E402
from rest_answers_bench import clean_up_on_exit, start_pinned_node, take_whole_answers  # noqa: E402

WARM_UP_SECONDS = 1.0
OUTPUT_VALUE = 1000
FEE = 200_000
CALL_BODY = b'{"jsonrpc":"2.0","id":1,"method":"getblockcount","params":[]}'


def mine(node, shapes):
    """One block of one transaction per entry of shapes (its output count); the block's JSON path."""
    coins = mature_coins(node, len(shapes))
    for t, (coin, outputs) in enumerate(zip(coins, shapes)):
        paid = [(OUTPUT_VALUE, bytes([0, 20]) + (t * 100_000 + i).to_bytes(20, "big")) for i in range(outputs)]
        paid.append((coin[3] - outputs * OUTPUT_VALUE - FEE, p2wsh_anyone_can_spend_script()))
        node.rpc("sendrawtransaction", [spend(coin, outputs=paid).hex()])
    return f"/rest/block/{node.generate(1)[0]}.json"


def rest_request(path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


def call_request(auth):
    return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(CALL_BODY)}\r\n\r\n").encode() + CALL_BODY


def drive(port, request, connections, start_at, measure_from, stop_at, results):
    """One client process: kept-alive connections on epoll, each asking again once it has read an
    answer whole; puts the answers of 200 counted after measure_from and their latencies."""
    by_fd = {}
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        by_fd[s.fileno()] = s
    buffers = {fd: bytearray() for fd in by_fd}
    sent_at = {}
    poller = select.epoll()
    for fd in by_fd:
        poller.register(fd, select.EPOLLIN)
    while time.time() < start_at:
        time.sleep(0.001)
    for fd, s in by_fd.items():
        sent_at[fd] = time.monotonic()
        s.send(request)
    ok = 0
    refused = 0
    latencies = []
    while time.time() < stop_at:
        for fd, _ in poller.poll(0.1):
            chunk = by_fd[fd].recv(1 << 20)
            if not chunk:
                poller.unregister(fd)
                by_fd.pop(fd).close()
                continue
            data = buffers[fd]
            data += chunk
            for status in take_whole_answers(data):
                if time.time() >= measure_from and status == b"200":
                    ok += 1
                    latencies.append(time.monotonic() - sent_at[fd])
                elif time.time() >= measure_from and status == b"503":
                    refused += 1
                sent_at[fd] = time.monotonic()
                if status == b"503":
                    time.sleep(0.001)
                by_fd[fd].send(request)
    results.put((ok, latencies, refused))
    for s in by_fd.values():
        s.close()


def run_clients(port, groups, seconds, client_cpus):
    """Runs groups of (request, connections, processes) together; per group (answers/s, latencies)."""
    start_at = time.time() + 0.5 + sum(g[1] for g in groups) / 200
    measure_from = start_at + WARM_UP_SECONDS
    stop_at = measure_from + seconds
    running = []
    for request, connections, processes in groups:
        queue = multiprocessing.Queue()
        procs = []
        for i in range(processes):
            n = connections // processes + (1 if i < connections % processes else 0)
            p = multiprocessing.Process(target=drive, args=(port, request, n, start_at, measure_from, stop_at, queue))
            p.start()
            if client_cpus:
                subprocess.run(["taskset", "-pc", client_cpus, str(p.pid)], check=True, stdout=subprocess.DEVNULL)
            procs.append(p)
        running.append((queue, procs))
    outcome = []
    for queue, procs in running:
        parts = [queue.get() for _ in procs]
        for p in procs:
            p.join()
        latencies = sorted(x for part in parts for x in part[1])
        outcome.append((sum(part[0] for part in parts) / seconds, latencies))
        refused_counts.append((sum(part[0] for part in parts), sum(part[2] for part in parts)))
    return outcome


# (answered 200, refused 503) per group of the last run_clients, for the parts that count refusals.
refused_counts = []


def call_every(port, auth, interval, stop_at):
    """One kept-alive caller with credentials calling getblockcount every interval until stop_at."""
    request = call_request(auth)
    with socket.create_connection(("127.0.0.1", port)) as s:
        data = bytearray()
        while time.time() < stop_at:
            s.sendall(request)
            while not list(take_whole_answers(data)):
                data += s.recv(65536)
            time.sleep(interval)


def burst(port, auth, delay, clients=700):
    """After a call with credentials and delay seconds, clients each send one REST request at once;
    (answered 200, refused 503, closed unanswered)."""
    timed_getblockcount(port, auth, 30)
    time.sleep(delay)
    request = b"GET /rest/chaininfo.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    sockets = []
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        s.setblocking(False)
        sockets.append(s)
    poller = select.epoll()
    by_fd = {s.fileno(): s for s in sockets}
    data = {fd: bytearray() for fd in by_fd}
    for fd in by_fd:
        poller.register(fd, select.EPOLLIN)
    ok = refused = unanswered = 0
    deadline = time.monotonic() + 60
    while by_fd and time.monotonic() < deadline:
        for fd, _ in poller.poll(0.1):
            try:
                chunk = by_fd[fd].recv(65536)
            except OSError:
                chunk = b""
            if chunk:
                data[fd] += chunk
                continue
            poller.unregister(fd)
            by_fd.pop(fd).close()
            status = bytes(data[fd][9:12]) if data[fd].startswith(b"HTTP/1.1 ") else b""
            ok += status == b"200"
            refused += status == b"503"
            unanswered += status == b""
    for s in by_fd.values():
        s.close()
    return ok, refused, unanswered + len(by_fd)


def p99(latencies):
    return latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] if latencies else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--zeltard", action="append", required=True, help="a zeltard binary (give it once per build)")
    parser.add_argument("--parts", default="workers,budget,idle,window,burst")
    parser.add_argument("--outputs", type=int, default=910, help="outputs of the 336 kB block's transaction")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle", default="2000:2000,4500:4500,8000:8000,700:6000",
                        help="the idle part's rows: clients:reconnects per second, comma-separated")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--node-cpus", default="", help="taskset CPU list for the nodes, e.g. 8-9")
    parser.add_argument("--client-cpus", default="", help="taskset CPU list for the clients, e.g. 10-14")
    options = parser.parse_args()
    parts = options.parts.split(",")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    tmpdir = tempfile.mkdtemp(prefix="zeltar_http_priority_")
    nodes = []
    clean_up = clean_up_on_exit(tmpdir, nodes)
    summary = []
    try:
        setups = []
        for i, binary in enumerate(options.zeltard):
            node, auth = start_pinned_node(binary, os.path.join(tmpdir, f"node{i}"), ["-rest"], options.node_cpus, nodes)
            paths = {"chaininfo": "/rest/chaininfo.json", "30 transactions": mine(node, [2] * 30), "1 MB": mine(node, [2700]),
                     "336 kB": mine(node, [options.outputs]), "11 MB": mine(node, [2000] * 15)}
            setups.append((node, auth, paths))
        for round_ in range(options.rounds):
            order = list(range(len(nodes)))
            if round_ % 2:
                order.reverse()
            for i in order:
                node, auth, paths = setups[i]
                port = node.rpc_port
                name = options.zeltard[i]
                if "workers" in parts:
                    [(quiet, quiet_lat)] = run_clients(port, [(call_request(auth), 8, 2)], options.seconds, options.client_cpus)
                    for kind in ("chaininfo", "30 transactions", "1 MB"):
                        (calls, lat), (rest, _) = run_clients(port, [(call_request(auth), 8, 2), (rest_request(paths[kind]), 64, 4)],
                                                              options.seconds, options.client_cpus)
                        row = {"part": "workers", "zeltard": name, "round": round_ + 1, "flood": kind, "quiet_calls_per_s": round(quiet),
                               "calls_per_s": round(calls), "share_of_quiet": round(calls / max(quiet, 1), 3),
                               "p99_s": round(p99(lat), 4), "quiet_p99_s": round(p99(quiet_lat), 4), "rest_per_s": round(rest)}
                        print(json.dumps(row), flush=True)
                        summary.append(row)
                if "budget" in parts:
                    [(before, _)] = run_clients(port, [(rest_request(paths["336 kB"]), 16, 4)], options.seconds, options.client_cpus)
                    with socket.create_connection(("127.0.0.1", port)) as s:
                        s.sendall(f"GET {paths['11 MB']} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
                        while s.recv(1 << 20):
                            pass
                    [(after, _)] = run_clients(port, [(rest_request(paths["336 kB"]), 16, 4)], options.seconds, options.client_cpus)
                    row = {"part": "budget", "zeltard": name, "round": round_ + 1, "rest_16_before_per_s": round(before),
                           "rest_16_after_large_per_s": round(after), "after_over_before": round(after / max(before, 1), 3)}
                    print(json.dumps(row), flush=True)
                    summary.append(row)
                if "window" in parts:
                    for beside in (False, True):
                        caller = None
                        if beside:
                            stop_at = time.time() + 1.5 + options.seconds + WARM_UP_SECONDS + 1
                            caller = multiprocessing.Process(target=call_every, args=(port, auth, 0.05, stop_at))
                            caller.start()
                        refused_counts.clear()
                        run_clients(port, [(rest_request(paths["chaininfo"]), 100, 4)], options.seconds, options.client_cpus)
                        if caller is not None:
                            caller.join()
                        ok, refused = refused_counts[-1]
                        refused_counts.clear()
                        row = {"part": "window", "zeltard": name, "round": round_ + 1, "beside_50ms_caller": beside,
                               "rest_answered": ok, "rest_refused": refused, "refused_share": round(refused / max(ok + refused, 1), 4)}
                        print(json.dumps(row), flush=True)
                        summary.append(row)
                if "burst" in parts:
                    for delay in (0.0, 0.15):
                        ok, refused, unanswered = burst(port, auth, delay)
                        row = {"part": "burst", "zeltard": name, "round": round_ + 1, "after_call_s": delay, "answered": ok,
                               "refused": refused, "closed_unanswered": unanswered}
                        print(json.dumps(row), flush=True)
                        summary.append(row)
                if "idle" in parts:
                    for clients, per_second in (tuple(int(x) for x in row.split(":")) for row in options.idle.split(",")):
                        cap.CLIENTS = clients
                        cap.RECONNECTS_PER_SECOND = per_second
                        flood = Flood(port, trickle=False)
                        times = []
                        try:
                            while flood.connects < clients:
                                time.sleep(0.1)
                            time.sleep(1)
                            for _ in range(10):
                                try:
                                    times.append(timed_getblockcount(port, auth, 30)[0])
                                except Exception:
                                    times.append(float("inf"))
                                time.sleep(0.2)
                        finally:
                            flood.stop()
                        row = {"part": "idle", "zeltard": name, "round": round_ + 1, "idle_clients": clients, "reconnects_per_s": per_second,
                               "median_s": round(statistics.median(times), 3), "max_s": round(max(times), 3)}
                        print(json.dumps(row), flush=True)
                        summary.append(row)
        print(json.dumps(summary))
    finally:
        clean_up()


if __name__ == "__main__":
    main()
