// Reference points: star centres located on drawn stars of known sub-pixel position (profile
// fit and the raw walk-out), disc edges of drawn discs, and the block correlation against a
// known sub-pixel shift and OpenCV's phase correlation.
#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "core/SyntheticStar.h"
#include "display/StarBox.h"
#include "measure/HitsAndTrails.h"
#include "measure/MosaicPattern.h"
#include "measure/ReferencePoints.h"
#include "measure/StarFit.h"
#include "support/sensor_frames.h"
#include "support/slot_images.h"
#include "support/fresh_seed.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::AddSatelliteTrail;
using quenlith::testing_support::AddSensorStar;
using quenlith::testing_support::AddTrack;
using quenlith::testing_support::CalibratedFrame;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::TSky;

namespace {

using testing_support::FreshSeed;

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

// Sets an RGGB pattern for one test and restores the previous one.
struct MosaicPatternGuard {
  std::array<std::array<std::int32_t, 2>, 4> saved = MosaicPattern;
  int savedMode = RowMode;
  MosaicPatternGuard() {
    MosaicPattern[0] = {0, 1};
    MosaicPattern[1] = {1, 2};
    RowMode = 1;
  }
  ~MosaicPatternGuard() {
    MosaicPattern = saved;
    RowMode = savedMode;
  }
};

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

// A cosmic-ray hit or a hot pixel is one pixel whose neighbours lie far below it; beside a
// star, and brighter than its peak, it must not become the star's point. The image itself is
// left as it was.
TEST_F(ReferencePointsTest, SingleHitsBesideTheStarAreNotTakenForIt) {
  struct Case {
    const char *name;
    double sigma;  // star width (FWHM = 1.665 sigma)
    double dx, dy; // the hit's place relative to the star's brightest pixel
    float height;  // the hit above the background, in star peaks
    bool raw;      // the walk-out of raw mosaic data instead of the profile fit
  };
  const Case cases[] = {
      {"3 px right, 1.8 peaks", 2.0, 3, 0, 1.8f, false},
      {"4 px diagonal, 1.8 peaks", 2.0, 3, -3, 1.8f, false},
      {"5 px below, 1.2 peaks", 2.4, 0, 5, 1.2f, false},
      {"3 px left, wide star, 1.5 peaks", 2.4, -3, 0, 1.5f, false},
      {"hot pixel 8 px away, 10 peaks", 2.0, -6, 5, 10.0f, false},
      {"saturated hit 4 px away", 2.0, 4, 1, 6.5f, false},
      {"raw data, 4 px, 1.8 peaks", 2.0, 0, -4, 1.8f, true},
      {"raw data, 3 px, 1.5 peaks", 2.4, 3, 0, 1.5f, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    constexpr double x = 48.3, y = 40.6;
    MakeStarImage(1, 96, 80, {{x, y, c.sigma}}, 300.0f, 4.0f);
    const int sx = static_cast<int>(x), sy = static_cast<int>(y);
    const float peak = P(1)[static_cast<size_t>(sy) * 96 + static_cast<size_t>(sx)] - 300.0f;
    float &hit = P(1)[static_cast<size_t>(sy + c.dy) * 96 + static_cast<size_t>(sx + c.dx)];
    hit += c.height * peak;
    const Plane before = P(1);
    ShiftQuality = 1000000.0;
    LocateStarPoint(1, sx - 12, sx + 12, sy - 12, sy + 12, -1.0f, c.raw, 1);
    const double tolerance = c.raw ? 1.0 : 0.1;
    EXPECT_NEAR(LocatedPointX, x - 0.5, tolerance);
    EXPECT_NEAR(LocatedPointY, y - 0.5, tolerance);
    EXPECT_EQ(std::memcmp(before.data(), P(1).data(), before.size() * sizeof(float)), 0) << "the hit is put back";
  }
}

// Sharp and faint stars keep their point: only lone peaks with nearly empty neighbours are
// passed over.
TEST_F(ReferencePointsTest, StarsAreNeverTakenForHits) {
  struct Case {
    const char *name;
    std::vector<StarSpec> stars;
    float brightness; // peak in units of 10000
    double x, y;      // the star expected
  };
  const Case cases[] = {
      {"sharp star, 1.8 px FWHM", {{40.3, 37.8, 1.1}}, 1.0f, 40.3, 37.8},
      {"sharp star on a pixel centre", {{40.5, 37.5, 1.0}}, 1.0f, 40.5, 37.5},
      {"faint sharp star", {{44.5, 35.5, 1.2}}, 0.01f, 44.5, 35.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, 96, 80, 1, [](int, int, int) { return 0.0f; });
    for (const StarSpec &star : c.stars)
      AddSyntheticStar(1, star.X, star.Y, star.Sigma);
    for (float &v : P(1))
      v *= c.brightness;
    AddBackground(1, 100.0f, 3.0f);
    const int ix = static_cast<int>(c.x), iy = static_cast<int>(c.y);
    LocateStarPoint(1, ix - 10, ix + 10, iy - 10, iy + 10, -1.0f, false, 1);
    EXPECT_NEAR(LocatedPointX, c.x - 0.5, 0.15);
    EXPECT_NEAR(LocatedPointY, c.y - 0.5, 0.15);
  }
}

// Stars drawn as a sensor records them: a Gaussian of the given FWHM integrated over each
// pixel (pixel i covers i - 0.5 .. i + 0.5), over a background, on grey data or on an RGGB
// mosaic whose colours see the sky at different levels, with Gaussian noise of a fixed seed.
struct SensorStar {
  double X, Y, Fwhm, Peak; // Peak: the height of the brightest pixel above the background
};
constexpr float MosaicGain[4] = {0.55f, 1.0f, 1.0f, 0.7f}; // R, G, G, B by (x & 1) + 2 (y & 1)

void MakeSensorImage(int slot, int w, int h, const std::vector<SensorStar> &stars, float background, float noise,
                     bool mosaic, unsigned seed) {
  std::vector<double> sky(static_cast<size_t>(w) * static_cast<size_t>(h), 0.0);
  for (const SensorStar &s : stars) {
    const double k = 1.0 / (s.Fwhm / 2.354820045 * std::sqrt(2.0));
    const auto share = [k](double a, double b) { return 0.5 * (std::erf(b * k) - std::erf(a * k)); };
    std::vector<double> star(sky.size());
    double highest = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double v = share(x - 0.5 - s.X, x + 0.5 - s.X) * share(y - 0.5 - s.Y, y + 0.5 - s.Y);
        star[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = v;
        highest = std::max(highest, v);
      }
    for (size_t i = 0; i < sky.size(); ++i)
      sky[i] += star[i] * s.Peak / highest;
  }
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, 1.0);
  MakeImage(slot, w, h, 1, [&](int x, int y, int) {
    const float gain = mosaic ? MosaicGain[(x & 1) + 2 * (y & 1)] : 1.0f;
    const double v =
        gain * (background + sky[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]);
    return static_cast<float>(v + noise * dist(gen));
  });
  UpdateMinMax(slot);
}

// The pixels within three of (x, y) that the search would pass over as single-pixel hits.
std::string HitsNear(int slot, double x, double y, int step, float noise) {
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  std::string found;
  const int cx = static_cast<int>(std::lround(x)), cy = static_cast<int>(std::lround(y));
  for (int yy = cy - 3; yy <= cy + 3; ++yy)
    for (int xx = cx - 3; xx <= cx + 3; ++xx)
      if (IsSinglePixelHit(P(slot), img.Width, img.Height, xx, yy, step, noise))
        found += " (" + std::to_string(xx) + ", " + std::to_string(yy) + ")";
  return found;
}

// Every star of 1.0 pixel FWHM or more on grey data, and of 2.0 pixels or more on raw mosaic
// data (neighbours of the same colour two pixels apart), is a star, on a pixel centre or off
// it, bright or faint: its neighbours carry its wings, and it is no track. The widths include those that a rule
// by the brightest neighbour alone took for hits (grey 1.17-1.33 px on a pixel centre, mosaic
// 2.3-2.7 px a quarter pixel off and 3.0 px centred).
TEST_F(ReferencePointsTest, StarsOfEveryWidthAndPlaceAreNeverTakenForHits) {
  struct Kind {
    bool mosaic;
    std::vector<double> fwhm;
  };
  const Kind kinds[] = {{false, {1.0, 1.1, 1.17, 1.25, 1.33, 1.5, 2.0, 2.5, 3.0, 4.0}},
                        {true, {2.0, 2.3, 2.5, 2.7, 3.0, 3.5, 4.0}}};
  const double offsets[][2] = {{0, 0}, {0.25, 0}, {0, -0.25}, {0.25, 0.25}, {0.5, 0}, {-0.5, 0.25}, {0.5, 0.5}};
  const double peaks[] = {8, 25, 100, 1000, 20000}; // in units of the noise
  constexpr float Noise = 4.0f;
  int images = 0;
  for (const Kind &k : kinds)
    for (double fwhm : k.fwhm)
      for (const auto &o : offsets)
        for (double peak : peaks)
          for (unsigned seed = 1; seed <= 4; ++seed) {
            // The star's pixel takes each colour of the mosaic in turn.
            const double x = 20 + (seed & 1) + o[0], y = 18 + (seed >> 1 & 1) + o[1];
            MakeSensorImage(1, 40, 36, {{x, y, fwhm, peak * Noise}}, 300.0f, Noise, k.mosaic, seed);
            ++images;
            const std::string hits = HitsNear(1, x, y, k.mosaic ? 2 : 1, Noise);
            EXPECT_TRUE(hits.empty()) << (k.mosaic ? "mosaic" : "grey") << " FWHM " << fwhm << " at (" << x << ", " << y
                                      << "), peak " << peak << " noise, seed " << seed << ":" << hits;
            // Nor by the whole rule (hits of several pixels, tracks) anywhere in the frame.
            const std::vector<std::size_t> all = FindHitPixels(P(1), 40, 36, 0, 39, 0, 35, k.mosaic ? 2 : 1, Noise);
            EXPECT_TRUE(all.empty()) << (k.mosaic ? "mosaic" : "grey") << " FWHM " << fwhm << " at (" << x << ", "
                                     << y << "), peak " << peak << " noise, seed " << seed << ": " << all.size()
                                     << " pixels, the first (" << (all.empty() ? 0 : all[0] % 40) << ", "
                                     << (all.empty() ? 0 : all[0] / 40) << ")";
          }
  EXPECT_EQ(images, (10 + 7) * 7 * 5 * 4);
}

// Hits of 1.2 to 10 times a star's peak, 3 to 5 px from it, beside stars of every width on
// grey and on mosaic data, bright or moderately faint: the search passes over them and the
// star keeps its point. On mosaic data a hit of less than four peaks whose neighbour of the
// same colour lies on the core of a star of 2 px FWHM or more stands out from its colour no
// more than the star does; the walk-out keeps the star there without passing over it.
TEST_F(ReferencePointsTest, HitsBesideStarsOfEveryWidthArePassedOver) {
  struct Kind {
    bool mosaic;
    std::vector<double> fwhm;
  };
  const Kind kinds[] = {{false, {1.2, 1.6, 2.5, 3.3}}, {true, {2.0, 3.0, 4.0}}};
  const int places[][2] = {{3, 0}, {0, -4}, {-3, 2}, {4, 3}, {5, 0}, {-2, -4}};
  const float heights[] = {1.2f, 1.8f, 4.0f, 10.0f};
  const double peaks[] = {100, 1000}; // in units of the noise
  constexpr float Noise = 4.0f;
  for (const Kind &k : kinds)
    for (double fwhm : k.fwhm)
      for (const auto &at : places)
        for (float height : heights)
          for (double peak : peaks) {
            const char *kind = k.mosaic ? "mosaic" : "grey";
            SCOPED_TRACE(::testing::Message() << kind << " FWHM " << fwhm << ", hit at (" << at[0] << ", " << at[1]
                                              << "), " << height << " peaks, star " << peak << " noise");
            const unsigned seed = static_cast<unsigned>(at[0] * 7 + at[1] * 3 + 40);
            constexpr double x = 40.3, y = 36.6;
            MakeSensorImage(1, 80, 72, {{x, y, fwhm, peak * Noise}}, 300.0f, Noise, k.mosaic, seed);
            const int hx = 40 + at[0], hy = 37 + at[1];
            const float gain = k.mosaic ? MosaicGain[(hx & 1) + 2 * (hy & 1)] : 1.0f;
            P(1)
            [static_cast<size_t>(hy) * 80 + static_cast<size_t>(hx)] +=
                height * static_cast<float>(peak) * Noise * gain;
            UpdateMinMax(1);
            if (!k.mosaic || height >= 4.0f || at[0] == 5) {
              EXPECT_TRUE(IsSinglePixelHit(P(1), 80, 72, hx, hy, k.mosaic ? 2 : 1, Noise));
            }
            LocateStarPoint(1, 28, 52, 25, 49, Noise, k.mosaic, 1);
            const double tolerance = k.mosaic ? 1.0 : 0.1;
            EXPECT_NEAR(LocatedPointX, x, tolerance);
            EXPECT_NEAR(LocatedPointY, y, tolerance);
          }
}

// A CCD frame (sky 100 e-, read noise 10 e-: noise 14 e-) with one faint or bright star
// (peaks 10 and 25 times the noise, and a bright one) of 1.6 to 3 px FWHM, and beside it, 3 to 8 px
// away at random, a cosmic ray of two or three pixels or a track of 3 to 20 px at a random
// angle, 1000-4000 e- a pixel (2 to 10 times as high as the bright star), its charge
// spilling 3-7 % into each neighbour.
// The point search and the star-signal measure pass over it: the point is where the same
// frame without the accident puts it, and the star's signal is the star's.
TEST_F(ReferencePointsTest, HitsOfSeveralPixelsAndTracksBesideAStarArePassedOver) {
  constexpr double Sky = 100;
  const double peaks[] = {140, 350, 2700}; // 10, 25 and 190 times the noise
  const double widths[] = {1.6, 2.2, 3.0};
  std::mt19937 gen(2024);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int cases = 0;
  for (double peak : peaks)
    for (double fwhm : widths)
      for (int n = 0; n < 8; ++n) {
        const double x = 48 + unit(gen) - 0.5, y = 44 + unit(gen) - 0.5;
        const unsigned seed = 100 + static_cast<unsigned>(cases);
        // The accident: where, what, how high.
        const double distance = 3 + 5 * unit(gen), bearing = 2 * 3.14159265 * unit(gen);
        const int kind = n % 4; // 0 two pixels, 1 three pixels, 2 short track, 3 long track
        const double length = kind == 0 ? 1.0 : kind == 1 ? 2.0 : kind == 2 ? 3 + 4 * unit(gen) : 8 + 12 * unit(gen);
        // Hits of two or three pixels in a row or column; tracks at any angle.
        const double angle = kind <= 1 ? 0.5 * 3.14159265 * std::floor(4 * unit(gen)) : 3.14159265 * unit(gen);
        // Cosmic rays leave 1000 e- and more in a pixel they cross; beside the bright star
        // 2 to 10 of its peaks.
        const double height = std::max((2 + 8 * unit(gen)) * peak, 1000 + 3000 * unit(gen));
        const double spill = 0.03 + 0.04 * unit(gen);
        // The track starts at the accident's place and runs away from the star.
        const double hx = x + distance * std::cos(bearing), hy = y + distance * std::sin(bearing);
        const double away = std::cos(angle) * std::cos(bearing) + std::sin(angle) * std::sin(bearing) >= 0 ? angle
                                                                                                            : angle + 3.14159265;
        SCOPED_TRACE(::testing::Message() << "star " << peak << " e-, FWHM " << fwhm << " at (" << x << ", " << y
                                          << "); accident " << kind << " at (" << hx << ", " << hy << "), length "
                                          << length << ", angle " << away << ", " << height / peak
                                          << " peaks, spill " << spill);
        ++cases;
        TSky clean(96, 88, Sky);
        AddSensorStar(clean, x, y, fwhm, peak);
        TSky hit = clean;
        AddTrack(hit, hx, hy, length, away, height, spill);
        for (const TSky *sky : {&clean, &hit}) {
          const std::vector<float> frame = CalibratedFrame(*sky, 1e9, 0.0, 10, seed);
          MakeImage(sky == &clean ? 1 : 2, 96, 88, 1,
                    [&](int xx, int yy, int) { return frame[static_cast<size_t>(yy * 96 + xx)]; });
          UpdateMinMax(sky == &clean ? 1 : 2);
        }
        const float noise = PlaneNoise(1, 1) + 0.001f;
        LocateStarPoint(1, 38, 58, 34, 54, noise, false, 1);
        const float cleanX = LocatedPointX, cleanY = LocatedPointY;
        LocateStarPoint(2, 38, 58, 34, 54, noise, false, 1);
        const TStarSignal star = StarSignalAt(1, cleanX, cleanY, noise);
        const TStarSignal beside = StarSignalAt(2, cleanX, cleanY, noise);
        ASSERT_TRUE(star.Found);
        // A track over the star's wing takes the pixels under it: the star is placed as well
        // as its remaining pixels allow, within 0.1 px or 2.5 times its expected error.
        const double tolerance = std::max(0.1, 2.5 * star.PositionError);
        EXPECT_NEAR(LocatedPointX, cleanX, tolerance);
        EXPECT_NEAR(LocatedPointY, cleanY, tolerance);
        EXPECT_TRUE(beside.Found);
        EXPECT_NEAR(beside.Fwhm, star.Fwhm, 0.1 * star.Fwhm);
        EXPECT_NEAR(beside.Flux, star.Flux, 0.1 * star.Flux + 3 * star.RelativeError * star.Flux);
      }
  EXPECT_EQ(cases, 72);
}

// A cosmic-ray track alone on the sky (900 e-, noise 31 e-), 4 to 20 px long at any angle,
// is no star to the star-signal measure, with or without the point search's noise.
TEST_F(ReferencePointsTest, ATrackAloneIsNoStar) {
  std::mt19937 gen(77);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int n = 0; n < 24; ++n) {
    const double length = 4 + 16 * unit(gen), angle = 3.14159265 * unit(gen);
    const double charge = 800 + 2200 * unit(gen), spill = 0.02 + 0.04 * unit(gen);
    SCOPED_TRACE(::testing::Message() << "track of " << length << " px at " << angle << ", " << charge
                                      << " e- per px, spill " << spill);
    TSky sky(80, 80, 900);
    const double x = 40 - 0.5 * length * std::cos(angle), y = 40 - 0.5 * length * std::sin(angle);
    AddTrack(sky, x, y, length, angle, charge, spill);
    const std::vector<float> frame = CalibratedFrame(sky, 1e9, 0.0, 10, static_cast<unsigned>(n + 1));
    MakeImage(1, 80, 80, 1, [&](int xx, int yy, int) { return frame[static_cast<size_t>(yy * 80 + xx)]; });
    UpdateMinMax(1);
    const float noise = PlaneNoise(1, 1) + 0.001f;
    const TStarSignal signal = StarSignalAt(1, 40, 40, noise);
    // Passed over: nothing is found there, or at most a residue of a few percent of the
    // track's charge (its spill beside the replaced pixels).
    EXPECT_TRUE(!signal.Found || signal.Flux < 0.05 * charge * length)
        << "FWHM " << signal.Fwhm << ", flux " << signal.Flux << " of " << charge * length;
    // The star-signal measure alone passes over it the same way.
    const TStarSignal alone = MeasureStarSignal(1, 40, 40);
    EXPECT_TRUE(!alone.Found || alone.Flux < 0.05 * charge * length)
        << "FWHM " << alone.Fwhm << ", flux " << alone.Flux << " of " << charge * length;
  }
}

