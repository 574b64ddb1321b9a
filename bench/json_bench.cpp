// parse_json on the replies a scan reads, side by side with RapidJSON's DOM
// parse (same flags) of the same bytes; and records of many keys.
//   build/default/bin/json_bench
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <random>
#include <string>

#include "poolsift/value.hpp"

namespace {

// Both parsers must do the same work for the times to compare. Numbers stay as text, so no
// conversion to double is timed, and the iterative mode keeps nesting depth off the call stack.
constexpr unsigned FLAGS = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                           rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag;

// One generator with a fixed seed feeds all the random texts, so what a builder produces depends
// on how many draws came before it. An added draw changes every text built later.
std::mt19937_64& rng() {
  static std::mt19937_64 g(42);
  return g;
}

// Gives 42 characters, "0x" and 40 digits.
std::string hex_address() {
  static const char* digits = "0123456789abcdef";
  std::string s = "0x";
  for (int i = 0; i < 40; ++i) s += digits[rng()() % 16];
  return s;
}

// A decimal text the way the API writes prices: many significant digits.
std::string long_decimal(int int_digits, int frac_digits) {
  // The first digit is drawn from 1 to 9, so the number has no leading zero, which JSON forbids
  // for the unquoted candle values. long_decimal(3, 18) gives 3 + 1 + 18 = 22 characters.
  std::string s = std::to_string(rng()() % 9 + 1);
  for (int i = 1; i < int_digits; ++i) s += static_cast<char>('0' + rng()() % 10);
  s += '.';
  for (int i = 0; i < frac_digits; ++i) s += static_cast<char>('0' + rng()() % 10);
  return s;
}

// Nothing is escaped here, so callers may pass only text without quotes, backslashes or control
// characters.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string trades() {
  // Each call draws a new count from 0 to 899, so the length of the page varies with the draws.
  auto n = [] { return std::to_string(rng()() % 900); };
  return "{\"buys\":" + n() + ",\"sells\":" + n() + ",\"buyers\":" + n() + ",\"sellers\":" + n() +
         "}";
}

