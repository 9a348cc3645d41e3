/*
 * Exercises the reader of RI1V files of 1-second bars: header validation, file mapping, time
 * conversion, decoding, and lookups by minute and by window. Most tests write records into a byte
 * image, pass it through from_image, and compare what the source answers with values worked out by
 * hand. The load tests put the same images into a temporary directory and map them. Later tests
 * hold separate read paths against each other, such as the in-place minute view against read_bar,
 * and bars already decoded against a source built from them.
 */
#include "zu225_vavivavu/engine/bars_1s.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "zu225_vavivavu/ri1v.hpp"

namespace zu225_vavivavu::engine::bars_1s {
namespace {

namespace fs = std::filesystem;

// One record as the file stores it, with fields in file order. The time is in UTC seconds, while
// the bars read back carry packed Japan time. The volume reaches the image only in version 2.
struct Record {
  int64_t utc;
  double open;
  double high;
  double low;
  double close;
  int64_t volume = 0;
};

// Shifting out the lowest byte first gives little-endian bytes on any host. The vector must
// already reach at + 4, because indexing does not grow it.
void put_u32(std::vector<unsigned char>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_u64(std::vector<unsigned char>& out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// An RI1V image written byte by byte, little-endian, independent of the
// reader's own helpers.
std::vector<unsigned char> image(uint32_t version, const std::vector<Record>& records,
                                 std::optional<uint64_t> count = std::nullopt, size_t extra = 0) {
  // Version 2 adds an 8-byte volume to the 40 bytes of time and four prices. Any other version
  // number, valid or not, gets the 40-byte layout.
  const size_t rs = version == 2 ? 48 : 40;
  // The header and records are overwritten in full below, so the 0xAB filler survives only in the
  // extra tail, where a reader that strayed past the last record would pick up garbage.
  std::vector<unsigned char> out(32 + rs * records.size() + extra, 0xAB);
  out[0] = 'R';
  out[1] = 'I';
  out[2] = '1';
  out[3] = 'V';
  put_u32(out, 4, version);
  // A given count replaces the true one, so a test can make the header claim more records than the
  // image holds.
  put_u64(out, 8, count.value_or(records.size()));
  put_u64(out, 16, 0x1122334455667788ULL);  // never read
  put_u64(out, 24, 0x99AABBCCDDEEFF00ULL);
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t at = 32 + rs * i;
    const Record& r = records[i];
    put_u64(out, at, static_cast<uint64_t>(r.utc));
    // The bit pattern is copied, not the value converted, so a price reads back exactly.
    put_u64(out, at + 8, std::bit_cast<uint64_t>(r.open));
    put_u64(out, at + 16, std::bit_cast<uint64_t>(r.high));
    put_u64(out, at + 24, std::bit_cast<uint64_t>(r.low));
    put_u64(out, at + 32, std::bit_cast<uint64_t>(r.close));
    if (version == 2) put_u64(out, at + 40, static_cast<uint64_t>(r.volume));
  }
  return out;
}

// Owns a fresh directory for one test and deletes it with all its contents at the end of the
// scope, so tests that run side by side do not meet in the same files.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "bars_1s_test.XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // writable buffer.
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string& name, const std::vector<unsigned char>& bytes) const {
    const fs::path p = path_ / name;
    // The stream is closed when this method returns, so the bytes are written out before the
    // caller maps the path.
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Takes the bytes over and runs the validation on them without a file, so broken images need no
// disk access.
Result<Bars1sSource> from_image(std::vector<unsigned char> bytes) {
  return Bars1sSource::validate_and_build(DataSource::from_bytes(std::move(bytes)));
}

// A source that loads against expectation gives a text no error uses, so the comparison fails with
// a readable message and no error is read from a success.
std::string error_of(const Result<Bars1sSource>& r) {
  return r ? std::string("(loaded)") : r.error().message;
}

// 2024-11-05 09:00:00 Japan time.
constexpr int64_t kT0 = 1730764800;

TEST(Bars1sValidationTest, RefusesBrokenHeadersWithTheirTexts) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string error;
  };
  std::vector<unsigned char> bad_magic = image(3, {});
  // Version 3 is unsupported as well, so this image has two faults and the expected text shows
  // which check comes first.
  bad_magic[3] = 'X';
  // The size cases are worked out from 32 + record size × count. Ten version 2 records need 32 +
  // 480 = 512 bytes, and one is taken away. A count of 2^64 - 1 needs 48 × (2^64 - 1) + 32 =
  // 885443715538058477552 bytes, a number that itself does not fit in 64 bits, so the message must
  // come from wider arithmetic.
  std::vector<Case> cases = {
      {"empty", {}, "1s binary too small: 0 bytes"},
      {"31 bytes",
       [] {
         auto b = image(1, {});
         // A version 1 image without records is the 32-byte header alone, so one byte less is the
         // largest input that is still too small.
         b.pop_back();
         return b;
       }(),
       "1s binary too small: 31 bytes"},
      {"wrong magic beats wrong version", bad_magic, "Invalid magic bytes in 1s binary"},
      {"version 3", image(3, {}), "Unsupported 1s binary version: 3"},
      {"version 0", image(0, {}), "Unsupported 1s binary version: 0"},
      {"one byte short",
       [] {
         auto b = image(2, {}, 10, 480);
         b.pop_back();
         return b;
       }(),
       "1s binary size mismatch: expected 512 bytes, got 511"},
      {"count near 2^64", image(2, {}, std::numeric_limits<uint64_t>::max()),
       "1s binary size mismatch: expected 885443715538058477552 bytes, got 32"},
      // 40 × 2^61 is 5 × 2^64: a 64-bit product would claim the header alone suffices.
      {"count wrapping to 32", image(1, {}, uint64_t{1} << 61),
       "1s binary size mismatch: expected 92233720368547758112 bytes, got 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(from_image(c.bytes)), c.error);
  }
}

TEST(Bars1sValidationTest, AcceptsALongerFileAndIgnoresTheTailAndReservedBytes) {
  std::vector<Record> records;
  for (int i = 0; i < 10; ++i)
    records.push_back({kT0 + i, 1.0 * i, 2.0 * i, 0.5 * i, 1.5 * i, 100 + i});
  // Ten version 2 records end at byte 512, which leaves 88 filler bytes behind them. The count in
  // the header decides where the data stops, not the file size.
  std::vector<unsigned char> bytes = image(2, records, std::nullopt, 600 - 512);
  ASSERT_EQ(bytes.size(), 600U);
  auto source = from_image(bytes);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->count, 10U);
  EXPECT_EQ(source->record_size, 48U);
  EXPECT_EQ(source->version, 2U);
  EXPECT_EQ(source->read_bar(9).close, 13.5);
  // Index 10 is one past the last record. The tail has room for another 48 bytes, yet bar_at must
  // answer with nothing.
  EXPECT_FALSE(source->bar_at(10));

