// The loopback server: dispatch, notification and switchboard services on
// three 127.0.0.1 ports of one process, over in-memory account state; with
// a certificate and key, also the Passport service over HTTPS on a fourth,
// and MSNP8 with its Passport (TWN) log-in.
//
// Threads: run() drives everything on the calling thread (the io thread);
// stop() may be called from any thread. listen() and ports() before run().
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Accounts.h"

namespace msnserver {

struct ServerOptions {
  std::vector<AccountEntry> accounts;
  std::uint16_t dispatchPort = 0;  // 0: any free port
  std::uint16_t notificationPort = 0;
  std::uint16_t switchboardPort = 0;
  std::FILE* traceSink = nullptr;  // where --trace writes; nullptr: no trace
  bool sendChallenge = true;       // CHL after the first CHG, MSNP6+
  bool stopOnSignals = false;      // SIGINT/SIGTERM end run()
  // The Passport service: both files (PEM) to run it; without it the
  // server speaks MSNP2-7 only.
  std::string passportCert;
  std::string passportKey;
  std::uint16_t passportPort = 0;
  bool passportPlainHttp = false;  // the service over plain http instead, without the files
  // The host its addresses name; it listens on 127.0.0.1 whatever this is.
  std::string passportHost = "127.0.0.1";
  int highestVersion = 8;            // at most this MSNP version (8 needs the Passport service)
  bool refuseMd5 = false;            // no account logs in with MD5
  std::vector<std::string> twnOnly;  // accounts that log in only by Passport
};

struct ServerPorts {
  std::uint16_t dispatch = 0;
  std::uint16_t notification = 0;
  std::uint16_t switchboard = 0;
  std::uint16_t passport = 0;  // 0: no Passport service
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the three ports. Empty on success, else why it could not.
  [[nodiscard]] std::string listen();
  ServerPorts ports() const;
  void run();
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace msnserver
