// The colour-correction matrix: OpenCV's transform as the reference, the identity, a
// channel swap, negative factors, no-data pixels, the .qnf file (byte-exact round trip,
// CR LF, names with spaces and umlauts) and bad files that change nothing.
#include "colour/ColorCorrection.h"
#include "core/Cpu.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <random>

namespace quenlith {
namespace {

using testing_support::Bytes;
using testing_support::MakeImage;

// ColourMatrixSettings is global, and ApplyColorCorrection reads it when no matrix is passed. It
// goes back to its defaults before and after a test, or a matrix set or loaded in one test would
// steer the next.
class ColorCorrection : public testing_support::FileTest {
protected:
  ColorCorrection() : FileTest("colcorr") {}
  void SetUp() override {
    FileTest::SetUp();
    ColourMatrixSettings = TColourMatrixSettings{};
  }
  void TearDown() override {
    // Undone here and not at the end of a test body, because a failing ASSERT leaves the body
    // early and the plain paths would stay forced.
    ForcePlainPaths(false);
    ColourMatrixSettings = TColourMatrixSettings{};
    FileTest::TearDown();
  }
  // The fixed seed gives the same source pixels on every call, so the plain and the vector run
  // work on equal input. Slot 2 starts at -7, outside the source range 0 to 60000, so under the
  // identity a pixel that still reads -7 was not written.
  static void MakePair(int w, int h) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 60000.0f);
    MakeImage(1, w, h, 3, [&](int, int, int) { return u(rng); });
    MakeImage(2, w, h, 3, [](int, int, int) { return -7.0f; });
  }
  static Bytes AsBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
};

TEST_F(ColorCorrection, MatchesOpenCvTransform) {
  // 369 pixels, 41 per row: both leave one over after groups of four, so the leftover end is
  // covered too.
  const int w = 41, h = 9;
  // Factors in percent, three per output channel. In the third case red becomes 1.2 R - 0.15 G -
  // 0.05 B. The three factors of a channel add up to 100, so grey input would stay grey.
  const std::array<double, 9> cases[] = {
      {100, 0, 0, 0, 100, 0, 0, 0, 100},
      {0, 100, 0, 100, 0, 0, 0, 0, 100},
      {120, -15, -5, -10, 115, -5, 2.5, -30, 127.5},
      {33.3, 33.3, 33.4, 50, 25, 25, -100, 0, 200},
  };
  for (const auto &m : cases)
    for (bool plain : {true, false}) {
      SCOPED_TRACE(plain ? "plain" : "sse");
      ForcePlainPaths(plain);
      // Filled again for each run; results left in slot 2 by the run before would hide one that
      // writes nothing.
      MakePair(w, h);
      ASSERT_TRUE(ApplyColorCorrection(1, 2, m));
      // One pixel per row in a single column, so at(i) takes the same running index as the planes.
      // Planes count from 1 and OpenCV's channels from 0, hence c + 1.
      cv::Mat src(h * w, 1, CV_32FC3), dst;
      for (int i = 0; i < w * h; ++i)
        for (int c = 0; c < 3; ++c)
          src.at<cv::Vec3f>(i)[c] = SlotImage[1].Planes[static_cast<std::size_t>(c + 1)][static_cast<std::size_t>(i)];
      cv::Matx33f k;
      for (int i = 0; i < 9; ++i)
        k.val[i] = static_cast<float>(m[static_cast<std::size_t>(i)] / 100.0);
      cv::transform(src, dst, k);
      for (int i = 0; i < w * h; ++i)
        for (int c = 0; c < 3; ++c) {
          const float e = dst.at<cv::Vec3f>(i)[c];
          // Relative plus absolute tolerance: about 0.5 at 50000, about 0.001 near zero, where
          // negative factors can cancel the sum.
          ASSERT_NEAR(SlotImage[2].Planes[static_cast<std::size_t>(c + 1)][static_cast<std::size_t>(i)], e,
                      1e-5 * std::max(1.0f, std::fabs(e)) + 1e-3)
              << "pixel " << i << " channel " << c;
        }
    }
}

