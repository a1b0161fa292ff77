/*
 * Filter bodies that read a source slot and write a work slot of the shared SlotImage array, plus
 * the table binding them to their function numbers. Most run through ForWorkedPlanes (plane by
 * plane) or ForColourPixels (three planes at once); both hand bands of lines to ForLineBands,
 * which spreads them over the cores and asks between bands whether to go on. Results are computed
 * from source pixels, so a new setting does not build on the previous preview. A stop leaves the
 * work image partly written. Line equalizing and deinterlacing take their area from the shared
 * marker region, which they may overwrite, instead of from the context's rectangle.
 */
#include "processing/LiveFilters.h"

#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/Interpolation.h"
#include "core/RowParallel.h"
#include "core/Statistics.h"
#include "measure/GreenPhase.h"
#include "processing/FilterRun.h"
#include "processing/GaussFilters.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quenlith {

namespace {

// Both factors are widened before the multiplication, because width times row can exceed an int in
// a large image.
std::size_t Index(int x, int y, int width) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

// body(first, end) over the lines first..last in bands on every core; between bands
// keepGoing is asked (the dialog pumps messages there). Bands grow until one takes a few
// milliseconds, so that the checks cost nothing beside the work while the window still
// answers every few milliseconds. A core gets at least grain lines at a time.
template <class Body>
bool ForLineBands(const std::function<bool()> &keepGoing, int first, int last, Body &&body, int grain = 1) {
  int band = std::max(16, grain);
  for (int y = first; y <= last;) {
    // The sum is formed in 64 bits and cut to last + 1, so neither a last line near the int limit
    // nor a grown band can overflow.
    const int end = static_cast<int>(std::min<long long>(last + 1LL, static_cast<long long>(y) + band));
    const auto t0 = std::chrono::steady_clock::now();
    ParallelRows(y, end, body, grain);
    y = end;
    // A band that took less than 4 ms doubles the next one: 16, 32, 64 and so on. A slow body
    // therefore stays at small bands and keeps answering stop requests quickly.
    if (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(4) && band < (1 << 20))
      band *= 2;
    // The question also comes after the final band, so false can be returned although every line
    // was written. An empty range returns true without asking.
    if (keepGoing && !keepGoing())
      return false;
  }
  return true;
}

// The returned function holds a reference to the context and must not outlive it.
std::function<bool()> PumpOf(TFilterContext &ctx) {
  return [&ctx] { return ctx.Pump(); };
}

// The work image's planes 1..plane count: a plane outside the worked-on set is copied from
// the source, a worked-on one handed to body(plane). False when the work was stopped.
template <class Body> bool ForWorkedPlanes(TFilterContext &ctx, Body &&body) {
  const int planes = std::min(3, SlotImage[static_cast<std::size_t>(ctx.WorkSlot)].PlaneCount);
  for (int p = 1; p <= planes; ++p) {
    if (!ctx.StillCurrent())
      return false;
    // Planes of different length are left alone, since the bodies index source and work with the
    // same offsets.
    if (PlaneLength(ctx.SourceSlot, p) != PlaneLength(ctx.WorkSlot, p))
      continue;
    if (!ctx.WorkedOn[static_cast<std::size_t>(p)])
      CopyPlane(ctx.SourceSlot, p, ctx.WorkSlot, p);
    else if (!body(p))
      return false;
  }
  return ctx.StillCurrent();
}

// Plane numbers start at 1 here and in WorkedOn, whereas the pointer arrays handed out by
// ForColourPixels start at 0. That is why the colour bodies look up worked[p + 1].
const float *SourcePlane(const TFilterContext &ctx, int p) {
  return SlotImage[static_cast<std::size_t>(ctx.SourceSlot)].Planes[static_cast<std::size_t>(p)].data();
}
float *WorkPlane(const TFilterContext &ctx, int p) {
  return SlotImage[static_cast<std::size_t>(ctx.WorkSlot)].Planes[static_cast<std::size_t>(p)].data();
}

// A colour source and work image of the same size with three planes each.
bool ThreeColourPlanes(const TFilterContext &ctx) {
  if (!IsUsedSlot(ctx.SourceSlot) || !IsUsedSlot(ctx.WorkSlot))
    return false;
  const FIT &s = SlotImage[static_cast<std::size_t>(ctx.SourceSlot)];
  const FIT &w = SlotImage[static_cast<std::size_t>(ctx.WorkSlot)];
  if (!s.IsColor || s.PlaneCount < 3 || w.PlaneCount < 3 || s.Width != w.Width || s.Height != w.Height)
    return false;
  // ForColourPixels does no bounds checks of its own, so all six planes have to be proven large
  // enough before it runs.
  for (int p = 1; p <= 3; ++p)
    if (PlaneLength(ctx.SourceSlot, p) != PlaneLength(ctx.WorkSlot, p) ||
        PlaneLength(ctx.SourceSlot, p) < static_cast<std::size_t>(s.Width) * static_cast<std::size_t>(s.Height))
      return false;
  return true;
}

// The region clamped to the work image; false when nothing of it is left.
bool ClampedRegion(const TFilterContext &ctx, TImageRect &r) {
  if (!IsUsedSlot(ctx.WorkSlot))
    return false;
  const FIT &w = SlotImage[static_cast<std::size_t>(ctx.WorkSlot)];
  r = ctx.Region;
  // Right and Bottom are inclusive, hence the limits Width - 1 and Height - 1; a region of one
  // pixel has Left equal to Right and still counts as something left.
  r.Left = std::max(r.Left, 0);
  r.Top = std::max(r.Top, 0);
  r.Right = std::min(r.Right, w.Width - 1);
  r.Bottom = std::min(r.Bottom, w.Height - 1);
  return r.Left <= r.Right && r.Top <= r.Bottom;
}

// fn(k, s, w) for each pixel k of the rectangle (already inside both images), with the
// three planes of the source (s) and of the work image (w), in bands of rows on every core.
template <class Fn>
bool ForColourPixels(const std::function<bool()> &keepGoing, int srcSlot, int workSlot, const TImageRect &r, Fn &&fn) {
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &work = SlotImage[static_cast<std::size_t>(workSlot)];
  const float *s[3] = {src.Planes[1].data(), src.Planes[2].data(), src.Planes[3].data()};
  float *w[3] = {work.Planes[1].data(), work.Planes[2].data(), work.Planes[3].data()};
  // The source width serves as the row stride of both images, so callers must have made sure that
  // the sizes agree.
  const int width = src.Width;
  return ForLineBands(keepGoing, r.Top, r.Bottom, [&](int first, int end) {
    for (int y = first; y < end; ++y)
      for (int x = r.Left; x <= r.Right; ++x)
        fn(Index(x, y, width), s, w);
  });
}

} // namespace

