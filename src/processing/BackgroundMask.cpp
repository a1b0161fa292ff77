/*
 * Keeps a one-byte-per-pixel mask and subtracts from an image a background estimated without the
 * masked pixels. A stroke passes through start, extend and close: its pixels go into the mask as
 * 255 and its points into a list, from which closing fills a polygon of painted bytes. The
 * automatic mask takes a threshold from a table built from the brightness histogram and lives in
 * the same bytes. The code leans on the numeric order of the byte values, so that one comparison
 * picks out strokes or automatic marks. The flattening reads the finished mask, works in the
 * result slot and puts the source copy back when a step fails.
 */
#include "processing/BackgroundMask.h"

#include "core/Interpolation.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "display/ChannelProgress.h"
#include "processing/BackgroundFlatten.h"
#include "processing/GaussFilters.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quenlith {

void TMaskBitmap::Reset(int width, int height) {
  Width = std::max(0, width);
  Height = std::max(0, height);
  Bytes.assign(static_cast<std::size_t>(Width) * static_cast<std::size_t>(Height), MaskFree);
}

namespace {

// Every byte above limit becomes value.
void ReplaceAbove(TMaskBitmap &mask, std::uint8_t limit, std::uint8_t value) {
  // The limit itself stays: with MaskAuto (250) as the limit only stroke bytes (255) change, and
  // with 200 the automatic values 249 and 250 change too, while painted bytes (1) are kept in both
  // cases.
  for (std::uint8_t &b : mask.Bytes)
    if (b > limit)
      b = value;
}

void SetStrokePixel(TMaskBitmap &mask, int x, int y) {
  if (mask.Inside(x, y))
    mask.At(x, y) = MaskStroke;
}

// A straight line of stroke pixels, one per step along the longer axis.
void PlainLine(TMaskBitmap &mask, TMaskPoint a, TMaskPoint b) {
  const int dx = b.X - a.X, dy = b.Y - a.Y;
  const int n = std::max(std::abs(dx), std::abs(dy));
  // A line without length would divide by zero below, so its single pixel is set here.
  if (n == 0) {
    SetStrokePixel(mask, a.X, a.Y);
    return;
  }
  // Both ends are included, which makes n + 1 pixels. With dx = 4 and dy = 2 the y offsets are 0,
  // 0, 1, 2, 2, because nearbyint takes a half to the even number in the default rounding mode.
  for (int i = 0; i <= n; ++i)
    SetStrokePixel(mask, a.X + static_cast<int>(std::nearbyint(static_cast<double>(dx) * i / n)),
                   a.Y + static_cast<int>(std::nearbyint(static_cast<double>(dy) * i / n)));
}

// Even-odd fill of a closed polygon over the pixel centres, then its outline.
void FillPolygon(TMaskBitmap &mask, const std::vector<TMaskPoint> &pts) {
  const std::size_t n = pts.size();
  // These start values form an empty range, so a polygon without points fills nothing.
  int ymin = mask.Height, ymax = -1;
  for (const TMaskPoint &p : pts) {
    ymin = std::min(ymin, p.Y);
    ymax = std::max(ymax, p.Y);
  }
  ymin = std::max(ymin, 0);
  ymax = std::min(ymax, mask.Height - 1);
  std::vector<double> xs;
  for (int y = ymin; y <= ymax; ++y) {
    xs.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const TMaskPoint a = pts[i], b = pts[(i + 1) % n];
      // A horizontal edge has no single crossing with the row and would divide by zero; the
      // outline draws it afterwards.
      if (a.Y == b.Y)
        continue;
      // Half-open edges: a vertex between two edges counts once.
      const bool crosses = (a.Y <= y && y < b.Y) || (b.Y <= y && y < a.Y);
      if (crosses)
        xs.push_back(a.X + static_cast<double>(y - a.Y) * (b.X - a.X) / static_cast<double>(b.Y - a.Y));
    }
    std::sort(xs.begin(), xs.end());
    // A closed polygon crosses a row an even number of times, so the sorted crossings pair up as
    // entry and exit. Crossings at 2.3 and 5.7 fill pixels 3 to 5; at 2.3 and 2.8 no pixel centre
    // lies between them and nothing is set.
    for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
      const int x0 = std::max(0, static_cast<int>(std::ceil(xs[k])));
      const int x1 = std::min(mask.Width - 1, static_cast<int>(std::floor(xs[k + 1])));
      for (int x = x0; x <= x1; ++x)
        mask.At(x, y) = MaskStroke;
    }
  }
  // The outline adds what the scan lines leave out: horizontal edges, the lowest row, which the
  // half-open rule excludes, and parts too thin to hold a pixel centre.
  for (std::size_t i = 0; i < n; ++i)
    PlainLine(mask, pts[i], pts[(i + 1) % n]);
}

} // namespace

