// Recording exchanges to a cassette and replaying them.
#include "poolsift/cassette.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "poolsift/scanner.hpp"

namespace poolsift {
namespace {

// Answers from a script: each send pops the next step, which returns a reply or throws.
class ScriptedTransport final : public Transport {
 public:
  // Filled by the test before the sends, one step per send: send takes the front without checking
  // that there is one.
  std::deque<std::function<HttpReply()>> steps;
  std::vector<std::string> urls;

  HttpReply send(const HttpRequest& request) override {
    urls.push_back(request.url);
    // The step leaves the queue before it runs, so one that throws is used up too and the next
    // send gets the step after it.
    auto step = std::move(steps.front());
    steps.pop_front();
    return step();
  }
};

// The "cassette_" prefix is part of the file name, so a test that builds the same path by hand has
// to spell it out.
std::string temp_path(const std::string& name) {
  return (std::filesystem::path(::testing::TempDir()) / ("cassette_" + name)).string();
}

// Binary mode keeps line endings and every other byte as they are on disk, which the exact text
// comparisons rely on.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// text is on disk before the caller opens the path.
void write_all(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What one send produced: the reply, or the kind and message of its error.
struct Outcome {
  // Stays 0 when the send threw; error_kind and message are then filled instead.
  int status = 0;
  Headers headers;
  std::string body;
  std::string error_kind;
  std::string message;
  // Compares every field, so a replayed error has to match in its message text as well as its
  // kind.
  bool operator==(const Outcome&) const = default;
};

// Turns a throw into a value, so that a live and a replayed send can be compared with one ==. An
// exception that is not a poolsift Error passes through and fails the test.
Outcome outcome_of(Transport& transport, const std::string& url) {
  try {
    const HttpReply reply = transport.send(HttpRequest{url, {}, 20});
    return Outcome{reply.status, reply.headers, reply.body, "", ""};
  } catch (const Error& e) {
    return Outcome{0, {}, "", e.kind(), e.what()};
  }
}

const std::string POOLS = "https://api.geckoterminal.com/api/v2/networks/bsc/pools?page=1";
const std::string SECURITY =
    "https://api.gopluslabs.io/api/v1/token_security/56?contract_addresses=0xabc";

TEST(Cassette, ReplayGivesBackWhatWasRecorded) {
  struct Case {
    std::string url;
    std::function<HttpReply()> step;
  };
  const std::vector<Case> cases = {
      {POOLS,
       [] {
         return HttpReply{200, {{"Content-Type", "application/json"}}, R"({"data":[]})"};
       }},
      {POOLS,
       [] {
         // Two header names that differ only in case, and an empty body.
         return HttpReply{429, {{"Retry-After", "20"}, {"retry-after", "5"}}, ""};
       }},
      {SECURITY,
       [] {
         // The body holds raw UTF-8 bytes, a backslash escape spelled out as six characters,
         // quotes and a final newline. The newline has to be escaped in the file, where an
         // exchange takes exactly one line.
         return HttpReply{200, {}, "{\"r\":\"\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\\u0000\"}\n"};
       }},
      // Not UTF-8, with a NUL byte: kept byte for byte.
      {SECURITY,
       [] {
         // The length is given because a string built from the bare literal would end at the NUL,
         // after two bytes.
         return HttpReply{200, {}, std::string("\xff\xfe\0\x01", 4)};
       }},
      {POOLS,
       []() -> HttpReply { throw URLError("no reply from api.geckoterminal.com: refused"); }},
      {POOLS, []() -> HttpReply { throw TimeoutError("timed out waiting for data"); }},
      {SECURITY, []() -> HttpReply { throw OSError("transfer broke"); }},
  };
  const std::string path = temp_path("round_trip.jsonl");
  auto inner = std::make_shared<ScriptedTransport>();
  // Steps are queued in case order, and the sends below follow the same order, so case i gets its
  // own step whichever URL it asks for.
  for (const auto& c : cases) inner->steps.push_back(c.step);

  std::vector<Outcome> live;
  {
    const auto recorder = recording_transport(inner, path, 1767000000.25);
    for (const auto& c : cases) live.push_back(outcome_of(*recorder, c.url));
  }
  // Checks the live errors by name first: the comparison with the replay would also pass if
  // recorder and replay both gave the same wrong kind.
  EXPECT_EQ(live[4].error_kind, "URLError");
  EXPECT_EQ(live[5].error_kind, "TimeoutError");
  EXPECT_EQ(live[6].error_kind, "OSError");

  const std::string text = read_all(path);
  // Compares the header line as exact text, so key order and number format count. The quarter
  // second has an exact binary value and prints without rounding.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            R"({"cassette":"poolsift","version":1,"recorded_at":1767000000.25})");
  // The bytes ff fe 00 encode as "//4A" and the remaining 01 as "AQ==". Only a body that is not
  // UTF-8 needs this form.
  EXPECT_NE(text.find(R"("body_base64":"//4AAQ==")"), std::string::npos) << text;

  const Replay replay = open_cassette(path);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcome_of(*replay.transport, cases[i].url), live[i]);
  }
}

// Bodies 1, 2 and 3 are recorded for POOLS, SECURITY and POOLS, so POOLS owns 1 and 3 and SECURITY
// owns only 2.
TEST(Cassette, EachUrlReplaysItsOwnExchangesInOrderUntilNoneIsLeft) {
  const std::string path = temp_path("per_url.jsonl");
  auto inner = std::make_shared<ScriptedTransport>();
  // The steps run after this loop has ended, so each captures its pointer by value; the literals
  // it points to live as long as the program.
  for (const char* body : {"1", "2", "3"})
    inner->steps.push_back([body] { return HttpReply{200, {}, body}; });
  {
    const auto recorder = recording_transport(inner, path, 5);
    recorder->send(HttpRequest{POOLS, {}, 20});
    recorder->send(HttpRequest{SECURITY, {}, 20});
    recorder->send(HttpRequest{POOLS, {}, 20});
  }
  const Replay replay = open_cassette(path);
  // Asked in another order than recorded: each URL still gets its own sequence.
  EXPECT_EQ(outcome_of(*replay.transport, SECURITY).body, "2");
  EXPECT_EQ(outcome_of(*replay.transport, POOLS).body, "1");
  EXPECT_EQ(outcome_of(*replay.transport, POOLS).body, "3");
  // Two URLs whose exchanges are used up and one that was never recorded: all three fail in the
  // same way, with the URL in the message.
  for (const std::string& url :
       {POOLS, SECURITY, std::string("https://api.geckoterminal.com/other")}) {
    const Outcome left = outcome_of(*replay.transport, url);
    EXPECT_EQ(left.error_kind, "URLError");
    EXPECT_NE(left.message.find(url), std::string::npos) << left.message;
  }
}

TEST(Cassette, RecordingKeepsFinishedExchangesOnDiskAtOnce) {
  const std::string path = temp_path("flushed.jsonl");
  auto inner = std::make_shared<ScriptedTransport>();
  inner->steps.push_back([] { return HttpReply{200, {}, "{}"}; });
  // Not wrapped in a block as in the tests above: closing the recorder could write out buffered
  // text and hide a missing flush.
  const auto recorder = recording_transport(inner, path, 5);
  recorder->send(HttpRequest{POOLS, {}, 20});
  // The recorder is still open, as in a scan that is about to die.
  const Replay replay = open_cassette(path);
  EXPECT_EQ(outcome_of(*replay.transport, POOLS).body, "{}");
}

TEST(Cassette, ALastLineCutShortEndsTheRecordingBeforeIt) {
  const std::string header = R"({"cassette":"poolsift","version":1,"recorded_at":10})";
  const std::string first = R"({"url":")" + POOLS + R"(","status":200,"headers":[],"body":"1"})";
  const std::string path = temp_path("cut.jsonl");
  // A process killed in the middle of writing its second exchange.
  write_all(path, header + "\n" + first + "\n" + first.substr(0, 40));
  // The third line stops after 40 characters, inside the URL string, and has no newline. Opening
  // still succeeds, and the cut is reported only through the warning.
  const Replay replay = open_cassette(path);
  EXPECT_EQ(replay.warning, path + ":3: the last line is cut short; the replay ends before it");
  EXPECT_EQ(outcome_of(*replay.transport, POOLS).body, "1");
  try {
    // Sent directly, because outcome_of keeps only the kind and message and would lose the more
    // specific exception type.
    replay.transport->send(HttpRequest{POOLS, {}, 20});
    ADD_FAILURE() << "a second exchange";
  } catch (const CassetteExhausted& e) {
    EXPECT_STREQ(e.kind(), "URLError");  // it is the URLError a replay always gave
    EXPECT_EQ(std::string(e.what()), "cassette has no exchange left for " + POOLS);
  }
  // A complete last line without its newline still counts.
  write_all(path, header + "\n" + first);
  const Replay whole = open_cassette(path);
  EXPECT_EQ(outcome_of(*whole.transport, POOLS).body, "1");
  EXPECT_EQ(whole.warning, "");
}

TEST(Cassette, MalformedCassettesNameFileAndLine) {
  const std::string header = R"({"cassette":"poolsift","version":1,"recorded_at":10})";
  const std::string good = R"({"url":"u","status":200,"headers":[],"body":"{}"})";
  struct Case {
    const char* name;
    std::string text;
    const char* where;  // ":line:" expected in the message
  };
  const Case cases[] = {
      {"empty file", "", ":1:"},
      {"header is not JSON", "cassette\n", ":1:"},
      {"another format",
       R"({"cassette":"other","version":1,"recorded_at":1})"
       "\n",
       ":1:"},
      {"newer version",
       R"({"cassette":"poolsift","version":2,"recorded_at":1})"
       "\n",
       ":1:"},
      {"no time",
       R"({"cassette":"poolsift","version":1})"
       "\n",
       ":1:"},
      {"truncated exchange", header + "\n" + good + "\n{\"url\":\"u\",\n", ":3:"},
      {"exchange is a list", header + "\n[1]\n", ":2:"},
      {"no url",
       header + "\n" +
           R"({"status":200,"headers":[],"body":""})"
           "\n",
       ":2:"},
      {"status as text",
       header + "\n" +
           R"({"url":"u","status":"200","headers":[],"body":""})"
           "\n",
       ":2:"},
      {"header not a pair",
       header + "\n" +
           R"({"url":"u","status":200,"headers":[["a"]],"body":""})"
           "\n",
       ":2:"},
      {"no body",
       header + "\n" +
           R"({"url":"u","status":200,"headers":[]})"
           "\n",
       ":2:"},
      {"two bodies",
       header + "\n" +
           R"({"url":"u","status":200,"headers":[],"body":"","body_base64":""})"
           "\n",
       ":2:"},
      {"bad base64",
       header + "\n" +
           R"({"url":"u","status":200,"headers":[],"body_base64":"a=bc"})"
           "\n",
       ":2:"},
      {"unknown error kind",
       header + "\n" +
           R"({"url":"u","error":"KeyError","message":"m"})"
           "\n",
       ":2:"},
      {"error without message",
       header + "\n" +
           R"({"url":"u","error":"OSError"})"
           "\n",
       ":2:"},
      {"line not UTF-8",
       header + "\n" + "{\"url\":\"\xff\",\"error\":\"OSError\",\"message\":\"m\"}\n", ":2:"},
      {"blank lines still count", header + "\n\n" + good + "\n\n{}\n", ":5:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_path("malformed.jsonl");
    write_all(path, c.text);
    try {
      open_cassette(path);
      ADD_FAILURE() << "accepted";
    } catch (const CassetteError& e) {
      EXPECT_STREQ(e.kind(), "CassetteError");
      // Path and line number are matched as one piece, so a number elsewhere in the message cannot
      // satisfy the check.
      EXPECT_NE(std::string(e.what()).find(path + c.where), std::string::npos) << e.what();
    }
  }
}

// A path as the library takes it: UTF-8 text on every platform.
std::string utf8(const std::filesystem::path& path) {
  // u8string gives UTF-8 on every platform, while string() on Windows would go through the code
  // page. Its char8_t elements are copied one by one, as the two string types do not convert.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

TEST(Cassette, MissingFileIsACassetteErrorNamingIt) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir());
  // A file whose name holds U+FFFD: what a lenient conversion would make of a
  // byte that is not UTF-8.
  const std::filesystem::path replacement = folder / u8"cassette_\uFFFD.jsonl";
  // A valid cassette, so a path that was leniently converted would open without error and show up
  // as "accepted".
  std::ofstream(replacement, std::ios::binary)
      << R"({"cassette":"poolsift","version":1,"recorded_at":1})"
         "\n";
  // Removes a leftover of the name that temp_path builds for the first case.
  std::filesystem::remove(folder / "cassette_does_not_exist.jsonl");
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"no such file", temp_path("does_not_exist.jsonl")},
      {"a name that is not UTF-8 names no other file", utf8(folder) + "/cassette_\xff.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      open_cassette(c.path);
      ADD_FAILURE() << "accepted";
    } catch (const CassetteError& e) {
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
  std::filesystem::remove(replacement);
}

// A user folder in Persian under an English Windows, an emoji anywhere: the
// path is UTF-8 text and must reach the file system whole, whatever the code page.
TEST(Cassette, AScanRecordedIntoAFolderOfAnyNameReplaysAgain) {
  // Persian letters, a space, an emoji that takes two UTF-16 units, and a Greek letter.
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) /
                                       u8"\u06a9\u0627\u0631\u0628\u0631 \U0001F600 \u03a9";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string tape = utf8(folder / "scan.jsonl");

  // Runs one scan on the replay's clock but with the transport passed in, so the recording pass
  // and the replaying pass differ only in where replies come from.
  const auto scan = [](const Replay& replay, std::shared_ptr<Transport> transport) {
    Scanner scanner({}, ScannerOptions{std::move(transport), replay.clock});
    return to_json(scanner.scan());
  };
  const Replay original = open_cassette(POOLSIFT_TEST_DATA "/real/real-scan.jsonl");
  // The new cassette's time is read before the scan moves the clock, so its replay starts at the
  // same moment as the original and the two results can be compared as text.
  const std::string recorded =
      scan(original, recording_transport(original.transport, tape, original.clock->now()));
  // Looks for the file through the real folder name: a name mangled alike in writing and reading
  // would still replay.
  EXPECT_TRUE(std::filesystem::exists(folder / "scan.jsonl"));

  const Replay again = open_cassette(tape);
  EXPECT_EQ(scan(again, again.transport), recorded);
  std::filesystem::remove_all(folder);
}

TEST(Cassette, ReplayClockRunsInVirtualTime) {
  const std::string path = temp_path("clock.jsonl");
  // A header with no exchanges is a valid cassette.
  write_all(path, R"({"cassette":"poolsift","version":1,"recorded_at":1767000000.5})"
                  "\n");
  const Replay replay = open_cassette(path);
  Clock& clock = *replay.clock;
  EXPECT_EQ(clock.now(), 1767000000.5);
  EXPECT_EQ(clock.monotonic(), 1000.0);
  clock.sleep(15);
  // Zero and negative pauses leave the clock alone, so the total is 15 + 6.2 = 21.2 seconds, added
  // to both the monotonic time and the date.
  clock.sleep(0);
  clock.sleep(-2);
  clock.sleep(6.2);
  EXPECT_DOUBLE_EQ(clock.monotonic(), 1021.2);
  EXPECT_DOUBLE_EQ(clock.now(), 1767000021.7);
}

TEST(Cassette, ReplayIsSafeToShareBetweenThreads) {
  constexpr int THREADS = 4;
  constexpr int PER_URL = 50;
  const std::string path = temp_path("shared.jsonl");
  {
    std::ofstream out(path, std::ios::binary);
    out << R"({"cassette":"poolsift","version":1,"recorded_at":0})"
           "\n";
    // Writes 200 exchanges with the URLs taking turns, so each thread's sequence 0 to 49 is spread
    // over the whole file.
    for (int i = 0; i < PER_URL; ++i)
      for (int t = 0; t < THREADS; ++t)
        out << R"({"url":"u)" << t << R"(","status":200,"headers":[],"body":")" << i << "\"}\n";
  }
  const Replay replay = open_cassette(path);
  // Sized before the threads start: each appends only to its own element, so the results need no
  // lock.
  std::vector<std::vector<std::string>> seen(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_URL; ++i) {
        seen[t].push_back(
            replay.transport->send(HttpRequest{"u" + std::to_string(t), {}, 20}).body);
        // Makes the threads contend for the shared clock as well as the transport.
        replay.clock->sleep(1);
      }
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t)
    for (int i = 0; i < PER_URL; ++i) EXPECT_EQ(seen[t][i], std::to_string(i));
  // 4 threads times 50 one-second pauses give exactly 1200; a lost update would leave less.
  EXPECT_EQ(replay.clock->monotonic(), 1000.0 + THREADS * PER_URL);
}

}  // namespace
}  // namespace poolsift
