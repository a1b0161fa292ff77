// The pipeline benchmark's night with accidents on small frames: thin cloud, a satellite
// trail beside a marked star, a re-pointing, a light cut off and a meridian flip halfway
// through the night, on top of the realistic night's hits, hot pixels and flats. The frames
// show each accident where the night puts it, and a headless run with two marks and one with
// multipoint marks each stack every light within 0.1 px of the truth or leave it out with a
// status line that names its file; the clear lights before the flip are all stacked.
#include "../bench/pipeline/PipelineRun.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <set>
#include <gtest/gtest.h>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

TPipelineShape AccidentShape() {
  TPipelineShape s;
  s.Width = 480;
  s.Height = 360;
  s.Lights = 18;
  s.Calibration = 3;
  AccidentNight(s);
  return s;
}

// The median of plane 1 in the square ring from inner to outer px (Chebyshev) around (cx, cy).
double RingMedian(const FIT &img, int cx, int cy, int inner, int outer) {
  std::vector<float> ring;
  for (int py = cy - outer; py <= cy + outer; ++py)
    for (int px = cx - outer; px <= cx + outer; ++px)
      if (std::max(std::abs(px - cx), std::abs(py - cy)) >= inner)
        ring.push_back(img.Planes[1][static_cast<std::size_t>(py) * static_cast<std::size_t>(img.Width) +
                                     static_cast<std::size_t>(px)]);
  std::nth_element(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2), ring.end());
  return ring[ring.size() / 2];
}

// The star's light in the 11 x 11 block around (x, y) above the median of the ring 9-12 px out.
double StarFlux(const FIT &img, double x, double y) {
  const int cx = static_cast<int>(std::lround(x)), cy = static_cast<int>(std::lround(y));
  const double floor = RingMedian(img, cx, cy, 9, 12);
  double sum = 0;
  for (int py = cy - 5; py <= cy + 5; ++py)
    for (int px = cx - 5; px <= cx + 5; ++px)
      sum += img.Planes[1][static_cast<std::size_t>(py) * static_cast<std::size_t>(img.Width) +
                           static_cast<std::size_t>(px)] -
             floor;
  return sum;
}

