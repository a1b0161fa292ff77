/*
 * Doubles the width and height of an image from one slot into another. The plain method copies
 * source pixels to the even positions and fills the gaps with means, where a class per 2 x 2 cell,
 * found on a grey plane, picks the diagonal to average along. The finer method runs the plain one
 * first and then overwrites the inner gaps with similarity-weighted means: cell centres first,
 * then edge midpoints, which read those centres. Its borders therefore keep the plain result. New
 * planes are built in local buffers and swapped into the target slot at the end, so a stop request
 * leaves the target as it was.
 */
#include "processing/Enlarge2x.h"

#include "core/Geometry.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "measure/ColorConversion.h"
#include "processing/Borders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace quenlith {

namespace {

// Values of -1e9 and below, and NaN, count as no data.
inline bool Valid(float v) {
  return v > -1e9f;
}

// Mean of two neighbours; a lone valid one stands for both.
inline float Mid(float a, float b) {
  if (Valid(a) && Valid(b))
    return (a + b) * 0.5f;
  // If neither is valid, b is returned, so the no-data state carries over.
  return Valid(a) ? a : b;
}

// Divides by the number of valid values: 2, 4, 6 and one gap give 4. Four gaps give NoData, which
// also avoids dividing by 0.
inline float MeanOfValid(float a, float b, float c, float d) {
  float sum = 0.0f;
  int n = 0;
  for (float v : {a, b, c, d})
    if (Valid(v)) {
      sum += v;
      ++n;
    }
  return n > 0 ? sum / static_cast<float>(n) : NoData;
}

} // namespace

// Class 2 means that the top-left to bottom-right difference is clearly the larger, so the cell is
// averaged along the other diagonal; class 0 is the reverse, and class 1 means no clear direction.
// The grey plane must hold w * h values without row padding.
std::vector<std::uint8_t> TriangulationClasses(const float *grey, int w, int h, float t) {
  const std::size_t W = static_cast<std::size_t>(w);
  std::vector<std::uint8_t> cls(W * static_cast<std::size_t>(h), 1);
  // A single row or column has no 2 x 2 cell to look at.
  if (w < 2 || h < 2)
    return cls;
  std::vector<std::uint8_t> raw(cls.size(), 0);
  ParallelRows(0, h - 1, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const float *row = grey + static_cast<std::size_t>(y) * W;
      for (int x = 0; x + 1 < w; ++x) {
        const float a = std::fabs(row[x] - row[W + static_cast<std::size_t>(x) + 1]);
        const float b = std::fabs(row[x + 1] - row[W + static_cast<std::size_t>(x)]);
        // t is the margin by which one diagonal must win. With t = 3, differences of 10 and 2 give
        // class 2, while 4 and 2 give class 1.
        raw[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] = a > b + t ? 2 : (a < b - t ? 0 : 1);
      }
    }
  });
  cls = raw;
  // The vote reads raw and writes cls, so rows can run in parallel and the result does not depend
  // on their order. The bounds keep all eight neighbours on cells that were really classified,
  // away from the last row and column.
  ParallelRows(1, h - 2, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = 1; x < w - 2; ++x) {
        int count[3] = {0, 0, 0};
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            if (dx != 0 || dy != 0)
              ++count[raw[static_cast<std::size_t>(y + dy) * W + static_cast<std::size_t>(x + dx)]];
        std::uint8_t &c = cls[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)];
        // A direction needs a lead of at least four among the eight neighbours: five against one
        // wins, four against one does not. If class 1 does not have six votes either, the cell
        // keeps its own class.
        if (count[2] > count[0] + 3)
          c = 2;
        else if (count[0] > count[2] + 3)
          c = 0;
        else if (count[1] > 5)
          c = 1;
      }
  });
  for (int y = 0; y + 1 < h; ++y)
    cls[static_cast<std::size_t>(y) * W + W - 1] = cls[static_cast<std::size_t>(y) * W + W - 2];
  // In the last row the row below is replaced by the row itself, so class 0 averages a pixel with
  // its right neighbour.
  std::fill(cls.end() - static_cast<std::ptrdiff_t>(W), cls.end(), std::uint8_t{0});
  return cls;
}

