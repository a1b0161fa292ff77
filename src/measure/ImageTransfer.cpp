/*
 * Resamples one image slot into the pixel grid of another, and blanks target pixels where a mask
 * image is bright. Both warps check their planes first, turn the reference points into a
 * TTransferTransform, bind a sampler to the source and let ParallelRows work through bands of
 * target rows. A row under the warp grid gets its positions together from GridRowTaps and one of
 * the two row kernels, while the other transforms go pixel by pixel through TransferTapAt. Images,
 * warp grid, registration transform and interpolation method are shared globals, read as they
 * stand during the call. Masking uses none of the warp path, only the plane check and the slots.
 */
#include "measure/ImageTransfer.h"
#include "measure/ImageTransferKernels.h"

#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/RowOps.h"
#include "core/RowParallel.h"
#include "core/Slots.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quenlith {

namespace {

constexpr int BandGrain = 8;

// Since floor rounds down, the result is not negative for finite x: Frac(-0.25) is 0.75, not
// -0.25.
double Frac(double x) {
  return x - std::floor(x);
}

// Both factors are widened before the product, so a large image does not overflow int.
std::size_t PixelCount(const FIT &img) {
  return static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
}

int ColourPlanes(const FIT &img) {
  return img.IsColor ? 3 : 1;
}

// The sample positions of one row, gathered so that the sampler takes them in one call.
struct TRowTaps {
  // X and Y are used in two ways: with one entry per pixel of the row under the warp grid, or
  // packed so that entry i belongs to pixel Column[i] and its sampled result to Value[i].
  std::vector<float> X, Y, Value;
  std::vector<int> Column;
  std::vector<unsigned char> Inside;  // per pixel of the row: its position lies inside
  std::vector<TWarpCell> GridColumns; // the grid's columns at the row
  std::vector<float> Dx, Dy;          // the grid's displacement of every pixel of the row
};

// WarpDisplacement for every pixel of row y: each grid column between its two grid rows once,
// then every pixel between its two columns, in WarpDisplacement's arithmetic and order, so
// that each pixel gets the same bits.
void GridDisplacementRow(int y, int width, TRowTaps &taps) {
  const int gw = WarpGridWidth, gh = WarpGridHeight;
  taps.Dx.resize(static_cast<std::size_t>(width));
  taps.Dy.resize(static_cast<std::size_t>(width));
  // The same conditions as in WarpDisplacement: without a complete grid the row gets zero
  // displacement, and the transform alone decides the positions.
  if (gw <= 0 || gh <= 0 || WarpGrid.size() < static_cast<std::size_t>(gw) * static_cast<std::size_t>(gh) || y < 0) {
    std::fill(taps.Dx.begin(), taps.Dx.end(), 0.0f);
    std::fill(taps.Dy.begin(), taps.Dy.end(), 0.0f);
    return;
  }
  // Grid rows lie four pixels apart: y = 10 gives gy = 2 and fy = 0.5, halfway between grid rows 2
  // and 3.
  const int gy = y / 4;
  const float fy = static_cast<float>(y % 4) / 4.0f;
  // Past the last grid row, top and bottom are the same row, so their difference is zero and the
  // edge values carry on downwards.
  const TWarpCell *top =
      WarpGrid.data() + static_cast<std::size_t>(std::min(gy, gh - 1)) * static_cast<std::size_t>(gw);
  const TWarpCell *bottom =
      WarpGrid.data() + static_cast<std::size_t>(std::min(gy + 1, gh - 1)) * static_cast<std::size_t>(gw);
  // The columns the row reaches: x div 4 + 1, at most the last grid column.
  const int columns = std::min((width - 1) / 4 + 2, gw);
  // A width of 10 needs four columns, 0 to 3, because pixel 9 lies between columns 2 and 3.
  taps.GridColumns.resize(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c)
    taps.GridColumns[static_cast<std::size_t>(c)] =
        TWarpCell{top[c].Dx + (bottom[c].Dx - top[c].Dx) * fy, top[c].Dy + (bottom[c].Dy - top[c].Dy) * fy};
  const TWarpCell *column = taps.GridColumns.data();
  float *dx = taps.Dx.data(), *dy = taps.Dy.data();
  // (x mod 4) / 4: exact in float.
  constexpr float Fx[4] = {0.0f, 0.25f, 0.5f, 0.75f};
  for (int x0 = 0; x0 < width; x0 += 4) {
    const int gx = x0 / 4;
    // Limiting to gw - 1 is enough although the buffer may be shorter than gw: gx + 1 reaches at
    // most (width - 1) / 4 + 1, which is then the buffer's last entry.
    const TWarpCell left = column[std::min(gx, gw - 1)], right = column[std::min(gx + 1, gw - 1)];
    const float stepX = right.Dx - left.Dx, stepY = right.Dy - left.Dy;
    // Complete groups of four take the fixed-length loop; the rest goes one by one, such as pixels
    // 8 and 9 of a row 10 wide.
    if (x0 + 4 <= width) {
      for (int j = 0; j < 4; ++j) {
        dx[x0 + j] = left.Dx + stepX * Fx[j];
        dy[x0 + j] = left.Dy + stepY * Fx[j];
      }
    } else {
      for (int x = x0; x < width; ++x) {
        dx[x] = left.Dx + stepX * Fx[x - x0];
        dy[x] = left.Dy + stepY * Fx[x - x0];
      }
    }
  }
}

// The positions of row y under a transform with the warp grid (TransferTapAt's positions and
// bounds): every pixel's in taps.X/Y, and taps.Inside[x] set where it lies inside. Returns the
// number of positions inside.
std::size_t GridRowTaps(const TTransferTransform &t, int y, int width, int srcWidth, int srcHeight, TRowTaps &taps) {
  // The displacements come first because both position kernels read them.
  GridDisplacementRow(y, width, taps);
  const std::size_t n = static_cast<std::size_t>(width);
  taps.X.resize(n);
  taps.Y.resize(n);
  taps.Inside.resize(n);
  TGridRowTransform r;
  r.Tx = t.Tx;
  r.A = t.A;
  // By and Ay are constant along the row. They are the same products that TransferTapAt forms for
  // each pixel, so taking them out of the loop does not change a result.
  r.By = t.B * y;
  r.Ty = t.Ty;
  r.B = t.B;
  r.Ay = t.A * y;
  // A source 100 pixels wide gives a limit of 99.1, so the last column, 99, can still be read
  // exactly.
  r.XLimit = srcWidth - 0.9;
  r.YLimit = srcHeight - 0.9;
  // The two kernels agree bit for bit, so this choice affects the speed and not the image.
  if (UseSSE2)
    return GridRowPositionsSse(r, taps.Dx.data(), taps.Dy.data(), n, taps.X.data(), taps.Y.data(), taps.Inside.data());
  return GridRowPositionsPlain(r, taps.Dx.data(), taps.Dy.data(), 0, n, taps.X.data(), taps.Y.data(),
                               taps.Inside.data());
}

// Row y of the reference grid from one plane of the second image: copies for whole shifts,
// NoData outside the valid area, the sampler's values elsewhere.
void WarpRow(const TTransferTransform &t, const TPixelSampler &sampler, const float *in, int y, int width, int srcWidth,
             int srcHeight, float *row, TRowTaps &taps) {
  if (t.UseWarpGrid) {
    const std::size_t n = static_cast<std::size_t>(width);
    const std::size_t k = GridRowTaps(t, y, width, srcWidth, srcHeight, taps);
    const unsigned char *inside = taps.Inside.data();
    // With 1000 pixels, 500 or more inside take this branch. Sampling a few useless positions
    // spares the packing and the scattering of the row.
    if (k >= n / 2) {
      // The whole row at once; the few positions outside read the first pixel and are then
      // set to NoData (each position's value depends on its position alone).
      if (k < n)
        for (std::size_t x = 0; x < n; ++x)
          if (!inside[x])
            taps.X[x] = taps.Y[x] = 0.0f;
      sampler.SampleMany(taps.X.data(), taps.Y.data(), n, row);
      if (k < n)
        for (std::size_t x = 0; x < n; ++x)
          if (!inside[x])
            row[x] = NoData;
      return;
    }
    // Mostly outside: the positions inside gathered first.
    std::size_t j = 0;
    taps.Column.resize(k);
    // Packing in place works because j never passes x, so a write only lands on an entry that has
    // already been read.
    for (std::size_t x = 0; x < n; ++x) {
      if (inside[x]) {
        taps.X[j] = taps.X[x];
        taps.Y[j] = taps.Y[x];
        taps.Column[j++] = static_cast<int>(x);
      } else {
        row[x] = NoData;
      }
    }
    taps.Value.resize(k);
    sampler.SampleMany(taps.X.data(), taps.Y.data(), k, taps.Value.data());
    // Column leads each packed value back to its pixel; the pixels left out were set to NoData
    // during the packing.
    for (std::size_t i = 0; i < k; ++i)
      row[taps.Column[i]] = taps.Value[i];
    return;
  }
  // Clearing keeps the vectors' capacity, so the later rows of a band seldom allocate.
  taps.X.clear();
  taps.Y.clear();
  taps.Column.clear();
  for (int x = 0; x < width; ++x) {
    // Copies and NoData are written at once, while positions to interpolate are collected for a
    // single SampleMany call after the loop.
    const TTransferTap tap = TransferTapAt(t, x, y, srcWidth, srcHeight);
    if (tap.What == TTransferTap::Copy) {
      row[x] = in[tap.Index];
    } else if (tap.What == TTransferTap::Sample) {
      taps.X.push_back(tap.X);
      taps.Y.push_back(tap.Y);
      taps.Column.push_back(x);
    } else {
      row[x] = NoData;
    }
  }
  // Rows under a whole-pixel transform end here, as they yield only copies and pixels outside.
  if (taps.Column.empty())
    return;
  taps.Value.resize(taps.Column.size());
  sampler.SampleMany(taps.X.data(), taps.Y.data(), taps.Column.size(), taps.Value.data());
  for (std::size_t k = 0; k < taps.Column.size(); ++k)
    row[taps.Column[k]] = taps.Value[k];
}

} // namespace

