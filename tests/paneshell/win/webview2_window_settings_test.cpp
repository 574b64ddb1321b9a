// The WebView2 window's settings against the test runtime: its size, colours,
// title and state, the start settings the runtime gets, and the window's
// place, kept and brought back at the prefix's DPI (96, or 144 in a run of
// its own).
#include "webview2_window_fixture.hpp"

namespace webview2_window_test {
namespace {

TEST_F(WebView2WindowTest, TheWindowFollowsItsSettingsAndTheViewFillsIt) {
  auto window = kit_->create_window(settings());
  paneshell::toolkit::Window* w = window.get();
  run([&] {
    complete_first_load();
    HWND hwnd = nullptr;
    std::wstring title(256, L'\0');
    RECT client{};
    MINMAXINFO limits{};
    COLORREF brush = 0;
    UINT dpi = 0;
    w->run_on_ui_thread([&] {
      hwnd = static_cast<HWND>(w->native_handle());
      dpi = GetDpiForWindow(hwnd);
      title.resize(static_cast<std::size_t>(
          GetWindowTextW(hwnd, title.data(), static_cast<int>(title.size()))));
      GetClientRect(hwnd, &client);
      SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
      LOGBRUSH logbrush{};
      if (GetObjectW(reinterpret_cast<HBRUSH>(GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND)),
                     sizeof(logbrush), &logbrush)) {
        brush = logbrush.lbColor;
      }
    });
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(title, L"toolkit test \u0633\u0644\u0627\u0645");
    // Sizes are those of the client area at 96 DPI, taken at the window's DPI;
    // the minimum lets the client area shrink to its scaled minimum and no further.
    EXPECT_EQ(dpi, static_cast<UINT>(test_dpi()));
    EXPECT_EQ(client.right, scaled(640));
    EXPECT_EQ(client.bottom, scaled(480));
    RECT least{0, 0, scaled(320), scaled(240)};
    AdjustWindowRectExForDpi(&least, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    EXPECT_EQ(limits.ptMinTrackSize.x, least.right - least.left);
    EXPECT_EQ(limits.ptMinTrackSize.y, least.bottom - least.top);
    EXPECT_EQ(brush, RGB(0x0a, 0x10, 0x17));

    const json r = record();
    ASSERT_EQ(r["controllers"].size(), 1u);
    const json& controller = r["controllers"][0];
    char parent[32];
    std::snprintf(parent, sizeof(parent), "%p", static_cast<void*>(hwnd));
    EXPECT_EQ(controller["parent"], parent);
    EXPECT_EQ(controller["dpi"], test_dpi());
    EXPECT_EQ(controller["background"], json({255, 0x0a, 0x10, 0x17}));
    EXPECT_EQ(controller["visible"], true);
    // The window was active before its view came: the focus went on to the view.
    EXPECT_EQ(controller.value("focus", json::array()),
              json::array({static_cast<int>(wv::COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC)}));
    ASSERT_FALSE(controller["bounds"].empty());
    EXPECT_EQ(controller["bounds"].back(), json({0, 0, client.right, client.bottom}));
    EXPECT_EQ(r["environments"][0]["apartment"], "STA");
    EXPECT_EQ(r["environments"][0]["runtime_type"], road() == Road::folder ? 1 : 0);

    // The page's folder is served under our host name, and the channel's script
    // is in place before the page is asked for.
    const auto hosts = events(r, "virtual_host");
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]["host"], "paneshell.example");
    // No other origin may load the page's files, not even as scripts or images.
    EXPECT_EQ(hosts[0]["access"],
              static_cast<int>(wv::COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_DENY));
    EXPECT_TRUE(
        fs::equivalent(fs::path(wide(hosts[0]["folder"].get<std::string>())), base_ / "site"));
    std::vector<std::string> order;
    for (const auto& e : r["events"]) order.push_back(e["kind"]);
    const auto first = [&](const char* kind) {
      return std::find(order.begin(), order.end(), kind) - order.begin();
    };
    EXPECT_LT(first("virtual_host"), first("navigate"));
    EXPECT_LT(first("inject"), first("navigate"));
    EXPECT_EQ(events(r, "navigate").at(0)["uri"], ORIGIN + "index.html");

    // The view follows a resize.
    RECT resized{};
    w->run_on_ui_thread([&] {
      SetWindowPos(hwnd, nullptr, 0, 0, 900, 700, SWP_NOMOVE | SWP_NOZORDER);
      GetClientRect(hwnd, &resized);
    });
    EXPECT_TRUE(wait_for([&](const json& now) {
      return now["controllers"][0]["bounds"].back() == json({0, 0, resized.right, resized.bottom});
    })) << record()["controllers"][0]["bounds"];

    // Moved to a monitor of another scale: the window takes the rectangle
    // Windows suggests, and the view fills the new client area.
    const int other = test_dpi() == 96 ? 144 : 96;
    // (Small enough for the screen of Wine's null driver.)
    RECT suggested{40, 30, 40 + 700, 30 + 560}, placed{}, after{};
    w->run_on_ui_thread([&] {
      SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(other, other),
                   reinterpret_cast<LPARAM>(&suggested));
      GetWindowRect(hwnd, &placed);
      GetClientRect(hwnd, &after);
    });
    EXPECT_TRUE(EqualRect(&placed, &suggested))
        << placed.left << "," << placed.top << "," << placed.right << "," << placed.bottom;
    EXPECT_TRUE(wait_for([&](const json& now) {
      return now["controllers"][0]["bounds"].back() == json({0, 0, after.right, after.bottom});
    })) << record()["controllers"][0]["bounds"];

