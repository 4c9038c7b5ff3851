#!/usr/bin/python3
"""zeltar-cli -rpcwait never sends a call twice: it waits while no connection can be made (the node
not started yet), but a connection that breaks once the call went out (the node killed while it
runs the call) ends the client with an error, and the restarted node never sees the call."""
import subprocess

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, scaled, wait_until

BROKE = "error: the connection to the node broke after the call was sent; it may have run\n"


def retry_pause(process):
    """Whether the process sleeps (nanosleep, clock_nanosleep): after a refused connection, before the next."""
    assert process.poll() is None, f"the client ended with {process.returncode}: {process.communicate()}"
    with open(f"/proc/{process.pid}/syscall", encoding="ascii") as f:
        return f.read().split()[0] in ("35", "230")


class CliRpcwaitOnceTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-debug=rpc"])

        def waiting_client(*args):
            return subprocess.Popen([self.cli_binary, "-regtest", f"-datadir={node.datadir}", f"-rpcport={node.rpc_port}", "-rpcwait",
                                     "-rpcclienttimeout=0"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        # Started before the node: nothing to connect to yet, so it waits and the call runs once.
        client = waiting_client("createwallet", "early")
        wait_until(lambda: retry_pause(client), 30, "the client's pause between connection attempts")
        node.start_and_wait()
        out, err = client.communicate(timeout=scaled(60))
        assert_equal((client.returncode, err), (0, ""))
        assert_in('"name": "early"', out)
        assert_equal(node.log_text().count("method=createwallet"), 1, "createwallet runs")

        # A call the node holds (it waits for a block that never comes), then the node killed: the
        # client ends at once, and a node started meanwhile never runs the call.
        for method, args in [("waitforblockheight", ["1000"]), ("createwallet", ["once"])]:
            mark = node.log_mark()
            client = waiting_client(method, *args)
            node.wait_for_log(f"method={method}", mark=mark)
            node.kill()
            restart = node.log_mark()
            node.start_and_wait()
            out, err = client.communicate(timeout=scaled(60))
            if method == "waitforblockheight" or client.returncode != 0:
                assert_equal((client.returncode, out, err), (1, "", BROKE), method)
            # The wallet may have been made before the kill; either way it is never made twice. The
            # client has ended, so anything it sent is logged by now.
            assert_equal(node.log_since(restart).count(f"method={method}"), 0, f"{method} sent again to the new node")
        node.stop()


if __name__ == "__main__":
    CliRpcwaitOnceTest().main()
