// "Kreuzkorrelation" with "Add" in one registering step finds each later light against the
// running sum. Along the sum's edges lie strips that only some of its lights covered, each at
// the level of the lights it holds: after a light under thin cloud and a sky 2.8 times as
// bright, the strips without it lie a step below the rest. Those steps must not decide how the
// sum's brightness compares with a light's: a clear light that drifted beyond the search's
// reach around the marks was found at the edge of that reach and stacked 4.7 px off, and the
// smeared sum then put every later light 0.3-0.6 px off.
// A night of clear lights (fresh seed, QUENLITH_SEED replays one) but for that cloud, on the
// roads that correlate against the sum and model a shifted field exactly (one mark,
// multipoint): every light is stacked within 0.1 px of the truth.
#include "../bench/pipeline/PipelineRoads.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

unsigned FreshSeed() {
  if (const char *given = std::getenv("QUENLITH_SEED"))
    return static_cast<unsigned>(std::stoul(given));
  return std::random_device{}();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr int SizeDivisor = 2; // the sanitizer's frames: half as wide and high
#else
constexpr int SizeDivisor = 1;
#endif

// The night: the marks and further multipoint stars where the seed puts them, no accidents but
// thin cloud on light 3, the field moved by the given shifts (px at 2328 x 1760, each with up
// to 3 px of the seed's).
TPipelineTruth CloudThenDriftNight(unsigned seed) {
  TPipelineShape shape;
  shape.Width = 2328 / SizeDivisor;
  shape.Height = 1760 / SizeDivisor;
  shape.Lights = 7;
  shape.Calibration = 3;
  shape.Seed = seed;
  RandomAccidentNight(shape);
  shape.CosmicRays = 0;
  shape.Trail = false;
  shape.FlatSpread = 0;
  TPipelineTruth t = MakeTruth(shape);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  // Light 2 leaves strips of 12 and 25 px, the cloud's light of 15 and 3 px; light 5 lies 43
  // px off the reference, beyond the correlation's reach of 40 px around the marks.
  static constexpr double Shift[7][2] = {{0, 0}, {6, 25}, {-32, -12}, {-14, 2}, {45, 2}, {-12, 24}, {5, 12}};
  const double scale = 1.0 / SizeDivisor;
  for (std::size_t i = 0; i < t.Lights.size(); ++i) {
    t.Lights[i] = TLightState{TAccident::None, false, 1, 1, -1, i == 0 ? "reference" : "clear"};
    t.Hits[i].clear();
    if (i > 0)
      t.Motions[i] = {scale * (Shift[i][0] + 3 * u(rng)), scale * (Shift[i][1] + 3 * u(rng)), 0, 0};
  }
  t.Lights[2] = TLightState{TAccident::ThinCloud, false, 0.46, 2.8, -1, "cloud 46 % flux, sky 2.8x"};
  t.Lights[2].Kinds = AccidentBit(TAccident::ThinCloud);
  t.MarkHits.clear();
  t.LightHot.clear();
  if (t.OddMark >= 0) { // the seed's faint or saturated mark, as bright as the marks are
    const std::size_t odd = static_cast<std::size_t>(t.OddMark);
    const double peak = (odd == 0 ? 1.0 : 0.8) * MarkPeak;
    t.Points[odd].Peak = t.Stars[odd].Peak = t.Marks[odd].Peak = peak;
  }
  t.OddMark = -1;
  t.OddKind = TAccident::None;
  t.Curvature = 0;
  return t;
}

TEST(PipelineRunningSum, LightsAfterACloudyOneAreFoundAgainstTheSumWhereTheyLie) {
  const unsigned seed = FreshSeed();
  std::printf("seed %u (QUENLITH_SEED=%u replays it)\n", seed, seed);
  testing_support::TempDir dir("running_sum_");
  const TPipelineTruth t = CloudThenDriftNight(seed);
  const fs::path raw = dir.path / "raw", out = dir.path / "out";
  fs::create_directories(out);
  InstallPipelineHost(t);
  const bool prepared = WriteFrames(t, raw, 1) && OurMasters(t, raw, out) && OurCalibration(t, raw, out);
  UninstallPipelineHost();
  ASSERT_TRUE(prepared) << "the frames, masters or calibrated lights could not be made";
  for (const TRoad &road : {TRoad{4, true, false, 0}, TRoad{8, true, false, 0}}) {
    const TRoadRun run = RunRoad(t, out, road);
    ASSERT_TRUE(run.Ran) << road.Name();
    for (int i = 0; i < t.Shape.Lights; ++i) {
      const TRoadLight &o = run.Lights[static_cast<std::size_t>(i)];
      std::printf("%s\n", LightText(t, run, i).c_str());
      EXPECT_TRUE(o.Stacked && o.Error >= 0 && o.Error <= 0.1)
          << road.Name() << ", light " << i + 1 << " (" << t.Lights[static_cast<std::size_t>(i)].What
          << "): " << (o.Stacked ? "stacked " + std::to_string(o.Error) + " px off" : std::string("not stacked"))
          << ", seed " << seed;
    }
  }
}

} // namespace
