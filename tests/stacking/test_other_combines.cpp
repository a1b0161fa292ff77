// Binning without the brightest pixel (the block rules, odd sizes), the exposure
// combination (gain bounds, a fainter copy, small ranges whose bins would pass 255, no-data
// pixels kept), the Bayer flat normalisation against numpy's class means, and the bias
// images (binning count, smoothness, the Bayer colours kept apart, colour images refused).
#include "core/NoData.h"
#include "core/Slots.h"
#include "stacking/OtherCombines.h"
#include "support/run_program.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

class OtherCombinesTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override { ResetAllSlots(); }
};

// Reads the plane directly, so a no-data pixel comes back as NoData. Planes count from 1, and
// nothing checks the slot or the position: the caller must stay inside an existing image.
float At(int slot, int x, int y, int plane = 1) {
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  return img.Planes[static_cast<size_t>(plane)]
                   [static_cast<size_t>(y) * static_cast<size_t>(img.Width) + static_cast<size_t>(x)];
}

} // namespace

TEST_F(OtherCombinesTest, BinningDropsTheLargestOfThreeOrFourAndAveragesOneOrTwo) {
  struct Case {
    const char *name;
    float block[4];
    float expected;
  };
  // Only valid pixels count. With three or four of them the largest is left out: 10, 20, 30 give
  // (10 + 20) / 2 = 15, not 20. With two, both stay: 10 and 20 give 15 as well.
  const Case cases[] = {{"hot pixel dropped", {10, 10, 10, 1000}, 10},
                        {"two valid", {10, NoData, NoData, 20}, 15},
                        {"three valid", {10, 20, 30, NoData}, 15},
                        {"one valid", {NoData, 7, NoData, NoData}, 7}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    // The block under test fills the left two columns. The right block is a constant 5, so a value
    // leaking in from the neighbour would show in the second output pixel.
    MakeImage(1, 4, 2, 1, [&](int x, int y, int) { return x < 2 ? c.block[y * 2 + x] : 5.0f; });
    ASSERT_TRUE(Bin2x2WithoutMax(1, 2));
    ASSERT_EQ(SlotImage[2].Width, 2);
    ASSERT_EQ(SlotImage[2].Height, 1);
    EXPECT_FLOAT_EQ(At(2, 0, 0), c.expected);
    EXPECT_FLOAT_EQ(At(2, 1, 0), 5.0f);
  }
}

TEST_F(OtherCombinesTest, BinningOddSizesReadsOnlyExistingPixels) {
  for (const auto &[w, h] : {std::pair{5, 3}, std::pair{7, 7}, std::pair{1, 1}, std::pair{3, 1}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    ResetAllSlots();
    // Each value encodes its place: with at most 7 columns and 7 rows, x + 10 * y + 100 * p is
    // different for every pixel and plane, so a read from the wrong place changes the mean.
    MakeImage(1, w, h, 3, [](int x, int y, int p) { return static_cast<float>(x + 10 * y + 100 * p); });
    ASSERT_TRUE(Bin2x2WithoutMax(1, 2));
    const FIT &out = SlotImage[2];
    ASSERT_GE(out.Width, 1);
    ASSERT_GE(out.Height, 1);
    // The upper limit allows a last, incomplete block to be kept, 5 x 3 giving at most 3 x 2. The
    // test accepts a smaller output too, as long as one pixel is left.
    ASSERT_LE(out.Width, (w + 1) / 2);
    ASSERT_LE(out.Height, (h + 1) / 2);
    for (int p = 1; p <= 3; ++p)
      for (int y = 0; y < out.Height; ++y)
        for (int x = 0; x < out.Width; ++x) {
          std::vector<float> v;
          for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i)
              if (2 * x + i < w && 2 * y + j < h)
                v.push_back(At(1, 2 * x + i, 2 * y + j, p));
          double sum = 0;
          for (float f : v)
            sum += f;
          // No pixel is missing here, so a block has four values, or two or one at an odd edge.
          // The first block of plane 1 holds 100, 101, 110, 111: (422 - 111) / 3 = 103.67.
          const double expected = v.size() >= 3 ? (sum - *std::max_element(v.begin(), v.end())) / (v.size() - 1)
                                                : sum / static_cast<double>(v.size());
          EXPECT_FLOAT_EQ(At(2, x, y, p), static_cast<float>(expected)) << x << "," << y;
        }
  }
  // Source and target must be different slots, and the source must hold an image; nothing was put
  // into slot 9.
  EXPECT_FALSE(Bin2x2WithoutMax(1, 1));
  EXPECT_FALSE(Bin2x2WithoutMax(9, 2));
}