// The median of a block of plane 1.
double BlockMedian(const FIT &img, int cx, int cy, int half) {
  std::vector<float> v;
  for (int y = cy - half; y <= cy + half; ++y)
    for (int x = cx - half; x <= cx + half; ++x)
      v.push_back(img.Planes[1][static_cast<std::size_t>(y) * static_cast<std::size_t>(img.Width) +
                                static_cast<std::size_t>(x)]);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

int LightWith(const TPipelineTruth &t, TAccident accident, double flux = 1) {
  for (std::size_t i = 0; i < t.Lights.size(); ++i)
    if (t.Lights[i].Accident == accident && t.Lights[i].Flux == flux)
      return static_cast<int>(i);
  return -1;
}

TEST(PipelineAccidentNight, EachAccidentBefallsTheLightTheNightGivesIt) {
  testing_support::ResetBatchEngineState();
  const TPipelineTruth t = MakeTruth(AccidentShape());
  const int n = t.Shape.Lights, half = n / 2;
  // Before the flip: every accident once, clear lights between; after it every light turned.
  ASSERT_EQ(t.Lights.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const TLightState &l = t.Lights[static_cast<std::size_t>(i)];
    EXPECT_EQ(l.Turned, i >= half);
    EXPECT_NEAR(std::fabs(t.Motions[static_cast<std::size_t>(i)].Angle), i >= half ? std::numbers::pi : 0, 1e-12);
  }
  const int cloud = LightWith(t, TAccident::ThinCloud, 0.15), halfFlux = LightWith(t, TAccident::ThinCloud, 0.5),
            thinnest = LightWith(t, TAccident::ThinCloud, 0.1), trail = LightWith(t, TAccident::TrailOverMark),
            jumped = LightWith(t, TAccident::Repointed), cut = LightWith(t, TAccident::CutOff);
  for (const int i : {cloud, halfFlux, thinnest, trail, jumped, cut}) {
    EXPECT_GT(i, 0);
    EXPECT_LT(i, half);
  }
  int clear = 0;
  for (int i = 1; i < half; ++i)
    clear += t.Lights[static_cast<std::size_t>(i)].Accident == TAccident::None ? 1 : 0;
  EXPECT_GE(clear, 2);

  const int reference = 2, light = 3;
  RenderFrame(t, TFrameKind::Light, 0, reference);
  const FIT &ref = SlotImage[reference];
  const auto render = [&](int i) -> const FIT & {
    RenderFrame(t, TFrameKind::Light, i, light);
    return SlotImage[light];
  };
  const double sky = BlockMedian(ref, 40, 40, 6) - BiasLevel - DarkCurrent;
  // Thin cloud: the marked stars at 15 % (and half) of their flux, the sky three times as bright.
  for (const auto &[i, flux] : {std::pair{cloud, 0.15}, std::pair{halfFlux, 0.5}, std::pair{thinnest, 0.1}}) {
    SCOPED_TRACE(i);
    const FIT &img = render(i);
    for (const TStar &m : t.Marks) {
      const TStar at = t.InLight(i, m), at0 = t.InLight(0, m);
      bool hit = false; // a hit beside the star does not pass through the cloud
      for (const THit &x : t.MarkHits)
        hit = hit || (x.Length == i && std::hypot(x.X - at.X, x.Y - at.Y) < 8);
      if (!hit) {
        EXPECT_NEAR(StarFlux(img, at.X, at.Y) / StarFlux(ref, at0.X, at0.Y), flux, 0.02 + 0.05 * flux);
      }
    }
    EXPECT_NEAR((BlockMedian(img, 40, 40, 6) - BiasLevel - DarkCurrent) / sky, 3, 0.1);
  }
  // The trail runs 1 px beside the first mark, at 30 degrees, brighter than the sky.
  {
    const FIT &img = render(trail);
    const TStar m = t.InLight(trail, t.Marks[0]);
    const double dx = 30 * std::cos(std::numbers::pi / 6), dy = 30 * std::sin(std::numbers::pi / 6),
                 off = std::sqrt(1 + std::pow(std::tan(std::numbers::pi / 6), 2));
    for (const double side : {-1.0, 1.0}) {
      const int x = static_cast<int>(std::lround(m.X + side * dx)),
                y = static_cast<int>(std::lround(m.Y + off + side * dy));
      EXPECT_GT(BlockMedian(img, x, y, 0), BlockMedian(img, x, y + 12, 4) + 3000) << side;
    }
  }
  // The re-pointed field lies several rectangles away: its marked star is there, not where
  // the dithers keep it.
  {
    const FIT &img = render(jumped);
    const TStar at = t.InLight(jumped, t.Marks[0]);
    EXPECT_GT(std::hypot(at.X - t.Marks[0].X, at.Y - t.Marks[0].Y), 3 * t.MarkHalf);
    double cx = 0, cy = 0;
    ASSERT_TRUE(StarCentre(img, at.X, at.Y, cx, cy));
    EXPECT_NEAR(cx, at.X, 0.3);
    EXPECT_NEAR(cy, at.Y, 0.3);
  }
  // The light cut off: its rows from 55 % of the height on are empty, the second mark among them.
  {
    const FIT &img = render(cut);
    const int row = t.Lights[static_cast<std::size_t>(cut)].CutRow;
    EXPECT_EQ(row, static_cast<int>(0.55 * t.Shape.Height));
    EXPECT_GT(t.InLight(cut, t.Marks[1]).Y, row + t.MarkHalf);
    EXPECT_LT(t.InLight(cut, t.Marks[0]).Y, row - t.MarkHalf);
    const auto first = img.Planes[1].begin() + static_cast<std::ptrdiff_t>(row) * img.Width;
    EXPECT_TRUE(std::all_of(first, img.Planes[1].end(), [](float v) { return v == 0; }));
    EXPECT_GT(*std::min_element(img.Planes[1].begin(), first), 0.0f);
  }
  // After the flip the marks lie turned about the centre; where the marks would lie unturned,
  // the turned field shows two other stars, as far apart as the marks, in another ratio of flux.
  for (const int i : {half, n - 1}) {
    SCOPED_TRACE(i);
    const FIT &img = render(i);
    const TMotion &mo = t.Motions[static_cast<std::size_t>(i)];
    double flux[2] = {0, 0}, place[2][2] = {};
    for (int k = 0; k < 2; ++k) {
      const TStar turned = t.InLight(i, t.Marks[k]);
      EXPECT_GT(StarFlux(img, turned.X, turned.Y), 0.5 * StarFlux(ref, t.Marks[k].X, t.Marks[k].Y));
      ASSERT_TRUE(StarCentre(img, t.Marks[k].X + mo.Dx, t.Marks[k].Y + mo.Dy, place[k][0], place[k][1]));
      EXPECT_NEAR(place[k][0], t.Marks[k].X + mo.Dx, 0.3);
      EXPECT_NEAR(place[k][1], t.Marks[k].Y + mo.Dy, 0.3);
      flux[k] = StarFlux(img, place[k][0], place[k][1]);
    }
    EXPECT_NEAR(std::hypot(place[1][0] - place[0][0], place[1][1] - place[0][1]),
                std::hypot(t.Marks[1].X - t.Marks[0].X, t.Marks[1].Y - t.Marks[0].Y), 0.5);
    EXPECT_LT(flux[1] / flux[0], 0.5);
  }
  // The multipoint marks are isolated.
  EXPECT_GE(t.Points.size(), 5u);
  for (const TStar &p : t.Points)
    for (const TStar &s : t.Stars) {
      if (s.X != p.X || s.Y != p.Y) {
        EXPECT_GT(std::hypot(s.X - p.X, s.Y - p.Y), 2 * t.MarkHalf);
      }
    }
  FreeSlot(reference);
  FreeSlot(light);
}

// The width (sigma, px) and centre of the star at (x, y): the logarithm of the 5 x 5 block
// about its brightest pixel, above the ring's median, fitted by a round paraboloid (weighted
// by the squared values, as a fit of the profile itself weighs them; exact for a Gaussian
// sampled at the pixel centres).
struct TFittedStar {
  double Sigma = 0, X = 0, Y = 0;
};

TFittedStar FitStar(const FIT &img, double x, double y) {
  const int cx = static_cast<int>(std::lround(x)), cy = static_cast<int>(std::lround(y));
  const auto at = [&](int px, int py) {
    return static_cast<double>(
        img.Planes[1][static_cast<std::size_t>(py) * static_cast<std::size_t>(img.Width) + static_cast<std::size_t>(px)]);
  };
  const double floor = RingMedian(img, cx, cy, 14, 18);
  int bx = cx, by = cy;
  for (int py = cy - 2; py <= cy + 2; ++py)
    for (int px = cx - 2; px <= cx + 2; ++px)
      if (at(px, py) > at(bx, by)) {
        bx = px;
        by = py;
      }
  // ln v = c + a dx + b dy + q (dx^2 + dy^2), by the normal equations.
  double m[4][5] = {};
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      const double v = at(bx + dx, by + dy) - floor;
      if (v <= 0)
        continue;
      const double f[4] = {1.0, double(dx), double(dy), double(dx * dx + dy * dy)}, w = v * v, z = std::log(v);
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c)
          m[r][c] += w * f[r] * f[c];
        m[r][4] += w * f[r] * z;
      }
    }
  for (int k = 0; k < 4; ++k)
    for (int r = 0; r < 4; ++r)
      if (r != k && m[k][k] != 0) {
        const double g = m[r][k] / m[k][k];
        for (int c = 0; c < 5; ++c)
          m[r][c] -= g * m[k][c];
      }
  const double q = m[3][3] != 0 ? m[3][4] / m[3][3] : 0;
  if (!(q < 0))
    return {};
  const double a = m[1][4] / m[1][1], b = m[2][4] / m[2][2];
  return {std::sqrt(-1 / (2 * q)), bx - a / (2 * q), by - b / (2 * q)};
}

