/*
 * Checks two edge maps, a ring filter with four coefficients and a line low pass against
 * hand-computed values, OpenCV and a numpy script. Slot 1 holds the source and slot 2 is worked
 * on: the edge maps read the first and write the second, while the two filters change slot 2 in
 * place, so both are filled with the same image before a run. Once the values are settled, later
 * tests demand identical bits from vector and plain code, from different thread counts and from
 * the kernels with and without hole handling. Those switches are global, and the fixture puts them
 * back after each test.
 */
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "processing/EdgeFilters.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/run_program.h"
#include "support/slot_images.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

using PixelFn = std::function<float(int, int, int)>;

class EdgeFiltersTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    DetectCpuFeatures();
    ApplyVectorOption(true);
  }
  // A failed ASSERT can leave a test with plain paths forced or a thread count set, so both are
  // undone here and not only in the tests.
  void TearDown() override {
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    ResetAllSlots();
  }
  // Reads one pixel of a plane stored row by row. The coordinates are not checked, so callers must
  // stay inside the image.
  static float At(int slot, int plane, int x, int y) {
    const FIT &img = SlotImage[static_cast<size_t>(slot)];
    return img.Planes[static_cast<size_t>(plane)][static_cast<size_t>(y) * img.Width + x];
  }
  static const Plane &P(int slot, int plane = 1) { return SlotImage[static_cast<size_t>(slot)].Planes[plane]; }
};

// Random values with no-data and NaN sprinkled in (one pixel in about every 23).
PixelFn Noisy(unsigned seed, bool holes) {
  // The value is a hash of position, plane and seed, so two calls with the same arguments agree.
  // This lets a test fill both slots and later recompute the source without storing it. The
  // unsigned products wrap round by design.
  return [seed, holes](int x, int y, int p) {
    const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u) ^
                       (static_cast<unsigned>(p) * 83492791u) ^ seed;
    const unsigned r = h * 2654435761u;
    // The quotient by 23 decides between the two kinds of hole, so both the no-data value and NaN
    // occur.
    if (holes && r % 23 == 0)
      return (r / 23) % 2 ? NoData : std::nanf("");
    // Values run from 0 to 65535 plus up to 1.5 in quarters, all of which a float holds exactly.
    return static_cast<float>(r % 65536) + 0.25f * static_cast<float>(r % 7);
  };
}

// ---- The edge cases, one row each ----

