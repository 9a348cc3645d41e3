/*
 * Implements the desktop-facing Shell interface for Linux by starting helper programs and reading
 * the environment and /proc. Dialogs go through find_chooser(), which picks zenity or kdialog from
 * PATH, then run_and_read(), which captures the helper's output, and the file and folder dialogs
 * let run_chooser() turn its exit code into a path, a cancel or an error. open() starts its
 * program without waiting for it to end. restart() replaces the process image with the same
 * executable and arguments. Callers reach the one shared instance through system_shell().
 */
#include "platform/shell.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "app_logging.hpp"
#include "platform/environment.hpp"
#include "zu225_vavivavu/platform/text.hpp"

extern char** environ;

namespace kovalin::platform::shell {

namespace text = zu225_vavivavu::platform::text;

namespace fs = std::filesystem;
using zu225_vavivavu::platform::result::fail;

namespace {

std::shared_ptr<spdlog::logger> log() {
  return app_logging::logger("kovalin::platform::shell");
}

std::string errno_text(int err) {
  return std::strerror(err);
}

/// The first executable file of that name in PATH.
std::optional<std::string> find_program(std::string_view name) {
  // A program counts when stat, which follows links, finds a regular file and this process may
  // execute it. Empty PATH entries, which a shell would take as the current folder, are skipped.
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    // For "/a:/b" the first round takes "/a" and leaves "/b"; the second finds no colon, so substr
    // takes the whole rest and the loop ends after it.
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::string candidate = dir + "/" + std::string(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

enum class Chooser { Zenity, KDialog };

struct FoundChooser {
  Chooser kind;
  std::string program;
};

// zenity wins when both are installed. The kind is kept beside the path because the two programs
// take different arguments.
std::optional<FoundChooser> find_chooser() {
  if (auto z = find_program("zenity")) return FoundChooser{Chooser::Zenity, *z};
  if (auto k = find_program("kdialog")) return FoundChooser{Chooser::KDialog, *k};
  return std::nullopt;
}

// The pointers lead into the strings of `args`, so that vector must outlive the result and stay
// unchanged. The closing null pointer marks the end for exec.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> out;
  out.reserve(args.size() + 1);
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

struct Finished {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
};

/// Runs `args` (args[0] the program's path) with its standard output read
/// into a text and its standard error discarded, and waits for it.
Result<Finished> run_and_read(std::vector<std::string> args) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of programs that other threads start meanwhile; the copy dup2
  // makes as the child's standard output does not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The actions run in the order added, so the pipe is already standard output when descriptors
  // from 3 up are closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  auto argv = argv_of(args);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so rc rather than errno goes into the message.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now; if it stayed open, the read loop below would never
  // see end of file.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return fail(args[0] + " を起動できませんでした: " + errno_text(rc));
  }
  Finished done;
  char buf[4096];
  // The output is drained before waitpid: a child that fills the pipe would otherwise block on
  // writing while the parent waits for its exit.
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      done.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // WEXITSTATUS has meaning only after a normal exit, hence the check first.
  done.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return done;
}

/// The chooser's answer: exit 0 with the path on one line, exit 1 for cancel.
Result<std::optional<std::string>> run_chooser(const FoundChooser& chooser,
                                               std::vector<std::string> args) {
  auto done = run_and_read(std::move(args));
  if (!done) return fail(std::move(done.error()));
  // A cancel is a successful result holding no path, which callers can tell from a failed dialog.
  if (done->exit_code == 1) return std::optional<std::string>();
  if (done->exit_code != 0) {
    return fail((chooser.kind == Chooser::Zenity ? std::string("zenity") : std::string("kdialog")) +
                " が終了コード " + std::to_string(done->exit_code) + " で終了しました");
  }
  std::string path = std::move(done->out);
  // One newline at most is removed, the one the chooser adds: "/tmp/a\n" becomes "/tmp/a", and a
  // file name that itself ends in a newline keeps its own.
  if (!path.empty() && path.back() == '\n') path.pop_back();
  return std::optional<std::string>(std::move(path));
}

constexpr std::string_view kNoChooser =
    "ファイル選択ダイアログを表示できません (zenity も kdialog も見つかりません)";

// Holds no fields: folders and choosers are looked up afresh on each call, so a changed
// environment or a newly installed chooser takes effect without a restart.
class SystemShell final : public Shell {
 public:
  std::optional<fs::path> documents_dir() const override {
    // An unset, empty or non-UTF-8 value falls through to Documents in the home folder.
    if (const char* v = std::getenv("XDG_DOCUMENTS_DIR");
        v != nullptr && *v != '\0' && text::is_valid_utf8(v)) {
      return fs::path(v);
    }
    auto h = environment::home();
    if (!h) return std::nullopt;
    return fs::path(*h) / "Documents";
  }
  std::optional<fs::path> local_data_dir() const override {
    auto d = environment::data_home();
    if (!d) return std::nullopt;
    return fs::path(*d);
  }
  std::optional<fs::path> app_local_data_dir() const override {
    auto d = local_data_dir();
    if (!d) return std::nullopt;
    return *d / std::string(kApplicationIdentifier);
  }
  std::optional<fs::path> app_data_dir() const override {
    auto d = environment::config_home();
    if (!d) return std::nullopt;
    return fs::path(*d) / std::string(kApplicationIdentifier);
  }
  std::optional<fs::path> executable_path() const override {
    std::error_code ec;
    // The kernel keeps this link pointing at the running binary, so the result does not depend on
    // argv[0] or the working folder.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
  }

