#pragma once
// The setup step the window shell runs once on the main thread when its
// loop starts: it writes and opens the splash window, hides the main window
// and starts the loader thread, then returns at once, so that the loop is
// free while the data loads.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shell.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::startup::setup {

template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;

inline constexpr std::string_view kSplashFileName = "zi225_splash.html";
inline constexpr std::string_view kSplashTitle = "Kovalin｜コヴァリン";

/// The splash page: static, without script.
std::string_view splash_html();

/// "file:///" and the path with backslashes turned into slashes, every
/// byte an address may not hold percent-encoded. A path that starts with a
/// slash keeps just the three.
std::string file_url(const std::filesystem::path& path);

/// Writes the splash page to `dir`/zi225_splash.html, replacing an earlier
/// one; its path.
Result<std::filesystem::path> write_splash_page(const std::filesystem::path& dir);

/// `splash`: 420 x 300, fixed size, without frame, on top, centred, at `url`.
shell::WindowConfig splash_window_config(std::string url);

/// The loader thread's work; it gets the application for as long as the
/// process lives.
using LoaderEntry = std::function<void(shell::App&)>;

/// The setup step: splash page in the system's temporary folder, splash
/// window, `main` hidden when it exists, `loader` started on a thread of its
/// own that nobody waits for. Fails only when the splash window cannot be
/// made; a page that cannot be written or a thread that cannot be started
/// is a panic.
Result<void> run_setup(shell::App& app, LoaderEntry loader = {});

}  // namespace kovalin::startup::setup
