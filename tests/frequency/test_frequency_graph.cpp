// The frequency graph's arithmetic: geometry of both amplitude scales, the curve edits of
// the mouse (a click, a line, a shape-keeping line, point edits and their ends) and the
// equaliser knobs' angles, indicator and turning.
#include "frequency/FrequencyGraph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace quenlith;

namespace {

std::size_t Sz(int v) {
  return static_cast<std::size_t>(v);
}

class FrequencyGraphTest : public ::testing::Test {
protected:
  void SetUp() override {
    FrequencyCurves = TFrequencyCurves{};
    Flat(101, 1.0);
  }
  void TearDown() override { FrequencyCurves = TFrequencyCurves{}; }
  static void Flat(int length, double level) {
    FrequencyCurves.CurveLength = length;
    FrequencyCurves.RefSpectrum.assign(Sz(length), level);
    FrequencyCurves.BaseCurve.assign(Sz(length), level);
    FrequencyCurves.TargetCurve.assign(Sz(length), level);
    FrequencyCurves.CurveMax = level;
  }
  // A box of 106 x 148: fitted, one pixel per bin, 20 pixels per decade at 120 dB.
  TGraphView view{106, 148, true, 1};
  static double Db(double a) { return 20.0 * std::log10(a); }
};

TEST_F(FrequencyGraphTest, GeometryOfBothAmplitudeScales) {
  TGraphGeometry g = GraphGeometry(view, 101);
  EXPECT_EQ(g.Height, 126);
  EXPECT_EQ(g.Width, 100);
  EXPECT_DOUBLE_EQ(g.PixelsPerDecade, 20.0);
  EXPECT_EQ(AmplitudeY(1.0, 1.0, g.PixelsPerDecade), 3);
  EXPECT_EQ(AmplitudeY(0.01, 1.0, g.PixelsPerDecade), 43);
  EXPECT_EQ(BinX(50, view, 101), 50);
  const std::vector<TGridLine> lines = HorizontalGridLines(view, 101);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1].Position, 23);
  EXPECT_EQ(lines[5].Label, "-100 dB");

  view.DbScale = 2; // "Amplitude 0 -> 240 dB": half the pixels per decade, labels -40 dB apart
  g = GraphGeometry(view, 101);
  EXPECT_DOUBLE_EQ(g.PixelsPerDecade, 10.0);
  const std::vector<TGridLine> wide = HorizontalGridLines(view, 101);
  EXPECT_EQ(wide[1].Label, "-40 dB");
  EXPECT_EQ(wide[5].Label, "-200 dB");
  EXPECT_EQ(wide[5].Position, lines[5].Position);

  // Small boxes and full width.
  view = {5, 20, false, 1};
  g = GraphGeometry(view, 300);
  EXPECT_EQ(g.Height, 4);
  EXPECT_EQ(g.Width, 300);
  EXPECT_EQ(BinX(123, view, 300), 123);
  const std::vector<TGridLine> vertical = VerticalGridLines(101);
  ASSERT_EQ(vertical.size(), 9u);
  EXPECT_EQ(vertical[0].Position, 10);
  EXPECT_EQ(vertical[0].Label, "0.1");
  EXPECT_EQ(vertical[8].Label, "0.9");
}

TEST_F(FrequencyGraphTest, ClickInLineModeSetsTheBinsUnderTheColumnToThatRow) {
  // The column covers the bins from h (x - 0.51) to h (x + 0.51).
  DrawCurveSegment(view, {}, 40, 43, 40, 43); // -40 dB
  for (int k = 39; k <= 41; ++k)
    EXPECT_NEAR(Db(FrequencyCurves.TargetCurve[Sz(k)]), -40.0, 1e-9) << k;
  EXPECT_DOUBLE_EQ(FrequencyCurves.TargetCurve[38], 1.0);
  EXPECT_DOUBLE_EQ(FrequencyCurves.TargetCurve[42], 1.0);
  // At full width with more bins per pixel the click covers its neighbours too.
  Flat(201, 1.0);
  DrawCurveSegment(view, {}, 40, 23, 40, 23);
  EXPECT_NEAR(Db(FrequencyCurves.TargetCurve[80]), -20.0, 1e-9);
  EXPECT_NEAR(Db(FrequencyCurves.TargetCurve[81]), -20.0, 1e-9);
  EXPECT_NEAR(Db(FrequencyCurves.TargetCurve[79]), -20.0, 1e-9);
  EXPECT_DOUBLE_EQ(FrequencyCurves.TargetCurve[82], 1.0);
  EXPECT_DOUBLE_EQ(FrequencyCurves.TargetCurve[78], 1.0);
}

