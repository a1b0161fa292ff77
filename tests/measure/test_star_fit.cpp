// The star-profile fit on stars of known centre, width and brightness, on the boxes that
// hold no star, and the measurement around it.
#include "core/NoData.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/SyntheticStar.h"
#include "display/StarBox.h"
#include "formats/LoadSave.h"
#include "measure/BloomColumn.h"
#include "measure/HitsAndTrails.h"
#include "measure/ReferencePoints.h"
#include "measure/StarFit.h"
#include "support/sensor_frames.h"
#include "support/slot_images.h"
#include "support/fresh_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

using namespace quenlith;
using quenlith::testing_support::AddSensorStar;
using quenlith::testing_support::CalibratedFrame;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::TSky;

namespace {

using testing_support::FreshSeed;

constexpr double Pi = 3.14159265358979323846;
// FWHM of the profile exp(-(r/s)^2): 2 sqrt(ln 2) s.
double FwhmOfWidth(double s) {
  return 2.0 * std::sqrt(std::log(2.0)) * s;
}

struct Star {
  double X = 15, Y = 15, A = 5000, SA = 2.5, SB = 2.5, Theta = 0;
};

// B + A exp(-(u/sA)^2 - (v/sB)^2) at pixel centres, with Gaussian noise of a fixed seed.
std::function<float(int, int)> StarField(const std::vector<Star> &stars, double background, double noise,
                                         unsigned seed = 7) {
  auto gen = std::make_shared<std::mt19937>(seed);
  auto dist = std::make_shared<std::normal_distribution<double>>(0.0, 1.0);
  return [=](int x, int y) {
    double v = background + noise * (*dist)(*gen);
    for (const Star &s : stars) {
      const double dx = x - s.X, dy = y - s.Y;
      const double u = dx * std::cos(s.Theta) + dy * std::sin(s.Theta);
      const double w = dy * std::cos(s.Theta) - dx * std::sin(s.Theta);
      v += s.A * std::exp(-(u / s.SA) * (u / s.SA) - (w / s.SB) * (w / s.SB));
    }
    return static_cast<float>(v);
  };
}

// A one-plane box from f over box coordinates; its saturation as if the box were the image.
TLockedpart BoxOf(const std::function<float(int, int)> &f, int displaySize = 32) {
  TLockedpart box;
  box.PlaneCount = 1;
  box.DisplaySize = displaySize;
  for (int y = 0; y < StarBoxSize; ++y)
    for (int x = 0; x < StarBoxSize; ++x)
      box.At(1, x, y) = f(x, y);
  box.Pixels[1].fill(NoData);
  box.Pixels[2].fill(NoData);
  StarBoxMinMax(box);
  box.PlaneSaturation[1] = box.PlaneMax[1] - 0.005f * (box.PlaneMax[1] - box.PlaneMin[1]);
  return box;
}

class StarFitTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    PsfBackgroundOffset = 0;
    PsfOverexposureOffset = 0;
    StarViewDoubled = false;
  }
  void TearDown() override { ResetAllSlots(); }
};

TEST_F(StarFitTest, KnownStarsComeBackWithTheirCentreWidthAndFlux) {
  struct Case {
    const char *name;
    Star star;
    double background, noise;
    // The flux counts the pixels the region growing took, down to 3 noise above the
    // background: a faint star loses more of its wings.
    double fluxShare;
  };
  const Case cases[] = {
      {"round, no noise", {15.3, 14.6, 5000, 2.5, 2.5, 0}, 1000, 0, 0.95},
      {"round, noisy", {16.2, 15.7, 4000, 2.0, 2.0, 0}, 1000, 20, 0.9},
      {"narrow", {15.5, 15.5, 3000, 1.2, 1.2, 0}, 200, 5, 0.9},
      {"wide", {14.8, 15.1, 2000, 5.0, 5.0, 0}, 500, 10, 0.9},
      {"faint", {15.0, 15.4, 300, 2.2, 2.2, 0}, 1000, 15, 0.8},
  };
  for (const Case &c : cases)
    for (bool quick : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (quick ? " quick" : " full"));
      TLockedpart box = BoxOf(StarField({c.star}, c.background, c.noise));
      FitStarProfile(1, box, quick, false);
      EXPECT_TRUE(box.Changed);
      EXPECT_NEAR(box.CentroidX, c.star.X, 0.1);
      EXPECT_NEAR(box.CentroidY, c.star.Y, 0.1);
      const double fwhm = FwhmOfWidth(c.star.SA);
      EXPECT_NEAR(box.FwhmA, fwhm, 0.05 * fwhm);
      EXPECT_NEAR(box.FwhmB, fwhm, 0.05 * fwhm);
      EXPECT_GE(box.FwhmA, box.FwhmB);
      EXPECT_NEAR(box.FwhmA, 2.35482 * box.SigmaA, 1e-3);
      EXPECT_NEAR(box.Amplitude, c.star.A, 0.05 * c.star.A + 3 * c.noise);
      EXPECT_NEAR(box.Background, c.background, 0.01 * c.star.A + 3 * c.noise);
      EXPECT_GT(box.FitAux, 1.5f);
      if (quick) {
        EXPECT_EQ(box.Flux, 0.0f);
      } else {
        const double flux = Pi * c.star.A * c.star.SA * c.star.SB;
        EXPECT_GT(box.Flux, c.fluxShare * flux);
        EXPECT_LT(box.Flux, 1.02 * flux + 100 * c.noise);
      }
    }
}

TEST_F(StarFitTest, ElongatedStarGivesTheMajorAxisFirstWithItsAngle) {
  for (double theta : {0.4, 1.2, 2.3, -0.6}) {
    SCOPED_TRACE(theta);
    const Star star{15.4, 15.2, 5000, 3.2, 1.8, theta};
    TLockedpart box = BoxOf(StarField({star}, 1000, 10));
    FitStarProfile(1, box, false, false);
    EXPECT_NEAR(box.FwhmA, FwhmOfWidth(3.2), 0.06 * FwhmOfWidth(3.2));
    EXPECT_NEAR(box.FwhmB, FwhmOfWidth(1.8), 0.06 * FwhmOfWidth(1.8));
    EXPECT_GE(box.SigmaA, box.SigmaB);
    // The axis has no sign: compare modulo pi.
    const double d = std::remainder(box.Angle - theta, Pi);
    EXPECT_NEAR(d, 0.0, 0.08);
    EXPECT_NEAR(box.CentroidX, star.X, 0.1);
    EXPECT_NEAR(box.CentroidY, star.Y, 0.1);
  }
}

TEST_F(StarFitTest, SaturatedCoreIsMarkedLeftOutOfTheErrorAndCountedWithTheModel) {
  const Star star{15.5, 15.3, 20000, 2.6, 2.6, 0};
  const auto field = StarField({star}, 1000, 10);
  const float clip = 12000; // the core above 55 % of the peak is clipped
  TLockedpart box = BoxOf([&](int x, int y) { return std::min(field(x, y), clip); });
  FitStarProfile(1, box, false, false);
  int saturated = 0;
  for (int y = 0; y < StarBoxSize; ++y)
    for (int x = 0; x < StarBoxSize; ++x)
      if (FitMarks[static_cast<size_t>(y * StarBoxSize + x)] == FitMarkSaturated) {
        ++saturated;
        EXPECT_GE(box.At(1, x, y), 0.95f * clip);
      }
  EXPECT_GT(saturated, 4);
  EXPECT_NEAR(box.CentroidX, star.X, 0.1);
  EXPECT_NEAR(box.CentroidY, star.Y, 0.1);
  EXPECT_NEAR(box.FwhmA, FwhmOfWidth(star.SA), 0.06 * FwhmOfWidth(star.SA));
  EXPECT_NEAR(box.Amplitude, star.A, 0.1 * star.A);
  const double flux = Pi * star.A * star.SA * star.SB;
  EXPECT_NEAR(box.Flux, flux, 0.1 * flux);
}

TEST_F(StarFitTest, BrighterNeighbourAtTheBoxEdgeStaysOutOfTheFit) {
  const Star star{15.2, 15.6, 3000, 2.2, 2.2, 0};
  const Star neighbour{27.0, 16.0, 9000, 2.0, 2.0, 0};
  TLockedpart box = BoxOf(StarField({star, neighbour}, 1000, 10), 16);
  FitStarProfile(1, box, false, false);
  EXPECT_NEAR(box.CentroidX, star.X, 0.1);
  EXPECT_NEAR(box.CentroidY, star.Y, 0.1);
  EXPECT_NEAR(box.FwhmA, FwhmOfWidth(star.SA), 0.06 * FwhmOfWidth(star.SA));
  for (int y = 13; y <= 19; ++y)
    for (int x = 25; x <= 29; ++x)
      EXPECT_EQ(FitMarks[static_cast<size_t>(y * StarBoxSize + x)], FitMarkUnused) << x << "," << y;
}

TEST_F(StarFitTest, DisplaySizeLimitsThePeakSearchToTheCentre) {
  const Star centre{15.0, 15.0, 2000, 2.0, 2.0, 0};
  const Star corner{4.0, 5.0, 8000, 2.0, 2.0, 0};
  TLockedpart wide = BoxOf(StarField({centre, corner}, 500, 5), 32);
  FitStarProfile(1, wide, false, false);
  EXPECT_NEAR(wide.CentroidX, corner.X, 0.15);
  EXPECT_NEAR(wide.CentroidY, corner.Y, 0.15);
  TLockedpart central = BoxOf(StarField({centre, corner}, 500, 5), 16);
  FitStarProfile(1, central, false, false);
  EXPECT_NEAR(central.CentroidX, centre.X, 0.1);
  EXPECT_NEAR(central.CentroidY, centre.Y, 0.1);
}

TEST_F(StarFitTest, BoxesWithoutAStarGiveNoFitAndNoCrash) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto star = StarField({Star{}}, 1000, 10);
  struct Case {
    const char *name;
    std::function<float(int, int)> f;
    bool backgroundSet;
  };
  const Case cases[] = {
      {"flat", [](int, int) { return 1234.0f; }, true},
      {"all no-data", [](int, int) { return NoData; }, false},
      {"all NaN", [nan](int, int) { return nan; }, false},
      {"five frame pixels",
       [&](int x, int y) {
         if (x >= 8 && x < 24 && y >= 8 && y < 24)
           return star(x, y);
         return y == 0 && x < 5 ? 1000.0f : NoData;
       },
       false},
      {"peak of 1e10", [](int x, int y) { return x == 15 && y == 15 ? 1e10f : 100.0f + (x * 7 + y * 3) % 5; }, true},
      {"infinite peak",
       [](int x, int y) {
         return x == 15 && y == 15 ? std::numeric_limits<float>::infinity() : 100.0f + (x * 7 + y * 3) % 5;
       },
       true},
      {"NaN core", [&](int x, int y) { return std::abs(x - 15) < 3 && std::abs(y - 15) < 3 ? nan : 100.0f; }, true},
  };
  for (const Case &c : cases)
    for (bool quick : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (quick ? " quick" : " full"));
      TLockedpart box = BoxOf(c.f);
      FitStarProfile(1, box, quick, true);
      EXPECT_EQ(box.FwhmA, 0.0f);
      EXPECT_EQ(box.FwhmB, 0.0f);
      EXPECT_EQ(box.Flux, 0.0f);
      EXPECT_TRUE(box.Changed);
      if (!c.backgroundSet) {
        EXPECT_EQ(box.CentroidX, 15.0f);
        EXPECT_EQ(box.CentroidY, 15.0f);
      }
    }
  TLockedpart flat = BoxOf(cases[0].f);
  FitStarProfile(1, flat, false, false);
  EXPECT_EQ(flat.Background, 1234.0f);
}

TEST_F(StarFitTest, PlaneBeyondTheBoxFallsBackToPlaneOne) {
  TLockedpart box = BoxOf(StarField({Star{15.5, 15.5, 3000, 2.0, 2.0, 0}}, 100, 2));
  FitStarProfile(3, box, false, false);
  EXPECT_NEAR(box.CentroidX, 15.5, 0.1);
}

