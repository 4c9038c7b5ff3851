"""strace attached to a running node, to make one of its system calls on one path slow or fatal:
the way the wallet tests widen a race's window or kill the node at an exact moment."""
import os
import shutil
import subprocess

from .util import TestFailure, scaled, wait_until

RENAMES = "rename,renameat,renameat2"
# Every file sync: slowed, they hold a copy under its temporary name long enough to act on it.
SYNCS = "fsync,fdatasync"


def traced(pid):
    """Every thread of the process is under a tracer."""
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/status", encoding="ascii") as f:
                if "TracerPid:\t0\n" in f.read():
                    return False
    except FileNotFoundError:
        return False
    return True


def with_injection(node, path, inject, action, syscalls=RENAMES):
    """Runs action() while strace injects inject (e.g. "delay_enter=3000000", or
    "error=EIO:signal=KILL:when=1") into the node's syscalls on path (every one of them when path
    is None); action's result. strace matches a rename by its first path only."""
    if shutil.which("strace") is None:
        raise TestFailure("strace is needed to reach an exact moment (contrib/install-deps.sh installs it)")
    pid = node.process.pid
    selected = [] if path is None else ["-P", path]
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", os.devnull, "-p", str(pid), *selected, "-e", f"trace={syscalls}",
                               "-e", f"inject={syscalls}:{inject}"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: traced(pid) or tracer.poll() is not None, 60, "strace to attach to every thread")
        if tracer.poll() is not None:
            raise TestFailure(f"strace could not attach: {tracer.stderr.read()}")
        return action()
    finally:
        if tracer.poll() is None:
            tracer.terminate()
        tracer.wait(timeout=scaled(60))
