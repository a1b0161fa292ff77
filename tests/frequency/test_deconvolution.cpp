// Deconvolution and convolution with a PSF: a centred delta gives the image back both ways,
// the convolution agrees with scipy's fftconvolve in the interior, PSFs larger than the
// transform are cut around their centre, the regularisation floors, the blend, equal bytes on
// any number of workers, and refusals that leave every image as it was. The star-field run
// prints PSNR and SSIM beside scikit-image's richardson_lucy.
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "frequency/Deconvolution.h"

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/slot_images.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

// Runs the deconvolution and blend code on the global slot table and compares the pixels that come
// back. A test usually fills slot 1 with an image and slot 2 with a PSF, calls DeconvolveWithPsf,
// which overwrites slot 1 in place, and compares that with a copy taken before, with a second run
// in slot 3 or with a result from Python. Slots, hooks, the abort flag and the auto-scale option
// are process-wide, so the fixture sets them before each test and puts them back afterwards. Image
// planes are counted from 1.
FIT &Img(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}
Plane &PlaneOf(int slot, int p) {
  return Img(slot).Planes[static_cast<std::size_t>(p)];
}

// Returns a reference into the global option table, so assigning to the call changes the option
// for the code under test. SetUp turns it on; tests that need the PSF values used as given turn it
// off themselves.
std::uint8_t &AutoScaleOption() {
  return OptionFlags[static_cast<std::size_t>(OptionIndexForTag(22))];
}

class DeconvolutionTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    AbortRequested = false;
    AutoScaleOption() = 1;
  }
  // Runs after a failed ASSERT too, so an option, a hook or a worker count changed by one test
  // doesn't reach the next.
  void TearDown() override {
    ResetAllSlots();
    ResetShellHooks();
    AbortRequested = false;
    AutoScaleOption() = DefaultOptionFlags[static_cast<std::size_t>(OptionIndexForTag(22))];
    SetParallelWorkerCount(0);
  }
};

// Waves plus hashed noise, repeatable from x, y and p alone. The waves stay within 150..650 and
// the noise adds 0..200 in steps of 0.2, so each pixel is positive and finite. The unsigned
// products wrap around by definition, which makes the hash the same on each run.
float Scene(int x, int y, int p) {
  const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u) ^
                     (static_cast<unsigned>(p) * 83492791u);
  return 400.0f + 250.0f * std::sin(0.31f * x + p) * std::cos(0.23f * y) +
         static_cast<float>((h * 2654435761u) % 1001u) * 0.2f;
}

// A PSF image w x h with one value at ((w - 1) div 2, (h - 1) div 2).
void MakeDelta(int slot, int w, int h, float value = 100.0f) {
  // Integer division puts the centre of an even size on the lower side: 8 wide gives column 3, 9
  // wide gives column 4.
  MakeImage(slot, w, h, 1, [=](int x, int y, int) { return x == (w - 1) / 2 && y == (h - 1) / 2 ? value : 0.0f; });
}

// The loop runs over the length of a, so b must be at least as long.
double MaxAbsDifference(const Plane &a, const Plane &b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
    m = std::max(m, std::abs(static_cast<double>(a[i]) - b[i]));
  return m;
}

// ---- Identities ----

