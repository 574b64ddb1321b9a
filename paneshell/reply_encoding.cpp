// Target: more than twice as fast as Python's json.dumps(text, ensure_ascii=True) on
// a 20000-character answer (bench/reply_encoding_vs_python.sh; BM_reply_script_20000_persian_chars
// in bench/bridge_bench.cpp), with output byte for byte nlohmann/json's dump(-1, ' ', true),
// which the fuzz target fuzz_reply_encoder (fuzz/reply_encoder_fuzzer.cpp) holds it to.
#include "reply_encoding.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

// One pass over the text, eight bytes at a time. Every byte of a block is looked
// up in BYTE_FORMS together with the low bits of the byte after it, and the form
// found there is stored whole: an ASCII byte gives its own form, the first byte
// of a two-byte sequence gives the \u escape of the pair, and a continuation
// byte gives nothing. So the common blocks (ASCII, Persian and the rest below
// U+0800) run without a branch per character, where a branch would be
// mispredicted at every change between letters and blanks. Three- and four-byte
// sequences take a checked path of their own.
//
// The structure of the UTF-8 (each lead byte followed by exactly as many
// continuation bytes as it announces, and none elsewhere) is checked for the
// whole block at once with bit masks; a text that fails is scanned again with
// the checked path, which finds the first invalid sequence.

namespace paneshell {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// What is written for one byte: up to six characters, with the count in the
// last of eight bytes, so that a form is stored with one fixed-size copy.
using Form = std::array<char, 8>;
constexpr std::size_t FORM_SIZE = 7;

// The 128 ASCII bytes: printable ASCII as itself, except '"' and '\'; the five
// short escapes; \u00XX for the other control characters and DEL.
constexpr std::array<Form, 128> make_ascii_forms() {
  std::array<Form, 128> forms{};
  for (int c = 0; c < 128; ++c) {
    char short_escape = 0;
    switch (c) {
      case '"':
        short_escape = '"';
        break;
      case '\\':
        short_escape = '\\';
        break;
      case '\b':
        short_escape = 'b';
        break;
      case '\f':
        short_escape = 'f';
        break;
      case '\n':
        short_escape = 'n';
        break;
      case '\r':
        short_escape = 'r';
        break;
      case '\t':
        short_escape = 't';
        break;
      default:
        break;
    }
    if (short_escape) {
      forms[c] = {'\\', short_escape, 0, 0, 0, 0, 0, 2};
    } else if (c >= 0x20 && c < 0x7F) {
      forms[c] = {static_cast<char>(c), 0, 0, 0, 0, 0, 0, 1};
    } else {
      forms[c] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF], 0, 6};
    }
  }
  return forms;
}
constexpr std::array<Form, 128> ASCII_FORMS = make_ascii_forms();

// Indexed by a byte and the low six bits of the byte after it.
constexpr std::size_t byte_form_index(std::uint32_t byte, std::uint32_t next) {
  return byte | (next & 0x3FU) << 8;
}

constexpr std::array<Form, 1U << 14> make_byte_forms() {
  std::array<Form, 1U << 14> forms{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    for (std::uint32_t low = 0; low < 64; ++low) {
      Form& form = forms[byte_form_index(byte, low)];
      if (byte < 0x80) {
        form = ASCII_FORMS[byte];
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        const std::uint32_t code_point = (byte & 0x1FU) << 6 | low;
        form = {'\\',
                'u',
                '0',
                HEX[code_point >> 8],
                HEX[(code_point >> 4) & 0xF],
                HEX[code_point & 0xF],
                0,
                6};
      }
      // Continuation bytes, and the lead bytes that take the checked path: nothing.
    }
  }
  return forms;
}
constexpr std::array<Form, 1U << 14> BYTE_FORMS = make_byte_forms();

// The two lower-case hex digits of every byte value.
constexpr std::array<std::array<char, 2>, 256> make_hex_pairs() {
  std::array<std::array<char, 2>, 256> pairs{};
  for (int b = 0; b < 256; ++b) pairs[b] = {HEX[b >> 4], HEX[b & 0xF]};
  return pairs;
}
constexpr std::array<std::array<char, 2>, 256> HEX_PAIRS = make_hex_pairs();

// What a byte starts: its sequence's length (0: it cannot start one) and the
// range of the byte after it. The ranges leave out the overlong forms (C0, C1,
// and after E0 and F0), the surrogates (after ED) and everything beyond
// U+10FFFF (after F4, and F5..FF).
struct Lead {
  std::uint8_t size;
  unsigned char low, high;
};

constexpr std::array<Lead, 256> make_leads() {
  std::array<Lead, 256> leads{};
  for (int b = 0; b < 256; ++b) {
    Lead& lead = leads[b];
    lead = {0, 0x80, 0xBF};
    if (b < 0x80)
      lead.size = 1;
    else if (b >= 0xC2 && b <= 0xDF)
      lead.size = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      lead.size = 3;
    else if (b >= 0xF0 && b <= 0xF4)
      lead.size = 4;
  }
  leads[0xE0].low = 0xA0;
  leads[0xED].high = 0x9F;
  leads[0xF0].low = 0x90;
  leads[0xF4].high = 0x8F;
  return leads;
}
constexpr std::array<Lead, 256> LEADS = make_leads();

