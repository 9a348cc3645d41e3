/*
 * Checks the ZIP reader on archives built in memory, some then damaged at a fixed byte offset. The
 * order of calls is open(), then next() to step to a member, then read_all() for a text or
 * read_to() for pieces given to a sink. next() has three outcomes: an error, a member, or success
 * holding nothing at the end of the archive. Limits are tested on both sides, since a member may
 * be refused for its size, for the dictionary its decoder would need, or only once too much has
 * come out.
 */
#include "platform/zip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../zip_fixture.hpp"
#include "platform/memory.hpp"

namespace kovalin::platform::zip {
namespace {

using kovalin::testing::make_streamed_zip;
using kovalin::testing::zero_bomb_zip;
using kovalin::testing::make_zip;
using kovalin::testing::ZipMember;
using kovalin::testing::ZipMethod;

// Repeatable text that compresses but is not one short cycle. i * 7 switches between two places 7
// apart in the 14 characters, and i / 13 moves both on by one every 13 steps: i = 0 gives 'a', 1
// gives 'h', 2 'a' again, and 13 gives (91 + 1) % 14 = 8, the newline.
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
    // A folder is passed over without reading; the following next() must still find the member
    // after it.
    if ((*entry)->is_folder) continue;
    auto data = reader->read_all(1 << 30);
    ASSERT_TRUE(data) << m.name << ": " << data.error();
    EXPECT_TRUE(*data == m.content) << m.name;
  }
  // The end is a success that holds no entry, not an error.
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
    // 9,999 bytes allowed for a member of 10,000.
    EXPECT_FALSE(reader->read_all(content.size() - 1));
  }
  // The local header is 30 bytes and the name "a.bin" 5, so this is byte 38, the fourth of the
  // data. The headers stay whole, which is why open() and next() still succeed below and only the
  // read fails.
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
  // The limits run from the exact size to one byte below the doubled room: 131,071 against 131,072
  // and 29 against 30.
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
    // The capacity is what counts here; the size would be right even if the text had taken too
    // much room.
    EXPECT_LE(data->capacity(), c.limit);
  }
}

