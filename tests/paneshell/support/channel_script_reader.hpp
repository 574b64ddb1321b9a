// Reads the scripts that the call channel (toolkit/call_channel.*) writes for
// the page, as a test's stand-in for the page does: the script that hands a
// document its key and token, the condition that scopes a script to one
// document, and the settlement lines. Header-only and free of any toolkit, so
// that the fake toolkit, the channel's own tests and the WebView2 test runtime
// (built with MinGW) all read the same markers.
#pragma once

#include <cctype>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paneshell::channel_script {

// A document takes its key and token from __host_key('<key>', '<token>').
inline constexpr std::string_view KEY_CALL = "__host_key(";
// A script for one document starts with this condition on its token.
inline constexpr std::string_view SCOPE_START = "if (window.__host_document === '";
// One line a settlement: __host_settle(<id>,<ok>,<value>); with JSON id and value.
inline constexpr std::string_view SETTLE_CALL = "__host_settle(";

// The quoted text right after `marker` (found from `from` on), up to the next
// quote of either kind; none without the marker or the closing quote.
inline std::optional<std::string> quoted_after(std::string_view text, std::string_view marker,
                                               std::size_t from = 0) {
  const std::size_t at = text.find(marker, from);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + marker.size();
  const std::size_t end = text.find_first_of("'\"", start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

// The first quoted run of exactly 32 hex digits (a key or a token), or empty.
inline std::string first_key(std::string_view script) {
  for (std::size_t i = 0; i + 33 < script.size(); ++i) {
    const char quote = script[i];
    if (quote != '\'' && quote != '"') continue;
    std::size_t j = i + 1;
    while (j < script.size() && std::isxdigit(static_cast<unsigned char>(script[j]))) ++j;
    if (j - i - 1 == 32 && j < script.size() && script[j] == quote)
      return std::string(script.substr(i + 1, 32));
  }
  return {};
}

// Where `script` calls __host_key(...), or npos.
inline std::size_t key_call_at(std::string_view script) { return script.find(KEY_CALL); }

// What a script calling __host_key('<key>', '<token>') hands over.
struct Handover {
  std::string key;
  std::string token;
};

inline std::optional<Handover> handover(std::string_view script) {
  const std::size_t at = key_call_at(script);
  if (at == std::string_view::npos) return std::nullopt;
  std::optional<std::string> key = quoted_after(script, "__host_key('", at);
  if (!key) return std::nullopt;
  std::optional<std::string> token = quoted_after(script, "', '", at);
  return Handover{*key, token.value_or("")};
}

// The token that a scoped script's condition asks for, when it is one.
inline std::optional<std::string> scope_of(std::string_view script) {
  const std::size_t start = script.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || script.compare(start, SCOPE_START.size(), SCOPE_START))
    return std::nullopt;
  return quoted_after(script, SCOPE_START, start);
}

// What a script scoped to a document runs there: the text between its
// condition's block opening and the block's end; none when it is not such a
// script.
inline std::optional<std::string> scoped_body(std::string_view script) {
  constexpr std::string_view OPEN = ") {\n";
  constexpr std::string_view CLOSE = "\n;undefined} else '";
  const std::size_t open = script.find(OPEN);
  const std::size_t close = script.rfind(CLOSE);
  if (open == std::string_view::npos || close == std::string_view::npos ||
      close < open + OPEN.size())
    return std::nullopt;
  return std::string(script.substr(open + OPEN.size(), close - (open + OPEN.size())));
}

// What a script scoped to a document completes with where another document
// holds the view: the text its condition's else branch gives; none when it has
// no such branch.
inline std::optional<std::string> gone_answer(std::string_view script) {
  constexpr std::string_view ELSE = "} else '";
  const std::size_t at = script.rfind(ELSE);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view answer = script.substr(at + ELSE.size());
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())))
    answer.remove_suffix(1);
  if (answer.empty() || answer.back() != '\'') return std::nullopt;
  answer.remove_suffix(1);
  if (answer.find('\'') != std::string_view::npos) return std::nullopt;
  return std::string(answer);
}

struct Settlement {
  std::string id;
  bool ok = false;
  nlohmann::json value;
};

// One settlement line (`__host_settle(<id>,<ok>,<value>);`, the newline
// optional); none when the line is not one.
inline std::optional<Settlement> settlement(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const std::size_t at = line.find(SETTLE_CALL);
  if (at == std::string_view::npos || line.size() < 2 || line.substr(line.size() - 2) != ");")
    return std::nullopt;
  const std::size_t start = at + SETTLE_CALL.size();
  if (start > line.size() - 2) return std::nullopt;
  const nlohmann::json parts = nlohmann::json::parse(
      "[" + std::string(line.substr(start, line.size() - 2 - start)) + "]", nullptr, false);
  if (!parts.is_array() || parts.size() != 3 || !parts[0].is_string() || !parts[1].is_boolean())
    return std::nullopt;
  return Settlement{parts[0].get<std::string>(), parts[1].get<bool>(), parts[2]};
}

// Every settlement line in `text`, in order; other lines are passed over.
inline std::vector<Settlement> settlements(std::string_view text) {
  std::vector<Settlement> found;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto one = settlement(text.substr(start, end - start))) found.push_back(std::move(*one));
    start = end + 1;
  }
  return found;
}

}  // namespace paneshell::channel_script
