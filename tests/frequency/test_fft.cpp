// The image-plane transforms: sizes, the spectrum slot's layout, the enlargement with
// tapered borders against a literal line-by-line reading of its steps, FFTW's r2c and
// numpy's rfft2 as oracles, round trips, the line transforms and spectrum measures,
// equal bytes on any thread count and vector width, and bad input left alone.
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "frequency/FFT.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/slot_images.h"

#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

class FftImageTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    DetectCpuFeatures();
    ApplyVectorOption(true);
  }
  void TearDown() override {
    ForcePlainPaths(false);
    SetFftLaneLimit(0);
    SetParallelWorkerCount(0);
    ResetAllSlots();
  }
  static FIT &Img(int slot) { return SlotImage[static_cast<std::size_t>(slot)]; }
  static float At(int slot, int plane, int x, int y) {
    const FIT &img = Img(slot);
    return img.Planes[static_cast<std::size_t>(plane)][static_cast<std::size_t>(y) * img.Width + x];
  }
};

float Noise(int x, int y, int p) {
  const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u) ^
                     (static_cast<unsigned>(p) * 83492791u);
  return static_cast<float>((h * 2654435761u) % 10007u) * 0.1f;
}

// A smooth field with noise, different per plane.
float Field(int x, int y, int p) {
  return 500.0f + 300.0f * std::sin(0.3f * x + p) * std::cos(0.2f * y) + Noise(x, y, p);
}

// ---- Sizes ----

TEST_F(FftImageTest, NextAndLowerSizes) {
  struct Case {
    std::int64_t N;
    bool Even;
    std::int64_t Next;
  };
  const Case cases[] = {
      {109, true, 110}, // 2 * 5 * 11
      {105, true, 108}, // 106 = 2 * 53 is not usable
      {82, false, 84},  // 82 = 2 * 41, 83 prime
      {41, false, 42},    {1, true, 2},       {0, false, 1},          {-7, true, 2},
      {4096, true, 4096}, {4104, true, 4104}, {1ll << 40, false, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.N);
    EXPECT_EQ(NextFftSize(c.N, c.Even), c.Next);
  }
  std::int64_t lower = 0, size = 0;
  FindFftSizeBelow(82, lower, size);
  EXPECT_EQ(size, 81);  // 3^4
  EXPECT_EQ(lower, 80); // 79 is prime
  FindFftSizeBelow(0, lower, size);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(lower, 1);
  FindFftSizeBelow(10, lower, size);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(lower, 1);
}

// ---- The spectrum slot ----

