// Scanner::get behind a fake transport and a fake clock: spacing, busy retries,
// the query, the request and what leaves get.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "poolsift/checks.hpp"
#include "poolsift/scanner.hpp"

namespace poolsift {
namespace {

// Time only moves when someone sleeps or a request takes its time.
class FakeClock final : public Clock {
 public:
  // Sets the monotonic reading only; wall time is derived from it, so the two cannot drift apart.
  explicit FakeClock(double start) : mono(start) {}
  double monotonic() override { return mono; }
  double now() override { return 1767000000.0 + mono; }
  // Zero and negative pauses are logged too, though they move no time. Tests can therefore tell a
  // pause of 0 from no call at all.
  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    if (seconds > 0) mono += seconds;
  }
  // Public so that the transport can add the time an exchange takes without it showing up in
  // sleeps.
  double mono;
  std::vector<double> sleeps;
};

// Replies from a script (200 "{}" once it runs dry); every exchange takes one second.
class FakeTransport final : public Transport {
 public:
  // Keeps a reference, so the clock must outlive every send.
  explicit FakeTransport(FakeClock& clock) : clock_(clock) {}
  HttpReply send(const HttpRequest& request) override {
    requests.push_back(request);
    // Noted before the second is added, so it is the time the request starts, not the time its
    // reply arrives.
    sent_at.push_back(clock_.mono);
    clock_.mono += 1.0;
    if (steps.empty()) return HttpReply{200, {}, "{}"};
    // Removed before it runs, so a step that throws is not served again to a retry.
    auto step = std::move(steps.front());
    steps.pop_front();
    return step();
  }
  void reply(int status, Headers headers = {}, std::string body = "{}") {
    // Captures by copy, because the step runs long after the arguments of this call are gone.
    steps.push_back([=] { return HttpReply{status, headers, body}; });
  }
  std::deque<std::function<HttpReply()>> steps;
  std::vector<HttpRequest> requests;
  std::vector<double> sent_at;

