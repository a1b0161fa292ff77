/*
 * Stacks aligned frames into one target image slot by weighted accumulation: the target's planes
 * hold running sums, and AccumWeights holds the weight behind each pixel. A create call opens the
 * target, one add call per frame maps the frame onto it and shifts its background to the level of
 * the creating frame, and NormalizeSwarp finally turns sums into values. The double-size target
 * starts with its first frame already in it, while the Bayer target starts empty and sorts mosaic
 * pixels into three colour planes. SwarpSlot and the weights carry the state between these calls,
 * so one target exists at a time.
 */
#include "batch/Drizzle.h"

#include "batch/BatchControl.h"
#include "batch/StackFiles.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/NumberText.h"
#include "core/RowOps.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "measure/MosaicPattern.h"
#include "measure/RegistrationTransforms.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace quenlith {

// Slot of the current target, or -1 when there is none; the add and normalise calls do nothing
// while it is below 1.
int SwarpSlot = -1;
// Total weight per target pixel, indexed by plane number 1 to 3 and laid out like the plane.
// NormalizeSwarp empties these, which also stops later frames from being added to finished values.
std::array<std::vector<float>, 4> AccumWeights;
// Background level per plane of the frame that created the double-size target; later frames are
// shifted to match it.
std::array<double, 4> SwarpLevel{};
double BayerLevel = 0;
// Weight of the latest DrizzleSample call. It is shared, so the parallel loops call
// DrizzleSampleAt with a weight of their own.
float DrizzleWeight = 0;
bool BayerSpecial = false;
bool InShiftList = false;
// Factors for colour codes 0 and 2, read only while InShiftList is true; code 1 keeps factor 1.
std::array<std::string, 2> DemosaicFactorTexts = {"1", "1"};
// P1A and P2A are mark positions on the reference grid at frame scale, P1B and P2B the same marks
// in the frame being added.
TAlignmentPoints RegistrationPoints;