// The nights drawn from seeds: every accident the truth gives a light is in its frame, where
// and as strong as the truth says (the frames the registration's roads are judged on).
TEST(PipelineRandomNight, EveryAccidentIsInTheFrameAsTheTruthSaysIt) {
  testing_support::ResetBatchEngineState();
  std::set<TAccident> seen;
  for (const unsigned seed : {21u, 24u}) {
    SCOPED_TRACE(seed);
    TPipelineShape shape;
    shape.Width = 2328;
    shape.Height = 1760;
    shape.Lights = 12;
    shape.Calibration = 3;
    shape.Seed = seed;
    RandomAccidentNight(shape);
    const TPipelineTruth t = MakeTruth(shape);
    const int reference = 2, slot = 3;
    RenderFrame(t, TFrameKind::Light, 0, reference);
    const FIT &ref = SlotImage[reference];
    // Isolated stars of good signal near the centre and near a corner (five each), to measure
    // widths; hits aside, the median of five tells.
    std::vector<std::vector<TStar>> probes(2);
    for (std::size_t k = 0; k < 2; ++k) {
      const double fx = k == 0 ? 0.5 : 0.15;
      for (const TStar &s : t.Stars) {
        bool isolated = s.Peak > 3000 && s.Peak < 15000 &&
                        std::hypot(s.X - fx * t.Shape.Width, s.Y - fx * t.Shape.Height) < 500;
        for (const TStar &o : t.Stars)
          isolated = isolated && (&o == &s || std::hypot(o.X - s.X, o.Y - s.Y) > 40);
        if (isolated && probes[k].size() < 5)
          probes[k].push_back(s);
      }
      ASSERT_EQ(probes[k].size(), 5u);
    }
    const auto median = [](std::vector<double> v) {
      std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
      return v[v.size() / 2];
    };
    for (int i = 0; i < t.Shape.Lights; ++i) {
      const TLightState &l = t.Lights[static_cast<std::size_t>(i)];
      SCOPED_TRACE("light " + std::to_string(i + 1) + ": " + l.What);
      RenderFrame(t, TFrameKind::Light, i, slot);
      const FIT &img = SlotImage[slot];
      for (unsigned a = 0; a < 32; ++a)
        if (l.Kinds & (1u << a))
          seen.insert(static_cast<TAccident>(a));
      const TStar &mark = t.Points[static_cast<std::size_t>(l.Mark)];
      const TStar markAt = t.InLight(i, mark);
      // The stars where the motion (re-pointing, turn, scale change) puts them, as wide as the
      // focus and the field's curvature make them.
      for (const std::vector<TStar> &region : probes) {
        std::vector<double> width, miss;
        for (const TStar &p : region) {
          const TStar at = t.InLight(i, p);
          if (at.X < 20 || at.Y < 20 || at.X > t.Shape.Width - 21 || at.Y > t.Shape.Height - 21)
            continue;
          const TFittedStar f = FitStar(img, at.X, at.Y);
          miss.push_back(std::hypot(f.X - at.X, f.Y - at.Y));
          width.push_back(f.Sigma / t.SigmaAt(i, at.X, at.Y));
        }
        ASSERT_GE(width.size(), 2u);
        EXPECT_LT(median(miss), 0.15);
        EXPECT_NEAR(median(width), 1, 0.04);
      }
      if (l.Has(TAccident::Turned)) {
        const double turn = std::fabs(t.Motions[static_cast<std::size_t>(i)].Angle) * 180 / std::numbers::pi;
        EXPECT_GE(turn, 178);
        EXPECT_LE(turn, 180);
      }
      if (l.Has(TAccident::Repointed)) {
        const TMotion &m = t.Motions[static_cast<std::size_t>(i)];
        EXPECT_GE(std::hypot(m.Dx, m.Dy), 40 - t.Shape.MaxShift * 1.5);
        EXPECT_LE(std::hypot(m.Dx, m.Dy), 300 + t.Shape.MaxShift * 1.5);
      }
      if (l.Has(TAccident::Refraction)) {
        // The rows far from the centre stretched: a star near the top lies where the scale puts it,
        // a pixel or more from where the field alone would.
        const double s = t.Motions[static_cast<std::size_t>(i)].ScaleY;
        EXPECT_TRUE(s == 1.6e-3 || s == 3e-3) << s;
      }
      if (l.Has(TAccident::ThinCloud)) {
        EXPECT_NEAR(StarFlux(img, markAt.X, markAt.Y) / StarFlux(ref, mark.X, mark.Y), l.Flux, 0.03 + 0.1 * l.Flux);
        EXPECT_GE(l.Flux, 0.1);
        EXPECT_LE(l.Flux, 0.5);
      }
      if (l.Has(TAccident::TrailOverMark)) {
        // 30 px along the trail from the mark, the trail stands out of the sky.
        const double c = std::cos(l.TrailAngle), sn = std::sin(l.TrailAngle);
        const double x = markAt.X + 30 * c - l.TrailOffset * sn, y = markAt.Y + 30 * sn + l.TrailOffset * c;
        EXPECT_GT(BlockMedian(img, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), 0),
                  BlockMedian(img, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)) + 15, 4) +
                      0.4 * l.TrailPeak);
      }
      if (l.Has(TAccident::HitBesideMark) || l.Has(TAccident::HotPixelBesideMark)) {
        int beside = 0;
        for (const THit &h : t.MarkHits)
          if (h.Length == i) {
            const double d = std::hypot(h.X - markAt.X, h.Y - markAt.Y);
            EXPECT_GE(d, 2.5);
            EXPECT_LE(d, 8.5);
            EXPECT_GE(BlockMedian(img, h.X, h.Y, 0), h.Value);
            ++beside;
          }
        EXPECT_EQ(beside, 1);
      }
    }
    // The odd mark: faint at its drawn multiple of the noise, or clipped in the raw frame.
    if (t.OddMark >= 0) {
      const TStar &m = t.Points[static_cast<std::size_t>(t.OddMark)];
      const int x = static_cast<int>(std::lround(m.X)), y = static_cast<int>(std::lround(m.Y));
      if (t.OddKind == TAccident::SaturatedMark) {
        EXPECT_EQ(BlockMedian(ref, x, y, 0), 65535.0);
      } else {
        const double ratio = m.Peak * t.VignettingAt(m.X, m.Y) / SkyNoiseAt(t, m.X, m.Y);
        EXPECT_GE(ratio, 4);
        EXPECT_LE(ratio, 25);
        EXPECT_NEAR(StarFlux(ref, m.X, m.Y) / (2 * std::numbers::pi * StarSigma * StarSigma * m.Peak * t.VignettingAt(m.X, m.Y)),
                    1, 0.25);
      }
    }
    FreeSlot(reference);
    FreeSlot(slot);
  }
  // The two nights show every kind of accident.
  for (const TAccident a : {TAccident::Turned, TAccident::Repointed, TAccident::ThinCloud, TAccident::TrailOverMark,
                            TAccident::HitBesideMark, TAccident::HotPixelBesideMark, TAccident::FaintMark,
                            TAccident::SaturatedMark, TAccident::FocusDrift, TAccident::Refraction}) {
    EXPECT_TRUE(seen.count(a)) << static_cast<int>(a);
  }
}