// ---- Function 1: Unsmear ----

void PreviewUnsmear(TFilterContext &ctx) {
  TImageRect r;
  if (!ClampedRegion(ctx, r))
    return;
  // Each result is the source value minus e times the sum of the corrected values above it in the
  // column. With a setting of 100, e is 0.005, and a column of 1000, 1000, 1000 becomes 1000, 995,
  // 990.025. As each row depends on those above, the work can be split by columns but not by rows.
  const double e = static_cast<double>(ctx.Value(1)) * 5e-5;
  const int width = SlotImage[static_cast<std::size_t>(ctx.WorkSlot)].Width;
  ForWorkedPlanes(ctx, [&](int p) {
    const float *s = SourcePlane(ctx, p);
    float *w = WorkPlane(ctx, p);
    // Each column runs down its rows with its own sum of the light above; bands of columns
    // go to the cores, and a column band walks the rows so that it reads whole cache lines.
    return ForLineBands(
        PumpOf(ctx), r.Left, r.Right,
        [&](int x0, int x1) {
          std::vector<double> h(static_cast<std::size_t>(x1 - x0));
          for (int x = x0; x < x1; ++x) {
            const std::size_t k = Index(x, r.Top, width);
            // The top row has nothing above it and only starts the sum; an invalid pixel there
            // starts it at 0, so that the no-data value never enters the arithmetic.
            const double v = IsValid(s[k]) ? static_cast<double>(s[k]) : 0.0;
            h[static_cast<std::size_t>(x - x0)] = v;
            w[k] = static_cast<float>(v);
          }
          for (int y = r.Top + 1; y <= r.Bottom; ++y) {
            const float *srow = s + Index(0, y, width);
            float *wrow = w + Index(0, y, width);
            for (int x = x0; x < x1; ++x) {
              double &hx = h[static_cast<std::size_t>(x - x0)];
              if (IsValid(srow[x])) {
                const double v = static_cast<double>(srow[x]) - hx * e;
                wrow[x] = static_cast<float>(v);
                // The corrected value is added, not the source value, so light already removed is
                // not subtracted again further down. An invalid pixel adds nothing and the column
                // carries on with the sum it had.
                hx += v;
              } else {
                wrow[x] = NoData;
              }
            }
          }
        },
        128);
  });
}

