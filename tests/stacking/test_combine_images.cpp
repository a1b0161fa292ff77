// Adding, subtracting, minimum and maximum of two images: whole shifts against the slice of
// the second image, a half-pixel shift against OpenCV's bilinear warp plus add, the level
// terms where only one image has data, the same bytes on any number of workers and any row
// interleaving, and refused combinations that leave the images alone.
#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "stacking/CombineImages.h"
#include "stacking/CombineRowKernels.h"
#include "support/noise_plane.h"
#include "support/plane_hash.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::HashNoise;
using quenlith::testing_support::MakeImage;

namespace {

// The tests work on process-wide state: the image slots, the worker count and the interpolation
// method. The slots are reset both before and after each test, so no test starts from images
// another one left.
class CombineImagesTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override {
    // Goes back to the worker count 0 after every test, because the worker-count test ends with 4
    // set.
    SetParallelWorkerCount(0);
    ResetAllSlots();
  }
  InterpolationMethodGuard method_;
};

// Wraps the slot's own pixels in a matrix header without copying them, so the matrix changes when
// a combination writes the slot, and it must not outlive the plane's storage. Take a clone where
// the old values are needed after an in-place run. Planes count from 1.
cv::Mat PlaneMat(int slot, int plane = 1) {
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  return cv::Mat(img.Height, img.Width, CV_32F, img.Planes[static_cast<size_t>(plane)].data());
}

// Spread between the smallest and largest pixel that has data, worked out through OpenCV so that
// it is independent of the code under test. NaN fails the comparison in the mask just as no-data
// does, so neither enters the range.
double ValidRange(const cv::Mat &m) {
  double lo, hi;
  cv::minMaxLoc(m, &lo, &hi, nullptr, nullptr, m > NoDataLimit);
  return hi - lo;
}

// The first image with a few holes, the second with others (its planes differ); (x, y) of the
// first meets (x + 3, y - 2) of the second.
void MakePair(int planes, int secondPlanes) {
  // Holes lie on diagonals here and on a product pattern below, so under the shift there are
  // pixels with both values, with only one, and with none. The p + 7 below gives the second image
  // other noise than the first.
  MakeImage(1, 30, 24, planes, [](int x, int y, int p) { return (x + y) % 11 == 0 ? NoData : HashNoise(x, y, p); });
  MakeImage(2, 28, 26, secondPlanes,
            [](int x, int y, int p) { return (x * y) % 13 == 5 ? NoData : 500.0f + HashNoise(x, y, p + 7); });
}

} // namespace

// Rebuilds every output pixel from the two inputs and the level terms, for four modes and four
// pairings of grey and colour, and compares it with the combined slot.
TEST_F(CombineImagesTest, WholeShiftCombinesWithTheSliceOfTheSecondImage) {
  struct Case {
    const char *name;
    int mode;
  };
  const Case cases[] = {
      {"subtract", CombineSubtract}, {"add", CombineAdd}, {"minimum", CombineMinimum}, {"maximum", CombineMaximum}};
  SetInterpolationMethod(MethodBicubic); // whole shifts copy whatever the kernel
  // Plane p of the first image meets plane p of a colour second image, else plane 1: a grey
  // first image takes the colour image's plane 1.
  const std::pair<int, int> planePairs[] = {{1, 1}, {3, 3}, {1, 3}, {3, 1}};
  for (const Case &c : cases)
    for (const auto &[planes, secondPlanes] : planePairs) {
      SCOPED_TRACE(::testing::Message() << c.name << ", planes " << planes << " with " << secondPlanes);
      MakePair(planes, secondPlanes);
      const auto secondPlane = [&](int p) { return secondPlanes == 3 ? p : 1; };
      // Copies of both inputs, because the combination writes to a third slot and has to leave its
      // sources untouched.
      const FIT firstBefore = SlotImage[1], secondBefore = SlotImage[2];
      double level1 = 0, level2 = 0;
      CombineLevels(1, 2, c.mode, level1, level2);
      // Subtraction takes its levels from quantiles, which a test of their own covers. The other
      // modes use the value range, taken from the first image's last plane (plane 3 in colour) and
      // from the plane of the second image that meets it.
      if (c.mode != CombineSubtract) {
        EXPECT_DOUBLE_EQ(level1, ValidRange(PlaneMat(1, planes)));
        EXPECT_DOUBLE_EQ(level2, ValidRange(PlaneMat(2, secondPlane(planes))));
      }
      // The target must already have the first image's size. Filling it with zeros makes a pixel
      // the combination failed to write show up in the comparison.
      MakeImage(3, 30, 24, planes, [](int, int, int) { return 0.0f; });
      ASSERT_TRUE(CombineImagesShifted(1, 2, 3, 1, {10, 10}, {}, {13, 8}, {}, c.mode));
      EXPECT_EQ(SlotImage[1].Planes, firstBefore.Planes);
      EXPECT_EQ(SlotImage[2].Planes, secondBefore.Planes);
      // Factors that lift a lone value to the level of the sum. With levels 100 and 300, fA is 400
      // / 300 and fB is 400 / 100, so a lone second value of 300 and a lone first value of 100
      // both become 400.
      const double fA = (level1 + level2) / level2, fB = (level1 + level2) / level1;
      for (int p = 1; p <= planes; ++p) {
        const cv::Mat a = PlaneMat(1, p), out = PlaneMat(3, p);
        // The slice of the second image on the first image's grid (NoData off it).
        cv::Mat b(24, 30, CV_32F, cv::Scalar(NoData));
        // Pixel (x, y) reads (x + 3, y - 2). The second image is 28 wide, so x runs to 24, giving
        // 25 columns; y starts at 2, giving 22 rows. What lies outside this rectangle stays
        // NoData.
        PlaneMat(2, secondPlane(p))(cv::Rect(3, 0, 25, 22)).copyTo(b(cv::Rect(0, 2, 25, 22)));
        for (int y = 0; y < 24; ++y)
          for (int x = 0; x < 30; ++x) {
            const float av = a.at<float>(y, x), bv = b.at<float>(y, x);
            const bool aOk = IsValid(av), bOk = IsValid(bv);
            float expected = av;
            switch (c.mode) {
            case CombineSubtract:
              // Where one image has no data, its level stands in for the missing value: level1 - b
              // or a - level2. Only a pixel empty in both stays NoData.
              expected = bOk ? static_cast<float>(aOk ? av - bv : level1 - bv)
                             : (aOk ? static_cast<float>(av - level2) : NoData);
              break;
            case CombineAdd:
              expected =
                  bOk ? static_cast<float>(aOk ? av + bv : bv * fA) : (aOk ? static_cast<float>(av * fB) : NoData);
              break;
            case CombineMinimum:
              // A hole in the first image has to be tested for explicitly, since NoData is lower
              // than any valid value and would otherwise win the minimum. With both empty, the
              // result is av, which is NoData itself.
              expected = bOk && (!aOk || bv < av) ? bv : av;
              break;
            case CombineMaximum:
              // No test of the first image is needed here: any valid value is greater than NoData,
              // so a hole loses by itself.
              expected = bOk && bv > av ? bv : av;
              break;
            }
            ASSERT_FLOAT_EQ(out.at<float>(y, x), expected) << "plane " << p << " at " << x << "," << y;
          }
      }
    }
}

