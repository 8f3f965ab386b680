// Dynamic loading, process facts, time and sleep on POSIX systems.
#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "Platform.h"

namespace platform {

namespace {
// RTLD_NOW makes a library with an unresolved function fail in dlopen, not at its first call;
// RTLD_LOCAL keeps its symbols from satisfying libraries loaded later.
constexpr int kLoadFlags = RTLD_NOW | RTLD_LOCAL;
}

LibraryHandle loadLibraryFile(const std::string& path) {
  // An empty path would otherwise turn into "./" below.
  if (path.empty()) return nullptr;
  // dlopen searches for a name without a slash; "./" keeps it to that file.
  const std::string exact = path.find('/') == std::string::npos ? "./" + path : path;
  return dlopen(exact.c_str(), kLoadFlags);
}

// A name without a slash goes through the loader's search path here, unlike in loadLibraryFile.
LibraryHandle loadLibraryByName(const std::string& fileName) { return dlopen(fileName.c_str(), kLoadFlags); }

EntryPoint findEntryPoint(LibraryHandle library, const char* name) {
  void* address = dlsym(library, name);
  // POSIX guarantees that a dlsym result converts to a function pointer.
  return reinterpret_cast<EntryPoint>(address);
}

void unloadLibrary(LibraryHandle library) { dlclose(library); }

std::string executableDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return {};
    // readlink cuts a long path silently and adds no terminator, so a completely full buffer
    // counts as cut: 4096 bytes returned means another try with 8192.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(length));
      const auto slash = path.rfind('/');
      if (slash == std::string::npos) return {};
      // "/opt/bot/app" gives "/opt/bot"; "/app" gives "/", since an empty result means failure.
      return slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool setEnvironment(const char* name, const std::string& value) {
  // An empty value is refused with false and leaves the variable as it was.
  return !value.empty() && setenv(name, value.c_str(), 1) == 0;
}
std::optional<std::string> settingsFileBesideExecutable(const char*) { return std::nullopt; }

// A non-dumpable process leaves no core dump, and unprivileged processes of the same user cannot
// ptrace it.
void protectProcessMemory() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

// False also when stat fails, such as for a missing file.
bool readableByOthers(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return false;
  return (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

LocalTime localTime() {
  // localtime_r, unlike localtime, need not read TZ itself.
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (localtime_r(&now, &parts) == nullptr) return LocalTime{0, 0, 0};
  return LocalTime{parts.tm_hour, parts.tm_min, parts.tm_sec};
}

void sleepMilliseconds(unsigned milliseconds) {
  // 1500 ms becomes 1 s and 500,000,000 ns; nanosleep rejects a nanosecond part of a full second
  // or more.
  timespec remaining{static_cast<std::time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1'000'000L};
  // An interrupted nanosleep stores the unslept time in `remaining`, so a signal neither shortens
  // the sleep nor restarts it in full.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
