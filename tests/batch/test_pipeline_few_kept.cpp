// A combining run ("Sigma", "Mittelmed", "Median") that keeps only two files: the two are
// stacked as their mean, the end line says so and how few of the night's lights went in, and
// the run does not end as if the user had stopped it.
#include "../bench/pipeline/PipelineRun.h"
#include "support/batch_engine_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace quenlith;
using namespace quenlith::bench::pipeline;
using quenlith::testing_support::BatchEngineTest;

namespace {

// Two files with step 10 and no marks, one pixel apart in value: each combine gives their
// mean, names the count and keeps the run's own end.
TEST_F(BatchEngineTest, ACombineOfTwoFilesStacksTheirMeanAndSaysSo) {
  struct TCase {
    int function;
    const char *name;
  };
  for (const TCase c : {TCase{5, "Sigma"}, TCase{4, "Mittelmed"}, TCase{3, "Median"}}) {
    SCOPED_TRACE(c.name);
    WriteFits(dir.path / "p001.fit", 6, 4, 1, [](int x, int y, int) { return x == 2 && y == 1 ? 900.0f : 100.0f; });
    WriteFits(dir.path / "p002.fit", 6, 4, 1, [](int x, int y, int) { return x == 2 && y == 1 ? 300.0f : 100.0f; });
    fs::remove(dir.path / "pair.fit");
    SetList((dir.path / "p001.fit").string(), (dir.path / "pair.fit").string(), {{10, {}, false}});
    StackFunction = c.function;
    Start();
    StackFunction = c.function;
    Drive();
    EXPECT_EQ(StackFileCount, 2);
    EXPECT_FALSE(BatchStop);
    EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
    EXPECT_NE(BatchStatus.SpareLine.find(std::string("Für ") + c.name + " sind mindestens 3 Bilder nötig: 2 Bilder gemittelt."),
              std::string::npos)
        << BatchStatus.SpareLine;
    ASSERT_TRUE(fs::exists(dir.path / "pair.fit"));
    // The mean, not the median's quantile between the two nor either file alone.
    EXPECT_FLOAT_EQ(ValueOf(dir.path / "pair.fit", 0, 0), 100.0f);
    EXPECT_FLOAT_EQ(ValueOf(dir.path / "pair.fit", 2, 1), 600.0f);
    FreeSlot(BatchEngine().BatchTargetSlot);
    StackFunction = 0;
  }
}

// Three files keep the combine as it was: no line about a mean.
TEST_F(BatchEngineTest, ACombineOfThreeFilesSaysNothingOfAMean) {
  for (int i = 1; i <= 3; ++i)
    WriteFits(dir.path / ("t00" + std::to_string(i) + ".fit"), 6, 4, 1,
              [i](int, int, int) { return 100.0f + static_cast<float>(i); });
  SetList((dir.path / "t001.fit").string(), (dir.path / "three.fit").string(), {{10, {}, false}});
  StackFunction = 5;
  Start();
  StackFunction = 5;
  Drive();
  EXPECT_EQ(StackFileCount, 3);
  EXPECT_EQ(BatchStatus.SpareLine.find("gemittelt"), std::string::npos) << BatchStatus.SpareLine;
  EXPECT_TRUE(fs::exists(dir.path / "three.fit"));
  FreeSlot(BatchEngine().BatchTargetSlot);
  StackFunction = 0;
}

// A one-mark "Sigma" night of 12 lights of which ten lie under cloud thick enough to hide
// the mark: the two clear lights are stacked, and the end line names both the mean and the
// count of lights that went in.
TEST(PipelineFewKept, AOneMarkSigmaRunKeepingTwoLightsStacksThemAndSaysSo) {
  TPipelineShape shape;
  shape.Width = 320;
  shape.Height = 240;
  shape.Lights = 12;
  shape.Calibration = 3;
  shape.Seed = 41;
  TPipelineTruth truth = MakeTruth(shape);
  for (int i = 2; i < shape.Lights; ++i) {
    TLightState &l = truth.Lights[static_cast<std::size_t>(i)];
    l.Flux = 0.0005;
    l.Accident = TAccident::ThinCloud;
  }
  testing_support::TempDir dir{"pipeline_few_kept_"};
  const fs::path raw = dir.path / "raw", out = dir.path / "out";
  TPipelineHost &host = InstallPipelineHost(truth);
  host.MarkCount = 1;
  ASSERT_TRUE(WriteFrames(truth, raw, 1));
  fs::create_directories(out);
  ASSERT_TRUE(OurMasters(truth, raw, out));
  ASSERT_TRUE(OurCalibration(truth, raw, out));
  const int stack = OurStack(truth, out, 1, "pair.fit");
  EXPECT_GT(stack, 0) << host.EndLine;
  EXPECT_EQ(StackFileCount, 2);
  EXPECT_FALSE(BatchStop);
  EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
  EXPECT_NE(host.EndLine.find("2 Bilder gemittelt."), std::string::npos) << host.EndLine;
  EXPECT_NE(host.EndLine.find("Nur 2 von 12 Bildern gestapelt."), std::string::npos) << host.EndLine;
  EXPECT_TRUE(fs::exists(out / "pair.fit"));
  StackFunction = 0;
  UninstallPipelineHost();
}

} // namespace
