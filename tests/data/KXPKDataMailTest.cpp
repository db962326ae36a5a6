/*
 * Runs the TdmMail store against real files in a temporary folder and checks what ends up on disk,
 * in the tables and in the current account record. Constructing a store loads or creates its six
 * files in a fixed order, and destroying it writes them again, so many tests open, change, destroy
 * and reopen a store to see one full cycle. The fixture collects the error lines a store reports.
 * Process-wide state (the program-ending flag, the message boxes shown, the logon prompt, the pass
 * phrase and the CurrentAccount pointer) is shared by the tests and put back around each one.
 * Later tests depend on that, because a store writes nothing while the ending flag is set.
 */
#include "data/KXPKDataMail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/KXTestSupport.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataFile.h"
#include "lib/KXLibLBSecurity.h"
#include "platform/KXDataPacket.h"
#include "platform/KXDateTime.h"
#include "platform/KXFileUtil.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXMessageBox.h"

namespace {

using kxtest::ReadTextFile;
using kxtest::WriteTextFile;

// The sequence matters: it is the order in which a store loads its files.
// DamagedFileStopsTheLoadInOrder compares positions in this array, and it relies on the account
// file being at index 0.
const char* const kFiles[] = {"MailAccounts.xml", "Options.xml", "OptionsEx.xml",
                              "History.xml",      "Summary.xml", "MailLog.xml"};

// Lets an outside parser judge the file, so a mistake shared by the store's own reader and writer
// would still show. The xmllint program must be installed where the tests run.
bool XmlLintAccepts(const std::string& path) {
  return kxtest::RunCommand({"xmllint", "--noout", path}).ExitCode == 0;
}

// Counts by searching again one character after each hit. Callers look for "<ROW " with the
// trailing space, which keeps the enclosing "<ROWDATA>" element out of the count, so an empty
// table gives 0.
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The search is pinned to position 0, so this is a starts-with test that does not scan the text.
// The declaration with an encoding marks a file written while the store runs: on creation, upgrade
// or widening.
bool ExplicitForm(const std::string& text) {
  return text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>", 0) == 0;
}
// The form written when the tables close. It has no encoding attribute, so no text can pass both
// this test and ExplicitForm, and a test can tell which of the two writes came last.
bool CloseForm(const std::string& text) { return text.rfind("<?xml version=\"1.0\" standalone=\"yes\"?>", 0) == 0; }

// A snapshot for proving that a file was not written. Equal bytes alone would miss a file replaced
// by an identical copy; the inode number changes in that case.
struct FileState {
  bool exists = false;
  ino_t inode = 0;
  std::string bytes;
};

// A path that cannot be examined gives the default state: inode 0 and no bytes. Two snapshots of a
// missing file therefore compare equal.
FileState StateOf(const std::string& path) {
  FileState s;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    s.exists = true;
    s.inode = st.st_ino;
    s.bytes = ReadTextFile(path);
  }
  return s;
}

// The FIELD lines of an account file of the layout before the TLS flags (the stored ones
// among fields 1 to 23), with password fields of the given width.
std::string OldAccountFields(int passwordWidth) {
  const std::string w = std::to_string(passwordWidth);
  // Four of the first 23 fields (the two session passwords and the two run marks) live in memory
  // only and never reach a file, which leaves the 19 listed here.
  return "<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/>"
         "<FIELD attrname=\"Email\" fieldtype=\"string\" WIDTH=\"256\"/>"
         "<FIELD attrname=\"POP3\" fieldtype=\"string\" WIDTH=\"100\"/>"
         "<FIELD attrname=\"SMTP\" fieldtype=\"string\" WIDTH=\"100\"/>"
         "<FIELD attrname=\"POP3UserName\" fieldtype=\"string\" WIDTH=\"100\"/>"
         "<FIELD attrname=\"POP3Pwd\" fieldtype=\"string\" WIDTH=\"" + w + "\"/>"
         "<FIELD attrname=\"POP3RememberPwd\" fieldtype=\"boolean\"/>"
         "<FIELD attrname=\"POP3Port\" fieldtype=\"i4\"/>"
         "<FIELD attrname=\"IncomingProtocol\" fieldtype=\"i2\"/>"
         "<FIELD attrname=\"SMTPUserName\" fieldtype=\"string\" WIDTH=\"100\"/>"
         "<FIELD attrname=\"SMTPPwd\" fieldtype=\"string\" WIDTH=\"" + w + "\"/>"
         "<FIELD attrname=\"SMTPRememberPwd\" fieldtype=\"boolean\"/>"
         "<FIELD attrname=\"SMTPAuthRequired\" fieldtype=\"boolean\"/>"
         "<FIELD attrname=\"SMTPUseNewSMTPLogonInfo\" fieldtype=\"boolean\"/>"
         "<FIELD attrname=\"SMTPPort\" fieldtype=\"i4\"/>"
         "<FIELD attrname=\"ManageMail\" fieldtype=\"boolean\"/>"
         "<FIELD attrname=\"IMAPPollAllFolders\" fieldtype=\"boolean\"/>"
         "<FIELD attrname=\"IMAPRootFolder\" fieldtype=\"string\" WIDTH=\"50\"/>"
         "<FIELD attrname=\"AutoProcess\" fieldtype=\"boolean\"/>";
}

// Joins the parts without escaping anything, so field and row texts must already be XML, with
// "&lt;" for a less-than sign. This also lets tests put in raw 8-bit bytes or values that do not
// parse.
std::string Packet(const std::string& declaration, const std::string& fields, const std::string& rows) {
  return declaration + "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>" + fields +
         "</FIELDS><PARAMS/></METADATA><ROWDATA>" + rows + "</ROWDATA></DATAPACKET>";
}

// Since no encoding is declared, the loader has to work out the text form by itself. Tests use
// this with single 8-bit bytes such as \xE9, which must come out as the UTF-8 pair \xC3\xA9.
const std::string kCloseDecl = "<?xml version=\"1.0\" standalone=\"yes\"?>";

// The password is placed in the row as given, so callers pass sealed text or nothing. The extra
// text lands inside the tag after the last attribute and must begin with a space; the widening
// tests use it to add the two TLS flags.
std::string OldAccountRow(const std::string& name, const std::string& pwd, const std::string& extra = "") {
  return "<ROW Account=\"" + name + "\" Email=\"me@example.org\" POP3=\"pop.example.org\" SMTP=\"smtp.example.org\" "
         "POP3UserName=\"me\" POP3Pwd=\"" + pwd + "\" POP3RememberPwd=\"TRUE\" POP3Port=\"110\" "
         "IncomingProtocol=\"0\" SMTPUserName=\"\" SMTPPwd=\"\" SMTPRememberPwd=\"TRUE\" SMTPAuthRequired=\"FALSE\" "
         "SMTPUseNewSMTPLogonInfo=\"FALSE\" SMTPPort=\"25\" ManageMail=\"TRUE\" IMAPPollAllFolders=\"FALSE\" "
         "IMAPRootFolder=\"\" AutoProcess=\"TRUE\"" + extra + "/>";
}

