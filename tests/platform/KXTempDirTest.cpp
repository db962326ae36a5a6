/*
 * Checks where temporary files go and that their folder is private to the user. The folder comes
 * from an override or from environment variables, and the tests build good and bad candidates
 * below base_ and expect EOSError for the bad ones. Both sources are shared by the whole process,
 * so the fixture clears the override and EnvGuard puts the variables back.
 */
#include "platform/KXTempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "fixtures/KXTestSupport.h"
#include "platform/KXException.h"

namespace {

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
// the sticky and set-id bits as well as the permissions.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Restores the environment variables a test changes.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      // The optional keeps an unset variable apart from one set to an empty text, so the
      // destructor knows whether to set or unset it.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }

 private:
  // The names are kept as bare pointers, so they must outlive the guard; string literals do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class KXTempDirTest : public ::testing::Test {
 protected:
  void TearDown() override { kx::SetTempFolderOverride(""); }
  kxtest::TempDir base_{"letterbell-tempdir"};
};

TEST_F(KXTempDirTest, CreatesAPrivateFolderAndUniqueFiles) {
  std::string folder = base_.File("private");
  kx::SetTempFolderOverride(folder);
  // Asking for the folder also creates it, as the mode check on the next line relies on.
  EXPECT_EQ(kx::TempFolder(), folder + "/");
  EXPECT_EQ(ModeOf(folder), 0700u);
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::string file = kx::MakeTempFile(i % 2 ? "KXT" : "Att", i % 2 ? "" : ".txt");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(file.rfind(folder + "/" + (i % 2 ? "KXT" : "Att"), 0), 0u) << file;
    if (i % 2 == 0) {
      EXPECT_EQ(file.substr(file.size() - 4), ".txt");
    }
    EXPECT_EQ(ModeOf(file), 0600u);
    names.insert(file);
  }
  EXPECT_EQ(names.size(), 50u);
  // A slash in the prefix would let the file land outside the private folder.
  EXPECT_THROW(kx::MakeTempFile("../KXT"), EOSError);
}

TEST_F(KXTempDirTest, RefusesFoldersOthersCouldReach) {
  std::string good = base_.File("good");
  kxtest::MakeDirectory(good, 0700);
  struct Case {
    const char* name;
    std::function<std::string()> make;
  } cases[] = {
      {"symbolic link to a good folder",
       [&] {
         // The target itself would pass, so only the link can be the reason for the refusal.
         std::string link = base_.File("link");
         EXPECT_EQ(::symlink(good.c_str(), link.c_str()), 0);
         return link;
       }},
      {"folder others may read",
       [&] {
         std::string open = base_.File("open");
         kxtest::MakeDirectory(open, 0755);
         ::chmod(open.c_str(), 0755);
         return open;
       }},
      {"sticky, world-writable folder",
       [&] {
         std::string shared = base_.File("shared");
         kxtest::MakeDirectory(shared, 0700);
         ::chmod(shared.c_str(), 01777);
         return shared;
       }},
      {"a plain file",
       [&] {
         std::string file = base_.File("file");
         kxtest::WriteTextFile(file, "x", 0700);
         return file;
       }},
  };
  for (const auto& c : cases) {
    kx::SetTempFolderOverride(c.make());
    EXPECT_THROW(kx::TempFolder(), EOSError) << c.name;
    EXPECT_THROW(kx::MakeTempFile(), EOSError) << c.name;
  }
  // Only root can give a folder to another user, so this case is left out for other accounts.
  if (::geteuid() == 0) {
    std::string foreign = base_.File("foreign");
    kxtest::MakeDirectory(foreign, 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kx::SetTempFolderOverride(foreign);
    EXPECT_THROW(kx::TempFolder(), EOSError) << "a folder of another user";
  }
}

TEST_F(KXTempDirTest, ChoosesTheRuntimeFolderElseTmpdir) {
  EnvGuard env({"LETTERBELL_TEMP_DIR", "XDG_RUNTIME_DIR", "TMPDIR"});
  ::unsetenv("LETTERBELL_TEMP_DIR");
  std::string runtime = base_.File("run");
  kxtest::MakeDirectory(runtime, 0700);
  ::chmod(runtime.c_str(), 0700);
  std::string tmp = base_.File("tmp");
  kxtest::MakeDirectory(tmp, 0777);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // The runtime folder belongs to one user, so the plain name will do. Below TMPDIR, which users
  // may share, the name carries the user id.
  EXPECT_EQ(kx::TempFolder(), runtime + "/letterbell/");

  std::string uidName = "letterbell-" + std::to_string(::geteuid());
  ::chmod(runtime.c_str(), 0755);  // a runtime folder others may enter is not used
  // The choice is made anew at each call, so the changed mode takes effect at once.
  EXPECT_EQ(kx::TempFolder(), tmp + "/" + uidName + "/");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(kx::TempFolder(), tmp + "/" + uidName + "/");
  EXPECT_EQ(ModeOf(tmp + "/" + uidName), 0700u);

  // Someone planted a link where our folder belongs: refused, not followed.
  std::string planted = base_.File("tmp2");
  kxtest::MakeDirectory(planted, 0777);
  std::string target = base_.File("elsewhere");
  kxtest::MakeDirectory(target, 0700);
  ASSERT_EQ(::symlink(target.c_str(), (planted + "/" + uidName).c_str()), 0);
  ::setenv("TMPDIR", planted.c_str(), 1);
  EXPECT_THROW(kx::TempFolder(), EOSError);

  ::setenv("LETTERBELL_TEMP_DIR", (base_.File("own")).c_str(), 1);
  // TMPDIR still points at the planted link, so this passes only because the program's own
  // variable is looked at first.
  EXPECT_EQ(kx::TempFolder(), base_.File("own") + "/");
}

}  // namespace
