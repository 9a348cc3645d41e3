#include "data_dir_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "app_logging.hpp"
#include "local_db/store.hpp"
#include "local_state/db.hpp"
#include "platform/environment.hpp"
#include "platform/fd.hpp"
#include "platform/file_ops.hpp"
#include "platform/regular_file.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::data_dir_config {
namespace {

/// A move under way as kMoveNoteKey holds it.
struct MoveNote {
  std::string target;
  /// Empty for a copy that keeps the old data.
  std::string source;
  /// The names of the items taken from `source`.
  std::vector<std::string> taken;
};

}  // namespace
}  // namespace kovalin::data_dir_config

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::data_dir_config::MoveNote> {
  using T = kovalin::data_dir_config::MoveNote;
  static constexpr std::string_view name = "MarketDataMove";
  static constexpr auto fields = json::fields(
      required("target", &T::target), required("source", &T::source), required("taken", &T::taken));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::data_dir_config {

namespace json = zu225_vavivavu::platform::json;
namespace text = zu225_vavivavu::platform::text;

namespace fs = std::filesystem;
using zu225_vavivavu::platform::result::fail;

using platform::fd::Fd;

namespace {

std::shared_ptr<spdlog::logger> log() {
  return app_logging::logger("kovalin::data_dir_config");
}

std::string errno_text(int err) {
  return std::strerror(err);
}

bool is_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

bool is_market_file(std::string_view name) {
  if (name == "data_meta.json" || name == "session_boundaries.json") return true;
  return name.size() >= 11 && name.starts_with("de225d_") && name.ends_with(".bin");
}

std::optional<fs::path> localappdata_market_data_dir(const platform::shell::Shell* shell) {
  if (auto v = platform::environment::variable("LOCALAPPDATA"); v && !v->empty()) {
    return fs::path(*v) / "Kovalin" / "data";
  }
  if (shell == nullptr) return std::nullopt;
  if (auto local = shell->local_data_dir()) return *local / "Kovalin" / "data";
  if (auto own = shell->app_local_data_dir()) return *own / "data";
  return std::nullopt;
}

bool has_market_data_under_root(const fs::path& root) {
  if (is_present(root / kMinuteBarFile)) return true;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto st = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_directory(st)) continue;
    if (is_present(it->path() / kMinuteBarFile)) return true;
  }
  return false;
}

StartupChoice resolve_at_startup(local_db::Connection& conn, const platform::shell::Shell* shell) {
  if (auto stored = local_db::get_setting(conn, kMarketDataDirKey); stored && *stored) {
    return {fs::path(**stored), true};
  }

  std::vector<std::pair<fs::path, bool>> candidates;
  const auto add = [&](fs::path folder) {
    const bool has_data = has_market_data_under_root(folder);
    candidates.emplace_back(std::move(folder), has_data);
  };
  if (auto local = localappdata_market_data_dir(shell)) add(*local);

  std::optional<fs::path> documents;
  if (shell != nullptr) {
    if (auto docs = shell->documents_dir()) documents = *docs / "Kovalin" / "data";
  }
  if (!documents) {
    if (auto profile = platform::environment::variable("USERPROFILE")) {
      documents = fs::path(*profile) / "Documents" / "Kovalin" / "data";
    }
  }
  if (documents) {
    bool seen = false;
    for (const auto& [folder, has_data] : candidates) seen = seen || folder == *documents;
    if (!seen) add(*documents);
  }

  if (auto appdata = platform::environment::variable("APPDATA")) {
    add(fs::path(*appdata) / "Kovalin" / "data");
    add(fs::path(*appdata) / std::string(platform::shell::kApplicationIdentifier) / "data");
  }

  for (const auto& [folder, has_data] : candidates) {
    if (has_data) return {folder, false};
  }
  if (!candidates.empty()) return {candidates.front().first, false};
  return {fs::path("data"), false};
}

InstrumentLayoutMigration migrate_to_instrument_layout(const fs::path& root,
                                                       std::string_view instrument) {
  InstrumentLayoutMigration out;
  if (instrument.empty()) return out;
  const fs::path folder = root / std::string(instrument);
  if (is_present(folder / kMinuteBarFile)) return out;
  if (!is_present(root)) return out;
  std::error_code ec;

  std::vector<fs::path> files;
  {
    fs::directory_iterator it(root, ec);
    if (ec) {
      out.failures.emplace_back(root.string(), ec.message());
      return out;
    }
    // An entry that cannot be read ends the listing like its end would.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      const auto st = it->symlink_status(entry_ec);
      if (entry_ec || !fs::is_regular_file(st)) continue;
      const std::string name = it->path().filename().string();
      if (is_market_file(name)) files.push_back(it->path());
    }
  }
  if (files.empty()) return out;

  out.performed = true;
  fs::create_directories(folder, ec);
  if (ec) {
    out.failures.emplace_back(folder.string(), ec.message());
    return out;
  }
  for (const auto& source : files) {
    const std::string name = source.filename().string();
    const fs::path target = folder / source.filename();
    std::error_code rename_ec;
    fs::rename(source, target, rename_ec);
    if (!rename_ec) {
      out.moved_files.push_back(name);
      continue;
    }
    if (auto copied = copy_with_verify(source, target); copied) {
      std::error_code remove_ec;
      fs::remove(source, remove_ec);
      if (remove_ec) {
        log()->warn("instrument migration: copied but failed to remove old: {} ({})",
                    source.string(), remove_ec.message());
      }
      out.moved_files.push_back(name);
    } else {
      std::error_code ignored;
      fs::remove(target, ignored);
      out.failures.emplace_back(source.string(), copied.error());
    }
  }
  return out;
}

