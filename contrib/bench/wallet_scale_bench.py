#!/usr/bin/python3
"""Large wallets measured through RPC on a running regtest zeltard.

Builds once, into a cache directory outside the repository, a regtest data directory holding real
wallets of 10,000 and 100,000 coins in the shapes asked for: "single" (one coin per received
transaction, a few thousand such transactions to a block), "batch" (2,000 coins per received
transaction, as a payout service pays) and "dust" (coins of 0.001 ZLT, 2,000 per transaction, as a
miner or a faucet collects, beside one coin of 30 ZLT). Every coin pays a fresh address of its wallet
(handed out by the key pool) from anyone-can-spend coins the node mined; the wallets take their
coins when they are loaded again after the chain is built. A cached directory is reused while its
manifest and its wallets check out (coin count, balance and chain tip); otherwise it is built again.

Each run copies the cache into a temporary directory, starts zeltard on it and times, per wallet:
sendtoaddress (committed; a payment of 0.05 ZLT takes about 52 coins), fundrawtransaction of the
same payment (nothing committed), listunspent of every coin, listtransactions "*" 10 and "*" 1000,
getbalances, unloadwallet + loadwallet, createwallet of a new wallet and rescanblockchain 0 of a
wallet that holds every record the scan meets (--calls "rescanblockchain 0" times only that). A dust wallet instead times fundrawtransaction and
sendtoaddress of 5 ZLT, which only the large coin can pay (no set of dust coins fits the weight
limit), first with that coin confirmed and then with it just paid back to the wallet itself and still
in the pool; every payment is mined before the next one is prepared. It prints the median wall time and the node's CPU time
per call (its threads' scheduler time from /proc, in nanoseconds, over the repeats of a call) and,
per shape, the 100k / 10k growth. With --baseline-zeltard a second node of another build runs on its
own copy of the same cache at the same time and the calls of every row alternate between the two, so
both see the same machine load; the table then adds the new / baseline ratios. The option given again
adds a third node of a third build, and so on: every row alternates between all of them.

With a baseline the dust rows alternate call by call between the nodes. With --first-payments N every
wallet is unloaded and loaded N times more, and the first payment after each load (the calls above are
each timed after one untimed call) is timed with the second, and the process's peak resident size
during the load and during the first payment (both started afresh through /proc/PID/clear_refs).

Pin it with taskset (the nodes inherit the mask), and note the machine load that it prints:
  taskset -c 6,7 /usr/bin/python3 contrib/bench/wallet_scale_bench.py [--cache-dir DIR] [--runs N]
      [--sizes 10000,100000] [--shapes single,batch,dust] [--baseline-zeltard PATH]... [--first-payments N] [--json]
Every process and temporary directory this script makes is removed when it ends, also on Ctrl-C.
"""
import argparse
import base64
import http.client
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

from test_framework.bech32 import OP_TRUE_ADDRESS, REGTEST_HRP, encode_witness_address  # noqa: E402
from test_framework.block_writer import p2wsh_anyone_can_spend_script, spend_anyone_can_spend  # noqa: E402
from test_framework.node import TestNode  # noqa: E402

CACHE_VERSION = 1
COIN = 100_000_000
PER_BATCH_TX = 2000
SINGLE_TX_PER_BLOCK = 2500
# A funding transaction of 2,000 outputs is most of the pool's cluster size limit: each is mined
# before the next spends its change.
FUNDING_CHAIN_DEPTH = 1
SINGLE_TX_FEE = 250
FEE_PER_VBYTE = 2
PAYMENT = "0.05"
# The payments leave the pool ordered but unmined; the payee is no wallet of the node.
PAYEE = OP_TRUE_ADDRESS
DUST_VALUE = 100_000
LARGE_VALUE = 30 * COIN
DUST_PAYMENT = "5"
# A key hash no wallet holds: the change is then of the dust's type, so every payment meets the same
# pool of one type (a change of another type would be tried only after the dust type's failure).
DUST_PAYEE = encode_witness_address(REGTEST_HRP, 0, bytes([0x77] * 20))
# Five payments of 5 ZLT are what the large coin pays before its change is too small.
DUST_PAYMENTS_PER_NODE = 5
NODE_ARGS = ["-fallbackfee=0.0002", "-maxmempool=1000", "-checkblockindex=0", "-rpcthreads=4", "-rpcworkqueue=64",
             "-testminerregistryheight=100000"]
