#!/usr/bin/python3
"""Network options at start-up: a refused network option ends the start with exit 1 and its error on
standard error, and a node with valid proxy and onion settings still starts and stops cleanly.
No name is resolved and nothing is contacted."""
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal


class NetworkOptionsTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        for args, error in [
            (["-onlynet=ipv4", "-onlynet=foo"], "Unknown network specified in -onlynet: 'foo'"),
            (["-onlynet=cjdns"], "Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided"),
            (["-uacomment=a<b"], "User Agent comment (a<b) contains unsafe characters."),
            (["-proxy=127.0.0.1:9050=tor"], "Unrecognized network in -proxy='127.0.0.1:9050=tor': 'tor'"),
            (["-onlynet=onion", "-onion=0"],
             "Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is explicitly forbidden: -onion=0"),
        ]:
            code, _, err = node.run_to_exit(args)
            assert_equal(code, 1, f"exit code for {args}")
            assert_equal(err, f"Error: {error}\n", f"standard error for {args}")

        # Installing a proxy contacts nobody; the node starts and stops as before.
        node.start_and_wait(["-proxy=127.0.0.1:9", "-externalip=127.0.0.1", "-uacomment=ok"])
        assert_equal(node.rpc("uptime") >= 0, True, "serves RPC with the network options set")
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    NetworkOptionsTest().main()
