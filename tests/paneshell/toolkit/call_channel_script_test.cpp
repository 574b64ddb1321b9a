// The call channel's page-side scripts in a real JavaScript engine (JSC, no
// window): the document script and the key script hand the key over in either
// order, as engines differ in which of the two runs first.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>
#include <string>

#include "toolkit/call_channel.hpp"

using paneshell::toolkit::CallChannel;
using paneshell::toolkit::json;

namespace {

// A global object dressed as a top-level window whose message target records
// what the page posts.
class Page {
 public:
  Page() : context_(jsc_context_new()) {
    run("var window = globalThis; window.top = window; var posted = [];"
        "window.host = {postMessage: function (text) { posted.push(String(text)); }};"
        "function addEventListener() {}");
  }
  ~Page() { g_object_unref(context_); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Runs `script`; the text of its value, or "exception: ..." when it threw.
  std::string run(const std::string& script) {
    JSCValue* value =
        jsc_context_evaluate(context_, script.c_str(), static_cast<gssize>(script.size()));
    std::string text;
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      text = std::string("exception: ") + jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_);
    } else if (value && !jsc_value_is_undefined(value)) {
      char* chars = jsc_value_to_string(value);
      text = chars ? chars : "";
      g_free(chars);
    }
    if (value) g_object_unref(value);
    return text;
  }

  json posted() { return json::parse(run("JSON.stringify(posted)")); }

 private:
  JSCContext* context_;
};

std::shared_ptr<CallChannel> channel() {
  CallChannel::Host host;
  host.run_task = [](std::function<void()>) {};
  host.settlements_ready = [] {};
  return CallChannel::create({}, std::move(host));
}

std::string key_of(const std::string& line) { return line.substr(0, line.find(' ')); }

TEST(CallChannelScript, TheKeyReachesTheDocumentWhicheverScriptRunsFirst) {
  struct Case {
    const char* name;
    bool key_first;
  };
  for (const Case c : {Case{"document script first", false}, Case{"key script first", true}}) {
    SCOPED_TRACE(c.name);
    auto ch = channel();
    Page page;
    const std::string key_script = ch->document_committed(true);
    const std::string document_script = CallChannel::document_script("window.host");
    if (c.key_first) page.run(key_script);
    EXPECT_EQ(page.run(document_script), "");
    // A call made before the key has come waits for it.
    if (!c.key_first) {
      page.run("__host_call('early', [1]);");
      EXPECT_EQ(page.posted(), json::array());
      page.run(key_script);
    }
    page.run("__host_call('late', [2]);");

    // First the key alone (the document has it), then the calls.
    const json posted = page.posted();
    ASSERT_EQ(posted.size(), c.key_first ? 2u : 3u) << posted.dump();
    const std::string key = posted[0].get<std::string>();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_NE(key_script.find(key), std::string::npos)
        << "the key posted is not the one handed over";
    for (const auto& line : posted) EXPECT_EQ(key_of(line.get<std::string>()), key);
    // Nothing of the key is left on the window for page script to find.
    EXPECT_EQ(page.run("String('__host_parked_key' in window)"), "false");
  }
}

// What the host evaluates for a document runs only where that document's
// token is: in the document it was meant for, not in the next one, nor in a
// document the key script never reached.
TEST(CallChannelScript, AScopedScriptRunsOnlyInItsOwnDocument) {
  auto ch = channel();
  const std::string document_script = CallChannel::document_script("window.host");
  Page first;
  first.run(document_script);
  first.run(ch->document_committed(true));
  const auto document = ch->document();
  const std::string marker = "window.seen = (window.seen || 0) + 1";
  const auto scoped = ch->scoped_script(document, marker);
  ASSERT_TRUE(scoped.has_value());
  EXPECT_EQ(first.run(*scoped), "");  // completes with undefined
  EXPECT_EQ(first.run("String(window.seen)"), "1");

  struct Case {
    const char* name;
    bool document_script;
    bool next_key;
  };
  const Case cases[] = {
      {"the next document, with its own key", true, true},
      {"a document without a key yet", true, false},
      {"a document the channel's script never ran in", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page other;
    if (c.document_script) other.run(document_script);
    if (c.next_key) other.run(channel()->document_committed(true));
    // A page that plants a token of its own learns nothing of ours.
    if (!c.document_script) other.run("window.__host_document = 'guess';");
    EXPECT_EQ(other.run(*scoped), std::string(CallChannel::GONE));
    EXPECT_EQ(other.run("String(window.seen)"), "undefined");
  }
}

// Navigations overlap: a document may take the key meant for the one before
// it and send its calls with it; the host has already dropped that key and
// refuses them. When the document's own key comes, it sends them again, once;
// the same key again, or a key after the document was hidden (its calls may
// have run), sends nothing again.
TEST(CallChannelScript, CallsSentWithAStaleKeyGoAgainWhenTheDocumentsOwnKeyComes) {
  const std::string document_script = CallChannel::document_script("window.host");
  struct Case {
    const char* name;
    bool hidden_between;  // pagehide between the two keys
    bool same_key;        // the second key is the first once more
    std::size_t calls_again;
  };
  const Case cases[] = {
      {"the key of the document before, then its own", false, false, 2},
      {"its own key twice", false, true, 0},
      {"a new key after the document was hidden", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    page.run(
        "var pagehide = null;"
        "function addEventListener(type, f) { if (type === 'pagehide') pagehide = f; }");
    page.run(document_script);
    const std::string stale_script = channel()->document_committed(true);
    page.run(stale_script);
    page.run("__host_call('a', [1]); __host_call('b', [2]);");
    const json before = page.posted();
    ASSERT_EQ(before.size(), 3u) << before.dump();  // the key, then the two calls
    const std::string stale = before[0].get<std::string>();
    if (c.hidden_between) page.run("pagehide();");
    const std::string own_script = c.same_key ? stale_script : channel()->document_committed(true);
    page.run(own_script);

    const json posted = page.posted();
    ASSERT_GE(posted.size(), before.size() + 1) << posted.dump();
    const std::string own = posted[before.size()].get<std::string>();  // posted back alone
    EXPECT_EQ(own.size(), 32u);
    std::vector<std::string> again;
    for (std::size_t i = before.size() + 1; i < posted.size(); ++i) {
      const std::string line = posted[i].get<std::string>();
      EXPECT_EQ(key_of(line), own);
      again.push_back(line.substr(line.find(' ') + 1));
    }
    ASSERT_EQ(again.size(), c.calls_again) << posted.dump();
    // The same calls, with the same ids, each once.
    for (std::size_t i = 0; i < again.size(); ++i) {
      const std::string first = before[i + 1].get<std::string>();
      EXPECT_EQ(again[i], first.substr(first.find(' ') + 1));
    }
    if (!c.same_key) {
      EXPECT_NE(own, stale);
    }
  }
}

}  // namespace
