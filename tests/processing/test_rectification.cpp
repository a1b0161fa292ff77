/*
 * Checks the rectification of slot images: the Kissen, Planet and Panorama maps, their settings
 * files, field stepping, outline, limb gain table and disc fit. A typical test puts a synthetic
 * picture in slot 1 and a copy in slot 2, writes texts into the global RectifyDialog, runs
 * ApplyRectification(1, 2) and reads slot 2 back. Results are held against closed formulas,
 * cv::remap, or a second implementation that works pixel by pixel. The dialog, the slots, the
 * interpolation method, the worker count and the abort flag are shared by the whole process, so
 * the fixture sets them up and puts them back around each test.
 */
#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "processing/Rectification.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/run_program.h"
#include "support/slot_images.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

// Changes along both axes and from plane to plane, so a sample from the wrong place or plane shows
// in the value. The slope is at most 200 * 0.11 + 3 = 25 per column and 200 * 0.07 + 2 = 16 per
// row, which ties a position error to a value error.
float Smooth(int x, int y, int p) {
  return static_cast<float>(500.0 + 200.0 * std::sin(x * 0.11 + p) * std::cos(y * 0.07) + 3.0 * x - 2.0 * y);
}

class RectificationTest : public testing_support::FileTest {
protected:
  RectificationTest() : FileTest("rectify_") {}
  // The tables are built here because the LimbGainTable test reads its table without running a
  // rectification first.
  void SetUp() override {
    FileTest::SetUp();
    BuildKernelTable();
    BuildLimbGainTable();
    RectifyDialog = TRectifyFields{};
    // Kept for TearDown, as the tests switch the global method between linear and bicubic.
    saved_ = InterpolationMethod;
  }
  // Restoring belongs here and not at the end of a test, because a failed ASSERT leaves the test
  // body early while TearDown still runs. Some tests also end with changed state: the bit
  // comparison finishes with plain paths forced, and the Esc test leaves AbortRequested set.
  void TearDown() override {
    SetInterpolationMethod(saved_);
    SetParallelWorkerCount(0);
    ForcePlainPaths(false);
    RectifyDialog = TRectifyFields{};
    AbortRequested = false;
    FileTest::TearDown();
  }
  // Source in slot 1, a copy as the result in slot 2.
  static void Source(int w, int h, int planes, const std::function<float(int, int, int)> &f) {
    // The ASSERT below needs a function returning void and leaves only this helper when it fails,
    // not the calling test.
    MakeImage(1, w, h, planes, f);
    UpdateMinMax(1);
    ASSERT_TRUE(CopySlot(1, 2));
  }
  // Planes count from 1 and pixels lie row by row, so in a picture 31 wide the pixel (2, 1) is
  // element 1 * 31 + 2 = 33. Indices are not checked, so x and y must lie inside the picture.
  static float At(int slot, int p, int x, int y) {
    const FIT &img = SlotImage[static_cast<size_t>(slot)];
    return img.Planes[static_cast<size_t>(p)][static_cast<size_t>(y) * static_cast<size_t>(img.Width) +
                                              static_cast<size_t>(x)];
  }
  // Puts the coefficients of A r^4 + B r^3 + C r^2 + D r into fields 1 to 4 as texts, so parsing
  // is part of what is tested. The centre in fields 5 and 6 and OnlyHorizontal stay as they are.
  // The texts 0, 0, 0, 1 give the identity.
  static void Kissen(const char *a, const char *b, const char *c, const char *d) {
    RectifyDialog.Tab = RectifyTabKissen;
    RectifyDialog.Edit[1] = a;
    RectifyDialog.Edit[2] = b;
    RectifyDialog.Edit[3] = c;
    RectifyDialog.Edit[4] = d;
  }
  int saved_ = 0;
};

TEST_F(RectificationTest, IdentityReproducesTheSourceAndIsNotComputedAtShow) {
  EXPECT_TRUE(RectifyIdentityShowing());
  // As a number this is still the identity map, but the comparison goes by text, so the dialog
  // counts as changed.
  RectifyDialog.Edit[4] = "1.0";
  EXPECT_FALSE(RectifyIdentityShowing()) << "only the texts as first shown count";
  RectifyDialog = TRectifyFields{};
  RectifyDialog.Tab = RectifyTabPlanet;
  EXPECT_FALSE(RectifyIdentityShowing());
  RectifyDialog = TRectifyFields{};
  for (int planes : {1, 3}) {
    ResetAllSlots();
    Source(31, 24, planes, Smooth);
    SetInterpolationMethod(MethodBicubic);
    // With D = 1 and the other coefficients 0 each pixel reads its own position. The tolerance
    // only has to absorb rounding in the position and the kernel.
    ASSERT_TRUE(ApplyRectification(1, 2));
    for (int p = 1; p <= planes; ++p)
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 31; ++x)
          ASSERT_NEAR(At(2, p, x, y), At(1, p, x, y), 1e-2f) << x << ", " << y;
  }
}

