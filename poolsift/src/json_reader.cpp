// JSON text -> record model, on RapidJSON's iterative SAX reader (no recursion,
// so no input can exhaust the stack). RapidJSON handles the structure, strings,
// escapes and UTF-8 validation; numbers are scanned here (see ParseNumber below)
// because its own number scanner refuses integers of more than about 308 digits
// and exponents beyond the double range even when asked for the raw text, while
// replies must keep such integers exactly and read such exponents as infinities.
// A lone surrogate escape (a high one not followed by a low one, or a low one
// alone) reads as U+FFFD, in keys and values alike, so every text read is UTF-8:
// names and symbols are whatever their creators typed, and services written in
// JavaScript send a lone surrogate as such an escape. A pair reads as its
// character.
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "decimal_text.hpp"
#include "poolsift/errors.hpp"
#include "poolsift/value.hpp"

namespace poolsift::detail {
namespace {

constexpr unsigned JSON_FLAGS =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
    rapidjson::kParseNanAndInfFlag | rapidjson::kParseNumbersAsStringsFlag;
constexpr std::size_t MAX_DEPTH = 512;

// The input, copied once so that a NUL byte ends it: the reader's inner loops
// then test one byte instead of a bound. A NUL inside the text also stops the
// reader, which parse_json tells from the real end by the position. The copy
// carries NUL padding: RapidJSON's UTF-8 check reads all continuation bytes of
// a sequence (up to three) before judging them, also past a NUL.
constexpr std::size_t PADDING = 8;

struct Input {
  using Ch = char;
  const char* cur;
  const char* head;

