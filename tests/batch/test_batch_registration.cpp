// The registration and stacking steps of the batch engine: the run-free pieces (quality
// threshold, comet offset, prompts, "&Ok, weiter", raw balancing, pixel combining) and runs
// over synthetic star fields with known shifts, the user's part of the star check played by
// the scripted host.
#include "batch/BatchRegistration.h"
#include "batch/Drizzle.h"
#include "colour/DemosaicSettings.h"
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "measure/MosaicPattern.h"
#include "stacking/CombineImages.h"
#include "support/batch_engine_fixture.h"
#include "support/fresh_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
namespace fs = std::filesystem;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::RegistrationRunFixture;

namespace {

// ---- Run-free pieces ----

TEST(BatchRegistrationQuality, ThreeEqualFilesGiveTheStandardDeviationFloor) {
  for (double q : {0.25, 1.0, 16.0}) {
    TQualitySums sums;
    float threshold = QualityThresholdStart;
    CountQuality(sums, q, 3.0, threshold);
    CountQuality(sums, q, 3.0, threshold);
    EXPECT_EQ(threshold, QualityThresholdStart) << "the threshold waits for the third file";
    CountQuality(sums, q, 3.0, threshold);
    const double expected = std::pow(std::sqrt(q) - 3 * 0.01, 2);
    EXPECT_NEAR(threshold, expected, 1e-5 * std::max(1.0, q)) << q;
  }
}

TEST(BatchRegistrationQuality, UnmeasuredFiguresCountNothingAndSharesComeBackOut) {
  TQualitySums sums;
  float threshold = QualityThresholdStart;
  const TQualityShare none = CountQuality(sums, QualityNotMeasured, 3.0, threshold);
  EXPECT_EQ(none.Count, 0.0f);
  EXPECT_EQ(sums.Count, 0.0f);
  CountQuality(sums, 4.0, 3.0, threshold);
  CountQuality(sums, 4.0, 3.0, threshold);
  TQualitySums before = sums;
  TQualityShare share = CountQuality(sums, 1.0, 3.0, threshold);
  const float set = threshold;
  UncountQuality(sums, share);
  EXPECT_EQ(sums.Count, before.Count);
  EXPECT_FLOAT_EQ(sums.SumRoot, before.SumRoot);
  EXPECT_FLOAT_EQ(sums.SumSquare, before.SumSquare);
  EXPECT_EQ(threshold, set) << "the threshold stays until the next counted file";
  UncountQuality(sums, share);
  EXPECT_EQ(sums.Count, before.Count) << "a share leaves only once";
  // A non-positive figure counts with sqrt 0.
  TQualitySums zero;
  CountQuality(zero, -1.0, 3.0, threshold);
  EXPECT_EQ(zero.SumRoot, 0.0f);
  EXPECT_EQ(zero.Count, 1.0f);
}

// The part of a running sum every light covers, after a light added by a transform (the sum's
// pixel read at the transform's place in the light): a shift trims the side the light left
// open, a turn trims each side by its corners' reach; a light that leaves little of the frame
// in common, or no finite transform, leaves the part as it was.
TEST(BatchRegistrationSum, TheCoveredPartShrinksToWhereEveryLightReaches) {
  const int w = 2000, h = 1500;
  const TImageRect whole{0, 0, w - 1, h - 1};
  const auto shift = [](double dx, double dy) {
    TTransferTransform t;
    t.Tx = dx;
    t.Ty = dy;
    return t;
  };
  TTransferTransform turned; // 0.5 degrees about the centre
  const double a = 0.5 * 3.14159265358979323846 / 180;
  turned.A = std::cos(a);
  turned.B = std::sin(a);
  turned.Tx = (w - 1) / 2.0 - turned.A * (w - 1) / 2.0 + turned.B * (h - 1) / 2.0;
  turned.Ty = (h - 1) / 2.0 - turned.B * (w - 1) / 2.0 - turned.A * (h - 1) / 2.0;
  TTransferTransform whole3;
  whole3.WholePixel = true;
  whole3.ShiftX = -3;
  whole3.ShiftY = 4;
  TTransferTransform lost = shift(std::nan(""), 0);
  struct TCase {
    const char *What;
    TImageRect Before;
    TTransferTransform T;
    TImageRect After;
  } cases[] = {
      // The light's pixel x + 12 shows the sum's x: the sum's last 12 columns have no light.
      {"shift right and up", whole, shift(12, -7.5), {0, 8 + CoverMargin, w - 1 - 12 - CoverMargin, h - 1}},
      {"shift left and down", whole, shift(-20.2, 30), {21 + CoverMargin, 0, w - 1, h - 1 - 30 - CoverMargin}},
      {"whole pixels", whole, whole3, {3 + CoverMargin, 0, w - 1, h - 1 - 4 - CoverMargin}},
      {"narrowed before", {50, 40, 1900, 1400}, shift(12, -7.5), {50, 40, 1900, 1400}},
      {"narrowed before, shifted further", {50, 40, 1900, 1400}, shift(-60, 120),
       {60 + CoverMargin, 40, 1900, h - 1 - 120 - CoverMargin}},
      // A turn of 0.5 degrees moves the corners by 6.5 px across x and 8.7 px across y.
      {"turn", whole, turned, {7 + CoverMargin, 9 + CoverMargin, w - 1 - 7 - CoverMargin, h - 1 - 9 - CoverMargin}},
      {"a mosaic's tile", whole, shift(1600, 0), whole},
      {"no finite transform", whole, lost, whole},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.What);
    const TImageRect r = CoveredAfterAdding(c.Before, c.T, w, h);
    EXPECT_EQ(r.Left, c.After.Left);
    EXPECT_EQ(r.Top, c.After.Top);
    EXPECT_EQ(r.Right, c.After.Right);
    EXPECT_EQ(r.Bottom, c.After.Bottom);
  }
}

