// The automatic interference filters: stripes and rasters on a star field and a planetary
// disc removed, the low frequencies and the unworked planes kept, sigma held to its range,
// narrow, wide and tall images handled without reads outside a plane, and the same bytes
// on any number of workers.
#include "core/DisplaySettings.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "frequency/FFT.h"
#include "frequency/InterferenceFilters.h"

#include <gtest/gtest.h>

#include "support/slot_images.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

constexpr double TwoPi = 2.0 * std::numbers::pi;

class InterferenceFilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    FFTOuterMargin = 8;
  }
  void TearDown() override {
    SetParallelWorkerCount(0);
    FFTOuterMargin = 8;
    ResetAllSlots();
  }
  static FIT &Img(int slot) { return SlotImage[static_cast<std::size_t>(slot)]; }
  static const Plane &PlaneOf(int slot, int p) { return Img(slot).Planes[static_cast<std::size_t>(p)]; }
};

float Noise(int x, int y, int p) {
  const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u) ^
                     (static_cast<unsigned>(p) * 83492791u);
  return (static_cast<float>((h * 2654435761u) % 1001u) * 0.002f - 1.0f); // -1..1
}

// Background, noise and sparse Gaussian stars at fixed places (one per 5000 pixels of a
// 256 x 240 tile, repeated over larger images).
float StarField(int x, int y, int p) {
  double v = 100.0 + 3.0 * Noise(x, y, p);
  const int tx = x % 256, ty = y % 240;
  for (int s = 0; s < 12; ++s) {
    const double dx = tx - (s * 97 + 13) % 251, dy = ty - (s * 61 + 29) % 233;
    v += (200.0 + 40.0 * (s % 7)) * std::exp(-(dx * dx + dy * dy) / (2.0 * 1.6 * 1.6));
  }
  return static_cast<float>(v);
}

// A limb-darkened disc on a dark sky, centred in an image of scale x 256 by scale x 240.
float Planet(int x, int y, int p, int scale) {
  const double dx = x - 128.0 * scale, dy = y - 120.0 * scale;
  const double r = std::sqrt(dx * dx + dy * dy) / (80.0 * scale);
  const double disc = r < 1.0 ? 400.0 * (0.4 + 0.6 * std::sqrt(1.0 - r * r)) : 0.0;
  return static_cast<float>(50.0 + disc * (1.0 - 0.1 * (p - 1)) + 3.0 * Noise(x, y, p));
}
float SmallPlanet(int x, int y, int p) {
  return Planet(x, y, p, 1);
}

// Periodic patterns whose frequencies fall on transform bins: vertical stripes of two
// periods for rows of 256 pixels, and for the 2-D filter (images of 256 x 240 and the
// default outer margin of 8: transform lengths 264 x 248) stripes and a diagonal raster.
float Stripes1D(int x, int) {
  return static_cast<float>(25.0 * std::sin(TwoPi * x / 8.0) + 15.0 * std::sin(TwoPi * x / 12.8 + 1.0));
}
float Stripes2D(int x, int) {
  return static_cast<float>(25.0 * std::sin(TwoPi * x / 8.0) + 15.0 * std::sin(TwoPi * x / 5.5 + 1.0));
}
float Raster(int x, int y) {
  return static_cast<float>(20.0 * std::sin(TwoPi * x / 7.0) + 20.0 * std::sin(TwoPi * (x / 12.0 + y / 6.0)));
}
// Stripes of two periods that fall between bins.
float Stripes(int x, int) {
  return static_cast<float>(25.0 * std::sin(TwoPi * x / 6.0) + 15.0 * std::sin(TwoPi * x / 9.5 + 1.0));
}

double RmsDifference(const Plane &a, const Plane &b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    s += d * d;
  }
  return std::sqrt(s / static_cast<double>(a.size()));
}

