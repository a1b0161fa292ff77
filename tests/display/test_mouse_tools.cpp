// The mouse tools without windows: stamp sizes, the star stamp's modes, the copy stamp
// against a slow reference of its two passes, the copy source that closes, the two-click
// actions of arrow and guide lines, undo after each tool, and the lines drawn over pictures.
#include "core/DisplaySettings.h"
#include "core/GuideLines.h"
#include "core/NoData.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Undo.h"
#include "display/MouseTools.h"
#include "display/Render.h"
#include "display/StarBox.h"
#include "formats/Stamp.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

// What the guide-line prompt does when it shows for a kind of command.
void OpenPrompt(int kind) {
  // The kind goes first because the prompt takes the number of lines it needs from it: with
  // GuideLinePerspective, GuideLinesNeeded becomes 2.
  GuideLineKind = kind;
  BeginGuideLinePrompt();
}

// Pixel (5, 6) of a 40 wide image is element 6 * 40 + 5 = 245 of its plane. The coordinates are
// not checked: x = Width would be the first pixel of the next row.
float &Pix(int slot, int plane, int x, int y) {
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  return img.Planes[static_cast<size_t>(plane)]
                   [static_cast<size_t>(y) * static_cast<size_t>(img.Width) + static_cast<size_t>(x)];
}

std::vector<float> PlaneCopy(int slot, int plane) {
  return SlotImage[static_cast<size_t>(slot)].Planes[static_cast<size_t>(plane)];
}

// The painting rule written out once more, as the tools' description gives it.
float Painted(float t, float s, float w, int mode, float addBase) {
  const bool valid = t > -1e9f;
  // An invalid target takes the source value whole, whatever the weight, since a blend with the
  // no-data marker would be a huge negative number. With t = 100, s = 300 and w = 0.75 the blend
  // is 250: StampMax gives 250, StampMin keeps 100, and StampAdd with a base of 50 gives 100 + 250
  // * 0.75 = 287.5.
  const float blended = valid ? t + (s - t) * w : s;
  switch (mode) {
  case StampMax:
    return blended > t ? blended : t;
  case StampMin:
    // The no-data marker lies below the valid values, so the comparison alone would keep it. The
    // validity test lets the minimum fill such pixels.
    return !valid || blended < t ? blended : t;
  case StampAdd:
    return valid ? t + (s - addBase) * w : t;
  case StampSub:
    return valid ? t - (s - addBase) * w : t;
  default:
    return blended;
  }
}

// The tools keep their state in globals: the mode, the slot with an open action, the cut star, the
// stroke's path and the undo frames. Both ends of a test put them back, or a half-drawn arrow or a
// left-over undo frame would reach the next test and the checks for no undo frame would depend on
// test order.
class MouseToolsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    DropAllUndoFrames();
    ToolMode = ToolInfo;
    ToolSlot = -1;
    ToolBackupBitmap.Release();
    StampSource = TLockedpart{};
    StarBox = TLockedpart{};
    CopyFromSameSpot = false;
    StampPath.clear();
    TextToolArmed = true;
    AwaitingFirstPoint = true;
    ArrowPoints = {};
    GuideLineShown.fill(false);
    OpenPrompt(GuideLineProfile);
  }
  void TearDown() override {
    EndGuideLinePrompt(false);
    ToolMode = ToolInfo;
    ToolSlot = -1;
    ToolBackupBitmap.Release();
    DropAllUndoFrames();
    ResetShellHooks();
    ResetAllSlots();
  }
};

// ---- Sizes ----

TEST_F(MouseToolsTest, StampRadiusFollowsTheSize) {
  struct Case {
    int size, radiusSq, radius;
  };
  // round(((s + 1) / 2)^2) and round(sqrt(R^2)); sizes beyond the range are limited first.
  const Case cases[] = {{1, 1, 1},     {2, 2, 1},      {4, 6, 2}, {10, 30, 5},
                        {31, 256, 16}, {99, 2500, 50}, {0, 1, 1}, {150, 2500, 50}};
  // Size 10 gives 5.5^2 = 30.25, so 30, and the root 5.48 gives radius 5. Size 0 is treated as 1
  // and size 150 as 99. The radius is rounded from the rounded square, so size 2 has R^2 = 2 but
  // radius 1.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(StampRadiusSqOfSize(c.size), c.radiusSq);
    EXPECT_EQ(StampRadiusOf(c.radiusSq), c.radius);
  }
  EXPECT_FLOAT_EQ(StampWeight(0, 30), 1.0f);
  // The first argument is already a squared distance and the ratio is squared again: 1 - (15 /
  // 30)^2 = 0.75. The weight therefore stays high around the centre and drops steeply towards the
  // rim.
  EXPECT_FLOAT_EQ(StampWeight(15, 30), 0.75f);
}

// ---- Star stamp ----

