// Iterative PSF and Gauss sharpening: the direct separable Gaussian (vector and plain twins,
// OpenCV as the reference), the star-box helpers, the pick-up of the marked star, both
// dialog functions through the run frame, and astropy's Gaussian2D measuring that stars
// get narrower while the sky stays as it was.
#include "processing/PsfSharpen.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "core/SyntheticStar.h"
#include "display/StarBox.h"
#include "measure/StarFit.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quenlith {
namespace {

using testing_support::MakeImage;

// A pixel takes one draw to decide between hole and data, and a second draw only when it is data.
// The same seed with another noDataShare therefore gives different values, not the same picture
// with holes. pick stays below 1 and is compared with <, so a share of 0 gives no hole.
std::vector<float> NoisyPlane(int w, int h, unsigned seed, double noDataShare) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-500.0f, 70000.0f);
  std::uniform_real_distribution<double> pick(0.0, 1.0);
  std::vector<float> v(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (float &x : v)
    x = pick(rng) < noDataShare ? NoData : u(rng);
  return v;
}

// ---- The direct separable Gaussian ----

TEST(SeparableGauss, KernelReachIsTheFirstSmallWeightAndStaysInsideTheTable) {
  struct Case {
    float radius;
    int reach;
  };
  // exp(-(i/r)^2) < 0.01 from i > 2.146 r; a radius above ~119 has no such i below 256.
  for (const Case c : {Case{0.5f, 2}, Case{1.6f, 4}, Case{0.8f, 2}, Case{10.0f, 22}, Case{118.0f, 254},
                       Case{120.0f, 255}, Case{1000.0f, 255}}) {
    SCOPED_TRACE(c.radius);
    const TSeparableGaussKernel k = SeparableGaussKernel(c.radius);
    // The reach includes the first weight under 0.01. Radius 1.6 gives 2.146 * 1.6 = 3.43, so the
    // reach is 4; radius 120 would need 258 and is cut to 255.
    EXPECT_EQ(k.Reach, c.reach);
    // The weights are not normalised: the centre is 1, so whoever uses the table must divide by
    // the sum of the weights that took part.
    EXPECT_EQ(k.Weights[0], 1.0f);
  }
}

TEST(SeparableGauss, SseAndPlainGiveTheSameBits) {
  struct Case {
    int w, h;
    float radius;
    int x0, x1, y0, y1;
    double noData;
  };
  // The rectangle limits are inclusive. The cases cover a kernel taller than the image (radius 3.3
  // reaches 8 rows in a plane of 7), one far larger than the image in both directions (radius
  // 150), a 3 x 3 rectangle in a plane that is nine tenths holes, and a single pixel.
  const Case cases[] = {
      {37, 23, 1.6f, 0, 36, 0, 22, 0.0}, {37, 23, 1.6f, 0, 36, 0, 22, 0.15},  {101, 7, 3.3f, 5, 98, 1, 5, 0.3},
      {5, 9, 0.8f, 0, 4, 0, 8, 0.5},     {63, 41, 150.0f, 3, 60, 2, 39, 0.1}, {18, 18, 2.0f, 7, 9, 7, 9, 0.9},
      {1, 1, 1.0f, 0, 0, 0, 0, 0.0},     {131, 40, 3.0f, 0, 130, 0, 39, 0.0}, {131, 40, 1.6f, 2, 127, 1, 38, 0.002}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " r " << c.radius << " nodata " << c.noData);
    const std::vector<float> src = NoisyPlane(c.w, c.h, static_cast<unsigned>(c.w * 31 + c.h), c.noData);
    const TSeparableGaussKernel kernel = SeparableGaussKernel(c.radius);
    // Both outputs start with the same noise instead of zeros. The comparison below covers the
    // whole plane, so a path that writes outside the rectangle shows up there too.
    std::vector<float> plainOut = NoisyPlane(c.w, c.h, 7, 0.0), sseOut = plainOut, t1(src.size()), t2(src.size());
    TSeparableGaussPlane p;
    p.Src = src.data();
    p.Width = c.w;
    p.Height = c.h;
    p.X0 = c.x0;
    p.X1 = c.x1;
    p.Y0 = c.y0;
    p.Y1 = c.y1;
    p.Kernel = &kernel;
    p.Temp = t1.data();
    p.Dst = plainOut.data();
    ASSERT_TRUE(SeparableGaussOnPlane(p, false, {}));
    p.Temp = t2.data();
    p.Dst = sseOut.data();
    ASSERT_TRUE(SeparableGaussOnPlane(p, true, {}));
    // memcmp compares bit patterns, which is stricter than comparing floats: 0 and -0 would count
    // as different here.
    ASSERT_EQ(std::memcmp(plainOut.data(), sseOut.data(), src.size() * sizeof(float)), 0);
    // In place (the correction image of function 10 is blurred into itself).
    std::vector<float> inPlacePlain = src, inPlaceSse = src;
    // Temp still points to t2 with the contents of the run before, so a pass that read stale
    // scratch values could show up as a difference between the two in-place results.
    p.Src = p.Dst = inPlacePlain.data();
    ASSERT_TRUE(SeparableGaussOnPlane(p, false, {}));
    p.Src = p.Dst = inPlaceSse.data();
    ASSERT_TRUE(SeparableGaussOnPlane(p, true, {}));
    ASSERT_EQ(std::memcmp(inPlacePlain.data(), inPlaceSse.data(), src.size() * sizeof(float)), 0);
  }
}

