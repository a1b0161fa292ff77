/*
 * Rotates, mirrors, flips and crops the float planes of image slots and keeps the world-coordinate
 * cards in step when an axis is reversed. A rotation works backwards: it fixes the output size,
 * gives the destination planes of that size, then finds where each output pixel lies in the source
 * and samples there, in parallel bands of rows. Mirroring and flipping reorder the pixels first,
 * then pass the header through ReflectReferencePixel and NegateAxis. The operations check
 * HasProperPlanes before touching pixels, because their loops index the planes by width and height
 * with no further bounds test.
 */
#include "core/Geometry.h"

#include "core/Cpu.h"
#include "core/FitsHeader.h"
#include "core/GeometryKernels.h"
#include "core/Interpolation.h"
#include "core/PlanePoison.h"
#include "core/RowOps.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quenlith {

namespace {

FIT &Img(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}

// The clamp keeps the value within the int range, because casting a double beyond it is undefined.
// In the default rounding mode ties go to the even number, so 2.5 gives 2 and 3.5 gives 4.
int Nint(double v) {
  return static_cast<int>(std::nearbyint(std::clamp(v, -2.0e9, 2.0e9)));
}

// Raised (sizeMode 1) or lowered (sizeMode 2) by one where the parity differs from the old
// side, so that the centre stays on the same pixel grid.
int MatchParity(int side, int oldSide, bool raise) {
  // Only a zero remainder counts as equal parity, so a negative difference works too: 72 against
  // 101 leaves -1 and is changed. Lowering stops at 1, where the side goes up to 2 instead of down
  // to 0.
  if ((side - oldSide) % 2 == 0)
    return side;
  return raise || side <= 1 ? side + 1 : side - 1;
}

// The pixel-axis column of the linear transform: CDELT of that axis, or the PC column
// where a PC matrix scales CDELT per world axis, and the CD column.
void NegateAxis(int slot, int axis) {
  const bool one = axis == 1;
  const bool hasPc = FindHeaderKey(slot, "PC1_1   =") > 0 || FindHeaderKey(slot, "PC1_2   =") > 0 ||
                     FindHeaderKey(slot, "PC2_1   =") > 0 || FindHeaderKey(slot, "PC2_2   =") > 0;
  if (hasPc) {
    NegateHeaderValue(slot, one ? "PC1_1   =" : "PC1_2   =");
    NegateHeaderValue(slot, one ? "PC2_1   =" : "PC2_2   =");
  } else {
    NegateHeaderValue(slot, one ? "CDELT1  =" : "CDELT2  =");
  }
  // The CD cards are negated whether or not a PC matrix exists; NegateHeaderValue passes over
  // those the header lacks.
  NegateHeaderValue(slot, one ? "CD1_1   =" : "CD1_2   =");
  NegateHeaderValue(slot, one ? "CD2_1   =" : "CD2_2   =");
}

// Reversing an axis sends the 1-based coordinate c to side - c + 1: on a side of 100, 1 becomes
// 100 and 50.5 stays where it is.
void ReflectReferencePixel(int slot, std::string_view key, int side) {
  const int index = FindHeaderKey(slot, key);
  if (index <= 0)
    return;
  const double c = HeaderCardFloat(SlotHeader[static_cast<std::size_t>(slot)][static_cast<std::size_t>(index)], 0.0);
  SetHeaderValue(slot, key, "", side - c + 1.0, true, false, false);
}

} // namespace

bool HasProperPlanes(int slot) {
  if (!IsUsedSlot(slot))
    return false;
  const FIT &img = Img(slot);
  if (img.Width <= 0 || img.Height <= 0 || img.PlaneCount < 1 || img.PlaneCount > 3)
    return false;
  // Multiplied in 64 bits, since the product of two int sides can exceed the int range. A plane
  // may be larger than this, but not smaller.
  const std::uint64_t size = static_cast<std::uint64_t>(img.Width) * static_cast<std::uint64_t>(img.Height);
  for (int p = 1; p <= img.PlaneCount; ++p)
    if (img.Planes[static_cast<std::size_t>(p)].size() < size)
      return false;
  return true;
}

