// Real GeckoTerminal and GoPlus replies (tests/poolsift/data/real, sources in its
// README): what the reader, the number reading, the verdict, the candle ranges
// and a whole replayed scan make of what the services really send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <poolsift/poolsift.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace poolsift;
using ::testing::ElementsAre;

const std::string REAL = std::string(POOLSIFT_TEST_DATA) + "/real/";
const std::string GATE1 = "قرارداد باز یا معامله\u200cپذیری تأیید نشده";
const std::string GATE2 = "ریسک قرارداد یا داده امنیتی ناقص";
const std::string INVALID = "داده عددی نامعتبر";
const std::string INCOMPLETE = "داده کامل ۱۶۸ ساعت گذشته موجود نیست";

const char* const BODIES[] = {
    "bb_bsc_token_pools.json",    "bb_goplus_record_bsc.json", "goplus_tnk_bsc.json",
    "goplus_weth_eth.json",       "gt_all_new_pools.json",     "gt_eth_top_pools.json",
    "gt_eth_weth_top_pools.json", "gt_ohlcv_15m.json",         "sn_ohlcv_hour.json",
    "sn_solana_new_pools_a.json", "sn_solana_new_pools_b.json"};

std::string read(const std::string& name) {
  std::ifstream in(REAL + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Value body(const std::string& name) { return parse_json(read(name)); }

std::int64_t bits(double d) {
  std::int64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

std::string refusal(const Value& record) {
  try {
    (void)security_check(record);
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "accepted";
}

}  // namespace

TEST(RealReplies, EveryBodyIsReadAsJson) {
  for (const char* name : BODIES) {
    Value v;
    EXPECT_NO_THROW(v = body(name)) << name;
    EXPECT_TRUE(v.kind() == Value::Kind::record || v.kind() == Value::Kind::list) << name;
  }
  // Reserves with 58 digits stay text; candle prices in exponent form are doubles.
  const Value top = body("gt_eth_top_pools.json");
  EXPECT_EQ(top["data"][0]["attributes"]["volume_usd"]["h24"].as_text(),
            "5920012.566978924298216412099127465");
  const Value candle = body("sn_ohlcv_hour.json")["data"]["attributes"]["ohlcv_list"][0];
  EXPECT_EQ(candle[0], Value(1756569600));
  EXPECT_EQ(candle[0].kind(), Value::Kind::integer);
  EXPECT_EQ(candle[2], Value(5.5621284996653516e-05));
}

// Every numeric text that the scan reads from a pool list converts to the
// correctly rounded double (Python's float() of the same text, as bits).
TEST(RealReplies, NumberOnEveryFieldTheScanReadsFromThePoolLists) {
  const Value expected = body("pool-numbers.json");
  int checked = 0;
  for (const auto& [name, pools] : expected.as_record()) {
    const Value reply = body(name);
    const Value& data = reply.kind() == Value::Kind::list ? reply : reply["data"];
    ASSERT_EQ(data.as_list().size(), pools.as_list().size()) << name;
    for (std::size_t i = 0; i < data.as_list().size(); ++i) {
      const Value& a = data[i]["attributes"];
      const Value& want = pools[i];
      const std::string where = name + " " + want["id"].as_text();
      ASSERT_EQ(data[i]["id"], want["id"]) << where;
      EXPECT_EQ(bits(number(a["reserve_in_usd"])), want["reserve_in_usd"].as_int64()) << where;
      EXPECT_EQ(bits(number(a["volume_usd"]["h24"])), want["volume_usd.h24"].as_int64()) << where;
      EXPECT_EQ(bits(number(a["base_token_price_usd"])), want["base_token_price_usd"].as_int64())
          << where;
      for (const char* side : {"buys", "sells"}) {
        EXPECT_EQ(a["transactions"]["h24"][side].kind(), Value::Kind::integer)
            << where << " " << side;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 20 * 5 + 1) << "pools of the six lists";
  // The "NaN" texts sit in fields the scan does not read; number would refuse them.
  const Value solana = body("sn_solana_new_pools_a.json");
  bool seen_nan = false;
  for (const Value& pool : solana["data"].as_list()) {
    const Value& native = pool["attributes"]["base_token_price_native_currency"];
    if (native == Value("NaN")) {
      seen_nan = true;
      try {
        (void)number(native);
        ADD_FAILURE() << "NaN accepted";
      } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), INVALID);
      }
    }
  }
  EXPECT_TRUE(seen_nan);
}

// None of the recorded GoPlus records passes: each lacks cannot_sell_all, and
// RUGSURVIVE is not yet on a DEX.
TEST(RealReplies, SecurityCheckOnEveryGoPlusRecord) {
  const Value weth =
      body("goplus_weth_eth.json")["result"]["0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2"];
  const Value tnk =
      body("goplus_tnk_bsc.json")["result"]["0xf29ac0cc7611155595c40890c3b6b3fbf85b5f1c"];
  const Value rug = body("bb_goplus_record_bsc.json");
  EXPECT_EQ(refusal(weth), "ValueError: " + GATE2);
  EXPECT_EQ(refusal(tnk), "ValueError: " + GATE2);
  EXPECT_EQ(refusal(rug), "ValueError: " + GATE1);
  for (const Value* r : {&weth, &tnk, &rug}) EXPECT_TRUE(r->get("cannot_sell_all").is_null());

  // WETH with the one missing flag reading "0", as the replayed scan has it: its
  // taxes are the texts "0"; trust_list and the empty transfer_tax are not read.
  Record completed = weth.as_record();
  completed.set("cannot_sell_all", "0");
  const auto [buy, sell] = security_check(Value(completed));
  EXPECT_EQ(buy, 0.0);
  EXPECT_EQ(sell, 0.0);
  // TNK with the flag would still be refused at the same gate: hidden_owner is "1".
  completed = tnk.as_record();
  completed.set("cannot_sell_all", "0");
  completed.set("anti_whale_modifiable", "0");
  EXPECT_EQ(refusal(Value(completed)), "ValueError: " + GATE2);
}

TEST(RealReplies, RangesOnRealCandleRows) {
  // 235 hourly rows, newest first, from 2025-08-20T21:00Z to 2025-08-30T16:00Z
  // (the hour in progress when recorded), without 2025-08-30T07:00Z.
  const Value hourly = body("sn_ohlcv_hour.json")["data"]["attributes"]["ohlcv_list"];
  constexpr double MISSING = 1756537200;  // 2025-08-30T07:00:00Z

  // At 07:05 the missing hour is the hour in progress: 168 complete hours.
  Ranges r = ranges(hourly, MISSING + 300);
  EXPECT_EQ(r.end, 1756537200);
  EXPECT_EQ(r.lo24, 2.280188577585589e-05);
  EXPECT_EQ(r.hi24, 3.137026206513673e-05);
  EXPECT_EQ(r.lo7, 2.280188577585589e-05);
  EXPECT_EQ(r.hi7, 0.000725639648617582);
  // An hour earlier the 24 hours end before 06:00.
  r = ranges(hourly, MISSING - 0.5);
  EXPECT_EQ(r.end, 1756533600);
  EXPECT_EQ(r.hi24, 3.24672037346781e-05);
  // The first moment with a week of rows behind it: 2025-08-27T21:00Z.
  EXPECT_EQ(ranges(hourly, 1756328400).end, 1756328400);

  struct Refused {
    const char* what;
    const Value* candles;
    double now;
  };
  const Value quarter_hours = body("gt_ohlcv_15m.json")["data"]["attributes"]["ohlcv_list"];
  const Refused refused[] = {
      {"the missing hour inside the period (08:00)", &hourly, MISSING + 3600 + 0.75},
      {"when it was recorded (16:xx)", &hourly, 1756569600 + 1234.5},
      {"a second before a week of rows", &hourly, 1756328400 - 1},
      {"rows 15 minutes apart", &quarter_hours, 1689280200 + 900},
      {"rows 15 minutes apart, the clock of their first hour", &quarter_hours, 1689192000 + 60},
  };
  for (const auto& c : refused) {
    try {
      (void)ranges(*c.candles, c.now);
      ADD_FAILURE() << "accepted: " << c.what;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), INCOMPLETE) << c.what;
    }
  }
}

