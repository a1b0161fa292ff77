// Pins of the demosaic passes, the red/blue magnification, the luminance plane and the
// colour-fringe removal: hashes of whole results taken from the code before their speed work,
// on 1, 2 and 8 workers of the row pool (and 1, 2 and 4 demosaic workers), with the vector
// paths on and with the plain paths forced. Inputs: odd sizes, the smallest images, every
// Bayer phase and a four-row pattern, no-data runs and single pixels, NaN samples.
#include "DemosaicTestSupport.h"
#include "colour/ColourCommands.h"
#include "colour/DemosaicDriver.h"
#include "colour/DemosaicPasses.h"
#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/RowParallel.h"
#include "measure/ColorConversion.h"
#include "support/noise_plane.h"
#include "support/plane_hash.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::test;
using quenlith::testing_support::ForEveryPath;
using quenlith::testing_support::HashNoise;
using quenlith::testing_support::PlaneHash;
using quenlith::testing_support::SlotPixelHash;
using quenlith::testing_support::TPinned;

namespace {

// Computes whole results from generated images and compares one 64-bit hash per case with a stored
// value. Each test hands ForEveryPath a callback that builds its input, runs the operation and
// returns the hash. The input has to be rebuilt inside the callback because the operations change
// mosaics or image slots in place, and a second call would otherwise start from the first one's
// result. The demosaic cases share RunPasses, while the other tests work on the global SlotImage
// slots. A change to an input formula, a size or a blank position changes the hashes just as a
// change in the tested code does.
class DemosaicPins : public quenlith::testing_support::PinnedOutputTest {
protected:
  // The override replaces the base fixture's SetUp, so that one has to be called explicitly.
  void SetUp() override {
    PinnedOutputTest::SetUp();
    DetectCpuFeatures();
    ApplyVectorOption(true);
  }
};

enum class Blanks { None, NoData, NaN };

// A mosaic of a busy scene with noise, with blank samples where asked.
MosaicRun PinMosaic(const TDemosaicPattern &p, int w, int h, Blanks blanks) {
  // Noise with a different third argument for each channel is added to the scene, so the channels
  // do not share one noise pattern.
  MosaicRun run = MakeMosaic(p, w, h, [](int x, int y) {
    const Rgb a = BusyScene(x, y);
    return Rgb{a.r + 0.3f * HashNoise(x, y, 1), a.g + 0.3f * HashNoise(x, y, 2), a.b + 0.3f * HashNoise(x, y, 3)};
  });
  if (blanks != Blanks::None) {
    const float blank = blanks == Blanks::NoData ? NoData : std::numeric_limits<float>::quiet_NaN();
    // Nine single blanks, wrapped into the image by the remainders: at 263 x 45 the first two are
    // (5, 3) and (42, 14).
    for (int i = 0; i < 9; ++i)
      run.M((i * 37 + 5) % w, (i * 11 + 3) % h) = blank;
    // A horizontal run of up to seven blanks on the middle row, cut off at the right edge. At
    // width 37 it covers columns 12 to 18.
    for (int x = w / 3; x < std::min(w, w / 3 + 7); ++x)
      run.M(x, h / 2) = blank;
    // The samples were changed after MakeMosaic had finished, so the run is reset before any pass
    // uses it.
    run.Reset();
  }
  return run;
}

// Multiplying by 31 between the planes makes their order count, so swapped red and blue planes
// give another hash. The unsigned product wraps on overflow by definition.
std::uint64_t RunHash(const MosaicRun &run) {
  std::uint64_t h = PlaneHash(run.r);
  h = h * 31u ^ PlaneHash(run.g);
  return h * 31u ^ PlaneHash(run.b);
}

struct PassCase {
  const char *name;
  TDemosaicAlgorithm algorithm;
  int w, h, phase; // phase 4: a four-row pattern of the generic kernel
  Blanks blanks;
  TPinned hash;
};

// The passes of one algorithm on demosaic workers min(pool workers, 4).
std::uint64_t RunPasses(const PassCase &c) {
  // Phases 0 to 3 index the Bayer patterns. Phase 4 must not reach that index and takes the
  // four-row pattern instead.
  const TDemosaicPattern p = c.phase < 4 ? BayerPatterns()[static_cast<std::size_t>(c.phase)]
                                         : Pattern({{0, 1}, {1, 2}, {1, 0}, {2, 1}});
  MosaicRun run = PinMosaic(p, c.w, c.h, c.blanks);
  TDemosaicJob job;
  job.Algorithm = c.algorithm;
  job.Planes = run.Planes();
  job.Pattern = p;
  job.Noise = 30.0f;
  job.MinValue = 0;
  job.MaxValue = 9000;
  // Declared outside the branch because the job keeps only a pointer to it, which must stay valid
  // until the workers are done.
  TLinearKernels kernels;
  if (c.phase == 4) {
    kernels = BuildLinearKernels(p);
    job.Kernels = &kernels;
    job.RMul = 1.25f;
    job.BMul = 0.75f;
  }
  // The work buffers hold one byte per row and one per pixel. The job gets bare pointers, so the
  // vectors must live until RunDemosaicWorkers returns.
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(c.h)), pixels(static_cast<std::size_t>(c.w) * c.h);
  job.Kimmel = {rows.data(), pixels.data()};
  // The demosaic workers follow the pool size but stop at 4, so a pool of 8 also runs with 4. The
  // hash must not depend on that number.
  EXPECT_TRUE(RunDemosaicWorkers(job, std::min(ParallelWorkerCount(), 4)));
  return RunHash(run);
}

} // namespace