// Gives each test its own folder and clean process-wide state. Stores are locals of the test
// bodies, so they are destroyed, and have written their files, before TearDown runs and before the
// folder and error list go away.
class KXPKDataMailTest : public testing::Test {
 protected:
  void SetUp() override {
    kx::desktop::SetTestMode(true);
    TKXMessageBox::ClearShown();
    kx::SetProgramEnding(false);
    // Passwords sealed by one step of a test are opened by a later one, so all of them need the
    // same pass phrase.
    TKXLibLBSecurity::SetPassPhrase(TKXLibLBSecurity::DefaultPassPhrase());
    errors_.clear();
  }
  void TearDown() override {
    kx::SetProgramEnding(false);
    // The prompt and the account record that tests install are locals of the test body. Both
    // pointers are cleared here so that the next test does not reach objects that no longer exist.
    TKXLogonPrompt::SetInstance(nullptr);
    CurrentAccount = nullptr;
  }

  std::string Path(const std::string& name) const { return dir_.File(name); }

  // The callback holds the fixture's address, so the store must not outlive the fixture. When a
  // file is unreadable the constructor throws EKXProgramEnd out of this call; tests that expect
  // that use OpenExpectingEnd instead.
  std::unique_ptr<TdmMail> Open() {
    return std::make_unique<TdmMail>(dir_.Path(), [this](const std::string& line) { errors_.push_back(line); });
  }

  // Starts a store that must stop over an unreadable file; answers the file it named.
  std::string OpenExpectingEnd() {
    // The exception leaves the constructor, so no finished store exists and no store destructor
    // runs. The program-ending flag stays set afterwards, and a test that goes on to open another
    // store must clear it first.
    try {
      TdmMail store(dir_.Path(), [this](const std::string& line) { errors_.push_back(line); });
    } catch (const EKXProgramEnd& end) {
      EXPECT_EQ(end.ExitCode(), 1);
      EXPECT_TRUE(kx::ProgramEnding());
      return end.FileName();
    }
    ADD_FAILURE() << "the store started over an unreadable file";
    return {};
  }

  // Appends and posts one row, which stays the current one, so a test can call LoadCurrentAccount
  // or Edit right after it. If the name is already taken, Post throws and the row remains pending
  // until the caller cancels it.
  void AddAccount(TdmMail& store, const std::string& name, const std::string& pop3Pwd, const std::string& tempPwd = "",
                  const std::string& smtpPwd = "", const std::string& smtpTemp = "") {
    TKXDataSet& t = store.cdsAccount;
    t.Append();
    t.FieldByName("Account").SetAsString(name);
    t.FieldByName("Email").SetAsString(name + "@example.org");
    t.FieldByName("POP3").SetAsString("pop." + name);
    t.FieldByName("SMTP").SetAsString("smtp." + name);
    t.FieldByName("POP3UserName").SetAsString("user-" + name);
    // The lasting password goes in sealed, while the session password below stays in clear because
    // its field is never stored. An empty password is kept empty rather than sealed, which is how
    // the store can tell that there is none.
    t.FieldByName("POP3Pwd").SetAsString(pop3Pwd.empty() ? "" : TKXLibLBSecurity::EncryptString(pop3Pwd));
    t.FieldByName("POP3TempPwd").SetAsString(tempPwd);
    t.FieldByName("POP3RememberPwd").SetAsBoolean(!pop3Pwd.empty());
    t.FieldByName("POP3Port").SetAsInteger(995);
    t.FieldByName("IncomingProtocol").SetAsInteger(1);
    t.FieldByName("SMTPUserName").SetAsString("smtp-user");
    t.FieldByName("SMTPPwd").SetAsString(smtpPwd.empty() ? "" : TKXLibLBSecurity::EncryptString(smtpPwd));
    t.FieldByName("SMTPTempPwd").SetAsString(smtpTemp);
    t.FieldByName("SMTPAuthRequired").SetAsBoolean(true);
    t.FieldByName("SMTPUseNewSMTPLogonInfo").SetAsBoolean(true);
    t.FieldByName("SMTPPort").SetAsInteger(465);
    t.FieldByName("ManageMail").SetAsBoolean(true);
    t.FieldByName("IMAPPollAllFolders").SetAsBoolean(true);
    // Left empty on purpose: the load has to turn an empty root folder into "INBOX".
    t.FieldByName("IMAPRootFolder").SetAsString("");
    t.FieldByName("AutoProcess").SetAsBoolean(false);
    t.FieldByName("POPSSL").SetAsBoolean(true);
    t.FieldByName("SMTPSSL").SetAsBoolean(false);
    t.Post();
  }

  kxtest::TempDir dir_{"store-test"};
  // One line for each error a store reports through the callback. It is not emptied between the
  // steps of a test, so the expected counts cover all stores opened so far in that test.
  std::vector<std::string> errors_;
};

// ---------------------------------------------------------------------------------------------
// First start, creation order, file form

TEST_F(KXPKDataMailTest, FirstStartCreatesSixEmptyUtf8Files) {
  {
    // The inner scope matters. Its end destroys the store, and that is what turns the files from
    // the explicit form checked here into the close form checked after it.
    auto store = Open();
    for (const char* name : kFiles) {
      const std::string text = ReadTextFile(Path(name));
      EXPECT_TRUE(ExplicitForm(text)) << name;
      EXPECT_EQ(CountOf(text, "<ROW "), 0u) << name;
      EXPECT_TRUE(XmlLintAccepts(Path(name))) << name;
      struct stat st {};
      ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
      // The mask drops the file type bits and leaves the permissions. Mode 0600 lets only the
      // owner read the files, one of which holds account passwords.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    for (TKXDataSet* t : {&store->cdsMail, &store->cdsStat, &store->cdsDateSummary}) {
      EXPECT_TRUE(t->Active());
      EXPECT_TRUE(t->FileName().empty()) << t->Name() << " is memory only";
    }
    EXPECT_EQ(store->AccountNo, 0);
    EXPECT_EQ(store->Received, 0);
    EXPECT_FALSE(store->Busy);
  }
  // Shutdown writes the file-backed tables in the close form; nothing else appears.
  for (const char* name : kFiles) {
    EXPECT_TRUE(CloseForm(ReadTextFile(Path(name)))) << name;
    EXPECT_TRUE(XmlLintAccepts(Path(name))) << name;
  }
  EXPECT_TRUE(errors_.empty());
}