// The interior (R from every edge) against OpenCV's separable filter with the normalised
// kernel; a rectangle gives the same pixels as the whole image; outside it nothing changes.
TEST(SeparableGauss, MatchesOpenCvInsideAndLeavesTheOutsideAlone) {
  ResetAllSlots();
  const int w = 80, h = 60;
  MakeImage(1, w, h, 1, [](int x, int y, int) { return 1000.0f + 800.0f * std::sin(0.3f * x) * std::cos(0.2f * y); });
  // The source lies between 200 and 1800, and a weighted mean cannot leave that range, so a
  // remaining -7 marks a pixel that was not written.
  MakeImage(2, w, h, 1, [](int, int, int) { return -7.0f; });
  MakeImage(3, w, h, 1, [](int, int, int) { return -7.0f; });
  const float radius = 2.2f;
  ASSERT_TRUE(ApplySeparableGauss(1, 2, 0, 0, w - 1, 0, h - 1, radius, false, 1, ""));
  ASSERT_TRUE(ApplySeparableGauss(1, 3, 1, 20, 50, 10, 40, radius, false, 1, ""));
  const TSeparableGaussKernel k = SeparableGaussKernel(radius);
  // Radius 2.2 has a reach of 5, hence 11 taps. The weights are divided by their sum because
  // OpenCV applies a kernel as given, while the function under test yields a mean.
  cv::Mat kernel(2 * k.Reach + 1, 1, CV_32F);
  double sum = 0;
  for (int i = -k.Reach; i <= k.Reach; ++i)
    sum += k.Weights[static_cast<size_t>(std::abs(i))];
  for (int i = -k.Reach; i <= k.Reach; ++i)
    kernel.at<float>(i + k.Reach) = static_cast<float>(k.Weights[static_cast<size_t>(std::abs(i))] / sum);
  // The Mat only wraps the memory of the slot's plane and copies nothing, so slot 1 must stay as
  // it is until the filter has run; the result goes to ref.
  cv::Mat src(h, w, CV_32F, SlotImage[1].Planes[1].data()), ref;
  cv::sepFilter2D(src, ref, CV_32F, kernel, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
  // Only pixels with a full kernel around them are compared (x from 5 to 74, y from 5 to 54), so
  // the way either side treats the border plays no part.
  for (int y = k.Reach; y < h - k.Reach; ++y)
    for (int x = k.Reach; x < w - k.Reach; ++x)
      ASSERT_NEAR(GetPixelValue(2, 1, x, y), ref.at<float>(y, x), 2e-3) << x << "," << y;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The match is exact, also on the rim of the rectangle. The blur at x = 20 therefore has to
      // read source pixels from x = 15 on: the rectangle limits what is written, not what is read.
      const bool inside = x >= 20 && x <= 50 && y >= 10 && y <= 40;
      ASSERT_EQ(GetPixelValue(3, 1, x, y), inside ? GetPixelValue(2, 1, x, y) : -7.0f) << x << "," << y;
    }
  ResetAllSlots();
}

TEST(SeparableGauss, NoDataNeverLeaksIntoTheMean) {
  ResetAllSlots();
  const int w = 31, h = 17;
  // In a row every fifth pixel is a hole, while radius 3 reaches 7 pixels, so a mean finds data
  // everywhere. The loop below checks the whole plane, which means the holes too must come out as
  // 250, and a hole counted as a value would pull the mean away from it.
  MakeImage(1, w, h, 1, [](int x, int y, int) { return (x * 7 + y * 3) % 5 == 0 ? NoData : 250.0f; });
  ASSERT_TRUE(ApplySeparableGauss(1, 1, 0, 0, w - 1, 0, h - 1, 3.0f, false, 1, ""));
  for (float v : SlotImage[1].Planes[1])
    ASSERT_NEAR(v, 250.0f, 1e-3f);
  // A column and row wholly without data stay without data.
  MakeImage(1, w, h, 1, [](int x, int y, int) { return x == 4 || y == 6 ? NoData : 10.0f * x; });
  MakeImage(2, w, h, 1, [](int, int, int) { return 0.0f; });
  // The pixel checked afterwards is (4, 6), the crossing, whose whole row and whole column hold no
  // data.
  ASSERT_TRUE(ApplySeparableGauss(1, 2, 0, 0, w - 1, 0, h - 1, 0.5f, false, 1, ""));
  EXPECT_EQ(GetPixelValue(2, 1, 4, 6), NoData);
  ResetAllSlots();
}

TEST(SeparableGauss, SameBitsOnOneTwoAndEightWorkers) {
  ResetAllSlots();
  const int w = 257, h = 301;
  const std::vector<float> src = NoisyPlane(w, h, 99, 0.05);
  std::vector<std::vector<float>> results;
  for (int workers : {1, 2, 8}) {
    SetParallelWorkerCount(workers);
    MakeImage(1, w, h, 1, [&](int x, int y, int) { return src[static_cast<size_t>(y * w + x)]; });
    // The target is cleared before each run and compared as a whole, so the margin outside the
    // rectangle has to stay 0 for each worker count as well.
    MakeImage(2, w, h, 1, [](int, int, int) { return 0.0f; });
    ASSERT_TRUE(ApplySeparableGauss(1, 2, 0, 3, w - 4, 2, h - 3, 4.5f, false, 1, ""));
    results.push_back(SlotImage[2].Planes[1]);
  }
  // The worker count outlives a call, and these plain tests have no fixture to reset it, so it
  // must be put back here or later tests would run with eight workers.
  SetParallelWorkerCount(0);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
  ResetAllSlots();
}

// ---- Star box helpers ----

