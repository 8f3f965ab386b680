// One accepted socket: cuts what it reads into commands for its service and
// writes what the service sends. Kept alive by the shared_ptrs its pending
// asio operations hold; runs on the server's io thread only.
//
//   Open --close()--> Draining: queued bytes written, then FIN; input is
//                     read and discarded until the peer closes or a grace
//                     period ends, so the peer reads every byte we sent
//   Open/Draining --EOF, socket error, unreadable input, output backlog--> Closed
// The service hears onDisconnect exactly once, on entering Closed.
//
// Writes: what the services send while the io thread handles one event
// (a read that relays a message to many members, say) is gathered and goes
// out in one write, started once that handler is done: a direct
// non-blocking write, with an asynchronous one only for what the socket
// would not take.
#pragma once

#include <array>
#include <asio.hpp>
#include <memory>
#include <string>

#include "CommandReader.h"
#include "Peer.h"
#include "Trace.h"

namespace msnserver {

class Connection : public Peer, public std::enable_shared_from_this<Connection> {
 public:
  // Output a client leaves unread beyond this ends the connection.
  static constexpr std::size_t kMaxQueuedBytes = 4 << 20;

  Connection(asio::ip::tcp::socket socket, CommandHandler& handler, msnp::ReaderLimits limits,
             const Trace& trace, std::string label);

  void start();

  void send(std::string command) override;
  void close() override;
  void setLabel(std::string label) override { label_ = std::move(label); }

 private:
  void readSome();
  void deliverCommands();
  void scheduleWrite();
  void writeQueued();
  void drain();   // all written: FIN, then wait for the peer's close
  void abort();   // drop everything and close at once
  void finish();  // Closed: socket closed, service told

  asio::ip::tcp::socket socket_;
  asio::steady_timer graceTimer_;
  CommandHandler& handler_;
  msnp::CommandReader reader_;
  const Trace& trace_;
  std::string label_;
  std::array<char, 4096> readBuffer_{};
  std::string queued_;      // sent by the service, not yet handed to the socket
  std::string inFlight_;    // being written
  bool writing_ = false;    // an asynchronous write is on its way
  bool scheduled_ = false;  // a writeQueued() is posted
  bool closing_ = false;
  bool drained_ = false;
  bool finished_ = false;
};

}  // namespace msnserver
