/*
 * Runs the application shell on GTK with one WebKit web view per window. Window requests go into a
 * locked queue, and an idle callback on the GTK main thread carries them out, since the widgets
 * and the window map belong to that thread. Pages reach the program through two message handlers:
 * accepted commands run on their own thread and are answered by a script evaluated in the page,
 * while links go to the desktop's opener. init() has to succeed before run(), which makes the
 * windows, runs the setup step and enters the GTK loop.
 */
#include "shell/desktop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "app_logging.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::shell::desktop {

namespace fs = std::filesystem;
namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::platform::result::fail;

namespace {

std::shared_ptr<spdlog::logger> log() {
  return app_logging::logger("kovalin::shell::desktop");
}

// The name has to match in three places: here, in window.webkit.messageHandlers of the page script
// and in the signal detail after "script-message-received::". The same holds for kOpenHandler.
constexpr const char* kCommandHandler = "kovalin";
/// Only the program's own pages, served by its local server, may run the
/// commands: a page the user followed a link to must not end the program or
/// open dialogs and folders.
constexpr std::string_view kCommandRefused = "このページからはコマンドを実行できません";
constexpr const char* kOpenHandler = "kovalinOpen";

// Given to every page before its own scripts: the promise-returning command
// call, and the click rule for links that belong in another program. The
// listener sits on the window in the bubbling phase, so it sees a click only
// after every handler of the page had its chance to take it.
constexpr const char* kPageScript = R"JS((function () {
  if (window.__KOVALIN__) return;
  var pending = new Map();
  var next = 0;
  Object.defineProperty(window, '__KOVALIN__', { value: Object.freeze({
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = ++next;
        pending.set(id, { resolve: resolve, reject: reject });
        window.webkit.messageHandlers.kovalin.postMessage(JSON.stringify(
            { id: id, cmd: String(cmd), args: args === undefined ? null : args }));
      });
    },
    answer: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    }
  }) });
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    var base = document.querySelector('base[target]');
    var target = a.getAttribute('target') || (base ? base.getAttribute('target') : '') || '';
    if (target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try { url = new URL(a.href, document.baseURI); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.webkit.messageHandlers.kovalinOpen.postMessage(url.href);
  }, false);
})();)JS";

// Undefined and null become an empty string, so a script without a result looks like one that
// returned empty text.
std::string js_to_string(JSCValue* value) {
  if (value == nullptr) return {};
  if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) return {};
  gchar* text = jsc_value_to_string(value);
  std::string out = text == nullptr ? std::string() : std::string(text);
  g_free(text);
  return out;
}

std::string error_text(GError* error) {
  std::string out = error != nullptr && error->message != nullptr ? error->message : "unknown";
  if (error != nullptr) g_error_free(error);
  return out;
}

}  // namespace