// A satellite trail (1 px sigma, 2000-8000 e- high, or weaker) crossing a star 0-2.5 px from
// its centre at a random angle, on a sky of 100 e- with read noise (14 e-) and hot pixels,
// joins the star above any threshold. The point search (profile fit), the block correlation
// against a trail-free reference and the star-signal measure take the trail out: the point
// lies where the same frame without the trail puts it, within 0.05 px or 2.5 times the
// error the noise there allows (the trail's shot noise included), and the flux stays within
// the identity test's tolerance. Before, such a trail pulled the point 0.1-0.25 px and
// raised the flux up to 1.4 times.
TEST_F(ReferencePointsTest, ASatelliteTrailAcrossAStarIsTakenOut) {
  constexpr double Sky = 100, Pi = 3.14159265358979;
  constexpr int W = 128, H = 112;
  const double peaks[] = {140, 350, 2700}; // 10, 25 and 190 times the noise
  const double widths[] = {1.5, 2.2, 3.0, 4.0};
  std::mt19937 gen(4242);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int cases = 0, lost = 0, correlated = 0;
  for (double peak : peaks)
    for (double fwhm : widths)
      for (int n = 0; n < 4; ++n) {
        const double x = 64 + unit(gen) - 0.5, y = 56 + unit(gen) - 0.5;
        // Angles of -55..55 degrees from the rows (as the bench's nights draw them), or any.
        const double angle = n < 2 ? (-55 + 110 * unit(gen)) * Pi / 180 : Pi * unit(gen);
        const double offset = (unit(gen) < 0.5 ? -1 : 1) * 2.5 * unit(gen);
        const double height = n == 3 ? 300 + 1200 * unit(gen) : 2000 + 6000 * unit(gen);
        const unsigned seed = 300 + static_cast<unsigned>(cases);
        SCOPED_TRACE(::testing::Message() << "star " << peak << " e-, FWHM " << fwhm << " at (" << x << ", " << y
                                          << "); trail at " << angle * 180 / Pi << " deg, " << offset << " px off, "
                                          << height << " e-");
        ++cases;
        TSky clean(W, H, Sky), reference(W, H, Sky);
        AddSensorStar(clean, x, y, fwhm, peak);
        AddSensorStar(reference, x, y, fwhm, peak);
        // Hot pixels anywhere but on the star.
        for (int k = 0; k < 14; ++k) {
          int hx = 0, hy = 0;
          do {
            hx = 2 + static_cast<int>(unit(gen) * (W - 4));
            hy = 2 + static_cast<int>(unit(gen) * (H - 4));
          } while (std::hypot(hx - x, hy - y) < 4);
          const double hot = 300 + 2700 * unit(gen);
          clean.At(hx, hy) += hot;
          reference.At(hx, hy) += hot;
        }
        TSky trail = clean;
        AddSatelliteTrail(trail, x - offset * std::sin(angle), y + offset * std::cos(angle), angle, height);
        const TSky *skies[3] = {&clean, &trail, &reference};
        for (int s = 0; s < 3; ++s) {
          const std::vector<float> frame = CalibratedFrame(*skies[s], 1e9, 0.0, 10, s == 2 ? seed + 1000 : seed);
          MakeImage(s + 1, W, H, 1, [&](int xx, int yy, int) { return frame[static_cast<size_t>(yy * W + xx)]; });
          UpdateMinMax(s + 1);
        }
        const float noise = PlaneNoise(1, 1) + 0.001f;
        const int ix = static_cast<int>(x), iy = static_cast<int>(y);
        LocateStarPoint(1, ix - 10, ix + 10, iy - 10, iy + 10, noise, false, 1);
        const float cleanX = LocatedPointX, cleanY = LocatedPointY;
        LocateStarPoint(2, ix - 10, ix + 10, iy - 10, iy + 10, noise, false, 1);
        const float trailX = LocatedPointX, trailY = LocatedPointY;
        const TImageRect block{ix - 10, iy - 10, ix + 10, iy + 10};
        float ratio = 0;
        TPointF cleanShift, trailShift;
        FindBlockShift(3, 1, 1, 1, block, block, 20, false, ratio, 1.0f, cleanShift);
        FindBlockShift(3, 1, 2, 1, block, block, 20, false, ratio, 1.0f, trailShift);
        const TStarSignal star = StarSignalAt(1, cleanX, cleanY, noise);
        const TStarSignal crossed = StarSignalAt(2, cleanX, cleanY, noise);
        ASSERT_TRUE(star.Found);
        // The trail's shot noise over the star (its mean light within the star's FWHM): the
        // noise there grows by grown. A star that does not stand three times above the
        // trail's own noise on its crest is lost in it (the search finds the noise's highest
        // pixels); nothing is asked of it.
        double onStar = 0;
        int samples = 0;
        for (double dy = -fwhm; dy <= fwhm; dy += 0.1)
          for (double dx = -fwhm; dx <= fwhm; dx += 0.1)
            if (dx * dx + dy * dy <= fwhm * fwhm) {
              const double d = -std::sin(angle) * dx + std::cos(angle) * dy - offset;
              onStar += height * std::exp(-0.5 * d * d);
              ++samples;
            }
        onStar /= samples;
        const double grown = std::sqrt(1 + onStar / (static_cast<double>(noise) * noise));
        if (peak < 3 * std::sqrt(height)) {
          ++lost;
          continue;
        }
        const double tolerance = std::max(0.05, 2.5 * star.PositionError * grown);
        EXPECT_NEAR(trailX, cleanX, tolerance);
        EXPECT_NEAR(trailY, cleanY, tolerance);
        // The block correlation compares the whole block: the trail's noise in it must not
        // outweigh the star (energies of a Gaussian star and of the trail's noise across the
        // 21 px block).
        const double sigma = fwhm / 2.354820045;
        const double starEnergy = peak * peak * Pi * sigma * sigma;
        const double trailNoise = height * std::sqrt(2 * Pi) * 21;
        if (starEnergy > 2 * trailNoise) {
          ++correlated;
          EXPECT_NEAR(trailShift.X, cleanShift.X, std::sqrt(2.0) * tolerance);
          EXPECT_NEAR(trailShift.Y, cleanShift.Y, std::sqrt(2.0) * tolerance);
        }
        // The identity test lets fluxes differ by 1.3 times; the flux beside a trail of
        // several thousand e- is as uncertain as the trail's shot noise makes it (one case
        // here lies 4.8 of those errors off).
        ASSERT_TRUE(crossed.Found);
        const double fluxTolerance = std::max(0.1, 5 * star.RelativeError * grown);
        EXPECT_NEAR(crossed.Flux / star.Flux, 1.0, fluxTolerance);
        if (fluxTolerance < 0.3) {
          EXPECT_LT(std::max(crossed.Flux / star.Flux, star.Flux / crossed.Flux), 1.3);
        }
        EXPECT_NEAR(crossed.Fwhm, star.Fwhm, std::max(0.1, fluxTolerance) * star.Fwhm);
      }
  EXPECT_EQ(cases, 48);
  EXPECT_EQ(lost, 11);
  EXPECT_EQ(correlated, 27);
}