// D = 1.1 reads 10 % further out: the picture shrinks towards the centre, the corners have
// no source.
TEST_F(RectificationTest, LargerDShrinksAndEmptiesTheCorners) {
  // Odd sizes put the centre exactly on pixel (20, 15), so that pixel reads itself whatever D is.
  const int w = 41, h = 31;
  Source(w, h, 1, Smooth);
  SetInterpolationMethod(MethodLinear);
  Kissen("0", "0", "0", "1.1");
  ASSERT_TRUE(ApplyRectification(1, 2));
  // The corner (0, 0) reads (20 - 22, 15 - 16.5) = (-2, -1.5), which is outside; the other three
  // follow by symmetry.
  for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}})
    EXPECT_EQ(At(2, 1, x, y), NoData) << x << ", " << y;
  EXPECT_NEAR(At(2, 1, 20, 15), At(1, 1, 20, 15), 1e-3f);
  // Ten pixels right of the centre comes from eleven pixels right.
  EXPECT_NEAR(At(2, 1, 30, 15), At(1, 1, 31, 15), 1e-2f);
}

// "Nur horizontal" moves columns only: every value of result row y comes from source row y.
TEST_F(RectificationTest, OnlyHorizontalNeverMixesRows) {
  const int w = 40, h = 20;
  // The thousands carry the row. Within one row x and the plane add at most 39 + 300, so a value
  // blended from two rows falls out of the band checked below.
  Source(w, h, 3, [](int x, int y, int p) { return static_cast<float>(1000 * y + x + 100 * p); });
  SetInterpolationMethod(MethodBicubic);
  Kissen("0.1", "0", "-0.2", "1.05");
  RectifyDialog.OnlyHorizontal = true;
  ASSERT_TRUE(ApplyRectification(1, 2));
  int valid = 0;
  for (int p = 1; p <= 3; ++p)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float v = At(2, p, x, y);
        if (!IsValid(v))
          continue;
        ++valid;
        ASSERT_GE(v, 1000.0f * y + 100.0f * p - 1.0f);
        ASSERT_LE(v, 1000.0f * y + 100.0f * p + w);
      }
  // Pixels without a source are skipped above, so a result of nothing but NoData would pass the
  // band check. At least half of the 2400 values have to be valid.
  EXPECT_GT(valid, 3 * w * h / 2);
}

// Planet with X Breite 1 and Y Faktor 1: the full disc width spans longitudes of +-90
// degrees; the centre keeps its value (gain 1), the gain grows to Randkontrast at the limb
// as 1 + (G - 1)(1 - (1 - rho^2)^(1/4)).
TEST_F(RectificationTest, PlanetMapAndLimbGain) {
  const int w = 101, h = 101;
  // In a flat picture the sampled position has no influence on the value, so what differs from 100
  // is the limb gain alone.
  Source(w, h, 1, [](int, int, int) { return 100.0f; });
  SetInterpolationMethod(MethodBicubic);
  RectifyDialog.Tab = RectifyTabPlanet;
  RectifyDialog.Edit[7] = "1";
  RectifyDialog.Edit[8] = "1";
  RectifyDialog.Edit[12] = "2";
  ASSERT_TRUE(ApplyRectification(1, 2));
  // The scale is 2 / pi times the width field. Half the picture width then stands for a longitude
  // of pi / 2.
  EXPECT_NEAR(PlanetMapScale, 2.0 / 3.14159265358979, 1e-9);
  EXPECT_NEAR(At(2, 1, 50, 50), 100.0f, 1e-3f);
  const double rx = w / 2.0, s = PlanetMapScale;
  for (int x : {60, 75, 90, 95}) {
    // Row 50 is the equator, so rho is just the sine of the longitude. For x = 95: 45 / (0.6366 *
    // 50.5) = 1.400 rad, 1 - rho^2 = 0.029, its fourth root 0.413, and the expected value about
    // 158.7.
    const double lambda = (x - 50.0) / (s * rx);
    const double rho2 = std::sin(lambda) * std::sin(lambda);
    const double expected = 100.0 * (1.0 + (1.0 - std::pow(1.0 - rho2, 0.25)));
    // The allowance has a fixed part and one that grows with the gain, because the gain comes from
    // a table with a finite number of steps.
    EXPECT_NEAR(At(2, 1, x, 50), expected, 0.02 + 2.0 * std::fabs(expected - 100.0) / LimbGainSteps * 100) << x;
  }
  // The longitude reaches nearly 90 degrees at the first and last column, not beyond; the
  // limb itself lies past the last sampled position there.
  EXPECT_EQ(At(2, 1, 100, 50), NoData);
  // Both bounds hold the same number: 50 / (0.6366 * 50.5) = 1.555 rad, just short of pi / 2.
  EXPECT_LT(std::fabs((0 - 50.0) / (s * rx)), 1.5708);
  EXPECT_GT(std::fabs((0 - 50.0) / (s * rx)), 1.5);
}

