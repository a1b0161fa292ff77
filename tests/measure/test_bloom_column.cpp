// Bloomed saturated stars: a CCD without anti-blooming runs the charge a star collects beyond
// the full well up and down its column. The point search and the star signal place such a star
// by its unclipped wings, at least as well as the previous release placed it, with an error
// that holds the real miss; the clipped line is no hit, no track and no trail; the bloom rule
// takes a clipped round top or a clipped band of even width for no bloom.
#include "core/NoData.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "measure/BloomColumn.h"
#include "measure/HitsAndTrails.h"
#include "measure/ReferencePoints.h"
#include "measure/StarFit.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

constexpr int W = 128, H = 256;
constexpr double FullWell = 60000, SkyLevel = 900, ReadNoise = 10;

struct TBloomedStar {
  double Peak;            // e-, the brightest pixel of the star centred on a pixel, before clipping
  double Fwhm;            // px
  double Beta = 0;        // a Moffat profile of this beta; 0: a Gaussian
  double Up = 0.5;        // share of the overflow that runs up the column
  bool EightBit = false;  // the calibrated frame stretched into 0..255 (15 e- per step, sky at 16)
  int Extra = 0;          // 1: a hot pixel 4-8 px away, 2: a cosmic-ray track of 3-5 px there
  double TrailAngle = -1; // radians; a satellite trail through the star at this angle (< 0: none)
};

// The frame of one bloomed star at (x, y) (pixel i covers i - 0.5 .. i + 0.5): the charge the
// pixels collect (sky, star, flat of 0.5-1 % spread, shot noise), the overflow beyond the full
// well run along the column through the full pixels to the first with room, the dark and read
// noise added and clipped at the full well, then dark-subtracted and flat-divided.
std::vector<float> BloomedFrame(const TBloomedStar &c, double x, double y, std::mt19937 &gen) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double flatSpread = 0.005 + 0.005 * unit(gen);
  std::vector<double> sky(static_cast<size_t>(W) * H, SkyLevel);
  const auto add = [&](int xx, int yy, double v) {
    if (xx >= 0 && yy >= 0 && xx < W && yy < H)
      sky[static_cast<size_t>(yy) * W + static_cast<size_t>(xx)] += v;
  };
  if (c.Beta > 0) {
    const double alpha = c.Fwhm / (2 * std::sqrt(std::pow(2.0, 1 / c.Beta) - 1));
    const auto pixel = [&](double dx, double dy) {
      double sum = 0;
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
          const double u = dx + (i + 0.5) / 8 - 0.5, v = dy + (j + 0.5) / 8 - 0.5;
          sum += std::pow(1 + (u * u + v * v) / (alpha * alpha), -c.Beta);
        }
      return sum / 64;
    };
    const double top = pixel(0, 0);
    for (int yy = static_cast<int>(y) - 40; yy <= static_cast<int>(y) + 40; ++yy)
      for (int xx = static_cast<int>(x) - 40; xx <= static_cast<int>(x) + 40; ++xx)
        add(xx, yy, c.Peak / top * pixel(xx - x, yy - y));
  } else {
    const double k = 1.0 / (c.Fwhm / 2.354820045 * std::sqrt(2.0));
    const auto share = [k](double a, double b) { return 0.5 * (std::erf(b * k) - std::erf(a * k)); };
    const double centre = share(-0.5, 0.5) * share(-0.5, 0.5);
    const int r = static_cast<int>(std::ceil(6 * c.Fwhm)) + 2;
    for (int yy = static_cast<int>(y) - r; yy <= static_cast<int>(y) + r; ++yy)
      for (int xx = static_cast<int>(x) - r; xx <= static_cast<int>(x) + r; ++xx)
        add(xx, yy, c.Peak / centre * share(xx - 0.5 - x, xx + 0.5 - x) * share(yy - 0.5 - y, yy + 0.5 - y));
  }
  if (c.TrailAngle >= 0) {
    const double nx = -std::sin(c.TrailAngle), ny = std::cos(c.TrailAngle);
    for (int yy = 0; yy < H; ++yy)
      for (int xx = 0; xx < W; ++xx) {
        const double d = nx * (xx - x) + ny * (yy - y);
        if (std::abs(d) < 8)
          add(xx, yy, 2000 * std::exp(-0.5 * d * d));
      }
  }
  double hx = 0, hy = 0;
  if (c.Extra != 0) {
    const double d = 4 + 4 * unit(gen), a = 2 * 3.14159265358979 * unit(gen);
    hx = x + d * std::cos(a);
    hy = y + d * std::sin(a);
  }
  if (c.Extra == 2) {
    const double length = 3 + 2 * unit(gen), a = 3.14159265358979 * unit(gen), charge = 3000 + 10000 * unit(gen);
    for (int i = 0; i < 100; ++i) {
      const double t = length * (i + 0.5) / 100;
      add(static_cast<int>(std::lround(hx + t * std::cos(a))), static_cast<int>(std::lround(hy + t * std::sin(a))),
          charge * length / 100);
    }
  }
  std::vector<double> flat(sky.size()), q(sky.size());
  for (size_t i = 0; i < sky.size(); ++i) {
    flat[i] = 1.0 + flatSpread * std::clamp(normal(gen), -3.0, 3.0);
    const double s = sky[i] * flat[i];
    q[i] = std::max(0.0, s + std::sqrt(s) * normal(gen));
  }
  for (int xx = 0; xx < W; ++xx)
    for (int yy = 0; yy < H; ++yy) {
      double &v = q[static_cast<size_t>(yy) * W + static_cast<size_t>(xx)];
      if (v <= FullWell)
        continue;
      double up = (v - FullWell) * c.Up, down = (v - FullWell) - up;
      v = FullWell;
      for (int k = yy - 1; k >= 0 && up > 0; --k) {
        double &n = q[static_cast<size_t>(k) * W + static_cast<size_t>(xx)];
        const double take = std::max(0.0, std::min(FullWell - n, up));
        n += take;
        up -= take;
      }
      for (int k = yy + 1; k < H && down > 0; ++k) {
        double &n = q[static_cast<size_t>(k) * W + static_cast<size_t>(xx)];
        const double take = std::max(0.0, std::min(FullWell - n, down));
        n += take;
        down -= take;
      }
    }
  const long hot = c.Extra == 1 ? std::lround(hy) * W + std::lround(hx) : -1;
  const double hotCharge = 2000 + 8000 * unit(gen);
  std::vector<float> out(sky.size());
  for (size_t i = 0; i < sky.size(); ++i) {
    const double dark = 120.0 + 4.0 * normal(gen) + (static_cast<long>(i) == hot ? hotCharge : 0.0);
    const double raw = std::min(q[i] + dark + ReadNoise * normal(gen), FullWell);
    double v = (raw - (120.0 + 0.5 * normal(gen))) / flat[i];
    if (c.EightBit)
      v = std::clamp(std::nearbyint(16 + (v - SkyLevel) / 15.0), 0.0, 255.0);
    out[i] = static_cast<float>(v);
  }
  return out;
}