class StarStampTest : public MouseToolsTest {
protected:
  // Destination 40 x 40 with a no-data block; the source image a gradient the box is cut from.
  void SetUp() override {
    MouseToolsTest::SetUp();
    MakeImage(1, 40, 40, 1, [](int x, int y, int) {
      // The block surrounds (19, 20), where the mode tests stamp, so valid and no-data targets
      // both lie under the stamp.
      if (x >= 18 && x <= 20 && y >= 19 && y <= 21)
        return NoData;
      return 500.0f + 3.0f * static_cast<float>(x) - 2.0f * static_cast<float>(y);
    });
    MakeImage(2, 40, 40, 1, [](int x, int y, int) {
      if (x == 21 && y == 20)
        return NoData; // a source hole: skipped
      // The pattern jumps between neighbouring pixels, so a box read one pixel off gives other
      // values. They run from 1000 to 1120.
      return 1000.0f + 10.0f * static_cast<float>((x * 7 + y * 3) % 13);
    });
    ASSERT_TRUE(CutStampSource(2, 20, 20));
  }
};

TEST_F(StarStampTest, EveryModeFollowsTheRule) {
  StampRadiusSq = StampRadiusSqOfSize(10);
  const int r2 = StampRadiusSq, r = StampRadiusOf(r2);
  const std::vector<float> before = PlaneCopy(1, 1);
  // Add and subtract work with the source's height above this minimum, so a source pixel equal to
  // it leaves the target unchanged.
  const float boxMin = StampSource.Min;
  for (int mode = StampPaste; mode <= StampSub; ++mode) {
    SCOPED_TRACE(mode);
    // The modes start from the same pixels; without this a mode would paint over the result of the
    // one before.
    SlotImage[1].Planes[1] = before;
    ASSERT_TRUE(StampStar(1, 19, 20, mode));
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        const int dx = x - 19, dy = y - 20, d = dx * dx + dy * dy;
        float expected = before[static_cast<size_t>(y * 40 + x)];
        // Here R^2 is 30 and the radius 5. The pixel 5 across and 2 down has d = 29 and is painted
        // with weight 1 - 841 / 900, about 0.066; at 5 across and 3 down d is 34 and the pixel
        // stays.
        if (std::abs(dx) <= r && std::abs(dy) <= r && d < r2) {
          const float s = Pix(2, 1, 20 + dx, 20 + dy); // the box was cut around (20, 20)
          if (s > -1e9f)
            expected = Painted(expected, s, 1.0f - float(d * d) / float(r2 * r2), mode, boxMin);
        }
        // Compared for equality and without a tolerance, so a change in the order of the float
        // operations, in the tool or in Painted, can make this fail in the last bit.
        ASSERT_EQ(Pix(1, 1, x, y), expected) << x << "," << y;
      }
  }
}

TEST_F(StarStampTest, MinFillsNoDataWhileAddAndSubLeaveIt) {
  StampRadiusSq = StampRadiusSqOfSize(10);
  const std::vector<float> before = PlaneCopy(1, 1);
  ASSERT_TRUE(StampStar(1, 19, 20, StampMin));
  EXPECT_EQ(Pix(1, 1, 19, 20), Pix(2, 1, 20, 20)); // the source value itself
  // One pixel off the centre both ways the weight is 1 - (2 / 30)^2, below 1, yet the source value
  // arrives unchanged: a no-data target is filled, not blended.
  EXPECT_EQ(Pix(1, 1, 18, 19), Pix(2, 1, 19, 19));
  for (int mode : {StampAdd, StampSub}) {
    SlotImage[1].Planes[1] = before;
    ASSERT_TRUE(StampStar(1, 19, 20, mode));
    EXPECT_EQ(Pix(1, 1, 19, 20), NoData);
    // (17, 20) lies just left of the block. Its source pixel (18, 20) is 1040, above the box
    // minimum of 1000, so adding or subtracting does move it.
    EXPECT_NE(Pix(1, 1, 17, 20), before[20 * 40 + 17]);
  }
}

TEST_F(StarStampTest, SizeOneTouchesOnlyTheClickedPixel) {
  // R^2 and the radius are both 1. The direct neighbours have d = 1 and fail the strict d < R^2,
  // which leaves the centre alone, at weight 1.
  StampRadiusSq = StampRadiusSqOfSize(1);
  const std::vector<float> before = PlaneCopy(1, 1);
  ASSERT_TRUE(StampStar(1, 5, 6, StampPaste));
  for (int i = 0; i < 1600; ++i) {
    if (i != 6 * 40 + 5) {
      ASSERT_EQ(SlotImage[1].Planes[1][static_cast<size_t>(i)], before[static_cast<size_t>(i)]) << i;
    }
  }
  EXPECT_EQ(Pix(1, 1, 5, 6), Pix(2, 1, 20, 20));
}

TEST_F(StarStampTest, UndoGivesThePixelsBackAndEdgesAreSafe) {
  StampRadiusSq = StampRadiusSqOfSize(31);
  const std::vector<float> before = PlaneCopy(1, 1);
  ASSERT_TRUE(StampStar(1, 0, 39, StampPaste)); // half the stamp beyond two edges
  EXPECT_TRUE(SlotImage[1].EditFlag);
  EXPECT_NE(PlaneCopy(1, 1), before);
  ASSERT_TRUE(RestoreUndoFrame());
  EXPECT_EQ(PlaneCopy(1, 1), before);
  // Wholly outside: nothing, and no undo frame.
  EXPECT_FALSE(StampStar(1, -40, 5, StampPaste));
  // The restore above used up the only frame, so one found here could only come from the stamp
  // outside the image.
  EXPECT_FALSE(UndoAvailable());
}