  Ch Peek() const { return *cur; }
  // Only called after the bytes before it were seen not to be NUL.
  Ch PeekAt(std::size_t ahead) const { return cur[ahead]; }
  Ch Take() { return *cur++; }
  std::size_t Tell() const { return static_cast<std::size_t>(cur - head); }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }
};

enum class NumberKind { integer, real, nan, infinity, minus_infinity };

// The UTF-16 code unit of the escape "\uXXXX" at `p`, or -1 when fewer than six
// bytes before `end` make one.
long code_unit(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  long unit = 0;
  for (int i = 2; i < 6; ++i) {
    const char c = p[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

// Rewrites each lone surrogate escape as "\ufffd", six bytes for six, so that
// the reader stores U+FFFD there and every offset it reports stays true. A pair
// (a high escape followed at once by a low one) and every other escape is left
// to the reader; so is "\\" (an escaped backslash), which is stepped over whole.
// Outside strings a backslash is refused by the reader wherever it is.
void replace_lone_surrogates(char* text, std::size_t size) {
  const char* const end = text + size;
  char* p = text;
  while (end - p >= 2) {
    p = static_cast<char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return;
    const long unit = code_unit(p, end);
    if (unit < 0xD800 || unit > 0xDFFF) {
      p += unit < 0 ? 2 : 6;
      continue;
    }
    if (unit <= 0xDBFF) {
      const long next = code_unit(p + 6, end);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        p += 12;
        continue;
      }
    }
    std::memcpy(p + 2, "fffd", 4);
    p += 6;
  }
}

// Builds the value bottom-up on one stack of (key, value) entries (an array's
// items have empty keys): a container is made once its end is seen, from the
// entries above its start, moved and sized exactly.
class Builder {
 public:
  Builder() {
    stack_.reserve(128);
    frames_.reserve(16);
  }

  bool Null() { return emit(); }
  bool Bool(bool b) { return emit(b); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return emit(std::string(s, n)); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    return true;
  }
  bool StartObject() { return enter(); }
  bool StartArray() { return enter(); }
  bool EndObject(rapidjson::SizeType n) {
    const auto first = stack_.end() - static_cast<std::ptrdiff_t>(n);
    std::vector<Record::Entry> entries(std::make_move_iterator(first),
                                       std::make_move_iterator(stack_.end()));
    stack_.erase(first, stack_.end());
    return leave(Record::from_entries(std::move(entries)));
  }
  bool EndArray(rapidjson::SizeType n) {
    const auto first = stack_.end() - static_cast<std::ptrdiff_t>(n);
    List list;
    list.reserve(n);
    for (auto it = first; it != stack_.end(); ++it) list.push_back(std::move(it->second));
    stack_.erase(first, stack_.end());
    return leave(std::move(list));
  }

  bool Number(std::string_view text, NumberKind kind) {
    switch (kind) {
      case NumberKind::integer:
        return emit(Value::integer(text));
      case NumberKind::real:
        return emit(decimal_to_double(text));
      case NumberKind::nan:
        return emit(std::numeric_limits<double>::quiet_NaN());
      case NumberKind::infinity:
        return emit(std::numeric_limits<double>::infinity());
      case NumberKind::minus_infinity:
        return emit(-std::numeric_limits<double>::infinity());
    }
    return false;
  }

  Value result() { return std::move(stack_.back().second); }
  const char* refusal() const { return refusal_; }

 private:
  // A finished value, under the pending key inside an object (empty otherwise).
  template <typename... Args>
  bool emit(Args&&... args) {
    stack_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key_)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    key_.clear();
    return true;
  }

  bool enter() {
    if (frames_.size() >= MAX_DEPTH) {
      refusal_ = "Nesting deeper than 512 levels";
      return false;
    }
    frames_.push_back(std::move(key_));
    key_.clear();
    return true;
  }

  template <typename Container>
  bool leave(Container&& container) {
    key_ = std::move(frames_.back());
    frames_.pop_back();
    return emit(std::forward<Container>(container));
  }

  std::vector<Record::Entry> stack_;
  std::vector<std::string> frames_;  // per open container: the key it will be stored under
  std::string key_;                  // the key of the member being read
  const char* refusal_ = nullptr;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace
}  // namespace poolsift::detail

// ParseNumber below specialises a private member template of RapidJSON's
// reader, written against its 1.1.0 sources: the template's signature and the
// way the reader calls it are no promise of its public interface.
static_assert(RAPIDJSON_MAJOR_VERSION == 1 && RAPIDJSON_MINOR_VERSION == 1 &&
                  RAPIDJSON_PATCH_VERSION == 0,
              "json_reader.cpp specialises GenericReader::ParseNumber of RapidJSON 1.1.0; "
              "check it against this version's reader.h");

namespace rapidjson {

template <>
struct StreamTraits<poolsift::detail::Input> {
  enum { copyOptimization = 1 };
};

// The number grammar of JSON,  -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)? ,
// and the literals NaN, Infinity and -Infinity. Like the other JSON readers of
// this kind, a number ends where the grammar stops matching ("1." is the number
// 1 followed by a stray "."); what follows is judged by the structure.
template <>
template <>
void GenericReader<UTF8<>, UTF8<>, CrtAllocator>::ParseNumber<
    poolsift::detail::JSON_FLAGS, poolsift::detail::Input, poolsift::detail::Builder>(
    poolsift::detail::Input& is, poolsift::detail::Builder& handler) {
  using poolsift::detail::is_digit;
  using poolsift::detail::NumberKind;
  const char* const start = is.cur;
  const std::size_t start_offset = is.Tell();
  const auto literal = [&](const char* word) {
    const std::size_t n = std::strlen(word);
    for (std::size_t i = 0; i < n; ++i) {
      if (is.PeekAt(i) != word[i]) return false;
    }
    is.cur += n;
    return true;
  };
  NumberKind kind = NumberKind::integer;
  const bool minus = is.Peek() == '-';
  if (minus) is.Take();
  if (is.Peek() == 'I' || (!minus && is.Peek() == 'N')) {
    if (literal("Infinity")) {
      kind = minus ? NumberKind::minus_infinity : NumberKind::infinity;
    } else if (!minus && literal("NaN")) {
      kind = NumberKind::nan;
    } else {
      RAPIDJSON_PARSE_ERROR(kParseErrorValueInvalid, start_offset);
    }
  } else if (is.Peek() == '0') {
    is.Take();
  } else if (is_digit(is.Peek())) {
    while (is_digit(is.Peek())) is.Take();
  } else {
    RAPIDJSON_PARSE_ERROR(kParseErrorValueInvalid, start_offset);
  }
  if (kind == NumberKind::integer) {
    if (is.Peek() == '.' && is_digit(is.PeekAt(1))) {
      kind = NumberKind::real;
      is.Take();
      while (is_digit(is.Peek())) is.Take();
    }
    if (is.Peek() == 'e' || is.Peek() == 'E') {
      const std::size_t sign = (is.PeekAt(1) == '+' || is.PeekAt(1) == '-') ? 1 : 0;
      if (is_digit(is.PeekAt(1 + sign))) {
        kind = NumberKind::real;
        is.cur += 1 + sign;
        while (is_digit(is.Peek())) is.Take();
      }
    }
  }
  if (!handler.Number(std::string_view(start, static_cast<std::size_t>(is.cur - start)), kind)) {
    RAPIDJSON_PARSE_ERROR(kParseErrorTermination, start_offset);
  }
}

}  // namespace rapidjson

namespace poolsift {
namespace {

const char* describe(rapidjson::ParseErrorCode code) {
  using namespace rapidjson;
  switch (code) {
    case kParseErrorDocumentEmpty:
    case kParseErrorValueInvalid:
      return "Expecting value";
    case kParseErrorDocumentRootNotSingular:
      return "Extra data";
    case kParseErrorObjectMissName:
      return "Expecting property name enclosed in double quotes";
    case kParseErrorObjectMissColon:
      return "Expecting ':' delimiter";
    case kParseErrorObjectMissCommaOrCurlyBracket:
    case kParseErrorArrayMissCommaOrSquareBracket:
      return "Expecting ',' delimiter";
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "Invalid \\uXXXX escape";
    case kParseErrorStringEscapeInvalid:
      return "Invalid \\escape";
    case kParseErrorStringMissQuotationMark:
      return "Unterminated string";
    case kParseErrorStringInvalidEncoding:
      return "Invalid control character or invalid UTF-8 in string";
    default:
      return GetParseError_En(code);
  }
}

// "<what>: line L column C (char N)", lines and columns counted from 1 in
// characters, N the characters before the position.
std::string locate(const char* what, std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1, chars = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte of a character already counted
    ++chars;
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::string(what) + ": line " + std::to_string(line) + " column " +
         std::to_string(column) + " (char " + std::to_string(chars) + ")";
}

}  // namespace

Value parse_json(std::string_view text) {
  std::size_t skipped = 0;
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) skipped = 3;
  const std::string_view body = text.substr(skipped);

  std::string terminated;
  terminated.reserve(body.size() + detail::PADDING);
  terminated.append(body).append(detail::PADDING, '\0');
  if (body.find("\\u") != std::string_view::npos)
    detail::replace_lone_surrogates(terminated.data(), body.size());
  detail::Input input{terminated.c_str(), terminated.c_str()};
  detail::Builder builder;
  rapidjson::Reader reader;
  const rapidjson::ParseResult ok = reader.Parse<detail::JSON_FLAGS>(input, builder);
  if (ok.IsError()) {
    const char* what = describe(ok.Code());
    if (ok.Code() == rapidjson::kParseErrorTermination && builder.refusal()) {
      what = builder.refusal();
    } else if (ok.Code() == rapidjson::kParseErrorStringEscapeInvalid &&
               ok.Offset() < body.size() && static_cast<unsigned char>(body[ok.Offset()]) < 0x20) {
      what = "Invalid control character in string";  // the reader reports both alike
    }
    const std::size_t offset = std::min(ok.Offset(), body.size());
    throw JSONDecodeError(locate(what, body, offset), skipped + offset);
  }
  // The reader stops at a NUL byte as if the text ended there.
  if (input.Tell() != body.size()) {
    throw JSONDecodeError(locate("Extra data", body, input.Tell()), skipped + input.Tell());
  }
  return builder.result();
}

}  // namespace poolsift
