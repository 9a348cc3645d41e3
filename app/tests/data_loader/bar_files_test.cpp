/*
 * Builds small bar files byte by byte or through the writer, runs them through the readers, the
 * writers and the tail rewrite, and compares bars, file bytes, error texts and log lines. The byte
 * helpers lay out a 32-byte header (magic, version, count, 16 reserved bytes) and then 40 or 48
 * bytes per bar, so the expected offsets and sizes in the tests follow from that arithmetic. Each
 * fixture test works in a folder of its own, removed when it ends. Tail writes return a journal
 * that the rollback takes back, and a fault-injecting set of file operations checks the undo path.
 * Several tests pin digests of whole outputs, so a change in conversion or layout shows there even
 * when no single field is checked.
 */
#include "data_loader/bar_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/sha256.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/ri1v.hpp"
#include "zu225_vavivavu/testing/cache_digest.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "../fifo_partner.hpp"
#include "../log_capture.hpp"

namespace kovalin::data_loader {
namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace fs = std::filesystem;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::platform::result::fail;
using Bytes = std::vector<uint8_t>;

// Appends the value's in-memory bytes, so the argument's type sets the field width and the host's
// byte order ends up in the file. The expected header 2, 0, 0, 0 for version 2 holds on a
// little-endian host.
template <class T>
void put(Bytes& out, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// Magic, version and count take 4 + 4 + 8 = 16 bytes, and the resize fills the reserved bytes up
// to 32 with zeros. The count is written as given and not checked against the records that follow,
// which lets tests make files that contradict their header.
Bytes header(uint32_t version, uint64_t count) {
  Bytes out{'R', 'I', '1', 'V'};
  put(out, version);
  put(out, count);
  out.resize(32, 0);
  return out;
}

// Tests override single fields with designated initializers, which must follow the declaration
// order. The default time reads back as 2023-12-29 07:30:00, and the default prices are whole
// numbers that a double holds exactly.
struct Record {
  int64_t time = 1'703'835'000;
  double open = 38'000, high = 38'010, low = 37'990, close = 38'005;
  int64_t volume = 7;
};

// Writes field by field, so no struct padding can slip in. Time and four prices make 40 bytes, and
// the volume brings a version 2 record to 48.
void put_record(Bytes& out, uint32_t version, const Record& r) {
  put(out, r.time);
  put(out, r.open);
  put(out, r.high);
  put(out, r.low);
  put(out, r.close);
  if (version == 2) put(out, r.volume);
}

// A version 2 file of n records one minute apart, with distinct prices.
Bytes v2_file(uint64_t n) {
  // The file is 32 + 48 * n bytes long: 512 for n = 10, 4832 for n = 100. Other tests rely on
  // these sizes.
  Bytes out = header(2, n);
  for (uint64_t i = 0; i < n; ++i) {
    // Steps of 5 keep every price a whole number, so the bars survive the trip through decimal and
    // back to the same bytes.
    const double p = 38'000.0 + 5.0 * static_cast<double>(i);
    put_record(out, 2, {static_cast<int64_t>(1'703'835'000 + 60 * i), p, p + 10, p - 10, p + 5,
                        static_cast<int64_t>(i)});
  }
  return out;
}

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The count sits at offset 8, after magic and version. The file must hold at least 16 bytes;
// memcpy avoids an unaligned read.
uint64_t count_of(const Bytes& file) {
  uint64_t c = 0;
  std::memcpy(&c, file.data() + 8, sizeof c);
  return c;
}

// Bars for use as new tails or as replacement sets. They start at 1'703'900'000, later than the
// last bar of v2_file(100) at 1'703'840'940, so an appended tail stays in time order. Volumes
// start at -3, which puts negative values through the writer too.
std::vector<OhlcBar> some_bars(size_t n, int64_t first_price) {
  std::vector<OhlcBar> bars;
  for (size_t i = 0; i < n; ++i) {
    const auto p = first_price + 5 * static_cast<int64_t>(i);
    bars.push_back(OhlcBar{ct::from_unix_seconds(1'703'900'000 + 60 * static_cast<int64_t>(i)),
                           dec::from_int64(p), dec::from_int64(p + 15), dec::from_int64(p - 5),
                           dec::from_int64(p + 10), static_cast<int32_t>(i) - 3});
  }
  return bars;
}

class BarFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("bar_files_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run could carry the same process id and test name; its files
    // would upset the checks for absent files.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner's rights back first, since a folder without write permission could not be
    // emptied. The error code keeps a failed cleanup from throwing out of the teardown.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  fs::path write(const Bytes& bytes, const std::string& name = "de225d_1m.bin") {
    const fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // returned path can be read at once. Truncation matters because loops write case after case to
    // the same name.
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  fs::path dir_;
};

// ---- readers ----

TEST_F(BarFilesTest, ReadersRejectBrokenFilesWithTheirTexts) {
  Bytes bad_magic = header(2, 0);
  bad_magic[0] = 'N';
  Bytes short_by_12 = v2_file(10);
  short_by_12.resize(500);
  Bytes v1_short = header(1, 3);
  v1_short.resize(32 + 2 * 40);
  struct Case {
    Bytes bytes;
    std::string message;
  };
  // The first case also pins the order of checks: 31 zero bytes have a wrong magic too, but the
  // size is what gets reported. For the version 1 case the sizes are 32 + 3 * 40 = 152 wanted and
  // 32 + 2 * 40 = 112 present.
  const std::vector<Case> cases = {
      {Bytes(31, 0), "Binary file too small: 31 bytes"},
      {Bytes{}, "Binary file too small: 0 bytes"},
      {bad_magic, "Invalid magic bytes"},
      {header(3, 0), "Unsupported version: 3"},
      {short_by_12, "File size mismatch: expected 512 bytes, got 500"},
      {v1_short, "File size mismatch: expected 152 bytes, got 112"},
      // No wrap-around: the product names more bytes than any file holds.
      {header(2, std::numeric_limits<uint64_t>::max()),
       "File size mismatch: expected 885443715538058477552 bytes, got 32"},
  };
  for (const Case& c : cases) {
    const fs::path p = write(c.bytes);
    const auto tf = load_bars_tf(p);
    ASSERT_FALSE(tf.has_value()) << c.message;
    EXPECT_EQ(tf.error(), c.message);
    const auto m1 = load_bars_1m(p);
    ASSERT_FALSE(m1.has_value()) << c.message;
    EXPECT_EQ(m1.error(), c.message);
  }
  // A path that cannot be read as a file gives the system's own error text.
  const auto missing = load_bars_tf(dir_ / "absent.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  const auto folder = load_bars_1m(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Is a directory");
  // A FIFO would hold the reader until something writes to it.
  kovalin::testing::FifoPartner fifo(dir_ / "pipe.bin");
  ASSERT_TRUE(fifo.made());
  // /dev/zero stands for a source that never ends: a reader that took bytes until the end would
  // not come back. Both paths must be refused by their file type.
  for (const fs::path& p : {fifo.path(), fs::path("/dev/zero")}) {
    const auto tf = load_bars_tf(p);
    ASSERT_FALSE(tf.has_value()) << p;
    EXPECT_EQ(tf.error(), "通常のファイルではありません") << p;
    const auto m1 = load_bars_1m(p);
    ASSERT_FALSE(m1.has_value()) << p;
    EXPECT_EQ(m1.error(), "通常のファイルではありません") << p;
  }
}

TEST_F(BarFilesTest, SurplusBytesPassTheApplicationReadersButNotTheEngineReader) {
  Bytes bytes = v2_file(10);
  // Eight extra bytes make the body 520 - 32 = 488 long instead of 480. The application readers
  // take the ten bars the header names; the engine reader wants the exact length.
  bytes.resize(520, 0x5A);
  const fs::path p = write(bytes);
  const auto tf = load_bars_tf(p);
  ASSERT_TRUE(tf.has_value()) << tf.error();
  EXPECT_EQ(tf->size(), 10u);
  const auto m1 = load_bars_1m(p);
  ASSERT_TRUE(m1.has_value()) << m1.error();
  EXPECT_EQ(m1->bars, *tf);
  const auto strict = zu225_vavivavu::ri1v::load_ri1v_bin(p);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(),
            "RI1V 1m bin の本体長 (488 bytes) が bar_count(10) × bar_size(48, version=2) = 480 "
            "と不一致 (" +
                p.string() + ")");
}

TEST_F(BarFilesTest, ConversionsOfTheApplicationAndEngineReaders) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Bytes bytes = header(2, 7);
  for (size_t i = 16; i < 32; ++i) bytes[i] = 0xC3;  // reserved: read by no reader
  // The volume is 2^32 + 1, which does not fit 32 bits. The two readers treat such a value
  // differently, as the checks below show.
  put_record(bytes, 2, {.time = -1, .close = 0.1, .volume = 4'294'967'297});
  put_record(bytes, 2, {.close = 38'125.5, .volume = -5});
  put_record(bytes, 2, {.open = nan, .close = nan, .volume = -4'294'967'296 - 7});
  put_record(bytes, 2, {.time = std::numeric_limits<int64_t>::max(), .close = 1e40});
  put_record(bytes, 2, {.time = std::numeric_limits<int64_t>::max() - 1});
  put_record(bytes, 2, {.time = -86'399});
  put_record(bytes, 2, {.time = -86'398});
  const fs::path p = write(bytes);
  const auto app = load_bars_tf(p);
  ASSERT_TRUE(app.has_value()) << app.error();
  const auto engine = zu225_vavivavu::ri1v::load_ri1v_bin(p);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  ASSERT_EQ(app->size(), 7u);
  ASSERT_EQ(engine->size(), 7u);

  // One second before 1970 must fall on the day before, not on day 0 with a negative time of day.
  EXPECT_EQ((*app)[0].datetime, (ct::DateTime{{1969, 12, 31}, 23, 59, 59}));
  EXPECT_EQ((*engine)[0].datetime, (*app)[0].datetime);
  // The application reader expands the stored double to the decimal's precision, while the engine
  // reader takes the shortest decimal that gives the same double back. So one stored 0.1 yields
  // two different decimals.
  EXPECT_EQ(dec::to_string((*app)[0].close), "0.1000000000000000055511151231");
  EXPECT_EQ(dec::to_string((*engine)[0].close), "0.1");
  // The application reader keeps the low 32 bits, so 4'294'967'297 becomes 1. The engine reader
  // clamps to the nearest 32-bit limit.
  EXPECT_EQ((*app)[0].volume, 1);
  EXPECT_EQ((*engine)[0].volume, 2'147'483'647);

  EXPECT_EQ(dec::to_string((*app)[1].close), "38125.5");
  EXPECT_EQ((*app)[1].volume, -5);
  EXPECT_EQ((*engine)[1].volume, -5);
  EXPECT_EQ((*app)[1].datetime, (ct::DateTime{{2023, 12, 29}, 7, 30, 0}));

  // NaN has no decimal, and the bar is kept with zero in its place; the other prices of the same
  // record are unaffected.
  EXPECT_TRUE((*app)[2].open.is_zero());
  EXPECT_TRUE((*app)[2].close.is_zero());
  EXPECT_EQ(dec::to_string((*app)[2].high), "38010");
  // -4'294'967'296 - 7 loses a whole multiple of 2^32 and leaves -7, while clamping gives the
  // lowest 32-bit value.
  EXPECT_EQ((*app)[2].volume, -7);
  EXPECT_EQ((*engine)[2].volume, std::numeric_limits<int32_t>::min());

  EXPECT_EQ((*app)[3].datetime, ct::DateTime{});  // beyond the date range
  EXPECT_TRUE((*app)[3].close.is_zero());         // beyond the decimal range
  EXPECT_TRUE((*engine)[3].close.is_zero());
  // Times after one out of range still read each on its own.
  EXPECT_EQ((*app)[4].datetime, ct::DateTime{});
  // -86'399 is one second after the start of day -1. Division rounded toward zero would put it on
  // day 0; rounding down gives 1969-12-31 at 00:00:01.
  EXPECT_EQ((*app)[5].datetime, (ct::DateTime{{1969, 12, 31}, 0, 0, 1}));
  EXPECT_EQ((*app)[6].datetime, (ct::DateTime{{1969, 12, 31}, 0, 0, 2}));
  // The readers differ in prices and volumes but must agree on every time, the out-of-range ones
  // included.
  for (size_t i = 0; i < app->size(); ++i) EXPECT_EQ((*engine)[i].datetime, (*app)[i].datetime);
}

TEST_F(BarFilesTest, VersionOneHasNoVolumeAndFortyBytesPerBar) {
  Bytes bytes = header(1, 3);
  for (int i = 0; i < 3; ++i) put_record(bytes, 1, {.time = 1'703'835'000 + 60 * i});
  // Guards the helper itself: 32 + 3 * 40 = 152 bytes, so the file is a proper version 1 file
  // before the reader sees it.
  ASSERT_EQ(bytes.size(), 152u);
  const auto bars = load_bars_tf(write(bytes));
  ASSERT_TRUE(bars.has_value()) << bars.error();
  ASSERT_EQ(bars->size(), 3u);
  for (const OhlcBar& b : *bars) EXPECT_EQ(b.volume, 0);
  EXPECT_EQ((*bars)[2].datetime, (ct::DateTime{{2023, 12, 29}, 7, 32, 0}));
  EXPECT_EQ(dec::to_string((*bars)[2].low), "37990");
}

TEST_F(BarFilesTest, OneMinuteLoadLogsAndBuildsTheCache) {
  // Held in an optional so that the capture can be ended by hand, once its text is copied and
  // before the checks and the second load.
  std::optional<kovalin::testing::LogCapture> capture_log(std::in_place);
  // A file without bars is a valid load and gives an empty cache, not an error.
  const auto empty = load_bars_1m(write(header(2, 0)));
  const std::string log = capture_log->text();
    capture_log.reset();
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(log,
            "info kovalin::data_loader: Loading 0 bars from binary file (v2)...\n"
            "info kovalin::data_loader: Building Bars1mCache...\n"
            "info kovalin::data_loader: Bars1mCache ready: 0 bars\n");

  const std::vector<OhlcBar> bars =
      synthetic::minute_bars({.first = {2024, 11, 5}, .last = {2024, 11, 6}});
  const fs::path p = dir_ / "de225d_1m.bin";
  ASSERT_TRUE(save_bars_binary(p, bars).has_value());
  const auto cache = load_bars_1m(p);
  ASSERT_TRUE(cache.has_value()) << cache.error();
  EXPECT_EQ(cache->bars, bars);
  // Compares a derived column with a cache built straight from the bars, so loading and from_bars
  // must agree beyond the bar list.
  EXPECT_EQ(cache->close, Bars1mCache::from_bars(bars).close);
}

// Caches loaded by today's code kept as digests: however the load builds
// the cache, every column of every bar stays the same, odd records included.
TEST_F(BarFilesTest, LoadedCachesKeepTheirDigests) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The count must equal the number of records put below. With a larger one the file would be
  // refused as short, with a smaller one the last records would pass as surplus and drop out of
  // the digest.
  Bytes odd = header(2, 11);
  put_record(odd, 2, {.time = -1, .close = 0.1, .volume = 4'294'967'297});
  put_record(odd, 2, {.close = 38'125.5, .volume = -5});
  put_record(odd, 2, {.time = 1'703'835'007, .open = nan, .high = inf, .low = -0.0});
  put_record(odd, 2, {.time = 1'703'835'060, .low = -inf, .close = 1e40});
  put_record(odd, 2, {.time = std::numeric_limits<int64_t>::max(), .volume = -4'294'967'303});
  put_record(odd, 2, {.time = -86'399});
  put_record(odd, 2, {.time = 327'403'000'000});  // a year of five digits
  put_record(odd, 2, {.time = 1'704'070'800});    // a new year's night in Japan
  put_record(odd, 2, {.time = 1'704'070'860, .open = 38'000.25, .high = 4e15});
  put_record(odd, 2, {.time = -62'167'219'300});  // before year 0
  // Reads as 2024-05-04 00:00:00.
  put_record(odd, 2, {.time = 1'714'780'800});    // a holiday
  odd.insert(odd.end(), {1, 2, 3});               // surplus: ignored
  Bytes v1 = header(1, 3);
  for (int i = 0; i < 3; ++i) put_record(v1, 1, {.time = 1'703'835'000 + 3'600 * i});
  std::vector<OhlcBar> weeks =
      synthetic::minute_bars({.first = {2024, 4, 22}, .last = {2024, 5, 10}});
  ASSERT_TRUE(save_bars_binary(dir_ / "weeks.bin", weeks).has_value());

  struct Case {
    const char* name;
    fs::path file;
    const char* digest;
  };
  // Each file needs a name of its own here, because all of them are written before the loop loads
  // the first. The digests cover the inputs as well, so changing a record above or the synthetic
  // bars changes them.
  const Case cases[] = {
      {"empty", write(header(2, 0), "empty.bin"), "ae7b84231613a163"},
      {"odd records", write(odd, "odd.bin"), "e74afb8e9c307453"},
      {"version 1", write(v1, "v1.bin"), "c6188ca70822c33b"},
      {"weeks", dir_ / "weeks.bin", "e42a87894259467d"},
  };
  for (const Case& c : cases) {
    const auto cache = load_bars_1m(c.file);
    ASSERT_TRUE(cache.has_value()) << c.name << ": " << cache.error();
    EXPECT_EQ(zu225_vavivavu::testing::cache_digest::digest_of(*cache), c.digest) << c.name;
  }
}

// ---- whole-file writer ----

TEST_F(BarFilesTest, SaveOfNoBarsWritesTheBareHeader) {
  const fs::path p = dir_ / "de225d_1m.bin";
  ASSERT_TRUE(save_bars_binary(p, {}).has_value());
  // The version follows the magic as a little-endian 2; count and reserved bytes are all zero.
  Bytes want{'R', 'I', '1', 'V', 2, 0, 0, 0};
  want.resize(32, 0);
  EXPECT_EQ(read_bytes(p), want);
  // The writer fills a neighbouring file with .tmp added to the name and renames it over the
  // target, so none may remain after a successful save.
  EXPECT_FALSE(fs::exists(dir_ / "de225d_1m.bin.tmp"));
}

TEST_F(BarFilesTest, SavedBarsReadBackInEveryReader) {
  std::vector<OhlcBar> bars = synthetic::minute_bars({.first = {2024, 11, 5}, .last = {2024, 11, 5}});
  bars[3].volume = -42;
  bars[4].close = dec::parse("38000.1").value();  // no exact double
  bars[5].datetime = ct::DateTime{{1969, 12, 31}, 23, 59, 59};
  const fs::path p = dir_ / "de225d_5m.bin";
  ASSERT_TRUE(save_bars_binary(p, bars).has_value());
  EXPECT_EQ(fs::file_size(p), 32 + 48 * bars.size());
  EXPECT_FALSE(fs::exists(dir_ / "de225d_5m.bin.tmp"));

  const auto app = load_bars_tf(p);
  ASSERT_TRUE(app.has_value()) << app.error();
  const auto engine = zu225_vavivavu::ri1v::load_ri1v_bin(p);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  // The whole list can be compared here, because the engine reader undoes the writer's conversion
  // to double even for 38000.1.
  EXPECT_EQ(*engine, bars);  // the shortest decimal gives 38000.1 back
  ASSERT_EQ(app->size(), bars.size());
  for (size_t i = 0; i < bars.size(); ++i) {
    // Bar 4 comes back as the expanded double and not as 38000.1, so it is checked on its own
    // below.
    if (i == 4) continue;
    EXPECT_EQ((*app)[i], bars[i]) << i;
  }
  EXPECT_EQ(dec::to_string((*app)[4].close), "38000.099999999998544808477163");
  EXPECT_EQ((*app)[4].close, dec::from_double(38000.1).value());
}

TEST_F(BarFilesTest, FailedSaveLeavesTheTargetUntouched) {
  const fs::path p = dir_ / "de225d_1m.bin";
  ASSERT_TRUE(save_bars_binary(p, some_bars(20, 38'000)).has_value());
  const Bytes before = read_bytes(p);

  // A folder where the temporary file must go: the write fails before the rename.
  fs::create_directory(dir_ / "de225d_1m.bin.tmp");
  // The new set differs from the old in length and prices, so even a partial overwrite would show
  // in the byte comparison.
  const auto blocked = save_bars_binary(p, some_bars(5, 39'000));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Is a directory");
  EXPECT_EQ(read_bytes(p), before);
  fs::remove(dir_ / "de225d_1m.bin.tmp");

  // A stray temporary file from an earlier failure is overwritten.
  write(Bytes(5000, 0xFF), "de225d_1m.bin.tmp");
  ASSERT_TRUE(save_bars_binary(p, some_bars(5, 39'000)).has_value());
  EXPECT_EQ(load_bars_tf(p).value(), some_bars(5, 39'000));
  EXPECT_FALSE(fs::exists(dir_ / "de225d_1m.bin.tmp"));

  // The writer does not create missing parent folders; it passes on the system's error.
  const auto no_folder = save_bars_binary(dir_ / "missing" / "de225d_1m.bin", some_bars(1, 1));
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error(), "No such file or directory");
}

// A child replaces the file in a loop with two alternating bar sets and is
// killed at random moments: the target must always read whole as one set.
TEST_F(BarFilesTest, SaveSurvivesSigkillAtAnyMoment) {
  // The sets differ in length and in every price, so a file mixed from both equals neither.
  const std::vector<OhlcBar> a = some_bars(3000, 30'000);
  const std::vector<OhlcBar> b = some_bars(2000, 40'000);
  const fs::path p = dir_ / "de225d_1m.bin";
  const fs::path tmp = dir_ / "de225d_1m.bin.tmp";
  // The target must exist before the first kill, since a child may die before it finishes a single
  // save.
  ASSERT_TRUE(save_bars_binary(p, a).has_value());
  std::mt19937_64 random(59);
  int saw_a = 0, saw_b = 0, saw_tmp = 0;
  // The loop variable hides the function of the same name in this scope, which is why the call
  // below needs its leading colons.
  for (int kill = 0; kill < 200; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::freopen("/dev/null", "w", stderr);
      for (uint64_t i = 0;; ++i) {
        // _exit leaves without running the test framework's or the parent's exit handlers in the
        // child. It also makes a failed save visible: the parent then sees a normal exit instead
        // of a signal.
        if (!save_bars_binary(p, i % 2 == 0 ? b : a)) ::_exit(3);
      }
    }
    // A delay of 0 to 3999 microseconds lets the kill land at different points of a save. The
    // fixed seed repeats the delays, not the exact moments.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child to be gone comes before any look at the files, so nothing can still
    // change them during the checks.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped on its own";
    if (fs::exists(tmp)) ++saw_tmp;
    const auto got = load_bars_tf(p);
    ASSERT_TRUE(got.has_value()) << "kill " << kill << ": " << got.error();
    ASSERT_TRUE(*got == a || *got == b) << "kill " << kill << ": a mixed file";
    ++(*got == a ? saw_a : saw_b);
    // load_bars_tf passes over surplus bytes, so a target with leftovers at its end would still
    // compare equal; the exact size rules that out.
    ASSERT_EQ(fs::file_size(p), 32 + 48 * got->size());
  }
  EXPECT_GT(saw_a + saw_b, 0);
  // A temporary file left by the last kill must neither block a later save nor outlive it.
  ASSERT_TRUE(save_bars_binary(p, b).has_value());
  EXPECT_EQ(load_bars_tf(p).value(), b);
  EXPECT_FALSE(fs::exists(tmp));
  // Where the kills landed depends on timing, so the counts are printed and not asserted.
  std::printf("kills: %d left set a, %d set b, %d left a temporary file\n", saw_a, saw_b, saw_tmp);
}

// The bytes the writer makes of bars the readers gave back, for records that
// do not read back as themselves too (a time out of range, -0, NaN, a value
// beyond the decimal range, a wide volume, a version 1 file): what a
// rewrite of a read file gives must not change.
TEST_F(BarFilesTest, RewritesOfReadFilesKeepTheirBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Bytes odd = header(2, 10);
  put_record(odd, 2, {.time = -1, .close = 0.1, .volume = 4'294'967'297});
  put_record(odd, 2, {.open = -0.0, .close = 38'125.5, .volume = -5});
  put_record(odd, 2, {.open = nan, .high = -std::numeric_limits<double>::infinity(), .close = nan});
  put_record(odd, 2, {.time = std::numeric_limits<int64_t>::max(), .close = 1e40});
  // The literal 9'007'199'254'740'993 is 2^53 + 1, which a double cannot hold; it is already
  // rounded to 2^53 when the record is put.
  put_record(odd, 2, {.time = -86'398, .low = 9'007'199'254'740'993.0, .close = 5e-324});
  put_record(odd, 2, {.time = 1'703'835'000, .open = -37'990, .volume = -2'147'483'648});
  put_record(odd, 2, {.time = 1'703'835'060, .high = 9'007'199'254'740'992.0});
  put_record(odd, 2, {.time = 1'703'835'001, .low = 1e22, .close = 0.000'1});
  put_record(odd, 2, {.time = 1'703'700'000});
  // One above the 32-bit maximum: the application reader's wrap turns it into -2'147'483'648, so
  // the rewrite stores a different volume than the source held.
  put_record(odd, 2, {.time = 1'703'835'120, .volume = 2'147'483'648});
  odd.resize(odd.size() + 7, 0xEE);  // surplus
  // The writer receives bars and no version, so this file comes out as version 2 with zero volumes
  // and grows from 152 to 32 + 3 * 48 = 176 bytes.
  Bytes v1 = header(1, 3);
  for (int i = 0; i < 3; ++i) put_record(v1, 1, {.time = 1'703'835'000 + 60 * i});
  struct Case {
    const char* name;
    Bytes file;
    const char* sha256;
  };
  const std::vector<Case> cases = {
      {"in order", v2_file(500), "d173eae9c1eb6333284fac8086162bad87adbce063db60a0d7abce867c3e7f23"},
      {"odd records", odd, "2a3b465e45eaba4ca3c458222c00dc05c7b61d239144b8969ecb6822619afda0"},
      {"version 1", v1, "3677b3d485476a2fb9b88318ba0f177e6f5861530ed9940700ec1adc1f6ae4ec"},
  };
  for (const Case& c : cases) {
    const auto bars = load_bars_tf(write(c.file, "in.bin"));
    ASSERT_TRUE(bars.has_value()) << c.name << ": " << bars.error();
    const fs::path out = dir_ / "out.bin";
    ASSERT_TRUE(save_bars_binary(out, *bars).has_value()) << c.name;
    const Bytes got = read_bytes(out);
    EXPECT_EQ(platform::sha256::hex_digest(std::string_view(
                  reinterpret_cast<const char*>(got.data()), got.size())),
              c.sha256)
        << c.name;
  }
  // Records that read back as themselves are written back unchanged.
  const Bytes plain = v2_file(500);
  // Input and output have different names, so the final comparison cannot pass by reading the
  // source file again.
  ASSERT_TRUE(save_bars_binary(dir_ / "plain.bin", load_bars_tf(write(plain, "p.bin")).value()));
  EXPECT_EQ(read_bytes(dir_ / "plain.bin"), plain);
}

// The reader bar by bar and the builder give the list readers' bars and the
// whole-list writer's bytes, odd records and version 1 included; broken
// files fail with the same texts.
TEST_F(BarFilesTest, BarByBarReadsAndWritesAsTheWholeList) {
  Bytes odd = header(2, 4);
  put_record(odd, 2, {.time = -1, .close = 0.1, .volume = 4'294'967'297});
  put_record(odd, 2, {.open = std::numeric_limits<double>::quiet_NaN(), .close = 1e40});
  put_record(odd, 2, {.time = std::numeric_limits<int64_t>::max(), .low = 5e-324});
  put_record(odd, 2, {.time = 1'703'700'000, .volume = -5});
  odd.resize(odd.size() + 7, 0xEE);
  Bytes v1 = header(1, 3);
  for (int i = 0; i < 3; ++i) put_record(v1, 1, {.time = 1'703'835'000 + 60 * i});
  for (const Bytes& file : {v2_file(500), odd, v1, header(2, 0)}) {
    const fs::path in = write(file, "in.bin");
    const std::vector<OhlcBar> want = load_bars_tf(in).value();
    // The view points into the loop's own file bytes, which outlive the readers opened on it in
    // this pass.
    const std::string_view bytes(reinterpret_cast<const char*>(file.data()), file.size());
    std::vector<Result<BarReader>> readers;
    readers.push_back(BarReader::open(bytes));
    readers.push_back(BarReader::open_file(in));
    // Taken by non-const reference, since each next() moves the reader on by one bar. Both ways of
    // opening must behave the same.
    for (auto& reader : readers) {
      ASSERT_TRUE(reader.has_value()) << reader.error();
      ASSERT_EQ(reader->size(), want.size());
      // Room for more than is put: the file holds the bars put.
      BarFileBuilder builder(want.size() + 3);
      std::vector<OhlcBar> got;
      // size() says how many times next() may be called. For the file without bars the loop does
      // not run, and the builder must still save a bare header.
      for (size_t i = 0; i < want.size(); ++i) {
        got.push_back(reader->next());
        builder.put(got.back());
      }
      EXPECT_EQ(got, want);
      // The size counts the bars put, not the room asked for at construction.
      EXPECT_EQ(builder.size(), want.size());
      ASSERT_TRUE(builder.save(dir_ / "built.bin").has_value());
      ASSERT_TRUE(save_bars_binary(dir_ / "saved.bin", want).has_value());
      EXPECT_EQ(read_bytes(dir_ / "built.bin"), read_bytes(dir_ / "saved.bin"));
    }
  }
  Bytes short_by_12 = v2_file(10);
  short_by_12.resize(500);
  for (const Bytes& file : {Bytes(31, 0), header(3, 0), short_by_12}) {
    const fs::path in = write(file, "bad.bin");
    // The list reader sets the expected text, so the bar-by-bar reader is tied to it and not to a
    // copy of the message.
    const std::string want = load_bars_tf(in).error();
    const auto reader = BarReader::open(
        std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error(), want);
    const auto from_file = BarReader::open_file(in);
    ASSERT_FALSE(from_file.has_value());
    EXPECT_EQ(from_file.error(), want);
  }
  const auto missing = BarReader::open_file(dir_ / "absent.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// The writer's bytes for bars made in memory: decimals of every scale, with
// and without an exact double, negative and wide ones, days out of order.
TEST_F(BarFilesTest, SavedBytesOfMadeBars) {
  std::vector<OhlcBar> bars = synthetic::minute_bars({.first = {2024, 11, 5}, .last = {2024, 11, 6}});
  const auto d = [](const char* text) { return dec::parse(text).value(); };
  bars[1].open = d("38000.1");
  // Same value as 38000 but with two decimal places; the scale must not matter once it is stored
  // as a double.
  bars[2].high = d("38000.00");
  bars[3].low = d("-12.5");
  bars[4].close = d("9007199254740993");
  // This is 2^96 - 1, which a double can only approximate.
  bars[5].open = d("79228162514264337593543950335");
  bars[6].high = d("0.0000000000000000000000000001");
  bars[7].volume = std::numeric_limits<int32_t>::min();
  bars[8].datetime = ct::DateTime{{1969, 12, 31}, 23, 59, 59};
  bars[9].datetime = ct::DateTime{{2024, 11, 5}, 0, 0, 0};
  bars[10].datetime = ct::DateTime{{9999, 12, 31}, 23, 59, 59};
  // Puts a late bar early and an early one last. The digest pins the order too, so a writer that
  // sorted by time would fail here.
  std::swap(bars[20], bars[bars.size() - 1]);
  const fs::path p = dir_ / "made.bin";
  ASSERT_TRUE(save_bars_binary(p, bars).has_value());
  const Bytes got = read_bytes(p);
  EXPECT_EQ(platform::sha256::hex_digest(
                std::string_view(reinterpret_cast<const char*>(got.data()), got.size())),
            "0438f81e46f7cb67e7c0de01fc9eec1e2d8a151ebd1620fcd23cf46a2fdee2e6");
}

// ---- tail write and rollback ----

TEST_F(BarFilesTest, CutWithSurplusIsJournaledAndRolledBackExactly) {
  Bytes original = v2_file(100);
  for (uint8_t i = 0; i < 10; ++i) original.push_back(static_cast<uint8_t>(0xA0 + i));
  ASSERT_EQ(original.size(), 4842u);
  const fs::path p = write(original);

  std::optional<kovalin::testing::LogCapture> capture_log(std::in_place);
  // Cutting at 97 with no new bars leaves 32 + 97 * 48 = 4688 bytes. Three records and ten surplus
  // bytes go, and the journal must hold both.
  const auto journal = write_bars_tail_inner(p, 97, {}, true);
  const std::string log = capture_log->text();
    capture_log.reset();
  ASSERT_TRUE(journal.has_value()) << journal.error();
  EXPECT_EQ(log, "warning kovalin::data_loader: bin に余りがあります（len=4842 want=4832）。切ります: " +
                     p.string() + "\n");
  const Bytes after = read_bytes(p);
  EXPECT_EQ(after.size(), 4688u);
  EXPECT_EQ(count_of(after), 97u);
  // Starts at byte 16, because of the header only the count may change; the reserved bytes and the
  // kept records must be untouched.
  EXPECT_TRUE(std::equal(after.begin() + 16, after.end(), original.begin() + 16));
  // The journal keeps the removed records, 3 * 48 = 144 bytes, apart from the surplus behind them,
  // so the rollback can put both back.
  EXPECT_EQ(journal->old_records, Bytes(original.begin() + 4688, original.begin() + 4832));
  EXPECT_EQ(journal->cut_surplus, Bytes(original.begin() + 4832, original.end()));
  EXPECT_EQ(journal->old_file_len, 4842u);
  EXPECT_EQ(journal->old_count, 100u);
  EXPECT_EQ(journal->write_offset, 4688u);

  ASSERT_TRUE(rollback_bars_tail(p, *journal).has_value());
  EXPECT_EQ(read_bytes(p), original);
}

TEST_F(BarFilesTest, TailWritesReplaceFromTheIndexAndRollBack) {
  struct Case {
    uint64_t start;
    size_t new_bars;
    size_t surplus;
  };
  // The starts cover both ends of the allowed range: 0 replaces everything, and 100, equal to the
  // count, appends.
  const std::vector<Case> cases = {
      {100, 5, 0},   // append: exactly 240 more bytes
      {97, 0, 0},    // cut three
      {0, 100, 0},   // rewrite every record in place
      {0, 0, 0},     // empty the file
      {95, 2, 0},    // shorter tail
      {98, 7, 10},   // longer tail over surplus bytes
      {100, 0, 3},   // only the surplus goes
      {40, 60, 0},   // same length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + ", " + std::to_string(c.new_bars) +
                 " bars, surplus " + std::to_string(c.surplus));
    Bytes original = v2_file(100);
    original.resize(original.size() + c.surplus, 0x77);
    const fs::path p = write(original);
    // Read before the write, since these bars are needed later to build the expected list.
    const std::vector<OhlcBar> head = load_bars_tf(p).value();
    const std::vector<OhlcBar> tail = some_bars(c.new_bars, 45'000);

    const auto journal = write_bars_tail_inner(p, c.start, tail, false);
    ASSERT_TRUE(journal.has_value()) << journal.error();
    const Bytes after = read_bytes(p);
    // For start 98 with 7 bars over 10 surplus bytes the file ends at 32 + 48 * 105 = 5072 bytes,
    // with none of the surplus left.
    EXPECT_EQ(after.size(), 32 + 48 * (c.start + c.new_bars));
    EXPECT_EQ(count_of(after), c.start + c.new_bars);
    EXPECT_EQ(journal->old_records.size(), 48 * (100 - c.start));
    EXPECT_EQ(journal->cut_surplus.size(), c.surplus);
    EXPECT_EQ(journal->old_count, 100u);
    EXPECT_EQ(journal->old_file_len, original.size());
    EXPECT_EQ(journal->write_offset, 32 + 48 * c.start);

    std::vector<OhlcBar> want(head.begin(), head.begin() + static_cast<ptrdiff_t>(c.start));
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(load_bars_tf(p).value(), want);
    // The engine reader refuses a wrong body length, so its success also shows that count and size
    // agree.
    EXPECT_EQ(zu225_vavivavu::ri1v::load_ri1v_bin(p).value(), want);

    ASSERT_TRUE(rollback_bars_tail(p, *journal).has_value());
    EXPECT_EQ(read_bytes(p), original);
  }
}

TEST_F(BarFilesTest, RefusedTailWritesChangeNothing) {
  Bytes v1 = header(1, 2);
  put_record(v1, 1, {});
  put_record(v1, 1, {});
  Bytes bad_magic = v2_file(3);
  bad_magic[2] = 'X';
  Bytes truncated = v2_file(10);
  truncated.resize(500);
  struct Case {
    Bytes bytes;
    uint64_t start;
    std::string message;  // "{}" stands for the path
  };
  // Each start is at or below the header's count except 11 of 10, so the other refusals come from
  // the file itself. The last case has only 20 bytes, and the read of the 32-byte header ends
  // early before its content is judged.
  const std::vector<Case> cases = {
      {v1, 2, "末尾だけ書けるのは V2 だけです（版=1 ファイル={}）"},
      {header(7, 0), 0, "末尾だけ書けるのは V2 だけです（版=7 ファイル={}）"},
      {bad_magic, 3, "形式が違います（RI1V ではない）: {}"},
      {v2_file(10), 11, "末尾の書き換え位置が本数を越えています（from=11 count=10）"},
      {truncated, 10, "bin が本数より短いです（len=500 want=512）: {}"},
      {header(2, std::numeric_limits<uint64_t>::max()), 0,
       "bin が本数より短いです（len=32 want=885443715538058477552）: {}"},
      {Bytes(20, 'R'), 0, "unexpected end of file"},
  };
  for (const Case& c : cases) {
    const fs::path p = write(c.bytes);
    std::string want = c.message;
    if (const size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, p.string());
    // Two real bars are passed, so a write that went ahead despite the refusal would alter the
    // bytes compared below.
    const auto got = write_bars_tail_inner(p, c.start, some_bars(2, 1), true);
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error(), want);
    EXPECT_EQ(read_bytes(p), c.bytes);
  }
  const auto missing = write_bars_tail_inner(dir_ / "absent.bin", 0, {}, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "absent.bin"));
  // The rollback too must fail on a missing file and not create one.
  const auto rollback_missing = rollback_bars_tail(dir_ / "absent.bin", TailJournal{});
  ASSERT_FALSE(rollback_missing.has_value());
  EXPECT_EQ(rollback_missing.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "absent.bin"));
  // Nothing but a file is written: a FIFO would hold the write waiting for a
  // writer, a device would take the bars.
  kovalin::testing::FifoPartner fifo(dir_ / "pipe.bin");
  ASSERT_TRUE(fifo.made());
  for (const fs::path& p : {fifo.path(), fs::path("/dev/zero")}) {
    const auto got = write_bars_tail_inner(p, 0, some_bars(2, 1), true);
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_EQ(got.error(), "通常のファイルではありません") << p;
  }
}

// The system's operations, logged, with one of them made to fail.
struct FaultyIo {
  enum class Op { write, set_length, flush };
  // One field serves two uses: the offset for a write, the new length for a length change. A flush
  // stores zeros.
  struct Call {
    Op op;
    uint64_t offset_or_length;
    size_t size;
  };
  // Calls are logged before they run, so the failing one is in the list, as are those made
  // afterwards to undo the change.
  std::vector<Call> calls;
  // Fails the first call that matches; a failing write first writes half.
  std::function<bool(const Call&)> fails = [](const Call&) { return false; };
  // Limits the fault to the first match. The undo uses the same operations, and a predicate such
  // as "any flush" would otherwise break it as well.
  bool failed = false;

  // The returned functions hold a pointer to this object, so it must stay alive and in place as
  // long as they are used.
  TailIo io() {
    const TailIo& sys = system_tail_io();
    return TailIo{
        [this, &sys](int fd, std::span<const uint8_t> bytes, uint64_t offset) -> Result<void> {
          calls.push_back({Op::write, offset, bytes.size()});
          if (!failed && fails(calls.back())) {
            // The half write that follows leaves real damage to repair. Of the 8-byte count, 4
            // bytes reach the file, enough to turn a stored 100 into 110 on a little-endian host.
            failed = true;
            (void)sys.write_at(fd, bytes.first(bytes.size() / 2), offset);
            return fail("No space left on device");
          }
          return sys.write_at(fd, bytes, offset);
        },
        [this, &sys](int fd, uint64_t length) -> Result<void> {
          calls.push_back({Op::set_length, length, 0});
          if (!failed && fails(calls.back())) {
            failed = true;
            return fail("Input/output error");
          }
          return sys.set_length(fd, length);
        },
        [this, &sys](int fd) -> Result<void> {
          calls.push_back({Op::flush, 0, 0});
          if (!failed && fails(calls.back())) {
            failed = true;
            return fail("Input/output error");
          }
          return sys.flush(fd);
        }};
  }
};

TEST_F(BarFilesTest, FlushedTailWriteWritesTheCountLastBetweenFlushes) {
  const fs::path p = write(v2_file(100));
  FaultyIo faulty;
  ASSERT_TRUE(write_bars_tail_inner(p, 100, some_bars(5, 1), true, faulty.io()).has_value());
  using Op = FaultyIo::Op;
  // With start equal to the count and no surplus there is nothing to cut, so no length change
  // appears. The order matters: if the process stops before the count is written, the old count
  // still stands and the new records are mere surplus to the application readers.
  ASSERT_EQ(faulty.calls.size(), 4u);
  EXPECT_EQ(faulty.calls[0].op, Op::write);  // the 240 bytes of the new records
  EXPECT_EQ(faulty.calls[0].offset_or_length, 32u + 100 * 48);
  EXPECT_EQ(faulty.calls[0].size, 240u);
  EXPECT_EQ(faulty.calls[1].op, Op::flush);
  EXPECT_EQ(faulty.calls[2].op, Op::write);  // the count
  EXPECT_EQ(faulty.calls[2].offset_or_length, 8u);
  EXPECT_EQ(faulty.calls[2].size, 8u);
  EXPECT_EQ(faulty.calls[3].op, Op::flush);

  FaultyIo derived;
  // The file now holds 105 bars, so start 102 with one bar shortens it to 103. With the flag off,
  // no step of that may flush.
  ASSERT_TRUE(write_bars_tail_inner(p, 102, some_bars(1, 1), false, derived.io()).has_value());
  for (const auto& c : derived.calls) EXPECT_NE(c.op, Op::flush);
}

TEST_F(BarFilesTest, FailedTailWriteUndoesWhatItChanged) {
  using Call = FaultyIo::Call;
  using Op = FaultyIo::Op;
  struct Case {
    std::string name;
    uint64_t start;
    size_t new_bars;
    std::function<bool(const Call&)> fails;
    std::string error;
  };
  // Records begin at byte 32, so offset 8 singles out the count write. The tail cut is matched by
  // its exact length, 32 + 53 * 48 = 2576 bytes, which is 50 kept bars plus 3 new ones.
  const std::vector<Case> cases = {
      {"record write", 90, 20, [](const Call& c) { return c.op == Op::write && c.offset_or_length != 8; },
       "No space left on device"},
      {"count write", 90, 20, [](const Call& c) { return c.op == Op::write && c.offset_or_length == 8; },
       "No space left on device"},
      {"count write after a cut", 50, 3,
       [](const Call& c) { return c.op == Op::write && c.offset_or_length == 8; },
       "No space left on device"},
      {"surplus cut", 90, 20, [](const Call& c) { return c.op == Op::set_length; },
       "Input/output error"},
      {"tail cut", 50, 3,
       [](const Call& c) { return c.op == Op::set_length && c.offset_or_length == 32 + 53 * 48; },
       "Input/output error"},
      {"flush", 90, 20, [](const Call& c) { return c.op == Op::flush; }, "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes original = v2_file(100);
    // Seven surplus bytes make the file 4839 long. They give each case something to cut, and the
    // undo must bring them back as well.
    original.insert(original.end(), {1, 2, 3, 4, 5, 6, 7});
    const fs::path p = write(original);
    FaultyIo faulty;
    faulty.fails = c.fails;
    std::optional<kovalin::testing::LogCapture> capture_log(std::in_place);
    const auto got = write_bars_tail_inner(p, c.start, some_bars(c.new_bars, 50'000), true,
                                           faulty.io());
    const std::string log = capture_log->text();
    capture_log.reset();
    // Shows that the predicate matched a call; without this a case whose fault never fired would
    // be hard to tell from other failures.
    ASSERT_TRUE(faulty.failed);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    // Compares the whole file, so records, count, length and surplus must all be back, whichever
    // step failed.
    EXPECT_EQ(read_bytes(p), original);
    // Searched for and not compared whole, since the log may also carry the warning about surplus
    // bytes.
    EXPECT_NE(log.find("末尾の書き換えに失敗したため元に戻しました（count=100）"), std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace kovalin::data_loader
