// The WebKitGTK backend of the toolkit: GTK 3 windows with a WebKitWebView,
// persistent or ephemeral web storage, and the loopback page server.
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "toolkit/gtk_window.hpp"
#include "toolkit/toolkit.hpp"

namespace paneshell::toolkit {
namespace fs = std::filesystem;

namespace gtk {
namespace {

constexpr const char* ENGINE = "webkitgtk";

template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

GObjectPtr<WebKitWebContext> make_context(const StartSettings& settings) {
  GObjectPtr<WebKitWebsiteDataManager> data;
  // Private mode wins over a given storage path, and an empty path means ephemeral storage as
  // well.
  if (settings.private_mode || settings.storage_path.empty()) {
    data.reset(webkit_website_data_manager_new_ephemeral());
  } else {
    const fs::path root = settings.storage_path;
    const std::string data_dir = (root / "data").string();
    const std::string cache_dir = (root / "cache").string();
    data.reset(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                               "base-cache-directory", cache_dir.c_str(), nullptr));
    const std::string cookies = (root / "cookies.sqlite").string();
    // Cookies need a call of their own: WebKitGTK keeps them in memory unless persistent storage
    // is set, whatever the base directories are.
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  // The context takes its own reference to the data manager, so data may drop its one on return.
  return GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data.get()));
}

// The end of the session closes every window as the user would; the signal
// reaches the loop through GLib's own pipe, not inside a signal handler.
gboolean end_of_session(gpointer windows) {
  for (const auto& window : *static_cast<std::vector<std::shared_ptr<GtkWebWindow>>*>(windows)) {
    if (!window->is_open()) continue;
    if (auto* native = static_cast<GtkWidget*>(window->native_handle())) {
      gtk_window_close(GTK_WINDOW(native));
    }
  }
  return G_SOURCE_CONTINUE;
}

class SessionEnd {
 public:
  explicit SessionEnd(std::vector<std::shared_ptr<GtkWebWindow>>& windows) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
      sources_.push_back(g_unix_signal_add(signal, &end_of_session, &windows));
  }
  ~SessionEnd() {
    // The signals get their usual effect again.
    for (guint source : sources_) g_source_remove(source);
  }
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

 private:
  std::vector<guint> sources_;
};

class GtkToolkit final : public Toolkit {
 public:
  GtkToolkit() : runtime_(std::make_shared<GtkRuntime>()) {
    // The constructing thread becomes the UI thread; start() refuses others, and windows compare
    // against it to tell whether they may run work in place.
    runtime_->ui_thread = std::this_thread::get_id();
  }

  ~GtkToolkit() override {
    // Threads first: their tasks may still refer to windows.
    runtime_->window_gone = nullptr;
  }

  std::shared_ptr<Window> create_window(WindowSettings settings) override {
    auto window = std::make_shared<GtkWebWindow>(std::move(settings), runtime_);
    windows_.push_back(window);
    return window;
  }

  void start(const StartSettings& settings) override {
    if (std::this_thread::get_id() != runtime_->ui_thread) {
      throw std::logic_error("the GUI loop must run on the thread that loaded the toolkit");
    }
    auto windows = std::move(windows_);
    windows_.clear();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int open = 0;
    runtime_->window_gone = [&open, loop] {
      if (--open == 0) g_main_loop_quit(loop);
    };
    std::exception_ptr failure;
    try {
      if (!settings.gui.empty() && settings.gui != ENGINE) {
        throw ToolkitUnavailable("the web-view engine " + settings.gui +
                                 " is not available; this build has " + ENGINE);
      }
      auto context = make_context(settings);
      for (auto& window : windows) {
        ++open;
        window->realize(context.get(), settings);
      }
      if (open > 0) {
        const SessionEnd session_end(windows);
        g_main_loop_run(loop);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Whatever ended the loop, every window is now gone for its callers.
    for (auto& window : windows) window->shut();
    runtime_->window_gone = nullptr;
    g_main_loop_unref(loop);
    runtime_->events.drain();  // closed handlers have run when start() returns
    runtime_->calls.drain();   // and no operation of js_api is still running
    if (failure) std::rethrow_exception(failure);
  }

 private:
  std::shared_ptr<GtkRuntime> runtime_;
  std::vector<std::shared_ptr<GtkWebWindow>> windows_;
};

}  // namespace
}  // namespace gtk

std::unique_ptr<Toolkit> load_toolkit() {
  // An X server that is busy can refuse a connection for a moment (connect()
  // answers EAGAIN while its queue of new clients is full), so a display that
  // is named gets a few more tries before the program gives up; without one
  // there is nothing to wait for.
  const bool named = g_getenv("DISPLAY") != nullptr || g_getenv("WAYLAND_DISPLAY") != nullptr;
  for (int tries = named ? 10 : 1; !gtk_init_check(nullptr, nullptr);) {
    if (--tries == 0) {
      throw ToolkitUnavailable("GTK cannot open a display; the web view needs a graphical session");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::make_unique<gtk::GtkToolkit>();
}

}  // namespace paneshell::toolkit
