// The window contract's driver for the WebKitGTK window: a real window under
// Xvfb with a real page, whose script does what the suite asks of the page.
// A second loopback server plays the sites of other origins.
#include <gtk/gtk.h>
#include <httplib.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/web_processes.hpp"
#include "window_driver.hpp"

namespace paneshell::contract {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The user presses and releases Shift on the window's view, which the page
// does nothing with; the events go the way GTK sends a real key's.
void user_presses_shift(toolkit::Window& window) {
  // Lives on this function's stack and is used by the callback on the main loop, so the function
  // must not return before the wait at its end.
  struct Press {
    GtkWidget* window;
    std::promise<void> done;
  } press{static_cast<GtkWidget*>(window.native_handle()), {}};
  std::future<void> done = press.done.get_future();
  // With a null context this means GTK's default one: the callback runs at once if this thread can
  // own that context, and otherwise waits for the main loop, which must then be running.
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Press*>(data);
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(p->window));
        GdkDisplay* display = gtk_widget_get_display(view);
        // Stays 0 when the keymap has no key for the left Shift; the event is sent all the same,
        // with the key value alone to tell it.
        guint16 keycode = 0;
        GdkKeymapKey* keys = nullptr;
        gint count = 0;
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Shift_L,
                                              &keys, &count) &&
            count > 0)
          keycode = static_cast<guint16>(keys[0].keycode);
        g_free(keys);
        for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
          GdkEvent* event = gdk_event_new(type);
          // gdk_event_free() drops a reference to the event's window, so the event needs one of
          // its own.
          event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
          event->key.send_event = TRUE;
          event->key.time = GDK_CURRENT_TIME;
          // GDK's state holds the modifiers from just before the event: none at the press, Shift
          // at the release.
          event->key.state = type == GDK_KEY_RELEASE ? GDK_SHIFT_MASK : 0;
          event->key.keyval = GDK_KEY_Shift_L;
          event->key.hardware_keycode = keycode;
          event->key.is_modifier = 1;
          // A new event names no device, so it gets the seat's keyboard, as a real key's event
          // has.
          gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
          gtk_widget_event(view, event);
          gdk_event_free(event);
        }
        // The last use of p: once the promise is set, the waiting function may return and take
        // Press with it.
        p->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &press);
  done.wait();
}

// What the test page does for the suite. Every document of the page has it.
const char* const PAGE = R"html(<!doctype html><meta charset=utf-8><title>contract</title>
<body><script>
window.__contract = {
  call: function (n, name, args) {
    __host_call(name, args).then(
        function (v) { __host_call('__contract_outcome', [n, true, v]); },
        function (e) { __host_call('__contract_outcome', [n, false, String(e && e.message)]); });
  },
  fire: function (name, args, count) {
    for (var i = 1; i <= count; ++i) __host_call(name, [i].concat(args));
  },
  frame: function (uri) {
    var f = document.createElement('iframe');
    f.src = uri;
    document.body.appendChild(f);
  },
  leave: function (way, uri) {
    function anchor() {
      var a = document.createElement('a');
      a.href = uri;
      document.body.appendChild(a);
      return a;
    }
    if (way === 'link' || way === 'script_link') anchor().click();
    if (way === 'new_window_link' || way === 'script_new_window_link') {
      var b = anchor();
      b.target = '_blank';
      b.click();
    }
    if (way === 'window_open' || way === 'timer_window_open') window.open(uri);
    if (way === 'location') location.href = uri;
    if (way === 'form_post') {
      var f = document.createElement('form');
      f.method = 'POST';
      f.action = uri;
      var i = document.createElement('input');
      i.name = 'x';
      i.value = '1';
      f.appendChild(i);
      document.body.appendChild(f);
      f.submit();
    }
    if (way === 'meta_refresh') {
      var m = document.createElement('meta');
      m.httpEquiv = 'refresh';
      m.content = '0;url=' + uri;
      document.head.appendChild(m);
    }
    if (way === 'history') {
      try { history.pushState({}, '', uri); } catch (e) {}
      history.go(0);
    }
    if (way === 'download') { var d = anchor(); d.download = 'file'; d.click(); }
  },
  queued: []
};
// The page's own timer, set as the document loads: what the suite queues for
// it runs as the page's script alone, with no user's gesture behind it.
setInterval(function () {
  __contract.queued.splice(0).forEach(function (q) { __contract.leave(q[0], q[1]); });
}, 50);
</script></body>)html";

