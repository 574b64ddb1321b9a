// reply_script(id, text): the script is printable ASCII, has the documented
// frame, escapes exactly the characters it must in their canonical form, and
// the string literal inside reads back as the same text. A text that is not
// UTF-8 must make it throw. The reply encoder must also give byte for byte what
// nlohmann/json's ASCII-only dump gives, and refuse exactly what it refuses.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.hpp"
#include "reply_encoding.hpp"

namespace {

[[noreturn]] void finding(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Code points of a strictly valid UTF-8 text (no overlong forms, no
// surrogates, nothing beyond U+10FFFF), or nothing.
std::optional<std::vector<std::uint32_t>> decode_utf8(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0, min = 0;
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (extra > 0 && i + extra >= text.size()) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are not the canonical form
}

// Reads the literal between the quotes, insisting on the one canonical escaping:
// printable ASCII as itself except '"' and '\\', the five short escapes, and
// lower-case \u escapes (surrogate pairs beyond the BMP) for everything else.
std::vector<std::uint32_t> read_literal(std::string_view body, std::string_view script) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  const auto u4 = [&](std::size_t at) {
    if (at + 4 > body.size()) finding("short \\u escape", script);
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = hex_digit(body[at + k]);
      if (d < 0) finding("not a lower-case hex digit", script);
      v = v * 16 + d;
    }
    return static_cast<std::uint32_t>(v);
  };
  while (i < body.size()) {
    const char c = body[i];
    if (c == '"') finding("bare quote inside the literal", script);
    if (c != '\\') {
      out.push_back(static_cast<unsigned char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) finding("dangling backslash", script);
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      default:
        finding("escape outside the canonical set", script);
    }
    std::uint32_t cp = u4(i);
    i += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) finding("lone low surrogate", script);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 6 > body.size() || body[i] != '\\' || body[i + 1] != 'u')
        finding("lone high surrogate", script);
      const std::uint32_t low = u4(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) finding("high surrogate without a low one", script);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    const bool has_short_form = cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t';
    if (has_short_form || (cp >= 0x20 && cp <= 0x7E))
      finding("\\u escape where none belongs", script);
    out.push_back(cp);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto id = in.ConsumeIntegral<unsigned long long>();
  const std::string text = in.ConsumeRemainingBytesAsString();
  const auto code_points = decode_utf8(text);

  std::optional<std::string> reference;
  try {
    reference = nlohmann::json(text).dump(-1, ' ', true);
  } catch (const nlohmann::json::exception&) {
  }
  if (reference.has_value() != code_points.has_value())
    finding("nlohmann/json and the decoder disagree", text);

  std::string script;
  try {
    script = paneshell::reply_script(id, text);
  } catch (const paneshell::InvalidUtf8& error) {
    if (code_points) finding("valid UTF-8 refused", error.what());
    // The refusal names the byte where the first invalid sequence starts: all
    // before it is valid, and no complete sequence starts there.
    const std::string_view all(text);
    const std::size_t at = error.offset();
    if (at >= text.size() || !decode_utf8(all.substr(0, at)))
      finding("refusal at the wrong byte", error.what());
    for (std::size_t n = 1; n <= 4 && at + n <= text.size(); ++n) {
      if (decode_utf8(all.substr(0, at + n))) finding("refusal at a valid sequence", error.what());
    }
    return 0;
  }
  if (!code_points) finding("invalid UTF-8 accepted", script);
  if (paneshell::json_string(text) != *reference) finding("differs from nlohmann/json", script);

  for (const char c : script) {
    if (c < 0x20 || c > 0x7E) finding("not printable ASCII", script);
  }
  const std::string head = "onNativeResult(" + std::to_string(id) + ",JSON.parse(\"";
  const std::string_view tail = "\"))";
  if (script.size() < head.size() + tail.size() || script.compare(0, head.size(), head) != 0 ||
      script.compare(script.size() - tail.size(), tail.size(), tail) != 0)
    finding("wrong frame", script);

  const std::string_view literal(script.data() + head.size() - 1,
                                 script.size() - head.size() - tail.size() + 2);
  const std::string_view body = literal.substr(1, literal.size() - 2);
  if (read_literal(body, script) != *code_points)
    finding("literal reads back as another text", script);
  const auto back = nlohmann::json::parse(literal, nullptr, false);
  if (!back.is_string() || back.get_ref<const std::string&>() != text)
    finding("JSON reader disagrees", script);
  return 0;
}
