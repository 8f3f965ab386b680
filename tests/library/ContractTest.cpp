// The contract of the real libMultiChat.so (MultiChat.dll), loaded by the bot's own binding, against a
// scripted server on 127.0.0.1: entry points called from inside listener operations, texts copied at the
// call, no listener call after unInit returns, and unInit in the middle of a log-in or after a name lookup.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "CdllInterface.h"
#include "Digest.h"
#include "MessagerInterface.h"
#include "MessengerHarness.h"
#include "RecordingListener.h"
#include "ScriptedPeer.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace msnp::testing {
namespace {

#if defined(_WIN32)
// The build puts MultiChat.dll beside this test in bin/; looking there
// bakes no path of the build machine in.
std::string libraryPath() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string directory(path, length < sizeof path ? length : 0);
  return directory.substr(0, directory.find_last_of("\\/") + 1) + "MultiChat.dll";
}
#else
std::string libraryPath() { return MULTICHAT_LIBRARY_PATH; }
#endif

class Contract : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lib.isLoaded()) << libraryPath(); }

  // init, account and password, and setStatus(3, 5) against `server`.
  void startLogin(RecordingListener& listener, const std::string& server) {
    setEnvironment("MULTICHAT_MSN_SERVER", server);
    ASSERT_EQ(lib.init(&listener), 0);
    ASSERT_EQ(lib.setVariable(3, 0, "bot@example.com"), 1);
    ASSERT_EQ(lib.setVariable(3, 1, "hunter2"), 1);
    ASSERT_EQ(lib.setStatus(3, 5), 0);
  }

  // Plays a notification server up to online; returns false on a mismatch.
  static void serveLogin(PeerConnection& ns) {
    ASSERT_EQ(ns.next(), kFirstVer);
    ns.send("VER 1 MSNP7\r\n");
    ASSERT_EQ(ns.next(), "INF 2");
    ns.send("INF 2 MD5\r\n");
    ASSERT_EQ(ns.next(), "USR 3 MD5 I bot@example.com");
    ns.send("USR 3 MD5 S 1718300000.123456789\r\n");
    ASSERT_EQ(ns.next(), "USR 4 MD5 S " + loginDigest("1718300000.123456789", "hunter2"));
    ns.send("USR 4 OK bot@example.com Bot 1\r\n");
    ASSERT_EQ(ns.next(), "SYN 5 0");
    ns.send("SYN 5 1\r\nLST 5 FL 1 0 0\r\n");
    ASSERT_EQ(ns.next(), "CHG 6 NLN");
    ns.send("CHG 6 NLN\r\n");
  }

  CdllInterface lib{libraryPath()};
};

TEST_F(Contract, CallsFromInsideTheListenerAndUnInitFromInsideToo) {
  PeerListener nsListener;
  PeerListener sbListener;
  RecordingListener listener;
  std::promise<void> unInitReturnedInside;
  listener.hook = [&](const std::string& line) {
    if (line == "message alice@example.org now") {
      // Texts are lent for the call only: the library must have copied them.
      char reply[32];
      std::strcpy(reply, "reply to now");
      char to[32];
      std::strcpy(to, "alice@example.org");
      lib.sendMessage(3, to, reply);
      std::memset(reply, 'X', sizeof reply - 1);
      std::memset(to, 'X', sizeof to - 1);
      lib.addUser(3, "alice@example.org");
    } else if (line == "message alice@example.org bye") {
      lib.unInit();
      listener.close();
      unInitReturnedInside.set_value();
    }
  };
  startLogin(listener, nsListener.address());
  auto ns = nsListener.accept();
  ASSERT_TRUE(ns);
  serveLogin(*ns);
  ASSERT_TRUE(listener.waitFor("event1 2"));

  ns->send("NLN AWY alice@example.org Alice%20A\r\n");
  ASSERT_TRUE(listener.waitFor("status alice@example.org Alice A 64"));

  ns->send("RNG 42 " + sbListener.address() + " CKI cookie1 alice@example.org Alice\r\n");
  auto sb = sbListener.accept();
  ASSERT_TRUE(sb);
  ASSERT_EQ(sb->next(), "ANS 1 bot@example.com cookie1 42");
  sb->send("IRO 1 1 1 alice@example.org Alice\r\nANS 1 OK\r\n" + incomingText("alice@example.org", "now"));
  auto reply = sb->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->substr(0, 10), "MSG 2 A | ");
  EXPECT_TRUE(reply->ends_with("\r\n\r\nreply to now")) << *reply;
  EXPECT_EQ(ns->next(), "ADD 7 FL alice@example.org alice@example.org");
  EXPECT_EQ(ns->next(), "ADD 8 AL alice@example.org alice@example.org");

  sb->send(incomingText("alice@example.org", "bye"));
  EXPECT_TRUE(ns->waitClosed());
  EXPECT_TRUE(sb->waitClosed());
  ASSERT_EQ(unInitReturnedInside.get_future().wait_for(kDeadline), std::future_status::ready);
  // The thread that called unInit from inside is joined by the next call.
  EXPECT_EQ(lib.unInit(), 0);
  EXPECT_EQ(listener.violations(), 0);
}

