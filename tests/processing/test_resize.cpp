// ResizeImage: the size rule, the box passes, the kernel passes against OpenCV and the
// samplers, the anti-moiré pass against libvips on a zone plate, and the paired state.
#include "processing/Resize.h"
#include "processing/ResizeKernels.h"

#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

class Resize : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    SetInterpolationMethod(MethodLinear);
  }
  void TearDown() override {
    ResetShellHooks();
    ResetAllSlots();
    SetParallelWorkerCount(0);
  }
};

const FIT &Img(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}
float At(int slot, int plane, int x, int y) {
  return Img(slot).Planes[static_cast<std::size_t>(plane)][static_cast<std::size_t>(y) * Img(slot).Width + x];
}

// A smooth, non-separable test picture with values in the range of 16-bit data.
float Smooth(int x, int y, int p) {
  return 20000.0f + 9000.0f * std::sin(0.21f * x + 0.5f * p) * std::cos(0.17f * y) + 37.0f * x - 11.0f * y;
}

cv::Mat AsMat(int slot, int plane) {
  const FIT &img = Img(slot);
  cv::Mat m(img.Height, img.Width, CV_32F);
  std::copy(img.Planes[static_cast<std::size_t>(plane)].begin(),
            img.Planes[static_cast<std::size_t>(plane)].begin() + static_cast<long>(img.Width) * img.Height,
            m.ptr<float>());
  return m;
}

// ---- The size rule ----

struct SizeCase {
  const char *name;
  int w, h;
  int newW, newH;
  double fx, fy;
  bool byPixels;
  bool ok;
  int expectW, expectH;
};

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

constexpr int Refused = -1;
const SizeCase SizeCases[] = {
    {"half of 101 is 50", 101, 100, 0, 0, 0.5, 0.5, false, true, 50, 50},
    {"0.333 of 100 is 33", 100, 100, 0, 0, 0.333, 0.333, false, true, 33, 33},
    {"factor 2", 100, 60, 0, 0, 2.0, 2.0, false, true, 200, 120},
    {"0.05 rounds up from .95", 19, 10, 0, 0, 0.05, 1.0, false, true, 1, 10},
    {"pixel counts taken exactly", 300, 200, 123, 77, 0, 0, true, true, 123, 77},
    {"pixel counts 1 x 1", 300, 200, 1, 1, 0, 0, true, true, 1, 1},
    {"pixel count 32767 allowed", 100, 100, 32767, 5, 0, 0, true, true, 32767, 5},
    {"pixel count 32768 refused", 100, 100, 32768, 5, 0, 0, true, false, Refused, Refused},
    {"pixel count 0 refused", 100, 100, 0, 50, 0, 0, true, false, Refused, Refused},
    {"negative pixel count refused", 100, 100, 50, -3, 0, 0, true, false, Refused, Refused},
    {"factor 327.67 allowed", 100, 100, 0, 0, 327.67, 1.0, false, true, 32767, 100},
    {"factor 327.68 refused", 100, 100, 0, 0, 327.68, 1.0, false, false, Refused, Refused},
    {"factor 0.001 of 100 is size 0", 100, 100, 0, 0, 0.001, 1.0, false, false, Refused, Refused},
    {"factor 0 refused", 100, 100, 0, 0, 0.0, 1.0, false, false, Refused, Refused},
    {"negative factor refused", 100, 100, 0, 0, 1.0, -0.5, false, false, Refused, Refused},
    {"NaN factor refused", 100, 100, 0, 0, NaN, 1.0, false, false, Refused, Refused},
    {"infinite factor refused", 100, 100, 0, 0, 1.0, Inf, false, false, Refused, Refused},
    {"huge factor refused before any conversion", 100, 100, 0, 0, 1e300, 1.0, false, false, Refused, Refused},
    {"empty image refused", 0, 100, 0, 0, 1.0, 1.0, false, false, Refused, Refused},
};

TEST_F(Resize, SizeRuleTable) {
  for (const SizeCase &c : SizeCases) {
    SCOPED_TRACE(c.name);
    TResizeTarget t;
    const bool ok = ResizeTargetSize(c.w, c.h, c.newW, c.fx, c.fy, c.newH, c.byPixels, t);
    ASSERT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(t.Width, c.expectW);
      EXPECT_EQ(t.Height, c.expectH);
    }
  }
}

TEST_F(Resize, RefusedSizeLeavesTheImageUntouchedAndRestoresState) {
  int pushes = 0, pops = 0;
  Hooks().pushBusyCursor = [&] { ++pushes; };
  Hooks().popBusyCursor = [&] { ++pops; };
  MakeImage(1, 100, 40, 3, Smooth);
  const FIT before = Img(1);
  SetInterpolationMethod(MethodLanczos3);
  EXPECT_FALSE(ResizeImage(1, MethodDSinc, 0, 0.001, 1.0, 0, false, true, false));
  EXPECT_FALSE(ResizeImage(1, MethodDSinc, 0, NaN, 0.5, 0, false, true, false));
  EXPECT_FALSE(ResizeImage(1, MethodDSinc, 40000, 0, 0, 40, true, false, true));
  EXPECT_EQ(Img(1).Width, 100);
  EXPECT_EQ(Img(1).Height, 40);
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(Img(1).Planes[static_cast<std::size_t>(p)], before.Planes[static_cast<std::size_t>(p)]);
  EXPECT_EQ(InterpolationMethod, MethodLanczos3);
  EXPECT_EQ(pushes, 3);
  EXPECT_EQ(pops, 3);

  EXPECT_TRUE(ResizeImage(1, MethodDSinc, 0, 0.5, 0.5, 0, false, true, false));
  EXPECT_EQ(InterpolationMethod, MethodLanczos3);
  EXPECT_EQ(pops, 4);
}

