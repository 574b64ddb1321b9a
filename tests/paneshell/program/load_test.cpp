// A flood of page requests through the real program and window: every request
// the engine answers comes back exactly once, the page stays responsive, and a
// window closed with work still queued ends the program cleanly.
//
// PANESHELL_LOAD_REQUESTS sets the size of the paced flood (100000 unless
// told); about 20 s on two cores.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "program_fixture.hpp"

namespace {

using namespace e2e;

constexpr long DEFAULT_REQUESTS = 100000;
constexpr long BURST_REQUESTS = 50000;
constexpr int SLEEPERS = 300;  // requests queued or running at close
constexpr int SLEEP_MS = 30;   // each, so 100 * 30 ms on three workers
constexpr int WORKERS = 3;
constexpr double UI_GAP_LIMIT_MS = 100;

// The longest pause of the page's heartbeats the test accepts: 100 ms, or what
// PANESHELL_UI_GAP_LIMIT_MS says (ctest loosens it for loaded CI machines).
double ui_gap_limit_ms() {
  const char* text = std::getenv("PANESHELL_UI_GAP_LIMIT_MS");
  if (!text || !*text) return UI_GAP_LIMIT_MS;
  const double limit = std::strtod(text, nullptr);
  return limit > 0 ? limit : UI_GAP_LIMIT_MS;
}

long request_count() {
  const char* text = std::getenv("PANESHELL_LOAD_REQUESTS");
  if (!text || !*text) return DEFAULT_REQUESTS;
  const long n = std::strtol(text, nullptr, 10);
  return n >= 10 && n <= 1000000 ? n : DEFAULT_REQUESTS;
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How the page fires its requests: BATCH per page task, a task every PACE_MS.
struct Flood {
  long requests;
  int batch;
  int pace_ms;
  bool close_after;  // then queue slow requests for the test to close the window on
};

// Phase one fires N requests in batches of BATCH, one page task each PACE_MS; every
// tenth asks the engine to fail. The page counts replies per id and keeps two
// heartbeats, animation frames and a 10 ms timer, recording the longest gap
// of each while the flood runs. Once every answerable id has a reply (plus a
// grace second for doubles), or nothing has come for 15 s, it reports.
// Phase two queues SLEEPERS slow requests and reports once the bridge has
// taken them all; the test then closes the window.
std::string load_scenario(const Flood& flood) {
  return "var N = " + std::to_string(flood.requests) + ", BATCH = " + std::to_string(flood.batch) +
         ", PACE_MS = " + std::to_string(flood.pace_ms) +
         ", CLOSE_AFTER = " + (flood.close_after ? "true" : "false") +
         ", SLEEPERS = " + std::to_string(SLEEPERS) + ", SLEEP_MS = " + std::to_string(SLEEP_MS) +
         ";\n" + R"js(
    var FAIL = JSON.stringify({op: 'fail'});
    var counts = new Uint8Array(N + 1);
    var sentAt = new Float64Array(N + 1), longestWait = 0;
    var expected = N - Math.floor(N / 10);
    var received = 0, wrong = 0, stray = 0, lastReply = 0, started = 0, fired = 0;
    var loading = false, finished = false;
    var gaps = {frame: 0, tick: 0, frames: 0, ticks: 0};
    var lastFrame = 0, lastTick = 0;

    window.onNativeResult = function (id, value) {
      if (id < 1 || id > N) { ++stray; return; }
      if (counts[id] < 255) ++counts[id];
      ++received;
      lastReply = performance.now();
      longestWait = Math.max(longestWait, lastReply - sentAt[id]);
      if (!value || value.ok !== true || value.value !== id) ++wrong;
    };
    // Both heartbeats beat from the start; gaps count only while the flood runs.
    function frame() {
      var now = performance.now();
      if (loading && now - lastFrame > gaps.frame) {
        gaps.frame = now - lastFrame;
        gaps.frameAt = lastFrame - started;
      }
      if (loading) ++gaps.frames;
      lastFrame = now;
      if (!finished) requestAnimationFrame(frame);
    }
    var ticker = setInterval(function () {
      var now = performance.now();
      if (loading) {
        gaps.tick = Math.max(gaps.tick, now - lastTick);
        ++gaps.ticks;
      }
      lastTick = now;
    }, 10);

    var next = 1;
    function fire() {
      var end = Math.min(N, next + BATCH - 1);
      for (; next <= end; ++next) {
        sentAt[next] = performance.now();
        window.Native.request(next, next % 10 === 0 ? FAIL : JSON.stringify({op: 'echo', value: next}));
      }
      if (next <= N) setTimeout(fire, PACE_MS); else fired = performance.now();
    }

    function summary() {
      var lost = 0, doubled = 0, failAnswered = 0, firstLost = [];
      for (var id = 1; id <= N; ++id) {
        if (id % 10 === 0) { if (counts[id]) ++failAnswered; continue; }
        if (counts[id] === 0) { ++lost; if (firstLost.length < 10) firstLost.push(id); }
        if (counts[id] > 1) ++doubled;
      }
      return {n: N, expected: expected, received: received, lost: lost, doubled: doubled,
              fail_answered: failAnswered, wrong: wrong, stray: stray, first_lost: firstLost,
              fire_ms: fired - started, total_ms: lastReply - started, longest_wait_ms: longestWait,
              max_frame_gap_ms: gaps.frame, frame_gap_at_ms: gaps.frameAt, max_tick_gap_ms: gaps.tick,
              frames: gaps.frames, ticks: gaps.ticks};
    }

    function watch() {
      var quietFor = performance.now() - Math.max(lastReply, fired || started);
      if (received >= expected || (fired && quietFor > 15000)) {
        loading = false;
        finished = true;
        // Replies that would double an id have a second to show up.
        setTimeout(function () {
          report('load', summary());
          if (CLOSE_AFTER) closeWithWorkQueued();
        }, 1000);
        return;
      }
      setTimeout(watch, 200);
    }

    function closeWithWorkQueued() {
      clearInterval(ticker);
      window.onNativeResult = function () {};
      var sentAt = Date.now(), taken = [];
      for (var i = 1; i <= SLEEPERS; ++i)
        taken.push(window.Native.request(N + i, JSON.stringify({op: 'sleep', ms: SLEEP_MS})));
      Promise.all(taken).then(function () {
        report('queued', {sent_at: sentAt, queued_at: Date.now()});
      });
    }

    function scenario() {
      requestAnimationFrame(frame);
      // Half a second for the page to settle after its load; then the flood.
      setTimeout(function () {
        loading = true;
        started = performance.now();
        fire();
        watch();
      }, 500);
    }
  )js";
}

class ProgramLoad : public ProgramTest {
 protected:
  // A skip here, unlike one in a helper the test calls, ends the test.
  void SetUp() override {
    ProgramTest::SetUp();
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }
  // Runs the flood and returns the page's summary of it.
  json run_flood(Program& program, const Flood& flood) {
    program.start();
    const auto limit = std::chrono::seconds(60 + flood.requests / 500);
    if (!collector_.wait_for("load", 1, limit)) return json();
    const json load = collector_.of_kind("load").at(0);
    const double total_ms = load["total_ms"].get<double>();
    std::printf(
        "requests %ld in batches of %d every %d ms: replies %ld, total %.0f ms "
        "(%.0f replies/s), fired in %.0f ms, max frame gap %.1f ms over %ld frames, "
        "max timer gap %.1f ms, longest wait for a reply %.0f ms\n",
        flood.requests, flood.batch, flood.pace_ms, load["received"].get<long>(), total_ms,
        load["received"].get<double>() * 1000.0 / total_ms, load["fire_ms"].get<double>(),
        load["max_frame_gap_ms"].get<double>(), load["frames"].get<long>(),
        load["max_tick_gap_ms"].get<double>(), load["longest_wait_ms"].get<double>());
    return load;
  }
  static void expect_one_reply_each(const json& load) {
    EXPECT_EQ(load["lost"], 0) << load.dump();
    EXPECT_EQ(load["doubled"], 0) << load.dump();
    EXPECT_EQ(load["fail_answered"], 0) << load.dump();
    EXPECT_EQ(load["wrong"], 0) << load.dump();
    EXPECT_EQ(load["stray"], 0) << load.dump();
    EXPECT_EQ(load["received"], load["expected"]) << load.dump();
  }
};

// Twice as fast as the bridge answers, so its queue grows for the whole run.
TEST_F(ProgramLoad, AFloodOfRequestsGetsOneReplyEachAndClosingWithWorkQueuedEndsCleanly) {
  const Flood flood{request_count(), 100, 10, true};
  Program program(base_, page(load_scenario(flood)));
  const json load = run_flood(program, flood);
  ASSERT_TRUE(load.is_object()) << "no load summary";
  ASSERT_TRUE(collector_.wait_for("queued", 1, 30s)) << "the slow requests were not all taken";
  const json queued = collector_.of_kind("queued").at(0);

  program.close_windows();
  const auto exit_code = program.wait_exit(30s);
  const double exited_at = now_ms();
  std::printf("exit %.0f ms after %d slow requests were queued\n",
              exited_at - queued["queued_at"].get<double>(), SLEEPERS);

  expect_one_reply_each(load);
  EXPECT_GT(load["frames"].get<long>(), 10) << load.dump();
  EXPECT_LT(load["max_frame_gap_ms"].get<double>(), ui_gap_limit_ms()) << load.dump();
  EXPECT_LT(load["max_tick_gap_ms"].get<double>(), ui_gap_limit_ms()) << load.dump();

  // Closing neither cancels the queued engine calls nor waits on anything
  // else: the program ends once they are done.
  ASSERT_EQ(exit_code, 0);
  const double engine_ms = double(SLEEPERS) / WORKERS * SLEEP_MS;
  const double earliest_end = queued["sent_at"].get<double>() + engine_ms;
  const double latest_end = queued["queued_at"].get<double>() + engine_ms;
  EXPECT_GE(exited_at, earliest_end - 50);  // clocks of two processes, 50 ms of slack
  EXPECT_LT(exited_at, latest_end + 5000);
}

// Every request at once, in back-to-back page tasks: each of them settles its
// promise with a script evaluated in the page, and the page's thread has to
// keep its timers running through all of them. (Frames are not held to the
// limit here: a burst this dense also keeps the web view's own message
// handling in the UI process busy, ahead of repaints.)
TEST_F(ProgramLoad, ABurstOfRequestsLeavesThePageItsTimers) {
  const Flood flood{BURST_REQUESTS, 250, 0, false};
  Program program(base_, page(load_scenario(flood)));
  const json load = run_flood(program, flood);
  ASSERT_TRUE(load.is_object()) << "no load summary";
  expect_one_reply_each(load);
  EXPECT_LT(load["max_tick_gap_ms"].get<double>(), ui_gap_limit_ms()) << load.dump();
  EXPECT_EQ(program.close_and_wait(), 0);
}

}  // namespace
