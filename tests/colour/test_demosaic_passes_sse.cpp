// The SSE twins of the demosaic row kernels against their plain kernels, bit for bit: spans
// of every length around the vector width, unaligned starts, and rows holding 0, huge
// values, no-data and NaN; then whole passes with the plain paths forced and not.
#include "DemosaicTestSupport.h"
#include "colour/DemosaicKernels.h"

#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/NoData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::test;

namespace {

// Runs the row kernels in pairs on the same seeded random input and compares the whole output
// buffers as bytes, so equal NaNs pass and 0 against -0 fails. The kernel tests call the plain and
// the vector function directly. The last test goes through RunDemosaicWorkers instead and picks
// the path with ForcePlainPaths. That choice and the detected processor features are global state,
// which is why the fixture sets them up before a test and lifts the forcing after it.
class DemosaicTwins : public ::testing::Test {
protected:
  // A missing SSE2 is a fatal failure, not a skip: GoogleTest then leaves out the test body, and
  // the run cannot pass without having compared anything.
  void SetUp() override {
    DetectCpuFeatures();
    ApplyVectorOption(true);
    if (!UseSSE2)
      GTEST_FAIL() << "the processor has no SSE2";
  }
  // The whole-pass test ends its loop with the plain paths forced, and a failed ASSERT can leave
  // it there too. Without this reset, later tests in the same process would run on the plain paths
  // unnoticed.
  void TearDown() override { ForcePlainPaths(false); }
};

// Rows of width values with a few special values sprinkled in when special is set.
std::vector<float> Plane(int width, int height, unsigned seed, bool special) {
  // The seed comes from the caller's width and start, so a failing case gets the same input on the
  // next run.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 4000.0f);
  std::vector<float> v(std::size_t(width) * height);
  for (float &x : v)
    x = u(rng);
  if (special) {
    // Each value strains something different: -0 differs from 0 only in its sign bit, two values
    // of 3e38 add up to infinity, and 1e-30 squared underflows to 0 in single precision.
    const float values[] = {0.0f, -0.0f, 3.0e38f, NoData, std::numeric_limits<float>::quiet_NaN(), 1e-30f};
    // The step of 7 shares no factor with 4 or 8, so the special values move through all vector
    // lanes: indices 0, 7, 14 and 21 fall into lanes 0, 3, 2 and 1 of four.
    for (std::size_t i = 0; i < v.size(); i += 7)
      v[i] = values[(i / 7) % 6];
  }
  return v;
}

} // namespace

TEST_F(DemosaicTwins, VngGreenRowsAreTheSameBits) {
  for (bool special : {false, true})
    for (int width = 5; width <= 40; ++width)
      for (int x0 : {2, 3}) {
        SCOPED_TRACE("width " + std::to_string(width) + " from " + std::to_string(x0) + (special ? " special" : ""));
        const int height = 5;
        const std::vector<float> red = Plane(width, height, unsigned(width * 3 + x0), special);
        // Both outputs start as copies of the input, and the whole plane is compared, so a write
        // outside the span by only one twin shows up as well.
        std::vector<float> plain = red, sse = red;
        // The middle one of five rows, which leaves two rows above and below it for the kernel's
        // neighbours.
        const float *row = red.data() + 2 * width;
        VngGreenRowPlain(row, plain.data() + 2 * width, width, x0, width - 2, 0.3f, -700.0f);
        VngGreenRowSse(row, sse.data() + 2 * width, width, x0, width - 2, 0.3f, -700.0f);
        ASSERT_TRUE(SameBytes(plain, sse));
        // An offset above every value: no direction counts.
        VngGreenRowPlain(row, plain.data() + 2 * width, width, x0, width - 2, 0.3f, 1e30f);
        VngGreenRowSse(row, sse.data() + 2 * width, width, x0, width - 2, 0.3f, 1e30f);
        ASSERT_TRUE(SameBytes(plain, sse));
      }
}

TEST_F(DemosaicTwins, AstroGreenRowsAreTheSameBitsAndTheSameMinimum) {
  for (bool special : {false, true})
    for (int width = 7; width <= 44; ++width)
      for (int x0 : {3, 4}) {
        SCOPED_TRACE("width " + std::to_string(width) + " from " + std::to_string(x0) + (special ? " special" : ""));
        const int height = 7;
        // This kernel gets a single buffer that it reads and writes, so each twin needs its own
        // copy of the plane. The row passed is the fourth of seven, with three rows on either
        // side.
        std::vector<float> plain = Plane(width, height, unsigned(width * 5 + x0), special), sse = plain;
        const float mp = AstroGreenRowPlain(plain.data() + 3 * width, width, x0, width - 4, 0.3f, 500.0f);
        const float ms = AstroGreenRowSse(sse.data() + 3 * width, width, x0, width - 4, 0.3f, 500.0f);
        ASSERT_TRUE(SameBytes(plain, sse));
        // The minimum is compared as bytes because == would reject two equal NaNs and accept 0
        // against -0.
        ASSERT_EQ(std::memcmp(&mp, &ms, sizeof mp), 0) << mp << " vs " << ms;
      }
}