TEST_F(Resize, EveryMethodGivesTheExactSizeOnAllPlanes) {
  for (int method = 0; method < MethodCount; ++method)
    for (bool antiMoire : {false, true})
      for (bool box : {false, true}) {
        SCOPED_TRACE(testing::Message() << "method " << method << " antiMoire " << antiMoire << " box " << box);
        MakeImage(1, 61, 37, 3, Smooth);
        ASSERT_TRUE(ResizeImage(1, method, 29, 0, 0, 80, true, antiMoire, box));
        ASSERT_EQ(Img(1).Width, 29);
        ASSERT_EQ(Img(1).Height, 80);
        for (int p = 1; p <= 3; ++p) {
          ASSERT_EQ(Img(1).Planes[static_cast<std::size_t>(p)].size(), 29u * 80u);
          // A smooth picture has no hole anywhere.
          for (float v : Img(1).Planes[static_cast<std::size_t>(p)])
            ASSERT_TRUE(IsValid(v));
        }
      }
}

TEST_F(Resize, SameBitsOnOneTwoAndAllWorkers) {
  for (int method : {MethodLinear, MethodNeuro, MethodDSinc, MethodNoHalo})
    for (bool antiMoire : {false, true}) {
      SCOPED_TRACE(testing::Message() << "method " << method << " antiMoire " << antiMoire);
      std::vector<Plane> results;
      for (int workers : {1, 2, 0}) {
        SetParallelWorkerCount(workers);
        MakeImage(1, 203, 151, 1,
                  [](int x, int y, int) { return ((x * 7 + y * 13) % 17) * 100.0f + (x > 90 ? 5e3f : 0); });
        ASSERT_TRUE(ResizeImage(1, method, 0, 0.43, 1.7, 0, false, antiMoire, false));
        results.push_back(Img(1).Planes[1]);
      }
      EXPECT_EQ(results[0], results[1]);
      EXPECT_EQ(results[0], results[2]);
    }
}

// ---- Box ----

TEST_F(Resize, WholeBoxAveragesBlocksOfThree) {
  MakeImage(1, 300, 6, 1, [](int x, int y, int) { return static_cast<float>(x * x % 97 + y); });
  ASSERT_TRUE(ResizeImage(1, MethodBicubic, 100, 0, 0, 2, true, false, true));
  ASSERT_EQ(Img(1).Width, 100);
  ASSERT_EQ(Img(1).Height, 2);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 100; ++i) {
      double sum = 0;
      for (int y = 3 * j; y < 3 * j + 3; ++y)
        for (int x = 3 * i; x < 3 * i + 3; ++x)
          sum += x * x % 97 + y;
      EXPECT_NEAR(At(1, 1, i, j), sum / 9.0, 1e-3) << i << "," << j;
    }
}

TEST_F(Resize, BoxSkipsNoDataAndGivesMinusOneE9ForAnEmptyBlock) {
  // Row 0: block 0 all no-data, block 1 half no-data. Whole ratio (6 -> 2) and general
  // ratio (6 -> 4) alike.
  const float row[6] = {NoData, NoData, NoData, 5.0f, NoData, 7.0f};
  for (int newW : {2, 4}) {
    SCOPED_TRACE(newW);
    MakeImage(1, 6, 1, 1, [&](int x, int, int) { return row[x]; });
    ASSERT_TRUE(ResizeImage(1, MethodLinear, newW, 0, 0, 1, true, false, true));
    EXPECT_EQ(At(1, 1, 0, 0), -1e9f);
    EXPECT_FALSE(IsValid(At(1, 1, 0, 0)));
    EXPECT_FLOAT_EQ(At(1, 1, newW - 1, 0), newW == 2 ? 6.0f : 7.0f);
  }
}

// Whole ratios and general ratios alike match INTER_AREA: every source pixel weighs the
// part of it that the output pixel covers.
TEST_F(Resize, BoxEqualsOpenCvInterArea) {
  struct Case {
    const char *name;
    int w, h, newW, newH;
  } const cases[] = {
      {"300 -> 100 (whole)", 300, 90, 100, 30},
      {"x0.25 (whole)", 64, 48, 16, 12},
      {"300 -> 120 (general)", 300, 90, 120, 36},
      {"odd general ratio", 301, 97, 73, 41},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, c.w, c.h, 1, Smooth);
    cv::Mat expected;
    cv::resize(AsMat(1, 1), expected, cv::Size(c.newW, c.newH), 0, 0, cv::INTER_AREA);
    ASSERT_TRUE(ResizeImage(1, MethodLanczos3, c.newW, 0, 0, c.newH, true, true, true));
    for (int y = 0; y < c.newH; ++y)
      for (int x = 0; x < c.newW; ++x)
        ASSERT_NEAR(At(1, 1, x, y), expected.at<float>(y, x), 1e-5 * std::fabs(expected.at<float>(y, x)))
            << x << "," << y;
  }
}

TEST_F(Resize, BoxShrinksOneDirectionWhileTheKernelEnlargesTheOther) {
  // 300 x 10 -> 100 x 20: the rows are box averages of three, the columns the linear kernel
  // over those averages.
  MakeImage(1, 300, 10, 1, Smooth);
  MakeImage(2, 300, 10, 1, Smooth);
  ASSERT_TRUE(ResizeImage(1, MethodLinear, 100, 0, 0, 20, true, false, true));
  ASSERT_TRUE(ResizeImage(2, MethodLinear, 100, 0, 0, 10, true, false, true));
  ASSERT_TRUE(ResizeImage(2, MethodLinear, 100, 0, 0, 20, true, false, false));
  ASSERT_EQ(Img(1).Width, 100);
  ASSERT_EQ(Img(1).Height, 20);
  EXPECT_EQ(Img(1).Planes[1], Img(2).Planes[1]);
}

