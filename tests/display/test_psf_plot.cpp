// The PSF windows' engine side: the radial plot of a star box against its fitted profile,
// checked point by point on synthetic stars whose pixels lie on the fitted curve, the
// unusable fits that must give no plot, and the rules of the table of measured stars.
#include "core/NoData.h"
#include "display/PsfPlot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quenlith;

namespace {

// A box holding exactly the fitted profile: B + A exp(-(a^2 / 2 sA^2 + b^2 / 2 sB^2)), a along
// the axis at angle, b across it.
TLockedpart SyntheticBox(double cx, double cy, double sigmaA, double sigmaB, double angle, int displaySize) {
  TLockedpart box;
  box.PlaneCount = 1;
  box.MeasurePlane = 1;
  box.DisplaySize = displaySize;
  box.CentroidX = static_cast<float>(cx);
  box.CentroidY = static_cast<float>(cy);
  box.SigmaA = static_cast<float>(sigmaA);
  box.SigmaB = static_cast<float>(sigmaB);
  box.Angle = static_cast<float>(angle);
  box.Background = 100;
  box.Amplitude = 1000;
  const double c = std::cos(box.Angle), s = std::sin(box.Angle);
  for (int i = 0; i < StarBoxSize; ++i)
    for (int j = 0; j < StarBoxSize; ++j) {
      const double dx = j - box.CentroidX, dy = i - box.CentroidY;
      const double a = c * dx + s * dy, b = c * dy - s * dx;
      box.At(1, j, i) = static_cast<float>(box.Background + box.Amplitude * std::exp(-(a * a / (2 * box.SigmaA * box.SigmaA) +
                                                                                        b * b / (2 * box.SigmaB * box.SigmaB))));
    }
  return box;
}

TEST(PsfPlot, EveryPixelOfAPerfectStarLiesOnTheFittedCurve) {
  struct Case {
    const char *name;
    double cx, cy, sigmaA, sigmaB, angle;
    int displaySize;
  };
  const Case cases[] = {{"round, 16", 15.3, 14.7, 1.8, 1.8, 0.0, 16},
                        {"elliptical, turned, 16", 15.6, 15.2, 2.2, 1.4, 0.7, 16},
                        {"wide, 32", 15.1, 15.9, 4.5, 3.0, -1.1, 32}};
  std::array<std::uint8_t, StarBoxSize * StarBoxSize> marks{};
  marks[15 * StarBoxSize + 15] = 1;
  marks[15 * StarBoxSize + 16] = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TLockedpart box = SyntheticBox(c.cx, c.cy, c.sigmaA, c.sigmaB, c.angle, c.displaySize);
    std::vector<TPsfDot> dots;
    ASSERT_TRUE(PsfPlotDots(box, marks.data(), PsfPlotWidth, PsfPlotHeight, dots));
    const double s = static_cast<double>(c.displaySize) / PsfPlotWidth;
    const double o = c.displaySize == 16 ? 7.5 : 0.0;
    const auto curveY = [&](double x) {
      const double h = (x * s + o - box.CentroidX) / box.SigmaA;
      return PsfPlotHeight - 22 - (PsfPlotHeight - 40) * std::exp(-h * h);
    };
    size_t pixels = 0;
    for (const TPsfDot &d : dots) {
      if (d.Diameter == PsfCurveDiameter) {
        EXPECT_EQ(d.Colour, PsfCurveColour);
        EXPECT_NEAR(d.Y, curveY(d.X), 1e-9);
        continue;
      }
      ++pixels;
      // A pixel's dot lies where the curve is at its radius (float box values: 1e-3 px).
      EXPECT_NEAR(d.Y, curveY(d.X), 2e-3) << d.X;
    }
    EXPECT_EQ(pixels, static_cast<size_t>(StarBoxSize * StarBoxSize));
    // Pixel dots follow the curve dots, row by row; the marks pick their colours.
    const size_t first = dots.size() - StarBoxSize * StarBoxSize;
    EXPECT_EQ(dots[first + 15 * StarBoxSize + 15].Colour, PsfFittedColour);
    EXPECT_EQ(dots[first + 15 * StarBoxSize + 16].Colour, PsfSaturatedColour);
    EXPECT_EQ(dots[first].Colour, PsfUnusedColour);
    // The pixel on the centre's row right of it sits right of the centre's column.
    const TPsfDot &right = dots[first + static_cast<size_t>(std::lround(c.cy)) * StarBoxSize + 31];
    const TPsfDot &left = dots[first + static_cast<size_t>(std::lround(c.cy)) * StarBoxSize + 0];
    if (std::cos(c.angle) > 0.3) {
      EXPECT_GT(right.X, (box.CentroidX - o) / s);
      EXPECT_LT(left.X, (box.CentroidX - o) / s);
    }
  }
}

