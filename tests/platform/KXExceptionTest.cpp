/*
 * Checks how exceptions carry and report the place in the input where something went wrong.
 * ShownInput turns raw input into a one-line excerpt, an exception built with input and offset
 * keeps that excerpt, and ExceptionText and ExceptionLine add it to the message. The remaining
 * tests cover class names, catching by base class and the range error for list indexes.
 */
#include "platform/KXException.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Declared inside an unnamed namespace, yet ExceptionLine is expected to print the bare class
// name.
KX_DECLARE_EXCEPTION(ETestParseError, Exception)

}  // namespace

TEST(KXException, ShownInputKeepsThePlaceInSightOnOneLine) {
  // The X sits at offset 100 of 201 bytes. The excerpt holds 80 bytes, 40 of them before the
  // position, so it covers offsets 60 to 139. Near either end the window shifts instead of
  // shrinking.
  const std::string longText = std::string(100, 'a') + "X" + std::string(100, 'b');
  // The input with a NUL is built with an explicit length of 5, since a plain literal would end at
  // the NUL.
  struct Case {
    const char* name;
    std::string input;
    size_t position;
    std::string shown;
  } cases[] = {
      {"short input as it is", "+OK abc 10", 4, "+OK abc 10"},
      {"empty input", "", 0, ""},
      {"line breaks and tabs", "a\r\nb\tc", 1, "a\\r\\nb\\tc"},
      {"other control characters", std::string("x\0y\x1b\x7f", 5), 0, "x\\x00y\\x1B\\x7F"},
      {"quotes and backslashes stay", "\"a\\b\"", 0, "\"a\\b\""},
      {"high bytes stay", "caf\xC3\xA9", 0, "caf\xC3\xA9"},
      {"cut on both sides around the position", longText, 100,
       "..." + std::string(40, 'a') + "X" + std::string(39, 'b') + "..."},
      {"near the start: cut at the end only", longText, 3, std::string(80, 'a') + "..."},
      {"near the end: cut at the start only", longText, 199, "..." + std::string(80, 'b')},
      {"a position past the end counts as the end", "abc", 99, "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShownInput(c.input, c.position), c.shown) << c.name;
  }

  // A cut never splits a UTF-8 sequence: the excerpt starts on a character's first byte.
  std::string accents;
  for (int i = 0; i < 60; ++i) accents += "\xC3\xA9";
  // Characters start at even offsets here. A window of 80 bytes around 61 would run from 21 up to
  // 101, and both odd offsets fall between the two bytes of a character.
  const std::string shown = ShownInput(accents, 61);  // both plain cuts would land inside a character
  ASSERT_GT(shown.size(), 6u);
  EXPECT_EQ(shown.substr(0, 3), "...");
  EXPECT_EQ(static_cast<unsigned char>(shown[3]), 0xC3u);
  // The last three bytes are the closing dots, so this is the final byte of the text and must
  // complete a character.
  EXPECT_EQ(static_cast<unsigned char>(shown[shown.size() - 4]), 0xA9u);
}

TEST(KXException, AnErrorWithAPlaceSaysWhereAndKeepsItsMessage) {
  const ETestParseError error("bad word", "one\ttwo three", 4);
  EXPECT_STREQ(error.what(), "bad word");
  EXPECT_TRUE(error.HasPlace());
  EXPECT_EQ(error.Input(), "one\\ttwo three");
  // The offset counts raw bytes, where the tab is one byte. In the escaped excerpt the same letter
  // stands at 5.
  EXPECT_EQ(error.Position(), 4u);
  EXPECT_EQ(error.PlaceText(), "at offset 4 of \"one\\ttwo three\"");
  EXPECT_EQ(ExceptionText(error), "bad word (at offset 4 of \"one\\ttwo three\")");
  EXPECT_EQ(ExceptionLine(error), "ETestParseError: bad word (at offset 4 of \"one\\ttwo three\")");

  // Without a place nothing is added.
  const EDatabaseError plain("no place");
  EXPECT_FALSE(plain.HasPlace());
  EXPECT_EQ(plain.Position(), Exception::kNoPosition);
  EXPECT_EQ(plain.PlaceText(), "");
  EXPECT_EQ(ExceptionLine(plain), "EDatabaseError: no place");

  // A wrapper in its own words keeps the place of what it wraps.
  EDatabaseError wrapper("Cannot read data file \"x\": bad word");
  wrapper.TakePlaceOf(error);
  EXPECT_EQ(wrapper.Position(), 4u);
  EXPECT_EQ(wrapper.Input(), error.Input());
  EDatabaseError untouched("still no place");
  // Taking the place of an error that has none must not invent one.
  untouched.TakePlaceOf(plain);
  EXPECT_FALSE(untouched.HasPlace());
}

TEST(KXException, OurClassesNameThemselves) {
  EXPECT_STREQ(ExceptionClassName(EConvertError("x")), "EConvertError");
  EXPECT_STREQ(ExceptionClassName(ERangeError("x")), "ERangeError");
  EXPECT_STREQ(ExceptionClassName(EDataFileError("x")), "EDataFileError");
  // A data-file error is a database error to whoever catches those.
  EXPECT_THROW(throw EDataFileError("x"), EDatabaseError);
}

TEST(KXException, ListIndexesOutsideTheListRaiseOurRangeError) {
  EXPECT_EQ(CheckedIndex(0, 1), 0u);
  EXPECT_EQ(CheckedIndex(4, 5), 4u);
  struct Case {
    size_t index;
    size_t count;
    const char* line;
  } cases[] = {
      {0, 0, "ERangeError: List index out of bounds (0)"},
      {5, 5, "ERangeError: List index out of bounds (5)"},
      {static_cast<size_t>(-1), 3, "ERangeError: List index out of bounds (-1)"},
  };
  for (const Case& c : cases) {
    try {
      CheckedIndex(c.index, c.count);
      // Reached only when nothing was thrown. An exception of another type escapes the handler and
      // fails the test as well.
      ADD_FAILURE() << c.line;
    } catch (const ERangeError& error) {
      EXPECT_EQ(ExceptionLine(error), c.line);
    }
  }
}
