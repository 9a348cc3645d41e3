/*
 * Builds small binary files in memory and reads them back through load_ri1v_bin, checking bars,
 * error texts and time conversion. An image is a 32-byte header followed by records of 40 bytes in
 * version 1 or 48 in version 2. The fixture writes it to a directory of its own and removes that
 * afterwards. The count in the header is set apart from the records added, which lets a test make
 * the two disagree.
 */
#include "zu225_vavivavu/ri1v.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace zu225_vavivavu::ri1v {
namespace {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace fs = std::filesystem;

// Appends the value's bytes in the host's order. The argument's type fixes the width, so a wider
// or narrower integer would shift the fields after it.
template <class T>
void put(std::vector<uint8_t>& out, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// Magic, version and count take 4 + 4 + 8 = 16 bytes; the rest up to 32 is zero.
std::vector<uint8_t> header(uint32_t version, uint64_t count) {
  std::vector<uint8_t> out{'R', 'I', '1', 'V'};
  put(out, version);
  put(out, count);
  out.resize(32, 0);
  return out;
}

// The defaults form a bar at 2023-12-29 07:30 UTC, so a test names only the fields it varies.
struct Record {
  int64_t time = 1'703'835'000;
  double open = 38'000, high = 38'010, low = 37'990, close = 38'005;
  int64_t volume = 7;
};

void put_record(std::vector<uint8_t>& out, uint32_t version, const Record& r) {
  put(out, r.time);
  put(out, r.open);
  put(out, r.high);
  put(out, r.low);
  put(out, r.close);
  // Version 1 has no volume: a time and four prices make 5 × 8 = 40 bytes, against 48 with it.
  if (version == 2) put(out, r.volume);
}

class Ri1vTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs out of each other's directory.
    dir_ = fs::temp_directory_path() /
           ("ri1v_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::vector<uint8_t>& bytes, const std::string& name = "de225d_1m.bin") {
    const fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned. A second write under the same name replaces the first.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  fs::path dir_;
};

TEST_F(Ri1vTest, RejectsBrokenFilesNamingThePath) {
  std::vector<uint8_t> ten = header(2, 10);
  for (int i = 0; i < 10; ++i) put_record(ten, 2, {});
  std::vector<uint8_t> longer = ten;
  // ten is 32 + 10 × 48 = 512 bytes, so 520 leaves a body of 488 and 500 a body of 468, on either
  // side of the 480 that the header announces.
  longer.resize(520, 0xAB);
  std::vector<uint8_t> shorter = ten;
  shorter.resize(500);
  std::vector<uint8_t> bad_magic = header(2, 0);
  bad_magic[3] = 'M';
  std::vector<uint8_t> huge = header(2, std::numeric_limits<uint64_t>::max());

  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;  // "{}" stands for the path
  };
  // The 31 zero bytes have no valid magic either, so their message shows that the size is checked
  // first. In the huge case the product needs more than 64 bits; a wrapped product would print a
  // different number.
  const std::vector<Case> cases = {
      {std::vector<uint8_t>(31, 0), "RI1V 1m bin が小さすぎます ({}): 31 bytes < header 32 bytes"},
      {bad_magic, "RI1V 1m bin の magic が RI1V ではありません ({})"},
      {header(3, 0), "RI1V 1m bin ({}): unsupported RI1V version 3 (expected 1 or 2)"},
      {header(0, 0), "RI1V 1m bin ({}): unsupported RI1V version 0 (expected 1 or 2)"},
      {longer,
       "RI1V 1m bin の本体長 (488 bytes) が bar_count(10) × bar_size(48, version=2) = 480 と不一致 "
       "({})"},
      {shorter,
       "RI1V 1m bin の本体長 (468 bytes) が bar_count(10) × bar_size(48, version=2) = 480 と不一致 "
       "({})"},
      {huge,
       "RI1V 1m bin の本体長 (0 bytes) が bar_count(18446744073709551615) × bar_size(48, "
       "version=2) = 885443715538058477520 と不一致 ({})"},
  };
  for (const Case& c : cases) {
    const fs::path p = write(c.bytes);
    std::string want = c.message;
    want.replace(want.find("{}"), 2, p.string());
    const auto got = load_ri1v_bin(p);
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error(), want);
  }
}

TEST_F(Ri1vTest, ReadFailureIsWrappedWithThePath) {
  const fs::path missing = dir_ / "nothing.bin";
  const auto got = load_ri1v_bin(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "RI1V 1m bin read 失敗 (" + missing.string() + "): No such file or directory");
}

