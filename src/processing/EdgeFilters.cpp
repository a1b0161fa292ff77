/*
 * Builds edge maps and applies two neighbourhood filters to the planes of an image slot. The entry
 * functions check the slot, choose the plain or vector row kernel once and spread rows, bands or
 * column strips over the cores. Every kernel needs the old values of its neighbours, so the
 * in-place filters read from copies: whole planes for the edge maps, a ring of five rows for the 5
 * x 5 filter, single lines or strips for the low pass. No-data pixels stay no-data throughout; the
 * filters leave them out of their weighted means, while the edge maps write 0 to a valid pixel
 * beside one. EdgeMapCommand wraps an edge map into a complete command on a new image.
 */
#include "processing/EdgeFilters.h"

#include "core/Cpu.h"
#include "core/Histogram.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "processing/EdgeFilterKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace quenlith {

// ---- Plain row kernels ----

void SobelRowPlain(const float *r0, const float *r1, const float *r2, float *out, int x0, int x1) {
  for (int x = x0; x < x1; ++x) {
    // The centre is tested too, although the gradient below does not use its value.
    const bool valid = IsValid(r0[x - 1]) && IsValid(r0[x]) && IsValid(r0[x + 1]) && IsValid(r1[x - 1]) &&
                       IsValid(r1[x]) && IsValid(r1[x + 1]) && IsValid(r2[x - 1]) && IsValid(r2[x]) &&
                       IsValid(r2[x + 1]);
    if (!valid) {
      // The test looks at out, not at the source, so no-data already in the result survives.
      if (IsValid(out[x]))
        out[x] = 0.0f;
      continue;
    }
    // Column sums first (smoothing 1-2-1 and difference top - bottom), then across.
    const float sl = (r0[x - 1] + r2[x - 1]) + 2.0f * r1[x - 1];
    const float sr = (r0[x + 1] + r2[x + 1]) + 2.0f * r1[x + 1];
    const float dl = r0[x - 1] - r2[x - 1], dc = r0[x] - r2[x], dr = r0[x + 1] - r2[x + 1];
    // For a vertical step with 0 on the left and 10 on the right, sl = 0 and sr = 40, so gx = -40,
    // gy = 0 and the magnitude is 40.
    const float gx = sl - sr;
    const float gy = (dl + dr) + 2.0f * dc;
    out[x] = std::sqrt(gx * gx + gy * gy);
  }
}

// Reads up to index n in both rows, so n may be at most the width minus 1.
void CrossRowPlain(const float *r0, const float *r1, float *out, int n) {
  for (int x = 0; x < n; ++x) {
    const float a = r0[x], b = r0[x + 1], c = r1[x], d = r1[x + 1];
    if (!(IsValid(a) && IsValid(b) && IsValid(c) && IsValid(d))) {
      if (IsValid(out[x]))
        out[x] = 0.0f;
      continue;
    }
    // With a = 5, b = 1, c = 4 and d = 1 the differences are 4 and -3, and the result is 5.
    const float p = a - d, q = b - c;
    out[x] = std::sqrt(p * p + q * q);
  }
}

namespace {

// Adds v to sum and counts it when valid; an invalid tap adds +0 (the vector twin's mask).
inline void Tap(float v, float &sum, int &count) {
  const bool valid = IsValid(v);
  sum += valid ? v : 0.0f;
  count += valid ? 1 : 0;
}

} // namespace

