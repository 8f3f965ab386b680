// Figures for the protocol code: how fast the reader cuts a server stream
// into commands, and what one incoming switchboard message costs from bytes
// to listener event.
//
//   build-*/bin/protocol_bench
#include <benchmark/benchmark.h>

#include <string>

#include "CommandReader.h"
#include "Messenger.h"
#include "Mime.h"

namespace {

// A mix of what a busy notification server sends: presence, list lines,
// and switchboard-sized payloads.
std::string serverStream() {
  const std::string payload = msnp::buildTextMessage(std::string(200, 'x'));
  std::string stream;
  for (int i = 0; i < 100; ++i) {
    stream += "NLN NLN bob" + std::to_string(i) + "@example.com Bob%20%C3%89 268435456\r\n";
    stream += "LST 8 FL 42 1 1 alice@example.org Alice 0\r\n";
    stream += "MSG alice@example.org Alice " + std::to_string(payload.size()) + "\r\n" + payload;
  }
  return stream;
}

void readerThroughput(benchmark::State& state) {
  const std::string stream = serverStream();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t commands = 0;
  for (auto _ : state) {
    msnp::CommandReader reader(msnp::Sender::Server);
    msnp::Command command;
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
      reader.feed(std::string_view(stream).substr(pos, chunk));
      while (reader.next(command) == msnp::ReadResult::Command) ++commands;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["commands/s"] =
      benchmark::Counter(static_cast<double>(commands), benchmark::Counter::kIsRate);
}
BENCHMARK(readerThroughput)->Arg(1)->Arg(64)->Arg(1460)->Arg(65536);

// One text message arriving on an answered switchboard, read and handed up
// as an event, the sender's reply routed back to the same switchboard.
void messageRoundTrip(benchmark::State& state) {
  msnp::Messenger messenger;
  messenger.setAccount("bot@example.com");
  messenger.setPassword("secret");
  messenger.setStatus(5, msnp::Endpoint{"ds.test", 1863});
  msnp::CommandReader ns(msnp::Sender::Server);
  auto feed = [&](msnp::CommandReader& reader, msnp::ConnectionId id, std::string_view bytes) {
    reader.feed(bytes);
    msnp::Command command;
    while (reader.next(command) == msnp::ReadResult::Command) messenger.onCommand(id, command);
  };
  messenger.onConnected(1);
  feed(ns, 1,
       "VER 1 MSNP7\r\nINF 2 MD5\r\nUSR 3 MD5 S 1\r\nUSR 4 OK bot@example.com Bot 1\r\nSYN 5 1\r\n"
       "RNG 1 192.0.2.20:1863 CKI c alice@example.org Alice\r\n");
  msnp::CommandReader sb(msnp::Sender::Server);
  messenger.onConnected(2);
  feed(sb, 2, "IRO 1 1 1 alice@example.org Alice\r\nANS 1 OK\r\n");
  messenger.takeActions();

  const std::string payload = msnp::buildTextMessage("now");
  const std::string incoming =
      "MSG alice@example.org Alice " + std::to_string(payload.size()) + "\r\n" + payload;
  for (auto _ : state) {
    feed(sb, 2, incoming);
    messenger.sendMessage("alice@example.org", "\xE7\x8F\xBE\xE5\x9C\xA8\xE6\x99\x82\xE9\x96\x93 9 : 5 : 3");
    benchmark::DoNotOptimize(messenger.takeActions());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(messageRoundTrip);

}  // namespace
