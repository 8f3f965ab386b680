#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "Md5.h"

namespace msnp {

namespace {

// The crypto library's exit-time cleanup would run before the host's own
// exit-time teardown when the host leaves unInit to it (replybot does), while
// our io thread still holds crypto state, which is then lost. Its process-wide
// state needs no cleanup at exit, so we ask for none, as the first user.
const bool cryptoReady = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

std::optional<Md5Digest> md5(std::string_view data) {
  Md5Digest digest{};
  unsigned int length = 0;
  if (!cryptoReady || EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != digest.size())
    return std::nullopt;
  return digest;
}

}  // namespace msnp
