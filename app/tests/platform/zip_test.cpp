#include "platform/zip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../zip_fixture.hpp"

namespace kovalin::platform::zip {
namespace {

using kovalin::testing::make_streamed_zip;
using kovalin::testing::make_zip;
using kovalin::testing::ZipMember;
using kovalin::testing::ZipMethod;

std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>("abcdefgh\n,0123"[(i * 7 + i / 13) % 14]);
  return s;
}

TEST(ZipReader, EveryMethodReadsBackByteForByteInArchiveOrder) {
  const std::string content = sample(200'000);
  const std::vector<ZipMember> members = {
      {"dir/", "", ZipMethod::Store},       {"dir/store.bin", content, ZipMethod::Store},
      {"deflate.bin", content, ZipMethod::Deflate}, {"bzip2.bin", content, ZipMethod::Bzip2},
      {"xz.bin", content, ZipMethod::Xz},   {"zstd.bin", content, ZipMethod::Zstd},
      {"empty.txt", "", ZipMethod::Deflate},
  };
  const std::string archive = make_zip(members);
  auto reader = Reader::open(archive);
  ASSERT_TRUE(reader) << reader.error();
  for (const ZipMember& m : members) {
    auto entry = reader->next();
    ASSERT_TRUE(entry) << entry.error();
    ASSERT_TRUE(*entry);
    EXPECT_EQ((*entry)->name, m.name);
    EXPECT_EQ((*entry)->is_folder, m.name.back() == '/');
    if ((*entry)->is_folder) continue;
    auto data = reader->read_all(1 << 30);
    ASSERT_TRUE(data) << m.name << ": " << data.error();
    EXPECT_TRUE(*data == m.content) << m.name;
  }
  auto end = reader->next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(ZipReader, CorruptDataAndOverLongMembersFail) {
  const std::string content = sample(10'000);
  std::string archive = make_zip({{"a.bin", content, ZipMethod::Deflate}});
  {
    auto reader = Reader::open(archive);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->next());
    EXPECT_FALSE(reader->read_all(content.size() - 1));
  }
  archive[30 + 5 + 3] ^= 0x55;  // inside the compressed data
  auto reader = Reader::open(archive);
  ASSERT_TRUE(reader);
  auto entry = reader->next();
  ASSERT_TRUE(entry && *entry);
  EXPECT_FALSE(reader->read_all(1 << 20));
}

TEST(ZipReader, AMemberOfUnstatedSizeGetsNoMoreRoomThanTheLimit) {
  // Read in 64 KiB pieces, a growing text would double its room past the
  // limit: 131,072 bytes for a member of 100,000, 30 for one of 16.
  struct Case {
    size_t size;
    size_t limit;
  };
  for (const Case c : {Case{100'000, 100'000}, Case{100'000, 120'000}, Case{100'000, 131'071},
                       Case{16, 16}, Case{16, 29}}) {
    SCOPED_TRACE(std::to_string(c.size) + " / " + std::to_string(c.limit));
    const std::string content = sample(c.size);
    const std::string archive = make_streamed_zip({"a.bin", content, ZipMethod::Deflate});
    auto reader = Reader::open(archive);
    ASSERT_TRUE(reader) << reader.error();
    auto entry = reader->next();
    ASSERT_TRUE(entry && *entry);
    auto data = reader->read_all(c.limit);
    ASSERT_TRUE(data) << data.error();
    EXPECT_TRUE(*data == content);
    EXPECT_LE(data->capacity(), c.limit);
  }
}

TEST(ZipReader, AMemberWhoseDictionaryExceedsTheLimitIsRefusedBeforeDecoding) {
  const std::string content = sample(2'000);
  // A header asking for a 2 GiB dictionary over a few bytes of data.
  std::string huge = make_zip({{"l.txt", content, ZipMethod::Lzma}});
  huge[30 + 5 + 5 + 3] = static_cast<char>(0x80);
  // The same with a method whose high byte the decoder's choice ignores.
  std::string high = huge;
  high[9] = static_cast<char>(0xFF);
  struct Case {
    const char* name;
    std::string archive;
    size_t limit;
    bool refused;
  };
  const Case cases[] = {
      {"lzma", make_zip({{"l.txt", content, ZipMethod::Lzma}}), 1 << 20, false},
      {"lzma under its dictionary", make_zip({{"l.txt", content, ZipMethod::Lzma}}), 60'000, true},
      {"lzma asking for 2 GiB", huge, 1 << 20, true},
      {"lzma asking for 2 GiB under method 0xFF0E", high, 1 << 20, true},
      {"xz", make_zip({{"x.txt", content, ZipMethod::Xz}}), 16 << 20, false},
      {"xz under its dictionary", make_zip({{"x.txt", content, ZipMethod::Xz}}), 4 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = Reader::open(c.archive);
    ASSERT_TRUE(reader) << reader.error();
    auto entry = reader->next();
    ASSERT_TRUE(entry && *entry);
    auto data = reader->read_all(c.limit);
    if (c.refused) {
      ASSERT_FALSE(data);
      EXPECT_EQ(data.error(), "ZIP エントリが大きすぎます");
    } else {
      ASSERT_TRUE(data) << data.error();
      EXPECT_TRUE(*data == content);
    }
  }
}

TEST(ZipReader, NotAnArchiveDoesNotOpenOrHasNoMember) {
  for (const std::string& bytes : {std::string(), std::string("not a zip at all, just text")}) {
    auto reader = Reader::open(bytes);
    if (!reader) continue;
    auto entry = reader->next();
    EXPECT_TRUE(!entry || !*entry);
  }
}

}  // namespace
}  // namespace kovalin::platform::zip
