// The MD5 digests of the log-in and of the challenge answer.
#pragma once

#include <string>
#include <string_view>

namespace msnp {

// Lower-case hexadecimal MD5 of `data`.
std::string md5Hex(std::string_view data);

// The answer to "USR MD5 S <challenge>": md5(challenge ‖ password).
std::string loginDigest(std::string_view challenge, std::string_view password);

// The QRY payload answering "CHL 0 <challenge>".
std::string challengeAnswer(std::string_view challenge);
inline constexpr const char* kChallengeClientId = "msmsgs@msnmsgr.com";

}  // namespace msnp