bool SameShapeSlots(int srcSlot, int dstSlot) {
  if (srcSlot == dstSlot || !HasProperPlanes(srcSlot) || !HasProperPlanes(dstSlot))
    return false;
  const FIT &s = Img(srcSlot), &d = Img(dstSlot);
  return s.Width == d.Width && s.Height == d.Height && s.PlaneCount == d.PlaneCount;
}

// Maps output pixels back to the source, so each output pixel gets one position and the result has
// no holes. The inside test uses the doubles, before they are rounded to float. While lo equals
// count no hit has been seen yet. RotationRowSse has to yield the same bits, so a change to the
// arithmetic or its order must be made in both.
int RotationRowPlain(const TRotationMap &map, int first, int count, int j, float *xs, float *ys, std::uint8_t *inside,
                     int &lo, int &hi) {
  const double dy = j - map.O;
  int in = 0;
  lo = count;
  hi = -1;
  for (int k = 0; k < count; ++k) {
    const double dx = first + k - map.P;
    const double x = map.Cx + map.D * (map.Ca * dx - map.Sa * dy);
    const double y = map.Cy + map.D * (map.Sa * dx + map.Ca * dy);
    const bool ok = x >= 0 && x < map.Width && y >= 0 && y < map.Height;
    xs[k] = static_cast<float>(x);
    ys[k] = static_cast<float>(y);
    inside[k] = ok ? 1 : 0;
    if (ok) {
      lo = lo == count ? k : lo;
      hi = k;
      ++in;
    }
  }
  return in;
}

