// A scripted server for contract tests: listens on 127.0.0.1 port 0, and
// the test thread plays the server's side line by line. Every wait has a
// deadline, so a library that hangs fails the test instead of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CommandReader.h"

namespace msnp::testing {

inline constexpr std::chrono::seconds kDeadline{10};

class PeerConnection {
 public:
  explicit PeerConnection(int fd) : fd_(fd) {}
  PeerConnection(PeerConnection&& other) noexcept;
  PeerConnection& operator=(PeerConnection&&) = delete;
  ~PeerConnection();

  // The next command the client sent ("NAME f1 f2", payload after " | "),
  // or nullopt when the deadline passes or the client closes.
  std::optional<std::string> next(std::chrono::milliseconds timeout = kDeadline);
  void send(std::string_view bytes);
  // True once the client has closed the connection (within the deadline).
  bool waitClosed(std::chrono::milliseconds timeout = kDeadline);

 private:
  bool fill(std::chrono::steady_clock::time_point until);

  int fd_;
  CommandReader reader_{Sender::Client};
  bool eof_ = false;
};

class PeerListener {
 public:
  // `backlog` 0 and no accept() leave later clients stuck connecting.
  explicit PeerListener(int backlog = 8);
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;
  ~PeerListener();

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::optional<PeerConnection> accept(std::chrono::milliseconds timeout = kDeadline);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace msnp::testing
