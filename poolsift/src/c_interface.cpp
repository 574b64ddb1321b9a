// The C interface: each entry point turns its arguments into C++ values, calls
// the library and turns every exception into a status and a poolsift_error.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "poolsift/cassette.hpp"
#include "poolsift/checks.hpp"
#include "poolsift/errors.hpp"
#include "poolsift/poolsift.h"
#include "poolsift/scanner.hpp"
#include "poolsift/transport.hpp"
#include "poolsift/value.hpp"
#include "poolsift/version.hpp"
#include "utf8.hpp"

// Lets C callers drive the C++ scanner through an opaque handle, with C strings going in and
// malloc'd JSON or plain numbers coming out. Entry points that take a poolsift_error run their
// body in guarded, which clears the error first and turns a throw into status 1. The handle owns
// the scanner and the warning of a replay. Texts handed out are released with poolsift_free, the
// parts of an error with poolsift_error_clear.
struct poolsift_scanner {
  std::unique_ptr<poolsift::Scanner> scanner;
  std::string replay_warning;  // poolsift::Replay::warning of a replay
};

namespace {

using poolsift::Value;

// A malloc'd copy, so poolsift_free is plain free from the library's own C runtime.
char* copy_text(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) throw std::bad_alloc();
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Relies on guarded having cleared the error, since it overwrites the old pointers without freeing
// them. A null error means the caller wants only the status. It must not throw, because it runs
// inside the handlers of a noexcept function.
void fill(poolsift_error* error, const char* kind, const char* message) noexcept {
  if (error == nullptr) return;
  // Allocation may fail here too; the status still tells the caller.
  error->kind = static_cast<char*>(std::malloc(std::strlen(kind) + 1));
  if (error->kind != nullptr) std::strcpy(error->kind, kind);
  const std::size_t size = std::strlen(message) + 1;
  error->message = static_cast<char*>(std::malloc(size));
  if (error->message != nullptr) std::memcpy(error->message, message, size);
}

// Headers become a list of [name, value] pairs, not a record, because a record keeps one value for
// a repeated key and HTTP allows a header name to repeat.
std::string headers_json(const poolsift::Headers& headers) {
  poolsift::List pairs;
  pairs.reserve(headers.size());
  for (const auto& [name, value] : headers)
    pairs.emplace_back(poolsift::List{Value(name), Value(value)});
  return poolsift::to_json(Value(std::move(pairs)));
}

// Runs `body`; any exception becomes a status of 1 and a filled error.
template <typename Body>
int guarded(poolsift_error* error, Body&& body) noexcept {
  // Frees what an earlier call left, so one struct can serve many calls. It must therefore be
  // zeroed before its first use, or garbage pointers would be freed.
  poolsift_error_clear(error);
  try {
    body();
    return 0;
  } catch (const poolsift::HTTPError& e) {
    // Handlers are tried in order, so HTTPError stands before the general Error handler, which
    // would fill in kind and message but lose the status and headers.
    fill(error, e.kind(), e.what());
    if (error != nullptr) {
      error->http_status = e.code();
      // Copying the headers can run out of memory, and an exception leaving this noexcept function
      // would end the process. The error then goes without headers.
      try {
        error->http_headers_json = copy_text(headers_json(e.headers()));
      } catch (...) {
        error->http_headers_json = nullptr;
      }
    }
  } catch (const poolsift::Error& e) {
    fill(error, e.kind(), e.what());
  } catch (const std::bad_alloc&) {
    fill(error, "MemoryError", "out of memory");
  } catch (const std::exception& e) {
    fill(error, "Error", e.what());
  } catch (...) {
    fill(error, "Error", "unknown failure");
  }
  return 1;
}

void need(const void* pointer, const char* what) {
  if (pointer == nullptr) throw poolsift::ValueError(std::string(what) + " is NULL");
}

std::string_view utf8_argument(const char* text, const char* what) {
  need(text, what);
  const std::string_view view(text);
  if (!poolsift::detail::is_utf8(view))
    throw poolsift::ValueError(std::string(what) + " is not UTF-8 text");
  return view;
}

Value json_argument(const char* text, const char* what) {
  need(text, what);
  return poolsift::parse_json(text);  // refuses text that is not UTF-8 with JSONDecodeError
}

poolsift::Scanner& scanner_of(poolsift_scanner* handle) {
  need(handle, "scanner");
  return *handle->scanner;
}

// The callback and its user pointer are captured as they are, so both must stay usable for as long
// as the scanner may report progress. A nonzero return throws CancelledError from inside the
// running operation, which guarded turns into status 1.
poolsift::Progress progress_of(poolsift_progress_fn progress, void* user) {
  if (progress == nullptr) return {};
  return [progress, user](const std::string& msg) {
    if (progress(user, msg.c_str()) != 0)
      throw poolsift::CancelledError("cancelled by the progress callback");
  };
}

// The transport and clock the options ask for; a replay's warning goes to `warning`.
poolsift::ScannerOptions transport_of(const poolsift_options& options, std::string& warning) {
  // A replay brings its own transport and clock, so ca_file has no effect on it, and a path to
  // record to is refused.
  const bool replay = options.replay_path != nullptr;
  if (replay && options.record_path != nullptr)
    throw poolsift::ValueError("replay_path and record_path exclude each other");
  if (replay) {
    poolsift::Replay tape = poolsift::open_cassette(options.replay_path);
    warning = std::move(tape.warning);
    return {std::move(tape.transport), std::move(tape.clock)};
  }
  std::shared_ptr<poolsift::Transport> transport =
      options.ca_file != nullptr
          ? poolsift::curl_transport(poolsift::CurlOptions{options.ca_file, {}})
          : poolsift::default_transport();
  // The clock is made first because the recording needs its current time; only then is the
  // transport wrapped, so the recorder sits outermost.
  std::shared_ptr<poolsift::Clock> clock = poolsift::system_clock();
  if (options.record_path != nullptr)
    transport =
        poolsift::recording_transport(std::move(transport), options.record_path, clock->now());
  return {std::move(transport), std::move(clock)};
}

}  // namespace