TEST_F(DemosaicTwins, BayerLinearRowsAreTheSameBits) {
  // SetUp only asks for SSE2, so the AVX2 kernel called below needs its own check before it runs.
  ASSERT_TRUE(CpuHasAVX2) << "the processor has no AVX2: the twin cannot be compared";
  // special 2: every value but one in three is NoData, so that some pixels have no valid
  // neighbour at all.
  std::vector<int> widths;
  for (int width = 3; width <= 40; ++width)
    widths.push_back(width);
  // Rows written with streaming stores.
  for (int width = StreamingRowWidth + 2; width <= StreamingRowWidth + 9; ++width)
    widths.push_back(width);
  for (int special : {0, 1, 2})
    for (int width : widths)
      for (int x0 : {1, 2})
        for (int greenColumn : {0, 1}) {
          SCOPED_TRACE("width " + std::to_string(width) + " from " + std::to_string(x0) + " green column " +
                       std::to_string(greenColumn) + " special " + std::to_string(special));
          std::vector<float> mosaic = Plane(width, 3, unsigned(width * 7 + x0), special > 0);
          // The values kept are those at indices 1, 4, 7 and so on. Some of the sprinkled ones
          // survive among them: index 7 stays -0 and index 28 stays NaN.
          if (special == 2)
            for (std::size_t i = 0; i < mosaic.size(); ++i)
              if (i % 3 != 1)
                mosaic[i] = NoData;
          std::vector<float> plain[3], sse[3], avx2[3];
          // The three versions start from the same filler, so bytes they should leave alone can be
          // compared too. The 7 extra values make room for the largest start offset used below.
          for (int c = 0; c < 3; ++c)
            plain[c] = sse[c] = avx2[c] = Plane(width + 7, 1, unsigned(c), false);
          // The maximum keeps the end from falling before the start: width 3 with x0 = 2 would end
          // at 1, and becomes the empty span from 2 to 2.
          const int x1 = x0 == 1 ? width - 1 : std::max(x0, width - 2);
          // The output rows start at every alignment.
          const std::size_t o = std::size_t(width % 8);
          BayerLinearRowPlain(mosaic.data() + width, width, greenColumn, plain[0].data() + o, plain[1].data() + o,
                              plain[2].data() + o, x0, x1);
          BayerLinearRowSse(mosaic.data() + width, width, greenColumn, sse[0].data() + o, sse[1].data() + o,
                            sse[2].data() + o, x0, x1);
          BayerLinearRowAvx2(mosaic.data() + width, width, greenColumn, avx2[0].data() + o, avx2[1].data() + o,
                             avx2[2].data() + o, x0, x1);
          for (int c = 0; c < 3; ++c) {
            ASSERT_TRUE(SameBytes(plain[c], sse[c])) << "SSE, output " << c;
            ASSERT_TRUE(SameBytes(plain[c], avx2[c])) << "AVX2, output " << c;
          }
        }
}

// The magnification's taps of a line of count values at the ratio, as ResampleMagnification
// makes them (bicubic; positions off the line have none).
std::vector<TLineTaps> MagnificationTaps(int count, double ratio) {
  std::vector<TLineTaps> taps(static_cast<std::size_t>(count));
  const double c = count * 0.5;
  for (int i = 0; i < count; ++i) {
    // Maps output position i back to the source about the centre. With 40 values and ratio 1.3, i
    // = 0 reads from 20 - 20 / 1.3 = 4.62; with ratio 0.97 it lands at -0.62, beyond the -0.1
    // limit, and its taps stay as value-initialised.
    const float s = static_cast<float>(c + (i - c) / ratio);
    if (!(s <= -0.1f || s >= static_cast<float>(count) - 0.9f))
      MakeLineTaps(count, s, MethodBicubic, KernelFirstTap, KernelLastTap, taps[static_cast<std::size_t>(i)]);
  }
  return taps;
}

