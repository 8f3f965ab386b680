// Dynamic loading, process facts, time and sleep on Windows.
//
// Loading never consults the current directory or PATH: a library planted
// there would run with the operator's rights. A file is loaded by its full
// path, and the libraries it needs come from its own directory, the
// executable's and the system directories; a name is looked for in the
// executable's directory and the system directories only. (The
// LOAD_LIBRARY_SEARCH_ flags need Windows 8, or Windows 7 with update
// KB2533623.) Any thread, except as Platform.h says.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "Platform.h"

namespace platform {

namespace {

// No "cannot find" or "bad image" dialog box for a failed load: a null
// handle is the whole answer.
class QuietLoadErrors {
 public:
  QuietLoadErrors() { SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_); }
  ~QuietLoadErrors() { SetThreadErrorMode(previous_, nullptr); }
  QuietLoadErrors(const QuietLoadErrors&) = delete;
  QuietLoadErrors& operator=(const QuietLoadErrors&) = delete;

 private:
  DWORD previous_ = 0;
};

std::string fullPath(const std::string& path) {
  std::string buffer(MAX_PATH, '\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameA(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);  // the size needed, terminator included
  }
}

}  // namespace

LibraryHandle loadLibraryFile(const std::string& path) {
  if (path.empty()) return nullptr;
  std::string native = path;
  std::replace(native.begin(), native.end(), '/', '\\');
  // A name without a directory, or a relative path, would be searched for
  // along the search path: the full path keeps it to that one file.
  const std::string exact = fullPath(native);
  if (exact.empty()) return nullptr;
  QuietLoadErrors quiet;
  return LoadLibraryExA(exact.c_str(), nullptr,
                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

LibraryHandle loadLibraryByName(const std::string& fileName) {
  if (fileName.empty()) return nullptr;
  QuietLoadErrors quiet;
  return LoadLibraryExA(fileName.c_str(), nullptr,
                        LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

EntryPoint findEntryPoint(LibraryHandle library, const char* name) {
  // void (*)() stands for any function type; the caller casts it back to
  // the entry point's real type.
  return reinterpret_cast<EntryPoint>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void unloadLibrary(LibraryHandle library) { FreeLibrary(static_cast<HMODULE>(library)); }

std::string executableDirectory() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);  // cut short: try a larger buffer
  }
  const auto separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return {};
  // "C:" for a file in a drive's root, which the caller's "/" completes.
  return path.substr(0, separator);
}

std::optional<std::string> environment(const char* name) {
  // The size needed includes the terminator, so 0 means not set.
  DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
  while (size != 0) {
    std::string value(size, '\0');
    const DWORD length = GetEnvironmentVariableA(name, value.data(), size);
    if (length < size) {
      value.resize(length);
      return value;
    }
    size = length;  // it grew meanwhile
  }
  return std::nullopt;
}

// _putenv_s changes the C runtime's copy of the environment, which getenv
// reads, and the process's, which GetEnvironmentVariable reads and new
// processes inherit; SetEnvironmentVariable would change the second only.
// The messaging library's getenv sees the change: MinGW builds, -static
// ones too, take the C runtime from one system DLL (msvcrt.dll), so the
// executable and the library share its one copy.
bool setEnvironment(const char* name, const std::string& value) {
  return !value.empty() && _putenv_s(name, value.c_str()) == 0;
}

std::optional<std::string> settingsFileBesideExecutable(const char* fileName) {
  const std::string directory = executableDirectory();
  if (directory.empty()) return std::nullopt;
  std::string path = directory + "\\" + fileName;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return std::nullopt;
  return path;
}

// Windows has no such switch (a process's memory is open to its own user
// and the administrators only), and a file's rights are an access list that
// "group or others" does not describe, so nothing is told.
void protectProcessMemory() {}

bool readableByOthers(const std::string&) { return false; }

LocalTime localTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return LocalTime{now.wHour, now.wMinute, now.wSecond};
}

void sleepMilliseconds(unsigned milliseconds) {
  // INFINITE is not a duration.
  Sleep(std::min<DWORD>(milliseconds, INFINITE - 1));
}

}  // namespace platform