TEST_F(StarFitTest, MeasureStarCentresTheBoxAndChoosesTheView) {
  struct Case {
    const char *name;
    double x, y, s;
    bool quick;
    int displaySize;
  };
  const Case cases[] = {
      {"narrow full", 40.3, 37.8, 2.0, false, 16},
      {"narrow quick", 40.3, 37.8, 2.0, true, 16},
      {"wide full", 38.6, 41.2, 5.0, false, 32},
      {"wide quick", 38.6, 41.2, 5.0, true, 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto field = StarField({Star{c.x, c.y, 3000, c.s, c.s, 0}}, 800, 8);
    MakeImage(1, 80, 80, 1, [&](int x, int y, int) { return field(x, y); });
    UpdateMinMax(1);
    TLockedpart box;
    // The cursor a few pixels off the star.
    ASSERT_TRUE(MeasureStar(1, 43, 35, 0, box, c.quick, true, false));
    EXPECT_TRUE(box.Measured);
    EXPECT_EQ(box.DisplaySize, c.displaySize);
    EXPECT_NEAR(box.BoxX + box.CentroidX, c.x, 0.1);
    EXPECT_NEAR(box.BoxY + box.CentroidY, c.y, 0.1);
    EXPECT_NEAR(box.BoxX + 15, std::nearbyint(c.x), 1.0);
    EXPECT_NEAR(box.FwhmA, FwhmOfWidth(c.s), 0.05 * FwhmOfWidth(c.s));
  }
  TLockedpart box;
  ASSERT_TRUE(MeasureStar(1, 43, 35, 0, box, false, false, false));
  EXPECT_TRUE(box.Measured);
  EXPECT_EQ(box.FwhmA, 0.0f);
  EXPECT_FALSE(MeasureStar(5, 43, 35, 0, box, false, true, false)); // unused slot
}

TEST_F(StarFitTest, SyntheticStarOfTheProgramIsFoundAtItsPosition) {
  MakeImage(1, 64, 64, 1, [](int, int, int) { return 0.0f; });
  AddSyntheticStar(1, 30.3, 33.7, 2.5);
  for (float &v : SlotImage[1].Planes[1])
    v += 500.0f;
  UpdateMinMax(1);
  TLockedpart box;
  ASSERT_TRUE(MeasureStar(1, 30, 33, 0, box, false, true, false));
  // The synthetic star integrates pixel (i, j) over [i, i + 1) x [j, j + 1) relative to
  // its position, so in pixel-centre coordinates it lies half a pixel up and left.
  EXPECT_NEAR(box.BoxX + box.CentroidX, 29.8, 0.1);
  EXPECT_NEAR(box.BoxY + box.CentroidY, 33.2, 0.1);
  EXPECT_NEAR(box.FwhmA, FwhmOfWidth(2.5), 0.05 * FwhmOfWidth(2.5));
}

// The signal of a star: its flux against a known truth, and errors that say how far the
// registration's quick fit really misses the centre over many noise seeds.
TEST_F(StarFitTest, StarSignalPredictsHowPreciselyTheCentreIsPlaced) {
  struct Case {
    const char *name;
    double amplitude, sigma, noise;
  };
  const Case cases[] = {
      {"bright", 1600, 1.6, 8},    {"half flux", 800, 1.6, 8},    {"faint", 240, 1.6, 13.9},
      {"fainter", 160, 1.6, 13.9}, {"wide, faint", 300, 2.6, 10}, {"sharp, faint", 150, 1.1, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const double s = c.sigma * std::sqrt(2.0); // exp(-(r/s)^2)
    double sum2 = 0, predicted = 0, fluxes = 0, widths = 0;
    int count = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
      const double x = 40 + 0.37 * (seed % 5), y = 38 + 0.23 * (seed % 7);
      const auto field = StarField({Star{x, y, c.amplitude, s, s, 0}}, 400, c.noise, seed);
      MakeImage(1, 80, 80, 1, [&](int xx, int yy, int) { return field(xx, yy); });
      UpdateMinMax(1);
      TLockedpart box;
      ASSERT_TRUE(MeasureStar(1, 40, 38, -1, box, true, true, false));
      const TStarSignal signal = MeasureStarSignal(1, box.BoxX + box.CentroidX, box.BoxY + box.CentroidY);
      ASSERT_TRUE(signal.Found);
      EXPECT_FALSE(signal.Clipped);
      EXPECT_NEAR(signal.Noise, c.noise, 0.2 * c.noise);
      const double ex = box.BoxX + box.CentroidX - x, ey = box.BoxY + box.CentroidY - y;
      sum2 += ex * ex + ey * ey;
      predicted += signal.PositionError;
      fluxes += signal.Flux;
      widths += signal.Fwhm;
      ++count;
    }
    const double rms = std::sqrt(sum2 / count);
    predicted /= count;
    // The expected error is that of a fit limited by the noise: the quick fit comes close.
    EXPECT_GT(rms, 0.5 * predicted);
    EXPECT_LT(rms, 2.0 * predicted) << "rms " << rms << ", predicted " << predicted;
    EXPECT_NEAR(fluxes / count, 2 * Pi * c.amplitude * c.sigma * c.sigma,
                0.1 * 2 * Pi * c.amplitude * c.sigma * c.sigma);
    EXPECT_NEAR(widths / count, 2.35482 * c.sigma, 0.1 * 2.35482 * c.sigma);
  }
}

TEST_F(StarFitTest, StarSignalOfNothingClippedOrOutside) {
  // Noise alone: no star.
  const auto empty = StarField({}, 400, 8, 3);
  MakeImage(1, 80, 80, 1, [&](int x, int y, int) { return empty(x, y); });
  UpdateMinMax(1);
  EXPECT_FALSE(MeasureStarSignal(1, 40, 40).Found);
  // A star whose top the camera clipped.
  const auto bright = StarField({Star{40.2, 39.7, 20000, 3.5, 3.5, 0}}, 400, 8, 3);
  MakeImage(1, 80, 80, 1, [&](int x, int y, int) { return std::min(bright(x, y), 12000.0f); });
  UpdateMinMax(1);
  const TStarSignal clipped = MeasureStarSignal(1, 40, 40);
  EXPECT_TRUE(clipped.Found);
  EXPECT_TRUE(clipped.Clipped);
  // Points outside the image, not a number, an unused slot.
  EXPECT_NO_FATAL_FAILURE(MeasureStarSignal(1, -500, 1e9f));
  EXPECT_FALSE(MeasureStarSignal(1, std::nanf(""), 3).Found);
  EXPECT_FALSE(MeasureStarSignal(7, 40, 40).Found);
}

// The noise of neighbour differences against the known noise of the frame, and the errors
// of a star against their closed forms.
TEST_F(StarFitTest, StarNoiseAndErrorsComeFromOneFormula) {
  std::mt19937 gen(11);
  std::normal_distribution<float> normal(0.0f, 7.0f);
  std::vector<float> differences;
  float previous = 500.0f + normal(gen);
  for (int i = 0; i < 20000; ++i) {
    // A slope of 0.05 per pixel: the differences do not take it for noise.
    const float v = 500.0f + 0.05f * static_cast<float>(i % 100) + normal(gen);
    differences.push_back(std::fabs(v - previous));
    previous = v;
  }
  EXPECT_NEAR(NeighbourDifferenceNoise(differences), 7.0, 0.2);
  std::vector<float> none;
  EXPECT_EQ(NeighbourDifferenceNoise(none), 0.0);
  // A round star of standard deviation 1.5 px and flux 10000 over noise 10: the centre per
  // axis sqrt(8 pi) 2.25 10 / 10000, both axes together sqrt 2 times that.
  EXPECT_NEAR(StarPositionError(1.5, 1.5, 10000, 10), std::sqrt(2.0) * std::sqrt(8 * Pi) * 2.25 * 10 / 10000, 1e-12);
  EXPECT_NEAR(StarFluxError(1.5, 1.5, 10), std::sqrt(4 * Pi * 2.25) * 10, 1e-9);
}

// Saturated stars of a calibrated frame (dark subtracted, divided by a flat of 0.5-1 %
// spread, so that their top is not exactly flat) clipped 1.5 to 30 times: recognised as
// clipped and placed by their wings within 0.1 px of the truth.
TEST_F(StarFitTest, ClippedStarsOnCalibratedDataAreRecognisedAndPlacedByTheirWings) {
  constexpr double FullWell = 60000, Sky = 900;
  const double overs[] = {1.5, 3, 10, 30}; // the star's peak over full well
  const double widths[] = {2.5, 3.5, 5.0};
  const double spreads[] = {0.005, 0.01};
  std::mt19937 place(5);
  std::uniform_real_distribution<double> frac(0.0, 1.0);
  double worst = 0, worstPlain = 0;
  for (double over : overs)
    for (double fwhm : widths)
      for (double spread : spreads)
        for (unsigned seed = 1; seed <= 3; ++seed) {
          const double x = 40 + frac(place) - 0.5, y = 38 + frac(place) - 0.5;
          SCOPED_TRACE(::testing::Message() << "peak " << over << "x full well, FWHM " << fwhm << ", flat " << spread
                                            << ", star at (" << x << ", " << y << "), seed " << seed);
          TSky sky(80, 80, Sky);
          AddSensorStar(sky, x, y, fwhm, over * FullWell);
          const std::vector<float> frame = CalibratedFrame(sky, FullWell, spread, 10, seed);
          MakeImage(1, 80, 80, 1, [&](int xx, int yy, int) { return frame[static_cast<size_t>(yy * 80 + xx)]; });
          UpdateMinMax(1);
          TLockedpart plain;
          ASSERT_TRUE(MeasureStar(1, 40, 38, -1, plain, true, true, false, 16));
          TLockedpart box;
          bool clipped = false;
          TWingFit wings;
          ASSERT_TRUE(MeasureRegistrationStar(1, 40, 38, box, clipped, wings));
          EXPECT_TRUE(clipped);
          EXPECT_GT(wings.LostShare, 0.0);
          EXPECT_LT(wings.LostShare, 1.0);
          const double miss = std::hypot(box.BoxX + box.CentroidX - x, box.BoxY + box.CentroidY - y);
          EXPECT_LT(miss, 0.1);
          worst = std::max(worst, miss);
          worstPlain =
              std::max(worstPlain, std::hypot(plain.BoxX + plain.CentroidX - x, plain.BoxY + plain.CentroidY - y));
          const TStarSignal signal = MeasureStarSignal(1, static_cast<float>(x), static_cast<float>(y));
          EXPECT_TRUE(signal.Found);
          EXPECT_TRUE(signal.Clipped);
          // Placed by the wings alone: the expected error is that of the wings, still small.
          EXPECT_GT(signal.PositionError, 0.0);
          EXPECT_LT(signal.PositionError, 0.05);
        }
  std::cout << "clipped stars: largest miss " << worst << " px placed by the wings, " << worstPlain
            << " px by the whole profile\n";
}

// The predicted position error of clipped stars against the spread of their centres over
// many noise realisations (shot and read noise, a flat of 0.5-1 % spread, the star anywhere
// within a pixel): clipped 1.5 to 30 times, as sharp as FWHM 2.5 px and as wide as the
// nights' stars out of focus (6.5 px). The prediction must not promise a centre more
// precise than it is (the sky's noise alone said 5-6x too little: the wings' shot noise
// rules), nor refuse a light for an error it does not have.
TEST_F(StarFitTest, ClippedStarsPredictTheSpreadOfTheirCentres) {
  constexpr double FullWell = 60000, Sky = 900;
  constexpr int Realisations = 50;
  struct Case {
    double over, fwhm, spread;
  };
  std::vector<Case> cases;
  for (double over : {1.5, 3.0, 10.0, 30.0})
    for (double fwhm : {2.5, 4.0, 6.5})
      for (double spread : {0.005, 0.01})
        cases.push_back({over, fwhm, spread});
  std::mt19937 place(17);
  std::uniform_real_distribution<double> frac(-0.5, 0.5);
  double lowest = 1e9, highest = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "peak " << c.over << "x full well, FWHM " << c.fwhm << ", flat " << c.spread);
    double missed2 = 0, predicted2 = 0;
    int clipped = 0;
    for (unsigned seed = 1; seed <= Realisations; ++seed) {
      const double x = 40 + frac(place), y = 38 + frac(place);
      TSky sky(80, 80, Sky);
      AddSensorStar(sky, x, y, c.fwhm, c.over * FullWell);
      const std::vector<float> frame = CalibratedFrame(sky, FullWell, c.spread, 10, 7919 * seed + 13);
      MakeImage(1, 80, 80, 1, [&](int xx, int yy, int) { return frame[static_cast<size_t>(yy * 80 + xx)]; });
      UpdateMinMax(1);
      TLockedpart box;
      bool isClipped = false;
      TWingFit wings;
      ASSERT_TRUE(MeasureRegistrationStar(1, 40, 38, box, isClipped, wings));
      if (!isClipped)
        continue; // a sharp star clipped 1.5x may keep too few top pixels to be told
      const TStarSignal signal = MeasureStarSignal(1, static_cast<float>(x), static_cast<float>(y));
      ASSERT_TRUE(signal.Clipped);
      ++clipped;
      const double miss = std::hypot(box.BoxX + box.CentroidX - x, box.BoxY + box.CentroidY - y);
      EXPECT_LT(miss, 0.1);
      missed2 += miss * miss;
      predicted2 += signal.PositionError * signal.PositionError;
    }
    ASSERT_GE(clipped, Realisations * 9 / 10);
    const double ratio = std::sqrt(predicted2 / missed2);
    lowest = std::min(lowest, ratio);
    highest = std::max(highest, ratio);
    EXPECT_GE(ratio, 0.7) << "predicted " << std::sqrt(predicted2 / clipped) << " px, spread "
                          << std::sqrt(missed2 / clipped) << " px";
    EXPECT_LE(ratio, 1.75) << "predicted " << std::sqrt(predicted2 / clipped) << " px, spread "
                          << std::sqrt(missed2 / clipped) << " px";
  }
  std::cout << "clipped stars: predicted error " << lowest << "-" << highest << " times the spread\n";
}

// A cosmic-ray hit in the wings of a clipped star, below the clip (so not left out as a
// clipped hit is): it pulls the wing fit up to several hundredths of a pixel, and the
// predicted error, read from the fit's residuals, grows with that pull.
TEST_F(StarFitTest, AHitInTheWingsOfAClippedStarShowsInItsPredictedError) {
  constexpr double FullWell = 60000, Sky = 900;
  double largestMiss = 0, largestRatio = 0;
  for (double over : {1.5, 3.0})
    for (double distance : {2.5, 3.5, 5.0})
      for (double charge : {3000.0, 10000.0, 30000.0})
        for (unsigned seed = 1; seed <= 6; ++seed) {
          const double x = 40.3, y = 38.2, angle = 1.1 * seed;
          SCOPED_TRACE(::testing::Message() << "peak " << over << "x full well, hit of " << charge << " at "
                                            << distance << " px, angle " << angle);
          TSky sky(80, 80, Sky);
          AddSensorStar(sky, x, y, 4.0, over * FullWell);
          sky.At(static_cast<int>(std::lround(x + distance * std::cos(angle))),
                 static_cast<int>(std::lround(y + distance * std::sin(angle)))) += charge;
          const std::vector<float> frame = CalibratedFrame(sky, FullWell, 0.01, 10, seed);
          MakeImage(1, 80, 80, 1, [&](int xx, int yy, int) { return frame[static_cast<size_t>(yy * 80 + xx)]; });
          UpdateMinMax(1);
          TLockedpart box;
          bool clipped = false;
          ASSERT_TRUE(MeasureRegistrationStar(1, 40, 38, box, clipped));
          ASSERT_TRUE(clipped);
          const double miss = std::hypot(box.BoxX + box.CentroidX - x, box.BoxY + box.CentroidY - y);
          const TStarSignal signal = MeasureStarSignal(1, static_cast<float>(x), static_cast<float>(y));
          largestMiss = std::max(largestMiss, miss);
          largestRatio = std::max(largestRatio, miss / signal.PositionError);
          EXPECT_LT(miss, 2.5 * signal.PositionError) << "predicted " << signal.PositionError << " px";
        }
  std::cout << "hit beside a clipped star: largest miss " << largestMiss << " px, at most " << largestRatio
            << " times the predicted error\n";
}

// Bright stars that are not clipped, under the same flat, sharp or wide, on a pixel centre,
// between two pixels or at a pixel corner (four equal top pixels): not clipped, and placed
// exactly as the plain measurement places them.
TEST_F(StarFitTest, BrightUnclippedStarsUnderAFlatAreNotTakenForClipped) {
  constexpr double FullWell = 60000, Sky = 900;
  const double widths[] = {1.2, 2.0, 3.5, 6.0, 9.0};
  const double offsets[][2] = {{0, 0}, {0.5, 0}, {0.5, 0.5}, {0.3, -0.2}};
  const double peaks[] = {0.3, 0.6, 0.9}; // of full well
  for (double fwhm : widths)
    for (const auto &o : offsets)
      for (double peak : peaks)
        for (unsigned seed = 1; seed <= 2; ++seed) {
          const double x = 40 + o[0], y = 38 + o[1];
          SCOPED_TRACE(::testing::Message() << "FWHM " << fwhm << " at (" << x << ", " << y << "), peak " << peak
                                            << " of full well, seed " << seed);
          TSky sky(80, 80, Sky);
          AddSensorStar(sky, x, y, fwhm, peak * (FullWell - 2 * Sky));
          const std::vector<float> frame = CalibratedFrame(sky, FullWell, 0.01, 10, seed);
          MakeImage(1, 80, 80, 1, [&](int xx, int yy, int) { return frame[static_cast<size_t>(yy * 80 + xx)]; });
          UpdateMinMax(1);
          TLockedpart plain, box;
          ASSERT_TRUE(MeasureStar(1, 40, 38, -1, plain, true, true, false, 16));
          bool clipped = true;
          ASSERT_TRUE(MeasureRegistrationStar(1, 40, 38, box, clipped));
          EXPECT_FALSE(clipped);
          EXPECT_EQ(box.BoxX + box.CentroidX, plain.BoxX + plain.CentroidX);
          EXPECT_EQ(box.BoxY + box.CentroidY, plain.BoxY + plain.CentroidY);
          EXPECT_EQ(box.FwhmA, plain.FwhmA);
          if (fwhm >= 2.0) { // a star of 1.2 px has so few pixels that the quick fit misses more
            EXPECT_NEAR(box.BoxX + box.CentroidX, x, 0.1);
          }
          EXPECT_FALSE(MeasureStarSignal(1, static_cast<float>(x), static_cast<float>(y)).Clipped);
        }
}

// The noise of raw mosaic frames whose colours are not balanced (red and blue a fraction of
// green, as a one-shot-colour camera writes them): every noise measure of the stars must
// give the sky's noise, within 1.5x of the same sky in grey, not the colour pattern. On grey
// frames the whole-plane figure stays PlaneNoise's, bit for bit.
TEST_F(StarFitTest, NoiseOfAnUnbalancedMosaicIsTheSkysNotTheColourPattern) {
  struct Case {
    const char *name;
    double gains[2][2]; // [row & 1][column & 1] of green's level
  };
  const Case cases[] = {
      {"RGGB, red 0.45, blue 0.7", {{0.45, 1.0}, {1.0, 0.7}}},
      {"BGGR, blue 0.6, red 0.35", {{0.6, 1.0}, {1.0, 0.35}}},
      {"GRBG, red 0.5, blue 0.8", {{1.0, 0.5}, {0.8, 1.0}}},
      {"GBRG, blue 0.9, red 0.55", {{1.0, 0.9}, {0.55, 1.0}}},
  };
  constexpr int W = 160, H = 128;
  constexpr double Sky = 1000;
  const unsigned base = FreshSeed();
  for (const Case &c : cases) {
    for (unsigned k = 0; k < 3; ++k) {
      const unsigned seed = base + 31 * k;
      SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
      std::mt19937 place(seed);
      std::uniform_real_distribution<double> frac(-0.5, 0.5);
      TSky sky(W, H, Sky);
      const double sx = 60 + frac(place), sy = 64 + frac(place);
      AddSensorStar(sky, sx, sy, 3.5, 20000);
      AddSensorStar(sky, 120 + frac(place), 40 + frac(place), 2.8, 8000);
      std::mt19937 gen(seed);
      std::normal_distribution<double> normal(0.0, 1.0);
      std::vector<float> grey(sky.V.size()), mosaic(sky.V.size());
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const std::size_t i = static_cast<std::size_t>(y * W + x);
          const double e = sky.V[i];
          grey[i] = static_cast<float>(e + std::sqrt(e) * normal(gen) + 8 * normal(gen));
          const double m = e * c.gains[y & 1][x & 1];
          mosaic[i] = static_cast<float>(m + std::sqrt(m) * normal(gen) + 8 * normal(gen));
        }
      MakeImage(1, W, H, 1, [&](int x, int y, int) { return grey[static_cast<std::size_t>(y * W + x)]; });
      MakeImage(2, W, H, 1, [&](int x, int y, int) { return mosaic[static_cast<std::size_t>(y * W + x)]; });
      UpdateMinMax(1);
      UpdateMinMax(2);
      EXPECT_FALSE(ShowsMosaicPattern(1, 1));
      EXPECT_TRUE(ShowsMosaicPattern(2, 1));
      EXPECT_EQ(SkyNoise(1, 1), PlaneNoise(1, 1));
      // The sky's noise in grey, from the known pixel noise (shot and read noise); the mosaic's
      // darker colours have less (their own sky's shot noise).
      const double truth = std::sqrt(Sky + 64);
      double darkest = truth;
      for (const auto &row : c.gains)
        for (double g : row)
          darkest = std::min(darkest, std::sqrt(Sky * g + 64));
      const auto within = [&](double noise, const char *what, double factor = 1.5) {
        EXPECT_GT(noise, darkest / factor) << what;
        EXPECT_LT(noise, truth * factor) << what;
      };
      if (k == 0)
        std::cout << c.name << ": mosaic noise " << SkyNoise(2, 1) << " (direct neighbours " << PlaneNoise(2, 1)
                  << "), grey " << SkyNoise(1, 1) << ", star's surroundings "
                  << MeasureStarSignal(2, static_cast<float>(sx), static_cast<float>(sy)).Noise << "\n";
      within(SkyNoise(1, 1), "whole grey plane");
      within(SkyNoise(2, 1), "whole mosaic plane");
      within(MeasureStarSignal(1, static_cast<float>(sx), static_cast<float>(sy)).Noise, "grey star's surroundings");
      within(MeasureStarSignal(2, static_cast<float>(sx), static_cast<float>(sy)).Noise, "mosaic star's surroundings");
      // The rings 10 px out hold 80 pixels: the median of their differences spreads by 14 % on
      // pure noise, so that one ring in a thousand reads above 1.5 times the noise, and a run
      // reads 36 rings; twice (or half) lies beyond five of those spreads, where none of
      // 200,000 rings of noise fell. The colour pattern reads 6-18 times the noise.
      double height = 0, noise = 0;
      ASSERT_TRUE(BumpHeight(2, static_cast<float>(sx), static_cast<float>(sy), 5, height, noise));
      within(noise, "ring around the mosaic star", 2.0);
      ASSERT_TRUE(BumpHeight(2, 100, 100, 5, height, noise));
      within(noise, "ring on the mosaic's empty sky", 2.0);
      ASSERT_TRUE(BumpHeight(1, 100, 100, 5, height, noise));
      within(noise, "ring on the grey empty sky", 2.0);
    }
  }
}