TEST_F(CombineImagesTest, SubtractionLevelsAreTheFortyPercentQuantiles) {
  MakePair(1, 1);
  double level1 = 0, level2 = 0;
  CombineLevels(1, 2, CombineSubtract, level1, level2);
  // Each slot is checked against a full sort of its valid pixels, holes left out.
  for (auto [slot, level] : {std::pair{1, level1}, std::pair{2, level2}}) {
    std::vector<float> values;
    for (float v : SlotImage[static_cast<size_t>(slot)].Planes[1])
      if (IsValid(v))
        values.push_back(v);
    std::sort(values.begin(), values.end());
    // The element 40 percent of the way up the sorted values: with 650 valid pixels that is index
    // 260.
    const double q = values[static_cast<size_t>(0.4 * static_cast<double>(values.size()))];
    // The margin of 2 leaves room for a level that approximates the quantile instead of sorting
    // every pixel.
    EXPECT_NEAR(level, q, 2.0) << "slot " << slot;
  }
  // Levels never fall below 0.1: an image of zeros still divides safely.
  MakeImage(4, 10, 10, 1, [](int, int, int) { return 0.0f; });
  // The same slot serves as both images. Its range is 0, and so is its quantile in the subtraction
  // below, so the floor decides the result in both modes.
  CombineLevels(4, 4, CombineAdd, level1, level2);
  EXPECT_DOUBLE_EQ(level1, 0.1);
  CombineLevels(4, 4, CombineSubtract, level1, level2);
  EXPECT_DOUBLE_EQ(level2, 0.1);
}

TEST_F(CombineImagesTest, HalfPixelAddEqualsOpenCvBilinearWarpPlusAdd) {
  SetInterpolationMethod(MethodLinear);
  MakeImage(1, 40, 30, 1, [](int x, int y, int) { return HashNoise(x, y); });
  MakeImage(2, 40, 30, 1, [](int x, int y, int) { return HashNoise(x, y, 5); });
  // The combination below writes into slot 1, and PlaneMat only views the slot, so the first
  // image's old values have to be cloned.
  const cv::Mat a = PlaneMat(1).clone();
  double level1 = 0, level2 = 0;
  CombineLevels(1, 2, CombineAdd, level1, level2);
  ASSERT_TRUE(CombineImagesShifted(1, 2, 1, 1, {0, 0}, {}, {3.5f, -2}, {}, CombineAdd));
  // With WARP_INVERSE_MAP the matrix leads from an output pixel to its source, so (x, y) reads (x
  // + 3.5, y - 2) of the second image, the same direction as the point pair in the call above.
  const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, 3.5, 0, 1, -2);
  cv::Mat warped, expected;
  cv::warpAffine(PlaneMat(2), warped, m, cv::Size(40, 30), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
  cv::add(a, warped, expected);
  // The area where all bilinear samples lie inside the second image: x + 4 must not pass column
  // 39, so x ends at 35, and y - 2 must not fall below 0, so y starts at 2. Outside it OpenCV
  // blends with its zero border while the combination uses the level terms.
  const cv::Rect allTaps(0, 2, 36, 28);
  EXPECT_LT(cv::norm(PlaneMat(1)(allTaps), expected(allTaps), cv::NORM_INF), 0.05);
  // Off the second image the first image's value is scaled by the level terms, so the level
  // of the sum runs on across the border.
  EXPECT_FLOAT_EQ(PlaneMat(1).at<float>(5, 39), static_cast<float>(a.at<float>(5, 39) * (level1 + level2) / level1));
}

