// Moving a second image into the grid of a reference: whole shifts (also negative ones) copy
// exactly what a slice of the image holds, a half-pixel shift equals OpenCV's bilinear warp,
// the 0.9-pixel margin, rotation, the warp grid, one plane at a time, and masking.
#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "measure/ImageTransfer.h"
#include "measure/ImageTransferKernels.h"
#include "measure/RegistrationTransforms.h"
#include "support/noise_plane.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::HashNoise;
using quenlith::testing_support::MakeImage;

namespace {

// The fixture gives the tests clean slots and clears the global state they share: the slots,
// WarpGrid with its two dimensions, MarkTransform and the worker count. A typical test fills slot
// 2 as source and slot 1 as target with MakeImage, calls WarpImage, WarpChannel or MaskImage, and
// reads the target's planes back through PlaneMat, At or SlotHash. The transfer mode selects the
// transform: 1 shifts by one point pair, 2 also turns and scales by two pairs, 3 takes
// MarkTransform plus the grid and ignores the points.
class ImageTransferTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  // The grid vector and its dimensions are emptied together, so that no later test finds sizes
  // that describe cells which are gone.
  void TearDown() override {
    WarpGrid.clear();
    WarpGridWidth = WarpGridHeight = 0;
    MarkTransform = TMarkTransform{};
    SetParallelWorkerCount(0);
    ResetAllSlots();
  }
  // googletest builds a new fixture object for each test, so this guard is constructed before
  // SetUp and destroyed after TearDown, which itself does nothing about the interpolation method
  // the tests set.
  InterpolationMethodGuard method_;
};

// Wraps the plane's own memory without copying it. The matrix is usable only while that plane
// keeps its storage, so take a new one after the slot is filled again. Planes count from 1.
cv::Mat PlaneMat(int slot, int plane = 1) {
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  return cv::Mat(img.Height, img.Width, CV_32F, img.Planes[static_cast<size_t>(plane)].data());
}

// GetPixelValue takes the plane before the coordinates, whereas this helper puts it last so that
// it can default to 1.
float At(int slot, int x, int y, int plane = 1) {
  return GetPixelValue(slot, plane, x, y);
}

// The expected result of a whole shift (dx, dy): the overlapping slice of B, NoData elsewhere.
cv::Mat SliceShift(const cv::Mat &b, int w, int h, int dx, int dy) {
  // Everything starts as NoData and only the overlap is overwritten, so pixels of A without a
  // partner in B are already right.
  cv::Mat out(h, w, CV_32F, cv::Scalar(NoData));
  // Pixel (x, y) of the result reads b at (x + dx, y + dy). With a 31 x 23 b, a 28 x 25 result and
  // the shift (3, -2), the overlap runs over x 0 to 27 and y 2 to 24, and copies the 28 x 23 block
  // of b that starts at (3, 0).
  const int x0 = std::max(0, -dx), y0 = std::max(0, -dy);
  const int x1 = std::min(w, b.cols - dx), y1 = std::min(h, b.rows - dy);
  // A shift of 40 on a width of 31 gives x1 = -9, below x0 = 0. The rectangle would have a
  // negative width, so the copy is skipped and the result stays all NoData.
  if (x1 > x0 && y1 > y0)
    b(cv::Rect(x0 + dx, y0 + dy, x1 - x0, y1 - y0)).copyTo(out(cv::Rect(x0, y0, x1 - x0, y1 - y0)));
  return out;
}

} // namespace

