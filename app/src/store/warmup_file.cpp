/*
 * Decides whether the loaded bars before the warm-up boundary are those of the warm-up file,
 * without decoding the file. matches_file() counts the leading bars before the boundary, then
 * compares that count and the two end times with what signature() reads from the header and the
 * first and last record. signature() gives nothing whenever the file cannot be opened, is too
 * short or contradicts its own header, and the match is then false. The path functions only
 * compute where the file lies.
 */
#include "store/warmup_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "platform/fd.hpp"
#include "platform/regular_file.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/ri1v.hpp"

namespace kovalin::store::warmup_file {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace ri1v = zu225_vavivavu::ri1v;
using platform::fd::Fd;

namespace {

int64_t bar_time(const OhlcBar& bar) {
  return ct::to_unix_seconds(bar.datetime);
}

/// "/a/data/" names the folder "/a/data"; the root stays the root.
fs::path without_trailing_separator(fs::path p) {
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Reads at a given offset without moving the descriptor's position. A short read continues where
// it stopped and an interrupted one is retried; reaching the end of the file early counts as
// failure.
bool read_exact(int fd, unsigned char* out, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

template <class T>
T load_le(const unsigned char* p) {
  // Assembles the value byte by byte, so neither the host's byte order nor the alignment of `p`
  // matters. The bytes 01 02 00 00 give 513.
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

}  // namespace

size_t count_before_boundary(std::span<const OhlcBar> bars) {
  // A binary search, so the bars must be in time order. A bar exactly at the boundary is not
  // counted.
  const auto it = std::partition_point(bars.begin(), bars.end(),
                                       [](const OhlcBar& b) { return bar_time(b) < kBoundary; });
  return static_cast<size_t>(it - bars.begin());
}

fs::path warmup_path_for(const LocalAppState& state) {
  return warmup_dir(state.app_state_dir, state.market_root_dir) / kWarmupFileName;
}

fs::path warmup_dir(const fs::path& app_state_dir, const fs::path& market_root) {
  const fs::path a = without_trailing_separator(app_state_dir);
  const fs::path r = without_trailing_separator(market_root);
  // With "/a/state" and "/a/data" the folder is "/a/state/warmup"; with "/a/data" for both it is
  // "/a/warmup/dev".
  if (a != r) return a / "warmup";
  fs::path base = r.parent_path();
  // A bare "data" has an empty parent and the root is its own parent; both then serve as the base
  // themselves, giving "data/warmup/dev" for the first.
  if (base.empty() || base == r) base = r;
  return base / "warmup" / "dev";
}

std::optional<Signature> signature(const fs::path& path) {
  // A FIFO in the file's place would hold start-up waiting for a writer.
  auto opened = platform::regular_file::open_for_reading(path);
  if (!opened) return std::nullopt;
  const Fd fd = std::move(*opened);
  struct stat st {};
  // Asks the open descriptor, not the path, so the length belongs to the same file the bytes are
  // read from.
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return std::nullopt;
  const auto length = static_cast<uint64_t>(st.st_size);

  std::array<unsigned char, ri1v::kHeaderSize> header{};
  if (!read_exact(fd.get(), header.data(), header.size(), 0)) return std::nullopt;
  if (!std::equal(ri1v::kMagic.begin(), ri1v::kMagic.end(), header.begin())) return std::nullopt;
  const uint64_t record = load_le<uint32_t>(header.data() + ri1v::kVersionOffset) == ri1v::kVersion2
                              ? ri1v::kRecordSizeV2
                              : ri1v::kRecordSizeV1;
  const uint64_t count = load_le<uint64_t>(header.data() + ri1v::kCountOffset);
  if (count == 0) return std::nullopt;
  // A count whose records could not fit any file cannot match the length.
  if (count > (std::numeric_limits<uint64_t>::max() - ri1v::kHeaderSize) / record) {
    return std::nullopt;
  }
  // The limit checked above keeps this product and sum from wrapping round to a plausible length.
  if (length != ri1v::kHeaderSize + count * record) return std::nullopt;

  std::array<unsigned char, 8> first{};
  std::array<unsigned char, 8> last{};
  if (!read_exact(fd.get(), first.data(), first.size(), static_cast<off_t>(ri1v::kHeaderSize))) {
    return std::nullopt;
  }
  // With a count of 1 this is the first record again, so both times are equal.
  if (!read_exact(fd.get(), last.data(), last.size(),
                  static_cast<off_t>(ri1v::kHeaderSize + (count - 1) * record))) {
    return std::nullopt;
  }
  return Signature{count, static_cast<int64_t>(load_le<uint64_t>(first.data())),
                   static_cast<int64_t>(load_le<uint64_t>(last.data()))};
}

bool matches_file(const fs::path& path, std::span<const OhlcBar> bars) {
  const size_t k = count_before_boundary(bars);
  // Also protects bars[k - 1] and bars.front() below, which need at least one bar.
  if (k == 0) return false;
  const auto sig = signature(path);
  if (!sig) return false;
  return sig->count == k && sig->first_time == bar_time(bars.front()) &&
         sig->last_time == bar_time(bars[k - 1]);
}

}  // namespace kovalin::store::warmup_file
