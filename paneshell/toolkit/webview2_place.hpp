#pragma once
// The WebView2 window's place: the monitors as Windows reports them and the
// window's placement, mapped onto the shared rules (window_place.hpp). Internal
// to the WebView2 backend; UI thread only.
//
// Rectangles are physical pixels of the virtual screen (the program is
// per-monitor DPI aware), so a kept place comes back at the same physical
// spot and size after the scale changed. GetWindowPlacement and
// SetWindowPlacement keep the normal rectangle of a maximised window; they
// speak in workspace coordinates, which differ from the screen's by the
// primary monitor's task bar, and are turned into screen coordinates here.
#include <windows.h>

#include <optional>
#include <vector>

#include "toolkit/toolkit.hpp"
#include "toolkit/window_place.hpp"

namespace paneshell::toolkit::webview2 {

// The monitors present now, with their work areas and scales.
std::vector<Monitor> desktop_monitors();
// The window's outer size for a client area of `client` logical pixels on a
// monitor of `scale`, with the frame at that DPI.
Size window_size(Size client, double scale);
// Where a window with these settings opens: from its kept place if it has one.
Placement opening_placement(const WindowSettings& settings);
// Gives a hidden window its normal rectangle, then shows it, maximised or
// normal; never minimised.
void show_placed(HWND window, const Placement& placement);
// The window's place now, as it is kept.
std::optional<WindowPlace> current_place(HWND window);

}  // namespace paneshell::toolkit::webview2
