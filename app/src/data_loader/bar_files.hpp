#pragma once
// The bar files of the market-data folder (1-minute history, warm-up file,
// timeframe caches), all in the RI1V layout of zu225_vavivavu/ri1v.hpp: the
// readers, the whole-file writer that only ever replaces a file by a
// complete, flushed one, and the in-place tail rewrite with its undo record.
//
// Nothing here takes a lock: callers that change market data keep writers of
// one file apart (they hold the market-data write flag).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::data_loader {

using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::result::Result;

/// Reads a bar file whole and builds the 1-minute cache over its bars.
/// A file longer than its count says is accepted (the surplus is ignored);
/// prices keep the double's full binary value, version 2 volumes their low
/// 32 bits, version 1 volumes are 0. Errors are English texts without the
/// path; a read failure is the system's text alone. Safe from any thread.
Result<Bars1mCache> load_bars_1m(const std::filesystem::path& path);

/// The same decoding into a plain list, in file order.
Result<std::vector<OhlcBar>> load_bars_tf(const std::filesystem::path& path);

/// load_bars_tf() of a whole file's bytes already read.
Result<std::vector<OhlcBar>> decode_bars(std::string_view bytes);

/// Replaces `path` by a version 2 file of `bars` in the order given: the
/// file is built in memory, written to the path with ".tmp" appended,
/// flushed to the disk and renamed over the target. On any
/// failure the target is unchanged unless the rename was done; a temporary
/// file left behind is overwritten by the next save.
Result<void> save_bars_binary(const std::filesystem::path& path, std::span<const OhlcBar> bars);

/// The bars of a whole file's bytes one after the other, in file order and
/// decoded as decode_bars() decodes them, without a list of them all. The
/// bytes must outlive the reader.
class BarReader {
 public:
  /// Fails as decode_bars() fails on the same bytes.
  static Result<BarReader> open(std::string_view bytes);
  /// Over the whole file read first, which the reader keeps; fails as
  /// load_bars_tf() fails on the same file.
  static Result<BarReader> open_file(const std::filesystem::path& path);
  BarReader(BarReader&&) noexcept;
  BarReader& operator=(BarReader&&) noexcept;
  ~BarReader();

  /// The number of bars the file holds.
  size_t size() const;
  /// The next bar; only while fewer than size() were read.
  OhlcBar next();

 private:
  struct State;
  explicit BarReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// A version 2 file built bar by bar: the bytes save_bars_binary() writes
/// for the same bars in the same order, saved the same way.
class BarFileBuilder {
 public:
  /// Room for at most `capacity` bars; memory that no bar uses stays
  /// untouched.
  explicit BarFileBuilder(size_t capacity);
  BarFileBuilder(BarFileBuilder&&) noexcept;
  BarFileBuilder& operator=(BarFileBuilder&&) noexcept;
  ~BarFileBuilder();

  /// Only while fewer than the capacity were put.
  void put(const OhlcBar& bar);
  size_t size() const;
  /// Replaces `path` as save_bars_binary() does.
  Result<void> save(const std::filesystem::path& path);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The undo record of one tail write, held in memory by its caller.
struct TailJournal {
  /// The records from the start index to the old count as they were.
  std::vector<uint8_t> old_records;
  /// The bytes after the old last counted record, which the write cut.
  std::vector<uint8_t> cut_surplus;
  uint64_t old_file_len = 0;  // surplus included
  uint64_t old_count = 0;
  uint64_t write_offset = 0;  // header size + start index * record size

  friend bool operator==(const TailJournal&, const TailJournal&) = default;
};

/// The changes a tail write makes to its open file (`fd` is a POSIX file
/// descriptor). Tests replace a member to make that change fail, or do part
/// of it first; system_tail_io() gives the operating system's calls.
struct TailIo {
  std::function<Result<void>(int fd, std::span<const uint8_t> bytes, uint64_t offset)> write_at;
  std::function<Result<void>(int fd, uint64_t length)> set_length;
  std::function<Result<void>(int fd)> flush;
};
const TailIo& system_tail_io();

/// Replaces the records of the version 2 file `path` from `start_index` (0
/// up to the old count) on by `bars`, leaves the records before it as they
/// are, cuts bytes after the last counted record and writes the new count
/// (start_index + bars.size()) last; with `flush` the records are on the
/// disk before the count names them. Returns the undo record for
/// rollback_bars_tail(). A failure before any change leaves the file as it
/// was; a failure after the file began to change is undone as far as the
/// system allows before the error is returned.
Result<TailJournal> write_bars_tail_inner(const std::filesystem::path& path, uint64_t start_index,
                                          std::span<const OhlcBar> bars, bool flush);
/// The same with the file operations of `io`.
Result<TailJournal> write_bars_tail_inner(const std::filesystem::path& path, uint64_t start_index,
                                          std::span<const OhlcBar> bars, bool flush,
                                          const TailIo& io);

/// The same, calling `before_change` with the journal once everything the
/// write will change has been read and before the file changes: a caller
/// that must undo the write after a crash keeps the journal on the disk
/// there. Its failure fails the write with the file unchanged.
Result<TailJournal> write_bars_tail_inner(
    const std::filesystem::path& path, uint64_t start_index, std::span<const OhlcBar> bars,
    bool flush, const TailIo& io,
    const std::function<Result<void>(const TailJournal&)>& before_change);

/// Puts `path` back byte for byte as it was before the tail write that gave
/// `journal`, and flushes it to the disk. Apply a journal at most once, and
/// only while no other write has changed the file since. On an I/O error
/// the remaining steps are not done.
Result<void> rollback_bars_tail(const std::filesystem::path& path, const TailJournal& journal);

}  // namespace kovalin::data_loader
