// The marks and multipoint points the pipeline benchmark sets on a real frame are stars, as a
// user would set them: each point measured by an oracle (astropy's Gaussian fit on the frame
// as Debian ships it, not the benchmark's copy of it) is as wide and round as a star, never a
// cosmic ray baked into the frame's sky. A frame with few stars gets few points, and what the
// night draws beside a mark names one of them.
#include "../bench/pipeline/PipelineRoads.h"
#include "support/fresh_seed.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

using testing_support::FreshSeed;

struct TFittedPoint {
  double X = 0, Y = 0;
  bool Fitted = false;
  double Wide = 0, Narrow = 0, CentreX = 0, CentreY = 0, Height = 0;
};

// The oracle's Gaussian fit at each point of the frame (file) and the frame's noise.
std::vector<TFittedPoint> OracleFits(const std::string &file, const std::vector<TStar> &points, double &noise,
                                     const std::filesystem::path &scratch) {
  const std::string script =
      (std::filesystem::path(QUENLITH_TEST_DATA).parent_path() / "batch" / "scene_star_oracle.py").string();
  std::vector<std::string> args = {"/usr/bin/python3", script, file};
  for (const TStar &p : points) {
    args.push_back(std::to_string(p.X));
    args.push_back(std::to_string(p.Y));
  }
  std::istringstream out(testing_support::ProgramOutput(args, (scratch / "oracle.txt").string()));
  std::vector<TFittedPoint> fits;
  noise = 0;
  std::string line;
  while (std::getline(out, line)) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "noise")
      in >> noise;
    else if (key == "point") {
      TFittedPoint f;
      in >> f.X >> f.Y;
      f.Fitted = static_cast<bool>(in >> f.Wide >> f.Narrow >> f.CentreX >> f.CentreY >> f.Height);
      fits.push_back(f);
    }
  }
  return fits;
}

TPipelineShape SceneNight(const char *kind, unsigned seed) {
  TPipelineShape shape;
  shape.Lights = 10;
  shape.Calibration = 3;
  shape.Seed = seed;
  RealNight(shape, kind);
  return shape;
}

// Every point on both real frames: a Gaussian of the frame's stars (on these frames 2-8 px
// wide; a cosmic ray's fit is under 0.9 px across its narrow axis), round within a factor of
// two, centred on the point and standing clear of the noise.
TEST(PipelineSceneMarks, EveryPointOfARealFrameLiesOnAStar) {
  testing_support::TempDir dir("pipeline_scene_marks_");
  const unsigned seed = FreshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUENLITH_SEED replays it)");
  for (const char *kind : {"ccd-frame", "hubble"}) {
    SCOPED_TRACE(kind);
    const TPipelineShape shape = SceneNight(kind, seed);
    ASSERT_TRUE(std::filesystem::exists(shape.Scene)) << shape.Scene << " (python3-ccdproc, python3-skimage)";
    const TPipelineTruth t = MakeTruth(shape);
    ASSERT_FALSE(t.Scene.empty());
    ASSERT_GE(t.Points.size(), 2u) << "both marks on stars";
    EXPECT_LE(t.Points.size(), 8u);
    for (int m = 0; m < 2; ++m) {
      EXPECT_EQ(t.Marks[m].X, t.Points[static_cast<std::size_t>(m)].X);
      EXPECT_EQ(t.Marks[m].Y, t.Points[static_cast<std::size_t>(m)].Y);
    }
    double noise = 0;
    const std::vector<TFittedPoint> fits = OracleFits(shape.Scene, t.Points, noise, dir.path);
    ASSERT_EQ(fits.size(), t.Points.size()) << "astropy (python3-astropy) fits every point";
    ASSERT_GT(noise, 0.0);
    for (const TFittedPoint &f : fits) {
      SCOPED_TRACE("point " + std::to_string(f.X) + ", " + std::to_string(f.Y));
      ASSERT_TRUE(f.Fitted);
      EXPECT_GE(f.Narrow, 1.2) << "a cosmic ray, not a star: " << f.Wide << " x " << f.Narrow << " px";
      EXPECT_LE(f.Wide, 2 * f.Narrow) << "a track, not a star";
      EXPECT_LT(std::hypot(f.CentreX - f.X, f.CentreY - f.Y), 3.0) << "the point beside its star";
      EXPECT_GE(f.Height, 3 * noise) << "no star there";
    }
  }
}

// A frame of two stars: the accidents a night draws beside a mark name one of them (the
// draw once took a star beyond the marks from an empty list).
TEST(PipelineSceneMarks, WhatBefallsAStarOfAFewStarFrameNamesOneOfThem) {
  const unsigned first = FreshSeed();
  SCOPED_TRACE("first seed " + std::to_string(first) + " (QUENLITH_SEED replays it)");
  for (unsigned k = 0; k < 12; ++k) {
    const unsigned seed = first + k;
    const TPipelineTruth t = MakeTruth(SceneNight("ccd-frame", seed));
    ASSERT_FALSE(t.Scene.empty()) << "the CCD frame of python3-ccdproc is not readable";
    for (const TLightState &l : t.Lights)
      EXPECT_LT(l.Mark, static_cast<int>(t.Points.size())) << "seed " << seed << ": " << l.What;
  }
}

// A multipoint road that marks more stars than the frame has does not run (the engine would
// ask the first file for more marks without end); the marks' roads do.
TEST(PipelineSceneMarks, AMultipointRoadWithMoreMarksThanTheFramesStarsDoesNotRun) {
  testing_support::TempDir dir("pipeline_scene_marks_");
  const unsigned seed = FreshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUENLITH_SEED replays it)");
  const TPipelineTruth t = MakeTruth(SceneNight("ccd-frame", seed));
  ASSERT_FALSE(t.Scene.empty()) << "the CCD frame of python3-ccdproc is not readable";
  ASSERT_LT(t.Points.size(), 4u) << "the frame shows two stars inside the marks' reach";
  for (const TRoad &road : {TRoad{4, false, false, 5}, TRoad{8, true, false, 5}}) {
    const TRoadRun run = RunRoad(t, dir.path, road);
    EXPECT_FALSE(run.Ran) << road.Name();
    EXPECT_EQ(run.Lights.size(), static_cast<std::size_t>(t.Shape.Lights));
  }
}

} // namespace
