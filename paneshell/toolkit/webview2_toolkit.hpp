#pragma once
// The WebView2 backend's toolkit, with limits of the caller's own (tests take
// shorter ones); load_toolkit() makes it with the defaults of Limits.
#include <memory>

#include "toolkit/toolkit.hpp"
#include "toolkit/webview2_window.hpp"

namespace paneshell::toolkit::webview2 {

std::unique_ptr<Toolkit> make_toolkit(const Limits& limits);

}  // namespace paneshell::toolkit::webview2