// Holds the widgets and the loop's state. windows is used on the main thread without a lock,
// labels mirrors its keys for other threads, and the fields after loop_mutex are guarded by it.
struct DesktopApp::Impl {
  struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool is_main = false;
  };

  DesktopApp* self = nullptr;
  const Config config;
  platform::shell::Shell& desktop;
  Builder builder;

  WebKitWebContext* context = nullptr;

  // Main thread only.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;

  mutable std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;

  mutable std::mutex loop_mutex;
  std::deque<std::function<void()>> queue;
  // True from the moment an idle callback is due until drain() starts, so a burst of ten posts
  // adds one callback, not ten.
  bool drain_scheduled = false;
  std::thread::id loop_thread;
  bool running = false;
  bool ran = false;
  std::optional<int> exit_code;

  Impl(Config c, platform::shell::Shell& d) : config(std::move(c)), desktop(d) {}

  // remove() erases from the map, so the labels are copied before the loop. The context goes last,
  // after the views that use it.
  ~Impl() {
    std::vector<std::string> all;
    for (const auto& [label, w] : windows) all.push_back(label);
    for (const auto& label : all) remove(label);
    if (context != nullptr) g_object_unref(context);
  }

  Window* find(std::string_view label) {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Made for the first window and then shared by the later ones, so the windows use the same
  // website data. With the variable set to a folder k, data goes to k/data and the cache to
  // k/cache; unset or empty leaves WebKit's defaults.
  WebKitWebContext* web_context() {
    if (context != nullptr) return context;
    const char* folder = std::getenv("WEBVIEW2_USER_DATA_FOLDER");
    if (folder != nullptr && *folder != '\0') {
      const std::string data = (fs::path(folder) / "data").string();
      const std::string cache = (fs::path(folder) / "cache").string();
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      context = webkit_web_context_new_with_website_data_manager(manager);
      g_object_unref(manager);
    } else {
      context = webkit_web_context_new();
    }
    return context;
  }

  /// Called on the main thread through the loop.
  static gboolean drain(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(impl->loop_mutex);
      // Takes the whole queue in one step and runs it unlocked, so work may post again. The flag
      // is cleared before the work starts, and such a post then schedules the next drain, also
      // while a dialog's nested loop is running.
      work.swap(impl->queue);
      impl->drain_scheduled = false;
    }
    for (auto& w : work) app_logging::run_guarded(w);
    bool quit = false;
    {
      std::lock_guard lock(impl->loop_mutex);
      // Quits only with an empty queue. If work posts B and then calls stop(3), B is still queued
      // here; the drain scheduled by that post runs B and then quits.
      quit = impl->exit_code.has_value() && impl->queue.empty();
    }
    if (quit && gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_REMOVE;
  }

  void post(std::function<void()> work) {
    bool schedule = false;
    {
      std::lock_guard lock(loop_mutex);
      // Work is accepted before run() and while it runs, and refused after the loop has ended or
      // an exit code is set. Before run() it is queued without an idle callback, which run() adds
      // later.
      if ((ran && !running) || exit_code) return;
      queue.push_back(std::move(work));
      if (running && !drain_scheduled) {
        drain_scheduled = true;
        schedule = true;
      }
    }
    if (schedule) g_idle_add(&Impl::drain, this);
  }

  // Keeps the first code and schedules a drain even with an empty queue, because drain() is what
  // quits the GTK loop.
  void stop(int code) {
    bool schedule = false;
    {
      std::lock_guard lock(loop_mutex);
      if (!exit_code) exit_code = code;
      if (running && !drain_scheduled) {
        drain_scheduled = true;
        schedule = true;
      }
    }
    if (schedule) g_idle_add(&Impl::drain, this);
  }

  // Main thread only; an unknown label is ignored. The window leaves the label set and the map
  // before its widget is destroyed, so that whatever GTK calls during the destruction no longer
  // finds it.
  void remove(std::string_view label) {
    const auto it = windows.find(label);
    if (it == windows.end()) return;
    {
      std::lock_guard lock(labels_mutex);
      labels.erase(std::string(label));
    }
    std::unique_ptr<Window> w = std::move(it->second);
    windows.erase(it);
    if (w->window != nullptr) {
      GtkWidget* widget = w->window;
      w->window = nullptr;
      // Handlers are matched by their data pointer, this Window, and go before the destruction: w
      // is freed when this method returns, and a later signal would reach freed memory.
      g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           w.get());
      g_signal_handlers_disconnect_matched(webkit_web_view_get_user_content_manager(w->view),
                                           G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, w.get());
      g_object_set_data(G_OBJECT(w->view), "kovalin-impl", nullptr);
      gtk_widget_destroy(widget);
    }
  }

  // Settles the promise the page holds for id by evaluating a script in its window, for example
  // window.__KOVALIN__.answer(7, false, "no such file"); when call 7 fails. It may run on a
  // command's thread, since eval() only posts. If the window has gone by then, the script is
  // dropped.
  void answer_page(const std::string& label, uint64_t id, const Result<json::Value>& answer) {
    std::string script = "window.__KOVALIN__.answer(" + std::to_string(id) + ", ";
    if (answer) {
      script += "true, " + json::to_text(*answer) + ");";
    } else {
      std::string quoted;
      json::append_quoted(quoted, answer.error());
      script += "false, " + quoted + ");";
    }
    self->eval(label, std::move(script));
  }

  // Compares prefixes that end in the colon, so a host without a port does not match; a null
  // address counts as foreign.
  static bool is_own_page(const char* uri) {
    if (uri == nullptr) return false;
    const std::string_view u = uri;
    return u.starts_with("http://127.0.0.1:") || u.starts_with("http://localhost:");
  }

  /// A command message from a page: run it away from the loop.
  void on_command(const std::string& label, const char* page_uri, const std::string& message) {
    auto call = json::parse(message);
    const json::Value* id = call ? call->find("id") : nullptr;
    const json::Value* cmd = call ? call->find("cmd") : nullptr;
    // Without a numeric id there is no promise to settle, and without a name no command to run, so
    // such a message is only logged.
    if (id == nullptr || id->as_u64() == nullptr || cmd == nullptr ||
        cmd->as_string() == nullptr) {
      log()->warn("unreadable command message from {}", label);
      return;
    }
    if (!is_own_page(page_uri)) {
      log()->warn("command {} refused for the page {}", *cmd->as_string(),
                  page_uri == nullptr ? "" : page_uri);
      answer_page(label, *id->as_u64(), fail(std::string(kCommandRefused)));
      return;
    }
    const json::Value* args = call->find("args");
    const uint64_t call_id = *id->as_u64();
    try {
      // A slow command on the main thread would stop the windows from redrawing and the queue from
      // moving. The lambda takes copies, because id, cmd and args point into call, which is gone
      // when this method returns.
      std::thread([this, label, id = call_id, name = *cmd->as_string(),
                   args = args == nullptr ? json::Value() : *args] {
        Result<json::Value> answer = fail(std::string("command failed"));
        app_logging::run_guarded([&] { answer = answer_command(*self, builder, name, args); });
        answer_page(label, id, answer);
      }).detach();
    } catch (const std::system_error& e) {
      answer_page(label, call_id, fail(std::string("command thread: ") + e.what()));
    }
  }

  static void on_command_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                 gpointer data) {
    // data is the Window given when the signal was connected. The page address is taken from the
    // view and not from the message, as a page can write anything into its message.
    auto* w = static_cast<Window*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->view), "kovalin-impl"));
    if (impl == nullptr) return;
    impl->on_command(w->label, webkit_web_view_get_uri(w->view),
                     js_to_string(webkit_javascript_result_get_js_value(result)));
  }

  static void on_open_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->view), "kovalin-impl"));
    if (impl == nullptr) return;
    const std::string url = js_to_string(webkit_javascript_result_get_js_value(result));
    // The page script filters the same four schemes, but a page can post to this handler directly,
    // so the check is repeated here.
    const bool allowed = url.starts_with("http://") || url.starts_with("https://") ||
                         url.starts_with("mailto:") || url.starts_with("tel:");
    if (!allowed) return;
    if (auto opened = impl->desktop.open(url); !opened) {
      log()->warn("could not open {}: {}", url, opened.error());
    }
  }

  /// The user closed a window: `main` ends the application.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(w->view), "kovalin-impl"));
    if (impl == nullptr) return FALSE;
    if (w->is_main) {
      // The main window is not destroyed here: stop() lets queued work finish, and run() removes
      // the windows afterwards. TRUE keeps GTK from destroying it on its own.
      impl->stop(0);
      return TRUE;
    }
    // Frees w, which must not be used after this call; the widget is already destroyed, so TRUE
    // again holds GTK back.
    impl->remove(w->label);
    return TRUE;
  }

  Result<void> create(const WindowConfig& c) {
    if (c.label.empty()) return fail(std::string("a window needs a label"));
    if (windows.contains(c.label)) return fail("a window labelled " + c.label + " already exists");

    auto w = std::make_unique<Window>();
    w->label = c.label;
    w->is_main = c.label == kMainLabel;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handlers are registered and before the page loads, so no message
    // arrives without a receiver. The raw pointer stays valid when w moves into the map, since
    // only the unique_ptr moves.
    g_signal_connect(content, "script-message-received::kovalin", G_CALLBACK(on_command_message),
                     w.get());
    g_signal_connect(content, "script-message-received::kovalinOpen", G_CALLBACK(on_open_message),
                     w.get());
    webkit_user_content_manager_register_script_message_handler(content, kCommandHandler);
    webkit_user_content_manager_register_script_message_handler(content, kOpenHandler);

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                           "user-content-manager", content, nullptr));
    g_object_unref(content);
    // Must be set before the first load, because the callbacks do nothing without it.
    g_object_set_data(G_OBJECT(w->view), "kovalin-impl", this);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, c.title.c_str());
    gtk_window_set_default_size(win, static_cast<gint>(c.width), static_cast<gint>(c.height));
    // GTK sizes a window that cannot be resized by what its content asks for and not by the
    // default size, so the size is also requested; otherwise an 800 x 600 window would shrink.
    if (!c.resizable) {
      gtk_widget_set_size_request(w->window, static_cast<gint>(c.width),
                                  static_cast<gint>(c.height));
    }
    gtk_window_set_resizable(win, c.resizable);
    gtk_window_set_decorated(win, c.decorated);
    gtk_window_set_deletable(win, c.closable);
    gtk_window_set_keep_above(win, c.always_on_top);
    // GTK has no separate switches for the two buttons. The dialog hint asks the window manager to
    // leave both out, so it is used only when both are off.
    if (!c.minimizable && !c.maximizable) {
      gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
    }
    if (c.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (c.maximized) gtk_window_maximize(win);
    // The container takes over the view's floating reference, so destroying the window destroys
    // the view with it.
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());

    if (!c.url.empty()) webkit_web_view_load_uri(w->view, c.url.c_str());
    if (c.visible) gtk_widget_show(w->window);

    {
      std::lock_guard lock(labels_mutex);
      labels.insert(c.label);
    }
    windows.emplace(c.label, std::move(w));
    return {};
  }
};

