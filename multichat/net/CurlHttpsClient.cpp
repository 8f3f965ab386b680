// The HTTPS client on libcurl: one easy handle in a multi handle of its own
// per request, driven on a helper thread, so cancel() can wake the wait at
// once (curl_multi_wakeup) instead of waiting out a timeout.
#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "HttpsClient.h"

namespace multichat::net {
namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct Received {
  msnp::HttpHeaders headers;
  std::size_t headerBytes = 0;
  std::size_t bodyBytes = 0;
};

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return std::string(text);
}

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
  return received.bodyBytes > kMaxBodyBytes ? 0 : size * count;
}

class CurlHttpsClient final : public HttpsClient {
 public:
  explicit CurlHttpsClient(asio::io_context& io) : io_(io) {}
  ~CurlHttpsClient() override { cancel(); }

  void get(msnp::HttpsRequest request, HttpsOptions options, Done done) override {
    cancel();
    auto transfer = std::make_shared<Transfer>();
    transfer->multi = curl_multi_init();
    if (transfer->multi == nullptr) {
      asio::post(io_, [done = std::move(done)] { done({0, {}, "cannot start an HTTPS request"}); });
      return;
    }
    current_ = transfer;
    transfer->thread = std::thread([this, transfer, request = std::move(request),
                                    options = std::move(options), done = std::move(done)]() mutable {
      msnp::HttpsResponse response = perform(*transfer, request, options);
      asio::post(io_, [transfer, response = std::move(response), done = std::move(done)]() mutable {
        if (!transfer->cancelled) done(std::move(response));
      });
    });
  }

  void cancel() override {
    if (!current_) return;
    std::shared_ptr<Transfer> transfer = std::exchange(current_, nullptr);
    transfer->cancelled = true;
    curl_multi_wakeup(transfer->multi);
    if (transfer->thread.joinable()) transfer->thread.join();
  }

 private:
  struct Transfer {
    std::atomic<bool> cancelled{false};
    CURLM* multi = nullptr;
    std::thread thread;
    ~Transfer() {
      if (multi != nullptr) curl_multi_cleanup(multi);
    }
  };

  static msnp::HttpsResponse perform(Transfer& transfer, const msnp::HttpsRequest& request,
                                     const HttpsOptions& options) {
    msnp::HttpsResponse response;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return {0, {}, "cannot start an HTTPS request"};
    Received received;
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // the log-in code checks each redirect itself
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &received);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
#if LIBCURL_VERSION_NUM >= 0x075700
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);  // a cancelled name lookup is not waited for
#endif
    curl_multi_add_handle(transfer.multi, easy);
    int running = 1;
    while (!transfer.cancelled) {
      if (curl_multi_perform(transfer.multi, &running) != CURLM_OK || running == 0) break;
      curl_multi_poll(transfer.multi, nullptr, 0, 1000, nullptr);
    }
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(transfer.multi, &queued))
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      response.status = static_cast<int>(status);
      response.headers = std::move(received.headers);
    } else {
      response.error = error[0] != '\0' ? std::string(error) : curl_easy_strerror(result);
    }
    curl_multi_remove_handle(transfer.multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    return response;
  }

  asio::io_context& io_;
  std::shared_ptr<Transfer> current_;  // io thread only
};

}  // namespace

std::unique_ptr<HttpsClient> makeHttpsClient(asio::io_context& io) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<CurlHttpsClient>(io);
}

}  // namespace multichat::net