// Also finishes the row for the SSE2 kernel, which passes the first pixel it did not handle as
// first. Entries before first are neither written nor counted.
std::size_t GridRowPositionsPlain(const TGridRowTransform &t, const float *dx, const float *dy, std::size_t first,
                                  std::size_t count, float *xs, float *ys, unsigned char *inside) {
  std::size_t insideCount = 0;
  for (std::size_t x = first; x < count; ++x) {
    const double column = static_cast<double>(x);
    // The displacement is added last, as in TransferTapAt and the SSE2 kernel. Regrouping the sum
    // could change the last bits and make the paths differ.
    const double px = t.Tx + t.A * column - t.By + dx[x];
    const double py = t.Ty + t.B * column + t.Ay + dy[x];
    xs[x] = static_cast<float>(px);
    ys[x] = static_cast<float>(py);
    // The bounds are tested on the doubles, before rounding to float can move a position across a
    // limit. The single & evaluates all four comparisons without branching, and a NaN fails them.
    const bool in = (px >= 0) & (px < t.XLimit) & (py >= 0) & (py < t.YLimit);
    inside[x] = static_cast<unsigned char>(in);
    insideCount += in;
  }
  return insideCount;
}

// The slot and plane numbers are checked before they serve as indices. The size must match
// exactly, so that y * Width + x stays within the plane for every pixel of the image.
bool HasProperPlane(int slot, int plane) {
  if (!IsUsedSlot(slot) || plane < 1 || plane > 3)
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  return img.Width > 0 && img.Height > 0 && img.Planes[static_cast<std::size_t>(plane)].size() == PixelCount(img);
}

