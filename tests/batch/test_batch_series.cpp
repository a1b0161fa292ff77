// The input of a batch run: numbered series, lists, the shift-list restriction, the
// result folder and the folder listing.
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quenlith {
namespace {

using testing_support::TempDir;
using testing_support::WriteBytes;

// Inputs, flags and the shift list live in variables outside the class, so they are emptied before
// each test; otherwise one walk would start from the names or counts another test left behind.
class BatchSeriesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetBatchList();
    InputFileList.clear();
    InputListPos = 0;
    StartFolder.clear();
    TargetFolderGiven = false;
    CurrentInputName.clear();
    BatchAviInput = false;
    AviSeries = TAviSeriesPosition{};
    StackFileList.clear();
    ShiftListCount = 0;
    ShiftListLoaded = false;
  }

  void Touch(const std::string &name) { WriteBytes(dir.path / name, "x"); }
  std::string Path(const std::string &name) const { return (dir.path / name).string(); }

  // The inputs after the current one until the walk ends.
  std::vector<std::string> Walk(int listPos = 1) {
    std::vector<std::string> names;
    int shift = -1;
    // The bound turns a walk that does not end into a list of 1000 names, which then fails the
    // caller's comparison instead of hanging the run.
    for (int guard = 0; guard < 1000; ++guard) {
      std::string next;
      NextInputFile(listPos, shift, next);
      if (next.empty())
        break;
      names.push_back(next);
      // A numbered series derives the next name from CurrentInputName, a list reads the entry at
      // listPos. Moving both on lets the same loop walk either source.
      CurrentInputName = next;
      ++listPos; // the engine counts the file it processed
    }
    return names;
  }

  TempDir dir{"batch_series_"};
};

TEST_F(BatchSeriesTest, NextSeriesFileName) {
  struct TCase {
    const char *In;
    const char *Out; // nullptr: false, the name unchanged
  };
  // The number must end the stem of the file name: digits before other letters, in a folder or in
  // the extension do not count. A carry may lengthen it, as img999 to img1000, but needs something
  // in front of the digits, so 999.fit and 9 give false while /obs/999.fit goes on to 1000.
  const TCase cases[] = {
      {"IMG_0009.CR2", "IMG_0010.CR2"},
      {"a9b", nullptr},
      {"999.fit", nullptr},
      {"scan17", "scan18"},
      {"bild0099.fit", "bild0100.fit"},
      {"img999", "img1000"},
      {"/obs/999.fit", "/obs/1000.fit"},
      {"/data/v1.2/scan17", "/data/v1.2/scan18"}, // the dot of a folder is no extension
      {"/data/run5/img.fit", nullptr},
      {"x.fit9", nullptr},
      {"C:\\obs 2\\m31_0199.fit", "C:\\obs 2\\m31_0200.fit"},
      {"f99999999999999999999.fit", "f100000000000000000000.fit"}, // no wrap-around
      {"", nullptr},
      {"9", nullptr},
  };
  for (const TCase &c : cases) {
    std::string name = c.In;
    EXPECT_EQ(NextSeriesFileName(name), c.Out != nullptr) << c.In;
    EXPECT_EQ(name, c.Out ? c.Out : c.In);
  }
}

TEST_F(BatchSeriesTest, FileSerialNumber) {
  struct TCase {
    const char *Name;
    int Number;
  };
  // Leading zeros are dropped and blanks after the number are allowed. 2147483647 is the largest
  // int; one more gives -1, the same answer as for a name without digits.
  const TCase cases[] = {
      {"Frame0123", 123},
      {"/a/b/img_0042.fit", 42},
      {"noDigits.fit", -1},
      {"img 12 .fit", 12},
      {"/p/2147483647.fit", 2147483647},
      {"/p/2147483648.fit", -1},
      {"/data/7/abc.fit", -1},
      {"D:\\obs\\m31_017.fit", 17},
      {"99999999999999999999", -1},
      {"", -1},
      {"/x/.fit", -1},
  };
  for (const TCase &c : cases)
    EXPECT_EQ(FileSerialNumber(c.Name), c.Number) << c.Name;
}

TEST_F(BatchSeriesTest, NumberedSeriesWithAGap) {
  for (const char *n : {"x001.fit", "x003.fit", "x004.fit"})
    Touch(n);
  CurrentInputName = Path("x001.fit");
  EXPECT_EQ(Walk(), (std::vector<std::string>{Path("x003.fit"), Path("x004.fit")}));
  BatchSteps[1].Option.clear(); // "Fehlende Dateien der Serie überspringen" off
  CurrentInputName = Path("x001.fit");
  EXPECT_TRUE(Walk().empty());
  // Existence is asked of the file system as the name stands: another case is another file.
  Touch("y001.fit");
  Touch("Y002.fit");
  CurrentInputName = Path("y001.fit");
  EXPECT_TRUE(Walk().empty());
}

