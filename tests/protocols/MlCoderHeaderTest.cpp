#include "protocols/MlCoderHeader.h"

#include <gtest/gtest.h>

#include "platform/KXCharset.h"
#include "protocols/KXPKDecodeCharSet.h"
#include "protocols/MlCoder.h"
#include "protocols/MlEMailAddress.h"
#include "protocols/mimeinln.h"

TEST(InlineDecode, Rfc2047Examples) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"(=?ISO-8859-1?Q?a?=)", "(a)"},
      {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?= \t =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
      {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
      {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>", "Keld J\xC3\xB8rn Simonsen <keld@dkuug.dk>"},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>", "Andr\xC3\xA9 Pirard <PIRARD@vm1.ulg.ac.be>"},
      {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?= =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
       "If you can read this you understand the example."},
      // Plain text around a B word keeps its blanks.
      {"Re: =?UTF-8?B?w6k=?= x", "Re: \xC3\xA9 x"},
      // Unterminated words leave the rest as it stands.
      {"a =?UTF-8?Q?b", "a =?UTF-8?Q?b"},
      {"=?UTF-8?Q?ok?= =?UTF-8?Q?b", "ok =?UTF-8?Q?b"},
      // A language suffix is dropped; an unknown letter keeps the word; unknown charsets read as Latin-1.
      {"=?koi8-r*ru?Q?=C8=CB?=", "\xD1\x85\xD0\xBA"},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"=?no-such-charset?Q?=E9?=", "\xC3\xA9"},
      {"=?UTF-8?QQ?abc?=", "=?UTF-8?QQ?abc?="},
      // Q details: "=" followed by non-hex stays, an "=" among the last two characters ends the text.
      {"=?ISO-8859-1?Q?a=ZZb?=", "a=ZZb"},
      {"=?ISO-8859-1?Q?ab=4?=", "ab"},
      {"=?ISO-8859-1?Q?a=5F?=", "a_"},
      // B details: padding and stray characters are skipped.
      {"=?UTF-8?B?YW?=", "a"},
      {"=?UTF-8?B?Y W J j?=", "abc"},
      // Broken UTF-8 in a word is replaced, never passed on.
      {"=?UTF-8?Q?=FF?=", "\xEF\xBF\xBD"},
      {"", ""},
      {"=?", "=?"},
      {"=?" "?=", "=?" "?="},
  };
  for (const auto& c : cases) EXPECT_EQ(InlineDecode(c.input, "UTF-8"), c.expected) << c.input;
}

TEST(DecodeHeader, ChoosesTheRoadByCharsetNames) {
  // ISO-2022-JP words go through Shift_JIS and come out as UTF-8.
  const std::string japanese = "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88";  // katakana TE SU TO
  const std::string jis = kx::ConvertCharset(japanese, "UTF-8", "ISO-2022-JP");
  const std::string word = "=?ISO-2022-JP?B?" + EncodeString<TMlEncoderMIME>(jis) + "?=";
  EXPECT_EQ(DecodeHeader("Re: " + word), "Re: " + japanese);
  // Raw JIS text in a header that names the charset anywhere is converted too.
  EXPECT_EQ(DecodeHeader(jis + " (iso-2022-jp)"), japanese + " (iso-2022-jp)");
  // The ISO-2022-JP test comes first, even when a UTF-8 word is there as well.
  std::string mixed = DecodeHeader(word + " =?UTF-8?Q?x?=");
  EXPECT_EQ(mixed.substr(0, japanese.size()), japanese);
  // Values naming UTF-8 or UTF-7 are left for the mail store.
  EXPECT_EQ(DecodeHeader("=?UTF-8?Q?caf=C3=A9?="), "=?UTF-8?Q?caf=C3=A9?=");
  EXPECT_EQ(DecodeHeader("plain text about utf-8"), "plain text about utf-8");
  EXPECT_EQ(DecodeHeader("=?ISO-8859-1?Q?caf=E9?="), "caf\xC3\xA9");
}

TEST(JisToShiftJis, ConvertsPairsAndEscapes) {
  EXPECT_EQ(JisToShiftJis("\x1B$B\x30\x21\x1B(B"), "\x88\x9F");
  EXPECT_EQ(JisToShiftJis("\x1B$B\x5F\x21"), "\xE0\x40");
  EXPECT_EQ(JisToShiftJis("\x1B$B\x60\x21"), "\xE0\x9F");
  EXPECT_EQ(JisToShiftJis("a\x1B$@\x30\x21\x1B(Jb"), "a\x88\x9F" "b");
  // An ESC in the last two positions is an ordinary byte; bytes lose their top bit.
  EXPECT_EQ(JisToShiftJis("ab\x1B("), "ab\x1B(");
  EXPECT_EQ(JisToShiftJis("\xC1"), "A");
  // A lone first half at the end is written; nothing is read past the end.
  EXPECT_EQ(JisToShiftJis("\x1B$B\x30").size(), 1u);
}