TEST_F(OtherCombinesTest, ExposureCombinationFindsTheGainOfAFainterCopyWithinItsBounds) {
  // R, the brighter exposure, clips at 2500; B has half its brightness: no role swap, a
  // gain of about 2, and the result in R's units, the clipped part taken from B.
  const auto scene = [](int x, int y) { return static_cast<float>((x * 37 + y * 53) % 4001); };
  MakeImage(1, 120, 90, 1, [&](int x, int y, int) { return std::min(scene(x, y), 2500.0f); });
  MakeImage(2, 120, 90, 1, [&](int x, int y, int) { return scene(x, y) * 0.5f; });
  TExposureTerms terms;
  // The result replaces the image in slot 1. Where the scene is 3000, R holds 2500 and B 1500, and
  // 1500 times the gain of 2 brings back 3000.
  ASSERT_TRUE(CombineExposures(1, 2, &terms));
  EXPECT_FALSE(terms.Swapped);
  EXPECT_NEAR(terms.Gain, 2.0, 0.05);
  for (int y = 0; y < 90; y += 7)
    for (int x = 0; x < 120; x += 9)
      EXPECT_NEAR(At(1, x, y), scene(x, y), 0.01 * 4000) << x << "," << y;

  // The other way round the roles swap; the gain stays within 1..50.
  MakeImage(1, 120, 90, 1, [&](int x, int y, int) { return scene(x, y) * 0.5f; });
  // Both images are made anew, as the first combination has overwritten slot 1. Now the clipped,
  // brighter exposure is in the second slot.
  MakeImage(2, 120, 90, 1, [&](int x, int y, int) { return std::min(scene(x, y), 2500.0f); });
  ASSERT_TRUE(CombineExposures(1, 2, &terms));
  EXPECT_TRUE(terms.Swapped);
  EXPECT_GE(terms.Gain, 1.0);
  EXPECT_LE(terms.Gain, 50.0);
}

TEST_F(OtherCombinesTest, ExposureCombinationOfSmallRangesKeepsItsBinsInsideTheTables) {
  // Ranges below 51 would put the maximum into bin 256.
  for (float range : {10.0f, 50.0f, 0.05f}) {
    SCOPED_TRACE(range);
    ResetAllSlots();
    // The remainder runs from 0 to 10, so the maximum is the range itself and the brightest pixels
    // fall into the last bin that is used.
    MakeImage(1, 40, 30, 3, [&](int x, int y, int p) { return range * static_cast<float>((x + y + p) % 11) / 10; });
    MakeImage(2, 40, 30, 3,
              [&](int x, int y, int p) { return x == 3 && y == 4 ? NoData : range * ((x + y + p) % 11) / 20; });
    // Has to be read before the combination, which overwrites slot 1. Here (3 + 4 + 2) % 11 = 9,
    // so the value is 0.9 times the range.
    const float kept = At(1, 3, 4, 2);
    TExposureTerms terms;
    ASSERT_TRUE(CombineExposures(1, 2, &terms));
    EXPECT_GE(terms.Gain, 1.0);
    EXPECT_LE(terms.Gain, 50.0);
    EXPECT_FLOAT_EQ(At(1, 3, 4, 2), kept); // no-data in B: R keeps its value
    for (float v : SlotImage[1].Planes[1])
      EXPECT_TRUE(std::isfinite(v));
  }
  MakeImage(3, 4, 4, 1, [](int, int, int) { return 1.0f; });
  EXPECT_FALSE(CombineExposures(3, 3));
  EXPECT_FALSE(CombineExposures(3, 9));
}

