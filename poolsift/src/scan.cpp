// Scanner::scan in four phases (Scanner::Run): discover reads four pool-list
// pages into one row per token, select keeps the 16 most liquid, evaluate checks
// each against GoPlus and its hourly candles, rank returns the five best.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ascii.hpp"
#include "decimal_text.hpp"
#include "integer_value.hpp"
#include "iso_time.hpp"
#include "language/tr.hpp"
#include "message_text.hpp"
#include "poolsift/cassette.hpp"
#include "poolsift/checks.hpp"
#include "poolsift/errors.hpp"
#include "poolsift/scanner.hpp"
#include "scanner_activity.hpp"
#include "services.hpp"

namespace poolsift {
namespace {

const std::string GOPLUS_SECURITY = std::string(detail::GOPLUS_URL) + "/api/v1/token_security/56";
const std::string BSCSCAN = detail::BSCSCAN_URL;

constexpr std::array<std::string_view, 2> ENDPOINTS = {"trending_pools", "pools"};
constexpr std::array<std::string_view, 5> PANCAKESWAP = {
    "pancakeswap-v2", "pancakeswap-v3", "pancakeswap", "pancakeswap_v2", "pancakeswap-v3-bsc"};

constexpr double MIN_LIQUIDITY = 500000.0;
constexpr double MIN_VOLUME = 100000.0;
constexpr std::int64_t MIN_TRADES = 50;
constexpr double MIN_AGE = 604800.0;  // seven days
constexpr std::size_t EVALUATED = 16;
constexpr double MIN_SCORE = 90.0;
constexpr std::size_t RANKED = 5;

constexpr std::array<std::string_view, 4> EVIDENCE_HEAD = {"is_open_source", "is_in_dex", "buy_tax",
                                                           "sell_tax"};

// A key that may be absent (the default then stands in); the container itself
// must still be a record.
const Value& member_or(const Value& container, std::string_view key, const Value& fallback) {
  if (container.kind() != Value::Kind::record) {
    throw TypeError(std::string("'") + detail::kind_name(container.kind()) +
                    "' object is not subscriptable");
  }
  const Value* found = container.as_record().find(key);
  return found ? *found : fallback;
}

// The entries a loop over the value visits. A text yields its characters and a
// record its keys: texts either way, so a non-empty one of those yields entries
// that are no records.
std::vector<const Value*> entries_of(const Value& v, std::vector<Value>& scratch) {
  std::vector<const Value*> out;
  switch (v.kind()) {
    case Value::Kind::list:
      out.reserve(v.as_list().size());
      for (const Value& item : v.as_list()) out.push_back(&item);
      return out;
    case Value::Kind::text:
      if (!v.as_text().empty()) scratch.emplace_back(v.as_text().substr(0, 1));
      break;
    case Value::Kind::record:
      if (!v.as_record().empty()) scratch.emplace_back(v.as_record().begin()->first);
      break;
    default:
      throw TypeError(std::string("'") + detail::kind_name(v.kind()) + "' object is not iterable");
  }
  // Only the first such entry matters: it is refused the same way as any other.
  for (const Value& s : scratch) out.push_back(&s);
  return out;
}

// Key under which an included entry is found: equal ids (1, 1.0 and true are
// equal; "1" is not) give equal keys. NaN equals nothing, so it has no key;
// lists and records cannot be keys at all.
std::optional<std::string> id_key(const Value& id) {
  switch (id.kind()) {
    case Value::Kind::null:
      return std::string("z");
    case Value::Kind::boolean:
      return std::string(id.as_bool() ? "n1" : "n0");
    case Value::Kind::integer:
      return "n" + id.integer_text();
    case Value::Kind::text:
      return "t" + id.as_text();
    case Value::Kind::real: {
      const double d = id.as_real();
      if (std::isnan(d)) return std::nullopt;
      if (std::isfinite(d) && d == std::trunc(d)) {
        const std::string digits = detail::whole_double_digits(d);
        return "n" + (digits == "-0" ? std::string("0") : digits);
      }
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, d);
      return "d" + std::string(buf, res.ptr);
    }
    case Value::Kind::list:
    case Value::Kind::record:
      break;
  }
  throw TypeError(std::string("unhashable type: '") + detail::kind_name(id.kind()) + "'");
}

std::string replace_z(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == 'Z') {
      out += "+00:00";
    } else {
      out += c;
    }
  }
  return out;
}

