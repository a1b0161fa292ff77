// The histogram window's engine without a window: plot mapping with frozen values, level
// texts, the range fit, the slider, markers and their drag rules, the curve handles, the
// mode cycle, the pop-up commands and writing the stretch into a copy.
#include "display/HistogramView.h"

#include "core/DisplayOptions.h"
#include "core/Histogram.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Undo.h"
#include "display/Render.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

TChannelLevels &Block(int slot, int b) {
  return DisplaySettings[static_cast<size_t>(slot)].Channels[static_cast<size_t>(b)];
}

class HistogramViewTest : public ::testing::Test {
protected:
  THistogramView v;
  int active = 1;

  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    OptionFlags[OptionBlackAlwaysZero] = 0;
    OptionFlags[OptionAutoGamma] = 0;
    HistChanged = false;
    Hooks().activeWindowSlot = [this] { return active; };
    v.W = 290;
    v.H = 100;
    v.SliderLength = 178;
    v.SliderPos = 89;
  }
  void TearDown() override {
    ResetShellHooks();
    ResetAllSlots();
  }
  // A grey ramp 0..1000 in slot 1 with levels 200..800 on the axis 0..1000.
  void Ramp(int slot = 1, int planes = 1) {
    MakeImage(slot, 101, 4, planes, [](int x, int, int p) { return 10.0f * x + (p - 1); });
    ResetDisplaySettings(slot, 0);
    DisplaySettings[static_cast<size_t>(slot)].RangeLow = 0.0f;
    DisplaySettings[static_cast<size_t>(slot)].RangeHigh = 1000.0f;
    for (int b = 0; b < 3; ++b) {
      Block(slot, b).Black = 200.0f;
      Block(slot, b).White = 800.0f;
    }
    LayOutCurvePoints(slot, 1);
    CopyDisplayChannelSettings(slot);
    ComputeHistogram(slot, false, false);
  }
  // Drags from x0 to x1 in one step.
  void Drag(int kind, int x0, int x1) {
    BeginDrag(v, 1, kind, x0, 0);
    DragTo(v, 1, x1, 0);
  }
};

