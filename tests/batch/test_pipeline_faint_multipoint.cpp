// Multipoint marks with one faint marked star on nights of 2328 x 1760 drawn from a seed (the
// pipeline benchmark's RandomAccidentNight: hits and trails beside marks, a scale change, a
// meridian flip), every light judged against the truth:
//   - two registering steps with "Add": what the adding step accumulates of a light that
//     "An Zieldatei anpassen" resampled lies where the stack shows it: the stack's stars stand
//     on the reference's, with no ghost of a light added off its place, and the roads'
//     measure of each light agrees;
//   - the warp grid carries the faint point's own error whole to the light beside it: a light
//     stacked more than 0.1 px off there has a line saying so; none is stacked off without a
//     line, none named left out is in the stack, none is left out without a line.
// Each night is made once and serves both roads (one test: the frames are not made twice).
#include "../bench/pipeline/PipelineRoads.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The memory is under test there, the sizes and the second seed are the normal build's.
constexpr int SizeDivisor = 2;
const std::vector<unsigned> Seeds = {3};
constexpr double CentreTolerance = 0.5;
#else
constexpr int SizeDivisor = 1;
constexpr double CentreTolerance = 0.3;
// Seeds whose nights draw a faint mark (20x and 6.5x the noise).
const std::vector<unsigned> Seeds = {3, 21};
#endif

double At(const FIT &img, int x, int y) {
  return img.Planes[1][static_cast<std::size_t>(y) * static_cast<std::size_t>(img.Width) + static_cast<std::size_t>(x)];
}

// The median of the 5 x 5 block around (x, y): a star's light, not a hit. "Add" keeps the hits
// of every light, and a ray of a few pixels (a 2 x 4 block of 9,000 counts beside a marked star
// in one night) survives a 3 x 3 median; a star of the nights' width fills more than half of a
// 5 x 5 block at half its peak or more, a light added off its place as much as its own star.
double Median25(const FIT &img, int x, int y) {
  std::array<double, 25> v{};
  std::size_t k = 0;
  for (int py = y - 2; py <= y + 2; ++py)
    for (int px = x - 2; px <= x + 2; ++px)
      v[k++] = At(img, px, py);
  std::nth_element(v.begin(), v.begin() + 12, v.end());
  return v[12];
}

// The brightest 5 x 5 median of the stack in the ring 6-30 px around a reference star, above
// the ring's median, as a fraction of the star's own peak above it: a light added 6-30 px off
// its place leaves a ghost of its share of the peak there.
double GhostRatio(const FIT &img, double x, double y) {
  const int cx = static_cast<int>(std::lround(x)), cy = static_cast<int>(std::lround(y));
  std::vector<double> ring;
  double ghost = -1e30;
  for (int py = cy - 30; py <= cy + 30; ++py)
    for (int px = cx - 30; px <= cx + 30; ++px) {
      const int d2 = (px - cx) * (px - cx) + (py - cy) * (py - cy);
      if (d2 < 36 || d2 > 900)
        continue;
      const double v = At(img, px, py);
      if (!IsValid(static_cast<float>(v)))
        continue;
      ring.push_back(v);
      ghost = std::max(ghost, Median25(img, px, py));
    }
  if (ring.empty())
    return 1;
  std::nth_element(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2), ring.end());
  const double floor = ring[ring.size() / 2];
  double peak = -1e30;
  for (int py = cy - 2; py <= cy + 2; ++py)
    for (int px = cx - 2; px <= cx + 2; ++px)
      peak = std::max(peak, Median25(img, px, py));
  return peak > floor ? (ghost - floor) / (peak - floor) : 1;
}

// Bright stars of the reference with no other star of a twentieth of their peak within 40 px,
// well inside the frame (every dithered light covers them).
std::vector<TStar> LoneBrightStars(const TPipelineTruth &t) {
  std::vector<TStar> out;
  const double w = t.Shape.Width, h = t.Shape.Height;
  for (const TStar &s0 : t.Stars) {
    const TStar s = t.InLight(0, s0);
    if (s.X < 0.15 * w || s.X > 0.85 * w || s.Y < 0.15 * h || s.Y > 0.85 * h || s0.Peak < 3000 || s0.Peak > 40000)
      continue;
    bool lone = true;
    for (const TStar &o0 : t.Stars) {
      const TStar o = t.InLight(0, o0);
      if (&o0 != &s0 && std::hypot(o.X - s.X, o.Y - s.Y) < 40 && o0.Peak > s0.Peak / 20)
        lone = false;
    }
    if (lone)
      out.push_back(s);
  }
  return out;
}

