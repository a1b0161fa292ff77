/*
 * Checks the live filter functions 1, 2, 7, 13, 15, 18 and 19, line equalising and green-pixel
 * detection, mostly against values computed in the tests and once against a Python reference. A
 * filter test fills slot 1 with Source, sets levels and sliders and calls Start, which previews
 * into a work slot that is then compared with slot 1. Settings must be in place before Start or be
 * followed by PreviewFilterFunction. Close ends a run before the same test starts another. Slots,
 * slider table, filter bodies and hooks are global, so the fixture resets them around its tests.
 */
#include "processing/LiveFilters.h"

#include "core/DisplaySettings.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "measure/GreenPhase.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace quenlith {
namespace {

using testing_support::MakeImage;

float At(int slot, int plane, int x, int y) {
  return GetPixelValue(slot, plane, x, y);
}

// Slot 1 is the source with a window; the dialog's run frame has the bodies of this module.
class LiveFilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetFunktionDefTable();
    ClearFilterBodies();
    FilterRun().Reset();
    AbortRequested = StopRequested = false;
    OperationFinished = true;
    // Has to come after ClearFilterBodies, which would otherwise remove the bodies registered
    // here.
    InstallGaussAndLiveFilters();
    Hooks().activeWindowSlot = [] { return 1; };
    // The window hooks only do the bookkeeping: showing sets the slot's window flag, and closing
    // frees the slot and reports success.
    Hooks().showImageWindow = [](int slot) { SlotHasWindow[static_cast<size_t>(slot)] = true; };
    Hooks().closeSlotWindow = [](int slot) {
      ReleaseSlot(slot);
      return true;
    };
    // Carries the selection frames from slot 1 to the work slot, as tests set them on the source
    // only.
    FilterRun().View.copyMarkers = [](int src, int dst) {
      SlotMarks[static_cast<size_t>(dst)] = SlotMarks[static_cast<size_t>(src)];
    };
  }
  void TearDown() override {
    FilterRun().Reset();
    ClearFilterBodies();
    ResetShellHooks();
    ResetAllSlots();
    ResetFunktionDefTable();
    AbortRequested = StopRequested = false;
    OperationFinished = true;
  }
  static void Source(int w, int h, int planes, const std::function<float(int, int, int)> &f) {
    MakeImage(1, w, h, planes, f);
    SlotHasWindow[1] = true;
  }
  // Sets the levels on channel 0 with SeparateChannel at 0, so one black and white pair serves the
  // whole image.
  static void SetLevels(int slot, float black, float white) {
    DisplaySettings[static_cast<size_t>(slot)].SeparateChannel = 0;
    DisplaySettings[static_cast<size_t>(slot)].Channels[0].Black = black;
    DisplaySettings[static_cast<size_t>(slot)].Channels[0].White = white;
  }
  // k counts from 1 and position is a fraction from 0 to 1 of the slider's travel.
  // GetTrackbarValue turns it into the function's own unit, for example 0.5 into 0 on a slider
  // from -4 to 4.
  static void SetSlider(int fn, int k, float position) {
    FunktionDefTable[static_cast<size_t>(fn)].Trackbars[static_cast<size_t>(k - 1)].Position = position;
  }
  // Starts the function (which previews at once) and returns the work slot.
  static int Start(int fn) {
    // Function 19 has its own start call; the others are started by number with the name from the
    // table.
    const bool ok = fn == 19 ? FilterRun().StartCielab("CIELAB Helligkeit+Kontrast")
                             : FilterRun().StartFilterFunction(fn, FunktionDefTable[static_cast<size_t>(fn)].Name);
    EXPECT_TRUE(ok);
    return FilterRun().WorkSlot;
  }
  static void Close() {
    FilterRun().CancelClick();
    ASSERT_FALSE(FilterRun().Visible);
  }
};

// ---- Function 1 ----

