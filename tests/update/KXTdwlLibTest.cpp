// The update service's small helpers and its description record.
#include "update/KXTdwlLib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "fixtures/KXTestSupport.h"
#include "platform/KXDateTime.h"
#include "platform/KXFileUtil.h"
#include "platform/KXIniFile.h"
#include "platform/KXTempDir.h"
#include "update/KXInternetConnHttp.h"
#include "update/KXTdwlFileManager.h"

namespace {

using kxtest::ReadTextFile;
using kxtest::TempDir;
using kxtest::WriteTextFile;

std::vector<std::string> Split(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> list;
  TKXStringManager::StringAttr().SplitTokens(text, delimiters, list);
  return list;
}

void SetAge(const std::string& path, double date) {
  utimbuf times{};
  times.actime = times.modtime = static_cast<time_t>(kx::ToUnixTime(date, true));
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(KXTdwlLib, SplitTokensYieldsOnlyTheNonEmptyPiecesInOrder) {
  struct Case {
    std::string_view text, delimiters;
    std::vector<std::string> pieces;
  } cases[] = {
      {"|a||b|", "|", {"a", "b"}},
      {"a|b|", "|", {"a", "b"}},
      {"|||", "|", {}},
      {"", "|", {}},
      {"host/KXUpdates\\KXPK1000EN/update.ini", "/\\", {"host", "KXUpdates", "KXPK1000EN", "update.ini"}},
      {"single", "|", {"single"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text, c.delimiters), c.pieces) << c.text;
  std::vector<std::string> list = {"kept"};
  TKXStringManager::StringAttr().SplitTokens("x|y", "|", list);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "x", "y"}));
}

