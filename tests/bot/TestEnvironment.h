// Setting and removing environment variables in a test, on every platform.
// Windows has no setenv: _putenv_s changes both the C runtime's copy and
// the process's environment, which GetEnvironmentVariable reads; there an
// empty value removes the variable.
#pragma once

#include <cstdlib>
#include <string>

inline void setEnvironment(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name.c_str(), value.c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unsetEnvironment(const std::string& name) {
#if defined(_WIN32)
  _putenv_s(name.c_str(), "");  // an empty value removes the variable
#else
  unsetenv(name.c_str());
#endif
}
