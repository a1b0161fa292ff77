// The nights of real optics and cameras the pipeline benchmark makes (RealNight): their
// frames show the field where the truth says, so that the benchmark's verdicts rest on a
// true measure. The real frames of Debian's packages (python3-ccdproc's CCD frame,
// python3-skimage's Hubble picture) turned and shifted with a camera's distortion, and the
// generated nights with distortion, a raw colour mosaic, hot pixels the dark does not know,
// hits inside the multipoint blocks and a sparse field.
#include "../bench/pipeline/PipelineRoads.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

constexpr int Slot = 3;

// A star's centre: the value-weighted centre of the pixels within 12 px of it, above the
// median of the ring 15-20 px out, the circle moved onto the centre until it stays (so that
// a wide or clipped star is not cut where a fixed window would cut it). False off the frame.
bool Centre(const FIT &img, double x, double y, double &cx, double &cy) {
  cx = x;
  cy = y;
  for (int round = 0; round < 30; ++round) {
    const int x0 = static_cast<int>(std::lround(cx)), y0 = static_cast<int>(std::lround(cy));
    if (x0 < 22 || y0 < 22 || x0 >= img.Width - 22 || y0 >= img.Height - 22)
      return false;
    const auto at = [&](int px, int py) {
      return img.Planes[1][static_cast<std::size_t>(py) * static_cast<std::size_t>(img.Width) +
                           static_cast<std::size_t>(px)];
    };
    std::vector<float> ring;
    for (int py = y0 - 20; py <= y0 + 20; ++py)
      for (int px = x0 - 20; px <= x0 + 20; ++px) {
        const double r = std::hypot(px - cx, py - cy);
        if (r >= 15 && r <= 20)
          ring.push_back(at(px, py));
      }
    std::nth_element(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2), ring.end());
    const double floor = ring[ring.size() / 2];
    double sx = 0, sy = 0, sum = 0;
    for (int py = y0 - 13; py <= y0 + 13; ++py)
      for (int px = x0 - 13; px <= x0 + 13; ++px)
        if (std::hypot(px - cx, py - cy) <= 12) {
          const double v = std::max(0.0, at(px, py) - floor);
          sx += v * px;
          sy += v * py;
          sum += v;
        }
    if (!(sum > 0))
      return false;
    const double nx = sx / sum, ny = sy / sum;
    const bool still = std::hypot(nx - cx, ny - cy) < 1e-4;
    cx = nx;
    cy = ny;
    if (still)
      break;
  }
  return true;
}

// The count brightest pixels of the scene 24 px or more inside its edges, each 40 px or more
// from the others and from the points, and bright as a star whose centre the noise does not
// move (25x the sky's noise or more).
std::vector<TStar> BrightestSceneSpots(const TPipelineTruth &t, std::size_t count) {
  std::vector<TStar> pixels;
  for (int y = 24; y + 24 < t.SceneHeight; ++y)
    for (int x = 24; x + 24 < t.SceneWidth; ++x) {
      const float v =
          t.Scene[static_cast<std::size_t>(y) * static_cast<std::size_t>(t.SceneWidth) + static_cast<std::size_t>(x)];
      if (v >= 25 * SkyNoiseAt(t, x, y) / t.VignettingAt(x, y))
        pixels.push_back({static_cast<double>(x), static_cast<double>(y), v});
    }
  std::sort(pixels.begin(), pixels.end(), [](const TStar &a, const TStar &b) { return a.Peak > b.Peak; });
  std::vector<TStar> spots, taken = t.Points;
  for (const TStar &p : pixels) {
    if (spots.size() >= count)
      break;
    bool apart = true;
    for (const TStar &q : taken)
      apart = apart && std::hypot(p.X - q.X, p.Y - q.Y) >= 40;
    if (apart) {
      spots.push_back(p);
      taken.push_back(p);
    }
  }
  return spots;
}

// Light i of the night, its bias and dark current (hot pixels) taken off as the calibration
// does, in Slot.
void RenderCalibrated(const TPipelineTruth &t, int i) {
  RenderFrame(t, TFrameKind::Light, i, Slot);
  Plane &p = SlotImage[Slot].Planes[1];
  for (std::size_t k = 0; k < p.size(); ++k)
    p[k] -= t.Bias[k] + t.Dark[k];
}

