#!/usr/bin/env bash
# Fuzzes the command reader and the client logic with libFuzzer (clang),
# under AddressSanitizer and UndefinedBehaviorSanitizer, for a bounded time
# each: FUZZ_SECONDS (default 60). Each starts from its kept corpus in
# tests/fuzz/corpus/<target>/. Inputs that reach new code are written to
# build-fuzz/corpus/<target>/ and a crashing input to
# build-fuzz/findings/<target>/: copy them into the kept corpus to keep them
# as seeds (a crash then also fails the corpus replay test until it is
# mended). A crash fails this script.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh fuzz
seconds="${FUZZ_SECONDS:-60}"

build=build-fuzz
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=Debug -DREPLYBOT_FUZZ=ON -DREPLYBOT_SANITIZE=ON -DREPLYBOT_WERROR=ON \
  -DREPLYBOT_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target reader_fuzz messenger_fuzz

for target in reader messenger; do
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  echo "fuzzing $target for $seconds s"
  "$build/bin/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target/" "$build/corpus/$target" "tests/fuzz/corpus/$target" \
    2>"$build/$target.log" || { tail -60 "$build/$target.log" >&2; exit 1; }
  grep -E "^stat::(number_of_executed_units|new_units_added)" "$build/$target.log" || true
done
