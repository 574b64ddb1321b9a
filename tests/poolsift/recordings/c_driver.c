/* The recordings table's driver for the C interface: replays the recording
 * named by its argument with poolsift_scanner_new and poolsift_scan, as a C
 * caller would. Output and exit status as cpp_driver.cpp's. Built as C99. */
#include <poolsift/poolsift.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
/* Leaves out what windows.h leaves out with WIN32_LEAN_AND_MEAN too. */
#include <shellapi.h>
#endif

/* The path the driver was given, as UTF-8 text (the library's paths): on
 * Windows from the UTF-16 command line, whatever the ANSI code page; malloc'd. */
static char* path_argument(char** argv) {
#ifdef _WIN32
  int count = 0, size;
  char* path = NULL;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  (void)argv;
  if (wide == NULL || count != 2) return NULL;
  size = WideCharToMultiByte(CP_UTF8, 0, wide[1], -1, NULL, 0, NULL, NULL);
  if (size > 0 && (path = (char*)malloc((size_t)size)) != NULL)
    WideCharToMultiByte(CP_UTF8, 0, wide[1], -1, path, size, NULL, NULL);
  LocalFree(wide);
  return path;
#else
  char* path = (char*)malloc(strlen(argv[1]) + 1);
  if (path != NULL) strcpy(path, argv[1]);
  return path;
#endif
}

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
  char* path;
  int status;
  if (argc != 2) {
    fprintf(stderr, "usage: c_driver RECORDING\n");
    return 64;
  }
  memset(&options, 0, sizeof options);
  options.replay_path = path = path_argument(argv);
  options.progress = print_progress;
  status = poolsift_scanner_new(&options, &scanner, &error);
  free(path);
  if (status != 0) return fail(&error, 2);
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