TEST_F(CombineImagesTest, EveryWorkerCountAndRowInterleavingGivesTheSameBytes) {
  SetInterpolationMethod(MethodBicubic);
  MakeImage(1, 83, 61, 3, [](int x, int y, int p) { return (x + 2 * y) % 17 == 0 ? NoData : HashNoise(x, y, p); });
  MakeImage(2, 77, 66, 3, [](int x, int y, int p) { return HashNoise(x, y, p + 3); });
  // Two point pairs give a rotation with scale: the step (66, 45) in the first image matches
  // (64.5, 52.75) in the second, a turn of about 5 degrees and a scale of about 1.04. Positions
  // therefore fall between pixels and the kernel really interpolates.
  const TPointF p1A{4, 5}, p2A{70, 50}, p1B{6.5f, 3.25f}, p2B{71, 56};
  for (int mode : {CombineSubtract, CombineAdd, CombineMinimum, CombineMaximum}) {
    SCOPED_TRACE(mode);
    std::vector<Plane> reference;
    for (int workers : {1, 2, 4}) {
      SetParallelWorkerCount(workers);
      // Each run starts from the same target contents. The slot is filled by plain assignment, so
      // its used flag is set by hand.
      SlotImage[3] = SlotImage[1];
      SlotUsed[3] = true;
      ASSERT_TRUE(CombineImagesShifted(1, 2, 3, 2, p1A, p2A, p1B, p2B, mode));
      // The single-worker run comes first and becomes the reference for the other worker counts
      // and for the interleaved runs below.
      if (reference.empty())
        reference.assign(SlotImage[3].Planes.begin(), SlotImage[3].Planes.end());
      EXPECT_EQ(std::vector<Plane>(SlotImage[3].Planes.begin(), SlotImage[3].Planes.end()), reference) << workers;
    }
    // Workers over interleaved rows (four, or three after a failed start) give the same bytes.
    TCombineJob job;
    job.FirstSlot = 1;
    job.SecondSlot = 2;
    job.TargetSlot = 3;
    job.Mode = mode;
    // The row worker is called directly here, without CombineImagesShifted, so the test itself has
    // to prepare the transform, the kernel support and the level terms before the first row is
    // combined.
    job.Transform = TransferTransform(2, p1A, p2A, p1B, p2B);
    SetKernelSupport(InterpolationMethod);
    CombineLevels(1, 2, mode, job.Level1, job.Level2);
    for (int step : {4, 3}) {
      SlotImage[3] = SlotImage[1];
      // The workers run one after another, each taking every step-th row from its own start. Of 61
      // rows and step 4, start 0 takes rows 0, 4, ... 60, which is 16 rows, and the other three
      // take 15 each, so every row is written once.
      for (int start = 0; start < step; ++start)
        CombineRowsInterleaved(job, start, step, nullptr);
      EXPECT_EQ(std::vector<Plane>(SlotImage[3].Planes.begin(), SlotImage[3].Planes.end()), reference) << step;
    }
    // A stop request ends a worker between rows: its rows are left as they were.
    SlotImage[3] = SlotImage[1];
    // The flag is already set when the worker starts, so it must not write even its first row, and
    // the target stays equal to the copy of the first image.
    std::atomic<bool> stop{true};
    CombineRowsInterleaved(job, 0, 1, &stop);
    EXPECT_EQ(SlotImage[3].Planes, SlotImage[1].Planes);
  }
}

