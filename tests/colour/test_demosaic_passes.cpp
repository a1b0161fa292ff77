// The linear demosaic pass: hand-worked Bayer pixels, flat mosaics and linear colour ramps
// through every kind of pattern (Bayer, other RGB, CMY and CMYG, two and four rows), blank
// mosaic values, the rows a worker owns, and the same bytes on any number of workers.
#include "DemosaicTestSupport.h"
#include "colour/DemosaicPasses.h"
#include "core/NoData.h"
#include "measure/MosaicPattern.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace quenlith;
using namespace quenlith::test;

namespace {

// All workers one after another (the rows of one worker do not depend on another's).
void RunWorkers(MosaicRun &run, const TDemosaicPattern &p, int workers, float rMul = 1, float bMul = 1) {
  const TLinearKernels kernels = BuildLinearKernels(p);
  for (int i = 0; i < workers; ++i)
    LinearInterpolationRows(run.Planes(), p, &kernels, rMul, bMul, i, workers);
}

// The workers on threads of their own, as the driver runs them.
void RunWorkersOnThreads(MosaicRun &run, const TDemosaicPattern &p, int workers) {
  const TLinearKernels kernels = BuildLinearKernels(p);
  const TDemosaicPlanes planes = run.Planes();
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i)
    threads.emplace_back([&, i] { LinearInterpolationRows(planes, p, &kernels, 1, 1, i, workers); });
  for (auto &t : threads)
    t.join();
}

struct PatternCase {
  const char *name;
  TDemosaicPattern pattern;
  bool rgbOnly; // every cell one of red, green, blue
};

const std::vector<PatternCase> &AllPatterns() {
  static const std::vector<PatternCase> cases = {
      {"RGGB", Pattern({{0, 1}, {1, 2}}), true},
      {"GRBG", Pattern({{1, 0}, {2, 1}}), true},
      {"GBRG", Pattern({{1, 2}, {0, 1}}), true},
      {"BGGR", Pattern({{2, 1}, {1, 0}}), true},
      {"R G / B G (not Bayer)", Pattern({{0, 1}, {2, 1}}), true},
      {"CMYG", Pattern({{3, 4}, {5, 1}}), false},
      {"GMCY", Pattern({{1, 4}, {3, 5}}), false},
      {"four rows RGB", Pattern({{0, 1}, {1, 2}, {1, 0}, {2, 1}}), true},
      {"four rows CMYG", Pattern({{3, 4}, {5, 1}, {4, 3}, {1, 5}}), false},
  };
  return cases;
}

constexpr float Tolerance(float v) {
  return 1e-5f * (v < 0 ? -v : v) + 1e-3f;
}

} // namespace

TEST(DemosaicLinear, BayerPixelsAreTheMeansOfTheirNeighbours) {
  // RGGB 5 x 4 with distinct values; (1,1) is blue, (2,1) green, (1,2) green.
  const TDemosaicPattern p = Pattern({{0, 1}, {1, 2}});
  MosaicRun run(5, 4);
  for (int i = 0; i < 20; ++i)
    run.m[std::size_t(i)] = float(i * i % 17 + 3 * i);
  run.Reset();
  RunWorkers(run, p, 1);
  auto M = [&](int x, int y) { return run.M(x, y); };
  // Blue pixel (1,1): green from the cross, red from the diagonals, blue kept.
  EXPECT_FLOAT_EQ(run.At(run.g, 1, 1), (M(1, 0) + M(0, 1) + M(2, 1) + M(1, 2)) / 4);
  EXPECT_FLOAT_EQ(run.At(run.r, 1, 1), ((M(0, 0) + M(0, 2)) / 2 + (M(2, 0) + M(2, 2)) / 2) / 2);
  EXPECT_FLOAT_EQ(run.At(run.b, 1, 1), M(1, 1));
  // Green pixel (2,1) in a blue row: blue from left/right, red from above/below.
  EXPECT_FLOAT_EQ(run.At(run.b, 2, 1), (M(1, 1) + M(3, 1)) / 2);
  EXPECT_FLOAT_EQ(run.At(run.r, 2, 1), (M(2, 0) + M(2, 2)) / 2);
  EXPECT_FLOAT_EQ(run.At(run.g, 2, 1), M(2, 1));
  // Green pixel (1,2) in a red row: red from left/right, blue from above/below.
  EXPECT_FLOAT_EQ(run.At(run.r, 1, 2), (M(0, 2) + M(2, 2)) / 2);
  EXPECT_FLOAT_EQ(run.At(run.b, 1, 2), (M(1, 1) + M(1, 3)) / 2);
  // Red pixel (2,2): blue from the diagonals.
  EXPECT_FLOAT_EQ(run.At(run.b, 2, 2), ((M(1, 1) + M(1, 3)) / 2 + (M(3, 1) + M(3, 3)) / 2) / 2);
}