// Weighted mean of the centre, with weight 1, and twenty neighbours in four groups of equal
// distance: the direct ones, the diagonal ones, those two steps away in a straight line, and the
// eight at two steps by one. The four corners of the 5 x 5 block are not read. Dividing by the
// weights of the valid taps alone keeps a flat area flat, also next to no-data.
void CFilterRowPlain(const float *const rows[5], float *out, int x0, int x1, const TCFilterWeights &c) {
  const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3], *r4 = rows[4];
  for (int x = x0; x < x1; ++x) {
    const float v = r2[x];
    if (!IsValid(v))
      continue;
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int n0 = 0, n1 = 0, n2 = 0, n3 = 0;
    Tap(r2[x - 1], s0, n0), Tap(r2[x + 1], s0, n0), Tap(r1[x], s0, n0), Tap(r3[x], s0, n0);
    Tap(r1[x - 1], s1, n1), Tap(r1[x + 1], s1, n1), Tap(r3[x - 1], s1, n1), Tap(r3[x + 1], s1, n1);
    Tap(r2[x - 2], s2, n2), Tap(r2[x + 2], s2, n2), Tap(r0[x], s2, n2), Tap(r4[x], s2, n2);
    Tap(r0[x - 1], s3, n3), Tap(r0[x + 1], s3, n3), Tap(r4[x - 1], s3, n3), Tap(r4[x + 1], s3, n3);
    Tap(r1[x - 2], s3, n3), Tap(r1[x + 2], s3, n3), Tap(r3[x - 2], s3, n3), Tap(r3[x + 2], s3, n3);
    float swv = v + c.C0 * s0;
    swv = swv + c.C1 * s1;
    swv = swv + c.C2 * s2;
    swv = swv + c.C3 * s3;
    float sw = 1.0f + c.C0 * static_cast<float>(n0);
    sw = sw + c.C1 * static_cast<float>(n1);
    sw = sw + c.C2 * static_cast<float>(n2);
    sw = sw + c.C3 * static_cast<float>(n3);
    // Negative weights can bring the sum to zero or below, and the pixel then keeps its value.
    // With C0 = -0.25, the others 0 and four valid direct neighbours the sum is 1 - 1 = 0.
    if (sw > 0.0f)
      out[x] = swv / sw;
  }
}

// Weights 0.5, 0.25, 0 and 0 give 1 + 2 + 1 = 4. The steps must stay in this order, since another
// one could round differently from the masked kernels.
float CFilterFullWeight(const TCFilterWeights &c) {
  // The masked kernels' sum with every count full, in their order.
  float sw = 1.0f + c.C0 * 4.0f;
  sw = sw + c.C1 * 4.0f;
  sw = sw + c.C2 * 4.0f;
  sw = sw + c.C3 * 8.0f;
  return sw;
}

void CFilterFullRowPlain(const float *const rows[5], float *out, int x0, int x1, const TCFilterWeights &c) {
  const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3], *r4 = rows[4];
  const float sw = CFilterFullWeight(c);
  // The sum is the same for the whole row, so one test replaces the masked kernel's test per pixel
  // and the row stays as it is.
  if (!(sw > 0.0f))
    return;
  for (int x = x0; x < x1; ++x) {
    // Each group starts from +0 like the masked sums, so a -0 tap ends the same way.
    const float s0 = 0.0f + r2[x - 1] + r2[x + 1] + r1[x] + r3[x];
    const float s1 = 0.0f + r1[x - 1] + r1[x + 1] + r3[x - 1] + r3[x + 1];
    const float s2 = 0.0f + r2[x - 2] + r2[x + 2] + r0[x] + r4[x];
    const float s3 =
        0.0f + r0[x - 1] + r0[x + 1] + r4[x - 1] + r4[x + 1] + r1[x - 2] + r1[x + 2] + r3[x - 2] + r3[x + 2];
    float swv = r2[x] + c.C0 * s0;
    swv = swv + c.C1 * s1;
    swv = swv + c.C2 * s2;
    swv = swv + c.C3 * s3;
    out[x] = swv / sw;
  }
}

// Weighted mean over the valid samples around p; the caller's value is set only when the function
// returns true.
bool LowPassPoint(const float *line, std::ptrdiff_t step, int p, int length, const TLowPassTaps &t, float &value) {
  const float centre = line[p * step];
  if (!IsValid(centre))
    return false;
  // Cuts the window at the ends of the line: p = 1 with N = 3 and length 10 gives taps -1 to 3.
  const int lo = -std::min(p, t.N), hi = std::min(t.N, length - 1 - p);
  float sw = 0.0f, swv = 0.0f;
  for (int g = lo; g <= hi; ++g) {
    const float v = line[(p + g) * step];
    const float w = t.Weights[static_cast<std::size_t>(g + t.N)];
    const bool valid = IsValid(v);
    // An invalid tap is missing from both sums, so the mean is taken over the remaining weights.
    sw += valid ? w : 0.0f;
    swv += w * (valid ? v : 0.0f);
  }
  if (!(sw > 0.0f))
    return false;
  value = swv / sw;
  return true;
}