// The frame in slot 1, turned a quarter (bloom along the rows) when turned is set; the truth
// (x, y) follows it.
void PutFrame(const std::vector<float> &frame, bool turned, double &x, double &y) {
  if (turned) {
    MakeImage(1, H, W, 1,
              [&](int i, int j, int) { return frame[static_cast<size_t>(i) * W + static_cast<size_t>(j)]; });
    std::swap(x, y);
  } else {
    MakeImage(1, W, H, 1,
              [&](int i, int j, int) { return frame[static_cast<size_t>(j) * W + static_cast<size_t>(i)]; });
  }
  UpdateMinMax(1);
}

const Plane &P1() {
  return SlotImage[1].Planes[1];
}

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

class BloomColumnTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override { ResetAllSlots(); }
};

} // namespace

// A table of bloomed stars (bloom columns from about ten to several hundred pixels long, peaks
// 5e5 to 1e7 e- clipped at 6e4 e- or stretched into 8 bits, Gaussian and Moffat profiles, the
// overflow even or lopsided, a hot pixel or cosmic-ray track beside some, one frame turned so
// that the bloom runs along the rows), ten random sub-pixel placements each and a random mark
// around the star: the point search's median and largest miss stay within the previous
// release's (its point search on the same frames, measured over six seeds of ten placements:
// the median of the six medians and of the six largest misses), and so do those of the info
// panel's star fit clicked on the star (it missed by a median of 0.08-30 px before, placing
// the star by its clipped column); the star signal finds the star (it missed one in about
// 6,000), calls it clipped and predicts an error that holds the miss (within three times, on
// all but one placement of a case), and on the frames without a hit the hit rule passes over
// the whole column. No trail is found (one frame of a case is let pass: a false trail beside
// the halo of a bloomed star of 1e7 e- turned up once in about 5,000 frames).
TEST_F(BloomColumnTest, BloomedStarsArePlacedByTheirWings) {
  struct Case {
    const char *Name;
    TBloomedStar Star;
    bool Turned;
    double OldMedian, OldLargest; // the previous release's misses, px
  };
  const Case cases[] = {
      {"Gaussian 5e5, FWHM 2.5", {5e5, 2.5}, false, 0.074, 0.278},
      {"Gaussian 1e7, FWHM 2.5", {1e7, 2.5}, false, 0.451, 1.258},
      {"Gaussian 2e6, FWHM 3.5", {2e6, 3.5}, false, 0.270, 0.692},
      {"Gaussian 1e7, FWHM 3.5, track beside it", {1e7, 3.5, 0, 0.5, false, 2}, false, 0.248, 1.105},
      {"Gaussian 2e6, FWHM 2.5, 70 % runs up, hot pixel", {2e6, 2.5, 0, 0.7, false, 1}, false, 2.549, 3.304},
      {"Gaussian 5e5, FWHM 2.5, 8 bits", {5e5, 2.5, 0, 0.5, true}, false, 0.216, 1.946},
      {"Gaussian 1e7, FWHM 2.5, 8 bits", {1e7, 2.5, 0, 0.5, true}, false, 15.0, 33.0},
      {"Gaussian 2e6, FWHM 3.5, 8 bits, track", {2e6, 3.5, 0, 0.5, true, 2}, false, 0.710, 16.7},
      {"Moffat 3, 5e5, FWHM 2.5", {5e5, 2.5, 3}, false, 0.068, 0.184},
      {"Moffat 2.5, 1e7, FWHM 3.5, 30 % runs up", {1e7, 3.5, 2.5, 0.3}, false, 1.458, 1.732},
      {"Moffat 3, 2e6, FWHM 2.5, 8 bits, hot pixel", {2e6, 2.5, 3, 0.5, true, 1}, false, 0.057, 0.101},
      {"Gaussian 2e6, FWHM 3.5, turned", {2e6, 3.5}, true, 0.241, 0.958},
  };
#if defined(__SANITIZE_ADDRESS__)
  constexpr int Placements = 4; // the memory checks, in a fraction of the time
#else
  constexpr int Placements = 10;
#endif
  const unsigned seed = std::random_device{}();
  std::printf("bloomed stars: seed %u\n", seed);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Name << ", seed " << seed);
    std::vector<double> misses, errors, panelMisses;
    int beyondError = 0, trails = 0, unfound = 0;
    for (int n = 0; n < Placements; ++n) {
      double x = 64 + unit(gen), y = 128 + unit(gen);
      const std::vector<float> frame = BloomedFrame(c.Star, x, y, gen);
      PutFrame(frame, c.Turned, x, y);
      const int w = SlotImage[1].Width, h = SlotImage[1].Height;
      const float noise = PlaneNoise(1, 1) + 0.001f;
      const int half = 9 + static_cast<int>(unit(gen) * 6);
      const int mx = static_cast<int>(x) + static_cast<int>(unit(gen) * 6) - 3;
      const int my = static_cast<int>(y) + static_cast<int>(unit(gen) * 6) - 3;
      SCOPED_TRACE(::testing::Message() << "star at (" << x << ", " << y << "), mark " << mx - half << ".." << mx + half
                                        << " x " << my - half << ".." << my + half);
      LocateStarPoint(1, mx - half, mx + half, my - half, my + half, noise, false, 1);
      const double miss = std::hypot(LocatedPointX - x, LocatedPointY - y);
      misses.push_back(miss);
      // The info panel's star fit, clicked on the star's pixel.
      TLockedpart box;
      ASSERT_TRUE(MeasureStar(1, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), -1, box, false,
                              true, false));
      panelMisses.push_back(std::hypot(box.BoxX + box.CentroidX - x, box.BoxY + box.CentroidY - y));
      EXPECT_TRUE(LocatedPointClipped);
      const TStarSignal signal = StarSignalAt(1, LocatedPointX, LocatedPointY, noise);
      // A star the signal does not find is named as not found: let once per case.
      if (!signal.Found) {
        ++unfound;
        continue;
      }
      EXPECT_TRUE(signal.Clipped);
      errors.push_back(signal.PositionError);
      if (miss > 3 * signal.PositionError) {
        ++beyondError;
        std::printf("  %s: the miss %.3f px lies beyond three times the predicted error %.4f px\n", c.Name, miss,
                    signal.PositionError);
      }
      // The areas the point search reads around the mark.
      const int ax0 = mx - half - 32, ax1 = mx + half + 32, ay0 = my - half - 32, ay1 = my + half + 32;
      TTrail trail;
      if (FindTrailAcross(P1(), w, h, ax0, ax1, ay0, ay1, noise, trail)) {
        ++trails;
        std::printf("  %s: a trail found at (%.3f, %.3f, %.2f)\n", c.Name, trail.Nx, trail.Ny, trail.Rho);
      }
      if (c.Star.Extra == 0) {
        EXPECT_TRUE(FindHitPixels(P1(), w, h, ax0, ax1, ay0, ay1, 1, noise).empty());
      }
    }
    const double median = Median(misses), largest = *std::max_element(misses.begin(), misses.end());
    std::printf("  %-48s median %.3f px (previous %.3f), largest %.3f px (previous %.3f), error median %.3f px\n",
                c.Name, median, c.OldMedian, largest, c.OldLargest, Median(errors));
    const double panelMedian = Median(panelMisses),
                 panelLargest = *std::max_element(panelMisses.begin(), panelMisses.end());
    std::printf("  %-48s the info panel's fit: median %.3f px, largest %.3f px\n", "", panelMedian, panelLargest);
    EXPECT_LE(median, c.OldMedian);
    EXPECT_LE(panelMedian, c.OldMedian);
    EXPECT_LE(panelLargest, c.OldLargest);
    EXPECT_LE(largest, c.OldLargest);
    EXPECT_LE(beyondError, 1);
    EXPECT_LE(trails, 1);
    EXPECT_LE(unfound, 1);
  }
}

