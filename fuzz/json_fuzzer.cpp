// Bytes -> parse_json -> to_json -> parse_json again, and whatever parses into
// number, security_check and ranges. A poolsift::Error is an acceptable answer;
// any other exception, a crash, or a round trip that changes the value is a finding.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "poolsift/checks.hpp"
#include "poolsift/errors.hpp"
#include "poolsift/value.hpp"

using namespace poolsift;

namespace {

// The hour start 1699999200 and three quarters of a second: the corpus's candle
// histories are written for it.
constexpr double NOW = 1699999200.75;

bool has_nan(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::real:
      return std::isnan(v.as_real());
    case Value::Kind::list:
      for (const Value& item : v.as_list()) {
        if (has_nan(item)) return true;
      }
      return false;
    case Value::Kind::record:
      for (const auto& entry : v.as_record()) {
        if (has_nan(entry.second)) return true;
      }
      return false;
    default:
      return false;
  }
}

template <typename F>
void tolerate(F&& f) {
  try {
    f();
  } catch (const Error&) {
  }
}

void judge(const Value& v) {
  tolerate([&] { (void)number(v); });
  tolerate([&] { (void)security_check(v); });
  tolerate([&] { (void)ranges(v, NOW); });
  tolerate([&] { (void)ranges(v, -NOW); });
  tolerate([&] { (void)v.truthy(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Value v;
  try {
    v = parse_json(text);
  } catch (const JSONDecodeError&) {
    return 0;
  }
  const std::string written = to_json(v);
  const Value back = parse_json(written);  // must not fail
  if (!has_nan(v) && !(back == v)) {
    std::fprintf(stderr, "round trip changed the value: %s\n", written.c_str());
    std::abort();
  }
  if (to_json(back) != written) {
    std::fprintf(stderr, "writing is not stable: %s\n", written.c_str());
    std::abort();
  }
  judge(v);
  if (v.kind() == Value::Kind::list) {
    for (const Value& item : v.as_list()) judge(item);
  } else if (v.kind() == Value::Kind::record) {
    for (const auto& entry : v.as_record()) {
      judge(entry.second);
      tolerate([&] { (void)v[entry.first]; });
    }
  }
  const Value copy = v;
  if (!has_nan(v) && !(copy == v)) std::abort();
  return 0;
}