TEST_F(DeconvolutionTest, CentredDeltaGivesTheImageBack) {
  struct Case {
    const char *Name;
    int W, H, Planes, PsfW, PsfH;
    double Noise;
  };
  // The delta holds 100, not 1, so a pass also shows that the PSF's overall scale doesn't count.
  // The 8 x 8 case covers the centre of an even size, at (3, 3). Noise up to 4.66 must not dim the
  // image either.
  const Case cases[] = {
      {"convolve", 48, 40, 1, 15, 15, ConvolveNoise},
      {"deconvolve_low_noise", 48, 40, 1, 15, 15, 0.00013},
      {"deconvolve_noise_1", 37, 29, 1, 9, 7, 1.0},
      {"deconvolve_noise_4.66", 37, 29, 1, 8, 8, 4.66},
      {"rgb_convolve", 30, 26, 3, 5, 5, ConvolveNoise},
      {"rgb_deconvolve", 30, 26, 3, 5, 5, 1.0},
      // wider and taller than the transform: cut around the centre, still a delta
      {"psf_larger_both_ways", 12, 10, 1, 41, 37, 1.0},
      {"psf_taller_than_m", 20, 8, 1, 9, 61, ConvolveNoise},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetAllSlots();
    MakeImage(1, c.W, c.H, c.Planes, Scene);
    MakeDelta(2, c.PsfW, c.PsfH);
    // A copy, because the slot itself is compared with it after the call.
    const Plane psfBefore = PlaneOf(2, 1);
    std::vector<Plane> before;
    for (int p = 1; p <= c.Planes; ++p)
      before.push_back(PlaneOf(1, p));
    // Starts as a failure, so the None expected below must have been written by the call.
    DeconvolutionFailure why = DeconvolutionFailure::Aborted;
    ASSERT_TRUE(DeconvolveWithPsf(0, 1, 2, c.Noise, &why));
    EXPECT_EQ(why, DeconvolutionFailure::None);
    for (int p = 1; p <= c.Planes; ++p)
      EXPECT_LT(MaxAbsDifference(PlaneOf(1, p), before[static_cast<std::size_t>(p - 1)]), 0.05) << p;
    EXPECT_EQ(PlaneOf(2, 1), psfBefore); // the PSF is read from a copy
    EXPECT_EQ(CountImages(), 2);         // scratch, spectrum and inverse are gone
  }
}

// A tall PSF with its content in the middle rows acts as that content alone: the rows beyond
// the column length are cut symmetrically, never folded onto the centre.
TEST_F(DeconvolutionTest, TallPsfIsCutLikeAWideOne) {
  // Both PSFs are to enter with their raw values, so that the cut is the only difference between
  // the two runs.
  AutoScaleOption() = 0;
  const auto blob = [](int x, int y) {
    const int dx = x - 4, dy = y - 4;
    // The weights run unevenly, from 5 at (-1, -2) to 15 at (1, 2), so a shifted or mirrored cut
    // would change the result.
    return dx * dx + dy * dy <= 5 ? 10.0f + dx + 2.0f * dy : 0.0f;
  };
  MakeImage(1, 20, 8, 1, Scene);
  MakeImage(3, 20, 8, 1, Scene);
  MakeImage(2, 9, 9, 1, [&](int x, int y, int) { return blob(x, y); });
  MakeImage(4, 9, 61, 1, [&](int x, int y, int) { return blob(x, y - 26); }); // centre row 30 = 4 + 26
  ASSERT_TRUE(DeconvolveWithPsf(0, 1, 2, ConvolveNoise));
  ASSERT_TRUE(DeconvolveWithPsf(0, 3, 4, ConvolveNoise));
  EXPECT_LT(MaxAbsDifference(PlaneOf(1, 1), PlaneOf(3, 1)), 1e-3);
}

TEST_F(DeconvolutionTest, RegularisationFloors) {
  // Noise 0.00013 (slider position 1) counts as 0.001.
  MakeImage(1, 40, 30, 1, Scene);
  MakeImage(3, 40, 30, 1, Scene);
  MakeImage(2, 9, 9, 1,
            [](int x, int y, int) { return 200.0f * std::exp(-0.3f * ((x - 4) * (x - 4) + (y - 4) * (y - 4))); });
  // Exact equality is expected below: once both noise values count as 0.001, the two runs do the
  // same arithmetic on the same input.
  ASSERT_TRUE(DeconvolveWithPsf(0, 1, 2, NoiseFromPosition(1)));
  ASSERT_TRUE(DeconvolveWithPsf(0, 3, 2, 0.001));
  EXPECT_EQ(PlaneOf(1, 1), PlaneOf(3, 1));
  // A PSF of zeros: its power is taken as 1e-15, so nothing divides by 0.
  ResetAllSlots();
  AutoScaleOption() = 0;
  MakeImage(1, 40, 30, 1, Scene);
  MakeImage(2, 9, 9, 1, [](int, int, int) { return 0.0f; });
  for (double noise : {1.0, ConvolveNoise}) {
    SCOPED_TRACE(noise);
    // The second round works on the output of the first, which the loop below has already found
    // finite.
    ASSERT_TRUE(DeconvolveWithPsf(0, 1, 2, noise));
    for (float v : PlaneOf(1, 1))
      ASSERT_TRUE(std::isfinite(v));
  }
}

