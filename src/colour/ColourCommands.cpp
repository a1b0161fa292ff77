/*
 * Carries out the colour commands on the active image: grey conversion, splitting into planes,
 * expansion to RGB, fringe removal, layer alignment and the start of colour correction. Fringe
 * removal, alignment and correction work on a duplicate, whose slots arrive in the shared
 * SourceSlot and ResultSlot; these are copied to locals before the longer work. A duplicate that
 * fails before it has a window is released again. Fringe removal and alignment reset the two
 * shared slots when they end, while a successful StartColorCorrection leaves them set for the
 * steps that follow.
 */
#include "colour/ColourCommands.h"

#include "colour/FringeKernels.h"
#include "core/ColourModels.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/Undo.h"
#include "measure/ColorConversion.h"
#include "measure/ImageTransfer.h"
#include "measure/ReferencePoints.h"

#include <algorithm>
#include <exception>
#include <new>

namespace quenlith {

namespace {

// Resets the shared slots on every way out of a command, exceptions included. A catch block inside
// the command still sees the old ResultSlot, because the object lives until the function is left.
struct TClearCommandSlots {
  ~TClearCommandSlots() {
    SourceSlot = -1;
    ResultSlot = -1;
  }
};

bool IsColourSlot(int slot) {
  if (slot < 1 || !IsUsedSlot(slot))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  // Negative sizes count as 0 and are refused by n > 0. The plane lengths are checked because the
  // row kernels index the planes through raw pointers.
  const std::size_t n =
      static_cast<std::size_t>(std::max(img.Width, 0)) * static_cast<std::size_t>(std::max(img.Height, 0));
  return img.IsColor && img.PlaneCount >= 3 && n > 0 && img.Planes[1].size() >= n && img.Planes[2].size() >= n &&
         img.Planes[3].size() >= n;
}

// A copy made by a command that has no window yet and will get none.
void ReleaseWindowlessResult(int slot) {
  // An exception may come after the window was shown; such a slot belongs to its window and is
  // kept.
  if (slot > 0 && IsUsedSlot(slot) && !SlotHasWindow[static_cast<std::size_t>(slot)])
    ReleaseSlot(slot);
}

} // namespace

// ---- Grey conversions, split, expansion ----

int RunColorToGrayCommand(bool luminance, const std::string &caption) {
  const int src = ActiveSlot();
  const int dst = FindFreeSlot();
  if (src < 1 || dst < 1 || !ColorToGray(src, dst, luminance))
    return -1;
  SlotImage[static_cast<std::size_t>(dst)].Derived = true;
  MakeDerivedFileName(src, dst);
  AddHistory(dst, caption, 0);
  // ColorToGray has stored the extremes of what it wrote.
  ComputeHistogram(dst, false, false);
  ShowImageWindow(dst);
  return dst;
}

// The prefix goes before the bare file name, not before the path: "/a/m42.fit" with plane 2 in RGB
// gives "/a/Gruen_von_m42.fit". A plane outside 1..3 is clamped to the nearest end.
std::string SplitPartName(const std::string &fileName, int plane, bool yuv) {
  static const char *const Rgb[3] = {"Rot_von_", "Gruen_von_", "Blau_von_"};
  static const char *const Yuv[3] = {"Y_von_", "U_von_", "V_von_"};
  const std::size_t cut = fileName.find_last_of('/');
  const std::size_t split = cut == std::string::npos ? 0 : cut + 1;
  const int p = std::clamp(plane, 1, 3) - 1;
  return fileName.substr(0, split) + (yuv ? Yuv[p] : Rgb[p]) + fileName.substr(split);
}

bool SplitColourImage() {
  const int src = ActiveSlot();
  if (!IsColourSlot(src))
    return false;
  const bool yuv = SlotImage[static_cast<std::size_t>(src)].ColorModel == 1;
  for (int p = 1; p <= 3; ++p) {
    const int slot = FindFreeSlot();
    if (slot < 1)
      continue;
    // The slot starts from an empty image, so nothing of an earlier one remains beside the single
    // plane copied in.
    SlotImage[static_cast<std::size_t>(slot)] = FIT{};
    CopyPlane(src, p, slot, 1);
    FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    img.IsColor = false;
    img.PlaneCount = 1;
    img.Derived = true;
    CopyHeader(src, slot);
    // The header copied from the colour image still describes three planes, so it is rewritten for
    // one after the copy.
    MakeHeader2D(slot);
    CopyDisplaySettings(src, slot);
    // Set after the settings are copied, since the copy would bring the colour image's palette
    // mode back.
    DisplaySettings[static_cast<std::size_t>(slot)].PaletteMode = PaletteGrey;
    SlotFileName[static_cast<std::size_t>(slot)] = SplitPartName(SlotFileName[static_cast<std::size_t>(src)], p, yuv);
    ComputeHistogram(slot, false, true);
    ClampDisplayLevels(slot, true);
    ShowImageWindow(slot);
  }
  return true;
}

bool ExpandActiveToRgb(const std::string &caption) {
  const int slot = ActiveSlot();
  if (slot < 1 || !IsUsedSlot(slot) || SlotImage[static_cast<std::size_t>(slot)].IsColor)
    return false;
  GrayToColor(slot);
  AddHistory(slot, caption, 0);
  DisplaySettings[static_cast<std::size_t>(slot)].LayerSet = 0;
  ComputeHistogram(slot, false, true);
  RefreshHistogramWindow();
  RedrawImage(slot);
  DropUndoFrames(slot);
  return true;
}

// ---- Colour fringes ----

void FringePixel(const TFringeRow &r, int x) {
  // Takes the median of S - G over the valid neighbours and adds it to the centre's green: a
  // median difference of 10 on a green of 100 gives 110. The neighbours are those with |dx| + |dy|
  // < Limit inside the 5 x 5 window and the region, so Limit 3 uses up to 13 pixels and Limit 5 or
  // more up to 25. With no valid neighbour the output pixel keeps its value.
  const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(r.Y) * r.W + x;
  const float g0 = r.G[centre];
  // Written as a negation so that a NaN green is turned away as well.
  if (!(g0 > NoDataLimit))
    return;
  float d[25];
  int n = 0;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      if (std::abs(dx) + std::abs(dy) >= r.Limit)
        continue;
      const int xx = x + dx, yy = r.Y + dy;
      if (xx < r.X0 || xx > r.X1 || yy < r.Y0 || yy > r.Y1)
        continue;
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(yy) * r.W + xx;
      const float s = r.S[at], g = r.G[at];
      if (s > NoDataLimit && g > NoDataLimit)
        d[n++] = s - g;
    }
  if (n > 0)
    r.Out[x] = Quantile(n, d, 0.5f) + g0;
}

