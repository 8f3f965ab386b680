// msn_proxy as a child process: control lines written to its standard
// input, its answers and events read from its standard output with the
// time each arrived, so a test can tell when the bot noticed a fault.
//
// Threads: the test's thread drives it; one reader thread of its own only
// appends event lines under `lock_`.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace msntest {

class ProxyProcess {
 public:
  using Clock = std::chrono::steady_clock;
  struct Event {
    std::string line;
    Clock::time_point at;
  };

  // Starts msn_proxy in front of the server's three ports (dispatch,
  // notification, switchboard) and waits for its readiness line.
  explicit ProxyProcess(const std::array<std::uint16_t, 3>& serverPorts);
  ~ProxyProcess();  // SIGTERM, then waits for it
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  bool ready() const { return dispatchPort_ != 0; }
  std::uint16_t dispatchPort() const { return dispatchPort_; }
  // Sends one control line; its answer ("ok ...", "error ..."), or "" at
  // the deadline.
  std::string command(const std::string& line);
  // The first event past index `from` matching `pattern`, waiting for it.
  std::optional<Event> waitForEvent(const std::string& pattern, std::size_t from,
                                    std::chrono::milliseconds wait);
  // The first such event seen so far, without waiting.
  std::optional<Event> findEvent(const std::string& pattern, std::size_t from) const;
  std::size_t eventCount() const;
  std::string events() const;

 private:
  void readEvents(int fd);

  pid_t pid_ = -1;
  int toProxy_ = -1;
  std::uint16_t dispatchPort_ = 0;
  std::thread reader_;
  mutable std::mutex lock_;
  std::condition_variable grew_;
  std::vector<Event> events_;  // guarded by lock_; the readiness line first
};

}  // namespace msntest
