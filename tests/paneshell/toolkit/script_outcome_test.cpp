// How a script's outcome reads from the JSON an engine reports.
#include "toolkit/script_outcome.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "../support/channel_script_reader.hpp"
#include "toolkit/call_channel.hpp"

namespace paneshell::toolkit {

// How GoogleTest shows an outcome that is not the one expected.
void PrintTo(const ScriptOutcome& outcome, std::ostream* out) {
  const char* kinds[] = {"ran", "threw", "gone"};
  *out << kinds[static_cast<int>(outcome.kind)] << " \"" << outcome.message << "\"";
}

}  // namespace paneshell::toolkit

namespace {

using paneshell::toolkit::CallChannel;
using paneshell::toolkit::reported_outcome;
using paneshell::toolkit::ScriptOutcome;
using paneshell::toolkit::self_reported_outcome;
using Kind = ScriptOutcome::Kind;

const std::string gone_json = "\"" + std::string(CallChannel::GONE) + "\"";

TEST(ScriptOutcome, AnEngineThatSaysWhetherTheScriptThrew) {
  struct Case {
    const char* what;
    bool succeeded;
    bool scoped;
    std::optional<std::string> value;
    std::string exception;
    ScriptOutcome expected;
  };
  const Case cases[] = {
      {"ran, for any document", true, false, "null", "", {Kind::ran, ""}},
      {"ran, scoped", true, true, "null", "", {Kind::ran, ""}},
      {"scoped, found another document", true, true, gone_json, "", {Kind::gone, ""}},
      // A script for any document may complete with the same text: it ran.
      {"GONE's text from a script for any document", true, false, gone_json, "", {Kind::ran, ""}},
      {"scoped, a value that cannot be read", true, true, std::nullopt, "", {Kind::ran, ""}},
      {"scoped, GONE's name as another JSON value",
       true,
       true,
       "[" + gone_json + "]",
       "",
       {Kind::ran, ""}},
      {"scoped, GONE's name unquoted",
       true,
       true,
       std::string(CallChannel::GONE),
       "",
       {Kind::ran, ""}},
      {"threw with a message", false, false, std::nullopt, "boom", {Kind::threw, "boom"}},
      {"threw, scoped",
       false,
       true,
       gone_json,
       "x is not defined",
       {Kind::threw, "x is not defined"}},
      {"threw without a message",
       false,
       false,
       std::nullopt,
       "",
       {Kind::threw, "the script threw an exception"}},
  };
  for (const Case& c : cases) {
    const ScriptOutcome got = reported_outcome(c.succeeded, c.scoped, c.value, c.exception);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(ScriptOutcome, AScriptThatReportsItself) {
  struct Case {
    const char* value;
    ScriptOutcome expected;
  };
  const std::string gone = gone_json;
  const Case cases[] = {
      {"true", {Kind::ran, ""}},
      {gone.c_str(), {Kind::gone, ""}},
      {R"([false,"boom"])", {Kind::threw, "boom"}},
      {R"([false,""])", {Kind::threw, ""}},
      {R"([false,"caf\u00e9 \"quoted\""])", {Kind::threw, "caf\xc3\xa9 \"quoted\""}},
      // Nothing the wrapper completes with: the script never ran.
      {"", {Kind::threw, "the script did not run (a syntax error?)"}},
      {"null", {Kind::threw, "the script did not run (a syntax error?)"}},
      {"false", {Kind::threw, "the script did not run (a syntax error?)"}},
      {"1", {Kind::threw, "the script did not run (a syntax error?)"}},
      {R"("true")", {Kind::threw, "the script did not run (a syntax error?)"}},
      {R"([false])", {Kind::threw, "the script did not run (a syntax error?)"}},
      {R"([false,"a","b"])", {Kind::threw, "the script did not run (a syntax error?)"}},
      {R"([true,"boom"])", {Kind::threw, "the script did not run (a syntax error?)"}},
      {R"([false,7])", {Kind::threw, "the script did not run (a syntax error?)"}},
      {"[false,", {Kind::threw, "the script did not run (a syntax error?)"}},
  };
  for (const Case& c : cases) {
    const ScriptOutcome got = self_reported_outcome(c.value);
    EXPECT_EQ(got, c.expected) << c.value;
  }
}

// What a wrapped script for one document answers where another document holds
// the view (the else of its condition, which the engine gives back) reads as
// gone; a wrapped script for any document has no such answer.
TEST(ScriptOutcome, AWrappedScriptForADocumentAnswersGoneElsewhere) {
  const std::string scoped =
      paneshell::toolkit::self_reporting("f()", std::string("window.__host_document === 't'"));
  const std::optional<std::string> answer = paneshell::channel_script::gone_answer(scoped);
  ASSERT_TRUE(answer) << scoped;
  EXPECT_EQ(self_reported_outcome(nlohmann::json(*answer).dump()), (ScriptOutcome{Kind::gone, {}}));
  EXPECT_FALSE(paneshell::channel_script::gone_answer(
      paneshell::toolkit::self_reporting("f()", std::nullopt)));
}

}  // namespace
