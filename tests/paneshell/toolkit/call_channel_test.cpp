// The call channel behind every web-view backend, with the test playing both
// the page (it posts call lines as the document script does) and the backend's
// UI thread (it takes the settlement scripts). Operations run on real toolkit
// threads.
#include "toolkit/call_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_script_reader.hpp"
#include "worker_pool.hpp"

namespace {

using paneshell::toolkit::CallChannel;
using paneshell::toolkit::json;
using namespace std::chrono_literals;

struct Settlement {
  std::string id;
  bool ok;
  json value;
};

class CallChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { channel_ = make_channel(api()); }
  void TearDown() override {
    if (channel_) channel_->close();
    threads_.drain();
  }

  virtual paneshell::toolkit::JsApi api() {
    return {
        {"echo", [](const json& args) { return args; }},
        {"fail", [](const json&) -> json { throw std::runtime_error("refused"); }},
    };
  }

  std::shared_ptr<CallChannel> make_channel(paneshell::toolkit::JsApi api) {
    CallChannel::Host host;
    host.document_ready = [this](paneshell::toolkit::DocumentId document) {
      std::lock_guard lock(mutex_);
      ready_.push_back(document);
    };
    host.run_task = [this](std::function<void()> task) { threads_.post(std::move(task)); };
    host.settlements_ready = [this] {
      {
        std::lock_guard lock(mutex_);
        ++signals_;
      }
      signalled_.notify_all();
    };
    return CallChannel::create(std::move(api), std::move(host));
  }

  // The key that the script for a committed document of the own page hands over.
  static std::string key_in(const std::string& script) {
    const auto handed = paneshell::channel_script::handover(script);
    EXPECT_TRUE(handed) << script;
    return handed ? handed->key : std::string();
  }
  std::string commit_own_page(CallChannel& channel) {
    return key_in(channel.document_committed(true));
  }

  static std::string line(const std::string& key, const std::string& id, const std::string& body) {
    return key + " " + id + " " + body;
  }
  static std::string call_body(const std::string& name, const json& args) {
    return json{{"name", name}, {"args", args}}.dump();
  }