TEST_F(CombineImagesTest, RefusedCombinationsLeaveTheImagesAlone) {
  struct Case {
    const char *name;
    int firstPlanes, secondPlanes, targetW, targetH;
    bool secondEmpty;
  };
  // The first target is 11 wide against the first image's 12, with everything else in order. The
  // second case has fitting sizes and only lacks the second image, so each refusal has one cause.
  const Case cases[] = {
      {"target of another size", 1, 1, 11, 9, false},
      {"no second image", 1, 1, 12, 9, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    MakeImage(1, 12, 9, c.firstPlanes, [](int x, int y, int) { return HashNoise(x, y); });
    if (!c.secondEmpty)
      MakeImage(2, 20, 20, c.secondPlanes, [](int x, int y, int) { return HashNoise(x, y, 1); });
    MakeImage(3, c.targetW, c.targetH, c.firstPlanes, [](int, int, int) { return 1.0f; });
    const FIT first = SlotImage[1], target = SlotImage[3];
    // The empty points describe a shift by zero, so the geometry itself gives no reason to refuse.
    EXPECT_FALSE(CombineImagesShifted(1, 2, 3, 1, {}, {}, {}, {}, CombineAdd));
    EXPECT_EQ(SlotImage[1].Planes, first.Planes);
    EXPECT_EQ(SlotImage[3].Planes, target.Planes);
  }
  // Slots 1 and 3 still hold the 12 x 9 images of the last case, and slot 2 is empty there, so
  // slot 3 serves as the second image and the mode is the only thing wrong.
  EXPECT_FALSE(CombineImagesShifted(1, 3, 1, 1, {}, {}, {}, {}, 3)); // no such mode
}

TEST_F(CombineImagesTest, TinyAndEmptyImagesCombineWithoutFault) {
  // 1 x 1 against 1 x 1: the whole pixel adds; a half-pixel shift has no valid position.
  MakeImage(1, 1, 1, 1, [](int, int, int) { return 2.0f; });
  MakeImage(2, 1, 1, 1, [](int, int, int) { return 3.0f; });
  ASSERT_TRUE(CombineImagesShifted(1, 2, 1, 0, {}, {}, {}, {}, CombineAdd));
  EXPECT_FLOAT_EQ(SlotImage[1].Planes[1][0], 5.0f);
  // Position 0.5 lies past the only column, so the second image contributes nothing and the
  // maximum keeps the 5 from the sum before.
  ASSERT_TRUE(CombineImagesShifted(1, 2, 1, 1, {0, 0}, {}, {0.5f, 0}, {}, CombineMaximum));
  EXPECT_FLOAT_EQ(SlotImage[1].Planes[1][0], 5.0f);
  // Both without data: the sum has none; coincident points of a rotation stay finite.
  MakeImage(1, 9, 7, 1, [](int, int, int) { return NoData; });
  MakeImage(2, 9, 7, 1, [](int, int, int) { return NoData; });
  // Both points coincide in each image, so the distances that a rotation's scale and angle are
  // derived from are 0 on both sides.
  ASSERT_TRUE(CombineImagesShifted(1, 2, 1, 2, {3, 3}, {3, 3}, {4, 4}, {4, 4}, CombineAdd));
  for (float v : SlotImage[1].Planes[1])
    EXPECT_EQ(v, NoData);
}

// Adds four frames onto the first in place and recomputes every pixel from the formulas that made
// the frames. The result has to be the mean of the samples present, scaled to five frames,
// whatever holes and borders a pixel met.
TEST_F(CombineImagesTest, RunningWeightBufferOverFiveFramesIsTheCountTimesTheMeanOfTheValidSamples) {
  // Frame k meets pixel (x, y) of the first frame at (x + sx, y + sy); holes differ per frame.
  const int shifts[5][2] = {{0, 0}, {2, -1}, {-3, 1}, {1, 2}, {0, -2}};
  // Returns a generator that holds its own k, so the same formula both fills the slots and later
  // gives back the original samples. The hole spacing 7 + k and the noise plane p + 10 * k differ
  // per frame.
  const auto frame = [](int k) {
    return [k](int x, int y, int p) {
      return (x * 3 + y * (k + 2) + p) % (7 + k) == 0 ? NoData : HashNoise(x, y, p + 10 * k);
    };
  };
  for (int planes : {1, 3}) {
    SCOPED_TRACE(planes);
    ResetAllSlots();
    MakeImage(1, 21, 17, planes, frame(0));
    // Frame k goes to slot k + 1 and has its own size, from 21 x 17 for k = 1 to 18 x 20 for k =
    // 4, so frames end at different places over the first one.
    for (int k = 1; k < 5; ++k)
      MakeImage(k + 1, 22 - k, 16 + k, planes, frame(k));
    // Has to come before the first add, since the image in slot 1 already counts as one frame:
    // four adds then bring the count to 5.
    ASSERT_TRUE(StartRunningWeights(1));
    for (int k = 1; k < 5; ++k)
      ASSERT_TRUE(CombineImagesShifted(1, k + 1, 1, 1, {0, 0}, {},
                                       {static_cast<float>(shifts[k][0]), static_cast<float>(shifts[k][1])}, {},
                                       CombineAdd));
    EXPECT_EQ(RunningWeightCount, 5);
    for (int p = 1; p <= planes; ++p)
      for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 21; ++x) {
          double sum = 0;
          int count = 0;
          for (int k = 0; k < 5; ++k) {
            const int sx = x + shifts[k][0], sy = y + shifts[k][1];
            const FIT &f = SlotImage[static_cast<size_t>(k + 1)];
            if (sx < 0 || sy < 0 || sx >= f.Width || sy >= f.Height)
              continue;
            // Taken from the generator and not from the slot, because slot 1 no longer holds frame
            // 0 but the running result.
            const float v = frame(k)(sx, sy, p);
            if (IsValid(v)) {
              sum += v;
              ++count;
            }
          }
          const std::size_t i = static_cast<size_t>(y) * 21 + static_cast<size_t>(x);
          const float out = SlotImage[1].Planes[static_cast<size_t>(p)][i];
          // A pixel no frame covered with data stays NoData instead of becoming 0 or a division by
          // zero.
          if (count == 0) {
            EXPECT_EQ(out, NoData);
            continue;
          }
          // With three valid samples 100, 110 and 120 the mean is 110 and the result 5 * 110 =
          // 550, where a bare sum would give 330. The relative margin covers the rounding of four
          // float additions and rescalings.
          EXPECT_NEAR(out, 5.0 * sum / count, 2e-5 * 5.0 * sum / count) << p << " " << x << "," << y;
          // The weights lie plane after plane, 21 * 17 = 357 to a plane, so plane 2 starts at
          // index 357. Each weight is the number of frames that had data at that pixel.
          EXPECT_FLOAT_EQ(RunningWeights[static_cast<size_t>(p - 1) * 21 * 17 + i], static_cast<float>(count))
              << p << " " << x << "," << y;
        }
    StopRunningWeights();
  }
  // Off, or sized for another image, the buffer does not count.
  MakeImage(1, 5, 5, 1, [](int, int, int) { return 1.0f; });
  MakeImage(2, 5, 5, 1, [](int, int, int) { return 2.0f; });
  RunningWeightsOn = true;
  // Seven weights cannot belong to a 5 x 5 image with 25 pixels. The add must therefore be the
  // plain 1 + 2 = 3 and leave the frame count at 3.
  RunningWeights.assign(7, 1.0f);
  RunningWeightCount = 3;
  ASSERT_TRUE(CombineImagesShifted(1, 2, 1, 0, {}, {}, {}, {}, CombineAdd));
  EXPECT_FLOAT_EQ(SlotImage[1].Planes[1][0], 3.0f);
  EXPECT_EQ(RunningWeightCount, 3);
  StopRunningWeights();
}

TEST_F(CombineImagesTest, BatchTransformTakesTheCometOffsetOffItsTranslation) {
  const TMarkTransform savedTransform = MarkTransform;
  const TPointF savedComet = CometOffset;
  // An empty warp grid leaves the mark transform and the comet offset as the only inputs set for
  // the batch transform.
  WarpGrid.clear();
  WarpGridWidth = WarpGridHeight = 0;
  MarkTransform = {5.0, 3.0, 1.0, 0.0};
  CometOffset = {2.0f, -1.0f};
  // Type 3 takes its transform from the globals, so the points stay empty. The offset is
  // subtracted: 5 - 2 = 3 and 3 - (-1) = 4.
  const TTransferTransform t = TransferTransform(3, {}, {}, {}, {});
  EXPECT_DOUBLE_EQ(t.Tx, 3.0);
  EXPECT_DOUBLE_EQ(t.Ty, 4.0);
  // A first image walked with that transform equals the whole shift (3, 4).
  MakeImage(1, 16, 12, 1, [](int x, int y, int) { return HashNoise(x, y); });
  MakeImage(2, 16, 12, 1, [](int x, int y, int) { return HashNoise(x, y, 5); });
  MakeImage(3, 16, 12, 1, [](int x, int y, int) { return HashNoise(x, y); });
  ASSERT_TRUE(CombineImagesShifted(1, 2, 1, 3, {}, {}, {}, {}, CombineMaximum));
  // Slot 3 holds the same pixels as slot 1 did, so this is the same combination with the shift
  // given by a point pair.
  ASSERT_TRUE(CombineImagesShifted(3, 2, 3, 1, {0, 0}, {}, {3, 4}, {}, CombineMaximum));
  // Rows 0 to 7 reach rows 4 to 11 of the second image and columns 0 to 11 reach columns 3 to 14,
  // so every compared pixel has a partner inside its 12 rows and 16 columns.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x)
      EXPECT_NEAR(SlotImage[1].Planes[1][static_cast<size_t>(y * 16 + x)],
                  SlotImage[3].Planes[1][static_cast<size_t>(y * 16 + x)], 1e-3);
  MarkTransform = savedTransform;
  CometOffset = savedComet;
}