// Neither a point nor a pixel is stored yet; the start point enters the list with the first line
// that has a length.
void StartMaskStroke(TMaskStroke &stroke, int x, int y) {
  stroke.Points.clear();
  stroke.Last = {x, y};
  stroke.Active = true;
}

void DrawMaskLine(TMaskBitmap &mask, TMaskStroke &stroke, int x0, int y0, int x1, int y1) {
  if (mask.Width <= 0 || mask.Height <= 0)
    return;
  // Each coordinate is clamped by itself, so a pointer outside the image draws along its edge. The
  // size test above has to come first, since clamp needs an upper bound that is not below the
  // lower one.
  x0 = std::clamp(x0, 0, mask.Width - 1);
  x1 = std::clamp(x1, 0, mask.Width - 1);
  y0 = std::clamp(y0, 0, mask.Height - 1);
  y1 = std::clamp(y1, 0, mask.Height - 1);
  if (x0 == x1 && y0 == y1)
    return;
  // Room grows by more than double: the first line reserves 500 points, and at 497 stored points
  // the next reserve asks for 1494. This only saves reallocations, as push_back would grow the
  // list anyway.
  if (stroke.Points.capacity() < stroke.Points.size() + 4)
    stroke.Points.reserve(stroke.Points.size() * 2 + 500);
  const int dx = x1 - x0, dy = y1 - y0;
  const int n = std::max(std::abs(dx), std::abs(dy));
  for (int i = 0; i <= n; ++i) {
    const TMaskPoint p{x0 + static_cast<int>(std::nearbyint(static_cast<double>(dx) * i / n)),
                       y0 + static_cast<int>(std::nearbyint(static_cast<double>(dy) * i / n))};
    // Consecutive lines share a point. From (0, 0) to (5, 0) a new stroke stores 6 points, and
    // going on to (7, 0) adds only 2, so the minimum for a polygon counts steps and not mouse
    // events.
    if (i == 0 && !stroke.Points.empty() && stroke.Points.back() == p)
      continue;
    stroke.Points.push_back(p);
    mask.At(p.X, p.Y) = MaskStroke;
  }
}

void ExtendMaskStroke(TMaskBitmap &mask, TMaskStroke &stroke, int x, int y) {
  if (!stroke.Active)
    return;
  DrawMaskLine(mask, stroke, stroke.Last.X, stroke.Last.Y, x, y);
  // Last keeps the unclamped pointer position. The next line clamps it to the pixel where the
  // previous one ended, so the stroke stays connected when the pointer leaves the image and comes
  // back.
  stroke.Last = {x, y};
}

void CloseMaskStroke(TMaskBitmap &mask, TMaskStroke &stroke) {
  if (static_cast<int>(stroke.Points.size()) >= MaskPolygonMinPoints) {
    std::vector<TMaskPoint> pts = stroke.Points;
    // The first point is moved onto the last one, so the closing edge runs from the last point to
    // the second point of the stroke.
    pts.front() = pts.back();
    FillPolygon(mask, pts);
    // Only bytes of 255 lie above MaskAuto, so the fill and its outline become painted while
    // automatic marks outside the polygon stay.
    ReplaceAbove(mask, MaskAuto, MaskPainted);
  } else {
    ReplaceAbove(mask, MaskAuto, MaskFree);
  }
  stroke.Points.clear();
  stroke.Active = false;
}

