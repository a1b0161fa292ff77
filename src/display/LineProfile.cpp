/*
 * Turns a line drawn in an image into samples and then into chart geometry, with nothing painted
 * here. SampleLine must come first: it fills the TLineProfile whose samples, extremes and start
 * coordinate the other routines read. LayoutLineChart then runs in a fixed order: the value axis,
 * whose label widths decide AxisLeft, then PlotWidth from what remains, then the position axis and
 * the curves. An inverted pair of extremes, LineMax below LineMin, is the shared sign for a line
 * without usable values. The read-out, copy text and colour helpers work independently of the
 * chart.
 */
#include "display/LineProfile.h"

#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/Slots.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace quenlith {

// Swapping with empty temporaries gives the memory back, which clear() in ClearSamples does not
// do.
void TLineProfile::Release() {
  for (auto &v : LineValues)
    std::vector<float>().swap(v);
  std::vector<std::int32_t>().swap(LineMinorCoords);
  LineMax = -1e18;
  LineMin = 1e18;
  SamplesValid = false;
  PlaneCount = 0;
}

// Emptied for a new line; the buffers stay for the next one of about the same length.
void ClearSamples(TLineProfile &profile) {
  for (auto &v : profile.LineValues)
    v.clear();
  profile.LineMinorCoords.clear();
  profile.LineMax = -1e18;
  profile.LineMin = 1e18;
  profile.SamplesValid = false;
  profile.PlaneCount = 0;
}

bool SampleLine(int slot, TGuideLine &line, TLineProfile &profile) {
  ClearSamples(profile);
  if (slot < 1 || slot > SlotLimit || !IsUsedSlot(slot))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const std::int64_t w = img.Width, h = img.Height;
  const int planes = std::clamp(static_cast<int>(img.PlaneCount), 0, 3);
  if (w < 1 || h < 1 || planes < 1)
    return false;
  for (int p = 1; p <= planes; ++p)
    if (static_cast<std::int64_t>(img.Planes[static_cast<std::size_t>(p)].size()) < w * h)
      return false;
  // Checking the two ends is enough: each sample's minor coordinate lies between theirs, so the
  // loop below reads the planes without a further range test.
  const auto inside = [w, h](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h; };
  if (!inside(line.X0, line.Y0) || !inside(line.X1, line.Y1))
    return false;

  const int dx = std::abs(line.X0 - line.X1), dy = std::abs(line.Y0 - line.Y1);
  const bool horizontal = dx >= dy;
  const int n = std::max(dx, dy);
  // The swap changes the caller's line as well, so sample 0 and line.X0, line.Y0 stay the same
  // end.
  if ((horizontal && line.X0 > line.X1) || (!horizontal && line.Y0 > line.Y1)) {
    std::swap(line.X0, line.X1);
    std::swap(line.Y0, line.Y1);
  }
  const int major0 = horizontal ? line.X0 : line.Y0;
  const int minor0 = horizontal ? line.Y0 : line.X0;
  const int minor1 = horizontal ? line.Y1 : line.X1;
  // One pixel (both clicks on it) is one sample: the step is 0 then, not a division by 0.
  const double minorStep = n > 0 ? static_cast<double>(minor1 - minor0) / n : 0.0;

  // A line from (2, 5) to (6, 7) has n = 4 and a minor step of 0.5; it gives 5 samples at y = 5,
  // 6, 6, 6, 7, as 5.5 and 6.5 both go to the even 6.
  const std::size_t count = static_cast<std::size_t>(n) + 1;
  profile.LineMinorCoords.resize(count);
  for (int p = 1; p <= planes; ++p)
    profile.LineValues[static_cast<std::size_t>(p)].resize(count);
  const float *src[4] = {};
  float *dst[4] = {};
  for (int p = 1; p <= planes; ++p) {
    src[p] = img.Planes[static_cast<std::size_t>(p)].data();
    dst[p] = profile.LineValues[static_cast<std::size_t>(p)].data();
  }
  std::int32_t *minors = profile.LineMinorCoords.data();
  for (int k = 0; k <= n; ++k) {
    // Coordinates are below 2^31, well inside the range of the rounding by addition.
    const int minor = static_cast<int>(RoundHalfEvenSmall(minor0 + k * minorStep));
    const int major = major0 + k;
    // The index is formed in 64 bits because row times width can pass the int range in a large
    // image.
    const std::int64_t index = horizontal ? static_cast<std::int64_t>(minor) * w + major
                                          : static_cast<std::int64_t>(major) * w + minor;
    minors[k] = minor;
    for (int p = 1; p <= planes; ++p)
      dst[p][k] = src[p][index];
  }
  // No-data and non-finite pixels would stretch the axis to nothing useful. The extremes
  // of floats are floats: a pass over the samples in float is exact.
  float vmax = -std::numeric_limits<float>::infinity(), vmin = std::numeric_limits<float>::infinity();
  for (int p = 1; p <= planes; ++p)
    for (std::size_t k = 0; k < count; ++k) {
      const float v = dst[p][k];
      // NaN fails the first comparison, so it cannot reach either extreme.
      const bool use = v > -1e9f && v < std::numeric_limits<float>::infinity();
      vmax = use && v > vmax ? v : vmax;
      vmin = use && v < vmin ? v : vmin;
    }
  // Without a usable sample vmax is still minus infinity and vmin plus infinity; the test then
  // stores finite inverted values instead of infinities.
  profile.LineMax = vmax >= vmin ? static_cast<double>(vmax) : -1e18;
  profile.LineMin = vmax >= vmin ? static_cast<double>(vmin) : 1e18;
  profile.LineStart = major0;
  profile.LineHorizontal = horizontal;
  profile.SampledColorModel = img.ColorModel;
  profile.PlaneCount = planes;
  profile.SamplesValid = true;
  return true;
}

