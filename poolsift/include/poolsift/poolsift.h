/* poolsift's C interface: the scanner for callers that are not C++ built with
 * the same compiler (C, Python through ctypes, C#, Rust, MSVC programs).
 * Valid C99 and C++. No C++ type or exception crosses it.
 *
 * Conventions:
 *  - Every entry point that can fail returns 0 on success and non-zero on
 *    failure; nothing throws or aborts, whatever the arguments.
 *  - Text is UTF-8. JSON in and out is the record model's JSON (NaN and
 *    Infinity allowed, integers of any size).
 *  - Paths are UTF-8 text too. On Windows the library opens them through the
 *    wide API, so the same file opens under any ANSI code page and in any host
 *    process; a path that is not UTF-8 opens nothing there. Elsewhere a path is
 *    the file system's bytes.
 *  - Every char * the library hands out is freed with poolsift_free.
 *  - A poolsift_error passed in must start zeroed ({0}) and is cleared by
 *    each call that takes it, so one can serve many calls; release its texts
 *    with poolsift_error_clear. kind is NULL after a success.
 *  - Error kinds: "ValueError", "JSONDecodeError", "CassetteError",
 *    "TypeError", "KeyError", "IndexError", "AttributeError", "OverflowError",
 *    "OSError", "TimeoutError", "FileExistsError", "URLError", "HTTPError",
 *    "CancelledError", "MemoryError", and "Error" for anything else. The kind
 *    is also a number, poolsift_error_code_of(error), to switch on.
 */
#ifndef POOLSIFT_POOLSIFT_H
#define POOLSIFT_POOLSIFT_H

#include "poolsift/export.h"
#include "poolsift/version.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct poolsift_scanner poolsift_scanner;

/* Called on the scanning thread with each progress message (UTF-8, valid
 * during the call only); returning non-zero cancels the operation, which
 * then fails with "CancelledError". Being on the scanning thread, this is the
 * race-free way to cancel: poolsift_cancel with nothing under way does
 * nothing, so one that comes just before an operation starts is lost. */
typedef int (*poolsift_progress_fn)(void* user, const char* message);

typedef struct poolsift_options {
  poolsift_progress_fn progress;
  void* user;              /* may be NULL */
  const char* replay_path; /* a cassette to replay, or NULL for a live scan */
  const char* record_path; /* record a live scan to this file, or NULL */
  const char* ca_file;     /* NULL: the system trust store */
} poolsift_options;

typedef struct poolsift_error {
  char* kind;              /* "URLError", "HTTPError", ...; NULL when there was no error */
  char* message;           /* UTF-8 */
  int http_status;         /* HTTPError: the status; otherwise 0 */
  char* http_headers_json; /* HTTPError: [[name, value], ...]; otherwise NULL */
} poolsift_error;

/* The kind of an error as a number, one per kind. The values are fixed for
 * good: a later version adds kinds with new numbers and never renumbers. A
 * caller that meets a number it does not know treats it as
 * POOLSIFT_OTHER_ERROR. A kind's sub-kinds have numbers of their own (an
 * HTTPError is POOLSIFT_HTTP_ERROR, not POOLSIFT_URL_ERROR): see the kinds'
 * family above. */
typedef enum poolsift_error_code {
  POOLSIFT_NO_ERROR = 0,          /* kind is NULL */
  POOLSIFT_OTHER_ERROR = 1,       /* "Error", or a kind without a number */
  POOLSIFT_VALUE_ERROR = 2,       /* "ValueError" */
  POOLSIFT_JSON_DECODE_ERROR = 3, /* "JSONDecodeError", a ValueError */
  POOLSIFT_CASSETTE_ERROR = 4,    /* "CassetteError": a recording that cannot be read */
  POOLSIFT_TYPE_ERROR = 5,        /* "TypeError" */
  POOLSIFT_KEY_ERROR = 6,         /* "KeyError" */
  POOLSIFT_INDEX_ERROR = 7,       /* "IndexError" */
  POOLSIFT_ATTRIBUTE_ERROR = 8,   /* "AttributeError" */
  POOLSIFT_OVERFLOW_ERROR = 9,    /* "OverflowError" */
  POOLSIFT_OS_ERROR = 10,         /* "OSError" */
  POOLSIFT_TIMEOUT_ERROR = 11,    /* "TimeoutError", an OSError */
  POOLSIFT_URL_ERROR = 12,        /* "URLError", an OSError */
  POOLSIFT_HTTP_ERROR = 13,       /* "HTTPError", a URLError */
  POOLSIFT_CANCELLED_ERROR = 14,  /* "CancelledError" */
  POOLSIFT_MEMORY_ERROR = 15,     /* "MemoryError" */
  POOLSIFT_FILE_EXISTS_ERROR = 16 /* "FileExistsError", an OSError */
} poolsift_error_code;

