// The reply encoder: boundary code points, every control character, the
// characters printable ASCII escapes, invalid UTF-8 in each of its forms, and
// texts long enough to cross the encoder's blocks and chunks, against
// nlohmann/json's ASCII-only dump as the reference.
#include "reply_encoding.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace paneshell {
namespace {

// The last argument turns on ASCII-only output, and -1 keeps it on one line. The dump's default
// error handling throws on invalid UTF-8, which the refusal test below relies on.
std::string reference(const std::string& text) { return nlohmann::json(text).dump(-1, ' ', true); }

TEST(ReplyEncoding, BoundaryCodePointsAndEscapedCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string literal;  // without the quotes
  };
  // Each text is checked against a literal written by hand and against the reference, so a wrong
  // literal cannot pass unnoticed. Beyond U+FFFF a surrogate pair is expected: for U+10FFFF,
  // 0x10FFFF - 0x10000 = 0xFFFFF, whose upper and lower ten bits are both 0x3FF, giving 0xD800 +
  // 0x3FF = dbff and 0xDC00 + 0x3FF = dfff. The control characters need the explicit length 16,
  // since the text starts with a NUL that would otherwise end it.
  const Case cases[] = {
      {"empty", "", ""},
      {"U+007F", "\x7f", R"(\u007f)"},
      {"U+0080", "\xc2\x80", R"(\u0080)"},
      {"U+07FF", "\xdf\xbf", R"(\u07ff)"},
      {"U+0800", "\xe0\xa0\x80", R"(\u0800)"},
      {"U+D7FF, below the surrogates", "\xed\x9f\xbf", R"(\ud7ff)"},
      {"U+E000, above them", "\xee\x80\x80", R"(\ue000)"},
      {"U+FFFF", "\xef\xbf\xbf", R"(\uffff)"},
      {"U+10000", "\xf0\x90\x80\x80", R"(\ud800\udc00)"},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", R"(\udbff\udfff)"},
      {"every control character",
       std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16) +
           "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
       R"(\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
       R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"},
      {"quote, backslash, slash", "\"\\/", R"(\"\\/)"},
      {"printable ASCII ends", " ~", " ~"},
      {"lower-case hex", "\xef\xbb\xbf\xe2\x80\x8c", R"(\ufeff\u200c)"},
      {"Persian with a zero-width non-joiner", "خرید\u200cها",
       R"(\u062e\u0631\u06cc\u062f\u200c\u0647\u0627)"},
      // Eight bytes and more, so that they fill the encoder's blocks.
      {"a block of plain ASCII and one past it", "0123456789abcdefg", "0123456789abcdefg"},
      {"escapes at the ends of blocks", "abcdefg\"abcdefg\\\n", R"(abcdefg\"abcdefg\\\n)"},
      {"a two-byte sequence across two blocks", "abcdefg\xd8\xb3z", R"(abcdefg\u0633z)"},
      {"a four-byte sequence across two blocks", "abcdef\xf0\x9f\x98\x80z",
       R"(abcdef\ud83d\ude00z)"},
      {"a sequence ending the text after a block", "abcdefgh\xf4\x8f\xbf\xbf",
       R"(abcdefgh\udbff\udfff)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string(c.text), "\"" + c.literal + "\"") << c.name;
    EXPECT_EQ(json_string(c.text), reference(c.text)) << c.name;
  }
}

