"""One zeltard process on regtest in its own data directory, with RPC over the cookie."""
import base64
import http.client
import json
import os
import signal
import subprocess
import time
import urllib.parse

from .bech32 import OP_TRUE_ADDRESS
from .block_writer import last_tip_from_log
from .cli import run_cli
from .util import TestFailure, free_port, scaled, timed_out, wait_until

RPC_IN_WARMUP = -28
# A test node never reaches the gateway, a resolver or an outside host unless its test says so.
OFFLINE_ARGS = ("-natpmp=0", "-listenonion=0", "-dnsseed=0", "-fixedseeds=0", "-dns=0")


class RPCError(Exception):
    def __init__(self, error):
        super().__init__(f"{error.get('code')}: {error.get('message')}")
        self.code = error.get("code")
        self.message = error.get("message")


class HTTPStatusError(Exception):
    """A reply that is no JSON-RPC answer, such as the server's refusal while it shuts down."""

    def __init__(self, status, body):
        super().__init__(f"HTTP {status}: {body[:200]!r}")
        self.status = status


class TestNode:
    # Deadlines in seconds before ZELTAR_TEST_TIMEOUT_FACTOR: the warm-up is waited out within
    # startup_timeout, whatever the call; a stop ends within stop_timeout.
    startup_timeout = 30.0
    stop_timeout = 30.0

    def __init__(self, binary, datadir, extra_args=None):
        self.binary = binary
        self.datadir = datadir
        self.rpc_port = free_port()
        self.p2p_port = free_port()
        self.extra_args = list(extra_args or [])
        self.process = None
        self.stdout = ""
        self.stderr = ""
        os.makedirs(datadir, exist_ok=True)

    @property
    def net_dir(self):
        return os.path.join(self.datadir, "regtest")

    @property
    def debug_log_path(self):
        return os.path.join(self.net_dir, "debug.log")

    @property
    def pid_path(self):
        return os.path.join(self.net_dir, "zeltard.pid")

    @property
    def cookie_path(self):
        return os.path.join(self.net_dir, ".cookie")

    def args(self, extra_args=None):
        given = self.extra_args + list(extra_args or [])
        # Loopback only, unless the test picks its own listening address. The test's own values
        # come last, so they win over the offline ones.
        own_bind = any(arg.startswith(("-bind=", "-whitebind=")) for arg in given)
        bind = [] if own_bind else [f"-bind=127.0.0.1:{self.p2p_port}"]
        return [self.binary, "-regtest", f"-datadir={self.datadir}", f"-rpcport={self.rpc_port}",
                f"-port={self.p2p_port}", "-printtoconsole=0"] + bind + list(OFFLINE_ARGS) + given

    def start(self, extra_args=None, **popen_kwargs):
        """Spawns the process and returns at once."""
        if self.process is not None:
            raise TestFailure("node already running")
        self.process = subprocess.Popen(self.args(extra_args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        **popen_kwargs)
        self.start_time = time.monotonic()
        return self.process

    def wait_for_rpc(self, timeout=None):
        """Waits out connection refusals and the warm-up; returns the seconds since the spawn."""
        timeout = scaled(self.startup_timeout if timeout is None else timeout)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.collect()
                raise TestFailure(f"zeltard exited with {self.process.returncode} during start-up: {self.stderr}")
            try:
                self.call("uptime")
                return time.monotonic() - self.start_time
            except (ConnectionError, OSError):
                pass
            except RPCError as e:
                if e.code != RPC_IN_WARMUP:
                    raise
            except HTTPStatusError as e:
                # 401: the request went out with the cookie of the previous process, before this one
                # wrote its own. 503: a node that gave up its start-up refuses requests while it shuts
                # down; its exit tells why.
                if e.status not in (401, 503):
                    raise
            time.sleep(0.01)
        raise timed_out(timeout, "the RPC server")

    def start_and_wait(self, extra_args=None, **popen_kwargs):
        self.start(extra_args, **popen_kwargs)
        return self.wait_for_rpc()

    def wait_for_mempool_load(self):
        """Until the start's attempt to load the saved pool has ended (savemempool refuses before)."""
        wait_until(lambda: self.rpc("getmempoolinfo")["loaded"], 30, "the pool load attempt")

    def rpc(self, method, params=None, timeout=30.0, wallet=None):
        """One call; a warm-up answer (-28) means "not ready" for every method and is retried until
        the start-up deadline. With wallet, the call goes to that wallet's endpoint."""
        deadline_seconds = scaled(self.startup_timeout)
        deadline = time.monotonic() + deadline_seconds
        while True:
            try:
                return self.call(method, params, timeout, wallet)
            except RPCError as e:
                if e.code != RPC_IN_WARMUP:
                    raise
                if time.monotonic() >= deadline:
                    raise timed_out(deadline_seconds, f"{method} past the warm-up (last answer {e})") from None
            time.sleep(0.02)

    def call(self, method, params=None, timeout=30.0, wallet=None):
        """One request and its answer, whatever it is; with wallet, to "/wallet/" and the
        percent-encoded name (every byte but the unreserved ones encoded)."""
        with open(self.cookie_path, encoding="utf-8") as f:
            credentials = f.read().strip()
        auth = base64.b64encode(credentials.encode()).decode()
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params or []})
        connection = http.client.HTTPConnection("127.0.0.1", self.rpc_port, timeout=scaled(timeout))
        try:
            path = "/" if wallet is None else "/wallet/" + urllib.parse.quote(wallet, safe="")
            connection.request("POST", path, body, {"Authorization": f"Basic {auth}", "Content-Type": "application/json"})
            response = connection.getresponse()
            raw = response.read()
            try:
                reply = json.loads(raw)
            except ValueError:
                reply = None
            # An empty or foreign body (a 401 has none) is no answer, least of all a success.
            if not isinstance(reply, dict) or ("result" not in reply and not reply.get("error")):
                raise HTTPStatusError(response.status, raw)
        finally:
            connection.close()
        if reply.get("error"):
            raise RPCError(reply["error"])
        return reply.get("result")

    def rpc_error(self, method, params=None, wallet=None):
        """The (code, message) of a call that must fail."""
        try:
            self.rpc(method, params, wallet=wallet)
        except RPCError as e:
            return e.code, e.message
        raise TestFailure(f"{method} {params} did not fail")

    def generate(self, n, address=OP_TRUE_ADDRESS, timeout=120.0):
        """Mines n blocks paying address (by default the P2WSH output anyone can spend); their hashes."""
        return self.rpc("generatetoaddress", [n, address], timeout=timeout)

    def rest_tip(self):
        """(height, tip hash) from REST's UTXO query; the node runs with -rest."""
        connection = http.client.HTTPConnection("127.0.0.1", self.rpc_port, timeout=scaled(30))
        try:
            connection.request("GET", f"/rest/getutxos/checkmempool/{'00' * 32}-0.json")
            response = connection.getresponse()
            body = response.read()
        finally:
            connection.close()
        if response.status != 200:
            raise TestFailure(f"REST answered {response.status}: {body[:200]!r}")
        reply = json.loads(body)
        return reply["chainHeight"], reply["chaintipHash"]

    def send_signal(self, sig):
        self.process.send_signal(sig)

    def wait_for_exit(self, timeout=30.0):
        """Waits for the process and returns its exit code (negative: killed by that signal)."""
        timeout = scaled(timeout)
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.collect()
            raise timed_out(timeout, "zeltard to exit") from None
        self.stdout += out or ""
        self.stderr += err or ""
        code = self.process.returncode
        self.process = None
        return code

    def collect(self):
        out, err = self.process.communicate()
        self.stdout += out or ""
        self.stderr += err or ""

    def stop(self, timeout=None):
        """Stops through RPC; returns the exit code and the seconds from the call to the exit."""
        started = time.monotonic()
        answer = self.rpc("stop")
        if answer != "Zeltar Core stopping":
            raise TestFailure(f"stop answered {answer!r}")
        code = self.wait_for_exit(self.stop_timeout if timeout is None else timeout)
        return code, time.monotonic() - started

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        return self.wait_for_exit()

    def log_text(self):
        try:
            with open(self.debug_log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_mark(self):
        return len(self.log_text())

    def log_since(self, mark):
        return self.log_text()[mark:]

    def wait_for_log(self, text, mark=0, timeout=30.0):
        wait_until(lambda: text in self.log_since(mark), timeout, f"{text!r} in debug.log")

    def log_tip(self, mark=0):
        """(hash, height) of the last tip the log reports since mark, or None."""
        return last_tip_from_log(self.log_since(mark))

    def wait_for_tip(self, height, mark=0, timeout=60.0):
        wait_until(lambda: (self.log_tip(mark) or (None, -1))[1] == height, timeout, f"tip at height {height}")
        return self.log_tip(mark)[0]

    def run_to_exit(self, extra_args=None, timeout=60.0, **popen_kwargs):
        """Runs a start that is expected to end by itself; returns exit code, stdout and stderr."""
        self.start(extra_args, **popen_kwargs)
        code = self.wait_for_exit(timeout)
        out, err = self.stdout, self.stderr
        self.stdout, self.stderr = "", ""
        return code, out, err

    # zeltar-cli against this node; the test frame sets the binary.
    cli_binary = None

    def cli(self, *args, input=None, timeout=60.0):
        """Runs zeltar-cli with -regtest, this node's -datadir and -rpcport; returns exit code, stdout and stderr."""
        return run_cli(self.cli_binary, ["-regtest", f"-datadir={self.datadir}", f"-rpcport={self.rpc_port}"] + list(args),
                       input=input, timeout=timeout)