TEST_F(StarStampTest, NothingWithoutACutSource) {
  // The box still holds the pixels cut in SetUp; clearing the flag is enough to make the tool
  // refuse it.
  StampSource.Measured = false;
  EXPECT_FALSE(StampStar(1, 10, 10, StampPaste));
  EXPECT_FALSE(UndoAvailable());
}

TEST_F(StarStampTest, ColourPlanesFollowTheSourceAndTheWorkedOnLayers) {
  // The planes are constant and differ within and between the two colour images, so a pixel's
  // value tells which plane it came from.
  MakeImage(3, 40, 40, 3, [](int, int, int p) { return 100.0f * static_cast<float>(p); });
  MakeImage(4, 40, 40, 3, [](int, int, int p) { return 5000.0f + static_cast<float>(p); });
  StampRadiusSq = StampRadiusSqOfSize(3);
  // A grey source paints plane 1 only.
  ASSERT_TRUE(StampStar(3, 10, 10, StampPaste));
  EXPECT_EQ(Pix(3, 1, 10, 10), Pix(2, 1, 20, 20));
  EXPECT_EQ(Pix(3, 2, 10, 10), 200.0f);
  // A colour source from the first worked-on layer up: "G" gives planes 2 and 3.
  ASSERT_TRUE(CutStampSource(4, 20, 20));
  DisplaySettings[3].LayerSet = 2;
  ASSERT_TRUE(StampStar(3, 30, 30, StampPaste));
  EXPECT_EQ(Pix(3, 1, 30, 30), 100.0f);
  EXPECT_EQ(Pix(3, 2, 30, 30), 5002.0f);
  EXPECT_EQ(Pix(3, 3, 30, 30), 5003.0f);
}

TEST(StarBox, CutNearTheCornerHoldsNoDataOutside) {
  // This test has no fixture, so it empties the global slots itself at both ends.
  ResetAllSlots();
  MakeImage(1, 20, 20, 1, [](int x, int y, int) { return static_cast<float>(x + 100 * y); });
  TLockedpart box;
  ASSERT_TRUE(CutStarBox(1, 3, 3, box, 0));
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // Box pixel (x, y) is image pixel (x - 12, y - 12).
      const float want = x < 12 || y < 12 ? NoData : static_cast<float>(x - 12 + 100 * (y - 12));
      ASSERT_EQ(box.At(1, x, y), want) << x << "," << y;
    }
  EXPECT_EQ(box.Min, 0.0f);
  // The box spans image pixels -12 to 19 both ways. The whole 20 x 20 image is inside, so the
  // extremes are the image's own, and the no-data border is not counted.
  EXPECT_EQ(box.Max, 19.0f + 1900.0f);
  EXPECT_EQ(box.MeasurePlane, 1);
  EXPECT_FALSE(CutStarBox(5, 3, 3, box, 0)); // unused slot
  ResetAllSlots();
}

// ---- Copy stamp ----

// The stroke as its description paints it: every disc of the walk in a first pass keeps
// the largest weight per pixel; a second pass paints a pixel whose weight is not below
// its mask value and then raises the mask by 1.
std::vector<float> ReferenceStroke(const std::vector<float> &dest, const std::vector<float> &source, int w, int h,
                                   int sw, int sh, const std::vector<TPoint> &path, int r2, int offX, int offY,
                                   int mode) {
  const int r = static_cast<int>(std::nearbyint(std::sqrt(static_cast<double>(r2))));
  std::vector<TPoint> centres;
  for (size_t i = 0; i < path.size(); ++i) {
    // The first two points are single discs with nothing between them; joining begins with the leg
    // from the second point to the third.
    if (i < 2) {
      centres.push_back(path[i]);
      continue;
    }
    const TPoint a = path[i - 1], b = path[i];
    const int dx = b.X - a.X, dy = b.Y - a.Y, n = std::max(std::abs(dx), std::abs(dy));
    // k starts at 1 because the leg's first point is already in the list. For a repeated point n
    // is 0, so the loop does not run and nothing is divided by zero.
    for (int k = 1; k <= n; ++k) {
      const double t = static_cast<double>(k) / n;
      if (std::abs(dx) >= std::abs(dy))
        centres.push_back({a.X + (dx < 0 ? -k : k), static_cast<int>(std::nearbyint(a.Y + dy * t))});
      else
        centres.push_back({static_cast<int>(std::nearbyint(a.X + dx * t)), a.Y + (dy < 0 ? -k : k)});
    }
  }
  std::vector<float> mask(dest.size(), 0.0f), out = dest;
  // The first pass has to be complete before anything is painted, because a pixel's largest weight
  // may come from a disc late in the stroke.
  for (int pass = 0; pass < 2; ++pass)
    for (const TPoint &c : centres)
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
          const int x = c.X + dx, y = c.Y + dy, d = dx * dx + dy * dy;
          if (x < 0 || y < 0 || x >= w || y >= h || d >= r2)
            continue;
          const float wt = StampWeight(d, r2);
          float &m = mask[static_cast<size_t>(y * w + x)];
          if (pass == 0) {
            m = std::max(m, wt);
            continue;
          }
          if (wt < m)
            continue;
          // A weight is at most 1 and the raised mask lies above 1, so no later disc paints this
          // pixel again. With weights 0.5, 0.9 and 0.9 the first pass leaves 0.9; the second skips
          // 0.5, paints at the first 0.9 and is then stopped by 1.9.
          m += 1;
          const int sx = x - offX, sy = y - offY;
          if (sx < 0 || sy < 0 || sx >= sw || sy >= sh)
            continue;
          // Read from the untouched argument and not from out, so a stroke over its own source
          // does not pick up what it has just painted.
          const float s = source[static_cast<size_t>(sy * sw + sx)];
          if (!(s > -1e9f))
            continue;
          float &t = out[static_cast<size_t>(y * w + x)];
          // The base is 0: unlike the star stamp, a stroke adds or subtracts the full source
          // value.
          t = Painted(t, s, wt, mode, 0.0f);
        }
  return out;
}

