/*
 * Plays a crowd of chat users from one thread and measures how quickly a bot answers them. Each
 * user logs in through LineClient's blocking calls, then gets a switchboard whose descriptor
 * passes through release() into the Contact and the epoll set. From there ask() raises the
 * Contact's waiting count and readAnswers() lowers it, and both measuring loops send again
 * according to that count. The calls build on each other: logIn fills contacts_, openConversations
 * advances opened_ over it, and sequential and closedLoop stay within opened_.
 */
#include "Contacts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "Digest.h"

namespace wirebench {
namespace {

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error("wire_bench: " + why); }

std::uint16_t portOf(std::string_view address) {
  return static_cast<std::uint16_t>(std::stoi(std::string(address.substr(address.rfind(':') + 1))));
}

constexpr std::chrono::seconds kAnswerDeadline{5};

}  // namespace

LineClient::LineClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail("cannot connect to port " + std::to_string(port));
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

LineClient::~LineClient() {
  if (fd_ >= 0) ::close(fd_);
}

void LineClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written <= 0) fail("send");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool LineClient::until(std::string_view name, msnp::Command& out, Clock::time_point deadline) {
  for (;;) {
    // Commands already buffered are tried before the socket, so one that came with an earlier read
    // is found without polling. Those skipped are gone; those after the match wait in reader_ for
    // the next call.
    while (reader_.next(out) == msnp::ReadResult::Command)
      if (out.name == name) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
    if (count <= 0) return false;
    reader_.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
  }
}

// Leaves -1 behind so that the destructor does not close a socket the caller now owns. Bytes held
// in reader_ do not go along, so this suits a client that has not read yet.
int LineClient::release() {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  return std::exchange(fd_, -1);
}

std::unique_ptr<LineClient> logIn(std::uint16_t dispatchPort, const std::string& handle,
                                  const std::string& password) {
  const auto deadline = Clock::now() + kAnswerDeadline;
  msnp::Command command;
  LineClient dispatch(dispatchPort);
  dispatch.send("VER 1 MSNP5 CVR0\r\nINF 2\r\nUSR 3 MD5 I " + handle + "\r\n");
  if (!dispatch.until("XFR", command, deadline)) fail("no XFR NS for " + handle);
  // Fields count from 0 after the command's name: in "XFR 3 NS address" field(2) is the address.
  auto client = std::make_unique<LineClient>(portOf(command.field(2)));
  client->send("VER 4 MSNP5 CVR0\r\nINF 5\r\nUSR 6 MD5 I " + handle + "\r\n");
  if (!client->until("USR", command, deadline)) fail("no challenge for " + handle);
  client->send("USR 7 MD5 S " + msnp::loginDigest(command.field(3), password) + "\r\nCHG 8 NLN\r\n");
  if (!client->until("CHG", command, deadline)) fail(handle + " did not go online");
  return client;
}

struct Contacts::Contact {
  std::string handle;
  std::unique_ptr<LineClient> notification;
  int switchboard = -1;
  msnp::CommandReader reader{msnp::Sender::Server};
  bool joined = false;
  // 1 and 2 are taken by the USR and CAL that open the switchboard.
  std::uint32_t trId = 3;
  Clock::time_point askedAt{};
  std::size_t waiting = 0;  // keywords sent and not yet answered
  std::uint64_t answers = 0;
};

Contacts::Contacts(std::uint16_t dispatchPort, std::string bot)
    : dispatchPort_(dispatchPort),
      bot_(std::move(bot)),
      question_(
          "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
          "X-MMS-IM-Format: FN=Arial; EF=; CO=0; CS=0; PF=22\r\n\r\n名字"),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

Contacts::~Contacts() {
  for (auto& contact : contacts_)
    if (contact->switchboard >= 0) ::close(contact->switchboard);
  ::close(epoll_);
}

void Contacts::logIn(const std::vector<std::string>& handles, const std::string& password) {
  for (const std::string& handle : handles) {
    auto contact = std::make_unique<Contact>();
    contact->handle = handle;
    contact->notification = wirebench::logIn(dispatchPort_, handle, password);
    contacts_.push_back(std::move(contact));
  }
}

std::size_t Contacts::openConversations(std::size_t count, std::chrono::seconds wait) {
  // count is a total, not an increment: with 1000 contacts, calls with 1, 50 and 1000 open 1, 49
  // and 950 conversations.
  count = std::min(count, contacts_.size());
  const std::size_t first = opened_;
  // All requests go out before any reply is awaited, so the server can work on them together.
  for (std::size_t i = first; i < count; ++i) contacts_[i]->notification->send("XFR 9 SB\r\n");
  msnp::Command command;
  for (std::size_t i = first; i < count; ++i) {
    Contact& contact = *contacts_[i];
    if (!contact.notification->until("XFR", command, Clock::now() + kAnswerDeadline))
      fail("no switchboard for " + contact.handle);
    LineClient sb(portOf(command.field(2)));
    sb.send("USR 1 " + contact.handle + " " + std::string(command.field(4)) + "\r\nCAL 2 " + bot_ + "\r\n");
    contact.switchboard = sb.release();
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, contact.switchboard, &event);
  }
  opened_ = count;
  std::size_t joined = 0;
  for (std::size_t i = first; i < count; ++i) joined += contacts_[i]->joined;
  const auto deadline = Clock::now() + wait;
  while (joined < count - first && Clock::now() < deadline) {
    epoll_event events[256];
    int ready = ::epoll_wait(epoll_, events, 256, 100);
    for (int e = 0; e < ready; ++e) {
      Contact& contact = *contacts_[events[e].data.u64];
      bool before = contact.joined;
      readAnswers(contact);
      // Contacts from earlier calls share the epoll set and must be read too, or their
      // level-triggered events would keep returning; only new ones count, once each.
      if (!before && contact.joined && events[e].data.u64 >= first) ++joined;
    }
  }
  return joined;
}