std::string normalize_path_str(const fs::path& path) {
  std::string s = text::to_lower(text::to_valid_utf8(path.string()));
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Result<uint64_t> copy_file_counting(const fs::path& source, const fs::path& target) {
  // A FIFO among the files taken along would hold the move waiting for a
  // writer, a device would feed it without end.
  auto opened = platform::regular_file::open_for_reading(source);
  if (!opened) return fail(platform::regular_file::text_of(opened.error()));
  Fd in = std::move(*opened);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(errno_text(errno));
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return fail(errno_text(errno));
  uint64_t total = 0;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      done += w;
      total += static_cast<uint64_t>(w);
    }
  }
  if (out.close() != 0) return fail(errno_text(errno));
  return total;
}

const FileOps& system_file_ops() {
  static const FileOps ops{
      [](const fs::path& from, const fs::path& to) { return copy_file_counting(from, to); },
      [](const fs::path& p) {
        std::error_code ec;
        fs::remove(p, ec);
        return ec;
      },
      [](const fs::path& p) {
        std::error_code ec;
        fs::remove_all(p, ec);
        return ec;
      }};
  return ops;
}

Result<void> copy_with_verify(const fs::path& source, const fs::path& target, const FileOps& ops) {
  auto copied = ops.copy(source, target);
  if (!copied) return fail("copy failed: " + copied.error());
  std::error_code ec;
  const auto size = fs::file_size(source, ec);
  if (ec) return fail("source metadata failed: " + ec.message());
  if (*copied != size) {
    return fail("verify failed: copied bytes " + std::to_string(*copied) + " != source bytes " +
                std::to_string(size));
  }
  return {};
}

namespace {

std::string display(const fs::path& p) {
  return text::to_valid_utf8(p.string());
}

fs::path without_trailing_separators(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

/// The folder as the disk sees it (links resolved where the path exists),
/// for asking whether one path lies inside another.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) out = fs::absolute(p, ec);
  return without_trailing_separators(out.lexically_normal());
}

/// `inner` is `outer` or lies somewhere below it.
bool lies_in(const fs::path& inner, const fs::path& outer) {
  const fs::path a = resolved(inner);
  const fs::path b = resolved(outer);
  auto i = a.begin();
  for (auto o = b.begin(); o != b.end(); ++o, ++i) {
    if (i == a.end() || *i != *o) return false;
  }
  return true;
}

/// A direct entry of the source root that goes along.
struct TakenItem {
  fs::path source;
  std::string name;
  bool folder = false;
};

/// What the shared copy step hands to the move and to the keep-old copy.
struct CopyStep {
  std::vector<std::string> items;
  std::vector<TakenItem> taken;
  std::vector<std::pair<std::string, std::string>> failures;
};

/// A fresh folder for the copies, next to where they will lie; a folder left
/// by an interrupted earlier move is never reused.
Result<fs::path> make_staging_dir(const fs::path& target_root) {
  for (int n = 0;; ++n) {
    const fs::path dir = target_root / (".kovalin-staging-" + std::to_string(n));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) return dir;
    if (ec) return fail(ec.message());
  }
}

/// One file put in place: where it was staged, where it goes, and where the
/// file it replaced was kept.
struct Placement {
  fs::path staged;
  fs::path final_path;
  std::optional<fs::path> replaced;
};