// What is no trail: single stars of every width and brightness (up to 20000 times the noise),
// a neighbour pair, double stars, three stars in a row, a clipped star on a calibrated frame,
// a bright star with a wide halo, a star with a cosmic-ray track beside it. None of them is
// taken for a trail across the star's surroundings (so the search keeps its old result bit
// for bit); the same frames with a trail drawn across are found to carry it, its line within
// 0.1 px and its height within 3 %.
TEST_F(ReferencePointsTest, OnlyATrailIsTakenForOne) {
  constexpr double Sky = 100, Pi = 3.14159265358979;
  constexpr int W = 96, H = 96;
  struct Case {
    const char *name;
    std::vector<std::array<double, 4>> stars; // x, y, FWHM, peak (e-)
    double fullWell = 1e9;
    double halo = 0;    // a wide halo's share of the first star's peak (FWHM 15 px)
    double track = 0;   // a cosmic-ray track of this length beside the first star
  };
  std::vector<Case> cases;
  for (double fwhm : {1.0, 1.5, 2.5, 4.0})
    for (double peak : {140.0, 350.0, 2700.0, 280000.0})
      cases.push_back({"single star", {{48.3, 47.6, fwhm, peak}}});
  cases.push_back({"neighbour pair", {{48.3, 47.6, 2.5, 5000}, {55.1, 51.2, 2.2, 3000}}});
  cases.push_back({"neighbour pair, faint", {{48.3, 47.6, 2.0, 500}, {40.0, 47.9, 2.0, 450}}});
  cases.push_back({"double star 1.8 px", {{48.3, 47.6, 2.5, 5000}, {49.9, 48.4, 2.5, 4000}}});
  cases.push_back({"double star 3 px", {{48.3, 47.6, 3.0, 20000}, {51.2, 46.9, 3.0, 9000}}});
  cases.push_back({"three stars in a row",
                   {{48.3, 47.6, 2.2, 3000}, {56.3, 49.6, 2.2, 3000}, {40.3, 45.6, 2.2, 3000}}});
  cases.push_back({"clipped star", {{48.3, 47.6, 3.0, 1.5e6}}, 60000});
  cases.push_back({"clipped bright star", {{48.3, 47.6, 4.0, 1.0e7}}, 60000});
  cases.push_back({"bright star with a halo", {{48.3, 47.6, 2.5, 40000}}, 1e9, 0.03});
  cases.push_back({"star and a track beside it", {{48.3, 47.6, 2.5, 3000}}, 1e9, 0, 20});
  int n = 0;
  for (const Case &c : cases)
    for (bool crossed : {false, true}) {
      ++n;
      const double angle = (-55 + 110 * ((n * 37) % 100) / 100.0) * Pi / 180, offset = ((n * 13) % 21) / 10.0 - 1.0;
      SCOPED_TRACE(::testing::Message() << c.name << ", FWHM " << c.stars[0][2] << ", peak " << c.stars[0][3]
                                        << (crossed ? ", crossed by a trail" : ""));
      TSky sky(W, H, Sky);
      for (const auto &s : c.stars)
        AddSensorStar(sky, s[0], s[1], s[2], s[3]);
      if (c.halo > 0)
        AddSensorStar(sky, c.stars[0][0], c.stars[0][1], 15.0, c.halo * c.stars[0][3]);
      if (c.track > 0)
        AddTrack(sky, c.stars[0][0] + 6, c.stars[0][1] - 3, c.track, 0.4, 2000, 0.04);
      const double x = c.stars[0][0], y = c.stars[0][1];
      const double trailHeight = 2000 + 60 * n;
      if (crossed)
        AddSatelliteTrail(sky, x - offset * std::sin(angle), y + offset * std::cos(angle), angle, trailHeight);
      const std::vector<float> frame = CalibratedFrame(sky, c.fullWell, 0.01, 10, 500 + static_cast<unsigned>(n));
      MakeImage(1, W, H, 1, [&](int xx, int yy, int) { return frame[static_cast<size_t>(yy * W + xx)]; });
      UpdateMinMax(1);
      const float noise = PlaneNoise(1, 1) + 0.001f;
      TTrail trail;
      // The areas the star search and the star-signal measure look at around the star.
      for (int reach : {32, 42}) {
        const int ix = static_cast<int>(x), iy = static_cast<int>(y);
        const bool found = FindTrailAcross(P(1), W, H, ix - reach, ix + reach, iy - reach, iy + reach, noise, trail);
        EXPECT_EQ(found, crossed) << "area +-" << reach;
        if (found && crossed) {
          // The line through the star's place and the height on it.
          const double nx = -std::sin(angle), ny = std::cos(angle);
          const double truth = nx * (x - offset * std::sin(angle)) + ny * (y + offset * std::cos(angle));
          const double sign = trail.Nx * nx + trail.Ny * ny > 0 ? 1 : -1;
          EXPECT_NEAR(sign * (trail.Nx * x + trail.Ny * y - trail.Rho), nx * x + ny * y - truth, 0.1);
          EXPECT_NEAR(trail.Amp, trailHeight, 0.03 * trailHeight);
          EXPECT_NEAR(trail.Sigma, 1.0, 0.05);
        }
      }
    }
  EXPECT_EQ(n, 2 * (16 + 9));
}

