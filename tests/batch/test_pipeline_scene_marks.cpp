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
#include <numeric>
#include <sstream>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

using testing_support::FreshSeed;

struct TFittedPoint {
  double X = 0, Y = 0;
  bool Fitted = false;
  double Wide = 0, Narrow = 0, CentreX = 0, CentreY = 0, Height = 0;
  double ErrorX = 0, ErrorY = 0, ErrorHeight = 0; // the fit's standard errors
};

std::string OracleScript() {
  return (std::filesystem::path(QUENLITH_TEST_DATA).parent_path() / "batch" / "scene_star_oracle.py").string();
}

// The oracle's Gaussian fit at each point of the frame (file) and the frame's noise.
std::vector<TFittedPoint> OracleFits(const std::string &file, const std::vector<TStar> &points, double &noise,
                                     const std::filesystem::path &scratch) {
  std::vector<std::string> args = {"/usr/bin/python3", OracleScript(), file};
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
      f.Fitted = static_cast<bool>(in >> f.Wide >> f.Narrow >> f.CentreX >> f.CentreY >> f.Height >> f.ErrorX >>
                                   f.ErrorY >> f.ErrorHeight);
      fits.push_back(f);
    }
  }
  return fits;
}

// The sharp spots (cosmic rays) the oracle finds in the frame (file): "X Y" each.
std::vector<std::string> OracleSharpSpots(const std::string &file, const std::filesystem::path &scratch) {
  std::istringstream out(
      testing_support::ProgramOutput({"/usr/bin/python3", OracleScript(), "--sharp", file}, (scratch / "sharp.txt").string()));
  std::vector<std::string> spots;
  std::string line;
  while (std::getline(out, line)) {
    std::istringstream in(line);
    std::string key, x, y;
    if (in >> key >> x >> y && key == "sharp")
      spots.push_back(x + " " + y);
  }
  return spots;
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

// The five stars of the CCD frame (where it shows them, as Debian ships it).
constexpr double CcdFrameStars[5][2] = {{169, 38}, {451, 434}, {402, 316}, {123, 497}, {335, 439}};

// The CCD frame cleaned as the benchmark cleans its scene: the cosmic rays it recorded (the
// oracle finds many) are gone, no sharp spot 5 sigma high left, and its five stars are where
// and as bright as on the frame itself, within the oracle's own errors.
TEST(PipelineSceneMarks, TheCosmicRaysOfARealFrameLeaveItsSceneAndItsStarsStay) {
  testing_support::TempDir dir("pipeline_scene_marks_");
  const std::string original = CcdFrameFile;
  ASSERT_TRUE(std::filesystem::exists(original)) << original << " (python3-ccdproc)";
  std::vector<float> frame;
  int w = 0, h = 0;
  ASSERT_TRUE(ReadSceneFrame(original, frame, w, h));
  float sky = 0, noise = 0;
  SceneSkyAndNoise(frame, sky, noise);
  ASSERT_GT(noise, 0.0f);
  const std::vector<float> before = frame;
  EXPECT_GE(CleanSceneHits(frame, w, h, sky, noise), 10);
  const std::size_t changed = static_cast<std::size_t>(
      std::inner_product(frame.begin(), frame.end(), before.begin(), 0L, std::plus<>(),
                         [](float a, float b) { return a != b ? 1L : 0L; }));
  EXPECT_LT(changed, frame.size() / 200) << "the sky is left as it was";
  // The cleaned frame written as FITS for the oracle.
  const int slot = FindFreeSlot();
  ASSERT_GE(slot, 1);
  ASSERT_TRUE(LoadImageFile(slot, original));
  std::copy(frame.begin(), frame.end(), SlotImage[static_cast<std::size_t>(slot)].Planes[1].begin());
  const std::string cleaned = (dir.path / "cleaned.fit").string();
  const bool saved = SaveFits(slot, -32, cleaned, false, false);
  FreeSlot(slot);
  ASSERT_TRUE(saved);
  const std::vector<std::string> hits = OracleSharpSpots(original, dir.path);
  EXPECT_GE(hits.size(), 10u) << "the oracle finds the frame's own cosmic rays";
  const std::vector<std::string> left = OracleSharpSpots(cleaned, dir.path);
  for (const std::string &spot : left)
    ADD_FAILURE() << "a sharp spot left at " << spot;
  std::vector<TStar> stars;
  for (const auto &s : CcdFrameStars)
    stars.push_back({s[0], s[1], 0});
  double noiseBefore = 0, noiseAfter = 0;
  const std::vector<TFittedPoint> was = OracleFits(original, stars, noiseBefore, dir.path);
  const std::vector<TFittedPoint> is = OracleFits(cleaned, stars, noiseAfter, dir.path);
  ASSERT_EQ(was.size(), stars.size());
  ASSERT_EQ(is.size(), stars.size());
  for (std::size_t k = 0; k < stars.size(); ++k) {
    SCOPED_TRACE("star at " + std::to_string(stars[k].X) + ", " + std::to_string(stars[k].Y));
    ASSERT_TRUE(was[k].Fitted && is[k].Fitted);
    EXPECT_GT(was[k].Height, 0.0) << "a star of the frame";
    EXPECT_LE(std::fabs(is[k].CentreX - was[k].CentreX), 2 * was[k].ErrorX);
    EXPECT_LE(std::fabs(is[k].CentreY - was[k].CentreY), 2 * was[k].ErrorY);
    EXPECT_LE(std::fabs(is[k].Height - was[k].Height), 2 * was[k].ErrorHeight);
  }
}

// The Hubble picture (8 bits, a finished picture: its compact stars are as sharp as hits) is
// the scene as it was.
TEST(PipelineSceneMarks, AFinishedPicturesSceneIsNotCleaned) {
  const TPipelineShape shape = SceneNight("hubble", FreshSeed());
  ASSERT_TRUE(std::filesystem::exists(shape.Scene)) << shape.Scene << " (python3-skimage)";
  const TPipelineTruth t = MakeTruth(shape);
  std::vector<float> frame;
  int w = 0, h = 0;
  ASSERT_TRUE(ReadSceneFrame(shape.Scene, frame, w, h));
  float sky = 0, noise = 0;
  SceneSkyAndNoise(frame, sky, noise);
  ASSERT_EQ(t.Scene.size(), frame.size());
  for (std::size_t k = 0; k < frame.size(); ++k)
    ASSERT_EQ(t.Scene[k], static_cast<float>(std::max(0.0f, frame[k] - sky - 3 * noise) * 100.0)) << k;
  EXPECT_GT(CleanSceneHits(frame, w, h, sky, noise), 0) << "(the cleaning would take its compact stars)";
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
