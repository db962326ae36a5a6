/*
 * Runs the file-backed registry against a store file in a temporary folder, mostly through
 * TKXRegistry. The tests write through one object, make the process forget what it read with
 * Reload, and read back, so they check what reached the file as well as what is in memory. Others
 * replace the file between two reads, feed in damaged text, or write from several threads and
 * processes at once. The store path is shared by the whole process, so the fixture sets it before
 * a test and clears it afterwards.
 */
#include "platform/KXRegistry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "fixtures/KXTestSupport.h"
#include "platform/KXFileUtil.h"

namespace {

// The leading backslash makes the path start at the root instead of at the open key. The trailing
// one is accepted and does not show up in CurrentPath.
const char* const kProductKey = "\\Software\\Tolvane\\Tolvane Letterbell\\";

class KXRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.File("config/registry.txt");
    kx::SetRegistryFile(file_);
  }
  // TearDown runs before dir_ is destroyed, so the process stops using the path first. An empty
  // path goes back to the default under ConfigFolder, as the last test shows.
  void TearDown() override { kx::SetRegistryFile(""); }
  // Forgets what the process read, so the next access reads the file again.
  void Reload() { kx::SetRegistryFile(file_); }

  kxtest::TempDir dir_{"letterbell-registry"};
  std::string file_;
};

TEST_F(KXRegistryTest, TypedValuesSurviveTheFile) {
  std::string allBytes;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  // Holds quotes, a backslash, line ends, control bytes, a two-byte UTF-8 letter and the
  // characters that structure the file. The space after \x7f is needed: without it the c of caf
  // would be read as another hex digit.
  const std::string awkward = "say \"hi\"\\ there\nnext\tline\r\x01\x7f caf\xC3\xA9 [x] ; = @";
  {
    TKXRegistry reg;
    ASSERT_TRUE(reg.OpenKey(kProductKey, true));
    reg.WriteString("Text", awkward);
    // The empty name is the key's default value, which the store's text spells as @.
    reg.WriteString("", "default value");
    reg.WriteString("Empty", "");
    reg.WriteExpandString("Command", "%HOME%/bin/mail");
    reg.WriteInteger("ResetHistory", 15);
    // The smallest 32-bit int is written as a subtraction because 2147483648 does not fit an int.
    reg.WriteInteger("Negative", -2147483647 - 1);
    reg.WriteBool("Flag", true);
    reg.WriteBinaryData("Bytes", allBytes);
    reg.WriteBinaryData("NoBytes", "");
    reg.WriteString(awkward, "a value with an awkward name");
  }
  // Without this the reads below could be answered from memory, and an error in writing or parsing
  // would go unnoticed.
  Reload();
  TKXRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly(kProductKey));
  EXPECT_EQ(reg.ReadString("Text"), awkward);
  EXPECT_EQ(reg.ReadString(""), "default value");
  EXPECT_TRUE(reg.ValueExists("Empty"));
  EXPECT_EQ(reg.ReadString("Empty"), "");
  EXPECT_EQ(reg.ReadString("Command"), "%HOME%/bin/mail");
  EXPECT_EQ(reg.GetDataType("Command"), TKXRegDataType::rdExpandString);
  EXPECT_EQ(reg.ReadInteger("ResetHistory"), 15);
  EXPECT_EQ(reg.ReadInteger("Negative"), -2147483647 - 1);
  EXPECT_TRUE(reg.ReadBool("Flag"));
  // A bool has no stored type of its own; it comes back as an integer.
  EXPECT_EQ(reg.GetDataType("Flag"), TKXRegDataType::rdInteger);
  EXPECT_EQ(reg.ReadBinaryData("Bytes"), allBytes);
  EXPECT_EQ(reg.ReadBinaryData("NoBytes"), "");
  EXPECT_EQ(reg.ReadString(awkward), "a value with an awkward name");

  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode. What is left must be read and write for the
  // owner alone, and for the folder also the search bit that lets the owner enter it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.File("config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KXRegistryTest, MissingAndMistypedValues) {
  TKXRegistry reg;
  EXPECT_FALSE(reg.OpenKey("\\Software\\Nobody", false));
  EXPECT_FALSE(reg.OpenKeyReadOnly("\\Software\\Nobody"));
  ASSERT_TRUE(reg.OpenKey("\\Software\\Somebody", true));
  EXPECT_FALSE(reg.ValueExists("Missing"));
  EXPECT_EQ(reg.ReadString("Missing"), "");
  EXPECT_EQ(reg.GetDataType("Missing"), TKXRegDataType::rdUnknown);
  // A missing string reads as empty, but a missing integer, bool or binary value throws, so
  // callers that want a fallback must ask ValueExists first.
  EXPECT_THROW(reg.ReadInteger("Missing"), ERegistryException);
  EXPECT_THROW(reg.ReadBool("Missing"), ERegistryException);
  EXPECT_THROW(reg.ReadBinaryData("Missing"), ERegistryException);
  reg.WriteString("Text", "12");
  reg.WriteInteger("Number", 12);
  // Reads do not convert: the text 12 is no integer and the integer 12 is no string.
  EXPECT_THROW(reg.ReadInteger("Text"), ERegistryException);
  EXPECT_THROW(reg.ReadString("Number"), ERegistryException);
  EXPECT_FALSE(reg.DeleteValue("Missing"));
  EXPECT_TRUE(reg.DeleteValue("text"));
  EXPECT_FALSE(reg.ValueExists("Text"));

  TKXRegistry readOnly;
  ASSERT_TRUE(readOnly.OpenKeyReadOnly("\\Software\\Somebody"));
  // Access belongs to the object and not to the key: reg wrote to this same key above. The refused
  // calls must also leave the stored 12 alone.
  EXPECT_THROW(readOnly.WriteInteger("Number", 1), ERegistryException);
  EXPECT_THROW(readOnly.DeleteValue("Number"), ERegistryException);
  EXPECT_EQ(readOnly.ReadInteger("Number"), 12);
  // Key names may not hold a control character, although value names may, as the first test shows.
  EXPECT_THROW(reg.CreateKey("Bad\x01Name"), ERegistryException);
}

