/*
 * Pins down how a resource item takes in bytes from a string, a file or its stored form, and how
 * it gives them back. Tests that touch the disk work under root_, which is rebuilt before each
 * test and removed after it. Several failing calls are checked twice: for the exception type, and
 * for the item keeping what it held. The last test moves up to the component and its collection.
 */
#include "lib/KXResourcesEmbedded.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Binary mode and the buffer copy keep NUL bytes and line ends as they are. A file that cannot be
// opened also gives an empty string, so existence needs its own check.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class KXResourcesEmbeddedTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder;
    // remove_all then clears leftovers of an earlier process with the same id.
    root_ = fs::path(testing::TempDir()) / ("embedded-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Halves go to the even neighbour: 512 bytes are 0.5 KB and give 0, 1536 are 1.5 and give 2, 2560
// are 2.5 and give 2, 3584 are 3.5 and give 4.
TEST_F(KXResourcesEmbeddedTest, SizeInKilobytes) {
  struct Case {
    size_t bytes;
    std::int64_t kb;
  } cases[] = {{0, 0}, {511, 0}, {512, 0}, {513, 1}, {1024, 1}, {1536, 2}, {2560, 2}, {3584, 4}, {73354, 72}};
  TKXResourceItem item;
  for (const auto& c : cases) {
    item.SetEmbeddedData(std::string(c.bytes, 'b'));
    EXPECT_EQ(item.SizeKB(), c.kb) << c.bytes;
  }
}

TEST_F(KXResourcesEmbeddedTest, ResourcePathReadsFilesAndRenames) {
  fs::path file = root_ / "sound.wav";
  std::string bytes("RIFF\0\x01\x02", 7);
  std::ofstream(file, std::ios::binary) << bytes;

  TKXResourceItem item;
  item.SetResourcePath(file.string());
  EXPECT_EQ(item.ResourcePath(), "sound.wav");
  EXPECT_EQ(item.EmbeddedData(), bytes);

  item.SetResourcePath("Renamed.WAV");  // a bare name keeps the data
  EXPECT_EQ(item.ResourcePath(), "Renamed.WAV");
  EXPECT_EQ(item.EmbeddedData(), bytes);

  EXPECT_THROW(item.SetResourcePath((root_ / "missing.wav").string()), EOSError);
  EXPECT_EQ(item.ResourcePath(), "Renamed.WAV");
  EXPECT_EQ(item.EmbeddedData(), bytes);

  item.SetResourcePath("");
  EXPECT_EQ(item.ResourcePath(), "");
  EXPECT_EQ(item.EmbeddedData(), "");
}

TEST_F(KXResourcesEmbeddedTest, SavesFiles) {
  TKXResourceItem item;
  item.SetEmbeddedData(std::string("bytes\0with nul", 14));
  fs::path file = root_ / "out.bin";
  // The temporary stream closes at the end of this statement, so the 37 old bytes are on disk
  // before the 14 new ones replace them.
  std::ofstream(file) << "an older, longer content that must go";
  item.SaveToFile(file.string());
  EXPECT_EQ(ReadFile(file), item.EmbeddedData());

  TKXResourceItem empty;
  empty.SaveToFile((root_ / "empty").string());
  EXPECT_TRUE(fs::exists(root_ / "empty"));
  EXPECT_EQ(fs::file_size(root_ / "empty"), 0u);

  EXPECT_THROW(item.SaveToFile((root_ / "no-folder" / "x").string()), EOSError);
}

TEST_F(KXResourcesEmbeddedTest, StoredFormRoundTrip) {
  for (std::string data : {std::string("x"), std::string(70000, '\xff'), std::string("\0\0", 2)}) {
    TKXResourceItem item;
    item.SetEmbeddedData(data);
    ASSERT_TRUE(item.StoresEmbeddedData());
    std::string stored;
    item.WriteEmbeddedData(stored);
    // Four length bytes come first: 70000 is 0x11170, so that stored form starts with 70 11 01 00
    // and is 70004 bytes long.
    ASSERT_EQ(stored.size(), 4 + data.size());
    EXPECT_EQ(static_cast<unsigned char>(stored[0]), data.size() & 0xFF);  // little-endian length
    TKXResourceItem back;
    back.SetEmbeddedData("replaced");
    EXPECT_EQ(back.ReadEmbeddedData(stored + "trailing"), stored.size());
    EXPECT_EQ(back.EmbeddedData(), data);
  }
  TKXResourceItem empty;
  EXPECT_FALSE(empty.StoresEmbeddedData());
}

TEST_F(KXResourcesEmbeddedTest, DamagedStoredForm) {
  const std::string cases[] = {
      std::string("\x01\x00", 2),                   // length cut short
      std::string("\x05\x00\x00\x00" "abc", 7),     // fewer bytes than announced
      std::string("\xff\xff\xff\xff" "abc", 7),     // negative length
      std::string("\x00\x00\x00\x80", 4),           // most negative length
  };
  for (const auto& stored : cases) {
    TKXResourceItem item;
    item.SetEmbeddedData("kept");
    EXPECT_THROW(item.ReadEmbeddedData(stored), EReadError);
    EXPECT_EQ(item.EmbeddedData(), "kept");
  }
}

TEST_F(KXResourcesEmbeddedTest, Collection) {
  TKXResourcesEmbedded component;
  EXPECT_EQ(component.Resources().Owner(), &component);
  component.Resources().Add().SetResourcePath("first");
  component.Resources().Add().SetResourcePath("second");
  EXPECT_EQ(component.Resources().Count(), 2);
  EXPECT_EQ(component.Resources().GetItem(1).ResourcePath(), "second");
  EXPECT_THROW(component.Resources().GetItem(2), ERangeError);
  EXPECT_THROW(component.Resources().GetItem(-1), ERangeError);

  TKXResourcesEmbedded copy;
  copy.SetResources(component.Resources());
  EXPECT_EQ(copy.Resources().Owner(), &copy);
  EXPECT_EQ(copy.Resources().Count(), 2);
  // Changing the source after SetResources shows that the items were copied, not shared.
  component.Resources().GetItem(0).SetResourcePath("changed");
  EXPECT_EQ(copy.Resources().GetItem(0).ResourcePath(), "first");
}

}  // namespace