bool IsWholeShift(double tx, double ty) {
  // The small addition lets a shift just below a whole number pass: 2.9999995 becomes 3.0000005,
  // with a fraction of 0.0000005. Exact whole shifts sum to 0.000002, under the limit, while 2.5
  // fails clearly.
  return std::fabs(Frac(tx + 0.000001)) + std::fabs(Frac(ty + 0.000001)) < 0.000004;
}

TTransferTransform TransferTransform(int transformType, TPointF p1A, TPointF p2A, TPointF p1B, TPointF p2B) {
  TTransferTransform t;
  // A stays 1 and B 0 from the defaults, and both shifts stay 0, so each pixel is copied from the
  // same coordinates.
  if (transformType <= 0) {
    t.WholePixel = true;
  } else if (transformType == 1) {
    t.Tx = static_cast<double>(p1B.X) - p1A.X;
    t.Ty = static_cast<double>(p1B.Y) - p1A.Y;
    // The bound of 1e9 keeps the rounded shift within int. A larger or fractional shift leaves
    // WholePixel unset and goes through the sampler.
    if (IsWholeShift(t.Tx, t.Ty) && std::fabs(t.Tx) < 1e9 && std::fabs(t.Ty) < 1e9) {
      t.WholePixel = true;
      // Rounding matters because an accepted shift may lie just below the whole number: 2.9999995
      // must give 3, where truncation would give 2.
      t.ShiftX = static_cast<int>(std::lround(t.Tx));
      t.ShiftY = static_cast<int>(std::lround(t.Ty));
    }
  } else if (transformType == 2) {
    const double ax = static_cast<double>(p2A.X) - p1A.X, ay = static_cast<double>(p2A.Y) - p1A.Y;
    const double bx = static_cast<double>(p2B.X) - p1B.X, by = static_cast<double>(p2B.Y) - p1B.Y;
    // Coincident points would give an infinite or undefined scale.
    const double da = std::max(std::hypot(ax, ay), 1.0), db = std::max(std::hypot(bx, by), 1.0);
    const double s = db / da;
    // Example: A's points (0, 0) and (10, 0) with B's (5, 5) and (5, 25) give s = 20 / 10 = 2 and
    // a quarter turn, so A is about 0, B is 2 and the shift is (5, 5). A's second point then maps
    // to (5, 5 + 2 * 10) = (5, 25), as wanted.
    const double phi = SafeArcTan2(by, bx) - SafeArcTan2(ay, ax);
    t.A = s * std::cos(phi);
    t.B = s * std::sin(phi);
    // The shift is solved so that p1A lands on p1B after rotation and scaling.
    t.Tx = p1B.X - t.A * p1A.X + t.B * p1A.Y;
    t.Ty = p1B.Y - t.A * p1A.Y - t.B * p1A.X;
  } else {
    // The four points play no part here; the registration transform must already hold the values
    // for the source image.
    t.Tx = MarkTransform.OffsetX - CometOffset.X;
    t.Ty = MarkTransform.OffsetY - CometOffset.Y;
    t.A = MarkTransform.A;
    t.B = MarkTransform.B;
    t.UseWarpGrid = true;
  }
  return t;
}

