/*
 * Plays both sides around a Messenger: scripted server bytes, HTTPS answers and clock moves go in,
 * and the actions it produces come out as text. Each call that feeds it ends by draining those
 * actions into the transcript or the logs, so their order is the order in which the messenger
 * asked for things. The log-in helpers are scripts built on the same calls and rely on connection
 * and transaction numbers counted from a fresh messenger, so startLogin comes first and
 * answerAlice needs a session already online on connection 1.
 */
#include "MessengerHarness.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>
#include <utility>

namespace msnp::testing {
namespace {

// Texts joined by appending, not by "literal" + std::string&&, which GCC 12
// mistakes for an overlapping copy (-Wrestrict) when optimising.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const auto part : parts) text += part;
  return text;
}

// Splits bytes sent on one connection into commands again, so the
// transcript shows one line per command whatever was batched.
std::vector<std::string> sentCommands(std::string_view bytes) {
  // Parsed as client traffic, since these are the messenger's own bytes; server() uses
  // Sender::Server for the other direction.
  CommandReader reader(Sender::Client);
  reader.feed(bytes);
  std::vector<std::string> lines;
  Command command;
  ReadResult result;
  while ((result = reader.next(command)) == ReadResult::Command) {
    std::string line = command.name;
    for (const auto& field : command.fields) line += " " + field;
    if (command.name == "MSG" || command.name == "QRY") {
      line += joined({" ", std::to_string(command.payload.size()), " [", command.payload, "]"});
    }
    lines.push_back(line);
  }
  // NeedMore rules out a parse error, and the empty buffer rules out a command cut off half way.
  // Both are non-fatal, so the lines read so far still reach the transcript.
  EXPECT_EQ(result, ReadResult::NeedMore) << "unreadable bytes sent: " << bytes;
  EXPECT_EQ(reader.buffered(), 0u) << "incomplete command sent: " << bytes;
  return lines;
}

// std::visit needs an overload for each alternative of Event, so a new event type has to get its
// text here before this compiles.
std::string describe(const Event& event) {
  struct {
    std::string operator()(const ContactStatusChanged& e) {
      return "status " + e.handle + " " + e.name + " " + std::to_string(e.status);
    }
    std::string operator()(const ContactRemoved& e) { return "removed " + e.handle; }
    std::string operator()(const MessageReceived& e) { return "message " + e.handle + " " + e.text; }
    std::string operator()(const ContactNotice& e) { return "notice " + e.handle + " " + e.text; }
    std::string operator()(const SessionChanged& e) { return "session " + std::to_string(e.event); }
    std::string operator()(const SessionFailed& e) {
      return "failure " + std::to_string(e.failure) + " " + std::to_string(e.code);
    }
  } visitor;
  return std::visit(visitor, event);
}

}  // namespace

void MessengerHarness::collect() {
  for (Action& action : messenger.takeActions()) {
    if (auto* open = std::get_if<OpenConnection>(&action)) {
      transcript.push_back(joined({"open #", std::to_string(open->id), " ", toString(open->endpoint)}));
    } else if (auto* send = std::get_if<SendBytes>(&action)) {
      for (auto& line : sentCommands(send->bytes))
        transcript.push_back(joined({"#", std::to_string(send->id), " C: ", line}));
    } else if (auto* close = std::get_if<CloseConnection>(&action)) {
      transcript.push_back(joined({"close #", std::to_string(close->id)}));
    } else if (auto* event = std::get_if<Event>(&action)) {
      transcript.push_back(describe(*event));
    } else if (auto* diagnostic = std::get_if<Diagnostic>(&action)) {
      // Logs stay out of the transcript, so exact comparisons don't depend on log wording, and
      // take() leaves them in place.
      logs.push_back(diagnostic->text);
    } else if (auto* get = std::get_if<HttpsGet>(&action)) {
      std::string line = joined({"https #", std::to_string(get->id), " GET ", get->request.url});
      for (const auto& [name, value] : get->request.headers) line += joined({" [", name, ": ", value, "]"});
      transcript.push_back(line);
    }
  }
}

