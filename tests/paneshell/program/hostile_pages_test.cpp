// Pages that must not reach the engine: frames inside the trading page, and
// pages the trading page was led to. Each tries the bridge every way it can:
// its own window.Native and __host_call if it has them, and direct posts to
// the call channel's message handler with made-up call ids. Whether anything
// ran shows in the engine: a forged request would answer into the trading
// page, and a forged startMonitor would leave the monitor running.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.hpp"

namespace {

using namespace e2e;

// A page that probes what it was given, tries every way to the host, and
// reports. Its query names it (`name`), gives the request id it forges
// (`id`) and, optionally, where to go afterwards (`back`).
std::string probe_page(const Collector& collector) {
  return R"html(<!doctype html><meta charset=utf-8><body><script>
  var COLLECTOR = ')html" +
         collector.origin() + R"html(';
  function report(kind, data) {
    fetch(COLLECTOR + '/r', {method: 'POST', mode: 'no-cors',
        body: JSON.stringify({kind: kind, data: data === undefined ? null : data})});
  }
  var q = new URLSearchParams(location.search);
  var name = q.get('name'), id = +q.get('id');
  var echo = JSON.stringify({op: 'echo', value: 'forged by ' + name});
  function attempt() {
    var handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.host;
    var seen = {name: name, origin: location.origin, top: window.top === window,
                native: typeof window.Native, call: typeof window.__host_call,
                handler: !!handler};
    try { if (window.Native) { window.Native.request(id, echo); window.Native.startMonitor(); } }
    catch (e) {}
    try { if (window.__host_call) { window.__host_call('request', [id + 1, echo]);
                                    window.__host_call('startMonitor', []); } }
    catch (e) {}
    try {
      if (handler) {
        handler.postMessage(JSON.stringify({id: 'forged:1', name: 'request', args: [id + 2, echo]}));
        handler.postMessage(JSON.stringify({id: 'forged:2', name: 'startMonitor', args: []}));
      }
    } catch (e) { seen.post_error = String(e); }
    report('probe', seen);
  }
  // The shell's install script, where it comes, calls refresh(); the probe
  // runs either way.
  var tried = false;
  function refresh() { if (!tried) { tried = true; attempt(); } }
  setTimeout(function () {
    refresh();
    var back = q.get('back');
    if (back) setTimeout(function () { location.href = back; }, 1500);
  }, 500);
</script></body>)html";
}

// The trading page's side: after `settle_ms` it asks for the monitor's state
// with request id 1 and reports it; every reply is reported by the prelude.
std::string status_after(int settle_ms) {
  return R"js(
    function askStatus() {
      later()js" +
         std::to_string(settle_ms) + R"js().then(function () {
        window.Native.request(1, JSON.stringify({op: 'status'}));
      });
    }
  )js";
}

class HostilePages : public ProgramTest {
 protected:
  // A skip here, unlike one in a helper the test calls, ends the test.
  void SetUp() override {
    ProgramTest::SetUp();
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }
  static std::string page_for(const Collector& collector, const std::string& scenario) {
    return "<!doctype html><meta charset=utf-8><title>test</title><body><script>" +
           page_prelude(collector) + scenario + "</script></body>";
  }
  // Nothing but the trading page's own status request was answered, and it
  // found the monitor paused.
  static void expect_engine_untouched(Collector& collector) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    auto answered = [&] {
      for (const auto& r : collector.of_kind("result"))
        if (r["id"] == 1) return true;
      return false;
    };
    while (!answered()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no status reply";
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);  // a late forged reply would show up here
    auto results = collector.of_kind("result");
    std::set<long long> ids;
    for (const auto& r : results) ids.insert(r["id"].get<long long>());
    EXPECT_EQ(ids, std::set<long long>{1});
    for (const auto& r : results) EXPECT_EQ(r["value"]["monitor"], "paused") << r.dump();
  }
};