TLockedpart GaussBox(double sigma, float peak, float background, int planes = 1) {
  TLockedpart box;
  box.PlaneCount = planes;
  box.DisplaySize = 32;
  for (int p = 1; p <= planes; ++p)
    for (int y = 0; y < StarBoxSize; ++y)
      for (int x = 0; x < StarBoxSize; ++x) {
        // The peak sits on cell (15, 15), not in the middle of the 32 cells, so there are 15 cells
        // to its left and 16 to its right.
        const double r2 = (x - 15) * (x - 15) + (y - 15) * (y - 15);
        box.At(p, x, y) = background + static_cast<float>(peak * std::exp(-r2 / (2 * sigma * sigma)));
      }
  // Min and Max are stored in the box and do not follow writes to its cells. Tests that change a
  // cell afterwards call this again before they use the box.
  StarBoxMinMax(box);
  return box;
}

TEST(StarBoxHelpers, PsfExtentFollowsTheProfileAndAnEmptyBoxGivesTheCentre) {
  TLockedpart zero = GaussBox(1.0, 0.0f, 0.0f);
  EXPECT_EQ(PsfExtent(zero), (TImageRect{15, 15, 15, 15}));
  TLockedpart empty = zero;
  empty.Pixels[0].fill(NoData);
  StarBoxMinMax(empty);
  EXPECT_EQ(PsfExtent(empty), (TImageRect{15, 15, 15, 15}));
  // 2 % of the peak: exp(-d^2 / 2) > 0.02 for d < 2.797, i.e. out to 2 pixels for sigma 1.
  EXPECT_EQ(PsfExtent(GaussBox(1.0, 1000.0f, 0.0f)), (TImageRect{13, 13, 17, 17}));
  // For sigma 6 the 2 % level lies 6 * 2.797 = 16.8 cells out, beyond the farthest cell in the row
  // (16 away), so the extent is cut by the box itself.
  TLockedpart wide = GaussBox(6.0, 1000.0f, 0.0f);
  EXPECT_EQ(PsfExtent(wide), (TImageRect{0, 0, 31, 31}));
  // A smaller DisplaySize limits the extent although the profile goes on: 16 leaves 7 cells on
  // either side of the centre, 15 - 7 = 8 to 15 + 7 = 22.
  wide.DisplaySize = 16;
  EXPECT_EQ(PsfExtent(wide), (TImageRect{8, 8, 22, 22}));
}

TEST(StarBoxHelpers, SmoothStarBoxBlendsKeepsNoDataAndSurvivesHugeWidths) {
  TLockedpart box = GaussBox(1.0, 1000.0f, 10.0f);
  box.At(1, 3, 4) = NoData;
  StarBoxMinMax(box);
  TLockedpart same = box;
  SmoothStarBox(same, 3.0f, 0.0f);
  EXPECT_EQ(same.Pixels, box.Pixels);
  TLockedpart smooth = box;
  // The last argument is the blend in percent. The centre is 1010, so 20 % keeps 0.8 * 1010 = 808
  // and adds a fifth of the blurred value, which is positive but lower than 1010. The result must
  // lie between 808 and 1010.
  SmoothStarBox(smooth, 3.0f, 20.0f);
  EXPECT_EQ(smooth.At(1, 3, 4), NoData);
  EXPECT_LT(smooth.At(1, 15, 15), box.At(1, 15, 15));
  EXPECT_GT(smooth.At(1, 15, 15), 0.8f * box.At(1, 15, 15));
  EXPECT_FLOAT_EQ(smooth.Max, smooth.At(1, 15, 15));
  // A width whose weights never fall below 0.01: every cell becomes the box mean.
  TLockedpart flat = box;
  SmoothStarBox(flat, 500.0f, 100.0f);
  EXPECT_NEAR(flat.At(1, 0, 0), flat.At(1, 31, 31), 0.5f);
  // A width of 0 switches the smoothing off even with a blend of 50 %.
  TLockedpart untouched = box;
  SmoothStarBox(untouched, 0.0f, 50.0f);
  EXPECT_EQ(untouched.Pixels, box.Pixels);
}

TEST(StarBoxHelpers, SharpenedProfileIsTheFourthPowerOfTheScaledBox) {
  TLockedpart box = GaussBox(1.5, 200.0f, 0.0f);
  box.At(1, 0, 0) = -100.0f;
  box.At(1, 1, 0) = NoData;
  StarBoxMinMax(box);
  // The box is divided by its maximum of 200 and raised to the fourth power with the sign kept:
  // -100 becomes -0.5 and then -0.0625. For a Gaussian the fourth power halves the width, here
  // sigma 1.5 to 0.75, which is what makes the profile sharper than the star.
  SharpenPsfBox(box);
  EXPECT_FLOAT_EQ(box.At(1, 15, 15), 1.0f);
  EXPECT_FLOAT_EQ(box.At(1, 0, 0), -0.0625f); // -(0.5)^4
  EXPECT_EQ(box.At(1, 1, 0), NoData);
  EXPECT_FLOAT_EQ(box.Max, 1.0f);
  EXPECT_FLOAT_EQ(box.Min, -0.0625f);
}

// ---- Star fields ----

// A grey star field: stars drawn sharp, blurred with a Gaussian of blurSigma, then sky and
// Gaussian noise added.
void StarField(int slot, int w, int h, const std::vector<std::pair<int, int>> &stars, double blurSigma, float sky,
               float noise, unsigned seed = 3) {
  // The order matters: the stars are blurred on an empty plane and the noise comes last. Noise
  // added before the blur would be smoothed along with the stars, and the sky would no longer
  // scatter by the amount asked for.
  MakeImage(slot, w, h, 1, [](int, int, int) { return 0.0f; });
  for (const auto &[x, y] : stars)
    AddSyntheticStar(slot, x, y, 1.0);
  Plane &p = SlotImage[static_cast<size_t>(slot)].Planes[1];
  if (blurSigma > 0) {
    // The Mat shares the plane's memory, and the blur has the same size and type as its input, so
    // the result lands directly in the slot.
    cv::Mat m(h, w, CV_32F, p.data());
    cv::GaussianBlur(m, m, cv::Size(0, 0), blurSigma, blurSigma, cv::BORDER_REFLECT);
  }
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, noise);
  for (float &v : p)
    v += sky + (noise > 0 ? n(rng) : 0.0f);
  // The pixels were written past the slot functions, so the stored minimum and maximum have to be
  // brought up to date by hand.
  UpdateMinMax(slot);
}

