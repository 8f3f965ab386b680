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
    msnp::Command command;
    msnp::ReadResult result;
    while ((result = self->reader_.next(command)) == msnp::ReadResult::Command) {
      if (log::enabled(msnp::LogLevel::Debug)) {
        log::write(msnp::LogLevel::Debug, "#" + std::to_string(self->id_) + " S: " +
                                              log::traceOf(msnp::formatLine(command.name, command.fields)));
      }
      self->owner_.onCommand(self->id_, command);
      if (self->closed_) return;
    }
    if (result == msnp::ReadResult::Error) return self->fail("unreadable stream: " + self->reader_.error());
    self->readMore();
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

void Connection::send(std::string bytes) {
  if (closed_ || closing_) return;
  if (log::enabled(msnp::LogLevel::Debug))
    log::write(msnp::LogLevel::Debug, "#" + std::to_string(id_) + " C: " + log::traceOf(bytes));
  if (queuedBytes_ + bytes.size() > kMaxQueuedBytes) {
    // Reported from a handler of its own: the owner is in the middle of
    // handing us bytes and must not hear of it re-entrantly.
    closing_ = true;
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [self, queued = queuedBytes_] {
      if (self->closed_) return self->shutdownSocket();
      self->fail("the server reads nothing: " + std::to_string(queued) + " bytes unwritten");
    });
    return;
  }
  queuedBytes_ += bytes.size();
  writes_.push_back(std::move(bytes));
  writeNext();
}

void Connection::writeNext() {
  if (writing_ || !connected_ || !socket_.is_open()) return;
  if (writes_.empty()) {
    if (closing_) shutdownSocket();
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  // Each write has to finish within the stall timeout: a peer that reads
  // nothing cannot hold our memory or, after closeAfterWrites, our socket.
  writeDeadline_.expires_after(kWriteStallTimeout);
  writeDeadline_.async_wait([self](const asio::error_code& error) {
    if (error || !self->writing_) return;
    if (self->closed_) return self->shutdownSocket();
    self->fail("the server read nothing for " + std::to_string(kWriteStallTimeout.count()) + " s");
  });
  asio::async_write(socket_, asio::buffer(writes_.front()),
                    [self](const asio::error_code& error, std::size_t) {
                      self->writing_ = false;
                      self->writeDeadline_.cancel();
                      if (!self->socket_.is_open()) return;
                      if (error) {
                        if (self->closing_) return self->shutdownSocket();
                        return self->fail("write failed: " + error.message());
                      }
                      self->queuedBytes_ -= self->writes_.front().size();
                      self->writes_.pop_front();
                      self->writeNext();
                    });
}

void Connection::closeAfterWrites() {
  if (closed_) return;
  closed_ = true;  // the owner has let go: no more callbacks
  closing_ = true;
  if (!connected_ || writes_.empty()) return shutdownSocket();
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
  writes_.clear();
  queuedBytes_ = 0;
}

}  // namespace multichat::net
