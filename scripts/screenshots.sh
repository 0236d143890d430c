#!/usr/bin/env bash
# Builds the screenshot tool, opens each window offscreen on a demo database and
# writes the pictures to docs/screenshots/.
#   scripts/screenshots.sh [output-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/screenshots}
cmake -S . -B build >/dev/null
cmake --build build --target pellimore-screenshots -j"$(nproc)" >/dev/null
QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 build/bin/pellimore-screenshots "$out"
