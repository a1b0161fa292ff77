// The pipeline benchmark's frame generator and its headless run of masters, calibration and
// the step-10 "Sigma" stack, on small frames: the frames show the known field where the
// motions put it, and the run ends in a flat, sharp stack without hot pixels whose recorded
// marks follow the known motions.
#include "../bench/pipeline/PipelineRun.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

TPipelineShape SmallShape() {
  TPipelineShape s;
  s.Width = 320;
  s.Height = 240;
  s.Lights = 4;
  s.Calibration = 3;
  return s;
}

// Median of a square block of plane 1.
float BlockMedian(int slot, int cx, int cy, int half) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  std::vector<float> v;
  for (int y = cy - half; y <= cy + half; ++y)
    for (int x = cx - half; x <= cx + half; ++x)
      v.push_back(img.Planes[1][static_cast<std::size_t>(y) * static_cast<std::size_t>(img.Width) +
                                static_cast<std::size_t>(x)]);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The value-weighted centre of the 7 x 7 block around the brightest pixel within 6 pixels of
// (x, y), background taken off.
TStar Centroid(int slot, double x, double y) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const auto at = [&](int px, int py) {
    return img
        .Planes[1][static_cast<std::size_t>(py) * static_cast<std::size_t>(img.Width) + static_cast<std::size_t>(px)];
  };
  int bx = static_cast<int>(std::lround(x)), by = static_cast<int>(std::lround(y));
  const int x0 = bx, y0 = by;
  for (int py = y0 - 6; py <= y0 + 6; ++py)
    for (int px = x0 - 6; px <= x0 + 6; ++px)
      if (at(px, py) > at(bx, by)) {
        bx = px;
        by = py;
      }
  const float floor = BlockMedian(slot, bx, by, 12);
  double sx = 0, sy = 0, s = 0;
  for (int py = by - 3; py <= by + 3; ++py)
    for (int px = bx - 3; px <= bx + 3; ++px) {
      const double v = std::max(0.0f, at(px, py) - floor);
      sx += v * px;
      sy += v * py;
      s += v;
    }
  return {sx / s, sy / s, at(bx, by)};
}

class PipelineRunTest : public ::testing::Test {
protected:
  void SetUp() override { host = &InstallPipelineHost(truth); }
  void TearDown() override {
    StackFunction = 0;
    UninstallPipelineHost();
  }
  testing_support::TempDir dir{"pipeline_run_"};
  TPipelineTruth truth = MakeTruth(SmallShape());
  TPipelineHost *host = nullptr;
};

TEST_F(PipelineRunTest, FramesShowTheFieldWhereTheMotionsPutIt) {
  ASSERT_TRUE(WriteFrames(truth, dir.path, 1));
  const TPipelineShape &s = truth.Shape;
  for (const char *base : {"bias", "dark", "flat"})
    for (int i = 1; i <= s.Calibration; ++i)
      EXPECT_TRUE(fs::exists(FrameFile(dir.path, base, i))) << base << i;
  EXPECT_FALSE(fs::exists(FrameFile(dir.path, "light", s.Lights + 1)));
  double largestShift = 0;
  for (int i = 0; i < s.Lights; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(LoadImageFile(2, FrameFile(dir.path, "light", i + 1)));
    ASSERT_EQ(SlotImage[2].Width, s.Width);
    ASSERT_EQ(SlotImage[2].Height, s.Height);
    for (const TStar &mark : truth.Marks) {
      const TStar expected = truth.InLight(i, mark);
      const TStar found = Centroid(2, expected.X, expected.Y);
      EXPECT_NEAR(found.X, expected.X, 0.15);
      EXPECT_NEAR(found.Y, expected.Y, 0.15);
    }
    const TMotion &m = truth.Motions[static_cast<std::size_t>(i)];
    EXPECT_LE(std::max(std::fabs(m.Dx), std::fabs(m.Dy)), s.MaxShift);
    EXPECT_LE(std::fabs(m.Angle), std::numbers::pi / 180 + 1e-12);
    largestShift = std::max({largestShift, std::fabs(m.Dx), std::fabs(m.Dy)});
    FreeSlot(2);
  }
  EXPECT_EQ(truth.Motions[0].Dx, 0.0) << "light 1 is the reference";
  EXPECT_GT(largestShift, 0.5) << "the lights move";
  // The dark shows the hot pixels, the flat the vignetting, the bias neither.
  ASSERT_TRUE(LoadImageFile(2, FrameFile(dir.path, "dark", 1)));
  const auto hottest = std::max_element(truth.Dark.begin(), truth.Dark.end());
  const std::size_t k = static_cast<std::size_t>(hottest - truth.Dark.begin());
  EXPECT_NEAR(SlotImage[2].Planes[1][k], truth.Bias[k] + *hottest, 6 * std::sqrt(*hottest + 64.0));
  FreeSlot(2);
  ASSERT_TRUE(LoadImageFile(2, FrameFile(dir.path, "flat", 1)));
  const float centre = BlockMedian(2, s.Width / 2, s.Height / 2, 10);
  const float corner = BlockMedian(2, 12, 12, 10);
  EXPECT_GT(centre / corner, 1.3f);
  FreeSlot(2);
}

