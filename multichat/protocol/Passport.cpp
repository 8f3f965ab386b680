/*
 * Runs a log-in one step at a time: each call returns a Step, and the owner feeds the response to
 * a Request back into onResponse(). Nexus, log-in and redirect requests are all built by
 * requestAt(), which checks the address before any credentials are added. stage_ tells which
 * request a response answers, and current_ names its address in messages. A ticket, a refusal or a
 * failure leaves stage_ at Done, after which only start() begins again.
 */
#include "Passport.h"

#include <cctype>

#include "Command.h"

namespace msnp {
namespace {

// The value of `key=` in a comma-separated list of key=value pairs.
std::optional<std::string_view> listValue(std::string_view list, std::string_view key) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // The size test comes first so that item[key.size()] stays in range; requiring '=' right there
    // keeps a longer key with the same beginning from matching.
    if (item.size() > key.size() && item[key.size()] == '=' &&
        equalsIgnoringCase(item.substr(0, key.size()), key))
      return item.substr(key.size() + 1);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      // High half first, then low: a comma, byte 0x2C, becomes %2C.
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 15];
    }
  }
  return encoded;
}

// The view points into `headers`, so it must not outlive them. With repeated names the first one
// wins.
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
  // An unreadable nexus address is the configured one, so retrying cannot help; a log-in address
  // came from a server and may differ next time.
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
    // Account and password are encoded because a raw comma or '=' in them would break up this
    // list; policy_ goes in as it stands.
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
  // Catches a response before start() or after the log-in has finished.
  if (stage_ != Stage::Nexus && stage_ != Stage::Login) return fail("Passport: a response nobody asked for");
  if (response.status == 0) return fail("Passport: no response from " + current_ + ": " + response.error);
  const std::string status = std::to_string(response.status);
  if (stage_ == Stage::Nexus) {
    // Any status but 200 counts as having no address, so one check below covers both cases.
    auto urls = response.status == 200 ? headerValue(response.headers, "PassportURLs") : std::nullopt;
    auto login = urls ? listValue(*urls, "DALogin") : std::nullopt;
    if (!login || login->empty())
      return fail("Passport: the nexus answered " + status + " without a DALogin address");
    bool hasScheme = web_address_detail::startsWithIgnoringCase(*login, "https://") ||
                     web_address_detail::startsWithIgnoringCase(*login, "http://");
    return requestAt(hasScheme ? std::string(*login) : "https://" + std::string(*login), true,
                     "logging in at");
  }
  if (response.status == 302) {
    auto location = headerValue(response.headers, "Location");
    if (!location) return fail("Passport: a redirect without a Location");
    // Counted before the test, so five redirects are followed and the sixth fails. start() resets
    // the count.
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
  // The marker from-PP=' is 9 characters long. For from-PP='t=1' at 0, the closing quote is at 12
  // and the ticket is 12 - 0 - 9 = 3 characters. A missing header, marker or closing quote all end
  // as npos in `to`.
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
