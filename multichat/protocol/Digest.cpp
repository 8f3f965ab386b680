#include "Digest.h"

#include <openssl/evp.h>

#include <string>

namespace msnp {

std::string md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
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
