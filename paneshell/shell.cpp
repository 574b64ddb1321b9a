#include "shell.hpp"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <tradecore/tradecore.hpp>
#include <typeinfo>

#include "bridge.hpp"
#include "platform/platform.hpp"

namespace paneshell {
namespace fs = std::filesystem;

const char* const ERROR_MESSAGE =
    "\u0631\u0627\u0628\u0637 \u062d\u0631\u0641\u0647\u200c\u0627\u06cc \u0628\u0627\u0632 "
    "\u0646\u0634\u062f. \u0646\u0635\u0628 WebView2 \u0648 \u06af\u0632\u0627\u0631\u0634 "
    "startup_error.txt \u0631\u0627 \u0628\u0631\u0631\u0633\u06cc \u06a9\u0646\u06cc\u062f.\n"
    "Modern UI could not start. Check WebView2 and startup_error.txt.";

const std::string INSTALL_SCRIPT = native_script() + "refresh();";

namespace {
// Paths and their texts are UTF-8. The narrow forms of std::filesystem follow
// the platform (on Windows, not UTF-8), so the u8 forms carry them.
fs::path utf8_path(const char* text) {
  const std::string_view view(text);
  return fs::path(std::u8string(view.begin(), view.end()));
}
std::string utf8_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
}  // namespace

fs::path data_folder(const char* local_app_data, const fs::path& home) {
  fs::path base = local_app_data ? utf8_path(local_app_data) : home;
  return base / "vasq_Corvane_x412" / "modern";
}

const fs::path& ROOT() {
  static const fs::path root = platform::own_module_path().parent_path();
  return root;
}

const fs::path& DATA() {
  static const fs::path data = [] {
    const char* local = platform::environment("LOCALAPPDATA");
    return data_folder(local, local ? fs::path() : platform::home_folder());
  }();
  return data;
}

Folders folders() { return {ROOT(), DATA()}; }

void loaded(toolkit::Window& window, const fs::path& root) {
  platform::apply_icon(window, root / "assets" / "vasq.ico");
  // Into the document that has loaded, not the one that may have followed it.
  window.evaluate_js(INSTALL_SCRIPT, toolkit::current_document());
}

void close_handler() { tradecore::ENGINE.pause(); }

void main(const ToolkitLoader& load_toolkit, const Folders& where,
          const ComeForward& come_forward) {
  // Marked as running for a setup program from the start, so that it
  // replaces nothing while the program runs, even its error box.
  platform::mark_running(APP_ID);
  // The toolkit backend, then the application identity.
  std::unique_ptr<toolkit::Toolkit> kit = load_toolkit();
  platform::set_app_identity(APP_ID);
  // One running program per data folder: the lock is taken before the engine
  // sees the folder and goes last, after the engine has paused. A later start
  // only asks the holder to come forward.
  std::optional<platform::InstanceLock> instance =
      platform::InstanceLock::take(where.data, COME_FORWARD_PATIENCE);
  if (!instance) return;
  // The engine, with its data folder, before anything can call it.
  tradecore::init(utf8_text(where.data));
  Bridge bridge;

  // The main window, its page and the bridge as the page's call table.
  toolkit::WindowSettings settings;
  settings.title = TITLE;
  settings.page = utf8_text(where.root / "assets" / "desktop_index.html");
  settings.js_api = bridge.js_api();
  settings.width = 1240;
  settings.height = 900;
  settings.min_size = {920, 650};
  settings.background_color = BACKGROUND;
  // Links and new windows to other sites go to the user's browser.
  settings.open_external = platform::open_in_browser;
  // The window comes back where the user left it.
  settings.place_file = utf8_text(where.data / PLACE_NAME);
  std::shared_ptr<toolkit::Window> window = kit->create_window(std::move(settings));

  // Answers go to this window from now on.
  bridge._window = window;
  // The window's events. The handlers refer to the window without owning it:
  // the window holds them.
  toolkit::Window* shown = window.get();
  window->on_loaded([shown, root = where.root] { loaded(*shown, root); });
  window->on_closed([] { close_handler(); });
  // Once a page has loaded the window is there to come forward; a request that
  // came earlier is acted on then.
  window->on_loaded([&instance, come_forward, weak = std::weak_ptr<toolkit::Window>(window)] {
    instance->on_come_forward([come_forward, weak] {
      if (const auto forward = weak.lock()) come_forward(*forward);
    });
  });

  // The GUI loop, until the window closes; the workers stop after it, whether
  // it ended normally or failed.
  try {
    toolkit::StartSettings start;
    start.gui = platform::WEB_VIEW_ENGINE;
    start.debug = false;
    start.private_mode = false;
    start.storage_path = utf8_text(where.data / "browser");
    start.http_server = true;
    kit->start(start);
  } catch (...) {
    bridge._pool.shutdown();
    throw;
  }
  bridge._pool.shutdown();
}

std::string kind_name(std::exception_ptr error) {
  const std::type_info* type = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    type = &typeid(e);
  } catch (...) {
    type = abi::__cxa_current_exception_type();
  }
  if (!type) return "Exception";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type->name();
  // Drop the namespaces and enclosing classes, but not those inside template
  // arguments.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

std::string report_text(std::exception_ptr error) {
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  std::string text = kind_name(error) + ": ";
  for (char c : message) {
    if (c == '\n') {
      text += platform::LINE_END;
    } else {
      text += c;
    }
  }
  return text;
}

namespace {
void write_report(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out)
    throw std::system_error(errno, std::generic_category(), "cannot write " + utf8_text(file));
  out << text;
  out.close();
  if (!out)
    throw std::system_error(errno, std::generic_category(), "cannot write " + utf8_text(file));
}
}  // namespace

int guarded(const std::function<void()>& body, const std::function<fs::path()>& data,
            const ErrorBox& error_box) {
  try {
    body();
  } catch (...) {
    const std::string report = platform::to_narrow(report_text(std::current_exception()));
    const fs::path folder = data();
    fs::create_directories(folder);
    write_report(folder / REPORT_NAME, report);
    error_box(TITLE, ERROR_MESSAGE);
  }
  return 0;
}

}  // namespace paneshell