extern "C" {

int poolsift_scanner_new(const poolsift_options* options, poolsift_scanner** out,
                         poolsift_error* error) {
  // Reset outside guarded, so that a failure at any later step leaves a null handle, which
  // poolsift_scanner_free accepts.
  if (out != nullptr) *out = nullptr;
  return guarded(error, [&] {
    need(out, "out");
    // Null options stand for a zeroed struct: no progress callback, no replay, no recording and
    // the default transport.
    const poolsift_options chosen = options != nullptr ? *options : poolsift_options{};
    // The handle exists before the scanner because transport_of writes the replay warning into it.
    // The unique_ptr frees it if the scanner cannot be built; release passes ownership to the
    // caller as the last step.
    auto handle = std::make_unique<poolsift_scanner>();
    handle->scanner = std::make_unique<poolsift::Scanner>(
        progress_of(chosen.progress, chosen.user), transport_of(chosen, handle->replay_warning));
    *out = handle.release();
  });
}

void poolsift_scanner_free(poolsift_scanner* scanner) { delete scanner; }

int poolsift_scan(poolsift_scanner* scanner, char** result_json, poolsift_error* error) {
  if (result_json != nullptr) *result_json = nullptr;
  return guarded(error, [&] {
    // Checked before the scan, so that a missing place for the result is refused before the work
    // starts.
    need(result_json, "result_json");
    *result_json = copy_text(poolsift::to_json(scanner_of(scanner).scan()));
  });
}

int poolsift_get(poolsift_scanner* scanner, const char* url, const char* params_json,
                 char** value_json, poolsift_error* error) {
  if (value_json != nullptr) *value_json = nullptr;
  return guarded(error, [&] {
    poolsift::Scanner& s = scanner_of(scanner);
    need(value_json, "value_json");
    const std::string target(utf8_argument(url, "url"));
    poolsift::Record params;
    // A null pointer and the JSON text null both give empty parameters; a list such as [1] is a
    // TypeError.
    if (params_json != nullptr) {
      Value given = poolsift::parse_json(params_json);
      if (given.kind() == Value::Kind::record) {
        params = std::move(given.as_record());
      } else if (!given.is_null()) {
        throw poolsift::TypeError("params must be a JSON object");
      }
    }
    *value_json = copy_text(poolsift::to_json(s.get(target, params)));
  });
}

void poolsift_cancel(poolsift_scanner* scanner) {
  if (scanner == nullptr) return;
  try {
    scanner->scanner->cancel();
  } catch (...) {
    // A lock that cannot be taken leaves the operation running: nothing to report.
  }
}

int poolsift_estimate(poolsift_scanner* scanner, int* requests_made, int* requests_total,
                      double* seconds_left, poolsift_error* error) {
  return guarded(error, [&] {
    const poolsift::Estimate e = scanner_of(scanner).estimate();
    // A scan makes at most 20 such requests: int holds them.
    if (requests_made != nullptr) *requests_made = static_cast<int>(e.requests_made);
    if (requests_total != nullptr) *requests_total = static_cast<int>(e.requests_total);
    if (seconds_left != nullptr) *seconds_left = e.seconds_left;
  });
}

int poolsift_replay_warning(poolsift_scanner* scanner, char** warning, poolsift_error* error) {
  if (warning != nullptr) *warning = nullptr;
  return guarded(error, [&] {
    need(scanner, "scanner");
    need(warning, "warning");
    // With status 0, a pointer left null means there is no warning.
    if (!scanner->replay_warning.empty()) *warning = copy_text(scanner->replay_warning);
  });
}

int poolsift_number(const char* value_json, double* out, poolsift_error* error) {
  return guarded(error, [&] {
    // The double is written only after the conversion succeeds, so on failure it keeps its old
    // value.
    need(out, "out");
    *out = poolsift::number(json_argument(value_json, "value_json"));
  });
}

int poolsift_security_check(const char* record_json, double* buy_tax, double* sell_tax,
                            poolsift_error* error) {
  return guarded(error, [&] {
    need(buy_tax, "buy_tax");
    need(sell_tax, "sell_tax");
    const auto [buy, sell] = poolsift::security_check(json_argument(record_json, "record_json"));
    *buy_tax = buy;
    *sell_tax = sell;
  });
}

int poolsift_ranges(const char* candles_json, double now, char** ranges_json,
                    poolsift_error* error) {
  if (ranges_json != nullptr) *ranges_json = nullptr;
  return guarded(error, [&] {
    need(ranges_json, "ranges_json");
    const poolsift::Ranges r = poolsift::ranges(json_argument(candles_json, "candles_json"), now);
    // A Record keeps insertion order, so the keys are listed here in the order they are stored.
    // The cast fixes which of Value's integer constructors is taken, whatever the type of end.
    const poolsift::Record out{{"lo24", Value(r.lo24)},
                               {"hi24", Value(r.hi24)},
                               {"lo7", Value(r.lo7)},
                               {"hi7", Value(r.hi7)},
                               {"end", Value(static_cast<long long>(r.end))}};
    *ranges_json = copy_text(poolsift::to_json(Value(out)));
  });
}

int poolsift_score(const double args[9], char** score_json, poolsift_error* error) {
  if (score_json != nullptr) *score_json = nullptr;
  return guarded(error, [&] {
    // The 9 in the parameter type is not enforced, as an array parameter is really a pointer; the
    // caller must pass nine doubles.
    need(args, "args");
    need(score_json, "score_json");
    *score_json = copy_text(poolsift::to_json(poolsift::score_value(
        args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8])));
  });
}

