// The HTTPS client on libcurl: one easy handle in a multi handle of its own
// per request, driven on a helper thread, so cancel() can wake the wait at
// once (curl_multi_wakeup) instead of waiting out a timeout.
//
// libcurl is loaded at the first request, not linked: with the thirty-odd
// libraries behind it, it costs about 4 MB of resident memory, which a
// log-in without Passport (MD5) never needs.
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "HttpsClient.h"

namespace multichat::net {
namespace {

// The libcurl entry points used here, looked up once.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  // Variadic, so the compiler converts no argument to the type libcurl expects: numeric options
  // must be passed as long, hence 1L and 0L in perform() and the cast of the timeout.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  void (*easy_cleanup)(CURL*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Function is deduced from the table field passed in, so the untyped symbol is cast to exactly
// that field's signature. Nothing checks that the signature matches the library's.
template <typename Function>
bool lookUp(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// The loaded library, or null with `why` saying why not. Thread-safe; the
// library stays loaded for the life of the process.
const Curl* loadCurl(std::string& why) {
  // Written only while `loaded` is being initialised and merely read afterwards, so later callers
  // can copy it without a lock. A failure is remembered too: each later call returns null with the
  // same text, and loading is not tried again.
  static std::string error;
  static const Curl* const loaded = [&]() -> const Curl* {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = dlerror();
      error = std::string("cannot load libcurl: ") + (reason ? reason : "unknown reason");
      return nullptr;
    }
    // Static because its address is returned and kept by each Transfer, long after this lambda has
    // ended.
    static Curl curl;
    const bool found = lookUp(library, "curl_global_init", curl.global_init) &&
                       lookUp(library, "curl_easy_init", curl.easy_init) &&
                       lookUp(library, "curl_easy_setopt", curl.easy_setopt) &&
                       lookUp(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                       lookUp(library, "curl_easy_strerror", curl.easy_strerror) &&
                       lookUp(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                       lookUp(library, "curl_multi_init", curl.multi_init) &&
                       lookUp(library, "curl_multi_add_handle", curl.multi_add_handle) &&
                       lookUp(library, "curl_multi_remove_handle", curl.multi_remove_handle) &&
                       lookUp(library, "curl_multi_perform", curl.multi_perform) &&
                       lookUp(library, "curl_multi_poll", curl.multi_poll) &&
                       lookUp(library, "curl_multi_wakeup", curl.multi_wakeup) &&
                       lookUp(library, "curl_multi_info_read", curl.multi_info_read) &&
                       lookUp(library, "curl_multi_cleanup", curl.multi_cleanup) &&
                       lookUp(library, "curl_slist_append", curl.slist_append) &&
                       lookUp(library, "curl_slist_free_all", curl.slist_free_all);
    if (!found) {
      error = "cannot load libcurl: it lacks an entry point";
      return nullptr;
    }
    // Has to succeed before the other entry points are used. Being inside the static's
    // initialiser, it runs once even if several threads arrive together.
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      error = "cannot load libcurl: it would not start";
      return nullptr;
    }
    return &curl;
  }();
  why = error;
  return loaded;
}

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// What the two callbacks gather for one request. It lives on the stack of perform(), and only the
// helper thread touches it.
struct Received {
  msnp::HttpHeaders headers;
  // Summed over all responses of the transfer: a new status line clears `headers` but not this
  // count.
  std::size_t headerBytes = 0;
  std::size_t bodyBytes = 0;
};

// Strips blanks at both ends, and line endings at the back only: " /next\r\n" gives "/next". Text
// made up of nothing else gives an empty string.
std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return std::string(text);
}

// libcurl hands over one header line per call, not null-terminated, so its length comes from size
// * count. Returning any other number than that makes libcurl fail the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& received = *static_cast<Received*>(user);
  std::string_view line(data, size * count);
  received.headerBytes += line.size();
  if (received.headerBytes > kMaxHeaderBytes) return 0;  // aborts the transfer
  // Each response's status line starts its headers afresh.
  if (line.substr(0, 5) == "HTTP/") {
    received.headers.clear();
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    received.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return line.size();
}

std::size_t onBody(char*, std::size_t size, std::size_t count, void* user) {
  auto& received = *static_cast<Received*>(user);
  received.bodyBytes += size * count;  // the body is not needed, only bounded
  // Exactly 1048576 bytes still pass; one more returns 0, which libcurl treats as a write error,
  // and the request ends with an error instead of a status.
  return received.bodyBytes > kMaxBodyBytes ? 0 : size * count;
}

// Runs one request at a time. get() and cancel() belong on the io thread, perform() runs on the
// helper thread, and the result comes back through a handler posted to io_.
class CurlHttpsClient final : public HttpsClient {
 public:
  explicit CurlHttpsClient(asio::io_context& io) : io_(io) {}
  // The helper thread reaches io_ through `this`, so it must be joined before the members go. A
  // handler already posted holds only the Transfer and finds it cancelled.
  ~CurlHttpsClient() override { cancel(); }

