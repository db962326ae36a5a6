/*
 * Drives TdmAntiSpam through a fresh temporary folder in nearly every test, so each store starts
 * from default files or from files the test has planted. Opening the store loads or creates the
 * five XML tables; the tests then call its lookups and setters, edit its public tables directly as
 * the dialogs would, and often open a second store on the same folder to see what reached the
 * disk. Two independent models, a plain filter evaluator and a plain zero-bit counter, check the
 * faster production paths on random input. Process-wide marks, such as program ending, terminating
 * and the settings pointer, are shared by all tests, so a test that sets one has to put it back.
 */
#include "data/KXPKDataAntiSpam.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "data/KXPKAppSettings.h"
#include "data/KXPKDataFile.h"
#include "fixtures/KXTestHashcash.h"
#include "fixtures/KXTestSupport.h"
#include "platform/KXAppState.h"
#include "platform/KXDataPacket.h"
#include "platform/KXDateTime.h"
#include "platform/KXRegistry.h"
#include "platform/desktop/KXMessageBox.h"
#include "protocols/MlMessage.h"

namespace fs = std::filesystem;
using kxtest::TempDir;

namespace {

// The order matters: it is the order in which the store loads the files. The damaged-file test
// relies on it when it expects the entries after the bad one to be absent.
const char* const kFiles[] = {"EmailList.xml", "RBL.xml", "DomainList.xml", "HashCash.xml", "Filter.xml"};

// Loading happens in the constructor, so this call can already throw EKXProgramEnd. The folder has
// to outlive the store, which is why the tests declare the TempDir first.
std::unique_ptr<TdmAntiSpam> Open(const TempDir& dir) { return std::make_unique<TdmAntiSpam>(dir.Path()); }

// The end path over an unreadable file marks the whole process as ending; a test that
// takes it puts the mark back.
struct EndingReset {
  // A destructor does this so that the mark is also cleared when a failed ASSERT leaves the test
  // early; otherwise later tests would run in a process that counts as ending.
  ~EndingReset() { kx::SetProgramEnding(false); }
};

// ---------------------------------------------------------------------------------------------
// Files, defaults, damaged files

TEST(AntiSpamFiles, FirstStartWritesEveryFileWithItsDefaultRows) {
  TempDir dir;
  auto as = Open(dir);
  for (const char* f : kFiles) {
    const std::string text = kxtest::ReadTextFile(dir.File(f));
    EXPECT_NE(text.find("encoding=\"UTF-8\""), std::string::npos) << f;
  }
  // Ten servers numbered 1..10 in descending score, exactly four in use, none trusted.
  TKXDataSet& rbl = as->cdsRBL;
  // An ASSERT, because the checks below index rows 3 and 4 directly.
  ASSERT_EQ(rbl.RowCount(), 10u);
  int inUse = 0;
  for (size_t i = 0; i < rbl.RowCount(); ++i) {
    EXPECT_EQ(rbl.RowAt(i).AsInteger("UsageOrder"), static_cast<int64_t>(i + 1));
    EXPECT_FALSE(rbl.RowAt(i).AsBoolean("Trusted"));
    inUse += rbl.RowAt(i).AsBoolean("InUse");
    // Rows are in usage order, so "in use" has to be the first four, indexes 0 to 3, and not just
    // some four of the ten.
    EXPECT_EQ(rbl.RowAt(i).AsBoolean("InUse"), i < 4) << i;
  }
  EXPECT_EQ(inUse, 4);
  EXPECT_EQ(rbl.RowAt(3).AsString("ResultIP"), "127.0.0.2;127.0.0.3;127.0.0.4;127.0.0.5;127.0.0.8;127.0.0.9");
  EXPECT_EQ(rbl.RowAt(4).AsString("ResultIP"), "127.0.0.2;127.0.0.3");
  // The next free number is one past the highest in the table: 10 rows give 11.
  EXPECT_EQ(as->NextRBLUsageOrder, 11);
  // The running table shows the servers in use only.
  EXPECT_EQ(rbl.RecordCount(), 4u);
  // RowCount and RowAt see all ten rows, while the record view shows four. The new row still gets
  // 11, so numbering does not follow the restricted view. Cancel drops the row again.
  rbl.Append();
  EXPECT_EQ(rbl.FieldByName("UsageOrder").AsInteger(), 11);
  rbl.Cancel();

  // Own domain as friend and three neutral domains.
  TKXDataSet& domains = as->cdsDomainList;
  ASSERT_EQ(domains.RowCount(), 4u);
  int neutral = 0;
  for (size_t i = 0; i < domains.RowCount(); ++i) {
    const std::string d = domains.RowAt(i).AsString("Domain");
    const int64_t state = domains.RowAt(i).AsInteger("State");
    // The own domain is judged by itself and left out of the neutral count, so the 3 expected
    // below covers the other rows only.
    if (d == TdmAntiSpam::OwnMailDomain())
      EXPECT_EQ(state, dsFriend);
    else
      neutral += state == dsNeutral;
  }
  EXPECT_EQ(neutral, 3);
  EXPECT_EQ(as->cdsEmailList.RowCount(), 0u);
  EXPECT_EQ(as->cdsHashCash.RowCount(), 0u);
  EXPECT_EQ(as->cdsFilter.RowCount(), 0u);
  EXPECT_EQ(as->NextFilterUsageOrder, 1);
}

TEST(AntiSpamFiles, ListsSurviveARestartAndTheFilterFileIsNotWrittenOnClose) {
  // The inner block closes and destroys the first store before the second one reads the folder, so
  // what is found later can only have come from the files. The e-mail, domain and stamp lists are
  // written by CloseTables; the filter table reaches the disk only through SaveFilters, so the
  // posted row is lost.
  TempDir dir;
  {
    auto as = Open(dir);
    as->SetEmail("Friend@Example.org", "A Friend", true);
    // The state argument works both ways: the wanted state goes in and the state in force comes
    // out. The return value tells whether the list was changed.
    uint8_t state = dsBlacklisted;
    EXPECT_TRUE(as->SetDomainState("spam.example", state));
    as->StoreStamp("1:20:260101:me@x::abc:1", kx::EncodeDate(2026, 1, 2));
    as->cdsFilter.Append();
    as->cdsFilter.FieldByName("Name").SetAsString("unsaved");
    as->cdsFilter.Post();
    as->CloseTables();
  }
  auto as = Open(dir);
  uint8_t state = 0;
  EXPECT_TRUE(as->LookupEmail("friend@example.org", state));
  EXPECT_EQ(state, esFriend);
  EXPECT_TRUE(as->LookupDomain("SPAM.example", state));
  EXPECT_EQ(state, dsBlacklisted);
  // The stamp was stored for a message received on 2 January. Asking with 3 January means another
  // message, hence spent; the same received time would mean the same message again.
  EXPECT_TRUE(as->IsStampSpent("1:20:260101:me@x::abc:1", kx::EncodeDate(2026, 1, 3)));
  EXPECT_EQ(as->cdsFilter.RowCount(), 0u);
}

// A file that exists but cannot be read: the warning names it, the program must end, and
// the files later in the load order are neither read nor created.
TEST(AntiSpamFiles, DamagedFileShowsTheWarningAndEndsTheProgram) {
  // Five files times three kinds of damage give fifteen rounds, each with its own folder. The
  // damages are a packet cut off in its header, text that is no packet, and an empty file, which
  // counts as unreadable and not as missing.
  for (size_t bad = 0; bad < std::size(kFiles); ++bad) {
    for (const char* damage : {"<DATAPACKET Version=\"2.0\"><METADATA>", "not a data packet", ""}) {
      SCOPED_TRACE(std::string(kFiles[bad]) + " / " + damage);
      EndingReset reset;
      TempDir dir;
      kxtest::WriteTextFile(dir.File(kFiles[bad]), damage);
      // The record of shown boxes is shared by the whole process. Without clearing it, the second
      // round would already find two boxes where exactly one is expected.
      TKXMessageBox::ClearShown();
      EXPECT_THROW(Open(dir), EKXProgramEnd);
      const auto shown = TKXMessageBox::Shown();
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].Caption, "Tolvane Letterbell");
      EXPECT_EQ(shown[0].Icon, TKXMsgIcon::Warning);
      EXPECT_NE(shown[0].Text.find("There is an error trying to read file: \r\n\r\n" + dir.File(kFiles[bad]) + "\r\n"),
                std::string::npos);
      EXPECT_NE(shown[0].Text.find("Tolvane Letterbell will now terminate"), std::string::npos);
      EXPECT_EQ(kxtest::ReadTextFile(dir.File(kFiles[bad])), damage);  // left as it was
      // With RBL.xml damaged (index 1), DomainList.xml, HashCash.xml and Filter.xml must not
      // exist, because loading stops at the first bad file. Nothing is said of EmailList.xml,
      // which was handled before it.
      for (size_t later = bad + 1; later < std::size(kFiles); ++later)
        EXPECT_FALSE(fs::exists(dir.File(kFiles[later]))) << kFiles[later];
    }
  }
}