// A pool-list page of 20 pools with their base tokens included, shaped like
// the replies of /networks/bsc/pools?include=base_token.
std::string pool_page() {
  // One loop fills both arrays, so the token id a pool names as its base token is found again in
  // "included".
  std::string data, included;
  for (int i = 0; i < 20; ++i) {
    const std::string pool = hex_address(), token = hex_address(), quote = hex_address();
    const std::string symbol = "TK" + std::to_string(i);
    // The comma goes before every item but the first, because JSON allows none after the last.
    if (i) {
      data += ',';
      included += ',';
    }
    // The prices are quoted and so reach the parser as strings, while the trade counts are bare
    // numbers. The date parts stay in range through the remainders: i = 13 gives month 13 % 9 + 1
    // = 5 and 13 % 10 = 3, so "2024-05-13T03:12:34Z". The market cap is null unless i is a
    // multiple of 3.
    data += "{\"id\":\"bsc_" + pool +
            "\",\"type\":\"pool\",\"attributes\":{"
            "\"base_token_price_usd\":" +
            quoted("0.000" + long_decimal(1, 22)) +
            ",\"base_token_price_native_currency\":" + quoted("0.00000" + long_decimal(1, 20)) +
            ",\"quote_token_price_usd\":" + quoted(long_decimal(3, 18)) +
            ",\"quote_token_price_native_currency\":" + quoted("1.0") +
            ",\"base_token_price_quote_token\":" + quoted("0.0000000" + long_decimal(1, 10)) +
            ",\"quote_token_price_base_token\":" + quoted(long_decimal(9, 2)) +
            ",\"address\":" + quoted(pool) + ",\"name\":" + quoted(symbol + " / WBNB") +
            ",\"pool_created_at\":\"2024-0" + std::to_string(i % 9 + 1) + "-1" +
            std::to_string(i % 10) + "T0" + std::to_string(i % 10) + ":12:34Z\"" +
            ",\"fdv_usd\":" + quoted(long_decimal(8, 14)) +
            ",\"market_cap_usd\":" + (i % 3 ? "null" : quoted(long_decimal(8, 11))) +
            ",\"price_change_percentage\":{\"m5\":\"0.12\",\"m15\":\"-0.4\",\"m30\":\"1.1\",\"h1\":"
            "\"-2.35\","
            "\"h6\":\"4.871\",\"h24\":\"-12.03\"}" +
            ",\"transactions\":{\"m5\":" + trades() + ",\"m15\":" + trades() +
            ",\"m30\":" + trades() + ",\"h1\":" + trades() + ",\"h6\":" + trades() +
            ",\"h24\":" + trades() + "}" +
            ",\"volume_usd\":{\"m5\":" + quoted(long_decimal(3, 10)) +
            ",\"m15\":" + quoted(long_decimal(4, 10)) + ",\"m30\":" + quoted(long_decimal(4, 10)) +
            ",\"h1\":" + quoted(long_decimal(5, 10)) + ",\"h6\":" + quoted(long_decimal(6, 10)) +
            ",\"h24\":" + quoted(long_decimal(6, 10)) + "}" +
            ",\"reserve_in_usd\":" + quoted(long_decimal(7, 4)) +
            ",\"locked_liquidity_percentage\":null}" +
            ",\"relationships\":{\"base_token\":{\"data\":{\"id\":\"bsc_" + token +
            "\",\"type\":\"token\"}}," + "\"quote_token\":{\"data\":{\"id\":\"bsc_" + quote +
            "\",\"type\":\"token\"}}," +
            "\"dex\":{\"data\":{\"id\":\"pancakeswap_v2\",\"type\":\"dex\"}}}}";
    // The same `token` as in the pool above keeps the two entries linked. Odd i get a null coin
    // id, so both kinds of value occur.
    included +=
        "{\"id\":\"bsc_" + token +
        "\",\"type\":\"token\",\"attributes\":{\"address\":" + quoted(token) +
        ",\"name\":" + quoted("Token number " + std::to_string(i)) +
        ",\"symbol\":" + quoted(symbol) + ",\"decimals\":18,\"image_url\":" +
        quoted("https://assets.example.org/coins/images/" + std::to_string(10000 + i) +
               "/small/tk.png") +
        ",\"coingecko_coin_id\":" + (i % 2 ? "null" : quoted("token-" + std::to_string(i))) + "}}";
  }
  return "{\"data\":[" + data + "],\"included\":[" + included + "]}";
}

// An hourly OHLCV reply with 200 candles.
std::string candle_reply() {
  std::string rows;
  // A whole hour (472222 * 3600). Rows run from newest to oldest, down to end - 3600 * 199 =
  // 1699282800.
  const long long end = 1699999200;
  for (int i = 0; i < 200; ++i) {
    if (i) rows += ',';
    // Six bare numbers per row, 1200 in all, make this the text heavy in numbers. The prices are
    // drawn independently, so a row's high may lie below its low; only the shape matters to a
    // parser.
    rows += "[" + std::to_string(end - 3600LL * i) + "," + long_decimal(1, 15) + "," +
            long_decimal(1, 15) + "," + long_decimal(1, 15) + "," + long_decimal(1, 15) + "," +
            long_decimal(5, 9) + "]";
  }
  return "{\"data\":{\"id\":\"" + hex_address() +
         "\",\"type\":\"ohlcv_request_response\",\"attributes\":"
         "{\"ohlcv_list\":[" +
         rows + "]}},\"meta\":{\"base\":{\"address\":\"" + hex_address() +
         "\",\"name\":\"Token\",\"symbol\":\"TK\",\"coingecko_coin_id\":null},\"quote\":{"
         "\"address\":\"" +
         hex_address() +
         "\",\"name\":\"Wrapped BNB\",\"symbol\":\"WBNB\",\"coingecko_coin_id\":\"wbnb\"}}}";
}