  void get(msnp::HttpsRequest request, HttpsOptions options, Done done) override {
    // A new request replaces the previous one, whose `done` is then not called if it has not run
    // yet.
    cancel();
    std::string why;
    const Curl* curl = loadCurl(why);
    if (curl == nullptr) {
      // Posted rather than called here, so the caller never hears of a failure from inside its own
      // get().
      asio::post(io_, [done = std::move(done), why] { done({0, {}, why}); });
      return;
    }
    auto transfer = std::make_shared<Transfer>(*curl);
    // Created before the thread starts, so that cancel() has a handle to wake from the first
    // moment.
    transfer->multi = curl->multi_init();
    if (transfer->multi == nullptr) {
      asio::post(io_, [done = std::move(done)] { done({0, {}, "cannot start an HTTPS request"}); });
      return;
    }
    current_ = transfer;
    transfer->thread = std::thread([this, transfer, request = std::move(request),
                                    options = std::move(options), done = std::move(done)]() mutable {
      msnp::HttpsResponse response = perform(*transfer, request, options);
      asio::post(io_, [transfer, response = std::move(response), done = std::move(done)]() mutable {
        // Checked on the io thread, where cancel() also runs: a cancel that comes after the post
        // but before this handler still suppresses `done`.
        if (!transfer->cancelled) done(std::move(response));
      });
    });
  }

  void cancel() override {
    if (!current_) return;
    std::shared_ptr<Transfer> transfer = std::exchange(current_, nullptr);
    // Set before the wakeup: the other way round, the helper could wake, still see false and go
    // back to waiting. A wakeup sent while nobody is polling is kept for the next poll, so none is
    // lost.
    transfer->cancelled = true;
    transfer->curl.multi_wakeup(transfer->multi);
    if (transfer->thread.joinable()) transfer->thread.join();
  }

 private:
  struct Transfer {
    explicit Transfer(const Curl& library) : curl(library) {}
    const Curl& curl;
    std::atomic<bool> cancelled{false};
    CURLM* multi = nullptr;
    std::thread thread;
    // Runs when the last holder lets go, be it current_, the thread or the posted handler. By then
    // perform() has taken its easy handle out, as libcurl wants before the multi handle is freed.
    ~Transfer() {
      if (multi != nullptr) curl.multi_cleanup(multi);
    }
  };

  // Blocks the helper thread until the transfer ends or is cancelled. A failure leaves status 0
  // and no headers, with the reason in `error`.
  static msnp::HttpsResponse perform(Transfer& transfer, const msnp::HttpsRequest& request,
                                     const HttpsOptions& options) {
    const Curl& curl = transfer.curl;
    msnp::HttpsResponse response;
    CURL* easy = curl.easy_init();
    if (easy == nullptr) return {0, {}, "cannot start an HTTPS request"};
    Received received;
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
      headers = curl.slist_append(headers, (name + ": " + value).c_str());
    curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
    curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // the log-in code checks each redirect itself
    curl.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) curl.easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
    curl.easy_setopt(easy, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Covers the whole transfer, connecting included. The count is taken as milliseconds.
    curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count()));
    curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl.easy_setopt(easy, CURLOPT_HEADERDATA, &received);
    curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl.easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
#if LIBCURL_VERSION_NUM >= 0x075700
    curl.easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);  // a cancelled name lookup is not waited for
#endif
    curl.multi_add_handle(transfer.multi, easy);
    int running = 1;
    while (!transfer.cancelled) {
      // With a single easy handle, running == 0 means that this request has finished, well or
      // badly.
      if (curl.multi_perform(transfer.multi, &running) != CURLM_OK || running == 0) break;
      // Sleeps until there is socket activity, a wakeup or at most 1000 ms.
      curl.multi_poll(transfer.multi, nullptr, 0, 1000, nullptr);
    }
    // Stands when no completion message was queued, as after a cancel or a failed multi_perform.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    int queued = 0;
    while (CURLMsg* message = curl.multi_info_read(transfer.multi, &queued))
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    // Concerns the transfer, not the HTTP status: a 404 also arrives here as CURLE_OK, with status
    // 404 and an empty error.
    if (result == CURLE_OK) {
      long status = 0;
      curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      response.status = static_cast<int>(status);
      response.headers = std::move(received.headers);
    } else {
      // The buffer holds the more specific text when libcurl wrote one; otherwise the general text
      // for the code is used.
      response.error = error[0] != '\0' ? std::string(error) : curl.easy_strerror(result);
    }
    // The order matters: the easy handle leaves the multi handle before it is freed, and the
    // header list, which libcurl does not copy, goes after the handle that uses it.
    curl.multi_remove_handle(transfer.multi, easy);
    curl.easy_cleanup(easy);
    curl.slist_free_all(headers);
    return response;
  }

  asio::io_context& io_;
  // Stays set after a request has finished, until the next get(), cancel() or destruction joins
  // its thread; a std::thread destroyed while joinable would end the process.
  std::shared_ptr<Transfer> current_;  // io thread only
};

}  // namespace

// The client keeps a reference to `io`, which therefore has to outlive it.
std::unique_ptr<HttpsClient> makeHttpsClient(asio::io_context& io) {
  return std::make_unique<CurlHttpsClient>(io);
}

}  // namespace multichat::net