// A damaged file stops the start there: the files before it were created, the ones after
// it are neither read nor created, the damaged one is left alone, and the warning names it.
TEST_F(KXPKDataMailTest, DamagedFileStopsTheLoadInOrder) {
  for (size_t damaged = 0; damaged < std::size(kFiles); ++damaged) {
    SCOPED_TRACE(kFiles[damaged]);
    kxtest::TempDir dir("store-order");
    const std::string bad = dir.File(kFiles[damaged]);
    // An account file of its own, so that the summary is not dropped as a new list's.
    if (damaged > 0) {
      // The loop's own folder starts empty, so the account file has to be made by hand here, with
      // the store's own table definition. It must exist before the store starts and must be
      // complete.
      TKXDataSet accounts;
      TdmMail::DefineAccountTable(accounts);
      accounts.CreateDataSet();
      accounts.SaveToFile(dir.File(kFiles[0]), TKXPacketFormat::Explicit);
    }
    WriteTextFile(bad, "<?xml version=\"1.0\"?><DATAPACKET Version=\"2.0\"><METADATA>");  // truncated
    TKXMessageBox::ClearShown();
    kx::SetProgramEnding(false);
    try {
      TdmMail store(dir.Path());
      ADD_FAILURE() << "started";
    } catch (const EKXProgramEnd& end) {
      EXPECT_EQ(end.FileName(), bad);
      // Besides the file, the error says what the read found and where: at the cut.
      EXPECT_NE(std::string(end.what()).find("not a well-formed XML document"), std::string::npos) << end.what();
      // The truncated text is 57 bytes long, so the reported position must be 57, just behind the
      // last byte that could be read.
      EXPECT_EQ(end.Position(), ReadTextFile(bad).size()) << ExceptionLine(end);
    }
    for (size_t i = 0; i < std::size(kFiles); ++i)
      if (i != damaged) {
        // With OptionsEx.xml damaged (index 2), files 0 and 1 must exist and files 3, 4 and 5 must
        // not. This pins both the order of loading and the stop at the first bad file.
        EXPECT_EQ(kx::FileExists(dir.File(kFiles[i])), i < damaged) << kFiles[i];
      }
    EXPECT_EQ(ReadTextFile(bad), "<?xml version=\"1.0\"?><DATAPACKET Version=\"2.0\"><METADATA>");
    const auto shown = TKXMessageBox::Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].Caption, "Tolvane Letterbell");
    EXPECT_EQ(shown[0].Icon, TKXMsgIcon::Warning);
    EXPECT_EQ(shown[0].Buttons, mbOK);
    EXPECT_EQ(shown[0].Text, kx::UnreadableFileText(bad));
    EXPECT_NE(shown[0].Text.find("There is an error trying to read file: \r\n\r\n" + bad + "\r\n\r\nTolvane Letterbell will now terminate"),
              std::string::npos);
  }
}

TEST_F(KXPKDataMailTest, UnreadableFilesOfEveryKindEndTheProgram) {
  const std::string history = Path("History.xml");
  struct Case {
    const char* what;
    std::string content;  // empty: a folder in place of the file; "->": a link to nowhere
  } cases[] = {
      {"a link to a file that is not there", "->"},
      {"not XML", "this is not a data packet"},
      {"empty file", " "},
      {"another root", "<?xml version=\"1.0\"?><HTML/>"},
      {"a field missing", Packet(kCloseDecl,
                                 "<FIELD attrname=\"HistoryID\" fieldtype=\"i4\" SUBTYPE=\"Autoinc\"/>"
                                 "<FIELD attrname=\"Date\" fieldtype=\"date\"/>",
                                 "")},
      {"a value that does not parse",
       Packet(kCloseDecl,
              "<FIELD attrname=\"HistoryID\" fieldtype=\"i4\" SUBTYPE=\"Autoinc\"/><FIELD attrname=\"Date\" "
              "fieldtype=\"date\"/><FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/><FIELD "
              "attrname=\"Spam\" fieldtype=\"i4\"/><FIELD attrname=\"Blacklisted\" fieldtype=\"i4\"/><FIELD "
              "attrname=\"Friend\" fieldtype=\"i4\"/><FIELD attrname=\"Normal\" fieldtype=\"i4\"/>",
              "<ROW HistoryID=\"1\" Date=\"20240230\" Account=\"a\"/>")},
      {"a folder", ""},
  };
  // The "empty file" case writes a single space, because empty content already selects the folder
  // case. The value that does not parse is a date of 30 February; its packet has the right fields,
  // so only the row can fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files created by the previous case, up to the history file, would otherwise still be there.
    // A leftover link or folder would also stand in the way of the next content.
    kxtest::RemoveTree(dir_.Path());
    kxtest::MakeDirectory(dir_.Path(), 0700);
    // The two markers have to be tested before the plain write. The dangling link must count as an
    // unreadable file, not as a missing one that may be created afresh.
    if (c.content == "->")
      ASSERT_EQ(::symlink("/nonexistent/drive/History.xml", history.c_str()), 0);
    else if (c.content.empty())
      kxtest::MakeDirectory(history);
    else
      WriteTextFile(history, c.content);
    kx::SetProgramEnding(false);
    EXPECT_EQ(OpenExpectingEnd(), history);
    // The summary is loaded after the history, so its absence shows that the start really ended at
    // the bad file.
    EXPECT_FALSE(kx::FileExists(Path("Summary.xml")));
  }
}

// Nothing is written on the way out: neither by the store that stopped, nor by one that
// had loaded fine before another store stopped the program.
TEST_F(KXPKDataMailTest, NothingIsWrittenOnceTheProgramEnds) {
  {
    auto store = Open();
    AddAccount(*store, "Work", "secret");
  }
  // Taken after the first store has closed, so these are the final bytes and inodes that nothing
  // below may change.
  std::vector<FileState> before;
  for (const char* name : kFiles) before.push_back(StateOf(Path(name)));

  {
    auto store = Open();
    // Deleting the account and adding an option make sure the tables differ from their files. A
    // write at either later chance, CloseTables or destruction, would then change the bytes as
    // well as the inode.
    store->cdsAccount.First();
    store->cdsAccount.Delete();
    store->cdsOptions.Append();
    store->cdsOptions.FieldByName("Option").SetAsString("AutoProcess");
    store->cdsOptions.FieldByName("Value").SetAsInteger(1);
    store->cdsOptions.Post();
    // A later store (the lists) finds its file unreadable.
    EXPECT_THROW(kx::EndProgramForUnreadableFile(Path("EmailList.xml")), EKXProgramEnd);
    // The call above set the program-ending flag although this store loaded without trouble.
    // Closing must still close the tables, but without saving them.
    store->CloseTables();
    EXPECT_FALSE(store->cdsAccount.Active());
  }
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    const FileState now = StateOf(Path(kFiles[i]));
    EXPECT_EQ(now.inode, before[i].inode) << kFiles[i] << " was replaced";
    EXPECT_EQ(now.bytes, before[i].bytes) << kFiles[i];
  }

  // The store that hits the damaged file leaves the earlier files alone as well.
  kx::SetProgramEnding(false);
  WriteTextFile(Path("Summary.xml"), "<broken");
  // The snapshots are taken again because the summary has just been overwritten. The second half
  // concerns a store that stops during its own load, at a point where four files were already
  // read.
  before.clear();
  for (const char* name : kFiles) before.push_back(StateOf(Path(name)));
  EXPECT_EQ(OpenExpectingEnd(), Path("Summary.xml"));
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    EXPECT_EQ(StateOf(Path(kFiles[i])).inode, before[i].inode) << kFiles[i];
    EXPECT_EQ(StateOf(Path(kFiles[i])).bytes, before[i].bytes) << kFiles[i];
  }
}

TEST_F(KXPKDataMailTest, NewAccountFileStartsANewSummary) {
  {
    auto store = Open();
    AddAccount(*store, "Work", "pw");
    store->cdsSummary.Append();
    store->cdsSummary.FieldByName("Account").SetAsString("Work");
    store->cdsSummary.FieldByName("Spam").SetAsInteger(12);
    store->cdsSummary.Post();
  }
  ASSERT_EQ(CountOf(ReadTextFile(Path("Summary.xml")), "<ROW "), 1u);
  // The summary counts belong to the accounts in this file. Without it the store begins a new
  // account list, and totals kept under the old names must not carry over into it.
  ASSERT_EQ(::unlink(Path("MailAccounts.xml").c_str()), 0);
  auto store = Open();
  EXPECT_EQ(store->cdsAccount.RowCount(), 0u);
  EXPECT_EQ(store->cdsSummary.RowCount(), 0u);
  // Read while the store is still open, so the emptied summary must have reached the disk during
  // the start and not only at closing.
  EXPECT_EQ(CountOf(ReadTextFile(Path("Summary.xml")), "<ROW "), 0u);
}