TEST(DemosaicLinear, BayerSkipsBlankValuesAndGivesNoDataWhenNoneIsLeft) {
  const TDemosaicPattern p = Pattern({{0, 1}, {1, 2}});
  MosaicRun run(5, 5);
  for (float &v : run.m)
    v = 100;
  // Blue pixel (1,1): three of its greens blank, one left at 40.
  run.M(1, 0) = NoData;
  run.M(0, 1) = NoData;
  run.M(2, 1) = -2e9f; // any value at or below -1e9 is blank
  run.M(1, 2) = 40;
  // Blue pixel (3,3): all four greens blank.
  run.M(3, 2) = run.M(2, 3) = run.M(4, 3) = run.M(3, 4) = NoData;
  // Blue (3,1) blank: the green (2,1) takes its blue from (1,1) alone. Both blues of the
  // green (2,3) blank: its blue is NoData, whatever blank values they held.
  run.M(3, 1) = NoData;
  run.M(1, 3) = -2e9f;
  run.M(3, 3) = -3e9f;
  run.Reset();
  RunWorkers(run, p, 1);
  EXPECT_FLOAT_EQ(run.At(run.g, 1, 1), 40);
  EXPECT_EQ(run.At(run.g, 3, 3), NoData);
  EXPECT_FLOAT_EQ(run.At(run.b, 2, 1), 100);
  EXPECT_EQ(run.At(run.b, 2, 3), NoData);
  // Green (3,2) is blank itself and stays blank; its neighbours' estimates still come out.
  EXPECT_FALSE(IsValid(run.At(run.g, 3, 2)));
  for (const auto *plane : {&run.r, &run.g, &run.b})
    for (float v : *plane)
      EXPECT_TRUE(std::isfinite(v));
}

TEST(DemosaicLinear, FlatMosaicOfAnyRgbPatternGivesAFlatImage) {
  for (const PatternCase &c : AllPatterns()) {
    if (!c.rgbOnly)
      continue;
    SCOPED_TRACE(c.name);
    MosaicRun run = MakeMosaic(c.pattern, 9, 8, [](int, int) { return Rgb{1234.5f, 1234.5f, 1234.5f}; });
    RunWorkers(run, c.pattern, 1);
    for (int y = 1; y < 7; ++y)
      for (int x = 1; x < 8; ++x)
        for (const auto *plane : {&run.r, &run.g, &run.b})
          ASSERT_NEAR(run.At(*plane, x, y), 1234.5f, Tolerance(1234.5f)) << x << "," << y;
  }
}

// Every kernel is symmetric and has unit gain for its colour and zero gain for the others,
// so a two-row pattern returns a colour image that is linear in x and y exactly; a four-row
// pattern mixes rows of different phases above and below and is exact only for the
// horizontal ramp, within a vertical slope of a row for the vertical one.
TEST(DemosaicLinear, LinearColourRampsComeBackThroughEveryPattern) {
  for (const PatternCase &c : AllPatterns()) {
    SCOPED_TRACE(c.name);
    const bool fourRows = c.pattern.RowMode == 3;
    const ColourFn ramp = [](int x, int y) {
      return Rgb{100.0f + 3 * x + 2 * y, 200.0f - x + 4 * y, 50.0f + 2 * x - y};
    };
    MosaicRun run = MakeMosaic(c.pattern, 13, 12, ramp);
    RunWorkers(run, c.pattern, 1);
    for (int y = 1; y < 11; ++y)
      for (int x = 1; x < 12; ++x) {
        const Rgb want = ramp(x, y);
        // Vertical slopes are 2, 4 and 1 per row.
        ASSERT_NEAR(run.At(run.r, x, y), want.r, fourRows ? 2.0f : Tolerance(want.r)) << x << "," << y;
        ASSERT_NEAR(run.At(run.g, x, y), want.g, fourRows ? 4.0f : Tolerance(want.g)) << x << "," << y;
        ASSERT_NEAR(run.At(run.b, x, y), want.b, fourRows ? 1.0f : Tolerance(want.b)) << x << "," << y;
      }
  }
}