// ---- Kernel passes against OpenCV and the samplers ----

// Linear without options samples output pixel i at (i + 0.5) / f - 0.5, the pixel-centre
// rule of OpenCV; inside the picture the two agree.
TEST_F(Resize, LinearEqualsOpenCvInterLinearInside) {
  for (double f : {2.0, 0.5}) {
    SCOPED_TRACE(f);
    MakeImage(1, 120, 90, 1, Smooth);
    cv::Mat expected;
    const cv::Mat src = AsMat(1, 1);
    ASSERT_TRUE(ResizeImage(1, MethodLinear, 0, f, f, 0, false, false, false));
    cv::resize(src, expected, cv::Size(Img(1).Width, Img(1).Height), 0, 0, cv::INTER_LINEAR);
    const int margin = 4;
    for (int y = margin; y < Img(1).Height - margin; ++y)
      for (int x = margin; x < Img(1).Width - margin; ++x) {
        const float e = expected.at<float>(y, x);
        ASSERT_NEAR(At(1, 1, x, y), e, 1e-4 * std::fabs(e)) << x << "," << y;
      }
  }
}

// Each output pixel of an enlargement along rows or columns is what the samplers give at
// its position.
TEST_F(Resize, EnlargingSamplesLikeTheSamplers) {
  const auto along = [](int t, int across) { return t < 30 ? 100.0f + t + across : 900.0f + 3.0f * t; };
  for (bool vertical : {false, true})
    for (int method : {MethodLinear, MethodBicubic, MethodLanczos3, MethodNeuro, MethodNoHalo}) {
      SCOPED_TRACE(testing::Message() << "method " << method << (vertical ? " columns" : " rows"));
      const auto picture = [&](int x, int y, int) { return vertical ? along(y, x) : along(x, y); };
      MakeImage(1, vertical ? 9 : 60, vertical ? 60 : 9, 1, picture);
      MakeImage(2, vertical ? 9 : 60, vertical ? 60 : 9, 1, picture);
      ASSERT_TRUE(ResizeImage(1, method, 0, vertical ? 1.0 : 2.5, vertical ? 2.5 : 1.0, 0, false, false, false));
      const InterpolationMethodGuard guard(method);
      for (int i = 0; i < 150; ++i) {
        const float t = static_cast<float>(i / 2.5 + 0.5 / 2.5 - 0.5);
        for (int a = 0; a < 9; ++a) {
          const float x = vertical ? static_cast<float>(a) : t, y = vertical ? t : static_cast<float>(a);
          const float expected = method == MethodNeuro || method == MethodNoHalo ? SamplePixel(2, 1, x, y)
                                 : vertical                                      ? SampleAlongColumn(2, 1, a, t)
                                                                                 : SampleAlongRow(2, 1, a, t);
          ASSERT_EQ(vertical ? At(1, 1, a, i) : At(1, 1, i, a), expected) << i << "," << a;
        }
      }
    }
}

// dSinc chooses per pixel: Bikubisch within 4 pixels of the start or 5 of the end, the
// narrow Neuro row beside a step that stands out, dSinc elsewhere (on the step itself too).
TEST_F(Resize, DSincChoosesItsKernelPerPixel) {
  const auto along = [](int t) { return t < 40 ? 1000.0f + 2.0f * t : 5000.0f + 2.0f * t; };
  for (bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "columns" : "rows");
    const auto picture = [&](int x, int y, int) { return along(vertical ? y : x); };
    MakeImage(1, vertical ? 3 : 80, vertical ? 80 : 3, 1, picture);
    MakeImage(2, vertical ? 3 : 80, vertical ? 80 : 3, 1, picture);
    ASSERT_TRUE(ResizeImage(1, MethodDSinc, 0, vertical ? 1.0 : 2.0, vertical ? 2.0 : 1.0, 0, false, false, false));
    const auto sample = [&](int method, float t) {
      const InterpolationMethodGuard guard(method);
      return vertical ? SampleAlongColumn(2, 1, 1, t) : SampleAlongRow(2, 1, 1, t);
    };
    int bicubic = 0, neuro = 0, dsinc = 0;
    for (int i = 0; i < 160; ++i) {
      const float t = static_cast<float>(i / 2.0 + 0.25 - 0.5);
      const int c = static_cast<int>(std::floor(t));
      const bool edge = !(c > 3 && c < 80 - 5);
      // The step lies between 39 and 40: it stands out among the nine steps around c unless
      // it is one of the three at the centre, which set the threshold.
      const bool nearStep = c >= 39 - 4 && c <= 39 + 4 && !(c >= 39 - 1 && c <= 39 + 1);
      const int expected = edge ? MethodBicubic : nearStep ? MethodNeuro : MethodDSinc;
      (expected == MethodBicubic ? bicubic : expected == MethodNeuro ? neuro : dsinc)++;
      ASSERT_EQ(vertical ? At(1, 1, 1, i) : At(1, 1, i, 1), sample(expected, t)) << "i " << i;
    }
    EXPECT_GT(bicubic, 0);
    EXPECT_GT(neuro, 0);
    EXPECT_GT(dsinc, 0);
  }
}