TEST(BatchRegistrationComet, OffsetByTimeSerialOrPerImage) {
  struct Case {
    const char *name;
    TCometInputs in;
    TPointF previous;
    TPointF expected;
  };
  const Case cases[] = {
      {"by time: 30 minutes",
       {true, {0.1f, -0.2f}, 45000.5 + 30.0 / 1440, 45000.5, 7, 3, false},
       {9, 9},
       {3.0f, -6.0f}},
      {"time unknown: serials", {true, {0.1f, -0.2f}, -1, 45000.5, 7, 3, false}, {9, 9}, {0.4f, -0.8f}},
      {"per image by serial", {false, {1.5f, 0.5f}, 45000.6, 45000.5, 12, 10, false}, {9, 9}, {3.0f, 1.0f}},
      {"no serials: grows", {false, {1.5f, 0.5f}, -1, -1, -1, 10, false}, {3, 1}, {4.5f, 1.5f}},
      {"reference keeps it", {false, {1.5f, 0.5f}, -1, -1, -1, -1, true}, {0, 0}, {0, 0}},
  };
  for (const Case &c : cases) {
    const TPointF o = CometOffsetFor(c.in, c.previous);
    EXPECT_NEAR(o.X, c.expected.X, 1e-3) << c.name;
    EXPECT_NEAR(o.Y, c.expected.Y, 1e-3) << c.name;
  }
  EXPECT_FALSE(HasCometOffset({0, 0}));
  EXPECT_FALSE(HasCometOffset({1e-10f, -1e-10f}));
  EXPECT_TRUE(HasCometOffset({0, 1e-6f}));
}

TEST(BatchRegistrationStarCheck, OkNeedsTheStepsMarksInBothWindows) {
  struct Case {
    int target, image, marks;
    bool multi, enabled;
  };
  const Case cases[] = {{0, 0, 1, false, false}, {1, 0, 1, false, false}, {1, 1, 1, false, true},
                        {2, 1, 2, false, false}, {2, 2, 2, false, true},  {2, 2, 1, false, false},
                        {2, 2, 3, true, false},  {3, 3, 3, true, true},   {5, 4, 3, true, false},
                        {5, 5, 3, true, true}};
  for (const Case &c : cases)
    EXPECT_EQ(StarCheckOkEnabled(c.target, c.image, c.marks, c.multi), c.enabled)
        << c.target << " " << c.image << " " << c.marks << " " << c.multi;
}

TEST(BatchRegistrationStarCheck, PromptsFollowModeMethodAndMarks) {
  const std::string tail = " und klicken danach auf \"Ok, weiter\"!";
  EXPECT_EQ(FirstFilePrompt({false, false, false, 1}), "Markieren Sie einen Stern" + tail);
  EXPECT_EQ(FirstFilePrompt({false, false, false, 2}), "Markieren Sie 2 Sterne" + tail);
  EXPECT_EQ(FirstFilePrompt({false, false, true, 1}), "Markieren Sie einen Bereich" + tail);
  EXPECT_EQ(FirstFilePrompt({false, false, true, 2}), "Markieren Sie 2 Bereiche" + tail);
  EXPECT_EQ(FirstFilePrompt({false, true, true, 1}), "Markieren Sie den Planeten" + tail);
  EXPECT_EQ(FirstFilePrompt({true, true, true, 3}), "Markieren Sie mindestens 3 Bereiche" + tail);
  EXPECT_EQ(FirstFilePrompt({true, false, false, 3}), "Markieren Sie mindestens 3 Sterne" + tail);
  const std::string ask = " markiert? Wenn nein, dann bitte korrigieren und danach auf \"Ok, weiter\" klicken.";
  EXPECT_EQ(CheckPrompt({false, false, false, 1}), "Ist der richtige Stern" + ask);
  EXPECT_EQ(CheckPrompt({false, false, true, 1}), "Ist der richtige Bereich" + ask);
  EXPECT_EQ(CheckPrompt({false, true, false, 1}), "Ist der Planet richtig" + ask);
  EXPECT_EQ(CheckPrompt({false, false, false, 2}), "Sind die richtigen Sterne" + ask);
  EXPECT_EQ(CheckPrompt({false, true, false, 2}), "Sind die richtigen Bereiche" + ask);
  EXPECT_EQ(CheckPrompt({true, false, true, 3}), "Sind die richtigen Bereiche" + ask);
}

class SlotTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override { ResetAllSlots(); }
};

TEST_F(SlotTest, BayerBalanceSubtractsBiasAndScalesRedAndBlue) {
  MakeImage(5, 4, 4, 1, [](int x, int y, int) { return x == 3 && y == 3 ? NoData : 110.0f; });
  DemosaicSettings s; // RGGB
  s.Bias = "10";
  s.RedMultiplier = "2,0";
  s.BlueMultiplier = "0.5";
  ASSERT_TRUE(BalanceBayerFrame(5, s));
  const Plane &p = SlotImage[5].Planes[1];
  EXPECT_FLOAT_EQ(p[0], 200.0f); // red (0, 0)
  EXPECT_FLOAT_EQ(p[1], 100.0f); // green
  EXPECT_FLOAT_EQ(p[4], 100.0f); // green (0, 1)
  EXPECT_FLOAT_EQ(p[5], 50.0f);  // blue (1, 1)
  EXPECT_FLOAT_EQ(p[2 * 4 + 2], 200.0f);
  EXPECT_EQ(p[15], NoData) << "pixels without data stay";
  s.Bias = "abc";
  const Plane kept = p;
  EXPECT_FALSE(BalanceBayerFrame(5, s));
  EXPECT_EQ(SlotImage[5].Planes[1], kept) << "a text that does not parse leaves the frame";
}

// A star field rendered into a slot: each star a Gaussian of the given width (or two side by
// side, a trail), integrated over its pixels, on a sky with a gradient and its noise.
struct TFieldStarTruth {
  double X, Y, Flux;
};
void RenderStarField(int slot, int w, int h, const std::vector<TFieldStarTruth> &stars, double sigma, double trail,
                     double fluxScale, double sky, double noise, std::mt19937_64 &rng) {
  std::vector<double> v(static_cast<size_t>(w) * static_cast<size_t>(h));
  std::normal_distribution<double> gauss(0, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      v[static_cast<size_t>(y) * w + x] = sky * (1 + 0.15 * x / w + 0.1 * y / h) + noise * gauss(rng);
  const auto edge = [&](double a) { return 0.5 * std::erf(a / (std::sqrt(2.0) * sigma)); };
  for (const TFieldStarTruth &s : stars)
    for (const double dx : {-trail / 2, trail / 2}) {
      const double cx = s.X + dx, cy = s.Y, f = s.Flux * fluxScale / 2;
      const int reach = static_cast<int>(std::ceil(6 * sigma)) + 1;
      for (int y = std::max(0, static_cast<int>(cy) - reach); y <= std::min(h - 1, static_cast<int>(cy) + reach); ++y)
        for (int x = std::max(0, static_cast<int>(cx) - reach); x <= std::min(w - 1, static_cast<int>(cx) + reach);
             ++x)
          v[static_cast<size_t>(y) * w + x] += f * (edge(x + 0.5 - cx) - edge(x - 0.5 - cx)) *
                                               (edge(y + 0.5 - cy) - edge(y - 0.5 - cy));
    }
  MakeImage(slot, w, h, 1, [&](int x, int y, int) { return static_cast<float>(v[static_cast<size_t>(y) * w + x]); });
  SlotUsed[static_cast<size_t>(slot)] = true;
}

// The level that compares a light's brightness with the reference's for the block correlation
// is its stars' flux: a light of the same stars blurred (its cores 1.7-2.5 times wider, or
// trailed) compares as equal, and one under thin cloud and a brighter sky by the cloud's share
// (the frame's 99.5 % level less its 1 % one read a light blurred 1.7 times as 1.8 times as
// bright, and the cloud's light as bright as the clear ones). Fresh seed (QUENLITH_SEED
// replays one); the field moved 30-50 px between the frames, on the frame sizes of the runs.
TEST_F(SlotTest, TheStarLevelOfABlurredOrCloudedLightIsItsStarsFlux) {
  const unsigned seed = testing_support::FreshSeed();
  std::printf("seed %u (QUENLITH_SEED=%u replays it)\n", seed, seed);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  struct TCase {
    const char *What;
    double Blur, Trail, Flux, Sky;
  };
  const TCase cases[] = {{"as sharp", 1.0, 0, 1, 1},         {"focus 1.7x", 1.7, 0, 1, 1},
                         {"focus 2.5x", 2.5, 0, 1, 1},       {"trailed 6 px", 1.0, 6, 1, 1},
                         {"cloud 46 %, sky 2.8x", 1.0, 0, 0.46, 2.8}, {"cloud 46 % and focus 1.7x", 1.7, 0, 0.46, 1.5}};
  for (const auto &[w, h] : {std::pair{2328, 1760}, std::pair{1164, 880}}) {
    const double sigma = 1.1 + 0.5 * u(rng); // px: a FWHM of 2.6-3.8 px
    const double shiftX = 30 + 20 * u(rng), shiftY = -10 - 20 * u(rng);
    std::vector<TFieldStarTruth> stars;
    const int count = w * h / 4000;
    // Fluxes from 300 to 300,000 e-, as many in each decade; the stars lie where the frame keeps
    // them after the move (a star moved out of the frame changes what it holds, not its level).
    for (int i = 0; i < count; ++i)
      stars.push_back({60 + (w - 120) * u(rng), 40 + (h - 120) * u(rng), 300 * std::pow(1000.0, u(rng))});
    RenderStarField(5, w, h, stars, sigma, 0, 1, 1000, 12, rng);
    const TImageRect area{0, 0, w - 1, h - 1};
    const double reference = StarFluxLevel(5, area);
    ASSERT_GT(reference, 0) << w << " x " << h << ", seed " << seed;
    for (TFieldStarTruth &s : stars) {
      s.X += shiftX;
      s.Y += shiftY;
    }
    for (const TCase &c : cases) {
      RenderStarField(6, w, h, stars, sigma * c.Blur, c.Trail, c.Flux, 1000 * c.Sky, 12 * std::sqrt(c.Sky), rng);
      const double ratio = StarFluxLevel(6, area) / reference;
      EXPECT_NEAR(ratio, c.Flux, 0.08 * c.Flux)
          << c.What << ", " << w << " x " << h << ", star width " << sigma << " px, seed " << seed;
    }
  }
}

TEST_F(SlotTest, PixelwiseCombiningOverTheCommonSize) {
  // Target 4 x 3 grey, image 3 x 4 colour: planes 2 and 3 do not reach a grey target.
  for (int mode : {0, 1, 2}) {
    MakeImage(5, 4, 3, 1, [](int x, int y, int) { return x == 0 && y == 0 ? NoData : 10.0f + x; });
    MakeImage(6, 3, 4, 3, [](int x, int y, int p) { return x == 1 && y == 1 ? NoData : 11.0f + 100 * (p - 1) - y; });
    ASSERT_TRUE(CombinePixelwise(5, 6, mode));
    const Plane &t = SlotImage[5].Planes[1];
    SCOPED_TRACE(mode);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        const float before = x == 0 && y == 0 ? NoData : 10.0f + x;
        const float img = x < 3 ? (x == 1 && y == 1 ? NoData : 11.0f - y) : NoData;
        float expected = before;
        if (x < 3 && IsValid(img)) {
          if (mode == 0)
            expected = IsValid(before) ? before + img : img;
          else if (mode == 1)
            expected = IsValid(before) ? std::min(before, img) : img;
          else
            expected = std::max(before, img);
        }
        EXPECT_FLOAT_EQ(t[static_cast<size_t>(y * 4 + x)], expected) << x << "," << y;
      }
  }
  EXPECT_FALSE(CombinePixelwise(5, 7, 0)) << "a free slot";
}

