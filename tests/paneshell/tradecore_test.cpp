/*
 * Sends requests to tradecore::dispatch, as JSON values or as text holding JSON, and compares the
 * replies as exact text. The engine and the data folder are global and outlive a single test, so
 * each test first sets the state it reads. Malformed requests get an error reply, while a failing
 * engine throws EngineError.
 */
#include <gtest/gtest.h>

#include <string>
#include <tradecore/tradecore.hpp>

namespace {

using json = nlohmann::json;

TEST(Tradecore, AnswersEachRequestWithItsJsonText) {
  // The status case below expects "paused", whatever ran before.
  tradecore::ENGINE.pause();
  struct Case {
    const char* name;
    json payload;
    std::string answer;
  };
  const std::string unknown = R"({"ok":false,"error":"unknown request"})";
  // Text is parsed once: a string holding an object counts as that object, but a string holding a
  // quoted string is unknown. The list case needs json::array to be explicit, because nested
  // braces of name and value pairs become an object.
  const Case cases[] = {
      {"status", {{"op", "status"}}, R"({"ok":true,"monitor":"paused"})"},
      {"echo of a list",
       {{"op", "echo"}, {"value", {1, "a", nullptr}}},
       R"({"ok":true,"value":[1,"a",null]})"},
      {"echo keeps UTF-8", {{"op", "echo"}, {"value", "سلام"}}, "{\"ok\":true,\"value\":\"سلام\"}"},
      {"text holding a request", R"({"op":"echo","value":7})", R"({"ok":true,"value":7})"},
      {"sleep 0", {{"op", "sleep"}, {"ms", 0}}, R"({"ok":true,"slept_ms":0})"},
      {"sleep 10", R"({"op":"sleep","ms":10})", R"({"ok":true,"slept_ms":10})"},
      {"sleep too long", {{"op", "sleep"}, {"ms", 10001}}, unknown},
      {"sleep negative", {{"op", "sleep"}, {"ms", -1}}, unknown},
      {"sleep as text", {{"op", "sleep"}, {"ms", "5"}}, unknown},
      {"sleep without ms", {{"op", "sleep"}}, unknown},
      {"echo without value", {{"op", "echo"}}, unknown},
      {"unknown op", {{"op", "buy"}}, unknown},
      {"op not a text", {{"op", 1}}, unknown},
      {"empty map", json::object(), unknown},
      {"list", json::array({"status"}), unknown},
      {"number", 5, unknown},
      {"text that is no JSON", "status", unknown},
      {"text holding a text", R"("{\"op\":\"status\"}")", unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(tradecore::dispatch(c.payload), c.answer) << c.name;
}

TEST(Tradecore, FailRequestThrows) {
  EXPECT_THROW(tradecore::dispatch({{"op", "fail"}}), tradecore::EngineError);
  EXPECT_THROW(tradecore::dispatch(R"({"op":"fail"})"), tradecore::EngineError);
}

// Ends paused, so the engine is not left running for later tests.
TEST(Tradecore, StatusFollowsStartAndPause) {
  tradecore::ENGINE.start();
  EXPECT_TRUE(tradecore::ENGINE.running());
  EXPECT_EQ(tradecore::dispatch({{"op", "status"}}), R"({"ok":true,"monitor":"running"})");
  tradecore::ENGINE.pause();
  EXPECT_FALSE(tradecore::ENGINE.running());
  EXPECT_EQ(tradecore::dispatch({{"op", "status"}}), R"({"ok":true,"monitor":"paused"})");
}

TEST(Tradecore, InitRemembersTheFolderAndAPlannedFailureHappensOnce) {
  tradecore::init("/no/such/folder");
  EXPECT_EQ(tradecore::data_dir(), "/no/such/folder");

  // Arms one failure for the next init. That call must leave the old folder in place, and the one
  // after it works again.
  tradecore::fail_next(tradecore::Call::init, "cannot open the vault");
  try {
    tradecore::init("/other");
    // Reached only if init returns; the try block is there so that the message can be checked as
    // well as the type.
    ADD_FAILURE() << "init did not fail";
  } catch (const tradecore::EngineError& error) {
    EXPECT_STREQ(error.what(), "cannot open the vault");
  }
  EXPECT_EQ(tradecore::data_dir(), "/no/such/folder");
  tradecore::init("/other");
  EXPECT_EQ(tradecore::data_dir(), "/other");
}

}  // namespace
