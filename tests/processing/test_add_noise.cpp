/*
 * Checks AddNoise on synthetic images: slot 1 holds the source, slot 2 receives source plus noise,
 * and the tests measure the difference between them. They cover the noise strength, repeatability
 * from a seed, limits by no-data, frame and layer, scaling with brightness, and early stops.
 * Slots, generator, worker count, stop flag and hooks are globals shared by the tests, so the
 * fixture resets them around each one.
 */
#include "processing/AddNoise.h"

#include "core/DisplaySettings.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "support/run_program.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quenlith {
namespace {

using testing_support::MakeImage;

class AddNoiseTest : public ::testing::Test {
protected:
  // The fixed seed makes the random draws repeatable, so the statistical tolerances below give the
  // same verdict on every run. Clearing RememberedNoise lets a test tell whether its own call
  // filled it.
  void SetUp() override {
    ResetAllSlots();
    RememberedNoise = {};
    SeedNoiseGenerator(20261214);
  }
  // Hooks go first because a test's lambda may hold a reference to a local counter that no longer
  // exists once the test has returned.
  void TearDown() override {
    ResetShellHooks();
    SetParallelWorkerCount(0);
    AbortRequested = false;
    ResetAllSlots();
  }
  // Source in slot 1, its copy in slot 2.
  void Make(int w, int h, int planes, float value) {
    MakeImage(1, w, h, planes, [value](int, int, int) { return value; });
    MakeImage(2, w, h, planes, [value](int, int, int) { return value; });
    UpdateMinMax(1);
    UpdateMinMax(2);
  }
  // numpy's rms, minimum and maximum of target - source over plane 1.
  std::string NumpyStats() {
    // The process id keeps test programs running at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("noise" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const Plane &s = SlotImage[1].Planes[1], &t = SlotImage[2].Planes[1];
    std::vector<float> d(s.size());
    for (size_t i = 0; i < s.size(); ++i)
      d[i] = t[i] - s[i];
    const std::string in = (dir / "d.raw").string(), out = (dir / "out.txt").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char *>(d.data()), static_cast<std::streamsize>(d.size() * 4));
    // Squares are summed in float64 to keep precision over a million values. The three printed
    // numbers are read back in the order rms, minimum, maximum.
    const std::string text = testing_support::ProgramOutput(
        {"/usr/bin/python3", "-c",
         "import sys, numpy as np\nd = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)\n"
         "print(np.sqrt(np.mean(d * d)), d.min(), d.max())",
         in},
        out);
    std::filesystem::remove_all(dir);
    return text;
  }
};

TEST_F(AddNoiseTest, RmsMatchesTheStrengthOnAMegapixel) {
  struct Case {
    const char *Name;
    int Distribution, Frequency;
  };
  const Case cases[] = {{"gauss", NoiseGauss, NoiseConstant},
                        {"uniform", NoiseUniform, NoiseConstant},
                        {"gauss_low_pass", NoiseGauss, NoiseLowPass},
                        {"uniform_low_pass", NoiseUniform, NoiseLowPass}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    Make(1000, 1000, 1, 1000.0f);
    ASSERT_TRUE(AddNoise(1, 2, c.Distribution, false, 25.0, c.Frequency));
    std::istringstream in(NumpyStats());
    double rms = 0, lo = 0, hi = 0;
    ASSERT_TRUE(in >> rms >> lo >> hi);
    // For independent Gaussian draws the rms of a million samples scatters by about 25 /
    // sqrt(2,000,000) = 0.018, far inside the 0.25 allowed.
    EXPECT_NEAR(rms, 25.0, 25.0 * 0.01);
    if (c.Distribution == NoiseUniform && c.Frequency == NoiseConstant) {
      // Spread evenly over +-strength * sqrt(3).
      EXPECT_LE(hi, 25.0 * std::sqrt(3.0) + 1e-3);
      // The limit is 43.30. About 1,150 of a million even draws fall in the top 0.1, so the
      // maximum must come that close.
      EXPECT_GT(hi, 25.0 * std::sqrt(3.0) - 0.1);
      EXPECT_GE(lo, -25.0 * std::sqrt(3.0) - 1e-3);
    }
    EXPECT_TRUE(RememberedNoise.Valid);
    EXPECT_EQ(RememberedNoise.Distribution, c.Distribution);
  }
}

TEST_F(AddNoiseTest, SameSeedSameImageOnAnyNumberOfThreads) {
  std::vector<float> first;
  for (int workers : {1, 2, 8}) {
    SCOPED_TRACE(workers);
    SetParallelWorkerCount(workers);
    // Seed and images are both renewed per pass, so the worker count is the only thing that
    // differs between the compared results.
    SeedNoiseGenerator(7);
    Make(317, 211, 1, 100.0f);
    ASSERT_TRUE(AddNoise(1, 2, NoiseGauss, true, 5.0, NoiseLowPass));
    if (first.empty())
      first = SlotImage[2].Planes[1];
    else
      EXPECT_EQ(std::memcmp(first.data(), SlotImage[2].Planes[1].data(), first.size() * 4), 0);
  }
  // Another seed must give another picture; otherwise output that ignores the seed would pass the
  // loop above.
  SeedNoiseGenerator(8);
  Make(317, 211, 1, 100.0f);
  ASSERT_TRUE(AddNoise(1, 2, NoiseGauss, true, 5.0, NoiseLowPass));
  EXPECT_NE(std::memcmp(first.data(), SlotImage[2].Planes[1].data(), first.size() * 4), 0);
}

