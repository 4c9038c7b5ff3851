#!/usr/bin/python3
"""What doc/running.md, doc/wallets.md and the README tell an operator, run on regtest nodes and
compared with the texts the documents quote:
- the systemd unit of doc/running.md: systemd-analyze finds nothing to say about it (when
  installed), its ExecStart runs as written in a data directory whose zeltar.conf selects regtest,
  as an unprivileged user without a home when the test runs as root, prints nothing on standard
  output, answers the documented zeltar-cli call and ends with status 0 on SIGTERM;
- the pruning refusals, the start without -prune after blocks were deleted, and which pruning
  fields getblockchaininfo shows;
- -blocksdir on regtest, and that a stop with -persistmempool=0 writes no mempool.dat while
  savemempool does;
- a kill: the restart connects the blocks stored after the last write and logs it as quoted;
  reindex=1 kept in zeltar.conf warns as quoted;
- where the wallets are: a network folder made by hand holds them itself, a wallets/ folder made
  there afterwards hides them, a top-level wallet.dat is the unnamed wallet, and a relative backup
  path is the node's, not the client's;
- the README's port refusal and its refusal of a network option in the configuration's top section,
  and its cookie cause of the HTTP server's start error;
- which of the node's own files a link at its name stops the start for (peers.dat) and which are
  only skipped (mempool.dat, and savemempool's refusal), as quoted;
- the prepared PID file and cookie made by the documented install lines (when run as root), and the
  refusal of a prepared cookie others may read;
- a log reader on a FIFO that stops reading holds the node once the pipe is full, and lets it go on
  when it reads again;
- zeltar-qt on the data directory of a running zeltard (when zeltar-qt is built)."""
import fcntl
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess

from test_framework.node import OFFLINE_ARGS, RPC_IN_WARMUP, HTTPStatusError, RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, free_port, scaled, wait_until

F_SETPIPE_SZ = 1031
TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def read_doc(name):
    with open(os.path.join(TOP, name), encoding="utf-8") as f:
        return f.read()


def flat(text):
    return " ".join(text.split())


def assert_quoted(message, doc, name, places=()):
    """The program's message, with its actual values written as the document's placeholders, is
    quoted in the document."""
    shown = flat(message)
    for value, placeholder in places:
        shown = shown.replace(value, placeholder)
    if shown not in flat(doc):
        raise TestFailure(f"{name} does not quote the program's text: {shown!r}")


def error_lines(stderr):
    return [line[len("Error: "):] for line in stderr.splitlines() if line.startswith("Error: ")]


