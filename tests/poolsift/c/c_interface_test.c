/* The C interface from a program written in C: a replay of the sample scan
 * must give exactly the command line's JSON, and every error kind that can
 * reach a caller arrives as a status with its kind, message and, for HTTP
 * errors, the status and headers. Built as C99; also run under Wine. */
#include <poolsift/poolsift.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs a C library's public functions against recorded sessions and literal inputs, and compares
   statuses, error records and returned text with fixed expectations. A failed check is printed and
   counted but stops nothing, so main runs all its tests and turns the shared counter into the exit
   status. Scans go through a scanner built from an options struct, whose callback and user pointer
   bring progress back into a log on the test's stack. The error cases share one replay scanner,
   which has to be open before the first of them runs and is freed after the last. */
static int failures = 0;

/* Only records the failure and returns, so code after a check can't assume its condition held;
   that is why later conditions test pointers again before they read them. */
static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

/* Returns the file's text in a malloc'd buffer that the caller frees, or NULL if the file can't be
   opened or memory runs out. Line ends at the end of the text are cut off, so "{}\r\n" becomes
   "{}" and can be compared with a result that has none. Binary mode keeps the size from ftell
   equal to the bytes read on Windows too. */
static char* read_file(const char* path) {
  FILE* file = fopen(path, "rb");
  char* text;
  long size;
  if (file == NULL) return NULL;
  fseek(file, 0, SEEK_END);
  size = ftell(file);
  fseek(file, 0, SEEK_SET);
  text = (char*)malloc((size_t)size + 1);
  if (text != NULL) {
    size_t got = fread(text, 1, (size_t)size, file);
    /* The terminator goes after the bytes really read, so a short read still leaves a proper
       string. */
    text[got] = '\0';
    while (got > 0 && (text[got - 1] == '\n' || text[got - 1] == '\r')) text[--got] = '\0';
  }
  fclose(file);
  return text;
}

/* Opens a scanner on a recording and hands it to the caller, who frees it. A failure is counted
   under the path as its label, and the returned handle may then be NULL. */
static poolsift_scanner* replay(const char* path) {
  poolsift_options options;
  poolsift_scanner* scanner = NULL;
  poolsift_error error = {0};
  /* Zeroes all options first, so a test sets only the ones it is about and no field holds stack
     garbage. */
  memset(&options, 0, sizeof options);
  options.replay_path = path;
  check(poolsift_scanner_new(&options, &scanner, &error) == 0 && scanner != NULL &&
            error.kind == NULL,
        path);
  poolsift_error_clear(&error);
  return scanner;
}

/* What count_progress reads and writes. It reaches the callback through options.user, so it must
   outlive the scan. */
struct progress_log {
  int messages;
  int stop_at;               /* 0: never */
  poolsift_scanner* scanner; /* when set, the estimate at the first message is kept */
  int made, total;
  double left;
};

/* Progress callback: a non-zero return asks the scan to stop. With stop_at 3 the first two
   messages return 0 and the third returns 1; with stop_at 0 only a NULL message returns non-zero.
   The count goes up first in the condition, so it advances on each call, while the estimate is
   taken at the first message only. If that estimate fails, total becomes -1, which the check in
   test_replay can't mistake for a good value. */
static int count_progress(void* user, const char* message) {
  struct progress_log* log = (struct progress_log*)user;
  if (++log->messages == 1 && log->scanner != NULL &&
      poolsift_estimate(log->scanner, &log->made, &log->total, &log->left, NULL) != 0)
    log->total = -1;
  return message == NULL || (log->stop_at != 0 && log->messages >= log->stop_at);
}

