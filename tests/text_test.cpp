#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace quillane {
namespace {

TEST(QuotedForm, EscapesEveryClassOfCharacter) {
  struct Case {
    std::u32string in;
    std::string out;
  };
  const Case cases[] = {
      {U"", "\"\""},
      {U"plain text", "\"plain text\""},
      {U"\"", "\"\\\"\""},
      {U"\\", "\"\\\\\""},
      {U"\t", "\"\\t\""},
      {U"\a\b\t\n\v\f\r", "\"\\a\\b\\t\\n\\v\\f\\r\""},
      {U"\u00e9", "\"\\233\""},
      {U"\u00e91", "\"\\233\\&1\""},
      {U"\u00e9x", "\"\\233x\""},
      {U"\u00b3", "\"\\179\""},
      {std::u32string{U'\x0e', U'H'}, "\"\\SO\\&H\""},
      {std::u32string{U'\x0e', U'I'}, "\"\\SOI\""},
      {std::u32string{U'\x00'}, "\"\\NUL\""},
      {std::u32string{U'\x00', U'1'}, "\"\\NUL1\""},
      {U"\x1f\x1b", "\"\\US\\ESC\""},
      {U"\x7f", "\"\\DEL\""},
      {U"~ ", "\"~ \""},
      {U"\U0001F600", "\"\\128512\""},
  };
  for (const auto& c : cases) EXPECT_EQ(renderQuoted(c.in), c.out) << c.out;
}

TEST(QuotedForm, Utf8InputInvalidBytesShowAsReplacement) {
  EXPECT_EQ(renderQuoted(std::string_view("a\xff")), "\"a\\65533\"");
  EXPECT_EQ(renderQuoted(std::string_view("durel-\xc2\xb3")), "\"durel-\\179\"");
}

// Lines for the terminal: only the controls change, everything printable
// stands as it is, so an ordinary line is the same bytes.
TEST(ControlEscapes, OnlyControlCharactersTakeTheQuotedFormsEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain \"quoted\" back\\slash ~", "plain \"quoted\" back\\slash ~"},
      {"caf\u00e9 \u7248 \U0001F600", "caf\u00e9 \u7248 \U0001F600"},
      {"\x1b]0;t\a\x1b[2J", "\\ESC]0;t\\a\\ESC[2J"},
      {std::string("a\0b", 3), "a\\NULb"},
      {"\t\n\r", "\\t\\n\\r"},
      {"\x7f", "\\DEL"},
      {"\u0080\u009b\u009f", "\\128\\155\\159"},
      {"\u00a0", "\u00a0"},
      {"\u009b1", "\\155\\&1"},
      {"\x0eH", "\\SO\\&H"},
      {"a\xff", "a\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << renderQuoted(c.in);
}

TEST(Utf8, StrictDecodingRejectsMalformedForms) {
  EXPECT_TRUE(isValidUtf8("caf\xc3\xa9"));
  for (const char* bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xe2\x82"})
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
}

TEST(Utf8, EncodingWritesNoSurrogateAndLenientDecodingReplacesEachBadByte) {
  EXPECT_EQ(encodeUtf8(U"a\u00e9\u20ac\U0001F600"), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}})
    EXPECT_EQ(encodeUtf8(std::u32string(1, c)), "\xef\xbf\xbd") << static_cast<uint32_t>(c);
  EXPECT_EQ(decodeUtf8Lenient("a\xe2\x82"
                              "b\xed\xa0\x80"),
            std::u32string(U"a\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFD"));
}

TEST(NumberCharacters, CoverDecimalLetterAndOtherNumbers) {
  for (char32_t c : {U'0', U'9', U'\u0663' /* Arabic-Indic 3 */, U'\u00b3' /* superscript 3 */,
                     U'\u00bd' /* one half */, U'\u2163' /* Roman numeral four */})
    EXPECT_TRUE(isNumberChar(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'a', U'.', U'-', U' ', U'\u00e9'})
    EXPECT_FALSE(isNumberChar(c)) << static_cast<uint32_t>(c);
  EXPECT_TRUE(allNumberChars(""));
  EXPECT_FALSE(allNumberChars("1\xff"));
}

}  // namespace
}  // namespace quillane
