/*
 * Runs the DDP filter on synthetic images and checks each result against its formula, recomputed
 * in double precision. Open fills slot 1, StartDdp takes it as source and sets up a result slot
 * and a blur slot, and ComputeDdp blurs when it has to and then writes the result. The slot
 * numbers, levels and abort flag are globals shared with the code under test, so a calculation
 * needs a successful start before it and FreeDdpHelpers before the next image. The later tests
 * abort the blur, free slots while it runs, fill the slot table and compare the kernels bit by
 * bit.
 */
#include "core/ColourModels.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "processing/Ddp.h"
#include "processing/GaussFilters.h"

#include <gtest/gtest.h>

#include "support/slot_images.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

class DdpTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    DetectCpuFeatures();
    ApplyVectorOption(true);
    // StartDdp takes its source from the active window, which this hook reports as slot 1.
    Hooks().activeWindowSlot = [] { return 1; };
  }
  // Slot numbers and flags outlive a test. Left as they were, the next test would start with
  // helper slots that no longer exist, or with an abort already requested.
  void TearDown() override {
    ResetShellHooks();
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    AbortRequested = false;
    FilterHelperSlot = -1;
    HelperSlotValid = false;
    DdpLuminanceSlot = -1;
    ResetAllSlots();
  }
  // The active image in slot 1 (with a window).
  static void Open(int w, int h, int planes, const std::function<float(int, int, int)> &f) {
    MakeImage(1, w, h, planes, f);
    SlotHasWindow[1] = true;
    // ExpectFormula reads the stored minimum as the floor of the result, so it has to be current
    // before a calculation starts.
    UpdateMinMax(1);
  }
  static const Plane &P(int slot, int plane) { return SlotImage[static_cast<size_t>(slot)].Planes[plane]; }
  // The formula on the blur held in the helper slot now, per pixel, in double.
  static void ExpectFormula(int gamma, const std::array<int, 3> &maskPlanes, float tolerance = 2e-4f) {
    const double d = DdpRange, b = DdpBackground;
    // With D the range, gamma 50 makes k = 2.4 D and gamma 0 makes k = 8.4 D.
    const double a = (60 - gamma) * d * 0.1, k = (a + d) * 1.2;
    const float floor = SlotImage[1].MinValue;
    const FIT &r = SlotImage[static_cast<size_t>(ResultSlot)];
    for (int q = 1; q <= r.PlaneCount; ++q)
      for (size_t i = 0; i < P(1, q).size(); ++i) {
        const float s = P(1, q)[i];
        // Invalid source pixels must come through unchanged, so the formula is not applied to
        // them.
        if (!IsValid(s)) {
          ASSERT_EQ(P(ResultSlot, q)[i], s);
          continue;
        }
        // The mask list counts from 0 and the planes from 1. Entry 0 selects the grey copy in its
        // own slot, other entries a plane of the blur.
        const int mp = maskPlanes[static_cast<size_t>(q - 1)];
        const float m = mp == 0 ? P(DdpLuminanceSlot, 1)[i] : P(FilterHelperSlot, mp)[i];
        // The lower bound of 0.1 keeps the divisor positive where the blurred mask lies more than
        // a below the background.
        const double f = std::max(m - b + a, 0.1);
        const double e = std::max(b + (s - b) / f * k, static_cast<double>(floor));
        // The allowance grows with the value: for an expected 1000 it is about 0.2, near zero
        // 0.0002.
        ASSERT_NEAR(P(ResultSlot, q)[i], e, tolerance * (std::fabs(e) + 1.0)) << q << ":" << i;
      }
  }
};

float Galaxy(int x, int y, int p) {
  // The peak sits in the middle of a 41 x 31 image. The offset of 100 per plane makes a result
  // computed with the wrong mask plane differ, and the last term adds a ripple of 0 to 16.
  const float r2 = static_cast<float>((x - 20) * (x - 20) + (y - 15) * (y - 15));
  return 100.0f * p + 5000.0f * std::exp(-r2 / 40.0f) + static_cast<float>((x * 13 + y * 7 + p) % 17);
}