namespace {

// The target holds a Bayer result (else a double-size one); frames added since its creation.
bool TargetIsBayer = false;
int BayerFramesAdded = 0;

FIT &Slot(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}

// Background estimate over the whole plane. A low quantile is moved far less by bright stars than
// a mean would be.
double Level30(int slot, int plane) {
  const FIT &img = Slot(slot);
  TQuantileLevels levels;
  RegionQuantiles(slot, plane, 0, img.Width - 1, 0, img.Height - 1, 30, 30, levels);
  return levels.LowLevel;
}

// Checks the buffer size as well as the plane number, because the loops index raw pointers up to
// Width * Height.
bool HasPlane(int slot, int plane) {
  const FIT &img = Slot(slot);
  return plane >= 1 && plane <= 3 && img.Width > 0 && img.Height > 0 &&
         img.Planes[static_cast<std::size_t>(plane)].size() >=
             static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
}

// Near and far weight of one axis (0 where the pixel takes no part).
void AxisWeights(double f, double &nearW, double &farW) {
  // f is the fraction 0 to 1 past the near pixel. With DrizzleFactor 1, f = 0.5 gives 0.5 and 0.1,
  // while f = 0.25 gives 0.75 and a negative far weight that becomes 0. The two need not add up to
  // 1, so callers must keep the total weight.
  nearW = 1.0 - DrizzleFactor * f;
  farW = DrizzleFactor * (f - 0.4);
  if (!(nearW > 0))
    nearW = 0;
  if (!(farW > 0))
    farW = 0;
}

// The drop kernel where the far pixels lie inside the plane (bx + 1 < w, by + 1 < h).
inline float DrizzleSampleInside(const float *plane, int w, double x, double y, float &weight) {
  // Returns the weighted sum, not the mean; the caller divides by weight or accumulates both. All
  // four pixels are read even at weight 0, so the bounds condition must hold for every call.
  const int bx = static_cast<int>(x);
  const int by = static_cast<int>(y);
  double wx0, wx1, wy0, wy1;
  AxisWeights(x - bx, wx0, wx1);
  AxisWeights(y - by, wy0, wy1);
  const float *p = plane + static_cast<std::size_t>(by) * static_cast<std::size_t>(w) + bx;
  double sum = 0, total = 0;
  const auto add = [&](double wt, float v) {
    // The comparison is also false for NaN, so such pixels add neither value nor weight.
    if (wt > 0 && v > NoDataLimit) {
      sum += wt * v;
      total += wt;
    }
  };
  add(wy0 * wx0, p[0]);
  add(wy0 * wx1, p[1]);
  add(wy1 * wx0, p[w]);
  add(wy1 * wx1, p[w + 1]);
  weight = static_cast<float>(total);
  return total > 0 ? static_cast<float>(sum) : NoData;
}

// The warp grid's shift at target pixel (k, j) with cells of cell x cell pixels, bilinear
// between the cells; 0 outside the grid.
void WarpShift(int k, int j, int cell, float &dx, float &dy) {
  dx = dy = 0;
  if (WarpGridWidth < 1)
    return;
  const float step = 1.0f / static_cast<float>(cell);
  const float fy = static_cast<float>(j % cell) * step;
  const float fx = static_cast<float>(k % cell) * step;
  // Cell index of the upper left grid node. With cell 8, pixel (12, 4) lies in column 1, row 0,
  // with fx = fy = 0.5, so it averages four nodes equally.
  const std::size_t c =
      static_cast<std::size_t>(j / cell) * static_cast<std::size_t>(WarpGridWidth) + static_cast<std::size_t>(k / cell);
  const std::size_t below = c + static_cast<std::size_t>(WarpGridWidth);
  // Interpolation needs the next row and column of nodes, so positions whose lower right node is
  // past the end of the grid get no shift.
  if (below + 1 >= WarpGrid.size())
    return;
  const float dx0 = (1 - fy) * WarpGrid[c].Dx + fy * WarpGrid[below].Dx;
  const float dx1 = (1 - fy) * WarpGrid[c + 1].Dx + fy * WarpGrid[below + 1].Dx;
  const float dy0 = (1 - fy) * WarpGrid[c].Dy + fy * WarpGrid[below].Dy;
  const float dy1 = (1 - fy) * WarpGrid[c + 1].Dy + fy * WarpGrid[below + 1].Dy;
  dx = dx0 + fx * (dx1 - dx0);
  dy = dy0 + fx * (dy1 - dy0);
}

// Target pixel (k, j) -> frame position (x0 + a k - b j, y0 + b k + a j), plus the warp grid's
// shift with cells of warpCell pixels (0: none); false outside 0 <= x < maxX, 0 <= y < maxY.
struct TPullMap {
  double X0 = 0, Y0 = 0, A = 1, B = 0;
  int WarpCell = 0;
  double MaxX = 0, MaxY = 0;
  // With A = 0.5, B = 0 and no offset, target pixel k = 7 reads x = 3.5. The bounds are tested
  // after the warp shift, since the shift can push a position out of the frame; x and y are set
  // even when the result is false.
  bool At(int k, int j, double &x, double &y) const {
    x = X0 + A * k - B * j;
    y = Y0 + B * k + A * j;
    if (WarpCell > 0) {
      float dx, dy;
      WarpShift(k, j, WarpCell, dx, dy);
      x += dx;
      y += dy;
    }
    return x >= 0 && y >= 0 && x < MaxX && y < MaxY;
  }
};

// Scale and rotation of the segment a1 -> a2 onto b1 -> b2 (lengths of at least 1).
void SegmentTransform(TPointF a1, TPointF a2, TPointF b1, TPointF b2, double &a, double &b) {
  const double da = std::max(std::hypot(double(a2.X) - a1.X, double(a2.Y) - a1.Y), 1.0);
  const double db = std::max(std::hypot(double(b2.X) - b1.X, double(b2.Y) - b1.Y), 1.0);
  // The floor of 1 on both lengths keeps coinciding marks from dividing by zero. Example: a
  // segment 10 long along x matched to one 10 long along y turns by 90 degrees, giving a = 0 and b
  // = 1.
  const double theta =
      SafeArcTan2(double(b2.Y) - b1.Y, double(b2.X) - b1.X) - SafeArcTan2(double(a2.Y) - a1.Y, double(a2.X) - a1.X);
  a = db / da * std::cos(theta);
  b = db / da * std::sin(theta);
}

// Text that does not parse, or gives infinity or NaN, counts as factor 1, leaving the colour
// unscaled.
double FactorFromText(const std::string &text) {
  double v = 1;
  return TryStrToFloatAnySep(text, v) && std::isfinite(v) ? v : 1.0;
}

} // namespace