// The stars stand roughly 40 pixels apart and at least 17 from the edges, so a 32-cell star box
// around one of them does not hold a neighbour's centre. The first star is the one Field marks as
// the PSF, and the astropy test measures the others.
const std::vector<std::pair<int, int>> &FieldStars() {
  static const std::vector<std::pair<int, int>> stars = {{20, 20},  {60, 18},  {100, 24}, {22, 62},  {64, 60},
                                                         {104, 66}, {18, 104}, {62, 100}, {102, 106}};
  return stars;
}

// Runs the two dialog functions without a user interface. Slots, settings and filter state are
// global, so SetUp brings them to a known state and replaces the shell hooks with lambdas that
// record messages, progress captions and tool modes. Tests then go through start, compute and
// cancel as the dialog would, with slot 1 as the source.
class PsfSharpenTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetFunktionDefTable();
    ClearFilterBodies();
    FilterRun().Reset();
    ResetSettings();
    StarBox = TLockedpart{};
    PsfSharpenBox = TLockedpart{};
    AbortRequested = StopRequested = false;
    OperationFinished = true;
    // This must come after ClearFilterBodies, which would otherwise remove the bodies again and
    // leave nothing to compute with.
    InstallPsfSharpenBodies();
    Hooks().activeWindowSlot = [] { return 1; };
    Hooks().showImageWindow = [](int slot) { SlotHasWindow[static_cast<size_t>(slot)] = true; };
    Hooks().closeSlotWindow = [](int slot) {
      ReleaseSlot(slot);
      return true;
    };
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    // Progress reports reach the test while a computation is running, so onProgress can raise
    // AbortRequested at a chosen iteration and percentage. Reports with a negative percentage are
    // passed on but not kept in captions.
    Hooks().showChannelProgress = [this](int, int, int percent, const std::string &caption) {
      if (percent >= 0)
        captions.push_back(caption);
      if (onProgress)
        onProgress(caption, percent);
    };
    FilterRun().View.setToolMode = [this](int mode) { toolModes.push_back(mode); };
    FilterRun().View.copyMarkers = [](int src, int dst) {
      SlotMarks[static_cast<size_t>(dst)] = SlotMarks[static_cast<size_t>(src)];
    };
  }
  // The hooks installed in SetUp hold this fixture's pointer, so they must be dropped before the
  // object goes away.
  void TearDown() override {
    FilterRun().Reset();
    ClearFilterBodies();
    ResetShellHooks();
    ResetAllSlots();
    ResetFunktionDefTable();
    ResetSettings();
    SetParallelWorkerCount(0);
    AbortRequested = StopRequested = false;
  }
  // The star field in slot 1 with a window and the point mark on its first star.
  static void Field(unsigned seed = 3) {
    StarField(1, 124, 124, FieldStars(), 1.6, 500.0f, 4.0f, seed);
    SlotHasWindow[1] = true;
    SlotMarks[1].Point1Visible = true;
    SlotMarks[1].Point1X = FieldStars()[0].first;
    SlotMarks[1].Point1Y = FieldStars()[0].second;
  }
  // k counts from 1 while the array starts at 0. The position is a fraction of the slider's range,
  // not the value shown: on the iteration slider of function 9 position 0 means 1 and position
  // 0.05 means 2.45.
  static void SetSlider(int fn, int k, float position) {
    FunktionDefTable[static_cast<size_t>(fn)].Trackbars[static_cast<size_t>(k - 1)].Position = position;
  }
  // Returns -1 when no dialog was opened. Slot 1 holds the source, so callers check for a slot
  // above 1 before they compute.
  int StartPsf(const TPsfImageChooser &choose = {}) {
    const TPsfStart started = StartPsfSharpen("Iteratives &PSF-schärfen", choose);
    return started == TPsfStart::DialogShown ? FilterRun().WorkSlot : -1;
  }
  int StartGauss() {
    EXPECT_TRUE(FilterRun().StartFilterFunction(10, "&Iteratives Gauss-schärfen"));
    return FilterRun().WorkSlot;
  }
  static void Compute() { FilterRun().ComputeClick(); }
  static void Close() {
    FilterRun().CancelClick();
    ASSERT_FALSE(FilterRun().Visible);
  }
  // Returned by value on purpose: the copy survives both a second Compute on the same slot and the
  // closing of the dialog.
  static Plane WorkPlane(int work) { return SlotImage[static_cast<size_t>(work)].Planes[1]; }
  // Runs function fn once with the current sliders and returns plane 1 of the result.
  Plane RunOnce(int fn) {
    // The result is copied before Close, because closing goes through Cancel, which gives up the
    // work image. Slot 1 keeps the source, so runs in a row start from the same pixels and can be
    // compared bit for bit.
    const int work = fn == 9 ? StartPsf() : StartGauss();
    EXPECT_GT(work, 1);
    Compute();
    Plane result = WorkPlane(work);
    Close();
    return result;
  }
  // Counts progress reports, not iterations. One iteration may report several times, so the tests
  // ask only whether a text occurred or not.
  int Count(const std::string &text) const {
    return static_cast<int>(std::count_if(captions.begin(), captions.end(),
                                          [&](const std::string &c) { return c.find(text) != std::string::npos; }));
  }

  std::vector<std::string> messages;
  std::vector<std::string> captions;
  std::vector<int> toolModes;
  std::function<void(const std::string &, int)> onProgress;
};

