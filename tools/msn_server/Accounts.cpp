/*
 * Turns the text of an accounts file into entries, all or nothing. loadAccounts() reads a bounded
 * amount and passes it to parseAccounts(), which cuts each line into handle, password and name and
 * checks them. The first bad line discards every entry and yields an error with its line number,
 * to which loadAccounts() adds the path.
 */
#include "Accounts.h"

#include <fstream>
#include <set>
#include <sstream>

#include "UrlCodec.h"

namespace msnserver {
namespace {

constexpr std::size_t kMaxHandleBytes = 129;
constexpr std::size_t kMaxFileBytes = 1 << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Returns an empty view when no word is left; `rest` then starts at the blank after the word.
std::string_view nextWord(std::string_view& rest) {
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !isBlank(rest[end])) ++end;
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

// Carriage returns go too, so files with CRLF line ends read the same.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (isBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool isValidHandle(std::string_view handle) {
  if (handle.empty() || handle.size() > kMaxHandleBytes) return false;
  for (char c : handle) {
    // Bytes above 127 fail whether char is signed (negative, so below the space) or unsigned
    // (above '~').
    if (c <= ' ' || c > '~' || c == '%') return false;
  }
  auto at = handle.find('@');
  return at != std::string_view::npos && at != 0 && at + 1 != handle.size();
}

AccountsFile parseAccounts(std::string_view text) {
  AccountsFile file;
  std::set<std::string, std::less<>> seen;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    std::size_t lf = text.find('\n');
    std::string_view line = trim(text.substr(0, lf));
    // A last line without a line feed takes all that is left, which ends the loop.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.empty() || line.front() == '#') continue;

    auto fail = [&](std::string_view why) {
      file.accounts.clear();
      file.error = "line " + std::to_string(lineNumber) + ": " + std::string(why);
      return file;
    };
    std::string_view rest = line;
    AccountEntry entry;
    entry.handle = nextWord(rest);
    entry.password = nextWord(rest);
    entry.displayName = trim(rest);
    // A missing password is the only gap to test for: the line is not empty, so it has a handle.
    if (entry.password.empty()) return fail("expected: handle password [display name]");
    if (!isValidHandle(entry.handle)) return fail("not a valid handle: " + entry.handle);
    if (!seen.insert(entry.handle).second) return fail("handle listed twice: " + entry.handle);
    if (entry.displayName.empty()) entry.displayName = entry.handle;
    // Measured after encoding, which can make a name longer than its UTF-8 bytes.
    if (msnp::urlEncode(entry.displayName).size() > kMaxEncodedNameBytes)
      return fail("display name too long");
    file.accounts.push_back(std::move(entry));
  }
  return file;
}

AccountsFile loadAccounts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return AccountsFile{{}, "cannot open " + path};
  // One byte more than allowed, so that a file of exactly 1048576 bytes passes and a longer one is
  // noticed without reading it all.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) return AccountsFile{{}, path + " is larger than 1 MiB"};
  AccountsFile file = parseAccounts(text);
  if (!file.error.empty()) file.error = path + ", " + file.error;
  return file;
}

}  // namespace msnserver