void ExpectEveryLightToldTrue(const TPipelineTruth &t, TRoadRun &run) {
  JudgeRoadRun(t, run, {});
  for (int i = 1; i < t.Shape.Lights; ++i) {
    const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
    SCOPED_TRACE(run.Road.Name() + ", " + LightText(t, run, i));
    EXPECT_FALSE(l.OffWithoutLine) << "stacked " << l.Error << " px off without a line";
    EXPECT_FALSE(l.NamedInStack) << "a line leaves it out, yet it is in the stack";
    EXPECT_FALSE(l.SilentOut) << "left out without a line";
    if (l.Stacked && l.MarkError > 0.1 && l.Error < 0.5) {
      bool told = false;
      for (const std::string &line : l.Lines)
        told = told || line.find("schwach") != std::string::npos;
      EXPECT_TRUE(told) << "off beside the faint point, and no line says the point is faint";
    }
  }
}

TEST(PipelineFaintMultipoint, EveryLightStackedWhereTheStackShowsItOrToldOf) {
  testing_support::TempDir dir("pipeline_faint_multipoint_");
  int faintNights = 0;
  for (const unsigned seed : Seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TPipelineShape shape;
    shape.Width = 2328 / SizeDivisor;
    shape.Height = 1760 / SizeDivisor;
    shape.Lights = 9;
    shape.Calibration = 3;
    shape.Seed = seed;
    RandomAccidentNight(shape);
    TPipelineTruth t = MakeTruth(shape);
    if (t.OddKind != TAccident::FaintMark)
      continue;
    ++faintNights;
    const fs::path raw = dir.path / "raw", out = dir.path / "out";
    ASSERT_TRUE(CalibratedNight(t, raw, out));

    // Two steps, "Add", multipoint with 8 marks: the roads' measure of each light.
    const TRoad twoStepAdd{8, true, true, 0};
    TRoadRun run = RunRoad(t, out, twoStepAdd);
    ASSERT_TRUE(run.Ran);
    ExpectEveryLightToldTrue(t, run);
    int stacked = 0;
    for (int i = 1; i < t.Shape.Lights; ++i) {
      const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
      if (l.Stacked && l.Lines.empty()) {
        ++stacked;
        EXPECT_LT(l.Error, 0.1) << "light " << i + 1 << " (" << t.Lights[static_cast<std::size_t>(i)].What << ")";
      }
    }
    // One step, "Sigma", multipoint with 4 marks, the faint one among them.
    TRoadRun four = RunRoad(t, out, {4, false, false, 5});
    ASSERT_TRUE(four.Ran);
    ExpectEveryLightToldTrue(t, four);
    // The same road once more, its stack itself: the reference's lone bright stars with no
    // ghost of a light added off its place beside them (the fault looked for put lights
    // 11-25 px off), their centres on the reference's within 0.3 px (lights told of lie up to
    // 0.15 px off beside the faint point; half a pixel on the sanitizer's half-size frames,
    // where they lie further off; the hits of "Add" stay in).
    TPipelineHost &host = InstallPipelineHost(t);
    host.MarkCount = 2;
    host.PointCount = 8;
    const int slot = OurStack(t, out, StackRunOf(twoStepAdd), "stack_add.fit");
    if (stacked == 0 && slot <= 0) {
      UninstallPipelineHost(); // every light told of as left out: no stack to look at
      fs::remove_all(out);
      continue;
    }
    ASSERT_GT(slot, 0);
    const int lights = StackFileCount;
    const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    const std::vector<TStar> stars = LoneBrightStars(t);
    ASSERT_GE(stars.size(), 5u);
    for (const TStar &s : stars) {
      SCOPED_TRACE("star at " + std::to_string(s.X) + ", " + std::to_string(s.Y));
      // A light of the stacked ones added off its place: a ghost of 1/lights of the peak.
      if (lights >= 2) {
        EXPECT_LT(GhostRatio(img, s.X, s.Y), 0.5 / lights);
      }
      double cx = 0, cy = 0;
      ASSERT_TRUE(StarCentre(img, s.X, s.Y, cx, cy));
      EXPECT_LT(std::hypot(cx - s.X, cy - s.Y), CentreTolerance);
    }
    FreeSlot(slot);
    StackFunction = 0;
    UninstallPipelineHost();
    std::printf("seed %u: %d lights stacked without a line, %d in the stack\n", seed, stacked, lights);

    fs::remove_all(out);
  }
  EXPECT_GE(faintNights, 1) << "no seed drew a faint mark";
}

} // namespace
