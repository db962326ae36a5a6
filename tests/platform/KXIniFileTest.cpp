/*
 * Checks an INI store through its public calls: values written by type, read back by type with a
 * fallback, and listed by section and key. Where the path is empty the object serves purely in
 * memory, fed by SetText or the write calls and inspected through Text and the read calls. The
 * round-trip test goes through the disk instead: one object calls UpdateFile, and a second one on
 * the same path reads the result. The rules for case, trimming, duplicates, malformed lines and
 * refused input are each pinned by concrete text.
 */
#include "platform/KXIniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures/KXTestSupport.h"
#include "platform/KXFileUtil.h"

namespace {

TEST(KXIniFile, RoundTripThroughTheFile) {
  kxtest::TempDir dir("letterbell-ini");
  std::string path = dir.File("update.ini");
  {
    TKXIniFile ini(path);
    EXPECT_TRUE(ini.ReadSections().empty()) << "a missing file is an empty INI";
    // The fraction .75 has an exact binary form, so any difference after reading back comes from
    // the text conversion and not from the literal.
    ini.WriteFloat("App", "Date", 45123.75);
    ini.WriteInteger("App", "PageVer", 12);
    ini.WriteString("App", "Page", "index.htm");
    ini.WriteString("App", "DownLoadName", "a.gif|b.css|");
    ini.WriteBool("App", "Critical", true);
    ini.WriteString("frmPKBaseMail", "ShowCmd", "1");
    // A \x escape swallows every hex digit that follows it, so the character after such a byte
    // must not be one: here it is a quote or an m.
    ini.WriteString("App", "Caf\xC3\xA9", "cr\xC3\xA8me");
    ini.UpdateFile();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits. What remains must be read and write for the owner and
  // nothing for anybody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TKXIniFile ini(path);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("App", "Date", 0), 45123.75);
  EXPECT_EQ(ini.ReadInteger("app", "PAGEVER", 0), 12) << "sections and keys ignore case";
  EXPECT_EQ(ini.ReadString("APP", "page", ""), "index.htm");
  EXPECT_EQ(ini.ReadString("App", "DownLoadName", ""), "a.gif|b.css|");
  EXPECT_TRUE(ini.ReadBool("App", "Critical", false));
  // Only the ASCII letter differs in case here; the two bytes of the accented letter are the same
  // as in the written key.
  EXPECT_EQ(ini.ReadString("App", "caf\xC3\xA9", ""), "cr\xC3\xA8me");
  // Lists keep the order and the spelling of the first write. The accented key was written after
  // the other section had been started, yet it lands at the end of App.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"App", "frmPKBaseMail"}));
  EXPECT_EQ(ini.ReadSection("app"),
            (std::vector<std::string>{"Date", "PageVer", "Page", "DownLoadName", "Critical", "Caf\xC3\xA9"}));
  EXPECT_EQ(ini.ReadString("App", "Missing", "fallback"), "fallback");
  EXPECT_EQ(ini.ReadString("Nowhere", "Page", "fallback"), "fallback");
}

TEST(KXIniFile, NumbersAndFlags) {
  TKXIniFile ini("");
  // The defaults make a fallback visible: no parsable text here means -7, and only a parsed zero
  // turns the flag off. Hex may fill all 32 bits, so 0xFFFFFFFF reads as -1, while the decimal
  // 2147483648 is one past the maximum and yields the default. Trailing letters spoil the whole
  // number: "12abc" is not 12.
  struct Case {
    const char* text;
    std::int32_t integer;  // with default -7
    bool flag;             // with default true
  } cases[] = {
      {"12", 12, true},         {" -5 ", -5, true},      {"+3", 3, true},         {"0", 0, false},
      {"0x1F", 31, true},       {"$ff", 255, true},      {"0xFFFFFFFF", -1, true}, {"2147483647", 2147483647, true},
      {"2147483648", -7, true}, {"abc", -7, true},       {"12abc", -7, true},     {"", -7, true},
      {"0x", -7, true},         {"-", -7, true},
  };
  for (const auto& c : cases) {
    ini.WriteString("S", "K", c.text);
    EXPECT_EQ(ini.ReadInteger("S", "K", -7), c.integer) << '"' << c.text << '"';
    EXPECT_EQ(ini.ReadBool("S", "K", true), c.flag) << '"' << c.text << '"';
  }
  ini.WriteString("S", "F", "3,25");
  EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "F", 0), 3.25) << "a comma separator from older files";
  // One stray character after the number rejects all of it, so the default -1 comes back and not
  // 3.25.
  ini.WriteString("S", "F", "3.25x");
  EXPECT_DOUBLE_EQ(ini.ReadFloat("S", "F", -1), -1);
}