// A constant image: only the zero-frequency term, equal to the constant, in row M/2.
TEST_F(FftImageTest, SpectrumLayoutOfConstantImages) {
  struct Case {
    const char *Name;
    int W, H, Margin, Blend;
    int SpecW, SpecH;
  };
  const Case cases[] = {
      {"640x480", 640, 480, 0, 0, 642, 480}, {"101x97_margin8", 101, 97, 8, 2, 112, 108}, // 109 -> 110, 105 -> 108
      {"odd_7x5", 7, 5, 0, 0, 10, 6},        {"width_1", 1, 9, 0, 2, 4, 10},
      {"height_1", 12, 1, 3, 0, 18, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetAllSlots();
    const float value = 1234.5f;
    MakeImage(1, c.W, c.H, 1, [&](int, int, int) { return value; });
    const Plane before = Img(1).Planes[1];
    const int s = FFT2DForward(1, c.Blend, c.Margin);
    ASSERT_EQ(s, 2);
    EXPECT_EQ(Img(1).Planes[1], before);
    EXPECT_EQ(Img(1).Width, c.W);
    const FIT &sp = Img(s);
    ASSERT_EQ(sp.Width, c.SpecW);
    ASSERT_EQ(sp.Height, c.SpecH);
    EXPECT_EQ(sp.PrePadWidth, c.W);
    EXPECT_EQ(sp.PrePadHeight, c.H);
    const int u = sp.Width / 2;
    for (int y = 0; y < sp.Height; ++y)
      for (int x = 0; x < sp.Width; ++x) {
        const float expected = (y == sp.Height / 2 && x == 0) ? value : 0.0f;
        ASSERT_NEAR(At(s, 1, x, y), expected, 2e-7 * value) << x << "," << y;
      }
    EXPECT_EQ(At(s, 1, u, sp.Height / 2), 0.0f);
    ASSERT_TRUE(ComplexToAmplitudePhase(s));
    EXPECT_NEAR(At(s, 1, 0, sp.Height / 2), value, 2e-7 * value);
    EXPECT_EQ(At(s, 1, u, sp.Height / 2), 0.0f);
  }
}

// ---- Enlargement ----

// The enlargement read literally: column by column, then row by row, each ring
// contribution read from the plane as it stands when it enters the ring.
std::vector<float> ReferencePad(const std::vector<float> &image, int w, int h, int blend, int margin, bool even, int &W,
                                int &M) {
  W = static_cast<int>(NextFftSize(w + margin, even)) + 2;
  M = static_cast<int>(NextFftSize(h + margin, even));
  std::vector<float> P(static_cast<std::size_t>(W) * M, 0.0f);
  auto px = [&](int y, int x) -> float & { return P[static_cast<std::size_t>(y) * W + x]; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px(y, x) = image[static_cast<std::size_t>(y) * w + x];
  const int G = std::min({blend, w / 2, h / 2});
  const int J = W - 2 - w, L = M - h;
  const int Jh = J / 2, Jm = (J + 1) / 2, Lh = L / 2, Lm = (L + 1) / 2;
  if (J + L + G <= 0)
    return P;
  auto taper = [&](int count, int J_) {
    std::vector<double> t(static_cast<std::size_t>(count));
    const double s = G + J_ == 0 ? 0.0 : (std::numbers::pi / 2) / (G + J_ / 2.0);
    for (int i = 0; i < count; ++i)
      t[static_cast<std::size_t>(i)] = std::sin((i + (J_ % 2 == 0 ? 0.5 : 0.0)) * s);
    return t;
  };
  const std::vector<double> tH = taper(G + Jm, J), tV = taper(G + Lm, L);
  const double q = G > 0 ? 1.0 / (2.0 * G * (2 * G + 1)) : 0.5;
  // Vertical pass.
  auto colSum = [&](int c) {
    double s = 0;
    if (G == 0)
      return s + px(0, c) + px(h - 1, c);
    for (int k = 0; k < G; ++k)
      s += px(k, c);
    for (int k = h - G; k < h; ++k)
      s += px(k, c);
    return s;
  };
  std::deque<double> ring;
  double S = 0;
  for (int i = -G; i <= G; ++i) {
    ring.push_back(colSum((i + w) % w));
    S += ring.back();
  }
  for (int c = 0; c < w; ++c) {
    const double X = S * q;
    const float top = px(0, c), bottom = px(h - 1, c);
    for (int k = 0; k < G; ++k) {
      px(k, c) = static_cast<float>(X + (px(k, c) - X) * tV[Lm + k]);
      px(h - 1 - k, c) = static_cast<float>(X + (px(h - 1 - k, c) - X) * tV[Lm + k]);
    }
    for (int j = 1; j <= Lm; ++j)
      px(h - 1 + j, c) = static_cast<float>(X + (bottom - X) * tV[Lm - j]);
    for (int k = Lm; k < L; ++k)
      px(h + k, c) = static_cast<float>(X + (top - X) * tV[k - Lh]);
    const double v = colSum((c + G + 1) % w);
    S += v - ring.front();
    ring.pop_front();
    ring.push_back(v);
  }
  // Horizontal pass.
  auto rowSum = [&](int y) {
    double s = 0;
    if (G == 0)
      return s + px(y, 0) + px(y, w - 1);
    for (int k = 0; k < G; ++k)
      s += px(y, k);
    for (int k = w - G; k < w; ++k)
      s += px(y, k);
    return s;
  };
  ring.clear();
  S = 0;
  for (int i = -G; i <= G; ++i) {
    ring.push_back(rowSum((i + h) % h));
    S += ring.back();
  }
  for (int y = 0; y < M; ++y) {
    const double X = S * q;
    const float left = px(y, 0), right = px(y, w - 1);
    for (int k = 0; k < G; ++k) {
      px(y, k) = static_cast<float>(X + (px(y, k) - X) * tH[Jm + k]);
      px(y, w - 1 - k) = static_cast<float>(X + (px(y, w - 1 - k) - X) * tH[Jm + k]);
    }
    for (int j = 1; j <= Jm; ++j)
      px(y, w - 1 + j) = static_cast<float>(X + (right - X) * tH[Jm - j]);
    for (int k = Jm; k < J; ++k)
      px(y, w + k) = static_cast<float>(X + (left - X) * tH[k - Jh]);
    const double v = rowSum((y + G + 1) % h);
    S += v - ring.front();
    ring.pop_front();
    ring.push_back(v);
  }
  return P;
}

TEST_F(FftImageTest, PadForFftFollowsItsSteps) {
  struct Case {
    const char *Name;
    int W, H, Blend, Margin;
    bool Even;
  };
  const Case cases[] = {
      {"odd_7x5_blend2_margin8", 7, 5, 2, 8, true},
      {"odd_9x11_blend3_margin5_any", 9, 11, 3, 5, false},
      {"blend_at_half_size", 6, 4, 5, 0, true}, // G = 2 = w/2 = h/2: the ring holds a column twice
      {"width_1", 1, 6, 2, 3, true},
      {"height_1", 5, 1, 2, 4, false},
      {"nothing_to_do", 4, 4, 0, 0, true},
      {"only_new_rows", 8, 13, 0, 0, true},
      {"only_blend", 8, 6, 2, 0, true},
      {"odd_margins", 13, 17, 1, 7, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetAllSlots();
    MakeImage(1, c.W, c.H, 3, Field);
    ASSERT_TRUE(PadForFft(1, c.Blend, c.Margin, c.Even));
    for (int p = 1; p <= 3; ++p) {
      std::vector<float> image(static_cast<std::size_t>(c.W) * c.H);
      for (int y = 0; y < c.H; ++y)
        for (int x = 0; x < c.W; ++x)
          image[static_cast<std::size_t>(y) * c.W + x] = Field(x, y, p);
      int W = 0, M = 0;
      const std::vector<float> ref = ReferencePad(image, c.W, c.H, c.Blend, c.Margin, c.Even, W, M);
      ASSERT_EQ(Img(1).Width, W);
      ASSERT_EQ(Img(1).Height, M);
      EXPECT_EQ(Img(1).PrePadWidth, c.W);
      EXPECT_EQ(Img(1).PrePadHeight, c.H);
      for (int y = 0; y < M; ++y)
        for (int x = 0; x < W - 2; ++x)
          ASSERT_NEAR(At(1, p, x, y), ref[static_cast<std::size_t>(y) * W + x], 1e-3) << p << ": " << x << "," << y;
    }
  }
}

TEST_F(FftImageTest, PadForFftFillsNoDataAndKeepsTheImage) {
  MakeImage(1, 101, 97, 1, Field);
  const Plane original = Img(1).Planes[1];
  ASSERT_TRUE(PadForFft(1, 0, 8, true));
  ASSERT_EQ(Img(1).Width, 112);
  ASSERT_EQ(Img(1).Height, 108);
  for (int y = 0; y < 97; ++y)
    for (int x = 0; x < 101; ++x)
      ASSERT_EQ(At(1, 1, x, y), original[static_cast<std::size_t>(y) * 101 + x]);
  // The border repeats without a jump: the last new column leads back to column 0.
  for (int y = 0; y < 97; y += 7)
    EXPECT_LT(std::fabs(At(1, 1, 109, y) - At(1, 1, 0, y)), 0.2f * std::fabs(At(1, 1, 100, y) - At(1, 1, 0, y)) + 30);

  ResetAllSlots();
  MakeImage(1, 20, 16, 1, [](int x, int y, int) { return (x == 3 && y == 4) || y == 15 ? NoData : 100.0f + x; });
  const Plane withHoles = Img(1).Planes[1];
  const int s = FFT2DForward(1, 2, 8);
  ASSERT_GT(s, 0);
  for (float v : Img(s).Planes[1])
    ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 1e4f);
  // The holes are filled in the copy only.
  EXPECT_EQ(Img(1).Planes[1], withHoles);
}

// ---- Oracles ----

struct Padded {
  std::vector<double> Values; // N x M
  int N = 0, M = 0;
};

// The padded plane that FFT2DForward transforms (PadForFft on a copy).
Padded PaddedPlane(int slot, int plane, int blend, int margin) {
  const int copy = FindFreeSlot();
  CopySlot(slot, copy);
  PadForFft(copy, blend, margin, true);
  const FIT &img = SlotImage[static_cast<std::size_t>(copy)];
  Padded p;
  p.N = img.Width - 2;
  p.M = img.Height;
  p.Values.resize(static_cast<std::size_t>(p.N) * p.M);
  for (int y = 0; y < p.M; ++y)
    for (int x = 0; x < p.N; ++x)
      p.Values[static_cast<std::size_t>(y) * p.N + x] =
          img.Planes[static_cast<std::size_t>(plane)][static_cast<std::size_t>(y) * img.Width + x];
  ReleaseSlot(copy);
  return p;
}

// Our spectrum (float) against a reference in the slot's layout (double), relative to the
// largest term: the spectrum is stored in floats (and so is the row pass before the
// columns), so the agreement is that of floats, about 1e-7 of the largest term.
void ExpectSpectrumNear(int slot, int plane, const std::vector<double> &ref, double relative) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  double peak = 0;
  for (double v : ref)
    peak = std::max(peak, std::fabs(v));
  for (int y = 0; y < img.Height; ++y)
    for (int x = 0; x < img.Width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * img.Width + x;
      ASSERT_NEAR(img.Planes[static_cast<std::size_t>(plane)][i], ref[i], relative * peak) << x << "," << y;
    }
}

TEST_F(FftImageTest, SpectrumAgreesWithFftwR2c) {
  struct Case {
    const char *Name;
    int W, H, Planes, Blend, Margin;
  };
  const Case cases[] = {
      {"grey_64x48", 64, 48, 1, 0, 0},          {"odd_37x23_margin8_blend2", 37, 23, 1, 2, 8},
      {"rgb_101x97_margin8", 101, 97, 3, 2, 8}, {"primes_up_to_37", 2 * 37 * 3, 29 * 2, 1, 0, 0},
      {"rows_of_a_pair_tail", 30, 18, 1, 0, 0}, // M = 18: four quads and one pair
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetAllSlots();
    MakeImage(1, c.W, c.H, c.Planes, Field);
    const int s = FFT2DForward(1, c.Blend, c.Margin);
    ASSERT_GT(s, 0);
    for (int p = 1; p <= c.Planes; ++p) {
      const Padded in = PaddedPlane(1, p, c.Blend, c.Margin);
      const int N = in.N, M = in.M, u = N / 2 + 1;
      ASSERT_EQ(Img(s).Width, N + 2);
      std::vector<double> a(in.Values);
      fftw_complex *out = fftw_alloc_complex(static_cast<std::size_t>(M) * u);
      fftw_plan plan = fftw_plan_dft_r2c_2d(M, N, a.data(), out, FFTW_ESTIMATE);
      std::copy(in.Values.begin(), in.Values.end(), a.begin());
      fftw_execute(plan);
      std::vector<double> ref(static_cast<std::size_t>(N + 2) * M);
      for (int y = 0; y < M; ++y)
        for (int k = 0; k < u; ++k) {
          const fftw_complex &z = out[static_cast<std::size_t>((y + M / 2) % M) * u + k];
          ref[static_cast<std::size_t>(y) * (N + 2) + k] = z[0] / (static_cast<double>(N) * M);
          ref[static_cast<std::size_t>(y) * (N + 2) + u + k] = z[1] / (static_cast<double>(N) * M);
        }
      fftw_destroy_plan(plan);
      fftw_free(out);
      ExpectSpectrumNear(s, p, ref, 1e-7);
    }
  }
}

TEST_F(FftImageTest, SpectrumAgreesWithNumpyRfft2) {
  MakeImage(1, 45, 31, 1, Field);
  const int s = FFT2DForward(1, 2, 8);
  ASSERT_GT(s, 0);
  const Padded in = PaddedPlane(1, 1, 2, 8);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qn_fft_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string inFile = (dir / "in.f64").string(), outFile = (dir / "out.f64").string();
  {
    std::ofstream f(inFile, std::ios::binary);
    f.write(reinterpret_cast<const char *>(in.Values.data()), static_cast<std::streamsize>(in.Values.size() * 8));
  }
  const std::string script = "import sys, numpy as np\n"
                             "a = np.fromfile(sys.argv[1], np.float64).reshape(int(sys.argv[2]), int(sys.argv[3]))\n"
                             "s = np.roll(np.fft.rfft2(a) / a.size, a.shape[0] // 2, axis=0)\n"
                             "np.concatenate([s.real, s.imag], axis=1).tofile(sys.argv[4])\n";
  ASSERT_EQ(testing_support::RunProgram(
                {"/usr/bin/python3", "-c", script, inFile, std::to_string(in.M), std::to_string(in.N), outFile}),
            0);
  std::vector<double> ref(static_cast<std::size_t>(in.N + 2) * in.M);
  std::ifstream f(outFile, std::ios::binary);
  f.read(reinterpret_cast<char *>(ref.data()), static_cast<std::streamsize>(ref.size() * 8));
  ASSERT_EQ(f.gcount(), static_cast<std::streamsize>(ref.size() * 8));
  std::filesystem::remove_all(dir);
  ExpectSpectrumNear(s, 1, ref, 1e-7);
}

// ---- Round trips ----

TEST_F(FftImageTest, ForwardThenInverseReturnsTheImage) {
  struct Case {
    const char *Name;
    int W, H, Planes, Blend, Margin;
  };
  const Case cases[] = {
      {"grey_even", 64, 48, 1, 0, 0},  {"grey_odd_margin8", 37, 23, 1, 0, 8}, {"rgb_odd_margin8", 53, 41, 3, 0, 8},
      {"rgb_blend2", 40, 30, 3, 2, 8}, {"smallest", 4, 4, 1, 0, 0},           {"wide", 300, 5, 1, 0, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetAllSlots();
    MakeImage(1, c.W, c.H, c.Planes, Field);
    // With an inner blend the image's edges are drawn to the local mean before the
    // transform: the round trip returns the enlarged plane's image part.
    const int padded = FindFreeSlot();
    CopySlot(1, padded);
    ASSERT_TRUE(PadForFft(padded, c.Blend, c.Margin, true));
    const int s = FFT2DForward(1, c.Blend, c.Margin);
    ASSERT_GT(s, 0);
    const int r = FFT2DInverse(s, 0, c.Margin);
    ASSERT_GT(r, 0);
    ASSERT_EQ(Img(r).Width, c.W);
    ASSERT_EQ(Img(r).Height, c.H);
    for (int p = 1; p <= c.Planes; ++p) {
      float lo = 1e30f, hi = -1e30f;
      for (float v : Img(1).Planes[static_cast<std::size_t>(p)]) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      for (int y = 0; y < c.H; ++y)
        for (int x = 0; x < c.W; ++x)
          ASSERT_NEAR(At(r, p, x, y), At(padded, p, x, y), 1e-5 * (hi - lo)) << p << ": " << x << "," << y;
    }
  }
}

// A spectrum loaded without its pre-FFT size is taken as the spectrum of an image of its
// own size: the longer rows need frequencies it does not hold, which count as 0.
TEST_F(FftImageTest, InverseTakesFrequenciesNotHeldAsZero) {
  MakeImage(1, 10, 8, 1, Field);
  const int s = FFT2DForward(1, 0, 0);
  ASSERT_GT(s, 0);
  ASSERT_EQ(Img(s).Width, 12);
  Img(s).PrePadWidth = 12; // as the spectrum command sets it
  Img(s).PrePadHeight = 8;
  const int r = FFT2DInverse(s, 0, 0);
  ASSERT_GT(r, 0);
  ASSERT_EQ(Img(r).Width, 12);
  ASSERT_EQ(Img(r).Height, 8);
  // Row length 12: frequencies 0..5 from the slot, 6 absent (0), 7..11 the conjugates of
  // 5..1; column length 8 as stored. The columns first, then the real part of each row.
  const int nc = 12, mc = 8, u = 6;
  using C = std::complex<double>;
  std::vector<C> col(static_cast<std::size_t>(u) * mc);
  for (int k = 0; k < u; ++k)
    for (int y = 0; y < mc; ++y) {
      C sum = 0;
      for (int e = 0; e < mc; ++e) {
        const int row = (e + mc / 2) % mc;
        sum += C(At(s, 1, k, row), At(s, 1, u + k, row)) * std::polar(1.0, 2 * std::numbers::pi * e * y / mc);
      }
      col[static_cast<std::size_t>(k) * mc + y] = sum;
    }
  for (int y = 0; y < mc; ++y)
    for (int j = 0; j < nc; ++j) {
      double x = col[static_cast<std::size_t>(y)].real();
      for (int k = 1; k < u; ++k)
        x +=
            2 * (col[static_cast<std::size_t>(k) * mc + y] * std::polar(1.0, 2 * std::numbers::pi * j * k / nc)).real();
      ASSERT_NEAR(At(r, 1, j, y), x, 1e-5 * std::fabs(x) + 1e-3) << j << "," << y;
    }
}

TEST_F(FftImageTest, InverseOfPlanesNotWorkedOnKeepsTheSpectrumValues) {
  MakeImage(1, 20, 12, 3, Field);
  const int s = FFT2DForward(1, 0, 0);
  ASSERT_GT(s, 0);
  DisplaySettings[static_cast<std::size_t>(s)].LayerSet = 1; // "R"
  const int r = FFT2DInverse(s, 0, 0);
  ASSERT_GT(r, 0);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 20; ++x) {
      ASSERT_NEAR(At(r, 1, x, y), Field(x, y, 1), 1e-3);
      ASSERT_EQ(At(r, 2, x, y), At(s, 2, x, y));
      ASSERT_EQ(At(r, 3, x, y), At(s, 3, x, y));
    }
}

// The inverse that consumes its spectrum gives the copying inverse's bytes: worked-on planes
// transformed in place, planes not worked on cut, a spectrum holding fewer frequencies than
// the lengths need, and the spectrum slot freed afterwards, also when it is refused.
TEST_F(FftImageTest, InverseInPlaceGivesTheBitsOfTheCopyingInverse) {
  struct Case {
    const char *Name;
    int W, H, Planes, Blend, Margin, LayerSet, PrePadW, PrePadH;
  };
  const Case cases[] = {
      {"grey_even", 64, 48, 1, 0, 0, 0, 0, 0},        {"rgb_odd_margin8", 53, 41, 3, 2, 8, 0, 0, 0},
      {"rgb_red_only", 20, 12, 3, 0, 0, 1, 0, 0},     {"rows_longer_than_held", 10, 8, 1, 0, 0, 0, 12, 8},
      {"taller_than_held", 10, 8, 1, 0, 0, 0, 10, 9}, {"too_small", 10, 8, 1, 0, 0, 0, 3, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetAllSlots();
    MakeImage(1, c.W, c.H, c.Planes, Field);
    const int s = FFT2DForward(1, c.Blend, c.Margin);
    ASSERT_GT(s, 0);
    if (c.PrePadW > 0) {
      Img(s).PrePadWidth = c.PrePadW;
      Img(s).PrePadHeight = c.PrePadH;
    }
    DisplaySettings[static_cast<std::size_t>(s)].LayerSet = c.LayerSet;
    const int copy = FindFreeSlot();
    ASSERT_TRUE(CopySlot(s, copy));
    const int a = FFT2DInverse(s, 0, c.Margin);
    const int b = FFT2DInverseConsuming(copy, 0, c.Margin);
    EXPECT_FALSE(IsUsedSlot(copy));
    ASSERT_EQ(a > 0, b > 0);
    if (a <= 0)
      continue;
    ASSERT_EQ(Img(a).Width, Img(b).Width);
    ASSERT_EQ(Img(a).Height, Img(b).Height);
    for (int p = 1; p <= c.Planes; ++p) {
      const Plane &x = Img(a).Planes[static_cast<std::size_t>(p)], &y = Img(b).Planes[static_cast<std::size_t>(p)];
      ASSERT_EQ(x.size(), y.size());
      EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * 4), 0) << "plane " << p;
    }
  }
  // The plane routine refuses what it cannot do in place and leaves the plane as it was.
  Plane plane(12 * 8, 1.0f);
  EXPECT_FALSE(InversePlaneInPlace(plane, 12, 8, 10, 10, 10, 9)); // taller than the spectrum
  EXPECT_FALSE(InversePlaneInPlace(plane, 12, 9, 10, 10, 10, 8)); // shorter than the spectrum
  EXPECT_FALSE(InversePlaneInPlace(plane, 11, 8, 10, 8, 10, 8));  // odd spectrum width
  EXPECT_EQ(plane, Plane(12 * 8, 1.0f));
}