TEST(KXTdwlLib, ForceFolderPathCreatesMissingLevelsAndAcceptsExistingOnes) {
  TempDir dir;
  TKXFileAttr files;
  std::string lower = dir.Path() + "/upper/lower/";
  EXPECT_TRUE(files.ForceFolderPath(lower));
  EXPECT_TRUE(kx::DirectoryExists(dir.Path() + "/upper"));
  EXPECT_TRUE(kx::DirectoryExists(lower));
  struct stat st {};
  ASSERT_EQ(::stat(lower.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(files.ForceFolderPath(lower));
  EXPECT_TRUE(files.ForceFolderPath(dir.Path() + "\\upper\\lower"));  // either separator
  WriteTextFile(dir.Path() + "/file", "x");
  EXPECT_FALSE(files.ForceFolderPath(dir.Path() + "/file/below"));
  EXPECT_FALSE(files.ForceFolderPath("relative/path"));
}

TEST(KXTdwlLib, DeleteFolderTreeRemovesEverythingButNeverFollowsALink) {
  TempDir dir, outside;
  TKXFileAttr files;
  kxtest::MakeDirectory(dir.Path() + "/tree");
  kxtest::MakeDirectory(dir.Path() + "/tree/sub");
  WriteTextFile(dir.Path() + "/tree/sub/a", "a");
  WriteTextFile(outside.File("keep"), "keep");
  ASSERT_EQ(::symlink(outside.Path().c_str(), (dir.Path() + "/tree/link").c_str()), 0);
  EXPECT_TRUE(files.DeleteFolderTree(dir.Path() + "/tree/"));
  EXPECT_FALSE(kx::DirectoryExists(dir.Path() + "/tree"));
  EXPECT_EQ(ReadTextFile(outside.File("keep")), "keep");
  EXPECT_FALSE(files.DeleteFolderTree(""));
}

TEST(KXTdwlLib, DeleteFileForcedRemovesAReadOnlyFileAndIgnoresFailures) {
  TempDir dir;
  TKXFileAttr files;
  WriteTextFile(dir.File("ro"), "x", 0400);
  files.DeleteFileForced(dir.File("ro"));
  EXPECT_FALSE(kx::FileExists(dir.File("ro")));
  files.DeleteFileForced(dir.File("missing"));
}

TEST(KXTdwlLib, ServerNamesMustBeOnePlainFileName) {
  struct Case {
    std::string_view name;
    bool safe;
  } cases[] = {
      {"kxupdate.htm", true},     {"content.css", true},      {"a-b_c.1.png", true}, {"KXUpdate.htm", true},
      {"", false},                {"../evil.htm", false},     {"..", false},         {"a/b.htm", false},
      {"a\\b.htm", false},        {"/etc/passwd", false},     {".hidden", false},    {"a..b", false},
      {"update.ini", false},      {"UPDATE.INI", false},      {"new.ini", false},    {"kxembedded", false},
      {"KXDefault", false},       {"page.htm?x=1", false},    {"sp ace.htm", false},
      {std::string_view("x\0", 2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(kx::update::IsSafePageName(c.name), c.safe) << c.name;
  EXPECT_FALSE(kx::update::IsSafePageName(std::string(101, 'a')));
  EXPECT_TRUE(kx::update::IsSafePageName(std::string(100, 'a')));
}

TEST(KXTdwlLib, FindFileNoCasePrefersTheExactNameAndStaysInTheFolder) {
  TempDir dir;
  std::string folder = dir.Path() + "/";
  WriteTextFile(folder + "KXUpdate.htm", "mixed");
  EXPECT_EQ(kx::update::FindFileNoCase(folder, "kxupdate.htm"), folder + "KXUpdate.htm");
  WriteTextFile(folder + "kxupdate.htm", "lower");
  EXPECT_EQ(kx::update::FindFileNoCase(folder, "kxupdate.htm"), folder + "kxupdate.htm");
  EXPECT_EQ(kx::update::FindFileNoCase(folder, "missing.htm"), "");
  EXPECT_EQ(kx::update::FindFileNoCase(folder, "../x"), "");
  EXPECT_EQ(kx::update::FindFileNoCase(folder, ".."), "");
  kxtest::MakeDirectory(folder + "sub");
  EXPECT_EQ(kx::update::FindFileNoCase(folder, "SUB"), "");  // folders are not files
}

TEST(KXTdwlLib, TheDescriptionAddressMustBeHttpsOnTheUpdateHost) {
  struct Case {
    std::string_view address;
    bool accepted;
    std::string_view fetch, base;
  } cases[] = {
      {"https://h:8443/KXUpdates/KXPK1000EN/update.ini", true, "https://h:8443/KXUpdates/KXPK1000EN/update.ini",
       "https://h:8443/KXUpdates/"},
      {"HTTPS://H:8443\\KXUpdates\\KXPK1000EN\\update.ini ", true,
       "https://H:8443/KXUpdates/KXPK1000EN/update.ini", "https://H:8443/KXUpdates/"},
      {"h:8443/a/b/c/update.ini", true, "https://h:8443/a/b/c/update.ini", "https://h:8443/a/b/"},
      {"https://h:8443/a/update.ini", true, "https://h:8443/a/update.ini", "https://h:8443/"},
      {"https://h:8443/update.ini", false, "", ""},  // no folder: the base would name no host
      {"http://h:8443/KXUpdates/KXPK1000EN/update.ini", false, "", ""},
      {"ftp://h:8443/KXUpdates/KXPK1000EN/update.ini", false, "", ""},
      {"https://other:8443/KXUpdates/KXPK1000EN/update.ini", false, "", ""},
      {"https://h:9999/KXUpdates/KXPK1000EN/update.ini", false, "", ""},
      {"https://x@h:8443/KXUpdates/KXPK1000EN/update.ini", false, "", ""},
      {"https://h:8443@evil/KXUpdates/KXPK1000EN/update.ini", false, "", ""},
      {"https://h:8443/KXUpdates/../KXPK1000EN/update.ini", false, "", ""},
      {"https://h:8443/KXUpdates/a?b/update.ini", false, "", ""},
      {"https://h:8443/KXUpdates/a#b/update.ini", false, "", ""},
      {"https:/h:8443/KXUpdates/KXPK1000EN/update.ini", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string fetch = "?", base = "?";
    EXPECT_EQ(kx::update::CheckDescriptionAddress(c.address, "h:8443", fetch, base), c.accepted) << c.address;
    if (!c.accepted) continue;
    EXPECT_EQ(fetch, c.fetch) << c.address;
    EXPECT_EQ(base, c.base) << c.address;
  }
}

TEST(KXTdwlLib, NormalizeHostTakesOffALowerCaseSchemeAndOneTrailingSlash) {
  struct Case {
    std::string_view text, host;
  } cases[] = {
      {"http://update.example.org/", "update.example.org"},
      {"update.example.org", "update.example.org"},
      {"update.example.org//", "update.example.org/"},
      {"HTTP://update.example.org/", "HTTP://update.example.org"},  // the scheme only in capitals stays
      {"https://127.0.0.1:8443/", "127.0.0.1:8443"},
      {"HTTP://x/http://", "x/http:/"},  // the first occurrence in any case goes
  };
  for (const auto& c : cases) EXPECT_EQ(TKXInternetConnHttp::NormalizeHost(c.text), c.host) << c.text;
}

TEST(KXTdwlLib, HostSettingsThatCouldBendAnAddressAreRefused) {
  struct Case {
    std::string_view host;
    bool valid, placeholder;
  } cases[] = {
      {"update.example.org", true, false}, {"127.0.0.1:8443", true, false},
      {"[::1]:8443", true, false},         {"update.letterbell.invalid", true, true},
      {"INVALID", true, true},             {"user@host", false, false},
      {"host/path", false, false},         {"host:99999", false, false},
      {"host:", false, false},             {"", false, false},
      {"host?x", false, false},            {"ho st", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TKXInternetConnHttp::IsValidHost(c.host), c.valid) << c.host;
    EXPECT_EQ(TKXInternetConnHttp::IsPlaceholderHost(c.host), c.placeholder) << c.host;
  }
  TKXInternetConnHttp http;
  http.SetHost("update.letterbell.invalid");
  EXPECT_FALSE(http.TestConnection());  // answered without any look-up
}

TEST(KXTdwlLib, ContentExpiresAfterTheGivenWholeDays) {
  const double now = kx::Now();
  struct Case {
    int days;
    double date;
    bool expired;
  } cases[] = {
      {30, now - 31, true}, {30, now - 30.01, true}, {30, now - 29.9, false}, {0, now - 100, false},
      {30, 0, false},       {30, -5, false},         {1, now - 1.5, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TKXInternetConnHttp::ContentExpired(c.days, c.date), c.expired) << c.days << " " << now - c.date;
}

TEST(KXTdwlFileManager, ReadsEveryKeyListsInLowerCaseAndKeepsItsPageWhenTheFileHasNone) {
  TempDir dir;
  WriteTextFile(dir.File("update.ini"),
                "[App]\nDate=46000.5\nPageVer=28\nPageMinVer=3\nPageInterval=2\nDownLoadNum=4\n"
                "DownLoadName=|A.css||b.JPG|\nDownLoadSuccess=b.jpg|a.css|\nDownLoadFail=X.png|\nOverAll=1\nCritical=1\n");
  TKXTdwlFileManager record;
  record.Page = "kept.htm";
  record.ReadDescription(dir.File("update.ini"));
  EXPECT_DOUBLE_EQ(record.Date, 46000.5);
  EXPECT_EQ(record.PageVer, 28);
  EXPECT_EQ(record.PageMinVer, 3);
  EXPECT_EQ(record.PageInterval, 2);
  EXPECT_EQ(record.DownLoadNum, 4);
  EXPECT_EQ(record.Page, "kept.htm");
  EXPECT_EQ(record.DownLoadName, "|a.css||b.jpg|");
  EXPECT_EQ(TKXTdwlFileManager::SplitList(record.DownLoadName), (std::vector<std::string>{"a.css", "b.jpg"}));
  EXPECT_EQ(record.DownLoadFail, "x.png|");
  EXPECT_EQ(record.OverAll, 1);
  EXPECT_TRUE(record.Critical);

  WriteTextFile(dir.File("other.ini"), "[App]\nDate=not a number\nPage=Main.HTM\n");
  record.ReadDescription(dir.File("other.ini"));
  EXPECT_DOUBLE_EQ(record.Date, kx::Today());
  EXPECT_EQ(record.Page, "main.htm");
  EXPECT_EQ(record.PageVer, 0);
  EXPECT_EQ(record.DownLoadName, "");
  EXPECT_FALSE(record.Critical);
}

TEST(KXTdwlFileManager, WriteDatesACompleteSetTodayAndKeepsKeysItDoesNotWrite) {
  TempDir dir;
  const std::string file = dir.File("update.ini");
  WriteTextFile(file, "[App]\nExtra=stays\nPage=old.htm\n");
  TKXTdwlFileManager record;
  record.Date = 40000;
  record.OverAll = 1;
  record.Page = "";
  record.WriteDescription(file, 27, 0);
  TKXIniFile ini(file);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("App", "Date", -1), kx::Today());
  EXPECT_EQ(ini.ReadInteger("App", "PageVer", -1), 27);  // the default page version stands in for 0
  EXPECT_EQ(ini.ReadString("App", "Page", "?"), "");  // a complete set writes its (empty) page
  EXPECT_EQ(ini.ReadString("App", "Extra", ""), "stays");
  EXPECT_EQ(ini.ReadString("App", "Critical", ""), "0");

  WriteTextFile(file, "[App]\nPage=old.htm\n");
  record.OverAll = 0;
  record.PageVer = 5;
  record.WriteDescription(file, 27, 0);
  TKXIniFile again(file);
  EXPECT_DOUBLE_EQ(again.ReadFloat("App", "Date", -1), 40000);
  EXPECT_EQ(again.ReadInteger("App", "PageVer", -1), 5);
  EXPECT_EQ(again.ReadString("App", "Page", ""), "old.htm");  // an incomplete set without a page leaves it
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KXTdwlFileManager, AnEmptyDescriptionHasDateZeroAndNoPage) {
  TempDir dir;
  const std::string file = dir.File("update.ini");
  TKXTdwlFileManager::CreateEmptyDescription(file);
  TKXIniFile ini(file);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("App", "Date", -1), 0);
  EXPECT_FALSE(ini.ValueExists("App", "Page"));
  for (const char* key : {"PageVer", "PageMinVer", "PageInterval", "DownLoadNum", "OverAll", "Critical"})
    EXPECT_EQ(ini.ReadInteger("App", key, -1), 0) << key;
  for (const char* key : {"DownLoadName", "DownLoadSuccess", "DownLoadFail"})
    EXPECT_EQ(ini.ReadString("App", key, "?"), "") << key;
}

TEST(KXTdwlFileManager, IndexEntryIsTheValueOfTheApplicationCode) {
  TempDir dir;
  WriteTextFile(dir.File("new.ini"), "[App]\nKXPK1000EN=https://h/KXUpdates/KXPK1000EN/update.ini\nOther=x\n");
  TKXTdwlFileManager code, record;
  code.ApplicationCode = "KXPK1000EN";
  record.ReadIndexEntry(dir.File("new.ini"), code);
  EXPECT_EQ(record.DescriptionAddress, "https://h/KXUpdates/KXPK1000EN/update.ini");
  code.ApplicationCode = "Missing";
  record.ReadIndexEntry(dir.File("new.ini"), code);
  EXPECT_EQ(record.DescriptionAddress, "");
}

TEST(KXTdwlFileManager, PurgeRemovesOlderFilesButNeverTheDescription) {
  TempDir dir;
  const double day = kx::Today() - 2;
  for (const char* name : {"old.htm", "UPDATE.INI", "update.ini", "new.htm"}) WriteTextFile(dir.File(name), "x");
  SetAge(dir.File("old.htm"), day - 1);
  SetAge(dir.File("update.ini"), day - 10);
  SetAge(dir.File("UPDATE.INI"), day - 10);
  SetAge(dir.File("new.htm"), day + 0.5);
  TKXTdwlFileManager::PurgeOldFiles(dir.Path(), day);
  EXPECT_FALSE(kx::FileExists(dir.File("old.htm")));
  EXPECT_TRUE(kx::FileExists(dir.File("update.ini")));
  EXPECT_TRUE(kx::FileExists(dir.File("UPDATE.INI")));
  EXPECT_TRUE(kx::FileExists(dir.File("new.htm")));
}

TEST(KXTdwlFileManager, ProgramResourcesAreWrittenIntoKXEmbedded) {
  TempDir dir;
  TKXTdwlFileManager record;
  record.WorkFolder = dir.Path() + "/";
  kxtest::MakeDirectory(dir.Path() + "/KXEmbedded");
  record.ExtractProgramResource("update.htm");
  record.ExtractProgramResource("updateI.GIF");
  std::string page = ReadTextFile(dir.Path() + "/KXEmbedded/update.htm");
  EXPECT_NE(page.find("updateI.gif"), std::string::npos);
  EXPECT_EQ(ReadTextFile(dir.Path() + "/KXEmbedded/updateI.gif").substr(0, 6), "GIF89a");
  try {
    record.ExtractProgramResource("nothing.htm");
    ADD_FAILURE() << "no error";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Can't load resource: NOTHING");
  }
}

TEST(KXTdwlFileManager, FolderNameHasNoLeadingAndOneTrailingSeparator) {
  struct Case {
    std::string_view name, folder;
  } cases[] = {
      {"\\Tolvane Updates\\KXPK1000EN\\", "Tolvane Updates/KXPK1000EN/"},
      {"Tolvane Updates/", "Tolvane Updates/"},
      {"Tolvane Updates", "Tolvane Updates/"},
      {"/Tolvane Updates//", "Tolvane Updates/"},
  };
  for (const auto& c : cases) {
    TKXTdwlFileManager record;
    record.SetFolderName(std::string(c.name));
    EXPECT_EQ(record.FolderName, c.folder) << c.name;
  }
}

}  // namespace
