/*
 * Provides slot operations around calibration and exposure merging: a 2x2 binning that leaves out
 * the brightest value, a blend of two exposures, smooth bias images made from a dark, and the
 * colour levelling of a Bayer flat. The bias makers build on the binning: they shrink the dark,
 * remove outliers, filter it and enlarge it to full size again, the Bayer variant once per colour.
 * Temporary images live in ScratchSlot objects, which release their slot on each way out of a
 * function. Results are written into slots whose images are changed in place, so a failure late in
 * a bias maker can leave its result slot partly worked.
 */
#include "stacking/OtherCombines.h"

#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "measure/GreenPhase.h"
#include "measure/ImageTransfer.h"
#include "processing/MedianFilter.h"
#include "processing/NlmFilter.h"
#include "processing/Resize.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quenlith {

namespace {

// Both factors are widened before the multiplication, so large images do not overflow int. The
// caller has to keep x and y inside the image.
std::size_t Index(int x, int y, int width) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

int ColourPlanes(const FIT &img) {
  return img.IsColor ? 3 : 1;
}

// Plane 1 is tested first, before the image record is read for its colour flag.
bool AllPlanesProper(int slot) {
  if (!HasProperPlane(slot, 1))
    return false;
  const int planes = ColourPlanes(SlotImage[static_cast<std::size_t>(slot)]);
  for (int p = 2; p <= planes; ++p)
    if (!HasProperPlane(slot, p))
      return false;
  return true;
}

// A scratch slot for the duration of a scope.
class ScratchSlot {
public:
  ScratchSlot() : slot_(FindFreeSlot()) {
    // Marks the slot as used at once, before an image is in it. Slot() is 0 or less when none was
    // free, and callers must test for that.
    if (slot_ > 0)
      SlotUsed[static_cast<std::size_t>(slot_)] = true;
  }
  ~ScratchSlot() {
    if (slot_ > 0)
      FreeSlot(slot_);
  }
  int Slot() const { return slot_; }
  // Two owners of one slot would release it twice, so copying is ruled out.
  ScratchSlot(const ScratchSlot &) = delete;
  ScratchSlot &operator=(const ScratchSlot &) = delete;

private:
  int slot_;
};

// Binned in place (through a copy) while the smaller side is above limit; the count.
int BinWhileAbove(int slot, int limit) {
  int count = 0;
  // The sizes are read anew each round because the slot shrinks under the loop: a smaller side of
  // 1200 that goes to 600 and 300 under a limit of 500 counts 2.
  while (std::min(SlotImage[static_cast<std::size_t>(slot)].Width, SlotImage[static_cast<std::size_t>(slot)].Height) >
         limit) {
    // The detour through a copy is needed because Bin2x2WithoutMax refuses equal slots. If a step
    // fails the loop ends, and the count covers the rounds that were completed.
    ScratchSlot copy;
    if (copy.Slot() <= 0 || !CopySlot(slot, copy.Slot()) || !Bin2x2WithoutMax(copy.Slot(), slot))
      break;
    ++count;
  }
  return count;
}

// Outliers removed, then the non-local-means filter of a copy into the slot; the filter's
// helper images are released.
bool SmoothBiasPlane(int slot) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  RegionWholeImage(slot);
  RemoveOutlierPixels(slot, 0, img.Width - 1, 1.0, 0, img.Height - 1);
  UpdateMinMax(slot);
  // Copied only after the outliers are gone, so the filter reads the cleaned image and writes its
  // result back to the slot.
  ScratchSlot copy;
  if (copy.Slot() <= 0 || !CopySlot(slot, copy.Slot()))
    return false;
  TNLMParams p;
  p.InputSlot = copy.Slot();
  p.OutputSlot = slot;
  p.FirstColumn = 0;
  p.LastColumn = img.Width - 1;
  p.FirstRow = 0;
  p.LastRow = img.Height - 1;
  p.PatchRadius = 2;
  p.SearchRadius = 6;
  p.Strength = 300;
  p.SmoothGradients = true;
  const bool ok = ApplyNLMFilter(p);
  // Runs after a failed filter too. Setting the number to -1 keeps a later user from taking a
  // released slot for a live helper image.
  for (int *helper : {&FilterHelperSlot, &NLMHighPassSlot})
    if (*helper > 0) {
      FreeSlot(*helper);
      *helper = -1;
    }
  return ok;
}

