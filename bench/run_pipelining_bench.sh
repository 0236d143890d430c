#!/usr/bin/env bash
# SMTP sending rates, in one run, against postfix's smtp-sink:
#  - through bench/delayproxy.py, which delays each direction by 25 ms (a 50 ms
#    round trip, like a provider across the internet): the one-per-round-trip
#    limit, the campaign sender (personalised HTML messages, one connection) and
#    a Python smtplib loop sending the same messages;
#  - on loopback: the campaign sender next to postfix's smtp-source (one
#    connection, -d: every message over it).
#   bench/run_pipelining_bench.sh [messages-at-50-ms] [messages-on-loopback]
# Needs the benchmarks built in build-tests/ (cmake -DPELLIMORE_BENCH=ON, target
# bench_campaign; bench/run_benchmarks.sh does it), or in $BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-tests}
slow=${1:-300}
fast=${2:-10000}
for tool in /usr/sbin/smtp-sink /usr/sbin/smtp-source; do
  [ -x "$tool" ] || { echo "$tool is missing (Debian package postfix)" >&2; exit 1; }
done
[ -x "$build/bin/bench_campaign" ] || cmake --build "$build" --target bench_campaign -j2 >/dev/null
freeport() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() {
  for _ in $(seq 100); do
    /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1)).close()" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2; return 1
}
sinkport=$(freeport)
proxyport=$(freeport)
user=()
[[ $(id -u) -eq 0 ]] && user=(-u postfix)
/usr/sbin/smtp-sink "${user[@]}" 127.0.0.1:"$sinkport" 1000 &
sink=$!
/usr/bin/python3 bench/delayproxy.py "$proxyport" "$sinkport" 25 >/dev/null &
proxy=$!
trap 'kill $sink $proxy 2>/dev/null || true' EXIT
waitport "$sinkport"
waitport "$proxyport"
echo "== machine load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "== 50 ms round trip (25 ms each way), $slow personalised messages, one connection"
/usr/bin/python3 bench/smtp_rtt.py "$proxyport"
"$build/bin/bench_campaign" --port "$proxyport" --rows "$slow"
/usr/bin/python3 bench/python_loop.py "$proxyport" "$slow"
echo "== loopback, $fast messages, one connection"
"$build/bin/bench_campaign" --port "$sinkport" --rows "$fast"
start=$(date +%s.%N)
/usr/sbin/smtp-source -d -s 1 -m "$fast" -l 2000 -f boletin@example.com -t persona@example.com 127.0.0.1:"$sinkport"
end=$(date +%s.%N)
/usr/bin/python3 -c "s=$end-$start; print(f'smtp-source messages=$fast seconds={s:.2f} rate={$fast/s:.0f} msg/s')"
