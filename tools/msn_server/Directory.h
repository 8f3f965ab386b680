// Every account's lasting state: its lists, their version and its privacy
// settings. Lives as long as the server, so lists survive log-outs.
//
// The reverse list is kept in step by the notification service: B is on A's
// RL exactly when A is on B's FL.
//
// Not thread-safe: used only on the server's io thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Accounts.h"

namespace msnserver {

enum class ListKind : std::size_t { Forward, Allow, Block, Reverse };
inline constexpr std::array<ListKind, 4> kAllLists = {ListKind::Forward, ListKind::Allow, ListKind::Block,
                                                      ListKind::Reverse};

// "FL", "AL", "BL", "RL".
std::optional<ListKind> parseListKind(std::string_view name);
std::string listName(ListKind kind);

struct ListEntry {
  std::string handle;
  std::string encodedName;  // as it travels on the wire
};

struct Account {
  static constexpr std::size_t kMaxListEntries = 1000;

  std::string handle;
  std::string password;
  std::string displayName;  // UTF-8
  bool md5Allowed = true;   // false: only the Passport (TWN) log-in lets it in
  // One version for all lists and settings; starts above 0 so that a client
  // without a cache ("SYN n 0") always gets the full dump.
  std::uint32_t listVersion = 1;
  bool askOnReverseAdd = true;  // GTC A (else N)
  bool allowByDefault = true;   // BLP AL (else BL)
  std::array<std::vector<ListEntry>, 4> lists;

  std::vector<ListEntry>& list(ListKind kind) { return lists[static_cast<std::size_t>(kind)]; }
  const std::vector<ListEntry>& list(ListKind kind) const { return lists[static_cast<std::size_t>(kind)]; }
  bool isOn(ListKind kind, std::string_view who) const;
  // Removes `who` from the list; false when it was not there.
  bool erase(ListKind kind, std::string_view who);
  // May `viewer` see this account's presence and invite it? The block list
  // wins, then the allow list, then the default of BLP.
  bool allows(std::string_view viewer) const;
  std::string encodedName() const;
};

class Directory {
 public:
  explicit Directory(const std::vector<AccountEntry>& accounts);

  Account* find(std::string_view handle);
  const Account* find(std::string_view handle) const;

 private:
  std::map<std::string, Account, std::less<>> accounts_;
};

}  // namespace msnserver