TEST_F(FrequencyGraphTest, LineFollowsTheStrokeInEitherDirection) {
  DrawCurveSegment(view, {}, 60, 63, 20, 23); // drawn right to left
  for (int k = 20; k <= 60; ++k)
    EXPECT_NEAR(Db(FrequencyCurves.TargetCurve[Sz(k)]), -20.0 - (k - 20), 1e-9) << k;
  EXPECT_DOUBLE_EQ(FrequencyCurves.TargetCurve[19], 1.0);
  EXPECT_DOUBLE_EQ(FrequencyCurves.TargetCurve[61], 1.0);
}

TEST_F(FrequencyGraphTest, ShapeKeepingLineKeepsANarrowPeakOnTopOfTheNewLevel) {
  FrequencyCurves.BaseCurve[50] = 10.0; // +20 dB
  FrequencyCurves.TargetCurve[50] = 10.0;
  FrequencyCurves.CurveMax = 10.0;
  // 0 dB of CurveMax is y = 3; the line at y = 43 is -40 dB of CurveMax = -20 dB absolute.
  TCurveEditMode mode;
  mode.KeepShape = true;
  DrawCurveSegment(view, mode, 30, 43, 70, 43);
  EXPECT_NEAR(Db(FrequencyCurves.TargetCurve[30]), -20.0, 1e-9);
  EXPECT_NEAR(Db(FrequencyCurves.TargetCurve[70]), -20.0, 1e-9);
  EXPECT_NEAR(Db(FrequencyCurves.TargetCurve[49]), -20.0, 1e-9);
  EXPECT_NEAR(Db(FrequencyCurves.TargetCurve[50]), 0.0, 1e-9);
  // Without it the peak goes.
  FrequencyCurves.TargetCurve[50] = 10.0;
  DrawCurveSegment(view, {}, 30, 43, 70, 43);
  EXPECT_NEAR(Db(FrequencyCurves.TargetCurve[50]), -20.0, 1e-9);
}

TEST_F(FrequencyGraphTest, PointEditIsABellAroundThePointerAndNothingAtTheEnds) {
  TCurveEditMode mode;
  mode.Point = true;
  mode.PointWidth = 10; // 40 %
  DrawCurveSegment(view, mode, 50, 43, 50, 43);
  // Full weight at the pointer: the level is reached there; it falls off to both sides.
  EXPECT_NEAR(Db(FrequencyCurves.TargetCurve[50]), -40.0, 1e-6);
  EXPECT_GT(FrequencyCurves.TargetCurve[40], FrequencyCurves.TargetCurve[50]);
  EXPECT_LT(FrequencyCurves.TargetCurve[40], 1.0);
  EXPECT_DOUBLE_EQ(FrequencyCurves.TargetCurve[20], 1.0);
  EXPECT_DOUBLE_EQ(FrequencyCurves.TargetCurve[100], 1.0);

  for (int x : {0, 100}) {
    Flat(101, 1.0);
    DrawCurveSegment(view, mode, x, 43, x, 43);
    for (double v : FrequencyCurves.TargetCurve)
      EXPECT_DOUBLE_EQ(v, 1.0) << "point at " << x;
  }
  // Width 0 ("Punkt" in 1-D): a line edit.
  Flat(101, 1.0);
  mode.PointWidth = 0;
  DrawCurveSegment(view, mode, 50, 43, 50, 43);
  EXPECT_NEAR(Db(FrequencyCurves.TargetCurve[50]), -40.0, 1e-9);
  EXPECT_DOUBLE_EQ(FrequencyCurves.TargetCurve[48], 1.0);
}