  // Plays the UI thread: takes settlements until `count` have come (or 10 s
  // have passed), honouring the channel's signal and its `more`.
  std::vector<Settlement> take(CallChannel& channel, std::size_t count) {
    std::vector<Settlement> got;
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool more = false;
    while (got.size() < count) {
      if (!more) {
        std::unique_lock lock(mutex_);
        if (!signalled_.wait_until(lock, until, [&] { return signals_ > taken_signals_; })) break;
        ++taken_signals_;
      }
      CallChannel::Batch batch = channel.take_settlements();
      more = batch.more;
      ++batches_;
      const std::string lines = unscoped(batch.script);
      const auto settled = paneshell::channel_script::settlements(lines);
      // Every line of the script is a settlement.
      EXPECT_EQ(settled.size(),
                static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')))
          << lines;
      for (const auto& one : settled) got.push_back({one.id, one.ok, one.value});
      EXPECT_LE(settled.size(), CallChannel::SETTLES_PER_SCRIPT);
    }
    return got;
  }
  // The settlement lines inside the script scoped to their document.
  static std::string unscoped(const std::string& script) {
    if (script.empty()) return script;
    EXPECT_TRUE(paneshell::channel_script::scope_of(script)) << script;
    const auto body = paneshell::channel_script::scoped_body(script);
    EXPECT_TRUE(body) << script;
    return body.value_or(std::string());
  }

  paneshell::WorkerPool threads_{4};  // as many as the GTK runtime has
  std::shared_ptr<CallChannel> channel_;
  std::mutex mutex_;
  std::condition_variable signalled_;
  int signals_ = 0;
  int taken_signals_ = 0;
  int batches_ = 0;
  std::vector<paneshell::toolkit::DocumentId> ready_;  // document_ready, in order
};

TEST_F(CallChannelTest, PayloadsOfEveryJsonKindComeBackAsSent) {
  const json values[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      1.5,
      -2.5e-300,
      "",
      "plain",
      "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 \xe2\x80\x8c \xf0\x9f\x98\x80",  // Persian, ZWNJ, emoji
      std::string("nul \0 and \x1f and \" \\ / </script>", 31),
      json::array(),
      json::object(),
      json::parse(R"({"a":[1,{"b":null}],"c":{"d":"e"},"":true})"),
  };
  const std::string key = commit_own_page(*channel_);
  int n = 0;
  for (const auto& value : values) {
    channel_->receive(
        line(key, "t:" + std::to_string(++n), call_body("echo", json::array({value}))));
  }
  channel_->receive(line(key, "t:fail", call_body("fail", json::array())));
  auto got = take(*channel_, std::size(values) + 1);
  ASSERT_EQ(got.size(), std::size(values) + 1);
  for (std::size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(values[i].dump());
    EXPECT_EQ(got[i].id, "t:" + std::to_string(i + 1));
    EXPECT_TRUE(got[i].ok);
    EXPECT_EQ(got[i].value, json::array({values[i]}));
  }
  EXPECT_EQ(got.back().id, "t:fail");
  EXPECT_FALSE(got.back().ok);
  EXPECT_EQ(got.back().value, "refused");
}

TEST_F(CallChannelTest, ACallThatCannotBeReadIsRejectedWithTheReason) {
  struct Case {
    const char* what;
    std::string body;
    std::string reason;  // the rejection's message begins so
    std::string detail;  // and also holds this
  };
  const std::string unreadable = "call could not be read: ";
  const Case cases[] = {
      {"a lone surrogate, as JSON.stringify writes it", R"({"name":"echo","args":["a\ud800b"]})",
       unreadable + "parse error at line 1, column 32: ",
       "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"bytes that are not UTF-8", "{\"name\":\"echo\",\"args\":[\"\xff\"]}",
       unreadable + "parse error", "ill-formed UTF-8 byte"},
      {"cut short", R"({"name":"echo","ar)", unreadable + "parse error", "missing closing quote"},
      {"nothing", "", unreadable + "parse error", "unexpected end of input"},
      {"not an object", R"(["echo",[]])", unreadable + "not a JSON object", ""},
      {"no name", R"({"args":[]})", unreadable + "no operation name", ""},
      {"a name that is no text", R"({"name":7,"args":[]})", unreadable + "no operation name", ""},
      {"no args", R"({"name":"echo"})", unreadable + "no argument list", ""},
      {"args that are no list", R"({"name":"echo","args":{"0":1}})",
       unreadable + "no argument list", ""},
      {"an unknown operation", R"({"name":"launch","args":[]})", "no host operation launch", ""},
  };
  const std::string key = commit_own_page(*channel_);
  int n = 0;
  for (const auto& c : cases) channel_->receive(line(key, "t:" + std::to_string(++n), c.body));
  auto got = take(*channel_, std::size(cases));
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(got[i].id, "t:" + std::to_string(i + 1));
    EXPECT_FALSE(got[i].ok);
    ASSERT_TRUE(got[i].value.is_string());
    const auto& message = got[i].value.get_ref<const std::string&>();
    EXPECT_EQ(message.rfind(cases[i].reason, 0), 0u) << message;
    EXPECT_NE(message.find(cases[i].detail), std::string::npos) << message;
  }
}

TEST_F(CallChannelTest, OnlyTheKeyOfTheDocumentCommittedLastCounts) {
  int ran = 0;
  auto channel = make_channel({{"echo", [&](const json& args) {
                                  ++ran;  // the channel runs one call at a time
                                  return args;
                                }}});
  const std::string body = call_body("echo", json::array({1}));
  // Before any document is committed no key works.
  channel->receive(line("0123456789abcdef0123456789abcdef", "t:1", body));
  const std::string first = commit_own_page(*channel);
  const std::string second = commit_own_page(*channel);  // a reload
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 32u);
  // A page of another origin gets no script, and no key works while it is shown.
  EXPECT_EQ(channel->document_committed(false), "");
  channel->receive(line(second, "t:2", body));
  const std::string third = commit_own_page(*channel);

  const std::string ignored[] = {
      line(first, "t:3", body),        // the key of an earlier document
      line(second, "t:4", body),       // and of the one before the foreign page
      line(third + "0", "t:5", body),  // close to the key
      line(third.substr(1), "t:6", body),
      line("", "t:7", body),
      third + " t:8",  // no body part at all
      third,
      line(third, "", body),  // no id
      line(third, std::string(65, 'a'), body),
      body,  // the JSON alone
  };
  for (const auto& message : ignored) channel->receive(message);
  channel->receive(line(third, "t:9", body));
  auto got = take(*channel, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "t:9");
  EXPECT_TRUE(got[0].ok);
  threads_.drain();
  EXPECT_EQ(ran, 1);

  channel->close();
  EXPECT_EQ(channel->document_committed(true), "");
  channel->receive(line(third, "t:10", body));
  threads_.drain();
  EXPECT_EQ(ran, 1);
}

