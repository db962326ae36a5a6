/*
 * Tests the XML data packet that a data set is saved to and loaded from. Most tests fill a table
 * or build packet text by hand, pass it through the writer or the loader, and compare the values
 * or the Explicit text of the result, which serves as the fingerprint of a table. MailLog gives a
 * flat table and FilterStore a nested one. Tests of failing loads also check the error text, and
 * several check that the table and the file stay as they were.
 */
#include "platform/KXDataPacket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "fixtures/KXTestSupport.h"
#include "platform/KXDateTime.h"
#include "platform/KXException.h"
#include "platform/KXFileUtil.h"

namespace {

using kxtest::TempDir;

// Puts raw markup into the packet frame without escaping, so callers can pass malformed rows,
// 8-bit bytes or character references on purpose. An empty decl selects a declaration that names
// no encoding, which makes the loader decide the charset itself; a test that needs a declared
// charset has to pass its own declaration.
std::string Packet(const std::string& fields, const std::string& rows, const std::string& decl = "") {
  return (decl.empty() ? std::string("<?xml version=\"1.0\" standalone=\"yes\"?>") : decl) +
         "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>" + fields + "</FIELDS><PARAMS/></METADATA><ROWDATA>" + rows +
         "</ROWDATA></DATAPACKET>";
}

// Asks a separate XML parser whether the file is well-formed. A round trip alone would miss a
// mistake that the writer and the loader share. The --noout option keeps xmllint from printing the
// document, so just the exit code counts.
bool XmlLintAccepts(const std::string& path) {
  const auto r = kxtest::RunCommand({"xmllint", "--noout", path});
  return r.ExitCode == 0;
}

// The mail log's shape.
struct MailLog {
  // The data set has to stay the first member: the field references below are initialised from it
  // in declaration order. That order is also the order in which the columns are created, and so
  // the order of the FIELD elements and row attributes the tests look for.
  TKXDataSet t{"cdsMailLog"};
  TKXField& id = t.AddField("MailID", TKXFieldType::AutoInc);
  TKXField& account = t.AddField("Account", TKXFieldType::String, 100);
  TKXField& subject = t.AddField("Subject", TKXFieldType::String, 256);
  TKXField& from = t.AddField("From", TKXFieldType::String, 256);
  TKXField& size = t.AddField("Size", TKXFieldType::Currency);
  TKXField& attachment = t.AddField("HasAttachment", TKXFieldType::Boolean);
  TKXField& priority = t.AddField("Priority", TKXFieldType::SmallInt);
  TKXField& received = t.AddField("Received", TKXFieldType::DateTime);
  TKXField& state = t.AddField("MailState", TKXFieldType::SmallInt);
  TKXField& logDate = t.AddField("LogDate", TKXFieldType::Date);
  TKXField& body = t.AddField("Body", TKXFieldType::Memo);
  TKXField& dayNo = t.AddField("icLogDate", TKXFieldType::Integer, 0, TKXFieldKind::Internal);
  MailLog() {
    // The handler captures this, so a MailLog has to stay where it was built. It fills the
    // internal day number from LogDate, a column that never reaches the file.
    t.OnCalcFields = [this](TKXDataSet&) { dayNo.SetAsInteger(kx::DayNumber(logDate.AsDateTime())); };
    t.CreateDataSet();
  }
  // Sets two columns and leaves the others null apart from MailID, which the table numbers itself.
  // The cursor stays on the new row, so a caller can read its number right afterwards.
  void Add(const std::string& subj) {
    t.Append();
    account.SetAsString("Work");
    subject.SetAsString(subj);
    t.Post();
  }
  std::string Text() const { return kx::DataPacketToString(t, TKXPacketFormat::Explicit); }
};

// Fixes the exact text for each column type. Columns that were not set leave no attribute, which
// is why the second row shows just three. A Body column is declared bin.hex, yet its value is
// written as escaped text and not as hex digits.
TEST(KXDataPacketTest, WritesEveryTypesValueText) {
  MailLog log;
  log.t.Append();
  log.account.SetAsString("Work");
  log.size.SetAsString("12.5");
  log.attachment.SetAsBoolean(false);
  log.priority.SetAsInteger(-2);
  // Seconds and milliseconds run together without a separator, the latter padded to three digits:
  // 9 seconds and 10 milliseconds end the text as 09010.
  log.received.SetAsDateTime(kx::EncodeDateTime(2024, 3, 1, 7, 8, 9, 10));
  log.logDate.SetAsDateTime(kx::EncodeDate(2024, 3, 5));
  log.body.SetAsString("line1\r\nline2");
  log.t.Post();
  log.t.Append();
  log.received.SetAsDateTime(kx::EncodeDate(2024, 3, 1));  // midnight: the date alone
  log.attachment.SetAsBoolean(true);
  log.t.Post();
  const std::string text = log.Text();
  EXPECT_EQ(text.substr(0, text.find('\n')), "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>");
  for (const char* part : {
           "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>",
           "<FIELD attrname=\"MailID\" fieldtype=\"i4\" SUBTYPE=\"Autoinc\"/>",
           "<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/>",
           "<FIELD attrname=\"Size\" fieldtype=\"r8\" SUBTYPE=\"Money\"/>",
           "<FIELD attrname=\"HasAttachment\" fieldtype=\"boolean\"/>",
           "<FIELD attrname=\"Priority\" fieldtype=\"i2\"/>",
           "<FIELD attrname=\"Received\" fieldtype=\"dateTime\"/>",
           "<FIELD attrname=\"LogDate\" fieldtype=\"date\"/>",
           "<FIELD attrname=\"Body\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\"/></FIELDS>",
           "<ROW MailID=\"1\" Account=\"Work\" Size=\"12.5\" HasAttachment=\"FALSE\" Priority=\"-2\" "
           "Received=\"20240301T07:08:09010\" LogDate=\"20240305\" Body=\"line1&#013;&#010;line2\"/>",
           "<ROW MailID=\"2\" HasAttachment=\"TRUE\" Received=\"20240301\"/>",
           "</ROWDATA></DATAPACKET>",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(text.find("icLogDate"), std::string::npos);  // internal fields stay in memory
  // The two formats differ in the declaration: Explicit names UTF-8, Close names no encoding.
  const std::string close = kx::DataPacketToString(log.t, TKXPacketFormat::Close);
  EXPECT_EQ(close.substr(0, close.find('\n')), "<?xml version=\"1.0\" standalone=\"yes\"?>");
}

// A byte that cannot stand in XML travels as the character U+10FF00 plus the byte: 0x1F becomes
// U+10FF1F (F4 8F BC 9F) and 0xFF becomes U+10FFFF (F4 8F BF BF). Text that already holds a
// character of that range, as in the last case, is itself escaped byte by byte, F4 turning into
// U+10FFF4 and so on. Without this, reading back could not tell such a character from an escaped
// byte.
TEST(KXDataPacketTest, EscapesAttributeTexts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>c&d'e\"f", "a&lt;b&gt;c&amp;d&apos;e&quot;f"},
      {"\r\n\t\\", "&#013;&#010;&#009;&#092;"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // well-formed UTF-8 as it is
      {std::string("\x00", 1), "\xF4\x8F\xBC\x80"},              // NUL travels in the reserved range
      {"\x01\x1F", "\xF4\x8F\xBC\x81\xF4\x8F\xBC\x9F"},
      {"\xFF", "\xF4\x8F\xBF\xBF"},                                 // a byte outside UTF-8
      {"\xEF\xBF\xBE", "\xF4\x8F\xBF\xAF\xF4\x8F\xBE\xBF\xF4\x8F\xBE\xBE"},  // U+FFFE, byte by byte
      {"\xF4\x8F\xBC\x80", "\xF4\x8F\xBF\xB4\xF4\x8F\xBE\x8F\xF4\x8F\xBE\xBC\xF4\x8F\xBE\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(kx::EscapePacketText(c.in), c.out);
  }
}

// Dates need eight digits that name a real day, so 20230229 fails because 2023 has no 29 February.
// Integers have to fit their column: -32768 passes for i2 and 32768 does not. A blank before a
// number or a decimal comma is refused too, while a time in a date column is accepted and dropped.
TEST(KXDataPacketTest, ReadsValueTextsStrictly) {
  struct Case {
    const char* type;
    const char* text;
    bool ok;
    std::string expect;  // as TKXField::AsString
  } cases[] = {
      {"dateTime", "20240301T12:30:05007", true, "2024-03-01 12:30:05.007"},
      {"dateTime", "20240301", true, "2024-03-01"},
      {"dateTime", "20240301T12:30:59999", true, "2024-03-01 12:30:59.999"},
      {"dateTime", "20240301T12:30:60000", false, ""},
      {"dateTime", "20230229", false, ""},
      {"dateTime", "2024-03-01", false, ""},
      {"date", "20240301", true, "2024-03-01"},
      {"date", "20240301T23:59:00000", true, "2024-03-01"},
      {"i2", "-32768", true, "-32768"},
      {"i2", "32768", false, ""},
      {"i2", "1.0", false, ""},
      {"i4", "2147483647", true, "2147483647"},
      {"i4", " 5", false, ""},
      {"boolean", "TRUE", true, "True"},
      {"boolean", "false", true, "False"},
      {"boolean", "yes", false, ""},
      {"r8", "0.25", true, "0.25"},
      {"r8", "1.5E3", true, "1500"},
      {"r8", "12,5", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    TKXDataSet t("t");
    const std::string type = c.type;
    // A type name without a branch of its own ends up as Boolean, so a new type in the table above
    // needs a branch here as well.
    TKXFieldType ft = type == "dateTime" ? TKXFieldType::DateTime
                      : type == "date"   ? TKXFieldType::Date
                      : type == "i2"     ? TKXFieldType::SmallInt
                      : type == "i4"     ? TKXFieldType::Integer
                      : type == "r8"     ? TKXFieldType::Currency
                                         : TKXFieldType::Boolean;
    auto& f = t.AddField("V", ft);
    const std::string sub = type == "r8" ? " SUBTYPE=\"Money\"" : "";
    const std::string data = Packet("<FIELD attrname=\"V\" fieldtype=\"" + type + "\"" + sub + "/>",
                                    std::string("<ROW V=\"") + c.text + "\"/>");
    if (c.ok) {
      ASSERT_NO_THROW(kx::LoadDataPacketFromMemory(t, data, "mem"));
      EXPECT_EQ(f.AsString(), c.expect);
    } else {
      // The error has to name both the column and the source, since a user sees neither from the
      // bad value alone.
      try {
        kx::LoadDataPacketFromMemory(t, data, "values.xml");
        ADD_FAILURE() << "loaded";
      } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("\"V\""), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("values.xml"), std::string::npos) << e.what();
      }
    }
  }
}

// The fixed seed makes the 200 random values the same on every run, so a failure can be repeated.
// With the five chosen values that makes 205 rows. Tabs and line ends among the bytes matter as
// well: an XML parser turns them into blanks inside an attribute unless they are written as
// references.
TEST(KXDataPacketTest, HostileBytesComeBackByteForByte) {
  TempDir dir;
  MailLog log;
  std::vector<std::string> values;
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  values.push_back(all);
  values.push_back(std::string("\x00\x00", 2));
  values.push_back("\xF4\x8F\xBF\xBF\xF4\x90\x80\x80\xEF\xBF\xBF\xED\xA0\x80");  // reserved, too big, U+FFFF, surrogate
  values.push_back("\xE2\x82");  // cut sequence at the end
  values.push_back(" leading and trailing  ");
  std::mt19937 rng(20240301);
  for (int i = 0; i < 200; ++i) {
    std::string s(rng() % 300, '\0');
    for (char& c : s) c = static_cast<char>(rng() % 256);
    values.push_back(s);
  }
  for (const auto& v : values) {
    log.t.Append();
    log.body.SetAsString(v);
    // The cut after 50 bytes can split a UTF-8 sequence, which adds another kind of malformed
    // text. The check further down compares with what the first table holds for this column, not
    // with the uncut value.
    log.from.SetAsString(v.substr(0, 50));
    log.t.Post();
  }
  const std::string path = dir.File("MailLog.xml");
  log.t.SaveToFile(path, TKXPacketFormat::Close);
  EXPECT_TRUE(XmlLintAccepts(path));
  MailLog back;
  back.t.LoadFromFile(path);
  ASSERT_EQ(back.t.RowCount(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const TKXRowView row = back.t.RowAt(i);
    EXPECT_EQ(row.AsStringView(back.body), values[i]) << i;
    EXPECT_EQ(row.AsStringView(back.from), log.t.RowAt(i).AsStringView(log.from)) << i;
  }
  EXPECT_EQ(back.Text(), log.Text());
}

// A save that would write the very bytes the file holds leaves the file alone (no new
// file, no flush); any other save replaces it, a file with other permissions included.
TEST(KXDataPacketTest, ASaveOfUnchangedRowsLeavesTheFileAlone) {
  TempDir dir;
  MailLog log;
  log.Add("one");
  const std::string path = dir.File("MailLog.xml");
  // The inode number tells whether the file was replaced: a new file put in its place has another
  // number, while a file left alone keeps its own. EXPECT is used because ASSERT returns without a
  // value, which does not compile in a lambda that returns one.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  log.t.SaveToFile(path, TKXPacketFormat::Close);
  const auto first = inode();
  log.t.SaveToFile(path, TKXPacketFormat::Close);
  EXPECT_EQ(inode(), first) << "unchanged: not written again";
  log.Add("two");
  log.t.SaveToFile(path, TKXPacketFormat::Close);
  const auto second = inode();
  EXPECT_NE(second, first) << "changed: written";
  // The rows are unchanged here, so the permissions are the sole reason for the next save to
  // write. The replacement comes out as 0600 again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  log.t.SaveToFile(path, TKXPacketFormat::Close);
  EXPECT_NE(inode(), second) << "other permissions: written";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  MailLog back;
  back.t.LoadFromFile(path);
  EXPECT_EQ(back.Text(), log.Text());
}

// A big table is compared with its file in pieces as its text is made: a file that
// differs anywhere (in the first piece, in a later one, in the last bytes, by being longer
// or shorter) is written with the whole text; only an identical one is left alone.
TEST(KXDataPacketTest, ABigTableIsWrittenWheneverItsFileDiffersAnywhere) {
  TempDir dir;
  MailLog log;
  for (int i = 0; i < 3000; ++i) log.Add("subject of message number " + std::to_string(i));
  const std::string path = dir.File("MailLog.xml");
  log.t.SaveToFile(path, TKXPacketFormat::Close);
  const std::string text = kx::ReadWholeFile(path);
  // 3 << 16 is 196608 bytes. Below that size the cases named after a first and a later piece would
  // no longer test different pieces.
  ASSERT_GT(text.size(), size_t(3) << 16) << "several pieces";
  struct Case {
    const char* name;
    std::string file;
    bool written;
  };
  // Changes one byte and keeps the length, so that the file size gives nothing away. The swap
  // between x and y makes sure the new byte differs even where the text already had an x.
  auto changedAt = [&](size_t at) {
    std::string s = text;
    s[at] = s[at] == 'x' ? 'y' : 'x';
    return s;
  };
  const Case cases[] = {
      {"same", text, false},
      {"differs in the first piece", changedAt(100), true},
      {"differs in a later piece", changedAt(text.size() / 2), true},
      {"differs in the last byte", changedAt(text.size() - 1), true},
      {"longer", text + "\n", true},
      {"shorter", text.substr(0, text.size() - 1), true},
      {"cut after the first piece", text.substr(0, size_t(64) << 10), true},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kxtest::WriteTextFile(path, c.file);
    // Other permissions would by themselves force a write. Setting 0600 first leaves the content
    // as the only possible cause, without which the case "same" could not expect an untouched
    // file.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    log.t.SaveToFile(path, TKXPacketFormat::Close);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.written);
    // Whatever the file held before, it ends up with the whole text; for the case "same" this
    // holds because nothing was written.
    EXPECT_EQ(kx::ReadWholeFile(path), text);
  }
}

// Covers how the charset of a file is chosen. A declared encoding decides for the whole file.
// Without one, text that is not UTF-8 is read as Windows-1252, where 0xE9 is an accented e, 0x80
// the euro sign, and 0x93 and 0x94 the curly quotes.
TEST(KXDataPacketTest, ReadsOldEightBitFilesAsWindows1252) {
  TempDir dir;
  const std::string fields = "<FIELD attrname=\"From\" fieldtype=\"string\" WIDTH=\"256\"/>";
  struct Case {
    std::string file;
    std::string expect;
  } cases[] = {
      // No declared encoding and bytes that are not UTF-8: the old 8-bit code page.
      {Packet(fields, "<ROW From=\"Ren\xE9 \x80 \x93q\x94\"/>"), "Ren\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
      // The same declaration with UTF-8 text (what this program writes when it closes a table).
      {Packet(fields, "<ROW From=\"Ren\xC3\xA9\"/>"), "Ren\xC3\xA9"},
      // Declared charsets are honoured.
      {Packet(fields, "<ROW From=\"\xE9\"/>", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>"), "\xC3\xA9"},
      {Packet(fields, "<ROW From=\"\xC3\xA9\"/>", "<?xml version='1.0' encoding='utf-8' standalone='yes'?>"),
       "\xC3\xA9"},
      // Raw control characters of old files are kept, not fatal.
      {Packet(fields, "<ROW From=\"a\x01" "b\"/>"), "a\x01" "b"},
      {Packet(fields, "<ROW From=\"\xE9\x02\"/>"), "\xC3\xA9\x02"},
      // Character references of any kind.
      {Packet(fields, "<ROW From=\"&#233;&#x20AC;&#092;&#13;\"/>"), "\xC3\xA9\xE2\x82\xAC\\\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    const std::string path = dir.File("EmailList.xml");
    kxtest::WriteTextFile(path, c.file);
    TKXDataSet t("t");
    auto& from = t.AddField("From", TKXFieldType::String, 256);
    t.LoadFromFile(path);
    EXPECT_EQ(from.AsString(), c.expect);
  }
}

// A file without a declared encoding is decided value by value: a value that is
// well-formed UTF-8 is taken as it is, any other is an old 8-bit one.
TEST(KXDataPacketTest, OneBadByteChangesOnlyItsOwnValue) {
  TempDir dir;
  const std::string fields = "<FIELD attrname=\"From\" fieldtype=\"string\" WIDTH=\"256\"/>";
  struct Case {
    std::string raw, expect;
  } cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xC3\xBF"},  // the 8-bit byte becomes its character
      {"Ren\xE9", "Ren\xC3\xA9"},
      {"\xE2\x82\xAC 5 \xE4\xBD\xA0\xE5\xA5\xBD", "\xE2\x82\xAC 5 \xE4\xBD\xA0\xE5\xA5\xBD"},
      // An 8-bit value whose middle happens to look like UTF-8 ("\xC9\xBB") is read whole.
      {"\xAB\xC9T\xC9\xBB", "\xC2\xAB\xC3\x89T\xC3\x89\xC2\xBB"},
      {"\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},
      {"a\x81z", "a\x81z"},  // a byte the code page leaves undefined stays that byte
      {"&#233;\xE9", "\xC3\xA9\xC3\xA9"},
  };
  std::string rows;
  // All cases go into one file, because the point is that the charset decision for one row does
  // not reach its neighbours. In \xC3\xA9\xE9 the first two bytes would be valid UTF-8, but the
  // lone 0xE9 makes the whole value 8-bit, and it is read as three characters.
  for (const auto& c : cases) rows += "<ROW From=\"" + c.raw + "\"/>";
  const std::string path = dir.File("EmailList.xml");
  kxtest::WriteTextFile(path, Packet(fields, rows));
  TKXDataSet t("t");
  auto& from = t.AddField("From", TKXFieldType::String, 256);
  t.LoadFromFile(path);
  ASSERT_EQ(t.RowCount(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(t.RowAt(i).AsStringView(from), cases[i].expect) << i;

  // Written back, every value that was UTF-8 keeps its bytes, and the file loads the same.
  t.SaveToFile(path, TKXPacketFormat::Close);
  const std::string saved = kx::ReadWholeFile(path);
  // The quotes are part of the search text, so a match covers the whole attribute value and not a
  // piece of a longer one.
  for (const char* kept : {"\"caf\xC3\xA9\"", "\"\xE2\x82\xAC 5 \xE4\xBD\xA0\xE5\xA5\xBD\""})
    EXPECT_NE(saved.find(kept), std::string::npos) << kept;
  TKXDataSet again("again");
  auto& from2 = again.AddField("From", TKXFieldType::String, 256);
  again.LoadFromFile(path);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(again.RowAt(i).AsStringView(from2), cases[i].expect) << i;
}

// The program's own file with one stray byte in one row: no other row changes.
TEST(KXDataPacketTest, AStrayByteLeavesTheOtherRowsOfAFileAlone) {
  TempDir dir;
  MailLog log;
  for (const char* s : {"Gr\xC3\xBC\xC3\x9F" "e", "\xE2\x80\x9Cquoted\xE2\x80\x9D", "plain", "\xD0\x9F\xD1\x80\xD0\xB8"})
    log.Add(s);
  const std::string path = dir.File("MailLog.xml");
  log.t.SaveToFile(path, TKXPacketFormat::Close);
  std::string text = kx::ReadWholeFile(path);
  const size_t at = text.find("plain");
  ASSERT_NE(at, std::string::npos);
  // Goes in right after the five letters of the word, inside the attribute value. The file names
  // no encoding, so 0xFF is read as the character U+00FF, which is C3 BF in UTF-8.
  text.insert(at + 5, "\xFF");
  kxtest::WriteTextFile(path, text);

  MailLog back;
  back.t.LoadFromFile(path);
  ASSERT_EQ(back.t.RowCount(), 4u);
  EXPECT_EQ(back.t.RowAt(2).AsStringView(back.subject), "plain\xC3\xBF");
  ASSERT_TRUE(back.t.Locate("Subject", std::string("plain\xC3\xBF")));
  // Undoing the one changed value and comparing the full text shows that no other row was
  // affected.
  back.t.Edit();
  back.subject.SetAsString("plain");
  back.t.Post();
  EXPECT_EQ(back.Text(), log.Text());
}

// References to characters XML does not allow still name those characters: the values
// hold them, and the file written from them loads to the same values.
TEST(KXDataPacketTest, EveryNumericCharacterReferenceIsRead) {
  TempDir dir;
  const std::string fields = "<FIELD attrname=\"Subject\" fieldtype=\"string\" WIDTH=\"256\"/>"
                             "<FIELD attrname=\"Body\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\"/>";
  struct Case {
    std::string ref, expect;
  } cases[] = {
      {"&#001;", "\x01"},
      {"&#027;[31m", "\x1B[31m"},
      {"&#0;", std::string("\0", 1)},
      {"&#x1f;&#x00001F;", "\x1F\x1F"},
      {"a&#8;b&#x0B;c&#12;", "a\x08" "b\x0B" "c\x0C"},
      {"&#9;&#10;&#13;&#092;", "\t\n\r\\"},
      {"&#xFFFE;&#xffff;", "\xEF\xBF\xBE\xEF\xBF\xBF"},
      {"&#xD800;", "\xED\xA0\x80"},
      {"&#233;&#x10000;", "\xC3\xA9\xF0\x90\x80\x80"},
      {"Ren\xE9&#7;", "Ren\xC3\xA9\x07"},  // in an old 8-bit value too
      {"&amp;#1;", "&#1;"},               // not a reference
  };
  // The empty declaration makes Packet use its default without an encoding, so the same references
  // are read once with a guessed and once with a declared charset. The case with a raw 0xE9 is
  // left out of the second pass, since that byte is not UTF-8.
  for (const char* decl : {"", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"}) {
    std::string rows;
    for (const auto& c : cases) {
      if (*decl && c.ref.find('\xE9') != std::string::npos) continue;  // an 8-bit byte in a UTF-8 file
      // The reference inside the comment must not become part of a value or make the load fail.
      rows += "<ROW Subject=\"" + c.ref + "\" Body=\"" + c.ref + "\"><!-- &#1; --></ROW>";
    }
    const std::string path = dir.File("Filter.xml");
    kxtest::WriteTextFile(path, Packet(fields, rows, decl));
    TKXDataSet t("t");
    auto& subject = t.AddField("Subject", TKXFieldType::String, 256);
    auto& body = t.AddField("Body", TKXFieldType::Memo);
    ASSERT_NO_THROW(t.LoadFromFile(path)) << decl;
    size_t row = 0;
    for (const auto& c : cases) {
      // Has to skip the same cases as the loop that built the rows. The separate row counter then
      // stays in step with the file, while an index over the cases would run one ahead after the
      // skipped one.
      if (*decl && c.ref.find('\xE9') != std::string::npos) continue;
      SCOPED_TRACE(c.ref);
      ASSERT_LT(row, t.RowCount());
      EXPECT_EQ(t.RowAt(row).AsStringView(subject), c.expect);
      EXPECT_EQ(t.RowAt(row).AsStringView(body), c.expect);
      ++row;
    }
    for (const TKXPacketFormat format : {TKXPacketFormat::Close, TKXPacketFormat::Explicit}) {
      const std::string copy = dir.File("Copy.xml");
      t.SaveToFile(copy, format);
      EXPECT_TRUE(XmlLintAccepts(copy));
      TKXDataSet back("back");
      back.AddField("Subject", TKXFieldType::String, 256);
      back.AddField("Body", TKXFieldType::Memo);
      back.LoadFromFile(copy);
      // The reloaded table has to write the very bytes it was read from. Comparing the Explicit
      // texts next shows that the values also match those of the first table, whichever format
      // carried them.
      EXPECT_EQ(kx::DataPacketToString(back, format), kx::ReadWholeFile(copy));
      EXPECT_EQ(kx::DataPacketToString(back, TKXPacketFormat::Explicit),
                kx::DataPacketToString(t, TKXPacketFormat::Explicit));
    }
  }
}

// A value far longer than the pieces the parser is given: the parser, which reads an
// unfinished token from its start again with every piece, must not be handed the token
// again piece after piece (the cost grew with the square of the length).
TEST(KXDataPacketTest, ALongValueIsReadInLinearWork) {
  const std::string unit = "a long memo &amp; &quot;text&quot; caf\xC3\xA9&#013;&#010;";
  const std::string decoded = "a long memo & \"text\" caf\xC3\xA9\r\n";
  std::string memo, expect;
  while (memo.size() < (size_t(24) << 20)) {
    memo += unit;
    expect += decoded;
  }
  const std::string data = Packet(
      "<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/><FIELD attrname=\"Body\" fieldtype=\"bin.hex\" "
      "SUBTYPE=\"Text\"/>",
      "<ROW Account=\"Work\"/><ROW Account=\"Long\" Body=\"" + memo + "\"/><ROW Account=\"Home\"/>");
  TKXDataSet t("t");
  auto& account = t.AddField("Account", TKXFieldType::String, 100);
  auto& body = t.AddField("Body", TKXFieldType::Memo);
  kx::TKXPacketLoadStats stats;
  kx::LoadDataPacketFromMemory(t, data, "mem", stats);
  ASSERT_EQ(t.RowCount(), 3u);
  EXPECT_EQ(t.RowAt(1).AsStringView(account), "Long");
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two texts of many
  // megabytes.
  EXPECT_TRUE(t.RowAt(1).AsStringView(body) == expect);
  EXPECT_GE(stats.parsed, data.size());
  // The bound is twice the input, whatever its length. For scale: with pieces of 64 KiB, 24 MiB
  // make 384 pieces, and starting the token again with each of them would hand over about 192
  // times the size.
  EXPECT_LE(stats.reparsed, 2 * data.size()) << "handed again: " << stats.reparsed << " of " << data.size();
}

// The parser keeps every open element: elements nested beyond what any data packet needs
// make the load fail instead of taking memory many times the file's size.
TEST(KXDataPacketTest, DeepNestingIsRefused) {
  const std::string fields = "<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/>";
  auto nested = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "<x>";
    for (size_t i = 0; i < depth; ++i) s += "</x>";
    return s;
  };
  TKXDataSet t("t");
  auto& account = t.AddField("Account", TKXFieldType::String, 100);
  // Unknown elements a few hundred levels deep are still ignored.
  kx::LoadDataPacketFromMemory(t, Packet(fields, "<ROW Account=\"Work\">" + nested(200) + "</ROW>"), "mem");
  EXPECT_EQ(account.AsString(), "Work");

  std::string deepField = "<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/>";
  // Each round opens two elements and closes neither, so 100000 are open at the end. Packet then
  // adds end tags that do not match, which means the depth limit has to strike before the parser
  // gets that far; otherwise the error would speak of something else.
  for (int i = 0; i < 50000; ++i) deepField += "<FIELD attrname=\"N\" fieldtype=\"nested\"><FIELDS>";
  // The nesting sits in three places: inside a row, between the rows, and in the field
  // definitions. A limit kept in one of these branches alone would let the others through.
  const std::string damaged[] = {
      Packet(fields, "<ROW Account=\"Deep\">" + nested(100000) + "</ROW>"),
      Packet(fields, "<ROW Account=\"Deep\"/>" + nested(100000)),
      Packet(deepField, ""),
  };
  for (const std::string& data : damaged) {
    try {
      kx::LoadDataPacketFromMemory(t, data, "deep.xml");
      ADD_FAILURE() << "loaded";
    } catch (const EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("nested more than"), std::string::npos) << e.what();
    }
    EXPECT_EQ(account.AsString(), "Work");
  }
  TKXDataSet generic("generic");
  // Reading the definitions without loading rows is another way into the parser and needs the same
  // limit.
  EXPECT_THROW(kx::DefineFieldsFromDataPacketMemory(generic, damaged[2], "deep.xml"), EDatabaseError);
}

// The file stands for one written before a column was added. The load is refused instead of
// leaving the new column null, and the message names the column and the path. The table was not
// open before, so it has to be closed afterwards too, and the file keeps its bytes.
TEST(KXDataPacketTest, AMissingFieldIsNamedInTheError) {
  TempDir dir;
  const std::string path = dir.File("MailAccounts.xml");
  const std::string old = Packet(
      "<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/><FIELD attrname=\"SMTPPort\" fieldtype=\"i4\"/>",
      "<ROW Account=\"Work\" SMTPPort=\"25\"/>");
  kxtest::WriteTextFile(path, old);
  TKXDataSet t("cdsAccount");
  t.AddField("Account", TKXFieldType::String, 100);
  t.AddField("SMTPPort", TKXFieldType::Integer);
  t.AddField("POPSSL", TKXFieldType::Boolean);
  try {
    t.LoadFromFile(path);
    FAIL() << "loaded";
  } catch (const EDatabaseError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("POPSSL"), std::string::npos) << text;
    EXPECT_NE(text.find(path), std::string::npos) << text;
  }
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(kx::ReadWholeFile(path), old);
}

// The loader matches column names without regard to case: the file defines "account" and fills
// Account. The width in the file wins for a stored column, so POP3Pwd goes from 128 to 64. An
// internal column keeps its own width of 100 and stays null even though the file offers a width
// and a value.
TEST(KXDataPacketTest, UnknownPartsAreIgnoredAndWidthsComeFromTheFile) {
  TKXDataSet t("cdsAccount");
  auto& account = t.AddField("Account", TKXFieldType::String, 100);
  auto& pwd = t.AddField("POP3Pwd", TKXFieldType::String, 128);
  auto& temp = t.AddField("POP3TempPwd", TKXFieldType::String, 100, TKXFieldKind::Internal);
  const std::string data = Packet(
      "<FIELD attrname=\"account\" fieldtype=\"string\" WIDTH=\"100\"/>"
      "<FIELD attrname=\"POP3Pwd\" fieldtype=\"string\" WIDTH=\"64\" required=\"true\"/>"
      "<FIELD attrname=\"Obsolete\" fieldtype=\"i4\"/><FIELD attrname=\"POP3TempPwd\" fieldtype=\"string\" WIDTH=\"9\"/>",
      "<ROW account=\"Work\" POP3Pwd=\"x\" Obsolete=\"7\" POP3TempPwd=\"leak\" RowState=\"4\"><Junk a=\"1\"/></ROW>");
  std::string withParams = data;
  withParams.replace(withParams.find("<PARAMS/>"), 9, "<PARAMS LCID=\"1033\" Whatever=\"x\"><More/></PARAMS>");
  kx::LoadDataPacketFromMemory(t, withParams, "mem");
  EXPECT_EQ(account.AsString(), "Work");
  EXPECT_EQ(pwd.AsString(), "x");
  EXPECT_TRUE(temp.IsNull());  // internal values in a file are not taken
  EXPECT_EQ(pwd.Size(), 64);
  EXPECT_EQ(temp.Size(), 100);
}

// A load that fails has to leave the open table as if it had not been tried: same rows, same
// cursor, still active. That requires reading the whole file before the table is touched, because
// some cases, such as the cut end tag or the extra element after the root, go wrong after good
// rows.
TEST(KXDataPacketTest, DamagedFilesLeaveTableAndDiskUntouched) {
  TempDir dir;
  TKXDataSet t("cdsSummary");
  auto& account = t.AddField("Account", TKXFieldType::String, 100);
  t.AddField("Spam", TKXFieldType::Integer);
  t.AddIndex("AccountX", {"Account"}, kxixUnique | kxixCaseInsensitive);
  t.SetIndexName("AccountX");
  const std::string fields =
      "<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/><FIELD attrname=\"Spam\" fieldtype=\"i4\"/>";
  const std::string good = Packet(fields, "<ROW Account=\"Work\" Spam=\"3\"/><ROW Account=\"Home\" Spam=\"4\"/>");
  kx::LoadDataPacketFromMemory(t, good, "good");
  // In AccountX order Home comes before Work, so this moves the cursor to the second row. The loop
  // below can then notice a load that resets the position.
  ASSERT_TRUE(t.Locate("Account", "Work"));
  const std::string before = kx::DataPacketToString(t, TKXPacketFormat::Explicit);

  // Some cases are well-formed XML with content the table refuses: Work and WORK collide in the
  // case-insensitive unique index, the Spam column is absent, or rows come before the definitions.
  // The one that defines Spam twice does so in another case, since names are compared without it.
  const std::string damaged[] = {
      "",
      "not xml at all",
      good.substr(0, 20),
      good.substr(0, good.size() / 2),
      good.substr(0, good.size() - 3),
      "<?xml version=\"1.0\"?><ROOT/>",
      "<?xml version=\"1.0\"?><!DOCTYPE DATAPACKET [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
      "<DATAPACKET Version=\"2.0\"/>",
      Packet("<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/>", ""),
      Packet(fields, "<ROW Account=\"Work\" Spam=\"many\"/>"),
      Packet(fields, "<ROW Account=\"Work\"/><ROW Account=\"WORK\"/>"),
      "<DATAPACKET Version=\"2.0\"><ROWDATA/><METADATA><FIELDS>" + fields + "</FIELDS></METADATA></DATAPACKET>",
      "<DATAPACKET Version=\"2.0\"/>",
      Packet("<FIELD attrname=\"Account\" fieldtype=\"nested\"/><FIELD attrname=\"Spam\" fieldtype=\"i4\"/>", ""),
      Packet(fields, "<ROW Account=\"\xFF\"/>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"),
      good + "<extra/>",
      Packet(fields + "<FIELD attrname=\"spam\" fieldtype=\"i4\"/>", ""),
      Packet("<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"-1\"/>", ""),
      Packet(fields, "<ROW Account=\"&#x110000;\"/>"),  // a number that names no character
      Packet(fields, "<ROW Account=\"&#1\"/>"),
  };
  const std::string path = dir.File("Summary.xml");
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes.substr(0, 120));
    kxtest::WriteTextFile(path, bytes);
    try {
      t.LoadFromFile(path);
      ADD_FAILURE() << "loaded";
    } catch (const EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    EXPECT_EQ(kx::ReadWholeFile(path), bytes);
    EXPECT_TRUE(t.Active());
    EXPECT_EQ(account.AsString(), "Work");
    EXPECT_EQ(kx::DataPacketToString(t, TKXPacketFormat::Explicit), before);
  }
  EXPECT_THROW(t.LoadFromFile(dir.File("missing.xml")), EDatabaseError);
}

// Files usually come in index order and are then taken as they are; any other order is
// sorted. Either way equal keys keep their file order and a unique index refuses a twin.
TEST(KXDataPacketTest, LoadedRowsFollowTheIndexWhateverTheFileOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> rows;  // Account, Spam in file order
    std::string byAccount;                          // Accounts in AccountX order; empty: refused
    std::string bySpam;                             // Spam and account in SpamX order
  };
  const Case cases[] = {
      {"in order", {{"a", 1}, {"B", 2}, {"c", 3}}, "aBc", "1a2B3c"},
      {"reversed", {{"c", 3}, {"B", 2}, {"a", 1}}, "aBc", "1a2B3c"},
      {"one out of place", {{"a", 1}, {"c", 3}, {"B", 2}, {"d", 4}}, "aBcd", "1a2B3c4d"},
      {"twin in order", {{"a", 1}, {"B", 2}, {"b", 3}}, "", ""},
      {"twin out of order", {{"b", 3}, {"a", 1}, {"B", 2}}, "", ""},
      {"equal spam in order", {{"a", 1}, {"b", 5}, {"c", 5}, {"d", 7}}, "abcd", "1a5b5c7d"},
      {"equal spam out of order", {{"d", 7}, {"c", 5}, {"a", 1}, {"b", 5}}, "abcd", "1a5c5b7d"},
  };
  const std::string fields =
      "<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"20\"/><FIELD attrname=\"Spam\" fieldtype=\"i4\"/>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TKXDataSet t("cdsSummary");
    TKXField& account = t.AddField("Account", TKXFieldType::String, 20);
    TKXField& spam = t.AddField("Spam", TKXFieldType::Integer);
    t.AddIndex("AccountX", {"Account"}, kxixUnique | kxixCaseInsensitive);
    t.AddIndex("SpamX", {"Spam"});
    std::string rows;
    for (const auto& [name, value] : c.rows)
      rows += "<ROW Account=\"" + name + "\" Spam=\"" + std::to_string(value) + "\"/>";
    if (c.byAccount.empty()) {
      // B and b are the same key for the case-insensitive unique index, so both twin cases fail,
      // whether the file is already in order or has to be sorted.
      EXPECT_THROW(kx::LoadDataPacketFromMemory(t, Packet(fields, rows), "mem"), EDatabaseError);
      continue;
    }
    kx::LoadDataPacketFromMemory(t, Packet(fields, rows), "mem");
    std::string byAccount, bySpam;
    t.SetIndexName("AccountX");
    for (size_t i = 0; i < t.RowCount(); ++i) byAccount += t.RowAt(i).AsString(account.Index());
    t.SetIndexName("SpamX");
    for (size_t i = 0; i < t.RowCount(); ++i)
      bySpam += std::to_string(t.RowAt(i).AsInteger(spam.Index())) + t.RowAt(i).AsString(account.Index());
    EXPECT_EQ(byAccount, c.byAccount);
    EXPECT_EQ(bySpam, c.bySpam);
  }
}

// Loaded rows and their texts share the row set's memory blocks; editing, deleting, copying
// and emptying them must each keep or free exactly what it should (the sanitizer build
// sees any slip).
TEST(KXDataPacketTest, LoadedRowsCanBeEditedDeletedCopiedAndEmptied) {
  const std::string fields =
      "<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/><FIELD attrname=\"Spam\" fieldtype=\"i4\"/>";
  std::string rows;
  for (int i = 0; i < 50; ++i)
    rows += "<ROW Account=\"account number " + std::to_string(100 + i) + "\" Spam=\"" + std::to_string(i) + "\"/>";
  TKXDataSet t("cdsSummary");
  TKXField& account = t.AddField("Account", TKXFieldType::String, 100);
  TKXField& spam = t.AddField("Spam", TKXFieldType::Integer);
  t.AddIndex("AccountX", {"Account"}, kxixUnique | kxixCaseInsensitive);
  t.SetIndexName("AccountX");
  kx::LoadDataPacketFromMemory(t, Packet(fields, rows), "mem");

  ASSERT_TRUE(t.Locate("Account", "account number 110"));
  t.Edit();
  account.SetAsString("an account renamed to a longer name");
  t.Post();
  ASSERT_TRUE(t.Locate("Account", "account number 111"));
  t.Edit();
  account.SetAsString("short");
  t.Cancel();
  ASSERT_TRUE(t.Locate("Account", "account number 112"));
  t.Delete();
  // The save point comes after the edits, so restoring it brings back the renamed row and not the
  // deleted one. Of the 49 rows 25 have an odd Spam, which leaves 24 after DeleteWhere and 49
  // again after Restore.
  const TKXSavePoint saved = t.SavePoint();
  t.DeleteWhere([&](const TKXRowView& row) { return row.AsInteger(spam.Index()) % 2 == 1; });
  EXPECT_EQ(t.RowCount(), 24u);
  t.Restore(saved);
  EXPECT_EQ(t.RowCount(), 49u);
  EXPECT_TRUE(t.Locate("Account", "an account renamed to a longer name"));
  EXPECT_EQ(spam.AsInteger(), 10);
  EXPECT_TRUE(t.Locate("Account", "account number 111"));
  EXPECT_FALSE(t.Locate("Account", "account number 112"));
  // Emptying gives up the loaded rows. The row appended next and the second load show that the
  // table goes on working with new memory afterwards.
  t.EmptyDataSet();
  t.Append();
  account.SetAsString("a fresh account after emptying");
  t.Post();
  EXPECT_EQ(t.RowCount(), 1u);
  kx::LoadDataPacketFromMemory(t, Packet(fields, rows), "mem");
  EXPECT_EQ(t.RowCount(), 50u);
  EXPECT_EQ(t.RowAt(0).AsString(account.Index()), "account number 100");
}

// The filter store: three levels of nested rows.
struct FilterStore {
  // As in MailLog, the declaration order matters: a nested data set exists once AddNestedField on
  // its parent has run, and the fields after it are created in it. The constructor adds indexes
  // but does not open the table, so a user calls CreateDataSet for an empty one or loads a file.
  TKXDataSet filter{"cdsFilter"};
  TKXField& usage = filter.AddField("UsageOrder", TKXFieldType::Integer);
  TKXField& name = filter.AddField("Name", TKXFieldType::String, 30);
  TKXDataSet& conditions = filter.AddNestedField("Filter");
  TKXField& index = conditions.AddField("Index", TKXFieldType::Integer, 0, TKXFieldKind::Internal);
  TKXField& type = conditions.AddField("Type", TKXFieldType::SmallInt);
  TKXDataSet& words = conditions.AddNestedField("Condition");
  TKXField& word = words.AddField("Condition", TKXFieldType::String, 100);
  TKXField& value = words.AddField("Value", TKXFieldType::SmallInt);
  TKXDataSet& options = filter.AddNestedField("Option");
  TKXField& option = options.AddField("Option", TKXFieldType::String, 30);
  TKXField& optionValue = options.AddField("Value", TKXFieldType::SmallInt);
  FilterStore() {
    filter.AddIndex("cdsFilterNameX", {"Name"}, kxixUnique | kxixCaseInsensitive);
    filter.AddIndex("cdsFilterUsageOrderX", {"UsageOrder"}, kxixUnique);
    filter.SetIndexName("cdsFilterUsageOrderX");
  }
};

// Filters are appended with UsageOrder 2 before 1, while the index sorts the other way, so the
// reading side finds "Filter <1>" first. Filter f gets f conditions of two words each. A nested
// row is posted before the row that holds it: words, then the condition, then the filter.
TEST(KXDataPacketTest, NestedTablesRoundTrip) {
  TempDir dir;
  FilterStore a;
  a.filter.CreateDataSet();
  for (int f = 2; f >= 1; --f) {
    a.filter.Append();
    a.usage.SetAsInteger(f);
    a.name.SetAsString("Filter <" + std::to_string(f) + ">");
    for (int c = 0; c < f; ++c) {
      a.conditions.Append();
      a.type.SetAsInteger(c);
      a.index.SetAsInteger(c);
      for (const char* w : {"FREE", "it's \"cheap\""}) {
        a.words.Append();
        a.word.SetAsString(w);
        a.words.Post();
      }
      a.conditions.Post();
    }
    a.options.Append();
    a.option.SetAsString("FilterAutoDelete");
    a.optionValue.SetAsInteger(1);
    a.options.Post();
    a.filter.Post();
  }
  a.filter.Append();  // a filter without conditions or options
  a.usage.SetAsInteger(3);
  a.name.SetAsString("Empty");
  a.filter.Post();
  const std::string path = dir.File("Filter.xml");
  a.filter.SaveToFile(path, TKXPacketFormat::Explicit);
  EXPECT_TRUE(XmlLintAccepts(path));
  const std::string text = kx::ReadWholeFile(path);
  // Type is the first column of the nested definition although Index was added before it, because
  // Index is internal and is left out.
  EXPECT_NE(text.find("<FIELD attrname=\"Filter\" fieldtype=\"nested\"><FIELDS><FIELD attrname=\"Type\""),
            std::string::npos);
  EXPECT_NE(text.find("<Filter><ROW Type=\"0\"><Condition><ROW Condition=\"FREE\"/>"), std::string::npos);

  FilterStore b;
  b.filter.LoadFromFile(path);
  EXPECT_EQ(kx::DataPacketToString(b.filter, TKXPacketFormat::Explicit), text);
  b.filter.First();
  EXPECT_EQ(b.name.AsString(), "Filter <1>");
  b.filter.Next();
  EXPECT_EQ(b.conditions.RecordCount(), 2u);
  b.conditions.Last();
  EXPECT_TRUE(b.index.IsNull());  // internal: not in the file
  EXPECT_EQ(b.words.RecordCount(), 2u);
  b.words.Last();
  EXPECT_EQ(b.word.AsString(), "it's \"cheap\"");
  // The third filter was saved without nested rows. Its conditions have to read as empty and not
  // show those of the filter visited before.
  b.filter.Next();
  EXPECT_TRUE(b.conditions.IsEmpty());

  // The probe's way: a table built from the file's own fields writes the same file.
  TKXDataSet generic("generic");
  kx::DefineFieldsFromDataPacket(generic, path);
  // This table has neither indexes nor internal columns. It still writes the same text because it
  // takes the rows in file order.
  generic.LoadFromFile(path);
  EXPECT_EQ(kx::DataPacketToString(generic, TKXPacketFormat::Explicit), text);
  TKXDataSet strange("strange");
  EXPECT_THROW(kx::DefineFieldsFromDataPacketMemory(strange, Packet("<FIELD attrname=\"X\" fieldtype=\"ui8\"/>", ""),
                                                    "mem"),
               EDatabaseError);
  // Field names become XML names of the rows: anything else is refused both ways.
  TKXDataSet odd("odd");
  EXPECT_THROW(kx::DefineFieldsFromDataPacketMemory(
                   odd, Packet("<FIELD attrname=\"a&#010;b\" fieldtype=\"i4\"/>", ""), "mem"),
               EDatabaseError);
  // The data set itself accepts a name with a blank. The writer is the one to refuse it, since a
  // blank would end the attribute name in a row.
  odd.AddField("two words", TKXFieldType::Integer);
  odd.CreateDataSet();
  EXPECT_THROW(kx::DataPacketToString(odd, TKXPacketFormat::Explicit), EDatabaseError);
}

// The rows get 1, 2 and 3. After 3 is deleted, the highest number in the file is 2, so the next
// number can only be 4 if the counter is saved along with the rows.
TEST(KXDataPacketTest, AutoIncNumbersAreNeverReused) {
  TempDir dir;
  const std::string path = dir.File("MailLog.xml");
  {
    MailLog log;
    for (const char* s : {"a", "b", "c"}) log.Add(s);
    log.t.Last();
    log.t.Delete();  // number 3 is gone, but was handed out
    log.t.SaveToFile(path, TKXPacketFormat::Explicit);
  }
  MailLog log;
  log.t.LoadFromFile(path);
  log.Add("d");
  EXPECT_EQ(log.id.AsInteger(), 4);
  // A file without the counter (or with a lower one) still never repeats an existing number.
  const std::string old = Packet("<FIELD attrname=\"MailID\" fieldtype=\"i4\" SUBTYPE=\"Autoinc\"/>",
                                 "<ROW MailID=\"7\"/><ROW MailID=\"2\"/>");
  TKXDataSet t("t");
  auto& id = t.AddField("MailID", TKXFieldType::AutoInc);
  // With no counter in the file the highest number found decides, not the last one: the rows hold
  // 7 and then 2, and the next row gets 8.
  kx::LoadDataPacketFromMemory(t, old, "mem");
  t.Append();
  t.Post();
  EXPECT_EQ(id.AsInteger(), 8);
}

// Big files are parsed in pieces by several parsers; the rows must be those one parser finds.
TEST(KXDataPacketTest, BigFilesLoadTheSameInPieces) {
  TempDir dir;
  MailLog log;
  std::mt19937 rng(7);
  for (int i = 0; i < 30000; ++i) {
    std::string junk(rng() % 200, '\0');
    for (char& c : junk) c = static_cast<char>(rng() % 256);
    log.t.Append();
    log.subject.SetAsString("row " + std::to_string(i));
    // Each body starts with text that looks like a row, followed by random bytes. A search for row
    // borders in the file must not be misled by values; the writer escapes the opening bracket.
    log.body.SetAsString("<ROW " + junk);
    log.t.Post();
  }
  const std::string expected = log.Text();
  const std::string path = dir.File("MailLog.xml");
  log.t.SaveToFile(path, TKXPacketFormat::Close);
  const std::string text = kx::ReadWholeFile(path);
  // Asserts more than 5 MiB, so that a change to the rows above cannot quietly shrink the file
  // below the size this test is meant for.
  ASSERT_GT(text.size(), size_t(5) << 20);
  {
    MailLog back;
    back.t.LoadFromFile(path);
    EXPECT_EQ(back.Text(), expected);
    MailLog mem;
    kx::LoadDataPacketFromMemory(mem.t, text, "mem");
    EXPECT_EQ(mem.Text(), expected);
  }
  // Comments with row-like markup between the rows: pieces cut inside them do not parse on
  // their own, and the file is read again in one go.
  std::string commented;
  // Copies the text up to the next row start and inserts a comment there. The opening bracket is
  // then added by hand and the search goes on one byte further; starting at the bracket itself
  // would find the same row again without end. Values do not match, as their brackets are escaped.
  for (size_t at = 0;;) {
    const size_t row = text.find("<ROW ", at);
    commented += text.substr(at, row == std::string::npos ? std::string::npos : row - at);
    if (row == std::string::npos) break;
    commented += "<!-- <ROW MailID=\"0\"/> -->";
    at = row + 1;
    commented += '<';
  }
  kxtest::WriteTextFile(path, commented);
  {
    MailLog back;
    back.t.LoadFromFile(path);
    EXPECT_EQ(back.Text(), expected);
  }
  // A bad value deep inside is reported with its row, and the table keeps its rows.
  std::string bad = text;
  const std::string row = "Subject=\"row 20000\"";
  // These rows never set Priority, so the added attribute is the only one of that name. A second
  // one would be an XML error and not the bad value this part needs. The texts count from 0 and
  // the message counts rows from 1, hence row 20001.
  bad.replace(bad.find(row), row.size(), row + " Priority=\"x\"");
  kxtest::WriteTextFile(path, bad);
  MailLog back;
  back.Add("kept");
  try {
    back.t.LoadFromFile(path);
    ADD_FAILURE() << "loaded";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("\"Priority\" in row 20001"), std::string::npos) << e.what();
  }
  EXPECT_EQ(back.t.RowCount(), 1u);
  EXPECT_EQ(back.subject.AsString(), "kept");
}

// Close writes the table to the file set by SetFileName, readable and writable by the owner alone.
// Loading it again works on the same object, as the fields survive the closing.
TEST(KXDataPacketTest, ClosingWritesTheFileInTheCloseForm) {
  TempDir dir;
  const std::string path = dir.File("History.xml");
  MailLog log;
  log.t.SetFileName(path);
  log.Add("caf\xC3\xA9");
  log.t.Close();
  const std::string text = kx::ReadWholeFile(path);
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" standalone=\"yes\"?>", 0), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(XmlLintAccepts(path));
  log.t.LoadFromFile(path);
  EXPECT_EQ(log.subject.AsString(), "caf\xC3\xA9");
  // A table that cannot be written stays open.
  log.t.SetFileName(dir.File("no/such/folder/History.xml"));
  // The folder does not exist, so the write fails. Close has to pass the error on and leave the
  // table open, because its rows exist nowhere else at that point.
  EXPECT_ANY_THROW(log.t.Close());
  EXPECT_TRUE(log.t.Active());
}

// letterbell-probe packet roundtrip: a file built from its own fields comes back the same.
TEST(KXDataPacketTest, ProbeRoundTripsAFile) {
  TempDir dir;
  const std::string probe = LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe";
  FilterStore store;
  store.filter.CreateDataSet();
  store.filter.Append();
  store.usage.SetAsInteger(1);
  store.name.SetAsString("a\x01<b>");
  store.conditions.Append();
  store.type.SetAsInteger(2);
  store.conditions.Post();
  store.filter.Post();
  const std::string in = dir.File("Filter.xml");
  const std::string out = dir.File("Copy.xml");
  store.filter.SaveToFile(in, TKXPacketFormat::Explicit);
  const auto ok = kxtest::RunCommand({probe, "packet", "roundtrip", in, out});
  EXPECT_EQ(ok.ExitCode, 0) << ok.Errors;
  EXPECT_EQ(kx::ReadWholeFile(out), kx::ReadWholeFile(in));
  kxtest::WriteTextFile(in, "<DATAPACKET Version=\"2.0\"><METADATA>");
  // The input breaks off inside METADATA. The failure has to show in the exit code and the error
  // output, and no output file may appear.
  const auto bad = kxtest::RunCommand({probe, "packet", "roundtrip", in, dir.File("never.xml")});
  EXPECT_EQ(bad.ExitCode, 1);
  EXPECT_NE(bad.Errors.find("EDatabaseError: Cannot read data file"), std::string::npos) << bad.Errors;
  EXPECT_FALSE(kx::FileExists(dir.File("never.xml")));
}

}  // namespace

// The reported place is a byte offset into the input. In the case of the unknown root, the
// declaration takes 21 bytes and the line end one, so the offset is 22. A bad value is placed at
// the start of its row and not at the attribute, while broken syntax is placed at the character
// where the parser stopped.
TEST(KXDataPacketTest, ReadErrorsShowTheTextAroundTheirPlace) {
  const std::string fields =
      "<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/><FIELD attrname=\"Spam\" fieldtype=\"i4\"/>";
  const std::string manyRows = [] {
    std::string rows;
    for (int i = 0; i < 200; ++i) rows += "<ROW Account=\"a" + std::to_string(i) + "\" Spam=\"1\"/>";
    return rows;
  }();
  struct Case {
    const char* name;
    std::string data;
    std::string at;  // the place is where this text starts
  } cases[] = {
      {"value that is no number", Packet(fields, "<ROW Account=\"Work\" Spam=\"many\"/>"), "<ROW Account=\"Work\""},
      {"value deep in a long file", Packet(fields, manyRows + "<ROW Account=\"x\" Spam=\"1.5\"/>" + manyRows),
       "<ROW Account=\"x\""},
      {"attribute without quotes", Packet(fields, "<ROW Account=\"Work\" Spam=3/>"), "3/>"},
      {"unknown root", "<?xml version=\"1.0\"?>\n<ROOT/>", "<ROOT/>"},
      // (the parser reports a declaration once it has read the declaration's name)
      {"document type", "<?xml version=\"1.0\"?><!DOCTYPE x><DATAPACKET/>", "><DATAPACKET"},
      {"field defined twice", Packet(fields + "<FIELD attrname=\"spam\" fieldtype=\"i4\"/>", ""),
       "<FIELD attrname=\"spam\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the first occurrence, so the text in at has to be unique in the data up to the
    // expected place.
    const size_t expected = c.data.find(c.at);
    ASSERT_NE(expected, std::string::npos);
    TKXDataSet t("cdsSummary");
    t.AddField("Account", TKXFieldType::String, 100);
    t.AddField("Spam", TKXFieldType::Integer);
    try {
      kx::LoadDataPacketFromMemory(t, c.data, "Summary.xml");
      ADD_FAILURE() << "loaded";
    } catch (const EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("Summary.xml"), std::string::npos) << e.what();
      EXPECT_EQ(e.Position(), expected) << e.what();
      // The excerpt is compared with the one ShownInput makes from the same data and offset, which
      // ties it to the position checked just before.
      EXPECT_EQ(e.Input(), ShownInput(c.data, expected)) << e.what();
    }
  }

  // Read from a file, the place is the same, with the file's own bytes around it.
  TempDir dir;
  const std::string path = dir.File("Summary.xml");
  // The bad row follows 200 good ones, so the offset has to count the bytes of the whole file and
  // not start again somewhere on the way.
  const std::string bad = Packet(fields, manyRows + "<ROW Account=\"x\" Spam=\"1.5\"/>");
  kxtest::WriteTextFile(path, bad);
  TKXDataSet t("cdsSummary");
  t.AddField("Account", TKXFieldType::String, 100);
  t.AddField("Spam", TKXFieldType::Integer);
  try {
    t.LoadFromFile(path);
    ADD_FAILURE() << "loaded";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Position(), bad.find("<ROW Account=\"x\""));
    EXPECT_NE(e.Input().find("Spam=\"1.5\""), std::string::npos) << e.Input();
    EXPECT_NE(ExceptionLine(e).find("(at offset "), std::string::npos) << ExceptionLine(e);
  }
}
