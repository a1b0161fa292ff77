// The speckle engine: offset vectors, the memory estimate, the "Fparam3" fields, the
// accumulation kernels against a double-precision sum, runs over lists, series and videos
// (bounds, aborts, bad frames, the thread variants giving the same bits) and the
// reconstruction's limits and transfer table.
#include "frequency/Speckle.h"
#include "frequency/SpeckleReconstruct.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/StopFlags.h"
#include "formats/Fits.h"
#include "frequency/FFT.h"

#include <gtest/gtest.h>

#include "support/slot_images.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <set>
#include <utility>

using namespace quenlith;
using testing_support::Bytes;
using testing_support::MakeImage;

namespace {

// Copies the offset vectors into pairs so that tests can compare and count them. The engine's
// vector arrays are 1-based, so the loop runs from 1 to VectorCount inclusive and leaves index 0
// out.
std::vector<std::pair<int, int>> Vectors(const SpeckleState &s) {
  std::vector<std::pair<int, int>> v;
  for (int i = 1; i <= s.VectorCount; ++i)
    v.emplace_back(s.VectorX[static_cast<std::size_t>(i)], s.VectorY[static_cast<std::size_t>(i)]);
  return v;
}

// ---- Offset vectors ----

TEST(SpeckleVectors, SmallHalfAxesGiveTheBasicAndShortVectors) {
  SpeckleState s;
  s.FrameWidth = 64;
  // At 1.3 the ellipse holds (1,0), (0,1) and (0,-1). (1,1) lies outside, since 1/1.69 + 1/1.69 is
  // about 1.18, and enters the list as a short vector instead.
  s.HalfAxisX = s.HalfAxisY = 1.3f;
  BuildOffsetVectors(s);
  EXPECT_EQ(s.EllipseVectorCount, 3);
  // The comparison is ordered: the ellipse vectors come first, so EllipseVectorCount marks a
  // prefix of the list, and the short vectors follow.
  const std::vector<std::pair<int, int>> expected = {{1, 0}, {0, 1}, {0, -1}, {2, 0}, {0, 2}, {0, -2}, {1, 1}, {1, -1}};
  EXPECT_EQ(Vectors(s), expected);
}

// The half-axes are set but FrameWidth keeps its default, so the builder has no frame to work on
// and must leave the list empty.
TEST(SpeckleVectors, NothingWithoutAFrame) {
  SpeckleState s;
  s.HalfAxisX = s.HalfAxisY = 5;
  BuildOffsetVectors(s);
  EXPECT_EQ(s.VectorCount, 0);
}

// Half-axes over a range: never more than 250, no vector twice, every vector inside the
// (original) ellipse or one of the short ones, mirrors present, x >= 0.
TEST(SpeckleVectors, CapAndShapeOverATableOfHalfAxes) {
  const std::vector<std::pair<float, float>> axes = {{1, 1},   {2.5f, 2.5f}, {4, 3},   {8, 8},
                                                     {12, 11}, {20, 5},      {40, 40}, {120, 90}};
  for (const auto &[a, b] : axes) {
    SpeckleState s;
    s.FrameWidth = 100;
    s.HalfAxisX = a;
    s.HalfAxisY = b;
    BuildOffsetVectors(s);
    SCOPED_TRACE(testing::Message() << a << " x " << b);
    EXPECT_LE(s.VectorCount, OffsetVectorLimit);
    EXPECT_GE(s.EllipseVectorCount, 3);
    const auto v = Vectors(s);
    // A set drops duplicates, so equal sizes prove that no vector occurs twice. The same set then
    // answers the lookups for mirrored and short vectors.
    const std::set<std::pair<int, int>> unique(v.begin(), v.end());
    EXPECT_EQ(unique.size(), v.size());
    for (const auto &[x, y] : v) {
      EXPECT_GE(x, 0);
      EXPECT_TRUE(unique.count({x, -y})) << x << "," << y;
      // The spaced lattice rounds its points: one pixel of slack.
      const double ax = std::max(std::abs(x) - 1, 0), ay = std::max(std::abs(y) - 1, 0);
      // Ellipse equation on the coordinates reduced by one pixel; a value up to 1 is inside. For
      // half-axes 4 x 3 the vector (4,1) gives ax = 3, ay = 0 and e = 0.5625.
      const double e = (ax / a) * (ax / a) + (ay / b) * (ay / b);
      const bool shortOne = std::abs(x) + std::abs(y) <= 2;
      EXPECT_TRUE(shortOne || e <= 1.0 + 1e-6) << x << "," << y;
    }
    for (auto shortVector : {std::pair{2, 0}, {0, 2}, {1, 1}})
      EXPECT_TRUE(unique.count(shortVector));
    // Of the table's entries, 40 x 40 and 120 x 90 pass this test; 12 x 11 gives about 220 and
    // stays below. For the large ellipses the cap must not leave a sparse list, hence more than
    // 200 vectors.
    if (1.665 * a * b > 245) {
      EXPECT_GT(s.VectorCount, 200) << "the spaced lattice is filled in";
    }
  }
}

// ---- Memory estimate ----

TEST(SpeckleEstimate, TableOfCropsAndChannels) {
  struct Case {
    int w, h, turbulence, channel;
    int tcCount;
    std::int64_t needed;
    bool enabled;
  };
  // 64 x 64, "Luftunruhe" 50: 8 vectors, (65 * 65 * 9) div 262144 = 0.
  // 1024 x 1024, 10: 1025^2 * (n + 1) div 262144 * 3.
  const std::vector<Case> cases = {{64, 64, 50, ChannelRGB, 3, 0, true}, {64, 64, 1, ChannelGrey, -1, -1, true}};
  for (const Case &c : cases) {
    SpeckleState s;
    s.FrameWidth = c.w;
    s.FrameHeight = c.h;
    // The last argument is the free memory in bytes: 8 << 30 bytes must be reported as 8192 MB.
    const TSpeckleEstimate e = UpdateMemoryEstimate(s, {}, c.channel, c.turbulence, std::uint64_t{8} << 30);
    EXPECT_TRUE(e.Done);
    EXPECT_EQ(e.FreeMB, 8192);
    if (c.tcCount >= 0) {
      EXPECT_EQ(e.TcCount, c.tcCount);
    }
    if (c.needed >= 0) {
      EXPECT_EQ(e.NeededMB, c.needed);
    }
    EXPECT_EQ(e.RegisterEnabled, c.enabled);
    // An estimate raises the global abort flag, which stops a run in progress. The flag outlives
    // the test, so it is cleared after the loop.
    EXPECT_TRUE(AbortRequested);
  }
  AbortRequested = false;
}

// With 240 vectors, 8001 * 8001 * 241 is about 15.4 thousand million, beyond 32 bits, so the
// product has to be formed in 64 bits before it is divided.
TEST(SpeckleEstimate, LargeCropNeedsSixtyFourBits) {
  SpeckleState s;
  s.FrameWidth = 8000;
  s.FrameHeight = 8000;
  const TSpeckleEstimate e = UpdateMemoryEstimate(s, {}, ChannelRGB, 10, std::uint64_t{16} << 30);
  ASSERT_GE(s.VectorCount, 240);
  ASSERT_LE(s.VectorCount, OffsetVectorLimit);
  const std::int64_t nx = NextFftSize(8000, true);
  // The order of operations matters: the division truncates to whole MB for one channel and the
  // result is then multiplied by 3. Multiplying first could give a slightly larger figure.
  EXPECT_EQ(e.NeededMB, (nx + 1) * (nx + 1) * (s.VectorCount + 1) / 262144 * 3);
  // Over 100000 MB against 16384 MB free: the register must be disabled and the figure shown in
  // red.
  EXPECT_GT(e.NeededMB, 100000);
  EXPECT_FALSE(e.RegisterEnabled);
  EXPECT_TRUE(e.NeededRed);
  AbortRequested = false;
}

// Without a frame the estimate reports that it was not done. With a crop, the crop's size replaces
// the 500 x 400 frame in the calculation.
TEST(SpeckleEstimate, CropFrameAndNoInput) {
  SpeckleState s;
  EXPECT_FALSE(UpdateMemoryEstimate(s, {}, 0, 50, 1 << 30).Done);
  s.FrameWidth = 500;
  s.FrameHeight = 400;
  s.UsedMB = 5;
  TSpeckleCrop crop{true, 10, 10, 63, 63}; // the frame's width + 1 gives 64
  const TSpeckleEstimate e = UpdateMemoryEstimate(s, crop, ChannelGrey, 50, 1 << 30);
  // The half-axis is the transform size plus one, divided by the turbulence value: (64 + 1) / 50 =
  // 1.3.
  EXPECT_FLOAT_EQ(s.HalfAxisX, 65.0f / 50);
  EXPECT_EQ(e.UsedMB, 5);
  // Memory already held is subtracted from the need. Eight vectors on 65 x 65 come to 0 MB, less
  // the 5 MB in use gives -5, so a negative result is valid.
  EXPECT_EQ(e.NeededMB, -5);
  AbortRequested = false;
}

// ---- "Fparam3" ----

TEST(SpeckleSettings, DefaultsWriteTheDefaultString) {
  // A string shorter than the 13 characters of the fields is replaced as a whole; nothing of the
  // old text remains.
  std::string text = "short";
  WriteSpeckleSettings(text, TSpeckleFieldTexts{});
  EXPECT_EQ(text, "0A3210451102"
                  "0");
  std::string full(Fparam3Default);
  WriteSpeckleSettings(full, TSpeckleFieldTexts{});
  EXPECT_EQ(full, Fparam3Default) << "the characters after 13 stay";
}

// Writes the field texts into the settings string and reads them back, so that out shows what
// survives rounding, clamping and the fixed field widths.
TEST(SpeckleSettings, RoundTripAndRounding) {
  struct Case {
    TSpeckleFieldTexts in;
    TSpeckleFieldTexts out;
  };
  const std::vector<Case> cases = {
      {{"255", "2", "9", "12.3", "15.9", "254.9"}, {"255", "2", "9", "12.3", "15.9", "254.9"}},
      // Tenths round first and carry; clamped afterwards.
      {{"10", "50", "1", "4.96", "0.99", "2,05"}, {"10", "50", "1", "5.0", "1.0", "2.0"}},
      {{"300", "-4", "12", "-1", "99", "1e9"}, {"255", "0", "9", "0.0", "15.9", "255.9"}},
      {{"abc", "", "x", "y", "z", "nan"}, {"0", "0", "0", "0.0", "0.0", "0.0"}},
  };
  for (const Case &c : cases) {
    std::string text(Fparam3Default);
    WriteSpeckleSettings(text, c.in);
    ASSERT_EQ(text.size(), Fparam3Default.size());
    // The fields take up the first 13 characters; what follows belongs to other settings and must
    // pass through unchanged.
    EXPECT_EQ(text.substr(13), Fparam3Default.substr(13));
    TSpeckleFieldTexts back;
    ReadSpeckleSettings(text, back);
    EXPECT_EQ(back.Border, c.out.Border);
    EXPECT_EQ(back.Turbulence, c.out.Turbulence);
    EXPECT_EQ(back.MaxSteps, c.out.MaxSteps);
    EXPECT_EQ(back.MaxRadius, c.out.MaxRadius);
    EXPECT_EQ(back.MaxResolution, c.out.MaxResolution);
    EXPECT_EQ(back.DR0, c.out.DR0);
  }
}

TEST(SpeckleSettings, ShortAndDamagedStrings) {
  TSpeckleFieldTexts f;
  // The fields have fixed widths: 1F is 31, 0A is 10, then 2 alone, then 07 and the tenth 7 for
  // 7.7. The last two keep the defaults that f was constructed with.
  ReadSpeckleSettings("1F0A2077FFFF", f); // 12 characters: the first four fields only
  EXPECT_EQ(f.Border, "31");
  EXPECT_EQ(f.Turbulence, "10");
  EXPECT_EQ(f.MaxSteps, "2");
  EXPECT_EQ(f.MaxRadius, "7.7");
  EXPECT_EQ(f.MaxResolution, "1.1");
  EXPECT_EQ(f.DR0, "2.0");

  TSpeckleFieldTexts g;
  // Fields are judged one by one: the pair 0A is still readable and gives 10, while the unreadable
  // neighbours keep their defaults.
  ReadSpeckleSettings("Z10AxG5.;-?!#", g); // every field damaged
  const TSpeckleFieldTexts defaults;
  EXPECT_EQ(g.Border, defaults.Border);
  EXPECT_EQ(g.Turbulence, "10");
  EXPECT_EQ(g.MaxSteps, defaults.MaxSteps);
  EXPECT_EQ(g.MaxRadius, defaults.MaxRadius);
  EXPECT_EQ(g.MaxResolution, defaults.MaxResolution);
  EXPECT_EQ(g.DR0, defaults.DR0);

  TSpeckleFieldTexts h;
  ReadSpeckleSettings("0A32", h); // too short: nothing
  EXPECT_EQ(h.Turbulence, "50");
}

// ---- Kernels ----

std::vector<float> RandomSpectrum(int W, int H, unsigned seed) {
  // The generator is seeded by the caller, so a failing width can be repeated with the same
  // samples.
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(static_cast<std::size_t>(W) * static_cast<std::size_t>(H));
  for (float &x : v)
    x = n(rng);
  return v;
}

TEST(SpeckleKernels, VectorSumMatchesDoubleReferenceAndPackedEqualsPlain) {
  // The half rows are 3, 9, 17 and 18 long. None is a multiple of 4 or 8, so a packed loop of such
  // a width has leftover columns to handle.
  for (const int W : {6, 18, 34, 35 + 1}) {
    const int H = 12, halfW = W / 2;
    const auto spec = RandomSpectrum(W, H, static_cast<unsigned>(W));
    // The offsets include both signs of dy and the largest dx that still leaves one column. At W =
    // 6 the half row is 3, so dx = 3 leaves no partner at all and the accumulator must stay as it
    // was.
    for (const auto &[dx, dy, kt] : std::vector<std::tuple<int, int, bool>>{
             {1, 0, true}, {0, 1, false}, {0, -1, false}, {2, -3, true}, {halfW - 1, 5, false}, {3, -5, false}}) {
      // The weight is 1 in KT mode and 0.6 - 0.8i otherwise. Both have magnitude 1, but the second
      // mixes real and imaginary parts and so exposes a wrong sign in the complex product.
      const float wr = kt ? 1.0f : 0.6f, wi = kt ? 0.0f : -0.8f;
      // Starting from 0.25 rather than 0 shows that the kernel adds to the accumulator and does
      // not overwrite it.
      std::vector<float> plain(spec.size(), 0.25f), packed = plain;
      AccumulateVector(spec.data(), plain.data(), W, H, dx, dy, wr, wi, kt, false);
      AccumulateVector(spec.data(), packed.data(), W, H, dx, dy, wr, wi, kt, true);
      // Exact equality, not a tolerance: the packed and plain kernels must agree to the bit, or
      // results would depend on the CPU.
      EXPECT_EQ(plain, packed) << W << " " << dx << "," << dy;
      for (int r = 0; r < H; ++r)
        for (int c = 0; c < halfW; ++c) {
          std::complex<double> expect(0.25, 0.25);
          // A product counts only if the shifted sample lies in the spectrum; there is no
          // wrap-around. dx is never negative here, so the column needs just the upper check.
          if (r + dy >= 0 && r + dy < H && c + dx < halfW) {
            const auto at = [&](int rr, int cc) {
              // A row stores its real parts in the first half and its imaginary parts in the
              // second, so the partner of column cc is at cc + halfW.
              return std::complex<double>(spec[static_cast<std::size_t>(rr * W + cc)],
                                          spec[static_cast<std::size_t>(rr * W + cc + halfW)]);
            };
            expect += at(r, c) * std::conj(at(r + dy, c + dx)) * std::complex<double>(wr, wi);
          }
          const std::size_t i = static_cast<std::size_t>(r * W + c);
          EXPECT_NEAR(plain[i], expect.real(), 1e-4);
          EXPECT_NEAR(plain[i + static_cast<std::size_t>(halfW)], expect.imag(), 1e-4);
        }
    }
  }
}

// ---- Runs ----

class SpeckleRun : public testing_support::FileTest {
protected:
  // Fixture for whole runs: the helpers write FITS frames into the test's folder, prepare the
  // state and collect results. Image slots, the abort flag and the thread settings are global, so
  // set-up and tear-down bring them to known values.
  SpeckleRun() : FileTest("quenlith_speckle_") {}
  void SetUp() override {
    FileTest::SetUp();
    DetectCpuFeatures();
    ApplyVectorOption(true);
    FitsExtension = ".fit";
    AbortRequested = false;
  }
  // Undoes what the thread layout test changes. Left set, these process-wide switches would make
  // later tests run on other threads or kernels.
  void TearDown() override {
    UseMultiCore = false;
    SetParallelWorkerCount(0);
    ForcePlainPaths(false);
    AbortRequested = false;
    FileTest::TearDown();
  }

