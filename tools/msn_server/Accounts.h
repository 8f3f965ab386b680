// The accounts the loopback server knows, read from a text file.
//
// File format, one account per line, fields separated by spaces or tabs:
//
//   # comment
//   handle password Display Name
//
// The display name is the rest of the line after the password, in UTF-8,
// spaces allowed; when absent it is the handle. Blank lines and lines whose
// first non-blank character is '#' are skipped. Passwords cannot contain
// whitespace. Handles are compared byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace msnserver {

struct AccountEntry {
  std::string handle;
  std::string password;
  std::string displayName;  // UTF-8, not URL-encoded
};

struct AccountsFile {
  std::vector<AccountEntry> accounts;
  std::string error;  // empty when the whole file was read; else which line and why
};

AccountsFile parseAccounts(std::string_view text);
AccountsFile loadAccounts(const std::string& path);

// A handle is 1 to 129 printable ASCII bytes with an '@' that is neither first
// nor last: enough to be one protocol field and to look like an address.
bool isValidHandle(std::string_view handle);

// Friendly names travel URL-encoded and are at most this long encoded.
inline constexpr std::size_t kMaxEncodedNameBytes = 387;

}  // namespace msnserver