// Returns false with the target's planes and size unchanged if the slots differ in shape, the
// result would be too large, the grey plane cannot be made or a stop is requested.
bool Enlarge2xTri(int srcSlot, int dstSlot) {
  AbortRequested = false;
  if (!SameShapeSlots(srcSlot, dstSlot))
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  const int w = src.Width, h = src.Height;
  // The long long factor keeps the doubling from overflowing int before the comparison.
  if (2LL * w > MaxImageSide || 2LL * h > MaxImageSide) {
    MessageDialog(std::string(ImageTooLargeText), DialogKind::Warning);
    return false;
  }

  // The grey analysis image stays a local buffer: no slot is taken for it.
  Plane greyCopy;
  const float *grey = src.Planes[1].data();
  float t = 0.0f;
  if (src.IsColor && src.PlaneCount == 3) {
    if (!GrayPlaneOf(srcSlot, false, greyCopy))
      return false;
    grey = greyCopy.data();
    // The margin for the diagonals is three times the noise, taken from plane 2 for a three-plane
    // colour image and from plane 1 otherwise.
    t = 3.0f * PlaneNoise(srcSlot, 2);
  } else {
    t = 3.0f * PlaneNoise(srcSlot, 1);
  }
  const std::vector<std::uint8_t> cls = TriangulationClasses(grey, w, h, t);
  // Swapping with an empty plane gives the grey buffer's memory back before the larger output
  // planes are reserved.
  Plane().swap(greyCopy);

  const std::size_t W = static_cast<std::size_t>(w), W2 = 2 * W;
  const std::size_t count = 4 * W * static_cast<std::size_t>(h);
  std::array<Plane, 4> out;
  // Planes are numbered from 1, so out[0] stays empty.
  for (int p = 1; p <= src.PlaneCount; ++p) {
    ReservePlane(out[static_cast<std::size_t>(p)], count);
    out[static_cast<std::size_t>(p)].resize(count);
  }

  const auto rows = [&](int y0, int y1) {
    for (int p = 1; p <= src.PlaneCount; ++p) {
      const float *s = src.Planes[static_cast<std::size_t>(p)].data();
      float *o = out[static_cast<std::size_t>(p)].data();
      for (int y = y0; y < y1; ++y) {
        const float *row = s + static_cast<std::size_t>(y) * W;
        const float *below = y + 1 < h ? row + W : row;
        const std::uint8_t *c = cls.data() + static_cast<std::size_t>(y) * W;
        float *o0 = o + static_cast<std::size_t>(2 * y) * W2;
        float *o1 = o0 + W2;
        for (int x = 0; x < w; ++x) {
          // At the right edge the pixel serves as its own neighbour, as the row does at the
          // bottom; the output thus reaches the full doubled size without reading outside.
          const int xr = x + 1 < w ? x + 1 : x;
          const float pv = row[x], r = row[xr], d = below[x], dr = below[xr];
          o0[2 * x] = pv;
          o0[2 * x + 1] = Mid(pv, r);
          o1[2 * x] = Mid(pv, d);
          o1[2 * x + 1] = c[x] == 2 ? Mid(r, d) : (c[x] == 0 ? Mid(pv, dr) : MeanOfValid(pv, r, d, dr));
        }
      }
    }
  };
  // Bands of rows on every core; between bands the messages are pumped so that Esc and
  // repainting stay possible.
  const int step = std::max(1, static_cast<int>(1048576 / (W * static_cast<std::size_t>(src.PlaneCount)) + 1));
  for (int y = 0; y < h; y += step) {
    ParallelRows(y, std::min(h, y + step), rows, std::max(1, 16384 / w));
    ProcessPendingEvents();
    if (AbortRequested)
      return false;
  }
  // The swap comes after the last stop check, so the target never holds a partly filled
  // enlargement.
  for (int p = 1; p <= src.PlaneCount; ++p)
    dst.Planes[static_cast<std::size_t>(p)].swap(out[static_cast<std::size_t>(p)]);
  dst.Width = 2 * w;
  dst.Height = 2 * h;
  return true;
}