// With "PSF Bilder automatisch skalieren" the border median of the PSF is its background.
TEST_F(DeconvolutionTest, AutoScaleRemovesThePsfBackground) {
  MakeImage(1, 40, 30, 1, Scene);
  MakeImage(3, 40, 30, 1, Scene);
  // At the border the star is at most 300 * exp(-10), about 0.014, so with 1000 added the border
  // median is 1000 to within a few thousandths.
  const auto star = [](int x, int y) { return 300.0f * std::exp(-0.4f * ((x - 5) * (x - 5) + (y - 5) * (y - 5))); };
  MakeImage(2, 11, 11, 1, [&](int x, int y, int) { return star(x, y) + 1000.0f; });
  MakeImage(4, 11, 11, 1, [&](int x, int y, int) { return star(x, y); });
  ASSERT_TRUE(DeconvolveWithPsf(0, 1, 2, 0.5));
  // The reference run takes the star without background as it stands; both runs should then see
  // nearly the same PSF.
  AutoScaleOption() = 0;
  ASSERT_TRUE(DeconvolveWithPsf(0, 3, 4, 0.5));
  EXPECT_LT(MaxAbsDifference(PlaneOf(1, 1), PlaneOf(3, 1)), 0.05);
}

// No-data pixels of the PSF are filled before the transform.
TEST_F(DeconvolutionTest, NoDataInThePsfIsFilled) {
  MakeImage(1, 32, 32, 1, Scene);
  MakeDelta(2, 9, 9);
  // Index 0 is the top left corner, away from the delta at (4, 4), so the fill has only zeros
  // around it.
  PlaneOf(2, 1)[0] = NoData;
  ASSERT_TRUE(DeconvolveWithPsf(0, 1, 2, ConvolveNoise));
  // Each spectrum term sums over all PSF pixels, so a single one left unfilled would spread over
  // the whole image.
  for (float v : PlaneOf(1, 1))
    ASSERT_TRUE(std::isfinite(v) && IsValid(v));
}

// ---- Oracle: scipy.signal.fftconvolve ----

