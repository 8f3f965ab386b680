#!/usr/bin/env bash
# Where a bot's CPU goes in wire_bench's burst case: one bot (replybot>file,
# replybot>pty, floor>file, floor>pty...) alone, the burst only, under
# `perf record` with call graphs, then the rows of bench/profile/cpu_rows.py
# in microseconds per reply. Builds build-prof (Release with debugging
# information and frame pointers) first.
#
#   scripts/profile-burst.sh [KIND] [--contacts N] [--depth N] [--load-ms MS]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh profile
kind=${1:-replybot>file}
shift || true
cmake -S . -B build-prof -DCMAKE_BUILD_TYPE=Release -DREPLYBOT_BUILD_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=-g -fno-omit-frame-pointer" >/dev/null
cmake --build build-prof -j "$(nproc)" --target wire_bench >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
perf record -q -k CLOCK_MONOTONIC -F 1000 --call-graph dwarf,16384 -o "$out/perf.data" -- \
  build-prof/bin/wire_bench --only "$kind" --burst-only --contacts 50 --depth 4 --load-ms 8000 \
  --idle-seconds 1 --rounds 1 "$@" 2>"$out/stderr" >/dev/null
# "  burst, 50 contacts: pid P from T0 to T1 s, R replies"
read -r _ _ _ _ pid _ from _ to _ replies _ < <(grep 'burst, ' "$out/stderr" | tail -1)
echo "$kind: burst of $replies replies, pid $pid"
perf script -F comm,pid,tid,time,period,event,ip,sym,dso -i "$out/perf.data" 2>/dev/null |
  python3 bench/profile/cpu_rows.py "$pid" "$from" "$to" "$replies"