namespace {

// Cell centres (2x + 1, 2y + 1) from the four corners, weighted by how well the same
// square at twice the spacing around nearby points matches them.
void NediCentres(const float *s, int w, int h, float f, float *o) {
  const std::size_t W = static_cast<std::size_t>(w), W2 = 2 * W;
  ParallelRows(4, h - 5, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = 4; x <= w - 6; ++x) {
        const float *r = s + static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x);
        const float u = r[0], v = r[1], wv = r[W], a = r[W + 1];
        double wu = 0, wvv = 0, ww = 0, wa = 0;
        for (int l = -3; l <= 3; ++l) {
          if (l == 0)
            continue;
          for (int m = -3; m <= 3; ++m) {
            if (m == 0)
              continue;
            const float *q = s + static_cast<std::size_t>(y + l) * W + static_cast<std::size_t>(x + m);
            const float s0 = q[-static_cast<std::ptrdiff_t>(W) - 1] - u,
                        s1 = q[-static_cast<std::ptrdiff_t>(W) + 1] - v;
            const float s2 = q[W - 1] - wv, s3 = q[W + 1] - a;
            // Nearby squares that resemble the cell weigh more, and f keeps the divisor above 0.
            // For l = m = -1, a perfect match and f = 0.01, omega is (1 / 3) / 0.01 = 33.3; times
            // the factor 3 it adds 100 to wu.
            const double omega =
                (1.0 / (l * l + m * m + 1)) / (static_cast<double>(s0) * s0 + static_cast<double>(s1) * s1 +
                                               static_cast<double>(s2) * s2 + static_cast<double>(s3) * s3 + f);
            // The signs of l and m pick the corner that gets the weight, so a good match up and to
            // the left favours the top-left pixel.
            if (l < 0 && m < 0)
              wu += (std::abs(l + m) + 1) * omega;
            else if (l < 0)
              wvv += (std::abs(l - m) + 1) * omega;
            else if (m < 0)
              ww += (std::abs(l - m) + 1) * omega;
            else
              wa += (std::abs(l + m) + 1) * omega;
          }
        }
        const double total = wu + wvv + ww + wa;
        if (total > 0)
          o[static_cast<std::size_t>(2 * y + 1) * W2 + static_cast<std::size_t>(2 * x + 1)] =
              static_cast<float>((wu * u + wvv * v + ww * wv + wa * a) / total);
      }
  });
}

// Edge midpoints (c + k odd) from their four direct neighbours, which are source pixels
// and cell centres only: the scan order does not matter and rows may run in parallel.
void NediMidpoints(int w, int h, float f, float *o) {
  const std::size_t W2 = 2 * static_cast<std::size_t>(w);
  const std::ptrdiff_t S = static_cast<std::ptrdiff_t>(W2);
  ParallelRows(8, 2 * h - 9, [&](int k0, int k1) {
    for (int k = k0; k < k1; ++k)
      for (int c = 8 + ((8 + k) % 2 == 0 ? 1 : 0); c <= 2 * w - 10; c += 2) {
        float *centre = o + static_cast<std::size_t>(k) * W2 + static_cast<std::size_t>(c);
        const float g = centre[-S], hh = centre[-1], ov = centre[1], t = centre[S];
        double wg = 0, wh = 0, wo = 0, wt = 0;
        for (int m = -3; m <= 3; ++m)
          for (int n = -3; n <= 3; ++n) {
            const int am = std::abs(m), an = std::abs(n);
            // Offsets on the diagonals, the centre included, belong to no single direction and are
            // left out.
            if (am == an)
              continue;
            // Even offsets keep the parity, so the four neighbours of q are never midpoints, which
            // other threads may be writing.
            const float *q = centre + 2 * m * S + 2 * n;
            const float d0 = q[-S] - g, d1 = q[-1] - hh, d2 = q[1] - ov, d3 = q[S] - t;
            const double omega =
                (1.0 / (m * m + n * n + 1)) / (static_cast<double>(d0) * d0 + static_cast<double>(d1) * d1 +
                                               static_cast<double>(d2) * d2 + static_cast<double>(d3) * d3 + f);
            if (am > an)
              (m < 0 ? wg : wt) += (an + 1) * omega;
            else
              (n < 0 ? wh : wo) += (am + 1) * omega;
          }
        const double total = wg + wh + wo + wt;
        if (total > 0)
          *centre = static_cast<float>((wg * g + wh * hh + wo * ov + wt * t) / total);
      }
  });
}

} // namespace

// The two slots must be different, because the source planes and size are read again after the
// plain enlargement has filled the target.
bool Enlarge2xNedi(int srcSlot, int dstSlot) {
  if (!Enlarge2xTri(srcSlot, dstSlot))
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  for (int p = 1; p <= src.PlaneCount; ++p) {
    const float noise = PlaneNoise(srcSlot, p);
    // Squared noise is on the same scale as the squared differences it is added to. The floor of
    // 0.01 keeps the weights finite in a noise-free plane, where an exact match would otherwise
    // divide by 0.
    const float f = std::max(noise * noise, 0.01f);
    float *o = dst.Planes[static_cast<std::size_t>(p)].data();
    NediCentres(src.Planes[static_cast<std::size_t>(p)].data(), src.Width, src.Height, f, o);
    NediMidpoints(src.Width, src.Height, f, o);
  }
  return true;
}

} // namespace quenlith
