// Combining by a hand-set shift: the overlay preview (second image minus its median at the
// first image's display scale, never transparent inside the first image, transparent
// around it), the arrows' steps, and the result of "Ok" for the three methods.
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/Slots.h"
#include "stacking/CombineImages.h"
#include "stacking/ManualCombine.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

// Every test starts with empty slots and zero scroll positions. Both are globals, and the first
// test sets ManualScrollX to 2, which would displace the preview in the next one.
class ManualCombineTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ManualScrollX = ManualScrollY = 0;
  }
  void TearDown() override {
    ResetManualCombine();
    ResetAllSlots();
  }
  InterpolationMethodGuard method_;
};

// Since 97 is prime, values repeat only after 97 columns, so no two pixels in a row of these
// images are equal and a wrong shift along x shows. Value(0, 0, 1) = 13 + 10 = 23, Value(1, 0, 1)
// = 50 + 10 = 60. Negative x or y could give a negative remainder, so callers stay inside the
// image.
float Value(int x, int y, int salt) {
  return static_cast<float>(((x * 37 + y * 91 + salt * 13) % 97) + 10);
}

void SetLevels(int slot, float black, float white) {
  DisplaySettings[static_cast<size_t>(slot)].Channels[0].Black = black;
  DisplaySettings[static_cast<size_t>(slot)].Channels[0].White = white;
}

// The lower bound is 1 because three zero bytes mean transparent: 0.3 becomes 1, 300 becomes 255.
// Clamping has to come before the cast, which is undefined for values outside the byte range.
std::uint8_t Byte(double v) {
  return static_cast<std::uint8_t>(std::nearbyint(std::clamp(v, 1.0, 255.0)));
}

} // namespace

TEST_F(ManualCombineTest, AddPreviewShowsFirstPlusSecondLessItsMedianAtTheFirstImagesScale) {
  MakeImage(1, 20, 10, 1, [](int x, int y, int) { return Value(x, y, 1); });
  MakeImage(2, 20, 10, 1, [](int x, int y, int) { return Value(x, y, 2); });
  SetLevels(1, 5.0f, 133.0f);
  PrepareManualCombine(1, 2);
  // The median of the second image (values 10..106 spread evenly).
  EXPECT_NEAR(ManualSecondLevel, 58.0, 1.5);
  ManualScrollX = 2; // image column x at preview column x + 2
  ManualScrollY = 0;
  TManualCombineParams params;
  const int w = 26, h = 12;
  const std::vector<std::uint8_t> bmp = ManualCombinePreview(params, w, h);
  // Rows follow each other without padding: 26 * 3 = 78 bytes, where rows rounded up to four bytes
  // would take 80.
  ASSERT_EQ(bmp.size(), static_cast<size_t>(w * h * 3));
  const double g = 255.0 / 128.0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const std::uint8_t *px = &bmp[static_cast<size_t>((r * w + c) * 3)];
      const int x = c - 2, y = r;
      if (x < 0 || x >= 20 || y >= 10 || (r == h - 1 && c == 0)) {
        EXPECT_EQ(px[0] + px[1] + px[2], 0) << c << "," << r;
        continue;
      }
      // The first image's gain, 255 / 128 or about 1.99, applies to both images. At x = y = 0 the
      // values are 23 and 36, so (23 - 5) * 1.99 + (36 - 58) * 1.99 is about -8, which Byte lifts
      // to 1.
      const double v = (Value(x, y, 1) - 5.0) * g + (Value(x, y, 2) - ManualSecondLevel) * g;
      EXPECT_EQ(px[0], Byte(v)) << c << "," << r;
      EXPECT_EQ(px[1], px[0]);
      EXPECT_EQ(px[2], px[0]);
      EXPECT_GE(px[0], 1); // inside the first image nothing is transparent
    }
}

