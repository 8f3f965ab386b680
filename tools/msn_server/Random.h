// Challenges, cookies and session ids: unpredictable enough that one client
// cannot guess another's switchboard cookie. Io thread only.
#pragma once

#include <random>
#include <string>

namespace msnserver {

class Random {
 public:
  Random() : engine_(std::random_device{}()) {}

  // `count` random decimal digits.
  std::string digits(std::size_t count) {
    std::uniform_int_distribution<int> digit(0, 9);
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += static_cast<char>('0' + digit(engine_));
    return text;
  }
  // "1718300000.123456789"-shaped, as challenges and cookies look on the wire.
  std::string token() { return digits(10) + "." + digits(9); }

 private:
  std::mt19937_64 engine_;
};

}  // namespace msnserver
