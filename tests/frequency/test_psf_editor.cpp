// The PSF editor's grids: shapes and their blends, the field texts, mixing, the display
// scale and zoom mapping, the hand tools, and images in and out.
#include "core/RowOps.h"
#include "core/Slots.h"
#include "frequency/PsfEditor.h"

#include <gtest/gtest.h>

#include "support/slot_images.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

class PsfEditorTest : public ::testing::Test {
protected:
  void SetUp() override {
    BuildExpTable();
    ResetAllSlots();
  }
  void TearDown() override { ResetAllSlots(); }
};

float At(const TPsfGrid &g, int x, int y) {
  return g[static_cast<std::size_t>(y) * PsfGridSize + static_cast<std::size_t>(x)];
}

TPsfGrid Shape(int position, const char *radius = "4", const char *ratio = "1", const char *rotation = "0") {
  TPsfGrid g{};
  EXPECT_TRUE(BuildPsfShape({position, radius, ratio, rotation}, g));
  return g;
}

int NonZeroInRow(const TPsfGrid &g, int y) {
  int n = 0;
  for (int x = 0; x < PsfGridSize; ++x)
    n += At(g, x, y) > 0 ? 1 : 0;
  return n;
}
int NonZeroInColumn(const TPsfGrid &g, int x) {
  int n = 0;
  for (int y = 0; y < PsfGridSize; ++y)
    n += At(g, x, y) > 0 ? 1 : 0;
  return n;
}

// ---- Shapes ----

TEST_F(PsfEditorTest, ShapePeaksAndCentres) {
  struct Case {
    const char *Name;
    int Position;
    float Low, High; // the centre cell
  };
  for (const Case c : {Case{"cone", 0, 200, 256}, Case{"gauss", 40, 150, 176}, Case{"disc", 80, 256, 256},
                       Case{"ring_inside_is_empty", 120, 0, 0}}) {
    SCOPED_TRACE(c.Name);
    const TPsfGrid g = Shape(c.Position);
    EXPECT_GE(At(g, 31, 31), c.Low);
    EXPECT_LE(At(g, 31, 31), c.High);
    // symmetric about cell 31 for ratio 1, rotation 0
    for (int d = 1; d < 20; ++d) {
      EXPECT_FLOAT_EQ(At(g, 31 - d, 31), At(g, 31 + d, 31)) << d;
      EXPECT_FLOAT_EQ(At(g, 31, 31 - d), At(g, 31, 31 + d)) << d;
    }
  }
  // the ring is about one pixel wide at radius R
  const TPsfGrid ring = Shape(120, "8");
  EXPECT_GT(At(ring, 39, 31), 100);
  EXPECT_EQ(At(ring, 37, 31), 0);
  EXPECT_EQ(At(ring, 41, 31), 0);
}

TEST_F(PsfEditorTest, InBetweenPositionsBlendNeighbours) {
  const TPsfGrid gauss = Shape(40), disc = Shape(80), mid = Shape(60), quarter = Shape(50);
  for (std::size_t i = 0; i < mid.size(); ++i) {
    ASSERT_NEAR(mid[i], 0.5f * (gauss[i] + disc[i]), 1e-3f) << i;
    ASSERT_NEAR(quarter[i], 0.25f * disc[i] + 0.75f * gauss[i], 1e-3f) << i;
  }
}