// ---- Threads and vector widths ----

TEST_F(FftImageTest, SameBytesOnAnyThreadCountAndVectorWidth) {
  struct Config {
    int Workers, Lanes;
    bool Plain;
  };
  const Config configs[] = {{1, 0, true}, {1, 1, false}, {2, 2, false}, {8, 0, false}, {8, 0, true}, {3, 4, false}};
  for (int planes : {1, 3}) {
    SCOPED_TRACE(planes);
    std::vector<Plane> firstSpec, firstBack;
    for (const Config &c : configs) {
      ResetAllSlots();
      ForcePlainPaths(c.Plain);
      SetFftLaneLimit(c.Lanes);
      SetParallelWorkerCount(c.Workers);
      MakeImage(1, 61, 45, planes, Field); // 72 x 54: four-row groups and a pair
      const int s = FFT2DForward(1, 2, 8);
      ASSERT_GT(s, 0);
      const int r = FFT2DInverse(s, 0, 8);
      ASSERT_GT(r, 0);
      for (int p = 1; p <= planes; ++p) {
        if (firstSpec.size() < static_cast<std::size_t>(p)) {
          firstSpec.push_back(Img(s).Planes[static_cast<std::size_t>(p)]);
          firstBack.push_back(Img(r).Planes[static_cast<std::size_t>(p)]);
          continue;
        }
        const Plane &a = firstSpec[static_cast<std::size_t>(p - 1)], &b = Img(s).Planes[static_cast<std::size_t>(p)];
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0) << c.Workers << " workers, lanes " << c.Lanes;
        const Plane &a2 = firstBack[static_cast<std::size_t>(p - 1)], &b2 = Img(r).Planes[static_cast<std::size_t>(p)];
        EXPECT_EQ(std::memcmp(a2.data(), b2.data(), a2.size() * 4), 0) << c.Workers << " workers, lanes " << c.Lanes;
      }
    }
  }
}

