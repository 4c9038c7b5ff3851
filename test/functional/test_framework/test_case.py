"""The frame of one functional test: temporary directory, nodes, clean-up or a kept directory."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

from .node import TestNode


def default_binary():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, "..", "..", "..", "build", "src", "zeltard"))


# The service user (nobody) that tests run as root start the node as.
SERVICE_UID = SERVICE_GID = 65534


class FunctionalTest:
    def __init__(self):
        self.nodes = []

    def run_test(self):
        raise NotImplementedError

    def add_node(self, extra_args=None, name=None):
        datadir = os.path.join(self.tmpdir, name or f"node{len(self.nodes)}")
        node = TestNode(self.binary, datadir, extra_args)
        node.cli_binary = self.cli_binary
        self.nodes.append(node)
        return node

    def node_with_stored_wallet(self, addresses=1):
        """A started node on a wallet directory of its own that holds the wallet "w", made with that
        many addresses handed out and unloaded again: (node, wallet directory, its data file, the addresses)."""
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        node = self.add_node([f"-walletdir={wallet_dir}"])
        node.start_and_wait()
        node.rpc("createwallet", ["w"])
        handed_out = [node.rpc("getnewaddress", wallet="w") for _ in range(addresses)]
        node.rpc("unloadwallet", ["w"])
        return node, wallet_dir, os.path.join(wallet_dir, "w", "wallet.dat"), handed_out

    def service_node(self, name):
        """A node for the service user, its data directory that user's: (node, the run-as arguments
        of its starts), or None when a folder above the test's is closed to other users. Run as root."""
        # mkdtemp made the test's folder owner-only: the service user must reach its data directory.
        os.chmod(self.tmpdir, 0o755)
        node = self.add_node(name=name)
        os.chown(node.datadir, SERVICE_UID, SERVICE_GID)
        probe = subprocess.run(["/usr/bin/test", "-w", node.datadir], user=SERVICE_UID, group=SERVICE_GID, extra_groups=[])
        if probe.returncode != 0:
            return None
        return node, {"user": SERVICE_UID, "group": SERVICE_GID, "extra_groups": []}

    def node_with_miner(self, extra_args=None, blocks=110):
        """A started node on a wallet directory of its own (self.wallet_dir) whose wallet "miner" holds
        the coinbases of that many blocks: the node, also self.node."""
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        node = self.node = self.add_node([f"-walletdir={self.wallet_dir}"] + list(extra_args or []))
        node.start_and_wait()
        node.rpc("createwallet", ["miner"])
        node.generate(blocks, address=node.rpc("getnewaddress", wallet="miner"))
        return node

    def log(self, text):
        print(f"{type(self).__name__}: {text}", flush=True)

    def main(self):
        parser = argparse.ArgumentParser()
        parser.add_argument("--zeltard", default=os.environ.get("ZELTARD", default_binary()))
        parser.add_argument("--zeltar-cli", default=os.environ.get("ZELTAR_CLI"),
                            help="path of zeltar-cli (default: beside zeltard)")
        parser.add_argument("--zeltar-qt", default=os.environ.get("ZELTAR_QT"), help="path of zeltar-qt, for the GUI tests")
        parser.add_argument("--zeltar", default=os.environ.get("ZELTAR"),
                            help="path of the zeltar wrapper (default: beside zeltard)")
        parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
        options = parser.parse_args()
        self.binary = os.path.abspath(options.zeltard)
        self.cli_binary = os.path.abspath(options.zeltar_cli or os.path.join(os.path.dirname(self.binary), "zeltar-cli"))
        self.qt_binary = os.path.abspath(options.zeltar_qt) if options.zeltar_qt else None
        self.wrapper_binary = os.path.abspath(options.zeltar or os.path.join(os.path.dirname(self.binary), "zeltar"))
        self.tmpdir = tempfile.mkdtemp(prefix=f"zeltar_{type(self).__name__}_")
        ok = False
        try:
            self.run_test()
            ok = True
        except Exception:
            traceback.print_exc()
        finally:
            for node in self.nodes:
                if node.process is not None and node.process.poll() is None:
                    node.process.kill()
                    node.process.wait()
        if ok and not options.keep:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            print(f"{type(self).__name__}: passed", flush=True)
            sys.exit(0)
        if not ok:
            for node in self.nodes:
                print(f"===== {node.debug_log_path} =====\n{node.log_text()}", file=sys.stderr)
                if node.stderr:
                    print(f"===== standard error of {node.datadir} =====\n{node.stderr}", file=sys.stderr)
            print(f"{type(self).__name__}: FAILED; directory kept: {self.tmpdir}", file=sys.stderr, flush=True)
        sys.exit(0 if ok else 1)
