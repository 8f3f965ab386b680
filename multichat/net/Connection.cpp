#include "Connection.h"

#include <utility>

#include "Log.h"

namespace multichat::net {

Connection::Connection(asio::io_context& io, msnp::ConnectionId id, ConnectionOwner& owner,
                       std::shared_ptr<LookupGate> lookups)
    : id_(id), owner_(owner), lookups_(std::move(lookups)), socket_(io), deadline_(io), writeDeadline_(io) {}

void Connection::open(const msnp::Endpoint& endpoint) {
  auto self = shared_from_this();
  deadline_.expires_after(kConnectTimeout);
  deadline_.async_wait([self](const asio::error_code& error) {
    if (!error && !self->connected_) self->fail("timed out connecting");
  });
  asio::error_code error;
  auto address = asio::ip::make_address(endpoint.host, error);
  if (!error) {
    socket_.async_connect(asio::ip::tcp::endpoint(address, endpoint.port),
                          [self](const asio::error_code& e) { self->onConnect(e); });
    return;
  }
  // Only a weak reference waits for the lookup: once the owner and the
  // connect deadline have let go, its result is dropped.
  lookups_->lookup(endpoint.host, endpoint.port,
                   [weak = weak_from_this()](const asio::error_code& e, const Endpoints& endpoints) {
                     if (auto self = weak.lock()) self->onResolved(e, endpoints);
                   });
}

void Connection::onResolved(const asio::error_code& error, const Endpoints& endpoints) {
  if (closed_) return;
  if (error) return fail("cannot resolve the address: " + error.message());
  if (endpoints.empty()) return fail("cannot resolve the address: no address");
  auto self = shared_from_this();
  asio::async_connect(socket_, endpoints, [self](const asio::error_code& e, const asio::ip::tcp::endpoint&) {
    self->onConnect(e);
  });
}

void Connection::onConnect(const asio::error_code& error) {
  if (closed_) return;
  if (error) return fail("cannot connect: " + error.message());
  connected_ = true;
  deadline_.cancel();
  asio::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket_.non_blocking(true, ignored);  // for the direct writes of writeNext()
  enableKeepalive();
  owner_.onConnected(id_);
  if (closed_) return;
  readMore();
  writeNext();
}

void Connection::readMore() {
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(readBuffer_), [self](const asio::error_code& error, std::size_t size) {
    if (self->closed_) return;
    if (error) return self->fail(error == asio::error::eof ? "closed by the server" : error.message());
    self->reader_.feed(std::string_view(self->readBuffer_.data(), size));
    self->owner_.onRead(self->id_);
    msnp::Command& command = self->command_;
    msnp::ReadResult result;
    while ((result = self->reader_.next(command)) == msnp::ReadResult::Command) {
      if (log::enabled(msnp::LogLevel::Debug)) {
        log::write(msnp::LogLevel::Debug, "#" + std::to_string(self->id_) + " S: " +
                                              log::traceOf(msnp::formatLine(command.name, command.fields)));
      }
      self->owner_.onCommand(self->id_, command);
      if (self->closed_) return;
    }
    self->owner_.onReadDone(self->id_);
    if (self->closed_) return;
    if (result == msnp::ReadResult::Error) {
      // Shown at the default level: the owner's own line says only that
      // the connection was lost, and this is why.
      log::write(msnp::LogLevel::Warning,
                 "#" + std::to_string(self->id_) + " unreadable stream, closing: " + self->reader_.error());
      return self->fail("unreadable stream: " + self->reader_.error());
    }
    // Read again once the other connections' completions have run: by then
    // more has arrived here (the ACKs of the replies just sent), and fewer
    // reads carry it.
    asio::post(self->socket_.get_executor(), [self] {
      if (!self->closed_) self->readMore();
    });
  });
}

