// The spectrum as an image: to the spectrum and back, the two form conversions, FFTW's r2c
// as the oracle of the amplitudes, spectra without a pre-FFT size, and refusals that leave
// the slots as they were.
#include "core/DisplaySettings.h"
#include "core/Slots.h"
#include "frequency/FFT.h"
#include "frequency/SpectrumCommands.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include "support/slot_images.h"

#include <cmath>
#include <complex>
#include <string>
#include <vector>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

class SpectrumCommandTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override { ResetAllSlots(); }
  static FIT &Img(int slot) { return SlotImage[static_cast<std::size_t>(slot)]; }
  static const Plane &PlaneOf(int slot, int p) { return Img(slot).Planes[static_cast<std::size_t>(p)]; }
};

float Field(int x, int y, int p) {
  const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u) ^
                     (static_cast<unsigned>(p) * 83492791u);
  return 500.0f + 300.0f * std::sin(0.3f * x + p) * std::cos(0.2f * y) +
         static_cast<float>((h * 2654435761u) % 1001u) * 0.1f;
}

double MaxAbsDifference(const Plane &a, const Plane &b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
    m = std::max(m, std::abs(static_cast<double>(a[i]) - b[i]));
  return m;
}

// ---- Round trips ----

TEST_F(SpectrumCommandTest, ImageToSpectrumAndBack) {
  struct Case {
    int W, H, Planes;
  };
  for (const Case c : {Case{64, 48, 1}, Case{37, 23, 1}, Case{50, 41, 3}, Case{5, 4, 1}}) {
    SCOPED_TRACE(std::to_string(c.W) + " x " + std::to_string(c.H) + " x " + std::to_string(c.Planes));
    ResetAllSlots();
    MakeImage(1, c.W, c.H, c.Planes, Field); // colour: all three layers worked on
    const FIT original = Img(1);
    const int s = ImageToSpectrum(1);
    ASSERT_GT(s, 0);
    EXPECT_TRUE(DisplaySettings[static_cast<std::size_t>(s)].SqrtAxis);
    EXPECT_EQ(Img(s).PrePadWidth, c.W);
    EXPECT_EQ(Img(s).PrePadHeight, c.H);
    const int r = SpectrumToImage(s);
    ASSERT_GT(r, 0);
    ASSERT_EQ(Img(r).Width, c.W);
    ASSERT_EQ(Img(r).Height, c.H);
    ASSERT_EQ(Img(r).PlaneCount, c.Planes);
    for (int p = 1; p <= c.Planes; ++p) {
      EXPECT_LT(MaxAbsDifference(PlaneOf(r, p), original.Planes[static_cast<std::size_t>(p)]), 0.02) << p;
      EXPECT_EQ(PlaneOf(1, p), original.Planes[static_cast<std::size_t>(p)]); // source untouched
    }
    // the temporary complex copy is gone: source, spectrum and result only
    EXPECT_EQ(CountImages(), 3);
  }
}