// 2000 records whose names are written in escapes, pairs among them (about
// 180 KB): the reader's pass over "\\u" escapes at its busiest.
std::string escaped_names() {
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i) text += ',';
    // The doubled backslashes put the escapes themselves into the text, leaving the decoding to
    // the parser. Each name holds six, the last two being a surrogate pair: d83d and de00 join to
    // U+1F600.
    text += "{\"name\":\"Caf\\u00e9 \\u0645\\u0648\\u062c \\ud83d\\ude00\",\"symbol\":\"T" +
            std::to_string(i) + "\",\"price\":\"1.2345678901\"}";
  }
  return text + "]";
}

// Built on the first call and then kept, so repeated runs and both parsers read the same bytes.
const std::string& escaped() {
  static const std::string text = escaped_names();
  return text;
}

const std::string& page() {
  static const std::string text = pool_page();
  return text;
}

const std::string& candles() {
  static const std::string text = candle_reply();
  return text;
}

// The Value is destroyed inside the loop, so freeing the tree counts towards the time as well as
// building it.
void parse_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    poolsift::Value v = poolsift::parse_json(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void parse_rapidjson_dom(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // A new document per pass makes its allocation and release part of the time, as in parse_ours.
    rapidjson::Document d;
    d.Parse<FLAGS>(text.c_str());  // its fastest input: a NUL-terminated string
    // A parse stops at its first error and would look fast, so a refusal is reported as an error.
    if (d.HasParseError()) state.SkipWithError("RapidJSON refused the text");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The text is an argument, so it is complete before the timed loop starts.
void BM_pools_parse_json(benchmark::State& s) { parse_ours(s, page()); }
void BM_pools_rapidjson_dom(benchmark::State& s) { parse_rapidjson_dom(s, page()); }
void BM_candles_parse_json(benchmark::State& s) { parse_ours(s, candles()); }
void BM_candles_rapidjson_dom(benchmark::State& s) { parse_rapidjson_dom(s, candles()); }
void BM_escapes_parse_json(benchmark::State& s) { parse_ours(s, escaped()); }
void BM_escapes_rapidjson_dom(benchmark::State& s) { parse_rapidjson_dom(s, escaped()); }
BENCHMARK(BM_pools_parse_json);
BENCHMARK(BM_pools_rapidjson_dom);
BENCHMARK(BM_candles_parse_json);
BENCHMARK(BM_candles_rapidjson_dom);
BENCHMARK(BM_escapes_parse_json);
BENCHMARK(BM_escapes_rapidjson_dom);

// A record of n keys built with set(), then every key looked up once.
void BM_record_set_and_find(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> keys;
  keys.reserve(n);
  // The multiplication scatters the keys so they don't arrive in order: with a 64-bit size_t, i =
  // 0, 1, 2, 3 give 0, 427799, 855598, 283394. As 1000003 is prime, the keys stay distinct while n
  // is no larger than it.
  for (std::size_t i = 0; i < n; ++i)
    keys.push_back("key_" + std::to_string(i * 2654435761u % 1000003u));
  for (auto _ : state) {
    // Starts empty on each pass, so growth from nothing is timed, and so is the release at the
    // end.
    poolsift::Record r;
    for (const auto& k : keys) r.set(k, poolsift::Value(1));
    std::size_t found = 0;
    for (const auto& k : keys) found += r.find(k) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.SetComplexityN(state.range(0));
}
// Sizes double so the fit to linear time can show a departure: linear work doubles at each step,
// quadratic work would quadruple.
BENCHMARK(BM_record_set_and_find)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(400000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A JSON object of n keys.
void BM_record_parse_json(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string text = "{";
  // For n = 3 this builds {"k0":0,"k1":1,"k2":2}; the keys are distinct, so no duplicates are met.
  for (std::size_t i = 0; i < n; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  for (auto _ : state) {
    poolsift::Value v = poolsift::parse_json(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_record_parse_json)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(400000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
