#include "Passport.h"

#include <cctype>

#include "Command.h"

namespace msnp {
namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Printable ASCII without space: nothing that could end a header line or
// split a URL.
bool isUrlSafe(std::string_view text) {
  for (char c : text)
    if (c <= ' ' || c > '~') return false;
  return true;
}

// The value of `key=` in a comma-separated list of key=value pairs.
std::optional<std::string_view> listValue(std::string_view list, std::string_view key) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > key.size() && item[key.size()] == '=' &&
        equalsIgnoringCase(item.substr(0, key.size()), key))
      return item.substr(key.size() + 1);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<WebAddress> parseWebAddress(std::string_view url) {
  if (url.size() > 2048 || !isUrlSafe(url)) return std::nullopt;
  WebAddress address;
  if (startsWithIgnoringCase(url, "https://")) {
    url.remove_prefix(8);
  } else if (startsWithIgnoringCase(url, "http://")) {
    address.secure = false;
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  std::size_t slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no user part
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() ||
      (!port.empty() && (!isDigits(port) || port.size() > 5 || std::stoul(std::string(port)) == 0 ||
                         std::stoul(std::string(port)) > 65535)))
    return std::nullopt;
  address.host = std::string(host);
  address.port = std::string(port);
  address.path = rest.front() == '/' ? std::string(rest) : "/" + std::string(rest);
  if (std::size_t hash = address.path.find('#'); hash != std::string::npos) address.path.resize(hash);
  return address;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "[::1]") return true;
  int parts = 0;
  std::string_view rest = host;
  while (true) {
    std::size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (!isDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool isAllowedPassportAddress(const WebAddress& address) {
  return address.secure || isLoopbackHost(address.host);
}

std::string describe(const WebAddress& address) {
  std::string text = address.secure ? "https://" : "http://";
  text += address.host;
  if (!address.port.empty()) text += ":" + address.port;
  // The path only, without a query: nothing after "?" reaches the log.
  text += address.path.substr(0, address.path.find('?'));
  return text;
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 15];
    }
  }
  return encoded;
}

std::optional<std::string_view> headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (equalsIgnoringCase(key, name)) return std::string_view(value);
  return std::nullopt;
}

PassportLogin::PassportLogin(std::string nexusUrl, std::string account, std::string password,
                             std::string policy)
    : nexusUrl_(std::move(nexusUrl)),
      account_(std::move(account)),
      password_(std::move(password)),
      policy_(std::move(policy)) {}

PassportLogin::Step PassportLogin::fail(std::string what, bool final) {
  stage_ = Stage::Done;
  Step step;
  step.kind = Step::Kind::Failed;
  step.what = std::move(what);
  step.final = final;
  return step;
}

PassportLogin::Step PassportLogin::requestAt(std::string_view url, bool login, std::string_view why) {
  auto address = parseWebAddress(url);
  if (!address) return fail("Passport: unreadable address", !login);
  current_ = describe(*address);
  if (!isAllowedPassportAddress(*address))
    return fail("Passport: refused to send the log-in over plain http to " + current_ +
                    " (only https, or http to a loopback address)",
                true);
  Step step;
  step.kind = Step::Kind::Request;
  step.request.url = std::string(url);
  if (login) {
    step.request.headers.emplace_back(
        "Authorization", "Passport1.4 OrgVerb=GET,OrgURL=http%3A%2F%2Fmessenger%2Emsn%2Ecom,sign-in=" +
                             percentEncode(account_) + ",pwd=" + percentEncode(password_) + "," + policy_);
  }
  step.what = "Passport: " + std::string(why) + " " + current_;
  stage_ = login ? Stage::Login : Stage::Nexus;
  return step;
}

PassportLogin::Step PassportLogin::start() {
  redirects_ = 0;
  return requestAt(nexusUrl_, false, "asking the nexus at");
}

PassportLogin::Step PassportLogin::onResponse(const HttpsResponse& response) {
  if (stage_ != Stage::Nexus && stage_ != Stage::Login) return fail("Passport: a response nobody asked for");
  if (response.status == 0) return fail("Passport: no response from " + current_ + ": " + response.error);
  const std::string status = std::to_string(response.status);
  if (stage_ == Stage::Nexus) {
    auto urls = response.status == 200 ? headerValue(response.headers, "PassportURLs") : std::nullopt;
    auto login = urls ? listValue(*urls, "DALogin") : std::nullopt;
    if (!login || login->empty())
      return fail("Passport: the nexus answered " + status + " without a DALogin address");
    bool hasScheme = startsWithIgnoringCase(*login, "https://") || startsWithIgnoringCase(*login, "http://");
    return requestAt(hasScheme ? std::string(*login) : "https://" + std::string(*login), true,
                     "logging in at");
  }
  if (response.status == 302) {
    auto location = headerValue(response.headers, "Location");
    if (!location) return fail("Passport: a redirect without a Location");
    if (++redirects_ > kMaxRedirects) return fail("Passport: too many redirects");
    return requestAt(*location, true, "redirected to");
  }
  if (response.status == 401) {
    stage_ = Stage::Done;
    Step step;
    step.kind = Step::Kind::Refused;
    step.what = "Passport: " + current_ + " refused the account or password (401)";
    return step;
  }
  if (response.status != 200) return fail("Passport: " + current_ + " answered " + status);
  auto info = headerValue(response.headers, "Authentication-Info");
  std::size_t from = info ? info->find("from-PP='") : std::string_view::npos;
  std::size_t to = from == std::string_view::npos ? from : info->find('\'', from + 9);
  if (to == std::string_view::npos) return fail("Passport: a success without a ticket");
  std::string_view ticket = info->substr(from + 9, to - from - 9);
  if (ticket.empty() || !isSafeField(ticket)) return fail("Passport: an unreadable ticket");
  stage_ = Stage::Done;
  Step step;
  step.kind = Step::Kind::Ticket;
  step.ticket = std::string(ticket);
  step.what = "Passport: ticket received from " + current_;
  return step;
}

}  // namespace msnp
