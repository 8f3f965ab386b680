// Diagnostics on standard error, one line per call, safe from any thread.
//
// Levels: 0 nothing, 1 errors, 2 warnings (default), 3 info (connecting,
// logged in, switchboards), 4 debug (a trace of every command, without
// payloads and with the log-in digest hidden). Set by setLogLevel, or at
// start by MULTICHAT_LOG (a number or off/error/warning/info/debug).
#pragma once

#include <string_view>

#include "Events.h"
#include "LogLevel.h"

namespace multichat::log {

inline constexpr int kMaxLevel = msnp::kMaxLogLevel;

// False, and no change, for a level outside 0..kMaxLevel.
bool setLevel(int level);
bool enabled(msnp::LogLevel level);
void write(msnp::LogLevel level, std::string_view text);

// A one-line description of bytes for the debug trace: the first command
// line only, payload lengths but not payloads, and "USR n MD5 S" digests
// replaced, so the trace can be shared.
std::string traceOf(std::string_view bytes);

}  // namespace multichat::log
