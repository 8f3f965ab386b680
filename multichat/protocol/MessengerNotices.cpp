// Who added us: one notice per contact in a run, at a pace the listener's
// answers (two list changes each) can follow without flooding the server.
#include <algorithm>

#include "MessagerInterface.h"
#include "Messenger.h"

namespace msnp {

void Messenger::queueNotice(const std::string& handle) {
  if (noticed_.count(handle) > 0) return;  // told, or about to be, in this run
  if (notices_.size() >= kMaxQueuedNotices) {
    log(LogLevel::Warning, "too many contacts waiting to be told: " + handle + " is left for the next sync");
    return;
  }
  // Past the bound a contact is told but not remembered: a later sync may
  // tell them again, which costs one notice, not a lost one.
  if (noticed_.size() < kMaxNoticed) noticed_.insert(handle);
  notices_.push_back(handle);
}

void Messenger::forgetNotice(const std::string& handle) {
  // They took us off their list: adding us again is news again.
  noticed_.erase(handle);
  notices_.erase(std::remove(notices_.begin(), notices_.end(), handle), notices_.end());
}

void Messenger::raiseNotices() {
  while (!notices_.empty() && online() && noticePacer_.take(now_)) {
    actions_.emplace_back(Event{ContactNotice{std::move(notices_.front()), multichat::kNoticeAddedBy}});
    notices_.pop_front();
  }
}

void Messenger::dropQueuedNotices() {
  // Whoever is still waiting stays on the lists, untold: the next sync
  // finds them again.
  for (const std::string& handle : notices_) noticed_.erase(handle);
  notices_.clear();
}

}  // namespace msnp