// CopySlot without the planes (the copy's planes are left empty).
bool CopySlotRecords(int srcSlot, int dstSlot) {
  FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  // Puts the source's plane count back on both ways out, since it is changed for the length of the
  // copy.
  struct TRestore {
    FIT &Img;
    int Count;
    ~TRestore() { Img.PlaneCount = Count; }
  } restore{src, src.PlaneCount};
  src.PlaneCount = 0;
  if (!CopySlot(srcSlot, dstSlot))
    return false;
  // Swapping with an empty plane gives the memory back, which clear() need not do. The caller must
  // then supply planes, size and plane count.
  for (Plane &p : SlotImage[static_cast<std::size_t>(dstSlot)].Planes)
    Plane().swap(p);
  return true;
}

} // namespace

// Halves an image by averaging 2x2 blocks without their brightest value, so a single hot pixel
// leaves no trace: 10, 11, 12 and 500 give 33 / 3 = 11. The source must be a different slot; its
// pixels are only read. The target's former image is replaced.
bool Bin2x2WithoutMax(int srcSlot, int dstSlot) {
  if (srcSlot == dstSlot || !AllPlanesProper(srcSlot) || !IsSlotNumber(dstSlot) || dstSlot <= 0)
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  const int sw = src.Width, sh = src.Height, planes = ColourPlanes(src);
  // Takes its size from the resize function so that the binned planes can later be matched, pixel
  // by pixel, with the box-averaged image used for gaps.
  TResizeTarget size;
  const bool resizable = ResizeTargetSize(sw, sh, 0, 0.5, 0.5, 0, false, size);
  // Too small for the resize: half the size rounded up.
  const int dw = resizable ? size.Width : std::max((sw + 1) / 2, 1);
  const int dh = resizable ? size.Height : std::max((sh + 1) / 2, 1);
  std::array<Plane, 4> binned;
  // Shared by the worker threads, hence atomic. Relaxed order is enough, as it carries no other
  // data and is read only after the row passes.
  std::atomic<bool> emptyBlock{false};
  for (int p = 1; p <= planes; ++p) {
    const float *in = src.Planes[static_cast<std::size_t>(p)].data();
    Plane &out = binned[static_cast<std::size_t>(p)];
    out.assign(static_cast<std::size_t>(dw) * static_cast<std::size_t>(dh), NoData);
    ParallelRows(
        0, dh,
        [&](int begin, int end) {
          bool empty = false;
          for (int y = begin; y < end; ++y)
            for (int x = 0; x < dw; ++x) {
              double sum = 0;
              // Starts at the lowest float so that the first valid value replaces it, negative
              // ones included.
              float top = -MaxFloatValue;
              int n = 0;
              for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i) {
                  const int sx = 2 * x + i, sy = 2 * y + j;
                  // When the size is rounded up, the last column or row of blocks reaches past the
                  // image: for width 5 the third block has only column 4.
                  if (sx >= sw || sy >= sh)
                    continue;
                  const float v = in[Index(sx, sy, sw)];
                  if (!IsValid(v))
                    continue;
                  sum += v;
                  top = std::max(top, v);
                  ++n;
                }
              // The brightest value is dropped only if at least two others remain; with one or two
              // valid values it is a plain mean, and with none the pixel stays NoData.
              if (n >= 3)
                out[Index(x, y, dw)] = static_cast<float>((sum - top) / (n - 1));
              else if (n > 0)
                out[Index(x, y, dw)] = static_cast<float>(sum / n);
              else
                empty = true;
            }
          if (empty)
            emptyBlock.store(true, std::memory_order_relaxed);
        },
        8);
  }
  // Blocks without any valid value keep the box-averaged half-size value; without such
  // blocks only the slot's records are copied, not its planes.
  const bool boxNeeded = emptyBlock.load() && resizable;
  if (!(boxNeeded ? CopySlot(srcSlot, dstSlot) : CopySlotRecords(srcSlot, dstSlot)))
    return false;
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  // The box average is used only if its size agrees with the binned planes. If the resize fails,
  // the empty blocks simply stay NoData.
  if (boxNeeded && ResizeImage(dstSlot, 2, 0, 0.5, 0.5, 0, false, false, true) && dst.Width == dw && dst.Height == dh) {
    for (int p = 1; p <= planes; ++p) {
      Plane &out = binned[static_cast<std::size_t>(p)];
      const Plane &box = dst.Planes[static_cast<std::size_t>(p)];
      if (box.size() == out.size())
        for (std::size_t i = 0; i < out.size(); ++i)
          if (out[i] == NoData)
            out[i] = box[i];
    }
  }
  // Set by hand because a records-only copy still has the source's size and a plane count of 0.
  dst.Width = dw;
  dst.Height = dh;
  dst.PlaneCount = src.PlaneCount;
  // Runs over all three planes, so a mono result also clears whatever planes 2 and 3 held.
  for (int p = 1; p <= 3; ++p)
    dst.Planes[static_cast<std::size_t>(p)] = std::move(binned[static_cast<std::size_t>(p)]);
  return true;
}