TEST_F(KXRegistryTest, PathsNamesAndListings) {
  TKXRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Clients\\Mail\\", true));
  EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\Clients\\Mail");
  // The sorted listing below ignores case. A bytewise sort would put Claws and Thunderbird before
  // aerc.
  for (const char* name : {"Thunderbird", "evolution", "Claws", "aerc"}) ASSERT_TRUE(reg.CreateKey(name));
  // Missing levels are created on the way, and the open key does not move, so the next write still
  // lands in Mail.
  ASSERT_TRUE(reg.CreateKey("Claws\\shell\\open\\command"));
  reg.WriteString("", "evolution");
  // Relative paths go below the open key; names ignore ASCII case but keep their own.
  ASSERT_TRUE(reg.OpenKey("claws\\SHELL\\Open\\Command", false));
  EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\Clients\\Mail\\claws\\SHELL\\Open\\Command");
  reg.WriteString("", "claws-mail --compose");
  reg.WriteString("Zeta", "1");
  reg.WriteString("alpha", "2");
  // This is the same name as Zeta, so the value becomes 3 while the first spelling and position
  // stay.
  reg.WriteString("ZETA", "3");
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"", "Zeta", "alpha"})) << "creation order, case kept";
  EXPECT_EQ(reg.ReadString("zeta"), "3");

  ASSERT_TRUE(reg.OpenKeyReadOnly("\\software\\clients\\mail"));
  EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::string>{"aerc", "Claws", "evolution", "Thunderbird"}));
  EXPECT_TRUE(reg.HasSubKeys());
  EXPECT_EQ(reg.ReadString(""), "evolution");
  EXPECT_TRUE(reg.KeyExists("CLAWS\\shell"));
  EXPECT_TRUE(reg.KeyExists("\\Software\\Clients"));

  // Roots are separate trees.
  TKXRegistry machine(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(machine.KeyExists("\\SOFTWARE\\Clients\\Mail"));

  // Deleting a key takes everything below it.
  TKXRegistry writer;
  ASSERT_TRUE(writer.OpenKey("\\SOFTWARE\\Clients\\Mail", false));
  EXPECT_TRUE(writer.DeleteKey("claws"));
  EXPECT_FALSE(writer.DeleteKey("claws"));
  EXPECT_FALSE(writer.KeyExists("Claws\\shell\\open\\command"));
  EXPECT_EQ(writer.GetKeyNames(), (std::vector<std::string>{"aerc", "evolution", "Thunderbird"}));
  Reload();
  // The open key is still usable after the reload, and the deletion must have reached the file.
  EXPECT_EQ(writer.GetKeyNames(), (std::vector<std::string>{"aerc", "evolution", "Thunderbird"}));
  ASSERT_TRUE(writer.OpenKey("aerc", false));
  EXPECT_FALSE(writer.HasSubKeys());
}