// What a headless run did: per light stacked (with its error) or left out (with its line).
struct TAccidentRun {
  bool Ran = false;
  std::vector<TLightOutcome> Lights;
  std::vector<std::string> Messages;
  int StarChecks = 0;
  int Stacked = 0; // StackFileCount
  std::string EndLine;
  bool WholePixelPoints = false; // multipoint: every star pair found on whole pixels
};

// The night written, its masters made and its lights calibrated once; a run with two marks
// and one with multipoint marks stack them, each once, for the tests below.
class PipelineAccidentRun : public ::testing::TestWithParam<int> {
protected:
  static void SetUpTestSuite() {
    dir = new testing_support::TempDir("pipeline_accidents_");
    truth = new TPipelineTruth(MakeTruth(AccidentShape()));
    InstallPipelineHost(*truth);
    const fs::path raw = dir->path / "raw", out = dir->path / "out";
    fs::create_directories(out);
    prepared = WriteFrames(*truth, raw, 1) && OurMasters(*truth, raw, out) && OurCalibration(*truth, raw, out);
    UninstallPipelineHost();
  }
  static void TearDownTestSuite() {
    delete truth;
    delete dir;
    truth = nullptr;
    dir = nullptr;
    runs[0] = runs[1] = {};
  }
  // The run of this test's mark count, made by the first test that asks.
  static const TAccidentRun &Run(int marks) {
    TAccidentRun &r = runs[marks > 2 ? 1 : 0];
    if (r.Ran)
      return r;
    TPipelineHost &host = InstallPipelineHost(*truth);
    const int stack = OurStack(*truth, dir->path / "out", marks);
    r.Ran = stack > 0;
    r.Lights = LightOutcomes(*truth, host.StatusLines, marks > 2);
    r.Messages = host.Messages;
    r.StarChecks = host.StarChecks;
    r.Stacked = StackFileCount;
    r.EndLine = host.EndLine;
    r.WholePixelPoints = marks > 2 && !ShiftPoints.empty();
    for (const std::vector<TShiftPoint> &pairs : ShiftPoints)
      for (const TShiftPoint &p : pairs)
        r.WholePixelPoints = r.WholePixelPoints && p.ImageX == std::round(p.ImageX) && p.ImageY == std::round(p.ImageY);
    StackFunction = 0;
    UninstallPipelineHost();
    return r;
  }
  void SetUp() override {
    ASSERT_TRUE(prepared);
    run = &Run(GetParam());
    ASSERT_TRUE(run->Ran) << "the run made no stack";
  }
  static testing_support::TempDir *dir;
  static TPipelineTruth *truth;
  static bool prepared;
  static TAccidentRun runs[2];
  const TAccidentRun *run = nullptr;
};

