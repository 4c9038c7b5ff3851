#!/usr/bin/python3
"""Times a node's recovery from kill -9 a few blocks past a chain-state flush, for the miner
registry's crash recovery figures: a regtest chain of N blocks, `gettxoutsetinfo` (which flushes
the chain state), 5 more blocks, SIGKILL, then a restart timed from the spawn to the first RPC
answer. Prints the registry's start-up log lines, the seconds per chain length, and the seconds the
log shows from "Loaded best chain" (right before the registry is reconciled) to the next line that
is not the registry's.

    contrib/testgen/registry_recovery_timing.py --zeltard build/src/zeltard 1000 10000
"""
import argparse
import datetime
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test", "functional"))
from test_framework.node import TestNode  # noqa: E402

ARGS = ["-testminerregistryheight=1000000", "-checkblockindex=0", "-logtimemicros"]
PAST_FLUSH = 5
REGISTRY_LINES = re.compile(r"Miner registry at block .*|\[MinerRegistry\] chain state reset.*")
STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z (.*)$")


def reconcile_seconds(log):
    """Seconds from "Loaded best chain" to the next line that is not the registry's, or None."""
    started = None
    for line in log.splitlines():
        match = STAMP.match(line)
        if not match:
            continue
        stamp = datetime.datetime.fromisoformat(match.group(1))
        if started is None:
            if "Loaded best chain" in match.group(2):
                started = stamp
        elif not REGISTRY_LINES.search(match.group(2)):
            return (stamp - started).total_seconds()
    return None


def measure(binary, blocks, workdir):
    node = TestNode(binary, os.path.join(workdir, f"chain{blocks}"), ARGS)
    node.start_and_wait()
    for done in range(0, blocks, 1000):
        node.generate(min(1000, blocks - done), timeout=600.0)
    node.rpc("gettxoutsetinfo", timeout=600.0)
    node.generate(PAST_FLUSH)
    node.kill()
    mark = node.log_mark()
    seconds = node.start_and_wait()
    tip = node.rpc("getblockcount")
    log = node.log_since(mark)
    node.stop()
    return seconds, tip, REGISTRY_LINES.findall(log), reconcile_seconds(log)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zeltard", required=True)
    parser.add_argument("blocks", type=int, nargs="+")
    options = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="zeltar_registry_timing_")
    try:
        for blocks in options.blocks:
            seconds, tip, lines, reconcile = measure(os.path.abspath(options.zeltard), blocks, workdir)
            print(f"{blocks} blocks + {PAST_FLUSH} past the flush: restart to first RPC answer {seconds:.3f} s, registry reconciled in "
                  f"{reconcile if reconcile is None else f'{reconcile:.3f}'} s, tip after restart {tip}")
            for line in lines:
                print(f"    {line}")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
