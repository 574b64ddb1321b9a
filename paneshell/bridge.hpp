#pragma once
// The one object page script can call: engine requests go to three workers and
// their answers come back into the page through onNativeResult.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "toolkit/toolkit.hpp"
#include "worker_pool.hpp"

namespace paneshell {

using json = nlohmann::json;

class Bridge {
 public:
  Bridge();

  // Validates the id and the payload's length, then queues the engine call; returns at once.
  // The reply goes only to the document that made the call (toolkit::current_document()
  // on the calling thread); called from elsewhere, to whatever document the window shows.
  void request(const json& ident, const json& payload);
  void startMonitor();
  void stopMonitor();

  // The three operations above as the toolkit's call channel table.
  toolkit::JsApi js_api();

  // Set once by the shell right after the window exists; only read afterwards.
  std::shared_ptr<toolkit::Window> _window;
  WorkerPool _pool;
};

// The page's window.Native: one method per operation of js_api, each passing
// its arguments to toolkit::CALL_FUNCTION.
std::string native_script();

// "onNativeResult(" id ",JSON.parse(" answer as one ASCII-only JSON string "))";
// throws InvalidUtf8 (reply_encoding.hpp) when the answer is not valid UTF-8.
std::string reply_script(unsigned long long id, const std::string& answer);

}  // namespace paneshell
