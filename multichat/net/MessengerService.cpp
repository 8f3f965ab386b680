#include "MessengerService.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <random>
#include <string_view>
#include <utility>

#include "Log.h"

namespace multichat::net {
namespace {

// A setting as read from the environment; empty when unset.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

MessengerService::MessengerService(IMessagerListener* listener, Resolve resolve)
    : work_(asio::make_work_guard(io_)),
      wake_(io_),
      lookups_(std::make_shared<LookupGate>(io_, std::move(resolve))),
      https_(makeHttpsClient(io_)),
      listener_(listener) {
  std::random_device entropy;
  messenger_.seedJitter((std::uint64_t{entropy()} << 32) ^ entropy());
}

MessengerService::~MessengerService() {
  lookups_->close();
  if (thread_.joinable()) {
    if (onIoThread()) {
      thread_.detach();  // only at process exit from a listener; nothing better is possible
    } else {
      stop();
    }
  }
  closeAll();
}

void MessengerService::start() {
  serviceStatus_.start();  // before the thread: its timer is the io thread's from then on
  thread_ = std::thread([this] {
    threadId_ = std::this_thread::get_id();
    // An exception escaping a handler must not end the host process.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& error) {
        log::write(msnp::LogLevel::Error, std::string("internal error: ") + error.what());
      }
    }
  });
}

void MessengerService::stop() {
  listening_ = false;
  lookups_->close();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  closeAll();  // the io thread is gone: safe to touch its objects here
}

void MessengerService::stopFromIoThread() {
  listening_ = false;
  lookups_->close();
  closeAll();
  work_.reset();
  io_.stop();
}

void MessengerService::closeAll() {
  https_->cancel();
  serviceStatus_.stop();
  events_.clear();
  for (auto& [id, connection] : connections_) connection->close();
  connections_.clear();
  wake_.cancel();
}

template <typename Work>
bool MessengerService::ranInPlace(Work& work) {
  // Called from inside a listener operation: the Messenger is between
  // updates (its actions were taken before the listener was called), so the
  // request runs now and its bytes are on their way before the operation
  // goes on, to the console say. Events it causes wait for that operation
  // to return, and so does what falls due meanwhile: the outer call sets
  // the timer for it.
  if (!onIoThread() || !delivering_) return false;  // delivering_ is read on the io thread only
  if (!listening_) return true;
  messenger_.moveClockTo(msnp::Clock::now());
  work();
  carryOut();
  return true;
}

template <typename Work>
void MessengerService::post(Work work) {
  if (ranInPlace(work)) return;
  if (posted_.fetch_add(1) >= kMaxPostedWork) {
    posted_.fetch_sub(1);
    log::write(msnp::LogLevel::Warning, "too many requests waiting for the io thread: one dropped");
    return;
  }
  asio::post(io_, [this, work = std::move(work)]() mutable {
    posted_.fetch_sub(1);
    if (!listening_) return;
    messenger_.advance(msnp::Clock::now());
    work();
    carryOut();
  });
}

void MessengerService::setAccount(std::string account) {
  post([this, account = std::move(account)]() mutable {
    serviceStatus_.setAccount(account);
    messenger_.setAccount(std::move(account));
  });
}

void MessengerService::setPassword(std::string password) {
  post([this, password = std::move(password)]() mutable { messenger_.setPassword(std::move(password)); });
}

void MessengerService::setStatus(std::int32_t status) {
  post([this, status] {
    if (status == kStatusOffline) serviceStatus_.loggingOut();
    // Read at each log-in, so a test or a tool can point it anywhere.
    auto plan = msnp::planLogin(environment("MULTICHAT_MSN_SERVER"), environment("MULTICHAT_MSN_NEXUS"));
    // Off only to measure the whole path against a loopback server, where
    // the pace, not the path, would be what is measured.
    messenger_.setPaced(environment("MULTICHAT_PACE") != "off");
    if (!plan.server && status == kStatusOnline && !messenger_.loggingIn() && !messenger_.online()) {
      log::write(msnp::LogLevel::Error,
                 "MULTICHAT_MSN_SERVER is not host:port: " + plan.serverText.substr(0, 100));
      events_.emplace_back(msnp::SessionFailed{kFailureConnectionLost, 0});
      return;
    }
    caFile_ = environment("MULTICHAT_CA_FILE");
    messenger_.setPassport(std::move(plan.passport));
    messenger_.setStatus(status, plan.server.value_or(msnp::Endpoint{}));
  });
}

