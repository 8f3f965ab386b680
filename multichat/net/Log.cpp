#include "Log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CommandReader.h"
#include "InertText.h"
#include "LogLevel.h"
#include "ServiceManager.h"

namespace multichat::log {
namespace {

int levelFromEnvironment() {
  const char* value = std::getenv("MULTICHAT_LOG");
  if (value == nullptr) return msnp::kDefaultLogLevel;
  // Unreadable: the default, as unset (the bot refuses such a value first).
  return msnp::parseLogLevel(value).value_or(msnp::kDefaultLogLevel);
}

std::atomic<int>& currentLevel() {
  static std::atomic<int> level{levelFromEnvironment()};
  return level;
}

const char* nameOf(msnp::LogLevel level) {
  switch (level) {
    case msnp::LogLevel::Error:
      return "error";
    case msnp::LogLevel::Warning:
      return "warning";
    case msnp::LogLevel::Info:
      return "info";
    case msnp::LogLevel::Debug:
      return "debug";
  }
  return "";
}

// sd-daemon(3)'s priority prefixes, which the journal reads off each line
// of a service's standard error, so `journalctl -p warning` finds ours.
const char* journalPriorityOf(msnp::LogLevel level) {
  switch (level) {
    case msnp::LogLevel::Error:
      return "<3>";
    case msnp::LogLevel::Warning:
      return "<4>";
    case msnp::LogLevel::Info:
      return "<6>";
    case msnp::LogLevel::Debug:
      return "<7>";
  }
  return "";
}

bool toJournal() {
  // Standard error does not move while the library runs.
  static const bool journal = net::service::standardErrorIsJournal();
  return journal;
}

}  // namespace

bool setLevel(int level) {
  if (level < 0 || level > kMaxLevel) return false;
  currentLevel() = level;
  return true;
}

bool enabled(msnp::LogLevel level) { return static_cast<int>(level) <= currentLevel().load(); }

void write(msnp::LogLevel level, std::string_view text) {
  if (!enabled(level)) return;
  std::string line = toJournal() ? journalPriorityOf(level) : "";
  line += "multichat: ";
  line += nameOf(level);
  line += ": ";
  // Diagnostics quote network text (handles, names, server lines), which
  // must not drive the operator's terminal.
  line += msnp::inertText(text);
  line += '\n';
  // One write per line keeps lines from different threads whole. Flushed,
  // for where standard error is buffered (a file or a pipe on Windows): a
  // diagnostic shows when it happens, and is not lost if the host dies.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string traceOf(std::string_view bytes) {
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  msnp::Command command;
  if (!msnp::splitLine(line, command)) return "(empty)";
  if (command.name == "USR" && command.field(1) == "MD5" && command.field(2) == "S")
    return "USR " + std::string(command.field(0)) + " MD5 S (digest hidden)";
  // Our USR TWN S carries the Passport ticket, as good as the password.
  if (command.name == "USR" && command.field(1) == "TWN" && command.field(2) == "S")
    return "USR " + std::string(command.field(0)) + " TWN S (hidden)";
  std::string trace(line.substr(0, 200));
  if (bytes.size() > line.size() + 2) trace += " (+payload)";
  return trace;
}

}  // namespace multichat::log