// Unlike gtk_init(), the check returns false when no display can be opened instead of ending the
// process, which leaves the next step to the caller.
bool init() {
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

DesktopApp::DesktopApp(Config config, platform::shell::Shell& desktop)
    : impl_(std::make_unique<Impl>(std::move(config), desktop)) {
  impl_->self = this;
}

DesktopApp::~DesktopApp() = default;

Result<int> DesktopApp::run(Builder builder) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.loop_mutex);
    if (m.ran) return fail(std::string("the shell's loop has already run"));
    m.ran = true;
    m.running = true;
    // create_window() refuses callers that on_main_thread() does not recognise, so the thread and
    // the running flag are set before the first window is made.
    m.loop_thread = std::this_thread::get_id();
  }
  m.builder = builder;
  const auto leave = [&m] {
    std::lock_guard lock(m.loop_mutex);
    m.running = false;
    m.queue.clear();
  };
  for (const auto& w : m.config.windows) {
    if (auto made = create_window(w); !made) {
      leave();
      return fail(std::move(made.error()));
    }
  }
  if (builder.setup) {
    Result<void> set_up = fail(std::string("setup step failed"));
    if (!app_logging::run_guarded([&] { set_up = builder.setup(*this); })) {
      leave();
      return fail(std::string("setup step failed"));
    }
    if (!set_up) {
      leave();
      return fail(std::move(set_up.error()));
    }
  }
  bool run_loop = true;
  {
    std::lock_guard lock(m.loop_mutex);
    // Work posted before the loop ran (by the setup step's threads) waits
    // for it.
    if (!m.drain_scheduled) {
      m.drain_scheduled = true;
      g_idle_add(&Impl::drain, &m);
    }
    // If the setup step called exit(0) and left nothing queued, gtk_main() is skipped. With work
    // still queued the loop is entered, and drain() quits it once that work is done.
    run_loop = !(m.exit_code && m.queue.empty());
  }
  if (run_loop) gtk_main();
  int code = 0;
  {
    std::lock_guard lock(m.loop_mutex);
    m.running = false;
    m.queue.clear();
    code = m.exit_code.value_or(0);
  }
  // Windows go while GTK still runs; nothing is carried out any more.
  std::vector<std::string> labels;
  for (const auto& [label, w] : m.windows) labels.push_back(label);
  for (const auto& label : labels) m.remove(label);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return code;
}

