/*
 * Turns the float planes of a slot into the picture its window shows, and also makes thumbnails,
 * scaled views and a glyph of the user's palette. RenderImage settles the path in a RenderPlan,
 * then either calls FullRender or reuses the stored picture. FullRender builds tone tables from
 * the channel levels, and the row kernels look each sample up in them on several threads.
 * Pictures, the tool backup and the own palette are shared globals, and RenderLevel and Dirty in
 * the display settings tell whether a stored picture still serves. The tool backup has to be taken
 * before previews are drawn, since it is the clean source for removing them.
 */
#include "display/Render.h"

#include "core/RowParallel.h"

#include "core/ColourModels.h"
#include "core/Cpu.h"
#include "core/Histogram.h"
#include "core/NoData.h"
#include "core/Slots.h"
#include "display/RenderKernels.h"
#include "display/ToolPreview.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

using std::size_t;

namespace quenlith {

namespace {

// Round to nearest, ties to even, after clamping in floating point (NaN gives lo).
int RoundClamp(double v, int lo, int hi) {
  // The test is negated, not written as v <= lo, so that NaN leaves here too; converting NaN to
  // int would be undefined.
  if (!(v > lo))
    return lo;
  if (v >= hi)
    return hi;
  return static_cast<int>(std::nearbyint(v));
}

// Truncation toward zero after the same clamp.
int TruncClamp(double v, int lo, int hi) {
  if (!(v > lo))
    return lo;
  if (v >= hi)
    return hi;
  return static_cast<int>(v);
}

} // namespace

// ---- Geometry ----

TRenderGeometry RenderGeometry(int imageWidth, int imageHeight, int zoom, bool fullSize) {
  // Each output pixel stands for Step image pixels and Level is Step - 1, so a smaller level is a
  // finer picture. An image 10 wide at zoom 25 gives Step 4, Width 2 and OffsetX min(2, 1) = 1, so
  // columns 1 and 5 are read. The products are formed in 64 bits because width * 100 can pass the
  // int range.
  TRenderGeometry g;
  g.RenderZoom = fullSize ? 100 : (zoom <= 25 ? 25 : (zoom <= 50 ? 50 : 100));
  g.Step = 100 / g.RenderZoom;
  g.Level = g.Step - 1;
  const std::int64_t w = std::max(imageWidth, 0), h = std::max(imageHeight, 0);
  g.Width = static_cast<int>(std::max<std::int64_t>(1, w * g.RenderZoom / 100));
  g.Height = static_cast<int>(std::max<std::int64_t>(1, h * g.RenderZoom / 100));
  const int offset = 50 / g.RenderZoom;
  // The offset centres the sample in its block of Step pixels; a picture of one or two
  // samples (an image narrower than the step) starts further left so that it stays
  // inside the image.
  g.OffsetX = std::clamp(std::min(offset, g.Width - 1), 0, std::max(imageWidth - 1, 0));
  g.OffsetY = std::clamp(std::min(offset, g.Height - 1), 0, std::max(imageHeight - 1, 0));
  return g;
}

// ---- Tone tables ----

TToneMapping ToneMappingFor(float black, float white, float minSpan) {
  // minSpan has to be positive: it keeps the divisions below finite when white equals black or
  // lies under it.
  const float span = std::max(white - black, minSpan);
  TToneMapping m;
  // The offset lies half a table step below black. Apart from float rounding, black scales to 0.5,
  // which ties-to-even takes to index 0, and white to 65535.5, which the kernels clamp to 65535.
  m.Offset = static_cast<float>(black - span / 131070.0);
  m.Scale = static_cast<float>(65535.0 / span);
  m.ByteScale = static_cast<float>(255.0 / span);
  // One percent of the span, added to both sides of the luminance ratio in the luma kernels, so
  // that the ratio stays finite at black and moderate just above it.
  m.Epsilon = static_cast<float>(0.01 * span);
  return m;
}

namespace {

// Entries per band where a table is made on every core.
constexpr int TableGrain = 2048;

// Writes table entries of one kind from values y in 0..1; entries written from several
// threads at once must be different ones.
class ToneWriter {
public:
  // The writer keeps references and stores by index, so the vector of the chosen kind must have
  // its full size before the first Put and must not be resized while the writer is in use.
  ToneWriter(ToneKind kind, double span, std::vector<int> &ints, std::vector<float> &floats)
      : kind_(kind), span_(span), ints_(ints), floats_(floats) {}