// ---- The pick-up ----

TEST_F(PsfSharpenTest, PointMarkIsMeasuredIntoTheStarBoxWithItsBackgroundRemoved) {
  Field();
  ASSERT_TRUE(TakePsfFromMarkedStar(1, {}));
  EXPECT_TRUE(messages.empty());
  // BoxX and BoxY give the place of the box in the image and the centroid is relative to the box,
  // so their sum is the star's position in image pixels.
  EXPECT_NEAR(StarBox.BoxX + StarBox.CentroidX, 20.0, 0.6);
  EXPECT_NEAR(StarBox.BoxY + StarBox.CentroidY, 20.0, 0.6);
  EXPECT_NEAR(StarBoxBackground(StarBox, 1, 0.5f), 0.0f, 1e-3f);
  // Without "PSF skalieren" the sky stays in the box.
  OptionFlags[18] = 0;
  ASSERT_TRUE(TakePsfFromMarkedStar(1, {}));
  EXPECT_NEAR(StarBoxBackground(StarBox, 1, 0.5f), 500.0f, 5.0f);
}

TEST_F(PsfSharpenTest, SelectionIsRefinedToTheStarInside) {
  // One star far from the frame's centre: a box cut around the centre would miss it.
  StarField(1, 124, 124, {{20, 80}}, 1.6, 500.0f, 4.0f);
  SlotHasWindow[1] = true;
  SlotMarks[1].Shape1Visible = true;
  // The middle of this frame is about (62, 80), 42 pixels from the star at (20, 80), while a box
  // of 32 cells around the middle would begin near x = 47.
  SlotMarks[1].Shape1 = {5, 40, 120, 120};
  ASSERT_TRUE(TakePsfFromMarkedStar(1, {}));
  EXPECT_NEAR(StarBox.BoxX + StarBox.CentroidX, 20.0, 0.6);
  EXPECT_NEAR(StarBox.BoxY + StarBox.CentroidY, 80.0, 0.6);
  EXPECT_GT(StarBox.FwhmA, 1.0f);
}

TEST_F(PsfSharpenTest, WithoutAMarkTheChosenImageIsAskedAndCancelEndsWithTheMessage) {
  Field();
  SlotMarks[1].Point1Visible = false;
  StarField(2, 124, 124, FieldStars(), 1.6, 500.0f, 4.0f, 9);
  SlotHasWindow[2] = true;
  SlotMarks[2].Point1Visible = true;
  SlotMarks[2].Point1X = 62;
  SlotMarks[2].Point1Y = 100;
  std::vector<std::pair<int, std::string>> asked;
  ASSERT_TRUE(TakePsfFromMarkedStar(1, [&](int slot, const std::string &caption) {
    asked.emplace_back(slot, caption);
    return 2;
  }));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, 1);
  EXPECT_EQ(asked[0].second, "Von welchem Bild soll die PSF genommen werden?");
  EXPECT_NEAR(StarBox.BoxX + StarBox.CentroidX, 62.0, 0.6);
  EXPECT_NEAR(StarBox.BoxY + StarBox.CentroidY, 100.0, 0.6);

  // Cancelled: the message, false.
  EXPECT_FALSE(TakePsfFromMarkedStar(1, [](int, const std::string &) { return -1; }));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Die PSF konnte nicht bestimmt werden. Bitte die PSF markieren!");

  // Two unmarked images offering each other end the question instead of asking for ever.
  SlotMarks[2].Point1Visible = false;
  int questions = 0;
  // The chooser is handed the slot that was just found without a mark. The answers lead from 1 to
  // 2 and back to 1, which has been looked at already, so the search must stop after the second
  // question.
  EXPECT_FALSE(TakePsfFromMarkedStar(1, [&](int slot, const std::string &) {
    ++questions;
    return slot == 1 ? 2 : 1;
  }));
  EXPECT_EQ(questions, 2);
}

TEST_F(PsfSharpenTest, BackgroundIsTakenOffPerPlaneByTheColourModel) {
  // Entry 0 is unused because planes count from 1. With sky levels of 100, 200 and 300, model 0
  // must bring each plane to 0, while model 1 takes the background off plane 1 and leaves 200 and
  // 300 in the others.
  const float sky[4] = {0, 100.0f, 200.0f, 300.0f};
  struct Case {
    int model;
    float expected[4];
  };
  for (const Case c : {Case{0, {0, 0.0f, 0.0f, 0.0f}}, Case{1, {0, 0.0f, 200.0f, 300.0f}}}) {
    SCOPED_TRACE(c.model);
    MakeImage(1, 64, 64, 3, [&](int x, int y, int p) {
      const double r2 = (x - 30) * (x - 30) + (y - 33) * (y - 33);
      return sky[p] + static_cast<float>(5000.0 * std::exp(-r2 / 4.0));
    });
    SlotImage[1].ColorModel = c.model;
    UpdateMinMax(1);
    SlotHasWindow[1] = true;
    SlotMarks[1].Point1Visible = true;
    SlotMarks[1].Point1X = 30;
    SlotMarks[1].Point1Y = 33;
    ASSERT_TRUE(TakePsfFromMarkedStar(1, {}));
    ASSERT_EQ(StarBox.PlaneCount, 3);
    for (int p = 1; p <= 3; ++p)
      EXPECT_NEAR(StarBoxBackground(StarBox, p, 0.5f), c.expected[p], 0.01f) << "plane " << p;
  }
  // A grey box: plane 1's background.
  MakeImage(1, 64, 64, 1, [](int x, int y, int) {
    const double r2 = (x - 30) * (x - 30) + (y - 33) * (y - 33);
    return 700.0f + static_cast<float>(5000.0 * std::exp(-r2 / 4.0));
  });
  UpdateMinMax(1);
  ASSERT_TRUE(TakePsfFromMarkedStar(1, {}));
  EXPECT_NEAR(StarBoxBackground(StarBox, 1, 0.5f), 0.0f, 0.01f);
}

