/*
 * Rewrites a slot's pixels through a lookup table made from its display levels.
 * ApplyDisplayCurveToData settles the levels, counts the histograms that blend channels need, then
 * builds a table for each channel and maps the rows in parallel bands, either plane by plane or
 * all three planes together by luminance. The histograms have to be complete before mapping
 * starts, because the mapping overwrites the planes they are counted from. Values are handled in
 * table steps: u = (value - black) * Steps / span, so black is 0 and white is 400000.
 */
#include "display/ApplyStretch.h"

#include "core/ColourModels.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/HistogramView.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

using std::size_t;

namespace quenlith {

namespace {

constexpr double Steps = StretchSteps;

// Takes the nearest entry without interpolating: u = 1234.6 reads entry 1235. A u outside the
// range would index past the table, so callers test it first.
size_t TableIndex(double u) {
  return static_cast<size_t>(std::nearbyint(u));
} // 0 <= u <= Steps

// The plain form is a power curve: with Gamma 2, entry 100000 is 65535 * sqrt(0.25) = 32767.5.
void FillGamma(const TChannelLevels &b, std::vector<double> &t) {
  double e = 1.0 / b.Gamma;
  if (!b.Rounded) {
    for (size_t i = 0; i < t.size(); ++i)
      t[i] = 65535.0 * std::pow(static_cast<double>(i) / Steps, e);
    return;
  }
  double k = 1.1;
  if (e < 1.0) {
    e = e * e;
    k = 1.0 + 0.1 * e * e;
  }
  // The rounded form starts at a instead of 0 on the power curve, which avoids the infinite slope
  // an exponent below 1 has at zero. Subtracting a0 and dividing by 1 - a0 brings the ends back to
  // 0 and 65535, since a + 1 / k is 1.
  const double a = 1.0 - 1.0 / k, a0 = std::pow(a, e);
  for (size_t i = 0; i < t.size(); ++i)
    t[i] = 65535.0 * (std::pow(a + static_cast<double>(i) / (k * Steps), e) - a0) / (1.0 - a0);
}

void FillCurve(const TChannelLevels &b, const CurveFunction &curve, TDisplayGaps gaps, std::vector<double> &t) {
  // The lower limit on span applies when White is not above Black by at least the gap;
  // ApplyDisplayCurveToData derives its own span the same way, and the two must agree or the table
  // and the pixel positions would not match.
  const double black = b.Black, span = std::max(b.White - b.Black, gaps.Level);
  if (b.Rounded) {
    for (size_t i = 0; i < t.size(); ++i)
      t[i] = 65535.0 * (curve ? curve(static_cast<float>(black + i * span / Steps)) : 0.0);
    return;
  }
  // Straight segments through (Black, 0), the five points and (White, 1), each segment
  // end at least the point gap beyond its start, at most one segment step per entry.
  std::array<TCurvePoint, 6> ends{};
  for (size_t p = 0; p < 5; ++p)
    ends[p] = b.CurvePoints[p];
  ends[5] = {b.White, 1.0f};
  double x0 = black, y0 = 0.0;
  double x1 = std::max(static_cast<double>(ends[0].X), black + gaps.Point), y1 = ends[0].Y;
  size_t next = 1;
  for (size_t i = 0; i < t.size(); ++i) {
    const double v = black + i * span / Steps;
    // Once the segment ending at White is loaded, next equals the array size and that segment
    // serves all remaining entries.
    if (v >= x1 && next < ends.size()) {
      x0 = x1;
      y0 = y1;
      x1 = std::max(static_cast<double>(ends[next].X), x0 + gaps.Point);
      y1 = ends[next].Y;
      ++next;
    }
    // The point gap added to each segment end keeps x1 - x0 from becoming zero. On a segment from
    // (0, 0) to (1000, 0.25), v = 500 gives 0.125 and so 8191.875.
    t[i] = 65535.0 * (y0 + (v - x0) * (y1 - y0) / (x1 - x0));
  }
}

// Mixes a straight ramp with the cumulative histogram: Gamma 0 gives the ramp alone, -1 the
// histogram alone, -0.5 half of each.
void FillBlend(const TChannelLevels &b, const TStretchHistogram &hist, std::vector<double> &t) {
  const double g = b.Gamma;
  double total = 0.0;
  for (float h : hist.Cells)
    total += h;
  // An empty histogram (no pixel between black and white) blends with a weight of one
  // count instead of dividing by zero.
  const double factor = -g / (total >= 1.0 ? total : 1.0);
  double c = 0.0; // sum of the cells before cell j
  size_t j = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    // Four table steps share one histogram cell. Entry 10 lies in cell 2 with k = 2, so it adds
    // cells 0 and 1 and half of cell 2. The last entry, 400000, reads cell 100000, which is why
    // the histogram has one cell more than StretchHistoBins.
    const size_t cell = i / 4, k = i % 4;
    while (j < cell) {
      c += hist.Cells[j];
      ++j;
    }
    t[i] = 65535.0 * (i * (g + 1.0) / Steps + (k * hist.Cells[cell] / 4.0 + c) * factor);
  }
}

// Histogram of the blend: values black..white of elements [begin, end) of the plane, with
// the weight.
void CountPlane(const Plane &plane, size_t begin, size_t end, double black, double span, float weight,
                std::vector<float> &cells) {
  // With black 100 and span 1000 there are 100 cells per unit, so the value 105 falls in cell 500.
  // A value equal to white falls in the extra last cell.
  const double perUnit = StretchHistoBins / span;
  for (size_t i = begin; i < end; ++i) {
    const double d = static_cast<double>(plane[i]) - black;
    if (d >= 0.0 && d <= span) // NaN and no data fail the test
      cells[std::min<size_t>(static_cast<size_t>(d * perUnit), StretchHistoBins)] += weight;
  }
}

// Rows per band: enough pixels that a band outweighs handing it to a worker.
int RowGrain(int width) {
  // A width of 1000 gives bands of 65 rows; images wider than 65536 get one row per band.
  return std::max(1, 65536 / std::max(width, 1));
}

// Output change per table step at the two ends, used to extend the mapping beyond black and white.
struct Slopes {
  double low = 0.0, high = 0.0;
};

Slopes SlopesOf(const std::vector<double> &t) {
  Slopes s;
  // The cap holds back curves that start steeply: a plain Gamma 2 would give about 73 per step
  // here, against 0.16 for a linear stretch, and would throw values slightly below black far into
  // the negative.
  s.low = std::min(6.0, (t[2] - t[0]) / 2.0);
  s.high = (t[StretchSteps] - t[StretchSteps - 2]) / 2.0;
  return s;
}

// The mappings work on elements [begin, end) of the planes.
void MapPlane(Plane &plane, size_t begin, size_t end, double black, double s, const std::vector<double> &t, Slopes sl,
              double m) {
  for (size_t i = begin; i < end; ++i) {
    const float v = plane[i];
    if (!IsValid(v))
      continue;
    const double u = (v - black) * s;
    // The outer branches continue the curve as straight lines. With a linear table, black 100 and
    // span 1000, the value 1350 gives u = 500000 and 81918.75, and the value 50 gives u = -20000
    // and -3276.75, both before the factor m.
    if (u >= 0.0 && u <= Steps)
      plane[i] = static_cast<float>(t[TableIndex(u)] * m);
    else if (u < 0.0)
      plane[i] = static_cast<float>(sl.low * u * m);
    else
      plane[i] = static_cast<float>(((u - Steps) * sl.high + 65535.0) * m);
  }
}

// Only the first plane goes through the table; the other two are scaled by the gain the luminance
// received. A pixel with an invalid value in one plane is left alone in all three.
void MapYuv(FIT &img, size_t begin, size_t end, double black, double s, const std::vector<double> &t, Slopes sl,
            double m) {
  Plane &py = img.Planes[1], &pu = img.Planes[2], &pv = img.Planes[3];
  for (size_t i = begin; i < end; ++i) {
    if (!IsValid(py[i]) || !IsValid(pu[i]) || !IsValid(pv[i]))
      continue;
    const double u = (py[i] - black) * s;
    double y, f;
    if (u >= 0.0) {
      y = u <= Steps ? t[TableIndex(u)] : (u - Steps) * sl.high + 65535.0;
      // The offsets are one percent of each full scale (65535 and 400000). They keep the quotient
      // finite near black, and at u = 0 with y = 0 it equals the constant factor used below black,
      // so colour does not jump there.
      f = (655.35 + y) * m / (u + 4000.0);
    } else {
      y = u * sl.low;
      f = 65535.0 * m / Steps;
    }
    pv[i] = static_cast<float>(pv[i] * f * s);
    pu[i] = static_cast<float>(pu[i] * f * s);
    py[i] = static_cast<float>(y * m);
  }
}

// Maps the luminance through the table and moves the channels with it, so one curve serves all
// three. Only pixels with three valid channels are changed.
void MapRgbLuminance(FIT &img, size_t begin, size_t end, double black, double s, const std::vector<double> &t,
                     Slopes sl, double m) {
  Plane &pr = img.Planes[1], &pg = img.Planes[2], &pb = img.Planes[3];
  for (size_t i = begin; i < end; ++i) {
    if (!IsValid(pr[i]) || !IsValid(pg[i]) || !IsValid(pb[i]))
      continue;
    double x[3] = {(pr[i] - black) * s, (pg[i] - black) * s, (pb[i] - black) * s};
    auto luminance = [&] { return 0.299 * x[0] + 0.587 * x[1] + 0.114 * x[2]; };
    double l = luminance();
    // A pixel darker than black overall but with a channel above it shows that channel's
    // colour on the screen; it goes the display's way (negatives clipped) to keep it.
    if (l >= 0.0 || x[0] > 0.0 || x[1] > 0.0 || x[2] > 0.0) {
      for (double &c : x)
        c = std::max(c, 0.0);
      l = luminance();
      if (l <= Steps) {
        const double tl = t[TableIndex(l)];
        const double f = (655.35 + tl) / (l + 4000.0);
        // Each channel keeps its distance from the luminance, scaled by f. For a linear table, l =
        // 200000 gives tl = 32767.5, and a channel at 300000 becomes 49151.25. The limit applies
        // in this branch only; brighter pixels go on linearly per channel.
        for (double &c : x)
          c = std::clamp((c - l) * f + tl, 0.0, 65535.0) * m;
      } else {
        for (double &c : x)
          c = ((c - Steps) * sl.high + 65535.0) * m;
      }
    } else {
      // Reached only when no channel is above black, so the values stay zero or negative.
      for (double &c : x)
        c = c * sl.low * m;
    }
    pr[i] = static_cast<float>(x[0]);
    pg[i] = static_cast<float>(x[1]);
    pb[i] = static_cast<float>(x[2]);
  }
}

} // namespace