// ---------------------------------------------------------------------------------------------
// Table designs

TEST_F(KXPKDataMailTest, AccountTableHasItsTwentyFiveFieldsInOrder) {
  // One row per field in table order. The width is 0 for types other than strings, and fields
  // marked as not stored exist in memory but must be absent from the file.
  struct Expected {
    const char* name;
    TKXFieldType type;
    int width;
    bool stored;
  } const expected[] = {
      {"Account", TKXFieldType::String, 100, true},
      {"Email", TKXFieldType::String, 256, true},
      {"POP3", TKXFieldType::String, 100, true},
      {"SMTP", TKXFieldType::String, 100, true},
      {"POP3UserName", TKXFieldType::String, 100, true},
      {"POP3Pwd", TKXFieldType::String, 128, true},
      {"POP3RememberPwd", TKXFieldType::Boolean, 0, true},
      {"POP3TempPwd", TKXFieldType::String, 100, false},
      {"POP3Port", TKXFieldType::Integer, 0, true},
      {"IncomingProtocol", TKXFieldType::SmallInt, 0, true},
      {"SMTPUserName", TKXFieldType::String, 100, true},
      {"SMTPPwd", TKXFieldType::String, 128, true},
      {"SMTPRememberPwd", TKXFieldType::Boolean, 0, true},
      {"SMTPTempPwd", TKXFieldType::String, 100, false},
      {"SMTPAuthRequired", TKXFieldType::Boolean, 0, true},
      {"SMTPUseNewSMTPLogonInfo", TKXFieldType::Boolean, 0, true},
      {"SMTPPort", TKXFieldType::Integer, 0, true},
      {"ManageMail", TKXFieldType::Boolean, 0, true},
      {"IMAPPollAllFolders", TKXFieldType::Boolean, 0, true},
      {"IMAPRootFolder", TKXFieldType::String, 50, true},
      {"AutoProcess", TKXFieldType::Boolean, 0, true},
      {"icBounceRun", TKXFieldType::SmallInt, 0, false},
      {"icDeleteRun", TKXFieldType::SmallInt, 0, false},
      {"POPSSL", TKXFieldType::Boolean, 0, true},
      {"SMTPSSL", TKXFieldType::Boolean, 0, true},
  };
  auto store = Open();
  TKXDataSet& t = store->cdsAccount;
  ASSERT_EQ(t.FieldCount(), std::size(expected));
  // Collects the names expected in the file. Of the 25 fields 21 are stored, and they must appear
  // there in table order.
  std::string storedFields;
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(t.Fields(i).FieldName(), expected[i].name);
    EXPECT_EQ(t.Fields(i).DataType(), expected[i].type);
    EXPECT_EQ(t.Fields(i).Size(), expected[i].width);
    EXPECT_EQ(t.Fields(i).IsStored(), expected[i].stored);
    if (expected[i].stored) storedFields += std::string(storedFields.empty() ? "" : ",") + expected[i].name;
  }
  EXPECT_EQ(t.Fields(17).DisplayLabel(), "Manage Mail?");
  EXPECT_EQ(t.IndexName(), "cdsAccountAccountX");

  // The file holds the stored fields in the same order, the passwords 128 wide.
  const std::string text = ReadTextFile(Path("MailAccounts.xml"));
  std::string inFile;
  for (size_t at = text.find("attrname=\""); at != std::string::npos; at = text.find("attrname=\"", at + 1)) {
    // The text attrname=" is 10 characters long, so the name begins 10 after the hit and runs to
    // the next quote. The names are joined with commas so that one comparison covers content,
    // order and count.
    const size_t start = at + 10;
    inFile += std::string(inFile.empty() ? "" : ",") + text.substr(start, text.find('"', start) - start);
  }
  EXPECT_EQ(inFile, storedFields);
  EXPECT_NE(text.find("attrname=\"POP3Pwd\" fieldtype=\"string\" WIDTH=\"128\""), std::string::npos);
  EXPECT_NE(text.find("attrname=\"SMTPPwd\" fieldtype=\"string\" WIDTH=\"128\""), std::string::npos);
}

TEST_F(KXPKDataMailTest, OtherTablesHaveTheirDesignedKeysAndAggregates) {
  auto store = Open();
  EXPECT_EQ(store->cdsMail.FieldCount(), 33u);
  EXPECT_EQ(store->cdsMail.IndexName(), "cdsMailMailIDX");
  EXPECT_EQ(store->cdsMail.Fields(0).FieldName(), "MailID");
  EXPECT_EQ(store->cdsMail.Fields(32).FieldName(), "FontStyle");
  EXPECT_EQ(store->cdsMail.FieldByName("AccountFolder").DisplayLabel(), "Account");
  EXPECT_EQ(store->cdsStat.IndexName(), "") << "statistics rows stay in the order they were added";
  EXPECT_TRUE(store->cdsStat.HasIndex("cdsStatAccount"));
  EXPECT_EQ(store->cdsHistory.IndexName(), "cdsHistoryDateX");
  EXPECT_EQ(store->cdsSummary.IndexName(), "cdsSummaryAccountX");
  EXPECT_EQ(store->cdsMailLog.IndexName(), "");
  EXPECT_FALSE(store->cdsMailLog.FieldByName("MsgPriority").IsStored());
  EXPECT_FALSE(store->cdsHistory.FieldByName("icHistoryDate").IsStored());

  // Account names are unique without regard to case, and found that way.
  AddAccount(*store, "Work", "pw");
  EXPECT_THROW(AddAccount(*store, "WORK", "pw"), EKeyViolation);
  // The refused row is still pending after the key violation. It has to be dropped before the
  // cursor can be used for the search below.
  store->cdsAccount.Cancel();
  EXPECT_TRUE(store->cdsAccount.FindKey({TKXValue("wOrK")}));

  // History totals per date, summary totals over all rows.
  const double day = kx::EncodeDate(2024, 3, 3);
  auto history = [&](double date, const char* account, int spam, int blacklisted) {
    store->cdsHistory.Append();
    store->cdsHistory.FieldByName("Date").SetAsDateTime(date);
    store->cdsHistory.FieldByName("Account").SetAsString(account);
    store->cdsHistory.FieldByName("Spam").SetAsInteger(spam);
    store->cdsHistory.FieldByName("Blacklisted").SetAsInteger(blacklisted);
    store->cdsHistory.Post();
  };
  history(day, "a", 1, 2);
  history(day, "b", 3, 4);
  history(day + 1, "a", 5, 6);
  // Two rows share this date, giving 1 + 3 = 4 spam and 2 + 4 = 6 blacklisted. The row of the next
  // day, with 5 and 6, belongs to another group and must not be counted.
  EXPECT_EQ(store->cdsHistory.AggregateByName("TotalSpam").GroupValue(TKXValue::DateTime(day)).AsInteger(), 4);
  EXPECT_EQ(store->cdsHistory.AggregateByName("TotalBlacklisted").GroupValue(TKXValue::DateTime(day)).AsInteger(), 6);
  for (auto [name, spam] : {std::pair{"a", 2}, std::pair{"b", 5}}) {
    store->cdsSummary.Append();
    store->cdsSummary.FieldByName("Account").SetAsString(name);
    store->cdsSummary.FieldByName("Spam").SetAsInteger(spam);
    store->cdsSummary.FieldByName("Blacklisted").SetAsInteger(1);
    store->cdsSummary.Post();
  }
  // These totals have no grouping, so they run over both rows: 2 + 5 = 7 spam and 1 + 1 = 2
  // blacklisted.
  EXPECT_EQ(store->cdsSummary.AggregateByName("aggSpam").Value().AsInteger(), 7);
  EXPECT_EQ(store->cdsSummary.AggregateByName("aggBlacklisted").Value().AsInteger(), 2);

  // History numbers are never handed out twice, also across a restart.
  const int64_t last = store->cdsHistory.RowAt(2).AsInteger("HistoryID");
  store->cdsHistory.Last();
  store->cdsHistory.Delete();
  // The old store has to go before the new one opens. In a plain assignment Open would run first,
  // and the old store would then write its files after the new one had read them.
  store.reset();
  store = Open();
  store->cdsHistory.Append();
  EXPECT_GT(store->cdsHistory.FieldByName("HistoryID").AsInteger(), last);
  store->cdsHistory.Cancel();
}