/* cassette: a path in UTF-8, whatever the code page of the process. */
static void test_replay(const char* cassette) {
  struct progress_log log = {0, 0, NULL, 0, 0, 0.0};
  /* Starts at values the library should not give back, so the later checks for 0 prove that the
     call stored something. */
  int made = -1, total = -1;
  double left = -1.0;
  poolsift_options options;
  poolsift_scanner* scanner = NULL;
  poolsift_error error = {0};
  char* result = NULL;
  /* A non-NULL start shows that the call itself sets the pointer to NULL. The literal is not heap
     memory and must not be freed. */
  char* warning = (char*)"unset";
  char* expected = read_file(POOLSIFT_DATA "/sample-scan.expected.json");
  memset(&options, 0, sizeof options);
  options.replay_path = cassette;
  options.progress = count_progress;
  options.user = &log;
  check(expected != NULL, "expected result readable");
  check(poolsift_scanner_new(&options, &scanner, &error) == 0, cassette);
  if (error.message != NULL) fprintf(stderr, "  %s: %s\n", error.kind, error.message);
  check(poolsift_replay_warning(scanner, &warning, &error) == 0 && warning == NULL,
        "a whole recording, no warning");
  check(poolsift_estimate(scanner, &made, &total, &left, &error) == 0 && made == 0 && total == 0 &&
            left == 0.0,
        "no estimate before the first scan");
  /* The handle did not exist when the options were filled in. The library was given the log's
     address, so setting the field now is enough for the callback to see it. */
  log.scanner = scanner;
  check(poolsift_scan(scanner, &result, &error) == 0 && error.kind == NULL, "replay succeeds");
  /* 20 requests have 19 gaps between them, and 19 * 6.2 = 117.8 seconds; the bounds leave 0.1
     either way for rounding. */
  check(log.made == 0 && log.total == 20 && log.left > 117.7 && log.left < 117.9,
        "at the first message: 20 requests ahead, 19 spacings of 6.2 s");
  /* Passes NULL for the total to show that a caller may leave out a figure it doesn't want. */
  check(poolsift_estimate(scanner, &made, NULL, &left, &error) == 0 && made == 17 && left == 0.0,
        "after the scan: 17 requests made, nothing left");
  /* The kind is compared only once the call has failed, since && stops at the first false operand;
     after a success it could be NULL. */
  check(poolsift_estimate(NULL, &made, &total, &left, &error) != 0 &&
            strcmp(error.kind, "ValueError") == 0,
        "no estimate without a scanner");
  poolsift_error_clear(&error);
  check(result != NULL && expected != NULL && strcmp(result, expected) == 0,
        "replay gives the command line's JSON");
  check(log.messages == 25, "4 pool pages, 16 tokens and 5 skipped: a message each");
  poolsift_cancel(scanner); /* the scan has ended: nothing happens */
  /* Text from the library goes back through poolsift_free, while the expected text came from this
     file's own malloc and goes to free. */
  poolsift_free(result);
  free(expected);
  poolsift_scanner_free(scanner);
  poolsift_error_clear(&error);
}

/* ---- one error of each kind ------------------------------------------------ */

static poolsift_scanner* errors_tape;

/* Besides returning the status, checks that a failed creation leaves the handle NULL, so there is
   nothing to free. */
static int cassette_error(poolsift_error* e) {
  poolsift_options options;
  poolsift_scanner* scanner = NULL;
  int status;
  memset(&options, 0, sizeof options);
  options.replay_path = POOLSIFT_DATA "/not-a-cassette.jsonl";
  status = poolsift_scanner_new(&options, &scanner, e);
  check(scanner == NULL, "no scanner from a bad cassette");
  return status;
}
/* Sets both paths in one options struct, a combination that must be refused when the scanner is
   created. */
static int replay_and_record(poolsift_error* e) {
  poolsift_options options;
  poolsift_scanner* scanner = NULL;
  memset(&options, 0, sizeof options);
  options.replay_path = POOLSIFT_SAMPLE_SCAN;
  options.record_path = "never-written.jsonl";
  return poolsift_scanner_new(&options, &scanner, e);
}
static int null_handle(poolsift_error* e) {
  char* out = NULL;
  return poolsift_scan(NULL, &out, e);
}
static int null_url(poolsift_error* e) {
  char* out = NULL;
  return poolsift_get(errors_tape, NULL, NULL, &out, e);
}
/* The bytes 0xff and 0xfe can't occur anywhere in UTF-8. */
static int url_not_utf8(poolsift_error* e) {
  char* out = NULL;
  return poolsift_get(errors_tape, "https://api.gopluslabs.io/\xff\xfe", NULL, &out, e);
}
/* 0xc3 opens a two-byte sequence, but 0x28 is a plain "(" and no continuation byte. Here the bad
   bytes sit inside JSON, so the expected kind is JSONDecodeError, not the ValueError of a bad URL. */