// The field stars of an un-balanced RGGB mosaic (red 0.45, blue 0.7 of green) are found as
// those of the same sky in grey: the peaks' bar and their rings' noise are the sky's.
TEST_F(StarFitTest, FieldStarsOfAnUnbalancedMosaicAreFoundAsInGrey) {
  constexpr int W = 480, H = 360;
  constexpr double Sky = 800;
  const double gains[2][2] = {{0.45, 1.0}, {1.0, 0.7}};
  const unsigned seed = FreshSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> ux(30, W - 30), uy(30, H - 30), peak(800, 4000), width(2.5, 4.0);
  TSky sky(W, H, Sky);
  std::vector<std::pair<double, double>> stars;
  while (stars.size() < 30) {
    const double x = ux(gen), y = uy(gen);
    bool apart = true;
    for (const auto &[sx, sy] : stars)
      apart = apart && std::hypot(x - sx, y - sy) > 30;
    if (!apart)
      continue;
    stars.emplace_back(x, y);
    AddSensorStar(sky, x, y, width(gen), peak(gen));
  }
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<float> grey(sky.V.size()), mosaic(sky.V.size());
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const std::size_t i = static_cast<std::size_t>(y * W + x);
      const double e = sky.V[i], m = e * gains[y & 1][x & 1];
      grey[i] = static_cast<float>(e + std::sqrt(e) * normal(gen) + 8 * normal(gen));
      mosaic[i] = static_cast<float>(m + std::sqrt(m) * normal(gen) + 8 * normal(gen));
    }
  MakeImage(1, W, H, 1, [&](int x, int y, int) { return grey[static_cast<std::size_t>(y * W + x)]; });
  MakeImage(2, W, H, 1, [&](int x, int y, int) { return mosaic[static_cast<std::size_t>(y * W + x)]; });
  UpdateMinMax(1);
  UpdateMinMax(2);
  // A star counts as found when a peak lies within 2 px of it.
  const auto found = [&](int slot) {
    const std::vector<TFieldStar> peaks = FieldStarPeaks(slot);
    int n = 0;
    for (const auto &[sx, sy] : stars)
      for (const TFieldStar &p : peaks)
        if (std::hypot(p.X - sx, p.Y - sy) < 2) {
          ++n;
          break;
        }
    return n;
  };
  const int inGrey = found(1), inMosaic = found(2);
  // Each star found again where it is (within 0.75 px), as the light's field stars are
  // (LocateFieldStar). Its place from neighbours of other colours is coarser on the mosaic
  // (24-29 of 30 there): shown, not asserted.
  int locatedGrey = 0, locatedMosaic = 0;
  for (const auto &[sx, sy] : stars) {
    TFieldStarSample g, m;
    LocateFieldStar(1, static_cast<float>(sx), static_cast<float>(sy), 2, g);
    LocateFieldStar(2, static_cast<float>(sx), static_cast<float>(sy), 2, m);
    locatedGrey += g.Found && std::hypot(g.X - sx, g.Y - sy) < 0.75 ? 1 : 0;
    locatedMosaic += m.Found && std::hypot(m.X - sx, m.Y - sy) < 0.75 ? 1 : 0;
  }
  std::cout << "field stars found: " << inGrey << " of 30 in grey, " << inMosaic << " on the mosaic; located again "
            << locatedGrey << " and " << locatedMosaic << "\n";
  EXPECT_GE(inGrey, 27);
  EXPECT_GE(inMosaic, inGrey - 3);
  EXPECT_GE(locatedGrey, 27);
}


// A light's field star on an un-balanced RGGB mosaic (red 0.45, blue 0.7 of green) under a
// bright sky (thin cloud lifts it, and dims and a blur spreads the star): the colours' skies
// stand hundreds of counts apart, more than the star's peak. Each pixel counts above its own
// colour's sky, so the star is located where it stands, its height the star's own, and an
// empty window's height is the noise's, not the pattern's. (Counted above the ring's median of
// all colours, the window's highest pixel was the star's green one lifted by the green sky and
// its neighbours of the other colours lay below that median: the star was taken for a hot pixel,
// and a dimmed light's whole field stood "not there".)
TEST_F(StarFitTest, AFieldStarUnderABrightSkyOfAnUnbalancedMosaicIsLocatedAboveItsColoursSky) {
  constexpr int W = 96, H = 96, Draws = 8;
  const double gains[2][2] = {{0.45, 1.0}, {1.0, 0.7}};
  const unsigned base = FreshSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << base);
  struct Case {
    double sky, fwhm, over; // the star's green peak over the green sky's noise
  };
  const Case cases[] = {{1300, 5.7, 12}, {1300, 4.0, 25}, {3000, 6.4, 14}, {600, 5.7, 12}};
  for (const Case &c : cases) {
    std::vector<double> misses;
    for (unsigned k = 0; k < Draws; ++k) {
      SCOPED_TRACE(::testing::Message() << "sky " << c.sky << ", FWHM " << c.fwhm << ", " << c.over
                                        << "x the noise, draw " << k);
      std::mt19937 gen(base + 977 * k + static_cast<unsigned>(c.sky + 10 * c.fwhm + c.over));
      std::uniform_real_distribution<double> frac(-0.5, 0.5);
      const double sx = 48 + frac(gen), sy = 48 + frac(gen);
      const double greenNoise = std::sqrt(c.sky + 64), peak = c.over * greenNoise;
      TSky star(W, H, 0);
      AddSensorStar(star, sx, sy, c.fwhm, peak);
      std::normal_distribution<double> normal(0.0, 1.0);
      std::vector<float> mosaic(star.V.size());
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const std::size_t i = static_cast<std::size_t>(y * W + x);
          const double m = (c.sky + star.V[i]) * gains[y & 1][x & 1];
          mosaic[i] = static_cast<float>(m + std::sqrt(m) * normal(gen) + 8 * normal(gen));
        }
      MakeImage(1, W, H, 1, [&](int x, int y, int) { return mosaic[static_cast<std::size_t>(y * W + x)]; });
      UpdateMinMax(1);
      ASSERT_TRUE(ShowsMosaicPattern(1, 1));
      // The sky away from the star: the highest of a window's pixels above their colours'
      // skies stands a few times the green sky's noise high (the green sky lifted over the
      // ring's median of all colours stood 6 to 12 times, the brighter the sky the higher).
      TFieldStarSample empty;
      ASSERT_TRUE(LocateFieldStar(1, 20, 20, 4, empty));
      EXPECT_LT(empty.Height, 6 * greenNoise) << "noise " << empty.Noise;
      // The star searched within 4 px of where a registration a pixel off puts it.
      TFieldStarSample at;
      ASSERT_TRUE(LocateFieldStar(1, static_cast<float>(sx + 0.8), static_cast<float>(sy - 0.6), 4, at));
      // (A faint star's noisy flank may now and then hold the highest pixel, its neighbours
      // too low for a star: about one draw in 800, as in grey.)
      if (!at.Found)
        continue;
      // (Its highest pixel: on a faint blurred star's broad top the noise moves it a pixel or
      // two, as in grey; the star fit places it.)
      misses.push_back(std::hypot(at.X - sx, at.Y - sy));
      EXPECT_LT(misses.back(), 3.0) << "at (" << at.X << ", " << at.Y << ")";
      // Its brightest pixel (a green one) above the green sky, lifted by the noise.
      EXPECT_GT(at.Height, 0.5 * peak);
      EXPECT_LT(at.Height, 1.5 * peak);
    }
    // Found in all draws but at most one, most within a pixel (the median of the misses about
    // 0.6-0.8 px).
    SCOPED_TRACE(::testing::Message() << "sky " << c.sky << ", FWHM " << c.fwhm);
    ASSERT_GE(misses.size(), static_cast<std::size_t>(Draws - 1)) << "stars found";
    std::sort(misses.begin(), misses.end());
    const std::size_t n = misses.size();
    EXPECT_LT(0.5 * (misses[(n - 1) / 2] + misses[n / 2]), 1.3);
  }
}

// A faint star under a bright sky (a light under cloud) in a window that holds hot pixels of
// an uncalibrated sensor many times its height: beside it, a pixel off its peak, on its flank
// or on its shoulder diagonally, one or two of them. The star is located, not the hot pixel
// (the window's highest pixel was a single one, and the star stood "not found"): at its
// centre within half a pixel, at its height; on a raw colour mosaic (placed by its highest pixel
// above its colour's sky, a coarser place) within one and a half.
TEST_F(StarFitTest, AFaintStarOutshoneByHotPixelsInItsWindowIsLocated) {
  constexpr int W = 64, H = 64, Draws = 6;
  constexpr double Sky = 1000, Peak = 800; // the star 25 times the sky's noise high
  struct Hot {
    int dx, dy; // from the star's nearest pixel
    double height;
  };
  const std::vector<std::vector<Hot>> cases = {
      {{5, -3, 4000}}, {{-6, 6, 15000}, {4, 2, 2000}}, {{1, 0, 6000}}, {{1, 1, 3000}}, {{-2, 1, 12000}}};
  for (const bool mosaic : {false, true})
    for (std::size_t c = 0; c < cases.size(); ++c)
      for (unsigned k = 0; k < Draws; ++k) {
        SCOPED_TRACE(::testing::Message() << (mosaic ? "mosaic" : "grey") << ", case " << c << ", draw " << k);
        std::mt19937 gen(31 + 101 * static_cast<unsigned>(c) + k);
        std::uniform_real_distribution<double> frac(-0.5, 0.5);
        std::normal_distribution<double> normal(0.0, 1.0);
        const double sx = 32 + frac(gen), sy = 32 + frac(gen);
        TSky star(W, H, 0);
        AddSensorStar(star, sx, sy, 4.0, Peak);
        for (const Hot &h : cases[c])
          star.At(static_cast<int>(std::lround(sx)) + h.dx, static_cast<int>(std::lround(sy)) + h.dy) += h.height;
        std::vector<float> frame(star.V.size());
        for (int y = 0; y < H; ++y)
          for (int x = 0; x < W; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * W + x);
            const double gain = mosaic ? (x % 2 == 0 ? 1.0 : 1.6) * (y % 2 == 0 ? 1.0 : 0.7) : 1.0;
            const double m = (Sky + star.V[i]) * gain;
            frame[i] = static_cast<float>(m + std::sqrt(Sky * gain) * normal(gen));
          }
        MakeImage(1, W, H, 1, [&](int x, int y, int) { return frame[static_cast<std::size_t>(y * W + x)]; });
        UpdateMinMax(1);
        // Searched within 8 px of where a registration a pixel off puts it.
        TFieldStarSample at;
        ASSERT_TRUE(LocateFieldStar(1, static_cast<float>(sx + 0.8), static_cast<float>(sy - 0.6), 8, at));
        ASSERT_TRUE(at.Found);
        EXPECT_LT(std::hypot(at.X - sx, at.Y - sy), mosaic ? 1.5 : 0.5) << "at (" << at.X << ", " << at.Y << ")";
        EXPECT_GT(at.Height, 0.5 * Peak);
        EXPECT_LT(at.Height, 2.0 * Peak);
      }
}

// A hot pixel the master dark does not know, on the top or the slope of a star of an
// uncalibrated light: its neighbours carry the star, so it is no lone peak over the ring, yet
// it stands far above what the star's profile through them puts there. The registration's
// point (the centroid road's profile fit) and the star signal place the star where the same
// frame without the hot pixel places it, and nothing but that pixel (where it stands out as
// a ridge, with its neighbours) is passed over; the frame without it has nothing passed
// over. Hot pixels 0.6 to 3 times the star's peak on the brightest pixel, beside it and on
// the slope; round Gaussian stars of 2.5 to 6 px FWHM, faint and bright, peakier ones
// (Moffat, beta 2.5 and 4, from 2 px FWHM) and stars drawn out at a slant. A hot pixel 0.85
// times the peak on the top of a star of 4 px drew the fit 0.23 px, one on its slope 0.1 px.
TEST_F(StarFitTest, AHotPixelOnAStarDoesNotMoveItsCentre) {
  constexpr int W = 80, H = 76;
  constexpr double Sky = 300, ReadNoise = 5;
  struct Case {
    double fwhm, peak; // along the wider axis; electrons of the brightest pixel above the sky
    double beta;       // of a Moffat profile; 0 a Gaussian
    double ratio;      // narrower width / wider
    double angle;      // of the wider axis, degrees
    int dx, dy;        // the hot pixel from the star's nearest pixel
    double height;     // of the hot pixel, in units of the star's peak
  };
  const Case cases[] = {
      {4.0, 14000, 0, 1, 0, 0, -1, 0.85}, {4.0, 14000, 0, 1, 0, 0, 0, 0.6},    {4.0, 14000, 0, 1, 0, 1, 0, 3.0},
      {2.5, 20000, 0, 1, 0, 0, 0, 1.0},   {2.5, 20000, 0, 1, 0, -1, 0, 0.8},   {6.0, 8000, 0, 1, 0, 0, 1, 0.7},
      {6.0, 8000, 0, 1, 0, 1, -1, 1.5},   {4.0, 900, 0, 1, 0, 0, -1, 1.0},     {3.0, 2500, 0, 1, 0, -1, 1, 2.0},
      {4.0, 14000, 0, 1, 0, -2, -1, 0.4}, {5.0, 10000, 0, 1, 0, 2, 2, 0.5},    {2.0, 20000, 2.5, 1, 0, 0, 0, 1.0},
      {3.0, 12000, 2.5, 1, 0, 1, 0, 0.8}, {2.5, 15000, 4.0, 1, 0, 0, -1, 1.2}, {4.0, 12000, 0, 0.6, 45, 0, 0, 0.8},
      {5.0, 9000, 0, 0.5, 30, -1, 0, 1.0}, {4.0, 12000, 2.5, 0.7, 20, 0, -1, 1.0}};
  const double offsets[][2] = {{0.2, -0.3}, {-0.4, 0.1}, {0.05, 0.45}};
  for (const Case &c : cases)
    for (const auto &o : offsets) {
      const double x = 40 + o[0], y = 37 + o[1];
      const int hx = static_cast<int>(std::lround(x)) + c.dx, hy = static_cast<int>(std::lround(y)) + c.dy;
      SCOPED_TRACE(::testing::Message() << "FWHM " << c.fwhm << ", beta " << c.beta << ", ratio " << c.ratio
                                        << ", angle " << c.angle << ", peak " << c.peak << ", star at (" << x << ", "
                                        << y << "), hot pixel (" << hx << ", " << hy << ") " << c.height << " peaks");
      // Each pixel the profile's mean over it.
      const double ca = std::cos(c.angle * Pi / 180), sa = std::sin(c.angle * Pi / 180);
      const double a = c.fwhm / 2, b = c.fwhm * c.ratio / 2; // half widths at half maximum
      const auto profile = [&](double px, double py) {
        const double u = ((px - x) * ca + (py - y) * sa) / a, v = (-(px - x) * sa + (py - y) * ca) / b;
        const double q = u * u + v * v; // 1 at half maximum
        return c.beta > 0 ? std::pow(1 + q * (std::pow(2.0, 1 / c.beta) - 1), -c.beta) : std::exp(-std::log(2.0) * q);
      };
      std::vector<double> star(static_cast<std::size_t>(W * H), 0.0);
      double highest = 0;
      for (int py = 17; py < 57; ++py)
        for (int px = 20; px < 60; ++px) {
          double sum = 0;
          for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 8; ++i)
              sum += profile(px - 0.5 + (i + 0.5) / 8, py - 0.5 + (j + 0.5) / 8);
          star[static_cast<std::size_t>(py * W + px)] = sum / 64;
          highest = std::max(highest, sum / 64);
        }
      TSky sky(W, H, Sky);
      for (std::size_t i = 0; i < star.size(); ++i)
        sky.V[i] += c.peak * star[i] / highest;
      const unsigned seed = static_cast<unsigned>(1000 * c.fwhm + 100 * c.beta + c.angle + 10 * c.dx + c.dy + 100 * o[0]);
      const std::vector<float> clean = CalibratedFrame(sky, 1e9, 0.005, ReadNoise, seed);
      std::vector<float> hot = clean;
      hot[static_cast<std::size_t>(hy * W + hx)] += static_cast<float>(c.height * c.peak);
      const auto show = [&](int slot, const std::vector<float> &frame) {
        MakeImage(slot, W, H, 1, [&](int xx, int yy, int) { return frame[static_cast<std::size_t>(yy * W + xx)]; });
        UpdateMinMax(slot);
      };
      show(1, clean);
      show(2, hot);
      const float noise = SkyNoise(1, 1);
      // Within twice the star's own error of the centre without it (a faint star's quick fit
      // stops a few hundredths apart), and 0.04 px on a bright one (a peaky top is put back
      // a little lower than it was).
      const TStarSignal cleanSignal = StarSignalAt(1, static_cast<float>(x), static_cast<float>(y), noise);
      const TStarSignal hotSignal = StarSignalAt(2, static_cast<float>(x), static_cast<float>(y), noise);
      ASSERT_TRUE(cleanSignal.Found);
      ASSERT_TRUE(hotSignal.Found);
      const double within = std::max(0.04, 2.0 * cleanSignal.PositionError);
      EXPECT_LT(std::hypot(hotSignal.X - cleanSignal.X, hotSignal.Y - cleanSignal.Y), within)
          << "star signal (" << hotSignal.X << ", " << hotSignal.Y << "), without the hot pixel (" << cleanSignal.X
          << ", " << cleanSignal.Y << ")";
      LocateStarPoint(1, 30, 50, 27, 47, noise, false, 1);
      const double cleanX = LocatedPointX, cleanY = LocatedPointY;
      LocateStarPoint(2, 30, 50, 27, 47, noise, false, 1);
      EXPECT_LT(std::hypot(LocatedPointX - cleanX, LocatedPointY - cleanY), within)
          << "point (" << LocatedPointX << ", " << LocatedPointY << "), without the hot pixel (" << cleanX << ", "
          << cleanY << ")";
      Plane p(hot.size());
      std::copy(clean.begin(), clean.end(), p.begin());
      EXPECT_TRUE(FindHitPixels(p, W, H, 8, W - 9, 8, H - 9, 1, noise).empty()) << "passed over without the hot pixel";
      std::copy(hot.begin(), hot.end(), p.begin());
      const std::vector<std::size_t> passed = FindHitPixels(p, W, H, 8, W - 9, 8, H - 9, 1, noise);
      EXPECT_NE(std::find(passed.begin(), passed.end(), static_cast<std::size_t>(hy * W + hx)), passed.end());
      for (const std::size_t i : passed)
        EXPECT_LE(std::max(std::abs(static_cast<int>(i % W) - hx), std::abs(static_cast<int>(i / W) - hy)), 1)
            << "pixel (" << i % W << ", " << i / W << ") passed over";
    }
}

