#!/usr/bin/python3
"""Every option of zeltard, stored in the settings file with a value of a kind no reader or only the
text reader takes, either starts the node or ends the start cleanly: exit 1 with an error, and when
the error is a refused setting it names that option. No start ends on a signal or an exception
report, and the shutdown that follows a refused start is clean too.

The options that start with an object value are never read by a typed reader; all of them at once
then run a node through 500 mined blocks that raise a warning (so -alertnotify runs from block
connection), wallet calls and a stop: nothing read after start-up may throw."""
import json
import os
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

from test_framework.node import OFFLINE_ARGS, RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, assert_not_in, free_port, scaled, wait_until

# Values no reader takes, and a number that only the text reader takes.
WRONG_VALUES = [{"a": 1}, 1.5]
# Accepted by the node but never listed in its help.
HIDDEN_OPTIONS = ["?", "h", "daemon", "daemonwait", "dbcrashratio", "forcecompactdb", "choosedatadir", "lang", "min",
                  "resetguisettings", "splash", "uiplatform"]
# What places the node: the command line always gives these, so a settings value never reaches a reader.
PLACING_OPTIONS = ("regtest", "datadir")
STOP_WHEN_STARTED = "-startupnotify=kill -TERM $PPID"
# Block versions with bit 27 set: enough of them raise "Unknown new rules activated (versionbit 27)".
UNKNOWN_RULES_VERSION = 671088640


def listed_options(binary, datadir):
    """The option names of zeltard's -help-debug, without their dash."""
    os.makedirs(datadir, exist_ok=True)
    finished = subprocess.run([binary, f"-datadir={datadir}", "-help-debug"], capture_output=True, text=True, timeout=scaled(60))
    assert_equal(finished.returncode, 0, "exit code of -help-debug")
    names = set()
    for line in finished.stdout.splitlines():
        if line.startswith("  -"):
            names.add(line[3:].split("=")[0].split(" ")[0])
    return sorted(names)


class Walker:
    """One data directory whose starts are walked one after another."""

    def __init__(self, binary, datadir):
        self.binary = binary
        self.datadir = datadir
        self.net_dir = os.path.join(datadir, "regtest")
        os.makedirs(self.net_dir, exist_ok=True)
        self.rpc_port = free_port()

    def command(self, name):
        given = [f"-rpcport={self.rpc_port}", "-printtoconsole=0", "-listen=0", "-connect=0", *OFFLINE_ARGS, STOP_WHEN_STARTED]
        # A command-line value would hide the stored one.
        kept = [arg for arg in given if not arg.startswith((f"-{name}=", f"-no{name}="))]
        return [self.binary, "-regtest", f"-datadir={self.datadir}"] + kept

    def start(self, name, value):
        """Exit code and standard error of one start with {name: value} as the whole settings file."""
        with open(os.path.join(self.net_dir, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({name: value}, f)
        cookie = os.path.join(self.net_dir, ".cookie")
        if os.path.exists(cookie):
            os.remove(cookie)
        process = subprocess.Popen(self.command(name), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        timeout = scaled(60)
        if name == "startupnotify":
            # Without the command that stops it, a node that started is stopped from here.
            wait_until(lambda: process.poll() is not None or os.path.exists(cookie), 60, f"the start with {name}={value!r}")
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        try:
            _, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            raise TestFailure(f"the start with {name}={value!r} did not end within {timeout:g} s") from None
        return process.returncode, err


def start_fault(name, value, code, err):
    """What is wrong with one start, or None: it must start (0) or end cleanly (1 with an error), and
    a refused setting must be this one."""
    what = f"the start with {name}={value!r} ended with {code}: {err!r}"
    if code not in (0, 1) or "terminate called" in err or "EXCEPTION" in err:
        return what
    if code == 1 and not err.startswith("Error: "):
        return what
    if "Could not read setting" in err and f'Error: Could not read setting "{name}", ' not in err:
        return what
    return None


class SettingsWrongKindsTest(FunctionalTest):
    def run_test(self):
        names = sorted(set(listed_options(self.binary, os.path.join(self.tmpdir, "help")) + HIDDEN_OPTIONS))
        assert_in("alertnotify", names)
        cases = [(name, value) for value in WRONG_VALUES for name in names if name not in PLACING_OPTIONS]
        workers = max(2, min(4, os.cpu_count() or 2))
        walkers = [Walker(self.binary, os.path.join(self.tmpdir, f"walk{i}")) for i in range(workers)]
        started = time.monotonic()
        with ThreadPoolExecutor(max_workers=workers) as pool:
            outcomes = list(pool.map(lambda i: [(name, value, *walkers[i].start(name, value)) for name, value in cases[i::workers]],
                                     range(workers)))
        results = [result for outcome in outcomes for result in outcome]
        faults = [fault for fault in (start_fault(*result) for result in results) if fault]
        if faults:
            raise TestFailure("\n".join(faults))
        unread = sorted(name for name, value, code, _ in results if value == WRONG_VALUES[0] and code == 0)
        refused = sum(1 for _, _, code, _ in results if code == 1)
        self.log(f"{len(results)} starts in {time.monotonic() - started:.0f} s: {refused} refused, "
                 f"{len(unread)} options start with an object value: {' '.join(unread)}")
        for name in ("alertnotify", "blocknotify", "walletnotify", "shutdownnotify", "startupnotify", "blockversion",
                     "deprecatedrpc", "persistmempool", "signer", "txconfirmtarget", "walletrbf", "avoidpartialspends"):
            assert_not_in(name, unread, "an option read after start-up")

        self.run_with_unread_options(unread)

    def run_with_unread_options(self, unread):
        """All unread options at once, wrong-valued, through block connection, warnings and wallet calls."""
        node = self.add_node()
        os.makedirs(node.net_dir, exist_ok=True)
        with open(os.path.join(node.net_dir, "settings.json"), "w", encoding="utf-8") as f:
            json.dump({name: WRONG_VALUES[0] for name in unread}, f)
        alerts = os.path.join(self.tmpdir, "alerts.txt")
        node.start_and_wait([f"-blockversion={UNKNOWN_RULES_VERSION}", f"-alertnotify=echo %s >> {alerts}", "-connect=0",
                             "-fallbackfee=0.0002"])
        node.generate(500)
        warning = "Unknown new rules activated (versionbit 27)"
        assert_in(warning, json.dumps(node.rpc("getblockchaininfo")["warnings"]))
        wait_until(lambda: os.path.exists(alerts) and warning in open(alerts, encoding="utf-8").read(), 30, "the -alertnotify line")
        node.generate(2)

        assert_equal(node.rpc("createwallet", ["w"])["name"], "w")
        address = node.rpc("getnewaddress", wallet="w")
        node.generate(101, address)
        txid = node.rpc("sendtoaddress", [address, 1], wallet="w")
        assert_in(txid, node.rpc("getrawmempool"))
        node.generate(1)
        for method, params in [("getnetworkinfo", []), ("help", ["getblock"]), ("savemempool", []),
                               ("getblocktemplate", [{"rules": ["segwit"]}]), ("enumeratesigners", [])]:
            try:
                node.rpc(method, params)
            except RPCError as e:
                assert_not_in("Could not read setting", e.message, method)
        assert_equal(node.stop()[0], 0)
        assert_not_in("EXCEPTION", node.log_text())
        assert_not_in("Could not read setting", node.log_text())


if __name__ == "__main__":
    SettingsWrongKindsTest().main()