TEST_F(DeconvolutionTest, ConvolutionAgreesWithScipyInTheInterior) {
  // This kernel has no empty border; removing a border median would change it, and scipy gets the
  // raw values.
  AutoScaleOption() = 0;
  const int w = 61, h = 47, pw = 9, ph = 7;
  MakeImage(1, w, h, 1, Scene);
  // Copied now, since the convolution overwrites slot 1 and scipy needs the untouched input.
  const Plane image = PlaneOf(1, 1);
  // Asymmetric, so that a mirrored kernel would show.
  MakeImage(2, pw, ph, 1, [](int x, int y, int) { return 1.0f + x + 3.0f * y + (x == 6 && y == 1 ? 40.0f : 0.0f); });
  const Plane psf = PlaneOf(2, 1);
  ASSERT_TRUE(DeconvolveWithPsf(0, 1, 2, ConvolveNoise));

  // The process id keeps test processes that run at the same time out of each other's files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qn_deconv_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string inFile = (dir / "in.f32").string(), psfFile = (dir / "psf.f32").string(),
                    outFile = (dir / "out.f64").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(inFile, std::ios::binary)
      .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 4));
  std::ofstream(psfFile, std::ios::binary)
      .write(reinterpret_cast<const char *>(psf.data()), static_cast<std::streamsize>(psf.size() * 4));
  // The shapes are written out as rows, columns and must follow h, w and ph, pw above. The kernel
  // is divided by its sum, which is the scaling expected of our side as well.
  const std::string script = "import sys, numpy as np\n"
                             "from scipy.signal import fftconvolve\n"
                             "a = np.fromfile(sys.argv[1], np.float32).astype(np.float64).reshape(47, 61)\n"
                             "k = np.fromfile(sys.argv[2], np.float32).astype(np.float64).reshape(7, 9)\n"
                             "fftconvolve(a, k / k.sum(), mode='same').tofile(sys.argv[3])\n";
  ASSERT_EQ(testing_support::RunProgram({"/usr/bin/python3", "-c", script, inFile, psfFile, outFile}), 0)
      << "python3-scipy is needed";
  std::vector<double> ref(static_cast<std::size_t>(w) * h);
  std::ifstream f(outFile, std::ios::binary);
  f.read(reinterpret_cast<char *>(ref.data()), static_cast<std::streamsize>(ref.size() * 8));
  // A short file would leave zeros at the end of ref, so the byte count is checked before
  // comparing.
  ASSERT_EQ(f.gcount(), static_cast<std::streamsize>(ref.size() * 8));
  std::filesystem::remove_all(dir);
  double worst = 0.0;
  // scipy counts pixels outside the image as 0, so the edges aren't comparable. The kernel reaches
  // 4 columns and 3 rows from its centre; leaving out 9 and 7 keeps well clear, with x in 9..51
  // and y in 7..39.
  for (int y = ph; y < h - ph; ++y)
    for (int x = pw; x < w - pw; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      worst = std::max(worst, std::abs(PlaneOf(1, 1)[i] - ref[i]));
    }
  EXPECT_LT(worst, 0.02);
}

// ---- Threads ----

TEST_F(DeconvolutionTest, SameBytesOnAnyNumberOfWorkers) {
  std::vector<Plane> results;
  for (int workers : {1, 2, 8}) {
    ResetAllSlots();
    SetParallelWorkerCount(workers);
    // Filled again for each worker count, because the previous run replaced the image by its
    // result.
    MakeImage(1, 203, 131, 3, Scene);
    MakeImage(2, 13, 11, 1,
              [](int x, int y, int) { return 50.0f / (1.0f + (x - 6) * (x - 6) + 0.5f * (y - 5) * (y - 5)); });
    ASSERT_TRUE(DeconvolveWithPsf(0, 1, 2, 0.3));
    for (int p = 1; p <= 3; ++p)
      results.push_back(PlaneOf(1, p));
  }
  // Nine planes lie in the order of the runs, three per run. Entry 7 is plane 2 of the run with 8
  // workers and is compared with entry 1, the same plane from the single worker.
  for (std::size_t i = 3; i < results.size(); ++i)
    EXPECT_EQ(results[i], results[i % 3]) << i;
}

// ---- Refusals: images unchanged, no slot left taken ----

