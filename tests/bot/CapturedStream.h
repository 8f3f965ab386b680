// A stream standing in for the console in a test: what is written to it is
// read back with `take`. It is a file, as open_memstream exists on POSIX
// systems only, opened in binary mode, so the bytes read back are exactly
// the ones written.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

#include "TempDir.h"

class CapturedStream {
 public:
  CapturedStream() : stream_(std::fopen(dir_.file("stream").c_str(), "w+b")) {}
  ~CapturedStream() {
    if (stream_ != nullptr) std::fclose(stream_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  std::FILE* stream() const { return stream_; }

  // Everything written since the last call.
  std::string take() {
    std::fflush(stream_);
    const std::string all = readFile(dir_.file("stream"));
    const std::string fresh = all.substr(std::min(taken_, all.size()));
    taken_ = all.size();
    return fresh;
  }

 private:
  TempDir dir_;
  std::FILE* stream_;
  std::size_t taken_ = 0;
};