TEST_F(EdgeFiltersTest, EdgeCasesOfTheFourRoutines) {
  const float h = 300.0f;
  const auto flat = [](int, int, int) { return 1234.5f; };
  // The jump lies between columns 4 and 5, which decides where the edge maps below may differ from
  // 0.
  const auto step = [h](int x, int, int) { return x >= 5 ? 1000.0f + h : 1000.0f; };
  const auto ramp = [](int x, int y, int) { return static_cast<float>(x * 10 + y * 100 + 1); };
  struct Case {
    const char *Name;
    int W, H;
    PixelFn Source;
    std::function<void()> Run;               // works on slot 2 (slot 1 is the source)
    std::function<float(int, int)> Expected; // plane 1 of slot 2 at (x, y)
  };
  const auto sobel = [] { SobelEdges(1, 2); };
  const auto cross = [] { CrossEdges(1, 2); };
  // Turns a source into its own expectation, for the cases in which a routine must change nothing.
  const auto orig = [&](const PixelFn &f) { return [f](int x, int y) { return f(x, y, 1); }; };
  // The step of 300 gives 4 * 300 = 1200 under Sobel, whose column weights 1, 2, 1 add up to 4, on
  // both sides of the jump. The cross sees it in both diagonals, so the magnitude is 300 *
  // sqrt(2), about 424, and only at column 4, because its window reaches right and down. Images
  // too small for a window give zeros in the edge maps, while the ring filter leaves images under
  // five rows or columns as they are.
  const Case cases[] = {
      {"sobel_flat_is_zero", 9, 7, flat, sobel, [](int, int) { return 0.0f; }},
      {"cross_flat_is_zero", 9, 7, flat, cross, [](int, int) { return 0.0f; }},
      {"sobel_step_is_4h", 10, 6, step, sobel,
       [h](int x, int y) { return (y > 0 && y < 5 && (x == 4 || x == 5)) ? 4 * h : 0.0f; }},
      {"cross_step_is_h_sqrt2", 10, 6, step, cross,
       [h](int x, int y) { return (y < 5 && x == 4) ? h * std::sqrt(2.0f) : 0.0f; }},
      {"sobel_tiny_images_all_zero", 2, 2, ramp, sobel, [](int, int) { return 0.0f; }},
      {"cross_one_pixel_zero", 1, 1, ramp, cross, [](int, int) { return 0.0f; }},
      {"cfilter_zeros_unchanged", 9, 8, ramp, [] { ApplyCFilter(2, 0, 0, 0, 0); }, orig(ramp)},
      {"cfilter_c0_is_mean_of_five", 9, 8, Noisy(3, false), [] { ApplyCFilter(2, 1, 0, 0, 0); },
       [f = Noisy(3, false)](int x, int y) {
         // The ring filter reaches two pixels each way, so in a 9 x 8 image only columns 2 to 6
         // and rows 2 to 5 are filtered; the rest keeps its value.
         if (x < 2 || y < 2 || x > 6 || y > 5)
           return f(x, y, 1);
         // With a first coefficient of 1 and the others 0, the centre and its four direct
         // neighbours weigh the same, and the division by the weight sum makes this their mean.
         const double s = double(f(x, y, 1)) + f(x - 1, y, 1) + f(x + 1, y, 1) + f(x, y - 1, 1) + f(x, y + 1, 1);
         return static_cast<float>(s / 5.0);
       }},
      {"cfilter_four_rows_unchanged", 9, 4, Noisy(4, false), [] { ApplyCFilter(2, 1, 1, 1, 1); },
       orig(Noisy(4, false))},
      {"cfilter_four_columns_unchanged", 4, 9, Noisy(5, false), [] { ApplyCFilter(2, 1, 1, 1, 1); },
       orig(Noisy(5, false))},
      {"cfilter_no_data_centre_kept_and_skipped", 7, 7,
       [](int x, int y, int) { return (x == 3 && y == 3) ? NoData : 100.0f + x; }, [] { ApplyCFilter(2, 1, 0, 0, 0); },
       [](int x, int y) {
         if (x == 3 && y == 3)
           return NoData;
         if (x < 2 || y < 2 || x > 4 || y > 4)
           return 100.0f + x;
         // The mean of the valid pixels among the five (the no-data one left out).
         double s = 0;
         int n = 0;
         // At (2, 3) the right neighbour is the hole, so 102 + 101 + 102 + 102 = 407 is divided by
         // 4 and gives 101.75. Dividing by 5 would darken the surroundings of each hole.
         for (auto [dx, dy] : {std::pair{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
           const int xx = x + dx, yy = y + dy;
           if (xx == 3 && yy == 3)
             continue;
           s += 100.0 + xx;
           ++n;
         }
         return static_cast<float>(s / n);
       }},
      {"lowpass_constant_row", 40, 3, flat, [] { LowPass2Pass(2, true, 0.0, 14.5, 1.0); }, orig(flat)},
      {"lowpass_constant_column", 3, 40, flat, [] { LowPass2Pass(2, false, 0.0, 14.5, 1.0); }, orig(flat)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    MakeImage(1, c.W, c.H, 1, c.Source);
    // The filters work in place on slot 2, so it starts as a second copy of the source and not as
    // an empty image.
    MakeImage(2, c.W, c.H, 1, c.Source);
    c.Run();
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x) {
        const float e = c.Expected(x, y), g = At(2, 1, x, y);
        // A hole must be matched exactly. The allowance below grows with the magnitude and would
        // be far too wide for the no-data value.
        if (e == NoData)
          ASSERT_EQ(g, NoData) << x << "," << y;
        else
          ASSERT_NEAR(g, e, 1e-5f * (1.0f + std::fabs(e))) << x << "," << y;
      }
  }
}

TEST_F(EdgeFiltersTest, EdgeMapsKeepNoDataAndZeroItsNeighbours) {
  const auto f = [](int x, int y, int) { return (x == 4 && y == 4) ? NoData : static_cast<float>(x * x + y); };
  for (bool sobel : {true, false}) {
    SCOPED_TRACE(sobel ? "sobel" : "cross");
    MakeImage(1, 9, 9, 1, f);
    MakeImage(2, 9, 9, 1, f);
    sobel ? SobelEdges(1, 2) : CrossEdges(1, 2);
    EXPECT_EQ(At(2, 1, 4, 4), NoData);
    // Pixels whose window holds the hole are 0; a pixel beside the window is not.
    EXPECT_EQ(At(2, 1, 3, 3), 0.0f);
    // The Sobel window reaches one pixel to all sides, so (5, 4) still touches the hole at (4, 4).
    // The cross window covers the pixel and its right and lower neighbours, so there the pixel to
    // the left is affected.
    EXPECT_EQ(At(2, 1, sobel ? 5 : 3, 4), 0.0f);
    // This pixel lies outside the reach of the hole in both routines and must keep a real edge
    // value.
    EXPECT_GT(At(2, 1, 6, 6), 0.0f);
  }
}

// Near the line ends the window is cut, not mirrored: the first sample is the weighted
// mean of the samples 0..n only.
TEST_F(EdgeFiltersTest, LowPassCutsTheWindowAtTheLineEnds) {
  const auto ramp = [](int x, int, int) { return static_cast<float>(x * x); };
  MakeImage(2, 30, 1, 1, ramp);
  const double shift = 0.2, steep = 2.5, cutoff = 0.5;
  LowPass2Pass(2, true, shift, steep, cutoff);
  const double q = steep / cutoff;
  // The window half-width is the whole part of q plus 1: q = 2.5 / 0.5 = 5 gives 6.
  const int n = 6;
  double sw = 0, swv = 0;
  // Sample 0 has nothing to its left, so the sums start at g = 0 where an inner sample would start
  // at -n.
  for (int g = 0; g <= n; ++g) {
    const double t = M_PI * cutoff * (g + shift);
    // A sinc multiplied by a wider sinc that fades it out. At t = 0 the quotient is undefined and
    // its limit, 1, is used.
    const double w = t == 0 ? 1.0 : std::sin(t) / t * std::sin(t / q) / (t / q);
    sw += w;
    swv += w * g * g;
  }
  // The division by the weights really used keeps the level right although half the window is
  // missing.
  EXPECT_NEAR(At(2, 1, 0, 0), swv / sw, 1e-4 * std::fabs(swv / sw));
}

// ---- Oracles ----

TEST_F(EdgeFiltersTest, SobelMatchesOpenCvSobelAndMagnitudeInside) {
  const int w = 67, h = 45;
  MakeImage(1, w, h, 3, Noisy(11, false));
  MakeImage(2, w, h, 3, Noisy(11, false));
  SobelEdges(1, 2);
  for (int p = 1; p <= 3; ++p) {
    // The Mat header uses the plane's memory without copying it, so slot 1 must not be refilled
    // while src is in use.
    cv::Mat src(h, w, CV_32F, SlotImage[1].Planes[p].data()), gx, gy, mag;
    cv::Sobel(src, gx, CV_32F, 1, 0, 3);
    cv::Sobel(src, gy, CV_32F, 0, 1, 3);
    cv::magnitude(gx, gy, mag);
    // The outermost pixels are skipped: OpenCV extends the image beyond its border, whereas the
    // edge map holds zeros there.
    for (int y = 1; y < h - 1; ++y)
      for (int x = 1; x < w - 1; ++x) {
        const float e = mag.at<float>(y, x);
        // The 65536 accounts for the size of the samples. Where large values nearly cancel, the
        // rounding error follows them and not the small difference.
        ASSERT_NEAR(At(2, p, x, y), e, 2e-6f * (std::fabs(e) + 65536.0f)) << p << ":" << x << "," << y;
      }
  }
}

TEST_F(EdgeFiltersTest, CFilterMatchesOpenCvFilter2DWithTheNormalisedKernel) {
  const int w = 53, h = 41;
  const double c[4] = {-0.19, -0.035, 0.1, -0.014};
  MakeImage(1, w, h, 1, Noisy(12, false));
  MakeImage(2, w, h, 1, Noisy(12, false));
  ApplyCFilter(2, c[0], c[1], c[2], c[3]);
  // Builds the ring filter as a plain 5 x 5 kernel: centre 1, then one coefficient each for the
  // direct neighbours, the diagonal ones, those two steps away, and the eight a knight's move
  // away. The four corners stay 0.
  cv::Mat k = cv::Mat::zeros(5, 5, CV_32F);
  k.at<float>(2, 2) = 1;
  for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
    k.at<float>(2 + dy, 2 + dx) = static_cast<float>(c[0]);
  for (auto [dx, dy] : {std::pair{1, 1}, {-1, 1}, {1, -1}, {-1, -1}})
    k.at<float>(2 + dy, 2 + dx) = static_cast<float>(c[1]);
  for (auto [dx, dy] : {std::pair{2, 0}, {-2, 0}, {0, 2}, {0, -2}})
    k.at<float>(2 + dy, 2 + dx) = static_cast<float>(c[2]);
  for (auto [dx, dy] : {std::pair{1, 2}, {-1, 2}, {1, -2}, {-1, -2}, {2, 1}, {-2, 1}, {2, -1}, {-2, -1}})
    k.at<float>(2 + dy, 2 + dx) = static_cast<float>(c[3]);
  // The weights add up to 1 - 0.76 - 0.14 + 0.4 - 0.112 = 0.388. Dividing by that sum leaves an
  // even area at its level.
  k /= cv::sum(k)[0];
  cv::Mat src(h, w, CV_32F, SlotImage[1].Planes[1].data()), dst;
  // filter2D does not flip the kernel, which makes no difference here because the kernel is
  // symmetric.
  cv::filter2D(src, dst, CV_32F, k);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Within two pixels of the border the filter leaves the source value, so the OpenCV result
      // is used only further in.
      const bool inside = x >= 2 && y >= 2 && x < w - 2 && y < h - 2;
      const float e = inside ? dst.at<float>(y, x) : At(1, 1, x, y);
      ASSERT_NEAR(At(2, 1, x, y), e, 2e-5f * 65536.0f) << x << "," << y;
    }
}

// The line low pass against a numpy script of its definition, no-data samples included,
// along rows and columns, with a short and the longest window.
TEST_F(EdgeFiltersTest, LowPassMatchesNumpy) {
  const int w = 57, h = 43;
  // The process number in the name keeps test processes that run at the same time out of each
  // other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("edgelp" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The script handles columns by transposing the image. It cuts the window at the line ends,
  // drops holes from both sums and leaves a sample alone if it is a hole or its weights do not add
  // up to more than 0. The half-width is capped at 15: 1.95 / 0.5 = 3.9 gives 4, while 9 / 0.6
  // reaches the cap.
  const std::string script = R"(
import sys, numpy as np
w, h, horiz, shift, steep, cut = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == '1', *map(float, sys.argv[5:8])
a = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64).reshape(h, w)
if not horiz:
    a = a.T
q = steep / cut
n = int(min(np.trunc(q) + 1, 15))
g = np.arange(-n, n + 1)
t = np.pi * cut * (g + shift)
with np.errstate(divide='ignore', invalid='ignore'):
    wt = np.where(t == 0, 1.0, np.sin(t) / t * np.sin(t / q) / (t / q))
out = a.copy()
L = a.shape[1]
for r in range(a.shape[0]):
    line = a[r]
    valid = line > -1e9
    for p in range(L):
        if not valid[p]:
            continue
        lo, hi = -min(p, n), min(n, L - 1 - p)
        idx = np.arange(p + lo, p + hi + 1)
        ww = wt[lo + n:hi + n + 1]
        m = valid[idx]
        sw = ww[m].sum()
        if sw > 0:
            out[r, p] = (ww[m] * line[idx][m]).sum() / sw
if not horiz:
    out = out.T
out.astype(np.float32).tofile(sys.argv[8])
)";
  const std::string scriptFile = (dir / "lp.py").string(), in = (dir / "in.raw").string(),
                    out = (dir / "out.raw").string();
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before Python starts.
  std::ofstream(scriptFile) << script;
  struct Case {
    const char *Name;
    bool Horizontal;
    double Shift, Steep, Cut;
  };
  const Case cases[] = {{"rows_enlarge_taps", true, -0.25, 1.95, 0.5},
                        {"columns_enlarge_taps", false, -0.25, 1.95, 0.5},
                        {"rows_n15", true, 0.0, 9.0, 0.6},
                        {"columns_n15_shift", false, 0.4, 9.0, 0.6}};
  // Holes lie on slanted lines through the image, so they fall into the windows of both the row
  // and the column pass.
  const auto f = [](int x, int y, int p) { return (x * 7 + y * 3) % 41 == 0 ? NoData : Noisy(21, false)(x, y, p); };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    MakeImage(1, w, h, 1, f);
    MakeImage(2, w, h, 1, f);
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char *>(P(1).data()), static_cast<std::streamsize>(P(1).size() * 4));
    // If the output of the case before were left, a script that wrote nothing could pass unnoticed
    // on old numbers.
    std::filesystem::remove(out);
    // The parameters travel as text with six decimals, enough for the values in the table, so both
    // sides use the same numbers.
    ASSERT_EQ(testing_support::RunProgram({"/usr/bin/python3", scriptFile, in, std::to_string(w), std::to_string(h),
                                           c.Horizontal ? "1" : "0", std::to_string(c.Shift), std::to_string(c.Steep),
                                           std::to_string(c.Cut), out}),
              0);
    std::vector<float> expected(P(1).size());
    std::ifstream(out, std::ios::binary)
        .read(reinterpret_cast<char *>(expected.data()), static_cast<std::streamsize>(expected.size() * 4));
    LowPass2Pass(2, c.Horizontal, c.Shift, c.Steep, c.Cut);
    for (size_t i = 0; i < expected.size(); ++i) {
      // Holes must come out as holes; they are compared apart from the samples, which get a
      // rounding allowance.
      if (expected[i] == NoData)
        ASSERT_EQ(P(2)[i], NoData) << i;
      else
        ASSERT_NEAR(P(2)[i], expected[i], 1e-5f * 65536.0f) << i;
    }
  }
  std::filesystem::remove_all(dir);
}

