// The HTTP(S) client on WinHTTP in its asynchronous mode: WinHTTP's own
// threads carry each request and call back, so nothing blocks the io
// thread, and cancel() only closes handles, returning at once even where a
// call in progress would not notice the close. The deadline is an Asio
// timer on the io thread rather than WinHTTP's timeouts, which wine ignores.
//
// Ownership: the client owns the current Transfer. A Transfer also holds
// itself (`self_`) from when its request handle has our callback until that
// handle's HANDLE_CLOSING, WinHTTP's last call about it, so a callback never
// finds it gone. Callbacks (WinHTTP threads) and the io thread share the
// mutex-guarded part. WinHTTP calls back after a handle is closed, and
// reuses handle values at once, so a callback calls WinHTTP only while
// holding the mutex and finding the handle still open, and handles are
// closed holding it; the mutex is recursive because WinHTTP may call back
// on the calling thread.
#include "HttpsClient.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winhttp.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "HostLookup.h"

namespace multichat::net {
namespace {

std::wstring widened(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrowed(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr,
                      nullptr);
  return narrow;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// WinHTTP's raw headers: the status line, then one "Name: value" a line.
msnp::HttpHeaders parseRawHeaders(std::string_view raw) {
  msnp::HttpHeaders headers;
  bool statusLine = true;
  while (!raw.empty()) {
    const std::size_t end = raw.find("\r\n");
    const std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 2);
    if (std::exchange(statusLine, false)) continue;
    if (std::size_t colon = line.find(':'); colon != std::string_view::npos)
      headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return headers;
}

std::string describeError(DWORD code) {
  std::string what;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      what = "timed out";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      what = "the server's name has no address";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      what = "cannot connect";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      what = "the connection was reset";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
      what = "the server's certificate was not accepted";
      break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:  // wine's answer to an untrusted certificate too
      what = "no secure connection could be made";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      what = "not an HTTP response";
      break;
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      what = "the response's headers are too long";
      break;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      what = "cancelled";
      break;
    default:
      what = "failed";
      break;
  }
  return "WinHTTP error " + std::to_string(code) + ": " + what;
}

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(asio::io_context& io, HttpsClient::Done done) : io_(&io), done_(std::move(done)) {}

  // Opens the handles and sends the request. io thread.
  void start(const msnp::HttpsRequest& request) {
    const auto address = msnp::parseWebAddress(request.url);
    if (!address) return finish({0, {}, "not an http(s) address"});
    HINTERNET session = WinHttpOpen(L"MultiChat", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session == nullptr) return fail(GetLastError());
    keep(session, session_);
    std::string host = address->host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const INTERNET_PORT port =
        address->port.empty() ? (address->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT)
                              : static_cast<INTERNET_PORT>(std::stoul(address->port));
    HINTERNET connect = WinHttpConnect(session, widened(host).c_str(), port, 0);
    if (connect == nullptr) return fail(GetLastError());
    keep(connect, connect_);
    // The address is sent as the log-in code built it, already escaped.
    const DWORD flags = (address->secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                        WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    HINTERNET handle = WinHttpOpenRequest(connect, L"GET", widened(address->path).c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (handle == nullptr) return fail(GetLastError());
    keep(handle, request_);
    // The log-in code follows each redirect itself, after checking it.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
      return fail(GetLastError());
    if (WinHttpSetStatusCallback(handle, &Transfer::onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK)
      return fail(GetLastError());
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context))
      return fail(GetLastError());
    {
      std::lock_guard lock(mutex_);
      self_ = shared_from_this();  // released at the handle's HANDLE_CLOSING
    }
    std::wstring headers;
    for (const auto& [name, value] : request.headers) headers += widened(name + ": " + value + "\r\n");
    if (!WinHttpSendRequest(handle, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0,
                            context))
      fail(GetLastError());
  }

  // Ends the request with `response` unless it has ended already; from any
  // thread. `done` is posted to the io thread.
  void finish(msnp::HttpsResponse response) {
    {
      std::lock_guard lock(mutex_);
      if (io_ != nullptr) {
        asio::post(*io_, [self = shared_from_this(), done = std::move(done_),
                          response = std::move(response)]() mutable {
          if (!self->cancelled_) done(std::move(response));
        });
        io_ = nullptr;
      }
    }
    closeHandles();
  }

  // No `done` after this. io thread.
  void cancel() {
    cancelled_ = true;
    HttpsClient::Done dropped;
    {
      std::lock_guard lock(mutex_);
      io_ = nullptr;
      dropped = std::move(done_);
    }
    closeHandles();
  }

 private:
  void fail(DWORD code) { finish({0, {}, describeError(code)}); }

  void keep(HINTERNET handle, HINTERNET& slot) {
    std::lock_guard lock(mutex_);
    slot = handle;
  }

  void closeHandles() {
    std::lock_guard lock(mutex_);
    for (HINTERNET* handle : {&request_, &connect_, &session_})
      if (*handle != nullptr) WinHttpCloseHandle(std::exchange(*handle, nullptr));
  }

  static msnp::HttpsResponse readResponse(HINTERNET handle) {
    msnp::HttpsResponse response;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return {0, {}, describeError(GetLastError())};
    size = 0;
    WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                             &size, WINHTTP_NO_HEADER_INDEX))
      return {0, {}, describeError(GetLastError())};
    raw.resize(size / sizeof(wchar_t));
    response.status = static_cast<int>(status);
    response.headers = parseRawHeaders(narrowed(raw));
    return response;
  }

