// Pinned results of the transforms and the filters built on them, recorded before their
// kernels were made faster: the image transforms (grey and colour, powers of two, odd sizes
// with margins, the spectrum commands both ways), the line transforms, the automatic
// interference filters and the wavelet noise filter, each on the plain and vector paths and
// on 1, 2 and 8 workers. A faster kernel must give these bits.
#include "core/NoData.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "frequency/FFT.h"
#include "frequency/InterferenceFilters.h"
#include "frequency/LaplacianPyramid.h"
#include "frequency/RadixFFT.h"
#include "frequency/SpectrumCommands.h"
#include "frequency/WaveletSettings.h"

#include <gtest/gtest.h>

#include "support/plane_hash.h"
#include "support/slot_images.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

using namespace quenlith;
using testing_support::ForEveryPath;
using testing_support::MakeImage;
using testing_support::PinnedOutputTest;
using testing_support::SlotPixelHash;

namespace {

class FrequencyPinTest : public PinnedOutputTest {
protected:
  void SetUp() override {
    PinnedOutputTest::SetUp();
    DetectCpuFeatures();
    ApplyVectorOption(true);
    FFTOuterMargin = 8;
  }
  void TearDown() override {
    FFTOuterMargin = 8;
    PinnedOutputTest::TearDown();
  }
};

float Noise(int x, int y, int p) {
  const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u) ^
                     (static_cast<unsigned>(p) * 83492791u);
  return static_cast<float>((h * 2654435761u) % 10007u) * 0.1f;
}

// A smooth field, stripes and a diagonal raster under noise, different per plane.
float Field(int x, int y, int p) {
  constexpr double TwoPi = 2.0 * std::numbers::pi;
  return static_cast<float>(500.0 + 300.0 * std::sin(0.3 * x + p) * std::cos(0.2 * y) +
                            25.0 * std::sin(TwoPi * x / 8.0) + 20.0 * std::sin(TwoPi * (x / 12.0 + y / 6.0)) +
                            Noise(x, y, p));
}

// The field with a no-data border on the left and a no-data pixel inside.
float FieldWithHoles(int x, int y, int p) {
  if (x < 2 || (x == 17 && y == 9))
    return NoData;
  return Field(x, y, p);
}

std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  return (a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2)));
}

// ---- The image transforms ----

struct TransformCase {
  const char *Name;
  int W, H, Planes, Blend, Margin;
  std::uint64_t Hash;
};

TEST_F(FrequencyPinTest, ForwardAndInverseTransforms) {
  const TransformCase cases[] = {
      {"grey, power of two", 64, 32, 1, 0, 0, 0xec8baa787c10dc5dull},
      {"colour, odd with margin", 61, 45, 3, 2, 8, 0x2d4a7a8eddee352ull},
      {"colour, primes up to 37", 74 - 8, 37 * 2 - 8, 3, 0, 8, 0xf666140e938f1746ull},
      {"grey, one row group short", 33, 7, 1, 2, 0, 0x5e981d6564e124a8ull},
      {"grey, holes filled", 40, 30, 1, 2, 8, 0x3a638b1f851321cfull},
  };
  for (const TransformCase &c : cases) {
    SCOPED_TRACE(c.Name);
    ForEveryPath(
        [&] {
          ResetAllSlots();
          MakeImage(1, c.W, c.H, c.Planes,
                    std::string(c.Name).find("holes") != std::string::npos ? FieldWithHoles : Field);
          const int s = FFT2DForward(1, c.Blend, c.Margin);
          EXPECT_GT(s, 0);
          const int r = s > 0 ? FFT2DInverse(s, 0, c.Margin) : -1;
          EXPECT_GT(r, 0);
          return r > 0 ? Mix(SlotPixelHash(s), SlotPixelHash(r)) : 0;
        },
        c.Hash);
  }
}

// The spectrum commands of a colour image both ways: amplitude and phase, and the image back.
TEST_F(FrequencyPinTest, ColourSpectrumCommands) {
  ForEveryPath(
      [&] {
        ResetAllSlots();
        MakeImage(1, 60, 44, 3, Field);
        const int s = ImageToSpectrum(1);
        EXPECT_GT(s, 0);
        const int r = s > 0 ? SpectrumToImage(s) : -1;
        EXPECT_GT(r, 0);
        return r > 0 ? Mix(SlotPixelHash(s), SlotPixelHash(r)) : 0;
      },
      0xbdb3f79c7006eb23ull);
}

