// The double-size and "Bayer spezial" accumulation: the drop kernel's weights, the target
// geometry, adding registered frames, the normalisation with its guided filling, the gain in
// resolution over enlarging one frame, and the same sums on any number of workers.
#include "batch/Drizzle.h"
#include "batch/StackFiles.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "measure/MosaicPattern.h"
#include "measure/RegistrationTransforms.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace quenlith {
namespace {

using testing_support::MakeImage;

// Slot that holds the frame being stacked. Tests refill it between adds, since the sums gather in
// the separate slot named by SwarpSlot.
constexpr int Frame = 3;

// Stacking works through globals (target slot, marks, transform, warp grid, colour factors), so
// each test starts and ends by putting them back to neutral values.
class DrizzleTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    Reset();
  }
  void TearDown() override {
    // Release has to come before Reset, which sets SwarpSlot to -1 and so forgets which slot holds
    // the target.
    ReleaseSwarpTarget();
    Reset();
    // Keeps the fixed counts of 1, 3 or 4 workers set by some tests from leaking into later ones.
    SetParallelWorkerCount(0);
    ResetAllSlots();
  }
  static void Reset() {
    SwarpSlot = -1;
    BatchMarkCount = 0;
    RegistrationPoints = {};
    CometOffset = {};
    MarkTransform = {};
    WarpGrid.clear();
    WarpGridWidth = WarpGridHeight = 0;
    InShiftList = false;
    // Neutral factors: red and blue pass through unscaled.
    DemosaicFactorTexts = {"1", "1"};
    // RGGB
    MosaicPattern = {{{0, 1}, {1, 2}, {-1, -1}, {-1, -1}}};
    RowMode = 1;
  }
  // Registers the frame by a single mark, which gives a pure shift: a positive dx says the frame
  // shows its content dx pixels further right than the first frame. The position (50, 40) is
  // arbitrary and may lie outside a small frame, as only the difference between A and B counts.
  static void OneMark(float dx, float dy) {
    BatchMarkCount = 1;
    RegistrationPoints.P1A = {50, 40};
    RegistrationPoints.P1B = {50 + dx, 40 + dy};
  }
};

TEST_F(DrizzleTest, DropKernelWeights) {
  const float plane[] = {1, 2, 3, 4, 5, 6, 7, 8, 9}; // 3 x 3
  // Receives the weight of each call. The returned value is the weighted sum, not the mean, so
  // value / w gives the brightness.
  float w = 0;
  // On a pixel: that pixel with weight 1.
  EXPECT_EQ(DrizzleSampleAt(plane, 3, 3, 1.0, 1.0, w), 5.0f);
  EXPECT_EQ(w, 1.0f);
  // Halfway in both axes: four pixels of 1/36 each (the factor is the decimal 1.6666667).
  const double nearW = 1 - 1.6666667 * 0.5, farW = 1.6666667 * 0.1;
  // At fraction 0.5 each axis gives 1 - 1.6666667 * 0.5 = 1/6 to the near pixel and 1.6666667 *
  // (0.5 - 0.4) = 1/6 to the far one. An axis sums to 1/3, both together to 1/9 = 4/36.
  float v = DrizzleSampleAt(plane, 3, 3, 0.5, 0.5, w);
  EXPECT_FLOAT_EQ(w, static_cast<float>((nearW + farW) * (nearW + farW)));
  EXPECT_NEAR(w, 4.0 / 36.0, 1e-6);
  EXPECT_NEAR(v, (1 + 2 + 4 + 5) / 36.0, 1e-5);
  // Fraction 0.3: only the near pixel; 0.7: only the far one.
  v = DrizzleSampleAt(plane, 3, 3, 0.3, 0.0, w);
  // 1 - 1.6666667 * 0.3 = 0.5 for the near pixel; the far one gets nothing because 0.3 is below
  // the 0.4 at which its share begins. Fraction 0.7 mirrors this.
  EXPECT_FLOAT_EQ(w, static_cast<float>(1 - 1.6666667 * 0.3));
  EXPECT_FLOAT_EQ(v, w * 1.0f);
  v = DrizzleSampleAt(plane, 3, 3, 0.7, 0.0, w);
  EXPECT_FLOAT_EQ(w, static_cast<float>(1.6666667 * 0.3));
  EXPECT_FLOAT_EQ(v, w * 2.0f);
  // Two of the four no-data: the weight counts the valid two.
  const float holes[] = {1, NoData, 4, NoData};
  // The valid pixels are 1 and 4 at 1/36 each, so the sum is 5/36 and the weight 2/36, and
  // dividing them still gives the true mean of 2.5.
  v = DrizzleSampleAt(holes, 2, 2, 0.5, 0.5, w);
  EXPECT_NEAR(w, 2.0 / 36.0, 1e-6);
  EXPECT_NEAR(v, 5.0 / 36.0, 1e-5);
  // Nothing valid, or outside: no data and weight 0.
  const float none[] = {NoData, NoData, NoData, NoData};
  EXPECT_EQ(DrizzleSampleAt(none, 2, 2, 0.5, 0.5, w), NoData);
  EXPECT_EQ(w, 0.0f);
  EXPECT_EQ(DrizzleSampleAt(plane, 3, 3, -0.5, 1, w), NoData);
  EXPECT_EQ(DrizzleSampleAt(plane, 3, 3, 3.0, 1, w), NoData);
  // The slot form leaves the weight in DrizzleWeight.
  MakeImage(Frame, 3, 3, 1, [](int x, int y, int) { return static_cast<float>(1 + x + 3 * y); });
  // The last pixel of the frame, 1 + 2 + 3 * 2 = 9: it must count fully although it has no right
  // or lower neighbour.
  EXPECT_EQ(DrizzleSample(Frame, 1, 2.0, 2.0), 9.0f);
  EXPECT_EQ(DrizzleWeight, 1.0f);
}