// Serves single pixels, while GridDisplacementRow does the same for whole rows. The two must keep
// the same arithmetic, or a pixel's position would depend on the path taken.
TWarpCell WarpDisplacement(int x, int y) {
  const int gw = WarpGridWidth, gh = WarpGridHeight;
  if (gw <= 0 || gh <= 0 || WarpGrid.size() < static_cast<std::size_t>(gw) * static_cast<std::size_t>(gh) || x < 0 ||
      y < 0)
    return {};
  // Only the upper ends need limiting, since negative coordinates have already returned.
  const auto cell = [&](int gx, int gy) -> const TWarpCell & {
    gx = std::min(gx, gw - 1);
    gy = std::min(gy, gh - 1);
    return WarpGrid[static_cast<std::size_t>(gy) * static_cast<std::size_t>(gw) + static_cast<std::size_t>(gx)];
  };
  const int gx = x / 4, gy = y / 4;
  const float fy = static_cast<float>(y % 4) / 4.0f, fx = static_cast<float>(x % 4) / 4.0f;
  // Interpolates down each grid column first and across afterwards, the order of the row version.
  // For x = 6 the columns are 1 and 2, with fx = 0.5.
  const auto column = [&](int c) {
    const TWarpCell &top = cell(c, gy), &bottom = cell(c, gy + 1);
    return TWarpCell{top.Dx + (bottom.Dx - top.Dx) * fy, top.Dy + (bottom.Dy - top.Dy) * fy};
  };
  const TWarpCell left = column(gx), right = column(gx + 1);
  return TWarpCell{left.Dx + (right.Dx - left.Dx) * fx, left.Dy + (right.Dy - left.Dy) * fx};
}

