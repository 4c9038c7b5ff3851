"""What the announcement tests need beyond the other peer modules: an inbound v1 peer that keeps
every message the node sent it (pings answered) and may negotiate wtxid relay, the "feefilter"
body and the filter a node sends during initial download, and the per-message byte counters of
one zeltard's connection to another, found through getpeerinfo. Standard library only; every
wait is bounded by a deadline."""
import struct
import time

from .p2p_blocks import parse_inventory
from .p2p_v1 import NODE_NETWORK, NODE_WITNESS, PeerClosed, connect, version_payload
from .util import TestFailure, scaled, timed_out, wait_until

# The quantizer's buckets start at half the default relay rate (100 per 1000 virtual bytes) and
# grow by 10% up to 10,000,000.
FEE_FILTER_FIRST_BUCKET = 50
FEE_FILTER_SPACING = 1.1
FEE_FILTER_MAX = 1e7


def quantized_money_supply_limit():
    """The fee filter a node sends during initial download: the money supply limit quantized, which
    lies above every bucket, so the top one."""
    bucket = top = float(FEE_FILTER_FIRST_BUCKET)
    while bucket <= FEE_FILTER_MAX:
        top = bucket
        bucket *= FEE_FILTER_SPACING
    return int(top)


def parse_feefilter(payload):
    if len(payload) != 8:
        raise TestFailure(f"a {len(payload)}-byte feefilter")
    return struct.unpack("<q", payload)[0]


def feefilter_payload(amount_per_kvb):
    return struct.pack("<q", amount_per_kvb)


class AnnouncePeer:
    """An inbound v1 connection to a node past the handshake, keeping every later message."""

    def __init__(self, node, wtxid_relay=False, user_agent="/announcepeer:0.1/"):
        self.conn = connect(node.p2p_port)
        self.conn.send_message("version", version_payload(services=NODE_NETWORK | NODE_WITNESS, user_agent=user_agent))
        self.received = []  # (command, payload) in arrival order, the handshake's own included
        while not any(command == "verack" for command, _ in self.received):
            self.received.append(self.conn.recv_message())
        # "wtxidrelay" counts only before our verack.
        if wtxid_relay:
            self.conn.send_message("wtxidrelay")
        self.conn.send_message("verack")
        self.taken = set(range(len(self.received)))  # indexes wait_for has returned

    def send(self, command, payload=b""):
        self.conn.send_message(command, payload)

    def poll(self, timeout):
        """Reads the messages that come within timeout (scaled seconds), answering pings."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return
            try:
                command, payload = self.conn.recv_message(timeout=remaining / scaled(1.0))
            except TestFailure as e:
                if "timed out" in str(e):
                    return
                raise
            if command == "ping":
                self.send("pong", payload)
            self.received.append((command, payload))

    def wait_for(self, command, accept=lambda payload: True, timeout=30.0):
        """The payload of the first message of this type not returned before that accept takes;
        messages of other types stay recorded for later waits."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            for index, (got, payload) in enumerate(self.received):
                if index not in self.taken and got == command and accept(payload):
                    self.taken.add(index)
                    return payload
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise timed_out(scaled(timeout), f'a "{command}" from the node')
            self.poll(min(remaining, 0.2))

    def all_of(self, command):
        return [payload for got, payload in self.received if got == command]

    def inventory(self):
        """Every (type, hash) the node announced to us by "inv" so far."""
        return [entry for payload in self.all_of("inv") for entry in parse_inventory(payload)]

    def wait_closed(self, timeout=30.0):
        """Returns once the node has closed the connection."""
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            try:
                self.poll(0.2)
            except PeerClosed:
                return
        raise timed_out(scaled(timeout), "the node to close the connection")

    def close(self):
        self.conn.close()


def peer_entry(node, other):
    """node's getpeerinfo entry for its connection with the zeltard other, either direction."""
    # other's listening address, or the local address of other's outbound connection to node.
    own_ports = {f"127.0.0.1:{other.p2p_port}"}
    for entry in other.rpc("getpeerinfo"):
        if entry.get("addr") == f"127.0.0.1:{node.p2p_port}" and "addrbind" in entry:
            own_ports.add(entry["addrbind"])
    for entry in node.rpc("getpeerinfo"):
        if entry["addr"] in own_ports:
            return entry
    raise TestFailure(f"no connection between {node.datadir} and {other.datadir}")


def received_bytes(node, other, command):
    """Bytes node has received from other in messages of this type."""
    return peer_entry(node, other)["bytesrecv_per_msg"].get(command, 0)


def sent_bytes(node, other, command):
    return peer_entry(node, other)["bytessent_per_msg"].get(command, 0)


def wait_connected(node, others, timeout=30.0):
    """Waits until node lists every one of others with the handshake done on both sides."""
    def done():
        try:
            return all("verack" in peer_entry(node, other)["bytesrecv_per_msg"] and
                       "verack" in peer_entry(other, node)["bytesrecv_per_msg"] for other in others)
        except TestFailure:
            return False
    wait_until(done, timeout, "the connections handshaken")


def wait_same_tip(nodes, timeout=60.0, tip=None):
    """The tip every node reached; with tip given, that one: right after a block is sent, the nodes
    still agree on the old tip."""
    if tip is None:
        wait_until(lambda: len({node.rpc("getbestblockhash") for node in nodes}) == 1, timeout, "every node on the same tip")
    else:
        wait_until(lambda: all(node.rpc("getbestblockhash") == tip for node in nodes), timeout, f"every node on tip {tip}")
    return nodes[0].rpc("getbestblockhash")