// ---------------------------------------------------------------------------------------------
// Old files

TEST_F(KXPKDataMailTest, OldAccountFileIsUpgradedWithBothTlsFlagsOff) {
  // Written by the close of an older build: no encoding declaration, 8-bit text, no TLS
  // fields, passwords 100 wide.
  const std::string stored = TKXLibLBSecurity::EncryptString("pässword");
  // The rows are deliberately out of order. The index ignores case, so they must come back as
  // alpha, Café, Zeta; by plain byte order the capital letters would put alpha last.
  WriteTextFile(Path("MailAccounts.xml"),
                Packet(kCloseDecl, OldAccountFields(100),
                       OldAccountRow("Zeta", stored) + OldAccountRow("Caf\xE9", "") + OldAccountRow("alpha", stored)));
  WriteTextFile(Path("Summary.xml"), Packet(kCloseDecl,
                                            "<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/>"
                                            "<FIELD attrname=\"Spam\" fieldtype=\"i4\"/><FIELD "
                                            "attrname=\"Blacklisted\" fieldtype=\"i4\"/><FIELD attrname=\"Friend\" "
                                            "fieldtype=\"i4\"/><FIELD attrname=\"Normal\" fieldtype=\"i4\"/>",
                                            "<ROW Account=\"Zeta\" Spam=\"9\"/>"));
  auto store = Open();
  EXPECT_TRUE(errors_.empty());
  const std::string text = ReadTextFile(Path("MailAccounts.xml"));
  // The store is still open here, so the upgrade itself rewrote the file during the start. Had it
  // been left for the close, the declaration would have no encoding.
  EXPECT_TRUE(ExplicitForm(text));
  EXPECT_TRUE(XmlLintAccepts(Path("MailAccounts.xml")));
  EXPECT_NE(text.find("attrname=\"SMTPSSL\""), std::string::npos);

  TKXDataSet& t = store->cdsAccount;
  ASSERT_EQ(t.RowCount(), 3u);
  EXPECT_EQ(t.RowAt(0).AsString("Account"), "alpha");
  EXPECT_EQ(t.RowAt(1).AsString("Account"), "Caf\xC3\xA9");
  EXPECT_EQ(t.RowAt(2).AsString("Account"), "Zeta");
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_FALSE(t.RowAt(r).AsBoolean("POPSSL"));
    // The new flags must hold a real FALSE. A null also reads as false, so checking the value
    // alone would not notice a flag that was never set.
    EXPECT_FALSE(t.RowAt(r).IsNull(t.FieldByName("POPSSL")));
    EXPECT_FALSE(t.RowAt(r).AsBoolean("SMTPSSL"));
    EXPECT_EQ(t.RowAt(r).AsInteger("POP3Port"), 110);
    EXPECT_TRUE(t.RowAt(r).AsBoolean("ManageMail"));
  }
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(t.RowAt(2).AsString("POP3Pwd")), "pässword");
  EXPECT_GE(t.FieldByName("POP3Pwd").Size(), 128);
  // The upgrade refills the table, and afterwards the cursor must stand on the first row in index
  // order, not on the row copied last.
  EXPECT_EQ(t.CurrentRowId(), t.RowAt(0).Id());
  // An upgraded account file is not a new one: the summary stays.
  EXPECT_EQ(store->cdsSummary.RowCount(), 1u);

  // And it loads as it is at the next start.
  store.reset();
  store = Open();
  EXPECT_EQ(store->cdsAccount.RowCount(), 3u);
  EXPECT_EQ(store->cdsAccount.RowAt(1).AsString("Account"), "Caf\xC3\xA9");
}

// Whether every field pointer of a store's bound-field record is one of the table's own
// fields now (a record holds nothing but field pointers).
template <class Fields>
bool BoundTo(const Fields& fields, const TKXDataSet& table) {
  // The record is copied byte for byte into an array of pointers, which lets one template serve
  // every table. The assertion checks only that the size is a multiple of a pointer; a member of
  // another kind would be taken for field addresses.
  static_assert(sizeof(Fields) % sizeof(TKXField*) == 0);
  std::array<TKXField*, sizeof(Fields) / sizeof(TKXField*)> slots;
  std::memcpy(slots.data(), &fields, sizeof fields);
  for (TKXField* bound : slots) {
    bool found = false;
    // Compares addresses, not names. A pointer to an earlier field object of the same name
    // therefore fails, and so does a null pointer.
    for (size_t i = 0; i < table.FieldCount() && !found; ++i) found = &table.Fields(i) == bound;
    if (!found) return false;
  }
  return true;
}

// A table defined anew (a file created afresh, the account file upgraded) gets new field
// objects: the store's bound fields must follow, or they would point at freed ones.
TEST_F(KXPKDataMailTest, BoundFieldsFollowTablesDefinedAnew) {
  // Called after each of the three ways a start can go: all files created, all loaded, and the
  // account file upgraded.
  auto expectBound = [](const TdmMail& store) {
    EXPECT_TRUE(BoundTo(store.fAccount, store.cdsAccount));
    EXPECT_TRUE(BoundTo(store.fHistory, store.cdsHistory));
    EXPECT_TRUE(BoundTo(store.fSummary, store.cdsSummary));
    EXPECT_TRUE(BoundTo(store.fMailLog, store.cdsMailLog));
    EXPECT_TRUE(BoundTo(store.fMail, store.cdsMail));
    EXPECT_TRUE(BoundTo(store.fStat, store.cdsStat));
    EXPECT_TRUE(BoundTo(store.fDateSummary, store.cdsDateSummary));
  };
  {
    SCOPED_TRACE("every file created");
    auto store = Open();
    expectBound(*store);
  }
  {
    SCOPED_TRACE("every file loaded");
    auto store = Open();
    expectBound(*store);
  }
  SCOPED_TRACE("account file upgraded");
  WriteTextFile(Path("MailAccounts.xml"), Packet(kCloseDecl, OldAccountFields(100), OldAccountRow("Zeta", "")));
  auto store = Open();
  ASSERT_EQ(store->cdsAccount.RowCount(), 1u);
  expectBound(*store);
  TKXCurrentAccount record;
  CurrentAccount = &record;
  store->cdsAccount.First();
  EXPECT_FALSE(store->LoadCurrentAccount());  // no password and no prompt
  // The name arrives although the load returned false, so the record is filled from the row before
  // the password is settled. A stale field pointer could not have delivered it.
  EXPECT_EQ(record.Name, "Zeta");
}