// ---- Function 2: Hintergrund ebnen ----

void PreviewFlattenGradient(TFilterContext &ctx) {
  const FIT &img = SlotImage[static_cast<std::size_t>(ctx.WorkSlot)];
  const int width = img.Width, height = img.Height;
  if (width < 1 || height < 1)
    return;
  const double span =
      static_cast<double>(DisplayWhitePoint(ctx.SourceSlot)) - static_cast<double>(DisplayBlackPoint(ctx.SourceSlot));
  // The slope per row is a share of the display span, so the setting acts alike on images of any
  // size or brightness. With a span of 1000, 500 rows and a setting of 1 it is 2 * 0.04 = 0.08 per
  // row, about 40 from top to bottom. The floor of 0.0001 keeps the setting effective when the
  // display range is empty or reversed.
  const double dv = std::max(span / height, 0.0001) * ctx.Value(1) * 0.04;
  const double dh = std::max(span / width, 0.0001) * ctx.Value(2) * 0.04;
  const double cy = height * 0.5, cx = width * 0.5;
  ForWorkedPlanes(ctx, [&](int p) {
    const float *s = SourcePlane(ctx, p);
    float *w = WorkPlane(ctx, p);
    return ForLineBands(PumpOf(ctx), 0, height - 1, [&](int first, int end) {
      for (int y = first; y < end; ++y) {
        // The tilt pivots about the middle, so the overall level hardly moves. In the example
        // above row 0 gains 20, row 250 stays and row 499 loses 19.92. The horizontal term has the
        // opposite sense: a positive setting lowers the left side and raises the right.
        const double dy = (y - cy) * dv;
        const std::size_t k = Index(0, y, width);
        for (int x = 0; x < width; ++x)
          if (IsValid(w[k + static_cast<std::size_t>(x)]))
            w[k + static_cast<std::size_t>(x)] =
                static_cast<float>(static_cast<double>(s[k + static_cast<std::size_t>(x)]) - dy - (cx - (x + 1)) * dh);
      }
    });
  });
}

// ---- Function 7: Farbsättigung ----

void PreviewSaturation(TFilterContext &ctx) {
  TImageRect r;
  if (!ThreeColourPlanes(ctx) || !ClampedRegion(ctx, r))
    return;
  // The setting is a percentage: 100 keeps the distance of each channel from the luminance, 0
  // turns the pixel grey and larger values spread the channels apart.
  const double sat = static_cast<double>(ctx.Value(1)) * 0.01;
  const double lo = DisplayBlackPoint(ctx.SourceSlot);
  double range = static_cast<double>(DisplayWhitePoint(ctx.SourceSlot)) - lo;
  // A flat display range would divide by zero.
  if (!(range > 0.0))
    range = 1.0;
  const double inverse = 1.0 / range;
  // Ticking the box switches the square and square root off. With them on, a channel below the
  // black point is treated as 0 and comes out at the black point, while values above white are not
  // cut.
  const bool gamma = !ctx.Checked(1);
  const bool yuv = ctx.Yuv;
  const std::array<bool, 4> worked = ctx.WorkedOn;
  ForColourPixels(PumpOf(ctx), ctx.SourceSlot, ctx.WorkSlot, r,
                  [&](std::size_t k, const float *const *s, float *const *w) {
                    if (!IsValid(s[0][k]) || !IsValid(s[1][k]) || !IsValid(s[2][k]))
                      return;
                    if (yuv) {
                      // In YUV data the two colour planes are scaled about zero directly. Plane 1,
                      // the brightness, is not written here and keeps what the work image already
                      // holds.
                      for (int p = 1; p < 3; ++p)
                        w[p][k] = worked[static_cast<std::size_t>(p + 1)] ? static_cast<float>(s[p][k] * sat) : s[p][k];
                      return;
                    }
                    double c[3];
                    for (int p = 0; p < 3; ++p) {
                      c[p] = (s[p][k] - lo) * inverse;
                      if (gamma)
                        c[p] = c[p] > 0.0 ? c[p] * c[p] : 0.0;
                    }
                    // Without the squaring, channels of 0.8, 0.4 and 0.2 give l = 0.4968; at a
                    // saturation of 0.5 the first becomes 0.4968 + 0.3032 * 0.5 = 0.6484. The
                    // weights add up to 1, so a grey pixel stays grey.
                    const double l = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
                    for (int p = 0; p < 3; ++p) {
                      double v = l + (c[p] - l) * sat;
                      if (gamma)
                        v = v > 0.0 ? std::sqrt(v) : 0.0;
                      w[p][k] = worked[static_cast<std::size_t>(p + 1)] ? static_cast<float>(lo + range * v) : s[p][k];
                    }
                  });
}

