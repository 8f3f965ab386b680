// A recording stand-in for the messaging library (libMultiChat.so,
// MultiChat.dll), for tests only.
//
// Records: when FAKE_MULTICHAT_LOG names a file, every load, entry-point
// call and unload appends one line to it, fields separated by tabs:
//   load <variant> | init | unInit | setLogLevel <level>
//   setVariable <protocol> <index> <value> | setStatus <protocol> <status>
//   sendMessage <protocol> <recipient> <text> | addUser <protocol> <id>
//   removeUser <protocol> <id> | unload <variant>
// On Windows "unload" means FreeLibrary; a process that ends with the
// library still loaded records "exit-while-loaded <variant>" instead.
//
// Sees: when FAKE_MULTICHAT_ENVIRONMENT names a file, each setStatus call
// appends to it one line of what the real library's std::getenv would read
// then, fields separated by tabs:
//   setStatus <protocol> <status> NAME=value|NAME unset ...
// for MULTICHAT_MSN_SERVER, MULTICHAT_MSN_NEXUS, MULTICHAT_CA_FILE and
// MULTICHAT_LOG, in that order. A file of its own, so the record of calls
// stays the same whatever the environment.
//
// Plays: when FAKE_MULTICHAT_EVENTS names a file, each line appended to it
// is an event, played on the fake's own thread (started by init, stopped and
// joined by unInit), which looks for new lines every few milliseconds:
//   status <protocol> <id> <name> <status> | removed <protocol> <id>
//   message <protocol> <sender> <text> | notice <protocol> <id> <text>
//   at-unInit <event...>   kept, and played while unInit runs
//   code-page              records "codePage <active code page>" (Windows),
//                          for a test to tell the system it runs on
// A file rather than an inherited descriptor or handle: the test appends,
// the fake reads, and that works alike on every platform.
// A removeUser call is answered on that thread with onContactRemoved(3, id),
// as the server confirms a removal.
//
// Variants (compile definitions): FAKE_WITHOUT_SET_LOG_LEVEL and
// FAKE_WITHOUT_UN_INIT leave that export out.
//
// Threads: the entry points run on the caller's thread; the player runs
// events on its own. The record is serialised by recordMutex; the player's
// wake-up queue by Player::mutex.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MessagerInterface.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// The .def file of each variant names the exports.
#define FAKE_EXPORT
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

namespace {

using namespace std::chrono_literals;
// How often the player looks for new lines in the events file.
constexpr auto kEventsPoll = 5ms;

// Plain globals with trivial destructors (std::mutex's is, in libstdc++):
// the unload hook runs when the C++ static destructors of this library may
// already have run.
char logPath[4096] = "";
char environmentPath[4096] = "";
std::mutex recordMutex;
IMessagerListener* listener = nullptr;

void appendLine(const char* path, std::initializer_list<std::string> fields) {
  if (path[0] == '\0') return;
  std::string line;
  for (const auto& field : fields) line += (line.empty() ? "" : "\t") + field;
  line += '\n';
  std::lock_guard<std::mutex> lock(recordMutex);
  // Opened for each line, so the test can read the record at any time.
  std::FILE* file = std::fopen(path, "ab");
  if (file == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

void record(std::initializer_list<std::string> fields) { appendLine(logPath, fields); }

// What std::getenv gives this library, as the real one reads its settings.
std::string seen(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string(name) + " unset" : std::string(name) + "=" + value;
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
#if defined(_WIN32)
  } else if (kind == "code-page" && f.size() == 1) {
    record({"codePage", std::to_string(GetACP())});
#endif
  } else {
    record({"bad-event", kind});
  }
}

// Moves the whole lines at the front of `pending` to `lines`.
void takeLines(std::string& pending, std::vector<std::string>& lines) {
  for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
    lines.push_back(pending.substr(0, newline));
    pending.erase(0, newline + 1);
  }
}

// The events file, read as it grows.
class EventsFile {
 public:
  explicit EventsFile(std::string path) : path_(std::move(path)) {}
  ~EventsFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  EventsFile(const EventsFile&) = delete;
  EventsFile& operator=(const EventsFile&) = delete;

