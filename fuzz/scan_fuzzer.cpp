// The whole scan over the replies of the sample recording, each reply mutated
// by the fuzzer's bytes on its way in: its status, its headers, its body as
// bytes or as a JSON tree, or a transport failure instead of a reply. Time is
// virtual. The scan must come back with a result that keeps its invariants or
// end with a poolsift::Error; anything else, or a broken invariant, is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "poolsift/checks.hpp"
#include "poolsift/errors.hpp"
#include "poolsift/scanner.hpp"
#include "poolsift/transport.hpp"
#include "poolsift/value.hpp"

using namespace poolsift;

namespace {

// Aborting makes the fuzzer keep the current input as a crash. Since this never returns, code
// after a failed check may rely on the checked condition.
[[noreturn]] void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Several replies under one URL answer successive requests for it, so their order in the vector
// matters.
struct Sample {
  double recorded_at = 0;
  std::map<std::string, std::vector<HttpReply>> replies;  // by URL, in recorded order
};

// The recording is read once, on the first call, and every later input shares the result. It is
// handed out const, so a mutation has to work on a copy.
const Sample& sample() {
  static const Sample s = [] {
    Sample out;
    std::ifstream file(FUZZ_SAMPLE_SCAN, std::ios::binary);
    if (!file) finding("cannot read the sample recording", FUZZ_SAMPLE_SCAN);
    std::string line;
    bool header = true;
    while (std::getline(file, line)) {
      const Value v = parse_json(line);
      // The first line carries only the recording time; each later line is one exchange.
      if (header) {
        out.recorded_at = v["recorded_at"].as_real();
        header = false;
        continue;
      }
      if (!v.get("status").truthy()) continue;  // a recorded failure: the fuzzer makes its own
      HttpReply reply;
      reply.status = static_cast<int>(v["status"].as_int64());
      for (const Value& pair : v["headers"].as_list())
        reply.headers.emplace_back(pair[0].as_text(), pair[1].as_text());
      reply.body = v["body"].as_text();
      out.replies[v["url"].as_text()].push_back(std::move(reply));
    }
    return out;
  }();
  return s;
}

constexpr double GT_SPACING = 6.2;
constexpr double MAX_SLEEP = 45.0;

// Sleeping moves both clocks by the same amount and returns at once, so waits and retries cost no
// real time and an input replays identically.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(double now) : now_(now) {}
  double monotonic() override { return monotonic_; }
  double now() override { return now_; }
  void sleep(double seconds) override {
    // Written as a negated range so that NaN, which fails both comparisons, is reported too.
    if (!(seconds >= 0 && seconds <= MAX_SLEEP))
      finding("sleep out of range", std::to_string(seconds));
    monotonic_ += seconds;
    now_ += seconds;
  }

 private:
  double monotonic_ = 1000.0;
  double now_;
};

// Builds a replacement value of a kind or range the scan may not expect: null, non-finite doubles,
// integers beyond 64 bits, empty containers, numeric text past a double's range, a date that does
// not exist. Choice 17 has no case of its own and falls to the random text. Once the input is used
// up the choice is 0, which gives null.
Value odd_value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 17)) {
    case 0:
      return Value();
    case 1:
      return Value(in.ConsumeBool());
    case 2:
      return Value(in.ConsumeIntegral<long long>());
    case 3:
      return Value(in.ConsumeFloatingPoint<double>());
    case 4:
      return Value(std::numeric_limits<double>::quiet_NaN());
    case 5:
      return Value(std::numeric_limits<double>::infinity());
    case 6:
      return Value(-std::numeric_limits<double>::infinity());
    case 7:
      return Value::integer("123456789012345678901234567890123456789012345678901234567890");
    case 8:
      return Value::integer("-98765432109876543210");
    case 9:
      return Value("");
    case 10:
      return Value(List{});
    case 11:
      return Value(Record{});
    case 12:
      return Value("1e400");
    case 13:
      return Value(" 50 ");
    case 14:
      return Value("2020-02-30T00:00:00Z");
    case 15:
      return Value(List{Value(1), Value("x"), Value()});
    case 16:
      return Value(Record{{"0", Value(0)}});
    default:
      return Value(in.ConsumeRandomLengthString(24));
  }
}

