/*
 * Serves a small Passport log-in over HTTP on the loopback address, with or without TLS.
 * PassportService accepts connections and starts one PassportExchange for each, which reads a
 * request, has answerPassport work out the reply, writes it and shuts the connection down. A right
 * password yields a ticket from Tickets, which a later notification log-in redeems to prove the
 * account. Exchanges keep themselves alive through their pending handlers but refer to the
 * service's State, so those handlers must not run after the service is destroyed.
 */
#include "PassportService.h"

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <functional>
#include <set>
#include <type_traits>
#include <utility>

#include "UrlCodec.h"

namespace msnserver {
namespace {

// A request whose headers do not end within this size fails the read and is dropped without an
// answer.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;

std::string lowercase(std::string_view text) {
  std::string lower(text);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // can have.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Matches the name without regard to case and returns a view into `request`, which must outlive
// it. The search starts after the first CRLF, which skips the request line. If a header is
// repeated, the first one counts.
std::optional<std::string_view> header(std::string_view request, std::string_view name) {
  const std::string wanted = lowercase(name) + ":";
  std::size_t at = request.find("\r\n");
  while (at != std::string_view::npos && at + 2 < request.size()) {
    std::size_t end = request.find("\r\n", at + 2);
    // An unterminated last line leaves `end` at npos, which as a length takes the rest of the
    // text.
    std::string_view line = request.substr(at + 2, end == std::string_view::npos ? end : end - at - 2);
    if (lowercase(line.substr(0, wanted.size())) == wanted) {
      line.remove_prefix(wanted.size());
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      return line;
    }
    at = end;
  }
  return std::nullopt;
}

// `key=value` out of the Authorization header's comma-separated list.
std::optional<std::string> credential(std::string_view list, std::string_view key) {
  // Items are split before decoding, so an encoded comma stays inside its value:
  // "sign-in=a%2Cb,pwd=x" gives "a,b" for sign-in. Items are not trimmed, so a space after a comma
  // keeps the key from matching.
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (item.size() > key.size() && item.substr(0, key.size()) == key && item[key.size()] == '=')
      return msnp::urlDecode(item.substr(key.size() + 1));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    default:
      return "Not Found";
  }
}

}  // namespace

std::string Tickets::issue(const std::string& handle, Random& random) {
  // At the limit, whichever ticket the container holds first is dropped, and the client holding it
  // can no longer log in with it.
  if (issued_.size() >= kMaxOutstanding) issued_.erase(issued_.begin());
  std::string ticket = "t=" + random.digits(24) + "&p=" + random.digits(24);
  issued_[ticket] = handle;
  return ticket;
}

// A ticket works once: its entry is erased here, so a second call with the same text yields
// nullopt.
std::optional<std::string> Tickets::redeem(std::string_view ticket) {
  auto found = issued_.find(ticket);
  if (found == issued_.end()) return std::nullopt;
  std::string handle = std::move(found->second);
  issued_.erase(found);
  return handle;
}

// Works out the reply without touching the connection. One redirector path names the log-in page
// directly, the other names /moved.srf, which sends the client on to it with a 302. Each header
// block ends in CRLF because respond appends its own headers straight after it.
PassportAnswer answerPassport(std::string_view request, const std::string& self, bool plainHttp,
                              Directory& directory, Tickets& tickets, Random& random) {
  PassportAnswer answer;
  std::string_view line = request.substr(0, request.find("\r\n"));
  if (line.substr(0, 4) != "GET ") {
    answer.status = 400;
    return answer;
  }
  // For "GET /login2.srf?x=1 HTTP/1.1" the second space is at 19, so 15 characters are taken and
  // the next line cuts them to "/login2.srf". With no second space the length is still huge and
  // the rest of the line is taken.
  std::string_view path = line.substr(4, line.find(' ', 4) - 4);
  path = path.substr(0, path.find('?'));
  const std::string origin = (plainHttp ? "http://" : "https://") + self;
  // A DALogin without a scheme is taken as https, so a plain one names its own.
  const std::string urls = "PassportURLs: DARealm=Passport.Net,DALogin=" + (plainHttp ? origin : self);
  if (path == "/rdr/pprdr.asp") {
    answer.status = 200;
    answer.headers = urls + "/login2.srf,DAReg=" + origin + "/reg\r\n";
  } else if (path == "/rdr/redirect.asp") {
    answer.status = 200;
    answer.headers = urls + "/moved.srf,DAReg=" + origin + "/reg\r\n";
  } else if (path == "/moved.srf") {
    answer.status = 302;
    answer.headers = "Location: " + origin + "/login2.srf\r\n";
  } else if (path == "/stall") {
    answer.stall = true;
  } else if (path == "/login2.srf") {
    // A missing header, another scheme, an unknown account and a wrong password all end in the
    // same 401.
    auto authorization = header(request, "Authorization");
    std::string_view scheme = "Passport1.4 ";
    std::optional<std::string> handle, password;
    if (authorization && authorization->substr(0, scheme.size()) == scheme) {
      handle = credential(authorization->substr(scheme.size()), "sign-in");
      password = credential(authorization->substr(scheme.size()), "pwd");
    }
    Account* account = handle ? directory.find(*handle) : nullptr;
    if (account && password && *password == account->password) {
      answer.status = 200;
      answer.headers =
          "Authentication-Info: Passport1.4 da-status=success,tname=MSPAuth,tname=MSPProf,"
          "tname=MSPSec,from-PP='" +
          tickets.issue(account->handle, random) + "',ru=http://messenger.msn.com\r\n";
    } else {
      answer.status = 401;
      answer.headers = "WWW-Authenticate: Passport1.4 da-status=failed,srealm=Passport.NET\r\n";
    }
  }
  return answer;
}

// One exchange: the TLS handshake (none over plain http), one request, one
// answer, close.
class PassportExchange : public std::enable_shared_from_this<PassportExchange> {
 public:
  using Answer = std::function<PassportAnswer(std::string_view)>;
  using Stalled = std::set<std::shared_ptr<PassportExchange>>;
  virtual ~PassportExchange() = default;