TEST_F(DemosaicTwins, MagnificationRowsAndColumnsAreTheSameBitsWithAvx2) {
  ASSERT_TRUE(CpuHasAVX2) << "the processor has no AVX2: the twin cannot be compared";
  InterpolationMethodGuard method(MethodBicubic);
  for (bool special : {false, true})
    for (int width : {1, 3, 4, 5, 8, 9, 11, 40, 67, 1031})
      for (double ratio : {1.002, 0.97, 1.3})
        for (int x0 : {0, 1}) {
          SCOPED_TRACE("width " + std::to_string(width) + " ratio " + std::to_string(ratio) + " from " +
                       std::to_string(x0) + (special ? " special" : ""));
          const int rows = 9;
          const std::vector<float> values = Plane(width, rows, unsigned(width * 13 + x0), special);
          const std::vector<TLineTaps> taps = MagnificationTaps(width, ratio);
          // One entry for each full group of four columns: width 11 has two and leaves three
          // columns over, while widths 1 and 3 have none.
          std::vector<TMagnifyQuad> quads(static_cast<std::size_t>(width / 4));
          MagnifyQuads(taps.data(), width, quads.data());
          for (int y = 0; y < rows; ++y) {
            // The filler is the same in both rows, so with x0 = 1 a first column written by only
            // one twin is noticed.
            std::vector<float> plain(std::size_t(width), -5.0f), avx2 = plain;
            const float *line = values.data() + std::size_t(y) * width;
            MagnifyRowPlain(line, taps.data(), plain.data(), x0, width);
            MagnifyRowAvx2(line, taps.data(), quads.data(), avx2.data(), x0, width);
            ASSERT_TRUE(SameBytes(plain, avx2)) << "row " << y;
          }
          // The same mapping down the nine rows. At ratio 0.97 the first and last output rows map
          // to -0.14 and 8.11, both off the line, so the column kernels are also compared on a row
          // without taps.
          const std::vector<TLineTaps> rowTaps = MagnificationTaps(rows, ratio);
          for (int y = 0; y < rows; ++y) {
            std::vector<float> plain(std::size_t(width), -5.0f), avx2 = plain;
            const TLineTaps &tap = rowTaps[std::size_t(y)];
            MagnifyColumnsPlain(values.data(), std::size_t(width), tap, plain.data(), x0, width);
            MagnifyColumnsAvx2(values.data(), std::size_t(width), tap, avx2.data(), x0, width);
            ASSERT_TRUE(SameBytes(plain, avx2)) << "output row " << y;
          }
        }
}

TEST_F(DemosaicTwins, KimmelEstimatesAreTheSameBitsWithAvx2) {
  ASSERT_TRUE(CpuHasAVX2) << "the processor has no AVX2: the twin cannot be compared";
  // Ordinary values, equal samples (a weight of 1 / 0.1), and 0, -0, the largest float,
  // infinity, NoData and NaN among them.
  for (int special : {0, 1, 2})
    for (unsigned seed = 1; seed <= 200; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " special " + std::to_string(special));
      // The 36 values are each used once: 0 to 3 for Gc, then alternating groups of four for C and
      // G, ending with G[3][3] at 35. In the special case the NaN at index 28 becomes C[3][0].
      const std::vector<float> v = Plane(36, 1, seed, special == 1);
      TKimmelSamples s;
      for (int j = 0; j < 4; ++j) {
        s.Gc[j] = v[static_cast<std::size_t>(j)];
        for (int i = 0; i < 4; ++i) {
          // With special 2 all of C and G are equal, while Gc keeps its random values.
          s.C[i][j] = special == 2 ? 1000.0f : v[static_cast<std::size_t>(4 + 8 * i + j)];
          s.G[i][j] = special == 2 ? 1000.0f : v[static_cast<std::size_t>(8 + 8 * i + j)];
        }
      }
      for (bool fromValues : {false, true}) {
        float plain[4], avx2[4];
        KimmelEstimatesPlain(s, fromValues, plain);
        KimmelEstimatesAvx2(s, fromValues, avx2);
        ASSERT_EQ(std::memcmp(plain, avx2, sizeof plain), 0) << plain[0] << " vs " << avx2[0];
      }
    }
}

TEST_F(DemosaicTwins, WholePassesGiveTheSameBytesWithThePlainPathsForced) {
  for (const TDemosaicPattern &p : BayerPatterns())
    for (auto size : {std::pair{6, 6}, std::pair{13, 9}, std::pair{64, 20}, std::pair{67, 21}})
      for (TDemosaicAlgorithm a : {TDemosaicAlgorithm::Linear, TDemosaicAlgorithm::Vng, TDemosaicAlgorithm::Astro}) {
        // Two separate runs of the same scene, because the passes write their result into the
        // planes they are given.
        MosaicRun runs[2] = {MakeMosaic(p, size.first, size.second, BusyScene),
                             MakeMosaic(p, size.first, size.second, BusyScene)};
        for (int plain = 0; plain < 2; ++plain) {
          // Set before the job runs: the first run uses the vector paths and the second the plain
          // ones.
          ForcePlainPaths(plain == 1);
          TDemosaicJob job;
          job.Algorithm = a;
          job.Planes = runs[plain].Planes();
          job.Pattern = p;
          job.Noise = 0.7f;
          job.MinValue = 0;
          job.MaxValue = 9000;
          ASSERT_TRUE(RunDemosaicWorkers(job, 2));
        }
        ASSERT_EQ(FirstDifference(runs[0], runs[1]), "");
      }
}