// A saturated marked star on a calibrated frame (a flat of 0.5-1 % spread), with a clipped
// cosmic-ray hit 3-6 px from it on some frames: the point search places it by its unclipped
// wings within 0.1 px of the truth and says that its top was clipped; so does the star
// signal.
TEST_F(ReferencePointsTest, SaturatedMarkOnCalibratedDataIsPlacedByItsWings) {
  constexpr double FullWell = 60000;
  std::mt19937 gen(31);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double worst = 0;
  for (int n = 0; n < 16; ++n) {
    const double x = 50 + unit(gen) - 0.5, y = 45 + unit(gen) - 0.5;
    const double over = 1.5 + 20 * unit(gen), fwhm = 2.5 + 2.5 * unit(gen), spread = 0.005 + 0.005 * unit(gen);
    const bool withHit = n % 2 == 1;
    const double distance = 3 + 3 * unit(gen), bearing = 2 * 3.14159265 * unit(gen);
    SCOPED_TRACE(::testing::Message() << "star at (" << x << ", " << y << "), " << over << "x full well, FWHM "
                                      << fwhm << ", flat " << spread
                                      << (withHit ? ", clipped hit beside it" : ""));
    TSky sky(100, 90, 900);
    AddSensorStar(sky, x, y, fwhm, over * FullWell);
    if (withHit)
      AddTrack(sky, x + distance * std::cos(bearing), y + distance * std::sin(bearing), 0, 0, 3 * FullWell, 0.05);
    const std::vector<float> frame = CalibratedFrame(sky, FullWell, spread, 10, static_cast<unsigned>(n + 1));
    MakeImage(1, 100, 90, 1, [&](int xx, int yy, int) { return frame[static_cast<size_t>(yy * 100 + xx)]; });
    UpdateMinMax(1);
    const float noise = PlaneNoise(1, 1) + 0.001f;
    LocateStarPoint(1, 38, 62, 33, 57, noise, false, 1);
    EXPECT_NEAR(LocatedPointX, x, 0.1);
    EXPECT_NEAR(LocatedPointY, y, 0.1);
    EXPECT_TRUE(LocatedPointClipped);
    worst = std::max(worst, std::hypot(LocatedPointX - x, LocatedPointY - y));
    const TStarSignal signal = StarSignalAt(1, LocatedPointX, LocatedPointY, noise);
    EXPECT_TRUE(signal.Found);
    EXPECT_TRUE(signal.Clipped);
  }
  std::cout << "saturated marks: largest miss " << worst << " px\n";
}