testing_support::TempDir *PipelineAccidentRun::dir = nullptr;
TPipelineTruth *PipelineAccidentRun::truth = nullptr;
bool PipelineAccidentRun::prepared = false;
TAccidentRun PipelineAccidentRun::runs[2];

std::string LightName(const TPipelineTruth &t, int i) {
  return "light " + std::to_string(i + 1) + " (" + t.Lights[static_cast<std::size_t>(i)].What + ")";
}

TEST_P(PipelineAccidentRun, EveryStackedLightLiesWithinATenthOfAPixelOfTheTruth) {
  const TPipelineTruth &t = *truth;
  EXPECT_TRUE(run->Messages.empty()) << run->Messages.front();
  EXPECT_EQ(run->StarChecks, 1) << "the checks are off: the run itself decides on every later light";
  EXPECT_FALSE(run->WholePixelPoints) << "the multipoint stars are found on whole pixels only";
  for (int i = 0; i < t.Shape.Lights; ++i) {
    const TLightOutcome &o = run->Lights[static_cast<std::size_t>(i)];
    if (o.Stacked) {
      std::printf("%s: %.4f px\n", LightName(t, i).c_str(), o.Error);
      EXPECT_LT(o.Error, 0.1) << LightName(t, i) << " stacked off the truth";
    }
  }
}

