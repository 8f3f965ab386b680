#!/usr/bin/env bash
# Builds the bot in Release (in build/) and runs it; arguments go to
# replybot, e.g. scripts/run.sh --config ~/.replybot.conf. The settings are
# described in README.md.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release \
  -DREPLYBOT_BUILD_TESTS=OFF -DREPLYBOT_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build" -j "$(nproc)" >/dev/null
exec "$root/build/bin/replybot" "$@"
