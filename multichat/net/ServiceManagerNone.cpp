// Windows has no notify socket or journal: a service there is told apart
// by the service control manager, which this library does not speak.
#include "ServiceManager.h"

namespace multichat::net::service {

bool notifying() { return false; }
void notify(const std::string&) {}
std::optional<std::chrono::microseconds> watchdogInterval() { return std::nullopt; }
bool standardErrorIsJournal() { return false; }

}  // namespace multichat::net::service