// unInit while the Passport client waits on a nexus that never answers:
// the request is abandoned at once, whichever client the build has.
TEST_F(Contract, UnInitDuringAPassportRequestThatStalls) {
  PeerListener nsListener;
  PeerListener nexus;  // accepts, reads, never answers
  RecordingListener listener;
  setEnvironment("MULTICHAT_MSN_NEXUS", "http://" + nexus.address() + "/rdr/pprdr.asp");
  startLogin(listener, nsListener.address());
  auto ns = nsListener.accept();
  ASSERT_TRUE(ns);
  ASSERT_EQ(ns->next(), kFirstVerWithNexus);
  ns->send("VER 1 MSNP8\r\n");
  ASSERT_TRUE(ns->next());  // CVR
  ns->send("CVR 2 5.0.0544 5.0.0544 1.0.0000 http://x http://y\r\n");
  ASSERT_EQ(ns->next(), "USR 3 TWN I bot@example.com");
  ns->send("USR 3 TWN S lc=1033,id=507,tw=40,fs=1,ru=http%3A%2F%2Fmessenger%2Emsn%2Ecom,ct=1,kpp=1\r\n");
  auto request = nexus.accept();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->next().value_or("").substr(0, 23), "GET /rdr/pprdr.asp HTTP");

  auto stopped = std::async(std::launch::async, [&] { return lib.unInit(); });
  ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready) << "unInit hangs";
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_TRUE(ns->waitClosed());
  EXPECT_EQ(listener.violations(), 0);
  setEnvironment("MULTICHAT_MSN_NEXUS", "");
}

// Requests made inside a listener operation are on the wire before it
// returns (the bot writes its console after replying), in the order made;
// the events they cause come after it, never inside it.
TEST_F(Contract, RequestsFromInsideTheListenerLeaveBeforeItReturns) {
  PeerListener nsListener;
  PeerListener sbListener;
  RecordingListener listener;
  std::promise<void> repliesRead;
  std::atomic<bool> inside{false}, reentered{false}, readWhileInside{false};
  listener.hook = [&](const std::string& line) {
    if (inside) reentered = true;
    if (line != "message alice@example.org q") return;
    inside = true;
    lib.sendMessage(3, "alice@example.org", "one");
    lib.sendMessage(3, "alice@example.org", "two");
    lib.setStatus(3, 3);  // its events must wait for this operation to return
    readWhileInside = repliesRead.get_future().wait_for(kDeadline) == std::future_status::ready;
    inside = false;
  };
  startLogin(listener, nsListener.address());
  auto ns = nsListener.accept();
  ASSERT_TRUE(ns);
  serveLogin(*ns);
  ASSERT_TRUE(listener.waitFor("event1 2"));
  ns->send("RNG 42 " + sbListener.address() + " CKI cookie1 alice@example.org Alice\r\n");
  auto sb = sbListener.accept();
  ASSERT_TRUE(sb);
  ASSERT_EQ(sb->next(), "ANS 1 bot@example.com cookie1 42");
  sb->send("IRO 1 1 1 alice@example.org Alice\r\nANS 1 OK\r\n" + incomingText("alice@example.org", "q"));
  auto one = sb->next();
  auto two = sb->next();
  repliesRead.set_value();
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(one->ends_with("\r\n\r\none")) << *one;
  EXPECT_TRUE(two->ends_with("\r\n\r\ntwo")) << *two;
  EXPECT_EQ(sb->next(), "OUT");
  EXPECT_EQ(ns->next(), "OUT");
  ns->send("OUT\r\n");
  EXPECT_TRUE(listener.waitFor("event1 3"));
  EXPECT_TRUE(readWhileInside);
  EXPECT_FALSE(reentered);
  EXPECT_EQ(lib.unInit(), 0);
  listener.close();
  EXPECT_EQ(listener.violations(), 0);
}

