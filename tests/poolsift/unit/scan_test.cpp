// The scan pipeline over small worlds of pool lists, security records and
// candles, served by a fake transport in virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <poolsift/poolsift.hpp>
#include <string>
#include <vector>

namespace {

using namespace poolsift;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The fixtures hang off this hour boundary: candle rows are stamped at whole hours before it, and
// 11:00 is the history_end expected of a passing row.
constexpr std::int64_t HOUR_START = 1766401200;  // 2025-12-22T11:00:00+00:00
// 612.5 seconds past the hour is 11:10:12.5, so the hour in progress is incomplete and the clock
// has a fraction. Age limits and the checked time in the tests below are worked out from this
// instant.
constexpr double NOW = HOUR_START + 612.5;
const std::string LONG_AGO = "2025-06-01T08:30:00Z";
const std::string SECURITY_PATH = "/api/v1/token_security/56?contract_addresses=";
// The order is the order of requests, and the index doubles as the page number in World: 0 and 1
// are the trending pages, 2 and 3 the plain pool pages. The entries lack the host, so each use
// puts GT in front.
const char* const PAGE_URLS[4] = {"/networks/bsc/trending_pools?include=base_token&page=1",
                                  "/networks/bsc/trending_pools?include=base_token&page=2",
                                  "/networks/bsc/pools?include=base_token&page=1",
                                  "/networks/bsc/pools?include=base_token&page=2"};
// FakeTransport looks answers up by the complete URL, so a changed parameter, or the same
// parameters in another order, finds no answer and fails as a URLError.
const std::string CANDLE_QUERY =
    "/ohlcv/hour?aggregate=1&limit=200&currency=usd&token=base&include_empty_intervals=true";

// Virtual time: sleeping moves both clocks, as a replay does.
class FakeClock final : public Clock {
 public:
  // The monotonic clock starts at an unrelated 1000.0, so code that mixed up the two clocks would
  // get visibly wrong times.
  double monotonic() override { return mono_; }
  double now() override { return now_; }
  // Zero or negative waits leave both clocks alone, so time can't run backwards. Since nothing
  // else moves the clocks, the time at any point of a scan is NOW plus the waits so far, which
  // lets tests expect exact timestamps.
  void sleep(double seconds) override {
    if (seconds > 0) {
      mono_ += seconds;
      now_ += seconds;
    }
  }

 private:
  double mono_ = 1000.0, now_ = NOW;
};

using Answer = std::function<HttpReply()>;

// A 200 reply without headers whose body goes through the library's own JSON writer, so the
// scanner parses real text and not a ready-made Value.
HttpReply ok(const Value& body) { return {200, {}, to_json(body)}; }

class FakeTransport final : public Transport {
 public:
  // Answers for one URL form a queue, and each serves a single request. A test that expects a
  // retry must therefore queue one answer per attempt.
  void on(const std::string& url, Answer answer) { answers_[url].push_back(std::move(answer)); }
  // An answer that comes before those already registered for the URL.
  void first(const std::string& url, Answer answer) { answers_[url].push_front(std::move(answer)); }
  // The URL is recorded before the lookup, so requests that fail are in the log too. An unknown
  // URL and one whose answers are used up both throw URLError, which is how a test simulates an
  // unreachable service.
  HttpReply send(const HttpRequest& request) override {
    urls.push_back(request.url);
    auto it = answers_.find(request.url);
    if (it == answers_.end() || it->second.empty()) throw URLError("nothing for " + request.url);
    // The answer leaves the queue before it is called. One that throws is thus used up like any
    // other, and the next request for the URL gets the next answer.
    Answer answer = std::move(it->second.front());
    it->second.pop_front();
    return answer();
  }
  // Requests in the order they were sent, retries included. Tests index it by position: 0 to 3 are
  // the pages when none is retried, then come the requests about tokens.
  std::vector<std::string> urls;

 private:
  std::map<std::string, std::deque<Answer>> answers_;
};

// Rebuilds the record instead of erasing from it, keeping the order of the other keys. A key that
// isn't there gives an equal copy.
Record without(const Record& r, std::string_view key) {
  Record out;
  for (const auto& [k, v] : r) {
    if (k != key) out.set(k, v);
  }
  return out;
}

// A record that passes the security judgement with its default arguments. Taxes are texts holding
// fractions, so "0.01" means 1 %. The flags come from the library's ZERO_FLAGS, so a flag added
// there is covered here without an edit.
Value clean_security(const std::string& buy_tax = "0", const std::string& sell_tax = "0") {
  Record r{
      {"is_open_source", "1"}, {"is_in_dex", "1"}, {"buy_tax", buy_tax}, {"sell_tax", sell_tax}};
  for (auto flag : ZERO_FLAGS) r.set(std::string(flag), "0");
  r.set("holder_count", "1234");
  return Value(std::move(r));
}

// 168 complete hours before the current one, each spanning [low, high].
Value candles(double low, double high) {
  List rows;
  // Rows run from the newest to the oldest: k = 1 starts at HOUR_START - 3600, k = 168 a full week
  // before HOUR_START. Dropping the last row therefore leaves a week that is one hour short.
  for (int k = 1; k <= 168; ++k) {
    rows.push_back(
        List{Value(static_cast<long long>(HOUR_START - k * 3600)), 1.0, high, low, 1.0, 500.0});
  }
  return Value(std::move(rows));
}

// The defaults pass each floor and reach the caps of the score, so a test overrides just the field
// it is about. Fields typed Value may take other JSON kinds, such as null, a list or a double, to
// try the scanner's conversions.
struct Pool {
  std::string symbol;
  std::string liquidity = "2500000.125";
  std::string volume = "900000.5";
  Value buys = 400, sells = 400;
  // Against the default candles of 0.9 to 1.5 this price sits at (1.0 - 0.9) / 0.6, about a sixth
  // of the way up, which counts as low in the range.
  std::string price = "1.0";
  Value created = LONG_AGO;
  Value dex = "pancakeswap_v2";
  std::string pool = "";  // derived from the symbol and its position when empty
};

// Mixed case on purpose: pages carry this spelling, while security requests and result rows are
// expected with the lower-cased one.
std::string address_of(const std::string& symbol) { return "0xAbC" + symbol; }
std::string lower(std::string s) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A scan's world: four pages of pools and, per token, its security record and
// the candles of its pools. Unless told otherwise every token is clean and its
// price sits low in a complete week of candles.
struct World {
  // The page index is the one of PAGE_URLS. Tests may edit these lists after add() to spoil an
  // entry, as long as they do so before transport() copies them into replies.
  std::vector<Value> data[4];
  std::vector<Value> included[4];
  // There are three states. A record is served as it is, nullopt gives a successful reply with an
  // empty result, and an erased address has no answer at all, so the request fails with URLError.
  std::map<std::string, std::optional<Value>>
      security;                          // by lower-cased address; nullopt: no record
  std::map<std::string, Value> history;  // by pool address
  int pools = 0;

