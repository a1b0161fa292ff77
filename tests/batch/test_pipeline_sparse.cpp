// The pipeline benchmark's "sparse" night (five stars on the frame: multipoint with four marks
// keeps one field star) judged against the truth on the multipoint roads by the brightness
// centroid.
#include "../bench/pipeline/PipelineRoads.h"
#include "batch/BatchRegistration.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

// Seed 835700: light 4 re-pointed 234 px, lights 5-10 blurred on a curved field (light 5
// stretched along the vertical as well), light 7 crossed by a trail.
class PipelineSparseRepointed : public testing::Test {
protected:
  static void SetUpTestSuite() {
    TPipelineShape shape;
    shape.Width = 2328;
    shape.Height = 1760;
    shape.Lights = 10;
    shape.Calibration = 10;
    shape.Seed = 835700;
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

  static inline std::unique_ptr<TPipelineTruth> truth_;
  static inline std::unique_ptr<testing_support::TempDir> dir_;
  static inline bool calibrated_ = false;
};

// The re-pointed light's four windows held faint stars, the sky and another marked star, and
// the light was told its stars did not match the marked ones, although nothing befell its
// marks: none of them, nor the field star, stands where the light before put it, while the
// light is as bright as the reference. It is left out as moved, and every other light's
// outcome is true: no light off without a line, no reason that did not befall it.
TEST_F(PipelineSparseRepointed, ARepointedLightIsToldItsFieldMoved) {
  const TPipelineTruth &t = *truth_;
  const std::string moved = LeftOutText(TLeaveOutReason::NotFound, "");
  std::vector<double> good;
  RunRoad(t, Out(), GoodLightRoad(TRoad{4, false, false, 5}), &good);
  int repointed = 0;
  for (const TRoad &road : std::initializer_list<TRoad>{{4, false, false, 5}, {4, false, false, 0}}) {
    TRoadRun run = RunRoad(t, Out(), road);
    ASSERT_TRUE(run.Ran) << road.Name();
    JudgeRoadRun(t, run, good);
    for (int i = 1; i < t.Shape.Lights; ++i) {
      const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
      SCOPED_TRACE(road.Name() + ", " + LightText(t, run, i));
      EXPECT_FALSE(l.ReasonFalse || l.ReasonUntrue || l.NamedInStack || l.SilentOut || l.OffWithoutLine ||
                   l.GoodLost);
      if (!t.Lights[static_cast<std::size_t>(i)].Has(TAccident::Repointed))
        continue;
      ++repointed;
      EXPECT_FALSE(l.Stacked);
      EXPECT_TRUE(std::any_of(l.Lines.begin(), l.Lines.end(),
                              [&](const std::string &line) { return line.starts_with(moved); }));
    }
  }
  EXPECT_EQ(repointed, 2); // light 4 on both roads: the night still shows what it was drawn for
}

} // namespace