TEST_F(BatchSeriesTest, EveryWalkEnds) {
  // A name of nines and a gap longer than the tries end the walk.
  Touch("999.fit");
  CurrentInputName = Path("999.fit");
  EXPECT_TRUE(Walk().empty());
  Touch("g00000.fit");
  Touch("g09901.fit"); // 9901 numbers on: beyond the tries
  CurrentInputName = Path("g00000.fit");
  EXPECT_TRUE(Walk().empty());
  Touch("h09900.fit"); // exactly the last try
  CurrentInputName = Path("h00000.fit");
  EXPECT_EQ(Walk(), (std::vector<std::string>{Path("h09900.fit")}));
  // A folder of the series' name is no file.
  std::filesystem::create_directory(dir.path / "k002.fit");
  // With skipping off, k002.fit is the one candidate left, so the walk would return it if a folder
  // were accepted as input.
  BatchSteps[1].Option.clear();
  CurrentInputName = Path("k001.fit");
  EXPECT_TRUE(Walk().empty());
}

TEST_F(BatchSeriesTest, ShiftListRestrictsEverySource) {
  for (const char *n : {"s001.fit", "s002.fit", "s003.fit", "s004.fit"})
    Touch(n);
  // s003 is missing from the list and s002 lies past the count, so the series jumps from s001 to
  // s004. The match ignores case, yet the returned name keeps the spelling of the series, and
  // shift becomes the zero-based index of S004.FIT, which is 1.
  StackFileList = {Path("s001.fit"), Path("S004.FIT"), Path("s002.fit")};
  ShiftListCount = 2; // s002 is past the list's count
  ShiftListLoaded = true;
  CurrentInputName = Path("s001.fit");
  int pos = 1, shift = -1;
  std::string next;
  NextInputFile(pos, shift, next);
  EXPECT_EQ(next, Path("s004.fit"));
  EXPECT_EQ(shift, 1);

  // An input list: entries the shift list does not name are passed over and counted.
  InputListActive = true;
  InputFileList = {"/in/a.fit", "/in/b.fit", "/in/c.fit", ""};
  StackFileList = {"/IN/C.fit"};
  ShiftListCount = 1;
  // Position p reads entry p - 1. Starting at 1, a.fit and b.fit are passed over and pos ends at
  // 3, the place of c.fit; the increment below then lands on the closing empty entry.
  pos = 1;
  NextInputFile(pos, shift, next);
  EXPECT_EQ(next, "/in/c.fit");
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(shift, 0);
  ++pos;
  NextInputFile(pos, shift, next);
  EXPECT_EQ(next, "");
}

TEST_F(BatchSeriesTest, ListSources) {
  InputListActive = true;
  InputFileList = {"/a/1.fit", "/a/2.fit", ""};
  EXPECT_EQ(Walk(), (std::vector<std::string>{"/a/1.fit", "/a/2.fit"}));
  InputFileList = {"/a/1.fit"}; // no closing empty entry: the end of the array ends it
  EXPECT_EQ(Walk(), (std::vector<std::string>{"/a/1.fit"}));
  int pos = 0, shift = -1; // no position before the first input
  std::string next = "x";
  NextInputFile(pos, shift, next);
  EXPECT_EQ(next, "");

  InputListActive = false;
  AllFilesInFolder = true;
  StartFolder = "/obs/";
  InputFileList = {"b.fit", "c.fit", ""};
  EXPECT_EQ(Walk(), (std::vector<std::string>{"/obs/b.fit", "/obs/c.fit"}));
}

TEST_F(BatchSeriesTest, AviFramesWhileTheVideoHasThem) {
  BatchAviInput = true;
  // None of these frames exists as a file, so the position in the video decides alone. Once
  // FrameIndex is 2 the name comes back empty.
  AviSeries = {1, 2};
  CurrentInputName = "Frame0000";
  int pos = 1, shift = -1;
  std::string next;
  NextInputFile(pos, shift, next);
  EXPECT_EQ(next, "Frame0001");
  AviSeries.FrameIndex = 2;
  CurrentInputName = next;
  NextInputFile(pos, shift, next);
  EXPECT_EQ(next, "");
}

