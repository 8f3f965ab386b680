/*
 * Talks to an MSNP server over a loopback TCP socket and turns its replies into one-line texts
 * that tests can compare. Outgoing bytes pass through sendRaw; incoming ones go from fill into
 * reader_, and the reading methods take commands out of it until their deadline. logIn uses one
 * client for the dispatch port and a second for the port it is redirected to, and hands the second
 * to the test. syncAndGoOnline carries on from there.
 */
#include "RawClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "Digest.h"

namespace msntest {

using Clock = std::chrono::steady_clock;

std::string dump(const msnp::Command& command) {
  std::string text = command.name;
  for (const auto& field : command.fields) text += " " + field;
  if (command.name == "MSG" || command.name == "NOT" || command.name == "IPG")
    text += " [" + command.payload + "]";
  return text;
}

// On failure fd_ stays -1, so connected() is false, sends do nothing and reads come back empty.
RawClient::RawClient(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  // Without TCP_NODELAY a short line could be held back until the one before it is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::sendRaw(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. send may take part of the bytes, so the loop goes on with the rest.
    ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // the server closed: later reads show it
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The length counts bytes, not characters, and nothing follows the payload: ("5", "A", "hi") sends
// "MSG 5 A 2\r\nhi".
void RawClient::sendMessage(std::string_view trId, std::string_view mode, std::string_view payload) {
  sendRaw("MSG " + std::string(trId) + " " + std::string(mode) + " " + std::to_string(payload.size()) +
          "\r\n" + std::string(payload));
}

// True means "ask the reader again", not that bytes came: an interrupted poll returns true too,
// and the caller's next round works out the remaining time afresh.
bool RawClient::fill(Clock::time_point deadline) {
  if (fd_ < 0 || closed_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // poll takes a negative timeout as "wait forever", so a deadline that has passed must stop here.
  if (left <= 0) return false;
  pollfd wanted{fd_, POLLIN, 0};
  int ready = ::poll(&wanted, 1, static_cast<int>(left));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buffer[4096];
  ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
  // Zero is an orderly close, and an error counts as one too. closed_ stays set, so later calls
  // return at once.
  if (count <= 0) {
    closed_ = true;
    return false;
  }
  reader_.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
  return true;
}

std::optional<msnp::Command> RawClient::next(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  msnp::Command command;
  for (;;) {
    // The reader comes first because one read can bring several commands; those are returned
    // without touching the socket, even after the server has closed.
    msnp::ReadResult result = reader_.next(command);
    if (result == msnp::ReadResult::Command) return command;
    if (result == msnp::ReadResult::Error) return std::nullopt;
    if (!fill(deadline)) return std::nullopt;
  }
}

std::vector<std::string> RawClient::take(std::size_t count, std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  std::vector<std::string> dumps;
  while (dumps.size() < count) {
    // All the commands share one deadline: with 10 s in total and 4 s spent on each of the first
    // two, the third gets 2 s. The floor of zero still lets buffered commands out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto command = next(std::max(left, std::chrono::milliseconds(0)));
    if (!command) break;
    dumps.push_back(dump(*command));
  }
  return dumps;
}

std::optional<msnp::Command> RawClient::waitFor(std::string_view name, std::vector<std::string>* skipped,
                                                std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto command = next(std::max(left, std::chrono::milliseconds(0)));
    if (!command || command->name == name) return command;
    if (skipped) skipped->push_back(dump(*command));
  }
}

std::vector<std::string> RawClient::drainUntilPong(std::chrono::milliseconds wait) {
  sendLine("PNG");
  std::vector<std::string> before;
  // The marker makes a missing answer show up in the test's comparison.
  if (!waitFor("QNG", &before, wait)) before.push_back("(no QNG)");
  return before;
}

bool RawClient::waitClosed(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  msnp::Command command;
  while (!closed_) {
    while (reader_.next(command) == msnp::ReadResult::Command) {
    }
    // fill returns false for a timeout and for a close alike; closed_ tells them apart.
    if (!fill(deadline) && !closed_) return false;
  }
  return true;
}

std::unique_ptr<RawClient> logIn(std::uint16_t dispatchPort, const LogIn& account) {
  const std::string version = "MSNP" + std::to_string(account.version);
  // The regex groups of the next command's dump, or nullopt (and a failure).
  auto expect = [](RawClient& client, const std::string& pattern) -> std::optional<std::vector<std::string>> {
    auto command = client.next();
    std::string text = command ? dump(*command) : "(nothing)";
    std::smatch match;
    // The pattern must cover the whole dump. Group 0 is the full match, so captures start at 1.
    if (!std::regex_match(text, match, std::regex(pattern))) {
      ADD_FAILURE() << "expected /" << pattern << "/, got: " << text;
      return std::nullopt;
    }
    return std::vector<std::string>(match.begin(), match.end());
  };

  RawClient dispatch(dispatchPort);
  if (!dispatch.connected()) {
    ADD_FAILURE() << "cannot connect to the dispatch port " << dispatchPort;
    return nullptr;
  }
  dispatch.sendLine("VER 1 " + version + " CVR0");
  dispatch.sendLine("INF 2");
  dispatch.sendLine("USR 3 MD5 I " + account.handle);
  if (!expect(dispatch, "VER 1 " + version) || !expect(dispatch, "INF 2 MD5")) return nullptr;
  auto redirect = expect(dispatch, "XFR 3 NS 127\\.0\\.0\\.1:(\\d+).*");
  if (!redirect) return nullptr;
  auto port = static_cast<std::uint16_t>(std::stoi((*redirect)[1]));

  auto client = std::make_unique<RawClient>(port);
  client->sendLine("VER 4 " + version + " CVR0");
  client->sendLine("INF 5");
  client->sendLine("USR 6 MD5 I " + account.handle);
  if (!expect(*client, "VER 4 " + version) || !expect(*client, "INF 5 MD5")) return nullptr;
  auto challenge = expect(*client, "USR 6 MD5 S (\\S+)");
  if (!challenge) return nullptr;
  client->sendLine("USR 7 MD5 S " + msnp::loginDigest((*challenge)[1], account.password));
  if (!expect(*client, "USR 7 OK " + std::regex_replace(account.handle, std::regex("\\."), "\\.") + " .*")) {
    return nullptr;
  }
  // The payload holds line breaks, which "." does not match in this regex grammar; [\s\S] does.
  if (!expect(*client, "MSG Hotmail Hotmail \\[[\\s\\S]*text/x-msmsgsprofile[\\s\\S]*\\]")) return nullptr;
  return client;
}

std::vector<std::string> syncAndGoOnline(RawClient& client, std::string_view status) {
  client.sendLine("SYN 100 0");
  client.sendLine("CHG 101 " + std::string(status));
  std::vector<std::string> before;
  if (!client.waitFor("CHG", &before)) ADD_FAILURE() << "no CHG reply";
  return before;
}

}  // namespace msntest
