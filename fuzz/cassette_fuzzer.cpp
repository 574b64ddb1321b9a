// The cassette reader: bytes -> a temporary file -> open_cassette, then every
// exchange it holds is drained, recorded again and replayed from the copy. A
// refusal is a poolsift::Error; anything else that escapes, a reply that the
// copy does not give back unchanged, or an exchange served twice is a finding.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "poolsift/cassette.hpp"
#include "poolsift/errors.hpp"
#include "poolsift/value.hpp"

using namespace poolsift;

namespace {

[[noreturn]] void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// A file of this process, removed again when the scope ends.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/fuzz-cassette-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) finding("mkstemp", std::strerror(errno));
    ::close(fd);
    path_ = name;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  void write(std::string_view bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::string path_;
};

// The URLs the lines name, as far as the record model reads them; the
// replay decides what is really there.
std::set<std::string> urls_named(std::string_view bytes) {
  std::set<std::string> urls;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    try {
      const Value line = parse_json(bytes.substr(start, end - start));
      if (line.kind() == Value::Kind::record) {
        for (const auto& [key, value] : line.as_record()) {
          if (key == "url" && value.kind() == Value::Kind::text) urls.insert(value.as_text());
        }
      }
    } catch (const Error&) {
    }
    start = end + 1;
  }
  return urls;
}

struct Served {
  std::string url;
  bool failed = false;
  std::string kind;  // of a recorded failure
  HttpReply reply;
};

bool same(const Served& a, const Served& b) {
  if (a.url != b.url || a.failed != b.failed) return false;
  if (a.failed) return a.kind == b.kind;
  return a.reply.status == b.reply.status && a.reply.headers == b.reply.headers &&
         a.reply.body == b.reply.body;
}

// Takes every exchange of `urls` from the replay, in order, until the replay
// says none is left; `limit` bounds the whole drain.
std::vector<Served> drain(Transport& replay, const std::set<std::string>& urls, std::size_t limit) {
  std::vector<Served> served;
  for (const std::string& url : urls) {
    for (;;) {
      if (served.size() > limit)
        finding("replay serves more exchanges than the file has lines", url);
      Served s;
      s.url = url;
      try {
        s.reply = replay.send(HttpRequest{url, {}, 20});
      } catch (const URLError& e) {
        if (std::string_view(e.what()).starts_with("cassette has no exchange left for ")) break;
        s.failed = true;
        s.kind = e.kind();
      } catch (const OSError& e) {
        s.failed = true;
        s.kind = e.kind();
      }
      if (!s.failed && (s.reply.status < 100 || s.reply.status > 999))
        finding("impossible status", url);
      served.push_back(std::move(s));
    }
  }
  return served;
}

// Hands the drained exchanges to a recorder, in the same order.
class Playback final : public Transport {
 public:
  explicit Playback(const std::vector<Served>& served) : served_(served) {}
  HttpReply send(const HttpRequest&) override {
    const Served& s = served_.at(next_++);
    if (!s.failed) return s.reply;
    if (s.kind == "TimeoutError") throw TimeoutError("recorded");
    if (s.kind == "URLError") throw URLError("recorded");
    throw OSError("recorded");
  }

 private:
  const std::vector<Served>& served_;
  std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TempFile file;
  file.write(bytes);

  Replay replay;
  try {
    replay = open_cassette(file.path());
  } catch (const Error&) {
    return 0;
  }
  const double recorded_at = replay.clock->now();
  if (!std::isfinite(recorded_at) || replay.clock->monotonic() != 1000.0)
    finding("replay clock", "start");
  replay.clock->sleep(-1);
  replay.clock->sleep(std::nan(""));
  if (replay.clock->monotonic() != 1000.0) finding("replay clock moved backwards or by NaN", "");

  const std::size_t lines =
      static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
  const std::vector<Served> served = drain(*replay.transport, urls_named(bytes), lines);

  // Recording what was served and replaying the copy gives the same exchanges.
  TempFile copy;
  {
    const auto recorder =
        recording_transport(std::make_shared<Playback>(served), copy.path(), recorded_at);
    for (const Served& s : served) {
      try {
        (void)recorder->send(HttpRequest{s.url, {}, 20});
      } catch (const OSError&) {
      }
    }
  }
  Replay again = open_cassette(copy.path());  // must not fail
  if (again.clock->now() != recorded_at)
    finding("recorded time changed", std::to_string(recorded_at));
  std::set<std::string> urls;
  for (const Served& s : served) urls.insert(s.url);
  const std::vector<Served> back = drain(*again.transport, urls, served.size());
  if (back.size() != served.size())
    finding("copy holds another number of exchanges", std::to_string(back.size()));
  // drain() visits URLs in sorted order both times, so the sequences line up.
  for (std::size_t i = 0; i < back.size(); ++i) {
    if (!same(back[i], served[i])) finding("exchange changed by recording", served[i].url);
  }
  return 0;
}
