// Host-name lookups that nothing has to wait for.
//
// The system's lookup (getaddrinfo underneath) cannot be cancelled, and
// Asio's resolver waits for one in progress when its io_context shuts
// down, so unInit would hang for as long as a name server keeps silent.
// Here each lookup runs on a detached helper thread of its own that holds
// only its inputs and a shared_ptr to the LookupGate; the result is posted
// to the io thread only while the gate is open. The owner closes the gate
// before its io_context goes away: a lookup still running then finishes on
// its own, its result dropped, and nothing it touches has gone.
//
// Bounds: at most kMaxLookups run at once; past that a lookup fails at
// once (a name server that never answers cannot make us start threads
// without end: log-ins are retried, and each retry would start another).
//
// Threads: lookup() from the io thread that runs `io`; close() from any
// thread. Each `done` runs on the io thread, or never; it is destroyed on
// the helper thread when the gate was closed first, so it must hold
// nothing that needs the io thread to be destroyed (a weak_ptr, not the
// connection itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsioConfig.h"

namespace multichat::net {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// A blocking lookup of `host` for `port`, run on a helper thread; sets
// `error` when there is no address. Injectable, so tests can make one hang.
using Resolve =
    std::function<Endpoints(const std::string& host, std::uint16_t port, asio::error_code& error)>;

// The system's lookup, through a resolver and an io_context of its own.
Endpoints systemResolve(const std::string& host, std::uint16_t port, asio::error_code& error);

class LookupGate : public std::enable_shared_from_this<LookupGate> {
 public:
  static constexpr std::size_t kMaxLookups = 4;
  using Done = std::function<void(const asio::error_code& error, const Endpoints& endpoints)>;

  LookupGate(asio::io_context& io, Resolve resolve);

  void lookup(std::string host, std::uint16_t port, Done done);
  // No `done` is posted after this returns.
  void close();

 private:
  void finish(const asio::error_code& error, Endpoints endpoints, Done done);

  const Resolve resolve_;
  std::mutex mutex_;
  asio::io_context* io_;     // guarded by mutex_; null once closed
  std::size_t running_ = 0;  // guarded by mutex_
};

// Keeps this library loaded until the process ends, from the first call on:
// a thread of ours (a host-name lookup's) or of the system's (a WinHTTP
// callback) may outlive unInit, and would return into unmapped code if the
// host then unloaded the library.
void keepModuleLoaded();

}  // namespace multichat::net