// ---- Bad input ----

TEST_F(FftImageTest, BadInputIsRefusedAndTheSourceKept) {
  // Forward: empty image, unused slot, a size beyond memory, no free slot.
  MakeImage(1, 30, 20, 1, Field);
  const Plane kept = Img(1).Planes[1];
  EXPECT_EQ(FFT2DForward(5, 0, 0), -1);
  EXPECT_EQ(FFT2DForward(1, 0, 2000000000), -1);
  EXPECT_EQ(FFT2DForward(1, 0, 1500000), -1); // 1.5 M x 1.5 M floats
  EXPECT_EQ(CountImages(), 1);
  EXPECT_EQ(Img(1).Planes[1], kept);
  EXPECT_EQ(Img(1).Width, 30);
  FIT &empty = Img(3);
  empty = FIT{};
  SlotUsed[3] = true;
  EXPECT_EQ(FFT2DForward(3, 0, 0), -1);
  EXPECT_FALSE(PadForFft(3, 0, 0, true));
  for (int slot = 4; slot <= SlotLimit; ++slot)
    MakeImage(slot, 1, 1, 1, Field);
  MakeImage(2, 1, 1, 1, Field);
  EXPECT_EQ(FFT2DForward(1, 0, 0), -1);
  EXPECT_EQ(FFT2DInverse(1, 0, 0), -1); // no free slot: FindFreeSlot's -1
  ResetAllSlots();

  // Inverse: no pre-FFT size, one below 4, the spectrum as its own target.
  MakeImage(1, 3, 9, 1, Field);
  const int s = FFT2DForward(1, 0, 0);
  ASSERT_GT(s, 0);                      // a 3 x 9 image has a spectrum ...
  EXPECT_EQ(FFT2DInverse(s, 0, 0), -1); // ... but is below 4 x 4 for the way back
  Img(s).PrePadWidth = 0;
  Img(s).PrePadHeight = 0;
  EXPECT_EQ(FFT2DInverse(s, 0, 0), -1);
  Img(s).PrePadWidth = Img(s).PrePadHeight = 8;
  EXPECT_EQ(FFT2DInverse(s, s, 0), -1);
  EXPECT_EQ(CountImages(), 2);
  EXPECT_FALSE(ComplexToAmplitudePhase(9));
  EXPECT_EQ(SpectrumPeakPower(9, 1, true), 0.0);
}

