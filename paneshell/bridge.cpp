#include "bridge.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <tradecore/tradecore.hpp>
#include <utility>

#include "reply_encoding.hpp"

namespace paneshell {

namespace {

constexpr std::size_t WORKERS = 3;
constexpr std::size_t MAX_ID_DIGITS = 10;
constexpr std::size_t MAX_PAYLOAD_LENGTH = 20000;

// The decimal form of an id as the page sent it. Integer-valued numbers print as
// plain digits; any other number keeps its sign, point or exponent, and a value
// that is neither number nor text gives an empty text, so both fail the digit test.
std::string ident_text(const json& ident) {
  switch (ident.type()) {
    case json::value_t::string:
      return ident.get_ref<const std::string&>();
    case json::value_t::number_unsigned:
      return std::to_string(ident.get<std::uint64_t>());
    case json::value_t::number_integer:
      return std::to_string(ident.get<std::int64_t>());
    case json::value_t::number_float: {
      const double value = ident.get<double>();
      // Below 1e16 every integer-valued double prints without an exponent.
      if (std::isfinite(value) && !std::signbit(value) && value == std::trunc(value) &&
          value < 1e16) {
        return std::to_string(static_cast<std::uint64_t>(value));
      }
      return ident.dump();
    }
    default:
      return {};
  }
}

// One to ten ASCII digits and nothing else.
bool is_request_id(const std::string& text) {
  if (text.empty() || text.size() > MAX_ID_DIGITS) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Characters of a UTF-8 text; counting stops once past `limit`.
std::size_t code_points(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (const char c : text) {
    // Every byte that is not a continuation byte starts a code point.
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U && ++count > limit) break;
  }
  return count;
}

bool payload_too_long(const json& payload) {
  switch (payload.type()) {
    case json::value_t::string: {
      const auto& text = payload.get_ref<const std::string&>();
      // A text of no more bytes than the limit has no more characters either.
      return text.size() > MAX_PAYLOAD_LENGTH &&
             code_points(text, MAX_PAYLOAD_LENGTH) > MAX_PAYLOAD_LENGTH;
    }
    case json::value_t::array:
    case json::value_t::object:
      return payload.size() > MAX_PAYLOAD_LENGTH;
    default:
      throw std::invalid_argument(std::string("request payload has no length: ") +
                                  payload.type_name());
  }
}

// Argument `index` of a call from the page; a missing one is null.
const json& argument(const json& args, std::size_t index) {
  static const json NONE;
  return args.is_array() && index < args.size() ? args[index] : NONE;
}

}  // namespace

Bridge::Bridge() : _pool(WORKERS) {}

void Bridge::request(const json& ident, const json& payload) {
  const std::string text = ident_text(ident);
  if (!is_request_id(text)) return;
  if (payload_too_long(payload)) return;

  unsigned long long id = 0;
  std::from_chars(text.data(), text.data() + text.size(), id);  // ten digits always fit
  // The answer goes to the document that asked, or nowhere: a page reloaded
  // meanwhile numbers its requests from 1 again.
  const toolkit::DocumentId document = toolkit::current_document();
  _pool.submit([this, id, payload, document] {
    // An engine error ends the item here; it stays in the item's future, unread.
    const std::string result = tradecore::dispatch(payload);
    try {
      const std::string script = reply_script(id, result);
      if (_window) _window->evaluate_js(script, document);
    } catch (...) {
      // No window, a closed window, a document that is gone, an answer that is
      // not UTF-8 or a failed script: the page simply gets no reply for this id.
    }
  });
}

void Bridge::startMonitor() { tradecore::ENGINE.start(); }

void Bridge::stopMonitor() { tradecore::ENGINE.pause(); }

namespace {

// The page operations: the name page script calls, the parameters of the page's
// method of that name, and what the call does. js_api and window.Native are both
// made from this table.
struct PageOperation {
  const char* name;
  const char* parameters;
  json (*call)(Bridge& bridge, const json& args);
};

constexpr PageOperation PAGE_OPERATIONS[] = {
    {"request", "id, payload",
     [](Bridge& bridge, const json& args) {
       bridge.request(argument(args, 0), argument(args, 1));
       return json();
     }},
    {"startMonitor", "",
     [](Bridge& bridge, const json&) {
       bridge.startMonitor();
       return json();
     }},
    {"stopMonitor", "",
     [](Bridge& bridge, const json&) {
       bridge.stopMonitor();
       return json();
     }},
};

}  // namespace

toolkit::JsApi Bridge::js_api() {
  toolkit::JsApi api;
  for (const PageOperation& operation : PAGE_OPERATIONS) {
    api.emplace_back(operation.name,
                     [this, call = operation.call](const json& args) { return call(*this, args); });
  }
  return api;
}

std::string native_script() {
  std::string script = "window.Native = {\n";
  const std::size_t count = std::size(PAGE_OPERATIONS);
  for (std::size_t i = 0; i < count; ++i) {
    const PageOperation& operation = PAGE_OPERATIONS[i];
    script.append("  ").append(operation.name).append(": function (").append(operation.parameters);
    script.append(") { return ").append(toolkit::CALL_FUNCTION).append("('").append(operation.name);
    script.append("', [").append(operation.parameters).append("]); }");
    script.append(i + 1 < count ? ",\n" : "\n");
  }
  script.append("};\n");
  return script;
}

std::string reply_script(unsigned long long id, const std::string& answer) {
  static constexpr std::string_view OPEN = "onNativeResult(";
  static constexpr std::string_view PARSE = ",JSON.parse(";
  static constexpr std::string_view CLOSE = "))";
  std::string script;
  script.append(OPEN).append(std::to_string(id)).append(PARSE);
  append_json_string(script, answer);  // throws when the answer is not valid UTF-8
  script.append(CLOSE);
  return script;
}

}  // namespace paneshell
