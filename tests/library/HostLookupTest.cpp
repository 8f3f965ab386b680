// The library's io service with an injected host-name lookup: stopping it
// (what unInit does) while a lookup hangs, and lookups that answer.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MessengerService.h"
#include "RecordingListener.h"
#include "ScriptedPeer.h"

namespace msnp::testing {
namespace {

using multichat::net::Endpoints;
using multichat::net::MessengerService;

// A lookup that hangs until the test releases it. The stub lives as long
// as the service's lookups hold it, so `gone` tells when the last helper
// thread has let go of everything it had.
struct HangingLookup {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> gone;
  ~HangingLookup() { gone.set_value(); }
};

// Releases a lookup still hanging when a test ends early, so a failure
// fails the test rather than hanging it.
struct ReleaseOnExit {
  std::shared_ptr<HangingLookup> stub;
  void release() {
    if (stub) std::exchange(stub, nullptr)->release.set_value();
  }
  ~ReleaseOnExit() { release(); }
};

void logIn(MessengerService& service, const std::string& server) {
  setEnvironment("MULTICHAT_MSN_SERVER", server);
  service.setAccount("bot@example.com");
  service.setPassword("hunter2");
  service.setStatus(5);
}

TEST(HostLookup, StopReturnsWhileALookupHangs) {
  auto stub = std::make_shared<HangingLookup>();
  auto startedFuture = stub->started.get_future();
  auto goneFuture = stub->gone.get_future();
  RecordingListener listener;
  auto service = std::make_unique<MessengerService>(
      &listener, [stub](const std::string& host, std::uint16_t port, asio::error_code&) {
        EXPECT_EQ(host, "slow.test");
        EXPECT_EQ(port, 1863);
        stub->started.set_value();
        stub->released.wait();
        // Answers only once the service is gone: the answer must go nowhere.
        return Endpoints{{asio::ip::address_v4::loopback(), 1}};
      });
  ReleaseOnExit releaseOnExit{stub};  // before the service goes
  service->start();
  logIn(*service, "slow.test:1863");
  ASSERT_EQ(startedFuture.wait_for(kDeadline), std::future_status::ready);
  // The listener hears of the log-in just after the lookup has started.
  ASSERT_TRUE(listener.waitFor("event1 1"));

  auto stopped = std::async(std::launch::async, [&] { service->stop(); });
  const bool returned = stopped.wait_for(kDeadline) == std::future_status::ready;
  if (!returned) releaseOnExit.release();  // lets the failed test end
  ASSERT_TRUE(returned) << "stop() waited for the lookup";
  listener.close();
  service.reset();

  releaseOnExit.release();
  stub.reset();
  ASSERT_EQ(goneFuture.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(listener.lines(), std::vector<std::string>{"event1 1"});
  EXPECT_EQ(listener.violations(), 0);
}

// Names reach the scripted server both through a stub and through the
// system's lookup ("localhost" comes from the hosts file, not a network).
TEST(HostLookup, LookedUpNamesAreConnectedTo) {
  for (bool system : {false, true}) {
    PeerListener server;
    RecordingListener listener;
    multichat::net::Resolve resolve = multichat::net::systemResolve;
    if (!system) {
      resolve = [port = server.port()](const std::string&, std::uint16_t, asio::error_code&) {
        return Endpoints{{asio::ip::address_v4::loopback(), port}};
      };
    }
    MessengerService service(&listener, resolve);
    service.start();
    logIn(service, (system ? "localhost:" : "stub.test:") + std::to_string(server.port()));
    auto ns = server.accept();
    ASSERT_TRUE(ns) << "system " << system;
    EXPECT_EQ(ns->next(), kFirstVer) << "system " << system;
    service.stop();
  }
}

TEST(HostLookup, AFailedLookupIsALostConnection) {
  RecordingListener listener;
  MessengerService service(&listener, [](const std::string&, std::uint16_t, asio::error_code& error) {
    error = asio::error::host_not_found;
    return Endpoints{};
  });
  service.start();
  logIn(service, "nowhere.test:1863");
  EXPECT_TRUE(listener.waitFor("event2 2 0"));
  EXPECT_TRUE(listener.waitFor("event1 3"));
  service.stop();
}

}  // namespace
}  // namespace msnp::testing