class DocsRunningTest(FunctionalTest):
    def run_test(self):
        self.running = read_doc("doc/running.md")
        self.wallets = read_doc("doc/wallets.md")
        self.readme = read_doc("README.md")
        self.check_service_unit()
        self.check_pruning()
        self.check_blocks_dir_and_mempool_file()
        self.check_after_kill()
        self.check_wallet_folder()
        self.check_readme_refusals()
        self.check_links_at_own_files()
        self.check_prepared_files()
        self.check_stalled_log_reader()
        self.check_gui_beside_daemon()

    def check_service_unit(self):
        section = self.running.split("\n## As a systemd service\n", 1)[1].split("\n## ", 1)[0]
        (unit,) = re.findall(r"```ini\n(.*?)```", section, re.S)
        (exec_start,) = re.findall(r"^ExecStart=(.*)$", unit, re.M)
        words = shlex.split(exec_start)
        assert_equal(words[0], "/usr/local/bin/zeltard", "the unit's program")
        datadirs = [w.split("=", 1)[1] for w in words if w.startswith("-datadir=")]
        assert_equal(len(datadirs), 1, "the unit's -datadir")
        (cli_line,) = re.findall(r"`sudo -u \S+ (zeltar-cli [^`]+)`", flat(section))

        datadir = os.path.join(self.tmpdir, "service")
        os.makedirs(datadir, mode=0o700)
        rpc_port, p2p_port = free_port(), free_port()
        with open(os.path.join(datadir, "zeltar.conf"), "w", encoding="utf-8") as f:
            f.write("regtest=1\n[regtest]\n" + f"rpcport={rpc_port}\nport={p2p_port}\nbind=127.0.0.1:{p2p_port}\n" +
                    "".join(arg[1:] + "\n" for arg in OFFLINE_ARGS))

        def here(text):
            return text.replace("/usr/local/bin/zeltard", self.binary).replace(datadirs[0], datadir)

        analyze = shutil.which("systemd-analyze")
        if analyze:
            unit_path = os.path.join(self.tmpdir, "zeltard.service")
            with open(unit_path, "w", encoding="utf-8") as f:
                f.write(here(unit))
            finished = subprocess.run([analyze, "verify", unit_path], capture_output=True, text=True, timeout=scaled(60))
            assert_equal((finished.returncode, finished.stderr), (0, ""), "systemd-analyze verify")
        else:
            self.log("no systemd-analyze here: the unit's lines are not verified")

        # As User= would: another user, no home; the data directory is that user's.
        as_user = {}
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chmod(self.tmpdir, 0o711)
            for root, _, files in os.walk(datadir):
                for name in [root] + [os.path.join(root, f) for f in files]:
                    os.chown(name, nobody.pw_uid, nobody.pw_gid)
            as_user = {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": []}
        env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(self.tmpdir, "no-home")}
        cli = shlex.split(here(cli_line))
        cli[0] = self.cli_binary
        service = subprocess.Popen(shlex.split(here(exec_start)), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=env, **as_user)
        try:
            def answered():
                if service.poll() is not None:
                    raise TestFailure(f"the unit's node ended with {service.returncode}: {service.stderr.read()}")
                return subprocess.run(cli, capture_output=True, text=True, env=env, timeout=scaled(60), **as_user).returncode == 0

            wait_until(answered, 120, "the unit's node to answer the documented zeltar-cli call")
            finished = subprocess.run(cli, capture_output=True, text=True, env=env, timeout=scaled(60), **as_user)
            assert_equal(json.loads(finished.stdout)["chain"], "regtest")
            service.send_signal(signal.SIGTERM)
            out, err = service.communicate(timeout=scaled(60))
        finally:
            if service.poll() is None:
                service.kill()
                service.wait()
        assert_equal((service.returncode, out), (0, ""), f"exit status and standard output after SIGTERM; standard error: {err}")
        with open(os.path.join(datadir, "regtest", "debug.log"), encoding="utf-8") as f:
            assert_in("Shutdown done", f.read())

    def check_pruning(self):
        node = self.add_node(name="prune")
        for args in (["-prune=549"], ["-prune=550", "-txindex"]):
            code, _, err = node.run_to_exit(args)
            assert_equal(code, 1, f"{args}: {err}")
            assert_quoted(error_lines(err)[0], self.running, "doc/running.md")
        node.start_and_wait(["-prune=1", "-fastprune"])
        node.rpc("generatetodescriptor", [600, "raw(51)"], timeout=240)
        pruned_to = node.rpc("pruneblockchain", [300])
        info = node.rpc("getblockchaininfo")
        assert_equal((info["pruned"], info["pruneheight"]), (True, pruned_to + 1))
        for key in ("pruned", "pruneheight", "automatic_pruning", "prune_target_size"):
            assert_in(f'"{key}"', self.running)
        # Manual pruning names no target; automatic pruning does.
        assert_equal((info["automatic_pruning"], "prune_target_size" in info), (False, False))
        assert_in('`-prune=1` shows "automatic_pruning": false', flat(self.running))
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(["-prune=550", "-fastprune"])
        info = node.rpc("getblockchaininfo")
        assert_equal((info["automatic_pruning"], info["prune_target_size"]), (True, 550 << 20))
        assert_equal(node.stop()[0], 0)
        code, _, err = node.run_to_exit()
        assert_equal(code, 1, err)
        assert_quoted(error_lines(err)[0], self.running, "doc/running.md")

    def check_blocks_dir_and_mempool_file(self):
        """-blocksdir on a test network, and which runs write mempool.dat."""
        blocks_dir = os.path.join(self.tmpdir, "other-disk")
        os.makedirs(blocks_dir)
        assert_in("`<dir>/<network>/blocks` on a test network (`<dir>/regtest/blocks`", flat(self.running))
        node = self.add_node(name="blocksdir")
        node.start_and_wait([f"-blocksdir={blocks_dir}", "-persistmempool=0"])
        node.rpc("generatetodescriptor", [1, "raw(51)"])
        assert_equal(os.path.isfile(os.path.join(blocks_dir, "regtest", "blocks", "blk00000.dat")), True, "block file under <dir>/regtest/blocks")
        assert_equal(os.path.exists(os.path.join(blocks_dir, "blocks")), False, "nothing in <dir>/blocks on regtest")
        mempool_file = os.path.join(node.net_dir, "mempool.dat")
        assert_equal(node.stop()[0], 0)
        assert_equal(os.path.exists(mempool_file), False, "a stop with -persistmempool=0 writes no mempool.dat")
        assert_in("`mempool.dat` at a clean stop (not with `-persistmempool=0`) and by `savemempool`", flat(self.running))
        node.start_and_wait([f"-blocksdir={blocks_dir}", "-persistmempool=0"])
        node.wait_for_mempool_load()
        assert_equal(node.rpc("savemempool")["filename"], mempool_file)
        assert_equal(os.path.isfile(mempool_file), True, "savemempool writes mempool.dat")
        assert_equal(node.stop()[0], 0)

    def check_after_kill(self):
        node = self.add_node(name="kill")
        node.start_and_wait()
        node.rpc("generatetodescriptor", [20, "raw(51)"])
        assert_equal(node.stop()[0], 0)
        node.start_and_wait()
        tip = node.rpc("generatetodescriptor", [30, "raw(51)"])[-1]
        node.kill()
        # The blocks stored after the clean stop's write come back from the block files.
        mark = node.log_mark()
        node.start_and_wait()
        assert_equal((node.rpc("getblockcount"), node.rpc("getbestblockhash")), (50, tip))
        added = next(line for line in node.log_since(mark).splitlines() if "blocks stored after the block index" in line)
        assert_quoted(added.split("Z ", 1)[1], self.running, "doc/running.md", [("30", "<n>")])
        assert_equal(node.stop()[0], 0)

        # Kept in zeltar.conf, the option rebuilds at every start, with a warning.
        quoted = re.search(r'"(reindex=1 is set [^"]*?) …"', flat(self.running))
        with open(os.path.join(node.datadir, "zeltar.conf"), "w", encoding="utf-8") as f:
            f.write("reindex=1\n")
        mark = node.log_mark()
        node.start_and_wait()
        assert_in(f"[warning] {quoted.group(1)}", node.log_since(mark))
        wait_until(lambda: node.rpc("getblockcount") == 50, 60, "the rebuilt chain")
        assert_equal(node.stop()[0], 0)

    def check_wallet_folder(self):
        node = self.add_node(["-keypool=10"], name="wallets")
        net_dir = node.net_dir
        # Made by hand, as for a zeltar.conf: the wallets sit in the folder itself.
        os.makedirs(net_dir)
        node_cwd = os.path.join(self.tmpdir, "node-cwd")
        client_cwd = os.path.join(self.tmpdir, "client-cwd")
        os.makedirs(node_cwd)
        os.makedirs(client_cwd)
        node.start_and_wait(cwd=node_cwd)
        assert_in(f"Using wallet directory {net_dir}\n", node.log_text())
        assert_quoted(f"Using wallet directory {net_dir}", self.wallets, "doc/wallets.md", [(net_dir, "<dir>")])
        node.rpc("createwallet", ["w"])
        assert os.path.isfile(os.path.join(net_dir, "w", "wallet.dat"))
        # A relative backup path is the node's.
        finished = subprocess.run([self.cli_binary, "-regtest", f"-datadir={node.datadir}", f"-rpcport={node.rpc_port}",
                                   "-rpcwallet=w", "backupwallet", "w.bak"], cwd=client_cwd, capture_output=True, text=True,
                                  timeout=scaled(60))
        assert_equal(finished.returncode, 0, finished.stderr)
        assert os.path.isfile(os.path.join(node_cwd, "w.bak")) and not os.path.exists(os.path.join(client_cwd, "w.bak"))
        assert_equal(node.stop()[0], 0)

        # A wallets/ folder made afterwards hides them.
        os.makedirs(os.path.join(net_dir, "wallets"))
        mark = node.log_mark()
        node.start_and_wait(["-wallet=w"])
        warning = next(line for line in node.log_since(mark).splitlines() if "Skipping -wallet" in line)
        missing = os.path.join(net_dir, "wallets", "w")
        assert_quoted(warning.split("[warning] ", 1)[1], self.wallets, "doc/wallets.md",
                      [(missing, "<dir>/wallets/<name>")])
        assert_equal((node.rpc("listwallets"), node.rpc("listwalletdir")), ([], {"wallets": []}))
        assert_equal(node.stop()[0], 0)

        # A wallet.dat at the top of the wallet directory is the unnamed wallet.
        shutil.copy(os.path.join(node_cwd, "w.bak"), os.path.join(net_dir, "wallets", "wallet.dat"))
        os.remove(os.path.join(net_dir, "settings.json"))
        node.start_and_wait()
        assert_equal(node.rpc("listwallets"), [""])
        code, out, err = node.cli('-rpcwallet=', "getwalletinfo")
        assert_equal((code, json.loads(out)["walletname"]), (0, ""), err)
        assert_equal(node.stop()[0], 0)

    def check_readme_refusals(self):
        node = self.add_node(name="refusals")
        # Without -bind the node also takes the peer port + 1, which the RPC port may not be.
        quoted = re.search(r'\("(-rpcport=(\d+) is the port[^"]*)"\)', flat(self.readme))
        own_ports = [a for a in node.args() if not a.startswith(("-bind=", "-port=", "-rpcport="))]
        finished = subprocess.run(own_ports + [f"-port={int(quoted.group(2)) - 1}", f"-rpcport={quoted.group(2)}"],
                                  capture_output=True, text=True, timeout=scaled(60))
        assert_equal(finished.returncode, 1, finished.stderr)
        assert_equal(error_lines(finished.stderr), [quoted.group(1)])

        # A network option above every section: refused for regtest unless the command line sets it too.
        with open(os.path.join(node.datadir, "zeltar.conf"), "w", encoding="utf-8") as f:
            f.write(f"port={free_port()}\n")
        without_port = [a for a in node.args() if not a.startswith("-port=")]
        finished = subprocess.run(without_port, capture_output=True, text=True, timeout=scaled(60))
        assert_equal(finished.returncode, 1, finished.stderr)
        assert_quoted(error_lines(finished.stderr)[0], self.readme, "README.md")
        node.start_and_wait()
        assert_equal(node.stop()[0], 0)

    def check_links_at_own_files(self):
        node = self.add_node(name="links")
        node.start_and_wait()
        assert_equal(node.stop()[0], 0)
        elsewhere = os.path.join(self.tmpdir, "links-elsewhere")
        with open(elsewhere, "wb") as f:
            f.write(b"kept")
        mempool = os.path.join(node.net_dir, "mempool.dat")
        os.remove(mempool)
        os.symlink(elsewhere, mempool)
        mark = node.log_mark()
        node.start_and_wait()
        node.wait_for_mempool_load()
        (line,) = [line for line in node.log_since(mark).splitlines() if "Failed to open mempool file" in line]
        assert_quoted(line.split(" ", 1)[1], self.running, "doc/running.md", [(mempool, "<path>")])
        code, message = node.rpc_error("savemempool")
        assert_equal(code, -1)
        assert_quoted(message, self.running, "doc/running.md")
        assert_equal(node.stop()[0], 0)
        assert_equal(os.path.islink(mempool), True, "the link at mempool.dat after the stop")
        os.remove(mempool)
        peers = os.path.join(node.net_dir, "peers.dat")
        os.remove(peers)
        os.symlink(elsewhere, peers)
        code, _, err = node.run_to_exit(timeout=60)
        assert_equal(code, 1, err)
        # The document quotes the error up to its reason; the advice after it follows.
        assert_quoted(error_lines(err)[0].split(").", 1)[0] + ")", self.running, "doc/running.md")
        os.remove(peers)

        # The README's other cause of the HTTP server's start error.
        cookie = os.path.join(node.net_dir, ".cookie")
        os.symlink(elsewhere, cookie)
        code, _, err = node.run_to_exit(timeout=60)
        assert_equal(code, 1, err)
        http_text = "Unable to start HTTP server. See debug log for details."
        (error,) = error_lines(err)
        assert error.startswith(http_text + " "), error
        assert_quoted(error[len(http_text) + 1:], self.readme, "README.md", [(cookie, "<path>")])
        os.remove(cookie)
        with open(elsewhere, "rb") as f:
            assert_equal(f.read(), b"kept", "the file behind the links")

    def check_prepared_files(self):
        if os.geteuid() != 0:
            self.log("not root: the prepared PID file and cookie of doc/running.md are not made for another user")
            return
        lines = re.findall(r"^install -o zeltar .*$", self.running, re.M)
        assert_equal(len(lines), 2, "the install lines")
        nobody = pwd.getpwnam("nobody")
        os.chmod(self.tmpdir, 0o711)
        run = os.path.join(self.tmpdir, "run")
        os.mkdir(run, 0o755)
        node = self.add_node(name="prepared")
        os.chown(node.datadir, nobody.pw_uid, nobody.pw_gid)
        as_user = {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": []}

        def install(line):
            words = shlex.split(line.replace("/run/", run + "/"))
            words[2] = "nobody"
            subprocess.run(words, check=True, timeout=scaled(60))
            return words[-1]

        pid_path, cookie_path = [install(line) for line in lines]
        args = [f"-pid={pid_path}", f"-rpccookiefile={cookie_path}"]

        class PreparedNode(type(node)):
            cookie_path = property(lambda self: cookie_path)
        node.__class__ = PreparedNode
        node.start_and_wait(args, **as_user)
        with open(cookie_path, encoding="utf-8") as f:
            assert f.read().startswith("__cookie__:"), "the prepared cookie"
        assert_equal(os.stat(cookie_path).st_mode & 0o777, 0o600, "the prepared cookie's mode")
        assert_equal(node.cli(f"-rpccookiefile={cookie_path}", "getblockcount")[:2], (0, "0\n"))
        assert_equal(node.stop()[0], 0)
        # Without -m 0600 install makes the file 0755: refused, as quoted.
        os.remove(cookie_path)
        install(lines[1].replace(" -m 0600", ""))
        code, _, err = node.run_to_exit(args, timeout=60, **as_user)
        assert_equal(code, 1, err)
        message = error_lines(err)[0].split("See debug log for details. ", 1)[1]
        assert_quoted(message, self.running, "doc/running.md", [(cookie_path, "<path>"), ("-o nobody", "-o <user>")])

    def check_stalled_log_reader(self):
        node = self.add_node(name="fifo-log")
        fifo = os.path.join(self.tmpdir, "log.fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            node.start([f"-debuglogfile={fifo}", "-debug=rpc"])
            # A small pipe fills within the start's first lines; the default 64 KiB behaves alike, later.
            fcntl.fcntl(reader, F_SETPIPE_SZ, 4096)

            def waits_in_pipe_write():
                for task in os.listdir(f"/proc/{node.process.pid}/task"):
                    try:
                        with open(f"/proc/{node.process.pid}/task/{task}/wchan", encoding="ascii") as f:
                            if "pipe_write" in f.read():
                                return True
                    except OSError:
                        pass
                return False

            # The collector stops reading: the pipe fills, and the node waits in its next log line.
            wait_until(waits_in_pipe_write, 60, "a thread of the node waiting to write its log")
            try:
                node.call("uptime", timeout=2)
                raise TestFailure("the node answered while its log reader did not read")
            except (TimeoutError, OSError, HTTPStatusError):
                pass
            # Reading again lets it go on.
            def drain_and_answer():
                while True:
                    try:
                        chunk = os.read(reader, 65536)
                    except BlockingIOError:
                        break
                    if not chunk:
                        break
                if node.process.poll() is not None:
                    raise TestFailure(f"the node ended with {node.process.returncode}")
                try:
                    node.call("uptime", timeout=0.5)
                    return True
                except (TimeoutError, OSError, HTTPStatusError):
                    return False
                except RPCError as e:
                    if e.code != RPC_IN_WARMUP:
                        raise
                    return False

            wait_until(drain_and_answer, 120, "the node to answer once its log is read again")
            node.send_signal(signal.SIGTERM)

            def ended():
                try:
                    while os.read(reader, 65536):
                        pass
                except BlockingIOError:
                    pass
                return node.process.poll() is not None

            wait_until(ended, 60, "the node to stop")
            assert_equal(node.wait_for_exit(), 0)
        finally:
            os.close(reader)

    def check_gui_beside_daemon(self):
        qt = self.qt_binary or os.path.join(os.path.dirname(self.binary), "zeltar-qt")
        if not os.path.exists(qt):
            self.log("no zeltar-qt in this build: its start beside zeltard is not checked")
            return
        daemon = self.add_node(name="daemon")
        daemon.start_and_wait()
        home = os.path.join(self.tmpdir, "gui-home")
        os.makedirs(home)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        stderr_path = os.path.join(self.tmpdir, "gui.stderr")
        with open(stderr_path, "w", encoding="utf-8") as stderr:
            gui = subprocess.Popen([qt, "-regtest", f"-datadir={daemon.datadir}", f"-port={free_port()}", "-listen=0"] +
                                   list(OFFLINE_ARGS), env=env, stdout=subprocess.DEVNULL, stderr=stderr)

        def text():
            with open(stderr_path, encoding="utf-8") as f:
                return f.read()

        try:
            wait_until(lambda: gui.poll() is not None or "Cannot obtain a lock" in text(), 60, "zeltar-qt's lock box")
            gui.send_signal(signal.SIGTERM)
            code = gui.wait(timeout=scaled(30))
        finally:
            if gui.poll() is None:
                gui.kill()
                gui.wait()
        assert_equal(code, 1, text())
        (message,) = [line for line in error_lines(text()) if "Cannot obtain a lock" in line]
        assert_quoted(message, self.running, "doc/running.md", [(daemon.net_dir, "<dir>")])
        assert_equal(daemon.stop()[0], 0)


if __name__ == "__main__":
    DocsRunningTest().main()