// ---- Runs over synthetic star fields ----

struct Star {
  float x, y, amplitude;
};
const std::vector<Star> Stars = {{30, 25, 3000}, {70, 50, 2000}, {45, 62, 1500}, {90, 20, 1200}, {18, 55, 900}};

float Scene(double x, double y) {
  double v = 100.0 + 0.2 * x + 0.1 * y;
  for (const Star &s : Stars) {
    const double dx = x - s.x, dy = y - s.y;
    v += s.amplitude * std::exp(-(dx * dx + dy * dy) / (2 * 2.0 * 2.0));
  }
  return static_cast<float>(v);
}

constexpr int W = 110, H = 80;

struct Shift {
  double dx, dy;
};
// Frame i shows the scene moved by (dx, dy): frame(x, y) = scene(x - dx, y - dy).
const std::vector<Shift> Shifts = {{0, 0}, {1.3, -0.6}, {-2.2, 1.7}, {0.45, 2.35}, {-1.1, -1.8}};

// Relative rms of a w x h plane against the scene, inside a margin.
double RelativeRms(const Plane &p, int w, double scale, int margin) {
  double d = 0, t = 0;
  for (int y = margin; y < H - margin; ++y)
    for (int x = margin; x < W - margin; ++x) {
      const double truth = scale * Scene(x, y);
      const double v = p[static_cast<size_t>(y) * w + x];
      d += (v - truth) * (v - truth);
      t += truth * truth;
    }
  return std::sqrt(d / t);
}

class BatchRegistrationRun : public RegistrationRunFixture {
protected:
  void WriteFrames(int count) {
    for (int i = 0; i < count; ++i) {
      const Shift s = Shifts[static_cast<size_t>(i)];
      WriteFits(dir.path / ("f00" + std::to_string(i + 1) + ".fit"), W, H, 1,
                [s](int x, int y, int) { return Scene(x - s.dx, y - s.dy); });
    }
  }
  static void MarkStar(int slot, int mark, const Star &s) {
    TSlotMarks &m = SlotMarks[static_cast<size_t>(slot)];
    const TImageRect r{static_cast<int>(s.x) - 7, static_cast<int>(s.y) - 7, static_cast<int>(s.x) + 7,
                       static_cast<int>(s.y) + 7};
    (mark == 1 ? m.Shape1 : m.Shape2) = r;
    (mark == 1 ? m.Shape1Visible : m.Shape2Visible) = true;
  }
  // The user marks the reference stars on the first file and switches further checks off.
  void MarkAndGoOn(int marks) {
    onStarCheck = [this, marks] {
      const int target = BatchEngine().BatchTargetSlot;
      EXPECT_FALSE(BatchEngine().StarCheckOkAllowed()) << "no marks yet";
      for (int k = 1; k <= marks; ++k)
        MarkStar(target, k, Stars[static_cast<size_t>(k - 1)]);
      EXPECT_EQ(MarkCount(target), marks);
      MarkersChanged = true; // as the image window does on every mark
      EXPECT_TRUE(BatchEngine().StarCheckOkAllowed());
      firstPrompt = StarCheck.Prompt;
      ClickStarCheckNoMore(true);
      PressStarCheckOk();
    };
  }
  std::string firstPrompt;
};