  // Frame k: a speckle-like random pattern (grey or colour) of w x h.
  std::string WriteFrame(const std::string &name, int w, int h, int planes, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1000.0f);
    // The noise is drawn from one generator in the order in which MakeImage asks for samples, so
    // content depends on seed and order. The ramps make position and plane matter too.
    MakeImage(1, w, h, planes, [&](int x, int y, int p) { return u(rng) + 50.0f * x + 20.0f * y + 10.0f * p; });
    const std::string path = (dir / name).string();
    EXPECT_TRUE(SaveFits(1, -32, path, false, false));
    // Slot 1 is just a workbench for writing the file. It is freed so that UsedSlots later counts
    // what the run itself left behind.
    FreeSlot(1);
    return path;
  }
  std::vector<std::string> WriteList(int count, int w, int h, int planes = 1) {
    std::vector<std::string> files;
    for (int k = 0; k < count; ++k) {
      char name[32];
      // Names are numbered from 1 with four digits, which lets the series test start from a file
      // name and count upwards. Each frame has its own seed, so no two share their noise.
      std::snprintf(name, sizeof name, "frame %04d.fit", k + 1);
      files.push_back(WriteFrame(name, w, h, planes, 100u + static_cast<unsigned>(k)));
    }
    return files;
  }
  static void Prepare(SpeckleState &s, int w, int h, int turbulence, int channel = ChannelGrey) {
    s.FrameWidth = w;
    s.FrameHeight = h;
    // The estimate also builds the offset vectors that the run needs. It raises AbortRequested as
    // a side effect, so the flag is cleared before a run starts.
    UpdateMemoryEstimate(s, {}, channel, turbulence, std::uint64_t{1} << 32);
    AbortRequested = false;
  }
  static TSpeckleRunParams ListParams(const std::vector<std::string> &files, bool kt, int channel = ChannelGrey) {
    TSpeckleRunParams p;
    p.Input.Files = files;
    p.KTMode = kt;
    p.ChannelChoice = channel;
    return p;
  }
  // Every accumulator and sum of a finished run.
  static std::vector<float> Snapshot(const SpeckleState &s) {
    std::vector<float> all;
    for (int p = 1; p <= s.AccumulatedPlanes; ++p) {
      for (int v = 1; v <= s.VectorCount; ++v) {
        const auto &a = s.VectorSpectra[static_cast<std::size_t>(v)][static_cast<std::size_t>(p)];
        all.insert(all.end(), a.begin(), a.end());
      }
      for (int v = 1; v <= 3; ++v) {
        all.push_back(static_cast<float>(s.VectorSumRe[static_cast<std::size_t>(p)][static_cast<std::size_t>(v)]));
        all.push_back(static_cast<float>(s.VectorSumIm[static_cast<std::size_t>(p)][static_cast<std::size_t>(v)]));
      }
      all.push_back(static_cast<float>(s.DcNorm[static_cast<std::size_t>(p)]));
    }
    return all;
  }
  int UsedSlots() const {
    int n = 0;
    for (int i = 1; i <= SlotLimit; ++i)
      n += SlotUsed[static_cast<std::size_t>(i)] ? 1 : 0;
    return n;
  }
};

