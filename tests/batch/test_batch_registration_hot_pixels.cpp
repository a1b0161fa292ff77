// Hot pixels and cosmic rays near a marked star on realistic lights (noise, a sloping sky,
// a dither): the search for the marked star stays inside its window and never takes the
// bright pixel for the star - neither on the raw light nor after an earlier registering step
// has resampled it ("An Zieldatei anpassen" before "Zur Zieldatei addieren"), when the
// interpolation has smeared the pixel over its neighbours.
#include "measure/ReferencePoints.h"
#include "support/batch_engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
namespace fs = std::filesystem;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::RegistrationRunFixture;
using quenlith::testing_support::Step;

namespace {

constexpr int W = 110, H = 84;

struct Star {
  double x, y, amplitude, sigma;
};
const std::vector<Star> Field = {{28, 22, 3000, 1.8}, {84, 58, 2200, 2.0}, {50, 66, 1400, 1.7},
                                 {92, 18, 1100, 2.2}, {18, 60, 900, 1.9},  {70, 32, 1000, 2.0}};
const TPointF Marked[2] = {{28, 22}, {84, 58}};

double SkyAt(double x, double y, double shiftX, double shiftY) {
  double v = 120.0 + 0.15 * x + 0.1 * y;
  for (const Star &s : Field) {
    const double dx = x - s.x - shiftX, dy = y - s.y - shiftY;
    v += s.amplitude * std::exp(-(dx * dx + dy * dy) / (2 * s.sigma * s.sigma));
  }
  return v;
}

// A bright pixel beside marked star 1 or 2: a hot pixel stands still on the sensor (it is in
// the reference too), a cosmic ray hits the registered light only.
struct Bright {
  int mark;
  int dx, dy; // from the marked star's place on the sensor
  bool hot;
  float value;
};

class HotPixelRunTest : public RegistrationRunFixture {
protected:
  // Writes light n (1 the reference, 2 the registered one) into folder; returns its pixels.
  std::vector<float> WriteLight(const fs::path &folder, int n, TPointF dither, const Bright &b) {
    std::mt19937 random(500u + static_cast<unsigned>(n));
    std::normal_distribution<double> noise(0.0, 4.0);
    MakeImage(40, W, H, 1,
              [&](int x, int y, int) { return static_cast<float>(SkyAt(x, y, dither.X, dither.Y) + noise(random)); });
    if (b.hot || n == 2) {
      const TPointF m = Marked[b.mark - 1];
      const double sx = m.X + (b.hot ? 0.0 : dither.X), sy = m.Y + (b.hot ? 0.0 : dither.Y);
      const int x = static_cast<int>(std::lround(sx)) + b.dx, y = static_cast<int>(std::lround(sy)) + b.dy;
      SlotImage[40].Planes[1][static_cast<size_t>(y) * W + static_cast<size_t>(x)] += b.value;
    }
    SlotUsed[40] = true;
    UpdateMinMax(40);
    std::vector<float> pixels = SlotImage[40].Planes[1];
    const fs::path file = folder / ("light 0" + std::to_string(n) + ".fit");
    EXPECT_TRUE(SaveFits(40, -32, file.string(), false, false)) << file;
    FreeSlot(40);
    return pixels;
  }

  int Target() const { return BatchEngine().BatchTargetSlot; }