TEST_F(DemosaicPins, LinearAndVngPassesArePinned) {
  using A = TDemosaicAlgorithm;
  // The smallest sizes leave a single pixel away from the border: one column and row in from the
  // edge at 3 x 3, two at 5 x 5.
  const PassCase cases[] = {
      {"linear 3 x 3", A::Linear, 3, 3, 0, Blanks::None, 0xe415bd56b94f1c3eull},
      {"linear 5 x 4", A::Linear, 5, 4, 1, Blanks::None, 0x6e0c287df4d5f0b6ull},
      {"linear 613 x 41", A::Linear, 613, 41, 2, Blanks::None, 0x2bc6c3d4f827a035ull},
      {"linear 37 x 29 phase 3, no-data", A::Linear, 37, 29, 3, Blanks::NoData, 0x9f2274ba1cbf3e7cull},
      {"linear 263 x 45 NaN", A::Linear, 263, 45, 0, Blanks::NaN, 0xd3d76c18cdc5512dull},
      {"linear 1031 x 9, rows past the streaming width", A::Linear, 1031, 9, 1, Blanks::NoData, 0x990140bb8032ed12ull},
      {"linear four-row pattern 61 x 23", A::Linear, 61, 23, 4, Blanks::None, 0x9b689b3ee24df01full},
      {"linear four-row pattern 61 x 23 no-data", A::Linear, 61, 23, 4, Blanks::NoData, 0x404b2fbba8bea093ull},
      {"vng 5 x 5", A::Vng, 5, 5, 0, Blanks::None, 0xe2aec537cb700748ull},
      {"vng 613 x 41", A::Vng, 613, 41, 1, Blanks::None, 0xda0e0201446d4ab7ull},
      {"vng 37 x 29 no-data", A::Vng, 37, 29, 2, Blanks::NoData, 0x256420478b5253b2ull},
      {"vng 263 x 45 NaN", A::Vng, 263, 45, 3, Blanks::NaN, 0x92352713c36fd789ull},
  };
  for (const PassCase &c : cases) {
    SCOPED_TRACE(c.name);
    ForEveryPath([&] { return RunPasses(c); }, c.hash);
  }
}

TEST_F(DemosaicPins, RedBlueMagnificationIsPinned) {
  struct Case {
    const char *name;
    int w, h;
    double ratio;
    Blanks blanks;
    TPinned hash;
  };
  const Case cases[] = {
      {"1 x 1", 1, 1, 1.002, Blanks::None, 0xc298c4b93ff485c2ull},
      {"7 x 5 smaller", 7, 5, 0.97, Blanks::None, 0x500b88dd93762590ull},
      {"301 x 77 larger", 301, 77, 1.002, Blanks::None, 0xe120798e06821335ull},
      {"130 x 97 larger, no-data", 130, 97, 1.01, Blanks::NoData, 0x3bc65e87107e8ddull},
      {"67 x 140 smaller, NaN", 67, 140, 0.995, Blanks::NaN, 0x90492f7cf1d7b4cull},
  };
  // ResampleMagnification is given no method, so bicubic is chosen here, before the first call, by
  // an object that lives to the end of the test.
  InterpolationMethodGuard method(MethodBicubic);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ForEveryPath(
        [&] {
          // The ramp over x % 7 climbs by 40 per column to 240 and then drops back to 0, which
          // gives the interpolation a sharp edge every seven columns.
          quenlith::testing_support::MakeImage(1, c.w, c.h, 3, [](int x, int y, int p) {
            return 1000.0f + 3.0f * HashNoise(x, y, p) + 40.0f * static_cast<float>(x % 7);
          });
          if (c.blanks != Blanks::None) {
            const float blank = c.blanks == Blanks::NoData ? NoData : std::numeric_limits<float>::quiet_NaN();
            // Only plane 1 gets blanks: every 37th value from index 3, and up to six at the start
            // of the middle row. Plane 3 is resampled without them.
            Plane &red = SlotImage[1].Planes[1];
            for (std::size_t i = 3; i < red.size(); i += 37)
              red[i] = blank;
            for (int x = 0; x < std::min(c.w, 6); ++x)
              red[static_cast<std::size_t>(c.h / 2) * static_cast<std::size_t>(c.w) + static_cast<std::size_t>(x)] =
                  blank;
          }
          // The two planes get inverse ratios, so each case covers both directions: at 1.01 plane
          // 1 is enlarged and plane 3 is shrunk by about 0.99. The case names describe plane 1.
          ResampleMagnification(1, 1, c.ratio);
          ResampleMagnification(1, 3, 1.0 / c.ratio);
          return SlotPixelHash(1);
        },
        c.hash);
  }
}