TEST_F(PsfEditorTest, FieldsOutsideTheLimitsLeaveThePsf) {
  struct Case {
    const char *Name;
    TPsfShapeParams Params;
  };
  const Case cases[] = {
      {"radius_0.002", {40, "0.002", "1", "0"}}, {"ratio_500", {40, "3", "500", "0"}},
      {"radius_500", {40, "500", "1", "0"}},     {"ratio_0", {40, "3", "0", "0"}},
      {"radius_text", {40, "abc", "1", "0"}},    {"ratio_empty", {40, "3", "", "0"}},
      {"rotation_text", {40, "3", "1", "x"}},    {"shape_161", {161, "3", "1", "0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    TPsfGrid g;
    g.fill(7.0f);
    EXPECT_FALSE(BuildPsfShape(c.Params, g));
    for (float v : g)
      ASSERT_EQ(v, 7.0f);
  }
  // a comma is a decimal separator
  TPsfGrid a{}, b{};
  ASSERT_TRUE(BuildPsfShape({40, "2,5", "1,5", "30"}, a));
  ASSERT_TRUE(BuildPsfShape({40, "2.5", "1.5", "30"}, b));
  EXPECT_EQ(a, b);
}

TEST_F(PsfEditorTest, RatioOneNineteenthIsNineteenTimesTaller) {
  const TPsfGrid tall = Shape(80, "6", "0.0526315789473684");
  // half extents R sqrt(q) = 1.38 across and R / sqrt(q) = 26.2 along the column
  EXPECT_EQ(NonZeroInRow(tall, 31), 3);
  EXPECT_EQ(NonZeroInColumn(tall, 31), 53);
  // the reciprocal ratio gives the transposed shape
  for (int shape : {0, 40, 80, 120}) {
    SCOPED_TRACE(shape);
    const TPsfGrid a = Shape(shape, "3", "0.25", "0"), b = Shape(shape, "3", "4", "0");
    for (int y = 0; y < PsfGridSize; ++y)
      for (int x = 0; x < PsfGridSize; ++x)
        ASSERT_NEAR(At(a, x, y), At(b, y, x), 1e-3f) << x << "," << y;
  }
}

TEST_F(PsfEditorTest, Lines) {
  // theta 0, R 10: half steps -20..20, 255 in every inner cell of row 31
  const TPsfGrid flat = Shape(160, "10");
  EXPECT_FLOAT_EQ(At(flat, 31, 31), 255.0f);
  EXPECT_FLOAT_EQ(At(flat, 21, 31), 127.5f);
  EXPECT_FLOAT_EQ(At(flat, 41, 31), 255.0f);
  EXPECT_EQ(NonZeroInRow(flat, 31), 21);
  double sum = 0;
  for (float v : flat)
    sum += v;
  EXPECT_NEAR(sum, 41 * 127.5, 1e-3);
  // theta 90: along y
  const TPsfGrid up = Shape(160, "10", "1", "90");
  EXPECT_NEAR(At(up, 31, 31), 255.0f, 1e-3f);
  EXPECT_GE(NonZeroInColumn(up, 31), 20);
  EXPECT_LT(At(up, 35, 31), 1e-3f);
  // 45 degrees: the two cells around the minor position share each step (half steps 3 and 4
  // fall into column 33 at minor positions 32.5 and 33)
  const TPsfGrid diagonal = Shape(160, "5", "1", "45");
  EXPECT_NEAR(At(diagonal, 33, 33), 191.25f, 1e-2f);
  EXPECT_NEAR(At(diagonal, 33, 32), 63.75f, 1e-2f);
  // far longer than the grid: every cell stays inside (the clamp acts on the half steps)
  for (const char *rotation : {"0", "33", "90", "180", "-135"}) {
    SCOPED_TRACE(rotation);
    const TPsfGrid huge = Shape(160, "300", "400", rotation);
    for (float v : huge)
      ASSERT_TRUE(v >= 0.0f && v <= 255.0f + 1e-3f);
  }
}

TEST(PsfEditorTexts, FieldTexts) {
  struct Case {
    int Position;
    const char *Radius;
  };
  for (const Case c : {Case{2, "0.50"}, Case{50, "1.50"}, Case{126, "6.85"}})
    EXPECT_EQ(RadiusText(c.Position), c.Radius) << c.Position;
  struct RatioCase {
    int Position;
    const char *Ratio;
  };
  for (const RatioCase c : {RatioCase{32, "1.00"}, RatioCase{40, "2.28"}, RatioCase{24, "0.44"}, RatioCase{55, "11.6"},
                            RatioCase{62, "19.0"}, RatioCase{2, "0.05"}})
    EXPECT_EQ(RatioText(c.Position), c.Ratio) << c.Position;
  EXPECT_EQ(RotationText(-30), "-90");
  EXPECT_EQ(RotationText(7), "21");
}

// The slider positions of typed values: the nearest position inside the range, the field
// texts of a position giving that position back.
TEST(PsfEditorTexts, TypedValuesFindTheirSliderPositions) {
  struct Case {
    const char *Name;
    bool (*PositionOf)(const std::string &, int &);
    const char *Text;
    bool Ok;
    int Position;
  };
  const Case cases[] = {
      {"radius default", RadiusPositionOf, "1.5", true, 50},
      {"radius 3 (50 sqrt 2.5 = 79.06)", RadiusPositionOf, "3", true, 79},
      {"radius with a comma", RadiusPositionOf, "3,0", true, 79},
      {"radius below the slider", RadiusPositionOf, "0.3", true, RadiusPositionMin},
      {"radius above the slider", RadiusPositionOf, "20", true, RadiusPositionMax},
      {"radius 0", RadiusPositionOf, "0", false, -1},
      {"radius no number", RadiusPositionOf, "abc", false, -1},
      {"ratio 1", RatioPositionOf, "1", true, 32},
      {"ratio 2.28", RatioPositionOf, "2.28", true, 40},
      {"ratio 0.44", RatioPositionOf, "0.44", true, 24},
      {"ratio 19", RatioPositionOf, "19", true, 62},
      {"ratio 100", RatioPositionOf, "100", true, RatioPositionMax},
      {"ratio negative", RatioPositionOf, "-2", false, -1},
      {"rotation 21", RotationPositionOf, "21", true, 7},
      {"rotation -90", RotationPositionOf, "-90", true, -30},
      {"rotation 400", RotationPositionOf, "400", true, RotationPositionMax},
      {"rotation empty", RotationPositionOf, "", false, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    int position = -1;
    EXPECT_EQ(c.PositionOf(c.Text, position), c.Ok);
    EXPECT_EQ(position, c.Position);
  }
  // Every position's own text leads to a position of the same text (near the ends of the
  // radius and ratio scales neighbouring positions share their rounded text).
  for (int p = RadiusPositionMin; p <= RadiusPositionMax; ++p) {
    int back = -1;
    ASSERT_TRUE(RadiusPositionOf(RadiusText(p), back));
    EXPECT_EQ(RadiusText(back), RadiusText(p)) << p;
  }
  for (int p = RatioPositionMin; p <= RatioPositionMax; ++p) {
    int back = -1;
    ASSERT_TRUE(RatioPositionOf(RatioText(p), back));
    EXPECT_EQ(RatioText(back), RatioText(p)) << p;
  }
  for (int p = RotationPositionMin; p <= RotationPositionMax; ++p) {
    int back = -100;
    ASSERT_TRUE(RotationPositionOf(RotationText(p), back));
    EXPECT_EQ(back, p);
  }
}

// The FWHM beside the radius: the Gauss exp(-(r/R)^2) falls to half at r = R sqrt(ln 2);
// the cone 1 - r/(2R) at r = R; the disc ends at R; the ring at its outer radius
// R + 0.5; a blend is measured on its own profile, and the line has none.
TEST(PsfEditorTexts, FwhmOfTheRadius) {
  const double gauss = 2.0 * std::sqrt(std::log(2.0));
  // Gauss (176) and disc (256) half and half: the peak is 216 inside the disc, and the
  // half (108) is crossed where 88 exp(-rho^2) = 108 - 128 has no solution: at the
  // disc's edge, where the profile drops from 128 + 88/e to 88/e.
  struct Case {
    const char *Name;
    int Shape;
    double Radius;
    double Fwhm; // NaN: none
  };
  const double none = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"Gauss, default radius", 40, 1.5, gauss * 1.5},
      {"Gauss, radius 10", 40, 10.0, gauss * 10.0},
      {"cone", 0, 3.0, 6.0},
      {"disc", 80, 2.5, 5.0},
      {"ring", 120, 4.0, 2.0 * 4.5},
      {"Gauss and disc half and half", 60, 2.0, 4.0},
      {"Gauss and cone half and half", 20, 1.0, none},
      {"line", 160, 2.0, none},
      {"Gauss to line", 130, 2.0, none},
      {"radius outside the limits", 40, 0.001, none},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    const double f = PsfShapeFwhm(c.Shape, c.Radius);
    if (std::isnan(c.Fwhm) && c.Shape != 20) {
      EXPECT_TRUE(std::isnan(f)) << f;
    } else if (c.Shape == 20) {
      // (1 - rho/2) 128 + 88 exp(-rho^2) = 108, solved by bisection here.
      double lo = 0.0, hi = 2.0;
      for (int i = 0; i < 100; ++i) {
        const double mid = 0.5 * (lo + hi);
        ((1 - mid / 2) * 128 + 88 * std::exp(-mid * mid) > 108 ? lo : hi) = mid;
      }
      EXPECT_NEAR(f, 2.0 * lo * c.Radius, 1e-3);
    } else {
      EXPECT_NEAR(f, c.Fwhm, 1e-3 * c.Radius);
    }
  }
  EXPECT_EQ(PsfFwhmText(40, "1.5"), "FWHM 2.50 Pixel");
  EXPECT_EQ(PsfFwhmText(40, "3,0"), "FWHM 5.00 Pixel");
  EXPECT_EQ(PsfFwhmText(80, "3"), "FWHM 6.00 Pixel");
  EXPECT_EQ(PsfFwhmText(160, "3"), "");
  EXPECT_EQ(PsfFwhmText(40, "x"), "");
}

// ---- Mixing ----

TEST_F(PsfEditorTest, Mixing) {
  TPsfGrid a, b, out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<float>(i % 200);
    b[i] = static_cast<float>((i * 7) % 255);
  }
  struct Case {
    const char *Name;
    int Position;
    PsfMix Mode;
    double (*Expected)(double a, double b);
  };
  const Case cases[] = {
      {"weight_0_is_psf1", 0, PsfMix::Multiply, [](double x, double) { return x; }},
      {"plus_full", 140, PsfMix::Add, [](double x, double y) { return x + y; }},
      {"minus_half", 70, PsfMix::Subtract, [](double x, double y) { return x - 0.5 * y; }},
      {"times_full", 140, PsfMix::Multiply, [](double x, double y) { return x * y / 255.0; }},
      {"times_half", 70, PsfMix::Multiply, [](double x, double y) { return 0.5 * x + 0.5 * x * y / 255.0; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    CombinePsfs(a, b, c.Position, c.Mode, out);
    for (std::size_t i = 0; i < a.size(); ++i)
      ASSERT_NEAR(out[i], c.Expected(a[i], b[i]), 1e-3) << i;
  }
}

// ---- Display ----

TEST(PsfEditorDisplay, ZoomMapping) {
  struct Case {
    int Zoom, ScrollH, ScrollV, Px, Py;
    bool Inside;
    int Cx, Cy;
  };
  const Case cases[] = {
      {1, 50, 50, 5, 63, true, 5, 63}, {2, 0, 0, 63, 1, true, 31, 0},       {2, 100, 100, 63, 63, true, 63, 63},
      {2, 50, 25, 0, 0, true, 16, 8},  {4, 100, 100, 63, 63, true, 63, 63}, {4, 50, 0, 3, 4, true, 24, 1},
      {4, 0, 0, 0, 0, true, 0, 0},     {1, 0, 0, -1, 0, false, 0, 0},       {2, 0, 0, 64, 0, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.Zoom) + " " + std::to_string(c.Px) + "," + std::to_string(c.Py));
    int cx = 0, cy = 0;
    EXPECT_EQ(PsfDisplayToCell(c.Zoom, c.ScrollH, c.ScrollV, c.Px, c.Py, cx, cy), c.Inside);
    if (c.Inside) {
      EXPECT_EQ(cx, c.Cx);
      EXPECT_EQ(cy, c.Cy);
    }
  }
  EXPECT_EQ(NextPsfZoom(1), 2);
  EXPECT_EQ(NextPsfZoom(2), 4);
  EXPECT_EQ(NextPsfZoom(4), 1);
  EXPECT_EQ(PsfZoomCaption(4), " x4");
}

TEST(PsfEditorDisplay, LevelsFromTheValidRange) {
  TPsfGrid g{};
  TPsfPicture pic{};
  // all 0: lo 0, hi 0, scale 255
  RenderPsf(g, 1, 0, 0, pic);
  EXPECT_EQ(pic[0], 0);
  // values 0..100 with a negative cell and a no-data cell
  PsfCell(g, 10, 10) = 100.0f;
  PsfCell(g, 11, 10) = -20.0f;
  PsfCell(g, 12, 10) = NoData;
  PsfCell(g, 13, 10) = 40.0f;
  RenderPsf(g, 1, 0, 0, pic);
  EXPECT_EQ(pic[10 * 64 + 10], 255);
  EXPECT_EQ(pic[10 * 64 + 11], 0);
  EXPECT_EQ(pic[10 * 64 + 12], 0);
  EXPECT_EQ(pic[10 * 64 + 13], 128); // 60 * 255 / 120 = 127.5, ties to even
  EXPECT_EQ(pic[0], 42);             // 20 * 255 / 120 = 42.5, ties to even
}

// ---- Tools ----

TEST(PsfEditorTools, DrawSmoothDecrease) {
  TPsfGrid base{};
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      PsfCell(base, x, y) = ((x + y) % 2) ? 100.0f : 0.0f;
  const auto changed = [&](const TPsfGrid &g) {
    int n = 0;
    for (std::size_t i = 0; i < g.size(); ++i)
      n += g[i] != base[i] ? 1 : 0;
    return n;
  };
  // drawing at x4 changes exactly one cell
  TPsfGrid g = base;
  ASSERT_TRUE(ApplyPsfTool(g, PsfTool::Draw, 20, 20, PsfToolRadius(4), true));
  EXPECT_EQ(changed(g), 1);
  EXPECT_EQ(At(g, 20, 20), 255.0f);
  // smoothing at x1 reaches the cells within distance 4, not beyond
  g = base;
  ASSERT_TRUE(ApplyPsfTool(g, PsfTool::Smooth, 30, 30, PsfToolRadius(1), true));
  EXPECT_NE(At(g, 33, 32), At(base, 33, 32)); // distance 3.6
  EXPECT_EQ(At(g, 34, 30), At(base, 34, 30)); // distance 4
  EXPECT_EQ(At(g, 33, 33), At(base, 33, 33)); // distance 4.2
  // at the centre: (0.5 old + 3.5 m) / 4 with m the weighted 3 x 3 mean
  const double w1 = 0.7, w2 = 1.7 - std::sqrt(2.0);
  const double m = (1.7 * 0 + 4 * w1 * 100 + 4 * w2 * 0) / (1.7 + 4 * w1 + 4 * w2);
  EXPECT_NEAR(At(g, 30, 30), (0.5 * 0 + 3.5 * m) / 4, 1e-3);
  // smoothing at a corner uses only the neighbours inside
  g = base;
  EXPECT_TRUE(ApplyPsfTool(g, PsfTool::Smooth, 0, 0, 1, true));
  // decrease: by 15 at the centre; with the clamp a value below 0 becomes 0
  g = base;
  PsfCell(g, 5, 5) = 10.0f;
  ASSERT_TRUE(ApplyPsfTool(g, PsfTool::Decrease, 5, 5, 0, true));
  EXPECT_EQ(At(g, 5, 5), 0.0f);
  PsfCell(g, 5, 5) = 10.0f;
  ASSERT_TRUE(ApplyPsfTool(g, PsfTool::Decrease, 5, 5, 0, false));
  EXPECT_EQ(At(g, 5, 5), -5.0f);
  // never raises a cell (distances between r + 0.5 and r + 1)
  g = base;
  ASSERT_TRUE(ApplyPsfTool(g, PsfTool::Decrease, 30, 30, 3, false));
  for (std::size_t i = 0; i < g.size(); ++i)
    ASSERT_LE(g[i], base[i]) << i;
  EXPECT_NEAR(At(g, 31, 30), At(base, 31, 30) - 2.5 * 15 / 3.5, 1e-4);
  // outside the grid: nothing
  g = base;
  EXPECT_FALSE(ApplyPsfTool(g, PsfTool::Draw, 64, 0, 0, true));
  EXPECT_FALSE(ApplyPsfTool(g, PsfTool::Smooth, -1, 3, 3, true));
  EXPECT_EQ(changed(g), 0);
}

// ---- Images ----

TEST_F(PsfEditorTest, InsertImage) {
  // smaller than 64 x 64: the cells outside the image stay 0
  MakeImage(1, 10, 6, 1, [](int x, int y, int) { return 10.0f + x + 10.0f * y; });
  SlotImage[1].Planes[1][3] = NoData;
  TPsfGrid g;
  g.fill(5.0f);
  ASSERT_TRUE(InsertImageIntoPsf(1, false, g));
  const int x0 = (10 - 64) / 2, y0 = (6 - 64) / 2; // -27, -29: truncated toward zero
  const double s = 255.0 / 69.0;
  EXPECT_EQ(At(g, 0, 0), 0.0f);
  EXPECT_NEAR(At(g, 0 - x0, 0 - y0), s * 10.0, 1e-3);
  EXPECT_NEAR(At(g, 9 - x0, 5 - y0), s * 69.0, 1e-3);
  EXPECT_EQ(At(g, 3 - x0, 0 - y0), NoData); // no-data stays no-data
  EXPECT_EQ(At(g, 10 - x0, 5 - y0), 0.0f);
  // larger, with the border median removed
  MakeImage(2, 100, 80, 1, [](int x, int y, int) { return x == 50 && y == 40 ? 510.0f : 10.0f; });
  ASSERT_TRUE(InsertImageIntoPsf(2, true, g));
  EXPECT_NEAR(At(g, 50 - 18, 40 - 8), 250.0, 1e-3);
  EXPECT_NEAR(At(g, 0, 0), 0.0, 1e-3);
  EXPECT_FALSE(InsertImageIntoPsf(7, true, g));
}

TEST_F(PsfEditorTest, ImageFromPsf) {
  TPsfGrid g{};
  PsfCell(g, 3, 4) = 77.0f;
  const int a = MakeImageFromPsf(g);
  ASSERT_GT(a, 0);
  SlotHasWindow[static_cast<std::size_t>(a)] = true; // its window is open: the next name differs
  const int b = MakeImageFromPsf(g);
  ASSERT_GT(b, 0);
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(a)].Width, 64);
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(a)].PlaneCount, 1);
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(a)].Planes[1][4 * 64 + 3], 77.0f);
  const std::string na = SlotFileName[static_cast<std::size_t>(a)], nb = SlotFileName[static_cast<std::size_t>(b)];
  EXPECT_EQ(na.rfind("PSF_", 0), 0u) << na;
  EXPECT_NE(na, nb);
  EXPECT_NE(na, "PSF_0.fit");
  for (int s = 1; s <= SlotLimit; ++s)
    if (!SlotUsed[static_cast<std::size_t>(s)])
      MakeImage(s, 1, 1, 1, [](int, int, int) { return 0.0f; });
  EXPECT_EQ(MakeImageFromPsf(g), -1);
}

} // namespace