 protected:
  PassportExchange(Answer answer, Stalled& stalled) : answer_(std::move(answer)), stalled_(stalled) {}
  PassportAnswer answer(std::string_view request) { return answer_(request); }
  // Once respond returns, no handler holds the exchange any more; the pointer in this set is what
  // keeps its socket open.
  void stall() { stalled_.insert(shared_from_this()); }  // kept open, unanswered, until the server stops

 private:
  Answer answer_;
  Stalled& stalled_;
};

// Stream is a plain TCP socket or an SSL stream around one. The extra arguments are forwarded to
// its constructor, so the SSL form also receives the context.
template <class Stream>
class PassportStreamExchange final : public PassportExchange {
 public:
  template <class... StreamArgs>
  PassportStreamExchange(Answer answer, Stalled& stalled, StreamArgs&&... streamArgs)
      : PassportExchange(std::move(answer), stalled), stream_(std::forward<StreamArgs>(streamArgs)...) {}

  // Must be called on an object already owned by a shared_ptr, since shared() depends on it; the
  // constructor could not do this work.
  void start() {
    // Has to be decided at compile time, as a plain socket has no async_handshake to compile
    // against.
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      readRequest();
    } else {
      stream_.async_handshake(asio::ssl::stream_base::server, [self = shared()](std::error_code error) {
        if (!error) self->readRequest();
      });
    }
  }