TEST_F(Contract, UnInitDuringALogInThatStallsThenInitAgain) {
  PeerListener stalling;
  RecordingListener first;
  startLogin(first, stalling.address());
  auto ns = stalling.accept();
  ASSERT_TRUE(ns);
  ASSERT_EQ(ns->next(), kFirstVer);  // and no answer, ever

  auto stopped = std::async(std::launch::async, [&] { return lib.unInit(); });
  ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
  first.close();
  EXPECT_TRUE(ns->waitClosed());

  // A fresh start: new listener, new log-in, nothing left of the first.
  PeerListener server;
  RecordingListener second;
  startLogin(second, server.address());
  auto again = server.accept();
  ASSERT_TRUE(again);
  serveLogin(*again);
  EXPECT_TRUE(second.waitFor("event1 2"));
  EXPECT_EQ(lib.unInit(), 0);
  second.close();
  EXPECT_EQ(first.violations(), 0);
  EXPECT_EQ(second.violations(), 0);
}

TEST_F(Contract, UnInitWhileStillConnecting) {
  // A listener whose queue is full and which never accepts: the library's
  // connect attempt stays pending.
  PeerListener full(0);
  // Connects started and never finished: this context is never run.
  asio::io_context fillersIo;
  std::vector<asio::ip::tcp::socket> fillers;
  const asio::ip::tcp::endpoint fullAddress(asio::ip::address_v4::loopback(), full.port());
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(fillersIo).async_connect(fullAddress, [](const asio::error_code&) {});
  }
  RecordingListener listener;
  startLogin(listener, full.address());
  ASSERT_TRUE(listener.waitFor("event1 1"));
  auto stopped = std::async(std::launch::async, [&] { return lib.unInit(); });
  ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
  listener.close();
  fillers.clear();
  EXPECT_EQ(listener.violations(), 0);
}

TEST_F(Contract, HostNamesAreLookedUpThenUnInitAtOnce) {
  // "localhost" comes from the hosts file: a lookup that needs no network.
  PeerListener server;
  RecordingListener listener;
  startLogin(listener, "localhost:" + std::to_string(server.port()));
  auto ns = server.accept();
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->next(), kFirstVer);
  EXPECT_EQ(lib.unInit(), 0);
  listener.close();
  EXPECT_TRUE(ns->waitClosed());
  EXPECT_EQ(listener.violations(), 0);
}

TEST_F(Contract, UnInitFromInsideTheFirstEvent) {
  PeerListener server;
  RecordingListener listener;
  std::atomic<bool> returned{false};
  listener.hook = [&](const std::string& line) {
    if (line != "event1 1") return;
    lib.unInit();
    listener.close();
    returned = true;
  };
  startLogin(listener, server.address());
  ASSERT_TRUE(listener.waitFor("event1 1"));
  // The connection may or may not have been opened before unInit: if it
  // was, it is closed without a word.
  if (auto ns = server.accept(std::chrono::milliseconds(200))) {
    EXPECT_TRUE(ns->waitClosed());
  }
  EXPECT_EQ(lib.unInit(), 0);
  EXPECT_TRUE(returned);
  EXPECT_EQ(listener.violations(), 0);
}

TEST_F(Contract, RefusedCalls) {
  EXPECT_EQ(lib.setVariable(3, 0, "bot@example.com"), 0);  // before init
  EXPECT_NE(lib.setStatus(3, 5), 0);
  EXPECT_NE(lib.init(nullptr), 0);

  RecordingListener listener;
  ASSERT_EQ(lib.init(&listener), 0);
  EXPECT_EQ(lib.init(&listener), 1);  // already initialised
  EXPECT_EQ(lib.setVariable(1, 0, "bot@example.com"), 0);
  EXPECT_EQ(lib.setVariable(4, 1, "pw"), 0);
  EXPECT_EQ(lib.setVariable(3, 2, "x"), 0);
  EXPECT_EQ(lib.setVariable(3, 0, "two words"), 0);
  EXPECT_EQ(lib.setVariable(3, 0, nullptr), 0);
  EXPECT_EQ(lib.setVariable(3, 1, ""), 0);
  EXPECT_EQ(lib.setVariable(3, 0, "bot@example.com"), 1);
  EXPECT_NE(lib.setStatus(2, 5), 0);
  EXPECT_NE(lib.setStatus(3, 4), 0);
  EXPECT_NE(lib.sendMessage(1, "a@b.c", "hi"), 0);
  EXPECT_NE(lib.sendMessage(3, "a@b.c\r\nOUT", "hi"), 0);
  EXPECT_NE(lib.sendMessage(3, nullptr, "hi"), 0);
  EXPECT_NE(lib.addUser(3, "a b"), 0);
  EXPECT_NE(lib.removeUser(2, "a@b.c"), 0);
  EXPECT_NE(lib.setLogLevel(9), 0);
  EXPECT_EQ(lib.setLogLevel(2), 0);
  EXPECT_EQ(lib.unInit(), 0);
  listener.close();
  EXPECT_EQ(listener.violations(), 0);
}

}  // namespace
}  // namespace msnp::testing
