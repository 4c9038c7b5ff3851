#!/usr/bin/python3
"""A stand-in for zeltard that only speaks the harness's side of JSON-RPC, for the harness's own
tests: it takes zeltard's -datadir and -rpcport, answers -28 through a warm-up of its own length,
can write its cookie late (requests with an older cookie get an empty 401, as the node's do), and
exits a chosen time after stop."""
import base64
import json
import os
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def options(argv):
    values = {"warmup": "0", "cookiedelay": "0", "exitdelay": "0"}
    for arg in argv:
        name, _, value = arg.lstrip("-").partition("=")
        values[name] = value
    return values


def main():
    opts = options(sys.argv[1:])
    net_dir = os.path.join(opts["datadir"], "regtest")
    os.makedirs(net_dir, exist_ok=True)
    cookie = f"__cookie__:{secrets.token_hex(16)}"
    state = {"ready_at": None, "authorised": None}

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            if self.headers.get("Authorization") != state["authorised"]:
                return self.answer(401, b"")
            method = request["method"]
            if time.monotonic() < state["ready_at"]:
                error = {"code": -28, "message": "RPC server started"}
                return self.answer(200, json.dumps({"jsonrpc": "2.0", "id": request["id"], "error": error}).encode())
            results = {"uptime": 1, "getrpcinfo": {"active_commands": [], "logpath": ""}, "stop": "Zeltar Core stopping"}
            self.answer(200, json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": results[method]}).encode())
            if method == "stop":
                threading.Timer(float(opts["exitdelay"]), lambda: os._exit(0)).start()

    server = ThreadingHTTPServer(("127.0.0.1", int(opts["rpcport"])), Handler)
    time.sleep(float(opts["cookiedelay"]))
    state["authorised"] = "Basic " + base64.b64encode(cookie.encode()).decode()
    # The warm-up counts from the cookie, the moment a client can first be let in.
    state["ready_at"] = time.monotonic() + float(opts["warmup"])
    with open(os.path.join(net_dir, ".cookie.tmp"), "w", encoding="utf-8") as f:
        f.write(cookie)
    os.replace(os.path.join(net_dir, ".cookie.tmp"), os.path.join(net_dir, ".cookie"))
    server.serve_forever()


if __name__ == "__main__":
    main()
