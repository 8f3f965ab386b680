/*
 * Accepts client connections on three loopback ports and gives each a Relay of its own, kept in a
 * table until it reports its end. Relays call back here for the rules a line fires, while control
 * lines reach them through forEach. listen() must come before the io_context runs, and the object
 * must outlive its pending handlers, which hold a plain `this`.
 */
#include "Proxy.h"

namespace msnproxy {
namespace {

constexpr Service kServices[] = {Service::Dispatch, Service::Notification, Service::Switchboard};
constexpr const char* kLoopback = "127.0.0.1:";

}  // namespace

Proxy::Proxy(asio::io_context& io, ProxyOptions options, std::FILE* events)
    : io_(io), options_(options), events_(events) {}

std::string Proxy::listen() {
  for (std::size_t i = 0; i < 3; ++i) {
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io_);
    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options_.ports[i]);
    std::error_code error;
    acceptor->open(endpoint.protocol(), error);
    if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::string(serviceName(kServices[i])) + " port: " + error.message();
    acceptors_.push_back(std::move(acceptor));
  }
  // Read only after binding, since a requested port of 0 gets its real number then and the
  // rewrites need it. Accept handlers run later, from the io_context, when all three rewrites are
  // in place.
  auto bound = ports();
  for (std::size_t i = 0; i < 3; ++i) {
    rewrites_.push_back(
        {kLoopback + std::to_string(options_.upstream[i]), kLoopback + std::to_string(bound[i])});
    acceptNext(i);
  }
  return "";
}

std::array<std::uint16_t, 3> Proxy::ports() const {
  std::array<std::uint16_t, 3> bound{};
  for (std::size_t i = 0; i < acceptors_.size(); ++i) {
    std::error_code ignored;
    bound[i] = acceptors_[i]->local_endpoint(ignored).port();
  }
  return bound;
}

void Proxy::acceptNext(std::size_t index) {
  acceptors_[index]->async_accept([this, index](std::error_code error, asio::ip::tcp::socket socket) {
    // An aborted accept ends the chain; after any other error the next accept is still queued.
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      int id = nextId_++;
      auto relay = std::make_shared<Relay>(io_, id, kServices[index], std::move(socket), *this, rewrites_);
      relays_[id] = relay;
      report("open " + std::to_string(id) + " " + std::string(serviceName(kServices[index])));
      // Applied before start() and in the order the commands were given, so a later standing
      // action follows an earlier one.
      for (const auto& standing : always_) {
        if (standing.service == Service::All || standing.service == kServices[index])
          relay->apply(standing.action);
      }
      relay->start({asio::ip::address_v4::loopback(), options_.upstream[index]});
    }
    acceptNext(index);
  });
}

// Visits relays in ascending id order, as the map yields them. The result counts the relays
// chosen, whatever the action did to them.
template <typename Each>
int Proxy::forEach(Service service, Each each) {
  // Copied first: an action may end a relay, which leaves the table.
  std::vector<std::shared_ptr<Relay>> chosen;
  for (const auto& [id, relay] : relays_) {
    if (service == Service::All || relay->service() == service) chosen.push_back(relay);
  }
  for (const auto& relay : chosen) each(*relay);
  return static_cast<int>(chosen.size());
}

void Proxy::control(std::string_view line) {
  Parsed parsed = parseControl(line);
  if (!parsed.command) {
    report("error " + parsed.error);
    return;
  }
  if (auto* now = std::get_if<NowCommand>(&*parsed.command)) {
    if (now->always) always_.push_back(*now);
    // With two notification connections open, "always ns delay=50" answers "ok 2"; connections
    // accepted later are not in that count.
    int count = forEach(now->service, [&](Relay& relay) { relay.apply(now->action); });
    report("ok " + std::to_string(count));
  } else if (auto* rule = std::get_if<RuleCommand>(&*parsed.command)) {
    auto number = rules_.add(*rule);
    report(number ? "ok rule " + std::to_string(*number) : "error not a regular expression");
  } else if (auto* inject = std::get_if<InjectCommand>(&*parsed.command)) {
    std::string bytes;
    // "inject ns 2 X{n}" builds X0 and X1, each with its CRLF, once; each chosen relay then gets
    // both in a single call.
    for (int n = 0; n < inject->count; ++n) bytes += injectedLine(inject->line, n);
    int count = forEach(inject->service, [&](Relay& relay) { relay.inject(bytes); });
    report("ok " + std::to_string(count));
  }
}

std::vector<Rules::Fired> Proxy::onLine(Relay&, Direction direction, std::string_view line) {
  return rules_.match(direction, line);
}

void Proxy::onEnded(Relay& relay) {
  // Posted: the relay is still running its own code when it tells us.
  asio::post(io_, [this, id = relay.id()] { relays_.erase(id); });
}

void Proxy::report(const std::string& line) {
  std::fprintf(events_, "%s\n", line.c_str());
  // Flushed line by line, so that a reader on a pipe gets each event at once and not when the
  // stdio buffer fills.
  std::fflush(events_);
}

}  // namespace msnproxy