TEST_F(LiveFilterTest, UnsmearAtStrengthZeroReproducesTheSourceButTheFirstRowsNoData) {
  // The frame covers x 1 to 7 and y 1 to 5, so row 1 is its first row. Of the no-data pixels only
  // (3,1) lies in that row and becomes 0. (3,0) is outside the frame, and (3,2) and (6,4) are
  // further down, so they stay no-data.
  Source(9, 7, 1, [](int x, int y, int) { return (x == 3 && y < 3) || (x == 6 && y == 4) ? NoData : x * 10.0f + y; });
  SlotMarks[1].Shape1Visible = true;
  SlotMarks[1].Shape1 = {1, 1, 7, 5};
  const int work = Start(1);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) {
      const float expected = (x == 3 && y == 1) ? 0.0f : At(1, 1, x, y);
      EXPECT_EQ(At(work, 1, x, y), expected) << x << "," << y;
    }
}

TEST_F(LiveFilterTest, UnsmearSubtractsTheLightAbove) {
  Source(4, 6, 1, [](int x, int y, int) { return x == 2 && y == 3 ? NoData : 1000.0f + 100.0f * x + y; });
  SetSlider(1, 1, 1.0f); // e = 100 * 5e-5
  const int work = Start(1);
  for (int x = 0; x < 4; ++x) {
    // h is the running sum of the corrected values above, starting with the unchanged first row.
    // In column 0 that is 1000, so row 1 becomes 1001 - 5 = 996, h grows to 1996 and row 2 becomes
    // 1002 - 9.98 = 992.02.
    double h = At(1, 1, x, 0);
    EXPECT_EQ(At(work, 1, x, 0), static_cast<float>(h));
    for (int y = 1; y < 6; ++y) {
      const float s = At(1, 1, x, y);
      // A no-data pixel stays as it is and adds nothing to h, so the rows below continue with the
      // sum from above it.
      if (!IsValid(s)) {
        EXPECT_EQ(At(work, 1, x, y), NoData);
        continue;
      }
      const double r = s - h * 0.005;
      EXPECT_EQ(At(work, 1, x, y), static_cast<float>(r)) << x << "," << y;
      h += r;
    }
  }
}

// ---- Function 2 ----

TEST_F(LiveFilterTest, GradientFromTheDisplayLevels) {
  Source(10, 8, 3, [](int x, int y, int p) { return 100.0f * p + x + 3.0f * y; });
  SetLevels(1, 100.0f, 900.0f);
  int work = Start(2); // both sliders at 0
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(SlotImage[static_cast<size_t>(work)].Planes[static_cast<size_t>(p)],
              SlotImage[1].Planes[static_cast<size_t>(p)]);
  SetSlider(2, 1, 1.0f);  // vertical 10
  SetSlider(2, 2, 0.25f); // horizontal -5
  // Moving a slider changes only the table, so the preview has to be run again. It starts from
  // slot 1 and not from the last preview, which is why the expected values use the source.
  FilterRun().PreviewFilterFunction();
  // The display range of 800 gives steps of 40 per row and -16 per column. The plane is zero at y
  // = 4 and x = 4. At (0,0) of plane 2 the source value 200 becomes 200 + 160 + 64 = 424.
  const double dv = 800.0 / 8 * 10 * 0.04, dh = 800.0 / 10 * -5 * 0.04;
  for (int y : {0, 3, 7})
    for (int x : {0, 4, 9})
      EXPECT_FLOAT_EQ(At(work, 2, x, y), static_cast<float>(At(1, 2, x, y) - (y - 4.0) * dv - (5.0 - (x + 1)) * dh));
}

// ---- Function 7 ----

