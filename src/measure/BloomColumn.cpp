#include "measure/BloomColumn.h"

#include "core/NoData.h"
#include "measure/StarFit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace quenlith {

namespace {

// The bloom a clipped area (its pixels, view coordinates) makes along one axis, if it is
// one: along (u) and across (v) the line.
bool BloomOfArea(const std::vector<std::pair<int, int>> &area, bool vertical, const TPlaneView &view, int x0, int x1,
                 int y0, int y1, double level, double sky, TBloomColumn &out) {
  // Per line across (fixed u): the clipped pixels on it; per line along (fixed v): the run.
  int u0 = 1 << 30, u1 = -(1 << 30), v0 = 1 << 30, v1 = -(1 << 30);
  for (const auto &[x, y] : area) {
    const int u = vertical ? y : x, v = vertical ? x : y;
    u0 = std::min(u0, u);
    u1 = std::max(u1, u);
    v0 = std::min(v0, v);
    v1 = std::max(v1, v);
  }
  const int length = u1 - u0 + 1, lines = v1 - v0 + 1;
  std::vector<int> width(static_cast<std::size_t>(length), 0);
  std::vector<double> across(static_cast<std::size_t>(length), 0.0);
  std::vector<int> first(static_cast<std::size_t>(lines), 1 << 30), last(static_cast<std::size_t>(lines), -(1 << 30));
  for (const auto &[x, y] : area) {
    const int u = vertical ? y : x, v = vertical ? x : y;
    ++width[static_cast<std::size_t>(u - u0)];
    across[static_cast<std::size_t>(u - u0)] += v;
    first[static_cast<std::size_t>(v - v0)] = std::min(first[static_cast<std::size_t>(v - v0)], u);
    last[static_cast<std::size_t>(v - v0)] = std::max(last[static_cast<std::size_t>(v - v0)], u);
  }
  const int core = *std::max_element(width.begin(), width.end());
  if (core < BloomMinCoreWidth || length < core + 2 * BloomMinRun)
    return false;
  // The light across the line, clipped or not, within BloomSideReach of the widest part on
  // either side: a star's core and its wings stand out of it where a clipped band of even
  // width (a trail) does not.
  double middle = 0;
  for (const auto &[x, y] : area)
    middle += vertical ? x : y;
  middle /= static_cast<double>(area.size());
  const int half = (core + 1) / 2 + BloomSideReach;
  const int c0 = static_cast<int>(std::floor(middle)) - half, c1 = static_cast<int>(std::ceil(middle)) + half;
  std::vector<double> light(static_cast<std::size_t>(length), 0.0);
  for (int k = 0; k < length; ++k)
    for (int v = c0; v <= c1; ++v) {
      const int x = vertical ? v : u0 + k, y = vertical ? u0 + k : v;
      if (x < x0 || x > x1 || y < y0 || y > y1)
        continue;
      const float value =
          view.Data[static_cast<std::size_t>(y) * static_cast<std::size_t>(view.Stride) + static_cast<std::size_t>(x)];
      if (IsValid(value))
        light[static_cast<std::size_t>(k)] += value - sky;
    }
  std::vector<double> order = light;
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(order.size() / 2), order.end());
  const double typical = order[order.size() / 2];
  const double brightest = *std::max_element(light.begin(), light.end());
  if (!(typical > 0) || !(brightest >= BloomCoreExcess * typical))
    return false;
  // The core: the lines across whose light stands more than half-way from the typical to the
  // brightest, weighted by how far.
  const double bar = 0.5 * (typical + brightest);
  double sumU = 0, sumV = 0, weight = 0;
  for (int k = 0; k < length; ++k) {
    const double wgt = light[static_cast<std::size_t>(k)] - bar;
    if (wgt <= 0 || width[static_cast<std::size_t>(k)] == 0)
      continue;
    sumU += wgt * (u0 + k);
    sumV += wgt * across[static_cast<std::size_t>(k)] / width[static_cast<std::size_t>(k)];
    weight += wgt;
  }
  if (!(weight > 0))
    return false;
  const double coreU = sumU / weight, coreV = sumV / weight;
  out.Vertical = vertical;
  out.CoreX = vertical ? coreV : coreU;
  out.CoreY = vertical ? coreU : coreV;
  out.CoreWidth = core;
  out.Length = length;
  out.Level = level;
  out.Pixels.clear();
  const auto index = [&](int x, int y) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(view.Stride) + static_cast<std::size_t>(x);
  };
  for (const auto &[x, y] : area)
    out.Pixels.push_back(index(x, y));
  // The partly filled ends of every line along.
  for (int v = v0; v <= v1; ++v) {
    const int a = first[static_cast<std::size_t>(v - v0)], b = last[static_cast<std::size_t>(v - v0)];
    if (a > b)
      continue;
    for (int e = 1; e <= BloomEndPixels; ++e)
      for (const int u : {a - e, b + e}) {
        const int x = vertical ? v : u, y = vertical ? u : v;
        if (x >= x0 && x <= x1 && y >= y0 && y <= y1)
          out.Pixels.push_back(index(x, y));
      }
  }
  std::sort(out.Pixels.begin(), out.Pixels.end());
  out.Pixels.erase(std::unique(out.Pixels.begin(), out.Pixels.end()), out.Pixels.end());
  return true;
}

} // namespace

