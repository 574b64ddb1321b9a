// The libcurl transport: one easy handle on a multi handle of its own per
// attempt, https only, certificates verified, a time-out that bounds connecting
// and every wait for data, and a cancel that ends any wait at once.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "poolsift/errors.hpp"
#include "poolsift/transport.hpp"

namespace poolsift {
namespace {

constexpr long MAX_REDIRECTS = 10;

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// The easy handle's place on the multi handle. Taking it off halts the
// transfer; one that had not finished has its connection closed.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  ~Attached() { curl_multi_remove_handle(multi_, easy_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

void global_init() {
  // curl_global_init is not thread-safe itself; run it once for the process and
  // never clean up, since other threads may still hold handles at exit.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw OSError("libcurl failed to initialise");
  });
}

void append(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw OSError("out of memory building a request");
  (void)list.release();  // curl_slist_append returns the same head once a list exists
  list.reset(grown);
}

// Host part of a URL for messages; the whole URL when it does not parse.
std::string host_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr)
    return url;
  std::unique_ptr<char, CurlTextDeleter> host(raw);
  return host.get();
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// State of one attempt, shared with libcurl's callbacks.
struct Exchange {
  using Clock = std::chrono::steady_clock;

  HttpReply reply;
  std::chrono::milliseconds stall_limit{0};
  Clock::time_point last_data{};
  bool connected = false;
  bool too_big = false;

  void saw_data() { last_data = Clock::now(); }
};
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex.saw_data();
  const std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response starts (after a redirect or an interim 1xx): only the
    // final response's headers and body are kept.
    ex.reply.headers.clear();
    ex.reply.body.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // the blank line ending the block
  ex.reply.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex.saw_data();
  if (n > MAX_BODY_BYTES - ex.reply.body.size()) {
    ex.too_big = true;
    return 0;  // anything short of n aborts the transfer with CURLE_WRITE_ERROR
  }
  ex.reply.body.append(data, n);
  return n;
}

// libcurl has no "time-out per wait for data" of its own (LOW_SPEED_TIME works
// in whole seconds), so the transfer loop measures the silence since the last
// byte once the connection is up, and gives up when it exceeds the request's
// time-out; connecting is bounded by CURLOPT_CONNECTTIMEOUT_MS. The result is
// how long the loop may wait for the network now, or nothing once it stalled.
std::optional<std::chrono::milliseconds> patience(Exchange& ex, CURL* handle) {
  const auto now = Exchange::Clock::now();
  if (!ex.connected) {
    curl_off_t handshake = 0;
    if (curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &handshake) != CURLE_OK ||
        handshake <= 0)
      return std::chrono::milliseconds(1000);  // libcurl's own connect timer wakes it sooner
    ex.connected = true;
    ex.last_data = now;
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(ex.last_data + ex.stall_limit - now);
  if (left.count() < 0) return std::nullopt;
  return std::max(left, std::chrono::milliseconds(1));
}

// Failures before any reply could arrive: the address, the connection, TLS,
// and where redirects led.
bool before_reply(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // no overall limit is set, so only the connect time-out
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions options) : options_(std::move(options)) { global_init(); }

  HttpReply send(const HttpRequest& request) override {
    const std::string host = host_of(request.url);
    Easy easy(curl_easy_init());
    if (!easy) throw OSError("libcurl could not create a handle for " + host);
    CURL* h = easy.get();

    List headers;
    for (const auto& [name, value] : request.headers) append(headers, name + ": " + value);
    List connect_to;
    for (const auto& entry : options_.connect_to) append(connect_to, entry);

    Exchange ex;
    // A time-out that is not a positive number falls back to the usual 20 s; a
    // huge one is capped at a day so the conversion to milliseconds stays in range.
    constexpr double MAX_TIMEOUT = 86400.0;
    const double timeout = request.timeout > 0 && std::isfinite(request.timeout)
                               ? std::min(request.timeout, MAX_TIMEOUT)
                               : 20.0;
    const auto timeout_ms = static_cast<long>(std::ceil(timeout * 1000.0));
    ex.stall_limit = std::chrono::milliseconds(timeout_ms);
    char error_text[CURL_ERROR_SIZE] = {};

    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) {
      // Only the given authority: neither the built-in bundle nor the certificate folder.
      set(CURLOPT_CAINFO, options_.ca_file.c_str());
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (connect_to) set(CURLOPT_CONNECT_TO, connect_to.get());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
    set(CURLOPT_ERRORBUFFER, static_cast<char*>(error_text));
    if (!ok) throw OSError("libcurl refused the options for a request to " + host);

    const CancelFlag* cancel = request.cancel;
    if (cancel != nullptr && cancel->is_set()) throw CancelledError("cancelled");
    Multi multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK)
      throw OSError("libcurl could not create a handle for " + host);
    const Attached attached(multi.get(), h);
    // A cancel interrupts curl_multi_poll from the cancelling thread; the loop
    // then sees the flag. The waker goes before the multi handle does.
    std::optional<CancelFlag::Waker> waker;
    if (cancel != nullptr) waker.emplace(*cancel, [m = multi.get()] { curl_multi_wakeup(m); });

    CURLcode code = CURLE_OK;
    bool stalled = false;
    for (;;) {
      if (cancel != nullptr && cancel->is_set()) throw CancelledError("cancelled");
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
        throw OSError("transfer from " + host + " broke: libcurl's multi interface failed");
      if (running == 0) {
        int left = 0;
        const CURLMsg* message = curl_multi_info_read(multi.get(), &left);
        if (message != nullptr && message->msg == CURLMSG_DONE) code = message->data.result;
        break;
      }
      const std::optional<std::chrono::milliseconds> wait = patience(ex, h);
      if (!wait) {
        stalled = true;
        break;
      }
      const auto ms = static_cast<int>(std::min<long long>(wait->count(), INT_MAX));
      if (curl_multi_poll(multi.get(), nullptr, 0, ms, nullptr) != CURLM_OK)
        throw OSError("transfer from " + host + " broke: libcurl could not wait for data");
    }
    if (code == CURLE_OK && !stalled) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      ex.reply.status = static_cast<int>(status);
      return std::move(ex.reply);
    }

    // A failure that crossed a cancel is the cancel's, and so not recorded as a failure.
    if (cancel != nullptr && cancel->is_set()) throw CancelledError("cancelled");
    if (stalled)
      throw TimeoutError("timed out after " + std::to_string(timeout_ms) +
                         " ms waiting for data from " + host);
    const std::string detail =
        error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
    if (ex.too_big)
      throw OSError("reply from " + host + " is larger than " + std::to_string(MAX_BODY_BYTES) +
                    " bytes");
    if (code == CURLE_TOO_MANY_REDIRECTS)
      throw URLError("more than " + std::to_string(MAX_REDIRECTS) + " redirects from " + host);
    if (code == CURLE_UNSUPPORTED_PROTOCOL)
      throw URLError("request to " + host + " refused: only https is allowed (" + detail + ")");
    if (before_reply(code)) throw URLError("no reply from " + host + ": " + detail);
    throw OSError("transfer from " + host + " broke: " + detail);
  }

 private:
  const CurlOptions options_;
};

}  // namespace

std::shared_ptr<Transport> curl_transport(CurlOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

std::shared_ptr<Transport> default_transport() { return curl_transport(); }

}  // namespace poolsift