TEST_F(KXPKDataMailTest, UpgradeThatFailsHalfWayLeavesTheOldFile) {
  // Two names that differ only in case cannot both be in the new table.
  const std::string old =
      Packet(kCloseDecl, OldAccountFields(100), OldAccountRow("Work", "") + OldAccountRow("WORK", ""));
  WriteTextFile(Path("MailAccounts.xml"), old);
  const FileState before = StateOf(Path("MailAccounts.xml"));
  // The upgrade belongs to loading the account file, so its failure ends the start exactly as a
  // damaged file does, before the options file is created.
  EXPECT_EQ(OpenExpectingEnd(), Path("MailAccounts.xml"));
  EXPECT_EQ(StateOf(Path("MailAccounts.xml")).inode, before.inode);
  EXPECT_EQ(ReadTextFile(Path("MailAccounts.xml")), old);
  EXPECT_FALSE(kx::FileExists(Path("Options.xml")));
  ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
  ASSERT_EQ(errors_.size(), 1u);
  // The message box names only the file; the cause, here the clash of the two names, goes to the
  // error callback.
  EXPECT_NE(errors_[0].find("Key violation"), std::string::npos) << errors_[0];

  // A row that cannot be read at all fails the same way.
  kx::SetProgramEnding(false);
  const std::string bad = Packet(kCloseDecl, OldAccountFields(100),
                                 OldAccountRow("Work", "") + "<ROW Account=\"x\" POP3Port=\"one\"/>");
  WriteTextFile(Path("MailAccounts.xml"), bad);
  EXPECT_EQ(OpenExpectingEnd(), Path("MailAccounts.xml"));
  EXPECT_EQ(ReadTextFile(Path("MailAccounts.xml")), bad);
}

TEST_F(KXPKDataMailTest, WideningPasswordFieldsNeverNarrows) {
  // A width below 128 is raised to 128, and anything from 128 up is kept. So 100 becomes 128 and
  // the file is rewritten, while 128 and 200 change neither table nor file.
  struct Case {
    int width;
    int expected;
    bool rewritten;
  } const cases[] = {{100, 128, true}, {128, 128, false}, {200, 200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    kxtest::RemoveTree(dir_.Path());
    kxtest::MakeDirectory(dir_.Path(), 0700);
    const std::string stored = TKXLibLBSecurity::EncryptString("x");
    WriteTextFile(Path("MailAccounts.xml"),
                  Packet(kCloseDecl,
                         OldAccountFields(c.width) + "<FIELD attrname=\"POPSSL\" fieldtype=\"boolean\"/>"
                                                     "<FIELD attrname=\"SMTPSSL\" fieldtype=\"boolean\"/>",
                         OldAccountRow("b", stored, " POPSSL=\"TRUE\" SMTPSSL=\"FALSE\"") +
                             OldAccountRow("a", "", " POPSSL=\"FALSE\" SMTPSSL=\"TRUE\"")));
    auto store = Open();
    // These files already have both TLS flags, so opening them triggers no upgrade and the width
    // is still the one in the file. Only the explicit call below may change it.
    EXPECT_EQ(store->cdsAccount.FieldByName("POP3Pwd").Size(), c.width);
    const FileState before = StateOf(Path("MailAccounts.xml"));
    // The result is true also when nothing needed widening; false is kept for a write that failed.
    EXPECT_TRUE(store->WidenPasswordFields());
    EXPECT_EQ(store->cdsAccount.FieldByName("POP3Pwd").Size(), c.expected);
    EXPECT_EQ(store->cdsAccount.FieldByName("SMTPPwd").Size(), c.expected);
    const FileState after = StateOf(Path("MailAccounts.xml"));
    EXPECT_EQ(after.bytes != before.bytes, c.rewritten);
    const std::string w = "WIDTH=\"" + std::to_string(c.expected) + "\"";
    EXPECT_NE(after.bytes.find("attrname=\"POP3Pwd\" fieldtype=\"string\" " + w), std::string::npos);
    EXPECT_NE(after.bytes.find("attrname=\"SMTPPwd\" fieldtype=\"string\" " + w), std::string::npos);
    if (c.rewritten) {
      EXPECT_TRUE(ExplicitForm(after.bytes));
    }
    EXPECT_TRUE(XmlLintAccepts(Path("MailAccounts.xml")));

    store.reset();
    store = Open();
    TKXDataSet& t = store->cdsAccount;
    ASSERT_EQ(t.RowCount(), 2u);
    EXPECT_EQ(t.RowAt(0).AsString("Account"), "a");
    EXPECT_TRUE(t.RowAt(0).AsBoolean("SMTPSSL"));
    EXPECT_TRUE(t.RowAt(1).AsBoolean("POPSSL"));
    // The row was written first as "b" but sorts second. Its sealed password must still open after
    // the table was rebuilt and the file went through another close and load.
    EXPECT_EQ(TKXLibLBSecurity::DecryptString(t.RowAt(1).AsString("POP3Pwd")), "x");
    EXPECT_EQ(t.FieldByName("POP3Pwd").Size(), c.expected);
  }
  EXPECT_TRUE(errors_.empty());
}

TEST_F(KXPKDataMailTest, WideningThatCannotWriteKeepsTableAndFile) {
  WriteTextFile(Path("MailAccounts.xml"),
                Packet(kCloseDecl,
                       OldAccountFields(100) + "<FIELD attrname=\"POPSSL\" fieldtype=\"boolean\"/>"
                                               "<FIELD attrname=\"SMTPSSL\" fieldtype=\"boolean\"/>",
                       OldAccountRow("a", "")));
  auto store = Open();
  const std::string before = ReadTextFile(Path("MailAccounts.xml"));
  // The folder does not exist, so the write has to fail. The widening must then leave the fields
  // at 100, so that the table in memory still matches the file on disk.
  store->cdsAccount.SetFileName(Path("missing-folder/MailAccounts.xml"));
  EXPECT_FALSE(store->WidenPasswordFields());
  EXPECT_EQ(store->cdsAccount.FieldByName("POP3Pwd").Size(), 100);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("EOSError"), std::string::npos) << errors_[0];
  EXPECT_EQ(ReadTextFile(Path("MailAccounts.xml")), before);
  // With the real name back, destroying the store writes the table normally instead of failing a
  // second time.
  store->cdsAccount.SetFileName(Path("MailAccounts.xml"));
}