// The line and out must be separate memory, because later samples still need the old values of
// earlier ones.
void LowPassLinePlain(const float *line, float *out, int length, int p0, int p1, const TLowPassTaps &t, bool allValid) {
  const int n = t.N;
  for (int p = p0; p < p1; ++p) {
    // Only positions whose whole window lies inside the line qualify: with N = 3 and length 100
    // these are 3 to 96. The others go through LowPassPoint, which cuts the window.
    if (allValid && p >= n && p <= length - 1 - n) {
      // Every tap valid: the weight sum is the whole window's.
      float swv = 0.0f;
      for (int g = -n; g <= n; ++g)
        swv += t.Weights[static_cast<std::size_t>(g + n)] * line[p + g];
      if (t.Total > 0.0f)
        out[p] = swv / t.Total;
      continue;
    }
    float v;
    if (LowPassPoint(line, 1, p, length, t, v))
      out[p] = v;
  }
}

// Does for one row of a strip what the line kernel does along a line, with the taps running down
// the columns. There is no cutting at the ends, so the caller handles the first and last N rows
// itself.
void LowPassStripRowPlain(const float *buf, std::ptrdiff_t stride, int y, int cols, float *out, const TLowPassTaps &t,
                          bool allValid) {
  const int n = t.N;
  for (int x = 0; x < cols; ++x) {
    // The flag covers the whole strip; a single no-data value in it sends all its columns to the
    // masked sums below.
    if (allValid) {
      float swv = 0.0f;
      for (int g = -n; g <= n; ++g)
        swv += t.Weights[static_cast<std::size_t>(g + n)] * buf[(y + g) * stride + x];
      if (t.Total > 0.0f)
        out[x] = swv / t.Total;
      continue;
    }
    const float *line = buf + x;
    const float centre = line[y * stride];
    if (!IsValid(centre))
      continue;
    float sw = 0.0f, swv = 0.0f;
    for (int g = -n; g <= n; ++g) {
      const float v = line[(y + g) * stride];
      const float w = t.Weights[static_cast<std::size_t>(g + n)];
      const bool valid = IsValid(v);
      sw += valid ? w : 0.0f;
      swv += w * (valid ? v : 0.0f);
    }
    if (sw > 0.0f)
      out[x] = swv / sw;
  }
}

// ---- Entries ----

namespace {

bool UseVectors() {
  return UseSSE2 && !PlainPathsForced();
}

// A plane vector may be shorter than the image size says; such planes are skipped or refused
// rather than read past their end.
bool PlaneFits(const FIT &f, int p) {
  return f.Planes[static_cast<std::size_t>(p)].size() >= static_cast<std::size_t>(f.Width) * f.Height;
}

// Source and result of an edge map: same size, enough planes, every plane filled. When
// both are one slot the source is read from a copy.
bool EdgeShapes(int srcSlot, int dstSlot) {
  if (!IsUsedSlot(srcSlot) || !IsUsedSlot(dstSlot))
    return false;
  const FIT &s = SlotImage[static_cast<std::size_t>(srcSlot)];
  const FIT &d = SlotImage[static_cast<std::size_t>(dstSlot)];
  // The result may have more planes than the source; the extra ones are not touched.
  if (s.Width <= 0 || s.Height <= 0 || s.Width != d.Width || s.Height != d.Height || s.PlaneCount > d.PlaneCount)
    return false;
  for (int p = 1; p <= s.PlaneCount; ++p)
    if (!PlaneFits(s, p) || !PlaneFits(d, p))
      return false;
  return true;
}

// True for an empty range.
bool AllValid(const float *v, std::size_t n) {
  bool all = true;
  for (std::size_t i = 0; i < n; ++i)
    all &= IsValid(v[i]);
  return all;
}

// For border pixels without a full neighbourhood: valid ones become 0, no-data stays.
void ClearValidRow(float *row, int n) {
  for (int x = 0; x < n; ++x)
    if (IsValid(row[x]))
      row[x] = 0.0f;
}

// Calls rowFn(in, out, w, h, y) for every row of every source plane; rowFn deals with the borders
// itself.
template <class RowFn> void EdgeMap(int srcSlot, int dstSlot, RowFn rowFn) {
  if (!EdgeShapes(srcSlot, dstSlot))
    return;
  const FIT &s = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &d = SlotImage[static_cast<std::size_t>(dstSlot)];
  const int w = s.Width, h = s.Height;
  for (int p = 1; p <= s.PlaneCount; ++p) {
    Plane copy;
    const float *in = s.Planes[static_cast<std::size_t>(p)].data();
    // In place, rows already written would otherwise feed their neighbours, with results depending
    // on how the threads run. The copy is declared outside this block because the row functions
    // read it through in.
    if (srcSlot == dstSlot) {
      copy = s.Planes[static_cast<std::size_t>(p)];
      in = copy.data();
    }
    float *out = d.Planes[static_cast<std::size_t>(p)].data();
    ParallelRows(
        0, h,
        [&](int first, int end) {
          for (int y = first; y < end; ++y)
            rowFn(in, out, w, h, y);
        },
        16);
  }
}

} // namespace