void FringeRowPlain(const TFringeRow &r, int from, int to) {
  // The fast path needs the complete 5 x 5 window. The greatest |dx| + |dy| is 4, so a Limit of 5
  // excludes nothing; any smaller Limit, or a row near the region's edge, sends each pixel to
  // FringePixel.
  const bool rowInside = r.Limit >= 5 && r.Y - 2 >= r.Y0 && r.Y + 2 <= r.Y1;
  for (int x = from; x < to; ++x) {
    if (!rowInside || x - 2 < r.X0 || x + 2 > r.X1) {
      FringePixel(r, x);
      continue;
    }
    const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(r.Y) * r.W + x;
    bool valid = r.G[centre] > NoDataLimit;
    float v[25];
    int k = 0;
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx, ++k) {
        const std::ptrdiff_t at = centre + dy * r.W + dx;
        const float s = r.S[at], g = r.G[at];
        valid = valid && s > NoDataLimit && g > NoDataLimit;
        v[k] = s - g;
      }
    // One invalid sample spoils the fixed set of 25, so the pixel is done again by FringePixel,
    // which leaves out the invalid ones.
    if (!valid) {
      FringePixel(r, x);
      continue;
    }
    // The same exchanges as the vector twin (min as a < b ? a : b, max as a > b ? a : b).
    for (const auto &e : MedianNet25) {
      const float a = v[e[0]], b = v[e[1]];
      v[e[0]] = a < b ? a : b;
      v[e[1]] = a > b ? a : b;
    }
    // After the exchanges v[12] is the middle of the 25 values, 12 on either side.
    r.Out[x] = v[12] + r.G[centre];
  }
}