TEST_F(HistogramViewTest, LevelTextsFollowTheirMagnitude) {
  const struct {
    double value;
    const char *text;
  } cases[] = {
      {12345678.0, "1.2346e+07"},
      {-20000000.0, "-2e+07"},
      {1234567.4, "1234567"},
      {123456.78, "123456.8"},
      {100000.0, "100000"},
      {12.3456, "12.35"},
      {12.5, "12.5"},
      {100.0, "100"},
      {0.0, "0"},
      {0.004, "0.004"},
      {0.0001, "0"},
      {-0.0001, "0"},
      {-12.25, "-12.25"},
      {0.05, "0.05"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(FormatLevel(c.value), c.text) << c.value;
}

TEST_F(HistogramViewTest, RangeFitsTheFullScaleAndTheData) {
  const struct {
    const char *name;
    float min, max, rangeLow, rangeHigh;
    double full;
    float low, high;
    bool changed;
  } cases[] = {
      {"data inside 0..255", 10, 200, 10, 200, 255, 0, 255, true},
      {"already fitted", 10, 200, 0, 255, 255, 0, 255, false},
      {"negative data keep their minimum", -50, 200, -80, 300, 255, -50, 255, true},
      {"data above the scale keep their maximum", 0, 70000, 0, 90000, 65535, 0, 70000, true},
      {"a short axis is raised to the scale", 0, 70000, 0, 60000, 65535, 0, 65535, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, 2, 1, 1, [&](int x, int, int) { return x ? c.max : c.min; });
    UpdateMinMax(1);
    DisplaySettings[1].RangeLow = c.rangeLow;
    DisplaySettings[1].RangeHigh = c.rangeHigh;
    DisplaySettings[1].RangeFollowsLevels = false;
    EXPECT_EQ(ScaleRangeForBitDepth(1, c.full), c.changed);
    EXPECT_FLOAT_EQ(DisplaySettings[1].RangeLow, c.low);
    EXPECT_FLOAT_EQ(DisplaySettings[1].RangeHigh, c.high);
  }
  DisplaySettings[1].RangeFollowsLevels = true;
  EXPECT_TRUE(ScaleRangeForBitDepth(1, 65535)); // the histogram follows the levels: recount
}

TEST_F(HistogramViewTest, EditedBlocks) {
  Ramp(1, 3);
  EXPECT_EQ(FirstEditedBlock(1), 1);
  EXPECT_EQ(LastEditedBlock(1), 3);
  DisplaySettings[1].SeparateChannel = 2;
  EXPECT_EQ(FirstEditedBlock(1), 2);
  EXPECT_EQ(LastEditedBlock(1), 2);
  EXPECT_FALSE(SeparateSettingsDiffer(1));
  Block(1, 1).Gamma = 2.0f;
  EXPECT_TRUE(SeparateSettingsDiffer(1));
}

TEST_F(HistogramViewTest, KnobMiddleAndEnds) {
  EXPECT_FLOAT_EQ(GammaFromSlider(89, 178), 1.0f);
  EXPECT_FLOAT_EQ(GammaFromSlider(178, 178), 5.0f); // 10^0.7 = 5.01, held
  EXPECT_FLOAT_EQ(GammaFromSlider(0, 178), 0.2f);
  EXPECT_NEAR(GammaFromSlider(133, 178), std::pow(10.0, 1.4 * 44 / 178), 1e-6);
  for (int pos : {0, 1, 45, 89, 120, 177, 178})
    EXPECT_EQ(SliderFromGamma(GammaFromSlider(pos, 178), 178), pos) << pos;
  EXPECT_EQ(SliderFromGamma(0.0f, 178), 89);
  EXPECT_EQ(SliderFromGamma(std::numeric_limits<float>::quiet_NaN(), 178), 89);
}

TEST_F(HistogramViewTest, KnobSetsGammaOrBlendOfTheEditedBlocks) {
  Ramp(1, 3);
  EXPECT_TRUE(SetSliderPos(v, 1, 500));
  EXPECT_EQ(v.SliderPos, 178);
  for (int b = 0; b < 3; ++b)
    EXPECT_FLOAT_EQ(Block(1, b).Gamma, 5.0f);
  EXPECT_TRUE(HistChanged);
  // Right click on the knob: gamma 1 again.
  EXPECT_TRUE(ResetGammaAtKnob(v, 1));
  EXPECT_FLOAT_EQ(Block(1, 2).Gamma, 1.0f);
  EXPECT_EQ(v.SliderPos, 89);

  // Blend: the knob's share of the slider; a track click moves one pixel towards it.
  for (int b = 0; b < 3; ++b)
    Block(1, b).Gamma = 0.0f;
  v.SliderPos = 0;
  BeginDrag(v, 1, DragKnob, 100, 0);
  DragTo(v, 1, 189, 0);
  EXPECT_FLOAT_EQ(Block(1, 0).Gamma, -0.5f);
  EndDrag(v, 1);
  EXPECT_TRUE(ClickSliderTrack(v, 1, 150));
  EXPECT_EQ(v.SliderPos, 90);
  EXPECT_FLOAT_EQ(Block(1, 1).Gamma, -90.0f / 178.0f);
  EXPECT_TRUE(ClickSliderTrack(v, 1, 0));
  EXPECT_EQ(v.SliderPos, 89);
  EXPECT_FALSE(ResetGammaAtKnob(v, 1)); // not in gamma mode

  // One channel edited alone: the others keep their gamma.
  DisplaySettings[1].SeparateChannel = 3;
  for (int b = 0; b < 3; ++b)
    Block(1, b).Gamma = 1.0f;
  SetSliderPos(v, 1, 178);
  EXPECT_FLOAT_EQ(Block(1, 2).Gamma, 5.0f);
  EXPECT_FLOAT_EQ(Block(1, 0).Gamma, 1.0f);
}

// The black value stands right of its marker, the white value left of its own: close
// points would write one over the other, so the white value then goes one line lower.
TEST_F(HistogramViewTest, CloseLevelValuesDoNotOverlap) {
  struct Case {
    const char *name;
    float black, white;
    bool lowered;
  };
  constexpr Case cases[] = {
      {"far apart", 200.0f, 800.0f, false},
      {"just apart", 300.0f, 560.0f, false},
      {"close", 480.0f, 520.0f, true},
      {"equal", 500.0f, 500.0f, true},
  };
  constexpr int labelWidth = 30, labelHeight = 13;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Ramp();
    for (int b = 0; b < 3; ++b) {
      Block(1, b).Black = c.black;
      Block(1, b).White = c.white;
    }
    const TMarkerLayout m = PlaceLevelMarkers(v, 1, labelWidth, labelWidth, labelHeight);
    ASSERT_TRUE(m.BlackLabel.Visible && m.WhiteLabel.Visible);
    EXPECT_EQ(m.WhiteLabel.Top, m.BlackLabel.Top + (c.lowered ? labelHeight : 0));
    const bool overlapping = m.WhiteLabel.Left < m.BlackLabel.Left + labelWidth + 2;
    EXPECT_EQ(overlapping, c.lowered);
    // Where the labels stand along the plot does not change.
    EXPECT_EQ(m.BlackLabel.Left, std::max(10, m.Black.Left + 3));
    EXPECT_EQ(m.WhiteLabel.Left, std::min(m.White.Left - labelWidth - 2, v.W - labelWidth + 6));
  }
}

TEST_F(HistogramViewTest, MarkersStandOnTheirLevels) {
  Ramp();
  const TMarkerLayout m = PlaceLevelMarkers(v, 1, 20);
  EXPECT_FLOAT_EQ(v.BlackX, 58.0f); // 290 * 0.2
  EXPECT_FLOAT_EQ(v.WhiteX, 232.0f);
  EXPECT_EQ(m.Black.Left, 58 + 9);
  EXPECT_EQ(m.White.Left, 232 + 10);
  EXPECT_EQ(m.BlackHandle.Left, m.Black.Left - 8);
  EXPECT_EQ(m.WhiteHandle.Left, m.White.Left + 1);
  EXPECT_TRUE(m.Black.Visible && m.White.Visible && m.BlackLabel.Visible && m.WhiteLabel.Visible);
  EXPECT_EQ(m.BlackLabel.Left, 70);
  EXPECT_EQ(m.WhiteLabel.Left, 242 - 20 - 2);
  for (const TShapePlace &p : m.Points)
    EXPECT_FALSE(p.Visible); // gamma mode

  // With the levels as the range the markers stand at the plot's ends.
  DisplaySettings[1].RangeFollowsLevels = true;
  PlaceLevelMarkers(v, 1, 20);
  EXPECT_FLOAT_EQ(v.BlackX, 0.0f);
  EXPECT_FLOAT_EQ(v.WhiteX, 290.0f);
}

// Levels that map to NaN, infinite or huge plot positions never reach an integer unclamped.
TEST_F(HistogramViewTest, ExtremeLevelsPlaceMarkersOutsideThePlot) {
  Ramp();
  TDisplaySettings &ds = DisplaySettings[1];
  const float big = std::numeric_limits<float>::max();
  const struct {
    const char *name;
    float low, high, black, white;
  } cases[] = {
      {"empty range", 500, 500, 500, 500},
      {"huge white", 0, 1000, 0, big},
      {"huge negative black", 0, 1000, -big, 10},
      {"infinite range", -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ds.RangeLow = c.low;
    ds.RangeHigh = c.high;
    Block(1, 0).Black = c.black;
    Block(1, 0).White = c.white;
    for (bool sqrtAxis : {false, true}) {
      ds.SqrtAxis = sqrtAxis;
      const TMarkerLayout m = PlaceLevelMarkers(v, 1, 20);
      EXPECT_TRUE(std::isfinite(v.BlackX) && std::isfinite(v.WhiteX));
      EXPECT_LE(std::abs(m.White.Left), 1000100);
    }
  }
}

TEST_F(HistogramViewTest, BlackMarkerStopsThreePixelsBeforeTheWhite) {
  Ramp();
  PlaceLevelMarkers(v, 1, 20);
  Drag(DragBlackMarker, 100, 1000);
  EXPECT_FLOAT_EQ(v.BlackX, v.WhiteX - 3);
  EXPECT_LT(Block(1, 0).Black, Block(1, 0).White);
  EXPECT_NEAR(Block(1, 0).Black, 229.0 * 1000.0 / 290.0, 1e-3);
  EXPECT_TRUE(v.DraggingBlack);
  EndDrag(v, 1);
  // The white marker likewise, through its handle.
  PlaceLevelMarkers(v, 1, 20);
  Drag(DragWhiteHandle, 500, -1000);
  EXPECT_FLOAT_EQ(v.WhiteX, v.BlackX + 3);
  EXPECT_GT(Block(1, 0).White, Block(1, 0).Black);
  EndDrag(v, 1);
}

TEST_F(HistogramViewTest, DraggingPastTheAxisWidensTheRange) {
  Ramp(1, 3);
  PlaceLevelMarkers(v, 1, 20);
  const double high = DisplaySettings[1].RangeHigh; // the data's 1002
  Drag(DragBlackHandle, 0, -158);                   // 100 pixels left of the axis start
  EXPECT_NEAR(Block(1, 0).Black, -100.0 * high / 290.0, 1e-2);
  EXPECT_FLOAT_EQ(DisplaySettings[1].RangeLow, Block(1, 0).Black);
  // Without separate settings every block follows.
  EXPECT_FLOAT_EQ(Block(1, 2).Black, Block(1, 0).Black);
  DragTo(v, 1, 1000, 0);
  DragTo(v, 1, -100000, 0); // held at 200 pixels past the plot
  EXPECT_NEAR(Block(1, 0).Black, -200.0 * high / 290.0, 1e-2);
  EndDrag(v, 1);

  PlaceLevelMarkers(v, 1, 20);
  const double low = DisplaySettings[1].RangeLow, top = DisplaySettings[1].RangeHigh;
  const double whiteX = v.WhiteX;
  Drag(DragWhiteMarker, 0, 158);
  EXPECT_NEAR(Block(1, 0).White, low + (whiteX + 158.0) / 290.0 * (top - low), 1e-2);
  EXPECT_FLOAT_EQ(DisplaySettings[1].RangeHigh, Block(1, 0).White);
  EndDrag(v, 1);
}

// With the levels as the range the axis moves with the levels; during a drag it must stay
// where it was at the start, or the marker would run away from the mouse.
TEST_F(HistogramViewTest, ADragMapsOnTheFrozenAxis) {
  Ramp();
  DisplaySettings[1].RangeFollowsLevels = true;
  ComputeHistogram(1, false, false);
  PlaceLevelMarkers(v, 1, 20);
  Drag(DragBlackMarker, 0, 29); // a tenth of the plot: 200 + 60
  EXPECT_NEAR(Block(1, 0).Black, 260.0f, 1e-3);
  EXPECT_NEAR(LevelToX(v, 1, 1, 260.0), 29.0, 1e-3);
  DragTo(v, 1, 58, 0);
  EXPECT_NEAR(Block(1, 0).Black, 320.0f, 1e-3);
  EXPECT_TRUE(EndDrag(v, 1));
  // Released: the histogram is counted over the new levels 320..800 (49 values in 4 rows)
  // and the axis follows them.
  long counted = 0;
  for (int i = 1; i <= HistogramBins; ++i)
    counted += DisplaySettings[1].Histogram[1][static_cast<size_t>(i)];
  EXPECT_EQ(counted, 49 * 4);
  EXPECT_NEAR(LevelToX(v, 1, 1, 320.0), 0.0, 1e-6);
  EXPECT_EQ(v.DragKind, 0);
  EXPECT_FALSE(v.DraggingBlack);
}

TEST_F(HistogramViewTest, CurvePointsFollowTheLevelsInCurveMode) {
  Ramp();
  for (int b = 0; b < 3; ++b)
    Block(1, b).Gamma = CurveModeGamma;
  PlaceLevelMarkers(v, 1, 20);
  const std::array<float, 5> before = {Block(1, 0).CurvePoints[0].X, Block(1, 0).CurvePoints[1].X,
                                       Block(1, 0).CurvePoints[2].X, Block(1, 0).CurvePoints[3].X,
                                       Block(1, 0).CurvePoints[4].X};
  Drag(DragWhiteMarker, 0, 29);
  const TChannelLevels &c = Block(1, 0);
  for (size_t i = 0; i < 5; ++i) {
    const double share = (before[i] - 200.0) / 600.0;
    EXPECT_NEAR(c.CurvePoints[i].X, c.Black + share * (c.White - c.Black), 1e-3) << i;
  }
  EXPECT_FLOAT_EQ(c.CurveEnd.X, c.White);
}

TEST_F(HistogramViewTest, RescaleKeepsRelativePlaces) {
  TChannelLevels c;
  const std::array<float, 7> frozen = {0.0f, 10.0f, 20.0f, 50.0f, 70.0f, 90.0f, 100.0f};
  RescaleCurvePoints(c, frozen, 100.0f, 300.0f);
  const float expect[5] = {120.0f, 140.0f, 200.0f, 240.0f, 280.0f};
  for (size_t i = 0; i < 5; ++i)
    EXPECT_FLOAT_EQ(c.CurvePoints[i].X, expect[i]);
  EXPECT_FLOAT_EQ(c.CurveStart.X, 100.0f);
  EXPECT_FLOAT_EQ(c.CurveEnd.X, 300.0f);
  // An empty frozen span spreads the points evenly.
  RescaleCurvePoints(c, {5, 5, 5, 5, 5, 5, 5}, 0.0f, 60.0f);
  EXPECT_FLOAT_EQ(c.CurvePoints[2].X, 30.0f);
}

TEST_F(HistogramViewTest, CurveHandlesStayBetweenTheirNeighbours) {
  Ramp();
  for (int b = 0; b < 3; ++b)
    Block(1, b).Gamma = CurveModeGamma;
  const TMarkerLayout m = PlaceLevelMarkers(v, 1, 20);
  for (const TShapePlace &p : m.Points)
    EXPECT_TRUE(p.Visible);
  // Point 3 (at 500, y 0.5) dragged far right stops one pixel before point 4's handle.
  const TShapePlace p3 = m.Points[2];
  EXPECT_EQ(p3.Left, 145 + 8);
  EXPECT_EQ(p3.Top, 100 + 14 - 50 - 2);
  BeginPointDrag(v, 1, 3, 0, 0, p3.Left, p3.Top);
  TShapePlace moved = DragPointTo(v, 1, 500, -500);
  EXPECT_EQ(moved.Left, m.Points[3].Left - 1);
  EXPECT_EQ(moved.Top, v.PlotTop - 2);
  EXPECT_FLOAT_EQ(Block(1, 0).CurvePoints[2].Y, 1.0f);
  EXPECT_LT(Block(1, 0).CurvePoints[2].X, Block(1, 0).CurvePoints[3].X);
  EXPECT_NEAR(Block(1, 0).CurvePoints[2].X, XToLevel(v, 1, 1, moved.Left - 8), 1e-3);
  // And to the left, down to the bottom.
  moved = DragPointTo(v, 1, -500, 500);
  EXPECT_EQ(moved.Left, m.Points[1].Left + 1);
  EXPECT_EQ(moved.Top, v.PlotTop + v.H);
  EXPECT_NEAR(Block(1, 0).CurvePoints[2].Y, -2.0 / 100.0, 1e-6);
  EXPECT_FLOAT_EQ(Block(1, 2).CurvePoints[2].X, Block(1, 0).CurvePoints[2].X);
  // Its handle is placed where it was dragged to.
  EXPECT_EQ(PlaceLevelMarkers(v, 1, 20).Points[2].Left, moved.Left);
  EndDrag(v, 1);
  // Point 1 is bounded by the black marker.
  BeginPointDrag(v, 1, 1, 0, 0, m.Points[0].Left, m.Points[0].Top);
  EXPECT_EQ(DragPointTo(v, 1, -500, 0).Left, 58 + 9);
}

TEST_F(HistogramViewTest, ZoomedCurveViewIsShiftedByTheKnob) {
  Ramp();
  for (int b = 0; b < 3; ++b)
    Block(1, b).Gamma = CurveModeGamma;
  v.Zoom = 2;
  v.SliderPos = 89; // half way: u = 290 * 89 * 1 / 178
  EXPECT_EQ(ZoomShift(v), 145);
  const TMarkerLayout m = PlaceLevelMarkers(v, 1, 20);
  EXPECT_EQ(m.Black.Left, 2 * 58 - 145 + 9);
  EXPECT_FALSE(m.Black.Visible); // left of the view
  EXPECT_EQ(m.White.Left, 2 * 232 - 145 + 10);
  EXPECT_FALSE(m.White.Visible); // right of the view
  EXPECT_TRUE(m.Points[2].Visible);
  // In the zoomed view a marker moves by half the mouse's way.
  v.SliderPos = 0;
  PlaceLevelMarkers(v, 1, 20);
  Drag(DragBlackMarker, 0, 20);
  EXPECT_FLOAT_EQ(v.BlackX, 68.0f);
  // The knob only pans.
  EndDrag(v, 1);
  const float gamma = Block(1, 0).Gamma;
  EXPECT_TRUE(SetSliderPos(v, 1, 100));
  EXPECT_FLOAT_EQ(Block(1, 0).Gamma, gamma);
}

TEST_F(HistogramViewTest, PlotSizeAndMarkerGap) {
  Ramp();
  v.BlackX = 100.0f;
  v.WhiteX = 101.0f;
  EXPECT_TRUE(FitPlotSize(v, 1, 58 + 21 + 200, 24 + 22 + 50, 58, 24));
  EXPECT_EQ(v.W, MinPlotWidth);
  EXPECT_EQ(v.H, MinPlotHeight);
  EXPECT_FLOAT_EQ(v.WhiteX, 103.0f);
  EXPECT_FALSE(FitPlotSize(v, 1, 58 + 21 + 256, 24 + 22 + 75, 58, 24));
  // Markers beyond the plot come back in gamma mode.
  v.BlackX = -40.0f;
  v.WhiteX = 400.0f;
  FitPlotSize(v, 1, 58 + 21 + 300, 24 + 22 + 100, 58, 24);
  EXPECT_EQ(v.W, 300);
  EXPECT_FLOAT_EQ(v.BlackX, 0.0f);
  EXPECT_FLOAT_EQ(v.WhiteX, 300.0f);
  // At the right end the black marker gives way.
  v.BlackX = 299.0f;
  FitPlotSize(v, 1, 58 + 21 + 300, 24 + 22 + 100, 58, 24);
  EXPECT_FLOAT_EQ(v.BlackX, 297.0f);
}

TEST_F(HistogramViewTest, ModeCycle) {
  Ramp(1, 3);
  THistogramView w = v;
  CycleDisplayMode(w, 1);
  EXPECT_FLOAT_EQ(Block(1, 0).Gamma, 0.0f);
  EXPECT_EQ(w.SliderPos, 0);
  EXPECT_EQ(HistogramValueText(w, 1), "0%");
  CycleDisplayMode(w, 1);
  EXPECT_FLOAT_EQ(Block(1, 2).Gamma, CurveModeGamma);
  EXPECT_TRUE(Block(1, 0).Rounded);
  EXPECT_EQ(w.Zoom, 1);
  EXPECT_EQ(w.SliderPos, 89);
  EXPECT_NEAR(Block(1, 1).CurvePoints[2].X, 500.0f, 1e-3);
  EXPECT_EQ(HistogramValueText(w, 1), "1");
  CycleDisplayMode(w, 1);
  EXPECT_FLOAT_EQ(Block(1, 1).Gamma, 1.0f);
  EXPECT_FALSE(Block(1, 0).Rounded);
  EXPECT_EQ(HistogramValueText(w, 1), "1.00");

  // Separate settings are dropped: green becomes the common setting.
  DisplaySettings[1].SeparateChannel = 1;
  Block(1, 1).White = 700.0f;
  CycleDisplayMode(w, 1);
  EXPECT_EQ(DisplaySettings[1].SeparateChannel, 0);
  EXPECT_FLOAT_EQ(Block(1, 0).White, 700.0f);
  EXPECT_TRUE(DisplayChannelsEqual(1));
}

TEST_F(HistogramViewTest, ValueTexts) {
  Ramp();
  Block(1, 0).Gamma = 0.1f;
  EXPECT_EQ(HistogramValueText(v, 1), "0.20");
  Block(1, 0).Gamma = 2.345f;
  EXPECT_EQ(HistogramValueText(v, 1), "2.35");
  Block(1, 0).Gamma = -0.456f;
  EXPECT_EQ(HistogramValueText(v, 1), "46%");
  EXPECT_EQ(HistogramValueText(v, 7), ""); // no image
}

TEST_F(HistogramViewTest, ButtonsOfLumaAndChannels) {
  Ramp(1, 3);
  SelectSeparateChannel(1, 2);
  EXPECT_EQ(DisplaySettings[1].SeparateChannel, 2);
  EXPECT_FALSE(DisplaySettings[1].LumaOnly);
  Block(1, 1).Gamma = 3.0f;
  ToggleLumaOnly(1);
  EXPECT_EQ(DisplaySettings[1].SeparateChannel, 0);
  EXPECT_TRUE(DisplaySettings[1].LumaOnly);
  EXPECT_FLOAT_EQ(Block(1, 0).Gamma, 3.0f);
  ToggleLumaOnly(1);
  EXPECT_FALSE(DisplaySettings[1].LumaOnly);
  SetRounded(1, false);
  for (int b = 0; b < 3; ++b)
    EXPECT_FALSE(Block(1, b).Rounded);
  SelectSeparateChannel(1, 3);
  SetRounded(1, true);
  EXPECT_TRUE(Block(1, 2).Rounded);
  EXPECT_FALSE(Block(1, 0).Rounded);
}

TEST_F(HistogramViewTest, BitDepthScalesTheEditedBlocks) {
  Ramp(1, 3);
  ScaleLevelsToBitDepth(1, 1);
  for (int b = 0; b < 3; ++b) {
    EXPECT_FLOAT_EQ(Block(1, b).Black, 0.0f) << b;
    EXPECT_FLOAT_EQ(Block(1, b).White, 4095.0f) << b;
  }
  EXPECT_FLOAT_EQ(DisplaySettings[1].RangeLow, 0.0f);
  EXPECT_FLOAT_EQ(DisplaySettings[1].RangeHigh, 4095.0f);
  // Recounted on the new axis: the ramp 0..1000 fills about a quarter of the bins.
  int filled = 0;
  for (int i = 1; i <= HistogramBins; ++i)
    filled += DisplaySettings[1].Histogram[1][static_cast<size_t>(i)] > 0;
  EXPECT_NEAR(filled, 101, 2);

  DisplaySettings[1].SeparateChannel = 1;
  Block(1, 1).Black = 100.0f;
  Block(1, 1).White = 900.0f;
  ScaleLevelsToBitDepth(1, 0);
  EXPECT_FLOAT_EQ(Block(1, 0).White, 255.0f);
  EXPECT_FLOAT_EQ(Block(1, 1).Black, 100.0f);
  EXPECT_FLOAT_EQ(Block(1, 1).White, 900.0f);
  ScaleLevelsToBitDepth(1, 2);
  EXPECT_FLOAT_EQ(Block(1, 0).White, 65535.0f);
}

TEST_F(HistogramViewTest, BlackToZeroAndAutomaticLevels) {
  Ramp();
  DisplaySettings[1].RangeLow = 100.0f;
  Block(1, 0).Black = 300.0f;
  SetBlackToZero(1);
  EXPECT_FLOAT_EQ(Block(1, 0).Black, 0.0f);
  EXPECT_FLOAT_EQ(DisplaySettings[1].RangeLow, 0.0f);

  Block(1, 0).Gamma = 3.0f;
  DisplaySettings[1].RangeHigh = 5000.0f;
  AutoScaleLevels(1);
  EXPECT_FLOAT_EQ(DisplaySettings[1].RangeHigh, 1000.0f);
  EXPECT_FLOAT_EQ(Block(1, 0).Gamma, 1.0f);
  EXPECT_LT(Block(1, 0).Black, Block(1, 0).White);
  EXPECT_GT(Block(1, 0).White, 900.0f);
  EXPECT_LE(Block(1, 0).White, 1000.0f);
}

TEST_F(HistogramViewTest, ArrowKeysRepeatAfterSevenTicks) {
  const bool expect[] = {true, false, false, false, false, false, false, true, true, true};
  for (size_t t = 0; t < std::size(expect); ++t)
    EXPECT_EQ(ArrowKeyTick(v, 1), expect[t]) << t;
  EXPECT_TRUE(ArrowKeyTick(v, 2)); // another key starts anew
  EXPECT_FALSE(ArrowKeyTick(v, 2));
  EXPECT_FALSE(ArrowKeyTick(v, 0));
  EXPECT_TRUE(ArrowKeyTick(v, 2));
}

TEST_F(HistogramViewTest, DependentViewsAreRendered) {
  Ramp(1, 3);
  int redrawn = 0, dependents = 0;
  std::string order;
  Hooks().redrawImage = [&](int slot) { redrawn += slot; };
  const int first = AddDependentViewsHandler([&](int slot) {
    dependents += slot;
    order += 'a';
  });
  const int second = AddDependentViewsHandler([&](int) { order += 'b'; });
  Block(1, 0).Gamma = 2.0f;
  DisplaySettings[1].Dirty = false;
  RefreshDependentViews(1);
  RemoveDependentViewsHandler(first);
  RefreshDependentViews(1); // the second alone
  RemoveDependentViewsHandler(second);
  RefreshDependentViews(1); // none left
  EXPECT_EQ(redrawn, 3);
  EXPECT_EQ(dependents, 1);
  EXPECT_EQ(order, "abb");
  EXPECT_TRUE(DisplaySettings[1].Dirty);
  EXPECT_FLOAT_EQ(Block(1, 2).Gamma, 2.0f);
  RefreshDependentViews(9); // no image: nothing
  EXPECT_EQ(redrawn, 3);
}

// ---- Writing the stretch into a copy ----

class ApplyToCopyTest : public HistogramViewTest {
protected:
  std::vector<int> shown;
  void SetUp() override {
    HistogramViewTest::SetUp();
    Hooks().showImageWindow = [this](int slot) {
      shown.push_back(slot);
      SlotHasWindow[static_cast<size_t>(slot)] = true;
    };
    SourceSlot = ResultSlot = -1;
  }
  // The rendered bytes of a slot.
  static std::vector<std::uint8_t> Rendered(int slot) {
    SlotHasWindow[static_cast<size_t>(slot)] = true;
    DisplaySettings[static_cast<size_t>(slot)].Zoom = 100;
    EXPECT_TRUE(RenderImage(slot, true));
    const Raster &r = SlotPicture(slot);
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < r.Height; ++y)
      bytes.insert(bytes.end(), r.Row(y), r.Row(y) + static_cast<size_t>(r.Width) * BytesPerPixel(r.Format));
    return bytes;
  }
};

// Pixels from below black to above white, except in the RGB luminance mode: there the data
// keep a colour brighter than white by extending each channel linearly, where the display
// clips the luminance and bends the colour, so that case stays below white.
TEST_F(ApplyToCopyTest, TheCopyLooksLikeTheOriginal) {
  const struct {
    const char *name;
    int planes;
    int model;
    bool luma;
    float gamma;
    bool rounded;
    float white;
  } cases[] = {
      {"grey, gamma 2", 1, 0, false, 2.0f, false, 2500.0f},
      {"grey, soft gamma 0.5", 1, 0, false, 0.5f, true, 2500.0f},
      {"grey, curve points", 1, 0, false, -10.0f, true, 2500.0f},
      {"grey, straight curve points", 1, 0, false, -10.0f, false, 2500.0f},
      {"RGB, gamma 1.7", 3, 0, false, 1.7f, false, 2500.0f},
      {"RGB, luminance only", 3, 0, true, 2.2f, false, 3300.0f},
      {"YUV, gamma 1.5", 3, 1, false, 1.5f, false, 2500.0f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    SourceSlot = ResultSlot = -1;
    shown.clear();
    MakeImage(1, 64, 8, c.planes, [&](int x, int y, int p) {
      if (c.model == 1 && p > 1)
        return (x - 32) * 3.0f + y + p; // chroma around 0
      return 300.0f + 40.0f * x + 7.0f * y + 50.0f * p;
    });
    SlotImage[1].ColorModel = c.model;
    ResetDisplaySettings(1, 0);
    for (int b = 0; b < 3; ++b) {
      Block(1, b).Black = 500.0f;
      Block(1, b).White = c.white;
      Block(1, b).Gamma = c.gamma;
      Block(1, b).Rounded = c.rounded;
    }
    LayOutCurvePoints(1, 1);
    Block(1, 0).CurvePoints[1].Y = 0.6f; // a real curve, not the straight line
    CopyDisplayChannelSettings(1);
    DisplaySettings[1].LumaOnly = c.luma;
    ComputeHistogram(1, false, true);
    const std::vector<std::uint8_t> before = Rendered(1);
    SlotHasWindow[1] = true;

    const int copy = ApplyStretchToCopy();
    ASSERT_EQ(copy, 2);
    EXPECT_EQ(shown, std::vector<int>{2});
    const TChannelLevels &b0 = Block(2, 0);
    EXPECT_FLOAT_EQ(b0.Black, 0.0f);
    EXPECT_FLOAT_EQ(b0.White, 65535.0f);
    EXPECT_FLOAT_EQ(b0.Gamma, 1.0f);
    EXPECT_TRUE(DisplayChannelsEqual(2));
    EXPECT_EQ(SourceSlot, -1);
    EXPECT_EQ(ResultSlot, -1);
    EXPECT_FLOAT_EQ(Block(1, 0).Gamma, c.gamma); // the original keeps its stretch
    const std::vector<std::uint8_t> after = Rendered(2);
    ASSERT_EQ(after.size(), before.size());
    int worst = 0;
    for (size_t i = 0; i < after.size(); ++i)
      worst = std::max(worst, std::abs(after[i] - before[i]));
    EXPECT_LE(worst, 1);
  }
}

TEST_F(ApplyToCopyTest, NoFreeSlotMakesNoCopyAndLeavesTheDialogsSlotsAlone) {
  for (int s = 1; s <= SlotLimit; ++s)
    MakeImage(s, 4, 1, 1, [](int x, int, int) { return 100.0f * x; });
  SlotHasWindow[1] = true;
  // A live-preview dialog holds slots 5 and 6.
  SourceSlot = 5;
  ResultSlot = 6;
  const Plane preview = SlotImage[6].Planes[1];
  Block(6, 0).Gamma = 3.0f;
  EXPECT_EQ(ApplyStretchToCopy(), -1);
  EXPECT_EQ(SourceSlot, 5);
  EXPECT_EQ(ResultSlot, 6);
  EXPECT_EQ(SlotImage[6].Planes[1], preview);
  EXPECT_FLOAT_EQ(Block(6, 0).Gamma, 3.0f);
  EXPECT_TRUE(shown.empty());
}

TEST_F(ApplyToCopyTest, NothingWithoutAnActiveImage) {
  active = -1;
  EXPECT_EQ(ApplyStretchToCopy(), -1);
  EXPECT_EQ(FindFreeSlot(), 1);
}

// Undo frames left under the copy's slot number must not be able to undo the stretch.
TEST_F(ApplyToCopyTest, TheCopyHasNoUndoFrames) {
  DropAllUndoFrames();
  MakeImage(2, 16, 2, 1, [](int, int, int) { return 1.0f; });
  ASSERT_GT(SaveUndoFrame(2, 0, 3, 0, 1), 0);
  SlotUsed[2] = false;
  MakeImage(1, 16, 2, 1, [](int x, int, int) { return 50.0f * x; });
  SlotHasWindow[1] = true;
  ResetDisplaySettings(1, 0);
  ASSERT_EQ(ApplyStretchToCopy(), 2);
  EXPECT_TRUE(SlotImage[2].Derived);
  for (int frame : UndoOrder)
    EXPECT_NE(UndoFrames[static_cast<size_t>(frame)].Slot, 2);
  DropAllUndoFrames();
}

} // namespace
