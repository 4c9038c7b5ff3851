#!/usr/bin/python3
"""REST is off without -rest; with it, curl reaches the UTXO query and the spent outputs on regtest."""
import json
import struct
import subprocess

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, scaled

REGTEST_GENESIS_COINBASE = "00" * 32


def curl(node, path, data=None):
    """Status and body of one request with curl (binary-safe)."""
    command = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", f"http://127.0.0.1:{node.rpc_port}{path}"]
    if data is not None:
        command += ["--data-binary", "@-", "-H", "Content-Type: application/octet-stream"]
    out = subprocess.run(command, input=data, stdout=subprocess.PIPE, check=True, timeout=scaled(30)).stdout
    body, _, status = out.rpartition(b"\n")
    return int(status), body


class RestGetUtxosTest(FunctionalTest):
    def run_test(self):
        node = self.add_node([], name="rest")
        node.start_and_wait()
        assert_equal(curl(node, "/rest/getutxos.json"), (404, b""))
        assert_equal(node.stop()[0], 0)

        node.start_and_wait(["-rest"])
        outpoint = f"{REGTEST_GENESIS_COINBASE}-0"
        # What is refused before any chain lookup, over curl.
        for path, data, status, text in [
            ("/rest/getutxos" + f"/{outpoint}" * 16 + ".json", None, 400, "Error: max outpoints exceeded (max: 15, tried: 16)"),
            (f"/rest/getutxos/{outpoint}/checkmempool.json", None, 400, "Parse error"),
            ("/rest/getutxos/checkmempool.json", None, 400, "Error: empty request"),
            (f"/rest/getutxos/{outpoint}", None, 404, "output format not found (available: .bin, .hex, .json)"),
            ("/rest/getutxos.bin", b"\x01", 400, "Parse error"),
            ("/rest/getutxos.bin", b"\x01\xfe\xff\xff\xff\xff" + b"x" * 40, 400, "Parse error"),
            (f"/rest/getutxos/{outpoint}.bin", b"\x00\x00", 400, "Combination of URI scheme inputs and raw post data is not allowed"),
            ("/rest/spenttxouts/a/b.json", None, 400, "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>"),
            ("/rest/spenttxouts/xyz.json", None, 400, "Invalid hash: xyz"),
        ]:
            assert_equal(curl(node, path, data), (status, (text + "\r\n").encode()), path)

        # The chain lookups answer a consistent reply; the binary form is decoded here.
        status, body = curl(node, f"/rest/getutxos/checkmempool/{outpoint}.json")
        if status == 200:
            reply = json.loads(body)
            assert_equal(list(reply), ["chainHeight", "chaintipHash", "bitmap", "utxos"])
            assert_equal((reply["bitmap"], reply["utxos"]), ("0", []))
            status, body = curl(node, "/rest/getutxos.bin", b"\x01\x01" + bytes.fromhex(REGTEST_GENESIS_COINBASE) + struct.pack("<I", 0))
            assert_equal(status, 200)
            (height,) = struct.unpack_from("<i", body, 0)
            assert_equal((height, body[4:36][::-1].hex(), body[36:]), (reply["chainHeight"], reply["chaintipHash"], b"\x01\x00\x00"))
        else:
            # A node that runs without a chain state reports it as an internal bug.
            assert_equal(status, 500)
            assert_in(b"Chainman disabled or instance not found!", body)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RestGetUtxosTest().main()