  // conv rounds to nearest unless truncate; wrapScale is the full scale of the wrapping
  // 10-bit table.
  void Put(int i, double y, bool truncate = false, double wrapScale = 1023.0) {
    const size_t k = static_cast<size_t>(i);
    switch (kind_) {
    case ToneKind::Byte:
      ints_[k] = truncate ? TruncClamp(y * 255.0, 0, 255) : RoundClamp(y * 255.0, 0, 255);
      break;
    case ToneKind::Wrap10: {
      const double v = y * wrapScale;
      // The clamp reaches one step past each end so that values out of range stay distinguishable:
      // below 0 gives 0 and above 1023 gives 255. In between the low eight bits remain, so the
      // gradient repeats: y = 0.3 gives 306.9, rounded to 307, stored as 51.
      const int c = truncate ? TruncClamp(v, -1, 1024) : RoundClamp(v, -1, 1024);
      ints_[k] = c < 0 ? 0 : (c > 1023 ? 255 : (c & 0xFF));
      break;
    }
    case ToneKind::Word:
      ints_[k] = truncate ? TruncClamp(y * 65535.0, 0, 65535) : RoundClamp(y * 65535.0, 0, 65535);
      break;
    case ToneKind::Float:
      // Float entries are in data units above black and are not clamped here; the luma kernels
      // compare them directly with the luminance they compute.
      floats_[k] = static_cast<float>(y * span_);
      break;
    }
  }

private:
  ToneKind kind_;
  double span_;
  std::vector<int> &ints_;
  std::vector<float> &floats_;
};

// Makes a power-law table with exponent 1 / Gamma. Even entries are computed, the last entry is
// set to full scale and the remaining odd ones are filled in afterwards, so the interpolation must
// wait until the parallel part has returned.
void BuildGammaTable(const TChannelLevels &b, ToneKind kind, double span, std::vector<int> &ints,
                     std::vector<float> &floats) {
  ToneWriter out(kind, span, ints, floats);
  double e = 1.0 / b.Gamma;
  double k = 1.1;
  const double wrapScale = b.Rounded ? 1020.0 : 1023.0;
  // The rounded form squares an exponent below 1 and derives the shift from the result: Gamma 2
  // gives e = 0.25 and k = 1.00625. An exponent of 1 or more keeps k = 1.1.
  if (b.Rounded && e < 1.0) {
    e = e * e;
    k = 1.0 + 0.1 * e * e;
  }
  // Shifting x by a avoids the infinite slope a power below 1 has at zero. Subtracting a0 and
  // dividing by 1 - a0 puts the ends back: x = 0 gives 0, and x = 1 gives a + 1 / k = 1 and so 1.
  const double a = 1.0 - 1.0 / k;
  const double a0 = std::pow(a, e);
  // The power law is smooth: the odd entries are interpolated from their neighbours. The
  // even ones, a power each, are made in bands on every core (each entry on its own).
  ParallelRows(
      0, 32768,
      [&](int first, int end) {
        for (int j = first; j < end; ++j) {
          const double x = 2.0 * j / 65535.0;
          const double y = b.Rounded ? (std::pow(a + x / k, e) - a0) / (1.0 - a0) : std::pow(x, e);
          out.Put(2 * j, y, false, wrapScale);
        }
      },
      TableGrain);
  if (kind == ToneKind::Float) {
    // The computed entries end at 65534, so 65535 has no right-hand neighbour to be interpolated
    // from and is set directly.
    floats[65535] = static_cast<float>(span);
    for (size_t i = 1; i < 65535; i += 2)
      floats[i] = static_cast<float>((static_cast<double>(floats[i - 1]) + floats[i + 1]) / 2.0);
    return;
  }
  ints[65535] = kind == ToneKind::Word ? 65535 : 255;
  for (size_t i = 1; i < 65535; i += 2) {
    const int lo = ints[i - 1], hi = ints[i + 1];
    // With neighbours 254 and 2 the mean would be 128, a false tone in the middle of the gradient,
    // so the entry repeats 254.
    if (kind == ToneKind::Wrap10 && std::abs(hi - lo) >= 51)
      ints[i] = lo; // across a wrap of the gradient: no mean of the two ends
    else
      ints[i] = (lo + hi + 1) / 2;
  }
}

// Makes a table from the curve points: the rounded form asks the curve function, the other joins
// the points by straight lines. The curve function is called from several threads at once and must
// allow that; an empty one gives zeros.
void BuildCurveTable(const TChannelLevels &b, ToneKind kind, double span, double pointGap, const CurveFunction &curve,
                     std::vector<int> &ints, std::vector<float> &floats) {
  ToneWriter out(kind, span, ints, floats);
  const double black = b.Black;
  if (b.Rounded) {
    ParallelRows(
        0, ToneTableSize,
        [&](int first, int end) {
          for (int i = first; i < end; ++i) {
            const double v = black + i * span / 65535.0;
            out.Put(i, curve ? curve(static_cast<float>(v)) : 0.0);
          }
        },
        TableGrain);
    return;
  }
  // Straight segments through (Black, 0), the five points and (White, 1); every segment
  // end lies at least the point gap beyond its start.
  std::array<TCurvePoint, 6> ends{};
  for (size_t p = 0; p < 5; ++p)
    ends[p] = b.CurvePoints[p];
  ends[5] = {b.White, 1.0f};
  double x0 = black, y0 = 0.0;
  // The point gap must be positive, as it keeps x1 - x0 from being zero for points that coincide
  // or run backwards.
  double x1 = std::max(static_cast<double>(ends[0].X), black + pointGap), y1 = ends[0].Y;
  size_t next = 1;
  for (int i = 0; i < ToneTableSize; ++i) {
    const double v = black + i * span / 65535.0;
    // Both v and the segment ends rise, so one pass is enough and the loop has to run in order on
    // one thread. Beyond the last end the final line simply continues, and Put limits the integer
    // kinds.
    if (v >= x1 && next < ends.size()) {
      x0 = x1;
      y0 = y1;
      x1 = std::max(static_cast<double>(ends[next].X), x0 + pointGap);
      y1 = ends[next].Y;
      ++next;
    }
    // With Black 0, a span of 65535 and a first point at (1000, 0.5), entry 500 gets y = 0.25; as
    // a byte that is 63.75, truncated to 63.
    const double y = y0 + (v - x0) * (y1 - y0) / (x1 - x0);
    out.Put(i, y, true);
  }
}

// Mixes a straight ramp with histogram equalisation. The output is (g + 1) times the ramp minus g
// times the cumulative share of pixels, so g = 0 is the plain ramp, g = -1 pure equalisation and g
// = -0.5 half of each.
void BuildBlendTable(const TChannelLevels &b, ToneKind kind, double span, const TBlendInput &in, std::vector<int> &ints,
                     std::vector<float> &floats) {
  ToneWriter out(kind, span, ints, floats);
  const double g = b.Gamma;
  const double low = in.RangeLow, high = in.RangeHigh;
  int lo = RoundClamp((b.Black - low) * 500.0 / (high - low), 0, 500);
  int hi = RoundClamp((b.White - low) * 500.0 / (high - low), 0, 500);
  // These two steps leave lo < hi within 0..500, which the bin accesses and the divisions by hi -
  // lo + 1 and sqHi - sqLo rely on. If both levels fall on bin 500, the pair becomes 500, 501 and
  // then 499, 500.
  if (hi <= lo)
    hi = lo + 1;
  if (hi > 500) {
    --hi;
    --lo;
  }
  double total = 0.0;
  for (int t = lo; t <= hi; ++t)
    total += in.Bins[static_cast<size_t>(t)];
  // An empty histogram keeps n at 1 instead of dividing by zero; all the counts are then zero and
  // just the ramp part remains.
  const double n = total >= 1.0 ? 1.0 / total : 1.0;

  const double r0 = std::sqrt(std::max(0.0, static_cast<double>(b.Black) - low));
  const double d = 0.002 * (std::sqrt(std::max(0.0, static_cast<double>(b.White) - low)) - r0);
  const double sqLo = (0.002 * lo) * (0.002 * lo);
  const double sqHi = (0.002 * hi) * (0.002 * hi);
  // Gives the last table entry that belongs to bin t. On the square-root axis bin t stands at the
  // square of t / 500, so the bins widen towards the bright end. The top bin is pinned to 65535 so
  // that the whole table gets filled whatever the rounding.
  auto position = [&](int t) -> double {
    if (t == hi)
      return 65535.0;
    if (!in.SqrtAxis)
      return (t - lo) * 65535.0 / (hi - lo + 1);
    if (!in.RangeFollowsLevels)
      return ((0.002 * t) * (0.002 * t) - sqLo) * 65535.0 / (sqHi - sqLo);
    const double r = t * d + r0;
    return (r * r + low - b.Black) * 65535.0 / span;
  };

  int i = 0;
  double c = 0.0;
  for (int t = lo; t <= hi && i <= 65535; ++t) {
    const double h = in.Bins[static_cast<size_t>(t)];
    // Each bin takes the entries from i up to its position, but at least one, which also keeps q
    // usable as a divisor. With bins 0..500 on the linear axis, bin 0 takes entry 0, bin 1 ends at
    // 130.8 and takes entries 1 to 130, and bin 2 takes 131 to 261.
    const int q = std::max(1, TruncClamp(position(t) - i + 1.0, 1, 65536));
    for (int m = 0; m < q && i <= 65535; ++m, ++i)
      out.Put(i, i * (g + 1.0) / 65535.0 - (m * h / q + c) * g * n);
    // The count is added after the bin's entries are written: inside the bin m * h / q already
    // climbs from 0 towards h, so the cumulative curve continues without a jump.
    c += h;
  }
}

} // namespace

// Picks the table builder by Gamma: positive is a power law, -10 the curve, and other values the
// histogram blend. The span has the same lower limit, gaps.Level, that FullRender passes to
// ToneMappingFor; the two must agree, or samples would be looked up at the wrong entries.
void BuildToneTable(const TChannelLevels &block, ToneKind kind, const TBlendInput &blend, const CurveFunction &curve,
                    TToneTable &table, TDisplayGaps gaps) {
  const double span = std::max(block.White - block.Black, gaps.Level);
  std::vector<int> ints(kind == ToneKind::Float ? 0 : ToneTableSize, 0);
  // The float table is made with its guard entry (0, after the 65536 entries) from the start:
  // appending it later copied the whole table to a new block each time. (GCC 12 also warned
  // of a write at index 65536 on the append's in-place path, which a full block never takes:
  // no entry was ever read or written past the table.)
  std::vector<float> floats(kind == ToneKind::Float ? ToneTableSize + 1 : 0, 0.0f);
  const float g = block.Gamma;
  if (g > 0.0f)
    BuildGammaTable(block, kind, span, ints, floats);
  else if (g == -10.0f)
    BuildCurveTable(block, kind, span, gaps.Point, curve, ints, floats);
  else
    BuildBlendTable(block, kind, span, blend, ints, floats);

  // All three vectors are emptied first, so a table object used before for another kind keeps no
  // old entries.
  table.Kind = kind;
  table.Bytes.clear();
  table.Words.clear();
  table.Floats.clear();
  // One guard entry after the table: the index of a no-data pixel, output 0.
  switch (kind) {
  case ToneKind::Byte:
  case ToneKind::Wrap10:
    table.Bytes.assign(ints.begin(), ints.end());
    table.Bytes.push_back(0);
    break;
  case ToneKind::Word:
    table.Words.assign(ints.begin(), ints.end());
    table.Words.push_back(0);
    break;
  case ToneKind::Float:
    table.Floats.swap(floats);
    break;
  }
}

// ---- Window pictures ----

int ToolSlot = -1;
// Copy of the tool slot's picture as it was before previews were drawn on it. FullRender refreshes
// it, and RestorePreview reads from it.
Raster ToolBackupBitmap;
// Area to be restored from the backup, in picture pixels, with Right and Bottom exclusive.
TPreviewRect PreviewRect;
// Either empty or 65536 colours, with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7.
std::vector<std::uint32_t> OwnPalette;
bool OwnPaletteLoaded = false;

namespace {
// Indexed directly by slot number; an empty raster means that nothing has been drawn for the slot
// yet.
std::array<Raster, SlotTableSize> g_pictures;
std::function<void(int)> g_pictureShown;
} // namespace

// An invalid slot number gets a shared empty raster, so callers can test Empty() instead of the
// number. The reference is to the live picture, whose contents change with the next rendering.
const Raster &SlotPicture(int slot) {
  static const Raster empty;
  return IsSlotNumber(slot) ? g_pictures[static_cast<size_t>(slot)] : empty;
}

// For an invalid slot number the caller gets a scratch raster that is emptied on each such call,
// so whatever is written there is not kept.
Raster &EditableSlotPicture(int slot) {
  static Raster scratch;
  if (IsSlotNumber(slot))
    return g_pictures[static_cast<size_t>(slot)];
  scratch.Release();
  return scratch;
}

void ReleaseSlotPicture(int slot) {
  if (IsSlotNumber(slot))
    g_pictures[static_cast<size_t>(slot)].Release();
}

// Replaces the former handler; an empty function turns the notification off, because RenderImage
// tests it before calling.
void SetPictureShownHandler(std::function<void(int slot)> handler) {
  g_pictureShown = std::move(handler);
}

// Accepts exactly 256 x 256 pixels, one for each 16-bit table value. The new palette is completed
// in a local vector and swapped in, so a refused size or a failed allocation leaves the old one in
// force.
bool BuildOwnPalette(const std::uint32_t *pixels, int width, int height) {
  if (!pixels || width != 256 || height != 256)
    return false;
  std::vector<std::uint32_t> palette(65536);
  for (size_t i = 0; i < palette.size(); ++i)
    palette[i] = pixels[i] & 0xFFFFFFu;
  OwnPalette.swap(palette);
  OwnPaletteLoaded = true;
  return true;
}

void ClearOwnPalette() {
  // Swapping with a temporary gives the memory back; clear() would keep the capacity.
  std::vector<std::uint32_t>().swap(OwnPalette);
  OwnPaletteLoaded = false;
  OwnPaletteGlyph.Release();
}

Raster OwnPaletteGlyph;

// Shrinks the palette to a small picture by averaging blocks of entries. The size limits keep both
// block sides at 1 or more, and on failure the glyph stays empty.
void BuildOwnPaletteGlyph(int width, int height, std::uint32_t faceColour) {
  OwnPaletteGlyph.Release();
  if (!OwnPaletteLoaded || OwnPalette.size() < 65536 || width < 1 || width > 256 || height < 2 || height > 257)
    return;
  Raster glyph;
  if (!glyph.Allocate(width, height, RasterFormat::Rgb24))
    return;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t *p = glyph.Row(y) + 3 * x;
      p[0] = static_cast<std::uint8_t>(faceColour >> 16);
      p[1] = static_cast<std::uint8_t>(faceColour >> 8);
      p[2] = static_cast<std::uint8_t>(faceColour);
    }
  // Width 32 and height 33 give blocks of 8 x 8 and 32 rows, which leaves one row in the face
  // colour. Because of the integer division, a width that does not divide 256 leaves the last
  // palette columns out.
  const int groupX = 256 / width, groupY = 256 / (height - 1);
  const int rows = 256 / groupY;
  const int top = (height - rows) / 2;
  for (int g = 0; g < rows; ++g) {
    const int y = top + (rows - 1 - g); // the bright bottom rows of the palette go up
    // Tall glyphs can have more palette rows than pixel rows: height 150 gives groupY 1, 256 rows
    // and top -53, so the rows off either end are skipped and the middle 150 are shown.
    if (y < 0 || y >= height)
      continue;
    for (int x = 0; x < width; ++x) {
      std::uint64_t sum[3] = {0, 0, 0};
      for (int r = g * groupY; r < (g + 1) * groupY; ++r)
        for (int c = x * groupX; c < (x + 1) * groupX; ++c) {
          const std::uint32_t v = OwnPalette[static_cast<size_t>(r) * 256 + static_cast<size_t>(c)];
          sum[0] += v & 0xFF;
          sum[1] += (v >> 8) & 0xFF;
          sum[2] += (v >> 16) & 0xFF;
        }
      const std::uint64_t n = static_cast<std::uint64_t>(groupX) * static_cast<std::uint64_t>(groupY);
      std::uint8_t *p = glyph.Row(y) + 3 * x;
      for (int k = 0; k < 3; ++k)
        p[2 - k] = static_cast<std::uint8_t>(sum[k] / n); // sums are blue, green, red
    }
  }
  OwnPaletteGlyph = std::move(glyph);
}