TEST(AntiSpamFiles, AFileThatCannotBeReadOrCreatedEndsTheProgram) {
  {
    // A folder in place of the file: it exists, cannot be read, and is not replaced.
    EndingReset reset;
    TempDir dir;
    // A directory passes an existence test but cannot be opened as a table, so this tells "exists
    // but unreadable" apart from "missing", which would have been created with defaults.
    fs::create_directory(dir.File("DomainList.xml"));
    TKXMessageBox::ClearShown();
    EXPECT_THROW(Open(dir), EKXProgramEnd);
    ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
    EXPECT_NE(TKXMessageBox::Shown()[0].Text.find(dir.File("DomainList.xml")), std::string::npos);
    EXPECT_TRUE(fs::is_directory(dir.File("DomainList.xml")));
  }
  {
    // A data folder that is a file: nothing can be created in it.
    EndingReset reset;
    TempDir dir;
    kxtest::WriteTextFile(dir.File("plain"), "x");
    TKXMessageBox::ClearShown();
    // The path given as the data folder is an ordinary file, so creation fails at the first file
    // in load order; that is why the warning names EmailList.xml.
    EXPECT_THROW(TdmAntiSpam(dir.File("plain")), EKXProgramEnd);
    ASSERT_EQ(TKXMessageBox::Shown().size(), 1u);
    EXPECT_NE(TKXMessageBox::Shown()[0].Text.find(dir.File("plain") + "/EmailList.xml"), std::string::npos);
  }
}

TEST(AntiSpamFiles, NothingIsWrittenWhileTheProgramEndsOverAnUnreadableFile) {
  TempDir dir;
  auto as = Open(dir);
  std::vector<std::string> before;
  // Taken before the edits, so the comparison at the end also shows that SetEmail and StoreStamp
  // change memory only and write nothing themselves.
  for (const char* f : kFiles) before.push_back(kxtest::ReadTextFile(dir.File(f)));
  as->SetEmail("late@x.example", "", true);
  as->StoreStamp("1:20:260101:me@x::late:1", kx::EncodeDate(2026, 1, 1));
  {
    EndingReset reset;
    // With the mark set, both ways to the disk, SaveFilters and CloseTables, have to leave the
    // files alone. The block ends before the comparison so that the mark is cleared even if a
    // check fails.
    kx::SetProgramEnding(true);
    as->SaveFilters();
    EXPECT_NO_THROW(as->CloseTables());
  }
  for (size_t i = 0; i < std::size(kFiles); ++i) EXPECT_EQ(kxtest::ReadTextFile(dir.File(kFiles[i])), before[i]) << kFiles[i];
}

TEST(AntiSpamFiles, OldStampFileWithNarrowStampsGetsTheWideField) {
  TempDir dir;
  // A stamp file in an older layout: Stamp is 50 characters wide and there is no icReceivedTime
  // field. Loading has to widen the one and fill the other without losing the row.
  kxtest::WriteTextFile(dir.File("HashCash.xml"),
                        "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
                        "<FIELD attrname=\"Stamp\" fieldtype=\"string\" WIDTH=\"50\"/>"
                        "<FIELD attrname=\"ReceivedTime\" fieldtype=\"dateTime\"/></FIELDS><PARAMS/></METADATA>"
                        "<ROWDATA><ROW Stamp=\"1:20:060101:old@x::r:1\" ReceivedTime=\"20060101\"/></ROWDATA>"
                        "</DATAPACKET>");
  auto as = Open(dir);
  EXPECT_EQ(as->cdsHashCash.FieldByName("Stamp").Size(), TdmAntiSpam::kStampWidth);
  // The day number is worked out from the old row's ReceivedTime, 1 January 2006, so old stamps
  // can be compared and purged by day like new ones.
  EXPECT_EQ(as->cdsHashCash.RowAt(0).AsInteger("icReceivedTime"), kx::DayNumber(kx::EncodeDate(2006, 1, 1)));
  // 12 characters of prefix, 90 letters, 12 for the domain and 24 for the tail make 138, far past
  // the old width of 50.
  const std::string longStamp = "1:20:260101:" + std::string(90, 'a') + "@example.org::0123456789abcdef:00000";
  as->StoreStamp(longStamp, kx::EncodeDate(2026, 1, 1));
  EXPECT_TRUE(as->IsStampSpent(longStamp, kx::EncodeDate(2026, 1, 2)));
  // The first 50 characters alone are not found, which shows that the stamp was neither cut on
  // storing nor matched by its beginning.
  EXPECT_FALSE(as->IsStampSpent(longStamp.substr(0, 50), kx::EncodeDate(2026, 1, 2)));
}

TEST(AntiSpamFiles, ClosingTwiceAndUsingAClosedStoreIsQuiet) {
  TempDir dir;
  auto as = Open(dir);
  // Closing leaves a store that still answers: every call below reports "not found" or "no match"
  // instead of throwing, so a late caller needs no check of its own.
  as->CloseTables();
  EXPECT_NO_THROW(as->CloseTables());
  uint8_t state = 9;
  EXPECT_FALSE(as->LookupEmail("a@b", state));
  EXPECT_FALSE(as->LookupDomain("b", state));
  TKXRBLServer server;
  EXPECT_FALSE(as->GetRBLServer(0, server));
  TMlMessage m;
  TKXFilterDetails details;
  int status = 0;
  EXPECT_FALSE(as->ApplyFilters(m, 0, details, status));
}

// ---------------------------------------------------------------------------------------------
// E-mail and domain lists

TEST(AntiSpamLists, AddressesAreComparedAsWrittenIgnoringCase) {
  TempDir dir;
  auto as = Open(dir);
  // AddEmail only adds. The second call differs just in letter case, so it is refused, and the
  // cases below show that the first verdict, blacklisted, was kept. SetEmail adds or overwrites.
  EXPECT_TRUE(as->AddEmail("o'brien@example.org", "O'Brien", false));
  EXPECT_FALSE(as->AddEmail("O'BRIEN@example.org", "again", true));
  as->SetEmail("obrien@example.org", "Another", true);
  uint8_t state = 0;
  struct Case {
    const char* address;
    bool found;
    uint8_t state;
  } cases[] = {
      {"o'brien@example.org", true, esBlacklisted},
      {"O'Brien@Example.ORG", true, esBlacklisted},
      {"obrien@example.org", true, esFriend},
      {"o''brien@example.org", false, esNone},
      {"brien@example.org", false, esNone},
      {"", false, esNone},
  };
  // One state variable serves all cases, so a miss has to write esNone itself: the doubled
  // apostrophe comes right after a friend was found, and a stale esFriend would fail the check.
  for (const Case& c : cases) {
    EXPECT_EQ(as->LookupEmail(c.address, state), c.found) << c.address;
    EXPECT_EQ(state, c.state) << c.address;
  }
  // Set overwrites the row's address text, name and verdict.
  as->SetEmail("O'BRIEN@EXAMPLE.ORG", "Shouty", true);
  EXPECT_TRUE(as->LookupEmail("o'brien@example.org", state));
  EXPECT_EQ(state, esFriend);
  // The row now holds the address in capitals, so the search has to ignore case; the flag in the
  // braces asks for that.
  ASSERT_TRUE(as->cdsEmailList.Locate("Email", "o'brien@example.org", {true}));
  EXPECT_EQ(as->cdsEmailList.FieldByName("Email").AsString(), "O'BRIEN@EXAMPLE.ORG");
  EXPECT_EQ(as->cdsEmailList.FieldByName("Name").AsString(), "Shouty");
  EXPECT_TRUE(as->RemoveEmail("o'brien@example.ORG"));
  EXPECT_FALSE(as->RemoveEmail("o'brien@example.org"));
  EXPECT_FALSE(as->LookupEmail("o'brien@example.org", state));
  EXPECT_TRUE(as->LookupEmail("obrien@example.org", state));
}

TEST(AntiSpamLists, LookupsAnswerNotFoundWhileTerminating) {
  TempDir dir;
  auto as = Open(dir);
  as->SetEmail("a@b.example", "", true);
  uint8_t state = 0;
  EXPECT_TRUE(as->LookupDomain(TdmAntiSpam::OwnMailDomain(), state));
  // This mark belongs to the process, not to the store. The checks up to the line that clears it
  // are EXPECTs, which do not leave the test, so the mark is put back even when one fails.
  kx::SetApplicationTerminating(true);
  EXPECT_FALSE(as->LookupEmail("a@b.example", state));
  EXPECT_FALSE(as->LookupDomain(TdmAntiSpam::OwnMailDomain(), state));
  TKXRBLServer server;
  EXPECT_FALSE(as->GetRBLServer(0, server));
  kx::SetApplicationTerminating(false);
  EXPECT_TRUE(as->LookupEmail("a@b.example", state));
}

TEST(AntiSpamLists, RepairEmailListNamesRowsAfterTheirAddress) {
  TempDir dir;
  auto as = Open(dir);
  as->AddEmail("b@x.example", "CDSEMAILLIST", false);
  as->AddEmail("a@x.example", "Keep Me", true);
  as->AddEmail("c@x.example", "cdsEmailList", true);
  // A name equal to the table's own component name, in any letter case, is replaced by the row's
  // address; another name such as "Keep Me" stays. The list then reads in address order, a, b, c,
  // although b was added first.
  as->RepairEmailList();
  std::vector<std::string> names;
  for (size_t i = 0; i < as->cdsEmailList.RowCount(); ++i) names.push_back(as->cdsEmailList.RowAt(i).AsString("Name"));
  EXPECT_EQ(names, (std::vector<std::string>{"Keep Me", "b@x.example", "c@x.example"}));
  EXPECT_EQ(as->cdsEmailList.FieldByName("Email").AsString(), "a@x.example");  // on the first row
}

