#!/usr/bin/env bash
# Saves PNGs of the GUI for review, under a virtual X server:
#   contrib/gui-screenshots.sh <build dir> <output dir>
# A regtest zeltard first makes the wallet "main" with a small history (mined, received, sent,
# one payment still unconfirmed, an address-book entry) and a PSBT; the real program then opens
# that data directory, connected to a second zeltard as its peer, and the GUI test binary's
# scenario saves the window's pages and the dialogs reached from it. A first start on an empty
# data directory and the views the test binary registers on their own follow.
# Everything runs on loopback with ports of its own, in a temporary directory that goes at the
# end. Not part of CI; needs xvfb (contrib/install-deps.sh installs it).
set -euo pipefail
build=$(realpath "${1:?build directory}")
out=${2:?output directory}
mkdir -p "$out"
out=$(realpath "$out")

zeltard=$build/src/zeltard
cli=$build/src/zeltar-cli
gui_binary=$build/src/qt/test/test_zeltar-qt
for program in "$zeltard" "$cli" "$gui_binary"; do
    [ -x "$program" ] || { echo "missing $program" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

# Four ports nobody is using now.
read -r rpc_a p2p_a rpc_b p2p_b < <(/usr/bin/python3 - <<'EOF'
import socket
held = []
for _ in range(4):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(*(s.getsockname()[1] for s in held))
EOF
)
offline=(-regtest -natpmp=0 -listenonion=0 -dnsseed=0 -fixedseeds=0 -dns=0 -printtoconsole=0)

start_node() { # datadir rpc-port p2p-port
    mkdir -p "$1"
    "$zeltard" "${offline[@]}" -datadir="$1" -rpcport="$2" -rpcbind=127.0.0.1 -rpcallowip=127.0.0.1 \
        -port="$3" -bind=127.0.0.1:"$3" -fallbackfee=0.0002 >"$1/stdout" 2>&1 &
    pids+=($!)
    "$cli" -regtest -datadir="$1" -rpcport="$2" -rpcwait -rpcwaittimeout=120 getblockcount >/dev/null
}
stop_node() { # datadir rpc-port
    "$cli" -regtest -datadir="$1" -rpcport="$2" stop >/dev/null
    local pid=${pids[-1]}
    wait "$pid"
    unset 'pids[-1]'
}

gui_dir=$tmp/gui
peer_dir=$tmp/peer
a() { "$cli" -regtest -datadir="$gui_dir" -rpcport="$rpc_a" "$@"; }
main() { a -rpcwallet=main "$@"; }
payer() { a -rpcwallet=payer "$@"; }

echo "making the wallet's history"
start_node "$gui_dir" "$rpc_a" "$p2p_a"
a -named createwallet wallet_name=main >/dev/null
a -named createwallet wallet_name=payer >/dev/null
mining=$(main getnewaddress "Mining")
payer_mining=$(payer getnewaddress)
a generatetoaddress 3 "$mining" >/dev/null
# Matures the wallet's own blocks and gives the payer coins to spend.
a generatetoaddress 101 "$payer_mining" >/dev/null
payer sendtoaddress "$(main getnewaddress "Salary")" 12.5 >/dev/null
payer sendtoaddress "$(main getnewaddress "Refund")" 3.2 >/dev/null
a generatetoaddress 1 "$payer_mining" >/dev/null
alice=$(payer getnewaddress)
main setlabel "$alice" "Alice" >/dev/null
main sendtoaddress "$alice" 7 >/dev/null
a generatetoaddress 1 "$payer_mining" >/dev/null
# Left unconfirmed: the history shows one pending row.
main sendtoaddress "$alice" 0.75 >/dev/null
main walletcreatefundedpsbt '[]' "[{\"$alice\":1.1}]" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["psbt"])' >"$tmp/review.psbt"
stop_node "$gui_dir" "$rpc_a"

# The GUI's peer: it syncs from the GUI, so the peers and traffic tabs have something to show.
start_node "$peer_dir" "$rpc_b" "$p2p_b"

run_gui() { # home scenario program-args...
    local home=$1 scenario=$2
    shift 2
    mkdir -p "$home/.config" "$home/runtime"
    chmod 700 "$home/runtime"
    HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/runtime QT_QPA_PLATFORM=xcb \
        ZELTAR_SCREENSHOT_DIR=$out ZELTAR_SCREENSHOT_PSBT=$tmp/review.psbt \
        xvfb-run -a -s "-screen 0 1600x1200x24" "$gui_binary" --guimain --scenario="$scenario" "${offline[@]}" "$@"
}

echo "the program on the wallet"
run_gui "$tmp/home" screenshots -datadir="$gui_dir" -wallet=main -listen=0 -connect=127.0.0.1:"$p2p_b" -fallbackfee=0.0002
stop_node "$peer_dir" "$rpc_b"

echo "a first start"
mkdir -p "$tmp/first"
run_gui "$tmp/home-first" first_start_screenshots -datadir="$tmp/first" -listen=0 -connect=0

echo "views on their own"
mkdir -p "$tmp/home-views/.config" "$tmp/home-views/runtime"
chmod 700 "$tmp/home-views/runtime"
HOME=$tmp/home-views XDG_CONFIG_HOME=$tmp/home-views/.config XDG_RUNTIME_DIR=$tmp/home-views/runtime QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1600x1200x24" "$gui_binary" --screenshots "$out"
ls -l "$out"