  // Adds one pool together with all it needs to pass, and returns the pool address, the key for
  // changing its candles in history. The counter advances just for generated names, so the first
  // of those is "0xpool1" even after pools with explicit addresses.
  std::string add(int page, const Pool& p) {
    const std::string pool = p.pool.empty() ? "0xpool" + std::to_string(++pools) : p.pool;
    Record attributes{
        {"base_token_price_usd", p.price},
        {"address", pool},
        {"name", p.symbol + " / WBNB"},
        {"pool_created_at", p.created},
        {"transactions", Record{{"h24", Record{{"buys", p.buys}, {"sells", p.sells}}}}},
        {"volume_usd", Record{{"h24", p.volume}}},
        {"reserve_in_usd", p.liquidity}};
    // This id links the pool's base_token relationship to the token's entry in included. It must
    // be spelt the same in both places, or the pool has no token and is dropped.
    const std::string token_id = "bsc_" + lower(address_of(p.symbol));
    Record rel{{"base_token", Record{{"data", Record{{"id", token_id}, {"type", "token"}}}}},
               {"dex", Record{{"data", Record{{"id", p.dex}, {"type", "dex"}}}}}};
    data[page].push_back(Record{{"id", "bsc_" + pool},
                                {"type", "pool"},
                                {"attributes", std::move(attributes)},
                                {"relationships", std::move(rel)}});
    // A token with several pools on one page is included once there, but again on each further
    // page that names it, because the scanner resolves a token within the page that lists the
    // pool.
    bool listed = false;
    for (const Value& e : included[page]) listed = listed || e["id"].as_text() == token_id;
    if (!listed) {
      included[page].push_back(
          Record{{"id", token_id},
                 {"type", "token"},
                 {"attributes", Record{{"address", address_of(p.symbol)}, {"symbol", p.symbol}}}});
    }
    // emplace leaves an existing entry alone, so a second pool of the same token doesn't reset a
    // security record that a test has already replaced.
    security.emplace(lower(address_of(p.symbol)), clean_security());
    history.emplace(pool, candles(0.9, 1.5));
    return pool;
  }

  Value page(int i) const {
    return Record{{"data", List(data[i].begin(), data[i].end())},
                  {"included", List(included[i].begin(), included[i].end())}};
  }

  // Takes a snapshot: bodies are built now and captured by value, so later changes to the World
  // don't reach this transport. Each URL gets exactly one answer, and a test wanting a failure
  // ahead of it uses first().
  std::shared_ptr<FakeTransport> transport() const {
    auto t = std::make_shared<FakeTransport>();
    for (int i = 0; i < 4; ++i) {
      Value body = page(i);
      t->on(GT + PAGE_URLS[i], [body] { return ok(body); });
    }
    for (const auto& [address, record] : security) {
      Record result;
      // For nullopt the result stays an empty record while the reply still says code 1 and OK. The
      // scanner then finds no entry for the address, which shows up as a KeyError.
      if (record) result.set(address, *record);
      Value body = Record{{"code", 1}, {"message", "OK"}, {"result", std::move(result)}};
      t->on(goplus_url(address), [body] { return ok(body); });
    }
    for (const auto& [pool, rows] : history) {
      Value body = Record{{"data", Record{{"id", "x"},
                                          {"type", "ohlcv_request_response"},
                                          {"attributes", Record{{"ohlcv_list", rows}}}}}};
      t->on(candle_url(pool), [body] { return ok(body); });
    }
    return t;
  }

  static std::string goplus_url(const std::string& address);
  static std::string candle_url(const std::string& pool) {
    return GT + "/networks/bsc/pools/" + pool + CANDLE_QUERY;
  }
};

// The GoPlus base URL is a build setting; the first security request names it.
std::string goplus_base = "https://api.gopluslabs.io";
// Defined out of the class because it reads goplus_base, which is declared after World.
std::string World::goplus_url(const std::string& address) {
  return goplus_base + SECURITY_PATH + address;
}

struct Outcome {
  std::vector<std::string> messages;
  std::shared_ptr<FakeTransport> transport;
  ScanResult result;
  std::optional<std::string> error_kind;  // the kind that ended the scan
  std::string error_message;
};

// Runs one scan on a fresh FakeClock, so each run starts at NOW. A library Error is turned into
// data, and the messages and URLs gathered before it stay available; result then keeps its default
// value. Exceptions of other types pass through and fail the test.
Outcome run(const std::shared_ptr<FakeTransport>& transport) {
  Outcome r;
  r.transport = transport;
  Scanner scanner([&](const std::string& m) { r.messages.push_back(m); },
                  ScannerOptions{transport, std::make_shared<FakeClock>()});
  try {
    r.result = scanner.scan();
  } catch (const Error& e) {
    r.error_kind = e.kind();
    r.error_message = e.what();
  }
  return r;
}
Outcome run(const World& w) { return run(w.transport()); }

// Symbols in ranked order, so comparing with ElementsAre checks both the selection and the
// ranking.
std::vector<std::string> symbols(const ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& row : r.ranked) out.push_back(row.at("symbol").as_text());
  return out;
}

// The Persian text reads "Fetching pools:" and is followed by the endpoint and the page number
// within that endpoint, so the numbers run 1, 2, 1, 2 over the four requests.
std::string page_message(const char* endpoint, int page) {
  return std::string("دریافت استخرها: ") + endpoint + " / " + std::to_string(page);
}
// The text reads "Checking security and history", then position and total. The total is the number
// of tokens chosen for evaluation, not the number of pools found.
std::string candidate_message(int i, int n, const std::string& symbol) {
  return "بررسی امنیت و تاریخچه " + std::to_string(i) + "/" + std::to_string(n) + ": " + symbol;
}
// The text reads "Removing", the symbol, then "incomplete data or failed check" with the error
// kind in brackets. Since it begins with another word than the candidate message, tests can tell
// the two apart by their start.
std::string skip_message(const std::string& symbol, const std::string& kind) {
  return "حذف " + symbol + ": داده ناقص یا بررسی ناموفق (" + kind + ")";
}

