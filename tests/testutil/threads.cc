#include "testutil/threads.h"

#include <dirent.h>

#include <fstream>

namespace kx::testutil {

std::vector<std::pair<std::string, std::string>> ThreadStatusField(pid_t pid,
                                                                  const std::string& field) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  const std::string key = field + ":";
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(key, 0) != 0) continue;
      const size_t value = line.find_first_not_of(" \t", key.size());
      out.emplace_back(name, value == std::string::npos ? "" : line.substr(value));
    }
  }
  closedir(d);
  return out;
}

}  // namespace kx::testutil
