/*
 * Builds the splash page and runs the setup step around it. run_setup() writes the fixed HTML to a
 * temporary folder, turns that path into a file address, opens the splash window on it, hides the
 * main window and hands the application to a detached loader thread. The three helpers before it
 * each supply one input of that chain and keep no state. The order matters: the page must be on
 * disk before a window is pointed at it, and the splash must exist before the main window goes.
 */
#include "startup/setup.hpp"

#include <system_error>
#include <thread>

#include "app_logging.hpp"
#include "data_loader/text_files.hpp"
#include "loader/serving.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::startup::setup {

namespace fs = std::filesystem;
using zu225_vavivavu::platform::result::fail;

namespace {

constexpr std::string_view kSplashHtml = R"(<!DOCTYPE html>
<html lang="ja">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Kovalin｜コヴァリン</title>
<style>
  * { margin: 0; padding: 0; box-sizing: border-box; }
  html, body { width: 100%; height: 100%; overflow: hidden; }
  body {
    display: flex;
    flex-direction: column;
    align-items: center;
    justify-content: center;
    background: #0a0a0a;
    color: #e0e0e0;
    font-family: system-ui, -apple-system, "Segoe UI", "Hiragino Sans", "Noto Sans CJK JP", "Yu Gothic UI", sans-serif;
  }
  .logo {
    font-size: 28px;
    font-weight: bold;
    letter-spacing: 2px;
    color: #ffffff;
    margin-bottom: 32px;
  }
  .logo .brand { color: #3b82f6; }
  .subtitle {
    font-size: 14px;
    color: #888;
    margin-top: -12px;
    margin-bottom: 20px;
  }
  .spinner {
    width: 40px;
    height: 40px;
    border: 3px solid #333;
    border-top-color: #3b82f6;
    border-radius: 50%;
    animation: spin 0.8s linear infinite;
    margin-bottom: 24px;
  }
  @keyframes spin { to { transform: rotate(360deg); } }
  .status { font-size: 14px; color: #888; }
</style>
</head>
<body>
  <div class="logo"><span class="brand">Kovalin</span>｜コヴァリン</div>
  <div class="subtitle">日経225先物 戦略検証アプリ</div>
  <div class="spinner"></div>
  <div class="status">データを読み込んでいます...</div>
</body>
</html>
)";

// Bytes from 0x80 up match neither the ranges nor the list, so each byte of a multi-byte character
// is encoded by itself.
bool stays_in_address(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // '%' is encoded too: a folder name holding one must not read as an escape.
  return std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

}  // namespace

std::string_view splash_html() {
  return kSplashHtml;
}

std::string file_url(const fs::path& path) {
  std::string p = path.string();
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = p;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string out = "file:///";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    if (stays_in_address(c)) {
      out += ch;
    } else {
      out += '%';
      // The high four bits come first: a space, 0x20, gives '2' and then '0'.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<fs::path> write_splash_page(const fs::path& dir) {
  const fs::path path = dir / std::string(kSplashFileName);
  if (auto written = data_loader::text_files::write_in_place(path, kSplashHtml); !written) {
    return fail(std::move(written.error()));
  }
  return path;
}

shell::WindowConfig splash_window_config(std::string url) {
  shell::WindowConfig w;
  w.label = std::string(shell::kSplashLabel);
  w.title = std::string(kSplashTitle);
  w.url = std::move(url);
  w.width = 420;
  w.height = 300;
  w.resizable = false;
  w.decorated = false;
  w.always_on_top = true;
  w.centered = true;
  w.visible = true;
  return w;
}

Result<void> run_setup(shell::App& app, LoaderEntry loader) {
  // An empty entry stands for the real loader; a caller can pass another one to run the step
  // without loading data.
  if (!loader) loader = [](shell::App& a) { loader::run_loader(a); };
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  auto page = write_splash_page(temp);
  // The use of *page below relies on panic() not returning.
  if (!page) app_logging::panic("Failed to write splash HTML: " + page.error());

  if (auto made = app.create_window(splash_window_config(file_url(*page))); !made) {
    return fail(std::move(made.error()));
  }
  // Reached only with the splash window made, so a failure above leaves the main window as it was.
  if (app.has_window(shell::kMainLabel)) app.hide(shell::kMainLabel);

  try {
    // The thread holds `app` by reference and is not joined, so the application must outlive the
    // loader's work.
    app_logging::spawn([&app, loader = std::move(loader)] { loader(app); }).detach();
  } catch (const std::system_error&) {
    app_logging::panic("failed to spawn thread");
  }
  return {};
}

}  // namespace kovalin::startup::setup