TEST_F(CombineImagesTest, WorkerCountFollowsTheRowsAndTheMulticoreOption) {
  const bool saved = UseMultiCore;
  UseMultiCore = true;
  // Up to 50 rows one worker does everything; from 51 on there is one per processor, at most 4. A
  // machine with 2 processors gives 2, one with 8 gives 4. With the option off, 5000 rows still
  // get one worker.
  EXPECT_EQ(CombineWorkerCount(50), 1);
  EXPECT_EQ(CombineWorkerCount(51), std::clamp(ProcessorCount(), 1, 4));
  UseMultiCore = false;
  EXPECT_EQ(CombineWorkerCount(5000), 1);
  UseMultiCore = saved;
}

TEST_F(CombineImagesTest, MultiplyingTakesTheProductOverTheCommonAreaWhereBothHaveData) {
  struct Case {
    const char *name;
    int planes, otherPlanes, ow, oh;
    bool normalise;
  };
  // The second image is smaller both ways, then larger both ways, then one column narrower but
  // three rows taller, so the common area is cut by either image.
  const Case cases[] = {{"grey by smaller grey", 1, 1, 9, 6, false},
                        {"colour by grey, normalised", 3, 1, 14, 12, true},
                        {"colour by colour, normalised", 3, 3, 11, 13, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    MakeImage(1, 12, 10, c.planes, [](int x, int y, int p) { return (x + y) % 5 == 0 ? NoData : HashNoise(x, y, p); });
    MakeImage(2, c.ow, c.oh, c.otherPlanes,
              [](int x, int y, int p) { return (x * y) % 7 == 3 ? NoData : 0.5f + HashNoise(x, y, p + 4) / 100; });
    // The product replaces the first image in place, so its old values are kept for the
    // comparison.
    const FIT before = SlotImage[1];
    ASSERT_TRUE(MultiplyByImage(1, 2, c.normalise));
    for (int p = 1; p <= c.planes; ++p) {
      const int op = c.otherPlanes == 3 ? p : 1;
      // Normalising divides by the mean of the matching plane, but never by less than 0.1. With a
      // mean of 1.6 the factor is 0.625, so a pixel of 200 times 1.6 stays 200.
      const double f = c.normalise ? 1.0 / std::max(PlaneMean(2, op), 0.1) : 1.0;
      for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x) {
          const float a = before.Planes[static_cast<size_t>(p)][static_cast<size_t>(y * 12 + x)];
          // The first image's value stands wherever there is no product: outside the common area,
          // where the second has a hole, and where the first has one, which stays NoData.
          float expected = a;
          if (x < c.ow && y < c.oh) {
            // The images meet at their top left corners, and each is indexed with its own width,
            // here c.ow against 12 above.
            const float b = SlotImage[2].Planes[static_cast<size_t>(op)][static_cast<size_t>(y * c.ow + x)];
            if (IsValid(a) && IsValid(b))
              expected = static_cast<float>(static_cast<double>(a) * b * f);
          }
          EXPECT_FLOAT_EQ(SlotImage[1].Planes[static_cast<size_t>(p)][static_cast<size_t>(y * 12 + x)], expected);
        }
    }
  }
  // Slot 5 has not been filled since the last reset.
  EXPECT_FALSE(MultiplyByImage(1, 5, false)); // no such image
}

// Whole-pixel shifts in every mode and the half-pixel bicubic add pinned bit for bit (hashes
// recorded from the row-by-row walk before the row kernels took it over): shifts in every
// direction and off the second image, odd widths past a vector, 1 x 1, no-data runs and NaN
// in either image, grey and colour, into a new target and in place; 1/2/8 workers, plain
// paths forced.
TEST_F(CombineImagesTest, ShiftedCombinationsArePinned) {
  struct Case {
    const char *name;
    int w, h, w2, h2, planes, secondPlanes;
    float dx, dy; // where (0, 0) of the first image lies in the second
    bool inPlace;
    testing_support::TPinned subtract, add, minimum, maximum;
  };
  const Case cases[] = {
      {"1 x 1", 1, 1, 1, 1, 1, 1, 0, 0, false, 0xab17e2bfdd0f84a1ull, 0xa736dd748290ad63ull, 0x468850131afd4d5cull,
       0x732564d827d2f04dull},
      {"odd grey, right and up", 131, 37, 129, 40, 1, 1, 3, -2, false, 0x84e6c7bc7e4d55ccull, 0x1f7be6a5dfc30e38ull,
       0xb4a441ec783a7f73ull, 0xaa1a664b1fd7e45aull},
      {"odd grey, left and down, in place", 131, 37, 140, 33, 1, 1, -5, 4, true, 0x30219b6fcd693ac8ull,
       0x985a9fa0695a5ed5ull, 0x88cd3cdb74229295ull, 0x58db7ee719f1ebabull},
      {"colour with grey second",
       67,
       21,
       70,
       25,
       3,
       1,
       1,
       1,
       false,
       {0xc98ae64a4b3aa943ull, 0xffab0e1b6b593a71ull},
       0x1e00bf60482b83a0ull,
       0x1b934c002b6c01edull,
       0x8a566ed569882a21ull},
      {"colour pair, wide rows",
       1031,
       7,
       1029,
       9,
       3,
       3,
       -2,
       0,
       true,
       {0xa9193d830fcdd944ull, 0x79d8da7bf2d6aa30ull},
       0xcb2fd59eedca344full,
       0x7ba0881697d027cbull,
       0xacb8f42ad7086e99ull},
      {"off the second image",
       40,
       12,
       30,
       12,
       1,
       1,
       35,
       0,
       false,
       {0xa19aca95834beb2ull, 0xa8caa3950efa0d79ull},
       0xaca036efc2aeb22ull,
       0x1253b89cfb4f730bull,
       0x1253b89cfb4f730bull},
      {"half pixel bicubic", 97, 31, 95, 33, 1, 1, 2.5f, -1.5f, false, 0x6180fbffb8db0636ull, 0x9a79e910584db242ull,
       0xbc1a05fec28c131full, 0xba6e1d5e6f9f77dbull},
      {"half pixel bicubic colour, in place",
       45,
       19,
       47,
       20,
       3,
       3,
       -0.5f,
       0.5f,
       true,
       {0xca30925a6c51ab8dull, 0xe2e2d9c465d0aa19ull},
       0xc9dac27503223301ull,
       0xd435de2d825296a4ull,
       0x9429033043f55e9ull},
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int modes[4] = {CombineSubtract, CombineAdd, CombineMinimum, CombineMaximum};
    // Same order as the modes above: the loop uses one index for both.
    const testing_support::TPinned *pins[4] = {&c.subtract, &c.add, &c.minimum, &c.maximum};
    for (int m = 0; m < 4; ++m) {
      SCOPED_TRACE(modes[m]);
      // The work runs once per path and worker count, so it rebuilds the images each time. An
      // in-place run would otherwise start from the result of the one before.
      testing_support::ForEveryPath(
          [&] {
            ResetAllSlots();
            SetInterpolationMethod(MethodBicubic);
            MakeImage(1, c.w, c.h, c.planes, [&](int x, int y, int p) {
              // Eleven empty pixels in a row, starting at column 1, so the run begins and ends
              // inside a vector. The 1 x 1 image has no column 1 and keeps its data.
              if (y == c.h / 2 && x >= 1 && x < 12)
                return NoData;
              if (x == c.w - 1 && y == 0 && p == 1 && c.w > 1)
                return nan;
              return 100.0f + HashNoise(x, y, p);
            });
            MakeImage(2, c.w2, c.h2, c.secondPlanes, [&](int x, int y, int p) {
              // In each row every 23rd column is empty, moving with the row, so holes fall at
              // changing positions within the vectors.
              if ((x * 7 + y) % 23 == 4)
                return NoData;
              if (x == 2 && y == c.h2 - 1 && c.w2 > 2)
                return nan;
              return 300.0f + HashNoise(x, y, p + 9);
            });
            int target = 1;
            if (!c.inPlace) {
              target = 3;
              MakeImage(3, c.w, c.h, c.planes, [](int, int, int) { return 0.0f; });
            }
            // The tens cancel out and leave the shift (dx, dy). EXPECT is used because ASSERT
            // returns without a value, which this value-returning lambda does not allow.
            EXPECT_TRUE(CombineImagesShifted(1, 2, target, 1, {10, 10}, {}, {10 + c.dx, 10 + c.dy}, {}, modes[m]));
            return testing_support::SlotPixelHash(target);
          },
          *pins[m]);
    }
  }
}