// ---- Twins and threads ----

using Routine = std::function<void()>;

struct NamedRoutine {
  const char *Name;
  Routine Run; // slot 1 source, slot 2 worked on
};

// The list shared by the bit comparisons. The low pass appears once along rows and once along
// columns, with different window lengths.
std::vector<NamedRoutine> AllRoutines() {
  return {{"sobel", [] { SobelEdges(1, 2); }},
          {"cross", [] { CrossEdges(1, 2); }},
          {"cfilter", [] { ApplyCFilter(2, 0.032, 0.035, -0.075, -0.003); }},
          {"lowpass_rows", [] { LowPass2Pass(2, true, -0.25, 1.95, 0.5); }},
          {"lowpass_columns", [] { LowPass2Pass(2, false, 0.3, 9.0, 0.6); }}};
}

// Refills both slots before the run, so no result leaks into the next one. The plane is returned
// as a copy, and a later run may overwrite slot 2 without harming it.
Plane RunOn(int w, int h, const PixelFn &f, const Routine &run) {
  MakeImage(1, w, h, 1, f);
  MakeImage(2, w, h, 1, f);
  run();
  return SlotImage[2].Planes[1];
}

// Compares the bytes, because == would call two equal NaNs different and would miss a changed sign
// of zero.
bool SameBits(const Plane &a, const Plane &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST_F(EdgeFiltersTest, VectorAndPlainPathsGiveTheSameBits) {
  // Without SSE2 both runs below would take the plain path and the comparison would prove nothing.
  ASSERT_TRUE(UseSSE2);
  for (const NamedRoutine &r : AllRoutines())
    for (int w : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 19, 21, 37, 70})
      for (bool holes : {false, true}) {
        // The widths start below one register of four floats and go on past several, so the
        // leftover pixels at the end of a row are covered too.
        SCOPED_TRACE(std::string(r.Name) + " width " + std::to_string(w) + (holes ? " holes" : ""));
        const int h = 40;
        const auto f = [holes](int x, int y, int p) {
          // Doubling this value already exceeds the float range, so both paths must also overflow
          // in the same way.
          if (x == 3 && y == 7)
            return 3.0e38f;
          if (x == 0 && y == 9)
            return 0.0f;
          return Noisy(31, holes)(x, y, p);
        };
        ForcePlainPaths(true);
        const Plane plain = RunOn(w, h, f, r.Run);
        ForcePlainPaths(false);
        const Plane vector = RunOn(w, h, f, r.Run);
        ASSERT_TRUE(SameBits(plain, vector));
      }
}