std::vector<TPoint> RandomPath(std::mt19937 &rng, int points, int w, int h) {
  // A path may start up to 5 pixels outside the image and moves by up to 9 on each axis, zero
  // included. It can thus leave the image, cross itself or repeat a point.
  std::uniform_int_distribution<int> step(-9, 9), startX(-5, w + 5), startY(-5, h + 5);
  std::vector<TPoint> path{{startX(rng), startY(rng)}};
  for (int i = 1; i < points; ++i)
    path.push_back({path.back().X + step(rng), path.back().Y + step(rng)});
  return path;
}

TEST_F(MouseToolsTest, StrokeCentresWalkFromTheThirdPoint) {
  std::vector<TPoint> got;
  ForEachStrokeCentre(std::vector<TPoint>{{0, 0}, {5, 0}, {9, 3}, {9, 3}, {8, -1}}, [&](int x, int y) {
    got.push_back({x, y});
  });
  // The first two points alone; then (5,0) -> (9,3) one column at a time with y rounded
  // (1.5 goes to 2); a repeated point adds nothing; (9,3) -> (8,-1) one row at a time.
  const std::vector<TPoint> want{{0, 0}, {5, 0}, {6, 1}, {7, 2}, {8, 2}, {9, 3}, {9, 2}, {8, 1}, {8, 0}, {8, -1}};
  // Ties go to the even neighbour. In the last leg x runs 8.75, 8.5, 8.25, 8 and becomes 9, 8, 8,
  // 8.
  EXPECT_EQ(got, want);
}

TEST_F(MouseToolsTest, CopyStrokeMatchesTheTwoPassReference) {
  constexpr int W = 70, H = 50;
  // The fixed seed gives the same images and paths in each run, so a failing trial can be found
  // again by its number in the trace.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(0.0f, 1000.0f);
  std::bernoulli_distribution hole(0.05);
  const auto fill = [&](int slot) {
    MakeImage(slot, W, H, 1, [&](int, int, int) { return hole(rng) ? NoData : value(rng); });
  };
  fill(2);
  for (int trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE(trial);
    fill(1);
    // Sizes go 1, 4, 7 up to 22 and the modes 0 to 4. As 8 and 5 have no common factor, the 24
    // trials are 24 different pairs of size and mode.
    const int size = 1 + 3 * (trial % 8);
    const int mode = trial % 5;
    StampRadiusSq = StampRadiusSqOfSize(size);
    CopySourceSlot = 2;
    // The marker moves from (30, 20) in the first trial to (53, -3) in the last, which shifts the
    // area that is read until part of it lies outside the source.
    SlotMarks[2].Point1X = 30 + trial;
    SlotMarks[2].Point1Y = 20 - trial;
    const std::vector<TPoint> path = RandomPath(rng, 5 + trial * 3, W, H);
    ASSERT_TRUE(StartCopyStroke(path[0].X, path[0].Y));
    for (size_t i = 1; i < path.size(); ++i)
      AddStampPathPoint(path[i].X, path[i].Y);
    const std::vector<float> before = PlaneCopy(1, 1);
    // The offset leads from the source to the destination. With a start at (10, 12) and the marker
    // at (30, 20) it is (-20, -8), and subtracting it from (10, 12) gives (30, 20) again.
    const int offX = path[0].X - SlotMarks[2].Point1X, offY = path[0].Y - SlotMarks[2].Point1Y;
    const std::vector<float> want =
        ReferenceStroke(before, PlaneCopy(2, 1), W, H, W, H, path, StampRadiusSq, offX, offY, mode);
    // A random path may find no pixel to paint, so the result is judged by the pixels alone.
    PaintCopyStroke(1, mode);
    ASSERT_EQ(PlaneCopy(1, 1), want);
  }
}

TEST_F(MouseToolsTest, CrossingAPixelChangesItOnceAtItsLargestWeight) {
  MakeImage(1, 30, 30, 1, [](int, int, int) { return 0.0f; });
  MakeImage(2, 30, 30, 1, [](int, int, int) { return 100.0f; });
  CopySourceSlot = 2;
  CopyFromSameSpot = true;
  StampRadiusSq = StampRadiusSqOfSize(9); // R^2 = 25
  // Back and forth across (15, 15) three times; "add" would pile up if painted twice.
  StartCopyStroke(5, 15);
  for (TPoint p : {TPoint{25, 15}, TPoint{5, 15}, TPoint{25, 15}, TPoint{15, 5}, TPoint{15, 25}})
    AddStampPathPoint(p.X, p.Y);
  ASSERT_TRUE(PaintCopyStroke(1, StampAdd));
  EXPECT_EQ(Pix(1, 1, 15, 15), 100.0f);                      // weight 1 on the path
  // Two rows off means d = 4 and a weight of 1 - 16 / 625 = 0.9744, so 97.44. The stroke passes
  // here more than once, and a second painting would nearly double that.
  EXPECT_EQ(Pix(1, 1, 18, 17), 100.0f * StampWeight(4, 25)); // two rows off the nearest line
  EXPECT_EQ(Pix(1, 1, 28, 15), 100.0f * StampWeight(9, 25)); // three beyond the end
  EXPECT_EQ(Pix(1, 1, 0, 0), 0.0f);
}

