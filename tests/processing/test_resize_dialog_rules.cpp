// The resize dialog's engine side: proportion and enable rules, ".qng" files, the kept
// settings, and the command of "&OK".
#include "processing/ResizeDialogRules.h"

#include "core/FitsHeader.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace quenlith;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::TempDir;
using quenlith::testing_support::WriteBytes;

namespace {

// Checks the resize rules without a dialog, on three levels: free functions get plain numbers,
// ".qng" files pass through a temporary directory, and the command runs on image slots with hooks
// that record what it shows and says. ReadFile returns a file's raw bytes, opened in binary mode
// so that the writer's \r\n can be compared exactly. The settings and command tests work on
// process-wide globals, so they reset them before and after use.
std::string ReadFile(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ResizeRules, ProportionByIntegerDivision) {
  // w and h are the image's size; typed goes in once as a new width, giving height, and once as a
  // new height, giving width. For 2000000000 on a 1 x 2 image the height would be 4000000000, so
  // the product needs more than an int and the result stops at 2147483647. Sides of 0 must give 0
  // instead of a division by zero.
  struct Case {
    int typed, w, h, height, width;
  } const cases[] = {
      {100, 300, 200, 66, 150}, // 100 * 200 div 300 = 66; 100 * 300 div 200 = 150
      {7, 3, 2, 4, 10},         // 14 div 3 = 4; 21 div 2 = 10
      {1, 1000, 1, 0, 1000},
      {2000000000, 1, 2, 2147483647, 1000000000}, // held within int
      {5, 0, 0, 0, 0},                            // no image
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(ProportionalHeight(c.typed, c.w, c.h), c.height);
    EXPECT_EQ(ProportionalWidth(c.typed, c.w, c.h), c.width);
  }
}

TEST(ResizeRules, EnableRules) {
  // w and h count when pixels is true, fx and fy when it is false; a row leaves the other pair at
  // 0. One smaller side is enough to count as shrinking: 299 x 400 against 300 x 200 sets the
  // three flags although the height doubles. A checked box has no effect unless something shrinks,
  // as the row with both factors at 1.0 shows.
  struct Case {
    const char *name;
    bool pixels;
    int w, h;
    double fx, fy;
    bool box;
    TResizeEnables expected;
  } const cases[] = {
      {"factors enlarge", false, 0, 0, 2.0, 1.0, false, {false, false, true}},
      {"one factor shrinks", false, 0, 0, 2.0, 0.5, false, {true, true, true}},
      {"box checked takes over", false, 0, 0, 0.5, 0.5, true, {false, true, false}},
      {"box checked but not applicable", false, 0, 0, 1.0, 1.0, true, {false, false, true}},
      {"pixels: same size", true, 300, 200, 0, 0, false, {false, false, true}},
      {"pixels: narrower", true, 299, 400, 0, 0, false, {true, true, true}},
      {"pixels: box", true, 100, 100, 0, 0, true, {false, true, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResizeEnableRules(c.pixels, c.w, c.h, c.fx, c.fy, 300, 200, c.box), c.expected);
  }
}

// ---- ".qng" files ----

TEST(ResizeQng, WritesFiveLinesWithTheExtensionForced) {
  TempDir dir("quenlith_qng_");
  // The .txt ending must give way to .qng, while umlauts, blanks and brackets stay in the name.
  const std::filesystem::path name = dir.path / "Größe [x2] (neu).txt";
  TQngSettings s;
  s.PixelTab = false;
  s.Horizontal = "0.5";
  // The comma reaches the file as typed, because both sizes are kept as text and not as numbers.
  s.Vertical = "0,25";
  s.Kernel = 3;
  s.AntiMoire = true;
  s.Box = false;
  ASSERT_TRUE(WriteQngFile(name.string(), s));
  const std::filesystem::path written = dir.path / "Größe [x2] (neu).qng";
  EXPECT_FALSE(std::filesystem::exists(name));
  EXPECT_EQ(ReadFile(written), "V4 G0.5\r\n0,25\r\n3\r\nAMF\r\nnoBOX\r\n");

  // Writes over the first file. That one had 30 bytes and this one has 29, so a writer that did
  // not truncate would leave a byte behind.
  s.PixelTab = true;
  s.Horizontal = "640";
  s.Vertical = "480";
  s.Kernel = 5;
  s.AntiMoire = false;
  s.Box = true;
  ASSERT_TRUE(WriteQngFile(written.string(), s));
  EXPECT_EQ(ReadFile(written), "V4 P640\r\n480\r\n5\r\nnoAMF\r\nBOX\r\n");
  TQngSettings back;
  std::string problem;
  ASSERT_TRUE(ReadQngFile(written.string(), back, problem));
  EXPECT_TRUE(back.PixelTab);
  EXPECT_EQ(back.Horizontal, "640");
  EXPECT_EQ(back.Vertical, "480");
  EXPECT_TRUE(back.KernelLineRead);
  EXPECT_EQ(back.Kernel, 5);
  EXPECT_FALSE(back.AntiMoire);
  EXPECT_TRUE(back.HasBoxLine);
  EXPECT_TRUE(back.Box);
}

TEST(ResizeQng, ReadsNewAndOldFiles) {
  struct Case {
    const char *name;
    const char *bytes;
    bool pixels;
    const char *h, *v;
    bool kernelRead;
    int kernel;
    bool amf, hasBox, box;
  } const cases[] = {
      {"new factor file", "V4 G0.5\r\n0.5\r\n4\r\nAMF\r\nBOX\r\n", false, "0.5", "0.5", true, 4, true, true, true},
      {"new pixel file", "V4 P800\r\n600\r\n0\r\nnoAMF\r\nnoBOX\r\n", true, "800", "600", true, 0, false, true, false},
      {"old two-line file", "0.75\r\n0.5\r\n", false, "0.75", "0.5", false, -1, false, false, false},
      {"old four-line file, LF only", "2\n2\n1\nAMF\n", false, "2", "2", true, 1, true, false, false},
      {"unreadable line 3", "V4 G0.5\r\n0.5\r\nzwei\r\nAMF\r\nBOX\r\n", false, "0.5", "0.5", false, -1, false, true, true},
      {"kernel index past the six", "V4 G0.5\r\n0.5\r\n7\r\nAMF\r\nnoBOX\r\n", false, "0.5", "0.5", true, -1, true, true,
       false},
      {"negative kernel index", "V4 G0.5\r\n0.5\r\n-1\r\nnoAMF\r\nnoBOX\r\n", false, "0.5", "0.5", true, -1, false, true,
       false},
      {"short V line is a factor", "V1\r\n2\r\n", false, "V1", "2", false, -1, false, false, false},
  };
  TempDir dir("quenlith_qng_");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path p = dir.path / "a.qng";
    WriteBytes(p, c.bytes);
    // Fresh for each row: the file name is reused, and nothing may carry over from the row before.
    TQngSettings s;
    std::string problem;
    ASSERT_TRUE(ReadQngFile(p.string(), s, problem)) << problem;
    EXPECT_EQ(s.PixelTab, c.pixels);
    EXPECT_EQ(s.Horizontal, c.h);
    EXPECT_EQ(s.Vertical, c.v);
    EXPECT_EQ(s.KernelLineRead, c.kernelRead);
    EXPECT_EQ(s.Kernel, c.kernel);
    EXPECT_EQ(s.AntiMoire, c.amf);
    EXPECT_EQ(s.HasBoxLine, c.hasBox);
    EXPECT_EQ(s.Box, c.box);
  }
}

TEST(ResizeQng, RefusesWhatIsNoResizeFile) {
  TempDir dir("quenlith_qng_");
  TQngSettings s;
  // A marker that has to outlive the four refusals below: a failed read may not touch the caller's
  // settings.
  s.Horizontal = "unchanged";
  std::string problem;
  EXPECT_FALSE(ReadQngFile((dir.path / "missing.qng").string(), s, problem));
  WriteBytes(dir.path / "one.qng", "V4 G0.5\r\n");
  EXPECT_FALSE(ReadQngFile((dir.path / "one.qng").string(), s, problem));
  WriteBytes(dir.path / "big.qng", std::string(1 << 20, '1'));
  EXPECT_FALSE(ReadQngFile((dir.path / "big.qng").string(), s, problem));
  EXPECT_FALSE(ReadQngFile(dir.path.string(), s, problem));
  EXPECT_EQ(s.Horizontal, "unchanged");
}

// ---- Kept settings ----

TEST(ResizeSettings, KernelAndModeFromFparam3AreRangeChecked) {
  ResetSettings();
  EXPECT_EQ(ResizeKernelChoice, 2);
  EXPECT_EQ(ResizeModeBits, 0);
  Fparam3Text = std::string(Fparam3Default);
  // Characters 32 and 33, counted from 0, carry the kernel and the mode as one digit each; the
  // rest of the text stays at its default.
  Fparam3Text[32] = '4';
  Fparam3Text[33] = '3';
  TakeFparam3Fields();
  EXPECT_EQ(ResizeKernelChoice, 4);
  EXPECT_EQ(ResizeModeBits, 3);
  // 6..9 would index past the six kernels: the choice in force stays.
  Fparam3Text[32] = '7';
  Fparam3Text[33] = '9';
  TakeFparam3Fields();
  EXPECT_EQ(ResizeKernelChoice, 4);
  EXPECT_EQ(ResizeModeBits, 3);
  ResetSettings();
}

TEST(ResizeSettings, SurviveTheSettingsFile) {
  TempDir dir("quenlith_qng_settings_");
  const std::string file = (dir.path / "quenlith.ini").string();
  ResetSettings();
  ResizeKernelChoice = 5;
  ResizeModeBits = 3;
  ResizeValue1 = 640;
  // 1/8 is an exact binary fraction, so the comparison after the round trip needs no tolerance.
  ResizeValue2 = 0.125;
  ASSERT_TRUE(WriteSettingsFile(file));
  // Wipes the values in memory, so that what the checks find can only come from the file.
  ResetSettings();
  ASSERT_TRUE(ReadSettingsFile(file));
  FinishSettingsAfterRead();
  EXPECT_EQ(ResizeKernelChoice, 5);
  EXPECT_EQ(ResizeModeBits, 3);
  EXPECT_EQ(ResizeValue1, 640);
  EXPECT_EQ(ResizeValue2, 0.125);
  ResetSettings();
}

// ---- The command ----

class ResizeCommand : public ::testing::Test {
protected:
  // The hooks below fill these two lists in call order: the texts of the message dialogs and the
  // slots handed to a window.
  std::vector<std::string> messages;
  std::vector<int> shown;
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    // The lambda holds this, so TearDown has to drop the hooks before the fixture is destroyed.
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    Hooks().activeWindowSlot = [] { return 1; };
    SlotHasWindow[1] = true;
    Hooks().showImageWindow = [this](int slot) { shown.push_back(slot); };
    MakeImage(1, 40, 30, 1, [](int x, int y, int) { return static_cast<float>(x + y); });
    CreateBasicHeader(1);
  }
  void TearDown() override {
    ResetShellHooks();
    ResetAllSlots();
  }
  // Counts the cards that begin with HISTORY; rfind with position 0 can match only at the very
  // start.
  static int HistoryCards(int slot) {
    int n = 0;
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      n += card.rfind("HISTORY", 0) == 0 ? 1 : 0;
    return n;
  }
};