TEST_F(BatchSeriesTest, NormalizeTargetFolder) {
  struct TCase {
    const char *Target;
    const char *Folder;
    bool Given;
  };
  // Backslashes become slashes, the file name is cut off and a relative folder is set under
  // StartFolder, even with a leading backslash. Given depends on a separator in the target:
  // \sum.fit and sum.fit both end in /obs/, but just the first counts as given.
  const TCase cases[] = {
      {"results\\sum.fit", "/obs/results/", true},
      {"sum.fit", "/obs/", false},
      {"", "/obs/", false},
      {"/data/out/sum.fit", "/data/out/", true},
      {"\\sub\\sum.fit", "/obs/sub/", true},
      {"a b/[c] ä/sum.fit", "/obs/a b/[c] ä/", true},
      {"\\sum.fit", "/obs/", true},
  };
  StartFolder = "/obs/";
  for (const TCase &c : cases) {
    std::string folder;
    // Starts at the opposite of the expected value, so a row passes just when the function sets
    // the flag itself.
    TargetFolderGiven = !c.Given;
    NormalizeTargetFolder(c.Target, folder);
    EXPECT_EQ(folder, c.Folder) << c.Target;
    EXPECT_EQ(TargetFolderGiven, c.Given) << c.Target;
  }
}

TEST_F(BatchSeriesTest, InputListLeavesOutTheStartFileInAnyCase) {
  BatchSteps[1].Values[0] = "  /Obs/M31_001.fit ";
  InputListEntries = {"/obs/m31_001.FIT", "/obs/m31_002.fit", "/obs/Ä.fit"};
  // Stands for a longer list of an earlier run: entries behind the new ones must be emptied, or
  // the walk would go on into old names.
  InputFileList = std::vector<std::string>(500, "old");
  BuildInputFileList();
  ASSERT_GE(InputFileList.size(), 3u);
  EXPECT_EQ(InputFileList[0], "/obs/m31_002.fit");
  EXPECT_EQ(InputFileList[1], "/obs/Ä.fit");
  for (std::size_t i = 2; i < InputFileList.size(); ++i)
    EXPECT_EQ(InputFileList[i], "") << i;
}

TEST_F(BatchSeriesTest, FolderListing) {
  for (const char *n :
       {"b.fit", "A.FIT", "c.txt", "m31_001.fit", "SUMME.fit", "ä bild.png", "x.fi", "Ö.tif", "noext", ".hidden.fit"})
    Touch(n);
  std::filesystem::create_directory(dir.path / "ordner.fit");
  std::filesystem::create_symlink(dir.path / "b.fit", dir.path / "link.fit");
  std::filesystem::create_symlink(dir.path / "fehlt.fit", dir.path / "dangling.fit");
  // Left out are the start file and the target's file name, both compared without case, other
  // extensions, the folder and the dangling link. The order ignores case and puts the umlauts
  // behind the ASCII names.
  const auto names = ListFolderImageFiles(dir.path.string(), Path("M31_001.FIT"), "ergebnis/summe.fit", 100000);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.fit", "A.FIT", "b.fit", "link.fit", "ä bild.png", "Ö.tif"}));
  // The limit cuts the sorted list. Directory order is unspecified, so cutting before sorting
  // could return other names.
  EXPECT_EQ(ListFolderImageFiles(dir.path.string(), "", "", 2), (std::vector<std::string>{".hidden.fit", "A.FIT"}));
  EXPECT_TRUE(ListFolderImageFiles((dir.path / "fehlt").string(), "", "", 10).empty());

  StartFolder = dir.path.string() + "/";
  BuildFolderInputList("", "", 3);
  ASSERT_GE(InputFileList.size(), 4u);
  EXPECT_EQ(InputFileList[2], "b.fit");
  EXPECT_EQ(InputFileList[3], "");
}

TEST_F(BatchSeriesTest, ShiftListLookupIgnoresCase) {
  StackFileList = {"/daten/ÄBC_01.fit", "/daten/abc_02.fit", "/daten/x.fit"};
  ShiftListCount = 2;
  int index = -1;
  EXPECT_TRUE(FindInShiftList("/DATEN/äbc_01.FIT", index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(FindInShiftList("/daten/ABC_02.fit", index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(FindInShiftList("/daten/x.fit", index)); // past ShiftListCount
  EXPECT_FALSE(FindInShiftList("/daten/abc_0", index));
  // A count of 10 over three entries brings x.fit into reach and must not lead the search past the
  // end of the list.
  ShiftListCount = 10; // more than the list holds
  EXPECT_TRUE(FindInShiftList("/daten/X.FIT", index));
}

} // namespace
} // namespace quenlith
