#!/usr/bin/env bash
# Saves a PNG of each GUI view the test binary registers, for review, under a virtual X server:
#   contrib/gui-screenshots.sh <build dir> <output dir>
# Not part of CI; needs xvfb (contrib/install-deps.sh installs it).
set -euo pipefail
build=${1:?build directory}
out=${2:?output directory}
QT_QPA_PLATFORM=xcb xvfb-run -a "$build/src/qt/test/test_zeltar-qt" --screenshots "$out"
