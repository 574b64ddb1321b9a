#include "toolkit/gtk_window.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "toolkit/color.hpp"
#include "toolkit/crash_recovery.hpp"
#include "toolkit/navigation_rules.hpp"

namespace paneshell::toolkit::gtk {
namespace fs = std::filesystem;

namespace {

// Name of the script-message handler that carries page calls to the host.
constexpr const char* HANDLER = "host";
// Where the channel script posts page calls.
constexpr const char* POST_TARGET = "window.webkit.messageHandlers.host";
// How often the window asks its web process whether it still answers.
constexpr std::chrono::milliseconds PROBE_EVERY{5000};
// How long after the user's last press or release on the view WebKit's word
// that a navigation has a user's gesture behind it is taken: as long as WebKit
// lends a click's gesture to the timers its handler sets.
constexpr std::chrono::microseconds USER_INPUT_HOLDS{1'000'000};

struct Posted {
  std::weak_ptr<GtkWebWindow> window;
  std::function<void(GtkWebWindow&)> job;
};

struct Ticket {
  std::weak_ptr<GtkWebWindow> window;
  std::uint64_t id;
  bool scoped;  // a script for one document: GONE says it found another
};

// One step of zoom in (`steps` > 0) or out, or back to 100 % (0).
void zoom(WebKitWebView* view, int steps) {
  constexpr double STEP = 1.1, LEAST = 0.25, MOST = 5.0;
  double level = steps == 0 ? 1.0 : webkit_web_view_get_zoom_level(view);
  for (int i = 0; i < steps; ++i) level *= STEP;
  for (int i = 0; i > steps; --i) level /= STEP;
  webkit_web_view_set_zoom_level(view, level < LEAST ? LEAST : level > MOST ? MOST : level);
}

// Ctrl with the mouse wheel zooms while debugging, as on WebView2; otherwise
// the page gets the wheel (WebKitGTK does not zoom by itself).
gboolean on_debug_scroll(GtkWidget* widget, GdkEventScroll* event, gpointer) {
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  int steps = 0;
  if (event->direction == GDK_SCROLL_UP) steps = 1;
  if (event->direction == GDK_SCROLL_DOWN) steps = -1;
  if (event->direction == GDK_SCROLL_SMOOTH) {
    if (event->delta_y < 0) steps = 1;
    if (event->delta_y > 0) steps = -1;
  }
  if (steps != 0) zoom(WEBKIT_WEB_VIEW(widget), steps);
  return TRUE;
}

// The browser's own keys while debugging, as the WebView2 backend has them
// then: F5 and Ctrl+R reload (with Shift, past the cache), F12 and
// Ctrl+Shift+I open the inspector, Ctrl with +, - and 0 zoom. WebKitGTK acts
// on none of them itself, so without debugging the page gets every key, as
// on WebView2.
gboolean on_debug_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  auto* view = WEBKIT_WEB_VIEW(widget);
  const bool shift = (mods & GDK_SHIFT_MASK) != 0;
  if ((key == GDK_KEY_F5 && (mods & ~GDK_SHIFT_MASK) == 0) ||
      (key == GDK_KEY_r && (mods & ~GDK_SHIFT_MASK) == GDK_CONTROL_MASK)) {
    if (shift) {
      webkit_web_view_reload_bypass_cache(view);
    } else {
      webkit_web_view_reload(view);
    }
    return TRUE;
  }
  if ((key == GDK_KEY_F12 && mods == 0) ||
      (key == GDK_KEY_i && mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK))) {
    webkit_web_inspector_show(webkit_web_view_get_inspector(view));
    return TRUE;
  }
  if ((mods & ~GDK_SHIFT_MASK) == GDK_CONTROL_MASK) {
    switch (key) {
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        zoom(view, 1);
        return TRUE;
      case GDK_KEY_minus:
      case GDK_KEY_KP_Subtract:
        zoom(view, -1);
        return TRUE;
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
        zoom(view, 0);
        return TRUE;
      default:
        break;
    }
  }
  return FALSE;
}

void drop_result(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  g_clear_error(&error);
}

}  // namespace

GtkWebWindow::GtkWebWindow(WindowSettings settings, std::weak_ptr<GtkRuntime> runtime)
    : settings_(std::move(settings)), runtime_(std::move(runtime)) {}

