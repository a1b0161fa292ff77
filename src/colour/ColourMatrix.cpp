/*
 * Runs a 3 x 3 matrix over the planes of a slot, either between planes that already hold values or
 * into planes still to be filled. Both entry points check the slots and sizes before the first
 * write, choose the kernel once, and split the image by rows, so a worker writes only its own
 * rows.
 */
#include "colour/ColourMatrix.h"

#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Slots.h"

#include <algorithm>

namespace quenlith {

void ColourMatrixRowPlain(const TColourMatrix &c, const float *r, const float *g, const float *b, float *outR,
                          float *outG, float *outB, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // All three channels are read before the first write: in place, outR is r, and the green sum
    // would otherwise take the new red.
    const float R = r[i], G = g[i], B = b[i];
    // Negated as a whole so that NaN, which fails every comparison, is skipped too.
    if (!(R > NoDataLimit && G > NoDataLimit && B > NoDataLimit))
      continue;
    outR[i] = c[0] * R + c[1] * G + c[2] * B;
    outG[i] = c[3] * R + c[4] * G + c[5] * B;
    outB[i] = c[6] * R + c[7] * G + c[8] * B;
  }
}

namespace {
bool IsColourImage(int slot) {
  if (!IsUsedSlot(slot))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  // Widened before multiplying, so a large image cannot overflow int.
  const std::size_t n = static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
  return img.IsColor && img.PlaneCount >= 3 && img.Width > 0 && img.Height > 0 && img.Planes[1].size() >= n &&
         img.Planes[2].size() >= n && img.Planes[3].size() >= n;
}
} // namespace

bool ApplyColourMatrix(int srcSlot, int dstSlot, const TColourMatrix &c) {
  if (!IsColourImage(srcSlot) || !IsColourImage(dstSlot))
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  if (src.Width != dst.Width || src.Height != dst.Height)
    return false;
  const auto kernel = UseSSE ? ColourMatrixRowSse : ColourMatrixRowPlain;
  const std::size_t w = static_cast<std::size_t>(src.Width);
  ParallelRows(0, src.Height, [&](int y0, int y1) {
    // Rows lie without gaps, so a band is one run: with w = 100, rows 10 to 19 start at 1000 and
    // hold 1000 pixels.
    const std::size_t at = static_cast<std::size_t>(y0) * w;
    const std::size_t n = static_cast<std::size_t>(y1 - y0) * w;
    kernel(c, src.Planes[1].data() + at, src.Planes[2].data() + at, src.Planes[3].data() + at,
           dst.Planes[1].data() + at, dst.Planes[2].data() + at, dst.Planes[3].data() + at, n);
  });
  return true;
}

bool ApplyColourMatrixOnto(int srcSlot, int dstSlot, const TColourMatrix &c) {
  // Equal slots are refused because std::copy must not write into its own source range.
  if (srcSlot == dstSlot || !IsColourImage(srcSlot) || !IsColourImage(dstSlot))
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  if (src.Width != dst.Width || src.Height != dst.Height)
    return false;
  const auto kernel = UseSSE ? ColourMatrixRowSse : ColourMatrixRowPlain;
  const std::size_t w = static_cast<std::size_t>(src.Width);
  ParallelRows(0, src.Height, [&](int y0, int y1) {
    // Going row by row lets the kernel reread a row just copied, probably still in cache.
    for (int y = y0; y < y1; ++y) {
      const std::size_t at = static_cast<std::size_t>(y) * w;
      float *out[3];
      for (std::size_t p = 1; p <= 3; ++p) {
        const float *from = src.Planes[p].data() + at;
        out[p - 1] = dst.Planes[p].data() + at;
        std::copy(from, from + w, out[p - 1]);
      }
      kernel(c, out[0], out[1], out[2], out[0], out[1], out[2], w);
    }
  });
  return true;
}

} // namespace quenlith