namespace {

// The BloomTopRank-th highest of at least BloomTopRank values (the highest kept in order,
// lowest first, in one pass) and the lowest of them.
float TopRankAndLowest(const std::vector<float> &values, float &lowest) {
  std::array<float, BloomTopRank> highest{};
  std::copy(values.begin(), values.begin() + BloomTopRank, highest.begin());
  std::sort(highest.begin(), highest.end());
  lowest = highest[0];
  for (std::size_t i = BloomTopRank; i < values.size(); ++i) {
    const float v = values[i];
    lowest = std::min(lowest, v);
    if (!(v > highest[0]))
      continue;
    std::size_t j = 0;
    for (; j + 1 < highest.size() && highest[j + 1] < v; ++j)
      highest[j] = highest[j + 1];
    highest[j] = v;
  }
  return highest[0];
}

} // namespace

TAreaLevels AreaLevels(std::vector<float> &values) {
  TAreaLevels levels;
  if (values.size() < 16)
    return levels;
  float lowest = 0;
  levels.Valid = true;
  levels.Top = TopRankAndLowest(values, lowest);
  levels.Sky = SelectOrderStatistic(values.data(), values.size(), values.size() / 2);
  return levels;
}

namespace {

// Whether the valid pixels of an area may hold a bloom column at all, read without selecting
// their median: a column's clipped area holds at least BloomMinCoreWidth + 2 BloomMinRun
// pixels at or above its level, and that level (ClippedTopSpread of the height below the
// BloomTopRank-th highest pixel) lies no lower than it would above the area's faintest
// pixel, for the median lies no lower than that pixel. Most areas (a star's unclipped top
// holds a few pixels within that spread of its brightest) hold fewer.
bool MayHoldBloom(const std::vector<float> &values) {
  if (values.size() < 16)
    return false; // AreaLevels gives no levels, and no column is sought
  float lowest = 0;
  const double top = TopRankAndLowest(values, lowest);
  const double level = top - ClippedTopSpread * (top - static_cast<double>(lowest));
  std::size_t clipped = 0;
  for (const float v : values)
    clipped += v >= level ? 1 : 0;
  return clipped >= static_cast<std::size_t>(BloomMinCoreWidth + 2 * BloomMinRun);
}

// The bloom columns of the area (inside the view) whose levels are known.
std::vector<TBloomColumn> BloomColumnsAt(const TPlaneView &view, int x0, int x1, int y0, int y1, float noise,
                                         const TAreaLevels &levels) {
  std::vector<TBloomColumn> out;
  const auto at = [&](int x, int y) {
    return view.Data[static_cast<std::size_t>(y) * static_cast<std::size_t>(view.Stride) + static_cast<std::size_t>(x)];
  };
  if (!levels.Valid)
    return out;
  if (!(noise > 0)) {
    std::vector<float> differences;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (IsValid(at(x, y)) && IsValid(at(x + 1, y)))
          differences.push_back(std::abs(at(x + 1, y) - at(x, y)));
    noise = static_cast<float>(NeighbourDifferenceNoise(differences));
  }
  const double sky = levels.Sky, top = levels.Top;
  const double height = top - sky;
  if (!(height >= ClippedTopMinHeight * static_cast<double>(noise)) || !(height > 0))
    return out;
  const double level = top - ClippedTopSpread * height;
  // The clipped areas (four neighbours), each judged along the columns, then along the rows.
  const int aw = x1 - x0 + 1, ah = y1 - y0 + 1;
  std::vector<char> seen(static_cast<std::size_t>(aw) * static_cast<std::size_t>(ah), 0);
  const auto local = [&](int x, int y) {
    return static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(aw) + static_cast<std::size_t>(x - x0);
  };
  std::vector<std::pair<int, int>> area, stack;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      if (!(at(x, y) >= level) || seen[local(x, y)] != 0)
        continue;
      area.clear();
      stack.assign(1, {x, y});
      seen[local(x, y)] = 1;
      while (!stack.empty()) {
        const auto [cx, cy] = stack.back();
        stack.pop_back();
        area.emplace_back(cx, cy);
        static constexpr int Dx[4] = {1, -1, 0, 0}, Dy[4] = {0, 0, 1, -1};
        for (int k = 0; k < 4; ++k) {
          const int nx = cx + Dx[k], ny = cy + Dy[k];
          if (nx < x0 || ny < y0 || nx > x1 || ny > y1 || seen[local(nx, ny)] != 0 || !(at(nx, ny) >= level))
            continue;
          seen[local(nx, ny)] = 1;
          stack.emplace_back(nx, ny);
        }
      }
      TBloomColumn bloom;
      if (BloomOfArea(area, true, view, x0, x1, y0, y1, level, sky, bloom) ||
          BloomOfArea(area, false, view, x0, x1, y0, y1, level, sky, bloom))
        out.push_back(std::move(bloom));
    }
  return out;
}