void MessengerService::sendMessage(std::string_view to, std::string_view text) {
  // A reply from inside the listener, the usual case, needs no copies: it is
  // done before the call returns.
  auto now = [this, to, text] { messenger_.sendMessage(to, text); };
  if (ranInPlace(now)) return;
  post([this, to = std::string(to), text = std::string(text)] { messenger_.sendMessage(to, text); });
}

void MessengerService::addUser(std::string handle) {
  post([this, handle = std::move(handle)] { messenger_.addUser(handle); });
}

void MessengerService::removeUser(std::string handle) {
  post([this, handle = std::move(handle)] { messenger_.removeUser(handle); });
}

void MessengerService::scheduleWake() {
  auto at = messenger_.wakeAt();
  if (!at) {
    wake_.cancel();
    return;
  }
  if (wake_.expiry() == *at) return;  // already set for it
  wake_.expires_at(*at);
  wake_.async_wait([this](const asio::error_code& error) {
    if (error || !listening_) return;
    messenger_.advance(msnp::Clock::now());
    carryOut();
  });
}

void MessengerService::carryOut() {
  // What goes to the wire is done first and at once, in the Messenger's
  // order, each connection's bytes in one write; the listener hears the
  // events after, one operation at a time.
  // written_ is free again by the time a request from inside the listener
  // (a nested call) uses it: the wire part below is done before any event.
  written_.clear();
  // Taken: a nested call, from a listener operation, has storage of its own.
  std::vector<msnp::Action>& storage = delivering_ ? carryingNested_ : carrying_;
  std::vector<msnp::Action> actions = std::move(storage);
  messenger_.takeActions(actions);
  // The listener hears the events where they are, in `actions`, which no
  // nested call can reach; they queue in events_ only behind events already
  // waiting there, or when this is a nested call, whose events the outer
  // one delivers once the listener operation has returned.
  const bool heardHere = !delivering_ && events_.empty();
  for (msnp::Action& action : actions) {
    if (!listening_) return;  // unInit from inside the listener: drop the rest
    if (auto* open = std::get_if<msnp::OpenConnection>(&action)) {
      auto connection =
          std::make_shared<Connection>(io_, open->id, static_cast<ConnectionOwner&>(*this), lookups_);
      connections_[open->id] = connection;
      addresses_[open->id] = msnp::toString(open->endpoint);
      connection->open(open->endpoint);
    } else if (auto* send = std::get_if<msnp::SendBytes>(&action)) {
      if (auto found = connections_.find(send->id); found != connections_.end()) {
        Connection* connection = found->second.get();
        connection->send(std::move(send->bytes));
        if (std::find(written_.begin(), written_.end(), connection) == written_.end())
          written_.push_back(connection);
      }
    } else if (auto* close = std::get_if<msnp::CloseConnection>(&action)) {
      if (auto found = connections_.find(close->id); found != connections_.end()) {
        // It writes what is queued first, and may be gone once let go.
        std::erase(written_, found->second.get());
        found->second->closeAfterWrites();
        connections_.erase(found);
      }
      addresses_.erase(close->id);
    } else if (auto* event = std::get_if<msnp::Event>(&action)) {
      if (!heardHere) events_.push_back(std::move(*event));
    } else if (auto* diagnostic = std::get_if<msnp::Diagnostic>(&action)) {
      log::write(diagnostic->level, diagnostic->text);
    } else if (auto* get = std::get_if<msnp::HttpsGet>(&action)) {
      startHttps(std::move(*get));
    }
  }
  for (auto& connection : written_) connection->flush();
  written_.clear();
  if (!delivering_) {
    delivering_ = true;
    if (heardHere) {
      for (const msnp::Action& action : actions) {
        if (!listening_) break;
        if (const auto* event = std::get_if<msnp::Event>(&action)) deliver(*event);
      }
    }
    while (!events_.empty() && listening_) {
      msnp::Event event = std::move(events_.front());
      events_.pop_front();
      deliver(event);
    }
    delivering_ = false;
    if (listening_) serviceStatus_.settle(messenger_);
  }
  actions.clear();
  storage = std::move(actions);  // its storage serves the next call
  // From inside a listener operation the outer call sets the timer, once,
  // when its events have all been heard.
  if (listening_ && !delivering_) scheduleWake();
}

