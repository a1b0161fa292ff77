/*
 * Calibrates image slots in place with a dark and a flat. SubtractImage takes the dark off the
 * area both slots share, scaled by FindDarkScale if asked, and afterwards replaces the dark's hot
 * pixels from their already calibrated neighbours or marks them as NoData. DivideByFlat divides by
 * the flat plane by plane, or by colour class on a raw mosaic, optionally after fitting a response
 * and a gradient that sharpen the histogram of the result. Parallel bands write disjoint rows or
 * lists of their own; the hot pixel lists of recent darks are shared state behind HotCacheLock.
 */
#include "measure/DarkFlat.h"

#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "measure/GreenPhase.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace quenlith {

namespace {

// Rows per band of the whole-image loops: bands of a few rows keep the pool busy
// without making the partial sums many.
constexpr int BandGrain = 8;

// True when plane 1, 2 or 3 of a used slot holds at least Width x Height values. The loops below
// index planes through raw pointers without bounds checks, so callers ask this first.
bool HasPlane(int slot, int plane) {
  if (!IsUsedSlot(slot) || plane < 1 || plane > 3)
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  return img.Width > 0 && img.Height > 0 &&
         img.Planes[static_cast<std::size_t>(plane)].size() >=
             static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
}

// The plane of the dark that calibrates plane i of an image: the same plane of a colour
// dark, else plane 1.
int DarkPlaneFor(int darkSlot, int plane) {
  const FIT &dark = SlotImage[static_cast<std::size_t>(darkSlot)];
  // The fallback to plane 1 is not checked here: a caller still has to ask HasPlane for the plane
  // it gets.
  return dark.IsColor && HasPlane(darkSlot, plane) ? plane : 1;
}

// Squared steps and their number. Each band fills its own pair and the division comes after all
// are added, so bands with few usable pixels do not weigh more than they should.
struct TStepSums {
  double Sum = 0;
  std::int64_t Count = 0;
};

// Mean square of the steps between neighbouring differences image - k dark along the even
// columns of each row; a pixel that is not valid or whose dark reaches the limit breaks the
// chain. Count 0 when no step exists.
TStepSums DarkStepSums(const float *image, int imageWidth, const float *dark, int darkWidth, int width, int height,
                       double k, double limit) {
  // Pixels two columns apart have the same colour on a mosaic row, so the colour pattern does not
  // count as a step. A width of 7 gives 3 columns: x = 0, 2 and 4.
  const int columns = width / 2;
  return ParallelReduceRows(
      0, height, TStepSums{},
      [&](int first, int end, TStepSums &acc) {
        for (int y = first; y < end; ++y) {
          const float *a = image + static_cast<std::size_t>(y) * static_cast<std::size_t>(imageWidth);
          const float *d = dark + static_cast<std::size_t>(y) * static_cast<std::size_t>(darkWidth);
          // The chain starts afresh on each row, so the end of one row is never compared with the
          // start of the next, and a band's sum needs nothing from the band before it.
          bool chain = false;
          double previous = 0;
          for (int i = 0; i < columns; ++i) {
            const int x = 2 * i;
            const float av = a[x], dv = d[x];
            // None of these tests depends on k, so every scale is judged on the same steps and the
            // same Count. The negated comparison also rejects a NaN in the dark.
            if (!IsValid(av) || !IsValid(dv) || !(dv < limit)) {
              chain = false;
              continue;
            }
            // With image 1010, 1052 over dark 10, 60, k = 0.8 gives 1002 and 1004, a step of 2
            // that adds 4; k = 1 gives 1000 and 992, a step of -8 that adds 64. The scale that
            // removes the dark's pattern best has the smallest sum.
            const double diff = static_cast<double>(av) - k * static_cast<double>(dv);
            if (chain) {
              const double step = diff - previous;
              acc.Sum += step * step;
              ++acc.Count;
            }
            previous = diff;
            chain = true;
          }
        }
      },
      [](TStepSums &total, const TStepSums &part) {
        total.Sum += part.Sum;
        total.Count += part.Count;
      },
      BandGrain);
}

// The hot pixels of one plane: positions and the value they get. Found on an unchanged
// plane and applied afterwards, so that a repair never reads another repair and the
// result does not depend on the order of the bands.
struct THotPixel {
  // Offset into the image plane, counted with the image's row width, not the dark's.
  std::size_t Index = 0;
  float Value = 0;
};

// What the search and the repair need for one plane. Width and Height bound the area both planes
// cover, while rows are stepped with ImageWidth and DarkWidth, which may be larger.
struct THotPixelJob {
  const float *Image = nullptr;
  int ImageWidth = 0;
  const float *Dark = nullptr;
  int DarkWidth = 0;
  int Width = 0; // common area
  int Height = 0;
  // Set by HotCandidatesFor; HotThreshold gives no meaningful answer before that.
  double Tolerance = 0;
  bool MarkAsNoData = false;
  bool Raw = false;
  // Parity of x + y at the green pixels; read only when Raw is set.
  int GreenPhase = 0;
};

// The threshold above which the dark pixel (x, y) is hot: the mean of the two lowest dark
// values of its same-colour neighbourhood (centre included) plus the tolerance. False when
// the centre is no hot pixel (or not valid).
bool HotThreshold(const THotPixelJob &job, int x, int y, double &threshold) {
  // Reads up to two pixels away in both directions, so the caller keeps x and y at least two
  // pixels inside the dark.
  const auto drk = [&](int xx, int yy) {
    return job
        .Dark[static_cast<std::size_t>(yy) * static_cast<std::size_t>(job.DarkWidth) + static_cast<std::size_t>(xx)];
  };
  const float centre = drk(x, y);
  if (!IsValid(centre))
    return false;
  // Both minima start at the centre, so a centre without valid neighbours yields its own value
  // plus the tolerance and is not hot for a tolerance of zero or more.
  float m1 = centre, m2 = centre;
  for (int j = -1; j <= 1; ++j)
    for (int i = -1; i <= 1; ++i) {
      // Steps of two stay on the same colour of a mosaic; the nine samples span five by five
      // pixels.
      const float v = drk(x + 2 * i, y + 2 * j);
      if (!IsValid(v))
        continue;
      if (v < m1) {
        m2 = m1;
        m1 = v;
      } else if (v < m2) {
        m2 = v;
      }
    }
  // Example: centre 500, lowest neighbours 100 and 102, tolerance 30 give a threshold of 131, so
  // the centre is hot. Using the two lowest values keeps other hot pixels nearby from raising the
  // threshold.
  threshold = (static_cast<double>(m1) + m2) / 2.0 + job.Tolerance;
  return centre > threshold;
}

// The hot pixels of a dark (positions inside the two-pixel border of the common area, row
// by row), which depend on the dark alone: found once and used for every light the dark
// calibrates while it stays as it is.
struct THotCandidates {
  // The fields from here to Fingerprint are the key: all of them must match before an entry is
  // used again.
  const float *Dark = nullptr;
  std::size_t Length = 0;
  int DarkWidth = 0, Width = 0, Height = 0;
  double Sigma = 0;
  bool Vector = false;
  std::uint64_t Fingerprint = 0;
  double Tolerance = 0;                    // 1.5 x sigma x the dark's noise
  // Row order is what lets RowStart address the points of a row as one contiguous range.
  std::vector<std::pair<int, int>> Points; // (x, y) in row order
  std::vector<std::size_t> RowStart;       // first point of each row, Height + 1 entries
};

// A fingerprint of the dark's values: bands mixed word by word, combined in band order.
std::uint64_t DarkFingerprint(const float *dark, int darkWidth, int rows) {
  // Works on the bits of the floats, not their values, so 0 and -0 count as different. The result
  // is compared only with fingerprints made by this same function.
  return ParallelReduceRows(
      0, rows, std::uint64_t{0},
      [&](int first, int end, std::uint64_t &acc) {
        // The band's first row goes into the seed, so two bands with equal contents at different
        // places do not hash alike.
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(first);
        const std::size_t from = static_cast<std::size_t>(first) * static_cast<std::size_t>(darkWidth);
        const std::size_t to = static_cast<std::size_t>(end) * static_cast<std::size_t>(darkWidth);
        std::size_t i = from;
        for (; i + 2 <= to; i += 2) {
          std::uint64_t w = 0;
          // Copying the bytes reads two floats as one 64-bit word without an alignment or aliasing
          // problem. With an odd number of values the last one goes through the 32-bit loop below.
          std::memcpy(&w, dark + i, 8);
          h = (h ^ w) * 0x100000001B3ull;
          h ^= h >> 29;
        }
        for (; i < to; ++i) {
          std::uint32_t w = 0;
          std::memcpy(&w, dark + i, 4);
          h = (h ^ w) * 0x100000001B3ull;
        }
        acc = (acc ^ h) * 0xFF51AFD7ED558CCDull + 1;
      },
      [](std::uint64_t &total, const std::uint64_t &part) { total = (total ^ part) * 0xC4CEB9FE1A85EC53ull + 7; },
      BandGrain);
}

// Guards HotCache and also the reference HotCandidatesFor returns, so it has to be held until the
// candidates are no longer read.
std::mutex HotCacheLock;
std::vector<THotCandidates> HotCache; // a few darks (the planes of a colour dark)

// The job's tolerance is set from the dark's noise here (kept with the candidates).
const THotCandidates &HotCandidatesFor(THotPixelJob &job, int darkSlot, int darkPlane) {
  const std::size_t darkLength =
      SlotImage[static_cast<std::size_t>(darkSlot)].Planes[static_cast<std::size_t>(darkPlane)].size();
  // The fingerprint covers all full rows of the dark plane, not just the common area, because the
  // noise behind the tolerance is estimated for the plane as a whole.
  const int darkRows = static_cast<int>(darkLength / static_cast<std::size_t>(std::max(job.DarkWidth, 1)));
  const std::uint64_t fingerprint = DarkFingerprint(job.Dark, job.DarkWidth, darkRows);
  const bool vector = UseSSE;
  // The address alone would not identify a dark, since the same buffer can be filled with other
  // values; the fingerprint catches that.
  for (const THotCandidates &c : HotCache)
    if (c.Dark == job.Dark && c.Length == darkLength && c.DarkWidth == job.DarkWidth && c.Width == job.Width &&
        c.Height == job.Height && c.Sigma == HotPixelSigma && c.Vector == vector && c.Fingerprint == fingerprint) {
      // The job needs the tolerance on a hit as well, because RepairHotPixels computes each
      // threshold again.
      job.Tolerance = c.Tolerance;
      return c;
    }
  // Example: a noise of 4 and a HotPixelSigma of 5 give a tolerance of 30.
  job.Tolerance = static_cast<double>(EstimatePlaneNoise(darkSlot, darkPlane)) * 1.5 * HotPixelSigma;
  THotCandidates c;
  c.Dark = job.Dark;
  c.Length = darkLength;
  c.DarkWidth = job.DarkWidth;
  c.Width = job.Width;
  c.Height = job.Height;
  c.Sigma = HotPixelSigma;
  c.Vector = vector;
  c.Fingerprint = fingerprint;
  c.Tolerance = job.Tolerance;
  const TRowBands bands = SplitRows(0, job.Height, BandGrain);
  // One list per band, written by the one thread that handles the band, so no lock is needed.
  // Joining the lists in band order gives row order whatever the order in which the bands finish.
  std::vector<std::vector<std::pair<int, int>>> found(static_cast<std::size_t>(bands.Count));
  ParallelRows(0, bands.Count, [&](int firstBand, int endBand) {
    for (int b = firstBand; b < endBand; ++b) {
      auto &list = found[static_cast<std::size_t>(b)];
      // The two-pixel border is left out because HotThreshold reads two pixels to each side. A
      // common area less than five pixels wide or high has no candidates.
      for (int y = std::max(bands.BandBegin(b), 2); y < bands.BandEnd(b) && y < job.Height - 2; ++y)
        for (int x = 2; x < job.Width - 2; ++x) {
          double threshold = 0;
          if (HotThreshold(job, x, y, threshold))
            list.emplace_back(x, y);
        }
    }
  });
  c.RowStart.assign(static_cast<std::size_t>(job.Height) + 1, 0);
  for (const auto &list : found)
    for (const auto &point : list) {
      c.Points.push_back(point);
      // Counts go one entry further than their row, so that the running sum turns them into start
      // positions. With three points in row 2 and one in row 3 of six rows, RowStart becomes 0, 0,
      // 0, 3, 4, 4, 4: row 2 owns points 0 to 2 and row 3 owns point 3.
      ++c.RowStart[static_cast<std::size_t>(point.second) + 1];
    }
  for (std::size_t y = 1; y < c.RowStart.size(); ++y)
    c.RowStart[y] += c.RowStart[y - 1];
  // At most four entries are kept; the one added first goes, even if it was used recently. Erasing
  // and adding both move entries, which ends the life of earlier references.
  if (HotCache.size() >= 4)
    HotCache.erase(HotCache.begin());
  HotCache.push_back(std::move(c));
  return HotCache.back();
}

// The repair of the hot pixel (x, y): positions and the value it gets.
void RepairValue(const THotPixelJob &job, int x, int y, double threshold, std::vector<THotPixel> &out) {
  const auto img = [&](int xx, int yy) {
    return job
        .Image[static_cast<std::size_t>(yy) * static_cast<std::size_t>(job.ImageWidth) + static_cast<std::size_t>(xx)];
  };
  const auto drk = [&](int xx, int yy) {
    return job
        .Dark[static_cast<std::size_t>(yy) * static_cast<std::size_t>(job.DarkWidth) + static_cast<std::size_t>(xx)];
  };
  const std::size_t index =
      static_cast<std::size_t>(y) * static_cast<std::size_t>(job.ImageWidth) + static_cast<std::size_t>(x);
  // Marking needs no neighbours, so neither Raw nor GreenPhase matters on this path.
  if (job.MarkAsNoData) {
    out.push_back({index, NoData});
    return;
  }
  // Eight places suffice: the diagonals are added to at most two direct neighbours, and the outer
  // ring is read only while the list is empty.
  float values[8];
  int n = 0;
  const auto take = [&](int xx, int yy) {
    const float d = drk(xx, yy);
    const float v = img(xx, yy);
    // A neighbour counts only if its own dark value lies below this pixel's threshold, so that one
    // hot pixel is not repaired from another.
    if (IsValid(d) && d < threshold && IsValid(v))
      values[n++] = v;
  };
  // On a raw mosaic the direct neighbours have other colours and are skipped.
  if (!job.Raw) {
    take(x, y - 1);
    take(x - 1, y);
    take(x + 1, y);
    take(x, y + 1);
  }
  // On a raw mosaic the diagonal neighbours share the colour only at green pixels, which the
  // parity test selects. Elsewhere they merely fill up when fewer than three direct neighbours
  // were usable.
  if (n < 3 && (!job.Raw || (x + y) % 2 == job.GreenPhase)) {
    take(x - 1, y - 1);
    take(x + 1, y - 1);
    take(x - 1, y + 1);
    take(x + 1, y + 1);
  }
  // Last resort, and the regular source for the raw pixels that are not green: the eight pixels
  // two away, which have the same colour.
  if (n == 0)
    for (int j = -1; j <= 1; ++j)
      for (int i = -1; i <= 1; ++i)
        if (i != 0 || j != 0)
          take(x + 2 * i, y + 2 * j);
  if (n > 0)
    out.push_back({index, Quantile(n, values, 0.5f)});
}

// Finds all repairs on the unchanged plane, then writes them. The job is a copy because
// HotCandidatesFor fills in its tolerance; image is the writable pointer to the plane that
// job.Image reads.
void RepairHotPixels(THotPixelJob job, int darkSlot, int darkPlane, float *image) {
  // Held for the whole repair, because hot refers to an entry inside HotCache that another call
  // could move or erase.
  std::lock_guard<std::mutex> hold(HotCacheLock);
  const THotCandidates &hot = HotCandidatesFor(job, darkSlot, darkPlane);
  const TRowBands bands = SplitRows(0, job.Height, BandGrain);
  std::vector<std::vector<THotPixel>> found(static_cast<std::size_t>(bands.Count));
  // Bands are found in parallel; each band writes only its own list.
  ParallelRows(0, bands.Count, [&](int firstBand, int endBand) {
    for (int b = firstBand; b < endBand; ++b) {
      auto &list = found[static_cast<std::size_t>(b)];
      const std::size_t from = hot.RowStart[static_cast<std::size_t>(bands.BandBegin(b))];
      // RowStart has one entry more than there are rows, so the end of the last band is a valid
      // index too.
      const std::size_t to = hot.RowStart[static_cast<std::size_t>(bands.BandEnd(b))];
      for (std::size_t i = from; i < to; ++i) {
        const auto [x, y] = hot.Points[i];
        // A pixel without data stays so; it is not filled from its neighbours.
        if (!IsValid(job.Image[static_cast<std::size_t>(y) * static_cast<std::size_t>(job.ImageWidth) +
                               static_cast<std::size_t>(x)]))
          continue;
        double threshold = 0;
        // The result is ignored because each candidate is already known to be hot; only the
        // threshold is wanted, for choosing the neighbours.
        HotThreshold(job, x, y, threshold);
        RepairValue(job, x, y, threshold, list);
      }
    }
  });
  // Runs after the parallel part has ended, so no repair can be read as a neighbour of another.
  for (const auto &list : found)
    for (const THotPixel &hot : list)
      image[hot.Index] = hot.Value;
}

} // namespace

