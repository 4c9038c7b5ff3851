#!/usr/bin/python3
# Checks the checked-in option help of the node (src/test/data/zeltard_help.txt and
# zeltard_help_debug.txt) against the node option table transcribed below, independently of the
# C++ code. The two files were written by the test itself:
#   ZELTAR_WRITE_HELP_TEXTS=/tmp/out ./build/src/test/test_zeltar --gtest_filter=NodeOptions.HelpMatchesCheckedInTexts
# then copied into src/test/data after this script passed on them. The "-dbcache" default in them is
# that of a machine with 8 GiB of memory, as the test registers for.
#
# What is checked: the headings in order (no IPC heading); every option of the table under its own
# heading, in name order among the table's names, with its parameter; options marked debug-only
# only in the -help-debug text; hidden names never listed; the computed defaults; and the
# network's four options word for word once the wrapping is undone.
import re
import sys
from pathlib import Path

DATA = Path(__file__).resolve().parents[2] / "src" / "test" / "data"

HEADINGS = {0: "Options:", 1: "Connection options:", 2: "Wallet options:", 3: "Wallet debugging/testing options:", 4: "ZeroMQ notification options:", 5: "Debugging/Testing options:",
            6: "Chain selection options:", 7: "Node relay options:", 8: "Block creation options:", 9: "RPC server options:"}