// The area clamped into the view; false when it is too small to search.
bool ClampArea(const TPlaneView &view, int &x0, int &x1, int &y0, int &y1) {
  if (view.Data == nullptr || view.Width < 1 || view.Height < 1 || view.Stride < view.Width)
    return false;
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  x1 = std::min(view.Width - 1, x1);
  y1 = std::min(view.Height - 1, y1);
  return x1 - x0 >= 2 && y1 - y0 >= 2;
}

} // namespace

std::vector<TBloomColumn> FindBloomColumns(const TPlaneView &view, int x0, int x1, int y0, int y1, float noise) {
  if (!ClampArea(view, x0, x1, y0, y1))
    return {};
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(x1 - x0 + 1) * static_cast<std::size_t>(y1 - y0 + 1));
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const float v =
          view.Data[static_cast<std::size_t>(y) * static_cast<std::size_t>(view.Stride) + static_cast<std::size_t>(x)];
      if (IsValid(v))
        values.push_back(v);
    }
  if (!MayHoldBloom(values))
    return {};
  return BloomColumnsAt(view, x0, x1, y0, y1, noise, AreaLevels(values));
}

namespace {

// The mask of the blooms of the area (bounds clamped already).
std::vector<char> MaskOf(const std::vector<TBloomColumn> &blooms, const TPlaneView &view, int x0, int x1, int y0,
                         int y1, int grow) {
  if (blooms.empty())
    return {};
  const int aw = x1 - x0 + 1, ah = y1 - y0 + 1;
  std::vector<char> mask(static_cast<std::size_t>(aw) * static_cast<std::size_t>(ah), 0);
  grow = std::max(grow, 0);
  const auto local = [&](int x, int y) {
    return static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(aw) + static_cast<std::size_t>(x - x0);
  };
  for (const TBloomColumn &b : blooms)
    for (const std::size_t i : b.Pixels) {
      const int x = static_cast<int>(i % static_cast<std::size_t>(view.Stride));
      const int y = static_cast<int>(i / static_cast<std::size_t>(view.Stride));
      for (int yy = std::max(y - grow, y0); yy <= std::min(y + grow, y1); ++yy)
        for (int xx = std::max(x - grow, x0); xx <= std::min(x + grow, x1); ++xx)
          mask[local(xx, yy)] = std::max(mask[local(xx, yy)], BloomMaskBeside);
      mask[local(x, y)] = BloomMaskPixel;
    }
  return mask;
}

} // namespace

std::vector<char> BloomMask(const TPlaneView &view, int &x0, int &x1, int &y0, int &y1, float noise, int grow) {
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  x1 = std::min(view.Width - 1, x1);
  y1 = std::min(view.Height - 1, y1);
  return MaskOf(FindBloomColumns(view, x0, x1, y0, y1, noise), view, x0, x1, y0, y1, grow);
}

std::vector<char> BloomMask(const TPlaneView &view, int &x0, int &x1, int &y0, int &y1, float noise, int grow,
                            const TAreaLevels &levels) {
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  x1 = std::min(view.Width - 1, x1);
  y1 = std::min(view.Height - 1, y1);
  int cx0 = x0, cx1 = x1, cy0 = y0, cy1 = y1;
  if (!ClampArea(view, cx0, cx1, cy0, cy1))
    return {};
  return MaskOf(BloomColumnsAt(view, x0, x1, y0, y1, noise, levels), view, x0, x1, y0, y1, grow);
}

bool MoveToBloomCore(const TPlaneView &view, int x0, int x1, int y0, int y1, float noise, int &x, int &y) {
  if (x < 0 || y < 0 || x >= view.Width || y >= view.Height)
    return false;
  const std::size_t at =
      static_cast<std::size_t>(y) * static_cast<std::size_t>(view.Stride) + static_cast<std::size_t>(x);
  for (const TBloomColumn &b : FindBloomColumns(view, x0, x1, y0, y1, noise))
    if (std::binary_search(b.Pixels.begin(), b.Pixels.end(), at)) {
      x = static_cast<int>(std::nearbyint(b.CoreX));
      y = static_cast<int>(std::nearbyint(b.CoreY));
      return true;
    }
  return false;
}

} // namespace quenlith