    // Minimised, the view is hidden; restored, it shows again.
    w->run_on_ui_thread([&] { ShowWindow(hwnd, SW_MINIMIZE); });
    EXPECT_TRUE(
        wait_for([](const json& now) { return now["controllers"][0]["visible"] == false; }));
    w->run_on_ui_thread([&] { ShowWindow(hwnd, SW_RESTORE); });
    EXPECT_TRUE(wait_for([](const json& now) { return now["controllers"][0]["visible"] == true; }));
  });
}

TEST_F(WebView2WindowTest, StartSettingsReachTheRuntime) {
  struct Case {
    const char* name;
    const char* runtime;
    bool debug;
    bool private_mode;
  };
  const Case cases[] = {
      {"kept storage, no debugging", "{}", false, false},
      {"debugging", "{}", true, false},
      {"private mode on a runtime with private profiles", "{}", false, true},
      {"private mode on an older runtime: a throwaway folder", R"({"environment10": false})", false,
       true},
  };
  int run_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks().reset(c.runtime);
    kit_ = paneshell::toolkit::load_toolkit();
    auto window = kit_->create_window(settings());
    paneshell::toolkit::StartSettings start = start_settings();
    const fs::path storage = base_ / ("storage-" + std::to_string(++run_number));
    start.storage_path = narrow(storage.wstring());
    start.debug = c.debug;
    start.private_mode = c.private_mode;
    run([&] { complete_first_load(); }, start);

    const json r = record();
    EXPECT_EQ(r["settings"]["AreDevToolsEnabled"], c.debug);
    EXPECT_EQ(r["settings"]["AreDefaultContextMenusEnabled"], c.debug);
    // F5, print, find, zoom and back act on the page only while debugging.
    EXPECT_EQ(r["settings"]["AreBrowserAcceleratorKeysEnabled"], c.debug);
    // Ctrl with the mouse wheel, and pinching, zoom only while debugging too.
    EXPECT_EQ(r["settings"]["IsZoomControlEnabled"], c.debug);
    ASSERT_FALSE(r["environments"].empty());
    ASSERT_EQ(r["controllers"].size(), 1u);
    // The web view lives in the environment made last.
    const json& folder = r["environments"].back()["user_data_folder"];
    ASSERT_TRUE(folder.is_string());
    const fs::path used = fs::path(wide(folder.get<std::string>()));
    const bool private_profile = c.private_mode && std::string(c.runtime) == "{}";
    EXPECT_EQ(r["controllers"][0]["private_mode"], private_profile);
    if (!c.private_mode) {
      EXPECT_TRUE(fs::equivalent(used, storage));
    } else if (!private_profile) {
      // Nothing of the session stays behind, and the kept storage is untouched.
      EXPECT_FALSE(fs::exists(used)) << used;
      EXPECT_FALSE(fs::exists(storage)) << "a private session opened the kept storage";
    }
  }
}