TEST_F(KXPKDataMailTest, EightBitAndUtf8CloseFilesLoadWithTheirCharacters) {
  const std::string fields =
      "<FIELD attrname=\"MailID\" fieldtype=\"i4\" SUBTYPE=\"Autoinc\"/>"
      "<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/>"
      "<FIELD attrname=\"Subject\" fieldtype=\"string\" WIDTH=\"256\"/>"
      "<FIELD attrname=\"From\" fieldtype=\"string\" WIDTH=\"256\"/>"
      "<FIELD attrname=\"To\" fieldtype=\"string\" WIDTH=\"256\"/>"
      "<FIELD attrname=\"Size\" fieldtype=\"r8\" SUBTYPE=\"Money\"/>"
      "<FIELD attrname=\"HasAttachment\" fieldtype=\"boolean\"/>"
      "<FIELD attrname=\"Priority\" fieldtype=\"i2\"/>"
      "<FIELD attrname=\"Received\" fieldtype=\"dateTime\"/>"
      "<FIELD attrname=\"Reason\" fieldtype=\"string\" WIDTH=\"30\"/>"
      "<FIELD attrname=\"MailState\" fieldtype=\"i2\"/>"
      "<FIELD attrname=\"LogDate\" fieldtype=\"date\"/>";
  // The row mixes a raw 8-bit byte with escaped angle brackets, and the loaded text must show both
  // converted. Its number 4 also sets the floor for the numbers given to later rows.
  WriteTextFile(Path("MailLog.xml"),
                Packet(kCloseDecl, fields,
                       "<ROW MailID=\"4\" Account=\"w\" From=\"Ren\xE9 &lt;r@x.fr&gt;\" Size=\"1.5\" "
                       "Received=\"20240303T10:20:30500\" LogDate=\"20240305\"/>"));
  {
    auto store = Open();
    ASSERT_EQ(store->cdsMailLog.RowCount(), 1u);
    EXPECT_EQ(store->cdsMailLog.RowAt(0).AsString("From"), "Ren\xC3\xA9 <r@x.fr>");
    store->cdsMailLog.Append();
    // Japanese characters in UTF-8. The first file held only 8-bit text, so this shows that the
    // file written at shutdown keeps characters outside that range.
    store->cdsMailLog.FieldByName("From").SetAsString("\xE5\xB1\xB1\xE7\x94\xB0 <y@x.jp>");
    store->cdsMailLog.Post();
  }
  // Written again at shutdown in the close form, read back with the same characters.
  EXPECT_TRUE(CloseForm(ReadTextFile(Path("MailLog.xml"))));
  auto store = Open();
  ASSERT_EQ(store->cdsMailLog.RowCount(), 2u);
  EXPECT_EQ(store->cdsMailLog.RowAt(0).AsString("From"), "Ren\xC3\xA9 <r@x.fr>");
  EXPECT_EQ(store->cdsMailLog.RowAt(1).AsString("From"), "\xE5\xB1\xB1\xE7\x94\xB0 <y@x.jp>");
  EXPECT_GT(store->cdsMailLog.RowAt(1).AsInteger("MailID"), 4);
}

// ---------------------------------------------------------------------------------------------
// Closing

TEST_F(KXPKDataMailTest, CloseTablesWritesEveryFileThenHidesTheIcons) {
  auto store = Open();
  AddAccount(*store, "Work", "pw");
  int iconsHidden = 0;
  TdmMail* s = store.get();
  // The handler runs during CloseTables and looks at all nine tables, those in memory included. It
  // takes a plain pointer because the unique_ptr keeps ownership of the store.
  store->OnHideNoticeIcons = [&iconsHidden, s] {
    ++iconsHidden;
    for (TKXDataSet* t : {&s->cdsMailLog, &s->cdsSummary, &s->cdsDateSummary, &s->cdsHistory, &s->cdsOptionsEx,
                          &s->cdsOptions, &s->cdsAccount, &s->cdsMail, &s->cdsStat})
      EXPECT_FALSE(t->Active()) << t->Name() << " still open when the icons go";
  };
  store->CloseTables();
  EXPECT_EQ(iconsHidden, 1);
  for (const char* name : kFiles) EXPECT_TRUE(CloseForm(ReadTextFile(Path(name)))) << name;
  EXPECT_EQ(CountOf(ReadTextFile(Path("MailAccounts.xml")), "<ROW "), 1u);
  // The session end closes first; the destruction that follows writes nothing more.
  const FileState closed = StateOf(Path("MailAccounts.xml"));
  store.reset();
  // The tables are no longer active by then, so the destructor has nothing left to save. An
  // unchanged inode rules out even a rewrite with the same content.
  EXPECT_EQ(StateOf(Path("MailAccounts.xml")).inode, closed.inode);
}

TEST_F(KXPKDataMailTest, TableThatCannotBeWrittenStaysOpenAndIsReported) {
  auto store = Open();
  store->cdsHistory.SetFileName(Path("no-such-folder/History.xml"));
  store->CloseTables();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("History.xml"), std::string::npos) << errors_[0];
  // A table that could not be saved keeps its rows in memory, so they are not lost and can be
  // written later.
  EXPECT_TRUE(store->cdsHistory.Active());
  EXPECT_FALSE(store->cdsSummary.Active()) << "the others are closed all the same";
  EXPECT_FALSE(store->cdsAccount.Active());
  // The history table is still open and gets its real path back, so the store's destruction can
  // write it.
  store->cdsHistory.SetFileName(Path("History.xml"));
}

// ---------------------------------------------------------------------------------------------
// Current account

class ScriptedLogon : public TKXLogonPrompt {
 public:
  explicit ScriptedLogon(TdmMail& store) : store_(store) {}
  bool SetLogonInfo(const std::string& accountName, const std::string& serverName, const std::string& userName,
                    bool rememberPassword, bool incoming) override {
    ++calls;
    seen = accountName + "|" + serverName + "|" + userName + "|" + (rememberPassword ? "1" : "0") + "|" +
           (incoming ? "in" : "out");
    // Cancelling returns before Edit, so the row keeps its old user name and has no password.
    if (!confirm) return false;
    TKXDataSet& t = store_.cdsAccount;
    t.Edit();
    t.FieldByName("POP3UserName").SetAsString(user);
    // The choice decides where the password goes: sealed into the stored field, or in clear into
    // the session field that never reaches the file. The other field is emptied so that only one
    // of them holds a password.
    if (remember) {
      t.FieldByName("POP3Pwd").SetAsString(TKXLibLBSecurity::EncryptString(password));
      t.FieldByName("POP3TempPwd").SetAsString("");
    } else {
      t.FieldByName("POP3Pwd").SetAsString("");
      t.FieldByName("POP3TempPwd").SetAsString(password);
    }
    t.FieldByName("POP3RememberPwd").SetAsBoolean(remember);
    t.Post();
    return true;
  }
  bool confirm = true;
  bool remember = false;
  std::string user = "typed-user";
  std::string password = "typed-pw";
  int calls = 0;
  std::string seen;

 private:
  TdmMail& store_;
};

