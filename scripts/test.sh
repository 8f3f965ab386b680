#!/usr/bin/env bash
# Configures and builds from scratch under AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build-test
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DREPLYBOT_SANITIZE=ON -DREPLYBOT_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
