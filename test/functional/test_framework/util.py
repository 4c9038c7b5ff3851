"""Small helpers shared by the functional tests."""
import errno
import random
import socket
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


def wait_until(predicate, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise TestFailure(f"timed out after {timeout} s waiting for {what}")


def _port_free(family, host, port):
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.bind((host, port))
        return True
    except OSError as e:
        # No IPv6 on this machine: only the IPv4 side matters.
        return family == socket.AF_INET6 and e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT)


def free_port():
    """A port free on both loopback addresses (the RPC server binds both)."""
    for _ in range(1000):
        port = random.randint(20000, 59999)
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