TEST_F(PsfSharpenTest, StartWithoutAStarFreesTheWorkImageAndOpensNoDialog) {
  Field();
  SlotMarks[1].Point1Visible = false;
  // The start creates a work image before the star is known, so the image count has to be the same
  // again once the pick-up fails.
  const int before = CountImages();
  EXPECT_EQ(StartPsfSharpen("Iteratives &PSF-schärfen", [](int, const std::string &) { return -1; }), TPsfStart::NoPsf);
  EXPECT_EQ(CountImages(), before);
  EXPECT_FALSE(FilterRun().Visible);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_TRUE(toolModes.empty());
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
}

TEST_F(PsfSharpenTest, StartPreparesTheDialogsPsfBoxAndTheMarkingTool) {
  Field();
  const int work = StartPsf();
  ASSERT_GT(work, 1);
  EXPECT_TRUE(FilterRun().Visible);
  EXPECT_EQ(CurrentFilterFunction, 9);
  EXPECT_EQ(FilterRun().Caption, "Iteratives PSF-schärfen");
  EXPECT_EQ(toolModes, std::vector<int>{2});
  // Repeats the preparation on a copy of the measured star: smooth first, then sharpen. The order
  // matters, since sharpening scales by the maximum left after smoothing and so ends at a peak of
  // exactly 1. It also requires that StarBox itself still holds the unsmoothed star after the
  // start.
  TLockedpart expected = StarBox;
  SmoothStarBox(expected, 3.0f, 20.0f);
  SharpenPsfBox(expected);
  EXPECT_EQ(PsfSharpenBox.Pixels, expected.Pixels);
  EXPECT_FLOAT_EQ(PsfSharpenBox.Max, 1.0f);
  Close();
}

// ---- Function 9 ----

TEST_F(PsfSharpenTest, PsfStrengthBelowOneTenthWorksAsOneTenth) {
  Field();
  SetSlider(9, 2, 0.0f); // one iteration
  // Positions 0 and 0.025 must give the same bits as 0.05, where the lower limit still holds; 0.1
  // must differ, which shows that the slider has an effect at all.
  SetSlider(9, 1, 0.05f);
  const Plane atTenth = RunOnce(9);
  SetSlider(9, 1, 0.0f);
  EXPECT_EQ(RunOnce(9), atTenth);
  SetSlider(9, 1, 0.025f);
  EXPECT_EQ(RunOnce(9), atTenth);
  SetSlider(9, 1, 0.1f);
  EXPECT_NE(RunOnce(9), atTenth);
}

TEST_F(PsfSharpenTest, IterationCountsRoundForPsfAndNotForGauss) {
  Field();
  SetSlider(9, 2, 0.0f); // "Iterationen" 1
  RunOnce(9);
  EXPECT_GT(Count("PSF-schärfen  I: 1"), 0);
  // As a substring this also rules out the iterations 20 to 29.
  EXPECT_EQ(Count("I: 2"), 0);
  // Without clearing, captions of the run before would answer for the next one.
  captions.clear();
  SetSlider(9, 2, 0.05f); // 2.45 -> 2
  RunOnce(9);
  EXPECT_GT(Count("  I: 2"), 0);
  EXPECT_EQ(Count("  I: 3"), 0);
  captions.clear();
  SetSlider(10, 2, 0.5f); // 20.5: 21 iterations
  RunOnce(10);
  EXPECT_GT(Count("Gauss I:21"), 0);
  EXPECT_EQ(Count("Gauss I:22"), 0);
}

TEST_F(PsfSharpenTest, NothingAboveTFallsBelowItAndNothingBelowTIsLowered) {
  for (int fn : {9, 10}) {
    SCOPED_TRACE(fn);
    for (bool black : {true, false}) {
      Field();
      FunktionDefTable[static_cast<size_t>(fn)].CheckBoxes[0].Checked = black;
      SetSlider(fn, 1, fn == 9 ? 1.0f : 0.4f); // the strongest steps
      SetSlider(fn, 3, 1.0f);
      // One step: a pixel clamped to T may be lowered by the next one, as it is then at T.
      SetSlider(fn, 2, 0.0f);
      // The limits are computed from the untouched source with the same slider that the function
      // reads, slider 1 for function 9 and slider 3 for function 10, so they match those of the
      // run.
      const TSharpenLevels lv = fn == 9 ? PsfSharpenLevels(1, GetTrackbarValue(9, 1), black)
                                        : GaussSharpenLevels(1, GetTrackbarValue(10, 3), black);
      const Plane out = RunOnce(fn);
      const Plane &src = SlotImage[1].Planes[1];
      int changed = 0;
      for (size_t i = 0; i < src.size(); ++i) {
        // Three rules are checked per pixel. Above Bright a pixel may fall, but not below Bright;
        // for function 9 a pixel under Bright may only rise; for function 10 a pixel at or under
        // Black keeps its exact value. The count of changed pixels keeps a filter that does
        // nothing from passing.
        changed += out[i] != src[i];
        if (src[i] > lv.Bright) {
          ASSERT_GE(out[i], static_cast<float>(lv.Bright)) << i;
        } else if (fn == 9 && src[i] < lv.Bright) {
          ASSERT_GE(out[i], src[i]) << i;
        }
        if (fn == 10 && src[i] <= lv.Black) {
          ASSERT_EQ(out[i], src[i]) << i;
        }
      }
      EXPECT_GT(changed, 100);
    }
  }
}