TEST_F(MouseToolsTest, SameSpotTakesEachPixelFromItsOwnCoordinates) {
  MakeImage(1, 40, 30, 1, [](int, int, int) { return 0.0f; });
  // The values differ from pixel to pixel and start at 1. They lie above the target's 0, so
  // StampMax takes the blend wherever the stroke reaches.
  MakeImage(2, 40, 30, 1, [](int x, int y, int) { return static_cast<float>(1 + x + 100 * y); });
  CopySourceSlot = 2;
  CopyFromSameSpot = true;
  SlotMarks[2].Point1X = 3; // the marker does not matter
  SlotMarks[2].Point1Y = 27;
  StampRadiusSq = StampRadiusSqOfSize(5);
  StartCopyStroke(10, 10);
  AddStampPathPoint(30, 20);
  AddStampPathPoint(12, 25);
  ASSERT_TRUE(PaintCopyStroke(1, StampMax));
  // StampPath still holds the stroke after painting, which lets the reference walk the same
  // points. Its offset is 0, 0 in spite of the marker set above.
  const std::vector<float> want = ReferenceStroke(std::vector<float>(1200, 0.0f), PlaneCopy(2, 1), 40, 30, 40, 30,
                                                  StampPath, StampRadiusSq, 0, 0, StampMax);
  EXPECT_EQ(PlaneCopy(1, 1), want);
  // Where the weight is 1 the pixel is its source pixel exactly.
  EXPECT_EQ(Pix(1, 1, 10, 10), Pix(2, 1, 10, 10));
  EXPECT_EQ(Pix(1, 1, 12, 25), Pix(2, 1, 12, 25));
}

TEST_F(MouseToolsTest, StrokeOverItsOwnSourceReadsTheImageBeforeTheStroke) {
  MakeImage(1, 50, 20, 1, [](int x, int, int) { return static_cast<float>(x); });
  const std::vector<float> before = PlaneCopy(1, 1);
  CopySourceSlot = 1;
  SlotMarks[1].Point1X = 8; // two pixels left of the stroke: it would smear into itself
  SlotMarks[1].Point1Y = 10;
  StampRadiusSq = StampRadiusSqOfSize(7);
  StartCopyStroke(10, 10);
  for (int x = 11; x <= 40; ++x)
    AddStampPathPoint(x, 10);
  ASSERT_TRUE(PaintCopyStroke(1, StampPaste));
  EXPECT_EQ(PlaneCopy(1, 1),
            ReferenceStroke(before, before, 50, 20, 50, 20, StampPath, StampRadiusSq, 2, 0, StampPaste));
  // Column 30 has weight 1 and reads column 28 as it was before the stroke. Read from the picture
  // being painted, the low values at the start would be carried along the whole stroke.
  EXPECT_EQ(Pix(1, 1, 30, 10), 28.0f);
}

TEST_F(MouseToolsTest, SourcePixelsOutsideTheSourceAreLeftAlone) {
  MakeImage(1, 40, 40, 1, [](int, int, int) { return 7.0f; });
  MakeImage(2, 10, 10, 1, [](int, int, int) { return 50.0f; }); // smaller than the image
  CopySourceSlot = 2;
  CopyFromSameSpot = true;
  StampRadiusSq = StampRadiusSqOfSize(5);
  StartCopyStroke(5, 5);
  AddStampPathPoint(30, 5);
  ASSERT_TRUE(PaintCopyStroke(1, StampPaste));
  EXPECT_EQ(Pix(1, 1, 5, 5), 50.0f);
  // Two points give two discs of radius 3 and no walk between them, so (20, 5) is under neither.
  // (30, 5) is the centre of the second disc but has no counterpart in the 10 x 10 source, and
  // keeps its 7.
  EXPECT_EQ(Pix(1, 1, 20, 5), 7.0f);
  EXPECT_EQ(Pix(1, 1, 30, 5), 7.0f);
}

TEST_F(MouseToolsTest, ClosedCopySourceIsForgottenAndNeverRead) {
  MakeImage(1, 30, 30, 1, [](int, int, int) { return 1.0f; });
  MakeImage(2, 30, 30, 1, [](int, int, int) { return 2.0f; });
  CopySourceSlot = 2;
  CopyFromSameSpot = true;
  StampRadiusSq = 30;
  ASSERT_TRUE(StartCopyStroke(10, 10));
  AddStampPathPoint(20, 10);
  ReleaseSlot(2); // its window closed while the stroke was drawn
  // Zero stands for no source. Because the number is dropped when the slot is released, and not
  // looked up again while painting, an image loaded into the slot later cannot be taken for the
  // old one.
  EXPECT_EQ(CopySourceSlot, 0);
  const std::vector<float> before = PlaneCopy(1, 1);
  EXPECT_FALSE(PaintCopyStroke(1, StampPaste));
  EXPECT_EQ(PlaneCopy(1, 1), before);
  EXPECT_FALSE(UndoAvailable());
  // Another image loaded into that slot is no source either.
  MakeImage(2, 30, 30, 1, [](int, int, int) { return 9.0f; });
  EXPECT_FALSE(StartCopyStroke(10, 10));
  EXPECT_FALSE(PaintCopyStroke(1, StampPaste));
  EXPECT_EQ(PlaneCopy(1, 1), before);
}