// Takes one dark row off an image row in place. An invalid image pixel is left untouched, while a
// valid one over an invalid dark pixel becomes NoData, as its dark signal is unknown.
void SubtractDarkRowPlain(float *row, const float *dark, int count) {
  for (int x = 0; x < count; ++x) {
    const float v = row[x];
    if (!IsValid(v))
      continue;
    const float dv = dark[x];
    row[x] = IsValid(dv) ? v - dv : NoData;
  }
}

// Searches the factor k for which image - k dark is smoothest, by moving and narrowing three
// equally spaced scales. Returns 0.8 when a slot or plane is unusable; when no steps can be
// compared, all scores tie and the answer is 0.8 as well.
double FindDarkScale(int imageSlot, int darkSlot, bool noLimit) {
  constexpr double NoScore = 1e18;
  if (!IsUsedSlot(imageSlot) || !IsUsedSlot(darkSlot))
    return 0.8;
  const FIT &image = SlotImage[static_cast<std::size_t>(imageSlot)];
  const FIT &dark = SlotImage[static_cast<std::size_t>(darkSlot)];
  // A colour slot is judged on its plane 2 alone, and the one factor found then serves all planes.
  const int imagePlane = image.IsColor ? 2 : 1;
  const int darkPlane = dark.IsColor ? 2 : 1;
  if (!HasPlane(imageSlot, imagePlane) || !HasPlane(darkSlot, darkPlane))
    return 0.8;
  // A noise value stored with the dark takes precedence over an estimate.
  const double sigma = dark.MasterDarkRms > 0 ? dark.MasterDarkRms : EstimatePlaneNoise(darkSlot, darkPlane);
  double limit = NoScore;
  if (!noLimit) {
    TQuantileLevels levels;
    RegionQuantiles(darkSlot, darkPlane, 0, dark.Width - 1, 0, dark.Height - 1, 95, 95, levels);
    // Dark values well above the 95 % level are kept out of the fit. SubtractImage asks for this
    // when hot pixels are repaired later; otherwise they take part, so that the scale suits them
    // too.
    limit = levels.LowLevel + 6.0 * sigma;
  }
  const int width = std::min(image.Width, dark.Width);
  const int height = std::min(image.Height, dark.Height);
  const float *a = image.Planes[static_cast<std::size_t>(imagePlane)].data();
  const float *d = dark.Planes[static_cast<std::size_t>(darkPlane)].data();
  const auto score = [&](double k) {
    const TStepSums s = DarkStepSums(a, image.Width, d, dark.Width, width, height, k, limit);
    if (s.Count == 0)
      return NoScore;
    // The scaled dark brings in noise of its own that grows with k; without this term, smaller
    // factors would look better than they are. With sigma 10 and k = 0.8, 64 is taken off. The
    // floor at zero means several scales can tie.
    return std::max(s.Sum / static_cast<double>(s.Count) - (sigma * k) * (sigma * k), 0.0);
  };

  double k[3] = {0.8, 1.0, 1.2};
  double v[3] = {0, 0, 0};
  bool known[3] = {false, false, false};
  double step = 0.2;
  // At most twelve moves. The thirteenth pass only scores the scale that the last move introduced,
  // so all three scores are valid when the best is picked.
  for (int pass = 1; pass <= 13; ++pass) {
    for (int i = 0; i < 3; ++i)
      if (!known[i]) {
        v[i] = score(k[i]);
        known[i] = true;
      }
    if (pass == 13)
      break;
    // The lower end is better: shift all three down, from 0.8, 1.0, 1.2 to 0.6, 0.8, 1.0. Two
    // scores move along with their scales and only the new end is computed.
    if (v[0] < v[1]) {
      for (double &ki : k)
        ki -= step;
      v[2] = v[1];
      v[1] = v[0];
      known[0] = false;
    } else if (v[2] < v[1]) {
      for (double &ki : k)
        ki += step;
      v[0] = v[1];
      v[1] = v[2];
      // The middle is no worse than either end, so the search narrows towards the better end: 0.8,
      // 1.0, 1.2 becomes 0.8, 0.9, 1.0 when the lower end wins. Again only one score is new.
      known[2] = false;
    } else if (v[0] < v[2]) {
      k[2] = k[1];
      v[2] = v[1];
      step /= 2;
      k[1] -= step;
      known[1] = false;
    } else if (v[2] < v[0]) {
      k[0] = k[1];
      v[0] = v[1];
      step /= 2;
      k[1] += step;
      known[1] = false;
    } else {
      // Both ends score alike and the middle is no worse, so there is no side to prefer.
      break;
    }
  }
  int best = 0;
  // The strict comparison makes the smallest factor win a tie.
  for (int i = 1; i < 3; ++i)
    if (v[i] < v[best])
      best = i;
  return k[best];
}

