#pragma once
// What the ZIP reader and the extraction of archives must do with any bytes,
// held by the fuzz target and by the seed-corpus test: no member reads to
// more than the budget it is given, nor is room made for more; an
// extraction writes nothing outside its folder, no link, and no more bytes
// than its budget; and an extraction that succeeds leaves exactly the files
// its members name, with their content.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/zip.hpp"
#include "updater.hpp"

namespace zip_property {

namespace fs = std::filesystem;
namespace zip = kovalin::platform::zip;
namespace updater = kovalin::updater;

struct Outcome {
  bool extracted = false;
  std::string fault;  // empty when every promise held
};

/// The members to look at in one input; an archive may name many more.
inline constexpr size_t kMostMembers = 64;

/// The input's first three bytes: the budget (up to 256 KiB), whether only
/// the members below "data/" are extracted, and whether each member has half
/// the budget only; the rest is the archive.
struct Input {
  uint64_t budget = 0;
  uint64_t member_budget = 0;
  std::string_view prefix;
  std::string_view archive;
};

inline Input split(std::string_view bytes) {
  Input in;
  if (bytes.size() < 3) return in;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  in.budget = b[0] | uint64_t{b[1]} << 8 | uint64_t{b[2] & 3u} << 16;
  if ((b[2] & 4u) != 0) in.prefix = "data/";
  in.member_budget = (b[2] & 8u) != 0 ? in.budget / 2 : in.budget;
  in.archive = bytes.substr(3);
  return in;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Reads every member as the extraction does and checks the reader's own
/// promises; the content each name would be extracted to, the later of two
/// equal names winning. `complete` tells whether the end was reached, and
/// `unsafe` whether a name points outside the folder.
inline std::string read_members(const Input& in, std::map<fs::path, std::string>& files,
                                bool& complete, bool& unsafe) {
  complete = false;
  unsafe = false;
  auto reader = zip::Reader::open(in.archive);
  if (!reader) return reader.error().message.empty() ? "an open refusal without a message" : "";
  uint64_t budget = in.budget;
  for (size_t i = 0; i < kMostMembers; ++i) {
    auto entry = reader->next();
    if (!entry) return entry.error().message.empty() ? "a header refusal without a message" : "";
    if (!*entry) {
      complete = true;
      return "";
    }
    std::string_view name = (*entry)->name;
    if (!in.prefix.empty()) {
      if (!name.starts_with(in.prefix)) continue;
      name.remove_prefix(in.prefix.size());
    }
    if (name.empty()) continue;
    auto path = updater::safe_relative_path(name);
    if (!path) unsafe = true;
    if ((*entry)->is_folder) continue;
    auto content = reader->read_all(budget);
    if (!content) return content.error().message.empty() ? "a read refusal without a message" : "";
    if (content->size() > budget) return "a member read past its budget";
    // Room made for more than the budget is memory a small archive can
    // make the reader take.
    if (content->capacity() > std::max<uint64_t>(budget, std::string().capacity())) {
      return "room for " + std::to_string(content->capacity()) + " bytes made under a budget of " +
             std::to_string(budget);
    }
    budget -= content->size();
    if (path) files[*path] = std::move(*content);
  }
  return "";
}

inline Outcome check(std::string_view bytes, const fs::path& dest) {
  const Input in = split(bytes);
  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::create_directories(dest, ec);
  if (ec) return {false, "scratch folder: " + ec.message()};
  auto done = updater::extract_members(in.archive, dest, in.prefix, {in.member_budget, in.budget});

  Outcome out{done.has_value(), ""};
  const fs::path root = fs::canonical(dest);
  uint64_t written = 0;
  std::map<fs::path, std::string> on_disk;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path p = it->path();
    if (it->is_symlink()) return {out.extracted, "a link was made: " + p.string()};
    const fs::path real = fs::weakly_canonical(p);
    const auto rel = real.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return {out.extracted, "outside the folder: " + p.string()};
    if (it->is_regular_file()) {
      on_disk[rel] = read_file(p);
      written += on_disk[rel].size();
      if (on_disk[rel].size() > in.member_budget) {
        return {out.extracted, "a file of " + std::to_string(on_disk[rel].size()) +
                                   " bytes under a member budget of " +
                                   std::to_string(in.member_budget)};
      }
    }
  }
  if (written > in.budget) return {out.extracted, "wrote " + std::to_string(written) + " bytes"};

  std::map<fs::path, std::string> members;
  bool complete = false;
  bool unsafe = false;
  if (std::string f = read_members(in, members, complete, unsafe); !f.empty()) {
    return {out.extracted, f};
  }
  if (done && unsafe) return {true, "a member named outside the folder was extracted"};
  if (done && complete && on_disk != members) return {true, "the extracted files are not the members"};
  return out;
}

/// A folder of this process's own for the extractions.
inline fs::path scratch_path() {
  const fs::path shm = "/dev/shm";
  const fs::path base = fs::is_directory(shm) ? shm : fs::temp_directory_path();
  return base / ("zip_fuzz_" + std::to_string(::getpid()));
}

}  // namespace zip_property