// Anti-moiré with dSinc: the widened sinc where the largest step lies at the centre; the
// narrow Bikubisch window where a larger step lies farther out, flat data included.
TEST_F(Resize, AntiMoireDSincFallsBackToTheNarrowWindow) {
  const double f = 0.5;
  const int n = 80;
  // Expected value from the definition: taps around floor(x), the kernel row read at
  // 800 + round((k - x) f 100).
  const auto stretched = [&](const std::vector<float> &v, int i, int row, int half) {
    const double x = i / f + 0.5 / f - 0.5;
    const int c = static_cast<int>(std::floor(x));
    double sum = 0, weight = 0;
    for (int k = std::max(0, c - half + 1); k <= std::min(n - 1, c + half); ++k) {
      const long index = 800 + std::lrint((k - x) * f * 100);
      const double w = index >= 0 && index < KernelTableSize ? KernelTable[static_cast<std::size_t>(row)][index] : 0;
      sum += w * v[static_cast<std::size_t>(k)];
      weight += w;
    }
    return static_cast<float>(sum / weight);
  };
  const int wide = 16, narrow = 4; // round(8 / 0.5 + 0.4), round(2 / 0.5 + 0.4)

  // Flat data, and flat data with a spike far from output pixel 20's centre (source 40.5):
  // the spike counts for nothing.
  for (bool spike : {false, true}) {
    SCOPED_TRACE(spike);
    std::vector<float> v(n, 300.0f);
    if (spike)
      v[52] = 9000.0f;
    MakeImage(1, n, 1, 1, [&](int x, int, int) { return v[static_cast<std::size_t>(x)]; });
    ASSERT_TRUE(ResizeImage(1, MethodDSinc, 0, f, 1.0, 0, false, true, false));
    EXPECT_EQ(At(1, 1, 20, 0), 300.0f);
    EXPECT_EQ(At(1, 1, 20, 0), stretched(v, 20, MethodBicubic, narrow));
  }
  // A ramp with its steepest step at the centre: the widened dSinc.
  std::vector<float> v(n);
  for (int x = 0; x < n; ++x)
    v[static_cast<std::size_t>(x)] = 100.0f * std::tanh((x - 39.2f) / 1.5f);
  MakeImage(1, n, 1, 1, [&](int x, int, int) { return v[static_cast<std::size_t>(x)]; });
  ASSERT_TRUE(ResizeImage(1, MethodDSinc, 0, f, 1.0, 0, false, true, false));
  EXPECT_FLOAT_EQ(At(1, 1, 20, 0), stretched(v, 20, MethodDSinc, wide));
  EXPECT_NE(stretched(v, 20, MethodDSinc, wide), stretched(v, 20, MethodBicubic, narrow));
}

TEST_F(Resize, KernelPassesSkipNoData) {
  // A hole inside a constant picture: the kernels renormalise over the valid taps.
  for (int method = 0; method < MethodCount; ++method)
    for (double f : {0.5, 2.0}) {
      SCOPED_TRACE(testing::Message() << "method " << method << " f " << f);
      MakeImage(1, 40, 40, 1, [](int x, int y, int) { return x == 20 && y == 20 ? NoData : 77.0f; });
      ASSERT_TRUE(ResizeImage(1, method, 0, f, f, 0, false, true, false));
      for (float v : Img(1).Planes[1]) {
        if (IsValid(v)) {
          ASSERT_NEAR(v, 77.0f, 1e-3f);
        }
      }
    }
}

// ---- Aliasing: the anti-moiré Lanczos3 halving beside libvips' reduce ----

std::string ReadAll(const std::string &name) {
  std::ifstream in(name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteMatrix(const std::string &name, const std::vector<float> &v, int w, int h) {
  std::ofstream out(name);
  out << w << ' ' << h << '\n';
  out.precision(9);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      out << v[static_cast<std::size_t>(y) * w + x] << (x + 1 < w ? ' ' : '\n');
  }
}

TEST_F(Resize, AntiMoireAliasesNoMoreThanLibvipsReduce) {
  constexpr int N = 512;
  constexpr double FMax = 0.45; // cycles per pixel at the corners
  const double corner = N / 2.0 * std::sqrt(2.0);
  MakeImage(1, N, N, 1, [&](int x, int y, int) {
    const double dx = x - (N / 2.0 - 0.5), dy = y - (N / 2.0 - 0.5);
    const double r2 = dx * dx + dy * dy;
    return static_cast<float>(0.5 + 0.5 * std::cos(M_PI * FMax * r2 / corner));
  });
  testing_support::TempDir dir("quenlith_alias_");
  const std::string plate = (dir.path / "plate.mat").string();
  const std::string vips = (dir.path / "vips.mat").string();
  const std::string ours = (dir.path / "ours.mat").string();
  const std::string energies = (dir.path / "energies.txt").string();
  WriteMatrix(plate, Img(1).Planes[1], N, N);
  ASSERT_TRUE(ResizeImage(1, MethodLanczos3, 0, 0.5, 0.5, 0, false, true, false));
  ASSERT_EQ(Img(1).Width, N / 2);
  WriteMatrix(ours, Img(1).Planes[1], N / 2, N / 2);

  // libvips reduces double images to whole numbers (8.14): the plate goes in as float.
  const std::string plateFloat = (dir.path / "plate.v").string();
  const std::string vipsOut = (dir.path / "vips.v").string();
  ASSERT_EQ(std::system(("vips cast '" + plate + "' '" + plateFloat + "' float && vips reduce '" + plateFloat + "' '" +
                         vipsOut + "' 2 2 --kernel lanczos3 && vips matrixsave '" + vipsOut + "' '" + vips + "'")
                            .c_str()),
            0)
      << "libvips-tools is a test dependency (scripts/bootstrap.sh)";
  // Debian's own interpreter, which python3-numpy serves, whatever else PATH offers.
  const std::string script = std::string(QUENLITH_TEST_SCRIPTS) + "/aliased_energy.py";
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' " + std::to_string(N) + " 0.45 0.3 8 '" + ours + "' '" +
                         vips + "' > '" + energies + "'")
                            .c_str()),
            0);
  std::istringstream in(ReadAll(energies));
  double oursEnergy = -1, vipsEnergy = -1;
  in >> oursEnergy >> vipsEnergy;
  ASSERT_GE(oursEnergy, 0.0);
  ASSERT_GT(vipsEnergy, 0.0);
  std::printf("aliased energy: ours %.6g, libvips %.6g\n", oursEnergy, vipsEnergy);
  // The stretched kernel is libvips' own: the energies agree up to float rounding, and so
  // do the pixels away from the borders (where the two renormalise differently).
  EXPECT_LE(oursEnergy, vipsEnergy * (1.0 + 1e-4));
  std::istringstream matrix(ReadAll(vips));
  int vw = 0, vh = 0;
  matrix >> vw >> vh;
  ASSERT_EQ(vw, N / 2);
  ASSERT_EQ(vh, N / 2);
  std::vector<double> theirs(static_cast<std::size_t>(vw) * vh);
  for (double &v : theirs)
    matrix >> v;
  for (int y = 8; y < vh - 8; ++y)
    for (int x = 8; x < vw - 8; ++x)
      ASSERT_NEAR(At(1, 1, x, y), theirs[static_cast<std::size_t>(y) * vw + x], 1e-5) << x << "," << y;

  // Without the option the same halving aliases plainly more: the measure sees it.
  MakeImage(2, N, N, 1, [&](int x, int y, int) {
    const double dx = x - (N / 2.0 - 0.5), dy = y - (N / 2.0 - 0.5);
    return static_cast<float>(0.5 + 0.5 * std::cos(M_PI * FMax * (dx * dx + dy * dy) / corner));
  });
  ASSERT_TRUE(ResizeImage(2, MethodLanczos3, 0, 0.5, 0.5, 0, false, false, false));
  WriteMatrix(ours, Img(2).Planes[1], N / 2, N / 2);
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' " + std::to_string(N) + " 0.45 0.3 8 '" + ours + "' > '" +
                         energies + "'")
                            .c_str()),
            0);
  double plainEnergy = -1;
  std::istringstream(ReadAll(energies)) >> plainEnergy;
  EXPECT_GT(plainEnergy, 5.0 * vipsEnergy);
}

} // namespace

