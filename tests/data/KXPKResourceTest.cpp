/*
 * Checks the files embedded in the program: the spam sound, the loading page with its picture, and
 * the update pages. Creating a TdmResource writes the sound into the temp folder, so the fixture
 * points that folder at a directory of its own before a test creates a module. The other resources
 * are compared in memory, by position, name and content.
 */
#include "data/KXPKResource.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "data/KXPKResourceWeb.h"
#include "platform/KXTempDir.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads four bytes, lowest first, by going from the last one down: 01 02 00 00 gives 0x0201, or
// 513. The cast keeps bytes from 0x80 up from being sign-extended. The caller must make sure that
// at + 3 lies inside the string.
std::uint32_t Le32(const std::string& s, size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

class KXPKResourceTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder.
    temp_ = fs::path(testing::TempDir()) / ("resource-" + std::to_string(::getpid()));
    fs::remove_all(temp_);
    fs::create_directories(temp_);
    fs::permissions(temp_, fs::perms::owner_all);
    kx::SetTempFolderOverride(temp_.string());
  }
  void TearDown() override {
    kx::SetTempFolderOverride("");
    fs::remove_all(temp_);
  }
  fs::path temp_;
};

TEST_F(KXPKResourceTest, WritesTheSpamSoundAtCreation) {
  // Puts other content in place first, to show that creation overwrites an existing file.
  std::ofstream(temp_ / "Spam.wav") << "an old sound";
  TdmResource module;
  ASSERT_EQ(module.kxrcembSound.Resources().Count(), 1);
  const auto& sound = module.kxrcembSound.Resources().GetItem(0);
  EXPECT_EQ(sound.ResourcePath(), "Quiet.WAV");
  EXPECT_EQ(TdmResource::SpamSoundFile(), (temp_ / "Spam.wav").string());
  std::string written = ReadFile(temp_ / "Spam.wav");
  EXPECT_EQ(written, sound.EmbeddedData());

  // A playable PCM wave file.
  ASSERT_GT(written.size(), 44u);
  EXPECT_EQ(written.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own field and the tag before it, 8 bytes together; the data size
  // further down leaves out the whole 44-byte header.
  EXPECT_EQ(Le32(written, 4), written.size() - 8);
  EXPECT_EQ(written.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(written.substr(36, 4), "data");
  EXPECT_EQ(Le32(written, 40), written.size() - 44);

  EXPECT_EQ(module.sildMail.ActiveLanguage, "English");
  EXPECT_EQ(module.sildMail.LangFile, "");
}

TEST_F(KXPKResourceTest, LoadingPageAndPicture) {
  TdmResource module;
  const auto& items = module.kxrcembAni.Resources();
  ASSERT_EQ(items.Count(), 2);
  EXPECT_EQ(items.GetItem(0).ResourcePath(), "KXMail.htm");
  EXPECT_EQ(items.GetItem(1).ResourcePath(), "KXMail.gif");
  EXPECT_NE(items.GetItem(0).EmbeddedData().find("src=\"KXMail.gif\""), std::string::npos);
  EXPECT_EQ(items.GetItem(1).EmbeddedData().substr(0, 6), "GIF89a");
}

TEST_F(KXPKResourceTest, FailureToWriteTheSoundStopsTheStart) {
  // A directory that is not empty now has the sound's name, so no file can be opened for writing
  // there.
  fs::create_directories(temp_ / "Spam.wav" / "in the way");
  EXPECT_THROW(TdmResource(), EOSError);
}

TEST_F(KXPKResourceTest, UpdatePagesInOrder) {
  TdmResourceWeb module;
  const auto& items = module.kxrcembContent.Resources();
  ASSERT_EQ(items.Count(), 3);
  EXPECT_EQ(items.GetItem(0).ResourcePath(), "KXUpdate.htm");
  EXPECT_EQ(items.GetItem(1).ResourcePath(), "content.css");
  EXPECT_EQ(items.GetItem(2).ResourcePath(), "KXPostkeeper.jpg");
  const std::string& page = items.GetItem(0).EmbeddedData();
  EXPECT_NE(page.find("href=\"content.css\""), std::string::npos);
  EXPECT_NE(page.find("src=\"KXPostkeeper.jpg\""), std::string::npos);
  EXPECT_EQ(items.GetItem(2).EmbeddedData().substr(0, 3), "\xff\xd8\xff");  // JPEG start of image

  // The pages are well-formed enough for the strict reader.
  fs::path file = temp_ / "KXUpdate.htm";
  items.GetItem(0).SaveToFile(file.string());
  // Where xmllint is not installed, this check is skipped and the test still passes.
  if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("xmllint --html --noout '" + file.string() + "' 2>/dev/null").c_str()), 0);
  }
}

}  // namespace
