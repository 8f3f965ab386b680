// The fault-injecting proxy: one listener per server port (dispatch,
// notification, switchboard), each relaying to the same service of the
// server, with the server's addresses in the lines it sends (XFR, RNG)
// rewritten to the proxy's, so that every connection a client makes goes
// through it. Control lines (Faults.h) act on the relays; events and the
// answer to each control line go to `events`.
//
// Threads: everything runs on the io_context's one thread; the object is
// built, listen()ed and ports()ed before that thread runs it.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Faults.h"
#include "Relay.h"

namespace msnproxy {

struct ProxyOptions {
  std::array<std::uint16_t, 3> ports{};     // dispatch, notification, switchboard; 0: any free
  std::array<std::uint16_t, 3> upstream{};  // the server's, on 127.0.0.1
};

class Proxy final : public RelayOwner {
 public:
  Proxy(asio::io_context& io, ProxyOptions options, std::FILE* events);

  // Binds the three ports. Empty on success, else why it could not.
  [[nodiscard]] std::string listen();
  std::array<std::uint16_t, 3> ports() const;
  void control(std::string_view line);

  std::vector<Rules::Fired> onLine(Relay& relay, Direction direction, std::string_view line) override;
  void onEnded(Relay& relay) override;
  void report(const std::string& line) override;

 private:
  void acceptNext(std::size_t index);
  template <typename Each>
  int forEach(Service service, Each each);

  asio::io_context& io_;
  ProxyOptions options_;
  std::FILE* events_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<AddressRewrite> rewrites_;
  std::map<int, std::shared_ptr<Relay>> relays_;
  Rules rules_;
  std::vector<NowCommand> always_;  // for every connection accepted from now on
  int nextId_ = 1;
};

}  // namespace msnproxy