// ---- Pinned output ----

namespace {

std::uint64_t PlanesHash(int slot) {
  std::uint64_t h = 1469598103934665603ull; // FNV-1a over the bytes of every plane
  const FIT &img = Img(slot);
  for (int p = 1; p <= img.PlaneCount; ++p)
    for (float v : img.Planes[static_cast<std::size_t>(p)]) {
      std::uint32_t u = 0;
      std::memcpy(&u, &v, 4);
      for (int b = 0; b < 4; ++b) {
        h ^= (u >> (8 * b)) & 0xFFu;
        h *= 1099511628211ull;
      }
    }
  return h ^ (static_cast<std::uint64_t>(img.Width) << 32 | static_cast<std::uint64_t>(img.Height));
}

} // namespace

// Hashes of whole results as the passes gave them pixel by pixel through WeightedLineMean;
// every path and worker count must give the same bytes.
TEST_F(Resize, PinnedResultsOnEveryPathAndWorkerCount) {
  enum class Fill { Smooth, NoDataRuns, NaNs, AllNoData };
  struct Case {
    const char *name;
    Fill fill;
    int w, h, planes, method;
    double fx, fy;
    bool antiMoire, box;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"half anti-moire Lanczos3", Fill::Smooth, 67, 41, 1, MethodLanczos3, 0.5, 0.5, true, false, 0xb1d6e2ff5b9f066e},
      {"double bicubic", Fill::Smooth, 37, 23, 1, MethodBicubic, 2.0, 2.0, false, false, 0xcd14f9cec265327c},
      {"double Lanczos3", Fill::Smooth, 37, 23, 1, MethodLanczos3, 2.0, 2.0, false, false, 0xdc8a6476b61a8d46},
      {"quarter box", Fill::Smooth, 67, 41, 1, MethodLanczos3, 0.25, 0.25, false, true, 0x103942535d482490},
      {"odd factors linear", Fill::Smooth, 53, 31, 1, MethodLinear, 1.37, 0.61, false, false, 0x2a23d499fd770d84},
      {"dSinc", Fill::Smooth, 53, 31, 1, MethodDSinc, 1.7, 0.8, true, false, 0x50bc8d2d558e62b2},
      {"NoHalo", Fill::Smooth, 53, 31, 1, MethodNoHalo, 1.3, 1.3, false, false, 0x4b640ef6ae8dca4f},
      {"neuro", Fill::Smooth, 53, 31, 1, MethodNeuro, 0.7, 1.9, false, false, 0x6fd5b11049fc61e3},
      {"no-data runs bicubic", Fill::NoDataRuns, 61, 39, 1, MethodBicubic, 1.6, 1.6, false, false, 0x4ea66df55d09542d},
      {"no-data runs anti-moire", Fill::NoDataRuns, 61, 39, 1, MethodLanczos3, 0.45, 0.55, true, false,
       0xdd9a786003162d45},
      {"NaN Lanczos3", Fill::NaNs, 45, 29, 1, MethodLanczos3, 1.5, 0.7, false, false, 0xcfb62fd833bd0cbd},
      {"all no-data", Fill::AllNoData, 19, 13, 1, MethodBicubic, 2.0, 2.0, false, false, 0x36bcec8f7b819f81},
      {"1 x 1 enlarged", Fill::Smooth, 1, 1, 1, MethodLanczos3, 3.0, 3.0, false, false, 0xc37ca528c22ad31c},
      {"one row", Fill::Smooth, 40, 1, 1, MethodBicubic, 1.5, 1.0, false, false, 0xf98d1b63d892b330},
      {"colour anti-moire", Fill::NoDataRuns, 47, 33, 3, MethodLanczos3, 0.5, 0.5, true, false, 0x523d30db64020f6e},
      {"colour bicubic", Fill::Smooth, 47, 33, 3, MethodBicubic, 2.0, 2.0, false, false, 0xa30817818830d366},
      {"double Lanczos3 no-data runs", Fill::NoDataRuns, 61, 39, 1, MethodLanczos3, 2.0, 2.0, false, false,
       0x38fa011dcce29cd9},
      {"double linear NaN", Fill::NaNs, 45, 29, 1, MethodLinear, 2.0, 2.0, false, false, 0x759ae4028fae20b1},
      {"triple bicubic", Fill::Smooth, 29, 21, 1, MethodBicubic, 3.0, 3.0, false, false, 0xe11d2b97ec9c205d},
      {"double bicubic one column", Fill::Smooth, 1, 40, 1, MethodBicubic, 2.0, 2.0, false, false, 0xdadc3c6dc0eca3af},
      {"tiny anti-moire factor", Fill::NoDataRuns, 97, 83, 1, MethodBicubic, 0.03, 0.05, true, false,
       0x1de518ea5d40efc1},
      {"quarter box no-data runs", Fill::NoDataRuns, 67, 41, 1, MethodBicubic, 0.25, 0.25, false, true,
       0x6944cf19ecc6cb3a},
      {"half box NaN colour", Fill::NaNs, 47, 33, 3, MethodLinear, 0.5, 0.5, false, true, 0xc54de246a6706df5},
      {"quarter box all no-data", Fill::AllNoData, 19, 13, 1, MethodBicubic, 0.25, 0.25, false, true,
       0xab1149f6e72f6038},
      {"third box across, kernel down", Fill::NoDataRuns, 60, 39, 1, MethodLanczos3, 1.0 / 3.0, 1.6, false, true,
       0xfc0d94c99430e3bc},
      {"box down only", Fill::NaNs, 45, 64, 1, MethodBicubic, 1.0, 0.25, false, true, 0xc36a2632103d210a},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = [&](int x, int y, int p) {
      const unsigned k = static_cast<unsigned>(x * 31 + y * 17 + p * 7);
      switch (c.fill) {
      case Fill::NoDataRuns:
        if ((y == c.h / 2 && x > c.w / 4 && x < c.w / 4 + 8) || (x == c.w / 3 && y < c.h / 2) || k % 37 == 0)
          return NoData;
        break;
      case Fill::NaNs:
        if (k % 19 == 0)
          return std::numeric_limits<float>::quiet_NaN();
        break;
      case Fill::AllNoData:
        return NoData;
      case Fill::Smooth:
        break;
      }
      return Smooth(x, y, p) + static_cast<float>(k % 11) * 13.0f;
    };
    for (const bool plain : {false, true})
      for (const int workers : {1, 2, 8}) {
        SCOPED_TRACE(testing::Message() << "plain " << plain << ", workers " << workers);
        ForcePlainPaths(plain);
        SetParallelWorkerCount(workers);
        MakeImage(1, c.w, c.h, c.planes, value);
        ASSERT_TRUE(ResizeImage(1, c.method, 0, c.fx, c.fy, 0, false, c.antiMoire, c.box));
        ForcePlainPaths(false);
        EXPECT_EQ(PlanesHash(1), c.hash) << std::hex << "0x" << PlanesHash(1);
      }
  }
}