  // The run over the reference and one light with the given marks and registering steps.
  void RunPair(const fs::path &folder, int marks, bool twoSteps) {
    onStarCheck = [this, marks] {
      TSlotMarks &m = SlotMarks[static_cast<size_t>(Target())];
      for (int k = 0; k < marks; ++k) {
        const int x = static_cast<int>(Marked[k].X), y = static_cast<int>(Marked[k].Y);
        (k == 0 ? m.Shape1 : m.Shape2) = {x - 7, y - 7, x + 7, y + 7};
        (k == 0 ? m.Shape1Visible : m.Shape2Visible) = true;
      }
      MarkersChanged = true;
      ClickStarCheckNoMore(true);
      PressStarCheckOk();
    };
    std::vector<Step> steps;
    if (twoSteps)
      steps.push_back({14, {}, false});
    steps.push_back({10, {}, false});
    SetList((folder / "light 01.fit").string(), (folder / "summe.fit").string(), steps);
    for (int n = 2; n <= BatchStepCount; ++n)
      BatchSteps[static_cast<size_t>(n)].Selection = marks;
    Start();
    Drive();
  }
};

// The registered light's offset from the truth: the stack less the reference is the light
// as it was resampled onto the reference; the brightness centroids of the field stars away
// from the bright pixel are compared with the stars' places.
TPointF StackedOffset(const Plane &sum, const std::vector<float> &reference, TPointF avoid) {
  double ex = 0, ey = 0;
  int used = 0;
  for (const Star &s : Field) {
    if (std::hypot(s.x - avoid.X, s.y - avoid.Y) < 10 || s.amplitude < 1000)
      continue;
    double w = 0, wx = 0, wy = 0;
    for (int y = static_cast<int>(s.y) - 6; y <= static_cast<int>(s.y) + 6; ++y)
      for (int x = static_cast<int>(s.x) - 6; x <= static_cast<int>(s.x) + 6; ++x) {
        if (std::hypot(x - s.x, y - s.y) > 6)
          continue;
        const size_t i = static_cast<size_t>(y) * W + static_cast<size_t>(x);
        const double v = static_cast<double>(sum[i]) - reference[i] - (120.0 + 0.15 * x + 0.1 * y);
        w += v;
        wx += v * (x - s.x);
        wy += v * (y - s.y);
      }
    if (w <= 0)
      continue;
    ex += wx / w;
    ey += wy / w;
    ++used;
  }
  if (used == 0)
    return {99, 99};
  return {static_cast<float>(ex / used), static_cast<float>(ey / used)};
}

// Hot pixels and cosmic rays 3 to 20 px from a marked star (inside the search window and
// outside it, among them the two places a search once jumped to), one and two marks, one
// registering step (the search sees the raw light) and two (the second step searches the
// light the first has resampled): the light is stacked within 0.1 px, never left out.
TEST_F(HotPixelRunTest, BrightPixelsBesideAMarkNeitherMoveNorLeaveOutTheLight) {
  const Bright cases[] = {
      {1, 3, 0, true, 4000},   {1, -3, -2, true, 6000},   {1, 4, 3, true, 4000},     {1, -6, 5, true, 4000},
      {1, 7, -7, true, 5000},  {1, 12, 0, true, 4000},    {1, -16, -13, true, 4000}, {1, 0, 20, true, 4000},
      {2, 11, 16, true, 4000}, {2, -5, 4, true, 4000},    {1, 3, 0, false, 6000},    {1, -4, 3, false, 8000},
      {1, 6, -6, false, 6000}, {1, -12, -8, false, 6000}, {2, 8, 8, false, 6000},    {2, -3, -3, false, 9000},
  };
  const TPointF dither{-1.7f, 1.1f};
  int run = 0;
  for (const Bright &b : cases)
    for (const int marks : {1, 2})
      for (const bool twoSteps : {false, true}) {
        if (b.mark > marks)
          continue;
        SCOPED_TRACE(std::string(b.hot ? "hot pixel" : "cosmic ray") + " at (" + std::to_string(b.dx) + ", " +
                     std::to_string(b.dy) + ") from mark " + std::to_string(b.mark) + ", " + std::to_string(marks) +
                     " marks, " + (twoSteps ? "two registering steps" : "one registering step"));
        ResetAllSlots();
        messages.clear();
        const fs::path folder = dir.path / ("run" + std::to_string(run++));
        fs::create_directories(folder);
        const std::vector<float> reference = WriteLight(folder, 1, {0, 0}, b);
        WriteLight(folder, 2, dither, b);
        RunPair(folder, marks, twoSteps);
        EXPECT_TRUE(messages.empty()) << messages.front();
        EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
        EXPECT_EQ(BatchEngine().LeftOutFiles, 0) << (BatchStatus.ReportLines.empty() ? "" : BatchStatus.ReportLines[0]);
        EXPECT_EQ(BatchEngine().BatchFileCounter, 2);
        ASSERT_TRUE(IsUsedSlot(Target()));
        const TPointF m = Marked[b.mark - 1];
        const TPointF off = StackedOffset(SlotImage[static_cast<size_t>(Target())].Planes[1], reference,
                                          {m.X + static_cast<float>(b.dx), m.Y + static_cast<float>(b.dy)});
        EXPECT_LT(std::hypot(off.X, off.Y), 0.1) << off.X << ", " << off.Y;
        FreeSlot(Target());
      }
}

// The search itself, on a plane shaped like a light an earlier step has resampled: a hot
// pixel spread bilinearly over the four pixels around its new place (and one as a cubic
// kernel spreads it, with its negative side lobes), 3 to 8 px from a star of FWHM 4.2; with
// the reference's width known the star is found, not the hit. A brighter star just outside
// the searched rectangle is not taken for the one inside it.
TEST(HotPixelSearch, SmearedHitsAndStarsOutsideTheRectangleAreNotTakenForTheStar) {
  ResetAllSlots();
  struct Case {
    const char *name;
    double hx, hy;  // the smeared hit's place (0 amplitude: none)
    double hitFlux; // what the hit puts into the plane
    bool cubic;
    double ox, oy, outsideAmplitude; // a star outside the rectangle
    float narrowest;                 // the search's narrowest star
  };
  const double sx = 40.3, sy = 36.6; // the star searched
  const Case cases[] = {
      {"bilinear hit 3 px off", sx + 3.2, sy - 0.4, 4500, false, 0, 0, 0, 2.1f},
      {"bilinear hit 4 px off", sx - 2.7, sy + 3.1, 6000, false, 0, 0, 0, 2.1f},
      {"cubic hit 3 px off", sx + 0.5, sy + 3.3, 5000, true, 0, 0, 0, 2.1f},
      {"cubic hit 6 px off", sx - 5.6, sy - 2.2, 8000, true, 0, 0, 0, 2.1f},
      {"bilinear hit 8 px off, outside the rectangle", sx + 8.4, sy + 0.3, 8000, false, 0, 0, 0, 2.1f},
      {"brighter star 10 px off, outside", 0, 0, 0, false, sx + 10.2, sy + 0.7, 9000, 0.0f},
      {"brighter star 11 px off, outside", 0, 0, 0, false, sx - 0.4, sy - 11.3, 9000, 0.0f},
  };
  // The weights of a cubic kernel (a = -0.5) at distance t.
  const auto cubic = [](double t) {
    t = std::fabs(t);
    return t < 1 ? 1.5 * t * t * t - 2.5 * t * t + 1 : t < 2 ? -0.5 * t * t * t + 2.5 * t * t - 4 * t + 2 : 0.0;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(77);
    std::normal_distribution<double> noise(0.0, 4.0);
    MakeImage(1, 96, 80, 1, [&](int x, int y, int) {
      double v = 150 + 0.2 * x + 3000 * std::exp(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / (2 * 1.8 * 1.8));
      if (c.outsideAmplitude > 0)
        v += c.outsideAmplitude * std::exp(-((x - c.ox) * (x - c.ox) + (y - c.oy) * (y - c.oy)) / (2 * 1.8 * 1.8));
      if (c.hitFlux > 0) {
        const double dx = x - c.hx, dy = y - c.hy;
        v += c.hitFlux *
             (c.cubic ? cubic(dx) * cubic(dy) : std::max(0.0, 1 - std::fabs(dx)) * std::max(0.0, 1 - std::fabs(dy)));
      }
      return static_cast<float>(v + noise(random));
    });
    SlotUsed[1] = true;
    UpdateMinMax(1);
    const Plane before = SlotImage[1].Planes[1];
    const TNarrowestStar narrowest(c.narrowest);
    ShiftQuality = 1e6;
    LocateStarPoint(1, 33, 47, 30, 44, -1.0f, false, 2);
    EXPECT_NEAR(LocatedPointX, sx, 0.1);
    EXPECT_NEAR(LocatedPointY, sy, 0.1);
    EXPECT_GT(ShiftQuality, 1.0);
    const TStarSignal signal = StarSignalAt(1, LocatedPointX, LocatedPointY, -1.0f);
    EXPECT_TRUE(signal.Found);
    EXPECT_NEAR(signal.Fwhm, 4.24, 0.3);
    const Plane &after = SlotImage[1].Planes[1];
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin(), after.end()))
        << "every pixel put aside is put back";
    FreeSlot(1);
  }
}

} // namespace