TEST_F(PipelineRunTest, HeadlessRunStacksTheLightsOnTheReference) {
  const fs::path raw = dir.path / "raw", out = dir.path / "out";
  ASSERT_TRUE(WriteFrames(truth, raw, 1));
  fs::create_directories(out);
  ASSERT_TRUE(OurMasters(truth, raw, out));
  ASSERT_TRUE(OurCalibration(truth, raw, out));
  const int stack = OurStack(truth, out);
  ASSERT_GT(stack, 0);
  EXPECT_TRUE(host->Messages.empty()) << host->Messages.front();
  EXPECT_EQ(host->StarChecks, 1) << "the marks are set once, the rest found automatically";
  EXPECT_TRUE(fs::exists(out / "stack.fit"));

  // The recorded image points of both marks follow the known motions.
  ASSERT_GE(ShiftRecords.size(), static_cast<std::size_t>(truth.Shape.Lights));
  for (int i = 0; i < truth.Shape.Lights; ++i) {
    const TShiftRecord &r = ShiftRecords[static_cast<std::size_t>(i)];
    const TStar a = truth.InLight(i, truth.Marks[0]), b = truth.InLight(i, truth.Marks[1]);
    EXPECT_NEAR(r.ImageX1, a.X, 0.15) << i;
    EXPECT_NEAR(r.ImageY1, a.Y, 0.15) << i;
    EXPECT_NEAR(r.ImageX2, b.X, 0.15) << i;
    EXPECT_NEAR(r.ImageY2, b.Y, 0.15) << i;
  }

  // Sharp, flat, and without hot pixels; the noise below one light's.
  const int w = truth.Shape.Width, h = truth.Shape.Height;
  const TStackFigures f = MeasureStack(stack, truth, 1);
  EXPECT_NEAR(f.Fwhm, truth.Fwhm(), 0.12 * truth.Fwhm());
  EXPECT_NEAR(BlockMedian(stack, 16, 16, 10) / BlockMedian(stack, w / 2, h / 2, 10), 1.0, 0.03);
  const double singleNoise = std::sqrt(SkyLevel + DarkCurrent + 2 * ReadNoise * ReadNoise);
  EXPECT_LT(f.Noise, 0.75 * singleNoise);
  // The hot pixels of the sensor, away from stars: repaired in the calibrated reference light
  // and gone from the stack.
  ASSERT_TRUE(LoadImageFile(2, CalibratedFile(out, 1)));
  const Plane &cal = SlotImage[2].Planes[1];
  const Plane &p = SlotImage[static_cast<std::size_t>(stack)].Planes[1];
  const double margin = 2 * truth.Shape.MaxShift + 4;
  int checked = 0;
  for (std::size_t k = 0; k < truth.Dark.size(); ++k) {
    const int x = static_cast<int>(k % static_cast<std::size_t>(w)),
              y = static_cast<int>(k / static_cast<std::size_t>(w));
    if (truth.Dark[k] <= DarkCurrent || x < margin || y < margin || x >= w - margin || y >= h - margin)
      continue;
    bool nearStar = false;
    for (const TStar &s : truth.Stars)
      nearStar = nearStar || std::hypot(s.X - x, s.Y - y) < 10;
    if (nearStar)
      continue;
    ++checked;
    EXPECT_LT(cal[k], f.Background + 5 * singleNoise) << "hot pixel at " << x << "," << y;
    EXPECT_LT(p[k], f.Background + 8 * f.Noise) << "hot pixel at " << x << "," << y;
  }
  EXPECT_GT(checked, 0);
  FreeSlot(2);
}

