"""A threaded HTTP server on loopback that records each request and answers from a script."""
import http.server
import threading

from .util import free_port


class RecordedRequest:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # (name, value) pairs in the order received
        self.body = body

    def header(self, name):
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)


class FakeRpcServer:
    """answers: a list of (status, body text), None (never answer) or a function of the recorded
    request giving (status, body text) when it arrives; the last one repeats."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []
        self.port = free_port()
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode("utf-8", errors="replace")
                request = RecordedRequest("POST", self.path, list(self.headers.items()), body)
                with server._lock:
                    server.requests.append(request)
                    index = min(len(server.requests), len(server.answers)) - 1
                    answer = server.answers[index]
                if callable(answer):
                    answer = answer(request)
                if answer is None:
                    server._stopping.wait()
                    return
                status, text = answer
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.httpd.daemon_threads = True
        # The loop sees a shutdown request only between polls: a short poll ends each server at once.
        self._thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.01}, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