bool SameBytes(const Plane &a, const Plane &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Runs the filter of the case on the image in slot 1; the result slot.
int RunFilter(bool twoD, double sigma = 2.0) {
  if (twoD)
    return AutoInterferenceFilter2D(1, sigma);
  const FIT src = SlotImage[1];
  SlotImage[2] = src;
  SlotUsed[2] = true;
  return AutoInterferenceFilter1D(1, 2) ? 2 : -1;
}

// ---- Interference removed ----

TEST_F(InterferenceFilterTest, StripesAndRasterRemoved) {
  struct Case {
    const char *Name;
    bool TwoD;
    int Scale; // image of Scale x 256 by Scale x 240 pixels
    bool Stars;
    std::function<float(int, int)> Pattern;
  };
  const Case cases[] = {
      {"1-D, stars, stripes", false, 1, true, Stripes1D}, {"1-D, planet, stripes", false, 1, false, Stripes1D},
      {"2-D, stars, stripes", true, 1, true, Stripes2D},  {"2-D, stars, raster", true, 1, true, Raster},
      {"2-D, planet, raster", true, 1, false, Raster},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetAllSlots();
    const int w = 256 * c.Scale, h = 240 * c.Scale;
    const auto clean = [&](int x, int y, int p) { return c.Stars ? StarField(x, y, p) : Planet(x, y, p, c.Scale); };
    MakeImage(3, w, h, 1, clean);
    MakeImage(1, w, h, 1, [&](int x, int y, int p) { return clean(x, y, p) + c.Pattern(x, y); });
    const double before = RmsDifference(PlaneOf(1, 1), PlaneOf(3, 1));
    const int r = RunFilter(c.TwoD);
    ASSERT_GT(r, 0);
    ASSERT_EQ(Img(r).Width, w);
    ASSERT_EQ(Img(r).Height, h);
    const double after = RmsDifference(PlaneOf(r, 1), PlaneOf(3, 1));
    // Peaks are lowered to the local level plus a share of the ring's spread, so some of
    // the interference stays: about a quarter on these images.
    EXPECT_LT(after * 3.0, before) << "before " << before << " after " << after;
  }
}

// A clean image without periodic interference comes back close to itself.
TEST_F(InterferenceFilterTest, CleanImageKept) {
  for (bool twoD : {false, true}) {
    SCOPED_TRACE(twoD ? "2-D" : "1-D");
    ResetAllSlots();
    MakeImage(1, 256, 240, 1, SmallPlanet);
    const int r = RunFilter(twoD);
    ASSERT_GT(r, 0);
    EXPECT_LT(RmsDifference(PlaneOf(r, 1), PlaneOf(1, 1)), 3.0);
  }
}

// The 1-D filter leaves the lowest twelfth of every row's bins alone: a row made only of
// those frequencies passes unchanged.
TEST_F(InterferenceFilterTest, OneDLowBinsKept) {
  // width 1000: radix-2 length 1024, 513 bins, bins below 42 kept
  MakeImage(1, 1000, 16, 1, [](int x, int y, int) {
    return static_cast<float>(500.0 + 100.0 * std::sin(TwoPi * 5.0 * x / 1024.0 + y) +
                              60.0 * std::cos(TwoPi * 30.0 * x / 1024.0));
  });
  // Make the source periodic in the radix-2 length so that no taper enters.
  const int r = RunFilter(false);
  ASSERT_EQ(r, 2);
  EXPECT_LT(RmsDifference(PlaneOf(2, 1), PlaneOf(1, 1)), 0.05);
}

TEST_F(InterferenceFilterTest, TwoDSigmaHeldToRange) {
  MakeImage(1, 128, 120, 1, [](int x, int y, int p) { return StarField(x, y, p) + Raster(x, y); });
  const int low = AutoInterferenceFilter2D(1, 0.1);
  const int lowest = AutoInterferenceFilter2D(1, 0.2);
  const int high = AutoInterferenceFilter2D(1, 20.0);
  const int highest = AutoInterferenceFilter2D(1, 15.9);
  ASSERT_GT(low, 0);
  ASSERT_GT(lowest, 0);
  ASSERT_GT(high, 0);
  ASSERT_GT(highest, 0);
  EXPECT_TRUE(SameBytes(PlaneOf(low, 1), PlaneOf(lowest, 1)));
  EXPECT_TRUE(SameBytes(PlaneOf(high, 1), PlaneOf(highest, 1)));
  EXPECT_FALSE(SameBytes(PlaneOf(lowest, 1), PlaneOf(highest, 1)));
}

// The 1-D filter changes every plane of a colour image, the 2-D filter only the worked-on
// layers; the source never changes.
TEST_F(InterferenceFilterTest, PlanesOfColourImages) {
  const auto striped = [](int x, int y, int p) { return StarField(x, y, p) + Stripes(x, y) * (1.0f + 0.2f * p); };
  MakeImage(1, 128, 96, 3, striped);
  const FIT original = Img(1);
  ASSERT_EQ(RunFilter(false), 2);
  for (int p = 1; p <= 3; ++p)
    EXPECT_FALSE(SameBytes(PlaneOf(2, p), PlaneOf(1, p))) << "plane " << p;

  DisplaySettings[1].LayerSet = 2; // the second layer alone
  const int r = AutoInterferenceFilter2D(1, 2.0);
  ASSERT_GT(r, 0);
  EXPECT_TRUE(SameBytes(PlaneOf(r, 1), PlaneOf(1, 1)));
  EXPECT_FALSE(SameBytes(PlaneOf(r, 2), PlaneOf(1, 2)));
  EXPECT_TRUE(SameBytes(PlaneOf(r, 3), PlaneOf(1, 3)));
  for (int p = 1; p <= 3; ++p)
    EXPECT_TRUE(SameBytes(PlaneOf(1, p), original.Planes[static_cast<std::size_t>(p)]));
}

// ---- Sizes ----

// Narrow images have too few bins to judge: copied unchanged. From 9 pixels on they are
// filtered.
TEST_F(InterferenceFilterTest, OneDNarrowImages) {
  for (int w = 1; w <= 16; ++w) {
    SCOPED_TRACE(w);
    ResetAllSlots();
    MakeImage(1, w, 40, 3, [](int x, int y, int p) { return StarField(x, y, p) + Stripes(x, y); });
    MakeImage(2, w, 40, 3, [](int, int, int) { return -5.0f; });
    ASSERT_TRUE(AutoInterferenceFilter1D(1, 2));
    for (int p = 1; p <= 3; ++p) {
      if (w < 9) {
        EXPECT_TRUE(SameBytes(PlaneOf(2, p), PlaneOf(1, p)));
      }
      for (float v : PlaneOf(2, p))
        ASSERT_TRUE(std::isfinite(v));
    }
  }
}

TEST_F(InterferenceFilterTest, OneDRefusesMismatchedDestination) {
  MakeImage(1, 64, 32, 1, StarField);
  MakeImage(2, 63, 32, 1, StarField);
  const Plane before = PlaneOf(2, 1);
  EXPECT_FALSE(AutoInterferenceFilter1D(1, 2));
  EXPECT_FALSE(AutoInterferenceFilter1D(1, 7)); // unused
  EXPECT_TRUE(SameBytes(PlaneOf(2, 1), before));
}

// Wide and tall images: the path further out ends at the spectrum's edge (under the
// sanitizer no read leaves the plane) and the interference is lowered. The diagonal raster
// sends paths towards the short edge.
TEST_F(InterferenceFilterTest, TwoDWideAndTallImages) {
  struct Case {
    int W, H;
  };
  for (const Case c : {Case{4000, 200}, Case{200, 4000}}) {
    SCOPED_TRACE(std::to_string(c.W) + " x " + std::to_string(c.H));
    ResetAllSlots();
    const bool wide = c.W > c.H;
    const auto stripes = [&](int x, int y) {
      return static_cast<float>(20.0 * std::sin(TwoPi * (wide ? x : y) / 7.0));
    };
    const auto raster = [&](int x, int y) { return static_cast<float>(10.0 * std::sin(TwoPi * (x / 9.0 + y / 5.0))); };
    MakeImage(3, c.W, c.H, 1, [](int x, int y, int p) { return 100.0f + Noise(x, y, p); });
    MakeImage(1, c.W, c.H, 1,
              [&](int x, int y, int p) { return 100.0f + Noise(x, y, p) + raster(x, y) + stripes(x, y); });
    const int r = AutoInterferenceFilter2D(1, 2.0);
    ASSERT_GT(r, 0);
    ASSERT_EQ(Img(r).Width, c.W);
    ASSERT_EQ(Img(r).Height, c.H);
    for (float v : PlaneOf(r, 1))
      ASSERT_TRUE(std::isfinite(v));
    const double before = RmsDifference(PlaneOf(1, 1), PlaneOf(3, 1));
    const double after = RmsDifference(PlaneOf(r, 1), PlaneOf(3, 1));
    EXPECT_LT(after * 2.0, before) << "before " << before << " after " << after;
  }
}

TEST_F(InterferenceFilterTest, TwoDTinySpectrumRefused) {
  FFTOuterMargin = 0;
  MakeImage(1, 4, 4, 1, StarField); // spectrum 6 x 4
  EXPECT_EQ(AutoInterferenceFilter2D(1, 2.0), -1);
  EXPECT_EQ(CountImages(), 1);
  for (int s = 2; s <= SlotLimit; ++s)
    EXPECT_FALSE(SlotUsed[static_cast<std::size_t>(s)]);
  EXPECT_EQ(AutoInterferenceFilter2D(9, 2.0), -1); // unused source
}

// ---- Threads ----

TEST_F(InterferenceFilterTest, SameBytesOnAnyWorkerCount) {
  MakeImage(1, 300, 260, 3, [](int x, int y, int p) { return StarField(x, y, p) + Raster(x, y); });
  std::vector<std::vector<Plane>> results;
  for (int workers : {1, 2, 8}) {
    SetParallelWorkerCount(workers);
    std::vector<Plane> planes;
    for (bool twoD : {false, true}) {
      const int r = RunFilter(twoD);
      ASSERT_GT(r, 0);
      for (int p = 1; p <= 3; ++p)
        planes.push_back(PlaneOf(r, p));
      if (twoD)
        ReleaseSlot(r);
    }
    results.push_back(planes);
  }
  for (std::size_t i = 1; i < results.size(); ++i)
    for (std::size_t k = 0; k < results[0].size(); ++k)
      EXPECT_TRUE(SameBytes(results[i][k], results[0][k])) << "run " << i << " plane " << k;
}

} // namespace
