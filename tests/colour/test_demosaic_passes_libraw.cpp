// Quality beside LibRaw: a synthetic colour scene (a star of edges at every angle, fine
// lines, colour gradients and stars) becomes an RGGB mosaic of 16-bit counts; our four
// algorithms and LibRaw's bilinear, VNG and AHD interpolation (open_bayer, raw colour, no
// scaling, no automatic brightness) each rebuild it, and the PSNR against the scene is
// printed per channel side by side, over the whole scene and over the star field alone.
// Ours may not fall more than 1 dB below LibRaw's matching method in the mean of the
// channels (linear beside bilinear, VNG beside VNG, modified Kimmel beside AHD, astro
// beside AHD on the star field).
#include "DemosaicTestSupport.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

using namespace quenlith;
using namespace quenlith::test;

namespace {

constexpr int W = 320, H = 240, Margin = 10;
constexpr double Pi = 3.14159265358979323846;

// The scene in 16-bit counts (rounded, so that both sides see the same numbers).
Rgb Scene(int x, int y) {
  const double cx = 100, cy = 110, dx = x - cx, dy = y - cy, r = std::hypot(dx, dy);
  double lum = 0.35, sat = 0.25;
  if (r < 90) {
    // Star of 36 wedges: edges at every angle, finer toward the centre.
    const double a = std::atan2(dy, dx);
    lum = std::fmod(std::floor((a + Pi) / (2 * Pi) * 36), 2.0) == 0 ? 0.75 : 0.15;
  } else if (x > 210 && y < 120) {
    // Fine lines one and two pixels wide.
    lum = (x % 5 == 0 || (y % 7 < 2)) ? 0.8 : 0.2;
  } else if (x > 210) {
    // Colour gradients.
    return Rgb{std::round(3000.0f + 150.0f * float(x - 210)), std::round(2000.0f + 180.0f * float(y - 120)),
               std::round(40000.0f - 120.0f * float(x - 210) - 100.0f * float(y - 120))};
  }
  // Stars of a few pixels on the background.
  for (int s = 0; s < 6; ++s) {
    const double sx = 20 + 37.3 * s, sy = 215 + 5 * (s % 3);
    const double d2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
    lum += 0.6 * std::exp(-d2 / (2 * (0.8 + 0.2 * s) * (0.8 + 0.2 * s)));
  }
  const double base = 40000.0 * lum + 1000.0;
  const double hue = 0.5 + 0.5 * std::sin(0.02 * x + 0.015 * y);
  return Rgb{float(std::round(std::min(base * (1 + sat * hue), 62000.0))), float(std::round(base)),
             float(std::round(std::min(base * (1 + sat * (1 - hue)), 62000.0)))};
}

struct Psnr {
  double c[3];
  double Mean() const { return (c[0] + c[1] + c[2]) / 3; }
};

// The part compared: the whole scene inside the margin, or the star field alone.
struct Region {
  int x0, y0, x1, y1;
};
constexpr Region Whole{Margin, Margin, W - Margin, H - Margin};
constexpr Region Stars{Margin, 200, 210, H - Margin};

template <class Get> Psnr PsnrOf(Get get, const Region &region) {
  Psnr p{};
  for (int ch = 0; ch < 3; ++ch) {
    double se = 0;
    long n = 0;
    for (int y = region.y0; y < region.y1; ++y)
      for (int x = region.x0; x < region.x1; ++x) {
        const Rgb s = Scene(x, y);
        const double want = ch == 0 ? s.r : (ch == 1 ? s.g : s.b);
        const double d = get(x, y, ch) - want;
        se += d * d;
        ++n;
      }
    p.c[ch] = 10 * std::log10(65535.0 * 65535.0 * double(n) / std::max(se, 1e-9));
  }
  return p;
}

Psnr Ours(TDemosaicAlgorithm a, const MosaicRun &mosaic, float noise, const Region &region) {
  MosaicRun run = mosaic;
  const TDemosaicPattern p = Pattern({{0, 1}, {1, 2}});
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(H)), pixels(static_cast<std::size_t>(W * H));
  TDemosaicJob job;
  job.Algorithm = a;
  job.Planes = run.Planes();
  job.Pattern = p;
  job.Noise = noise;
  job.MinValue = *std::min_element(run.m.begin(), run.m.end());
  job.MaxValue = *std::max_element(run.m.begin(), run.m.end());
  job.Kimmel = {rows.data(), pixels.data()};
  EXPECT_TRUE(RunDemosaicWorkers(job, 4));
  return PsnrOf([&](int x, int y, int ch) { return run.At(ch == 0 ? run.r : (ch == 1 ? run.g : run.b), x, y); },
                region);
}

