#pragma once
// Golden texts: named texts written once from a known-good engine and held
// byte for byte afterwards. For test programs only (it checks with gtest).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zu225_vavivavu::testing::golden_texts {

using Texts = std::vector<std::pair<std::string, std::string>>;

/// KOVALIN_WRITE_GOLDEN=1 asks the tests to write their files afresh.
inline bool writing() {
  const char* v = std::getenv("KOVALIN_WRITE_GOLDEN");
  return v != nullptr && std::string{v} == "1";
}

/// One block per case: "### name\n", the text, "\n".
inline std::string encode(const Texts& texts) {
  std::string out;
  for (const auto& [name, text] : texts) out += "### " + name + "\n" + text + "\n";
  return out;
}

inline std::map<std::string, std::string> decode(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, 4, "### ") != 0) break;
    const size_t name_end = text.find('\n', at);
    const size_t body_end = text.find("\n### ", name_end);
    const size_t stop = body_end == std::string::npos ? text.size() - 1 : body_end;
    out[text.substr(at + 4, name_end - at - 4)] = text.substr(name_end + 1, stop - name_end - 1);
    at = stop + 1;
  }
  return out;
}

/// Every text of `now` against the stored blocks of `file`: a case missing
/// from the file, or one that differs, fails with the bytes around the first
/// difference (`shown` of them on each side).
inline void expect_same(const std::string& stored, const Texts& now, const std::string& file,
                        size_t shown) {
  const std::map<std::string, std::string> expected = decode(stored);
  EXPECT_EQ(expected.size(), now.size());
  for (const auto& [name, text] : now) {
    const auto it = expected.find(name);
    if (it == expected.end()) {
      ADD_FAILURE() << name << ": not in " << file;
      continue;
    }
    if (it->second == text) continue;
    const std::string& want = it->second;
    const auto diff = static_cast<size_t>(
        std::mismatch(want.begin(), want.end(), text.begin(), text.end()).first - want.begin());
    const size_t from = diff < shown ? 0 : diff - shown;
    ADD_FAILURE() << name << ": differs at byte " << diff << " of " << want.size() << " (got "
                  << text.size() << ")\n  want ..." << want.substr(from, 2 * shown)
                  << "\n  got  ..." << text.substr(from, 2 * shown);
  }
}

}  // namespace zu225_vavivavu::testing::golden_texts
