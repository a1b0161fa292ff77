/*
 * Turns the bin counts of a slot into a bar picture and its levels into the transfer curve drawn
 * over the bars. DrawHistogramBars takes the columns from HistogramBarLayout and stacks runs of
 * pixels coloured by BarScheme and BarColour. TransferCurve and TransferValueAt both gather their
 * inputs with PrepareTransfer and evaluate them with EvaluateTransfer, so a drawn point and a
 * single value agree. The slot's display record is only read here; results go to the caller's
 * raster or a returned vector.
 */
#include "display/HistogramPlot.h"

#include "core/Histogram.h"
#include "core/Slots.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

namespace quenlith {

namespace {

// Rows: scheme 0 (all channels), 1..3 (red, green, blue edited), 4 (YUV); columns: the
// overlap codes 1..7.
constexpr std::array<std::array<TColor, 7>, 5> BarColours = {{
    {0x001ED2, 0x00AD00, 0x007F7F, 0xFF3200, 0xA800A8, 0x868600, 0x707070},
    {0x1414CF, 0x004900, 0x0049A0, 0x7B0000, 0x5008BA, 0x313100, 0x383896},
    {0x000A5C, 0x00AD00, 0x008D3C, 0x7B0000, 0x3D003D, 0x409000, 0x387838},
    {0x000A5C, 0x004D00, 0x002E2E, 0xF81A00, 0xEF003C, 0xE82D00, 0xA43838},
    {0x707070, 0xFF6800, 0xBB6C35, 0x0060E9, 0x3565B3, 0x886488, 0x786874},
}};
constexpr std::array<TColor, 4> MarkerColours = {0x404040, 0x1020FF, 0x00C000, 0xFF3820};
constexpr std::array<TColor, 4> LabelColours = {0x000000, 0x000090, 0x005000, 0xC00000};
constexpr std::array<TColor, 3> SwatchColours = {0x8080FF, 0x80FF80, 0xFF8080};

// There is no range check, so callers test the slot number first.
const TDisplaySettings &Record(int slot) {
  return DisplaySettings[static_cast<std::size_t>(slot)];
}

bool IsImageSlot(int slot) {
  return slot >= 1 && slot <= SlotLimit && SlotUsed[static_cast<std::size_t>(slot)];
}

// Nothing checks x and y: they must lie inside a raster of three bytes per pixel, stored red,
// green, blue.
void PutPixel(Raster &r, int x, int y, TColor c) {
  std::uint8_t *p = r.Row(y) + 3 * static_cast<std::size_t>(x);
  p[0] = static_cast<std::uint8_t>(ColorRed(c));
  p[1] = static_cast<std::uint8_t>(ColorGreen(c));
  p[2] = static_cast<std::uint8_t>(ColorBlue(c));
}

// Rows top (excluded) .. bottom (included) of a column, from the base line upwards.
void VerticalRun(Raster &r, int x, int bottom, int top, TColor c) {
  // With top equal to bottom nothing is drawn, so a bar of height 0 leaves no pixel and runs that
  // share a boundary row do not overlap.
  for (int y = bottom; y > top; --y)
    PutPixel(r, x, y, c);
}

// Everything the curve of one block needs, gathered once per drawing.
struct TTransfer {
  THistMode Mode = THistMode::Gamma;
  TChannelLevels Block;
  TDisplayCurve Curve;
  bool SqrtAxis = false;
  double MarkerBlack = 0.0; // values at the markers
  double MarkerSpan = 1.0;
  std::array<double, HistogramBins> Counts{}; // blend only
  double Total = 1.0;
};

// The marker pixels are turned into levels through the view's own axis, so during a marker drag
// the frozen axis applies here as well. Curve mode also loads the tone curve, and only blend mode
// goes on to collect counts.
TTransfer PrepareTransfer(const THistogramView &v, int slot) {
  TTransfer t;
  const TDisplaySettings &ds = Record(slot);
  const int block = SelectedDisplayChannel(slot);
  t.Block = ds.Channels[static_cast<std::size_t>(block - 1)];
  t.Mode = ModeOfGamma(t.Block.Gamma);
  t.SqrtAxis = ds.SqrtAxis;
  t.MarkerBlack = XToLevel(v, slot, block, v.BlackX);
  t.MarkerSpan = XToLevel(v, slot, block, v.WhiteX) - t.MarkerBlack;
  if (t.Mode == THistMode::Curve)
    t.Curve.Load(t.Block);
  if (t.Mode != THistMode::Blend)
    return t;

  // The counts of the edited channel, or the luminance of an RGB image edited as a whole.
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const bool luminance = img.IsColor && img.PlaneCount == 3 && img.ColorModel == 0 && ds.SeparateChannel == 0;
  // Grey images and colour images of another model read plane 1, whichever block is edited.
  const int channel = img.IsColor && img.ColorModel == 0 ? block : 1;
  for (int i = 0; i < HistogramBins; ++i) {
    // Bins 0..500 sit in cells 1..501, behind the guard cell.
    const auto cell = static_cast<std::size_t>(i + 1);
    t.Counts[static_cast<std::size_t>(i)] =
        luminance ? 0.3 * ds.Histogram[1][cell] + 0.59 * ds.Histogram[2][cell] + 0.11 * ds.Histogram[3][cell]
                  : ds.Histogram[static_cast<std::size_t>(channel)][cell];
  }
  // Only the bins between the markers count.
  double total = 0.0;
  for (int i = 0; i < HistogramBins; ++i) {
    // Bin 0 lies at plot x 0 and bin 500 at W: with W = 1000, bin 250 lies at 500. Bins outside
    // the markers are set to 0, so the running sum in EvaluateTransfer needs no marker test.
    const double x = static_cast<double>(i) * v.W / 500.0;
    if (x < v.BlackX || x > v.WhiteX)
      t.Counts[static_cast<std::size_t>(i)] = 0.0;
    total += t.Counts[static_cast<std::size_t>(i)];
  }
  // An empty span between the markers would otherwise divide by zero.
  t.Total = std::max(total, 1.0);
  return t;
}

// Straight segments through (Black, 0), the five points and (White, 1).
double Polyline(const TChannelLevels &c, double x) {
  std::array<TCurvePoint, 7> p{};
  p[0] = {c.Black, 0.0f};
  for (std::size_t i = 0; i < 5; ++i)
    p[i + 1] = c.CurvePoints[i];
  p[6] = {c.White, 1.0f};
  if (x <= p[0].X)
    return 0.0;
  // The first point at or beyond x ends the segment, which relies on ascending X. Between (0.2,
  // 0.1) and (0.4, 0.5), x = 0.3 gives 0.1 + 0.1 * 0.4 / 0.2 = 0.3. Beyond White the result is 1.
  for (std::size_t i = 1; i < p.size(); ++i)
    if (x <= p[i].X) {
      const double dx = static_cast<double>(p[i].X) - p[i - 1].X;
      if (!(dx > 0.0))
        return p[i].Y;
      return p[i - 1].Y + (x - p[i - 1].X) * (p[i].Y - p[i - 1].Y) / dx;
    }
  return 1.0;
}

// A negative base with a fractional exponent would make pow return NaN, so it counts as 0.
double Power(double base, double exponent) {
  return std::pow(std::max(base, 0.0), exponent);
}

double EvaluateTransfer(const THistogramView &v, int slot, const TTransfer &t, double px) {
  const int block = SelectedDisplayChannel(slot);
  const double value = XToLevel(v, slot, block, px);
  const double pixelSpan = std::max(static_cast<double>(v.WhiteX) - v.BlackX, 1.0);
  // The share of the way from black to white is taken in pixels on a linear axis and in levels on
  // a square-root axis, where equal pixel steps are not equal level steps.
  const double pixelShare = (px - v.BlackX) / pixelSpan;
  const double c = std::max(t.MarkerSpan, 0.0001);
  const double valueShare = (value - t.MarkerBlack) / c;
  double f = 0.0;
  switch (t.Mode) {
  case THistMode::Blend: {
    // Gamma -0.25 gives b = 0.25: three quarters straight line and one quarter cumulative count.
    // Gamma 0 leaves the straight line alone.
    const double b = std::clamp(-static_cast<double>(t.Block.Gamma), 0.0, 1.0);
    double cumulative = 0.0;
    for (int i = 0; i < HistogramBins && static_cast<double>(i) * v.W / 500.0 <= px; ++i)
      cumulative += t.Counts[static_cast<std::size_t>(i)];
    f = (1.0 - b) * (t.SqrtAxis ? valueShare : pixelShare) + b * cumulative / t.Total;
    break;
  }
  case THistMode::Gamma: {
    // The floor of 0.2 limits the exponent to 5. Unrounded, gamma 2 raises a share of 0.25 to 0.5.
    const double g = std::max(static_cast<double>(t.Block.Gamma), 0.2);
    if (!t.Block.Rounded) {
      f = Power(std::clamp(t.SqrtAxis ? valueShare : pixelShare, 0.0, 1.0), 1.0 / g);
      break;
    }
    double d = 1.0 / g;
    double p = 1.2;
    if (g > 1.0) {
      d = d * d;
      p = 1.0 + 0.1 * d;
    }
    // The shifted power curve is rescaled to hit 0 at black, where u equals (p - 1) / p, and 1 at
    // white, where u is 1. With g = 1, d is 1 and the result is the plain share; with g = 2, d is
    // 0.25 and p is 1.025.
    const double u = (value - t.MarkerBlack + (p - 1.0) * t.MarkerSpan) / std::max(p * t.MarkerSpan, 0.0001);
    const double a = Power((p - 1.0) / p, d);
    f = (Power(u, d) - a) / (1.0 - a);
    break;
  }
  case THistMode::Curve:
    f = t.Block.Rounded ? t.Curve.Eval(static_cast<float>(value)) : Polyline(t.Block, value);
    break;
  }
  // The NaN test must stay, because clamp would pass NaN on to the pixel arithmetic.
  return std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
}

} // namespace

std::vector<THistogramBar> HistogramBarLayout(int W) {
  std::vector<THistogramBar> bars;
  bars.reserve(HistogramBins);
  const auto column = [W](int i) {
    return static_cast<int>(std::nearbyint((i + 1) * static_cast<double>(W) / 500.0)) + 2;
  };
  int previous = 2;
  for (int i = 0; i < HistogramBins;) {
    const int k = column(i);
    // With W = 250, bin 0 rounds to column 2, the start value, so bins 0 and 1 share one bar in
    // column 3. The last bin has no partner and stays single.
    if (k == previous && i < HistogramBins - 1) {
      bars.push_back({column(i + 1), i, 2});
      i += 2;
    } else {
      bars.push_back({k, i, 1});
      ++i;
    }
    previous = bars.back().Column;
  }
  return bars;
}

int BarScheme(int slot) {
  if (!IsSlotNumber(slot))
    return 0;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (img.IsColor && img.ColorModel == 1)
    return 4;
  return std::clamp(Record(slot).SeparateChannel, 0, 3);
}

// Code 0 would index before the row, so codes outside 1..7 get the grey. Code 5 (bits 1 and 4) in
// scheme 0 gives 0xA800A8.
TColor BarColour(int scheme, int code) {
  if (scheme < 0 || scheme > 4 || code < 1 || code > 7)
    return GreyBarColour;
  return BarColours[static_cast<std::size_t>(scheme)][static_cast<std::size_t>(code - 1)];
}

TColor MarkerColour(int separate) {
  return MarkerColours[static_cast<std::size_t>(std::clamp(separate, 0, 3))];
}

TColor ValueLabelColour(int separate) {
  return LabelColours[static_cast<std::size_t>(std::clamp(separate, 0, 3))];
}

TColor ChannelSwatchColour(int channel) {
  return SwatchColours[static_cast<std::size_t>(std::clamp(channel, 1, 3) - 1)];
}

bool DrawHistogramBars(int slot, int W, int H, TColor background, Raster &bitmap) {
  if (!IsImageSlot(slot) || W < 1 || H < 1 || W > 100000 || H > 100000) {
    bitmap.Release();
    return false;
  }
  try {
    if (bitmap.Empty() || bitmap.Width != W + 5 || bitmap.Height != H + 4 || bitmap.Format != RasterFormat::Rgb24)
      if (!bitmap.Allocate(W + 5, H + 4, RasterFormat::Rgb24, RasterInit::Uninitialised))
        return false;
  } catch (const std::bad_alloc &) {
    bitmap.Release();
    return false;
  }
  // Each pixel is written, as the raster may be uninitialised or still hold the previous picture.
  for (int y = 0; y < bitmap.Height; ++y)
    for (int x = 0; x < bitmap.Width; ++x) {
      const bool frame = x == 0 || y == 0 || x == bitmap.Width - 1 || y == bitmap.Height - 1;
      PutPixel(bitmap, x, y, frame ? 0x000000 : background);
    }

  const TDisplaySettings &ds = Record(slot);
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const bool colour = img.IsColor && img.PlaneCount == 3;
  const int channels = colour ? 3 : 1;
  // At least 1, so an empty histogram gives bars of height 0 instead of a division by zero.
  const double top = std::max<std::int32_t>(ds.MaxBinCount, 1);
  const auto height = [&](int plane, int bin) {
    const double c = ds.Histogram[static_cast<std::size_t>(plane)][static_cast<std::size_t>(bin + 1)];
    // With top = 100 and H = 200, a count of 25 gives sqrt(0.25) * 200 = 100 rows. The clamp keeps
    // a count above MaxBinCount inside the plot.
    return static_cast<int>(std::nearbyint(std::sqrt(std::clamp(c / top, 0.0, 1.0)) * H));
  };
  const int scheme = BarScheme(slot);
  const int base = H + 2;
  int previousColumn = 2;
  for (const THistogramBar &bar : HistogramBarLayout(W)) {
    std::array<int, 3> h{};
    for (int p = 0; p < channels; ++p)
      for (int b = bar.FirstBin; b < bar.FirstBin + bar.BinCount; ++b)
        h[static_cast<std::size_t>(p)] = std::max(h[static_cast<std::size_t>(p)], height(p + 1, b));
    if (!colour) {
      // The last bin can land on or beyond the frame: W = 1000 puts bin 500 in column 1004, which
      // is the right border, so it is held at 1003.
      VerticalRun(bitmap, std::min(bar.Column, W + 3), base, base - h[0], GreyBarColour);
      continue;
    }
    // Lowest, middle and tallest channel: all three overlap up to the lowest height, the
    // two taller ones up to the middle height, the tallest alone above.
    std::array<int, 3> order{0, 1, 2};
    // Ties may sort either way, since the run between two equal heights is empty.
    std::sort(order.begin(), order.end(),
              [&h](int a, int b) { return h[static_cast<std::size_t>(a)] < h[static_cast<std::size_t>(b)]; });
    const int bitMid = 1 << order[1], bitTop = 1 << order[2];
    const int hLow = h[static_cast<std::size_t>(order[0])];
    const int hMid = h[static_cast<std::size_t>(order[1])];
    const int hTop = h[static_cast<std::size_t>(order[2])];
    const int x = previousColumn;
    // Heights 10, 30, 20 give ten rows of code 7, ten of code 6 (channels 2 and 3) and ten of code
    // 2.
    VerticalRun(bitmap, x, base, base - hLow, BarColour(scheme, 7));
    VerticalRun(bitmap, x, base - hLow, base - hMid, BarColour(scheme, bitMid | bitTop));
    VerticalRun(bitmap, x, base - hMid, base - hTop, BarColour(scheme, bitTop));
    previousColumn = bar.Column;
  }
  return true;
}

double TransferValueAt(const THistogramView &v, int slot, double plotX) {
  if (!IsImageSlot(slot))
    return 0.0;
  // The inputs are gathered anew on each call; TransferCurve gathers them once for its whole loop.
  return EvaluateTransfer(v, slot, PrepareTransfer(v, slot), plotX);
}

std::vector<TPlotPixel> TransferCurve(const THistogramView &v, int slot, int paintWidth) {
  std::vector<TPlotPixel> points;
  // The negated comparison also returns no points when a marker position is NaN.
  if (!IsImageSlot(slot) || !(v.WhiteX - v.BlackX >= MarkerGap))
    return points;
  const TTransfer t = PrepareTransfer(v, slot);
  const bool curve = t.Mode == THistMode::Curve;
  const int z = curve ? std::clamp(v.Zoom, 1, 4) : 1;
  const int u = curve ? ZoomShift(v) : 0;
  const int first = std::max(0, PlotPixel(static_cast<double>(z) * v.BlackX) - u + 1);
  const int last = std::min(paintWidth - 1, PlotPixel(static_cast<double>(z) * v.WhiteX) - u + 1);
  for (int x = first; x <= last; ++x) {
    // This inverts the mapping used for first and last. With z = 2, u = 100 and BlackX = 60, first
    // is 21, and column 21 maps back to (20 + 100) / 2 = 60.
    const double px = static_cast<double>(x - 1 + u) / z;
    points.push_back({x, v.H + 2 - PlotPixel(v.H * EvaluateTransfer(v, slot, t, px))});
  }
  return points;
}

} // namespace quenlith