// Bounds-checked form of the drop kernel, giving the weighted sum and its weight. In the last row
// or column the missing far pixels are left out, which lowers the weight instead of rejecting the
// position. NoData always comes with weight 0.
float DrizzleSampleAt(const float *plane, int w, int h, double x, double y, float &weight) {
  weight = 0;
  // NaN and infinity must be turned away before the casts to int, which are undefined for them.
  if (!(std::isfinite(x) && std::isfinite(y)) || x < 0 || y < 0 || x >= w || y >= h)
    return NoData;
  const int bx = static_cast<int>(x);
  const int by = static_cast<int>(y);
  if (bx + 1 < w && by + 1 < h)
    return DrizzleSampleInside(plane, w, x, y, weight);
  double wx[2], wy[2];
  AxisWeights(x - bx, wx[0], wx[1]);
  AxisWeights(y - by, wy[0], wy[1]);
  double sum = 0;
  double total = 0;
  for (int r = 0; r < 2; ++r) {
    if (wy[r] <= 0 || by + r >= h)
      continue;
    const float *row = plane + static_cast<std::size_t>(by + r) * static_cast<std::size_t>(w);
    for (int c = 0; c < 2; ++c) {
      if (wx[c] <= 0 || bx + c >= w)
        continue;
      const float v = row[bx + c];
      if (!IsValid(v))
        continue;
      const double wt = wy[r] * wx[c];
      sum += wt * v;
      total += wt;
    }
  }
  if (total <= 0)
    return NoData;
  weight = static_cast<float>(total);
  return static_cast<float>(sum);
}

float DrizzleSample(int slot, int plane, double x, double y) {
  DrizzleWeight = 0;
  if (!IsSlotNumber(slot) || !HasPlane(slot, plane))
    return NoData;
  const FIT &img = Slot(slot);
  return DrizzleSampleAt(img.Planes[static_cast<std::size_t>(plane)].data(), img.Width, img.Height, x, y,
                         DrizzleWeight);
}

// Swapping with an empty vector gives the memory back, which clear() would not. Also resets the
// frame count, so the next Bayer target treats its first frame as the first again.
void ReleaseSwarpTarget() {
  for (auto &w : AccumWeights)
    std::vector<float>().swap(w);
  if (SwarpSlot > 0)
    FreeSlot(SwarpSlot);
  SwarpSlot = -1;
  BayerFramesAdded = 0;
}

// Starts the double-size stack from this frame. On failure SwarpSlot stays or returns to -1, which
// is the only sign the caller gets.
void CreateSwarpTarget(int slot) {
  ReleaseSwarpTarget();
  if (slot < 1 || !IsSlotNumber(slot) || !HasPlane(slot, 1))
    return;
  const int target = FindFreeSlot();
  if (target < 1 || !CopySlot(slot, target))
    return;
  SwarpSlot = target;
  TargetIsBayer = false;
  const FIT &frame = Slot(slot);
  const int w = frame.Width;
  const int h = frame.Height;
  // Samples lie at half-pixel steps from the first to the last frame pixel: a width of 100 gives
  // 199 columns, and column 198 reads x = 99 exactly.
  const int tw = 2 * w - 1;
  const int th = 2 * h - 1;
  const std::size_t n = static_cast<std::size_t>(tw) * static_cast<std::size_t>(th);
  FIT &t = Slot(target);
  const int planes = std::min(t.PlaneCount, 3);
  try {
    for (int p = 1; p <= planes; ++p) {
      const auto up = static_cast<std::size_t>(p);
      SwarpLevel[up] = Level30(slot, p);
      AccumWeights[up].assign(n, 0.0f);
      // The sums are built in a separate buffer and swapped in when complete; the new size is set
      // only after all planes are done.
      Plane sums(n);
      float *out = sums.data();
      float *weights = AccumWeights[up].data();
      const float *in = frame.Planes[up].data();
      ParallelRows(0, th, [&](int j0, int j1) {
        for (int j = j0; j < j1; ++j)
          for (int k = 0; k < tw; ++k) {
            const std::size_t i = static_cast<std::size_t>(j) * static_cast<std::size_t>(tw) + k;
            // Even positions sit on a frame pixel and get weight 1 if it is valid. Where no valid
            // pixel contributes, the sum holds NoData with weight 0, which AddSwarpFrame has to
            // replace rather than add to.
            out[i] = DrizzleSampleAt(in, w, h, k * 0.5, j * 0.5, weights[i]);
          }
      });
      t.Planes[up].swap(sums);
    }
  } catch (const std::bad_alloc &) {
    ReleaseSwarpTarget();
    return;
  }
  t.Width = tw;
  t.Height = th;
  UpdateMinMax(target);
}