void SobelEdges(int srcSlot, int dstSlot) {
  const bool sse = UseVectors();
  EdgeMap(srcSlot, dstSlot, [sse](const float *in, float *out, int w, int h, int y) {
    float *o = out + static_cast<std::size_t>(y) * w;
    // These rows lack a neighbour above or below, or the image is too narrow for an inner column.
    // Images of one or two rows consist of such rows only.
    if (y == 0 || y == h - 1 || w < 3) {
      ClearValidRow(o, w);
      return;
    }
    const float *r1 = in + static_cast<std::size_t>(y) * w;
    (sse ? SobelRowSse : SobelRowPlain)(r1 - w, r1, r1 + w, o, 1, w - 1);
    // The kernel covers columns 1 to w - 2, which leaves the first and the last one.
    ClearValidRow(o, 1);
    ClearValidRow(o + w - 1, 1);
  });
}

void CrossEdges(int srcSlot, int dstSlot) {
  const bool sse = UseVectors();
  EdgeMap(srcSlot, dstSlot, [sse](const float *in, float *out, int w, int h, int y) {
    float *o = out + static_cast<std::size_t>(y) * w;
    // The last row has none below it to pair with, and likewise the last column further down has
    // no right neighbour.
    if (y == h - 1) {
      ClearValidRow(o, w);
      return;
    }
    const float *r0 = in + static_cast<std::size_t>(y) * w;
    (sse ? CrossRowSse : CrossRowPlain)(r0, r0 + w, o, w - 1);
    ClearValidRow(o + w - 1, 1);
  });
}