TEST_F(SpeckleRun, OneEntryListDoesNothing) {
  SpeckleState s;
  Prepare(s, 32, 32, 8);
  // A single frame is no series: the run returns 0 and leaves neither spectra nor a result slot.
  EXPECT_EQ(RunSpeckleAccumulation(s, ListParams(WriteList(1, 32, 32), true)), 0);
  EXPECT_FALSE(s.SpectraReady);
  EXPECT_EQ(s.ResultSpectrumSlot, -1);
}

TEST_F(SpeckleRun, KtSumsGrowByOnePerFrameAndTcSumsHoldRawSamples) {
  const auto files = WriteList(4, 40, 30);
  for (const bool kt : {true, false}) {
    SpeckleState s;
    Prepare(s, 40, 30, 8);
    ASSERT_EQ(RunSpeckleAccumulation(s, ListParams(files, kt)), 4);
    EXPECT_TRUE(s.SpectraReady);
    EXPECT_EQ(s.AccumulatedPlanes, 1);
    // The norm is taken from one frame and then kept, so its count is 1 after four frames.
    EXPECT_EQ(s.DcNormCount[1], 1);
    EXPECT_GT(s.DcNorm[1], 0);
    for (int v = 1; v <= 3; ++v) {
      if (kt) {
        // In KT mode each frame adds exactly 1 + 0i to these sums, so four frames give 4.0 without
        // any rounding error.
        EXPECT_EQ(s.VectorSumRe[1][static_cast<std::size_t>(v)], 4.0);
        EXPECT_EQ(s.VectorSumIm[1][static_cast<std::size_t>(v)], 0.0);
      } else {
        // Raw samples: far from the sum of unit phasors.
        EXPECT_GT(
            std::hypot(s.VectorSumRe[1][static_cast<std::size_t>(v)], s.VectorSumIm[1][static_cast<std::size_t>(v)]),
            4.5);
      }
    }
    EXPECT_EQ(s.SeriesFolder, dir.string());
    EXPECT_EQ(UsedSlots(), 1) << "only the result spectrum stays";
    // The result spectrum sits in a global slot that outlives s. Without this call the second pass
    // would find two slots in use.
    FreeSpeckleData(s);
  }
}