void Connection::enableKeepalive() {
  asio::error_code ignored;
  socket_.set_option(asio::socket_base::keep_alive(true), ignored);
  // Where the platform lets us, probe sooner than its two-hour default.
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  using Idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using Interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using Probes = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  socket_.set_option(Idle(static_cast<int>(kKeepaliveIdle.count())), ignored);
  socket_.set_option(Interval(static_cast<int>(kKeepaliveInterval.count())), ignored);
  socket_.set_option(Probes(kKeepaliveProbes), ignored);
#endif
}

void Connection::send(std::string&& bytes) {
  if (closed_ || closing_) return;
  if (log::enabled(msnp::LogLevel::Debug))
    log::write(msnp::LogLevel::Debug, "#" + std::to_string(id_) + " C: " + log::traceOf(bytes));
  if (queued_.size() + inFlight_.size() + bytes.size() > kMaxQueuedBytes) {
    // Reported from a handler of its own: the owner is in the middle of
    // handing us bytes and must not hear of it re-entrantly.
    closing_ = true;
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [self, queued = queued_.size() + inFlight_.size()] {
      if (self->closed_) return self->shutdownSocket();
      self->fail("the server reads nothing: " + std::to_string(queued) + " bytes unwritten");
    });
    return;
  }
  if (queued_.empty()) {
    queued_.swap(bytes);  // no copy for the first
  } else {
    queued_ += bytes;
  }
}

void Connection::flush() { writeNext(); }

void Connection::writeNext() {
  if (writing_ || !connected_ || !socket_.is_open()) return;
  if (queued_.empty()) {
    if (closing_) shutdownSocket();
    return;
  }
  // A write straight away: the kernel usually takes it all, and then no
  // completion has to wait for the io thread, which may be busy in a
  // listener operation (the console) for a while yet.
  asio::error_code error;
  std::size_t written = socket_.write_some(asio::buffer(queued_), error);
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    if (closing_) return shutdownSocket();
    // Reported from a handler of its own, as the owner may be in the middle
    // of handing us bytes; nothing more is written meanwhile.
    writing_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this(), why = error.message()] {
      self->writing_ = false;
      if (self->closed_) return self->shutdownSocket();
      self->fail("write failed: " + why);
    });
    return;
  }
  if (written == queued_.size()) {
    queued_.clear();
    if (closing_) shutdownSocket();
    return;
  }
  queued_.erase(0, written);
  writing_ = true;
  inFlight_.swap(queued_);
  auto self = shared_from_this();
  // Each write has to finish within the stall timeout: a peer that reads
  // nothing cannot hold our memory or, after closeAfterWrites, our socket.
  writeDeadline_.expires_after(kWriteStallTimeout);
  writeDeadline_.async_wait([self](const asio::error_code& error) {
    if (error || !self->writing_) return;
    if (self->closed_) return self->shutdownSocket();
    self->fail("the server read nothing for " + std::to_string(kWriteStallTimeout.count()) + " s");
  });
  asio::async_write(socket_, asio::buffer(inFlight_), [self](const asio::error_code& error, std::size_t) {
    self->writing_ = false;
    self->writeDeadline_.cancel();
    if (!self->socket_.is_open()) return;
    if (error) {
      if (self->closing_) return self->shutdownSocket();
      return self->fail("write failed: " + error.message());
    }
    self->inFlight_.clear();
    self->writeNext();
  });
}

void Connection::closeAfterWrites() {
  if (closed_) return;
  closed_ = true;  // the owner has let go: no more callbacks
  closing_ = true;
  if (!connected_ || (queued_.empty() && !writing_)) return shutdownSocket();
  writeNext();
}

void Connection::close() {
  closed_ = true;
  shutdownSocket();
}

void Connection::fail(const std::string& why) {
  if (closed_) return;
  closed_ = true;
  shutdownSocket();
  owner_.onClosed(id_, why);
}

void Connection::shutdownSocket() {
  asio::error_code ignored;
  deadline_.cancel();
  writeDeadline_.cancel();
  if (socket_.is_open()) {
    if (connected_) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  queued_.clear();
  inFlight_.clear();
}

}  // namespace multichat::net