// ---- Amplitude and phase ----

TEST_F(FftImageTest, AmplitudePhaseRoundTrip) {
  MakeImage(1, 24, 16, 1, Field);
  const int s = FFT2DForward(1, 0, 0);
  ASSERT_GT(s, 0);
  const Plane complex = Img(s).Planes[1];
  ASSERT_TRUE(ComplexToAmplitudePhase(s));
  const int u = Img(s).Width / 2;
  for (int y = 0; y < Img(s).Height; ++y)
    for (int k = 0; k < u; ++k) {
      const double re = complex[static_cast<std::size_t>(y) * Img(s).Width + k];
      const double im = complex[static_cast<std::size_t>(y) * Img(s).Width + u + k];
      ASSERT_NEAR(At(s, 1, k, y), std::hypot(re, im), 1e-6 * std::hypot(re, im) + 1e-12);
      ASSERT_NEAR(At(s, 1, u + k, y), std::atan2(im, re), 1e-6);
    }
  ASSERT_TRUE(AmplitudePhaseToComplex(s));
  for (std::size_t i = 0; i < complex.size(); ++i)
    ASSERT_NEAR(Img(s).Planes[1][i], complex[i], 1e-5 * std::fabs(complex[i]) + 1e-6);
}

// ---- Line transforms ----