TEST_F(OtherCombinesTest, BayerFlatNormalisationMatchesNumpysClassMeans) {
  // Green phase 0 (greens at x + y even), red on even rows at half the green level.
  const int w = 40, h = 30;
  // The base runs from 1000 to 1049. Levels of 0.5 on even rows and 0.8 on odd rows should give
  // factors near 2 and 1.25, with green staying at 1.
  MakeImage(1, w, h, 1, [](int x, int y, int) {
    const float base = 1000.0f + static_cast<float>((x * 7 + y * 3) % 50);
    if ((x + y) % 2 == 0)
      return base;
    return y % 2 == 0 ? base * 0.5f : base * 0.8f;
  });
  // Index 5 is the pixel (5, 0), which belongs to the red class. It must be left out of the class
  // mean and still be NoData in the result. Setting it before CopySlot puts the hole into both
  // slots.
  SlotImage[1].Planes[1][5] = NoData;
  ASSERT_TRUE(CopySlot(1, 2));
  std::array<double, 3> factors{};
  ASSERT_TRUE(NormalizeBayerFlat(1, 2, &factors));
  // The process id in the name keeps test runs at the same time out of each other's files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bayerflat" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string src = (dir / "in.raw").string();
  {
    // The stream lives in its own block so that it is closed, and its buffer written, before
    // Python reads the file.
    std::ofstream out(src, std::ios::binary);
    out.write(reinterpret_cast<const char *>(SlotImage[1].Planes[1].data()), static_cast<std::streamsize>(w * h * 4));
  }
  // The file holds bare 32-bit floats without a header, so width and height come as arguments;
  // reshape wants the height first. The means are taken in double precision, which the relative
  // tolerance of 1e-9 needs.
  const std::string script = R"(
import sys, numpy as np
v = np.fromfile(sys.argv[1], dtype=np.float32).reshape(int(sys.argv[3]), int(sys.argv[2])).astype(np.float64)
y, x = np.indices(v.shape)
ok = v > -1e9
green = ((x + y) % 2 == 0) & ok
even = ((x + y) % 2 == 1) & (y % 2 == 0) & ok
odd = ((x + y) % 2 == 1) & (y % 2 == 1) & ok
g = v[green].mean()
print(1.0, g / v[even].mean(), g / v[odd].mean())
)";
  const std::string text = testing_support::ProgramOutput(
      {"/usr/bin/python3", "-c", script, src, std::to_string(w), std::to_string(h)}, (dir / "o.txt").string());
  std::filesystem::remove_all(dir);
  std::istringstream in(text);
  double expected[3] = {};
  in >> expected[0] >> expected[1] >> expected[2];
  // Fails if Python did not print three numbers, so that missing output is not compared as zeros.
  ASSERT_TRUE(in);
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(factors[static_cast<size_t>(c)], expected[c], 1e-9 * expected[c]) << c;
  EXPECT_NEAR(factors[1], 2.0, 0.01);        // red at half the green level is doubled
  EXPECT_FLOAT_EQ(At(2, 0, 0), At(1, 0, 0)); // greens unchanged
  EXPECT_NEAR(At(2, 1, 0), At(1, 1, 0) * factors[1], 1e-3);
  EXPECT_EQ(At(2, 5, 0), NoData);
  // Colour images are refused.
  MakeImage(3, 6, 4, 3, [](int, int, int) { return 1.0f; });
  // The target is an exact copy of the source, so the refusal is not caused by a target that does
  // not match.
  ASSERT_TRUE(CopySlot(3, 4));
  EXPECT_FALSE(NormalizeBayerFlat(3, 4));
}

TEST_F(OtherCombinesTest, BiasImageIsBinnedFilteredAndBroughtBackToTheDarksSize) {
  // 1000 x 700 dark: binned once (to 500 x 350), then back; a smooth gradient plus noise
  // and a few hot pixels.
  const int w = 1000, h = 700;
  // The generator's state is captured by reference and moves on with each pixel, so the noise
  // depends on the order in which MakeImage visits them. The checks rely only on its range.
  std::uint32_t state = 7;
  MakeImage(1, w, h, 1, [&](int x, int y, int) {
    state = state * 1664525u + 1013904223u;
    // The top byte, 0 to 255, divided by 25.6 and lowered by 5 gives noise from -5 to just under
    // 5. Hot pixels add 5000 at about one pixel in 997.
    const float noise = static_cast<float>(state >> 24) / 25.6f - 5.0f;
    const float hot = (x * 31 + y * 17) % 997 == 0 ? 5000.0f : 0.0f;
    return 500.0f + 0.05f * static_cast<float>(x) + noise + hot;
  });
  ASSERT_TRUE(CopySlot(1, 2));
  // Starts at -1, so a count that was never written cannot pass for a result.
  int binnings = -1;
  ASSERT_TRUE(MakeBiasImage(1, 2, &binnings));
  EXPECT_EQ(binnings, 1);
  ASSERT_EQ(SlotImage[2].Width, w);
  ASSERT_EQ(SlotImage[2].Height, h);
  EXPECT_EQ(CountImages(), 2); // scratch and filter helpers are gone
  // Smooth: close to the gradient, the hot pixels gone.
  double worst = 0;
  // A border of 20 pixels is left out. Inside it the limit of 3 lies below the noise of up to 5,
  // so a result that was not smoothed fails.
  for (int y = 20; y < h - 20; y += 13)
    for (int x = 20; x < w - 20; x += 11)
      worst = std::max(worst, std::fabs(At(2, x, y) - (500.0 + 0.05 * x)));
  EXPECT_LT(worst, 3.0);
}