bool below(const Value& count, std::int64_t limit) {
  if (count.fits_int64()) return count.as_int64() < limit;
  return count.integer_text().front() == '-';
}

struct Candidates {
  std::vector<CandidateRow> rows;
  std::vector<double> liquidity;
  std::unordered_map<std::string, std::size_t> position;  // lower-cased address -> index

  void offer(const std::string& address, CandidateRow row, double liq) {
    auto [it, inserted] = position.emplace(address, rows.size());
    if (inserted) {
      rows.push_back(std::move(row));
      liquidity.push_back(liq);
    } else if (liq > liquidity[it->second]) {
      rows[it->second] = std::move(row);
      liquidity[it->second] = liq;
    }
  }
};

// A row that passed evaluation, with the numbers it is ranked by.
struct Passed {
  CandidateRow row;
  double score, liquidity;
};

}  // namespace

// One scan, phase by phase: discover reads the pool lists into candidates,
// select keeps the most liquid, evaluate checks each against GoPlus and its
// candles, rank orders those that passed.
class Scanner::Run {
 public:
  explicit Run(Scanner& scanner) : scanner_(scanner) {}

  static constexpr std::size_t PAGES_PER_ENDPOINT = 2;
  static constexpr std::size_t PAGES = ENDPOINTS.size() * PAGES_PER_ENDPOINT;
  // GeckoTerminal requests of a scan at most: the pages and one candle request per token.
  static constexpr std::size_t MOST_REQUESTS = PAGES + EVALUATED;

  ScanResult operator()() {
    std::vector<CandidateRow> chosen = select(discover());
    const std::size_t examined = chosen.size();
    expected_ = PAGES + examined;
    scanner_.expect_requests(expected_);
    return rank(evaluate(std::move(chosen)), examined);
  }

 private:
  void say(const std::string& message) { scanner_.notify(language::tr(message)); }

  Candidates discover() {
    Candidates candidates;
    std::size_t index = 0;
    for (std::string_view endpoint : ENDPOINTS) {
      for (std::size_t page_number = 1; page_number <= PAGES_PER_ENDPOINT; ++page_number) {
        say("دریافت استخرها: " + std::string(endpoint) + " / " + std::to_string(page_number));
        scanner_.notify(Step{Step::Phase::discover, ++index, PAGES, {}});
        const Value page = scanner_.get(
            GT + "/networks/bsc/" + std::string(endpoint),
            Record{{"include", "base_token"}, {"page", static_cast<int>(page_number)}});
        read_page(page, candidates);
      }
    }
    return candidates;
  }

  // The page's pools that pass the filters, offered to the candidates. A pool
  // whose fields are missing or malformed is passed over.
  void read_page(const Value& page, Candidates& candidates) {
    static const Value EMPTY_LIST{List{}};
    static const Value EMPTY_RECORD{Record{}};
    std::vector<Value> scratch;
    std::unordered_map<std::string, const Value*> included;
    for (const Value* entry : entries_of(member_or(page, "included", EMPTY_LIST), scratch)) {
      const Value& id = (*entry)["id"];
      const Value* attributes = &member_or(*entry, "attributes", EMPTY_RECORD);
      if (auto key = id_key(id)) included[*key] = attributes;
    }

    std::vector<Value> data_scratch;
    for (const Value* p : entries_of(member_or(page, "data", EMPTY_LIST), data_scratch)) {
      try {
        read_pool(*p, included, candidates);
      } catch (const KeyError&) {
      } catch (const TypeError&) {
      } catch (const ValueError&) {
      }
    }
  }

