#!/usr/bin/python3
"""REST answers per second for parallel reading clients without credentials, for zeltard builds side by side.

Starts one regtest node per given zeltard with -rest (each in a temporary directory, pinned with
taskset to the same CPUs, --node-cpus) and mines on each the same block of --outputs outputs, whose
JSON answer (/rest/block/<hash>.json) is about 336 kB at the default. Then for every client count
(--clients, e.g. 16,100,128) runs --rounds rounds that alternate between the builds: each round opens
that many kept-alive connections without credentials (spread over --client-processes processes pinned
to --client-cpus, each driving its connections with epoll), asks for the block on each again and again
for --seconds after a short warm-up, reading every answer whole (a client answered 503 asks again
after 50 ms), and counts the answers of 200 and of 503, and the node's CPU time (user and system,
from /proc) over the measured seconds. --kind picks the answer asked for: the block's JSON, its binary
form (/rest/block/<hash>.bin) or /rest/chaininfo.json. Prints each round, then per build and client
count the median answers/s and CPU microseconds per answer with their ranges and the share of 503
answers, as a table and as one JSON line.

Every process and directory this script makes is removed when it ends, also on Ctrl-C or SIGTERM.
Run: /usr/bin/python3 contrib/bench/rest_answers_bench.py --zeltard build/src/zeltard [--zeltard OTHER] \\
         --node-cpus 8-10 --client-cpus 11-14 [--clients 16,100,128]
"""
import argparse
import base64
import json
import multiprocessing
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))

from test_framework.mempool_util import mature_coins, spend  # noqa: E402
from test_framework.block_writer import p2wsh_anyone_can_spend_script  # noqa: E402
from test_framework.node import TestNode  # noqa: E402

WARM_UP_SECONDS = 1.0
RETRY_PAUSE = 0.05
OUTPUT_VALUE = 1000
FEE = 200_000


KINDS = ("block-json", "block-bin", "chaininfo")


def node_cpu_seconds(pid):
    """User and system CPU seconds the process pid has used, all its threads."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def make_block(node, outputs, kind="block-json"):
    """Mines a block with one transaction of outputs distinct P2WPKH outputs; the REST path of kind."""
    coin = mature_coins(node, 1)[0]
    paid = [(OUTPUT_VALUE, bytes([0, 20]) + i.to_bytes(20, "big")) for i in range(outputs)]
    paid.append((coin[3] - outputs * OUTPUT_VALUE - FEE, p2wsh_anyone_can_spend_script()))
    tx = spend(coin, outputs=paid)
    node.rpc("sendrawtransaction", [tx.hex()])
    block = node.generate(1)[0]
    return {"block-json": f"/rest/block/{block}.json", "block-bin": f"/rest/block/{block}.bin",
            "chaininfo": "/rest/chaininfo.json"}[kind]


def take_whole_answers(data):
    """Takes each whole answer off the front of the bytearray data, by its Content-Length; yields its status."""
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end < 0:
            return
        length_at = data.find(b"Content-Length: ", 0, head_end)
        length = int(data[length_at + 16:data.index(b"\r\n", length_at)])
        if len(data) < head_end + 4 + length:
            return
        status = bytes(data[9:12])
        del data[:head_end + 4 + length]
        yield status


def clean_up_on_exit(tmpdir, nodes):
    """A function that kills the nodes still running and removes tmpdir, called also on SIGTERM."""
    def clean_up(*_):
        for node in nodes:
            if node.process is not None and node.process.poll() is None:
                node.process.kill()
                node.process.wait()
        shutil.rmtree(tmpdir, ignore_errors=True)

    signal.signal(signal.SIGTERM, lambda *_: (clean_up(), sys.exit(1)))
    return clean_up


def start_pinned_node(binary, datadir, args, node_cpus, nodes):
    """Starts a node of binary in datadir (added to nodes first, for the clean-up), pinned to node_cpus; its cookie's Basic credentials."""
    node = TestNode(os.path.abspath(binary), datadir, args)
    nodes.append(node)
    node.start_and_wait()
    if node_cpus:
        subprocess.run(["taskset", "-apc", node_cpus, str(node.process.pid)], check=True, stdout=subprocess.DEVNULL)
    with open(node.cookie_path, encoding="utf-8") as f:
        return node, base64.b64encode(f.read().strip().encode()).decode()


def drive(port, request, connections, start_at, measure_from, stop_at, counts):
    """One client process: its connections on epoll, each asking again once it has read an answer whole."""
    sockets = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        sockets.append(s)
    buffers = {s.fileno(): bytearray() for s in sockets}
    by_fd = {s.fileno(): s for s in sockets}
    poller = select.epoll()
    for s in sockets:
        poller.register(s.fileno(), select.EPOLLIN)
    while time.time() < start_at:
        time.sleep(0.001)
    for s in sockets:
        s.send(request)
    ok = refused = other = 0
    retry_at = {}
    while time.time() < stop_at:
        now = time.time()
        for fd in [fd for fd, at in retry_at.items() if at <= now]:
            del retry_at[fd]
            if fd in by_fd:
                by_fd[fd].send(request)
        for fd, _ in poller.poll(0.01 if retry_at else 0.1):
            try:
                chunk = by_fd[fd].recv(1 << 20)
            except BlockingIOError:
                continue
            if not chunk:
                # Closed by the node (a 503 with its connection, say): open another in its place.
                poller.unregister(fd)
                by_fd.pop(fd).close()
                del buffers[fd]
                s = socket.create_connection(("127.0.0.1", port))
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                s.setblocking(False)
                by_fd[s.fileno()] = s
                buffers[s.fileno()] = bytearray()
                poller.register(s.fileno(), select.EPOLLIN)
                s.send(request)
                continue
            data = buffers[fd]
            data += chunk
            for status in take_whole_answers(data):
                if time.time() >= measure_from:
                    if status == b"200":
                        ok += 1
                    elif status == b"503":
                        refused += 1
                    else:
                        other += 1
                if status == b"503":
                    # A refused client asks again after a pause, as a client would, not in a spin
                    # that counts one full queue many times.
                    retry_at[fd] = time.time() + RETRY_PAUSE
                else:
                    by_fd[fd].send(request)
    counts.put((ok, refused, other))
    for s in by_fd.values():
        s.close()


