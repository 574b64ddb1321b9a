// The libcurl transport: one easy handle per attempt, https only, certificates
// verified, and a time-out that bounds connecting and every wait for data.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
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
using List = std::unique_ptr<curl_slist, ListDeleter>;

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
  bool stalled = false;
  bool too_big = false;
  CURL* handle = nullptr;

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
// in whole seconds), so the progress callback measures the silence since the
// last byte and aborts once it exceeds the request's time-out. Connecting is
// bounded separately by CURLOPT_CONNECTTIMEOUT_MS.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  const auto now = Exchange::Clock::now();
  if (!ex.connected) {
    curl_off_t handshake = 0;
    if (curl_easy_getinfo(ex.handle, CURLINFO_APPCONNECT_TIME_T, &handshake) != CURLE_OK ||
        handshake <= 0)
      return 0;
    ex.connected = true;
    ex.last_data = now;
    return 0;
  }
  if (now - ex.last_data > ex.stall_limit) {
    ex.stalled = true;
    return 1;
  }
  return 0;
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
    ex.handle = h;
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
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&ex));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_ERRORBUFFER, static_cast<char*>(error_text));
    if (!ok) throw OSError("libcurl refused the options for a request to " + host);

    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      ex.reply.status = static_cast<int>(status);
      return std::move(ex.reply);
    }

    const std::string detail =
        error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
    if (ex.stalled)
      throw TimeoutError("timed out after " + std::to_string(timeout_ms) +
                         " ms waiting for data from " + host);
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