// Walks from `root` to a node chosen by the input: at each level either stops
// or goes into one child.
Value* pick(Value& root, FuzzedDataProvider& in, Value** parent, std::size_t* index) {
  // When the walk stops at the root, `parent` stays null and `index` is left untouched, so callers
  // must test `parent` before using `index`. The returned pointers point into the tree and hold
  // only until that tree is changed.
  Value* node = &root;
  *parent = nullptr;
  for (int depth = 0; depth < 12 && in.ConsumeBool(); ++depth) {
    std::size_t n = 0;
    if (node->kind() == Value::Kind::list)
      n = node->as_list().size();
    else if (node->kind() == Value::Kind::record)
      n = node->as_record().size();
    // Scalars and empty containers end the walk here; without this, n - 1 would wrap around to a
    // huge upper bound.
    if (n == 0) break;
    const std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, n - 1);
    *parent = node;
    *index = k;
    node = node->kind() == Value::Kind::list
               ? &node->as_list()[k]
               : &(node->as_record().begin() + static_cast<std::ptrdiff_t>(k))->second;
  }
  return node;
}

// Parses the body, removes or replaces one node and writes the tree back. A body that is not JSON,
// perhaps because an earlier change broke it, stays as it is.
void mutate_tree(HttpReply& reply, FuzzedDataProvider& in) {
  Value root;
  try {
    root = parse_json(reply.body);
  } catch (const Error&) {
    return;
  }
  Value* parent = nullptr;
  std::size_t index = 0;
  Value* node = pick(root, in, &parent, &index);
  // The root has no parent to be removed from, so a chosen root is replaced whichever way the bool
  // falls.
  if (in.ConsumeBool() && parent != nullptr) {
    // Remove the node from its parent.
    if (parent->kind() == Value::Kind::list) {
      auto& list = parent->as_list();
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    } else {
      // The record is rebuilt without the entry at `index`: with keys a, b, c and index 1, a and c
      // are kept in their order. The parent is assigned only after the loop, because the loop
      // still reads from it.
      Record kept;
      std::size_t i = 0;
      for (const auto& [key, value] : parent->as_record()) {
        if (i++ != index) kept.set(key, value);
      }
      *parent = Value(std::move(kept));
    }
  } else {
    *node = odd_value(in);
  }
  reply.body = to_json(root);
}

// Serves the sample's next reply for each URL, changed as the input says.
class MutatingTransport final : public Transport {
 public:
  // Both references must outlive the transport; the fuzz entry declares the input and the clock
  // before it.
  MutatingTransport(FuzzedDataProvider& in, Clock& clock) : in_(in), clock_(clock) {}

  HttpReply send(const HttpRequest& request) override {
    // Every attempt counts, including those that end in a thrown failure: 108 are allowed and the
    // 109th is a finding.
    if (++sent_ > 36 * 3) finding("more attempts than a scan may make", request.url);
    if (request.url.starts_with(GT)) {
      const double at = clock_.monotonic();
      // A negative `last_gt_` means no such request has been sent yet. The 1e-9 absorbs rounding,
      // since a clock advanced by exactly 6.2 can show a difference a hair smaller.
      if (last_gt_ >= 0 && at - last_gt_ < GT_SPACING - 1e-9)
        finding("GeckoTerminal requests too close", request.url);
      // Recorded before the lookup and the injected failures, so a failed attempt also starts a
      // new spacing interval.
      last_gt_ = at;
    }
    const auto found = sample().replies.find(request.url);
    // A URL seen for the first time starts at 0. With two recorded replies, the first two requests
    // get them in order and the third gets a URLError.
    std::size_t& next = used_[request.url];
    if (found == sample().replies.end() || next >= found->second.size())
      throw URLError("no reply recorded for " + request.url);
    // The position advances even if a change below throws, so a retry after an injected failure
    // meets the next recorded reply, not the same one.
    HttpReply reply = found->second[next++];

    // Up to three changes pile up on one reply, each working on what the previous one left. An
    // exhausted input gives 0, so the remaining replies pass through unchanged.
    const int changes = in_.ConsumeIntegralInRange(0, 3);
    for (int c = 0; c < changes; ++c) {
      switch (in_.ConsumeIntegralInRange(0, 6)) {
        case 0: {
          static constexpr int STATUSES[] = {200, 204, 299, 301, 304, 400,
                                             404, 429, 500, 502, 503, 504};
          reply.status = in_.ConsumeBool()
                             ? STATUSES[in_.ConsumeIntegralInRange<std::size_t>(0, 11)]
                             : in_.ConsumeIntegralInRange(100, 999);
          break;
        }
        case 1:
          // Appended without removing a recorded header of that name, so duplicates can occur; the
          // odd spelling exercises case-insensitive lookup.
          reply.headers.emplace_back(in_.ConsumeBool() ? "Retry-After" : "retry-AFTER",
                                     in_.ConsumeRandomLengthString(24));
          break;
        case 2:
          switch (in_.ConsumeIntegralInRange(0, 2)) {
            case 0:
              throw URLError("injected: no reply");
            case 1:
              throw TimeoutError("injected: stalled");
            default:
              throw OSError("injected: transfer broke");
          }
        case 3: {
          // `at` may equal the body's size, which makes this a pure append. The cut is limited to
          // what is left: size 10, at 8 and a drawn 16 cut 2 bytes.
          const std::size_t at = in_.ConsumeIntegralInRange<std::size_t>(0, reply.body.size());
          const std::size_t cut =
              std::min(in_.ConsumeIntegralInRange<std::size_t>(0, 16), reply.body.size() - at);
          reply.body.replace(at, cut, in_.ConsumeRandomLengthString(16));
          break;
        }
        case 4:
          reply.body = in_.ConsumeRandomLengthString(256);
          break;
        // Choices 5 and 6 both land here, so tree mutations are drawn twice as often as any other
        // change.
        default:
          mutate_tree(reply, in_);
          break;
      }
    }
    return reply;
  }

