#!/usr/bin/env bash
# Campaign throughput against postfix's smtp-sink (10,000 recipients, log on) next
# to a Python smtplib loop, then peak memory on 1,000,000-row CSV and SQLite lists, and
# the -wal file of DB.sqlite over a 100,000-row list stored in DB.sqlite itself.
#   bench/run_benchmarks.sh [rows-for-memory-runs]
set -euo pipefail
cd "$(dirname "$0")/.."
big=${1:-1000000}
if ! [ -x /usr/sbin/smtp-sink ]; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends postfix
fi
# Built beside the tests (build-tests/, as scripts/test.sh makes it): the mailbox
# monitor's benchmark uses the test servers.
build=${BUILD_DIR:-build-tests}
cmake -S . -B "$build" -DPELLIMORE_TESTS=ON -DPELLIMORE_BENCH=ON >/dev/null
cmake --build "$build" --target bench_campaign bench_maintenance -j"$(nproc)" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/sbin/smtp-sink -u postfix 127.0.0.1:"$port" 1000 &
sink=$!
trap 'kill $sink 2>/dev/null' EXIT
sleep 0.5
echo "== 10,000 personalised HTML messages, log on"
"$build"/bin/bench_campaign --port "$port" --rows 10000
/usr/bin/python3 bench/python_loop.py "$port" 10000
echo "== sending rates at a 50 ms round trip (delaying proxy) and on loopback, next to smtplib and smtp-source"
bench/run_pipelining_bench.sh
echo "== memory: $big rows"
"$build"/bin/bench_campaign --port "$port" --rows "$big" --source csv
"$build"/bin/bench_campaign --port "$port" --rows "$big" --source sqlite
echo "== write-ahead file: 100,000 rows of a list inside DB.sqlite"
"$build"/bin/bench_campaign --port "$port" --rows 100000 --source internal
echo "== maintenance: backup, restore, compaction of $big log rows"
"$build"/bin/bench_maintenance --rows "$big"
echo "== contact-list view: $big rows"
cmake --build "$build" --target bench_listview -j"$(nproc)" >/dev/null
QT_QPA_PLATFORM=offscreen "$build"/bin/bench_listview --rows "$big"
echo "== mailbox monitor: 10,000-message IMAP folder, 1,000 returned mail (test Dovecot)"
cmake --build "$build" --target bench_bouncecheck -j"$(nproc)" >/dev/null
"$build"/bin/bench_bouncecheck
echo "== main window while kdeconnectd is stopped (SIGSTOP): pairing panel, due SMS campaign (root)"
cmake --build "$build" --target bench_phonestall -j"$(nproc)" >/dev/null
QT_QPA_PLATFORM=offscreen "$build"/bin/bench_phonestall
echo "== campaign editor on a 200 KB HTML body"
cmake --build "$build" --target bench_editor -j"$(nproc)" >/dev/null
QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 "$build"/bin/bench_editor
QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 "$build"/bin/bench_editor --prepared
echo "== typing in the campaign editor on 2 MB HTML bodies"
QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 "$build"/bin/bench_editor --typing
