#!/usr/bin/env bash
# The ThreadSanitizer stage, in build-tsan: the messaging library's session,
# io-service and contract suites, the bot's suite (the real replybot on a
# pseudo-terminal with the fake library's thread playing events, and every
# way out of it) and the end-to-end suite (the real replybot,
# libMultiChat.so and msn_server, each built with TSan), with
# warnings as errors. The first race reported ends the process that saw
# it, so its test, and this run, fail.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build-tsan
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DREPLYBOT_TSAN=ON -DREPLYBOT_WERROR=ON \
  -DREPLYBOT_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target \
  library_session_tests library_net_tests library_contract_tests library_https_tests bot_tests e2e_tests

# Inherited by the programs the end-to-end tests start.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# Under ThreadSanitizer alone, and about once in 50 runs on a loaded
# machine, a Ctrl-Z typed to the bot does not stop it within 20 s; its
# handler runs on the main thread, and no race is reported. Until that is
# understood the suspend test stays out of this stage (it runs in every
# other build).
ctest --test-dir "$build/tests/library" --output-on-failure -j "$(nproc)" --timeout 300
ctest --test-dir "$build/tests/bot" --output-on-failure -j "$(nproc)" --timeout 300 -E SuspendAndQuit
ctest --test-dir "$build/tests/e2e" --output-on-failure -j "$(nproc)" --timeout 300