void poolsift_free(void* text) { std::free(text); }

void poolsift_error_clear(poolsift_error* error) {
  if (error == nullptr) return;
  // free accepts null, and the reset below makes a second clear harmless.
  std::free(error->kind);
  std::free(error->message);
  std::free(error->http_headers_json);
  *error = poolsift_error{};
}

poolsift_error_code poolsift_error_code_of(const poolsift_error* error) {
  if (error == nullptr || error->kind == nullptr) return POOLSIFT_NO_ERROR;
  static constexpr std::pair<std::string_view, poolsift_error_code> CODES[] = {
      {"ValueError", POOLSIFT_VALUE_ERROR},
      {"JSONDecodeError", POOLSIFT_JSON_DECODE_ERROR},
      {"CassetteError", POOLSIFT_CASSETTE_ERROR},
      {"TypeError", POOLSIFT_TYPE_ERROR},
      {"KeyError", POOLSIFT_KEY_ERROR},
      {"IndexError", POOLSIFT_INDEX_ERROR},
      {"AttributeError", POOLSIFT_ATTRIBUTE_ERROR},
      {"OverflowError", POOLSIFT_OVERFLOW_ERROR},
      {"OSError", POOLSIFT_OS_ERROR},
      {"TimeoutError", POOLSIFT_TIMEOUT_ERROR},
      {"URLError", POOLSIFT_URL_ERROR},
      {"HTTPError", POOLSIFT_HTTP_ERROR},
      {"CancelledError", POOLSIFT_CANCELLED_ERROR},
      {"MemoryError", POOLSIFT_MEMORY_ERROR},
      {"FileExistsError", POOLSIFT_FILE_EXISTS_ERROR},
  };
  for (const auto& [kind, code] : CODES) {
    if (kind == error->kind) return code;
  }
  // Kinds outside the table land here, such as the plain "Error" that guarded gives for other C++
  // exceptions.
  return POOLSIFT_OTHER_ERROR;
}

// Not made by copy_text, so it must not be passed to poolsift_free.
const char* poolsift_version(void) { return POOLSIFT_VERSION; }

}  // extern "C"
