// Reference points: star centres located on drawn stars of known sub-pixel position (profile
// fit and the raw walk-out), disc edges of drawn discs, and the block correlation against a
// known sub-pixel shift and OpenCV's phase correlation.
#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/Slots.h"
#include "core/SyntheticStar.h"
#include "display/StarBox.h"
#include "stacking/ReferencePoints.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

class ReferencePointsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ShiftQuality = 1000000.0;
    BatchRunning = false;
    BatchPlanetMode = false;
    BatchEdgePercentText = "30.0";
    DiscEdges = TDiscEdges{};
  }
  void TearDown() override {
    BatchRunning = false;
    BatchPlanetMode = false;
    BatchEdgePercentText = "30.0";
    ForcePlainPaths(false);
    ResetAllSlots();
  }
};

Plane &P(int slot, int plane = 1) {
  return SlotImage[static_cast<size_t>(slot)].Planes[static_cast<size_t>(plane)];
}

// Adds background plus Gaussian noise of a fixed seed to every pixel of plane 1.
void AddBackground(int slot, float background, float noise, unsigned seed = 3) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (float &v : P(slot))
    v += background + (noise > 0 ? noise * dist(gen) : 0.0f);
  UpdateMinMax(slot);
}

// A grey image of w x h with stars drawn at (x, y) (image pixel (i, j) covers i..i+1, so a
// star at x = 40.0 has its centre at pixel coordinate 39.5).
struct StarSpec {
  double X, Y, Sigma;
};
void MakeStarImage(int slot, int w, int h, const std::vector<StarSpec> &stars, float background, float noise) {
  MakeImage(slot, w, h, 1, [](int, int, int) { return 0.0f; });
  for (const StarSpec &s : stars)
    AddSyntheticStar(slot, s.X, s.Y, s.Sigma);
  AddBackground(slot, background, noise);
}

// A uniform disc (value inside, background outside) with anti-aliased edge.
void MakeDisc(int slot, int w, int h, double cx, double cy, double radius, float inside, float background,
              int planes = 1) {
  MakeImage(slot, w, h, planes, [=](int x, int y, int) {
    double covered = 0;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        const double dx = x + (i + 0.5) / 4 - 0.5 - cx, dy = y + (j + 0.5) / 4 - 0.5 - cy;
        covered += dx * dx + dy * dy <= radius * radius ? 1.0 / 16 : 0.0;
      }
    return static_cast<float>(background + (inside - background) * covered);
  });
  UpdateMinMax(slot);
}

} // namespace

// ---------------------------------------------------------------- LocateStarPoint