void DesktopApp::quit(int code) {
  impl_->stop(code);
}

// Evaluates on the main thread and reports there too. The C callback carries only one pointer, so
// done moves to the heap; the callback's unique_ptr takes it back and frees it on success and on
// failure.
void DesktopApp::evaluate(std::string_view label, std::string script,
                          std::function<void(Result<std::string>)> done) {
  post([this, label = std::string(label), script = std::move(script),
        done = std::move(done)]() mutable {
    Impl::Window* w = impl_->find(label);
    if (w == nullptr) {
      done(fail("no window labelled " + label));
      return;
    }
    using Done = std::function<void(Result<std::string>)>;
    auto* holder = new Done(std::move(done));
    webkit_web_view_evaluate_javascript(
        w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> finish(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            (*finish)(fail(error_text(error)));
            return;
          }
          std::string text = js_to_string(value);
          g_object_unref(value);
          (*finish)(std::move(text));
        },
        holder);
  });
}

// Captures the visible part of the page, not its full length, and writes the PNG on the main
// thread. done gets an error for an unknown label, a failed capture or a failed write.
void DesktopApp::snapshot(std::string_view label, fs::path png,
                          std::function<void(Result<void>)> done) {
  post([this, label = std::string(label), png = std::move(png), done = std::move(done)]() mutable {
    Impl::Window* w = impl_->find(label);
    if (w == nullptr) {
      done(fail("no window labelled " + label));
      return;
    }
    struct Pending {
      fs::path png;
      std::function<void(Result<void>)> done;
    };
    auto* pending = new Pending{std::move(png), std::move(done)};
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (surface == nullptr) {
            p->done(fail(error_text(error)));
            return;
          }
          const cairo_status_t status = cairo_surface_write_to_png(surface, p->png.c_str());
          cairo_surface_destroy(surface);
          if (status != CAIRO_STATUS_SUCCESS) {
            p->done(fail(std::string(cairo_status_to_string(status))));
            return;
          }
          p->done({});
        },
        pending);
  });
}

