// Writing the display stretch into the data: the worked example of a linear stretch with
// its linear extension, the output scale, the equalisation blend on an empty histogram,
// the luminance modes, no data, and an allocation failure that must change nothing.
#include "display/ApplyStretch.h"

#include "core/DisplaySettings.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {
// Set by a test: the next allocation of this many bytes fails.
std::size_t g_failSize = 0;
} // namespace

// Only this test binary replaces the allocator, to make one allocation fail. The pair
// below is malloc/free underneath, which the compiler cannot see as matching.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size) {
  if (g_failSize != 0 && size == g_failSize) {
    g_failSize = 0;
    throw std::bad_alloc();
  }
  if (void *p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

using namespace quenlith;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class ApplyStretchTest : public ::testing::Test {
protected:
  std::vector<std::string> messages;
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
  }
  void TearDown() override {
    ResetShellHooks();
    ResetAllSlots();
  }
  // One row of pixels; planes hold values[p - 1][x].
  static void Row(int slot, const std::vector<std::vector<float>> &values, int model = 0) {
    const size_t s = static_cast<size_t>(slot);
    SlotUsed[s] = true;
    FIT &img = SlotImage[s];
    img = FIT{};
    img.Width = static_cast<int>(values[0].size());
    img.Height = 1;
    img.PlaneCount = static_cast<int>(values.size());
    img.IsColor = values.size() == 3;
    img.ColorModel = model;
    for (size_t p = 0; p < values.size(); ++p)
      img.Planes[p + 1] = values[p];
    TDisplaySettings &ds = DisplaySettings[s];
    ds = TDisplaySettings{};
    for (auto &b : ds.Channels) {
      b.Gamma = 1.0f;
      b.Rounded = false;
      b.Black = 0.0f;
      b.White = 65535.0f;
    }
    ds.RangeLow = -100000.0f;
    ds.RangeHigh = 100000.0f;
  }
  static void Levels(int slot, float gamma, float black, float white, bool rounded = false) {
    for (auto &b : DisplaySettings[static_cast<size_t>(slot)].Channels) {
      b.Gamma = gamma;
      b.Black = black;
      b.White = white;
      b.Rounded = rounded;
      for (int i = 0; i < 5; ++i)
        b.CurvePoints[static_cast<size_t>(i)] = {black + (i + 1) * (white - black) / 6.0f, (i + 1) / 6.0f};
      b.CurveStart = {black, 0.0f};
      b.CurveEnd = {white, 1.0f};
    }
  }
  static float Px(int slot, int plane, int x) {
    return SlotImage[static_cast<size_t>(slot)].Planes[static_cast<size_t>(plane)][static_cast<size_t>(x)];
  }
};

TEST_F(ApplyStretchTest, LinearStretchWithItsLinearExtension) {
  // Gamma 1, black 100, white 1100: s = 400; 600 is entry 200000 (32767.5); the slopes
  // per table step are 65535 * 2 / 400000 / 2 = 0.1638375 at both ends, so 1200 gives
  // 65535 + 40000 * 0.1638375 = 72088.5 and 0 gives -40000 * 0.1638375 = -6553.5.
  Row(1, {{600, 100, 1100, 1200, 0, NoData, kNaN}});
  Levels(1, 1.0f, 100.0f, 1100.0f);
  ASSERT_TRUE(ApplyDisplayCurveToData(1, 65535.0));
  EXPECT_FLOAT_EQ(Px(1, 1, 0), 32767.5f);
  EXPECT_FLOAT_EQ(Px(1, 1, 1), 0.0f);
  EXPECT_FLOAT_EQ(Px(1, 1, 2), 65535.0f);
  EXPECT_NEAR(Px(1, 1, 3), 72088.5, 0.05);
  EXPECT_NEAR(Px(1, 1, 4), -6553.5, 0.05);
  EXPECT_EQ(Px(1, 1, 5), NoData);
  EXPECT_TRUE(std::isnan(Px(1, 1, 6)));
  const TDisplaySettings &ds = DisplaySettings[1];
  EXPECT_EQ(ds.Channels[0].Black, 0.0f);
  EXPECT_EQ(ds.Channels[0].White, 65535.0f);
  EXPECT_EQ(ds.Channels[0].Gamma, 1.0f);
  EXPECT_TRUE(ds.Dirty);
  EXPECT_EQ(SlotImage[1].MaxValue, Px(1, 1, 3));
  EXPECT_GE(ds.RangeHigh, 65535.0f);
}