// The runtime serves no folder longer than MAX_PATH; an install that deep is
// told so, in words, before any window shows.
TEST_F(WebView2WindowTest, APageFolderTooLongToServeIsAClearError) {
  if (road() != Road::registry) GTEST_SKIP() << "once is enough";
  const fs::path deep = base_ / std::string(240, 'd');
  paneshell::toolkit::WindowSettings s = settings();
  s.page = narrow((deep / "index.html").wstring());
  auto window = kit_->create_window(s);
  std::string failure;
  try {
    run([] {});
  } catch (const paneshell::toolkit::ToolkitUnavailable& e) {
    failure = e.what();
  }
  EXPECT_THAT(failure, testing::HasSubstr(narrow(deep.wstring())));
  EXPECT_THAT(failure, testing::HasSubstr("characters long"));
  EXPECT_THAT(failure, testing::HasSubstr("shorter path"));
  EXPECT_TRUE(record()["environments"].empty());
}

// ---- The window's place ----

// The primary monitor's work area, in physical pixels.
RECT primary_work_area() {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
  return info.rcWork;
}

// The window's outer size at the first start: the settings' 640 x 480 client
// area at the test's DPI with its frame, no larger than the work area (a
// 150 % screen of Wine's null driver is too small for it).
SIZE first_start_size(const RECT& work) {
  RECT outer{0, 0, scaled(640), scaled(480)};
  AdjustWindowRectExForDpi(&outer, WS_OVERLAPPEDWINDOW, FALSE, 0, test_dpi());
  return {std::min(outer.right - outer.left, work.right - work.left),
          std::min(outer.bottom - outer.top, work.bottom - work.top)};
}

std::string place_text(int x, int y, int width, int height, bool maximized) {
  return json{{"version", 1},   {"x", x},           {"y", y},
              {"width", width}, {"height", height}, {"maximized", maximized},
              {"monitor", ""},  {"scale", 1}}
      .dump();
}

// One run of a window whose place is kept in `file`: what GetWindowPlacement
// said once it showed, and whether it showed. `act` then runs on the UI
// thread, as the user would move the window, before the window closes.
struct Shown {
  WINDOWPLACEMENT placement{};
  bool visible = false;
};

