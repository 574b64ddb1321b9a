/* The recordings table's driver for the C interface: replays the recording
 * named by its argument with poolsift_scanner_new and poolsift_scan, as a C
 * caller would. Output and exit status as cpp_driver.cpp's. Built as C99. */
#include <poolsift/poolsift.h>
#include <stdio.h>
#include <string.h>

static int print_progress(void* user, const char* message) {
  (void)user;
  fprintf(stderr, "%s\n", message);
  return 0;
}

static int fail(poolsift_error* error, int status) {
  fprintf(stderr, "%s: %s\n", error->kind != NULL ? error->kind : "(no kind)",
          error->message != NULL ? error->message : "");
  poolsift_error_clear(error);
  return status;
}

int main(int argc, char** argv) {
  poolsift_options options;
  poolsift_scanner* scanner = NULL;
  poolsift_error error = {0};
  char* warning = NULL;
  char* result = NULL;
  int status;
  if (argc != 2) {
    fprintf(stderr, "usage: c_driver RECORDING\n");
    return 64;
  }
  memset(&options, 0, sizeof options);
  options.replay_path = argv[1];
  options.progress = print_progress;
  if (poolsift_scanner_new(&options, &scanner, &error) != 0) return fail(&error, 2);
  if (poolsift_replay_warning(scanner, &warning, &error) != 0) return fail(&error, 3);
  if (warning != NULL) fprintf(stderr, "warning: %s\n", warning);
  poolsift_free(warning);
  status = poolsift_scan(scanner, &result, &error);
  poolsift_scanner_free(scanner);
  if (status != 0) return fail(&error, 1);
  printf("%s\n", result);
  poolsift_free(result);
  return 0;
}
