// The experimental filters, searches and synthetic tests of the hidden test menu.
#include "processing/TestCommands.h"

#include "core/Interpolation.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "core/SyntheticStar.h"
#include "measure/ColorConversion.h"
#include "processing/EdgeFilters.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

class TestCommandsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    AbortRequested = false;
    // Dialogs are answered with Ok and their texts kept in messages, so a refusal can be counted
    // without a user. The lambda holds this, which is why TearDown resets the hooks before the
    // fixture goes.
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
  }
  void TearDown() override {
    AbortRequested = false;
    ResetShellHooks();
    ResetAllSlots();
    SetParallelWorkerCount(0);
  }
  // A textured image with a few stars and noise; a NoData pixel when asked.
  static void Texture(int slot, int w, int h, int planes, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 3.0f);
    MakeImage(slot, w, h, planes, [&](int x, int y, int p) {
      // p shifts the phase of the wave, so the planes differ, and the step of 80 gives a strong
      // vertical edge: at w = 37 it lies between x = 18 and x = 19.
      return 100.0f + 40.0f * std::sin(0.3f * x + p) * std::cos(0.21f * y) + n(rng) + (x > w / 2 ? 80.0f : 0.0f);
    });
  }
  std::vector<std::string> messages;
};

// The sharpening as it was first written: the grey image and its edges in scratch slots.
void ShiftSharpenBySlots(int source, int result, double M, double S) {
  // The result must come in as a copy of the source: the range for k is read from it, and the
  // loops leave its outermost pixels as they are.
  UpdateMinMax(result);
  // k turns an edge difference into a shift. A range of 120 with S = 1.5 gives k = 80, so a
  // difference of 40 moves the sample by half a pixel. The floor of 0.001 keeps a flat image from
  // dividing by zero.
  const double k = std::max((double(SlotImage[result].MaxValue) - SlotImage[result].MinValue) / S, 0.001);
  const int grey = 40, edges = 41;
  if (SlotImage[source].PlaneCount == 3)
    ColorToGray(source, grey, false);
  else
    CopySlot(source, grey);
  CopySlot(grey, edges);
  SobelEdges(grey, edges);
  const int w = SlotImage[source].Width, h = SlotImage[source].Height;
  InterpolationMethodGuard method(MethodNoHalo);
  for (int p = 1; p <= SlotImage[source].PlaneCount; ++p)
    for (int y = 1; y < h - 1; ++y)
      for (int x = 1; x < w - 1; ++x) {
        const auto G = [&](int xx, int yy) { return double(GetPixelValue(edges, 1, xx, yy)); };
        // The sample is taken on the side where the edge strength falls off, so pixels near an
        // edge take values from farther away from it. With G = 120 on the left, 40 on the right
        // and k = 80 the quotient is 1.0, which M = 0.7 cuts to 0.7.
        const double dx = std::clamp((G(x - 1, y) - G(x + 1, y)) / k, -M, M);
        const double dy = std::clamp((G(x, y - 1) - G(x, y + 1)) / k, -M, M);
        SetPixelValue(result, p, x, y, SamplePixel(source, p, float(x + float(dx)), float(y + float(dy))));
      }
  FreeSlot(grey);
  FreeSlot(edges);
}

} // namespace

TEST_F(TestCommandsTest, ShiftSharpenEqualsTheScratchSlotFormOnAnyThreads) {
  for (int planes : {1, 3}) {
    SCOPED_TRACE(planes);
    Texture(1, 37, 23, planes);
    CopySlot(1, 3);
    ShiftSharpenBySlots(1, 3, 0.7, 1.5);
    for (int workers : {1, 2, 8}) {
      SetParallelWorkerCount(workers);
      CopySlot(1, 2);
      ASSERT_TRUE(ShiftSharpen(1, 2, 0.7, 1.5));
      for (int p = 1; p <= planes; ++p)
        EXPECT_EQ(SlotImage[2].Planes[p], SlotImage[3].Planes[p]) << workers;
    }
    ResetAllSlots();
  }
}

TEST_F(TestCommandsTest, ShiftSharpenRefusesBadInputAndLeavesTheResult) {
  // Each call below is refused for a reason of its own: a width of 20 against 21, slot 5 without
  // an image, and a NaN on images of equal size.
  Texture(1, 20, 20, 1);
  Texture(2, 21, 20, 1);
  const Plane before = SlotImage[2].Planes[1];
  EXPECT_FALSE(ShiftSharpen(1, 2, 1, 1));
  EXPECT_FALSE(ShiftSharpen(1, 5, 1, 1));
  CopySlot(1, 3);
  EXPECT_FALSE(ShiftSharpen(1, 3, NAN, 1));
  EXPECT_EQ(SlotImage[2].Planes[1], before);
  EXPECT_EQ(SlotImage[3].Planes[1], SlotImage[1].Planes[1]);
}