// The amplitudes equal FFTW's |r2c| / (N M) of an image of even usable size (nothing
// padded), rows rotated by M / 2; the phases its arguments.
TEST_F(SpectrumCommandTest, AmplitudesMatchFftw) {
  const int n = 40, m = 30;
  MakeImage(1, n, m, 1, Field);
  const int s = ImageToSpectrum(1);
  ASSERT_GT(s, 0);
  ASSERT_EQ(Img(s).Width, n + 2);
  ASSERT_EQ(Img(s).Height, m);
  std::vector<double> in(static_cast<std::size_t>(n * m));
  for (int i = 0; i < n * m; ++i)
    in[static_cast<std::size_t>(i)] = PlaneOf(1, 1)[static_cast<std::size_t>(i)];
  const int hc = n / 2 + 1;
  std::vector<std::complex<double>> out(static_cast<std::size_t>(m * hc));
  fftw_plan plan = fftw_plan_dft_r2c_2d(m, n, in.data(), reinterpret_cast<fftw_complex *>(out.data()), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  const int u = (n + 2) / 2;
  double peak = 0.0;
  for (const auto &v : out)
    peak = std::max(peak, std::abs(v) / (n * m));
  for (int v = 0; v < m; ++v) {
    const int row = (v + m / 2) % m;
    for (int k = 0; k < hc; ++k) {
      const std::complex<double> ref = out[static_cast<std::size_t>(v * hc + k)] / static_cast<double>(n * m);
      const float amp = PlaneOf(s, 1)[static_cast<std::size_t>(row * (n + 2) + k)];
      const float phase = PlaneOf(s, 1)[static_cast<std::size_t>(row * (n + 2) + u + k)];
      ASSERT_NEAR(amp, std::abs(ref), 1e-6 * peak) << k << ", " << v;
      if (std::abs(ref) > 1e-3 * peak) {
        const double d = std::remainder(phase - std::arg(ref), 2.0 * M_PI);
        ASSERT_NEAR(d, 0.0, 1e-4) << k << ", " << v;
      }
    }
  }
}

// A spectrum that never had a pre-FFT size comes back at its own size; a larger size is
// lowered to the spectrum's.
TEST_F(SpectrumCommandTest, PreFftSizeFixedUp) {
  MakeImage(1, 40, 30, 1, Field);
  const int s = ImageToSpectrum(1);
  ASSERT_GT(s, 0);
  Img(s).PrePadWidth = 0;
  const int r = SpectrumToImage(s);
  ASSERT_GT(r, 0);
  EXPECT_EQ(Img(r).Width, Img(s).Width);
  EXPECT_EQ(Img(r).Height, Img(s).Height);

  Img(s).PrePadWidth = 5000;
  Img(s).PrePadHeight = 20;
  const int r2 = SpectrumToImage(s);
  ASSERT_GT(r2, 0);
  EXPECT_EQ(Img(r2).Width, Img(s).Width);
  EXPECT_EQ(Img(r2).Height, 20);
}

TEST_F(SpectrumCommandTest, FormConversionsRoundTrip) {
  MakeImage(1, 36, 28, 3, Field);
  const int complexSpectrum = FFT2DForward(1, 0, 0);
  ASSERT_GT(complexSpectrum, 0);
  const int polar = ConvertSpectrumForm(complexSpectrum, false);
  ASSERT_GT(polar, 0);
  const int back = ConvertSpectrumForm(polar, true);
  ASSERT_GT(back, 0);
  const int u = Img(polar).Width / 2;
  for (int p = 1; p <= 3; ++p) {
    const Plane &c = PlaneOf(complexSpectrum, p);
    const Plane &a = PlaneOf(polar, p);
    double peak = 0.0;
    for (float v : c)
      peak = std::max(peak, static_cast<double>(std::abs(v)));
    EXPECT_LT(MaxAbsDifference(PlaneOf(back, p), c), 1e-6 * peak) << p;
    // amplitude/phase of one coefficient
    const std::size_t i = static_cast<std::size_t>(5 * Img(polar).Width + 3);
    EXPECT_NEAR(a[i], std::hypot(c[i], c[i + static_cast<std::size_t>(u)]), 1e-6 * peak);
    EXPECT_NEAR(a[i + static_cast<std::size_t>(u)], std::atan2(c[i + static_cast<std::size_t>(u)], c[i]), 1e-5);
  }
  // the spectrum form of the source is kept
  EXPECT_EQ(Img(back).PrePadWidth, 36);
}

// ---- Refusals ----

TEST_F(SpectrumCommandTest, NoFreeSlotLeavesEverythingAsItWas) {
  MakeImage(1, 32, 24, 1, Field);
  const int s = ImageToSpectrum(1);
  ASSERT_GT(s, 0);
  for (int k = 1; k <= SlotLimit; ++k)
    if (!SlotUsed[static_cast<std::size_t>(k)])
      MakeImage(k, 2, 2, 1, [](int, int, int) { return 1.0f; });
  const Plane spectrum = PlaneOf(s, 1);
  EXPECT_EQ(ImageToSpectrum(1), -1);
  EXPECT_EQ(SpectrumToImage(s), -1);
  EXPECT_EQ(ConvertSpectrumForm(s, true), -1);
  EXPECT_EQ(PlaneOf(s, 1), spectrum);
  EXPECT_EQ(CountImages(), SlotLimit);

  // with exactly one slot free the copy fits but the result does not: the copy is freed
  ReleaseSlot(SlotLimit);
  EXPECT_EQ(SpectrumToImage(s), -1);
  EXPECT_EQ(CountImages(), SlotLimit - 1);
  EXPECT_EQ(PlaneOf(s, 1), spectrum);
}

TEST_F(SpectrumCommandTest, UnusedSlotsRefused) {
  EXPECT_EQ(ImageToSpectrum(3), -1);
  EXPECT_EQ(SpectrumToImage(3), -1);
  EXPECT_EQ(ConvertSpectrumForm(3, false), -1);
  EXPECT_EQ(ImageToSpectrum(-1), -1);
  EXPECT_EQ(CountImages(), 0);
}

} // namespace

