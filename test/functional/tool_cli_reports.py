#!/usr/bin/python3
"""zeltar-cli's reports -getinfo, -netinfo and -addrinfo against a scripted server and zeltard."""
import json
import os
import pty
import select
import subprocess
import time
import tty

from test_framework.cli import run_cli
from test_framework.fake_rpc_server import FakeRpcServer
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, assert_not_in, free_port, scaled

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "tool_cli_reports")
METHOD_NOT_FOUND = (89, "", "error code: -32601\nerror message:\nMethod not found\n")

# Raw JSON texts, so numbers reach the client exactly as written here.
NETWORK_INFO = ('{"warnings": "", "relayfee": 0.00000100, "localaddresses": [], "timeoffset": 0, "connections": 3, '
                '"connections_in": 1, "connections_out": 2, "version": 310000, "subversion": "/Zlettin:0.3.2/", '
                '"protocolversion": 70016, "localservicesnames": ["NETWORK", "WITNESS", "NETWORK_LIMITED", "P2P_V2"], '
                '"networks": [{"name": "ipv4", "reachable": true, "proxy": "127.0.0.1:9050"}, '
                '{"name": "ipv6", "reachable": true, "proxy": "127.0.0.1:9050"}, '
                '{"name": "onion", "reachable": false, "proxy": "127.0.0.1:9150"}, '
                '{"name": "i2p", "reachable": true, "proxy": ""}, {"name": "cjdns", "reachable": false, "proxy": ""}]}')
CHAIN_INFO = ('{"verificationprogress": 0.5, "difficulty": 4.656542373906925e-10, "headers": 12, "blocks": 10, '
              '"chain": "regtest"}')
WALLET_INFO = '{"keypoolsize": 1000, "walletname": ""}'
BALANCES = '{"mine": {"untrusted_pending": 0.00000000, "trusted": 50.00000000, "immature": 0.00000000}}'


def answer(id, result):
    return f'{{"error": null, "id": {id}, "result": {result}}}'


def failure(id, code, message):
    return f'{{"result": null, "id": {id}, "error": {{"code": {code}, "message": "{message}"}}}}'


def reply(result):
    return (200, answer(1, result))


def batch(*members):
    return (200, "[" + ", ".join(members) + "]")


def getinfo_server(batch_answer, wallets='[""]', balances=None):
    """Answers the -getinfo batch, listwallets, and getbalances by wallet path, however often asked."""
    def respond(request):
        body = json.loads(request.body)
        if isinstance(body, list):
            return batch_answer
        if body["method"] == "listwallets":
            return reply(wallets)
        return (balances or {})[request.path]
    return FakeRpcServer([respond])


def expected(name):
    with open(os.path.join(DATA, name), encoding="utf-8") as f:
        return f.read()


