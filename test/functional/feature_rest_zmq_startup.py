#!/usr/bin/python3
"""The servers of start-up: REST answers after the warm-up only with -rest, and a ZMQ publication
option makes an interface that getzmqnotifications lists and that is gone after the stop."""
import subprocess

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, free_port, scaled


def rest_status(node, path):
    command = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{node.rpc_port}{path}"]
    return int(subprocess.run(command, stdout=subprocess.PIPE, check=True, timeout=scaled(30)).stdout)


class RestZmqStartupTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(name="servers")
        node.start_and_wait()
        assert_equal(rest_status(node, "/rest/chaininfo.json"), 404, "REST without -rest")
        assert_equal(node.rpc("getzmqnotifications"), [])
        assert_equal(node.stop()[0], 0)

        address = f"tcp://127.0.0.1:{free_port()}"
        mark = node.log_mark()
        node.start_and_wait(["-rest", f"-zmqpubhashblock={address}", "-debug=zmq"])
        # The warm-up is over once RPC answers; REST answers too, with anything but the 404 of "off".
        status = rest_status(node, "/rest/getutxos/checkmempool.json")
        assert_equal(status, 400, "REST with -rest")
        assert_equal(node.rpc("getzmqnotifications"), [{"type": "pubhashblock", "address": address, "hwm": 1000}])
        assert_equal(node.stop()[0], 0)
        log = node.log_since(mark)
        # Created before the chain state loads, so before the warm-up ends; destroyed during the
        # shutdown, after the servers stopped.
        order = [log.find(text) for text in ("Initialize notification interface", "nBestHeight = 0", "Shutdown in progress...",
                                             "Shutdown notification interface", f"Close socket at address {address}", "Shutdown done")]
        assert_equal(-1 in order or order != sorted(order), False, f"ZMQ lifetime in the log: {order}")

        node.start_and_wait()
        assert_equal(node.rpc("getzmqnotifications"), [], "no interface after a restart without the option")
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RestZmqStartupTest().main()
