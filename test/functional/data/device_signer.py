#!/usr/bin/python3
"""A signer program that acts as a signing device whose keys are those of a wallet on a test node.
It reads device.json beside itself: "rpc_port", "cookie" (the node's cookie file), "wallet" (the
device's wallet), "fingerprint", "receive" and "internal" (the descriptors the device reports).
Each run appends its argument words to argv.jsonl beside itself."""
import base64
import http.client
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def device_call(device, method, params):
    with open(device["cookie"], encoding="utf-8") as f:
        auth = base64.b64encode(f.read().strip().encode()).decode()
    connection = http.client.HTTPConnection("127.0.0.1", device["rpc_port"], timeout=60)
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    connection.request("POST", "/wallet/" + device["wallet"], body, {"Authorization": f"Basic {auth}"})
    reply = json.loads(connection.getresponse().read())
    connection.close()
    if reply.get("error"):
        raise SystemExit(json.dumps({"error": reply["error"]["message"]}))
    return reply["result"]


def main():
    with open(os.path.join(HERE, "device.json"), encoding="utf-8") as f:
        device = json.load(f)
    with open(os.path.join(HERE, "argv.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(sys.argv[1:]) + "\n")
    words = [w for w in sys.argv[1:] if w]
    if "enumerate" in words:
        print(json.dumps([{"fingerprint": device["fingerprint"], "model": "test device"}]))
    elif "getdescriptors" in words:
        print(json.dumps({"receive": device["receive"], "internal": device["internal"]}))
    elif "--stdin" in words:
        command, psbt = sys.stdin.read().split()
        assert command == "signtx"
        signed = device_call(device, "walletprocesspsbt", [psbt, True, "ALL", True, False])
        print(json.dumps({"psbt": signed["psbt"]}))
    else:
        print(json.dumps({"error": f"unexpected call {words}"}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