TEST(AntiSpamLists, ExtractDomain) {
  EXPECT_EQ(TdmAntiSpam::ExtractDomain("user@example.org"), "example.org");
  // The cut is at the first @, so the rest may hold another one. Text without an @ comes back
  // whole, and nothing after the @ gives an empty domain.
  EXPECT_EQ(TdmAntiSpam::ExtractDomain("a@b@c"), "b@c");
  EXPECT_EQ(TdmAntiSpam::ExtractDomain("nobody"), "nobody");
  EXPECT_EQ(TdmAntiSpam::ExtractDomain("user@"), "");
  EXPECT_EQ(TdmAntiSpam::ExtractDomain(""), "");
}

TEST(AntiSpamLists, DomainStates) {
  TempDir dir;
  auto as = Open(dir);
  // The domain is picked by its state rather than by name, so the test does not depend on which
  // neutral domains the defaults contain.
  const TKXRowId neutralRow = as->cdsDomainList.Lookup("State", static_cast<int>(dsNeutral));
  ASSERT_NE(neutralRow, kNoRow);
  const std::string neutral = as->cdsDomainList.Row(neutralRow).AsString("Domain");
  ASSERT_FALSE(neutral.empty());
  uint8_t state = 0;
  // A neutral domain reads as unlisted and cannot be turned into anything else.
  EXPECT_FALSE(as->LookupDomain(neutral, state));
  // Although the lookup answers "not listed", the state still says neutral, so a caller can tell a
  // neutral domain from an unknown one, which gives dsNone.
  EXPECT_EQ(state, dsNeutral);
  state = dsFriend;
  // The refused change also overwrites the caller's dsFriend with dsNeutral, so the variable shows
  // what is in force and not what was asked for.
  EXPECT_FALSE(as->SetDomainState(neutral, state));
  EXPECT_EQ(state, dsNeutral);
  // Unlisted: appended. The same state again: unchanged. Another state: changed.
  state = dsBlacklisted;
  EXPECT_TRUE(as->SetDomainState("junk.example", state));
  state = dsBlacklisted;
  // False here means "nothing to change", and with a neutral domain it means "not allowed". The
  // returned state is what tells the two apart.
  EXPECT_FALSE(as->SetDomainState("JUNK.example", state));
  EXPECT_EQ(state, dsBlacklisted);
  state = dsFriend;
  EXPECT_TRUE(as->SetDomainState("junk.EXAMPLE", state));
  EXPECT_TRUE(as->LookupDomain("Junk.Example", state));
  EXPECT_EQ(state, dsFriend);
  // Domains are compared as written: no apostrophe is dropped.
  state = dsBlacklisted;
  EXPECT_TRUE(as->SetDomainState("o'neil.example", state));
  EXPECT_FALSE(as->LookupDomain("oneil.example", state));
  EXPECT_EQ(state, dsNone);
  EXPECT_TRUE(as->RemoveDomain("O'NEIL.example"));
  EXPECT_FALSE(as->RemoveDomain("o'neil.example"));
}

TEST(AntiSpamLists, OwnDomainIsAddedOnceWhateverItsLetterCase) {
  TempDir dir;
  auto as = Open(dir);
  std::string upper = TdmAntiSpam::OwnMailDomain();
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // The default row is exchanged for one in capitals with another verdict. AddOwnDomain has to
  // recognise it whatever its case; a comparison by exact text would try to add a second row for
  // the same domain.
  ASSERT_TRUE(as->RemoveDomain(TdmAntiSpam::OwnMailDomain()));
  uint8_t state = dsBlacklisted;
  ASSERT_TRUE(as->SetDomainState(upper, state));
  const size_t rows = as->cdsDomainList.RowCount();
  EXPECT_NO_THROW(as->AddOwnDomain());
  EXPECT_EQ(as->cdsDomainList.RowCount(), rows);
  EXPECT_TRUE(as->LookupDomain(TdmAntiSpam::OwnMailDomain(), state));
  EXPECT_EQ(state, dsBlacklisted);  // the user's own verdict stays
}

// ---------------------------------------------------------------------------------------------
// Block-list servers and the clean-address caches

TEST(AntiSpamServers, WorkersSeeTheServersInUseInOrderUntilTheListIsCloned) {
  TempDir dir;
  auto as = Open(dir);
  TKXRBLServer s;
  std::vector<std::string> zones;
  // Servers are read by position until the call answers false. Positions count only servers in
  // use, so four come back although the table holds ten rows.
  for (int i = 0; as->GetRBLServer(i, s); ++i) zones.push_back(s.Zone);
  ASSERT_EQ(zones.size(), 4u);
  EXPECT_EQ(zones[0], as->cdsRBL.RowAt(0).AsString("RBLServer"));
  EXPECT_FALSE(as->GetRBLServer(-1, s));

  // The setup dialog lifts the restriction, edits, restricts again and resets.
  as->RestrictRBLToInUse(false);
  {
    // The edit runs under the list's lock because workers may read the table. The restriction has
    // to be off first: otherwise server 7 would not be visible at all, and rows would drop out of
    // the view while the loop walks over it.
    TKXLockGuard guard(as->RBLLock);
    for (as->cdsRBL.First(); !as->cdsRBL.Eof(); as->cdsRBL.Next()) {
      as->cdsRBL.Edit();
      // Only the server with usage order 7 stays in use, which is row index 6 in the checks below.
      as->cdsRBL.FieldByName("InUse").SetAsBoolean(as->cdsRBL.FieldByName("UsageOrder").AsInteger() == 7);
      as->cdsRBL.FieldByName("Trusted").SetAsBoolean(true);
      as->cdsRBL.Post();
    }
  }
  as->RestrictRBLToInUse(true);
  // Workers read a copy of the list. Position 3 still answers although only one server is now in
  // use, because the copy is renewed by ResetRBLCache and not by the edit.
  ASSERT_TRUE(as->GetRBLServer(3, s));  // not seen before the reset
  as->ResetRBLCache();
  ASSERT_TRUE(as->GetRBLServer(0, s));
  EXPECT_EQ(s.Zone, as->cdsRBL.RowAt(6).AsString("RBLServer"));
  EXPECT_EQ(s.DisplayName, as->cdsRBL.RowAt(6).AsString("ServerName"));
  EXPECT_EQ(s.ResultIP, "127.0.0.2");
  EXPECT_TRUE(s.Trusted);
  EXPECT_FALSE(as->GetRBLServer(1, s));

  // No server in use at all.
  as->RestrictRBLToInUse(false);
  for (as->cdsRBL.First(); !as->cdsRBL.Eof(); as->cdsRBL.Next()) {
    as->cdsRBL.Edit();
    as->cdsRBL.FieldByName("InUse").SetAsBoolean(false);
    as->cdsRBL.Post();
  }
  as->RestrictRBLToInUse(true);
  as->ResetRBLCache();
  // An empty list is a valid result: position 0 answers false and the loop of a caller ends at
  // once.
  EXPECT_FALSE(as->GetRBLServer(0, s));
}