void RedrawOwnPaletteImages() {
  for (int slot = 1; slot <= SlotLimit; ++slot) {
    const size_t s = static_cast<size_t>(slot);
    if (!SlotHasWindow[s] || !SlotUsed[s] || DisplaySettings[s].PaletteMode != 8)
      continue;
    // With the palette gone, mode 8 has nothing to look up, so the slot goes back to mode 1 before
    // it is redrawn.
    if (!OwnPaletteLoaded)
      DisplaySettings[s].PaletteMode = 1;
    RedrawSlotImage(slot);
  }
}

namespace {

// Decisions for one rendering, filled in by RenderImage and then just read, which lets the drawing
// threads share it.
struct RenderPlan {
  int slot = 0;
  TRenderGeometry geo;
  int palette = 1; // palette code, 10 taken as 9
  bool colour = false;
  bool palette7 = false;
  bool own = false;
  // Planes 1 to 3 each go through the levels and table of their own channel.
  bool separate = false;
  // The tone table is applied to the luminance and the colour differences are scaled along with
  // it.
  bool luma = false;
  // Despite its name this also selects the vector kernels for own-palette, separate-channel and
  // plain RGB rows.
  bool vectorGrey = false;
  bool vectorLuma = false;
  RasterFormat format = RasterFormat::Indexed8;
};

// Planes the rendering reads hold at least width x height values.
bool PlanesComplete(int slot, int planes) {
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  // The kernels read the planes without bounds checks, so this has to hold before any drawing. The
  // product is taken in 64 bits because width times height can pass the int range.
  const std::uint64_t need = static_cast<std::uint64_t>(img.Width) * static_cast<std::uint64_t>(img.Height);
  for (int p = 1; p <= planes; ++p)
    if (PlaneLength(slot, p) < need)
      return false;
  return true;
}

TBlendInput BlendInputFor(int slot, int channel, const RenderPlan &plan) {
  const TDisplaySettings &ds = DisplaySettings[static_cast<size_t>(slot)];
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  TBlendInput in;
  in.RangeLow = ds.RangeLow;
  in.RangeHigh = ds.RangeHigh;
  in.SqrtAxis = ds.SqrtAxis;
  in.RangeFollowsLevels = ds.RangeFollowsLevels;
  const THistogram &h = ds.Histogram[static_cast<size_t>(channel)];
  // Entry 0 of the histogram is left out: bin t of the blend is entry t + 1.
  for (size_t t = 0; t < HistogramBins; ++t)
    in.Bins[t] = h[t + 1];
  // The equalisation of an RGB picture follows its brightness: green and blue join red
  // with their luminance weights relative to red.
  if (plan.colour && img.ColorModel == 0 && !plan.separate && img.PlaneCount > 1) {
    // The factors are 0.59 / 0.30 and 0.11 / 0.30, so 100 pixels of each colour in a bin count as
    // about 333. The larger total does no harm, since BuildBlendTable divides by the sum.
    const THistogram &g = ds.Histogram[2], &b = ds.Histogram[3];
    for (size_t t = 0; t < HistogramBins; ++t)
      in.Bins[t] += g[t + 1] * 1.96666 + b[t + 1] * 0.36666;
  }
  return in;
}

// Channels count from 1 here and from 0 in the settings. A positive Gamma below 0.2 is raised to
// 0.2 in the settings themselves, so the change outlasts this rendering.
void BuildChannelTable(int slot, int channel, ToneKind kind, const RenderPlan &plan, TToneTable &table) {
  TChannelLevels &block = DisplaySettings[static_cast<size_t>(slot)].Channels[static_cast<size_t>(channel - 1)];
  if (block.Gamma > 0.0f && block.Gamma < 0.2f)
    block.Gamma = 0.2f;
  TDisplayCurve curve;
  if (block.Gamma == CurveModeGamma)
    curve.Load(block);
  BuildToneTable(
      block, kind, BlendInputFor(slot, channel, plan), [&curve](float x) { return curve.Eval(x); }, table,
      DisplayGapsOf(slot));
  // Keeps black at zero luminance even where a curve or blend starts above it; otherwise the luma
  // kernels would lift the background.
  if (kind == ToneKind::Float)
    table.Floats[0] = 0.0f;
}

// Points at the first sample of an output row; the kernels then advance by Step. At zoom 25 with
// OffsetY 2, output row 3 reads image row 2 + 3 * 4 = 14.
const float *SampleRow(int slot, int plane, const TRenderGeometry &geo, int row) {
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  const size_t y = static_cast<size_t>(geo.OffsetY) + static_cast<size_t>(row) * static_cast<size_t>(geo.Step);
  return img.Planes[static_cast<size_t>(plane)].data() + y * static_cast<size_t>(img.Width) +
         static_cast<size_t>(geo.OffsetX);
}

// Builds the whole picture; on a lack of memory the old picture and cache state stay.
bool FullRender(const RenderPlan &plan, Raster &pic) {
  const int slot = plan.slot;
  TDisplaySettings &ds = DisplaySettings[static_cast<size_t>(slot)];
  const TRenderGeometry &geo = plan.geo;
  try {
    // The levels have to be clamped before the tables and mappings are made from them.
    ClampDisplayLevels(slot, false);
    const int channels = plan.separate ? 3 : 1;
    ToneKind kind = ToneKind::Byte;
    if (plan.palette7)
      kind = ToneKind::Wrap10;
    else if (plan.own)
      kind = ToneKind::Word;
    else if (plan.luma)
      kind = ToneKind::Float;
    std::array<TToneTable, 3> tables;
    std::array<TToneMapping, 3> maps;
    for (int c = 1; c <= channels; ++c) {
      const size_t k = static_cast<size_t>(c - 1);
      BuildChannelTable(slot, c, kind, plan, tables[k]);
      maps[k] = ToneMappingFor(ds.Channels[k].Black, ds.Channels[k].White, DisplayGapsOf(slot).Level);
    }
    // Rows in bands on every core; separate channels take one scratch row per band.
    constexpr int RowGrain = 16;
    // The same range and grain are given to ParallelRows below, so that the bands agree and each
    // has a scratch row of its own.
    const TRowBands bands = SplitRows(0, geo.Height, RowGrain);
    std::vector<std::uint8_t> channelRows(
        plan.separate ? static_cast<size_t>(geo.Width) * static_cast<size_t>(std::max(bands.Count, 1)) : 0);
    // A picture of the right size and format is drawn over in place. Otherwise the new one is
    // allocated first and moved in afterwards, so a failure leaves the old picture whole.
    if (pic.Empty() || pic.Width != geo.Width || pic.Height != geo.Height || pic.Format != plan.format) {
      Raster fresh;
      if (!fresh.Allocate(geo.Width, geo.Height, plan.format))
        return false;
      pic = std::move(fresh);
    }

    // From here on nothing allocates: the picture is drawn completely.
    const int w = geo.Width, step = geo.Step;
    // Runs on several threads at once: it writes just row r and the scratch row of its band, and
    // everything else it uses is read.
    const auto drawRow = [&](int r, std::uint8_t *channelRow) {
      std::uint8_t *dst = pic.Row(r);
      if (!plan.colour) {
        const float *src = SampleRow(slot, 1, geo, r);
        if (plan.own)
          (plan.vectorGrey ? MapOwnPaletteRowSse : MapOwnPaletteRowPlain)(src, step, w, tables[0].Words.data(),
                                                                          OwnPalette.data(), maps[0], dst);
        else
          (plan.vectorGrey ? MapGreyRowSse : MapGreyRowPlain)(src, step, w, tables[0].Bytes.data(), maps[0], dst);
      } else if (plan.separate) {
        // The grey kernel writes consecutive bytes, so each plane goes to the scratch row first
        // and is then spread over every third byte of the output.
        for (int c = 1; c <= 3; ++c) {
          const size_t k = static_cast<size_t>(c - 1);
          (plan.vectorGrey ? MapGreyRowSse : MapGreyRowPlain)(SampleRow(slot, c, geo, r), step, w,
                                                              tables[k].Bytes.data(), maps[k], channelRow);
          std::uint8_t *out = dst + (c - 1); // bytes red, green, blue = planes 1, 2, 3
          for (int x = 0; x < w; ++x)
            out[3 * x] = channelRow[x];
        }
      } else {
        const float *p1 = SampleRow(slot, 1, geo, r), *p2 = SampleRow(slot, 2, geo, r),
                    *p3 = SampleRow(slot, 3, geo, r);
        if (!plan.luma)
          (plan.vectorGrey ? MapRgbRowSse : MapRgbRowPlain)(p1, p2, p3, step, w, tables[0].Bytes.data(), maps[0], dst);
        else if (SlotImage[static_cast<size_t>(slot)].ColorModel == 1)
          (plan.vectorLuma ? MapLumaYuvRowSse : MapLumaYuvRowPlain)(p1, p2, p3, step, w, tables[0].Floats.data(),
                                                                    maps[0], dst);
        else
          (plan.vectorLuma ? MapLumaRgbRowSse : MapLumaRgbRowPlain)(p1, p2, p3, step, w, tables[0].Floats.data(),
                                                                    maps[0], dst);
      }
    };
    ParallelRows(
        0, geo.Height,
        [&](int first, int end) {
          // A band starts at a multiple of the band height, so with a height of 64 the band that
          // starts at row 128 uses scratch row 2.
          const int band = bands.Height > 0 ? first / bands.Height : 0;
          std::uint8_t *channelRow =
              plan.separate ? channelRows.data() + static_cast<size_t>(band) * static_cast<size_t>(w) : nullptr;
          for (int r = first; r < end; ++r)
            drawRow(r, channelRow);
        },
        RowGrain);
    if (pic.Format == RasterFormat::Indexed8) {
      // Codes outside 1 to 7 get the grey palette, including code 8 when no own palette is loaded.
      // The isophotes compare neighbouring rows, so they wait until every band is finished.
      pic.Palette =
          (plan.palette >= 1 && plan.palette <= 7) ? PaletteTables[static_cast<size_t>(plan.palette - 1)] : GreyPalette;
      if (plan.palette == 2)
        DrawIsophotes(pic);
    }
    // Set once the picture is complete; after an earlier failure the slot stays dirty and the next
    // request tries again.
    ds.RenderLevel = geo.Level;
    ds.Dirty = false;
  } catch (const std::bad_alloc &) {
    return false;
  }
  // Taken here, before RenderImage draws the previews, so that the copy is clean. If memory runs
  // out the backup is emptied, BackupMatches then refuses it, and the rendering still counts as
  // done.
  if (slot == ToolSlot) {
    try {
      ToolBackupBitmap = pic;
    } catch (const std::bad_alloc &) {
      ToolBackupBitmap.Release();
    }
    PreviewRect = {0, 0, 1, 1};
  }
  return true;
}

// The backup serves when it has the picture's format and width.
bool BackupMatches(const RenderPlan &plan, const Raster &pic) {
  // The height is not compared, because RestorePreview limits the copied rows to both rasters.
  const Raster &b = ToolBackupBitmap;
  if (b.Empty() || b.Width != pic.Width)
    return false;
  const RasterFormat wanted = (plan.colour || plan.own) ? RasterFormat::Rgb24 : RasterFormat::Indexed8;
  return b.Format == wanted && pic.Format == wanted;
}

// Copies the part of the last tool preview back from the clean backup.
void RestorePreview(Raster &pic) {
  const Raster &b = ToolBackupBitmap;
  // Clipped to both rasters, since a preview may reach over the edge of the picture.
  const int left = std::max(PreviewRect.Left, 0), top = std::max(PreviewRect.Top, 0);
  const int right = std::min({PreviewRect.Right, pic.Width, b.Width});
  const int bottom = std::min({PreviewRect.Bottom, pic.Height, b.Height});
  if (left >= right || top >= bottom)
    return;
  const size_t bytes = static_cast<size_t>(BytesPerPixel(pic.Format));
  for (int y = top; y < bottom; ++y)
    std::copy_n(b.Row(y) + static_cast<size_t>(left) * bytes, static_cast<size_t>(right - left) * bytes,
                pic.Row(y) + static_cast<size_t>(left) * bytes);
}

// The geometry a picture of the given level has.
TRenderGeometry GeometryOfLevel(int width, int height, int level) {
  // Reverses Level = Step - 1: level 3 belongs to zoom 25, level 1 to zoom 50 and level 0 to full
  // size.
  const int zoom = level >= 3 ? 25 : (level >= 1 ? 50 : 100);
  return RenderGeometry(width, height, zoom, false);
}

} // namespace