static int params_not_utf8(poolsift_error* e) {
  char* out = NULL;
  return poolsift_get(errors_tape, "https://api.gopluslabs.io/x", "{\"q\":\"\xc3\x28\"}", &out, e);
}
static int params_not_a_record(poolsift_error* e) {
  char* out = NULL;
  return poolsift_get(errors_tape, "https://api.gopluslabs.io/x", "[1]", &out, e);
}
/* Asks the shared recording for one address, which is all that differs between the callers below:
   "0xdead" sends {"contract_addresses":"0xdead"}. The table in test_errors pairs each caller with
   the kind of failure it must meet. */
static int goplus(const char* address, poolsift_error* e) {
  char params[128];
  char* out = NULL;
  int status;
  snprintf(params, sizeof params, "{\"contract_addresses\":\"%s\"}", address);
  status = poolsift_get(errors_tape, "https://api.gopluslabs.io/api/v1/token_security/56", params,
                        &out, e);
  check(status != 0 || out != NULL, "a value on success");
  poolsift_free(out);
  return status;
}
static int http_error(poolsift_error* e) { return goplus("0xdead", e); }
static int timeout_error(poolsift_error* e) { return goplus("0xslow", e); }
static int os_error(poolsift_error* e) { return goplus("0xreset", e); }
static int reply_not_json(poolsift_error* e) { return goplus("0xtext", e); }
static int url_error(poolsift_error* e) { return goplus("0xnowhere", e); }
/* Takes JSON text, not a bare value: a string needs its own quotes inside the C literal, as in
   "\"-1\"". */
static int number_of(const char* json, poolsift_error* e) {
  double out = 0;
  return poolsift_number(json, &out, e);
}
static int value_error(poolsift_error* e) { return number_of("\"-1\"", e); }
/* The JSON word null is a value of the wrong type and gives a TypeError; a C NULL pointer, in
   null_value, is a missing argument and gives a ValueError. */
static int type_error(poolsift_error* e) { return number_of("null", e); }
static int decode_error(poolsift_error* e) { return number_of("{", e); }
/* 0xe2 opens a three-byte sequence, but only one continuation byte follows before the closing
   quote. */
static int value_not_utf8(poolsift_error* e) { return number_of("\"\xe2\x82\"", e); }
/* Builds an integer of 400 nines. The largest double is about 1.8e308, which has 309 digits, so
   the text is valid JSON but its value can't be held. */
static int overflow_error(poolsift_error* e) {
  char digits[420];
  memset(digits, '9', 400);
  digits[400] = '\0';
  return number_of(digits, e);
}
static int null_value(poolsift_error* e) { return number_of(NULL, e); }
static int attribute_error(poolsift_error* e) {
  double buy = 0, sell = 0;
  return poolsift_security_check("[]", &buy, &sell, e);
}
static int refused_token(poolsift_error* e) {
  double buy = 0, sell = 0;
  return poolsift_security_check("{\"is_open_source\":\"0\"}", &buy, &sell, e);
}
/* One candle that is an empty list, so reading a field by position fails; key_error passes an
   empty record instead, where reading it by key fails with another kind. */
static int index_error(poolsift_error* e) {
  char* out = NULL;
  return poolsift_ranges("[[]]", 1699999200.75, &out, e);
}
static int key_error(poolsift_error* e) {
  char* out = NULL;
  return poolsift_ranges("[{}]", 1699999200.75, &out, e);
}
static int null_score_args(poolsift_error* e) {
  char* out = NULL;
  return poolsift_score(NULL, &out, e);
}
static int warning_of_no_scanner(poolsift_error* e) {
  char* warning = NULL;
  return poolsift_replay_warning(NULL, &warning, e);
}
/* The scanner is valid here and only the place for the result is missing, so this needs
   errors_tape to be open. */
static int warning_to_nowhere(poolsift_error* e) {
  return poolsift_replay_warning(errors_tape, NULL, e);
}
/* Cancels a scan from inside its own callback, at the third message. It uses a scanner of its own,
   so the shared one is not left with a cancelled scan. */
static int cancelled_by_progress(poolsift_error* e) {
  struct progress_log log = {0, 3, NULL, 0, 0, 0.0};
  poolsift_options options;
  poolsift_scanner* scanner = NULL;
  char* out = NULL;
  int status;
  memset(&options, 0, sizeof options);
  options.replay_path = POOLSIFT_SAMPLE_SCAN;
  options.progress = count_progress;
  options.user = &log;
  /* Returning 0 reads as "no error" in test_errors, which expects a failure, so a scanner that
     can't be created is still counted. */
  if (poolsift_scanner_new(&options, &scanner, NULL) != 0) return 0;
  status = poolsift_scan(scanner, &out, e);
  /* A count of exactly 3 also shows that the callback isn't called again once it has asked to
     stop. */
  check(out == NULL && log.messages == 3, "the scan stops at the message that cancels");
  poolsift_scanner_free(scanner);
  return status;
}