TEST_F(KXRegistryTest, ChangesMadeByAnotherWriterAreSeen) {
  TKXRegistry reg;
  ASSERT_TRUE(reg.OpenKey(kProductKey, true));
  reg.WriteInteger("ResetHistory", 5);
  EXPECT_EQ(reg.ReadInteger("ResetHistory"), 5);
  // Another process replaces the file; the next read sees its content.
  std::string text = kx::ReadWholeFile(file_);
  auto at = text.find("dword:00000005");
  ASSERT_NE(at, std::string::npos) << text;
  // The tag and its eight hex digits are 14 characters, so the text keeps its length; 0000000f is
  // 15.
  text.replace(at, 14, "dword:0000000f");
  kx::WriteFileAtomic(file_, text + "[HKEY_CURRENT_USER\\Extra]\n\"Shown\"=dword:00000001\n");
  EXPECT_EQ(reg.ReadInteger("ResetHistory"), 15);
  EXPECT_TRUE(reg.KeyExists("\\Extra"));
}

TEST_F(KXRegistryTest, DamagedLinesArePassedOver) {
  // Of the values in Good only A and F are kept. B has no hex digits, C has one-digit bytes, D
  // lacks its closing quote and E has nine digits, more than 32 bits hold. Orphan has no key and G
  // belongs to an unknown root. The doubled and trailing backslashes in the last heading still
  // give Good\Sub.
  const std::string text =
      "; comment\n"
      "\"Orphan\"=\"before any key\"\n"
      "[HKEY_CURRENT_USER\\Good]\r\n"
      "\"A\"=\"1\"\n"
      "\"B\"=dword:zz\n"
      "\"C\"=hex:0,1\n"
      "\"D\"=\"unterminated\n"
      "\"E\"=dword:123456789\n"
      "garbage line\n"
      "\"F\"=expand:\"%x%\"\n"
      "[HKEY_NOWHERE\\Bad]\n"
      "\"G\"=\"lost with its key\"\n"
      "[HKEY_CURRENT_USER\\Good\\\\Sub\\]\n"
      "@=hex:\n";
  kx::ForceDirectories(dir_.File("config"));
  kx::WriteFileAtomic(file_, text);
  Reload();
  TKXRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Good"));
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"A", "F"}));
  EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::string>{"Sub"}));
  ASSERT_TRUE(reg.OpenKeyReadOnly("Sub"));
  // An empty hex list is a valid binary value of no bytes, not a damaged line.
  EXPECT_EQ(reg.GetDataType(""), TKXRegDataType::rdBinary);
  // Normalising text that is already normalised must change nothing.
  EXPECT_EQ(kx::NormaliseRegistryText(kx::NormaliseRegistryText(text)), kx::NormaliseRegistryText(text));
}