TEST(Scan, FourEmptyPagesGiveAnEmptyResult) {
  World w;
  Outcome r = run(w);
  ASSERT_FALSE(r.error_kind) << *r.error_kind << ": " << r.error_message;
  EXPECT_THAT(r.messages,
              ElementsAre(page_message("trending_pools", 1), page_message("trending_pools", 2),
                          page_message("pools", 1), page_message("pools", 2)));
  EXPECT_THAT(r.transport->urls, ElementsAre(GT + PAGE_URLS[0], GT + PAGE_URLS[1],
                                             GT + PAGE_URLS[2], GT + PAGE_URLS[3]));
  EXPECT_TRUE(r.result.ranked.empty());
  EXPECT_EQ(r.result.examined, 0);
  EXPECT_EQ(r.result.skipped, 0);
}

// A page with neither key counts as empty, whereas a key that is present but null ends the scan;
// PageShapesThatEndTheScan covers that side.
TEST(Scan, MissingListsCountAsEmpty) {
  auto t = std::make_shared<FakeTransport>();
  for (const char* url : PAGE_URLS) t->on(GT + url, [] { return ok(Record{}); });
  Outcome r = run(t);
  ASSERT_FALSE(r.error_kind) << *r.error_kind;
  EXPECT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.result.examined, 0);
}

// A pool is kept when it reaches the evaluation: its candidate message appears.
bool kept(const Outcome& r, const std::string& symbol) {
  for (const auto& m : r.messages) {
    // The length check comes first because m.size() - symbol.size() is unsigned and would wrap
    // around for a message shorter than the symbol.
    if (m.size() >= symbol.size() &&
        m.compare(m.size() - symbol.size(), symbol.size(), symbol) == 0 && m.find("بررسی") == 0) {
      return true;
    }
  }
  return false;
}

// Each case changes one field of a pool that sits on all limits, so a lost pool can be blamed on
// that field. The creation time is NOW minus seven days to the half second. The age must be taken
// before the paced page requests: three waits of 6.2 s add 18.6 s, after which the pool that is
// one second too young would pass.
TEST(Scan, FloorsAreInclusiveAndOneShortIsDropped) {
  // Exactly at every limit: 500000 USD, 100000 USD, 50 and 50 trades, seven days old.
  const Pool at_limits{.symbol = "EDGE",
                       .liquidity = "500000",
                       .volume = "100000",
                       .buys = 50,
                       .sells = 50,
                       .price = "0.5",
                       .created = "2025-12-15T11:10:12.500000Z"};
  struct Case {
    const char* name;
    std::function<void(Pool&)> change;
    bool kept;
  };
  const Case cases[] = {
      {"all at the limits", [](Pool&) {}, true},
      {"liquidity a cent short", [](Pool& p) { p.liquidity = "499999.99"; }, false},
      {"volume a cent short", [](Pool& p) { p.volume = "99999.99"; }, false},
      {"49 sells", [](Pool& p) { p.sells = 49; }, false},
      {"49 buys", [](Pool& p) { p.buys = 49; }, false},
      {"price 0", [](Pool& p) { p.price = "0"; }, false},
      {"a second short of seven days", [](Pool& p) { p.created = "2025-12-15T11:10:13.500000Z"; },
       false},
      {"created in the future", [](Pool& p) { p.created = "2026-01-01T00:00:00Z"; }, false},
      {"offset instead of Z", [](Pool& p) { p.created = "2025-12-15T14:40:12.5+03:30"; }, true},
      {"counts as texts with blanks and sign",
       [](Pool& p) {
         // Blanks around a count and a leading plus are accepted, so this reads as 50. A decimal
         // point in a text is refused, though a JSON double with a fraction is truncated instead.
         p.buys = " +50 ";
         p.sells = "50";
       },
       true},
      {"count text with a point", [](Pool& p) { p.sells = "50.0"; }, false},
      {"count text in Unicode white space",
       [](Pool& p) {
         // U+3000 and U+2029 are white space beyond ASCII, so trimming just the ASCII blanks would
         // lose this pool.
         p.sells =
             "\u3000"
             "50\u2029";
       },
       true},
      {"count text after a unit separator",
       [](Pool& p) {
         // The literal is split because a hex escape takes in all hex digits that follow: "\x1f50"
         // in one piece would be a single oversized character. The control character isn't trimmed
         // as white space, so the count is refused.
         p.sells =
             "\x1f"
             "50";
       },
       false},
      {"count text before a file separator", [](Pool& p) { p.buys = "50\x1c"; }, false},
      {"price after a group separator",
       [](Pool& p) {
         // Split for the same reason, as the 0 would otherwise join the escape. It shows that
         // prices follow the same trimming rule as counts.
         p.price =
             "\x1d"
             "0.5";
       },
       false},
      {"liquidity before a zero-width space", [](Pool& p) { p.liquidity = "500000\u200b"; }, false},
      {"count text that is no number", [](Pool& p) { p.sells = "fifty"; }, false},
      {"count double truncated up to the limit", [](Pool& p) { p.sells = 50.99; }, true},
      {"count double truncated below it", [](Pool& p) { p.sells = 49.99; }, false},
      {"count of any size",
       [](Pool& p) { p.sells = Value::integer("123456789012345678901234567890"); }, true},
      {"negative count of any size",
       [](Pool& p) { p.sells = Value::integer("-123456789012345678901234567890"); }, false},
      {"count null", [](Pool& p) { p.sells = nullptr; }, false},
      {"count a list", [](Pool& p) { p.sells = List{Value(60)}; }, false},
      {"count a record",
       [](Pool& p) {
         // A record is no number even if it holds one. Like null and a list, it drops the pool
         // quietly and doesn't end the scan.
         p.sells = Record{{"n", 60}};
       },
       false},
  };
  for (const auto& c : cases) {
    World w;
    Pool p = at_limits;
    c.change(p);
    w.add(0, p);
    Outcome r = run(w);
    ASSERT_FALSE(r.error_kind) << c.name << ": " << *r.error_kind << " " << r.error_message;
    // Only reaching the evaluation matters here. The price of 0.5 lies below the default candles,
    // and whether the row would go on to be ranked isn't checked.
    EXPECT_EQ(kept(r, "EDGE"), c.kept) << c.name;
    EXPECT_EQ(r.result.examined, c.kept ? 1 : 0) << c.name;
  }
}

// Case is folded for the comparison alone, and the row must show the id as it was sent. Neither
// "pancakeswap-v4" nor a name with a leading blank gets through, so the id is compared without
// trimming and "pancakeswap" at the front isn't enough.
TEST(Scan, TheDexTestIgnoresLetterCaseAndStoresTheIdUnchanged) {
  struct Case {
    const char* dex;
    bool kept;
  };
  const Case cases[] = {
      {"pancakeswap_v2", true},  {"PancakeSwap_V2", true}, {"PANCAKESWAP-V3-BSC", true},
      {"pancakeswap-v3", true},  {"pancakeswap", true},    {"pancakeswap-v2", true},
      {"pancakeswap-v4", false}, {"biswap", false},        {"thena", false},
      {" pancakeswap", false}};
  for (const auto& c : cases) {
    World w;
    w.add(0, {.symbol = "DEX", .dex = c.dex});
    Outcome r = run(w);
    ASSERT_FALSE(r.error_kind) << c.dex;
    ASSERT_EQ(r.result.ranked.size(), c.kept ? 1u : 0u) << c.dex;
    if (c.kept) {
      EXPECT_EQ(r.result.ranked[0].at("dex").as_text(), c.dex);
    }
  }
}

