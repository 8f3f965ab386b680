// A scripted server for contract tests: listens on 127.0.0.1 port 0, and
// the test thread plays the server's side line by line. Every wait has a
// deadline, so a library that hangs fails the test instead of the run.
// Asio underneath, so the same script runs on every platform.
//
// Threads: the test's thread only. A listener and the connections it
// accepted share one io_context, run only inside their own calls.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CommandReader.h"

namespace msnp::testing {

inline constexpr std::chrono::seconds kDeadline{10};

// The library's first line to a server of the test's own, the same from
// every build: MD5 only while no nexus is set, MSNP8 first once one is.
inline constexpr const char* kFirstVer = "VER 1 MSNP7 MSNP6 MSNP5 MSNP4 MSNP3 MSNP2 CVR0";
inline constexpr const char* kFirstVerWithNexus = "VER 1 MSNP8 MSNP7 MSNP6 MSNP5 MSNP4 MSNP3 MSNP2 CVR0";

class PeerConnection {
 public:
  PeerConnection(std::shared_ptr<asio::io_context> io, asio::ip::tcp::socket socket)
      : io_(std::move(io)), socket_(std::move(socket)) {}
  PeerConnection(PeerConnection&& other) noexcept = default;
  PeerConnection& operator=(PeerConnection&&) = delete;
  ~PeerConnection() = default;

  // The next command the client sent ("NAME f1 f2", payload after " | "),
  // or nullopt when the deadline passes or the client closes.
  std::optional<std::string> next(std::chrono::milliseconds timeout = kDeadline);
  void send(std::string_view bytes);
  // True once the client has closed the connection (within the deadline).
  bool waitClosed(std::chrono::milliseconds timeout = kDeadline);

 private:
  bool fill(std::chrono::steady_clock::time_point until);

  std::shared_ptr<asio::io_context> io_;  // outlives socket_
  asio::ip::tcp::socket socket_;
  CommandReader reader_{Sender::Client};
  bool eof_ = false;
};

class PeerListener {
 public:
  // `backlog` 0 and no accept() leave later clients stuck connecting.
  explicit PeerListener(int backlog = 8);
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  std::optional<PeerConnection> accept(std::chrono::milliseconds timeout = kDeadline);

 private:
  std::shared_ptr<asio::io_context> io_;  // outlives acceptor_
  asio::ip::tcp::acceptor acceptor_;
};

}  // namespace msnp::testing
