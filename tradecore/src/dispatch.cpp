/*
 * Turns one JSON request into JSON text: dispatch() unwraps a payload given as text, then
 * answer_request() picks the reply by the "op" member. Requests that cannot be parsed or
 * recognised get the same ok:false answer, while "fail" throws EngineError. The only shared state
 * read is ENGINE's atomic flag, so no lock is taken.
 */
#include <chrono>
#include <cstdint>
#include <thread>

#include "tradecore/tradecore.hpp"

namespace tradecore {

namespace {

using json = nlohmann::json;
// Answers keep their members in the order written here.
using answer = nlohmann::ordered_json;

constexpr std::int64_t MAX_SLEEP_MS = 10000;

std::string unknown_request() { return answer{{"ok", false}, {"error", "unknown request"}}.dump(); }

// The sleep length when `ms` is an integer in 0..MAX_SLEEP_MS, else -1.
std::int64_t sleep_ms(const json& ms) {
  // Both integer branches are needed: the parser stores 5 as unsigned, but a json built from a C++
  // int is signed even when positive. 10000 passes, 10001 and 5.0 give -1.
  if (ms.is_number_unsigned()) {
    const auto n = ms.get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(MAX_SLEEP_MS) ? static_cast<std::int64_t>(n) : -1;
  }
  if (ms.is_number_integer()) {
    const auto n = ms.get<std::int64_t>();
    return n >= 0 && n <= MAX_SLEEP_MS ? n : -1;
  }
  return -1;
}

std::string answer_request(const json& request) {
  if (!request.is_object()) return unknown_request();
  const auto op = request.find("op");
  if (op == request.end() || !op->is_string()) return unknown_request();
  const auto& name = op->get_ref<const std::string&>();

  if (name == "status") {
    return answer{{"ok", true}, {"monitor", ENGINE.running() ? "running" : "paused"}}.dump();
  }
  if (name == "echo") {
    const auto value = request.find("value");
    if (value == request.end()) return unknown_request();
    return answer{{"ok", true}, {"value", *value}}.dump();
  }
  if (name == "sleep") {
    const auto ms = request.find("ms");
    const std::int64_t n = ms == request.end() ? -1 : sleep_ms(*ms);
    if (n < 0) return unknown_request();
    std::this_thread::sleep_for(std::chrono::milliseconds(n));
    return answer{{"ok", true}, {"slept_ms", n}}.dump();
  }
  if (name == "fail") throw EngineError("request asked the engine to fail");
  return unknown_request();
}

}  // namespace

std::string dispatch(const json& payload) {
  if (!payload.is_string()) return answer_request(payload);
  // With exceptions off, bad text yields a discarded value. Text is unwrapped once: a string
  // inside it is refused as a non-object.
  const json inner = json::parse(payload.get_ref<const std::string&>(), nullptr, false);
  if (inner.is_discarded()) return unknown_request();
  return answer_request(inner);
}

}  // namespace tradecore