TEST_F(DdpTest, StartMakesResultAndBlurCopiesAndTakesTheLevelsOfPlaneOne) {
  Open(41, 31, 3, Galaxy);
  ASSERT_TRUE(StartDdp());
  EXPECT_EQ(SourceSlot, 1);
  ASSERT_GT(ResultSlot, 1);
  ASSERT_GT(FilterHelperSlot, 1);
  EXPECT_NE(FilterHelperSlot, ResultSlot);
  EXPECT_TRUE(HelperSlotValid);
  EXPECT_EQ(P(ResultSlot, 2), P(1, 2));
  std::vector<float> v = P(1, 1);
  std::sort(v.begin(), v.end());
  // The levels are taken at 1 and 99.8 percent of the sorted values. The 1271 pixels give the
  // indices 12 and 1268.
  const double lo = v[static_cast<size_t>(0.01 * v.size())], hi = v[static_cast<size_t>(0.998 * v.size())];
  EXPECT_NEAR(DdpBackground, lo, 2.0);
  // The range is held only to a tenth of the spread, and the background above to 2 counts, so the
  // levels need not be exact order statistics.
  EXPECT_NEAR(DdpRange, (hi - lo) / 1.4 + 0.1, 0.1 * (hi - lo));
}

// Gamma 50 gives a = D, gamma 0 gives a = 6 D; each mask choice takes its plane.
TEST_F(DdpTest, ResultFollowsTheFormulaForGammaAndMasks) {
  struct Case {
    const char *Name;
    int Gamma;
    std::array<TDdpMask, 3> Masks;
    std::array<int, 3> Planes; // 0 = the grey copy
  };
  const Case cases[] = {
      {"gamma50_rgb", 50, {TDdpMask::R, TDdpMask::G, TDdpMask::B}, {1, 2, 3}},
      {"gamma0_rgb", 0, {TDdpMask::R, TDdpMask::G, TDdpMask::B}, {1, 2, 3}},
      {"gamma25_swapped", 25, {TDdpMask::B, TDdpMask::R, TDdpMask::G}, {3, 1, 2}},
      {"gamma25_luminance", 25, {TDdpMask::L, TDdpMask::L, TDdpMask::G}, {0, 0, 2}},
  };
  // A is (60 - gamma) * 0.1 * range; with a range of 10 that is 10 here and 60 for gamma 0.
  EXPECT_FLOAT_EQ(DdpConstants(50, 0, 10, 0).A, 10.0f);
  EXPECT_FLOAT_EQ(DdpConstants(0, 0, 10, 0).A, 60.0f);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetAllSlots();
    Open(41, 31, 3, Galaxy);
    ASSERT_TRUE(StartDdp());
    TDdpParams p;
    p.Gamma = c.Gamma;
    p.Masks = c.Masks;
    ASSERT_EQ(ComputeDdp(p), TDdpOutcome::Computed);
    // The grey copy is expected in all four cases, including those where no mask asks for it.
    ASSERT_GT(DdpLuminanceSlot, 0);
    EXPECT_EQ(DdpAppliedGamma, c.Gamma);
    ExpectFormula(c.Gamma, c.Planes);
    FreeDdpHelpers();
  }
}

// The blur is made again only for a new radius: a marked blur survives gamma and mask changes.
TEST_F(DdpTest, OnlyARadiusChangeBlursAgain) {
  Open(41, 31, 3, Galaxy);
  ASSERT_TRUE(StartDdp());
  TDdpParams p;
  ASSERT_EQ(ComputeDdp(p), TDdpOutcome::Computed);
  // Plane 2 of the blur is overwritten with a value the filter would not produce. The next call
  // sets all masks to G and so must compute from these marked pixels.
  std::fill(SlotImage[FilterHelperSlot].Planes[2].begin(), SlotImage[FilterHelperSlot].Planes[2].end(), 777.0f);
  p.Gamma = 40;
  p.Masks = {TDdpMask::G, TDdpMask::G, TDdpMask::G};
  ASSERT_EQ(ComputeDdp(p), TDdpOutcome::Computed);
  EXPECT_EQ(P(FilterHelperSlot, 2)[0], 777.0f);
  ExpectFormula(40, {2, 2, 2});
  // The radius is given in tenths: 25 is the 2.5 passed to the Gaussian below.
  p.Radius = 25;
  ASSERT_EQ(ComputeDdp(p), TDdpOutcome::Computed);
  EXPECT_NE(P(FilterHelperSlot, 2)[0], 777.0f);
  EXPECT_EQ(DdpBlurredRadius, 25);
  // The blur is the recursive Gaussian of the source at radius 2.5.
  MakeImage(9, 41, 31, 3, [](int, int, int) { return 0.0f; });
  ASSERT_TRUE(ApplyRecursiveGauss(1, 9, 0, 0, 40, 0, 30, 2.5f, false, -1, 100, ""));
  EXPECT_EQ(P(9, 3), P(FilterHelperSlot, 3));
}