GtkWebWindow::~GtkWebWindow() {
  // Only reached with live widgets when the last reference goes while the loop
  // still runs; the signal handlers must not outlive this object.
  if (reload_timer_) g_source_remove(reload_timer_);
  if (unresponsive_timer_) g_source_remove(unresponsive_timer_);
  if (probe_timer_) g_source_remove(probe_timer_);
  if (context_) g_signal_handlers_disconnect_by_data(context_, this);
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
}

void GtkWebWindow::on_loaded(std::function<void()> handler) { core_.on_loaded(std::move(handler)); }

void GtkWebWindow::on_closed(std::function<void()> handler) { core_.on_closed(std::move(handler)); }

bool GtkWebWindow::on_ui_thread() const {
  auto runtime = runtime_.lock();
  return runtime && runtime->ui_thread == std::this_thread::get_id();
}

void GtkWebWindow::wait(std::future<void> done) {
  if (on_ui_thread()) {
    // The UI thread cannot block on itself: it runs the loop until the answer
    // (or the window's end) has come.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  WindowCore::take_outcome(std::move(done));
}

void GtkWebWindow::post_to_ui(std::function<void(GtkWebWindow&)> job) {
  // GLib owns the job from here and frees it through free_posted.
  auto posted = std::make_unique<Posted>(Posted{weak_from_this(), std::move(job)});
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &GtkWebWindow::on_posted,
                             posted.release(), &GtkWebWindow::free_posted);
}

gboolean GtkWebWindow::on_posted(gpointer job) {
  auto* posted = static_cast<Posted*>(job);
  if (auto window = posted->window.lock()) {
    try {
      posted->job(*window);
    } catch (...) {
      // Jobs settle their own waiters; nothing may unwind into GLib.
    }
  }
  return G_SOURCE_REMOVE;
}

void GtkWebWindow::free_posted(gpointer job) {
  const std::unique_ptr<Posted> owned(static_cast<Posted*>(job));  // freed on return
}

void GtkWebWindow::evaluate_js(const std::string& script, DocumentId document) {
  auto [id, done] = core_.add_evaluation();
  if (on_ui_thread()) {
    start_evaluation(id, script, document);
  } else {
    post_to_ui(
        [id = id, script, document](GtkWebWindow& w) { w.start_evaluation(id, script, document); });
  }
  wait(std::move(done));
}

void GtkWebWindow::start_evaluation(std::uint64_t id, const std::string& script,
                                    DocumentId document) {
  if (!view_ || !is_open()) {
    core_.settle(id, WindowCore::closed_error());
    return;
  }
  // The value of the script is not wanted, and a value that cannot cross to the
  // host (a promise, a function, a node) would turn success into an error.
  std::string source;
  const bool scoped = document != ANY_DOCUMENT;
  if (scoped) {
    std::optional<std::string> text = channel_->scoped_script(document, script);
    if (!text) {
      core_.settle_gone(id);
      return;
    }
    source = std::move(*text);
  } else {
    source = script + "\n;undefined";
  }
  // The callback runs exactly once, cancelled or not, and takes the ticket back.
  auto ticket = std::make_unique<Ticket>(Ticket{weak_from_this(), id, scoped});
  webkit_web_view_evaluate_javascript(view_, source.c_str(), static_cast<gssize>(source.size()),
                                      nullptr, nullptr, nullptr, &GtkWebWindow::on_evaluated,
                                      ticket.release());
}

void GtkWebWindow::on_evaluated(GObject* view, GAsyncResult* result, gpointer ticket_data) {
  std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(ticket_data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  bool gone = false;
  if (value && ticket->scoped && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    gone = text && CallChannel::GONE == text;
    g_free(text);
  }
  if (value) g_object_unref(value);
  // Every script is made to complete with undefined (or, scoped, with GONE),
  // so a result that could not be returned means the script never finished:
  // its web process died (WebKit fails its evaluations before it reports the
  // death) and the document with it.
  if (error &&
      g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT))
    gone = true;
  std::exception_ptr failure;
  if (error && !gone) {
    failure =
        std::make_exception_ptr(ScriptError(error->message ? error->message : "script failed"));
  }
  g_clear_error(&error);
  auto window = ticket->window.lock();
  if (!window) return;
  if (gone) {
    window->core_.settle_gone(ticket->id);
  } else {
    window->core_.settle(ticket->id, failure);
  }
}