TEST_F(AddNoiseTest, EdgeCases) {
  // Strength 0: the copy equals the source; no-data stays no-data.
  Make(40, 30, 1, 7.0f);
  SlotImage[1].Planes[1][5] = NoData;
  SlotImage[2].Planes[1][5] = NoData;
  ASSERT_TRUE(AddNoise(1, 2, NoiseGauss, false, 0.0, NoiseLowPass));
  EXPECT_EQ(SlotImage[1].Planes[1], SlotImage[2].Planes[1]);
  ASSERT_TRUE(AddNoise(1, 2, NoiseUniform, true, 50.0, NoiseConstant));
  EXPECT_EQ(SlotImage[2].Planes[1][5], NoData);

  // A selection frame limits the noise; a colour plane outside the layers gets the source.
  Make(40, 30, 3, 7.0f);
  SlotHasWindow[2] = true;
  SlotMarks[2].Shape1Visible = true;
  // Both corners belong to the frame: x 10 to 19 and y 5 to 14, which makes 100 pixels.
  SlotMarks[2].Shape1 = {10, 5, 19, 14};
  DisplaySettings[2].LayerSet = 2; // "G"
  // This marker differs from the source's 7 and is expected to survive, which shows that a plane
  // outside LayerSet is left as it stands.
  SlotImage[2].Planes[1][0] = 99.0f;
  ASSERT_TRUE(AddNoise(1, 2, NoiseGauss, false, 10.0, NoiseConstant));
  int changed = 0;
  for (int p = 1; p <= 3; ++p)
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        const bool inside = x >= 10 && x <= 19 && y >= 5 && y <= 14;
        const float v = GetPixelValue(2, p, x, y);
        if (p != 2 || !inside)
          EXPECT_EQ(v, p == 1 && x == 0 && y == 0 ? 99.0f : 7.0f) << p << " " << x << " " << y;
        else
          changed += v != 7.0f;
      }
  EXPECT_GT(changed, 90);
}

TEST_F(AddNoiseTest, BrightnessAdaptation) {
  // Minimum 0, maximum 1000: a pixel at 500 gets the full strength, one at 0 a third.
  MakeImage(1, 1000, 400, 1, [](int x, int y, int) { return x == 0 && y == 0 ? 1000.0f : (y < 200 ? 500.0f : 0.0f); });
  // The target starts at 0, not as a copy, so the differences below come out right only if the
  // source values are written along with the noise.
  MakeImage(2, 1000, 400, 1, [](int, int, int) { return 0.0f; });
  UpdateMinMax(1);
  SlotImage[2].MaxValue = 1000.0f;
  SlotImage[2].MinValue = 0.0f;
  // Stale extremes: a pixel below the model's floor gets no noise rather than NaN.
  SlotImage[1].Planes[1][1] = -500.0f;
  ASSERT_TRUE(AddNoise(1, 2, NoiseGauss, true, 30.0, NoiseConstant));
  double bright = 0, dark = 0;
  for (int y = 0; y < 400; ++y)
    for (int x = 2; x < 1000; ++x) {
      // Columns 0 and 1 hold the two special pixels of row 0 and are skipped in all rows, leaving
      // 200 * 998 samples per half.
      const double d = GetPixelValue(2, 1, x, y) - GetPixelValue(1, 1, x, y);
      (y < 200 ? bright : dark) += d * d;
    }
  EXPECT_NEAR(std::sqrt(bright / (200 * 998)), 30.0, 0.5);
  EXPECT_NEAR(std::sqrt(dark / (200 * 998)), 10.0, 0.2);
  EXPECT_EQ(GetPixelValue(2, 1, 1, 0), -500.0f);
}

TEST_F(AddNoiseTest, StopsWhenAskedOrWhenTheResultGoes) {
  Make(2000, 1500, 1, 10.0f);
  int pumps = 0;
  // The flag is raised on the second call, so the run is stopped after it has started, not before.
  Hooks().processPendingEvents = [&pumps] {
    if (++pumps == 2)
      AbortRequested = true;
  };
  EXPECT_FALSE(AddNoise(1, 2, NoiseGauss, false, 5.0, NoiseConstant));
  EXPECT_FALSE(RememberedNoise.Valid);

  // The result image freed from inside the event loop: the loop ends, nothing is touched.
  pumps = 0;
  Hooks().processPendingEvents = [&pumps] {
    if (++pumps == 2)
      ReleaseSlot(2);
  };
  Make(2000, 1500, 1, 10.0f);
  EXPECT_FALSE(AddNoise(1, 2, NoiseGauss, false, 5.0, NoiseConstant));
  EXPECT_FALSE(AddNoise(1, 3, NoiseGauss, false, 5.0, NoiseConstant)); // no such image
}

} // namespace
} // namespace quenlith