// A track on the steep wing of a bloomed star of 1e7 e- that pulled the whole first wing fit
// (a profile a twentieth as high and a third wider, its residuals reading a gain of 1875
// where the star's shot noise gives 1): judged against that fit the track stood no higher
// than the noise and was kept, and the star was placed 1.13 px off. The draw is kept: the
// table's seed 1821094221 replayed to its track case, every placement within a tenth of a
// pixel (the star's error is about 0.013 px), by the point search and the info panel's fit.
TEST_F(BloomColumnTest, ATrackThatPullsTheWingFitIsLeftOut) {
  const TBloomedStar before[] = {{5e5, 2.5}, {1e7, 2.5}, {2e6, 3.5}};
  const TBloomedStar tracked{1e7, 3.5, 0, 0.5, false, 2};
  constexpr int Placements = 10; // as the draw was made
  std::mt19937 gen(1821094221u);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const TBloomedStar &c : before)
    for (int n = 0; n < Placements; ++n) {
      const double x = 64 + unit(gen), y = 128 + unit(gen);
      BloomedFrame(c, x, y, gen);
      for (int k = 0; k < 3; ++k)
        unit(gen);
    }
  for (int n = 0; n < Placements; ++n) {
    double x = 64 + unit(gen), y = 128 + unit(gen);
    const std::vector<float> frame = BloomedFrame(tracked, x, y, gen);
    const int half = 9 + static_cast<int>(unit(gen) * 6);
    const int mx = static_cast<int>(x) + static_cast<int>(unit(gen) * 6) - 3;
    const int my = static_cast<int>(y) + static_cast<int>(unit(gen) * 6) - 3;
    SCOPED_TRACE(::testing::Message() << "placement " << n << ", star at (" << x << ", " << y << ")");
    PutFrame(frame, false, x, y);
    const float noise = PlaneNoise(1, 1) + 0.001f;
    LocateStarPoint(1, mx - half, mx + half, my - half, my + half, noise, false, 1);
    EXPECT_LT(std::hypot(LocatedPointX - x, LocatedPointY - y), 0.1);
    TLockedpart box;
    ASSERT_TRUE(MeasureStar(1, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), -1, box, false,
                            true, false));
    EXPECT_LT(std::hypot(box.BoxX + box.CentroidX - x, box.BoxY + box.CentroidY - y), 0.1);
  }
}