namespace {

// ---- Sphere blur ----

double RowChange(int a, int b, int y) {
  const FIT &fa = SlotImage[static_cast<std::size_t>(a)];
  double s = 0.0;
  for (int x = 0; x < fa.Width; ++x) {
    const std::size_t i = static_cast<std::size_t>(y) * fa.Width + x;
    const double d = static_cast<double>(fa.Planes[1][i]) - SlotImage[static_cast<std::size_t>(b)].Planes[1][i];
    s += d * d;
  }
  return std::sqrt(s / fa.Width);
}

TEST_F(SpectrumCommandTest, SphereBlurBlursThePolesMost) {
  const int w = 128, h = 65;
  MakeImage(1, w, h, 3, Field);
  MakeImage(2, w, h, 3, [](int, int, int) { return 0.0f; });
  ASSERT_TRUE(SphereBlurFFT(1, 2));
  const double top = RowChange(1, 2, 0), bottom = RowChange(1, 2, h - 1), middle = RowChange(1, 2, h / 2);
  const double nearPole = RowChange(1, 2, 5);
  EXPECT_GT(top, nearPole);
  EXPECT_GT(nearPole, middle);
  EXPECT_NEAR(top, bottom, 0.05 * top);
  // the equator keeps most of its detail, the poles lose it to their row mean
  EXPECT_GT(top, 5.0 * middle);
  for (int p = 1; p <= 3; ++p)
    for (float v : PlaneOf(2, p))
      ASSERT_TRUE(std::isfinite(v));
  // a constant image stays constant (bin 0 is kept)
  MakeImage(3, w, h, 1, [](int, int, int) { return 42.0f; });
  MakeImage(4, w, h, 1, [](int, int, int) { return 0.0f; });
  ASSERT_TRUE(SphereBlurFFT(3, 4));
  for (float v : PlaneOf(4, 1))
    ASSERT_NEAR(v, 42.0f, 1e-3f);
}

TEST_F(SpectrumCommandTest, SphereBlurOddSizes) {
  struct Case {
    int W, H;
  };
  for (const Case c : {Case{1, 1}, Case{7, 1}, Case{100, 1}, Case{1, 9}, Case{33, 2}}) {
    SCOPED_TRACE(std::to_string(c.W) + " x " + std::to_string(c.H));
    ResetAllSlots();
    MakeImage(1, c.W, c.H, 1, Field);
    MakeImage(2, c.W, c.H, 1, [](int, int, int) { return 0.0f; });
    ASSERT_TRUE(SphereBlurFFT(1, 2));
    for (float v : PlaneOf(2, 1))
      ASSERT_TRUE(std::isfinite(v));
  }
  MakeImage(3, 10, 10, 1, Field);
  EXPECT_FALSE(SphereBlurFFT(1, 3)); // another size
  EXPECT_FALSE(SphereBlurFFT(9, 3)); // unused
}

} // namespace

