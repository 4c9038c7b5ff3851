"""Small helpers shared by the functional tests."""
import errno
import fcntl
import os
import random
import socket
import tempfile
import threading
import time


class TestFailure(Exception):
    pass


def assert_equal(actual, expected, what=""):
    if actual != expected:
        raise TestFailure(f"{what}: {actual!r} != {expected!r}" if what else f"{actual!r} != {expected!r}")


def assert_in(part, whole, what=""):
    if part not in whole:
        raise TestFailure(f"{what}: {part!r} not in {whole!r}" if what else f"{part!r} not in {whole!r}")


def assert_not_in(part, whole, what=""):
    if part in whole:
        raise TestFailure(f"{what}: {part!r} unexpectedly in {whole!r}" if what else f"{part!r} unexpectedly in {whole!r}")


def timeout_factor():
    """ZELTAR_TEST_TIMEOUT_FACTOR (default 1) stretches every deadline on a small or busy machine."""
    text = os.environ.get("ZELTAR_TEST_TIMEOUT_FACTOR", "1")
    try:
        factor = float(text)
    except ValueError:
        factor = 0
    if not factor > 0:
        raise TestFailure(f"ZELTAR_TEST_TIMEOUT_FACTOR must be a positive number, not {text!r}")
    return factor


def memory_figures_meaningful():
    """False for a sanitizer build of zeltard (ZELTAR_SANITIZED=1): its allocator keeps freed
    memory in quarantine, so resident-memory bounds say nothing there."""
    return os.environ.get("ZELTAR_SANITIZED", "") != "1"


def scaled(seconds):
    return seconds * timeout_factor()


def timed_out(seconds, what):
    """The one time-out failure of the harness; seconds are the deadline already scaled."""
    return TestFailure(f"timed out after {seconds:g} s waiting for {what}")


def wait_until(predicate, timeout=30.0, what="condition"):
    """Polls predicate until it holds; timeout is in seconds before the factor."""
    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    if predicate():
        return
    raise timed_out(timeout, what)


def _port_free(family, host, port):
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.bind((host, port))
        return True
    except OSError as e:
        # No IPv6 on this machine: only the IPv4 side matters.
        return family == socket.AF_INET6 and e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT)


# Ports this process has claimed: each lock is held until the process ends.
_claimed_ports = {}


def _ephemeral_port_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _claim_port(port):
    """Takes the machine-wide lock of a port, so parallel test processes never pick the same one."""
    directory = os.path.join(tempfile.gettempdir(), "zeltar-test-ports")
    os.makedirs(directory, exist_ok=True)
    fd = os.open(os.path.join(directory, str(port)), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _claimed_ports[port] = fd
    return True


def free_port():
    """A port free on both loopback addresses (the RPC server binds both). It lies below the kernel's
    ephemeral range, where no outgoing connection can take it before the node binds it, and no other
    test process is handed it while this one runs."""
    low = _ephemeral_port_low()
    high = low - 1 if low > 21000 else 59999
    for _ in range(1000):
        port = random.randint(20000, high)
        if port in _claimed_ports or not _claim_port(port):
            continue
        if _port_free(socket.AF_INET, "127.0.0.1", port) and _port_free(socket.AF_INET6, "::1", port):
            return port
    raise TestFailure("no free port found")


def occupy_loopback_port(port):
    """Listening sockets on both loopback addresses of the port (IPv4 only without IPv6); close them after."""
    holders = []
    for host, family in (("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)):
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
            s.bind((host, port))
        except OSError as e:
            if family == socket.AF_INET6 and e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
                continue
            raise
        s.listen(1)
        holders.append(s)
    return holders


def processes_naming(text):
    """The ids of the processes whose command line holds text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def run_together(bodies, deadline):
    """Runs each body on a thread of its own, all released at once, until the monotonic deadline;
    the failures they raised, as texts for the main thread to report."""
    failures = []
    start = threading.Barrier(len(bodies))

    def run(body):
        try:
            start.wait()
            body()
        except Exception as e:  # reported by the caller, from the main thread
            failures.append(repr(e))

    threads = [threading.Thread(target=run, args=(body,)) for body in bodies]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=max(0.0, deadline - time.monotonic()))
        if thread.is_alive():
            raise TestFailure("a client is still running at the deadline")
    return failures


TEMPORARY_FILE_PREFIX = ".zeltar-tmp-"


def temporaries_in(directory):
    """The names of the node's temporary files left in directory (made, not yet moved into place)."""
    return sorted(name for name in os.listdir(directory) if name.startswith(TEMPORARY_FILE_PREFIX))


def temporary_name_for(final_name, draw):
    """The name the node gives a temporary for final_name with the 64-bit draw: what a killed write leaves."""
    group = 2166136261
    for byte in final_name.encode():
        group = ((group ^ byte) * 16777619) & 0xFFFFFFFF
    return f"{TEMPORARY_FILE_PREFIX}{group:08x}-{draw:016x}"


def timed_getblockcount(port, auth, timeout):
    """(seconds, answer) of one getblockcount with Basic credentials auth, on a connection of its
    own read to the end of its answer; TestFailure when the connection fails or it is no 200."""
    started = time.monotonic()
    body = b'{"jsonrpc": "2.0", "id": 1, "method": "getblockcount", "params": []}'
    request = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request)
            answer = b""
            while b"\r\n\r\n" not in answer or not answer.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
    except OSError as e:
        raise TestFailure(f"a call with credentials failed after {time.monotonic() - started:.2f} s: {e}")
    if not answer.startswith(b"HTTP/1.1 200 OK"):
        raise TestFailure(f"a call with credentials was answered {answer[:200]!r}")
    return time.monotonic() - started, answer
