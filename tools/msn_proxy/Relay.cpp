/*
 * Relays one connection between client and server, applying faults to whole protocol units. A
 * completed read feeds the flow's framer; each unit is shown to the owner's rules and then
 * dropped, queued for the other side, or held until its delay is over. State changes set flags and
 * then call pump(), which starts the reads and writes those flags permit, one of each at a time
 * per socket. Closing takes two steps: `closing` refuses new units, and the socket goes once the
 * queued and held bytes are out.
 */
#include "Relay.h"

namespace msnproxy {

Relay::Relay(asio::io_context& io, int id, Service service, asio::ip::tcp::socket client, RelayOwner& owner,
             const std::vector<AddressRewrite>& rewrites)
    : id_(id),
      service_(service),
      owner_(owner),
      rewrites_(rewrites),
      client_(std::move(client), "client"),
      server_(io, "server"),
      up_(Direction::Up, io),
      down_(Direction::Down, io) {}

void Relay::start(const asio::ip::tcp::endpoint& upstream) {
  // Until this completes, pump() reads neither side and writes nothing to the server, though
  // injected bytes can already go to the client.
  server_.socket.async_connect(upstream, [self = shared_from_this()](std::error_code error) {
    if (error) {
      // Nobody behind us (the server is down or restarting): the client
      // sees its connection refused as a close.
      self->closeSide(self->server_, "unreachable");
      self->closeSide(self->client_, "by-proxy");
      return;
    }
    std::error_code ignored;
    // Without this, small writes may be held back and merged by TCP, which would undo the one-byte
    // writes of a split.
    self->client_.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    self->server_.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    self->connected_ = true;
    self->pump();
  });
}

void Relay::apply(const Action& action) {
  switch (action.kind) {
    case Action::Close:
      client_.closing = server_.closing = true;
      break;
    case Action::CloseClient:
      client_.closing = true;
      break;
    case Action::CloseServer:
      server_.closing = true;
      break;
    case Action::Withhold:
      // Only the server's flow is dropped, so the client's units still reach the server. Units
      // already held for a delay still go out, since releaseHeld() does not look at `drop`.
      down_.drop = true;
      break;
    case Action::Silent:
      up_.drop = down_.drop = true;
      break;
    case Action::StopReadingClient:
      client_.stopped = true;
      break;
    case Action::StopReadingServer:
      server_.stopped = true;
      break;
    case Action::Split:
      up_.split = down_.split = true;
      break;
    case Action::Delay:
      // Applies to units that arrive from now on; those already held keep their due time.
      up_.delayMs = down_.delayMs = action.delayMs;
      break;
    case Action::Pass:
      for (Flow* flow : {&up_, &down_}) {
        flow->drop = flow->split = false;
        flow->delayMs = 0;
        // Lets delayed units go at once, in order. A wait already running is left alone: when it
        // ends it finds nothing due, or arms again for units held since. Sides already closing
        // stay so.
        releaseHeld(*flow, true);
      }
      client_.stopped = server_.stopped = false;
      break;
    case Action::Drop:
      break;  // only the line that fired it, handled there
  }
  pump();
}

void Relay::inject(std::string bytes) {
  // Goes straight to the client's queue, past the framer, the rules, `drop` and the delay, so
  // injected bytes can overtake units still held in the down flow.
  if (!client_.open || client_.closing) return;
  client_.queued += bytes;
  pump();
}

// Starts whatever I/O the state allows; closes sides whose queue is written.
void Relay::pump() {
  for (Flow* flow : {&up_, &down_}) {
    Side& from = source(*flow);
    Side& to = target(*flow);
    // The backlog is tested before a read, so the units of a read begun just under the limit can
    // still take `queued` past it.
    if (connected_ && from.open && !from.closing && !from.stopped && !from.reading &&
        to.queued.size() < kMaxBacklog) {
      startRead(*flow);
    }
  }
  for (Side* side : {&client_, &server_}) {
    if (!side->open || side->writing) continue;
    // The client's socket is open from the start, so it can be written before the server is
    // reached; the server's cannot.
    if (!side->queued.empty() && (connected_ || side == &client_)) {
      // A closing side with an empty queue still waits for units held for it, since those were
      // accepted before the close.
      startWrite(*side);
    } else if (side->closing && side->queued.empty() && into(*side).held.empty()) {
      closeSide(*side, "by-proxy");
    }
  }
}

void Relay::startRead(Flow& flow) {
  Side& from = source(flow);
  from.reading = true;
  // `flow` is a member of the relay, so the captured reference stays valid as long as `self` does.
  from.socket.async_read_some(asio::buffer(from.buffer),
                              [self = shared_from_this(), &flow](std::error_code error, std::size_t count) {
                                Side& side = self->source(flow);
                                side.reading = false;
                                // closeSide() ran while the read was pending; the close is already
                                // reported and must not count as the peer's doing.
                                if (!side.open) return;
                                if (error) {
                                  self->peerEnded(side, error == asio::error::eof ? "by-peer" : "error");
                                  return;
                                }
                                self->onRead(flow, count);
                              });
}

void Relay::onRead(Flow& flow, std::size_t count) {
  // One read may complete several units or none; the start of an unfinished unit waits in the
  // framer for the next read.
  flow.framer.feed(std::string_view(source(flow).buffer.data(), count));
  while (auto unit = flow.framer.next()) handleUnit(flow, std::move(*unit));
  pump();
}

void Relay::handleUnit(Flow& flow, std::string unit) {
  // Done before the rules are asked, so they match the line as the client will see it.
  if (flow.direction == Direction::Down) unit = rewriteAddresses(unit, rewrites_);
  auto fired = owner_.onLine(*this, flow.direction, lineOf(unit));
  bool dropThis = false;
  for (const auto& rule : fired) dropThis = dropThis || rule.action.kind == Action::Drop;
  // Forwarded before the actions below are applied: a line that fires a close or a withhold still
  // gets through itself, and the fault begins after it. Only a Drop rule stops its own line.
  if (!flow.drop && !dropThis) forward(flow, std::move(unit));
  for (const auto& rule : fired) {
    owner_.report("fired " + std::to_string(rule.number) + " " + std::to_string(id_) + " " +
                  std::string(serviceName(service_)));
    apply(rule.action);
  }
}

void Relay::forward(Flow& flow, std::string unit) {
  Side& to = target(flow);
  if (!to.open || to.closing) return;
  // A unit may skip the wait only when nothing is held; otherwise it would overtake earlier ones
  // after the delay was lowered.
  if (flow.delayMs == 0 && flow.held.empty()) {
    to.queued += unit;
    return;
  }
  // Every unit waits the delay from its own arrival, and none overtakes another.
  auto due = Clock::now() + std::chrono::milliseconds(flow.delayMs);
  // For example, a unit held at 0 ms with a delay of 500 is due at 500. If the delay drops to 100
  // and another arrives at 200, its own due time of 300 is raised to 500.
  if (!flow.held.empty() && due < flow.held.back().first) due = flow.held.back().first;
  flow.held.emplace_back(due, std::move(unit));
  armTimer(flow);
}

void Relay::armTimer(Flow& flow) {
  // One wait per flow is enough: due times never decrease along `held`, so the front is the
  // earliest.
  if (flow.timing || flow.held.empty()) return;
  flow.timing = true;
  flow.timer.expires_at(flow.held.front().first);
  // The error is not looked at, because an early wake-up releases only what is due and then arms
  // again.
  flow.timer.async_wait([self = shared_from_this(), &flow](std::error_code) {
    flow.timing = false;
    self->releaseHeld(flow, false);
    self->armTimer(flow);
    self->pump();
  });
}

void Relay::releaseHeld(Flow& flow, bool all) {
  Side& to = target(flow);
  auto now = Clock::now();
  while (!flow.held.empty() && (all || flow.held.front().first <= now)) {
    if (to.open) to.queued += flow.held.front().second;  // accepted before any close
    flow.held.pop_front();
  }
}

void Relay::startWrite(Side& side) {
  Flow& flow = into(side);
  if (flow.split) {
    // One byte per write; the completion calls pump(), which sends the next, so five queued bytes
    // take five writes.
    side.inFlight.assign(1, side.queued.front());
    side.queued.erase(0, 1);
  } else {
    // The buffer must not change while the write runs, so new bytes gather in `queued` and
    // `inFlight` stays untouched.
    side.inFlight.swap(side.queued);
    side.queued.clear();
  }
  side.writing = true;
  asio::async_write(side.socket, asio::buffer(side.inFlight),
                    [self = shared_from_this(), &side](std::error_code error, std::size_t) {
                      side.writing = false;
                      side.inFlight.clear();
                      if (!side.open) return;
                      if (error) {
                        self->peerEnded(side, "error");
                        return;
                      }
                      self->pump();
                    });
}

// The peer of `side` ended it: close it, and the other side once what is
// queued for it is written, as the peer's own close would have done;
// unless what comes from that side is being dropped (withhold, silent),
// where its close is withheld too.
void Relay::peerEnded(Side& side, const char* why) {
  closeSide(side, why);
  Flow& from = &side == &client_ ? up_ : down_;
  // Marked rather than closed, so that pump() first writes what is queued or held for it.
  if (!from.drop) target(from).closing = true;
  pump();
}

void Relay::closeSide(Side& side, const char* why) {
  // Pending reads and writes complete after the close and find `open` false, so a side is reported
  // closed once.
  if (!side.open) return;
  side.open = false;
  side.queued.clear();
  std::error_code ignored;
  side.socket.shutdown(asio::socket_base::shutdown_both, ignored);
  side.socket.close(ignored);
  owner_.report("closed " + std::to_string(id_) + " " + std::string(serviceName(service_)) + " " + side.name +
                " " + why);
  if (ended() && !reportedEnd_) {
    reportedEnd_ = true;
    up_.timer.cancel();
    down_.timer.cancel();
    owner_.onEnded(*this);
  }
}

}  // namespace msnproxy
