/*
 * Plays the server's side of a TCP connection, turning asynchronous Asio reads and accepts into
 * blocking calls with a deadline. Each starts one operation and hands it to finishBy, which runs
 * the shared io_context until the handler has fired or time is up. Received bytes pass through
 * fill into the CommandReader, and next keeps filling until a whole command can be taken out. No
 * read or accept stays pending between calls.
 */
#include "ScriptedPeer.h"

#include <asio/write.hpp>
#include <stdexcept>
#include <utility>

namespace msnp::testing {
namespace {

// Runs `io` until the one operation just started on `object` has finished
// or `until` has passed; then cancels it and lets its handler run. True
// when it finished in time.
template <typename IoObject>
bool finishBy(asio::io_context& io, IoObject& object, const bool& done,
              std::chrono::steady_clock::time_point until) {
  // An io_context that has run out of work stays stopped, and run_until would return at once
  // without this.
  io.restart();
  io.run_until(until);
  if (done) return true;
  // The handler writes to the caller's locals by reference, so it must run before this returns,
  // even when cancelled.
  object.cancel();
  io.restart();
  io.run();
  return false;
}

}  // namespace

bool PeerConnection::fill(std::chrono::steady_clock::time_point until) {
  if (eof_) return false;
  char buffer[4096];
  bool done = false;
  asio::error_code error;
  std::size_t size = 0;
  socket_.async_read_some(asio::buffer(buffer), [&](const asio::error_code& e, std::size_t n) {
    done = true;
    error = e;
    size = n;
  });
  if (!finishBy(*io_, socket_, done, until)) return false;
  if (error || size == 0) {
    eof_ = true;
    return false;
  }
  reader_.feed(std::string_view(buffer, size));
  return true;
}

std::optional<std::string> PeerConnection::next(std::chrono::milliseconds timeout) {
  // One fixed end time covers all the reads, so a client trickling bytes cannot stretch the wait.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Command command;
    ReadResult result = reader_.next(command);
    if (result == ReadResult::Error) return std::nullopt;
    if (result == ReadResult::Command) {
      std::string line = command.name;
      for (const auto& field : command.fields) line += " " + field;
      if (command.name == "MSG" || command.name == "QRY") line += " | " + command.payload;
      return line;
    }
    if (!fill(until)) return std::nullopt;
  }
}

void PeerConnection::send(std::string_view bytes) {
  asio::error_code ignored;  // a client that has gone shows in what it no longer sends
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ignored);
}

bool PeerConnection::waitClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    // fill returns false for a timeout as well as a close; eof_ tells them apart.
    if (!fill(until) && !eof_) return false;
  }
  return true;
}

PeerListener::PeerListener(int backlog) : io_(std::make_shared<asio::io_context>()), acceptor_(*io_) {
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  asio::error_code error;
  acceptor_.open(loopback.protocol(), error);
  if (!error) acceptor_.bind(loopback, error);
  if (!error) acceptor_.listen(backlog, error);
  if (error) throw std::runtime_error("cannot listen on 127.0.0.1: " + error.message());
}

std::optional<PeerConnection> PeerListener::accept(std::chrono::milliseconds timeout) {
  asio::ip::tcp::socket client(*io_);
  bool done = false;
  asio::error_code error;
  acceptor_.async_accept(client, [&](const asio::error_code& e) {
    done = true;
    error = e;
  });
  if (!finishBy(*io_, acceptor_, done, std::chrono::steady_clock::now() + timeout) || error)
    return std::nullopt;
  return PeerConnection(io_, std::move(client));
}

}  // namespace msnp::testing