ANYONE = p2wsh_anyone_can_spend_script()


def coin_value(shape, index):
    return DUST_VALUE if shape == "dust" else 100_000 + index % 97


class Interrupted(Exception):
    pass


def on_sigterm(signum, frame):
    raise Interrupted(f"signal {signum}")


def progress(text):
    print(text, file=sys.stderr, flush=True)


class RpcClient:
    """JSON-RPC over one kept-alive connection, with batches; answers are checked."""

    def __init__(self, node, timeout=3600):
        self.node = node
        self.timeout = timeout
        self.connection = None

    def _auth(self):
        with open(self.node.cookie_path, encoding="utf-8") as f:
            return "Basic " + base64.b64encode(f.read().strip().encode()).decode()

    def _post(self, path, body):
        for attempt in range(2):
            if self.connection is None:
                self.connection = http.client.HTTPConnection("127.0.0.1", self.node.rpc_port, timeout=self.timeout)
                self.auth = self._auth()
            try:
                self.connection.request("POST", path, body, {"Authorization": self.auth, "Content-Type": "application/json"})
                response = self.connection.getresponse()
                return response.status, response.read()
            except (http.client.HTTPException, ConnectionError):
                self.connection.close()
                self.connection = None
                if attempt:
                    raise
        raise RuntimeError("unreachable")

    @staticmethod
    def _path(wallet):
        return "/" if wallet is None else "/wallet/" + wallet

    def call(self, method, params=None, wallet=None):
        status, raw = self._post(self._path(wallet), json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params or []}))
        reply = json.loads(raw)
        if reply.get("error"):
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply["result"]

    def batch(self, method, params_list, wallet=None, chunk=1000):
        results = []
        for start in range(0, len(params_list), chunk):
            body = json.dumps([{"jsonrpc": "2.0", "id": i, "method": method, "params": p}
                               for i, p in enumerate(params_list[start:start + chunk])])
            status, raw = self._post(self._path(wallet), body)
            replies = sorted(json.loads(raw), key=lambda r: r["id"])
            for reply in replies:
                if reply.get("error"):
                    raise RuntimeError(f"{method}: {reply['error']}")
                results.append(reply["result"])
        return results


def process_cpu_seconds(pid):
    """The node's CPU time in nanoseconds, summed over its threads' scheduler counters: the clock's
    ticks of /proc/PID/stat (1/100 s) are too coarse for the 10,000-coin calls. The node's threads
    live as long as it does, so none of a call's time leaves with an ended thread."""
    total_ns = 0
    task_dir = f"/proc/{pid}/task"
    for task in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{task}/schedstat", encoding="ascii") as f:
                total_ns += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total_ns / 1e9


def process_cpu_ticks_seconds(pid):
    """The node's CPU time from /proc/PID/stat (user and system, in clock ticks): coarse, but it keeps
    the time of threads that ended, as a load's own worker threads do before the call returns."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wallet_name(shape, size):
    return f"{shape}_{size}"


class Funder:
    """The node's anyone-can-spend coinbase outputs, spent in a chain of funding transactions."""

    def __init__(self, rpc):
        self.rpc = rpc
        self.coins = []  # (txid bytes in stored order, index, value)
        self.depth = 0

    def mine(self, blocks):
        return self.rpc.call("generatetoaddress", [blocks, OP_TRUE_ADDRESS, 10_000_000])

    def take_coinbases(self, hashes):
        for block_hash in hashes:
            block = self.rpc.call("getblock", [block_hash, 2])
            tx = block["tx"][0]
            for out in tx["vout"]:
                if out["scriptPubKey"]["hex"] == ANYONE.hex():
                    self.coins.append((bytes.fromhex(tx["txid"])[::-1], out["n"], round(out["value"] * COIN)))

    def send(self, tx):
        self.rpc.call("sendrawtransaction", [tx.hex()])

    def spend(self, outputs):
        """One transaction paying outputs (value, script) from the funding coins, change back to them."""
        needed = sum(value for value, _ in outputs)
        inputs = []
        while sum(coin[2] for coin in inputs) < needed + 10 * COIN // 100:
            inputs.append(self.coins.pop())
        total = sum(coin[2] for coin in inputs)
        spent = [(txid, n, ANYONE) for txid, n, _ in inputs]
        draft = spend_anyone_can_spend(spent, outputs + [(total - needed, ANYONE)])
        fee = draft.vsize() * FEE_PER_VBYTE + 100
        tx = spend_anyone_can_spend(spent, outputs + [(total - needed - fee, ANYONE)])
        self.send(tx)
        self.coins.append((tx.txid(), len(outputs), total - needed - fee))
        self.depth += 1
        if self.depth >= FUNDING_CHAIN_DEPTH:
            self.mine(1)
            self.depth = 0
        return tx

    def settle(self):
        if self.depth:
            self.mine(1)
            self.depth = 0


