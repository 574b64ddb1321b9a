/*
 * Exercises the bridge that takes a page's requests, runs them on worker threads and answers by
 * running a script in the window. The fixture tests send work to the bridge directly or through
 * the fake window, then wait for scripts or call drain(), which destroys the bridge and parses
 * what the window recorded. After drain() there is no bridge, so loops that need a new one call
 * rewire() first. Tests that switch the monitor share the global tradecore::ENGINE and leave it
 * paused.
 */
#include "bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tradecore/tradecore.hpp>
#include <vector>

#include "fake_toolkit.hpp"

namespace paneshell {
namespace {

using toolkit::DocumentId;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The answer is {"ok": true, "value": value}, so a test can recognise a reply by its content as
// well as by its id.
json echo(json value) { return {{"op", "echo"}, {"value", std::move(value)}}; }
json sleep_for(int ms) { return {{"op", "sleep"}, {"ms", ms}}; }

// `count` characters cycling through Persian words, with a zero-width
// non-joiner (three bytes in UTF-8) among the two-byte letters.
std::string persian_text(std::size_t count) {
  static const std::string WORDS = "قیمت توکن امروز بالا رفت و خرید\u200Cها زیاد شد ";
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < WORDS.size();) {
    // A character is its lead byte plus the continuation bytes (10xxxxxx) that follow. Splitting
    // here makes count mean code points and never cuts a character in half.
    std::size_t n = 1;
    while (i + n < WORDS.size() && (static_cast<unsigned char>(WORDS[i + n]) & 0xC0U) == 0x80U) ++n;
    chars.push_back(WORDS.substr(i, n));
    i += n;
  }
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += chars[i % chars.size()];
  return text;
}

struct Reply {
  unsigned long long id = 0;
  json value;
};

// Takes a reply script apart the way the page's JavaScript would run it.
Reply parse_reply(const std::string& script) {
  static const std::string OPEN = "onNativeResult(";
  static const std::string PARSE = ",JSON.parse(";
  static const std::string CLOSE = "))";
  // The length test keeps the opening and closing parts from overlapping in a very short script.
  if (script.rfind(OPEN, 0) != 0 || script.size() < OPEN.size() + CLOSE.size() ||
      script.compare(script.size() - CLOSE.size(), CLOSE.size(), CLOSE) != 0) {
    throw std::runtime_error("not a reply script: " + script);
  }
  const auto comma = script.find(PARSE, OPEN.size());
  if (comma == std::string::npos) throw std::runtime_error("no JSON.parse in: " + script);
  const std::string id = script.substr(OPEN.size(), comma - OPEN.size());
  // The id must be a plain decimal number: "0" and "42" pass, "042" does not, so a bridge that
  // copied the page's leading zeros into the script would be noticed.
  if (id.empty() ||
      !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (id.size() > 1 && id[0] == '0')) {
    throw std::runtime_error("malformed id in: " + script);
  }
  const auto begin = comma + PARSE.size();
  const std::string literal = script.substr(begin, script.size() - CLOSE.size() - begin);
  // Two parses are needed: the inner one undoes the string literal, as JavaScript would, and the
  // outer one reads the JSON text it held.
  return {std::stoull(id), json::parse(json::parse(literal).get<std::string>())};
}

// A bridge wired to a fake window as the shell wires it: the window offers the
// bridge's operations to the page, which has loaded, and the bridge replies
// into the window.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() { rewire(); }

  // The order matters: the window takes the bridge's operations in its settings, so the bridge
  // must exist first, and the page counts as loaded only once both sides are connected.
  void rewire() {
    bridge.reset();
    bridge.emplace();
    toolkit::WindowSettings settings;
    settings.js_api = bridge->js_api();
    window = std::make_shared<toolkit::FakeWindow>(std::move(settings));
    bridge->_window = window;
    window->fire_loaded();
  }

  // The message of the rejection that a page call gets.
  std::string rejection(const std::string& name, json args) {
    try {
      window->call(name, std::move(args));
    } catch (const toolkit::PageCallRejected& error) {
      return error.what();
    }
    return "(not rejected)";
  }

  // Lets every queued item finish, then hands back the replies in arrival order.
  std::vector<Reply> drain() {
    // The fixture's own pointer keeps the window alive, so its scripts can still be read once the
    // bridge is gone.
    bridge.reset();
    std::vector<Reply> replies;
    for (const auto& script : window->scripts()) replies.push_back(parse_reply(script));
    return replies;
  }