// Brings the slot's picture up to date for its zoom, or for full size. It returns false for an
// unused slot, an empty image, incomplete planes or a failed rendering.
bool RenderImage(int slot, bool fullSize) {
  if (slot < 1 || slot > SlotLimit)
    return false;
  const size_t s = static_cast<size_t>(slot);
  if (!SlotHasWindow[s] || !SlotUsed[s])
    return false;
  const FIT &img = SlotImage[s];
  TDisplaySettings &ds = DisplaySettings[s];
  RenderPlan plan;
  plan.slot = slot;
  plan.colour = img.IsColor;
  if (img.Width < 1 || img.Height < 1 || !PlanesComplete(slot, plan.colour ? 3 : 1))
    return false;
  plan.palette = ds.PaletteMode == 10 ? 9 : ds.PaletteMode;
  plan.geo = RenderGeometry(img.Width, img.Height, ds.Zoom, fullSize);
  plan.palette7 = !plan.colour && plan.palette == 7;
  // The size is tested as well as the flag because the kernels index the palette with any 16-bit
  // value.
  plan.own = !plan.colour && plan.palette == 8 && OwnPaletteLoaded && OwnPalette.size() >= 65536;
  plan.separate = plan.colour && ds.SeparateChannel >= 1;
  // Colour model 1 takes the luma path whatever LumaOnly says, because its planes are luminance
  // and colour differences and have to be converted to RGB. Separate channels take precedence over
  // both.
  plan.luma = plan.colour && !plan.separate && (ds.LumaOnly || img.ColorModel == 1);
  // RenderZoom is 25, 50 or 100, so colour rows use the plain kernels at 25, while grey rows use
  // the vector kernel at each step.
  plan.vectorGrey = UseSSE && (plan.geo.RenderZoom >= 36 || !plan.colour);
  plan.vectorLuma = UseSSE2 && plan.geo.RenderZoom > 35;
  plan.format = (!plan.colour && !plan.own) ? RasterFormat::Indexed8 : RasterFormat::Rgb24;

  Raster &pic = g_pictures[s];
  // A picture that no longer has the size or format its level implies (the image changed
  // without a redraw request) cannot serve either.
  const TRenderGeometry cached = GeometryOfLevel(img.Width, img.Height, ds.RenderLevel);
  const bool stale =
      pic.Empty() || pic.Width != cached.Width || pic.Height != cached.Height || pic.Format != plan.format;
  bool ok = true;
  bool rendered = false;
  // A finer picture serves a coarser request: one drawn at level 0 is kept when the zoom drops to
  // 25, and it is redrawn when a lower level than the stored one is wanted.
  if (plan.geo.Level < ds.RenderLevel || ds.Dirty || stale)
    ok = rendered = FullRender(plan, pic);
  else if (slot == ToolSlot && BackupMatches(plan, pic))
    RestorePreview(pic);
  // The picture is clean at this point, either freshly drawn or restored from the backup, so
  // previews do not pile up on older ones.
  if (ok && slot == ToolSlot)
    DrawToolPreviews(slot, pic, rendered);
  if (g_pictureShown)
    g_pictureShown(slot);
  return ok;
}

