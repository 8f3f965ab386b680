/*
 * Builds the protocol's MD5 strings by appending the second part to the challenge and hashing
 * through md5Hex(), whose empty result on a failed hash is passed on unchanged.
 */
#include "Digest.h"

#include <string>

#include "Md5.h"

namespace msnp {

std::string md5Hex(std::string_view data) {
  const auto digest = md5(data);
  if (!digest) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest->size() * 2);
  for (const unsigned char byte : *digest) {
    // High nibble first: 0x3F gives "3f".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

std::string loginDigest(std::string_view challenge, std::string_view password) {
  std::string input(challenge);
  input += password;
  return md5Hex(input);
}

std::string challengeAnswer(std::string_view challenge) {
  std::string input(challenge);
  input += "Q1P7W2E4J9R8U3S5";
  return md5Hex(input);
}

}  // namespace msnp