// Joins the messages into one string for a single write. The length in each MSG is question_'s
// size in bytes, headers included, so the two characters of 名字 count as 6.
void Contacts::ask(Contact& contact, std::size_t count) {
  std::string messages;
  for (std::size_t i = 0; i < count; ++i)
    messages += "MSG " + std::to_string(contact.trId++) + " N " + std::to_string(question_.size()) + "\r\n" +
                question_;
  contact.askedAt = Clock::now();
  contact.waiting += count;
  // The socket is non-blocking, so a full send buffer can take less than asked. Half a message
  // would put the stream out of step, so the run ends.
  if (::send(contact.switchboard, messages.data(), messages.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(messages.size()))
    fail("a contact's switchboard took only part of a message");
}

int Contacts::readAnswers(Contact& contact) {
  int answers = 0;
  for (;;) {
    char buffer[65536];
    ssize_t count = ::recv(contact.switchboard, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    contact.reader.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    // A short read means the socket was emptied, which saves a recv that would only report EAGAIN.
    // Later bytes raise a new event, and a command cut in two waits in reader for the rest.
    if (static_cast<std::size_t>(count) < sizeof buffer) break;
  }
  msnp::Command command;
  while (contact.reader.next(command) == msnp::ReadResult::Command) {
    if (command.name == "JOI") contact.joined = true;
    // Other kinds of MSG, such as typing notices, are not answers.
    if (command.name == "MSG" && command.payload.find("text/plain") != std::string::npos) {
      ++answers;
      ++contact.answers;
      // Keeps the unsigned count from wrapping if more answers come than were asked for.
      if (contact.waiting > 0) --contact.waiting;
    }
  }
  return answers;
}

std::vector<double> Contacts::sequential(std::size_t count) {
  std::vector<double> trips;
  if (opened_ == 0 || !contacts_[0]->joined) return trips;
  Contact& contact = *contacts_[0];
  for (std::size_t i = 0; i < count; ++i) {
    ask(contact);
    const auto deadline = Clock::now() + kAnswerDeadline;
    while (contact.waiting && Clock::now() < deadline) {
      pollfd ready{contact.switchboard, POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) readAnswers(contact);
    }
    // Stops altogether: a late answer would otherwise be taken for the reply to the next question.
    if (contact.waiting) break;
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - contact.askedAt).count());
  }
  return trips;
}

LoadResult Contacts::closedLoop(std::size_t n, std::chrono::milliseconds length, std::size_t depth) {
  n = std::min(n, opened_);
  depth = std::max<std::size_t>(depth, 1);
  LoadResult result;
  std::vector<std::uint64_t> before(n);
  for (std::size_t i = 0; i < n; ++i) {
    before[i] = contacts_[i]->answers;
    if (contacts_[i]->joined) ask(*contacts_[i], depth);
  }
  const auto start = Clock::now();
  const auto end = start + length;
  while (Clock::now() < end) {
    epoll_event events[256];
    int ready = ::epoll_wait(epoll_, events, 256, 100);
    for (int e = 0; e < ready; ++e) {
      std::size_t index = events[e].data.u64;
      Contact& contact = *contacts_[index];
      int answers = readAnswers(contact);
      if (index >= n) continue;
      result.replies += static_cast<std::uint64_t>(answers);
      // Tops up to depth in one write: with depth 4 and a read holding 3 answers, waiting falls
      // from 4 to 1 and 3 keywords go out.
      if (contact.waiting < depth) ask(contact, depth - contact.waiting);
    }
  }
  // Measured rather than taken from length, as the last epoll_wait and its batch may run past end.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The answers still on their way are collected, not counted.
  const auto drainUntil = Clock::now() + kAnswerDeadline;
  // Left unread, these answers would count as replies of the next load. Contacts the bot has not
  // joined are not waited for.
  auto outstanding = [&] {
    for (std::size_t i = 0; i < n; ++i)
      if (contacts_[i]->waiting && contacts_[i]->joined) return true;
    return false;
  };
  while (outstanding() && Clock::now() < drainUntil) {
    epoll_event events[256];
    int ready = ::epoll_wait(epoll_, events, 256, 100);
    for (int e = 0; e < ready; ++e) readAnswers(*contacts_[events[e].data.u64]);
  }
  // Includes answers that came while draining, unlike replies.
  for (std::size_t i = 0; i < n; ++i) result.answered += contacts_[i]->answers > before[i];
  return result;
}

}  // namespace wirebench