// Source and target differ in size in both directions, so the slice is cut by the source's edge in
// some cases and by the target's in others.
TEST_F(ImageTransferTest, WholeShiftsCopyTheSliceOfTheSecondImage) {
  struct Case {
    const char *name;
    TPointF p1A, p1B;
    int dx, dy;
  };
  // Only the difference of the two points counts: 7.3 - 10.3 = -3 and 7.7 - 5.7 = 2 make a whole
  // shift although each point has a fraction.
  const Case cases[] = {
      {"(3, -2)", {10, 10}, {13, 8}, 3, -2},
      {"(-3, 2)", {10, 10}, {7, 12}, -3, 2},
      {"negative both", {20, 15}, {15, 11}, -5, -4},
      {"none", {4, 4}, {4, 4}, 0, 0},
      {"fractional points, whole difference", {10.3f, 5.7f}, {7.3f, 7.7f}, -3, 2},
      {"beyond the image", {0, 0}, {40, 0}, 40, 0},
  };
  SetInterpolationMethod(MethodBicubic); // copies must not depend on the kernel
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int planes : {1, 3}) {
      // The single NoData pixel must travel with the shift like a value. For (3, -2) it moves from
      // (7, 9) of the source to (4, 11) of the target.
      MakeImage(2, 31, 23, planes, [](int x, int y, int p) { return x == 7 && y == 9 ? NoData : HashNoise(x, y, p); });
      // The target is filled with 5 so that a pixel the warp failed to write shows up as a
      // difference.
      MakeImage(1, 28, 25, planes, [](int, int, int) { return 5.0f; });
      ASSERT_TRUE(WarpImage(2, 1, 1, c.p1A, {}, c.p1B, {}));
      for (int p = 1; p <= planes; ++p) {
        // The comparison allows no tolerance at all: a whole shift has to reproduce the source
        // values exactly, not through kernel weights that round.
        const cv::Mat expected = SliceShift(PlaneMat(2, p), 28, 25, c.dx, c.dy);
        EXPECT_EQ(cv::norm(PlaneMat(1, p), expected, cv::NORM_INF), 0.0) << "plane " << p;
      }
    }
  }
}

TEST_F(ImageTransferTest, HalfPixelShiftEqualsOpenCvBilinearWhereAllTapsAreValid) {
  SetInterpolationMethod(MethodLinear);
  const int w = 40, h = 30;
  MakeImage(2, w, h, 1, [](int x, int y, int) { return HashNoise(x, y); });
  MakeImage(1, w, h, 1, [](int, int, int) { return 0.0f; });
  ASSERT_TRUE(WarpImage(2, 1, 1, {0, 0}, {}, {3.5f, -2}, {}));
  // WARP_INVERSE_MAP makes OpenCV read this matrix as target to source, the same direction as the
  // point pairs: pixel (x, y) samples B at (x + 3.5, y - 2). Without the flag OpenCV would invert
  // the matrix first.
  const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, 3.5, 0, 1, -2);
  cv::Mat expected;
  cv::warpAffine(PlaneMat(2), expected, m, cv::Size(w, h), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The position x + 3.5 needs columns x + 3 and x + 4, so x may go up to 35 at width 40. From
      // x = 36 the position is 39.5, beyond the limit 40 - 0.9 = 39.1, so the two branches
      // together cover every pixel.
      const bool allTaps = x + 4 < w && y - 2 >= 0;
      if (allTaps) {
        EXPECT_NEAR(At(1, x, y), expected.at<float>(y, x), 0.02) << x << "," << y;
      } else if (x + 3.5 >= w - 0.9 || y < 2) {
        EXPECT_EQ(At(1, x, y), NoData) << x << "," << y;
      }
    }
}

TEST_F(ImageTransferTest, PositionsWithinNineTenthsOfAPixelOfTheFarEdgesGiveNoData) {
  SetInterpolationMethod(MethodLinear);
  // The ramp makes a value tell its own position: a sample taken at x = 8.15 must read 108.15.
  MakeImage(2, 10, 8, 1, [](int x, int, int) { return 100.0f + x; });
  MakeImage(1, 10, 8, 1, [](int, int, int) { return 0.0f; });
  // 9.05 is still inside the margin (the valid tap alone gives the value); 9.15 is not.
  ASSERT_TRUE(WarpImage(2, 1, 1, {0, 0}, {}, {0.05f, 0}, {}));
  EXPECT_NEAR(At(1, 9, 3), 109.0f, 1e-3f);
  ASSERT_TRUE(WarpImage(2, 1, 1, {0, 0}, {}, {0.15f, 0}, {}));
  EXPECT_EQ(At(1, 9, 3), NoData);
  EXPECT_NEAR(At(1, 8, 3), 108.15f, 1e-3f);
  ASSERT_TRUE(WarpImage(2, 1, 1, {0, 0}, {}, {0, 0.15f}, {}));
  EXPECT_EQ(At(1, 4, 7), NoData); // 7.15 >= 8 - 0.9
  // Row 6 reads y = 6.15, inside the limit 7.1. The ramp is constant down a column, so blending
  // rows 6 and 7 still gives 104.
  EXPECT_NEAR(At(1, 4, 6), 104.0f, 1e-3f);
}