// A sharp star and a wider one 8 px away in the same mark, the wider one's 3 x 3 sum 60 to
// 90 % of the sharp one's: the sharp star is the brightest and is found; it is not patched
// away so that the wider star would win.
TEST_F(ReferencePointsTest, ASharpStarBesideAWiderOneInTheMarkIsFound) {
  struct Case {
    bool mosaic;
    double fwhm, x, y; // the sharp star
    double wideFwhm;
    double share; // the wider star's 3 x 3 sum against the sharp one's
  };
  const Case cases[] = {
      {false, 1.17, 40.0, 36.0, 3.0, 0.6}, {false, 1.25, 40.0, 36.0, 3.0, 0.75},  {false, 1.33, 40.0, 36.0, 2.5, 0.9},
      {false, 1.0, 40.0, 36.0, 2.5, 0.75}, {false, 1.25, 40.25, 35.75, 3.0, 0.9}, {true, 2.5, 40.25, 36.0, 5.0, 0.75},
      {true, 3.0, 40.0, 36.0, 5.0, 0.9},   {true, 2.0, 41.0, 37.0, 4.0, 0.6},
  };
  const auto sum3x3 = [](int cx, int cy, bool mosaic) {
    double sum = 0;
    for (int y = cy - 1; y <= cy + 1; ++y)
      for (int x = cx - 1; x <= cx + 1; ++x)
        sum += P(1)[static_cast<size_t>(y) * 80 + static_cast<size_t>(x)] -
               300.0 * (mosaic ? MosaicGain[(x & 1) + 2 * (y & 1)] : 1.0f);
    return sum;
  };
  for (const Case &c : cases)
    for (unsigned seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE(::testing::Message() << (c.mosaic ? "mosaic" : "grey") << " FWHM " << c.fwhm << " and " << c.wideFwhm
                                        << " at " << c.share << ", seed " << seed);
      const double wx = c.x - 5.6, wy = c.y + 5.6; // 8 px away
      // The wider star's peak scaled until its 3 x 3 sum is the share of the sharp star's.
      MakeSensorImage(1, 80, 72, {{c.x, c.y, c.fwhm, 3000}}, 300.0f, 0.0f, c.mosaic, seed);
      const double sharp = sum3x3(static_cast<int>(std::lround(c.x)), static_cast<int>(std::lround(c.y)), c.mosaic);
      MakeSensorImage(1, 80, 72, {{wx, wy, c.wideFwhm, 3000}}, 300.0f, 0.0f, c.mosaic, seed);
      const double wide = sum3x3(static_cast<int>(std::lround(wx)), static_cast<int>(std::lround(wy)), c.mosaic);
      MakeSensorImage(1, 80, 72, {{c.x, c.y, c.fwhm, 3000}, {wx, wy, c.wideFwhm, 3000 * c.share * sharp / wide}},
                      300.0f, 5.0f, c.mosaic, seed);
      ShiftQuality = 1000000.0;
      LocateStarPoint(1, 27, 47, 29, 49, -1.0f, c.mosaic, 1);
      const double tolerance = c.mosaic ? 1.0 : 0.1;
      EXPECT_NEAR(LocatedPointX, c.x, tolerance);
      EXPECT_NEAR(LocatedPointY, c.y, tolerance);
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

// ---------------------------------------------------------------- FindBlockShift

namespace {

// A field of stars of random position, width and brightness on a noisy background.
cv::Mat StarField(int w, int h, unsigned seed, int stars = 400) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> ux(0, w), uy(0, h), us(1.2, 3.0), ua(200, 4000);
  std::normal_distribution<float> noise(0.0f, 2.0f);
  cv::Mat m(h, w, CV_32F);
  std::vector<std::array<double, 4>> list;
  for (int i = 0; i < stars; ++i)
    list.push_back({ux(gen), uy(gen), us(gen), ua(gen)});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double v = 300;
      for (const auto &s : list) {
        const double dx = x - s[0], dy = y - s[1];
        const double r2 = (dx * dx + dy * dy) / (s[2] * s[2]);
        if (r2 < 30)
          v += s[3] * std::exp(-r2);
      }
      m.at<float>(y, x) = static_cast<float>(v) + noise(gen);
    }
  return m;
}

// The field moved by (tx, ty): a feature at p of src lies at p + t of the result.
cv::Mat Shifted(const cv::Mat &src, double tx, double ty) {
  cv::Mat out;
  const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, tx, 0, 1, ty);
  cv::warpAffine(src, out, m, src.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
  return out;
}

void ToSlot(int slot, const cv::Mat &m) {
  MakeImage(slot, m.cols, m.rows, 1, [&](int x, int y, int) { return m.at<float>(y, x); });
  UpdateMinMax(slot);
}

} // namespace

TEST_F(ReferencePointsTest, BlockShiftFindsAKnownSubPixelShiftLikePhaseCorrelation) {
  struct Case {
    const char *name;
    double tx, ty;
  };
  const Case cases[] = {{"small", 3.37, -2.71}, {"negative x", -7.5, 5.25}, {"none", 0.0, 0.0}, {"large", 21.2, -18.8}};
  const cv::Mat a = StarField(256, 256, 17);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat b = Shifted(a, c.tx, c.ty);
    ToSlot(1, a);
    ToSlot(2, b);
    ShiftQuality = 1000000.0;
    const TImageRect block{96, 96, 159, 159}; // 64 x 64, centre (127.5, 127.5)
    float ratio = 0;
    TPointF point;
    FindBlockShift(1, 1, 2, 1, block, block, 80, false, ratio, 1.0f, point);
    EXPECT_NEAR(point.X, 127.5 + c.tx, 0.15);
    EXPECT_NEAR(point.Y, 127.5 + c.ty, 0.15);
    EXPECT_EQ(ratio, 1.0f);
    EXPECT_GT(ShiftQuality, 5.0);
    // OpenCV's phase correlation over the same block (B's block at the found integer place).
    const cv::Rect ra(96, 96, 64, 64);
    const int ix = 96 + static_cast<int>(std::floor(c.tx + 0.5)), iy = 96 + static_cast<int>(std::floor(c.ty + 0.5));
    const cv::Point2d pc = cv::phaseCorrelate(a(ra), b(cv::Rect(ix, iy, 64, 64)));
    EXPECT_NEAR(point.X - 127.5, (ix - 96) + pc.x, 0.2);
    EXPECT_NEAR(point.Y - 127.5, (iy - 96) + pc.y, 0.2);
  }
}

TEST_F(ReferencePointsTest, BlockShiftMatchesExposuresOfDifferentLength) {
  const cv::Mat a = StarField(200, 200, 23);
  cv::Mat b = Shifted(a, 4.3, 6.6) * 2.5 + 150.0;
  ToSlot(1, a);
  ToSlot(2, b);
  const TImageRect block{70, 70, 129, 129};
  float ratio = 0;
  TPointF point;
  FindBlockShift(1, 1, 2, 1, block, block, 80, false, ratio, 0.0f, point);
  EXPECT_GT(ratio, 1.5f);
  EXPECT_LT(ratio, 4.0f);
  EXPECT_NEAR(point.X, 99.5 + 4.3, 0.15);
  EXPECT_NEAR(point.Y, 99.5 + 6.6, 0.15);
}