// One writer per accumulator and frames in order: the same bits on every thread layout and
// with the packed or the plain kernel.
TEST_F(SpeckleRun, SameBitsOnEveryThreadLayout) {
  // About 250 vectors on 96 x 88: just enough products per frame for the pool.
  const auto files = WriteList(3, 96, 88, 3);
  std::vector<float> reference;
  struct Layout {
    bool multi;
    int workers;
    bool plain;
    bool kt;
  };
  for (const bool kt : {false, true}) {
    // KT and TC runs give different numbers, so each mode needs its own reference.
    reference.clear();
    for (const Layout &l : std::vector<Layout>{{false, 1, false, kt},
                                               {true, 1, false, kt},
                                               {true, 2, false, kt},
                                               {true, 4, false, kt},
                                               {false, 1, true, kt}}) {
      UseMultiCore = l.multi;
      SetParallelWorkerCount(l.workers);
      ForcePlainPaths(l.plain);
      SpeckleState s;
      Prepare(s, 96, 88, 4, ChannelRGB);
      ASSERT_GE(s.VectorCount, 240);
      // Checks the premise of the test: a 96 wide spectrum has rows of 98 floats, hence 49 * 88 =
      // 4312 complex products per vector. At least 244 vectors are needed to reach 2^20.
      ASSERT_GE(std::int64_t{s.VectorCount} * 98 * 88 / 2, std::int64_t{1} << 20);
      ASSERT_EQ(RunSpeckleAccumulation(s, ListParams(files, l.kt, ChannelRGB)), 3);
      EXPECT_EQ(s.AccumulatedPlanes, 3);
      if (l.multi && l.workers <= 2) {
        EXPECT_GT(s.WorkerStarts, 0);
      }
      // The first layout, one thread with the packed kernel, becomes the reference; the others
      // must match it bit for bit.
      const auto snap = Snapshot(s);
      if (reference.empty())
        reference = snap;
      else
        EXPECT_TRUE(snap == reference) << "multi " << l.multi << " workers " << l.workers << " plain " << l.plain;
      FreeSpeckleData(s);
    }
  }
}