// Every writer has its own key, but all share one file. If one saved an outdated copy of the store
// over another's work, keys or values would be missing from the final count.
TEST_F(KXRegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8, kValues = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      TKXRegistry reg;
      reg.OpenKey("\\Software\\Load\\T" + std::to_string(t), true);
      for (int i = 0; i < kValues; ++i) reg.WriteInteger("V" + std::to_string(i), t * 1000 + i);
    });
  // The threads must be gone before the fork: a child gets only the calling thread, so a lock held
  // by another one would stay locked in it for good.
  for (auto& t : threads) t.join();
  // Other processes write the same file at the same time.
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must not return into the test runner or tear down the parent's fixture, so it
    // turns any exception into a status and leaves through _exit.
    if (pid == 0) {
      int status = 0;
      try {
        TKXRegistry reg;
        reg.OpenKey("\\Software\\Load\\P" + std::to_string(p), true);
        for (int i = 0; i < kValues; ++i) reg.WriteInteger("V" + std::to_string(i), i);
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  {
    TKXRegistry reg;
    reg.OpenKey("\\Software\\Load\\Parent", true);
    for (int i = 0; i < kValues; ++i) reg.WriteInteger("V" + std::to_string(i), i);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Reload();
  TKXRegistry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Load"));
  // Eight thread keys, three child keys and Parent make 12.
  EXPECT_EQ(reg.GetKeyNames().size(), static_cast<size_t>(kThreads + 3 + 1));
  for (const auto& key : reg.GetKeyNames()) {
    TKXRegistry sub;
    ASSERT_TRUE(sub.OpenKeyReadOnly("\\Software\\Load\\" + key));
    EXPECT_EQ(sub.GetValueNames().size(), static_cast<size_t>(kValues)) << key;
  }
}

TEST_F(KXRegistryTest, AStoreThatCannotBeReadIsNeverOverwritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  kx::ForceDirectories(dir_.File("config"));
  kx::WriteFileAtomic(file_, "[HKEY_CURRENT_USER\\Keep]\n\"A\"=\"1\"\n", 0000);
  Reload();
  TKXRegistry reg;
  EXPECT_FALSE(reg.KeyExists("\\Keep"));
  // Reading treated the store as empty, but a write has to fail here, since saving that empty view
  // would wipe out Keep.
  EXPECT_THROW(reg.OpenKey("\\New", true), ERegistryException);
  ::chmod(file_.c_str(), 0600);
  // The same object sees the key without Reload, so the failed read was not remembered as an empty
  // store.
  EXPECT_TRUE(reg.KeyExists("\\Keep"));
}

TEST(KXRegistryPaths, ConfigFolderFollowsTheEnvironment) {
  const char* keepOwn = std::getenv("LETTERBELL_CONFIG_HOME");
  const char* keepXdg = std::getenv("XDG_CONFIG_HOME");
  // The values are copied because later setenv calls may invalidate what getenv returned.
  // Afterwards the pointers only tell whether a variable was set.
  std::string savedOwn = keepOwn ? keepOwn : "", savedXdg = keepXdg ? keepXdg : "";
  ::unsetenv("LETTERBELL_CONFIG_HOME");
  ::setenv("XDG_CONFIG_HOME", "/home/u/.cfg/", 1);
  EXPECT_EQ(kx::ConfigFolder(), "/home/u/.cfg/TolvaneLetterbell/");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", ::getenv("HOME") ? ::getenv("HOME") : "/root", 1);
  EXPECT_EQ(kx::ConfigFolder(), std::string(::getenv("HOME")) + "/.config/TolvaneLetterbell/");
  ::setenv("LETTERBELL_CONFIG_HOME", "/tmp/own", 1);
  // This variable wins over XDG_CONFIG_HOME and names the folder itself, so only a slash is added.
  EXPECT_EQ(kx::ConfigFolder(), "/tmp/own/");
  kx::SetRegistryFile("");
  EXPECT_EQ(kx::RegistryFile(), "/tmp/own/registry.txt");
  if (keepOwn) ::setenv("LETTERBELL_CONFIG_HOME", savedOwn.c_str(), 1);
  else ::unsetenv("LETTERBELL_CONFIG_HOME");
  if (keepXdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
