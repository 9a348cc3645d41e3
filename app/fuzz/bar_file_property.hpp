#pragma once
// What every bar-file reader must do with any bytes, held by the fuzz target
// and by the seed-corpus test: each of the three readers ends in bars or in
// exactly the error text the header predicts, never a crash; and a file the
// application readers accept in version 2 takes a tail write that reads back
// as head plus new bars and rolls back to the same bytes.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "data_loader/bar_files.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/text.hpp"
#include "zu225_vavivavu/ri1v.hpp"

namespace bar_file_property {

namespace dl = kovalin::data_loader;
namespace ri1v = zu225_vavivavu::ri1v;
namespace dec = zu225_vavivavu::platform::decimal;
using zu225_vavivavu::models::market_data::OhlcBar;

struct Outcome {
  bool read = false;  // the application readers gave bars
  std::string fault;  // empty when every promise held
};

using zu225_vavivavu::platform::text::u128_text;

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Checks `bytes` as the content of the file at `path` (which it overwrites).
inline Outcome check(std::string_view bytes, const std::filesystem::path& path) {
  Outcome out;
  write_bytes(path, bytes);
  const size_t len = bytes.size();
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  uint32_t version = 0;
  uint64_t count = 0;
  if (len >= 16) {
    std::memcpy(&version, b + 4, 4);
    std::memcpy(&count, b + 8, 8);
  }
  const size_t rs = ri1v::record_size(version);
  const bool magic = len >= 4 && std::memcmp(b, "RI1V", 4) == 0;
  const unsigned __int128 body = static_cast<unsigned __int128>(count) * rs;

  // What the header predicts.
  std::string app_error;
  std::string engine_error;
  const std::string name = path.string();
  if (len < 32) {
    app_error = "Binary file too small: " + std::to_string(len) + " bytes";
    engine_error = "RI1V 1m bin が小さすぎます (" + name + "): " + std::to_string(len) +
                   " bytes < header 32 bytes";
  } else if (!magic) {
    app_error = "Invalid magic bytes";
    engine_error = "RI1V 1m bin の magic が RI1V ではありません (" + name + ")";
  } else if (rs == 0) {
    app_error = "Unsupported version: " + std::to_string(version);
    engine_error = "RI1V 1m bin (" + name + "): unsupported RI1V version " +
                   std::to_string(version) + " (expected 1 or 2)";
  } else {
    if (32 + body > len) {
      app_error = "File size mismatch: expected " + u128_text(32 + body) + " bytes, got " +
                  std::to_string(len);
    }
    if (body != len - 32) {
      engine_error = "RI1V 1m bin の本体長 (" + std::to_string(len - 32) + " bytes) が bar_count(" +
                     std::to_string(count) + ") × bar_size(" + std::to_string(rs) +
                     ", version=" + std::to_string(version) + ") = " + u128_text(body) +
                     " と不一致 (" + name + ")";
    }
  }

  const auto tf = dl::load_bars_tf(path);
  const auto m1 = dl::load_bars_1m(path);
  const auto engine = ri1v::load_ri1v_bin(path);
  if (app_error.empty()) {
    if (!tf || !m1) return {false, "an application reader refused a complete file"};
    if (tf->size() != count || m1->bars != *tf) return {false, "the application readers differ"};
    out.read = true;
  } else {
    if (tf || m1) return {false, "an application reader accepted: " + app_error};
    if (tf.error() != app_error || m1.error() != app_error) {
      return {false, "application error text: " + tf.error() + " / " + m1.error()};
    }
  }
  if (engine_error.empty()) {
    if (!engine) return {false, "the engine reader refused: " + engine.error()};
    if (!out.read || engine->size() != tf->size()) return {false, "the readers' bar counts differ"};
    for (size_t i = 0; i < engine->size(); ++i) {
      const OhlcBar& e = (*engine)[i];
      const OhlcBar& a = (*tf)[i];
      if (e.datetime != a.datetime) return {false, "the readers' times differ"};
      // Every price of a normal size reads back as the stored double in both.
      for (size_t f = 0; f < 4; ++f) {
        double stored = 0;
        std::memcpy(&stored, b + 32 + i * rs + 8 + 8 * f, 8);
        if (!(std::fabs(stored) >= 1e-8 && std::fabs(stored) < 7e28)) continue;
        const dec::Decimal* ep[] = {&e.open, &e.high, &e.low, &e.close};
        const dec::Decimal* ap[] = {&a.open, &a.high, &a.low, &a.close};
        if (dec::to_f64_or_zero(*ep[f]) != stored || dec::to_f64_or_zero(*ap[f]) != stored) {
          return {false, "a price does not read back as its double"};
        }
      }
    }
  } else if (engine) {
    return {false, "the engine reader accepted: " + engine_error};
  } else if (engine.error() != engine_error) {
    return {false, "engine error text: " + engine.error()};
  }

  // A tail write and its rollback on every file the readers accept in
  // version 2, from an index and with bars chosen by the input itself.
  if (out.read && version == 2) {
    const uint64_t start = len > 16 ? b[16] % (count + 1) : 0;
    const size_t n = len > 17 ? b[17] % 4 : 0;
    std::vector<OhlcBar> tail(tf->begin(), tf->begin() + static_cast<std::ptrdiff_t>(start));
    const std::vector<OhlcBar> fresh(tail.end() - std::min<size_t>(tail.size(), n), tail.end());
    const auto journal = dl::write_bars_tail_inner(path, start, fresh, false);
    if (!journal) return {false, "the tail write refused a valid file: " + journal.error()};
    tail.insert(tail.end(), fresh.begin(), fresh.end());
    const auto after = dl::load_bars_tf(path);
    if (!after) return {false, "the tail write left an unreadable file: " + after.error()};
    // Bars once read write and read back unchanged.
    if (*after != tail) return {false, "the tail write did not read back as head and new bars"};
    if (std::filesystem::file_size(path) != 32 + 48 * tail.size()) {
      return {false, "the tail write left a wrong length"};
    }
    if (auto r = dl::rollback_bars_tail(path, *journal); !r) {
      return {false, "the rollback failed: " + r.error()};
    }
    const std::vector<uint8_t> back = read_bytes(path);
    if (back.size() != len || std::memcmp(back.data(), b, len) != 0) {
      return {false, "the rollback did not restore the bytes"};
    }
  }
  return out;
}

/// A file of this process's own for the checks.
inline std::filesystem::path scratch_path() {
  return std::filesystem::temp_directory_path() /
         ("bar_file_fuzz_" + std::to_string(::getpid()) + ".bin");
}

}  // namespace bar_file_property