void GtkWebWindow::run_on_ui_thread(const std::function<void()>& work) {
  if (on_ui_thread()) {
    core_.run_here(work);
    return;
  }
  auto [id, done] = core_.add_waiter();
  post_to_ui([id = id, work](GtkWebWindow& w) { w.core_.run_for(id, work); });
  wait(std::move(done));
}

void* GtkWebWindow::native_handle() { return window_; }

void GtkWebWindow::post_events(const std::vector<std::function<void()>>& handlers) {
  auto runtime = runtime_.lock();
  if (!runtime) return;
  for (const auto& handler : handlers) runtime->events.post(handler);
}

void GtkWebWindow::realize(WebKitWebContext* context, const StartSettings& settings) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebWindow::on_destroy), this);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, settings_.title.c_str());
  restore_place();

  const Rgba background = parse_color(settings_.background_color);
  const GdkRGBA color{background.r / 255.0, background.g / 255.0, background.b / 255.0,
                      background.a / 255.0};
  {
    const std::string css = "window { background-color: " + css_color(background) + "; }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings, settings.debug);
  webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, settings.debug);
  // window.open reaches the navigation rules whether or not a click started
  // it: they refuse the ones without (and count them).
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, TRUE);

  std::weak_ptr<GtkWebWindow> self = weak_from_this();
  CallChannel::Host host;
  host.run_task = [runtime = runtime_](std::function<void()> task) {
    if (auto r = runtime.lock()) r->calls.post(std::move(task));
  };
  host.settlements_ready = [self] {
    if (auto window = self.lock()) window->post_to_ui([](GtkWebWindow& w) { w.flush_settles(); });
  };
  host.document_ready = [self](DocumentId document) {
    if (auto window = self.lock()) window->post_events(window->core_.document_ready(document));
  };
  channel_ = CallChannel::create(settings_.js_api, std::move(host));

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content_, HANDLER);
  g_signal_connect(content_, (std::string("script-message-received::") + HANDLER).c_str(),
                   G_CALLBACK(&GtkWebWindow::on_script_message), this);
  WebKitUserScript* channel = webkit_user_script_new(
      CallChannel::document_script(POST_TARGET).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, channel);
  webkit_user_script_unref(channel);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                       web_settings, "user-content-manager", content_, nullptr));
  g_object_unref(web_settings);
  g_object_unref(content_);  // the view keeps it
  webkit_web_view_set_background_color(view_, &color);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);
  if (settings.debug) {
    g_signal_connect(view_, "key-press-event", G_CALLBACK(&on_debug_key), this);
    g_signal_connect(view_, "scroll-event", G_CALLBACK(&on_debug_scroll), this);
  }
  for (const char* input : {"button-press-event", "button-release-event", "key-press-event",
                            "key-release-event", "touch-event"})
    g_signal_connect(view_, input, G_CALLBACK(&GtkWebWindow::on_input), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWebWindow::on_create), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkWebWindow::on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(&GtkWebWindow::on_web_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive",
                   G_CALLBACK(&GtkWebWindow::on_responsiveness), this);
  context_ = context;
  g_signal_connect(context_, "download-started", G_CALLBACK(&GtkWebWindow::on_download_started),
                   this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWebWindow::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWebWindow::on_window_state), this);

  const fs::path page = fs::absolute(settings_.page);
  std::string uri;
  if (settings.http_server) {
    const fs::path folder = page.parent_path();
    const std::string key = settings.storage_path.empty() ? folder.string() : settings.storage_path;
    server_ = std::make_unique<AssetServer>(folder, preferred_port(key));
    uri = server_->url_of(page.filename().string());
    core_.set_own_page(OwnPage::served(server_->origin() + "/"), settings_.open_external);
  } else {
    GError* error = nullptr;
    gchar* file_uri = g_filename_to_uri(page.c_str(), nullptr, &error);
    if (!file_uri) {
      std::string message = error ? error->message : "bad page path";
      g_clear_error(&error);
      throw std::runtime_error(message);
    }
    uri = file_uri;
    g_free(file_uri);
    core_.set_own_page(OwnPage::file(uri), settings_.open_external);
  }
  page_uri_ = uri;
  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_show_all(window_);
  probe_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(PROBE_EVERY.count()), &GtkWebWindow::on_probe_tick,
      new std::weak_ptr<GtkWebWindow>(weak_from_this()),
      [](gpointer weak) { delete static_cast<std::weak_ptr<GtkWebWindow>*>(weak); });
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    window->document_committed();
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED || !window->channel_ || !window->is_open()) return;
  window->channel_->document_finished();
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (window->permits(decision, type)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

bool GtkWebWindow::permits(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (!is_open()) return false;
  using Kind = NavigationRequest::Kind;
  using Target = NavigationRequest::Target;
  NavigationRequest request;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      request.uri = uri ? uri : "";
      request.user_gesture = user_acted(action);
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        request.kind = Kind::new_window;
      } else {
        // WebKit does not say whether the top document or a frame is to go:
        // the response of the top document is put to the rules again below.
        request.target = Target::unknown;
        request.link = webkit_navigation_action_get_navigation_type(action) ==
                       WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
      }
      return core_.permits(request);
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      request.uri = uri ? uri : "";
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        // The note this window shows while a reload waits is its own doing.
        if (showing_note_ && request.uri == "about:blank") return true;
        request.target = Target::top;
        if (!core_.permits(request)) return false;
      }
      // What the view cannot show it would save as a file.
      if (webkit_response_policy_decision_is_mime_type_supported(response)) return true;
      request.kind = Kind::download;
      return core_.permits(request);
    }
    default:
      return false;
  }
}

