"""A peer that speaks the plaintext v1 framing to one zeltard: it listens on loopback for the node's
outbound connections or connects to the node's port, reads and writes raw payloads in v1 frames
(regtest message start, 12-byte command, length, double-SHA256 checksum), builds and decodes the
"version" payload and completes the handshake. Standard library only; every read is bounded by a
deadline."""
import socket
import struct
import time

from .block_reader import _Reader
from .block_writer import compact_size, sha256d
from .util import TestFailure, scaled, timed_out

REGTEST_MESSAGE_START = b"ZLRT"
HEADER_SIZE = 24
PROTOCOL_VERSION = 70016
NODE_NETWORK = 1 << 0
NODE_WITNESS = 1 << 3


class PeerClosed(TestFailure):
    """The node closed the connection: an end of stream, a reset (it dropped us with our bytes
    still unread) or a broken pipe on writing are all this."""

    def __init__(self):
        super().__init__("the node closed the connection")


def checksum(payload):
    return sha256d(payload)[:4]


def frame(command, payload=b""):
    name = command.encode("ascii")
    if len(name) > 12:
        raise ValueError("command too long")
    return REGTEST_MESSAGE_START + name.ljust(12, b"\0") + struct.pack("<I", len(payload)) + checksum(payload) + payload


class Reader(_Reader):
    """Reads the fields of a payload in order."""

    def address_v1(self):
        """A legacy network address without time: services, 16-byte address, big-endian port."""
        return {"services": self.unpack("<Q"), "ip": self.take(16), "port": self.unpack(">H")}

    def at_end(self):
        return self.pos == len(self.data)


def parse_version(payload):
    r = Reader(payload)
    fields = {
        "version": r.unpack("<i"),
        "services": r.unpack("<Q"),
        "time": r.unpack("<q"),
        "addr_recv": r.address_v1(),
        "addr_from": r.address_v1(),
        "nonce": r.unpack("<Q"),
    }
    fields["user_agent"] = r.take(r.compact_size()).decode("utf-8", "replace")
    fields["start_height"] = r.unpack("<i")
    fields["relay"] = r.unpack("<B")
    if not r.at_end():
        raise TestFailure(f"{len(payload) - r.pos} bytes after the version fields")
    return fields


def version_payload(height=0, nonce=0x5a5a5a5a, user_agent="/v1peer:0.1/", relay=1, version=PROTOCOL_VERSION, services=0):
    """Our own "version": loopback addresses; no services unless given."""
    loopback = b"\0" * 10 + b"\xff\xff" + bytes([127, 0, 0, 1])
    addr = struct.pack("<Q", 0) + loopback + struct.pack(">H", 0)
    agent = user_agent.encode()
    return (struct.pack("<iQq", version, services, int(time.time())) + addr + addr + struct.pack("<Q", nonce) +
            compact_size(len(agent)) + agent + struct.pack("<iB", height, relay))


# The characters the node keeps when it logs or stores a text from a peer.
SAFE_CHARS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;-_/:?@()")


def filter_to_safe_chars(text):
    return "".join(c for c in text if c in SAFE_CHARS)


class V1Connection:
    """One accepted connection from the node."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _fill(self, size, deadline):
        while len(self.buffer) < size:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionError:
                raise PeerClosed() from None
            if not chunk:
                raise PeerClosed()
            self.buffer += chunk
        return True

    def read_raw(self, size, timeout=30.0):
        """At least size bytes (all that came by then), or a time-out."""
        if not self._fill(size, time.monotonic() + scaled(timeout)):
            raise timed_out(scaled(timeout), f"{size} bytes from the node")
        data, self.buffer = self.buffer, b""
        return data

    def recv_message(self, timeout=30.0):
        """The next message as (command, payload); the frame is checked."""
        deadline = time.monotonic() + scaled(timeout)
        if not self._fill(HEADER_SIZE, deadline):
            raise timed_out(scaled(timeout), "a message header")
        header = self.buffer[:HEADER_SIZE]
        if header[:4] != REGTEST_MESSAGE_START:
            raise TestFailure(f"message start {header[:4]!r}, not the regtest one")
        command = header[4:16].rstrip(b"\0").decode("ascii")
        length, check = struct.unpack("<I4s", header[16:24])
        if not self._fill(HEADER_SIZE + length, deadline):
            raise timed_out(scaled(timeout), f"the {length}-byte payload of {command}")
        payload = self.buffer[HEADER_SIZE:HEADER_SIZE + length]
        self.buffer = self.buffer[HEADER_SIZE + length:]
        if checksum(payload) != check:
            raise TestFailure(f"bad checksum on {command}")
        return command, payload

    def pending(self):
        """Whatever the node has sent that is not read yet, without waiting (a closed connection
        has nothing more to give)."""
        self.sock.setblocking(False)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.buffer += chunk
        except (BlockingIOError, ConnectionError):
            pass
        finally:
            self.sock.setblocking(True)
        return self.buffer

    def send_raw(self, data):
        """Bytes as they are (several frames at once, or a broken one)."""
        try:
            self.sock.sendall(data)
        except ConnectionError:
            raise PeerClosed() from None

    def send_message(self, command, payload=b""):
        self.send_raw(frame(command, payload))

    def expect_messages(self, commands, timeout=30.0):
        """The next messages, which must be these in this order; their payloads."""
        payloads = []
        for expected in commands:
            command, payload = self.recv_message(timeout)
            if command != expected:
                raise TestFailure(f"{command} came where {expected} was expected (after {commands[:len(payloads)]})")
            payloads.append(payload)
        return payloads

    def handshake(self, **version_fields):
        """Our version, the node's answers up to its verack, our verack; those answers by command."""
        self.send_message("version", version_payload(**version_fields))
        answers = {}
        while "verack" not in answers:
            command, payload = self.recv_message()
            answers[command] = payload
        self.send_message("verack")
        return answers

    def close(self):
        self.sock.close()


def connect(port, timeout=30.0):
    """A connection to the node's P2P port on 127.0.0.1; the node waits for our "version"."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=scaled(timeout))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return V1Connection(sock)


class V1Peer:
    """A listening socket on 127.0.0.1 for the node's outbound connections."""

    def __init__(self, port):
        self.port = port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(4)

    def accept(self, timeout=30.0):
        self.listener.settimeout(scaled(timeout))
        try:
            sock, _ = self.listener.accept()
        except socket.timeout:
            raise timed_out(scaled(timeout), "a connection from the node") from None
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return V1Connection(sock)

    def close(self):
        self.listener.close()