TEST_F(ReferencePointsTest, BlockTooSmallGivesNoPointAndQualityZero) {
  const cv::Mat a = StarField(100, 100, 5);
  ToSlot(1, a);
  ToSlot(2, a);
  struct Case {
    const char *name;
    TImageRect block;
  };
  const Case cases[] = {{"2 x 10", {40, 40, 41, 49}}, {"10 x 2", {40, 40, 49, 41}}, {"outside", {300, 300, 320, 320}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ShiftQuality = 1000000.0;
    float ratio = 0;
    TPointF point{5, 5};
    FindBlockShift(1, 1, 2, 1, c.block, c.block, 80, false, ratio, 1.0f, point);
    EXPECT_EQ(point.X, 0.0f);
    EXPECT_EQ(point.Y, 0.0f);
    EXPECT_EQ(ShiftQuality, 0.0);
  }
}

TEST_F(ReferencePointsTest, BestMatchOnTheOutermostRingIsNotRefined) {
  // A 10 x 10 block searches 15 offsets per axis from ox = (100 + 109 - 10 - 15) div 2 = 92;
  // a shift of -6.8 puts the match at offset 1, on the outer ring: the point stays at the
  // whole offset in both axes, 92 + 1 + 4.5 and 92 + 8 + 4.5.
  const cv::Mat a = StarField(200, 200, 31, 2000);
  ToSlot(1, a);
  ToSlot(2, Shifted(a, -6.8, 0.3));
  const TImageRect block{100, 100, 109, 109};
  float ratio = 0;
  TPointF point;
  FindBlockShift(1, 1, 2, 1, block, block, 80, false, ratio, 1.0f, point);
  EXPECT_EQ(point.X, 97.5f);
  EXPECT_EQ(point.Y, 104.5f);
  // One column further in, both axes are refined.
  ToSlot(2, Shifted(a, -5.8, 0.3));
  FindBlockShift(1, 1, 2, 1, block, block, 80, false, ratio, 1.0f, point);
  EXPECT_NEAR(point.X, 104.5 - 5.8, 0.2);
  EXPECT_NEAR(point.Y, 104.5 + 0.3, 0.2);
}

TEST_F(ReferencePointsTest, BlockShiftOnRawMosaicData) {
  // An RGGB mosaic: the non-green cells darker; the block correlation fills them from
  // the greens before comparing.
  MosaicPatternGuard guard;
  const cv::Mat grey = StarField(200, 200, 41, 800);
  const auto mosaic = [](cv::Mat m) {
    for (int y = 0; y < m.rows; ++y)
      for (int x = 0; x < m.cols; ++x)
        if ((x + y) % 2 == 0)
          m.at<float>(y, x) *= 0.4f;
    return m;
  };
  ToSlot(1, mosaic(grey.clone()));
  ToSlot(2, mosaic(Shifted(grey, 6.0, -4.0)));
  const TImageRect block{70, 70, 129, 129};
  float ratio = 0;
  TPointF point;
  FindBlockShift(1, 1, 2, 1, block, block, 80, true, ratio, 1.0f, point);
  EXPECT_NEAR(point.X, 99.5 + 6.0, 0.35);
  EXPECT_NEAR(point.Y, 99.5 - 4.0, 0.35);
}

// A faint marked star (2,000-3,500 e- in all, under a dark sky) in a light moved by a known
// sub-pixel shift,
// and one cosmic ray of 10,000-17,000 ADU inside the block about 30 px from it, in the
// light or in the reference: the block correlation passes over the hit and places the
// point where it places it on the same frames with that pixel the median of its eight
// neighbours, as passing over a lone hit leaves it (within 0.01 px), and near the truth:
// within 2,000 / flux px (a pixel at 2,000 e-; a hit not passed over throws it 25-50 px).
// (The point on the frames without the hit is no measure of this: on so faint a star one sky
// pixel taking its neighbours' median for its own noise moved the point 0.104 px.) The
// noise alone moves the correlation of so faint a star that far now and then: at 2,000 e-
// its misses spread 0.10 px a side, and of 15,000 such draws 10 missed by 0.50-0.66 px. Two
// kept draws of about 2,000 e- miss by 0.54 and 0.75 px: without their noise by 0.02 px,
// and the lowest of the scores numpy reads off the same two frames (the variance of their
// differences at each whole offset) lies a pixel off the truth's in both axes; scikit-
// image's phase correlation misses them by 0.96 and 1.32 px, its plain cross-correlation by
// 0.66 and 0.50 px.
TEST_F(ReferencePointsTest, ACosmicRayInsideTheBlockDoesNotPullTheCorrelation) {
  constexpr int W = 200, H = 200;
  constexpr double Sky = 60;
  const unsigned base = FreshSeed();
  double largest = 0, worst = 0;
  // Twelve fresh draws, and four kept (seed, hit in the reference): one whose faint star left
  // the scores nearly level across the minimum, where a line of them beside it, its middle
  // not its lowest, threw the point 0.64 px; one whose star's noisy core, above the median
  // around it, lay as a short line and was passed over as a track, leaving the block
  // nothing to match (40 px off); the two the noise moves (above).
  const std::pair<unsigned, bool> kept[] = {
      {706245396u, false}, {3204176130u, true}, {1709429047u, false}, {2820553798u, true}};
  for (unsigned k = 0; k < 16; ++k) {
    const unsigned seed = k < 12 ? base + 101 * k : kept[k - 12].first;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double flux = 2000 + 1500 * u(gen), fwhm = 2.5 + u(gen);
    const double sigma = fwhm / 2.354820045, peak = flux / (2 * 3.14159265358979 * sigma * sigma);
    const double sx = 100 + u(gen) - 0.5, sy = 100 + u(gen) - 0.5;
    const double tx = 6 * u(gen) - 3, ty = 6 * u(gen) - 3;
    const double charge = 10000 + 7000 * u(gen), angle = 6.283185307 * u(gen);
    const int hx = static_cast<int>(std::lround(sx + tx + 30 * std::cos(angle) * 0.95));
    const int hy = static_cast<int>(std::lround(sy + ty + 30 * std::sin(angle) * 0.95));
    const bool inReference = k < 12 ? k % 3 == 2 : kept[k - 12].second;
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", star of " << flux << " e-, FWHM " << fwhm << ", hit of "
                                      << charge << " at (" << hx << ", " << hy << ")"
                                      << (inReference ? " in the reference" : " in the light"));
    const auto frame = [&](double x, double y, unsigned noiseSeed) {
      TSky sky(W, H, Sky);
      AddSensorStar(sky, x, y, fwhm, peak);
      AddSensorStar(sky, x - 21.3, y + 13.8, 3.0, 0.6 * peak);
      std::mt19937 n(noiseSeed);
      std::normal_distribution<double> normal(0.0, 1.0);
      std::vector<float> out(sky.V.size());
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(sky.V[i] + std::sqrt(sky.V[i]) * normal(n) + 5 * normal(n));
      return out;
    };
    const std::vector<float> a = frame(sx, sy, seed + 1), b = frame(sx + tx, sy + ty, seed + 2);
    const auto toSlot = [&](int slot, const std::vector<float> &v) {
      MakeImage(slot, W, H, 1, [&](int x, int y, int) { return v[static_cast<std::size_t>(y * W + x)]; });
      UpdateMinMax(slot);
    };
    const TImageRect block{68, 68, 131, 131}; // 64 x 64 around the star
    // The hit's pixel holds the hit (true) or the median of its eight neighbours (false).
    const auto measure = [&](bool hit) {
      toSlot(1, a);
      toSlot(2, b);
      const int slot = inReference ? 1 : 2;
      const int x = inReference ? hx - static_cast<int>(std::lround(tx)) : hx;
      const int y = inReference ? hy - static_cast<int>(std::lround(ty)) : hy;
      float &pixel = P(slot)[static_cast<std::size_t>(y * W + x)];
      if (hit) {
        pixel += static_cast<float>(charge);
      } else {
        std::array<float, 8> around{};
        std::size_t n = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            if (dx != 0 || dy != 0)
              around[n++] = P(slot)[static_cast<std::size_t>((y + dy) * W + x + dx)];
        std::sort(around.begin(), around.end());
        pixel = 0.5f * (around[3] + around[4]);
      }
      UpdateMinMax(slot);
      float ratio = 0;
      TPointF point;
      FindBlockShift(1, 1, 2, 1, block, block, 80, false, ratio, 1.0f, point);
      return point;
    };
    const TPointF passedOver = measure(false), hit = measure(true);
    const double moved = std::hypot(hit.X - passedOver.X, hit.Y - passedOver.Y);
    largest = std::max(largest, moved);
    EXPECT_LT(moved, 0.01) << "hit passed over (" << passedOver.X << ", " << passedOver.Y << "), with the hit ("
                           << hit.X << ", " << hit.Y << ")";
    // A star this faint leaves the correlation itself tenths of a pixel to the noise.
    const double miss = std::hypot(hit.X - (99.5 + tx), hit.Y - (99.5 + ty));
    worst = std::max(worst, miss);
    EXPECT_LT(miss, 2000 / flux);
  }
  std::cout << "cosmic ray inside the block: the point moved at most " << largest << " px, largest miss " << worst
            << " px\n";
}

