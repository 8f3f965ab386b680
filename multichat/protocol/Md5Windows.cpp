#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <limits>

#include "Md5.h"

namespace msnp {

namespace {

// Opened once, on first use, and kept for the life of the process: the
// provider may be shared by any number of threads.
BCRYPT_ALG_HANDLE md5Provider() {
  static const BCRYPT_ALG_HANDLE provider = []() -> BCRYPT_ALG_HANDLE {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_MD5_ALGORITHM, nullptr, 0)))
      return nullptr;
    return opened;
  }();
  return provider;
}

}  // namespace

std::optional<Md5Digest> md5(std::string_view data) {
  const BCRYPT_ALG_HANDLE provider = md5Provider();
  if (provider == nullptr || data.size() > std::numeric_limits<ULONG>::max()) return std::nullopt;
  // With no object buffer given, the system allocates the hash state itself
  // (Windows 7 and later).
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) return std::nullopt;
  Md5Digest digest{};
  const bool hashed =
      BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                    static_cast<ULONG>(data.size()), 0)) &&
      BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  BCryptDestroyHash(hash);
  if (!hashed) return std::nullopt;
  return digest;
}

}  // namespace msnp
