// Who is logged in to the notification service and how they appear. Written
// by the notification service, read by the switchboard (to ring callees).
// Io thread only.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "Directory.h"
#include "Peer.h"

namespace msnserver {

struct OnlineUser {
  Peer* peer = nullptr;  // the notification connection
  int version = 0;       // the MSNP version it negotiated
  // "FLN" until its first CHG: until then it neither shows nor is told.
  std::string status = "FLN";
};

class OnlineUsers {
 public:
  OnlineUser* find(std::string_view handle) {
    auto it = users_.find(handle);
    return it == users_.end() ? nullptr : &it->second;
  }
  void put(const std::string& handle, OnlineUser user) { users_[handle] = std::move(user); }
  void erase(std::string_view handle) {
    auto it = users_.find(handle);
    if (it != users_.end()) users_.erase(it);
  }

  // The status `viewer` sees for `owner`: "FLN" when owner is logged out,
  // has not gone online yet, is hidden, or does not allow viewer.
  std::string statusSeenBy(const Directory& directory, std::string_view owner, std::string_view viewer) {
    const OnlineUser* user = find(owner);
    const Account* account = directory.find(owner);
    if (!user || !account || user->status == "FLN" || user->status == "HDN") return "FLN";
    return account->allows(viewer) ? user->status : "FLN";
  }

 private:
  std::map<std::string, OnlineUser, std::less<>> users_;
};

}  // namespace msnserver