  void read_pool(const Value& pool, const std::unordered_map<std::string, const Value*>& included,
                 Candidates& candidates) {
    const Value& a = pool["attributes"];
    const Value& rel = pool["relationships"];
    const Value& dex = rel["dex"]["data"]["id"];
    const std::string dex_lower = detail::ascii_lower(dex.as_text());
    if (std::find(PANCAKESWAP.begin(), PANCAKESWAP.end(), dex_lower) == PANCAKESWAP.end()) return;
    const Value& base_id = rel["base_token"]["data"]["id"];
    const auto key = id_key(base_id);
    const auto found = key ? included.find(*key) : included.end();
    if (found == included.end()) throw KeyError(detail::printed(base_id));
    const Value& token = *found->second;
    const std::string addr = detail::ascii_lower(token["address"].as_text());
    const double liquidity = number(a["reserve_in_usd"]);
    const double volume = number(a["volume_usd"]["h24"]);
    const Value& activity = a["transactions"]["h24"];
    Value buys = detail::to_integer(activity["buys"]);
    Value sells = detail::to_integer(activity["sells"]);
    const double price = number(a["base_token_price_usd"]);
    const double created = detail::parse_iso_datetime(replace_z(a["pool_created_at"].as_text()));

    if (liquidity < MIN_LIQUIDITY) return;
    if (volume < MIN_VOLUME) return;
    if (below(buys, MIN_TRADES) || below(sells, MIN_TRADES)) return;
    if (price <= 0) return;
    if (scanner_.clock_->now() - created < MIN_AGE) return;

    CandidateRow row;
    row.reserve(20);
    row.set("symbol", token["symbol"]);
    row.set("address", addr);
    row.set("pool", a["address"]);
    row.set("price", price);
    row.set("liquidity", liquidity);
    row.set("volume", volume);
    row.set("buys", std::move(buys));
    row.set("sells", std::move(sells));
    row.set("dex", dex);
    candidates.offer(addr, std::move(row), liquidity);
  }

  // The most liquid first, ties in the order tokens were found.
  static std::vector<CandidateRow> select(Candidates candidates) {
    std::vector<std::size_t> order(candidates.rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      return candidates.liquidity[x] > candidates.liquidity[y];
    });
    if (order.size() > EVALUATED) order.resize(EVALUATED);
    std::vector<CandidateRow> rows;
    rows.reserve(order.size());
    for (std::size_t i : order) rows.push_back(std::move(candidates.rows[i]));
    return rows;
  }

  // The rows that score at least MIN_SCORE, completed with their evidence. A row
  // whose data is missing or malformed, or whose requests fail, is skipped with
  // a message naming the kind of failure. The progress and step callbacks run
  // outside that net: their failures end the scan.
  std::vector<Passed> evaluate(std::vector<CandidateRow> rows) {
    std::vector<Passed> passed;
    const std::string total = std::to_string(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      CandidateRow& row = rows[i];
      const std::string symbol = detail::printed(row.at("symbol"));
      say("بررسی امنیت و تاریخچه " + std::to_string(i + 1) + "/" + total + ": " + symbol);
      Step step{Step::Phase::security, i + 1, rows.size(), symbol};
      scanner_.notify(step);
      std::optional<Security> security = guarded(symbol, [&] { return check_security(row); });
      if (!security) {
        scanner_.expect_requests(--expected_);  // no candles for this one
        continue;
      }
      step.phase = Step::Phase::history;
      scanner_.notify(step);
      std::optional<std::optional<Passed>> judged =
          guarded(symbol, [&] { return judge(row, *security); });
      if (!judged) continue;
      if (*judged) {
        passed.push_back(std::move(**judged));
      } else {
        ++skipped_;
      }
    }
    return passed;
  }

  // What `part` returns, or nothing when it fails on the row's data or
  // requests: the row is then skipped. Other failures pass on, and so does the
  // end of a replayed recording: a URLError, but no request of the rows after
  // could be answered, so the scan ends where the recording does.
  template <typename Part>
  std::optional<std::invoke_result_t<Part>> guarded(const std::string& symbol, Part&& part) {
    try {
      return part();
    } catch (const CassetteExhausted&) {
      throw;
    } catch (const KeyError& e) {
      drop(symbol, e);
    } catch (const TypeError& e) {
      drop(symbol, e);
    } catch (const ValueError& e) {
      drop(symbol, e);
    } catch (const OSError& e) {
      drop(symbol, e);
    }
    return std::nullopt;
  }

  void drop(const std::string& symbol, const Error& e) {
    ++skipped_;
    say("حذف " + symbol + ": داده ناقص یا بررسی ناموفق (" + e.kind() + ")");
  }

  // The token's GoPlus record and the taxes it shows, for a token that passes.
  struct Security {
    std::string address;
    Value reply;
    double buy, sell;
  };

  Security check_security(const CandidateRow& row) {
    std::string address = row.at("address").as_text();
    Value reply = scanner_.get(GOPLUS_SECURITY, Record{{"contract_addresses", address}});
    const auto [buy, sell] = security_check(reply["result"][address]);
    return {std::move(address), std::move(reply), buy, sell};
  }

  // The row scored on its candles and completed, or nothing when it scores below
  // MIN_SCORE.
  std::optional<Passed> judge(CandidateRow& row, const Security& security) {
    const Value history =
        scanner_.get(GT + "/networks/bsc/pools/" + row.at("pool").as_text() + "/ohlcv/hour",
                     Record{{"aggregate", 1},
                            {"limit", 200},
                            {"currency", "usd"},
                            {"token", "base"},
                            {"include_empty_intervals", "true"}});
    const Value& candles = history["data"]["attributes"]["ohlcv_list"];
    const Ranges r = ranges(candles, scanner_.clock_->now());
    const double liquidity = row.at("liquidity").as_real();
    Value scored =
        score_value(liquidity, row.at("volume").as_real(), row.at("buys").integer_to_double(),
                    row.at("sells").integer_to_double(), security.buy, security.sell,
                    row.at("price").as_real(), r.lo7, r.hi7);
    // Threshold and ranking compare the number; the row keeps the integer or double.
    const double points =
        scored.kind() == Value::Kind::integer ? scored.integer_to_double() : scored.as_real();
    if (points < MIN_SCORE) return std::nullopt;

    const Value& record = security.reply["result"][security.address];
    Record evidence;
    evidence.reserve(EVIDENCE_HEAD.size() + ZERO_FLAGS.size());
    auto copy = [&](std::string_view key) { evidence.set(std::string(key), record.get(key)); };
    for (std::string_view key : EVIDENCE_HEAD) copy(key);
    for (std::string_view key : ZERO_FLAGS) copy(key);
    std::string source_url = BSCSCAN + "/address/" + security.address + "#code";
    std::string history_end = detail::format_iso_utc(static_cast<double>(r.end));
    std::string checked = detail::format_iso_utc(scanner_.clock_->now());

    row.set("security_evidence", std::move(evidence));
    row.set("source_url", std::move(source_url));
    row.set("score", std::move(scored));
    row.set("low24", r.lo24);
    row.set("high24", r.hi24);
    row.set("low7", r.lo7);
    row.set("high7", r.hi7);
    row.set("buy_tax", security.buy);
    row.set("sell_tax", security.sell);
    row.set("history_end", std::move(history_end));
    row.set("checked", std::move(checked));
    return Passed{std::move(row), points, liquidity};
  }

  // By (score, liquidity), ties in the order rows passed; the first RANKED kept.
  ScanResult rank(std::vector<Passed> passed, std::size_t examined) const {
    std::stable_sort(passed.begin(), passed.end(), [](const Passed& x, const Passed& y) {
      if (x.score != y.score) return x.score > y.score;
      return x.liquidity > y.liquidity;
    });
    ScanResult result;
    result.examined = static_cast<std::int64_t>(examined);
    result.skipped = skipped_;
    for (std::size_t i = 0; i < passed.size() && i < RANKED; ++i) {
      result.ranked.push_back(std::move(passed[i].row));
    }
    return result;
  }

  Scanner& scanner_;
  std::int64_t skipped_ = 0;
  std::size_t expected_ = MOST_REQUESTS;
};