// A faint star of a raw RGGB mosaic whose colours are not balanced (red 0.45, blue 0.7 of
// green), sharp and blurred to 1.45x and 1.6x its width with the same light: measured levelled
// (TLevelledMosaicFits), its flux is what the mosaic's pixels hold of it, as the same star's in
// grey is its flux, however wide it is. Fitted as they stand the brighter colours' sky under it
// read as its flux: 1.3 to 6 times the truth, growing with its width (the marked star of a
// blurred light was taken for another star).
TEST_F(StarFitTest, AFaintStarsFluxOnAnUnbalancedMosaicIsItsFluxHoweverWide) {
  constexpr int W = 96, H = 96, Draws = 16;
  constexpr double Fwhm = 4.0;
  const double gains[2][2] = {{0.45, 1.0}, {1.0, 0.7}};
  const unsigned base = FreshSeed();
  SCOPED_TRACE(::testing::Message() << "seed " << base);
  for (const double sky : {300.0, 1000.0, 3000.0})
    for (const double height : {24.0, 60.0}) {
      // Per width the mean flux over the truth on the mosaic and in grey, over draws of noise
      // and place.
      std::vector<double> onMosaic;
      for (const double blur : {1.0, 1.45, 1.6}) {
        SCOPED_TRACE(::testing::Message() << std::setprecision(3) << "sky " << sky << ", " << height
                                          << "x the noise, blurred " << blur << "x");
        double mosaicSum = 0, greySum = 0;
        for (unsigned k = 0; k < Draws; ++k) {
          std::mt19937 gen(base + 101 * k + static_cast<unsigned>(sky + 7 * height + 1000 * blur));
          std::uniform_real_distribution<double> frac(-0.5, 0.5);
          const double sx = 48 + frac(gen), sy = 48 + frac(gen);
          // The sharp star's peak stands height times the green sky's noise above it; the
          // blurred one holds the same light.
          TSky sharp(W, H, 0), star(W, H, 0);
          AddSensorStar(sharp, sx, sy, Fwhm, height * std::sqrt(sky + 64));
          AddSensorStar(star, sx, sy, blur * Fwhm, 1.0);
          double light = 0, spread = 0;
          for (std::size_t i = 0; i < star.V.size(); ++i) {
            light += sharp.V[i];
            spread += star.V[i];
          }
          std::normal_distribution<double> normal(0.0, 1.0);
          std::vector<float> mosaic(star.V.size()), grey(star.V.size());
          double truth = 0;
          for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
              const std::size_t i = static_cast<std::size_t>(y * W + x);
              const double g = gains[y & 1][x & 1], s = star.V[i] * light / spread;
              const double m = (sky + s) * g, e = sky + s;
              truth += s * g;
              mosaic[i] = static_cast<float>(m + std::sqrt(m) * normal(gen) + 8 * normal(gen));
              grey[i] = static_cast<float>(e + std::sqrt(e) * normal(gen) + 8 * normal(gen));
            }
          MakeImage(1, W, H, 1, [&](int x, int y, int) { return mosaic[static_cast<std::size_t>(y * W + x)]; });
          MakeImage(2, W, H, 1, [&](int x, int y, int) { return grey[static_cast<std::size_t>(y * W + x)]; });
          UpdateMinMax(1);
          UpdateMinMax(2);
          ASSERT_TRUE(ShowsMosaicPattern(1, 1));
          const TLevelledMosaicFits levelled;
          const TStarSignal m = StarSignalAt(1, static_cast<float>(sx), static_cast<float>(sy), SkyNoise(1, 1) + 0.001f);
          const TStarSignal g = StarSignalAt(2, static_cast<float>(sx), static_cast<float>(sy), SkyNoise(2, 1) + 0.001f);
          ASSERT_TRUE(m.Found);
          ASSERT_TRUE(g.Found);
          mosaicSum += m.Flux / truth;
          greySum += g.Flux / light;
        }
        const double mosaicMean = mosaicSum / Draws, greyMean = greySum / Draws;
        onMosaic.push_back(mosaicMean);
        // The fit counts a faint star's wings down to a few times the noise: in grey its flux
        // comes out 0-5 % high sharp, up to 10 % blurred.
        EXPECT_NEAR(mosaicMean, greyMean, 0.08);
        EXPECT_NEAR(mosaicMean, 1.0, 0.15);
      }
      // A blur spreads a star's light, not its flux.
      EXPECT_NEAR(onMosaic[1] / onMosaic[0], 1.0, 0.15);
      EXPECT_NEAR(onMosaic[2] / onMosaic[0], 1.0, 0.15);
    }
}

// Stars clipped at 8 bits, as a camera's JPEG or a stretched TIFF keeps them: an exactly
// flat top at 255 over many pixels, a sky of a few counts quantised to whole numbers. The
// top is recognised as clipped, the star placed by its wings, and the predicted error lies
// within 1.5x of the spread of the found centres over noise realisations. The prediction
// stands at 1.0x the spread for FWHM 2.5, 1.13x for 4 and 1.2x for 6 (4000 realisations
// each); the ratio over N realisations scatters by about 0.63 / sqrt(N) (both axes, the
// prediction's own scatter, the misses' long tail): over 40 it reached 1.5 about once in
// 100 runs, and over 100 still now and then (1.52 for FWHM 6 at twice 255, a draw whose
// misses held none of their tail). Over 300 the worst of the ten cases stays near 1.33 on
// such a draw. A prediction 5x too small or 1.6x too large fails every run.
TEST_F(StarFitTest, StarsClippedAtEightBitsPredictTheSpreadOfTheirCentres) {
  constexpr int Realisations = 300;
  struct Case {
    double over, fwhm, sky, gain;
  };
  std::vector<Case> cases;
  for (double over : {2.0, 6.0, 20.0})
    for (double fwhm : {2.5, 4.0, 6.0})
      cases.push_back({over, fwhm, 12.0, 0.25});
  cases.push_back({4.0, 3.0, 30.0, 1.0});
  const unsigned base = FreshSeed();
  double lowest = 1e9, highest = 0;
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    const Case &c = cases[ci];
    const unsigned seed = base + 7919 * static_cast<unsigned>(ci);
    SCOPED_TRACE(::testing::Message() << "peak " << c.over << "x 255, FWHM " << c.fwhm << ", seed " << seed);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> frac(-0.5, 0.5);
    std::normal_distribution<double> normal(0.0, 1.0);
    double missed2 = 0, predicted2 = 0;
    int clipped = 0;
    for (int r = 0; r < Realisations; ++r) {
      const double x = 40 + frac(gen), y = 38 + frac(gen);
      TSky sky(80, 80, c.sky);
      AddSensorStar(sky, x, y, c.fwhm, c.over * 255);
      std::vector<float> frame(sky.V.size());
      for (std::size_t i = 0; i < frame.size(); ++i) {
        // Counts of gain electrons each: shot noise of the signal, a little read noise.
        const double v = sky.V[i] + std::sqrt(std::max(sky.V[i], 0.0) / c.gain + 4.0) * c.gain * normal(gen);
        frame[i] = static_cast<float>(std::clamp(std::nearbyint(v), 0.0, 255.0));
      }
      MakeImage(1, 80, 80, 1, [&](int xx, int yy, int) { return frame[static_cast<size_t>(yy * 80 + xx)]; });
      UpdateMinMax(1);
      const TStarSignal signal = MeasureStarSignal(1, static_cast<float>(x), static_cast<float>(y));
      ASSERT_TRUE(signal.Found);
      EXPECT_TRUE(signal.Clipped);
      TLockedpart box;
      bool isClipped = false;
      ASSERT_TRUE(MeasureRegistrationStar(1, 40, 38, box, isClipped));
      clipped += isClipped ? 1 : 0;
      const double miss = std::hypot(box.BoxX + box.CentroidX - x, box.BoxY + box.CentroidY - y);
      missed2 += miss * miss;
      predicted2 += signal.PositionError * signal.PositionError;
    }
    EXPECT_GE(clipped, Realisations * 9 / 10);
    const double ratio = std::sqrt(predicted2 / missed2);
    lowest = std::min(lowest, ratio);
    highest = std::max(highest, ratio);
    EXPECT_GE(ratio, 1 / 1.5) << "predicted " << std::sqrt(predicted2 / Realisations) << " px, spread "
                              << std::sqrt(missed2 / Realisations) << " px";
    EXPECT_LE(ratio, 1.5) << "predicted " << std::sqrt(predicted2 / Realisations) << " px, spread "
                          << std::sqrt(missed2 / Realisations) << " px";
  }
  std::cout << "stars clipped at 8 bits: predicted error " << lowest << "-" << highest << " times the spread\n";
}

// Unclipped stars of integer data that hold the data's highest value (a stretched 8-bit
// picture's brightest star): sharp or 6 px wide, 30 or 60 times the noise high, centred on a
// pixel, on a pixel corner or between. Their top lies within twice the noise of the data's
// top over a few pixels only, and rounding to whole numbers often makes three or four top
// pixels of a star on a pixel corner equal: they are not taken for clipped.
TEST_F(StarFitTest, UnclippedStarsAtTheTopOfIntegerDataAreNotTakenForClipped) {
  constexpr double Sky = 20, Noise = 3;
  const double offsets[][2] = {{0, 0}, {0.5, 0.5}, {0.3, -0.2}};
  const unsigned base = FreshSeed();
  int count = 0;
  for (double fwhm : {2.5, 4.0, 6.0})
    for (double height : {30.0, 60.0})
      for (const auto &o : offsets)
        for (unsigned k = 0; k < 6; ++k) {
          const unsigned seed = base + 101 * static_cast<unsigned>(count++);
          const double x = 40 + o[0], y = 38 + o[1];
          SCOPED_TRACE(::testing::Message() << "FWHM " << fwhm << ", " << height << " times the noise, at (" << x
                                            << ", " << y << "), seed " << seed);
          TSky sky(80, 80, Sky);
          AddSensorStar(sky, x, y, fwhm, height * Noise);
          std::mt19937 gen(seed);
          std::normal_distribution<double> normal(0.0, Noise);
          MakeImage(1, 80, 80, 1, [&](int xx, int yy, int) {
            return static_cast<float>(std::clamp(std::nearbyint(sky.At(xx, yy) + normal(gen)), 0.0, 255.0));
          });
          UpdateMinMax(1);
          const TStarSignal signal = MeasureStarSignal(1, static_cast<float>(x), static_cast<float>(y));
          ASSERT_TRUE(signal.Found);
          EXPECT_FALSE(signal.Clipped);
        }
}

// Lanczos-3 weight of a distance in pixels.
double Lanczos3(double d) {
  if (d == 0)
    return 1;
  if (std::fabs(d) >= 3)
    return 0;
  const double a = Pi * d;
  return 3 * std::sin(a) * std::sin(a / 3) / (a * a);
}

// The bright stars of the Hubble deep field picture (a JPEG: flat at 255 over 8-28 px of
// its green plane) made into lights: the picture moved by a known sub-pixel shift (Lanczos-3),
// fresh noise of the picture's own sky noise, quantised and clipped at 255 again. Each star
// is recognised as clipped in every light whose top holds three or more pixels at 255 near
// it. The noise leaves fewer there in about one light of eight of the smallest top (8 px):
// most of those still show a plateau within the noise of 255, and about one light in 2500
// shows nothing that tells it from an unclipped star reaching the ceiling; they are counted
// and shown, and most lights hold their clip. Its placement stays that of the quick fit (the
// light's point within 0.1 px of where the shift puts the reference's, rms), and the
// predicted error of the registration point (the reference's and the light's together) lies
// within 1.5x of the real spread of the light's point about where the shift puts the
// reference's. Their profiles are no bells: the bell fitted below the top stands below it, so
// the wing fit does not take them; the sky's noise over the profile promised half the spread
// of the brightest, and the wing fit would place it five times worse. The reference's own
// error is one draw shared by all lights: the prediction stands at 1.0x, 1.2x and 0.98x the
// spread of the three stars on average, and its ratio scatters by 0.07-0.10 over 30 lights
// (the second star's beyond 1.5 about once in 200 runs) and by 0.05-0.07 over 80, where the
// second star's lies five of its deviations inside the bound. A prediction half or twice as
// large as it is fails every run.
TEST_F(StarFitTest, TheClippedStarsOfTheHubblePictureGetTheirRealSpread) {
  const std::string file = "/usr/lib/python3/dist-packages/skimage/data/hubble_deep_field.jpg";
  if (!std::filesystem::exists(file))
    GTEST_SKIP() << file << " is not installed";
  ASSERT_TRUE(LoadImageFile(3, file));
  const FIT &img = SlotImage[3];
  const int w = img.Width, h = img.Height;
  const Plane &green = img.Planes[img.IsColor ? 2 : 1];
  ASSERT_GE(green.size(), static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  const auto at = [&](int x, int y) {
    return static_cast<double>(green[static_cast<std::size_t>(std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1))]);
  };
  // The largest groups of pixels clipped at 255, away from the border.
  std::vector<char> seen(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  struct Top {
    int Size = 0;
    double X = 0, Y = 0;
  };
  std::vector<Top> tops;
  for (int y = 40; y < h - 40; ++y)
    for (int x = 40; x < w - 40; ++x) {
      if (at(x, y) < 254.5 || seen[static_cast<std::size_t>(y * w + x)])
        continue;
      Top t;
      std::vector<std::pair<int, int>> stack{{x, y}};
      seen[static_cast<std::size_t>(y * w + x)] = 1;
      while (!stack.empty()) {
        const auto [jx, jy] = stack.back();
        stack.pop_back();
        ++t.Size;
        t.X += jx;
        t.Y += jy;
        for (const auto &[dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
          const std::size_t k = static_cast<std::size_t>((jy + dy) * w + jx + dx);
          if (at(jx + dx, jy + dy) >= 254.5 && !seen[k]) {
            seen[k] = 1;
            stack.emplace_back(jx + dx, jy + dy);
          }
        }
      }
      t.X /= t.Size;
      t.Y /= t.Size;
      tops.push_back(t);
    }
  std::sort(tops.begin(), tops.end(), [](const Top &a, const Top &b) { return a.Size > b.Size; });
  ASSERT_GE(tops.size(), 3u);
  const unsigned seed = FreshSeed();
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> frac(-0.5, 0.5);
  std::normal_distribution<double> normal(0.0, 1.0);
  constexpr int Half = 40, Side = 2 * Half, Lights = 80;
  for (std::size_t t = 0; t < 3; ++t) {
    const int cx = static_cast<int>(std::lround(tops[t].X)), cy = static_cast<int>(std::lround(tops[t].Y));
    SCOPED_TRACE(::testing::Message() << "star at (" << cx << ", " << cy << "), " << tops[t].Size
                                      << " clipped pixels, seed " << seed);
    ASSERT_GE(tops[t].Size, 8);
    MakeImage(1, Side, Side, 1,
              [&](int x, int y, int) { return static_cast<float>(at(cx - Half + x, cy - Half + y)); });
    UpdateMinMax(1);
    const float skyNoise = SkyNoise(1, 1);
    const TStarSignal reference = MeasureStarSignal(1, Half, Half);
    ASSERT_TRUE(reference.Found);
    ASSERT_TRUE(reference.Clipped);
    double missed2 = 0, predicted2 = 0;
    int fewAtCeiling = 0;
    for (int l = 0; l < Lights; ++l) {
      const double dx = frac(gen), dy = frac(gen);
      MakeImage(1, Side, Side, 1, [&](int x, int y, int) {
        // The scene moved by (dx, dy): light pixel (x, y) shows picture point (x - dx, y - dy).
        const double px = cx - Half + x - dx, py = cy - Half + y - dy;
        const int ix = static_cast<int>(std::floor(px)), iy = static_cast<int>(std::floor(py));
        double v = 0;
        for (int j = iy - 2; j <= iy + 3; ++j)
          for (int i = ix - 2; i <= ix + 3; ++i)
            v += Lanczos3(px - i) * Lanczos3(py - j) * at(i, j);
        v += skyNoise * normal(gen);
        return static_cast<float>(std::clamp(std::nearbyint(v), 0.0, 255.0));
      });
      UpdateMinMax(1);
      const TStarSignal light = MeasureStarSignal(1, static_cast<float>(Half + dx), static_cast<float>(Half + dy));
      ASSERT_TRUE(light.Found);
      // The pixels at the ceiling near the star in this light.
      int atCeiling = 0;
      for (int y = Half - 4; y <= Half + 4; ++y)
        for (int x = Half - 4; x <= Half + 4; ++x)
          atCeiling += SlotImage[1].Planes[1][static_cast<std::size_t>(y * Side + x)] >= 255 ? 1 : 0;
      if (atCeiling >= ClippedTopMinPixels)
        EXPECT_TRUE(light.Clipped) << atCeiling << " pixels at 255, shift (" << dx << ", " << dy << ")";
      else
        ++fewAtCeiling;
      const double miss = std::hypot(light.X - (reference.X + dx), light.Y - (reference.Y + dy));
      missed2 += miss * miss;
      predicted2 += reference.PositionError * reference.PositionError + light.PositionError * light.PositionError;
    }
    const double spread = std::sqrt(missed2 / Lights), predicted = std::sqrt(predicted2 / Lights);
    std::cout << "Hubble star " << t + 1 << " (" << tops[t].Size << " px at 255): predicted " << predicted
              << " px, real spread " << spread << " px; " << fewAtCeiling << " lights with fewer than 3 px at 255\n";
    EXPECT_LE(fewAtCeiling, Lights / 3);
    EXPECT_LT(spread, 0.1);
    EXPECT_LE(predicted, 1.5 * spread);
    EXPECT_GE(predicted, spread / 1.5);
  }
}

// Puts a hot pixel (kind 0) or a cosmic-ray track of 2-4 px (kind 1) at (hx, hy), far
// brighter than a faint star, and shows the sky in slot 1 over a level of 200 with noise 4.
void ShowSkyWithHit(TSky &sky, int kind, double hx, double hy, std::mt19937 &gen) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  if (kind == 0)
    sky.At(static_cast<int>(std::lround(hx)), static_cast<int>(std::lround(hy))) += 800 + 3000 * u(gen);
  else
    AddTrack(sky, hx, hy, 2 + 2 * u(gen), 6.283185307 * u(gen), 300 + 700 * u(gen), 0.03);
  std::normal_distribution<double> normal(0.0, 4.0);
  MakeImage(1, sky.W, sky.H, 1,
            [&](int xx, int yy, int) { return static_cast<float>(200 + sky.At(xx, yy) + normal(gen)); });
  UpdateMinMax(1);
}

// Faint stars (peaks 47 and 117 counts over the sky) with a hot pixel or a cosmic-ray track
// of 2-4 px 3-8 px away, the hit far brighter than the star: the info panel's star fit and
// the star signal measure the star, not the hit, as the registration's point search does.
// A short track can lie as a compact clump of three pixels that looks like a star of 1.5 px,
// which the point search does not pass over either: the tracks are counted and shown, the
// hot pixels asserted.
TEST_F(StarFitTest, FaintStarsBesideAHitAreMeasuredNotTheHit) {
  constexpr int W = 80, H = 80;
  const unsigned base = FreshSeed();
  int onStar[2] = {0, 0}, onStarSignal[2] = {0, 0}, total[2] = {0, 0};
  for (double peak : {47.0, 117.0})
    for (int kind = 0; kind < 2; ++kind) // 0 a hot pixel, 1 a track
      for (int k = 0; k < 9; ++k) {
        const unsigned seed = base + static_cast<unsigned>(1000 * kind + 97 * k + static_cast<int>(peak));
        std::mt19937 gen(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        const double x = 40 + u(gen) - 0.5, y = 38 + u(gen) - 0.5, fwhm = 2.5 + 1.5 * u(gen);
        const double distance = 3 + 5 * u(gen), angle = 6.283185307 * u(gen);
        const double hx = x + distance * std::cos(angle), hy = y + distance * std::sin(angle);
        SCOPED_TRACE(::testing::Message()
                     << "peak " << peak << ", FWHM " << fwhm << (kind == 0 ? ", hot pixel" : ", track") << " "
                     << distance << " px away, seed " << seed);
        TSky sky(W, H, 0.0);
        AddSensorStar(sky, x, y, fwhm, peak);
        ShowSkyWithHit(sky, kind, hx, hy, gen);
        TLockedpart box;
        ASSERT_TRUE(MeasureStar(1, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), -1, box, false,
                                true, false));
        const double miss = std::hypot(box.BoxX + box.CentroidX - x, box.BoxY + box.CentroidY - y);
        onStar[kind] += miss < 1.0 ? 1 : 0;
        const TStarSignal signal = MeasureStarSignal(1, static_cast<float>(x), static_cast<float>(y));
        const double signalMiss = std::hypot(signal.X - x, signal.Y - y);
        onStarSignal[kind] += signal.Found && signalMiss < 1.0 ? 1 : 0;
        if (miss >= 1.0 || signalMiss >= 1.0)
          std::cout << "seed " << seed << (kind == 0 ? " hot pixel " : " track ") << distance << " px away: star fit "
                    << miss << " px, star signal " << signalMiss << " px off\n";
        ++total[kind];
      }
  std::cout << "faint stars beside a hot pixel: the star fit on the star in " << onStar[0] << " of " << total[0]
            << ", the star signal in " << onStarSignal[0] << "; beside a track: " << onStar[1] << " and "
            << onStarSignal[1] << " of " << total[1] << "\n";
  EXPECT_GE(onStar[0], total[0] * 17 / 18);
  EXPECT_GE(onStarSignal[0], total[0] * 17 / 18);
}

} // namespace

