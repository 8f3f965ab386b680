// Figures for the loopback server: what a log-in costs, and how many
// switchboard messages it relays per second between two raw clients, one
// way and as acknowledged round trips. The server runs in this process on
// its own io thread; the clients are blocking sockets on the bench thread,
// so rates are per wall-clock second.
//
//   build-*/bin/server_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "CommandReader.h"
#include "Digest.h"
#include "Server.h"

namespace {

// A blocking client that gives up (throws) on a closed socket, which in a
// benchmark means the server misbehaved.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    // Without this, Nagle's algorithm could hold back a small command until earlier data is
    // acknowledged, and the round-trip figures would measure that delay.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Loops because a send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
  // peer into an error return, so it ends in fail() instead of a SIGPIPE that kills the process.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (written <= 0) fail("send");
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  // Asks the reader before the socket: one recv may bring several commands, and those not yet
  // returned wait in reader_ for later calls.
  msnp::Command next() {
    msnp::Command command;
    while (reader_.next(command) != msnp::ReadResult::Command) {
      char buffer[65536];
      ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count <= 0) fail("recv");
      reader_.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    }
    return command;
  }
  // Commands read before the wanted one are dropped, so callers must wait for replies in the order
  // they arrive.
  msnp::Command until(std::string_view name) {
    for (;;) {
      msnp::Command command = next();
      if (command.name == name) return command;
    }
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    throw std::runtime_error(std::string("server_bench: ") + what);
  }

  int fd_;
  msnp::CommandReader reader_{msnp::Sender::Server};
};

std::uint16_t portOf(std::string_view address) {
  return static_cast<std::uint16_t>(std::stoi(std::string(address.substr(address.find(':') + 1))));
}

std::unique_ptr<Client> logIn(std::uint16_t dispatchPort, const std::string& handle,
                              const std::string& password) {
  Client dispatch(dispatchPort);
  dispatch.send("VER 1 MSNP7 CVR0\r\nINF 2\r\nUSR 3 MD5 I " + handle + "\r\n");
  auto client = std::make_unique<Client>(portOf(dispatch.until("XFR").field(2)));
  client->send("VER 4 MSNP7 CVR0\r\nINF 5\r\nUSR 6 MD5 I " + handle + "\r\n");
  // The reply has the shape "USR 6 MD5 S challenge", and fields count from 0 after the name, hence
  // 3.
  std::string challenge(client->until("USR").field(3));
  client->send("USR 7 MD5 S " + msnp::loginDigest(challenge, password) + "\r\n");
  client->until("MSG");  // the profile, after USR OK
  return client;
}

struct Loopback {
  Loopback() : server(options()) {
    // Listening comes before the thread starts, so a failure throws with no thread to join, and
    // clients can connect once the constructor returns.
    if (!server.listen().empty()) throw std::runtime_error("server_bench: cannot listen");
    thread = std::thread([this] { server.run(); });
  }
  ~Loopback() {
    // run() must return before the join can finish, and the join must come before the server
    // member is destroyed.
    server.stop();
    thread.join();
  }
  static msnserver::ServerOptions options() {
    msnserver::ServerOptions o;
    o.accounts = {{"alice@example.com", "alice-pw", "Alice"}, {"bob@example.com", "bob-pw", "Bob"}};
    // The clients here have no code to answer a challenge.
    o.sendChallenge = false;
    return o;
  }
  msnserver::Server server;
  std::thread thread;
};

// Alice and bob online in one switchboard.
struct Conversation {
  explicit Conversation(Loopback& loopback) {
    std::uint16_t dispatch = loopback.server.ports().dispatch;
    alice = logIn(dispatch, "alice@example.com", "alice-pw");
    bob = logIn(dispatch, "bob@example.com", "bob-pw");
    alice->send("CHG 8 NLN\r\nXFR 9 SB\r\n");
    bob->send("CHG 8 NLN\r\n");
    // Bob's status must have taken effect before alice's CAL, which needs him online.
    bob->until("CHG");
    msnp::Command xfr = alice->until("XFR");
    aliceSb = std::make_unique<Client>(portOf(xfr.field(2)));
    aliceSb->send("USR 1 alice@example.com " + std::string(xfr.field(4)) + "\r\nCAL 2 bob@example.com\r\n");
    msnp::Command ring = bob->until("RNG");
    bobSb = std::make_unique<Client>(portOf(ring.field(1)));
    bobSb->send("ANS 1 bob@example.com " + std::string(ring.field(3)) + " " + std::string(ring.field(0)) +
                "\r\n");
    // Reads past the roster lines, so that the next command on bobSb is a relayed message; the
    // benchmarks count on this, calling next() without checking names.
    bobSb->until("ANS");
    aliceSb->until("JOI");
  }
  std::unique_ptr<Client> alice, bob, aliceSb, bobSb;
};

// The headers add 62 bytes to the body: 16 gives a payload of 78, 1024 gives 1086.
std::string textMessage(std::size_t bodyBytes) {
  return "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n" + std::string(bodyBytes, 'x');
}

void logInThroughDispatch(benchmark::State& state) {
  Loopback loopback;
  for (auto _ : state) logIn(loopback.server.ports().dispatch, "alice@example.com", "alice-pw");
  state.counters["log-ins/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(logInThroughDispatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Batches of 64 unacknowledged messages, alice to bob, pipelined.
void relayOneWay(benchmark::State& state) {
  Loopback loopback;
  Conversation talk(loopback);
  const std::string payload = textMessage(static_cast<std::size_t>(state.range(0)));
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += "MSG 3 U " + std::to_string(payload.size()) + "\r\n" + payload;
  for (auto _ : state) {
    talk.aliceSb->send(batch);
    // Draining the whole batch before sending another keeps at most 64 messages in flight.
    for (int i = 0; i < 64; ++i) talk.bobSb->next();
  }
  state.SetItemsProcessed(state.iterations() * 64);
  // Counts the bytes alice sends, MSG lines included: with a 16-byte body, 64 * (12 + 78) = 5760
  // per batch.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
}
BENCHMARK(relayOneWay)->Arg(16)->Arg(1024)->UseRealTime();

// One acknowledged message at a time: send, relay to bob, ACK back.
void acknowledgedRoundTrip(benchmark::State& state) {
  Loopback loopback;
  Conversation talk(loopback);
  const std::string message = "MSG 4 A " + std::to_string(textMessage(16).size()) + "\r\n" + textMessage(16);
  for (auto _ : state) {
    talk.aliceSb->send(message);
    // Bob's copy is read each time so that unread messages don't pile up in his socket.
    talk.bobSb->next();
    talk.aliceSb->until("ACK");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(acknowledgedRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