// Pulls one frame into the double-size target: each target pixel is mapped back into the frame and
// sampled there. Frames are ignored when the current target is a Bayer one.
void AddSwarpFrame(int slot) {
  if (SwarpSlot < 1 || TargetIsBayer || !IsSlotNumber(slot) || !HasPlane(slot, 1))
    return;
  FIT &t = Slot(SwarpSlot);
  const FIT &frame = Slot(slot);
  const int tw = t.Width;
  const int th = t.Height;
  const std::size_t n = static_cast<std::size_t>(tw) * static_cast<std::size_t>(th);
  const int fw = frame.Width;
  const int fh = frame.Height;
  // The default step of 0.5 reflects the target having two pixels per frame pixel.
  double a = 0.5, b = 0, x0 = 0, y0 = 0;
  const bool multipoint = BatchMarkCount > 2;
  const TAlignmentPoints &rp = RegistrationPoints;
  if (multipoint) {
    x0 = MarkTransform.OffsetX - CometOffset.X;
    y0 = MarkTransform.OffsetY - CometOffset.Y;
    a = MarkTransform.A * 0.5;
    b = MarkTransform.B * 0.5;
  } else if (BatchMarkCount == 2) {
    SegmentTransform(rp.P1A, rp.P2A, rp.P1B, rp.P2B, a, b);
    // The offsets are chosen so that P1A lands exactly on P1B. They must be computed with the
    // full-scale a and b, before the halving that accounts for the doubled grid.
    x0 = rp.P1B.X - a * rp.P1A.X + b * rp.P1A.Y;
    y0 = rp.P1B.Y - a * rp.P1A.Y - b * rp.P1A.X;
    a *= 0.5;
    b *= 0.5;
  } else {
    // Shift only. With P1A (10, 20) and P1B (13, 18) the offset is (3, -2), and target pixel (20,
    // 40) reads (3 + 10, -2 + 20), which is P1B.
    x0 = double(rp.P1B.X) - rp.P1A.X;
    y0 = double(rp.P1B.Y) - rp.P1A.Y;
  }
  // The limit of 1.61 keeps x + 1 inside the frame as DrizzleSampleInside requires: at width 100,
  // x stays below 98.39, so the far column is at most 99. Warp cells of 8 target pixels cover
  // about 4 frame pixels at scale 1.
  const TPullMap map{x0, y0, a, b, multipoint ? 8 : 0, fw - 1.61, fh - 1.61};
  for (int p = 1; p <= std::min(t.PlaneCount, 3); ++p) {
    const auto up = static_cast<std::size_t>(p);
    // A monochrome frame feeds its single plane into every plane of a colour target.
    const int source = frame.IsColor && HasPlane(slot, p) ? p : 1;
    if (t.Planes[up].size() < n || AccumWeights[up].size() < n)
      continue;
    const double delta = SwarpLevel[up] - Level30(slot, source);
    const float *in = frame.Planes[static_cast<std::size_t>(source)].data();
    float *sums = t.Planes[up].data();
    float *weights = AccumWeights[up].data();
    // Each thread writes only its own target rows, so sums and weights need no locking.
    ParallelRows(0, th, [&](int j0, int j1) {
      for (int j = j0; j < j1; ++j)
        for (int k = 0; k < tw; ++k) {
          double x = 0, y = 0;
          if (!map.At(k, j, x, y))
            continue;
          float w = 0;
          const float v = DrizzleSampleInside(in, fw, x, y, w);
          if (!(w > 1e-16f))
            continue;
          const std::size_t i = static_cast<std::size_t>(j) * static_cast<std::size_t>(tw) + k;
          // v is already a weighted sum, so the level shift has to be weighted too. A mean of 100
          // at weight 0.6 with delta 5 contributes 0.6 * 105 = 63.
          const float contribution = static_cast<float>(w * (v / w + delta));
          // At weight 0 the stored number may be the NoData mark, so the first contribution
          // overwrites it.
          sums[i] = weights[i] > 0 ? sums[i] + contribution : contribution;
          weights[i] += w;
        }
    });
  }
}

