/*
 * Checks the text helpers for trimming and for comparing without regard to case. They work on
 * bytes and fold only ASCII letters, so UTF-8 text passes through unchanged.
 */
#include "platform/KXText.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(KXText, TrimmingKindsKeepWhatTheyDoNotName) {
  struct Case {
    std::string_view input;
    std::string_view trim, blanks, crlfBlanks;
  };
  // In the fourth row Trim also takes the control byte \x01 off the front, while the other two
  // remove only the characters they name. None of them touches \x7f or the UTF-8 no-break space.
  const Case cases[] = {
      {"", "", "", ""},
      {" \t ", "", "", ""},
      {"\r\n a b \r\n", "a b", "\r\n a b \r\n", "a b"},
      {"\t\x01x\x7f ", "x\x7f", "\x01x\x7f", "\x01x\x7f"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kx::Trim(c.input), c.trim) << c.input;
    EXPECT_EQ(kx::TrimBlanks(c.input), c.blanks) << c.input;
    EXPECT_EQ(kx::TrimAllOf(" \t\r\n", c.input), c.crlfBlanks) << c.input;
  }
  EXPECT_EQ(kx::TrimLeftAllOf(" \t", " \r x \r"), "\r x \r");
  EXPECT_EQ(kx::TrimRightAllOf(" \t\r", " \r x \r"), " \r x");
}

TEST(KXText, OnlyAsciiLettersFold) {
  EXPECT_EQ(kx::LowerAscii("Content-TYPE: \xc3\x89t\xc3\xa9"), "content-type: \xc3\x89t\xc3\xa9");
  EXPECT_EQ(kx::UpperAscii("x-Mailer[@]"), "X-MAILER[@]");
  EXPECT_TRUE(kx::SameTextAscii("HKEY_Current_User", "hkey_current_user"));
  EXPECT_FALSE(kx::SameTextAscii("\xc3\x89", "\xc3\xa9")) << "no folding beyond ASCII";
  // These two differ only in the bit that separates upper from lower case, so folding by that bit
  // alone would wrongly match them.
  EXPECT_FALSE(kx::SameTextAscii("[", "{")) << "brackets are no letters";
  EXPECT_FALSE(kx::SameTextAscii("abc", "abcd"));
  EXPECT_TRUE(kx::StartsTextAscii("250-SIZE 1000", "250-size"));
  EXPECT_FALSE(kx::StartsTextAscii("25", "250"));
  EXPECT_LT(kx::CompareTextAscii("mailbox-0001-alpha", "MAILBOX-0001-BETA"), 0);
  EXPECT_EQ(kx::kHexLower[11], 'b');
  EXPECT_EQ(kx::kHexUpper[11], 'B');
}

}  // namespace
