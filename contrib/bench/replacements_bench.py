#!/usr/bin/python3
"""What a sender's replacements of one payment cost a wallet: a payment to a fresh wallet replaced
N times by its sender (opt-in, each paying a little more), then the wallet's listings, a reload and
its memory. Builds may be compared side by side in one run (--zeltard more than once).

    contrib/bench/replacements_bench.py --zeltard build/src/zeltard --zeltard OTHER/zeltard --count 2000 --runs 3

Per build and run: the seconds the replacements took to reach the wallet in each quarter of them
(constant when taking one in costs the same however many came before), then for listtransactions
"*" 100000, listsinceblock and gettransaction of the last replacement the seconds, the answer's
bytes and the node's peak resident memory over what it held before, and the seconds of a loadwallet.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test", "functional"))

from test_framework.mempool_util import mature_coins, with_sequence  # noqa: E402
from test_framework.block_writer import spend_anyone_can_spend  # noqa: E402
from test_framework.node import TestNode  # noqa: E402
from test_framework.util import wait_until  # noqa: E402

RBF_SEQUENCE = 0xFFFFFFFD
FEE_STEP = 200


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    """The kernel's peak resident size starts again from the present one (root, or the node's user)."""
    with open(f"/proc/{pid}/clear_refs", "w", encoding="ascii") as f:
        f.write("5")


def replacements(coin, script, count):
    """count spends of one anyone-can-spend coin to script, each paying FEE_STEP more than the last."""
    txid, index, coin_script, value = coin
    for n in range(count):
        tx = spend_anyone_can_spend([(txid, index, coin_script)], [(value - 1000 - FEE_STEP * n, script)])
        yield with_sequence(tx, RBF_SEQUENCE)


def timed_answer(node, method, params, wallet):
    before = rss_kib(node.process.pid)
    reset_peak(node.process.pid)
    started = time.monotonic()
    answer = node.rpc(method, params, timeout=600, wallet=wallet)
    seconds = time.monotonic() - started
    grown = max(0, rss_kib(node.process.pid, "VmHWM") - before) / 1024
    return seconds, len(repr(answer)), grown, answer


def run_once(binary, count, workdir):
    node = TestNode(binary, tempfile.mkdtemp(dir=workdir), ["-testminerregistryheight=1000000", "-fallbackfee=0.0001"])
    node.start_and_wait()
    try:
        node.rpc("createwallet", ["w"])
        address = node.rpc("getnewaddress", wallet="w")
        script = bytes.fromhex(node.rpc("getaddressinfo", [address], wallet="w")["scriptPubKey"])
        coin = mature_coins(node, 1)[0]
        quarters = []
        started = time.monotonic()
        last = None
        for n, tx in enumerate(replacements(coin, script, count)):
            txid = node.rpc("sendrawtransaction", [tx.serialize().hex(), 0])
            last = txid
            if (n + 1) % max(1, count // 4) == 0:
                wait_until(lambda: any(entry["txid"] == txid for entry in node.rpc("listtransactions", ["*", 1], wallet="w")), 600, "the last replacement to reach the wallet")
                quarters.append(time.monotonic() - started)
                started = time.monotonic()
        rows = {}
        for method, params in (("listtransactions", ["*", 100000]), ("listsinceblock", []), ("gettransaction", [last])):
            seconds, size, grown, _ = timed_answer(node, method, params, "w")
            rows[method] = (seconds, size, grown)
        node.rpc("unloadwallet", ["w"])
        started = time.monotonic()
        node.rpc("loadwallet", ["w"], timeout=600)
        load = time.monotonic() - started
        return quarters, rows, load, rss_kib(node.process.pid) / 1024
    finally:
        node.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zeltard", action="append", required=True)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=1)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        results = {binary: [] for binary in options.zeltard}
        for _ in range(options.runs):
            for binary in options.zeltard:
                results[binary].append(run_once(binary, options.count, workdir))
        for binary, runs in results.items():
            print(f"== {binary}: {options.count} replacements, {len(runs)} runs (median [range])")
            for i in range(4):
                values = [run[0][i] for run in runs if len(run[0]) > i]
                if values:
                    print(f"  quarter {i + 1} taken in: {statistics.median(values):.2f} s [{min(values):.2f}-{max(values):.2f}]")
            for method in ("listtransactions", "listsinceblock", "gettransaction"):
                seconds = [run[1][method][0] for run in runs]
                sizes = [run[1][method][1] for run in runs]
                grown = [run[1][method][2] for run in runs]
                print(f"  {method}: {statistics.median(seconds):.3f} s [{min(seconds):.3f}-{max(seconds):.3f}], "
                      f"{int(statistics.median(sizes))} bytes, +{statistics.median(grown):.1f} MiB RSS [{min(grown):.1f}-{max(grown):.1f}]")
            loads = [run[2] for run in runs]
            print(f"  loadwallet: {statistics.median(loads):.3f} s [{min(loads):.3f}-{max(loads):.3f}]")


if __name__ == "__main__":
    main()
