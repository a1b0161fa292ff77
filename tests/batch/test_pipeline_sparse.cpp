// The pipeline benchmark's "sparse" night (five stars on the frame: multipoint with four marks
// keeps one field star) judged against the truth on the multipoint roads by the brightness
// centroid.
#include "../bench/pipeline/PipelineRoads.h"
#include "batch/BatchRegistration.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

// A night drawn once from its seed (calibrated once for every test of its fixture).
template <unsigned Seed> class TSparseNight : public testing::Test {
protected:
  static void SetUpTestSuite() {
    TPipelineShape shape;
    shape.Width = 2328;
    shape.Height = 1760;
    shape.Lights = 10;
    shape.Calibration = 10;
    shape.Seed = Seed;
    RealNight(shape, "sparse");
    truth_ = std::make_unique<TPipelineTruth>(MakeTruth(shape));
    dir_ = std::make_unique<testing_support::TempDir>("pipeline_sparse_");
    calibrated_ = CalibratedNight(*truth_, dir_->path / "raw", Out());
  }
  static void TearDownTestSuite() {
    truth_.reset();
    dir_.reset();
  }
  static fs::path Out() { return dir_->path / "out"; }
  void SetUp() override { ASSERT_TRUE(calibrated_) << "the sparse night could not be made or calibrated"; }

  // Four points by their centroids, "Sigma": every light's outcome is true (no light
  // off without a line, no reason that did not befall it, no good light lost), and each light
  // that befell (re-pointed or flipped) is left out as moved. Returns how many such lights
  // the run held.
  static int ExpectMovedLightsToldTheirFieldMoved(TAccident befell) {
    const TPipelineTruth &t = *truth_;
    const std::string moved = LeftOutText(TLeaveOutReason::NotFound, "");
    const TRoad road{4, false, false, 5};
    std::vector<double> good;
    RunRoad(t, Out(), GoodLightRoad(road), &good);
    TRoadRun run = RunRoad(t, Out(), road);
    EXPECT_TRUE(run.Ran) << road.Name();
    if (!run.Ran)
      return 0;
    JudgeRoadRun(t, run, good);
    int lights = 0;
    for (int i = 1; i < t.Shape.Lights; ++i) {
      const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
      SCOPED_TRACE(road.Name() + ", " + LightText(t, run, i));
      EXPECT_FALSE(l.ReasonFalse || l.ReasonUntrue || l.NamedInStack || l.SilentOut || l.OffWithoutLine || l.GoodLost);
      if (!t.Lights[static_cast<std::size_t>(i)].Has(befell))
        continue;
      ++lights;
      EXPECT_FALSE(l.Stacked);
      EXPECT_TRUE(std::any_of(l.Lines.begin(), l.Lines.end(),
                              [&](const std::string &line) { return line.starts_with(moved); }));
    }
    return lights;
  }

  static inline std::unique_ptr<TPipelineTruth> truth_;
  static inline std::unique_ptr<testing_support::TempDir> dir_;
  static inline bool calibrated_ = false;
};

// Seed 835700: light 4 re-pointed 234 px, lights 5-10 blurred on a curved field (light 5
// stretched along the vertical as well), light 7 crossed by a trail.
using PipelineSparseRepointed = TSparseNight<835700u>;
// Seed 4410: lights 6-10 flipped by the meridian (light 7 re-pointed 245 px as well, light 10
// hit beside a mark), light 4 stretched along the vertical.
using PipelineSparseFlipped = TSparseNight<4410u>;

// The re-pointed light's four windows held faint stars, the sky and another marked star, and
// the light was told its stars did not match the marked ones, although nothing befell its
// marks: none of them, nor the field star, stands where the light before put it, while the
// light is as bright as the reference.
TEST_F(PipelineSparseRepointed, ARepointedLightIsToldItsFieldMoved) {
  EXPECT_EQ(ExpectMovedLightsToldTheirFieldMoved(TAccident::Repointed), 1); // light 4
}

// The first flipped light's points lay on faint stars and the sky: too weak by its points, it
// was told its stars did not match the marked ones, a bright mark seeming held at its point.
// Neither its marked stars nor the field star stand where the light before put them.
TEST_F(PipelineSparseFlipped, AFlippedLightIsToldItsFieldMoved) {
  EXPECT_EQ(ExpectMovedLightsToldTheirFieldMoved(TAccident::Turned), 5); // lights 6-10
}

} // namespace