bool EraseMaskArea(TMaskBitmap &mask, int x, int y) {
  if (!mask.Inside(x, y) || mask.At(x, y) == MaskFree)
    return false;
  std::vector<TMaskPoint> stack{{x, y}};
  // A pixel is freed before it goes on the stack, here and in the loop, so none is pushed twice
  // and the search ends. Any byte other than 0 connects, which means that painted and automatic
  // areas that touch are erased together; diagonal contact does not connect.
  mask.At(x, y) = MaskFree;
  while (!stack.empty()) {
    const TMaskPoint p = stack.back();
    stack.pop_back();
    const TMaskPoint next[4] = {{p.X - 1, p.Y}, {p.X + 1, p.Y}, {p.X, p.Y - 1}, {p.X, p.Y + 1}};
    for (const TMaskPoint &q : next) {
      if (mask.Inside(q.X, q.Y) && mask.At(q.X, q.Y) != MaskFree) {
        mask.At(q.X, q.Y) = MaskFree;
        stack.push_back(q);
      }
    }
  }
  return true;
}

void ClearMask(TMaskBitmap &mask) {
  std::fill(mask.Bytes.begin(), mask.Bytes.end(), MaskFree);
}

std::array<float, BrightMaskLevelCount> BrightMaskLevels(int slot) {
  std::array<float, BrightMaskLevelCount> levels{};
  if (!IsUsedSlot(slot))
    return levels;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int h = BrightnessPlane(slot);
  const std::size_t length = static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
  const float mn = img.PlaneMin[static_cast<std::size_t>(h)], mx = img.PlaneMax[static_cast<std::size_t>(h)];
  const double range = static_cast<double>(mx) - mn;
  // A plane without range (or without planes) has nothing brighter than the rest.
  if (!(range > 0.0) || PlaneLength(slot, h) < length || length == 0) {
    // The mask test is strictly greater than the threshold, so no value up to the maximum passes
    // it.
    levels.fill(mx + 1.0f);
    return levels;
  }
  const double noise = std::max(static_cast<double>(PlaneNoise(slot, h)), 0.001);
  // A bin is about a third of the noise wide, with at least 200 bins: a range of 1000 and a noise
  // of 5 give 600 bins, a range of 100 gives 60 and is raised to 200. The floor on the noise keeps
  // the division away from zero.
  const double bins = std::max(200.0, std::nearbyint(range * 3.0 / noise));
  const auto linear = [&] {
    for (int l = 0; l < BrightMaskLevelCount; ++l)
      levels[static_cast<std::size_t>(l)] = static_cast<float>(mn + range * l / 98.0);
  };
  // The limit is tested on the double, before the cast, because converting a value too large for
  // the integer type is undefined.
  if (!(bins <= static_cast<double>(BrightMaskMaxBins))) {
    linear();
    return levels;
  }
  const auto k = static_cast<std::int64_t>(bins);
  std::vector<std::int64_t> hist;
  try {
    hist.assign(static_cast<std::size_t>(k), 0);
  } catch (const std::bad_alloc &) {
    linear();
    return levels;
  }
  const float *v = img.Planes[static_cast<std::size_t>(h)].data();
  // The minimum falls into bin 0 and the maximum into bin k - 1. Values below the plane's minimum
  // are skipped, those above its maximum are clamped into the last bin.
  const double scale = static_cast<double>(k - 1) / range;
  for (std::size_t i = 0; i < length; ++i) {
    if (!IsValid(v[i]) || v[i] < mn)
      continue;
    const double b = std::nearbyint((static_cast<double>(v[i]) - mn) * scale);
    hist[static_cast<std::size_t>(std::clamp(b, 0.0, static_cast<double>(k - 1)))]++;
  }
  const std::int64_t m = CountValidPixels(slot, h);
  levels[0] = mx + 1.0f;
  std::int64_t j = k - 1, sum = 0;
  int last = 0;
  for (int i = 1; i < BrightMaskLevelCount; ++i) {
    // Position i aims at the brightest i / 98 of the valid pixels: with 9800 of them, position 5
    // asks for 500. The walk goes down from the top bin, and j and sum carry over between
    // positions, so the histogram is passed only once.
    const std::int64_t target = m * i / 98;
    while (sum < target && j > 0) {
      sum += hist[static_cast<std::size_t>(j)];
      --j;
    }
    // Four fifths come from the histogram walk and one fifth from an even slope, which keeps
    // neighbouring positions apart when j does not move. With minimum 0, maximum 1000, k = 500, j
    // = 100 and i = 49 this is 0.8 * 200 + 0.2 * 500 = 260.
    levels[static_cast<std::size_t>(i)] = static_cast<float>(
        0.8 * (mn + range * static_cast<double>(j) / static_cast<double>(k)) + 0.2 * (mx - range * i / 98.0));
    last = i;
    if (j <= 0)
      break;
  }
  // Positions past the end of the walk mask as much as the last one.
  for (int i = last + 1; i < BrightMaskLevelCount; ++i)
    levels[static_cast<std::size_t>(i)] = levels[static_cast<std::size_t>(last)];
  return levels;
}

