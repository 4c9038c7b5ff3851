#!/usr/bin/python3
"""ZMQ endpoints at start-up: a tcp port outside 1-65535 ends the start with an error naming the
value; an endpoint that cannot be opened (taken, invalid, unknown scheme, missing directory) leaves
the node running without ZMQ notifications, with one warning naming the notifier and its address
whatever the debug categories; local sockets work."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, free_port, occupy_loopback_port


class ZmqEndpointsTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        # libzmq would keep the low 16 bits of 99999 and bind port 34463 instead.
        for value in ["tcp://127.0.0.1:99999", "tcp://127.0.0.1:0", "tcp://[::1]:65536", "tcp://127.0.0.1"]:
            code, _, err = node.run_to_exit([f"-zmqpubhashblock={value}"])
            assert_equal(code, 1, f"exit code for {value}")
            assert_equal(err, f"Error: Invalid port specified in -zmqpubhashblock: '{value}'\n", f"standard error for {value}")

        taken = free_port()
        holders = occupy_loopback_port(taken)
        try:
            failing = [
                ("address in use", f"tcp://127.0.0.1:{taken}"),
                ("invalid address", f"tcp://999.0.0.1:{free_port()}"),
                ("unknown scheme", f"foo://127.0.0.1:{free_port()}"),
                ("missing directory", "ipc://" + os.path.join(self.tmpdir, "missing", "zmq.sock")),
            ]
            for categories in ([], ["-debug=zmq"], ["-debug=1", "-debugexclude=zmq"]):
                for what, address in failing:
                    label = f"{what} with {categories}"
                    # The endpoint before the failing one opens fine, yet no notifier runs.
                    before = f"tcp://127.0.0.1:{free_port()}"
                    mark = node.log_mark()
                    node.start_and_wait([f"-zmqpubhashblock={before}", f"-zmqpubsequence={address}"] + categories)
                    assert_equal(node.rpc("getzmqnotifications"), [], label)
                    assert_equal(node.stop()[0], 0, label)
                    warnings = [line.split(" ", 1)[1] for line in node.log_since(mark).splitlines() if "[warning]" in line]
                    assert_equal(warnings, [f"[warning] Unable to start ZMQ notifications: notifier pubsequence failed (address = {address})"],
                                 label)
        finally:
            for holder in holders:
                holder.close()

        socket_path = os.path.join(self.tmpdir, "zmq.sock")
        tcp = f"tcp://127.0.0.1:{free_port()}"
        mark = node.log_mark()
        node.start_and_wait([f"-zmqpubhashtx=unix:{socket_path}", f"-zmqpubrawtx={tcp}"])
        assert_equal(node.rpc("getzmqnotifications"), [{"type": "pubhashtx", "address": f"ipc://{socket_path}", "hwm": 1000},
                                                       {"type": "pubrawtx", "address": tcp, "hwm": 1000}])
        assert_equal(os.path.exists(socket_path), True, "the local socket is bound")
        assert_equal(node.stop()[0], 0)
        assert_equal("[warning]" in node.log_since(mark), False, "no warning when every endpoint opens")


if __name__ == "__main__":
    ZmqEndpointsTest().main()
