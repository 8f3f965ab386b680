#!/usr/bin/env bash
# The demo, in one command: builds (in build/, Release), starts the loopback
# MSN server with the demo accounts of tools/demo-accounts.txt and runs
# replybot logged in to it as replybot@example.com. When the bot ends, the
# server is stopped. The dispatch port is 1863, or MSN_DEMO_PORT (0: any
# free port); the command to chat with the bot is printed before it starts.
#
#   scripts/run.sh --network [replybot arguments]
# runs the bot alone instead, with its own settings (see docs/settings.md), e.g.
#   scripts/run.sh --network --config ~/.replybot.conf
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
# Hardened as the Debian package is (debian/rules): dpkg-buildflags with
# hardening=+all gives the stack protector, _FORTIFY_SOURCE (a
# preprocessor flag, which CMake takes with the compiler's), full RELRO
# with BIND_NOW and PIE; also stack clash protection, as debian/rules adds it.
append=""
case "$(uname -m)" in x86_64 | i?86 | aarch64) append="-fstack-clash-protection" ;; esac
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_APPEND="$append" dpkg-buildflags --get "$1"; }
echo "run.sh: configuring the Release build in build/" >&2
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release \
  -DREPLYBOT_BUILD_TESTS=OFF -DREPLYBOT_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
# The build's own progress lines, to standard error: standard output is the
# bot's console from here on.
echo "run.sh: building replybot, its library and the loopback server (the first time takes a few minutes)" >&2
cmake --build "$root/build" -j "$(nproc)" >&2
echo "run.sh: built" >&2
bin="$root/build/bin"

if [ "${1:-}" = "--network" ]; then
  shift
  exec "$bin/replybot" "$@"
fi
if [ $# -ne 0 ]; then
  echo "usage: scripts/run.sh             the demo: loopback server and replybot" >&2
  echo "       scripts/run.sh --network [replybot arguments]" >&2
  exit 2
fi

work="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The server's one line on standard output is its readiness signal; the fifo
# stays open on fd 3 so the server can never write into a closed pipe. In a
# session of its own, Ctrl-C reaches only the bot, which logs out first.
mkfifo "$work/ready"
setsid "$bin/msn_server" --accounts "$root/tools/demo-accounts.txt" --dispatch-port "${MSN_DEMO_PORT:-1863}" \
  >"$work/ready" 2>"$work/server.log" &
server=$!
exec 3<"$work/ready"
if ! read -r -t 20 -u 3 ready || [[ "$ready" != *"dispatch="* ]]; then
  echo "The loopback server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
dispatch="${ready#*dispatch=}"
dispatch="${dispatch%% *}"

cat <<MSG
Loopback MSN server on $dispatch with the demo accounts of tools/demo-accounts.txt.
Chat with the bot from a second terminal:

  MULTICHAT_MSN_SERVER=$dispatch MSN_CONTACT_ACCOUNT=alice@example.com \\
  MSN_CONTACT_PASSWORD=alice-demo $bin/msn_contact replybot@example.com

MSG

status=0
REPLYBOT_ACCOUNT=replybot@example.com REPLYBOT_PASSWORD=replybot-demo MULTICHAT_MSN_SERVER="$dispatch" \
  "$bin/replybot" || status=$?
exit "$status"
