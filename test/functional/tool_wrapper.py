#!/usr/bin/python3
"""zeltar, the wrapper: it execs the program its command word names, found in a bin/libexec layout
or on PATH, with the arguments whole; its texts, exit statuses and launch errors."""
import os
import re
import shutil
import stat
import subprocess

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, scaled

# Prints the path it was run under, its process id, its arguments bracketed and the files it
# inherited, then ends with a status of its own.
SCRIPT = """#!/bin/sh
printf 'path %s\\n' "$0"
printf 'pid %s\\n' "$$"
for arg in "$@"; do printf '[%s]\\n' "$arg"; done
for fd in /proc/$$/fd/*; do printf 'fd %s\\n' "$(readlink "$fd")"; done
exit 7
"""


class WrapperTest(FunctionalTest):
    def run_test(self):
        self.home = os.path.join(self.tmpdir, "home")
        os.makedirs(self.home)
        self.installed_layout()
        self.launch_errors()
        self.started_by_search()
        self.texts()
        self.built_programs()

    def layout(self, name, scripts):
        """<tmp>/<name>/bin/zeltar, a copy of the built wrapper, and the scripts at the places given."""
        root = os.path.join(self.tmpdir, name)
        os.makedirs(os.path.join(root, "bin"))
        wrapper = os.path.join(root, "bin", "zeltar")
        shutil.copy(self.wrapper_binary, wrapper)
        for place in scripts:
            self.script(os.path.join(root, place))
        return root, wrapper

    def script(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(SCRIPT)
        os.chmod(path, 0o755)

    def run(self, argv, path_dirs=()):
        env = {"HOME": self.home, "PATH": os.pathsep.join(list(path_dirs) + ["/usr/bin", "/bin"]), "QT_QPA_PLATFORM": "offscreen"}
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        out, err = process.communicate(timeout=scaled(60))
        return process.pid, process.returncode, out, err

    def started(self, argv, expected_path, expected_args, path_dirs=()):
        pid, code, out, err = self.run(argv, path_dirs)
        assert_equal((code, err), (7, ""), f"{argv}")
        lines = out.splitlines()
        assert_equal(lines[0], f"path {expected_path}")
        # The same process: the script replaced the wrapper rather than running beside it.
        assert_equal(lines[1], f"pid {pid}")
        assert_equal([line for line in lines[2:] if not line.startswith("fd ")], [f"[{a}]" for a in expected_args], f"{argv}")
        return [line[3:] for line in lines if line.startswith("fd ")]

    def installed_layout(self):
        self.log("programs started from libexec with their arguments whole")
        root, wrapper = self.layout("installed", ["libexec/zeltard", "libexec/zeltar-node", "libexec/zeltar-cli", "bin/zeltard"])
        libexec = os.path.join(root, "libexec")
        self.started([wrapper, "node", "-printtoconsole"], f"{libexec}/zeltard", ["-printtoconsole"])
        self.started([wrapper, "rpc", "getblockcount"], f"{libexec}/zeltar-cli", ["-named", "getblockcount"])
        self.started([wrapper, "node", "a b", "", "-v", "*", "$HOME"], f"{libexec}/zeltard", ["a b", "", "-v", "*", "$HOME"])
        self.started([wrapper, "-m", "node"], f"{libexec}/zeltar-node", [])

        datadir = os.path.join(root, "data")
        os.makedirs(datadir)
        conf = os.path.join(datadir, "zeltar.conf")
        with open(conf, "w") as f:
            f.write("ipcbind=unix\n")
        fds = self.started([wrapper, "node", f"-datadir={datadir}"], f"{libexec}/zeltar-node", [f"-datadir={datadir}"])
        # The configuration the decision read is closed before the exec.
        assert_not_in(conf, fds)
        self.started([wrapper, "-M", "node", f"-datadir={datadir}"], f"{libexec}/zeltard", [f"-datadir={datadir}"])

    def launch_errors(self):
        self.log("launch errors")
        root, wrapper = self.layout("errors", ["bin/daemon/zeltard", "bin/zeltard"])
        denied = os.path.join(root, "libexec", "zeltard")
        self.script(denied)
        os.chmod(denied, 0o644)
        assert_equal(self.run([wrapper, "node"])[1:],
                     (1, "", f"Error: execvp failed to execute '{denied}': Permission denied\nTry '{wrapper} --help' for more information.\n"))
        # Started through a path: PATH is not searched even when it holds the program.
        path_dir = os.path.join(root, "path")
        self.script(os.path.join(path_dir, "zeltar-wallet"))
        missing = os.path.join(root, "bin", "zeltar-wallet")
        assert_equal(self.run([wrapper, "wallet"], [path_dir])[1:],
                     (1, "", f"Error: execvp failed to execute '{missing}': No such file or directory\nTry '{wrapper} --help' for more information.\n"))
        assert_equal(self.run([wrapper, "node", "-regtest", "-testnet"])[1:],
                     (1, "", "Error: Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.\n"
                             f"Try '{wrapper} --help' for more information.\n"))

    def started_by_search(self):
        self.log("a wrapper found on PATH looks there too")
        root, wrapper = self.layout("search", [])
        path_dir = os.path.join(root, "path")
        self.script(os.path.join(path_dir, "zeltar-cli"))
        bin_dir = os.path.dirname(wrapper)
        # The script sees the file execvp found; its argument zero was the bare name.
        self.started(["zeltar", "rpc", "-regtest", "getblockcount"], f"{path_dir}/zeltar-cli", ["-named", "-regtest", "getblockcount"],
                     [bin_dir, path_dir])
        assert_equal(self.run(["zeltar", "wallet"], [bin_dir])[1:],
                     (1, "", "Error: execvp failed to execute 'zeltar-wallet': No such file or directory\nTry 'zeltar --help' for more information.\n"))

    def texts(self):
        self.log("usage, version and option errors")
        _, code, out, err = self.run([self.wrapper_binary])
        assert_equal((code, err), (1, ""))
        assert out.startswith("Usage: zeltar [OPTIONS] COMMAND...\n\nOptions:\n"), out
        assert out.endswith("\n\nRun 'zeltar help' to see additional commands (e.g. for testing and debugging).\n"), out
        _, code, out, err = self.run([self.wrapper_binary, "help", "node"])
        assert_equal((code, err), (0, ""))
        assert_in("\nAdditional less commonly used commands:\n", out)
        _, code, out, err = self.run([self.wrapper_binary, "-v", "node"])
        assert_equal((code, err), (0, ""))
        daemon = subprocess.run([self.binary, "-version"], capture_output=True, text=True, timeout=60).stdout
        version = re.match(r"Zeltar daemon version (v\S+) zeltard\n", daemon).group(1)
        assert out.startswith(f"Zeltar version {version}\n"), out
        assert_in("Copyright (C) ", out)
        _, code, out, err = self.run([self.wrapper_binary, "tx"])
        assert_equal((code, out), (1, ""))
        assert_equal(err, f"Error: Unrecognized command: 'tx'\nTry '{self.wrapper_binary} --help' for more information.\n")

    def built_programs(self):
        self.log("the programs of one build, from its tree and from an installed prefix")
        build_bin = os.path.dirname(os.path.abspath(self.wrapper_binary))
        # A build without the GUI (the sanitizer builds) has the other three.
        programs = {"zeltard", "zeltar-cli", "zeltar"} | ({"zeltar-qt"} if os.path.exists(os.path.join(build_bin, "zeltar-qt")) else set())
        prefix = os.path.join(self.tmpdir, "prefix")
        install = subprocess.run(["cmake", "--install", os.path.dirname(build_bin), "--prefix", prefix],
                                 capture_output=True, text=True, timeout=scaled(120))
        assert_equal(install.returncode, 0, install.stdout + install.stderr)
        assert_equal(set(os.listdir(os.path.join(prefix, "bin"))), programs)
        for bin_dir in (build_bin, os.path.join(prefix, "bin")):
            wrapper = os.path.join(bin_dir, "zeltar")
            commands = ["node"] + (["gui"] if "zeltar-qt" in programs else [])
            for command in commands:
                _, code, out, err = self.run([wrapper, command, "-version"])
                assert_equal(code, 0, f"{wrapper} {command} -version: {err}")
                assert_in(" version v", out)


if __name__ == "__main__":
    WrapperTest().main()
