/*
 * Carries out the commands the page sends by name: leaving or restarting the program, saving CSV
 * text, choosing a folder, and opening the data folder or a web address. dispatch_command matches
 * the name, read_args turns the JSON arguments into a record, the command's function works through
 * the Shell, and an answer overload turns its Result back into JSON. A cancelled dialog is a
 * success with an empty string, so the page can tell it from a failure. The Record specialisations
 * stand between the argument records and read_args because they need the former complete and must
 * be declared before the latter is instantiated with them.
 */
#include "commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app_logging.hpp"
#include "app_paths.hpp"
#include "data_dir_config.hpp"
#include "local_db.hpp"
#include "local_db/store.hpp"
#include "platform/environment.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin {

namespace text = zu225_vavivavu::platform::text;

namespace fs = std::filesystem;
namespace json = zu225_vavivavu::platform::json;
using platform::shell::Shell;
using zu225_vavivavu::platform::result::fail;

namespace {

std::shared_ptr<spdlog::logger> log() {
  return app_logging::logger("kovalin");
}

constexpr std::string_view kSaveTitle = "CSVの保存先を選択してください";
constexpr std::string_view kCsvFilterName = "CSVファイル";
constexpr std::string_view kDefaultFileName = "export.csv";
constexpr std::string_view kDefaultPickTitle = "相場データの保存先フォルダを選択してください";
// The texts ending in a colon are prefixes to which the cause is appended; kNotAFolder is such a
// cause, used after kFolderNotOpenable.
constexpr std::string_view kPathNotUsable = "選択されたパスを解釈できませんでした: ";
constexpr std::string_view kWriteFailed = "CSVファイルを書き込めませんでした: ";
constexpr std::string_view kFolderNotCreatable = "データフォルダを作成できませんでした: ";
constexpr std::string_view kFolderNotOpenable = "エクスプローラーで開けませんでした: ";
constexpr std::string_view kNotAFolder = "フォルダではありません";
constexpr std::string_view kUrlRefused = "この URL は許可リストに含まれていません";
constexpr std::string_view kBrowserNotOpenable = "既定ブラウザで開けませんでした: ";

// The C0 controls, DEL and the C1 controls. It takes a decoded scalar because bytes 0x80 to 0x9F
// also occur inside ordinary multi-byte UTF-8 characters, such as Japanese ones, which a test on
// bytes would damage.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Makes the name suggested in the save dialog from the page's text; the result is never empty and
// ends in .csv in some letter case. "a/b:c.CSV" becomes "abc.CSV", "report." becomes "report.csv",
// and "..." has nothing left and becomes "export.csv".
std::string clean_file_name(std::string_view name) {
  std::string kept;
  text::for_each_scalar(name, [&](char32_t c, std::string_view bytes) {
    if (is_control(c)) return;
    // The refused characters are all ASCII, so only a one-byte scalar can be one of them.
    if (bytes.size() == 1 &&
        std::string_view("<>:\"/\\|?*").find(bytes[0]) != std::string_view::npos) {
      return;
    }
    kept += bytes;
  });
  std::string_view s = text::trim_white_space(kept);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string out(s);
  if (out.empty()) out = kDefaultFileName;
  // Folds ASCII letters only, on a copy of the last four bytes, so the name keeps the case it came
  // with.
  const auto ends_with_csv = [](std::string_view v) {
    if (v.size() < 4) return false;
    std::string tail(v.substr(v.size() - 4));
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return tail == ".csv";
  };
  if (!ends_with_csv(out)) out += ".csv";
  return out;
}

/// The chooser's answer as a path, or why it cannot be used as one.
Result<fs::path> usable_path(const std::string& chosen) {
  fs::path p(chosen);
  // A relative path would be resolved against the working directory of the process, which the user
  // did not choose.
  if (chosen.empty() || !p.is_absolute()) {
    return fail("絶対パスではありません: " + text::to_valid_utf8(chosen));
  }
  return p;
}

// For logs, messages and JSON answers, which need valid UTF-8. File calls take the path itself,
// since a repaired string may no longer name the same file.
std::string display(const fs::path& p) {
  return text::to_valid_utf8(p.string());
}

// Creates the file or empties an existing one, then writes until all bytes are taken. Empty
// content skips the loop and leaves an empty file.
Result<void> write_whole_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      // Interrupted by a signal before anything was written: the same range is tried again.
      if (errno == EINTR) continue;
      // Kept before close(), which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    // write() may take less than asked: if 4 of 10 bytes go, the next call starts at offset 4 and
    // asks for 6.
    done += static_cast<size_t>(w);
  }
  // Some file systems report a delayed write error only here, so success is not claimed before
  // close() agrees.
  if (::close(fd) != 0) return fail(std::strerror(errno));
  return {};
}

// A path that cannot be examined counts as absent; the error_code overload keeps the lookup from
// throwing.
bool is_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