TEST_F(ReferencePointsTest, ProfileFitFindsDrawnStarsAtTheirSubPixelCentres) {
  struct Case {
    const char *name;
    double x, y, sigma;
    int expectedRadius; // round((FWHM A + FWHM B) / 4), FWHM = 1.665 sigma
  };
  const Case cases[] = {
      {"near integer", 40.0, 37.0, 2.0, 2},
      {"quarter pixels", 52.25, 44.75, 2.0, 2},
      {"odd fractions", 30.8, 60.1, 1.5, 1},
      {"wide star", 47.4, 41.6, 4.0, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ShiftQuality = 1000000.0;
    MakeStarImage(1, 96, 96, {{c.x, c.y, c.sigma}}, 100.0f, 3.0f);
    const int ix = static_cast<int>(c.x), iy = static_cast<int>(c.y);
    LocateStarPoint(1, ix - 12, ix + 12, iy - 12, iy + 12, -1.0f, false, 1);
    EXPECT_NEAR(LocatedPointX, c.x - 0.5, 0.08);
    EXPECT_NEAR(LocatedPointY, c.y - 0.5, 0.08);
    EXPECT_EQ(StarRadiusEstimate, c.expectedRadius);
    // A bright star: quality far above any threshold but finite and lowered from the start.
    EXPECT_GT(ShiftQuality, 10.0);
    EXPECT_LT(ShiftQuality, 1000000.0);
  }
}

TEST_F(ReferencePointsTest, ProfileFitLooksOnlyInsideTheRectangle) {
  // The first star is the brighter one but lies outside the rectangle.
  MakeStarImage(1, 120, 100, {{30.3, 40.6, 2.0}, {70.7, 52.2, 2.0}}, 50.0f, 2.0f);
  for (float &v : P(1))
    if ((&v - P(1).data()) % 120 < 50)
      v *= 2.0f;
  LocateStarPoint(1, 55, 90, 35, 70, 2.0f, false, 1);
  EXPECT_NEAR(LocatedPointX, 70.2, 0.1);
  EXPECT_NEAR(LocatedPointY, 51.7, 0.1);
  // The star box is left unmarked for the info panel.
  EXPECT_FALSE(StarBox.Measured);
}

TEST_F(ReferencePointsTest, RawWalkOutCentresOnTheStarWithinAPixel) {
  struct Case {
    const char *name;
    double x, y, sigma;
    bool mosaic; // weaken the non-green pixels like a colour sensor does
  };
  const Case cases[] = {
      {"grey star", 50.5, 40.5, 2.5, false},
      {"off-centre star", 44.2, 47.9, 2.0, false},
      {"mosaic star", 50.5, 40.5, 2.5, true},
      {"mosaic off-centre", 61.7, 33.3, 3.0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ShiftQuality = 1000000.0;
    MakeStarImage(1, 100, 80, {{c.x, c.y, c.sigma}}, 200.0f, 2.0f);
    if (c.mosaic)
      for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 100; ++x)
          if ((x + y) % 2 == 0)
            P(1)[static_cast<size_t>(y) * 100 + static_cast<size_t>(x)] *= 0.6f;
    const int ix = static_cast<int>(c.x), iy = static_cast<int>(c.y);
    LocateStarPoint(1, ix - 14, ix + 14, iy - 14, iy + 14, 2.0f, true, 1);
    EXPECT_LE(std::fabs(LocatedPointX - (c.x - 0.5)), 1.0);
    EXPECT_LE(std::fabs(LocatedPointY - (c.y - 0.5)), 1.0);
    // The walk stops where the profile falls below 20 %: about 1.27 sigma out.
    EXPECT_GE(StarRadiusEstimate, 1);
    EXPECT_LE(StarRadiusEstimate, 4);
    EXPECT_GT(ShiftQuality, 10.0);
  }
}

TEST_F(ReferencePointsTest, FlatRawRectangleKeepsTheBrightestWindow) {
  MakeImage(1, 64, 64, 1, [](int, int, int) { return 0.0f; });
  AddBackground(1, 500.0f, 1.0f, 11);
  LocateStarPoint(1, 10, 40, 12, 44, 1.0f, true, 1);
  EXPECT_EQ(LocatedPointX, static_cast<float>(BrightestX));
  EXPECT_EQ(LocatedPointY, static_cast<float>(BrightestY));
  EXPECT_GE(BrightestX, 11);
  EXPECT_LE(BrightestX, 39);
  // Extent 5 gives (5 - 2) div 2 = 1.
  EXPECT_EQ(StarRadiusEstimate, 1);
}

TEST_F(ReferencePointsTest, RawWalkOutAtTheImageCornerStaysInside) {
  MakeStarImage(1, 40, 30, {{0.5, 0.5, 2.0}}, 100.0f, 1.0f);
  LocateStarPoint(1, 0, 10, 0, 10, 1.0f, true, 1);
  EXPECT_GE(LocatedPointX, 0.0f);
  EXPECT_GE(LocatedPointY, 0.0f);
  EXPECT_LE(LocatedPointX, 1.0f);
  EXPECT_LE(LocatedPointY, 1.0f);
}

TEST_F(ReferencePointsTest, RectangleWiderThan300GivesTheDiscCentre) {
  MakeDisc(1, 500, 300, 240.0, 150.0, 60.0, 3000.0f, 100.0f);
  LocateStarPoint(1, 10, 400, 20, 280, -1.0f, false, 1);
  EXPECT_NEAR(LocatedPointX, 240.0, 0.6);
  EXPECT_NEAR(LocatedPointY, 150.0, 0.6);
  EXPECT_EQ(LocatedPointX, DiscEdges.CentreX);
  EXPECT_EQ(LocatedPointY, DiscEdges.CentreY);
  EXPECT_NEAR(DiscEdges.Left, 180.0, 1.5);
}

TEST_F(ReferencePointsTest, PlanetModeOfABatchRunGivesTheDiscCentreForANarrowRectangle) {
  MakeDisc(1, 200, 160, 100.0, 80.0, 30.0, 2000.0f, 50.0f);
  BatchRunning = true;
  BatchPlanetMode = true;
  LocateStarPoint(1, 50, 150, 30, 130, -1.0f, false, 1);
  EXPECT_NEAR(LocatedPointX, 100.0, 0.6);
  EXPECT_NEAR(LocatedPointY, 80.0, 0.6);
  // Without a run the flag is not looked at: the profile fit answers (no disc edges).
  BatchRunning = false;
  DiscEdges = TDiscEdges{};
  LocateStarPoint(1, 50, 150, 30, 130, -1.0f, false, 1);
  EXPECT_EQ(DiscEdges.CentreX, 0.0f);
}

TEST_F(ReferencePointsTest, EmptySlotLowersQualityWithoutCrashing) {
  LocateStarPoint(7, 0, 10, 0, 10, -1.0f, false, 1);
  EXPECT_EQ(ShiftQuality, 0.0);
}

// ---------------------------------------------------------------- FindDiscEdges

TEST_F(ReferencePointsTest, DiscEdgesOfDrawnDiscs) {
  struct Case {
    const char *name;
    double cx, cy, r;
    int planes;
  };
  const Case cases[] = {
      {"integer centre", 100.0, 80.0, 40.0, 1},
      {"half pixel centre", 100.5, 80.5, 40.0, 1},
      {"fractional centre", 97.3, 84.6, 35.0, 1},
      {"colour image (brightness plane)", 101.0, 79.0, 38.0, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ShiftQuality = 1000000.0;
    MakeDisc(1, 200, 170, c.cx, c.cy, c.r, 1000.0f, 100.0f, c.planes);
    SetRegionFromRect(TImageRect{20, 10, 180, 160});
    FindDiscEdges(1, 30.0f);
    // The edges are the first lines outside the disc (at most two pixels beyond the rim,
    // where the chord is too short to count), with the sub-pixel term added.
    EXPECT_NEAR(DiscEdges.Left, c.cx - c.r, 2.0);
    EXPECT_NEAR(DiscEdges.Right, c.cx + c.r, 2.0);
    EXPECT_NEAR(DiscEdges.Top, c.cy - c.r, 2.0);
    EXPECT_NEAR(DiscEdges.Bottom, c.cy + c.r, 2.0);
    EXPECT_NEAR(DiscEdges.CentreX, c.cx, 0.6);
    EXPECT_NEAR(DiscEdges.CentreY, c.cy, 0.6);
    EXPECT_EQ(ShiftQuality, 99.0);
  }
}

TEST_F(ReferencePointsTest, DiscReachingTheRegionBorderSetsQualityZero) {
  struct Case {
    const char *name;
    TImageRect region;
  };
  // Disc at (100, 80), radius 40: rim at x 60..140, y 40..120.
  const Case cases[] = {
      {"top", {20, 50, 180, 160}},
      {"bottom", {20, 10, 180, 110}},
      {"left", {70, 10, 180, 160}},
      {"right", {20, 10, 130, 160}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ShiftQuality = 1000000.0;
    MakeDisc(1, 200, 170, 100.0, 80.0, 40.0, 1000.0f, 100.0f);
    SetRegionFromRect(c.region);
    FindDiscEdges(1, 30.0f);
    EXPECT_EQ(ShiftQuality, 0.0);
  }
}

TEST_F(ReferencePointsTest, DiscAtTheImageEdgeReadsNothingOutside) {
  // The brightest window in the last row and column: the downward and rightward scans start
  // outside the image.
  MakeDisc(1, 60, 50, 59.0, 49.0, 15.0, 1000.0f, 10.0f);
  RegionWholeImage(1);
  FindDiscEdges(1, 30.0f);
  EXPECT_EQ(ShiftQuality, 0.0);
  EXPECT_TRUE(std::isfinite(DiscEdges.CentreX));
}

TEST_F(ReferencePointsTest, EdgeThresholdPercentFollowsTheBatchField) {
  EXPECT_EQ(EdgeThresholdPercent(), 30.0f);
  BatchEdgePercentText = "25,5";
  EXPECT_EQ(EdgeThresholdPercent(), 30.0f); // only while a run is active
  BatchRunning = true;
  EXPECT_FLOAT_EQ(EdgeThresholdPercent(), 25.5f);
  BatchEdgePercentText = "40.0";
  EXPECT_FLOAT_EQ(EdgeThresholdPercent(), 40.0f);
  BatchEdgePercentText = "Rand";
  EXPECT_EQ(EdgeThresholdPercent(), 30.0f);
}

TEST_F(ReferencePointsTest, FindBrightestInMarkClampsTheRegion) {
  MakeStarImage(1, 50, 40, {{45.5, 35.5, 1.5}}, 10.0f, 0.5f);
  SetRegionFromRect(TImageRect{30, 20, 90, 90});
  FindBrightestInMark(1, 1, 1);
  EXPECT_EQ(RegionX1, 49);
  EXPECT_EQ(RegionY1, 39);
  EXPECT_EQ(BrightestX, 45);
  EXPECT_EQ(BrightestY, 35);
  EXPECT_GT(BrightestValue, 1000.0f);
}
