// The pure half of msn_proxy: cutting a byte stream into protocol units
// (a line and, for payload commands, its payload), rewriting the server's
// addresses in the lines it sends, and the control language:
//
//   now SERVICE ACTION              ACTION on every open SERVICE connection
//   always SERVICE ACTION           the same, and on every later one
//   at N up|down ACTION REGEX       ACTION on the connection that carries the
//                                   N-th line (counted over all connections)
//                                   going that way and matching REGEX; once
//   inject SERVICE COUNT LINE       LINE + CRLF to the client of every open
//                                   SERVICE connection, COUNT times, "{n}"
//                                   replaced by 0, 1, ...
//
// SERVICE is ds, ns, sb or all; up is client to server, down server to
// client; REGEX (ECMAScript) is searched in the line without its CRLF.
// ACTION is one of: close (both sides), close-client, close-server,
// withhold (drop what the server sends, its close too), silent (pass
// nothing either way, not even a close: both sockets stay open), stop-reading-client, stop-reading-server,
// split (write every byte on its own, both ways), delay=MS (hold every unit MS milliseconds, both ways), pass
// (undo withhold, silent, split and delay), and, for `at` only, drop (that one line goes nowhere). A line
// that fires a rule is passed on first (unless the action is drop), then the action is taken.
//
// No sockets or threads here; the proxy's io thread uses all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace msnproxy {

enum class Service { Dispatch, Notification, Switchboard, All };
enum class Direction { Up, Down };

std::string_view serviceName(Service service);  // "ds", "ns", "sb", "all"

// Cuts one direction's bytes into units. Payload commands are known by
// name, as the protocol has it: their last field is the payload's length.
class Framer {
 public:
  explicit Framer(Direction direction) : direction_(direction) {}
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole unit, or nothing until more bytes arrive. Bytes that
  // cannot be framed (no CRLF within kMaxLine) come out as they are.
  std::optional<std::string> next();

  static constexpr std::size_t kMaxLine = 64 * 1024;
  static constexpr std::size_t kMaxPayload = 1 << 20;

 private:
  Direction direction_;
  std::string buffer_;
};

// The unit's line, without CRLF (the whole unit when it has none).
std::string_view lineOf(std::string_view unit);

struct AddressRewrite {
  std::string from;  // "127.0.0.1:41002", the server's
  std::string to;    // "127.0.0.1:52002", the proxy's
};
// `unit` with every address in its line (not its payload) rewritten.
std::string rewriteAddresses(std::string_view unit, const std::vector<AddressRewrite>& rewrites);

struct Action {
  enum Kind {
    Close,
    CloseClient,
    CloseServer,
    Withhold,
    Silent,
    StopReadingClient,
    StopReadingServer,
    Split,
    Delay,
    Pass,
    Drop,
  };
  Kind kind;
  int delayMs = 0;
};
std::optional<Action> parseAction(std::string_view word);

struct NowCommand {
  Service service;
  Action action;
  bool always = false;  // also on connections accepted later
};
struct RuleCommand {
  int count;  // fires at the count-th match
  Direction direction;
  Action action;
  std::string pattern;
};
struct InjectCommand {
  Service service;
  int count;
  std::string line;
};
using ControlCommand = std::variant<NowCommand, RuleCommand, InjectCommand>;

// One control line parsed, or why it is not one.
struct Parsed {
  std::optional<ControlCommand> command;
  std::string error;
};
Parsed parseControl(std::string_view line);

// The `at` rules, each firing once.
class Rules {
 public:
  // Adds a rule; its number (from 1), or nothing when the pattern is not a
  // regular expression.
  std::optional<int> add(const RuleCommand& rule);
  // The rules that `line` going `direction` fires, in the order added.
  struct Fired {
    int number;
    Action action;
  };
  std::vector<Fired> match(Direction direction, std::string_view line);

 private:
  struct Rule {
    RuleCommand command;
    std::regex regex;
    int seen = 0;
    bool done = false;
  };
  std::vector<Rule> rules_;
};

// The n-th copy of an injected line: "{n}" replaced by n, CRLF added.
std::string injectedLine(std::string_view line, int n);

}  // namespace msnproxy
