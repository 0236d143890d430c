#!/bin/sh
# Fuzzes the IMAP and POP3 readers and the reading of returned mail with
# libFuzzer and AddressSanitizer (clang-14). Not part of the test suite.
#
#   bench/run_fuzz.sh [seconds]      (default 300)
#
# Builds build-fuzz/ beside the sources, seeds the corpus with the collection of
# real returned mail and a few server answers, and runs. A crash or a slow input
# (over 1 s) is written as crash-*/timeout-*/slow-unit-* in build-fuzz/findings:
# add it as a row of the regression table (fuzzFindings in
# tests/mail/tst_bouncereader.cpp, or the hostile servers' scenarios).
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
build="$here/build-fuzz"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DPELLIMORE_TESTS=OFF -DPELLIMORE_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_mailreaders -j2
corpus="$build/corpus"
findings="$build/findings"
mkdir -p "$corpus" "$findings"
# Seeds: the first byte picks the reader (0 IMAP, 1 POP3, 2 returned mail).
for f in "$here"/tests/fixtures/bounces/*.eml; do
  { printf '\002'; cat "$f"; } > "$corpus/$(basename "$f").seed"
done
printf '\000* 3 EXISTS\r\n* 1 FETCH (UID 7 FLAGS (\\Seen) RFC822.SIZE 12 BODY[HEADER.FIELDS (FROM)] {12}\r\nFrom: a@b.es)\r\na0 OK done\r\n' > "$corpus/imap.seed"
printf '\001+OK\r\nFrom: a@b.es\r\n..dot\r\n\r\nbody\r\n.\r\n-ERR no\r\n' > "$corpus/pop3.seed"
cd "$findings"
"$build/bin/fuzz_mailreaders" -max_total_time="$seconds" -timeout=2 -rss_limit_mb=1024 \
  -max_len=300000 -report_slow_units=1 -print_final_stats=1 "$corpus"
