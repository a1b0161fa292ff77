#include "colour/HighlightRecovery.h"

#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "formats/ColourSensorServices.h"
#include "measure/GreenPhase.h"

#include <algorithm>
#include <array>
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

// How far a bin's count must fall below the peak of its colour (green, A, B) to end the
// saturation plateau.
constexpr int PlateauDrop[3] = {5, 3, 3};

inline int ColourAt(int x, int y, int g) {
  if (((x + y + g) & 1) == 0)
    return HighlightGreen;
  return (y & 1) ? HighlightColourB : HighlightColourA;
}

using TBinScale = THighlightBinScale;

// The largest value of each colour in every row (green first, then the row's other colour;
// NaN skipped, -inf when none), on every core.
void RowMaxima(const float *v, int w, int h, int g, float *rowMax) {
  const auto rowParityMax = UseSSE2 && !PlainPathsForced() ? RowParityMaxSse : RowParityMaxPlain;
  ParallelRows(
      0, h,
      [&](int first, int end) {
        for (int y = first; y < end; ++y) {
          float even = -std::numeric_limits<float>::infinity(), odd = even;
          rowParityMax(v + static_cast<std::size_t>(y) * static_cast<std::size_t>(w), w, even, odd);
          // Green sits at x = (y + g) & 1.
          const bool greenEven = ((y + g) & 1) == 0;
          rowMax[2 * static_cast<std::size_t>(y)] = greenEven ? even : odd;
          rowMax[2 * static_cast<std::size_t>(y) + 1] = greenEven ? odd : even;
        }
      },
      16);
}