  std::vector<unsigned char> zeroed = bytes;
  // Bytes 16 to 31 are the reserved part of the header. Clearing them must leave every bar and
  // volume as it was.
  std::fill(zeroed.begin() + 16, zeroed.begin() + 32, 0);
  auto other = from_image(zeroed);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->bars_with_volume(0, std::numeric_limits<int64_t>::max()),
            source->bars_with_volume(0, std::numeric_limits<int64_t>::max()));
}

TEST(Bars1sValidationTest, AnEmptySourceHasNoBarsAndAnswersNothingForAnyMinute) {
  auto source = from_image(image(1, {}));
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->count, 0U);
  EXPECT_TRUE(source->bars_with_volume(0, std::numeric_limits<int64_t>::max()).empty());
  EXPECT_TRUE(slice_1s(*source, 0, std::numeric_limits<int64_t>::max()).empty());
  EXPECT_FALSE(source->bar_at(0));
  auto minute = source->get_bars_for_minute(202411050900);
  // The answer has two layers: the outer one says whether the request was valid, the inner one
  // whether the minute has bars. Here the request succeeds and finds none.
  ASSERT_TRUE(minute);
  EXPECT_FALSE(*minute);
  // An empty source does not look at the minute at all.
  auto bogus = source->get_bars_for_minute(-5);
  ASSERT_TRUE(bogus);
  EXPECT_FALSE(*bogus);
}