TEST_F(OtherCombinesTest, BayerBiasKeepsTheColoursApartAndRefusesColourImages) {
  // Each colour has its own level; the bias keeps them.
  const int w = 240, h = 160;
  // The added pattern runs from 0 to 4 with a mean of about 2, hence level + 2 below. Neighbouring
  // levels are at least 100 apart: 5 % of another colour would move a pixel by 5 or more, beyond
  // the tolerance of 3.
  MakeImage(1, w, h, 1, [](int x, int y, int) {
    const float level = (x + y) % 2 == 0 ? 300.0f : (y % 2 == 0 ? 200.0f : 100.0f);
    return level + static_cast<float>((x * 13 + y * 7) % 5);
  });
  ASSERT_TRUE(CopySlot(1, 2));
  ASSERT_TRUE(MakeBayerBiasImage(1, 2));
  // The odd steps of 5 and 3 change the parity of row and column each time, so the samples reach
  // all three colours.
  for (int y = 8; y < h - 8; y += 5)
    for (int x = 8; x < w - 8; x += 3) {
      const float level = (x + y) % 2 == 0 ? 300.0f : (y % 2 == 0 ? 200.0f : 100.0f);
      EXPECT_NEAR(At(2, x, y), level + 2.0f, 3.0f) << x << "," << y;
    }
  EXPECT_EQ(CountImages(), 2);
  MakeImage(3, 20, 20, 3, [](int, int, int) { return 1.0f; });
  ASSERT_TRUE(CopySlot(3, 4));
  EXPECT_FALSE(MakeBayerBiasImage(3, 4));
}

TEST_F(OtherCombinesTest, OddInputsEndWithoutFaultAndLeaveTheSourcesAlone) {
  // Other sizes, 1 x 1 and images without data.
  MakeImage(1, 9, 7, 3, [](int x, int y, int p) { return static_cast<float>(x + y + p); });
  MakeImage(2, 13, 4, 1, [](int x, int y, int) { return static_cast<float>(2 * x + y); });
  MakeImage(3, 1, 1, 1, [](int, int, int) { return 5.0f; });
  MakeImage(4, 6, 5, 1, [](int, int, int) { return NoData; });
  // These copies are taken before the first call, to show later that the source images were not
  // written to.
  const FIT second = SlotImage[2], tiny = SlotImage[3], empty = SlotImage[4];
  TExposureTerms terms;
  // The three calls build on each other: slot 1 holds the result of one and is the input of the
  // next. The partners are an image of another size, a single pixel and an image with no data at
  // all.
  EXPECT_TRUE(CombineExposures(1, 2, &terms));
  EXPECT_TRUE(CombineExposures(1, 3, &terms));
  EXPECT_TRUE(CombineExposures(1, 4, &terms));
  EXPECT_GE(terms.Gain, 1.0);
  for (float v : SlotImage[1].Planes[1])
    EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(SlotImage[2].Planes, second.Planes);
  EXPECT_EQ(SlotImage[3].Planes, tiny.Planes);
  // Four missing pixels must give NoData and still count as success; a mean over no values would
  // divide by zero.
  EXPECT_TRUE(Bin2x2WithoutMax(4, 5));
  for (float v : SlotImage[5].Planes[1])
    EXPECT_FALSE(IsValid(v));
  EXPECT_EQ(SlotImage[4].Planes, empty.Planes);
  ASSERT_TRUE(CopySlot(4, 6));
  // A flat without a valid pixel has no class means, yet the call succeeds and leaves the target
  // as it was.
  EXPECT_TRUE(NormalizeBayerFlat(4, 6));
  EXPECT_EQ(SlotImage[6].Planes, empty.Planes);
  ASSERT_TRUE(CopySlot(3, 7));
  EXPECT_FALSE(MakeBayerBiasImage(3, 7)); // no 2 x 2 block
}