// WebKit runs the host's own scripts (the bridge's replies, refresh()) as if
// the user had acted, and lends that to the timers they set; so its word
// counts only while the user's own input to the view is recent, which no
// script can make.
bool GtkWebWindow::user_acted(WebKitNavigationAction* action) const {
  if (webkit_navigation_action_is_user_gesture(action) == FALSE || last_input_ == 0) return false;
  return g_get_monotonic_time() - last_input_ <= USER_INPUT_HOLDS.count();
}

gboolean GtkWebWindow::on_input(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWebWindow*>(self)->last_input_ = g_get_monotonic_time();
  return FALSE;  // the view handles the event as ever
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationRequest request;
  request.kind = NavigationRequest::Kind::new_window;
  request.uri = uri ? uri : "";
  request.user_gesture = window->user_acted(action);
  if (window->is_open()) window->core_.permits(request);
  return nullptr;  // no second window of ours
}

void GtkWebWindow::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (webkit_download_get_web_view(download) != window->view_) return;
  NavigationRequest request;
  request.kind = NavigationRequest::Kind::download;
  if (WebKitURIRequest* asked = webkit_download_get_request(download)) {
    const char* uri = webkit_uri_request_get_uri(asked);
    request.uri = uri ? uri : "";
  }
  if (!window->is_open() || !window->core_.permits(request)) webkit_download_cancel(download);
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*,
                                      gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  // A refused or failed load elsewhere leaves the page as it was: no error
  // page of WebKit's takes its place.
  return uri && !window->core_.is_own_page(uri) ? TRUE : FALSE;
}

void GtkWebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                             gpointer self) {
  static_cast<GtkWebWindow*>(self)->web_process_gone();
}

void GtkWebWindow::on_responsiveness(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkWebWindow*>(self)->responsiveness_changed();
}

// A web process that stops answering (a page in an endless loop) is given
// UNRESPONSIVE_LIMIT to come back; then it is ended, and its end brings the
// page back as any other (web-process-terminated). WebKit judges the process
// only when input has gone to it, so the window asks as well: every
// PROBE_EVERY a script that does nothing, unless one is on its way. Either
// one not answered for the limit ends the process.
void GtkWebWindow::responsiveness_changed() {
  if (!view_ || !is_open()) return;
  if (webkit_web_view_get_is_web_process_responsive(view_)) {
    if (!probe_pending_) stop_unresponsive_timer();
    return;
  }
  start_unresponsive_timer();
}

void GtkWebWindow::start_unresponsive_timer() {
  if (unresponsive_timer_) return;
  auto posted = std::make_unique<Posted>(
      Posted{weak_from_this(), [](GtkWebWindow& w) {
               w.unresponsive_timer_ = 0;
               if (!w.view_ || !w.is_open()) return;
               if (w.probe_pending_ || !webkit_web_view_get_is_web_process_responsive(w.view_))
                 webkit_web_view_terminate_web_process(w.view_);
             }});
  unresponsive_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(CrashRecovery::UNRESPONSIVE_LIMIT.count()),
      &GtkWebWindow::on_posted, posted.release(), &GtkWebWindow::free_posted);
}

