#pragma once
// Pieces of the generated folder layouts the tests of where folders may be made share: a folder
// a path leads to, made in part, and every entry under a folder (to show nothing was made there).
// One thread; no locks.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace nimbrel::test {

// Every entry under `dir`, recursively, by path.
inline std::vector<std::string> entries_under(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) found.push_back(e.path().string());
  std::sort(found.begin(), found.end());
  return found;
}

// A folder one to three levels below `base`, each level named by `name` and its index, its first
// few levels (none to all, at random) made already; `exists` when all are.
struct PartlyMade {
  std::filesystem::path path;
  bool exists;
};
inline PartlyMade partly_made(std::mt19937& random, std::filesystem::path base,
                              const std::function<std::string()>& name) {
  const int depth = 1 + random() % 3, made = random() % (depth + 1);
  for (int i = 0; i < depth; ++i) {
    base /= name() + std::to_string(i);
    if (i < made) std::filesystem::create_directory(base);
  }
  return {base, made == depth};
}

}  // namespace nimbrel::test