TEST_F(PsfSharpenTest, AnotherStarChangesTheReblurButNotTheSharpenedProfile) {
  Field();
  SetSlider(9, 2, 0.0f);
  const int work = StartPsf();
  ASSERT_GT(work, 1);
  Compute();
  const Plane first = WorkPlane(work);
  const TLockedpart profile = PsfSharpenBox;
  // The marking tool measures a wider star meanwhile.
  StarField(5, 64, 64, {{32, 32}}, 3.0, 500.0f, 0.0f);
  SlotHasWindow[5] = true;
  // Writes straight into the shared StarBox while the dialog is open. Compute must pick up this
  // new box for the reblur, whereas PsfSharpenBox was made at the start and has to stay as it was.
  ASSERT_TRUE(MeasureStar(5, 32, 32, 0, StarBox, false, true, false));
  Compute();
  EXPECT_NE(WorkPlane(work), first);
  EXPECT_EQ(PsfSharpenBox.Pixels, profile.Pixels);
  Close();
}

TEST_F(PsfSharpenTest, InterruptionKeepsTheFinishedIterations) {
  for (int fn : {9, 10}) {
    SCOPED_TRACE(fn);
    Field();
    SetSlider(fn, 2, 0.0f); // one iteration
    const Plane one = RunOnce(fn);
    SetSlider(fn, 2, fn == 9 ? 0.2f : 0.1f); // several
    const std::string second = fn == 9 ? "  I: 2" : " I:2";
    // The stop arrives in the middle of the second iteration. The image must then equal the
    // one-iteration result bit for bit, so a half-finished iteration may not leave traces in the
    // work image.
    onProgress = [&](const std::string &caption, int percent) {
      if (caption.find(second) != std::string::npos && percent > 60)
        AbortRequested = true;
    };
    const int work = fn == 9 ? StartPsf() : StartGauss();
    Compute();
    // The lambda refers to a local of this loop pass, so it must be removed before that local is
    // gone.
    onProgress = nullptr;
    EXPECT_FALSE(FilterRun().Computed);
    EXPECT_EQ(WorkPlane(work), one);
    Close();
  }
}

TEST_F(PsfSharpenTest, SameResultOnOneTwoAndEightWorkers) {
  for (int fn : {9, 10}) {
    SCOPED_TRACE(fn);
    Field();
    SetSlider(fn, 2, 0.1f);
    std::vector<Plane> results;
    for (int workers : {1, 2, 8}) {
      SetParallelWorkerCount(workers);
      results.push_back(RunOnce(fn));
    }
    SetParallelWorkerCount(0);
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
  }
}

TEST_F(PsfSharpenTest, VectorAndPlainRowKernelsGiveTheSameImage) {
  for (int fn : {9, 10})
    for (int radio : {0, 1}) {
      if (fn == 10 && radio == 1)
        continue;
      SCOPED_TRACE(testing::Message() << fn << " radio " << radio);
      Field();
      // Holes of no data among the stars and the sky.
      for (int i = 0; i < 124 * 124; i += 97)
        SlotImage[1].Planes[1][static_cast<size_t>(i)] = NoData;
      // The step of 97 shares no factor with the width of 124, so the 159 holes wander through all
      // columns and meet the vector code at different offsets.
      UpdateMinMax(1);
      SetSlider(fn, 2, 0.1f);
      std::vector<Plane> results;
      for (bool sse : {false, true}) {
        // 0 forces the plain row code and 1 the vector code. The value is global, which is why it
        // goes back to -1 after the loop.
        SharpenKernelPath = sse ? 1 : 0;
        const int work = fn == 9 ? StartPsf() : StartGauss();
        ASSERT_GT(work, 1);
        FilterRun().Radio1Index = radio;
        Compute();
        results.push_back(WorkPlane(work));
        Close();
      }
      SharpenKernelPath = -1;
      ASSERT_EQ(results[0].size(), results[1].size());
      EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0);
      EXPECT_NE(results[0], SlotImage[1].Planes[1]);
    }
}

// ---- Bad input ----

TEST_F(PsfSharpenTest, TinyRegionsAndStarlessMarksChangeNothing) {
  for (int fn : {9, 10}) {
    SCOPED_TRACE(fn);
    Field();
    const int work = fn == 9 ? StartPsf() : StartGauss();
    ASSERT_GT(work, 1);
    // The start copied the source's marks to the work image. They are replaced there, not in slot
    // 1, because the computation takes its region from the work image.
    SlotMarks[static_cast<size_t>(work)] = TSlotMarks{};
    SlotMarks[static_cast<size_t>(work)].Shape1Visible = true;
    SlotMarks[static_cast<size_t>(work)].Shape1 = {10, 10, 11, 40}; // two columns
    Compute();
    EXPECT_EQ(WorkPlane(work), SlotImage[1].Planes[1]);
    Close();
  }
  // A flat image: the box holds no star, nothing is sharpened and nothing breaks.
  MakeImage(1, 40, 40, 1, [](int, int, int) { return 300.0f; });
  UpdateMinMax(1);
  SlotMarks[1] = TSlotMarks{};
  SlotMarks[1].Point1Visible = true;
  SlotMarks[1].Point1X = 20;
  SlotMarks[1].Point1Y = 20;
  const int work = StartPsf();
  ASSERT_GT(work, 1);
  // The dialog still opens for a flat image. With the background removed the box is empty, and the
  // extent shrinks to the centre cell.
  EXPECT_EQ(PsfExtent(StarBox), (TImageRect{15, 15, 15, 15}));
  Compute();
  EXPECT_EQ(WorkPlane(work), SlotImage[1].Planes[1]);
  Close();
  // A one-pixel image.
  MakeImage(1, 1, 1, 1, [](int, int, int) { return 5.0f; });
  SlotMarks[1].Point1X = SlotMarks[1].Point1Y = 0;
  const int one = StartPsf();
  // Both outcomes of the start are accepted for a single pixel; if the dialog opens, the
  // computation must leave the pixel as it is.
  if (one > 1) {
    Compute();
    EXPECT_EQ(WorkPlane(one), SlotImage[1].Planes[1]);
    Close();
  }
}

