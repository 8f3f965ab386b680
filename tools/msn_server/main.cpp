// msn_server: the loopback MSN server for tests, the demo and benchmarks.
//
//   msn_server --accounts FILE [--dispatch-port N] [--notification-port N]
//              [--switchboard-port N] [--trace] [--no-challenge]
//              [--passport-cert PEM --passport-key PEM | --passport-plain-http]
//              [--passport-port N] [--passport-host NAME] [--max-version N] [--no-md5]
//              [--twn-only HANDLE]...
//
// Ports default to 0 (any free port). With the Passport certificate and key
// it also serves the Passport service over HTTPS and speaks MSNP8 (up to
// --max-version); --passport-plain-http serves it over plain http instead,
// for clients that cannot be told to trust a test authority; --passport-host
// names the host in the addresses it hands out (default 127.0.0.1; say
// localhost to a client that matches a certificate's names, not its
// addresses); --no-md5
// refuses the MD5 log-in to every account, --twn-only to one. Once
// listening it prints one line,
//   msn_server ready dispatch=127.0.0.1:P notification=127.0.0.1:P switchboard=127.0.0.1:P
//   [passport=127.0.0.1:P]
// and flushes: that line is the readiness signal. SIGINT or SIGTERM stops it.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "Command.h"
#include "Server.h"
#include "ToolOptions.h"

namespace {

using tooloptions::parsePort;

constexpr const char* kUsage =
    "msn_server --accounts FILE [--dispatch-port N] [--notification-port N]\n"
    "                  [--switchboard-port N] [--trace] [--no-challenge]\n"
    "                  [--passport-cert PEM --passport-key PEM | --passport-plain-http]\n"
    "                  [--passport-port N] [--passport-host NAME] [--max-version N] [--no-md5]\n"
    "                  [--twn-only HANDLE]...\n";
int usage(const char* why) { return tooloptions::usage("msn_server", why, kUsage); }

}  // namespace

int main(int argc, char** argv) {
  msnserver::ServerOptions options;
  options.stopOnSignals = true;
  std::string accountsPath;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--trace") {
      options.traceSink = stderr;
    } else if (arg == "--no-challenge") {
      options.sendChallenge = false;
    } else if (arg == "--passport-plain-http") {
      options.passportPlainHttp = true;
    } else if (arg == "--no-md5") {
      options.refuseMd5 = true;
    } else if ((arg == "--passport-cert" || arg == "--passport-key" || arg == "--twn-only") && value) {
      if (arg == "--twn-only") {
        options.twnOnly.emplace_back(value);
      } else {
        (arg == "--passport-cert" ? options.passportCert : options.passportKey) = value;
      }
      ++i;
    } else if (arg == "--passport-host") {
      // Only letters, digits, dots and dashes: it goes into response headers.
      std::string_view host = value ? value : "";
      if (host.empty() ||
          host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
              std::string_view::npos)
        return usage("--passport-host is a host name");
      options.passportHost = std::string(host);
      ++i;
    } else if (arg == "--max-version") {
      auto version = msnp::parseUint32(value ? value : "");
      if (!version || *version < 2 || *version > 8) return usage("--max-version is a number from 2 to 8");
      options.highestVersion = static_cast<int>(*version);
      ++i;
    } else if (arg == "--accounts" && value) {
      accountsPath = value;
      ++i;
    } else if (arg == "--dispatch-port" || arg == "--notification-port" || arg == "--switchboard-port" ||
               arg == "--passport-port") {
      std::uint16_t& port = arg == "--dispatch-port"       ? options.dispatchPort
                            : arg == "--notification-port" ? options.notificationPort
                            : arg == "--passport-port"     ? options.passportPort
                                                           : options.switchboardPort;
      if (!parsePort(value, port)) return usage("a port is a number from 0 to 65535");
      ++i;
    } else {
      return usage(("unknown or incomplete option: " + std::string(arg)).c_str());
    }
  }
  if (accountsPath.empty()) return usage("--accounts is required");

  msnserver::AccountsFile accounts = msnserver::loadAccounts(accountsPath);
  if (!accounts.error.empty()) {
    std::fprintf(stderr, "msn_server: %s\n", accounts.error.c_str());
    return 1;
  }
  options.accounts = std::move(accounts.accounts);
  msnserver::Server server(std::move(options));
  std::string error = server.listen();
  if (!error.empty()) {
    std::fprintf(stderr, "msn_server: %s\n", error.c_str());
    return 1;
  }
  msnserver::ServerPorts ports = server.ports();
  std::printf("msn_server ready dispatch=127.0.0.1:%u notification=127.0.0.1:%u switchboard=127.0.0.1:%u",
              ports.dispatch, ports.notification, ports.switchboard);
  if (ports.passport != 0) std::printf(" passport=127.0.0.1:%u", ports.passport);
  std::printf("\n");
  std::fflush(stdout);
  server.run();
  return 0;
}