TEST_F(ReferencePointsTest, BlockShiftVectorAndPlainPathsAgree) {
  const cv::Mat a = StarField(220, 200, 43);
  ToSlot(1, a);
  ToSlot(2, Shifted(a, -3.3, 2.45));
  // Data holes in both images: the validity mask must agree too.
  for (int i = 0; i < 40; ++i) {
    P(1)[static_cast<size_t>(90 + i) * 220 + 100] = NoData;
    P(2)[static_cast<size_t>(85 + i) * 220 + 97 + i % 5] = NoData;
  }
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "grey");
    const TImageRect block{80, 70, 140, 132}; // odd width: a tail in every row
    const auto run = [&](bool plain) {
      ForcePlainPaths(plain);
      ShiftQuality = 1000000.0;
      float ratio = 0;
      TPointF point;
      // A range below the plain path's cap, so both search the same offsets; a given
      // ratio, because the quantile levels of the estimate follow their own vector rule.
      FindBlockShift(1, 1, 2, 1, block, block, 60, raw, ratio, 1.3f, point);
      return std::array<double, 4>{point.X, point.Y, ratio, ShiftQuality};
    };
    const auto plain = run(true);
    const auto vector = run(false);
    EXPECT_EQ(plain, vector);
  }
}

TEST_F(ReferencePointsTest, BlockShiftGivesTheSameBitsOnAnyNumberOfWorkers) {
  const cv::Mat a = StarField(200, 200, 47);
  ToSlot(1, a);
  ToSlot(2, Shifted(a, 9.7, -12.2));
  const auto run = [&](int workers) {
    SetParallelWorkerCount(workers);
    ShiftQuality = 1000000.0;
    float ratio = 0;
    TPointF point;
    FindBlockShift(1, 1, 2, 1, {70, 70, 129, 129}, {70, 70, 129, 129}, 80, false, ratio, 0.0f, point);
    return std::array<double, 4>{point.X, point.Y, ratio, ShiftQuality};
  };
  const auto one = run(1);
  EXPECT_EQ(run(2), one);
  EXPECT_EQ(run(8), one);
  SetParallelWorkerCount(0);
}

TEST(BlockDiffRowTwins, SameSumsForEveryWidthAndValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> b(64), blk(64);
  for (int i = 0; i < 64; ++i) {
    b[static_cast<size_t>(i)] = 100.0f + 37.0f * static_cast<float>((i * 7) % 11);
    blk[static_cast<size_t>(i)] = 90.0f + 13.0f * static_cast<float>((i * 5) % 13);
  }
  b[3] = NoData;
  blk[6] = NoData;
  b[9] = nan;
  blk[12] = 0.0f;
  b[13] = 3.4e38f;
  blk[14] = -1e9f;         // exactly the limit: not valid
  for (int start : {0, 1}) // aligned and unaligned rows
    for (int width : {0, 1, 3, 4, 5, 11, 31, 63}) {
      SCOPED_TRACE(::testing::Message() << "start " << start << " width " << width);
      TBlockLaneSums plain, vector;
      BlockDiffRowPlain(b.data() + start, blk.data() + start, width, plain);
      BlockDiffRowSse(b.data() + start, blk.data() + start, width, vector);
      EXPECT_EQ(std::memcmp(&plain, &vector, sizeof plain), 0);
    }
}

// ---------------------------------------------------------------- FindAlignmentPoints

namespace {

struct MarkSpec {
  bool shape1 = false, point1 = false, shape2 = false, point2 = false;
  TImageRect s1, s2;
  int p1x = 0, p1y = 0, p2x = 0, p2y = 0;
};

void SetMarks(int slot, const MarkSpec &m) {
  SlotHasWindow[static_cast<size_t>(slot)] = true;
  TSlotMarks &marks = SlotMarks[static_cast<size_t>(slot)];
  marks = TSlotMarks{};
  marks.Shape1Visible = m.shape1;
  marks.Point1Visible = m.point1;
  marks.Shape2Visible = m.shape2;
  marks.Point2Visible = m.point2;
  marks.Shape1 = m.s1;
  marks.Shape2 = m.s2;
  marks.Point1X = m.p1x;
  marks.Point1Y = m.p1y;
  marks.Point2X = m.p2x;
  marks.Point2Y = m.p2y;
}

struct ShiftMethodGuard {
  int saved = ShiftMethodChoice;
  explicit ShiftMethodGuard(int method) { ShiftMethodChoice = method; }
  ~ShiftMethodGuard() { ShiftMethodChoice = saved; }
};

} // namespace

