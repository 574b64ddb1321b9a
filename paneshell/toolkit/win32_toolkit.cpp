// The toolkit on Windows. Its web view is Microsoft Edge WebView2, whose SDK
// this build does not have, so loading it fails and the start-up guard reports
// that. A build with the SDK (PANESHELL_WEBVIEW2_SDK) supplies its own backend.
#include <memory>
#include <stdexcept>

#include "toolkit/toolkit.hpp"

namespace toolkit {

class ToolkitUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::unique_ptr<Toolkit> load_toolkit() {
  throw ToolkitUnavailable(
      "WebView2 backend not built: this paneshell was built without the Microsoft Edge WebView2 SDK");
}

}  // namespace toolkit