TEST_F(LiveFilterTest, SaturationNeutralAndGreyAndZero) {
  Source(6, 5, 3, [](int x, int y, int p) { return 200.0f + 50.0f * x * p + 7.0f * y; });
  SetLevels(1, 100.0f, 2000.0f);
  SetSlider(7, 1, 0.25f);                           // strength 100
  // Before Start the box is set in the table. Once the function is running, the test changes
  // FilterRun().Checks instead.
  FunktionDefTable[7].CheckBoxes[0].Checked = true; // "Kein Gamma"
  int work = Start(7);
  for (int p = 1; p <= 3; ++p)
    for (int i = 0; i < 30; ++i)
      EXPECT_NEAR(SlotImage[static_cast<size_t>(work)].Planes[static_cast<size_t>(p)][static_cast<size_t>(i)],
                  SlotImage[1].Planes[static_cast<size_t>(p)][static_cast<size_t>(i)], 2e-3);
  // Strength 0 with gamma: every pixel becomes its grey value in all three planes.
  FilterRun().Checks[0] = false;
  SetSlider(7, 1, 0.0f);
  FilterRun().PreviewFilterFunction();
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) {
      EXPECT_FLOAT_EQ(At(work, 1, x, y), At(work, 2, x, y));
      EXPECT_FLOAT_EQ(At(work, 1, x, y), At(work, 3, x, y));
    }
  // The run is cancelled before Source replaces the image in slot 1 with a grey one.
  Close();
  // A grey image is left alone.
  Source(6, 5, 1, [](int x, int y, int) { return 10.0f * x + y; });
  SetSlider(7, 1, 1.0f);
  work = Start(7);
  EXPECT_EQ(SlotImage[static_cast<size_t>(work)].Planes[1], SlotImage[1].Planes[1]);
}

// A flat display range (white = black) must not divide by zero.
TEST_F(LiveFilterTest, SaturationWithAFlatDisplayRangeStaysFinite) {
  Source(4, 4, 3, [](int x, int, int p) { return 100.0f * p + x; });
  SetLevels(1, 50.0f, 50.0f);
  const int work = Start(7);
  for (int p = 1; p <= 3; ++p)
    for (float v : SlotImage[static_cast<size_t>(work)].Planes[static_cast<size_t>(p)])
      EXPECT_TRUE(std::isfinite(v));
}

// ---- Function 13 ----

TEST_F(LiveFilterTest, DeinterlaceRoundsTheRowOffsetHalfToEven) {
  // Only odd rows move, by whole steps of two rows so that samples come from odd rows again. Half
  // the vertical value is rounded to even and doubled to give a; b is the neighbour on the other
  // side of the true position. For v = 3, 1.5 rounds to 2, so row 3 blends rows 7 and 5 equally
  // and gets the value of row 6.
  struct Case {
    const char *name;
    float vertical;
    int a;    // row offset of the main sample
    int b;    // row offset of the blended sample
    double w; // its weight
  };
  const Case cases[] = {
      {"v 0 copies the row itself", 0.0f, 0, 2, 0.0},  {"v 1 blends two below at half", 1.0f, 0, 2, 0.5},
      {"v -1: -0.5 rounds to 0", -1.0f, 0, -2, 0.5},   {"v 3: 1.5 rounds to 2", 3.0f, 4, 2, 0.5},
      {"v -3: -1.5 rounds to -2", -3.0f, -4, -2, 0.5}, {"v 2 is a whole offset", 2.0f, 2, 4, 0.0},
      {"v 0.5 blends at a quarter", 0.5f, 0, 2, 0.25},
  };
  Source(7, 12, 1, [](int x, int y, int) { return 10.0f * y + x; });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetSlider(13, 1, 0.5f);                       // horizontal 0
    // The slider runs from -4 to 4. All the values used give exact binary fractions, so the check
    // below can ask for equality.
    SetSlider(13, 2, (c.vertical + 4.0f) / 8.0f); // vertical
    ASSERT_EQ(GetTrackbarValue(13, 2), c.vertical);
    const int work = Start(13);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 7; ++x) {
        double expected = At(1, 1, x, y);
        // An odd row whose main sample falls outside the image keeps its values: with v = 3, row 9
        // would need row 13. If only the blended sample is outside, the main one is used unmixed,
        // as for row 11 with v = 1.
        if (y % 2 == 1 && y + c.a >= 0 && y + c.a < 12) {
          expected = At(1, 1, x, y + c.a);
          if (y + c.b >= 0 && y + c.b < 12)
            expected = expected * (1 - c.w) + At(1, 1, x, y + c.b) * c.w;
        }
        EXPECT_FLOAT_EQ(At(work, 1, x, y), static_cast<float>(expected)) << x << "," << y;
      }
    Close();
  }
}

