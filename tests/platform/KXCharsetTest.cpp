/*
 * Checks charset conversion and UTF-8 validation with byte-exact tables. The first tables fix the
 * expected bytes for named charsets, for malformed input and for characters the target lacks. The
 * last test has no expected bytes of its own: it only demands that two spellings of a charset
 * agree, so it relies on the tables before it for correctness.
 */
#include "platform/KXCharset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kx;

TEST(KXCharset, ConvertsBetweenNamedCharsets) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  } cases[] = {
      {"caf\xE9", "ISO-8859-1", "UTF-8", "caf\xC3\xA9"},
      {"caf\xE9", "iso-8859-1", "utf-8", "caf\xC3\xA9"},
      {"\x80", "windows-1252", "UTF-8", "\xE2\x82\xAC"},
      {"caf\xC3\xA9", "UTF-8", "ISO-8859-1", "caf\xE9"},
      {"plain", "\"us-ascii\"", "UTF-8", "plain"},
      // A label nobody knows is read as ISO-8859-1.
      {"caf\xE9", "x-no-such-charset", "UTF-8", "caf\xC3\xA9"},
      {"\xC8\xCB", "KOI8-R", "UTF-8", "\xD1\x85\xD0\xBA"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertCharset(c.text, c.from, c.to), c.expected) << c.from << " -> " << c.to;
}

// Replacement goes byte by byte: the four bytes F5 80 80 A0 give four U+FFFD (EF BF BD), not one.
// Where the target has no such character, as with the euro sign in ISO-8859-1, a question mark
// stands in.
TEST(KXCharset, BadBytesAreReplacedNotFatal) {
  EXPECT_EQ(ConvertCharset("a\xFF" "b", "UTF-8", "UTF-8"), "a\xEF\xBF\xBD" "b");
  // Lead bytes that iconv passes through (above U+10FFFF) must not survive into UTF-8.
  EXPECT_EQ(ConvertCharset("\xF5\x80\x80\xA0" "z", "UTF-8", "UTF-8"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "z");
  // UTF-16 code units take two bytes, so an odd size would mean that the cut sequence left half a
  // unit behind.
  EXPECT_EQ(ConvertCharset("a\xE2\x82", "UTF-8", "UTF-16LE").size() % 2, 0u);
  EXPECT_EQ(ConvertCharset("\xE2\x82\xAC", "UTF-8", "ISO-8859-1"), "?");
}

TEST(KXCharset, Utf8Validation) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true}, {"abc", true}, {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
}

TEST(KXCharset, UsualSpellingsAgreeWithOtherSpellingsOfTheSameCharset) {
  // The usual spellings take shortcuts; the other spellings of the same charset go to the
  // converter. Both must give the same bytes.
  std::vector<std::string> texts = {"", "plain ascii", "a\xFF" "b", "\xE2\x82", "\xF5\x80\x80\xA0" "z",
                                    "caf\xC3\xA9", "\xC0\xAF", "\xED\xA0\x80"};
  // The x after the byte leaves a UTF-8 lead byte without its continuation. With the eight texts
  // above this makes 264 texts, each tried for 36 pairs of names.
  for (int b = 0; b < 256; ++b) texts.push_back(std::string(1, static_cast<char>(b)) + "x");
  const struct {
    const char* usual;
    const char* other;
  } names[] = {{"ISO-8859-1", "latin1"}, {"iso-8859-1", "latin1"}, {"UTF-8", "\"utf-8\""},
               {"utf8", "\"utf-8\""},     {"US-ASCII", "ANSI_X3.4-1968"}, {"us-ascii", "ANSI_X3.4-1968"}};
  for (const auto& from : names)
    for (const auto& to : names)
      for (const auto& text : texts)
        EXPECT_EQ(ConvertCharset(text, from.usual, to.usual), ConvertCharset(text, from.other, to.other))
            << from.usual << " -> " << to.usual << " of " << testing::PrintToString(text);
}