TEST_F(DrizzleTest, DoubleSizeTargetOfTheFirstFrame) {
  MakeImage(Frame, 100, 80, 1, [](int x, int y, int) { return static_cast<float>(x + 1000 * y); });
  CreateSwarpTarget(Frame);
  ASSERT_GT(SwarpSlot, 0);
  EXPECT_NE(SwarpSlot, Frame);
  const FIT &t = SlotImage[static_cast<std::size_t>(SwarpSlot)];
  // 2 * 100 - 1 and 2 * 80 - 1: target pixel k lies at frame position k / 2, so the last one, 198,
  // falls exactly on frame pixel 99.
  EXPECT_EQ(t.Width, 199);
  EXPECT_EQ(t.Height, 159);
  ASSERT_EQ(AccumWeights[1].size(), 199u * 159u);
  // Even pixels hold the frame pixel with weight 1; odd ones 1/3 or 1/9 of weight.
  const auto at = [&](int k, int j) { return static_cast<std::size_t>(j) * 199 + static_cast<std::size_t>(k); };
  // Target (10, 20) is frame pixel (5, 10), whose value is 5 + 1000 * 10.
  EXPECT_EQ(t.Planes[1][at(10, 20)], 5.0f + 10000.0f);
  EXPECT_EQ(AccumWeights[1][at(10, 20)], 1.0f);
  EXPECT_NEAR(AccumWeights[1][at(11, 20)], 1.0 / 3, 1e-6);
  EXPECT_NEAR(AccumWeights[1][at(11, 21)], 1.0 / 9, 1e-6);
  // Until NormalizeSwarp runs, the plane holds weighted sums, so the test divides by the weight
  // itself. Column 11 lies at x = 5.5, midway between 5 and 6.
  EXPECT_NEAR(t.Planes[1][at(11, 20)] / AccumWeights[1][at(11, 20)], 5.5 + 10000, 1e-2);
  NormalizeSwarp();
  EXPECT_TRUE(AccumWeights[1].empty());
  // Now the plane holds finished values: (11, 21) is frame position (5.5, 10.5), hence 5.5 + 1000
  // * 10.5.
  EXPECT_NEAR(t.Planes[1][at(11, 21)], 5.5 + 10500, 1.0);
  EXPECT_NEAR(t.Planes[1][at(0, 0)], 0.0, 1e-3);
}

