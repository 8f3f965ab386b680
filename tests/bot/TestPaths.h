// Where the build put the program under test, the real library and the
// fake library variants.
// On Windows they are found from the test executable's own directory, which
// holds replybot.exe too, so no path of the build machine is baked in.
#pragma once

#include <filesystem>
#include <string>

#include "MessagerInterface.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

inline std::filesystem::path testExecutableDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path).parent_path();
    }
    path.resize(path.size() * 2);
  }
}
inline std::string fakeLibraryDirectory(const std::string& variant) {
  return (testExecutableDirectory() / FAKE_MULTICHAT_RELATIVE / variant).lexically_normal().string();
}
inline std::string replybotExecutable() { return (testExecutableDirectory() / "replybot.exe").string(); }
#else
inline std::string fakeLibraryDirectory(const std::string& variant) {
  return std::string(FAKE_MULTICHAT_ROOT) + "/" + variant;
}
inline std::string replybotExecutable() { return REPLYBOT_EXECUTABLE; }
#endif

// The real messaging library, which the build puts beside the program.
inline std::string realLibrary() {
  return (std::filesystem::path(replybotExecutable()).parent_path() / multichat::exports::kLibraryFile)
      .string();
}

inline std::string fakeLibrary(const std::string& variant) {
  return (std::filesystem::path(fakeLibraryDirectory(variant)) / multichat::exports::kLibraryFile).string();
}