bool RotateImage(int srcSlot, int dstSlot, int method, int sizeMode, double angleDegrees) {
  // Sampling the slot that is being overwritten would read half-rotated pixels.
  if (srcSlot == dstSlot || !IsSlotNumber(dstSlot) || !SlotUsed[static_cast<std::size_t>(dstSlot)])
    return false;
  if (!HasProperPlanes(srcSlot) || !HasProperPlanes(dstSlot) || !std::isfinite(angleDegrees))
    return false;
  const FIT &src = Img(srcSlot);
  FIT &dst = Img(dstSlot);
  // W and H below come from dst but also serve as the bounds of the source, so the shapes have to
  // agree.
  if (src.Width != dst.Width || src.Height != dst.Height || src.PlaneCount != dst.PlaneCount)
    return false;

  BusyCursor busy;
  InterpolationMethodGuard methodGuard(method);

  const int W = dst.Width, H = dst.Height;
  // Pixel centres have whole coordinates from 0, so the middle of width 5 is 2 and that of width 4
  // is 1.5.
  const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
  const double R = std::sqrt(cx * cx + cy * cy);
  const double a = -angleDegrees * std::acos(-1.0) / 180.0;
  // Directions of two neighbouring corners after the turn. The other two corners lie opposite at
  // the same distance R, so these two angles describe the whole rotated rectangle.
  const double theta1 = SafeArcTan2(cy, cx) + a;
  const double theta2 = SafeArcTan2(-cy, cx) + a;

  double d = 1.0;
  int newW = W, newH = H;
  if (sizeMode == RotateFullImage) {
    // Each term is the extent of one diagonal along the axis; the + 1 turns a distance between
    // pixel centres into a number of pixels. For 101 x 51 turned by 90 degrees the extents are 50
    // and 100, giving 51 x 101.
    newW = std::max(Nint(std::fabs(2 * R * std::cos(theta1))) + 1, Nint(std::fabs(2 * R * std::cos(theta2))) + 1);
    newH = std::max(Nint(std::fabs(2 * R * std::sin(theta1))) + 1, Nint(std::fabs(2 * R * std::sin(theta2))) + 1);
    newW = MatchParity(newW, W, true);
    newH = MatchParity(newH, H, true);
  } else if (sizeMode == RotateCutInside || sizeMode == RotateCutAndRescale) {
    // Tests two corners of the turned and scaled rectangle. The bounds are symmetric about the
    // centre, so the opposite corners pass whenever these do. The half pixel of slack reaches to
    // the outer edge of the border pixels.
    const auto inside = [&](double scale) {
      const double x1 = cx + scale * R * std::cos(theta1), x2 = cx + scale * R * std::cos(theta2);
      const double y1 = cy + scale * R * std::sin(theta1), y2 = cy + scale * R * std::sin(theta2);
      return x1 > -0.5 && x1 < W - 0.5 && x2 > -0.5 && x2 < W - 0.5 && y1 > -0.5 && y1 < H - 0.5 && y2 > -0.5 &&
             y2 < H - 0.5;
    };
    int nw = W, nh = H;
    // Shrinks the longer side by one pixel per pass, which gives the finer steps of scale, and
    // derives the other side from it. A 101 x 101 image at 45 degrees stops at 72: the scale 72 /
    // 101 puts a corner at 100.41, below 100.5, while 73 would put it at 101.11. The test for a
    // side of 1 guarantees an end.
    while (true) {
      if (H < W) {
        d = static_cast<double>(nw) / W;
        nh = Nint(H * d);
      } else {
        d = static_cast<double>(nh) / H;
        nw = Nint(W * d);
      }
      if (inside(d) || nw <= 1 || nh <= 1)
        break;
      if (H < W)
        --nw;
      else
        --nh;
    }
    // Cutting keeps the source scale on a smaller canvas, so d returns to 1. Rescaling keeps the
    // canvas and the d found: at 72 / 101 neighbouring output pixels lie 0.713 source pixels
    // apart, which enlarges the content.
    if (sizeMode == RotateCutInside) {
      newW = MatchParity(std::max(nw, 1), W, false);
      newH = MatchParity(std::max(nh, 1), H, false);
      d = 1.0;
    }
  }

  // New planes first: when memory runs out, dst keeps its old image.
  const std::size_t count = static_cast<std::size_t>(newW) * static_cast<std::size_t>(newH);
  if (dst.PlaneCount == 3 && count > static_cast<std::size_t>(INT32_MAX))
    return false; // the colour sampler addresses elements with int
  // A plane of the same size is written over (the bands write every pixel); no new memory
  // to clear and fault in.
  std::array<Plane, 4> planes;
  for (int p = 1; p <= dst.PlaneCount; ++p)
    if (dst.Planes[static_cast<std::size_t>(p)].size() != count) {
      ReservePlane(planes[static_cast<std::size_t>(p)], count);
      planes[static_cast<std::size_t>(p)].resize(count);
    }
  // A non-empty entry is one allocated above, as count is at least 1. After the swap the old
  // memory stays in the local array until the function returns.
  for (int p = 1; p <= dst.PlaneCount; ++p)
    if (!planes[static_cast<std::size_t>(p)].empty())
      dst.Planes[static_cast<std::size_t>(p)].swap(planes[static_cast<std::size_t>(p)]);
    else
      PoisonReusedPlane(dst.Planes[static_cast<std::size_t>(p)]);
  dst.Width = newW;
  dst.Height = newH;

  double ca = std::cos(a), sa = std::sin(a);
  const double quarter = std::fmod(angleDegrees, 360.0);
  if (std::fmod(quarter, 90.0) == 0.0) {
    // Whole quarter turns map pixel centres onto pixel centres; cos(pi/2) = 6e-17 would
    // put the first row or column a hair outside the source and lose it.
    static constexpr double Cos[4] = {1, 0, -1, 0}, Sin[4] = {0, 1, 0, -1};
    // The remainder keeps the sign of the angle, so 4 is added before the modulo: -90 gives -1 + 4
    // = 3 and 270 gives 7 % 4 = 3, the same turn.
    const int k = (static_cast<int>(quarter / 90.0) + 4) % 4;
    ca = Cos[k];
    // Negated because a is minus the given angle.
    sa = -Sin[k];
  }
  const double P = (newW - 1) / 2.0, O = (newH - 1) / 2.0;
  const bool colour = dst.PlaneCount == 3;
  // The source is checked once; output rows are sampled in bands on every core.
  TPixelSampler grey;
  TColourSampler rgb;
  if (colour)
    rgb.Bind(srcSlot);
  else
    grey.Bind(srcSlot, 1);
  // Taken after the swaps above, which change the planes' data pointers.
  std::array<float *, 3> out{};
  for (int p = 0; p < dst.PlaneCount; ++p)
    out[static_cast<std::size_t>(p)] = dst.Planes[static_cast<std::size_t>(p + 1)].data();
  const std::size_t width = static_cast<std::size_t>(newW);
  const TRotationMap map{cx, cy, d, ca, sa, P, O, W, H};
  const auto rowPositions = UseSSE2 ? RotationRowSse : RotationRowPlain;
  // A band writes only its own rows of the output, so bands with separate rows never write the
  // same pixel. The last argument is the number of rows that make up about 16384 pixels, at least
  // 1: a width of 4096 gives 4.
  ParallelRows(
      0, newH,
      [&](int first, int end) {
        // Blocks of a band's rows and some hundred columns, so that the source pixels they
        // read stay in the cache from one row to the next. In each row the positions of the
        // block's pixels, then the samples of those inside the source. The pixels inside
        // form one run (the source is convex); where rounding made them not, one by one.
        constexpr int BlockColumns = 256;
        // Allocated inside the band's call, so that bands running at once do not overwrite each
        // other's positions.
        std::vector<float> xs(BlockColumns), ys(BlockColumns);
        std::vector<std::uint8_t> in(BlockColumns);
        const auto fill = [&](std::size_t index, std::size_t count) {
          for (int p = 0; p < dst.PlaneCount; ++p)
            std::fill_n(out[static_cast<std::size_t>(p)] + index, count, NoData);
        };
        // Here k counts within the block's scratch arrays, while index counts within the whole
        // plane.
        const auto sample = [&](std::size_t k, std::size_t count, std::size_t index) {
          if (!colour) {
            grey.SampleMany(xs.data() + k, ys.data() + k, count, out[0] + index);
            return;
          }
          for (std::size_t n = 0; n < count; ++n) {
            float rgbValues[3];
            rgb.Sample(xs[k + n], ys[k + n], rgbValues);
            for (std::size_t p = 0; p < 3; ++p)
              out[p][index + n] = rgbValues[p];
          }
        };
        for (int i0 = 0; i0 < newW; i0 += BlockColumns) {
          const int columns = std::min(newW - i0, BlockColumns);
          for (int j = first; j < end; ++j) {
            const std::size_t row = static_cast<std::size_t>(j) * width + static_cast<std::size_t>(i0);
            int lo = columns, hi = -1;
            const int inside = rowPositions(map, i0, columns, j, xs.data(), ys.data(), in.data(), lo, hi);
            if (inside == 0) {
              fill(row, static_cast<std::size_t>(columns));
            } else if (inside == hi - lo + 1) {
              // With 256 columns, lo = 10 and hi = 200, the run has 191 pixels: 10 are filled
              // before it and 55 after it.
              fill(row, static_cast<std::size_t>(lo));
              sample(static_cast<std::size_t>(lo), static_cast<std::size_t>(inside),
                     row + static_cast<std::size_t>(lo));
              fill(row + static_cast<std::size_t>(hi) + 1, static_cast<std::size_t>(columns - hi - 1));
            } else {
              for (int k = 0; k < columns; ++k) {
                const std::size_t at = static_cast<std::size_t>(k);
                if (in[at] != 0)
                  sample(at, 1, row + at);
                else
                  fill(row + at, 1);
              }
            }
          }
        }
      },
      std::max(1, 16384 / newW));
  return true;
}