// The SSE row kernel for rows without no-data against its plain twin and against
// WeightedLineMean itself: groups of four positions with equal and with unequal tap counts,
// starts and ends off the four-position step, weight sums below the limit, and the values
// 0 and the largest float.
TEST(ResizeTwins, FullRowKernelsEqualWeightedLineMean) {
  constexpr int length = 64, n = 23;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0f, 65535.0f), wd(-0.3f, 1.0f);
  std::vector<float> line(length);
  for (float &v : line)
    v = u(rng);
  line[5] = 0.0f;
  line[6] = std::numeric_limits<float>::max();
  std::vector<float> weights(static_cast<std::size_t>(n) * 16);
  for (float &w : weights)
    w = wd(rng);
  std::vector<TTapRef> taps(n);
  for (int i = 0; i < n; ++i) {
    const int count = i < 8 ? 6 : i < 12 ? 1 + i % 4 : i < 16 ? 0 : 8; // equal, unequal, none, equal
    taps[static_cast<std::size_t>(i)] = {std::min(2 * i, length - count), count,
                                         &weights[static_cast<std::size_t>(i) * 16]};
  }
  weights[20 * 16] = 0.05f; // one tap whose weight sum stays below the limit
  taps[20].Count = 1;
  TFullRowTaps full;
  MakeFullRowTaps(taps, full);
  for (const float limit : {LineWeightLimit, 0.1f})
    for (const int begin : {0, 1, 3})
      for (const int end : {n, n - 2, 4}) {
        SCOPED_TRACE(testing::Message() << "limit " << limit << ", from " << begin << " to " << end);
        std::vector<float> plain(n, -7.0f), sse(n, -7.0f);
        KernelRowFullPlain(line.data(), full, begin, end, limit, plain.data());
        KernelRowFullSse(line.data(), full, begin, end, limit, sse.data());
        for (int i = 0; i < n; ++i) {
          const TTapRef &t = taps[static_cast<std::size_t>(i)];
          const float expected =
              i >= begin && i < end ? WeightedLineMean(line.data() + t.First, 1, t.Weights, t.Count, limit) : -7.0f;
          std::uint32_t a = 0, b = 0, c = 0;
          std::memcpy(&a, &plain[static_cast<std::size_t>(i)], 4);
          std::memcpy(&b, &sse[static_cast<std::size_t>(i)], 4);
          std::memcpy(&c, &expected, 4);
          EXPECT_EQ(a, c) << i;
          EXPECT_EQ(b, c) << i;
        }
      }
}