TEST(AntiSpamServers, CleanAddressCache) {
  TempDir dir;
  auto as = Open(dir);
  // Three failed queries make an address clean.
  for (int i = 0; i < 3; ++i) {
    // Asked before each recording, so it is answered with 0, 1 and 2 failures on record and must
    // be false each time; the third recording tips it.
    EXPECT_FALSE(as->IsWhiteIP("198.51.100.7")) << i;
    as->RecordCleanIP("198.51.100.7");
  }
  EXPECT_TRUE(as->IsWhiteIP("198.51.100.7"));
  EXPECT_FALSE(as->IsWhiteIP("198.51.100.8"));
  // Six failed queries in a /24 make the whole prefix clean.
  for (int i = 1; i <= 3; ++i) as->RecordCleanIP("198.51.100." + std::to_string(10 + i));
  // The address .200 was never recorded. Three failures for .7 and one each for .11, .12 and .13
  // make six for 198.51.100, which clears the whole prefix, while 198.51.101 has none.
  EXPECT_TRUE(as->IsWhiteIP("198.51.100.200"));
  EXPECT_FALSE(as->IsWhiteIP("198.51.101.200"));
  // A reset empties the cache as well as the server copy, since an address counts as clean only
  // with respect to the servers that were asked.
  as->ResetRBLCache();
  EXPECT_FALSE(as->IsWhiteIP("198.51.100.7"));
  EXPECT_EQ(as->cdsWhiteIP.RowCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Filters

struct ConditionDef {
  int type;
  int op;
  // Joins the words inside this condition. How the conditions of a filter are joined is the
  // filter's own relation.
  int relation;
  // May be empty: the tests for empty and not empty need no words, and a word test without words
  // never holds.
  std::vector<std::string> words;
};
// The constructor gives the trailing members defaults, so most tests can leave out options,
// colours and font style.
struct FilterDef {
  FilterDef(std::string name_, int slot_, int relation_, int status_, bool inUse_,
             std::vector<ConditionDef> conditions_, std::vector<std::pair<std::string, int>> options_ = {},
             int foreground_ = 0, int background_ = 0, int fontStyle_ = 0)
      : name(std::move(name_)), slot(slot_), relation(relation_), status(status_), inUse(inUse_),
        conditions(std::move(conditions_)), options(std::move(options_)), foreground(foreground_),
        background(background_), fontStyle(fontStyle_) {}
  std::string name;
  // Goes into the table's Priority field and selects the point in the mail check (before the
  // e-mail list, before or after the domain list) at which the filter is tried.
  int slot;
  int relation;
  int status;
  bool inUse;
  std::vector<ConditionDef> conditions;
  std::vector<std::pair<std::string, int>> options;
  int foreground, background, fontStyle;
};

// Builds one filter as the dialog would, through the nested tables. The detail rows carry no
// parent key here: they attach to the current row of the table above them, so each parent is
// appended and posted before its children. UsageOrder is not set because Append hands it out,
// which makes the order of AddFilter calls the order of evaluation.
void AddFilter(TdmAntiSpam& as, const FilterDef& f) {
  TKXDataSet& t = as.cdsFilter;
  t.Append();
  t.FieldByName("Name").SetAsString(f.name);
  t.FieldByName("Relation").SetAsInteger(f.relation);
  t.FieldByName("InUse").SetAsBoolean(f.inUse);
  t.FieldByName("Priority").SetAsInteger(f.slot);
  t.FieldByName("MailStatus").SetAsInteger(f.status);
  t.FieldByName("Foreground").SetAsInteger(f.foreground);
  t.FieldByName("Background").SetAsInteger(f.background);
  t.FieldByName("FontStyle").SetAsInteger(f.fontStyle);
  t.Post();
  int index = 0;
  for (const ConditionDef& c : f.conditions) {
    as.cdsFilterType.Append();
    // Only a position for display, counted from 1; it is not kept in the file, as the round-trip
    // test checks.
    as.cdsFilterType.FieldByName("Index").SetAsInteger(++index);
    as.cdsFilterType.FieldByName("Type").SetAsInteger(c.type);
    as.cdsFilterType.FieldByName("Operator").SetAsInteger(c.op);
    as.cdsFilterType.FieldByName("Relation").SetAsInteger(c.relation);
    as.cdsFilterType.Post();
    for (const std::string& w : c.words) {
      as.cdsFilterCondition.Append();
      as.cdsFilterCondition.FieldByName("Condition").SetAsString(w);
      as.cdsFilterCondition.Post();
    }
  }
  for (const auto& [name, value] : f.options) {
    as.cdsFilterOption.Append();
    as.cdsFilterOption.FieldByName("Option").SetAsString(name);
    as.cdsFilterOption.FieldByName("Value").SetAsInteger(value);
    as.cdsFilterOption.Post();
  }
}

std::unique_ptr<TMlMessage> Message(const std::vector<std::string>& lines) {
  // Setting the lines alone is not enough: ProcessHeaders is what fills Subject, From, Recipients
  // and CCList, which the filters read besides the raw header.
  auto m = std::make_unique<TMlMessage>();
  m->Headers.SetLines(lines);
  m->ProcessHeaders();
  return m;
}

TEST(AntiSpamFilters, WordTests) {
  const std::vector<std::string> freeOffer = {"FREE", "OFFER"};
  const std::vector<std::string> withEmpty = {"", "FREE"};
  const std::vector<std::string> none;
  struct Case {
    std::string_view text;
    // A pointer to one of the vectors above, so they have to stay alive while the table of cases
    // is used.
    const std::vector<std::string>* words;
    int relation, op;
    bool expected;
  } cases[] = {
      {"GET IT FREE NOW", &freeOffer, frAny, foContains, true},
      {"GET IT FR EE NOW", &freeOffer, frAny, foContains, false},
      {"FREE OFFER", &freeOffer, frAll, foContains, true},
      {"FREE ONLY", &freeOffer, frAll, foContains, false},
      {"NOTHING", &freeOffer, frAll, foNotContains, true},   // none of the words
      {"FREE", &freeOffer, frAll, foNotContains, false},
      {"FREE", &freeOffer, frAny, foNotContains, true},      // one of them missing
      {"FREE OFFER", &freeOffer, frAny, foNotContains, false},
      {"ANYTHING", &none, frAll, foContains, false},         // no words: never holds, not even under all
      {"ANYTHING", &none, frAny, foContains, false},
      {"ANYTHING", &none, frAll, foNotContains, false},
      {"ANYTHING", &withEmpty, frAny, foContains, false},    // an empty word never occurs
      {"ANYTHING", &withEmpty, frAny, foNotContains, true},
      {"", &freeOffer, frAny, foContains, false},
  };
  // Relation and operator combine word by word. For "FREE" with the words FREE and OFFER under
  // "not contains", any holds because OFFER is missing, while all fails because FREE is there.
  for (const Case& c : cases)
    EXPECT_EQ(TdmAntiSpam::MatchConditionWords(c.text, *c.words, c.relation, c.op), c.expected)
        << c.text << " rel " << c.relation << " op " << c.op;
}

TEST(AntiSpamFilters, EvaluationOverConditionKindsAndWords) {
  TempDir dir;
  auto as = Open(dir);
  // One filter per case, each in its own slot run; the case names the filter expected.
  struct Case {
    FilterDef filter;
    std::vector<std::string> header;
    // Worth noting among the cases: capitals are made for ASCII letters only, so a small and a
    // capital accented e, which differ in their second byte, do not match. An unknown operator
    // never holds, while an unknown type reads as empty text and therefore satisfies "is empty".
    bool matches;
  } cases[] = {
      {{"subject any", 0, frAll, 2, true, {{ftSubject, foContains, frAny, {"FREE", "offer"}}}},
       {"Subject: Get it fReE today"}, true},
      {{"subject split", 0, frAll, 2, true, {{ftSubject, foContains, frAny, {"FREE"}}}}, {"Subject: F REE"}, false},
      {{"accents exact", 0, frAll, 2, true, {{ftSubject, foContains, frAny, {"caf\xC3\xA9"}}}},
       {"Subject: CAF\xC3\x89 au lait"}, false},
      {{"accents same", 0, frAll, 2, true, {{ftSubject, foContains, frAny, {"caf\xC3\xA9"}}}},
       {"Subject: CAF\xC3\xA9 au lait"}, true},
      {{"from none", 0, frAll, 2, true, {{ftFrom, foNotContains, frAll, {"bank", "lottery"}}}},
       {"From: Friendly <friend@example.org>"}, true},
      {{"from one", 0, frAll, 2, true, {{ftFrom, foNotContains, frAll, {"bank", "lottery"}}}},
       {"From: Lottery Desk <win@example.org>"}, false},
      {{"to", 0, frAll, 2, true, {{ftTo, foContains, frAll, {"SALES@"}}}},
       {"To: a@x.example, Sales <sales@x.example>"}, true},
      {{"cc empty", 0, frAll, 2, true, {{ftCC, foIsEmpty, frAll, {}}}}, {"Subject: x"}, true},
      {{"cc not empty", 0, frAll, 2, true, {{ftCC, foIsNotEmpty, frAll, {}}}}, {"Subject: x"}, false},
      {{"cc present", 0, frAll, 2, true, {{ftCC, foIsNotEmpty, frAll, {}}}}, {"Cc: c@x.example"}, true},
      {{"any header", 0, frAll, 2, true, {{ftAnyHeader, foIsNotEmpty, frAll, {}}}}, {"Subject: x"}, true},
      {{"header word", 0, frAll, 2, true, {{ftAnyHeader, foContains, frAny, {"x-mailer: bulk"}}}},
       {"Subject: x", "X-Mailer: Bulk 2.0"}, true},
      {{"contains no words", 0, frAll, 2, true, {{ftSubject, foContains, frAll, {}}}}, {"Subject: x"}, false},
      {{"not contains no words", 0, frAll, 2, true, {{ftSubject, foNotContains, frAll, {}}}}, {"Subject: x"}, false},
      {{"no conditions all", 0, frAll, 2, true, {}}, {"Subject: x"}, false},
      {{"no conditions any", 0, frAny, 2, true, {}}, {"Subject: x"}, false},
      {{"all of two", 0, frAll, 2, true,
        {{ftSubject, foContains, frAny, {"sale"}}, {ftFrom, foContains, frAny, {"shop"}}}},
       {"Subject: Sale", "From: news@other.example"}, false},
      {{"any of two", 0, frAny, 2, true,
        {{ftSubject, foContains, frAny, {"sale"}}, {ftFrom, foContains, frAny, {"shop"}}}},
       {"Subject: Nothing", "From: news@shop.example"}, true},
      {{"bad operator", 0, frAll, 2, true, {{ftSubject, 7, frAny, {"x"}}}}, {"Subject: x"}, false},
      {{"bad type is empty text", 0, frAll, 2, true, {{9, foIsEmpty, frAll, {}}}}, {"Subject: x"}, true},
      {{"not in use", 0, frAll, 2, false, {{ftSubject, foIsNotEmpty, frAll, {}}}}, {"Subject: x"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.filter.name);
    // Each case starts with an empty filter table so that the filter of the case before cannot
    // match. FiltersChanged tells the store that its prepared copy of the filters is out of date.
    as->cdsFilter.EmptyDataSet();
    as->FiltersChanged();
    AddFilter(*as, c.filter);
    auto m = Message(c.header);
    TKXFilterDetails details;
    // Preset to a value that no case expects, so a miss is seen to write 0 and not merely to leave
    // the variable alone.
    int status = -1;
    EXPECT_EQ(as->ApplyFilters(*m, 0, details, status), c.matches);
    EXPECT_EQ(status, c.matches ? 2 : 0);
    if (c.matches) {
      EXPECT_EQ(details.Name, c.filter.name);
    }
  }
}

TEST(AntiSpamFilters, FirstFilterInUsageOrderOfTheSlotWins) {
  TempDir dir;
  auto as = Open(dir);
  // Holds for any message that has a header line with visible text, so the outcome below depends
  // only on slot and order.
  const ConditionDef always{ftAnyHeader, foIsNotEmpty, frAll, {}};
  AddFilter(*as, {"other slot", fpAfterDomainList, frAll, fsFriend, true, {always}});
  AddFilter(*as, {"first", fpBeforeDomainList, frAll, fsFriend, true, {always}, {}, 0x112233, 0x445566, 1});
  AddFilter(*as, {"second", fpBeforeDomainList, frAll, fsBlacklisted, true, {always},
                  {{"filterautobounce", 1}, {"FilterAutoDelete", 1}, {"FilterTrusted", 1}}});
  auto m = Message({"Subject: hello"});
  TKXFilterDetails d;
  int status = 0;
  ASSERT_TRUE(as->ApplyFilters(*m, fpBeforeDomainList, d, status));
  EXPECT_EQ(d.Name, "first");
  EXPECT_EQ(status, fsFriend);
  EXPECT_EQ(d.Foreground, 0x112233);
  EXPECT_EQ(d.Background, 0x445566);
  EXPECT_EQ(d.FontStyle, 1);
  EXPECT_FALSE(d.AutoBounce || d.AutoDelete || d.Trusted);  // no option rows: all off
  // An evaluation without a match: no filter sits in this slot, and the next call uses a number
  // beyond the three slots. Neither may fall back to another slot's filters.
  EXPECT_FALSE(as->ApplyFilters(*m, fpBeforeEmailList, d, status));
  EXPECT_FALSE(as->ApplyFilters(*m, 3, d, status));

  // The dialog moves "second" in front: its options are found whatever their case.
  ASSERT_TRUE(as->cdsFilter.Locate("Name", "second"));
  as->cdsFilter.Edit();
  // Numbers given out on Append start at 1, so 0 puts this filter in front of the others of its
  // slot. ApplyFilters sees the edit without a call to FiltersChanged.
  as->cdsFilter.FieldByName("UsageOrder").SetAsInteger(0);
  as->cdsFilter.Post();
  ASSERT_TRUE(as->ApplyFilters(*m, fpBeforeDomainList, d, status));
  EXPECT_EQ(d.Name, "second");
  EXPECT_EQ(status, fsBlacklisted);
  EXPECT_TRUE(d.AutoBounce && d.AutoDelete && d.Trusted);

  // An option switched off by a nested edit is seen at the next evaluation.
  for (as->cdsFilterOption.First(); !as->cdsFilterOption.Eof(); as->cdsFilterOption.Next()) {
    as->cdsFilterOption.Edit();
    as->cdsFilterOption.FieldByName("Value").SetAsInteger(0);
    as->cdsFilterOption.Post();
  }
  ASSERT_TRUE(as->ApplyFilters(*m, fpBeforeDomainList, d, status));
  EXPECT_FALSE(d.AutoBounce || d.AutoDelete || d.Trusted);

  // A word edited in a nested table and a restored save point are seen too.
  const TKXSavePoint saved = as->cdsFilter.SavePoint();
  for (as->cdsFilter.First(); !as->cdsFilter.Eof(); as->cdsFilter.Next()) {
    as->cdsFilterType.First();
    as->cdsFilterType.Edit();
    // The message has header text, so "is empty" fails. Every filter gets this change, so no other
    // filter of the slot can step in and hide a stale copy.
    as->cdsFilterType.FieldByName("Operator").SetAsInteger(foIsEmpty);
    as->cdsFilterType.Post();
  }
  EXPECT_FALSE(as->ApplyFilters(*m, fpBeforeDomainList, d, status));
  as->cdsFilter.Restore(saved);
  EXPECT_TRUE(as->ApplyFilters(*m, fpBeforeDomainList, d, status));
}

TEST(AntiSpamFilters, EvaluationLeavesTheTablesAsTheDialogShowsThem) {
  TempDir dir;
  auto as = Open(dir);
  AddFilter(*as, {"a", 0, frAll, 2, true, {{ftSubject, foContains, frAny, {"x"}}}});
  AddFilter(*as, {"b", 1, frAll, 2, true, {{ftSubject, foContains, frAny, {"x"}}}});
  ASSERT_TRUE(as->cdsFilter.Locate("Name", "b"));
  // The cursor stands on "b" while the filter that matches is "a". An evaluation that moved
  // through the table itself would leave the cursor on another row, or a slot restriction switched
  // on, under an open dialog.
  const TKXRowId current = as->cdsFilter.CurrentRowId();
  auto m = Message({"Subject: x"});
  TKXFilterDetails d;
  int status = 0;
  EXPECT_TRUE(as->ApplyFilters(*m, 0, d, status));
  EXPECT_EQ(as->cdsFilter.CurrentRowId(), current);
  EXPECT_FALSE(as->cdsFilter.Filtered());
  EXPECT_EQ(as->cdsFilter.RecordCount(), 2u);
}

TEST(AntiSpamFilters, NestedFileRoundTrip) {
  TempDir dir;
  // The words hold the characters XML has to escape: ampersand, angle brackets and both quotes.
  // The third condition has no words, so an empty nested table makes the trip as well.
  const FilterDef def{"Round trip", fpAfterDomainList, frAny, fsFriend, true,
                        {{ftSubject, foContains, frAll, {"a&b", "<c>", "\"quoted\" 'word'"}},
                         {ftFrom, foNotContains, frAny, {"x"}},
                         {ftCC, foIsEmpty, frAll, {}}},
                        {{"FilterAutoDelete", 1}, {"FilterTrusted", 0}}, 255, 65280, 3};
  {
    auto as = Open(dir);
    AddFilter(*as, def);
    AddFilter(*as, {"Idle", fpBeforeEmailList, frAll, fsBlacklisted, false, {}});
    as->SaveFilters();
  }
  auto as = Open(dir);
  // Two filters were saved with the numbers 1 and 2, so the next one after loading is 3. Without
  // this, a new filter could share a number with a loaded one.
  EXPECT_EQ(as->NextFilterUsageOrder, 3);
  ASSERT_TRUE(as->cdsFilter.Locate("Name", "round TRIP", {true}));
  EXPECT_EQ(as->cdsFilter.FieldByName("Priority").AsInteger(), fpAfterDomainList);
  EXPECT_EQ(as->cdsFilter.FieldByName("FontStyle").AsInteger(), 3);
  ASSERT_EQ(as->cdsFilterType.RecordCount(), 3u);
  // Moving to the first condition also switches the word table to that condition's words, which
  // have to come back in their original order.
  as->cdsFilterType.First();
  std::vector<std::string> words;
  for (as->cdsFilterCondition.First(); !as->cdsFilterCondition.Eof(); as->cdsFilterCondition.Next())
    words.push_back(as->cdsFilterCondition.FieldByName("Condition").AsString());
  EXPECT_EQ(words, def.conditions[0].words);
  EXPECT_EQ(as->cdsFilterOption.RecordCount(), 2u);
  // The position number is the dialog's, not the file's.
  EXPECT_TRUE(as->cdsFilterType.FieldByName("Index").IsNull());
  EXPECT_EQ(kxtest::ReadTextFile(dir.File("Filter.xml")).find("attrname=\"Index\""), std::string::npos);

  // There is no Cc line, so the condition "Cc is empty" holds. The filter joins its conditions
  // with any, so this one is enough although the subject has none of its three words.
  auto m = Message({"Subject: nothing", "From: y@z.example"});
  TKXFilterDetails d;
  int status = 0;
  ASSERT_TRUE(as->ApplyFilters(*m, fpAfterDomainList, d, status));  // From lacks "x": any holds
  EXPECT_EQ(d.Name, "Round trip");
  EXPECT_EQ(d.Foreground, 255);
  EXPECT_TRUE(d.AutoDelete);
  EXPECT_FALSE(d.Trusted);
  // A new filter continues the numbering.
  as->cdsFilter.Append();
  EXPECT_EQ(as->cdsFilter.FieldByName("UsageOrder").AsInteger(), 3);
  as->cdsFilter.Cancel();
}

TEST(AntiSpamFilters, PreparedTextsServeAllThreeSlots) {
  TempDir dir;
  auto as = Open(dir);
  AddFilter(*as, {"late", fpAfterDomainList, frAll, fsFriend, true, {{ftTo, foContains, frAll, {"ME@"}}}});
  auto m = Message({"To: Me <me@x.example>", "Subject: s"});
  // One object passes through all three calls, as one message passes through the three slots, so
  // texts prepared for one slot serve the next. A miss must leave them usable.
  TKXFilterTexts texts(*m);
  TKXFilterDetails d;
  int status = 0;
  EXPECT_FALSE(as->ApplyFilters(texts, fpBeforeEmailList, d, status));
  EXPECT_FALSE(as->ApplyFilters(texts, fpBeforeDomainList, d, status));
  EXPECT_TRUE(as->ApplyFilters(texts, fpAfterDomainList, d, status));
  // Prepared texts are in capitals, which lets a word in capitals be found by a plain byte search.
  // An unknown type gives an empty text instead of an error.
  EXPECT_EQ(texts.Text(ftTo), "ME <ME@X.EXAMPLE>");
  EXPECT_EQ(texts.Text(ftSubject), "S");
  EXPECT_EQ(texts.Text(99), "");
}

// The shortcuts of the prepared texts never hide a word that a plain search finds.
TEST(AntiSpamFilters, PreparedSearchAgreesWithAPlainSearch) {
  // A fixed seed gives the same sequence on every run, so a failing round can be repeated.
  std::mt19937 random(11);
  // Bytes are drawn singly, so accented letters can be torn apart and stray high bytes occur. The
  // search must treat text as bytes and not expect valid UTF-8.
  const std::string alphabet = "abcXYZ 01:@<>\r\n\t\xC3\xA9\x80\xFF";
  auto randomText = [&](size_t size) {
    std::string t;
    for (size_t i = 0; i < size; ++i) t += alphabet[random() % alphabet.size()];
    return t;
  };
  for (int round = 0; round < 300; ++round) {
    TMlMessage m;
    // Set directly, without ProcessHeaders, so the subject can hold line breaks and control
    // characters. It has 0 to 39 bytes against 40 header lines, which tries the search on both
    // short and long texts.
    m.Subject = randomText(random() % 40);
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) lines.push_back("X-" + std::to_string(i) + ": " + randomText(random() % 60));
    m.Headers.SetLines(lines);
    TKXFilterTexts texts(m);
    for (int type : {ftSubject, ftAnyHeader}) {
      const std::string& text = texts.Text(type);
      for (int w = 0; w < 50; ++w) {
        std::string word;
        if (w % 3 == 0 && !text.empty()) {
          const size_t at = random() % text.size();
          // One to six bytes from a random place; substr shortens the piece at the end of the
          // text. These words must occur, while the random ones below usually do not, so both
          // wrong answers would show.
          word = text.substr(at, 1 + random() % 6);  // taken from the text: must be found
        } else {
          word = randomText(1 + random() % 4);
          // The prepared text is in capitals, so a word has to be too, or the plain search on the
          // other side would miss it for its case alone.
          for (char& c : word)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        EXPECT_EQ(texts.Occurs(type, word), text.find(word) != std::string::npos) << type << " " << word;
      }
    }
  }
}

// The filters of a slot judged literally: every text built from the message and
// capitalised, every word searched for in it, one after another.
struct PlainFilters {
  // Changes ASCII letters only, by the fixed distance of 32 ('a' 97 to 'A' 65). Bytes of accented
  // letters stay as they are, the same rule that the accent cases above expect.
  static std::string Upper(std::string t) {
    for (char& c : t)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return t;
  }
  // Builds the text anew on each call and keeps nothing. That is slow on purpose: without stored
  // state it cannot share a caching error with the code it checks.
  static std::string TextOf(const TMlMessage& m, int type) {
    switch (type) {
      case ftSubject: return Upper(m.Subject);
      case ftTo: return Upper(m.Recipients.EMailAddresses());
      case ftFrom: return Upper(m.From.Text());
      case ftCC: return Upper(m.CCList.EMailAddresses());
      case ftAnyHeader: return Upper(m.Headers.Text());
      default: return {};
    }
  }
  static bool Condition(const TMlMessage& m, const ConditionDef& c) {
    const std::string text = TextOf(m, c.type);
    bool blank = true;  // blanks and control characters only
    // The cast matters where char is signed: the byte 0xE9 would be -23 there and pass for a
    // blank, while as unsigned it is 233. A text of no characters at all stays blank.
    for (char ch : text) blank = blank && static_cast<unsigned char>(ch) <= ' ';
    switch (c.op) {
      case foIsEmpty: return blank;
      case foIsNotEmpty: return !blank;
      case foContains:
      case foNotContains: {
        // A relation other than frAny is treated as all, so an out-of-range value still has a
        // defined result.
        const bool any = c.relation == frAny;
        if (c.words.empty()) return false;  // a word test without words judges nothing
        for (const std::string& word : c.words) {
          const std::string w = Upper(word);
          // The test for an empty word comes first because find returns 0 for an empty string,
          // which would make it occur in every text. So an empty word fails "contains" and
          // satisfies "not contains".
          const bool occurs = !w.empty() && text.find(w) != std::string::npos;
          const bool hit = c.op == foContains ? occurs : !occurs;
          if (any && hit) return true;
          if (!any && !hit) return false;
        }
        // Reached when no word settled it early: under any, none hit, so false; under all, none
        // failed, so true. For "FREE ONLY" with FREE and OFFER under all and "contains", OFFER
        // returns false before this line.
        return !any;
      }
      default: return false;
    }
  }
  // The name of the first matching filter of the slot, "" for none.
  static std::string Match(const TMlMessage& m, const std::vector<FilterDef>& filters, int slot) {
    // The vector is in the order in which AddFilter appended the filters, so the first match here
    // is also the first in usage order.
    for (const FilterDef& f : filters) {
      if (f.slot != slot || !f.inUse || f.conditions.empty()) continue;
      bool result = false;
      for (const ConditionDef& c : f.conditions) {
        // With a relation that is neither frAny nor frAll, neither break is taken and the last
        // condition alone decides. This differs from the words inside a condition, where such a
        // value counts as all.
        result = Condition(m, c);
        if (f.relation == frAny && result) break;
        if (f.relation == frAll && !result) break;
      }
      if (result) return f.name;
    }
    return {};
  }
};

// The prepared texts (fresh for each message, or one object serving message after
// message with texts handed over as the header buffer does) judge as the plain rules do.
TEST(AntiSpamFilters, EvaluationAgreesWithThePlainRules) {
  TempDir dir;
  auto as = Open(dir);
  std::mt19937 random(29);
  // Pieces in mixed case, whole accented letters, broken bytes, blanks and punctuation. Texts and
  // filter words both come from this list, which makes matches frequent enough to test something.
  const std::vector<std::string> pieces = {"free", "OFFER", "Lottery", "win", "x-spam", "caf\xC3\xA9",
                                           "CAF\xC3\x89", "ab", "Ab", "zz", "\xFF\x80", "9", " ", "\t", ":", "@"};
  auto phrase = [&](size_t most) {
    std::string t;
    for (size_t n = random() % (most + 1); n > 0; --n) t += pieces[random() % pieces.size()];
    return t;
  };
  // A "u" followed by up to three characters, so the name is never empty and the address stays
  // well formed, while pairs such as "ab" still turn up for the filter words to find.
  auto localPart = [&] {
    std::string t = "u";
    for (size_t n = random() % 4; n > 0; --n) t += "abAB9"[random() % 5];
    return t;
  };
  int headers = 0, matched = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    as->cdsFilter.EmptyDataSet();
    as->FiltersChanged();
    std::vector<FilterDef> filters;
    for (int f = 0; f < 12; ++f) {
      std::vector<ConditionDef> conditions;
      // Zero to three conditions with zero to three words each, and about one word in eight is
      // empty, so filters without conditions and conditions without words are covered too.
      for (size_t c = random() % 4; c > 0; --c) {
        std::vector<std::string> words;
        for (size_t w = random() % 4; w > 0; --w) words.push_back(random() % 8 == 0 ? std::string() : phrase(3));
        // The values go beyond the known constants: types from -2 to 6, operators 0 to 4,
        // relations 0 to 2. The cast to int comes before the subtraction because the generator's
        // type is unsigned and would wrap below zero.
        conditions.push_back({static_cast<int>(random() % 7) - (random() % 9 == 0 ? 2 : 0),
                              static_cast<int>(random() % 5), static_cast<int>(random() % 3), words});
      }
      filters.emplace_back("filter " + std::to_string(f), static_cast<int>(random() % 3),
                           static_cast<int>(random() % 3), 1 + static_cast<int>(random() % 2), random() % 6 != 0,
                           conditions);
      AddFilter(*as, filters.back());
    }
    // Lives through all 25 messages of the round, so a text or search result left over from the
    // message before would make its answer differ from the plain one.
    TKXFilterTexts reused;
    for (int n = 0; n < 25; ++n, ++headers) {
      std::vector<std::string> lines;
      lines.push_back("Subject: " + phrase(random() % 5 == 0 ? 60 : 6));
      if (random() % 4) lines.push_back("From: " + phrase(3) + " <" + localPart() + "@from.example>");
      if (random() % 4) lines.push_back("To: " + localPart() + "@to.example, Some One <" + localPart() + "@x.example>");
      if (random() % 2) lines.push_back("Cc: " + localPart() + "@cc.example");
      for (size_t k = random() % 30; k > 0; --k) lines.push_back("X-" + std::to_string(k) + ": " + phrase(8));
      auto m = Message(lines);
      // Held in local strings so that they are still there when the slots are evaluated below.
      const std::string fromText = m->From.Text();
      const std::string toText = m->Recipients.EMailAddresses();
      const std::string headerText = m->Headers.Text();
      // Reset has to come first, since it moves the object to the new message; the texts handed
      // over afterwards belong to that message. Subject and Cc are not handed over, so the object
      // has to get these from the message itself.
      reused.Reset(*m);
      reused.Use(ftFrom, fromText);
      reused.Use(ftTo, toText);
      reused.Use(ftAnyHeader, headerText);
      for (int slot = 0; slot < 3; ++slot) {
        // Three answers are compared: the plain rules, the call that takes the message, and the
        // call that takes the reused texts. The details are new for each slot, so a miss has to
        // leave the name empty.
        const std::string expected = PlainFilters::Match(*m, filters, slot);
        matched += !expected.empty();
        TKXFilterDetails details;
        int status = 0;
        EXPECT_EQ(as->ApplyFilters(*m, slot, details, status), !expected.empty()) << slot;
        EXPECT_EQ(details.Name, expected) << slot;
        TKXFilterDetails again;
        EXPECT_EQ(as->ApplyFilters(reused, slot, again, status), !expected.empty()) << slot;
        EXPECT_EQ(again.Name, expected) << slot;
      }
    }
  }
  // The cases are mixed enough to show something: matches and misses alike.
  EXPECT_GT(matched, headers / 2);
  // 40 rounds of 25 messages make 1000 messages and 3000 slot checks. Between 500 and 2000 matches
  // are asked for, so a generator change that makes nearly everything match or miss is noticed.
  EXPECT_LT(matched, headers * 2);
}

// ---------------------------------------------------------------------------------------------
// HashCash

std::string Sha1Prefix(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  // Three of the digest's 20 bytes are enough for the search below. The length is given because
  // the bytes may contain zeros, which would end a C string.
  return std::string(reinterpret_cast<char*>(digest), 3);
}

// A text whose digest begins with the given two bytes, found by counting.
std::string TextWithDigestStart(unsigned char b0, unsigned char b1, unsigned char mask1 = 0xFF) {
  // Has no upper limit. With the full mask two bytes are fixed, so about 65,000 tries are needed
  // on average. The wanted second byte must lie within the mask: a bit outside it could never
  // match, and the loop would not end.
  for (int i = 0;; ++i) {
    std::string t = "probe:" + std::to_string(i);
    const std::string d = Sha1Prefix(t);
    if (static_cast<unsigned char>(d[0]) == b0 && (static_cast<unsigned char>(d[1]) & mask1) == b1) return t;
  }
}

TEST(AntiSpamHashCash, ZeroBitCount) {
  // 12 bits: 00 0F passes, 00 10 fails.
  const std::string pass = TextWithDigestStart(0x00, 0x0F, 0xFF);
  const std::string fail = TextWithDigestStart(0x00, 0x10, 0xFF);
  // 0F is 0000 1111, so 8 + 4 = 12 leading zeros. 10 is 0001 0000, which gives 8 + 3 = 11: enough
  // for 11 bits but not for 12.
  EXPECT_TRUE(TdmAntiSpam::StampHasBits(pass, 12));
  EXPECT_FALSE(TdmAntiSpam::StampHasBits(fail, 12));
  EXPECT_TRUE(TdmAntiSpam::StampHasBits(fail, 11));
  // Against an independent count, for every bit number up to the whole digest and beyond.
  for (int i = 0; i < 200; ++i) {
    const std::string t = "sample-" + std::to_string(i);
    const int zero = kxtest::HashcashZeroBits(t);
    // Values around the byte edges, around the digest length of 160 and outside the range.
    // Requests are clamped: -5 asks for nothing and passes, while 161 and 1000 ask for the whole
    // digest to be zero.
    for (int bits : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 24, 159, 160, 161, 1000, -5})
      EXPECT_EQ(TdmAntiSpam::StampHasBits(t, bits), zero >= std::clamp(bits, 0, 160)) << t << " " << bits;
  }
}

TEST(AntiSpamHashCash, ParseStamp) {
  struct Case {
    const char* stamp;
    int version;
    // Two separate answers. Readable means that the version is known and the fields are there, so
    // the resource can be used; a stamp with an impossible date such as 30 February stays readable
    // without a date. A missing field or version 2 makes it unreadable.
    bool readable, hasDate;
    const char* resource;
    int y, m, d;
  } cases[] = {
      {"1:20:060102:me@x.example::rand:cnt", 1, true, true, "me@x.example", 2006, 1, 2},
      {"1:20:0601021530:me@x.example::rand:cnt", 1, true, true, "me@x.example", 2006, 1, 2},
      {"0:991231:me@x.example:rand", 0, true, true, "me@x.example", 2099, 12, 31},
      {"0:991231:me@x.example:", 0, true, true, "me@x.example", 2099, 12, 31},
      {"2:20:060102:me@x.example::rand:cnt", 2, false, false, "", 0, 0, 0},
      {"1:20:06010:me@x.example::rand:cnt", 1, true, false, "me@x.example", 0, 0, 0},
      {"1:20:061301:me@x.example::rand:cnt", 1, true, false, "me@x.example", 0, 0, 0},
      {"1:20:060230:me@x.example::rand:cnt", 1, true, false, "me@x.example", 0, 0, 0},
      {"1:20:06a102:me@x.example::rand:cnt", 1, true, false, "me@x.example", 0, 0, 0},
      {"1:20:060102:me@x.example", 1, false, false, "", 0, 0, 0},
      {"x:20:060102:me@x.example::rand:cnt", -1, false, false, "", 0, 0, 0},
      {"99999999999999999999:1", -1, false, false, "", 0, 0, 0},
      {"", -1, false, false, "", 0, 0, 0},
      {":::::::", -1, false, false, "", 0, 0, 0},
  };
  // The version is reported even where the rest is not readable: 2 stays 2, while a missing,
  // non-numeric or overflowing version gives -1. Two-digit years count from 2000, so 99 is 2099.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    const TKXHashCashStamp p = TdmAntiSpam::ParseStamp(c.stamp);
    EXPECT_EQ(p.Version, c.version);
    EXPECT_EQ(p.Readable, c.readable);
    EXPECT_EQ(p.HasDate, c.hasDate);
    EXPECT_EQ(p.Resource, c.resource);
    if (c.hasDate) {
      EXPECT_EQ(p.Date, kx::EncodeDate(c.y, c.m, c.d));
    }
  }
}

