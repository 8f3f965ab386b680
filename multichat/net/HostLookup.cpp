#include "HostLookup.h"

#include <system_error>
#include <thread>
#include <utility>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace multichat::net {
namespace {

// An address inside this module names it.
char moduleMarker;

}  // namespace

void keepModuleLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(_WIN32)
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&moduleMarker), &self);
#else
    Dl_info info{};
    // Linked into a program rather than a library, this finds the program,
    // which stays loaded anyway; a failure leaves things as they were.
    if (dladdr(&moduleMarker, &info) != 0 && info.dli_fname != nullptr)
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
#endif
  });
}

Endpoints systemResolve(const std::string& host, std::uint16_t port, asio::error_code& error) {
  asio::io_context io;  // a synchronous resolve runs on the calling thread
  asio::ip::tcp::resolver resolver(io);
  Endpoints endpoints;
  for (const auto& entry : resolver.resolve(host, std::to_string(port), error))
    endpoints.push_back(entry.endpoint());
  return endpoints;
}

LookupGate::LookupGate(asio::io_context& io, Resolve resolve) : resolve_(std::move(resolve)), io_(&io) {}

void LookupGate::lookup(std::string host, std::uint16_t port, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (io_ == nullptr) return;
    if (running_ >= kMaxLookups) {
      asio::post(*io_, [done = std::move(done)] {
        done(std::make_error_code(std::errc::resource_unavailable_try_again), {});
      });
      return;
    }
    ++running_;
  }
  keepModuleLoaded();
  try {
    std::thread([gate = shared_from_this(), host = std::move(host), port, done]() mutable {
      asio::error_code error;
      Endpoints endpoints = gate->resolve_(host, port, error);
      gate->finish(error, std::move(endpoints), std::move(done));
    }).detach();
  } catch (const std::system_error& failure) {  // no thread to be had
    finish(failure.code(), {}, std::move(done));
  }
}

void LookupGate::finish(const asio::error_code& error, Endpoints endpoints, Done done) {
  std::lock_guard lock(mutex_);
  --running_;
  // Posted under the lock, so close() cannot return while it is under way.
  if (io_ == nullptr) return;
  asio::post(*io_,
             [error, endpoints = std::move(endpoints), done = std::move(done)] { done(error, endpoints); });
}

void LookupGate::close() {
  std::lock_guard lock(mutex_);
  io_ = nullptr;
}

}  // namespace multichat::net