TEST(ZipReader, AMemberWhoseDictionaryExceedsTheLimitIsRefusedBeforeDecoding) {
  const std::string content = sample(2'000);
  // A header asking for a 2 GiB dictionary over a few bytes of data.
  std::string huge = make_zip({{"l.txt", content, ZipMethod::Lzma}});
  // After the header (30) and the name (5), LZMA data in a ZIP starts with 4 bytes of version and
  // property size and 1 of coder settings. The little-endian dictionary size follows, and + 3 is
  // its top byte: 0x80 << 24 is 2 GiB.
  huge[30 + 5 + 5 + 3] = static_cast<char>(0x80);
  // The same with a method whose high byte the decoder's choice ignores.
  std::string high = huge;
  // Bytes 8 and 9 of the local header hold the method, low byte first; LZMA is 14, so 0x000E
  // becomes 0xFF0E.
  high[9] = static_cast<char>(0xFF);
  struct Case {
    const char* name;
    std::string archive;
    size_t limit;
    bool refused;
  };
  // The content is 2,000 bytes, far below the smallest limit here, so a refusal can only come from
  // the dictionary. For xz that is 8 MiB, between the 4 MiB that fails and the 16 MiB that passes.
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
    // Even a member that will be refused is listed normally; the refusal comes from the read.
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

/// read_to() into a text, with the number of pieces the sink was given.
struct Streamed {
  std::expected<uint64_t, ReadError> given;
  std::string content;
  size_t pieces = 0;
};

// Needs an archive with at least one member. The sink copies each piece, checks that it is at most
// 64 KiB, and returns an empty error code, which tells the reader to go on.
Streamed stream_first_member(const std::string& archive, uint64_t limit) {
  Streamed out{0, {}, 0};
  auto reader = Reader::open(archive);
  EXPECT_TRUE(reader) << reader.error();
  auto entry = reader->next();
  EXPECT_TRUE(entry && *entry);
  out.given = reader->read_to(limit, [&](std::string_view piece) {
    EXPECT_LE(piece.size(), 64u * 1024);
    out.content += piece;
    ++out.pieces;
    return std::error_code();
  });
  return out;
}

TEST(ZipReader, StreamsAMemberInPiecesUpToItsLimitExactly) {
  // More than four full pieces of 65,536 bytes (262,144), so a run has to cross several piece
  // borders.
  const std::string content = sample(300'000);
  struct Case {
    const char* name;
    std::string archive;
    uint64_t limit;
    bool refused;
    /// Refused from the header, before a piece reaches the sink.
    bool before_any_piece;
  };
  const Case cases[] = {
      {"stated, at the limit", make_zip({{"a", content, ZipMethod::Deflate}}), content.size(),
       false, false},
      {"stated, one over", make_zip({{"a", content, ZipMethod::Deflate}}), content.size() - 1,
       true, true},
      {"unstated, at the limit", make_streamed_zip({"a", content, ZipMethod::Deflate}),
       content.size(), false, false},
      {"unstated, one over", make_streamed_zip({"a", content, ZipMethod::Deflate}),
       content.size() - 1, true, false},
      {"stored", make_zip({{"a", content, ZipMethod::Store}}), 1 << 30, false, false},
      {"xz", make_zip({{"a", content, ZipMethod::Xz}}), 1 << 30, false, false},
      {"zstd", make_zip({{"a", content, ZipMethod::Zstd}}), 1 << 30, false, false},
      {"bzip2", make_zip({{"a", content, ZipMethod::Bzip2}}), 1 << 30, false, false},
      {"empty", make_zip({{"a", "", ZipMethod::Deflate}}), 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Streamed s = stream_first_member(c.archive, c.limit);
    if (c.refused) {
      ASSERT_FALSE(s.given);
      EXPECT_EQ(s.given.error().fault, ReadFault::TooLarge);
      EXPECT_EQ(s.given.error().message, "ZIP エントリが大きすぎます");
      // With no stated size some pieces may arrive before the refusal, but never more bytes than
      // the limit.
      EXPECT_LE(s.content.size(), c.limit);
      if (c.before_any_piece) {
        EXPECT_EQ(s.pieces, 0u);
      }
    } else {
      ASSERT_TRUE(s.given) << s.given.error().message;
      // On success the result is the number of bytes handed to the sink.
      EXPECT_EQ(*s.given, s.content.size());
      EXPECT_TRUE(s.content == (std::string_view(c.name) == "empty" ? "" : content));
    }
  }
}

TEST(ZipReader, ASinkErrorOrBrokenDataStopsTheStream) {
  const std::string content = sample(200'000);
  {
    const std::string archive = make_zip({{"a", content, ZipMethod::Deflate}});
    auto reader = Reader::open(archive);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->next());
    size_t calls = 0;
    auto given = reader->read_to(1 << 30, [&](std::string_view) {
      ++calls;
      return std::make_error_code(std::errc::no_space_on_device);
    });
    ASSERT_FALSE(given);
    EXPECT_EQ(given.error().fault, ReadFault::Sink);
    EXPECT_EQ(given.error().sink_error, std::make_error_code(std::errc::no_space_on_device));
    // 200,000 bytes take at least four pieces, so a single call shows that the first error ended
    // the stream.
    EXPECT_EQ(calls, 1u);
  }
  std::string archive = make_zip({{"a", content, ZipMethod::Deflate}});
  // As above with a name of one byte: 30 + 1 + 3 is byte 34, the fourth of the data.
  archive[30 + 1 + 3] ^= 0x55;  // inside the compressed data
  const Streamed s = stream_first_member(archive, 1 << 30);
  ASSERT_FALSE(s.given);
  EXPECT_EQ(s.given.error().fault, ReadFault::Unreadable);
  EXPECT_FALSE(s.given.error().message.empty());
}

TEST(ZipReader, ADictionaryPastTheFixedBoundIsRefusedWhateverTheLimit) {
  const std::string content = sample(2'000);
  std::string huge = make_zip({{"l.txt", content, ZipMethod::Lzma}});
  huge[30 + 5 + 5 + 3] = static_cast<char>(0x80);  // a 2 GiB dictionary
  // With 8 GiB allowed, the limit cannot be what refuses a 2 GiB dictionary; a bound of the
  // reader's own has to.
  const Streamed s = stream_first_member(huge, uint64_t{8} << 30);
  ASSERT_FALSE(s.given);
  EXPECT_EQ(s.given.error().fault, ReadFault::TooLarge);
  EXPECT_EQ(s.pieces, 0u);
  // An ordinary xz member's 8 MiB dictionary passes under a large limit.
  const Streamed xz = stream_first_member(make_zip({{"x", content, ZipMethod::Xz}}), 1 << 30);
  ASSERT_TRUE(xz.given) << xz.given.error().message;
}

TEST(ZipReader, ABombIsStreamedInBoundedMemoryAndRefusedAtItsLimit) {
  // 2 GiB of zeros in 2 MB: stated in its header it is refused before a
  // byte is decoded; unstated, after exactly the limit.
  constexpr uint64_t kBomb = uint64_t{2} << 30;
  constexpr uint64_t kLimit = uint64_t{512} << 20;
  {
    const std::string stated = zero_bomb_zip("bomb.bin", kBomb, true);
    auto reader = Reader::open(stated);
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE(reader->next());
    size_t pieces = 0;
    auto given = reader->read_to(kLimit, [&](std::string_view) {
      ++pieces;
      return std::error_code();
    });
    ASSERT_FALSE(given);
    EXPECT_EQ(given.error().fault, ReadFault::TooLarge);
    EXPECT_EQ(pieces, 0u);
  }
  const std::string archive = zero_bomb_zip("bomb.bin", kBomb, false);
  auto reader = Reader::open(archive);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(reader->next());
  // Taken once the archive is built and opened, so its own bytes do not count as growth.
  const std::optional<uint64_t> before = memory::resident_bytes();
  // Starting from the first figure keeps most from falling below it, so the unsigned difference at
  // the end cannot wrap around.
  uint64_t most = before.value_or(0);
  uint64_t bytes = 0;
  uint64_t pieces = 0;
  // The limit of 512 MiB in pieces of at most 64 KiB means at least 8,192 calls, and so at least
  // eight samples. The pieces are counted only when a first figure was available.
  auto given = reader->read_to(kLimit, [&](std::string_view piece) {
    bytes += piece.size();
    // Sampled every 1024 pieces: reading the figure costs a file read.
    if (before && ++pieces % 1024 == 0) most = std::max(most, memory::resident_bytes().value_or(0));
    return std::error_code();
  });
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().fault, ReadFault::TooLarge);
  // The sink gets everything up to the limit and not one byte beyond it.
  EXPECT_EQ(bytes, kLimit);
  if (before) {
    // Half a gigabyte went through; a few MiB of it were ever held.
    EXPECT_LT(most - *before, uint64_t{32} << 20);
  }
}

TEST(ZipReader, NotAnArchiveDoesNotOpenOrHasNoMember) {
  for (const std::string& bytes : {std::string(), std::string("not a zip at all, just text")}) {
    auto reader = Reader::open(bytes);
    // Either outcome is accepted: refused on opening, or opened with next() giving an error or no
    // member.
    if (!reader) continue;
    auto entry = reader->next();
    EXPECT_TRUE(!entry || !*entry);
  }
}

}  // namespace
}  // namespace kovalin::platform::zip
