#!/usr/bin/env bash
# The main window on 10,000 campaigns and 1,000,000 log rows (start-up, sort,
# re-read), then a 10,000-recipient campaign sent to the test SMTP server in sink
# mode while the event loop's stalls and the process memory are measured.
#   bench/run_mainwindow_bench.sh [extra options of bench_mainwindow]
set -euo pipefail
cd "$(dirname "$0")/.."
# Built beside the tests (build-tests/, as scripts/test.sh makes it): it uses the
# test servers.
build=${BUILD_DIR:-build-tests}
cmake -S . -B "$build" -DPELLIMORE_BENCH=ON -DPELLIMORE_TESTS=ON >/dev/null
cmake --build "$build" --target bench_mainwindow -j"$(nproc)" >/dev/null
QT_QPA_PLATFORM=offscreen "$build"/bin/bench_mainwindow "$@"
