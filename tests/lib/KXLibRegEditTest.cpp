/*
 * Exercises a registry-style store that lives in a text file, together with its one special case:
 * values under the Run key are kept as desktop autostart entries. The fixture points the store
 * file and XDG_CONFIG_HOME at a private folder before each test and puts both back afterwards, so
 * reg objects made in a test see only what that test wrote. Store tests write through the public
 * calls and read back through them; the Run test also looks at the .desktop file on disk. One
 * QGuiApplication serves the suite, because the teardown asks it about the override cursor.
 */
#include "lib/KXLibRegEdit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QGuiApplication>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Ends in a backslash while kRun does not; the tests use both spellings, since a trailing
// separator must not change which key is meant.
const std::string kProductKey = "\\Software\\Tolvane\\Tolvane Kalmora\\Postkeeper\\";
const std::string kRun = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A file that cannot be opened gives an empty string, so a later find() fails instead of throwing.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class KXLibRegEditTest : public testing::Test {
 protected:
  // QGuiApplication keeps references to argc and argv, so they are static like the application
  // itself and outlive every test. Only one application object may exist per process, hence the
  // suite-level setup.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "KXLibRegEditTest";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
  }
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder;
    // leftovers of an earlier run with the same id are removed first.
    root_ = fs::path(testing::TempDir()) / ("regedit-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    kx::SetRegistryFile((root_ / "registry.txt").string());
    // getenv returns null for an unset variable and "" for an empty one. The two are remembered
    // apart, because the teardown must unset the first and set the second. The text is copied
    // before setenv, which may invalidate the pointer.
    const char* old = getenv("XDG_CONFIG_HOME");
    hadConfig_ = old != nullptr;
    oldConfig_ = old ? old : "";
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    // Checked after every test, so a call that sets a wait cursor and leaves early on a failure
    // path is caught whichever test ran it.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "hourglass left on";
    kx::SetRegistryFile("");
    if (hadConfig_)
      setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }
  fs::path root_;
  bool hadConfig_ = false;
  std::string oldConfig_;
};

// A failed read must return false and leave the caller's variable untouched, so callers can preset
// a default. The values start as "kept", 7 and true, and are compared only at the end, after all
// failing reads have had a chance to spoil them.
TEST_F(KXLibRegEditTest, MissingValuesLeaveOutValuesAlone) {
  TKXLibRegEdit reg;
  ASSERT_TRUE(reg.WriteRegString(HKEY_CURRENT_USER, kProductKey, "Text", "words"));
  ASSERT_TRUE(reg.WriteRegInteger(HKEY_CURRENT_USER, kProductKey, "Number", 15));
  std::string text = "kept";
  std::int32_t number = 7;
  bool flag = true;
  struct Case {
    std::string key, name;
  } cases[] = {{kProductKey, "Missing"}, {"\\Software\\Nowhere", "Text"}};
  for (const auto& c : cases) {
    EXPECT_FALSE(reg.ReadRegString(HKEY_CURRENT_USER, c.key, c.name, text));
    EXPECT_FALSE(reg.ReadRegInteger(HKEY_CURRENT_USER, c.key, c.name, number));
    EXPECT_FALSE(reg.ReadRegBool(HKEY_CURRENT_USER, c.key, c.name, flag));
  }
  // A value of another type is no answer either.
  EXPECT_FALSE(reg.ReadRegInteger(HKEY_CURRENT_USER, kProductKey, "Text", number));
  // The mismatch is tried in both directions: text is not parsed into a number, and the number 15
  // is not turned into text.
  EXPECT_FALSE(reg.ReadRegString(HKEY_CURRENT_USER, kProductKey, "Number", text));
  // The other root holds nothing of this.
  EXPECT_FALSE(reg.ReadRegInteger(HKEY_LOCAL_MACHINE, kProductKey, "Number", number));
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(number, 7);
  EXPECT_TRUE(flag);
}

TEST_F(KXLibRegEditTest, WritesAndReadsValues) {
  TKXLibRegEdit reg;
  ASSERT_TRUE(reg.WriteRegInteger(HKEY_CURRENT_USER, kProductKey, "ResetHistory", 15));
  ASSERT_TRUE(reg.WriteRegInteger(HKEY_LOCAL_MACHINE, kProductKey, "MajorVersion", 2));
  ASSERT_TRUE(reg.WriteRegString(HKEY_CURRENT_USER, "\\Software\\Clients\\Mail", "", "default name"));
  ASSERT_TRUE(reg.WriteRegInteger(HKEY_CURRENT_USER, kProductKey, "Flag", 1));
  std::int32_t number = 0;
  // Written as "ResetHistory" and read in lower case: value names match without regard to case.
  EXPECT_TRUE(reg.ReadRegInteger(HKEY_CURRENT_USER, kProductKey, "resethistory", number));
  EXPECT_EQ(number, 15);
  EXPECT_TRUE(reg.ReadRegInteger(HKEY_LOCAL_MACHINE, kProductKey, "MajorVersion", number));
  EXPECT_EQ(number, 2);
  std::string text;
  // The key was written without the closing backslash. The empty value name stands for the key's
  // default value, which is an ordinary readable value here.
  EXPECT_TRUE(reg.ReadRegString(HKEY_CURRENT_USER, "\\Software\\Clients\\Mail\\", "", text));
  EXPECT_EQ(text, "default name");
  bool flag = false;
  EXPECT_TRUE(reg.ReadRegBool(HKEY_CURRENT_USER, kProductKey, "Flag", flag));
  EXPECT_TRUE(flag);
  // Nothing stays open between calls.
  EXPECT_FALSE(reg.HasCurrentKey());
}

