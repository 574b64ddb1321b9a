// Cassettes: JSON Lines records of HTTP exchanges, written while a scan runs
// and replayed later in virtual time.
#include "poolsift/cassette.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base64.hpp"
#include "open_file.hpp"
#include "poolsift/value.hpp"

namespace poolsift {

// Records HTTP exchanges to a file of JSON lines and plays them back without a network.
// RecordingTransport passes each request to an inner transport and appends one line per reply or
// known failure, after a header line written on construction. For a replay, read_tape splits the
// file into lines, checks the header first and files the exchanges by URL. ReplayTransport then
// hands them out in recorded order for each URL, while ReplayClock advances only when asked to
// sleep. Both transports and the clock guard their changing state with a mutex.
CassetteError::~CassetteError() = default;
const char* CassetteError::kind() const noexcept { return "CassetteError"; }
CassetteExhausted::~CassetteExhausted() = default;

namespace {

constexpr std::string_view MAGIC = "poolsift";
// read_header accepts exactly this number, so raising it makes existing recordings unreadable.
constexpr int VERSION = 1;
constexpr double REPLAY_MONOTONIC_START = 1000.0;

// Turns a recorded kind back into an exception. The fall-through to OSError is exact only because
// read_exchange admits no kind but these two and OSError.
[[noreturn]] void throw_kind(std::string_view kind, const std::string& message) {
  if (kind == "TimeoutError") throw TimeoutError(message);
  if (kind == "URLError") throw URLError(message);
  throw OSError(message);
}

// ---- writing ----------------------------------------------------------------

using Writer = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                 rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

// Uses the validating Writer as a probe: String returns false on an ill-formed sequence, and the
// scratch output is dropped. The length is narrowed to RapidJSON's SizeType, so a caller must rule
// out larger texts first.
bool is_utf8(std::string_view text) {
  rapidjson::StringBuffer scratch;
  Writer probe(scratch);
  return probe.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Header values and messages are text to JSON; bytes that are not UTF-8 are
// read as Latin-1 (as HTTP header bytes historically are) so the line stays valid.
std::string as_text(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 codes from 0x80 to 0xFF take two bytes in UTF-8: 0xE9 gives 0xC0 | 3 = 0xC3, then
      // 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void write_text(Writer& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

std::string reply_line(const std::string& url, const HttpReply& reply) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("url");
  write_text(writer, as_text(url));
  writer.Key("status");
  writer.Int(reply.status);
  writer.Key("headers");
  writer.StartArray();
  for (const auto& [name, value] : reply.headers) {
    writer.StartArray();
    write_text(writer, as_text(name));
    write_text(writer, as_text(value));
    writer.EndArray();
  }
  writer.EndArray();
  // The size test comes first, so is_utf8 never sees a body length that its cast would shorten. A
  // body that is not UTF-8, such as the single byte 0xFF, is stored as "body_base64":"/w==" so
  // that its bytes can be restored.
  if (reply.body.size() < (std::size_t{1} << 31) && is_utf8(reply.body)) {
    writer.Key("body");
    write_text(writer, reply.body);
  } else {
    writer.Key("body_base64");
    write_text(writer, detail::base64_encode(reply.body));
  }
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string error_line(const std::string& url, const char* kind, std::string_view message) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("url");
  write_text(writer, as_text(url));
  writer.Key("error");
  writer.String(kind);
  writer.Key("message");
  write_text(writer, as_text(message));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

class RecordingTransport final : public Transport {
 public:
  RecordingTransport(std::shared_ptr<Transport> inner, std::string path, double recorded_at,
                     ExistingFile existing)
      : inner_(std::move(inner)), path_(std::move(path)) {
    // Both arguments are checked before the file is touched, since opening with "wb" would already
    // have emptied an earlier recording.
    if (!inner_) throw ValueError("recording_transport needs a transport to record");
    if (!std::isfinite(recorded_at))
      throw ValueError("recording time must be a finite number of seconds");
    if (existing == ExistingFile::refuse) {
      file_ = detail::create_file(path_);
      if (!file_ && errno == EEXIST)
        throw FileExistsError("recording " + path_ + " exists already");
    } else {
      file_ = detail::open_file(path_, "wb");
    }
    if (!file_) throw OSError("cannot write recording " + path_ + ": " + std::strerror(errno));
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("cassette");
    writer.String(MAGIC.data(), static_cast<rapidjson::SizeType>(MAGIC.size()));
    writer.Key("version");
    writer.Int(VERSION);
    writer.Key("recorded_at");
    writer.Double(recorded_at);
    writer.EndObject();
    append(std::string(buffer.GetString(), buffer.GetSize()));
  }

  HttpReply send(const HttpRequest& request) override {
    HttpReply reply;
    // The error kinds a transport may throw, most specific first (an HTTPError
    // is recorded as the URLError it is).
    try {
      // Sent without the lock, so requests from several threads may overlap, and lines stand in
      // the order they are appended. An exception of another type passes through and leaves no
      // line.
      reply = inner_->send(request);
    } catch (const TimeoutError& error) {
      append(error_line(request.url, "TimeoutError", error.what()));
      throw;
    } catch (const URLError& error) {
      append(error_line(request.url, "URLError", error.what()));
      // Rethrows the original object, so the live caller still sees an HTTPError as such, whereas
      // a replay gives a URLError.
      throw;
    } catch (const OSError& error) {
      append(error_line(request.url, "OSError", error.what()));
      throw;
    }
    // Outside the try, so a failed write is not recorded as a failure of the inner transport. It
    // reaches the caller as OSError in place of the reply.
    append(reply_line(request.url, reply));
    return reply;
  }

 private:
  // One whole line per exchange, flushed at once, so a scan that dies keeps
  // everything it recorded so far.
  void append(std::string line) {
    line += '\n';
    std::lock_guard lock(mutex_);
    // fwrite may only fill the buffer, so a full disk can show up first in fflush; both must
    // succeed.
    const bool ok = std::fwrite(line.data(), 1, line.size(), file_.get()) == line.size() &&
                    std::fflush(file_.get()) == 0;
    if (!ok) throw OSError("cannot write recording " + path_ + ": " + std::strerror(errno));
  }

  std::shared_ptr<Transport> inner_;
  std::string path_;
  std::mutex mutex_;
  detail::File file_;
};

// ---- reading ----------------------------------------------------------------

struct Exchange {
  std::optional<HttpReply> reply;  // empty: a failure without reply
  std::string error_kind;
  std::string message;
};

struct Tape {
  double recorded_at = 0;
  // The vectors keep file order, which is the replay order for that URL; the order between
  // different URLs is not kept.
  std::map<std::string, std::vector<Exchange>, std::less<>> by_url;
  std::string warning;  // see Replay::warning
};

class LineReader {
 public:
  LineReader(const std::string& path, std::size_t number) : path_(path), number_(number) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw CassetteError(path_ + ":" + std::to_string(number_) + ": " + what);
  }

  // Lines are read with the library's own JSON reader: it is the one fuzzed and
  // hardened against hostile numbers and text.
  Value parse(std::string_view line) const {
    Value doc;
    try {
      doc = parse_json(line);
    } catch (const JSONDecodeError& error) {
      fail(std::string("not JSON (") + error.what() + ")");
    }
    if (doc.kind() != Value::Kind::record) fail("expected a JSON object");
    return doc;
  }

  const Value* member(const Value& object, const char* key) const {
    return object.as_record().find(key);
  }

  std::string text(const Value& object, const char* key) const {
    const Value* value = member(object, key);
    if (value == nullptr || value->kind() != Value::Kind::text)
      fail(std::string("\"") + key + "\" must be a text");
    return value->as_text();
  }

  // An integer within [low, high], or a refusal naming the field.
  std::int64_t integer(const Value* value, std::int64_t low, std::int64_t high,
                       const std::string& what) const {
    // The tests run left to right: as_int64 throws for other kinds and for integers beyond int64,
    // so kind and size are settled before it is called. A real is refused even when whole.
    if (value == nullptr || value->kind() != Value::Kind::integer || !value->fits_int64() ||
        value->as_int64() < low || value->as_int64() > high)
      fail(what);
    return value->as_int64();
  }

 private:
  const std::string& path_;
  std::size_t number_;
};

void read_header(const LineReader& in, std::string_view line, Tape& tape) {
  const Value doc = in.parse(line);
  const Value* magic = in.member(doc, "cassette");
  if (magic == nullptr || magic->kind() != Value::Kind::text || magic->as_text() != MAGIC)
    in.fail("not a poolsift recording");
  in.integer(in.member(doc, "version"), VERSION, VERSION, "unsupported recording version");
  const Value* at = in.member(doc, "recorded_at");
  // NaN stands for no usable time: an absent member, a wrong kind or an integer beyond int64
  // leaves it in place, and the finite test below refuses them together.
  double seconds = std::nan("");
  if (at != nullptr && at->kind() == Value::Kind::real) seconds = at->as_real();
  if (at != nullptr && at->kind() == Value::Kind::integer && at->fits_int64())
    seconds = static_cast<double>(at->as_int64());
  if (!std::isfinite(seconds)) in.fail("\"recorded_at\" must be a number of seconds");
  tape.recorded_at = seconds;
}

void read_exchange(const LineReader& in, std::string_view line, Tape& tape) {
  const Value doc = in.parse(line);
  std::string url = in.text(doc, "url");
  Exchange exchange;
  // An "error" member alone decides the branch; status, headers and body are then not looked at.
  if (in.member(doc, "error") != nullptr) {
    exchange.error_kind = in.text(doc, "error");
    if (exchange.error_kind != "URLError" && exchange.error_kind != "TimeoutError" &&
        exchange.error_kind != "OSError")
      in.fail("unknown error kind \"" + exchange.error_kind + "\"");
    exchange.message = in.text(doc, "message");
  } else {
    HttpReply reply;
    // The bounds 100 to 999 also make the narrowing to int lossless.
    reply.status = static_cast<int>(
        in.integer(in.member(doc, "status"), 100, 999, "\"status\" must be an HTTP status code"));
    const Value* headers = in.member(doc, "headers");
    if (headers == nullptr || headers->kind() != Value::Kind::list)
      in.fail("\"headers\" must be a list");
    for (const Value& pair : headers->as_list()) {
      if (pair.kind() != Value::Kind::list || pair.as_list().size() != 2 ||
          pair[std::size_t{0}].kind() != Value::Kind::text ||
          pair[std::size_t{1}].kind() != Value::Kind::text)
        in.fail("each header must be a [name, value] pair of texts");
      reply.headers.emplace_back(pair[std::size_t{0}].as_text(), pair[std::size_t{1}].as_text());
    }
    const bool plain = in.member(doc, "body") != nullptr;
    const bool encoded = in.member(doc, "body_base64") != nullptr;
    // Equal flags mean both or neither; an empty body still counts as given, as "body":"".
    if (plain == encoded) in.fail("exactly one of \"body\" and \"body_base64\" must be given");
    if (plain) {
      reply.body = in.text(doc, "body");
    } else {
      std::optional<std::string> bytes = detail::base64_decode(in.text(doc, "body_base64"));
      if (!bytes) in.fail("\"body_base64\" is not base64");
      reply.body = std::move(*bytes);
    }
    exchange.reply = std::move(reply);
  }
  tape.by_url[std::move(url)].push_back(std::move(exchange));
}

bool is_json(std::string_view line) {
  try {
    parse_json(line);
    return true;
  } catch (const JSONDecodeError&) {
    return false;
  }
}

// The lines of a file without their "\n", bytes as they are (NUL included).
// ended() tells whether the line last read had its "\n" (the last line of a
// file may not).
class FileLines {
 public:
  explicit FileLines(std::FILE* file) : file_(file), buffer_(64 * 1024) {}

  // Collects a line piecewise, as it may span several buffer fills. For a file holding ab, a
  // newline and cd, the first call gives ab with ended() true, the second cd with ended() false,
  // and the third returns false. False therefore means that nothing was left, not that the line
  // was empty.
  bool next(std::string& line) {
    line.clear();
    bool any = false;
    ended_ = false;
    for (;;) {
      if (at_ == size_) {
        at_ = 0;
        size_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        // A read error also ends up here, which is why read_tape asks ferror after its loop.
        if (size_ == 0) return any;
      }
      any = true;
      const char* start = buffer_.data() + at_;
      const auto* end = static_cast<const char*>(std::memchr(start, '\n', size_ - at_));
      const std::size_t length =
          end != nullptr ? static_cast<std::size_t>(end - start) : size_ - at_;
      line.append(start, length);
      at_ += length;
      if (end != nullptr) {
        ++at_;
        ended_ = true;
        return true;
      }
    }
  }
  bool ended() const { return ended_; }

 private:
  std::FILE* file_;
  std::vector<char> buffer_;
  // The bytes from at_ up to size_ are read but not yet handed out; equal values call for a
  // refill.
  std::size_t at_ = 0;
  std::size_t size_ = 0;
  bool ended_ = false;
};

Tape read_tape(const std::string& path) {
  const detail::File file = detail::open_file(path, "rb");
  if (!file) throw CassetteError("cannot read recording " + path + ": " + std::strerror(errno));
  Tape tape;
  FileLines lines(file.get());
  std::string line;
  std::size_t number = 0;
  bool header = false;
  while (lines.next(line)) {
    // Blank lines count too, so the numbers in messages match the file.
    ++number;
    // A last line without its newline that is no JSON is a write cut short: the
    // recording ends before it.
    const bool cut = !lines.ended();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;  // blank lines carry nothing
    const LineReader in(path, number);
    // A record cut before its closing brace fails to parse and ends the replay with a warning. One
    // that lost only its newline parses and is kept. A cut header gets no such leniency and is
    // refused by read_header.
    if (header && cut && !is_json(line)) {
      tape.warning = path + ":" + std::to_string(number) +
                     ": the last line is cut short; the replay ends before it";
      break;
    }
    if (!header) {
      read_header(in, line, tape);
      header = true;
    } else {
      read_exchange(in, line, tape);
    }
  }
  // After a read error the last piece may have passed for a cut line, so this check stands after
  // the loop and turns that case into a failure.
  if (std::ferror(file.get()) != 0) throw CassetteError("cannot read recording " + path);
  if (!header) throw CassetteError(path + ":1: empty recording, the header line is missing");
  return tape;
}

class ReplayTransport final : public Transport {
 public:
  explicit ReplayTransport(Tape tape) : tape_(std::move(tape)) {}

  HttpReply send(const HttpRequest& request) override {
    const Exchange* exchange = nullptr;
    {
      std::lock_guard lock(mutex_);
      const auto it = tape_.by_url.find(request.url);
      if (it != tape_.by_url.end()) {
        std::size_t& next = used_[request.url];
        // Taken and advanced under one lock, so two threads never get the same exchange. With two
        // recorded for a URL, the first two requests take indexes 0 and 1 and the third leaves
        // exchange null.
        if (next < it->second.size()) exchange = &it->second[next++];
      }
    }
    // Exchanges are never modified after loading, so reading one needs no lock.
    if (exchange == nullptr)
      throw CassetteExhausted("cassette has no exchange left for " + request.url);
    if (!exchange->reply) throw_kind(exchange->error_kind, exchange->message);
    return *exchange->reply;
  }

 private:
  // Const, so the pointer that send keeps after releasing the lock stays valid.
  const Tape tape_;
  std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> used_;
};

// Virtual time: sleeping advances both clocks at once and returns immediately.
class ReplayClock final : public Clock {
 public:
  // now() starts at the time of recording, so ages worked out from recorded replies are measured
  // from then and not from today.
  explicit ReplayClock(double recorded_at) : now_(recorded_at) {}

  double monotonic() override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }
  double now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep(double seconds) override {
    // Written so that NaN is skipped along with zero and negative pauses, which keeps time from
    // running backwards. On a fresh clock, sleep(2.5) moves monotonic() from 1000 to 1002.5.
    if (!(seconds > 0)) return;
    std::lock_guard lock(mutex_);
    monotonic_ += seconds;
    now_ += seconds;
  }
  // Virtual time has nothing to wake from; a cancelled sleep lets no time pass.
  void interruptible_sleep(double seconds, const CancelFlag& cancel) override {
    if (!cancel.is_set()) sleep(seconds);
  }

 private:
  std::mutex mutex_;
  double monotonic_ = REPLAY_MONOTONIC_START;
  double now_;
};

}  // namespace

Replay open_cassette(const std::string& path) {
  Tape tape = read_tape(path);
  // The time and the warning are taken out before the tape is moved into the transport.
  const double recorded_at = tape.recorded_at;
  std::string warning = std::move(tape.warning);
  return Replay{std::make_shared<ReplayTransport>(std::move(tape)),
                std::make_shared<ReplayClock>(recorded_at), std::move(warning)};
}

std::shared_ptr<Transport> recording_transport(std::shared_ptr<Transport> inner,
                                               const std::string& path, double recorded_at) {
  // Without a choice from the caller, an existing file is replaced.
  return recording_transport(std::move(inner), path, recorded_at, ExistingFile::replace);
}

std::shared_ptr<Transport> recording_transport(std::shared_ptr<Transport> inner,
                                               const std::string& path, double recorded_at,
                                               ExistingFile existing) {
  return std::make_shared<RecordingTransport>(std::move(inner), path, recorded_at, existing);
}

}  // namespace poolsift