bool WarpImage(int srcSlot, int dstSlot, int transformType, TPointF p1A, TPointF p2A, TPointF p1B, TPointF p2B) {
  if (!HasProperPlane(srcSlot, 1) || !HasProperPlane(dstSlot, 1))
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  const int dstPlanes = ColourPlanes(dst);
  // Every plane to be written is checked before the first write, so a refusal leaves the target as
  // it was.
  for (int p = 1; p <= dstPlanes; ++p)
    if (!HasProperPlane(dstSlot, p))
      return false;
  // The three-plane path needs colour on both sides; every other pairing reads plane 1 of the
  // source.
  const bool colourSource = dst.IsColor && src.IsColor;
  const int srcPlanes = colourSource ? 3 : 1;
  for (int p = 1; p <= srcPlanes; ++p)
    if (!HasProperPlane(srcSlot, p))
      return false;
  if (srcSlot == dstSlot)
    return false; // the walk reads what it writes

  // The kernel follows the interpolation method current at the call and is set up before a sampler
  // is bound or a row started.
  SetKernelSupport(InterpolationMethod);
  const TTransferTransform t = TransferTransform(transformType, p1A, p2A, p1B, p2B);
  TPixelSampler grey;
  TColourSampler colour;
  if (colourSource)
    colour.Bind(srcSlot);
  else
    grey.Bind(srcSlot, 1);
  const float *in[3];
  float *out[3];
  for (int p = 0; p < 3; ++p) {
    in[p] = src.Planes[static_cast<std::size_t>(colourSource ? p + 1 : 1)].data();
    out[p] = dst.Planes[static_cast<std::size_t>(dstPlanes == 3 ? p + 1 : 1)].data();
  }
  if (!colourSource) {
    ParallelRows(
        0, dst.Height,
        [&](int first, int end) {
          // Each band has its own buffers: workers do not share them, and the rows of a band reuse
          // them.
          TRowTaps taps;
          for (int y = first; y < end; ++y) {
            float *row = out[0] + static_cast<std::size_t>(y) * static_cast<std::size_t>(dst.Width);
            WarpRow(t, grey, in[0], y, dst.Width, src.Width, src.Height, row, taps);
            // A grey source is resampled once, into plane 1, and the finished row is copied to the
            // other planes of a colour target.
            for (int p = 1; p < dstPlanes; ++p)
              std::copy_n(row, dst.Width, out[p] + static_cast<std::size_t>(y) * static_cast<std::size_t>(dst.Width));
          }
        },
        BandGrain);
    return true;
  }
  ParallelRows(
      0, dst.Height,
      [&](int first, int end) {
        TRowTaps taps;
        for (int y = first; y < end; ++y) {
          const std::size_t rowStart = static_cast<std::size_t>(y) * static_cast<std::size_t>(dst.Width);
          if (t.UseWarpGrid) {
            // The grid's positions of the row at once; the three planes sampled together.
            GridRowTaps(t, y, dst.Width, src.Width, src.Height, taps);
            for (std::size_t x = 0; x < static_cast<std::size_t>(dst.Width); ++x) {
              // Starting from NoData means that a position outside the source blanks the pixel in
              // all three planes.
              float v[3] = {NoData, NoData, NoData};
              if (taps.Inside[x])
                colour.Sample(taps.X[x], taps.Y[x], v);
              for (int p = 0; p < 3; ++p)
                out[p][rowStart + x] = v[p];
            }
            continue;
          }
          for (int x = 0; x < dst.Width; ++x) {
            const std::size_t i =
                static_cast<std::size_t>(y) * static_cast<std::size_t>(dst.Width) + static_cast<std::size_t>(x);
            const TTransferTap tap = TransferTapAt(t, x, y, src.Width, src.Height);
            float v[3] = {NoData, NoData, NoData};
            if (tap.What == TTransferTap::Copy) {
              for (int p = 0; p < srcPlanes; ++p)
                v[p] = in[p][tap.Index];
            } else if (tap.What == TTransferTap::Sample) {
              if (colourSource)
                colour.Sample(tap.X, tap.Y, v);
              else
                v[0] = grey.Sample(tap.X, tap.Y);
            }
            for (int p = 0; p < dstPlanes; ++p)
              out[p][i] = v[colourSource ? p : 0];
          }
        }
      },
      BandGrain);
  return true;
}