TEST(CombineOverlapRowTwins, SameBitsForEveryModeWidthAndValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> a(40), b(40);
  // Periods of 7 and 5 make the pairs repeat only after 35 elements. The ranges overlap, 1000 to
  // 1103.8 against 990 to 1116.8, so minimum and maximum choose now one image, now the other.
  for (int i = 0; i < 40; ++i) {
    a[static_cast<size_t>(i)] = 1000.0f + 17.3f * static_cast<float>(i % 7);
    b[static_cast<size_t>(i)] = 990.0f + 31.7f * static_cast<float>(i % 5);
  }
  a[2] = NoData;
  b[5] = NoData;
  a[7] = nan;
  b[8] = nan;
  a[10] = 0.0f;
  b[10] = -0.0f; // a signed zero against zero: the choice of minimum and maximum shows
  b[11] = 3.4e38f;
  a[11] = 3.4e38f; // overflows to infinity in both
  a[13] = -1e9f;   // exactly the limit: valid for the first image's test, not for the second's
  b[14] = -1e9f;
  a[17] = b[17] = NoData;
  // The two levels, then the factor for a lone second value (about 2.41) and the one for a lone
  // first value (about 1.71).
  const TCombineTerms terms{1234.5, 876.25, (1234.5 + 876.25) / 876.25, (1234.5 + 876.25) / 1234.5};
  for (int mode : {CombineSubtract, CombineAdd, CombineMinimum, CombineMaximum})
    for (int start : {0, 1})
      for (int width : {0, 1, 3, 4, 5, 11, 31}) {
        SCOPED_TRACE(::testing::Message() << "mode " << mode << " start " << start << " width " << width);
        // Both buffers are filled with 7 and compared over all 40 elements, so a write before the
        // start or past the width shows as well.
        std::vector<float> plain(40, 7.0f), vector(40, 7.0f);
        CombineOverlapRowPlain(mode, terms, a.data() + start, b.data() + start, plain.data() + start, width);
        CombineOverlapRowSse(mode, terms, a.data() + start, b.data() + start, vector.data() + start, width);
        // Compared as bytes because NaN never equals itself and -0.0 equals 0.0, so a comparison
        // by value would reject equal NaNs and miss a differing sign of zero.
        EXPECT_EQ(std::memcmp(plain.data(), vector.data(), plain.size() * sizeof(float)), 0);
        // In place, as when the first image is the target.
        std::vector<float> plainIn = a, vectorIn = a;
        CombineOverlapRowPlain(mode, terms, plainIn.data() + start, b.data() + start, plainIn.data() + start, width);
        CombineOverlapRowSse(mode, terms, vectorIn.data() + start, b.data() + start, vectorIn.data() + start, width);
        EXPECT_EQ(std::memcmp(plainIn.data(), vectorIn.data(), plainIn.size() * sizeof(float)), 0);
      }
}

