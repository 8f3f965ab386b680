// A server address as the settings and the server's transfers give it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FieldText.h"

namespace msnp {

inline constexpr std::uint16_t kDefaultPort = 1863;

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port", "host" (default port) or "[v6]:port". Nullopt for an empty
// host, a port that is not a number in 1..65535, or unsafe characters.
inline std::optional<Endpoint> parseEndpoint(std::string_view text,
                                             std::uint16_t defaultPort = kDefaultPort) {
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty() || !isSafeField(host) || host.size() > 255) return std::nullopt;
  Endpoint endpoint{std::string(host), defaultPort};
  if (!port.empty()) {
    auto number = parseUint32(port);
    if (!number || *number == 0 || *number > 65535) return std::nullopt;
    endpoint.port = static_cast<std::uint16_t>(*number);
  }
  return endpoint;
}

inline std::string toString(const Endpoint& endpoint) {
  bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

}  // namespace msnp