TEST_F(DemosaicPins, LuminancePlaneIsPinned) {
  struct Case {
    const char *name;
    int w, h;
    int model; // 0 RGB, 1 YUV
    Blanks blanks;
    TPinned hash;
  };
  // The no-data and the NaN case carry the same hash on purpose of the comparison: both kinds of
  // blank must lead to the same grey plane.
  const Case cases[] = {
      {"1 x 1", 1, 1, 0, Blanks::None, 0xf45b6065e1e2df0aull},
      {"131 x 17 RGB", 131, 17, 0, Blanks::None, 0x23462d5bafa9cbb8ull},
      {"131 x 17 YUV", 131, 17, 1, Blanks::None, 0x1874db0a19db393aull},
      {"45 x 33 RGB no-data", 45, 33, 0, Blanks::NoData, 0x8e92edb44b44645dull},
      {"45 x 33 RGB NaN", 45, 33, 0, Blanks::NaN, 0x8e92edb44b44645dull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ForEveryPath(
        [&] {
          quenlith::testing_support::MakeImage(1, c.w, c.h, 3, [&](int x, int y, int p) {
            const float v = 20.0f * HashNoise(x, y, p) - 500.0f;
            // Adding p shifts the pattern from plane to plane, so a pixel has at most one blank
            // channel. At x = 1, y = 1 the sum is 10 + p, which is blank for p = 1 only.
            if (c.blanks != Blanks::None && (x * 7 + y * 3 + p) % 11 == 0)
              return c.blanks == Blanks::NoData ? NoData : std::numeric_limits<float>::quiet_NaN();
            return c.model == 1 && p > 1 ? v / 40.0f : v;
          });
          // Set after MakeImage and before GrayPlaneOf, which gets only the slot number and the
          // flag. The range -500 to 19500 matches noise values from 0 to 1000 in the formula
          // above.
          SlotImage[1].ColorModel = c.model;
          SlotImage[1].MinValue = -500.0f;
          SlotImage[1].MaxValue = 19500.0f;
          Plane grey;
          EXPECT_TRUE(GrayPlaneOf(1, true, grey));
          return PlaneHash(grey);
        },
        c.hash);
  }
}

TEST_F(DemosaicPins, ColourFringeRemovalIsPinned) {
  struct Case {
    const char *name;
    int w, h;
    int x0, x1, y0, y1;
    Blanks blanks;
    TPinned hash;
  };
  // The rectangle's bounds are inclusive: the whole width of 97 is 0 to 96, and a single pixel is
  // 0 to 0.
  const Case cases[] = {
      {"1 x 1", 1, 1, 0, 0, 0, 0, Blanks::None, 0xbce93c2326309e6eull},
      {"6 x 5", 6, 5, 0, 5, 0, 4, Blanks::None, 0x48731e7940fae536ull},
      {"97 x 43 whole", 97, 43, 0, 96, 0, 42, Blanks::None, 0xa58ae7c7372df462ull},
      {"97 x 43 inner rectangle", 97, 43, 3, 90, 1, 40, Blanks::None, 0x67af6255b7ea007bull},
      {"71 x 33 no-data", 71, 33, 0, 70, 0, 32, Blanks::NoData, 0xd1c0cf77cc13a85dull},
      {"71 x 33 NaN", 71, 33, 0, 70, 0, 32, Blanks::NaN, 0xf98735f93d3e450dull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ForEveryPath(
        [&] {
          const auto value = [&](int x, int y, int p) {
            if (c.blanks != Blanks::None && (x * 5 + y * 3 + p) % 13 == 0)
              return c.blanks == Blanks::NoData ? NoData : std::numeric_limits<float>::quiet_NaN();
            // Columns 4, 13, 22 and so on are raised by 900 in all planes but p = 2, which makes
            // one-column lines with a colour of their own for the removal to work on.
            return 2000.0f + 2.0f * HashNoise(x, y, p) + (x % 9 == 4 && p != 2 ? 900.0f : 0.0f);
          };
          quenlith::testing_support::MakeImage(1, c.w, c.h, 3, value);
          // Slot 2 starts with the same pixels as slot 1 and is the one hashed. With the inner
          // rectangle the hash therefore also covers the pixels outside it, and a stray write
          // there would change it.
          quenlith::testing_support::MakeImage(2, c.w, c.h, 3, value);
          RemoveColorFringes(1, 2, c.x0, c.x1, c.y0, c.y1, FringeLimit);
          return SlotPixelHash(2);
        },
        c.hash);
  }
}