class WebView2PlaceTest : public WebView2WindowTest {
 protected:
  fs::path file() const { return base_ / "window_place.json"; }
  void keep(const std::string& text) const {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  std::optional<json> kept() const {
    std::ifstream in(file(), std::ios::binary);
    const json value = json::parse(in, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }
  Shown run_placed(const std::function<void(HWND)>& act = {},
                   const std::function<void(paneshell::toolkit::WindowSettings&)>& adjust = {}) {
    hooks().reset("{}");
    kit_ = paneshell::toolkit::load_toolkit();
    paneshell::toolkit::WindowSettings s = settings();
    s.place_file = narrow(file().wstring());
    if (adjust) adjust(s);
    auto window = kit_->create_window(std::move(s));
    paneshell::toolkit::Window* w = window.get();
    Shown shown;
    shown.placement.length = sizeof shown.placement;
    run([&] {
      complete_first_load();
      w->run_on_ui_thread([&] {
        const HWND hwnd = static_cast<HWND>(w->native_handle());
        GetWindowPlacement(hwnd, &shown.placement);
        shown.visible = IsWindowVisible(hwnd) != FALSE;
        if (act) act(hwnd);
      });
    });
    return shown;
  }
};

bool same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
std::string text(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + " " +
         std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
}

// The first start: the window's size at this DPI, centred on the primary
// monitor, inside its work area.
TEST_F(WebView2PlaceTest, TheFirstStartIsCentredAndTheCloseKeepsThePlace) {
  const Shown first = run_placed([](HWND hwnd) {
    WINDOWPLACEMENT moved{};
    moved.length = sizeof moved;
    moved.showCmd = SW_SHOWNORMAL;
    moved.rcNormalPosition = {60, 50, 60 + scaled(600), 50 + scaled(420)};
    SetWindowPlacement(hwnd, &moved);
  });
  EXPECT_TRUE(first.visible);
  EXPECT_EQ(first.placement.showCmd, static_cast<UINT>(SW_SHOWNORMAL));
  const RECT work = primary_work_area();
  const RECT& normal = first.placement.rcNormalPosition;
  const SIZE outer = first_start_size(work);
  EXPECT_EQ(normal.right - normal.left, outer.cx) << text(normal) << " in " << text(work);
  EXPECT_EQ(normal.bottom - normal.top, outer.cy) << text(normal);
  EXPECT_NEAR(normal.left - work.left, work.right - normal.right, 1) << text(normal);
  EXPECT_NEAR(normal.top - work.top, work.bottom - normal.bottom, 1) << text(normal);
  const std::optional<json> place = kept();
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)["x"], 60);
  EXPECT_EQ((*place)["y"], 50);
  EXPECT_EQ((*place)["width"], scaled(600));
  EXPECT_EQ((*place)["height"], scaled(420));
  EXPECT_EQ((*place)["maximized"], false);
  EXPECT_EQ((*place)["scale"], test_dpi() / 96.0);
}

// A place kept in physical pixels (at 96 DPI in the test's own prefix, or at
// 144 in the other) comes back at the same physical rectangle.
TEST_F(WebView2PlaceTest, AKeptPlaceComesBackAtTheSamePhysicalRectangle) {
  keep(place_text(40, 30, 900, 620, false));
  const Shown shown = run_placed();
  EXPECT_TRUE(shown.visible);
  EXPECT_EQ(shown.placement.showCmd, static_cast<UINT>(SW_SHOWNORMAL));
  EXPECT_TRUE(same(shown.placement.rcNormalPosition, RECT{40, 30, 940, 650}))
      << text(shown.placement.rcNormalPosition);
}

TEST_F(WebView2PlaceTest, AMaximisedWindowComesBackMaximisedWithItsNormalRectangle) {
  // Maximised by the user, closed:
  run_placed([](HWND hwnd) {
    WINDOWPLACEMENT moved{};
    moved.length = sizeof moved;
    moved.showCmd = SW_SHOWMAXIMIZED;
    moved.rcNormalPosition = {70, 60, 870, 660};
    SetWindowPlacement(hwnd, &moved);
  });
  std::optional<json> place = kept();
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)["maximized"], true);
  EXPECT_EQ((*place)["x"], 70);
  EXPECT_EQ((*place)["width"], 800);
  // ... and started again: maximised, and restoring it gives the normal rectangle.
  RECT restored{};
  const Shown shown = run_placed([&](HWND hwnd) {
    ShowWindow(hwnd, SW_RESTORE);
    GetWindowRect(hwnd, &restored);
  });
  EXPECT_EQ(shown.placement.showCmd, static_cast<UINT>(SW_SHOWMAXIMIZED));
  EXPECT_TRUE(same(shown.placement.rcNormalPosition, RECT{70, 60, 870, 660}))
      << text(shown.placement.rcNormalPosition);
  EXPECT_TRUE(same(restored, RECT{70, 60, 870, 660})) << text(restored);
  place = kept();
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)["maximized"], false);
}