void MessengerService::startHttps(msnp::HttpsGet get) {
  HttpsOptions options;
  // Shorter than the log-in step's own deadline, so the failure says why.
  options.deadline = msnp::Messenger::kLoginStepTimeout - std::chrono::seconds(5);
  options.caFile = caFile_;
  https_->get(std::move(get.request), std::move(options), [this, id = get.id](msnp::HttpsResponse response) {
    if (!listening_) return;
    messenger_.advance(msnp::Clock::now());
    messenger_.onHttpsResponse(id, response);
    carryOut();
  });
}

void MessengerService::deliver(const msnp::Event& event) {
  if (!listening_) return;
  serviceStatus_.onEvent(event);
  // Texts are lent to the listener for the call only: they live in `event`.
  struct {
    IMessagerListener* l;
    void operator()(const msnp::ContactStatusChanged& e) {
      l->onContactStatus(kProtocolMsn, e.handle.c_str(), e.name.c_str(), e.status);
    }
    void operator()(const msnp::ContactRemoved& e) { l->onContactRemoved(kProtocolMsn, e.handle.c_str()); }
    void operator()(const msnp::MessageReceived& e) {
      l->onMessage(kProtocolMsn, e.handle.c_str(), e.text.c_str());
    }
    void operator()(const msnp::ContactNotice& e) {
      l->onContactNotice(kProtocolMsn, e.handle.c_str(), e.text.c_str());
    }
    void operator()(const msnp::SessionChanged& e) { l->onOtherEvent1(kProtocolMsn, e.event); }
    void operator()(const msnp::SessionFailed& e) { l->onOtherEvent2(kProtocolMsn, e.failure, e.code); }
  } call{listener_};
  std::visit(call, event);
}

void MessengerService::onConnected(msnp::ConnectionId id) {
  // Appended, not "literal" + std::string&&, which GCC 12 mistakes for an
  // overlapping copy (-Wrestrict) when optimising.
  std::string line = "#";
  line += std::to_string(id);
  line += " connected to ";
  line += addresses_[id];
  log::write(msnp::LogLevel::Debug, line);
  messenger_.advance(msnp::Clock::now());
  messenger_.onConnected(id);
  carryOut();
}

// The commands of one read share a reading of the clock, and what they
// cause is carried out once, after the last of them: the wire first, then
// the listener hears their events in order.
void MessengerService::onRead(msnp::ConnectionId) { messenger_.advance(msnp::Clock::now()); }

void MessengerService::onCommand(msnp::ConnectionId id, const msnp::Command& command) {
  messenger_.onCommand(id, command);
}

void MessengerService::onReadDone(msnp::ConnectionId) { carryOut(); }

void MessengerService::onClosed(msnp::ConnectionId id, const std::string& why) {
  connections_.erase(id);
  std::string address = std::exchange(addresses_[id], {});
  addresses_.erase(id);
  log::write(msnp::LogLevel::Info, "connection to " + address + " ended: " + why);
  messenger_.advance(msnp::Clock::now());
  messenger_.onDisconnected(id);
  carryOut();
}

}  // namespace multichat::net
