#!/usr/bin/python3
"""A signer program for the tests. It is copied into a test's directory and reads its instructions
from reply.json beside itself: "stdout" (the text it prints), "stderr", "exit" (its exit code) and
"sleep" (seconds to wait before answering). Every run appends one JSON line to calls.jsonl beside
itself with its argument words, its standard input, its process id and when it ran."""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    started = time.time()
    stdin = sys.stdin.read()
    with open(os.path.join(HERE, "reply.json"), encoding="utf-8") as f:
        reply = json.load(f)
    time.sleep(reply.get("sleep", 0))
    record = {"argv": sys.argv, "stdin": stdin, "pid": os.getpid(), "started": started, "ended": time.time()}
    # One short append per run: lines of concurrent runs do not interleave.
    with open(os.path.join(HERE, "calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")
    sys.stdout.write(reply.get("stdout", ""))
    sys.stderr.write(reply.get("stderr", ""))
    sys.stdout.flush()
    sys.stderr.flush()
    return reply.get("exit", 0)


if __name__ == "__main__":
    sys.exit(main())