TEST_F(SpeckleRun, FiveVectorsStartNoThread) {
  const auto files = WriteList(3, 12, 12);
  UseMultiCore = true;
  SetParallelWorkerCount(1);
  SpeckleState s;
  Prepare(s, 12, 12, 50);
  // 12 x 12 gives 8 vectors, of which (0, +-2)... stay; cut the list to five.
  s.VectorCount = 5;
  // The ellipse count must stay within the shortened list. The first three vectors are the
  // ellipse's, so cutting at five leaves them intact.
  s.EllipseVectorCount = 3;
  ASSERT_EQ(RunSpeckleAccumulation(s, ListParams(files, true)), 3);
  EXPECT_EQ(s.WorkerStarts, 0);
}

TEST_F(SpeckleRun, SeriesBoundsAndStep) {
  WriteList(10, 20, 20);
  struct Case {
    int from, to, step;
    int counted;
  };
  // The start comes from the number in the file name. From 1 to 7 in steps of 2 reads 1, 3, 5 and
  // 7; an end of 9999 stops where the files do, so a step of 4 counts 1, 5 and 9.
  for (const Case &c : std::vector<Case>{{1, 9999, 1, 10}, {1, 7, 2, 4}, {3, 5, 1, 3}, {1, 9999, 4, 3}}) {
    SpeckleState s;
    Prepare(s, 20, 20, 8);
    TSpeckleRunParams p;
    p.Input.Mode = TSpeckleInputMode::Series;
    char name[32];
    std::snprintf(name, sizeof name, "frame %04d.fit", c.from);
    p.Input.FirstFile = (dir / name).string();
    p.Input.ToFrame = c.to;
    p.Input.Step = c.step;
    EXPECT_EQ(RunSpeckleAccumulation(s, p), c.counted) << c.from << ".." << c.to << " step " << c.step;
  }
}

TEST_F(SpeckleRun, VideoBoundsAndFailedRead) {
  Raster picture;
  picture.Allocate(24, 20, RasterFormat::Indexed8);
  for (int i = 0; i < 256; ++i)
    picture.Palette[static_cast<std::size_t>(i)] = PaletteEntry(i, i, i);
  struct Case {
    int from, to, step, failAt;
    int counted;
    std::vector<int> read;
  };
  // Frame bounds are 1-based while the reader receives 0-based indices: 2 to 6 in steps of 2 asks
  // for 1, 3 and 5. A failed read ends the run, so index 3 is requested but not counted.
  for (const Case &c : std::vector<Case>{
           {1, 6, 1, -1, 6, {0, 1, 2, 3, 4, 5}}, {2, 6, 2, -1, 3, {1, 3, 5}}, {1, 100, 1, 3, 3, {0, 1, 2, 3}}}) {
    SpeckleState s;
    Prepare(s, 24, 20, 8);
    TSpeckleRunParams p;
    p.Input.Mode = TSpeckleInputMode::Video;
    p.Input.FirstFile = (dir / "clip.avi").string();
    p.Input.FromFrame = c.from;
    p.Input.ToFrame = c.to;
    p.Input.Step = c.step;
    std::vector<int> read;
    // The callback hands out a pointer to a raster owned by the test, which must outlive the call.
    // The index goes into the pixel values, so successive frames differ.
    p.Input.ReadVideoFrame = [&](int index, const Raster *&pic) {
      read.push_back(index);
      if (index == c.failAt)
        return false;
      for (int y = 0; y < picture.Height; ++y)
        for (int x = 0; x < picture.Width; ++x)
          picture.Row(y)[x] = static_cast<std::uint8_t>((x * 7 + y * 3 + index * 11) & 255);
      pic = &picture;
      return true;
    };
    EXPECT_EQ(RunSpeckleAccumulation(s, p), c.counted);
    EXPECT_EQ(read, c.read);
    // The folder is taken from the video's path; the file itself is not created here, since the
    // frames come from the callback.
    EXPECT_EQ(s.SeriesFolder, dir.string());
  }
}

TEST_F(SpeckleRun, UnreadableFramesAreSkipped) {
  auto files = WriteList(3, 20, 20);
  WriteFile(dir / "broken.fit", Bytes(100, 'x'));
  // The broken file stands second and the missing one last, so a bad frame is met both in mid-run
  // and at the end. Unlike a failed video read, it is skipped and the run goes on.
  files.insert(files.begin() + 1, (dir / "broken.fit").string());
  files.push_back((dir / "missing.fit").string());
  SpeckleState s;
  Prepare(s, 20, 20, 8);
  EXPECT_EQ(RunSpeckleAccumulation(s, ListParams(files, true)), 3);
  EXPECT_EQ(UsedSlots(), 1);
}