TEST(KXIniFile, ReadsWhatOtherWritersLeave) {
  TKXIniFile ini("");
  // The text opens with a UTF-8 byte order mark. Lines before the first header, comments, lines
  // without an equals sign and lines with an empty key yield no entry. A header without its
  // closing bracket opens no section, and the key under it must not slip into Form.
  ini.SetText(
      "\xEF\xBB\xBF"
      "orphan=before any section\r\n"
      "; a comment\r\n"
      "  [ Form ]  \r\n"
      "  Left = 10 \r\n"
      "left=99\r\n"
      "no equals sign\r\n"
      "=no key\r\n"
      "Top=\r\n"
      "[Broken\r\n"
      "Lost=1\r\n"
      "[form]\r\n"
      "Width=300\r\n"
      "Caption=a=b\r\n");
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Form"}));
  EXPECT_EQ(ini.ReadInteger("Form", "Left", 0), 10) << "the first of two equal keys counts";
  EXPECT_TRUE(ini.ValueExists("Form", "Top"));
  // A key with nothing after the equals sign exists, so its empty value wins over the default "x".
  EXPECT_EQ(ini.ReadString("Form", "Top", "x"), "");
  EXPECT_EQ(ini.ReadInteger("FORM", "Width", 0), 300) << "a repeated section adds to the first";
  EXPECT_EQ(ini.ReadString("Form", "Caption", ""), "a=b");
  EXPECT_FALSE(ini.ValueExists("Form", "Lost"));

  // Files of the legacy 8-bit code page come back as UTF-8.
  TKXIniFile legacy("");
  // E9 followed by a space is not valid UTF-8, so the bytes are taken as code page 1252, where 80
  // is the euro sign.
  legacy.SetText("[App]\nPage=caf\xE9 \x80.htm\n");
  EXPECT_EQ(legacy.ReadString("App", "Page", ""), "caf\xC3\xA9 \xE2\x82\xAC.htm");
}

TEST(KXIniFile, EraseDeleteAndRewrite) {
  TKXIniFile ini("");
  ini.WriteString("A", "One", "1");
  ini.WriteString("A", "Two", "2");
  ini.WriteString("B", "Three", "3");
  // A write that differs only in case replaces the value in place; position and spelling stay
  // those of the first write, hence One=uno below.
  ini.WriteString("a", "ONE", "uno");
  EXPECT_EQ(ini.ReadSectionValues("A"),
            (std::vector<std::pair<std::string, std::string>>{{"One", "uno"}, {"Two", "2"}}));
  ini.WriteString(" A ", " Two ", "deux");
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A", "B"})) << "names are trimmed, never doubled";
  EXPECT_EQ(ini.ReadString(" a", "two ", ""), "deux");
  ini.DeleteKey("a", "two");
  EXPECT_FALSE(ini.ValueExists("A", "Two"));
  ini.EraseSection("b");
  EXPECT_FALSE(ini.SectionExists("B"));
  // Each section is written as its header, its keys and one blank line, with bare LF endings.
  EXPECT_EQ(ini.Text(), "[A]\nOne=uno\n\n");
  ini.Clear();
  EXPECT_EQ(ini.Text(), "");
}

// Text from outside (an update server, a subject) must not be able to add lines.
TEST(KXIniFile, WritesThatWouldBreakLinesAreRefused) {
  TKXIniFile ini("");
  // A line break in any part would start a new line in the file. The bad keys would read back as
  // something else: "Pa=ge" would split at its equals sign, a leading bracket looks like a header,
  // a leading semicolon like a comment, and a blank key trims to nothing.
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"App", "Page", "x.htm\n[App]\nCritical=1"}, {"App", "Page", "x\rCritical=1"}, {"App]\n[Other", "K", "v"},
      {"App", "Pa=ge", "v"},                       {"App", "[Other]", "v"},           {"App", ";K", "v"},
      {"App", "", "v"},                            {"App", "  ", "v"},                {"App", "K\nX", "v"},
  };
  for (const auto& c : cases) EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), EIniFileException) << c.key;
  // A refused write leaves nothing behind, not even an empty App section for the cases where the
  // section name itself was fine.
  EXPECT_TRUE(ini.ReadSections().empty());
}

TEST(KXIniFile, FileThatCannotBeWrittenRaises) {
  kxtest::TempDir dir("letterbell-ini");
  // The folder is never created, so the trouble surfaces only at UpdateFile; constructing the
  // object and setting a value still work.
  TKXIniFile ini(dir.File("missing-folder/Mail.ini"));
  ini.WriteInteger("frmPKBaseMail", "ShowCmd", 1);
  EXPECT_THROW(ini.UpdateFile(), EOSError);
}

}  // namespace
