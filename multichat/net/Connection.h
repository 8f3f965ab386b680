// One TCP connection of the messaging library: connects (with a deadline),
// cuts what it reads into commands, and writes queued bytes in order.
// send() only queues; flush() writes everything queued in one system call
// at once, without waiting for the io thread to come round, and leaves to
// an asynchronous write only what the socket would not take. All that is
// queued while such a write is on its way goes out in the next single one.
//
// Bounds: at most kMaxQueuedBytes wait to be written, and a write that makes
// no progress for kWriteStallTimeout means the peer reads nothing: either
// fails the connection (the owner hears onClosed), also while draining
// after closeAfterWrites(). TCP keepalive probes an idle link after
// kKeepaliveIdle, so the kernel also notices a peer that vanished.
//
// Host names are looked up through the owner's LookupGate, on a helper
// thread, so closing never waits for a lookup; numeric addresses need none.
//
// Runs entirely on the io thread that runs its io_context: every member,
// and every callback to its owner, is on that thread. After close() or
// closeAfterWrites() it calls its owner no more. Kept alive by its pending
// operations, so the owner may drop its reference at any time.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "AsioConfig.h"
#include "CommandReader.h"
#include "Events.h"
#include "HostLookup.h"
#include "Messenger.h"

namespace multichat::net {

class ConnectionOwner {
 public:
  virtual void onConnected(msnp::ConnectionId id) = 0;
  // A read brought bytes; the commands cut from them follow, then
  // onReadDone() once they are all handed over, so that what they cause is
  // carried out once for the whole read.
  virtual void onRead(msnp::ConnectionId id) = 0;
  virtual void onCommand(msnp::ConnectionId id, const msnp::Command& command) = 0;
  virtual void onReadDone(msnp::ConnectionId id) = 0;
  // The peer closed, the connection failed or could not be opened, or the
  // stream could not be read.
  virtual void onClosed(msnp::ConnectionId id, const std::string& why) = 0;

 protected:
  ~ConnectionOwner() = default;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{30};
  static constexpr std::size_t kMaxQueuedBytes = 1 << 20;
  static constexpr std::chrono::seconds kWriteStallTimeout{60};
  static constexpr std::chrono::seconds kKeepaliveIdle{30};
  static constexpr std::chrono::seconds kKeepaliveInterval{10};
  static constexpr int kKeepaliveProbes = 3;

  Connection(asio::io_context& io, msnp::ConnectionId id, ConnectionOwner& owner,
             std::shared_ptr<LookupGate> lookups);

  void open(const msnp::Endpoint& endpoint);
  void send(std::string&& bytes);
  // Writes what send() queued, now where the socket takes it.
  void flush();
  // Writes what is queued, then closes.
  void closeAfterWrites();
  // Closes at once.
  void close();

 private:
  void onResolved(const asio::error_code& error, const Endpoints& endpoints);
  void onConnect(const asio::error_code& error);
  void readMore();
  void writeNext();
  void fail(const std::string& why);
  void shutdownSocket();
  void enableKeepalive();

  msnp::ConnectionId id_;
  ConnectionOwner& owner_;
  std::shared_ptr<LookupGate> lookups_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_;
  asio::steady_timer writeDeadline_;
  msnp::CommandReader reader_{msnp::Sender::Server};
  msnp::Command command_;  // each command read, in storage kept for the next
  std::array<char, 8192> readBuffer_{};
  std::string queued_;    // sent, waiting for the next write
  std::string inFlight_;  // being written; its capacity is kept for the next
  bool connected_ = false;
  bool writing_ = false;
  bool closing_ = false;  // closeAfterWrites() called
  bool closed_ = false;   // the owner hears nothing more
};

}  // namespace multichat::net