// The arithmetic must agree with the system's converter over the whole JIS X 0208 table.
TEST(JisToShiftJis, AgreesWithIconvOverJisX0208) {
  int compared = 0;
  for (int row = 0x21; row <= 0x7E; ++row) {
    for (int col = 0x21; col <= 0x7E; ++col) {
      std::string jis = "\x1B$B";
      jis += static_cast<char>(row);
      jis += static_cast<char>(col);
      jis += "\x1B(B";
      std::string expected = kx::ConvertCharset(jis, "ISO-2022-JP", "CP932");
      if (expected.size() != 2 || expected.find('?') != std::string::npos) continue;  // unassigned in a table
      ASSERT_EQ(JisToShiftJis(jis), expected) << std::hex << row << " " << col;
      ++compared;
    }
  }
  EXPECT_GT(compared, 6800);
}

TEST(Encode2022JP, AgreesWithIconvAndWidensKatakana) {
  int compared = 0;
  for (int lead = 0x81; lead <= 0xEF; ++lead) {
    if (lead >= 0xA0 && lead <= 0xDF) continue;
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      if (trail == 0x7F) continue;
      std::string sjis{static_cast<char>(lead), static_cast<char>(trail)};
      std::string viaIconv = kx::ConvertCharset(sjis, "CP932", "ISO-2022-JP");
      std::string back = kx::ConvertCharset(viaIconv, "ISO-2022-JP", "CP932");
      if (back != sjis) continue;  // vendor extensions outside JIS X 0208
      ASSERT_EQ(Encode2022JP(sjis), viaIconv) << std::hex << lead << " " << trail;
      ++compared;
    }
  }
  EXPECT_GT(compared, 6800);
  // Half-width katakana become their full-width forms, voiced marks joining them.
  struct Case {
    const char* sjis;
    const char* utf8;
  } katakana[] = {
      {"\xB1", "\xE3\x82\xA2"},          // A
      {"\xB6\xDE", "\xE3\x82\xAC"},      // GA
      {"\xCA\xDF", "\xE3\x83\x91"},      // PA
      {"\xB3\xDE", "\xE3\x83\xB4"},      // VU
      {"\xB1\xDE", "\xE3\x82\xA2\xE3\x82\x9B"},  // A and a lone voiced mark
      {"\xA1\xA4\xB0", "\xE3\x80\x82\xE3\x80\x81\xE3\x83\xBC"},
  };
  for (const auto& k : katakana)
    EXPECT_EQ(kx::ConvertCharset(Encode2022JP(k.sjis), "ISO-2022-JP", "UTF-8"), k.utf8) << k.sjis;
  EXPECT_EQ(Encode2022JP("ab"), "ab");
  EXPECT_EQ(Encode2022JP("\x88"), "");               // a lead byte at the end
  EXPECT_EQ(Encode2022JP("\x88\x20" "a"), "a");      // an invalid trail byte drops the pair
  EXPECT_EQ(Encode2022JP("\xF0\x40\x80\xA0\xFDx"), "x");
}

TEST(InitializeISO, FollowsTheLocale) {
  struct Case {
    const char* locale;
    TTransfer transfer;
    char encoding;
    const char* charset;
  } cases[] = {
      {"en_US.UTF-8", bit8, 'Q', "UTF-8"},
      {"C.UTF-8", bit8, 'Q', "UTF-8"},
      {"", bit8, 'Q', "UTF-8"},
      {"ja_JP.UTF-8", iso2022jp, 'B', "ISO-2022-JP"},
      {"zh_CN.UTF-8", bit8, 'B', "GB2312"},
      {"zh_TW.UTF-8", bit8, 'B', "Big5"},
      {"ko_KR.UTF-8", bit8, 'B', "EUC-KR"},
  };
  for (const auto& c : cases) {
    TMlTransferSettings s = InitializeISOForLocale(c.locale);
    EXPECT_EQ(s.Transfer, c.transfer) << c.locale;
    EXPECT_EQ(s.HeaderEncoding, c.encoding) << c.locale;
    EXPECT_EQ(s.CharSet, c.charset) << c.locale;
  }
}

namespace {
std::vector<std::string> SplitWords(const std::string& value) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    size_t p = value.find("\r\n\t", start);
    words.push_back(value.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 3;
  }
  return words;
}
}  // namespace