// Filters every complete plane in place. The two outermost rows and columns on each side keep
// their values, and an image with fewer than 5 rows or columns is left unchanged.
void ApplyCFilter(int slot, double c0, double c1, double c2, double c3) {
  if (!IsUsedSlot(slot))
    return;
  FIT &f = SlotImage[static_cast<std::size_t>(slot)];
  const int w = f.Width, h = f.Height;
  if (h < 5 || w < 5)
    return;
  const TCFilterWeights c{static_cast<float>(c0), static_cast<float>(c1), static_cast<float>(c2),
                          static_cast<float>(c3)};
  const auto rowFn = UseVectors() ? CFilterRowSse : CFilterRowPlain;
  const auto fullFn = UseVectors() ? CFilterFullRowSse : CFilterFullRowPlain;
  const std::size_t rowBytes = static_cast<std::size_t>(w) * sizeof(float);
  // Rows 2..h-3 are filtered in bands. A band reads two rows above and below itself that
  // a neighbouring band writes: those four rows per band are copied before any band runs.
  const TRowBands bands = SplitRows(2, h - 2, 8);
  std::vector<float> halo(static_cast<std::size_t>(bands.Count) * 4 * w);
  for (int p = 1; p <= f.PlaneCount; ++p) {
    if (!PlaneFits(f, p))
      continue;
    float *plane = f.Planes[static_cast<std::size_t>(p)].data();
    auto rowOf = [&](int y) { return plane + static_cast<std::size_t>(y) * w; };
    for (int b = 0; b < bands.Count; ++b) {
      float *hb = halo.data() + static_cast<std::size_t>(b) * 4 * w;
      const int first = bands.BandBegin(b), end = bands.BandEnd(b);
      // Bands lie within 2 to h - 3, so even the outermost of these rows is inside the image.
      const int rows[4] = {first - 2, first - 1, end, end + 1};
      for (int i = 0; i < 4; ++i)
        std::memcpy(hb + static_cast<std::size_t>(i) * w, rowOf(rows[i]), rowBytes);
    }
    ParallelRows(
        2, h - 2,
        [&](int first, int end) {
          // Turns the first row back into the band number to find its saved rows: with Begin 2 and
          // Height 10, first = 12 is band 1.
          const int band = (first - bands.Begin) / bands.Height;
          const float *hb = halo.data() + static_cast<std::size_t>(band) * 4 * w;
          // Ring of the unfiltered rows y - 2 .. y + 2 of this band (index y mod 5).
          std::vector<float> ring(static_cast<std::size_t>(5) * w);
          bool rowValid[5] = {};
          auto slot = [&](int y) { return ring.data() + static_cast<std::size_t>(y % 5) * w; };
          auto load = [&](int y) {
            // Saved rows 0 and 1 lie above the band, 2 and 3 below it. For a band from 12 to 21,
            // row 11 is saved row 1 and row 22 is saved row 2. Reading these from the plane could
            // give values another band has already filtered.
            const float *src = y < first  ? hb + static_cast<std::size_t>(y - first + 2) * w
                               : y >= end ? hb + static_cast<std::size_t>(y - end + 2) * w
                                          : rowOf(y);
            std::memcpy(slot(y), src, rowBytes);
            rowValid[y % 5] = AllValid(slot(y), static_cast<std::size_t>(w));
          };
          // Loads the first four rows of the ring; the loop adds the fifth.
          for (int y = first - 2; y < first + 2; ++y)
            load(y);
          for (int y = first; y < end; ++y) {
            // Takes the place of row y - 3, which is no longer needed. Row y itself was copied
            // before this step, so writing it to the plane below loses nothing.
            load(y + 2);
            const float *rows[5] = {slot(y - 2), slot(y - 1), slot(y), slot(y + 1), slot(y + 2)};
            // The ring turns with y, so the flags are not in row order; that does not matter as
            // all five must be set.
            const bool full = rowValid[0] && rowValid[1] && rowValid[2] && rowValid[3] && rowValid[4];
            (full ? fullFn : rowFn)(rows, rowOf(y), 2, w - 2, c);
          }
        },
        8);
  }
}