TEST_F(MouseToolsTest, CopyStrokeIsUndoneExactly) {
  MakeImage(1, 60, 40, 3, [](int x, int y, int p) { return static_cast<float>(x * p + y); });
  MakeImage(2, 60, 40, 3, [](int x, int y, int p) { return static_cast<float>(1000 - x - y * p); });
  const auto before = SlotImage[1].Planes;
  CopySourceSlot = 2;
  SlotMarks[2].Point1X = 20;
  SlotMarks[2].Point1Y = 30;
  StampRadiusSq = StampRadiusSqOfSize(15);
  // The offset is (55 - 20, 5 - 30) = (35, -25), so destination row 15 would read source row 40,
  // one past the last. The lower legs find no source there, and undo must still give back the
  // exact pixels.
  StartCopyStroke(55, 5); // the box reaches beyond the image
  AddStampPathPoint(40, 20);
  AddStampPathPoint(58, 38);
  ASSERT_TRUE(PaintCopyStroke(1, StampSub));
  EXPECT_TRUE(SlotImage[1].EditFlag);
  EXPECT_NE(SlotImage[1].Planes, before);
  ASSERT_TRUE(RestoreUndoFrame());
  EXPECT_EQ(SlotImage[1].Planes, before);
}

// ---- Arrow, switching tools ----

TEST_F(MouseToolsTest, SecondArrowClickInAnotherWindowDoesNothing) {
  MakeImage(1, 80, 60, 1, [](int, int, int) { return 0.0f; });
  MakeImage(2, 80, 60, 1, [](int, int, int) { return 0.0f; });
  // Both slots have windows, so the second click can only be refused for its slot number.
  SlotHasWindow[1] = SlotHasWindow[2] = true;
  ToolMode = ToolArrow;
  EXPECT_EQ(ArrowToolClick(1, 10, 12), ArrowClick::TailSet);
  EXPECT_EQ(ToolSlot, 1);
  EXPECT_EQ(ArrowToolClick(2, 50, 40), ArrowClick::Ignored);
  EXPECT_EQ(ToolSlot, 1);
  // The refused click must leave the arrow open, or the next click in slot 1 would set a new tail
  // and not the head.
  EXPECT_FALSE(AwaitingFirstPoint);
  EXPECT_EQ(ArrowToolClick(1, 60, 45), ArrowClick::HeadSet);
  EXPECT_EQ(ArrowPoints.Left, 10);
  EXPECT_EQ(ArrowPoints.Top, 12);
  EXPECT_EQ(ArrowPoints.Right, 60);
  EXPECT_EQ(ArrowPoints.Bottom, 45);
  EXPECT_EQ(ToolSlot, -1);
  EXPECT_TRUE(AwaitingFirstPoint);
}

TEST_F(MouseToolsTest, ArrowAndTextStampsAreUndoneExactly) {
  MakeImage(1, 80, 60, 3, [](int x, int y, int p) { return static_cast<float>(x + y + p); });
  const auto before = SlotImage[1].Planes;
  TStampStyle style;
  style.FontSize = 12;
  ASSERT_TRUE(StampArrow(1, 5, 5, 70, 50, style));
  Raster mask;
  ASSERT_TRUE(mask.Allocate(12, 8, RasterFormat::Indexed8));
  for (int y = 2; y < 6; ++y)
    std::fill_n(mask.Row(y), 12, std::uint8_t{255});
  ASSERT_TRUE(StampTextMask(1, mask, 1, 78, 20, 50, 12 * 16 + FontOptionShadow, style));
  EXPECT_NE(SlotImage[1].Planes, before);
  // The two stamps left two frames, which come back last first: the text goes with this restore,
  // the arrow with the next.
  ASSERT_TRUE(RestoreUndoFrame());
  ASSERT_TRUE(RestoreUndoFrame());
  EXPECT_EQ(SlotImage[1].Planes, before);
}