bool RedrawSlotImage(int slot) {
  if (!IsSlotNumber(slot) || slot < 1)
    return false;
  // Without the flag RenderImage would keep a picture whose size, format and level still fit,
  // although levels or data have changed.
  DisplaySettings[static_cast<size_t>(slot)].Dirty = true;
  return RenderImage(slot, false);
}

bool UpdateImageView(int slot) {
  return RenderImage(slot, false);
}

bool RenderImageFullSize(int slot) {
  return RenderImage(slot, true);
}

// ---- Isophotes ----

void DrawIsophotes(Raster &raster) {
  // Works in place on grey values split into bands 32 wide, and skips pictures too small to have
  // an inner pixel.
  if (raster.Format != RasterFormat::Indexed8 || raster.Width < 3 || raster.Height < 3)
    return;
  for (int r = 1; r <= raster.Height - 2; ++r) {
    std::uint8_t *above = raster.Row(r - 1), *row = raster.Row(r), *below = raster.Row(r + 1);
    for (int x = 1; x <= raster.Width - 2; ++x) {
      // q is the highest value in the pixel's band: 70 gives 64 + 31 = 95. A pixel of 90 with 100
      // to its right is therefore set to 255, as 100 lies in the next band.
      const int q = (row[x] & 0xE0) | 0x1F;
      if (below[x] > q || row[x + 1] > q) {
        row[x] = 255;
      } else {
        // The pixels above and to the left have already been visited and may be 255 because they
        // were marked, so that value is not taken for a higher band. The pixels below and to the
        // right still hold their original values.
        if (above[x] < 255 && above[x] > q)
          row[x] = 255;
        if (row[x - 1] < 255 && row[x - 1] > q)
          row[x - 1] = 255;
      }
    }
  }
}