// Filters in one direction only; smoothing both ways takes one call with horizontal true and one
// with false.
void LowPass2Pass(int slot, bool horizontal, double shift, double steepness, double cutoff) {
  if (!IsUsedSlot(slot))
    return;
  FIT &f = SlotImage[static_cast<std::size_t>(slot)];
  const int w = f.Width, h = f.Height;
  if (w <= 0 || h <= 0)
    return;
  const double q = steepness / cutoff;
  // A cutoff of 0 makes q infinite or NaN and ends here, as does a steepness of 0, which would
  // divide by zero in the weights.
  if (!std::isfinite(q) || q == 0.0 || !std::isfinite(shift) || !std::isfinite(cutoff))
    return;
  // Half the window in samples, at most 15: q = 4.7 gives 5, so 11 taps, and q = 40 gives 15. A q
  // of -2 or less makes it negative and nothing is done.
  const double halfWidth = std::min(std::trunc(q) + 1.0, 15.0);
  if (halfWidth < 0.0)
    return;
  TLowPassTaps taps;
  taps.N = static_cast<int>(halfWidth);
  taps.Weights.resize(static_cast<std::size_t>(2 * taps.N + 1));
  for (int g = -taps.N; g <= taps.N; ++g) {
    const double t = std::numbers::pi * cutoff * (g + shift);
    // A sinc multiplied by a second sinc stretched by q; at t = 0 the limit 1 replaces 0 / 0. With
    // cutoff 0.5, steepness 1 and no shift, q is 2 and the tap at g = 1 has t = pi / 2, giving
    // about 0.637 * 0.900 = 0.573.
    const double wt = t == 0.0 ? 1.0 : (std::sin(t) / t) * (std::sin(t / q) / (t / q));
    taps.Weights[static_cast<std::size_t>(g + taps.N)] = static_cast<float>(wt);
  }
  // The weights are not scaled to a sum of 1; the kernels divide by this total or by the sum of
  // the valid taps.
  for (float wt : taps.Weights)
    taps.Total += wt;
  const bool sse = UseVectors();
  const int n = taps.N;
  for (int p = 1; p <= f.PlaneCount; ++p) {
    if (!PlaneFits(f, p))
      continue;
    float *plane = f.Planes[static_cast<std::size_t>(p)].data();
    if (horizontal) {
      ParallelRows(
          0, h,
          [&](int first, int end) {
            // One buffer for each range of rows, so threads do not share it.
            std::vector<float> line(static_cast<std::size_t>(w));
            for (int y = first; y < end; ++y) {
              float *row = plane + static_cast<std::size_t>(y) * w;
              std::memcpy(line.data(), row, static_cast<std::size_t>(w) * sizeof(float));
              const bool allValid = AllValid(line.data(), line.size());
              (sse ? LowPassLineSse : LowPassLinePlain)(line.data(), row, w, 0, w, taps, allValid);
            }
          },
          16);
      continue;
    }
    // Columns in strips of StripWidth: each strip is copied (its old values), then every
    // output row of the strip is computed from the copy.
    constexpr int StripWidth = 64;
    // Rounded up: a width of 130 makes 3 strips, the last with 2 columns.
    const int strips = (w + StripWidth - 1) / StripWidth;
    ParallelRows(
        0, strips,
        [&](int first, int end) {
          // Rows are StripWidth apart in the buffer even in a narrower last strip, so the kernels
          // get StripWidth as stride and cols as the count.
          std::vector<float> buf(static_cast<std::size_t>(h) * StripWidth);
          for (int s = first; s < end; ++s) {
            const int x0 = s * StripWidth, cols = std::min(StripWidth, w - x0);
            bool allValid = true;
            for (int y = 0; y < h; ++y) {
              const float *src = plane + static_cast<std::size_t>(y) * w + x0;
              std::memcpy(buf.data() + static_cast<std::size_t>(y) * StripWidth, src, cols * sizeof(float));
              allValid = allValid && AllValid(src, static_cast<std::size_t>(cols));
            }
            for (int y = 0; y < h; ++y) {
              float *out = plane + static_cast<std::size_t>(y) * w + x0;
              // Here the window reaches past the top or bottom, which the strip kernels do not
              // allow. With fewer than 2 * n + 1 rows every row takes this path.
              if (y < n || y > h - 1 - n) {
                for (int x = 0; x < cols; ++x) {
                  float v;
                  if (LowPassPoint(buf.data() + x, StripWidth, y, h, taps, v))
                    out[x] = v;
                }
                continue;
              }
              (sse ? LowPassStripRowSse : LowPassStripRowPlain)(buf.data(), StripWidth, y, cols, out, taps, allValid);
            }
          }
        },
        1);
  }
}

// Makes the map on a copy of the active image, so the original stays as it is. Any kind other than
// Sobel gives the cross map.
bool EdgeMapCommand(TEdgeMap kind) {
  if (!DuplicateActiveImage()) {
    // A copy may have been begun before the failure; it is freed here so that no slot stays
    // occupied.
    if (ResultSlot > 0 && IsUsedSlot(ResultSlot))
      FreeSlot(ResultSlot);
    SourceSlot = ResultSlot = -1;
    return false;
  }
  const int result = ResultSlot;
  (kind == TEdgeMap::Sobel ? SobelEdges : CrossEdges)(SourceSlot, result);
  ComputeHistogram(result, true, true);
  AutoLevels(result, false);
  ShowImageWindow(result);
  // The new image stays in its slot; only the working pair of numbers is cleared.
  SourceSlot = ResultSlot = -1;
  return true;
}

} // namespace quenlith