TEST(DemosaicLinear, SmoothColourImageComesBackClose) {
  // A slowly varying colour image (a few per cent per pixel): every pattern's estimate stays
  // within 1 % of the truth.
  // The colour differences change by a few units per pixel: the weights favour the side
  // whose green matches best, so their change enters to first order.
  const ColourFn smooth = [](int x, int y) {
    return Rgb{1000.0f + 300 * std::sin(x * 0.05f) + 200 * std::cos(y * 0.033f),
               1500.0f + 400 * std::cos(x * 0.033f + y * 0.04f), 800.0f + 250 * std::sin(y * 0.043f - x * 0.017f)};
  };
  for (const PatternCase &c : AllPatterns()) {
    SCOPED_TRACE(c.name);
    MosaicRun run = MakeMosaic(c.pattern, 32, 24, smooth);
    RunWorkers(run, c.pattern, 1);
    for (int y = 1; y < 23; ++y)
      for (int x = 1; x < 31; ++x) {
        const Rgb want = smooth(x, y);
        ASSERT_NEAR(run.At(run.r, x, y), want.r, 0.01f * want.r) << x << "," << y;
        ASSERT_NEAR(run.At(run.g, x, y), want.g, 0.01f * want.g) << x << "," << y;
        ASSERT_NEAR(run.At(run.b, x, y), want.b, 0.01f * want.b) << x << "," << y;
      }
  }
}

TEST(DemosaicLinear, GenericKernelScalesRedAndBlueOnly) {
  const TDemosaicPattern p = Pattern({{3, 4}, {5, 1}});
  MosaicRun plain = MakeMosaic(p, 8, 7, [](int, int) { return Rgb{10, 20, 30}; });
  MosaicRun scaled = plain;
  RunWorkers(plain, p, 1);
  RunWorkers(scaled, p, 1, 2.0f, 0.5f);
  for (int y = 1; y < 6; ++y)
    for (int x = 1; x < 7; ++x) {
      EXPECT_FLOAT_EQ(scaled.At(scaled.r, x, y), 2.0f * plain.At(plain.r, x, y));
      EXPECT_FLOAT_EQ(scaled.At(scaled.g, x, y), plain.At(plain.g, x, y));
      EXPECT_FLOAT_EQ(scaled.At(scaled.b, x, y), 0.5f * plain.At(plain.b, x, y));
    }
}

TEST(DemosaicLinear, AColourThePatternCannotFormIsNoData) {
  // Red and green only: no combination isolates blue. A four-row pattern with an unset cell
  // holds no colour there and must still give finite values.
  const TDemosaicPattern redGreen = Pattern({{0, 1}, {1, 0}});
  const TLinearKernels k = BuildLinearKernels(redGreen);
  EXPECT_EQ(k.Count[0][0][2], 0);
  EXPECT_GT(k.Count[0][0][0], 0);
  MosaicRun run = MakeMosaic(redGreen, 7, 6, [](int, int) { return Rgb{5, 7, 9}; });
  RunWorkers(run, redGreen, 1);
  for (int y = 1; y < 5; ++y)
    for (int x = 1; x < 6; ++x) {
      EXPECT_EQ(run.At(run.b, x, y), NoData);
      EXPECT_NEAR(run.At(run.r, x, y), 5.0f, Tolerance(5));
      EXPECT_NEAR(run.At(run.g, x, y), 7.0f, Tolerance(7));
    }

  const TDemosaicPattern unset = Pattern({{0, 1}, {1, 2}, {1, -1}, {2, 1}});
  MosaicRun holes = MakeMosaic(unset, 6, 6, [](int x, int y) { return Rgb{float(x), float(y), 3}; });
  RunWorkers(holes, unset, 1);
  for (const auto *plane : {&holes.r, &holes.g, &holes.b})
    for (float v : *plane)
      EXPECT_TRUE(std::isfinite(v));
}