def peers_at(now):
    """getpeerinfo's peers, their times relative to now; one entry is on a network the client does not know."""
    def peer(**members):
        base = {"inbound": False, "connection_type": "outbound-full-relay", "network": "ipv4", "version": 70016,
                "subver": "/Zlettin:0.3.2/", "conntime": now - 600, "last_block": 0, "lastrecv": 0, "lastsend": 0,
                "last_transaction": 0, "kep152_hb_from": False, "kep152_hb_to": False, "servicesnames": ["NETWORK"],
                "transport_protocol_type": "v1", "addr_processed": 0, "addr_relay_enabled": True, "addr_rate_limited": 0}
        base.update(members)
        return {k: v for k, v in base.items() if v is not None}
    # Minute columns are chosen so that a client reading the clock one second later shows the same.
    return [
        peer(id=3, inbound=True, connection_type="inbound", addr="127.0.0.1:50001", pingtime=0.0123,
             servicesnames=["NETWORK", "WITNESS"], transport_protocol_type="v2", lastsend=now - 5, lastrecv=now - 7,
             relaytxes=False, kep152_hb_from=True, addr_relay_enabled=False),
        peer(id=11, inbound=True, connection_type="inbound", network="not_publicly_routable", addr="127.0.0.1:50002",
             minping=0.0005, pingtime=1000, version=0, subver="", servicesnames=[], transport_protocol_type=None,
             conntime=0, addr_processed=12345, addr_rate_limited=1234567, mapped_as=0),
        peer(id=7, addr="192.0.2.7:41617", minping=0.0101, pingtime=0.0209,
             servicesnames=["NETWORK", "WITNESS", "NETWORK_LIMITED", "P2P_V2"], transport_protocol_type="v2",
             conntime=now - 7200, lastsend=now - 1, lastrecv=now - 2, last_transaction=now - 300, last_block=now - 3600,
             kep152_hb_to=True, addr_processed=3, mapped_as=64496),
        peer(id=8, connection_type="block-relay-only", network="ipv6", addr="[2001:db8::8]:41617", minping=0.05,
             pingtime=0.0625, subver="/Zlettin:0.3.1/", servicesnames=["NETWORK", "NETWORK_LIMITED"], conntime=now + 90,
             lastsend=now + 3, lastrecv=now - 4, relaytxes=False, last_block=now - 90, addr_relay_enabled=False),
        peer(id=9, connection_type="manual", addr="127.0.0.1:18444", transport_protocol_type="detecting",
             conntime=now - 30, lastsend=now, lastrecv=now, last_transaction=now - 30, last_block=now - 100),
        {"id": 12, "network": "foo"},
        peer(id=100, inbound=True, connection_type="inbound", network="internal", addr="127.0.0.1:50003", minping=0.002,
             pingtime=0.002, subver="", servicesnames=["WITNESS"], conntime=now - 3000, lastsend=now - 10,
             lastrecv=now - 20, last_transaction=now - 600, last_block=now - 1200, kep152_hb_from=True),
    ]


def dashboard_answer(peers=peers_at, network=NETWORK_INFO):
    """Answers the -netinfo batch with the clock read when the request arrives."""
    def respond(request):
        return batch(answer(1, network), answer(0, json.dumps(peers(int(time.time())))))
    return respond


def assert_dashboard(actual, wanted):
    """Equal texts, except that the send and recv seconds of a listed peer may be one second later."""
    actual_lines, wanted_lines = actual.split("\n"), wanted.split("\n")
    if len(actual_lines) != len(wanted_lines):
        raise TestFailure(f"dashboard\n{actual}\ndiffers from\n{wanted}")
    heading = next((line for line in wanted_lines if line.startswith("<->")), "")
    start = heading.find(" send")
    for got, want in zip(actual_lines, wanted_lines):
        if got == want:
            continue
        seconds_match = start >= 0 and len(got) == len(want) and got[:start] == want[:start] and got[start + 10:] == want[start + 10:]
        if seconds_match:
            for field in (slice(start, start + 5), slice(start + 5, start + 10)):
                a, b = got[field].strip(), want[field].strip()
                if a != b and not (a and b and 0 <= int(a) - int(b) <= 1):
                    seconds_match = False
        if not seconds_match:
            raise TestFailure(f"dashboard line\n{got!r}\ndiffers from\n{want!r}")