TEST_F(KXPKDataMailTest, LoadCurrentAccountFillsTheRecord) {
  auto store = Open();
  TKXCurrentAccount record;
  CurrentAccount = &record;
  AddAccount(*store, "Work", "stored-pw", "", "smtp-pw");
  // The load works on the current row, so the account is selected first. The key is given in lower
  // case, while the record must show the name as it was entered.
  ASSERT_TRUE(store->cdsAccount.FindKey({TKXValue("work")}));
  EXPECT_TRUE(store->LoadCurrentAccount());
  EXPECT_EQ(record.Name, "Work");
  EXPECT_EQ(record.Email, "Work@example.org");
  EXPECT_EQ(record.IncomingProtocol, 1);
  EXPECT_EQ(record.Host, "pop.Work");
  EXPECT_EQ(record.SMTPHost, "smtp.Work");
  EXPECT_EQ(record.UserName, "user-Work");
  EXPECT_EQ(record.Password, "stored-pw");
  EXPECT_EQ(record.Port, 995);
  EXPECT_EQ(record.SMTPUserName, "smtp-user");
  EXPECT_EQ(record.SMTPPassword, "smtp-pw");
  EXPECT_EQ(record.SMTPPort, 465);
  EXPECT_TRUE(record.SMTPAuthRequired);
  EXPECT_TRUE(record.SMTPUseNewSMTPLogonInfo);
  EXPECT_TRUE(record.IMAPPollAllFolders);
  // The row's root folder is empty; the record gets the default name instead.
  EXPECT_EQ(record.IMAPRootFolder, "INBOX");
  EXPECT_TRUE(record.IncomingSSL);
  EXPECT_FALSE(record.SMTPSSL);
  EXPECT_EQ(store->AccountNo, 1);
}

TEST_F(KXPKDataMailTest, IncomingPasswordComesFromStoreSessionOrPrompt) {
  // The cases follow the order in which the password is sought: the stored one, then the session
  // one, then the prompt. The prompt count shows that an earlier source keeps the later ones from
  // being asked.
  struct Case {
    const char* what;
    std::string stored, temp;
    bool confirm, remember;
    bool result;
    int prompts;
    std::string password, user;
  } const cases[] = {
      {"stored", "pw1", "", true, false, true, 0, "pw1", "user-A"},
      {"stored wins over session", "pw1", "tmp", true, false, true, 0, "pw1", "user-A"},
      {"session", "", "tmp", true, false, true, 0, "tmp", "user-A"},
      {"prompt, not remembered", "", "", true, false, true, 1, "typed-pw", "typed-user"},
      {"prompt, remembered", "", "", true, true, true, 1, "typed-pw", "typed-user"},
      {"prompt cancelled", "", "", false, false, false, 1, "", "user-A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kxtest::RemoveTree(dir_.Path());
    kxtest::MakeDirectory(dir_.Path(), 0700);
    auto store = Open();
    ScriptedLogon prompt(*store);
    prompt.confirm = c.confirm;
    prompt.remember = c.remember;
    TKXLogonPrompt::SetInstance(&prompt);
    TKXCurrentAccount record;
    // A leftover password that no result may contain. When the prompt is cancelled the record must
    // end up empty, or the next logon would send one account's password to another's server.
    record.SetPassword("left from the account before");
    CurrentAccount = &record;
    AddAccount(*store, "A", c.stored, c.temp);
    // With this flag set, a successful load writes the run number into the row's icBounceRun
    // field.
    store->LoadingForBounceRun = true;
    store->BounceRun = 3;

    EXPECT_EQ(store->LoadCurrentAccount(), c.result);
    EXPECT_EQ(prompt.calls, c.prompts);
    if (c.prompts) {
      EXPECT_EQ(prompt.seen, "A|pop.A|user-A|0|in");
    }
    EXPECT_EQ(record.Password, c.password);
    // After a confirmed prompt the user name is the typed one, so the record has to be refreshed
    // from the row once the prompt has returned.
    EXPECT_EQ(record.UserName, c.user);
    TKXDataSet& t = store->cdsAccount;
    // A cancelled load must not mark the account as handled in this run. The field then stays
    // unset, which reads as 0.
    EXPECT_EQ(t.FieldByName("icBounceRun").AsInteger(), c.result ? 3 : 0) << "run mark";
    EXPECT_EQ(store->AccountNo, c.result ? 1 : 0);
    if (c.result && c.prompts && c.remember) {
      EXPECT_EQ(TKXLibLBSecurity::DecryptString(t.FieldByName("POP3Pwd").AsString()), "typed-pw");
    }
  }
}

TEST_F(KXPKDataMailTest, RecordCarriesNothingOfTheAccountBefore) {
  auto store = Open();
  TKXCurrentAccount record;
  CurrentAccount = &record;
  AddAccount(*store, "A", "pa", "", "smtp-a");
  AddAccount(*store, "B", "pb", "", "", "");
  AddAccount(*store, "C", "pc", "", "", "smtp-session");
  TKXDataSet& t = store->cdsAccount;
  // The cursor still stands on C, the account added last, so only C gets a root folder of its own.
  t.Edit();
  t.FieldByName("IMAPRootFolder").SetAsString("Lists/Work");
  t.Post();

  store->LoadingForDeleteRun = true;
  store->DeleteRun = 7;
  ASSERT_TRUE(t.FindKey({TKXValue("A")}));
  ASSERT_TRUE(store->LoadCurrentAccount());
  EXPECT_EQ(record.SMTPPassword, "smtp-a");
  ASSERT_TRUE(t.FindKey({TKXValue("B")}));
  ASSERT_TRUE(store->LoadCurrentAccount());
  // B has neither a stored nor a session SMTP password. The record must therefore be emptied on
  // load and not keep the "smtp-a" of the account loaded just before.
  EXPECT_EQ(record.SMTPPassword, "");
  EXPECT_EQ(record.IMAPRootFolder, "INBOX");
  ASSERT_TRUE(t.FindKey({TKXValue("C")}));
  ASSERT_TRUE(store->LoadCurrentAccount());
  EXPECT_EQ(record.SMTPPassword, "smtp-session");
  EXPECT_EQ(record.IMAPRootFolder, "Lists/Work");
  EXPECT_EQ(store->AccountNo, 3);
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(t.RowAt(r).AsInteger("icDeleteRun"), 7);
    // Only the delete run was switched on, so each of the three loads wrote 7 to its own mark and
    // left the bounce mark unset.
    EXPECT_TRUE(t.RowAt(r).IsNull(t.FieldByName("icBounceRun")));
  }
}

TEST_F(KXPKDataMailTest, WithoutPromptOrWithABrokenStoredPasswordNothingIsSent) {
  auto store = Open();
  TKXCurrentAccount record;
  CurrentAccount = &record;
  AddAccount(*store, "A", "");
  // The row has no stored and no session password, so the load would have to ask. It must return
  // false here and not go on with an empty password.
  EXPECT_FALSE(store->LoadCurrentAccount()) << "no prompt installed counts as cancelled";

  // Sealed under another pass phrase: an error, never garbage for the server. A fixed
  // text: a freshly sealed one starts with a random block, and about one in 256 of those
  // happens to open as a well-formed stream under any phrase.
  const std::string sealedElsewhere = "etLliDXlHEX4r56DXgk7Wu4rhvhU4/XNfeukeyG5UbQ=";
  // Confirms first that the fixed text is well formed and opens under its own phrase, which is
  // passed directly and leaves the phrase in use unchanged. The failure below can then come only
  // from the wrong phrase.
  ASSERT_EQ(TKXLibLBSecurity::DecryptString(sealedElsewhere, "another phrase"), "pw");
  store->cdsAccount.Edit();
  store->cdsAccount.FieldByName("POP3Pwd").SetAsString(sealedElsewhere);
  store->cdsAccount.Post();
  // A stored password that does not open raises an error instead of returning false, so the caller
  // can tell it from a cancelled prompt.
  EXPECT_THROW(store->LoadCurrentAccount(), EKXCipherError);
}

}  // namespace