void SamplePixel(const TLineProfile &profile, int k, int &x, int &y) {
  // A k outside the samples gets minor coordinate 0, while the major coordinate is still counted
  // on from LineStart.
  const int minor = k >= 0 && k < profile.SampleCount() ? profile.LineMinorCoords[static_cast<std::size_t>(k)] : 0;
  const int major = profile.LineStart + k;
  x = profile.LineHorizontal ? major : minor;
  y = profile.LineHorizontal ? minor : major;
}

// ---- Axis steps ----

namespace {
constexpr double StepLimit = 1e38;

// Tries 1, 2 and 5 times each decade in rising order, so the first hit is the smallest fit: a wish
// of 0.03 passes 0.01 and 0.02 and gives step 0.05 with minor step 0.01. NaN fails every
// comparison with the wish and so ends at StepLimit.
TAxisStep FirstStep(double wanted, int firstExponent) {
  for (int e = firstExponent; e <= 38; ++e) {
    const double decade = std::pow(10.0, e);
    for (int m : {1, 2, 5}) {
      const double s = m * decade;
      if (s >= StepLimit)
        return {StepLimit, StepLimit / 10};
      if (s >= wanted)
        return {s, m == 5 ? s / 5 : s / 10};
    }
  }
  return {StepLimit, StepLimit / 10};
}
} // namespace

TAxisStep ValueAxisStep(double wanted) {
  return FirstStep(wanted, -7);
}

TAxisStep PositionAxisStep(double wanted) {
  TAxisStep s = FirstStep(wanted, 0);
  // Pixels have no fractions: step 2 would otherwise get minor ticks at 0.2.
  s.Minor = std::max(s.Minor, 1.0);
  return s;
}

int ValueStepsWanted(int plotHeight) {
  // A height of 87 gives 3 steps, and 88 gives 88 / 28 = 3 as well, so the change of divisor makes
  // no jump. Under 22 pixels the quotient is 0 and is raised to 1.
  const int few = plotHeight / 22;
  return std::max(few < 4 ? few : plotHeight / 28, 1);
}

// ---- Texts ----

std::string ValueLabelText(double v, int digits) {
  std::string text = FormatGeneral(v, std::clamp(digits, 1, 17));
  // The text is read back while it still has its decimal point, since strtod stops at a comma in
  // the C locale. The comparison is made in float, so 0.1 counts as exact although the double made
  // from a float 0.1 differs from it.
  const double back = std::strtod(text.c_str(), nullptr);
  const bool exact = static_cast<float>(back) == static_cast<float>(v) || (std::isnan(v) && std::isnan(back));
  std::replace(text.begin(), text.end(), '.', ',');
  if (!exact)
    text += "..";
  return text;
}

int ValueLabelDigits(int plotWidth, int n) {
  if (n <= 0)
    return 5;
  // A plot of 600 pixels with n = 10 gives 600 / 70, rounded to 9 digits; with n = 50 the quotient
  // is 2 and the minimum of 5 applies.
  return std::max(5, SafeRoundToInt(static_cast<double>(plotWidth) / (7.0 * n), 0, 17));
}

std::string LineCopyText(const TLineProfile &profile, int plane) {
  std::string text;
  if (plane < 1 || plane > profile.PlaneCount)
    return text;
  const std::vector<float> &values = profile.LineValues[static_cast<std::size_t>(plane)];
  text.reserve(values.size() * 10);
  char buf[32];
  for (float v : values) {
    const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec == std::errc())
      text.append(buf, ptr);
    text += '\t';
  }
  return text;
}