// ---- Function 13: Deinterlace ----

void PreviewDeinterlace(TFilterContext &ctx) {
  // The three calls depend on their order: the shared region is set from the markers, cut to the
  // image and only then read. The previous region is not put back.
  RegionFromMarkers(ctx.SourceSlot, 1, false);
  ClampRegionToImage(ctx.SourceSlot);
  const TImageRect r = RegionToRect();
  const FIT &img = SlotImage[static_cast<std::size_t>(ctx.WorkSlot)];
  const int width = img.Width, height = img.Height;
  const FIT &src = SlotImage[static_cast<std::size_t>(ctx.SourceSlot)];
  if (src.Width != width || src.Height != height || r.Left > r.Right || r.Top >= r.Bottom)
    return;
  const float h = ctx.Value(1), v = ctx.Value(2);
  // The row offset is an even number of rows, the nearest to v (ties to even), so that a
  // field is only ever taken from the same field; the rest blends with the next row of it.
  const int a = 2 * static_cast<int>(std::nearbyint(std::clamp(v * 0.5, -1e6, 1e6)));
  const double d = static_cast<double>(v) - a;
  const double wB = std::fabs(d) * 0.5;
  const int rows = (r.Bottom - r.Top + 1) / 2; // t = Top + 1, Top + 3, ... <= Bottom
  ForWorkedPlanes(ctx, [&](int p) {
    float *w = WorkPlane(ctx, p);
    return ForLineBands(PumpOf(ctx), 0, rows - 1, [&](int first, int end) {
      for (int i = first; i < end; ++i) {
        const int t = r.Top + 1 + 2 * i;
        const int rowA = a + t;
        const int rowB = d >= 0 ? rowA + 2 : rowA - 2;
        // A target row whose main source row falls outside the image keeps its present content; if
        // only the second row is outside, the main row is used unblended.
        if (rowA < 0 || rowA >= height)
          continue;
        const bool haveB = rowB >= 0 && rowB < height;
        for (int x = r.Left; x <= r.Right; ++x) {
          const float at = static_cast<float>(x) - h;
          float u = SampleAlongRowLinear(ctx.SourceSlot, p, rowA, at);
          if (haveB) {
            const float u2 = SampleAlongRowLinear(ctx.SourceSlot, p, rowB, at);
            // One valid sample is enough: it is used alone, since blending with a no-data value
            // would give a false brightness.
            if (!IsValid(u))
              u = u2;
            else if (IsValid(u2))
              u = static_cast<float>(u * (1.0 - wB) + u2 * wB);
          }
          w[Index(x, t, width)] = u;
        }
      }
    });
  });
}

// ---- Function 15: Zeilen gleichhell ----