/// The stored market_data_dir as it is, when local.db opens and holds one.
std::optional<std::string> stored_market_data_dir(const Shell& shell) {
  const fs::path dir = resolve_app_state_dir(shell);
  auto conn = local_db::init_db(dir / std::string(kLocalDbFileName));
  // A database that does not open is treated like a missing setting, so open_data_folder moves on
  // to its next candidate instead of failing.
  if (!conn) return std::nullopt;
  auto value = local_db::get_setting(*conn, data_dir_config::kMarketDataDirKey);
  if (!value) return std::nullopt;
  return *value;
}

// Judges the form of the address alone. The scheme must be written in lower case, and two dots in
// a row are refused anywhere, in a query as well as in a path.
bool is_allowed_external_url(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  if (url.find("..") != std::string_view::npos) return false;
  if (url.find('\\') != std::string_view::npos) return false;
  bool control = false;
  text::for_each_scalar(url,
                        [&](char32_t c, std::string_view) { control = control || is_control(c); });
  return !control;
}

// Argument records of the commands, read with the page's keys.
struct SaveCsvFileArgs {
  std::string filename;
  std::string csv_content;
};
// Both fields may be absent; pick_data_dir_folder then uses its own title and sets no start
// folder.
struct PickDataDirFolderArgs {
  std::optional<std::string> initial_dir;
  std::optional<std::string> title;
};
struct OpenExternalUrlArgs {
  std::string url;
};

}  // namespace

}  // namespace kovalin

namespace zu225_vavivavu::platform::json {

// The keys are the page's spelling, so "csvContent" fills csv_content. Renaming a key here changes
// what the page must send.
template <>
struct Record<kovalin::SaveCsvFileArgs> {
  using T = kovalin::SaveCsvFileArgs;
  static constexpr std::string_view name = "SaveCsvFileArgs";
  static constexpr auto fields =
      json::fields(required("filename", &T::filename), required("csvContent", &T::csv_content));
};
template <>
struct Record<kovalin::PickDataDirFolderArgs> {
  using T = kovalin::PickDataDirFolderArgs;
  static constexpr std::string_view name = "PickDataDirFolderArgs";
  static constexpr auto fields =
      json::fields(optional("initialDir", &T::initial_dir), optional("title", &T::title));
};
template <>
struct Record<kovalin::OpenExternalUrlArgs> {
  using T = kovalin::OpenExternalUrlArgs;
  static constexpr std::string_view name = "OpenExternalUrlArgs";
  static constexpr auto fields = json::fields(required("url", &T::url));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin {

void exit_app(Shell& shell) {
  log()->info("exit_app requested from frontend");
  shell.exit(0);
}

void restart_app(Shell& shell) {
  log()->info("restart_app requested from frontend");
  shell.restart();
}

// Returns the path written, or an empty string when the user cancels.
Result<std::string> save_csv_file(Shell& shell, std::string_view filename,
                                  std::string_view csv_content) {
  const std::string name = clean_file_name(filename);
  platform::shell::SaveDialogRequest req;
  req.title = kSaveTitle;
  req.filter_name = kCsvFilterName;
  req.filter_extension = "csv";
  req.suggested_name = name;
  // Only a starting point: without the variable, or without a Downloads folder under it, start_dir
  // stays unset.
  if (auto profile = platform::environment::variable("USERPROFILE")) {
    const fs::path downloads = fs::path(*profile) / "Downloads";
    std::error_code ec;
    if (fs::is_directory(downloads, ec)) req.start_dir = downloads;
  }
  auto chosen = shell.save_file_dialog(req);
  if (!chosen) return fail(std::string(kPathNotUsable) + chosen.error());
  // Two levels: the outer result tells whether the dialog worked, the inner one whether a choice
  // was made.
  if (!*chosen) {
    log()->info("save_csv_file canceled: {}", name);
    return std::string();
  }
  // The chosen path is used as it stands; clean_file_name shaped only the suggestion.
  auto path = usable_path(**chosen);
  if (!path) return fail(std::string(kPathNotUsable) + path.error());
  if (auto written = write_whole_file(*path, csv_content); !written) {
    log()->error("save_csv_file failed: path={} err={}", display(*path), written.error());
    return fail(std::string(kWriteFailed) + written.error());
  }
  log()->info("save_csv_file completed: {}", display(*path));
  return display(*path);
}

// Only returns the choice; storing it as a setting is left to the caller. A title that is given is
// used even when empty.
Result<std::string> pick_data_dir_folder(Shell& shell,
                                         const std::optional<std::string>& initial_dir,
                                         const std::optional<std::string>& title) {
  platform::shell::FolderDialogRequest req;
  req.title = title ? *title : std::string(kDefaultPickTitle);
  if (initial_dir && !initial_dir->empty() && is_present(*initial_dir))
    req.start_dir = *initial_dir;
  auto chosen = shell.pick_folder_dialog(req);
  if (!chosen) return fail(std::string(kPathNotUsable) + chosen.error());
  if (!*chosen) {
    log()->info("pick_data_dir_folder canceled");
    return std::string();
  }
  auto path = usable_path(**chosen);
  if (!path) return fail(std::string(kPathNotUsable) + path.error());
  log()->info("pick_data_dir_folder selected: {}", display(*path));
  return display(*path);
}

// Takes the first candidate that yields a value: the stored setting, the local application data
// folder, the application data root, the legacy root, then a folder beside the executable. Once
// one is taken, a failure to create or open it is reported and the later ones are not tried.
Result<std::string> open_data_folder(Shell& shell) {
  fs::path folder;
  if (auto stored = stored_market_data_dir(shell)) {
    folder = *stored;
  } else if (auto local = data_dir_config::localappdata_market_data_dir(&shell)) {
    folder = *local;
  } else if (auto root = appdata_root()) {
    folder = *root / "data";
  } else if (auto legacy = legacy_appdata_root()) {
    folder = *legacy / "data";
  } else {
    folder = platform::shell::executable_dir_or_dot(shell) / "app_data" / "data";
  }

  // A path that exists as a file skips creation and is turned away by the directory test below.
  if (!is_present(folder)) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      log()->error("open_data_folder: failed to create {}: {}", display(folder), ec.message());
      return fail(std::string(kFolderNotCreatable) + ec.message());
    }
    log()->info("open_data_folder: created on demand: {}", display(folder));
  }
  // The stored value comes through the local API: hand the opener folders
  // only, never a program or a document it would run or open.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    log()->error("open_data_folder refused: not a folder: {}", display(folder));
    return fail(std::string(kFolderNotOpenable) + std::string(kNotAFolder));
  }
  const std::string text = display(folder);
  if (auto opened = shell.open(text); !opened) {
    log()->error("open_data_folder failed: path={} err={}", text, opened.error());
    return fail(std::string(kFolderNotOpenable) + opened.error());
  }
  return text;
}

