// The background dialog's mask in the engine: strokes and their polygons, erasing a
// connected area, the automatic bright-area mask and its levels, the overlay, and the
// masked flattening that keeps a nebula.
#include "processing/BackgroundMask.h"

#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace quenlith {
namespace {

using testing_support::MakeImage;

class MaskTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    AbortRequested = false;
    mask.Reset(60, 40);
  }
  void TearDown() override {
    ResetShellHooks();
    ResetAllSlots();
    AbortRequested = false;
  }
  // A stroke through the points (mouse down at the first, moves to the others, up).
  void Stroke(std::initializer_list<TMaskPoint> pts) {
    auto it = pts.begin();
    StartMaskStroke(stroke, it->X, it->Y);
    for (++it; it != pts.end(); ++it)
      ExtendMaskStroke(mask, stroke, it->X, it->Y);
    CloseMaskStroke(mask, stroke);
  }
  int Count(std::uint8_t value) const {
    return static_cast<int>(std::count(mask.Bytes.begin(), mask.Bytes.end(), value));
  }
  TMaskBitmap mask;
  TMaskStroke stroke;
};

TEST_F(MaskTest, LineStoresEachPixelOnceAndClampsIntoTheBitmap) {
  StartMaskStroke(stroke, 2, 2);
  DrawMaskLine(mask, stroke, 2, 2, 2, 2); // the same pixel: nothing
  EXPECT_TRUE(stroke.Points.empty());
  DrawMaskLine(mask, stroke, 2, 2, 6, 4);
  EXPECT_EQ(stroke.Points.size(), 5u);    // one per step along x
  DrawMaskLine(mask, stroke, 6, 4, 6, 7); // the start is not stored again
  EXPECT_EQ(stroke.Points.size(), 8u);
  DrawMaskLine(mask, stroke, 6, 7, -50, 100); // clamped to (0, 39)
  EXPECT_EQ(stroke.Points.back(), (TMaskPoint{0, 39}));
  EXPECT_EQ(Count(MaskStroke), static_cast<int>(stroke.Points.size()));
}

TEST_F(MaskTest, FivePointStrokeLeavesNoMaskSixBecomeAFilledPolygon) {
  Stroke({{10, 10}, {11, 10}, {12, 10}, {13, 10}, {14, 10}}); // five points
  EXPECT_EQ(Count(MaskFree), 60 * 40);
  // A square outline drawn with four moves, closed from its last point.
  Stroke({{10, 10}, {30, 10}, {30, 25}, {10, 25}, {10, 12}});
  EXPECT_EQ(mask.At(20, 18), MaskPainted); // inside
  EXPECT_EQ(mask.At(10, 11), MaskPainted); // the closing edge
  EXPECT_EQ(mask.At(5, 5), MaskFree);
  EXPECT_EQ(mask.At(31, 18), MaskFree);
  EXPECT_EQ(Count(MaskStroke), 0);
  EXPECT_EQ(Count(MaskPainted), 21 * 16);
}

TEST_F(MaskTest, RightClickErasesOneConnectedArea) {
  Stroke({{5, 5}, {15, 5}, {15, 15}, {5, 15}, {5, 6}});
  Stroke({{30, 20}, {40, 20}, {40, 30}, {30, 30}, {30, 21}});
  const int painted = Count(MaskPainted);
  EXPECT_FALSE(EraseMaskArea(mask, 20, 20)); // a free pixel: nothing
  EXPECT_EQ(Count(MaskPainted), painted);
  EXPECT_TRUE(EraseMaskArea(mask, 10, 10));
  EXPECT_EQ(mask.At(10, 10), MaskFree);
  EXPECT_EQ(mask.At(5, 5), MaskFree);
  EXPECT_EQ(mask.At(35, 25), MaskPainted);
  EXPECT_FALSE(EraseMaskArea(mask, -1, 3));
  ClearMask(mask);
  EXPECT_EQ(Count(MaskFree), 60 * 40);
}

TEST_F(MaskTest, BrightAreaMaskFollowsTheSliderAndKeepsPaintedAreas) {
  MakeImage(1, 60, 40, 1, [](int x, int y, int) {
    return 100.0f + ((x * 7 + y * 3) % 5) + 2000.0f * std::exp(-((x - 45) * (x - 45) + (y - 20) * (y - 20)) / 6.0f);
  });
  UpdateMinMax(1);
  const auto levels = BrightMaskLevels(1);
  EXPECT_GT(levels[0], SlotImage[1].PlaneMax[1]);
  for (int i = 1; i < BrightMaskLevelCount; ++i)
    EXPECT_LE(levels[static_cast<size_t>(i)], levels[static_cast<size_t>(i - 1)]) << i;
  Stroke({{5, 5}, {15, 5}, {15, 15}, {5, 15}, {5, 6}});
  const int painted = Count(MaskPainted);
  ApplyBrightMask(mask, 1, levels[0]);
  EXPECT_EQ(Count(MaskAuto), 0);
  ApplyBrightMask(mask, 1, levels[3]);
  EXPECT_EQ(mask.At(45, 20), MaskAuto);
  EXPECT_EQ(mask.At(30, 30), MaskFree);
  // A border of one pixel: every auto pixel's free neighbours were marked too.
  int beyond = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 60; ++x)
      if (mask.At(x, y) == MaskAuto && GetPixelValue(1, 1, x, y) <= levels[3])
        ++beyond;
  EXPECT_GT(beyond, 0);
  EXPECT_EQ(Count(MaskPainted), painted);
  ApplyBrightMask(mask, 1, levels[0]);
  EXPECT_EQ(Count(MaskAuto), 0);
  EXPECT_EQ(Count(MaskPainted), painted);
}