TEST(ResizeTwins, AllValidFindsEveryInvalidValue) {
  for (const std::size_t n : {0u, 1u, 3u, 4u, 5u, 11u})
    for (std::size_t bad = 0; bad <= n; ++bad)
      for (const float v : {NoData, std::numeric_limits<float>::quiet_NaN()}) {
        std::vector<float> values(n + 1, 1.0f);
        values[n] = NoData; // one past the end is never read
        if (bad < n)
          values[bad] = v;
        EXPECT_EQ(AllValid(values.data(), n), bad == n) << n << " " << bad;
      }
}

namespace {

std::uint32_t Bits(float v) {
  std::uint32_t u = 0;
  std::memcpy(&u, &v, 4);
  return u;
}

// A line of 16-bit-like values with the awkward ones at fixed places: 0, -0, the largest
// float, and where asked no-data and NaN.
std::vector<float> TwinLine(int n, unsigned seed, bool invalid) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 65535.0f);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (float &x : v)
    x = u(rng);
  const float special[] = {0.0f, -0.0f, std::numeric_limits<float>::max(), NoData,
                           std::numeric_limits<float>::quiet_NaN()};
  for (int k = 0; k < (invalid ? 5 : 3); ++k)
    if (7 * k + 3 < n)
      v[static_cast<std::size_t>(7 * k + 3)] = special[k];
  return v;
}

} // namespace

// Whole-factor enlargements repeat their taps: the SSE row kernel reads each phase with one
// load there. Against the plain twin and WeightedLineMean, for the taps the resampler makes,
// over ranges that hold the run whole, in part and not at all.
TEST(ResizeTwins, PeriodicRowKernelEqualsWeightedLineMean) {
  for (const int method : {MethodLinear, MethodBicubic, MethodLanczos3})
    for (const int factor : {2, 3, 5})
      for (const int length : {7, 40}) {
        SCOPED_TRACE(testing::Message() << "method " << method << ", x" << factor << ", length " << length);
        const InterpolationMethodGuard guard(method);
        const int n = length * factor;
        std::vector<TLineTaps> lineTaps(static_cast<std::size_t>(n));
        std::vector<TTapRef> taps(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
          TLineTaps &t = lineTaps[static_cast<std::size_t>(i)];
          MakeLineTaps(length, static_cast<float>(i / double(factor) + 0.5 / factor - 0.5), method, KernelFirstTap,
                       KernelLastTap, t);
          taps[static_cast<std::size_t>(i)] = {t.First, t.Count, t.Weights};
        }
        TFullRowTaps full;
        MakeFullRowTaps(taps, full);
        if (length == 40) { // a short line leaves too few unclipped windows for a run
          ASSERT_EQ(full.Period, factor);
        }
        const std::vector<float> line = TwinLine(length, 3, false);
        for (const int begin : {0, 1, full.PeriodicBegin + 1})
          for (const int end : {n, n - 3, full.PeriodicBegin + 2 * factor}) {
            if (end < begin)
              continue;
            std::vector<float> plain(static_cast<std::size_t>(n), -7.0f), sse = plain;
            KernelRowFullPlain(line.data(), full, begin, end, LineWeightLimit, plain.data());
            KernelRowFullSse(line.data(), full, begin, end, LineWeightLimit, sse.data());
            for (int i = 0; i < n; ++i) {
              const TTapRef &t = taps[static_cast<std::size_t>(i)];
              const float expected = i >= begin && i < end ? WeightedLineMean(line.data() + t.First, 1, t.Weights,
                                                                              t.Count, LineWeightLimit)
                                                           : -7.0f;
              ASSERT_EQ(Bits(plain[static_cast<std::size_t>(i)]), Bits(expected)) << begin << "-" << end << ": " << i;
              ASSERT_EQ(Bits(sse[static_cast<std::size_t>(i)]), Bits(expected)) << begin << "-" << end << ": " << i;
            }
          }
      }
}

// The column kernel: each output value is WeightedLineMean down its column, for rows with
// and without no-data and NaN, weight sums above and below the limit, widths around the
// four-column step and an output start off the 16-byte boundary.
TEST(ResizeTwins, ColumnKernelsEqualWeightedLineMean) {
  constexpr int rowsCount = 6, width = 27;
  std::vector<std::vector<float>> rows;
  for (int k = 0; k < rowsCount; ++k)
    rows.push_back(TwinLine(width, 11u + static_cast<unsigned>(k), k == 2 || k == 5));
  rows[1][20] = NoData; // a column whose valid weight falls under the limit
  rows[0][20] = rows[2][20] = rows[3][20] = rows[4][20] = rows[5][20] = NoData;
  const std::vector<float> weights = {-0.05f, 0.3f, 0.4f, 0.25f, 0.1f, -0.02f};
  const float *pointers[rowsCount];
  for (int k = 0; k < rowsCount; ++k)
    pointers[k] = rows[static_cast<std::size_t>(k)].data();
  struct Case {
    int count, begin, end;
    float limit;
  } const cases[] = {{6, 0, width, LineWeightLimit},
                     {4, 1, 5, 0.1f},
                     {6, 3, 4, 0.3f},
                     {1, 0, 9, 0.01f},
                     {2, 0, 0, 0.3f},
                     {3, 2, 19, 0.9f},
                     {6, 0, width, 2.0f}};
  for (const Case &c : cases)
    for (const int shift : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << c.count << " rows, " << c.begin << "-" << c.end << ", shift " << shift);
      double total = 0.0;
      for (int k = 0; k < c.count; ++k)
        total += static_cast<double>(weights[static_cast<std::size_t>(k)]);
      std::vector<float> plain(width + 4, -7.0f), sse(width + 4, -7.0f);
      KernelColumnsPlain(pointers, weights.data(), c.count, total, c.limit, c.begin, c.end, plain.data() + shift);
      KernelColumnsSse(pointers, weights.data(), c.count, total, c.limit, c.begin, c.end, sse.data() + shift);
      for (int x = 0; x < width; ++x) {
        std::vector<float> column(static_cast<std::size_t>(c.count));
        for (int k = 0; k < c.count; ++k)
          column[static_cast<std::size_t>(k)] = rows[static_cast<std::size_t>(k)][static_cast<std::size_t>(x)];
        const float expected =
            x >= c.begin && x < c.end ? WeightedLineMean(column.data(), 1, weights.data(), c.count, c.limit) : -7.0f;
        ASSERT_EQ(Bits(plain[static_cast<std::size_t>(x + shift)]), Bits(expected)) << x;
        ASSERT_EQ(Bits(sse[static_cast<std::size_t>(x + shift)]), Bits(expected)) << x;
      }
    }
}