// Subtracts first and repairs second, so that repairs are medians of calibrated values. Pixels
// outside the area shared with the dark stay as they are, and slot 0 is not accepted as a dark.
void SubtractImage(int slot, int darkSlot, bool scaleToMatch, bool hotPixelRepair) {
  if (darkSlot <= 0 || !IsUsedSlot(slot) || !IsUsedSlot(darkSlot))
    return;
  BusyCursor busy;
  FIT &image = SlotImage[static_cast<std::size_t>(slot)];
  const FIT &dark = SlotImage[static_cast<std::size_t>(darkSlot)];
  // The scale is found once, before any plane is changed, because FindDarkScale reads the same
  // image slot.
  const double k = scaleToMatch ? FindDarkScale(slot, darkSlot, !hotPixelRepair) : 1.0;
  const int width = std::min(image.Width, dark.Width);
  // The dark's rows, but never beyond the image's own.
  const int height = std::min(image.Height, dark.Height);
  if (width <= 0 || height <= 0)
    return;

  // Declared outside the loop so that the level found for plane 1 carries over to the later
  // planes.
  double pedestal = 0;
  for (int plane = 1; plane <= std::min(image.PlaneCount, 3); ++plane) {
    if (!HasPlane(slot, plane))
      continue;
    const int darkPlane = DarkPlaneFor(darkSlot, plane);
    if (!HasPlane(darkSlot, darkPlane))
      continue;
    // A grey dark keeps the level of its plane 1 for every plane of a colour image.
    if (scaleToMatch && darkPlane == plane) {
      TQuantileLevels levels;
      // The 30 % level of the dark stands for its constant part, which must not be scaled with the
      // rest.
      RegionQuantiles(darkSlot, darkPlane, 0, dark.Width - 1, 0, dark.Height - 1, 30, 30, levels);
      pedestal = levels.LowLevel;
    }
    float *a = image.Planes[static_cast<std::size_t>(plane)].data();
    const float *d = dark.Planes[static_cast<std::size_t>(darkPlane)].data();
    const std::size_t aw = static_cast<std::size_t>(image.Width);
    const std::size_t dw = static_cast<std::size_t>(dark.Width);
    if (!scaleToMatch) {
      // Without scaling it is a plain float subtraction, for which a vector version exists.
      const auto subtractRow = UseSSE2 ? SubtractDarkRowSse : SubtractDarkRowPlain;
      ParallelRows(
          0, height,
          [&](int first, int end) {
            for (int y = first; y < end; ++y) {
              subtractRow(a + static_cast<std::size_t>(y) * aw, d + static_cast<std::size_t>(y) * dw, width);
            }
          },
          BandGrain);
    } else {
      const double p = pedestal;
      ParallelRows(
          0, height,
          [&](int first, int end) {
            for (int y = first; y < end; ++y) {
              float *row = a + static_cast<std::size_t>(y) * aw;
              const float *drow = d + static_cast<std::size_t>(y) * dw;
              for (int x = 0; x < width; ++x) {
                const float v = row[x];
                if (!IsValid(v))
                  continue;
                const float dv = drow[x];
                // Only the part of the dark above the pedestal is scaled; the pedestal comes off
                // in full. With v = 1000, dv = 150, p = 100 and k = 0.8 the result is 1000 - 40 -
                // 100 = 860.
                row[x] = IsValid(dv) ? static_cast<float>(v - (dv - p) * k - p) : NoData;
              }
            }
          },
          BandGrain);
    }
  }

  if (!hotPixelRepair)
    return;
  const bool markAsNoData = BatchRunning && BatchStacksWithMarks;
  // Stays -1 when no mosaic is detected or when pixels are only marked; Raw is then false and
  // GreenPhase is not read.
  int phase = -1;
  if (!markAsNoData && image.PlaneCount == 1)
    phase = DetectGreenPhase(slot);
  for (int plane = 1; plane <= std::min(image.PlaneCount, 3); ++plane) {
    if (!HasPlane(slot, plane))
      continue;
    const int darkPlane = DarkPlaneFor(darkSlot, plane);
    if (!HasPlane(darkSlot, darkPlane))
      continue;
    THotPixelJob job;
    job.Image = image.Planes[static_cast<std::size_t>(plane)].data();
    job.ImageWidth = image.Width;
    job.Dark = dark.Planes[static_cast<std::size_t>(darkPlane)].data();
    job.DarkWidth = dark.Width;
    job.Width = width;
    job.Height = height;
    job.MarkAsNoData = markAsNoData;
    job.Raw = phase >= 0;
    job.GreenPhase = phase;
    RepairHotPixels(job, darkSlot, darkPlane, image.Planes[static_cast<std::size_t>(plane)].data());
  }
}