// Blends b into r in place over the common top left area. Pixels outside it, or without data in
// either image, keep r's value. Unless both are colour images only plane 1 is blended. terms may
// be null.
bool CombineExposures(int rSlot, int bSlot, TExposureTerms *terms) {
  if (rSlot == bSlot || !AllPlanesProper(rSlot) || !AllPlanesProper(bSlot))
    return false;
  FIT &r = SlotImage[static_cast<std::size_t>(rSlot)];
  const FIT &b = SlotImage[static_cast<std::size_t>(bSlot)];
  const int planes = r.IsColor && b.IsColor ? 3 : 1;
  UpdateMinMax(rSlot);
  UpdateMinMax(bSlot);
  const int w = std::min(r.Width, b.Width), h = std::min(r.Height, b.Height);

  // F leads (the brighter exposure), S follows.
  struct TSide {
    const FIT *Img;
    double Min, Range, Max;
  };
  // The minimum is lowered by 0.1 and the range is at least 0.1, so neither the ratio nor the bin
  // factors below divide by zero, even for a flat image.
  const auto side = [](const FIT &img, double extra) {
    return TSide{&img, img.MinValue - 0.1, std::max(static_cast<double>(img.MaxValue) - img.MinValue, 0.1) + extra,
                 img.MaxValue};
  };
  TSide f = side(r, 0), s = side(b, 0);
  {
    // Compares how high each pixel sits within its own image's range. A pixel at 0.2 of r's range
    // and 0.5 of b's contributes 2.5, and a mean above 1 makes b the leading side.
    double sum = 0;
    std::int64_t n = 0;
    const float *rp = r.Planes[1].data();
    const float *bp = b.Planes[1].data();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float p = rp[Index(x, y, r.Width)], q = bp[Index(x, y, b.Width)];
        if (IsValid(p) && IsValid(q)) {
          sum += ((q - s.Min) * f.Range) / ((p - f.Min) * s.Range);
          ++n;
        }
      }
    if (n > 0 && sum / static_cast<double>(n) > 1) {
      f = side(b, 0.01);
      s = side(r, 0.01);
    }
  }
  const bool swapped = f.Img == &b;
  const auto bin = [](double v) { return static_cast<int>(std::clamp(std::nearbyint(v), 0.0, 255.0)); };

  // Calibration on plane 2 of a colour pair, plane 1 else.
  const int calPlane = planes == 3 ? 2 : 1;
  const double kF = 255.0 / f.Range, kS = 255.0 / s.Range;
  // Values of S near either end of its range stay out of the calibration, so clipped or empty
  // pixels do not bend the slope.
  const double low = s.Min + 0.04 * s.Range, high = s.Max - 0.04 * s.Range;
  std::array<double, 256> sum{}, mean{};
  std::array<int, 256> count{};
  const float *fp = f.Img->Planes[static_cast<std::size_t>(calPlane)].data();
  const float *sp = s.Img->Planes[static_cast<std::size_t>(calPlane)].data();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float fv = fp[Index(x, y, f.Img->Width)], sv = sp[Index(x, y, s.Img->Width)];
      if (!IsValid(fv) || !IsValid(sv) || !(sv > low && sv < high))
        continue;
      // For each of the 256 brightness bins of F this gathers the mean of S above its minimum,
      // which is the response curve between the two exposures.
      const int k = bin((fv - f.Min) * kF);
      sum[static_cast<std::size_t>(k)] += sv - s.Min;
      ++count[static_cast<std::size_t>(k)];
    }
  for (int i = 0; i < 256; ++i)
    if (count[static_cast<std::size_t>(i)] > 0)
      mean[static_cast<std::size_t>(i)] = sum[static_cast<std::size_t>(i)] / count[static_cast<std::size_t>(i)];
  double slopeSum = 0, weightSum = 0;
  // Slopes come from bins mirrored about the middle, 25 with 230 up to 100 with 155. The smaller
  // count is the weight, so a pair with an empty bin drops out. Means of 82.5 in bin 200 and 10 in
  // bin 55 give 72.5 / 145 = 0.5 per bin.
  for (int i = 25; i <= 100; ++i) {
    const double wgt = std::min(count[static_cast<std::size_t>(255 - i)], count[static_cast<std::size_t>(i)]);
    if (wgt > 0) {
      slopeSum += wgt * (mean[static_cast<std::size_t>(255 - i)] - mean[static_cast<std::size_t>(i)]) / (255 - 2 * i);
      weightSum += wgt;
    }
  }
  double gain = 1;
  if (weightSum > 0) {
    // Slope times 255 is the rise of S over F's whole range. With an F range of 1000 and a slope
    // of 0.5 the gain is 1000 / 127.5, about 7.8. A falling slope or NaN ends at 1, and very large
    // gains stop at 50.
    gain = f.Range / (slopeSum / weightSum * 255.0);
    if (std::isnan(gain) || gain < 1)
      gain = 1;
    if (gain > 50)
      gain = 50;
  }
  double offset = 0, offsetWeight = 0;
  for (int i = 25; i <= 230; ++i) {
    const int c = count[static_cast<std::size_t>(i)];
    if (c > 0) {
      offset += c * (i / kF - mean[static_cast<std::size_t>(i)] * gain);
      offsetWeight += c;
    }
  }
  offset = offsetWeight > 0 ? offset / offsetWeight - s.Min + f.Min : 0.0;

  // Weight tables: F fades out over its top bins, S fades in above its bottom bins.
  std::array<double, 256> weightF, weightS;
  weightF.fill(1.0);
  weightS.fill(1.0);
  // Both widths shrink as the gain grows. A gain of 5 gives u 4 and v 20: bins 251 to 255 of F get
  // weight 0.
  const int u = static_cast<int>(std::nearbyint(15.0 / gain)) + 1;
  const int v = std::max(static_cast<int>(std::nearbyint(100.0 / gain)), 1);
  for (int i = 255 - u; i <= 255; ++i)
    weightF[static_cast<std::size_t>(i)] = 0;
  // Below the zero bins the weight rises linearly: with u 4 and v 20, bin 241 has 0.5 and bin 231
  // and those under it have 1.
  for (int i = 0; i <= v && 255 - u - i >= 0; ++i)
    weightF[static_cast<std::size_t>(255 - u - i)] = static_cast<double>(i) / v;
  // At gain 5 this is 51 / 3 = 17, so bins 0 to 17 of S carry next to no weight; the following
  // loop raises it with the square until bin 34, and higher bins stay at 1.
  const int t = std::max(static_cast<int>(std::nearbyint(std::nearbyint(255.0 / gain) / 3.0)), 1);
  // The small floor instead of 0 keeps the weight sum above zero where F is faded out completely;
  // without it the blend would divide 0 by 0.
  for (int i = 0; i <= t && i < 256; ++i)
    weightS[static_cast<std::size_t>(i)] = 1e-5;
  for (int i = 0; i <= t && t + i < 256; ++i)
    weightS[static_cast<std::size_t>(t + i)] = (static_cast<double>(i) / t) * (static_cast<double>(i) / t) + 1e-5;

  // out is the same memory as one of the two inputs. This works because both values are read
  // before the write and no pixel looks at its neighbours, which also lets the rows run in
  // parallel.
  for (int p = 1; p <= planes; ++p) {
    const float *fv = f.Img->Planes[static_cast<std::size_t>(p)].data();
    const float *sv = s.Img->Planes[static_cast<std::size_t>(p)].data();
    float *out = r.Planes[static_cast<std::size_t>(p)].data();
    const int fw = f.Img->Width, swd = s.Img->Width;
    ParallelRows(
        0, h,
        [&](int begin, int end) {
          for (int y = begin; y < end; ++y)
            for (int x = 0; x < w; ++x) {
              const float a = fv[Index(x, y, fw)], c = sv[Index(x, y, swd)];
              if (!IsValid(a) || !IsValid(c))
                continue;
              // bin() clamps to 0..255, so a value outside the range measured for its image still
              // finds a table entry.
              const double wf = weightF[static_cast<std::size_t>(bin((a - f.Min) * kF))];
              const double ws = weightS[static_cast<std::size_t>(bin((c - s.Min) * kS))];
              out[Index(x, y, r.Width)] = static_cast<float>((a * wf + (c + offset) * gain * ws) / (wf + ws));
            }
        },
        8);
  }
  if (terms) {
    terms->Swapped = swapped;
    terms->Gain = gain;
    terms->Offset = offset;
    terms->Counts = count;
  }
  return true;
}

