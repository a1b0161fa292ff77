/*
 * Checks that wavelet settings survive the way from text file to filter numbers and that a bad
 * file changes nothing. Settings are held as text in the global WaveletSettings, which
 * LoadWaveletSettings fills from a .wvl file; WaveletValues turns such text into floats, and
 * RunWaveletFilter takes these to filter one image slot into another. ApplyWaveletFile goes from
 * file to filtered image in one call and is compared with those separate steps. Since the settings
 * are global, the fixture puts them back to defaults before and after each test.
 */
#include "core/Cpu.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "frequency/LaplacianPyramid.h"
#include "frequency/WaveletSettings.h"

#include <gtest/gtest.h>

#include "support/slot_images.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

class WaveletSettingsTest : public testing_support::FileTest {
protected:
  WaveletSettingsTest() : FileTest("quenlith_wvl_") {}
  void SetUp() override {
    FileTest::SetUp();
    WaveletSettings = TWaveletSettings{};
    AbortRequested = false;
  }
  void TearDown() override {
    // The filter tests may leave pyramid data behind, so it is released here, before the base
    // class cleans up.
    FreeLaplacianPyramid(0);
    WaveletSettings = TWaveletSettings{};
    FileTest::TearDown();
  }
  // The stream is a temporary, so the file is flushed and closed before the path is returned and
  // can be loaded at once. Binary mode keeps the line ends exactly as the test spells them.
  std::string Write(const std::string &name, const std::string &text) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Binary mode keeps CR LF visible to the comparison. A file that cannot be opened reads as an
  // empty string.
  static std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// A repeatable test picture: a sine wave along x plus a hash of 0 to 96, so values lie between 700
// and 1396. The plane number enters the hash, which gives the colour planes different noise.
// Unsigned arithmetic lets the products wrap without undefined behaviour.
float Noisy(int x, int y, int p) {
  const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u) ^
                     (static_cast<unsigned>(p) * 83492791u);
  return 1000.0f + 300.0f * std::sin(0.2f * x) + static_cast<float>((h * 2654435761u) % 97);
}

TEST_F(WaveletSettingsTest, SliderTexts) {
  struct Case {
    int Position;
    const char *Layer, *Total;
  };
  // The expected texts follow (position / 16) squared for a layer and (position / 25) squared for
  // the total, to two decimals. Position 32 gives 4.00 and 1.6384, shown as 1.64.
  for (const Case c : {Case{0, "0.00", "0.00"}, Case{2, "0.02", "0.01"}, Case{16, "1.00", "0.41"},
                       Case{25, "2.44", "1.00"}, Case{32, "4.00", "1.64"}, Case{76, "22.56", "9.24"}}) {
    SCOPED_TRACE(c.Position);
    EXPECT_EQ(WaveletLayerText(c.Position), c.Layer);
    EXPECT_EQ(WaveletTotalText(c.Position), c.Total);
  }
}

TEST_F(WaveletSettingsTest, DefaultsAreWrittenAsElevenCrLfLines) {
  std::string written;
  ASSERT_TRUE(WriteWaveletFile((dir / "Mond Einstellung [1] ü").string(), TWaveletSettings{}, &written));
  EXPECT_EQ(written, (dir / "Mond Einstellung [1] ü.wvl").string());
  std::string expected = "1\r\n";
  for (int i = 0; i < 9; ++i)
    expected += "1.00\r\n";
  expected += "loqual\r\n";
  EXPECT_EQ(Read(written), expected);
  // Another extension is replaced.
  ASSERT_TRUE(WriteWaveletFile((dir / "saturn.txt").string(), TWaveletSettings{}, &written));
  EXPECT_EQ(written, (dir / "saturn.wvl").string());
}

