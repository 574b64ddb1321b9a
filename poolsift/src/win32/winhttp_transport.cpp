// The Windows transport over WinHTTP: the system's proxy settings and
// certificate store, one session per attempt.
//
// The session is asynchronous so that a cancel can end the attempt at once and
// safely. The scanning thread starts each call and waits for its completion or
// for the cancel; on a cancel it closes the request handle itself, so no handle
// is ever closed under a call that another thread is making (WinHTTP gives no
// way to do that safely with synchronous calls). What WinHTTP may still touch
// after that (the callback's state, the read buffer) lives in a Pending object
// that WinHTTP holds until the handle's last callback.
#include <shlwapi.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cwctype>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "poolsift/errors.hpp"
#include "poolsift/transport.hpp"
#include "win32/wide_text.hpp"

namespace poolsift {
namespace {

using detail::narrow;
using detail::widen;

// WinHTTP would follow redirects itself, but only its https-to-http rule can be
// set; following them here lets every hop be held to https.
constexpr int MAX_REDIRECTS = 10;

struct InternetCloser {
  void operator()(HINTERNET handle) const noexcept { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

std::string describe(DWORD code) {
  wchar_t* text = nullptr;
  // WinHTTP's own codes (12000 and up) have their texts in winhttp.dll.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE;
  const DWORD length = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0,
                                      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length != 0 && text != nullptr) {
    message = narrow(std::wstring_view(text, length));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
      message.pop_back();
    }
  }
  LocalFree(text);
  if (message.empty()) message = "error";
  return message + " (WinHTTP error " + std::to_string(code) + ")";
}

std::string failure(const std::string& url, DWORD code) { return url + ": " + describe(code); }

// No reply arrived: name resolution, refused or timed-out connection, TLS.
[[noreturn]] void throw_no_reply(const std::string& url, DWORD code) {
  throw URLError(failure(url, code));
}

// A reply was awaited or under way and did not come through. Wine reports a
// stalled receive with the socket's own time-out code.
[[noreturn]] void throw_broken_reply(const std::string& url, DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT || code == ERROR_TIMEOUT) {
    throw TimeoutError(failure(url, code));
  }
  throw OSError(failure(url, code));
}

int milliseconds(double seconds) {
  if (!(seconds > 0.0)) return 1;
  const double ms = std::ceil(seconds * 1000.0);
  return ms >= static_cast<double>(INT_MAX) ? INT_MAX : std::max(1, static_cast<int>(ms));
}

// What the status callback of one request handle tells the thread that drives
// the attempt: whether the call under way has completed, and how.
struct Pending {
  static constexpr std::size_t READ_SIZE = 64 * 1024;

  std::mutex mutex;
  std::condition_variable changed;
  bool completed = false;
  DWORD error = 0;  // of the completed call; 0 when it succeeded
  DWORD bytes = 0;  // what DATA_AVAILABLE or READ_COMPLETE reported
  bool cancelled = false;
  std::vector<char> buffer = std::vector<char>(READ_SIZE);  // WinHttpReadData writes here
};
using Share = std::shared_ptr<Pending>;  // the request handle's context points at one

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  if (context == 0) return;  // the session and connection handles carry none
  auto* share = reinterpret_cast<Share*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    const std::unique_ptr<Share> last(share);  // the handle's last callback: WinHTTP lets go
    return;
  }
  DWORD error = 0;
  DWORD bytes = 0;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      bytes = *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      if (error == 0) error = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;
  }
  Pending& pending = **share;
  {
    std::lock_guard lock(pending.mutex);
    pending.completed = true;
    pending.error = error;
    pending.bytes = bytes;
  }
  pending.changed.notify_all();
}

// Starts one call on the request and waits until it completes: 0 or the
// failure's code. A cancel ends the wait with CancelledError; the caller's
// handles then close on the way out, which aborts the call.
DWORD complete(Pending& pending, const std::function<BOOL()>& start) {
  {
    std::lock_guard lock(pending.mutex);
    if (pending.cancelled) throw CancelledError("cancelled");
    pending.completed = false;  // before the start: the completion may come at once
  }
  if (!start()) {
    const DWORD code = GetLastError();
    std::lock_guard lock(pending.mutex);
    if (pending.cancelled) throw CancelledError("cancelled");  // a failure that crossed a cancel
    return code;
  }
  std::unique_lock lock(pending.mutex);
  pending.changed.wait(lock, [&] { return pending.completed || pending.cancelled; });
  if (pending.cancelled) throw CancelledError("cancelled");
  return pending.error;
}