// A page of another origin that tries every way to the host it may have.
const char* const CALLER = R"html(<!doctype html><body><script>
var q = new URLSearchParams(location.search);
var name = q.get('name'), args = JSON.parse(q.get('args'));
var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.host;
var body = JSON.stringify({name: name, args: args});
function attempt() {
  try { if (window.__host_call) window.__host_call(name, args); } catch (e) {}
  try { parent.__host_call(name, args); } catch (e) {}
  try { top.__host_call(name, args); } catch (e) {}
  try {
    if (handler) {
      handler.postMessage('0123456789abcdef0123456789abcdef t:1 ' + body);
      handler.postMessage('null t:2 ' + body);
      handler.postMessage(body);
    }
  } catch (e) {}
}
attempt();
setTimeout(attempt, 100);
</script></body>)html";

// Indexed by the number of the Way, so the order must be that of the enum, and each name must be
// one that leave() in PAGE compares with. A name it doesn't know would do nothing there.
const char* WAY_NAMES[] = {"link",        "new_window_link",        "window_open",      "location",
                           "form_post",   "meta_refresh",           "history",          "download",
                           "script_link", "script_new_window_link", "timer_window_open"};

// Writes a value as a JavaScript literal. The last argument escapes everything outside ASCII, so
// quotes, line ends and foreign letters in a value can't break the script it is put into.
std::string js(const json& value) { return value.dump(-1, ' ', true); }

