// The server under test, in this process on a thread of its own: bound to
// free ports before the test starts, stopped and joined when it ends.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "RawClient.h"
#include "Server.h"

namespace msntest {

// Names with a space and a non-ASCII letter, so their encoding shows.
inline std::vector<msnserver::AccountEntry> testAccounts() {
  return {{"alice@example.com", "alice-pw", "Alice Liddell"},
          {"bob@example.com", "bob-pw", "Bob \xC3\x89"},
          {"carol@example.com", "carol-pw", "Carol"}};
}
inline constexpr const char* kAliceName = "Alice%20Liddell";
inline constexpr const char* kBobName = "Bob%20%C3%89";

class InProcessServer {
 public:
  explicit InProcessServer(bool sendChallenge = false) {
    msnserver::ServerOptions options;
    options.accounts = testAccounts();
    options.sendChallenge = sendChallenge;
    server_ = std::make_unique<msnserver::Server>(std::move(options));
    std::string error = server_->listen();
    EXPECT_EQ(error, "");
    ports_ = server_->ports();
    thread_ = std::thread([this] { server_->run(); });
  }
  ~InProcessServer() {
    server_->stop();
    thread_.join();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  const msnserver::ServerPorts& ports() const { return ports_; }
  std::uint16_t dispatch() const { return ports_.dispatch; }

 private:
  std::unique_ptr<msnserver::Server> server_;
  msnserver::ServerPorts ports_;
  std::thread thread_;
};

inline const LogIn kAlice{"alice@example.com", "alice-pw"};
inline const LogIn kBob{"bob@example.com", "bob-pw"};
inline const LogIn kCarol{"carol@example.com", "carol-pw"};

inline LogIn atVersion(LogIn account, int version) {
  account.version = version;
  return account;
}

}  // namespace msntest