TEST_F(CallChannelTest, CallsReachTheirOperationInThePagesOrder) {
  // 200 requests in one page task, twenty times over. The operation checks its
  // arguments for a moment of varying length, as the bridge does before it
  // queues, then notes the call.
  constexpr int ROUNDS = 20;
  constexpr int CALLS = 200;
  std::mutex mutex;
  std::vector<int> entered;
  auto channel =
      make_channel({{"request", [&](const json& args) {
                       const int id = args.at(0).get<int>();
                       std::this_thread::sleep_for(std::chrono::microseconds(id % 7 * 10));
                       std::lock_guard lock(mutex);
                       entered.push_back(id);
                       return json();
                     }}});
  const std::string key = commit_own_page(*channel);
  for (int round = 0; round < ROUNDS; ++round) {
    for (int i = 1; i <= CALLS; ++i) {
      const int id = round * CALLS + i;
      channel->receive(line(key, "t:" + std::to_string(id),
                            call_body("request", json::array({id, R"({"op":"echo"})"}))));
    }
    ASSERT_EQ(take(*channel, CALLS).size(), static_cast<std::size_t>(CALLS));
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(entered.size(), static_cast<std::size_t>(ROUNDS * CALLS));
  int out_of_place = 0, first = 0;
  for (std::size_t i = 0; i < entered.size(); ++i) {
    if (entered[i] == static_cast<int>(i) + 1) continue;
    if (out_of_place++ == 0) first = entered[i];
  }
  EXPECT_EQ(out_of_place, 0) << "first out of place: call " << first;
  // Each batch of settlements holds at most 200, and one signal covers a
  // batch together with those that follow it.
  std::lock_guard signals(mutex_);
  EXPECT_LE(signals_, batches_);
}

TEST_F(CallChannelTest, ASlowCallHoldsBackOnlyTheCallsOfItsOwnWindow) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered_slow;
  std::mutex mutex;
  std::vector<std::string> ran;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    ran.push_back(what);
  };
  auto first = make_channel({{"slow",
                              [&](const json&) {
                                entered_slow.set_value();
                                released.wait();
                                note("slow");
                                return json();
                              }},
                             {"quick", [&](const json&) {
                                note("first window, quick");
                                return json();
                              }}});
  auto second = make_channel({{"quick", [&](const json&) {
                                 note("second window, quick");
                                 return json();
                               }}});
  const std::string first_key = commit_own_page(*first);
  const std::string second_key = commit_own_page(*second);
  first->receive(line(first_key, "t:1", call_body("slow", json::array())));
  first->receive(line(first_key, "t:2", call_body("quick", json::array())));
  entered_slow.get_future().wait();
  second->receive(line(second_key, "t:1", call_body("quick", json::array())));
  // The other window's call settles while the slow call still runs.
  auto got = take(*second, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  release.set_value();
  got = take(*first, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "t:1");
  EXPECT_EQ(got[1].id, "t:2");
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"second window, quick", "slow", "first window, quick"}));
}

TEST_F(CallChannelTest, ClosingDropsQueuedCallsAndSettlesNothingMore) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered_slow;
  std::atomic<int> quick{0};
  auto channel = make_channel({{"slow",
                                [&](const json&) {
                                  entered_slow.set_value();
                                  released.wait();
                                  return json();
                                }},
                               {"quick", [&](const json&) {
                                  ++quick;
                                  return json();
                                }}});
  const std::string key = commit_own_page(*channel);
  channel->receive(line(key, "t:0", call_body("slow", json::array())));
  for (int i = 1; i <= 10; ++i) {
    channel->receive(line(key, "t:" + std::to_string(i), call_body("quick", json::array())));
  }
  entered_slow.get_future().wait();
  channel->close();
  release.set_value();
  threads_.drain();
  EXPECT_EQ(quick.load(), 0);
  EXPECT_EQ(channel->take_settlements().script, "");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(signals_, 0);
}

TEST_F(CallChannelTest, EachDocumentOfTheOwnPageIsReadyOnceItHasLoadedAndHoldsItsKey) {
  using paneshell::toolkit::DocumentId;
  // The document says it holds its key by posting the key alone; the load may
  // finish before or after that.
  const std::string first = commit_own_page(*channel_);
  const DocumentId one = channel_->document();
  EXPECT_NE(one, 0u);
  channel_->document_finished();
  channel_->receive(first + "0");  // not its key
  EXPECT_TRUE(ready_.empty());
  channel_->receive(first);
  channel_->receive(first);  // a second confirmation, as a key sent twice gives
  channel_->document_finished();
  EXPECT_EQ(ready_, std::vector<DocumentId>{one});

  const std::string second = commit_own_page(*channel_);
  const DocumentId two = channel_->document();
  EXPECT_GT(two, one);
  channel_->receive(first);  // the key of the document before counts no more
  channel_->document_finished();
  EXPECT_EQ(ready_, std::vector<DocumentId>{one});
  channel_->receive(second);
  EXPECT_EQ(ready_, (std::vector<DocumentId>{one, two}));

  // A page of another origin and a dead web process leave no document of ours.
  EXPECT_EQ(channel_->document_committed(false), "");
  EXPECT_EQ(channel_->document(), 0u);
  channel_->document_finished();
  const std::string third = commit_own_page(*channel_);
  channel_->document_lost();
  EXPECT_EQ(channel_->document(), 0u);
  channel_->receive(third);
  channel_->document_finished();
  EXPECT_EQ(ready_, (std::vector<DocumentId>{one, two}));
}

