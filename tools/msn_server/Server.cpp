/*
 * Joins listeners, which accept loopback sockets, to the services that handle their commands.
 * listen() binds the ports first, then settles the protocol version and the account flags, creates
 * the services with the real addresses and starts accepting last. Each accepted socket is handed
 * to a Connection together with its listener's CommandHandler. Nothing is handled until run()
 * drives the one io_context that the listeners, timers and signals share.
 */
#include "Server.h"

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <csignal>
#include <optional>

#include "Connection.h"
#include "Directory.h"
#include "DispatchService.h"
#include "NotificationService.h"
#include "OnlineUsers.h"
#include "PassportService.h"
#include "SwitchboardService.h"

namespace msnserver {
namespace {

// One listening port and the service behind it.
class Listener {
 public:
  // `name` for messages ("dispatch"), `kind` for trace labels ("ds").
  Listener(asio::io_context& io, std::string name, std::string kind, msnp::ReaderLimits limits,
           const Trace& trace)
      : acceptor_(io),
        retryTimer_(io),
        name_(std::move(name)),
        kind_(std::move(kind)),
        limits_(limits),
        trace_(trace) {}

  // Port 0 lets the system choose, and port() then tells which it took. Each step runs only if the
  // one before it succeeded, so the text returned describes the first failure, for example
  // "dispatch port 5000: " and the system's message. Nothing is accepted before serve().
  std::string bind(std::uint16_t port) {
    std::error_code error;
    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) return name_ + " port " + std::to_string(port) + ": " + error.message();
    return "";
  }
  std::uint16_t port() const {
    std::error_code ignored;
    return acceptor_.local_endpoint(ignored).port();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  // The pointer is set before the first accept because the callback dereferences it. The handler
  // is not owned and must outlive the accept loop.
  void serve(CommandHandler& handler) {
    handler_ = &handler;
    acceptNext();
  }

 private:
  // Keeps one accept pending and re-arms it from its own callback. The callbacks capture this, so
  // a Listener must stay at one address while they wait.
  void acceptNext() {
    acceptor_.async_accept([this](std::error_code error, asio::ip::tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (error) {
        // Out of descriptors, say: try again shortly rather than spin.
        retryTimer_.expires_after(std::chrono::milliseconds(100));
        retryTimer_.async_wait([this](std::error_code e) {
          if (!e) acceptNext();
        });
        return;
      }
      std::string label = kind_ + " #" + std::to_string(++accepted_);
      std::make_shared<Connection>(std::move(socket), *handler_, limits_, trace_, label)->start();
      acceptNext();
    });
  }

  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  std::string name_;
  std::string kind_;
  msnp::ReaderLimits limits_;
  const Trace& trace_;
  CommandHandler* handler_ = nullptr;
  std::uint64_t accepted_ = 0;
};

constexpr msnp::ReaderLimits kNotificationLimits{4096, 4096};
constexpr msnp::ReaderLimits kSwitchboardLimits{4096, 16 * 1024};

}  // namespace

// Members are built in declaration order: options comes first because trace and directory are made
// from it, the constructor's argument having been moved there. The optional services stay empty
// until listen() knows the addresses and version they need.
struct Server::State {
  explicit State(ServerOptions o)
      : options(std::move(o)),
        trace(options.traceSink),
        directory(options.accounts),
        dispatchListener(io, "dispatch", "ds", kNotificationLimits, trace),
        notificationListener(io, "notification", "ns", kNotificationLimits, trace),
        switchboardListener(io, "switchboard", "sb", kSwitchboardLimits, trace) {}

  ServerOptions options;
  Trace trace;
  Directory directory;
  OnlineUsers online;
  Random random;
  // After the state its connections point at, so that state outlives the
  // connections the io_context destroys; before the listeners and services,
  // which must go first.
  asio::io_context io;
  Listener dispatchListener;
  Listener notificationListener;
  Listener switchboardListener;
  std::optional<asio::signal_set> signals;
  std::optional<SwitchboardService> switchboard;
  std::optional<NotificationService> notification;
  std::optional<DispatchService> dispatch;
  Tickets tickets;
  std::optional<PassportService> passport;
};

Server::Server(ServerOptions options) : state_(std::make_unique<State>(std::move(options))) {}

// Defined here because unique_ptr needs the complete State to delete it.
Server::~Server() = default;

std::string Server::listen() {
  State& s = *state_;
  for (auto [listener, port] : {std::pair{&s.dispatchListener, s.options.dispatchPort},
                                std::pair{&s.notificationListener, s.options.notificationPort},
                                std::pair{&s.switchboardListener, s.options.switchboardPort}}) {
    // Binding comes before any service is made, because a port given as 0 has no number to
    // advertise until now.
    std::string error = listener->bind(port);
    if (!error.empty()) return error;
  }
  // Without Passport the version is capped at kHighestMd5Version, whatever the options ask; a
  // Passport service that listens raises the cap to kHighestVersion.
  int highest = std::min(s.options.highestVersion, kHighestMd5Version);
  if (s.options.passportPlainHttp && (!s.options.passportCert.empty() || !s.options.passportKey.empty()))
    return "--passport-plain-http takes no certificate or key";
  if (s.options.passportPlainHttp || !s.options.passportCert.empty() || !s.options.passportKey.empty()) {
    s.passport.emplace(s.io, s.directory, s.tickets, s.random);
    std::string error = s.passport->listen(s.options.passportCert, s.options.passportKey,
                                           s.options.passportPort, s.options.passportHost);
    if (!error.empty()) return error;
    highest = std::min(s.options.highestVersion, kHighestVersion);
  }
  for (const std::string& handle : s.options.twnOnly) {
    Account* account = s.directory.find(handle);
    if (!account) return "--twn-only: no account " + handle;
    account->md5Allowed = false;
  }
  if (s.options.refuseMd5)
    for (const auto& entry : s.options.accounts) s.directory.find(entry.handle)->md5Allowed = false;
  // The notification service takes a reference to the switchboard, so that is made first. The
  // serve() calls follow once every handler exists.
  s.switchboard.emplace(s.directory, s.online, s.random, s.switchboardListener.address());
  s.notification.emplace(s.directory, s.online, *s.switchboard, s.random,
                         NotificationOptions{s.options.sendChallenge, highest, &s.tickets});
  s.dispatch.emplace(s.dispatchListener.address(), s.notificationListener.address(), highest);
  s.dispatchListener.serve(*s.dispatch);
  s.notificationListener.serve(*s.notification);
  s.switchboardListener.serve(*s.switchboard);
  if (s.options.stopOnSignals) {
    s.signals.emplace(s.io, SIGINT, SIGTERM);
    s.signals->async_wait([this](std::error_code, int) { state_->io.stop(); });
  }
  return "";
}

ServerPorts Server::ports() const {
  return {state_->dispatchListener.port(), state_->notificationListener.port(),
          state_->switchboardListener.port(), state_->passport ? state_->passport->port() : std::uint16_t{0}};
}

void Server::run() { state_->io.run(); }

// Makes run() return without waiting for pending handlers. Called before run(), it makes that
// run() return at once.
void Server::stop() { state_->io.stop(); }

}  // namespace msnserver
