#pragma once
// One change of the market data, all or nothing through a crash or a stop.
//
// A write puts the new content of each file beside the old one (stage()),
// or keeps the undo of a change made in place (keep_undo()) before making
// it, then commit() does the rest in this order:
//   1. the intent record (kRecordName in the app-state folder) names the
//      operation and every file, flushed to the disk;
//   2. the database change and a mark naming the write, in one transaction;
//   3. the staged files renamed over the old ones, removals done, folders
//      flushed;
//   4. the record removed.
// recover(), run at start-up before anything is loaded, finds a record left
// by a write that did not finish: it rolls the write forward when the
// database holds its mark (the transaction committed) and back when not, so
// the files and the database always end on the same side.
//
// Files derived from the 1-minute bars by rule (the timeframe files) stay
// out: they carry a stamp of the series they were built from and are
// rebuilt when it differs (data_loader/tf_stamps.hpp).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data_loader/bar_files.hpp"
#include "local_db.hpp"

namespace kovalin::store::market_write {

/// The intent record's file name in the app-state folder.
inline constexpr std::string_view kRecordName = "market_write.json";
/// The `app_settings` key whose value names the last committed write.
inline constexpr std::string_view kCommittedKey = "market_write_committed";

/// Called with the name of each step just done ("staged", "recorded",
/// "committed", "placed <n>", "done"); tests stop the process there.
using StepHook = std::function<void(std::string_view step)>;

struct Error {
  std::string message;
  /// The database change committed: the files are put in place by the next
  /// start, and writes must be refused until then.
  bool committed = false;
};

/// What the intent record names for one file.
struct Change {
  enum class Kind { Replace, Remove, InPlace };
  Kind kind = Kind::Replace;
  std::filesystem::path target;
  /// Replace: the new content. InPlace: the undo of the change.
  std::filesystem::path aside;

  friend bool operator==(const Change&, const Change&) = default;
};

/// One write. Destroying a write that was not committed undoes it.
class Write {
 public:
  /// `state_dir` holds the record; `hook` may be empty.
  Write(std::filesystem::path state_dir, std::string operation, StepHook hook = {});
  Write(Write&&) noexcept;
  Write& operator=(Write&&) = delete;
  Write(const Write&) = delete;
  ~Write();

  const std::string& id() const { return id_; }

  /// The file to write the new content of `target` to, in the same folder
  /// so that the rename stays on one file system. The caller writes and
  /// flushes it before commit().
  std::filesystem::path stage(const std::filesystem::path& target);
  /// `target` goes when the write commits.
  void remove(const std::filesystem::path& target);
  /// Keeps `undo` on the disk and names it in the record, both flushed,
  /// before the caller changes `target` in place: a write that does not
  /// commit puts `target` back from it.
  std::expected<void, std::string> keep_undo(const std::filesystem::path& target,
                                             const data_loader::TailJournal& undo);

  /// Steps 1 to 4 above; `change` runs inside the transaction. A failure
  /// before the transaction committed leaves the files and the database as
  /// they were. A target to replace or remove that exists and is not a file
  /// (a folder, say) is refused before anything is recorded.
  std::expected<void, Error> commit(
      local_db::Connection& conn,
      const std::function<std::expected<void, std::string>(local_db::Connection&)>& change);

  /// Undoes an uncommitted write now: staged files removed, in-place
  /// changes put back, the record removed. False when something could not
  /// be undone; the record then stays for recover().
  bool abort();

 private:
  void step(std::string_view name) const;
  std::expected<void, std::string> write_record();

  std::filesystem::path state_dir_;
  std::string operation_;
  std::string id_;
  StepHook hook_;
  std::vector<Change> changes_;
  bool recorded_ = false;
  bool finished_ = false;
};

/// What recover() found and did.
struct Recovered {
  std::string operation;
  /// True: the write was completed; false: it was undone.
  bool rolled_forward = false;
};

/// Finishes or undoes the write a record in `state_dir` names; nothing when
/// there is none. Staged files of writes that never reached their record
/// are removed from `folders`. A record naming a file outside `folders`, or
/// an aside not made for its target, is refused and left for a person to
/// look at.
std::expected<std::optional<Recovered>, std::string> recover(
    const std::filesystem::path& state_dir, local_db::Connection& conn,
    std::span<const std::filesystem::path> folders);

}  // namespace kovalin::store::market_write
