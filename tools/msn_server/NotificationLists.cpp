// List synchronisation and changes of the notification service.
//
//   SYN t cached         -> SYN t ver [dump, when cached != ver]
//   ADD t FL|AL|BL h n   -> ADD t L ver h n {group on FL, MSNP7}
//   REM t FL|AL|BL h     -> REM t L ver h {group}
//   GTC t A|N, BLP t AL|BL -> same with the new ver
//   REA t h n            -> REA t ver h n
// Changing the forward list changes the other account's reverse list, which
// is pushed to it as "ADD 0 RL ver h n" / "REM 0 RL ver h". Touching RL is a
// protocol violation and ends the session.
#include <algorithm>

#include "NotificationService.h"
#include "UrlCodec.h"

namespace msnserver {
namespace {

bool isValidName(std::string_view encoded) {
  return !encoded.empty() && encoded.size() <= kMaxEncodedNameBytes && msnp::isSafeField(encoded);
}

// The group field of an FL line: what the client named if it is a number,
// else the one group every account has.
std::string groupField(std::string_view given) {
  return msnp::parseUint32(given) ? std::string(given) : std::string("0");
}

}  // namespace

void NotificationService::synchronize(Peer& peer, const Session& session, const Account& me,
                                      const msnp::Command& command, const std::string& trId) {
  const std::string version = std::to_string(me.listVersion);
  if (session.version >= 8) return synchronizeMsnp8(peer, me, command, trId);
  sendLine(peer, "SYN", {trId, version});
  if (msnp::parseUint32(command.field(1)).value_or(0) == me.listVersion) return;

  auto sendSettings = [&] {
    sendLine(peer, "GTC", {trId, version, me.askOnReverseAdd ? "A" : "N"});
    sendLine(peer, "BLP", {trId, version, me.allowByDefault ? "AL" : "BL"});
  };
  // Older servers sent the settings after the lists: clients must not care.
  if (session.version >= 5) sendSettings();
  if (session.version >= 7) sendLine(peer, "LSG", {trId, version, "1", "1", "0", "Other%20Contacts", "0"});
  for (ListKind kind : kAllLists) {
    const auto& entries = me.list(kind);
    const std::string list = listName(kind);
    if (entries.empty()) {
      sendLine(peer, "LST", {trId, list, version, "0", "0"});
      continue;
    }
    const std::string total = std::to_string(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::vector<std::string> fields = {
          trId, list, version, std::to_string(i + 1), total, entries[i].handle, entries[i].encodedName};
      if (kind == ListKind::Forward && session.version >= 7) fields.push_back("0");
      sendLine(peer, "LST", fields);
    }
  }
  if (session.version < 5) sendSettings();
}

// MSNP8: one LST per contact with a bit per list (1 FL, 2 AL, 4 BL, 8 RL),
// no TrID or version on the lines after the SYN reply, which counts them.
void NotificationService::synchronizeMsnp8(Peer& peer, const Account& me, const msnp::Command& command,
                                           const std::string& trId) {
  const std::string version = std::to_string(me.listVersion);
  if (msnp::parseUint32(command.field(1)).value_or(0) == me.listVersion) {
    sendLine(peer, "SYN", {trId, version});
    return;
  }
  std::vector<std::pair<ListEntry, unsigned>> contacts;
  for (ListKind kind : kAllLists) {
    const std::string list = listName(kind);
    unsigned bit = list == "FL" ? 1u : list == "AL" ? 2u : list == "BL" ? 4u : 8u;
    for (const auto& entry : me.list(kind)) {
      auto found = std::find_if(contacts.begin(), contacts.end(),
                                [&](const auto& contact) { return contact.first.handle == entry.handle; });
      if (found == contacts.end()) {
        contacts.emplace_back(entry, bit);
      } else {
        found->second |= bit;
      }
    }
  }
  sendLine(peer, "SYN", {trId, version, std::to_string(contacts.size()), "1"});
  sendLine(peer, "GTC", {me.askOnReverseAdd ? "A" : "N"});
  sendLine(peer, "BLP", {me.allowByDefault ? "AL" : "BL"});
  sendLine(peer, "LSG", {"0", "Other%20Contacts", "0"});
  for (const auto& [entry, bits] : contacts) {
    std::vector<std::string> fields = {entry.handle, entry.encodedName, std::to_string(bits)};
    if (bits & 1u) fields.emplace_back("0");  // the group of a forward-list contact
    sendLine(peer, "LST", fields);
  }
}

void NotificationService::addToList(Peer& peer, Session& session, Account& me, const msnp::Command& command,
                                    const std::string& trId) {
  auto kind = parseListKind(command.field(1));
  if (kind == ListKind::Reverse) {
    endSession(peer, session);
    return;
  }
  std::string handle(command.field(2));
  std::string name(command.field(3));
  Account* other = directory_.find(handle);
  int error = 0;
  if (!kind || !isValidName(name)) {
    error = 201;
  } else if (!isValidHandle(handle)) {
    error = 208;
  } else if (!other) {
    error = 205;
  } else if (me.isOn(*kind, handle)) {
    error = 215;
  } else if ((*kind == ListKind::Allow && me.isOn(ListKind::Block, handle)) ||
             (*kind == ListKind::Block && me.isOn(ListKind::Allow, handle))) {
    error = 219;
  } else if (me.list(*kind).size() >= Account::kMaxListEntries ||
             (*kind == ListKind::Forward &&
              other->list(ListKind::Reverse).size() >= Account::kMaxListEntries)) {
    error = 210;
  }
  if (error != 0) {
    sendError(peer, error, trId);
    return;
  }

  auto apply = [&] {
    me.list(*kind).push_back({handle, name});
    ++me.listVersion;
  };
  if (*kind == ListKind::Forward) {
    apply();
  } else {
    updateWatchers(me, apply);  // allowing or blocking changes what `other` sees
  }
  std::vector<std::string> reply = {trId, listName(*kind), std::to_string(me.listVersion), handle, name};
  if (*kind == ListKind::Forward && session.version >= 7) reply.push_back(groupField(command.field(4)));
  sendLine(peer, "ADD", reply);
  if (*kind != ListKind::Forward) return;

  if (!other->isOn(ListKind::Reverse, me.handle)) {
    other->list(ListKind::Reverse).push_back({me.handle, me.encodedName()});
    ++other->listVersion;
    pushTo(other->handle, msnp::formatLine("ADD", {"0", "RL", std::to_string(other->listVersion), me.handle,
                                                   me.encodedName()}));
  }
  std::string seen = online_.statusSeenBy(directory_, other->handle, me.handle);
  if (seen != "FLN") sendLine(peer, "ILN", {trId, seen, other->handle, other->encodedName()});
}

void NotificationService::removeFromList(Peer& peer, Session& session, Account& me,
                                         const msnp::Command& command, const std::string& trId) {
  auto kind = parseListKind(command.field(1));
  if (kind == ListKind::Reverse) {
    endSession(peer, session);
    return;
  }
  std::string handle(command.field(2));
  if (!kind || handle.empty()) {
    sendError(peer, 201, trId);
    return;
  }
  if (!me.isOn(*kind, handle)) {
    sendError(peer, 216, trId);
    return;
  }
  auto apply = [&] {
    me.erase(*kind, handle);
    ++me.listVersion;
  };
  if (*kind == ListKind::Forward) {
    apply();
  } else {
    updateWatchers(me, apply);
  }
  std::vector<std::string> reply = {trId, listName(*kind), std::to_string(me.listVersion), handle};
  if (*kind == ListKind::Forward && !command.field(3).empty()) reply.push_back(groupField(command.field(3)));
  sendLine(peer, "REM", reply);
  if (*kind != ListKind::Forward) return;

  Account* other = directory_.find(handle);
  if (other && other->erase(ListKind::Reverse, me.handle)) {
    ++other->listVersion;
    pushTo(other->handle,
           msnp::formatLine("REM", {"0", "RL", std::to_string(other->listVersion), me.handle}));
  }
}

void NotificationService::setPrivacy(Peer& peer, Account& me, const msnp::Command& command,
                                     const std::string& trId) {
  std::string value(command.field(1));
  bool gtc = command.name == "GTC";
  bool* setting = gtc ? &me.askOnReverseAdd : &me.allowByDefault;
  const char* yes = gtc ? "A" : "AL";
  const char* no = gtc ? "N" : "BL";
  if (value != yes && value != no) {
    sendError(peer, 201, trId);
    return;
  }
  bool wanted = value == yes;
  if (*setting == wanted) {
    sendError(peer, 218, trId);  // already in that mode
    return;
  }
  auto apply = [&] {
    *setting = wanted;
    ++me.listVersion;
  };
  if (gtc) {
    apply();
  } else {
    updateWatchers(me, apply);
  }
  sendLine(peer, command.name, {trId, std::to_string(me.listVersion), value});
}

void NotificationService::rename(Peer& peer, Account& me, const msnp::Command& command,
                                 const std::string& trId) {
  std::string handle(command.field(1));
  std::string name(command.field(2));
  if (handle.empty() || name.empty()) {
    sendError(peer, 201, trId);
    return;
  }
  if (!isValidName(name)) {
    sendError(peer, 209, trId);
    return;
  }
  if (handle == me.handle) {
    std::string decoded = msnp::urlDecode(name);
    if (msnp::urlEncode(decoded).size() > kMaxEncodedNameBytes) {
      sendError(peer, 209, trId);
      return;
    }
    updateWatchers(
        me,
        [&] {
          me.displayName = std::move(decoded);
          ++me.listVersion;
        },
        true);
    sendLine(peer, "REA", {trId, std::to_string(me.listVersion), handle, me.encodedName()});
    return;
  }
  // A nickname for a contact on the forward list.
  for (auto& entry : me.list(ListKind::Forward)) {
    if (entry.handle != handle) continue;
    entry.encodedName = name;
    ++me.listVersion;
    sendLine(peer, "REA", {trId, std::to_string(me.listVersion), handle, name});
    return;
  }
  sendError(peer, 216, trId);
}

}  // namespace msnserver