// The check comes before the shell sees the address, because open() is the same call that opens
// folders.
Result<void> open_external_url(Shell& shell, std::string_view url) {
  if (!is_allowed_external_url(url)) {
    log()->warn("open_external_url: blocked non-whitelisted URL: {}", url);
    return fail(std::string(kUrlRefused));
  }
  if (auto opened = shell.open(url); !opened) {
    log()->error("open_external_url failed: url={} err={}", url, opened.error());
    return fail(std::string(kBrowserNotOpenable) + opened.error());
  }
  return {};
}

// Writes the line to stderr and flushes it before asking for the box, so the text is out whatever
// becomes of the box.
void show_error_dialog(Shell& shell, std::string_view title, std::string_view message) {
  std::string line = "[ERROR] ";
  line += title;
  line += ": ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  shell.message_box(title, message);
}

void show_error_dialog(std::string_view title, std::string_view message) {
  show_error_dialog(platform::shell::system_shell(), title, message);
}

namespace {

// Null arguments are read as an empty object, so a command whose fields are all optional can be
// called without any, while one with a required field fails with a message naming the command. T
// needs a json Record.
template <class T>
Result<T> read_args(std::string_view command, const json::Value& args) {
  const json::Value empty{json::Object{}};
  auto read = json::from_value<T>(args.is_null() ? empty : args);
  if (!read) {
    return fail("コマンド " + std::string(command) +
                " の引数を読めませんでした: " + read.error().text());
  }
  return std::move(*read);
}

Result<json::Value> answer(Result<std::string> r) {
  if (!r) return fail(std::move(r.error()));
  return json::Value(std::move(*r));
}

// Success without a value becomes JSON null, so both overloads give dispatch_command the same
// type.
Result<json::Value> answer(Result<void> r) {
  if (!r) return fail(std::move(r.error()));
  return json::Value(nullptr);
}

}  // namespace

// The outer optional tells whether the name is known here, the inner Result how the command went.
// An unknown name gives nullopt, not a failure, so the caller can tell the two apart.
std::optional<Result<json::Value>> dispatch_command(Shell& shell, std::string_view name,
                                                    const json::Value& args) {
  if (name == "exit_app") {
    exit_app(shell);
    return Result<json::Value>(json::Value(nullptr));
  }
  if (name == "restart_app") {
    restart_app(shell);
    return Result<json::Value>(json::Value(nullptr));
  }
  if (name == "save_csv_file") {
    auto a = read_args<SaveCsvFileArgs>(name, args);
    if (!a) return Result<json::Value>(fail(std::move(a.error())));
    return answer(save_csv_file(shell, a->filename, a->csv_content));
  }
  if (name == "pick_data_dir_folder") {
    auto a = read_args<PickDataDirFolderArgs>(name, args);
    if (!a) return Result<json::Value>(fail(std::move(a.error())));
    return answer(pick_data_dir_folder(shell, a->initial_dir, a->title));
  }
  // Takes no arguments, so whatever was sent in args is ignored, as with exit_app and restart_app.
  if (name == "open_data_folder") return answer(open_data_folder(shell));
  if (name == "open_external_url") {
    auto a = read_args<OpenExternalUrlArgs>(name, args);
    if (!a) return Result<json::Value>(fail(std::move(a.error())));
    return answer(open_external_url(shell, a->url));
  }
  return std::nullopt;
}

}  // namespace kovalin
