// A recording stand-in for libMultiChat.so, for tests only.
//
// Records: when FAKE_MULTICHAT_LOG names a file, every load, entry-point
// call and unload appends one line to it, fields separated by tabs:
//   load <variant> | init | unInit | setLogLevel <level>
//   setVariable <protocol> <index> <value> | setStatus <protocol> <status>
//   sendMessage <protocol> <recipient> <text> | addUser <protocol> <id>
//   removeUser <protocol> <id> | unload <variant>
//
// Plays: when FAKE_MULTICHAT_EVENTS holds a file descriptor number, each
// line read from it is an event, played on the fake's own thread (started by
// init, stopped and joined by unInit):
//   status <protocol> <id> <name> <status> | removed <protocol> <id>
//   message <protocol> <sender> <text> | notice <protocol> <id> <text>
//   at-unInit <event...>   kept, and played while unInit runs
// A removeUser call is answered on that thread with onContactRemoved(3, id),
// as the server confirms a removal.
//
// Variants (compile definitions): FAKE_WITHOUT_SET_LOG_LEVEL and
// FAKE_WITHOUT_UN_INIT leave that export out.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "MessagerInterface.h"

namespace {

// Plain, trivially destructible globals: onUnload runs at dlclose, when
// C++ static destructors of this library may already have run.
char logPath[4096] = "";
IMessagerListener* listener = nullptr;
std::thread* player = nullptr;
int eventsFd = -1;
int wakeRead = -1;
int wakeWrite = -1;

void record(std::initializer_list<std::string> fields) {
  if (logPath[0] == '\0') return;
  std::string line;
  for (const auto& field : fields) line += (line.empty() ? "" : "\t") + field;
  line += '\n';
  const int fd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
  close(fd);
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

std::int32_t number(const std::string& text) {
  return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

void play(const std::vector<std::string>& f) {
  const std::string& kind = f[0];
  if (kind == "status" && f.size() == 5) {
    listener->onContactStatus(number(f[1]), f[2].c_str(), f[3].c_str(), number(f[4]));
  } else if (kind == "removed" && f.size() == 3) {
    listener->onContactRemoved(number(f[1]), f[2].c_str());
  } else if (kind == "message" && f.size() == 4) {
    listener->onMessage(number(f[1]), f[2].c_str(), f[3].c_str());
  } else if (kind == "notice" && f.size() == 4) {
    listener->onContactNotice(number(f[1]), f[2].c_str(), f[3].c_str());
  } else {
    record({"bad-event", kind});
  }
}

// Reads whole lines from `fd` into `pending`; false at end of input.
bool readLines(int fd, std::string& pending, std::vector<std::string>& lines) {
  char buffer[4096];
  const ssize_t count = read(fd, buffer, sizeof buffer);
  if (count <= 0) return false;
  pending.append(buffer, static_cast<std::size_t>(count));
  for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
    lines.push_back(pending.substr(0, newline));
    pending.erase(0, newline + 1);
  }
  return true;
}

void runPlayer() {
  std::vector<std::vector<std::string>> atUnInit;
  std::string pendingEvents;
  std::string pendingWake;
  bool stopping = false;
  while (!stopping) {
    pollfd fds[2] = {{eventsFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    std::vector<std::string> lines;
    if (fds[0].revents != 0 && !readLines(eventsFd, pendingEvents, lines)) eventsFd = -1;
    if (fds[1].revents != 0) readLines(wakeRead, pendingWake, lines);
    for (const auto& line : lines) {
      auto fields = split(line);
      if (fields[0] == "stop") {
        stopping = true;
      } else if (fields[0] == "at-unInit") {
        atUnInit.emplace_back(fields.begin() + 1, fields.end());
      } else {
        play(fields);
      }
    }
  }
  for (const auto& fields : atUnInit) play(fields);
}

void wake(const std::string& line) {
  const std::string bytes = line + '\n';
  [[maybe_unused]] const ssize_t written = write(wakeWrite, bytes.data(), bytes.size());
}

void stopPlayer() {
  if (player == nullptr) return;
  wake("stop");
  player->join();
  delete player;
  player = nullptr;
  close(wakeRead);
  close(wakeWrite);
}

__attribute__((constructor)) void onLoad() {
  if (const char* path = std::getenv("FAKE_MULTICHAT_LOG"))
    std::snprintf(logPath, sizeof logPath, "%s", path);
  record({"load", FAKE_VARIANT});
}

__attribute__((destructor)) void onUnload() {
  stopPlayer();
  record({"unload", FAKE_VARIANT});
}

std::string text(std::int32_t value) { return std::to_string(value); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t init(IMessagerListener* given) {
  record({"init"});
  listener = given;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  wakeRead = fds[0];
  wakeWrite = fds[1];
  if (const char* events = std::getenv("FAKE_MULTICHAT_EVENTS")) eventsFd = std::atoi(events);
  player = new std::thread(runPlayer);
  return 0;
}

#ifndef FAKE_WITHOUT_UN_INIT
__attribute__((visibility("default"))) std::int32_t unInit() {
  record({"unInit"});
  stopPlayer();
  return 0;
}
#endif

__attribute__((visibility("default"))) std::int32_t setVariable(std::int32_t protocol, std::int32_t index,
                                                                const char* value) {
  record({"setVariable", text(protocol), text(index), value});
  return 1;
}

__attribute__((visibility("default"))) std::int32_t setStatus(std::int32_t protocol, std::int32_t status) {
  record({"setStatus", text(protocol), text(status)});
  return 0;
}

__attribute__((visibility("default"))) std::int32_t sendMessage(std::int32_t protocol, const char* recipient,
                                                                const char* message) {
  record({"sendMessage", text(protocol), recipient, message});
  return 0;
}

__attribute__((visibility("default"))) std::int32_t addUser(std::int32_t protocol, const char* contactId) {
  record({"addUser", text(protocol), contactId});
  return 0;
}

__attribute__((visibility("default"))) std::int32_t removeUser(std::int32_t protocol, const char* contactId) {
  record({"removeUser", text(protocol), contactId});
  if (player != nullptr) wake(std::string("removed\t") + text(multichat::kProtocolMsn) + "\t" + contactId);
  return 0;
}

#ifndef FAKE_WITHOUT_SET_LOG_LEVEL
__attribute__((visibility("default"))) std::int32_t setLogLevel(std::int32_t level) {
  record({"setLogLevel", text(level)});
  return 0;
}
#endif

}  // extern "C"