  // Optional, so that drain() can destroy the bridge in the middle of a test and rewire() can
  // build another.
  std::optional<Bridge> bridge;
  std::shared_ptr<toolkit::FakeWindow> window;
};

// A valid id is one to ten ASCII digits, or a number whose value is whole, not negative and no
// longer than that. The reply carries the number, so "0042" is answered under 42; every other id
// in the table gets no reply.
TEST_F(BridgeTest, IdTextDecidesWhetherAndUnderWhichNumberTheReplyComes) {
  struct Case {
    const char* name;
    json ident;
    // Empty when the request must be dropped without a reply.
    std::optional<unsigned long long> reply_id;
  };
  const Case cases[] = {
      {"text with leading zeros", "0042", 42},
      {"integer", 42, 42},
      {"unsigned integer", json(42U), 42},
      {"ten zeros", "0000000000", 0},
      {"ten digits", "9999999999", 9999999999ULL},
      {"integer-valued double", 42.0, 42},
      {"zero", 0, 0},
      {"eleven digits", "00000000001", std::nullopt},
      {"eleven-digit number", 10000000000LL, std::nullopt},
      {"empty text", "", std::nullopt},
      {"negative text", "-1", std::nullopt},
      {"plus sign", "+1", std::nullopt},
      {"inner blank", "4 2", std::nullopt},
      {"trailing blank", "42 ", std::nullopt},
      {"letter", "12a", std::nullopt},
      {"Arabic-Indic digits", "٤٢", std::nullopt},
      {"Persian digits", "۴۲", std::nullopt},
      {"fraction", 4.5, std::nullopt},
      {"negative number", -1, std::nullopt},
      {"huge double", 1e300, std::nullopt},
      {"boolean", true, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"list", json::array({42}), std::nullopt},
      {"map", {{"id", 42}}, std::nullopt},
  };
  for (const auto& c : cases) {
    rewire();
    bridge->request(c.ident, echo("pong"));
    const auto replies = drain();
    if (!c.reply_id) {
      EXPECT_TRUE(replies.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(replies.size(), 1U) << c.name;
    EXPECT_EQ(replies[0].id, *c.reply_id) << c.name;
    EXPECT_EQ(replies[0].value, json({{"ok", true}, {"value", "pong"}})) << c.name;
  }
}

// Length means characters for a text and entries for a list or map. The limit is inclusive, and a
// payload one over it gets no reply at all, not an error reply.
TEST_F(BridgeTest, PayloadsUpTo20000LongArePassedOnLongerOnesAreDropped) {
  struct Case {
    const char* name;
    json payload;
    bool replied;
  };
  const auto list_of = [](std::size_t n) { return json(std::vector<int>(n, 1)); };
  const auto map_of = [](std::size_t n) {
    json map = json::object();
    for (std::size_t i = 0; i < n; ++i) map[std::to_string(i)] = i;
    return map;
  };
  const Case cases[] = {
      {"20000 Persian characters", persian_text(20000), true},
      {"20001 Persian characters", persian_text(20001), false},
      {"20000 ASCII characters", std::string(20000, 'a'), true},
      {"20001 ASCII characters", std::string(20001, 'a'), false},
      {"list of 20000", list_of(20000), true},
      {"list of 20001", list_of(20001), false},
      {"map of 20000", map_of(20000), true},
      {"map of 20001", map_of(20001), false},
      {"empty text", "", true},
  };
  // Counting bytes instead of characters would drop the first case.
  ASSERT_GT(persian_text(20000).size(), 30000U);
  // A fresh bridge and window for each case keep one case's replies out of the next one's count.
  for (const auto& c : cases) {
    rewire();
    bridge->request(1, c.payload);
    const auto replies = drain();
    EXPECT_EQ(replies.size(), c.replied ? 1U : 0U) << c.name;
    // The size check above does not stop the test on failure, so the vector may be empty here.
    if (c.replied && !replies.empty()) {
      // These payloads are no requests the engine knows; the answer still comes.
      EXPECT_EQ(replies[0].value, json({{"ok", false}, {"error", "unknown request"}})) << c.name;
    }
  }
}

// The id is judged before the payload: "x1" is dropped without a look at the payload, while "1"
// gets as far as the length check and throws.
TEST_F(BridgeTest, PayloadWithoutLengthFailsTheCallOnlyForAValidId) {
  const json payloads[] = {5, 2.5, true, nullptr};
  for (const auto& payload : payloads) {
    EXPECT_NO_THROW(bridge->request("x1", payload)) << payload;
    EXPECT_THROW(bridge->request("1", payload), std::invalid_argument) << payload;
    // The page's call is rejected with the same error.
    EXPECT_EQ(rejection("request", json::array({2, payload})),
              std::string("request payload has no length: ") + payload.type_name());
  }
  // None of the refused calls may have queued anything, neither the direct ones nor those made
  // through the window.
  EXPECT_TRUE(drain().empty());
}

TEST_F(BridgeTest, PersianAnswerReachesThePageThroughAPureAsciiScript) {
  const std::string text = "سلام، خرید\u200Cها «تأیید» شد 😀 / \"ok\"";
  bridge->request(7, echo(text));
  ASSERT_TRUE(window->wait_for_scripts(1, 10s));
  const std::string script = window->scripts().at(0);

  EXPECT_TRUE(
      std::all_of(script.begin(), script.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }));
  EXPECT_NE(script.find(R"(\u0633)"), std::string::npos) << script;        // a Persian letter
  EXPECT_NE(script.find(R"(\u200c)"), std::string::npos) << script;        // lower-case hex
  // U+1F600 does not fit in four hex digits. Less 0x10000 it is 0xF600, whose upper ten bits
  // (0x3D) and lower ten (0x200) give d83d and de00.
  EXPECT_NE(script.find(R"(\ud83d\ude00)"), std::string::npos) << script;  // surrogate pair
  EXPECT_NE(script.find(" / "), std::string::npos) << script;              // slash as is
  const auto reply = parse_reply(script);
  EXPECT_EQ(reply.id, 7U);
  EXPECT_EQ(reply.value.at("value"), text);
}

TEST(ReplyScript, EscapesExactlyAsThePageContractSays) {
  EXPECT_EQ(reply_script(7, R"({"ok":true})"), R"(onNativeResult(7,JSON.parse("{\"ok\":true}")))");
  struct Case {
    std::string answer;
    std::string literal;
  };
  const Case cases[] = {
      {"a/b", R"("a/b")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string(1, '\0') + "\x01\x1f", R"("\u0000\u0001\u001f")"},
      {"~\x7f", R"("~\u007f")"},
      {"é", R"("\u00e9")"},
      {"ی", R"("\u06cc")"},
      {"\uFEFF", R"("\ufeff")"},
      {"😀", R"("\ud83d\ude00")"},
      {"12", R"("12")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_script(0, c.answer), "onNativeResult(0,JSON.parse(" + c.literal + "))")
        << c.literal;
  }
  // The largest ten-digit id exceeds 32 bits, so it would come out wrong if the number were
  // narrowed on the way.
  EXPECT_EQ(reply_script(9999999999ULL, "1"), R"(onNativeResult(9999999999,JSON.parse("1")))");
}

TEST(ReplyScript, RefusesAnAnswerThatIsNotUtf8) {
  // In order: a byte that never occurs in UTF-8, a lead byte with nothing after it, a lead byte
  // followed by a non-continuation byte, and an encoded surrogate (U+D800).
  for (const std::string bad : {"\xff", "a\xd8", "\xc3\x28", "\xed\xa0\x80"}) {
    EXPECT_ANY_THROW(reply_script(1, bad)) << bad.size();
  }
}

// With three workers, three replies come after about 1000 ms and the fourth after about 2000 ms.
// Running one at a time would spread the first three over 2000 ms, and four at a time would bring
// the fourth in with them; the 800 ms bounds tell these apart with some slack for scheduling.
TEST_F(BridgeTest, FourSlowRequestsRunThreeAtATime) {
  std::mutex mutex;
  std::map<unsigned long long, Clock::time_point> arrived;
  window->set_script_hook([&](const std::string& script) {
    const auto id = parse_reply(script).id;
    // Replies can arrive from several workers at once, and the map is shared between them.
    std::lock_guard lock(mutex);
    arrived[id] = Clock::now();
  });
  for (int id = 1; id <= 4; ++id) bridge->request(id, sleep_for(1000));
  ASSERT_TRUE(window->wait_for_scripts(4, 30s));

  std::lock_guard lock(mutex);
  // Given a list, minmax returns copies, so first and last do not refer into the temporary list.
  const auto [first, last] = std::minmax({arrived[1], arrived[2], arrived[3]});
  // The first three ran side by side; the fourth waited for a free worker and then slept its
  // second.
  EXPECT_LT(last - first, 800ms);
  EXPECT_GT(arrived[4] - first, 800ms);
}

TEST_F(BridgeTest, FailedEngineCallGetsNoReplyAndOthersAreUnaffected) {
  bridge->request(1, echo(1));
  bridge->request(2, json{{"op", "fail"}});
  bridge->request(3, echo(3));
  // Draining, rather than waiting for a number of scripts, lets the failed request finish too, so
  // a reply to it could not be missed by looking early.
  auto replies = drain();
  // Workers finish in no fixed order, so the replies are sorted before they are compared by
  // position.
  std::sort(replies.begin(), replies.end(),
            [](const Reply& a, const Reply& b) { return a.id < b.id; });
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies[0].id, 1U);
  EXPECT_EQ(replies[0].value.at("value"), 1);
  EXPECT_EQ(replies[1].id, 3U);
  EXPECT_EQ(replies[1].value.at("value"), 3);
}

TEST_F(BridgeTest, FailedScriptIsDroppedAndOtherRepliesArrive) {
  // The hook stands for a page whose script fails: it throws for id 2 only, and that script must
  // be neither recorded nor allowed to keep back the other two.
  window->set_script_hook([](const std::string& script) {
    if (parse_reply(script).id == 2) throw toolkit::ScriptError("onNativeResult is not defined");
  });
  for (int id = 1; id <= 3; ++id) bridge->request(id, echo(id));
  const auto replies = drain();
  ASSERT_EQ(replies.size(), 2U);
  for (const auto& reply : replies) EXPECT_NE(reply.id, 2U);
}

TEST_F(BridgeTest, ReplyWithoutAWindowIsDroppedQuietly) {
  bridge->_window = nullptr;
  bridge->request(1, echo(1));
  // Completing a later item shows that the pool still works after the reply had nowhere to go.
  auto after = bridge->_pool.submit([] {});
  EXPECT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(drain().empty());
}

TEST_F(BridgeTest, ClosingTheWindowDropsRunningRepliesAndTheWorkersGoOn) {
  for (int id = 1; id <= 3; ++id) bridge->request(id, sleep_for(300));
  std::this_thread::sleep_for(100ms);  // the three engine calls are under way
  // The sleeps end at about 300 ms and the window closes at about 100 ms, so all three answers
  // meet a closed window.
  window->close();

  // Each of the three workers has to come back from its dropped reply to run this.
  std::atomic<int> ran{0};
  std::vector<std::future<void>> next;
  for (int i = 0; i < 3; ++i) next.push_back(bridge->_pool.submit([&ran] { ++ran; }));
  for (auto& item : next) EXPECT_EQ(item.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran, 3);

  bridge->request(4, echo(4));  // still accepted; its reply is dropped as well
  EXPECT_TRUE(drain().empty());
}

// Shutdown refuses new items but not those already queued: the fourth request, waiting behind
// three sleeps, is still answered, which makes four replies in the end.
TEST_F(BridgeTest, AfterShutdownQueuedWorkFinishesAndNewRequestsFail) {
  for (int id = 1; id <= 4; ++id) bridge->request(id, sleep_for(100));
  bridge->_pool.shutdown();
  std::string stopped;
  try {
    bridge->request(5, echo(5));
  } catch (const PoolStopped& error) {
    stopped = error.what();
  }
  // The wording is left open; what counts is that there is a message and that the page's rejection
  // below carries the same one.
  EXPECT_FALSE(stopped.empty());
  EXPECT_EQ(rejection("request", json::array({6, echo(6)})), stopped);
  EXPECT_NO_THROW(bridge->request("bad", echo(7)));  // checked, dropped, never queued
  EXPECT_EQ(drain().size(), 4U);
}

TEST_F(BridgeTest, JsApiOffersTheThreeOperationsEachAnsweringNull) {
  const auto api = bridge->js_api();
  ASSERT_EQ(api.size(), 3U);
  EXPECT_EQ(api[0].first, "request");
  EXPECT_EQ(api[1].first, "startMonitor");
  EXPECT_EQ(api[2].first, "stopMonitor");

  // The call itself returns null; the answer arrives separately, as a script under id 3.
  EXPECT_EQ(window->call("request", json::array({3, echo("x")})), nullptr);
  EXPECT_EQ(window->call("request"), nullptr);  // missing arguments are null: an invalid id
  EXPECT_EQ(window->call("startMonitor"), nullptr);
  EXPECT_EQ(window->call("stopMonitor"), nullptr);
  const auto replies = drain();
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].id, 3U);
}