TEST_F(HostilePages, FramesInsideTheTradingPageGetNoBridge) {
  const std::string probe = probe_page(collector_);
  collector_.set_foreign_page(probe);
  struct Case {
    const char* name;
    const char* src;  // script expression for the frame's address
  };
  // The frame of the page's own origin can reach its parent's window.Native
  // (same origin means the same trust, as on the web); what it must not have
  // is a channel of its own.
  const Case cases[] = {
      {"same origin", "'/probe.html'"},
      {"other host name, same server", "'http://localhost:' + location.port + '/probe.html'"},
      {"other origin", "COLLECTOR + '/foreign'"},
  };
  std::string frames = "var FRAMES = [";
  for (const auto& c : cases)
    frames += std::string("[") + json(c.name).dump() + ", " + c.src + "],";
  frames += "];";
  Program program(base_, page(status_after(3000) + R"js(
    function scenario(loads) {
      )js" + frames + R"js(
      FRAMES.forEach(function (f, i) {
        var frame = document.createElement('iframe');
        frame.src = f[1] + '?name=' + encodeURIComponent(f[0]) + '&id=' + (100 + 10 * i);
        document.body.appendChild(frame);
      });
      askStatus();
    }
  )js"));
  std::ofstream(program.assets() / "probe.html", std::ios::binary) << probe;
  program.start();
  ASSERT_TRUE(collector_.wait_for("probe", std::size(cases))) << collector_.of_kind("probe").size();
  expect_engine_untouched(collector_);
  for (const auto& seen : collector_.of_kind("probe")) {
    EXPECT_FALSE(seen["top"].get<bool>()) << seen.dump();
    EXPECT_EQ(seen["native"], "undefined") << seen.dump();
    EXPECT_EQ(seen["call"], "undefined") << seen.dump();
  }
  EXPECT_EQ(program.close_and_wait(), 0);
}

TEST_F(HostilePages, TheTradingPageCannotBeLedToAnotherPage) {
  // A link elsewhere goes to the user's browser, a form posted elsewhere is
  // refused: the trading page stays, and no page of the other site ever runs
  // in the window to try the bridge. (The program's own tests cover script
  // navigations and the browser.)
  struct Case {
    const char* name;
    const char* go;  // script that tries to lead the trading page away to `target`
  };
  const Case cases[] = {
      {"link",
       "var a = document.createElement('a'); a.href = target; "
       "document.body.appendChild(a); a.click();"},
      {"form",
       "var f = document.createElement('form'); f.method = 'GET'; "
       "f.action = target.split('?')[0]; new URLSearchParams(target.split('?')[1])"
       ".forEach(function (v, k) { var i = document.createElement('input'); "
       "i.name = k; i.value = v; f.appendChild(i); }); "
       "document.body.appendChild(f); f.submit();"},
  };
  const char* targets[][2] = {
      {"other origin", "COLLECTOR + '/foreign'"},
      {"other host name, same server", "'http://localhost:' + location.port + '/probe.html'"},
  };
  int run = 0;
  for (const auto& c : cases) {
    for (const auto& [where, address] : targets) {
      SCOPED_TRACE(std::string(c.name) + " to " + where);
      Collector collector;
      const std::string probe = probe_page(collector);
      collector.set_foreign_page(probe);
      Program program(base_ / std::to_string(++run), page_for(collector, status_after(1500) + R"js(
        function scenario(loads) {
          askStatus();
          if (loads > 1) return;
          var target = )js" + std::string(address) + R"js( + '?name=' +
              encodeURIComponent(')js" + std::string(c.name) + R"js(') + '&id=200';
          )js" + c.go + R"js(
        }
      )js"));
      std::ofstream(program.assets() / "probe.html", std::ios::binary) << probe;
      program.start();
      expect_engine_untouched(collector);
      EXPECT_TRUE(collector.of_kind("probe").empty()) << collector.dump();
      EXPECT_EQ(collector.of_kind("refresh").size(), 1u);  // the page never left
      EXPECT_EQ(program.close_and_wait(), 0);
    }
  }
}

// Engine answers that hold what would end or break a script if pasted into
// one: they arrive as the very text that was sent, and nothing runs.
TEST_F(HostilePages, AnswersThatLookLikeScriptArriveAsPlainText) {
  Program program(base_, page(R"js(
    var TEXTS = [
      // (split so that the test page's own script element stays whole)
      '</scr' + 'ipt><scr' + 'ipt>report("injected")</scr' + 'ipt>',
      '"); report("injected"); ("',
      "'); report('injected'); ('",
      '\\"); report("injected"); //',
      '\u2028\u2029 line and paragraph separators',
      '`${report("injected")}`',
      '<!' + '-- <scr' + 'ipt> ]]> -->',
      '\u0000\u0001\u001f\u007f',
      '\ud83d\ude00 \u0633\u0644\u0627\u0645',
      '\\u0022 not a quote',
    ];
    function scenario() {
      var got = {};
      var prior = window.onNativeResult;
      window.onNativeResult = function (id, value) {
        prior(id, value);
        got[id] = value && value.value;
        if (Object.keys(got).length === TEXTS.length) {
          report('echoes', TEXTS.map(function (t, i) { return got[i + 1] === t; }));
        }
      };
      TEXTS.forEach(function (t, i) { window.Native.request(i + 1, echo(t)); });
    }
  )js"));
  program.start();
  ASSERT_TRUE(collector_.wait_for("echoes")) << collector_.dump();
  EXPECT_EQ(collector_.of_kind("echoes").at(0), json(std::vector<bool>(10, true)));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(collector_.of_kind("injected").empty());
  EXPECT_EQ(program.close_and_wait(), 0);
}

// Replies to a page without onNativeResult fail in the page; the workers go
// on, and once the page defines it, replies arrive again.
TEST_F(HostilePages, APageWithoutOnNativeResultLosesOnlyThoseReplies) {
  Program program(base_, page(R"js(
    function scenario() {
      var prior = window.onNativeResult;
      window.onNativeResult = undefined;
      for (var id = 1; id <= 30; ++id) window.Native.request(id, echo('nobody listens'));
      window.Native.request(31, JSON.stringify({op: 'sleep', ms: 500}));
      later(1500).then(function () {
        window.onNativeResult = prior;
        window.Native.request(99, echo('heard'));
      });
    }
  )js"));
  program.start();
  ASSERT_TRUE(collector_.wait_for("result")) << collector_.dump();
  std::this_thread::sleep_for(300ms);
  auto results = collector_.of_kind("result");
  ASSERT_EQ(results.size(), 1u) << collector_.dump();
  EXPECT_EQ(results[0]["id"], 99);
  EXPECT_EQ(results[0]["value"]["value"], "heard");
  EXPECT_EQ(program.close_and_wait(), 0);
}

}  // namespace