TEST_F(CallChannelTest, ScriptsForADocumentRunOnlyThereAndItsCallsNameIt) {
  using paneshell::toolkit::ANY_DOCUMENT;
  using paneshell::toolkit::DocumentId;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<DocumentId> caller;
  auto channel = make_channel({{"slow", [&](const json&) {
                                  caller.set_value(paneshell::toolkit::current_document());
                                  released.wait();
                                  return json("late");
                                }}});
  const std::string key = commit_own_page(*channel);
  const DocumentId first = channel->document();
  // Unscoped scripts pass as they are; scoped ones carry the document's check.
  EXPECT_EQ(channel->scoped_script(ANY_DOCUMENT, "f()"), "f()");
  const auto scoped = channel->scoped_script(first, "f()");
  ASSERT_TRUE(scoped.has_value());
  const auto condition = channel->document_condition(first);
  ASSERT_TRUE(condition.has_value());
  EXPECT_EQ(scoped->rfind("if (" + *condition + ") {\nf()\n", 0), 0u) << *scoped;
  EXPECT_NE(scoped->find(std::string(CallChannel::GONE)), std::string::npos);

  // The call runs with its document as the current one; by the time it
  // returns the page has been reloaded, so its settlement is dropped.
  channel->receive(line(key, "t:1", call_body("slow", json::array())));
  EXPECT_EQ(caller.get_future().get(), first);
  commit_own_page(*channel);
  EXPECT_FALSE(channel->scoped_script(first, "f()").has_value());
  EXPECT_FALSE(channel->document_condition(first).has_value());
  EXPECT_TRUE(channel->scoped_script(channel->document(), "f()").has_value());
  release.set_value();
  threads_.drain();
  EXPECT_EQ(channel->take_settlements().script, "");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(signals_, 0);
}

// What the channel hands a document of its own page, read from the script
// the page runs and asked of the channel itself, after each step of a
// window's life.
TEST_F(CallChannelTest, TheHandoverIsWhatTheKeyScriptHandsTheCurrentDocument) {
  namespace script = paneshell::channel_script;
  enum class Step { OwnPage, ForeignPage, ProcessLost, Closed };
  const struct {
    Step step;
    bool handed;  // the document holds a key afterwards
  } cases[] = {
      {Step::OwnPage, true},      {Step::OwnPage, true},  // a reload: a new key and token
      {Step::ForeignPage, false}, {Step::OwnPage, true}, {Step::ProcessLost, false},
      {Step::OwnPage, true},      {Step::Closed, false},
  };
  std::string last_key;
  for (const auto& c : cases) {
    std::string committed;
    switch (c.step) {
      case Step::OwnPage:
        committed = channel_->document_committed(true);
        break;
      case Step::ForeignPage:
        committed = channel_->document_committed(false);
        break;
      case Step::ProcessLost:
        channel_->document_lost();
        break;
      case Step::Closed:
        channel_->close();
        break;
    }
    const auto handover = channel_->handover();
    EXPECT_EQ(handover.has_value(), c.handed) << static_cast<int>(c.step);
    if (!handover) {
      EXPECT_EQ(committed, "");
      continue;
    }
    const auto read = script::handover(committed);
    ASSERT_TRUE(read) << committed;
    EXPECT_EQ(read->key, handover->key);
    EXPECT_EQ(read->token, handover->token);
    EXPECT_EQ(script::first_key(committed), handover->key);
    EXPECT_NE(handover->key, last_key);
    last_key = handover->key;
    // A script for the document checks the same token.
    const auto scoped = channel_->scoped_script(channel_->document(), "f()");
    ASSERT_TRUE(scoped);
    EXPECT_EQ(script::scope_of(*scoped), handover->token);
    EXPECT_EQ(script::scoped_body(*scoped), "f()");
    EXPECT_EQ(script::gone_answer(*scoped), std::string(CallChannel::GONE));
  }
}

}  // namespace
