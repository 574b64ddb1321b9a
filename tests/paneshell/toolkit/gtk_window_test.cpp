// The WebKitGTK backend in a real window: events, script evaluation from every
// kind of thread, the call channel and its origin check.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/toolkit.hpp"

namespace fs = std::filesystem;
using paneshell::toolkit::json;

namespace {

// Collects what the page and the handlers report, for the test thread to wait on.
class Log {
 public:
  void add(const std::string& entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(entry);
    }
    changed_.notify_all();
  }
  bool wait_for(const std::string& entry, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : entries_)
        if (e == entry) return true;
      return false;
    });
  }
  int count(const std::string& entry) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : entries_) n += e == entry;
    return n;
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

class GtkWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("gtk_window_" + std::to_string(rd()));
    fs::create_directories(base_ / "site");
    kit_ = paneshell::toolkit::load_toolkit();
  }
  void TearDown() override {
    kit_.reset();
    if (!base_.empty()) fs::remove_all(base_);
  }
  fs::path page(const std::string& script) {
    fs::path file = base_ / "site" / "index.html";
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
    s.min_size = {200, 150};
    s.background_color = "#0a1017";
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
  // Closes the window from a toolkit thread, as a user would.
  static void close(paneshell::toolkit::Window& window) {
    window.run_on_ui_thread(
        [&] { gtk_widget_destroy(static_cast<GtkWidget*>(window.native_handle())); });
  }

  fs::path base_;
  std::unique_ptr<paneshell::toolkit::Toolkit> kit_;
  Log log_;
};

TEST_F(GtkWindowTest, LoadedComesAfterEveryLoadAndMayEvaluateScripts) {
  auto window = kit_->create_window(settings(
      page("document.title = 'loads:' + (sessionStorage.n = (+sessionStorage.n || 0) + 1);")));
  paneshell::toolkit::Window* w = window.get();
  std::atomic<int> loads{0};
  std::thread::id ui = std::this_thread::get_id();
  window->on_loaded([&, w] {
    EXPECT_NE(std::this_thread::get_id(), ui);
    int n = ++loads;
    w->evaluate_js("window.__seen = " + std::to_string(n));
    // A script that throws is reported as such.
    EXPECT_THROW(w->evaluate_js("throw new Error('boom')"), paneshell::toolkit::ScriptError);
    // The UI thread evaluating a script itself must not wait on itself.
    w->run_on_ui_thread([&] { w->evaluate_js("window.__nested = 1"); });
    if (n == 1) {
      w->evaluate_js("location.reload()");
    } else {
      close(*w);
    }
  });
  std::atomic<int> closed{0};
  window->on_closed([&] { ++closed; });
  window->on_closed([&] { ++closed; });  // a second subscription adds, not replaces
  kit_->start(start_settings());
  EXPECT_EQ(loads.load(), 2);
  EXPECT_EQ(closed.load(), 2);
  EXPECT_THROW(window->evaluate_js("1"), paneshell::toolkit::WindowClosed);
  EXPECT_THROW(window->run_on_ui_thread([] {}), paneshell::toolkit::WindowClosed);
}

TEST_F(GtkWindowTest, PageCallsRunOffTheUiThreadAndSettleTheirPromises) {
  std::thread::id ui = std::this_thread::get_id();
  std::shared_ptr<paneshell::toolkit::Window> window;
  paneshell::toolkit::JsApi api{
      {"echo",
       [&](const json& args) {
         EXPECT_NE(std::this_thread::get_id(), ui);
         return args;
       }},
      {"fail", [](const json&) -> json { throw std::runtime_error("refused \u062e"); }},
      {"nothing", [](const json&) { return json(); }},
      {"report",
       [&](const json& args) {
         log_.add(args.at(0).get<std::string>());
         return json();
       }},
  };
  const char* script = R"js(
    function report(text) { return __host_call('report', [text]); }
    (async function () {
      var echoed = await __host_call('echo', [1, 'سلام', {a: [true, null]}]);
      await report('echo:' + JSON.stringify(echoed));
      try { await __host_call('fail', []); } catch (e) { await report('fail:' + e.message); }
      await report('nothing:' + JSON.stringify(await __host_call('nothing', [])));
      try { await __host_call('missing', []); } catch (e) { await report('missing'); }
      // A lone surrogate cannot cross as text: the call still settles, and says why.
      try { await __host_call('echo', [6, 'a\ud800b']); await report('surrogate:answered'); }
      catch (e) { await report('surrogate:' + e.message); }
      await report('done');
    })();
  )js";
  window = kit_->create_window(settings(page(script), api));
  paneshell::toolkit::Window* w = window.get();
  std::thread closer([&] {
    EXPECT_TRUE(log_.wait_for("done"));
    close(*w);
  });
  kit_->start(start_settings());
  closer.join();
  EXPECT_EQ(log_.count("echo:[1,\"سلام\",{\"a\":[true,null]}]"), 1);
  EXPECT_EQ(log_.count("fail:refused \u062e"), 1);
  EXPECT_EQ(log_.count("nothing:null"), 1);
  EXPECT_EQ(log_.count("missing"), 1);
  int surrogate = 0;
  for (const auto& entry : log_.all()) {
    if (entry.rfind("surrogate:", 0) != 0) continue;
    ++surrogate;
    EXPECT_NE(entry.find("call could not be read: "), std::string::npos) << entry;
    EXPECT_NE(entry.find("invalid string: surrogate"), std::string::npos) << entry;
  }
  EXPECT_EQ(surrogate, 1);
}