TEST(PsfPlot, TheCurveStepsFinerWhereItIsSteep) {
  const TLockedpart box = SyntheticBox(15.5, 15.5, 0.9, 0.9, 0, 16);
  std::vector<TPsfDot> dots;
  ASSERT_TRUE(PsfPlotDots(box, nullptr, PsfPlotWidth, PsfPlotHeight, dots));
  std::vector<TPsfDot> curve;
  for (const TPsfDot &d : dots)
    if (d.Diameter == PsfCurveDiameter)
      curve.push_back(d);
  ASSERT_GT(curve.size(), 2u);
  EXPECT_EQ(curve.front().X, 1.0);
  EXPECT_LT(curve.back().X, PsfPlotWidth - 3);
  bool refined = false;
  for (size_t i = 1; i < curve.size(); ++i) {
    const double step = curve[i].X - curve[i - 1].X;
    EXPECT_GT(step, 0);
    EXPECT_LE(step, 1.0 + 1e-12);
    if (step < 1) {
      refined = true;
      // Taken back to 0.8 / |dy| of the full step's change.
      const double x0 = curve[i - 1].X;
      const auto y = [&](double x) {
        const double h = (x * 16.0 / PsfPlotWidth + 7.5 - box.CentroidX) / box.SigmaA;
        return (PsfPlotHeight - 40) * std::exp(-h * h);
      };
      const double dy = std::fabs(y(x0 + 1) - y(x0));
      EXPECT_GT(dy, 0.9);
      EXPECT_NEAR(step, 0.8 / dy, 1e-9);
    }
  }
  EXPECT_TRUE(refined);
}

TEST(PsfPlot, AnUnusableFitGivesNoPlot) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *name;
    double sigmaA, sigmaB, amplitude, centre;
  };
  const Case cases[] = {{"sigma 0", 0, 1, 10, 15},          {"sigma negative", -1, 1, 10, 15},
                        {"amplitude 0", 2, 2, 0, 15},       {"amplitude negative", 2, 2, -5, 15},
                        {"sigma NaN", nan, 1, 10, 15},      {"amplitude NaN", 2, 2, nan, 15},
                        {"sigma B 0", 2, 0, 10, 15},        {"centre NaN", 2, 2, 10, nan}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TLockedpart box = SyntheticBox(15, 15, 2, 2, 0, 16);
    box.SigmaA = static_cast<float>(c.sigmaA);
    box.SigmaB = static_cast<float>(c.sigmaB);
    box.Amplitude = static_cast<float>(c.amplitude);
    box.CentroidX = static_cast<float>(c.centre);
    std::vector<TPsfDot> dots(3);
    EXPECT_FALSE(PsfPlotDots(box, nullptr, PsfPlotWidth, PsfPlotHeight, dots));
    EXPECT_TRUE(dots.empty());
  }
}