// A satellite trail crossing a bloomed star is still found where it lies: the column is no
// trail, and taking its pixels out of the search leaves the trail's arms to it.
TEST_F(BloomColumnTest, ATrailAcrossABloomedStarIsStillFound) {
  std::mt19937 gen(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const double angle : {0.3, 1.0, 2.4}) {
    double x = 64 + unit(gen), y = 128 + unit(gen);
    SCOPED_TRACE(::testing::Message() << "trail at " << angle << " rad through (" << x << ", " << y << ")");
    TBloomedStar star{2e6, 3.0};
    star.TrailAngle = angle;
    PutFrame(BloomedFrame(star, x, y, gen), false, x, y);
    const float noise = PlaneNoise(1, 1) + 0.001f;
    TTrail trail;
    ASSERT_TRUE(FindTrailAcross(P1(), W, H, 64 - 42, 64 + 42, 128 - 42, 128 + 42, noise, trail));
    // The line passes through the star's place, along the drawn direction.
    EXPECT_NEAR(trail.Nx * x + trail.Ny * y - trail.Rho, 0.0, 0.15);
    EXPECT_NEAR(std::abs(trail.Nx * -std::sin(angle) + trail.Ny * std::cos(angle)), 1.0, 1e-3);
    EXPECT_NEAR(trail.Amp, 2000, 200);
  }
}

