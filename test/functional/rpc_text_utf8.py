#!/usr/bin/python3
"""Text the node takes over RPC is UTF-8 of characters up to U+10FFFF: a label of raw bytes for a
code point beyond it (F4 90 80 80, leads F5 to F7) is refused with -32700 like broken UTF-8, while
U+10FFFF itself, raw or escaped, is taken; every listing then reads as strict UTF-8 JSON."""
import base64
import http.client
import json

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, scaled

PARSE_ERROR = {"code": -32700, "message": "Parse error"}


class TextUTF8Test(FunctionalTest):
    def run_test(self):
        node = self.node = self.add_node()
        node.start_and_wait()
        with open(node.cookie_path, encoding="utf-8") as f:
            self.auth = base64.b64encode(f.read().strip().encode()).decode()
        node.rpc("createwallet", ["w"])

        self.log("code points beyond U+10FFFF are refused where they enter")
        for raw in (b"\xf4\x90\x80\x80", b"\xf4\xbf\xbf\xbf", b"\xf5\x80\x80\x80", b"\xf7\xbf\xbf\xbf", b"ok\xf4\x90\x80\x80"):
            status, reply = self.post_label(raw)
            assert_equal((status, reply["error"]), (500, PARSE_ERROR), repr(raw))
        assert_equal(node.rpc("listlabels", wallet="w"), [], "nothing stored by a refused call")

        self.log("U+10FFFF is taken, raw and as an escaped surrogate pair")
        status, raw_reply = self.post_label(b"\xf4\x8f\xbf\xbf")
        assert_equal((status, raw_reply["error"]), (200, None))
        status, escaped_reply = self.post_label(b"\\udbff\\udfff")
        assert_equal((status, escaped_reply["error"]), (200, None))
        last = "\U0010ffff"
        assert_equal(node.rpc("listlabels", wallet="w"), [last])
        assert_equal(node.rpc("getaddressinfo", [raw_reply["result"]], wallet="w")["labels"], [last])
        assert_equal(sorted(node.rpc("getaddressesbylabel", [last], wallet="w")), sorted([raw_reply["result"], escaped_reply["result"]]))

        self.log("the listings are strict UTF-8")
        for method, params in (("listlabels", []), ("listreceivedbylabel", [0, True]), ("listreceivedbyaddress", [0, True])):
            status, body = self.post(b'{"method":"%s","params":%s,"id":1}' % (method.encode(), json.dumps(params).encode()))
            assert_equal(status, 200, method)
            assert_in(last, body.decode("utf-8", errors="strict"), method)

    def post(self, body):
        """The status and raw body of one request of these bytes to the wallet's endpoint."""
        connection = http.client.HTTPConnection("127.0.0.1", self.node.rpc_port, timeout=scaled(30))
        try:
            connection.request("POST", "/wallet/w", body, {"Authorization": f"Basic {self.auth}", "Content-Type": "application/json"})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def post_label(self, label_bytes):
        """getnewaddress with a label of these bytes, as they stand between the quotes."""
        status, body = self.post(b'{"method":"getnewaddress","params":["' + label_bytes + b'"],"id":1}')
        return status, json.loads(body)


if __name__ == "__main__":
    TextUTF8Test().main()