namespace {

// Which pixels of a plane one pass of the flat division works on.
struct TFlatClass {
  bool Raw = false;
  int Phase = 0; // green phase
  int Class = 0; // 1 green, 2 other pixels of even rows, 3 other pixels of odd rows
  // For a raw image the classes 1, 2 and 3 cover each pixel exactly once, so three passes divide
  // no pixel twice. With Phase 0, (0,0) is green, (1,0) belongs to class 2 and (0,1) to class 3.
  bool Contains(int x, int y) const {
    if (!Raw)
      return true;
    const bool green = ((x + y) & 1) == Phase;
    if (Class == 1)
      return green;
    return !green && (y & 1) == (Class == 2 ? 0 : 1);
  }
};

// The response of the flat and the gradient that the optimisation fits.
struct TFlatResponse {
  double C[5] = {1, 0, 0, 0, 0}; // linear, quadratic, offset, gradient x, gradient y
  double Mean = 1;               // class mean of the flat
  double Gradient = 0;           // 2 % of the image's range
  int Width = 1, Height = 1;     // the flat's
  // C[2] + C[0] n + C[1] n², with n the flat relative to its mean. The initial values return n
  // itself: f = 1200 at a mean of 1000 gives 1.2, and with C[1] = 0.1 it gives 1.344.
  double Response(double f) const {
    const double n = f / Mean;
    return n * (C[1] * n + C[0]) + C[2];
  }
  // A linear ramp that is zero in the middle of the flat. With Gradient 20 and C[3] = 1 it runs
  // from -10 at x = 0 to nearly +10 at the right edge.
  double Gx(int x) const { return (Width / 2.0 - x) * (-Gradient * C[3] / Width); }
  double Gy(int y) const { return (Height / 2.0 - y) * (-Gradient * C[4] / Height); }
};

// The inputs of the histogram that stay fixed while OptimiseFlatResponse varies the response.
// Image and Flat are only read through it.
struct TFlatJob {
  const float *Image = nullptr; // dst plane
  int ImageWidth = 0;
  int ImageHeight = 0;
  const float *Flat = nullptr;
  int FlatWidth = 0;
  int FlatHeight = 0;
  TFlatClass Class;
  double CutOff = 0;
};

// The sharpness of the histogram of the corrected image: its highest bin, or near the
// peak the highest value of the histogram interpolated by cubic convolution.
double HistogramSharpness(const TFlatJob &job, const TFlatResponse &r, int bins, double range, int step) {
  const int width = std::min(job.ImageWidth, job.FlatWidth);
  const int height = std::min(job.ImageHeight, job.FlatHeight);
  // The sum of the coefficients is the response at the flat's mean. Including it cancels a common
  // factor in them: doubling all three halves v / n and doubles this scale, so a mere rescaling
  // cannot pass for a sharper histogram.
  const double binScale = (r.C[0] + r.C[1] + r.C[2]) * bins / (range + 0.01);
  // Rounded up so that the last sampled row counts: height 10 with step 4 gives 3 rows, 0, 4 and
  // 8.
  const int rows = height > 0 ? (height + step - 1) / step : 0;
  std::vector<std::uint32_t> hist = ParallelReduceRows(
      0, rows, std::vector<std::uint32_t>(),
      [&](int first, int end, std::vector<std::uint32_t> &acc) {
        acc.assign(static_cast<std::size_t>(bins), 0);
        for (int i = first; i < end; ++i) {
          const int y = i * step;
          const double gy = r.Gy(y);
          const float *row = job.Image + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.ImageWidth);
          const float *frow = job.Flat + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.FlatWidth);
          for (int x = 0; x < width; x += step) {
            if (!job.Class.Contains(x, y))
              continue;
            const float v = row[x], f = frow[x];
            if (!IsValid(v) || !(f > job.CutOff))
              continue;
            // A response near zero or below would blow the quotient up; DivideByFlat applies the
            // same limit of 0.1 when it writes pixels.
            const double n = r.Response(f);
            if (!(n > 0.1))
              continue;
            const double value = (v / n + r.Gx(x) + gy) * binScale;
            // The range is checked on the double first, so the conversion to an integer cannot
            // overflow and a NaN drops out. Bin 0 is never filled.
            if (!(value > 0 && value < bins))
              continue;
            const auto bin = static_cast<std::int64_t>(value);
            if (bin > 0 && bin < bins)
              ++acc[static_cast<std::size_t>(bin)];
          }
        }
      },
      [](std::vector<std::uint32_t> &total, const std::vector<std::uint32_t> &part) {
        // The reduction starts from an empty vector, which takes its size from the first part
        // added.
        if (total.empty())
          total.assign(part.size(), 0);
        for (std::size_t i = 0; i < part.size(); ++i)
          total[i] += part[i];
      },
      4);
  if (hist.empty())
    return 0;
  int peak = 0;
  for (int i = 1; i < bins; ++i)
    if (hist[static_cast<std::size_t>(i)] > hist[static_cast<std::size_t>(peak)])
      peak = i;
  double sharpness = hist[static_cast<std::size_t>(peak)];
  // These limits leave room for the four bins that the interpolation reads: up to two on each side
  // of the peak. Nearer the ends the plain bin count is the result.
  if (1 < peak && peak < bins - 2) {
    sharpness = 0;
    const auto &kernel = KernelTable[2];
    for (int k = -10; k <= 10; ++k) {
      if (k == 0)
        continue;
      // Tries positions up to half a bin on either side of the peak. The interpolated height
      // responds to small changes of the response that leave the highest bin's count as it was.
      const double t = peak + 0.05 * k;
      const int base = static_cast<int>(std::floor(t));
      double sum = 0, weights = 0;
      for (int i = base - 1; i <= base + 2; ++i) {
        // The kernel is tabulated in hundredths of a bin around KernelTableCentre. For t = 50.15
        // the bins 49 to 52 have offsets 115, 15, -85 and -185.
        const long offset = std::lround((t - i) * 100.0);
        const float w = kernel[static_cast<std::size_t>(KernelTableCentre + offset)];
        const int bin = std::clamp(i, 0, bins - 1);
        sum += w * static_cast<double>(hist[static_cast<std::size_t>(bin)]);
        weights += w;
      }
      if (weights != 0)
        sharpness = std::max(sharpness, sum / weights);
    }
  }
  return sharpness;
}

