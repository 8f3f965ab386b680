// The notify protocol of sd_notify(3), written here rather than taken from
// libsystemd: its sd_notify sends with a blocking sendmsg, so a manager
// that reads its socket late (a full queue) would stop the io thread, and
// with it every session and the log-out at exit. Here a datagram that
// cannot go at once is dropped; the next status or ping says it again.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ServiceManager.h"

namespace multichat::net::service {
namespace {

std::optional<std::uint64_t> number(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

}  // namespace

bool notifying() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void notify(const std::string& state) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (socketName == nullptr) return;
  const std::string_view name(socketName);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path, or '@' for a name in the abstract namespace; the other forms
  // (vsock: for a virtual machine's host) are not for this library.
  if (name.empty() || (name.front() != '/' && name.front() != '@') || name.size() >= sizeof address.sun_path)
    return;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name.front() == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The manager learns who sent it from the kernel (SCM_CREDENTIALS), as
  // NotifyAccess=main needs; nothing to attach.
  [[maybe_unused]] const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                                 reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
}

std::optional<std::chrono::microseconds> watchdogInterval() {
  const auto usec = number(std::getenv("WATCHDOG_USEC"));
  if (!usec || *usec == 0) return std::nullopt;
  // Set for another process (the variable was inherited): not ours.
  if (const char* pid = std::getenv("WATCHDOG_PID")) {
    const auto owner = number(pid);
    if (!owner || *owner != static_cast<std::uint64_t>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

bool standardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  const std::string_view text(stream);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string device(text.substr(0, colon));
  const std::string inode(text.substr(colon + 1));
  const auto expectedDevice = number(device.c_str());
  const auto expectedInode = number(inode.c_str());
  if (!expectedDevice || !expectedInode) return false;
  // The variable is inherited: a program started from the service whose
  // standard error was redirected elsewhere must not prefix its lines.
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  return status.st_dev == *expectedDevice && status.st_ino == *expectedInode;
}

}  // namespace multichat::net::service