TEST(Bars1sLoadTest, MapsAFileAndReportsWhatCannotBeOpened) {
  TempDir dir;
  const std::vector<Record> records = {{kT0, 38000, 38005, 37995, 38000, 7},
                                       {kT0 + 1, 38000, 38010, 38000, 38010, 3}};
  const std::string good = dir.write("de225d_1s.bin", image(2, records));
  auto source = Bars1sSource::load(good);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->count, 2U);
  EXPECT_EQ(source->read_bar(1).datetime.view(), "2024-11-05 09:00:01");

  auto empty = Bars1sSource::load(dir.write("empty.bin", {}));
  EXPECT_EQ(error_of(empty), "1s binary too small: 0 bytes");

  auto missing = Bars1sSource::load((dir.path() / "nothing.bin").string());
  EXPECT_EQ(error_of(missing), "Failed to open 1s binary: No such file or directory");

  // A directory can be opened for reading but not mapped, so this reaches the second failure text.
  // Only the prefix is compared, as the rest comes from the system.
  auto directory = Bars1sSource::load(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().message.starts_with("Failed to mmap 1s binary: "))
      << directory.error();

  // The header claims three records over two: 32 + 3 × 48 = 176 bytes expected, 32 + 2 × 48 = 128
  // present.
  auto short_file = Bars1sSource::load(dir.write("short.bin", image(2, records, 3)));
  EXPECT_EQ(error_of(short_file), "1s binary size mismatch: expected 176 bytes, got 128");
}