TEST_F(PsfSharpenTest, GaussWithoutAFreeSlotComputesNothingAndWritesNoHistory) {
  Field();
  const int work = StartGauss();
  ASSERT_GT(work, 1);
  // The slots are filled only after the start, since the work image needs one itself. Function 10
  // asks for a further slot for its helper image when it computes, and now finds none.
  for (int s = 1; s <= SlotLimit; ++s)
    if (!SlotUsed[static_cast<size_t>(s)])
      MakeImage(s, 2, 2, 1, [](int, int, int) { return 1.0f; });
  FilterHelperSlot = -1;
  Compute();
  EXPECT_FALSE(HelperSlotValid);
  EXPECT_EQ(FilterHelperSlot, -1);
  EXPECT_FALSE(FilterRun().Computed);
  EXPECT_EQ(WorkPlane(work), SlotImage[1].Planes[1]);
  // With a slot the same press computes.
  ReleaseSlot(SlotLimit);
  Compute();
  EXPECT_TRUE(HelperSlotValid);
  EXPECT_EQ(FilterHelperSlot, SlotLimit);
  EXPECT_TRUE(FilterRun().Computed);
  EXPECT_NE(WorkPlane(work), SlotImage[1].Planes[1]);
  Close();
}

// ---- astropy as the judge ----

// Widths (geometric mean of the two standard deviations) of astropy's Gaussian2D fitted to
// each star of the list in plane 1 of a w x h image.
std::vector<double> FittedWidths(const Plane &plane, int w, int h, const std::vector<std::pair<int, int>> &stars) {
  testing_support::TempDir dir("psf_widths_");
  const std::filesystem::path image = dir.path / "field.f32", out = dir.path / "widths.txt";
  {
    // The inner block closes the stream, so the bytes are written out before Python opens the
    // file. The file is bare 32-bit floats without a header, which is why width and height go on
    // the command line.
    std::ofstream f(image, std::ios::binary);
    f.write(reinterpret_cast<const char *>(plane.data()), static_cast<std::streamsize>(plane.size() * sizeof(float)));
  }
  const std::string script =
      (std::filesystem::path(QUENLITH_TEST_DATA).parent_path() / "processing" / "star_widths.py").string();
  std::ostringstream cmd;
  cmd << "/usr/bin/python3 '" << script << "' '" << image.string() << "' " << w << " " << h << " 7";
  for (const auto &[x, y] : stars)
    cmd << " " << x << " " << y;
  cmd << " > '" << out.string() << "'";
  EXPECT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();
  std::vector<double> widths;
  std::ifstream in(out);
  // Reading ends at the first thing that is not a number. After a failed script the list is short
  // or empty, and callers must check its length before they index it.
  for (double v; in >> v;)
    widths.push_back(v);
  return widths;
}

// Root mean square about the mean of the sky pixels farther than 9 pixels from every star.
double SkyRms(const Plane &p, int w, int h) {
  double s = 0, s2 = 0;
  long n = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      bool sky = true;
      // 81 is 9 squared, so the distance is compared without a square root.
      for (const auto &[sx, sy] : FieldStars())
        sky = sky && (x - sx) * (x - sx) + (y - sy) * (y - sy) > 81;
      if (!sky)
        continue;
      const double v = p[static_cast<size_t>(y * w + x)];
      s += v;
      s2 += v * v;
      ++n;
    }
  const double m = s / n;
  // With a sky of 500 and noise of 4 this is the small difference of two numbers near 250000.
  // Rounding could push it just under 0 for a flat sky, and the root would then be NaN, hence the
  // max. At least one sky pixel is needed for the division by n.
  return std::sqrt(std::max(0.0, s2 / n - m * m));
}

TEST_F(PsfSharpenTest, AstropySeesNarrowerStarsAndAnUnchangedSky) {
  Field();
  const int w = 124, h = 124;
  // The first star is left out because it supplied the PSF; the widths are judged on stars the
  // sharpening was not measured from.
  const std::vector<std::pair<int, int>> others(FieldStars().begin() + 1, FieldStars().end());
  const std::vector<double> before = FittedWidths(SlotImage[1].Planes[1], w, h, others);
  ASSERT_EQ(before.size(), others.size()) << "astropy (python3-astropy) is needed for this test";
  const double skyBefore = SkyRms(SlotImage[1].Planes[1], w, h);
  for (int fn : {9, 10}) {
    SCOPED_TRACE(fn);
    const Plane out = RunOnce(fn); // the dialog's start values
    const std::vector<double> after = FittedWidths(out, w, h, others);
    ASSERT_EQ(after.size(), others.size());
    for (size_t i = 0; i < others.size(); ++i) {
      SCOPED_TRACE(i);
      // Every star at least 10 % narrower.
      EXPECT_LT(after[i], 0.9 * before[i]) << before[i];
    }
    // The sky below the black level is left alone: its rms stays within 5 %.
    EXPECT_LT(SkyRms(out, w, h), 1.05 * skyBefore);
    // No dark ring: nothing around a star drops more than 5 sigma below the sky.
    for (const auto &[sx, sy] : others)
      for (int y = sy - 8; y <= sy + 8; ++y)
        for (int x = sx - 8; x <= sx + 8; ++x)
          ASSERT_GT(out[static_cast<size_t>(y * w + x)], 500.0f - 5 * 4.0f) << x << "," << y;
  }
}

} // namespace
} // namespace quenlith