TEST(ReplyEncoding, RefusesInvalidUtf8AtTheByteWhereItStarts) {
  struct Case {
    const char* name;
    std::string text;
    // Where the faulty sequence begins, not the byte at which it turns out to be wrong. In
    // "ab\xe2\x82" the text runs out at byte 4, but the offset is 2, that of the lead byte.
    std::size_t offset;
  };
  // Offsets in the later cases count from the start of this prefix: block + "abc\xd8" puts the
  // lead byte at 8 + 3 = 11, and block + "abcdefg\xd8" puts it at 15, the last byte of the second
  // block.
  const std::string block = "abcdefgh";  // one block of eight before the fault
  const Case cases[] = {
      {"continuation byte alone", "\x80", 0},
      {"last continuation byte alone", "a\xbf", 1},
      {"continuation byte after a complete sequence", "\xc3\xa9\xa9", 2},
      {"C0: overlong two-byte form", "\xc0\x80", 0},
      {"C1: overlong two-byte form", "\xc1\xbf", 0},
      {"overlong three-byte form", "\xe0\x80\x80", 0},
      {"overlong three-byte form, highest", "\xe0\x9f\xbf", 0},
      {"overlong four-byte form", "\xf0\x80\x80\x80", 0},
      {"overlong four-byte form, highest", "\xf0\x8f\xbf\xbf", 0},
      {"surrogate U+D800", "\xed\xa0\x80", 0},
      {"surrogate U+DFFF", "\xed\xbf\xbf", 0},
      {"U+110000, beyond the last code point", "\xf4\x90\x80\x80", 0},
      {"F5, a lead of nothing", "\xf5\x80\x80\x80", 0},
      {"FE", "\xfe", 0},
      {"FF", "x\xff", 1},
      {"two-byte sequence cut short by the end", "\xc3", 0},
      {"three-byte sequence cut short by the end", "ab\xe2\x82", 2},
      {"four-byte sequence cut short by the end", "\xf0\x9f\x98", 0},
      {"two-byte lead before ASCII", "\xc3(", 0},
      {"three-byte lead before ASCII", "\xe2(\xa1", 0},
      {"four-byte lead before a lead", "\xf0\x9f\xc3\xa9", 0},
      // The same faults past a first block, in the blocks' own checks.
      {"continuation byte alone, after a block", block + "a\x80" + block, 9},
      {"overlong two-byte form, after a block", block + "\xc0\xaf" + block, 8},
      {"surrogate, after a block", block + "\xed\xa0\x80" + block, 8},
      {"two-byte lead before ASCII, after a block", block + "abc\xd8" + "a" + block, 11},
      {"two-byte lead ending a block before ASCII", block + "abcdefg\xd8" + block, 15},
      {"cut short by the end, after a block", block + "\xd8", 8},
      {"cut short at the end of a block", block + "abcdefg\xd8", 15},
      {"four-byte sequence cut short at the end of a block", block + "abcde\xf0\x9f\x98", 13},
  };
  for (const auto& c : cases) {
    // Not empty, so that a partly appended text would show after the throw.
    std::string out = "kept";
    try {
      append_json_string(out, c.text);
      // This records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": accepted as " << out;
    } catch (const InvalidUtf8& error) {
      EXPECT_EQ(error.offset(), c.offset) << c.name;
      EXPECT_EQ(std::string(error.what()),
                "text is not valid UTF-8 at byte " + std::to_string(c.offset));
    }
    EXPECT_EQ(out, "kept") << c.name;  // left as it was
    // The reference must refuse the same text, which confirms that the case really is invalid and
    // not just rejected by this encoder.
    EXPECT_ANY_THROW(reference(c.text)) << c.name;
  }
}

TEST(ReplyEncoding, LongTextsMatchTheReferenceAcrossBlocksAndChunks) {
  // Every kind of character at every offset of a block, through several chunks.
  const std::vector<std::string> pieces = {"a",
                                           "\"",
                                           "\\",
                                           "\n",
                                           "\x7f",
                                           "\x01",
                                           "\xc3\xa9",
                                           "\xd8\xb3",
                                           "\xe2\x80\x8c",
                                           "\xef\xbf\xbf",
                                           "\xf0\x9f\x98\x80",
                                           " / "};
  std::string text;
  // One round of the twelve pieces is 23 bytes, an odd number, so the next round starts at another
  // offset within a block of eight. The loop adds whole pieces only, so the text passes 30000
  // bytes without ending inside a character.
  for (std::size_t i = 0; text.size() < 30000; ++i) {
    text += pieces[i % pieces.size()];
    // Every seventh step adds a second piece, which varies the neighbours: i = 7 appends pieces[7]
    // and then pieces[1].
    if (i % 7 == 0) text += pieces[(i / 7) % pieces.size()];
  }
  // The full text, then lengths just around 4096 and 8192, where an error at a chunk's edge would
  // show.
  for (const std::size_t size : {text.size(), std::size_t{4095}, std::size_t{4096},
                                 std::size_t{4097}, std::size_t{8191}, std::size_t{8200}}) {
    // Cut at a character boundary at or before `size`.
    std::size_t cut = size;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
    // A cut inside a character would make both encoders throw instead of comparing their output.
    // At the full length text[cut] is the terminating NUL, which is no continuation byte, so
    // nothing is trimmed.
    const std::string part = text.substr(0, cut);
    EXPECT_EQ(json_string(part), reference(part)) << part.size();
  }

  // Appending keeps what was there.
  std::string out = "onNativeResult(1,JSON.parse(";
  // The prefix leaves the output at an odd starting length, and the text appended is long enough
  // to make the string grow.
  append_json_string(out, text);
  EXPECT_EQ(out, "onNativeResult(1,JSON.parse(" + reference(text));
}

}  // namespace
}  // namespace paneshell