// The three histograms of the 2 x 2 cells whose top-left pixel is (x, y), y even, x = g,
// g + 2, ..., counting only values above threshold[colour] (at least MinValue). Bands count
// into histograms of their own, added in band order.
std::vector<std::uint32_t> CountHistograms(const float *v, int w, int h, int g, const float threshold[3],
                                           const TBinScale &scale) {
  const int pairRows = h / 2;
  const std::size_t W = static_cast<std::size_t>(w);
  const auto countCells = UseSSE2 && !PlainPathsForced() ? CountCellsSse : CountCellsPlain;
  auto body = [&](int first, int end, std::vector<std::uint32_t> &part) {
    std::uint32_t *const hist[3] = {part.data(), part.data() + HighlightBins, part.data() + 2 * HighlightBins};
    for (int r = first; r < end; ++r) {
      const float *row0 = v + static_cast<std::size_t>(2 * r) * W;
      countCells(row0, row0 + W, w, g, threshold, scale, hist);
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

namespace {

// The scan of FindClipBins; a colour whose scan needs a bin below exactFrom[c] (whose count
// may be short) makes it stop with undecided set.
TClipBins ScanClipBins(const std::vector<std::uint32_t> &histograms, std::int64_t pixels, const int exactFrom[3],
                       bool &undecided) {
  TClipBins result;
  undecided = false;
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
      if (b < exactFrom[c]) {
        undecided = true;
        return result;
      }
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

} // namespace

void RowParityMaxPlain(const float *row, int w, float &even, float &odd) {
  for (int x = 0; x + 1 < w; x += 2) {
    even = row[x] > even ? row[x] : even;
    odd = row[x + 1] > odd ? row[x + 1] : odd;
  }
  if (w & 1)
    even = row[w - 1] > even ? row[w - 1] : even;
}

void CountCellsPlain(const float *row0, const float *row1, int w, int g, const float threshold[3],
                     const THighlightBinScale &scale, std::uint32_t *const hist[3]) {
  const auto count = [&](int c, float value) {
    if (value > threshold[c])
      ++hist[c][scale.Bin(value)];
  };
  for (int x = g; x < w - 1; x += 2) {
    count(HighlightGreen, row0[x]);
    count(HighlightGreen, row1[x + 1]);
    count(HighlightColourA, row0[x + 1]);
    count(HighlightColourB, row1[x]);
  }
}

TClipBins FindClipBins(const std::vector<std::uint32_t> &histograms, std::int64_t pixels) {
  const int all[3] = {0, 0, 0};
  bool undecided = false;
  return ScanClipBins(histograms, pixels, all, undecided);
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
    // Only the top of a histogram decides a level as a rule, and counting every value is
    // the dear part: the first count takes only values above half way from MinValue to the
    // largest value of their colour. Every bin whose values all lie above that is exact; the
    // scan goes below it only when it must, and then everything is counted.
    std::vector<float> rowMax(2 * static_cast<std::size_t>(h));
    RowMaxima(m.V, w, h, g, rowMax.data());
    float top[3];
    for (float &t : top)
      t = -std::numeric_limits<float>::infinity();
    for (int y = 0; y < h; ++y) {
      const int other = (y & 1) ? HighlightColourB : HighlightColourA;
      top[HighlightGreen] = std::max(top[HighlightGreen], rowMax[2 * static_cast<std::size_t>(y)]);
      top[other] = std::max(top[other], rowMax[2 * static_cast<std::size_t>(y) + 1]);
    }
    float threshold[3];
    int exactFrom[3];
    for (std::size_t c = 0; c < 3; ++c) {
      threshold[c] = img.MinValue;
      exactFrom[c] = 0;
      if (top[c] > img.MinValue && std::isfinite(top[c])) {
        threshold[c] = img.MinValue + 0.5f * (top[c] - img.MinValue);
        // Bins whose values all lie above the threshold, one to spare for rounding.
        exactFrom[c] = static_cast<int>(std::min<double>(
            HighlightBins, std::ceil((static_cast<double>(threshold[c]) - scale.Min) * scale.Scale + 1.5)));
      }
    }
    std::vector<std::uint32_t> hist = CountHistograms(m.V, w, h, g, threshold, scale);
    bool undecided = false;
    TClipBins bins = ScanClipBins(hist, static_cast<std::int64_t>(n), exactFrom, undecided);
    if (undecided) {
      const float all[3] = {img.MinValue, img.MinValue, img.MinValue};
      hist = CountHistograms(m.V, w, h, g, all, scale);
      bins = FindClipBins(hist, static_cast<std::int64_t>(n));
    }
    if (!bins.Complete())
      return false;
    double level[3];
    for (std::size_t c = 0; c < 3; ++c)
      level[c] =
          bins.Valid[c] ? bins.Bin[c] * 0.996 / scale.Scale + scale.Min : static_cast<double>(img.MaxValue) + 1.0;
    // The same test in float: v > level exactly when v > the largest float not above level.
    float floorLevel[3];
    for (std::size_t c = 0; c < 3; ++c) {
      floorLevel[c] = static_cast<float>(level[c]);
      if (static_cast<double>(floorLevel[c]) > level[c])
        floorLevel[c] = std::nextafter(floorLevel[c], -std::numeric_limits<float>::infinity());
    }

    // Rows that hold clipped pixels, and the rows a rebuild or fill reads around them (3 up
    // and down): only these get a mask; the rest of the mask is never read.
    std::vector<std::uint8_t> needed(static_cast<std::size_t>(h), 0);
    bool any = false;
    for (int y = 0; y < h; ++y) {
      const int other = (y & 1) ? HighlightColourB : HighlightColourA;
      if (static_cast<double>(rowMax[2 * static_cast<std::size_t>(y)]) > level[HighlightGreen] ||
          static_cast<double>(rowMax[2 * static_cast<std::size_t>(y) + 1]) > level[other]) {
        any = true;
        for (int r = std::max(0, y - 3); r <= std::min(h - 1, y + 3); ++r)
          needed[static_cast<std::size_t>(r)] = 1;
      }
    }
    if (!any)
      return false;
    std::vector<int> rows;
    for (int y = 0; y < h; ++y)
      if (needed[static_cast<std::size_t>(y)])
        rows.push_back(y);

    // The mask of those rows, and the clipped pixels of the area the fill reaches (2 ..
    // size - 3), in pixel order.
    mask.reset(new std::uint8_t[n]);
    m.M = mask.get();
    clipped = ParallelReduceRows(
        0, static_cast<int>(rows.size()), std::vector<std::uint32_t>{},
        [&](int first, int end, std::vector<std::uint32_t> &list) {
          for (int j = first; j < end; ++j) {
            const int y = rows[static_cast<std::size_t>(j)];
            const std::size_t o = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
            const bool inner = y >= 2 && y <= h - 3;
            // The level of the colour at even and at odd x in this row.
            const bool greenEven = ((y + g) & 1) == 0;
            const float other = floorLevel[(y & 1) ? HighlightColourB : HighlightColourA];
            const float levels[2] = {greenEven ? floorLevel[HighlightGreen] : other,
                                     greenEven ? other : floorLevel[HighlightGreen]};
            const float *row = m.V + o;
            std::uint8_t *states = m.M + o;
            for (int x = 0; x < w; ++x) {
              const float v = row[x];
              const bool clip = v > levels[x & 1];
              states[x] = !IsValid(v) ? Blank : clip ? Clipped : Usable;
              if (clip && inner && x >= 2 && x <= w - 3)
                list.push_back(static_cast<std::uint32_t>(o + static_cast<std::size_t>(x)));
            }
          }
        },
        [](std::vector<std::uint32_t> &total, const std::vector<std::uint32_t> &part) {
          total.insert(total.end(), part.begin(), part.end());
        },
        4);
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
  // and two below (not yet). It reads only pixels of its own parity class (x and y mod 2),
  // so the four classes are filled side by side, each in pixel order.
  std::array<std::vector<std::uint32_t>, 4> classes;
  for (const std::uint32_t i : clipped)
    if (m.M[i] == Clipped) {
      const std::uint32_t x = i % static_cast<std::uint32_t>(w), y = i / static_cast<std::uint32_t>(w);
      classes[(y & 1u) * 2u + (x & 1u)].push_back(i);
    }
  std::array<std::uint8_t, 4> kept{}, filled{};
  ParallelRows(0, 4, [&](int first, int end) {
    for (int c = first; c < end; ++c)
      for (const std::uint32_t i : classes[static_cast<std::size_t>(c)])
        (FillPixel(m, i, false) ? filled : kept)[static_cast<std::size_t>(c)] = 1;
  });
  // Backward fill, bottom to top, for what is still left (the order inside a row does not
  // matter: a pixel reads no pixel of its own row).
  if (kept[0] | kept[1] | kept[2] | kept[3])
    ParallelRows(0, 4, [&](int first, int end) {
      for (int c = first; c < end; ++c) {
        const std::vector<std::uint32_t> &list = classes[static_cast<std::size_t>(c)];
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
          if (m.M[*it] != Clipped)
            continue;
          const float before = m.V[*it];
          FillPixel(m, *it, true);
          if (m.V[*it] != before)
            filled[static_cast<std::size_t>(c)] = 1;
        }
      }
    });
  changed = changed || (filled[0] | filled[1] | filled[2] | filled[3]);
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