TEST(DemosaicLinear, GenericKernelGivesNoDataWhereItReadsABlankValue) {
  // The driver fills blank values before this pass; one that slips through must not turn
  // into a huge valid value through a negative weight.
  const TDemosaicPattern p = Pattern({{3, 4}, {5, 1}});
  MosaicRun run = MakeMosaic(p, 9, 9, [](int, int) { return Rgb{10, 20, 30}; });
  run.M(4, 4) = NoData;
  run.Reset();
  RunWorkers(run, p, 1);
  for (int y = 1; y < 8; ++y)
    for (int x = 1; x < 8; ++x)
      for (const auto *plane : {&run.r, &run.g, &run.b}) {
        const float v = run.At(*plane, x, y);
        EXPECT_TRUE(v == NoData || (v > -1 && v < 100)) << x << "," << y << " " << v;
      }
  EXPECT_TRUE(IsValid(run.At(run.g, 1, 1)));
}

TEST(DemosaicLinear, WorkersOwnTheirRowsAndNeverTheFrame) {
  const TDemosaicPattern p = Pattern({{0, 1}, {1, 2}});
  MosaicRun run = MakeMosaic(p, 7, 9, [](int x, int y) { return Rgb{float(x + y), 2.0f * x, 3.0f * y + 1}; });
  const TLinearKernels kernels = BuildLinearKernels(p);
  // Worker 0 of 3 takes rows 3 and 6 only (row 0 never).
  LinearInterpolationRows(run.Planes(), p, &kernels, 1, 1, 0, 3);
  for (int y = 0; y < 9; ++y) {
    const bool owned = y == 3 || y == 6;
    // Pixel (2,y): red in even rows, green in odd ones; the red plane of an odd-row green
    // pixel changes when interpolated, the green plane of an even-row red pixel too.
    const float *plane = (y & 1) ? run.r.data() : run.g.data();
    const bool changed = plane[std::size_t(y) * 7 + 2] != run.M(2, y);
    EXPECT_EQ(changed, owned) << "row " << y;
  }
  // With all workers the frame keeps the mosaic (the driver blanks it afterwards).
  MosaicRun all = MakeMosaic(p, 7, 9, [](int x, int y) { return Rgb{float(x + y), 2.0f * x, 3.0f * y + 1}; });
  RunWorkers(all, p, 4);
  for (int x = 0; x < 7; ++x)
    for (int y : {0, 8}) {
      EXPECT_EQ(all.At(all.r, x, y), all.M(x, y));
      EXPECT_EQ(all.At(all.g, x, y), all.M(x, y));
      EXPECT_EQ(all.At(all.b, x, y), all.M(x, y));
    }
  for (int y = 0; y < 9; ++y)
    for (int x : {0, 6})
      EXPECT_EQ(all.At(all.g, x, y), all.M(x, y));
}

TEST(DemosaicLinear, AnyWorkerCountGivesTheSameBytes) {
  const ColourFn scene = [](int x, int y) {
    return Rgb{float((x * 37 + y * 11) % 97), float((x * x + 3 * y) % 89), (x + y) % 5 == 0 ? 900.0f : 40.0f};
  };
  const int sizes[][2] = {{6, 6}, {7, 9}, {8, 7}, {9, 8}, {32, 24}, {33, 25}};
  for (const PatternCase &c : AllPatterns())
    for (const auto &size : sizes) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size[0]) + "x" + std::to_string(size[1]));
      MosaicRun one = MakeMosaic(c.pattern, size[0], size[1], scene);
      RunWorkers(one, c.pattern, 1);
      for (int workers : {2, 3, 4, 8}) {
        MosaicRun many = MakeMosaic(c.pattern, size[0], size[1], scene);
        RunWorkersOnThreads(many, c.pattern, workers);
        ASSERT_EQ(0, std::memcmp(one.r.data(), many.r.data(), one.r.size() * sizeof(float))) << workers;
        ASSERT_EQ(0, std::memcmp(one.g.data(), many.g.data(), one.g.size() * sizeof(float))) << workers;
        ASSERT_EQ(0, std::memcmp(one.b.data(), many.b.data(), one.b.size() * sizeof(float))) << workers;
      }
    }
}