static void test_errors(void) {
  struct error_case {
    const char* name;
    /* Must return the library's status and be repeatable, because each case is called twice: with
       an error record and with NULL. */
    int (*call)(poolsift_error*);
    const char* kind;
    const char* message; /* a part of it */
    poolsift_error_code code;
  };
  static const struct error_case cases[] = {
      {"cassette that is not one", cassette_error, "CassetteError", "not-a-cassette.jsonl",
       POOLSIFT_CASSETTE_ERROR},
      {"replay and record at once", replay_and_record, "ValueError", "exclude each other",
       POOLSIFT_VALUE_ERROR},
      {"null handle", null_handle, "ValueError", "scanner is NULL", POOLSIFT_VALUE_ERROR},
      {"null url", null_url, "ValueError", "url is NULL", POOLSIFT_VALUE_ERROR},
      {"url not UTF-8", url_not_utf8, "ValueError", "not UTF-8", POOLSIFT_VALUE_ERROR},
      {"params not UTF-8", params_not_utf8, "JSONDecodeError", "", POOLSIFT_JSON_DECODE_ERROR},
      {"params not a record", params_not_a_record, "TypeError", "JSON object", POOLSIFT_TYPE_ERROR},
      {"status 404", http_error, "HTTPError", "HTTP Error 404: Not Found", POOLSIFT_HTTP_ERROR},
      {"reply stalls", timeout_error, "TimeoutError", "timed out", POOLSIFT_TIMEOUT_ERROR},
      {"transfer breaks", os_error, "OSError", "reset", POOLSIFT_OS_ERROR},
      {"reply is not JSON", reply_not_json, "JSONDecodeError", "", POOLSIFT_JSON_DECODE_ERROR},
      {"no reply recorded", url_error, "URLError", "0xnowhere", POOLSIFT_URL_ERROR},
      {"number refused", value_error, "ValueError", "", POOLSIFT_VALUE_ERROR},
      {"number of null", type_error, "TypeError", "NoneType", POOLSIFT_TYPE_ERROR},
      {"JSON cut short", decode_error, "JSONDecodeError", "", POOLSIFT_JSON_DECODE_ERROR},
      {"value not UTF-8", value_not_utf8, "JSONDecodeError", "", POOLSIFT_JSON_DECODE_ERROR},
      {"integer beyond doubles", overflow_error, "OverflowError", "", POOLSIFT_OVERFLOW_ERROR},
      {"null value", null_value, "ValueError", "value_json is NULL", POOLSIFT_VALUE_ERROR},
      {"security record not a record", attribute_error, "AttributeError", "",
       POOLSIFT_ATTRIBUTE_ERROR},
      {"token refused", refused_token, "ValueError", "", POOLSIFT_VALUE_ERROR},
      {"candle without fields", index_error, "IndexError", "", POOLSIFT_INDEX_ERROR},
      {"candle that is a record", key_error, "KeyError", "", POOLSIFT_KEY_ERROR},
      {"null score arguments", null_score_args, "ValueError", "args is NULL", POOLSIFT_VALUE_ERROR},
      {"warning of no scanner", warning_of_no_scanner, "ValueError", "scanner is NULL",
       POOLSIFT_VALUE_ERROR},
      {"warning to nowhere", warning_to_nowhere, "ValueError", "warning is NULL",
       POOLSIFT_VALUE_ERROR},
      {"progress returns non-zero", cancelled_by_progress, "CancelledError", "cancelled",
       POOLSIFT_CANCELLED_ERROR},
  };
  size_t i;
  /* Opened before the loop because many of the cases read this scanner through the global. */
  errors_tape = replay(POOLSIFT_DATA "/http-errors.jsonl");
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct error_case* c = &cases[i];
    poolsift_error error = {0};
    /* The order matters: the status comes first, then each pointer is tested before its string is
       read. */
    int ok = c->call(&error) != 0 && error.kind != NULL && strcmp(error.kind, c->kind) == 0 &&
             error.message != NULL && strstr(error.message, c->message) != NULL;
    if (!ok) {
      fprintf(stderr, "%s: got %s: %s\n", c->name, error.kind ? error.kind : "(no error)",
              error.message ? error.message : "");
    }
    check(ok, c->name);
    check(poolsift_error_code_of(&error) == c->code, "the kind's number");
    /* Headers are compared as one exact text, a list of name and value pairs, so a changed order
       fails as well as a changed value. For the other kinds both HTTP fields must stay empty. */
    if (strcmp(c->kind, "HTTPError") == 0) {
      check(error.http_status == 404, "HTTPError carries its status");
      check(
          error.http_headers_json != NULL &&
              strcmp(error.http_headers_json,
                     "[[\"Content-Type\",\"application/json\"],[\"X-Request-Id\",\"r-17\"]]") == 0,
          "HTTPError carries its headers in order");
    } else {
      check(error.http_status == 0 && error.http_headers_json == NULL,
            "only HTTPError has a status");
    }
    /* Without an error record the status still tells. */
    check(c->call(NULL) != 0, "fails without an error record too");
    /* Releases this case's strings before the next round starts with a new zeroed record. */
    poolsift_error_clear(&error);
    check(error.kind == NULL && error.message == NULL, "cleared");
    check(poolsift_error_code_of(&error) == POOLSIFT_NO_ERROR, "a cleared error has no number");
  }
  poolsift_scanner_free(errors_tape);
}