Psnr LibRawPsnr(int quality, const MosaicRun &mosaic, const Region &region) {
  std::vector<std::uint16_t> counts(mosaic.m.size());
  for (std::size_t i = 0; i < counts.size(); ++i)
    counts[i] = static_cast<std::uint16_t>(mosaic.m[i]);
  auto lr = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  auto &o = lr->imgdata.params;
  o.user_qual = quality;
  o.output_color = 0; // raw colour
  o.no_auto_bright = 1;
  o.gamm[0] = o.gamm[1] = 1.0;
  o.output_bps = 16;
  o.use_camera_wb = 0;
  o.use_auto_wb = 0;
  o.adjust_maximum_thr = 0.0f;
  o.user_black = 0;
  o.user_sat = 65535;
  for (float &m : o.user_mul)
    m = 1.0f;
  EXPECT_EQ(lr->open_bayer(reinterpret_cast<unsigned char *>(counts.data()), unsigned(counts.size() * 2), W, H, 0, 0, 0,
                           0, 0, LIBRAW_OPENBAYER_RGGB, 0, 0, 0),
            LIBRAW_SUCCESS);
  EXPECT_EQ(lr->unpack(), LIBRAW_SUCCESS);
  EXPECT_EQ(lr->dcraw_process(), LIBRAW_SUCCESS);
  const auto &s = lr->imgdata.sizes;
  EXPECT_EQ(s.iwidth, W);
  EXPECT_EQ(s.iheight, H);
  const auto *image = lr->imgdata.image;
  return PsnrOf([&](int x, int y, int ch) { return double(image[std::size_t(y) * W + x][ch]); }, region);
}

} // namespace

TEST(DemosaicBesideLibRaw, PsnrOfTheSceneIsNotFarBelowLibRaws) {
  const TDemosaicPattern rggb = Pattern({{0, 1}, {1, 2}});
  const MosaicRun mosaic = MakeMosaic(rggb, W, H, Scene);
  const float noise = 0.1f; // a noise-free scene: the driver's lowest noise
  for (const auto &[name, region] : {std::pair{"whole scene", Whole}, std::pair{"star field", Stars}}) {
    const Psnr libLinear = LibRawPsnr(0, mosaic, region), libVng = LibRawPsnr(1, mosaic, region),
               libAhd = LibRawPsnr(3, mosaic, region);
    const Psnr linear = Ours(TDemosaicAlgorithm::Linear, mosaic, noise, region);
    const Psnr vng = Ours(TDemosaicAlgorithm::Vng, mosaic, noise, region);
    const Psnr astro = Ours(TDemosaicAlgorithm::Astro, mosaic, noise, region);
    const Psnr kimmel = Ours(TDemosaicAlgorithm::Kimmel, mosaic, noise, region);
    const auto row = [](const char *method, const Psnr &p) {
      std::printf("  %-22s R %6.2f  G %6.2f  B %6.2f  mean %6.2f dB\n", method, p.c[0], p.c[1], p.c[2], p.Mean());
    };
    std::printf("PSNR against the scene, %d x %d RGGB, %s:\n", W, H, name);
    row("LibRaw bilinear (0)", libLinear);
    row("ours linear", linear);
    row("LibRaw VNG (1)", libVng);
    row("ours VNG", vng);
    row("LibRaw AHD (3)", libAhd);
    row("ours astro", astro);
    row("ours modified Kimmel", kimmel);
    SCOPED_TRACE(name);
    // The same data path: our linear pass is LibRaw's bilinear interpolation.
    EXPECT_NEAR(linear.Mean(), libLinear.Mean(), 0.05);
    EXPECT_GT(vng.Mean(), libVng.Mean() - 1.0);
    EXPECT_GT(kimmel.Mean(), libAhd.Mean() - 1.0);
    // Astro is made for star fields; on the sharp edges of the whole scene its colour ratios
    // lose to AHD (a known weakness of the method) but not to bilinear interpolation.
    if (region.y0 == Stars.y0)
      EXPECT_GT(astro.Mean(), libAhd.Mean() - 1.0);
    else
      EXPECT_GT(astro.Mean(), libLinear.Mean() - 1.0);
  }
}