TEST(DemosaicLinear, ImagesTooSmallOrBadWorkerIndicesAreLeftAlone) {
  const TDemosaicPattern p = Pattern({{0, 1}, {1, 2}});
  for (auto size : {std::pair{2, 5}, std::pair{5, 2}, std::pair{1, 1}}) {
    MosaicRun run = MakeMosaic(p, size.first, size.second, [](int x, int) { return Rgb{float(x), 1, 2}; });
    RunWorkers(run, p, 2);
    EXPECT_EQ(run.r, run.m);
    EXPECT_EQ(run.g, run.m);
  }
  MosaicRun run = MakeMosaic(p, 6, 6, [](int x, int y) { return Rgb{float(x), float(y), 2}; });
  const TLinearKernels kernels = BuildLinearKernels(p);
  LinearInterpolationRows(run.Planes(), p, &kernels, 1, 1, 2, 2);
  LinearInterpolationRows(run.Planes(), p, &kernels, 1, 1, -1, 2);
  LinearInterpolationRows(run.Planes(), p, &kernels, 1, 1, 0, 0);
  EXPECT_EQ(run.r, run.m);
}

namespace {

// Both VNG passes with the barrier between them, all workers of a pass on threads.
void RunVng(MosaicRun &run, const TDemosaicPattern &p, int workers, float noise, float minValue, float maxValue) {
  const TVngConstants k = TVngConstants::From(noise, minValue, maxValue);
  const TDemosaicPlanes planes = run.Planes();
  for (int pass = 1; pass <= 2; ++pass) {
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
      threads.emplace_back([&, i] {
        if (pass == 1)
          VngGreenRows(planes, p, k, i, workers);
        else
          VngColorPass(planes, p, i, workers, k.Epsilon);
      });
    for (auto &t : threads)
      t.join();
  }
}

float MeanAbsError(const MosaicRun &run, const ColourFn &truth, int margin) {
  double sum = 0;
  int n = 0;
  for (int y = margin; y < run.h - margin; ++y)
    for (int x = margin; x < run.w - margin; ++x) {
      const Rgb t = truth(x, y);
      sum += std::fabs(run.At(run.r, x, y) - t.r) + std::fabs(run.At(run.g, x, y) - t.g) +
             std::fabs(run.At(run.b, x, y) - t.b);
      n += 3;
    }
  return float(sum / n);
}

const TDemosaicPattern Bayers[] = {Pattern({{0, 1}, {1, 2}}), Pattern({{1, 0}, {2, 1}}), Pattern({{1, 2}, {0, 1}}),
                                   Pattern({{2, 1}, {1, 0}})};

} // namespace

TEST(DemosaicVng, FlatMosaicGivesAFlatImageEvenWithTheLowestNoise) {
  // Eight tiny weights (a noise of 0 counts as 1e-4) must not be raised to a floor that
  // pulls the green toward the offset.
  for (const TDemosaicPattern &p : Bayers)
    for (float noise : {0.0f, 1.0f / 7744, 0.5f}) {
      MosaicRun run = MakeMosaic(p, 12, 11, [](int, int) { return Rgb{700, 700, 700}; });
      RunVng(run, p, 1, noise, 700, 700);
      for (int y = 2; y < 9; ++y)
        for (int x = 2; x < 10; ++x)
          for (const auto *plane : {&run.r, &run.g, &run.b})
            ASSERT_NEAR(run.At(*plane, x, y), 700.0f, 1e-3f) << x << "," << y << " noise " << noise;
    }
}