void GtkWebWindow::stop_unresponsive_timer() {
  if (unresponsive_timer_) g_source_remove(unresponsive_timer_);
  unresponsive_timer_ = 0;
}

gboolean GtkWebWindow::on_probe_tick(gpointer weak) {
  if (auto window = static_cast<std::weak_ptr<GtkWebWindow>*>(weak)->lock()) window->probe();
  return G_SOURCE_CONTINUE;
}

void GtkWebWindow::probe() {
  if (!view_ || !is_open() || probe_pending_) return;
  probe_pending_ = true;
  auto ticket = std::make_unique<Ticket>(Ticket{weak_from_this(), ++probes_, false});
  webkit_web_view_evaluate_javascript(view_, "0", 1, nullptr, nullptr, nullptr,
                                      &GtkWebWindow::on_probed, ticket.release());
  start_unresponsive_timer();
}

void GtkWebWindow::on_probed(GObject* view, GAsyncResult* result, gpointer ticket_data) {
  const std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(ticket_data));
  drop_result(view, result, nullptr);
  auto window = ticket->window.lock();
  // Answered, or failed with its web process: either way no longer waited for.
  if (!window || ticket->id != window->probes_) return;
  window->probe_pending_ = false;
  if (window->view_ && webkit_web_view_get_is_web_process_responsive(window->view_))
    window->stop_unresponsive_timer();
}

void GtkWebWindow::web_process_gone() {
  stop_unresponsive_timer();
  probe_pending_ = false;
  ++probes_;  // a probe still on its way is answered by the next process
  if (!view_ || !channel_ || !is_open()) return;
  channel_->document_lost();
  const WindowCore::Recovery step = core_.web_process_died();
  switch (step.action) {
    case WindowCore::Recovery::Action::reload:
      load_page_again();
      break;
    case WindowCore::Recovery::Action::show_note: {
      core_.note_shown();
      showing_note_ = true;
      const std::string note = note_page_html(parse_color(settings_.background_color));
      webkit_web_view_load_html(view_, note.c_str(), nullptr);
      auto posted = std::make_unique<Posted>(Posted{weak_from_this(), [](GtkWebWindow& w) {
                                                      w.reload_timer_ = 0;
                                                      w.load_page_again();
                                                    }});
      reload_timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(step.wait.count()),
                                         &GtkWebWindow::on_posted, posted.release(),
                                         &GtkWebWindow::free_posted);
      break;
    }
    case WindowCore::Recovery::Action::none:
      break;
  }
}

void GtkWebWindow::load_page_again() {
  if (!view_ || !is_open()) return;
  core_.reloading();
  showing_note_ = false;
  webkit_web_view_load_uri(view_, page_uri_.c_str());
}

void GtkWebWindow::document_committed() {
  if (!view_ || !channel_ || !is_open()) return;
  // Only the page this window serves may call the host: its document gets a
  // key of its own, any other page that the view was led to gets none. At
  // commit the view's address is the document's own (it moves on at the start
  // of the next navigation, which is why messages are not judged by it), and
  // WebKit reports the commit before any message of the new document.
  const char* uri = webkit_web_view_get_uri(view_);
  const bool own = uri && core_.is_own_page(uri);
  const std::string script = channel_->document_committed(own);
  if (own) page_uri_ = uri;
  if (!own && !showing_note_) {
    // Whatever way a document of another page got past the rules, the window
    // goes back to its own page; the stray document gets no key meanwhile.
    core_.permits({NavigationRequest::Kind::navigation, NavigationRequest::Target::top, false,
                   uri ? uri : ""});
    webkit_web_view_load_uri(view_, page_uri_.c_str());
    return;
  }
  if (script.empty()) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, &drop_result, nullptr);
}

void GtkWebWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message,
                                     gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (!window->view_ || !window->is_open()) return;
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!value || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string call = text ? text : "";
  g_free(text);
  window->channel_->receive(call);
}

