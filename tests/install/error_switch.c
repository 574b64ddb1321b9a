/* A C program against the installed header: it checks the version in the
 * preprocessor and switches on the number of each error's kind, as a caller
 * in C (or C#, or Rust, with the same numbers) does. */
#include <poolsift/poolsift.h>
#include <stdio.h>
#include <string.h>

#if !defined(POOLSIFT_VERSION_NUMBER) || POOLSIFT_VERSION_NUMBER < 100
#error "the header has no usable POOLSIFT_VERSION_NUMBER"
#endif

/* What a caller does with each kind: a word for it. */
static const char* reaction(const poolsift_error* error) {
  /* There is no default: a number not listed here leaves the switch and ends in the same "give up"
     as the memory and other kinds. */
  switch (poolsift_error_code_of(error)) {
    case POOLSIFT_NO_ERROR:
      return "done";
    case POOLSIFT_VALUE_ERROR:
    case POOLSIFT_JSON_DECODE_ERROR:
    case POOLSIFT_TYPE_ERROR:
    case POOLSIFT_KEY_ERROR:
    case POOLSIFT_INDEX_ERROR:
    case POOLSIFT_ATTRIBUTE_ERROR:
    case POOLSIFT_OVERFLOW_ERROR:
      return "bad data";
    case POOLSIFT_CASSETTE_ERROR:
    case POOLSIFT_FILE_EXISTS_ERROR:
      return "bad file";
    case POOLSIFT_HTTP_ERROR:
      return "refused";
    case POOLSIFT_OS_ERROR:
    case POOLSIFT_TIMEOUT_ERROR:
    case POOLSIFT_URL_ERROR:
      return "try again later";
    case POOLSIFT_CANCELLED_ERROR:
      return "stopped";
    case POOLSIFT_MEMORY_ERROR:
    case POOLSIFT_OTHER_ERROR:
      break;
  }
  return "give up";
}

/* The argument is JSON text, so this is the string 12.5 in its quotes; the table expects it to be
   accepted as a number. The value itself is not looked at. */
static void plain_number(poolsift_error* e) {
  double value;
  poolsift_number("\"12.5\"", &value, e);
}
static void negative_number(poolsift_error* e) {
  double value;
  poolsift_number("\"-1\"", &value, e);
}
static void json_cut_short(poolsift_error* e) {
  double value;
  poolsift_number("{", &value, e);
}
static void number_of_null(poolsift_error* e) {
  double value;
  poolsift_number("null", &value, e);
}
static void missing_recording(poolsift_error* e) {
  poolsift_options options;
  poolsift_scanner* scanner = NULL;
  /* Zeroes every option, so replay_path is the only one set. The scanner starts as NULL so that
     the free below gets a defined value even when no scanner was made. */
  memset(&options, 0, sizeof options);
  options.replay_path = "no such recording.jsonl";
  poolsift_scanner_new(&options, &scanner, e);
  poolsift_scanner_free(scanner);
}

int main(void) {
  struct error_case {
    const char* name;
    void (*call)(poolsift_error*);
    /* The word reaction() must give for the error that the call leaves. */
    const char* reaction;
  };
  static const struct error_case cases[] = {
      {"a number", plain_number, "done"},
      {"a negative number (ValueError)", negative_number, "bad data"},
      {"JSON cut short (JSONDecodeError)", json_cut_short, "bad data"},
      {"null for a number (TypeError)", number_of_null, "bad data"},
      {"a recording that is not there (CassetteError)", missing_recording, "bad file"},
  };
  int failures = 0;
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* A zeroed error for each case, so that nothing of the case before can decide this one. */
    poolsift_error error = {0};
    cases[i].call(&error);
    if (strcmp(reaction(&error), cases[i].reaction) != 0) {
      /* The kind is NULL when no error was set, and %s must not get a null pointer, hence the text
         in its place. */
      fprintf(stderr, "FAILED: %s: %s (%s), expected %s\n", cases[i].name, reaction(&error),
              error.kind ? error.kind : "no error", cases[i].reaction);
      ++failures;
    }
    poolsift_error_clear(&error);
  }
  /* Compares the version the linked library reports with the one compiled in from the header,
     which catches a header and a library that do not belong together. */
  if (strcmp(poolsift_version(), POOLSIFT_VERSION) != 0) {
    fprintf(stderr, "FAILED: library %s, header %s\n", poolsift_version(), POOLSIFT_VERSION);
    ++failures;
  }
  if (failures == 0)
    printf("C caller: each error handled by its kind's number, version %d\n",
           POOLSIFT_VERSION_NUMBER);
  return failures == 0 ? 0 : 1;
}