void MirrorImage(int slot) {
  if (!HasProperPlanes(slot))
    return;
  FIT &img = Img(slot);
  const std::size_t w = static_cast<std::size_t>(img.Width);
  for (int p = 1; p <= img.PlaneCount; ++p) {
    float *data = img.Planes[static_cast<std::size_t>(p)].data();
    // Width is unchanged by the reversal, so the header step below can still use it.
    for (int y = 0; y < img.Height; ++y)
      std::reverse(data + static_cast<std::size_t>(y) * w, data + static_cast<std::size_t>(y) * w + w);
  }
  ReflectReferencePixel(slot, "CRPIX1  =", img.Width);
  NegateAxis(slot, 1);
  HeaderWindowSlot = 0;
}

void FlipImage(int slot) {
  if (!HasProperPlanes(slot))
    return;
  FIT &img = Img(slot);
  const std::size_t w = static_cast<std::size_t>(img.Width);
  for (int p = 1; p <= img.PlaneCount; ++p) {
    float *data = img.Planes[static_cast<std::size_t>(p)].data();
    // Half the height is enough, as each swap settles two rows; going on would swap them back.
    // With height 5, rows 0 and 4 and rows 1 and 3 change places and row 2 stays.
    for (int y = 0; y < img.Height / 2; ++y)
      std::swap_ranges(data + static_cast<std::size_t>(y) * w, data + static_cast<std::size_t>(y) * w + w,
                       data + static_cast<std::size_t>(img.Height - 1 - y) * w);
  }
  ReflectReferencePixel(slot, "CRPIX2  =", img.Height);
  NegateAxis(slot, 2);
  HeaderWindowSlot = 0;
}

