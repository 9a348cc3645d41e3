/*
 * Applies a group of file changes together with one database transaction, so that after a crash
 * either all of it stands or none. New contents wait beside their targets, and a record on disk
 * names every change before the transaction starts. The transaction stores the write's id next to
 * the caller's own change, and that stored id decides the direction: without it roll_back()
 * applies, with it roll_forward(). A Write collects changes through stage(), remove() and
 * keep_undo(), then needs commit(); destroying it unfinished aborts. At a later start recover()
 * reads a leftover record, compares ids, finishes or undoes the write and sweeps stray files.
 */
#include "store/market_write.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app_logging.hpp"
#include "data_loader/text_files.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_ops.hpp"
#include "platform/regular_file.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::store::market_write {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "kovalin::market_write";
/// Staged files and undo files end in this and the write's id.
constexpr std::string_view kAsideMark = ".mw-";
constexpr std::string_view kUndoSuffix = ".undo";
// Eight bytes that open an undo file; decode_undo() refuses a file that starts otherwise.
constexpr std::string_view kUndoMagic = "KVUNDO1\n";
/// What write_durably() adds to a name for the file it writes first.
constexpr std::string_view kTempSuffix = ".tmp";

/// The record as it is stored; kinds and paths as text.
struct StoredChange {
  // One of the words of kind_text(); recover() refuses a record with any other.
  std::string kind;
  std::string target;
  // Where the staged or undo file lies; empty for a removal, which sets nothing aside.
  std::string aside;
};
// The id is both part of the aside names and the value the transaction stores, which ties the
// record, the files and the database to one write.
struct StoredRecord {
  std::string id;
  std::string operation;
  std::vector<StoredChange> changes;
};

}  // namespace
}  // namespace kovalin::store::market_write

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::store::market_write::StoredChange> {
  using T = kovalin::store::market_write::StoredChange;
  static constexpr std::string_view name = "MarketWriteChange";
  static constexpr auto fields = json::fields(
      required("kind", &T::kind), required("target", &T::target), required("aside", &T::aside));
};