TEST_F(SpeckleRun, AbortAfterTheFrameInProgress) {
  const auto files = WriteList(6, 20, 20);
  SpeckleState s;
  Prepare(s, 20, 20, 8);
  TSpeckleRunParams p = ListParams(files, true);
  // The flag goes up while the first frame is shown. That frame is still counted, and the sums so
  // far remain usable.
  p.ShowFrame = [](int) { AbortRequested = true; };
  EXPECT_EQ(RunSpeckleAccumulation(s, p), 1);
  EXPECT_TRUE(s.SpectraReady);
}

// A new estimate during the run (the window pumps messages) stops it and rebuilds the
// vectors; the reconstruction still sees the vectors the accumulators were made with.
TEST_F(SpeckleRun, EstimateDuringTheRunKeepsTheRunsVectors) {
  const auto files = WriteList(4, 30, 30);
  SpeckleState s;
  Prepare(s, 30, 30, 8);
  TSpeckleRunParams p = ListParams(files, true);
  int shown = 0;
  p.ShowFrame = [&](int) {
    if (++shown == 2)
      UpdateMemoryEstimate(s, {}, ChannelGrey, 50, std::uint64_t{1} << 32);
  };
  const auto before = Vectors(s);
  EXPECT_EQ(RunSpeckleAccumulation(s, p), 2);
  EXPECT_GT(before.size(), 8u);
  // The run must put its own vectors back at the end; otherwise the accumulators and the vector
  // list would no longer match and the reconstruction would refuse them.
  EXPECT_EQ(s.VectorCount, static_cast<int>(before.size()));
  TSpeckleReconstructParams rp;
  rp.MaxSteps = 1;
  EXPECT_TRUE(ReconstructSpeckleImage(s, true, rp).Ran);
}

// Later frames smaller than the crop get no-data borders; a crop beyond the first frame is
// clamped to it.
TEST_F(SpeckleRun, CropBeyondTheFrame) {
  std::vector<std::string> files = {WriteFrame("a1.fit", 40, 40, 1, 1), WriteFrame("a2.fit", 20, 20, 1, 2),
                                    WriteFrame("a3.fit", 40, 40, 1, 3)};
  SpeckleState s;
  Prepare(s, 40, 40, 8);
  TSpeckleRunParams p = ListParams(files, false);
  // Clamped to the 40 x 40 frame, the crop spans 10 to 39 and 12 to 39, which is 30 x 28. The 20 x
  // 20 second frame covers just a corner of it.
  p.Crop = {true, 10, 12, 100, 100};
  const TCropRect r = SpeckleCropRect(s, p.Crop);
  EXPECT_EQ(r.X0, 10);
  EXPECT_EQ(r.Y1, 39);
  EXPECT_EQ(RunSpeckleAccumulation(s, p), 3);
  const FIT &spec = SlotImage[static_cast<std::size_t>(s.ResultSpectrumSlot)];
  EXPECT_EQ(spec.PrePadWidth, 30);
  EXPECT_EQ(spec.PrePadHeight, 28);
  // The uncovered border of the small frame must not carry NaN or infinity into the sums, where it
  // would spoil the values for good.
  for (int v = 1; v <= s.VectorCount; ++v)
    for (const float x : s.VectorSpectra[static_cast<std::size_t>(v)][1])
      ASSERT_TRUE(std::isfinite(x));
}

// A flat first frame has no power at the lowest frequencies: the norm waits for the next.
TEST_F(SpeckleRun, FlatFirstFrameLeavesTheNormUnset) {
  MakeImage(1, 24, 24, 1, [](int, int, int) { return 100.0f; });
  const std::string flat = (dir / "flat.fit").string();
  ASSERT_TRUE(SaveFits(1, -32, flat, false, false));
  FreeSlot(1);
  std::vector<std::string> files = {flat, WriteFrame("b.fit", 24, 24, 1, 7), WriteFrame("c.fit", 24, 24, 1, 8)};
  SpeckleState s;
  Prepare(s, 24, 24, 8);
  ASSERT_EQ(RunSpeckleAccumulation(s, ListParams(files, true)), 3);
  // The count is 1, not 3: one later frame supplies the norm and the remaining one does not change
  // it.
  EXPECT_EQ(s.DcNormCount[1], 1);
  EXPECT_TRUE(std::isfinite(s.DcNorm[1]));
  TSpeckleReconstructParams rp;
  rp.MaxSteps = 1;
  ASSERT_TRUE(ReconstructSpeckleImage(s, true, rp).Ran);
  ASSERT_GE(s.ResultImageSlot, 1);
  for (const float x : SlotImage[static_cast<std::size_t>(s.ResultImageSlot)].Planes[1])
    ASSERT_TRUE(std::isfinite(x));
}

// A tiny crop with "Maximale Luftunruhe" 2 reaches |dy| = H/2: such vectors are dropped.
TEST_F(SpeckleRun, VectorsAtHalfTheHeightAreDropped) {
  const auto files = WriteList(3, 8, 8);
  SpeckleState s;
  Prepare(s, 8, 8, 2);
  bool reaches = false;
  for (int v = 1; v <= s.VectorCount; ++v)
    reaches = reaches || std::abs(s.VectorY[static_cast<std::size_t>(v)]) >= 4;
  // Guards the premise: if the builder no longer produced |dy| of 4 or more here, the checks after
  // the run would pass without testing the removal.
  ASSERT_TRUE(reaches);
  ASSERT_EQ(RunSpeckleAccumulation(s, ListParams(files, false)), 3);
  for (int v = 1; v <= s.VectorCount; ++v) {
    EXPECT_LT(std::abs(s.VectorY[static_cast<std::size_t>(v)]), 4);
    EXPECT_LT(s.VectorX[static_cast<std::size_t>(v)], 5);
  }
  // Removing vectors has to lower the ellipse count as well, or later loops up to it would run
  // past the list.
  EXPECT_LE(s.EllipseVectorCount, s.VectorCount);
}

