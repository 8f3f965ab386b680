#!/usr/bin/env bash
# Instructions per message on a bot's reply path, counted by callgrind: the
# one figure of the burst that the machine's load does not move. Runs
# wire_bench's burst (replybot>file or floor>file) with the bot under
# callgrind, collecting only inside its read handlers (replybot: each read
# of a connection, the listener and the replies included; the floor: its
# readFrom), and divides by the messages shown. replybot's log-in, read in
# the same handlers, is left out. Builds build-rel first.
#
#   scripts/count-instructions.sh [replybot|floor]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh profile
bot=${1:-replybot}
case "$bot" in
  replybot)
    kind='replybot>file'
    collect='multichat::net::Connection::readMore()::{lambda(std::error_code const&, unsigned long)#1}::operator()(std::error_code const&, unsigned long) const'
    counted='CMessagerListener::onMessage'
    ;;
  floor)
    kind='floor>file'
    collect='*FloorBot::readFrom*'
    counted='msnp::parseMessage'
    ;;
  *) echo "usage: scripts/count-instructions.sh [replybot|floor]" >&2; exit 2 ;;
esac
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DREPLYBOT_BUILD_TESTS=OFF >/dev/null
cmake --build build-rel -j "$(nproc)" --target wire_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# wire_bench starts the bots it finds beside itself: a copy of the build
# whose bot is callgrind running the real one.
cp -r build-rel/bin "$work/bin"
program=$([ "$bot" = floor ] && echo floor_bot || echo replybot)
mv "$work/bin/$program" "$work/bin/$program.real"
cat >"$work/bin/$program" <<EOF
#!/bin/sh
exec valgrind --tool=callgrind --collect-atstart=no --toggle-collect='$collect' \
  --callgrind-out-file='$work/callgrind.out' '$work/bin/$program.real' "\$@"
EOF
chmod +x "$work/bin/$program"
"$work/bin/wire_bench" --only "$kind" --burst-only --contacts 50 --depth 4 --rounds 1 --load-ms 3000 \
  --idle-seconds 1 >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
python3 - "$work/callgrind.out" "$counted" <<'EOF'
import re
import sys

path, counted = sys.argv[1], sys.argv[2]
names, callee, calls, total, login = {}, None, 0, 0, 0
for line in open(path):
    line = line.rstrip('\n')
    if line.startswith('totals:') or line.startswith('summary:'):
        total = int(line.split()[1])
    named = re.match(r'^c?fn=\((\d+)\)(?: (.*))?$', line)
    if named:
        if named.group(2):
            names[named.group(1)] = named.group(2)
        if line.startswith('cfn='):
            callee = names.get(named.group(1), '')
        continue
    made = re.match(r'^calls=(\d+)', line)
    if made and callee and counted in callee:
        calls += int(made.group(1))
    # The cost line after a call to the log-in's handler is all of that call.
    if callee and 'NotificationSession::onLoginCommand' in callee and re.match(r'^([+-]?\d+|\*) ', line):
        login += int(line.split()[1])
        callee = None
messages = max(calls, 1)
print('%d instructions in %d messages (%d of them the log-in\'s): %.0f per message'
      % (total, calls, login, (total - login) / messages))
EOF