// AAA first appears with 600000 and is then replaced by its 800000 pool, which ties with BBB.
// Keeping the slot of the first find puts AAA ahead in the tie; moving it to where the better pool
// was found would put BBB first.
TEST(Scan, OneRowPerTokenTheMoreLiquidPoolAtTheFirstPosition) {
  World w;
  w.add(0, {.symbol = "AAA", .liquidity = "600000", .pool = "0xfirst"});
  w.add(1, {.symbol = "BBB", .liquidity = "800000", .pool = "0xother"});
  w.add(2, {.symbol = "AAA", .liquidity = "800000", .pool = "0xsecond"});
  Outcome r = run(w);
  ASSERT_FALSE(r.error_kind) << *r.error_kind;
  // Equal liquidity now: AAA keeps the place where it was first found.
  EXPECT_EQ(r.messages[4], candidate_message(1, 2, "AAA"));
  EXPECT_EQ(r.messages[5], candidate_message(2, 2, "BBB"));
  // Entry 4 is the security request for AAA and entry 5 its candle request, which shows which of
  // the two pools was chosen.
  EXPECT_EQ(r.transport->urls[5], World::candle_url("0xsecond"));
  EXPECT_EQ(r.result.examined, 2);

  // With equal liquidity the earlier pool stays, so a replacement needs strictly more.
  World same;
  same.add(0, {.symbol = "AAA", .liquidity = "700000", .pool = "0xfirst"});
  same.add(3, {.symbol = "AAA", .liquidity = "700000", .pool = "0xsecond"});
  Outcome s = run(same);
  ASSERT_FALSE(s.error_kind) << *s.error_kind;
  EXPECT_EQ(s.result.examined, 1);
  EXPECT_EQ(s.transport->urls[5], World::candle_url("0xfirst"));
}

// Liquidity runs from 1001000 for T1 to 1017000 for T17, so evaluation goes from T17 down to T2
// and T1 falls off. The tokens are spread over the pages with i % 4, which keeps page order from
// giving the right answer by chance.
TEST(Scan, OnlyTheSixteenMostLiquidTokensAreEvaluated) {
  World w;
  for (int i = 1; i <= 17; ++i) {
    // T1 is the least liquid, T17 the most.
    w.add(i % 4,
          {.symbol = "T" + std::to_string(i), .liquidity = std::to_string(1000000 + i * 1000)});
  }
  Outcome r = run(w);
  ASSERT_FALSE(r.error_kind) << *r.error_kind;
  std::vector<std::string> expected;
  for (int i = 1; i <= 16; ++i)
    expected.push_back(candidate_message(i, 16, "T" + std::to_string(18 - i)));
  // Everything after the four page messages. Comparing the whole tail also proves that no skip
  // message lies between the candidates.
  std::vector<std::string> got(r.messages.begin() + 4, r.messages.end());
  EXPECT_THAT(got, ElementsAreArray(expected));
  EXPECT_EQ(r.result.examined, 16);
  // The token address appears in the security URL, so its absence there shows that T1 cost no
  // request.
  for (const auto& url : r.transport->urls) {
    EXPECT_THAT(url, ::testing::Not(::testing::EndsWith("=" + lower(address_of("T1")))));
  }
}

TEST(Scan, ATokenWithoutSecurityRecordIsSkippedBeforeItsCandles) {
  World w;
  const std::string pool = w.add(0, {.symbol = "GONE"});
  w.security[lower(address_of("GONE"))] = std::nullopt;
  Outcome r = run(w);
  ASSERT_FALSE(r.error_kind) << *r.error_kind;
  EXPECT_EQ(r.messages.back(), skip_message("GONE", "KeyError"));
  EXPECT_EQ(r.result.skipped, 1);
  EXPECT_EQ(r.result.examined, 1);
  // Four pages and one security request. A sixth entry would mean that candles were fetched for a
  // token already ruled out.
  ASSERT_EQ(r.transport->urls.size(), 5u);
  EXPECT_EQ(r.transport->urls[4], World::goplus_url(lower(address_of("GONE"))));
}

// Volume gives one point per 50000 USD, so 500000 gives 10 and 300000 gives 6, which is the whole
// gap between 95 and 91. C91 has the most liquidity and still comes last: liquidity decides just
// between equal scores, as for B95 and A95.
TEST(Scan, RankingIsByScoreThenLiquidity) {
  World w;
  // Score 95: capped liquidity and trades, volume 500000 (10 points), low in the range.
  w.add(0, {.symbol = "A95", .liquidity = "2000000", .volume = "500000"});
  w.add(0, {.symbol = "B95", .liquidity = "3000000", .volume = "500000"});
  // Score 91 with the most liquidity: volume 300000 (6 points).
  w.add(0, {.symbol = "C91", .liquidity = "4000000", .volume = "300000"});
  Outcome r = run(w);
  ASSERT_FALSE(r.error_kind) << *r.error_kind;
  EXPECT_THAT(symbols(r.result), ElementsAre("B95", "A95", "C91"));
  EXPECT_DOUBLE_EQ(r.result.ranked[0].at("score").as_real(), 95.0);
  EXPECT_DOUBLE_EQ(r.result.ranked[2].at("score").as_real(), 91.0);
}