// Coordinate search over the five response parameters, starting with the gradient in x.
void OptimiseFlatResponse(const TFlatJob &job, TFlatResponse &r, int bins, double range, int step) {
  double steps[5] = {0.1, 0.1, 0.1, 1.0, 1.0};
  bool failed[5] = {false, false, false, false, false};
  double best = HistogramSharpness(job, r, bins, range, step);
  // Parameters are visited in the order 3, 4, 0, 1, 2.
  int current = 3;
  // The rule ends when the linear term's step falls below 0.01; the cap only guards
  // against a histogram that keeps getting sharper without end.
  for (int evaluations = 0; std::fabs(steps[0]) >= 0.01 && evaluations < 4000; ++evaluations) {
    r.C[current] += steps[current];
    const double s = HistogramSharpness(job, r, bins, range, step);
    if (s > best) {
      best = s;
      // Until a parameter has failed in both directions it goes on with the same step as long as
      // that helps. Afterwards one success is enough to halve the step and move on.
      if (failed[current]) {
        steps[current] /= 2;
        current = (current + 1) % 5;
      }
    } else {
      // Undo the trial. A positive step is turned round and tried the other way next; a negative
      // one is halved and the next parameter gets its turn.
      r.C[current] -= steps[current];
      if (steps[current] > 0) {
        steps[current] = -steps[current];
      } else {
        steps[current] /= 2;
        failed[current] = true;
        current = (current + 1) % 5;
      }
    }
  }
}

} // namespace