int ReadoutSampleIndex(int count, int x, int axisLeft, int plotWidth) {
  if (count < 1 || plotWidth < 1)
    return -1;
  // With 101 samples, axisLeft 30 and plotWidth 200, column 131 gives 100 * 100 / 200 = sample 50.
  // Columns left or right of the plot are clamped to the first or last sample.
  const std::int64_t k = static_cast<std::int64_t>(count - 1) * (x - axisLeft - 1) / plotWidth;
  return static_cast<int>(std::clamp<std::int64_t>(k, 0, count - 1));
}

// ---- Colours ----

TColor LineCurveColour(int colorModel, int plane) {
  static constexpr TColor rgb[3] = {0x3030FF, 0x00D000, 0xFF4040};
  static constexpr TColor yuv[3] = {0x808080, 0xFF8000, 0x0080FF};
  const int p = std::clamp(plane, 1, 3) - 1;
  return colorModel == 1 ? yuv[p] : rgb[p];
}

TColor LineLabelColour(int colorModel, int plane) {
  static constexpr TColor rgb[3] = {0x181880, 0x006800, 0x802020};
  static constexpr TColor yuv[3] = {0x404040, 0x804000, 0x004080};
  const int p = std::clamp(plane, 1, 3) - 1;
  return colorModel == 1 ? yuv[p] : rgb[p];
}

std::string LinePlaneLetter(int colorModel, int plane) {
  const int p = std::clamp(plane, 1, 3) - 1;
  return std::string(1, (colorModel == 1 ? "YUV" : "RGB")[p]);
}

// ---- Chart ----