TEST_F(LiveFilterTest, DeinterlaceShiftsTheOddRowsSideways) {
  Source(8, 4, 1, [](int x, int y, int) { return 10.0f * y + x; });
  // At a horizontal value of 0.5 an odd row is read half a pixel further left, so (3,1) turns from
  // 13 into 12.5. The even row 2 keeps its 23.
  SetSlider(13, 1, 0.5f + 0.5f / 8); // horizontal 0.5
  SetSlider(13, 2, 0.5f);
  const int work = Start(13);
  EXPECT_FLOAT_EQ(At(work, 1, 3, 1), 12.5f);
  EXPECT_FLOAT_EQ(At(work, 1, 3, 2), 23.0f);
}

// ---- Function 18 ----

TEST_F(LiveFilterTest, HaloColoursAreLimitedByTheOtherPlanes) {
  // A fixed seed gives the same picture on each run. The values are laid out plane after plane,
  // then row by row.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1000.0f);
  std::vector<float> values(3 * 20 * 10);
  for (float &v : values)
    v = u(rng);
  Source(20, 10, 3, [&](int x, int y, int p) { return values[static_cast<size_t>(((p - 1) * 10 + y) * 20 + x)]; });
  SlotImage[1].MaxValue = 1000.0f;
  SlotImage[1].MinValue = 0.0f;
  struct Case {
    int item;
    std::vector<int> halo;
    std::vector<int> by;
  };
  // Each item names the planes that are limited and the planes that limit them. For item 0, a
  // pixel of 800, 300, 500 becomes 500, 300, 500, because plane 1 may not exceed the larger of the
  // other two.
  const Case cases[] = {{0, {1}, {2, 3}}, {1, {2}, {1, 3}}, {2, {3}, {1, 2}},
                        {3, {1, 2}, {3}}, {4, {1, 3}, {2}}, {5, {2, 3}, {1}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.item);
    // The choice is made before Start, because Start already computes the preview that is
    // compared.
    FilterRun().Radio2Index = c.item;
    SetSlider(18, 1, 0.0f); // gain 1
    SetSlider(18, 2, 0.0f); // offset 0
    const int work = Start(18);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 20; ++x) {
        // Starting the maximum from NoData relies on that marker being lower than the samples,
        // which here lie between 0 and 1000.
        float limit = NoData;
        for (int p : c.by)
          limit = std::max(limit, At(1, p, x, y));
        for (int p = 1; p <= 3; ++p) {
          const bool halo = std::find(c.halo.begin(), c.halo.end(), p) != c.halo.end();
          EXPECT_EQ(At(work, p, x, y), halo ? std::min(At(1, p, x, y), limit) : At(1, p, x, y));
        }
      }
    Close();
  }
}

// ---- Function 19 and AdjustCIELAB ----