 private:
  FuzzedDataProvider& in_;
  Clock& clock_;
  std::map<std::string, std::size_t> used_;
  int sent_ = 0;
  double last_gt_ = -1;
};

void check(const ScanResult& r, std::size_t candidate_messages, std::size_t skip_messages) {
  const auto detail = [&] {
    return std::to_string(r.ranked.size()) + " ranked, " + std::to_string(r.examined) +
           " examined, " + std::to_string(r.skipped) + " skipped";
  };
  if (r.examined < 0 || r.examined > 16) finding("examined out of range", detail());
  // Must come before the subtraction below: a negative difference would turn into a huge unsigned
  // count.
  if (r.skipped < 0 || r.skipped > r.examined) finding("skipped out of range", detail());
  const auto passed = static_cast<std::size_t>(r.examined - r.skipped);
  // With 16 examined and 13 skipped, 3 rows must be ranked; with 4 skipped, 12 passed and exactly
  // 5 must be.
  if (r.ranked.size() != std::min<std::size_t>(5, passed))
    finding("ranked is not the best of what passed", detail());
  if (candidate_messages != static_cast<std::size_t>(r.examined))
    finding("a row without its message", detail());
  if (skip_messages > static_cast<std::size_t>(r.skipped))
    finding("more skip messages than skipped rows", detail());
  for (std::size_t i = 0; i < r.ranked.size(); ++i) {
    const CandidateRow& row = r.ranked[i];
    if (row.size() != 20) finding("ranked row without its twenty keys", detail());
    const Value& points = row.at("score");
    const bool whole = points.kind() == Value::Kind::integer;
    if (!whole && points.kind() != Value::Kind::real)
      finding("score neither integer nor double", detail());
    const double score = whole ? points.integer_to_double() : points.as_real();
    // The negated comparison also catches a NaN score.
    if (!(score >= 90)) finding("ranked score below 90", std::to_string(score));
    // Only the four sums of capped terms are integers.
    if (whole && score != 100 && score != 97 && score != 90 && score != 87) {
      finding("integer score that is no sum of caps", std::to_string(score));
    }
    // Neighbours must run by falling score, and by falling liquidity where scores are equal: 95
    // with liquidity 200 may precede 95 with 100, but not follow it.
    if (i > 0) {
      const Value& before = r.ranked[i - 1].at("score");
      const double prev =
          before.kind() == Value::Kind::integer ? before.integer_to_double() : before.as_real();
      const double liq = row.at("liquidity").as_real(),
                   prev_liq = r.ranked[i - 1].at("liquidity").as_real();
      if (prev < score || (prev == score && prev_liq < liq))
        finding("ranked out of order", detail());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Starts at the recording's own time, so ages computed from the replies match those at
  // recording. The clock lives on this stack frame, which is why the scanner's shared_ptr to it
  // gets a deleter that does nothing.
  VirtualClock clock(sample().recorded_at);
  auto transport = std::make_shared<MutatingTransport>(in, clock);
  std::size_t candidate_messages = 0, skip_messages = 0;
  Scanner scanner(
      [&](const std::string& msg) {
        // Messages are recognised by their opening words, so rewording them in the scanner means
        // changing these prefixes as well.
        if (msg.starts_with("بررسی امنیت و تاریخچه ")) ++candidate_messages;
        if (msg.starts_with("حذف ")) ++skip_messages;
      },
      ScannerOptions{transport, std::shared_ptr<Clock>(&clock, [](Clock*) {})});
  try {
    check(scanner.scan(), candidate_messages, skip_messages);
  } catch (const Error&) {
    // A kind the pipeline lets through: a pool-list failure, a malformed page, OverflowError.
  } catch (const std::exception& e) {
    finding("an exception that is no poolsift::Error", e.what());
  }
  return 0;
}