class AntiSpamHashCashCheck : public testing::Test {
 protected:
  void SetUp() override {
    as_ = Open(dir_);
    // Real stamps need real work; these tests judge dates and the store, so no bits.
    as_->SetHashCashOptions({0, 2, 28});
  }
  // Returns the verdict and checks the link between the two results on the way: when no stamp is
  // found for the account, the verdict must be hcNotFound and not the 99 set before.
  uint8_t Check(const std::vector<std::string>& lines, double received, bool expectFound = true) {
    TMlHeaderList headers;
    headers.SetLines(lines);
    uint8_t verdict = 99;
    EXPECT_EQ(as_->CheckHashCash(kMe, headers, received, verdict), expectFound);
    if (!expectFound) {
      EXPECT_EQ(verdict, hcNotFound);
    }
    return verdict;
  }
  // Puts together a version 1 stamp without doing the work for it. The 20 is only the stamp's
  // claim and would not hold up; the tests pass because the fixture asks for 0 bits. The r
  // argument makes stamps of the same day differ.
  static std::string Stamp(const std::string& date, const std::string& resource = kMe, const std::string& r = "r") {
    return "1:20:" + date + ":" + resource + "::" + r + ":1";
  }
  static constexpr const char* kMe = "me@x.example";
  // Declared before the store, so it is destroyed after it and the folder is still there while the
  // store goes down.
  TempDir dir_;
  std::unique_ptr<TdmAntiSpam> as_;
  const double R = kx::EncodeDate(2026, 3, 10);
};

