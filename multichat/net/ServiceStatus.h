// Keeps a service manager told how the session stands (see
// ServiceManager.h): READY=1 once online for the first time, a STATUS= line
// a person can read on every change ("online as ...", "connection lost;
// logging in again in 12 s", "log-in refused (911); not logging in
// again"), STOPPING=1 at log-out, and WATCHDOG=1 pings from a timer on the
// io thread, so they stop when that thread is stuck. Nothing is sent, and
// no timer runs, when no manager listens.
//
// Threads: io thread only, like the Messenger whose events it reads; built
// and destroyed by MessengerService.
#pragma once

#include <string>

#include "AsioConfig.h"
#include "Events.h"
#include "Messenger.h"

namespace multichat::net {

class ServiceStatus {
 public:
  explicit ServiceStatus(asio::io_context& io);
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // Starts the watchdog pings, when the manager wants them.
  void start();
  void stop();

  void setAccount(const std::string& account) { account_ = account; }
  // Log-out requested.
  void loggingOut();
  // A listener event, as it is delivered.
  void onEvent(const msnp::Event& event);
  // After the Messenger's update: whether it waits to log in again. The
  // clock is read only when a manager listens: this runs for every command.
  void settle(const msnp::Messenger& messenger);

 private:
  void say(const std::string& status, const char* also = nullptr);
  void ping();

  const bool notifying_;
  asio::steady_timer watchdog_;
  std::chrono::microseconds watchdogPeriod_{0};
  std::string account_;
  std::string said_;     // the last STATUS= text
  std::string failure_;  // why the last session ended, until the next is online
  bool ready_ = false;
  bool stopping_ = false;
};

}  // namespace multichat::net
