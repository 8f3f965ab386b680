/*
 * Runs one client socket: reads are cut into commands for the handler, which may call send() or
 * close() from inside onCommand(). Those calls only change the queue and flags and post the work,
 * so the handler is not re-entered. writeQueued() empties the queue and, once closing, leads to
 * drain(). Every ending goes through finish(), the one place that closes the socket and tells the
 * handler.
 */
#include "Connection.h"

#include <chrono>

namespace msnserver {
namespace {
// Bounds the wait for a peer that does not close after our FIN; without it such a peer could keep
// the socket open indefinitely.
constexpr std::chrono::seconds kCloseGrace{2};
}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, CommandHandler& handler, msnp::ReaderLimits limits,
                       const Trace& trace, std::string label)
    : socket_(std::move(socket)),
      graceTimer_(socket_.get_executor()),
      handler_(handler),
      reader_(msnp::Sender::Client, limits),
      trace_(trace),
      label_(std::move(label)) {}

void Connection::start() {
  std::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  // On a blocking socket, a full send buffer would stall the io thread and every connection on it.
  socket_.non_blocking(true, ignored);  // for the direct writes of writeQueued()
  readSome();
}

void Connection::readSome() {
  socket_.async_read_some(asio::buffer(readBuffer_),
                          [self = shared_from_this()](std::error_code error, std::size_t count) {
                            if (error) {
                              self->finish();
                              return;
                            }
                            if (!self->closing_) {
                              self->reader_.feed(std::string_view(self->readBuffer_.data(), count));
                              self->deliverCommands();
                            }
                            // Reading goes on while closing, since the peer's close shows up as
                            // the error that ends this loop.
                            if (!self->finished_) self->readSome();
                          });
}

void Connection::deliverCommands() {
  msnp::Command command;
  // Tested each round because the handler may close the connection; commands after that one are
  // not delivered.
  while (!closing_) {
    msnp::ReadResult result = reader_.next(command);
    if (result == msnp::ReadResult::NeedMore) return;
    if (result == msnp::ReadResult::Error) {
      trace_.note(label_, "unreadable input: " + reader_.error());
      // Replies to the commands before the bad one are still written.
      close();
      return;
    }
    trace_.received(label_, command);
    handler_.onCommand(*this, command);
  }
}

void Connection::send(std::string command) {
  // Anything sent after close() is discarded, so a last message must be sent before it.
  if (closing_) return;
  trace_.sent(label_, command);
  queued_ += command;
  if (queued_.size() > kMaxQueuedBytes) {
    trace_.note(label_, "client does not read its output: dropped");
    abort();
    return;
  }
  scheduleWrite();
}

void Connection::scheduleWrite() {
  // A running write calls writeQueued() when it completes, and a posted one will see the new
  // bytes, so neither needs another post.
  if (writing_ || scheduled_ || finished_) return;
  scheduled_ = true;
  // Never inside the service's call: whatever else it sends in this
  // handler joins the same write.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->scheduled_ = false;
    self->writeQueued();
  });
}

void Connection::close() {
  if (closing_) return;
  closing_ = true;
  // Never inside the service's call: the service hears of the close later.
  scheduleWrite();
}

void Connection::writeQueued() {
  if (writing_ || finished_) return;
  // Reached when close() came with nothing left to send, or when an asynchronous write finished
  // the last bytes.
  if (queued_.empty()) {
    if (closing_) drain();
    return;
  }
  std::error_code error;
  std::size_t written = socket_.write_some(asio::buffer(queued_), error);
  // A full socket is no failure: nothing was written, and the whole queue goes to the asynchronous
  // write.
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    finish();
    return;
  }
  if (written == queued_.size()) {
    queued_.clear();
    if (closing_) drain();
    return;
  }
  // If the socket takes 6000 of 10000 bytes, the other 4000 move to `inFlight_`, which must stay
  // unchanged until the write ends; later sends gather in `queued_`.
  queued_.erase(0, written);
  writing_ = true;
  inFlight_.swap(queued_);
  asio::async_write(socket_, asio::buffer(inFlight_),
                    [self = shared_from_this()](std::error_code error, std::size_t) {
                      self->writing_ = false;
                      self->inFlight_.clear();
                      if (error) {
                        self->finish();
                        return;
                      }
                      self->writeQueued();
                    });
}

void Connection::drain() {
  if (drained_) return;
  drained_ = true;
  std::error_code ignored;
  // Only the sending half is shut, so readSome() can still run until the peer closes.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  graceTimer_.expires_after(kCloseGrace);
  graceTimer_.async_wait([self = shared_from_this()](std::error_code error) {
    if (!error) self->finish();
  });
}

void Connection::abort() {
  closing_ = true;
  queued_.clear();
  // Posted because send() calls this from within the service's own code, which must not hear
  // onDisconnect() there.
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->finish(); });
}

void Connection::finish() {
  // Closing the socket makes a pending read or write fail, and its handler comes here again.
  if (finished_) return;
  finished_ = true;
  closing_ = true;
  std::error_code ignored;
  graceTimer_.cancel();
  socket_.close(ignored);
  trace_.note(label_, "closed");
  handler_.onDisconnect(*this);
}

}  // namespace msnserver