// The bytes that the table does not write: lead bytes of three- and four-byte
// sequences, and the bytes that start no sequence at all but look like leads.
constexpr bool takes_checked_path(std::uint32_t byte) {
  return byte >= 0xE0 || (byte & 0xFEU) == 0xC0;
}

char* put_unit(char* p, std::uint32_t unit) {
  p[0] = '\\';
  p[1] = 'u';
  std::memcpy(p + 2, HEX_PAIRS[unit >> 8].data(), 2);
  std::memcpy(p + 4, HEX_PAIRS[unit & 0xFF].data(), 2);
  return p + 6;
}

// One code point written: where the next sequence starts (nullptr when this one
// was not valid) and where the output goes on. Returned by value: neither
// position may live in memory that the writes through the output could reach.
struct Step {
  const unsigned char* in;
  char* p;
};

// Writes the code point whose sequence starts at `in`, checking it in full.
Step put_checked(const unsigned char* in, const unsigned char* end, char* p) {
  const unsigned char b = *in;
  if (b < 0x80) {
    std::memcpy(p, ASCII_FORMS[b].data(), sizeof(Form));
    return {in + 1, p + ASCII_FORMS[b][FORM_SIZE]};
  }
  const Lead lead = LEADS[b];
  if (lead.size == 0 || static_cast<std::size_t>(end - in) < lead.size || in[1] < lead.low ||
      in[1] > lead.high) {
    return {nullptr, p};
  }
  if (lead.size == 2)
    return {in + 2, put_unit(p, (std::uint32_t{b} & 0x1FU) << 6 | (in[1] & 0x3FU))};
  if ((in[2] & 0xC0U) != 0x80U) return {nullptr, p};
  if (lead.size == 3) {
    return {in + 3,
            put_unit(p, (std::uint32_t{b} & 0x0FU) << 12 | (in[1] & 0x3FU) << 6 | (in[2] & 0x3FU))};
  }
  if ((in[3] & 0xC0U) != 0x80U) return {nullptr, p};
  const std::uint32_t beyond = ((std::uint32_t{b} & 0x07U) << 18 | (in[1] & 0x3FU) << 12 |
                                (in[2] & 0x3FU) << 6 | (in[3] & 0x3FU)) -
                               0x10000U;
  p = put_unit(p, 0xD800U | beyond >> 10);
  return {in + 4, put_unit(p, 0xDC00U | (beyond & 0x3FFU))};
}

// Where the first invalid sequence of the text starts, or `end`.
const unsigned char* first_invalid(const unsigned char* in, const unsigned char* end) {
  char scratch[16];
  while (in < end) {
    const unsigned char* next = put_checked(in, end, scratch).in;
    if (!next) return in;
    in = next;
  }
  return end;
}

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH = 0x8080808080808080ULL;

// Bit masks over the eight bytes of a block, one bit (the top one) per byte;
// byte 0 is the least significant. w << k moves bit 7 - k of every byte to its
// bit 7.
std::uint64_t continuation_bytes(std::uint64_t w) { return w & ~(w << 1) & HIGH; }  // 10xxxxxx
std::uint64_t lead2_bytes(std::uint64_t w) { return w & w << 1 & HIGH; }            // 11xxxxxx
// Given the 11xxxxxx bytes: 111xxxxx, and given those 1111xxxx.
std::uint64_t lead3_bytes(std::uint64_t w, std::uint64_t lead2) { return lead2 & w << 2; }
std::uint64_t lead4_bytes(std::uint64_t w, std::uint64_t lead3) { return lead3 & w << 3; }
// C0 and C1; may also be set in a byte after one of them.
std::uint64_t overlong_lead_bytes(std::uint64_t w) {
  const std::uint64_t x = (w & ONES * 0xFE) ^ (ONES * 0xC0);  // zero where C0 or C1
  return (x - ONES) & ~x & HIGH;
}