TEST_F(ResizeCommand, ShowsTheResizedCopyWithItsHistory) {
  TResizeRequest r;
  r.Slot = 1;
  r.PixelTab = false;
  r.FactorX = 0.5;
  r.FactorY = 2.0;
  r.Kernel = 0;
  r.History = {"Bildgröße ändern", "Faktor", "Horizontal 0.5", "Vertikal 2", "Interpolation Linear"};
  // The factors turn 40 x 30 into 20 x 60 in a new slot, while slot 1 keeps its size.
  ASSERT_TRUE(RunResizeCommand(r));
  ASSERT_EQ(shown.size(), 1u);
  const int result = shown[0];
  EXPECT_NE(result, 1);
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(result)].Width, 20);
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(result)].Height, 60);
  EXPECT_EQ(GetHeaderValue(result, "NAXIS1"), "20");
  EXPECT_EQ(GetHeaderValue(result, "NAXIS2"), "60");
  // Joins the cards, so the checks do not depend on which card holds which text.
  std::string history;
  for (const std::string &card : SlotHeader[static_cast<std::size_t>(result)])
    if (card.rfind("HISTORY", 0) == 0)
      history += card;
  EXPECT_NE(history.find("Horizontal 0.5"), std::string::npos);
  EXPECT_NE(history.find("Interpolation Linear"), std::string::npos);
  EXPECT_TRUE(SlotHistoryBreak[static_cast<std::size_t>(result)]);
  EXPECT_EQ(SlotImage[1].Width, 40);
  EXPECT_EQ(ResultSlot, -1);
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_TRUE(messages.empty());
}

TEST_F(ResizeCommand, ARefusedSizeFreesTheCopyAndSaysWhy) {
  TResizeRequest r;
  r.Slot = 1;
  r.PixelTab = false;
  r.FactorX = 0.001; // 40 x 0.001 rounds to a width of 0
  r.FactorY = 1.0;
  r.History = {"Bildgröße ändern"};
  EXPECT_FALSE(RunResizeCommand(r));
  EXPECT_TRUE(shown.empty());
  // Only the source is left, so the copy made for the result has been released.
  EXPECT_EQ(CountImages(), 1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("32767"), std::string::npos);
  EXPECT_EQ(HistoryCards(1), 0);
  EXPECT_EQ(ResultSlot, -1);
  EXPECT_EQ(SourceSlot, -1);

  // The same request again by pixels: 32768 is one more than the limit named in the message.
  r.PixelTab = true;
  r.Width = 32768;
  r.Height = 10;
  EXPECT_FALSE(RunResizeCommand(r));
  EXPECT_EQ(CountImages(), 1);
  // The list still holds the first refusal, so the second one brings it to 2.
  EXPECT_EQ(messages.size(), 2u);
}

} // namespace
