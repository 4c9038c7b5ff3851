#!/usr/bin/env bash
# Installs, with apt-get, every Debian package the build and the tests need.
# Idempotent: runs 'apt-get update' and installs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkgconf git
  # A faster linker than ld.bfd for the large test programs.
  mold
  libgtest-dev libgmock-dev libbenchmark-dev
  microsocks # a loopback SOCKS5 server for the proxy tests, run by them only
  tor # the Tor control tests start their own daemon, on 127.0.0.1 with its network off
  i2pd # an I2P router whose SAM bridge the I2P tests start offline; its service must not run
  # The port-mapping tests build network namespaces and run a NAT-PMP/PCP gateway inside them;
  # natpmpc is a reference client for checking that gateway by hand. Only miniupnpd-nftables, not
  # the miniupnpd package with its service and its interface question.
  iproute2 nftables miniupnpd-nftables natpmpc
  libssl-dev
  locales
  libsecp256k1-dev
  libleveldb-dev
  # Debian's LevelDB CMake target names snappy among its link libraries.
  libsnappy-dev
  # The HTTP server that carries RPC and REST.
  libevent-dev
  # Headers only: the memory pool's multi-index containers.
  libboost-dev
  # Debian's Python with its cryptography module checks the encryption envelope independently.
  python3-cryptography
  # The ZMQ notification publishers; the tests' subscribers may also use Debian's Python binding.
  libzmq3-dev python3-zmq
  # The wallet database.
  libsqlite3-dev
  # zeltar-qt and its Qt Test binary: Core, Gui, Widgets, Test, the offscreen platform plugin,
  # and moc, uic and rcc. xvfb only for the review screenshots (contrib/gui-screenshots.sh).
  qt6-base-dev qt6-base-dev-tools
  # The QR codes of payment requests.
  libqrencode-dev
  # DejaVu Sans Mono, copied into zeltar-qt's resources at build time as its monospace font.
  fonts-dejavu-core
  xvfb
  # The migration clean-up tests kill the node at an exact system call with strace's fault injection.
  strace
  # A wallet test kills the node at the start of a function, under gdb.
  gdb
  # The fuzz build (.ci/run's fuzz smoke stage): clang with the libFuzzer and sanitizer runtimes.
  clang-16 libclang-rt-16-dev
)
# Debian 12's libsecp256k1 lacks the ElligatorSwift and MuSig2 modules; these two
# come from Debian 13's backports suite, every other package stays on Debian 12.
backported=(libsecp256k1-dev libsecp256k1-6)
backports_suite=trixie-backports

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

secp256k1_is_new_enough() {
  [ -f /usr/include/secp256k1_ellswift.h ] && [ -f /usr/include/secp256k1_musig.h ]
}

add_backports_source() {
  local deb822=/etc/apt/sources.list.d/debian.sources
  local list=/etc/apt/sources.list
  local target=/etc/apt/sources.list.d/zeltar-backports.sources
  local pin=/etc/apt/preferences.d/zeltar-backports
  [ -f "$target" ] && [ -f "$pin" ] && return 0
  local uri="" signed_by=""
  if [ -f "$deb822" ]; then
    # The stanza of the main archive: the one whose suites name bookworm itself.
    uri=$(awk 'BEGIN{RS="";FS="\n"} /Suites:[^\n]*bookworm( |$|\n)/ && !/security/ {for(i=1;i<=NF;i++) if($i ~ /^URIs:/){sub(/^URIs:[ \t]*/,"",$i); split($i,a," "); print a[1]; exit}}' "$deb822")
    signed_by=$(awk 'BEGIN{RS="";FS="\n"} /Suites:[^\n]*bookworm( |$|\n)/ && !/security/ {for(i=1;i<=NF;i++) if($i ~ /^Signed-By:/){sub(/^Signed-By:[ \t]*/,"",$i); print $i; exit}}' "$deb822")
  elif [ -f "$list" ]; then
    uri=$(awk '$1=="deb" && $0 ~ / bookworm / {for(i=2;i<=NF;i++) if($i ~ /^[a-z]+:\/\//){print $i; exit}}' "$list")
  fi
  if [ -z "$uri" ]; then
    echo "install-deps: cannot find the Debian 12 archive entry in $deb822 or $list;" >&2
    echo "install-deps: add a '$backports_suite' source for libsecp256k1 by hand." >&2
    exit 1
  fi
  [ -n "$signed_by" ] || signed_by=/usr/share/keyrings/debian-archive-keyring.gpg
  $SUDO tee "$target" >/dev/null <<SRC
Types: deb
URIs: $uri
Suites: $backports_suite
Components: main
Signed-By: $signed_by
SRC
  $SUDO tee "$pin" >/dev/null <<PIN
Package: ${backported[*]}
Pin: release n=$backports_suite
Pin-Priority: 990

Package: *
Pin: release n=$backports_suite
Pin-Priority: -1
PIN
  need_update=1
}

need_update=0
missing=()
for p in "${packages[@]}"; do
  is_installed "$p" || missing+=("$p")
done
if ! secp256k1_is_new_enough; then
  add_backports_source
  need_update=1
  for p in "${backported[@]}"; do
    [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
  done
fi

# The test IPFS daemon runs on Node.js with npm; a Node.js the machine already has is kept.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

# A package's own service (Tor's and the I2P router's would reach the network, nftables' would load a rule set) must not start from its install
# scripts: a policy-rc.d answering 101 forbids it for the install's length; one the machine
# already has is put back afterwards.
policy=/usr/sbin/policy-rc.d
policy_saved=""
hold_services() {
  if [ -e "$policy" ]; then policy_saved=$(mktemp); $SUDO cp -p "$policy" "$policy_saved"; fi
  trap release_services EXIT
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
}
release_services() {
  if [ -n "$policy_saved" ]; then $SUDO mv "$policy_saved" "$policy"; else $SUDO rm -f "$policy"; fi
  policy_saved=""
  trap - EXIT
}

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  hold_services
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  release_services
  # Nor at the next boot: the tests start tor and i2pd themselves.
  if [ -d /run/systemd/system ]; then
    if [[ " ${missing[*]} " == *" tor "* ]]; then $SUDO systemctl disable --now tor.service >/dev/null 2>&1 || true; fi
    if [[ " ${missing[*]} " == *" i2pd "* ]]; then $SUDO systemctl disable --now i2pd.service >/dev/null 2>&1 || true; fi
    # Its rule set would replace the test namespaces' own; the tests load theirs by hand.
    if [[ " ${missing[*]} " == *" nftables "* ]]; then $SUDO systemctl disable --now nftables.service >/dev/null 2>&1 || true; fi
  fi
elif [ "$need_update" -eq 1 ]; then
  $SUDO apt-get update -q
fi

# A decimal-comma locale, so tests can show that number text never follows the locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

if ! secp256k1_is_new_enough; then
  echo "install-deps: libsecp256k1 without the ElligatorSwift and MuSig2 modules" >&2
  exit 1
fi

# The compiler cache holds the four build configurations of .ci/run (plain, address and undefined
# sanitizers, thread sanitizer, the clang fuzz build of the libraries) only at 10 GB or more; a
# larger limit, or none (0), is kept.
if command -v ccache >/dev/null 2>&1; then
  ccache_limit=$(numfmt --from=auto "$(ccache -k max_size | tr -d ' B')" 2>/dev/null || echo 1)
  if [ "$ccache_limit" -ne 0 ] && [ "$ccache_limit" -lt 10000000000 ]; then
    ccache -M 10G >/dev/null
  fi
fi