namespace {

const char *const RealFrame = "/usr/lib/python3/dist-packages/ccdproc/tests/data/a8280271.fits";

// The brightest star of a real CCD frame (python3-ccdproc's a8280271.fits: 1,140 ADU high,
// FWHM about 8.9 px, not round) cut out above its sky, to be copied at known sub-pixel places
// with any height (Lanczos-3): a star's profile as a camera drew it, noise and all (a copy
// scaled down keeps a fraction of it). Its centre is the star fit's on the bright original,
// so that a copy's truth is the place it is put at.
struct TRealStar {
  static constexpr int Reach = 20;
  int X0 = 0, Y0 = 0;    // the cut-out's corner in the frame
  double CX = 0, CY = 0; // the star's centre in the frame
  double Peak = 0;       // its highest pixel above the sky
  std::vector<double> V; // (2 Reach + 1)^2 values above the sky
  double At(int x, int y) const {
    if (x < 0 || y < 0 || x > 2 * Reach || y > 2 * Reach)
      return 0;
    return V[static_cast<std::size_t>(y * (2 * Reach + 1) + x)];
  }
  // The copy's light at pixel (x, y) for a copy centred at (cx, cy), peak high.
  double CopyAt(int x, int y, double cx, double cy, double peak) const;
};

double TRealStar::CopyAt(int x, int y, double cx, double cy, double peak) const {
  // Pixel (x, y) of the copy shows the cut-out's point (x - cx + CX - X0, y - cy + CY - Y0).
  const double px = x - cx + CX - X0, py = y - cy + CY - Y0;
  if (px < -3 || py < -3 || px > 2 * Reach + 3 || py > 2 * Reach + 3)
    return 0;
  const int ix = static_cast<int>(std::floor(px)), iy = static_cast<int>(std::floor(py));
  double v = 0;
  for (int j = iy - 2; j <= iy + 3; ++j)
    for (int i = ix - 2; i <= ix + 3; ++i)
      v += Lanczos3(px - i) * Lanczos3(py - j) * At(i, j);
  return v * peak / Peak;
}

// Loads the frame into slot 3 and cuts its brightest star; false when the frame is not there.
bool CutRealStar(TRealStar &star) {
  if (!std::filesystem::exists(RealFrame) || !LoadImageFile(3, RealFrame))
    return false;
  UpdateMinMax(3);
  const FIT &img = SlotImage[3];
  const int w = img.Width;
  const Plane &p = img.Planes[1];
  const std::vector<TFieldStar> peaks = FieldStarPeaks(3);
  if (peaks.empty())
    return false;
  const int sx = static_cast<int>(peaks[0].X), sy = static_cast<int>(peaks[0].Y);
  std::vector<float> ring;
  for (int y = sy - TRealStar::Reach - 4; y <= sy + TRealStar::Reach + 4; ++y)
    for (int x = sx - TRealStar::Reach - 4; x <= sx + TRealStar::Reach + 4; ++x)
      if (std::max(std::abs(x - sx), std::abs(y - sy)) > TRealStar::Reach)
        ring.push_back(p[static_cast<std::size_t>(y * w + x)]);
  std::nth_element(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2), ring.end());
  const double sky = ring[ring.size() / 2];
  star.X0 = sx - TRealStar::Reach;
  star.Y0 = sy - TRealStar::Reach;
  star.V.clear();
  star.Peak = 0;
  for (int y = star.Y0; y <= sy + TRealStar::Reach; ++y)
    for (int x = star.X0; x <= sx + TRealStar::Reach; ++x) {
      star.V.push_back(p[static_cast<std::size_t>(y * w + x)] - sky);
      star.Peak = std::max(star.Peak, star.V.back());
    }
  TLockedpart box;
  if (!MeasureStar(3, sx, sy, -1, box, false, true, false) || !(box.FwhmA > 4))
    return false;
  star.CX = box.BoxX + static_cast<double>(box.CentroidX);
  star.CY = box.BoxY + static_cast<double>(box.CentroidY);
  return true;
}

// Where the point search puts the star marked by a rectangle of 2 reach + 1 px around (x, y).
std::pair<double, double> PointSearch(int slot, double x, double y, int reach) {
  const int cx = static_cast<int>(std::lround(x)), cy = static_cast<int>(std::lround(y));
  LocateStarPoint(slot, cx - reach, cx + reach, cy - reach, cy + reach, EstimatePlaneNoise(slot, 1) + 0.001f, false, 3);
  return {LocatedPointX, LocatedPointY};
}

// Faint copies (peaks 47 and 117 ADU over a sky of 200, noise 4) of the real frame's star,
// with a hot pixel or a cosmic-ray track of 2-4 px (300-1000 ADU per px of its length, 3 %
// spill) 3-8 px away at fresh random places: the info panel's star fit, the star signal and
// the point search land on the star, not the hit, in at least 34 of 36 copies each (11 of 12
// under the sanitizer). Kept draws beside a track are measured on the star every time: three
// (peak 47) whose track's lesser pixels were passed over as ridges and its top left as a star
// of one pixel; four whose track stepped through the sides of its top pixel (a clump of
// three or four pixels, or two of like height), left whole as a star; one whose track's two
// top pixels of like height lay on the star's wing, where the brighter of them was not the
// one standing higher above the median around it. All three measures took those, 2.4-8.1 px
// off. Over 9,300 fresh copies beside a track 0.8 % fell on one before the track's steps
// were known, 0.2 % after: a track whose top pixel's sides are as faint as a tenth of it,
// and what is left of a track beside the pixels passed over.
TEST_F(StarFitTest, FaintCopiesOfARealStarBesideAHitAreMeasuredNotTheHit) {
  TRealStar star;
  if (!CutRealStar(star))
    GTEST_SKIP() << RealFrame << " is not installed";
  constexpr int W = 80, H = 80;
  const unsigned base = FreshSeed();
  const char *const measures[3] = {"star fit", "star signal", "point search"};
#if defined(__SANITIZE_ADDRESS__)
  constexpr int Copies = 6; // per height and kind: the memory checks, in a fraction of the time
#else
  constexpr int Copies = 18;
#endif
  // Kept draws of a copy beside a track (the copy's seed and peak).
  const struct {
    unsigned Seed;
    double Peak;
  } kept[] = {{4068795879u, 47.0}, {4068796364u, 47.0},  {4068796849u, 47.0},  {1072680663u, 47.0},
              {1412312436u, 47.0}, {1025038368u, 117.0}, {1416471663u, 117.0}, {2680763970u, 117.0}};
  for (int kind = 0; kind < 2; ++kind) { // 0 a hot pixel, 1 a track
    int onStar[3] = {0, 0, 0}, total = 0;
    const int fresh = 2 * Copies, draws = fresh + (kind == 1 ? static_cast<int>(std::size(kept)) : 0);
    for (int k = 0; k < draws; ++k) {
      const bool keptDraw = k >= fresh;
      const double peak = keptDraw ? kept[k - fresh].Peak : k < Copies ? 47.0 : 117.0;
      const unsigned seed =
          keptDraw ? kept[k - fresh].Seed
                   : base + static_cast<unsigned>(1000 * kind + 97 * (k % Copies) + static_cast<int>(peak));
      std::mt19937 gen(seed);
      std::uniform_real_distribution<double> u(0.0, 1.0);
      const double x = 40 + u(gen) - 0.5, y = 38 + u(gen) - 0.5;
      const double distance = 3 + 5 * u(gen), angle = 6.283185307 * u(gen);
      const double hx = x + distance * std::cos(angle), hy = y + distance * std::sin(angle);
      TSky sky(W, H, 0.0);
      for (int yy = 0; yy < H; ++yy)
        for (int xx = 0; xx < W; ++xx)
          sky.At(xx, yy) = star.CopyAt(xx, yy, x, y, peak);
      ShowSkyWithHit(sky, kind, hx, hy, gen);
      TLockedpart box;
      ASSERT_TRUE(MeasureStar(1, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), -1, box, false,
                              true, false));
      const TStarSignal signal = MeasureStarSignal(1, static_cast<float>(x), static_cast<float>(y));
      const auto [px, py] = PointSearch(1, x, y, 10);
      const double miss[3] = {std::hypot(box.BoxX + box.CentroidX - x, box.BoxY + box.CentroidY - y),
                              signal.Found ? std::hypot(signal.X - x, signal.Y - y) : 1e9, std::hypot(px - x, py - y)};
      if (keptDraw) {
        for (int m = 0; m < 3; ++m)
          EXPECT_LT(miss[m], 1.0) << "kept draw " << seed << ", peak " << peak << ": the " << measures[m];
        continue;
      }
      for (int m = 0; m < 3; ++m) {
        onStar[m] += miss[m] < 1.0 ? 1 : 0;
        if (miss[m] >= 1.0)
          std::cout << "seed " << seed << ", peak " << peak << (kind == 0 ? ", hot pixel " : ", track ") << distance
                    << " px away: the " << measures[m] << " " << miss[m] << " px off\n";
      }
      ++total;
    }
    for (int m = 0; m < 3; ++m) {
      std::cout << "faint real stars beside a " << (kind == 0 ? "hot pixel" : "track") << ": the " << measures[m]
                << " on the star in " << onStar[m] << " of " << total << "\n";
      EXPECT_GE(onStar[m], total * 17 / 18)
          << measures[m] << (kind == 0 ? " beside a hot pixel" : " beside a track") << ", seeds from " << base;
    }
  }
}

// Lights drawn from the real frame as a night of that frame draws them: the frame's mean less
// its median and three times its noise (what stands out of the sky), 25,000 e- at its
// brightest, read at a sub-pixel shift with the bicubic kernel (-0.5) over a sky of 400 e-,
// with the noise of those electrons and 5 e- read noise. Its sharpest points of light (a
// pixel or two standing 180-1,260 ADU above the frame's sky, the pixels two out under a tenth
// of that, 16 of them) are fixed on the sky and come out of the shift spread over two by two
// pixels or as small blobs, often with a lesser pixel beside the top that is a ridge of its
// own.
struct TRealFrameLights {
  int W = 0, H = 0;
  std::vector<double> Scene;
  struct TPoint {
    int X, Y;      // the point's highest pixel in the frame
    double CX, CY; // its centre (the first moments of its 3 x 3 pixels)
  };
  std::vector<TPoint> Sharp;
  double At(int x, int y) const {
    return Scene[static_cast<std::size_t>(y) * static_cast<std::size_t>(W) + static_cast<std::size_t>(x)];
  }
  // Shows in slot the light whose pixel (x, y) shows the frame's point (x + dx, y + dy).
  void Show(int slot, double dx, double dy, std::mt19937 &gen) const;
};

// False when the frame is not there.
bool DrawRealFrameLights(TRealFrameLights &lights) {
  if (!std::filesystem::exists(RealFrame) || !LoadImageFile(3, RealFrame))
    return false;
  const FIT &img = SlotImage[3];
  const int w = img.Width, h = img.Height;
  const Plane &p = img.Planes[1];
  std::vector<float> sorted(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(w) * h);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double median = sorted[sorted.size() / 2];
  for (float &v : sorted)
    v = static_cast<float>(std::fabs(v - median));
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double cut = 3 * 1.4826 * sorted[sorted.size() / 2];
  const double top = *std::max_element(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(w) * h);
  const double scale = 25000.0 / (top - median);
  lights.W = w;
  lights.H = h;
  lights.Scene.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (std::size_t i = 0; i < lights.Scene.size(); ++i)
    lights.Scene[i] = std::max(0.0, p[i] - median - cut) * scale;
  lights.Sharp.clear();
  for (int y = 14; y < h - 14; ++y)
    for (int x = 14; x < w - 14; ++x) {
      const double v = lights.At(x, y);
      if (v < 2000)
        continue;
      bool highest = true;
      double ring = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const double o = lights.At(x + dx, y + dy);
          if ((dx != 0 || dy != 0) && (o > v || (o == v && (dy < 0 || (dy == 0 && dx < 0)))))
            highest = false;
          if (std::max(std::abs(dx), std::abs(dy)) == 2)
            ring = std::max(ring, o);
        }
      if (!highest || ring >= 0.1 * v)
        continue;
      double sw = 0, sx = 0, sy = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const double o = lights.At(x + dx, y + dy);
          sw += o;
          sx += o * (x + dx);
          sy += o * (y + dy);
        }
      lights.Sharp.push_back({x, y, sx / sw, sy / sw});
    }
  return true;
}

void TRealFrameLights::Show(int slot, double dx, double dy, std::mt19937 &gen) const {
  const auto kernel = [](double d) {
    d = std::fabs(d);
    return d < 1 ? (1.5 * d - 2.5) * d * d + 1 : d < 2 ? ((-0.5 * d + 2.5) * d - 4) * d + 2 : 0.0;
  };
  std::normal_distribution<double> normal(0.0, 1.0);
  MakeImage(slot, W, H, 1, [&](int x, int y, int) {
    const double sx = x + dx, sy = y + dy;
    const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
    double v = 400;
    if (x0 >= 1 && y0 >= 1 && x0 + 2 < W && y0 + 2 < H)
      for (int j = -1; j <= 2; ++j)
        for (int i = -1; i <= 2; ++i)
          v += kernel(sy - (y0 + j)) * kernel(sx - (x0 + i)) * At(x0 + i, y0 + j);
    return static_cast<float>(std::max(0.0, std::nearbyint(v + normal(gen) * std::sqrt(std::max(0.0, v) + 25))));
  });
  UpdateMinMax(slot);
}

// Two lights of the real frame (above) shifted against each other by 3-4 px one way and 1-2
// px the other, each by its own sub-pixel part: the block correlation of a block of 35 px
// (the marks' size on a night of that frame) around a sharp point of the first finds it in
// the second where it is, within 0.5 px, in four kept draws (the seed, the point in the
// frame; 0.07-0.2 px off): a rule that took the top of a short track beside its ridges took
// the tops of these points beside a ridge pixel of their own spread as well, and threw the
// match 22-34 px. (Of 480 such matches in 40 other draws 172 miss by more, with or without
// that rule.)
TEST_F(StarFitTest, TheRealFramesSharpPointsAreMatchedWhereTheyAre) {
  TRealFrameLights lights;
  if (!DrawRealFrameLights(lights))
    GTEST_SKIP() << RealFrame << " is not installed";
  ASSERT_EQ(lights.Sharp.size(), 16u);
  constexpr int Half = 17;
  const struct {
    unsigned Seed;
    int X, Y;
  } kept[] = {{1014u, 94, 70}, {1016u, 125, 278}, {1024u, 125, 278}, {1028u, 94, 70}};
  int matched = 0;
  for (const auto &draw : kept) {
    const unsigned seed = draw.Seed;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double ax = u(gen), ay = u(gen), bx = 3 + u(gen), by = -1 - u(gen);
    lights.Show(1, ax, ay, gen);
    lights.Show(2, bx, by, gen);
    for (const TRealFrameLights::TPoint &point : lights.Sharp) {
      if (point.X != draw.X || point.Y != draw.Y)
        continue;
      const int cx = static_cast<int>(std::lround(point.CX - ax)), cy = static_cast<int>(std::lround(point.CY - ay));
      const TImageRect rect{cx - Half, cy - Half, cx + Half, cy + Half};
      float ratio = 0;
      TPointF found;
      FindBlockShift(1, 1, 2, 1, rect, rect, 80, false, ratio, 1.0f, found);
      EXPECT_LT(std::hypot(found.X - (cx + ax - bx), found.Y - (cy + ay - by)), 0.5)
          << "seed " << seed << ", the point at (" << point.X << ", " << point.Y << "): found at (" << found.X << ", "
          << found.Y << ")";
      ++matched;
    }
  }
  EXPECT_EQ(matched, 4);
}