void GtkWebWindow::flush_settles() {
  if (!channel_) return;
  CallChannel::Batch batch = channel_->take_settlements();
  if (batch.more) {
    // Later, not now: what else waits on the UI thread gets its turn first.
    auto posted = std::make_unique<Posted>(
        Posted{weak_from_this(), [](GtkWebWindow& w) { w.flush_settles(); }});
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkWebWindow::on_posted, posted.release(),
                    &GtkWebWindow::free_posted);
  }
  if (batch.script.empty() || !view_ || !is_open()) return;
  webkit_web_view_evaluate_javascript(view_, batch.script.c_str(),
                                      static_cast<gssize>(batch.script.size()), nullptr, nullptr,
                                      nullptr, &drop_result, nullptr);
}

namespace {

std::string monitor_name(GdkMonitor* monitor) {
  const char* model = monitor ? gdk_monitor_get_model(monitor) : nullptr;
  return model ? model : "";
}

bool can_place(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(display);
#else
  (void)display;
  return false;
#endif
}

}  // namespace

void GtkWebWindow::restore_place() {
  GtkWindow* window = GTK_WINDOW(window_);
  GdkDisplay* display = gtk_widget_get_display(window_);
  // GDK measures in logical pixels: one per logical pixel on every monitor.
  std::vector<Monitor> monitors;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    monitors.push_back({{work.x, work.y, work.width, work.height},
                        1.0,
                        monitor == primary,
                        monitor_name(monitor)});
  }
  std::optional<WindowPlace> saved;
  if (!settings_.place_file.empty()) saved = load_place(settings_.place_file);
  const SizeRules sizes{{settings_.width, settings_.height},
                        {settings_.min_size.first, settings_.min_size.second},
                        nullptr};
  const Placement placement = choose_placement(saved, monitors, sizes);
  const Rect& rect = placement.rect;
  gtk_window_set_default_size(window, rect.width, rect.height);
  // A work area smaller than the minimum is filled, not overflowed.
  GdkGeometry hints{};
  hints.min_width = std::min(settings_.min_size.first, rect.width);
  hints.min_height = std::min(settings_.min_size.second, rect.height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Only X11 lets a program say where its window goes; a first start goes
  // where the window manager puts it.
  if (placement.rule != Placement::Rule::first_start && can_place(display))
    gtk_window_move(window, rect.x, rect.y);
  if (placement.maximized) gtk_window_maximize(window);
  place_ = {rect, placement.maximized, placement.monitor, 1.0};
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWebWindow*>(self)->track_place();
  return FALSE;
}

gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  // A window minimised at close comes back as it was before: only the
  // maximised state is kept.
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
    window->place_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void GtkWebWindow::track_place() {
  if (!window_) return;
  GtkWindow* window = GTK_WINDOW(window_);
  GdkWindow* native = gtk_widget_get_window(window_);
  if (!native) return;
  const GdkWindowState state = gdk_window_get_state(native);
  // The normal rectangle is what the window has while neither maximised,
  // full-screen, tiled nor minimised.
  constexpr int NOT_NORMAL = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                             GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_TILED;
  if (state & NOT_NORMAL) return;
  Rect rect;
  gtk_window_get_position(window, &rect.x, &rect.y);
  gtk_window_get_size(window, &rect.width, &rect.height);
  place_.normal = rect;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), native);
  place_.monitor = monitor_name(monitor);
  place_.scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
}

void GtkWebWindow::keep_place() {
  if (settings_.place_file.empty()) return;
  // A folder that cannot be written keeps nothing; the window closes all the same.
  save_place(settings_.place_file, place_);
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  window->shut();
}

void GtkWebWindow::shut() {
  std::optional<WindowCore::Handlers> handlers = core_.shut();
  if (!handlers) return;
  if (window_) keep_place();
  if (channel_) channel_->close();
  if (reload_timer_) g_source_remove(reload_timer_);
  reload_timer_ = 0;
  stop_unresponsive_timer();
  if (probe_timer_) g_source_remove(probe_timer_);
  probe_timer_ = 0;
  if (context_) g_signal_handlers_disconnect_by_data(context_, this);
  context_ = nullptr;
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
  GtkWidget* widget = window_;
  if (widget) g_signal_handlers_disconnect_by_data(widget, this);
  view_ = nullptr;
  content_ = nullptr;
  window_ = nullptr;
  if (widget && !gtk_widget_in_destruction(widget)) gtk_widget_destroy(widget);
  server_.reset();
  post_events(*handlers);
  if (widget) {
    if (auto runtime = runtime_.lock(); runtime && runtime->window_gone) runtime->window_gone();
  }
}

}  // namespace paneshell::toolkit::gtk