 private:
  std::shared_ptr<PassportStreamExchange> shared() {
    return std::static_pointer_cast<PassportStreamExchange>(shared_from_this());
  }
  // Stops at the blank line after the headers; a body is not waited for. On an error the handler
  // lets go of the last reference, which closes the socket.
  void readRequest() {
    asio::async_read_until(stream_, asio::dynamic_buffer(request_, kMaxRequestBytes), "\r\n\r\n",
                           [self = shared()](std::error_code error, std::size_t) {
                             if (!error) self->respond();
                           });
  }
  void respond() {
    PassportAnswer answer = this->answer(request_);
    if (answer.stall) return stall();
    // A member, not a local, because the buffer must stay valid until the asynchronous write has
    // finished.
    response_ = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n" +
                answer.headers + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    asio::async_write(stream_, asio::buffer(response_), [self = shared()](std::error_code, std::size_t) {
      std::error_code ignored;
      // lowest_layer reaches the TCP socket for both kinds of stream. The write's own result is
      // ignored, since the connection ends either way.
      self->stream_.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
    });
  }

  Stream stream_;
  std::string request_;
  std::string response_;
};

// What the accept loop and the exchanges share. Their handlers keep its address, so it lives on
// the heap and must not move.
struct PassportService::State {
  State(asio::io_context& io, Directory& directory, Tickets& tickets, Random& random)
      : acceptor(io), directory(directory), tickets(tickets), random(random) {}
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor;
  Directory& directory;
  Tickets& tickets;
  Random& random;
  PassportExchange::Stalled stalled;
  std::string self;
  bool plainHttp = false;

  // Keeps one accept pending, and each completion starts the next. After a close the handler
  // returns without touching a member, as the State may be gone by then. Other errors skip that
  // connection and accepting goes on.
  void acceptNext() {
    acceptor.async_accept([this](std::error_code error, asio::ip::tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        auto answer = [this](std::string_view request) {
          return answerPassport(request, self, plainHttp, directory, tickets, random);
        };
        if (plainHttp) {
          std::make_shared<PassportStreamExchange<asio::ip::tcp::socket>>(answer, stalled, std::move(socket))
              ->start();
        } else {
          std::make_shared<PassportStreamExchange<asio::ssl::stream<asio::ip::tcp::socket>>>(
              answer, stalled, std::move(socket), tls)
              ->start();
        }
      }
      acceptNext();
    });
  }
};

PassportService::PassportService(asio::io_context& io, Directory& directory, Tickets& tickets, Random& random)
    : state_(std::make_unique<State>(io, directory, tickets, random)) {}

// Closing the acceptor ends the accept loop with operation_aborted; clearing the set releases the
// stalled exchanges and so their sockets.
PassportService::~PassportService() {
  std::error_code ignored;
  state_->acceptor.close(ignored);
  state_->stalled.clear();
}

// Returns an empty string on success, otherwise a message naming what failed. Plain HTTP needs
// both file names empty; giving just one still selects TLS.
std::string PassportService::listen(const std::string& certFile, const std::string& keyFile,
                                    std::uint16_t port, const std::string& host) {
  State& s = *state_;
  std::error_code error;
  s.plainHttp = certFile.empty() && keyFile.empty();
  if (!s.plainHttp) {
    // Leaves TLS 1.2 and newer.
    s.tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
    s.tls.use_certificate_chain_file(certFile, error);
    if (error) return "passport certificate " + certFile + ": " + error.message();
    s.tls.use_private_key_file(keyFile, asio::ssl::context::pem, error);
    if (error) return "passport key " + keyFile + ": " + error.message();
  }
  // `host` does not affect the binding; it only goes into the URLs given to clients.
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  s.acceptor.open(endpoint.protocol(), error);
  // Each step runs only if those before it succeeded, so `error` still holds the first failure at
  // the end.
  if (!error) s.acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) s.acceptor.bind(endpoint, error);
  if (!error) s.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return "passport port " + std::to_string(port) + ": " + error.message();
  // Uses the bound port rather than the argument, because port 0 lets the system choose one. It
  // must be set before the first accept, as the answers build their URLs from it.
  s.self = host + ":" + std::to_string(this->port());
  s.acceptNext();
  return "";
}

// Gives 0 while the acceptor is not open, because the failed lookup returns a default endpoint.
std::uint16_t PassportService::port() const {
  std::error_code ignored;
  return state_->acceptor.local_endpoint(ignored).port();
}

}  // namespace msnserver
