/*
 * Turns the fit of a star box into dots in bitmap coordinates and keeps the rows of the table of
 * measured stars. PsfPlotDots checks the fit, walks along the fitted curve, then places the box
 * pixels on the same scales, with colours from PsfMarkColour; it draws nothing itself. The table
 * functions share one convention: row 0 holds the headers and an empty first cell marks a free
 * row. So a row emptied by DeletePsfTableRows is filled again by AddPsfTableRow before the table
 * grows.
 */
#include "display/PsfPlot.h"

#include "core/NoData.h"

#include <algorithm>
#include <cmath>

namespace quenlith {

namespace {
// Dots far outside the bitmap are kept there: a wild fit must not reach an integer
// conversion with a value it cannot hold.
constexpr double CoordLimit = 1e6;

// An infinity becomes the limit of its sign, but a NaN comes out unchanged.
double Limited(double v) {
  return std::clamp(v, -CoordLimit, CoordLimit);
}

bool Usable(double v) {
  return std::isfinite(v);
}
} // namespace

TColor PsfMarkColour(std::uint8_t mark) {
  switch (mark) {
  case 1:
    return PsfFittedColour;
  case 2:
    return PsfSaturatedColour;
  default:
    return PsfUnusedColour;
  }
}

bool PsfPlotDots(const TLockedpart &box, const std::uint8_t *marks, int width, int height, std::vector<TPsfDot> &dots) {
  dots.clear();
  const double sigmaA = box.SigmaA, sigmaB = box.SigmaB, amplitude = box.Amplitude;
  // Written as !(v > 0) so that NaN fails too; infinity passes that test and needs Usable.
  if (width < 8 || height < 8 || !(sigmaA > 0) || !(sigmaB > 0) || !(amplitude > 0) || !Usable(sigmaA) ||
      !Usable(sigmaB) || !Usable(amplitude) || !Usable(box.CentroidX) || !Usable(box.CentroidY) ||
      !Usable(box.Background) || !Usable(box.Angle))
    return false;
  const double s = static_cast<double>(box.DisplaySize) / width;
  // For size 16 and width 201, x = 100.5 maps to 8 + 7.5 = 15.5, the middle of columns 0 to 31, so
  // the plot shows the central half of the box.
  const double o = box.DisplaySize == 16 ? 7.5 : 0.0;
  const double scaleY = height - 40;
  const double cx = box.CentroidX, cy = box.CentroidY;
  dots.reserve(static_cast<std::size_t>(width) * 2 + StarBoxSize * StarBoxSize);

  // The fitted curve, denser where it is steep.
  const auto curve = [&](double x) {
    const double h = (x * s + o - cx) / sigmaA;
    return scaleY * std::exp(-h * h);
  };
  double x = 1, y = curve(x);
  while (x < width - 3) {
    dots.push_back({x, Limited(height - 22 - y), PsfCurveDiameter, PsfCurveColour});
    double nx = x + 1, ny = curve(nx);
    // A steep step is shortened: dy = 4 gives nx = x + 0.2. The step stays positive, so the loop
    // ends.
    const double dy = std::fabs(ny - y);
    if (dy > 0.9) {
      nx = x + 0.8 / dy;
      ny = curve(nx);
    }
    x = nx;
    y = ny;
  }

  // The pixels at their radius along the fitted axes.
  const int plane = std::clamp(box.MeasurePlane, 1, 3);
  const double c = std::cos(box.Angle), sn = std::sin(box.Angle);
  // Stretches axis B to the scale of axis A, so that one curve serves both.
  const double ratio = sigmaA / sigmaB;
  for (int i = 0; i < StarBoxSize; ++i)
    for (int j = 0; j < StarBoxSize; ++j) {
      const float v = box.At(plane, j, i);
      if (!IsValid(v) || !std::isfinite(v))
        continue;
      const double dx = j - cx, dy = i - cy;
      const double a = c * dx + sn * dy;
      const double b = (c * dy - sn * dx) * ratio;
      // The curve's exponent has no factor 1/2, so the radius carries it: a = sigmaA, b = 0 gives
      // r = 0.707 sigmaA, where the curve is at exp(-0.5) of its peak.
      const double r = std::sqrt((a * a + b * b) / 2);
      const double px = a > 0 ? (cx + r - o) / s : (cx - r - o) / s;
      const double ph = scaleY * (v - box.Background) / amplitude;
      const std::uint8_t mark = marks ? marks[i * StarBoxSize + j] : 0;
      dots.push_back({Limited(px), Limited(height - 22 - ph), PsfPixelDiameter, PsfMarkColour(mark)});
    }
  return true;
}

// ---- Table ----

const TPsfRow PsfTableHeaders = {"Dateiname", "X", "Y", "fwhmA", "fwhmB", "Flux", "Magnitude"};

int PsfRowForNewEntry(const std::vector<TPsfRow> &rows) {
  for (std::size_t r = 1; r < rows.size(); ++r)
    if (rows[r][0].empty())
      return static_cast<int>(r);
  return static_cast<int>(std::max<std::size_t>(rows.size(), 1));
}

// An empty table first gets its headers, so the first entry lands in row 1.
int AddPsfTableRow(std::vector<TPsfRow> &rows, const TPsfRow &cells) {
  if (rows.empty())
    rows.push_back(PsfTableHeaders);
  const int r = PsfRowForNewEntry(rows);
  if (r >= static_cast<int>(rows.size()))
    rows.resize(static_cast<std::size_t>(r) + 1);
  rows[static_cast<std::size_t>(r)] = cells;
  return r;
}

int DeletePsfTableRows(std::vector<TPsfRow> &rows, int top, int bottom) {
  int r = std::max(top, 1);
  bottom = std::min(bottom, static_cast<int>(rows.size()) - 1);
  while (r <= bottom) {
    TPsfRow &row = rows[static_cast<std::size_t>(r)];
    if (!row[0].empty() || rows.size() < 3) {
      row = TPsfRow{};
      ++r;
    } else {
      // r stays, because the next row has moved into its place.
      rows.erase(rows.begin() + r);
      --bottom;
    }
  }
  return bottom;
}

// With no rows, bottom becomes -1 and the text is empty.
std::string PsfTableCopyText(const std::vector<TPsfRow> &rows, int top, int left, int bottom, int right) {
  top = std::max(top, 0);
  left = std::max(left, 0);
  bottom = std::min(bottom, static_cast<int>(rows.size()) - 1);
  right = std::min(right, PsfTableColumns - 1);
  std::string text;
  for (int r = top; r <= bottom; ++r) {
    if (r > top)
      text += "\r\n";
    for (int col = left; col <= right; ++col) {
      if (col > left)
        text += '\t';
      text += rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(col)];
    }
  }
  return text;
}

} // namespace quenlith
