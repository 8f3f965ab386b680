#!/usr/bin/env python3
"""Where one process's CPU went during a window of a perf profile, in
microseconds per reply, by rows a reader of the reply path can follow.

    perf script -F comm,pid,tid,time,period,event,ip,sym,dso -i perf.data |
        bench/profile/cpu_rows.py PID FROM TO REPLIES

PID, FROM, TO (seconds on the monotonic clock: perf record -k
CLOCK_MONOTONIC) and REPLIES are what wire_bench prints on standard error
for a burst. A sample in the kernel counts under its system call, found by
the kernel's frames or else by the C library's wrapper that made it; one in
user space under the innermost frame of the path that it falls in. The
call graphs must go through the C library (--call-graph dwarf).
"""
import collections
import re
import sys

HEADER = re.compile(r'^\S.*?\s+(\d+)/\d+\s+([\d.]+):\s+(\d+)\s')
FRAME = re.compile(r'^\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)$')

WRAPPERS = [
    (r'^(__send|__libc_send|__libc_sendmsg|sendmsg)$', 'socket sends'),
    (r'^(__recv|__libc_recv|__libc_recvmsg|recvmsg)$', 'socket reads'),
    (r'^(__GI___libc_write|__libc_write|write)$', 'console writes'),
    (r'^(epoll_wait|epoll_ctl)$', 'waiting for events (epoll)'),
]

# Innermost match wins, first row first: the listener's own work, then the
# library's parts along the path of a message and its reply.
USER_ROWS = [
    ('listener: keyword check, console line', r'CMessagerListener|printConsole|platform::|^_IO_|fwrite|fflush|vfprintf|snprintf'),
    ('library: bytes handed to the socket', r'Connection::writeNext|Connection::send$|Connection::flush'),
    ('library: reply queued, switchboard, MSG line', r'Messenger::sendMessage|queuePieces|Messenger::pump|SwitchboardSession::send|SwitchboardSession::flush|textCommand|^sendMessage$|MessengerService::sendMessage|ranInPlace'),
    ('library / floor: each command read (MSG, ACK)', r'SwitchboardSession::onCommand|SwitchboardSession::onMessage|parseMessage|Messenger::onCommand|absorbSwitchboard|Messenger::advance|SwitchboardSession::advance|FloorBot::handle|formatPayloadCommand'),
    ('library / floor: cutting reads into commands', r'CommandReader|splitLine|Connection::readMore|FloorBot::readFrom'),
    ('library: carrying out actions, delivering events', r'carryOut|MessengerService::deliver|scheduleWake|wakeAt|ServiceStatus|takeActions'),
]


def kernel_row(symbols, frames):
    def has(*names):
        return any(name in symbols for name in names)
    if has('__sys_sendto', '__sys_sendmsg'):
        return 'socket sends'
    if has('__sys_recvfrom', '__sys_recvmsg'):
        return 'socket reads'
    if has('ksys_write', 'vfs_write'):
        return 'socket sends' if has('sock_write_iter', 'tcp_sendmsg') else 'console writes'
    if has('do_epoll_wait', 'do_epoll_ctl'):
        return 'waiting for events (epoll)'
    if has('do_syscall_64'):
        user = next((f[0] for f in frames if f[1] != '[kernel.kallsyms]'), '')
        return wrapper_row(user) or 'other system calls'
    return 'interrupts, page faults'


def wrapper_row(symbol):
    for pattern, row in WRAPPERS:
        if re.search(pattern, symbol):
            return row
    return None


def row_of(frames):
    symbols = [f[0] for f in frames]
    if frames[0][1] == '[kernel.kallsyms]':
        return 'kernel: ' + kernel_row(symbols, frames)
    leaf = symbols[0]
    if wrapper_row(leaf):
        return 'kernel: ' + wrapper_row(leaf)
    if re.search(r'malloc|free|^operator new|^operator delete|_int_|tcache', leaf):
        return 'user: allocation'
    if 'clock_gettime' in leaf or frames[0][1] == '[vdso]' or 'steady_clock::now' in leaf:
        return 'user: clock readings'
    for symbol in symbols:
        for row, pattern in USER_ROWS:
            if re.search(pattern, symbol):
                # A reply made from inside the listener is the library's.
                if row.startswith('listener') and any(
                        re.search(USER_ROWS[2][1], s) for s in symbols[:symbols.index(symbol)]):
                    continue
                return 'user: ' + row
    if any('asio::' in s for s in symbols):
        return 'user: event loop (asio)'
    return 'user: other'


def main():
    pid, start, end, replies = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    rows = collections.Counter()
    sample, frames = None, []

    def count():
        if sample and frames and sample[0] == pid and start <= sample[1] <= end:
            rows[row_of(frames)] += sample[2]

    for line in sys.stdin:
        if not line.strip():
            continue
        if not line[0].isspace():
            count()
            match = HEADER.match(line)
            sample = (int(match.group(1)), float(match.group(2)), int(match.group(3))) if match else None
            frames = []
            continue
        match = FRAME.match(line)
        if match:
            frames.append((re.sub(r'\+0x[0-9a-f]+$', '', match.group(1)), match.group(2)))
    count()
    total = sum(rows.values())
    per_reply = lambda ns: ns / 1000.0 / max(replies, 1)
    print('%-52s %8.2f us per reply (%.2f s of CPU)' % ('all', per_reply(total), total / 1e9))
    for row, ns in sorted(rows.items()):
        print('%-52s %8.2f us  %5.1f %%' % (row, per_reply(ns), 100.0 * ns / max(total, 1)))


if __name__ == '__main__':
    main()
