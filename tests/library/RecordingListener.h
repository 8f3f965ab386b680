// A listener for tests of the library's threads: records every call as a
// line, lets the test wait for one, and counts calls after close().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "MessagerInterface.h"
#include "ScriptedPeer.h"

namespace msnp::testing {

#if defined(_WIN32)
inline void setEnvironment(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
#else
inline void setEnvironment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
#endif

// Records every listener call as a line; `hook` runs after recording, on
// the library's thread, outside any lock of ours, and may call the library.
// Calls arriving after `close()` count as violations.
class RecordingListener final : public IMessagerListener {
 public:
  std::function<void(const std::string&)> hook;  // set before init

  void onOtherEvent1(std::int32_t, std::int32_t event) override { record("event1 " + std::to_string(event)); }
  void onOtherEvent2(std::int32_t, std::int32_t failure, std::int32_t code) override {
    record("event2 " + std::to_string(failure) + " " + std::to_string(code));
  }
  void onOtherEvent3(std::int32_t, std::int32_t) override { record("event3"); }
  void onContactStatus(std::int32_t, const char* id, const char* name, std::int32_t status) override {
    record("status " + std::string(id) + " " + name + " " + std::to_string(status));
  }
  void onContactRemoved(std::int32_t, const char* id) override { record("removed " + std::string(id)); }
  void onMessage(std::int32_t, const char* id, const char* text) override {
    record("message " + std::string(id) + " " + text);
  }
  void onContactNotice(std::int32_t, const char* id, const char* text) override {
    record("notice " + std::string(id) + " " + text);
  }

  bool waitFor(const std::string& line) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] {
      for (const auto& seen : lines_)
        if (seen == line) return true;
      return false;
    });
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  int violations() {
    std::lock_guard lock(mutex_);
    return violations_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void record(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) ++violations_;
      lines_.push_back(line);
    }
    changed_.notify_all();
    if (hook) hook(line);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  int violations_ = 0;
};

}  // namespace msnp::testing