ScanResult Scanner::scan() {
  const Operation running(*activity_);
  // The estimate starts afresh and, however the scan ends, expects nothing more.
  struct Pacing {
    Activity& activity;
    explicit Pacing(Activity& a) : activity(a) {
      std::lock_guard lock(activity.mutex);
      activity.pace.made = 0;
      activity.pace.total = Run::MOST_REQUESTS;
      activity.pace.wait_until = 0.0;
      activity.pace.resend = false;
    }
    ~Pacing() {
      std::lock_guard lock(activity.mutex);
      activity.pace.total = activity.pace.made;
      activity.pace.wait_until = 0.0;
      activity.pace.resend = false;
    }
    Pacing(const Pacing&) = delete;
    Pacing& operator=(const Pacing&) = delete;
  } pacing(*activity_);
  return Run(*this)();
}

std::string to_json(const ScanResult& result) {
  List ranked;
  ranked.reserve(result.ranked.size());
  for (const CandidateRow& row : result.ranked) ranked.emplace_back(row);
  Record out;
  out.set("ranked", std::move(ranked));
  out.set("examined", Value(static_cast<long long>(result.examined)));
  out.set("skipped", Value(static_cast<long long>(result.skipped)));
  return to_json(Value(std::move(out)));
}

}  // namespace poolsift