// Reflects what the loop has carried out: just after close() this can still be true until the
// posted removal has run.
bool DesktopApp::has_window(std::string_view label) const {
  std::lock_guard lock(impl_->labels_mutex);
  return impl_->labels.contains(label);
}

Result<void> DesktopApp::create_window(const WindowConfig& config) {
  if (!on_main_thread()) return fail(std::string("windows are made on the main thread"));
  return impl_->create(config);
}

void DesktopApp::set_icon(std::string_view label, Icon icon) {
  post([this, label = std::string(label), icon = std::move(icon)] {
    Impl::Window* w = impl_->find(label);
    // Requires four bytes per pixel: 256 x 256 needs 262144 bytes, in rows of 1024. size_t widens
    // the product first; in 32 bits 65536 x 65536 x 4 would wrap to 0 and let a short buffer pass.
    if (w == nullptr || icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() < size_t{icon.width} * icon.height * 4) {
      return;
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(GTK_WINDOW(w->window), pixbuf);
    g_object_unref(pixbuf);
  });
}

void DesktopApp::navigate(std::string_view label, std::string url) {
  post([this, label = std::string(label), url = std::move(url)] {
    if (Impl::Window* w = impl_->find(label)) webkit_web_view_load_uri(w->view, url.c_str());
  });
}

void DesktopApp::show(std::string_view label) {
  post([this, label = std::string(label)] {
    if (Impl::Window* w = impl_->find(label)) gtk_widget_show(w->window);
  });
}

void DesktopApp::hide(std::string_view label) {
  post([this, label = std::string(label)] {
    if (Impl::Window* w = impl_->find(label)) gtk_widget_hide(w->window);
  });
}

void DesktopApp::focus(std::string_view label) {
  post([this, label = std::string(label)] {
    if (Impl::Window* w = impl_->find(label)) {
      // Presenting raises the window, and shows it if it was hidden; the view then takes the focus
      // so that keys go to the page.
      gtk_window_present(GTK_WINDOW(w->window));
      gtk_widget_grab_focus(GTK_WIDGET(w->view));
    }
  });
}

void DesktopApp::close(std::string_view label) {
  post([this, label = std::string(label)] { impl_->remove(label); });
}

void DesktopApp::eval(std::string_view label, std::string script) {
  post([this, label = std::string(label), script = std::move(script)] {
    if (Impl::Window* w = impl_->find(label)) {
      webkit_web_view_evaluate_javascript(w->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

void DesktopApp::post(std::function<void()> work) {
  impl_->post(std::move(work));
}

bool DesktopApp::on_main_thread() const {
  std::lock_guard lock(impl_->loop_mutex);
  return impl_->running && impl_->loop_thread == std::this_thread::get_id();
}

std::optional<fs::path> DesktopApp::documents_dir() const {
  return impl_->desktop.documents_dir();
}
std::optional<fs::path> DesktopApp::local_data_dir() const {
  return impl_->desktop.local_data_dir();
}
std::optional<fs::path> DesktopApp::app_local_data_dir() const {
  return impl_->desktop.app_local_data_dir();
}
std::optional<fs::path> DesktopApp::app_data_dir() const {
  return impl_->desktop.app_data_dir();
}
std::optional<fs::path> DesktopApp::executable_path() const {
  return impl_->desktop.executable_path();
}

namespace {

/// Runs `work` on the main thread and waits for its value; at once when
/// already there. Nothing when the loop no longer runs.
template <class T>
std::optional<T> on_loop(DesktopApp& app, std::function<T()> work) {
  // Posting to its own thread and waiting would block the loop that has to run the work.
  if (app.on_main_thread()) return work();
  // Shared, because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  app.post([promise, work = std::move(work)] { promise->set_value(work()); });
  // A loop that ended drops the work and with it the promise.
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

// Picks the first visible toplevel, or null when none is shown. Only the list is freed; its
// widgets are not owned here.
GtkWindow* parent_window() {
  GList* top = gtk_window_list_toplevels();
  GtkWindow* parent = nullptr;
  for (GList* l = top; l != nullptr; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      parent = GTK_WINDOW(l->data);
      break;
    }
  }
  g_list_free(top);
  return parent;
}

// Main thread only: runs the chooser in a nested loop and returns when it closes. Cancelling, or a
// choice without a local file name, gives nullopt.
std::optional<std::string> run_chooser(GtkFileChooserAction action, const std::string& title,
                                       const char* accept,
                                       const std::function<void(GtkFileChooser*)>& prepare) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent_window(), action,
                                                  "キャンセル", GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  prepare(GTK_FILE_CHOOSER(dialog));
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::string(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace

Result<std::optional<std::string>> DesktopApp::save_file_dialog(
    const platform::shell::SaveDialogRequest& req) {
  // on_loop puts an optional of its own around the chooser's. The inner empty one means the user
  // cancelled, and that is returned as a success.
  auto chosen = on_loop<std::optional<std::string>>(*this, [req] {
    return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, req.title, "保存", [&](GtkFileChooser* c) {
      gtk_file_chooser_set_do_overwrite_confirmation(c, TRUE);
      if (req.start_dir) gtk_file_chooser_set_current_folder(c, req.start_dir->c_str());
      gtk_file_chooser_set_current_name(c, req.suggested_name.c_str());
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, req.filter_name.c_str());
      // The extension is expected without its dot: "csv" becomes *.csv.
      gtk_file_filter_add_pattern(filter, ("*." + req.filter_extension).c_str());
      gtk_file_chooser_add_filter(c, filter);
    });
  });
  if (!chosen) return fail(std::string("ファイル選択ダイアログを表示できません"));
  return std::move(*chosen);
}

Result<std::optional<std::string>> DesktopApp::pick_folder_dialog(
    const platform::shell::FolderDialogRequest& req) {
  auto chosen = on_loop<std::optional<std::string>>(*this, [req] {
    return run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, req.title, "選択",
                       [&](GtkFileChooser* c) {
                         if (req.start_dir) {
                           gtk_file_chooser_set_current_folder(c, req.start_dir->c_str());
                         }
                       });
  });
  if (!chosen) return fail(std::string("フォルダ選択ダイアログを表示できません"));
  return std::move(*chosen);
}

Result<void> DesktopApp::open(std::string_view target) {
  return impl_->desktop.open(target);
}

void DesktopApp::message_box(std::string_view title, std::string_view message) {
  // The caller waits until the box is closed. The value true carries no meaning; on_loop needs a
  // result type.
  on_loop<bool>(*this, [title = std::string(title), message = std::string(message)] {
    // The message goes through "%s", so a percent sign in it is shown as text and not read as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(parent_window(), GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return true;
  });
}

void DesktopApp::exit(int code) {
  bool running = false;
  bool on_loop_thread = false;
  {
    std::lock_guard lock(impl_->loop_mutex);
    running = impl_->running;
    on_loop_thread = running && impl_->loop_thread == std::this_thread::get_id();
  }
  if (!running) {
    if (const auto fallback = spdlog::default_logger()) fallback->flush();
    std::exit(code);
  }
  quit(code);
  // The loop's own thread has to return so that the queue can finish; other threads wait below
  // until the process ends.
  if (on_loop_thread) return;
  std::mutex never;
  std::unique_lock lock(never);
  std::condition_variable forever;
  forever.wait(lock, [] { return false; });
}

void DesktopApp::restart() {
  impl_->desktop.restart();
}

Result<int> run(Config config, Builder builder) {
  DesktopApp app(std::move(config));
  return app.run(std::move(builder));
}

}  // namespace kovalin::shell::desktop