TEST_F(EdgeFiltersTest, OneTwoAndEightThreadsGiveTheSameBits) {
  for (const NamedRoutine &r : AllRoutines())
    for (bool plain : {false, true}) {
      SCOPED_TRACE(std::string(r.Name) + (plain ? " plain" : " sse"));
      ForcePlainPaths(plain);
      // The single-thread result is the reference, taken anew for each path, so this test does not
      // depend on the two paths agreeing.
      SetParallelWorkerCount(1);
      const Plane one = RunOn(301, 157, Noisy(41, true), r.Run);
      for (int threads : {2, 8}) {
        SetParallelWorkerCount(threads);
        ASSERT_TRUE(SameBits(one, RunOn(301, 157, Noisy(41, true), r.Run))) << threads;
      }
    }
}

// Rows far from any no-data take the unmasked kernels; they must give the bits the masked
// kernels give. One no-data pixel in row 30 switches rows 28..32 (ring filter) or the
// row/strip holding it (low pass) to the masked kernels; the rest must agree with those
// of the same image without the hole wherever the hole's window does not reach.
TEST_F(EdgeFiltersTest, UnmaskedKernelsMatchTheMaskedOnes) {
  const int w = 75, h = 60;
  for (bool plain : {false, true})
    for (int routine : {0, 1, 2}) {
      SCOPED_TRACE(std::to_string(routine) + (plain ? " plain" : " sse"));
      ForcePlainPaths(plain);
      const auto run = [routine] {
        if (routine == 0)
          ApplyCFilter(2, 0.032, 0.035, -0.075, -0.003);
        else
          LowPass2Pass(2, routine == 1, 0.3, 9.0, 0.6);
      };
      const PixelFn clean = Noisy(51, false);
      const Plane a = RunOn(w, h, clean, run);
      const Plane b = RunOn(
          w, h, [&](int x, int y, int p) { return (x == 70 && y == 30) ? NoData : clean(x, y, p); }, run);
      int compared = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // The area the hole can influence: two pixels each way for the ring filter, and up to 15
          // along the line for the low pass, whose half-width is at its cap with 9 / 0.6.
          const bool reach = routine == 0   ? (std::abs(x - 70) <= 2 && std::abs(y - 30) <= 2)
                             : routine == 1 ? (y == 30 && std::abs(x - 70) <= 15)
                                            : (x == 70 && std::abs(y - 30) <= 15);
          if (reach)
            continue;
          ++compared;
          const size_t i = static_cast<size_t>(y) * w + x;
          ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(float)), 0) << x << "," << y;
        }
      // Guards against a reach so wide that hardly anything is compared. Of the 4500 pixels at
      // least 4469 remain.
      EXPECT_GT(compared, w * h / 2);
    }
}

