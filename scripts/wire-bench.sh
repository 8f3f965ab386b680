#!/usr/bin/env bash
# The whole-path benchmark in a Release build of its own (build-rel):
# builds wire_bench with the server, replybot, libMultiChat.so and the
# floor bot, then runs it; its arguments go to wire_bench.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DREPLYBOT_BUILD_TESTS=OFF >/dev/null
cmake --build build-rel -j "$(nproc)" --target wire_bench >/dev/null
exec build-rel/bin/wire_bench "$@"