TEST_F(ColorCorrection, IdentitySwapNegativeAndNoData) {
  MakePair(5, 2);
  // Blue alone is missing at pixel 3, yet all three channels of the result pixel must stay
  // untouched, since any output may need blue.
  SlotImage[1].Planes[3][3] = NoData;
  // A copy, because the in-place run further down overwrites slot 1.
  const FIT src = SlotImage[1];
  ASSERT_TRUE(ApplyColorCorrection(1, 2)); // the settings start as the identity
  for (int p = 1; p <= 3; ++p)
    for (std::size_t i = 0; i < 10; ++i)
      if (i != 3) {
        EXPECT_EQ(SlotImage[2].Planes[static_cast<std::size_t>(p)][i], src.Planes[static_cast<std::size_t>(p)][i]);
      }
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(SlotImage[2].Planes[static_cast<std::size_t>(p)][3], -7.0f); // left as the result had it

  ColourMatrixSettings.Texts = {"0", "100", "0", "100", "0", "0", "0", "0", "100"};
  ASSERT_TRUE(ApplyColorCorrection(1, 2));
  // Red now holds the old green and green the old red; the third row still passes blue through.
  EXPECT_EQ(SlotImage[2].Planes[1][0], src.Planes[2][0]);
  EXPECT_EQ(SlotImage[2].Planes[2][0], src.Planes[1][0]);

  ColourMatrixSettings.Texts = {"-100", "0", "0", "0", "100", "0", "0", "0", "100"};
  ASSERT_TRUE(ApplyColorCorrection(1, 1)); // in place
  EXPECT_EQ(SlotImage[1].Planes[1][0], -src.Planes[1][0]);

  // A grey or mismatched destination: nothing happens.
  MakeImage(3, 5, 2, 1, [](int, int, int) { return 1.0f; });
  // Same size as slot 1 but a single plane.
  EXPECT_FALSE(ApplyColorCorrection(1, 3));
  // Three planes this time, but 4 x 2 against 5 x 2, so the size alone is the reason to refuse.
  MakeImage(4, 4, 2, 3, [](int, int, int) { return 1.0f; });
  EXPECT_FALSE(ApplyColorCorrection(1, 4));
  EXPECT_EQ(SlotImage[4].Planes[1][0], 1.0f);
}

TEST_F(ColorCorrection, QnfFilesRoundTripByteExact) {
  const std::string names[] = {"plain.qnf", "mit Leer zeichen [1] Größe.qnf", "日本.qnf"};
  // The settings are kept as text, so forms such as "1e-05" must come back as written and not as a
  // reformatted number.
  ColourMatrixSettings.Texts = {"112.5", "-7", "0", "0.25", "100", "-3.125", "1e-05", "0", "95"};
  const TColourMatrixSettings written = ColourMatrixSettings;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    ColourMatrixSettings = written;
    ASSERT_TRUE(SaveColorCorrection(path));
    const Bytes bytes = ReadFile(path);
    EXPECT_EQ(bytes, AsBytes("112.5\r\n-7\r\n0\r\n0.25\r\n100\r\n-3.125\r\n1e-05\r\n0\r\n95\r\n"));
    // Without this reset the texts would still be in memory and a load that does nothing would
    // pass.
    ColourMatrixSettings = TColourMatrixSettings{};
    ASSERT_TRUE(LoadColorCorrection(path));
    EXPECT_EQ(ColourMatrixSettings.Texts, written.Texts);
    ASSERT_TRUE(SaveColorCorrection(path));
    EXPECT_EQ(ReadFile(path), bytes);
  }
  EXPECT_TRUE(messages.empty());
  // Lines ended by LF alone and a "," separator are read too.
  WriteFile(dir / "lf.qnf", AsBytes("100\n0\n0\n0\n100\n0\n0\n0\n12,5\n"));
  // Loading keeps the texts; Values turns them into numbers, and there "12,5" must come out as
  // 12.5.
  ASSERT_TRUE(LoadColorCorrection((dir / "lf.qnf").string()));
  std::array<double, 9> v{};
  ASSERT_TRUE(ColourMatrixSettings.Values(v));
  EXPECT_EQ(v[8], 12.5);
}