TEST_F(FftImageTest, LineSpectrumReplacesClipsContinuesAndInverts) {
  // Row 1: no data first, a value above the clip level in the middle.
  const float row[5] = {NoData, 5.0f, 7.0f, 9999.0f, 3.0f};
  MakeImage(1, 5, 3, 1, [&](int x, int y, int) { return y == 1 ? row[x] : static_cast<float>(x + 10 * y); });
  MakeImage(2, 5, 3, 1, [](int, int, int) { return -1.0f; });
  TRadix2Tables t;
  PrepareRadix2Tables(t, 5);
  ASSERT_EQ(t.Length, 8);
  ASSERT_EQ(t.Taper.size(), 4u);
  ASSERT_TRUE(LineSpectrumRadix2(t, 1, 1, TLineDirection::Row, 1000.0f, 4, 0, 1));
  // Values 0, 5, 7, 7, 3; start 5 (the first accepted); end (0 + 5 + 7 + 7 + 3) / 5.
  const double end = 22.0 / 5.0;
  double sum = 0 + 5 + 7 + 7 + 3;
  for (int k = 0; k < 3; ++k)
    sum += 5.0 + t.Taper[static_cast<std::size_t>(k)] * (end - 5.0);
  EXPECT_NEAR(t.Re[0], sum, 1e-12);
  EXPECT_NEAR(t.Im[0], 0.0, 1e-12);
  ASSERT_TRUE(InverseLineRadix2(t, 2, 1, TLineDirection::Row, 4, 0, 1, true));
  const float expected[5] = {0.0f, 5.0f, 7.0f, 7.0f, 3.0f};
  for (int x = 0; x < 5; ++x) {
    EXPECT_NEAR(At(2, 1, x, 1), expected[x], 1e-5);
    EXPECT_EQ(At(2, 1, x, 0), -1.0f);
  }
  // Columns ignore the clip level; a column of a power-of-two length comes back exactly.
  MakeImage(3, 2, 8, 1, [](int x, int y, int) { return x == 1 && y == 2 ? 5000.0f : static_cast<float>(y * y); });
  PrepareRadix2Tables(t, 8);
  ASSERT_TRUE(LineSpectrumRadix2(t, 3, 1, TLineDirection::Column, 10.0f, 7, 0, 1));
  ASSERT_TRUE(InverseLineRadix2(t, 3, 1, TLineDirection::Column, 7, 0, 0, true));
  for (int y = 0; y < 8; ++y)
    EXPECT_NEAR(At(3, 1, 0, y), y == 2 ? 5000.0f : static_cast<float>(y * y), 1e-3);
  // Outside the image: refused.
  EXPECT_FALSE(LineSpectrumRadix2(t, 3, 1, TLineDirection::Column, 10.0f, 8, 0, 1));
  EXPECT_FALSE(InverseLineRadix2(t, 3, 1, TLineDirection::Row, 1, 0, 8, true));
}