TEST_F(AntiSpamHashCashCheck, DateWindow) {
  struct Case {
    const char* date;
    uint8_t verdict;
  } cases[] = {
      {"260312", hcValid},       // R + G
      {"260313", hcFuturistic},  // R + G + 1
      {"260208", hcValid},       // R - V - G (28 + 2 days before)
      {"260207", hcExpired},     // one day earlier
      {"2603101200", hcValid},   // time of day ignored
  };
  // Received at 18:00 (0.75 of a day), which must not shift either edge of the window. The date
  // also serves as the random part, so the five stamps differ and none can be spent by another.
  for (const Case& c : cases)
    EXPECT_EQ(Check({"X-Hashcash: " + Stamp(c.date, kMe, c.date)}, R + 0.75), c.verdict) << c.date;
}

TEST_F(AntiSpamHashCashCheck, SpentStamps) {
  const std::string line = "X-Hashcash: " + Stamp("260310");
  EXPECT_EQ(Check({line}, R), hcValid);
  EXPECT_EQ(Check({line}, R), hcValid);  // the same message in a later check
  // The second check of the same message found the stored stamp with the same received time, so it
  // was accepted and no second row was added.
  EXPECT_EQ(as_->cdsHashCash.RowCount(), 1u);
  EXPECT_EQ(Check({line}, R + 1), hcSpent);
  // Letter case does not make a stamp new.
  std::string shouted = line;
  for (char& c : shouted) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // Two parts are put back after capitalising, each 12 characters long: the header name and the
  // account. The account has to keep its case because resources are compared exactly; in capitals
  // the stamp would be passed over and not reported as spent.
  shouted.replace(0, 12, "x-hashcash: ");
  shouted.replace(shouted.find("ME@X.EXAMPLE"), 12, kMe);
  EXPECT_EQ(Check({shouted}, R + 1), hcSpent);
  // While the program ends the store is neither searched nor extended.
  kx::SetApplicationTerminating(true);
  // The same call gave hcSpent a moment ago. Without the store the stamp is judged by date and
  // bits alone, and the next one is accepted without being recorded, so the row count stays 1.
  EXPECT_EQ(Check({line}, R + 1), hcValid);
  EXPECT_EQ(Check({"X-Hashcash: " + Stamp("260310", kMe, "other")}, R), hcValid);
  kx::SetApplicationTerminating(false);
  EXPECT_EQ(as_->cdsHashCash.RowCount(), 1u);
}