std::vector<std::string> MessengerHarness::take() {
  collect();
  return std::exchange(transcript, {});
}

void MessengerHarness::startLogin() {
  messenger.setAccount("autobot@example.net");
  messenger.setPassword("hunter2");
  // Credentials are set first because this request is what starts the log-in.
  messenger.setStatus(5, Endpoint{"ds.test", 1863});
  collect();
}

void MessengerHarness::server(ConnectionId id, std::string_view bytes, std::size_t chunk) {
  // The reader is created on the first use of an id and then kept, so a command split between two
  // calls is completed by the second.
  auto& reader = readers_.try_emplace(id, Sender::Server).first->second;
  // Empty input with chunk 0 gives a step of 0, which is harmless because the loop is then not
  // entered. Ten bytes with chunk 4 are fed as 4, 4 and 2, as substr stops at the end.
  std::size_t step = chunk == 0 ? bytes.size() : chunk;
  for (std::size_t pos = 0; pos < bytes.size(); pos += step) {
    reader.feed(bytes.substr(pos, step));
    Command command;
    ReadResult result;
    // As the connection does: a read's commands, then what they caused.
    while ((result = reader.next(command)) == ReadResult::Command) messenger.onCommand(id, command);
    collect();
    // As the connection does: an unreadable stream ends it.
    if (result == ReadResult::Error) return disconnected(id);
  }
}

void MessengerHarness::connected(ConnectionId id) {
  messenger.onConnected(id);
  collect();
}

void MessengerHarness::disconnected(ConnectionId id) {
  messenger.onDisconnected(id);
  collect();
}

void MessengerHarness::https(RequestId id, int status, HttpHeaders headers) {
  messenger.onHttpsResponse(id, HttpsResponse{status, std::move(headers), status == 0 ? "timed out" : ""});
  collect();
}

void MessengerHarness::advance(std::chrono::milliseconds by) {
  now += by;
  messenger.advance(now);
  collect();
}

bool MessengerHarness::advanceToWake() {
  auto wake = messenger.wakeAt();
  if (!wake) return false;
  // A wake-up already past leaves the clock where it is, so time never runs backwards.
  if (*wake > now) now = *wake;
  messenger.advance(now);
  collect();
  return true;
}

void MessengerHarness::serveLogin(ConnectionId id) {
  connected(id);
  // Choosing MSNP7 takes the MD5 route, so no HTTPS answers are needed. The numbers 1 to 5 must
  // match the client's own count, which holds for a first log-in.
  server(id,
         "VER 1 MSNP7\r\nINF 2 MD5\r\nUSR 3 MD5 S 1718300000.123456789\r\n"
         "USR 4 OK autobot@example.net Auto%20Bot 1\r\nSYN 5 1\r\n");
}

void MessengerHarness::loginDirectly() {
  startLogin();
  serveLogin(1);
  transcript.clear();
}

void MessengerHarness::answerAlice() {
  server(1, "RNG 1 192.0.2.20:1863 CKI c alice@example.org Alice\r\n");
  connected(2);
  server(2, "IRO 1 1 1 alice@example.org Alice\r\nANS 1 OK\r\n");
  transcript.clear();
}

std::string incomingText(std::string_view from, std::string_view body, std::string_view contentType) {
  // The length covers headers, blank line and body: with the default content type that is 62
  // bytes, so "still here" gives 72. Nothing follows the payload, because its length alone marks
  // the end.
  std::string payload = "MIME-Version: 1.0\r\nContent-Type: " + std::string(contentType) + "\r\n\r\n";
  payload += body;
  return "MSG " + std::string(from) + " Name " + std::to_string(payload.size()) + "\r\n" + payload;
}

}  // namespace msnp::testing
