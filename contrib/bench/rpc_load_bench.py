#!/usr/bin/python3
"""Node CPU time per small JSON-RPC request under kept-alive load, for one or more zeltard builds side by side.

Starts one regtest node per given zeltard (each in a temporary directory, pinned with taskset to the
same CPUs, --node-cpus), then for every client count (--clients, e.g. 8,64) runs --rounds rounds that
alternate between the builds: each round opens that many kept-alive connections with cookie
authentication (spread over --client-processes processes pinned to --client-cpus, each driving its
connections with epoll), sends "uptime" on each connection again and again for --seconds after a short
warm-up, and reads the node's user and system CPU time from /proc/<pid>/stat before and after. Prints
the CPU microseconds per answered request and the requests per second of each round, then the median of
each build per client count, as a table and as one JSON line.

Every process and directory this script makes is removed when it ends, also on Ctrl-C or SIGTERM.
Run: /usr/bin/python3 contrib/bench/rpc_load_bench.py --zeltard build/src/zeltard [--zeltard OTHER] [--clients 8,64]
"""
import argparse
import json
import multiprocessing
import os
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
from rest_answers_bench import clean_up_on_exit, start_pinned_node  # noqa: E402

BODY = b'{"jsonrpc":"2.0","id":1,"method":"uptime","params":[]}'
WARM_UP_SECONDS = 1.0


def node_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, the 14th and 15th fields of the line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def drive(port, request, connections, start_at, measure_from, stop_at, counts):
    """One client process: its connections in lock-step on epoll; counts answers from measure_from to stop_at."""
    sockets = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        sockets.append(s)
    buffers = {s.fileno(): b"" for s in sockets}
    by_fd = {s.fileno(): s for s in sockets}
    poller = select.epoll()
    for s in sockets:
        poller.register(s.fileno(), select.EPOLLIN)
    while time.time() < start_at:
        time.sleep(0.001)
    for s in sockets:
        s.send(request)
    answered = 0
    while True:
        now = time.time()
        if now >= stop_at:
            break
        for fd, _ in poller.poll(0.1):
            data = buffers[fd] + by_fd[fd].recv(65536)
            while True:
                head_end = data.find(b"\r\n\r\n")
                if head_end < 0:
                    break
                length_at = data.find(b"Content-Length: ", 0, head_end)
                length = int(data[length_at + 16:data.index(b"\r\n", length_at)])
                if len(data) < head_end + 4 + length:
                    break
                data = data[head_end + 4 + length:]
                if time.time() >= measure_from:
                    answered += 1
                by_fd[fd].send(request)
            buffers[fd] = data
    counts.put(answered)
    for s in sockets:
        s.close()


def run_round(node, request, clients, processes, client_cpus, seconds):
    start_at = time.time() + 0.5
    measure_from = start_at + WARM_UP_SECONDS
    stop_at = measure_from + seconds
    counts = multiprocessing.Queue()
    workers = []
    per_process = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    for n in per_process:
        if n == 0:
            continue
        p = multiprocessing.Process(target=drive, args=(node.rpc_port, request, n, start_at, measure_from, stop_at, counts))
        p.start()
        if client_cpus:
            subprocess.run(["taskset", "-pc", client_cpus, str(p.pid)], check=True, stdout=subprocess.DEVNULL)
        workers.append(p)
    while time.time() < measure_from:
        time.sleep(0.001)
    cpu_before = node_cpu_seconds(node.process.pid)
    while time.time() < stop_at:
        time.sleep(0.005)
    cpu_after = node_cpu_seconds(node.process.pid)
    answered = sum(counts.get() for _ in workers)
    for p in workers:
        p.join()
    return (cpu_after - cpu_before) * 1e6 / max(answered, 1), answered / seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--zeltard", action="append", required=True, help="a zeltard binary (give it once per build)")
    parser.add_argument("--clients", default="8,64", help="kept-alive connection counts, comma-separated")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per build and client count, alternating builds")
    parser.add_argument("--seconds", type=float, default=4.0, help="measured seconds per round")
    parser.add_argument("--client-processes", type=int, default=4)
    parser.add_argument("--node-cpus", default="", help="taskset CPU list for the nodes, e.g. 8-11")
    parser.add_argument("--client-cpus", default="", help="taskset CPU list for the clients, e.g. 12-14")
    options = parser.parse_args()
    client_counts = [int(n) for n in options.clients.split(",")]

    tmpdir = tempfile.mkdtemp(prefix="zeltar_rpc_load_")
    nodes = []
    clean_up = clean_up_on_exit(tmpdir, nodes)
    try:
        requests = []
        for i, binary in enumerate(options.zeltard):
            node, auth = start_pinned_node(binary, os.path.join(tmpdir, f"node{i}"), [], options.node_cpus, nodes)
            requests.append((f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n"
                             f"Content-Type: application/json\r\nContent-Length: {len(BODY)}\r\n\r\n").encode() + BODY)
        results = {}
        for clients in client_counts:
            for round_ in range(options.rounds):
                # Alternating, and starting with a different build each round, so drift falls on all.
                order = list(range(len(nodes)))
                if round_ % 2:
                    order.reverse()
                for i in order:
                    cpu_us, rate = run_round(nodes[i], requests[i], clients, options.client_processes, options.client_cpus, options.seconds)
                    results.setdefault((clients, i), []).append((cpu_us, rate))
                    print(f"clients {clients:3d}  round {round_ + 1}  {options.zeltard[i]}: {cpu_us:6.2f} us CPU per request, {rate:8.0f} requests/s", flush=True)
        print()
        print(f"{'clients':>7}  {'build':<50} {'median us CPU/request':>22} {'median requests/s':>18}")
        summary = []
        for clients in client_counts:
            for i, binary in enumerate(options.zeltard):
                rows = results[(clients, i)]
                cpu = statistics.median(r[0] for r in rows)
                rate = statistics.median(r[1] for r in rows)
                print(f"{clients:>7}  {binary:<50} {cpu:>22.2f} {rate:>18.0f}")
                summary.append({"clients": clients, "zeltard": binary, "cpu_us_per_request": round(cpu, 3),
                                "requests_per_second": round(rate), "rounds": [round(r[0], 3) for r in rows]})
        print(json.dumps(summary))
    finally:
        clean_up()


if __name__ == "__main__":
    main()