/* A live scanner with every default needs no network until it scans. */
static void test_live_defaults(void) {
  poolsift_scanner* scanner = NULL;
  poolsift_error error = {0};
  char* warning = (char*)"unset";
  check(poolsift_scanner_new(NULL, &scanner, &error) == 0 && scanner != NULL,
        "live scanner from NULL options");
  check(poolsift_replay_warning(scanner, &warning, &error) == 0 && warning == NULL,
        "no replay, no warning");
  poolsift_cancel(scanner); /* nothing under way */
  poolsift_scanner_free(scanner);
  check(poolsift_scanner_new(NULL, NULL, &error) != 0 && strcmp(error.kind, "ValueError") == 0,
        "no place for the handle");
  poolsift_error_clear(&error);
}

/* Covers the calls that work without a scanner, and the cleanup calls when given NULL. */
static void test_stateless(void) {
  static const double capped[9] = {5e6, 1e6, 600, 500, 0.5, 1.0, 1.2, 1, 2};
  static const double plain[9] = {225e3, 750e3, 400, 400, 0, 0, 1, 1, 2};
  poolsift_error error = {0};
  char* out = NULL;
  double value = 0, buy = 0, sell = 0;
  check(poolsift_number("\"1_000\"", &value, &error) == 0 && value == 1000.0, "number");
  /* Compares text, not numbers: a whole score must be written "100", and "100.0" would fail. */
  check(poolsift_score(capped, &out, &error) == 0 && strcmp(out, "100") == 0,
        "score at every cap is an integer");
  poolsift_free(out);
  check(poolsift_score(plain, &out, &error) == 0 && strcmp(out, "82.2") == 0,
        "score otherwise a double");
  poolsift_free(out);
  check(
      poolsift_security_check("{\"is_open_source\":\"1\",\"is_in_dex\":\"1\",\"buy_tax\":\"0.01\","
                              "\"sell_tax\":\"0\",\"is_honeypot\":\"0\"}",
                              &buy, &sell, &error) != 0,
      "security record without every flag is refused");
  poolsift_error_clear(&error);
  /* The pointer still holds the address freed above, so finding NULL proves that the failing call
     reset it. */
  check(poolsift_ranges("[]", 1699999200.75, &out, &error) != 0 && out == NULL,
        "no candles, no ranges");
  poolsift_error_clear(&error);
  check(poolsift_version() != NULL && strlen(poolsift_version()) > 0, "version");
  /* Nothing is returned to check here; the test is that each call accepts NULL and comes back. */
  poolsift_cancel(NULL);
  poolsift_scanner_free(NULL);
  poolsift_free(NULL);
  poolsift_error_clear(NULL);
}

/* Every kind's number, fixed for good: callers in other languages keep them as
 * constants, so a change here breaks them. */