// Zero and negative widths, and a one-pixel-wide panorama: no division turns into a number
// that is not finite; where there is no source the pixel is NoData.
TEST_F(RectificationTest, BadWidthsGiveNoDataNotNaN) {
  struct Case {
    const char *Name;
    int Tab, W, H;
    const char *Width, *Factor;
    // Set where no pixel at all may find a source. The other cases only demand finite values, and
    // NoData itself is a finite number.
    bool AllNoData;
  };
  const Case cases[] = {{"planet zero width", RectifyTabPlanet, 41, 31, "0", "1", true},
                        {"planet zero factor", RectifyTabPlanet, 41, 31, "1", "0", true},
                        {"planet negative width", RectifyTabPlanet, 41, 31, "-1", "1", false},
                        {"planet negative factor", RectifyTabPlanet, 41, 31, "1", "-0.5", false},
                        {"panorama zero width", RectifyTabPanorama, 41, 31, "0", "1", false},
                        {"panorama negative width", RectifyTabPanorama, 41, 31, "-2", "1", false},
                        {"panorama one pixel wide", RectifyTabPanorama, 1, 31, "1", "1", true},
                        {"planet one pixel", RectifyTabPlanet, 1, 1, "1", "1", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetAllSlots();
    // Without fresh fields the width and factor texts of the previous case would still be there.
    RectifyDialog = TRectifyFields{};
    Source(c.W, c.H, 3, Smooth);
    RectifyDialog.Tab = c.Tab;
    // The Planet tab takes width and factor from fields 7 and 8, the Panorama tab from 9 and 10.
    RectifyDialog.Edit[c.Tab == RectifyTabPlanet ? 7 : 9] = c.Width;
    RectifyDialog.Edit[c.Tab == RectifyTabPlanet ? 8 : 10] = c.Factor;
    ASSERT_TRUE(ApplyRectification(1, 2));
    for (int p = 1; p <= 3; ++p)
      for (float v : SlotImage[2].Planes[static_cast<size_t>(p)]) {
        ASSERT_TRUE(std::isfinite(v));
        if (c.AllNoData) {
          ASSERT_EQ(v, NoData);
        }
      }
  }
}

// Y Horizont 0.5 applies no tilt; 0.3 tilts the horizon and positions beyond +-90 degrees
// lose their source.
TEST_F(RectificationTest, PanoramaTilt) {
  const int w = 61, h = 41;
  Source(w, h, 1, Smooth);
  SetInterpolationMethod(MethodBicubic);
  RectifyDialog.Tab = RectifyTabPanorama;
  RectifyDialog.Edit[9] = "1";
  // A flat ellipse keeps most of the level panorama inside the picture.
  RectifyDialog.Edit[10] = "0.5";
  // Runs the panorama with one horizon text and returns plane 1 by value. The copy matters because
  // the next run overwrites slot 2. It uses EXPECT since an ASSERT cannot stand in a lambda that
  // returns a value.
  const auto run = [&](const char *horizon) {
    RectifyDialog.Edit[11] = horizon;
    EXPECT_TRUE(ApplyRectification(1, 2));
    return SlotImage[2].Planes[1];
  };
  const Plane level = run("0.5");
  const Plane tilted = run("0.3");
  // Level: the image centre maps onto itself.
  EXPECT_NEAR(level[20 * w + 30], At(1, 1, 30, 20), 1e-2f);
  EXPECT_NE(level, tilted);
  // Counts pixels that have a source in the level panorama but none in the tilted one.
  int lost = 0;
  for (size_t i = 0; i < level.size(); ++i)
    lost += IsValid(level[i]) && !IsValid(tilted[i]);
  EXPECT_GT(lost, 0);
}

// The Kissen polynomial with the Linear kernel is cv::remap INTER_LINEAR with a map that a
// numpy script computes from the same polynomial (in the interior; remap quantises its
// positions to 1/32 pixel, hence the tolerance).
TEST_F(RectificationTest, KissenEqualsOpenCvRemap) {
  const int w = 97, h = 73;
  Source(w, h, 1, Smooth);
  SetInterpolationMethod(MethodLinear);
  Kissen("0.05", "-0.02", "0.08", "0.95");
  // Different fractions for x and y put the centre at (43.2, 39.6), so exchanged axes would not go
  // unnoticed.
  RectifyDialog.Edit[5] = "0.45";
  RectifyDialog.Edit[6] = "0.55";
  ASSERT_TRUE(ApplyRectification(1, 2));
  const std::string script = std::string(QUENLITH_TEST_SCRIPTS) + "/kissen_map.py";
  const std::string base = (dir / "map").string();
  // The script gets the same numbers as the dialog fields above and has to be changed together
  // with them. It writes the two maps as raw floats next to the given base name.
  ASSERT_EQ(testing_support::RunProgram({"/usr/bin/python3", script, std::to_string(w), std::to_string(h), "0.05",
                                         "-0.02", "0.08", "0.95", "0.45", "0.55", base}),
            0);
  cv::Mat mapX(h, w, CV_32F), mapY(h, w, CV_32F);
  // A freshly allocated cv::Mat is continuous, so one read of 4 * 97 * 73 = 28324 bytes fills all
  // rows.
  std::ifstream(base + ".x.f32", std::ios::binary).read(reinterpret_cast<char *>(mapX.data), 4LL * w * h);
  std::ifstream(base + ".y.f32", std::ios::binary).read(reinterpret_cast<char *>(mapY.data), 4LL * w * h);
  // This header wraps the slot's own pixels without copying them, so slot 1 must stay as it is
  // until remap has run.
  cv::Mat src(h, w, CV_32F, SlotImage[1].Planes[1].data()), expected;
  cv::remap(src, expected, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(-1e11));
  int compared = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float xs = mapX.at<float>(y, x), ys = mapY.at<float>(y, x);
      // Near the border remap mixes in the constant -1e11, so those positions are left out.
      // Written as a negation, the test also skips a NaN position.
      if (!(xs >= 1 && xs < w - 2 && ys >= 1 && ys < h - 2))
        continue;
      ++compared;
      // Largest step between neighbours is about 25, so 1/32 pixel moves a value by < 1.
      ASSERT_NEAR(At(2, 1, x, y), expected.at<float>(y, x), 1.0f) << x << ", " << y;
    }
  // The skipping above must not leave the comparison nearly empty.
  EXPECT_GT(compared, w * h / 2);
}