  // Appends the lines completed since the last call.
  void read(std::vector<std::string>& lines) {
    if (path_.empty()) return;
    if (file_ == nullptr) file_ = std::fopen(path_.c_str(), "rb");
    if (file_ == nullptr) return;
    // Seeking to where the last read ended forgets that the file had ended
    // then: some C runtimes keep returning nothing after an end of file,
    // whatever was appended since.
    if (std::fseek(file_, offset_, SEEK_SET) != 0) return;
    char buffer[4096];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
      pending_.append(buffer, count);
      offset_ += static_cast<long>(count);
    }
    takeLines(pending_, lines);
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  long offset_ = 0;
  std::string pending_;
};

// Lines for the player from the entry points: "stop" and the removals to
// confirm.
struct Player {
  std::mutex mutex;
  std::condition_variable woken;
  std::deque<std::string> lines;  // guarded by mutex
  std::thread thread;
};
Player* player = nullptr;

void runPlayer(Player& self, const std::string& eventsPath) {
  EventsFile events(eventsPath);
  std::vector<std::vector<std::string>> atUnInit;
  bool stopping = false;
  while (!stopping) {
    std::vector<std::string> lines;
    events.read(lines);
    {
      std::unique_lock<std::mutex> lock(self.mutex);
      if (lines.empty()) self.woken.wait_for(lock, kEventsPoll, [&] { return !self.lines.empty(); });
      lines.insert(lines.end(), self.lines.begin(), self.lines.end());
      self.lines.clear();
    }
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
  {
    std::lock_guard<std::mutex> lock(player->mutex);
    player->lines.push_back(line);
  }
  player->woken.notify_one();
}

// Unused on Windows by the variant without unInit.
[[maybe_unused]] void stopPlayer() {
  if (player == nullptr) return;
  wake("stop");
  player->thread.join();
  delete player;
  player = nullptr;
}

void onLoad() {
  if (const char* path = std::getenv("FAKE_MULTICHAT_LOG"))
    std::snprintf(logPath, sizeof logPath, "%s", path);
  if (const char* path = std::getenv("FAKE_MULTICHAT_ENVIRONMENT"))
    std::snprintf(environmentPath, sizeof environmentPath, "%s", path);
  record({"load", FAKE_VARIANT});
}

std::string text(std::int32_t value) { return std::to_string(value); }

}  // namespace

#if defined(_WIN32)
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID processEnding) {
  if (reason == DLL_PROCESS_ATTACH) onLoad();
  // No thread is joined here, under the loader lock: the binding calls
  // unInit before unloading wherever it exists, and the variant without it
  // is never bound, so never initialised.
  if (reason == DLL_PROCESS_DETACH)
    record({processEnding == nullptr ? "unload" : "exit-while-loaded", FAKE_VARIANT});
  return TRUE;
}
#else
__attribute__((constructor)) void onLoadHook() { onLoad(); }

__attribute__((destructor)) void onUnloadHook() {
  stopPlayer();
  record({"unload", FAKE_VARIANT});
}
#endif

extern "C" {

FAKE_EXPORT std::int32_t MULTICHAT_CALL init(IMessagerListener* given) {
  record({"init"});
  listener = given;
  const char* events = std::getenv("FAKE_MULTICHAT_EVENTS");
  player = new Player;
  player->thread = std::thread(runPlayer, std::ref(*player), std::string(events != nullptr ? events : ""));
  return 0;
}

#ifndef FAKE_WITHOUT_UN_INIT
FAKE_EXPORT std::int32_t MULTICHAT_CALL unInit() {
  record({"unInit"});
  stopPlayer();
  return 0;
}
#endif

FAKE_EXPORT std::int32_t MULTICHAT_CALL setVariable(std::int32_t protocol, std::int32_t index,
                                                    const char* value) {
  record({"setVariable", text(protocol), text(index), value});
  return 1;
}

FAKE_EXPORT std::int32_t MULTICHAT_CALL setStatus(std::int32_t protocol, std::int32_t status) {
  record({"setStatus", text(protocol), text(status)});
  appendLine(environmentPath,
             {"setStatus", text(protocol), text(status), seen("MULTICHAT_MSN_SERVER"),
              seen("MULTICHAT_MSN_NEXUS"), seen("MULTICHAT_CA_FILE"), seen("MULTICHAT_LOG")});
  return 0;
}

FAKE_EXPORT std::int32_t MULTICHAT_CALL sendMessage(std::int32_t protocol, const char* recipient,
                                                    const char* message) {
  record({"sendMessage", text(protocol), recipient, message});
  return 0;
}

FAKE_EXPORT std::int32_t MULTICHAT_CALL addUser(std::int32_t protocol, const char* contactId) {
  record({"addUser", text(protocol), contactId});
  return 0;
}

FAKE_EXPORT std::int32_t MULTICHAT_CALL removeUser(std::int32_t protocol, const char* contactId) {
  record({"removeUser", text(protocol), contactId});
  if (player != nullptr) wake(std::string("removed\t") + text(multichat::kProtocolMsn) + "\t" + contactId);
  return 0;
}

#ifndef FAKE_WITHOUT_SET_LOG_LEVEL
FAKE_EXPORT std::int32_t MULTICHAT_CALL setLogLevel(std::int32_t level) {
  record({"setLogLevel", text(level)});
  return 0;
}
#endif

}  // extern "C"