// The real frame's slanted cosmic-ray track (7-9 px, 1,415 ADU above the sky at its spike,
// around (339, 122)): every pixel of it standing 10 times the noise high is a hit, no measure
// finds a star on it, and copies of the frame's star (peaks 50-1,050 ADU) put 6-9 px from it
// at fresh random places are measured on the star by the star fit, the star signal and the
// point search, within 0.5 px (photutils' Gaussian fit: 0.09-0.68 px; before, all three
// measures ended on the track). Below a peak of 100 ADU the frame's noise (8.5 ADU) leaves
// the best any measure can do with this star's own profile (its Cramer-Rao bound) at
// 8.3 / peak px a side, 0.17 px at 50: there they are held within 50 / peak px, six of
// those (a least-squares Gaussian fit to the same pixels missed copies of peak 54-64 by
// 0.22-0.42 px).
TEST_F(StarFitTest, TheRealFramesSlantedTrackIsNoStarAndTheStarBesideItIsMeasured) {
  TRealStar star;
  if (!CutRealStar(star))
    GTEST_SKIP() << RealFrame << " is not installed";
  const FIT frame = SlotImage[3];
  const int w = frame.Width, h = frame.Height;
  const Plane &p = frame.Planes[1];
  ASSERT_GE(w, 400);
  ASSERT_GE(h, 200);
  constexpr int TX = 339, TY = 122; // the track's middle
  const float noise = static_cast<float>(AreaDifferenceNoise(p, w, TX - 32, TX + 32, TY - 32, TY + 32, 1));
  ASSERT_GT(noise, 0.0f);
  const std::vector<std::size_t> hits = FindHitPixels(p, w, h, TX - 32, TX + 32, TY - 32, TY + 32, 1, noise);
  std::vector<float> ring;
  for (int y = TY - 8; y <= TY + 8; ++y)
    for (int x = TX - 8; x <= TX + 8; ++x)
      if (std::max(std::abs(x - TX), std::abs(y - TY)) >= 6)
        ring.push_back(p[static_cast<std::size_t>(y * w + x)]);
  std::nth_element(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2), ring.end());
  const float sky = ring[ring.size() / 2];
  int trackPixels = 0;
  for (int y = TY - 5; y <= TY + 5; ++y)
    for (int x = TX - 5; x <= TX + 5; ++x) {
      const std::size_t i = static_cast<std::size_t>(y * w + x);
      if (p[i] - sky < 10 * noise)
        continue;
      ++trackPixels;
      EXPECT_TRUE(std::binary_search(hits.begin(), hits.end(), i)) << "track pixel (" << x << ", " << y << ")";
    }
  EXPECT_GE(trackPixels, 7);
  // Nothing on the track is a star: what a measure finds there lies off it, or is no star.
  const auto offTrack = [&](double x, double y) { return std::hypot(x - TX, y - TY) > 4; };
  TLockedpart box;
  ASSERT_TRUE(MeasureStar(3, TX, TY, -1, box, false, true, false));
  EXPECT_TRUE(!(box.FwhmA > 0) || offTrack(box.BoxX + box.CentroidX, box.BoxY + box.CentroidY))
      << "star fit at (" << box.BoxX + box.CentroidX << ", " << box.BoxY + box.CentroidY << "), FWHM " << box.FwhmA;
  const TStarSignal onTrack = MeasureStarSignal(3, TX, TY);
  EXPECT_TRUE(!onTrack.Found || offTrack(onTrack.X, onTrack.Y))
      << "star signal at (" << onTrack.X << ", " << onTrack.Y << "), FWHM " << onTrack.Fwhm;
  const TStarSignal registration = StarSignalAt(3, TX, TY, noise);
  EXPECT_TRUE(!registration.Found || offTrack(registration.X, registration.Y))
      << "registration's star signal at (" << registration.X << ", " << registration.Y << ")";
  const auto [lx, ly] = PointSearch(3, TX, TY, 6);
  EXPECT_TRUE(offTrack(lx, ly)) << "point search at (" << lx << ", " << ly << ")";
  // Copies of the star beside it.
  const unsigned seed = FreshSeed();
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
#if defined(__SANITIZE_ADDRESS__)
  constexpr int copies = 6; // the memory checks, in a fraction of the time
#else
  constexpr int copies = 16;
#endif
  double worst = 0;
  for (int k = 0; k < copies; ++k) {
    const double distance = 6 + 3 * u(gen), angle = 6.283185307 * u(gen), peak = 50 + 1000 * u(gen);
    const double x = TX + 0.3 + distance * std::cos(angle), y = TY - 0.2 + distance * std::sin(angle);
    SCOPED_TRACE(::testing::Message() << "copy of peak " << peak << " at (" << x << ", " << y << "), seed " << seed);
    MakeImage(1, w, h, 1, [&](int xx, int yy, int) {
      const double v = p[static_cast<std::size_t>(yy * w + xx)];
      return static_cast<float>(std::abs(xx - x) < 25 && std::abs(yy - y) < 25 ? v + star.CopyAt(xx, yy, x, y, peak)
                                                                               : v);
    });
    UpdateMinMax(1);
    ASSERT_TRUE(MeasureStar(1, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), -1, box, false, true,
                            false));
    const TStarSignal signal = MeasureStarSignal(1, static_cast<float>(x), static_cast<float>(y));
    ASSERT_TRUE(signal.Found);
    const auto [px, py] = PointSearch(1, x, y, 10);
    const double miss[3] = {std::hypot(box.BoxX + box.CentroidX - x, box.BoxY + box.CentroidY - y),
                            std::hypot(signal.X - x, signal.Y - y), std::hypot(px - x, py - y)};
    const double bound = std::max(0.5, 50 / peak);
    for (double m : miss) {
      EXPECT_LT(m, bound);
      worst = std::max(worst, m);
    }
  }
  std::cout << "copies of the real star beside the real track: largest miss " << worst << " px\n";
}

} // namespace

namespace {

// One line of what the star measures give at a place, every value in hexadecimal so that
// the line holds its bits.
std::string SignalLine(const char *what, const TStarSignal &s) {
  char line[400];
  std::snprintf(line, sizeof line, "%s %d%d %a %a %a %a %a %a %a", what, s.Found ? 1 : 0, s.Clipped ? 1 : 0, s.X, s.Y,
                s.PositionError, s.Flux, s.Fwhm, s.Noise, s.RelativeError);
  return line;
}

std::string LocateLine(int slot, float x, float y) {
  TFieldStarSample at;
  const bool measured = LocateFieldStar(slot, x, y, 6, at);
  char line[200];
  std::snprintf(line, sizeof line, "locate %d%d %a %a %a %a", measured ? 1 : 0, at.Found ? 1 : 0,
                static_cast<double>(at.X), static_cast<double>(at.Y), at.Height, at.Noise);
  return line;
}

// A calibrated frame of 320 x 240 holding every kind of star the vouching measures: bright and
// faint ones, a pair, clipped and bloomed ones, stars beside a hot pixel, a cosmic-ray track
// and a satellite trail, and empty sky; the places each measure is asked at (some a few
// pixels off the star, so that the box is cut again around it).
struct TPinnedPlace {
  float X, Y;
};
std::vector<TPinnedPlace> ShowPinnedFrame(bool mosaic) {
  constexpr int W = 320, H = 240;
  constexpr double FullWell = 60000;
  TSky sky(W, H, 400);
  const auto star = [&](double x, double y, double fwhm, double peak) { AddSensorStar(sky, x, y, fwhm, peak); };
  star(40.3, 40.6, 3.0, 9000);  // bright
  star(90.7, 38.2, 2.4, 140);   // faint
  star(140.5, 45.5, 3.6, 2500); // a pair
  star(147.2, 49.9, 3.6, 1800);
  star(200.2, 40.9, 3.2, 300000); // clipped
  star(260.6, 60.3, 3.5, 2e6);    // clipped and bloomed below
  for (int y = 62; y < 80; ++y)
    sky.At(260, y) += 2 * FullWell;
  star(40.8, 120.4, 2.8, 600); // beside a hot pixel
  sky.At(44, 122) += 5000;
  star(100.1, 121.7, 3.1, 800); // beside a cosmic-ray track
  AddTrack(sky, 104.0, 116.0, 4.0, 0.6, 2000, 0.03);
  star(170.4, 130.8, 3.0, 1500); // beside a satellite trail
  AddSatelliteTrail(sky, 170.0, 136.0, 0.3, 250);
  star(240.9, 180.2, 4.5, 5000); // wide
  std::vector<float> frame = CalibratedFrame(sky, FullWell, 0.007, 5.0, 11);
  if (mosaic)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        frame[static_cast<std::size_t>(y * W + x)] *= (x % 2 == 0 ? 1.0f : 1.6f) * (y % 2 == 0 ? 1.0f : 0.7f);
  MakeImage(1, W, H, 1, [&](int x, int y, int) { return frame[static_cast<std::size_t>(y * W + x)]; });
  UpdateMinMax(1);
  return {{40.3f, 40.6f},   {43.0f, 38.0f},   {90.7f, 38.2f},   {140.5f, 45.5f}, {147.2f, 49.9f},  {200.2f, 40.9f},
          {260.6f, 60.3f},  {258.0f, 66.0f},  {40.8f, 120.4f},  {44.0f, 122.0f}, {100.1f, 121.7f}, {102.0f, 119.0f},
          {170.4f, 130.8f}, {240.9f, 180.2f}, {237.0f, 183.0f}, {60.0f, 200.0f}};
}

} // namespace