  Result<std::optional<std::string>> save_file_dialog(const SaveDialogRequest& req) override {
    auto chooser = find_chooser();
    if (!chooser) return fail(std::string(kNoChooser));
    const std::string suggested =
        req.start_dir ? (*req.start_dir / req.suggested_name).string() : req.suggested_name;
    // An extension "csv" with the name "Table" gives "Table | *.csv" for zenity and "*.csv|Table"
    // for kdialog, which puts the pattern first. The extension is expected without its dot.
    const std::string pattern = "*." + req.filter_extension;
    if (chooser->kind == Chooser::Zenity) {
      return run_chooser(*chooser, {chooser->program, "--file-selection", "--save",
                                    "--title=" + req.title, "--filename=" + suggested,
                                    "--file-filter=" + req.filter_name + " | " + pattern});
    }
    return run_chooser(*chooser, {chooser->program, "--title", req.title, "--getsavefilename",
                                  suggested, pattern + "|" + req.filter_name});
  }

  Result<std::optional<std::string>> pick_folder_dialog(const FolderDialogRequest& req) override {
    auto chooser = find_chooser();
    if (!chooser) return fail(std::string(kNoChooser));
    if (chooser->kind == Chooser::Zenity) {
      std::vector<std::string> args = {chooser->program, "--file-selection", "--directory",
                                       "--title=" + req.title};
      // A trailing slash makes zenity open the folder itself, not its parent.
      if (req.start_dir) args.push_back("--filename=" + req.start_dir->string() + "/");
      return run_chooser(*chooser, std::move(args));
    }
    std::vector<std::string> args = {chooser->program, "--title", req.title,
                                     "--getexistingdirectory"};
    // Without a start folder the argument is left out and kdialog chooses where to begin.
    if (req.start_dir) args.push_back(req.start_dir->string());
    return run_chooser(*chooser, std::move(args));
  }

  Result<void> open(std::string_view target) override {
    std::vector<std::string> args = {"xdg-open", std::string(target)};
    auto argv = argv_of(args);
    pid_t pid = 0;
    // The handler may outlive this process: it must not hold the server's
    // socket or any other file of ours.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The p variant searches PATH itself, so find_program() is not needed here.
    const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail("xdg-open を起動できませんでした: " + errno_text(rc));
    // Not waited for; the thread only collects the exit status so that no
    // zombie stays behind.
    std::thread([pid] {
      // The pid is captured by value because the thread runs on after open() has returned.
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }

  void message_box(std::string_view title, std::string_view message) override {
    auto chooser = find_chooser();
    // Without a chooser the message is dropped silently, as the method has no way to report it.
    if (!chooser) return;
    std::vector<std::string> args;
    if (chooser->kind == Chooser::Zenity) {
      // --no-markup shows the text literally, so characters such as < and & in a message are not
      // parsed as markup.
      args = {chooser->program, "--error", "--no-markup", "--title=" + std::string(title),
              "--text=" + std::string(message)};
    } else {
      args = {chooser->program, "--title", std::string(title), "--error", std::string(message)};
    }
    // Blocks until the user closes the box. Only a failed start is logged; the exit code is
    // ignored.
    if (auto done = run_and_read(std::move(args)); !done) {
      log()->warn("error box could not be shown: {}", done.error());
    }
  }

  void exit(int code) override {
    // Flushes and drops the loggers first, so nothing may log through spdlog after this.
    spdlog::shutdown();
    std::exit(code);
  }

  void restart() override {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // Each argument in cmdline ends with a NUL. "a\0bc\0" gives "a" from 0 to 1 and "bc" from 2 to
    // 4; start is then 5, the size, and the loop ends. Empty arguments are kept.
    for (size_t start = 0; start < cmdline.size();) {
      const size_t end = cmdline.find('\0', start);
      args.push_back(cmdline.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // An unreadable or empty cmdline still needs an argv[0] for the new start.
    if (args.empty()) args.push_back("kovalin");
    auto argv = argv_of(args);
    // A successful exec runs no destructors or exit handlers, so buffered log lines would be lost
    // without this.
    spdlog::default_logger()->flush();
    // The new start opens its own files and binds its own port: nothing of
    // this process may stay open across the exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      std::error_code ec;
      // Fallback for when close_range fails: the open descriptors are listed and marked one by
      // one. Marking instead of closing keeps the listing's own descriptor and the log files
      // usable until the exec.
      for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
           it.increment(ec)) {
        const int fd = std::atoi(it->path().filename().c_str());
        if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    ::execv("/proc/self/exe", argv.data());
    // Reached only when execv failed, since on success it does not return. The descriptors are
    // merely marked, so the log can still be written.
    log()->error("restart failed: {}", errno_text(errno));
    spdlog::shutdown();
    std::exit(1);
  }
};

}  // namespace

// The dot stands for the working folder when the executable's path cannot be read or has no
// parent.
fs::path executable_dir_or_dot(const Shell& shell) {
  auto exe = shell.executable_path();
  if (exe && exe->has_parent_path()) return exe->parent_path();
  return fs::path(".");
}

Shell& system_shell() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race for it.
  static SystemShell shell;
  return shell;
}

}  // namespace kovalin::platform::shell