static void test_error_codes(void) {
  struct code_case {
    const char* kind;
    poolsift_error_code code;
    int value;
  };
  /* Names outside the known set, including one that differs only in case, must all map to 1. */
  static const struct code_case cases[] = {
      {NULL, POOLSIFT_NO_ERROR, 0},
      {"Error", POOLSIFT_OTHER_ERROR, 1},
      {"SomeLaterError", POOLSIFT_OTHER_ERROR, 1},
      {"", POOLSIFT_OTHER_ERROR, 1},
      {"ValueError", POOLSIFT_VALUE_ERROR, 2},
      {"JSONDecodeError", POOLSIFT_JSON_DECODE_ERROR, 3},
      {"CassetteError", POOLSIFT_CASSETTE_ERROR, 4},
      {"TypeError", POOLSIFT_TYPE_ERROR, 5},
      {"KeyError", POOLSIFT_KEY_ERROR, 6},
      {"IndexError", POOLSIFT_INDEX_ERROR, 7},
      {"AttributeError", POOLSIFT_ATTRIBUTE_ERROR, 8},
      {"OverflowError", POOLSIFT_OVERFLOW_ERROR, 9},
      {"OSError", POOLSIFT_OS_ERROR, 10},
      {"TimeoutError", POOLSIFT_TIMEOUT_ERROR, 11},
      {"URLError", POOLSIFT_URL_ERROR, 12},
      {"HTTPError", POOLSIFT_HTTP_ERROR, 13},
      {"CancelledError", POOLSIFT_CANCELLED_ERROR, 14},
      {"MemoryError", POOLSIFT_MEMORY_ERROR, 15},
      {"FileExistsError", POOLSIFT_FILE_EXISTS_ERROR, 16},
      {"valueerror", POOLSIFT_OTHER_ERROR, 1}, /* names are matched exactly */
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    poolsift_error error = {0};
    /* Points the record at a literal, or at NULL, with const cast away. The library does not own
       that memory, so this record is never passed to poolsift_error_clear. */
    error.kind = (char*)cases[i].kind;
    /* Two separate comparisons: the function against the constant, and the constant against a
       literal number. Without the second, renumbering the constants would pass unnoticed, since
       function and header would change together. */
    if (poolsift_error_code_of(&error) != cases[i].code || (int)cases[i].code != cases[i].value) {
      fprintf(stderr, "%s: number %d, expected %d\n", cases[i].kind ? cases[i].kind : "(none)",
              (int)poolsift_error_code_of(&error), cases[i].value);
      check(0, "a kind's number");
    }
  }
  check(poolsift_error_code_of(NULL) == POOLSIFT_NO_ERROR, "no error record, no number");
}

/* The version macros agree with the library's text and work in #if. */
static void test_version(void) {
  char text[32];
#if POOLSIFT_VERSION_NUMBER < 100 || POOLSIFT_VERSION_NUMBER != POOLSIFT_VERSION_MAJOR * 10000 +   \
                                                                    POOLSIFT_VERSION_MINOR * 100 + \
                                                                    POOLSIFT_VERSION_PATCH
  /* Compiled in only if the condition above holds. Version 1.2.3 must give 10203. An undefined
     macro counts as 0 in #if, so with all of them missing both sides would be equal, and only the
     test for less than 100 would notice. */
  check(0, "POOLSIFT_VERSION_NUMBER in the preprocessor");
#endif
  snprintf(text, sizeof text, "%d.%d.%d", POOLSIFT_VERSION_MAJOR, POOLSIFT_VERSION_MINOR,
           POOLSIFT_VERSION_PATCH);
  check(strcmp(text, POOLSIFT_VERSION) == 0, "the parts make POOLSIFT_VERSION");
  /* The macros are fixed when this test is compiled and the function answers at run time, so a
     header that doesn't belong to the linked library shows up here. */
  check(strcmp(text, poolsift_version()) == 0, "the header is the library's");
}

/* The exit status is 1 however many checks failed, so a large count can't wrap round to 0. */
int main(void) {
  test_version();
  test_error_codes();
  test_replay(POOLSIFT_SAMPLE_SCAN);
  /* The same recording under a folder named in Persian, with an emoji. */
  test_replay(POOLSIFT_UNICODE_SAMPLE);
  test_errors();
  test_live_defaults();
  test_stateless();
  if (failures == 0) puts("C interface: all checks passed");
  return failures == 0 ? 0 : 1;
}
