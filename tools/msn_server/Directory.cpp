/*
 * Keeps accounts in a map by handle and answers questions about their lists. The constructor
 * copies the configured entries once and nothing is added or removed later, so pointers from
 * find() stay valid as long as the directory. Changes made through them are what later lookups
 * see.
 */
#include "Directory.h"

#include <algorithm>

#include "UrlCodec.h"

namespace msnserver {

std::optional<ListKind> parseListKind(std::string_view name) {
  if (name == "FL") return ListKind::Forward;
  if (name == "AL") return ListKind::Allow;
  if (name == "BL") return ListKind::Block;
  if (name == "RL") return ListKind::Reverse;
  return std::nullopt;
}

std::string listName(ListKind kind) {
  switch (kind) {
    case ListKind::Forward:
      return "FL";
    case ListKind::Allow:
      return "AL";
    case ListKind::Block:
      return "BL";
    case ListKind::Reverse:
      return "RL";
  }
  // Reached only for a value that is none of the enumerators.
  return "";
}

bool Account::isOn(ListKind kind, std::string_view who) const {
  const auto& entries = list(kind);
  return std::any_of(entries.begin(), entries.end(), [&](const ListEntry& e) { return e.handle == who; });
}

bool Account::erase(ListKind kind, std::string_view who) {
  auto& entries = list(kind);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const ListEntry& e) { return e.handle == who; });
  if (it == entries.end()) return false;
  // The remaining entries keep their order, but references into this list from the removed entry
  // onwards become invalid.
  entries.erase(it);
  return true;
}

bool Account::allows(std::string_view viewer) const {
  // Tested first, so a viewer on both lists is refused.
  if (isOn(ListKind::Block, viewer)) return false;
  if (isOn(ListKind::Allow, viewer)) return true;
  return allowByDefault;
}

// Encoded on each call, so it follows changes to the display name.
std::string Account::encodedName() const { return msnp::urlEncode(displayName); }

Directory::Directory(const std::vector<AccountEntry>& accounts) {
  for (const auto& entry : accounts) {
    Account account;
    account.handle = entry.handle;
    account.password = entry.password;
    account.displayName = entry.displayName;
    // If a handle came twice, the first entry would stay; parseAccounts() already refuses such
    // files.
    accounts_.emplace(entry.handle, std::move(account));
  }
}

Account* Directory::find(std::string_view handle) {
  auto it = accounts_.find(handle);
  return it == accounts_.end() ? nullptr : &it->second;
}

const Account* Directory::find(std::string_view handle) const {
  auto it = accounts_.find(handle);
  return it == accounts_.end() ? nullptr : &it->second;
}

}  // namespace msnserver
