#!/usr/bin/python3
"""Initial block download from a peer over loopback, measured against a local import of the same blocks.

Builds a regtest chain whose blocks spend signed P2WPKH outputs, then, for the default script-check
threads and for -par=1: imports the block file into a fresh node (-loadblock, -stopafterblockimport;
wall time from the start to the last block's tip line in debug.log), and lets a fresh node B download
the chain from a node A that holds it (-connect on loopback; wall time from B's start until its block
count equals A's, and B's peak resident memory). Every node runs with -checkblockindex=0: on regtest the
consistency check walks the whole block index after every block, so a long chain would measure it
(its cost grows with the square of the chain) rather than the import and the sync. Prints one table
and the same figures as one JSON line.
One input's script check and one bare signature verification come from bench_zeltar in the same run,
to set the connection time per input against the limit of the signature checks.
--scripts cheap builds the same chain shape with anyone-can-spend witness scripts (no signatures), so
that the figures show what the node spends beside script checks. --ibd in keeps every node in initial
block download (-maxtipage=1: the chain's times are always older); by default the chain's recent
times end initial download at the first block.

--wallets 0,20,100 measures instead what fresh wallets cost the chain: for each build (this one and every
--baseline-zeltard, alternating in each of --runs rounds) and each count of wallets, a node holding that
many fresh wallets syncs the chain from the source over loopback (started with -connect=0, timed from
`addnode ... onetry` until its tip is the source's and `syncwithvalidationinterfacequeue` has returned),
and a copy of the source's data directory with those wallets (none: -nowallet) runs -reindex (timed
from the first block's tip line to the same point). CPU is the node's user and system time over the
same span (for -reindex, from the first answer of its RPC server). Prints medians and ranges, and each
count's ratio to the build's own figure without wallets, both of the medians and paired (the median of
each round's ratio to the same round's figure without wallets, which a busy machine's load, moving from
one minute to the next, sways less). Pin it with taskset: the nodes inherit the mask.

--restored-wallet measures instead a busy wallet's catch-up: a source node mines --blocks blocks (the
first 101 to its wallet, then each holding --tx-per-block of the wallet's payments to itself), and a
backup of that wallet made at height 0 is restored into a fresh node (-connect=0), which then syncs the
chain from the source over loopback; timed from `addnode ... onetry` until its tip is the source's and
`syncwithvalidationinterfacequeue` has returned, against the same sync by a node without the wallet,
builds alternating in each round, every data directory in the system's temporary directory (on disk,
unless that is a tmpfs).

The wallet rows and the restored wallet's also give, per thread of the node over the timed span, its
time on a core, its wait in the run queue for one (the machine's: other work on the pinned cores) and
the rest of the span off the core by its own wish (a lock, a disk sync, a hand-off to another thread,
or idle), from /proc/PID/task/*/schedstat; the threads' own names come from gdb once the span is over.

Every process and directory this script makes is removed when it ends, also on Ctrl-C or SIGTERM.
Run: /usr/bin/python3 contrib/bench/sync_bench.py [--blocks N] [--tx-per-block N] [--scripts signed|cheap] [--ibd out|in]
     taskset -c 6,7 /usr/bin/python3 contrib/bench/sync_bench.py --blocks 3100 --wallets 0,20,100 --baseline-zeltard REF [--runs N]
"""
import argparse
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import statistics
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))

from test_framework.node import TestNode  # noqa: E402
from test_framework.spending_chain import build_spending_chain  # noqa: E402

# Cumulative seconds that the bench lines carry in brackets: "[12.34s (1.23ms/blk)]".
BENCH_TOTALS = {
    "connect_block": re.compile(r"\[bench\] - Connect block: [0-9.]+ms \[([0-9.]+)s"),
    "verify": re.compile(r"\[bench\]     - Verify \d+ txins: [0-9.]+ms \([0-9.]+ms/txin\) \[([0-9.]+)s"),
    "flush": re.compile(r"\[bench\]   - Flush: [0-9.]+ms \[([0-9.]+)s"),
    "load_block": re.compile(r"\[bench\]   - Load block from disk: ([0-9.]+)ms"),
}
LOG_TIME = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z ")
# Every wall figure ends at a poll: a coarse one would round sub-second syncs by a fifth.
POLL_SECONDS = 0.01