TEST_F(RectificationTest, SameBitsOnAnyNumberOfThreads) {
  const int w = 83, h = 67;
  for (int tab : {RectifyTabKissen, RectifyTabPlanet, RectifyTabPanorama}) {
    // Declared per tab: the run on one thread fills it and the runs on 2 and 8 threads are
    // compared with it.
    Plane first;
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE("tab " + std::to_string(tab) + " threads " + std::to_string(threads));
      SetParallelWorkerCount(threads);
      ResetAllSlots();
      Source(w, h, 3, Smooth);
      RectifyDialog = TRectifyFields{};
      RectifyDialog.Tab = tab;
      if (tab == RectifyTabKissen)
        Kissen("0.1", "0", "0.1", "0.9");
      // This is the horizon field, so among the three tabs it matters to the panorama; 0.4 instead
      // of 0.5 brings the tilt in.
      RectifyDialog.Edit[11] = "0.4";
      ASSERT_TRUE(ApplyRectification(1, 2));
      if (first.empty())
        first = SlotImage[2].Planes[2];
      else
        EXPECT_EQ(first, SlotImage[2].Planes[2]);
    }
  }
}

// The first tab against the map written out pixel by pixel with the single-position
// samplers: row maps, whole-row sampling and bands must leave every bit as it was, for
// both kernels, holes, "Nur horizontal", positions at and past the borders, one and three
// planes, on 1, 2 and 8 threads.
struct KissenCase {
  const char *name;
  int method;
  int planes;
  bool onlyHorizontal;
  // Fractions and coefficients are texts because the same strings go into dialog fields 1 to 6 and
  // through std::stod in KissenByPixel. Both sides start from the same input.
  const char *a, *b, *c, *d, *cx, *cy;
};

// Computes the expected plane straight from slot 1, one position at a time. It does not read
// k.method, so the caller must have set that interpolation method beforehand. Its result is
// compared bit for bit, so even a rearranged floating-point expression in here can break the test.
Plane KissenByPixel(const KissenCase &k, int plane) {
  const FIT &src = SlotImage[1];
  const int w = src.Width, h = src.Height;
  const double A = std::stod(k.a), B = std::stod(k.b), C = std::stod(k.c), D = std::stod(k.d);
  // The centre is a fraction of the last index, not of the size: 0.5 of a width of 61 gives 0.5 *
  // 60 = 30, a whole pixel.
  const double cx = std::stod(k.cx) * (w - 1), cy = std::stod(k.cy) * (h - 1);
  // Scales distances so that half the picture diagonal has r = 1. For 61 x 41 that is 36.75
  // pixels, so the corner pixel, 36.06 away from the centre, has r = 0.98.
  const double K = 1.0 / std::sqrt((w / 2.0) * (w / 2.0) + (h / 2.0) * (h / 2.0));
  const auto poly = [&](double r) { return ((A * r + B) * r + C) * r * r + D * r; };
  // Positions up to almost 0.1 pixel past the last one still count, for example 60.05 at a width
  // of 61, while anything below 0 does not. NaN fails every comparison and is outside.
  const auto inside = [&](double x, double y) { return x >= 0.0 && x < w - 0.9 && y >= 0.0 && y < h - 0.9; };
  TPixelSampler one;
  one.Bind(1, plane);
  TColourSampler three;
  three.Bind(1);
  // Positions without a source are simply skipped below and keep this NoData.
  Plane out(static_cast<size_t>(w) * static_cast<size_t>(h), NoData);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float &o = out[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
      // The radius here is the horizontal distance alone, so a whole column shares one source
      // column and y needs no mapping.
      if (k.onlyHorizontal) {
        const double r = std::fabs(x - cx) * K;
        // At the centre poly(r) / r would be 0 / 0, hence the separate case.
        const double xs = r == 0.0 ? cx : cx + (x - cx) * poly(r) / r;
        if (inside(xs, y))
          o = SampleAlongLine(src.Planes[static_cast<size_t>(plane)].data() + static_cast<size_t>(y) * w, w, 1,
                              static_cast<float>(xs));
        continue;
      }
      const double dx = x - cx, dy = y - cy, r = std::sqrt(dx * dx + dy * dy) * K;
      double xs = cx, ys = cy;
      if (r != 0.0) {
        // Scaling dx and dy by the same factor keeps the direction from the centre. With C = 0.1
        // and D = 1.15, r = 0.5 gives poly = 0.6 and a factor of 1.2, so a pixel 10 away reads 12
        // away.
        const double f = poly(r) / r;
        xs = cx + dx * f;
        ys = cy + dy * f;
      }
      if (!inside(xs, ys))
        continue;
      // Three planes go through the colour sampler, which returns them together; v counts from 0
      // while planes count from 1.
      if (k.planes == 3) {
        float v[3];
        three.Sample(static_cast<float>(xs), static_cast<float>(ys), v);
        o = v[plane - 1];
      } else if (plane == 1) {
        o = one.Sample(static_cast<float>(xs), static_cast<float>(ys));
      } else {
        // A second plane in a picture without colour is not resampled: inside, the value of the
        // same pixel in the source is expected.
        o = src.Planes[static_cast<size_t>(plane)][static_cast<size_t>(y) * static_cast<size_t>(w) + x];
      }
    }
  return out;
}

