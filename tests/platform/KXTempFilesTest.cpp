/*
 * Checks the removal of temporary files in two ways: by TKXOwnedFiles, which deletes the files it
 * holds when it is destroyed, and by functions that sweep a folder for names of a known pattern.
 * Each test fills its own folder and compares what is left. The near misses matter most, since a
 * pattern that is too wide would delete a user's files.
 */
#include "platform/KXTempFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/KXTestSupport.h"

namespace {

// access follows symbolic links, so a link counts as existing only while its target does.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The names left in a folder, sorted.
std::vector<std::string> Left(const kxtest::TempDir& dir, const std::vector<std::string>& names) {
  std::vector<std::string> left;
  for (const std::string& name : names)
    if (Exists(dir.File(name))) left.push_back(name);
  std::sort(left.begin(), left.end());
  return left;
}

TEST(KXOwnedFiles, RemovesItsFilesWhenItGoesAndHandsThemOverWhenMoved) {
  kxtest::TempDir dir;
  for (const char* name : {"a", "b", "c"}) kxtest::WriteTextFile(dir.File(name), "x");
  {
    TKXOwnedFiles first;
    first.Add(dir.File("a"));
    first.Add("");  // ignored
    TKXOwnedFiles second;
    second.Add(dir.File("b"));
    second.Add(dir.File("gone-already"));
    second.Adopt(std::move(first));
    // A list must be empty once its files are handed over, or its destructor would delete files
    // that now belong to another.
    EXPECT_EQ(first.Count(), 0u);
    // The three are b, gone-already and a. Add does not check that a file exists, and the missing
    // one must not disturb the cleanup.
    EXPECT_EQ(second.Count(), 3u);
    TKXOwnedFiles third(std::move(second));
    EXPECT_EQ(second.Count(), 0u);
    EXPECT_TRUE(Exists(dir.File("a")));
    EXPECT_TRUE(Exists(dir.File("b")));
  }
  EXPECT_FALSE(Exists(dir.File("a")));
  EXPECT_FALSE(Exists(dir.File("b")));
  EXPECT_TRUE(Exists(dir.File("c")));
}

// The name must be the prefix, six letters or digits and the suffix, with nothing left over.
// Attach.pdf fails because ach.pdf is seven characters and has a dot.
TEST(KXTempFileName, TakesThePrefixAndExactlySixOfMkstempsCharacters) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* suffix;
    bool taken;
  } cases[] = {
      {"AttAb3Z9q", "Att", "", true},   {"Att123456", "Att", "", true},     {"Att12345", "Att", "", false},
      {"Att1234567", "Att", "", false}, {"Att12-456", "Att", "", false},    {"att123456", "Att", "", false},
      {"Attach.pdf", "Att", "", false}, {"KXTabcdef.htm", "KXT", ".htm", true}, {"KXTabcdef", "KXT", ".htm", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kx::IsTempFileName(c.name, c.prefix, c.suffix), c.taken) << c.name;
}

TEST(KXTempFiles, RemovesOnlyFilesOfThePrefixPattern) {
  kxtest::TempDir dir;
  const std::vector<std::string> names = {"AttQ1w2E3", "Attzzzzzz", "Att12345", "Attachment.pdf", "Spam.wav",
                                          "KXTabc123"};
  for (const std::string& name : names) kxtest::WriteTextFile(dir.File(name), "x");
  kxtest::MakeDirectory(dir.File("AttFolder"));  // a folder under such a name stays
  ::symlink(dir.File("Spam.wav").c_str(), dir.File("AttLink01").c_str());
  EXPECT_EQ(kx::RemoveTempFiles(dir.Path(), "Att"), 2u);
  EXPECT_EQ(Left(dir, names), (std::vector<std::string>{"Att12345", "Attachment.pdf", "KXTabc123", "Spam.wav"}));
  EXPECT_TRUE(Exists(dir.File("AttFolder")));
  // Folder and Link01 are six characters each, so both names fit the pattern and only the kind of
  // entry saves them.
  EXPECT_TRUE(Exists(dir.File("AttLink01")));
  EXPECT_EQ(kx::RemoveTempFiles(dir.File("missing"), "Att"), 0u);
}

TEST(KXTempFiles, RemovesSaveTemporariesOfTheNamedFilesOnly) {
  kxtest::TempDir dir;
  const std::vector<std::string> names = {
      "History.xml",        "History.xml.aB3dE9", "MailLog.xml.000000", "Notes.xml.aB3dE9", "History.xml.bak",
      "History.xml.aB3dE",  "History.xmlaB3dE9z", "Mail.ini.Zz9Zz9",    "Mail.ini",         "Mail.txt.Zz9Zz9"};
  for (const std::string& name : names) kxtest::WriteTextFile(dir.File(name), "x");
  // A leftover is the full file name, a dot and six characters. History.xml.aB3dE is one short,
  // and Notes.xml was not named.
  EXPECT_EQ(kx::RemoveSaveTemporaries(dir.Path(), {"History.xml", "MailLog.xml"}), 2u);
  // With no names given, the extension alone selects Mail.ini.Zz9Zz9.
  EXPECT_EQ(kx::RemoveSaveTemporaries(dir.Path(), {}, ".ini"), 1u);
  EXPECT_EQ(Left(dir, names),
            (std::vector<std::string>{"History.xml", "History.xml.aB3dE", "History.xml.bak", "History.xmlaB3dE9z",
                                      "Mail.ini", "Mail.txt.Zz9Zz9", "Notes.xml.aB3dE9"}));
}

}  // namespace