TEST_F(DeconvolutionTest, RefusalsLeaveTheImagesAlone) {
  struct Case {
    const char *Name;
    int W, H, PsfSlot, FillSlots;
    bool Abort;
    DeconvolutionFailure Why;
  };
  // Slots 1 and 2 are taken already, so filling SlotLimit - 2 more leaves none free and SlotLimit
  // - 4 leaves two. Two aren't enough, and the call must give back whatever it took before it
  // noticed.
  const Case cases[] = {
      {"no_psf", 30, 30, -1, 0, false, DeconvolutionFailure::NoPsf},
      {"unused_psf_slot", 30, 30, 7, 0, false, DeconvolutionFailure::NoPsf},
      {"one_pixel_image", 1, 1, 2, 0, false, DeconvolutionFailure::NotPossible},
      {"no_free_slot", 30, 30, 2, SlotLimit - 2, false, DeconvolutionFailure::NoSlot},
      {"two_free_slots", 30, 30, 2, SlotLimit - 4, false, DeconvolutionFailure::NoSlot},
      {"aborted", 30, 30, 2, 0, true, DeconvolutionFailure::Aborted},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetAllSlots();
    MakeImage(1, c.W, c.H, 1, Scene);
    MakeDelta(2, 9, 9);
    for (int i = 0, s = 3; i < c.FillSlots; ++i, ++s)
      MakeImage(s, 2, 2, 1, [](int, int, int) { return 1.0f; });
    const int images = CountImages();
    const Plane before = PlaneOf(1, 1);
    AbortRequested = c.Abort;
    // No case expects None, so a call that fails without giving its reason is caught.
    DeconvolutionFailure why = DeconvolutionFailure::None;
    EXPECT_FALSE(DeconvolveWithPsf(0, 1, c.PsfSlot, 1.0, &why));
    AbortRequested = false;
    EXPECT_EQ(why, c.Why);
    EXPECT_EQ(PlaneOf(1, 1), before);
    // The same count as before shows that no working slot stayed behind.
    EXPECT_EQ(CountImages(), images);
  }
}

// ---- Labels ----

TEST(DeconvolutionNoise, SliderAndLabel) {
  struct Case {
    int Position;
    const char *Label;
  };
  // The values fit (position / 88) squared: 27 gives 0.094 and 190 gives 4.66. Labels have three
  // decimals below 0.1 and two from there on, hence the neighbours 27 and 28.
  for (const Case c : {Case{1, "0.000"}, Case{20, "0.052"}, Case{27, "0.094"}, Case{28, "0.10"}, Case{88, "1.00"},
                       Case{190, "4.66"}}) {
    SCOPED_TRACE(c.Position);
    EXPECT_EQ(NoiseLabelText(c.Position), c.Label);
  }
  EXPECT_DOUBLE_EQ(NoiseFromPosition(88), 1.0);
}

// ---- Blend ----

TEST_F(DeconvolutionTest, BlendFollowsItsFormula) {
  const int w = 16, h = 8;
  MakeImage(1, w, h, 1, [](int x, int y, int) { return 100.0f + x * 10.0f + y; }); // source, range 100..257
  MakeImage(3, w, h, 1, [](int x, int y, int) { return (x - 8) * 3.0f + y; });     // difference
  PlaneOf(1, 1)[5] = NoData;
  PlaneOf(3, 1)[6] = NoData;
  // The formula uses the source's value range, so it is refreshed after the pixel was changed by
  // hand. The extremes, 100 at index 0 and 257 at the last index, aren't touched by the no-data
  // pixels.
  UpdateMinMax(1);
  for (int strength : {0, 12, 30}) {
    SCOPED_TRACE(strength);
    // The target is set back to -5 for each strength, so a skipped pixel can be told from one
    // written in an earlier round.
    MakeImage(2, w, h, 1, [](int, int, int) { return -5.0f; });
    ASSERT_TRUE(BlendDeconvolutionResult(1, 2, 3, strength));
    // Strength 0 adds the difference unchanged; 30 weights it fully by its own size. For strength
    // 12, e = 0.4 and half = 78.5: at x = 12, y = 0 the source 220 and difference 12 give 220 + 12
    // * (0.6 + 12 * 0.4 / 78.5), about 227.93.
    const double e = strength / 30.0, half = (Img(1).MaxValue - Img(1).MinValue) / 2.0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(w * h); ++i) {
      const float s = PlaneOf(1, 1)[i], d = PlaneOf(3, 1)[i];
      if (i == 5 || i == 6) {
        EXPECT_EQ(PlaneOf(2, 1)[i], -5.0f) << i; // no-data source or difference: left alone
        continue;
      }
      EXPECT_NEAR(PlaneOf(2, 1)[i], s + d * ((1 - e) + std::abs(d) * e / half), 1e-3) << i;
    }
  }
}