TEST(DemosaicVng, SmoothImageComesBackCloseAndEdgesBetterThanLinear) {
  // The colour differences change by a few units per pixel: the weights favour the side
  // whose green matches best, so their change enters to first order.
  const ColourFn smooth = [](int x, int y) {
    return Rgb{1000.0f + 300 * std::sin(x * 0.05f) + 200 * std::cos(y * 0.033f),
               1500.0f + 400 * std::cos(x * 0.033f + y * 0.04f), 800.0f + 250 * std::sin(y * 0.043f - x * 0.017f)};
  };
  // A grey scene with a sharp vertical and a diagonal edge: linear interpolation smears
  // the colours across them (zipper), the gradient choice keeps to one side.
  const ColourFn edges = [](int x, int y) {
    const float v = (x >= 13 ? 3000.0f : 500.0f) + (x + y >= 30 ? 1000.0f : 0.0f);
    return Rgb{v, v, v};
  };
  for (const TDemosaicPattern &p : Bayers) {
    MosaicRun run = MakeMosaic(p, 32, 24, smooth);
    RunVng(run, p, 1, 1, 0, 3000);
    for (int y = 4; y < 20; ++y)
      for (int x = 4; x < 28; ++x) {
        const Rgb want = smooth(x, y);
        ASSERT_NEAR(run.At(run.r, x, y), want.r, 0.02f * want.r) << x << "," << y;
        ASSERT_NEAR(run.At(run.g, x, y), want.g, 0.02f * want.g) << x << "," << y;
        ASSERT_NEAR(run.At(run.b, x, y), want.b, 0.02f * want.b) << x << "," << y;
      }
    MosaicRun vng = MakeMosaic(p, 32, 24, edges);
    MosaicRun linear = vng;
    RunVng(vng, p, 1, 1, 500, 4000);
    RunWorkers(linear, p, 1);
    EXPECT_LT(MeanAbsError(vng, edges, 4), 0.5f * MeanAbsError(linear, edges, 4));
  }
}

TEST(DemosaicVng, DirectionsAtOrBelowTheOffsetDoNotCount) {
  // Min above every value: the offset lies above all samples, no direction counts, and the
  // green becomes the offset Min - 3c.
  const TDemosaicPattern p = Bayers[0];
  MosaicRun run = MakeMosaic(p, 9, 9, [](int x, int y) { return Rgb{float(x), float(y), 5}; });
  const TVngConstants k = TVngConstants::From(1, 10000, 10100);
  EXPECT_FLOAT_EQ(k.Offset, 10000 - 30);
  VngGreenRows(run.Planes(), p, k, 0, 1);
  EXPECT_FLOAT_EQ(run.At(run.g, 3, 3), k.Offset); // blue pixel of RGGB
  EXPECT_FLOAT_EQ(run.At(run.g, 4, 4), k.Offset); // red pixel
  EXPECT_EQ(run.At(run.g, 3, 4), run.M(3, 4));    // greens untouched
}

TEST(DemosaicVng, ColourPassDropsOneLargeOutlierButKeepsASmallOne) {
  // Flat green: all weights equal. Blue pixel (3,3) of RGGB takes red from its diagonals,
  // whose colour differences are 10, 10, 10 and an outlier.
  const TDemosaicPattern p = Bayers[0];
  struct Case {
    const char *name;
    float outlier;
    float expected;
  };
  const Case cases[] = {{"large outlier dropped", 100, 10},
                        {"small outlier kept", 1, (10 + 10 + 10 + 1) / 4.0f},
                        {"negative differences without an outlier all kept", -9, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MosaicRun run(8, 8);
    for (float &v : run.m)
      v = 50;
    run.Reset();
    const bool negative = c.outlier < 0;
    run.M(2, 2) = run.M(4, 2) = run.M(2, 4) = negative ? 40 : 60;
    run.M(4, 4) = 50 + c.outlier;
    VngColorPass(run.Planes(), p, 0, 1, 0.04f);
    // Negative: -10, -10, -10, -9; their mean -9.75, and -9 is no outlier.
    EXPECT_FLOAT_EQ(run.At(run.r, 3, 3), negative ? 50 - 9.75f : 50 + c.expected);
  }
}

TEST(DemosaicVng, AnyWorkerCountGivesTheSameBytes) {
  const ColourFn scene = [](int x, int y) {
    return Rgb{float((x * 37 + y * 11) % 97), float((x * x + 3 * y) % 89), (x + y) % 5 == 0 ? 900.0f : 40.0f};
  };
  for (const TDemosaicPattern &p : Bayers)
    for (auto size : {std::pair{6, 6}, std::pair{9, 7}, std::pair{32, 24}, std::pair{33, 25}}) {
      MosaicRun one = MakeMosaic(p, size.first, size.second, scene);
      RunVng(one, p, 1, 0.3f, 0, 900);
      for (int workers : {2, 3, 4}) {
        MosaicRun many = MakeMosaic(p, size.first, size.second, scene);
        RunVng(many, p, workers, 0.3f, 0, 900);
        ASSERT_EQ(0, std::memcmp(one.r.data(), many.r.data(), one.r.size() * sizeof(float))) << workers;
        ASSERT_EQ(0, std::memcmp(one.g.data(), many.g.data(), one.g.size() * sizeof(float))) << workers;
        ASSERT_EQ(0, std::memcmp(one.b.data(), many.b.data(), one.b.size() * sizeof(float))) << workers;
      }
    }
}

namespace {

// Both astro passes; the workers' minima of pass 1 are combined at the barrier.
void RunAstro(MosaicRun &run, const TDemosaicPattern &p, int workers, float noise, float minValue) {
  const TAstroConstants k = TAstroConstants::From(noise);
  const TDemosaicPlanes planes = run.Planes();
  std::vector<float> minima(std::size_t(workers), minValue);
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i)
    threads.emplace_back([&, i] { minima[std::size_t(i)] = AstroGreenRows(planes, p, k, minValue, i, workers); });
  for (auto &t : threads)
    t.join();
  threads.clear();
  float minimum = minValue;
  for (float m : minima)
    minimum = std::min(minimum, m);
  const float a = AstroRatioBase(minimum, k);
  for (int i = 0; i < workers; ++i)
    threads.emplace_back([&, i] { AstroColorPass(planes, p, i, workers, k.E3, a); });
  for (auto &t : threads)
    t.join();
}

} // namespace