TEST_F(AntiSpamHashCashCheck, WhichStampIsJudged) {
  // The first stamp for the account decides; others are passed over.
  EXPECT_EQ(Check({"Subject: s", "X-Hashcash: " + Stamp("260310", "other@x.example"),
                   "x-hashcash: " + Stamp("200101")},
                  R),
            hcExpired);
  // A resource differing in letter case only, a later version, no stamp at all.
  Check({"X-Hashcash: " + Stamp("260310", "Me@x.example")}, R, false);
  // A stamp of an unknown version is passed over as if it were not there, although its resource
  // field names the account.
  Check({"X-Hashcash: 2:20:260310:me@x.example::r:1"}, R, false);
  // The header name has to start the line and be followed by its colon, so a mention inside a
  // subject, or a longer name with the same beginning, is no stamp.
  Check({"Subject: X-Hashcash: " + Stamp("260310")}, R, false);
  Check({"X-Hashcash-Other: " + Stamp("260310")}, R, false);
  Check({"X-Hashcash:", "X-Hashcash:   "}, R, false);
  Check({}, R, false);
  // Version 0 stamps.
  EXPECT_EQ(Check({"X-Hashcash: 0:260310:me@x.example:r"}, R), hcValid);
}

TEST_F(AntiSpamHashCashCheck, FoldedValuesAreJoined) {
  // 44 characters, cut below after 14 and again after 24, which falls right before and right after
  // "@x.example". The account can be recognised only once the pieces are joined without the tab
  // and blanks.
  const std::string stamp = Stamp("260310", kMe, "Folded0123456789");
  EXPECT_EQ(Check({"X-Hashcash: " + stamp.substr(0, 14), "\t" + stamp.substr(14, 10), "  " + stamp.substr(24)}, R),
            hcValid);
  ASSERT_EQ(as_->cdsHashCash.RowCount(), 1u);
  // The joined form is what gets stored, so the same stamp folded elsewhere in another message is
  // still recognised.
  EXPECT_EQ(as_->cdsHashCash.RowAt(0).AsString("Stamp"), stamp);
  EXPECT_EQ(as_->cdsHashCash.RowAt(0).AsDateTime(as_->cdsHashCash.FieldByName("ReceivedTime")), R);
}