TEST_F(MouseToolsTest, ChoosingAToolEndsWhatIsPending) {
  MakeImage(1, 20, 20, 1, [](int x, int, int) { return static_cast<float>(x); });
  MakeImage(2, 20, 20, 1, [](int, int, int) { return 3.0f; });
  SlotHasWindow[1] = true;
  std::vector<int> redrawn;
  int refreshed = 0;
  Hooks().redrawImage = [&](int slot) { redrawn.push_back(slot); };
  Hooks().refreshHistogramWindow = [&] { ++refreshed; };
  // The pixel below is written directly, so the stored extremes know nothing of it. EditFlag marks
  // them as outdated, and changing the tool recounts them and clears the flag.
  SlotImage[1].EditFlag = true;
  SlotImage[1].Planes[1][0] = 1000.0f; // a tool changed the extremes
  StarBox.Measured = true;
  CopySourceSlot = 2;
  ToolMode = ToolArrow;
  // Only the tail is set, so slot 1 has an open action that the change of tool has to end.
  ArrowToolClick(1, 3, 3);
  ASSERT_EQ(ToolSlot, 1);

  SetToolModeState(ToolCopyStamp, 10);
  EXPECT_FALSE(SlotImage[1].EditFlag);
  EXPECT_EQ(SlotImage[1].MaxValue, 1000.0f); // recounted with the new extremes
  EXPECT_EQ(refreshed, 1);
  EXPECT_FALSE(StarBox.Measured);
  EXPECT_TRUE(StarBox.Changed);
  EXPECT_EQ(CopySourceSlot, 0);
  EXPECT_EQ(StampRadiusSq, 30);
  EXPECT_EQ(ToolSlot, -1);
  EXPECT_TRUE(ToolBackupBitmap.Empty());
  EXPECT_EQ(redrawn, std::vector<int>{1}); // the arrow's preview goes
  EXPECT_EQ(ArrowPoints.Right, -1);

  // PSF marking keeps a locked star.
  StarBox.Measured = true;
  SetToolModeState(ToolPsfMarking, 10);
  EXPECT_TRUE(StarBox.Measured);
  TextToolArmed = false;
  SetToolModeState(ToolText, 10);
  EXPECT_TRUE(TextToolArmed);
}

TEST_F(MouseToolsTest, ClosingTheToolSlotEndsItsAction) {
  MakeImage(1, 20, 20, 1, [](int, int, int) { return 0.0f; });
  SlotHasWindow[1] = true;
  TextToolText = "Abc";
  ASSERT_TRUE(BeginTextPlacement(1));
  EXPECT_EQ(TextToolText, "Abc ");
  EXPECT_FALSE(TextToolArmed);
  // Ends the placement as a cancel would: no slot is held and the tool is armed again, so the next
  // click can start a new text.
  ForgetToolSlot(1);
  EXPECT_EQ(ToolSlot, -1);
  EXPECT_TRUE(TextToolArmed);
  TextToolText.clear();
  EXPECT_FALSE(BeginTextPlacement(1)); // an empty text leaves the tool armed
  EXPECT_TRUE(TextToolArmed);
}

// ---- Guide lines ----

class GuideLineTest : public MouseToolsTest {
protected:
  void SetUp() override {
    // The base comes first because it resets the slots and hooks that are filled below.
    MouseToolsTest::SetUp();
    MakeImage(1, 64, 48, 1, [](int x, int y, int) { return static_cast<float>((x * 5 + y * 3) % 200); });
    MakeImage(2, 64, 48, 1, [](int, int, int) { return 0.0f; });
    for (int s : {1, 2}) {
      SlotHasWindow[static_cast<size_t>(s)] = true;
      // At zoom 100 a picture pixel is an image pixel, so the tests can use the click coordinates
      // to draw the expected line straight into a Raster.
      DisplaySettings[static_cast<size_t>(s)].Zoom = 100;
      DisplaySettings[static_cast<size_t>(s)].Channels[0].Black = 0;
      DisplaySettings[static_cast<size_t>(s)].Channels[0].White = 255;
      DisplaySettings[static_cast<size_t>(s)].Channels[0].Gamma = 1;
    }
    // Redraw requests render the picture for real here, so the tests see what a fresh rendering
    // does to a line already drawn.
    Hooks().redrawImage = [](int slot) { RedrawSlotImage(slot); };
    ASSERT_TRUE(RedrawSlotImage(1));
    clean = SlotPicture(1);
    ToolMode = ToolGuideLines;
    AwaitingFirstPoint = true;
  }
  void TearDown() override {
    ReleaseSlotPicture(1);
    ReleaseSlotPicture(2);
    MouseToolsTest::TearDown();
  }
  static std::vector<std::uint8_t> Bytes(const Raster &r) {
    std::vector<std::uint8_t> out;
    // Takes Width bytes from each row, which is the whole row at one byte a pixel and leaves out
    // any padding behind it.
    for (int y = 0; y < r.Height; ++y)
      out.insert(out.end(), r.Row(y), r.Row(y) + r.Width);
    return out;
  }
  Raster clean;
};

TEST_F(GuideLineTest, OkAtTheLinesNeededAndStartOverPastThem) {
  OpenPrompt(GuideLinePerspective);
  EXPECT_EQ(GuideLinesNeeded, 2);
  EXPECT_EQ(GuideLineClick(1, 5, 5), GuideClick::LineStarted);
  EXPECT_EQ(ToolSlot, 1);
  EXPECT_EQ(GuideLineClick(2, 9, 9), GuideClick::Ignored); // another window
  EXPECT_EQ(GuideLineClick(1, 40, 8), GuideClick::LineFinished);
  EXPECT_EQ(GuideLineClick(1, 5, 30), GuideClick::LineStarted);
  EXPECT_EQ(GuideLineClick(1, 40, 35), GuideClick::AllLinesDone);
  EXPECT_EQ(GuideLinesDone, 2);
  EXPECT_EQ(GuideLines[1].X1, 40);
  EXPECT_EQ(GuideLines[2].Y1, 35);
  // A third line starts over at line 1; the old lines leave the picture.
  EXPECT_EQ(GuideLineClick(1, 20, 20), GuideClick::LineStarted);
  EXPECT_EQ(GuideLineCurrent, 1);
  EXPECT_FALSE(GuideLineShown[2]);
  EXPECT_EQ(GuideLineClick(1, 30, 20), GuideClick::AllLinesDone); // two are still drawn

  OpenPrompt(GuideLineRotate);
  AwaitingFirstPoint = true;
  EXPECT_EQ(GuideLineClick(1, 1, 1), GuideClick::LineStarted);
  EXPECT_EQ(GuideLineClick(1, 10, 1), GuideClick::AllLinesDone);
}