/* Each returns 0 on success; on failure non-zero, with *error filled (error may be NULL). */

/* options may be NULL: a live scan with the defaults. */
POOLSIFT_API int poolsift_scanner_new(const poolsift_options* options, poolsift_scanner** out,
                                      poolsift_error* error);
/* NULL is allowed. No other thread may still use the scanner. */
POOLSIFT_API void poolsift_scanner_free(poolsift_scanner* scanner);
/* *result_json: exactly the line `poolsift-scan --json` prints, without the newline. */
POOLSIFT_API int poolsift_scan(poolsift_scanner* scanner, char** result_json,
                               poolsift_error* error);
/* params_json: NULL, "null" or a JSON object of texts and integers. */
POOLSIFT_API int poolsift_get(poolsift_scanner* scanner, const char* url, const char* params_json,
                              char** value_json, poolsift_error* error);
/* From any thread, while the scanner lives: the scan or get under way fails with
 * "CancelledError" at once, wherever it is (a wait, a request on the wire, whose
 * connection is closed, or its next request or message), sends nothing more and
 * records nothing of the aborted request. With none under way, nothing happens
 * (see poolsift_progress_fn for a cancel without that race). NULL is allowed. */
POOLSIFT_API void poolsift_cancel(poolsift_scanner* scanner);
/* How far the scan under way has come, for a progress bar; from any thread (the
 * progress callback included) while the scanner lives. GeckoTerminal requests
 * sent so far and expected in all (20 until the tokens are chosen), and the
 * seconds the rest takes at least (the 6.2 s spacing and the busy waits already
 * announced). After a scan, its final counts and 0 seconds; zeros before the
 * first. Any of the three pointers may be NULL. */
POOLSIFT_API int poolsift_estimate(poolsift_scanner* scanner, int* requests_made,
                                   int* requests_total, double* seconds_left,
                                   poolsift_error* error);
/* What reading a replay's recording passed over, for the caller to show its
 * user (the library writes no log): *warning is NULL when the recording is
 * whole, else a text naming the file and line, such as a last line cut short
 * ("<path>:<line>: the last line is cut short; the replay ends before it"),
 * freed with poolsift_free. Always NULL for a live scanner. */
POOLSIFT_API int poolsift_replay_warning(poolsift_scanner* scanner, char** warning,
                                         poolsift_error* error);

POOLSIFT_API int poolsift_number(const char* value_json, double* out, poolsift_error* error);
POOLSIFT_API int poolsift_security_check(const char* record_json, double* buy_tax, double* sell_tax,
                                         poolsift_error* error);
/* *ranges_json: {"lo24":...,"hi24":...,"lo7":...,"hi7":...,"end":...} */
POOLSIFT_API int poolsift_ranges(const char* candles_json, double now, char** ranges_json,
                                 poolsift_error* error);
/* args: liquidity, volume, buys, sells, buy_tax, sell_tax, price, low, high.
 * *score_json: the score, an integer where the score is one. */
POOLSIFT_API int poolsift_score(const double args[9], char** score_json, poolsift_error* error);

POOLSIFT_API void poolsift_free(void* text); /* every char* the library hands out */
POOLSIFT_API void poolsift_error_clear(poolsift_error* error);
/* The number of error->kind; POOLSIFT_NO_ERROR for NULL or an error without a
 * kind (after a success). The enum has the size and passing of an int. */
POOLSIFT_API poolsift_error_code poolsift_error_code_of(const poolsift_error* error);
/* The library's version, e.g. "0.1.0"; static, not to be freed. */
POOLSIFT_API const char* poolsift_version(void);

#ifdef __cplusplus
}
#endif

#endif /* POOLSIFT_POOLSIFT_H */