// The clear lights of a night: where the truth puts the reference's bright stars (stars of
// them or more), each light's star centre lies (the reference's centre carried by the truth,
// so that the measure's own bias cancels): the median miss within tolerance, none beyond
// largest (a real frame's stars, resampled, keep their centres less exactly than generated
// ones).
void ExpectStarsWhereTheTruthPutsThem(const TPipelineTruth &t, double tolerance, double largest, std::size_t stars) {
  std::vector<double> misses;
  InstallPipelineHost(t);
  RenderCalibrated(t, 0);
  std::vector<std::complex<double>> reference;
  for (std::size_t k = 0; k < std::min<std::size_t>(t.Points.size(), 4); ++k) {
    const TStar &m = t.Points[k];
    if (static_cast<int>(k) == t.OddMark || m.Peak * t.VignettingAt(m.X, m.Y) < 25 * SkyNoiseAt(t, m.X, m.Y))
      continue; // a faint star's centre (under 25x the sky's noise) is noise-bound, a clipped one's uneven
    const TStar p = t.InLight(0, t.Points[k]);
    double cx = 0, cy = 0;
    if (Centre(SlotImage[Slot], p.X, p.Y, cx, cy))
      reference.emplace_back(cx, cy);
  }
  // A frame of few stars: its brightest stars besides, where every light shows them.
  const auto shown = [&](std::complex<double> r) {
    for (int i = 1; i < t.Shape.Lights; ++i) {
      const std::complex<double> p = TruthInLight(t, i, r);
      if (p.real() < 24 || p.imag() < 24 || p.real() + 24 >= t.Shape.Width || p.imag() + 24 >= t.Shape.Height)
        return false;
    }
    return true;
  };
  for (const TStar &spot : BrightestSceneSpots(t, 4)) {
    if (reference.size() >= 2)
      break;
    const TStar p = t.InLight(0, spot);
    double cx = 0, cy = 0;
    if (Centre(SlotImage[Slot], p.X, p.Y, cx, cy) && shown({cx, cy}))
      reference.emplace_back(cx, cy);
  }
  ASSERT_GE(reference.size(), stars);
  int lights = 0;
  for (int i = 1; i < t.Shape.Lights; ++i) {
    const TLightState &l = t.Lights[static_cast<std::size_t>(i)];
    if (l.Accident != TAccident::None)
      continue;
    ++lights;
    RenderCalibrated(t, i);
    for (const std::complex<double> r : reference) {
      const std::complex<double> truth = TruthInLight(t, i, r);
      double cx = 0, cy = 0;
      ASSERT_TRUE(Centre(SlotImage[Slot], truth.real(), truth.imag(), cx, cy))
          << "light " << i + 1 << " star at " << r.real() << ", " << r.imag();
      misses.push_back(std::abs(std::complex<double>(cx, cy) - truth));
      EXPECT_LT(misses.back(), largest) << "light " << i + 1 << " star at " << r.real() << ", " << r.imag();
    }
  }
  EXPECT_GE(lights, 1);
  ASSERT_FALSE(misses.empty());
  std::nth_element(misses.begin(), misses.begin() + static_cast<std::ptrdiff_t>(misses.size() / 2), misses.end());
  EXPECT_LT(misses[misses.size() / 2], tolerance) << "median of " << misses.size();
  UninstallPipelineHost();
}

TEST(PipelineRealNights, TheRealFramesShowTheirStarsWhereTheTruthPutsThem) {
  for (const char *kind : {"ccd-frame", "hubble"}) {
    SCOPED_TRACE(kind);
    TPipelineShape shape;
    shape.Lights = 8;
    shape.Calibration = 3;
    shape.Seed = 5;
    ASSERT_TRUE(RealNight(shape, kind));
    ASSERT_TRUE(std::filesystem::exists(shape.Scene)) << shape.Scene << " (python3-ccdproc, python3-skimage)";
    const TPipelineTruth t = MakeTruth(shape);
    ASSERT_FALSE(t.Scene.empty());
    EXPECT_EQ(t.Shape.Width, t.SceneWidth);
    EXPECT_NE(t.Shape.Distortion, 0.0);
    EXPECT_GE(t.Points.size(), 2u) << "the marks are stars of the frame";
    EXPECT_TRUE(t.Stars.empty()) << "no generated star beside the real ones";
    // Bright stars move by the turns, shifts and distortion as the truth says; the picture's
    // clipped tops and galaxies are found less sharply.
    // (The Hubble picture's bright objects are clipped stars and galaxies: its nights' truth
    // holds to about 0.2 px at their centres, the CCD frame's to 0.1 px.)
    // (The CCD frame shows one star bright enough in every light: its others are faint or
    // near the edge.)
    const bool hubble = std::string(kind) == "hubble";
    ExpectStarsWhereTheTruthPutsThem(t, hubble ? 0.25 : 0.1, hubble ? 0.7 : 0.3, hubble ? 2 : 1);
  }
}

