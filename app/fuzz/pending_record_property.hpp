#pragma once
// What the records read at start-up from the app-state folder must do with
// any bytes, held by the fuzz target and by the seed-corpus test: the
// pending data pack's record and a repair's marker are each either not
// there (unreadable or invalid) or a record that its writer writes back to
// text which reads as the same record and is written again byte for byte.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "data_update.hpp"

namespace pending_record_property {

namespace fs = std::filesystem;
namespace du = kovalin::data_update;

struct Outcome {
  bool read = false;
  std::string fault;  // empty when every promise held
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// `load` and `write` of one record kept in the file `name` of `dir`.
template <class Load, class Write>
Outcome check_record(std::string_view bytes, const fs::path& dir, std::string_view name, Load load,
                     Write write) {
  const fs::path path = dir / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const auto record = load(dir);
  if (!record) return {};
  if (auto w = write(dir, *record); !w) return {true, "the writer refused a record it had read"};
  const std::string written = read_file(path);
  const auto back = load(dir);
  if (!back) return {true, "a written record does not read back:\n" + written};
  if (!(*back == *record)) return {true, "a written record reads back as another:\n" + written};
  if (auto w = write(dir, *back); !w || read_file(path) != written) {
    return {true, "write -> read -> write differs:\n" + written};
  }
  return {true, ""};
}

/// The first byte picks the record; the rest is the file.
inline Outcome check(std::string_view bytes, const fs::path& dir) {
  if (bytes.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string_view file = bytes.substr(1);
  if ((bytes[0] & 1) == 0) {
    return check_record(file, dir, du::kPendingRecord, du::load_pending_update,
                        du::write_pending_manifest);
  }
  return check_record(file, dir, du::kRepairMarker, du::load_repair_marker, du::write_repair_marker);
}

/// A folder of this process's own for the checks.
inline fs::path scratch_path() {
  const fs::path shm = "/dev/shm";
  const fs::path base = fs::is_directory(shm) ? shm : fs::temp_directory_path();
  return base / ("pending_record_fuzz_" + std::to_string(::getpid()));
}

}  // namespace pending_record_property
