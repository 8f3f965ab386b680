// msn_proxy: a fault-injecting proxy in front of msn_server, for tests.
//
//   msn_proxy --server-dispatch N --server-notification N --server-switchboard N
//             [--dispatch-port N] [--notification-port N] [--switchboard-port N]
//
// Once listening it prints one line and flushes it, the readiness signal:
//   msn_proxy ready dispatch=127.0.0.1:P notification=127.0.0.1:P switchboard=127.0.0.1:P
// Then each line on standard input is a control command (Faults.h); the
// answer ("ok ...", "error ...") and the events ("open ID SERVICE",
// "closed ID SERVICE client|server WHY", "fired RULE ID SERVICE") are lines
// on standard output. The end of standard input leaves it running; SIGINT
// or SIGTERM stops it.
//
// One thread: the io thread runs the listeners, the relays and the control
// channel.
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <string>
#include <string_view>

#include "Proxy.h"
#include "ToolOptions.h"

namespace {

using tooloptions::parsePort;

constexpr const char* kUsage =
    "msn_proxy --server-dispatch N --server-notification N --server-switchboard N\n"
    "                 [--dispatch-port N] [--notification-port N] [--switchboard-port N]\n";
int usage(const char* why) { return tooloptions::usage("msn_proxy", why, kUsage); }

// Reads control lines from standard input for as long as it lasts.
class ControlChannel {
 public:
  ControlChannel(asio::io_context& io, msnproxy::Proxy& proxy)
      : input_(io, ::dup(STDIN_FILENO)), proxy_(proxy) {}
  void readNext() {
    asio::async_read_until(input_, asio::dynamic_buffer(pending_), '\n',
                           [this](std::error_code error, std::size_t size) {
                             if (error) return;
                             std::string line = pending_.substr(0, size - 1);
                             pending_.erase(0, size);
                             proxy_.control(line);
                             readNext();
                           });
  }

 private:
  asio::posix::stream_descriptor input_;
  msnproxy::Proxy& proxy_;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  msnproxy::ProxyOptions options;
  constexpr std::string_view kListen[] = {"--dispatch-port", "--notification-port", "--switchboard-port"};
  constexpr std::string_view kServer[] = {"--server-dispatch", "--server-notification",
                                          "--server-switchboard"};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    std::uint16_t* port = nullptr;
    for (std::size_t k = 0; k < 3; ++k) {
      if (arg == kListen[k]) port = &options.ports[k];
      if (arg == kServer[k]) port = &options.upstream[k];
    }
    if (!port) return usage(("unknown option: " + std::string(arg)).c_str());
    if (!parsePort(value, *port)) return usage("a port is a number from 0 to 65535");
    ++i;
  }
  for (auto port : options.upstream) {
    if (port == 0) return usage("the server's three ports are required");
  }

  asio::io_context io(1);
  msnproxy::Proxy proxy(io, options, stdout);
  std::string error = proxy.listen();
  if (!error.empty()) {
    std::fprintf(stderr, "msn_proxy: %s\n", error.c_str());
    return 1;
  }
  auto ports = proxy.ports();
  std::printf("msn_proxy ready dispatch=127.0.0.1:%u notification=127.0.0.1:%u switchboard=127.0.0.1:%u\n",
              ports[0], ports[1], ports[2]);
  std::fflush(stdout);

  ControlChannel control(io, proxy);
  control.readNext();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](std::error_code, int) { io.stop(); });
  io.run();
  return 0;
}