// Rewrites red and blue of dst inside the region, whose bounds are inclusive. Green is read from
// dst, so dst must already hold its copy of the image. In-place work is refused because the window
// would then read neighbours that are already changed.
void RemoveColorFringes(int src, int dst, int x0, int x1, int y0, int y1, int limit) {
  if (src == dst || !IsColourSlot(src) || !IsColourSlot(dst))
    return;
  const FIT &s = SlotImage[static_cast<std::size_t>(src)];
  FIT &d = SlotImage[static_cast<std::size_t>(dst)];
  if (s.Width != d.Width || s.Height != d.Height)
    return;
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, s.Width - 1);
  y1 = std::min(y1, s.Height - 1);
  if (x0 > x1 || y0 > y1)
    return;
  const auto kernel = UseSSE && !PlainPathsForced() ? FringeRowSse : FringeRowPlain;
  // Workers can share the rows freely: they write only planes 1 and 3 of dst and read src and
  // dst's green, which nobody writes here.
  ParallelRows(y0, y1 + 1, [&](int first, int end) {
    for (int plane : {1, 3}) {
      TFringeRow row;
      row.S = s.Planes[static_cast<std::size_t>(plane)].data();
      row.G = d.Planes[2].data();
      row.W = s.Width;
      row.X0 = x0;
      row.X1 = x1;
      row.Y0 = y0;
      row.Y1 = y1;
      row.Limit = limit;
      for (int y = first; y < end; ++y) {
        row.Y = y;
        // Out points to the start of row y and is indexed by x alone, while S and G point to whole
        // planes.
        row.Out = d.Planes[static_cast<std::size_t>(plane)].data() + static_cast<std::ptrdiff_t>(y) * s.Width;
        kernel(row, x0, x1 + 1);
      }
    }
  });
}

bool RunFringeRemovalCommand(const std::string &caption) {
  TClearCommandSlots done;
  if (!IsColourSlot(ActiveSlot()))
    return false;
  try {
    if (!DuplicateActiveImageAsRgb() || !IsColourSlot(ResultSlot) || !IsColourSlot(SourceSlot))
      return false;
    const int source = SourceSlot, result = ResultSlot;
    // RegionToRect takes no argument and reads the region that this call has just set, so the two
    // must stay together in this order.
    RegionFromMarkers(source, 1, false);
    const TImageRect rect = RegionToRect();
    RemoveColorFringes(source, result, rect.Left, rect.Right, rect.Top, rect.Bottom, FringeLimit);
    ComputeHistogram(result, false, true);
    ShowImageWindow(result);
    AddHistory(result, caption, 0);
    return true;
  } catch (...) {
    ReleaseWindowlessResult(ResultSlot);
    throw;
  }
}

// ---- Layer alignment ----

namespace {
TPointF RectCentre(const TImageRect &r) {
  return TPointF{static_cast<float>((r.Left + r.Right) * 0.5), static_cast<float>((r.Top + r.Bottom) * 0.5)};
}

// Where green's block at the region lies in the red (plane 1) and blue (plane 3) layers.
void MeasureLayers(int slot, const TImageRect &region, TPointF &red, TPointF &blue) {
  // Green is the fixed reference, so only red and blue need a position and get moved later. The
  // ratio is required by the call but not used.
  float ratio = 0.0f;
  FindBlockShift(slot, 2, slot, 1, region, region, 40, false, ratio, -1.0f, red);
  FindBlockShift(slot, 2, slot, 3, region, region, 40, false, ratio, -1.0f, blue);
}
} // namespace