TEST_F(FrequencyGraphTest, EditsOnAnEmptyOrTinyCurveStayInside) {
  Flat(0, 1.0);
  DrawCurveSegment(view, {}, 0, 10, 500, 10);
  Flat(1, 1.0);
  DrawCurveSegment(view, {}, -20, 10, 500, 10);
  EXPECT_EQ(FrequencyCurves.TargetCurve.size(), 1u);
  view = {3, 10, true, 1};
  Flat(50, 1.0);
  DrawCurveSegment(view, {}, 0, 100, 2, 100);
  EXPECT_EQ(FrequencyCurves.TargetCurve.size(), 50u);
}

TEST_F(FrequencyGraphTest, KnobAnglesAndIndicator) {
  constexpr double pi = std::numbers::pi;
  EXPECT_DOUBLE_EQ(KnobAngle(TKnob::Frequency, 0.0, false), pi / 10);
  EXPECT_DOUBLE_EQ(KnobAngle(TKnob::Frequency, 5.0, false), 16 * pi / 9 + pi / 10);
  EXPECT_DOUBLE_EQ(KnobAngle(TKnob::Quality, 100.0, false), pi / 45 * 80 + pi / 10);
  EXPECT_DOUBLE_EQ(KnobAngle(TKnob::Gain, -10.0, false), pi / 10);
  EXPECT_DOUBLE_EQ(KnobAngle(TKnob::Gain, 0.0, true), pi);
  EXPECT_DOUBLE_EQ(KnobAngle(TKnob::Gain, -90.0, true), pi - 40 * pi / 45);
  TGraphPoint outer, inner;
  KnobIndicator(0.0, outer, inner);
  EXPECT_EQ(outer.X, 12);
  EXPECT_EQ(outer.Y, 23);
  EXPECT_EQ(inner.Y, 18); // 17.5 to even
  KnobIndicator(pi / 2, outer, inner);
  EXPECT_EQ(outer.X, 1);
  EXPECT_EQ(outer.Y, 12);
}

TEST_F(FrequencyGraphTest, KnobTurnsWithTheFactorOfTheValueBeforeTheMove) {
  double q = 2.90;
  q = KnobStep(TKnob::Quality, q, 0, 20, false);
  EXPECT_NEAR(q, 3.10, 1e-12);
  q = KnobStep(TKnob::Quality, q, 0, 20, false);
  EXPECT_NEAR(q, 4.10, 1e-12);
  EXPECT_EQ(KnobText(TKnob::Quality, q), "4.10");
  // Left or down lowers; right or up raises; the larger component decides.
  EXPECT_NEAR(KnobStep(TKnob::Frequency, 0.50, -3, 4, false), 0.55, 1e-12);
  EXPECT_NEAR(KnobStep(TKnob::Frequency, 0.50, -4, 3, false), 0.45, 1e-12);
  EXPECT_NEAR(KnobStep(TKnob::Frequency, 0.50, 4, -3, false), 0.55, 1e-12);
  EXPECT_NEAR(KnobStep(TKnob::Frequency, 0.50, 3, -4, false), 0.45, 1e-12);
  // Limits.
  EXPECT_DOUBLE_EQ(KnobStep(TKnob::Frequency, 0.05, 0, -100, false), 0.01);
  EXPECT_DOUBLE_EQ(KnobStep(TKnob::Gain, 79.0, 0, 100, false), 80.0);
  EXPECT_DOUBLE_EQ(KnobStep(TKnob::Gain, -39.0, 0, -100, true), -40.0);
  EXPECT_DOUBLE_EQ(KnobStep(TKnob::Gain, 1.0, 0, -100, false), 0.0);
  EXPECT_DOUBLE_EQ(KnobStep(TKnob::Quality, 30.0, 0, 1000, false), 80.0);
  EXPECT_NEAR(KnobStep(TKnob::Quality, 20.0, 0, 10, false), 22.0, 1e-12);
  EXPECT_EQ(KnobText(TKnob::Gain, 20.0), "20.0");
  EXPECT_EQ(KnobDefaultText(TKnob::Quality), "0.70");
}

} // namespace