// The check that a stretch takes only the one float operation: a single value that is not
// (no-data, NaN, the limit itself in the second image) in any lane of any start gives false
// in both twins; the limit itself in the first image counts as data, as in the kernel.
TEST(OverlapPairsValidTwins, OneValueWithoutDataAnywhereGivesFalse) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Bad {
    const char *name;
    float a, b;
    bool valid;
  };
  const Bad bads[] = {{"no data first", NoData, 5.0f, false},
                      {"no data second", 5.0f, NoData, false},
                      {"NaN first", nan, 5.0f, false},
                      {"NaN second", 5.0f, nan, false},
                      {"limit first", -1e9f, 5.0f, true},
                      {"limit second", 5.0f, -1e9f, false},
                      {"just above the limit", -0.999e9f, -0.999e9f, true}};
  for (const Bad &bad : bads)
    for (int start : {0, 1, 3})
      for (int width : {0, 1, 4, 7, 8, 9, 17, 33})
        for (int at = 0; at < width; at += std::max(1, width / 5)) {
          SCOPED_TRACE(::testing::Message() << bad.name << " start " << start << " width " << width << " at " << at);
          std::vector<float> a(40, 100.0f), b(40, -200.0f);
          a[static_cast<size_t>(start + at)] = bad.a;
          b[static_cast<size_t>(start + at)] = bad.b;
          EXPECT_EQ(OverlapPairsValidPlain(a.data() + start, b.data() + start, width), bad.valid);
          EXPECT_EQ(OverlapPairsValidSse(a.data() + start, b.data() + start, width), bad.valid);
          // With the ranges taken on the way: those of ValidRange, from other start values.
          for (int i = 0; i < 40; ++i) {
            // The bad value survives this: floats near 1e9 lie 64 apart, so adding at most 28 or
            // subtracting at most 22.5 rounds back to the same value, and NaN stays NaN.
            a[static_cast<size_t>(i)] += (i * 7 % 13) == 0 ? 0.0f : 3.5f * static_cast<float>(i % 9);
            b[static_cast<size_t>(i)] -= 2.25f * static_cast<float>(i % 11);
          }
          // Lowest and highest of the first image, then of the second. The ranges continue from
          // what is passed in: valid values from 100 up pull the 700 down and push the 20 up,
          // while the second pair starts inverted and so empty.
          float expected[4] = {700.0f, 20.0f, MaxFloatValue, -MaxFloatValue};
          ValidRangePlain(a.data() + start, static_cast<size_t>(width), expected[0], expected[1]);
          ValidRangePlain(b.data() + start, static_cast<size_t>(width), expected[2], expected[3]);
          float plain[4] = {700.0f, 20.0f, MaxFloatValue, -MaxFloatValue};
          float vector[4] = {700.0f, 20.0f, MaxFloatValue, -MaxFloatValue};
          // The ranges must be complete even when the answer is false, so the check may not stop
          // at the first value without data.
          EXPECT_EQ(PairRangesValidPlain(a.data() + start, b.data() + start, width, plain), bad.valid);
          EXPECT_EQ(PairRangesValidSse(a.data() + start, b.data() + start, width, vector), bad.valid);
          EXPECT_EQ(std::memcmp(plain, expected, sizeof plain), 0);
          EXPECT_EQ(std::memcmp(vector, expected, sizeof vector), 0);
          // The AVX2 twin runs only where the processor has those instructions; elsewhere the call
          // would end the test with an illegal instruction.
          if (CpuHasAVX2) {
            float wide[4] = {700.0f, 20.0f, MaxFloatValue, -MaxFloatValue};
            EXPECT_EQ(PairRangesValidAvx2(a.data() + start, b.data() + start, width, wide), bad.valid);
            EXPECT_EQ(std::memcmp(wide, expected, sizeof wide), 0);
          }
        }
}