TEST_F(BridgeTest, MonitorCallsSwitchTheEngineAndPassItsErrorsBack) {
  struct Case {
    const char* op;
    // The engine call that is made to fail; empty when the switch should succeed.
    std::optional<tradecore::Call> failure;
    bool running_before;
    bool running_after;
  };
  // A switch that fails must leave the monitor as it was: a failed start stays paused, a failed
  // stop stays running.
  const Case cases[] = {
      {"startMonitor", std::nullopt, false, true},
      {"stopMonitor", std::nullopt, true, false},
      {"startMonitor", tradecore::Call::start, false, false},
      {"stopMonitor", tradecore::Call::pause, true, true},
  };
  for (const auto& c : cases) {
    if (c.running_before)
      tradecore::ENGINE.start();
    else
      tradecore::ENGINE.pause();
    if (c.failure) {
      // Armed only after the starting state is set, since that setup itself calls start() or
      // pause() and could use up the planned failure.
      tradecore::fail_next(*c.failure, "monitor is busy");
      EXPECT_EQ(rejection(c.op, json::array()), "monitor is busy");
    } else {
      EXPECT_EQ(window->call(c.op), nullptr);
    }
    EXPECT_EQ(tradecore::ENGINE.running(), c.running_after) << c.op;
  }
  // The engine is global and outlives the fixture, so the next test would otherwise find the state
  // of the last case.
  tradecore::ENGINE.pause();
}