TEST_F(DdpTest, GreyImageIgnoresTheMasksAndNothingFallsBelowTheMinimum) {
  // The scattered -50 pixels are the lowest values of the image and so set the floor that the last
  // loop checks.
  Open(30, 20, 1, [](int x, int y, int) { return (x + y) % 7 == 0 ? -50.0f : Galaxy(x, y, 1); });
  ASSERT_TRUE(StartDdp());
  TDdpParams p;
  p.Gamma = 50;
  // These masks name planes that a grey image lacks; the expectation below uses plane 1
  // throughout.
  p.Masks = {TDdpMask::B, TDdpMask::L, TDdpMask::G};
  ASSERT_EQ(ComputeDdp(p), TDdpOutcome::Computed);
  EXPECT_EQ(DdpLuminanceSlot, -1);
  ExpectFormula(50, {1, 1, 1});
  for (float v : P(ResultSlot, 1))
    ASSERT_GE(v, -50.0f);
}

TEST_F(DdpTest, YuvImageBecomesRgbBeforeTheCopy) {
  Open(20, 10, 3, Galaxy);
  SlotImage[1].ColorModel = 1;
  ASSERT_TRUE(IsYuvImage(1));
  ASSERT_TRUE(StartDdp());
  // The conversion is done on the source slot itself, so the result is a copy of the converted
  // planes.
  EXPECT_EQ(SlotImage[1].ColorModel, 0);
  EXPECT_EQ(SlotImage[ResultSlot].ColorModel, 0);
  EXPECT_EQ(P(ResultSlot, 1), P(1, 1));
}

// An abort during the blur leaves the result as it was and forces a blur next time.
TEST_F(DdpTest, AbortDuringTheBlurKeepsTheResultAndBlursAgainNextTime) {
  Open(41, 31, 3, Galaxy);
  ASSERT_TRUE(StartDdp());
  // The blur pumps events while it runs, and the abort is raised from inside that pump.
  Hooks().processPendingEvents = [] { AbortRequested = true; };
  TDdpParams p;
  EXPECT_EQ(ComputeDdp(p), TDdpOutcome::Stopped);
  // ComputeDdp has to clear the request itself, or the next calculation would stop at once.
  EXPECT_FALSE(AbortRequested.load());
  // Radius 0 records that no finished blur exists, so the same radius is not mistaken for one
  // already done.
  EXPECT_EQ(DdpBlurredRadius, 0);
  for (int q = 1; q <= 3; ++q)
    EXPECT_EQ(P(ResultSlot, q), P(1, q));
  Hooks().processPendingEvents = nullptr;
  ASSERT_EQ(ComputeDdp(p), TDdpOutcome::Computed);
  EXPECT_EQ(DdpBlurredRadius, p.Radius);
  ExpectFormula(p.Gamma, {1, 2, 3});
}

// The blur's progress lets events through; a window closed then must not be written to.
TEST_F(DdpTest, ASlotFreedDuringTheBlurIsNotTouched) {
  for (int which : {0, 1, 2}) {
    SCOPED_TRACE(which);
    ResetAllSlots();
    Open(41, 31, 3, Galaxy);
    ASSERT_TRUE(StartDdp());
    // The number is copied here because the slot globals may change once the slot is released.
    const int victim = which == 0 ? ResultSlot : which == 1 ? FilterHelperSlot : SourceSlot;
    // A close during the pump also asks the running blur to stop.
    Hooks().processPendingEvents = [victim] {
      // The hook can run several times during one blur, and the slot may be released only once.
      if (IsUsedSlot(victim))
        ReleaseSlot(victim);
      AbortRequested = true;
    };
    // The loss of a slot outranks the abort raised by the same hook: the outcome is Lost, not
    // Stopped.
    EXPECT_EQ(ComputeDdp(TDdpParams{}), TDdpOutcome::Lost);
    Hooks().processPendingEvents = nullptr;
    EXPECT_EQ(ComputeDdp(TDdpParams{}), TDdpOutcome::Lost);
    FreeDdpHelpers();
  }
}