TEST(Bars1sLoadTest, TheMappingOutlivesTheFileNameAndIsSharedAcrossThreads) {
  TempDir dir;
  std::vector<Record> records;
  // One bar for each second from 09:00:00 to 09:59:59, with prices and volume derived from the
  // index so that a reader can tell which record it got.
  for (int i = 0; i < 3600; ++i)
    records.push_back({kT0 + i, 100.0 + i, 101.0 + i, 99.0 + i, 100.5 + i, i});
  const std::string path = dir.write("de225d_1s.bin", image(2, records));
  auto loaded = Bars1sSource::load(path);
  ASSERT_TRUE(loaded) << loaded.error();
  fs::remove(path);  // the descriptor is closed; the mapping alone keeps the bytes
  // The source is const from here on, and the threads call only its reading methods, without a
  // lock.
  const SharedBars1sSource shared = std::make_shared<const Bars1sSource>(std::move(*loaded));

  std::vector<std::thread> threads;
  // Each thread counts in its own slot and the slots are read after the joins, so the counters
  // need no lock either.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, &failures, t] {
      const SharedBars1sSource mine = shared;
      for (int m = 0; m < 60; ++m) {
        const int64_t minute = 202411050900 + m;
        auto bars = mine->get_bars_for_minute(minute);
        // Minute m starts at record 60 × m, so its first open is 100 + 60 × m. For 09:10 that is
        // record 600 with an open of 700.
        if (!bars || !*bars || (*bars)->size() != 60 || (**bars)[0].open != 100.0 + 60 * m)
          ++failures[t];
      }
      const auto window = mine->bars_with_volume(20241105091000, 20241105092000);
      // Ten minutes from 09:10:00 hold 600 bars, and the first is record 600, whose volume equals
      // its index.
      if (window.size() != 600 || window.front().second != 600) ++failures[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(Bars1sTimeTest, ConvertsBetweenUtcSecondsAndJapanSeconds) {
  EXPECT_EQ(utc_ts_to_datetime_i14(0), 19700101090000);
  // One second before the epoch must step back to 08:59:59, so negative seconds have to round down
  // and not toward zero.
  EXPECT_EQ(utc_ts_to_datetime_i14(-1), 19700101085959);
  EXPECT_EQ(utc_ts_to_datetime_i14(1700000000), 20231115071320);
  EXPECT_EQ(datetime_i14_to_utc_ts(20241105090000), 1730764800);
  EXPECT_EQ(datetime_i14_to_utc_ts(19700101090000), 0);
  EXPECT_EQ(datetime_i14_to_utc_ts(20240229235959), 1709218799);  // a leap day
  // Each value breaks one rule: February 29 in a common year, month 13, hour 24, minute 60, second
  // 60, day 0, a negative number and zero. None may roll over into a neighbouring valid time.
  for (int64_t bad : {20230229000000LL, 20241305000000LL, 20241105240000LL, 20241105096000LL,
                      20241105090060LL, 20241100090000LL, -20241105090000LL, 0LL}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(datetime_i14_to_utc_ts(bad));
  }
  // Round trip over a range that crosses the epoch, a leap day and a year end.
  for (int64_t s : {-86'401LL, -1LL, 0LL, 951'782'400LL, 1'735'657'199LL, 1'735'657'200LL}) {
    SCOPED_TRACE(s);
    // 1735657199 is 2024-12-31 23:59:59 in Japan and the sample after it is the first second of
    // 2025, though both lie on the same UTC day.
    EXPECT_EQ(datetime_i14_to_utc_ts(utc_ts_to_datetime_i14(s)), s);
  }
}

TEST(Bars1sTimeTest, ExtremeSecondsSaturateAndKeepTheOrder) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(utc_ts_to_datetime_i14(kMax), kMax);
  EXPECT_EQ(utc_ts_to_datetime_i14(kMin), kMin);
  // Year 9999's last second and the first of year 10000 still fit the packed form.
  const int64_t last_9999 = *datetime_i14_to_utc_ts(99991231235959);
  EXPECT_EQ(utc_ts_to_datetime_i14(last_9999), 99991231235959);
  // The packed form is year × 10^10 plus the ten digits of month to second, so year 10000 just
  // takes one more digit.
  EXPECT_EQ(utc_ts_to_datetime_i14(last_9999 + 1), 100000101000000);
  // Samples must stay in ascending order. kMax - 32400 is the last second to which the nine hours
  // of Japan time can be added without overflow.
  const int64_t samples[] = {kMin,      kMin / 2,      -62'167'219'201, -62'167'219'200, -1,  0,
                             last_9999, last_9999 + 1, kMax / 2,        kMax - 32'400,   kMax};
  for (size_t i = 1; i < std::size(samples); ++i) {
    SCOPED_TRACE(samples[i]);
    // Equal neighbours are allowed because the far samples all saturate to the same limit. What
    // must not happen is a wrap to a smaller value, as searches by packed time rely on the order.
    EXPECT_LE(utc_ts_to_datetime_i14(samples[i - 1]), utc_ts_to_datetime_i14(samples[i]));
  }
}

TEST(Bars1sDecodeTest, WritesTheJapanTimeTextOfEveryYear) {
  struct Case {
    int64_t utc;
    std::string_view text;
    // Year × 10^10 + MMDDhhmmss, also for negative years. The last second of year -1 is
    // -10000000000 + 1231235959 = -8768764041, so time still grows within such a year.
    int64_t packed;
  };
  const Case cases[] = {
      {kT0, "2024-11-05 09:00:00", 20241105090000},
      {1730818800, "2024-11-06 00:00:00", 20241106000000},  // 15:00:00 UTC is the next Japan day
      {-32'401, "1969-12-31 23:59:59", 19691231235959},
      {-62'167'219'200 - 32'400, "0000-01-01 00:00:00", 101000000},
      {-62'167'219'201 - 32'400, "-0001-12-31 23:59:59", -1 * 10'000'000'000LL + 1231235959},
      {253'402'300'800 - 32'400, "10000-01-01 00:00:00", 100000101000000},
  };
  std::vector<Record> records;
  // The records are not in time order, which is fine here because read_bar goes by index and does
  // not search.
  for (const Case& c : cases) records.push_back({c.utc, 1, 2, 3, 4});
  auto source = from_image(image(1, records));
  ASSERT_TRUE(source);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    const Bar1s bar = source->read_bar(i);
    EXPECT_EQ(bar.datetime.view(), cases[i].text);
    EXPECT_EQ(bar.datetime_i, cases[i].packed);
    EXPECT_EQ(bar.datetime_i, utc_ts_to_datetime_i14(cases[i].utc));
  }
  // The far ends of int64 still give a readable text in the fixed buffer.
  auto extremes = from_image(image(1, {{std::numeric_limits<int64_t>::min(), 0, 0, 0, 0},
                                       {std::numeric_limits<int64_t>::max(), 0, 0, 0, 0}}));
  ASSERT_TRUE(extremes);
  // This text is 28 characters long against the usual 19, so the buffer needs room for a sign and
  // a twelve-digit year.
  EXPECT_EQ(extremes->read_bar(0).datetime.view(), "-292277022657-01-27 17:29:52");
  EXPECT_EQ(extremes->read_bar(1).datetime.view(), "292277026596-12-05 00:30:07");
}

// Seconds 00, 30 and 59 of 09:00, 00 of 09:01, then nothing until 09:05:59.
std::vector<Record> sparse_records() {
  // 359 seconds are five minutes and 59 seconds. The volumes appear in a version 2 image and are
  // dropped in version 1.
  return {{kT0, 1, 1, 1, 1, 10},
          {kT0 + 30, 2, 2, 2, 2, 20},
          {kT0 + 59, 3, 3, 3, 3, 30},
          {kT0 + 60, 4, 4, 4, 4, 40},
          {kT0 + 359, 5, 5, 5, 5, 50}};
}

TEST(Bars1sMinuteTest, GivesTheBarsOfOneMinuteOrNothing) {
  auto source = from_image(image(1, sparse_records()));
  ASSERT_TRUE(source);
  const auto closes = [&](int64_t minute) {
    std::vector<double> out;
    auto r = source->get_bars_for_minute(minute);
    EXPECT_TRUE(r) << minute;
    if (r && *r) {
      // A minute without bars is reported as nothing, so a list that is present must hold at least
      // one bar.
      EXPECT_FALSE((*r)->empty());
      for (const Bar1s& b : **r) out.push_back(b.close);
    }
    return out;
  };
  EXPECT_EQ(closes(202411050900), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(closes(202411050901), (std::vector<double>{4}));
  EXPECT_EQ(closes(202411050905), (std::vector<double>{5}));  // its only bar is at second 59
  // These minutes lie before the first record, in the gap, after the last record, and a year
  // later.
  for (int64_t empty : {202411050859LL, 202411050902LL, 202411050906LL, 202511050900LL}) {
    auto r = source->get_bars_for_minute(empty);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << empty;
  }
}

TEST(Bars1sMinuteTest, MinuteRangeIndexesTheSameBars) {
  auto source = from_image(image(1, sparse_records()));
  ASSERT_TRUE(source);
  using Range = std::pair<uint64_t, uint64_t>;
  // The pair is half-open: records 0, 1 and 2 belong to 09:00, and record 3 starts 09:01.
  EXPECT_EQ(source->minute_range(202411050900), (Range{0, 3}));
  EXPECT_EQ(source->minute_range(202411050901), (Range{3, 4}));
  EXPECT_EQ(source->minute_range(202411050905), (Range{4, 5}));
  // Before the first record and after the last: where a search would end.
  EXPECT_EQ(source->minute_range(202411050859), (Range{0, 0}));
  EXPECT_EQ(source->minute_range(202411050906), (Range{5, 5}));
  EXPECT_EQ(source->minute_range(202511050900), (Range{5, 5}));
  const auto none = source->minute_range(202411050902);
  ASSERT_TRUE(none);
  // For a minute in the gap only the emptiness of the range is required, not its position.
  EXPECT_EQ(none->first, none->second);
  const auto bad = source->minute_range(202411050960);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid minute_datetime_i");
  auto empty = Bars1sSource::from_bars({});
  ASSERT_TRUE(empty);
  // With no records the range is {0, 0} even for a minute that would otherwise be refused.
  EXPECT_EQ(empty->minute_range(-5), (Range{0, 0}));
}

// The in-place view must read exactly what the decoder reads, whatever the
// record size, and also for records a file holds out of time order or at
// times whose packed form saturates.
TEST(Bars1sMinuteTest, MinuteSecondsReadWhatTheDecoderReads) {
  // Year 922337203 is the last whose packed seconds all fit in int64. The next year times 10^10
  // passes 9223372036854775807, so the two records one and five seconds later both pack to the
  // limit and can only be told apart by their UTC seconds.
  const std::optional<int64_t> year_end = datetime_i14_to_utc_ts(9223372031231235959);
  ASSERT_TRUE(year_end);
  struct Case {
    const char* name;
    uint32_t version;
    std::vector<Record> records;
    std::vector<int64_t> minutes;
  };
  const Case cases[] = {
      {"version 1", 1, sparse_records(), {202411050900, 202411050901, 202411050905, 202411050902}},
      {"version 2", 2, sparse_records(), {202411050900, 202411050901, 202411050905}},
      // The search stops at the first record of the minute; the scan then
      // takes every following record before the minute's end.
      {"out of order", 1, {{kT0 + 10, 1, 2, 0, 1}, {kT0 + 20, 2, 3, 1, 2}, {kT0 - 50, 3, 4, 2, 3}},
       {202411050900}},
      // Its distance from the minute is beyond the int64 range.
      {"out of order at the earliest second", 1,
       {{kT0 + 10, 1, 2, 0, 1}, {kT0 + 20, 2, 3, 1, 2}, {std::numeric_limits<int64_t>::min(), 3, 4, 2, 3}},
       {202411050900}},
      {"saturated", 1, {{*year_end + 1, 1, 1, 1, 1}, {*year_end + 5, 2, 2, 2, 2}},
       {92233720401010000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = from_image(image(c.version, c.records));
    ASSERT_TRUE(source);
    for (const int64_t minute : c.minutes) {
      SCOPED_TRACE(minute);
      const auto range = source->minute_range(minute);
      const auto view = source->minute_seconds(minute);
      ASSERT_TRUE(range && view);
      ASSERT_EQ(view->size(), range->second - range->first);
      EXPECT_EQ(view->empty(), range->first == range->second);
      for (size_t i = 0; i < view->size(); ++i) {
        // The view counts from the start of the minute and read_bar from the start of the file, so
        // range->first links the two.
        const Bar1s bar = source->read_bar(range->first + i);
        const SecondPrices p = (*view)[i];
        EXPECT_EQ(p.datetime_i, bar.datetime_i) << i;
        EXPECT_EQ(std::tuple(p.open, p.high, p.low, p.close),
                  std::tuple(bar.open, bar.high, bar.low, bar.close))
            << i;
      }
    }
  }
  auto source = from_image(image(1, sparse_records()));
  ASSERT_TRUE(source);
  const auto bad = source->minute_seconds(202411050960);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid minute_datetime_i");
}

// Bars a replay already holds are read in place, picking the minute's
// seconds exactly as a source built of them would, out of order and all.
TEST(Bars1sMinuteTest, DecodedSecondsPickWhatASourceOfThemPicks) {
  // Second ss of 2024-11-05 hh:mm, without its text: the text comes from the
  // time.
  const auto at = [](int64_t hhmmss, double price) {
    Bar1s bar;
    bar.datetime_i = 20241105000000 + hhmmss;
    bar.open = price;
    bar.high = price + 1;
    bar.low = price - 1;
    // The four prices differ from each other, so a mix-up of two fields shows in the comparison.
    bar.close = -price;
    return bar;
  };
  struct Case {
    const char* name;
    std::vector<Bar1s> bars;
    int64_t minute;
    size_t expected_size;
  };
  // The last minute times 100 is 9223372036854775800, which still fits in int64, but adding 59
  // seconds to it would overflow.
  const Case cases[] = {
      {"the minute between its neighbours",
       {at(85959, 1), at(90000, 2), at(90030, 3), at(90059, 4), at(90100, 5)}, 202411050900, 3},
      {"only its neighbours", {at(85959, 1), at(90100, 2)}, 202411050900, 0},
      {"before every bar", {at(90100, 1)}, 202411050900, 0},
      {"after every bar", {at(85959, 1)}, 202411050900, 0},
      {"no bars", {}, 202411050900, 0},
      // The search lands on the first record not before the minute; the
      // scan then takes every following one before its end, here one of
      // the minute before.
      {"out of order",
       {at(90000, 1), at(90010, 2), at(90020, 3), at(90030, 4), at(85910, 5), at(90100, 6)},
       202411050900, 5},
      // No source is built when one bar names no second.
      {"a bar that names no second", {at(90000, 1), at(90060, 2)}, 202411050900, 0},
      {"a minute that names none", {at(90000, 1)}, 202411050960, 0},
      {"a minute beyond every packed second", {at(90000, 1)}, 92233720368547758, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MinuteSecondsView view = decoded_minute_seconds(c.bars, c.minute);
    EXPECT_TRUE(view.is_decoded() || view.empty());
    ASSERT_EQ(view.size(), c.expected_size);
    auto source = Bars1sSource::from_bars(c.bars);
    // A bad bar makes from_bars fail as a whole, so there is nothing to compare with. The size
    // check above has already shown that the view is empty.
    if (!source) continue;
    const auto records = source->minute_seconds(c.minute);
    // minute_seconds reports an invalid minute as an error, while decoded_minute_seconds returns a
    // plain view. An empty result stands for the error so that both can be compared.
    const MinuteSeconds expected = records ? *records : MinuteSeconds{};
    ASSERT_EQ(view.size(), expected.size());
    const std::span<const Bar1s> picked = view.decoded();
    for (size_t i = 0; i < picked.size(); ++i) {
      const SecondPrices p = expected[i];
      EXPECT_EQ(picked[i].datetime_i, p.datetime_i) << i;
      EXPECT_EQ(std::tuple(picked[i].open, picked[i].high, picked[i].low, picked[i].close),
                std::tuple(p.open, p.high, p.low, p.close))
          << i;
      // The helper bars carry no text of their own, so the label is derived from the packed time
      // and must match the one the source gives.
      EXPECT_EQ(second_text_of_i14(picked[i].datetime_i), expected.label(i)) << i;
    }
  }
}

TEST(Bars1sMinuteTest, RefusesAMinuteThatIsNoCalendarMinute) {
  auto source = from_image(image(1, sparse_records()));
  ASSERT_TRUE(source);
  // Day 32, hour 24 and minute 60 are each one step past the range. The smallest int64 is included
  // because it cannot be negated without overflow.
  for (int64_t bad : std::initializer_list<int64_t>{202302291000, 202411320900, 202413050900,
                                                    202411052400, 202411050960, -202411050900, 0,
                                                    std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(bad);
    auto r = source->get_bars_for_minute(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid minute_datetime_i");
  }
  // A huge but real minute is searched, not refused.
  auto far = source->get_bars_for_minute(922337203601010000);
  ASSERT_TRUE(far);
  EXPECT_FALSE(*far);
}

TEST(Bars1sWindowTest, IsHalfOpenAndCarriesTheVolumesOfVersionTwo) {
  auto v2 = from_image(image(2, sparse_records()));
  auto v1 = from_image(image(1, sparse_records()));
  ASSERT_TRUE(v2);
  ASSERT_TRUE(v1);
  // 09:00:30 is included because it equals the start, and the 09:01:00 bar is left out because it
  // equals the end, which leaves seconds 30 and 59.
  const auto window = v2->bars_with_volume(20241105090030, 20241105090100);
  ASSERT_EQ(window.size(), 2U);
  EXPECT_EQ(window[0].first.datetime.view(), "2024-11-05 09:00:30");
  EXPECT_EQ(window[0].second, 20);
  EXPECT_EQ(window[1].first.datetime_i, 20241105090059);
  EXPECT_EQ(window[1].second, 30);

  for (const auto& [bar, volume] : v1->bars_with_volume(0, std::numeric_limits<int64_t>::max())) {
    // The records were given volumes, but a version 1 image has no place for them. They must come
    // back as absent and not as zero.
    EXPECT_FALSE(volume) << bar.datetime.view();
  }
  EXPECT_EQ(v1->bars_with_volume(0, std::numeric_limits<int64_t>::max()).size(), 5U);

  struct Case {
    int64_t from, to;
    size_t n;
  };
  const Case cases[] = {
      {20241105090000, 20241105090000, 0},  // from = to
      {20241105090100, 20241105090000, 0},  // from > to
      {20241105090000, 20241105090001, 1},
      {20241105090001, 20241105090559, 3},  // 09:05:59 itself is the end
      {20241105090001, 20241105090600, 4},
      {0, 20241105090000, 0},
      {20241105090600, 99991231235959, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " .. " << c.to);
    // slice_1s and bars_with_volume must agree on the bounds of every window, so both are held to
    // the same count.
    EXPECT_EQ(slice_1s(*v2, c.from, c.to).size(), c.n);
    EXPECT_EQ(v2->bars_with_volume(c.from, c.to).size(), c.n);
  }
  const std::vector<Bar1s> slice = slice_1s(*v1, 20241105090001, 20241105090600);
  ASSERT_EQ(slice.size(), 4U);
  EXPECT_EQ(slice.front(), v1->read_bar(1));
  EXPECT_EQ(slice.back(), v1->read_bar(4));
}

TEST(Bars1sWindowTest, SearchesStayOrderedWhenRecordTimesAreExtreme) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // The outer records saturate to the smallest and largest packed values. If either wrapped, the
  // times would no longer ascend and the search could miss the two bars in the middle.
  auto source = from_image(image(2, {{std::numeric_limits<int64_t>::min(), 0, 0, 0, 0, 1},
                                     {kT0, 1, 1, 1, 1, 2},
                                     {kT0 + 1, 2, 2, 2, 2, 3},
                                     {kMax, 3, 3, 3, 3, 4}}));
  ASSERT_TRUE(source);
  const auto window = source->bars_with_volume(20241105090000, 20241105090002);
  ASSERT_EQ(window.size(), 2U);
  EXPECT_EQ(window[0].second, 2);
  EXPECT_EQ(window[1].second, 3);
  auto minute = source->get_bars_for_minute(202411050900);
  ASSERT_TRUE(minute && *minute);
  EXPECT_EQ((*minute)->size(), 2U);
}

TEST(Bars1sFromBarsTest, BuildsAVersionOneImageThatReadsBackTheSameBars) {
  auto file = from_image(image(2, sparse_records()));
  ASSERT_TRUE(file);
  const std::vector<Bar1s> bars = slice_1s(*file, 0, std::numeric_limits<int64_t>::max());
  // Bar1s has no volume, so building from the bars of a version 2 file gives version 1 with
  // 40-byte records.
  auto built = Bars1sSource::from_bars(bars);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->version, 1U);
  EXPECT_EQ(built->record_size, 40U);
  EXPECT_EQ(built->count, bars.size());
  for (uint64_t i = 0; i < built->count; ++i) EXPECT_EQ(built->read_bar(i), bars[i]);
  for (const auto& [bar, volume] :
       built->bars_with_volume(0, std::numeric_limits<int64_t>::max())) {
    EXPECT_FALSE(volume);
  }
  // The reserved header bytes hold the first and last UTC second.
  const auto header = built->data.bytes();
  int64_t first = 0;
  int64_t last = 0;
  // The bytes are copied out because the header gives no int64 object to point at. The copy takes
  // host byte order, so the check holds on a little-endian machine.
  std::memcpy(&first, header.data() + ri1v::kReservedOffset, 8);
  std::memcpy(&last, header.data() + ri1v::kReservedOffset + 8, 8);
  EXPECT_EQ(first, kT0);
  EXPECT_EQ(last, kT0 + 359);
  auto minute = built->get_bars_for_minute(202411050900);
  ASSERT_TRUE(minute && *minute);
  EXPECT_EQ((*minute)->size(), 3U);
}

TEST(Bars1sFromBarsTest, AnEmptyListGivesAnEmptySourceAndABadSecondFails) {
  auto empty = Bars1sSource::from_bars({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count, 0U);
  const auto header = empty->data.bytes();
  // No bars means the header alone. Without a first or last second to store, the reserved bytes
  // are zero.
  ASSERT_EQ(header.size(), 32U);
  EXPECT_TRUE(
      std::all_of(header.begin() + 16, header.end(), [](unsigned char b) { return b == 0; }));

  Bar1s bad;
  bad.datetime_i = 20241105096000;  // minute 60
  // One second that does not exist fails the whole build; the bar is not skipped.
  auto refused = Bars1sSource::from_bars({bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "from_bars: failed to build");
}

}  // namespace
}  // namespace zu225_vavivavu::engine::bars_1s
