// The WebKitGTK window's own keys, and zoom: the browser's keys act only while
// debugging, as on WebView2. Real window, synthesized key events.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/toolkit.hpp"

namespace fs = std::filesystem;
using paneshell::toolkit::json;

namespace {

// What the page reports, for the test thread to count.
class Log {
 public:
  // Page calls add entries on a toolkit thread while the driver thread polls count(), so both take
  // the lock.
  void add(const std::string& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  int count(const std::string& entry) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : entries_) n += e == entry;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

class GtkWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, with base_ empty.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("gtk_keys_" + std::to_string(rd()));
    fs::create_directories(base_ / "site");
  }
  void TearDown() override {
    // The toolkit goes first, since its storage lies under the directory removed next.
    kit_.reset();
    if (!base_.empty()) fs::remove_all(base_);
  }
  fs::path page(const std::string& script) {
    fs::path file = base_ / "site" / "index.html";
    // The stream is a temporary, so the file is flushed and closed before the path is returned.
    // Each call overwrites the page of the call before.
    std::ofstream(file) << "<!doctype html><meta charset=utf-8><body><script>" << script
                        << "</script></body>";
    return file;
  }
  paneshell::toolkit::WindowSettings settings(const fs::path& page_file,
                                              paneshell::toolkit::JsApi api = {}) {
    paneshell::toolkit::WindowSettings s;
    s.title = "toolkit test";
    s.page = page_file.string();
    s.js_api = std::move(api);
    s.width = 400;
    s.height = 300;
    return s;
  }
  paneshell::toolkit::StartSettings start_settings() {
    paneshell::toolkit::StartSettings s;
    s.gui = "webkitgtk";
    s.private_mode = true;
    s.storage_path = (base_ / "storage").string();
    s.http_server = true;
    return s;
  }
  static void close(paneshell::toolkit::Window& window) {
    // GTK widgets may be touched on the UI thread alone, and the driver calls this from a thread
    // of its own.
    window.run_on_ui_thread(
        [&] { gtk_widget_destroy(static_cast<GtkWidget*>(window.native_handle())); });
  }

  fs::path base_;
  std::unique_ptr<paneshell::toolkit::Toolkit> kit_;
};

// A key pressed and released as the user does it, delivered to `widget`. UI thread.
void press_key(GtkWidget* widget, guint keyval, guint state = 0) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = state;
    GdkKeymapKey* keys = nullptr;
    gint found = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                          &found) &&
        found > 0) {
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
}

// F5 reloads the page only while debugging, as on WebView2, whose own keys
// are off otherwise; without debugging the page gets the key and stays.
TEST_F(GtkWindowTest, TheBrowsersKeysActOnlyWhileDebugging) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debugging" : "not debugging");
    kit_ = paneshell::toolkit::load_toolkit();
    Log keys;
    paneshell::toolkit::JsApi api{{"key", [&](const json& args) {
                                     keys.add(args.at(0).get<std::string>());
                                     return json();
                                   }}};
    auto window = kit_->create_window(settings(
        page("addEventListener('keydown', function (e) { __host_call('key', [e.key]); });"), api));
    // The handler and the driver take this pointer by value; it stays valid because the window
    // outlives the join below.
    paneshell::toolkit::Window* w = window.get();
    std::atomic<int> loads{0};
    std::thread driver;
    window->on_loaded([&, w] {
      // With debugging on, F5 brings a second load. Starting a driver for that one too would
      // assign to a thread that is still joinable, which ends the program.
      if (++loads != 1) return;
      // The keys are sent from a separate thread so that this handler can return while the driver
      // waits for the page.
      driver = std::thread([&, w] {
        w->run_on_ui_thread([&] {
          GtkWidget* view = gtk_bin_get_child(GTK_BIN(w->native_handle()));
          press_key(view, GDK_KEY_F5);
          // The x marks the end of the input: it is sent after F5, so once the page reports it
          // without debugging, F5 has had its turn. With debugging it may reach the old page or
          // the new one, so its count is not checked.
          press_key(view, GDK_KEY_x);
        });
        // The page has taken the keys, or has been loaded again.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (loads < 2 && keys.count("x") == 0 && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Leaves time for a reload that is still under way when x is reported, and for one that
        // should not come, before the window closes and the counts are read.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        close(*w);
      });
    });
    auto start = start_settings();
    start.debug = debug;
    kit_->start(start);
    // If the page never loaded there is no driver, and join() on an empty thread throws. A driver
    // left unjoined would end the program when it goes out of scope.
    if (driver.joinable()) driver.join();
    // Either the browser takes F5, giving two loads and no report, or the page does, giving one
    // load and one report.
    EXPECT_EQ(loads.load(), debug ? 2 : 1);
    EXPECT_EQ(keys.count("F5"), debug ? 0 : 1);
  }
}

// The wheel turned one notch up with Ctrl held, delivered to `widget`. UI thread.
void ctrl_wheel_up(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkEvent* event = gdk_event_new(GDK_SCROLL);
  event->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->scroll.send_event = TRUE;
  event->scroll.time = GDK_CURRENT_TIME;
  event->scroll.x = 50;
  event->scroll.y = 50;
  event->scroll.state = GDK_CONTROL_MASK;
  event->scroll.direction = GDK_SCROLL_UP;
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
  gtk_widget_event(widget, event);
  gdk_event_free(event);
}

// Ctrl with the mouse wheel, or with +, zooms the page only while debugging,
// as on WebView2.
TEST_F(GtkWindowTest, ZoomOnlyWhileDebugging) {
  struct Case {
    const char* name;
    bool debug;
    bool wheel;  // else Ctrl and +
  };
  const Case cases[] = {
      {"the wheel, not debugging", false, true},
      {"the wheel, debugging", true, true},
      {"Ctrl and +, not debugging", false, false},
      {"Ctrl and +, debugging", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit_ = paneshell::toolkit::load_toolkit();
    auto window = kit_->create_window(settings(page("")));
    paneshell::toolkit::Window* w = window.get();
    std::atomic<double> level{0};
    std::atomic<int> loads{0};
    std::thread driver;
    window->on_loaded([&, w] {
      if (++loads != 1) return;
      driver = std::thread([&, w] {
        w->run_on_ui_thread([&] {
          GtkWidget* view = gtk_bin_get_child(GTK_BIN(w->native_handle()));
          if (c.wheel) {
            ctrl_wheel_up(view);
          } else {
            press_key(view, GDK_KEY_plus, GDK_CONTROL_MASK);
          }
          level = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view));
        });
        close(*w);
      });
    });
    auto start = start_settings();
    start.debug = c.debug;
    kit_->start(start);
    if (driver.joinable()) driver.join();
    if (c.debug) {
      EXPECT_GT(level.load(), 1.0);
    } else {
      EXPECT_EQ(level.load(), 1.0);
    }
  }
}

}  // namespace