TEST_F(BatchRegistrationRun, StepTenWithoutMarksMinKeepsTheSmallestValidValue) {
  const float values[3][2] = {{5, NoData}, {3, 9}, {NoData, 7}};
  for (int i = 0; i < 3; ++i)
    WriteFits(dir.path / ("m00" + std::to_string(i + 1) + ".fit"), 2, 1, 1,
              [&values, i](int x, int, int) { return values[i][x]; });
  SetList((dir.path / "m001.fit").string(), (dir.path / "min.fit").string(), {{10, {}, false}});
  Start();
  StackFunction = 1;
  Drive();
  EXPECT_TRUE(messages.empty());
  const Plane &t = SlotImage[static_cast<size_t>(BatchEngine().BatchTargetSlot)].Planes[1];
  EXPECT_FLOAT_EQ(t[0], 3.0f);
  EXPECT_FLOAT_EQ(t[1], 7.0f);
  FreeSlot(BatchEngine().BatchTargetSlot);
}

TEST_F(BatchRegistrationRun, StepTenWithoutMarksAddsColourFramesAndCollectsTheNames) {
  for (int i = 1; i <= 3; ++i)
    WriteFits(dir.path / ("c00" + std::to_string(i) + ".fit"), 3, 2, 3,
              [i](int x, int y, int p) { return static_cast<float>(i * (x + 10 * y + 100 * p)); });
  SetList((dir.path / "c001.fit").string(), (dir.path / "sum.fit").string(), {{10, {}, false}});
  Start();
  Drive();
  const FIT &t = SlotImage[static_cast<size_t>(BatchEngine().BatchTargetSlot)];
  ASSERT_TRUE(t.IsColor);
  EXPECT_FLOAT_EQ(t.Planes[3][1 * 3 + 2], 6.0f * (2 + 10 + 300));
  EXPECT_EQ(StackFileCount, 3);
  ASSERT_GE(StackFileList.size(), 3u);
  EXPECT_EQ(fs::path(StackFileList[2]).filename(), "c003.fit");
  FreeSlot(BatchEngine().BatchTargetSlot);
}

TEST_F(BatchRegistrationRun, CometDriftPerImageShiftsFramesWithoutMarks) {
  // Each frame shows the comet (the whole field here) one pixel further right.
  for (int i = 0; i < 3; ++i)
    WriteFits(dir.path / ("k00" + std::to_string(i + 1) + ".fit"), W, H, 1,
              [i](int x, int y, int) { return Scene(x - i, y); });
  SetList((dir.path / "k001.fit").string(), (dir.path / "k.fit").string(), {{10, {}, false}});
  Start();
  CometDrift.XPerImage = -1.0; // a measured drift is (first position - second) per image
  Drive();
  const FIT &t = SlotImage[static_cast<size_t>(BatchEngine().BatchTargetSlot)];
  EXPECT_LT(RelativeRms(t.Planes[1], W, 3.0, 4), 0.005);
  FreeSlot(BatchEngine().BatchTargetSlot);
}