TEST(EncodeHeader, EncodesOnlyWhatNeedsIt) {
  EXPECT_EQ(EncodeHeader("Returned mail: see transcript for details", {}, 'Q', bit8, "UTF-8"),
            "Returned mail: see transcript for details");
  EXPECT_EQ(EncodeHeader("caf\xC3\xA9 au lait", {}, 'Q', bit8, "UTF-8"), "=?UTF-8?Q?caf=C3=A9?= au lait");
  EXPECT_EQ(EncodeHeader("a \xC3\xA9 \xC3\xA9 b", {}, 'Q', bit8, "UTF-8"), "a =?UTF-8?Q?=C3=A9_=C3=A9?= b");
  EXPECT_EQ(EncodeHeader("x=y? a_b", {}, 'Q', bit8, "UTF-8"), "x=y? a_b");
  EXPECT_EQ(EncodeHeader("\xC3\xA9", {}, 'B', bit8, "UTF-8"), "=?UTF-8?B?w6k=?=");
  EXPECT_EQ(EncodeHeader("\xC3\xA9", {}, '8', bit8, "UTF-8"), "\xC3\xA9");
  // Latin-1 label: the UTF-8 text is converted so that the bytes match the label.
  EXPECT_EQ(EncodeHeader("\xC3\xA9", {}, 'Q', bit8, "ISO-8859-1"), "=?ISO-8859-1?Q?=E9?=");
}

TEST(EncodeHeader, LongRunsBecomeSeveralShortWords) {
  for (char encoding : {'Q', 'B'}) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += "\xC3\xA9";  // 100 bytes, 50 characters
    text += " \xE2\x82\xAC\xE2\x82\xAC end";
    std::string encoded = EncodeHeader(text, {}, encoding, bit8, "UTF-8");
    std::vector<std::string> words = SplitWords(encoded);
    ASSERT_GT(words.size(), 1u) << encoded;
    for (const std::string& w : words) {
      std::string_view word = w;
      if (word.size() > 4 && word.substr(word.size() - 4) == " end") word.remove_suffix(4);
      EXPECT_LE(word.size(), 75u) << word;
      // Every word stands on its own: its content is whole characters.
      std::string decoded = InlineDecode(std::string(word), "UTF-16LE");
      EXPECT_EQ(kx::ConvertCharset(decoded, "UTF-16LE", "UTF-8").find("\xEF\xBF\xBD"), std::string::npos) << word;
    }
    EXPECT_EQ(InlineDecode(encoded, "UTF-8"), text) << encoded;
  }
}

TEST(EncodeHeader, JapaneseGoesThroughIso2022Jp) {
  const std::string japanese = "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88";
  std::string encoded = EncodeHeader(japanese, {}, 'B', iso2022jp, "ISO-2022-JP");
  EXPECT_EQ(encoded.rfind("=?ISO-2022-JP?B?", 0), 0u) << encoded;
  EXPECT_EQ(DecodeHeader(encoded), japanese);
}

TEST(EncodeAddressItem, QuotesOrEncodesTheName) {
  TMlEMailAddressItem daemon("Mail Delivery Subsystem", "MAILER-DAEMON@smtp.example.org");
  EXPECT_EQ(EncodeAddressItem(daemon, 'Q', bit8, "UTF-8"),
            "\"Mail Delivery Subsystem\" <MAILER-DAEMON@smtp.example.org>");
  TMlEMailAddressItem bare("", "a@b.c");
  EXPECT_EQ(EncodeAddressItem(bare, 'Q', bit8, "UTF-8"), "a@b.c");
  TMlEMailAddressItem quote("say \"hi\"", "a@b.c");
  EXPECT_EQ(EncodeAddressItem(quote, 'Q', bit8, "UTF-8"), "\"say \\\"hi\\\"\" <a@b.c>");
  TMlEMailAddressItem accented("Andr\xC3\xA9, P.", "a@b.c");
  EXPECT_EQ(EncodeAddressItem(accented, 'Q', bit8, "UTF-8"), "=?UTF-8?Q?Andr=C3=A9=2C_P=2E?= <a@b.c>");
  TMlEMailAddressList list;
  EXPECT_EQ(EncodeAddress(list, 'Q', bit8, "UTF-8"), "");
  list.SetEMailAddresses("a@b.c, Bob <bob@b.c>");
  EXPECT_EQ(EncodeAddress(list, 'Q', bit8, "UTF-8"), "a@b.c, \"Bob\" <bob@b.c>");
}