TEST_F(TestCommandsTest, ImageDependentShiftSharpenKeepsFlatImagesAndEdgesOfOneThread) {
  MakeImage(1, 16, 12, 3, [](int, int, int p) { return 10.0f * p; });
  CopySlot(1, 2);
  ASSERT_TRUE(ImageDependentShiftSharpen(1, 2, 0.4, 1.5));
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(SlotImage[2].Planes[p], SlotImage[1].Planes[p]);
  Texture(1, 40, 30, 3);
  std::vector<Plane> first;
  for (int workers : {1, 2, 8}) {
    SetParallelWorkerCount(workers);
    CopySlot(1, 2);
    ASSERT_TRUE(ImageDependentShiftSharpen(1, 2, 0.4, 1.5));
    // The run with one worker becomes the reference for the others. Planes are numbered from 1, so
    // element 0 is skipped and plane p is found at first[p - 1].
    if (first.empty())
      first.assign(SlotImage[2].Planes.begin() + 1, SlotImage[2].Planes.end());
    else
      for (int p = 1; p <= 3; ++p)
        EXPECT_EQ(SlotImage[2].Planes[p], first[p - 1]);
  }
}

TEST_F(TestCommandsTest, TextAntiAliasMovesLonePixelsAndCornersTowardsTheMiddle) {
  struct Case {
    const char *name;
    std::array<float, 9> window; // 3 x 3, centre at 4
    float expected;
  };
  // A lone pixel ends halfway to its surroundings, at 50, while corners and lines give up a part
  // of 25, so 100 - 0.6666 x 25 = 83.335. Areas and thick strokes keep 100.
  const Case cases[] = {
      {"lone bright pixel", {0, 0, 0, 0, 100, 0, 0, 0, 0}, 50},
      {"lone dark pixel", {100, 100, 100, 100, 0, 100, 100, 100, 100}, 50},
      {"stair corner: two direct, one diagonal", {0, 0, 0, 100, 100, 0, 100, 100, 0}, 100 - 0.6666f * 25},
      {"line: two direct, no diagonal", {0, 100, 0, 0, 100, 0, 0, 100, 0}, 100 - 0.6666f * 25},
      {"edge of an area: two direct, two diagonals", {0, 0, 0, 100, 100, 100, 100, 100, 100}, 100},
      {"inside a thick stroke", {100, 100, 100, 100, 100, 100, 100, 100, 0}, 100},
      {"two direct, three diagonals", {100, 0, 0, 100, 100, 0, 100, 100, 0}, 100 - 0.3333f * 25},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, 3, 3, 1, [&](int x, int y, int) { return c.window[static_cast<std::size_t>(3 * y + x)]; });
    CopySlot(1, 2);
    ASSERT_TRUE(TextAntiAlias(1, 2));
    EXPECT_NEAR(GetPixelValue(2, 1, 1, 1), c.expected, 1e-3);
    EXPECT_EQ(GetPixelValue(2, 1, 0, 0), c.window[0]); // the border stays
  }
}

TEST_F(TestCommandsTest, LowPass2InputsAreClamped) {
  struct Case {
    double cutoff, steepness, shift, cutoffOut, steepnessOut, shiftOut;
  };
  // The limits are 0.01 to 4, 1 to 10 and -1 to 1, and values on a limit pass unchanged.
  // Non-finite input gets a default instead of the nearest limit: a NaN cutoff gives 0.5, an
  // infinite steepness gives 2 and not 10.
  const Case cases[] = {{10, 0, 0, 4, 1, 0},           {0.5, 2, 0, 0.5, 2, 0},  {0.001, 11, -3, 0.01, 10, -1},
                        {NAN, INFINITY, 2, 0.5, 2, 1}, {4, 10, 1, 4, 10, 1}};
  for (Case c : cases) {
    ClampLowPass2Inputs(c.cutoff, c.steepness, c.shift);
    EXPECT_EQ(c.cutoff, c.cutoffOut);
    EXPECT_EQ(c.steepness, c.steepnessOut);
    EXPECT_EQ(c.shift, c.shiftOut);
  }
}

TEST_F(TestCommandsTest, NoiseMessagesAreThePlaneNoiseFigures) {
  Texture(1, 64, 48, 3);
  const auto value = [](const std::string &message, const std::string &prefix) {
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    return std::stod(message.substr(prefix.size()));
  };
  EXPECT_EQ(static_cast<float>(value(NoiseShareMessage(1), "Rauschanteil: ")), PlaneNoise(1, 1));
  EXPECT_EQ(static_cast<float>(value(BayerNoiseShareMessage(1), "Rauschanteilbayer: ")), EstimatePlaneNoise(1, 1));
}