class CliReportsTest(FunctionalTest):
    def run_test(self):
        self.datadir = os.path.join(self.tmpdir, "data")
        os.makedirs(self.datadir)
        self.getinfo_request()
        self.getinfo_report()
        self.getinfo_colours()
        self.getinfo_errors()
        self.wallet_balances()
        self.netinfo_help_and_errors()
        self.netinfo_dashboards()
        self.addrinfo()
        self.against_node()

    def cli(self, port, *args, **kwargs):
        return run_cli(self.cli_binary, ["-regtest", f"-datadir={self.datadir}", f"-rpcport={port}", "-rpcpassword=p"] + list(args),
                       **kwargs)

    def getinfo_batch(self, network=None, chain=None, wallet=None, balances=None):
        return batch(balances or answer(3, BALANCES), wallet or answer(2, WALLET_INFO), network or answer(0, NETWORK_INFO),
                     chain or answer(1, CHAIN_INFO))

    def getinfo_request(self):
        self.log("-getinfo request")
        with getinfo_server(self.getinfo_batch()) as server:
            assert_equal(self.cli(server.port, "-getinfo")[0], 0)
            first = server.requests[0]
            assert_equal(first.path, "/")
            assert_equal(json.loads(first.body), [
                {"method": "getnetworkinfo", "params": None, "id": 0, "jsonrpc": "2.0"},
                {"method": "getblockchaininfo", "params": None, "id": 1, "jsonrpc": "2.0"},
                {"method": "getwalletinfo", "params": None, "id": 2, "jsonrpc": "2.0"},
                {"method": "getbalances", "params": None, "id": 3, "jsonrpc": "2.0"},
            ])
            assert_equal(len(server.requests), 2)
            assert_equal((server.requests[1].path, json.loads(server.requests[1].body)["method"]), ("/", "listwallets"))
        with FakeRpcServer([self.getinfo_batch()]) as server:
            assert_equal(self.cli(server.port, "-rpcwallet=w", "-getinfo")[0], 0)
            assert_equal([r.path for r in server.requests], ["/wallet/w"])
            assert_equal(self.cli(server.port, "-getinfo", "x"), (1, "", "error: -getinfo takes no arguments\n"))
            assert_equal(len(server.requests), 1, "no request for refused arguments")

    def getinfo_report(self):
        self.log("-getinfo report")
        with getinfo_server(self.getinfo_batch()) as server:
            code, out, err = self.cli(server.port, "-getinfo")
            assert_equal((code, err), (0, ""))
            assert_equal(out, expected("getinfo.txt") + "\n")
        # No proxy, warnings null or a list, no wallet answer, an unlocked_until member.
        network = NETWORK_INFO.replace('"proxy": "127.0.0.1:9050"', '"proxy": ""').replace('"proxy": "127.0.0.1:9150"', '"proxy": ""')
        for warnings in ('""', "null", "[]"):
            with getinfo_server(self.getinfo_batch(network=answer(0, network.replace('"warnings": ""', f'"warnings": {warnings}')),
                                                   wallet=answer(2, '{"keypoolsize": 3, "walletname": "w", "unlocked_until": 0}')),
                                wallets='["w"]') as server:
                code, out, err = self.cli(server.port, "-getinfo")
                assert_equal(code, 0)
                assert_in("Proxies: n/a\n", out)
                assert_in("Wallet: w\nKeypool size: 3\nUnlocked until: 0\nBalance: 50.00000000\n\nWarnings: (none)\n", out)
                assert out.endswith("Warnings: (none)\n"), out
        with getinfo_server(self.getinfo_batch(network=answer(0, NETWORK_INFO.replace('"warnings": ""', '"warnings": "disk low"')))) as server:
            assert self.cli(server.port, "-getinfo")[1].endswith("\nWarnings: disk low\n")

    def getinfo_colours(self):
        self.log("-getinfo colours")
        with getinfo_server(self.getinfo_batch()) as server:
            plain = expected("getinfo.txt") + "\n"
            coloured = expected("getinfo_color.txt") + "\n"
            assert_equal(self.cli(server.port, "-color=never", "-getinfo"), (0, plain, ""))
            assert_equal(self.cli(server.port, "-color=always", "-getinfo"), (0, coloured, ""))
            # auto: plain into a pipe or a file, coloured on a terminal.
            assert_equal(self.cli(server.port, "-color=auto", "-getinfo"), (0, plain, ""))
            assert_equal(self.cli(server.port, "-getinfo"), (0, plain, ""))
            path = os.path.join(self.tmpdir, "getinfo.out")
            with open(path, "w") as out:
                command = [self.cli_binary, "-regtest", f"-datadir={self.datadir}", f"-rpcport={server.port}", "-rpcpassword=p",
                           "-color=auto", "-getinfo"]
                assert_equal(subprocess.run(command, stdout=out, timeout=scaled(60)).returncode, 0)
            with open(path, encoding="utf-8") as f:
                assert_equal(f.read(), plain)
            assert_equal(self.run_on_terminal(command), coloured.encode())
            assert_equal(self.cli(server.port, "-color=x", "-getinfo"),
                         (1, "", "error: Invalid value for -color option. Valid values: always, auto, never.\n"))
        with FakeRpcServer([self.getinfo_batch(network=failure(0, -5, "no network"))]) as server:
            assert_equal(self.cli(server.port, "-color=x", "-getinfo"), (5, "", "error code: -5\nerror message:\nno network\n"))

    def run_on_terminal(self, command):
        """Standard output of the command on a pseudo-terminal without line-end translation."""
        master, slave = pty.openpty()
        tty.setraw(slave)
        process = subprocess.Popen(command, stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        output = b""
        deadline = time.monotonic() + scaled(60)
        try:
            while True:
                if time.monotonic() > deadline:
                    raise TestFailure(f"no end of output: {output!r}")
                if select.select([master], [], [], 0.1)[0]:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # the terminal closed with the last writer
                        break
                    if not chunk:
                        break
                    output += chunk
                elif process.poll() is not None:
                    break
            assert_equal(process.wait(timeout=scaled(30)), 0)
        finally:
            if process.poll() is None:
                process.kill()
            process.stderr.close()
            os.close(master)
        return output

    def getinfo_errors(self):
        self.log("-getinfo errors")
        cases = [
            (self.getinfo_batch(network=failure(0, -5, "no network")), (5, "", "error code: -5\nerror message:\nno network\n")),
            (self.getinfo_batch(network=failure(0, -5, "no network"), chain=failure(1, -6, "no chain")),
             (5, "", "error code: -5\nerror message:\nno network\n")),
            (self.getinfo_batch(chain=failure(1, -6, "no chain")), (6, "", "error code: -6\nerror message:\nno chain\n")),
            ((200, answer(0, NETWORK_INFO)), (1, "", "error: Batch must be an array\n")),
            (batch(answer(7, NETWORK_INFO)), (1, "", "error: Batch member id is larger than batch size\n")),
        ]
        for answer_text, result in cases:
            with FakeRpcServer([answer_text]) as server:
                assert_equal(self.cli(server.port, "-rpcwallet=", "-getinfo"), result)
        # Failing wallet requests leave the wallet lines out; a missing getbalances answer leaves out the balance.
        with FakeRpcServer([self.getinfo_batch(wallet=failure(2, -18, "none"), balances=failure(3, -18, "none"))]) as server:
            code, out, err = self.cli(server.port, "-rpcwallet=", "-getinfo")
            assert_equal((code, err), (0, ""))
            assert_not_in("Wallet", out)
            assert_not_in("Balance", out)
            assert_in("0.00000100\n\nWarnings: (none)\n", out)
        with FakeRpcServer([batch(answer(1, CHAIN_INFO), answer(2, WALLET_INFO), answer(0, NETWORK_INFO))]) as server:
            code, out, err = self.cli(server.port, "-rpcwallet=", "-getinfo")
            assert_equal((code, err), (0, ""))
            assert_in('Wallet: ""\nKeypool size: 1000\nWarnings: (none)\n', out)
            assert_not_in("Balance", out)

    def wallet_balances(self):
        self.log("balances of every loaded wallet")
        no_wallet = self.getinfo_batch(wallet=failure(2, -19, "several"), balances=failure(3, -19, "several"))
        with getinfo_server(no_wallet, wallets='["", "w2"]', balances={"/wallet/": reply('{"mine": {"trusted": 0.00000100}}'),
                                                                      "/wallet/w2": reply('{"mine": {"trusted": 12345.00000000}}')}) as server:
            code, out, err = self.cli(server.port, "-getinfo")
            assert_equal((code, err), (0, ""))
            assert_equal([(r.path, json.loads(r.body)["method"]) for r in server.requests[1:]],
                         [("/", "listwallets"), ("/wallet/", "getbalances"), ("/wallet/w2", "getbalances")])
            assert_in('0.00000100\n\nBalances\n    0.00000100 ""\n12345.00000000 w2\n\nWarnings: (none)\n', out)
            assert_not_in("Wallet:", out)
        with getinfo_server(no_wallet, wallets='["a", "b"]', balances={"/wallet/a": reply('{"mine": {"trusted": 1.5}}'),
                                                                      "/wallet/b": (500, failure(1, -18, "gone"))}) as server:
            code, out, err = self.cli(server.port, "-getinfo")
            assert_equal((code, err), (0, ""))
            assert_in("Balances\n       1.5 a\n           b\n\n", out)
        with getinfo_server(self.getinfo_batch(), wallets='["w"]') as server:
            code, out, err = self.cli(server.port, "-getinfo")
            assert_equal((code, err), (0, ""))
            assert_not_in("Balances", out)
            assert_equal(len(server.requests), 2)
        with FakeRpcServer([self.getinfo_batch()]) as server:
            assert_equal(self.cli(server.port, "-rpcwallet=w2", "-getinfo")[0], 0)
            assert_equal(len(server.requests), 1, "no listwallets call with -rpcwallet")

    def netinfo_help_and_errors(self):
        self.log("-netinfo help and errors")
        closed_port = free_port()
        for word in ("help", "h"):
            assert_equal(self.cli(closed_port, "-netinfo", word), (0, expected("netinfo_help.txt") + "\n", ""))
        with FakeRpcServer([dashboard_answer()]) as server:
            assert_equal(self.cli(server.port, "-netinfo", "1", "out"),
                         (1, "", "error: invalid -netinfo outonly argument: out\nFor more information, run: zeltar-cli -netinfo help\n"))
            assert_equal(len(server.requests), 0)
        for version, accepted in (("209899", False), ("209900", True)):
            network = NETWORK_INFO.replace('"version": 310000', f'"version": {version}')
            with FakeRpcServer([dashboard_answer(network=network)]) as server:
                code, out, err = self.cli(server.port, "-netinfo")
                if accepted:
                    assert_equal((code, err), (0, ""))
                else:
                    assert_equal((code, out, err), (1, "", "error: -netinfo requires zeltard server to be running v0.21.0 and up\n"))
        cases = [
            (batch(failure(1, -8, "network"), failure(0, -9, "peers")), (9, "", "error code: -9\nerror message:\npeers\n")),
            (batch(failure(1, -8, "network"), answer(0, "[]")), (8, "", "error code: -8\nerror message:\nnetwork\n")),
            (batch(answer(0, "[]")), (1, "", "error: JSON value of type null is not of expected type number\n")),
            (batch(answer(1, NETWORK_INFO), answer(0, '[{"network": "ipv4", "inbound": true, "connection_type": "inbound"}]')),
             (1, "", "error: JSON value of type null is not of expected type number\n")),
        ]
        for answer_text, result in cases:
            with FakeRpcServer([answer_text]) as server:
                assert_equal(self.cli(server.port, "-netinfo", "1"), result)

    def netinfo_dashboards(self):
        self.log("-netinfo dashboards")
        with FakeRpcServer([dashboard_answer()]) as server:
            for args, name in (([], "netinfo_0.txt"), (["1"], "netinfo_1.txt"), (["2"], "netinfo_2.txt"),
                               (["3"], "netinfo_3.txt"), (["4"], "netinfo_4.txt"), (["4", "outonly"], "netinfo_4_outonly.txt")):
                code, out, err = self.cli(server.port, "-netinfo", *args)
                assert_equal((code, err), (0, ""))
                assert_dashboard(out, expected(name) + "\n")
            assert_equal(json.loads(server.requests[0].body), [
                {"method": "getpeerinfo", "params": None, "id": 0, "jsonrpc": "2.0"},
                {"method": "getnetworkinfo", "params": None, "id": 1, "jsonrpc": "2.0"},
            ])
        # Outbound only, and every peer inbound: counted, but no listing at all.
        inbound_only = lambda now: [p for p in peers_at(now) if p.get("inbound")]
        with FakeRpcServer([dashboard_answer(peers=inbound_only)]) as server:
            code, out, err = self.cli(server.port, "-netinfo", "4", "o")
            assert_equal((code, err), (0, ""))
            assert out.startswith("Zeltar client v0.3.2 regtest - server 70016/Zlettin:0.3.2/ - services nwl2\n\n         ipv4"), out
            assert_in("\ntotal       1       0       0       1       1       3\n", out)

    def addrinfo(self):
        self.log("-addrinfo")
        counts = ('{"ipv4": {"new": 3, "tried": 1, "total": 4}, "ipv6": {"new": 1, "tried": 0, "total": 1}, '
                  '"onion": {"new": 0, "tried": 0, "total": 0}, "i2p": {"new": 2, "tried": 0, "total": 2}, '
                  '"cjdns": {"new": 0, "tried": 0, "total": 0}, "all_networks": {"new": 6, "tried": 1, "total": 7}}')
        with FakeRpcServer([reply(counts)]) as server:
            assert_equal(self.cli(server.port, "-addrinfo", "x"), (1, "", "error: -addrinfo takes no arguments\n"))
            assert_equal(len(server.requests), 0)
            code, out, err = self.cli(server.port, "-addrinfo")
            assert_equal((code, err), (0, ""))
            assert_equal(json.loads(server.requests[0].body), {"method": "getaddrmaninfo", "params": None, "id": 1, "jsonrpc": "2.0"})
            assert_equal(out, expected("addrinfo.txt"))
        for result, output in (('{"ipv4": {"new": 1, "tried": 1, "total": 2}}', '{\n  "addresses_known": {\n    "ipv4": 2\n  }\n}\n'),
                               ("{}", '{\n  "addresses_known": {\n  }\n}\n')):
            with FakeRpcServer([reply(result)]) as server:
                assert_equal(self.cli(server.port, "-addrinfo"), (0, output, ""))
        upgrade = ("error: -addrinfo requires zeltard which supports getaddrmaninfo RPC. Please upgrade your node or use "
                   "zeltar-cli from the same version.\n")
        for answer_text, result in (((404, failure(1, -32601, "Method not found")), (1, "", upgrade)),
                                    ((500, failure(1, -1, "broken")), (1, "", "error code: -1\nerror message:\nbroken\n")),
                                    ((500, failure(1, -8, "bad")), (8, "", "error code: -8\nerror message:\nbad\n")),
                                    (reply('{"ipv4": {"total": 2147483648}}'), (1, "", "error: JSON integer out of range\n"))):
            with FakeRpcServer([answer_text]) as server:
                assert_equal(self.cli(server.port, "-addrinfo"), result)
        self.upgrade_text = upgrade

    def against_node(self):
        self.log("reports against zeltard")
        node = self.add_node()
        node.start_and_wait()

        def served(method):
            code, out, err = node.cli("help", method)
            assert_equal((code, err), (0, ""))
            return not out.startswith("help: unknown command")

        code, out, err = node.cli("-getinfo")
        if served("getnetworkinfo") and served("getblockchaininfo"):
            assert_equal((code, err), (0, ""))
            lines = out.split("\n")
            assert_equal(lines[:2], ["Chain: regtest", "Blocks: 0"])
            # The test node loads no wallet.
            assert_not_in("Wallet", out)
            assert_not_in("Balance", out)
        else:
            assert_equal((code, out, err), METHOD_NOT_FOUND)
        code, out, err = node.cli("-netinfo")
        p2p_missing = (31, "error code: -31\nerror message:\nError: Peer-to-peer functionality missing or disabled\n")
        if served("getpeerinfo") and served("getnetworkinfo") and node.cli("getconnectioncount")[::2] == p2p_missing:
            # A daemon without networking answers the peer listing with -31, and the report says so.
            assert_equal((code, out, err), (p2p_missing[0], "", p2p_missing[1]))
        elif served("getpeerinfo") and served("getnetworkinfo"):
            assert_equal((code, err), (0, ""))
            assert out.startswith("Zeltar client v0.3.2 regtest - server "), out
        else:
            assert_equal((code, out, err), METHOD_NOT_FOUND)
        code, out, err = node.cli("-addrinfo")
        if served("getaddrmaninfo"):
            assert_equal((code, err), (0, ""))
            assert_in('"addresses_known"', out)
        else:
            assert_equal((code, out, err), (1, "", self.upgrade_text))
        node.stop()


if __name__ == "__main__":
    CliReportsTest().main()