// Divides a row in place in double precision. A flat value not above cutOff, NaN included, gives
// NoData; since cutOff is positive in DivideByFlat, f is never zero in the division.
void DivideFlatRowPlain(float *row, const float *flat, int count, double scale, double cutOff) {
  for (int x = 0; x < count; ++x) {
    if (!IsValid(row[x]))
      continue;
    const float f = flat[x];
    row[x] = f > cutOff ? static_cast<float>(row[x] * scale / f) : NoData;
  }
}

float FlatCutOffBelow(double cutOff) {
  // The largest float not above cutOff (cutOff is finite here).
  float c = static_cast<float>(cutOff);
  // With this bound, comparing a float with c gives the same answer as comparing it with the
  // double cutOff, as no float lies between the two. For 0.1 the nearest float is slightly larger,
  // so the next one below is taken; otherwise a flat value equal to it would be rejected.
  if (static_cast<double>(c) > cutOff)
    c = std::nextafter(c, -std::numeric_limits<float>::infinity());
  return c;
}

// The case of scale 1. Rounding a double quotient of two floats to float gives the float quotient,
// so the shorter calculation matches DivideFlatRowPlain.
void DivideFlatRowUnscaledPlain(float *row, const float *flat, int count, float cutOff) {
  for (int x = 0; x < count; ++x) {
    if (!IsValid(row[x]))
      continue;
    const float f = flat[x];
    row[x] = f > cutOff ? row[x] / f : NoData;
  }
}