// In-place work on one slot, a result of the wrong size, free or empty slots: nothing
// crashes and a mismatched result is left alone.
TEST_F(EdgeFiltersTest, BadInputIsLeftAlone) {
  MakeImage(1, 8, 8, 1, Noisy(5, false));
  // One column narrower than the source, so the edge maps have to refuse and the fives must
  // survive.
  MakeImage(2, 7, 8, 1, [](int, int, int) { return 5.0f; });
  SobelEdges(1, 2);
  CrossEdges(1, 2);
  for (float v : P(2))
    ASSERT_EQ(v, 5.0f);
  // Slot 9 is empty in this test and is used in turn as result, as source and as the image to
  // filter.
  SobelEdges(1, 9);
  CrossEdges(9, 1);
  ApplyCFilter(9, 1, 1, 1, 1);
  LowPass2Pass(9, true, 0, 1, 1);
  // Cutoff 0 or a non-finite ratio changes nothing.
  const Plane before = P(1);
  // A cutoff of 0 would mean dividing by zero for the window length. The next call passes NaN as
  // the shift, which would spoil every weight.
  LowPass2Pass(1, true, 0, 1, 0);
  LowPass2Pass(1, false, std::nan(""), 1, 0.5);
  EXPECT_TRUE(SameBits(before, P(1)));
  // All no-data: stays so under every routine.
  MakeImage(3, 6, 6, 1, [](int, int, int) { return NoData; });
  MakeImage(4, 6, 6, 1, [](int, int, int) { return NoData; });
  SobelEdges(3, 4);
  CrossEdges(3, 4);
  ApplyCFilter(4, 1, 1, 1, 1);
  LowPass2Pass(4, true, 0, 3, 0.5);
  LowPass2Pass(4, false, 0, 3, 0.5);
  for (float v : P(4))
    ASSERT_EQ(v, NoData);
  // One slot as source and result: the edge map of the unchanged source.
  MakeImage(5, 9, 9, 1, Noisy(6, false));
  MakeImage(6, 9, 9, 1, Noisy(6, false));
  MakeImage(7, 9, 9, 1, Noisy(6, false));
  // Slots 5 and 6 give the reference with separate images. In place, each pixel still needs
  // neighbours that have not been overwritten, or slot 7 would end up different.
  SobelEdges(5, 6);
  SobelEdges(7, 7);
  EXPECT_TRUE(SameBits(P(6), P(7)));
}

} // namespace