  static void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
    auto* transfer = reinterpret_cast<Transfer*>(context);
    if (transfer == nullptr) return;
    std::shared_ptr<Transfer> alive;  // declared first, so released after the lock
    std::lock_guard lock(transfer->mutex_);
    alive = status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING ? std::move(transfer->self_) : transfer->self_;
    if (!alive || status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) return;
    // Closed already: the value may name another request's handle by now.
    if (alive->request_ != handle) return;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        if (!WinHttpReceiveResponse(handle, nullptr)) alive->fail(GetLastError());
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        // The status and headers are all the log-in reads; the body is left.
        alive->finish(readResponse(handle));
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        alive->fail(static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError);
        break;
      default:
        break;
    }
  }

  bool cancelled_ = false;  // io thread only
  std::recursive_mutex mutex_;
  asio::io_context* io_;  // guarded by mutex_; null once ended or cancelled
  HttpsClient::Done done_;
  HINTERNET session_ = nullptr, connect_ = nullptr, request_ = nullptr;  // guarded by mutex_
  std::shared_ptr<Transfer> self_;                                       // guarded by mutex_
};

class WinHttpsClient final : public HttpsClient {
 public:
  explicit WinHttpsClient(asio::io_context& io) : io_(io), timer_(io) {}
  ~WinHttpsClient() override { cancel(); }

  void get(msnp::HttpsRequest request, HttpsOptions options, Done done) override {
    cancel();
    // WinHTTP calls back into this module after unInit has returned (a
    // closed request's last callback).
    keepModuleLoaded();
    current_ = std::make_shared<Transfer>(io_, std::move(done));
    if (!options.caFile.empty()) {
      // Trusting the system's store instead would trust more than was asked.
      return current_->finish({0,
                               {},
                               "a CA file (MULTICHAT_CA_FILE) cannot be used on Windows: WinHTTP trusts the "
                               "system's certificate store only"});
    }
    timer_.expires_after(options.deadline);
    timer_.async_wait(
        [transfer = std::weak_ptr(current_), deadline = options.deadline](const asio::error_code& error) {
          if (error) return;
          if (auto expired = transfer.lock())
            expired->finish({0, {}, "no response within " + std::to_string(deadline.count()) + " ms"});
        });
    current_->start(request);
  }

  void cancel() override {
    timer_.cancel();
    if (current_) std::exchange(current_, nullptr)->cancel();
  }

 private:
  asio::io_context& io_;
  asio::steady_timer timer_;           // the current request's deadline
  std::shared_ptr<Transfer> current_;  // io thread only
};

}  // namespace

std::unique_ptr<HttpsClient> makeHttpsClient(asio::io_context& io) {
  return std::make_unique<WinHttpsClient>(io);
}

}  // namespace multichat::net