void undo_placements(const std::vector<Placement>& done, const std::vector<fs::path>& made_dirs) {
  std::error_code ignored;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    fs::rename(it->final_path, it->staged, ignored);
    if (it->replaced) fs::rename(*it->replaced, it->final_path, ignored);
  }
  for (auto it = made_dirs.rbegin(); it != made_dirs.rend(); ++it) fs::remove(*it, ignored);
}

/// Moves every staged file to its place under the target root. A file of the
/// same name is replaced but kept aside until the last file is in place, so a
/// failure puts everything back as it was. Only renames inside the target
/// root happen here; the copies were verified before.
Result<void> put_in_place(const fs::path& staged_root, const fs::path& replaced_root,
                          const fs::path& target_root, const std::vector<TakenItem>& taken) {
  struct Move {
    fs::path rel;
    fs::path staged;
    bool folder = false;
  };
  // Folders come before what they hold, so that empty ones exist too.
  std::vector<Move> moves;
  for (const auto& item : taken) {
    const fs::path staged = staged_root / item.name;
    moves.push_back({fs::path(item.name), staged, item.folder});
    if (!item.folder) continue;
    std::error_code ec;
    fs::recursive_directory_iterator it(staged, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code st_ec;
      const bool folder = fs::is_directory(it->symlink_status(st_ec));
      moves.push_back({it->path().lexically_relative(staged_root), it->path(), folder});
    }
    if (ec) return fail("staged copy cannot be listed: " + ec.message());
  }

  // Placing a file onto something that is itself taken along would replace
  // the data with its own copy and then delete it with the old data.
  for (const auto& m : moves) {
    if (m.folder) continue;
    const fs::path final_path = target_root / m.rel;
    for (const auto& item : taken) {
      if (lies_in(final_path, item.source)) {
        return fail("target is part of the data being copied: " + display(final_path));
      }
    }
  }

  std::vector<Placement> done;
  std::vector<fs::path> made_dirs;
  for (const auto& [rel, staged, folder] : moves) {
    const fs::path final_path = target_root / rel;
    std::error_code ec;
    if (folder) {
      std::error_code st_ec;
      if (fs::symlink_status(final_path, st_ec).type() == fs::file_type::not_found) {
        if (fs::create_directory(final_path, ec)) made_dirs.push_back(final_path);
      } else if (!fs::is_directory(final_path, st_ec)) {
        ec = std::make_error_code(std::errc::not_a_directory);
      }
      if (ec) {
        undo_placements(done, made_dirs);
        return fail("move into place failed: " + display(final_path) + " (" + ec.message() + ")");
      }
      continue;
    }
    Placement p{staged, final_path, std::nullopt};
    std::error_code st_ec;
    const auto st = fs::symlink_status(final_path, st_ec);
    if (fs::is_directory(st)) {
      ec = std::make_error_code(std::errc::is_a_directory);
    } else if (st.type() != fs::file_type::not_found) {
      const fs::path keep = replaced_root / rel;
      fs::create_directories(keep.parent_path(), ec);
      if (!ec) fs::rename(final_path, keep, ec);
      if (!ec) p.replaced = keep;
    }
    if (!ec) fs::rename(staged, final_path, ec);
    if (ec) {
      if (p.replaced) {
        std::error_code ignored;
        fs::rename(*p.replaced, final_path, ignored);
      }
      undo_placements(done, made_dirs);
      return fail("move into place failed: " + display(final_path) + " (" + ec.message() + ")");
    }
    done.push_back(std::move(p));
  }
  return {};
}

/// The items of `source_root` taken along to `target_root`, in `out.taken`;
/// false with the reason in `out.failures` when the listing fails or the
/// target lies inside a folder taken along.
bool list_taken(const fs::path& source_root, const fs::path& target_root, CopyStep& out) {
  std::error_code ec;
  {
    fs::directory_iterator it(source_root, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      const auto st = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      const fs::path path = it->path();
      const std::string name = display(path.filename());
      if (fs::is_directory(st)) {
        if (is_present(path / kMinuteBarFile)) out.taken.push_back({path, name, true});
      } else if (is_market_file(name)) {
        out.taken.push_back({path, name, false});
      }
    }
    // A listing cut short would leave part of the data behind unnoticed.
    if (ec) {
      out.taken.clear();
      out.failures.emplace_back(display(source_root), ec.message());
      return false;
    }
  }
  for (const auto& item : out.taken) {
    if (item.folder && lies_in(target_root, item.source)) {
      out.failures.emplace_back(
          display(target_root),
          "target lies inside a folder that is taken along: " + display(item.source));
      out.taken.clear();
      return false;
    }
  }
  return true;
}

