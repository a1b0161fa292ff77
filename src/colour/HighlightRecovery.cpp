#include "colour/HighlightRecovery.h"

#include "colour/GreenPhase.h"
#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/PlaneScan.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "formats/ColourSensorServices.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace quenlith {

namespace {

// Mask states of the rebuild.
constexpr std::uint8_t Usable = 0;
constexpr std::uint8_t Clipped = 1;
constexpr std::uint8_t Blank = 2;
// Set on a clipped pixel while it waits in the next pass's list.
constexpr std::uint8_t Queued = 4;

// Counts above the peak of one colour that end its plateau, and the counts below its
// peak that may follow it.
constexpr int PlateauDrop[3] = {5, 3, 3};

inline int ColourAt(int x, int y, int g) {
  if (((x + y + g) & 1) == 0)
    return HighlightGreen;
  return (y & 1) ? HighlightColourB : HighlightColourA;
}

struct TBinScale {
  double Min = 0;
  double Scale = 1; // bins per unit of value
  int Bin(float v) const {
    double b = (static_cast<double>(v) - Min) * Scale;
    // A value beyond MaxValue (stale extremes, +inf) falls into the last bin.
    if (!(b < HighlightBins - 1))
      b = HighlightBins - 1;
    if (!(b > 0))
      b = 0;
    return static_cast<int>(std::nearbyint(b));
  }
};

// The three histograms of the 2 x 2 cells whose top-left pixel is (x, y), y even, x = g, g +
// 2, ... (counts only values above MinValue).
std::vector<std::uint32_t> CountHistograms(const float *v, int w, int h, int g, float minValue,
                                           const TBinScale &scale) {
  const int pairRows = h / 2;
  const std::size_t W = static_cast<std::size_t>(w);
  auto body = [&](int first, int end, std::vector<std::uint32_t> &hist) {
    std::uint32_t *green = hist.data();
    std::uint32_t *colourA = green + HighlightBins;
    std::uint32_t *colourB = colourA + HighlightBins;
    const auto count = [&](std::uint32_t *bins, float value) {
      if (value > minValue)
        ++bins[scale.Bin(value)];
    };
    for (int r = first; r < end; ++r) {
      const float *row0 = v + static_cast<std::size_t>(2 * r) * W;
      const float *row1 = row0 + W;
      for (int x = g; x < w - 1; x += 2) {
        count(green, row0[x]);
        count(green, row1[x + 1]);
        count(colourA, row0[x + 1]);
        count(colourB, row1[x]);
      }
    }
  };
  // A few bands only: each carries three histograms.
  const int grain = std::max(32, pairRows / 16);
  return ParallelReduceRows(
      0, pairRows, std::vector<std::uint32_t>(static_cast<std::size_t>(3 * HighlightBins), 0u), body,
      [](std::vector<std::uint32_t> &total, const std::vector<std::uint32_t> &part) {
        for (std::size_t i = 0; i < total.size(); ++i)
          total[i] += part[i];
      },
      grain);
}

struct TMosaic {
  float *V = nullptr;
  std::uint8_t *M = nullptr;
  int W = 0;
  int H = 0;
  int G = 0;
};

// One pixel of a rebuild pass, read from the state at the start of the pass: true with
// the estimate in out when it can be rebuilt.
bool RebuildPixel(const TMosaic &m, std::size_t i, int x, int y, float &out) {
  const float *v = m.V;
  const std::uint8_t *k = m.M;
  const std::ptrdiff_t W = m.W;
  const bool across = k[i - 1] == Usable && k[i + 1] == Usable;
  const bool along = k[i - W] == Usable && k[i + W] == Usable;
  if (!across && !along)
    return false;
  const auto usable = [&](std::ptrdiff_t q) { return k[q] == Usable; };
  const std::ptrdiff_t c = static_cast<std::ptrdiff_t>(i);
  if (ColourAt(x, y, m.G) == HighlightGreen) {
    // C1 is the colour of rows y +- 1, C2 that of row y. A green neighbour on an odd row
    // offset has C1 beside it and C2 above and below; on an even offset the other way round.
    static constexpr int odd[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    static constexpr int even[8][2] = {{0, -2}, {0, 2}, {-2, 0}, {2, 0}, {-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
    double dA = 0, dB = 0;
    int nA = 0, nB = 0;
    const auto add = [&](std::ptrdiff_t q, std::ptrdiff_t c1, std::ptrdiff_t c2) {
      if (!usable(q))
        return;
      if (usable(q - c1) && usable(q + c1)) {
        dA += (static_cast<double>(v[q - c1]) + v[q + c1]) / 2 - v[q];
        ++nA;
      }
      if (usable(q - c2) && usable(q + c2)) {
        dB += (static_cast<double>(v[q - c2]) + v[q + c2]) / 2 - v[q];
        ++nB;
      }
    };
    for (const auto &o : odd)
      add(c + o[1] * W + o[0], 1, W);
    for (const auto &o : even)
      add(c + o[1] * W + o[0], W, 1);
    double e = 0;
    int n = 0;
    if (nB > 0 && across) {
      e += (static_cast<double>(v[c - 1]) + v[c + 1]) / 2 - dB / nB;
      n = 1;
    }
    if (nA > 0 && along) {
      e += (static_cast<double>(v[c - W]) + v[c + W]) / 2 - dA / nA;
      ++n;
    }
    if (n == 0)
      return false;
    out = static_cast<float>(e / n);
    return true;
  }
  static constexpr int same[8][2] = {{0, -2}, {-2, 0}, {2, 0}, {0, 2}, {-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
  double d = 0;
  int nd = 0;
  for (const auto &o : same) {
    const std::ptrdiff_t q = c + o[1] * W + o[0];
    if (!usable(q))
      continue;
    if (usable(q - 1) && usable(q + 1)) {
      d += (static_cast<double>(v[q - 1]) + v[q + 1]) / 2 - v[q];
      ++nd;
    }
    if (usable(q - W) && usable(q + W)) {
      d += (static_cast<double>(v[q - W]) + v[q + W]) / 2 - v[q];
      ++nd;
    }
  }
  if (nd == 0)
    return false;
  double s = 0;
  int n = 0;
  if (across) {
    s = static_cast<double>(v[c - 1]) + v[c + 1];
    n = 2;
  }
  if (along) {
    s += static_cast<double>(v[c - W]) + v[c + W];
    n += 2;
  }
  out = static_cast<float>(s / n - d / nd);
  return true;
}

// The maximum fill of one clipped pixel from its same-colour neighbours two to the left and
// two above or below. force: take the maximum in any case (the backward sweep). True when
// the pixel took it.
bool FillPixel(const TMosaic &m, std::size_t i, bool force) {
  const std::ptrdiff_t W = m.W;
  const std::ptrdiff_t c = static_cast<std::ptrdiff_t>(i);
  const std::ptrdiff_t around[4] = {c - 2 * W - 2, c - 2 * W, c + 2 * W - 2, c + 2 * W};
  float v = m.V[c];
  bool take = force;
  for (const std::ptrdiff_t q : around)
    if (m.V[q] > v) {
      v = m.V[q];
      if (m.M[q] == Usable)
        take = true;
    }
  if (!take)
    return false;
  m.V[c] = v;
  m.M[c] = Usable;
  return true;
}

// Rebuild passes over the clipped pixels of the inner area; a pass after the first visits
// only the clipped pixels within 3 of a pixel the previous pass rebuilt, since no other
// pixel sees anything new. Returns the number of pixels rebuilt.
std::int64_t RebuildPasses(const TMosaic &m, std::vector<std::uint32_t> list, std::int64_t left) {
  std::int64_t rebuiltTotal = 0;
  std::vector<float> estimate;
  std::vector<std::uint8_t> rebuilt;
  std::vector<std::uint32_t> next;
  const int x0 = 3, x1 = m.W - 4, y0 = 3, y1 = m.H - 4;
  while (!list.empty()) {
    estimate.resize(list.size());
    rebuilt.assign(list.size(), 0);
    // Every pixel reads the state from before the pass; the results are written after it.
    ParallelRows(
        0, static_cast<int>(list.size()),
        [&](int first, int end) {
          for (int j = first; j < end; ++j) {
            const std::size_t i = list[static_cast<std::size_t>(j)];
            const int x = static_cast<int>(i % static_cast<std::size_t>(m.W));
            const int y = static_cast<int>(i / static_cast<std::size_t>(m.W));
            rebuilt[static_cast<std::size_t>(j)] = RebuildPixel(m, i, x, y, estimate[static_cast<std::size_t>(j)]);
          }
        },
        1024);
    std::int64_t count = 0;
    for (std::size_t j = 0; j < list.size(); ++j)
      if (rebuilt[j]) {
        m.V[list[j]] = estimate[j];
        m.M[list[j]] = Usable;
        ++count;
      }
    rebuiltTotal += count;
    left -= count;
    if (count == 0 || left == 0)
      break;
    next.clear();
    for (std::size_t j = 0; j < list.size(); ++j) {
      if (!rebuilt[j])
        continue;
      const int x = static_cast<int>(list[j] % static_cast<std::uint32_t>(m.W));
      const int y = static_cast<int>(list[j] / static_cast<std::uint32_t>(m.W));
      for (int qy = std::max(y0, y - 3); qy <= std::min(y1, y + 3); ++qy)
        for (int qx = std::max(x0, x - 3); qx <= std::min(x1, x + 3); ++qx) {
          const std::size_t q =
              static_cast<std::size_t>(qy) * static_cast<std::size_t>(m.W) + static_cast<std::size_t>(qx);
          if (m.M[q] == Clipped) {
            m.M[q] = Clipped | Queued;
            next.push_back(static_cast<std::uint32_t>(q));
          }
        }
    }
    for (const std::uint32_t q : next)
      m.M[q] = Clipped;
    list.swap(next);
  }
  return rebuiltTotal;
}

} // namespace

TClipBins FindClipBins(const std::vector<std::uint32_t> &histograms, std::int64_t pixels) {
  TClipBins result;
  if (histograms.size() < static_cast<std::size_t>(3 * HighlightBins))
    return result;
  const std::int64_t limitGreen = pixels / 200;
  const std::int64_t limits[3] = {limitGreen, limitGreen / 2, limitGreen / 2};
  std::int64_t peak[3] = {0, 0, 0}, seen[3] = {0, 0, 0};
  int mark[3] = {0, 0, 0};
  for (int b = HighlightBins - 1; b >= 1 && !result.Complete(); --b)
    for (int c = 0; c < 3; ++c) {
      if (result.Bin[static_cast<std::size_t>(c)] >= 0)
        continue;
      const std::int64_t n = histograms[static_cast<std::size_t>(c) * HighlightBins + static_cast<std::size_t>(b)];
      if (n > peak[c]) {
        peak[c] = n;
        if (mark[c] == 0)
          mark[c] = b * 95 / 100;
      } else if (n > 0) {
        seen[c] += n;
        if (seen[c] > limits[c] || n + PlateauDrop[c] < peak[c] || b < mark[c])
          result.Bin[static_cast<std::size_t>(c)] = b;
        if (b < mark[c])
          result.Valid[static_cast<std::size_t>(c)] = false;
      }
    }
  return result;
}

bool RecoverHighlights(int slot, int greenPhase) {
  if (!IsUsedSlot(slot))
    return false;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int w = img.Width, h = img.Height;
  const std::uint64_t n = static_cast<std::uint64_t>(w > 0 ? w : 0) * static_cast<std::uint64_t>(h > 0 ? h : 0);
  // Pixels are listed by 32-bit index; a plane of more than 4 G values is left alone.
  if (img.IsColor || img.PlaneCount > 1 || w < 2 || h < 2 || img.Planes[1].size() < n ||
      n > std::numeric_limits<std::uint32_t>::max())
    return false;
  const int g = greenPhase >= 0 ? (greenPhase & 1) : DetectGreenPhaseForced(slot);
  TMosaic m;
  m.V = img.Planes[1].data();
  m.W = w;
  m.H = h;
  m.G = g;

  TBinScale scale;
  scale.Min = img.MinValue;
  scale.Scale = img.MaxValue > img.MinValue
                    ? 20000.0 / (static_cast<double>(img.MaxValue) - static_cast<double>(img.MinValue))
                    : 1.0;
  std::unique_ptr<std::uint8_t[]> mask;
  std::vector<std::uint32_t> clipped;
  try {
    const TClipBins bins =
        FindClipBins(CountHistograms(m.V, w, h, g, img.MinValue, scale), static_cast<std::int64_t>(n));
    if (!bins.Complete())
      return false;
    double level[3];
    for (std::size_t c = 0; c < 3; ++c)
      level[c] =
          bins.Valid[c] ? bins.Bin[c] * 0.996 / scale.Scale + scale.Min : static_cast<double>(img.MaxValue) + 1.0;

    // The mask, and the clipped pixels of the area the fill reaches (2 .. size - 3), in
    // pixel order.
    mask.reset(new std::uint8_t[n]);
    m.M = mask.get();
    clipped = ParallelReduceRows(
        0, h, std::vector<std::uint32_t>{},
        [&](int first, int end, std::vector<std::uint32_t> &list) {
          for (int y = first; y < end; ++y) {
            const std::size_t o = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
            const bool inner = y >= 2 && y <= h - 3;
            for (int x = 0; x < w; ++x) {
              const float v = m.V[o + static_cast<std::size_t>(x)];
              std::uint8_t state = Usable;
              if (!IsValid(v))
                state = Blank;
              else if (static_cast<double>(v) > level[ColourAt(x, y, g)]) {
                state = Clipped;
                if (inner && x >= 2 && x <= w - 3)
                  list.push_back(static_cast<std::uint32_t>(o + static_cast<std::size_t>(x)));
              }
              m.M[o + static_cast<std::size_t>(x)] = state;
            }
          }
        },
        [](std::vector<std::uint32_t> &total, const std::vector<std::uint32_t> &part) {
          total.insert(total.end(), part.begin(), part.end());
        },
        16);
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (clipped.empty())
    return false;

  bool changed = false;
  try {
    // The rebuild visits 3 .. size - 4.
    std::vector<std::uint32_t> inner;
    for (const std::uint32_t i : clipped) {
      const std::uint32_t x = i % static_cast<std::uint32_t>(w), y = i / static_cast<std::uint32_t>(w);
      if (x >= 3 && static_cast<int>(x) <= w - 4 && y >= 3 && static_cast<int>(y) <= h - 4)
        inner.push_back(i);
    }
    const std::int64_t left = static_cast<std::int64_t>(inner.size());
    changed = RebuildPasses(m, std::move(inner), left) > 0;
  } catch (const std::bad_alloc &) {
    // What was rebuilt stays; the fills below need no memory.
    changed = true;
  }

  // Forward fill, top to bottom in place: a pixel reads the rows two above (already filled)
  // and two below (not yet).
  bool keptClipped = false;
  for (const std::uint32_t i : clipped) {
    if (m.M[i] != Clipped)
      continue;
    if (FillPixel(m, i, false))
      changed = true;
    else
      keptClipped = true;
  }
  // Backward fill, bottom to top (each row still left to right), for what is still left.
  if (keptClipped) {
    std::size_t end = clipped.size();
    while (end > 0) {
      const std::uint32_t row = clipped[end - 1] / static_cast<std::uint32_t>(w);
      std::size_t begin = end;
      while (begin > 0 && clipped[begin - 1] / static_cast<std::uint32_t>(w) == row)
        --begin;
      for (std::size_t j = begin; j < end; ++j) {
        const std::uint32_t i = clipped[j];
        if (m.M[i] != Clipped)
          continue;
        const float before = m.V[i];
        FillPixel(m, i, true);
        changed = changed || m.V[i] != before;
      }
      end = begin;
    }
  }
  return changed;
}

void InstallHighlightRecovery() {
  ColourSensorServices().recoverHighlights = [](int slot, int greenPhase) {
    if (!RecoverHighlights(slot, greenPhase))
      return;
    // The load's statistics again, now with the rebuilt values.
    ResetDisplaySettings(slot, 0);
    ComputeHistogram(slot, false, false);
    AutoLevels(slot, false);
  };
}

} // namespace quenlith
