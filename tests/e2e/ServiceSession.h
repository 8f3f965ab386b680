// The bot as a service manager runs it: standard input /dev/null (or a pipe,
// for keys), standard output and error files, and a notify socket of the
// test's own (an AF_UNIX datagram socket that NOTIFY_SOCKET names), whose
// datagrams the test reads as the manager would.
//
// Single-threaded: everything here is called from the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Processes.h"

namespace msntest {

class NotifySocket {
 public:
  NotifySocket();  // check path() is not empty
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // Waits until a datagram past the first `from` holds the line `line`
  // exactly ("READY=1", "STATUS=online as bot@example.com"); its index.
  std::optional<std::size_t> waitForLine(const std::string& line, std::size_t from = 0,
                                         std::chrono::milliseconds wait = kProcessDeadline);
  // The same for a line that `pattern` matches whole.
  std::optional<std::size_t> waitForMatch(const std::regex& pattern, std::size_t from = 0,
                                          std::chrono::milliseconds wait = kProcessDeadline);
  // Reads what has arrived within `wait`.
  void drain(std::chrono::milliseconds wait);
  const std::vector<std::string>& datagrams() const { return datagrams_; }
  // Every datagram so far, one a line, for failure messages.
  std::string dump() const;

 private:
  bool receive(std::chrono::milliseconds wait);
  std::optional<std::size_t> waitFor(const std::function<bool(const std::string&)>& wanted, std::size_t from,
                                     std::chrono::milliseconds wait);

  std::string directory_;
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> datagrams_;
};

// The lines of `datagram`.
std::vector<std::string> linesOf(const std::string& datagram);

class ServiceBot {
 public:
  enum class Input { kDevNull, kPipe };
  // Runs `command` with `environment`; standard output and error go to
  // files of their own. With `journalStderr`, JOURNAL_STREAM names the
  // standard-error file, as the journal's stream would be named; without,
  // it names another file, as in a program the service started with its
  // standard error redirected.
  ServiceBot(const std::vector<std::string>& command, std::vector<std::string> environment, Input input,
             bool journalStderr);
  ~ServiceBot();  // kills it if it still runs
  ServiceBot(const ServiceBot&) = delete;
  ServiceBot& operator=(const ServiceBot&) = delete;

  void type(const std::string& keys);  // Input::kPipe only
  void signal(int number);
  std::optional<int> waitForExit(std::chrono::milliseconds wait = kProcessDeadline);
  std::string output() const;
  std::string errors() const;

 private:
  std::string directory_;
  pid_t pid_ = -1;
  int input_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
};

}  // namespace msntest