TEST_F(WaveletSettingsTest, FilesRoundTrip) {
  TWaveletSettings s;
  s.Hardness = 3;
  // A decimal comma must be kept as text through the file and still convert to 2.25.
  s.Total = "2,25";
  s.Noise = {"0.00", "1.27", "4.00", "0.56"};
  s.Gains = {"1.89", "0.00", "1.00", "3.52"};
  s.HighQuality = true;
  std::string name;
  ASSERT_TRUE(WriteWaveletFile((dir / "a.wvl").string(), s, &name));
  ASSERT_TRUE(LoadWaveletSettings(name));
  EXPECT_EQ(WaveletSettings, s);
  TWaveletValues v;
  std::string problem;
  ASSERT_TRUE(WaveletValues(WaveletSettings, v, problem));
  // The settings count layers from 0 and the values from 1, so Noise[1] arrives in Noise[2]. Noise
  // is multiplied by the total, 1.27 * 2.25 = 2.8575, while the gain below is not.
  EXPECT_FLOAT_EQ(v.Noise[2], 1.27f * 2.25f);
  EXPECT_FLOAT_EQ(v.Gains[4], 3.52f);
  EXPECT_EQ(v.Hardness, 3);
  EXPECT_TRUE(v.HighQuality);
}

TEST_F(WaveletSettingsTest, QualityLine) {
  struct Case {
    const char *Name;
    const char *Ending;
    bool HighQuality;
  };
  const std::string ten = "2\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n";
  for (const Case c :
       {Case{"ten_lines", "", false}, Case{"highqual", "highqual\r\n", true}, Case{"capitals", "HIGHQUAL\r\n", false},
        Case{"loqual", "loqual", false}, Case{"lf_only", "highqual\n", true}}) {
    SCOPED_TRACE(c.Name);
    // Starts from the opposite value, so the load has to set the flag itself, even when the
    // eleventh line is absent.
    WaveletSettings.HighQuality = !c.HighQuality;
    ASSERT_TRUE(LoadWaveletSettings(Write("q.wvl", ten + c.Ending)));
    EXPECT_EQ(WaveletSettings.HighQuality, c.HighQuality);
    EXPECT_EQ(WaveletSettings.Hardness, 2);
  }
}

// A hardness outside 0..3 made the shrink table's size negative: such a file is refused with
// a message naming the value, and the settings stay as they were.
TEST_F(WaveletSettingsTest, BadFilesAreRefusedAndChangeNothing) {
  // Nine numbers and the quality line; with a hardness in front this makes a complete file of
  // eleven lines.
  const std::string rest = "1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\nloqual\r\n";
  struct Case {
    const char *Name;
    std::string Text;
    const char *Named;
  };
  const Case cases[] = {
      {"hardness_4", "4\r\n" + rest, "'4'"},
      {"hardness_minus_1", "-1\r\n" + rest, "'-1'"},
      {"hardness_x", "x\r\n" + rest, "'x'"},
      {"hardness_empty", "\r\n" + rest, "''"},
      {"nine_lines", "1\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n", "Zeilen"},
      {"empty", "", "Zeilen"},
  };
  // Differs from the defaults, so a refused load that reset the settings would be noticed too.
  TWaveletSettings before;
  before.Hardness = 0;
  before.Total = "3.00";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    WaveletSettings = before;
    messages.clear();
    const std::string name = Write("bad.wvl", c.Text);
    EXPECT_FALSE(LoadWaveletSettings(name));
    EXPECT_EQ(WaveletSettings, before);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(c.Named), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find(name), std::string::npos) << messages[0];
  }
  EXPECT_FALSE(LoadWaveletSettings((dir / "missing.wvl").string()));
  // A huge file is not read.
  EXPECT_FALSE(LoadWaveletSettings(Write("big.wvl", "1\r\n" + std::string(1 << 20, '1'))));
  EXPECT_EQ(WaveletSettings, before);
}

