// Highlight recovery of raw mosaics: the clip-level scan on hand-made histograms; whole
// mosaics against a slow reference that copies the image before each pass (bit for bit,
// on 1, 2 and 8 workers); stars and a planet limb of known colour rebuilt close to the
// truth; the border rings, no data and bad input left alone.
#include "colour/HighlightRecovery.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Slots.h"

#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <vector>

using namespace quenlith;

namespace {

constexpr int S = 4;

using Rgb = std::array<float, 3>;
using Scene = std::function<Rgb(int x, int y)>;

class HighlightTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    DetectCpuFeatures();
    ApplyVectorOption(true);
  }
  void TearDown() override {
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    ResetAllSlots();
  }
};

bool IsGreen(int x, int y, int g) {
  return ((x + y + g) & 1) == 0;
}

// The mosaic of a scene with green phase g: red on the even rows, blue on the odd ones;
// every value above clip becomes clip. The extremes are made current.
void MakeMosaic(int slot, int w, int h, int g, const Scene &scene, float clip) {
  testing_support::MakeImage(slot, w, h, 1, [&](int x, int y, int) {
    const Rgb c = scene(x, y);
    const float v = IsGreen(x, y, g) ? c[1] : (y & 1) ? c[2] : c[0];
    return std::isnan(v) ? v : std::min(v, clip);
  });
  UpdateMinMax(slot);
}

float TrueValue(const Scene &scene, int x, int y, int g) {
  const Rgb c = scene(x, y);
  return IsGreen(x, y, g) ? c[1] : (y & 1) ? c[2] : c[0];
}

// Small deterministic texture in -1 .. 1.
float Texture(int x, int y, unsigned seed) {
  const unsigned h =
      ((static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u) ^ seed) * 2654435761u;
  return static_cast<float>(h >> 8) / static_cast<float>(1u << 23) - 1.0f;
}

// A Gaussian star of colour (r, g, b) x amplitude at (cx, cy) with width sigma.
Rgb Star(int x, int y, float cx, float cy, float sigma, float amplitude, Rgb colour) {
  const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
  const float f = amplitude * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
  return {f * colour[0], f * colour[1], f * colour[2]};
}

Rgb Sky(int x, int y) {
  return {100 + 2 * Texture(x, y, 1), 120 + 2 * Texture(x, y, 2), 90 + 2 * Texture(x, y, 3)};
}

