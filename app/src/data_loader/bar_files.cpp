/*
 * Reads and writes the binary bar files: a checked header followed by fixed-size little-endian
 * records. Loading reads the whole file into memory, lets records_of() check the header against
 * the length, then decodes record by record into a list, a 1-minute cache or one bar at a time
 * through a reader. Whole-file writes build the complete image in memory and swap it in by way of
 * a temporary name. The tail write changes a file in place instead: it first reads all it will
 * overwrite or cut into a journal, which undoes the change at once on failure or later through
 * rollback_bars_tail().
 */
#include "data_loader/bar_files.hpp"

#include "platform/durable_file.hpp"
#include "zu225_vavivavu/platform/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "app_logging.hpp"
#include "platform/fd.hpp"
#include "platform/memory.hpp"
#include "platform/regular_file.hpp"
#include "zu225_vavivavu/models/bars_1m_builder.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/ri1v.hpp"

namespace kovalin::data_loader {
namespace {

namespace ri1v = zu225_vavivavu::ri1v;
namespace dec = zu225_vavivavu::platform::decimal;
namespace ct = zu225_vavivavu::platform::civil_time;
using zu225_vavivavu::platform::result::fail;

// The writers here produce version 2 records only, so their offsets are counted in this size. The
// decoders must step by Records::size instead, which follows the version found in the header.
constexpr size_t kRecord = ri1v::kRecordSizeV2;

// Any level other than "WARN" is logged as info.
void log_event(std::string_view level, const std::string& message) {
  const auto log = app_logging::logger("kovalin::data_loader");
  log->log(level == "WARN" ? spdlog::level::warn : spdlog::level::info, message);
}

// The default argument is evaluated at the call, so errno must still be the failed call's: nothing
// that may change it can stand between the two.
std::string os_error(int code = errno) {
  return std::system_category().message(code);
}

// Copied with memcpy because a field may lie at any address in the file's bytes; a cast pointer
// would need alignment.
template <class T>
T load_le(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

template <class T>
void store_le(unsigned char* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

using zu225_vavivavu::platform::text::u128_text;

using platform::fd::Fd;

using platform::memory::advise_huge_pages;

// The buffer may be longer than the content: `size` counts the bytes really read, and what lies
// beyond them is uninitialised.
struct FileBytes {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;
};

// One read of the whole file into a buffer sized by its length; a file cut
// while it is read counts with the length actually read. A name that leads
// to a FIFO or a device is refused rather than waited on.
Result<FileBytes> read_whole(const std::filesystem::path& path) {
  auto opened = platform::regular_file::open_for_reading(path);
  if (!opened) return fail(platform::regular_file::text_of(opened.error()));
  Fd file = std::move(*opened);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(os_error());
  FileBytes out;
  out.size = static_cast<size_t>(st.st_size);
  // An empty file still gets one byte of buffer, so `data` is not null; `size` stays 0 and
  // records_of() then refuses it as too small.
  out.data = std::make_unique_for_overwrite<unsigned char[]>(out.size == 0 ? 1 : out.size);
  advise_huge_pages(out.data.get(), out.size);
  size_t got = 0;
  while (got < out.size) {
    const ssize_t n = ::read(file.get(), out.data.get() + got, out.size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error());
    // End of file before the measured length: the file shrank meanwhile. Growth is not noticed, as
    // the loop stops at the length measured first.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.size = got;
  return out;
}

// Unlike read_whole(), a short file is an error here: the journal must hold every byte it is to
// put back. A size of 0 succeeds without reading.
Result<void> read_exact_at(int fd, unsigned char* out, size_t size, uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error());
    if (n == 0) return fail("unexpected end of file");
    got += static_cast<size_t>(n);
  }
  return {};
}

// The full binary value of the double.
dec::Decimal exact_decimal(double v) {
  return dec::from_double_or_zero(v);
}

double nearest_double(const dec::Decimal& d) {
  const dec::Mantissa m = d.mantissa();
  // A whole number up to 2^53 fits a double exactly, so a price such as 38500 held with scale 0 is
  // converted by a plain cast. Fractions and larger values take the general conversion.
  if (d.scale() == 0 && m <= (dec::Mantissa{1} << 53)) {
    const double v = static_cast<double>(static_cast<uint64_t>(m));
    return d.is_negative() ? -v : v;
  }
  return dec::to_f64_or_zero(d);
}

double load_double(const unsigned char* p) {
  return std::bit_cast<double>(load_le<uint64_t>(p));
}

// Writes version 2 records; the day count of the last date is kept, as bars
// of one day follow each other.
class RecordEncoder {
 public:
  void put(const OhlcBar& bar, unsigned char* out) {
    const ct::DateTime& t = bar.datetime;
    // `known_` is needed for the first bar: its date could equal the default `date_`, whose day
    // start has not been computed yet.
    if (!known_ || t.date != date_) {
      date_ = t.date;
      seconds_of_day_start_ = ri1v::record_time_of(ct::DateTime{t.date, 0, 0, 0});
      known_ = true;
    }
    // The time of day is added to the day's start: 09:30:15 adds 9 * 3600 + 30 * 60 + 15 = 34215
    // seconds.
    const int64_t seconds =
        seconds_of_day_start_ + int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + int64_t{t.second};
    store_le<int64_t>(out, seconds);
    store_le<uint64_t>(out + 8, std::bit_cast<uint64_t>(nearest_double(bar.open)));
    store_le<uint64_t>(out + 16, std::bit_cast<uint64_t>(nearest_double(bar.high)));
    store_le<uint64_t>(out + 24, std::bit_cast<uint64_t>(nearest_double(bar.low)));
    store_le<uint64_t>(out + 32, std::bit_cast<uint64_t>(nearest_double(bar.close)));
    // Widened with its sign, so the low 32 bits that decode_record() reads give the same number
    // back, negative ones included.
    store_le<int64_t>(out + 40, int64_t{bar.volume});
  }

 private:
  bool known_ = false;
  ct::Date date_;
  int64_t seconds_of_day_start_ = 0;
};

// One encoder serves the whole list, so the day start is computed anew only where the date
// changes.
std::vector<uint8_t> encode_records(std::span<const OhlcBar> bars) {
  std::vector<uint8_t> out(bars.size() * kRecord);
  unsigned char* at = out.data();
  RecordEncoder encoder;
  for (const OhlcBar& bar : bars) {
    encoder.put(bar, at);
    at += kRecord;
  }
  return out;
}

// ri1v::time_of_record() with the date of the last day kept: a file holds
// about a thousand bars per day, so the calendar arithmetic runs once a day.
class DayCache {
 public:
  ct::DateTime time_of(int64_t seconds) {
    int64_t day = seconds / ct::kSecondsPerDay;
    int64_t second_of_day = seconds % ct::kSecondsPerDay;
    // Division rounds toward zero, so times before the epoch are moved to the day below: -1 gives
    // day 0 and rest -1, which becomes day -1, second 86399.
    if (second_of_day < 0) {
      --day;
      second_of_day += ct::kSecondsPerDay;
    }
    // After a fallback time `known_` is false, so the next record takes this path again even when
    // its day number is the same.
    if (!known_ || day != day_) {
      const ct::DateTime t = ri1v::time_of_record(seconds);
      // Only a time that is its own (not the fallback) names its day.
      known_ = ri1v::record_time_of(t) == seconds;
      day_ = day;
      date_ = t.date;
      return t;
    }
    const auto s = static_cast<uint32_t>(second_of_day);
    return ct::DateTime{date_, s / 3600, s % 3600 / 60, s % 60};
  }

 private:
  bool known_ = false;
  int64_t day_ = 0;
  ct::Date date_;
};

// Where the records of a file lie, its header checked.
struct Records {
  const unsigned char* first = nullptr;
  uint64_t count = 0;
  size_t size = 0;
  uint32_t version = 0;
  bool has_volume = false;
};

// Checks magic, version and count before a record is touched. The result points into `file`, whose
// bytes must outlive it. Bytes after the last counted record are accepted and ignored.
Result<Records> records_of(std::span<const unsigned char> file) {
  const unsigned char* bytes = file.data();
  const size_t len = file.size();
  // Has to come first: the checks below read fixed places within the header.
  if (len < ri1v::kHeaderSize) {
    return fail("Binary file too small: " + std::to_string(len) + " bytes");
  }
  if (!std::equal(ri1v::kMagic.begin(), ri1v::kMagic.end(), bytes)) {
    return fail("Invalid magic bytes");
  }
  const auto version = load_le<uint32_t>(bytes + ri1v::kVersionOffset);
  const size_t rs = ri1v::record_size(version);
  if (rs == 0) return fail("Unsupported version: " + std::to_string(version));
  const auto count = load_le<uint64_t>(bytes + ri1v::kCountOffset);
  // The count comes from the file and can be any 64-bit value; in 128 bits the product cannot wrap
  // round to a small size that would pass the check.
  const unsigned __int128 want = ri1v::kHeaderSize + static_cast<unsigned __int128>(count) * rs;
  if (want > len) {
    return fail("File size mismatch: expected " + u128_text(want) + " bytes, got " +
                std::to_string(len));
  }
  return Records{bytes + ri1v::kHeaderSize, count, rs, version, version == ri1v::kVersion2};
}

// One record as decode() builds it.
OhlcBar decode_record(const unsigned char* rec, bool has_volume, DayCache& days) {
  return OhlcBar{days.time_of(load_le<int64_t>(rec)), exact_decimal(load_double(rec + 8)),
                 exact_decimal(load_double(rec + 16)), exact_decimal(load_double(rec + 24)),
                 exact_decimal(load_double(rec + 32)),
                 // The low 32 bits, read as a signed number.
                 has_volume ? static_cast<int32_t>(load_le<uint32_t>(rec + 40)) : 0};
}

// Decoding of the timeframe files and whole lists.
Result<std::vector<OhlcBar>> decode(std::span<const unsigned char> file) {
  auto records = records_of(file);
  if (!records) return fail(std::move(records.error()));
  const uint64_t count = records->count;
  std::vector<OhlcBar> bars;
  // The count was checked against the file's length, so a header cannot ask for more bars than the
  // file has bytes for.
  bars.reserve(static_cast<size_t>(count));
  advise_huge_pages(bars.data(), bars.capacity() * sizeof(OhlcBar));
  const unsigned char* rec = records->first;
  DayCache days;
  const bool has_volume = records->has_volume;
  for (uint64_t i = 0; i < count; ++i, rec += records->size) {
    // Appended whole: no zeroing pass over the fresh memory first.
    bars.push_back(decode_record(rec, has_volume, days));
  }
  return bars;
}

// The file's bytes in memory, its header filled in as the bars are put.
class FileImage {
 public:
  // `bars` is the most that can be put: the buffer does not grow. All of the header but the count
  // is filled here; the reserved bytes are zeroed because the buffer starts uninitialised.
  explicit FileImage(size_t bars)
      : capacity_(ri1v::kHeaderSize + bars * kRecord),
        buffer_(std::make_unique_for_overwrite<unsigned char[]>(capacity_)) {
    advise_huge_pages(buffer_.get(), capacity_);
    unsigned char* b = buffer_.get();
    std::memcpy(b, ri1v::kMagic.data(), ri1v::kMagic.size());
    store_le<uint32_t>(b + ri1v::kVersionOffset, ri1v::kVersion2);
    std::memset(b + ri1v::kReservedOffset, 0, ri1v::kHeaderSize - ri1v::kReservedOffset);
  }

  // Does not check for room; the caller keeps to the number given to the constructor.
  void put(const OhlcBar& bar) {
    encoder_.put(bar, buffer_.get() + ri1v::kHeaderSize + count_ * kRecord);
    ++count_;
  }
  size_t count() const { return count_; }

  Result<void> save(const std::filesystem::path& path) {
    unsigned char* b = buffer_.get();
    // The count is written only now, so an image filled with fewer bars than it has room for saves
    // a file of just those bars.
    store_le<uint64_t>(b + ri1v::kCountOffset, count_);
    const size_t size = ri1v::kHeaderSize + count_ * kRecord;
    // "<name>.tmp": for a staged file "<name>.mw-<id>" too, which the
    // start-up sweep of a cut write then finds.
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    // The target's name is handed over only with the complete image, so the bars are never written
    // piecemeal into the existing file by this code.
    if (auto replaced = platform::durable_file::replace(
            path, tmp, std::string_view(reinterpret_cast<const char*>(b), size));
        !replaced) {
      return fail(os_error(replaced.error().error));
    }
    log_event("INFO", "Saved " + std::to_string(count_) + " bars to " + path.string());
    return {};
  }

 private:
  // Declared before `buffer_`, whose initialiser uses it: members are initialised in order of
  // declaration.
  size_t capacity_;
  std::unique_ptr<unsigned char[]> buffer_;
  RecordEncoder encoder_;
  size_t count_ = 0;
};

Result<std::vector<OhlcBar>> decode_file(const std::filesystem::path& path) {
  auto file = read_whole(path);
  if (!file) return fail(file.error());
  return decode(std::span<const unsigned char>(file->data.get(), file->size));
}

// pwrite may take only part of the bytes, so the rest is offered again from where it stopped; an
// interrupted call is repeated.
Result<void> sys_write_at(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error());
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> sys_set_length(int fd, uint64_t length) {
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return fail(os_error());
  return {};
}

Result<void> sys_flush(int fd) {
  if (::fsync(fd) != 0) return fail(os_error());
  return {};
}

std::array<uint8_t, 8> count_bytes(uint64_t count) {
  std::array<uint8_t, 8> out{};
  store_le<uint64_t>(out.data(), count);
  return out;
}

// Puts the file back from the journal's content; every step is done whatever
// the file's state, so it also mends a write that stopped half way.
Result<void> restore(int fd, const TailJournal& j, const TailIo& io) {
  // With 100 bars held and three written from index 98, this puts back records 98 and 99; the
  // length set below then cuts off the third.
  if (!j.old_records.empty()) {
    if (auto r = io.write_at(fd, j.old_records, j.write_offset); !r) return r;
  }
  if (auto r = io.write_at(fd, count_bytes(j.old_count), ri1v::kCountOffset); !r) return r;
  // Works both ways: it cuts what the write added, and it lengthens a file the write had
  // shortened.
  if (auto r = io.set_length(fd, j.old_file_len); !r) return r;
  // The surplus lay at the very end of the old file, so its place is the old length less its size.
  // It goes in after the length is set, when the file has its old extent again.
  if (!j.cut_surplus.empty()) {
    if (auto r = io.write_at(fd, j.cut_surplus, j.old_file_len - j.cut_surplus.size()); !r) {
      return r;
    }
  }
  return io.flush(fd);
}

// Steps of the tail write that change the file, once the journal is full.
Result<void> rewrite_tail(int fd, const TailJournal& j, uint64_t want, uint64_t new_count,
                          std::span<const OhlcBar> bars, bool flush, const TailIo& io) {
  // The surplus goes first, or its remains could still lie behind the new records. From here on
  // the file ends at `want` or where the new records end, which the length check below relies on.
  if (j.old_file_len > want) {
    if (auto r = io.set_length(fd, want); !r) return r;
  }
  const std::vector<uint8_t> records = encode_records(bars);
  if (!records.empty()) {
    if (auto r = io.write_at(fd, records, j.write_offset); !r) return r;
  }
  const uint64_t new_len = ri1v::kHeaderSize + new_count * kRecord;
  // True only when the series gets shorter: 100 bars with one written from index 98 leave 99, so
  // the old record 99 is cut off. A tail that keeps or raises the count needs no cut.
  if (std::max(want, j.write_offset + records.size()) > new_len) {
    if (auto r = io.set_length(fd, new_len); !r) return r;
  }
  if (flush) {
    if (auto r = io.flush(fd); !r) return r;
  }
  if (auto r = io.write_at(fd, count_bytes(new_count), ri1v::kCountOffset); !r) return r;
  if (flush) {
    if (auto r = io.flush(fd); !r) return r;
  }
  return {};
}

}  // namespace

Result<std::vector<OhlcBar>> load_bars_tf(const std::filesystem::path& path) {
  return decode_file(path);
}

Result<std::vector<OhlcBar>> decode_bars(std::string_view bytes) {
  return decode(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                               bytes.size()));
}

Result<Bars1mCache> load_bars_1m(const std::filesystem::path& path) {
  auto file = read_whole(path);
  if (!file) return fail(file.error());
  auto records = records_of(std::span<const unsigned char>(file->data.get(), file->size));
  if (!records) return fail(std::move(records.error()));
  const auto count = static_cast<size_t>(records->count);
  log_event("INFO", "Loading " + std::to_string(count) + " bars from binary file (v" +
                        std::to_string(records->version) + ")...");
  log_event("INFO", "Building Bars1mCache...");
  // Decoded straight into the cache a small block at a time: the block's
  // columns are derived while its bars are still in the processor's caches,
  // instead of a second pass over a list of millions of bars.
  constexpr size_t kBlock = 256;
  zu225_vavivavu::models::bars_1m_builder::Builder builder(count);
  std::array<OhlcBar, kBlock> block;
  const unsigned char* rec = records->first;
  DayCache days;
  const bool has_volume = records->has_volume;
  for (size_t at = 0; at < count; at += kBlock) {
    const size_t n = std::min(kBlock, count - at);
    for (size_t j = 0; j < n; ++j, rec += records->size) {
      block[j] = decode_record(rec, has_volume, days);
    }
    builder.append(std::span<const OhlcBar>(block.data(), n));
  }
  Bars1mCache cache = builder.finish();
  log_event("INFO", "Bars1mCache ready: " + std::to_string(cache.size()) + " bars");
  return cache;
}

struct BarReader::State {
  /// The file's bytes when the reader read them itself.
  FileBytes file;
  // Points into `file` when the reader owns the bytes, otherwise into the caller's.
  Records records;
  const unsigned char* next = nullptr;
  DayCache days;
};

// The move operations and the destructor are defined here, where State is complete, because
// unique_ptr needs the full type to delete it.
BarReader::BarReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
BarReader::BarReader(BarReader&&) noexcept = default;
BarReader& BarReader::operator=(BarReader&&) noexcept = default;
BarReader::~BarReader() = default;

// Borrows `bytes` without copying them: they must stay alive and unchanged as long as the reader
// is used.
Result<BarReader> BarReader::open(std::string_view bytes) {
  auto records = records_of(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  if (!records) return fail(std::move(records.error()));
  auto state = std::make_unique<State>();
  state->records = *records;
  state->next = records->first;
  return BarReader(std::move(state));
}

Result<BarReader> BarReader::open_file(const std::filesystem::path& path) {
  auto file = read_whole(path);
  if (!file) return fail(file.error());
  auto reader = open(std::string_view(reinterpret_cast<const char*>(file->data.get()), file->size));
  if (!reader) return fail(std::move(reader.error()));
  // Moving the buffer's owner does not move the buffer, so the record pointers open() has just set
  // stay valid.
  reader->state_->file = std::move(*file);
  return reader;
}

size_t BarReader::size() const { return static_cast<size_t>(state_->records.count); }

// Does not look for the end: it may be called at most size() times.
OhlcBar BarReader::next() {
  const unsigned char* rec = state_->next;
  state_->next += state_->records.size;
  return decode_record(rec, state_->records.has_volume, state_->days);
}

struct BarFileBuilder::State {
  explicit State(size_t bars) : image(bars) {}
  FileImage image;
};

// `capacity` is the greatest number of bars that may be put, not a first guess that grows.
BarFileBuilder::BarFileBuilder(size_t capacity) : state_(std::make_unique<State>(capacity)) {}
BarFileBuilder::BarFileBuilder(BarFileBuilder&&) noexcept = default;
BarFileBuilder& BarFileBuilder::operator=(BarFileBuilder&&) noexcept = default;
BarFileBuilder::~BarFileBuilder() = default;

void BarFileBuilder::put(const OhlcBar& bar) { state_->image.put(bar); }
size_t BarFileBuilder::size() const { return state_->image.count(); }
Result<void> BarFileBuilder::save(const std::filesystem::path& path) {
  return state_->image.save(path);
}

Result<void> save_bars_binary(const std::filesystem::path& path, std::span<const OhlcBar> bars) {
  FileImage image(bars.size());
  for (const OhlcBar& bar : bars) image.put(bar);
  return image.save(path);
}

const TailIo& system_tail_io() {
  static const TailIo io{sys_write_at, sys_set_length, sys_flush};
  return io;
}

Result<TailJournal> write_bars_tail_inner(const std::filesystem::path& path, uint64_t start_index,
                                          std::span<const OhlcBar> bars, bool flush) {
  return write_bars_tail_inner(path, start_index, bars, flush, system_tail_io());
}

Result<TailJournal> write_bars_tail_inner(const std::filesystem::path& path, uint64_t start_index,
                                          std::span<const OhlcBar> bars, bool flush,
                                          const TailIo& io) {
  return write_bars_tail_inner(path, start_index, bars, flush, io, {});
}

// Replaces the records from `start_index` to the end by `bars`, so the new count is start_index +
// bars.size(): five bars from index 98 of 100 give 103. The journal returned is what
// rollback_bars_tail() needs to undo the write later.
Result<TailJournal> write_bars_tail_inner(
    const std::filesystem::path& path, uint64_t start_index, std::span<const OhlcBar> bars,
    bool flush, const TailIo& io,
    const std::function<Result<void>(const TailJournal&)>& before_change) {
  const std::string name = path.string();
  unsigned char header[ri1v::kHeaderSize];
  {
    // The write opens the file for writing next, which waits on nothing:
    // refusing a FIFO or a device here keeps it from being written at all.
    auto opened = platform::regular_file::open_for_reading(path);
    if (!opened) return fail(platform::regular_file::text_of(opened.error()));
    if (auto r = read_exact_at(opened->get(), header, sizeof header, 0); !r) return fail(r.error());
  }
  if (!std::equal(ri1v::kMagic.begin(), ri1v::kMagic.end(), header)) {
    return fail("形式が違います（RI1V ではない）: " + name);
  }
  const auto version = load_le<uint32_t>(header + ri1v::kVersionOffset);
  // The offsets below count in version 2 records, so in a file of another record size they would
  // land in the middle of one.
  if (version != ri1v::kVersion2) {
    return fail("末尾だけ書けるのは V2 だけです（版=" + std::to_string(version) +
                " ファイル=" + name + "）");
  }
  std::error_code ec;
  const uint64_t len = std::filesystem::file_size(path, ec);
  if (ec) return fail(ec.message());
  const auto count = load_le<uint64_t>(header + ri1v::kCountOffset);
  // An index equal to the count is allowed: it is a pure append that overwrites nothing.
  if (count < start_index) {
    return fail("末尾の書き換え位置が本数を越えています（from=" + std::to_string(start_index) +
                " count=" + std::to_string(count) + "）");
  }
  const unsigned __int128 want_wide =
      ri1v::kHeaderSize + static_cast<unsigned __int128>(count) * kRecord;
  if (len < want_wide) {
    return fail("bin が本数より短いです（len=" + std::to_string(len) +
                " want=" + u128_text(want_wide) + "）: " + name);
  }
  const auto want = static_cast<uint64_t>(want_wide);

  Fd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (file.get() < 0) return fail(os_error());
  TailJournal journal;
  journal.old_file_len = len;
  journal.old_count = count;
  journal.write_offset = ri1v::kHeaderSize + start_index * kRecord;
  // Everything the write will overwrite or cut is read first, so that a
  // failure half way can be undone from the journal.
  if (len > want) {
    log_event("WARN", "bin に余りがあります（len=" + std::to_string(len) +
                          " want=" + std::to_string(want) + "）。切ります: " + name);
    journal.cut_surplus.resize(len - want);
    if (auto r =
            read_exact_at(file.get(), journal.cut_surplus.data(), journal.cut_surplus.size(), want);
        !r) {
      return fail(r.error());
    }
  }
  // Empty for a pure append; the read of 0 bytes then succeeds and restore() skips the records.
  journal.old_records.resize((count - start_index) * kRecord);
  if (auto r = read_exact_at(file.get(), journal.old_records.data(), journal.old_records.size(),
                             journal.write_offset);
      !r) {
    return fail(r.error());
  }

  // Called when the journal is complete and the file still untouched, so a journal stored here
  // exists before the first byte changes. An error from it ends the write with nothing to undo.
  if (before_change) {
    if (auto kept = before_change(journal); !kept) return fail(kept.error());
  }
  const uint64_t new_count = start_index + bars.size();
  // A failed step is undone at once through the same `io`. The caller gets the error of the write
  // itself, while the outcome of the undo goes to the log.
  if (auto r = rewrite_tail(file.get(), journal, want, new_count, bars, flush, io); !r) {
    if (auto undone = restore(file.get(), journal, io); !undone) {
      log_event("WARN",
                "末尾の書き換えに失敗し、元に戻せませんでした（" + undone.error() + "）: " + name);
    } else {
      log_event("WARN", "末尾の書き換えに失敗したため元に戻しました（count=" +
                            std::to_string(count) + "）: " + name);
    }
    return fail(r.error());
  }
  return journal;
}

// Undoes a tail write that had succeeded. The journal must come from the latest change to this
// file, since its offsets, count and length are put back without comparing them to the present
// content. The result is always flushed, even if the write was not.
Result<void> rollback_bars_tail(const std::filesystem::path& path, const TailJournal& journal) {
  Fd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (file.get() < 0) return fail(os_error());
  if (auto r = restore(file.get(), journal, system_tail_io()); !r) return r;
  // Closing reports write-back errors of some file systems: check it.
  if (file.close() != 0) return fail(os_error());
  log_event("WARN", "bin を元の本数に戻しました（count=" + std::to_string(journal.old_count) +
                        "）: " + path.string());
  return {};
}

}  // namespace kovalin::data_loader