namespace {

// Notes the URL of every request on its way to the replay.
class Noting final : public Transport {
 public:
  explicit Noting(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  HttpReply send(const HttpRequest& request) override {
    urls.push_back(request.url);
    return inner_->send(request);
  }
  std::vector<std::string> urls;

 private:
  std::shared_ptr<Transport> inner_;
};

}  // namespace

// real-scan.jsonl: real bodies, rewritten only where the README says.
TEST(RealReplies, ReplayedScan) {
  Replay replay = open_cassette(REAL + "real-scan.jsonl");
  auto noting = std::make_shared<Noting>(replay.transport);
  std::vector<std::string> messages;
  Scanner scanner([&](const std::string& m) { messages.push_back(m); },
                  ScannerOptions{noting, replay.clock});
  const ScanResult result = scanner.scan();

  EXPECT_THAT(
      messages,
      ElementsAre("دریافت استخرها: trending_pools / 1", "دریافت استخرها: trending_pools / 2",
                  "دریافت استخرها: pools / 1", "دریافت استخرها: pools / 2",
                  "بررسی امنیت و تاریخچه 1/3: WETH", "بررسی امنیت و تاریخچه 2/3: PEPE2.0",
                  "حذف PEPE2.0: داده ناقص یا بررسی ناموفق (ValueError)",
                  "بررسی امنیت و تاریخچه 3/3: Shib2.0",
                  "حذف Shib2.0: داده ناقص یا بررسی ناموفق (ValueError)"));
  const std::string candles =
      "/ohlcv/hour?aggregate=1&limit=200&currency=usd&token=base&include_empty_intervals=true";
  ASSERT_EQ(noting->urls.size(), 8u);
  EXPECT_EQ(
      noting->urls[4].substr(noting->urls[4].find("/api/v1/")),
      "/api/v1/token_security/56?contract_addresses=0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2");
  EXPECT_EQ(noting->urls[5],
            GT + "/networks/bsc/pools/0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640" + candles);
  EXPECT_THAT(noting->urls[6], ::testing::EndsWith("=0xfb66321d7c674995dfcc2cb67a30bc978dc862ad"));
  EXPECT_THAT(noting->urls[7], ::testing::EndsWith("=0xdfef6416ea3e6ce587ed42aa7cb2e586362cbbfa"));

  EXPECT_EQ(result.examined, 3);
  EXPECT_EQ(result.skipped, 2);
  ASSERT_EQ(result.ranked.size(), 1u);
  const CandidateRow& row = result.ranked[0];
  Record evidence{{"is_open_source", "1"}, {"is_in_dex", "1"}, {"buy_tax", "0"}, {"sell_tax", "0"}};
  for (auto flag : ZERO_FLAGS) evidence.set(std::string(flag), "0");
  const Record expected{
      {"symbol", "WETH"},
      {"address", "0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2"},
      {"pool", "0x88e6a0c2ddd26feeb64f039a2c41296fcb3f5640"},
      {"price", 2958.19885153499},
      {"liquidity", 151752296.378},
      {"volume", 122431218.206013},
      {"buys", 2937},
      {"sells", 4011},
      {"dex", "pancakeswap-v3"},
      {"security_evidence", evidence},
      {"source_url", "https://bscscan.com/address/0xc02aaa39b223fe8d0a0e5c4f27ead9083c756cc2#code"},
      {"score", 90},
      {"low24", 2.280188577585589e-05},
      {"high24", 3.137026206513673e-05},
      {"low7", 2.280188577585589e-05},
      {"high7", 0.000725639648617582},
      {"buy_tax", 0.0},
      {"sell_tax", 0.0},
      {"history_end", "2025-08-30T07:00:00+00:00"},
      {"checked", "2025-08-30T07:05:24.800000+00:00"},
  };
  ASSERT_EQ(row.size(), expected.size());
  auto it = row.begin();
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(it->first, key);
    if (key == "source_url") {  // the site's base URL is a build setting
      EXPECT_THAT(it->second.as_text(),
                  ::testing::EndsWith(std::string(value.as_text()).substr(19)));
    } else {
      // to_json tells the integer 90 from the double 90.0, and 0 from 0.0.
      EXPECT_EQ(to_json(it->second), to_json(value)) << key;
    }
    ++it;
  }
  EXPECT_EQ(row.at("score").kind(), Value::Kind::integer);
}