 private:
  FakeClock& clock_;
};

const std::string GOPLUS = "https://api.gopluslabs.io/api/v1/token_security/56";

struct Rig {
  // The transport is built from *clock, so clock must stay declared before transport: members are
  // initialised in order of declaration, not in the order of this list.
  explicit Rig(double start = 10000.0)
      : clock(std::make_shared<FakeClock>(start)),
        transport(std::make_shared<FakeTransport>(*clock)) {}
  // Each call makes a new Scanner on the same clock and transport, so two of them share time and
  // script but keep separate spacing. The messages vector must outlive the scanner; without one,
  // an empty callback is passed.
  Scanner scanner(std::vector<std::string>* messages = nullptr) {
    Progress progress;
    if (messages != nullptr)
      progress = [messages](const std::string& msg) { messages->push_back(msg); };
    return Scanner(progress, ScannerOptions{transport, clock});
  }
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<FakeTransport> transport;
};

// Must match the scanner's text exactly, since tests compare whole messages. The wait is shown as
// whole seconds.
std::string busy_message(int wait) {
  return "سرویس داده مشغول است؛ تلاش مجدد پس از " + std::to_string(wait) + " ثانیه";
}

TEST(ScannerGet, ConstructionSetsTheFieldsAndNeverFails) {
  Scanner plain;
  EXPECT_EQ(plain.last_gt, 0.0);
  // An empty std::function would throw when called, so a scanner made without a callback must hold
  // one that can be called.
  ASSERT_TRUE(static_cast<bool>(plain.progress));
  EXPECT_NO_THROW(plain.progress("ignored"));
  Scanner defaults(nullptr, ScannerOptions{});
  EXPECT_EQ(defaults.last_gt, 0.0);
}

TEST(ScannerGet, GeckoTerminalRequestsAreSpacedPerScanner) {
  std::string other_case = GT;
  // Only the first letter changes, so the address still names the same host but no longer begins
  // with GT.
  other_case[0] = 'H';  // "Https://...": not the prefix GT
  struct Step {
    int scanner;
    std::string url;
  };
  struct Case {
    const char* name;
    double start;  // monotonic reading when the first request is due
    std::vector<Step> steps;
    std::vector<double> sent_at;  // relative to start; each exchange takes 1 s
  };
  // Requests under GT start at least 6.2 seconds after the scanner's last mark, which begins at 0.
  // A clock at 3.0 therefore waits 3.2. With GoPlus in between, requests start at 0 and 1, the
  // clock reads 2 when the second ends, and a wait of 4.2 leads to 6.2.
  const Case cases[] = {
      {"first request of a new scanner", 10000, {{0, GT + "/a"}}, {0}},
      {"clock below the spacing delays even the first", 3.0, {{0, GT + "/a"}}, {3.2}},
      {"two calls of one scanner", 10000, {{0, GT + "/a"}, {0, GT + "/b"}}, {0, 6.2}},
      {"GoPlus between neither waits nor moves the mark",
       10000,
       {{0, GT + "/a"}, {0, GOPLUS}, {0, GT + "/b"}},
       {0, 1, 6.2}},
      {"GoPlus is never spaced", 10000, {{0, GOPLUS}, {0, GOPLUS}}, {0, 1}},
      {"two scanners keep their own spacing",
       10000,
       {{0, GT + "/a"}, {1, GT + "/a"}, {0, GT + "/b"}},
       {0, 1, 6.2}},
      {"prefix test is case-sensitive", 10000, {{0, GT + "/a"}, {0, other_case + "/a"}}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.start);
    // Both scanners are made for every case, even where one stays idle; a step picks its scanner
    // by index.
    std::vector<Scanner> scanners;
    scanners.push_back(rig.scanner());
    scanners.push_back(rig.scanner());
    for (const auto& step : c.steps) scanners[step.scanner].get(step.url);
    // Stops the test on a wrong count, because the loop below indexes both lists.
    ASSERT_EQ(rig.transport->sent_at.size(), c.sent_at.size());
    for (std::size_t i = 0; i < c.sent_at.size(); ++i)
      EXPECT_NEAR(rig.transport->sent_at[i] - c.start, c.sent_at[i], 1e-9) << "request " << i;
  }
}

TEST(ScannerGet, LastGtIsTheReadingJustBeforeTheRequest) {
  Rig rig;
  Scanner scanner = rig.scanner();
  scanner.get(GOPLUS);
  EXPECT_EQ(scanner.last_gt, 0.0);
  scanner.get(GT + "/a");
  // The GoPlus exchange took one second and left the mark at 0, so this request starts at 10001.
  EXPECT_DOUBLE_EQ(scanner.last_gt, 10001.0);
  scanner.get(GT + "/b");
  // The mark is 10001 and that exchange ended at 10002, so a pause of 5.2 leads to 10007.2.
  // Spacing runs from start to start, not from the end of the previous reply.
  EXPECT_DOUBLE_EQ(scanner.last_gt, 10007.2);
  // The first GT request makes a call too, with nothing to wait for; the GoPlus request makes
  // none.
  EXPECT_EQ(rig.clock->sleeps.size(), 2u);
  EXPECT_DOUBLE_EQ(rig.clock->sleeps[1], 5.2);
}

TEST(ScannerGet, BusyRepliesWaitAndRetry) {
  struct Reply {
    int status;
    Headers headers;
  };
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // then 200
    std::vector<int> waits;      // busy messages and sleeps, in order
  };
  // Larger than a signed 64-bit integer can hold. It must still count as a very long wait, and
  // with a minus sign as a very short one, rather than fail to parse or wrap around.
  const std::string twenty_digits = "12345678901234567890";
  // The expected wait is Retry-After raised to at least 15 times the attempt number and capped at
  // 45. So 20 sent twice gives 20, then 30, and 120 gives 45. Text that is not a whole number,
  // such as 40.0 or a date, counts as absent and leaves 15.
  const Case cases[] = {
      {"429 without Retry-After", {{429, {}}}, {15}},
      {"502", {{502, {}}}, {15}},
      {"503 twice", {{503, {}}, {503, {}}}, {15, 30}},
      {"504", {{504, {}}}, {15}},
      {"Retry-After 120", {{429, {{"Retry-After", "120"}}}}, {45}},
      {"Retry-After 20, twice",
       {{429, {{"Retry-After", "20"}}}, {429, {{"Retry-After", "20"}}}},
       {20, 30}},
      {"Retry-After -5", {{429, {{"Retry-After", "-5"}}}}, {15}},
      {"Retry-After 40.0", {{429, {{"Retry-After", "40.0"}}}}, {15}},
      {"Retry-After as a date", {{429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}}, {15}},
      {"Retry-After empty", {{429, {{"Retry-After", ""}}}}, {15}},
      {"Retry-After blank", {{429, {{"Retry-After", "  "}}}}, {15}},
      {"Retry-After with spaces", {{429, {{"Retry-After", " 40 "}}}}, {40}},
      {"Retry-After with a tab and plus", {{429, {{"Retry-After", "\t+40"}}}}, {40}},
      {"Retry-After with leading zeros", {{429, {{"Retry-After", "00040"}}}}, {40}},
      {"Retry-After of twenty digits", {{429, {{"Retry-After", twenty_digits}}}}, {45}},
      {"Retry-After of twenty digits, negative",
       {{429, {{"Retry-After", "-" + twenty_digits}}}},
       {15}},
      {"Retry-After with inner space", {{429, {{"Retry-After", "4 0"}}}}, {15}},
      {"Retry-After sign alone", {{429, {{"Retry-After", "+"}}}}, {15}},
      {"header name in another case", {{429, {{"retry-AFTER", "33"}}}}, {33}},
      {"first Retry-After counts", {{429, {{"retry-after", "16"}, {"Retry-After", "40"}}}}, {16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The body is not JSON, so the test would fail if a busy reply were parsed.
    for (const auto& r : c.replies) rig.transport->reply(r.status, r.headers, "busy");
    rig.transport->reply(200, {}, R"({"ok":1})");
    std::vector<std::string> messages;
    Scanner scanner = rig.scanner(&messages);
    // Uses GoPlus so that no spacing pauses mix with the busy waits in the log. The result must
    // come from the last reply.
    EXPECT_EQ(scanner.get(GOPLUS), parse_json(R"({"ok":1})"));
    std::vector<std::string> expected_messages;
    std::vector<double> expected_sleeps;
    for (const int wait : c.waits) {
      expected_messages.push_back(busy_message(wait));
      expected_sleeps.push_back(wait);
    }
    EXPECT_EQ(messages, expected_messages);
    EXPECT_EQ(rig.clock->sleeps, expected_sleeps);
    EXPECT_EQ(rig.transport->requests.size(), c.replies.size() + 1);
  }
}

TEST(ScannerGet, BusyGeckoTerminalRetryIsNotDelayedAgainBySpacing) {
  Rig rig;
  rig.transport->reply(429);
  Scanner scanner = rig.scanner();
  scanner.get(GT + "/networks/bsc/pools");
  // The first 0 is the spacing before the request at 10000. The reply comes at 10001 and the busy
  // wait leads to 10016, already more than 6.2 past the mark, so the spacing before the retry is 0
  // again.
  EXPECT_EQ(rig.clock->sleeps, (std::vector<double>{0, 15, 0}));
  // The retry moves the mark as well, so the next request is spaced from it and not from the first
  // attempt.
  EXPECT_DOUBLE_EQ(scanner.last_gt, 10016.0);
}

TEST(ScannerGet, ErrorStatusesLeaveAsHTTPError) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    Headers last_headers;  // of the final reply
    const char* message;
    std::vector<int> waits;
  };
  // Only busy statuses are retried, and three attempts are the limit: the third busy reply is
  // thrown at once, with no message or wait, which is why three replies give only two waits.
  const Case cases[] = {
      {"404 at once", {404}, {{"X-Reason", "gone"}}, "HTTP Error 404: Not Found", {}},
      {"500 at once", {500}, {}, "HTTP Error 500: Internal Server Error", {}},
      {"400 at once", {400}, {}, "HTTP Error 400: Bad Request", {}},
      {"three busy replies",
       {429, 503, 429},
       {{"Retry-After", "10"}, {"Via", "edge"}},
       "HTTP Error 429: Too Many Requests",
       {15, 30}},
      {"busy, then 404", {502, 404}, {}, "HTTP Error 404: Not Found", {15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Only the final reply carries last_headers, so finding them in the error shows that it was
    // built from that reply and not from an earlier one.
    for (std::size_t i = 0; i < c.statuses.size(); ++i)
      rig.transport->reply(c.statuses[i], i + 1 == c.statuses.size() ? c.last_headers : Headers{},
                           "{}");
    std::vector<std::string> messages;
    Scanner scanner = rig.scanner(&messages);
    try {
      scanner.get(GOPLUS);
      ADD_FAILURE() << "no error";
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.code(), c.statuses.back());
      EXPECT_EQ(e.headers(), c.last_headers);
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_STREQ(e.kind(), "HTTPError");
    }
    std::vector<std::string> expected;
    for (const int wait : c.waits) expected.push_back(busy_message(wait));
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(rig.transport->requests.size(), c.statuses.size());
  }
}

TEST(ScannerGet, SuccessfulBodiesAreReturnedParsedWhateverTheirShape) {
  struct Case {
    int status;
    const char* body;
  };
  // The whole range from 200 to 299 counts as success, and the result need not be an object:
  // lists, numbers, text and null come back as they are.
  const Case cases[] = {
      {200, R"({"data":[{"id":"x"}]})"},
      {200, "[1,2,3]"},
      {200, "42"},
      {200, "\"text\""},
      {201, "null"},
      {299, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Rig rig;
    rig.transport->reply(c.status, {}, c.body);
    Scanner scanner = rig.scanner();
    EXPECT_EQ(scanner.get(GOPLUS), parse_json(c.body));
  }
}

TEST(ScannerGet, OtherFailuresLeaveAtOnceWithTheirKind) {
  struct Case {
    const char* name;
    std::function<HttpReply()> step;
    const char* kind;
  };
  const Case cases[] = {
      {"empty body",
       [] {
         return HttpReply{200, {}, ""};
       },
       "JSONDecodeError"},
      {"HTML body",
       [] {
         return HttpReply{200, {}, "<html></html>"};
       },
       "JSONDecodeError"},
      {"no connection", []() -> HttpReply { throw URLError("refused"); }, "URLError"},
      {"stalled reply", []() -> HttpReply { throw TimeoutError("timed out"); }, "TimeoutError"},
      {"broken transfer", []() -> HttpReply { throw OSError("cut"); }, "OSError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Just one step is queued. A retry would get the transport's default reply and return
    // normally, so it would show up as a missing error.
    rig.transport->steps.push_back(c.step);
    std::vector<std::string> messages;
    Scanner scanner = rig.scanner(&messages);
    try {
      scanner.get(GT + "/a");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind);
    }
    // One request and no messages: neither a broken body nor a failed connection is treated like a
    // busy status.
    EXPECT_EQ(rig.transport->requests.size(), 1u);
    EXPECT_TRUE(messages.empty());
  }
}

TEST(ScannerGet, ProgressErrorLeavesBeforeTheWait) {
  Rig rig;
  rig.transport->reply(429);
  int calls = 0;
  Scanner scanner(
      [&calls](const std::string&) {
        ++calls;
        // Not one of the library's own errors, to show that get lets a callback's exception
        // through.
        throw std::runtime_error("caller gave up");
      },
      ScannerOptions{rig.transport, rig.clock});
  EXPECT_THROW(scanner.get(GOPLUS), std::runtime_error);
  EXPECT_EQ(calls, 1);
  // The message is given before the pause, so a callback that throws also spares the caller the
  // wait. GoPlus is used because a GT request would log a spacing pause here.
  EXPECT_TRUE(rig.clock->sleeps.empty());
  EXPECT_EQ(rig.transport->requests.size(), 1u);
}

TEST(ScannerGet, QueryIsTheFormEncodingOfTheParameters) {
  struct Case {
    const char* name;
    std::string url;
    Record params;
    std::string sent;
  };
  const std::string pools = GT + "/networks/bsc/pools";
  // Without parameters the address gets no question mark. Otherwise text is encoded byte by byte
  // from its UTF-8 form: é is C3 A9 and becomes %C3%A9. Integers keep all their digits, even the
  // thirty-digit one that no 64-bit type can hold.
  const Case cases[] = {
      {"no parameters", pools, {}, pools},
      {"text and integer in order",
       pools,
       {{"include", "base_token"}, {"page", 1}},
       pools + "?include=base_token&page=1"},
      {"record order, not sorted", pools, {{"z", 1}, {"a", 2}}, pools + "?z=1&a=2"},
      {"url with a query already", GOPLUS + "?x=1", {{"b", 2}}, GOPLUS + "?x=1?b=2"},
      {"unreserved characters stay", GOPLUS, {{"k", "AZaz09_.-~"}}, GOPLUS + "?k=AZaz09_.-~"},
      {"space is plus, reserved bytes escaped",
       GOPLUS,
       {{"a b", "c&d=e/f?g+h%"}},
       GOPLUS + "?a+b=c%26d%3De%2Ff%3Fg%2Bh%25"},
      {"UTF-8 bytes in upper-case hex", GOPLUS, {{"q", "é中"}}, GOPLUS + "?q=%C3%A9%E4%B8%AD"},
      {"empty value", GOPLUS, {{"k", ""}}, GOPLUS + "?k="},
      {"negative and huge integers",
       GOPLUS,
       {{"n", -5}, {"big", Value::integer("123456789012345678901234567890")}},
       GOPLUS + "?n=-5&big=123456789012345678901234567890"},
      {"comma-separated addresses",
       GOPLUS,
       {{"contract_addresses", "0xab,0xcd"}},
       GOPLUS + "?contract_addresses=0xab%2C0xcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Scanner scanner = rig.scanner();
    scanner.get(c.url, c.params);
    ASSERT_EQ(rig.transport->requests.size(), 1u);
    EXPECT_EQ(rig.transport->requests[0].url, c.sent);
  }
}

TEST(ScannerGet, ParameterOfAnotherKindIsATypeError) {
  Rig rig;
  Scanner scanner = rig.scanner();
  // A fraction is refused while the query is built, so the transport must not have seen a request.
  EXPECT_THROW(scanner.get(GOPLUS, Record{{"x", 1.5}}), TypeError);
  EXPECT_TRUE(rig.transport->requests.empty());
}

TEST(ScannerGet, EveryAttemptSendsTheSameRequest) {
  Rig rig;
  // Two busy replies are scripted and the third attempt gets the default 200, which makes three
  // requests to compare.
  rig.transport->reply(503);
  rig.transport->reply(429);
  Scanner scanner = rig.scanner();
  scanner.get(GT + "/a", Record{{"page", 2}});
  const Headers expected = {{"User-Agent", "BSC-Swiftmere/7.6"}, {"Accept", "application/json"}};
  ASSERT_EQ(rig.transport->requests.size(), 3u);
  for (const auto& request : rig.transport->requests) {
    // The query must appear once in each attempt; adding it to an already extended address would
    // show on the second request.
    EXPECT_EQ(request.url, GT + "/a?page=2");
    EXPECT_EQ(request.headers, expected);
    EXPECT_EQ(request.timeout, 20.0);
  }
}

}  // namespace
}  // namespace poolsift