TEST_F(Ri1vTest, ConvertsPricesToTheShortestDecimalAndClampsVolumes) {
  struct Case {
    double price;
    int64_t volume;
    std::string want_price;
    int32_t want_volume;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 2^32 + 1 would become 1 if it were cut to 32 bits; clamping gives the int32 maximum. NaN, the
  // infinities and prices too large for the decimal become 0 and do not fail the load. 1.5e-28
  // lies halfway between 1 and 2 units of the 28th place and goes to the even 2. 9007199254740993
  // has no double of its own, so the literal already holds the value ending in 992.
  const std::vector<Case> cases = {
      {0.1, 4'294'967'297, "0.1", std::numeric_limits<int32_t>::max()},
      {38'125.5, -5, "38125.5", -5},
      {38'000, std::numeric_limits<int64_t>::min(), "38000", std::numeric_limits<int32_t>::min()},
      {-0.25, 2'147'483'647, "-0.25", 2'147'483'647},
      {nan, 0, "0", 0},
      {inf, 0, "0", 0},
      {-inf, 0, "0", 0},
      {1e30, 0, "0", 0},   // beyond the decimal's 96-bit range
      {5e28, 0, "50000000000000000000000000000", 0},
      {1e-30, 0, "0", 0},  // below its 28 places
      {1.5e-28, 0, "0.0000000000000000000000000002", 0},  // half to even at 28 places
      {1.234e-27, 0, "0.0000000000000000000000000012", 0},
      {9007199254740993.0, 0, "9007199254740992", 0},
      {0.30000000000000004, 0, "0.30000000000000004", 0},
  };
  std::vector<uint8_t> bytes = header(2, cases.size());
  // Open, high and low keep their defaults, so a close such as 0.1 lies far below the low, and the
  // load still accepts it.
  for (const Case& c : cases) put_record(bytes, 2, {.close = c.price, .volume = c.volume});
  const auto bars = load_ri1v_bin(write(bytes));
  ASSERT_TRUE(bars.has_value()) << bars.error();
  ASSERT_EQ(bars->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(dec::to_string((*bars)[i].close), cases[i].want_price) << cases[i].price;
    EXPECT_EQ((*bars)[i].volume, cases[i].want_volume) << cases[i].volume;
  }
}

TEST_F(Ri1vTest, ReadsVersionOneAndIgnoresReservedBytes) {
  std::vector<uint8_t> bytes = header(1, 2);
  for (size_t i = 16; i < 32; ++i) bytes[i] = 0xEE;
  put_record(bytes, 1, {.time = 1'703'835'000});
  put_record(bytes, 1, {.time = 1'703'835'060, .open = 38'005});
  ASSERT_EQ(bytes.size(), 32u + 2 * 40);
  const auto bars = load_ri1v_bin(write(bytes));
  ASSERT_TRUE(bars.has_value()) << bars.error();
  ASSERT_EQ(bars->size(), 2u);
  EXPECT_EQ((*bars)[0].datetime, (ct::DateTime{{2023, 12, 29}, 7, 30, 0}));
  EXPECT_EQ((*bars)[1].datetime, (ct::DateTime{{2023, 12, 29}, 7, 31, 0}));
  EXPECT_EQ(dec::to_string((*bars)[1].open), "38005");
  EXPECT_EQ(dec::to_string((*bars)[0].high), "38010");
  EXPECT_EQ(dec::to_string((*bars)[0].low), "37990");
  // The 7 that Record holds by default is not written in version 1, so the volume reads as 0.
  EXPECT_EQ((*bars)[0].volume, 0);
  EXPECT_EQ((*bars)[1].volume, 0);

  // A count of zero with no records is a valid file, not an error.
  const auto empty = load_ri1v_bin(write(header(2, 0)));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST(Ri1vTime, SplitsByFloorDivisionAndFallsBackOutsideTheDateRange) {
  struct Case {
    int64_t seconds;
    ct::DateTime want;
  };
  // For -1, floor division gives day -1 and 86399 seconds, where truncation would give day 0 and a
  // negative time. The int64 extremes lie outside the years a date can hold and give 1970-01-01.
  const std::vector<Case> cases = {
      {0, {{1970, 1, 1}, 0, 0, 0}},
      {-1, {{1969, 12, 31}, 23, 59, 59}},
      {-86'400, {{1969, 12, 31}, 0, 0, 0}},
      {1'703'835'000, {{2023, 12, 29}, 7, 30, 0}},
      {std::numeric_limits<int64_t>::max(), {{1970, 1, 1}, 0, 0, 0}},
      {std::numeric_limits<int64_t>::min(), {{1970, 1, 1}, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(time_of_record(c.seconds), c.want) << c.seconds;
    // The two extremes came back as the fallback date, so they cannot be turned into their seconds
    // again.
    if (c.seconds > std::numeric_limits<int64_t>::min() &&
        c.seconds < std::numeric_limits<int64_t>::max()) {
      EXPECT_EQ(record_time_of(c.want), c.seconds);
    }
  }
  // The last and first representable days read and write back unchanged.
  const ct::DateTime last{{std::numeric_limits<int32_t>::max(), 12, 31}, 23, 59, 59};
  EXPECT_EQ(time_of_record(record_time_of(last)), last);
  const ct::DateTime first{{std::numeric_limits<int32_t>::min(), 1, 1}, 0, 0, 0};
  EXPECT_EQ(time_of_record(record_time_of(first)), first);
  // One second further falls back instead of wrapping into the first year.
  EXPECT_EQ(time_of_record(record_time_of(last) + 1), ct::DateTime{});
}

}  // namespace
}  // namespace zu225_vavivavu::ri1v