namespace {

// The chart y of a value; a flat profile lies at mid height.
int ValueY(const TLineChart &c, double v, double lo, double span) {
  if (!(span > 0))
    return c.AxisBottom - c.PlotHeight / 2;
  // Client y grows downwards, hence the subtraction: in a chart 200 high AxisBottom is 176 and
  // PlotHeight 165, so lo lands on 176 and hi on 11, which is AxisTop.
  return c.AxisBottom - SafeRoundToInt(c.PlotHeight * (v - lo) / span, -1000000, 1000000);
}

int PositionX(const TLineChart &c, double offset, int n) {
  if (n <= 0)
    return c.AxisLeft + c.PlotWidth / 2;
  return c.AxisLeft + SafeRoundToInt(c.PlotWidth * offset / n, -1000000, 1000000);
}

// Multiples of step from lo to hi (at most limit of them; none when there would be more).
template <class F> void ForMultiples(double lo, double hi, double step, int limit, F &&f) {
  // The negated comparisons also turn away NaN. Counting whole multiples, not adding step
  // repeatedly, keeps rounding errors from piling up: lo 0.3, hi 0.9 and step 0.2 run k from 2 to
  // 4.
  if (!(step > 0) || !(hi >= lo))
    return;
  const double first = std::ceil(lo / step), last = std::floor(hi / step);
  if (!(last - first < limit))
    return;
  for (double k = first; k <= last; k += 1)
    f(k * step, k);
}

void LayoutValueAxis(const TLineProfile &p, TLineChart &c, const TTextWidth &textWidth) {
  const double lo = p.LineMin, hi = p.LineMax;
  if (!(hi >= lo))
    return;
  const double span = hi - lo;
  int widest = 0;
  const auto major = [&](double v, int y) {
    TChartTick t{y, true, FormatGeneral(v, 7)};
    widest = std::max(widest, textWidth ? textWidth(t.Label) : 0);
    c.ValueTicks.push_back(std::move(t));
  };
  // A flat profile has no span to divide, so it gets one labelled tick at its own value.
  if (!(span > 0)) {
    major(lo, ValueY(c, lo, lo, span));
  } else {
    const TAxisStep s = ValueAxisStep(span / ValueStepsWanted(c.PlotHeight));
    ForMultiples(lo, hi, s.Minor, 2000, [&](double v, double k) {
      const int y = ValueY(c, v, lo, span);
      // Every fifth or tenth minor tick is a major one.
      const double perMajor = std::round(s.Step / s.Minor);
      if (std::fmod(std::fabs(k), perMajor) == 0)
        major(v, y);
      else
        c.ValueTicks.push_back({y, false, {}});
    });
  }
  // The widest label plus 10 pixels must fit left of the axis, and PlotWidth depends on this
  // result.
  c.AxisLeft = std::max(30, widest + 10);
}

void LayoutPositionAxis(const TLineProfile &p, TLineChart &c, const TTextWidth &textWidth) {
  const int n = p.SampleCount() - 1;
  const int first = p.LineStart, last = p.LineStart + n;
  const int tw = textWidth ? std::max(textWidth(std::to_string(first)), textWidth(std::to_string(last))) : 30;
  // More than 3 labels are counted again with wider gaps: 300 pixels and 20 pixel texts give 12,
  // then 300 / 35 = 8. With n = 100 the wish is 12.5, so the step becomes 20 and the minor step 2.
  int labels = c.PlotWidth / std::max(tw + 5, 1);
  if (labels > 3)
    labels = c.PlotWidth / std::max(tw + 15, 1);
  labels = std::max(labels, 1);
  if (n <= 0) {
    c.PositionTicks.push_back({PositionX(c, 0, n), true, std::to_string(first)});
    return;
  }
  const TAxisStep s = PositionAxisStep(static_cast<double>(n) / labels);
  // PositionAxisStep starts at 10^0 and keeps the minor step at 1 or more, so both steps are whole
  // and the integer remainder below is exact.
  const auto step = static_cast<std::int64_t>(s.Step), minor = static_cast<std::int64_t>(s.Minor);
  ForMultiples(first, last, static_cast<double>(minor), 100000, [&](double v, double) {
    const auto coord = static_cast<std::int64_t>(v);
    const int x = PositionX(c, static_cast<double>(coord - first), n);
    if (coord % step == 0)
      c.PositionTicks.push_back({x, true, std::to_string(coord)});
    else
      c.PositionTicks.push_back({x, false, {}});
  });
}

void LayoutCurves(const TLineProfile &p, TLineChart &c, bool writeValues, const TTextWidth &valueWidth) {
  const int n = p.SampleCount() - 1;
  const double lo = p.LineMin, span = p.LineMax - p.LineMin;
  if (!(p.LineMax >= p.LineMin))
    return; // no valid value on the line
  const int digits = ValueLabelDigits(c.PlotWidth, n);
  for (int plane = 1; plane <= p.PlaneCount; ++plane) {
    const std::vector<float> &values = p.LineValues[static_cast<std::size_t>(plane)];
    auto &runs = c.Curves[static_cast<std::size_t>(plane - 1)];
    auto &labels = c.ValueLabels[static_cast<std::size_t>(plane - 1)];
    std::vector<TChartPoint> *run = nullptr;
    int lastRight = -1000000;
    std::int64_t previous = -1;
    for (int col = 0; col <= c.PlotWidth; ++col) {
      // Columns choose samples, so the work is bounded by the plot width: with n = 1000 on 100
      // pixels every tenth sample is taken, with n = 10 each sample appears at the first column
      // that reaches it.
      const std::int64_t k = n > 0 ? static_cast<std::int64_t>(col) * n / c.PlotWidth : 0;
      if (k == previous)
        continue;
      previous = k;
      const float v = values[static_cast<std::size_t>(k)];
      if (!IsValid(v) || !std::isfinite(v)) {
        // Dropping the run leaves a gap; the next valid sample starts a new one.
        run = nullptr;
        continue;
      }
      const int x = c.AxisLeft + col;
      const int y = ValueY(c, v, lo, span);
      if (!run) {
        runs.emplace_back();
        run = &runs.back();
      } else {
        run->push_back({x, run->back().Y}); // horizontal first, then down or up
      }
      run->push_back({x, y});
      // A label is centred on its point: one whose point lies under the label before
      // would overlap it whatever its width, and is not even written.
      if (writeValues && x > lastRight) {
        TChartLabel label;
        label.Text = ValueLabelText(v, digits);
        const int w = valueWidth ? valueWidth(label.Text) : 0;
        label.X = x;
        label.Y = y - 12;
        label.Left = x - w / 2;
        label.Right = label.Left + w;
        // A label that would run into the one before is left out.
        if (label.Left > lastRight) {
          // The limit moves on only when a label is kept, and it restarts for each plane, so
          // labels of different planes may overlap.
          lastRight = label.Right;
          labels.push_back(std::move(label));
        }
      }
    }
  }
}

} // namespace

bool LayoutLineChart(TLineProfile &profile, int width, int height, bool writeValues, const TTextWidth &axisTextWidth,
                     const TTextWidth &valueTextWidth, TLineChart &chart) {
  chart = TLineChart{};
  chart.Width = width;
  chart.Height = height;
  // The limits leave a PlotHeight of at least 31, so the layout routines have no zero or negative
  // height to handle.
  if (!profile.SamplesValid || profile.SampleCount() < 1 || width <= 75 || height <= 65)
    return false;
  chart.AxisBottom = height - 24;
  chart.PlotHeight = height - 35;
  chart.AxisRight = width - 20;
  chart.AxisName = profile.LineHorizontal ? 'X' : 'Y';
  LayoutValueAxis(profile, chart, axisTextWidth);
  // The profile keeps its own copy of the axis position, which outlasts the chart passed in here.
  profile.AxisLeft = chart.AxisLeft;
  chart.PlotWidth = std::max(width - 21 - chart.AxisLeft, 1);
  LayoutPositionAxis(profile, chart, axisTextWidth);
  LayoutCurves(profile, chart, writeValues, valueTextWidth);
  return true;
}

} // namespace quenlith