TEST(PsfPlot, WildValuesAreLimitedBeforeAnyConversion) {
  TLockedpart box = SyntheticBox(15, 15, 2, 2, 0, 16);
  box.Amplitude = 1e-30f;   // heights of 1e33 pixels
  box.SigmaB = 1e-30f;      // radii of 1e30 pixels
  box.At(1, 3, 3) = NoData; // left out
  box.At(1, 4, 3) = std::numeric_limits<float>::infinity();
  std::vector<TPsfDot> dots;
  ASSERT_TRUE(PsfPlotDots(box, nullptr, PsfPlotWidth, PsfPlotHeight, dots));
  size_t pixels = 0;
  for (const TPsfDot &d : dots) {
    EXPECT_TRUE(std::isfinite(d.X) && std::isfinite(d.Y));
    EXPECT_LE(std::fabs(d.X), 1e6);
    EXPECT_LE(std::fabs(d.Y), 1e6);
    pixels += d.Diameter == PsfPixelDiameter;
  }
  EXPECT_EQ(pixels, static_cast<size_t>(StarBoxSize * StarBoxSize - 2));
}

// ---- Table ----

TPsfRow Row(const char *name) {
  return {name, "1", "2", "3", "4", "5", "6"};
}

TEST(PsfTable, NewRowsFillTheFirstEmptyRowOrAppendOne) {
  std::vector<TPsfRow> rows = {PsfTableHeaders, Row("a"), TPsfRow{}, Row("c")};
  EXPECT_EQ(AddPsfTableRow(rows, Row("b")), 2);
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2][0], "b");
  // A full table grows by one row.
  EXPECT_EQ(AddPsfTableRow(rows, Row("d")), 4);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4], Row("d"));
  EXPECT_EQ(rows[0], PsfTableHeaders);
  std::vector<TPsfRow> empty;
  EXPECT_EQ(AddPsfTableRow(empty, Row("x")), 1);
  EXPECT_EQ(empty[0], PsfTableHeaders);
}

TEST(PsfTable, DeleteFirstEmptiesThenRemoves) {
  std::vector<TPsfRow> rows = {PsfTableHeaders, Row("a"), Row("b"), Row("c"), Row("d")};
  int bottom = DeletePsfTableRows(rows, 2, 3);
  EXPECT_EQ(bottom, 3);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2], TPsfRow{});
  EXPECT_EQ(rows[3], TPsfRow{});
  EXPECT_EQ(rows[4][0], "d");
  bottom = DeletePsfTableRows(rows, 2, bottom);
  EXPECT_EQ(bottom, 1);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][0], "a");
  EXPECT_EQ(rows[2][0], "d");
  // The header row is never touched; a table of fewer than 3 rows keeps its data row.
  std::vector<TPsfRow> two = {PsfTableHeaders, Row("z")};
  DeletePsfTableRows(two, 0, 1);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], PsfTableHeaders);
  EXPECT_EQ(two[1], TPsfRow{});
  DeletePsfTableRows(two, 1, 1);
  EXPECT_EQ(two.size(), 2u);
  // Removing rows down to two keeps the last one.
  std::vector<TPsfRow> three = {PsfTableHeaders, TPsfRow{}, TPsfRow{}};
  EXPECT_EQ(DeletePsfTableRows(three, 1, 2), 1);
  EXPECT_EQ(three.size(), 2u);
  // A selection beyond the table is cut to it.
  EXPECT_EQ(DeletePsfTableRows(three, 1, 40), 1);
}

TEST(PsfTable, CopyGivesTabsBetweenCellsAndCrLfBetweenRows) {
  const std::vector<TPsfRow> rows = {PsfTableHeaders, Row("a"), Row("b"), Row("c")};
  EXPECT_EQ(PsfTableCopyText(rows, 1, 0, 2, 2), "a\t1\t2\r\nb\t1\t2");
  EXPECT_EQ(PsfTableCopyText(rows, 3, 6, 3, 6), "6");
  EXPECT_EQ(PsfTableCopyText(rows, 0, 5, 0, 9), "Flux\tMagnitude");
  EXPECT_EQ(PsfTableCopyText(rows, 5, 0, 9, 2), "");
}

} // namespace