// The line transforms of one signal: lengths of every radix and of a large prime.
TEST_F(FrequencyPinTest, LineTransforms) {
  ForEveryPath(
      [&] {
        std::uint64_t h = 0;
        for (int n : {1, 2, 16, 60, 1024, 4104, 2 * 37 * 37, 3000, 4 * 29 * 31}) {
          FftPlan plan;
          EXPECT_TRUE(PlanMixedRadixFft(n, plan));
          std::vector<double> re(n), im(n), ore(n), oim(n);
          for (int i = 0; i < n; ++i) {
            re[i] = Field(i, 3, 1);
            im[i] = Field(i, 5, 2);
          }
          MixedRadixFFT(plan, re.data(), im.data(), ore.data(), oim.data());
          std::vector<float> bits(2 * static_cast<std::size_t>(n));
          for (int i = 0; i < n; ++i) {
            // Both halves of each double, so that no bit of the result escapes the hash.
            std::uint64_t a, b;
            std::memcpy(&a, &ore[i], 8);
            std::memcpy(&b, &oim[i], 8);
            const std::uint32_t words[2] = {static_cast<std::uint32_t>(a ^ (b >> 3)),
                                            static_cast<std::uint32_t>((a >> 32) ^ b)};
            std::memcpy(&bits[2 * static_cast<std::size_t>(i)], words, 8);
          }
          h = Mix(h, testing_support::PlaneHash(bits));
        }
        return h;
      },
      0xb7ed672a8a9efaa4ull);
}

// ---- The interference filters ----

TEST_F(FrequencyPinTest, InterferenceFilters) {
  struct Case {
    const char *Name;
    int W, H, Planes;
    bool TwoD;
    double Sigma;
    std::uint64_t Hash;
  };
  const Case cases[] = {
      {"1-D colour", 70, 33, 3, false, 0, 0x3e4dc42490bb1c78ull},
      {"1-D grey, power-of-two rows", 128, 20, 1, false, 0, 0xd39d856a0eecd05ull},
      {"1-D narrow", 9, 5, 1, false, 0, 0x8a89d54dafe12f54ull},
      {"2-D grey", 64, 50, 1, true, 3.0, 0xfbda3af8314f07a5ull},
      {"2-D colour, low sigma", 57, 41, 3, true, 0.5, 0x307d92149ec51eefull},
      // Long paths, steep and flat, through rows already lowered.
      {"2-D grey, wide and tall", 230, 170, 1, true, 2.0, 0xeb94fe694285138ull},
      {"2-D grey, wide", 300, 40, 1, true, 1.0, 0x39b1620f20d7710full},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ForEveryPath(
        [&] {
          ResetAllSlots();
          MakeImage(1, c.W, c.H, c.Planes, Field);
          if (!c.TwoD) {
            MakeImage(2, c.W, c.H, c.Planes, [](int, int, int) { return 0.0f; });
            EXPECT_TRUE(AutoInterferenceFilter1D(1, 2));
            return SlotPixelHash(2);
          }
          const int r = AutoInterferenceFilter2D(1, c.Sigma);
          EXPECT_GT(r, 0);
          return r > 0 ? SlotPixelHash(r) : 0;
        },
        c.Hash);
  }
}

// ---- The wavelet noise filter ----