TEST_F(AntiSpamHashCashCheck, StampsThatCannotBeReadAreInvalidNeverAnException) {
  struct Case {
    std::string value;
    // Tells whether the bad stamp is charged to the account. One that names it is reported as
    // invalid; one that does not is passed over. The long resource case is readable but belongs to
    // the 2000 letters, as the account stands one field too late.
    bool found;
  } cases[] = {
      {"1:20:26031:me@x.example::r:1", true},        // date too short
      {"1:20:261301:me@x.example::r:1", true},       // no such month
      {"1:20:xxxxxx:me@x.example::r:1", true},
      {"1:20:260310:me@x.example", true},            // too few fields
      {"one:20:260310:me@x.example::r:1", true},     // version not a number
      {"99999999999:me@x.example", true},
      {"1:20:260310:" + std::string(2000, 'a') + ":me@x.example:r:1", false},  // names another resource
      {"1:20:260310:me@x.example::" + std::string(2000, 'r') + ":1", true},     // too long to keep
      {"garbage", false},
      {":::", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 40));
    uint8_t verdict = 0;
    EXPECT_NO_THROW(verdict = Check({"X-Hashcash: " + c.value}, R, c.found));
    if (c.found) {
      EXPECT_EQ(verdict, hcInvalid);
    }
  }
  // Invalid stamps leave no trace in the store, so junk in headers cannot fill the file.
  EXPECT_EQ(as_->cdsHashCash.RowCount(), 0u);
}

TEST_F(AntiSpamHashCashCheck, TooFewBitsIsInvalid) {
  // 160 bits would need a digest of nothing but zeros, so the stamp fails whatever its text is.
  // The date is within the window, which leaves the bit count as the only ground for hcInvalid.
  as_->SetHashCashOptions({160, 2, 28});
  EXPECT_EQ(Check({"X-Hashcash: " + Stamp("260310")}, R), hcInvalid);
  as_->SetHashCashOptions({500, 2, 28});  // bounded by the digest
  EXPECT_EQ(Check({"X-Hashcash: " + Stamp("260310")}, R), hcInvalid);
  EXPECT_EQ(as_->cdsHashCash.RowCount(), 0u);
}

TEST_F(AntiSpamHashCashCheck, PurgeKeepsThirtyDaysWithDefaultPeriods) {
  const double day = kx::EncodeDate(2026, 1, 1);
  // Stored directly, since purging looks at the received day only and the text need not be a real
  // stamp.
  as_->StoreStamp("kept", day);
  as_->StoreStamp("other", day + 1);
  // Start-up 30 days later purges below today - 28 - 2 = the stamp's day: kept.
  as_->PurgeStamps(day + 30 - 28 - 2 + 0.5);
  EXPECT_EQ(as_->cdsHashCash.RowCount(), 2u);
  // The limit is now day + 1. "kept", received on day, lies below it and goes; "other" lies
  // exactly on it and stays, because only earlier days are removed. The half day in the call
  // before is dropped, which made its limit day itself.
  as_->PurgeStamps(day + 31 - 28 - 2);
  ASSERT_EQ(as_->cdsHashCash.RowCount(), 1u);
  EXPECT_EQ(as_->cdsHashCash.RowAt(0).AsString("Stamp"), "other");
}

TEST(AntiSpamHashCashSettings, TheSettingsObjectIsReadAtEveryCheck) {
  TempDir dir;
  auto as = Open(dir);
  EXPECT_EQ(as->HashCashOptions().ValidBits, 20);  // no settings object: built-in defaults
  // Points the registry at a file in the temporary folder before the settings object exists, so
  // the test does not work on the registry in normal use. It is set back at the end.
  kx::SetRegistryFile(dir.File("registry.txt"));
  TKXDataSet options, optionsEx;
  {
    TKXPKAppSettings settings(options, optionsEx);
    settings.HashCashValidBits = 24;
    settings.HashCashGracePeriod = 1;
    settings.HashCashValidPeriod = 7;
    // From here the store finds the settings through this global pointer. It refers to a local
    // object, so it has to be cleared before the block ends, or later checks would follow a dead
    // pointer.
    AppSettings = &settings;
    TKXHashCashOptions o = as->HashCashOptions();
    EXPECT_EQ(o.ValidBits, 24);
    EXPECT_EQ(o.GracePeriod, 1);
    EXPECT_EQ(o.ValidPeriod, 7);
    settings.SetHashCashValidBits(30);  // the HashCash dialog changed it
    EXPECT_EQ(as->HashCashOptions().ValidBits, 30);
    TMlHeaderList headers;
    headers.Add("X-Hashcash: 1:20:260301:me@x.example::r:1");
    uint8_t verdict = 0;
    EXPECT_TRUE(as->CheckHashCash("me@x.example", headers, kx::EncodeDate(2026, 3, 10), verdict));
    // 30 bits are asked for at this point and the stamp was never minted to hold them, yet the
    // verdict is expired and not invalid: the date is judged before the bits.
    EXPECT_EQ(verdict, hcExpired);  // 9 days old, 7 + 1 allowed
    as->SetHashCashOptions({0, 2, 28});  // given explicitly: the settings object no longer counts
    EXPECT_EQ(as->HashCashOptions().ValidBits, 0);
    AppSettings = nullptr;
  }
  kx::SetRegistryFile("");
}

// ---------------------------------------------------------------------------------------------
// Threads

// The account worker reads while the main thread edits under the lists' locks.
TEST(AntiSpamThreads, LookupsAndEditsRunSideBySide) {
  TempDir dir;
  auto as = Open(dir);
  AddFilter(*as, {"f", 0, frAll, 2, true, {{ftSubject, foContains, frAny, {"zz"}}}});
  as->SetEmail("steady@x.example", "n", true);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  // The worker only counts wrong answers; the main thread judges the sum after the join.
  std::atomic<int> wrong{0};
  std::thread worker([&] {
    auto m = Message({"Subject: zz", "From: a1@x.example"});
    while (!stop.load()) {
      uint8_t state = 0;
      // The right side of the || runs after the lookup has filled in the state. This address is
      // never edited by the main thread, so one miss or other verdict is already an error.
      wrong += !as->LookupEmail("steady@x.example", state) || state != esFriend;
      // The answers for this address and this domain are ignored because the main thread keeps
      // changing both; the calls are here to meet those edits halfway.
      as->LookupEmail("a1@x.example", state);
      as->LookupDomain("x.example", state);
      TKXFilterDetails d;
      int status = 0;
      wrong += !as->ApplyFilters(*m, 0, d, status);
      TKXRBLServer s;
      // ResetRBLCache runs at the same time, so this checks that a worker never catches the server
      // list half renewed or empty.
      wrong += !as->GetRBLServer(0, s);
      as->IsWhiteIP("198.51.100.1");
      ++rounds;
    }
  });
  // Runs at least 2000 edits and goes on until the worker has made 100 rounds, so the two overlap
  // even if the thread starts late. No lock is taken here: each called method has to lock for
  // itself.
  for (int i = 0; i < 2000 || rounds.load() < 100; ++i) {
    const std::string a = "a" + std::to_string(i % 10) + "@x.example";
    as->SetEmail(a, "n", i % 2);
    // Switches between the state values 2 and 3, so that nearly every call really changes the row
    // instead of finding it as wanted.
    uint8_t state = static_cast<uint8_t>(2 + i % 2);
    as->SetDomainState("x.example", state);
    if (i % 3 == 0) as->RemoveEmail(a);
    as->RecordCleanIP("198.51.100.1");
    if (i % 100 == 0) as->ResetRBLCache();
  }
  // Has to come before the join, or the worker would loop for ever. The join in turn comes before
  // the store and folder go out of scope, as the worker uses the store to the end.
  stop = true;
  worker.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