// ---- Thumbnails and plain renderings ----

TThumbSize ThumbnailSize(int imageWidth, int imageHeight) {
  TThumbSize t;
  const double w = std::max(imageWidth, 1), h = std::max(imageHeight, 1);
  // The limit is 280 / 186, the shape of the box. An image of 3000 x 2000 has ratio 1.5 and
  // becomes 279 x 186; one of 4000 x 1000 is limited by the width and becomes 280 x 70.
  if (w / h <= 1.5053763440860215) {
    t.Height = 186;
    t.Width = std::max(1, TruncClamp(w * 186.0 / h, 1, 280));
    t.Scale = 186.0 / h;
  } else {
    t.Width = 280;
    t.Height = std::max(1, TruncClamp(h * 280.0 / w, 1, 186));
    t.Scale = 280.0 / w;
  }
  return t;
}

// Draws straight from the planes with a linear ramp, without tone tables or the stored window
// picture. The caller's raster is replaced at the very end, so it is unchanged when the result is
// false.
bool RenderSlotToBitmap(int slot, Raster &raster, bool thumbnail) {
  if (!IsUsedSlot(slot))
    return false;
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  const bool colour = img.IsColor;
  if (img.Width < 1 || img.Height < 1 || !PlanesComplete(slot, colour ? 3 : 1))
    return false;
  int outW = img.Width, outH = img.Height;
  double t = 1.0;
  if (thumbnail) {
    const TThumbSize size = ThumbnailSize(img.Width, img.Height);
    outW = size.Width;
    outH = size.Height;
    // Source pixels per thumbnail pixel, slightly reduced so that the last samples stay inside the
    // image: a height of 2000 gives 10.742, and row 185 reads image row 1987.
    t = 0.999 / size.Scale;
  }
  const TChannelLevels &b = DisplaySettings[static_cast<size_t>(slot)].Channels[0];
  const double span = std::max(b.White - b.Black, DisplayGapsOf(slot).Level);
  const double black = b.Black;
  try {
    // Source column of every output column: the running sum of the step, advanced by
    // whole pixels; an enlarged thumbnail would step past the last pixel without the clamp.
    std::vector<size_t> columns(static_cast<size_t>(outW));
    double sum = 0.0;
    std::int64_t taken = 0;
    for (int c = 0; c < outW; ++c) {
      columns[static_cast<size_t>(c)] = static_cast<size_t>(std::min<std::int64_t>(taken, img.Width - 1));
      sum += t;
      // Adding the rounded remainder keeps the column within half a pixel of the exact sum, so
      // errors do not build up: a step of 10.742 gives columns 0, 11 and 21.
      taken += RoundClamp(sum - static_cast<double>(taken), 0, std::numeric_limits<int>::max());
    }
    Raster out;
    if (!out.Allocate(outW, outH, colour ? RasterFormat::Rgb24 : RasterFormat::Indexed8))
      return false;
    out.Palette = GreyPalette;
    // The levels of the first channel serve all the planes. With black 100 and white 300, the
    // value 200 gives 127.5, which rounds to 128; no data gives 0.
    auto toByte = [&](float v) -> std::uint8_t {
      if (!IsValid(v))
        return 0;
      return static_cast<std::uint8_t>(RoundClamp((v - black) * 255.0 / span, 0, 255));
    };
    for (int r = 0; r < outH; ++r) {
      const size_t y = static_cast<size_t>(RoundClamp(r * t, 0, img.Height - 1));
      const size_t base = y * static_cast<size_t>(img.Width);
      std::uint8_t *dst = out.Row(r);
      if (!colour) {
        const float *src = img.Planes[1].data() + base;
        for (int c = 0; c < outW; ++c)
          dst[c] = toByte(src[columns[static_cast<size_t>(c)]]);
      } else {
        const float *p1 = img.Planes[1].data() + base, *p2 = img.Planes[2].data() + base,
                    *p3 = img.Planes[3].data() + base;
        for (int c = 0; c < outW; ++c) {
          const size_t x = columns[static_cast<size_t>(c)];
          dst[3 * c] = toByte(p1[x]);
          dst[3 * c + 1] = toByte(p2[x]);
          dst[3 * c + 2] = toByte(p3[x]);
        }
      }
    }
    raster = std::move(out);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// ---- Display scale ----

float DisplayScale(int slot) {
  if (slot < 1 || !IsUsedSlot(slot))
    return 1.0f;
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  if (img.Width < 1)
    return 1.0f;
  const Raster &pic = g_pictures[static_cast<size_t>(slot)];
  // Picture pixels per image pixel: a picture 250 wide of an image 1000 wide gives 0.25. For the
  // tool slot the width of the backup takes precedence.
  float scale = pic.Width > 0 ? static_cast<float>(pic.Width) / static_cast<float>(img.Width) : 1.0f;
  if (slot == ToolSlot && ToolBackupBitmap.Width > 0)
    scale = static_cast<float>(ToolBackupBitmap.Width) / static_cast<float>(img.Width);
  return scale;
}

// ---- Scaled view ----

void ScaleRasterRegion(const Raster &raster, std::int64_t viewWidth, std::int64_t viewHeight, int x0, int y0, int width,
                       int height, std::uint32_t *out, int outStride) {
  // Copies a window of the scaled picture by nearest sample. The view size is that of the whole
  // scaled picture, and x0, y0 is the window's corner in it; output pixels outside the view are
  // left as they are.
  if (raster.Empty() || viewWidth < 1 || viewHeight < 1 || !out || width < 1 || height < 1)
    return;
  // Columns and rows of the part that lie inside the view.
  const std::int64_t cx0 = std::max<std::int64_t>(x0, 0),
                     cx1 = std::min<std::int64_t>(x0 + std::int64_t{width}, viewWidth);
  const std::int64_t cy0 = std::max<std::int64_t>(y0, 0),
                     cy1 = std::min<std::int64_t>(y0 + std::int64_t{height}, viewHeight);
  if (cx0 >= cx1 || cy0 >= cy1)
    return;
  const std::int64_t rw = raster.Width, rh = raster.Height;
  const RasterFormat format = raster.Format;
  const size_t bytes = static_cast<size_t>(BytesPerPixel(format));
  for (std::int64_t y = cy0; y < cy1; ++y) {
    const std::uint8_t *src = raster.Row(static_cast<int>(std::min(y * rh / viewHeight, rh - 1)));
    // outStride counts pixels, not bytes. The destination is relative to the window's corner, so a
    // negative x0 leaves a margin on the left.
    std::uint32_t *dst = out + static_cast<size_t>(y - y0) * static_cast<size_t>(outStride) + (cx0 - x0);
    for (std::int64_t x = cx0; x < cx1; ++x) {
      const size_t sx = static_cast<size_t>(std::min(x * rw / viewWidth, rw - 1));
      if (format == RasterFormat::Indexed8) {
        *dst++ = 0xFF000000u | raster.Palette[src[sx]];
      } else if (format == RasterFormat::Rgb24 || format == RasterFormat::Rgbx32) {
        const std::uint8_t *p = src + bytes * sx;
        *dst++ = 0xFF000000u | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
      } else {
        *dst++ = 0xFF000000u; // 16-bit pictures are never shown
      }
    }
  }
}

// ---- Plain row kernels ----

namespace {

// Round to nearest, ties to even, for 0 <= t <= 2^22: adding 1.5 * 2^23 drops the fraction
// in the processor's rounding mode, the rounding the vector conversion uses too.
inline int RoundSmall(float t) {
  // Floats from 2^23 to 2^24 are whole numbers, so the sum itself rounds: 2.5 gives 12582914.5,
  // stored as 12582914, and the result is 2. A compiler mode that reorders float arithmetic, such
  // as fast-math, could cancel the two constants and lose the rounding.
  return static_cast<int>((t + 12582912.0f) - 12582912.0f);
}

// c ? a : b without a branch: on noisy data the clamps below would otherwise cost a
// mispredicted jump per pixel.
inline float Select(bool c, float a, float b) {
  // All ones when c is true and zero otherwise, so exactly one of the two bit patterns passes.
  const std::uint32_t m = 0u - static_cast<std::uint32_t>(c);
  return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & m) | (std::bit_cast<std::uint32_t>(b) & ~m));
}

inline float ClampPositive(float t) {
  return Select(t > 0.0f, t, 0.0f);
} // NaN gives 0
// A NaN would come out as top here, so ClampPositive has to be applied first.
inline float ClampBelow(float t, float top) {
  return Select(t < top, t, top);
}

// Table index of a scaled value t, clamped in floating point first.
inline int IndexOfScaled(float t) {
  return RoundSmall(ClampBelow(ClampPositive(t), 65535.0f));
}

// Table index of a data value; no data reads the guard entry after the table.
inline int ToneIndex(float v, const TToneMapping &m) {
  // The index is computed for no data as well and then dropped; that works because the clamps
  // bring even NaN into range before the conversion to int.
  const int i = IndexOfScaled((v - m.Offset) * m.Scale);
  return IsValid(v) ? i : ToneTableSize;
}

inline std::uint8_t ByteOf(float t) {
  return static_cast<std::uint8_t>(RoundSmall(ClampBelow(ClampPositive(t), 255.0f)));
}

} // namespace