TEST_F(SpeckleRun, NoFreeSlotEndsTheRunWithAMessage) {
  const auto files = WriteList(3, 16, 16);
  // Fills the slots from 2 upwards. Slot 1 stays free for loading a frame, so the run fails when
  // it needs a second slot for the result spectrum.
  for (int i = 2; i <= SlotLimit; ++i)
    MakeImage(i, 1, 1, 1, [](int, int, int) { return 0.0f; });
  SpeckleState s;
  Prepare(s, 16, 16, 8);
  EXPECT_EQ(RunSpeckleAccumulation(s, ListParams(files, true)), 0);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Es sind zu viele Bilder geöffnet");
  EXPECT_FALSE(SlotUsed[1]) << "the frame's slot was freed";
  EXPECT_EQ(s.ResultSpectrumSlot, -1);
}

// A colour series in a grey run gives a one-plane result; hiding frees everything.
TEST_F(SpeckleRun, ColourFramesInAGreyRunAndFreeing) {
  const auto files = WriteList(3, 24, 20, 3);
  SpeckleState s;
  Prepare(s, 24, 20, 8, ChannelGrey);
  ASSERT_EQ(RunSpeckleAccumulation(s, ListParams(files, true, ChannelGrey)), 3);
  EXPECT_EQ(s.AccumulatedPlanes, 1);
  ASSERT_TRUE(ReconstructSpeckleImage(s, true, {}).Ran);
  const FIT &result = SlotImage[static_cast<std::size_t>(s.ResultImageSlot)];
  EXPECT_EQ(result.PlaneCount, 1);
  EXPECT_EQ(result.Width, 24);
  EXPECT_EQ(result.Height, 20);
  EXPECT_EQ(SlotFileName[static_cast<std::size_t>(s.ResultImageSlot)].rfind(dir.string() + "/IF_Result_", 0), 0u);
  // The slot number is saved before freeing, because the result image must be checked afterwards
  // without relying on the state.
  const int image = s.ResultImageSlot;
  FreeSpeckleData(s);
  EXPECT_EQ(s.ResultSpectrumSlot, -1);
  EXPECT_EQ(s.RawSpectrumSlot, -1);
  EXPECT_TRUE(s.VectorSpectra[1][1].empty());
  EXPECT_TRUE(SlotUsed[static_cast<std::size_t>(image)]) << "the result image stays";
  EXPECT_EQ(UsedSlots(), 1);
}

// ---- Reconstruction ----

TEST(SpeckleReconstruct, StepLimitTable) {
  EXPECT_EQ(SpeckleStepLimit(66 * 64, 0, 1), 6);
  EXPECT_EQ(SpeckleStepLimit(130 * 128, 3, 1), 6);
  // 514 x 512 with 250 vectors: far below 2.
  EXPECT_EQ(SpeckleStepLimit(514 * 512, 250, 3), 2);
  // round(6 - 0.5 log2(4224e-5 * 27^2)) = round(3.53) = 4
  EXPECT_EQ(SpeckleStepLimit(66 * 64, 27, 1), 4);
}

TEST(SpeckleReconstruct, TransferTable) {
  std::array<double, TransferTableSize + 1> t{};
  // Raising the first parameter from 1 to 2 halves the cut-off: the table is zero from index 1023
  // in the first case and from 512 in the second.
  BuildTransferTable(1.0, 2.0, t);
  for (int i = 0; i < 1023; ++i)
    EXPECT_GT(t[static_cast<std::size_t>(i)], 0) << i;
  EXPECT_EQ(t[1023], 0);
  EXPECT_EQ(t[1024], 0);
  BuildTransferTable(2.0, 2.0, t);
  EXPECT_GT(t[511], 0);
  for (int i = 512; i <= 1024; ++i)
    ASSERT_EQ(t[static_cast<std::size_t>(i)], 0) << i;
  // At nu = 0: (F + 1)(1 - e^(-50/R)) / (F + sqrt(1 + e^(-5 d))).
  const double q = 0.5, F = q * (3.3 * q + 1);
  EXPECT_NEAR(t[0], (F + 1) * (1 - std::exp(-25.0)) / (F + std::sqrt(1 + std::exp(-10.0))), 1e-12);

  struct Clamp {
    double r, d, wantR, wantD;
    bool changed;
  };
  // The ranges are 0.1 to 15 for r and 0.1 to 255 for d. NaN fails ordinary comparisons, so it
  // needs its own handling and ends at the lower limit.
  for (const Clamp &c : std::vector<Clamp>{
           {1.1, 2.0, 1.1, 2.0, false}, {20, 0, 15, 0.1, true}, {0.01, 300, 0.1, 255, true}, {NAN, 2, 0.1, 2, true}}) {
    double r = c.r, d = c.d;
    EXPECT_EQ(ClampTransferParams(r, d), c.changed);
    EXPECT_EQ(r, c.wantR);
    EXPECT_EQ(d, c.wantD);
  }
}