void ApplyBrightMask(TMaskBitmap &mask, int slot, float threshold) {
  // Old automatic marks go before the slot is checked, so they are removed even when no new mask
  // can be made. A stroke still being drawn (255) goes with them.
  ReplaceAbove(mask, 200, MaskFree);
  if (!IsUsedSlot(slot))
    return;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int h = BrightnessPlane(slot);
  const int w = mask.Width, ht = mask.Height;
  if (img.Width != w || img.Height != ht || PlaneLength(slot, h) < mask.Bytes.size())
    return;
  const float *v = img.Planes[static_cast<std::size_t>(h)].data();
  std::uint8_t *b = mask.Bytes.data();
  for (std::size_t i = 0; i < mask.Bytes.size(); ++i)
    if (v[i] > threshold && b[i] == MaskFree)
      b[i] = MaskAuto;
  // The border gets its own value, 249, so that this scan does not take a fresh border pixel for a
  // bright one and let the area grow further. Leaving out the outer rows and columns keeps all
  // four neighbours inside the mask.
  for (int y = 1; y < ht - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      if (mask.At(x, y) != MaskAuto)
        continue;
      for (auto [nx, ny] : {std::pair{x - 1, y}, std::pair{x + 1, y}, std::pair{x, y - 1}, std::pair{x, y + 1}})
        if (mask.At(nx, ny) == MaskFree)
          mask.At(nx, ny) = MaskAutoBorder;
    }
  // The scan above reaches edge pixels as neighbours but never the four corners, which get their
  // border here from the pixel beside them in the same row.
  if (w >= 2)
    for (int y : {0, ht - 1}) {
      if (y < 0)
        continue;
      if (mask.At(0, y) == MaskFree && mask.At(1, y) == MaskAuto)
        mask.At(0, y) = MaskAutoBorder;
      if (mask.At(w - 1, y) == MaskFree && mask.At(w - 2, y) == MaskAuto)
        mask.At(w - 1, y) = MaskAutoBorder;
    }
  // The border has done its work as a separate value and joins the automatic mask as 250.
  ReplaceAbove(mask, 200, MaskAuto);
}

void MaskOverlay(const TMaskBitmap &mask, int outWidth, int outHeight, std::vector<std::uint8_t> &out) {
  outWidth = std::max(0, outWidth);
  outHeight = std::max(0, outHeight);
  out.assign(static_cast<std::size_t>(outWidth) * static_cast<std::size_t>(outHeight), MaskFree);
  if (mask.Width <= 0 || mask.Height <= 0 || outWidth == 0 || outHeight == 0)
    return;
  // The source column of each output column is worked out once and then only read by the row
  // workers.
  std::vector<int> cols(static_cast<std::size_t>(outWidth));
  // Half the mask width shifts the sample towards the middle of its step: from 100 to 25 columns,
  // output 0 reads column 2 and output 24 reads column 98. The product is formed in long long so
  // that it cannot overflow an int.
  for (int x = 0; x < outWidth; ++x)
    cols[static_cast<std::size_t>(x)] = std::min(
        mask.Width - 1, static_cast<int>((static_cast<long long>(x) * mask.Width + mask.Width / 2) / outWidth));
  ParallelRows(0, outHeight, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const int sy = std::min(
          mask.Height - 1, static_cast<int>((static_cast<long long>(y) * mask.Height + mask.Height / 2) / outHeight));
      const std::uint8_t *src = mask.Bytes.data() + static_cast<std::size_t>(sy) * static_cast<std::size_t>(mask.Width);
      std::uint8_t *dst = out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(outWidth);
      for (int x = 0; x < outWidth; ++x)
        dst[x] = src[cols[static_cast<std::size_t>(x)]];
    }
  });
}