TEST_F(ManualCombineTest, ShiftedSubtractPreviewReadsTheSecondImageAtTheShiftAndBoostsContrast) {
  MakeImage(1, 16, 12, 3, [](int x, int y, int p) { return p == 2 && x == 3 && y == 3 ? NoData : Value(x, y, p); });
  MakeImage(2, 16, 12, 1, [](int x, int y, int) { return Value(x, y, 9); });
  SetLevels(1, 0.0f, 200.0f);
  PrepareManualCombine(1, 2);
  TManualCombineParams params;
  params.Method = TManualMethod::Subtract;
  params.Dx = 3;
  params.Dy = -2;
  params.Weight = 0.5;
  params.MoreContrast = true;
  const std::vector<std::uint8_t> bmp = ManualCombinePreview(params, 16, 12);
  // More contrast means four times the gain, 4 * 255 / 200 = 5.1, and a black level raised by 15 %
  // of the range to 30. The weight of 0.5 enters with a minus sign: t = -2.55.
  const double g = 4 * 255.0 / 200.0, black = 0.15 * 200.0, t = -0.5 * g;
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 16; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        const int plane = 3 - ch;
        const float a = SlotImage[1].Planes[static_cast<size_t>(plane)][static_cast<size_t>(y * 16 + x)];
        double v = IsValid(a) ? (a - black) * g : 0.0;
        // Dx = 3 moves the second image right and Dy = -2 moves it down, so its pixel (0, 0) lies
        // at (3, 2). Left of and above that the first image stands alone.
        const int sx = x - 3, sy = y - 2;
        if (sx >= 0 && sy >= 0)
          v += (Value(sx, sy, 9) - ManualSecondLevel) * t;
        EXPECT_EQ(bmp[static_cast<size_t>((y * 16 + x) * 3 + ch)], Byte(v)) << x << "," << y << " ch " << ch;
      }
}

TEST_F(ManualCombineTest, ArrowsStepByTheRulesAndStopAtTheLimits) {
  // The pairs sit on both sides of each change of step. From 30 on they fit the larger of 5 and
  // weight / 30 in whole numbers: 151 gives 5, 300 gives 10, 9999 gives 333.
  const int cases[][2] = {{0, 1},  {4, 1},   {5, 2},   {13, 2},  {14, 3},   {29, 3},
                          {30, 5}, {100, 5}, {150, 5}, {151, 5}, {300, 10}, {9999, 333}};
  for (const auto &c : cases)
    EXPECT_EQ(ManualWeightStep(c[0]), c[1]) << c[0];
  EXPECT_DOUBLE_EQ(ManualTenthStep(0.95, 0.1), 1.0);
  EXPECT_DOUBLE_EQ(ManualTenthStep(-0.95, -0.1), -1.0);
  EXPECT_NEAR(ManualTenthStep(0.2, 0.1), 0.3, 1e-12);
}

TEST_F(ManualCombineTest, OkAddsTheShiftedWeightedSecondImageOrShiftsTheFirst) {
  SetInterpolationMethod(MethodBicubic);
  MakeImage(1, 24, 18, 1, [](int x, int y, int) { return Value(x, y, 1); });
  MakeImage(2, 24, 18, 1, [](int x, int y, int) { return Value(x, y, 2); });
  PrepareManualCombine(1, 2);
  struct Case {
    const char *name;
    TManualMethod method;
    double weight;
  };
  for (const Case &c : {Case{"add", TManualMethod::Add, 0.5}, Case{"subtract", TManualMethod::Subtract, 2.0},
                        Case{"shift", TManualMethod::Shift, 1.0}, Case{"weight 0", TManualMethod::Add, 0.0}}) {
    SCOPED_TRACE(c.name);
    // Slot 3 receives the result, so each case starts from a fresh copy of the first image and
    // slots 1 and 2 serve all four.
    ASSERT_TRUE(CopySlot(1, 3));
    TManualCombineParams params;
    params.Method = c.method;
    params.Dx = 2;
    params.Dy = -1;
    params.Weight = c.weight;
    ASSERT_EQ(ManualCombineResult(params, 3, "Gewichtung 2.Bild: 50"), 3);
    EXPECT_EQ(CountImages(), 3); // the scratch copy is gone
    // The ranges keep each shifted position at least one pixel from the border, for example x + 2
    // <= 21 of 23 and y - 1 >= 1.
    for (int y = 2; y < 16; ++y)
      for (int x = 3; x < 20; ++x) {
        const float out = SlotImage[3].Planes[1][static_cast<size_t>(y * 24 + x)];
        // Unlike the preview, the result takes off no median and is not clamped. At (3, 2) the
        // first image has 25 and the shifted second one 67: adding with weight 0.5 gives 58.5,
        // subtracting with weight 2 gives -109. Shift leaves the second image out and moves the
        // first the opposite way.
        double expected = Value(x, y, 1);
        if (c.method == TManualMethod::Shift)
          expected = Value(x + 2, y + 1, 1); // the first image moved by (dx, -dy)
        else if (c.method == TManualMethod::Add)
          expected += c.weight * Value(x - 2, y - 1, 2);
        else
          expected -= c.weight * Value(x - 2, y - 1, 2);
        EXPECT_NEAR(out, expected, 1e-3) << x << "," << y;
      }
    FreeSlot(3);
  }
}
