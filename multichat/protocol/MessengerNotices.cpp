// Who added us: one notice per contact in a run, at a pace the listener's
// answers (two list changes each) can follow without flooding the server.
// Live adds go first. Adds the listener made that a lost link may have
// swallowed are owed, and told again at the next sync.
#include <algorithm>
#include <iterator>

#include "MessagerInterface.h"
#include "Messenger.h"

namespace msnp {
namespace {

constexpr unsigned kForwardList = 1, kAllowList = 2;

}  // namespace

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
  stopAwaitingAdds(handle);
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

void Messenger::onListsSynced(std::vector<std::string> pending) {
  // Told, and off the reverse list now: they took us off their list while
  // the link was down (its REM lost with it), so an add is news again.
  for (auto told = noticed_.begin(); told != noticed_.end();)
    told = ns_->isOn("RL", *told) ? std::next(told) : noticed_.erase(told);
  // Owed from a lost session: told again where these lists show the adds
  // missing; not one whose adds went out again in this session (kept for
  // the log-in, they leave before the lists arrive): their answer decides.
  std::vector<std::string> owed;
  for (const std::string& handle : std::exchange(addsOwed_, {})) {
    if (addsAwaited_.count(handle) > 0 || !ns_->owedAddBack(handle)) continue;
    noticed_.erase(handle);
    owed.push_back(handle);
  }
  if (!owed.empty()) {
    std::vector<std::string> all;
    std::set_union(pending.begin(), pending.end(), owed.begin(), owed.end(), std::back_inserter(all));
    pending.swap(all);
  }
  for (const std::string& handle : pending) queueNotice(handle, NoticeSource::Sync);
  raiseNotices();
}

void Messenger::awaitAdds(std::string_view handle) {
  if (noticed_.count(handle) == 0) return;  // not an answer to a notice
  auto owed = addsOwed_.find(handle);
  if (owed != addsOwed_.end()) addsOwed_.erase(owed);  // sent again: this session's answer decides
  if (addsAwaited_.size() + addsOwed_.size() >= kMaxNoticed) {
    // Not tracked, but not lost: forgotten as told, they are told again by
    // a later sync that still shows them waiting.
    noticed_.erase(noticed_.find(handle));
    return;
  }
  addsAwaited_.insert_or_assign(std::string(handle), kForwardList | kAllowList);
}

void Messenger::onAddAnswered(const ListAddAnswered& answer) {
  auto awaited = addsAwaited_.find(answer.handle);
  if (awaited == addsAwaited_.end()) return;
  // Added, or refused for good (already there, blocked, list full, handle
  // refused: asked again, the server would answer the same). From 500 up
  // (server error, busy, too fast) it is refused for now: still owed.
  if (answer.code >= 500) return;
  awaited->second &= ~(answer.list == "FL" ? kForwardList : kAllowList);
  if (awaited->second == 0) addsAwaited_.erase(awaited);
}

void Messenger::stopAwaitingAdds(std::string_view handle) {
  if (auto awaited = addsAwaited_.find(handle); awaited != addsAwaited_.end()) addsAwaited_.erase(awaited);
  if (auto owed = addsOwed_.find(handle); owed != addsOwed_.end()) addsOwed_.erase(owed);
}

void Messenger::keepAddsOwed() {
  for (const auto& entry : addsAwaited_) addsOwed_.insert(entry.first);
  addsAwaited_.clear();
}

}  // namespace msnp