TEST_F(WaveletSettingsTest, NumbersThatDoNotConvertAreNamed) {
  TWaveletSettings s;
  TWaveletValues v;
  // A marker that no conversion of these settings yields: it must still be there after each
  // failure.
  v.Hardness = 42;
  std::string problem;
  // Besides plain non-numbers, infinity, NaN and 1e40, which is beyond the range of a float, are
  // refused.
  for (const char *bad : {"abc", "", "1.0.0", "inf", "nan", "1e40"}) {
    SCOPED_TRACE(bad);
    TWaveletSettings t = s;
    t.Gains[2] = bad;
    EXPECT_FALSE(WaveletValues(t, v, problem));
    EXPECT_NE(problem.find(std::string("'") + bad + "'"), std::string::npos) << problem;
    EXPECT_EQ(v.Hardness, 42);
  }
  // Blanks around the number and a decimal comma are accepted; with the default total of 1.00 the
  // result stays 0.5.
  s.Noise[0] = " 0,5 ";
  ASSERT_TRUE(WaveletValues(s, v, problem));
  EXPECT_FLOAT_EQ(v.Noise[1], 0.5f);
}

// The batch step filters the whole image exactly as the dialog does on the whole image.
TEST_F(WaveletSettingsTest, ApplyWaveletFileEqualsTheDialogOnTheWholeImage) {
  const int w = 45, h = 37;
  for (bool hq : {false, true}) {
    SCOPED_TRACE(hq);
    TWaveletSettings s;
    s.Hardness = 2;
    s.Total = "1.44";
    s.Noise = {"1.00", "0.56", "2.00", "1.00"};
    s.Gains = {"1.50", "1.00", "0.50", "1.00"};
    s.HighQuality = hq;
    std::string file;
    ASSERT_TRUE(WriteWaveletFile((dir / "batch").string(), s, &file));
    MakeImage(1, w, h, 3, Noisy);
    MakeImage(2, w, h, 3, Noisy);
    UpdateMinMax(1);
    SlotImage[2].IsColor = true;
    ASSERT_TRUE(ApplyWaveletFile(1, 2, file));
    // A copy, because slot 2 is filled and filtered again below.
    const auto batch = SlotImage[2].Planes;
    MakeImage(2, w, h, 3, Noisy);
    TWaveletValues v;
    std::string problem;
    ASSERT_TRUE(WaveletValues(s, v, problem));
    // The corners are inclusive, hence w - 1 and h - 1 for the whole image.
    TImageRect rect{0, 0, w - 1, h - 1};
    ASSERT_TRUE(RunWaveletFilter(1, 2, rect, v, false, ""));
    for (int p = 1; p <= 3; ++p) {
      EXPECT_EQ(batch[p], SlotImage[2].Planes[p]) << p;
      // The result must also differ from the source, or two runs that filtered nothing would pass
      // as equal.
      EXPECT_NE(batch[p], SlotImage[1].Planes[p]) << p;
    }
  }
}

TEST_F(WaveletSettingsTest, ApplyWaveletFileRefusesBadFilesAndLeavesTheImage) {
  MakeImage(1, 20, 20, 1, Noisy);
  MakeImage(2, 20, 20, 1, Noisy);
  const Plane before = SlotImage[2].Planes[1];
  const std::string rest9 = "1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n1.00\r\n";
  // Each text breaks one rule: a hardness of 4, a number that does not convert, and nine lines
  // instead of ten, as substr(6) drops one "1.00" with its CR LF.
  for (const std::string &text : {"4\r\n1.00\r\n" + rest9, "1\r\nx\r\n" + rest9, "1\r\n1.00\r\n" + rest9.substr(6)}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ApplyWaveletFile(1, 2, Write("b.wvl", text)));
    EXPECT_EQ(SlotImage[2].Planes[1], before);
  }
  EXPECT_FALSE(ApplyWaveletFile(1, 2, (dir / "none.wvl").string()));
  EXPECT_TRUE(messages.empty()); // the batch reports, not the engine
  // Images of different sizes.
  MakeImage(3, 21, 20, 1, Noisy);
  std::string file;
  ASSERT_TRUE(WriteWaveletFile((dir / "ok").string(), TWaveletSettings{}, &file));
  EXPECT_FALSE(ApplyWaveletFile(1, 3, file));
}

} // namespace