TEST_F(BridgeTest, RequestsFromManyThreadsRunAlongsideMonitorSwitching) {
  constexpr int CALLERS = 4;
  constexpr int PER_CALLER = 25;
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    for (int i = 0; !stop; ++i) window->call(i % 2 ? "stopMonitor" : "startMonitor");
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < CALLERS; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < PER_CALLER; ++i) {
        // Ids are unique across the callers: caller 2 with i = 3 sends 2 * 25 + 3 = 53, and
        // together they cover 0 to 99.
        window->call("request", json::array({t * PER_CALLER + i, json{{"op", "status"}}}));
      }
    });
  }
  for (auto& caller : callers) caller.join();
  // The switcher runs until all replies are in, so the status requests overlap with the monitor
  // being started and stopped.
  ASSERT_TRUE(window->wait_for_scripts(CALLERS * PER_CALLER, 30s));
  stop = true;
  switcher.join();
  tradecore::ENGINE.pause();

  std::vector<bool> seen(CALLERS * PER_CALLER, false);
  for (const auto& reply : drain()) {
    // Stops the test before an unexpected id could index past the end of seen.
    ASSERT_LT(reply.id, seen.size());
    // Catches an id answered twice; the check after the loop catches one never answered.
    EXPECT_FALSE(seen[reply.id]) << reply.id;
    seen[reply.id] = true;
    const auto monitor = reply.value.at("monitor").get<std::string>();
    // Either state is right, because the switcher may flip the monitor at any moment; only some
    // other text would be an error.
    EXPECT_TRUE(monitor == "running" || monitor == "paused") << monitor;
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }));
}

// The page reloads while its requests run: a new page numbers its requests
// from 1 again, so the old page's answers must not reach it.
TEST_F(BridgeTest, AnswersForAPageThatWasReloadedAreDroppedAndCounted) {
  const DocumentId asked = window->document();
  // Each takes 300 ms, so the reload that follows at once overtakes all four, including the one
  // still waiting for a worker.
  for (int id = 1; id <= 4; ++id) window->call("request", json::array({id, sleep_for(300)}));
  const DocumentId reloaded = window->fire_loaded();
  ASSERT_NE(reloaded, asked);
  // The new page reuses id 1, so only the echoed value shows which page's request was answered.
  window->call("request", json::array({1, echo("new page")}));
  bridge->_pool.shutdown();
  const auto replies = drain();
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].value.at("value"), "new page");
  for (const auto& ran : window->ran()) EXPECT_EQ(ran.document, reloaded) << ran.script;
  // All four old answers are counted as dropped, so they reached the window and were turned away
  // there rather than lost earlier.
  EXPECT_EQ(window->counters().scripts_dropped, 4U);
}

}  // namespace
}  // namespace paneshell
