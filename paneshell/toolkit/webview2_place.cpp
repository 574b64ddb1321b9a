/*
 * Turns settings and a kept place into a window's opening position, and reads the position back
 * for keeping. On opening, the kept place, the present monitors and the size rules go to
 * choose_placement, and show_placed applies a Placement to the hidden window. current_place goes
 * the other way. Both shift by workspace_origin, one subtracting and the other adding, so a change
 * to one needs the opposite change in the other, or windows drift at each run.
 */
#include "toolkit/webview2_place.hpp"

#include <shellscalingapi.h>

#include <cmath>

#include "platform/win32_wide_text.hpp"

namespace paneshell::toolkit::webview2 {

namespace {

using platform::win32::narrow;

// 144 DPI gives 1.5. A failed or zero reading counts as 96 DPI, so the result is 1.0 and not zero.
double scale_of(HMONITOR monitor) {
  UINT dpi_x = USER_DEFAULT_SCREEN_DPI, dpi_y = USER_DEFAULT_SCREEN_DPI;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) || dpi_x == 0)
    dpi_x = USER_DEFAULT_SCREEN_DPI;
  return static_cast<double>(dpi_x) / USER_DEFAULT_SCREEN_DPI;
}

BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM list) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  // A monitor that cannot be read is skipped; returning FALSE here would end the enumeration and
  // lose the monitors after it.
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  const RECT& work = info.rcWork;
  reinterpret_cast<std::vector<Monitor>*>(list)->push_back(
      {{work.left, work.top, work.right - work.left, work.bottom - work.top},
       scale_of(monitor),
       (info.dwFlags & MONITORINFOF_PRIMARY) != 0,
       narrow(info.szDevice)});
  return TRUE;
}

// Workspace coordinates start at the primary monitor's work area.
POINT workspace_origin() {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  const HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  if (!GetMonitorInfoW(primary, &info)) return {0, 0};
  // A 40-pixel task bar along the top gives {0, 40}; along the bottom it gives {0, 0}, as only the
  // left and top edges move the origin.
  return {info.rcWork.left - info.rcMonitor.left, info.rcWork.top - info.rcMonitor.top};
}

}  // namespace

Size window_size(Size client, double scale) {
  // Rounding recovers the whole DPI from the scale: 1.25 gives 120. At 1.5, an 800 x 600 client
  // becomes 1200 x 900 before the frame is added.
  const UINT dpi = static_cast<UINT>(std::lround(scale * USER_DEFAULT_SCREEN_DPI));
  RECT frame{0, 0, MulDiv(client.width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
             MulDiv(client.height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return {frame.right - frame.left, frame.bottom - frame.top};
}

std::vector<Monitor> desktop_monitors() {
  std::vector<Monitor> monitors;
  // The callback runs before this call returns, so it may fill the local vector through the
  // pointer.
  EnumDisplayMonitors(nullptr, nullptr, &add_monitor, reinterpret_cast<LPARAM>(&monitors));
  return monitors;
}

Placement opening_placement(const WindowSettings& settings) {
  std::optional<WindowPlace> saved;
  if (!settings.place_file.empty()) saved = load_place(settings.place_file);
  const SizeRules sizes{{settings.width, settings.height},
                        {settings.min_size.first, settings.min_size.second},
                        &window_size};
  // A new window opens on the primary monitor.
  return choose_placement(saved, desktop_monitors(), sizes);
}

void show_placed(HWND window, const Placement& placement) {
  const POINT origin = workspace_origin();
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  // Setting the rectangle must not show the window; ShowWindow below does that, once it is in
  // place.
  wp.showCmd = SW_HIDE;
  wp.rcNormalPosition = {placement.rect.x - origin.x, placement.rect.y - origin.y,
                         placement.rect.x - origin.x + placement.rect.width,
                         placement.rect.y - origin.y + placement.rect.height};
  SetWindowPlacement(window, &wp);
  ShowWindow(window, placement.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
}

std::optional<WindowPlace> current_place(HWND window) {
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  if (!window || !GetWindowPlacement(window, &wp)) return std::nullopt;
  const POINT origin = workspace_origin();
  const RECT& normal = wp.rcNormalPosition;
  WindowPlace place;
  place.normal = {normal.left + origin.x, normal.top + origin.y, normal.right - normal.left,
                  normal.bottom - normal.top};
  // A minimised window comes back as it would have been restored.
  place.maximized = wp.showCmd == SW_SHOWMAXIMIZED || wp.showCmd == SW_MAXIMIZE ||
                    (wp.showCmd == SW_SHOWMINIMIZED && (wp.flags & WPF_RESTORETOMAXIMIZED) != 0);
  // The monitor is looked up from the normal rectangle, so a minimised or maximised window is kept
  // with the monitor it would be restored on.
  const RECT screen{place.normal.x, place.normal.y, place.normal.x + place.normal.width,
                    place.normal.y + place.normal.height};
  const HMONITOR monitor = MonitorFromRect(&screen, MONITOR_DEFAULTTONEAREST);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(monitor, &info)) place.monitor = narrow(info.szDevice);
  place.scale = scale_of(monitor);
  return place;
}

}  // namespace paneshell::toolkit::webview2