// What the star signal (with and without the hits around it passed over first) and the
// field-star locator give on
// every kind of star the vouching meets, bit for bit, on grey and on unbalanced mosaic data:
// a faster measure must give the same.
TEST_F(StarFitTest, TheStarMeasuresGiveTheirValuesBitForBit) {
  const std::vector<std::string> pinned[2] = {
      {
          "signal 10 0x1.42612ep+5 0x1.44c8dfp+5 0x1.42bb8c950759bp-9 0x1.78687dd2527ep+16 0x1.8a2d1e4767e64p+1 "
          "0x1.391775352c354p+4 0x1.ed924eaf9351fp-11",
          "signalAt 10 0x1.42612ep+5 0x1.44c8dfp+5 0x1.42bb8c950759bp-9 0x1.78687dd2527ep+16 0x1.8a2d1e4767e64p+1 "
          "0x1.391775352c354p+4 0x1.ed924eaf9351fp-11",
          "locate 11 0x1.4268b8p+5 0x1.44cdbep+5 0x1.0594f62p+13 0x1.5b746ca847d1p+4",
          "signal 10 0x1.42612ep+5 0x1.44c8dfp+5 0x1.42d488751f804p-9 0x1.786eedbf467f2p+16 0x1.8a3fbe500ed7p+1 "
          "0x1.391775352c354p+4 0x1.eda1308ab3719p-11",
          "signalAt 10 0x1.42612ep+5 0x1.44c8dfp+5 0x1.42d488751f804p-9 0x1.786eedbf467f2p+16 0x1.8a3fbe500ed7p+1 "
          "0x1.391775352c354p+4 0x1.eda1308ab3719p-11",
          "locate 11 0x1.4268c4p+5 0x1.44cdb6p+5 0x1.0568ed8p+13 0x1.5c671d9b4af1bp+4",
          "signal 10 0x1.6b18c7p+6 0x1.320f958p+5 0x1.d85c49f708919p-4 0x1.dbe04abfd592cp+9 0x1.1b446909677ecp+1 "
          "0x1.1874d37be1037p+4 0x1.f6a03ea66e425p-5",
          "signalAt 10 0x1.6b18c7p+6 0x1.320f958p+5 0x1.d85c49f708919p-4 0x1.dbe04abfd592cp+9 0x1.1b446909677ecp+1 "
          "0x1.1874d37be1037p+4 0x1.f6a03ea66e425p-5",
          "locate 11 0x1.6bb2d2p+6 0x1.317f44p+5 0x1.5e1dfcp+7 0x1.e91c26e7ec33bp+3",
          "signal 10 0x1.18f8852p+7 0x1.6bf63d8p+5 0x1.4689417b5f4cfp-7 0x1.29f61a18682b6p+15 0x1.d6485105de25bp+1 "
          "0x1.605564a07703ep+4 0x1.a2926ca35c9a7p-9",
          "signalAt 10 0x1.18f8852p+7 0x1.6bf63d8p+5 0x1.4689417b5f4cfp-7 0x1.29f61a18682b6p+15 0x1.d6485105de25bp+1 "
          "0x1.605564a07703ep+4 0x1.a2926ca35c9a7p-9",
          "locate 11 0x1.18fa4p+7 0x1.6b47a4p+5 0x1.1e1d98p+11 0x1.440655b6f4fb2p+4",
          "signal 10 0x1.18f8852p+7 0x1.6bf63d8p+5 0x1.4686b7f673136p-7 0x1.29f86acb396e5p+15 0x1.d6485105de25bp+1 "
          "0x1.605564a07703ep+4 0x1.a28f2c0c7950ap-9",
          "signalAt 10 0x1.18f8852p+7 0x1.6bf63d8p+5 0x1.4686b7f673136p-7 0x1.29f86acb396e5p+15 0x1.d6485105de25bp+1 "
          "0x1.605564a07703ep+4 0x1.a28f2c0c7950ap-9",
          "locate 11 0x1.19p+7 0x1.6ba7bp+5 0x1.1d1f458p+11 0x1.766fd1e0c957dp+4",
          "signal 11 0x1.906722cp+7 0x1.473691p+5 0x1.b5215dcfb482cp-10 0x1.bbe77aaa5bf14p+21 0x1.a3103ap+1 "
          "0x1.4c498fca1d078p+4 0x1.d83a4bbf1a9e6p-16",
          "signalAt 11 0x1.906722cp+7 0x1.473691p+5 0x1.b5215dcfb482cp-10 0x1.bbe77aaa5bf14p+21 0x1.a3103ap+1 "
          "0x1.4c498fca1d078p+4 0x1.d83a4bbf1a9e6p-16",
          "locate 11 0x1.9013c4p+7 0x1.4f56ep+5 0x1.d6b3924p+15 0x1.2bf279e1b7ec4p+4",
          "signal 11 0x1.0499b63p+8 0x1.e26327p+5 0x1.999999999999ap-7 0x1.b31c3cb642033p+24 0x1.c8fbecp+1 "
          "0x1.5c23a0ed8e7f7p+4 0x1.1336fef93ce71p-18",
          "signalAt 11 0x1.0499b63p+8 0x1.e26327p+5 0x1.999999999999ap-7 0x1.b31c3cb642033p+24 0x1.c8fbecp+1 "
          "0x1.5c23a0ed8e7f7p+4 0x1.1336fef93ce71p-18",
          "locate 11 0x1.058e2ap+8 0x1.cbd984p+5 0x1.d82780b8p+15 0x1.8f826cfac6c82p+3",
          "signal 11 0x1.0499b63p+8 0x1.e26327p+5 0x1.999999999999ap-7 0x1.b31c3cb642033p+24 0x1.c8fbecp+1 "
          "0x1.5c23a0ed8e7f7p+4 0x1.1336fef93ce71p-18",
          "signalAt 11 0x1.0499b63p+8 0x1.e26327p+5 0x1.999999999999ap-7 0x1.b31c3cb642033p+24 0x1.c8fbecp+1 "
          "0x1.5c23a0ed8e7f7p+4 0x1.1336fef93ce71p-18",
          "locate 11 0x1.041264p+8 0x1.dda45ap+5 0x1.d4dfc82p+15 0x1.f96f7fbedcd09p+4",
          "signal 10 0x1.45e3b3p+5 0x1.e1a626p+6 0x1.60cbe433002bcp-5 0x1.7c8e7f0054601p+12 0x1.8308e864b8976p+1 "
          "0x1.66eabbef9a6bdp+4 0x1.12c0ad7b11841p-6",
          "signalAt 10 0x1.45e3b3p+5 0x1.e1a626p+6 0x1.60cbe433002bcp-5 0x1.7c8e7f0054601p+12 0x1.8308e864b8976p+1 "
          "0x1.66eabbef9a6bdp+4 0x1.12c0ad7b11841p-6",
          "locate 11 0x1.456dfep+5 0x1.e19fcap+6 0x1.0e8c3ap+9 0x1.4885f04d1848p+4",
          "signal 10 0x1.45e3b3p+5 0x1.e1a626p+6 0x1.60d00e4923c19p-5 0x1.7cdd59b4b88aep+12 0x1.833348b210353p+1 "
          "0x1.66eabbef9a6bdp+4 0x1.12a5d9b314ec7p-6",
          "signalAt 10 0x1.45e3b3p+5 0x1.e1a626p+6 0x1.60d00e4923c19p-5 0x1.7cdd59b4b88aep+12 0x1.833348b210353p+1 "
          "0x1.66eabbef9a6bdp+4 0x1.12a5d9b314ec7p-6",
          "locate 11 0x1.456da2p+5 0x1.e19ffp+6 0x1.0cf7cep+9 0x1.5f23ab985bfd9p+4",
          "signal 10 0x1.906eb34p+6 0x1.e6f11ecp+6 0x1.0533e58d5c58dp-5 0x1.1dc0c6fb35007p+13 0x1.9453a2cf315c4p+1 "
          "0x1.6daa66e8d90d1p+4 0x1.8571303789384p-7",
          "signalAt 10 0x1.906eb34p+6 0x1.e6f1668p+6 0x1.f0144a30957cep-6 0x1.1f9ed0c585118p+13 0x1.9599e0efedcc8p+1 "
          "0x1.5b5084cb19bcfp+4 0x1.70a792cdbd607p-7",
          "locate 11 0x1.a5e64p+6 0x1.d2efb4p+6 0x1.cb5178p+10 0x1.c8b2c932e3f51p+4",
          "signal 10 0x1.906ecccp+6 0x1.e6f11e8p+6 0x1.0540a17764f9dp-5 0x1.1d000fd82fd68p+13 0x1.93d50d1a30ebfp+1 "
          "0x1.6daa66e8d90d1p+4 0x1.85fe46954aeb6p-7",
          "signalAt 10 0x1.906eb34p+6 0x1.e6f1668p+6 0x1.f20add3ec4a95p-6 0x1.1e9a85586ab51p+13 0x1.94e563923b301p+1 "
          "0x1.5caadd611111fp+4 0x1.72c20af1a80c9p-7",
          "locate 11 0x1.a5e652p+6 0x1.d2ef04p+6 0x1.cad94ap+10 0x1.9447385ae571dp+4",
          "signal 10 0x1.54ca8c4p+7 0x1.059f90ap+7 0x1.e9bb28d657029p-7 0x1.f5ee5fed75c63p+13 0x1.82fad526d0f38p+1 "
          "0x1.48a8bb041d38ep+4 0x1.7d73124c87527p-8",
          "signalAt 10 0x1.54cb22ep+7 0x1.059daccp+7 0x1.ea2d44fd5d3b2p-7 0x1.f541a6d1e77e2p+13 0x1.820cd2442dc59p+1 "
          "0x1.4a19ae7357672p+4 0x1.7eb757b82b20ap-8",
          "locate 11 0x1.54c4b2p+7 0x1.05a11cp+7 0x1.72f6bb8p+10 0x1.88507d110bee9p+4",
          "signal 10 0x1.e1c9066p+7 0x1.686da66p+7 0x1.28c69208e4dddp-8 0x1.c881d2e034a0fp+16 0x1.21e7b32fa55dp+2 "
          "0x1.42c382ce62602p+4 0x1.348f756481214p-10",
          "signalAt 10 0x1.e1c9066p+7 0x1.686da66p+7 0x1.28c635754e014p-8 0x1.c8826147a1466p+16 0x1.21e7b32fa55dp+2 "
          "0x1.42c382ce62602p+4 0x1.348f1523d2e38p-10",
          "locate 11 0x1.e1b6c6p+7 0x1.6882dap+7 0x1.356e52p+12 0x1.3c7e6f00d3496p+4",
          "signal 10 0x1.e1c9068p+7 0x1.686da66p+7 0x1.28e3f475a1aeep-8 0x1.c8f158bdf0394p+16 0x1.221974663486ap+2 "
          "0x1.42c382ce62602p+4 0x1.34790ff6dfda2p-10",
          "signalAt 10 0x1.e1c9068p+7 0x1.686da66p+7 0x1.28e3f475a1aeep-8 0x1.c8f158bdf0394p+16 0x1.221974663486ap+2 "
          "0x1.42c382ce62602p+4 0x1.34790ff6dfda2p-10",
          "locate 11 0x1.e1b6c6p+7 0x1.6882dap+7 0x1.356491ep+12 0x1.7599f541eef31p+4",
          "signal 00 0x1.c43a0c4p+5 0x1.a799bacp+7 0x1.0cb799531456p-2 0x1.4bc63400af2bep+7 0x1.475490df49121p+0 "
          "0x1.4d355f862212ap+4 0x1.eee3500e61424p-3",
          "signalAt 00 0x1.c43a0c4p+5 0x1.a799bacp+7 0x1.0cb799531456p-2 0x1.4bc63400af2bep+7 0x1.475490df49121p+0 "
          "0x1.4d355f862212ap+4 0x1.eee3500e61424p-3",
          "locate 10 0x0p+0 0x0p+0 0x1.f4533p+5 0x1.63925ea00ef82p+4",
      },
      {
          "signal 10 0x1.42dafap+5 0x1.444e35p+5 0x1.1c5a3e05d4bc9p-9 0x1.c41fe3cfff5b2p+16 0x1.99770aa156bbep+1 "
          "0x1.3310f412a413bp+4 0x1.a2a32800f1e6fp-11",
          "signalAt 10 0x1.3d44b4p+5 0x1.44660c8p+5 0x1.11893263d97p-9 0x1.267e52660fe3bp+16 0x1.4568896d3d9fdp+1 "
          "0x1.30a327ccefb1p+4 0x1.fabce62e672c5p-11",
          "locate 11 0x1.45d266p+5 0x1.423p+5 0x1.59407fp+13 0x1.bce48beae1e99p+4",
          "signal 10 0x1.42dafap+5 0x1.444e35p+5 0x1.1c63a88256fd4p-9 0x1.c40bdd18cb045p+16 0x1.9974c15613f1fp+1 "
          "0x1.3310f412a413bp+4 0x1.a2b35c52d20f3p-11",
          "signalAt 10 0x1.3d526c8p+5 0x1.43f04bp+5 0x1.1a29aeba4beaap-9 0x1.27c66b0e54142p+16 0x1.45433e97534fep+1 "
          "0x1.3be53e9eb9acdp+4 0x1.057a140f5d4c2p-10",
          "locate 11 0x1.45d28ap+5 0x1.422f8p+5 0x1.5938464p+13 0x1.022048292c472p+4",
          "signal 10 0x1.6bc5edcp+6 0x1.309c818p+5 0x1.83d761e9cb5eep-5 0x1.8e73b6bf5f802p+9 0x1.30bcaf6a7d1d4p+0 "
          "0x1.4d323a65adeb8p+4 0x1.7f9da68af306ep-5",
          "signalAt 10 0x1.53c86d8p+6 0x1.5e81dfp+5 0x1.614eb60b967b9p-4 0x1.dfa05bed16e8ap+7 0x1.adb100c463002p-1 "
          "0x1.6f87b9abb5aa5p+4 0x1.efabdd8659576p-4",
          "locate 11 0x1.6bd592p+6 0x1.30fc98p+5 0x1.16db7cp+8 0x1.f5e9cb30c6d37p+3",
          "signal 10 0x1.1908786p+7 0x1.6c1ad3p+5 0x1.2d298db44ea88p-7 0x1.65d60fd731dffp+15 0x1.dbc0ba5b61a6bp+1 "
          "0x1.7d54d5bb6b49bp+4 0x1.7d9b861da0372p-9",
          "signalAt 10 0x1.1924a9p+7 0x1.6bd733p+5 0x1.9fecce37fd029p-8 0x1.c786c1c424fd1p+15 0x1.bcc0ce6f91a32p+1 "
          "0x1.7f911941fa442p+4 0x1.19e12fe7dff05p-9",
          "locate 11 0x1.19b978p+7 0x1.6e68cap+5 0x1.bf4ffbp+11 0x1.8e4bfc41fd872p+4",
          "signal 10 0x1.19082dp+7 0x1.6c1ad3p+5 0x1.2d58bf3bbb457p-7 0x1.66ddba2d8b4cap+15 0x1.dc953331b7956p+1 "
          "0x1.7d54d5bb6b49bp+4 0x1.7d2d16a872622p-9",
          "signalAt 10 0x1.1924a9p+7 0x1.6bd733p+5 0x1.9ffb58eeae76ep-8 0x1.c7c20f69d9f7fp+15 0x1.bce586decc073p+1 "
          "0x1.7f911941fa442p+4 0x1.19d3c59b52c25p-9",
          "locate 11 0x1.19b982p+7 0x1.6e68bep+5 0x1.bfda08p+11 0x1.4e8b438374daep+4",
          "signal 10 0x1.903ae56p+7 0x1.47d3b68p+5 0x1.146976323aa49p-12 0x1.2a3c5ad2edb46p+21 0x1.3b78bc00939edp+2 "
          "0x1.4bb362fc72bb1p+4 0x1.0818f30f50039p-14",
          "signalAt 10 0x1.9047d1ep+7 0x1.47e8fcp+5 0x1.26a5f4cadb14ap-12 0x1.372680c9389b7p+21 0x1.422c67eb17f6cp+2 "
          "0x1.61b54ef53c08dp+4 0x1.13aa44946b8d5p-14",
          "locate 11 0x1.91fea8p+7 0x1.400e08p+5 0x1.756b529cp+16 0x1.4edd8eff54301p+4",
          "signal 11 0x1.0458deap+8 0x1.e0f71a8p+5 0x1.1c0e4949ddaf3p-12 0x1.4f66926bd18dfp+22 0x1.cb07441cc2984p+2 "
          "0x1.6a223d5968516p+4 0x1.750ba6d17a281p-15",
          "signalAt 11 0x1.0451bc3p+8 0x1.e0ad038p+5 0x1.2d17ffaf56a1dp-12 0x1.44a35ba792f8ep+22 0x1.d09065842bcebp+2 "
          "0x1.6abc60f2a5046p+4 0x1.86b597fbe24e6p-15",
          "locate 11 0x1.06ffdap+8 0x1.e00cfep+5 0x1.769fe778p+16 0x1.c8a56b68f64ecp+3",
          "signal 11 0x1.0458deap+8 0x1.e0f71a8p+5 0x1.1c0e4949ddaf3p-12 0x1.4f66926bd18dfp+22 0x1.cb07441cc2984p+2 "
          "0x1.6a223d5968516p+4 0x1.750ba6d17a281p-15",
          "signalAt 11 0x1.0451bc3p+8 0x1.e0ad038p+5 0x1.2d17ffaf56a1dp-12 0x1.44a35ba792f8ep+22 0x1.d09065842bcebp+2 "
          "0x1.6abc60f2a5046p+4 0x1.86b597fbe24e6p-15",
          "locate 11 0x1.06ffdap+8 0x1.e00cfep+5 0x1.76a896bp+16 0x1.e14a9acf2a986p+4",
          "signal 10 0x1.463125p+5 0x1.e188d9p+6 0x1.d83fcfa409a6fp-6 0x1.0e81caaf09f05p+13 0x1.8cbb6444997cdp+1 "
          "0x1.45044bb39852cp+4 0x1.66ca8989332d4p-7",
          "signalAt 10 0x1.3c64ddp+5 0x1.e003ed8p+6 0x1.87013fa1005f3p-6 0x1.4ab580f97eaffp+11 0x1.8ed0b7fbe3a21p+0 "
          "0x1.45901e4bc449p+4 0x1.2783941f41208p-6",
          "locate 11 0x1.47116p+5 0x1.e0bdep+6 0x1.affefp+9 0x1.06eba0e23cedp+4",
          "signal 10 0x1.463125p+5 0x1.e188d9p+6 0x1.d83fcfa409a6fp-6 0x1.0e81caaf09f05p+13 0x1.8cbb6444997cdp+1 "
          "0x1.45044bb39852cp+4 0x1.66ca8989332d4p-7",
          "signalAt 10 0x1.3c1808p+5 0x1.dff0e64p+6 0x1.93908ede6d385p-6 0x1.18157b43fc6c1p+11 0x1.74deedb7e1da4p+0 "
          "0x1.45901e4bc449p+4 0x1.463a99adba095p-6",
          "locate 11 0x1.471p+5 0x1.e0bfaap+6 0x1.ac7cf4p+9 0x1.5ce4eaad710eep+4",
          "signal 10 0x1.a404abp+6 0x1.d33cb24p+6 0x1.70a73f82c3121p-7 0x1.04c67b075f094p+13 0x1.db08f0b9b69c4p+0 "
          "0x1.553432176bcbfp+4 0x1.d3d5163fb5a18p-8",
          "signalAt 10 0x1.90001c8p+6 0x1.e7f4a6cp+6 0x1.93a7751cda4ecp-7 0x1.dc2f4805b1cefp+13 0x1.42b4cfd862141p+1 "
          "0x1.71908e04d90f7p+4 0x1.79064a7664057p-8",
          "locate 11 0x1.a5581ap+6 0x1.d2aadap+6 0x1.0137c3p+11 0x1.a8e2373be6ce1p+4",
          "signal 10 0x1.a404abp+6 0x1.d33cb24p+6 0x1.70a3c4c915792p-7 0x1.04c8f120793a6p+13 0x1.db08f0b9b69c4p+0 "
          "0x1.553432176bcbfp+4 0x1.d3d0abe41fc83p-8",
          "signalAt 10 0x1.90001c8p+6 0x1.e7f4a7p+6 0x1.93dbd18f6745cp-7 0x1.dbf18b0197322p+13 0x1.42b4cfd862141p+1 "
          "0x1.71908e04d90f7p+4 0x1.7937329a24addp-8",
          "locate 11 0x1.a55936p+6 0x1.d2aad2p+6 0x1.00e0d78p+11 0x1.b865ba9cdba67p+4",
          "signal 10 0x1.54ed9fcp+7 0x1.0591624p+7 0x1.b8f1834306da5p-7 0x1.45ee7194854ddp+14 0x1.a2fac4068a6e2p+1 "
          "0x1.47d95af83264dp+4 0x1.3d37ca450d3cap-8",
          "signalAt 10 0x1.532a18p+7 0x1.04f03cp+7 0x1.c5822c051d87bp-7 0x1.8a4481640f7f7p+13 0x1.45439172f58e9p+1 "
          "0x1.52655c4db79cap+4 0x1.a44258333062ap-8",
          "locate 11 0x1.558a76p+7 0x1.04c73cp+7 0x1.bb7a54p+10 0x1.ea854e4c066bap+4",
          "signal 10 0x1.e1cc066p+7 0x1.686c4ccp+7 0x1.0d49ac75ff10ap-8 0x1.099d6ac5dddf7p+17 0x1.20fad6b3f5717p+2 "
          "0x1.56fe0f2179b71p+4 0x1.18e09e2a4c1b6p-10",
          "signalAt 10 0x1.e1cc19ap+7 0x1.686be14p+7 0x1.0d96c1e77a6cbp-8 0x1.0a5aa19b3c095p+17 0x1.21264b52e9033p+2 "
          "0x1.57ed603f00387p+4 0x1.1906c1cf59fdfp-10",
          "locate 11 0x1.e1efeap+7 0x1.6820d4p+7 0x1.ef34568p+12 0x1.fdfb4a32c2351p+3",
          "signal 10 0x1.e1cc198p+7 0x1.686c67ap+7 0x1.0d27694cec3c2p-8 0x1.0976dfa183e9bp+17 0x1.20d37c5d727dap+2 "
          "0x1.56fe0f2179b71p+4 0x1.18e321401b393p-10",
          "signalAt 10 0x1.e1cc348p+7 0x1.686be14p+7 0x1.0da092650ec1ap-8 0x1.0a8a7ccd71fecp+17 0x1.214588099366p+2 "
          "0x1.57ed603f00387p+4 0x1.18f2a336ca3c7p-10",
          "locate 11 0x1.e1eff2p+7 0x1.6820cap+7 0x1.ef92974p+12 0x1.998f94ddff2b1p+4",
          "signal 10 0x1.f8bc02p+5 0x1.885d1c4p+7 0x1.dfede77007092p-5 0x1.068c6ec1a5f45p+8 0x1.8e794d6dfa784p-1 "
          "0x1.3dc9c676a0791p+4 0x1.6b083dd3b0e36p-4",
          "signalAt 10 0x1.04724p+6 0x1.8b91aap+7 0x1.f2de459c7c1c3p-5 0x1.d859fbb29a918p+7 0x1.761c84490c3b8p-1 "
          "0x1.511bc9ba2bc2fp+4 0x1.91ee99880a771p-4",
          "locate 10 0x0p+0 0x0p+0 0x1.4d313p+6 0x1.276c30669dcc4p+4",
      },
  };
  for (int mosaic = 0; mosaic < 2; ++mosaic) {
    const std::vector<TPinnedPlace> places = ShowPinnedFrame(mosaic != 0);
    const float noise = SkyNoise(1, 1) + 0.001f;
    std::vector<std::string> lines;
    for (const TPinnedPlace &p : places) {
      lines.push_back(SignalLine("signal", MeasureStarSignal(1, p.X, p.Y)));
      lines.push_back(SignalLine("signalAt", StarSignalAt(1, p.X, p.Y, noise)));
      lines.push_back(LocateLine(1, p.X, p.Y));
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << (mosaic ? "mosaic" : "grey") << ", place " << i / 3);
      const std::string want = i < pinned[mosaic].size() ? pinned[mosaic][i] : std::string();
#if defined(__SANITIZE_ADDRESS__)
      // The pinned bits are the optimised build's: the sanitizer build's code rounds a last
      // bit apart here and there. Its words stand as pinned, its numbers within 1e-5.
      std::istringstream a(want), b(lines[i]);
      for (std::string x, y; a >> x;) {
        ASSERT_TRUE(static_cast<bool>(b >> y)) << lines[i];
        const double u = std::strtod(x.c_str(), nullptr), v = std::strtod(y.c_str(), nullptr);
        if (x.rfind("0x", 0) == 0)
          EXPECT_NEAR(v, u, 1e-5 * std::max(std::fabs(u), 1e-3)) << lines[i];
        else
          EXPECT_EQ(x, y);
      }
#else
      EXPECT_EQ(want, lines[i]);
#endif
    }
    if (::testing::Test::HasFailure())
      for (const std::string &l : lines)
        std::cout << "      \"" << l << "\",\n";
  }
}

// The light's noise measured once while a memo lives is the noise measured afresh, bit for
// bit, for each slot and plane; a plane whose pixels changed meanwhile (another light in the
// same buffer) is measured again, and without a memo every call measures.
TEST_F(StarFitTest, TheSkyNoiseMemoGivesWhatAFreshMeasureGives) {
  std::mt19937 gen(FreshSeed());
  std::normal_distribution<float> noise(0.0f, 1.0f);
  constexpr int W = 300, H = 200;
  const auto show = [&](int slot, int planes, float sigma) {
    MakeImage(slot, W, H, planes, [&](int, int, int plane) { return 500.0f + 100.0f * plane + sigma * noise(gen); });
    UpdateMinMax(slot);
  };
  show(1, 1, 7);
  show(2, 3, 12);
  const float fresh1 = SkyNoise(1, 1), fresh2 = SkyNoise(2, 2), fresh3 = SkyNoise(2, 3);
  EXPECT_NEAR(fresh1, 7, 0.7);
  EXPECT_NEAR(fresh2, 12, 1.2);
  {
    const TSkyNoiseMemo memo;
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(SkyNoise(1, 1), fresh1);
      EXPECT_EQ(SkyNoise(2, 2), fresh2);
      EXPECT_EQ(SkyNoise(2, 3), fresh3);
    }
    // Another light in the same buffer: measured again.
    const float *buffer = SlotImage[1].Planes[1].data();
    for (float &v : SlotImage[1].Planes[1])
      v = 400.0f + 3.0f * noise(gen);
    ASSERT_EQ(SlotImage[1].Planes[1].data(), buffer);
    const float changed = SkyNoise(1, 1);
    EXPECT_NEAR(changed, 3, 0.3);
    {
      const TSkyNoiseMemo inner; // (another memo living at once shares what was measured)
      EXPECT_EQ(SkyNoise(1, 1), changed);
    }
    EXPECT_EQ(SkyNoise(1, 1), changed);
    show(1, 1, 5); // a new buffer
    EXPECT_NEAR(SkyNoise(1, 1), 5, 0.5);
  }
  // Without a memo every call measures what the plane holds now.
  for (float &v : SlotImage[1].Planes[1])
    v *= 2;
  const float doubled = SkyNoise(1, 1);
  EXPECT_NEAR(doubled, 10, 1.0);
}