TEST(DemosaicAstro, FlatMosaicGivesAFlatImage) {
  for (const TDemosaicPattern &p : Bayers) {
    MosaicRun run = MakeMosaic(p, 13, 12, [](int, int) { return Rgb{321, 321, 321}; });
    RunAstro(run, p, 1, 1, 321);
    for (int y = 3; y < 9; ++y)
      for (int x = 3; x < 10; ++x)
        for (const auto *plane : {&run.r, &run.g, &run.b})
          ASSERT_NEAR(run.At(*plane, x, y), 321.0f, 1e-3f) << x << "," << y;
  }
}

TEST(DemosaicAstro, GreenFollowsTheFourTapKernelAlongTheQuietDirection) {
  // Rows constant, columns varying as a cubic: the vertical spread is large, the
  // horizontal one 0, so the green is the row's four-tap value, the row's own value.
  const TDemosaicPattern p = Bayers[0];
  MosaicRun run = MakeMosaic(p, 11, 11, [](int, int y) {
    const float v = 100.0f + 5.0f * float(y * y);
    return Rgb{v, v, v};
  });
  const TAstroConstants k = TAstroConstants::From(0.01f);
  AstroGreenRows(run.Planes(), p, k, 0, 0, 1);
  // Red pixel (4,4) of RGGB: weight of the row 1 / e3, of the column 1 / (spread + e3).
  const float g = [&] {
    const float up1 = 100 + 5 * 9.0f, down1 = 100 + 5 * 25.0f, up3 = 100 + 5 * 1.0f, down3 = 100 + 5 * 49.0f;
    const float mv = (up1 + down1 + up3 + down3) / 4;
    const float wv =
        1 / (std::fabs(up1 - mv) + std::fabs(down1 - mv) + std::fabs(up3 - mv) + std::fabs(down3 - mv) + k.E3);
    const float wh = 1 / k.E3;
    const float row = 100 + 5 * 16.0f;
    return (35.0f / 128 * (wh * 2 * row + wv * (up1 + down1)) - 3.0f / 128 * (wh * 2 * row + wv * (up3 + down3))) /
           ((wh + wv) / 2);
  }();
  EXPECT_NEAR(run.At(run.g, 4, 4), g, 1e-3f);
  EXPECT_NEAR(run.At(run.g, 4, 4), 180.0f, 0.05f);
}

