#pragma once
// The WebKitGTK window: a GtkWindow holding one WebKitWebView. Internal to the
// GTK backend. It maps WebKit's events onto the shared half (WindowCore,
// CallChannel): commits, loads and messages onto the channel's documents,
// decide-policy, create and download-started onto the navigation rules,
// web-process-terminated (and a web process that stops answering) onto the
// crash recovery.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/call_channel.hpp"
#include "toolkit/gtk_asset_server.hpp"
#include "toolkit/toolkit.hpp"
#include "toolkit/window_core.hpp"
#include "toolkit/window_place.hpp"
#include "worker_pool.hpp"

namespace paneshell::toolkit::gtk {

// What the toolkit shares with its windows; it outlives none of its threads.
struct GtkRuntime {
  std::thread::id ui_thread;
  paneshell::WorkerPool events{1};  // loaded and closed handlers, in order
  paneshell::WorkerPool calls{4};   // page calls of js_api operations, one window's at a time each
  std::function<void()> window_gone;  // UI thread: one window has been destroyed
};

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(WindowSettings settings, std::weak_ptr<GtkRuntime> runtime);
  ~GtkWebWindow() override;

  void on_loaded(std::function<void()> handler) override;
  void on_closed(std::function<void()> handler) override;
  using Window::evaluate_js;
  void evaluate_js(const std::string& script, DocumentId document) override;
  void run_on_ui_thread(const std::function<void()>& work) override;
  void* native_handle() override;
  WindowCounters counters() const override { return core_.counters(); }

  // UI thread, inside start(): builds the widgets and loads the page.
  void realize(WebKitWebContext* context, const StartSettings& settings);
  // UI thread: the window is gone (or the loop ended); every waiting caller is
  // released with WindowClosed and closed handlers are queued.
  void shut();
  bool is_open() const { return core_.is_open(); }

 private:
  bool on_ui_thread() const;
  void start_evaluation(std::uint64_t id, const std::string& script, DocumentId document);
  void wait(std::future<void> done);
  void post_events(const std::vector<std::function<void()>>& handlers);
  void flush_settles();
  void document_committed();
  bool permits(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  bool user_acted(WebKitNavigationAction* action) const;
  void web_process_gone();
  void responsiveness_changed();
  void start_unresponsive_timer();
  void stop_unresponsive_timer();
  void probe();
  void load_page_again();
  void restore_place();
  void track_place();
  void keep_place();

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*,
                                 gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static void on_responsiveness(GObject*, GParamSpec*, gpointer self);
  static gboolean on_probe_tick(gpointer weak);
  static void on_probed(GObject* view, GAsyncResult* result, gpointer ticket);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message,
                                gpointer self);
  static void on_evaluated(GObject* view, GAsyncResult* result, gpointer ticket);
  static gboolean on_posted(gpointer job);
  static void free_posted(gpointer job);
  void post_to_ui(std::function<void(GtkWebWindow&)> job);

  const WindowSettings settings_;
  const std::weak_ptr<GtkRuntime> runtime_;

  // UI thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<CallChannel> channel_;  // made by realize()
  std::unique_ptr<AssetServer> server_;
  std::string page_uri_;       // of the own document committed last: what a reload loads
  bool showing_note_ = false;  // the note page of a reload that waits
  guint reload_timer_ = 0;     // the reload the note waits for
  WindowPlace place_;          // the normal rectangle and state, kept up as they change
  gint64 last_input_ = 0;      // when the user last pressed or released a key or button on the view

  // Whether the web process still answers (responsiveness_changed).
  guint unresponsive_timer_ = 0;  // ends the web process that has not answered for so long
  guint probe_timer_ = 0;         // asks the web process now and then whether it answers
  bool probe_pending_ = false;    // a probe is on its way
  std::uint64_t probes_ = 0;      // names the probe on its way

  WindowCore core_;
};

}  // namespace paneshell::toolkit::gtk
