#!/usr/bin/env bash
# Installs the test IPFS daemon's npm packages (the versions pinned in package-lock.json) when they
# are missing. Newer releases crash on Node 20, so the registry is read as of a fixed date; the
# optional native add-ons and install scripts are left out.
set -euo pipefail
cd "$(dirname "$0")"
if [ -f node_modules/ipfs/src/cli.js ] && [ -d node_modules/multiformats ]; then
  exit 0
fi
npm install --before=2023-06-01 --omit=optional --ignore-scripts --no-audit --no-fund