TEST_F(TestCommandsTest, TranspTestAnswersByNoDataPixels) {
  MakeImage(1, 10, 10, 1, [](int x, int, int) { return x == 0 ? NoData : 5.0f; });
  MakeImage(2, 10, 10, 3, [](int, int, int) { return 5.0f; });
  EXPECT_EQ(TransparencyAnswer(1), "ja");
  EXPECT_EQ(TransparencyAnswer(2), "nein");
  EXPECT_EQ(TransparencyAnswer(-1), "nein");
}

TEST_F(TestCommandsTest, RadiusIsoMapPeaksOnAStar) {
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0.0f, 2.0f);
  MakeImage(1, 64, 56, 1, [&](int, int, int) { return 100.0f + n(rng); });
  for (int i = 0; i < 64 * 56; ++i)
    SlotImage[1].Planes[1][static_cast<std::size_t>(i)] += 0; // keep the noise
  // AddSyntheticStar overwrites pixels, so the noise is saved first and the larger of the two
  // values is kept; the star then stands in the noise instead of in a patch without it.
  Plane noise = SlotImage[1].Planes[1];
  AddSyntheticStar(1, 30.3, 25.6, 2.5); // sets the star's pixels
  for (std::size_t i = 0; i < noise.size(); ++i)
    SlotImage[1].Planes[1][i] = std::max(SlotImage[1].Planes[1][i], noise[i]);
  std::vector<Plane> first;
  for (int workers : {1, 8}) {
    SetParallelWorkerCount(workers);
    CopySlot(1, 2);
    ASSERT_TRUE(RadiusIsoMap(1, 2));
    const Plane &o = SlotImage[2].Planes[1];
    const auto peak = std::max_element(o.begin(), o.end()) - o.begin();
    // The index counts row by row at width 64, so 1694 means x = 30, y = 26, the pixel nearest to
    // the star's centre at 30.3, 25.6.
    EXPECT_NEAR(peak % 64, 30, 1);
    EXPECT_NEAR(peak / 64, 26, 1);
    EXPECT_EQ(o[0], 0.0f); // within the margin
    if (first.empty())
      first.push_back(o);
    else
      EXPECT_EQ(o, first[0]);
  }
}

TEST_F(TestCommandsTest, CFilterRmsIsThatOfTheFilteredCopy) {
  Texture(1, 33, 27, 3, 1);
  Texture(2, 33, 27, 3, 2);
  const std::array<double, 4> c{0.3, -0.05, 0.1, 0.02};
  CopySlot(1, 3);
  ApplyCFilter(3, c[0], c[1], c[2], c[3]);
  const int p = BrightnessPlane(1);
  double sum = 0;
  // The two outermost pixels on each side are left out: x runs over 2 to 30 and y over 2 to 24,
  // which makes the 29 x 23 = 667 pixels of the mean below.
  for (int y = 2; y < 25; ++y)
    for (int x = 2; x < 31; ++x) {
      const double d = double(GetPixelValue(2, p, x, y)) - GetPixelValue(3, p, x, y);
      sum += d * d;
    }
  double rms = 0;
  ASSERT_TRUE(CFilterRms(1, 2, c, rms, nullptr));
  EXPECT_NEAR(rms, std::sqrt(sum / (29.0 * 23.0)), 1e-4 * rms);
}

// Esc arrives while the search processes events: after a few looks the flag is set.
class SearchStop : public TestCommandsTest {
protected:
  void SetUp() override {
    // The base SetUp clears the abort flag that this hook sets, and the base TearDown removes the
    // hook before the fixture goes.
    TestCommandsTest::SetUp();
    Hooks().processPendingEvents = [this] {
      // Two looks pass, the third sets the flag. The search thus gets some work done before it
      // stops, which the checks on Trials rely on.
      if (++events >= 3)
        AbortRequested = true;
    };
  }
  int events = 0;
};

TEST_F(SearchStop, EscEndsTheFilterSearch) {
  Texture(1, 40, 30, 1, 1);
  CopySlot(1, 2);
  ApplyCFilter(2, 0.2, 0.05, 0.0, 0.0); // the "original" is a filtered copy
  CopySlot(1, 3);
  TCFilterSearch search;
  std::vector<std::string> status;
  // A search ended by Esc still returns true and leaves the best coefficients found so far in
  // search.
  ASSERT_TRUE(SearchCFilterCoefficients(1, 2, 3, search, [&](const std::string &a, const std::string &) {
    status.push_back(a);
  }));
  EXPECT_TRUE(AbortRequested.load());
  EXPECT_GT(search.Trials, 0);
  EXPECT_LT(search.BestRms, 1e18);
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().rfind("RMS=", 0), 0u);
  // The result holds the copy filtered with the best coefficients.
  CopySlot(1, 4);
  ApplyCFilter(4, search.C[0], search.C[1], search.C[2], search.C[3]);
  EXPECT_EQ(SlotImage[3].Planes[1], SlotImage[4].Planes[1]);
}

