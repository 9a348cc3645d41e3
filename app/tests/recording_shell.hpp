#pragma once
// The headless shell with its loop on a thread of its own, recording every
// window request it carries out; its desktop is a FakeShell, and its exit
// and restart are recorded instead of ending anything.

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fake_shell.hpp"
#include "shell.hpp"

namespace kovalin::shell::testing {

/// `main` (hidden) and `splash`, as the program has them when the loader runs.
inline Config main_and_splash() {
  Config c;
  c.product_name = "Kovalin";
  c.version = "2.1.0";
  WindowConfig main;
  main.label = std::string(kMainLabel);
  main.url = "http://127.0.0.1:13001/index.html";
  main.visible = false;
  WindowConfig splash;
  splash.label = std::string(kSplashLabel);
  splash.url = "file:///tmp/zi225_splash.html";
  c.windows = {main, splash};
  return c;
}

struct DesktopHolder {
  platform::shell::testing::FakeShell desktop;
};

class RecordingApp : private DesktopHolder, public HeadlessApp {
 public:
  explicit RecordingApp(Config config = main_and_splash(), HeadlessSettings settings = {})
      : HeadlessApp(std::move(config), std::move(settings), DesktopHolder::desktop) {
    loop_ = std::thread([this] { (void)run({}); });
  }
  ~RecordingApp() override {
    stop_loop(0);
    loop_.join();
  }

  platform::shell::testing::FakeShell& fake_desktop() { return DesktopHolder::desktop; }

  /// Returns once the loop has carried out everything posted before.
  void drain() {
    auto done = std::make_shared<std::promise<void>>();
    auto ready = done->get_future();
    post([done] { done->set_value(); });
    ready.wait_for(std::chrono::seconds(10));
  }

  std::vector<WindowEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<WindowEvent> events_of(WindowEvent::Kind kind) const {
    std::vector<WindowEvent> out;
    for (auto& e : events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }

  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  void restart() override { fake_desktop().restart(); }
  void message_box(std::string_view title, std::string_view message) override {
    std::lock_guard lock(mutex_);
    fake_desktop().message_box(title, message);
  }
  std::vector<std::pair<std::string, std::string>> boxes() const {
    std::lock_guard lock(mutex_);
    return DesktopHolder::desktop.boxes;
  }

 protected:
  void carried_out(const WindowEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<WindowEvent> events_;
  std::vector<int> exits_;
  std::thread loop_;
};

}  // namespace kovalin::shell::testing