bool WarpChannel(int srcSlot, int srcChannel, int dstSlot, int dstChannel, int transformType, TPointF p1A, TPointF p2A,
                 TPointF p1B, TPointF p2B) {
  // Source and target may be the same slot as long as the planes differ. The same plane is refused
  // because rows would read pixels that were already overwritten.
  if (!HasProperPlane(srcSlot, srcChannel) || !HasProperPlane(dstSlot, dstChannel) ||
      (srcSlot == dstSlot && srcChannel == dstChannel))
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  SetKernelSupport(InterpolationMethod);
  const TTransferTransform t = TransferTransform(transformType, p1A, p2A, p1B, p2B);
  TPixelSampler sampler;
  sampler.Bind(srcSlot, srcChannel);
  const float *in = src.Planes[static_cast<std::size_t>(srcChannel)].data();
  float *out = dst.Planes[static_cast<std::size_t>(dstChannel)].data();
  ParallelRows(
      0, dst.Height,
      [&](int first, int end) {
        TRowTaps taps;
        for (int y = first; y < end; ++y)
          WarpRow(t, sampler, in, y, dst.Width, src.Width, src.Height,
                  out + static_cast<std::size_t>(y) * static_cast<std::size_t>(dst.Width), taps);
      },
      BandGrain);
  return true;
}

bool MaskImage(int refSlot, int maskSlot, int targetSlot, bool interpolate) {
  if (!HasProperPlane(refSlot, 1) || !HasProperPlane(maskSlot, 1) || !HasProperPlane(targetSlot, 1))
    return false;
  const FIT &ref = SlotImage[static_cast<std::size_t>(refSlot)];
  const FIT &mask = SlotImage[static_cast<std::size_t>(maskSlot)];
  FIT &target = SlotImage[static_cast<std::size_t>(targetSlot)];
  const int planes = ColourPlanes(ref);
  const int maskPlanes = mask.IsColor ? 3 : 1;
  for (int p = 1; p <= planes; ++p)
    if (!HasProperPlane(targetSlot, p))
      return false;
  for (int p = 1; p <= maskPlanes; ++p)
    if (!HasProperPlane(maskSlot, p))
      return false;

  // The limits start crossed, so lo > hi still holds afterwards if no valid mask value was met.
  float lo = MaxFloatValue, hi = -MaxFloatValue;
  for (int p = 1; p <= maskPlanes; ++p)
    for (float v : mask.Planes[static_cast<std::size_t>(p)])
      if (IsValid(v)) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
  if (lo > hi)
    return true; // a mask without data masks nothing
  // One threshold serves all mask planes: values from 0 to 1 give 0.5, and exactly 0.5 does not
  // mask. In a uniform mask the threshold equals every valid value, so none of them masks.
  const double threshold = (static_cast<double>(hi) + lo) / 2.0;
  // The images are aligned at pixel (0, 0). Their widths may differ, so each index below uses its
  // own image's width as the row length.
  const int w = std::min({ref.Width, mask.Width, target.Width});
  const int h = std::min({ref.Height, mask.Height, target.Height});
  for (int p = 1; p <= planes; ++p) {
    const float *m = mask.Planes[static_cast<std::size_t>(mask.IsColor ? p : 1)].data();
    float *out = target.Planes[static_cast<std::size_t>(p)].data();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (m[static_cast<std::size_t>(y) * static_cast<std::size_t>(mask.Width) + static_cast<std::size_t>(x)] >
            threshold)
          out[static_cast<std::size_t>(y) * static_cast<std::size_t>(target.Width) + static_cast<std::size_t>(x)] =
              NoData;
  }
  // Filling waits until all planes are masked, and is not reached when the mask holds no data.
  if (interpolate)
    InterpolateMissingPixels(refSlot, targetSlot, true, false);
  return true;
}

} // namespace quenlith