TEST_F(BatchRegistrationRun, StepTenOneMarkStacksOnTheReferenceAndRecordsTheShifts) {
  WriteFrames(5);
  MarkAndGoOn(1);
  SetList((dir.path / "f001.fit").string(), (dir.path / "st.fit").string(), {{10, {"1"}, false}});
  BatchSteps[2].Selection = 1;
  Start();
  Drive();
  EXPECT_EQ(starChecks, 1) << "only the first file is checked";
  EXPECT_EQ(firstPrompt, "Markieren Sie einen Stern und klicken danach auf \"Ok, weiter\"!");
  EXPECT_FALSE(MarkersChanged) << "the marks set during the check are taken into account";
  const int target = BatchEngine().BatchTargetSlot;
  ASSERT_TRUE(IsUsedSlot(target));
  ASSERT_EQ(StackFileCount, 5);
  for (int i = 0; i < 5; ++i) {
    const TShiftRecord &r = ShiftRecords[static_cast<size_t>(i)];
    EXPECT_NEAR(r.ImageX1 - r.RefX1, Shifts[static_cast<size_t>(i)].dx, 0.1) << i;
    EXPECT_NEAR(r.ImageY1 - r.RefY1, Shifts[static_cast<size_t>(i)].dy, 0.1) << i;
  }
  const FIT &t = SlotImage[static_cast<size_t>(target)];
  // The target holds the sum of the registered frames.
  EXPECT_LT(RelativeRms(t.Planes[1], W, 5.0, 5), 0.005);
  FreeSlot(target);

  // The written list: N, M, then per file its name, "ref x, img x", "ref y, img y" and the
  // quality (numbers in columns 1-21 and 22-42).
  std::vector<fs::path> lists;
  for (const auto &e : fs::directory_iterator(dir.path))
    if (e.path().extension() == ".qvl")
      lists.push_back(e.path());
  ASSERT_EQ(lists.size(), 1u);
  std::ifstream in(lists[0]);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    lines.push_back(l.substr(0, l.find('\r')));
  ASSERT_GE(lines.size(), 2u + 5 * 4);
  EXPECT_EQ(std::stoi(lines[0]), 5);
  EXPECT_EQ(std::stoi(lines[1]), 1);
  for (int i = 0; i < 5; ++i) {
    const std::size_t at = 2 + static_cast<std::size_t>(i) * 4;
    EXPECT_EQ(fs::path(lines[at]).filename(), "f00" + std::to_string(i + 1) + ".fit");
    const double dx = std::stod(lines[at + 1].substr(21)) - std::stod(lines[at + 1].substr(0, 21));
    const double dy = std::stod(lines[at + 2].substr(21)) - std::stod(lines[at + 2].substr(0, 21));
    EXPECT_NEAR(dx, Shifts[static_cast<size_t>(i)].dx, 0.1) << i;
    EXPECT_NEAR(dy, Shifts[static_cast<size_t>(i)].dy, 0.1) << i;
  }

  // Again from the recorded list: no star check, the same stack.
  ShiftListLoaded = true;
  ShiftListCount = StackFileCount;
  ShiftListMarkCount = 1;
  starChecks = 0;
  onStarCheck = nullptr;
  SetList((dir.path / "f001.fit").string(), (dir.path / "st2.fit").string(), {{10, {"1"}, false}});
  BatchSteps[2].Selection = 1;
  Start();
  Drive();
  EXPECT_EQ(starChecks, 0);
  EXPECT_TRUE(messages.empty()) << messages.front();
  ASSERT_TRUE(IsUsedSlot(BatchEngine().BatchTargetSlot));
  const FIT &again = SlotImage[static_cast<size_t>(BatchEngine().BatchTargetSlot)];
  EXPECT_EQ(BatchEngine().BatchFileCounter, 5);
  EXPECT_LT(RelativeRms(again.Planes[1], W, 5.0, 5), 0.005);
  EXPECT_EQ(StackFileCount, 5) << "a loaded list is not recorded again";
  FreeSlot(BatchEngine().BatchTargetSlot);
  ShiftListLoaded = false;
}

TEST_F(BatchRegistrationRun, StepFourteenMovesOneMarkAndResamplesTwo) {
  WriteFrames(4);
  for (int marks : {1, 2}) {
    SCOPED_TRACE(marks);
    starChecks = 0;
    MarkAndGoOn(marks);
    SetList((dir.path / "f001.fit").string(), (dir.path / ("m" + std::to_string(marks) + ".fit")).string(),
            {{14, {}, false}});
    BatchSteps[2].Selection = marks;
    Start();
    Drive();
    EXPECT_EQ(starChecks, 1);
    EXPECT_TRUE(messages.empty()) << messages.front();
    for (int i = 2; i <= 4; ++i) {
      const fs::path result = dir.path / ("m" + std::to_string(marks) + "_000" + std::to_string(i) + ".fit");
      ASSERT_TRUE(fs::exists(result)) << result;
      ASSERT_TRUE(LoadImageFile(41, result.string()));
      EXPECT_EQ(SlotImage[41].Width, W);
      EXPECT_EQ(SlotImage[41].Height, H);
      EXPECT_LT(RelativeRms(SlotImage[41].Planes[1], W, 1.0, 5), 0.005) << result;
      FreeSlot(41);
    }
    ResetAllSlots();
  }
}

TEST_F(BatchRegistrationRun, OkWithoutTheMarksAsksAgain) {
  WriteFrames(2);
  int calls = 0;
  onStarCheck = [this, &calls] {
    ++calls;
    const int target = BatchEngine().BatchTargetSlot;
    if (calls == 1) {
      EXPECT_EQ(StarCheck.Prompt, "Markieren Sie 2 Sterne und klicken danach auf \"Ok, weiter\"!");
      MarkStar(target, 1, Stars[0]);
      EXPECT_FALSE(BatchEngine().StarCheckOkAllowed()) << "one of two marks";
      PressStarCheckOk(); // pressed anyway: the check comes back
      return;
    }
    MarkStar(target, 2, Stars[1]);
    EXPECT_TRUE(BatchEngine().StarCheckOkAllowed());
    ClickStarCheckNoMore(true);
    PressStarCheckOk();
  };
  SetList((dir.path / "f001.fit").string(), (dir.path / "ok.fit").string(), {{10, {}, false}});
  BatchSteps[2].Selection = 2;
  Start();
  Drive();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(StackFileCount, 2);
  FreeSlot(BatchEngine().BatchTargetSlot);
}