TEST(PipelineRealNights, TheCameraDistortionMovesTheCornersAndTheTruthFollowsIt) {
  TPipelineShape shape;
  shape.Width = 1164;
  shape.Height = 880;
  shape.Lights = 8;
  shape.Calibration = 3;
  shape.Seed = 9;
  ASSERT_TRUE(RealNight(shape, "distortion"));
  const TPipelineTruth t = MakeTruth(shape);
  // The image scale at the corners 1-2 % off the centre's.
  EXPECT_GE(3 * std::fabs(t.Shape.Distortion), 0.01);
  EXPECT_LE(3 * std::fabs(t.Shape.Distortion), 0.02);
  // The truth's two directions are each other's inverse, the corner moved by the distortion.
  const TStar corner = t.InLight(0, {0, 0, 0});
  EXPECT_NEAR(std::hypot(corner.X - 581.5, corner.Y - 439.5), std::hypot(581.5, 439.5) * (1 + t.Shape.Distortion), 1e-6);
  for (int i = 0; i < t.Shape.Lights; ++i) {
    const TStar back = t.FromLight(i, 100.5, 800.25);
    const TStar there = t.InLight(i, back);
    EXPECT_NEAR(there.X, 100.5, 1e-6);
    EXPECT_NEAR(there.Y, 800.25, 1e-6);
  }
  ExpectStarsWhereTheTruthPutsThem(t, 0.05, 0.08, 2);
}

// The generated kinds put into the frames what they say: a raw mosaic's colour pattern, the
// lights' own hot pixels (none in the dark), hits in the multipoint blocks, five stars.
TEST(PipelineRealNights, EachKindPutsIntoTheFramesWhatItSays) {
  const auto made = [](const char *kind, unsigned seed) {
    TPipelineShape shape;
    shape.Width = 582;
    shape.Height = 440;
    shape.Lights = 12;
    shape.Calibration = 3;
    shape.Seed = seed;
    EXPECT_TRUE(RealNight(shape, kind));
    return MakeTruth(shape);
  };
  {
    const TPipelineTruth t = made("mosaic", 4);
    InstallPipelineHost(t);
    RenderFrame(t, TFrameKind::Light, 1, Slot);
    // The sky of the four colour sites, dark and bias taken off, against green.
    double site[2][2] = {};
    int n[2][2] = {};
    const FIT &img = SlotImage[Slot];
    for (int y = 100; y < 300; ++y)
      for (int x = 100; x < 400; ++x) {
        const std::size_t k = static_cast<std::size_t>(y) * static_cast<std::size_t>(img.Width) + static_cast<std::size_t>(x);
        site[y % 2][x % 2] += img.Planes[1][k] - t.Bias[k] - t.Dark[k];
        ++n[y % 2][x % 2];
      }
    const double green = site[0][1] / n[0][1];
    EXPECT_NEAR(site[0][0] / n[0][0] / green, 0.45, 0.03) << "red";
    EXPECT_NEAR(site[1][1] / n[1][1] / green, 0.7, 0.03) << "blue";
    EXPECT_NEAR(site[1][0] / n[1][0] / green, 1.0, 0.03) << "the other green";
    UninstallPipelineHost();
  }
  {
    const TPipelineTruth t = made("hot-pixels", 4);
    const std::size_t pixels = static_cast<std::size_t>(t.Shape.Width) * static_cast<std::size_t>(t.Shape.Height);
    EXPECT_NEAR(static_cast<double>(t.LightHot.size()) / static_cast<double>(pixels), 0.003, 1e-4);
    for (const auto &[k, e] : t.LightHot)
      EXPECT_LE(t.Dark[k], 30000.0f) << "the master dark never sees them";
  }
  {
    int hits = 0;
    for (const unsigned seed : {4u, 5u, 6u}) {
      const TPipelineTruth t = made("block-hits", seed);
      for (int i = 1; i < t.Shape.Lights; ++i) {
        const TLightState &l = t.Lights[static_cast<std::size_t>(i)];
        if (l.Accident != TAccident::HitInBlock)
          continue;
        ++hits;
        const TStar star = t.InLight(i, t.Points[static_cast<std::size_t>(l.Mark)]);
        const THit &hit = t.Hits[static_cast<std::size_t>(i)].back();
        const double d = std::hypot(hit.X - star.X, hit.Y - star.Y);
        EXPECT_GT(d, 0.1 * t.MarkHalf);
        EXPECT_LT(d, 0.3 * t.MarkHalf + 4) << "inside the block";
      }
    }
    EXPECT_GE(hits, 3);
  }
  {
    const TPipelineTruth t = made("sparse", 4);
    EXPECT_EQ(t.Stars.size(), 5u);
    EXPECT_EQ(t.Points.size(), 5u);
  }
}

} // namespace