// Drives the page by scripts and hears from it through two functions added to the window's API,
// __contract_outcome and __contract_mark. Their handlers fill maps under mutex_, which page_call()
// and marks() read.
class GtkWindowDriver final : public WindowDriver {
 public:
  GtkWindowDriver() {
    std::random_device rd;
    // The random number keeps the directories of test programs running side by side apart.
    base_ = fs::temp_directory_path() / ("window_contract_" + std::to_string(rd()));
    fs::create_directories(base_ / "site");
    // Both files hold the same page, so __contract is still there after the window has moved from
    // one to the other.
    for (const char* file : {"index.html", "other.html"})
      std::ofstream(base_ / "site" / file) << PAGE;
    // One request per connection and a short idle time, so that a connection the web process keeps
    // open doesn't hold up the join in the destructor.
    other_.set_keep_alive_max_count(1);
    other_.set_keep_alive_timeout(1);
    // Binding before the thread starts makes the port known at once, for foreign_address() to use.
    other_port_ = other_.bind_to_any_port("127.0.0.1");
    other_.Get("/caller", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(CALLER, "text/html");
    });
    other_.Get("/file.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "application/octet-stream");
    });
    // Handlers are tried in the order they were added, so this catch-all must come after the two
    // exact paths or it would answer for them.
    other_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>elsewhere</title>elsewhere", "text/html");
    });
    other_.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>posted</title>posted", "text/html");
    });
    serving_ = std::thread([this] { other_.listen_after_bind(); });
  }
  // The server must stop before the join, or listen_after_bind() would not return; a thread left
  // unjoined would end the program.
  ~GtkWindowDriver() override {
    other_.stop();
    serving_.join();
    // With an error code remove_all() reports a failed removal instead of throwing, which a
    // destructor must not do.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  std::string cannot_show(const std::string&) const override {
    if (!std::getenv("DISPLAY")) return "needs a display (run under xvfb-run)";
    return {};
  }

  std::unique_ptr<toolkit::Toolkit> make_toolkit() override { return toolkit::load_toolkit(); }

  // Both handlers capture this, so the driver must outlive the window that gets these settings.
  toolkit::WindowSettings window_settings(toolkit::JsApi api) override {
    api.emplace_back("__contract_outcome", [this](const json& args) {
      {
        // The page sends [n, ok, value]: [3, false, "boom"] is stored under 3 as an answer that
        // came, was rejected, and carries boom.
        std::lock_guard lock(mutex_);
        outcomes_[args.at(0).get<int>()] = PageOutcome{true, args.at(1).get<bool>(), args.at(2)};
      }
      // Told after the lock is released, so that the waiting page_call() can take it straight
      // away.
      changed_.notify_all();
      return json();
    });
    api.emplace_back("__contract_mark", [this](const json& args) {
      std::lock_guard lock(mutex_);
      // The document is asked for during the call itself, since the mark belongs to the document
      // that is calling.
      marks_[toolkit::current_document()].push_back(args.at(0).get<std::string>());
      return json();
    });
    toolkit::WindowSettings settings;
    settings.title = "window contract";
    settings.page = (base_ / "site" / "index.html").string();
    settings.js_api = std::move(api);
    settings.width = 400;
    settings.height = 300;
    settings.min_size = {200, 150};
    settings.background_color = "#0a1017";
    return settings;
  }

  toolkit::StartSettings start_settings() override {
    toolkit::StartSettings settings;
    settings.gui = "webkitgtk";
    settings.private_mode = true;
    // Under base_, so that the destructor removes what the web view stored along with the site.
    settings.storage_path = (base_ / "storage").string();
    settings.http_server = true;
    return settings;
  }

  void close(toolkit::Window& window) override {
    try {
      // GTK widgets may only be touched on the UI thread. A window that is already closed counts
      // as success, hence the empty catch.
      window.run_on_ui_thread(
          [&] { gtk_widget_destroy(static_cast<GtkWidget*>(window.native_handle())); });
    } catch (const toolkit::WindowClosed&) {
    }
  }

  std::string own_address(toolkit::Window& window, const std::string& file) override {
    // Worked out once and kept, so the first call must come while the window shows its own page;
    // after it has left, the foreign origin would be kept instead.
    if (own_base_.empty()) {
      const std::string shown = shown_address(window);
      // The search starts after the 7 characters of the scheme, so it finds the slash that ends
      // host and port, and the +1 keeps that slash. If there is none, npos + 1 wraps to 0 and the
      // base stays empty, to be tried again.
      own_base_ = shown.substr(0, shown.find('/', std::string("http://").size()) + 1);
    }
    return own_base_ + file;
  }
  std::string foreign_address() override {
    // The same host on another port is another origin to the browser, which is all the suite needs
    // of a foreign site.
    return "http://127.0.0.1:" + std::to_string(other_port_) + "/";
  }
  std::string shown_address(toolkit::Window& window) override {
    std::string uri;
    window.run_on_ui_thread([&] {
      auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window.native_handle())));
      const char* shown = webkit_web_view_get_uri(view);
      // The string belongs to the view, so it is copied here on the UI thread; a view with no
      // address yet gives null, shown as empty text.
      uri = shown ? shown : "";
    });
    return uri;
  }

  // Gives the call a number, has the page make it, and waits until the page reports an outcome
  // under that number. A script that can't be run and a limit that passes both give the empty
  // outcome.
  PageOutcome page_call(toolkit::Window& window, const std::string& name, const json& args,
                        std::chrono::milliseconds limit) override {
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      // A number is not used twice, so the late answer to a call that timed out can't be taken for
      // the answer to a later one.
      n = ++calls_;
    }
    try {
      window.evaluate_js("__contract.call(" + std::to_string(n) + ", " + js(name) + ", " +
                         js(args) + ")");
    } catch (const std::exception&) {
      return {};
    }
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting, so an answer that came between evaluate_js() and
    // here is not missed.
    if (!changed_.wait_for(lock, limit, [&] { return outcomes_.count(n) > 0; })) return {};
    return outcomes_[n];
  }
  void page_fires(toolkit::Window& window, const std::string& name, const json& args,
                  int count) override {
    window.evaluate_js("__contract.fire(" + js(name) + ", " + js(args) + ", " +
                       std::to_string(count) + ")");
  }
  // Puts a frame of the other origin into the page, whose script then tries the call by itself.
  // The arguments travel as JSON text inside a script string: [1] arrives in the query as %5B1%5D,
  // and CALLER parses it back.
  void foreign_calls(toolkit::Window& window, const std::string& name, const json& args) override {
    // The page builds the address, encoding what it carries.
    window.evaluate_js("__contract.frame(" + js(foreign_address() + "caller?name=") +
                       " + encodeURIComponent(" + js(name) + ") + '&args=' + encodeURIComponent(" +
                       js(args.dump()) + "))");
  }
  void page_reload(toolkit::Window& window) override { window.evaluate_js("location.reload()"); }
  void page_leaves(toolkit::Window& window, Way way, const std::string& uri) override {
    // WebKit runs the host's scripts as if the user had acted, and the window
    // believes it just after the user's own input to the view: the user's ways
    // are played so, after a key the user presses; the page's own by its
    // timer.
    const bool users = way == Way::link || way == Way::new_window_link || way == Way::window_open;
    // The two values separated by a comma serve both as the arguments of leave() and as the
    // elements of a queued entry, which the timer hands to leave() as q[0] and q[1].
    const std::string leave = js(WAY_NAMES[static_cast<int>(way)]) + ", " + js(uri);
    // The key must come first, since it is the input that makes the script after it pass for the
    // user's act.
    if (users) user_presses_shift(window);
    // A queued way has not happened yet when this returns; the page's timer takes it up at its
    // next turn, 50 ms apart.
    window.evaluate_js(users ? "__contract.leave(" + leave + ")"
                             : "__contract.queued.push([" + leave + "])");
  }

  // The mark goes through the host's own call, so it is recorded only if the script ran in a
  // document that has __host_call.
  std::string mark_script(const std::string& mark) override {
    return "__host_call('__contract_mark', [" + js(mark) + "])";
  }
  std::map<DocumentId, std::vector<std::string>> marks() override {
    // Returns a copy made under the lock, as a page may still be adding marks.
    std::lock_guard lock(mutex_);
    return marks_;
  }
  std::string endless_script() override { return "for (;;) {}"; }
  std::string failing_script() override { return "throw new Error('boom')"; }
  // Leaves room for the slowest things the pages do by timer: the queue's 50 ms and the second
  // attempt in CALLER after 100 ms.
  std::chrono::milliseconds settle_time() const override { return 700ms; }

  // The window is not asked which process is its own: every web process below this program is
  // killed. SIGKILL can't be caught, so the process ends with no chance to tidy up, as in a crash.
  void kill_web_process(toolkit::Window&) override {
    for (const pid_t pid : paneshell::test_support::web_processes_below(getpid()))
      kill(pid, SIGKILL);
  }

 private:
  fs::path base_;
  httplib::Server other_;
  int other_port_ = 0;
  std::thread serving_;
  // Scheme, host and port with the closing slash; empty until own_address() has read them from the
  // window.
  std::string own_base_;
  // Guards calls_, outcomes_ and marks_, which the API handlers and the suite's calls share.
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  std::map<int, PageOutcome> outcomes_;
  std::map<DocumentId, std::vector<std::string>> marks_;
};

}  // namespace

// The fake's driver defines the same function, so a test program links just one of the two, and
// that choice picks the window under test.
std::unique_ptr<WindowDriver> make_driver() { return std::make_unique<GtkWindowDriver>(); }

}  // namespace paneshell::contract