TEST_F(LiveFilterTest, CielabMatchesAnIndependentNumpyReference) {
  // The random samples reach 70000, beyond the 65535 of the first parameter set, so values above
  // the range are covered too.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 70000.0f);
  constexpr int W = 40, H = 25;
  std::vector<float> v(3 * W * H);
  for (float &x : v)
    x = u(rng);
  // Some pixels at and below black, some dark (the linear branch of the conversion).
  for (int i = 0; i < 40; ++i)
    for (int p = 0; p < 3; ++p)
      v[static_cast<size_t>(p * W * H + i)] = i < 20 ? 500.0f * static_cast<float>(p) : 1000.0f + 30.0f * i;
  Source(W, H, 3, [&](int x, int y, int p) { return v[static_cast<size_t>((p - 1) * W * H + y * W + x)]; });
  // The copy gives slot 2 the right shape as the target. Slot 1 is never written, so each
  // parameter set starts from the same pixels.
  ASSERT_TRUE(CopySlot(1, 2));
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quenlith_cielab_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const TCielabParams sets[] = {{1.0, 1.0, 0.0, 65535.0, 1000.0},
                                {1.7, 0.4, 35.0, 60000.0, 0.0},
                                {0.0, 3.0, -60.0, 40000.0, 2500.0},
                                {2.0, 1.0, 8.0, 0.5, 0.0}};
  for (const TCielabParams &pr : sets) {
    SCOPED_TRACE(pr.Saturation);
    ASSERT_TRUE(AdjustCIELAB(1, 2, {0, 0, W - 1, H - 1}, pr));
    {
      // The inner block closes the stream, so the whole input is on disk before the script starts.
      // With 17 digits the numbers survive the way through text unchanged.
      std::ofstream in(dir / "in.txt");
      in.precision(17);
      in << pr.Saturation << " " << pr.Contrast << " " << pr.Brightness << " " << pr.White << " " << pr.Black << "\n";
      for (int i = 0; i < W * H; ++i)
        in << v[static_cast<size_t>(i)] << " " << v[static_cast<size_t>(W * H + i)] << " "
           << v[static_cast<size_t>(2 * W * H + i)] << "\n";
    }
    const std::string script =
        (std::filesystem::path(QUENLITH_TEST_DATA).parent_path() / "processing" / "cielab_reference.py").string();
    // Debian's interpreter, which has python3-numpy (one on PATH may be a private one).
    const std::string cmd =
        "/usr/bin/python3 '" + script + "' '" + (dir / "in.txt").string() + "' '" + (dir / "out.txt").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream out(dir / "out.txt");
    // The reference lists three values per pixel, so the planes form the inner loop here, unlike
    // in the plane-wise array v.
    for (int i = 0; i < W * H; ++i)
      for (int p = 0; p < 3; ++p) {
        double ref = 0;
        ASSERT_TRUE(out >> ref) << i;
        const double ours = SlotImage[2].Planes[static_cast<size_t>(p + 1)][static_cast<size_t>(i)];
        // The tolerance is relative for large values and absolute below 1: a reference of 20000
        // allows 0.2, one of 0.1 allows 0.00001.
        ASSERT_LE(std::fabs(ours - ref), 1e-5 * std::max(1.0, std::fabs(ref))) << i << " plane " << p + 1;
      }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(LiveFilterTest, CielabNeutralSettingsAreNotTheIdentity) {
  Source(3, 1, 3, [](int x, int, int) { return x == 0 ? 0.0f : 20000.0f; });
  SetLevels(1, 0.0f, 65535.0f);
  SetSlider(19, 1, 0.5f);                              // brightness 0
  // The contrast slider follows 0.25 + 4.75 * position squared, so contrast 1 needs the root of
  // 0.75 / 4.75, about 0.397.
  SetSlider(19, 2, std::sqrt((1.0f - 0.25f) / 4.75f)); // contrast 1 (quadratic)
  SetSlider(19, 3, 0.5f);                              // saturation 100
  ASSERT_NEAR(GetTrackbarValue(19, 2), 1.0f, 1e-6);
  const int work = Start(19);
  // Pixel 1 is a neutral grey of 20000 in all planes, yet red rises by more than one percent. The
  // test fixes this behaviour, so a shortcut for neutral settings would break it.
  EXPECT_GT(At(work, 1, 1, 0), 20000.0f * 1.01f); // red brighter
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(At(work, p, 0, 0), 0.0f); // black stays black
  Close();
  // A grey image is left alone.
  Source(3, 2, 1, [](int x, int y, int) { return 100.0f * x + y; });
  const int grey = Start(19);
  EXPECT_EQ(SlotImage[static_cast<size_t>(grey)].Planes[1], SlotImage[1].Planes[1]);
}

// ---- EqualizeLines ----

class EqualizeLinesTest : public LiveFilterTest {
protected:
  // Takes the quantile over the valid samples from x0 to x1, both included. q is a fraction, while
  // EqualizeLines takes percent: 0.5 here matches 50 there.
  static float RowQuantile(int slot, int y, int x0, int x1, float q) {
    std::vector<float> v;
    for (int x = x0; x <= x1; ++x)
      if (IsValid(At(slot, 1, x, y)))
        v.push_back(At(slot, 1, x, y));
    return Quantile(static_cast<int>(v.size()), v.data(), q);
  }
  // EqualizeLines reads its measuring area from these globals. RegionWholeImage sets the full
  // extent first, so the narrower column range has to follow it.
  static void Region(int x0, int x1, int slot) {
    RegionWholeImage(slot);
    RegionX0 = x0;
    RegionX1 = x1;
  }
};

// One brightness offset per row, with a mean of 33.5. Images that index it by y may have at most 8
// rows.
constexpr float Offsets[] = {10.0f, 35.0f, 22.0f, 80.0f, 41.0f, 15.0f, 60.0f, 5.0f};

TEST_F(EqualizeLinesTest, AbsoluteModeMovesEveryRowToTheMean) {
  // Half the samples of a row are 0.25 higher, so the median falls between the two groups at
  // 0.125. The common target is thus 1000 + 33.5 + 0.125 = 1033.625, and row 3 comes down by 46.5
  // from 1080.125.
  Source(12, 8, 1, [](int x, int y, int) { return 1000.0f + Offsets[y] + (x % 2 == 0 ? 0.0f : 0.25f); });
  ASSERT_TRUE(CopySlot(1, 2));
  Region(0, 11, 2);
  ASSERT_TRUE(EqualizeLines(1, 2, false, 50.0f));
  const float first = RowQuantile(2, 0, 0, 11, 0.5f);
  double mean = 0;
  for (float o : Offsets)
    mean += 1000.0 + o + 0.125;
  EXPECT_NEAR(first, mean / 8, 1e-3);
  for (int y = 1; y < 8; ++y)
    EXPECT_NEAR(RowQuantile(2, y, 0, 11, 0.5f), first, 1e-3) << y;
}

TEST_F(EqualizeLinesTest, ARowWithoutValidSamplesKeepsItsValues) {
  // Row 2 is valid only in columns 0 to 2, left of the region that starts at 3. It therefore
  // offers nothing to measure, and even its valid pixels must stay unchanged.
  Source(12, 6, 1, [](int x, int y, int) { return y == 2 && x >= 3 ? NoData : 500.0f + Offsets[y] + x * 0.01f; });
  ASSERT_TRUE(CopySlot(1, 2));
  Region(3, 11, 2);
  ASSERT_TRUE(EqualizeLines(1, 2, false, 50.0f));
  for (int x = 0; x < 12; ++x)
    EXPECT_EQ(At(2, 1, x, 2), At(1, 1, x, 2)) << x;
  // Shows that the call did correct a measurable row, so the unchanged row 2 is not just the
  // result of nothing being done.
  EXPECT_NE(At(2, 1, 5, 1), At(1, 1, 5, 1));
}

TEST_F(EqualizeLinesTest, RelativeModeTakesEachRowAgainstTheOneAbove) {
  // Rows 1 apart (within three times the noise limit), and a jump of 100 in row 3 that no
  // row difference can measure: that row keeps the offset carried from above instead of
  // being lowered by its whole brightness.
  Source(16, 5, 1, [](int, int y, int) { return 300.0f + y + (y >= 3 ? 100.0f : 0.0f); });
  ASSERT_TRUE(CopySlot(1, 2));
  Region(0, 15, 2);
  ASSERT_TRUE(EqualizeLines(1, 2, true, 50.0f));
  // n never drops below 0.5, so the limit 3 * n is at least 1.5. The two assertions make sure that
  // the step of 1 counts as measurable and the jump of 100 does not.
  const double n = std::max(0.5, 5.0 * EstimatePlaneNoise(1, 1));
  ASSERT_LT(1.0, 3 * n);
  ASSERT_GT(100.0, 3 * n);
  // The offset carried down shrinks from row to row and stops at 0, so an old correction fades
  // out. With n = 0.5 an offset of 1 becomes 0.909 - 0.02 = 0.889.
  const auto decay = [n](double o) { return std::max(0.0, o / 1.1 - 0.04 * n); };
  EXPECT_EQ(At(2, 1, 4, 0), 300.0f);
  // With n = 0.5 the offsets of rows 1 to 4 are 1, 1.889, 1.697 and 2.523. Row 3 only gets the
  // faded offset, as its jump is not added, and row 4 again adds its own step of 1.
  double o = 1.0;
  EXPECT_FLOAT_EQ(At(2, 1, 4, 1), static_cast<float>(301.0 - o));
  o = decay(o) + 1.0;
  EXPECT_FLOAT_EQ(At(2, 1, 4, 2), static_cast<float>(302.0 - o));
  o = decay(o);
  EXPECT_FLOAT_EQ(At(2, 1, 4, 3), static_cast<float>(403.0 - o));
  o = decay(o) + 1.0;
  EXPECT_FLOAT_EQ(At(2, 1, 4, 4), static_cast<float>(404.0 - o));
}

// With the work window's second frame a second pass measures its columns and the two
// corrections are averaged.
TEST_F(EqualizeLinesTest, SecondFrameAveragesTwoPasses) {
  // The right half has three times the row offsets of the left, so the two passes measure
  // different corrections. In row 0 they are 23.5 and 70.5, which average to 47 and apply to both
  // halves: 1010 becomes 1057 and 1030 becomes 1077.
  Source(20, 8, 1, [](int x, int y, int) { return 1000.0f + (x < 10 ? Offsets[y] : 3.0f * Offsets[y]); });
  ASSERT_TRUE(CopySlot(1, 2));
  SlotHasWindow[2] = true;
  SlotMarks[2].Shape2Visible = true;
  SlotMarks[2].Shape2 = {10, 0, 19, 7};
  Region(0, 9, 2);
  ASSERT_TRUE(EqualizeLines(1, 2, false, 50.0f));
  double mean = 0;
  for (float o : Offsets)
    mean += o;
  mean /= 8;
  for (int y = 0; y < 8; ++y)
    for (int x : {0, 15}) {
      const double s = At(1, 1, x, y);
      const double c1 = s + (1000.0 + mean) - (1000.0 + Offsets[y]);
      const double c2 = s + (1000.0 + 3 * mean) - (1000.0 + 3 * Offsets[y]);
      EXPECT_NEAR(At(2, 1, x, y), (c1 + c2) / 2, 1e-3) << x << "," << y;
    }
  // The second pass works on other columns, but the caller's region must be back in place
  // afterwards.
  EXPECT_EQ(RegionX0, 0);
  EXPECT_EQ(RegionX1, 9);
}

// On an RGGB mosaic only the green pixels ((x + y) odd) are measured.
TEST_F(EqualizeLinesTest, MosaicSamplesOnlyItsGreenPixels) {
  // The other pixels are far from the green level and change with the row. In row 0, half the
  // samples are 500 and half 2010, so a median over all of them would miss the green value.
  Source(16, 8, 1, [](int x, int y, int) {
    return (x + y) % 2 == 1 ? 2000.0f + Offsets[y] : (y % 2 == 0 ? 500.0f + 40.0f * y : 4000.0f - 70.0f * y);
  });
  SlotImage[1].CfaPattern = 0x94949494u;
  ASSERT_EQ(DetectGreenPhase(1), 1);
  ASSERT_TRUE(CopySlot(1, 2));
  Region(0, 15, 2);
  ASSERT_TRUE(EqualizeLines(1, 2, false, 50.0f));
  double mean = 0;
  for (float o : Offsets)
    mean += 2000.0 + o;
  mean /= 8;
  // Starts at x = 1 in even rows and x = 0 in odd rows, which makes x + y odd. These pixels must
  // all reach 2033.5.
  for (int y = 0; y < 8; ++y)
    for (int x = 1 - y % 2; x < 16; x += 2)
      EXPECT_NEAR(At(2, 1, x, y), mean, 1e-3) << x << "," << y;
}

// The result is the parity of x + y at the green pixels, or -1 if there is none to find. This test
// has no fixture, so it resets the slots itself before and after.
TEST(GreenPhaseTest, FromTheFilterCodeOrMeasured) {
  ResetAllSlots();
  struct Case {
    const char *name;
    std::uint32_t code;
    int greenParity; // -1: a plain grey image
    int planes;
    int expected;
  };
  // The images with a filter code are uniform, so only the code can supply the answer. Code 0
  // leaves the decision to the pixels, and three planes give -1 even with a code.
  const Case cases[] = {{"RGGB code", 0x94949494u, -1, 1, 1},
                        {"BGGR code", 0x16161616u, -1, 1, 1},
                        {"GRBG code", 0x61616161u, -1, 1, 0},
                        {"GBRG code", 0x49494949u, -1, 1, 0},
                        {"colour image", 0x94949494u, -1, 3, -1},
                        {"measured odd", 0, 1, 1, 1},
                        {"measured even", 0, 0, 1, 0},
                        {"uniform grey", 0, -1, 1, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, 12, 10, c.planes, [&c](int x, int y, int) {
      if (c.greenParity < 0)
        return 100.0f;
      // Pixels of the green parity form a smooth ramp, while the others jump between 200 and 3000
      // from row to row. That difference is all there is to measure.
      return (x + y) % 2 == c.greenParity ? 1000.0f + x : (y % 2 ? 200.0f : 3000.0f);
    });
    SlotImage[1].CfaPattern = c.code;
    EXPECT_EQ(DetectGreenPhase(1), c.expected);
  }
  ResetAllSlots();
}

// ---- Bad input ----

TEST_F(LiveFilterTest, BadImagesDoNotBreakAnyLiveFunction) {
  struct Shape {
    const char *name;
    int w, h;
    bool noData;
  };
  const Shape shapes[] = {
      {"one pixel", 1, 1, false}, {"one column", 1, 9, false}, {"one row", 9, 1, false}, {"all no-data", 6, 5, true}};
  for (const Shape &s : shapes)
    for (int planes : {1, 3})
      for (int fn : {1, 2, 7, 13, 15, 18, 19}) {
        SCOPED_TRACE(std::string(s.name) + " planes " + std::to_string(planes) + " function " + std::to_string(fn));
        Source(s.w, s.h, planes, [&s](int x, int y, int p) { return s.noData ? NoData : 10.0f * x + y + p; });
        // A selection partly outside the image.
        SlotMarks[1].Shape1Visible = true;
        // For the single pixel this frame runs from (-3,-2) to (5,6), so it reaches past the image
        // on all four sides.
        SlotMarks[1].Shape1 = {-3, -2, s.w + 4, s.h + 5};
        SetSlider(fn, 1, 0.8f);
        const int work = Start(fn);
        ASSERT_GT(work, 0);
        // Function 1 is left out because it turns no-data in the first row of its frame into 0.
        // The others must not invent values where the source has none.
        if (s.noData && fn != 1) {
          for (int p = 1; p <= planes; ++p)
            for (float v : SlotImage[static_cast<size_t>(work)].Planes[static_cast<size_t>(p)])
              EXPECT_FALSE(IsValid(v));
        }
        Close();
        // The frame is cleared after each run, so the next combination begins without marks from
        // this one.
        SlotMarks[1] = TSlotMarks{};
      }
}

} // namespace
} // namespace quenlith