TEST(Scan, TheRowKeepsAnIntegerScoreAndADoubleThatRoundsToNinety) {
  World w;
  // Every capped term at its cap, tax 5, price low in the range: the integer 100.
  w.add(0, {.symbol = "CAPS"});
  // A dollar short of the liquidity and volume caps, 399 sells, a 1 % tax and a
  // flat week: 89.97496999999998 rounds to the double 90.0, which passes.
  const std::string edge = w.add(
      0,
      {.symbol = "EDGE", .liquidity = "1999999", .volume = "749999", .buys = 1000, .sells = 399});
  // A tax of 1 % lowers the score without failing the judgement; a 5 % sell tax, used in
  // RowFailuresAreSkippedWithTheirKind, is refused.
  w.security[lower(address_of("EDGE"))] = clean_security("0.01", "0");
  w.history[edge] = candles(1.0, 1.0);
  Outcome r = run(w);
  ASSERT_FALSE(r.error_kind) << *r.error_kind;
  ASSERT_THAT(symbols(r.result), ElementsAre("CAPS", "EDGE"));
  // Kind and JSON text are both checked because 100 and 100.0 compare alike as numbers but are
  // written differently. Turning all scores into doubles would change the output to "100.0".
  EXPECT_EQ(r.result.ranked[0].at("score").kind(), Value::Kind::integer);
  EXPECT_EQ(to_json(r.result.ranked[0].at("score")), "100");
  EXPECT_THAT(to_json(Value(r.result.ranked[0])), HasSubstr("\"score\":100,\"low24\""));
  EXPECT_EQ(r.result.ranked[1].at("score").kind(), Value::Kind::real);
  // The limit of 90 is applied to the rounded score. Tested against the raw 89.97, this row would
  // be dropped.
  EXPECT_EQ(to_json(r.result.ranked[1].at("score")), "90.0");
  EXPECT_THAT(to_json(Value(r.result.ranked[1])), HasSubstr("\"score\":90.0,\"low24\""));
}

// All seven lie above the liquidity cap and share one score, so their order comes from liquidity:
// P6 with 2100006 first. LOW gets 2 volume points instead of 15 and ends at 87.
TEST(Scan, FiveOfSevenPassingRowsAreRanked) {
  World w;
  for (int i = 0; i < 7; ++i)
    w.add(i % 4, {.symbol = "P" + std::to_string(i), .liquidity = std::to_string(2100000 + i)});
  w.add(0, {.symbol = "LOW", .volume = "100000"});  // scores below 90: dropped without a message
  Outcome r = run(w);
  ASSERT_FALSE(r.error_kind) << *r.error_kind;
  EXPECT_THAT(symbols(r.result), ElementsAre("P6", "P5", "P4", "P3", "P2"));
  EXPECT_EQ(r.result.examined, 8);
  // The token with the low score counts as skipped, while P0 and P1, which passed but fell outside
  // the top five, don't. Examined minus skipped is therefore the number that passed, 8 - 1 = 7.
  EXPECT_EQ(r.result.skipped, 1);
  EXPECT_EQ(r.result.examined - r.result.skipped, 7);
  for (const auto& m : r.messages) EXPECT_THAT(m, ::testing::Not(HasSubstr("حذف")));
}

// The row starts with nine keys about the pool, symbol to dex, and a pass appends eleven more,
// security_evidence to checked. The order is part of the contract because it carries over into the
// JSON.
TEST(Scan, APassingRowGetsElevenKeysInOrder) {
  World w;
  const std::string pool = w.add(0, {.symbol = "GOOD", .buys = "612", .sells = 455.7});
  Record record = clean_security("0.01", "0").as_record();
  record.set("buy_tax", 0.005);  // a number rather than text, copied as it is
  w.security[lower(address_of("GOOD"))] = Value(record);
  Outcome r = run(w);
  ASSERT_FALSE(r.error_kind) << *r.error_kind;
  ASSERT_EQ(r.result.ranked.size(), 1u);
  const CandidateRow& row = r.result.ranked[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : row) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("symbol", "address", "pool", "price", "liquidity", "volume", "buys",
                                "sells", "dex", "security_evidence", "source_url", "score", "low24",
                                "high24", "low7", "high7", "buy_tax", "sell_tax", "history_end",
                                "checked"));
  EXPECT_EQ(row.at("address").as_text(), lower(address_of("GOOD")));
  EXPECT_EQ(row.at("pool").as_text(), pool);
  // The count came in as the text "612" and the sells as 455.7; both must be stored as integers,
  // the latter truncated and not rounded to 456.
  EXPECT_EQ(row.at("buys"), Value(612));
  EXPECT_EQ(row.at("buys").kind(), Value::Kind::integer);
  EXPECT_EQ(row.at("sells"), Value(455));
  EXPECT_DOUBLE_EQ(row.at("liquidity").as_real(), 2500000.125);

  std::vector<std::string> evidence_keys;
  for (const auto& [k, v] : row.at("security_evidence").as_record()) evidence_keys.push_back(k);
  std::vector<std::string> expected_keys = {"is_open_source", "is_in_dex", "buy_tax", "sell_tax"};
  for (auto flag : ZERO_FLAGS) expected_keys.emplace_back(flag);
  EXPECT_THAT(evidence_keys, ElementsAreArray(expected_keys));
  // The evidence keeps the values as they came, a number here and the text "0" for a flag, whereas
  // the row's own buy_tax below is converted to percent: 0.005 becomes 0.5.
  EXPECT_EQ(row.at("security_evidence").as_record().at("buy_tax"), Value(0.005));
  EXPECT_EQ(row.at("security_evidence").as_record().at("is_honeypot"), Value("0"));

  EXPECT_THAT(row.at("source_url").as_text(),
              ::testing::EndsWith("/address/" + lower(address_of("GOOD")) + "#code"));
  EXPECT_DOUBLE_EQ(row.at("buy_tax").as_real(), 0.5);
  EXPECT_DOUBLE_EQ(row.at("sell_tax").as_real(), 0.0);
  EXPECT_DOUBLE_EQ(row.at("low7").as_real(), 0.9);
  EXPECT_DOUBLE_EQ(row.at("high24").as_real(), 1.5);
  // A whole number of seconds has no fraction; the clock's time carries its microseconds.
  EXPECT_EQ(row.at("history_end").as_text(), "2025-12-22T11:00:00+00:00");
  // Five requests are paced, the four pages and the candles, with 6.2 s between them. That is 4 *
  // 6.2 = 24.8 s after 11:10:12.5, hence 11:10:37.3. The security request adds no wait.
  EXPECT_EQ(row.at("checked").as_text(), "2025-12-22T11:10:37.300000+00:00");
}

// World::add lists a token once per page, so the duplicate id is built by hand: a copy of the
// entry with another symbol, placed after the original.
TEST(Scan, ALaterIncludedEntryWithTheSameIdWins) {
  World w;
  w.add(0, {.symbol = "OLD"});
  Value later = w.included[0][0];
  Record attrs = later["attributes"].as_record();
  attrs.set("symbol", "NEW");
  Record entry = later.as_record();
  entry.set("attributes", attrs);
  w.included[0].push_back(entry);
  Outcome r = run(w);
  ASSERT_FALSE(r.error_kind) << *r.error_kind;
  EXPECT_THAT(symbols(r.result), ElementsAre("NEW"));
}