// Turns a dark into a smooth image of the same size. If the dark's smaller side is 500 or less,
// nothing is binned and the smoothing works on what resultSlot already holds, so the caller must
// have put the dark's copy there. binnings may be null.
bool MakeBiasImage(int darkSlot, int resultSlot, int *binnings) {
  if (!AllPlanesProper(darkSlot) || !AllPlanesProper(resultSlot) || darkSlot == resultSlot)
    return false;
  const int width = SlotImage[static_cast<std::size_t>(darkSlot)].Width;
  const int height = SlotImage[static_cast<std::size_t>(darkSlot)].Height;
  int count = 0;
  if (std::min(width, height) > 500) {
    if (!Bin2x2WithoutMax(darkSlot, resultSlot))
      return false;
    // The first binning goes straight from the dark to the result, hence the 1. A smaller side of
    // 3000 that halves to 1500, 750 and 375 counts 3.
    count = 1 + BinWhileAbove(resultSlot, 500);
  }
  if (binnings)
    *binnings = count;
  if (!SmoothBiasPlane(resultSlot))
    return false;
  return ResizeImage(resultSlot, 2, width, 0, 0, height, true, false, false);
}

// Handles the three colour classes of a mono Bayer dark one after another, because neighbouring
// pixels belong to different colours and must not be smoothed together. The result slot is written
// at the end of each round, so a failure in a later round leaves the earlier colours in place.
bool MakeBayerBiasImage(int darkSlot, int resultSlot) {
  if (!HasProperPlane(darkSlot, 1) || !HasProperPlane(resultSlot, 1) || darkSlot == resultSlot)
    return false;
  const FIT &dark = SlotImage[static_cast<std::size_t>(darkSlot)];
  if (dark.IsColor)
    return false;
  const int g = DetectGreenPhaseForced(darkSlot);
  const int width = dark.Width, height = dark.Height;
  const int hw = width / 2, hh = height / 2;
  if (hw < 1 || hh < 1)
    return false;
  const float *in = dark.Planes[1].data();
  for (int colour = 0; colour < 3; ++colour) {
    ScratchSlot scratch;
    const int p = scratch.Slot();
    // The copy supplies the image record; its full-size plane is replaced below by the half-size
    // plane of one colour.
    if (p <= 0 || !CopySlot(darkSlot, p))
      return false;
    FIT &half = SlotImage[static_cast<std::size_t>(p)];
    Plane plane(static_cast<std::size_t>(hw) * static_cast<std::size_t>(hh));
    for (int j = 0; j < hh; ++j)
      for (int k = 0; k < hw; ++k) {
        float v;
        // Colour 0 is the non-green pixel of even rows, colour 1 that of odd rows, colour 2 the
        // two greens. For g = 0 the greens of a block sit at (0,0) and (1,1), colour 0 at (1,0)
        // and colour 1 at (0,1).
        if (colour == 0) {
          v = in[Index(2 * k + 1 - g, 2 * j, width)];
        } else if (colour == 1) {
          v = in[Index(2 * k + g, 2 * j + 1, width)];
        } else {
          // The two greens are averaged; if one has no data the other is taken, and if both lack
          // it the pixel stays without data.
          const float a = in[Index(2 * k + g, 2 * j, width)], b = in[Index(2 * k + 1 - g, 2 * j + 1, width)];
          v = IsValid(a) && IsValid(b) ? 0.5f * (a + b) : (IsValid(a) ? a : b);
        }
        plane[Index(k, j, hw)] = v;
      }
    // Size and plane must change together, since the binning and smoothing that follow take their
    // bounds from the record.
    half.Width = hw;
    half.Height = hh;
    half.Planes[1] = std::move(plane);
    BinWhileAbove(p, 300);
    // The final size is checked because the copy loop below indexes the smoothed plane with the
    // dark's width.
    if (!SmoothBiasPlane(p) || !ResizeImage(p, 2, width, 0, 0, height, true, false, false) || !HasProperPlane(p, 1) ||
        half.Width != width || half.Height != height)
      return false;
    FIT &out = SlotImage[static_cast<std::size_t>(resultSlot)];
    const float *smooth = half.Planes[1].data();
    for (int y = 0; y < std::min(height, out.Height); ++y)
      for (int x = 0; x < std::min(width, out.Width); ++x) {
        // Each round writes only the positions of its own colour; the three sets do not overlap
        // and together cover the common area.
        const bool green = (x + y + g) % 2 == 0;
        const bool mine = colour == 2 ? green : (!green && (y % 2) == colour);
        if (mine)
          out.Planes[1][Index(x, y, out.Width)] = smooth[Index(x, y, width)];
      }
  }
  return true;
}

