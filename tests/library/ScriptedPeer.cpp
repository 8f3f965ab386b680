#include "ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace msnp::testing {
namespace {

int millisecondsUntil(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool readable(int fd, std::chrono::steady_clock::time_point until) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, millisecondsUntil(until)) == 1;
}

}  // namespace

PeerConnection::PeerConnection(PeerConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), reader_(std::move(other.reader_)), eof_(other.eof_) {}

PeerConnection::~PeerConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool PeerConnection::fill(std::chrono::steady_clock::time_point until) {
  if (eof_ || !readable(fd_, until)) return false;
  char buffer[4096];
  ssize_t size = ::read(fd_, buffer, sizeof buffer);
  if (size <= 0) {
    eof_ = true;
    return false;
  }
  reader_.feed(std::string_view(buffer, static_cast<std::size_t>(size)));
  return true;
}

std::optional<std::string> PeerConnection::next(std::chrono::milliseconds timeout) {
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
  while (!bytes.empty()) {
    ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool PeerConnection::waitClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    if (!fill(until) && !eof_) return false;
  }
  return true;
}

PeerListener::PeerListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

PeerListener::~PeerListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<PeerConnection> PeerListener::accept(std::chrono::milliseconds timeout) {
  if (!readable(fd_, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
  int client = ::accept(fd_, nullptr, nullptr);
  if (client < 0) return std::nullopt;
  return PeerConnection(client);
}

}  // namespace msnp::testing
