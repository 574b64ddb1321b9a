#pragma once
// The WebKit web processes below a process, found through /proc: what a test
// kills to play a crash, or reads for their memory.
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace paneshell::test_support {

// The processes below `ancestor` (children, and theirs) named `comm`, the
// kernel's short name of 15 characters at most.
inline std::vector<pid_t> descendants_named(pid_t ancestor, const std::string& comm) {
  namespace fs = std::filesystem;
  std::map<pid_t, std::pair<pid_t, std::string>> table;  // pid -> (parent, name)
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    pid_t parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    table[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::vector<pid_t> found;
  for (const auto& [pid, info] : table) {
    if (info.second != comm) continue;
    for (pid_t up = info.first; up > 1;) {
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
      const auto it = table.find(up);
      if (it == table.end()) break;
      up = it->second.first;
    }
  }
  return found;
}

// WebKit names its web processes "WebKitWebProcess", cut to 15 characters.
inline std::vector<pid_t> web_processes_below(pid_t ancestor) {
  return descendants_named(ancestor, "WebKitWebProces");
}

}  // namespace paneshell::test_support
