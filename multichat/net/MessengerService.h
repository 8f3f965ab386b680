// Runs one Messenger on an io thread of its own: opens, writes and closes
// the connections it asks for, keeps its one timer (the Messenger's
// wakeAt(), for every deadline, ping and retry), tells it the time before
// each call, and hands its events to the listener.
//
// Threads: start() spawns the io thread; everything Messenger, Connection
// and the listener see happens on it. The request methods (setAccount ...
// removeUser) may be called from any thread, the io thread included (from
// inside a listener operation): from another thread they copy their
// arguments and post the work; from inside a listener operation they run
// at once, between two of the Messenger's updates (never inside one), and
// what they send is on its way when they return, while the events they
// cause wait until that operation has returned. Either way they never
// block, never re-enter the Messenger and never call the listener. No lock
// is held while the listener runs. At most
// kMaxPostedWork requests wait for the io thread; past that a request is
// dropped with a warning, so a flood of calls cannot grow memory without end.
//
// Stopping: stop() from any other thread stops the io thread, joins it and
// closes every socket; no listener call is made after it returns. From the
// io thread itself (unInit inside a listener operation) a join would wait
// for itself, so stopFromIoThread() instead silences the listener at once,
// closes every socket and lets the thread end when the current operation
// returns; the owner joins it later, by destroying the service from
// another thread. Either way a host-name lookup in progress is not waited
// for: its helper thread finishes alone and its result is dropped. A
// Passport request in progress is cancelled, its helper thread woken and
// joined at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "AsioConfig.h"
#include "Connection.h"
#include "HostLookup.h"
#include "HttpsClient.h"
#include "MessagerInterface.h"
#include "Messenger.h"
#include "ServiceStatus.h"

namespace multichat::net {

class MessengerService final : private ConnectionOwner {
 public:
  static constexpr std::size_t kMaxPostedWork = 4096;

  // `listener` must outlive the service's io thread; `resolve` looks up
  // host names, on helper threads.
  explicit MessengerService(IMessagerListener* listener, Resolve resolve = systemResolve);
  ~MessengerService();
  MessengerService(const MessengerService&) = delete;
  MessengerService& operator=(const MessengerService&) = delete;

  void start();
  void stop();
  void stopFromIoThread();
  bool onIoThread() const { return std::this_thread::get_id() == threadId_.load(); }

  void setAccount(std::string account);
  void setPassword(std::string password);
  void setStatus(std::int32_t status);
  void sendMessage(std::string_view to, std::string_view text);
  void addUser(std::string handle);
  void removeUser(std::string handle);

 private:
  // Runs `work` at once from inside a listener operation (see above); false
  // elsewhere, where it has to be posted.
  template <typename Work>
  bool ranInPlace(Work& work);
  template <typename Work>
  void post(Work work);
  void carryOut();
  void deliver(const msnp::Event& event);
  void startHttps(msnp::HttpsGet get);
  void scheduleWake();
  void closeAll();

  void onConnected(msnp::ConnectionId id) override;
  void onRead(msnp::ConnectionId id) override;
  void onCommand(msnp::ConnectionId id, const msnp::Command& command) override;
  void onReadDone(msnp::ConnectionId id) override;
  void onClosed(msnp::ConnectionId id, const std::string& why) override;

  // Declared first, destroyed last: sockets and timers need it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer wake_;
  std::shared_ptr<LookupGate> lookups_;  // closed before io_ goes
  std::unique_ptr<HttpsClient> https_;   // io thread only; cancelled before io_ goes
  std::string caFile_;                   // io thread only: MULTICHAT_CA_FILE at the last log-in
  ServiceStatus serviceStatus_{io_};     // io thread only, once started
  IMessagerListener* listener_;
  std::atomic<bool> listening_{true};   // false once stopping: no more listener calls
  std::atomic<std::size_t> posted_{0};  // requests posted and not yet run
  msnp::Messenger messenger_;           // io thread only
  // io thread only; found for every piece of bytes sent, so hashed, not a tree
  std::unordered_map<msnp::ConnectionId, std::shared_ptr<Connection>> connections_;
  std::map<msnp::ConnectionId, std::string> addresses_;  // io thread only, for the log
  std::deque<msnp::Event> events_;                       // io thread only: for the listener, in order
  bool delivering_ = false;                              // io thread only: a listener operation is running
  // io thread only: to flush, in carryOut(); each is in connections_ until
  // then (one closed meanwhile is taken off first).
  std::vector<Connection*> written_;
  // io thread only: storage for carryOut()'s actions, kept from one call to
  // the next, one for the outer call and one for those nested in it.
  std::vector<msnp::Action> carrying_;
  std::vector<msnp::Action> carryingNested_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
};

}  // namespace multichat::net