TEST_F(DrizzleTest, AddingShiftedFramesFillsTheHalfPixelGrid) {
  // A star on a flat sky (so both frames have the same 30 % level); the second frame shows it
  // half a pixel further right and fills the odd columns with weight 1 where the first frame
  // left only 1/3.
  const auto star = [](double x, double y) {
    return static_cast<float>(100 + 500 * std::exp(-((x - 20) * (x - 20) + (y - 15) * (y - 15)) / 32.0));
  };
  MakeImage(Frame, 40, 30, 1, [&](int x, int y, int) { return star(x, y); });
  CreateSwarpTarget(Frame);
  MakeImage(Frame, 40, 30, 1, [&](int x, int y, int) { return star(x - 0.5, y); });
  OneMark(0.5f, 0);
  AddSwarpFrame(Frame);
  const FIT &t = SlotImage[static_cast<std::size_t>(SwarpSlot)];
  // Target (21, 20) is position (10.5, 10). The first frame reaches it halfway between two pixels,
  // for 1/3; in the second it moves by 0.5 onto whole pixel 11, for 1.
  const std::size_t i = static_cast<std::size_t>(20) * t.Width + 21;
  EXPECT_NEAR(AccumWeights[1][i], 1.0 / 3 + 1.0, 1e-5);
  NormalizeSwarp();
  double worst = 0;
  // Even rows only, where y falls on whole pixels in both frames. In every column one frame then
  // gives the exact value with weight 1 and the other a mean of two neighbours with weight 1/3, so
  // only a quarter of the result is smoothed.
  for (int j = 14; j < 46; j += 2)
    for (int k = 25; k < 56; ++k)
      worst = std::max(worst, std::fabs(static_cast<double>(t.Planes[1][static_cast<std::size_t>(j) * t.Width + k]) -
                                        star(k * 0.5, j * 0.5)));
  EXPECT_LT(worst, 3.0);
}