TEST_F(FrequencyPinTest, WaveletNoiseFilter) {
  struct Case {
    const char *Name;
    int W, H, Planes, Hardness;
    bool HighQuality, Holes;
    // The paths differ on purpose: the noise estimate of the vector path takes other pairs,
    // and its patch search compares 4 x 4 patches where the plain one compares 3 x 3.
    testing_support::TPinned Hash;
    std::array<float, 5> Noise{0.0f, 1.5f, 1.0f, 0.8f, 0.6f};
    TImageRect Rect{0, 0, -1, -1}; // the whole image
  };
  const Case cases[] = {
      {"colour, normal", 53, 41, 3, 1, false, false, {0xdba87546cf96b153ull, 0x6bb99cfb25703233ull}},
      {"grey, hard, holes", 40, 37, 1, 3, false, true, {0x89f06ed0eb81ff21ull, 0xc47e4a5856ad184cull}},
      {"grey, high quality", 36, 30, 1, 0, true, false, {0x4a9c10caba74e3e6ull, 0x3ba879b1a4320067ull}},
      {"grey, tiny", 5, 3, 1, 2, false, false, {0xc1e7876836e1173full, 0x9a6cc8cd8801834aull}},
      // Recorded before the thresholds were fused with the pyramid's passes: levels of many
      // bands, every hardness, a level with noise 0 (the threshold's floor), strong noise
      // settings, a rectangle inside the image.
      {"colour, soft, wide", 203, 131, 3, 0, false, false, {0xeb37054dc183d5c2ull, 0x656f01d78412970cull}},
      {"colour, hard, holes", 150, 97, 3, 3, false, true, {0x143a92e4cfcfdc00ull, 0x20aa5ebc9a6e147bull}},
      {"grey, medium, tall", 61, 277, 1, 2, false, false, {0xf75126b273f89d53ull, 0x645f4f9c6af5b817ull}},
      {"grey, strong noise",
       129,
       130,
       1,
       1,
       false,
       false,
       {0x82f9593bdd5f0489ull, 0xf341223583ac301cull},
       {0.0f, 4.0f, 3.0f, 0.0f, 2.5f}},
      {"colour, rectangle",
       120,
       90,
       3,
       1,
       false,
       true,
       {0xb86e2c1ccb10b1e8ull, 0x17d0d5e8a38ad264ull},
       {0.0f, 1.0f, 1.0f, 1.0f, 1.0f},
       {7, 5, 101, 80}},
      {"grey, one column", 1, 40, 1, 1, false, false, {0x808f17213014541eull, 0xb4cb1046a0316119ull}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ForEveryPath(
        [&] {
          ResetAllSlots();
          MakeImage(1, c.W, c.H, c.Planes, c.Holes ? FieldWithHoles : Field);
          MakeImage(2, c.W, c.H, c.Planes, c.Holes ? FieldWithHoles : Field);
          TWaveletValues v;
          v.Noise = c.Noise;
          v.Gains = {0.0f, 0.9f, 1.2f, 1.0f, 1.1f};
          v.Hardness = c.Hardness;
          v.HighQuality = c.HighQuality;
          TImageRect rect = c.Rect.Right < 0 ? TImageRect{0, 0, c.W - 1, c.H - 1} : c.Rect;
          EXPECT_TRUE(RunWaveletFilter(1, 2, rect, v, false, ""));
          return SlotPixelHash(2);
        },
        c.Hash);
  }
}

// The pyramid itself: every level's samples and extremes after the build and after the
// thresholds, and the gain preview rebuilt from the thresholded levels.
TEST_F(FrequencyPinTest, WaveletPyramidLevelsAndGainPreview) {
  struct Case {
    const char *Name;
    int W, H, Planes;
    bool Holes;
    testing_support::TPinned Built, Thresholded, Preview;
  };
  const Case cases[] = {
      {"colour",
       147,
       83,
       3,
       false,
       0xb9f6f5fab5f7d4b3ull,
       {0xfa7c2748892b11cfull, 0x00dadb6c7c50e60aull},
       {0x206258ca928c0d81ull, 0xf5d43ba1db5ce3bdull}},
      {"grey, holes",
       90,
       121,
       1,
       true,
       0x250efadc2e4ac12aull,
       {0x69454704000389ceull, 0xc586f1809dbc87acull},
       {0xb21afe340cd011f1ull, 0x173637b930dc2cf4ull}},
  };
  const auto levelsHash = [](std::uint64_t h) {
    const TLaplacianbild &pyr = LaplacianPyramids[0];
    for (const TLaplacianarr &arr : pyr.Channels)
      for (const TLaplacianlevel &l : arr) {
        h = Mix(h, testing_support::PlaneHash(l.Data));
        std::uint32_t mn = 0, mx = 0;
        std::memcpy(&mn, &l.Min, 4);
        std::memcpy(&mx, &l.Max, 4);
        h = Mix(h, (static_cast<std::uint64_t>(mn) << 32) | mx);
        h = Mix(h, (static_cast<std::uint64_t>(static_cast<std::uint32_t>(l.Width)) << 32) |
                       static_cast<std::uint32_t>(l.Height));
      }
    return h;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    const TImageRect rect{0, 0, c.W - 1, c.H - 1};
    const auto build = [&] {
      ResetAllSlots();
      MakeImage(1, c.W, c.H, c.Planes, c.Holes ? FieldWithHoles : Field);
      MakeImage(2, c.W, c.H, c.Planes, c.Holes ? FieldWithHoles : Field);
      EXPECT_TRUE(BuildLaplacianPyramid(1, 0, 4, rect));
    };
    const auto threshold = [&] {
      for (int p = 1; p <= c.Planes; ++p)
        EXPECT_TRUE(ThresholdLaplacianLevels(1, 0, p, 2, {0.0f, 1.2f, 1.0f, 0.9f, 0.7f}, 4, false, false, 2, rect));
    };
    ForEveryPath(
        [&] {
          build();
          return levelsHash(1);
        },
        c.Built);
    ForEveryPath(
        [&] {
          build();
          threshold();
          return levelsHash(2);
        },
        c.Thresholded);
    ForEveryPath(
        [&] {
          build();
          threshold();
          EXPECT_TRUE(PreviewWaveletGains(2, rect, {0.0f, 1.5f, 0.8f, 1.0f, 1.3f}));
          return SlotPixelHash(2);
        },
        c.Preview);
    FreeLaplacianPyramid(0);
  }
}

} // namespace