// The bloom rule on small planes: a clipped line with a star's core is a bloom, with its core
// where the star is and its partly filled ends included; a clipped round top, a clipped band of
// even width (a trail at the clip level) and an unclipped star are none.
TEST_F(BloomColumnTest, OnlyAClippedLineWithAStarsCoreIsABloom) {
  constexpr int N = 48;
  const auto star = [](double x, double y, double peak, double sigma) {
    return
        [=](int i, int j) { return peak * std::exp(-0.5 * ((i - x) * (i - x) + (j - y) * (j - y)) / (sigma * sigma)); };
  };
  struct Case {
    const char *Name;
    std::function<double(int, int)> Light; // above a sky of 100, clipped at 1000
    bool Bloom;
  };
  const auto column = [](int i, int j) { return (i == 23 || i == 24) && j >= 6 && j <= 41 ? 1e4 : 0.0; };
  const Case cases[] = {
      {"a bloomed star", [&](int i, int j) { return star(23.6, 24.2, 5e4, 1.3)(i, j) + column(i, j); }, true},
      {"a bloom along a row", [&](int i, int j) { return star(24.2, 23.6, 5e4, 1.3)(i, j) + column(j, i); }, true},
      {"a clipped round top", star(23.6, 24.2, 5e4, 1.5), false},
      {"an unclipped star", star(23.6, 24.2, 800, 1.5), false},
      {"a clipped band", [](int i, int) { return i == 23 || i == 24   ? 1e4
                                                 : i == 22 || i == 25 ? 300.0
                                                                      : 0.0; }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    std::mt19937 gen(5);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> plane(N * N);
    for (int j = 0; j < N; ++j)
      for (int i = 0; i < N; ++i)
        plane[static_cast<size_t>(j * N + i)] = static_cast<float>(std::min(100 + c.Light(i, j), 1000.0)) + normal(gen);
    const std::vector<TBloomColumn> blooms = FindBloomColumns({plane.data(), N, N, N}, 0, N - 1, 0, N - 1, 3.0f);
    ASSERT_EQ(blooms.size(), c.Bloom ? 1u : 0u);
    if (c.Bloom) {
      const bool alongRows = c.Name == std::string("a bloom along a row");
      EXPECT_EQ(blooms[0].Vertical, !alongRows);
      EXPECT_NEAR(blooms[0].CoreX, alongRows ? 24.2 : 23.6, 1.0);
      EXPECT_NEAR(blooms[0].CoreY, alongRows ? 23.6 : 24.2, 1.0);
      // Both ends of the line and the two pixels beyond each.
      for (const int k : {4, 5, 6, 41, 42, 43}) {
        const size_t i = alongRows ? static_cast<size_t>(23 * N + k) : static_cast<size_t>(k * N + 23);
        EXPECT_TRUE(std::binary_search(blooms[0].Pixels.begin(), blooms[0].Pixels.end(), i)) << k;
      }
    }
  }
}