class Cache:
    def __init__(self, options):
        self.options = options
        self.dir = os.path.join(options.cache_dir, f"v{CACHE_VERSION}")
        self.datadir = os.path.join(self.dir, "node")
        self.manifest_path = os.path.join(self.dir, "manifest.json")

    def wanted(self):
        return [(shape, size) for shape in self.options.shapes for size in self.options.sizes]

    def manifest(self):
        try:
            with open(self.manifest_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def usable(self):
        manifest = self.manifest()
        if not manifest or manifest.get("version") != CACHE_VERSION:
            return False
        return all(wallet_name(shape, size) in manifest["wallets"] for shape, size in self.wanted())

    def check(self, rpc, manifest=None):
        """What is wrong with the loaded wallets (None: they hold their coins on the tip they were built on)."""
        manifest = manifest or self.manifest()
        if rpc.call("getbestblockhash") != manifest["tip"]:
            return "the chain tip moved"
        for shape, size in self.wanted():
            name = wallet_name(shape, size)
            expected = manifest["wallets"][name]
            info = rpc.call("getwalletinfo", wallet=name)
            if info["txcount"] != expected["txcount"]:
                return f"{name} holds {info['txcount']} transactions, not {expected['txcount']}"
            trusted = round(rpc.call("getbalances", wallet=name)["mine"]["trusted"] * COIN)
            if trusted != expected["balance"]:
                return f"{name} holds {trusted}, not {expected['balance']}"
        return None

    def build(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        # Every received transaction is one synced wallet commit: on a disk 100,000 of them take
        # longer than everything else, so the directory is built in memory and copied once.
        building = tempfile.mkdtemp(prefix="zeltar_wallet_scale_build_", dir=self.options.build_dir)
        try:
            node = TestNode(self.options.zeltard, building, NODE_ARGS)
            node.startup_timeout = 600
            node.start_and_wait()
            rpc = RpcClient(node)
            try:
                manifest = self._fill(rpc)
            finally:
                node.stop(timeout=600)
            os.makedirs(self.dir)
            shutil.copytree(building, self.datadir, symlinks=True)
        finally:
            shutil.rmtree(building, ignore_errors=True)
        # Written last: a cache without it is built again.
        with open(self.manifest_path, "w", encoding="utf-8") as f:
            json.dump(manifest, f)

    def _fill(self, rpc):
        started = time.monotonic()
        funder = Funder(rpc)
        total_coins = sum(size for _, size in self.wanted())
        large_coins = sum(1 for shape, _ in self.wanted() if shape == "dust")
        coinbases_needed = 4 + (total_coins * 130_000 + (2 * 100 + 31 * large_coins) * COIN) // (50 * COIN)
        funder.take_coinbases(funder.mine(int(coinbases_needed))[:int(coinbases_needed)])
        funder.mine(101)
        progress(f"mined {rpc.call('getblockcount')} blocks")
        scripts = {}
        for shape, size in self.wanted():
            name = wallet_name(shape, size)
            rpc.call("createwallet", [name])
            # One top-up for every address: getnewaddress costs grow with the key pool, and the
            # payments need only the scripts of the receiving descriptor's first indexes.
            rpc.call("keypoolrefill", [size + 1000], wallet=name)
            receiving = [d for d in rpc.call("listdescriptors", wallet=name)["descriptors"]
                         if d["active"] and not d["internal"] and d["desc"].startswith("wpkh(")]
            # A dust wallet's large coin pays the address after its dust.
            addresses = rpc.call("deriveaddresses", [receiving[0]["desc"], [0, size if shape == "dust" else size - 1]])
            scripts[name] = [info["scriptPubKey"] for info in rpc.batch("validateaddress", [[a] for a in addresses], chunk=2000)]
            rpc.call("unloadwallet", [name])
            progress(f"{name}: {size} addresses after {time.monotonic() - started:.0f} s")
        manifest = {"version": CACHE_VERSION, "wallets": {}}
        for shape, size in self.wanted():
            name = wallet_name(shape, size)
            coins = [(coin_value(shape, i), bytes.fromhex(scripts[name][i])) for i in range(size)]
            if shape in ("batch", "dust"):
                for start in range(0, size, PER_BATCH_TX):
                    funder.spend(coins[start:start + PER_BATCH_TX])
                txcount = (size + PER_BATCH_TX - 1) // PER_BATCH_TX
                if shape == "dust":
                    large = (LARGE_VALUE, bytes.fromhex(scripts[name][size]))
                    funder.spend([large])
                    coins.append(large)
                    txcount += 1
                funder.settle()
            else:
                pieces = []
                for start in range(0, size, PER_BATCH_TX):
                    chunk = coins[start:start + PER_BATCH_TX]
                    tx = funder.spend([(value + SINGLE_TX_FEE, ANYONE) for value, _ in chunk])
                    pieces += [(tx.txid(), n, value) for n, (value, _) in enumerate(chunk)]
                funder.settle()
                # Straight into blocks: the pool would only hold them until the next block.
                for start in range(0, size, SINGLE_TX_PER_BLOCK):
                    raw = []
                    for (txid, n, value), (_, script) in zip(pieces[start:start + SINGLE_TX_PER_BLOCK], coins[start:start + SINGLE_TX_PER_BLOCK]):
                        raw.append(spend_anyone_can_spend([(txid, n, ANYONE)], [(value, script)]).hex())
                    rpc.call("generateblock", [OP_TRUE_ADDRESS, raw])
                txcount = size
            manifest["wallets"][name] = {"shape": shape, "size": size, "txcount": txcount,
                                         "balance": sum(value for value, _ in coins)}
            progress(f"{name}: paid after {time.monotonic() - started:.0f} s")
        # Six confirmations: coins from others then pass every rung of coin selection.
        funder.mine(6)
        for shape, size in self.wanted():
            name = wallet_name(shape, size)
            rpc.call("loadwallet", [name])
            progress(f"{name}: loaded with its coins after {time.monotonic() - started:.0f} s")
        manifest["tip"] = rpc.call("getbestblockhash")
        # The cached wallets load without pending work: no transaction of theirs waits in the pool.
        if rpc.call("getmempoolinfo")["size"]:
            raise RuntimeError("the pool is not empty after the build")
        problem = self.check(rpc, manifest)
        if problem:
            raise RuntimeError(f"the built cache does not check out: {problem}")
        progress(f"cache built in {time.monotonic() - started:.0f} s")
        return manifest


class MeasuredNode:
    """A node of one build on its own copy of the cache, with the cached wallets loaded."""

    def __init__(self, label, binary, cache, workdir):
        self.label = label
        datadir = os.path.join(workdir, label)
        shutil.copytree(cache.datadir, datadir, symlinks=True)
        self.node = TestNode(binary, datadir, NODE_ARGS)
        self.node.startup_timeout = 600
        wallets = [f"-wallet={wallet_name(shape, size)}" for shape, size in cache.wanted()]
        self.node.start_and_wait(wallets)
        self.rpc = RpcClient(self.node)
        self.pid = self.node.process.pid
        self.created = 0

    def timed(self, method, params, wallet, repeats, per_call_cpu):
        """(median wall seconds, node CPU seconds per call, last answer), after one call untimed:
        the first call after a load also fills the wallet's caches. Light calls get the mean CPU
        time of all repeats instead of the median."""
        self.rpc.call(method, params, wallet=wallet)
        walls, cpus = [], []
        answer = None
        cpu_start = process_cpu_seconds(self.pid)
        for _ in range(repeats):
            cpu_before = process_cpu_seconds(self.pid)
            started = time.perf_counter()
            answer = self.rpc.call(method, params, wallet=wallet)
            walls.append(time.perf_counter() - started)
            cpus.append(process_cpu_seconds(self.pid) - cpu_before)
        cpu = statistics.median(cpus) if per_call_cpu else (process_cpu_seconds(self.pid) - cpu_start) / repeats
        return statistics.median(walls), cpu, answer

    def timed_create(self, repeats):
        """createwallet of a new wallet with the default key pool (each unloaded after)."""
        walls, cpus = [], []
        for _ in range(repeats):
            self.created += 1
            name = f"created_{self.created}"
            cpu_before = process_cpu_seconds(self.pid)
            started = time.perf_counter()
            self.rpc.call("createwallet", [name])
            walls.append(time.perf_counter() - started)
            cpus.append(process_cpu_seconds(self.pid) - cpu_before)
            self.rpc.call("unloadwallet", [name])
        return statistics.median(walls), statistics.median(cpus), None

    def timed_load(self, wallet, repeats):
        walls, cpus = [], []
        for _ in range(repeats):
            self.rpc.call("unloadwallet", [wallet])
            cpu_before = process_cpu_seconds(self.pid)
            ticks_before = process_cpu_ticks_seconds(self.pid)
            started = time.perf_counter()
            self.rpc.call("loadwallet", [wallet])
            walls.append(time.perf_counter() - started)
            cpus.append(max(process_cpu_seconds(self.pid) - cpu_before, process_cpu_ticks_seconds(self.pid) - ticks_before))
        return statistics.median(walls), statistics.median(cpus), None

    def peak_rss_reset(self):
        """Starts the process's peak resident size afresh (Linux: 5 into clear_refs)."""
        with open(f"/proc/{self.pid}/clear_refs", "w", encoding="ascii") as f:
            f.write("5")

    def rss_mib(self, field="VmHWM"):
        """The peak resident size since the last reset (VmHWM), or the present one (VmRSS), in MiB."""
        with open(f"/proc/{self.pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        raise RuntimeError(f"no {field}")

    def first_payment(self, wallet):
        """(first payment's wall, its CPU, second payment's wall, load's peak RSS MiB, first payment's
        peak RSS MiB, RSS MiB after the load, RSS MiB after the first payment) of one unload and load:
        the first payment after a load pays for whatever the load left undone."""
        self.rpc.call("unloadwallet", [wallet])
        self.peak_rss_reset()
        self.rpc.call("loadwallet", [wallet])
        load_peak = self.rss_mib()
        loaded = self.rss_mib("VmRSS")
        self.peak_rss_reset()
        cpu_before = process_cpu_seconds(self.pid)
        started = time.perf_counter()
        self.rpc.call("sendtoaddress", [PAYEE, PAYMENT], wallet=wallet)
        first = time.perf_counter() - started
        cpu = process_cpu_seconds(self.pid) - cpu_before
        payment_peak = self.rss_mib()
        paid = self.rss_mib("VmRSS")
        started = time.perf_counter()
        self.rpc.call("sendtoaddress", [PAYEE, PAYMENT], wallet=wallet)
        second = time.perf_counter() - started
        return first, cpu, second, load_peak, payment_peak, loaded, paid

    def dust_call(self, wallet, commit, unconfirmed):
        """(wall seconds, node CPU seconds) of one 5 ZLT funding or payment from a dust wallet. The
        pool is mined first, so the large coin (or its change) is confirmed; with unconfirmed it is
        then paid whole to a new address of the wallet, a payment of its own still in the pool."""
        self.rpc.call("generatetoaddress", [1, OP_TRUE_ADDRESS])
        if unconfirmed:
            large = max(self.rpc.call("listunspent", [1, 9999999, [], True, {"minimumAmount": 1}], wallet=wallet),
                        key=lambda coin: coin["amount"])
            self.rpc.call("sendall", [[self.rpc.call("getnewaddress", ["", "bech32"], wallet=wallet)], None, "unset", None,
                                      {"inputs": [{"txid": large["txid"], "vout": large["vout"]}]}], wallet=wallet)
        if commit:
            method, params = "sendtoaddress", [DUST_PAYEE, DUST_PAYMENT]
        else:
            method, params = "fundrawtransaction", [self.rpc.call("createrawtransaction", [[], {DUST_PAYEE: DUST_PAYMENT}])]
        cpu_before = process_cpu_seconds(self.pid)
        started = time.perf_counter()
        self.rpc.call(method, params, wallet=wallet)
        return time.perf_counter() - started, process_cpu_seconds(self.pid) - cpu_before

    def stop(self):
        self.node.stop(timeout=600)


def dust_calls(options):
    """(row name, commits, large coin unconfirmed, repeats); the payments stay within the large coin."""
    sends = (DUST_PAYMENTS_PER_NODE - 1) // 2
    return [row for row in [
        ("fundrawtransaction 5 ZLT", False, False, options.runs),
        ("sendtoaddress 5 ZLT", True, False, sends),
        ("fundrawtransaction 5 ZLT, large coin unconfirmed", False, True, options.runs),
        ("sendtoaddress 5 ZLT, large coin unconfirmed", True, True, sends),
    ] if wanted_row(options, row[0])]


def row_names(options, shape):
    names = [row[0] for row in (dust_calls(options) if shape == "dust" else calls(options)) if wanted_row(options, row[0])]
    return names + ([FIRST_PAYMENT_ROW] if options.first_payments else [])


def measure_dust(nodes, wallet, options):
    """Figures per row as {label: (median wall, median cpu)}, the nodes alternating call by call."""
    figures = {}
    if not dust_calls(options):
        return figures
    for node in nodes:
        node.dust_call(wallet, False, False)  # untimed: the first call after a load fills the caches
    for row, commit, unconfirmed, repeats in dust_calls(options):
        parts = {node.label: [] for node in nodes}
        for _ in range(repeats):
            for node in nodes:
                parts[node.label].append(node.dust_call(wallet, commit, unconfirmed))
        figures[row] = {label: (statistics.median(r[0] for r in results), statistics.median(r[1] for r in results))
                        for label, results in parts.items()}
        progress(f"{wallet} {row}: {figures[row]}")
    return figures


def measure_first_payments(nodes, wallet, options):
    """The first payment after a load, the nodes alternating load by load: (wall, cpu) per label, and
    the figures of every load for the notes."""
    parts = {node.label: [] for node in nodes}
    for _ in range(options.first_payments):
        for node in nodes:
            parts[node.label].append(node.first_payment(wallet))
    figures = {}
    for label, results in parts.items():
        figures[label] = (statistics.median(r[0] for r in results), statistics.median(r[1] for r in results))
        progress(f"{wallet} first payment after a load, {label}: first " + ", ".join(f"{r[0]:.3f}" for r in results) +
                 " s; second " + ", ".join(f"{r[2]:.3f}" for r in results) +
                 " s; peak RSS of the payment over the load's " + ", ".join(f"{r[4] - r[3]:+.1f}" for r in results) +
                 " MiB (load " + ", ".join(f"{r[3]:.0f}" for r in results) + " MiB); RSS kept by the payment " +
                 ", ".join(f"{r[6] - r[5]:+.1f}" for r in results) + " MiB")
    return figures


FIRST_PAYMENT_ROW = "sendtoaddress, first after a load"


def wanted_row(options, row):
    return options.calls is None or row in options.calls


def calls(options):
    """(row name, method, params, repeats, compared with the baseline, timed call by call)."""
    heavy, light = options.runs, options.runs * options.light_factor
    # The listings come first, while both nodes hold the same wallets; each node then makes the same
    # payments from its own copy, so every row compares the two builds.
    return [row for row in [
        ('listtransactions "*" 10', "listtransactions", ["*", 10], light * 10, True, False),
        ('listtransactions "*" 1000', "listtransactions", ["*", 1000], light, True, False),
        ("listunspent", "listunspent", [], heavy, True, True),
        ("getbalances", "getbalances", [], light, True, False),
        ("fundrawtransaction", "fund", None, heavy, True, True),
        ("sendtoaddress", "sendtoaddress", [PAYEE, PAYMENT], heavy, True, True),
        ("loadwallet", "load", None, options.loads, True, True),
        ("createwallet", "create", None, heavy, True, True),
        # Every record is known already: what a scan costs when it finds nothing to change.
        ("rescanblockchain 0", "rescanblockchain", [0], heavy, True, True),
    ] if wanted_row(options, row[0])]


def measure(node, row, method, params, wallet, repeats, heavy):
    if method == "load":
        return node.timed_load(wallet, repeats)
    if method == "create":
        return node.timed_create(repeats)
    if method == "fund":
        raw = node.rpc.call("createrawtransaction", [[], {PAYEE: PAYMENT}])
        return node.timed("fundrawtransaction", [raw], wallet, repeats, heavy)
    return node.timed(method, params, wallet, repeats, heavy)


def baseline_labels(options):
    """The baselines' labels in the order given: "baseline", then "baseline2" and on."""
    return ["baseline" if i == 0 else f"baseline{i + 1}" for i in range(len(options.baseline_zeltard))]


def figure_row(shape, size, row, figures):
    return {"shape": shape, "size": size, "call": row,
            "wall_s": round(figures["new"][0], 6), "cpu_s": round(figures["new"][1], 6),
            **{f"{label}_{kind}_s": round(values[index], 6) for label, values in figures.items() if label != "new"
               for index, kind in enumerate(("wall", "cpu"))}}


def run(options):
    cache = Cache(options)
    load_before = os.getloadavg()
    if not cache.usable():
        progress(f"building the wallet cache in {cache.dir}")
        cache.build()
    workdir = tempfile.mkdtemp(prefix="zeltar_wallet_scale_", dir=options.work_dir)
    nodes = []
    try:
        nodes.append(MeasuredNode("new", options.zeltard, cache, workdir))
        problem = cache.check(nodes[0].rpc)
        if problem:
            progress(f"the cached wallets do not check out ({problem}); building them again")
            nodes[0].stop()
            nodes.clear()
            shutil.rmtree(workdir, ignore_errors=True)
            os.makedirs(workdir)
            cache.build()
            nodes.append(MeasuredNode("new", options.zeltard, cache, workdir))
        for label, binary in zip(baseline_labels(options), options.baseline_zeltard):
            nodes.append(MeasuredNode(label, binary, cache, workdir))
        rows = []
        for shape in options.shapes:
            for size in options.sizes:
                name = wallet_name(shape, size)
                if shape == "dust":
                    for row, figures in measure_dust(nodes, name, options).items():
                        rows.append(figure_row(shape, size, row, figures))
                    if options.first_payments:
                        rows.append(figure_row(shape, size, FIRST_PAYMENT_ROW, measure_first_payments(nodes, name, options)))
                    continue
                for row, method, params, repeats, compared, heavy in calls(options):
                    figures = {}
                    targets = nodes if compared else nodes[:1]
                    if len(targets) > 1:
                        # Alternating rounds share the machine's load between both builds.
                        parts = {node.label: [] for node in targets}
                        for _ in range(options.rounds):
                            for node in targets:
                                parts[node.label].append(measure(node, row, method, params, name, max(1, repeats // options.rounds), heavy))
                        for label, results in parts.items():
                            figures[label] = (statistics.median(r[0] for r in results), statistics.median(r[1] for r in results))
                            progress(f"{name} {row}, {label}: wall {min(r[0] for r in results):.4f}-{max(r[0] for r in results):.4f} s, "
                                     f"cpu {min(r[1] for r in results):.4f}-{max(r[1] for r in results):.4f} s over {len(results)} rounds")
                    else:
                        wall, cpu, _ = measure(targets[0], row, method, params, name, repeats, heavy)
                        figures[targets[0].label] = (wall, cpu)
                    rows.append(figure_row(shape, size, row, figures))
                    progress(f"{name} {row}: {figures}")
                if options.first_payments:
                    rows.append(figure_row(shape, size, FIRST_PAYMENT_ROW, measure_first_payments(nodes, name, options)))
        for node in nodes:
            node.stop()
        nodes.clear()
    finally:
        for measured in nodes:
            process = measured.node.process
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(workdir, ignore_errors=True)
    summary = {"nproc": os.cpu_count(), "affinity": sorted(os.sched_getaffinity(0)),
               "loadavg_before": [round(x, 2) for x in load_before], "loadavg_after": [round(x, 2) for x in os.getloadavg()],
               "runs": options.runs, "rows": rows}
    print_table(summary, options)
    if options.json:
        print(json.dumps(summary, separators=(",", ":")), flush=True)


def print_table(summary, options):
    rows = summary["rows"]
    by_key = {(r["shape"], r["size"], r["call"]): r for r in rows}
    small, large = min(options.sizes), max(options.sizes)
    header = ["shape", "call"]
    for size in options.sizes:
        header += [f"{size} wall s", f"{size} cpu s"]
    header += [f"growth {large // small}x cpu"] if len(options.sizes) > 1 else []
    labels = baseline_labels(options)
    for label in labels:
        header += [f"{size} {label} wall s" for size in options.sizes] + [f"{size} new/{label} wall" for size in options.sizes]
    lines = [header]
    for shape in options.shapes:
        for call_row in row_names(options, shape):
            cells = [shape, call_row]
            for size in options.sizes:
                r = by_key[(shape, size, call_row)]
                cells += [f"{r['wall_s']:.4f}", f"{r['cpu_s']:.4f}"]
            if len(options.sizes) > 1:
                low, high = by_key[(shape, small, call_row)]["cpu_s"], by_key[(shape, large, call_row)]["cpu_s"]
                cells.append(f"{high / low:.1f}" if low > 0 else "-")
            for label in labels:
                for size in options.sizes:
                    r = by_key[(shape, size, call_row)]
                    cells.append(f"{r[label + '_wall_s']:.4f}" if label + "_wall_s" in r else "")
                for size in options.sizes:
                    r = by_key[(shape, size, call_row)]
                    cells.append(f"{r['wall_s'] / r[label + '_wall_s']:.3f}" if label + "_wall_s" in r else "")
            lines.append(cells)
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for line in lines:
        print("  ".join(cell.rjust(width) if i > 1 else cell.ljust(width) for i, (cell, width) in enumerate(zip(line, widths))))
    if "dust" in options.shapes and dust_calls(options):
        print(f"dust rows: after one untimed funding, median of {options.runs} fundings and "
              f"{(DUST_PAYMENTS_PER_NODE - 1) // 2} payments, each prepared untimed")
    if options.first_payments:
        print(f"{FIRST_PAYMENT_ROW}: median of {options.first_payments} loads, the payment of {PAYMENT} ZLT")
    print(f"after one untimed call, median of {options.runs} calls (light calls {options.runs * options.light_factor}, "
          f"listtransactions \"*\" 10 ten times that); cpu = the node process's CPU time per call "
          f"(its threads' scheduler time, in nanoseconds: the median of heavy calls, the mean over all repeats of light ones)")
    print(f"nproc {summary['nproc']}, cpus allowed {summary['affinity']}, load average before {summary['loadavg_before']}, "
          f"after {summary['loadavg_after']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zeltard", default=os.path.join(ROOT, "build", "src", "zeltard"))
    parser.add_argument("--baseline-zeltard", action="append",
                        help="a zeltard of another build, measured beside it; given again, one more build")
    parser.add_argument("--cache-dir", default=os.path.join(os.path.expanduser("~"), ".cache", "zeltar-bench", "wallet-scale"))
    parser.add_argument("--build-dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the cache is built before it is copied into place (default: /dev/shm)")
    parser.add_argument("--work-dir", help="where each run's copies of the cache live (default: the system's temporary directory)")
    parser.add_argument("--sizes", default="10000,100000", help="coins per wallet, comma-separated")
    parser.add_argument("--shapes", default="single,batch",
                        help="single (one coin per transaction), batch (2,000 per transaction), dust (0.001 ZLT coins and one of 30 ZLT)")
    parser.add_argument("--runs", type=int, default=5, help="calls per heavy row (payment, funding, listunspent)")
    parser.add_argument("--light-factor", type=int, default=10, help="light rows repeat runs times this")
    parser.add_argument("--loads", type=int, default=1, help="unload and load rounds per wallet (a 100,000-coin load takes a minute)")
    parser.add_argument("--calls", help="only these rows, by name, separated by semicolons (default: every row)")
    parser.add_argument("--first-payments", type=int, default=0,
                        help="unload and load rounds, each timing the first payment after the load and the second")
    parser.add_argument("--rounds", type=int, default=5, help="alternating rounds when a baseline is measured")
    parser.add_argument("--json", action="store_true", help="also print the figures as one JSON line")
    options = parser.parse_args()
    options.calls = None if options.calls is None else set(options.calls.split(";"))
    options.sizes = sorted(int(s) for s in options.sizes.split(","))
    options.shapes = [s for s in options.shapes.split(",")]
    if any(s not in ("single", "batch", "dust") for s in options.shapes):
        parser.error("--shapes takes single, batch and dust")
    options.zeltard = os.path.abspath(options.zeltard)
    options.baseline_zeltard = [os.path.abspath(path) for path in options.baseline_zeltard or []]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, on_sigterm)
    try:
        run(options)
    except (KeyboardInterrupt, Interrupted):
        print("interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