TEST_F(GtkWindowTest, CallsReachTheirOperationInThePagesOrder) {
  // Each round sends its calls in one page task. The operation checks its
  // arguments for a moment of varying length, as the bridge does before it
  // queues, and then notes the call: the order it notes is the order in which
  // calls would reach the bridge's pool.
  constexpr int ROUNDS = 5;
  constexpr int CALLS = 200;
  std::mutex mutex;
  std::vector<int> entered;
  paneshell::toolkit::JsApi api{
      {"request",
       [&](const json& args) {
         const int id = args.at(0).get<int>();
         std::this_thread::sleep_for(std::chrono::microseconds(id % 7 * 10));
         std::lock_guard lock(mutex);
         entered.push_back(id);
         return json();
       }},
      {"report",
       [&](const json& args) {
         log_.add(args.at(0).get<std::string>());
         return json();
       }},
  };
  const std::string script =
      "var ROUNDS = " + std::to_string(ROUNDS) + ", CALLS = " + std::to_string(CALLS) + R"js(;
    (async function () {
      for (var round = 0; round < ROUNDS; ++round) {
        var calls = [];
        for (var i = 1; i <= CALLS; ++i)
          calls.push(__host_call('request', [round * CALLS + i, {op: 'echo', value: i}]));
        await Promise.all(calls);
      }
      await __host_call('report', ['done']);
    })();
  )js";
  auto window = kit_->create_window(settings(page(script), api));
  paneshell::toolkit::Window* w = window.get();
  std::thread closer([&] {
    EXPECT_TRUE(log_.wait_for("done"));
    close(*w);
  });
  kit_->start(start_settings());
  closer.join();
  std::lock_guard lock(mutex);
  ASSERT_EQ(entered.size(), static_cast<std::size_t>(ROUNDS * CALLS));
  int out_of_place = 0, first = 0;
  for (std::size_t i = 0; i < entered.size(); ++i) {
    if (entered[i] == static_cast<int>(i) + 1) continue;
    if (out_of_place++ == 0) first = entered[i];
  }
  EXPECT_EQ(out_of_place, 0) << "first out of place: call " << first;
}

TEST_F(GtkWindowTest, PagesOfAnotherOriginGetNoAnswer) {
  // A second loopback site; the window is led there and its page tries the channel.
  httplib::Server other;
  // One request per connection, as the page server answers: a zero keep-alive
  // time would drop a request that reaches the socket late after its connect.
  other.set_keep_alive_max_count(1);
  other.set_keep_alive_timeout(1);
  int other_port = other.bind_to_any_port("127.0.0.1");
  other.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<script>__host_call('report', ['foreign']).then(function(){"
        "document.title='answered'});document.title='foreign loaded';</script>",
        "text/html");
  });
  std::thread serving([&] { other.listen_after_bind(); });

  paneshell::toolkit::JsApi api{{"report", [&](const json& args) {
                                   log_.add(args.at(0).get<std::string>());
                                   return json();
                                 }}};
  const std::string target = "http://127.0.0.1:" + std::to_string(other_port) + "/";
  auto window =
      kit_->create_window(settings(page("__host_call('report', ['own']).then(function () {"
                                        "location.href = '" +
                                        target + "'; });"),
                                   api));
  paneshell::toolkit::Window* w = window.get();
  std::thread closer([&] {
    EXPECT_TRUE(log_.wait_for("own"));
    // The foreign page loads (it gets no loaded event) and runs its script;
    // give a stray call time to arrive before looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    log_.add("second load");
    close(*w);
  });
  kit_->start(start_settings());
  closer.join();
  other.stop();
  serving.join();
  EXPECT_EQ(log_.count("own"), 1);
  EXPECT_EQ(log_.count("foreign"), 0);
  EXPECT_EQ(log_.count("second load"), 1);
}