TEST_F(ApplyStretchTest, OutputScaleAndIdentity) {
  Row(1, {{600, 100, 1100}});
  Levels(1, 1.0f, 100.0f, 1100.0f);
  ASSERT_TRUE(ApplyDisplayCurveToData(1, 255.0));
  EXPECT_FLOAT_EQ(Px(1, 1, 0), 127.5f);
  EXPECT_FLOAT_EQ(Px(1, 1, 2), 255.0f);

  // Black 0, white 65535, gamma 1: the values come back within half a table step.
  Row(2, {{0, 1, 1000, 32768, 65535}});
  ASSERT_TRUE(ApplyDisplayCurveToData(2, 65535.0));
  for (int x = 0; x < 5; ++x)
    EXPECT_NEAR(Px(2, 1, x), std::vector<float>({0, 1, 1000, 32768, 65535})[static_cast<size_t>(x)], 0.082) << x;
}

TEST_F(ApplyStretchTest, GammaAndCurveTables) {
  // Plain gamma 2 at the middle: 65535 * sqrt(0.5); soft gamma 1 is the straight line;
  // the straight curve through the diagonal is linear.
  struct Case {
    const char *name;
    float gamma;
    bool rounded;
    double expected;
  };
  const Case cases[] = {
      {"plain gamma 2", 2.0f, false, 65535.0 * std::sqrt(0.5)},
      {"soft gamma 1", 1.0f, true, 32767.5},
      {"straight curve on the diagonal", -10.0f, false, 32767.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Row(1, {{500}});
    Levels(1, c.gamma, 0.0f, 1000.0f, c.rounded);
    ASSERT_TRUE(ApplyDisplayCurveToData(1, 65535.0));
    EXPECT_NEAR(Px(1, 1, 0), c.expected, 0.05);
  }
}

// Fault mended: with no pixel between black and white the blend divided by a total of 0
// and turned every pixel into NaN.
TEST_F(ApplyStretchTest, BlendOnAnEmptyHistogramStaysFinite) {
  Row(1, {{-50, -10, -1}});
  Levels(1, -1.0f, 0.0f, 100.0f);
  ASSERT_TRUE(ApplyDisplayCurveToData(1, 65535.0));
  for (int x = 0; x < 3; ++x) {
    EXPECT_TRUE(std::isfinite(Px(1, 1, x))) << x;
    EXPECT_EQ(Px(1, 1, x), 0.0f) << x; // a flat table has no slope below black
  }
}

TEST_F(ApplyStretchTest, FullEqualisationSpreadsTheRanks) {
  std::vector<float> row;
  for (int i = 0; i < 100; ++i)
    row.push_back(static_cast<float>(i * i)); // crowded at the dark end
  Row(1, {row});
  Levels(1, -1.0f, 0.0f, 9801.0f);
  ASSERT_TRUE(ApplyDisplayCurveToData(1, 65535.0));
  // (Neighbours whose values round into the same histogram cell may share an output.)
  for (int i = 1; i < 100; ++i)
    ASSERT_GE(Px(1, 1, i), Px(1, 1, i - 1)) << i;
  // Equalised, the ranks are spread evenly: pixel i sits near i / 100 of the scale.
  for (int i : {10, 50, 90})
    EXPECT_NEAR(Px(1, 1, i), 65535.0 * i / 100.0, 65535.0 * 0.02) << i;
  EXPECT_NEAR(Px(1, 1, 99), 65535.0, 65535.0 * 0.02);
}

TEST_F(ApplyStretchTest, LuminanceModeKeepsTheColour) {
  // RGB with LumaOnly and gamma 2: the ratios stay nearly (the mapping's offsets of 655.35
  // and 4000 table units bend them a little), the brightness rises.
  Row(1, {{20000, 30000}, {10000, 30000}, {5000, 30000}});
  DisplaySettings[1].LumaOnly = true;
  Levels(1, 2.0f, 0.0f, 65535.0f);
  ASSERT_TRUE(ApplyDisplayCurveToData(1, 65535.0));
  EXPECT_GT(Px(1, 2, 0), 10000.0f);
  EXPECT_NEAR(Px(1, 1, 0) / Px(1, 2, 0), 2.0, 0.1);
  EXPECT_NEAR(Px(1, 2, 0) / Px(1, 3, 0), 2.0, 0.1);
  EXPECT_FLOAT_EQ(Px(1, 1, 1), Px(1, 2, 1)); // grey stays grey
  EXPECT_FLOAT_EQ(Px(1, 2, 1), Px(1, 3, 1));
  EXPECT_NEAR(Px(1, 2, 1), 65535.0 * std::sqrt(30000.0 / 65535.0), 40.0);

  // YUV: Y through the table, U and V scaled with it; a pixel without U stays.
  Row(2, {{1000, 1000}, {100, NoData}, {-50, 7}}, 1);
  Levels(2, 1.0f, 0.0f, 2000.0f);
  ASSERT_TRUE(ApplyDisplayCurveToData(2, 65535.0));
  // u = 1000 * 200 = 200000, Y' = 32767.5, f = (655.35 + 32767.5) / 204000; U *= f * 200.
  const double f = (655.35 + 32767.5) / 204000.0;
  EXPECT_FLOAT_EQ(Px(2, 1, 0), 32767.5f);
  EXPECT_NEAR(Px(2, 2, 0), 100.0 * f * 200.0, 0.01);
  EXPECT_NEAR(Px(2, 3, 0), -50.0 * f * 200.0, 0.01);
  EXPECT_EQ(Px(2, 1, 1), 1000.0f);
  EXPECT_EQ(Px(2, 3, 1), 7.0f);
}

// The display clips each channel at black before it takes the luminance, so a dark pixel
// with one channel above black shows that channel's colour; its data must keep it.
TEST_F(ApplyStretchTest, LuminanceBelowBlackKeepsAChannelAboveBlack) {
  // Black 500: red and green 70 and 20 below, blue 30 above (luminance below black); the
  // second pixel lies wholly below black.
  Row(1, {{430, 100}, {480, 200}, {530, 300}});
  DisplaySettings[1].LumaOnly = true;
  Levels(1, 2.0f, 500.0f, 2500.0f);
  ASSERT_TRUE(ApplyDisplayCurveToData(1, 65535.0));
  EXPECT_GT(Px(1, 3, 0), Px(1, 1, 0));
  EXPECT_GT(Px(1, 3, 0), 255.0f); // visible after the plain 0..65535 stretch
  // Worked as the display does: channels clipped at 0, luminance 0.114 * 30 of the span.
  const double l = 0.114 * 30.0 * 200.0, tl = 65535.0 * std::sqrt(l / 400000.0);
  const double f = (655.35 + tl) / (l + 4000.0);
  EXPECT_NEAR(Px(1, 3, 0), (30.0 * 200.0 - l) * f + tl, 0.05);
  EXPECT_NEAR(Px(1, 1, 0), std::max(0.0, (0.0 - l) * f + tl), 0.05);
  // Wholly below black: the linear extension below 0 stays.
  EXPECT_LT(Px(1, 1, 1), Px(1, 3, 1));
  EXPECT_LT(Px(1, 3, 1), 0.0f);
}

TEST_F(ApplyStretchTest, SeparateChannelsUseTheirBlocks) {
  Row(1, {{500}, {500}, {500}});
  TDisplaySettings &ds = DisplaySettings[1];
  ds.SeparateChannel = 1;
  ds.Channels[0] = {};
  ds.Channels[0].Black = 0;
  ds.Channels[0].White = 1000;
  ds.Channels[1] = ds.Channels[0];
  ds.Channels[1].White = 2000;
  ds.Channels[2] = ds.Channels[0];
  ds.Channels[2].Black = 500;
  ds.Channels[2].White = 1500;
  ASSERT_TRUE(ApplyDisplayCurveToData(1, 65535.0));
  EXPECT_FLOAT_EQ(Px(1, 1, 0), 32767.5f);
  EXPECT_FLOAT_EQ(Px(1, 2, 0), 16383.75f);
  EXPECT_FLOAT_EQ(Px(1, 3, 0), 0.0f);
}

// The planes are mapped and the blend's histogram counted in row bands: the same bits on
// one worker and on many, for every kind of mapping.
TEST_F(ApplyStretchTest, SameResultOnAnyNumberOfWorkers) {
  const struct {
    const char *name;
    int planes, model, separate;
    bool luma;
    float gamma;
  } cases[] = {
      {"grey blend", 1, 0, 0, false, -0.7f},         {"grey soft gamma", 1, 0, 0, false, 1.8f},
      {"RGB luminance blend", 3, 0, 0, true, -1.0f}, {"RGB separate blend", 3, 0, 1, false, -0.4f},
      {"YUV blend", 3, 1, 0, false, -0.6f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> results;
    for (int workers : {1, 3, 8}) {
      SetParallelWorkerCount(workers);
      std::vector<std::vector<float>> rows(static_cast<size_t>(c.planes));
      const int w = 257, h = 301;
      for (int p = 0; p < c.planes; ++p)
        for (int i = 0; i < w * h; ++i)
          rows[static_cast<size_t>(p)].push_back(static_cast<float>((i * (7 + p) * 2654435761u) % 65536u) - 3000.0f);
      Row(1, rows, c.model);
      FIT &img = SlotImage[1];
      img.Width = w;
      img.Height = h;
      DisplaySettings[1].LumaOnly = c.luma;
      Levels(1, c.gamma, 1000.0f, 50000.0f);
      DisplaySettings[1].SeparateChannel = c.separate;
      ASSERT_TRUE(ApplyDisplayCurveToData(1, 65535.0));
      std::vector<float> all;
      for (int p = 1; p <= c.planes; ++p)
        all.insert(all.end(), img.Planes[static_cast<size_t>(p)].begin(), img.Planes[static_cast<size_t>(p)].end());
      results.push_back(all);
    }
    SetParallelWorkerCount(0);
    for (size_t r = 1; r < results.size(); ++r)
      EXPECT_EQ(0, std::memcmp(results[0].data(), results[r].data(), results[0].size() * sizeof(float))) << r;
  }
}

// Fault mended: a failure in the middle left the image half converted and the levels
// reset. Now the memory is had before the first pixel changes, or nothing changes.
TEST_F(ApplyStretchTest, LackOfMemoryChangesNothing) {
  Row(1, {{600, 100}});
  Levels(1, 2.0f, 100.0f, 1100.0f);
  const TDisplaySettings before = DisplaySettings[1];
  g_failSize = (StretchSteps + 1) * sizeof(double);
  EXPECT_FALSE(ApplyDisplayCurveToData(1, 65535.0));
  g_failSize = 0;
  EXPECT_EQ(Px(1, 1, 0), 600.0f);
  EXPECT_EQ(Px(1, 1, 1), 100.0f);
  EXPECT_EQ(DisplaySettings[1].Channels[0].Gamma, before.Channels[0].Gamma);
  EXPECT_EQ(DisplaySettings[1].Channels[0].White, before.Channels[0].White);
  ASSERT_EQ(messages.size(), 1u);
}

TEST_F(ApplyStretchTest, NothingForUnusedSlotsOrAbsurdScales) {
  EXPECT_FALSE(ApplyDisplayCurveToData(0, 65535.0));
  EXPECT_FALSE(ApplyDisplayCurveToData(5, 65535.0));
  Row(1, {{600}});
  EXPECT_FALSE(ApplyDisplayCurveToData(1, 0.0));
  EXPECT_FALSE(ApplyDisplayCurveToData(1, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(Px(1, 1, 0), 600.0f);
  EXPECT_TRUE(messages.empty());
}

} // namespace