// A symbol of any JSON kind is turned into text instead of failing the row. Null and booleans are
// capitalised words, nested texts are quoted, and the quotes become double when the text contains
// an apostrophe.
TEST(Scan, SymbolsAreShownInTheirTextForm) {
  struct Case {
    Value symbol;
    std::string shown;
  };
  const Case cases[] = {{nullptr, "None"},
                        {true, "True"},
                        {42, "42"},
                        {2.5, "2.5"},
                        {1e16, "1e+16"},
                        {List{Value("a"), Value(1)}, "['a', 1]"},
                        {Record{{"k", "it's"}}, "{'k': \"it's\"}"}};
  for (const auto& c : cases) {
    World w;
    w.add(0, {.symbol = "X"});
    Record attrs = w.included[0][0]["attributes"].as_record();
    attrs.set("symbol", c.symbol);
    Record entry = w.included[0][0].as_record();
    entry.set("attributes", attrs);
    w.included[0][0] = entry;
    // Without a security record the row is skipped, so the shown form can be checked in the
    // candidate message and the skip message at once.
    w.security[lower(address_of("X"))] = std::nullopt;
    Outcome r = run(w);
    ASSERT_FALSE(r.error_kind) << c.shown;
    EXPECT_THAT(r.messages,
                ElementsAre(::testing::_, ::testing::_, ::testing::_, ::testing::_,
                            candidate_message(1, 1, c.shown), skip_message(c.shown, "KeyError")));
  }
}

// Malformed pools are dropped without a word; the scan goes on with the next.
TEST(Scan, MalformedPoolsAreDroppedSilently) {
  struct Case {
    const char* name;
    std::function<void(World&)> spoil;  // spoils the pool of "BAD" on page 0
  };
  // The return type is spelt out because a lambda with a deduced type would return a copy, and the
  // edits would never reach the World.
  auto attributes = [](World& w) -> Record& {
    return w.data[0][0].as_record().at("attributes").as_record();
  };
  auto relationships = [](World& w) -> Record& {
    return w.data[0][0].as_record().at("relationships").as_record();
  };
  const Case cases[] = {
      {"creation time null", [&](World& w) { attributes(w).set("pool_created_at", nullptr); }},
      {"creation time missing",
       [&](World& w) { attributes(w) = without(attributes(w), "pool_created_at"); }},
      {"creation time not a date",
       [&](World& w) { attributes(w).set("pool_created_at", "yesterday"); }},
      {"creation time a number",
       [&](World& w) { attributes(w).set("pool_created_at", 1700000000); }},
      {"dex id null",
       [&](World& w) {
         relationships(w).set("dex", Record{{"data", Record{{"id", nullptr}}}});
       }},
      {"dex data null",
       [&](World& w) {
         relationships(w).set("dex", Record{{"data", nullptr}});
       }},
      {"relationships missing",
       [&](World& w) { w.data[0][0].as_record().set("relationships", nullptr); }},
      {"pool entry a text", [&](World& w) { w.data[0][0] = "pool"; }},
      {"pool entry a list", [&](World& w) { w.data[0][0] = List{}; }},
      {"base token only in another page",
       [&](World& w) {
         // The entry is copied to the other page before it is erased from its own. The pool must
         // then be dropped, as tokens aren't looked up across pages.
         w.included[1].push_back(w.included[0][0]);
         w.included[0].erase(w.included[0].begin());
       }},
      {"base token id a list",
       [&](World& w) {
         relationships(w).set("base_token", Record{{"data", Record{{"id", List{}}}}});
       }},
      {"token address null",
       [&](World& w) {
         w.included[0][0].as_record().set("attributes",
                                          Record{{"address", nullptr}, {"symbol", "BAD"}});
       }},
      {"token attributes missing",
       [&](World& w) {
         w.included[0][0] = Record{{"id", w.included[0][0]["id"]}};
       }},
      {"reserve not a number", [&](World& w) { attributes(w).set("reserve_in_usd", "n/a"); }},
      {"reserve negative", [&](World& w) { attributes(w).set("reserve_in_usd", "-1"); }},
      {"volume null",
       [&](World& w) {
         attributes(w).set("volume_usd", Record{{"h24", nullptr}});
       }},
      {"transactions missing", [&](World& w) { attributes(w).set("transactions", Record{}); }},
      {"count NaN",
       [&](World& w) {
         // NaN can't become an integer and costs just this pool, while an infinite count ends the
         // whole scan; see OtherFailuresEndTheScan.
         attributes(w).set("transactions", Record{{"h24", Record{{"buys", NAN}, {"sells", 60}}}});
       }},
      {"symbol missing",
       [&](World& w) {
         w.included[0][0].as_record().set("attributes", Record{{"address", address_of("BAD")}});
       }},
      {"pool address missing",
       [&](World& w) { attributes(w) = without(attributes(w), "address"); }},
  };
  for (const auto& c : cases) {
    World w;
    w.add(0, {.symbol = "BAD"});
    // A good pool behind the spoiled one shows that the loop goes on. It is the one token
    // examined, so there are five messages: four pages and its candidate line, with nothing about
    // BAD.
    w.add(0, {.symbol = "FINE", .liquidity = "900000"});
    c.spoil(w);
    Outcome r = run(w);
    ASSERT_FALSE(r.error_kind) << c.name << ": " << *r.error_kind << " " << r.error_message;
    EXPECT_EQ(r.result.examined, 1) << c.name;
    EXPECT_EQ(r.messages.size(), 5u) << c.name;
    EXPECT_TRUE(kept(r, "FINE")) << c.name;
  }
}