// A uniform plane binned by 0/0 wrote outside the histogram; a float plane of huge range
// asked for more than 2^31 bins. Both now give sensible levels.
TEST_F(MaskTest, LevelsOfUniformAndWideFloatPlanes) {
  MakeImage(1, 30, 20, 1, [](int, int, int) { return 42.0f; });
  UpdateMinMax(1);
  for (float v : BrightMaskLevels(1))
    EXPECT_EQ(v, 43.0f);
  MakeImage(2, 30, 20, 1, [](int x, int y, int) { return x == 0 && y == 0 ? 1e15f : 0.001f * (x + y); });
  UpdateMinMax(2);
  const auto levels = BrightMaskLevels(2);
  for (float v : levels)
    EXPECT_TRUE(std::isfinite(v));
  EXPECT_FLOAT_EQ(levels[98], 1e15f);
}

TEST_F(MaskTest, OverlaySamplesTheNearestPixel) {
  Stroke({{0, 0}, {29, 0}, {29, 19}, {0, 19}, {0, 1}});
  std::vector<std::uint8_t> out;
  MaskOverlay(mask, 6, 4, out);
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(out[0], MaskPainted);
  EXPECT_EQ(out[5], MaskFree);
  EXPECT_EQ(out[23], MaskFree);
  MaskOverlay(TMaskBitmap{}, 6, 4, out);
  EXPECT_EQ(std::count(out.begin(), out.end(), MaskFree), 24);
}

// A nebula over a gradient: masked, it keeps its brightness; unmasked, the estimate eats
// part of it. The sky comes out flat either way.
TEST_F(MaskTest, MaskedFlatteningKeepsTheNebula) {
  constexpr int W = 200, H = 160;
  std::mt19937 rng(2);
  std::normal_distribution<float> n(0.0f, 3.0f);
  MakeImage(1, W, H, 1, [&](int x, int y, int) {
    return 1000.0f + 1.5f * x + 1.0f * y + n(rng) +
           600.0f * std::exp(-((x - 100) * (x - 100) + (y - 80) * (y - 80)) / 600.0f);
  });
  UpdateMinMax(1);
  TMaskBitmap m;
  m.Reset(W, H);
  TMaskStroke s;
  StartMaskStroke(s, 60, 40);
  for (TMaskPoint p : {TMaskPoint{140, 40}, TMaskPoint{140, 120}, TMaskPoint{60, 120}, TMaskPoint{60, 41}})
    ExtendMaskStroke(m, s, p.X, p.Y);
  CloseMaskStroke(m, s);
  ASSERT_TRUE(CopySlot(1, 2));
  ASSERT_TRUE(ComputeMaskedFlatten(1, 2, m, 10, "Hintergrund ebnen variabel"));
  TMaskBitmap none;
  none.Reset(W, H);
  ASSERT_TRUE(CopySlot(1, 3));
  ASSERT_TRUE(ComputeMaskedFlatten(1, 3, none, 10, "Hintergrund ebnen variabel"));
  const auto lift = [](int slot) { return GetPixelValue(slot, 1, 100, 80) - GetPixelValue(slot, 1, 20, 20); };
  EXPECT_GT(lift(2), 450.0f);
  EXPECT_LT(lift(3), lift(2) - 100.0f);
  // The sky is flat: corners agree to a small fraction of the 390 the gradient spans.
  EXPECT_NEAR(GetPixelValue(2, 1, 20, 20), GetPixelValue(2, 1, 180, 140), 40.0f);
}

// A stop gives the result back as a copy of the source.
TEST_F(MaskTest, StopRestoresTheSource) {
  MakeImage(1, 80, 60, 1, [](int x, int y, int) { return 100.0f + x + y; });
  ASSERT_TRUE(CopySlot(1, 2));
  FillPlane(2, 1, 5.0f);
  SlotHasWindow[2] = true;
  Hooks().showChannelProgress = [](int, int, int percent, const std::string &) {
    if (percent > 20)
      AbortRequested = true;
  };
  TMaskBitmap m;
  m.Reset(80, 60);
  EXPECT_FALSE(ComputeMaskedFlatten(1, 2, m, 5, "x"));
  EXPECT_EQ(SlotImage[2].Planes[1], SlotImage[1].Planes[1]);
}

} // namespace
} // namespace quenlith
