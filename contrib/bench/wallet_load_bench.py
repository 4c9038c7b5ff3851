#!/usr/bin/python3
"""Wallet file sizes and loadwallet times of builds side by side, each on the wallet cache it built.

A build writes its own wallet file, so each is measured on a cache that wallet_scale_bench.py built
with it (--cache-dir of that run). All nodes run at once, each on its own copy of its cache; the
unload + loadwallet rounds alternate between them, so they share the machine's load. Prints, per
wallet, each build's file size and the median wall and CPU time of its loads (CPU: the node's threads'
scheduler time), and each against the first build.

Pin it with taskset (the nodes inherit the mask):
  taskset -c 13,14 /usr/bin/python3 contrib/bench/wallet_load_bench.py --build new=PATH/zeltard:CACHE_DIR
      --build old=PATH/zeltard:CACHE_DIR [--wallets single_100000,dust_100000] [--rounds 3]
Every process and temporary directory it makes is removed when it ends.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True, help="LABEL=ZELTARD:CACHE_DIR; the first is the one compared")
    parser.add_argument("--wallets", default="single_100000,dust_100000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work-dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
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
                    wall, cpu, _ = node.timed_load(wallet, 1)
                    figures[(label, wallet)].append((wall, cpu))
                    scale.progress(f"round {round_number + 1} {wallet} {label}: {wall:.2f} s, cpu {cpu:.2f} s")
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
    print(f"{'wallet':16} {'build':10} {'file bytes':>12} {'size/first':>10} {'load wall s':>11} {'load cpu s':>10} {'wall/first':>10}")
    for wallet in wallets:
        base_size = builds[0][2].file_size(wallet)
        base_wall = statistics.median(w for w, _ in figures[(first, wallet)])
        for label, _, cache in builds:
            size = cache.file_size(wallet)
            wall = statistics.median(w for w, _ in figures[(label, wallet)])
            cpu = statistics.median(c for _, c in figures[(label, wallet)])
            print(f"{wallet:16} {label:10} {size:12d} {size / base_size:10.3f} {wall:11.2f} {cpu:10.2f} {wall / base_wall:10.3f}")
    print(f"median of {options.rounds} loads; nproc {os.cpu_count()}, cpus allowed {sorted(os.sched_getaffinity(0))}, "
          f"load average before {[round(x, 2) for x in load_before]}, after {[round(x, 2) for x in os.getloadavg()]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