// src must hold (count - 1) * step + 1 values, and the table needs its guard entry, which no-data
// samples read.
void MapGreyRowPlain(const float *src, int step, int count, const std::uint8_t *table, const TToneMapping &mapping,
                     std::uint8_t *dst) {
  const TToneMapping m = mapping; // a copy the byte stores cannot alias
  for (int i = 0; i < count; ++i)
    dst[i] = table[ToneIndex(src[static_cast<std::ptrdiff_t>(i) * step], m)];
}

void MapOwnPaletteRowPlain(const float *src, int step, int count, const std::uint16_t *table,
                           const std::uint32_t *palette, const TToneMapping &mapping, std::uint8_t *dst) {
  const TToneMapping m = mapping;
  for (int i = 0; i < count; ++i, dst += 3) {
    const float v = src[static_cast<std::ptrdiff_t>(i) * step];
    // No data is made black here rather than through the guard entry: that entry is 0, and colour
    // 0 of a user's palette can be anything.
    const std::uint32_t c = IsValid(v) ? palette[table[ToneIndex(v, m)]] : 0u;
    dst[0] = static_cast<std::uint8_t>(c >> 16);
    dst[1] = static_cast<std::uint8_t>(c >> 8);
    dst[2] = static_cast<std::uint8_t>(c);
  }
}