TEST_F(GtkWindowTest, APageOfAnotherOriginCannotCallWhileTheWindowGoesBack) {
  // The window goes to a foreign page and back, three times, each time back by
  // another way: through the history, through a redirect of the foreign
  // server, and by a plain link. The foreign page calls all the time it is
  // there: from timers, and in bursts as it is left (pagehide and unload run
  // once the way back is under way, before our page takes over).
  httplib::Server other;
  // One request per connection, as the page server answers: a zero keep-alive
  // time would drop a request that reaches the socket late after its connect.
  other.set_keep_alive_max_count(1);
  other.set_keep_alive_timeout(1);
  const int other_port = other.bind_to_any_port("127.0.0.1");
  other.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"html(<!doctype html><body><script>
      var q = new URLSearchParams(location.search), back = q.get('back'), way = q.get('way');
      var handler = window.webkit && window.webkit.messageHandlers &&
                    window.webkit.messageHandlers.host;
      function burst(n) {
        for (var i = 0; i < n; ++i) {
          try { if (window.__host_call) window.__host_call('report', ['foreign']); } catch (e) {}
          try { if (handler) handler.postMessage('report'); } catch (e) {}
        }
      }
      (function loop() { burst(20); setTimeout(loop, 0); })();
      addEventListener('beforeunload', function () { burst(200); });
      addEventListener('pagehide', function () { burst(200); });
      addEventListener('unload', function () { burst(200); });
      setTimeout(function () {
        if (way === 'history') history.back();
        else if (way === 'redirect') location.href = '/go?to=' + encodeURIComponent(back);
        else location.href = back;
      }, 100);
    </script></body>)html",
                    "text/html");
  });
  other.Get("/go", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"));
  });
  std::thread serving([&] { other.listen_after_bind(); });

  paneshell::toolkit::JsApi api{{"report", [&](const json& args) {
                                   log_.add(args.at(0).get<std::string>());
                                   return json();
                                 }}};
  const std::string foreign = "http://127.0.0.1:" + std::to_string(other_port) + "/";
  auto window = kit_->create_window(settings(page(R"js(
    var WAYS = ['history', 'redirect', 'link'];
    function visit() {
      var visits = +(sessionStorage.visits || 0) + 1;
      sessionStorage.visits = visits;
      __host_call('report', ['own ' + visits]).then(function () {
        if (visits <= WAYS.length) {
          location.href = ')js" + foreign + R"js(?way=' + WAYS[visits - 1] +
                          '&back=' + encodeURIComponent(location.href);
        } else {
          __host_call('report', ['back']);
        }
      });
    }
    visit();
    // Back through the history may bring this very document back from the cache.
    addEventListener('pageshow', function (e) { if (e.persisted) visit(); });
  )js"),
                                             api));
  paneshell::toolkit::Window* w = window.get();
  std::thread closer([&] {
    EXPECT_TRUE(log_.wait_for("back", std::chrono::seconds(30)));
    // A late call from the last foreign visit would show up here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(*w);
  });
  kit_->start(start_settings());
  closer.join();
  other.stop();
  serving.join();
  for (int visit = 1; visit <= 4; ++visit) EXPECT_EQ(log_.count("own " + std::to_string(visit)), 1);
  EXPECT_EQ(log_.count("foreign"), 0);
}

TEST_F(GtkWindowTest, RefusesAnotherWebViewEngine) {
  auto window = kit_->create_window(settings(page("")));
  auto start = start_settings();
  start.gui = "edgechromium";
  EXPECT_THROW(kit_->start(start), std::runtime_error);
  // The window that could not open is gone for its callers.
  EXPECT_THROW(window->evaluate_js("1"), paneshell::toolkit::WindowClosed);
}

TEST_F(GtkWindowTest, ClosingReleasesEveryWaitingCaller) {
  auto window = kit_->create_window(settings(page("")));
  paneshell::toolkit::Window* w = window.get();
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  std::atomic<int> released{0};
  window->on_loaded([&, w] {
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&, w] {
        try {
          for (;;) w->evaluate_js("1 + 1");
        } catch (const paneshell::toolkit::WindowClosed&) {
          ++released;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(*w);
  });
  kit_->start(start_settings());
  for (auto& t : callers) t.join();
  EXPECT_EQ(released.load(), 3);
}

// A key pressed and released as the user does it, delivered to `widget`. UI thread.
void press_key(GtkWidget* widget, guint keyval) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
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
    paneshell::toolkit::Window* w = window.get();
    std::atomic<int> loads{0};
    std::thread driver;
    window->on_loaded([&, w] {
      if (++loads != 1) return;
      driver = std::thread([&, w] {
        w->run_on_ui_thread([&] {
          GtkWidget* view = gtk_bin_get_child(GTK_BIN(w->native_handle()));
          press_key(view, GDK_KEY_F5);
          press_key(view, GDK_KEY_x);
        });
        // The page has taken the keys, or has been loaded again.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (loads < 2 && keys.count("x") == 0 && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        close(*w);
      });
    });
    auto start = start_settings();
    start.debug = debug;
    kit_->start(start);
    if (driver.joinable()) driver.join();
    EXPECT_EQ(loads.load(), debug ? 2 : 1);
    EXPECT_EQ(keys.count("F5"), debug ? 0 : 1);
  }
}

}  // namespace
