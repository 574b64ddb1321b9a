#pragma once
// How an evaluated script went, read from what a web-view engine reports
// back as JSON: it ran, it threw, or (a script for one document) it found
// another document and did not run. Plain text work, shared by the backends
// that hear of a script's end as a JSON completion value.
#include <optional>
#include <string>

namespace paneshell::toolkit {

struct ScriptOutcome {
  enum class Kind { ran, threw, gone };
  Kind kind = Kind::ran;
  std::string message;  // threw: what the page said, or what went wrong

  friend bool operator==(const ScriptOutcome& a, const ScriptOutcome& b) {
    return a.kind == b.kind && a.message == b.message;
  }
};

// An engine that says whether a script threw: `succeeded` as it says, the
// completion value as JSON (none when it cannot be read), and the exception's
// message (empty when it has none). Only a scoped script (`scoped`, made by
// CallChannel::scoped_script) can have found another document.
ScriptOutcome reported_outcome(bool succeeded, bool scoped, const std::optional<std::string>& value,
                               const std::string& exception_message);

// An engine whose completion value is all it tells: a throwing script
// completes as if it had run. The script therefore runs as self_reporting()
// wraps it, inside a try statement whose completion value says how it went:
// true, or [false, message]. The statement stays at the top level, so var and
// function declarations still land on the page's global object. With a
// document's condition (CallChannel::document_condition) it runs only where
// that holds, and elsewhere completes with the channel's GONE.
std::string self_reporting(const std::string& script, const std::optional<std::string>& condition);

// The outcome of a script that self_reporting() wrapped, from its completion
// value as JSON. Anything else (none at all, when a syntax error kept the
// script from running) did not run.
ScriptOutcome self_reported_outcome(const std::string& value);

}  // namespace paneshell::toolkit
