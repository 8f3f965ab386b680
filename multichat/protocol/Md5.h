// MD5, from the platform's well-kept crypto: OpenSSL on POSIX systems, the
// system's CNG on Windows (Debian has no MinGW build of OpenSSL).
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace msnp {

using Md5Digest = std::array<unsigned char, 16>;

// The digest of `data`, or nothing when the crypto library fails.
std::optional<Md5Digest> md5(std::string_view data);

}  // namespace msnp