// A row whose request or judgement fails with a data or network kind is
// skipped with its kind named; the next row follows.
TEST(Scan, RowFailuresAreSkippedWithTheirKind) {
  using Change = std::function<void(World&, FakeTransport&, const std::string& pool)>;
  struct Case {
    const char* kind;
    Change spoil;
  };
  const std::string address = lower(address_of("SICK"));
  const std::string security = World::goplus_url(address);
  // The lambda returned here outlives the call, so status and body are captured by value.
  auto reply = [](int status, std::string body) {
    return [=] { return HttpReply{status, {}, body}; };
  };
  const Case cases[] = {
      {"HTTPError", [&](World&, FakeTransport& t, auto&) { t.first(security, reply(404, "{}")); }},
      {"URLError", [&](World& w, FakeTransport&, auto&) { w.security.erase(address); }},
      {"TimeoutError",
       [&](World&, FakeTransport& t, auto&) {
         t.first(security, []() -> HttpReply { throw TimeoutError("stalled"); });
       }},
      {"OSError",
       [&](World&, FakeTransport& t, const std::string& pool) {
         t.first(World::candle_url(pool), []() -> HttpReply { throw OSError("broken"); });
       }},
      {"JSONDecodeError",
       [&](World&, FakeTransport& t, auto&) { t.first(security, reply(200, "<html>")); }},
      {"TypeError", [&](World&, FakeTransport& t,
                        auto&) { t.first(security, reply(200, R"({"code":1,"result":null})")); }},
      {"ValueError",
       [&](World& w, FakeTransport&, auto&) { w.security[address] = clean_security("0", "0.05"); }},
      {"ValueError",
       [&](World& w, FakeTransport&, const std::string& pool) {
         List rows = w.history[pool].as_list();
         // Removes the oldest hour and leaves 167 rows, which isn't a complete week.
         rows.pop_back();
         w.history[pool] = rows;
       }},
      {"KeyError",
       [&](World&, FakeTransport& t, const std::string& pool) {
         t.first(World::candle_url(pool), reply(200, R"({"data":{"attributes":{}}})"));
       }},
      {"TypeError",
       [&](World&, FakeTransport& t, const std::string& pool) {
         t.first(World::candle_url(pool), reply(200, R"({"data":null})"));
       }},
  };
  for (const auto& c : cases) {
    World w;
    const std::string pool = w.add(0, {.symbol = "SICK", .liquidity = "3000000"});
    w.add(0, {.symbol = "WELL"});
    // Each spoil function runs twice. Answers it registers in this first run go to the scratch
    // transport and are lost, but its edits to the world are in time for transport(). In the
    // second run the answers land on the real transport, and the repeated edits no longer matter
    // because the replies are already built.
    FakeTransport scratch;
    c.spoil(w, scratch, pool);  // changes to the world come first
    auto t = w.transport();
    c.spoil(w, *t, pool);  // then answers that come before the world's own
    Outcome r = run(t);
    ASSERT_FALSE(r.error_kind) << c.kind << ": " << *r.error_kind << " " << r.error_message;
    ASSERT_GE(r.messages.size(), 7u) << c.kind;
    // SICK has more liquidity and is evaluated first: message 4 is its candidate line, 5 the skip,
    // and 6 the start of WELL.
    EXPECT_EQ(r.messages[5], skip_message("SICK", c.kind)) << c.kind;
    EXPECT_EQ(r.messages[6], candidate_message(2, 2, "WELL")) << c.kind;
    EXPECT_EQ(r.result.skipped, 1) << c.kind;
    EXPECT_THAT(symbols(r.result), ElementsAre("WELL")) << c.kind;
  }
}

// The kind alone doesn't decide whether a scan survives. A KeyError while judging a token is a
// skipped row, yet the same kind from a broken included entry ends everything. Overflow, attribute
// and index errors end the scan even when they come from a single pool or token.
TEST(Scan, OtherFailuresEndTheScan) {
  struct Case {
    const char* name;
    std::function<void(World&)> spoil;
    const char* kind;
  };
  const std::string address = lower(address_of("ANY"));
  // The world holds one pool when this is called, so the first history entry is that pool's. The
  // explicit reference type lets the caller change the rows in place.
  auto candle_rows = [](World& w) -> List& { return w.history.begin()->second.as_list(); };
  const Case cases[] = {
      {"included entry without id",
       [](World& w) {
         w.included[0].push_back(Record{{"type", "token"}});
       },
       "KeyError"},
      {"included entry not a record", [](World& w) { w.included[0].push_back(nullptr); },
       "TypeError"},
      {"included entry a text", [](World& w) { w.included[0].push_back("bsc_0x1"); }, "TypeError"},
      {"reserve an integer beyond doubles",
       [](World& w) {
         w.data[0][0]
             .as_record()
             .at("attributes")
             .as_record()
             .set("reserve_in_usd", Value::integer("1" + std::string(400, '0')));
       },
       "OverflowError"},
      {"count an infinite double",
       [](World& w) {
         w.data[0][0]
             .as_record()
             .at("attributes")
             .as_record()
             .set("transactions", Record{{"h24", Record{{"buys", INFINITY}, {"sells", 60}}}});
       },
       "OverflowError"},
      {"security record not a record", [&](World& w) { w.security[address] = Value("1"); },
       "AttributeError"},
      {"candle row too short",
       [&](World& w) { candle_rows(w).back() = List{Value(HOUR_START - 3600)}; }, "IndexError"},
  };
  for (const auto& c : cases) {
    World w;
    w.add(0, {.symbol = "ANY"});
    c.spoil(w);
    Outcome r = run(w);
    ASSERT_TRUE(r.error_kind) << c.name;
    EXPECT_EQ(*r.error_kind, c.kind) << c.name;
  }
}

// Without a usable page there is nothing to skip to, so kinds that are forgiven for a single
// token, such as TypeError or HTTPError, end the scan here.
TEST(Scan, PageShapesThatEndTheScan) {
  struct Case {
    const char* name;
    std::string body;
    const char* kind;
  };
  const Case cases[] = {
      {"data null", R"({"data":null,"included":[]})", "TypeError"},
      {"included null", R"({"data":[],"included":null})", "TypeError"},
      {"data a number", R"({"data":3})", "TypeError"},
      {"page a list", R"([])", "TypeError"},
      {"body not JSON", "Bad Gateway", "JSONDecodeError"},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTransport>();
    std::string body = c.body;
    t->on(GT + PAGE_URLS[0], [body] { return HttpReply{200, {}, body}; });
    Outcome r = run(t);
    ASSERT_TRUE(r.error_kind) << c.name;
    EXPECT_EQ(*r.error_kind, c.kind) << c.name;
    // One message means that the scan stopped at the first page and never announced the second.
    EXPECT_EQ(r.messages.size(), 1u) << c.name;
  }
  auto t = std::make_shared<FakeTransport>();
  t->on(GT + PAGE_URLS[0], [] { return HttpReply{404, {}, "{}"}; });
  Outcome r = run(t);
  ASSERT_TRUE(r.error_kind);
  EXPECT_EQ(*r.error_kind, "HTTPError");
}

TEST(Scan, AFailingProgressCallbackEndsTheScan) {
  World w;
  w.add(0, {.symbol = "ANY"});
  w.security[lower(address_of("ANY"))] = std::nullopt;
  auto transport = w.transport();
  int calls = 0;
  // Fails on the skip message, which comes after the protected steps.
  Scanner scanner(
      [&](const std::string&) {
        // Call 6 is the skip message, after four pages and one candidate line. KeyError is chosen
        // because it is a kind that would be swallowed as a skipped row if the callback ran inside
        // the protected part.
        if (++calls == 6) throw KeyError("from the callback");
      },
      ScannerOptions{transport, std::make_shared<FakeClock>()});
  EXPECT_THROW(scanner.scan(), KeyError);
  EXPECT_EQ(calls, 6);
}

