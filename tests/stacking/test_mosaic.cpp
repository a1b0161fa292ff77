// Joining two overlapping images: the distance maps against OpenCV's city-block distance
// transform, the canvas growth for a shift, the brightness matching with and without the
// gain, and the seam weighted towards the image farther from its edge.
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/Slots.h"
#include "measure/ImageTransfer.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

class MosaicTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    SetInterpolationMethod(MethodLinear);
  }
  void TearDown() override { ResetAllSlots(); }
  InterpolationMethodGuard method_;
};

float At(int slot, int x, int y, int plane = 1) {
  return GetPixelValue(slot, plane, x, y);
}

// The scene both images show: a smooth ramp with a bump, no noise.
float Scene(int u, int v) {
  return 200.0f + 3.0f * static_cast<float>(u) + 40.0f * std::sin(0.3f * static_cast<float>(v));
}

} // namespace

TEST_F(MosaicTest, DistanceMapsAreCappedCityBlockDistancesToTheHoles) {
  const int w = 260, h = 140;
  cv::Mat plane(h, w, CV_32F, cv::Scalar(1.0f));
  for (auto [x, y] : {std::pair{30, 40}, std::pair{200, 100}, std::pair{0, 70}, std::pair{130, 139}})
    plane.at<float>(y, x) = NoData;
  for (bool edgesAsOne : {false, true}) {
    SCOPED_TRACE(edgesAsOne ? "edges count as one" : "edges far away");
    const std::vector<std::uint8_t> d = MosaicDistanceMap(plane.ptr<float>(), w, h, edgesAsOne);
    // The reference: L1 distance to the nearest hole (with a ring of holes around the image
    // when the edges count as one step from one).
    cv::Mat valid = plane > NoDataLimit, padded, dist;
    const int ring = edgesAsOne ? 1 : 0;
    cv::copyMakeBorder(valid, padded, ring, ring, ring, ring, cv::BORDER_CONSTANT, cv::Scalar(edgesAsOne ? 0 : 255));
    cv::distanceTransform(padded, dist, cv::DIST_L1, 3, CV_32F);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int got = d[static_cast<size_t>(y * w + x)];
        const bool edge = x == 0 || y == 0 || x == w - 1 || y == h - 1;
        int expected = static_cast<int>(std::min(dist.at<float>(y + ring, x + ring), 100.0f));
        if (edge && expected > 0)
          expected = edgesAsOne ? 1 : 100;
        ASSERT_EQ(got, expected) << x << "," << y;
      }
  }
}

TEST_F(MosaicTest, ShiftGrowsTheCanvasAndTheGainRebuildsTheScene) {
  // A shows scene columns 40..99, B columns 0..59 at twice the contrast plus 50.
  MakeImage(1, 60, 30, 1, [](int x, int y, int) { return Scene(x + 40, y); });
  MakeImage(2, 60, 30, 1, [](int x, int y, int) { return 2.0f * Scene(x, y) + 50.0f; });
  ASSERT_TRUE(MakeMosaic(1, 2, 1, {0, 0}, {}, {40, 0}, {}, true));
  ASSERT_EQ(SlotImage[1].Width, 100);
  ASSERT_EQ(SlotImage[1].Height, 30);
  for (int y = 0; y < 30; ++y)
    for (int u = 0; u < 100; ++u)
      ASSERT_NEAR(At(1, u, y), Scene(u, y), 0.05f) << u << "," << y;
}

TEST_F(MosaicTest, WithoutContrastOnlyTheOffsetIsMatched) {
  MakeImage(1, 60, 30, 1, [](int x, int y, int) { return Scene(x + 40, y); });
  MakeImage(2, 60, 30, 1, [](int x, int y, int) { return 2.0f * Scene(x, y) + 50.0f; });
  ASSERT_TRUE(MakeMosaic(1, 2, 1, {0, 0}, {}, {40, 0}, {}, false));
  ASSERT_EQ(SlotImage[1].Width, 100);
  // B's part keeps its own contrast: the ramp rises 6 per column there, 3 in A's part.
  EXPECT_NEAR(At(1, 11, 5) - At(1, 10, 5), 6.0f, 0.01f);
  EXPECT_NEAR(At(1, 91, 5) - At(1, 90, 5), 3.0f, 0.01f);
  // The offset is the clipped mean difference over the overlap: B's part meets A's level there.
  const float mid = At(1, 50, 15);
  EXPECT_NEAR(mid, Scene(50, 15), 0.5f * 3.0f * 20.0f);
}

TEST_F(MosaicTest, TheSeamLeansTowardsTheImageFartherFromItsEdge) {
  // Overlap at canvas columns 40..59; A flat, B a steep ramp that the offset cannot match.
  MakeImage(1, 60, 30, 1, [](int, int, int) { return 100.0f; });
  MakeImage(2, 60, 30, 1, [](int x, int, int) { return 100.0f + 10.0f * static_cast<float>(x - 50); });
  ASSERT_TRUE(MakeMosaic(1, 2, 1, {0, 0}, {}, {40, 0}, {}, false));
  const float nearAEdge = At(1, 41, 15), nearBEdge = At(1, 58, 15);
  const float bAt41 = At(1, 39, 15) + 20.0f;                              // B's own ramp, mapped like column 39
  EXPECT_LT(std::fabs(nearAEdge - bAt41), std::fabs(nearAEdge - 100.0f)); // mostly B
  EXPECT_LT(std::fabs(nearBEdge - 100.0f), 20.0f);                        // mostly A
  for (float v : SlotImage[1].Planes[1])
    EXPECT_TRUE(std::isfinite(v));
}

TEST_F(MosaicTest, RotationWithCoincidentPointsAndBadSlotsStayWellDefined) {
  MakeImage(1, 20, 16, 1, [](int x, int y, int) { return Scene(x, y); });
  MakeImage(2, 20, 16, 1, [](int x, int y, int) { return Scene(x, y); });
  ASSERT_TRUE(MakeMosaic(1, 2, 2, {5, 5}, {5, 5}, {7, 5}, {7, 5}, false));
  EXPECT_LE(SlotImage[1].Width, 40);
  for (float v : SlotImage[1].Planes[1])
    EXPECT_TRUE(std::isfinite(v));
  const FIT before = SlotImage[1];
  EXPECT_FALSE(MakeMosaic(1, 9, 1, {}, {}, {}, {}, false));
  EXPECT_FALSE(MakeMosaic(1, 1, 1, {}, {}, {}, {}, false));
  EXPECT_FALSE(MakeMosaic(1, 2, 1, {0, 0}, {}, {1e9f, 0}, {}, false)); // absurd canvas
  EXPECT_EQ(SlotImage[1].Width, before.Width);
  EXPECT_EQ(SlotImage[1].Planes, before.Planes);
}