Internet open_session() {
  constexpr DWORD ASYNC = WINHTTP_FLAG_ASYNC;
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, ASYNC);
  // Windows before 8.1 knows only the proxy configured for WinHTTP itself.
  if (session == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, ASYNC);
  }
  if (session == nullptr) throw OSError("WinHTTP session: " + describe(GetLastError()));
  Internet owned(session);
  // Connections and requests take the callback from their session.
  constexpr DWORD EVENTS = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES;
  if (WinHttpSetStatusCallback(session, &on_status, EVENTS, 0) == WINHTTP_INVALID_STATUS_CALLBACK)
    throw OSError("WinHTTP status callback: " + describe(GetLastError()));
  return owned;
}

struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
  bool secure = false;
};

Target crack(const std::wstring& url, const std::string& shown) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    throw URLError(shown + ": not a usable address");
  }
  Target target;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  return target;
}

bool is_https(std::wstring_view url) {
  constexpr std::wstring_view prefix = L"https://";
  return url.size() > prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), url.begin(),
                    [](wchar_t a, wchar_t b) { return a == towlower(b); });
}

bool is_http(std::wstring_view url) {
  constexpr std::wstring_view prefix = L"http://";
  return url.size() > prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), url.begin(),
                    [](wchar_t a, wchar_t b) { return a == towlower(b); });
}

std::wstring resolve(const std::wstring& base, const std::wstring& location) {
  DWORD size = 1;
  std::wstring joined(size, L'\0');
  HRESULT result = UrlCombineW(base.c_str(), location.c_str(), joined.data(), &size, 0);
  if (result == E_POINTER) {
    joined.assign(size + 1, L'\0');
    size = static_cast<DWORD>(joined.size());
    result = UrlCombineW(base.c_str(), location.c_str(), joined.data(), &size, 0);
  }
  if (FAILED(result)) return {};
  joined.resize(size);
  return joined;
}

DWORD query_status(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  return status;
}

