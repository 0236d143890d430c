#!/usr/bin/env bash
# Installs what is missing (test servers included), builds in build-tests/, and runs
# the whole test suite there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
cd build-tests
ctest --output-on-failure -j"$(nproc)" "$@"