TEST(DemosaicAstro, ColourPassDropsOneLargeRatio) {
  const TDemosaicPattern p = Bayers[0];
  struct Case {
    const char *name;
    float outlier;
    float expected;
  };
  // Green 50, A 0: ratios 1.2, 1.2, 1.2 and the outlier's.
  const Case cases[] = {{"large ratio dropped", 200, 60}, {"small ratio kept", 55, 50 * (1.2f * 3 + 1.1f) / 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MosaicRun run(8, 8);
    for (float &v : run.m)
      v = 50;
    run.Reset();
    run.M(2, 2) = run.M(4, 2) = run.M(2, 4) = 60;
    run.M(4, 4) = c.outlier;
    AstroColorPass(run.Planes(), p, 0, 1, 0.03f, 0);
    EXPECT_NEAR(run.At(run.r, 3, 3), c.expected, 1e-3f);
  }
}

TEST(DemosaicAstro, AnyWorkerCountGivesTheSameBytesWithTheCombinedMinimum) {
  // Bright lines every 7 rows and columns on a faint sky: a pixel 3 from a line in both
  // directions gets both -3 taps on it and falls far below the sky, in some worker's rows;
  // only the combined minimum gives every worker count the one-worker bytes.
  const ColourFn stars = [](int x, int y) {
    const float v = 20.0f + 0.1f * float(x);
    const float s = (x % 7 == 0 || y % 7 == 0) ? 3000.0f : 0.0f;
    return Rgb{v + s, v + 0.8f * s, v + 0.5f * s};
  };
  for (const TDemosaicPattern &p : Bayers)
    for (auto size : {std::pair{7, 7}, std::pair{9, 8}, std::pair{32, 24}, std::pair{33, 25}}) {
      MosaicRun one = MakeMosaic(p, size.first, size.second, stars);
      if (size.first == 32) {
        // The kernel undershoots beside the stars: the minimum does move below the sky.
        MosaicRun probe = one;
        EXPECT_LT(AstroGreenRows(probe.Planes(), p, TAstroConstants::From(0.5f), 20, 0, 1), 19.0f);
      }
      RunAstro(one, p, 1, 0.5f, 20);
      for (const auto *plane : {&one.r, &one.g, &one.b})
        for (float v : *plane)
          ASSERT_TRUE(std::isfinite(v));
      for (int workers : {2, 3, 4}) {
        MosaicRun many = MakeMosaic(p, size.first, size.second, stars);
        RunAstro(many, p, workers, 0.5f, 20);
        ASSERT_EQ(0, std::memcmp(one.r.data(), many.r.data(), one.r.size() * sizeof(float))) << workers;
        ASSERT_EQ(0, std::memcmp(one.g.data(), many.g.data(), one.g.size() * sizeof(float))) << workers;
        ASSERT_EQ(0, std::memcmp(one.b.data(), many.b.data(), one.b.size() * sizeof(float))) << workers;
      }
    }
}

TEST(DemosaicAstro, RatioBaseStaysBelowTheMinimum) {
  const TAstroConstants k = TAstroConstants::From(0.0f);
  EXPECT_FLOAT_EQ(AstroRatioBase(100, TAstroConstants::From(1)), 100 - 18);
  EXPECT_LT(AstroRatioBase(6.0e7f, k), 6.0e7f); // 6 e3 = 0.0018 is below the float step there
}

TEST(DemosaicPasses, SmallImagesWithBlankValuesStayFinite) {
  // The smallest images the driver accepts and odd widths, with blank pixels the driver
  // would normally have filled: every pass stays inside the planes (sanitizer build) and
  // writes finite values.
  const int sizes[][2] = {{6, 6}, {7, 6}, {8, 9}, {9, 7}, {3, 3}, {4, 5}};
  for (const TDemosaicPattern &p : Bayers)
    for (const auto &size : sizes) {
      SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
      MosaicRun base = MakeMosaic(p, size[0], size[1], [](int x, int y) {
        return Rgb{float(10 + x), float(20 + y), 30};
      });
      base.M(size[0] / 2, size[1] / 2) = NoData;
      base.M(0, 0) = NoData;
      base.Reset();
      MosaicRun linear = base, vng = base, astro = base;
      RunWorkers(linear, p, 2);
      RunVng(vng, p, 2, 0.5f, 10, 40);
      RunAstro(astro, p, 2, 0.5f, 10);
      for (const MosaicRun *run : {&linear, &vng, &astro})
        for (const auto *plane : {&run->r, &run->g, &run->b})
          for (float v : *plane)
            ASSERT_TRUE(std::isfinite(v));
    }
}