TEST_F(RectificationTest, KissenKeepsTheBitsOfThePixelByPixelMap) {
  const KissenCase cases[] = {
      {"bicubic barrel", MethodBicubic, 1, false, "0.02", "-0.03", "0.06", "0.97", "0.5", "0.5"},
      {"bicubic shrink to borders", MethodBicubic, 1, false, "0", "0", "0.1", "1.15", "0.37", "0.61"},
      {"bicubic centre on a pixel", MethodBicubic, 3, false, "0.1", "0", "-0.2", "1.02", "0.5", "0.5"},
      {"bicubic two planes", MethodBicubic, 2, false, "0", "0.05", "0", "0.95", "0.2", "0.8"},
      {"linear", MethodLinear, 1, false, "0.02", "-0.03", "0.06", "0.97", "0.5", "0.5"},
      {"linear colour past the borders", MethodLinear, 3, false, "0", "0", "0.3", "1.1", "0.45", "0.55"},
      {"bicubic only horizontal", MethodBicubic, 1, true, "0.1", "0", "0.1", "0.9", "0.4", "0.5"},
      {"linear only horizontal colour", MethodLinear, 3, true, "0", "0", "0.2", "1.05", "0.5", "0.5"},
  };
  for (const KissenCase &k : cases) {
    // Odd sizes put the centre between pixels or on one; holes in the middle and on the edges.
    const int w = 61, h = k.planes == 3 ? 41 : 47;
    ResetAllSlots();
    Source(w, h, k.planes, [](int x, int y, int p) {
      // Roughly one pixel in 29 is a scattered hole, placed differently in each plane. On top come
      // a block of 4 x 3 pixels and the whole left column.
      const bool hole = (x * 7 + y * 3 + p) % 29 == 0 || (x >= 20 && x < 24 && y >= 18 && y < 21) || x == 0;
      return hole ? NoData : Smooth(x, y, p);
    });
    // Has to come before the expected planes are made, because the samplers in KissenByPixel work
    // with the global method.
    SetInterpolationMethod(k.method);
    RectifyDialog = TRectifyFields{};
    Kissen(k.a, k.b, k.c, k.d);
    RectifyDialog.Edit[5] = k.cx;
    RectifyDialog.Edit[6] = k.cy;
    RectifyDialog.OnlyHorizontal = k.onlyHorizontal;
    std::vector<Plane> expected;
    for (int p = 1; p <= k.planes; ++p)
      expected.push_back(KissenByPixel(k, p));
    // Threads, and the plain twins of the vector kernels instead.
    for (const auto &[threads, plain] :
         {std::pair{1, false}, std::pair{2, false}, std::pair{8, false}, std::pair{2, true}}) {
      SCOPED_TRACE(std::string(k.name) + ", threads " + std::to_string(threads) + (plain ? ", plain" : ""));
      SetParallelWorkerCount(threads);
      ForcePlainPaths(plain);
      ASSERT_TRUE(ApplyRectification(1, 2));
      int valid = 0;
      for (int p = 1; p <= k.planes; ++p) {
        const Plane &got = SlotImage[2].Planes[static_cast<size_t>(p)];
        // The sizes must agree before memcmp, which would otherwise read past the shorter plane.
        ASSERT_EQ(got.size(), expected[static_cast<size_t>(p - 1)].size());
        EXPECT_EQ(0, std::memcmp(got.data(), expected[static_cast<size_t>(p - 1)].data(), got.size() * sizeof(float)))
            << "plane " << p;
        for (float v : got)
          valid += v > NoDataLimit ? 1 : 0;
      }
      EXPECT_GT(valid, w * h / 3) << "the case must keep most of the picture";
      // The next run starts from the copy again (a grey picture's further planes keep it).
      ASSERT_TRUE(CopySlot(1, 2));
    }
  }
}

