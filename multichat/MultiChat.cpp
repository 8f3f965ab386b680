// The eight exported entry points of libMultiChat.so (MultiChat.dll on
// Windows), for protocol 3 only.
//
// Threads: every entry point may be called from any thread, including from
// inside a listener operation on the library's io thread. Each one takes
// `mutex` only long enough to find the running service and hand it the
// work, which it posts, or from inside a listener operation carries out at
// once without calling the listener; the listener is never called while
// `mutex` is held, and no entry point waits
// for the io thread except unInit, which joins it from outside (see
// MessengerService.h for unInit called from inside a listener operation).
//
// Results: 0 when the request was accepted (not that it has succeeded),
// -1 when it was refused outright: another protocol, no init, a null or
// unsafe text, an unknown status. setVariable returns 1 (true) or 0.
// init returns 1 when already initialised. Texts are read during the call
// only: what is kept is copied.
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "Log.h"
#include "MessagerInterface.h"
#include "MessengerService.h"
#include "NotificationSession.h"
#include "Presence.h"

// On Windows the export names come from a module-definition file
// (MultiChat-<arch>.def), which maps them to the decorated names of the
// deployment's library.
#if defined(_WIN32)
#define MULTICHAT_EXPORT extern "C"
#else
#define MULTICHAT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using multichat::net::MessengerService;

class Library {
 public:
  ~Library() { unInit(); }

  std::int32_t init(IMessagerListener* listener) {
    std::unique_lock lock(mutex_);
    auto reaped = takeRetiredJoinable();
    if (listener == nullptr) return -1;
    if (active_) return 1;
    active_ = std::make_unique<MessengerService>(listener);
    active_->start();
    lock.unlock();
    reaped.clear();  // joins, outside the lock
    return 0;
  }

  std::int32_t unInit() {
    std::unique_lock lock(mutex_);
    std::unique_ptr<MessengerService> stopping = std::move(active_);
    auto reaped = takeRetiredJoinable();
    if (stopping && stopping->onIoThread()) {
      // Inside a listener operation: the io thread cannot join itself. It
      // ends when this operation returns; a later init, unInit or the
      // library's unloading joins it.
      stopping->stopFromIoThread();
      retired_.push_back(std::move(stopping));
    }
    lock.unlock();
    // Joined outside the lock, so listener operations still running may
    // call entry points (they find no service) without a deadlock.
    if (stopping) stopping->stop();
    stopping.reset();
    reaped.clear();
    return 0;
  }

  // Runs `work` on the active service, under the lock (it posts, or runs
  // the request without calling the listener).
  template <typename Work>
  std::int32_t withService(Work work) {
    std::lock_guard lock(mutex_);
    if (!active_) return -1;
    work(*active_);
    return 0;
  }

 private:
  std::vector<std::unique_ptr<MessengerService>> takeRetiredJoinable() {
    std::vector<std::unique_ptr<MessengerService>> joinable;
    std::erase_if(retired_, [&](std::unique_ptr<MessengerService>& service) {
      if (service->onIoThread()) return false;
      joinable.push_back(std::move(service));
      return true;
    });
    return joinable;
  }

  std::mutex mutex_;
  std::unique_ptr<MessengerService> active_;                // guarded by mutex_
  std::vector<std::unique_ptr<MessengerService>> retired_;  // guarded by mutex_
};

Library& library() {
  static Library instance;
  return instance;
}

bool isMsn(std::int32_t protocol) { return protocol == multichat::kProtocolMsn; }

}  // namespace

MULTICHAT_EXPORT std::int32_t MULTICHAT_CALL init(IMessagerListener* listener) {
  return library().init(listener);
}

MULTICHAT_EXPORT std::int32_t MULTICHAT_CALL unInit() { return library().unInit(); }

MULTICHAT_EXPORT std::int32_t MULTICHAT_CALL setVariable(std::int32_t protocol, std::int32_t index,
                                                         const char* value) {
  if (!isMsn(protocol) || value == nullptr) return 0;
  std::string text(value);
  if (index == multichat::kVariableAccount) {
    if (!msnp::isValidHandle(text)) return 0;
    return library().withService([&](MessengerService& s) { s.setAccount(std::move(text)); }) == 0 ? 1 : 0;
  }
  if (index == multichat::kVariablePassword) {
    if (text.empty()) return 0;
    return library().withService([&](MessengerService& s) { s.setPassword(std::move(text)); }) == 0 ? 1 : 0;
  }
  return 0;
}

MULTICHAT_EXPORT std::int32_t MULTICHAT_CALL setStatus(std::int32_t protocol, std::int32_t status) {
  if (!isMsn(protocol)) return -1;
  if (status != multichat::kStatusOffline && !msnp::presenceForStatus(status)) return -1;
  return library().withService([&](MessengerService& s) { s.setStatus(status); });
}

MULTICHAT_EXPORT std::int32_t MULTICHAT_CALL sendMessage(std::int32_t protocol, const char* recipient,
                                                         const char* text) {
  if (!isMsn(protocol) || recipient == nullptr || text == nullptr) return -1;
  const std::string_view to(recipient);
  // Outside text must never add fields or commands to a line.
  if (!msnp::isValidHandle(to)) return -1;
  // Copied by the service only where it has to keep them (see
  // MessengerService::sendMessage).
  const std::string_view body(text);
  return library().withService([&](MessengerService& s) { s.sendMessage(to, body); });
}

MULTICHAT_EXPORT std::int32_t MULTICHAT_CALL addUser(std::int32_t protocol, const char* contactId) {
  if (!isMsn(protocol) || contactId == nullptr || !msnp::isValidHandle(contactId)) return -1;
  return library().withService([&](MessengerService& s) { s.addUser(contactId); });
}

MULTICHAT_EXPORT std::int32_t MULTICHAT_CALL removeUser(std::int32_t protocol, const char* contactId) {
  if (!isMsn(protocol) || contactId == nullptr || !msnp::isValidHandle(contactId)) return -1;
  return library().withService([&](MessengerService& s) { s.removeUser(contactId); });
}

MULTICHAT_EXPORT std::int32_t MULTICHAT_CALL setLogLevel(std::int32_t level) {
  return multichat::log::setLevel(level) ? 0 : -1;
}

// The exports keep the contract's types exactly.
static_assert(std::is_same_v<decltype(&init), InitFn>);
static_assert(std::is_same_v<decltype(&unInit), UnInitFn>);
static_assert(std::is_same_v<decltype(&setVariable), SetVariableFn>);
static_assert(std::is_same_v<decltype(&setStatus), SetStatusFn>);
static_assert(std::is_same_v<decltype(&sendMessage), SendMessageFn>);
static_assert(std::is_same_v<decltype(&addUser), AddUserFn>);
static_assert(std::is_same_v<decltype(&removeUser), RemoveUserFn>);
static_assert(std::is_same_v<decltype(&setLogLevel), SetLogLevelFn>);
