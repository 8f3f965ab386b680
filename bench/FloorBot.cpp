// The floor the whole-path benchmark measures replybot against: the least a
// bot can do on this protocol. It logs in the same way (MD5, MSNP7, the
// challenge answered), answers every invitation and every text message at
// once with replybot's fixed reply to "名字", and writes nothing to a
// console. Each reply is a send of its own, as soon as its message is read:
// several messages in one read are answered one by one, as replybot answers
// them, not gathered into one write.
//
// With FLOOR_BOT_CONSOLE=1 it also shows each text message on standard
// output as replybot does ("從 <sender> 來的訊息 : <text>" and a newline),
// one write per message, right after that message's reply is sent: the
// least a bot that puts each reply on the wire before its console line can
// pay for its console.
//
// Settings as replybot's: REPLYBOT_ACCOUNT, REPLYBOT_PASSWORD and
// MULTICHAT_MSN_SERVER (host:port, numeric loopback). SIGTERM or SIGINT
// ends it. One thread, one epoll set; blocking sockets only while logging
// in and while connecting to a switchboard on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CommandReader.h"
#include "Digest.h"
#include "Mime.h"

namespace {

volatile std::sig_atomic_t stopping = 0;

struct Link {
  int fd = -1;
  bool notification = false;
  msnp::CommandReader reader{msnp::Sender::Server};
  std::string out;  // the notification connection's answers to one read, written once
  std::uint32_t trId = 1;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "floor_bot: %s\n", why.c_str());
  std::exit(1);
}

int connectTo(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) die("not host:port: " + std::string(address));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(std::string(address.substr(colon + 1)))));
  if (inet_pton(AF_INET, std::string(address.substr(0, colon)).c_str(), &to.sin_addr) != 1)
    die("not a numeric address: " + std::string(address));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    die("cannot connect to " + std::string(address));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loopback takes a reply whole unless the peer has stopped reading; then
// waiting for room is the floor's simplest honest answer.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{fd, POLLOUT, 0};
      ::poll(&room, 1, 1000);
      continue;
    }
    if (written <= 0) die("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written <= 0) die("console write failed");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Blocking, for the log-in only.
msnp::Command until(Link& link, std::string_view name) {
  msnp::Command command;
  for (;;) {
    while (link.reader.next(command) == msnp::ReadResult::Command)
      if (command.name == name) return command;
    char buffer[4096];
    ssize_t count = ::recv(link.fd, buffer, sizeof buffer, 0);
    if (count <= 0) die("the server closed during the log-in");
    link.reader.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
  }
}

class FloorBot {
 public:
  FloorBot(std::string account, std::string password)
      : account_(std::move(account)), password_(std::move(password)) {}

  void logIn(const std::string& server) {
    Link dispatch;
    dispatch.fd = connectTo(server);
    sendAll(dispatch.fd, "VER 1 MSNP7 CVR0\r\nINF 2\r\nUSR 3 MD5 I " + account_ + "\r\n");
    std::string nsAddress(until(dispatch, "XFR").field(2));
    ::close(dispatch.fd);
    auto ns = std::make_unique<Link>();
    ns->notification = true;
    ns->fd = connectTo(nsAddress);
    sendAll(ns->fd, "VER 4 MSNP7 CVR0\r\nINF 5\r\nUSR 6 MD5 I " + account_ + "\r\n");
    std::string challenge(until(*ns, "USR").field(3));
    sendAll(ns->fd, "USR 7 MD5 S " + msnp::loginDigest(challenge, password_) + "\r\n");
    until(*ns, "USR");
    sendAll(ns->fd, "CHG 8 NLN\r\n");
    ns->trId = 9;
    watch(std::move(ns));
  }

  void run() {
    epoll_event events[256];
    while (!stopping) {
      int ready = ::epoll_wait(epoll_, events, 256, 500);
      for (int i = 0; i < ready; ++i) readFrom(events[i].data.fd);
    }
  }

 private:
  void watch(std::unique_ptr<Link> link) {
    ::fcntl(link->fd, F_SETFL, ::fcntl(link->fd, F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = link->fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, link->fd, &event);
    links_[link->fd] = std::move(link);
  }

  void readFrom(int fd) {
    auto found = links_.find(fd);
    if (found == links_.end()) return;
    Link& link = *found->second;
    char buffer[65536];
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) {
      if (link.notification) die("the notification connection closed");
      ::close(fd);
      links_.erase(found);
      return;
    }
    link.reader.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    msnp::Command command;
    while (link.reader.next(command) == msnp::ReadResult::Command) handle(link, command);
    if (!link.out.empty()) {
      sendAll(fd, link.out);
      link.out.clear();
    }
  }

  void handle(Link& link, const msnp::Command& command) {
    if (link.notification) {
      if (command.name == "CHL") {
        std::string answer = msnp::challengeAnswer(command.field(1));
        link.out += "QRY " + std::to_string(link.trId++) + " " + msnp::kChallengeClientId + " " +
                    std::to_string(answer.size()) + "\r\n" + answer;
      } else if (command.name == "RNG") {  // RNG sessid addr CKI cookie caller name
        auto sb = std::make_unique<Link>();
        sb->fd = connectTo(command.field(1));
        sendAll(sb->fd, "ANS 1 " + account_ + " " + std::string(command.field(3)) + " " +
                            std::string(command.field(0)) + "\r\n");
        sb->trId = 2;
        watch(std::move(sb));
      }
      return;
    }
    if (command.name != "MSG") return;
    msnp::ParsedMessage message = msnp::parseMessage(command.payload);
    if (message.kind != msnp::MessageKind::Text) return;
    reply_.assign(msnp::formatPayloadCommand("MSG", {std::to_string(link.trId++), "A"}, replyBody_));
    sendAll(link.fd, reply_);
    if (console_) {
      line_.assign("從 ").append(command.field(0)).append(" 來的訊息 : ").append(message.text) += '\n';
      writeAll(STDOUT_FILENO, line_);
    }
  }

  const bool console_ = [] {
    const char* wanted = std::getenv("FLOOR_BOT_CONSOLE");
    return wanted && std::string_view(wanted) == "1";
  }();

  std::string account_;
  std::string password_;
  const std::string replyBody_ = msnp::buildTextMessage("我的名字叫Quilmora");
  std::string reply_;  // storage kept from one reply to the next
  std::string line_;
  int epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  std::map<int, std::unique_ptr<Link>> links_;
};

}  // namespace

int main() {
  const char* account = std::getenv("REPLYBOT_ACCOUNT");
  const char* password = std::getenv("REPLYBOT_PASSWORD");
  const char* server = std::getenv("MULTICHAT_MSN_SERVER");
  if (!account || !password || !server)
    die("set REPLYBOT_ACCOUNT, REPLYBOT_PASSWORD and MULTICHAT_MSN_SERVER");
  std::signal(SIGTERM, [](int) { stopping = 1; });
  std::signal(SIGINT, [](int) { stopping = 1; });
  FloorBot bot(account, password);
  bot.logIn(server);
  bot.run();
  return 0;
}
