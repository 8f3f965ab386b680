// Where the build put the program under test and the fake library variants.
#pragma once

#include <string>

inline std::string fakeLibraryDirectory(const std::string& variant) {
  return std::string(FAKE_MULTICHAT_ROOT) + "/" + variant;
}
inline std::string fakeLibrary(const std::string& variant) {
  return fakeLibraryDirectory(variant) + "/libMultiChat.so";
}
inline const char* replybotExecutable() { return REPLYBOT_EXECUTABLE; }