// Opens a three-plane target of the frame's own size. Unlike CreateSwarpTarget it takes only the
// level and the header from the frame, so the caller must add this frame through AddBayerFrame as
// well.
bool CreateBayerTarget(int slot) {
  ReleaseSwarpTarget();
  if (slot < 1 || !IsSlotNumber(slot) || !HasPlane(slot, 1))
    return false;
  const int target = FindFreeSlot();
  if (target < 1 || !CopySlot(slot, target)) {
    return false;
  }
  SwarpSlot = target;
  TargetIsBayer = true;
  FIT &t = Slot(target);
  const std::size_t n = static_cast<std::size_t>(t.Width) * static_cast<std::size_t>(t.Height);
  try {
    // The level comes from the source frame, since the target's planes are about to be cleared.
    BayerLevel = Level30(slot, 1);
    for (int p = 2; p <= 3; ++p)
      t.Planes[static_cast<std::size_t>(p)].assign(n, 0.0f);
    t.PlaneCount = 3;
    t.IsColor = true;
    t.IsRawMosaic = false;
    t.ColorModel = 0;
    DisplaySettings[static_cast<std::size_t>(target)].PaletteMode = PaletteRgb;
    UpdateCtype3Card(target);
    // AddBayerFrame adds to the sums without testing for a first contribution, so the copied
    // mosaic must be gone from plane 1 before then.
    ClearSlotPlanes(target);
    for (int p = 1; p <= 3; ++p)
      AccumWeights[static_cast<std::size_t>(p)].assign(n, 0.0f);
  } catch (const std::bad_alloc &) {
    ReleaseSwarpTarget();
    return false;
  }
  return true;
}