// The pool address goes into the candle URL with its capitals, while the token address is
// lower-cased for the security request.
TEST(Scan, RequestsGoOutInTheirOrderWithTheirQueries) {
  World w;
  const std::string pool = w.add(0, {.symbol = "ONE", .pool = "0xPoolWithCaps"});
  Outcome r = run(w);
  ASSERT_FALSE(r.error_kind) << *r.error_kind;
  ASSERT_EQ(r.transport->urls.size(), 6u);
  EXPECT_THAT(r.transport->urls[4], ::testing::EndsWith(SECURITY_PATH + lower(address_of("ONE"))));
  EXPECT_EQ(r.transport->urls[5], GT + "/networks/bsc/pools/0xPoolWithCaps" + CANDLE_QUERY);
}

// A step as the test spells it: phase, index/total, symbol.
std::string step_text(const Step& step) {
  const char* phase = step.phase == Step::Phase::discover   ? "discover"
                      : step.phase == Step::Phase::security ? "security"
                                                            : "history";
  // Page steps belong to no token and have an empty symbol, so the text ends after the total
  // without a trailing blank.
  return std::string(phase) + " " + std::to_string(step.index) + "/" + std::to_string(step.total) +
         (step.symbol.empty() ? "" : " " + step.symbol);
}

// Two tokens, the second without a security record, and a busy reply (503,
// no Retry-After: 15 s) to the second pool-list page, which then goes out again.
std::shared_ptr<FakeTransport> two_tokens_and_a_busy_page() {
  World w;
  w.add(0, {.symbol = "TOP", .liquidity = "3000000"});
  w.add(2, {.symbol = "GONE", .liquidity = "2000000"});
  w.security[lower(address_of("GONE"))] = std::nullopt;
  auto transport = w.transport();
  // Put in front of the page's normal reply, so the first attempt gets the 503 and the retry the
  // page.
  transport->first(GT + PAGE_URLS[1], [] { return HttpReply{503, {}, "busy"}; });
  return transport;
}

TEST(Scan, StepsNameEachPageAndEachRequestAboutAToken) {
  // A busy reply is retried within its step.
  auto transport = two_tokens_and_a_busy_page();
  std::vector<std::string> steps;
  // The empty braces pass an empty progress callback, so the scanner must work without one. The
  // second page is sent twice here but must yield one step.
  Scanner scanner({}, ScannerOptions{transport, std::make_shared<FakeClock>(),
                                     [&](const Step& step) { steps.push_back(step_text(step)); }});
  const ScanResult result = scanner.scan();
  EXPECT_EQ(result.examined, 2);
  // No candles are asked for a token without a security record.
  EXPECT_THAT(steps, ElementsAre("discover 1/4", "discover 2/4", "discover 3/4", "discover 4/4",
                                 "security 1/2 TOP", "history 1/2 TOP", "security 2/2 GONE"));
}

TEST(Scan, EachStepEstimatesTheRequestsAndTheTimeLeft) {
  auto transport = two_tokens_and_a_busy_page();
  struct Seen {
    std::string what;
    std::size_t made, total;
    double left;
  };
  std::vector<Seen> seen;
  // Declared before it is built so that the callback can refer to it and ask for an estimate in
  // the middle of a scan. That works because callbacks first run inside scan(), when the pointer
  // is already set.
  std::unique_ptr<Scanner> scanner;
  scanner = std::make_unique<Scanner>(
      [&](const std::string& msg) {
        // The wait of 15 seconds is named in the busy message, and no other message of this small
        // world contains "15".
        if (msg.find("15") == std::string::npos) return;  // the busy message only
        const Estimate e = scanner->estimate();
        seen.push_back({"busy", e.requests_made, e.requests_total, e.seconds_left});
      },
      ScannerOptions{transport, std::make_shared<FakeClock>(), [&](const Step& step) {
                       seen.push_back({step_text(step), step.estimate.requests_made,
                                       step.estimate.requests_total, step.estimate.seconds_left});
                     }});
  EXPECT_EQ(scanner->estimate().requests_total, 0u);
  scanner->scan();

  // 20 requests until the tokens are chosen, then the pages and one candle request
  // per token; a token without a security record needs no candles.
  const std::vector<Seen> expected = {
      {"discover 1/4", 0, 20, 19 * 6.2},  {"discover 2/4", 1, 20, 19 * 6.2},
      {"busy", 2, 20, 15 + 18 * 6.2},     {"discover 3/4", 2, 20, 18 * 6.2},
      {"discover 4/4", 3, 20, 17 * 6.2},  {"security 1/2 TOP", 4, 6, 2 * 6.2},
      {"history 1/2 TOP", 4, 6, 2 * 6.2}, {"security 2/2 GONE", 5, 6, 6.2},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].what);
    EXPECT_EQ(seen[i].what, expected[i].what);
    EXPECT_EQ(seen[i].made, expected[i].made);
    EXPECT_EQ(seen[i].total, expected[i].total);
    // The expected times are sums and products of 6.2, which has no exact binary form, so they are
    // compared with a tolerance.
    EXPECT_NEAR(seen[i].left, expected[i].left, 1e-9);
  }
  const Estimate end = scanner->estimate();
  // The planned candle request for GONE never happened, so the total comes down from 6 to the 5
  // made, and no time is left.
  EXPECT_EQ(end.requests_made, 5u);
  EXPECT_EQ(end.requests_total, 5u);
  EXPECT_EQ(end.seconds_left, 0.0);
}

TEST(Scan, AStepCallbackThatFailsOrCancelsEndsTheScan) {
  World w;
  w.add(0, {.symbol = "ANY"});
  {
    auto transport = w.transport();
    // Outside the net for row failures: a KeyError from the callback is not a skipped row.
    Scanner scanner({},
                    ScannerOptions{transport, std::make_shared<FakeClock>(), [](const Step& step) {
                                     if (step.phase == Step::Phase::history)
                                       throw KeyError("from the callback");
                                   }});
    EXPECT_THROW(scanner.scan(), KeyError);
  }
  {
    auto transport = w.transport();
    std::unique_ptr<Scanner> scanner;
    std::size_t requests = 0;
    // Progress is named because make_unique forwards its arguments and can't deduce a type from
    // bare braces.
    scanner = std::make_unique<Scanner>(
        Progress{}, ScannerOptions{transport, std::make_shared<FakeClock>(), [&](const Step& step) {
                                     if (step.phase == Step::Phase::security) {
                                       // The count is taken just before the cancel, inside the
                                       // step that announces the security request. Equal counts
                                       // afterwards prove that the scanner checks for cancellation
                                       // between announcing a request and sending it.
                                       requests = transport->urls.size();
                                       scanner->cancel();
                                     }
                                   }});
    EXPECT_THROW(scanner->scan(), CancelledError);
    EXPECT_EQ(transport->urls.size(), requests);  // nothing more was sent
  }
}

}  // namespace