// With the check on for every file, the image window is asked to show the marks it is
// about to measure before each later check: the target's rectangle centred on the star the
// search found, or the target's cross, which the user then moves onto the star. The window
// kept for the next file takes that file's name.
class CheckedMarksTest : public BatchRegistrationRun, public ::testing::WithParamInterface<bool> {};

TEST_P(CheckedMarksTest, EveryLaterCheckShowsTheMarksItMeasures) {
  const bool cross = GetParam();
  WriteFrames(5);
  const Star &star = Stars[0];
  std::vector<std::pair<int, TSlotMarks>> shown;
  onShowMarks = [&shown](int slot) {
    if (slot == BatchEngine().BatchWorkSlot && slot != BatchEngine().BatchTargetSlot)
      shown.emplace_back(slot, SlotMarks[static_cast<size_t>(slot)]);
  };
  std::vector<std::string> captions;
  onCaption = [&captions](int slot) {
    if (slot == BatchEngine().BatchWorkSlot && slot != BatchEngine().BatchTargetSlot)
      captions.push_back(fs::path(SlotFileName[static_cast<size_t>(slot)]).filename().string());
  };
  onStarCheck = [&, cross] {
    const int target = BatchEngine().BatchTargetSlot;
    const int work = BatchEngine().BatchWorkSlot;
    if (work == target) {
      if (cross) {
        TSlotMarks &m = SlotMarks[static_cast<size_t>(target)];
        m.Point1X = static_cast<int>(star.x);
        m.Point1Y = static_cast<int>(star.y);
        m.Point1Visible = true;
      } else {
        MarkStar(target, 1, star);
      }
      PressStarCheckOk(); // the check stays on
      return;
    }
    const int file = BatchEngine().BatchFileCounter + 1;
    const Shift s = Shifts[static_cast<size_t>(file - 1)];
    SCOPED_TRACE(file);
    ASSERT_EQ(shown.size(), 1u) << "the image's marks are shown before its check";
    EXPECT_EQ(shown[0].first, work);
    const TSlotMarks &m = shown[0].second;
    const TSlotMarks &now = SlotMarks[static_cast<size_t>(work)];
    if (cross) {
      EXPECT_TRUE(m.Point1Visible);
      EXPECT_FALSE(m.Shape1Visible);
      EXPECT_EQ(m.Point1X, now.Point1X);
      EXPECT_EQ(m.Point1Y, now.Point1Y);
      // The user drags the cross onto the star.
      SlotMarks[static_cast<size_t>(work)].Point1X = static_cast<int>(std::lround(star.x + s.dx));
      SlotMarks[static_cast<size_t>(work)].Point1Y = static_cast<int>(std::lround(star.y + s.dy));
    } else {
      EXPECT_TRUE(m.Shape1Visible);
      EXPECT_EQ(m.Shape1.Left, now.Shape1.Left);
      EXPECT_EQ(m.Shape1.Top, now.Shape1.Top);
      EXPECT_NEAR((m.Shape1.Left + m.Shape1.Right) / 2.0, star.x + s.dx, 1.0) << "centred on the found star";
      EXPECT_NEAR((m.Shape1.Top + m.Shape1.Bottom) / 2.0, star.y + s.dy, 1.0);
    }
    shown.clear();
    PressStarCheckOk();
  };
  SetList((dir.path / "f001.fit").string(), (dir.path / "cm.fit").string(), {{10, {}, false}});
  BatchSteps[2].Selection = 1;
  Start();
  Drive();
  EXPECT_EQ(starChecks, 5);
  EXPECT_EQ(captions, (std::vector<std::string>{"f003.fit", "f004.fit", "f005.fit"}));
  ASSERT_EQ(StackFileCount, 5);
  // A cross is taken as placed (to the pixel); a rectangle gives the star's centroid.
  const double tolerance = cross ? 0.5 : 0.1;
  for (int i = 0; i < 5; ++i) {
    const TShiftRecord &r = ShiftRecords[static_cast<size_t>(i)];
    EXPECT_NEAR(r.ImageX1 - r.RefX1, Shifts[static_cast<size_t>(i)].dx, tolerance) << i;
    EXPECT_NEAR(r.ImageY1 - r.RefY1, Shifts[static_cast<size_t>(i)].dy, tolerance) << i;
  }
  FreeSlot(BatchEngine().BatchTargetSlot);
}

INSTANTIATE_TEST_SUITE_P(RectangleOrCross, CheckedMarksTest, ::testing::Bool());

