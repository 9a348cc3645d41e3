#include "data_dir_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app_logging.hpp"
#include "platform/environment.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::data_dir_config {

namespace text = zu225_vavivavu::platform::text;

namespace fs = std::filesystem;
using zu225_vavivavu::platform::result::fail;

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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  /// Closes now so that a failing close is seen.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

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

std::optional<fs::path> default_market_data_dir(const platform::shell::Shell* shell) {
  return localappdata_market_data_dir(shell);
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
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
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

Result<void> copy_with_verify(const fs::path& source, const fs::path& target) {
  auto copied = copy_file_counting(source, target);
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

}  // namespace kovalin::data_dir_config
