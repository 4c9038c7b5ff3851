#!/usr/bin/python3
"""invalidateblock and reconsiderblock far back on a long chain, for one or more builds side by side.

For each shape (chain length, blocks taken back) a regtest chain is mined once with the first build
into a template data directory. Each run copies the template, starts the node pinned to the given
cores (-checkblockindex=0: the consistency check walks the whole index at every step and would
measure itself), times the invalidateblock call of the block that many below the tip, then the
reconsiderblock call that connects them again, as the client sees them, and stops the node. Builds
alternate run by run; the table gives the median and the range of each.

Every process and directory this script makes is removed when it ends, also on Ctrl-C or SIGTERM.
Run: /usr/bin/python3 contrib/bench/invalidate_bench.py --zeltard NAME=PATH [--zeltard NAME=PATH ...]
         [--shape 20000:10000 ...] [--runs 5] [--cores 12-14]
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))

from test_framework.node import TestNode  # noqa: E402

# The chain outgrows the regtest registry height; no coinbase here pays an approved miner.
ARGS = ["-checkblockindex=0", "-testminerregistryheight=100000000", "-rpcservertimeout=3600"]
MINE_BATCH = 1000
CALL_TIMEOUT = 3600.0


class Interrupted(Exception):
    pass


def on_sigterm(signum, frame):
    raise Interrupted(f"signal {signum}")


def parse_cores(text):
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def pinned(cores):
    return {"preexec_fn": lambda: os.sched_setaffinity(0, cores)}


def make_template(binary, directory, length, cores):
    node = TestNode(binary, directory, ARGS)
    node.start_and_wait(**pinned(cores))
    try:
        while node.rpc("getblockcount") < length:
            node.generate(min(MINE_BATCH, length - node.rpc("getblockcount")), timeout=CALL_TIMEOUT)
    finally:
        node.stop(timeout=600)


def timed_calls(binary, template, directory, back, cores):
    shutil.copytree(template, directory, symlinks=True)
    node = TestNode(binary, directory, ARGS)
    node.start_and_wait(**pinned(cores))
    try:
        height = node.rpc("getblockcount")
        target = node.rpc("getblockhash", [height - back + 1])
        started = time.monotonic()
        node.rpc("invalidateblock", [target], timeout=CALL_TIMEOUT)
        invalidate = time.monotonic() - started
        if node.rpc("getblockcount") != height - back:
            raise RuntimeError("invalidateblock left another height")
        started = time.monotonic()
        node.rpc("reconsiderblock", [target], timeout=CALL_TIMEOUT)
        reconsider = time.monotonic() - started
        if node.rpc("getblockcount") != height:
            raise RuntimeError("reconsiderblock left another height")
    finally:
        node.stop(timeout=600)
        shutil.rmtree(directory)
    return invalidate, reconsider


def summary(values):
    return f"{statistics.median(values):8.3f} s ({min(values):.3f}-{max(values):.3f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zeltard", action="append", required=True, help="NAME=PATH of a zeltard build; the first mines the templates")
    parser.add_argument("--shape", action="append", help="LENGTH:BACK (default 20000:10000 and 40000:20000)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cores", default="12-14", help="cores the nodes are pinned to")
    options = parser.parse_args()
    builds = [tuple(item.split("=", 1)) for item in options.zeltard]
    shapes = [tuple(int(n) for n in shape.split(":")) for shape in (options.shape or ["20000:10000", "40000:20000"])]
    cores = parse_cores(options.cores)
    signal.signal(signal.SIGTERM, on_sigterm)

    tmpdir = tempfile.mkdtemp(prefix="zeltar_invalidate_bench_")
    results = {}
    try:
        for length, back in shapes:
            template = os.path.join(tmpdir, f"template_{length}")
            started = time.monotonic()
            make_template(builds[0][1], template, length, cores)
            print(f"mined {length} blocks in {time.monotonic() - started:.1f} s", flush=True)
            for run in range(options.runs):
                # Alternating, and in the other order every other run.
                order = builds if run % 2 == 0 else list(reversed(builds))
                for name, binary in order:
                    invalidate, reconsider = timed_calls(binary, template, os.path.join(tmpdir, "run"), back, cores)
                    entry = results.setdefault(f"{length}:{back}", {}).setdefault(name, {"invalidate": [], "reconsider": []})
                    entry["invalidate"].append(invalidate)
                    entry["reconsider"].append(reconsider)
                    print(f"{length}:{back} run {run + 1} {name}: invalidate {invalidate:.3f} s, reconsider {reconsider:.3f} s", flush=True)
            shutil.rmtree(template)
    except (KeyboardInterrupt, Interrupted) as e:
        print(f"interrupted: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)

    print(f"\nchain:back  build       invalidateblock median (range)     reconsiderblock median (range)   [{options.runs} runs, cores {options.cores}]")
    for shape, by_build in results.items():
        for name, entry in by_build.items():
            print(f"{shape:11} {name:10} {summary(entry['invalidate'])}   {summary(entry['reconsider'])}")
    print(json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