// Adds a raw mosaic frame, putting each pixel into the plane of its own filter colour without
// interpolating the missing colours. i1 and i2 are marks in the frame, r1 and r2 their places in
// the target; with more than two marks they are unused and MarkTransform applies.
void AddBayerFrame(int slot, int markCount, TPointF r1, TPointF r2, TPointF i1, TPointF i2) {
  if (SwarpSlot < 1 || !TargetIsBayer || !IsSlotNumber(slot) || !HasPlane(slot, 1))
    return;
  FIT &t = Slot(SwarpSlot);
  const FIT &frame = Slot(slot);
  const int tw = t.Width;
  const int th = t.Height;
  const std::size_t n = static_cast<std::size_t>(tw) * static_cast<std::size_t>(th);
  // All planes are checked before any is written, so a frame goes into every colour or none.
  for (int p = 1; p <= 3; ++p)
    if (t.Planes[static_cast<std::size_t>(p)].size() < n || AccumWeights[static_cast<std::size_t>(p)].size() < n)
      return;
  const int fw = frame.Width;
  const int fh = frame.Height;
  const double delta = BayerLevel - Level30(slot, 1);
  std::array<double, 3> factor = {1, 1, 1};
  if (InShiftList) {
    factor[0] = FactorFromText(DemosaicFactorTexts[0]);
    factor[2] = FactorFromText(DemosaicFactorTexts[1]);
  }
  const float *in = frame.Planes[1].data();
  std::array<float *, 3> sums{}, weights{};
  for (int c = 0; c < 3; ++c) {
    sums[static_cast<std::size_t>(c)] = t.Planes[static_cast<std::size_t>(c + 1)].data();
    weights[static_cast<std::size_t>(c)] = AccumWeights[static_cast<std::size_t>(c + 1)].data();
  }
  // Colour codes 0 to 2 select planes 1 to 3; any other code becomes -1 and its pixel is skipped.
  const auto codeOf = [](int x, int y) {
    const int c = MosaicCodeAt(x, y);
    return c >= 0 && c <= 2 ? c : -1;
  };

  if (markCount <= 2) {
    // Forward: every frame pixel onto the four target pixels around its position.
    double a = 1, b = 0, x0 = 0, y0 = 0;
    if (markCount == 2) {
      // The transform runs from frame to target here, the reverse of the pull maps, because frame
      // pixels are pushed outwards.
      SegmentTransform(i1, i2, r1, r2, a, b);
      x0 = r1.X - a * i1.X + b * i1.Y;
      y0 = r1.Y - a * i1.Y - b * i1.X;
    } else {
      x0 = double(r1.X) - i1.X;
      y0 = double(r1.Y) - i1.Y;
    }
    // Keeps kx + 1 and ky + 1 inside the target: at width 100, tx stays below 98.9, so kx + 1 is
    // at most 99.
    const double maxX = tw - 1.1;
    const double maxY = th - 1.1;
    // This loop stays on one thread because neighbouring frame rows spread onto the same target
    // rows, and parallel rows would collide.
    for (int y = 0; y < fh; ++y)
      for (int x = 0; x < fw; ++x) {
        const float v = in[static_cast<std::size_t>(y) * static_cast<std::size_t>(fw) + x];
        const int c = codeOf(x, y);
        if (!IsValid(v) || c < 0)
          continue;
        const double tx = x0 + a * x - b * y;
        const double ty = y0 + b * x + a * y;
        if (!(tx >= 0 && ty >= 0 && tx < maxX && ty < maxY))
          continue;
        const int kx = static_cast<int>(tx);
        const int ky = static_cast<int>(ty);
        const double fx = tx - kx;
        const double fy = ty - ky;
        // The colour factor scales the value but not the weight, so it survives the later
        // division.
        const double value = (v + delta) * factor[static_cast<std::size_t>(c)];
        // Plain bilinear shares that add up to 1. For fx = 0.25 and fy = 0.5 they are 0.375,
        // 0.125, 0.375 and 0.125, in the order of the indices in at.
        const double bw[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
        const std::size_t i0 = static_cast<std::size_t>(ky) * static_cast<std::size_t>(tw) + kx;
        const std::size_t at[4] = {i0, i0 + 1, i0 + static_cast<std::size_t>(tw),
                                   i0 + static_cast<std::size_t>(tw) + 1};
        float *s = sums[static_cast<std::size_t>(c)];
        float *w = weights[static_cast<std::size_t>(c)];
        for (int q = 0; q < 4; ++q) {
          s[at[q]] += static_cast<float>(value * bw[q]);
          w[at[q]] += static_cast<float>(bw[q]);
        }
      }
  } else {
    // Multipoint: every target pixel pulls from the frame.
    const bool warp = BayerFramesAdded > 0;
    // The first frame of a target is mapped without the warp grid; later ones use cells of 4
    // pixels. The margin of 1.6 keeps all four source pixels inside the frame.
    const TPullMap map{MarkTransform.OffsetX - CometOffset.X,
                       MarkTransform.OffsetY - CometOffset.Y,
                       MarkTransform.A,
                       MarkTransform.B,
                       warp ? 4 : 0,
                       fw - 1.6,
                       fh - 1.6};
    ParallelRows(0, th, [&](int j0, int j1) {
      for (int j = j0; j < j1; ++j)
        for (int k = 0; k < tw; ++k) {
          double x = 0, y = 0;
          if (!map.At(k, j, x, y))
            continue;
          const int px = static_cast<int>(x);
          const int py = static_cast<int>(y);
          const double fx = x - px;
          const double fy = y - py;
          const double bw[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
          const std::size_t i = static_cast<std::size_t>(j) * static_cast<std::size_t>(tw) + k;
          for (int q = 0; q < 4; ++q) {
            // q counts left to right, then down, matching bw: q = 2 is the pixel below. The colour
            // is looked up at the source position, so one target pixel can receive several colours
            // from a single frame.
            const int sx = px + (q & 1);
            const int sy = py + (q >> 1);
            const float v = in[static_cast<std::size_t>(sy) * static_cast<std::size_t>(fw) + sx];
            const int c = codeOf(sx, sy);
            if (!IsValid(v) || c < 0)
              continue;
            sums[static_cast<std::size_t>(c)][i] +=
                static_cast<float>((v + delta) * factor[static_cast<std::size_t>(c)] * bw[q]);
            weights[static_cast<std::size_t>(c)][i] += static_cast<float>(bw[q]);
          }
        }
    });
  }
  ++BayerFramesAdded;
}

// Turns the sums into values in place and fills thinly covered pixels from their neighbours. It
// must run once after the last frame; it then drops the weights, so a further call skips every
// plane.
void NormalizeSwarp() {
  BatchStatus.StatusLine = "norm Drizzle";
  UpdateBatchStatusWindow();
  ProcessPendingEvents();
  if (SwarpSlot < 1 || !IsSlotNumber(SwarpSlot))
    return;
  FIT &t = Slot(SwarpSlot);
  const int w = t.Width;
  const int h = t.Height;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const bool bayer = TargetIsBayer;
  const int planes = std::min(t.PlaneCount, 3);
  // Highest accumulated weight in the green plane, at least 1. All Bayer planes are multiplied by
  // it at the end, which leaves the result on the scale of a sum with one common factor for the
  // colours.
  double maxW = 1;
  if (bayer && AccumWeights[2].size() >= n)
    maxW = std::max(1.0, static_cast<double>(*std::max_element(AccumWeights[2].begin(), AccumWeights[2].end())));
  const int brightness = BrightnessPlane(SwarpSlot);
  std::vector<float> above(static_cast<std::size_t>(w)), current(static_cast<std::size_t>(w));
  for (int q = 1; q <= planes; ++q) {
    const auto uq = static_cast<std::size_t>(q);
    if (t.Planes[uq].size() < n || AccumWeights[uq].size() < n)
      continue;
    // A flat plane has no noise: a small floor keeps the guide weights finite.
    const float noise = std::max(EstimatePlaneNoise(SwarpSlot, q) * 2.5f, 1e-6f);
    float *plane = t.Planes[uq].data();
    const float *weight = AccumWeights[uq].data();
    // Red and blue are steered by green, the plane with the denser samples; other planes follow
    // the brightness plane.
    const bool colourGuided = bayer && q != 2;
    const int guideIndex = colourGuided ? 2 : brightness;
    if (t.Planes[static_cast<std::size_t>(guideIndex)].size() < n)
      continue;
    const float *guide = t.Planes[static_cast<std::size_t>(guideIndex)].data();
    const float *guideWeight = AccumWeights[static_cast<std::size_t>(guideIndex)].size() >= n
                                   ? AccumWeights[static_cast<std::size_t>(guideIndex)].data()
                                   : nullptr;
    const float guideLimit = colourGuided ? NoDataLimit : -1e10f;
    // A pixel's own sum: 0 while it has no weight (its value is then only a no-data mark).
    const auto sumOf = [](float s, float wt) { return wt > 0 ? static_cast<double>(s) : 0.0; };
    // The guide as values: a guide pixel that still holds a sum (a plane not normalised yet,
    // or in this plane the pixel itself, the rest of its row, the rows below and the edges)
    // is divided by its weight, so that sums never meet values in the comparison.
    const auto guideAt = [&](int x, int y, int cx, int cy) -> double {
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      const double v = guide[i];
      bool isSum = guideIndex > q;
      if (guideIndex == q)
        isSum = y == 0 || x == 0 || x == w - 1 || y == h - 1 || y > cy || (y == cy && x >= cx);
      if (isSum && guideWeight && guideWeight[i] > 1e-16f)
        return v / guideWeight[i];
      return v;
    };
    if (h >= 3 && w >= 3) {
      // The plane is overwritten row by row while the neighbour sums are still needed. above and
      // current therefore keep the unnormalised rows; the row below is untouched and can be read
      // directly.
      std::copy(plane, plane + w, above.begin());
      for (int y = 1; y < h - 1; ++y) {
        float *row = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        const float *below = row + w;
        const float *wRow = weight + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        const float *wAbove = wRow - w;
        const float *wBelow = wRow + w;
        std::copy(row, row + w, current.begin());
        for (int x = 1; x < w - 1; ++x) {
          const auto ux = static_cast<std::size_t>(x);
          const double own = sumOf(current[ux], wRow[x]);
          const double ownW = wRow[x];
          // Direct neighbours left, right, above, below; diagonal ones the four corners. Their
          // sums enter unnormalised; neighbours without weight take no part.
          const float nW[4] = {wRow[x - 1], wRow[x + 1], wAbove[x], wBelow[x]};
          const float nS[4] = {current[ux - 1], current[ux + 1], above[ux], below[x]};
          const int nX[4] = {x - 1, x + 1, x, x};
          const int nY[4] = {y, y, y - 1, y + 1};
          const float dW[4] = {wAbove[x - 1], wAbove[x + 1], wBelow[x - 1], wBelow[x + 1]};
          const float dS[4] = {above[ux - 1], above[ux + 1], below[x - 1], below[x + 1]};
          const int dX[4] = {x - 1, x + 1, x - 1, x + 1};
          const int dY[4] = {y - 1, y - 1, y + 1, y + 1};
          double direct = 0, diag = 0;
          for (int i = 0; i < 4; ++i) {
            direct += nW[i];
            diag += dW[i];
          }
          // Weight this pixel should have, judged from its neighbours. With every neighbour at
          // weight 1 it is 0.35 * 4 = 1.4, or 1.0 + 0.6 = 1.6 for red and blue.
          const double expected = colourGuided ? 0.25 * direct + 0.15 * diag : 0.35 * direct;
          const double deficit = expected - ownW;
          const double gp = guideAt(x, y, x, y);
          bool set = false;
          double value = 0;
          if (deficit > 0 && gp > guideLimit) {
            double n4 = 0, s4 = 0, nd = 0, sd = 0;
            for (int i = 0; i < 4; ++i) {
              if (nW[i] > 0) {
                // Neighbours that resemble this pixel in the guide count most, so fills do not
                // smear across edges. With noise 2, guide differences of 0 and 8 give factors 0.5
                // and 0.1.
                const double g = 1.0 / (std::fabs(gp - guideAt(nX[i], nY[i], x, y)) + noise);
                n4 += g * nW[i];
                s4 += g * nS[i];
              }
              if (colourGuided && dW[i] > 0) {
                const double g = 1.0 / (std::fabs(gp - guideAt(dX[i], dY[i], x, y)) + noise);
                nd += g * dW[i];
                sd += g * dS[i];
              }
            }
            // Red and blue blend the direct and the diagonal neighbours; where only one kind
            // has weight (a single frame's gaps), that kind alone fills the pixel.
            double fill = 0;
            if (n4 > 1e-16 && nd > 1e-16) {
              // 0.625 to 0.375 is the same ratio as 0.25 to 0.15 in the expected weight.
              fill = 0.625 * s4 / n4 + 0.375 * sd / nd;
              set = true;
            } else if (n4 > 1e-16) {
              fill = s4 / n4;
              set = true;
            } else if (nd > 1e-16) {
              fill = sd / nd;
              set = true;
            }
            if (set)
              value = (own + deficit * fill) / expected;
          }
          // The fill supplies only the lacking weight. For expected 1.4, own sum 40 at weight 0.4
          // and fill 120, the value is (40 + 1.0 * 120) / 1.4, about 114.3. A pixel with neither
          // fill nor weight keeps what it holds.
          if (set)
            row[x] = static_cast<float>(value);
          else if (ownW > 1e-16)
            row[x] = static_cast<float>(own / ownW);
        }
        // The saved sums of this row become the row above for the next one.
        above.swap(current);
      }
    }
    // The edges: divided where they have weight.
    const auto divide = [&](std::size_t i) {
      if (weight[i] > 1e-16f)
        plane[i] = plane[i] / weight[i];
    };
    // Edges come after the interior, which needs their sums undivided. Images under 3 pixels in
    // either direction are all edge and are handled wholly by these two loops.
    for (int x = 0; x < w; ++x) {
      divide(static_cast<std::size_t>(x));
      // The size test keeps a single row from being divided twice.
      if (h > 1)
        divide(static_cast<std::size_t>(h - 1) * static_cast<std::size_t>(w) + x);
    }
    // Starts at 1 and stops before the last row because the corners were already divided above.
    for (int y = 1; y < h - 1; ++y) {
      divide(static_cast<std::size_t>(y) * static_cast<std::size_t>(w));
      if (w > 1)
        divide(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(w - 1));
    }
    if (bayer)
      for (std::size_t i = 0; i < n; ++i)
        plane[i] = static_cast<float>(plane[i] * maxW);
  }
  // The slot now holds ordinary values, and SwarpSlot still points to it so that it can be used
  // until it is released.
  for (auto &wts : AccumWeights)
    std::vector<float>().swap(wts);
  UpdateMinMax(SwarpSlot);
}

} // namespace quenlith