// Covers both the two-mark path and the multipoint path with a warp grid, whose pulls vary from
// cell to cell so that a mixed-up cell would show.
TEST_F(DrizzleTest, AddingIsTheSameOnAnyNumberOfWorkers) {
  const auto pattern = [](int x, int y, int p) { return static_cast<float>(std::sin(x * 0.7 + p) * 50 + y); };
  std::vector<std::vector<float>> runs;
  for (int workers : {1, 4}) {
    SetParallelWorkerCount(workers);
    MakeImage(Frame, 33, 21, 3, pattern);
    CreateSwarpTarget(Frame);
    BatchMarkCount = 2;
    RegistrationPoints.P1A = {5, 5};
    RegistrationPoints.P2A = {25, 15};
    RegistrationPoints.P1B = {5.3f, 4.8f};
    RegistrationPoints.P2B = {25.1f, 15.4f};
    AddSwarpFrame(Frame);
    // Multipoint with a warp grid.
    BatchMarkCount = 3;
    MarkTransform = {0.2, -0.1, 0.999, 0.01};
    WarpGridWidth = 33 / 4 + 2;
    WarpGridHeight = 21 / 4 + 2;
    WarpGrid.assign(static_cast<std::size_t>(WarpGridWidth * WarpGridHeight), {});
    for (std::size_t c = 0; c < WarpGrid.size(); ++c)
      WarpGrid[c] = {0.01f * static_cast<float>(c % 7), -0.02f * static_cast<float>(c % 5)};
    AddSwarpFrame(Frame);
    // Copied before the target is released, and before normalisation, so the raw sums and weights
    // themselves are compared.
    std::vector<float> all = SlotImage[static_cast<std::size_t>(SwarpSlot)].Planes[2];
    all.insert(all.end(), AccumWeights[3].begin(), AccumWeights[3].end());
    runs.push_back(all);
    ReleaseSwarpTarget();
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  // Compares bits, not values within a tolerance: splitting the rows among workers must not change
  // even the rounding.
  EXPECT_EQ(std::memcmp(runs[0].data(), runs[1].data(), runs[0].size() * sizeof(float)), 0);
}

// Two marks on the same spot leave a baseline of length zero, from which neither rotation nor
// scale can be derived; a plain division by that length would spread NaN through the sums.
TEST_F(DrizzleTest, CoincidentMarksStayFinite) {
  MakeImage(Frame, 20, 16, 1, [](int x, int, int) { return static_cast<float>(x); });
  CreateSwarpTarget(Frame);
  BatchMarkCount = 2;
  RegistrationPoints.P1A = RegistrationPoints.P2A = {8, 8};
  RegistrationPoints.P1B = RegistrationPoints.P2B = {8.2f, 8};
  AddSwarpFrame(Frame);
  for (float v : SlotImage[static_cast<std::size_t>(SwarpSlot)].Planes[1])
    EXPECT_FALSE(std::isnan(v));
  ReleaseSwarpTarget();
  ASSERT_TRUE(CreateBayerTarget(Frame));
  // The points go in as both A marks, then both B marks.
  AddBayerFrame(Frame, 2, {8, 8}, {8, 8}, {8.2f, 8}, {8.2f, 8});
  for (int p = 1; p <= 3; ++p)
    for (float w : AccumWeights[static_cast<std::size_t>(p)])
      EXPECT_TRUE(std::isfinite(w));
}

// Eight frames of a band-limited pattern at known sub-pixel shifts: the double-size stack is
// closer to the pattern than a bilinear enlargement of one frame.
TEST_F(DrizzleTest, EightFramesResolveMoreThanOneEnlargedFrame) {
  // The steepest waves turn 2.1 to 2.4 radians per pixel, below the sampling limit of pi but hard
  // on interpolation: halfway between two pixels, a linear mean keeps only cos(1.05), about half,
  // of the 2.1 wave.
  const auto pattern = [](double x, double y) {
    return 1000 + 300 * std::sin(2.1 * x + 0.3) * std::cos(1.7 * y) + 200 * std::cos(1.3 * x - 2.4 * y);
  };
  constexpr int w = 48, h = 40;
  // The first four shifts land on the half-pixel target grid, the other four between its points.
  const double shifts[8][2] = {{0, 0},       {0.5, 0},     {0, 0.5},     {0.5, 0.5},
                               {0.25, 0.75}, {0.75, 0.25}, {0.25, 0.25}, {0.75, 0.75}};
  for (int f = 0; f < 8; ++f) {
    const double sx = shifts[f][0], sy = shifts[f][1];
    // The content moves by +s and the mark below by the same s, so all frames line up with the
    // unshifted first one.
    MakeImage(Frame, w, h, 1, [&](int x, int y, int) { return static_cast<float>(pattern(x - sx, y - sy)); });
    if (f == 0) {
      CreateSwarpTarget(Frame);
    } else {
      OneMark(static_cast<float>(sx), static_cast<float>(sy));
      AddSwarpFrame(Frame);
    }
  }
  NormalizeSwarp();
  const FIT &t = SlotImage[static_cast<std::size_t>(SwarpSlot)];
  // The slot still holds the eighth, shifted frame; the bilinear rival needs the unshifted one.
  // The stack is in another slot and stays as it is.
  MakeImage(Frame, w, h, 1, [&](int x, int y, int) { return static_cast<float>(pattern(x, y)); });
  const Plane &one = SlotImage[Frame].Planes[1];
  double errStack = 0, errBilinear = 0;
  int count = 0;
  for (int j = 6; j < t.Height - 8; ++j)
    for (int k = 6; k < t.Width - 8; ++k) {
      const double x = k * 0.5, y = j * 0.5;
      // Truncation equals rounding down here, as the positions are never negative. The loop
      // margins also keep x0 + 1 and y0 + 1 inside the frame: k ends at 86, so x0 + 1 is at most
      // 44 of 48.
      const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
      const double fx = x - x0, fy = y - y0;
      const auto px = [&](int xx, int yy) { return static_cast<double>(one[static_cast<std::size_t>(yy) * w + xx]); };
      const double bilinear = (1 - fy) * ((1 - fx) * px(x0, y0) + fx * px(x0 + 1, y0)) +
                              fy * ((1 - fx) * px(x0, y0 + 1) + fx * px(x0 + 1, y0 + 1));
      const double truth = pattern(x, y);
      errStack += std::pow(t.Planes[1][static_cast<std::size_t>(j) * t.Width + k] - truth, 2);
      errBilinear += std::pow(bilinear - truth, 2);
      ++count;
    }
  const double rmsStack = std::sqrt(errStack / count), rmsBilinear = std::sqrt(errBilinear / count);
  EXPECT_LT(rmsStack, rmsBilinear) << "stack " << rmsStack << " bilinear " << rmsBilinear;
}

TEST_F(DrizzleTest, BayerOneFrameSortsPixelsByColourAndFillsRedAndBlue) {
  constexpr int w = 12, h = 10;
  // A raw mosaic: red 100, green 200, blue 300.
  MakeImage(Frame, w, h, 1, [](int x, int y, int) { return 100.0f * static_cast<float>(MosaicCodeAt(x, y) + 1); });
  ASSERT_TRUE(CreateBayerTarget(Frame));
  const FIT &t = SlotImage[static_cast<std::size_t>(SwarpSlot)];
  EXPECT_TRUE(t.IsColor);
  EXPECT_EQ(t.PlaneCount, 3);
  // Equal A and B marks mean no shift, so each raw pixel lands on its own target pixel, which here
  // has the frame's size.
  AddBayerFrame(Frame, 1, {6, 5}, {0, 0}, {6, 5}, {0, 0});
  for (int y = 0; y < h - 1; ++y)
    for (int x = 0; x < w - 1; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      const int code = MosaicCodeAt(x, y);
      for (int c = 0; c < 3; ++c) {
        const float wt = AccumWeights[static_cast<std::size_t>(c + 1)][i];
        EXPECT_EQ(wt > 0, c == code) << x << "," << y << " plane " << c + 1;
      }
    }
  NormalizeSwarp();
  // The largest green weight is 1: values keep their scale; the gaps of red and blue are
  // filled from their neighbours.
  for (int y = 2; y < h - 2; ++y)
    for (int x = 2; x < w - 2; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      // Only one pixel in four carries red and one in four blue. On constant colours the filled
      // gaps must give back the same constant.
      EXPECT_NEAR(t.Planes[1][i], 100.0f, 0.5f) << x << "," << y;
      EXPECT_NEAR(t.Planes[3][i], 300.0f, 0.5f) << x << "," << y;
    }
}

TEST_F(DrizzleTest, BayerColourFactorsOnlyInsideAShiftList) {
  MakeImage(Frame, 8, 8, 1, [](int, int, int) { return 100.0f; });
  // The first factor scales red, the second blue. The comma in "2,0" must be read as a decimal
  // separator, giving 200 from 100.
  DemosaicFactorTexts = {"2,0", "0.5"};
  for (bool inList : {false, true}) {
    InShiftList = inList;
    ASSERT_TRUE(CreateBayerTarget(Frame));
    AddBayerFrame(Frame, 1, {4, 4}, {0, 0}, {4, 4}, {0, 0});
    const FIT &t = SlotImage[static_cast<std::size_t>(SwarpSlot)];
    // Red pixel (0, 0), blue pixel (1, 1).
    EXPECT_FLOAT_EQ(t.Planes[1][0], inList ? 200.0f : 100.0f);
    // Index 9 is 1 * 8 + 1, pixel (1, 1). These are sums before normalisation, equal to the values
    // because a single unshifted frame gives weight 1.
    EXPECT_FLOAT_EQ(t.Planes[3][9], inList ? 50.0f : 100.0f);
    EXPECT_FLOAT_EQ(t.Planes[2][1], 100.0f);
  }
}

TEST_F(DrizzleTest, BayerMultipointPullsAndIsTheSameOnAnyNumberOfWorkers) {
  std::vector<std::vector<float>> runs;
  for (int workers : {1, 3}) {
    SetParallelWorkerCount(workers);
    MakeImage(Frame, 30, 24, 1, [](int x, int y, int) { return static_cast<float>(50 + x * 3 + y); });
    ASSERT_TRUE(CreateBayerTarget(Frame));
    MarkTransform = {0, 0, 1, 0};
    // With three marks the registration comes from MarkTransform and the grid, so the point
    // arguments stay empty.
    AddBayerFrame(Frame, 3, {}, {}, {}, {});
    MarkTransform = {0.3, -0.2, 1.001, 0.002};
    WarpGridWidth = 30 / 4 + 2;
    WarpGridHeight = 24 / 4 + 2;
    WarpGrid.assign(static_cast<std::size_t>(WarpGridWidth * WarpGridHeight), {0.1f, -0.05f});
    AddBayerFrame(Frame, 3, {}, {}, {}, {});
    std::vector<float> all;
    for (int p = 1; p <= 3; ++p) {
      all.insert(all.end(), SlotImage[static_cast<std::size_t>(SwarpSlot)].Planes[static_cast<std::size_t>(p)].begin(),
                 SlotImage[static_cast<std::size_t>(SwarpSlot)].Planes[static_cast<std::size_t>(p)].end());
      all.insert(all.end(), AccumWeights[static_cast<std::size_t>(p)].begin(),
                 AccumWeights[static_cast<std::size_t>(p)].end());
    }
    runs.push_back(all);
    // The first frame at identity: pixel (4, 4) (red) has weight 1 in plane 1 from it.
    EXPECT_GE(AccumWeights[1][4 * 30 + 4], 1.0f);
  }
  EXPECT_EQ(std::memcmp(runs[0].data(), runs[1].data(), runs[0].size() * sizeof(float)), 0);
}

// With SwarpSlot at -1 the calls must neither create a target nor touch the frame.
TEST_F(DrizzleTest, NothingWithoutATarget) {
  MakeImage(Frame, 8, 8, 1, [](int, int, int) { return 1.0f; });
  AddSwarpFrame(Frame);
  AddBayerFrame(Frame, 1, {}, {}, {}, {});
  NormalizeSwarp();
  EXPECT_EQ(SwarpSlot, -1);
  EXPECT_EQ(SlotImage[Frame].Planes[1][0], 1.0f);
}

} // namespace
} // namespace quenlith