// The row positions of the first tab: vector and plain twins give the same bits, the
// centre on a pixel, rows above, through and below the centre, positions not inside and
// widths that are no multiple of the vector.
TEST_F(RectificationTest, KissenRowPositionTwinsGiveTheSameBits) {
  // The scale for a picture of 41 x 41, half of 41 being 20.5.
  const double k = 1.0 / std::sqrt(2 * 20.5 * 20.5);
  const TKissenMap maps[] = {
      {0.02, -0.03, 0.06, 0.97, 20.0, 20.0, k}, // centre on pixel (20, 20)
      {0.1, 0.0, -0.2, 1.3, 13.7, 25.2, k},     // pushes the corners outside
      {0.0, 0.0, 0.0, 1.0, -3.0, 50.0, k},      // centre outside the picture
      {0.0, 0.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 20.0, 20.0, k},
  };
  for (const TKissenMap &m : maps)
    for (int w : {41, 7, 1})
      for (int y : {0, 19, 20, 21, 40}) {
        SCOPED_TRACE("D " + std::to_string(m.D) + " w " + std::to_string(w) + " y " + std::to_string(y));
        // The two pairs start with different contents, 0 and 1, so an element that one twin leaves
        // unwritten shows up as a difference.
        std::vector<float> xa(static_cast<size_t>(w)), ya(xa.size()), xb(xa.size(), 1.0f), yb(xa.size(), 1.0f);
        const bool outA = KissenRowPositionsPlain(m, y, w, 41, xa.data(), ya.data());
        const bool outB = KissenRowPositionsSse(m, y, w, 41, xb.data(), yb.data());
        EXPECT_EQ(outA, outB);
        // Bytes are compared because the map with D = NaN yields NaN positions, and NaN is not
        // equal to itself.
        EXPECT_EQ(0, std::memcmp(xa.data(), xb.data(), xa.size() * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(ya.data(), yb.data(), ya.size() * sizeof(float)));
      }
}

// A field that is no number: one message per computation, false, and the cleanup done
// (status cleared, cursor popped, computing flag off).
TEST_F(RectificationTest, NonNumberFieldGivesOneMessage) {
  Source(20, 20, 1, Smooth);
  int pushes = 0, pops = 0;
  // Starts non-empty, so the empty text found at the end proves that the status was cleared
  // through the hook.
  std::string status = "x";
  Hooks().pushBusyCursor = [&] { ++pushes; };
  Hooks().popBusyCursor = [&] { ++pops; };
  Hooks().showStatus = [&](const std::string &t) { status = t; };
  Kissen("0", "zwei", "0", "1");
  EXPECT_FALSE(ApplyRectification(1, 2));
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(pushes, 1);
  EXPECT_EQ(pops, 1);
  EXPECT_EQ(status, "");
  EXPECT_FALSE(RectifyDialog.Computing);
  // The same bad field must be reported again: the message belongs to the computation, not to the
  // text.
  EXPECT_FALSE(ApplyRectification(1, 2));
  EXPECT_EQ(messages.size(), 2u);
  // A bad field of another tab does not matter.
  RectifyDialog.Tab = RectifyTabPlanet;
  EXPECT_TRUE(ApplyRectification(1, 2));
  EXPECT_EQ(messages.size(), 2u);
}

TEST_F(RectificationTest, EscStopsAtTheNextRows) {
  const int w = 50, h = 400;
  Source(w, h, 1, Smooth);
  // Were the corner (0, 399) computed, it would read x = 24.5 - 24.5 * 1.0997, about -2.4, and
  // become NoData. Finding the copied value there therefore shows that its row was not reached.
  Kissen("0", "0", "0.1", "1");
  int pumps = 0;
  // The abort comes from inside the running computation, at the third call of the event hook, like
  // a key press handled between rows.
  Hooks().processPendingEvents = [&] {
    if (++pumps == 3)
      AbortRequested = true;
  };
  EXPECT_FALSE(ApplyRectification(1, 2));
  EXPECT_FALSE(RectifyDialog.Computing);
  // The last rows were not computed: they still hold the copy.
  EXPECT_EQ(At(2, 1, 0, h - 1), At(1, 1, 0, h - 1));
}

// ---- .qnk files ----

std::string Text(const std::filesystem::path &p) {
  // Binary mode keeps the carriage returns that the expected texts contain.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RectificationTest, QnkFilesPerTab) {
  struct Case {
    const char *Name;
    int Tab;
    bool OnlyHorizontal;
    const char *Expected;
  };
  const Case cases[] = {
      {"kissen", RectifyTabKissen, true, "0.01\r\n-0.02\r\n0.03\r\n0.98\r\n0.45\r\n0.55\r\nKissen\r\nnurH\r\n"},
      {"kissen plain", RectifyTabKissen, false, "0.01\r\n-0.02\r\n0.03\r\n0.98\r\n0.45\r\n0.55\r\nKissen\r\n \r\n"},
      {"planet", RectifyTabPlanet, false, "0.8\r\n1.1\r\n \r\n \r\n0.45\r\n0.55\r\nPlanet\r\n2.5\r\n"},
      {"panorama", RectifyTabPanorama, false, "1.3\r\n0.9\r\n \r\n \r\n0.45\r\n0.55\r\nPanorama\r\n0.35\r\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // A reference to the global, so assigning to f changes what saving and loading work on.
    TRectifyFields &f = RectifyDialog;
    f = TRectifyFields{};
    f.Tab = c.Tab;
    // Entry 0 stays empty because fields count from 1. The other texts all differ, so a value
    // loaded into the wrong field is noticed.
    f.Edit = {"", "0.01", "-0.02", "0.03", "0.98", "0.45", "0.55", "0.8", "1.1", "1.3", "0.9", "0.35", "2.5"};
    f.OnlyHorizontal = c.OnlyHorizontal;
    const TRectifyFields saved = f;
    // The extension is forced; blanks and umlauts in the name are fine.
    const std::filesystem::path given = dir / "Einstellung für Mars.txt";
    ASSERT_TRUE(SaveRectifySettings(given.string()));
    const std::filesystem::path file = dir / "Einstellung für Mars.qnk";
    EXPECT_EQ(Text(file), c.Expected);
    f = TRectifyFields{};
    // For these tabs the flag starts as true, so the false expected below must come from loading.
    if (c.Tab != RectifyTabKissen)
      f.OnlyHorizontalVisible = true;
    // Loading gets the .txt name as well and must arrive at the .qnk file written above.
    ASSERT_TRUE(LoadRectifySettings(given.string()));
    EXPECT_EQ(f.Tab, c.Tab);
    EXPECT_TRUE(f.PreviewEnabled);
    EXPECT_EQ(f.Edit[5], "0.45");
    EXPECT_EQ(f.Edit[6], "0.55");
    if (c.Tab == RectifyTabKissen) {
      for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(f.Edit[static_cast<size_t>(i)], saved.Edit[static_cast<size_t>(i)]);
      EXPECT_EQ(f.OnlyHorizontal, c.OnlyHorizontal);
      EXPECT_TRUE(f.OnlyHorizontalVisible);
    } else {
      const int first = c.Tab == RectifyTabPlanet ? 7 : 9;
      EXPECT_EQ(f.Edit[static_cast<size_t>(first)], saved.Edit[static_cast<size_t>(first)]);
      EXPECT_EQ(f.Edit[static_cast<size_t>(first + 1)], saved.Edit[static_cast<size_t>(first + 1)]);
      // The extra value does not follow the order of the pairs: Planet uses field 12, Panorama
      // field 11.
      EXPECT_EQ(f.Edit[c.Tab == RectifyTabPlanet ? 12 : 11], c.Tab == RectifyTabPlanet ? "2.5" : "0.35");
      EXPECT_FALSE(f.OnlyHorizontalVisible);
    }
  }
}

TEST_F(RectificationTest, ShortAndMissingQnkFiles) {
  struct Case {
    const char *Name;
    const char *Content;
    int Tab;
    const char *CentreX, *CentreY;
    int CheckEdit;
    const char *CheckValue;
  };
  const Case cases[] = {
      {"six lines", "0.1\r\n0.2\r\n0.3\r\n0.4\r\n0.3\r\n0.6\r\n", RectifyTabKissen, "0.3", "0.6", 4, "0.4"},
      {"four lines", "0.1\r\n0.2\r\n0.3\r\n0.4\r\n", RectifyTabKissen, "0.5", "0.5", 1, "0.1"},
      {"planet without line 8", "0.7\r\n1.2\r\n \r\n \r\n0.4\r\n0.6\r\nPlanet\r\n", RectifyTabPlanet, "0.4", "0.6", 12,
       "3.0"},
      {"panorama without line 8", "1.7\r\n1.2\r\n \r\n \r\n0.4\r\n0.6\r\nPanorama\r\n", RectifyTabPanorama, "0.4",
       "0.6", 11, "0.5"},
      {"kissen without line 8", "0.1\r\n0.2\r\n0.3\r\n0.4\r\n0.4\r\n0.6\r\nKissen", RectifyTabKissen, "0.4", "0.6", 11,
       "0.5"},
      {"plain line feeds", "1.7\n1.2\n \n \n0.4\n0.6\nPlanet\n2.0\n", RectifyTabPlanet, "0.4", "0.6", 7, "1.7"},
      {"unknown word keeps the tab", "1\n2\n3\n4\n0.4\n0.6\nMond\n9\n", RectifyTabPanorama, "0.4", "0.6", 9, "1"},
      {"empty", "", RectifyTabKissen, "0.5", "0.5", 1, "0.00"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    RectifyDialog = TRectifyFields{};
    // Values other than the defaults, so a field set back to 0.5 can be told from one left alone.
    RectifyDialog.Edit[5] = RectifyDialog.Edit[6] = "0.9";
    RectifyDialog.Edit[11] = "0.7";
    if (std::string(c.Name) == "unknown word keeps the tab")
      RectifyDialog.Tab = RectifyTabPanorama;
    const std::filesystem::path file = dir / "short.qnk";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // it is loaded.
    std::ofstream(file, std::ios::binary) << c.Content;
    ASSERT_TRUE(LoadRectifySettings(file.string()));
    EXPECT_EQ(RectifyDialog.Tab, c.Tab);
    EXPECT_EQ(RectifyDialog.Edit[5], c.CentreX);
    EXPECT_EQ(RectifyDialog.Edit[6], c.CentreY);
    EXPECT_EQ(RectifyDialog.Edit[static_cast<size_t>(c.CheckEdit)], c.CheckValue);
  }
  RectifyDialog = TRectifyFields{};
  EXPECT_FALSE(LoadRectifySettings((dir / "fehlt.qnk").string()));
  EXPECT_EQ(RectifyDialog.Edit[5], "0.5");
  EXPECT_FALSE(LoadRectifySettings(dir.string())) << "a folder is no settings file";
}

TEST_F(RectificationTest, UpDownSteps) {
  struct Case {
    const char *Text;
    int Tag;
    bool Up, Fine;
    const char *Expected;
  };
  // Step and decimals depend on the field and on Fine. Field 9 moves by 0.02 or finely by 0.004,
  // field 4 by 0.01 either way, field 12 by 0.1. A decimal comma is read, but the result has a
  // point.
  const Case cases[] = {{"0.01", 1, false, false, "0.00"}, {"1.00", 4, true, false, "1.01"},
                        {"1.00", 4, true, true, "1.01"},   {"1.00", 9, true, false, "1.02"},
                        {"1.5", 12, false, false, "1.4"},  {"0.5", 5, true, true, "0.502"},
                        {"0,5", 6, true, false, "0.51"},   {"1.00", 9, true, true, "1.004"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.Text) + " tag " + std::to_string(c.Tag));
    std::string t = c.Text;
    ASSERT_TRUE(StepRectifyField(t, c.Tag, c.Up, c.Fine));
    EXPECT_EQ(t, c.Expected);
  }
  // A text that is no number is refused and left as it was.
  std::string bad = "abc";
  EXPECT_FALSE(StepRectifyField(bad, 1, true, false));
  EXPECT_EQ(bad, "abc");
}

TEST_F(RectificationTest, PlanetMapRectangle) {
  // b = 1 * 0.7854 * 0.5; columns (99/2) -+ 100 b, rows (49/2) -+ 100 b * 0.5.
  const TImageRect r = PlanetMapRect(100, 50, 1.0, 0.5, 0.5);
  // The rounded edges are 10 and 89 for the columns, 5 and 44 for the rows.
  EXPECT_EQ(r.Left, static_cast<int>(std::nearbyint(49.5 - 39.27)));
  EXPECT_EQ(r.Right, static_cast<int>(std::nearbyint(49.5 + 39.27)));
  EXPECT_EQ(r.Top, static_cast<int>(std::nearbyint(24.5 - 19.635)));
  EXPECT_EQ(r.Bottom, static_cast<int>(std::nearbyint(24.5 + 19.635)));
}

TEST_F(RectificationTest, OutlineOnlyOnThePlanetAndPanoramaTabs) {
  double cx = 0, cy = 0, r = 0, a = 0;
  // Fresh fields start on the Kissen tab, which has no outline.
  EXPECT_FALSE(RectifyOutline(cx, cy, r, a));
  RectifyDialog.Tab = RectifyTabPlanet;
  RectifyDialog.Edit[7] = "0.8";
  RectifyDialog.Edit[8] = "1.2";
  ASSERT_TRUE(RectifyOutline(cx, cy, r, a));
  EXPECT_DOUBLE_EQ(r, 0.8);
  EXPECT_DOUBLE_EQ(a, 1.2);
  RectifyDialog.Tab = RectifyTabPanorama;
  RectifyDialog.Edit[9] = "x";
  EXPECT_FALSE(RectifyOutline(cx, cy, r, a));
}

TEST_F(RectificationTest, LimbGainTable) {
  EXPECT_FLOAT_EQ(LimbGainTable[0], 0.0f);
  EXPECT_FLOAT_EQ(LimbGainTable[LimbGainSteps], 1.0f);
  // The index runs over rho^2, not rho: entry 5000 stands for rho^2 = 0.5 and holds 1 - 0.5^(1/4)
  // = 0.159. The ends are 0 at the centre and 1 at the limb.
  EXPECT_NEAR(LimbGainTable[5000], 1.0 - std::pow(0.5, 0.25), 1e-6);
}

} // namespace

namespace {

// The disc fit on a bright disc over a dark sky: width, aspect and centre within a pixel;
// an image without a disc leaves the fields alone.
TEST_F(RectificationTest, DiscFitFillsThePlanetFields) {
  const int w = 160, h = 120;
  const double cx = 70.0, cy = 64.0, rx = 40.0, ry = 30.0;
  Source(w, h, 1, [&](int x, int y, int) {
    const double u = (x - cx) / rx, v = (y - cy) / ry;
    return u * u + v * v <= 1.0 ? 1000.0f : 20.0f;
  });
  ASSERT_TRUE(FitPlanetDisc(1));
  // The width is a fraction of the picture: 80 / 160 = 0.5, with two pixels, 0.0125, allowed. The
  // aspect is 30 / 40 = 0.75 and the centre (0.4375, 0.533).
  EXPECT_NEAR(std::stod(RectifyDialog.Edit[7]), 2 * rx / w, 2.0 / w);
  EXPECT_NEAR(std::stod(RectifyDialog.Edit[8]), ry / rx, 0.05);
  EXPECT_NEAR(std::stod(RectifyDialog.Edit[5]), cx / w, 1.5 / w);
  EXPECT_NEAR(std::stod(RectifyDialog.Edit[6]), cy / h, 1.5 / h);
  EXPECT_EQ(RectifyDialog.Edit[7].size(), 5u) << "three decimals";

  ResetAllSlots();
  // The first fit filled these fields, so they need their defaults back before the failed fit can
  // be shown to leave them alone.
  RectifyDialog = TRectifyFields{};
  Source(w, h, 1, [](int, int, int) { return 20.0f; });
  EXPECT_FALSE(FitPlanetDisc(1));
  EXPECT_EQ(RectifyDialog.Edit[7], "1.00");
}

} // namespace
