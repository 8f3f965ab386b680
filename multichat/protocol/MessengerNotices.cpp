// Who added us: one notice per contact in a run, at a pace the listener's
// answers (two list changes each) can follow without flooding the server.
// Live adds go first.
#include <algorithm>

#include "MessagerInterface.h"
#include "Messenger.h"

namespace msnp {

void Messenger::queueNotice(const std::string& handle, NoticeSource source) {
  const bool live = source == NoticeSource::Live;
  if (noticed_.count(handle) > 0) {
    // Told, or about to be, in this run. One still waiting from a sync who
    // adds us again now is looking at their screen: they go ahead.
    auto waiting = live ? std::find(notices_.begin(), notices_.end(), handle) : notices_.end();
    if (waiting != notices_.end()) {
      notices_.erase(waiting);
      liveNotices_.push_back(handle);
    }
    return;
  }
  if (liveNotices_.size() + notices_.size() >= kMaxQueuedNotices) {
    // At the bound a live add still goes ahead, in place of the newest from
    // the sync, who stays on the lists untold for the next sync to find.
    const bool makeRoom = live && !notices_.empty();
    log(LogLevel::Warning, "too many contacts waiting to be told: " + (makeRoom ? notices_.back() : handle) +
                               " is left for the next sync");
    if (!makeRoom) return;
    noticed_.erase(notices_.back());
    notices_.pop_back();
  }
  // Past the bound a contact is told but not remembered: a later sync may
  // tell them again, which costs one notice, not a lost one.
  if (noticed_.size() < kMaxNoticed) noticed_.insert(handle);
  (live ? liveNotices_ : notices_).push_back(handle);
}

void Messenger::forgetNotice(const std::string& handle) {
  // They took us off their list: adding us again is news again.
  noticed_.erase(handle);
  for (auto* queue : {&liveNotices_, &notices_})
    queue->erase(std::remove(queue->begin(), queue->end(), handle), queue->end());
}

void Messenger::raiseNotices() {
  while (noticesWaiting() && online() && noticePacer_.take(now_)) {
    std::deque<std::string>& queue = liveNotices_.empty() ? notices_ : liveNotices_;
    actions_.emplace_back(Event{ContactNotice{std::move(queue.front()), multichat::kNoticeAddedBy}});
    queue.pop_front();
  }
}

void Messenger::dropQueuedNotices() {
  // Whoever is still waiting stays on the lists, untold: the next sync
  // finds them again.
  for (auto* queue : {&liveNotices_, &notices_}) {
    for (const std::string& handle : *queue) noticed_.erase(handle);
    queue->clear();
  }
}

}  // namespace msnp
