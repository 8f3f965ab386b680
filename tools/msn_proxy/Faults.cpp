/*
 * Turns raw bytes and typed text into values the proxy can act on, doing no I/O itself. Stream
 * bytes collect in a Framer until a whole unit can be cut off; the unit's line can then have its
 * addresses replaced and be tested against the rules. Control text is taken word by word through
 * small parsers that return an empty optional on bad input, which parseControl turns into a usage
 * message. Framer and Rules keep state between calls; the other functions depend on their
 * arguments alone.
 */
#include "Faults.h"

#include <charconv>
#include <utility>

namespace msnproxy {
namespace {

// Accepts only a whole decimal number from 0 to the largest int: "12x" fails because parsing stops
// before the end, "-1" on the sign test, and empty or overflowing text through the error code.
std::optional<int> number(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Splits off the first blank-separated word of `rest`.
std::string_view word(std::string_view& rest) {
  std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  std::size_t end = rest.find(' ');
  std::string_view first = rest.substr(0, end);
  // Just one blank is dropped after the word, so a trailing pattern or line keeps any further
  // leading blanks as part of its text.
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return first;
}

std::optional<Service> parseService(std::string_view text) {
  if (text == "ds") return Service::Dispatch;
  if (text == "ns") return Service::Notification;
  if (text == "sb") return Service::Switchboard;
  if (text == "all") return Service::All;
  return std::nullopt;
}

// Direction matters: taking a plain line for a payload command would swallow the lines after it,
// and the reverse would read payload bytes as lines.
bool carriesPayload(Direction direction, std::string_view name) {
  if (name == "MSG") return true;
  if (direction == Direction::Down) return name == "NOT" || name == "IPG";
  return name == "QRY";
}

}  // namespace

std::string_view serviceName(Service service) {
  switch (service) {
    case Service::Dispatch:
      return "ds";
    case Service::Notification:
      return "ns";
    case Service::Switchboard:
      return "sb";
    case Service::All:
      break;
  }
  return "all";
}

std::optional<std::string> Framer::next() {
  std::size_t crlf = buffer_.find("\r\n");
  if (crlf == std::string::npos) {
    if (buffer_.size() <= kMaxLine) return std::nullopt;
    return std::exchange(buffer_, {});
  }
  std::string_view line(buffer_.data(), crlf);
  std::size_t size = crlf + 2;
  if (carriesPayload(direction_, line.substr(0, line.find(' ')))) {
    std::size_t lastBlank = line.rfind(' ');
    auto length = lastBlank == std::string_view::npos ? std::nullopt : number(line.substr(lastBlank + 1));
    // For "MSG 7 N 133" the unit is the line, its CRLF and 133 more bytes. With a missing,
    // malformed or too large length it is the line alone, and what follows is framed as new lines.
    if (length && static_cast<std::size_t>(*length) <= kMaxPayload) size += static_cast<std::size_t>(*length);
  }
  if (buffer_.size() < size) return std::nullopt;
  std::string unit = buffer_.substr(0, size);
  buffer_.erase(0, size);
  return unit;
}

std::string_view lineOf(std::string_view unit) { return unit.substr(0, unit.find("\r\n")); }

std::string rewriteAddresses(std::string_view unit, const std::vector<AddressRewrite>& rewrites) {
  std::string line(lineOf(unit));
  for (const auto& rewrite : rewrites) {
    for (std::size_t at = line.find(rewrite.from); at != std::string::npos;
         at = line.find(rewrite.from, at + 1)) {
      std::size_t end = at + rewrite.from.size();
      // "127.0.0.1:4100" must not match the start of "127.0.0.1:41001".
      if (end < line.size() && line[end] >= '0' && line[end] <= '9') continue;
      line.replace(at, rewrite.from.size(), rewrite.to);
      // Steps to the last inserted character, so that the loop's at + 1 resumes behind it and
      // inserted text is not searched again for the same address.
      at += rewrite.to.size() - 1;
    }
  }
  return line + std::string(unit.substr(lineOf(unit).size()));
}

std::optional<Action> parseAction(std::string_view text) {
  static constexpr std::pair<std::string_view, Action::Kind> kNames[] = {
      {"close", Action::Close},
      {"close-client", Action::CloseClient},
      {"close-server", Action::CloseServer},
      {"withhold", Action::Withhold},
      {"silent", Action::Silent},
      {"stop-reading-client", Action::StopReadingClient},
      {"stop-reading-server", Action::StopReadingServer},
      {"split", Action::Split},
      {"pass", Action::Pass},
      {"drop", Action::Drop},
  };
  for (const auto& [name, kind] : kNames) {
    if (text == name) return Action{kind};
  }
  if (text.substr(0, 6) == "delay=") {
    if (auto ms = number(text.substr(6))) return Action{Action::Delay, *ms};
  }
  return std::nullopt;
}

Parsed parseControl(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view rest = line;
  std::string_view verb = word(rest);
  if (verb == "now" || verb == "always") {
    auto service = parseService(word(rest));
    auto action = parseAction(word(rest));
    if (!service || !action || action->kind == Action::Drop || !rest.empty())
      return {std::nullopt, "usage: now|always ds|ns|sb|all ACTION"};
    return {NowCommand{*service, *action, verb == "always"}, {}};
  }
  if (verb == "at") {
    // Separate statements fix the order in which word() eats `rest`; what is left at the end is
    // the pattern, blanks included.
    auto count = number(word(rest));
    std::string_view way = word(rest);
    auto action = parseAction(word(rest));
    if (!count || *count == 0 || (way != "up" && way != "down") || !action || rest.empty())
      return {std::nullopt, "usage: at N up|down ACTION REGEX"};
    return {RuleCommand{*count, way == "up" ? Direction::Up : Direction::Down, *action, std::string(rest)},
            {}};
  }
  if (verb == "inject") {
    auto service = parseService(word(rest));
    auto count = number(word(rest));
    if (!service || !count || rest.empty()) return {std::nullopt, "usage: inject ds|ns|sb|all COUNT LINE"};
    return {InjectCommand{*service, *count, std::string(rest)}, {}};
  }
  return {std::nullopt, "unknown command: " + std::string(verb)};
}

std::optional<int> Rules::add(const RuleCommand& rule) {
  try {
    // The regex is built before push_back runs, so a bad pattern leaves the list and its numbering
    // untouched.
    rules_.push_back(Rule{rule, std::regex(rule.pattern)});
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
  return static_cast<int>(rules_.size());
}

std::vector<Rules::Fired> Rules::match(Direction direction, std::string_view line) {
  std::vector<Fired> fired;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    Rule& rule = rules_[i];
    if (rule.done || rule.command.direction != direction) continue;
    if (!std::regex_search(line.begin(), line.end(), rule.regex)) continue;
    // Only matching lines count: with a count of 3, the first two raise `seen` to 1 and 2 and move
    // on, and the third fires. A fired rule stays in the vector, marked done, so the numbers of
    // later rules do not shift.
    if (++rule.seen < rule.command.count) continue;
    rule.done = true;
    fired.push_back(Fired{static_cast<int>(i + 1), rule.command.action});
  }
  return fired;
}

std::string injectedLine(std::string_view line, int n) {
  std::string text(line);
  for (std::size_t at; (at = text.find("{n}")) != std::string::npos;) text.replace(at, 3, std::to_string(n));
  return text + "\r\n";
}

}  // namespace msnproxy
