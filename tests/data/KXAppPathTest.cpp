/*
 * Builds TKXAppPath objects over a scratch tree and compares both the path strings and the folders
 * that construction leaves on disk. The fixture gives each test an empty program file in bin to
 * derive paths from, and ExpectFolders holds the checks shared by the tests whose data folder can
 * be created. The tests overwrite XDG_DATA_HOME, which belongs to the whole process, so the
 * fixture records it first and puts it back.
 */
#include "data/KXAppPath.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class KXAppPathTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // reuse the same root, so it is emptied before each one.
    root_ = fs::path(testing::TempDir()) / ("apppath-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    exe_ = (root_ / "bin" / "tolvane-letterbell").string();
    std::ofstream(exe_) << "";
    oldXdg_ = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
    // An unset variable and an empty one both leave oldXdg_ empty; this flag lets TearDown tell
    // them apart.
    hadXdg_ = getenv("XDG_DATA_HOME") != nullptr;
  }
  void TearDown() override {
    if (hadXdg_)
      setenv("XDG_DATA_HOME", oldXdg_.c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    fs::remove_all(root_);
  }
  fs::path root_;
  std::string exe_;
  std::string oldXdg_;
  bool hadXdg_ = false;
};

void ExpectFolders(const TKXAppPath& p) {
  for (const auto* folder : {&p.DataFolder, &p.GridFolder, &p.ToolbarFolder, &p.FormFolder}) {
    EXPECT_EQ(folder->back(), '/');
    EXPECT_TRUE(fs::is_directory(*folder)) << *folder;
  }
  EXPECT_EQ(p.GridFolder, p.DataFolder + "Grid/");
  EXPECT_EQ(p.ToolbarFolder, p.DataFolder + "Toolbar/");
  EXPECT_EQ(p.FormFolder, p.DataFolder + "Form/");
}

TEST_F(KXAppPathTest, PerUserDataFolder) {
  setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
  TKXAppPath p(exe_);
  EXPECT_EQ(p.ExeName, exe_);
  EXPECT_EQ(p.AppFolder, (root_ / "bin").string() + "/");
  EXPECT_EQ(p.HelpFolder, p.AppFolder + "Help/");
  EXPECT_EQ(p.UserGuideFile, p.AppFolder + "Help/Postkeeper_UserGuide.pdf");
  EXPECT_EQ(p.DataFolder, (root_ / "share").string() + "/Tolvane/Kalmora/Postkeeper/");
  ExpectFolders(p);
  struct stat st {};
  ASSERT_EQ(stat(p.DataFolder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KXAppPathTest, RelativeXdgDataHomeIsIgnored) {
  setenv("XDG_DATA_HOME", "relative/share", 1);
  std::string home = TKXAppPath::UserDataHome();
  EXPECT_EQ(home.front(), '/');
  EXPECT_TRUE(home.ends_with("/.local/share/")) << home;
}

TEST_F(KXAppPathTest, PortableMarkerKeepsDataBesideTheProgram) {
  setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
  std::ofstream((root_ / "bin" / "Portable.kxsw").string()) << "never read";
  TKXAppPath p(exe_);
  EXPECT_EQ(p.DataFolder, (root_ / "bin").string() + "/Data/");
  ExpectFolders(p);
  // The marker wins over XDG_DATA_HOME, and the per-user folder is not even created.
  EXPECT_FALSE(fs::exists(root_ / "share"));
}

TEST_F(KXAppPathTest, ExplicitDataFolder) {
  TKXAppPath p(exe_, (root_ / "elsewhere").string());
  EXPECT_EQ(p.DataFolder, (root_ / "elsewhere").string() + "/");
  ExpectFolders(p);
}

TEST_F(KXAppPathTest, UncreatableFolderIsLeftToLaterFileOperations) {
  std::ofstream((root_ / "blocker").string()) << "a file where a folder should go";
  // The parent is a regular file, so creating the folder must fail, and construction has to
  // survive that without throwing.
  TKXAppPath p(exe_, (root_ / "blocker" / "data").string());
  EXPECT_FALSE(fs::exists(p.DataFolder));
}

TEST_F(KXAppPathTest, RunningProgram) {
  TKXAppPath p;
  EXPECT_EQ(p.ExeName, fs::canonical("/proc/self/exe").string());
}

}  // namespace