// The realistic night: the field turns up to 2 degrees, the flats' levels differ by +-1 %,
// cosmic rays hit every light (some beside the marked stars, brighter than their peaks) and a
// satellite crosses the middle light.
TEST_F(PipelineRunTest, RealisticNightShowsWhatARealNightHas) {
  TPipelineShape shape = SmallShape();
  shape.Lights = 5;
  RealisticNight(shape, true);
  const TPipelineTruth night = MakeTruth(shape);
  EXPECT_DOUBLE_EQ(night.Motions.back().Angle, 2 * std::numbers::pi / 180);
  for (std::size_t i = 1; i < night.Motions.size(); ++i)
    EXPECT_GT(night.Motions[i].Angle, night.Motions[i - 1].Angle) << "the rotation grows";
  EXPECT_DOUBLE_EQ(night.FlatFactor(0), 0.99);
  EXPECT_DOUBLE_EQ(night.FlatFactor(shape.Calibration - 1), 1.01);
  ASSERT_FALSE(night.MarkHits.empty());
  ASSERT_TRUE(WriteFrames(night, dir.path, 1));
  // The flats: the same shape at levels 1.01 / 0.99 apart.
  ASSERT_TRUE(LoadImageFile(2, FrameFile(dir.path, "flat", 1)));
  ASSERT_TRUE(LoadImageFile(3, FrameFile(dir.path, "flat", shape.Calibration)));
  const int w = shape.Width, h = shape.Height;
  EXPECT_NEAR((BlockMedian(3, w / 2, h / 2, 20) - 400) / (BlockMedian(2, w / 2, h / 2, 20) - 400), 1.01 / 0.99, 0.004);
  FreeSlot(2);
  FreeSlot(3);
  // A hit beside a marked star outshines the star.
  for (const THit &hit : night.MarkHits) {
    SCOPED_TRACE(hit.Length);
    ASSERT_TRUE(LoadImageFile(2, FrameFile(dir.path, "light", hit.Length + 1)));
    const Plane &p = SlotImage[2].Planes[1];
    const float value = p[static_cast<std::size_t>(hit.Y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(hit.X)];
    float starPeak = 0;
    for (const TStar &m : night.Marks) {
      const TStar at = night.InLight(hit.Length, m);
      if (std::hypot(at.X - hit.X, at.Y - hit.Y) < 6)
        starPeak = BlockMedian(2, static_cast<int>(std::lround(at.X)), static_cast<int>(std::lround(at.Y)), 0);
    }
    EXPECT_GT(value, 1.4f * starPeak);
    FreeSlot(2);
  }
  // The trail across the middle light, at its centre line.
  ASSERT_TRUE(LoadImageFile(2, FrameFile(dir.path, "light", shape.Lights / 2 + 1)));
  const int tx = w / 2, ty = static_cast<int>(std::lround(0.25 * h + 0.5 * h / w * tx));
  EXPECT_GT(BlockMedian(2, tx, ty, 0), BlockMedian(2, tx, ty + 12, 6) + 1500);
  FreeSlot(2);
}

// The benchmark's measures against cases whose answers are known.
TEST_F(PipelineRunTest, FlatnessAndRegistrationMeasures) {
  // A tilted plane is flat; hot pixels and a star do not change that; a bowl is not.
  const int w = 400, h = 300;
  testing_support::MakeImage(2, w, h, 1, [](int x, int y, int) { return 1000.0f + 0.5f * x - 0.25f * y; });
  EXPECT_LT(StackFlatness(2), 1e-4);
  for (int k = 0; k < 50; ++k)
    SlotImage[2].Planes[1][static_cast<std::size_t>(k * 2311 % (w * h))] = 60000;
  EXPECT_LT(StackFlatness(2), 1e-3);
  testing_support::MakeImage(2, w, h, 1, [](int x, int y, int) {
    return 1000.0f + 0.002f * static_cast<float>((x - 200) * (x - 200) + (y - 150) * (y - 150));
  });
  EXPECT_GT(StackFlatness(2), 0.5);
  FreeSlot(2);
  // The two-point transform from the true places is exact; both points 0.3 px off give 0.3.
  TPipelineShape shape = SmallShape();
  shape.Width = 1000; // enough isolated stars for the fit
  shape.Height = 800;
  RealisticNight(shape, true);
  const TPipelineTruth night = MakeTruth(shape);
  const int light = shape.Lights - 1;
  const TStar a = night.Marks[0], b = night.Marks[1];
  const TStar ia = night.InLight(light, a), ib = night.InLight(light, b);
  TShiftRecord r{float(a.X), float(a.Y), float(b.X), float(b.Y), float(ia.X), float(ia.Y), float(ib.X), float(ib.Y)};
  EXPECT_LT(RegistrationError(night, light, 0, TwoPointSimilarity(r)), 2e-3); // float rounding of the record
  r.ImageX1 += 0.3f;
  r.ImageX2 += 0.3f;
  EXPECT_NEAR(RegistrationError(night, light, 0, TwoPointSimilarity(r)), 0.3, 2e-3);
  // The stars of a light in its own geometry fit the identity; in another light's they do not.
  RenderFrame(night, TFrameKind::Light, light, 2);
  TSimilarity fit;
  ASSERT_TRUE(FitResampledStars(2, night, light, fit));
  for (const std::complex<double> p : JudgedPoints(shape))
    EXPECT_LT(std::abs(fit(p) - p), 0.05);
  EXPECT_FALSE(FitResampledStars(2, night, 0, fit) &&
               std::abs(fit(JudgedPoints(shape).front()) - JudgedPoints(shape).front()) < 0.5);
  FreeSlot(2);
}

// What a run did with each light, read from its lists and status lines: the transform of a
// stacked light against the truth (two marks or multipoint pairs), the line that names a
// light left out (and no other light's line), and the verdict over all lights.
TEST_F(PipelineRunTest, LightOutcomesFromTheRunsListsAndLines) {
  TPipelineShape shape = SmallShape();
  shape.Width = 1000;
  shape.Height = 800;
  shape.Lights = 12;
  RealisticNight(shape, true);
  const TPipelineTruth night = MakeTruth(shape);
  const auto exact = [&](int light, double dx) {
    const TStar a = night.Marks[0], b = night.Marks[1];
    const TStar ia = night.InLight(light, a), ib = night.InLight(light, b);
    return TShiftRecord{float(a.X),       float(a.Y),  float(b.X),       float(b.Y),
                        float(ia.X + dx), float(ia.Y), float(ib.X + dx), float(ib.Y)};
  };
  StackFileList = {CalibratedFile("/x", 1), CalibratedFile("/x", 2), CalibratedFile("/x", 11)};
  StackFileCount = 3;
  ShiftRecords = {exact(0, 0), exact(1, 0.3), exact(10, 0)};
  const std::vector<std::string> lines = {"Ausgelassen, die Sterne passen nicht: " + CalibratedFile("/x", 12),
                                          "Ausgelassen: " + CalibratedFile("/x", 3)};
  std::vector<TLightOutcome> o = LightOutcomes(night, lines, false);
  ASSERT_EQ(o.size(), 12u);
  EXPECT_TRUE(o[0].Stacked && o[1].Stacked && o[10].Stacked);
  EXPECT_LT(o[0].Error, 2e-3);
  EXPECT_NEAR(o[1].Error, 0.3, 2e-3);
  EXPECT_LT(o[10].Error, 2e-3);
  EXPECT_EQ(o[11].Line, lines[0]);
  EXPECT_EQ(o[2].Line, lines[1]);
  EXPECT_TRUE(o[1].Line.empty() && o[3].Line.empty()) << "cal_0012 and cal_0003 name no other light";
  TRunVerdict v = Verdict(o);
  EXPECT_EQ(v.Stacked, 3);
  EXPECT_EQ(v.Within, 2);
  EXPECT_EQ(v.LeftOut, 9);
  EXPECT_EQ(v.WithLine, 2);
  EXPECT_FALSE(v.Ok());

  // Multipoint: the pairs' misses and the fitted similarity's; exact pairs miss nothing, one
  // pair 0.4 px off misses 0.4 there, all pairs 0.2 px off miss 0.2 everywhere.
  std::vector<TShiftPoint> pairs;
  for (const TStar &s : {night.Marks[0], night.Marks[1], TStar{200, 600, 0}, TStar{800, 150, 0}}) {
    const TStar at = night.InLight(5, s);
    pairs.push_back({float(s.X), float(s.Y), float(at.X), float(at.Y)});
  }
  EXPECT_LT(MultipointError(night, 5, pairs), 2e-3);
  std::vector<TShiftPoint> one = pairs;
  one[2].ImageY += 0.4f;
  EXPECT_NEAR(MultipointError(night, 5, one), 0.4, 2e-3);
  std::vector<TShiftPoint> all = pairs;
  for (TShiftPoint &p : all)
    p.ImageX -= 0.2f;
  EXPECT_NEAR(MultipointError(night, 5, all), 0.2, 2e-3);
  ShiftPoints = {pairs, one};
  StackFileList = {CalibratedFile("/x", 6), CalibratedFile("/x", 7)};
  StackFileCount = 2;
  o = LightOutcomes(MakeTruth(shape), {}, true);
  EXPECT_LT(o[5].Error, 2e-3);
  EXPECT_GT(o[6].Error, 1) << "light 7's transform is not light 6's";
  StackFileList.clear();
  StackFileCount = 0;
  ShiftRecords.clear();
  ShiftPoints.clear();
}

} // namespace
