// Function 6 "Unscharfe Maskierung" in the dialog's run frame: the formula on grey images,
// colour ratios kept, and the auxiliary background reused when only the strength moves.
#include "processing/UnsharpMask.h"

#include "core/DisplaySettings.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quenlith {
namespace {

using testing_support::MakeImage;

float Sky(int x, int y, int p) {
  float v = 800.0f + 2.0f * x + 1.5f * y + static_cast<float>((x * 13 + y * 7) % 9);
  v += 4000.0f * std::exp(-((x - 30) * (x - 30) + (y - 25) * (y - 25)) / 20.0f);
  return v * (p == 1 ? 1.0f : p == 2 ? 0.8f : 0.6f);
}

class UnsharpTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    AbortRequested = StopRequested = false;
    ResetFunktionDefTable();
    ClearFilterBodies();
    FilterRun().Reset();
    OperationFinished = true;
    InstallUnsharpMaskBody();
    Hooks().activeWindowSlot = [] { return 1; };
    Hooks().showImageWindow = [](int slot) { SlotHasWindow[static_cast<size_t>(slot)] = true; };
    Hooks().closeSlotWindow = [](int slot) {
      ReleaseSlot(slot);
      return true;
    };
  }
  void TearDown() override {
    FilterRun().Reset();
    ClearFilterBodies();
    ResetFunktionDefTable();
    ResetShellHooks();
    ResetAllSlots();
    AbortRequested = false;
  }
  void Open(int planes) {
    MakeImage(1, 64, 50, planes, Sky);
    UpdateMinMax(1);
    SlotHasWindow[1] = true;
  }
  static void SetSlider(int k, float position) {
    FunktionDefTable[6].Trackbars[static_cast<size_t>(k - 1)].Position = position;
  }
  int StartAndCompute() {
    EXPECT_TRUE(FilterRun().StartFilterFunction(6, "Unscharfe &Maskierung"));
    FilterRun().ComputeClick();
    return FilterRun().WorkSlot;
  }
};

// Grey: work := (source - s (a - base)) * (1.5 s + 1), base from the auxiliary median.
TEST_F(UnsharpTest, GreyFollowsTheFormula) {
  Open(1);
  DisplaySettings[1].Channels[0].Black = 700.0f;
  SetSlider(2, 0.6f);
  const int work = StartAndCompute();
  ASSERT_TRUE(HelperSlotValid);
  const int aux = FilterHelperSlot;
  const double s = GetTrackbarValue(6, 2) * 0.01;
  TQuantileLevels lv;
  RegionQuantiles(aux, 1, 0, 63, 0, 49, 50.0f, 50.0f, lv);
  const double base = 0.3 * lv.LowLevel + 0.7 * 700.0;
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 64; ++x) {
      const double src = GetPixelValue(1, 1, x, y), a = GetPixelValue(aux, 1, x, y);
      ASSERT_NEAR(GetPixelValue(work, 1, x, y), (src - s * (a - base)) * (1.5 * s + 1.0), 1e-2) << x << "," << y;
    }
  // The star stands out more against the flattened sky than before.
  EXPECT_GT(GetPixelValue(work, 1, 30, 25) - GetPixelValue(work, 1, 5, 5),
            GetPixelValue(1, 1, 30, 25) - GetPixelValue(1, 1, 5, 5));
}

// Colour: all three planes change by the same ratio, so hues keep their ratios.
TEST_F(UnsharpTest, ColourKeepsHueRatios) {
  Open(3);
  SetSlider(2, 0.8f);
  const int work = StartAndCompute();
  ASSERT_TRUE(HelperSlotValid);
  int checked = 0;
  for (int y = 0; y < 50; y += 3)
    for (int x = 0; x < 64; x += 3) {
      const double r1 = GetPixelValue(work, 1, x, y) / GetPixelValue(1, 1, x, y);
      const double r2 = GetPixelValue(work, 2, x, y) / GetPixelValue(1, 2, x, y);
      const double r3 = GetPixelValue(work, 3, x, y) / GetPixelValue(1, 3, x, y);
      ASSERT_NEAR(r1, r2, 1e-4 * std::fabs(r1));
      ASSERT_NEAR(r1, r3, 1e-4 * std::fabs(r1));
      ++checked;
    }
  EXPECT_GT(checked, 300);
  // The auxiliary image is grey.
  EXPECT_EQ(SlotImage[static_cast<size_t>(FilterHelperSlot)].PlaneCount, 1);
}

// Moving only "Stärke" reuses the background: an auxiliary image changed behind the
// dialog's back shows up in the next result; a new radius builds it again.
TEST_F(UnsharpTest, StrengthOnlyChangeReusesTheAuxiliaryImage) {
  Open(1);
  const int work = StartAndCompute();
  const int aux = FilterHelperSlot;
  ASSERT_GT(aux, 0);
  FillPlane(aux, 1, 500.0f);
  SetSlider(2, 0.3f);
  FilterRun().SliderMoved(2);
  FilterRun().ComputeClick();
  EXPECT_EQ(FilterHelperSlot, aux);
  const double s = GetTrackbarValue(6, 2) * 0.01, base = 0.3 * 500.0;
  EXPECT_NEAR(GetPixelValue(work, 1, 10, 10), (GetPixelValue(1, 1, 10, 10) - s * (500.0 - base)) * (1.5 * s + 1.0),
              1e-2);
  SetSlider(1, 0.8f);
  FilterRun().SliderMoved(1);
  FilterRun().ComputeClick();
  EXPECT_NE(GetPixelValue(aux, 1, 10, 10), 500.0f);
}

// Strength 0 with the black point at 0 gives back a grey image unchanged.
TEST_F(UnsharpTest, StrengthZeroReproducesAGreyImage) {
  Open(1);
  SetSlider(2, 0.0f);
  const int work = StartAndCompute();
  EXPECT_EQ(SlotImage[static_cast<size_t>(work)].Planes[1], SlotImage[1].Planes[1]);
}

} // namespace
} // namespace quenlith
