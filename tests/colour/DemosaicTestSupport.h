#pragma once
// Small mosaics for the demosaic pass tests: a pattern from its rows, a run's planes (the
// mosaic and the three result planes, which start as its copies), the mosaic a sensor with
// a pattern records of a colour image, and byte comparison of runs.
#include "colour/DemosaicPasses.h"
#include "measure/MosaicPattern.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace quenlith::test {

struct Rgb {
  float r, g, b;
};
using ColourFn = std::function<Rgb(int x, int y)>;

inline TDemosaicPattern Pattern(std::initializer_list<std::array<std::int32_t, 2>> rows) {
  TDemosaicPattern p;
  for (auto &row : p.Cells)
    row = {-1, -1};
  std::size_t i = 0;
  for (const auto &row : rows)
    p.Cells[i++] = row;
  p.RowMode = rows.size() == 4 ? 3 : 1;
  return p;
}

struct MosaicRun {
  int w, h;
  std::vector<float> m, r, g, b;
  MosaicRun(int width, int height) : w(width), h(height), m(std::size_t(width) * height) {}
  void Reset() { r = g = b = m; }
  TDemosaicPlanes Planes() { return {m.data(), r.data(), g.data(), b.data(), w, h}; }
  float &M(int x, int y) { return m[std::size_t(y) * w + x]; }
  float At(const std::vector<float> &plane, int x, int y) const { return plane[std::size_t(y) * w + x]; }
};

inline MosaicRun MakeMosaic(const TDemosaicPattern &p, int w, int h, const ColourFn &colour) {
  MosaicRun run(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int code = p.CodeAt(x, y);
      const Rgb c = colour(x, y);
      float v = 0;
      if (code >= 0) {
        v += ColourCodeTable[code][0] ? c.r : 0.0f;
        v += ColourCodeTable[code][1] ? c.g : 0.0f;
        v += ColourCodeTable[code][2] ? c.b : 0.0f;
      }
      run.M(x, y) = v;
    }
  run.Reset();
  return run;
}

inline bool SameBytes(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The first pixel where two planes differ, as text (empty when they are the same bytes).
inline std::string FirstDifference(const MosaicRun &a, const MosaicRun &b) {
  const std::vector<float> *pa[3] = {&a.r, &a.g, &a.b}, *pb[3] = {&b.r, &b.g, &b.b};
  for (int c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < pa[c]->size(); ++i)
      if (std::memcmp(&(*pa[c])[i], &(*pb[c])[i], sizeof(float)) != 0)
        return "plane " + std::to_string(c) + " at " + std::to_string(i % std::size_t(a.w)) + "," +
               std::to_string(i / std::size_t(a.w)) + ": " + std::to_string((*pa[c])[i]) + " vs " +
               std::to_string((*pb[c])[i]);
  return {};
}

inline const std::vector<TDemosaicPattern> &BayerPatterns() {
  static const std::vector<TDemosaicPattern> p = {Pattern({{0, 1}, {1, 2}}), Pattern({{1, 0}, {2, 1}}),
                                                  Pattern({{1, 2}, {0, 1}}), Pattern({{2, 1}, {1, 0}})};
  return p;
}

// A busy scene: colour ramps, a sharp diagonal edge, fine lines and a few stars.
inline Rgb BusyScene(int x, int y) {
  float v = 200.0f + 3.0f * x + 2.0f * y;
  if (x + 2 * y > 40)
    v += 1500.0f;
  if (x % 9 == 4)
    v += 800.0f;
  const int sx = x % 11 - 5, sy = y % 13 - 6;
  v += 5000.0f * std::exp(-0.6f * float(sx * sx + sy * sy));
  return Rgb{v * 1.1f + 40.0f * std::sin(0.3f * y), v, 0.7f * v + 30.0f * std::cos(0.4f * x)};
}

} // namespace quenlith::test