# (option text, category, debug only), in registration order.
TABLE = [
    ("-help-debug", 5, False),
    ("-version", 0, False), ("-alertnotify=<cmd>", 0, False), ("-assumevalid=<hex>", 0, False), ("-blocksdir=<dir>", 0, False),
    ("-blocksxor", 0, False), ("-fastprune", 5, True), ("-blocknotify=<cmd>", 0, False), ("-blockreconstructionextratxn=<n>", 0, False),
    ("-blocksonly", 0, False), ("-coinstatsindex", 0, False), ("-conf=<file>", 0, False), ("-datadir=<dir>", 0, False),
    ("-dbbatchsize", 0, True), ("-dbcache=<n>", 0, False), ("-includeconf=<file>", 0, False), ("-allowignoredconf", 0, False),
    ("-loadblock=<file>", 0, False), ("-maxmempool=<n>", 0, False), ("-mempoolexpiry=<n>", 0, False), ("-minimumchainwork=<hex>", 0, True),
    ("-par=<n>", 0, False), ("-persistmempool", 0, False), ("-persistmempoolv1", 0, False), ("-pid=<file>", 0, False),
    ("-prune=<n>", 0, False), ("-reindex", 0, False), ("-reindex-chainstate", 0, False), ("-settings=<file>", 0, False),
    ("-startupnotify=<cmd>", 0, False), ("-shutdownnotify=<cmd>", 0, False), ("-txindex", 0, False), ("-txospenderindex", 0, False),
    ("-blockfilterindex=<type>", 0, False),
    ("-addnode=<ip>", 1, False), ("-asmap=<file>", 1, False), ("-bantime=<n>", 1, False), ("-bind=<addr>[:<port>][=onion]", 1, False),
    ("-cjdnsreachable", 1, False), ("-connect=<ip>", 1, False), ("-discover", 1, False), ("-dns", 1, False), ("-dnsseed", 1, False),
    ("-externalip=<ip>", 1, False), ("-fixedseeds", 1, False), ("-forcednsseed", 1, False), ("-listen", 1, False), ("-listenonion", 1, False),
    ("-maxconnections=<n>", 1, False), ("-maxreceivebuffer=<n>", 1, False), ("-maxsendbuffer=<n>", 1, False), ("-maxuploadtarget=<n>", 1, False),
    ("-onion=<ip:port>", 1, False), ("-i2psam=<ip:port>", 1, False), ("-i2pacceptincoming", 1, False), ("-onlynet=<net>", 1, False),
    ("-v2transport", 1, False), ("-peerbloomfilters", 1, False), ("-peerblockfilters", 1, False), ("-txreconciliation", 1, True),
    ("-port=<port>", 1, False), ("-proxy=<ip>[:<port>][=<network>]", 1, False), ("-proxyrandomize", 1, False), ("-seednode=<ip>", 1, False),
    ("-networkactive", 1, False), ("-timeout=<n>", 1, False), ("-peertimeout=<n>", 1, True), ("-torcontrol=<ip>:<port>", 1, False),
    ("-torpassword=<pass>", 1, False), ("-natpmp", 1, False), ("-whitebind=<[permissions@]addr>", 1, False),
    ("-whitelist=<[permissions@]IP address or network>", 1, False),
] + [(f"-zmqpub{t}=<address>", 4, False) for t in ("hashblock", "hashtx", "rawblock", "rawtx", "sequence")] \
  + [(f"-zmqpub{t}hwm=<n>", 4, False) for t in ("hashblock", "hashtx", "rawblock", "rawtx", "sequence")] + [
    ("-checkblocks=<n>", 5, True), ("-checklevel=<n>", 5, True), ("-checkblockindex", 5, True), ("-checkaddrman=<n>", 5, True),
    ("-checkmempool=<n>", 5, True), ("-deprecatedrpc=<method>", 5, True), ("-stopafterblockimport", 5, True), ("-stopatheight", 5, True),
    ("-limitancestorcount=<n>", 5, True), ("-limitdescendantcount=<n>", 5, True), ("-test=<option>", 5, True),
    ("-limitclustercount=<n>", 5, True), ("-limitclustersize=<n>", 5, True), ("-capturemessages", 5, True), ("-mocktime=<n>", 5, True),
    ("-maxsigcachesize=<n>", 5, True), ("-maxtipage=<n>", 5, True), ("-printpriority", 5, True), ("-uacomment=<cmt>", 5, False),
    ("-acceptnonstdtxn", 7, True), ("-incrementalrelayfee=<amt>", 7, True), ("-dustrelayfee=<amt>", 7, True),
    ("-acceptstalefeeestimates", 5, True), ("-bytespersigop", 7, False), ("-datacarrier", 7, False), ("-datacarriersize", 7, False),
    ("-permitbaremultisig", 7, False), ("-minrelaytxfee=<amt>", 7, False), ("-privatebroadcast", 7, False),
    ("-whitelistforcerelay", 7, False), ("-whitelistrelay", 7, False),
    ("-minerauthoritypqkeyfile=<file>", 0, False), ("-ipfsapi=<host:port>", 0, False), ("-ipfsautopinsites", 0, False),
    ("-ipfspintrackermax=<n>", 0, False),
    ("-blockmaxweight=<n>", 8, True), ("-blockreservedweight=<n>", 8, False), ("-blockmintxfee=<amt>", 8, False), ("-blockversion=<n>", 8, True),
    ("-rest", 9, False), ("-rpcallowip=<ip>", 9, False), ("-rpcauth=<userpw>", 9, False), ("-rpcbind=<addr>[:port]", 9, False),
    ("-rpcdoccheck", 9, True), ("-rpccookiefile=<loc>", 9, False), ("-rpccookieperms=<readable-by>", 9, False), ("-rpcpassword=<pw>", 9, False),
    ("-rpcport=<port>", 9, False), ("-rpcservertimeout=<n>", 9, True), ("-rpcthreads=<n>", 9, False), ("-rpcuser=<user>", 9, False),
    ("-rpcwhitelist=<whitelist>", 9, False), ("-rpcwhitelistdefault", 9, False), ("-rpcworkqueue=<n>", 9, True), ("-server", 9, False),
]
# The wallet's rows, registered by its start-up hook.
TABLE += [
    ("-addresstype", 2, False), ("-avoidpartialspends", 2, False), ("-changetype", 2, False), ("-consolidatefeerate=<amt>", 2, False),
    ("-disablewallet", 2, False), ("-discardfee=<amt>", 2, False), ("-fallbackfee=<amt>", 2, False), ("-keypool=<n>", 2, False),
    ("-maxapsfee=<n>", 2, False), ("-maxtxfee=<amt>", 5, False), ("-mintxfee=<amt>", 2, False), ("-signer=<cmd>", 2, False),
    ("-spendzeroconfchange", 2, False), ("-txconfirmtarget=<n>", 2, False), ("-wallet=<path>", 2, False), ("-walletbroadcast", 2, False),
    ("-walletdir=<dir>", 2, False), ("-walletnotify=<cmd>", 2, False), ("-walletrbf", 2, False),
    ("-unsafesqlitesync", 3, True), ("-walletrejectlongchains", 3, True), ("-walletcrosschain", 3, True),
]
HIDDEN = ["-checkpoints", "-limitancestorsize", "-limitdescendantsize", "-dbcrashratio", "-forcecompactdb", "-choosedatadir", "-lang",
          "-min", "-resetguisettings", "-splash", "-uiplatform", "-daemon", "-daemonwait", "-h", "-?", "-ipcbind"]

