// The contacts' side of the whole-path benchmark: raw MSNP clients that log
// in to the loopback server, each open a switchboard of its own and call the
// bot, then send a keyword and wait for the answer, closed-loop. The
// notification connections block (with deadlines); the switchboards are
// non-blocking, in one epoll set.
//
// Single-threaded: the benchmark's main thread drives everything.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CommandReader.h"

namespace wirebench {

using Clock = std::chrono::steady_clock;

// A blocking socket to 127.0.0.1 that reads commands with a deadline.
class LineClient {
 public:
  explicit LineClient(std::uint16_t port);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  void send(std::string_view bytes);
  // The next command named `name`, skipping others; false at the deadline.
  bool until(std::string_view name, msnp::Command& out, Clock::time_point deadline);
  int release();  // hands the socket over, non-blocking

 private:
  int fd_;
  msnp::CommandReader reader_{msnp::Sender::Server};
};

// Logs `handle` in (MSNP5, no challenge) and goes online.
std::unique_ptr<LineClient> logIn(std::uint16_t dispatchPort, const std::string& handle,
                                  const std::string& password);

struct LoadResult {
  std::uint64_t replies = 0;
  std::size_t answered = 0;  // contacts that had at least one answer
  double seconds = 0;
};

class Contacts {
 public:
  Contacts(std::uint16_t dispatchPort, std::string bot);
  ~Contacts();
  Contacts(const Contacts&) = delete;
  Contacts& operator=(const Contacts&) = delete;

  void logIn(const std::vector<std::string>& handles, const std::string& password);
  // Opens switchboards for contacts [opened(), count) and calls the bot;
  // how many of them the bot joined by the deadline.
  std::size_t openConversations(std::size_t count, std::chrono::seconds wait);
  std::size_t opened() const { return opened_; }
  // `count` request/replies on contact 0, one at a time: each one's
  // round trip, in microseconds (fewer if an answer missed its deadline).
  std::vector<double> sequential(std::size_t count);
  // Contacts [0, n) each keep `depth` keywords outstanding for `length`:
  // the first `depth` in one write, as a pasted burst arrives, then one
  // more for each answer, those of one read again in one write.
  LoadResult closedLoop(std::size_t n, std::chrono::milliseconds length, std::size_t depth = 1);

 private:
  struct Contact;
  void ask(Contact& contact, std::size_t count = 1);
  // Reads what is waiting; the number of answers it held.
  int readAnswers(Contact& contact);

  std::uint16_t dispatchPort_;
  std::string bot_;
  std::string question_;
  int epoll_;
  std::vector<std::unique_ptr<Contact>> contacts_;
  std::size_t opened_ = 0;
};

}  // namespace wirebench
