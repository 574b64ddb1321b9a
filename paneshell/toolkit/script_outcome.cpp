/*
 * Wraps page scripts so that their completion value tells how they went, and turns an engine's
 * report into a ScriptOutcome. An engine that reports exceptions goes through reported_outcome();
 * otherwise self_reporting() writes the values that self_reported_outcome() reads back, so those
 * two must change together.
 */
#include "toolkit/script_outcome.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "toolkit/call_channel.hpp"

namespace paneshell::toolkit {

namespace {

using nlohmann::json;

const json& gone_value() {
  static const json gone = std::string(CallChannel::GONE);
  return gone;
}

ScriptOutcome threw(std::string message) {
  return ScriptOutcome{ScriptOutcome::Kind::threw, std::move(message)};
}

}  // namespace

ScriptOutcome reported_outcome(bool succeeded, bool scoped, const std::optional<std::string>& value,
                               const std::string& exception_message) {
  if (succeeded) {
    // The value is JSON text, so it is compared with the dumped, quoted form of GONE.
    if (scoped && value && *value == gone_value().dump())
      return ScriptOutcome{ScriptOutcome::Kind::gone, {}};
    return ScriptOutcome{};
  }
  return threw(exception_message.empty() ? "the script threw an exception" : exception_message);
}

std::string self_reporting(const std::string& script, const std::optional<std::string>& condition) {
  // The newline before ;true keeps a script that ends in a // comment from swallowing it.
  const std::string reporting =
      "try {\n" + script +
      "\n;true} catch (e) { [false, String(e && e.message !== undefined ? e.message : e)] }";
  if (!condition) return reporting;
  return "if (" + *condition + ") {\n" + reporting + "\n} else '" + std::string(CallChannel::GONE) +
         "'";
}

ScriptOutcome self_reported_outcome(const std::string& value) {
  // Text that is not JSON parses to a discarded value, passes no test below and ends as threw.
  const json outcome = json::parse(value, nullptr, false);
  if (outcome.is_boolean() && outcome.get<bool>()) return ScriptOutcome{};
  if (outcome == gone_value()) return ScriptOutcome{ScriptOutcome::Kind::gone, {}};
  if (outcome.is_array() && outcome.size() == 2 && outcome[0] == false && outcome[1].is_string())
    return threw(outcome[1].get<std::string>());
  return threw("the script did not run (a syntax error?)");
}

}  // namespace paneshell::toolkit