/// Steps shared by the move and the keep-old copy: everything taken along is
/// copied and verified in a staging folder and only then put in place. On a
/// failure nothing outside the staging folder has changed and the staging
/// folder is gone again.
CopyStep copy_taken_along(const fs::path& source_root, const fs::path& target_root,
                          const FileOps& ops) {
  CopyStep out;
  if (same_folder(source_root, target_root)) return out;
  std::error_code ec;
  if (!is_present(source_root)) {
    fs::create_directories(target_root, ec);
    return out;
  }
  // Listed before the target root is made, so that a refused target leaves
  // no folder behind inside the data.
  if (!list_taken(source_root, target_root, out)) return out;

  fs::create_directories(target_root, ec);
  if (ec) {
    out.taken.clear();
    out.failures.emplace_back(display(target_root), ec.message());
    return out;
  }
  auto staging = make_staging_dir(target_root);
  if (!staging) {
    out.taken.clear();
    out.failures.emplace_back(display(target_root), staging.error());
    return out;
  }
  const fs::path staged_root = *staging / "staged";
  const fs::path replaced_root = *staging / "replaced";
  const auto give_up = [&](const fs::path& failing, std::string reason) {
    out.failures.emplace_back(display(failing), std::move(reason));
    (void)ops.remove_all(*staging);
    out.items.clear();
    out.taken.clear();
  };
  fs::create_directory(staged_root, ec);
  if (ec) {
    give_up(target_root, ec.message());
    return out;
  }

  for (const auto& item : out.taken) {
    const fs::path staged = staged_root / item.name;
    auto copied = item.folder ? copy_dir_recursive_market(item.source, staged, ops)
                              : copy_with_verify(item.source, staged, ops);
    if (!copied) {
      give_up(item.source, std::move(copied.error()));
      return out;
    }
    out.items.push_back(item.folder ? item.name + "/" : item.name);
  }
  if (auto placed = put_in_place(staged_root, replaced_root, target_root, out.taken); !placed) {
    give_up(target_root, std::move(placed.error()));
    return out;
  }
  // What is left is the emptied staging tree and the replaced files.
  (void)ops.remove_all(*staging);
  return out;
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) {
  if (without_trailing_separators(a) == without_trailing_separators(b)) return true;
  std::error_code ec;
  const bool one = fs::equivalent(a, b, ec);
  return !ec && one;
}

Result<void> copy_dir_recursive_market(const fs::path& source, const fs::path& target,
                                       const FileOps& ops) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail("mkdir failed: " + ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return fail("read_dir failed: " + ec.message());
  for (const fs::directory_iterator end; it != end;) {
    std::error_code entry_ec;
    const auto st = it->symlink_status(entry_ec);
    if (!entry_ec) {
      const fs::path to = target / it->path().filename();
      auto copied = fs::is_directory(st) ? copy_dir_recursive_market(it->path(), to, ops)
                                         : copy_with_verify(it->path(), to, ops);
      if (!copied) return copied;
    }
    it.increment(ec);
    // The old tree is deleted after a move: a file the listing missed would
    // be lost.
    if (ec) return fail("read_dir failed: " + ec.message());
  }
  return {};
}