// The box row: the mean of each block's valid values, BoxNoData for a block without any,
// for the blocks of two and four that the SSE twin takes and one that it leaves to the plain.
TEST(ResizeTwins, BoxRowKernelsEqualTheBlockMeans) {
  for (const int n : {2, 3, 4})
    for (const bool invalid : {false, true})
      for (const int outputs : {0, 1, 2, 3, 9}) {
        SCOPED_TRACE(testing::Message() << "blocks of " << n << ", " << outputs << " outputs, invalid " << invalid);
        std::vector<float> line = TwinLine(n * outputs + 1, 5, invalid);
        if (invalid && outputs > 2)
          for (int k = 0; k < n; ++k)
            line[static_cast<std::size_t>(2 * n + k)] = k % 2 ? NoData : std::numeric_limits<float>::quiet_NaN();
        std::vector<float> plain(static_cast<std::size_t>(outputs) + 1, -7.0f), sse = plain;
        for (const int begin : {0, 1}) {
          BoxRowPlain(line.data(), n, begin, outputs, plain.data());
          BoxRowSse(line.data(), n, begin, outputs, sse.data());
          for (int i = begin; i < outputs; ++i) {
            double sum = 0.0;
            int valid = 0;
            for (int k = 0; k < n; ++k) {
              const float v = line[static_cast<std::size_t>(n * i + k)];
              if (IsValid(v)) {
                sum += v;
                ++valid;
              }
            }
            const float expected = valid ? static_cast<float>(sum / valid) : BoxNoData;
            ASSERT_EQ(Bits(plain[static_cast<std::size_t>(i)]), Bits(expected)) << i;
            ASSERT_EQ(Bits(sse[static_cast<std::size_t>(i)]), Bits(expected)) << i;
          }
          EXPECT_EQ(plain[static_cast<std::size_t>(outputs)], -7.0f);
          EXPECT_EQ(sse[static_cast<std::size_t>(outputs)], -7.0f);
        }
      }
}

// Two output rows at once from the rows of both windows: each as the column kernel makes it
// alone, for the neighbouring windows of a doubling (4 and 6 taps, one row apart or on the
// same rows), windows further apart and of other sizes, with no-data and NaN in some rows.
TEST(ResizeTwins, ColumnPairsEqualTheColumnKernel) {
  constexpr int width = 23;
  std::vector<std::vector<float>> rows;
  for (int k = 0; k < 9; ++k)
    rows.push_back(TwinLine(width, 40u + static_cast<unsigned>(k), k == 3 || k == 6));
  const float *pointers[9];
  for (int k = 0; k < 9; ++k)
    pointers[k] = rows[static_cast<std::size_t>(k)].data();
  const std::vector<float> wa = {-0.04f, 0.1f, 0.5f, 0.33f, 0.2f, -0.09f},
                           wb = {-0.1f, 0.45f, 0.6f, 0.07f, 0.02f, -0.01f};
  struct Case {
    int firstA, countA, firstB, countB;
  } const cases[] = {{0, 4, 1, 4}, {2, 6, 3, 6}, {0, 4, 0, 4}, {2, 6, 2, 6},
                     {0, 4, 2, 4}, {1, 3, 2, 3}, {0, 6, 1, 5}, {3, 4, 4, 4}};
  for (const Case &c : cases)
    for (const int shift : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.firstA << "+" << c.countA << ", " << c.firstB << "+" << c.countB
                                      << ", shift " << shift);
      const TTapRef a{c.firstA, c.countA, wa.data()}, b{c.firstB, c.countB, wb.data()};
      const auto total = [](const TTapRef &t) {
        double sum = 0.0;
        for (int k = 0; k < t.Count; ++k)
          sum += static_cast<double>(t.Weights[k]);
        return sum;
      };
      std::vector<float> expectedA(width + 2, -7.0f), expectedB = expectedA;
      KernelColumnsPlain(pointers + a.First, a.Weights, a.Count, total(a), LineWeightLimit, 0, width,
                         expectedA.data() + shift);
      KernelColumnsPlain(pointers + b.First, b.Weights, b.Count, total(b), LineWeightLimit, 0, width,
                         expectedB.data() + shift);
      for (const bool sse : {false, true}) {
        std::vector<float> outA(width + 2, -7.0f), outB = outA;
        (sse ? KernelColumnPairSse : KernelColumnPairPlain)(pointers, a, total(a), b, total(b), LineWeightLimit, 0,
                                                            width, outA.data() + shift, outB.data() + shift);
        for (int x = 0; x < width + 2; ++x) {
          ASSERT_EQ(Bits(outA[static_cast<std::size_t>(x)]), Bits(expectedA[static_cast<std::size_t>(x)])) << x;
          ASSERT_EQ(Bits(outB[static_cast<std::size_t>(x)]), Bits(expectedB[static_cast<std::size_t>(x)])) << x;
        }
      }
    }
}