TEST_F(BatchRegistrationRun, SkippedFileLeavesNeitherStackNorListNorQuality) {
  WriteFrames(4);
  std::vector<double> qualities;
  std::vector<float> countsBefore;
  int calls = 0;
  onStarCheck = [&] {
    ++calls;
    const int target = BatchEngine().BatchTargetSlot;
    if (calls == 1) {
      MarkStar(target, 1, Stars[0]);
      PressStarCheckOk(); // checks stay on
      return;
    }
    qualities.push_back(ShiftQuality);
    countsBefore.push_back(BatchEngine().QualitySums.Count);
    if (calls == 3)
      PressStarCheckSkip();
    else
      PressStarCheckOk();
  };
  SetList((dir.path / "f001.fit").string(), (dir.path / "sk.fit").string(), {{10, {}, false}});
  BatchSteps[2].Selection = 1;
  Start();
  ShiftMethodChoice = 1; // block correlation: its quality figures count
  Drive();
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(qualities.size(), 3u);
  for (double q : qualities)
    EXPECT_LT(q, QualityNotMeasured) << "block correlation figures count";
  EXPECT_EQ(StackFileCount, 3) << "the skipped file is not recorded";
  EXPECT_EQ(fs::path(StackFileList[2]).filename(), "f004.fit");
  // Each later file is counted by the search before its check; file 3 leaves again.
  EXPECT_EQ(countsBefore, (std::vector<float>{1, 2, 2}));
  EXPECT_EQ(BatchEngine().QualitySums.Count, 2.0f);
  const FIT &t = SlotImage[static_cast<size_t>(BatchEngine().BatchTargetSlot)];
  EXPECT_LT(RelativeRms(t.Planes[1], W, 3.0, 5), 0.005) << "three files stacked";
  FreeSlot(BatchEngine().BatchTargetSlot);
}

TEST_F(BatchRegistrationRun, PoorMatchBringsTheCheckBackWhenReportsAreWanted) {
  WriteFrames(3);
  std::vector<std::string> prompts;
  MarkAndGoOn(1);
  const std::function<void()> first = onStarCheck;
  onStarCheck = [&] {
    if (prompts.empty() && BatchEngine().BatchWorkSlot == BatchEngine().BatchTargetSlot) {
      prompts.push_back("first");
      first();
      QualityCheckActive = true; // "Soll ich mich wieder melden ...": yes
      return;
    }
    prompts.push_back(StarCheck.Prompt);
    ClickStarCheckNoMore(true);
    AskQualityReports = false;
    PressStarCheckOk();
  };
  SetList((dir.path / "f001.fit").string(), (dir.path / "pq.fit").string(), {{10, {}, false}});
  BatchSteps[2].Selection = 1;
  Start();
  ShiftMethodChoice = 1;
  BatchEngine().QualityThreshold = 1e4f; // every match counts as poor
  Drive();
  ASSERT_EQ(prompts.size(), 3u);
  // The prompt says why the file is shown: its match was poorer than the run's.
  const std::string ask = "Die Übereinstimmung ist schwächer als bei den Bildern davor. Ist der richtige Bereich "
                          "markiert? Wenn nein, dann bitte korrigieren und danach auf \"Ok, weiter\" klicken.";
  EXPECT_EQ(prompts[1], ask);
  EXPECT_EQ(prompts[2], ask);
  EXPECT_EQ(BatchEngine().QualitySums.Count, 2.0f) << "checked files count when accepted";
  EXPECT_EQ(StackFileCount, 3);
  FreeSlot(BatchEngine().BatchTargetSlot);
  QualityCheckActive = false;
}

TEST_F(BatchRegistrationRun, BayerSpecialAddsRawFramesIntoAnRgbTarget) {
  // Raw frames of a grey scene (every mosaic colour sees the same light).
  WriteFrames(3);
  MarkAndGoOn(1);
  SetList((dir.path / "f001.fit").string(), (dir.path / "bayer.fit").string(), {{10, {}, false}});
  BatchSteps[2].Selection = 1;
  const auto pattern = MosaicPattern;
  const int rows = RowMode;
  MosaicPattern = {{{0, 1}, {1, 2}, {0, 1}, {1, 2}}}; // RGGB
  RowMode = 1;
  const TRegistrationPage page = BatchDialogControls.RegistrationPage;
  BatchDialogControls.RegistrationPage = TRegistrationPage::BayerSpecial;
  Start();
  Drive();
  BatchDialogControls.RegistrationPage = page;
  MosaicPattern = pattern;
  RowMode = rows;
  EXPECT_TRUE(messages.empty()) << messages.front();
  ASSERT_TRUE(fs::exists(dir.path / "bayer.fit"));
  ASSERT_TRUE(LoadImageFile(41, (dir.path / "bayer.fit").string()));
  const FIT &t = SlotImage[41];
  ASSERT_TRUE(t.IsColor);
  ASSERT_EQ(t.Width, W);
  // The brightest star stays where the reference has it, in every plane.
  for (int p = 1; p <= 3; ++p) {
    const Plane &pl = t.Planes[static_cast<size_t>(p)];
    const auto best = std::max_element(pl.begin() + 10 * W, pl.end() - 10 * W) - pl.begin();
    EXPECT_NEAR(static_cast<int>(best % W), Stars[0].x, 1) << p;
    EXPECT_NEAR(static_cast<int>(best / W), Stars[0].y, 1) << p;
  }
  FreeSlot(41);
  ResetAllSlots();
}

} // namespace