class Interrupted(Exception):
    pass


def on_sigterm(signum, frame):
    raise Interrupted(f"signal {signum}")


def log_line_time(line):
    found = LOG_TIME.match(line)
    if not found:
        raise ValueError(f"no microsecond timestamp in {line!r}")
    return datetime.datetime.strptime(found.group(1), "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc).timestamp()


def tip_line_time(log_text, tip_hash, height):
    needle = f"new best={tip_hash} height={height} "
    for line in log_text.splitlines():
        if needle in line:
            return log_line_time(line)
    raise RuntimeError(f"no tip line for height {height} in debug.log")


def bench_totals(log_text):
    """Seconds spent in the bench stages, from the last cumulative figure of each (load: summed)."""
    totals = {}
    for name, pattern in BENCH_TOTALS.items():
        found = pattern.findall(log_text)
        if name == "load_block":
            totals[name] = round(sum(float(ms) for ms in found) / 1000, 3)
        else:
            totals[name] = float(found[-1]) if found else None
    return totals


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return None


def process_cpu_seconds(pid):
    """User and system time of the node so far (clock ticks of /proc/PID/stat)."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_times(pid):
    """{thread id: (name, seconds on a core, seconds waiting in the run queue)} of the node now."""
    times = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return times
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm", encoding="utf-8") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat", encoding="ascii") as f:
                on_core, queued = f.read().split()[:2]
        except (FileNotFoundError, ProcessLookupError, ValueError):
            continue  # the thread ended between the listing and the read
        times[int(tid)] = (name, int(on_core) / 1e9, int(queued) / 1e9)
    return times


GDB_NAME = re.compile(r'^Thread \d+ \(Thread 0x[0-9a-f]+ \(LWP (\d+)\)[^\n]*\n\$\d+ = 0x[0-9a-f]+ "([^"]*)"', re.MULTILINE)


def thread_names(pid):
    """{thread id: the node's own name of that thread}, read by gdb (the kernel's names are all the
    program's); empty without gdb. It stops the node for about a second: only outside a timed span."""
    if not shutil.which("gdb"):
        return {}
    try:
        result = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all print (char*)&'(anonymous namespace)::g_thread_name'"],
                                capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return {}
    return {int(tid): name for tid, name in GDB_NAME.findall(result.stdout) if name}


def thread_group(name):
    """Numbered threads of one kind (script checks, HTTP workers) are one row."""
    return re.sub(r"[.-]?\d+$", ".*", name)


class ThreadWatch:
    """Per thread of a node over a span: its time on a core, its wait for a core (the run queue: the
    machine's) and the rest, off the core by its own wish (a lock, a disk sync, a hand-off, idle).
    Threads that end within the span keep their last figures, read at every `sample`."""

    SAMPLE_SECONDS = 0.25

    def __init__(self, pid):
        self.pid = pid
        self.started = time.monotonic()
        self.first = thread_times(pid)
        self.last = dict(self.first)
        self.born = {}
        self.sampled = self.started

    def sample(self, force=False):
        now = time.monotonic()
        if not force and now - self.sampled < self.SAMPLE_SECONDS:
            return
        self.sampled = now
        for tid, figures in thread_times(self.pid).items():
            if tid not in self.first and tid not in self.born:
                self.born[tid] = now
            self.last[tid] = figures

    def groups(self):
        """Call after the span's figures are taken: the names stop the node."""
        self.sample(force=True)
        span = self.sampled - self.started
        alive = thread_times(self.pid)
        names = thread_names(self.pid)
        rows = {}
        for tid, (name, on_core, queued) in self.last.items():
            if tid == self.pid:
                name = "main"
            elif tid in names:
                name = names[tid]
            elif tid not in alive:
                name = "(ended)"
            name0, on_core0, queued0 = self.first.get(tid, (name, 0.0, 0.0))
            lived = span if tid in self.first else self.sampled - self.born.get(tid, self.started)
            row = rows.setdefault(thread_group(name), {"threads": 0, "run_s": 0.0, "runqueue_s": 0.0, "off_s": 0.0})
            row["threads"] += 1
            row["run_s"] += on_core - on_core0
            row["runqueue_s"] += queued - queued0
            row["off_s"] += max(0.0, lived - (on_core - on_core0) - (queued - queued0))
        return {name: {key: round(value, 3) for key, value in row.items()} for name, row in rows.items()
                if row["run_s"] + row["runqueue_s"] >= 0.01}


def first_tip_line_time(log_text):
    for line in log_text.splitlines():
        if "new best=" in line and " height=1 " in line:
            return log_line_time(line)
    raise RuntimeError("no tip line for height 1 in debug.log")


class Bench:
    def __init__(self, options):
        self.options = options
        self.tmpdir = tempfile.mkdtemp(prefix="zeltar_sync_bench_")
        self.nodes = []
        # Regtest keeps -checkblockindex on by default; these figures are of the import and the sync.
        self.common_args = [f"-testminerregistryheight={options.blocks + 1000}", "-logtimemicros", "-debug=bench", "-checkblockindex=0"]
        if options.debug_net:
            self.common_args.append("-debug=net")
        if options.ibd == "in":
            self.common_args.append("-maxtipage=1")

    def node(self, name, extra_args=()):
        node = TestNode(self.options.zeltard, os.path.join(self.tmpdir, name), self.common_args + list(extra_args))
        self.nodes.append(node)
        return node

    def cleanup(self):
        for node in self.nodes:
            if node.process is not None and node.process.poll() is None:
                node.process.kill()
            if node.process is not None:
                node.process.wait()
        shutil.rmtree(self.tmpdir, ignore_errors=True)

    def progress(self, text):
        print(text, file=sys.stderr, flush=True)

    def import_chain(self, name, block_file, tip_hash, par_args):
        node = self.node(name, par_args)
        started = time.time()
        code, _, err = node.run_to_exit([f"-loadblock={block_file}", "-stopafterblockimport"], timeout=self.options.timeout)
        if code != 0:
            raise RuntimeError(f"the import ended with {code}: {err[-500:]}")
        log = node.log_text()
        return node, tip_line_time(log, tip_hash, self.options.blocks) - started, bench_totals(log)

    def sync_from(self, source, name, par_args):
        node = self.node(name, par_args + [f"-connect=127.0.0.1:{source.p2p_port}"])
        started = time.monotonic()
        node.start()
        node.wait_for_rpc(timeout=self.options.timeout)
        deadline = started + self.options.timeout
        while node.rpc("getblockcount") != self.options.blocks:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{name} did not reach height {self.options.blocks} within {self.options.timeout} s")
            time.sleep(POLL_SECONDS)
        seconds = time.monotonic() - started
        rss = peak_rss_mib(node.process.pid)
        if node.rpc("getbestblockhash") != source.rpc("getbestblockhash"):
            raise RuntimeError(f"{name} reached another tip than its source")
        node.stop(timeout=self.options.timeout)
        return seconds, rss, bench_totals(node.log_text())

    def wait_at_tip(self, node, name, deadline, watch=None):
        """Until the node's tip is the last block and every wallet has taken every block."""
        while node.rpc("getblockcount") != self.options.blocks:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{name} did not reach height {self.options.blocks} within {self.options.timeout} s")
            if watch:
                watch.sample()
            time.sleep(POLL_SECONDS)
        node.rpc("syncwithvalidationinterfacequeue", timeout=self.options.timeout)

    def wallet_template(self, binary, wallets, name, base=None):
        """A data directory (a copy of base, or empty) holding that many fresh wallets loaded at start."""
        datadir = os.path.join(self.tmpdir, name)
        if base:
            shutil.copytree(base, datadir)
        node = self.node(name)
        node.binary = binary
        node.datadir = datadir
        node.start_and_wait(["-connect=0"])
        for index in range(wallets):
            node.rpc("createwallet", {"wallet_name": f"w{index}", "load_on_startup": True})
        node.stop(timeout=self.options.timeout)
        os.remove(node.debug_log_path)
        return datadir

    def wallet_sync(self, binary, template, source, name):
        datadir = os.path.join(self.tmpdir, name)
        shutil.copytree(template, datadir)
        node = self.node(name, ["-connect=0"])
        node.binary = binary
        node.datadir = datadir
        node.start_and_wait()
        cpu_before = process_cpu_seconds(node.process.pid)
        watch = ThreadWatch(node.process.pid)
        started = time.monotonic()
        node.rpc("addnode", [f"127.0.0.1:{source.p2p_port}", "onetry"])
        self.wait_at_tip(node, name, started + self.options.timeout, watch)
        figures = (time.monotonic() - started, process_cpu_seconds(node.process.pid) - cpu_before, watch.groups())
        node.stop(timeout=self.options.timeout)
        shutil.rmtree(datadir, ignore_errors=True)
        return figures

    def wallet_reindex(self, binary, template, wallets, name):
        datadir = os.path.join(self.tmpdir, name)
        shutil.copytree(template, datadir)
        node = self.node(name, ["-reindex"] + ([] if wallets else ["-nowallet"]))
        node.binary = binary
        node.datadir = datadir
        node.start()
        deadline = time.monotonic() + self.options.timeout
        node.wait_for_rpc(timeout=self.options.timeout)
        cpu_before = process_cpu_seconds(node.process.pid)
        watch = ThreadWatch(node.process.pid)
        self.wait_at_tip(node, name, deadline, watch)
        ended = time.time()
        cpu = process_cpu_seconds(node.process.pid) - cpu_before
        threads = watch.groups()
        wall = ended - first_tip_line_time(node.log_text())
        node.stop(timeout=self.options.timeout)
        shutil.rmtree(datadir, ignore_errors=True)
        return wall, cpu, threads

    def build_labels(self):
        """(label, binary) of this build and each baseline: a reference build's label is its checkout's
        name (/work/ref/SHA/build/src/zeltard), else its file name."""
        builds = [("this", self.options.zeltard)]
        for path in self.options.baseline_zeltard:
            parts = path.split(os.sep)
            label = parts[-4] if len(parts) >= 4 and parts[-3:-1] == ["build", "src"] else os.path.basename(path)
            builds.append((label, path))
        return builds

    def run_wallets(self):
        options = self.options
        load_before = os.getloadavg()
        builds = self.build_labels()
        block_file = os.path.join(self.tmpdir, "blocks.dat")
        cached = options.chain_cache and os.path.exists(options.chain_cache + ".json")
        if cached:
            with open(options.chain_cache + ".json", encoding="utf-8") as f:
                shape = json.load(f)
            if shape["blocks"] != options.blocks or shape["tx_per_block"] != options.tx_per_block or shape["scripts"] != options.scripts:
                raise RuntimeError(f"{options.chain_cache} holds another chain: {shape}")
            shutil.copyfile(options.chain_cache, block_file)
            tip_hash, inputs = shape["tip"], shape["inputs"]
        else:
            self.progress(f"building {options.blocks} blocks, {options.tx_per_block} transactions each from height 101, {options.scripts} scripts")
            chain, inputs = build_spending_chain(options.blocks, options.tx_per_block,
                                                 progress=lambda height: self.progress(f"  built {height}"),
                                                 cheap_scripts=options.scripts == "cheap")
            chain.write_file(block_file)
            tip_hash = chain.blocks[-1].hash_hex()
            del chain
            if options.chain_cache:
                shutil.copyfile(block_file, options.chain_cache)
                with open(options.chain_cache + ".json", "w", encoding="utf-8") as f:
                    json.dump({"blocks": options.blocks, "tx_per_block": options.tx_per_block, "scripts": options.scripts,
                               "tip": tip_hash, "inputs": inputs}, f)
        # The source imports with this build; each build's templates hold its own fresh wallets.
        source, _, _ = self.import_chain("source", block_file, tip_hash, ["-nowallet"])
        os.remove(block_file)
        os.remove(source.debug_log_path)
        chain_dir = source.datadir
        templates = {}
        for label, binary in builds:
            for wallets in options.wallets:
                self.progress(f"templates, {label}, {wallets} wallets")
                templates[(label, wallets, "sync")] = self.wallet_template(binary, wallets, f"t_sync_{label}_{wallets}")
                templates[(label, wallets, "reindex")] = self.wallet_template(binary, wallets, f"t_reindex_{label}_{wallets}", chain_dir) \
                    if wallets else chain_dir
        source = TestNode(options.zeltard, chain_dir, self.common_args + ["-nowallet"])
        self.nodes.append(source)
        source.start_and_wait()
        samples = {}
        for run in range(options.runs):
            for label, binary in builds:
                for wallets in options.wallets:
                    self.progress(f"run {run + 1}, {label}, {wallets} wallets: sync")
                    sync = self.wallet_sync(binary, templates[(label, wallets, "sync")], source, f"s_{label}_{wallets}_{run}")
                    self.progress(f"run {run + 1}, {label}, {wallets} wallets: -reindex")
                    reindex = self.wallet_reindex(binary, templates[(label, wallets, "reindex")], wallets, f"r_{label}_{wallets}_{run}")
                    for kind, figures in (("sync", sync), ("reindex", reindex)):
                        samples.setdefault((label, wallets, kind), []).append(figures)
                    self.progress(f"  sync {sync[0]:.2f} s / {sync[1]:.2f} s CPU, -reindex {reindex[0]:.2f} s / {reindex[1]:.2f} s CPU")
        source.stop(timeout=options.timeout)
        rows = []
        for (label, wallets, kind), values in samples.items():
            walls, cpus = [v[0] for v in values], [v[1] for v in values]
            base = samples[(label, 0, kind)] if (label, 0, kind) in samples else None
            row = {"build": label, "wallets": wallets, "kind": kind, "wall_s": round(statistics.median(walls), 3),
                   "wall_range_s": [round(min(walls), 3), round(max(walls), 3)], "cpu_s": round(statistics.median(cpus), 3),
                   "cpu_range_s": [round(min(cpus), 3), round(max(cpus), 3)]}
            if base:
                row["wall_per_none"] = round(row["wall_s"] / statistics.median(v[0] for v in base), 3)
                row["cpu_per_none"] = round(row["cpu_s"] / statistics.median(v[1] for v in base), 3)
                # Each round's figure against the same round's without wallets, a minute apart at most:
                # a busy machine's load moves between rounds more than within one.
                row["wall_per_none_paired"] = round(statistics.median(v[0] / b[0] for v, b in zip(values, base)), 3)
                row["cpu_per_none_paired"] = round(statistics.median(v[1] / b[1] for v, b in zip(values, base)), 3)
            row["threads"] = median_thread_groups([v[2] for v in values])
            rows.append(row)
        summary = {"nproc": len(os.sched_getaffinity(0)), "loadavg_before": [round(x, 2) for x in load_before],
                   "loadavg_after": [round(x, 2) for x in os.getloadavg()], "blocks": options.blocks, "inputs": inputs,
                   "tx_per_block": options.tx_per_block, "runs": options.runs, "rows": rows}
        header = ("build", "kind", "wallets", "wall s (range)", "CPU s (range)", "wall ÷ none", "CPU ÷ none", "paired wall ÷ none", "paired CPU ÷ none")
        lines = [header] + [(r["build"], r["kind"], str(r["wallets"]), f"{r['wall_s']:.2f} ({r['wall_range_s'][0]:.2f}-{r['wall_range_s'][1]:.2f})",
                             f"{r['cpu_s']:.2f} ({r['cpu_range_s'][0]:.2f}-{r['cpu_range_s'][1]:.2f})",
                             f"{r.get('wall_per_none', 0):.2f}", f"{r.get('cpu_per_none', 0):.2f}",
                             f"{r.get('wall_per_none_paired', 0):.2f}", f"{r.get('cpu_per_none_paired', 0):.2f}")
                            for r in sorted(rows, key=lambda r: (r["kind"], r["wallets"], r["build"]))]
        widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
        for line in lines:
            print("  ".join(cell.rjust(width) for cell, width in zip(line, widths)))
        print_thread_profile(rows)
        print(f"{options.blocks} blocks, {inputs} inputs; {options.runs} runs; cores {summary['nproc']}, "
              f"load average before {summary['loadavg_before']}, after {summary['loadavg_after']}")
        print(json.dumps(summary, separators=(",", ":")), flush=True)

    def restored_sync(self, binary, source, backup, name):
        node = self.node(name, ["-connect=0"])
        node.binary = binary
        node.start_and_wait()
        if backup:
            node.rpc("restorewallet", ["busy", backup])
        cpu_before = process_cpu_seconds(node.process.pid)
        watch = ThreadWatch(node.process.pid)
        started = time.monotonic()
        node.rpc("addnode", [f"127.0.0.1:{source.p2p_port}", "onetry"])
        self.wait_at_tip(node, name, started + self.options.timeout, watch)
        figures = (time.monotonic() - started, process_cpu_seconds(node.process.pid) - cpu_before, watch.groups())
        if backup and node.rpc("getwalletinfo", wallet="busy")["txcount"] != self.busy_records:
            raise RuntimeError(f"{name}: the restored wallet does not hold every record of its source")
        node.stop(timeout=self.options.timeout)
        shutil.rmtree(node.datadir, ignore_errors=True)
        return figures

    def run_restored(self):
        options = self.options
        load_before = os.getloadavg()
        builds = self.build_labels()
        source = self.node("source", ["-fallbackfee=0.0001"])
        source.start_and_wait()
        source.rpc("createwallet", ["busy"])
        backup = os.path.join(self.tmpdir, "busy.bak")
        source.rpc("backupwallet", [backup], wallet="busy")
        payout = source.rpc("getnewaddress", wallet="busy")
        source.rpc("generatetoaddress", [101, payout], timeout=options.timeout)
        self.progress(f"mining {options.blocks - 101} blocks of {options.tx_per_block} payments each")
        while source.rpc("getblockcount") < options.blocks:
            for _ in range(options.tx_per_block):
                source.rpc("sendtoaddress", [source.rpc("getnewaddress", wallet="busy"), 0.001], wallet="busy")
            source.rpc("generatetoaddress", [1, payout])
        self.busy_records = source.rpc("getwalletinfo", wallet="busy")["txcount"]
        samples = {}
        for run in range(options.runs):
            for label, binary in builds:
                for kind, given in (("restored", backup), ("none", None)):
                    self.progress(f"run {run + 1}, {label}, {kind}")
                    samples.setdefault((label, kind), []).append(self.restored_sync(binary, source, given, f"{kind}_{label}_{run}"))
        source.stop(timeout=options.timeout)
        header = ("build", "node", "wall s (range)", "CPU s (range)", "wall ÷ none", "CPU ÷ none", "paired wall ÷ none", "paired CPU ÷ none")
        lines = [header]
        rows = []
        for (label, kind), values in sorted(samples.items()):
            walls, cpus = [v[0] for v in values], [v[1] for v in values]
            none_wall = statistics.median(v[0] for v in samples[(label, "none")])
            none_cpu = statistics.median(v[1] for v in samples[(label, "none")])
            row = {"build": label, "node": kind, "wall_s": round(statistics.median(walls), 3), "wall_range_s": [round(min(walls), 3), round(max(walls), 3)],
                   "cpu_s": round(statistics.median(cpus), 3), "cpu_range_s": [round(min(cpus), 3), round(max(cpus), 3)],
                   "wall_per_none": round(statistics.median(walls) / none_wall, 3), "cpu_per_none": round(statistics.median(cpus) / none_cpu, 3),
                   "wall_per_none_paired": round(statistics.median(v[0] / b[0] for v, b in zip(values, samples[(label, "none")])), 3),
                   "cpu_per_none_paired": round(statistics.median(v[1] / b[1] for v, b in zip(values, samples[(label, "none")])), 3),
                   "threads": median_thread_groups([v[2] for v in values])}
            rows.append(row)
            lines.append((label, kind, f"{row['wall_s']:.2f} ({min(walls):.2f}-{max(walls):.2f})", f"{row['cpu_s']:.2f} ({min(cpus):.2f}-{max(cpus):.2f})",
                          f"{row['wall_per_none']:.2f}", f"{row['cpu_per_none']:.2f}", f"{row['wall_per_none_paired']:.2f}", f"{row['cpu_per_none_paired']:.2f}"))
        widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
        for line in lines:
            print("  ".join(cell.rjust(width) for cell, width in zip(line, widths)))
        print_thread_profile([dict(row, kind="sync", wallets=row["node"]) for row in rows])
        print(f"{options.blocks} blocks, {self.busy_records} records of the restored wallet; {options.runs} runs; data in {self.tmpdir}; "
              f"load average before {[round(x, 2) for x in load_before]}, after {[round(x, 2) for x in os.getloadavg()]}")
        print(json.dumps({"blocks": options.blocks, "records": self.busy_records, "runs": options.runs, "rows": rows}, separators=(",", ":")), flush=True)

    def signature_check_times(self):
        """(one P2WPKH input's script check, one bare signature verification) in µs, or Nones."""
        if not os.path.exists(self.options.bench_zeltar):
            return None, None
        result = subprocess.run([self.options.bench_zeltar, "--benchmark_filter=^(ScriptCheckP2wpkhInput|RawEcdsaVerifyParsedOnce)$",
                                 "--benchmark_format=json", "--benchmark_min_time=1"], capture_output=True, text=True, timeout=600)
        if result.returncode != 0:
            # The sync figures stand without it; say why the ratio is missing.
            self.progress(f"bench_zeltar ended with {result.returncode}: {result.stderr[-300:]}")
            return None, None
        times = {row["name"]: row["real_time"] for row in json.loads(result.stdout)["benchmarks"] if row.get("time_unit") == "us"}
        return times.get("ScriptCheckP2wpkhInput"), times.get("RawEcdsaVerifyParsedOnce")

    def run(self):
        options = self.options
        load_before = os.getloadavg()
        self.progress(f"building {options.blocks} blocks, {options.tx_per_block} transactions each from height 101, {options.scripts} scripts")
        chain, inputs = build_spending_chain(options.blocks, options.tx_per_block,
                                             progress=lambda height: self.progress(f"  built {height}"),
                                             cheap_scripts=options.scripts == "cheap")
        block_file = os.path.join(self.tmpdir, "blocks.dat")
        chain.write_file(block_file)
        tip_hash = chain.blocks[-1].hash_hex()
        del chain  # tens of megabytes of Python objects the measurements need not share the machine with
        rows = []
        source = None
        for label, par_args in (("default", []), ("-par=1", ["-par=1"])):
            self.progress(f"import, {label}")
            imported, import_seconds, import_stages = self.import_chain(f"import{len(rows)}", block_file, tip_hash, par_args)
            if source is None:
                # The default import's directory becomes the source node A.
                source = TestNode(options.zeltard, imported.datadir, self.common_args)
                self.nodes.append(source)
                source.start_and_wait()
                if source.rpc("getblockcount") != options.blocks:
                    raise RuntimeError("the source node does not hold the chain")
            self.progress(f"sync, {label}")
            sync_seconds, rss, sync_stages = self.sync_from(source, f"sync{len(rows)}", par_args)
            rows.append({"run": label, "blocks": options.blocks, "inputs": inputs, "import_s": round(import_seconds, 3),
                         "sync_s": round(sync_seconds, 3), "sync_per_import": round(sync_seconds / import_seconds, 3),
                         "inputs_per_s": round(inputs / sync_seconds), "peak_rss_mib": round(rss, 1) if rss else None,
                         "import_stages_s": import_stages, "sync_stages_s": sync_stages,
                         "sync_outside_connect_s": round(sync_seconds - (sync_stages["connect_block"] or 0), 3)})
        source.stop(timeout=options.timeout)
        self.progress("signature check benchmark")
        input_check_us, verify_us = self.signature_check_times()
        for row in rows:
            connect = row["sync_stages_s"]["connect_block"]
            row["connect_us_per_input"] = round(connect * 1e6 / inputs, 2) if connect and inputs else None
            row["connect_per_input_check"] = round(row["connect_us_per_input"] / input_check_us, 3) \
                if row["connect_us_per_input"] and input_check_us else None
        summary = {"nproc": os.cpu_count(), "loadavg_before": [round(x, 2) for x in load_before],
                   "loadavg_after": [round(x, 2) for x in os.getloadavg()], "tx_per_block": options.tx_per_block,
                   "input_check_us": input_check_us, "ecdsa_verify_us": verify_us, "checkblockindex": 0,
                   "scripts": options.scripts, "initial_download": options.ibd, "runs": rows}
        if len(rows) == 2:
            summary["par1_per_default_sync"] = round(rows[1]["sync_s"] / rows[0]["sync_s"], 3)
        print_table(summary)
        print(json.dumps(summary, separators=(",", ":")), flush=True)


def median_thread_groups(profiles):
    """Each thread group's median figures over the runs (a group missing from a run counts as zero)."""
    names = sorted({name for profile in profiles for name in profile})
    empty = {"threads": 0, "run_s": 0.0, "runqueue_s": 0.0, "off_s": 0.0}
    return {name: {key: round(statistics.median(profile.get(name, empty)[key] for profile in profiles), 3) for key in empty}
            for name in names}


def print_thread_profile(rows, shown=6):
    """Per row, the busiest thread groups: on a core, waiting for one (the machine's), off by their own wish."""
    print("threads (median s): on core / run-queue wait / off core by own wish")
    for row in sorted(rows, key=lambda r: (r["kind"], r["wallets"], r["build"])):
        groups = sorted(row["threads"].items(), key=lambda item: -(item[1]["run_s"] + item[1]["runqueue_s"]))[:shown]
        cells = [f"{name}{'×' + str(figures['threads']) if figures['threads'] > 1 else ''} "
                 f"{figures['run_s']:.2f}/{figures['runqueue_s']:.2f}/{figures['off_s']:.2f}" for name, figures in groups]
        print(f"  {row['build']} {row['kind']} {row['wallets']}: " + ", ".join(cells))


def print_table(summary):
    header = ("run", "blocks", "inputs", "import s", "sync s", "sync/import", "inputs/s", "peak RSS MiB", "connect µs/input")
    lines = [header] + [(row["run"], str(row["blocks"]), str(row["inputs"]), f"{row['import_s']:.2f}", f"{row['sync_s']:.2f}",
                         f"{row['sync_per_import']:.2f}", str(row["inputs_per_s"]), f"{row['peak_rss_mib']:.0f}",
                         "-" if row["connect_us_per_input"] is None else f"{row['connect_us_per_input']:.1f}") for row in summary["runs"]]
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for line in lines:
        print("  ".join(cell.rjust(width) for cell, width in zip(line, widths)))
    print(f"every node ran with -checkblockindex={summary['checkblockindex']} (the regtest default walks the block index after each block)")
    print(f"{summary['scripts']} scripts; the nodes were {'in' if summary['initial_download'] == 'in' else 'out of'} initial block download")
    print(f"nproc {summary['nproc']}, load average before {summary['loadavg_before']}, after {summary['loadavg_after']}")
    print(f"one P2WPKH input check {summary['input_check_us']} µs, one signature verification {summary['ecdsa_verify_us']} µs")
    if "par1_per_default_sync" in summary:
        print(f"-par=1 sync / default sync: {summary['par1_per_default_sync']:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--blocks", type=int, default=2000)
    parser.add_argument("--tx-per-block", type=int, default=30)
    parser.add_argument("--zeltard", default=os.path.join(ROOT, "build", "src", "zeltard"))
    parser.add_argument("--bench-zeltar", default=os.path.join(ROOT, "build", "src", "bench", "bench_zeltar"))
    parser.add_argument("--debug-net", action="store_true", help="also log the net category (slower, for finding waits)")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds allowed for each import, sync and stop")
    parser.add_argument("--scripts", choices=("signed", "cheap"), default="signed", help="signed P2WPKH spends, or anyone-can-spend ones")
    parser.add_argument("--ibd", choices=("out", "in"), default="out", help="whether the nodes stay in initial block download")
    parser.add_argument("--wallets", help="comma-separated counts of fresh wallets (0 included for the ratios): the wallet rows instead")
    parser.add_argument("--baseline-zeltard", action="append", default=[], help="another build measured alternately with this one")
    parser.add_argument("--runs", type=int, default=3, help="rounds of the wallet rows")
    parser.add_argument("--chain-cache", help="block file the wallet rows build once and reuse (FILE and FILE.json)")
    parser.add_argument("--restored-wallet", action="store_true", help="a restored busy wallet's catch-up against a node without it, instead")
    options = parser.parse_args()
    options.baseline_zeltard = [os.path.abspath(path) for path in options.baseline_zeltard]
    if options.wallets is not None:
        options.wallets = sorted({int(count) for count in options.wallets.split(",")} | {0})
    if options.blocks <= 101:
        parser.error("--blocks must be above 101: spends start at height 101")
    # The first payments of a block chain on one coin's change, and the pool takes at most 25 in a row.
    if options.restored_wallet and options.tx_per_block > 24:
        parser.error("--tx-per-block must be at most 24 with --restored-wallet: each payment spends the change of the one before")
    options.zeltard = os.path.abspath(options.zeltard)
    bench = Bench(options)
    # Also when started from a shell that ignores SIGINT for background jobs.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, on_sigterm)
    try:
        if options.restored_wallet:
            bench.run_restored()
        elif options.wallets is not None:
            bench.run_wallets()
        else:
            bench.run()
    except (KeyboardInterrupt, Interrupted):
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        bench.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
