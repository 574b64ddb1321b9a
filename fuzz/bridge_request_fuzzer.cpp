// Bridge::request with arbitrary JSON ids and payloads, answered into a headless
// window. The input is JSON: a list is read as (id, payload) pairs, any other
// value is used as both. Only the documented refusal of a payload without a
// length may escape, and only for a valid id; every accepted request whose
// engine call succeeds gets exactly its reply, none is lost and none invented.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <tradecore/tradecore.hpp>
#include <vector>

#include "bridge.hpp"
#include "fake_toolkit.hpp"

namespace {

using json = nlohmann::json;

constexpr std::size_t MAX_PAIRS = 64;

[[noreturn]] void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// The engine's sleep request only waits; it is left out so an input cannot
// spend seconds doing nothing.
bool is_sleep(const json& payload) {
  const json request = payload.is_string()
                           ? json::parse(payload.get_ref<const std::string&>(), nullptr, false)
                           : payload;
  if (!request.is_object()) return false;
  const auto op = request.find("op");
  return op != request.end() && op->is_string() && op->get_ref<const std::string&>() == "sleep";
}

// Independent reading of the id rule: the decimal form of the id must be one to
// ten ASCII digits. Returns the id's value when it is.
std::optional<unsigned long long> valid_id(const json& ident) {
  std::string text;
  if (ident.is_string()) {
    text = ident.get_ref<const std::string&>();
  } else if (ident.is_number_unsigned()) {
    text = std::to_string(ident.get<std::uint64_t>());
  } else if (ident.is_number_integer()) {
    text = std::to_string(ident.get<std::int64_t>());
  } else if (ident.is_number_float()) {
    // Only a whole, non-negative number below 1e10 prints as ten digits or fewer.
    const double v = ident.get<double>();
    if (std::signbit(v) || !(v < 1e10) || v != std::trunc(v)) return std::nullopt;
    text = std::to_string(static_cast<std::uint64_t>(v));
  } else {
    return std::nullopt;
  }
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(text);
}

// Characters of a text, members of a list or a record; nothing for the rest.
std::optional<std::size_t> length_of(const json& payload) {
  if (payload.is_string()) {
    std::size_t n = 0;
    for (const char c : payload.get_ref<const std::string&>())
      n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  }
  if (payload.is_array() || payload.is_object()) return payload.size();
  return std::nullopt;
}

// Waits until every item queued so far has finished: three items that wait for
// each other occupy all three workers, so nothing queued before them still runs.
void drain(paneshell::Bridge& bridge) {
  std::latch all(3);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i)
    done.push_back(bridge._pool.submit([&all] { all.arrive_and_wait(); }));
  for (auto& d : done) d.get();
}

paneshell::Bridge& bridge() {
  static auto* const b = new paneshell::Bridge();  // lives for the whole run
  return *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json input = json::parse(data, data + size, nullptr, false);
  if (input.is_discarded()) return 0;

  std::vector<std::pair<const json*, const json*>> pairs;
  if (input.is_array()) {
    for (std::size_t i = 0; i < input.size() && pairs.size() < MAX_PAIRS; i += 2)
      pairs.emplace_back(&input[i], &input[i + 1 < input.size() ? i + 1 : i]);
  } else {
    pairs.emplace_back(&input, &input);
  }

  auto window =
      std::make_shared<paneshell::toolkit::FakeWindow>(paneshell::toolkit::WindowSettings{});
  paneshell::Bridge& b = bridge();
  b._window = window;

  std::vector<std::string> expected;
  for (const auto& [ident, payload] : pairs) {
    if (is_sleep(*payload)) continue;
    const auto id = valid_id(*ident);
    const auto length = length_of(*payload);
    try {
      b.request(*ident, *payload);
    } catch (const std::invalid_argument&) {
      if (!id || length)
        finding("refused a request it should not refuse", ident->dump() + " " + payload->dump());
      continue;
    } catch (const std::exception& error) {
      finding("unexpected exception", error.what());
    }
    if (id && !length) finding("accepted a payload without a length", payload->dump());
    if (!id || *length > 20000) continue;
    try {
      expected.push_back(paneshell::reply_script(*id, tradecore::dispatch(*payload)));
    } catch (...) {
      // An engine failure: the page gets no reply for this id.
    }
  }

  drain(b);
  std::vector<std::string> got = window->scripts();
  b._window.reset();
  window.reset();
  // Three workers answer in the order their calls finish, so compare as multisets.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  if (got != expected)
    finding("replies differ from the accepted requests",
            std::to_string(got.size()) + " replies for " + std::to_string(expected.size()) +
                " expected");
  return 0;
}