TEST_F(ImageTransferTest, RotationAndScaleFollowTheTwoPointPairs) {
  SetInterpolationMethod(MethodLinear);
  // B is A turned by 90 degrees: A's x axis runs down B's column 20.
  MakeImage(2, 21, 21, 1, [](int x, int y, int) { return HashNoise(x, y); });
  MakeImage(1, 21, 21, 1, [](int, int, int) { return 0.0f; });
  // The step (10, 0) in A becomes (0, 10) in B, a quarter turn with scale 1, and (0, 0) lands on
  // (20, 0). Pixel (x, y) therefore reads B at (20 - y, x), which stays within the 21 x 21 source
  // for the whole target.
  ASSERT_TRUE(WarpImage(2, 1, 2, {0, 0}, {10, 0}, {20, 0}, {20, 10}));
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 21; ++x)
      EXPECT_NEAR(At(1, x, y), At(2, 20 - y, x), 1e-3f) << x << "," << y;
  // Scale 2: A's pixel (x, y) reads B at (2x, 2y).
  ASSERT_TRUE(WarpImage(2, 1, 2, {0, 0}, {5, 0}, {0, 0}, {10, 0}));
  EXPECT_NEAR(At(1, 3, 4), At(2, 6, 8), 1e-3f);
  // At scale 2 column 11 reads x = 22, past the source's limit of 21 - 0.9 = 20.1.
  EXPECT_EQ(At(1, 11, 0), NoData);
}

