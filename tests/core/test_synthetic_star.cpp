// The synthetic star: its profile, its extent, the border and the slots it leaves alone.
#include "core/Slots.h"
#include "core/SyntheticStar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace quenlith;

namespace {

class SyntheticStarTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override { ResetAllSlots(); }
  static void MakeImage(int slot, int w, int h, int planes, float value) {
    FIT &img = SlotImage[slot];
    img.Width = w;
    img.Height = h;
    img.PlaneCount = planes;
    img.IsColor = planes == 3;
    for (int p = 1; p <= planes; ++p)
      img.Planes[p].assign(static_cast<size_t>(w) * h, value);
    SlotUsed[slot] = true;
  }
  static float At(int slot, int x, int y) {
    return SlotImage[slot].Planes[1][static_cast<size_t>(y * SlotImage[slot].Width + x)];
  }
};

// exp(-q) as the shared lookup defines it: the exponential up to q = 8191/1024, beyond
// it a tail falling off as 1/q.
double ExpNeg(double q) {
  const double a = q * 1024.0;
  return a < 8191.0 ? std::exp(-q) : std::exp(-8191.0 / 1024.0) * 2048.0 / (a - 6143.0);
}

// 10000 times the mean of that function of r^2 / sigma^2 over the k x k sub-pixel centres
// of the pixel (cx + dx, cy + dy), from the definition.
double Expected(double x, double y, double sigma, int dx, int dy) {
  const double r = std::sqrt(static_cast<double>(dx * dx + dy * dy));
  const int k = std::min(10, std::max(1, static_cast<int>(std::nearbyint(100.0 / (r * (sigma + 0.5) + 1.0)))));
  const double s = 1.0 / k;
  double sum = 0;
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) {
      const double u = dx - (x - std::trunc(x)) + s / 2 + i * s;
      const double v = dy - (y - std::trunc(y)) + s / 2 + j * s;
      sum += ExpNeg((u * u + v * v) / (sigma * sigma));
    }
  return 10000.0 * s * s * sum;
}

TEST_F(SyntheticStarTest, ProfileFollowsTheDefinition) {
  struct Case {
    const char *name;
    double x, y, sigma;
  };
  const Case cases[] = {
      {"integer position", 20, 20, 1.0},
      {"half-pixel position", 20.5, 20.5, 1.0},
      {"sub-pixel position, wide", 17.3, 21.8, 2.6},
      {"narrow", 19.9, 20.05, 0.4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, 41, 41, 1, -5.0f);
    AddSyntheticStar(1, c.x, c.y, c.sigma);
    const int R = static_cast<int>(std::nearbyint(4 * c.sigma)) + 2;
    const int cx = static_cast<int>(c.x), cy = static_cast<int>(c.y);
    for (int dy = -R - 1; dy <= R + 1; ++dy)
      for (int dx = -R - 1; dx <= R + 1; ++dx) {
        const float v = At(1, cx + dx, cy + dy);
        if (std::abs(dx) > R || std::abs(dy) > R) {
          EXPECT_EQ(v, -5.0f) << dx << " " << dy; // beyond the square of radius R: untouched
          continue;
        }
        // The table's linear interpolation is good to about 1e-7 relative.
        EXPECT_NEAR(v, Expected(c.x, c.y, c.sigma, dx, dy), 0.01) << dx << " " << dy;
      }
  }
}

TEST_F(SyntheticStarTest, CentreAndEdgeOfAUnitStar) {
  MakeImage(1, 41, 41, 1, 0.0f);
  // At x.5 a pixel holds the star's centre: 10000 (integral of exp(-u^2) over -0.5..0.5)^2.
  AddSyntheticStar(1, 20.5, 20.5, 1.0);
  const double half = std::sqrt(std::acos(-1.0)) * std::erf(0.5);
  EXPECT_NEAR(At(1, 20, 20), 10000.0 * half * half, 15.0); // about 8511
  EXPECT_LT(At(1, 26, 20), 1.0f);                          // R = 6: nearly 0
  EXPECT_GT(At(1, 26, 20), 0.0f);
  // At an integer position the star sits on the corner of four pixels, which share it.
  MakeImage(2, 41, 41, 1, 0.0f);
  AddSyntheticStar(2, 20, 20, 1.0);
  EXPECT_FLOAT_EQ(At(2, 20, 20), At(2, 19, 19));
  EXPECT_FLOAT_EQ(At(2, 20, 20), At(2, 19, 20));
  const double quarter = std::sqrt(std::acos(-1.0)) / 2 * std::erf(1.0);
  EXPECT_NEAR(At(2, 20, 20), 10000.0 * quarter * quarter, 15.0); // about 5577
}

TEST_F(SyntheticStarTest, StarNearTheBorderWritesOnlyInside) {
  MakeImage(1, 8, 6, 1, -5.0f);
  AddSyntheticStar(1, 0.5, 5.5, 1.5);
  EXPECT_NEAR(At(1, 0, 5), Expected(0.5, 5.5, 1.5, 0, 0), 0.01);
  EXPECT_NEAR(At(1, 7, 0), Expected(0.5, 5.5, 1.5, 7, -5), 0.01);
  EXPECT_EQ(SlotImage[1].Planes[1].size(), 48u);
  // Entirely outside: nothing changes.
  MakeImage(2, 8, 6, 1, -5.0f);
  AddSyntheticStar(2, -50, 3, 1.0);
  AddSyntheticStar(2, 3, 1e300, 1.0);
  for (float v : SlotImage[2].Planes[1])
    EXPECT_EQ(v, -5.0f);
}

TEST_F(SyntheticStarTest, SlotsAndWidthsThatDrawNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *name;
    int slot;
    double x, y, sigma;
  };
  const Case cases[] = {
      {"colour slot", 2, 5, 5, 1},
      {"free slot", 3, 5, 5, 1},
      {"slot 0", 0, 5, 5, 1},
      {"zero width", 1, 5, 5, 0},
      {"negative width", 1, 5, 5, -2},
      {"width of NaN", 1, 5, 5, nan},
      {"position of NaN", 1, nan, 5, 1},
      {"infinite width", 1, 5, 5, std::numeric_limits<double>::infinity()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, 10, 10, 1, 7.0f);
    MakeImage(2, 10, 10, 3, 7.0f);
    SlotImage[0] = SlotImage[1];
    SlotUsed[0] = true;
    AddSyntheticStar(c.slot, c.x, c.y, c.sigma);
    for (int s : {0, 1, 2})
      for (int p = 1; p <= SlotImage[s].PlaneCount; ++p)
        for (float v : SlotImage[s].Planes[p])
          ASSERT_EQ(v, 7.0f) << s << " " << p;
  }
}

TEST_F(SyntheticStarTest, AVeryWideStarCostsNoMoreThanTheImage) {
  MakeImage(1, 16, 16, 1, 0.0f);
  AddSyntheticStar(1, 8, 8, 1e7);
  // Every pixel set; with sigma this large the profile is flat at 10000.
  for (float v : SlotImage[1].Planes[1])
    EXPECT_NEAR(v, 10000.0f, 1.0f);
}

} // namespace
