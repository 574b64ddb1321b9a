// Stands in for Microsoft's WebView2 bootstrapper in the setup tests: appends
// the command line it was started with to the file STANDIN_LOG names, and
// ends.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main() {
  const char* log = std::getenv("STANDIN_LOG");
  if (!log) return 1;
  FILE* out = std::fopen(log, "ab");
  if (!out) return 1;
  std::fprintf(out, "%s\n", GetCommandLineA());
  std::fclose(out);
  return 0;
}