// The hits around a star box passed over, bit for bit what the search of the box's whole
// reach gave, wherever the box stands among single hot pixels, hits of two pixels, short
// ridges and stars (on grey data and a step apart as on raw mosaic data): boxes every few
// pixels, so that hits lie on, just inside and just outside every edge.
TEST_F(StarFitTest, PassingOverABoxsHitsGivesTheSameBoxBitForBit) {
  constexpr int W = 200, H = 160;
  std::mt19937 gen(20261217);
  std::normal_distribution<float> sky(1000.0f, 10.0f);
  std::uniform_int_distribution<int> ux(2, W - 3), uy(2, H - 3);
  std::uniform_real_distribution<float> height(150.0f, 4000.0f);
  std::vector<float> frame(static_cast<std::size_t>(W) * H);
  for (float &v : frame)
    v = sky(gen);
  const auto at = [&](int x, int y) -> float & { return frame[static_cast<std::size_t>(y) * W + x]; };
  for (int i = 0; i < 14; ++i) {
    const double sx = ux(gen) + 0.3, sy = uy(gen) + 0.6, peak = height(gen) * 3;
    for (int y = std::max(0, static_cast<int>(sy) - 9); y <= std::min(H - 1, static_cast<int>(sy) + 9); ++y)
      for (int x = std::max(0, static_cast<int>(sx) - 9); x <= std::min(W - 1, static_cast<int>(sx) + 9); ++x)
        at(x, y) += static_cast<float>(peak * std::exp(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / 3.2));
  }
  for (int i = 0; i < 220; ++i) {
    const int x = ux(gen), y = uy(gen), kind = i % 4;
    const float v = height(gen);
    at(x, y) += v;
    if (kind == 1)
      at(x + 1, y) += 0.4f * v; // spilled into a neighbour
    if (kind == 2)
      for (int d = 1; d <= 2; ++d)
        at(x, y + d) += v; // a short ridge down the column
    if (kind == 3)
      at(x + 2, y) += v; // a pair a step apart
  }
  MakeImage(1, W, H, 1, [&](int x, int y, int) { return at(x, y); });
  UpdateMinMax(1);
  const std::uint64_t pinned[2] = {0x16d86065d95bf090ull, 0xaf104635b5b78335ull};
  for (int step = 1; step <= 2; ++step) {
    std::uint64_t hash = 1469598103934665603ull;
    int replaced = 0, left = 0; // (the frame gives both kinds of hit)
    for (int y = 3; y < H; y += 5)
      for (int x = 2; x < W; x += 5) {
        TLockedpart box;
        ASSERT_TRUE(CutStarBox(1, x, y, box, 1));
        const TLockedpart cut = box;
        PassOverBoxHits(1, box, step);
        for (int by = 0; by < StarBoxSize; ++by)
          for (int bx = 0; bx < StarBoxSize; ++bx) {
            std::uint32_t bits = 0;
            const float v = box.At(1, bx, by);
            left += IsValid(v) ? 0 : 1;
            replaced += IsValid(v) && v != cut.At(1, bx, by) ? 1 : 0;
            std::memcpy(&bits, &v, sizeof bits);
            hash = (hash ^ bits) * 1099511628211ull;
          }
      }
    EXPECT_GT(replaced, 100);
    EXPECT_GT(left, 100);
    EXPECT_EQ(pinned[step - 1], hash) << "step " << step << ": 0x" << std::hex << hash;
  }
}

// The order statistics the noise and the hit searches select give what a sort puts there, bit
// for bit, on sets small and large, with ties, long tails, infinities and one value, at every
// kind of rank; the noise of neighbour differences is what the median of SelectQuantile gives.
TEST_F(StarFitTest, OrderStatisticsAreThoseOfASort) {
  std::mt19937 gen(FreshSeed());
  std::normal_distribution<float> normal(1000.0f, 10.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (const std::size_t count : {1u, 2u, 7u, 1023u, 1024u, 1025u, 4225u, 20000u})
    for (int kind = 0; kind < 5; ++kind) {
      std::vector<float> values(count);
      for (float &v : values) {
        v = normal(gen);
        if (kind == 1)
          v = std::round(v / 5.0f); // many ties
        if (kind == 2 && unit(gen) < 0.2f)
          v += 20000.0f * std::pow(unit(gen), 4.0f); // stars' pixels
        if (kind == 3 && unit(gen) < 0.01f)
          v = unit(gen) < 0.5f ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        if (kind == 4)
          v = 3.0f;
      }
      std::vector<float> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      std::uniform_int_distribution<std::size_t> any(0, count - 1);
      for (const std::size_t k : {std::size_t{0}, count / 2, (count - 1) / 2, count - 1, any(gen)}) {
        SCOPED_TRACE(::testing::Message() << "count " << count << ", kind " << kind << ", rank " << k);
        std::vector<float> work = values;
        float next = -1;
        const float at = SelectOrderStatistic(work.data(), count, k, &next);
        EXPECT_TRUE(same(at, sorted[k])) << at << " " << sorted[k];
        if (k + 1 < count)
          EXPECT_TRUE(same(next, sorted[k + 1])) << next << " " << sorted[k + 1];
        else
          EXPECT_EQ(next, -1.0f);
      }
      std::vector<float> differences(count), copy;
      for (float &d : differences)
        d = std::abs(normal(gen) - normal(gen));
      copy = differences;
      const double expected = SelectQuantile(static_cast<int>(count), copy.data(), 0.5f) / (0.6745 * std::sqrt(2.0));
      EXPECT_EQ(expected, NeighbourDifferenceNoise(differences)) << "count " << count;
    }
}

// Whether the noise of neighbour differences exceeds a bar is what comparing
// NeighbourDifferenceNoise with it says, on sets small and large, with ties, infinities and
// NaN, for bars far off, a hair off and exactly at the noise on either side.
TEST_F(StarFitTest, TheNoiseComparedWithABarIsTheComparisonOfTheNoise) {
  std::mt19937 gen(std::random_device{}());
  std::normal_distribution<float> normal(1000.0f, 10.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const std::size_t count : {1u, 2u, 3u, 64u, 65u, 930u, 4160u})
    for (int kind = 0; kind < 4; ++kind) {
      std::vector<float> differences(count);
      for (float &d : differences) {
        d = std::abs(normal(gen) - normal(gen));
        if (kind == 1)
          d = std::round(d / 4.0f) * 4.0f; // many ties at the median
        if (kind == 2 && unit(gen) < 0.05f)
          d = std::numeric_limits<float>::infinity();
        if (kind == 3 && unit(gen) < 0.02f)
          d = std::numeric_limits<float>::quiet_NaN();
      }
      std::vector<float> copy = differences;
      const double noise = NeighbourDifferenceNoise(copy);
      for (const double bar : {0.0, -1.0, 0.5 * noise, noise, std::nextafter(noise, 0.0), std::nextafter(noise, 1e300),
                               noise * (1 - 1e-7), noise * (1 + 1e-7), noise * (1 - 1e-5), noise * (1 + 1e-5),
                               1.9 * noise, 1e-40, 1e300}) {
        SCOPED_TRACE(::testing::Message() << "count " << count << ", kind " << kind << ", bar " << bar);
        copy = differences;
        const bool expected = NeighbourDifferenceNoise(copy) > bar;
        copy = differences;
        EXPECT_EQ(expected, NeighbourDifferenceNoiseAbove(copy, bar)) << "noise " << noise;
      }
    }
}

// The hits and the trails the searches find in areas of a frame full of them (single hits,
// hits spilled into a neighbour, ridges, cosmic-ray tracks at every slant, satellite trails,
// sharp and wide stars, a bloom column), on grey data and compared within their colour, bit
// for bit: a faster search must find the same.
TEST_F(StarFitTest, TheHitAndTrailSearchesFindTheSameBitForBit) {
  constexpr int W = 400, H = 300;
  TSky sky(W, H, 300);
  std::mt19937 gen(20261217);
  std::uniform_real_distribution<double> ux(5, W - 5), uy(5, H - 5), unit(0, 1);
  for (int i = 0; i < 60; ++i)
    AddSensorStar(sky, ux(gen), uy(gen), 2.0 + 4.0 * unit(gen), 30.0 * std::pow(1000.0, unit(gen)));
  for (int i = 0; i < 150; ++i) {
    const double x = ux(gen), y = uy(gen);
    AddTrack(sky, x, y, i % 3 == 0 ? 0.0 : 8.0 * unit(gen), 2 * Pi * unit(gen), 300 + 3000 * unit(gen),
             0.08 * unit(gen));
  }
  AddSatelliteTrail(sky, 100, 50, 0.35, 260);
  AddSatelliteTrail(sky, 300, 200, 1.9, 90, 1.6);
  AddSensorStar(sky, 250.4, 120.6, 3.5, 3e6);
  for (int y = 122; y < 150; ++y)
    sky.At(250, y) += 120000;
  const std::vector<float> frame = CalibratedFrame(sky, 60000, 0.007, 5.0, 5);
  Plane p;
  p.resize(frame.size());
  std::copy(frame.begin(), frame.end(), p.begin());
  std::uint64_t hash = 1469598103934665603ull;
  const auto mix = [&](std::uint64_t v) { hash = (hash ^ v) * 1099511628211ull; };
  int hits = 0, trails = 0;
  for (int step = 1; step <= 2; ++step)
    for (int cy = 10; cy < H; cy += 37)
      for (int cx = 10; cx < W; cx += 41) {
        const std::vector<std::size_t> found = FindHitPixels(p, W, H, cx - 32, cx + 32, cy - 32, cy + 32, step, 12.0f);
        hits += static_cast<int>(found.size());
        for (const std::size_t i : found)
          mix(i);
        TTrail trail;
        if (step == 1 && FindTrailAcross(p, W, H, cx - 32, cx + 32, cy - 32, cy + 32, cy % 2 == 0 ? 12.0f : 0.0f,
                                         trail)) {
          ++trails;
          for (const double v : {trail.Nx, trail.Ny, trail.Rho, trail.Amp, trail.Sigma}) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &v, sizeof bits);
            mix(bits);
          }
        }
      }
  EXPECT_GT(hits, 300);
  EXPECT_GT(trails, 8);
  EXPECT_EQ(0x8df453a67680e05full, hash) << "hits " << hits << ", trails " << trails << ": 0x" << std::hex << hash;
}

// The bloom columns found in areas of a star box's size and of a hit search's reach, laid
// every few pixels over a frame of bloomed stars (along the columns and along the rows, long
// and short), clipped stars without a bloom, bright and faint stars and hits, bit for bit:
// a search that passes over areas holding no column sooner must find the same.
TEST_F(StarFitTest, TheBloomColumnsAreFoundTheSameBitForBit) {
  constexpr int W = 300, H = 220;
  TSky sky(W, H, 300);
  std::mt19937 gen(20261218);
  std::uniform_real_distribution<double> ux(5, W - 5), uy(5, H - 5), unit(0, 1);
  for (int i = 0; i < 40; ++i)
    AddSensorStar(sky, ux(gen), uy(gen), 2.0 + 4.0 * unit(gen), 30.0 * std::pow(3000.0, unit(gen)));
  for (int i = 0; i < 60; ++i)
    sky.At(static_cast<int>(ux(gen)), static_cast<int>(uy(gen))) += 2000 + 60000 * unit(gen);
  // Bloomed stars: the charge beyond the full well run along the columns (or rows) a few to
  // many pixels each way.
  const struct {
    double X, Y, Peak;
    int Up, Down;
    bool Rows;
  } blooms[] = {{60.4, 50.6, 3e6, 6, 14, false},
                {150.2, 110.3, 8e5, 2, 4, false},
                {230.7, 60.2, 2e6, 9, 9, true},
                {90.5, 170.5, 5e6, 20, 3, false}};
  for (const auto &b : blooms) {
    AddSensorStar(sky, b.X, b.Y, 3.4, b.Peak);
    for (int d = -b.Up; d <= b.Down; ++d) {
      const int x = static_cast<int>(b.X) + (b.Rows ? d : 0), y = static_cast<int>(b.Y) + (b.Rows ? 0 : d);
      if (x >= 0 && y >= 0 && x < W && y < H)
        sky.At(x, y) += 150000;
    }
  }
  AddSensorStar(sky, 200.3, 180.8, 3.0, 4e5); // clipped, no bloom
  const std::vector<float> frame = CalibratedFrame(sky, 60000, 0.007, 5.0, 9);
  const TPlaneView view{frame.data(), W, H, W};
  std::uint64_t hash = 1469598103934665603ull;
  const auto mix = [&](std::uint64_t v) { hash = (hash ^ v) * 1099511628211ull; };
  const auto mixDouble = [&](double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    mix(bits);
  };
  int columns = 0, areas = 0;
  for (const int half : {16, 32})
    for (int cy = 3; cy < H; cy += half == 16 ? 7 : 23)
      for (int cx = 2; cx < W; cx += half == 16 ? 7 : 23) {
        ++areas;
        for (const float noise : {0.0f, 12.0f}) {
          const std::vector<TBloomColumn> found = FindBloomColumns(view, cx - half, cx + half - 1, cy - half,
                                                                   cy + half - 1, noise);
          columns += static_cast<int>(found.size());
          mix(found.size());
          for (const TBloomColumn &b : found) {
            mix(b.Vertical ? 1 : 0);
            mix(static_cast<std::uint64_t>(b.CoreWidth));
            mix(static_cast<std::uint64_t>(b.Length));
            for (const double v : {b.CoreX, b.CoreY, b.Level})
              mixDouble(v);
            for (const std::size_t i : b.Pixels)
              mix(i);
          }
        }
      }
  EXPECT_GT(columns, 100);
  EXPECT_LT(columns, 2 * areas);
  EXPECT_EQ(0x31e4de9bb39eb60full, hash) << "columns " << columns << " of " << areas << " areas: 0x" << std::hex << hash;
}

// The star signal with the hits, tracks and trails around it passed over first (as the
// vouching measures the marked stars) and without, at stars among hits, cosmic-ray tracks,
// satellite trails and blooms, and at places beside them, bit for bit: a faster search of what
// lies around a star must leave the same pixels to measure.
TEST_F(StarFitTest, TheStarSignalsAmongHitsAndTrailsGiveTheirValuesBitForBit) {
  constexpr int W = 360, H = 260;
  TSky sky(W, H, 300);
  std::mt19937 gen(20261219);
  std::uniform_real_distribution<double> ux(8, W - 8), uy(8, H - 8), unit(0, 1);
  std::vector<std::pair<double, double>> places;
  for (int i = 0; i < 45; ++i) {
    const double x = ux(gen), y = uy(gen);
    AddSensorStar(sky, x, y, 2.2 + 3.5 * unit(gen), 40.0 * std::pow(2000.0, unit(gen)));
    places.emplace_back(x, y);
    places.emplace_back(x + 4 * unit(gen) - 2, y + 4 * unit(gen) - 2);
  }
  for (int i = 0; i < 120; ++i)
    AddTrack(sky, ux(gen), uy(gen), i % 3 == 0 ? 0.0 : 7.0 * unit(gen), 2 * Pi * unit(gen), 300 + 3000 * unit(gen),
             0.06 * unit(gen));
  AddSatelliteTrail(sky, 90, 60, 0.4, 300);
  AddSatelliteTrail(sky, 260, 190, 2.1, 120, 1.5);
  places.emplace_back(90.5, 60.2);
  places.emplace_back(260.3, 190.6);
  AddSensorStar(sky, 200.4, 100.6, 3.5, 3e6);
  for (int y = 102; y < 125; ++y)
    sky.At(200, y) += 120000;
  places.emplace_back(200.4, 100.6);
  const std::vector<float> frame = CalibratedFrame(sky, 60000, 0.007, 5.0, 13);
  MakeImage(1, W, H, 1, [&](int x, int y, int) { return frame[static_cast<std::size_t>(y * W + x)]; });
  UpdateMinMax(1);
  const float noise = SkyNoise(1, 1) + 0.001f;
  std::uint64_t hash = 1469598103934665603ull;
  const auto mixDouble = [&](double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    hash = (hash ^ bits) * 1099511628211ull;
  };
  int found = 0;
  for (const auto &[x, y] : places) {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    for (const TStarSignal &s : {StarSignalAt(1, fx, fy, noise), MeasureStarSignal(1, fx, fy)}) {
      found += s.Found ? 1 : 0;
      // (The width to a ten-thousandth of a pixel: where the wing fit places a star, the last
      // bits of its width, rounded from the fit's sigma apart from the sigma itself, differ
      // between the optimised build and the sanitizer's.)
      for (const double v : {s.Found ? 1.0 : 0.0, s.Clipped ? 1.0 : 0.0, s.X, s.Y, s.Flux, std::round(s.Fwhm * 1e4),
                             s.Noise, s.RelativeError, s.PositionError})
        mixDouble(v);
    }
  }
  EXPECT_GT(found, 100);
  EXPECT_EQ(0x11e4fa3dc7e6d1c2ull, hash) << "found " << found << ": 0x" << std::hex << hash;
}

// The order statistics give what a sort puts there, bit for bit, on sets of every size around
// the few that are ordered by comparison and well beyond, of every kind the measures select
// from (sky and star pixels, neighbour differences, values on both sides of zero, exact
// zeros, denormal and huge values, infinities, all alike, two values), at every kind of rank;
// a set holding a negative zero beside positive ones gives the same values.
TEST_F(StarFitTest, TheOrderStatisticsOfEveryKindOfSetAreThoseOfASort) {
  std::mt19937 gen(FreshSeed());
  std::normal_distribution<float> normal(1000.0f, 10.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  const float infinity = std::numeric_limits<float>::infinity();
  for (const std::size_t count : {63u, 64u, 65u, 66u, 100u, 129u, 960u, 1100u, 4160u, 30000u})
    for (int kind = 0; kind < 10; ++kind) {
      std::vector<float> values(count);
      for (float &v : values) {
        const float u = unit(gen);
        switch (kind) {
        case 0: v = std::abs(normal(gen) - normal(gen)); break;                          // differences
        case 1: v = normal(gen) + (u < 0.1f ? 30000.0f * unit(gen) * unit(gen) : 0.0f); break; // sky, stars
        case 2: v = normal(gen) - 1000.0f; break;                                        // both sides of zero
        case 3: v = u < 0.4f ? 0.0f : std::round(normal(gen) - 1000.0f) + 0.0f; break;   // exact zeros, ties
        case 4: v = std::ldexp(unit(gen) - 0.5f, static_cast<int>(unit(gen) * 250.0f) - 140); break; // denormal to huge
        case 5: v = u < 0.05f ? -infinity : u > 0.95f ? infinity : normal(gen); break;
        case 6: v = -7.5f; break;                                                         // all alike
        case 7: v = u < 0.5f ? 2.0f : 3.0f; break;                                        // two values
        case 8: v = u < 0.999f ? 5.0f : normal(gen); break;                               // nearly all alike
        default: v = u < 0.3f ? -0.0f : u < 0.6f ? 0.0f : normal(gen) - 1000.0f; break;   // both zeros
        }
      }
      std::vector<float> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      std::uniform_int_distribution<std::size_t> any(0, count - 1);
      for (const std::size_t k : {std::size_t{0}, std::size_t{1}, count / 4, (count - 1) / 2, count / 2, count - 2,
                                  count - 1, any(gen), any(gen)}) {
        SCOPED_TRACE(::testing::Message() << "count " << count << ", kind " << kind << ", rank " << k);
        std::vector<float> work = values;
        float next = -1;
        const float at = SelectOrderStatistic(work.data(), count, k, &next);
        // Two zeros of either sign are the same value; a sort may put them either way.
        EXPECT_TRUE(kind == 9 ? at == sorted[k] : same(at, sorted[k])) << at << " " << sorted[k];
        if (k + 1 < count)
          EXPECT_TRUE(kind == 9 ? next == sorted[k + 1] : same(next, sorted[k + 1])) << next << " " << sorted[k + 1];
        else
          EXPECT_EQ(next, -1.0f);
        work = values;
        EXPECT_TRUE(kind == 9 ? SelectOrderStatistic(work.data(), count, k) == sorted[k]
                              : same(SelectOrderStatistic(work.data(), count, k), sorted[k]));
      }
    }
}