TEST_F(DdpTest, NoFreeSlotForTheBlurEndsTheStartAndFreesTheResult) {
  Open(8, 8, 1, Galaxy);
  // Only the last slot stays free. The result takes it, the blur finds none, and the start has to
  // give the result slot back.
  for (int s = 2; s < SlotLimit; ++s)
    MakeImage(s, 1, 1, 1, [](int, int, int) { return 1.0f; });
  ASSERT_EQ(FindFreeSlot(), SlotLimit);
  EXPECT_FALSE(StartDdp());
  EXPECT_FALSE(IsUsedSlot(SlotLimit));
  EXPECT_EQ(ResultSlot, -1);
  EXPECT_EQ(FilterHelperSlot, -1);
  EXPECT_FALSE(HelperSlotValid);
  // And without any free slot at all.
  MakeImage(SlotLimit, 1, 1, 1, [](int, int, int) { return 1.0f; });
  EXPECT_FALSE(StartDdp());
}

TEST_F(DdpTest, OnePixelAndAllNoDataImages) {
  // With one pixel per plane the low and high levels coincide, and the result must still be
  // finite.
  Open(1, 1, 3, [](int, int, int p) { return 10.0f * p; });
  ASSERT_TRUE(StartDdp());
  EXPECT_EQ(ComputeDdp(TDdpParams{}), TDdpOutcome::Computed);
  for (int q = 1; q <= 3; ++q)
    EXPECT_TRUE(std::isfinite(P(ResultSlot, q)[0]));
  FreeDdpHelpers();
  ResetAllSlots();
  // No valid pixel is left to take levels from; start and calculation still succeed and the holes
  // stay.
  Open(6, 5, 3, [](int, int, int) { return NoData; });
  ASSERT_TRUE(StartDdp());
  EXPECT_EQ(ComputeDdp(TDdpParams{}), TDdpOutcome::Computed);
  for (int q = 1; q <= 3; ++q)
    for (float v : P(ResultSlot, q))
      ASSERT_EQ(v, NoData);
}

TEST_F(DdpTest, VectorAndPlainKernelsAndThreadCountsGiveTheSameBits) {
  const TDdpConstants c = DdpConstants(30, 100.0f, 2000.0f, -5.0f);
  // The small sizes lie below, at and just above multiples of the four floats in an SSE register;
  // the large one gives the threads something to share.
  for (size_t n : {0, 1, 3, 4, 5, 8, 11, 70001}) {
    SCOPED_TRACE(n);
    std::vector<float> s(n), m(n), a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      s[i] = i % 13 == 5 ? NoData : i % 17 == 3 ? std::nanf("") : static_cast<float>((i * 7919) % 5000);
      // The mask value of -1e6 drives the divisor far below zero, so its lower bound is exercised
      // in both kernels.
      m[i] = i % 11 == 2 ? std::nanf("") : i % 19 == 1 ? -1e6f : static_cast<float>((i * 104729) % 4000);
      // All outputs start from the same index values, so a pixel that only one kernel leaves
      // unwritten shows up as a difference.
      a[i] = b[i] = static_cast<float>(i);
    }
    DdpPixelsPlain(s.data(), m.data(), a.data(), n, c);
    DdpPixelsSse(s.data(), m.data(), b.data(), n, c);
    // Bytes are compared because NaN never equals itself. The test for 0 comes first, since an
    // empty vector may return a null pointer.
    ASSERT_TRUE(n == 0 || std::memcmp(a.data(), b.data(), n * sizeof(float)) == 0);
    for (int threads : {1, 2, 8}) {
      SetParallelWorkerCount(threads);
      std::vector<float> t(n);
      for (size_t i = 0; i < n; ++i)
        t[i] = static_cast<float>(i);
      DdpPlane(s.data(), m.data(), t.data(), n, c);
      ASSERT_TRUE(n == 0 || std::memcmp(a.data(), t.data(), n * sizeof(float)) == 0) << threads;
    }
  }
}

} // namespace