TEST_F(KXLibRegEditTest, KeyNamesAndDeletes) {
  TKXLibRegEdit reg;
  reg.WriteRegString(HKEY_CURRENT_USER, "\\Software\\Clients\\Mail\\Beta", "", "b");
  reg.WriteRegString(HKEY_CURRENT_USER, "\\Software\\Clients\\Mail\\alpha", "", "a");
  // Starts with an entry that must vanish: the call replaces the list instead of adding to it.
  std::vector<std::string> names{"old"};
  EXPECT_TRUE(reg.GetRegKeyNames(HKEY_CURRENT_USER, "\\Software\\Clients\\Mail", names));
  // Byte order would put "Beta" first, since 'B' is 0x42 and 'a' is 0x61; the expected order
  // ignores case and also differs from the order of writing.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta"}));
  EXPECT_FALSE(reg.GetRegKeyNames(HKEY_CURRENT_USER, "\\Software\\Clients\\None", names));

  reg.WriteRegInteger(HKEY_CURRENT_USER, kProductKey, "Gone", 1);
  EXPECT_TRUE(reg.DeleteRegValue(HKEY_CURRENT_USER, kProductKey, "Gone"));
  // The second delete finds nothing and says so, which makes the result mean "a value was removed"
  // rather than "the value is absent now".
  EXPECT_FALSE(reg.DeleteRegValue(HKEY_CURRENT_USER, kProductKey, "Gone"));
  EXPECT_FALSE(reg.DeleteRegValue(HKEY_CURRENT_USER, "\\Software\\Not\\There", "Gone"));
  EXPECT_FALSE(reg.KeyExists("\\Software\\Not\\There")) << "a delete never creates its key";
}

// Follows one Run value through its whole life: absent, written, read under another spelling of
// the key, rewritten, hidden, deleted. Each step relies on the file left by the one before, so
// their order matters.
TEST_F(KXLibRegEditTest, LogOnValueIsAnAutostartEntry) {
  TKXLibRegEdit reg;
  const std::string program = "/opt/My Programs/tolvane-letterbell";
  const fs::path entry = root_ / "config" / "autostart" / "tolvane-letterbell.desktop";
  std::string value = "unchanged";
  EXPECT_FALSE(reg.ReadRegString(HKEY_CURRENT_USER, kRun, "Tolvane Letterbell", value));
  EXPECT_EQ(value, "unchanged");

  ASSERT_TRUE(reg.WriteRegString(HKEY_CURRENT_USER, kRun, "Tolvane Letterbell", program));
  ASSERT_TRUE(fs::exists(entry));
  std::string text = ReadText(entry);
  // The program path contains a blank, so Exec must quote it or the desktop would split it into
  // two words.
  EXPECT_NE(text.find("Exec=\"/opt/My Programs/tolvane-letterbell\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Tolvane Letterbell\n"), std::string::npos) << text;
  // The validator is an optional tool; without it the text checks above stand alone.
  if (system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    EXPECT_EQ(system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);
  }
  // This spelling lacks the leading backslash, adds a trailing one and changes the case, yet it
  // must still be recognised as the Run key and not fall through to the store.
  EXPECT_TRUE(reg.ReadRegString(HKEY_CURRENT_USER, "SOFTWARE\\microsoft\\Windows\\CurrentVersion\\Run\\", "Tolvane Letterbell", value));
  EXPECT_EQ(value, program);
  // It is not a value of the store.
  EXPECT_FALSE(reg.KeyExists(kRun));

  // A path with characters the entry must escape comes back as it was.
  const std::string odd = "/tmp/a \"quoted\" $HOME `x` back\\slash 100%/prog";
  ASSERT_TRUE(reg.WriteRegString(HKEY_CURRENT_USER, kRun, "Tolvane Letterbell", odd));
  EXPECT_TRUE(reg.ReadRegString(HKEY_CURRENT_USER, kRun, "Tolvane Letterbell", value));
  EXPECT_EQ(value, odd);

  // Switched off by the desktop: no value.
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  // The line was appended by a temporary stream that closes at the end of its statement, so it is
  // on disk before this read. The file still exists at this point, which is why the delete below
  // succeeds.
  EXPECT_FALSE(reg.ReadRegString(HKEY_CURRENT_USER, kRun, "Tolvane Letterbell", value));

  EXPECT_TRUE(reg.DeleteRegValue(HKEY_CURRENT_USER, kRun, "Tolvane Letterbell"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(reg.DeleteRegValue(HKEY_CURRENT_USER, kRun, "Tolvane Letterbell"));

  // No value name reaches outside the autostart folder.
  ASSERT_TRUE(reg.WriteRegString(HKEY_CURRENT_USER, kRun, "../../evil", "/bin/true"));
  // Of "../../evil" only the last part becomes the file name. "/.." has no such usable part, so
  // that write is refused.
  EXPECT_TRUE(fs::exists(root_ / "config" / "autostart" / "evil.desktop"));
  EXPECT_FALSE(reg.WriteRegString(HKEY_CURRENT_USER, kRun, "/..", "/bin/true"));
}

}  // namespace