// ---- Spectrum measures ----

TEST_F(FftImageTest, PeakAndCornerPower) {
  // Width 10 (u = 5), height 16: the corner triangles are rows 0..2 and 15..13 with the
  // last 3, 2, 1 real-half columns; everything else is large so a wrong cell shows.
  MakeImage(1, 10, 16, 1, [](int x, int y, int) {
    const int j = y < 8 ? y : 15 - y;
    const int k = x % 5;
    if (j <= 2 && k >= 5 - (2 - j + 1))
      return x < 5 ? 1.0f : 2.0f;
    return 1000.0f;
  });
  EXPECT_DOUBLE_EQ(SpectrumCornerPower(1, 1), 5.0);
  FIT &img = Img(1);
  auto set = [&](int x, int y, float v) { img.Planes[1][static_cast<std::size_t>(y) * 10 + x] = v; };
  for (float &v : img.Planes[1])
    v = 0.0f;
  set(1, 8, 3.0f); // (1, 0): 9 + 16
  set(6, 8, 4.0f);
  set(0, 9, 1.0f);  // (0, +1)
  set(0, 7, 2.0f);  // (0, -1)
  set(0, 8, 10.0f); // DC
  EXPECT_DOUBLE_EQ(SpectrumPeakPower(1, 1, false), 25.0);
  EXPECT_DOUBLE_EQ(SpectrumPeakPower(1, 1, true), 100.0);
}

} // namespace