// The image is large enough for the blend to process events on its way. The hook raises the
// restart flag at the first such call, and the count staying at 1 shows that the blend stopped
// there.
TEST_F(DeconvolutionTest, BlendStopsOnRestartAndOnDifferentSizes) {
  MakeImage(1, 600, 600, 1, Scene);
  MakeImage(2, 600, 600, 1, Scene);
  MakeImage(3, 600, 600, 1, [](int, int, int) { return 1.0f; });
  std::atomic<bool> restart{false};
  int pumped = 0;
  Hooks().processPendingEvents = [&] {
    if (++pumped == 1)
      restart = true;
  };
  EXPECT_FALSE(BlendDeconvolutionResult(1, 2, 3, 10, &restart));
  EXPECT_EQ(pumped, 1);
  // The hook acts only when the count becomes 1, so the second blend runs through with the same
  // hook in place.
  restart = false;
  EXPECT_TRUE(BlendDeconvolutionResult(1, 2, 3, 10, &restart));
  MakeImage(3, 10, 10, 1, [](int, int, int) { return 1.0f; });
  // Taken after the completed blend; neither the smaller difference image nor the unused slot 9
  // may change the target.
  const Plane before = PlaneOf(2, 1);
  EXPECT_FALSE(BlendDeconvolutionResult(1, 2, 3, 10, &restart));
  EXPECT_FALSE(BlendDeconvolutionResult(1, 2, 9, 10, &restart));
  EXPECT_EQ(PlaneOf(2, 1), before);
}

// ---- Star field and extended object beside richardson_lucy ----