void BuildStretchTable(const TChannelLevels &block, const CurveFunction &curve, const TStretchHistogram &hist,
                       std::vector<double> &table, TDisplayGaps gaps) {
  // Does not allocate when the table already has this size, which is how ApplyDisplayCurveToData
  // keeps allocation out of its mapping loop.
  table.resize(StretchSteps + 1);
  if (block.Gamma > 0.0f)
    FillGamma(block, table);
  else if (block.Gamma == -10.0f)
    FillCurve(block, curve, gaps, table);
  else
    FillBlend(block, hist, table);
}

bool ApplyDisplayCurveToData(int slot, double maxValue) {
  // Writing the test as !(maxValue > 0.0) rejects NaN as well.
  if (slot < 1 || !IsUsedSlot(slot) || !(maxValue > 0.0))
    return false;
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  TDisplaySettings &ds = DisplaySettings[static_cast<size_t>(slot)];
  // The mappings index the planes without bounds checks, so a plane shorter than width times
  // height stops the command here.
  const size_t count = static_cast<size_t>(std::max(img.Width, 0)) * static_cast<size_t>(std::max(img.Height, 0));
  const int planes = std::clamp(img.PlaneCount, 1, 3);
  for (int p = 1; p <= planes; ++p)
    if (PlaneLength(slot, p) < count)
      return false;

  // Taken before the levels are clamped and copied, so the out-of-memory path can put them back.
  const TDisplaySettings before = ds;
  ClampDisplayLevels(slot, true);
  if (ds.SeparateChannel == 0)
    CopyDisplayChannelSettings(slot);
  const bool colour = img.IsColor && planes == 3;
  const bool yuv = colour && img.ColorModel == 1;
  // With luma the three planes are mapped in a single pass from channel 1's settings, hence
  // channels = 1.
  const bool luma = ds.SeparateChannel == 0 && colour && (ds.LumaOnly || yuv);
  const int channels = luma ? 1 : planes;
  const double m = maxValue / 65535.0;
  const TDisplayGaps gaps = DisplayGapsOf(slot);
  // Has to select the same blocks as the last branch of BuildStretchTable; a block missed here
  // would reach FillBlend without cells.
  const auto isBlend = [](const TChannelLevels &b) { return b.Gamma <= 0.0f && b.Gamma != -10.0f; };
  const size_t width = static_cast<size_t>(img.Width);
  const int grain = RowGrain(img.Width);

  // Everything is allocated and every histogram counted before the first pixel changes: a
  // lack of memory leaves the image and its levels as they were.
  std::vector<double> table;
  std::array<TStretchHistogram, 4> hists;
  try {
    table.resize(StretchSteps + 1);
    for (int c = 1; c <= channels; ++c) {
      const TChannelLevels &b = ds.Channels[static_cast<size_t>(c - 1)];
      if (!isBlend(b))
        continue;
      // Each channel's own plane with separate settings and in YUV; else the luminance of
      // all planes for the common setting.
      const bool own = yuv || ds.SeparateChannel > 0;
      if (!own && c > 1)
        continue;
      const double black = b.Black, span = std::max(b.White - b.Black, gaps.Level);
      // A grey image with the common setting is counted at 0.3 throughout; FillBlend divides by
      // the total, which cancels the factor once the total reaches 1.
      const float weights[3] = {0.3f, 0.59f, 0.11f};
      const int first = own ? c : 1, last = own ? c : planes;
      hists[static_cast<size_t>(c)].Cells = ParallelReduceRows(
          0, img.Height, std::vector<float>(StretchHistoBins + 1, 0.0f),
          [&](int y0, int y1, std::vector<float> &cells) {
            for (int p = first; p <= last; ++p)
              CountPlane(img.Planes[static_cast<size_t>(p)], static_cast<size_t>(y0) * width,
                         static_cast<size_t>(y1) * width, black, span, own ? 1.0f : weights[p - 1], cells);
          },
          [](std::vector<float> &total, const std::vector<float> &cells) {
            for (size_t i = 0; i < total.size(); ++i)
              total[i] += cells[i];
          },
          grain);
    }
  } catch (const std::bad_alloc &) {
    ds = before;
    MessageDialog("Nicht genug Speicher: das Bild wurde nicht verändert.", DialogKind::Error);
    return false;
  }

  {
    BusyCursor busy;
    for (int c = 1; c <= channels; ++c) {
      TChannelLevels &b = ds.Channels[static_cast<size_t>(c - 1)];
      // Limits the exponent 1 / Gamma to 5.
      if (b.Gamma > 0.0f && b.Gamma < 0.2f)
        b.Gamma = 0.2f;
      const double black = b.Black, span = std::max(b.White - b.Black, gaps.Level);
      TDisplayCurve curve;
      if (b.Gamma == CurveModeGamma)
        curve.Load(b);
      // The common blend of a colour image uses the luminance histogram of channel 1.
      const TStretchHistogram &hist = hists[static_cast<size_t>(hists[static_cast<size_t>(c)].Cells.empty() ? 1 : c)];
      BuildStretchTable(
          b, [&curve](float x) { return curve.Eval(x); }, hist, table, gaps);
      const Slopes slopes = SlopesOf(table);
      // Table steps per data unit: a span of 1000 gives 400.
      const double s = Steps / span;
      // Each band writes only its own rows and the table is just read, so the workers need no
      // locking.
      ParallelRows(
          0, img.Height,
          [&](int y0, int y1) {
            const size_t begin = static_cast<size_t>(y0) * width, end = static_cast<size_t>(y1) * width;
            if (!luma)
              MapPlane(img.Planes[static_cast<size_t>(c)], begin, end, black, s, table, slopes, m);
            else if (yuv)
              MapYuv(img, begin, end, black, s, table, slopes, m);
            else
              MapRgbLuminance(img, begin, end, black, s, table, slopes, m);
          },
          grain);
    }
  }

  // The curve is now in the data, so keeping the old levels would stretch the image a second time
  // on display.
  TChannelLevels &b0 = ds.Channels[0];
  b0.Black = 0.0f;
  b0.White = 65535.0f;
  b0.Gamma = 1.0f;
  LayOutCurvePoints(slot, 1);
  CopyDisplayChannelSettings(slot);
  ds.Dirty = true;
  UpdateMinMax(slot);
  ScaleRangeForBitDepth(slot, 65535.0);
  AddHistory(slot, GetLangText(590085, "Bild nach Histogramm skaliert"), 0);
  return true;
}

} // namespace quenlith