OWN_FOUR = {
    "-minerauthoritypqkeyfile=<file>": "File with the SLH-DSA-SHA2-256s secret key (hex) of the miner authority. ZLTM registry RPCs sign with it once the ZLTM-PQ height is reached. Create it with createauthoritypqkey.",
    "-ipfsapi=<host:port>": "Connect to a local kubo (IPFS) HTTP API daemon at this address. Enables auto-pinning of CIDs anchored on-chain via zlt1/zlt2/zlt3 commitments. Leave unset to disable. Example: 127.0.0.1:5001",
    "-ipfsautopinsites": "With -ipfsapi: also pin the content of public site anchors (zltS) when their block is connected, and catch up on missed ones (default: 1). Private anchors (zltP) are never pinned.",
    "-ipfspintrackermax=<n>": "Maximum number of pending pin tracker entries before new commitments are rejected (default: 10000). Prevents disk exhaustion from unresolved encrypted IPFS commitments.",
}

COMPUTED = {
    "-port=<port>": "(default: 1618, testnet3: 11618, testnet4: 21618, signet: 31618, regtest: 41618)",
    "-bind=<addr>[:<port>][=onion]": "(default: 127.0.0.1:1619=onion, testnet3: 127.0.0.1:11619=onion, testnet4: 127.0.0.1:21619=onion, signet: 127.0.0.1:31619=onion, regtest: 127.0.0.1:41619=onion)",
    "-rpcport=<port>": "(default: 1617, testnet3: 11617, testnet4: 21617, signet: 31617, regtest: 41617)",
    "-dbcache=<n>": "(minimum 4, default: 1024)",
    "-par=<n>": "up to 15, <0 = leave that many cores free, default: 0)",
    "-prune=<n>": ">=550 = automatically prune",
    "-incrementalrelayfee=<amt>": "(default: 0.00000100)",
    "-dustrelayfee=<amt>": "(default: 0.00003000)",
    "-minrelaytxfee=<amt>": "(default: 0.00000100)",
    "-blockmintxfee=<amt>": "(default: 0.00000001)",
    "-maxtxfee=<amt>": "(default: 0.10)",
    "-mintxfee=<amt>": "(default: 0.00001)",
    "-keypool=<n>": "(default: 1000)",
    "-checklevel=<n>": "level 0 reads the blocks from disk, level 1 verifies block validity, level 2 verifies undo data, level 3 checks disconnection of tip blocks, level 4 tries to reconnect the blocks, each level includes the checks of the previous levels (0-4, default: 3)",
}


def parse(text):
    """Heading -> list of (option text, unwrapped help)."""
    sections, current, option = {}, None, None
    for line in text.split("\n"):
        if line and not line.startswith(" "):
            current = line
            assert current not in sections, f"heading {current} twice"
            sections[current] = []
        elif line.startswith("  -"):
            option = line[2:]
            sections[current].append([option, ""])
        elif line.startswith("       "):
            entry = sections[current][-1]
            entry[1] = (entry[1] + " " + line.strip()).strip()
    return sections


def check(path, debug):
    sections = parse(path.read_text())
    order = [h for h in sections]
    # The wallet's debugging heading has only debug-only options.
    wanted = [HEADINGS[c] for c in sorted(HEADINGS) if debug or c != 3]
    assert order == wanted, f"{path.name}: headings {order}"
    listed = {opt: (heading, help) for heading, entries in sections.items() for opt, help in entries}
    for heading, entries in sections.items():
        names = [opt.split("=")[0] for opt, _ in entries]
        assert names == sorted(names), f"{path.name}: {heading} not in name order"
    for option, category, debug_only in TABLE:
        if debug_only and not debug:
            assert option not in listed, f"{path.name}: {option} listed without -help-debug"
            continue
        assert option in listed, f"{path.name}: {option} missing"
        assert listed[option][0] == HEADINGS[category], f"{path.name}: {option} under {listed[option][0]}"
    for name in HIDDEN:
        assert not any(opt.split("=")[0] == name for opt in listed), f"{path.name}: hidden {name} listed"
    for option, help in OWN_FOUR.items():
        assert listed[option][1] == help, f"{path.name}: {option} text differs"
    for option, part in COMPUTED.items():
        if option in listed:
            assert part in listed[option][1], f"{path.name}: {option} lacks {part}"


check(DATA / "zeltard_help.txt", debug=False)
check(DATA / "zeltard_help_debug.txt", debug=True)
print("help texts agree with the table")
sys.exit(0)