// Divides the pixels that dstSlot already holds; nothing is copied from srcSlot, which supplies
// the range, the noise, the plane layout and the sampling step. Pixels outside the area shared
// with the flat are left alone.
void DivideByFlat(int srcSlot, int dstSlot, int flatSlot, bool keepLevel, bool optimise) {
  if (!IsUsedSlot(srcSlot) || !IsUsedSlot(dstSlot) || !IsUsedSlot(flatSlot))
    return;
  BusyCursor busy;
  // Has to precede the reading of MinValue and MaxValue, from which the histogram scale and the
  // gradient unit follow.
  UpdateMinMax(srcSlot);
  FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  const FIT &flat = SlotImage[static_cast<std::size_t>(flatSlot)];
  const double range = static_cast<double>(src.MaxValue) - src.MinValue;
  const double gradient = 0.02 * range;
  const int flatBrightness = BrightnessPlane(flatSlot);
  // The mean of the flat's brightness plane serves the kept level and that plane's cut-off.
  const double brightnessMean = keepLevel ? PlaneMean(flatSlot, flatBrightness) : 0.0;
  // With keepLevel the quotient is multiplied by the flat's mean, so the image stays near its old
  // level; the lower bound keeps a dark or negative flat from wiping the image out or inverting
  // it.
  const double outScale = keepLevel ? std::max(brightnessMean, 0.1) : 1.0;

  int phase = -1;
  if (optimise && src.PlaneCount == 1)
    phase = DetectGreenPhase(dstSlot);
  const bool raw = phase >= 0;
  // Three passes mean the three classes of plane 1 for a raw image, or the three planes of a
  // colour image.
  const int passes = raw || src.IsColor ? 3 : 1;
  int bins = 1;
  int step = FlatSampleStep(src.Width);
  if (optimise) {
    const double sigma = std::max(static_cast<double>(EstimatePlaneNoise(srcSlot, BrightnessPlane(srcSlot))), 0.01);
    // About one bin per unit of noise: a range of 60000 with noise 20 gives 3000 bins. The clamp
    // comes before the conversion to int, and a value that is not finite becomes 8192.
    const double b = std::nearbyint(range / sigma);
    bins = static_cast<int>(std::clamp(std::isfinite(b) ? b : 8192.0, 1.0, 8192.0));
  }

  for (int pass = 1; pass <= passes; ++pass) {
    const int plane = src.IsColor ? pass : 1;
    // A colour image with a grey flat uses the flat's plane 1 throughout; a grey image uses the
    // flat's brightness plane.
    const int flatPlane = src.IsColor ? (flat.IsColor && HasPlane(flatSlot, pass) ? pass : 1) : flatBrightness;
    if (!HasPlane(dstSlot, plane) || !HasPlane(flatSlot, flatPlane))
      continue;
    TFlatJob job;
    job.Image = dst.Planes[static_cast<std::size_t>(plane)].data();
    job.ImageWidth = dst.Width;
    job.ImageHeight = dst.Height;
    job.Flat = flat.Planes[static_cast<std::size_t>(flatPlane)].data();
    job.FlatWidth = flat.Width;
    job.FlatHeight = flat.Height;
    job.Class = TFlatClass{raw, phase < 0 ? 0 : phase, raw ? pass : 0};

    // The class mean of the flat; green only from its even rows.
    double mean = 0;
    if (raw) {
      double sum = 0;
      std::int64_t n = 0;
      for (int y = 0; y < flat.Height; ++y)
        for (int x = 0; x < flat.Width; ++x) {
          if (!job.Class.Contains(x, y) || (pass == 1 && (y & 1) != 0))
            continue;
          const float f = job.Flat[static_cast<std::size_t>(y) * static_cast<std::size_t>(flat.Width) +
                                   static_cast<std::size_t>(x)];
          if (IsValid(f)) {
            sum += f;
            ++n;
          }
        }
      mean = n > 0 ? sum / static_cast<double>(n) : 0.0;
    } else {
      mean = keepLevel && flatPlane == flatBrightness ? brightnessMean : PlaneMean(flatSlot, flatPlane);
    }
    // A flat whose mean is zero or negative still never divides by zero or by a negative value.
    job.CutOff = std::max(0.2 * mean, 1e-30);

    TFlatResponse response;
    response.Mean = mean != 0 ? mean : 1.0;
    response.Gradient = gradient;
    response.Width = std::max(flat.Width, 1);
    response.Height = std::max(flat.Height, 1);
    if (optimise)
      OptimiseFlatResponse(job, response, bins, range, step);
    // The response at the flat's mean, divided by that mean. With the initial coefficients, (v /
    // n) q reduces to v / f, so a fitted result has the same level as a plain division.
    const double q = (response.C[0] + response.C[1] + response.C[2]) / response.Mean;

    const int width = std::min(dst.Width, flat.Width);
    const int height = std::min(dst.Height, flat.Height);
    float *image = dst.Planes[static_cast<std::size_t>(plane)].data();
    if (!optimise && !raw && outScale == 1.0 && std::isfinite(job.CutOff)) {
      // Every pixel alike and no scale: the division in float.
      const auto kernel = UseSSE ? DivideFlatRowUnscaledSse : DivideFlatRowUnscaledPlain;
      // The comparison in float needs a float bound that decides like the double one; the
      // condition above has made sure that the cut-off is finite.
      const float cutOff = FlatCutOffBelow(job.CutOff);
      ParallelRows(
          0, height,
          [&](int first, int end) {
            for (int y = first; y < end; ++y)
              kernel(image + static_cast<std::size_t>(y) * static_cast<std::size_t>(dst.Width),
                     job.Flat + static_cast<std::size_t>(y) * static_cast<std::size_t>(flat.Width), width, cutOff);
          },
          BandGrain);
      continue;
    }
    if (!optimise && !raw) {
      // Every pixel alike: one vectorised pass over each row.
      const auto kernel = UseSSE ? DivideFlatRowSse : DivideFlatRowPlain;
      ParallelRows(
          0, height,
          [&](int first, int end) {
            for (int y = first; y < end; ++y)
              kernel(image + static_cast<std::size_t>(y) * static_cast<std::size_t>(dst.Width),
                     job.Flat + static_cast<std::size_t>(y) * static_cast<std::size_t>(flat.Width), width, outScale,
                     job.CutOff);
          },
          BandGrain);
      continue;
    }
    ParallelRows(
        0, height,
        [&](int first, int end) {
          for (int y = first; y < end; ++y) {
            float *row = image + static_cast<std::size_t>(y) * static_cast<std::size_t>(dst.Width);
            const float *frow = job.Flat + static_cast<std::size_t>(y) * static_cast<std::size_t>(flat.Width);
            const double gy = response.Gy(y);
            for (int x = 0; x < width; ++x) {
              // Pixels of the other classes wait for their own pass, which has its own mean,
              // cut-off and fitted response.
              if (!job.Class.Contains(x, y) || !IsValid(row[x]))
                continue;
              const float f = frow[x];
              if (!(f > job.CutOff)) {
                row[x] = NoData;
              } else if (optimise) {
                const double n = response.Response(f);
                // Uses the same response and gradient that were scored in HistogramSharpness; q
                // and outScale then set the level. With n = 1.25, v = 1000, no gradient, q = 0.001
                // and outScale = 1000 the result is 800.
                row[x] = n <= 0.1 ? NoData : static_cast<float>(outScale * (row[x] / n + response.Gx(x) + gy) * q);
              } else {
                row[x] = static_cast<float>(row[x] * outScale / f);
              }
            }
          }
        },
        BandGrain);
  }
}

} // namespace quenlith
