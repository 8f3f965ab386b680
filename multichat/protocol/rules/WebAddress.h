// The web addresses of the Passport log-in: which the library will send a
// request to, and which it refuses.
//
// Addresses: https, or plain http only to a loopback address (tests, local
// servers), because the password travels in the log-in request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "FieldText.h"

namespace msnp {

struct WebAddress {
  bool secure = true;  // https
  std::string host;    // as written, "[::1]" with its brackets
  std::string port;    // empty for the scheme's default
  std::string path;    // "/..." with any query
};

namespace web_address_detail {

inline bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The number that at most `maxDigits` decimal digits write, nothing for
// anything else.
inline std::optional<std::uint32_t> shortNumber(std::string_view text, std::size_t maxDigits) {
  if (text.size() > maxDigits) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return parseUint32(text);
}

// Printable ASCII without space: nothing that could end a header line or
// split a URL.
inline bool isUrlSafe(std::string_view text) {
  for (char c : text)
    if (c <= ' ' || c > '~') return false;
  return true;
}

}  // namespace web_address_detail

// Nullopt for anything but http(s)://host[:port][/path] with safe bytes.
inline std::optional<WebAddress> parseWebAddress(std::string_view url) {
  using namespace web_address_detail;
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
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    auto number = shortNumber(port, 5);
    if (!number || *number == 0 || *number > 65535) return std::nullopt;
  }
  address.host = std::string(host);
  address.port = std::string(port);
  address.path = rest.front() == '/' ? std::string(rest) : "/" + std::string(rest);
  if (std::size_t hash = address.path.find('#'); hash != std::string::npos) address.path.resize(hash);
  return address;
}

// 127.0.0.0/8 written as four decimal parts, or [::1].
inline bool isLoopbackHost(std::string_view host) {
  if (host == "[::1]") return true;
  int parts = 0;
  std::string_view rest = host;
  while (true) {
    std::size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    auto number = web_address_detail::shortNumber(part, 3);
    if (part.empty() || !number || *number > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// https anywhere; http only to 127.0.0.0/8 or [::1].
inline bool isAllowedPassportAddress(const WebAddress& address) {
  return address.secure || isLoopbackHost(address.host);
}

// "https://host/path": safe to log (a URL here never carries a secret).
inline std::string describe(const WebAddress& address) {
  std::string text = address.secure ? "https://" : "http://";
  text += address.host;
  if (!address.port.empty()) text += ":" + address.port;
  // The path only, without a query: nothing after "?" reaches the log.
  text += address.path.substr(0, address.path.find('?'));
  return text;
}

}  // namespace msnp