// Points that coincide define no direction or length, and a quotient of two zero lengths would be
// NaN. The transform must stay finite and still carry the first point of A onto the first point of
// B.
TEST_F(ImageTransferTest, CoincidentReferencePointsGiveAFiniteTransform) {
  struct Case {
    const char *name;
    TPointF p1A, p2A, p1B, p2B;
  };
  const Case cases[] = {
      {"both of A at one place", {5, 5}, {5, 5}, {6, 5}, {9, 9}},
      {"both of B at one place", {5, 5}, {9, 9}, {6, 5}, {6, 5}},
      {"all four at one place", {5, 5}, {5, 5}, {5, 5}, {5, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TTransferTransform t = TransferTransform(2, c.p1A, c.p2A, c.p1B, c.p2B);
    for (double v : {t.A, t.B, t.Tx, t.Ty})
      EXPECT_TRUE(std::isfinite(v));
    MakeImage(2, 12, 12, 1, [](int x, int y, int) { return HashNoise(x, y); });
    MakeImage(1, 12, 12, 1, [](int, int, int) { return 0.0f; });
    ASSERT_TRUE(WarpImage(2, 1, 2, c.p1A, c.p2A, c.p1B, c.p2B));
    // A NaN or infinity from a degenerate transform fails the first test; what remains must be
    // NoData or a non-negative sample.
    for (float v : SlotImage[1].Planes[1])
      EXPECT_TRUE(std::isfinite(v) && (v == NoData || v >= 0.0f));
    // The first point pair still meets.
    EXPECT_NEAR(At(1, 5, 5), At(2, static_cast<int>(c.p1B.X), static_cast<int>(c.p1B.Y)), 1e-3f);
  }
}

TEST_F(ImageTransferTest, WarpGridAddsItsDisplacementToTheRegistrationTransform) {
  SetInterpolationMethod(MethodLinear);
  const int w = 30, h = 22;
  MakeImage(2, w, h, 1, [](int x, int y, int) { return HashNoise(x, y); });
  MakeImage(1, w, h, 1, [](int, int, int) { return 0.0f; });
  MakeImage(3, w, h, 1, [](int, int, int) { return 0.0f; });
  // The fields are the shift in x and y, then the cosine-like and sine-like factors, so this is a
  // pure shift by (2, 1).
  MarkTransform = TMarkTransform{2, 1, 1, 0};
  // Cells lie 4 pixels apart. Pixel 29 falls at 29 / 4 = 7.25 and needs cells 7 and 8, so 30 / 4 +
  // 2 = 9 columns are enough for the interpolation at the right edge.
  WarpGridWidth = w / 4 + 2;
  WarpGridHeight = h / 4 + 2;
  WarpGrid.assign(static_cast<size_t>(WarpGridWidth * WarpGridHeight), TWarpCell{0.5f, 0.25f});
  ASSERT_TRUE(WarpImage(2, 1, 3, {}, {}, {}, {}));
  // The grid's constant (0.5, 0.25) added to the shift (2, 1) gives (2.5, 1.25), so a plain shift
  // by that amount must produce exactly the same plane.
  ASSERT_TRUE(WarpImage(2, 3, 1, {0, 0}, {}, {2.5f, 1.25f}, {}));
  EXPECT_EQ(cv::norm(PlaneMat(1), PlaneMat(3), cv::NORM_INF), 0.0);

  // A varying grid: cell values at the cell corners, linear in between.
  for (int gy = 0; gy < WarpGridHeight; ++gy)
    for (int gx = 0; gx < WarpGridWidth; ++gx)
      WarpGrid[static_cast<size_t>(gy * WarpGridWidth + gx)] = TWarpCell{static_cast<float>(gx), 10.0f * gy};
  // Pixel (8, 12) is the corner of cell (2, 3), giving 2 and 30. Pixel (10, 14) lies at (2.5, 3.5)
  // in cells, giving 2.5 and 35.
  const TWarpCell corner = WarpDisplacement(8, 12), mid = WarpDisplacement(10, 14);
  EXPECT_FLOAT_EQ(corner.Dx, 2.0f);
  EXPECT_FLOAT_EQ(corner.Dy, 30.0f);
  EXPECT_FLOAT_EQ(mid.Dx, 2.5f);
  EXPECT_FLOAT_EQ(mid.Dy, 35.0f);
  // Past the grid: its edge cells; no grid: no displacement.
  EXPECT_FLOAT_EQ(WarpDisplacement(4000, 0).Dx, static_cast<float>(WarpGridWidth - 1));
  // Only the vector is cleared and the two dimensions stay set, so the empty vector alone has to
  // mean no displacement.
  WarpGrid.clear();
  EXPECT_FLOAT_EQ(WarpDisplacement(8, 12).Dy, 0.0f);
}

// FNV-1a over the planes of a slot.
std::uint64_t SlotHash(int slot) {
  std::uint64_t h = 1469598103934665603ull;
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  // The planes are hashed in one chain, so a value that ends up in the wrong plane changes the
  // result. The image dimensions themselves are not part of the hash.
  for (int p = 1; p <= 3; ++p) {
    const auto &plane = img.Planes[static_cast<size_t>(p)];
    // Hashing raw bytes tells -0 from 0 and one NaN pattern from another, which comparing floats
    // would not. It also ties the pinned values to the byte order of the machine.
    const auto *b = reinterpret_cast<const unsigned char *>(plane.data());
    for (std::size_t i = 0; i < plane.size() * sizeof(float); ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  }
  return h;
}

// Pinned before the warp with the grid was made faster: the hashes come from the code of that
// time (WarpGridAddsItsDisplacementToTheRegistrationTransform checks its rule). Every case runs
// on 1, 2 and 8 workers with the vector and the plain samplers.
TEST_F(ImageTransferTest, WarpWithTheGridPinnedOnEveryPathAndWorkerCount) {
  struct Case {
    const char *name;
    int srcW, srcH, srcPlanes, dstW, dstH, dstPlanes;
    int method;
    int grid;    // 0 smooth, 1 steep and beyond the source, 2 grid of a smaller image, 3 no grid
    int channel; // 0 the whole image, else WarpChannel from this plane into plane 2
    TMarkTransform transform;
    std::uint64_t hash;
  };
  // A shift with a slight turn, so positions are fractional nearly everywhere. Before the grid,
  // pixel (100, 100) reads x = 3.25 + 99.995 - 0.21 = 103.035 and y = -2.5 + 0.21 + 99.995 =
  // 97.705.
  const TMarkTransform turn{3.25, -2.5, 0.99995, 0.0021};
  const Case cases[] = {
      {"grey, bicubic, odd size", 203, 151, 1, 197, 149, 1, MethodBicubic, 0, 0, turn, 0x76042b86e446c152ull},
      {"grey, bilinear", 203, 151, 1, 203, 151, 1, MethodLinear, 0, 0, turn, 0x5732c8b4df9e6dc4ull},
      {"grey into colour, bicubic", 96, 71, 1, 96, 71, 3, MethodBicubic, 0, 0, turn, 0x7e6ce2fc40bb75baull},
      {"colour, bicubic", 96, 71, 3, 96, 71, 3, MethodBicubic, 0, 0, turn, 0xe9e915bbc6f58beull},
      {"colour, Lanczos", 64, 45, 3, 64, 45, 3, MethodLanczos3, 0, 0, turn, 0x8cfb5a3fb654b7d6ull},
      {"grey, NoHalo", 64, 45, 1, 64, 45, 1, MethodNoHalo, 0, 0, turn, 0xefc8797de86d9b0bull},
      {"grey, DSinc", 64, 45, 1, 64, 45, 1, MethodDSinc, 0, 0, turn, 0x608a847cae114a36ull},
      {"grey, steep grid beyond the source", 120, 90, 1, 120, 90, 1, MethodBicubic, 1, 0, turn, 0xbd73bfe08ec70b99ull},
      {"grey, grid of a smaller image", 120, 90, 1, 131, 97, 1, MethodBicubic, 2, 0, turn, 0x77f404c52351fc4eull},
      {"grey, no grid", 120, 90, 1, 120, 90, 1, MethodBicubic, 3, 0, turn, 0x342884198e0d7a7eull},
      {"1 x 1 and a whole shift", 1, 1, 1, 3, 2, 1, MethodBicubic, 0, 0, TMarkTransform{}, 0x3f5a887138386827ull},
      {"one channel, bicubic", 90, 67, 3, 90, 67, 3, MethodBicubic, 0, 3, turn, 0x78e3073339926d9aull},
      {"one channel, bilinear, steep grid", 90, 67, 3, 90, 67, 3, MethodLinear, 1, 1, turn, 0x3bef8a61fb9ab492ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetInterpolationMethod(c.method);
    MarkTransform = c.transform;
    // A source with a no-data run, a single no-data pixel, NaN and infinity.
    MakeImage(2, c.srcW, c.srcH, c.srcPlanes, [&c](int x, int y, int p) {
      // For the 203 x 151 source this blanks x 51 to 100 in row 50.
      if (y == c.srcH / 3 && x > c.srcW / 4 && x < c.srcW / 2)
        return NoData;
      // Plane 1 gets NoData and the other planes NaN at the same place, so colour cases meet both.
      // In the 1 x 1 source this condition holds at (0, 0), which makes its sole pixel NoData.
      if (x == 2 * c.srcW / 3 && y == c.srcH / 2)
        return p == 1 ? NoData : std::numeric_limits<float>::quiet_NaN();
      if (x == c.srcW / 5 && y == 2 * c.srcH / 3)
        return std::numeric_limits<float>::infinity();
      return HashNoise(x, y, p);
    });
    // Grid 2 is sized as if for an image half as large: a target 131 wide gets 131 / 8 + 2 = 18
    // columns instead of 34. Pixels from x = 68 on lie past the last column and take its edge
    // value.
    const int gridW = c.grid == 2 ? c.dstW / 8 + 2 : c.dstW / 4 + 2;
    const int gridH = c.grid == 2 ? c.dstH / 8 + 2 : c.dstH / 4 + 2;
    WarpGrid.clear();
    WarpGridWidth = WarpGridHeight = 0;
    if (c.grid != 3) {
      WarpGridWidth = gridW;
      WarpGridHeight = gridH;
      WarpGrid.resize(static_cast<size_t>(gridW) * static_cast<size_t>(gridH));
      for (int gy = 0; gy < gridH; ++gy)
        for (int gx = 0; gx < gridW; ++gx) {
          // The steep grid moves positions by up to 9 pixels in x and 6.3 in y, enough to push
          // them over the source's edges; the smooth one stays within 0.8 and 0.56.
          const float k = c.grid == 1 ? 9.0f : 0.8f;
          WarpGrid[static_cast<size_t>(gy * gridW + gx)] = TWarpCell{
              k * std::sin(0.31f * static_cast<float>(gx)), k * 0.7f * std::cos(0.23f * static_cast<float>(gy))};
        }
    }
    // Zero stands for no hash taken yet; the first run, with the vector path and one worker, sets
    // the reference for the other five.
    std::uint64_t first = 0;
    for (bool plain : {false, true})
      for (int workers : {1, 2, 8}) {
        SCOPED_TRACE(::testing::Message() << (plain ? "plain" : "vector") << ", workers " << workers);
        ForcePlainPaths(plain);
        SetParallelWorkerCount(workers);
        // Each run starts from a fresh target whose negative values differ by position and plane.
        // In the one-channel cases planes 1 and 3 must keep them, and the hash covers these planes
        // too.
        MakeImage(1, c.dstW, c.dstH, c.dstPlanes,
                  [](int x, int y, int p) { return -1.0f - x - 7.0f * y - 1000.0f * p; });
        if (c.channel > 0)
          ASSERT_TRUE(WarpChannel(2, c.channel, 1, 2, 3, {}, {}, {}, {}));
        else
          ASSERT_TRUE(WarpImage(2, 1, 3, {}, {}, {}, {}));
        const std::uint64_t h = SlotHash(1);
        if (first == 0)
          first = h;
        // Comparing with the first run as well as the pinned hash separates two failures: paths or
        // worker counts that disagree, and a result that changed everywhere alike.
        EXPECT_EQ(h, first);
        EXPECT_EQ(h, c.hash) << std::hex << "0x" << h;
      }
    // The loop ends with the plain paths forced, and TearDown does not undo that, so the vector
    // paths are switched back on here.
    ForcePlainPaths(false);
  }
}

// The row positions of the warp with the grid: the SSE2 twin against the plain kernel over
// widths around its two lanes, an unaligned start, positions on and beyond the limits, and
// displacements of not a number, infinity and the largest float.
TEST(GridRowPositionTwins, SameBitsAndInsideFlags) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float specials[] = {0.0f, -0.0f, 0.5f, -3.25f, nan, inf, -inf, std::numeric_limits<float>::max(), 1e-30f};
  struct Transform {
    const char *name;
    TGridRowTransform t;
  };
  // In the limits case x = 6 has dx = -1 and dy = 0.5, so its position is exactly (5, 0.5). Both
  // upper limits are exclusive, so it is outside. In the huge case the x position is about 2e300,
  // beyond the range of float, so the inside test has to be made in double.
  const Transform transforms[] = {
      {"rotation inside", TGridRowTransform{3.25, 0.99995, 0.021, -2.5, 0.0021, 9.99, 40.1, 30.1}},
      {"edges on the limits", TGridRowTransform{0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 5.0, 0.5}},
      {"all outside", TGridRowTransform{-100.0, 1.0, 0.0, 0.0, 0.0, 0.0, 40.1, 30.1}},
      {"huge", TGridRowTransform{1e300, 1e10, -1e300, 0.0, 1e-10, 1e38, 40.1, 30.1}},
  };
  for (const Transform &tr : transforms)
    for (std::size_t width : {0, 1, 2, 3, 4, 5, 11, 40}) {
      SCOPED_TRACE(::testing::Message() << tr.name << ", width " << width);
      // One float more in front: the rows start unaligned.
      std::vector<float> dx(width + 1), dy(width + 1);
      for (std::size_t x = 0; x <= width; ++x) {
        // Every third dx and every fourth dy is a special value. The differing periods put
        // specials in x alone, in y alone and in both at once.
        dx[x] = x % 3 == 2 ? specials[x % 9] : 0.37f * static_cast<float>(x % 7) - 1.0f;
        dy[x] = x % 4 == 3 ? specials[(x + 4) % 9] : -0.21f * static_cast<float>(x % 5);
      }
      std::vector<float> xs0(width), ys0(width), xs1(width), ys1(width);
      std::vector<unsigned char> in0(width), in1(width);
      const std::size_t n0 =
          GridRowPositionsPlain(tr.t, dx.data() + 1, dy.data() + 1, 0, width, xs0.data(), ys0.data(), in0.data());
      const std::size_t n1 =
          GridRowPositionsSse(tr.t, dx.data() + 1, dy.data() + 1, width, xs1.data(), ys1.data(), in1.data());
      EXPECT_EQ(n0, n1);
      // The flags are compared as bytes, so the twins must also store the same value for inside,
      // not merely something non-zero.
      EXPECT_EQ(in0, in1);
      if (width > 0) { // an empty vector may hold no storage at all
        // Comparing bytes lets identical NaNs match and tells -0 from 0. Positions outside the
        // limits are compared as well, so both kernels must write them.
        EXPECT_EQ(std::memcmp(xs0.data(), xs1.data(), width * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(ys0.data(), ys1.data(), width * sizeof(float)), 0);
      }
      std::size_t counted = 0;
      for (std::size_t x = 0; x < width; ++x) {
        // Inside exactly where the position (in double) lies within the limits.
        const double px = tr.t.Tx + tr.t.A * static_cast<double>(x) - tr.t.By + dx[x + 1];
        const double py = tr.t.Ty + tr.t.B * static_cast<double>(x) + tr.t.Ay + dy[x + 1];
        // Zero belongs to the inside and -0 passes too, while the limits do not. A NaN fails every
        // comparison and so counts as outside.
        const bool inside = px >= 0 && px < tr.t.XLimit && py >= 0 && py < tr.t.YLimit;
        EXPECT_EQ(in0[x] != 0, inside) << x;
        counted += inside;
      }
      EXPECT_EQ(n0, counted);
    }
}

TEST_F(ImageTransferTest, OneChannelIsWrittenFromTheChosenPlaneOnly) {
  MakeImage(2, 16, 12, 3, [](int x, int y, int p) { return HashNoise(x, y, p); });
  MakeImage(1, 16, 12, 3, [](int, int, int p) { return 1000.0f * p; });
  // Plane 3 of slot 2 goes into plane 2 of slot 1, shifted by (-2, 1). Source and target plane
  // differ so that a mix-up of the two arguments is noticed.
  ASSERT_TRUE(WarpChannel(2, 3, 1, 2, 1, {0, 0}, {}, {-2, 1}, {}));
  EXPECT_EQ(cv::norm(PlaneMat(1, 2), SliceShift(PlaneMat(2, 3), 16, 12, -2, 1), cv::NORM_INF), 0.0);
  // Planes 1 and 3 must still hold their fill of 1000 and 3000 in every pixel.
  EXPECT_EQ(cv::countNonZero(PlaneMat(1, 1) != 1000.0f), 0);
  EXPECT_EQ(cv::countNonZero(PlaneMat(1, 3) != 3000.0f), 0);
}

TEST_F(ImageTransferTest, WorkersGiveTheSameBytes) {
  SetInterpolationMethod(MethodBicubic);
  MakeImage(2, 90, 70, 3, [](int x, int y, int p) { return HashNoise(x, y, p); });
  std::vector<Plane> first;
  for (int workers : {1, 2, 4}) {
    SetParallelWorkerCount(workers);
    MakeImage(1, 80, 75, 3, [](int, int, int) { return 0.0f; });
    // Two fractional point pairs give a turn and a scale, so the pixels go through the bicubic
    // kernel instead of being copied.
    ASSERT_TRUE(WarpImage(2, 1, 2, {3, 4}, {60, 50}, {5.5f, 2.25f}, {61, 55}));
    // The planes of the one-worker run are copied, because MakeImage refills slot 1 on the next
    // pass. Planes 1 to 3 become elements 0 to 2.
    if (first.empty())
      first.assign(SlotImage[1].Planes.begin() + 1, SlotImage[1].Planes.end());
    for (int p = 1; p <= 3; ++p)
      EXPECT_EQ(SlotImage[1].Planes[static_cast<size_t>(p)], first[static_cast<size_t>(p - 1)]) << workers;
  }
}

TEST_F(ImageTransferTest, BadInputLeavesTheTargetAlone) {
  MakeImage(1, 8, 8, 1, [](int, int, int) { return 7.0f; });
  // A copy of the plane, so the check after the four refused calls compares contents and not the
  // slot with itself.
  const Plane before = SlotImage[1].Planes[1];
  EXPECT_FALSE(WarpImage(5, 1, 1, {}, {}, {}, {}));         // empty source
  EXPECT_FALSE(WarpImage(1, 1, 1, {}, {}, {}, {}));         // itself
  EXPECT_FALSE(WarpChannel(1, 2, 1, 1, 1, {}, {}, {}, {})); // missing plane
  EXPECT_FALSE(MaskImage(1, 6, 1, false));                  // empty mask
  EXPECT_EQ(SlotImage[1].Planes[1], before);
  // A 1 x 1 source: every position but (0, 0) of a whole shift is outside.
  MakeImage(2, 1, 1, 1, [](int, int, int) { return 3.0f; });
  ASSERT_TRUE(WarpImage(2, 1, 1, {}, {}, {}, {}));
  EXPECT_EQ(At(1, 0, 0), 3.0f);
  EXPECT_EQ(At(1, 1, 0), NoData);
  // The limit of a source one pixel wide is 1 - 0.9 = 0.1, so 0.5 is already outside and even (0,
  // 0) becomes NoData.
  ASSERT_TRUE(WarpImage(2, 1, 1, {0, 0}, {}, {0.5f, 0}, {}));
  EXPECT_EQ(At(1, 0, 0), NoData);
}

TEST_F(ImageTransferTest, MaskingBlanksWhereTheMaskIsAboveItsMidLevel) {
  struct Case {
    const char *name;
    int maskW, maskH, maskPlanes;
    float (*mask)(int, int, int);
    int expectedBlank; // per plane
  };
  // A value must lie above the mid-level, so a flat mask blanks nothing. The right half blanks 6
  // columns of 10 rows = 60, the 4 x 3 mask 2 columns of 3 rows = 6. A grey mask acts on all three
  // planes. The colour mask blanks p columns in plane p, so -1 stands for an expected count of 10
  // * p.
  const Case cases[] = {
      {"flat mask masks nothing", 12, 10, 1, [](int, int, int) { return 5.0f; }, 0},
      {"right half", 12, 10, 1, [](int x, int, int) { return x >= 6 ? 10.0f : 0.0f; }, 60},
      {"smaller mask: common area only", 4, 3, 1, [](int x, int, int) { return x >= 2 ? 10.0f : 0.0f; }, 6},
      {"mask without data", 12, 10, 1, [](int, int, int) { return NoData; }, 0},
      {"colour mask per plane", 12, 10, 3, [](int x, int, int p) { return x < p ? 10.0f : 0.0f; }, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, 12, 10, 3, [](int x, int y, int p) { return HashNoise(x, y, p); });
    MakeImage(2, c.maskW, c.maskH, c.maskPlanes, c.mask);
    // The result slot starts as a copy of the image. The used flag is kept apart from the image,
    // so copying the slot does not set it.
    SlotImage[3] = SlotImage[1];
    SlotUsed[3] = true;
    ASSERT_TRUE(MaskImage(1, 2, 3, false));
    for (int p = 1; p <= 3; ++p) {
      const int blank = cv::countNonZero(PlaneMat(3, p) == NoData);
      EXPECT_EQ(blank, c.expectedBlank >= 0 ? c.expectedBlank : 10 * p) << "plane " << p;
      // Blanked pixels are left out of the norm; every other pixel must equal the image exactly.
      const cv::Mat kept = PlaneMat(3, p) != NoData;
      EXPECT_EQ(cv::norm(PlaneMat(3, p), PlaneMat(1, p), cv::NORM_INF, kept), 0.0);
    }
  }
  // With interpolation the holes are filled again.
  MakeImage(1, 12, 10, 1, [](int, int, int) { return 50.0f; });
  // A single pixel of the mask is above its mid-level, so exactly one hole arises. The image is
  // flat, so filling the hole from its neighbours must give 50 again.
  MakeImage(2, 12, 10, 1, [](int x, int y, int) { return x == 5 && y == 5 ? 1.0f : 0.0f; });
  SlotImage[3] = SlotImage[1];
  SlotUsed[3] = true;
  ASSERT_TRUE(MaskImage(1, 2, 3, true));
  EXPECT_FLOAT_EQ(At(3, 5, 5), 50.0f);
}