namespace {

// ---- Morph ----

TEST_F(SpectrumCommandTest, MorphWithItselfReturnsTheImage) {
  for (int planes : {1, 3}) {
    SCOPED_TRACE(planes);
    ResetAllSlots();
    MakeImage(1, 45, 38, planes, Field);
    ASSERT_TRUE(CopySlot(1, 2));
    ASSERT_TRUE(FFTMorph(2, 1));
    ASSERT_EQ(Img(2).Width, 45);
    ASSERT_EQ(Img(2).Height, 38);
    // The transforms draw the two pixels inside each edge towards the local mean; the rest
    // comes back.
    for (int p = 1; p <= planes; ++p)
      for (int y = 2; y < 36; ++y)
        for (int x = 2; x < 43; ++x)
          ASSERT_NEAR(PlaneOf(2, p)[static_cast<std::size_t>(y * 45 + x)],
                      PlaneOf(1, p)[static_cast<std::size_t>(y * 45 + x)], 0.05)
              << p << ": " << x << ", " << y;
    EXPECT_EQ(CountImages(), 2); // both spectra freed
  }
}

// The mean brightness is the mean of both; a shifted wave morphs to the half-way shift;
// first images of other sizes come back at the second image's size.
TEST_F(SpectrumCommandTest, MorphMatchesSizeAndAverages) {
  const auto wave = [](double shift) {
    return [shift](int x, int, int) {
      return static_cast<float>(100.0 + 50.0 * std::cos(2.0 * M_PI * (x - shift) / 16.0));
    };
  };
  MakeImage(1, 64, 40, 1, wave(0.0));
  MakeImage(3, 64, 40, 1, [](int, int, int) { return 300.0f; });
  ASSERT_TRUE(CopySlot(3, 2));
  ASSERT_TRUE(FFTMorph(2, 1));
  double mean = 0.0;
  for (float v : PlaneOf(2, 1))
    mean += v;
  mean /= static_cast<double>(PlaneOf(2, 1).size());
  EXPECT_NEAR(mean, 200.0, 1.0);

  MakeImage(5, 64, 40, 1, wave(4.0));
  ASSERT_TRUE(FFTMorph(5, 1));
  const auto halfway = wave(2.0);
  double worst = 0.0;
  for (int y = 4; y < 36; ++y)
    for (int x = 8; x < 56; ++x)
      worst = std::max(
          worst, static_cast<double>(std::abs(PlaneOf(5, 1)[static_cast<std::size_t>(y * 64 + x)] - halfway(x, y, 1))));
  EXPECT_LT(worst, 6.0); // either input alone is up to 38 away

  for (const auto &size : {std::pair{50, 30}, std::pair{80, 60}, std::pair{40, 70}}) {
    MakeImage(4, size.first, size.second, 1, wave(2.0));
    ASSERT_TRUE(FFTMorph(4, 1));
    EXPECT_EQ(Img(4).Width, 64);
    EXPECT_EQ(Img(4).Height, 40);
    for (float v : PlaneOf(4, 1))
      ASSERT_TRUE(std::isfinite(v));
  }
}

TEST_F(SpectrumCommandTest, MorphWithoutFreeSlotFreesItsSpectra) {
  MakeImage(1, 32, 24, 1, Field);
  ASSERT_TRUE(CopySlot(1, 2));
  for (int k = 3; k <= SlotLimit - 1; ++k)
    MakeImage(k, 2, 2, 1, [](int, int, int) { return 1.0f; });
  const Plane second = PlaneOf(1, 1);
  EXPECT_FALSE(FFTMorph(2, 1)); // room for one spectrum only
  EXPECT_EQ(CountImages(), SlotLimit - 1);
  EXPECT_EQ(PlaneOf(1, 1), second);
  EXPECT_FALSE(FFTMorph(2, 2));
  EXPECT_FALSE(FFTMorph(2, 50));
}

} // namespace