// Brings the colour classes of a mono Bayer flat to one level. Means are measured on srcSlot and
// the factors applied to resultSlot, which must have the same size. Measuring ends before the
// first write, so both may be the same slot. factors may be null.
bool NormalizeBayerFlat(int srcSlot, int resultSlot, std::array<double, 3> *factors) {
  if (!HasProperPlane(srcSlot, 1) || !HasProperPlane(resultSlot, 1))
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &out = SlotImage[static_cast<std::size_t>(resultSlot)];
  if (src.IsColor || out.Width != src.Width || out.Height != src.Height)
    return false;
  const int g = DetectGreenPhaseForced(srcSlot);
  // Class 0 green, 1 the colour of even rows, 2 that of odd rows.
  const auto classOf = [g](int x, int y) { return (x + y) % 2 == g ? 0 : 1 + (y % 2); };
  // Summed in double and counted in 64 bits, as a class can hold millions of pixels.
  std::array<double, 3> sum{}, mean{1, 1, 1};
  std::array<std::int64_t, 3> count{};
  for (int y = 0; y < src.Height; ++y)
    for (int x = 0; x < src.Width; ++x) {
      const float v = src.Planes[1][Index(x, y, src.Width)];
      if (IsValid(v)) {
        sum[static_cast<std::size_t>(classOf(x, y))] += v;
        ++count[static_cast<std::size_t>(classOf(x, y))];
      }
    }
  double target = 1.0;
  int nonEmpty = 0;
  double meanSum = 0;
  for (std::size_t c = 0; c < 3; ++c)
    if (count[c] > 0) {
      mean[c] = sum[c] / static_cast<double>(count[c]);
      meanSum += mean[c];
      ++nonEmpty;
    }
  // Green is the reference. Means of 2000 for green, 1000 and 1600 give the factors 1, 2 and 1.25.
  // Without valid green pixels the average of the other class means takes its place.
  if (count[0] > 0)
    target = mean[0];
  else if (nonEmpty > 0)
    target = meanSum / nonEmpty;
  std::array<double, 3> factor{1, 1, 1};
  // A class with a mean of 0 or less keeps the factor 1, which avoids dividing by zero or flipping
  // signs.
  for (std::size_t c = 0; c < 3; ++c)
    if (mean[c] > 0)
      factor[c] = target / mean[c];
  for (int y = 0; y < out.Height; ++y)
    for (int x = 0; x < out.Width; ++x) {
      float &v = out.Planes[1][Index(x, y, out.Width)];
      if (IsValid(v))
        v = static_cast<float>(v * factor[static_cast<std::size_t>(classOf(x, y))]);
    }
  // The colours are now levelled in the pixel values themselves, so the recorded balance is set to
  // neutral.
  out.WhiteBalance = {1.0f, 1.0f, 1.0f, 1.0f};
  if (factors)
    *factors = factor;
  return true;
}

} // namespace quenlith