TEST_F(DeconvolutionTest, SharpensBlurredScenesBesideRichardsonLucy) {
  const int n = 160;
  const double sigma = 1.8;
  // The fixed seed repeats the scenes from run to run. The same generator goes on to supply the
  // noise in the loop below, so changing the number of stars or the order of the scenes changes
  // the noise too.
  std::mt19937 rng(11);
  // Stars keep 8 pixels from each edge while the PSF reaches 7, so their blurred light stays
  // inside the image.
  std::uniform_real_distribution<float> pos(8.0f, n - 9.0f), bright(200.0f, 3000.0f);
  std::vector<float> stars(static_cast<std::size_t>(n) * n, 100.0f), galaxy(stars.size(), 100.0f);
  for (int i = 0; i < 60; ++i) {
    const int x = static_cast<int>(pos(rng)), y = static_cast<int>(pos(rng));
    stars[static_cast<std::size_t>(y) * n + x] += bright(rng);
  }
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // The centre pixel is harmless: atan2(0, 0) is 0, and the value there is 100 + 800 = 900.
      // The spiral factor stays within 0.6..1.4, so the galaxy only ever adds light.
      const double dx = (x - 80) / 30.0, dy = (y - 75) / 18.0, r = std::sqrt(dx * dx + dy * dy);
      galaxy[static_cast<std::size_t>(y) * n + x] +=
          static_cast<float>(800.0 * std::exp(-r * 2.0) * (1.0 + 0.4 * std::sin(6.0 * std::atan2(dy, dx) + 3 * r)));
    }
  // Seven pixels are 3.9 sigma; at the middle of the PSF's edge the Gaussian has fallen from 1000
  // to about 0.5.
  const int half = 7;
  const auto psf = [&](int x, int y, int) {
    const double dx = x - half, dy = y - half;
    return static_cast<float>(1000.0 * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)));
  };
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qn_deconv_rl_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const std::string &name, const std::vector<float> &v) {
    std::ofstream((dir / name).string(), std::ios::binary)
        .write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  };
  for (const auto &[name, truth] : {std::pair{"stars", &stars}, std::pair{"galaxy", &galaxy}}) {
    SCOPED_TRACE(name);
    ResetAllSlots();
    AutoScaleOption() = 0;
    MakeImage(1, n, n, 1, [&](int x, int y, int) { return (*truth)[static_cast<std::size_t>(y) * n + x]; });
    MakeImage(2, 2 * half + 1, 2 * half + 1, 1, psf);
    ASSERT_TRUE(DeconvolveWithPsf(0, 1, 2, ConvolveNoise)); // the blur
    std::normal_distribution<float> noise(0.0f, 3.0f);
    // Noise comes after the blur, as in a detector; added earlier, it would be smoothed along with
    // the scene.
    for (float &v : PlaneOf(1, 1))
      v += noise(rng);
    // Kept for the script, because the next call overwrites slot 1 with the deconvolved image.
    const Plane blurred = PlaneOf(1, 1);
    UpdateMinMax(1);
    ASSERT_TRUE(DeconvolveWithPsf(0, 1, 2, NoiseFromPosition(30)));
    write("truth.f32", *truth);
    write("blurred.f32", blurred);
    write("ours.f32", PlaneOf(1, 1));
    write("psf.f32", PlaneOf(2, 1));
    // All images are divided by the peak of the truth, so the scores share a data range of 1.
    // Richardson-Lucy needs input without negative values, hence the clip at 0. The names in rows
    // are the keys that the parser below looks for.
    const std::string script =
        "import sys, numpy as np\n"
        "from skimage.restoration import richardson_lucy\n"
        "from skimage.metrics import peak_signal_noise_ratio as psnr, structural_similarity as ssim\n"
        "d, n, k = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
        "ld = lambda f, s: np.fromfile(d + '/' + f, np.float32).astype(np.float64).reshape(s, s)\n"
        "t, b, o, p = ld('truth.f32', n), ld('blurred.f32', n), ld('ours.f32', n), ld('psf.f32', k)\n"
        "top = t.max(); p /= p.sum()\n"
        "def score(x): return psnr(t / top, x / top, data_range=1.0), ssim(t / top, x / top, data_range=1.0)\n"
        "rows = [('blurred', score(b)), ('ours', score(o))]\n"
        "for it in (10, 20, 50):\n"
        "    r = richardson_lucy(np.clip(b, 0, None) / top, p, num_iter=it, clip=False) * top\n"
        "    rows.append(('richardson_lucy %d' % it, score(r)))\n"
        "for name, (a, s) in rows: print('%s: PSNR %.3f SSIM %.4f' % (name, a, s))\n";
    const std::string out = (dir / "scores.txt").string();
    ASSERT_EQ(
        testing_support::RunProgram(
            {"/usr/bin/python3", "-c", script, dir.string(), std::to_string(n), std::to_string(2 * half + 1)}, out),
        0)
        << "python3-skimage is needed";
    std::ifstream f(out);
    double blurredPsnr = 0, oursPsnr = 0, rl10Psnr = 0;
    std::string line;
    while (std::getline(f, line)) {
      std::printf("  %s: %s\n", name, line.c_str());
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos)
        continue;
      const std::string what = line.substr(0, colon);
      // In "ours: PSNR 31.200 SSIM 0.9000" the sixth character after the colon is the space before
      // the number; atof skips it and stops at the next space.
      const double a = std::atof(line.c_str() + colon + 6);
      if (what == "blurred")
        blurredPsnr = a;
      else if (what == "ours")
        oursPsnr = a;
      else if (what == "richardson_lucy 10")
        rl10Psnr = a;
    }
    // Not far below ten iterations of Richardson-Lucy; the extended object gains clearly (the
    // single-pixel stars of the truth are beyond any of them at this noise).
    EXPECT_GT(rl10Psnr, 0.0);
    EXPECT_GT(oursPsnr, rl10Psnr - 1.0);
    if (std::string(name) == "galaxy") {
      EXPECT_GT(oursPsnr, blurredPsnr + 1.0);
    }
  }
  std::filesystem::remove_all(dir);
}

} // namespace
