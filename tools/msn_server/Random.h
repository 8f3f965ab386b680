// Challenges, cookies and session ids: unpredictable enough that one client
// cannot guess another's switchboard cookie. Io thread only.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace msnserver {

class Random {
 public:
  Random() : engine_(std::random_device{}()) {}
  // The same tokens from the same seed, on every standard library: the
  // simulation replays a seed byte for byte.
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  // `count` random decimal digits. Taken modulo 10 rather than through a
  // distribution, whose output differs between standard libraries; the bias
  // is 6 in 2^64.
  std::string digits(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += static_cast<char>('0' + engine_() % 10);
    return text;
  }
  // "1718300000.123456789"-shaped, as challenges and cookies look on the wire.
  std::string token() { return digits(10) + "." + digits(9); }

 private:
  std::mt19937_64 engine_;
};

}  // namespace msnserver