Rgb Sum(Rgb a, Rgb b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

// ---- The slow reference ----

struct Ref {
  int w, h, g;
  std::vector<float> v;
  std::vector<int> m;
  float &V(int x, int y) { return v[static_cast<std::size_t>(y * w + x)]; }
  int &M(int x, int y) { return m[static_cast<std::size_t>(y * w + x)]; }
};

bool RefUsable(Ref &r, int x, int y) {
  return r.M(x, y) == 0;
}

// One pixel of a pass, reading only from the copy `old`.
bool RefRebuild(Ref &old, int x, int y, float &out) {
  const auto V = [&](int dx, int dy) { return static_cast<double>(old.V(x + dx, y + dy)); };
  const auto U = [&](int dx, int dy) { return RefUsable(old, x + dx, y + dy); };
  if (IsGreen(x, y, old.g)) {
    double dA = 0, dB = 0;
    int nA = 0, nB = 0;
    const int around[12][2] = {{-1, -1}, {1, -1}, {-1, 1},  {1, 1},  {0, -2}, {0, 2},
                               {-2, 0},  {2, 0},  {-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
    for (const auto &n : around) {
      const int nx = n[0], ny = n[1];
      if (!U(nx, ny))
        continue;
      const bool oddRow = ny == 1 || ny == -1;
      // C1 (the colour of rows y +- 1): beside N on an odd row offset, above and below it
      // otherwise; C2 on the other axis.
      const int h1x = oddRow ? 1 : 0, h1y = oddRow ? 0 : 1;
      if (U(nx - h1x, ny - h1y) && U(nx + h1x, ny + h1y)) {
        dA += (V(nx - h1x, ny - h1y) + V(nx + h1x, ny + h1y)) / 2 - V(nx, ny);
        ++nA;
      }
      if (U(nx - h1y, ny - h1x) && U(nx + h1y, ny + h1x)) {
        dB += (V(nx - h1y, ny - h1x) + V(nx + h1y, ny + h1x)) / 2 - V(nx, ny);
        ++nB;
      }
    }
    double e = 0;
    int n = 0;
    if (nB > 0 && U(-1, 0) && U(1, 0)) {
      e += (V(-1, 0) + V(1, 0)) / 2 - dB / nB;
      n = 1;
    }
    if (nA > 0 && U(0, -1) && U(0, 1)) {
      e += (V(0, -1) + V(0, 1)) / 2 - dA / nA;
      n += 1;
    }
    if (n == 0)
      return false;
    out = static_cast<float>(e / n);
    return true;
  }
  double d = 0;
  int nd = 0;
  const int around[8][2] = {{0, -2}, {-2, 0}, {2, 0}, {0, 2}, {-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
  for (const auto &n : around) {
    const int nx = n[0], ny = n[1];
    if (!U(nx, ny))
      continue;
    if (U(nx - 1, ny) && U(nx + 1, ny)) {
      d += (V(nx - 1, ny) + V(nx + 1, ny)) / 2 - V(nx, ny);
      ++nd;
    }
    if (U(nx, ny - 1) && U(nx, ny + 1)) {
      d += (V(nx, ny - 1) + V(nx, ny + 1)) / 2 - V(nx, ny);
      ++nd;
    }
  }
  if (nd == 0)
    return false;
  double s = 0;
  int n = 0;
  if (U(-1, 0) && U(1, 0)) {
    s = V(-1, 0) + V(1, 0);
    n = 2;
  }
  if (U(0, -1) && U(0, 1)) {
    s += V(0, -1) + V(0, 1);
    n += 2;
  }
  if (n == 0)
    return false;
  out = static_cast<float>(s / n - d / nd);
  return true;
}

// The fill of one pixel, in place; force: the backward sweep.
bool RefFill(Ref &r, int x, int y, bool force) {
  float v = r.V(x, y);
  bool take = force;
  const int around[4][2] = {{-2, -2}, {0, -2}, {-2, 2}, {0, 2}};
  for (const auto &n : around)
    if (r.V(x + n[0], y + n[1]) > v) {
      v = r.V(x + n[0], y + n[1]);
      if (r.M(x + n[0], y + n[1]) == 0)
        take = true;
    }
  if (take) {
    r.V(x, y) = v;
    r.M(x, y) = 0;
  }
  return take;
}

// The whole recovery written out plainly: serial histograms, levels, mask, passes over
// every pixel on a copy of the image and mask, and the two fills.
std::vector<float> ReferenceRecover(const FIT &img, int g) {
  Ref r{img.Width, img.Height, g, img.Planes[1], std::vector<int>(img.Planes[1].size(), 0)};
  const double min = img.MinValue;
  const double s = img.MaxValue > img.MinValue ? 20000.0 / (static_cast<double>(img.MaxValue) - min) : 1.0;
  std::vector<std::uint32_t> hist(3 * HighlightBins, 0);
  const auto colour = [&](int x, int y) { return IsGreen(x, y, g) ? 0 : (y & 1) ? 2 : 1; };
  for (int y = 0; y < r.h - 1; y += 2)
    for (int x = (y + g) % 2; x < r.w - 1; x += 2)
      for (const auto &p : {std::array<int, 2>{x, y}, {x + 1, y + 1}, {x + 1, y}, {x, y + 1}}) {
        const float v = r.V(p[0], p[1]);
        if (v > img.MinValue) {
          const double b = std::clamp((static_cast<double>(v) - min) * s, 0.0, HighlightBins - 1.0);
          ++hist[static_cast<std::size_t>(colour(p[0], p[1]) * HighlightBins) +
                 static_cast<std::size_t>(std::nearbyint(b))];
        }
      }
  const TClipBins bins = FindClipBins(hist, static_cast<std::int64_t>(r.w) * r.h);
  if (!bins.Complete())
    return r.v;
  double level[3];
  for (int c = 0; c < 3; ++c)
    level[c] = bins.Valid[static_cast<std::size_t>(c)] ? bins.Bin[static_cast<std::size_t>(c)] * 0.996 / s + min
                                                       : static_cast<double>(img.MaxValue) + 1;
  for (int y = 0; y < r.h; ++y)
    for (int x = 0; x < r.w; ++x)
      r.M(x, y) = !(r.V(x, y) > -1e9f) ? 2 : (r.V(x, y) > level[colour(x, y)] ? 1 : 0);
  for (;;) {
    Ref old = r;
    int rebuilt = 0, left = 0;
    for (int y = 3; y <= r.h - 4; ++y)
      for (int x = 3; x <= r.w - 4; ++x) {
        if (old.M(x, y) != 1)
          continue;
        float e = 0;
        if (RefRebuild(old, x, y, e)) {
          r.V(x, y) = e;
          r.M(x, y) = 0;
          ++rebuilt;
        } else {
          ++left;
        }
      }
    if (rebuilt == 0 || left == 0)
      break;
  }
  bool kept = false;
  for (int y = 2; y <= r.h - 3; ++y)
    for (int x = 2; x <= r.w - 3; ++x)
      if (r.M(x, y) == 1 && !RefFill(r, x, y, false))
        kept = true;
  if (kept)
    for (int y = r.h - 3; y >= 2; --y)
      for (int x = 2; x <= r.w - 3; ++x)
        if (r.M(x, y) == 1)
          RefFill(r, x, y, true);
  return r.v;
}

bool SameBits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

int Differences(const std::vector<float> &a, const std::vector<float> &b) {
  int n = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    n += std::memcmp(&a[i], &b[i], sizeof(float)) != 0;
  return n;
}

using Histograms = std::map<int, std::uint32_t>; // bin -> count

std::vector<std::uint32_t> Hist(const Histograms &green, const Histograms &a, const Histograms &b) {
  std::vector<std::uint32_t> h(3 * HighlightBins, 0);
  int c = 0;
  for (const Histograms *one : {&green, &a, &b}) {
    for (const auto &[bin, count] : *one)
      h[static_cast<std::size_t>(c * HighlightBins + bin)] = count;
    ++c;
  }
  return h;
}

} // namespace

TEST(HighlightClipScan, LevelsFromTheHistograms) {
  const Histograms spike = {{20000, 20}, {19995, 1}};
  struct Case {
    const char *name;
    Histograms green, a, b;
    std::int64_t pixels;
    std::array<int, 3> bin;
    std::array<bool, 3> valid;
  };
  const Case cases[] = {
      {"a plateau ends where a bin falls well below the peak",
       {{20000, 50}, {19990, 2}},
       spike,
       spike,
       1000000,
       {19990, 19995, 19995},
       {true, true, true}},
      {"green ends 5 below its peak, A and B 3 below",
       {{20000, 10}, {19999, 5}, {19998, 4}},
       {{20000, 10}, {19999, 7}, {19998, 6}},
       {{20000, 10}, {19999, 6}},
       1000000,
       {19998, 19998, 19999},
       {true, true, true}},
      {"more counts than the limit below the peak end it (green W H / 200, A and B half)",
       {{20000, 3}, {19999, 3}, {19998, 3}, {19997, 3}, {19996, 3}, {19995, 3}, {19994, 3}, {19993, 3}},
       {{20000, 3}, {19999, 3}, {19998, 3}, {19997, 3}, {19996, 3}},
       {{20000, 3}, {19999, 3}, {19998, 3}, {19997, 3}, {19996, 3}},
       4000,
       {19993, 19996, 19996},
       {true, true, true}},
      {"no plateau: the level falls below 95 % of the brightest bin",
       {{20000, 1}, {18000, 1}},
       spike,
       spike,
       1000000,
       {18000, 19995, 19995},
       {false, true, true}},
      {"the mark is 95 % of the brightest occupied bin",
       {{10000, 30}, {9500, 1}},
       {{10000, 30}, {9499, 1}},
       spike,
       1000000,
       {9500, 9499, 19995},
       {true, false, true}},
      {"a rising count is a new peak, the mark stays",
       {{20000, 2}, {19999, 40}, {19998, 1}},
       spike,
       spike,
       1000000,
       {19998, 19995, 19995},
       {true, true, true}},
      {"counts that only rise give no level",
       spike,
       spike,
       {{20000, 1}, {15000, 2}, {100, 3}},
       1000000,
       {19995, 19995, -1},
       {true, true, true}},
      {"bin 0 is never examined", spike, {{20000, 10}, {0, 1}}, spike, 1000000, {19995, -1, 19995}, {true, true, true}},
      {"a colour without counts has no level", spike, spike, {}, 1000000, {19995, 19995, -1}, {true, true, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TClipBins bins = FindClipBins(Hist(c.green, c.a, c.b), c.pixels);
    EXPECT_EQ(bins.Bin, c.bin);
    EXPECT_EQ(bins.Valid, c.valid);
    EXPECT_EQ(bins.Complete(), c.bin[0] >= 0 && c.bin[1] >= 0 && c.bin[2] >= 0);
  }
  // A short histogram is no histogram.
  EXPECT_FALSE(FindClipBins(std::vector<std::uint32_t>(10, 1), 100).Complete());
}

TEST_F(HighlightTest, EqualsTheSlowReferenceOnAnyNumberOfWorkers) {
  // Stars clipped in one, two or all three colours, on textured sky.
  const auto stars = [](int x, int y) {
    Rgb c = Sky(x, y);
    c = Sum(c, Star(x, y, 20.3f, 17.6f, 4.0f, 9000, {0.6f, 1.0f, 0.8f}));
    c = Sum(c, Star(x, y, 45.5f, 30.2f, 3.0f, 20000, {1.0f, 1.0f, 1.0f}));
    c = Sum(c, Star(x, y, 8.0f, 40.0f, 2.5f, 7000, {1.2f, 1.0f, 0.3f}));
    return c;
  };
  // A disc clipped in every colour: rebuilt from its rim inwards, pass after pass.
  const auto disc = [](int x, int y) {
    const float r = std::hypot(static_cast<float>(x) - 30.0f, static_cast<float>(y) - 25.0f);
    const float f = r < 12 ? 1.0f : std::max(0.0f, 1.0f - (r - 12) * 0.1f);
    return Sum(Sky(x, y), Rgb{6000 * f, 9000 * f, 7000 * f});
  };
  // Stars touching every border.
  const auto borders = [](int x, int y) {
    Rgb c = Sky(x, y);
    c = Sum(c, Star(x, y, 1.0f, 20.0f, 5.0f, 10000, {0.6f, 1.0f, 0.8f}));
    c = Sum(c, Star(x, y, 30.0f, 0.0f, 5.0f, 10000, {0.6f, 1.0f, 0.8f}));
    c = Sum(c, Star(x, y, 58.0f, 44.0f, 5.0f, 10000, {0.6f, 1.0f, 0.8f}));
    c = Sum(c, Star(x, y, 25.0f, 30.0f, 5.0f, 10000, {0.6f, 1.0f, 0.8f}));
    return c;
  };
  // Holes of no data, NaN and the not-quite-no-data -5e9 in and around the stars.
  const auto holes = [stars](int x, int y) {
    const unsigned r = static_cast<unsigned>(Texture(x, y, 9) * 1000 + 1000);
    if (r % 17 == 0)
      return Rgb{NoData, NoData, NoData};
    if (r % 31 == 0)
      return Rgb{NAN, NAN, NAN};
    if (r % 37 == 0)
      return Rgb{-5e9f, -5e9f, -5e9f};
    return stars(x, y);
  };
  // Red far below the others but for one hot pixel: its scan has to count below half of
  // its largest value.
  const auto hotRed = [stars](int x, int y) {
    Rgb c = stars(x, y);
    c[0] = x == 40 && y == 10 ? 30000.0f : 0.05f * c[0];
    return c;
  };
  struct Case {
    const char *name;
    int w, h, g;
    Scene scene;
    float clip;
    float staleMax; // > 0: MaxValue is set to this after the extremes are made current
  };
  const Case cases[] = {
      {"stars, phase 1", 61, 47, 1, stars, 8000, 0},
      {"stars, phase 0, odd size", 60, 47, 0, stars, 8000, 0},
      {"a disc clipped in every colour", 63, 52, 1, disc, 5000, 0},
      {"stars on the borders", 60, 46, 0, borders, 9000, 0},
      {"no data and NaN in the stars", 61, 48, 1, holes, 8000, 0},
      {"stale extremes: values above MaxValue", 61, 47, 1, stars, 8000, 5000},
      {"a hot red pixel far above the rest of red", 61, 47, 1, hotRed, 8000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeMosaic(S, c.w, c.h, c.g, c.scene, c.clip);
    if (c.staleMax > 0)
      SlotImage[S].MaxValue = c.staleMax;
    const FIT input = SlotImage[S];
    const std::vector<float> expected = ReferenceRecover(input, c.g);
    const int changed = Differences(expected, input.Planes[1]);
    std::printf("%s: %d pixels rebuilt\n", c.name, changed);
    EXPECT_GT(changed, 0);
    for (const bool plain : {false, true})
      for (const int workers : {1, 2, 8}) {
        SCOPED_TRACE(::testing::Message() << (plain ? "plain, " : "SSE2, ") << workers << " workers");
        ForcePlainPaths(plain);
        SetParallelWorkerCount(workers);
        SlotImage[S] = input;
        EXPECT_TRUE(RecoverHighlights(S, c.g));
        EXPECT_TRUE(SameBits(SlotImage[S].Planes[1], expected)) << Differences(SlotImage[S].Planes[1], expected);
      }
  }
}

TEST_F(HighlightTest, ClippedCoresComeBackCloseToTheTruth) {
  // Green clips, red and blue stay below the clip: the core is rebuilt from them and the
  // colour differences around it.
  const auto star = [](int x, int y) {
    return Sum(Sky(x, y), Star(x, y, 62.4f, 60.7f, 6.0f, 10000, {0.6f, 1, 0.75f}));
  };
  const auto limb = [](int x, int y) {
    // A planet of radius 15 with a soft limb, darkened towards it (so that red and blue
    // have no plateau of their own).
    const float r = std::hypot(static_cast<float>(x) - 63.5f, static_cast<float>(y) - 64.5f) / 15.0f;
    const float edge = 1.0f / (1.0f + std::exp((r - 1.0f) * 22.0f));
    const float f = 8000 * edge * (1.0f - 0.5f * std::min(1.0f, r * r));
    return Sum(Sky(x, y), Rgb{0.55f * f, f, 0.7f * f});
  };
  struct Case {
    const char *name;
    Scene scene;
    float clip;
    float maxError; // largest relative error of a rebuilt pixel
  };
  const Case cases[] = {
      {"a star clipped at 90 % of its green peak", star, 9100, 0.06f},
      {"a limb-darkened planet clipped in green", limb, 7300, 0.06f},
  };
  const int w = 128, h = 128, g = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeMosaic(S, w, h, g, c.scene, c.clip);
    const Plane before = SlotImage[S].Planes[1];
    ASSERT_TRUE(RecoverHighlights(S, -1)); // the measured phase of this mosaic is 1
    const Plane &after = SlotImage[S].Planes[1];
    double worst = 0, sum = 0, clippedSum = 0;
    float peak = 0;
    int n = 0;
    for (int y = 3; y < h - 3; ++y)
      for (int x = 3; x < w - 3; ++x) {
        const std::size_t i = static_cast<std::size_t>(y * w + x);
        const float truth = TrueValue(c.scene, x, y, g);
        if (!IsGreen(x, y, g)) {
          EXPECT_EQ(after[i], before[i]) << x << "," << y << ": red and blue have no plateau";
          continue;
        }
        if (before[i] < c.clip)
          continue;
        const double e = std::fabs(after[i] - truth) / truth;
        worst = std::max(worst, e);
        sum += e;
        clippedSum += std::fabs(before[i] - truth) / truth;
        peak = std::max(peak, after[i]);
        ++n;
      }
    ASSERT_GT(n, 10);
    std::printf("%s: %d clipped green pixels, error of the rebuilt core: mean %.2f %%, largest %.2f %% "
                "(clipped: mean %.2f %%); rebuilt peak %.0f, clip %.0f\n",
                c.name, n, 100 * sum / n, 100 * worst, 100 * clippedSum / n, peak, c.clip);
    // The colour differences are taken at the rim of the clipped core, where green - red is
    // smaller than in its centre for a colour that scales with brightness: a few percent.
    EXPECT_LT(worst, c.maxError);
    EXPECT_LT(sum, clippedSum);
    // The flat top is gone: the core rises above the clip again.
    EXPECT_GT(peak, c.clip * 1.03f);
  }
}

TEST_F(HighlightTest, BorderRingsAndNoDataStayAsTheyAre) {
  // A star clipped across the left border: columns 0 and 1 never change; column 2 is only
  // maximum-filled, and its fill neighbours (columns 0 and 2) are clipped at most, so it
  // keeps its value; column 3 is rebuilt.
  const auto scene = [](int x, int y) {
    return Sum(Sum(Sky(x, y), Star(x, y, 1.0f, 24.0f, 5.0f, 10000, {0.6f, 1, 0.75f})),
               Star(x, y, 30.0f, 20.0f, 5.0f, 10000, {0.6f, 1, 0.75f}));
  };
  const int w = 48, h = 44, g = 0;
  MakeMosaic(S, w, h, g, scene, 9000);
  const Plane before = SlotImage[S].Planes[1];
  ASSERT_TRUE(RecoverHighlights(S, g));
  const Plane &after = SlotImage[S].Planes[1];
  int columnThreeRebuilt = 0, columnTwoClipped = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < 4; ++x) {
      const std::size_t i = static_cast<std::size_t>(y * w + x);
      if (x <= 2 || y <= 1 || y >= h - 2) {
        EXPECT_EQ(after[i], before[i]) << x << "," << y;
      }
      columnTwoClipped += x == 2 && before[i] >= 9000;
      columnThreeRebuilt += x == 3 && before[i] >= 9000 && after[i] != before[i];
    }
  EXPECT_GT(columnTwoClipped, 0);
  EXPECT_GT(columnThreeRebuilt, 0);

  // No data inside a clipped core is kept, and which kind of no data it is does not
  // matter to any other pixel: it is never used.
  const auto holed = [scene](float blank) {
    return [scene, blank](int x, int y) {
      return (x == 30 && y == 21) || (x == 31 && y == 20) || (x == 29 && y == 18) ? Rgb{blank, blank, blank}
                                                                                  : scene(x, y);
    };
  };
  std::vector<Plane> results;
  for (const float blank : {NoData, std::numeric_limits<float>::quiet_NaN(), -5e9f}) {
    MakeMosaic(S, w, h, g, holed(blank), 9000);
    ASSERT_TRUE(RecoverHighlights(S, g));
    const Plane &p = SlotImage[S].Planes[1];
    for (const std::size_t i : {static_cast<std::size_t>(21 * w + 30), static_cast<std::size_t>(20 * w + 31),
                                static_cast<std::size_t>(18 * w + 29)})
      EXPECT_TRUE(p[i] == blank || (std::isnan(blank) && std::isnan(p[i])));
    results.push_back(p);
  }
  for (const std::size_t i : {static_cast<std::size_t>(21 * w + 30), static_cast<std::size_t>(20 * w + 31),
                              static_cast<std::size_t>(18 * w + 29)})
    results[1][i] = results[2][i] = results[0][i];
  EXPECT_TRUE(SameBits(results[0], results[1]));
  EXPECT_TRUE(SameBits(results[0], results[2]));
}

TEST_F(HighlightTest, BadInputChangesNothing) {
  const auto star = [](int x, int y) { return Sum(Sky(x, y), Star(x, y, 3.0f, 3.0f, 3.0f, 10000, {0.6f, 1, 0.75f})); };
  struct Case {
    const char *name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"1 x 1", [&] { MakeMosaic(S, 1, 1, 0, star, 9000); }},
      {"one row", [&] { MakeMosaic(S, 40, 1, 0, star, 9000); }},
      {"one column", [&] { MakeMosaic(S, 1, 40, 0, star, 9000); }},
      {"2 x 2", [&] { MakeMosaic(S, 2, 2, 0, star, 9000); }},
      {"all no data",
       [&] {
         MakeMosaic(
             S, 12, 10, 0,
             [](int, int) {
               return Rgb{NoData, NoData, NoData};
             },
             9000);
       }},
      {"all NaN",
       [&] {
         MakeMosaic(
             S, 12, 10, 0,
             [](int, int) {
               return Rgb{NAN, NAN, NAN};
             },
             9000);
       }},
      {"flat",
       [&] {
         MakeMosaic(
             S, 12, 10, 0,
             [](int, int) {
               return Rgb{5, 5, 5};
             },
             9000);
       }},
      {"a colour image",
       [&] {
         testing_support::MakeImage(S, 20, 20, 3, [&](int x, int y, int p) {
           return std::min(9000.0f, star(x, y)[static_cast<std::size_t>(p - 1)]);
         });
         UpdateMinMax(S);
       }},
      {"a plane shorter than the image",
       [&] {
         MakeMosaic(S, 20, 20, 0, star, 9000);
         SlotImage[S].Planes[1].resize(399);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    c.make();
    const FIT before = SlotImage[S];
    EXPECT_FALSE(RecoverHighlights(S, -1));
    for (int p = 1; p <= 3; ++p) {
      const Plane &a = SlotImage[S].Planes[static_cast<std::size_t>(p)];
      const Plane &b = before.Planes[static_cast<std::size_t>(p)];
      EXPECT_TRUE(SameBits(a, b)) << p;
    }
  }
  // A 5 x 5 mosaic has no pixel to rebuild by differences; only its centre may be filled.
  MakeMosaic(S, 5, 5, 0, star, 9000);
  const FIT before = SlotImage[S];
  RecoverHighlights(S, 0);
  for (std::size_t i = 0; i < 25; ++i)
    if (i != 12) {
      EXPECT_EQ(SlotImage[S].Planes[1][i], before.Planes[1][i]) << i;
    }
  // No image at all.
  ResetAllSlots();
  EXPECT_FALSE(RecoverHighlights(S, 0));
  EXPECT_FALSE(RecoverHighlights(-1, 0));
  EXPECT_FALSE(RecoverHighlights(SlotTableSize, 0));
}

TEST(HighlightKernels, SseTwinsEqualThePlainKernels) {
  DetectCpuFeatures();
  const float values[] = {5, 7000, NoData, NAN, -5e9f, 3e38f, -7.25f, 6999.5f, INFINITY, 0.0f, -0.0f, 120, 8000};
  const auto value = [&](int i, unsigned seed) {
    const unsigned h = (static_cast<unsigned>(i) * 2654435761u) ^ seed;
    return values[(h >> 7) % (sizeof values / sizeof values[0])];
  };
  const THighlightBinScale scale{-7.25, 20000.0 / 8007.25};
  for (int w = 0; w <= 21; ++w)
    for (const int start : {0, 1, 3}) {
      SCOPED_TRACE(::testing::Message() << "width " << w << ", start " << start);
      std::vector<float> row0(static_cast<std::size_t>(w + start)), row1(row0.size());
      for (std::size_t i = 0; i < row0.size(); ++i) {
        row0[i] = value(static_cast<int>(i), 1);
        row1[i] = value(static_cast<int>(i), 2);
      }
      // An unaligned start: the rows begin start values into their buffers.
      const float *r0 = row0.data() + start, *r1 = row1.data() + start;
      float plainEven = -INFINITY, plainOdd = -INFINITY, sseEven = -INFINITY, sseOdd = -INFINITY;
      RowParityMaxPlain(r0, w, plainEven, plainOdd);
      RowParityMaxSse(r0, w, sseEven, sseOdd);
      EXPECT_EQ(plainEven, sseEven);
      EXPECT_EQ(plainOdd, sseOdd);
      for (const int g : {0, 1}) {
        const float threshold[3] = {6999.0f, -7.25f, 100.0f};
        std::vector<std::uint32_t> plain(3 * HighlightBins, 0), sse(3 * HighlightBins, 0);
        std::uint32_t *const p[3] = {plain.data(), plain.data() + HighlightBins, plain.data() + 2 * HighlightBins};
        std::uint32_t *const q[3] = {sse.data(), sse.data() + HighlightBins, sse.data() + 2 * HighlightBins};
        CountCellsPlain(r0, r1, w, g, threshold, scale, p);
        CountCellsSse(r0, r1, w, g, threshold, scale, q);
        EXPECT_EQ(plain, sse) << "phase " << g;
      }
    }
}