// The correction scales both halves of every row; an odd width's last column belongs to
// neither and keeps the source's value, also in a result slot of that shape written before.
TEST(SpeckleReconstruct, TransferCorrectionWritesEveryColumn) {
  // This test has no fixture to clean up, so it empties the global slots itself before and after.
  ResetAllSlots();
  for (const int w : {1, 5, 6, 7}) {
    SCOPED_TRACE(w);
    const int h = 3;
    testing_support::MakeImage(1, w, h, 1, [](int x, int y, int) { return static_cast<float>(10 * y + x + 1); });
    // The result slot is filled with a value far above what a correct result can hold. Source
    // samples reach 27, so the bound below is at most 54 and a column left at 4321 is noticed.
    testing_support::MakeImage(2, w, h, 1, [](int, int, int) { return 4321.0f; });
    for (const bool reused : {true, false}) {
      if (!reused)
        FreeSlot(2);
      double r = 15, d = 1;
      ASSERT_TRUE(ApplyTransferCorrection(1, 2, r, d));
      // The planes are looked up after the call, since it may create slot 2 anew; references taken
      // earlier could dangle.
      const Plane &in = SlotImage[1].Planes[1], &out = SlotImage[2].Planes[1];
      ASSERT_EQ(out.size(), in.size());
      const int half = w / 2;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const std::size_t at = static_cast<std::size_t>(y * w + x);
          // True only for the last column of an odd width. At w = 1 half is 0, so the single
          // column falls here.
          if (x >= 2 * half)
            EXPECT_EQ(out[at], in[at]) << x << "," << y;
          else
            EXPECT_TRUE(std::isfinite(out[at]) && std::fabs(out[at]) <= 2 * std::fabs(in[at])) << x << "," << y;
        }
    }
  }
  ResetAllSlots();
}

TEST_F(SpeckleRun, StepAndRadiusLimitsAndAutocorrelationPhases) {
  const auto files = WriteList(4, 30, 30);
  SpeckleState s;
  Prepare(s, 30, 30, 8);
  ASSERT_EQ(RunSpeckleAccumulation(s, ListParams(files, true)), 4);
  TSpeckleReconstructParams p;
  p.MaxSteps = 9;
  p.NoiseRadius = 1;
  p.DR0 = 0;
  p.MaxResolution = 20;
  // The full path search at the step limit takes long: the limits are known once it starts.
  p.Status = [](const std::string &text) {
    if (text.rfind("Reconstruct Phases", 0) == 0)
      AbortRequested = true;
  };
  TSpeckleReconstructResult r = ReconstructSpeckleImage(s, true, p);
  EXPECT_TRUE(r.Aborted);
  EXPECT_EQ(s.RawSpectrumSlot, -1) << "an aborted reconstruction shows nothing";
  p.Status = nullptr;
  p.MaxSteps = 1;
  // The first call left AbortRequested set. A new reconstruction must not be stopped by that, as
  // Aborted being false shows.
  TSpeckleReconstructResult clamped = ReconstructSpeckleImage(s, false, p);
  EXPECT_FALSE(clamped.Aborted);
  EXPECT_EQ(clamped.DR0, 0.1);
  EXPECT_EQ(clamped.MaxResolution, 15);
  ASSERT_TRUE(r.Ran);
  const FIT &spec = SlotImage[static_cast<std::size_t>(s.ResultSpectrumSlot)];
  // Nine steps were asked for; the limit follows from the padded spectrum's size and the ellipse
  // vectors of this run.
  EXPECT_EQ(r.MaxSteps, SpeckleStepLimit(static_cast<std::int64_t>(spec.Width) * spec.Height, s.EllipseVectorCount, 1));
  EXPECT_EQ(r.NoiseRadius, 2.0f);

  p.MaxSteps = -3;
  p.NoiseRadius = 1000;
  r = ReconstructSpeckleImage(s, false, p);
  EXPECT_EQ(r.MaxSteps, 0);
  int maxX = 0, maxY = 0;
  for (int v = 1; v <= s.EllipseVectorCount; ++v) {
    maxX = std::max<int>(maxX, s.VectorX[static_cast<std::size_t>(v)]);
    maxY = std::max<int>(maxY, s.VectorY[static_cast<std::size_t>(v)]);
  }
  // The upper radius limit grows with the shorter reach of the ellipse vectors; the lower limit of
  // 2 was checked above.
  EXPECT_EQ(r.NoiseRadius, 7.0f * std::min(maxX, maxY));
  // Autocorrelation: every phase of the raw spectrum is pi (vertical - horizontal frequency).
  ASSERT_GE(s.RawSpectrumSlot, 1);
  const FIT &raw = SlotImage[static_cast<std::size_t>(s.RawSpectrumSlot)];
  const int W = raw.Width, H = raw.Height, halfW = W / 2;
  int checked = 0;
  for (int row = 0; row < H; ++row)
    for (int c = 0; c < halfW; ++c) {
      // The zero frequency sits at row H / 2, column 0, and is left out of the phase check.
      if (row == H / 2 && c == 0)
        continue;
      const float re = raw.Planes[1][static_cast<std::size_t>(row * W + c)];
      const float im = raw.Planes[1][static_cast<std::size_t>(row * W + c + halfW)];
      // Near zero magnitude the phase is mere rounding noise, so such samples are passed over,
      // measured against the image's maximum.
      if (std::hypot(re, im) < 1e-6f * raw.MaxValue)
        continue;
      // The phase is a whole multiple of pi, so its cosine is 1 or -1. Comparing cosines avoids
      // trouble with phases that differ by full turns.
      const double want = std::numbers::pi * ((row - H / 2) - c);
      EXPECT_NEAR(std::cos(want), re / std::hypot(re, im), 1e-3);
      ++checked;
    }
  // Makes sure that the two skips above did not leave the loop with next to nothing to check.
  EXPECT_GT(checked, 50);
}

TEST_F(SpeckleRun, NothingToReconstructWithoutARun) {
  SpeckleState s;
  EXPECT_FALSE(ReconstructSpeckleImage(s, true, {}).Ran);
  // Accumulators of another size (the vectors were rebuilt since) are refused.
  const auto files = WriteList(2, 20, 20);
  Prepare(s, 20, 20, 8);
  ASSERT_EQ(RunSpeckleAccumulation(s, ListParams(files, true)), 2);
  // Adds a vector for which the run made no accumulator. The reconstruction must notice the
  // mismatch and refuse rather than read an empty spectrum.
  s.VectorCount += 1;
  s.VectorX[static_cast<std::size_t>(s.VectorCount)] = 3;
  EXPECT_FALSE(ReconstructSpeckleImage(s, true, {}).Ran);
}

} // namespace