void NegateHeaderValue(int slot, std::string_view key) {
  const int index = FindHeaderKey(slot, key);
  if (index <= 0)
    return;
  const double value =
      HeaderCardFloat(SlotHeader[static_cast<std::size_t>(slot)][static_cast<std::size_t>(index)], 0.0);
  SetHeaderValue(slot, key, "", -value, true, false, false);
}

bool CropToSlot(int srcSlot, int dstSlot, int x0, int y0, int x1, int y1) {
  if (dstSlot <= 0 || !IsSlotNumber(dstSlot) || !HasProperPlanes(srcSlot))
    return false;
  FIT &src = Img(srcSlot);
  // Clamping comes before the emptiness test, so a rectangle wholly outside ends up inverted and
  // is refused. On a width of 100, columns -5 to 200 become 0 to 99.
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, src.Width - 1);
  y1 = std::min(y1, src.Height - 1);
  if (x1 < x0 || y1 < y0)
    return false;
  const std::size_t srcW = static_cast<std::size_t>(src.Width);
  const std::size_t w = static_cast<std::size_t>(x1 - x0 + 1);
  const std::size_t h = static_cast<std::size_t>(y1 - y0 + 1);
  const int planes = src.PlaneCount;

  if (srcSlot == dstSlot) {
    for (int p = 1; p <= planes; ++p) {
      Plane &plane = src.Planes[static_cast<std::size_t>(p)];
      // Full-width rows from the top are already in place and need only the truncation below; w ==
      // srcW implies x0 is 0.
      if (!(w == srcW && y0 == 0))
        // Row j comes from row y0 + j, at or after its new place: moving forward in
        // increasing order never overwrites a value before it is read.
        for (std::size_t j = 0; j < h; ++j) {
          const float *from = plane.data() + (static_cast<std::size_t>(y0) + j) * srcW + static_cast<std::size_t>(x0);
          std::copy(from, from + w, plane.data() + j * w);
        }
      // Truncation has to follow the moves, since the rows to keep may still lie beyond the new
      // end.
      plane.resize(w * h);
      plane.shrink_to_fit();
    }
  } else {
    // The pieces are built completely before the destination changes, so running out of memory
    // here leaves it as it was.
    std::array<Plane, 4> cut;
    for (int p = 1; p <= planes; ++p) {
      const Plane &plane = src.Planes[static_cast<std::size_t>(p)];
      Plane &out = cut[static_cast<std::size_t>(p)];
      out.resize(w * h);
      for (std::size_t j = 0; j < h; ++j) {
        const float *from = plane.data() + (static_cast<std::size_t>(y0) + j) * srcW + static_cast<std::size_t>(x0);
        std::copy(from, from + w, out.data() + j * w);
      }
    }
    CopyHeader(srcSlot, dstSlot);
    FIT &dst = Img(dstSlot);
    dst.IsColor = src.IsColor;
    dst.PlaneCount = planes;
    SlotUsed[static_cast<std::size_t>(dstSlot)] = true;
    // Planes the result does not use are swapped with an empty one, which releases what an earlier
    // image left there.
    for (int p = 1; p <= 3; ++p) {
      if (p <= planes)
        dst.Planes[static_cast<std::size_t>(p)].swap(cut[static_cast<std::size_t>(p)]);
      else
        Plane().swap(dst.Planes[static_cast<std::size_t>(p)]);
    }
  }
  // Both paths meet here. The size is written last because in place src and dst are the same
  // object, and the copying needs the old row length.
  FIT &dst = Img(dstSlot);
  dst.Width = static_cast<int>(w);
  dst.Height = static_cast<int>(h);
  dst.ColorModel = src.ColorModel;
  dst.CfaPattern = 0; // a cut mosaic no longer starts at the pattern's origin
  return true;
}

} // namespace quenlith
