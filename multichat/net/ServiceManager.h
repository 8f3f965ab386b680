// What the library may tell the service manager that started the process,
// over its notify protocol (sd_notify(3)), and whether standard error is
// that manager's journal. Outside a service manager (a terminal, a pipe)
// NOTIFY_SOCKET is unset and `notify` does nothing, so the bot's behaviour
// there is unchanged.
//
// Threads: every function may be called from any thread. Each reads the
// environment the process started with; nothing here sets it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace multichat::net::service {

// Whether a service manager listens (NOTIFY_SOCKET is set).
bool notifying();
// Sends `state`, newline-separated assignments such as "READY=1" or
// "STATUS=online as bot@example.com". Never waits: a datagram the
// manager's full queue cannot take is dropped, as is every failure, so a
// manager that reads late or went away cannot hold up the caller.
void notify(const std::string& state);
// How often the manager expects WATCHDOG=1 (WATCHDOG_USEC, when it names
// this process), or nothing when it expects none.
std::optional<std::chrono::microseconds> watchdogInterval();
// Whether standard error is the journal's stream (JOURNAL_STREAM names the
// device and inode of file descriptor 2), where a line may start with a
// syslog priority such as "<4>".
bool standardErrorIsJournal();

}  // namespace multichat::net::service