TEST(ValidRangeTwins, SameExtremesForEveryWidthAndValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v(40);
  for (int i = 0; i < 40; ++i)
    v[static_cast<size_t>(i)] = 500.0f + 37.25f * static_cast<float>((i * 7) % 13) - 200.0f * static_cast<float>(i % 3);
  v[1] = NoData;
  v[4] = nan;
  v[6] = -1e9f; // the limit itself: not valid
  v[9] = -0.999e9f;
  v[12] = 3e18f; // above the start values
  v[13] = std::numeric_limits<float>::infinity();
  v[19] = nan;
  v[23] = -std::numeric_limits<float>::infinity();
  // Starts 0 and 1 cover the no-data value, the NaN and the limit, 14 covers a NaN and negative
  // infinity, and from 24 on every value is valid.
  for (int start : {0, 1, 14, 24})
    for (int width : {0, 1, 3, 4, 5, 11}) {
      if (start + width > 40)
        continue;
      SCOPED_TRACE(::testing::Message() << "start " << start << " width " << width);
      // An inverted range stands for "nothing found yet": with width 0 or without a valid value
      // both twins must leave it as it is.
      float plainLo = MaxFloatValue, plainHi = -MaxFloatValue, vectorLo = plainLo, vectorHi = plainHi;
      ValidRangePlain(v.data() + start, static_cast<size_t>(width), plainLo, plainHi);
      ValidRangeSse(v.data() + start, static_cast<size_t>(width), vectorLo, vectorHi);
      EXPECT_EQ(std::memcmp(&plainLo, &vectorLo, sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(&plainHi, &vectorHi, sizeof(float)), 0);
    }
  // A whole row with every kind of value, from other start values.
  float plainLo = 10.0f, plainHi = 20.0f, vectorLo = 10.0f, vectorHi = 20.0f;
  // The only pass that reaches elements 12 and 13, 3e18 and infinity, which the short stretches
  // above skip.
  ValidRangePlain(v.data(), v.size(), plainLo, plainHi);
  ValidRangeSse(v.data(), v.size(), vectorLo, vectorHi);
  EXPECT_EQ(plainLo, vectorLo);
  EXPECT_EQ(plainHi, vectorHi);
}

// The sampled combinations pinned bit for bit (hashes recorded from the pixel-by-pixel walk
// before the row sampler took it over): every interpolation method, a half-pixel shift and a
// rotation with scale, grey and colour, a grey second image, the running weight buffer; and
// whole shifts (recorded before their levels came with the row pass); the four modes hashed
// one after the other. 61 rows, so that "Multicores" spreads them over
// the workers; 1/2/8 workers, plain paths forced.
TEST_F(CombineImagesTest, SampledCombinationsArePinned) {
  struct Case {
    const char *name;
    int method;
    int type;
    // Type 1 uses only the first pair and leaves the others empty. In the rotations the step (50,
    // 30) of the first image matches (49.25, 33) of the second: a turn of about 3 degrees and a
    // scale of about 1.02.
    TPointF p2A, p1B, p2B; // p1A is (10, 10)
    int planes, secondPlanes;
    bool running;
    testing_support::TPinned pinned;
  };
  const Case cases[] = {
      {"linear, half pixel",
       MethodLinear,
       1,
       {},
       {10.5f, 9.5f},
       {},
       1,
       1,
       false,
       {0x2a4fc426ca1d612bull, 0x6aca3ea666f5326eull}},
      {"neuro, rotation",
       MethodNeuro,
       2,
       {60, 40},
       {11.25f, 8.5f},
       {60.5f, 41.5f},
       1,
       1,
       false,
       {0x48a62016734bcac6ull, 0xdbe20359f351eda5ull}},
      {"bicubic, half pixel",
       MethodBicubic,
       1,
       {},
       {9.5f, 10.5f},
       {},
       1,
       1,
       false,
       {0x65eb19becbdc85c0ull, 0x8eeebbc1b684b568ull}},
      {"bicubic, rotation, colour",
       MethodBicubic,
       2,
       {60, 40},
       {11.25f, 8.5f},
       {60.5f, 41.5f},
       3,
       3,
       false,
       0x84aca32ea9122d2eull},
      {"bicubic, colour with grey second",
       MethodBicubic,
       1,
       {},
       {12.3f, 7.7f},
       {},
       3,
       1,
       false,
       {0x56c245ebe11ea542ull, 0xd8f77fd2360da9bull}},
      {"bicubic, running weights", MethodBicubic, 1, {}, {10.5f, 10.5f}, {}, 3, 3, true, 0xbf2a40774c91fc03ull},
      {"dSinc, rotation",
       MethodDSinc,
       2,
       {60, 40},
       {11.25f, 8.5f},
       {60.5f, 41.5f},
       1,
       1,
       false,
       {0x3a1d64d116e7f537ull, 0x40f630b977982d93ull}},
      {"Lanczos3, half pixel",
       MethodLanczos3,
       1,
       {},
       {10.5f, 10.5f},
       {},
       1,
       1,
       false,
       {0x3d8a5aaa064891a1ull, 0x411b739684325cd2ull}},
      {"Lanczos3, rotation, colour",
       MethodLanczos3,
       2,
       {60, 40},
       {11.25f, 8.5f},
       {60.5f, 41.5f},
       3,
       3,
       false,
       0xcaf2e6771564d7e2ull},
      {"NoHalo, rotation",
       MethodNoHalo,
       2,
       {60, 40},
       {11.25f, 8.5f},
       {60.5f, 41.5f},
       1,
       1,
       false,
       {0xffa79fe86b18a368ull, 0x2e2686b13145637ull}},
      {"whole shift", MethodBicubic, 1, {}, {13, 8}, {}, 1, 1, false, {0xd45dc2c0d61414caull, 0xbf84304ad970e35eull}},
      {"whole shift, colour", MethodBicubic, 1, {}, {7, 12}, {}, 3, 3, false, 0x435e7a1959f861aeull},
      {"whole shift, colour with grey second",
       MethodBicubic,
       1,
       {},
       {12, 10},
       {},
       3,
       1,
       false,
       {0xcdb1b84cd498e448ull, 0x4f6a96e1579bc4c7ull}},
      {"whole shift past the second image",
       MethodBicubic,
       1,
       {},
       {95, 10},
       {},
       1,
       1,
       false,
       {0x4232a0293dc06f19ull, 0xe01be651cfb87e8aull}},
      {"whole shift, running weights", MethodBicubic, 1, {}, {11, 9}, {}, 3, 3, true, 0x4ac8f777dfe099c6ull},
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const bool multiCore = UseMultiCore;
  // Without the option 61 rows would still run on one worker, and the worker counts would not be
  // exercised.
  UseMultiCore = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ForEveryPath(
        [&] {
          std::uint64_t hash = 0;
          for (int mode : {CombineSubtract, CombineAdd, CombineMinimum, CombineMaximum}) {
            ResetAllSlots();
            SetInterpolationMethod(c.method);
            MakeImage(1, 83, 61, c.planes, [&](int x, int y, int p) {
              if (y == 30 && x >= 1 && x < 12)
                return NoData;
              if (x == 82 && y == 0 && p == 1)
                return nan;
              return 100.0f + HashNoise(x, y, p);
            });
            MakeImage(2, 79, 64, c.secondPlanes, [&](int x, int y, int p) {
              // Besides the scattered holes, nine empty pixels in row 20, wide enough that a
              // kernel centred there finds no data next to it.
              if ((x * 7 + y) % 23 == 4 || (y == 20 && x > 30 && x < 40))
                return NoData;
              if (x == 2 && y == 63)
                return nan;
              return 300.0f + HashNoise(x, y, p + 9);
            });
            MakeImage(3, 83, 61, c.planes, [](int, int, int) { return 0.0f; });
            // Weights belong to addition only. The other modes of a running case still combine in
            // place in slot 1, but without the buffer.
            if (c.running && mode == CombineAdd) {
              EXPECT_TRUE(StartRunningWeights(1));
            }
            EXPECT_TRUE(CombineImagesShifted(1, 2, c.running ? 1 : 3, c.type, {10, 10}, c.p2A, c.p1B, c.p2B, mode));
            // Multiplying before mixing in the next hash makes the order count, so results swapped
            // between two modes would change the outcome.
            hash = hash * 1099511628211ull ^ testing_support::SlotPixelHash(c.running ? 1 : 3);
            // The weight buffer is part of the pinned result. It is hashed before it is stopped,
            // and stopped before the next mode starts.
            if (RunningWeightsOn) {
              hash = hash * 1099511628211ull ^ testing_support::PlaneHash(RunningWeights);
              StopRunningWeights();
            }
          }
          return hash;
        },
        c.pinned);
  }
  // Puts the global option back as it was before this test.
  UseMultiCore = multiCore;
}
