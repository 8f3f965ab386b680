/*
 * Turns session events into the lines a service manager reads, and stays silent when none listens.
 * onEvent() announces connecting and online at once but only records a failure; settle(), run
 * after the Messenger's update, then tells whether and when another log-in follows. Status text
 * goes through say(), which drops repeats, while the watchdog pings run on a timer chain of their
 * own.
 */
#include "ServiceStatus.h"

#include <type_traits>
#include <variant>

#include "MessagerInterface.h"
#include "ServiceManager.h"

namespace multichat::net {

ServiceStatus::ServiceStatus(asio::io_context& io) : notifying_(service::notifying()), watchdog_(io) {}

// An interval of 30 s gives a ping every 15 s. The 1 ms floor keeps a tiny interval from re-arming
// the timer with no wait.
void ServiceStatus::start() {
  if (!notifying_) return;
  const auto interval = service::watchdogInterval();
  if (!interval) return;
  // Twice per interval, as sd_watchdog_enabled(3) advises, so one late
  // ping is not yet a missed one.
  watchdogPeriod_ = std::max(*interval / 2, std::chrono::microseconds(1000));
  ping();
}

// The cancelled wait completes with an error, on which ping() does not re-arm.
void ServiceStatus::stop() { watchdog_.cancel(); }

void ServiceStatus::ping() {
  service::notify("WATCHDOG=1");
  watchdog_.expires_after(watchdogPeriod_);
  watchdog_.async_wait([this](const asio::error_code& error) {
    if (!error) ping();
  });
}

void ServiceStatus::loggingOut() {
  if (!notifying_ || stopping_) return;
  stopping_ = true;
  say("logging out", "STOPPING=1");
}

void ServiceStatus::onEvent(const msnp::Event& event) {
  if (!notifying_) return;
  if (const auto* changed = std::get_if<msnp::SessionChanged>(&event)) {
    switch (changed->event) {
      case kSessionConnecting:
        if (!stopping_) say(failure_.empty() ? "logging in" : failure_ + "; logging in again");
        break;
      case kSessionOnline:
        failure_.clear();
        // A later reconnection changes only the text: READY=1 goes out once.
        if (!ready_) {
          ready_ = true;
          say("online as " + account_, "READY=1");
        } else {
          say("online as " + account_);
        }
        break;
      case kSessionOffline:
        // An end nobody asked for is left to settle(), which knows the retry time.
        if (stopping_) say("logged out");
        break;
      default:
        break;
    }
  } else if (const auto* failed = std::get_if<msnp::SessionFailed>(&event)) {
    const std::string code = failed->code != 0 ? " (" + std::to_string(failed->code) + ")" : "";
    switch (failed->failure) {
      case kFailureLoginRefused:
        failure_ = "log-in refused" + code;
        break;
      case kFailureConnectionLost:
        failure_ = "connection lost";
        break;
      default:
        failure_ = "server error" + code;
        break;
    }
  }
}

void ServiceStatus::settle(const msnp::Messenger& messenger) {
  if (!notifying_ || stopping_ || messenger.online() || messenger.loggingIn() || failure_.empty()) return;
  if (const auto at = messenger.retryAt()) {
    const msnp::TimePoint now = msnp::Clock::now();
    // Whole seconds, rounded up: "in 0 s" would read as "now".
    const auto wait = std::chrono::ceil<std::chrono::seconds>(std::max(*at - now, msnp::Duration::zero()));
    say(failure_ + "; logging in again in " + std::to_string(wait.count()) + " s");
  } else {
    say(failure_ + "; not logging in again");
  }
}

void ServiceStatus::say(const std::string& status, const char* also) {
  // With `also` set, even a repeated text goes out, since the state change must not be lost.
  if (status == said_ && also == nullptr) return;
  said_ = status;
  std::string state = also != nullptr ? std::string(also) + "\n" : std::string();
  state += "STATUS=" + status;
  service::notify(state);
}

}  // namespace multichat::net