TEST_F(WebView2PlaceTest, AWindowMinimisedAtCloseComesBackNormal) {
  keep(place_text(40, 30, 900, 620, false));
  run_placed([](HWND hwnd) { ShowWindow(hwnd, SW_MINIMIZE); });
  const Shown shown = run_placed();
  EXPECT_EQ(shown.placement.showCmd, static_cast<UINT>(SW_SHOWNORMAL));
  EXPECT_TRUE(same(shown.placement.rcNormalPosition, RECT{40, 30, 940, 650}))
      << text(shown.placement.rcNormalPosition);
}

// The program's own sizes (1240 x 900, at least 920 x 650) on Wine's screen of
// 1024 x 768: the first start stays inside the work area.
TEST_F(WebView2PlaceTest, TheFirstStartFitsAScreenSmallerThanTheWindow) {
  MINMAXINFO limits{};
  const Shown shown = run_placed(
      [&](HWND hwnd) {
        SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
      },
      [](paneshell::toolkit::WindowSettings& s) {
        s.width = 1240;
        s.height = 900;
        s.min_size = {920, 650};
      });
  // 1256 x 939 with its frame at 96 DPI, 1876 x 1388 at 144: larger than the
  // work area either way, so the window fills it, and its minimum lets it.
  const RECT work = primary_work_area();
  const RECT& normal = shown.placement.rcNormalPosition;
  EXPECT_TRUE(same(normal, work)) << text(normal) << " in " << text(work);
  EXPECT_LE(limits.ptMinTrackSize.x, work.right - work.left);
  EXPECT_LE(limits.ptMinTrackSize.y, work.bottom - work.top);
}

// Outside every monitor, or damaged: on the primary monitor, centred; the close
// writes a good file again.
TEST_F(WebView2PlaceTest, APlaceOffEveryMonitorOrADamagedFileOpensOnThePrimaryMonitor) {
  const RECT work = primary_work_area();
  struct Case {
    const char* name;
    std::string text;
    int width;  // expected, 0: the first start's
    int height;
  };
  const std::vector<Case> cases = {
      {"x = 5000", place_text(5000, 100, 900, 620, false), 900, 620},
      {"above the screen", place_text(100, -2000, 900, 620, false), 900, 620},
      {"not JSON", "{\"version\":1,", 0, 0},
      {"1e9",
       R"({"version":1,"x":1e9,"y":0,"width":900,"height":620,"maximized":false,"monitor":"","scale":1})",
       0, 0},
      {"a future version",
       R"({"version":2,"x":40,"y":30,"width":900,"height":620,"maximized":false,"monitor":"","scale":1})",
       0, 0},
      {"text",
       R"({"version":1,"x":"40","y":30,"width":900,"height":620,"maximized":false,)"
       R"("monitor":"","scale":1})",
       0, 0},
  };
  const SIZE outer = first_start_size(work);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keep(c.text);
    const Shown shown = run_placed();
    const RECT& normal = shown.placement.rcNormalPosition;
    const int width = c.width ? c.width : static_cast<int>(outer.cx);
    const int height = c.height ? c.height : static_cast<int>(outer.cy);
    EXPECT_EQ(normal.right - normal.left, width) << text(normal);
    EXPECT_EQ(normal.bottom - normal.top, height) << text(normal);
    EXPECT_GE(normal.left, work.left) << text(normal);
    EXPECT_GE(normal.top, work.top) << text(normal);
    EXPECT_LE(normal.right, work.right) << text(normal);
    EXPECT_LE(normal.bottom, work.bottom) << text(normal);
    const std::optional<json> place = kept();
    ASSERT_TRUE(place);
    EXPECT_EQ((*place)["version"], 1);
  }
}

}  // namespace
}  // namespace webview2_window_test