def run_round(node, request, clients, processes, client_cpus, seconds):
    start_at = time.time() + 0.5 + clients / 200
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
    cpu_from = node_cpu_seconds(node.process.pid)
    while time.time() < stop_at:
        time.sleep(0.001)
    cpu = node_cpu_seconds(node.process.pid) - cpu_from
    results = [counts.get() for _ in workers]
    for p in workers:
        p.join()
    ok, refused, other = (sum(r[i] for r in results) for i in range(3))
    return ok / seconds, refused, ok + refused + other, 1e6 * cpu / max(ok + refused + other, 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--zeltard", action="append", required=True, help="a zeltard binary (give it once per build)")
    parser.add_argument("--clients", default="16,100", help="kept-alive connection counts, comma-separated")
    parser.add_argument("--kind", choices=KINDS, default="block-json", help="the answer asked for")
    parser.add_argument("--outputs", type=int, default=910, help="outputs of the block's transaction (910: a JSON answer of about 336 kB)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per build and client count, alternating builds")
    parser.add_argument("--seconds", type=float, default=5.0, help="measured seconds per round")
    parser.add_argument("--client-processes", type=int, default=4)
    parser.add_argument("--node-cpus", default="", help="taskset CPU list for the nodes, e.g. 8-10")
    parser.add_argument("--client-cpus", default="", help="taskset CPU list for the clients, e.g. 11-14")
    parser.add_argument("--node-arg", action="append", default=[], help="an extra zeltard option for every node")
    options = parser.parse_args()
    client_counts = [int(n) for n in options.clients.split(",")]

    tmpdir = tempfile.mkdtemp(prefix="zeltar_rest_answers_")
    nodes = []
    clean_up = clean_up_on_exit(tmpdir, nodes)
    try:
        requests = []
        for i, binary in enumerate(options.zeltard):
            node, _ = start_pinned_node(binary, os.path.join(tmpdir, f"node{i}"), ["-rest"] + options.node_arg, options.node_cpus, nodes)
            path = make_block(node, options.outputs, options.kind)
            requests.append(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            with socket.create_connection(("127.0.0.1", node.rpc_port)) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
                answer = b""
                while chunk := s.recv(1 << 20):
                    answer += chunk
            body = answer.partition(b"\r\n\r\n")[2]
            print(f"{binary}: {path} answers {len(body)} bytes", flush=True)
        results = {}
        for clients in client_counts:
            for round_ in range(options.rounds):
                # Alternating, and starting with a different build each round, so drift falls on all.
                order = list(range(len(nodes)))
                if round_ % 2:
                    order.reverse()
                for i in order:
                    rate, refused, answers, cpu = run_round(nodes[i], requests[i], clients, options.client_processes, options.client_cpus, options.seconds)
                    results.setdefault((clients, i), []).append((rate, refused, answers, cpu))
                    print(f"clients {clients:3d}  round {round_ + 1}  {options.zeltard[i]}: {rate:7.0f} answers/s, "
                          f"{cpu:6.1f} us CPU an answer, {refused} of {answers} answered 503", flush=True)
        print()
        print(f"{'clients':>7}  {'build':<44} {'median answers/s':>16} {'range':>13} {'us CPU/answer':>13} {'range':>13} {'503s':>8}")
        summary = []
        for clients in client_counts:
            for i, binary in enumerate(options.zeltard):
                rows = results[(clients, i)]
                rates = [r[0] for r in rows]
                cpus = [r[3] for r in rows]
                refused = sum(r[1] for r in rows)
                answers = sum(r[2] for r in rows)
                share = 100 * refused / max(answers, 1)
                print(f"{clients:>7}  {binary:<44} {statistics.median(rates):>16.0f} {min(rates):>6.0f}-{max(rates):<6.0f} "
                      f"{statistics.median(cpus):>13.1f} {min(cpus):>6.1f}-{max(cpus):<6.1f} {share:>7.2f}%")
                summary.append({"kind": options.kind, "clients": clients, "zeltard": binary, "median_answers_per_second": round(statistics.median(rates)),
                                "rounds": [round(r) for r in rates], "median_cpu_us_per_answer": round(statistics.median(cpus), 1),
                                "cpu_rounds": [round(c, 1) for c in cpus], "refused_503": refused, "answers": answers})
        print(json.dumps(summary))
    finally:
        clean_up()


if __name__ == "__main__":
    main()
