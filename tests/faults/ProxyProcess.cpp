/*
 * Forks the proxy with a pipe each way and turns its output into a list of timed lines. Answers to
 * commands and spontaneous events share that list, and waiting means searching it from an index.
 * The list only grows, so an index from eventCount stays a valid starting point. The reader thread
 * must run before the constructor waits for readiness, and it ends when the child's exit closes
 * the pipe.
 */
#include "ProxyProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>

#include "Processes.h"

namespace msntest {

ProxyProcess::ProxyProcess(const std::array<std::uint16_t, 3>& serverPorts) {
  int in[2], out[2];
  // Close-on-exec keeps other child processes from inheriting these ends; a stray copy of the
  // write end would hold back the reader's end of file. An early return leaves the port at 0, so
  // ready() is false.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::vector<std::string> args{MSN_PROXY_EXECUTABLE,           "--server-dispatch",
                                std::to_string(serverPorts[0]), "--server-notification",
                                std::to_string(serverPorts[1]), "--server-switchboard",
                                std::to_string(serverPorts[2])};
  auto environment = childEnvironment({}, {});
  pid_ = ::fork();
  // The death signal keeps a proxy from outliving a test that crashed. dup2 clears close-on-exec
  // on the two standard streams.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed; _exit leaves without running the exit handlers copied from
    // the parent.
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  toProxy_ = in[1];
  ::signal(SIGPIPE, SIG_IGN);
  // The thread owns this descriptor and closes it.
  reader_ = std::thread([this, fd = out[0]] { readEvents(fd); });
  auto readyLine = waitForEvent("^msn_proxy ready ", 0, kProcessDeadline);
  std::smatch match;
  if (readyLine &&
      std::regex_search(readyLine->line, match, std::regex("dispatch=127\\.0\\.0\\.1:(\\d+) "))) {
    dispatchPort_ = static_cast<std::uint16_t>(std::stoi(match[1]));
  }
}

ProxyProcess::~ProxyProcess() {
  // Stop the child before joining: the reader blocks in read until the write end closes. The guard
  // matters too, since kill with -1 would signal every process it may.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (toProxy_ >= 0) ::close(toProxy_);
  if (reader_.joinable()) reader_.join();
}

std::string ProxyProcess::command(const std::string& line) {
  // Taken before the write, so a quick answer cannot be missed and an older one cannot be mistaken
  // for it.
  std::size_t from = eventCount();
  std::string text = line + "\n";
  // With SIGPIPE ignored, writing to a dead proxy fails here instead of ending the test program.
  if (::write(toProxy_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  auto answer = waitForEvent("^(ok|error)\\b", from, kProcessDeadline);
  return answer ? answer->line : "";
}

void ProxyProcess::readEvents(int fd) {
  std::string partial;
  char buffer[4096];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    partial.append(buffer, static_cast<std::size_t>(count));
    auto now = Clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    // After "ok 1\nfired", "ok 1" becomes an event and "fired" waits for its line end. Lines
    // completed by one read share its time.
    for (std::size_t lf; (lf = partial.find('\n')) != std::string::npos; partial.erase(0, lf + 1)) {
      events_.push_back({partial.substr(0, lf), now});
    }
    grew_.notify_all();
  }
  ::close(fd);
}

std::optional<ProxyProcess::Event> ProxyProcess::waitForEvent(const std::string& pattern, std::size_t from,
                                                              std::chrono::milliseconds wait) {
  std::regex wanted(pattern);
  std::unique_lock<std::mutex> hold(lock_);
  // Kept across wake-ups so that no event is searched twice. The predicate also runs before the
  // first sleep, so a line already there returns at once.
  std::size_t checked = from;
  std::optional<Event> found;
  grew_.wait_for(hold, wait, [&] {
    for (; checked < events_.size(); ++checked) {
      if (std::regex_search(events_[checked].line, wanted)) {
        // A copy, because the vector may move its elements once the lock is released.
        found = events_[checked];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<ProxyProcess::Event> ProxyProcess::findEvent(const std::string& pattern,
                                                           std::size_t from) const {
  std::regex wanted(pattern);
  std::lock_guard<std::mutex> hold(lock_);
  for (std::size_t i = from; i < events_.size(); ++i) {
    if (std::regex_search(events_[i].line, wanted)) return events_[i];
  }
  return std::nullopt;
}

std::size_t ProxyProcess::eventCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return events_.size();
}

std::string ProxyProcess::events() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::string all;
  for (const auto& event : events_) all += event.line + "\n";
  return all;
}

}  // namespace msntest