TLayerAlignOutcome RunLayerAlignCommand(const std::string &caption) {
  const int active = ActiveSlot();
  if (!IsColourSlot(active))
    return TLayerAlignOutcome::Stopped;
  if (SlotImage[static_cast<std::size_t>(active)].ColorModel == 1) {
    // Converts the active image itself, before it is duplicated, so that source and copy both hold
    // RGB planes for measuring and warping.
    YuvToRgb(active);
    ProcessPendingEvents();
  }
  TClearCommandSlots done;
  if (!DuplicateActiveImage() || !IsColourSlot(ResultSlot))
    return TLayerAlignOutcome::Stopped;
  const int source = SourceSlot, result = ResultSlot;
  try {
    const TSlotMarks &marks = SlotMarks[static_cast<std::size_t>(source)];
    const bool hasWindow = SlotHasWindow[static_cast<std::size_t>(source)];
    if (!hasWindow || !(marks.Shape1Visible || marks.Point1Visible)) {
      MessageDialog(GetLangText(11017, "Markieren Sie zuerst einen oder zwei Bereiche."), DialogKind::Warning);
      ReleaseWindowlessResult(result);
      return TLayerAlignOutcome::Ran;
    }
    RegionFromMarkers(source, 1, false);
    const TImageRect region1 = RegionToRect();
    const TPointF centre1 = RectCentre(region1);
    TPointF red1, blue1;
    try {
      MeasureLayers(source, region1, red1, blue1);
    } catch (const std::bad_alloc &) {
      // Lack of memory is no measuring failure: it passes to the outer handler, which releases the
      // copy and hands the exception on.
      throw;
    } catch (const std::exception &) {
      MessageDialog(GetLangText(11273, "Fehler bei der Verschiebungsbestimmung!"), DialogKind::Error);
      ReleaseWindowlessResult(result);
      return TLayerAlignOutcome::Ran;
    }
    int type = 1;
    // The second mark's values start as those of the first, so they are defined even when type
    // stays 1.
    TPointF centre2 = centre1, red2 = red1, blue2 = blue1;
    if (marks.Shape2Visible || marks.Point2Visible) {
      RegionFromMarkers(source, 2, true);
      const TImageRect region2 = RegionToRect();
      try {
        // Measured into locals: if blue fails after red succeeded, no half-updated pair reaches
        // the warp and type stays 1.
        TPointF r2, b2;
        MeasureLayers(source, region2, r2, b2);
        centre2 = RectCentre(region2);
        red2 = r2;
        blue2 = b2;
        type = 2;
      } catch (const std::bad_alloc &) {
        throw;
      } catch (const std::exception &) {
        // The second mark only refines: without it the layers are shifted.
      }
    }
    {
      BusyCursor busy;
      // Green has no branch because the duplicate already holds it unchanged. Red and blue are
      // resampled from the source's planes into the result, so no plane is read while it is being
      // written.
      for (int p = FirstWorkChannel(result); p <= 3; NextWorkChannel(result, p)) {
        if (p == 1)
          WarpChannel(source, 1, result, 1, type, centre1, centre2, red1, red2);
        else if (p == 3)
          WarpChannel(source, 3, result, 3, type, centre1, centre2, blue1, blue2);
      }
    }
    ComputeHistogram(result, false, true);
    AddHistory(result, caption, 0);
    ShowImageWindow(result);
    return TLayerAlignOutcome::Ran;
  } catch (...) {
    ReleaseWindowlessResult(result);
    throw;
  }
}

// ---- Colour correction ----

bool StartColorCorrection() {
  // The colour check comes first, so a grey image is never duplicated. When copied is false there
  // is nothing to release.
  const bool copied = IsColourSlot(ActiveSlot()) && DuplicateActiveImageAsRgb();
  if (!copied || !IsColourSlot(ResultSlot)) {
    if (copied)
      ReleaseWindowlessResult(ResultSlot);
    SourceSlot = -1;
    ResultSlot = -1;
    return false;
  }
  const int source = SourceSlot, result = ResultSlot;
  ShowImageWindow(result);
  // Set again after the window is shown, so that they name this pair whatever the call did to
  // them. On success they stay set, and the caller has to clear them.
  SourceSlot = source;
  ResultSlot = result;
  return true;
}

} // namespace quenlith