template <>
struct Record<kovalin::store::market_write::StoredRecord> {
  using T = kovalin::store::market_write::StoredRecord;
  static constexpr std::string_view name = "MarketWrite";
  static constexpr auto fields =
      json::fields(required("id", &T::id), required("operation", &T::operation),
                   required("changes", &T::changes));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::store::market_write {

namespace {

namespace json = zu225_vavivavu::platform::json;

std::string path_text(const fs::path& p) {
  return zu225_vavivavu::platform::text::to_valid_utf8(p.string());
}

std::string_view kind_text(Change::Kind kind) {
  switch (kind) {
    case Change::Kind::Replace:
      return "replace";
    case Change::Kind::Remove:
      return "remove";
    case Change::Kind::InPlace:
      return "in_place";
  }
  // Reached only for a value outside the enumerators; without a default label the compiler can
  // still warn when a new kind is not handled above.
  return "replace";
}

// The inverse of kind_text(): the two must change together, or recover() cannot read the records
// that write_record() makes.
std::optional<Change::Kind> kind_of(std::string_view text) {
  if (text == "replace") return Change::Kind::Replace;
  if (text == "remove") return Change::Kind::Remove;
  if (text == "in_place") return Change::Kind::InPlace;
  return std::nullopt;
}

bool present(const fs::path& p) {
  std::error_code ec;
  // Looks at the link itself and does not follow it, so a link whose target is missing still
  // counts as present.
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

/// Nothing there, or a file (through a link too): what a rename may replace
/// and a removal take away.
bool replaceable(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  // Tested before the error code, since looking up a missing path can set one as well.
  if (st.type() == fs::file_type::not_found) return true;
  return !ec && st.type() == fs::file_type::regular;
}

/// 32 lower-case hex digits, as new_id() makes them.
bool is_id(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A UUID's 36 characters lose their four hyphens, which leaves the 32 that is_id() asks for.
std::string new_id() {
  std::string id = local_db::new_uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// For "a.bin" this gives "a.bin.mw-<id>". The += joins text without a separator, so the staged
// file lies in the target's own folder and the later rename does not cross file systems.
fs::path staged_path(const fs::path& target, std::string_view id) {
  fs::path p = target;
  p += std::string(kAsideMark) + std::string(id);
  return p;
}

// For "a.bin" this gives "a.bin.mw-<id>.undo", distinct from the staged name of the same target
// and write.
fs::path undo_path(const fs::path& target, std::string_view id) {
  fs::path p = staged_path(target, id);
  p += std::string(kUndoSuffix);
  return p;
}

// A bare file name has an empty parent path; "." stands for it, so that there is a folder to sync.
fs::path folder_of(const fs::path& p) {
  fs::path dir = p.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Lowest byte first whatever the machine's own order: 300 becomes 2C 01 and six zero bytes.
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads what put_u64() wrote and moves `in` past it; with fewer than eight bytes left, neither
// argument changes.
bool take_u64(std::string_view& in, uint64_t& v) {
  if (in.size() < 8) return false;
  v = 0;
  // Through unsigned char, because a byte of 0x80 or more could otherwise be sign-extended and
  // fill the higher bits.
  for (int i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(8);
  return true;
}

// The layout is the eight magic bytes, five 8-byte numbers, then the two byte runs whose lengths
// are the last two numbers. With 100 bytes of records and 20 of surplus the file has 48 + 120 =
// 168 bytes. decode_undo() reads in exactly this order.
std::string encode_undo(const data_loader::TailJournal& j) {
  std::string out(kUndoMagic);
  put_u64(out, j.old_file_len);
  put_u64(out, j.old_count);
  put_u64(out, j.write_offset);
  put_u64(out, j.old_records.size());
  put_u64(out, j.cut_surplus.size());
  out.append(reinterpret_cast<const char*>(j.old_records.data()), j.old_records.size());
  out.append(reinterpret_cast<const char*>(j.cut_surplus.data()), j.cut_surplus.size());
  return out;
}

std::optional<data_loader::TailJournal> decode_undo(std::string_view in) {
  if (!in.starts_with(kUndoMagic)) return std::nullopt;
  in.remove_prefix(kUndoMagic.size());
  data_loader::TailJournal j;
  uint64_t records = 0;
  uint64_t surplus = 0;
  if (!take_u64(in, j.old_file_len) || !take_u64(in, j.old_count) ||
      !take_u64(in, j.write_offset) || !take_u64(in, records) || !take_u64(in, surplus)) {
    return std::nullopt;
  }
  // The two runs must fill the rest exactly. With 120 bytes left, 100 and 20 pass, while 100 and
  // 10 fail as trailing data. The first test keeps the subtraction from wrapping: 130 records
  // would make 120 - 130 a huge unsigned number.
  if (records > in.size() || surplus != in.size() - records) return std::nullopt;
  j.old_records.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(records));
  j.cut_surplus.assign(in.begin() + static_cast<std::ptrdiff_t>(records), in.end());
  return j;
}

std::optional<std::string> read_whole(const fs::path& path) {
  // A FIFO put in the place of a kept copy would hold the write waiting.
  auto bytes = platform::regular_file::read_all(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The temporary file is the target's name plus ".tmp", a form that sweep_asides() recognises if
// the process ends halfway.
std::expected<void, std::string> write_durably(const fs::path& path, std::string_view bytes) {
  fs::path temp = path;
  temp += std::string(kTempSuffix);
  if (auto r = platform::durable_file::replace(path, temp, bytes); !r) {
    return std::unexpected(r.error().text());
  }
  return {};
}

// A file already gone is a success, so a repeated recovery can call this again.
std::expected<void, std::string> remove_durably(const fs::path& path) {
  if (!present(path)) return {};
  if (const std::error_code ec = platform::file_ops::real().remove(path)) {
    return std::unexpected(fmt::format("{}: {}", path_text(path), ec.message()));
  }
  // The removal is a change to the folder; until that is flushed, a power loss could bring the
  // file back.
  if (const std::error_code ec = platform::file_ops::sync_folder(folder_of(path))) {
    return std::unexpected(fmt::format("{}: {}", path_text(folder_of(path)), ec.message()));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> committed_id(local_db::Connection& conn) {
  auto got = local_db::get_setting(conn, kCommittedKey);
  if (!got) return std::unexpected(got.error());
  return *got;
}

/// Puts the staged files in place and does the removals; every step may
/// have been done already by an earlier try.
std::expected<void, std::string> roll_forward(const std::vector<Change>& changes,
                                              const std::function<void(size_t)>& placed) {
  // A set, so that ten files in one folder cost one sync after the loop and not ten.
  std::set<fs::path> folders;
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    switch (c.kind) {
      case Change::Kind::Replace:
        // A missing staged file means that an earlier try renamed it already; commit() has checked
        // that it was there before the transaction.
        if (present(c.aside)) {
          if (const std::error_code ec = platform::file_ops::real().rename(c.aside, c.target)) {
            return std::unexpected(
                fmt::format("{} → {}: {}", path_text(c.aside), path_text(c.target), ec.message()));
          }
        }
        break;
      case Change::Kind::Remove:
        if (present(c.target)) {
          if (const std::error_code ec = platform::file_ops::real().remove(c.target)) {
            return std::unexpected(fmt::format("{}: {}", path_text(c.target), ec.message()));
          }
        }
        break;
      case Change::Kind::InPlace:
        // Made and flushed before the transaction; its undo is of no more use.
        if (present(c.aside)) {
          if (const std::error_code ec = platform::file_ops::real().remove(c.aside)) {
            return std::unexpected(fmt::format("{}: {}", path_text(c.aside), ec.message()));
          }
        }
        break;
    }
    folders.insert(folder_of(c.target));
    // Called after each change but before the folders are synced; commit() turns it into the steps
    // "placed 0", "placed 1" and so on.
    if (placed) placed(i);
  }
  // Success is returned only after these syncs, because the callers then delete the record, the
  // one guide for repeating unfinished renames.
  for (const fs::path& folder : folders) {
    if (const std::error_code ec = platform::file_ops::sync_folder(folder)) {
      return std::unexpected(fmt::format("{}: {}", path_text(folder), ec.message()));
    }
  }
  return {};
}

/// Removes staged files and puts in-place changes back; every step may have
/// been done already by an earlier try.
std::expected<void, std::string> roll_back(const std::vector<Change>& changes) {
  std::set<fs::path> folders;
  // Backwards: an in-place change undone last is the first one made.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    const Change& c = *it;
    // The undo file is removed further down only after the old tail is back. Any failure in
    // between returns early and leaves it for the next try.
    if (c.kind == Change::Kind::InPlace && present(c.aside)) {
      auto bytes = read_whole(c.aside);
      if (!bytes) return std::unexpected("元に戻す記録を読めません: " + path_text(c.aside));
      auto undo = decode_undo(*bytes);
      if (!undo) return std::unexpected("元に戻す記録が壊れています: " + path_text(c.aside));
      if (auto r = data_loader::rollback_bars_tail(c.target, *undo); !r) {
        return std::unexpected(r.error());
      }
    }
    // A removal has nothing to undo, since its target stays untouched until roll_forward(). For a
    // replacement, dropping the staged file is the whole undo.
    if (c.kind != Change::Kind::Remove && present(c.aside)) {
      if (const std::error_code ec = platform::file_ops::real().remove(c.aside)) {
        return std::unexpected(fmt::format("{}: {}", path_text(c.aside), ec.message()));
      }
    }
    folders.insert(folder_of(c.target));
  }
  for (const fs::path& folder : folders) {
    if (const std::error_code ec = platform::file_ops::sync_folder(folder)) {
      return std::unexpected(fmt::format("{}: {}", path_text(folder), ec.message()));
    }
  }
  return {};
}

// Compares text only and accepts direct children only: with "/d/bars", "/d/bars/a.bin" passes,
// while "/d/bars/x/a.bin" and "/d/bars/../a.bin" do not. The folders must come without a trailing
// slash, which would make the paths unequal.
bool inside(const fs::path& p, std::span<const fs::path> folders) {
  const fs::path normal = p.lexically_normal();
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
    return folder_of(normal) == folder.lexically_normal();
  });
}

/// A staged or undo file of some write: "<name>.mw-<id>" or that and ".undo",
/// or the temporary file a durable write of either makes first (".tmp").
bool is_aside_name(std::string_view name) {
  // Endings come off from the outside in: "a.bin.mw-<id>.undo.tmp" loses ".tmp", then ".undo", and
  // what follows the last mark must be an id. The reverse order would miss the temporary file of
  // an undo file.
  if (name.ends_with(kTempSuffix)) name.remove_suffix(kTempSuffix.size());
  if (name.ends_with(kUndoSuffix)) name.remove_suffix(kUndoSuffix.size());
  const size_t at = name.rfind(kAsideMark);
  return at != std::string_view::npos && at > 0 && is_id(name.substr(at + kAsideMark.size()));
}

// Matches the files of any write, whatever its id. It must therefore run only when no record still
// needs them and no Write is under way. A file that cannot be removed is logged and left for a
// later sweep.
void sweep_asides(const fs::path& state_dir, std::span<const fs::path> folders) {
  const auto log = app_logging::logger(kLogTarget);
  // A record being written when the process ended: the record it was to
  // replace, or none, is what stands.
  fs::path record_temp = state_dir / std::string(kRecordName);
  record_temp += std::string(kTempSuffix);
  if (present(record_temp)) {
    if (const std::error_code rm = platform::file_ops::real().remove(record_temp)) {
      log->warn("書きかけのファイルを消せません: {}: {}", path_text(record_temp), rm.message());
    }
  }
  for (const fs::path& folder : folders) {
    std::error_code ec;
    // An error ends the walk of this folder, so a folder that is missing or unreadable is passed
    // over and the next one is tried.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!is_aside_name(name)) continue;
      std::error_code st;
      if (!it->is_regular_file(st)) continue;
      if (const std::error_code rm = platform::file_ops::real().remove(it->path())) {
        log->warn("書きかけのファイルを消せません: {}: {}", path_text(it->path()), rm.message());
      } else {
        log->info("書きかけのファイルを消しました: {}", path_text(it->path()));
      }
    }
  }
}

}  // namespace

// The id exists from the start because stage() and keep_undo() build file names from it before
// anything is recorded.
Write::Write(fs::path state_dir, std::string operation, StepHook hook)
    : state_dir_(std::move(state_dir)),
      operation_(std::move(operation)),
      id_(new_id()),
      hook_(std::move(hook)) {}

Write::Write(Write&& other) noexcept
    : state_dir_(std::move(other.state_dir_)),
      operation_(std::move(other.operation_)),
      id_(std::move(other.id_)),
      hook_(std::move(other.hook_)),
      changes_(std::move(other.changes_)),
      recorded_(other.recorded_),
      finished_(other.finished_) {
  // The files now belong to the new object; without this the destructor of the old one would go
  // through abort().
  other.finished_ = true;
}

// Leaving scope before commit() undoes the write, on an early return as well. The result is
// dropped here because abort() logs its own failures.
Write::~Write() {
  if (!finished_) (void)abort();
}

// The hook sees "staged", "recorded", "committed", each "placed" step and "done", in that order,
// which marks the points between which a crash has different results.
void Write::step(std::string_view name) const {
  if (hook_) hook_(name);
}

// Writes nothing itself: the caller must create the returned file before commit(), which refuses
// the write when it is missing.
fs::path Write::stage(const fs::path& target) {
  const fs::path staged = staged_path(target, id_);
  changes_.push_back(Change{Change::Kind::Replace, target, staged});
  return staged;
}

// Only noted here; the target stays in place until the transaction has committed.
void Write::remove(const fs::path& target) {
  changes_.push_back(Change{Change::Kind::Remove, target, {}});
}

// Must succeed before the caller alters the target in place, since the undo has to be on disk
// first. The change joins the list only after its undo file is written, so roll_back() has an
// entry only for an undo that was completed.
std::expected<void, std::string> Write::keep_undo(const fs::path& target,
                                                  const data_loader::TailJournal& undo) {
  const fs::path aside = undo_path(target, id_);
  if (auto r = write_durably(aside, encode_undo(undo)); !r) return r;
  changes_.push_back(Change{Change::Kind::InPlace, target, aside});
  // Named before the file changes, so that a crash from here on is undone.
  if (auto r = write_record(); !r) return r;
  return {};
}

// Writes the full list anew each time: two calls of keep_undo() and a commit() make three records,
// each replacing the one before. Only the last is sure to hold what stage() and remove() added in
// the meantime.
std::expected<void, std::string> Write::write_record() {
  StoredRecord record;
  record.id = id_;
  record.operation = operation_;
  for (const Change& c : changes_) {
    record.changes.push_back(
        StoredChange{std::string(kind_text(c.kind)), path_text(c.target), path_text(c.aside)});
  }
  if (auto r = write_durably(state_dir_ / std::string(kRecordName), json::to_pretty_text(record));
      !r) {
    return r;
  }
  // From here on abort() has a record to delete.
  recorded_ = true;
  return {};
}

// The order is fixed: check, record, transaction, files, then delete the record. Failures up to
// the transaction undo everything; later ones leave the rest to recover().
std::expected<void, Error> Write::commit(
    local_db::Connection& conn,
    const std::function<std::expected<void, std::string>(local_db::Connection&)>& change) {
  const auto log = app_logging::logger(kLogTarget);
  // The way out for each failure before the database has committed; the false in the error marks
  // that, against the true used after it.
  const auto refused = [&](std::string message) -> std::unexpected<Error> {
    if (!abort()) log->warn("{}: 書き込みを元に戻せませんでした（次の起動で戻します）", operation_);
    return std::unexpected(Error{std::move(message), false});
  };
  // These checks come before the transaction because afterwards the write can no longer be
  // refused.
  for (const Change& c : changes_) {
    if (c.kind == Change::Kind::Replace && !present(c.aside)) {
      return refused("書き込み前のファイルがありません: " + path_text(c.aside));
    }
    // A folder where a file is to be replaced or removed would fail the
    // write only after its commit, and every later start with it.
    if (c.kind != Change::Kind::InPlace && !replaceable(c.target)) {
      return refused("書き込み先がファイルではありません: " + path_text(c.target));
    }
  }
  step("staged");
  // The record must be on disk before the transaction. Otherwise a crash just after the commit
  // would leave the id in the database but no list of files, and recover() would sweep the staged
  // ones away.
  if (auto r = write_record(); !r) return refused("書き込み記録の保存に失敗: " + r.error());
  step("recorded");

  auto done = local_db::sql::transaction(conn, local_db::sql::Begin::Immediate,
                                         [&]() -> std::expected<void, std::string> {
                                           // An empty function is allowed, for a write that
                                           // changes only files; the id is stored all the same.
                                           if (change) {
                                             if (auto r = change(conn); !r) return r;
                                           }
                                           // In the same transaction as the caller's change, so
                                           // that recovery sees both or neither. The key holds one
                                           // id, so the next write overwrites it, and writes that
                                           // share a state folder must not overlap.
                                           return local_db::set_setting(conn, kCommittedKey, id_);
                                         });
  if (!done) return refused(done.error());
  step("committed");

  if (auto r = roll_forward(changes_, [&](size_t i) { step(fmt::format("placed {}", i)); }); !r) {
    // The database has the change: only going forward is right now, and
    // the next start does it from the record.
    finished_ = true;
    // The true tells the caller that the database change stands although the files are not all in
    // place.
    return std::unexpected(Error{"ファイルの置き換えに失敗: " + r.error(), true});
  }
  if (auto r = remove_durably(state_dir_ / std::string(kRecordName)); !r) {
    // Harmless: the next start finds the mark and rolls forward, which
    // finds nothing left to do.
    log->warn("{}: 書き込み記録を消せません: {}", operation_, r.error());
  }
  finished_ = true;
  step("done");
  return {};
}

// Marks the write finished before undoing it, so the destructor does not try a second time. Once
// finished, whether by commit() or an earlier abort(), a call does nothing and returns true.
bool Write::abort() {
  if (finished_) return true;
  finished_ = true;
  if (auto r = roll_back(changes_); !r) {
    app_logging::logger(kLogTarget)->warn("{}: 元に戻せません: {}", operation_, r.error());
    if (!recorded_) {
      // Without a record the next start could not undo the in-place part.
      (void)write_record();
    }
    return false;
  }
  // A record that cannot be deleted is only logged: its id was not committed, so recover() would
  // roll back again and find the asides gone.
  if (recorded_) {
    if (auto r = remove_durably(state_dir_ / std::string(kRecordName)); !r) {
      app_logging::logger(kLogTarget)
          ->warn("{}: 書き込み記録を消せません: {}", operation_, r.error());
    }
  }
  return true;
}

// Belongs before any new write, which would replace the record. An empty optional means that no
// write was interrupted. Every error returned before the record is deleted leaves it there, so a
// later start can try again.
std::expected<std::optional<Recovered>, std::string> recover(const fs::path& state_dir,
                                                             local_db::Connection& conn,
                                                             std::span<const fs::path> folders) {
  const auto log = app_logging::logger(kLogTarget);
  const fs::path record_path = state_dir / std::string(kRecordName);
  // Without a record, asides can only be left from a write that had not recorded them or had
  // already been settled, so they can go.
  if (!present(record_path)) {
    sweep_asides(state_dir, folders);
    return std::nullopt;
  }
  auto text = data_loader::text_files::read_utf8(record_path);
  if (!text) return std::unexpected("書き込み記録を読めません: " + text.error());
  auto record = json::from_text<StoredRecord>(*text);
  if (!record) return std::unexpected("書き込み記録が壊れています: " + record.error().text());
  // Checked first because the id becomes part of the file names built below.
  if (!is_id(record->id)) return std::unexpected("書き込み記録の id が不正です");

  // The whole list is checked before any file is touched: a bad third entry stops the recovery
  // with the first two not yet carried out.
  std::vector<Change> changes;
  for (const StoredChange& s : record->changes) {
    const auto kind = kind_of(s.kind);
    if (!kind) return std::unexpected("書き込み記録の種類が不正です: " + s.kind);
    Change c{*kind, fs::path(s.target), fs::path(s.aside)};
    // The record comes from the disk: it may only name the files a write
    // of this program makes, in the folders it writes to.
    if (!c.target.is_absolute() || !inside(c.target, folders)) {
      return std::unexpected("書き込み記録が対象外のファイルを指しています: " + s.target);
    }
    // Built again from the target and the id instead of being taken from the record: for
    // "/d/a.bin" a replacement must name "/d/a.bin.mw-<id>", and a removal must name nothing.
    const fs::path expected = *kind == Change::Kind::Replace   ? staged_path(c.target, record->id)
                              : *kind == Change::Kind::InPlace ? undo_path(c.target, record->id)
                                                               : fs::path();
    if (c.aside != expected) {
      return std::unexpected("書き込み記録の退避先が不正です: " + s.aside);
    }
    changes.push_back(std::move(c));
  }

  auto committed = committed_id(conn);
  if (!committed) return std::unexpected("書き込みの確定を確かめられません: " + committed.error());
  // With no id stored, or that of an earlier write, the comparison is false and the write is
  // undone.
  const bool forward = *committed == record->id;
  if (forward) {
    if (auto r = roll_forward(changes, {}); !r) {
      return std::unexpected("中断した書き込みを完了できません: " + r.error());
    }
  } else if (auto r = roll_back(changes); !r) {
    return std::unexpected("中断した書き込みを元に戻せません: " + r.error());
  }
  // Last, after the files are settled: a crash before this point makes the next start take the
  // same direction again, since the stored id has not changed.
  if (auto r = remove_durably(record_path); !r) {
    return std::unexpected("書き込み記録を消せません: " + r.error());
  }
  log->info("中断した書き込み {}（{}）を{}", record->operation, record->id,
            forward ? "完了しました" : "元に戻しました");
  sweep_asides(state_dir, folders);
  return Recovered{record->operation, forward};
}

}  // namespace kovalin::store::market_write