TEST_F(GuideLineTest, TheOpenLineFollowsTheMouseWithoutTraces) {
  OpenPrompt(GuideLineProfile);
  ASSERT_EQ(GuideLineClick(1, 4, 40), GuideClick::LineStarted);
  // A line is inverted into the picture, so inverting it again takes it out. Each move has to do
  // that with the old line before it draws the new one, or the lines to (30, 10) and (60, 20)
  // would remain.
  ASSERT_TRUE(GuideLineMove(1, 30, 10));
  ASSERT_TRUE(GuideLineMove(1, 60, 20));
  ASSERT_TRUE(GuideLineMove(1, 50, 45));
  // What shows is the clean picture with only the last line inverted.
  Raster expected = clean;
  XorLine(expected, 4, 40, 50, 45, 1);
  EXPECT_EQ(Bytes(SlotPicture(1)), Bytes(expected));
  // Makes sure the comparison above means something: a line that changed no bytes would pass it as
  // well.
  EXPECT_NE(Bytes(expected), Bytes(clean));
  // A rendering anew takes the line with it and draws it again.
  ASSERT_TRUE(RedrawSlotImage(1));
  EXPECT_TRUE(GuideLineShown[1]);
  EXPECT_EQ(Bytes(SlotPicture(1)), Bytes(expected));
  // Checks the state after the fresh rendering. If GuideLineShown claimed a line that the new
  // picture lacked, this move would invert the old line in and not out.
  ASSERT_TRUE(GuideLineMove(1, 10, 10));
  expected = clean;
  XorLine(expected, 4, 40, 10, 10, 1);
  EXPECT_EQ(Bytes(SlotPicture(1)), Bytes(expected));
}

// ---- Lines over pictures ----

TEST(LineSpans, EachPixelOnceAndExactlyThoseNearTheSegment) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> pos(-5.0, 45.0);
  for (int trial = 0; trial < 200; ++trial) {
    // Whole-number ends from -5 to 44 on an area of 40 x 30, so many lines begin or end outside
    // and the cut at the edges is tested too.
    const double x0 = std::trunc(pos(rng)), y0 = std::trunc(pos(rng)), x1 = std::trunc(pos(rng)),
                 y1 = std::trunc(pos(rng));
    const int width = 1 + trial % 6;
    std::set<std::pair<int, int>> got;
    // A span includes both its ends. insert reports false for a pixel that was given before; a
    // line that named a pixel twice would invert it back and leave a gap.
    ForEachLineSpan(x0, y0, x1, y1, width, 40, 30, [&](int row, int first, int last) {
      for (int x = first; x <= last; ++x)
        ASSERT_TRUE(got.insert({x, row}).second);
    });
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        // Distance of the pixel centre to the segment.
        const double dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
        // t is the place of the nearest point along the segment. Limiting it to 0..1 makes the
        // ends round, and a line without length uses its single point, since len2 would be a
        // division by zero.
        const double t = len2 > 0 ? std::clamp(((x - x0) * dx + (y - y0) * dy) / len2, 0.0, 1.0) : 0.0;
        const double dist = std::hypot(x - (x0 + t * dx), y - (y0 + t * dy));
        // Width 3 reaches 1.5 from the segment, so a horizontal line on row 10 covers rows 9 to
        // 11; width 1 covers row 10 alone.
        const bool near = dist <= width / 2.0;
        // Pixels right at the edge may go either way with rounding.
        if (std::abs(dist - width / 2.0) > 1e-9) {
          ASSERT_EQ(got.count({x, y}) == 1, near) << trial << ": " << x << "," << y;
        }
      }
  }
}

TEST(LineSpans, XorTwiceRestoresThePicture) {
  Raster picture;
  ASSERT_TRUE(picture.Allocate(31, 17, RasterFormat::Rgb24));
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 93; ++x)
      picture.Row(y)[x] = static_cast<std::uint8_t>(x * 7 + y);
  const Raster before = picture;
  // Both ends lie outside the 31 columns, so the second call has to cut the line at the same
  // pixels as the first for the picture to come back.
  XorLine(picture, -3, 2, 40, 15, 4);
  // The line crosses row 8 near x = 17, so this row shows that the first call drew something. The
  // row is compared in full, 31 pixels of 3 bytes.
  EXPECT_NE(std::vector<std::uint8_t>(picture.Row(8), picture.Row(8) + 93),
            std::vector<std::uint8_t>(before.Row(8), before.Row(8) + 93));
  XorLine(picture, -3, 2, 40, 15, 4);
  for (int y = 0; y < 17; ++y)
    ASSERT_TRUE(std::equal(picture.Row(y), picture.Row(y) + 93, before.Row(y)));
}

} // namespace
