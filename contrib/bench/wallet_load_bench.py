#!/usr/bin/python3
"""Wallet file sizes and loadwallet times of builds side by side, each on the wallet cache it built.

A build writes its own wallet file, so each is measured on a cache that wallet_scale_bench.py built
with it (--cache-dir of that run). All nodes run at once, each on its own copy of its cache; the
unload + loadwallet rounds alternate between them, so they share the machine's load. Prints, per
wallet, each build's file size and the median wall and CPU time of its loads (CPU: the node's threads'
scheduler time), and each against the first build. With --pay each load is followed by the first payment
after it (sendtoaddress of 0.05 ZLT), and the process's peak resident size during that payment is given
over the load's own (both started afresh through /proc/PID/clear_refs). Each load's time and the range
are printed as well as the median: a goal may hold "in every load". The loading thread's own CPU is
given too: the most scheduler time any one thread of the node took during the load, which is the
thread answering loadwallet (the load's helpers each take a share of its work).

Pin it with taskset (the nodes inherit the mask):
  taskset -c 13,14 /usr/bin/python3 contrib/bench/wallet_load_bench.py --build new=PATH/zeltard:CACHE_DIR
      --build old=PATH/zeltard:CACHE_DIR [--wallets single_100000,dust_100000] [--rounds 3] [--pay]
Every process and temporary directory it makes is removed when it ends.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import wallet_scale_bench as scale  # noqa: E402


class CacheOf:
    """The part of a wallet_scale_bench cache a node needs: its data directory and its wallets."""

    def __init__(self, cache_dir, wallets):
        self.datadir = os.path.join(cache_dir, f"v{scale.CACHE_VERSION}", "node")
        self.wallets = wallets

    def wanted(self):
        return [tuple(name.split("_", 1)) for name in self.wallets]

    def file_size(self, wallet):
        return os.path.getsize(os.path.join(self.datadir, "regtest", "wallets", wallet, "wallet.dat"))


def thread_cpu_seconds(pid):
    """Each thread's scheduler time in seconds, by thread id."""
    times = {}
    task_dir = f"/proc/{pid}/task"
    for task in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{task}/schedstat", encoding="ascii") as f:
                times[task] = int(f.read().split()[0]) / 1e9
        except (FileNotFoundError, ProcessLookupError):
            continue
    return times


def load_and_pay(node, wallet, pay):
    """(load wall, load CPU, loading thread CPU, the payment's peak RSS over the load's in MiB or None)
    of one unload and load."""
    node.rpc.call("unloadwallet", [wallet])
    if pay:
        node.peak_rss_reset()
    cpu_before = scale.process_cpu_seconds(node.pid)
    ticks_before = scale.process_cpu_ticks_seconds(node.pid)
    threads_before = thread_cpu_seconds(node.pid)
    started = time.perf_counter()
    node.rpc.call("loadwallet", [wallet])
    wall = time.perf_counter() - started
    cpu = max(scale.process_cpu_seconds(node.pid) - cpu_before, scale.process_cpu_ticks_seconds(node.pid) - ticks_before)
    thread = max((t - threads_before.get(task, 0.0) for task, t in thread_cpu_seconds(node.pid).items()), default=0.0)
    if not pay:
        return wall, cpu, thread, None
    load_peak = node.rss_mib()
    node.peak_rss_reset()
    node.rpc.call("sendtoaddress", [scale.PAYEE, scale.PAYMENT], wallet=wallet)
    return wall, cpu, thread, node.rss_mib() - load_peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True, help="LABEL=ZELTARD:CACHE_DIR; the first is the one compared")
    parser.add_argument("--wallets", default="single_100000,dust_100000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work-dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    parser.add_argument("--pay", action="store_true", help="follow each load by the first payment and give its peak RSS over the load's")
    options = parser.parse_args()
    wallets = options.wallets.split(",")
    builds = []
    for text in options.build:
        label, rest = text.split("=", 1)
        binary, cache_dir = rest.split(":", 1)
        builds.append((label, os.path.abspath(binary), CacheOf(cache_dir, wallets)))
    load_before = os.getloadavg()
    workdir = tempfile.mkdtemp(prefix="zeltar_wallet_load_", dir=options.work_dir)
    nodes = []
    try:
        for label, binary, cache in builds:
            scale.progress(f"starting {label}")
            nodes.append((label, cache, scale.MeasuredNode(label, binary, cache, workdir)))
        figures = {(label, wallet): [] for label, _, _ in nodes for wallet in wallets}
        for round_number in range(options.rounds):
            for wallet in wallets:
                for label, _, node in nodes:
                    wall, cpu, thread, over = load_and_pay(node, wallet, options.pay)
                    figures[(label, wallet)].append((wall, cpu, thread, over))
                    paid = "" if over is None else f", payment peak over the load's {over:+.1f} MiB"
                    scale.progress(f"round {round_number + 1} {wallet} {label}: {wall:.2f} s, cpu {cpu:.2f} s, "
                                   f"loading thread {thread:.2f} s{paid}")
        for _, _, node in nodes:
            node.stop()
        nodes.clear()
    finally:
        for _, _, measured in nodes:
            process = measured.node.process
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(workdir, ignore_errors=True)
    first = builds[0][0]
    print(f"{'wallet':16} {'build':10} {'file bytes':>12} {'size/first':>10} {'load wall s':>11} {'load cpu s':>10} "
          f"{'thread cpu s':>12} {'wall/first':>10}")
    for wallet in wallets:
        base_size = builds[0][2].file_size(wallet)
        base_wall = statistics.median(f[0] for f in figures[(first, wallet)])
        for label, _, cache in builds:
            size = cache.file_size(wallet)
            wall = statistics.median(f[0] for f in figures[(label, wallet)])
            cpu = statistics.median(f[1] for f in figures[(label, wallet)])
            thread = statistics.median(f[2] for f in figures[(label, wallet)])
            print(f"{wallet:16} {label:10} {size:12d} {size / base_size:10.3f} {wall:11.2f} {cpu:10.2f} {thread:12.2f} {wall / base_wall:10.3f}")
    for wallet in wallets:
        for label, _, _ in builds:
            walls = [f[0] for f in figures[(label, wallet)]]
            threads = [f[2] for f in figures[(label, wallet)]]
            line = (f"{wallet} {label}: loads " + ", ".join(f"{w:.2f}" for w in walls) +
                    f" s (median {statistics.median(walls):.2f}, range {min(walls):.2f}-{max(walls):.2f}); loading thread " +
                    ", ".join(f"{t:.2f}" for t in threads) + f" s (range {min(threads):.2f}-{max(threads):.2f})")
            if options.pay:
                line += "; payment peak over the load's " + ", ".join(f"{f[3]:+.1f}" for f in figures[(label, wallet)]) + " MiB"
            print(line)
    print(f"median of {options.rounds} loads; nproc {os.cpu_count()}, cpus allowed {sorted(os.sched_getaffinity(0))}, "
          f"load average before {[round(x, 2) for x in load_before]}, after {[round(x, 2) for x in os.getloadavg()]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