TEST_F(ColorCorrection, BadFilesChangeNothing) {
  struct Case {
    const char *Name;
    std::string Bytes;
    bool Message;
  };
  // A missing file fails silently; content that cannot be used fails with one message. The
  // "binary" text needs its explicit length because its first byte is zero and would end a C
  // string.
  const Case cases[] = {
      {"missing", "", false},
      {"empty", "", true},
      {"short", "100\r\n0\r\n0\r\n0\r\n100\r\n", true},
      {"word", "100\r\n0\r\n0\r\nabc\r\n100\r\n0\r\n0\r\n0\r\n100\r\n", true},
      {"blank line", "100\r\n0\r\n0\r\n\r\n100\r\n0\r\n0\r\n0\r\n100\r\n", true},
      {"not finite", "100\r\n0\r\n0\r\n0\r\nnan\r\n0\r\n0\r\n0\r\n100\r\n", true},
      {"infinite", "100\r\n0\r\n0\r\n0\r\n100\r\n-inf\r\n0\r\n0\r\n100\r\n", true},
      // 1e40 % overflows the float factor: every red pixel would be infinite.
      {"beyond float", "1e40\r\n0\r\n0\r\n0\r\n100\r\n0\r\n0\r\n0\r\n100\r\n", true},
      {"beyond the dialog's range", "100\r\n0\r\n0\r\n0\r\n100\r\n0\r\n0\r\n-1000000.5\r\n100\r\n", true},
      {"huge", std::string(100000, '1'), true},
      {"binary", std::string("\x00\x01\x02\xff", 4), true},
  };
  // Differs from the identity in all nine fields, so a fall back to the defaults shows up as well
  // as a partly loaded file.
  const TColourMatrixSettings custom{{"90", "5", "5", "5", "90", "5", "5", "5", "90"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    messages.clear();
    ColourMatrixSettings = custom;
    const std::string path = (dir / (std::string(c.Name) + ".qnf")).string();
    if (std::string(c.Name) != "missing")
      WriteFile(path, AsBytes(c.Bytes));
    EXPECT_FALSE(LoadColorCorrection(path));
    EXPECT_EQ(ColourMatrixSettings.Texts, custom.Texts);
    ASSERT_EQ(messages.size(), c.Message ? 1u : 0u);
    if (c.Message) {
      EXPECT_NE(messages[0].find(path), std::string::npos);
    }
  }
  // The field's limits themselves load.
  messages.clear();
  const std::string edge = (dir / "edge.qnf").string();
  // Both ends of the range are included: 1000000 and -1e6 load, while -1000000.5 above is refused.
  WriteFile(edge, AsBytes("1000000\r\n0\r\n0\r\n0\r\n100\r\n0\r\n0\r\n0\r\n-1e6\r\n"));
  EXPECT_TRUE(LoadColorCorrection(edge));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(ColourMatrixSettings.Texts[8], "-1e6");
  // A directory as target: the write fails with a message, the old settings stay.
  messages.clear();
  EXPECT_FALSE(SaveColorCorrection(dir.string()));
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(ColorCorrection, HistoryRowsUseSixSignificantDigits) {
  // 87.123456 is rounded to 87.1235 and 1/3 to 0.333333, while whole numbers carry no trailing
  // zeros.
  const auto rows = ColourCorrectionHistoryRows({100, 0, 0, 12.5, 87.123456, -3, 1.0 / 3, 0, 100});
  EXPECT_EQ(rows[0], "Rot: 100 0 0");
  EXPECT_EQ(rows[1], "Grün: 12.5 87.1235 -3");
  EXPECT_EQ(rows[2], "Blau: 0.333333 0 100");
}

} // namespace
} // namespace quenlith