// All three planes share one table and one mapping. A sample without data blanks just its own
// colour.
void MapRgbRowPlain(const float *r, const float *g, const float *b, int step, int count, const std::uint8_t *table,
                    const TToneMapping &mapping, std::uint8_t *dst) {
  const TToneMapping m = mapping;
  for (int i = 0; i < count; ++i, dst += 3) {
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) * step;
    dst[0] = table[ToneIndex(r[k], m)];
    dst[1] = table[ToneIndex(g[k], m)];
    dst[2] = table[ToneIndex(b[k], m)];
  }
}

// Applies the tone table to the luminance l and scales each colour's distance from l by f, which
// keeps the hue. With span 1000 and epsilon 10, l = 100 and lt = 200 give f = 210 / 110 = 1.909; a
// red of 150 becomes 50 * 1.909 + 200 = 295.5, which is byte 75.
void MapLumaRgbRowPlain(const float *r, const float *g, const float *b, int step, int count, const float *table,
                        const TToneMapping &mapping, std::uint8_t *dst) {
  const TToneMapping m = mapping;
  for (int i = 0; i < count; ++i, dst += 3) {
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) * step;
    const float R = r[k], G = g[k], B = b[k];
    const float rr = ClampPositive(R - m.Offset), gg = ClampPositive(G - m.Offset), bb = ClampPositive(B - m.Offset);
    const float l = 0.299f * rr + 0.587f * gg + 0.114f * bb;
    // The index stops at 65535, so the guard entry is not reached here and no data has to be
    // masked when the bytes are stored.
    const float lt = table[IndexOfScaled(l * m.Scale)];
    const float f = (lt + m.Epsilon) / (l + m.Epsilon);
    const std::uint8_t ob = ByteOf(((bb - l) * f + lt) * m.ByteScale);
    const std::uint8_t og = ByteOf(((gg - l) * f + lt) * m.ByteScale);
    const std::uint8_t orr = ByteOf(((rr - l) * f + lt) * m.ByteScale);
    dst[0] = IsValid(R) ? orr : 0;
    dst[1] = IsValid(G) ? og : 0;
    dst[2] = IsValid(B) ? ob : 0;
  }
}

// As the RGB version, but the luminance is given and the colours are rebuilt from U and V with the
// usual YUV factors. U and V are differences around zero, so the black offset is taken from Y
// alone.
void MapLumaYuvRowPlain(const float *y, const float *u, const float *v, int step, int count, const float *table,
                        const TToneMapping &mapping, std::uint8_t *dst) {
  const TToneMapping m = mapping;
  for (int i = 0; i < count; ++i, dst += 3) {
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) * step;
    const float Y = y[k], U = u[k], V = v[k];
    const float l = ClampPositive(Y - m.Offset);
    const float lt = table[IndexOfScaled(l * m.Scale)];
    const float f = (lt + m.Epsilon) / (l + m.Epsilon);
    const std::uint8_t ob = ByteOf((2.0283976f * U * f + lt) * m.ByteScale);
    const std::uint8_t og = ByteOf(((-0.3939307f * U - 0.5808092f * V) * f + lt) * m.ByteScale);
    const std::uint8_t orr = ByteOf((1.1402508f * V * f + lt) * m.ByteScale);
    // Y alone decides whether the pixel has data; a NaN in U or V turns to 0 in ByteOf for the
    // colours that use it.
    const bool valid = IsValid(Y);
    dst[0] = valid ? orr : 0;
    dst[1] = valid ? og : 0;
    dst[2] = valid ? ob : 0;
  }
}

} // namespace quenlith