TEST_F(SearchStop, EscEndsTheShiftSharpenSearch) {
  Texture(1, 40, 30, 3, 1);
  CopySlot(1, 2);
  CopySlot(1, 3);
  TShiftSharpenSearch search;
  std::string last;
  ASSERT_TRUE(SearchShiftSharpen(1, 2, 3, search, [&](const std::string &, const std::string &b) { last = b; }));
  EXPECT_TRUE(AbortRequested.load());
  EXPECT_GT(search.Trials, 0);
  EXPECT_EQ(last.rfind("Stärke= ", 0), 0u);
}

TEST_F(SearchStop, SearchesRefuseImagesOfDifferentSizes) {
  Texture(1, 40, 30, 1);
  Texture(2, 41, 30, 1);
  CopySlot(1, 3);
  TCFilterSearch a;
  TShiftSharpenSearch b;
  EXPECT_FALSE(SearchCFilterCoefficients(1, 2, 3, a, nullptr));
  EXPECT_FALSE(SearchShiftSharpen(1, 2, 3, b, nullptr));
  EXPECT_FALSE(SearchCFilterCoefficients(1, -1, 3, a, nullptr));
  EXPECT_EQ(messages.size(), 3u);
}

TEST_F(SearchStop, PolledRowsStopsBetweenChunks) {
  TStopPoll poll(std::chrono::milliseconds(0));
  int rows = 0;
  // False tells that the range was cut short; the counter then lies between 1 and 1048575 rows.
  EXPECT_FALSE(PolledRows(0, 1 << 20, 4, &poll, [&](int f, int e) { rows += e - f; }));
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 1 << 20);
}

// ---- Synthetic tests ----

TEST_F(TestCommandsTest, ShiftTestFindsAKnownShift) {
  for (bool cross : {false, true}) {
    SCOPED_TRACE(cross);
    TShiftTestInputs in;
    in.StarRadius = 2.0;
    in.Noise = 0;
    in.Subpixel = 0.3;
    in.CrossCorrelation = cross;
    TShiftTestResult out;
    ASSERT_TRUE(RunShiftFindingTest(in, out));
    ASSERT_GT(out.Slot, 0);
    EXPECT_EQ(SlotFileName[out.Slot].rfind("V-test-Vari_", 0), 0u);
    EXPECT_EQ(SlotImage[out.Slot].Width, 200);
    EXPECT_EQ(SlotImage[out.Slot].Height, 120);
    for (int k = 0; k <= 20; ++k) {
      // The known shifts grow by a tenth of a pixel per step: 50.0 to 52.0 in x and 17.0 to 19.0
      // in y for k = 0 to 20.
      EXPECT_NEAR(out.FoundX[k], (500 + k) / 10.0, 0.1) << k;
      EXPECT_NEAR(out.FoundY[k], (70 + k) / 10.0 + 10, 0.1) << k;
    }
    // 21 shifts in x and 21 in y make 42 errors, so the mean must stay below 0.01 pixel, far
    // tighter than the 0.1 for a single one.
    EXPECT_LT(out.ErrorSum, 42 * 0.01);
    EXPECT_EQ(CountImages(), 1); // the reference is freed
    ResetAllSlots();
  }
}

TEST_F(TestCommandsTest, ShiftTestWithoutAFreeSlotMakesNothing) {
  for (int s = 1; s <= SlotLimit; ++s)
    SlotUsed[static_cast<std::size_t>(s)] = true;
  TShiftTestResult out;
  EXPECT_FALSE(RunShiftFindingTest({}, out));
  TMagTestResult mag;
  EXPECT_FALSE(RunMagnitudeTest({}, mag));
}

TEST_F(TestCommandsTest, MagnitudeTestPlotsTheTrueMagnitudes) {
  TMagTestInputs in;
  in.StarRadius = 2.0;
  TMagTestResult out;
  ASSERT_TRUE(RunMagnitudeTest(in, out));
  EXPECT_EQ(SlotFileName[out.Slot], "Mag-Test.png");
  for (int i = 3; i <= 40; ++i)
    EXPECT_NEAR(out.TrueMag[i] - out.TrueMag[i - 1], -0.25, 1e-3) << i;
  // A magnitude spans four rows, so one step of 0.25 moves the mark by one row; magnitude -15,
  // say, gives row 100. The clamp keeps the row within 62 to 119.
  const int row = static_cast<int>(std::nearbyint(4 * out.TrueMag[20] + 160));
  EXPECT_EQ(GetPixelValue(out.Slot, 1, 40, std::clamp(row, 62, 119)) >= 6000.0f, true);
}