namespace {

// The samples of row y within x0..x1 (every second column on a mosaic, the green ones).
struct TRowSampler {
  const float *Plane = nullptr;
  int Width = 0, X0 = 0, X1 = -1, Phase = -1;
  // With Phase 0, even rows start at X0 and odd rows at X0 + 1, and both go on in steps of two. A
  // negative Phase takes every column.
  int Start(int y) const { return Phase >= 0 ? X0 + ((Phase + y) & 1) : X0; }
  int Step() const { return Phase >= 0 ? 2 : 1; }
};

// The meaning of RowValue depends on the mode. In absolute mode it is the brightness of the row,
// and Mean is the level to bring it to. In relative mode, rows after the first hold the difference
// to the row above, from which Offset is built; row 0 still holds a brightness.
struct TLineState {
  std::vector<float> RowValue; // per row; NoData when the row has no valid sample
  std::vector<double> Offset;  // the accumulated offset each row is corrected by (relative)
  double Mean = 0.0;
};

double MeanOfValid(const std::vector<float> &v) {
  double sum = 0.0;
  std::size_t n = 0;
  for (float x : v)
    if (IsValid(x)) {
      sum += x;
      ++n;
    }
  return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

// Steps 2 and 3 of one pass over one plane: first estimates and their refinement.
bool MeasureRows(const TRowSampler &rs, int height, bool relative, float q, double noise, TLineState &st,
                 const std::function<bool()> &keepGoing) {
  st.RowValue.assign(static_cast<std::size_t>(height), NoData);
  // The buffer has room for every column of the range, so the sample loops need no bounds check.
  // It is created inside the body, so that bands running at the same time do not share it.
  const std::size_t capacity = static_cast<std::size_t>(std::max(0, rs.X1 - rs.X0 + 1));
  if (!ForLineBands(keepGoing, 0, height - 1, [&](int first, int end) {
        std::vector<float> samples(capacity);
        for (int y = first; y < end; ++y) {
          const float *row = rs.Plane + Index(0, y, rs.Width);
          int n = 0;
          for (int x = rs.Start(y); x <= rs.X1; x += rs.Step())
            if (IsValid(row[x]))
              samples[static_cast<std::size_t>(n++)] = row[x];
          if (n > 0)
            st.RowValue[static_cast<std::size_t>(y)] = Quantile(n, samples.data(), q);
        }
      }))
    return false;
  // The second round keeps only samples close to the first estimate of their row, so bright detail
  // does not pull the row value. In absolute mode a row left without such samples keeps its first
  // estimate.
  const std::vector<float> first = st.RowValue;
  if (!ForLineBands(keepGoing, 0, height - 1, [&](int b0, int b1) {
        std::vector<float> samples(capacity);
        for (int y = b0; y < b1; ++y) {
          const float r = first[static_cast<std::size_t>(y)];
          if (!IsValid(r))
            continue;
          const float *row = rs.Plane + Index(0, y, rs.Width);
          const float *above = y > 0 ? row - rs.Width : nullptr;
          const bool difference = relative && y > 0;
          int n = 0;
          for (int x = rs.Start(y); x <= rs.X1; x += rs.Step()) {
            const float p = row[x];
            if (!IsValid(p) || !(std::fabs(static_cast<double>(p) - r) < noise))
              continue;
            if (!difference) {
              samples[static_cast<std::size_t>(n++)] = p;
            } else if (IsValid(above[x]) && std::fabs(static_cast<double>(p) - above[x]) < 3.0 * noise) {
              samples[static_cast<std::size_t>(n++)] = p - above[x];
            }
          }
          if (n > 0)
            st.RowValue[static_cast<std::size_t>(y)] = Quantile(n, samples.data(), relative ? 0.5f : q);
          else if (difference)
            // No difference to the row above could be measured: the row's own brightness is
            // no offset to it, so the row carries on with the offset from above.
            st.RowValue[static_cast<std::size_t>(y)] = 0.0f;
        }
      }))
    return false;
  st.Mean = MeanOfValid(st.RowValue);
  // The offsets accumulate from the top down and decay, so that a slow drift of the rows is
  // followed and one bad row does not shift the rest of the image for good.
  st.Offset.assign(static_cast<std::size_t>(height), 0.0);
  double o = 0.0;
  const double pull = 0.04 * noise;
  for (int y = 0; y < height; ++y) {
    const float r = st.RowValue[static_cast<std::size_t>(y)];
    if (!IsValid(r))
      continue;
    // Row 0 holds a brightness and not a difference, so it must not enter the sum. With a noise of
    // 10, a step of 11 gives that row an offset of 11 and carries 11 / 1.1 - 0.4 = 9.6 to the
    // next. The max and min stop the pull at zero, so it cannot flip the sign.
    if (y > 0)
      o += r;
    st.Offset[static_cast<std::size_t>(y)] = o;
    o /= 1.1;
    o = o > 0.0 ? std::max(0.0, o - pull) : std::min(0.0, o + pull);
  }
  return true;
}

} // namespace

bool EqualizeLines(int srcSlot, int workSlot, bool relative, float target, const std::function<bool()> &keepGoing) {
  if (!IsUsedSlot(srcSlot) || !IsUsedSlot(workSlot) || srcSlot == workSlot)
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  const FIT &work = SlotImage[static_cast<std::size_t>(workSlot)];
  const int width = src.Width, height = src.Height;
  if (work.Width != width || work.Height != height || width < 1 || height < 1)
    return false;
  // The target is a percentage turned into a quantile, 50 being the median. NaN is caught first
  // because clamp would let it through.
  const float q = std::isnan(target) ? 0.0f : std::clamp(target / 100.0f, 0.0f, 1.0f);
  const int phase = src.PlaneCount == 1 ? DetectGreenPhase(srcSlot) : -1;
  // The region supplies only the columns to measure; the correction covers whole rows over the
  // full height. It has to be set before the call, and it is saved because reading the second
  // marker shape overwrites it.
  const TImageRect saved = RegionToRect();
  int x0[2] = {std::max(0, RegionX0), 0}, x1[2] = {std::min(width - 1, RegionX1), -1};
  int passes = 1;
  if (!BatchRunning && workSlot > 0 && SlotHasWindow[static_cast<std::size_t>(workSlot)] &&
      SlotMarks[static_cast<std::size_t>(workSlot)].Shape2Visible) {
    RegionFromMarkers(workSlot, 2, false);
    x0[1] = std::max(0, RegionX0);
    x1[1] = std::min(width - 1, RegionX1);
    SetRegionFromRect(saved);
    passes = 2;
  }
  std::array<bool, 4> worked{};
  for (int p = FirstWorkChannel(workSlot); p <= 3; NextWorkChannel(workSlot, p))
    worked[static_cast<std::size_t>(p)] = true;
  std::array<double, 4> noise{};
  const int planes = std::min(3, std::min(src.PlaneCount, work.PlaneCount));
  const std::size_t length = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  for (int pass = 0; pass < passes; ++pass) {
    for (int p = 1; p <= planes; ++p) {
      if (PlaneLength(srcSlot, p) < length || PlaneLength(workSlot, p) != PlaneLength(srcSlot, p))
        continue;
      if (!worked[static_cast<std::size_t>(p)]) {
        if (pass == 0)
          CopyPlane(srcSlot, p, workSlot, p);
        continue;
      }
      // The noise is measured in the first pass and reused in the second. The floor of 0.5 matters
      // for a noiseless plane: with a limit of 0 the strict comparisons in MeasureRows would
      // reject every sample.
      if (pass == 0)
        noise[static_cast<std::size_t>(p)] = std::max(0.5, 5.0 * EstimatePlaneNoise(srcSlot, p));
      const double n = noise[static_cast<std::size_t>(p)];
      const float *s = src.Planes[static_cast<std::size_t>(p)].data();
      TRowSampler rs{s, width, x0[pass], x1[pass], phase};
      TLineState st;
      if (!MeasureRows(rs, height, relative, q, n, st, keepGoing))
        return false;
      float *w = SlotImage[static_cast<std::size_t>(workSlot)].Planes[static_cast<std::size_t>(p)].data();
      if (!ForLineBands(keepGoing, 0, height - 1, [&](int first, int end) {
            for (int y = first; y < end; ++y) {
              const float r = st.RowValue[static_cast<std::size_t>(y)];
              const std::size_t k = Index(0, y, width);
              // A row without a usable estimate is copied unchanged in the first pass; in the
              // second it keeps the result of the first.
              if (!IsValid(r)) {
                if (pass == 0)
                  std::copy(s + k, s + k + static_cast<std::size_t>(width), w + k);
                continue;
              }
              // In absolute mode a row of 97 under a mean of 100 is raised by 3. In relative mode
              // the accumulated offset is subtracted.
              const double shift = relative ? -st.Offset[static_cast<std::size_t>(y)] : st.Mean - r;
              for (std::size_t i = k; i < k + static_cast<std::size_t>(width); ++i) {
                if (!IsValid(s[i]))
                  continue;
                const double c = s[i] + shift;
                // Both passes correct the source, and the second averages its result with the
                // first. A source value of 100 with shifts of 4 and 2 becomes 104, then (102 +
                // 104) / 2 = 103, which balances the two measured column ranges.
                w[i] = pass == 0 ? static_cast<float>(c) : static_cast<float>((c + w[i]) * 0.5);
              }
            }
          }))
        return false;
    }
  }
  return true;
}

void PreviewEqualizeLines(TFilterContext &ctx) {
  EqualizeLines(ctx.SourceSlot, ctx.WorkSlot, ctx.RadioIndex() == 1, ctx.Value(1), PumpOf(ctx));
}

// ---- Function 18: Farbhöfe verringern ----

void PreviewHaloReduction(TFilterContext &ctx) {
  TImageRect r;
  if (!ThreeColourPlanes(ctx) || !ClampedRegion(ctx, r))
    return;
  const FIT &src = SlotImage[static_cast<std::size_t>(ctx.SourceSlot)];
  const double gain = ctx.Value(1);
  // The second setting is a percentage of the value range of the source. The added 0.1 keeps the
  // range above zero in a flat image.
  const double offset = ctx.Value(2) * (static_cast<double>(src.MaxValue) - src.MinValue + 0.1) * 0.01;
  const int item = std::clamp(ctx.RadioIndex(), 0, 5);
  // Halo planes and the planes they are limited by (0-based): red, green, blue limited by
  // the larger of the other two; yellow, magenta, cyan (two planes) by the third.
  struct Rule {
    // Halo entries beyond HaloCount are not read. A rule with a single limiting plane names it
    // twice, so that the maximum of the two is that plane itself.
    int Halo[2];
    int HaloCount;
    int Ref[2];
  };
  static constexpr Rule Rules[6] = {{{0, 0}, 1, {1, 2}}, {{1, 0}, 1, {0, 2}}, {{2, 0}, 1, {1, 0}},
                                    {{0, 1}, 2, {2, 2}}, {{0, 2}, 2, {1, 1}}, {{2, 1}, 2, {0, 0}}};
  const Rule &rule = Rules[item];
  ForColourPixels(PumpOf(ctx), ctx.SourceSlot, ctx.WorkSlot, r,
                  [&](std::size_t k, const float *const *s, float *const *w) {
                    // The source is copied first, so pixels that leave early or lie under the
                    // limit show the source and no remnant of an earlier setting.
                    for (int p = 0; p < 3; ++p)
                      w[p][k] = s[p][k];
                    bool halosValid = true;
                    for (int i = 0; i < rule.HaloCount; ++i)
                      halosValid = halosValid && IsValid(s[rule.Halo[i]][k]);
                    if (!halosValid)
                      return;
                    float m = std::max(s[rule.Ref[0]][k], s[rule.Ref[1]][k]);
                    if (!IsValid(m))
                      return;
                    // For red with a gain of 1 and an offset of 50, a pixel of 900, 600, 400 gets
                    // the limit 600 + 50 = 650 and its red drops to 650. Values are only ever
                    // lowered.
                    m = static_cast<float>(m * gain + offset);
                    for (int i = 0; i < rule.HaloCount; ++i)
                      if (s[rule.Halo[i]][k] > m)
                        w[rule.Halo[i]][k] = m;
                  });
}

// ---- Function 19: CIELAB Helligkeit + Kontrast ----

void AdjustCielabPixel(const TCielabParams &pr, double rgb[3]) {
  double range = pr.White - pr.Black;
  if (range < 1.0)
    range = 1.0;
  // Squared values stand for linear light, so the white level is squared too. The range is at
  // least 1, which keeps the divisions by t and range defined.
  const double t = range * range, lo = pr.Black;
  double r = (rgb[0] - lo) * 1.05211106084359, g = rgb[1] - lo, b = (rgb[2] - lo) * 0.91841701643048;
  // Negative values must go to 0 before squaring: squared, they would turn bright.
  r = r < 0.0 ? 0.0 : r * r;
  g = g < 0.0 ? 0.0 : g * g;
  b = b < 0.0 ? 0.0 : b * b;
  const double X = 0.412453 * r + 0.35758 * g + 0.180423 * b;
  const double Y = 0.212671 * r + 0.71516 * g + 0.072169 * b;
  const double Z = 0.019334 * r + 0.119193 * g + 0.950227 * b;
  const double yn = Y / t;
  double L, a, bb;
  constexpr double Third = 0.3333333333333;
  // This is the usual CIELAB split into a cube root and a straight part for dark pixels, chosen by
  // Y alone for all three components. Both formulas give L of about 8 at the threshold, so
  // brightness has no visible step there.
  if (yn > 0.008856) {
    const double fy = std::pow(yn, Third);
    L = 116.0 * fy - 16.0;
    a = std::pow(X / t, Third) - fy;
    bb = fy - std::pow(Z / t, Third);
  } else {
    L = 903.3 * yn;
    a = (X / t - yn) * 7.787;
    bb = (yn - Z / t) * 7.787;
  }
  // Contrast turns about L = 50: an L of 70 with contrast 1.2 and brightness 5 becomes 20 * 1.2 +
  // 50 + 5 = 79. Only the lower end is limited.
  double L2 = (L - 50.0) * pr.Contrast + 50.0 + pr.Brightness;
  if (L2 < 0.0)
    L2 = 0.0;
  const double fy = (L2 + 16.0) / 116.0;
  // a and bb are kept as plain differences to fy, without the customary factors of 500 and 200. A
  // saturation of 0 therefore makes fx, fy and fz equal.
  const double fx = a * pr.Saturation + fy;
  const double fz = fy - bb * pr.Saturation;
  const auto back = [t](double f, double own) {
    if (f > 0.206893)
      return f * f * f * t;
    // On the straight part a component that was 0 stays 0, whatever the brightness setting adds.
    return own > 0.0 ? (f - 0.137931) * t / 7.787 : own;
  };
  const double X2 = back(fx, X), Y2 = back(fy, Y), Z2 = back(fz, Z);
  const double out[3] = {(3.240479 * X2 - 1.53715 * Y2 - 0.498535 * Z2) * 0.95047,
                         -0.969256 * X2 + 1.875992 * Y2 + 0.041556 * Z2,
                         (0.055648 * X2 - 0.204043 * Y2 + 1.057311 * Z2) * 1.08883};
  // The root undoes the squaring. A negative result, from a colour outside the RGB range, has no
  // root and goes linearly below the black point instead of becoming NaN.
  for (int p = 0; p < 3; ++p)
    rgb[p] = out[p] > 0.0 ? lo + std::sqrt(out[p]) : lo + out[p] / range;
}

bool AdjustCIELAB(int srcSlot, int workSlot, const TImageRect &rect, const TCielabParams &params,
                  const std::function<bool()> &keepGoing) {
  if (!IsUsedSlot(srcSlot) || !IsUsedSlot(workSlot))
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &work = SlotImage[static_cast<std::size_t>(workSlot)];
  const std::size_t length = static_cast<std::size_t>(src.Width) * static_cast<std::size_t>(src.Height);
  if (!src.IsColor || src.PlaneCount < 3 || work.PlaneCount < 3 || work.Width != src.Width || work.Height != src.Height)
    return false;
  for (int p = 1; p <= 3; ++p)
    if (PlaneLength(srcSlot, p) < length || PlaneLength(workSlot, p) < length)
      return false;
  const int left = std::max(rect.Left, 0), right = std::min(rect.Right, src.Width - 1);
  const int top = std::max(rect.Top, 0), bottom = std::min(rect.Bottom, src.Height - 1);
  // A rectangle entirely outside the image is a success with nothing to do; false is left for
  // unsuitable images and for a stop.
  if (left > right || top > bottom)
    return true;
  return ForColourPixels(keepGoing, srcSlot, workSlot, {left, top, right, bottom},
                         [&params](std::size_t k, const float *const *s, float *const *w) {
                           if (!IsValid(s[0][k]))
                             return;
                           // The pixel is read completely before any plane is written, because
                           // each output depends on all three inputs.
                           double rgb[3] = {s[0][k], s[1][k], s[2][k]};
                           AdjustCielabPixel(params, rgb);
                           for (int p = 0; p < 3; ++p)
                             w[p][k] = static_cast<float>(rgb[p]);
                         });
}

void PreviewCielab(TFilterContext &ctx) {
  TCielabParams params;
  // Saturation arrives as a percentage, while contrast is used as a plain factor and brightness as
  // an amount added to L.
  params.Saturation = static_cast<double>(ctx.Value(3)) * 0.01;
  params.Contrast = ctx.Value(2);
  params.Brightness = ctx.Value(1);
  params.White = DisplayWhitePoint(ctx.SourceSlot);
  params.Black = DisplayBlackPoint(ctx.SourceSlot);
  AdjustCIELAB(ctx.SourceSlot, ctx.WorkSlot, ctx.Region, params, PumpOf(ctx));
}

// ---- Registration ----

void InstallGaussAndLiveFilters() {
  // The numbers match the function headings above. Each entry fills one of the two members: the
  // preview functions the first, the two Gauss computations the second.
  RegisterFilterBody(1, {PreviewUnsmear, nullptr});
  RegisterFilterBody(2, {PreviewFlattenGradient, nullptr});
  RegisterFilterBody(3, {nullptr, ComputeGaussSharpen});
  RegisterFilterBody(5, {nullptr, ComputeGaussSmooth});
  RegisterFilterBody(7, {PreviewSaturation, nullptr});
  RegisterFilterBody(13, {PreviewDeinterlace, nullptr});
  RegisterFilterBody(15, {PreviewEqualizeLines, nullptr});
  RegisterFilterBody(18, {PreviewHaloReduction, nullptr});
  RegisterFilterBody(19, {PreviewCielab, nullptr});
}

} // namespace quenlith