DataDirMoveResult move_market_data(const fs::path& source_root, const fs::path& target_root,
                                   const FileOps& ops) {
  auto step = copy_taken_along(source_root, target_root, ops);
  DataDirMoveResult out{std::move(step.items), std::move(step.failures), {}};
  if (!out.failures.empty()) return out;
  for (const auto& item : step.taken) {
    if (item.folder) continue;
    if (auto ec = ops.remove(item.source)) {
      log()->warn("old market data file could not be removed after copy: {} ({})",
                  display(item.source), ec.message());
      out.not_removed.push_back(item.source);
    }
  }
  for (const auto& item : step.taken) {
    if (!item.folder) continue;
    if (auto ec = ops.remove_all(item.source)) {
      log()->warn("old instrument dir could not be removed after copy: {} ({})",
                  display(item.source), ec.message());
      out.not_removed.push_back(item.source);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The move as one market-data write

namespace {

/// One file of the data taken along: where it is and where it goes.
struct MovedFile {
  fs::path source;
  fs::path target;
};

/// Flushes the bytes of the file at `path` to the disk.
std::error_code flush_file(const fs::path& path) {
  auto opened = platform::regular_file::open_for_reading(path);
  // Only a regular file holds bytes to flush; opening a FIFO the usual way
  // would wait for a writer.
  if (!opened && opened.error().error == 0) return {};
  if (!opened) return {opened.error().error, std::generic_category()};
  if (::fsync(opened->get()) != 0) return {errno, std::generic_category()};
  return {};
}

/// The files and folders under the taken items, folders before what they
/// hold; false with the reason in `failure` when a tree cannot be listed.
bool list_moved(const std::vector<TakenItem>& taken, const fs::path& target_root,
                std::vector<MovedFile>& files, std::vector<fs::path>& folders,
                std::pair<std::string, std::string>& failure) {
  for (const auto& item : taken) {
    const fs::path to = target_root / item.name;
    if (!item.folder) {
      files.push_back({item.source, to});
      continue;
    }
    folders.push_back(to);
    std::error_code ec;
    fs::recursive_directory_iterator it(item.source, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code st_ec;
      const auto st = it->symlink_status(st_ec);
      if (st_ec) continue;
      const fs::path rel = it->path().lexically_relative(item.source);
      if (fs::is_directory(st)) {
        folders.push_back(to / rel);
      } else {
        files.push_back({it->path(), to / rel});
      }
    }
    if (ec) {
      failure = {display(item.source), "read_dir failed: " + ec.message()};
      return false;
    }
  }
  return true;
}

/// A name taken from the note is one entry of a folder, nothing more: the
/// note comes from the disk, and its removal must not reach beyond the items.
bool is_item_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos;
}

Result<void> write_note(local_db::Connection& conn, const MoveNote& note) {
  return local_db::set_setting(conn, kMoveNoteKey, json::to_text(note));
}

/// The note of a move under way; none when there is none or it cannot be
/// read, which is logged.
std::optional<MoveNote> read_note(local_db::Connection& conn) {
  auto got = local_db::get_setting(conn, kMoveNoteKey);
  if (!got) {
    log()->warn("market data move note could not be read: {}", got.error());
    return std::nullopt;
  }
  // Empty counts as none.
  if (!*got || (*got)->empty()) return std::nullopt;
  auto note = json::from_text<MoveNote>(**got);
  if (!note) {
    log()->warn("market data move note is broken: {}", note.error().text());
    return std::nullopt;
  }
  return std::move(*note);
}

void clear_note(local_db::Connection& conn) {
  if (auto r = local_db::set_setting(conn, kMoveNoteKey, ""); !r) {
    log()->warn("market data move note could not be cleared: {}", r.error());
  }
}

/// Removes what is left of the old items of a move whose new folder holds
/// their copies: files first, then folders with everything still in them.
/// Any of them may be gone already, from an earlier try cut short.
void remove_old_items(const fs::path& source_root, const std::vector<std::string>& names,
                      const FileOps& ops, std::vector<fs::path>& not_removed) {
  for (const bool folders : {false, true}) {
    for (const std::string& name : names) {
      const fs::path item = source_root / name;
      std::error_code st_ec;
      const auto st = fs::symlink_status(item, st_ec);
      if (st.type() == fs::file_type::not_found) continue;
      if (fs::is_directory(st) != folders) continue;
      const std::error_code ec = folders ? ops.remove_all(item) : ops.remove(item);
      if (!ec) continue;
      if (folders) {
        log()->warn("old instrument dir could not be removed after copy: {} ({})", display(item),
                    ec.message());
      } else {
        log()->warn("old market data file could not be removed after copy: {} ({})",
                    display(item), ec.message());
      }
      not_removed.push_back(item);
    }
  }
}

using Failure = std::pair<std::string, std::string>;

/// `work` on the database, held only while it runs, not during the copy.
Result<void> with_db(local_state::SharedDb& db,
                     const std::function<Result<void>(local_db::Connection&)>& work) {
  local_state::DbLock lock(db);
  if (lock.failed()) return fail(std::string(local_state::kDbLockPoisoned));
  return work(lock.conn());
}

void clear_note_in(local_state::SharedDb& db) {
  (void)with_db(db, [](local_db::Connection& conn) -> Result<void> {
    clear_note(conn);
    return {};
  });
}

/// Why a file cannot be placed where it is to go. Placing a file onto
/// something that is itself taken along would replace the data with its own
/// copy and then delete it with the old data.
std::optional<Failure> place_conflict(std::span<const MovedFile> files,
                                      std::span<const TakenItem> taken,
                                      const fs::path& target_root) {
  for (const auto& f : files) {
    for (const auto& item : taken) {
      if (lies_in(f.target, item.source)) {
        return Failure{display(target_root),
                       "target is part of the data being copied: " + display(f.target)};
      }
    }
    std::error_code st_ec;
    if (fs::is_directory(fs::symlink_status(f.target, st_ec))) {
      return Failure{display(target_root),
                     "move into place failed: " + display(f.target) + " (" +
                         std::make_error_code(std::errc::is_a_directory).message() + ")"};
    }
  }
  return std::nullopt;
}

/// The target folders made where they are missing, each made one listed in
/// `made`; the first that cannot be a folder fails.
std::optional<Failure> make_folders(std::span<const fs::path> folders, const fs::path& target_root,
                                    std::vector<fs::path>& made) {
  std::error_code ec;
  for (const fs::path& folder : folders) {
    std::error_code st_ec;
    const auto st = fs::symlink_status(folder, st_ec);
    if (st.type() == fs::file_type::not_found) {
      if (fs::create_directory(folder, ec)) made.push_back(folder);
    } else if (!fs::is_directory(st)) {
      ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
      return Failure{display(target_root),
                     "move into place failed: " + display(folder) + " (" + ec.message() + ")"};
    }
  }
  return std::nullopt;
}

/// Every file copied into its staged place, verified and flushed. A
/// folder's failure is told by the folder taken along.
std::optional<Failure> copy_files(store::market_write::Write& write,
                                  std::span<const MovedFile> files,
                                  std::span<const TakenItem> taken, const FileOps& ops) {
  for (const auto& f : files) {
    const fs::path staged = write.stage(f.target);
    auto copied = copy_with_verify(f.source, staged, ops);
    if (copied) {
      if (const std::error_code flushed = flush_file(staged)) {
        copied = fail("flush failed: " + flushed.message());
      }
    }
    if (!copied) {
      fs::path failing = f.source;
      for (const auto& item : taken) {
        if (item.folder && lies_in(f.source, item.source)) failing = item.source;
      }
      return Failure{display(failing), std::move(copied.error())};
    }
  }
  return std::nullopt;
}

/// The write committed with the setting naming its new folder.
std::expected<void, store::market_write::Error> commit_move(local_state::SharedDb& db,
                                                            store::market_write::Write& write,
                                                            std::string_view setting) {
  local_state::DbLock lock(db);
  if (lock.failed()) {
    return std::unexpected(store::market_write::Error{std::string(local_state::kDbLockPoisoned)});
  }
  return write.commit(lock.conn(),
                      [&](local_db::Connection& c) -> std::expected<void, std::string> {
                        if (auto r = local_db::set_setting(c, kMarketDataDirKey, setting); !r) {
                          return std::unexpected(r.error());
                        }
                        return {};
                      });
}

}  // namespace

CommittedMove move_market_data_committed(local_state::SharedDb& db, const fs::path& state_dir,
                                         const fs::path& source_root, const fs::path& target_root,
                                         std::string_view setting, bool keep_old,
                                         const store::market_write::StepHook& hook,
                                         const FileOps& ops) {
  CommittedMove out;
  DataDirMoveResult& res = out.result;
  const auto step = [&hook](std::string_view name) {
    if (hook) hook(name);
  };
  std::error_code ec;
  if (same_folder(source_root, target_root) || !is_present(source_root)) {
    fs::create_directories(target_root, ec);
    if (auto r = with_db(db,
                         [&](local_db::Connection& conn) {
                           return local_db::set_setting(conn, kMarketDataDirKey, setting);
                         });
        !r) {
      res.failures.emplace_back(std::string(kMarketDataDirKey), r.error());
      return out;
    }
    out.committed = true;
    return out;
  }

  CopyStep listed;
  if (!list_taken(source_root, target_root, listed)) {
    res.failures = std::move(listed.failures);
    return out;
  }
  fs::create_directories(target_root, ec);
  if (ec) {
    res.failures.emplace_back(display(target_root), ec.message());
    return out;
  }
  std::vector<MovedFile> files;
  std::vector<fs::path> folders;
  {
    Failure failure;
    if (!list_moved(listed.taken, target_root, files, folders, failure)) {
      res.failures.push_back(std::move(failure));
      return out;
    }
  }
  if (auto conflict = place_conflict(files, listed.taken, target_root)) {
    res.failures.push_back(std::move(*conflict));
    return out;
  }

  // The start-up recovery may touch the files of the other folder only
  // while the note names it, and finds there which old items to remove.
  MoveNote note;
  note.target = target_root.string();
  if (!keep_old) {
    note.source = source_root.string();
    for (const auto& item : listed.taken) note.taken.push_back(item.name);
  }
  if (auto r = with_db(db, [&](local_db::Connection& conn) { return write_note(conn, note); });
      !r) {
    res.failures.emplace_back(std::string(kMoveNoteKey), r.error());
    return out;
  }
  step("move noted");

  store::market_write::Write write(state_dir, keep_old ? "copy_data_dir" : "move_data_dir", hook);
  std::vector<fs::path> made;
  const auto give_up = [&](Failure failure) {
    res.failures.push_back(std::move(failure));
    res.moved_items.clear();
    (void)write.abort();
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      std::error_code ignored;
      fs::remove(*it, ignored);
    }
    clear_note_in(db);
    return out;
  };
  if (auto failed = make_folders(folders, target_root, made)) return give_up(std::move(*failed));
  if (auto failed = copy_files(write, files, listed.taken, ops)) return give_up(std::move(*failed));
  for (const fs::path& folder : folders) (void)platform::file_ops::sync_folder(folder);
  (void)platform::file_ops::sync_folder(target_root);
  step("copied");

  std::expected<void, store::market_write::Error> committed = commit_move(db, write, setting);
  if (!committed && !committed.error().committed) {
    return give_up({std::string(kMarketDataDirKey), std::move(committed.error().message)});
  }
  out.committed = true;
  for (const auto& item : listed.taken) {
    res.moved_items.push_back(item.folder ? item.name + "/" : item.name);
  }
  if (!committed) {
    // The next start puts the copies in place and removes the old items.
    res.failures.emplace_back(display(target_root), std::move(committed.error().message));
    res.moved_items.clear();
    return out;
  }
  if (!keep_old) {
    remove_old_items(source_root, note.taken, ops, res.not_removed);
    step("old removed");
  }
  clear_note_in(db);
  return out;
}

std::vector<fs::path> move_folders(local_db::Connection& conn) {
  std::vector<fs::path> out;
  const auto note = read_note(conn);
  if (!note || note->target.empty()) return out;
  const fs::path root(note->target);
  out.push_back(root);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    if (fs::is_directory(it->symlink_status(st_ec))) out.push_back(it->path());
  }
  return out;
}