TEST_F(ReferencePointsTest, AlignmentPointsFromStarRectanglesAndCrosses) {
  const ShiftMethodGuard method(0);
  // A: stars at (40.5, 30.5) and (120.5, 90.5) (pixel centres 40, 30 and 120, 90); B: the
  // same stars moved by (+5.25, -3.5).
  MakeStarImage(1, 160, 120, {{40.5, 30.5, 2.0}, {120.5, 90.5, 2.0}}, 100.0f, 2.0f);
  MakeStarImage(2, 160, 120, {{45.75, 27.0, 2.0}, {125.75, 87.0, 2.0}}, 100.0f, 2.0f);
  struct Case {
    const char *name;
    MarkSpec a, b;
    int count;
  };
  const TImageRect a1{30, 20, 50, 40}, a2{110, 80, 130, 100}, b1{35, 17, 55, 37}, b2{115, 77, 135, 97};
  const Case cases[] = {
      {"two rectangles each", {true, false, true, false, a1, a2}, {true, false, true, false, b1, b2}, 2},
      {"two rectangles in A, one in B", {true, false, true, false, a1, a2}, {true, false, false, false, b1, {}}, 1},
      {"no mark in A", {}, {true, false, false, false, b1, {}}, 0},
      {"no mark in B", {true, false, false, false, a1, {}}, {}, 0},
      {"crosses",
       {false, true, false, true, {}, {}, 40, 30, 120, 90},
       {false, true, false, true, {}, {}, 45, 27, 125, 87},
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetMarks(1, c.a);
    SetMarks(2, c.b);
    TAlignmentPoints points;
    FindAlignmentPoints(1, 2, false, 0.0f, points);
    EXPECT_EQ(points.Count, c.count);
    if (c.count >= 1) {
      EXPECT_NEAR(points.P1A.X, 40.0, 0.1);
      EXPECT_NEAR(points.P1A.Y, 30.0, 0.1);
      const double tol = c.a.point1 ? 0.5 : 0.1; // crosses sit on whole pixels
      EXPECT_NEAR(points.P1B.X, 45.25, tol);
      EXPECT_NEAR(points.P1B.Y, 26.5, tol);
    }
    if (c.count == 2) {
      EXPECT_NEAR(points.P2A.X, 120.0, 0.1);
      EXPECT_NEAR(points.P2B.X - points.P2A.X, 5.25, c.a.point1 ? 0.5 : 0.1);
    }
    if (c.count == 0) {
      EXPECT_EQ(points.P2A.X, 100.0f);
      EXPECT_EQ(points.P2B.Y, 100.0f);
    }
  }
}

TEST_F(ReferencePointsTest, AlignmentPointsOfBByBlockCorrelation) {
  const ShiftMethodGuard method(1);
  const cv::Mat a = StarField(200, 160, 53);
  ToSlot(1, a);
  ToSlot(2, Shifted(a, 7.4, -5.2));
  // A's rectangle is taken as it stands (its centre); B's is searched by correlation.
  SetMarks(1, {true, false, false, false, {60, 50, 119, 109}, {}});
  SetMarks(2, {true, false, false, false, {60, 50, 119, 109}, {}});
  TAlignmentPoints points;
  FindAlignmentPoints(1, 2, false, 0.0f, points);
  EXPECT_EQ(points.Count, 1);
  EXPECT_FLOAT_EQ(points.P1A.X, 89.5f);
  EXPECT_FLOAT_EQ(points.P1A.Y, 79.5f);
  EXPECT_NEAR(points.P1B.X, 89.5 + 7.4, 0.15);
  EXPECT_NEAR(points.P1B.Y, 79.5 - 5.2, 0.15);
}

TEST_F(ReferencePointsTest, AlignmentPointsLeaveQualityToB) {
  const ShiftMethodGuard method(0);
  // A's rectangle holds only noise (poor quality), B's point is a cross: the quality stays.
  MakeImage(1, 80, 60, 1, [](int, int, int) { return 0.0f; });
  AddBackground(1, 100.0f, 2.0f);
  MakeStarImage(2, 80, 60, {{40.5, 30.5, 2.0}}, 100.0f, 2.0f);
  SetMarks(1, {true, false, false, false, {20, 20, 40, 40}, {}});
  SetMarks(2, {false, true, false, false, {}, {}, 40, 30});
  TAlignmentPoints points;
  FindAlignmentPoints(1, 2, false, 0.0f, points);
  EXPECT_EQ(points.Count, 1);
  EXPECT_EQ(ShiftQuality, 1000000.0);
  // Without both windows nothing is looked at.
  SlotHasWindow[2] = false;
  FindAlignmentPoints(1, 2, false, 0.0f, points);
  EXPECT_EQ(points.Count, 0);
}

// ---------------------------------------------------------------- Predicted position errors

// The registration judges a light by the expected error of its points (StarSignalAt's
// PositionError, rms of both axes). Measured here against the real spread of the point the
// centroid road finds (LocateStarPoint with the profile fit) over many noise draws of the
// nights' stars: a Gaussian of sigma 1.7 px (FWHM 4.0) on a sky of 540 e- with photon and
// read noise (8 e-), peaks 10 to 200 times the sky's noise, the centre anywhere in its pixel.
// Measured (200 draws each, real spread against predicted, px): 10x 0.130 / 0.116 (1.12),
// 15x 0.094 / 0.077 (1.21), 20x 0.075 / 0.057 (1.32), 30x 0.047 / 0.038 (1.24), 40x 0.042 /
// 0.028 (1.47), 200x 0.014 / 0.006 (2.38). The prediction is never pessimistic: it counts the
// sky's noise only, and the star's own photon noise (which grows with its brightness) widens
// the real spread beyond it. A faint point is placed no better than its prediction says, so a
// light its error leaves out at the limit is no good light lost to a pessimistic figure.
TEST_F(ReferencePointsTest, PredictedPositionErrorsMatchTheSpreadOfTheFoundPoints) {
  constexpr double Sky = 540, Read = 8, Sigma = 1.7;
#if defined(__SANITIZE_ADDRESS__)
  constexpr int Draws = 60; // the memory checks, in a quarter of the time
#else
  constexpr int Draws = 200;
#endif
  const double skyNoise = std::sqrt(Sky + Read * Read);
  for (const double times : {10.0, 15.0, 20.0, 30.0, 40.0, 200.0}) {
    SCOPED_TRACE(times);
    const double peak = times * skyNoise;
    std::mt19937 gen(static_cast<unsigned>(1000 + times));
    std::uniform_real_distribution<double> place(0, 1);
    std::normal_distribution<double> normal(0, 1);
    double sx = 0, sy = 0, sxx = 0, syy = 0, predicted = 0;
    int found = 0;
    for (int draw = 0; draw < Draws; ++draw) {
      const double x = 40 + place(gen), y = 40 + place(gen);
      MakeImage(1, 80, 80, 1, [&](int i, int j, int) {
        const double star = peak * std::exp(-((i - x) * (i - x) + (j - y) * (j - y)) / (2 * Sigma * Sigma));
        return static_cast<float>(Sky + star + std::sqrt(Sky + star + Read * Read) * normal(gen));
      });
      UpdateMinMax(1);
      const float noise = PlaneNoise(1, 1) + 0.001f;
      LocateStarPoint(1, 30, 50, 30, 50, noise, false, 2);
      const TStarSignal signal = StarSignalAt(1, LocatedPointX, LocatedPointY, noise);
      if (!signal.Found)
        continue;
      const double ex = LocatedPointX - x, ey = LocatedPointY - y;
      sx += ex;
      sy += ey;
      sxx += ex * ex;
      syy += ey * ey;
      predicted += signal.PositionError;
      ++found;
    }
    ASSERT_GT(found, Draws * 9 / 10);
    const double n = found;
    const double real = std::sqrt(sxx / n - (sx / n) * (sx / n) + syy / n - (sy / n) * (sy / n));
    predicted /= n;
    std::printf("peak %5.0fx noise: real spread %.4f px, predicted %.4f px, ratio %.2f (bias %+.4f %+.4f)\n", times,
                real, predicted, real / predicted, sx / n, sy / n);
    EXPECT_GT(real, 0.9 * predicted);
    if (times <= 40) {
      EXPECT_LT(real, 1.7 * predicted) << "a faint star's error is far beyond its prediction";
    }
  }
}

// A faint marked star of a raw RGGB mosaic whose colours are not balanced (red 0.45, blue 0.7
// of green), the frame taken as grey: the profile fit places it as it places the same star in
// grey, not where the brighter colours' sky around it draws the fit (the reference's faint mark
// 19x the noise was placed 1.9 px beside its star, every light's on it, and the lights were
// left out although their stars stood where they were).
TEST_F(ReferencePointsTest, AFaintStarOfAnUnbalancedMosaicIsPlacedAsInGrey) {
  constexpr int W = 96, H = 96, Draws = 24;
  constexpr double Fwhm = 4.0;
  const double gains[2][2] = {{0.45, 1.0}, {1.0, 0.7}};
  const unsigned base = FreshSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << base);
  for (const double sky : {300.0, 1000.0, 3000.0})
    for (const double height : {12.0, 20.0, 40.0}) {
      SCOPED_TRACE(::testing::Message() << "sky " << sky << ", " << height << "x the noise");
      double mosaicWorst = 0, greyWorst = 0, mosaicSum = 0, greySum = 0;
      for (unsigned k = 0; k < Draws; ++k) {
        std::mt19937 gen(base + 101 * k + static_cast<unsigned>(sky + 7 * height));
        std::uniform_real_distribution<double> frac(-0.5, 0.5);
        const double sx = 48 + frac(gen), sy = 48 + frac(gen);
        TSky star(W, H, 0);
        AddSensorStar(star, sx, sy, Fwhm, height * std::sqrt(sky + 64));
        std::normal_distribution<double> normal(0.0, 1.0);
        std::vector<float> mosaic(star.V.size()), grey(star.V.size());
        for (int y = 0; y < H; ++y)
          for (int x = 0; x < W; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * W + x);
            const double m = (sky + star.V[i]) * gains[y & 1][x & 1], e = sky + star.V[i];
            mosaic[i] = static_cast<float>(m + std::sqrt(m) * normal(gen) + 8 * normal(gen));
            grey[i] = static_cast<float>(e + std::sqrt(e) * normal(gen) + 8 * normal(gen));
          }
        const auto miss = [&](const std::vector<float> &pixels) {
          MakeImage(1, W, H, 1, [&](int x, int y, int) { return pixels[static_cast<std::size_t>(y * W + x)]; });
          UpdateMinMax(1);
          ShiftQuality = 1000000.0;
          LocateStarPoint(1, 36, 60, 36, 60, SkyNoise(1, 1) + 0.001f, false, 1);
          return std::hypot(LocatedPointX - sx, LocatedPointY - sy);
        };
        const double m = miss(mosaic), g = miss(grey);
        mosaicWorst = std::max(mosaicWorst, m);
        greyWorst = std::max(greyWorst, g);
        mosaicSum += m;
        greySum += g;
      }
      std::cout << "sky " << sky << ", " << height << "x: mean miss " << mosaicSum / Draws << " px on the mosaic, "
                << greySum / Draws << " in grey; worst " << mosaicWorst << ", " << greyWorst << "\n";
      // The mosaic's fainter colours leave its star fewer counts than the grey one's: it
      // scatters more, but is not thrown a pixel or more off.
      EXPECT_LE(mosaicWorst, std::max(3 * greyWorst, 0.8));
    }
}
