// One proxied connection: the client's socket, the proxy's own socket to
// the server, and the two flows between them (up: client to server, down:
// server to client), each cut into protocol units so that faults act on
// whole lines. Kept alive by the shared_ptrs its pending asio operations
// and the proxy's table hold; runs on the proxy's io thread only.
//
//   Connecting --upstream connected--> Relaying --both sides closed--> Ended
// A side closes when its peer ends it (EOF, error: the other side is then
// flushed and closed too) or when told (its queued bytes are written
// first). Reading a side pauses while the other side has kMaxBacklog
// unwritten, so a client or server that reads nothing slows its peer down
// instead of filling the proxy.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Faults.h"

namespace msnproxy {

class Relay;

// What the relays ask of the proxy that owns them.
class RelayOwner {
 public:
  // The rules `line` fires (already counted).
  virtual std::vector<Rules::Fired> onLine(Relay& relay, Direction direction, std::string_view line) = 0;
  virtual void onEnded(Relay& relay) = 0;
  // One event line for the control channel's reader.
  virtual void report(const std::string& line) = 0;

 protected:
  ~RelayOwner() = default;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  static constexpr std::size_t kMaxBacklog = 1 << 20;

  Relay(asio::io_context& io, int id, Service service, asio::ip::tcp::socket client, RelayOwner& owner,
        const std::vector<AddressRewrite>& rewrites);

  void start(const asio::ip::tcp::endpoint& upstream);
  void apply(const Action& action);
  // Bytes for the client, after what is queued for it.
  void inject(std::string bytes);

  int id() const { return id_; }
  Service service() const { return service_; }
  bool ended() const { return !client_.open && !server_.open; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Side {
    Side(asio::ip::tcp::socket s, const char* n) : socket(std::move(s)), name(n) {}
    // A socket made in place: moving in a fresh temporary one makes GCC's
    // optimiser warn, falsely, of an uninitialised member inside Asio.
    Side(asio::io_context& io, const char* n) : socket(io), name(n) {}
    asio::ip::tcp::socket socket;
    const char* name;  // "client", "server"
    std::string queued;
    std::string inFlight;
    bool open = true;
    bool closing = false;  // close once the queue is written
    bool stopped = false;  // stop-reading
    bool reading = false;
    bool writing = false;
    std::array<char, 16384> buffer{};
  };
  struct Flow {
    Flow(Direction d, asio::io_context& io) : direction(d), framer(d), timer(io) {}
    Direction direction;
    Framer framer;
    bool drop = false;
    bool split = false;
    int delayMs = 0;
    std::deque<std::pair<Clock::time_point, std::string>> held;
    asio::steady_timer timer;
    bool timing = false;
  };

  Side& source(Flow& flow) { return flow.direction == Direction::Up ? client_ : server_; }
  Side& target(Flow& flow) { return flow.direction == Direction::Up ? server_ : client_; }
  Flow& into(Side& side) { return &side == &server_ ? up_ : down_; }

  void pump();
  void startRead(Flow& flow);
  void startWrite(Side& side);
  void onRead(Flow& flow, std::size_t count);
  void handleUnit(Flow& flow, std::string unit);
  void forward(Flow& flow, std::string unit);
  void armTimer(Flow& flow);
  void releaseHeld(Flow& flow, bool all);
  void closeSide(Side& side, const char* why);
  void peerEnded(Side& side, const char* why);

  int id_;
  Service service_;
  RelayOwner& owner_;
  const std::vector<AddressRewrite>& rewrites_;
  Side client_;
  Side server_;
  Flow up_;
  Flow down_;
  bool connected_ = false;
  bool reportedEnd_ = false;
};

}  // namespace msnproxy