// The final reply's header lines in the order they came, without the status line.
Headers query_headers(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string text = narrow(raw);

  Headers headers;
  std::size_t start = text.find("\r\n");  // skips the status line
  while (start != std::string::npos) {
    start += 2;
    const std::size_t end = text.find("\r\n", start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    start = end;
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::size_t value = colon + 1;
    while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
    std::size_t value_end = line.size();
    while (value_end > value && (line[value_end - 1] == ' ' || line[value_end - 1] == '\t'))
      --value_end;
    headers.emplace_back(line.substr(0, colon), line.substr(value, value_end - value));
  }
  return headers;
}

std::optional<std::uint64_t> content_length(HINTERNET request) {
  wchar_t text[32];
  DWORD size = sizeof(text);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                           text, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  wchar_t* end = nullptr;
  const unsigned long long length = wcstoull(text, &end, 10);
  if (end == text || *end != L'\0') return std::nullopt;
  return length;
}

std::string read_body(HINTERNET request, Pending& pending, const std::string& url, int status) {
  // A connection that closes early can look like the end of the body; the
  // announced length tells them apart.
  const bool bodiless = status / 100 == 1 || status == 204 || status == 304;
  const std::optional<std::uint64_t> announced = bodiless ? std::nullopt : content_length(request);
  std::string body;
  for (;;) {
    DWORD code = complete(pending, [&] { return WinHttpQueryDataAvailable(request, nullptr); });
    if (code != 0) throw_broken_reply(url, code);
    const DWORD available = pending.bytes;
    if (available == 0) {
      if (announced && body.size() < *announced) {
        throw OSError(url + ": connection closed after " + std::to_string(body.size()) + " of " +
                      std::to_string(*announced) + " body bytes");
      }
      return body;
    }
    if (available > MAX_BODY_BYTES - body.size()) {
      throw OSError(url + ": reply body larger than " + std::to_string(MAX_BODY_BYTES) + " bytes");
    }
    for (DWORD left = available; left > 0;) {
      const auto asked = static_cast<DWORD>(std::min<std::size_t>(left, pending.buffer.size()));
      code = complete(
          pending, [&] { return WinHttpReadData(request, pending.buffer.data(), asked, nullptr); });
      if (code != 0) throw_broken_reply(url, code);
      const DWORD read = std::min(pending.bytes, asked);
      if (read == 0) break;
      body.append(pending.buffer.data(), read);
      left -= read;
    }
  }
}

bool is_redirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class WinHttpTransport final : public Transport {
 public:
  explicit WinHttpTransport(WinHttpOptions options) : options_(options) {}

  HttpReply send(const HttpRequest& request) override {
    std::wstring url = widen(request.url);
    if (!is_https(url) && !(options_.allow_http_for_tests && is_http(url))) {
      throw URLError(request.url + ": only https addresses are fetched");
    }
    std::wstring header_block;
    for (const auto& [name, value] : request.headers) {
      header_block += widen(name) + L": " + widen(value) + L"\r\n";
    }

    const Internet session = open_session();
    const int ms = milliseconds(request.timeout);
    if (!WinHttpSetTimeouts(session.get(), ms, ms, ms, ms)) {
      throw OSError("WinHTTP time-outs: " + describe(GetLastError()));
    }

    std::string shown = request.url;
    for (int hop = 0;; ++hop) {
      const Target target = crack(url, shown);
      const Internet connection(WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
      if (!connection) throw_no_reply(shown, GetLastError());
      const Internet exchange(WinHttpOpenRequest(
          connection.get(), L"GET", target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
          WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
      if (!exchange) throw_no_reply(shown, GetLastError());
      // From here WinHTTP holds a share of the pending state, until the
      // handle's last callback.
      const Share pending = std::make_shared<Pending>();
      auto share = std::make_unique<Share>(pending);
      DWORD_PTR context = reinterpret_cast<DWORD_PTR>(share.get());
      if (!WinHttpSetOption(exchange.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context,
                            sizeof(context))) {
        throw OSError("WinHTTP request context: " + describe(GetLastError()));
      }
      (void)share.release();
      std::optional<CancelFlag::Waker> waker;
      if (request.cancel != nullptr) {
        waker.emplace(*request.cancel, [p = pending.get()] {
          {
            std::lock_guard lock(p->mutex);
            p->cancelled = true;
          }
          p->changed.notify_all();
        });
      }
      DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      if (!WinHttpSetOption(exchange.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never,
                            sizeof(never))) {
        throw OSError("WinHTTP redirect policy: " + describe(GetLastError()));
      }
      // The wait for the reply headers has a limit of its own (90 s by default).
      // Not every WinHTTP knows the option; the receive time-out then covers it.
      DWORD wait = static_cast<DWORD>(ms);
      WinHttpSetOption(exchange.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait,
                       sizeof(wait));
      if (!header_block.empty() &&
          !WinHttpAddRequestHeaders(exchange.get(), header_block.c_str(), static_cast<DWORD>(-1),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
        throw OSError(shown + ": request headers: " + describe(GetLastError()));
      }

      const DWORD sent = complete(*pending, [&] {
        return WinHttpSendRequest(exchange.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  WINHTTP_NO_REQUEST_DATA, 0, 0, context);
      });
      if (sent != 0) throw_no_reply(shown, sent);
      const DWORD received =
          complete(*pending, [&] { return WinHttpReceiveResponse(exchange.get(), nullptr); });
      if (received == ERROR_WINHTTP_SECURE_FAILURE) throw_no_reply(shown, received);
      if (received != 0) throw_broken_reply(shown, received);

      HttpReply reply;
      reply.status = static_cast<int>(query_status(exchange.get()));
      reply.headers = query_headers(exchange.get());
      if (is_redirect(static_cast<DWORD>(reply.status))) {
        const auto location =
            std::find_if(reply.headers.begin(), reply.headers.end(), [](const auto& h) {
              return CompareStringOrdinal(widen(h.first).c_str(), -1, L"Location", -1, TRUE) ==
                     CSTR_EQUAL;
            });
        if (location != reply.headers.end()) {
          if (hop == MAX_REDIRECTS) {
            throw URLError(request.url + ": more than " + std::to_string(MAX_REDIRECTS) +
                           " redirects");
          }
          const std::wstring next = resolve(url, widen(location->second));
          if (!is_https(next)) {
            throw URLError(request.url +
                           ": redirect to a non-https address refused: " + location->second);
          }
          url = next;
          shown = narrow(next);
          continue;
        }
      }
      reply.body = read_body(exchange.get(), *pending, shown, reply.status);
      return reply;
    }
  }

 private:
  WinHttpOptions options_;
};

}  // namespace

std::shared_ptr<Transport> winhttp_transport(WinHttpOptions options) {
  return std::make_shared<WinHttpTransport>(options);
}

std::shared_ptr<Transport> default_transport() { return winhttp_transport(); }

}  // namespace poolsift