TEST_P(PipelineAccidentRun, EveryLightLeftOutHasALineNamingItsFileAndWhy) {
  const TPipelineTruth &t = *truth;
  int leftOut = 0;
  for (int i = 0; i < t.Shape.Lights; ++i) {
    const TLightOutcome &o = run->Lights[static_cast<std::size_t>(i)];
    if (o.Stacked)
      continue;
    ++leftOut;
    const std::string name = fs::path(CalibratedFile(fs::path(), i + 1)).filename().string();
    EXPECT_FALSE(o.Line.empty()) << LightName(t, i) << " left out without a line naming " << name;
    EXPECT_TRUE(o.Line.empty() || o.Line.size() > name.size() + 12) << "no reason: " << o.Line;
  }
  EXPECT_EQ(run->Stacked, t.Shape.Lights - leftOut);
  if (leftOut > 0) {
    EXPECT_EQ(run->EndLine.rfind(std::to_string(leftOut) + " Bild", 0), 0u) << "the count at the end: " << run->EndLine;
  }
}

TEST_P(PipelineAccidentRun, TheClearLightsBeforeTheFlipAreAllStacked) {
  const TPipelineTruth &t = *truth;
  int clear = 0;
  for (int i = 0; i < t.Shape.Lights; ++i) {
    const TLightState &l = t.Lights[static_cast<std::size_t>(i)];
    if (l.Accident != TAccident::None || l.Turned)
      continue;
    ++clear;
    EXPECT_TRUE(run->Lights[static_cast<std::size_t>(i)].Stacked)
        << LightName(t, i) << ": " << run->Lights[static_cast<std::size_t>(i)].Line;
  }
  EXPECT_GE(clear, 3);
}

INSTANTIATE_TEST_SUITE_P(Marks, PipelineAccidentRun, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int> &p) {
                           return p.param == 2 ? std::string("TwoMarks") : std::string("Multipoint");
                         });

} // namespace
