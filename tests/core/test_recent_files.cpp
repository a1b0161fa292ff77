// The list of the eight recent files.
#include "core/RecentFiles.h"
#include "core/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace quenlith;

namespace {
// Drives the recent files list through adding, removing and looking up a folder, and counts how
// often the change handler runs. The list is a global array used from index 1 to 8, with the
// newest name at 1; a name without a folder also depends on the global OpenDialogFileName. The
// fixture resets both around each test.
struct RecentFixture : ::testing::Test {
  int changes = 0;
  void SetUp() override {
    ResetSettings();
    OpenDialogFileName.clear();
    SetRecentFilesChangedHandler([this] { ++changes; });
  }
  void TearDown() override {
    // The handler captured this fixture, so it must be removed before the object is destroyed.
    SetRecentFilesChangedHandler(nullptr);
    ResetSettings();
    OpenDialogFileName.clear();
  }
  void Fill() {
    for (int i = 1; i <= 8; ++i)
      RecentFiles[static_cast<size_t>(i)] = "/b/" + std::to_string(i) + ".fit";
    // Counting starts after the list is filled, so a test sees just the changes it makes itself.
    changes = 0;
  }
  std::string At(int i) const { return RecentFiles[static_cast<size_t>(i)]; }
};
} // namespace

TEST_F(RecentFixture, AnEntryFurtherDownMovesToTheTop) {
  Fill();
  EXPECT_TRUE(AddRecentFile("/b/5.fit"));
  // The empty first element keeps the indices equal to list places. Entries 1 to 4 move down into
  // the gap left by 5, while 6 to 8 stay.
  const char *expected[] = {"",         "/b/5.fit", "/b/1.fit", "/b/2.fit", "/b/3.fit",
                            "/b/4.fit", "/b/6.fit", "/b/7.fit", "/b/8.fit"};
  for (int i = 1; i <= 8; ++i)
    EXPECT_EQ(At(i), expected[i]) << i;
  EXPECT_EQ(changes, 1);
  // The top entry again changes nothing.
  EXPECT_FALSE(AddRecentFile("/b/5.fit"));
  EXPECT_EQ(changes, 1);
}

TEST_F(RecentFixture, ANewNameShiftsTheListAndDropsTheEighth) {
  Fill();
  EXPECT_TRUE(AddRecentFile("/neu/Mond über Köln.fts"));
  EXPECT_EQ(At(1), "/neu/Mond über Köln.fts");
  for (int i = 2; i <= 8; ++i)
    EXPECT_EQ(At(i), "/b/" + std::to_string(i - 1) + ".fit");
  EXPECT_FALSE(AddRecentFile(""));
  EXPECT_EQ(changes, 1);
}

TEST_F(RecentFixture, NamesDifferingInCaseAreDifferentFiles) {
  AddRecentFile("/b/Bild.fit");
  AddRecentFile("/b/bild.fit");
  EXPECT_EQ(At(1), "/b/bild.fit");
  EXPECT_EQ(At(2), "/b/Bild.fit");
}

TEST_F(RecentFixture, ANameWithoutFolderTakesTheOpenDialogsFolder) {
  OpenDialogFileName = "/daten/nacht/m42.fts";
  AddRecentFile("m43.fts");
  EXPECT_EQ(At(1), "/daten/nacht/m43.fts");
}

TEST_F(RecentFixture, RemoveMovesTheRestUp) {
  Fill();
  RemoveRecentFile(3);
  EXPECT_EQ(At(2), "/b/2.fit");
  EXPECT_EQ(At(3), "/b/4.fit");
  EXPECT_EQ(At(7), "/b/8.fit");
  EXPECT_EQ(At(8), "");
  EXPECT_EQ(changes, 1);
  // Places outside 1 to 8 are ignored and must not call the handler.
  RemoveRecentFile(0);
  RemoveRecentFile(9);
  EXPECT_EQ(changes, 1);
}

TEST_F(RecentFixture, TheOpenDialogStartsAtTheFirstEntryWhoseFolderExists) {
  const std::string tmp = std::filesystem::temp_directory_path().string();
  RecentFiles[1] = "/gibt/es/nicht/a.fit";
  RecentFiles[2] = "";
  RecentFiles[3] = tmp + "/b.fit";
  // Only the folder has to exist; b.fit itself is never created here.
  EXPECT_EQ(FirstRecentFileWithFolder(), tmp + "/b.fit");
  RecentFiles[3].clear();
  EXPECT_EQ(FirstRecentFileWithFolder(), "");
}