bool ComputeMaskedFlatten(int srcSlot, int resultSlot, const TMaskBitmap &mask, int radius,
                          const std::string &caption) {
  // The slots must differ, because the subtraction and the restore both read the untouched source.
  if (!IsUsedSlot(srcSlot) || !IsUsedSlot(resultSlot) || srcSlot == resultSlot)
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  const int width = src.Width, height = src.Height;
  if (mask.Width != width || mask.Height != height)
    return false;
  const int planes = std::min(3, src.PlaneCount);
  for (int p = 1; p <= planes; ++p)
    CopyPlane(srcSlot, p, resultSlot, p);
  const auto restore = [&] {
    if (IsUsedSlot(srcSlot) && IsUsedSlot(resultSlot))
      for (int p = 1; p <= planes; ++p)
        CopyPlane(srcSlot, p, resultSlot, p);
  };
  // Slots are shared state, so they are tested again after each long step; a freed or resized
  // image ends the run before its planes are used.
  const auto fits = [&] {
    return IsUsedSlot(srcSlot) && IsUsedSlot(resultSlot) &&
           SlotImage[static_cast<std::size_t>(srcSlot)].Width == width &&
           SlotImage[static_cast<std::size_t>(srcSlot)].Height == height &&
           SlotImage[static_cast<std::size_t>(resultSlot)].Width == width &&
           SlotImage[static_cast<std::size_t>(resultSlot)].Height == height;
  };
  TFlattenParams fp;
  fp.Radius = radius;
  fp.Rect = TImageRect{0, 0, width - 1, height - 1};
  fp.MaskMode = true;
  fp.HideProgress = true;
  fp.Caption = caption;
  fp.ProgressSlot = resultSlot;
  fp.Fraction = FlattenDialogFraction;
  fp.Mask = &mask.Bytes;
  // The result slot now holds the background estimate, not the flattened image. Pixels whose
  // window had no unmasked sample are NoData in it and are filled by the next step.
  bool ok = FlattenBackground(srcSlot, resultSlot, fp) && !AbortRequested && fits();
  if (ok)
    ok = InterpolateMissingPixels(srcSlot, resultSlot, false, true) && !AbortRequested && fits();
  const std::size_t length = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  for (int p = FirstWorkChannel(resultSlot); ok && p <= planes; NextWorkChannel(resultSlot, p)) {
    // The smoothing grows with the radius: 5.5 for a radius of 10.
    ApplyRecursiveGauss(resultSlot, resultSlot, p, 0, width - 1, 0, height - 1, static_cast<float>(0.5 * radius + 0.5),
                        true, resultSlot, 100, caption);
    if (AbortRequested || !fits() || PlaneLength(srcSlot, p) < length || PlaneLength(resultSlot, p) < length) {
      ok = false;
      break;
    }
    TQuantileLevels lv;
    // The level is measured on the source, since the result plane holds only the background at
    // this point.
    RegionQuantiles(srcSlot, p, 0, width - 1, 0, height - 1, 35.0f, 35.0f, lv);
    const float level = static_cast<float>(lv.LowLevel);
    const float *s = SlotImage[static_cast<std::size_t>(srcSlot)].Planes[static_cast<std::size_t>(p)].data();
    float *d = SlotImage[static_cast<std::size_t>(resultSlot)].Planes[static_cast<std::size_t>(p)].data();
    // Adding the level brings the result back to the sky brightness instead of near zero: source
    // 1200, background 1000 and level 980 give 1180. The estimate is overwritten in place, each
    // pixel needing only its own two values.
    ParallelRows(0, height, [&](int first, int end) {
      const std::size_t e = static_cast<std::size_t>(end) * static_cast<std::size_t>(width);
      for (std::size_t i = static_cast<std::size_t>(first) * static_cast<std::size_t>(width); i < e; ++i)
        d[i] = IsValid(s[i]) && IsValid(d[i]) ? s[i] - d[i] + level : NoData;
    });
  }
  HideChannelProgress(resultSlot);
  // A failure in a later plane also undoes the planes already finished, so the result is never
  // half flattened.
  if (!ok) {
    restore();
    return false;
  }
  RedrawImage(resultSlot);
  return true;
}

} // namespace quenlith