std::uint64_t load_block(const unsigned char* in) {
  std::uint64_t w;
  std::memcpy(&w, in, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The structure of a block: the bytes its own lead bytes and `carry` (those of
// the block before) expect to be continuation bytes must be exactly its
// continuation bytes. Returns the bytes that differ and moves `carry` on to the
// next block.
std::uint64_t structure_faults(std::uint64_t w, std::uint64_t lead2, std::uint64_t lead3,
                               std::uint64_t& carry) {
  const std::uint64_t lead4 = lead4_bytes(w, lead3);
  const std::uint64_t expected = lead2 << 8 | lead3 << 16 | lead4 << 24 | carry;
  carry = lead2 >> 56 | lead3 >> 48 | lead4 >> 40;
  return expected ^ continuation_bytes(w);
}

// `count` bytes from `in` one at a time: three- and four-byte sequences (and
// what looks like a lead byte but starts none) by the checked path, the rest
// from the table. `block` holds the same bytes and the one after them (it may
// be a padded copy). Returns nullptr at an invalid sequence.
char* put_bytes(const unsigned char* in, std::ptrdiff_t count, const unsigned char* block,
                const unsigned char* end, char* p) {
  for (std::ptrdiff_t i = 0; i < count; ++i) {
    const std::uint32_t b = in[i];
    if (takes_checked_path(b)) {
      const Step step = put_checked(in + i, end, p);
      if (!step.in) return nullptr;
      p = step.p;
    } else {
      const Form& form = BYTE_FORMS[byte_form_index(b, block[i + 1])];
      std::memcpy(p, form.data(), sizeof(Form));
      p += form[FORM_SIZE];
    }
  }
  return p;
}

// The eight bytes of a block at `in`, which has a ninth byte after them. The
// index of byte i, that byte with the low bits of the next one above it, is the
// two bytes at i read as one little-endian number, cut to 14 bits.
char* put_block(const unsigned char* in, char* p) {
  const auto put = [&](int i) {
    std::uint16_t pair;
    std::memcpy(&pair, in + i, sizeof pair);
    if constexpr (std::endian::native == std::endian::big)
      pair = static_cast<std::uint16_t>(pair << 8 | pair >> 8);
    std::uint64_t form;
    std::memcpy(&form, BYTE_FORMS[pair & ((1U << 14) - 1)].data(), sizeof form);
    std::memcpy(p, &form, sizeof form);
    // The count comes out of the form as loaded, not from a second load.
    p += std::endian::native == std::endian::little ? form >> 56 : form & 0xFF;
  };
  put(0), put(1), put(2), put(3), put(4), put(5), put(6), put(7);
  return p;
}

// No input byte gives more than six output bytes (an ASCII control character,
// and the two bytes of U+0080..U+07FF, each become one \u escape). The output
// is grown a chunk of input ahead, so that little of it is cleared before use.
constexpr std::size_t MAX_OUT_PER_BYTE = 6;
constexpr std::size_t CHUNK = 4096;
// Room past a chunk: the sequence that ends a block may end up to three bytes
// after it, and a form is stored as eight bytes.
constexpr std::size_t SLACK = 32;

}  // namespace

InvalidUtf8::InvalidUtf8(std::size_t offset)
    : std::invalid_argument("text is not valid UTF-8 at byte " + std::to_string(offset)),
      offset_(offset) {}

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const auto refuse = [&] {
    out.resize(start);
    return InvalidUtf8(static_cast<std::size_t>(first_invalid(begin, end) - begin));
  };

  // Room for the closing quote and what a chunk can give, at most.
  const auto room_for = [](std::size_t bytes) { return MAX_OUT_PER_BYTE * bytes + SLACK + 1; };
  out.reserve(start + 1 + room_for(text.size() + 8));
  std::size_t used = start;
  out.resize(used + 1);
  out[used++] = '"';

  std::uint64_t faults = 0;  // bytes that should be continuation bytes and are not, or the reverse
  std::uint64_t carry = 0;   // continuation bytes that the block before expects of the next one
  const auto* in = begin;
  // Blocks of eight with a byte after them, a chunk at a time.
  while (end - in > 8) {
    const std::size_t ahead = std::min<std::size_t>(CHUNK, static_cast<std::size_t>(end - in));
    if (out.size() < used + room_for(ahead)) out.resize(used + room_for(ahead));
    char* p = out.data() + used;
    for (std::size_t blocks = ahead / 8; blocks > 0 && end - in > 8; --blocks, in += 8) {
      const std::uint64_t w = load_block(in);
      const std::uint64_t lead2 = lead2_bytes(w);
      const std::uint64_t lead3 = lead3_bytes(w, lead2);
      if ((lead3 | overlong_lead_bytes(w)) == 0) {
        // Only ASCII and two-byte sequences start here: no four-byte lead either.
        faults |= (lead2 << 8 | carry) ^ continuation_bytes(w);
        carry = lead2 >> 56;
        p = put_block(in, p);
      } else {
        faults |= structure_faults(w, lead2, lead3, carry);
        p = put_bytes(in, 8, in, end, p);
        if (!p) throw refuse();
      }
    }
    used = static_cast<std::size_t>(p - out.data());
  }
  // The last zero to eight bytes, padded with zeros: a sequence that the end
  // cuts short then misses continuation bytes.
  if (out.size() < used + room_for(8)) out.resize(used + room_for(8));
  unsigned char padded[16] = {};
  if (end > in) std::memcpy(padded, in, static_cast<std::size_t>(end - in));
  const std::uint64_t w = load_block(padded);
  const std::uint64_t lead2 = lead2_bytes(w);
  faults |= structure_faults(w, lead2, lead3_bytes(w, lead2), carry);
  faults |= carry;
  char* p = put_bytes(in, end - in, padded, end, out.data() + used);
  if (!p) throw refuse();
  used = static_cast<std::size_t>(p - out.data());
  if (faults) throw refuse();
  out[used++] = '"';
  out.resize(used);
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace paneshell