void finish_move_at_startup(local_db::Connection& conn, const fs::path& root) {
  const auto note = read_note(conn);
  if (!note) return;
  // The setting names the new folder only when the move committed; its
  // copies are then all in place, and what is left of the old items goes.
  // They are removed by the names noted before the move began: a folder
  // whose removal was cut short may no longer look like one that is taken
  // along.
  if (!note->source.empty() && same_folder(root, fs::path(note->target)) &&
      !same_folder(root, fs::path(note->source))) {
    std::vector<std::string> names;
    for (const std::string& name : note->taken) {
      if (is_item_name(name)) {
        names.push_back(name);
      } else {
        log()->warn("market data move note names no item of its folder: {}", name);
      }
    }
    std::vector<fs::path> not_removed;
    remove_old_items(fs::path(note->source), names, system_file_ops(), not_removed);
    log()->info("interrupted market data move finished: {} -> {} ({} old items not removed)",
                note->source, note->target, not_removed.size());
  }
  clear_note(conn);
}

// ---------------------------------------------------------------------------
// Folder-migration marker and data-folder info

namespace {

using Clock = std::chrono::system_clock;

int64_t nanos_since_epoch(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

/// Writes the keys in order; the first failure ends it, earlier keys stay.
Result<void> write_keys(local_db::Connection& conn,
                        std::initializer_list<std::pair<std::string_view, std::string>> keys) {
  for (const auto& [key, value] : keys) {
    if (auto done = local_db::set_setting(conn, key, value); !done) return done;
  }
  return {};
}

/// The stored value; a read error counts as unset.
std::optional<std::string> setting_or_unset(local_db::Connection& conn, std::string_view key) {
  auto got = local_db::get_setting(conn, key);
  if (!got) return std::nullopt;
  return *got;
}

}  // namespace

std::string format_migration_time(Clock::time_point t, int32_t offset_seconds) {
  const int64_t nanos = nanos_since_epoch(t);
  int64_t seconds = nanos / 1'000'000'000;
  int64_t fraction = nanos % 1'000'000'000;
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  std::string out = zu225_vavivavu::platform::civil_time::format_rfc3339(seconds, offset_seconds);
  if (fraction == 0) return out;
  std::string digits = std::to_string(fraction);
  digits.insert(0, 9 - digits.size(), '0');
  if (fraction % 1'000'000 == 0) {
    digits.resize(3);
  } else if (fraction % 1'000 == 0) {
    digits.resize(6);
  }
  // The offset "+hh:mm" closes the text.
  out.insert(out.size() - 6, "." + digits);
  return out;
}

std::string local_migration_time(Clock::time_point t) {
  const std::time_t seconds = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  int32_t offset = 0;
  if (::localtime_r(&seconds, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  return format_migration_time(t, offset);
}

std::optional<Clock::time_point> parse_migration_time(std::string_view text) {
  auto seconds = zu225_vavivavu::platform::civil_time::parse_rfc3339(text);
  if (!seconds) return std::nullopt;
  int64_t fraction = 0;
  if (text.size() > 19 && text[19] == '.') {
    int digits = 0;
    for (size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (digits < 9) {
        fraction = fraction * 10 + (text[i] - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) fraction *= 10;
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(*seconds) + std::chrono::nanoseconds(fraction)));
}

Result<void> write_migration_failed(local_db::Connection& conn, std::string_view error) {
  return write_keys(conn,
                    {{kMigrationStateKey, "failed"}, {kMigrationLastErrorKey, std::string(error)}});
}

Result<void> write_migration_completed(local_db::Connection& conn, const fs::path& legacy_path) {
  return write_keys(conn, {{kMigrationStateKey, "completed"},
                           {kMigrationLegacyPathKey, display(legacy_path)},
                           {kMigrationCompletedAtKey, local_migration_time(Clock::now())},
                           {kMigrationLastErrorKey, ""}});
}

Result<void> write_migration_dismissed(local_db::Connection& conn, std::string_view version) {
  return write_keys(conn, {{kMigrationStateKey, "dismissed"},
                           {kMigrationDismissedAtKey, local_migration_time(Clock::now())},
                           {kMigrationDismissedVersionKey, std::string(version)}});
}

bool has_onedrive_segment(std::string_view normalized) {
  size_t start = 0;
  while (start <= normalized.size()) {
    size_t end = normalized.find('/', start);
    if (end == std::string_view::npos) end = normalized.size();
    const std::string_view segment = normalized.substr(start, end - start);
    if (segment == "onedrive" || segment.starts_with("onedrive - ")) return true;
    start = end + 1;
  }
  return false;
}

InfoMigrationFields compute_info_migration_fields(local_db::Connection& conn,
                                                  const fs::path& current_root,
                                                  std::string_view version, Clock::time_point now) {
  const fs::path recommended = localappdata_market_data_dir(nullptr).value_or(current_root);
  const bool recommended_has_data = has_market_data_under_root(recommended);

  std::optional<Clock::time_point> dismissed_at;
  if (auto at = setting_or_unset(conn, kMigrationDismissedAtKey)) {
    dismissed_at = parse_migration_time(*at);
  }
  const auto state = setting_or_unset(conn, kMigrationStateKey);
  const auto dismissed_version = setting_or_unset(conn, kMigrationDismissedVersionKey);

  const std::string current = normalize_path_str(current_root);
  const bool onedrive_segment = has_onedrive_segment(current);

  bool legacy_documents = false;
  if (auto profile = platform::environment::variable("USERPROFILE"); profile && !profile->empty()) {
    const std::string docs =
        normalize_path_str(fs::path(*profile) / "Documents" / "Kovalin" / "data");
    legacy_documents = !docs.empty() && docs == current;
  }
  legacy_documents = legacy_documents || current.ends_with("/documents/kovalin/data") ||
                     (onedrive_segment && current.ends_with("/kovalin/data"));

  bool onedrive = onedrive_segment;
  for (const char* name : {"OneDrive", "OneDriveCommercial", "OneDriveConsumer"}) {
    if (onedrive) break;
    auto value = platform::environment::variable(name);
    if (!value || value->empty()) continue;
    const std::string root = normalize_path_str(*value);
    onedrive = !root.empty() && root.size() <= current.size() && current.starts_with(root);
  }

  const bool same = current == normalize_path_str(recommended);

  bool marker_allows = true;
  if (state == "completed") {
    marker_allows = false;
  } else if (state == "dismissed") {
    const bool ran_out = !dismissed_at || now >= *dismissed_at + kDismissalQuiet;
    marker_allows = ran_out || !dismissed_version || *dismissed_version != version;
  }

  InfoMigrationFields out;
  out.recommended_path = recommended;
  out.migration_marker_state = state.value_or("none");
  if (legacy_documents || onedrive) out.legacy_path = current_root;
  out.is_legacy_documents_default = legacy_documents;
  out.is_onedrive_path = onedrive;
  out.migration_recommended = legacy_documents && !same && !recommended_has_data && marker_allows;
  return out;
}

}  // namespace kovalin::data_dir_config
