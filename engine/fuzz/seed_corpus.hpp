#pragma once
// The seed corpus of a fuzz target as its ordinary test reads it: every
// seed, and a few random mutations of each, for the target's property.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace seed_corpus {

/// The files of `dir` (name and bytes), in name order.
inline std::vector<std::pair<std::string, std::string>> seeds(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(entry.path().filename().string(),
                     std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// `n` copies of `seed` with a few bytes changed, some cut short.
inline std::vector<std::string> mutations(const std::string& seed, size_t n, std::mt19937& random) {
  std::vector<std::string> out;
  for (size_t m = 0; m < n && !seed.empty(); ++m) {
    std::string bytes = seed;
    for (size_t k = 0; k < 1 + m % 3; ++k) {
      bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    if (m % 5 == 0) bytes.resize(random() % (bytes.size() + 1));
    out.push_back(std::move(bytes));
  }
  return out;
}

}  // namespace seed_corpus
