// The modified Kimmel passes: the four passes against a plain reference of their formulas,
// the artefact map of a flat image, the refinement's last column, and the same bytes on any
// number of workers through the worker body.
#include "DemosaicTestSupport.h"

#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/RowParallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

using namespace quenlith;
using namespace quenlith::test;

namespace {

// ---- The reference: the formulas written out pixel by pixel, one thread, whole image ----

struct Reference {
  // The reference keeps references to the run and the pattern and works in the run's planes, so
  // both must outlive it. The passes have to be called in order, each building on the planes and
  // marks of the one before.
  MosaicRun &run;
  const TDemosaicPattern &p;
  TKimmelConstants k;
  std::vector<std::uint8_t> rowFlags, pixelFlags;
  int w, h;
  // Members are initialised in the order they are declared, and w and h come last. The flag arrays
  // are therefore sized from r and not from w and h. They start at zero, which is what pixels the
  // passes do not visit keep.
  Reference(MosaicRun &r, const TDemosaicPattern &pattern, const TKimmelConstants &constants)
      : run(r), p(pattern), k(constants), rowFlags(std::size_t(r.h)), pixelFlags(std::size_t(r.w) * r.h), w(r.w),
        h(r.h) {}
  float &G(int x, int y) { return run.g[std::size_t(y) * w + x]; }
  float M(int x, int y) { return run.m[std::size_t(y) * w + x]; }
  float &C(int colour, int x, int y) { return (colour == 0 ? run.r : run.b)[std::size_t(y) * w + x]; }
  std::uint8_t &F(int x, int y) { return pixelFlags[std::size_t(y) * w + x]; }
  bool green(int x, int y) const { return p.CodeAt(x, y) == GreenCode; }

  // Variance as the mean of the squares minus the square of the mean: for 1 and 3 it is 10 / 2 - 2
  // * 2 = 1. The sums are kept in float and in list order, because the results are compared byte
  // for byte.
  static float Var(const std::vector<float> &v) {
    float s = 0, q = 0;
    for (float a : v) {
      s += a;
      q += a * a;
    }
    const float n = float(v.size()), mean = s / n;
    return q / n - mean * mean;
  }
  // Halves go to the even neighbour: 1.5 and 2.5 both become 2, 3.5 becomes 4. The callers cap the
  // value at 12, so it fits a byte.
  static std::uint8_t Round(float a) { return std::uint8_t(std::nearbyint(a)); }
  // Gives the number of squarings, 0 to 3, from the total gradient. With Eps = 0.01 the divisor is
  // 70: a sum of 100 gives 1.43 and one squaring, a sum of 300 gives 4.3 and is held at 3. The
  // limit comes before the conversion to int, so a huge gradient cannot overflow it.
  int K(double dh, double dv) const {
    const double q = (dh + dv) / (double(k.Eps) * 7000.0);
    return int(std::nearbyint(std::clamp(q, 0.0, 3.0)));
  }
  // Squares n times, so the exponent is 2 to the n: 3 with n = 2 becomes 81, and n = 0 leaves the
  // value as it is. Double is needed, as 1e5 squared three times is 1e40.
  static double Sq(double v, int n) {
    while (n-- > 0)
      v *= v;
    return v;
  }

  // The line signal at offsets -reach..reach: col(j) at even j, grn(j) at odd j.
  template <class Col, class Grn> static std::vector<float> Line(int reach, Col col, Grn grn) {
    // Each entry is colour minus green, with the one not measured at that offset taken as the mean
    // of its two neighbours. The ends look one step further, so reach 2 needs three pixels on each
    // side and reach 6 needs seven.
    std::vector<float> v;
    for (int j = -reach; j <= reach; ++j)
      v.push_back(j % 2 == 0 ? col(j) - (grn(j - 1) + grn(j + 1)) / 2.0f : (col(j - 1) + col(j + 1)) / 2.0f - grn(j));
    return v;
  }

  void Pass1() {
    // The main loop reads green only at green sites and writes it only at non-green ones. No pixel
    // depends on another's result, so the rows can be split among workers without changing a byte.
    for (int y = 2; y <= h - 3; ++y) {
      rowFlags[std::size_t(y)] = 0;
      // Starts at the first non-green pixel from column 2 on; steps of two then stay on the
      // non-green pixels of the row.
      int x = green(2, y) ? 3 : 2;
      for (; x < w - 2; x += 2) {
        const auto a = [](float u, float v) { return std::fabs(u - v); };
        float dh = 2 * a(G(x - 1, y), G(x + 1, y)) + a(G(x - 2, y - 1), G(x, y - 1)) + a(G(x - 2, y + 1), G(x, y + 1)) +
                   a(G(x, y - 1), G(x + 2, y - 1)) + a(G(x, y + 1), G(x + 2, y + 1)) +
                   a(G(x - 1, y - 2), G(x + 1, y - 2)) + a(G(x - 1, y + 2), G(x + 1, y + 2)) + 0.001f;
        // The sum so far holds eight differences, the first counted twice. Where the ninth would
        // reach outside, the sum is scaled by 9 / 8 = 1.125 instead, so edge pixels stay
        // comparable with inner ones.
        dh = x < 3 ? dh * 1.125f : dh + a(G(x - 1, y), M(x - 3, y));
        // The tenth difference follows the same rule on the other side, with 10 / 9 = 1.1111 in
        // its place near the right edge.
        dh = x < w - 3 ? dh + a(G(x + 1, y), M(x + 3, y)) : dh * 1.1111f;
        float dv = 2 * a(G(x, y - 1), G(x, y + 1)) + a(G(x - 1, y - 2), G(x - 1, y)) + a(G(x + 1, y - 2), G(x + 1, y)) +
                   a(G(x - 2, y - 1), G(x - 2, y + 1)) + a(G(x + 2, y - 1), G(x + 2, y + 1)) +
                   a(G(x - 1, y), G(x - 1, y + 2)) + a(G(x + 1, y), G(x + 1, y + 2)) + 0.001f;
        dv = y < 3 ? dv * 1.125f : dv + a(G(x, y - 1), M(x, y - 3));
        dv = y < h - 3 ? dv + a(G(x, y + 1), M(x, y + 3)) : dv * 1.1111f;
        const int n = K(dh, dv);
        const double sh = Sq(dh, n), sv = Sq(dv, n);
        // The direction with the larger gradient gets the smaller weight. The added 0.1 keeps both
        // weights finite and above zero.
        const double wv = 0.1 / (sv + 0.1), wh = 0.1 / (sh + 0.1);
        const float N4 = G(x, y - 1), W4 = G(x - 1, y), E4 = G(x + 1, y), S4 = G(x, y + 1);
        // A weighted mean of the two pairs, so it stays between the lowest and highest neighbour.
        // With wv = 0.3, wh = 0.1, vertical neighbours of 100 and horizontal ones of 200 it is (60
        // + 40) / 0.8 = 125.
        G(x, y) = float((wv * (double(N4) + S4) + wh * (double(W4) + E4)) / (2 * (wv + wh)));
        const float ring = a(N4, W4) + a(N4, E4) + a(N4, S4) + a(W4, E4) + a(W4, S4) + a(E4, S4);
        // The mark is high where the four neighbours disagree but neither direction has a clearly
        // smaller gradient. Equal neighbours give 1.5, which rounds to 2, and nothing goes above
        // 12.
        const float lvl = std::min(float(ring / (std::fabs(sh - sv) + double(k.Eps) * 700)) * 1.67f + 1.5f, 12.0f);
        F(x, y) = Round(lvl);
        // The long line signal reads seven pixels either way, so this branch keeps seven pixels
        // from every edge. Doubtful pixels nearer the edge keep the weighted mean.
        if (lvl > 3 && y >= 7 && y <= h - 8 && x > 6 && x < w - 7) {
          const auto row = [&](int reach) {
            return Var(Line(
                reach, [&](int j) { return M(x + j, y); },
                [&](int j) { return j == 1 || j == -1 ? G(x + j, y) : M(x + j, y); }));
          };
          const auto col = [&](int reach) {
            return Var(Line(
                reach, [&](int j) { return M(x, y + j); },
                [&](int j) { return j == 1 || j == -1 ? G(x, y + j) : M(x, y + j); }));
          };
          float s_h = row(2), s_v = col(2);
          // When the five-position spreads are too close to decide, both are taken again over
          // thirteen positions. The divisor is at least 3 here, since the level is above 3.
          if (std::fabs(s_h - s_v) / float(F(x, y)) < k.Eps * k.Eps * 80000.0f) {
            s_h = row(6);
            s_v = col(6);
          }
          // The direction with the smaller spread wins outright and replaces the weighted mean; a
          // tie goes to the horizontal pair.
          G(x, y) = s_v >= s_h ? (W4 + E4) / 2 : (N4 + S4) / 2;
          // The new mark measures how far the chosen value lies from the plain mean of the four
          // neighbours. No distance gives 2.5, which rounds to 2, so a resolved pixel drops to a
          // low mark.
          const float a2 = std::min(
              float(std::fabs((N4 + W4 + E4 + S4) / 4 - G(x, y)) / (std::fabs(sh - sv) + double(k.Eps) * 300)) * 20 +
                  2.5f,
              12.0f);
          F(x, y) = Round(a2);
        }
        // The green pixel on the right takes the same mark, because the refinement's colour steps
        // also visit green pixels and look only at their marks. The loop ends at w - 3, so x + 1
        // is inside the row.
        F(x + 1, y) = F(x, y);
        rowFlags[std::size_t(y)] = std::max(rowFlags[std::size_t(y)], F(x, y));
      }
      // The loop leaves x on the next non-green pixel, in one of the last two columns. It has no
      // full set of neighbours to the right, so its green is the mean of the left, upper and lower
      // samples.
      if (x <= w - 1)
        G(x, y) = (M(x - 1, y) + M(x, y - 1) + M(x, y + 1)) / 3;
    }
  }

  // gc + sum d_i w_i / sum w_i, w_i = 1 / a_i, over a common denominator in double: each
  // weight becomes the product of the other three a.
  float Estimate(float gc, const float c[4], const float g[4], double s01, double s23) {
    double a[4], d[4];
    for (int i = 0; i < 4; ++i) {
      // The constant 0.1 keeps each a above zero even when greens and pair terms are all equal.
      // Entries 0 and 1 share one pair term, entries 2 and 3 the other, so the callers must list
      // opposite neighbours next to each other.
      a[i] = (double(gc) - g[i]) * (double(gc) - g[i]) + 0.1 + (i < 2 ? s01 : s23);
      d[i] = double(c[i]) - g[i];
    }
    // With a = 1, 1, 2, 2 the products are 4, 4, 2, 2, the same proportion as 1 / a. The brackets
    // fix the order of the multiplications, on which the last bit can depend.
    const double w0 = a[1] * (a[2] * a[3]), w1 = a[0] * (a[2] * a[3]), w2 = (a[0] * a[1]) * a[3],
                 w3 = (a[0] * a[1]) * a[2];
    return float(gc + (d[0] * w0 + d[1] * w1 + d[2] * w2 + d[3] * w3) / (w0 + w1 + w2 + w3));
  }
  static double Pair(const float c[4], const float g[4], int i, bool values) {
    // With colours 10 and 14 over greens 8 and 12, the differences are 2 and 2 and the term is 0;
    // comparing the values themselves gives 16. Passes 2 and 3 use the differences, the refinement
    // the values.
    const double d = values ? double(c[i]) - c[i + 1] : (double(c[i]) - g[i]) - (double(c[i + 1]) - g[i + 1]);
    return d * d;
  }
  float Diagonal(int x, int y, const std::function<float(int, int)> &col, bool values) {
    // Positions 0 and 1 are the ends of one diagonal, 2 and 3 the ends of the other, as Pair
    // compares an entry with the next one.
    const int qx[4] = {x - 1, x + 1, x + 1, x - 1}, qy[4] = {y - 1, y + 1, y - 1, y + 1};
    float c[4], g[4];
    for (int i = 0; i < 4; ++i) {
      c[i] = col(qx[i], qy[i]);
      g[i] = G(qx[i], qy[i]);
    }
    return Estimate(G(x, y), c, g, Pair(c, g, 0, values), Pair(c, g, 2, values));
  }
  float Cross(int x, int y, int colour, bool values) {
    // The same pairing for the direct neighbours: above and below first, then left and right.
    const int qx[4] = {x, x, x - 1, x + 1}, qy[4] = {y - 1, y + 1, y, y};
    float c[4], g[4];
    for (int i = 0; i < 4; ++i) {
      c[i] = C(colour, qx[i], qy[i]);
      g[i] = G(qx[i], qy[i]);
    }
    return Estimate(G(x, y), c, g, Pair(c, g, 0, values), Pair(c, g, 2, values));
  }
  void Pass2() {
    // In a Bayer pattern the diagonal neighbours of a red pixel are blue and the other way round,
    // so the missing colour comes from measured samples. The pass needs the green of pass 1 but
    // none of its own results.
    for (int y = 2; y <= h - 3; ++y)
      for (int x = 2; x <= w - 3; ++x)
        if (!green(x, y))
          C(p.CodeAt(x, y) == 0 ? 2 : 0, x, y) = Diagonal(
              x, y, [&](int px, int py) { return M(px, py); }, false);
  }
  void Pass3() {
    // The four neighbours of a green pixel hold each colour either as a sample or from pass 2, so
    // this pass must come after it. It writes only at green pixels and reads colours only at the
    // others.
    for (int y = 2; y <= h - 3; ++y)
      for (int x = 2; x <= w - 3; ++x)
        if (green(x, y)) {
          C(0, x, y) = Cross(x, y, 0, false);
          C(2, x, y) = Cross(x, y, 2, false);
        }
  }
  int Pass4() {
    int top = 0;
    for (int y = 2; y <= h - 3; ++y)
      top = std::max(top, int(rowFlags[std::size_t(y)]));
    top = std::min(top, 7);
    // A pixel is refined once per level up to its mark: mark 2 means twice, and any mark from 7 up
    // means seven times. The highest row mark sets how many levels are run at all.
    for (int level = 1; level <= top; ++level) {
      for (int y = 3; y <= h - 4; ++y) {
        // A row's mark is the largest of its pixel marks in pass 1, so a lower one means that no
        // pixel of the row is due.
        if (rowFlags[std::size_t(y)] < level)
          continue;
        // The gradients below read three pixels to each side, so the green step keeps three
        // columns and rows from the edges, one more than the colour steps.
        for (int x = green(3, y) ? 4 : 3; x <= w - 4; x += 2) {
          const int f = F(x, y);
          if (f < level)
            continue;
          const int own = p.CodeAt(x, y) == 0 ? 0 : 2;
          const auto a = [](float u, float v) { return std::fabs(u - v); };
          // Unlike pass 1, these sums also read green at non-green pixels, and those above and to
          // the left may already have changed in this level. The order of rows and pixels is
          // therefore part of the result.
          float dh = 2 * a(G(x - 1, y), G(x + 1, y)) + a(G(x - 2, y - 1), G(x, y - 1)) +
                     a(G(x - 2, y + 1), G(x, y + 1)) + a(G(x, y - 1), G(x + 2, y - 1)) +
                     a(G(x, y + 1), G(x + 2, y + 1)) + a(G(x - 1, y - 2), G(x + 1, y - 2)) +
                     a(G(x - 1, y + 2), G(x + 1, y + 2)) + a(G(x - 1, y - 1), G(x + 1, y - 1)) +
                     a(G(x - 2, y), G(x, y)) + a(G(x, y), G(x + 2, y)) + a(G(x - 1, y + 1), G(x + 1, y + 1)) +
                     a(G(x - 3, y), G(x - 1, y)) + a(G(x + 1, y), G(x + 3, y));
          float dv = 2 * a(G(x, y - 1), G(x, y + 1)) + a(G(x - 1, y - 2), G(x - 1, y)) +
                     a(G(x + 1, y - 2), G(x + 1, y)) + a(G(x - 2, y - 1), G(x - 2, y + 1)) +
                     a(G(x + 2, y - 1), G(x + 2, y + 1)) + a(G(x - 1, y), G(x - 1, y + 2)) +
                     a(G(x + 1, y), G(x + 1, y + 2)) + a(G(x - 1, y - 1), G(x - 1, y + 1)) + a(G(x, y - 2), G(x, y)) +
                     a(G(x, y), G(x, y + 2)) + a(G(x + 1, y - 1), G(x + 1, y + 1)) + a(G(x, y - 3), G(x, y - 1)) +
                     a(G(x, y + 1), G(x, y + 3));
          // The number of squarings is taken from the plain gradients. It has to be fixed here,
          // before the branch below replaces dh and dv.
          const int n = K(dh, dv);
          if (f > 3) {
            const auto row = [&](int reach) {
              return Var(Line(
                  reach, [&](int j) { return C(own, x + j, y); }, [&](int j) { return G(x + j, y); }));
            };
            const auto col = [&](int reach) {
              return Var(Line(
                  reach, [&](int j) { return C(own, x, y + j); }, [&](int j) { return G(x, y + j); }));
            };
            float s_h = row(2), s_v = col(2);
            // Only the thirteen-position spread needs the seven-pixel margin. Nearer the edge the
            // five-position one stands, since its reads at distance three fit the loop's limits.
            if (std::fabs(s_h - s_v) / float(f) < k.Eps * k.Eps * 80000.0f && y >= 7 && y <= h - 8 && x > 6 &&
                x < w - 7) {
              s_h = row(6);
              s_v = col(6);
            }
            dv = s_v + dv / float(f);
            dh = s_h + dh / float(f);
          }
          const double wv = 1 / (Sq(dv, n) + 1), wh = 1 / (Sq(dh, n) + 1);
          const float gc = G(x, y), cc = C(own, x, y);
          const auto gc_ = [&](int px, int py) { return G(px, py) - C(own, px, py); };
          // The estimate is the pixel's own sample plus the weighted mean of green minus that
          // colour around it. With a sample of 50, vertical differences of 10, horizontal ones of
          // 20 and equal weights it is 65.
          const double est =
              cc + (wv * (double(gc_(x, y - 1)) + gc_(x, y + 1)) + wh * (double(gc_(x - 1, y)) + gc_(x + 1, y))) /
                       (2 * (wv + wh));
          const float m = ((C(own, x, y - 1) - G(x, y - 1)) + (C(own, x, y + 1) - G(x, y + 1)) +
                           (C(own, x - 1, y) - G(x - 1, y)) + (C(own, x + 1, y) - G(x + 1, y))) /
                          4;
          // The first test accepts the update where k.C + gc would be zero or negative and so also
          // guards the division. Otherwise the limit grows with the mark: 1.1 for mark 2, 2.1 for
          // mark 7, so doubtful pixels are changed more readily.
          if (gc <= -k.C || 0.2f * float(f) + 0.7f > (k.C + m) / (k.C + gc))
            G(x, y) = float((gc + est) / 2);
        }
      }
      // Both colours wait until the green of the whole level is done. Red and blue do not read
      // each other, so their order does not matter.
      for (int colour : {0, 2})
        for (int y = 2; y <= h - 3; ++y)
          for (int x = 2; x <= w - 3; ++x) {
            if (F(x, y) < level)
              continue;
            // A pixel whose own colour is being refined falls through both branches, so the
            // measured samples are never altered.
            if (green(x, y))
              C(colour, x, y) = Cross(x, y, colour, true);
            else if (p.CodeAt(x, y) != colour)
              C(colour, x, y) = Diagonal(
                  x, y, [&](int px, int py) { return C(colour, px, py); }, true);
          }
    }
    return top;
  }
};

TDemosaicJob KimmelJob(MosaicRun &run, const TDemosaicPattern &p, float noise, float minValue, float maxValue,
                       std::vector<std::uint8_t> &rowFlags, std::vector<std::uint8_t> &pixelFlags) {
  // The job receives bare pointers into these two vectors. The caller has to keep them alive and
  // must not resize them until the passes are done.
  rowFlags.assign(std::size_t(run.h), 0);
  pixelFlags.assign(std::size_t(run.w) * run.h, 0);
  TDemosaicJob job;
  job.Algorithm = TDemosaicAlgorithm::Kimmel;
  job.Planes = run.Planes();
  job.Pattern = p;
  job.Noise = noise;
  job.MinValue = minValue;
  job.MaxValue = maxValue;
  job.Kimmel = {rowFlags.data(), pixelFlags.data()};
  return job;
}

Rgb NoiseScene(int x, int y) {
  // The value depends on x and y alone, so mosaics built separately for the same size are equal.
  // Unsigned arithmetic wraps by definition, so the large products are no problem.
  const unsigned hsh = (unsigned(x) * 73856093u) ^ (unsigned(y) * 19349663u);
  const float v = float((hsh >> 4) % 1000u);
  return Rgb{v, float((hsh >> 14) % 1000u), float((hsh >> 20) % 700u)};
}

void MinMax(const MosaicRun &run, float &lo, float &hi) {
  lo = *std::min_element(run.m.begin(), run.m.end());
  hi = *std::max_element(run.m.begin(), run.m.end());
}

} // namespace

TEST(DemosaicKimmel, FourPassesEqualTheReferenceOfTheirFormulas) {
  // The noise scene with a high noise setting marks many pixels above level 3 and takes the
  // thirteen-position spreads; the busy scene at low noise squares its gradients.
  const int sizes[][2] = {{32, 24}, {33, 25}, {6, 6}, {7, 9}, {8, 8}, {9, 11}, {40, 31}};
  const std::pair<ColourFn, float> scenes[] = {{BusyScene, 0.1f}, {BusyScene, 5.0f}, {NoiseScene, 300.0f}};
  for (const TDemosaicPattern &p : BayerPatterns())
    for (const auto &size : sizes)
      for (const auto &[scene, noise] : scenes) {
        SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]) + " noise " + std::to_string(noise));
        MosaicRun ours = MakeMosaic(p, size[0], size[1], scene);
        float lo = 0, hi = 0;
        MinMax(ours, lo, hi);
        // The copy must be taken before the job runs, as both sides work in place.
        MosaicRun ref = ours;
        std::vector<std::uint8_t> rows, pixels;
        TDemosaicJob job = KimmelJob(ours, p, noise, lo, hi, rows, pixels);
        // The refinement's colour steps run on the row pool: 1, 2 and 8 of its workers.
        const int poolWorkers = 1 << (size[0] % 4);
        // Widths 32, 33 and 7 give 1, 2 and 8; width 6 would give 4 and is set to 1 instead.
        SetParallelWorkerCount(poolWorkers == 4 ? 1 : poolWorkers);
        ASSERT_TRUE(RunDemosaicWorkers(job, 1));
        SetParallelWorkerCount(0);
        Reference r(ref, p, TKimmelConstants::From(noise, lo, hi));
        r.Pass1();
        r.Pass2();
        r.Pass3();
        r.Pass4();
        // The marks are compared as well as the planes. They decide which pixels are refined, and
        // a wrong one may leave the planes equal on a particular scene.
        EXPECT_EQ(rows, r.rowFlags);
        EXPECT_EQ(pixels, r.pixelFlags);
        EXPECT_EQ(FirstDifference(ours, ref), "");
      }
}

TEST(DemosaicKimmel, MarksAboveLevelThreeOccurOnNoise) {
  // Guards the reference test above: its noise case reaches the directional test.
  const TDemosaicPattern p = BayerPatterns()[0];
  MosaicRun run = MakeMosaic(p, 40, 31, NoiseScene);
  float lo = 0, hi = 0;
  MinMax(run, lo, hi);
  std::vector<std::uint8_t> rows, pixels;
  TDemosaicJob job = KimmelJob(run, p, 300, lo, hi, rows, pixels);
  ASSERT_TRUE(RunDemosaicWorkers(job, 1));
  // Pass 1 gives each mark to the green pixel on the right too, so more than 10 marked pixels
  // stand for at least six non-green ones.
  EXPECT_GT(std::count_if(pixels.begin(), pixels.end(), [](std::uint8_t f) { return f > 6; }), 10);
}

TEST(DemosaicKimmel, FlatImageHasEqualWeightsLevelTwoAndTwoRefinementLevels) {
  for (const TDemosaicPattern &p : BayerPatterns()) {
    MosaicRun run = MakeMosaic(p, 14, 12, [](int, int) { return Rgb{500, 500, 500}; });
    std::vector<std::uint8_t> rows, pixels;
    TDemosaicJob job = KimmelJob(run, p, 1, 500, 500, rows, pixels);
    TDemosaicWorkerState state;
    // Pass 4 is left out, so that the marks can be checked first and the refinement called
    // directly for the number of levels it ran.
    for (int pass = 1; pass <= 3; ++pass)
      ASSERT_TRUE(RunDemosaicPass(job, pass, 0, 1, state));
    const TKimmelConstants k = TKimmelConstants::From(1, 500, 500);
    EXPECT_FLOAT_EQ(k.Eps, 0.01f);
    EXPECT_EQ(k.C, 0.0f);
    for (int y = 2; y <= 9; ++y) {
      // With all neighbours equal the level is 1.5, and rounding to even makes it 2. Rows 2 to 9
      // are those the pass visits in a height of 12.
      EXPECT_EQ(rows[std::size_t(y)], 2) << y;
      // Every non-green pixel of columns 2 .. w - 3 and the green right of it: level 2.
      for (int x = 2; x < 12; ++x) {
        if (p.CodeAt(x, y) != GreenCode) {
          EXPECT_EQ(pixels[std::size_t(y) * 14 + x], 2) << x << "," << y;
        }
      }
    }
    EXPECT_EQ(rows[0], 0);
    EXPECT_EQ(rows[11], 0);
    EXPECT_EQ(KimmelRefine(job.Planes, p, k, job.Kimmel), 2);
    for (const auto *plane : {&run.r, &run.g, &run.b})
      for (float v : *plane)
        ASSERT_FLOAT_EQ(v, 500.0f);
  }
}

TEST(DemosaicKimmel, AnyWorkerCountGivesTheSameBytes) {
  const std::pair<ColourFn, float> scenes[] = {{BusyScene, 1.0f}, {NoiseScene, 300.0f}};
  for (const TDemosaicPattern &p : BayerPatterns())
    for (auto size : {std::pair{6, 6}, std::pair{9, 7}, std::pair{32, 24}, std::pair{37, 29}})
      for (const auto &[scene, noise] : scenes) {
        MosaicRun one = MakeMosaic(p, size.first, size.second, scene);
        float lo = 0, hi = 0;
        MinMax(one, lo, hi);
        std::vector<std::uint8_t> rows1, pixels1;
        TDemosaicJob job1 = KimmelJob(one, p, noise, lo, hi, rows1, pixels1);
        ASSERT_TRUE(RunDemosaicWorkers(job1, 1));
        for (int workers : {2, 3, 4}) {
          // Planes and marks are new for each count, since a run leaves both changed.
          MosaicRun many = MakeMosaic(p, size.first, size.second, scene);
          std::vector<std::uint8_t> rows, pixels;
          TDemosaicJob job = KimmelJob(many, p, noise, lo, hi, rows, pixels);
          ASSERT_TRUE(RunDemosaicWorkers(job, workers));
          ASSERT_EQ(FirstDifference(one, many), "") << workers << " workers";
          // The marks come from pass 1, which the workers share, so they must not depend on how
          // its rows were divided.
          ASSERT_EQ(pixels, pixels1);
        }
      }
}

TEST(DemosaicKimmel, RefinementStopsThreeColumnsFromTheRightEdge) {
  // Every pixel marked 7: the refinement visits all it may. The non-green pixel at column
  // w - 3 would read column w (the next row's first pixel); it is left to passes 1 to 3.
  const TDemosaicPattern p = BayerPatterns()[0]; // RGGB: even rows have red at even columns
  // One odd and one even width put the non-green pixels of column w - 3 once on the even rows and
  // once on the odd rows.
  for (int w : {11, 12}) {
    MosaicRun base = MakeMosaic(p, w, 12, NoiseScene);
    for (std::size_t i = 0; i < base.g.size(); ++i)
      base.g[i] = 0.5f * base.m[i] + float(i % 7) * 20.0f; // a green plane unlike the colours
    // The marks are set by hand instead of by pass 1, so no pixel is passed over for a low mark
    // and only the column limits decide what changes.
    std::vector<std::uint8_t> rows(12, 7), pixels(std::size_t(w) * 12, 7);
    MosaicRun a = base;
    const TKimmelConstants k = TKimmelConstants::From(300, 0, 1000);
    EXPECT_EQ(KimmelRefine(a.Planes(), p, k, {rows.data(), pixels.data()}), 7);
    for (int y = 3; y <= 8; ++y) {
      const int x = w - 3;
      if (p.CodeAt(x, y) != GreenCode) {
        EXPECT_EQ(a.At(a.g, x, y), base.At(base.g, x, y)) << "column w - 3, row " << y;
      }
      // Column w - 4 of the rows whose non-green pixels lie there is refined.
      if (p.CodeAt(w - 4, y) != GreenCode) {
        EXPECT_NE(a.At(a.g, w - 4, y), base.At(base.g, w - 4, y)) << "row " << y;
      }
    }
  }
}

TEST(DemosaicKimmel, LargeGradientsSquaredThreeTimesStayFinite) {
  // 16-bit noise with the lowest noise setting: gradients of 1e5 squared three times (1e40)
  // overflow a float; in both directions at once they gave 0 / 0. The green stays between
  // the extremes of its four neighbours.
  for (const TDemosaicPattern &p : BayerPatterns()) {
    MosaicRun run = MakeMosaic(p, 24, 20, [](int x, int y) {
      const unsigned hsh = unsigned(x * 2654435761u) ^ unsigned(y * 40503u);
      const float v = float(hsh % 65536u);
      return Rgb{v, float((hsh >> 8) % 65536u), v};
    });
    const MosaicRun before = run;
    std::vector<std::uint8_t> rows, pixels;
    TDemosaicJob job = KimmelJob(run, p, 0.1f, 0, 65535, rows, pixels);
    TDemosaicWorkerState state;
    ASSERT_TRUE(RunDemosaicPass(job, 1, 0, 1, state));
    for (int y = 2; y <= 17; ++y)
      for (int x = 2; x <= 21; ++x) {
        if (p.CodeAt(x, y) == GreenCode)
          continue;
        // These four are green sites, which pass 1 does not write for inner pixels, so the values
        // from before the run are the ones it used.
        const float n[4] = {before.At(before.g, x, y - 1), before.At(before.g, x, y + 1), before.At(before.g, x - 1, y),
                            before.At(before.g, x + 1, y)};
        const float g = run.At(run.g, x, y);
        ASSERT_TRUE(std::isfinite(g)) << x << "," << y;
        // The margin allows for rounding to float: near 65535 neighbouring float values are about
        // 0.004 apart.
        ASSERT_GE(g, *std::min_element(n, n + 4) - 0.01f);
        ASSERT_LE(g, *std::max_element(n, n + 4) + 0.01f);
      }
    for (int pass = 2; pass <= 4; ++pass)
      ASSERT_TRUE(RunDemosaicPass(job, pass, 0, 1, state));
    for (const auto *plane : {&run.r, &run.g, &run.b})
      for (float v : *plane)
        ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(DemosaicKimmel, RefinementStopsWhenTold) {
  const TDemosaicPattern p = BayerPatterns()[0];
  MosaicRun run = MakeMosaic(p, 70, 30, NoiseScene);
  const MosaicRun before = run;
  // Every pixel and row is marked 5, so there is work at five levels. A result of 0 and unchanged
  // planes can then only come from the stop flag.
  std::vector<std::uint8_t> rows(30, 5), pixels(70 * 30, 5);
  const std::atomic<bool> stop{true};
  EXPECT_EQ(KimmelRefine(run.Planes(), p, TKimmelConstants::From(1, 0, 1000), {rows.data(), pixels.data()}, &stop), 0);
  EXPECT_EQ(FirstDifference(run, before), "");
}

TEST(DemosaicKimmel, SmallImagesWithBlankValuesStayFinite) {
  // The smallest images the driver accepts and odd widths, with blank pixels the driver
  // would normally have filled, on two workers: every pass stays inside the planes (sanitizer
  // build) and writes finite values.
  const int sizes[][2] = {{6, 6}, {7, 6}, {8, 9}, {9, 7}, {5, 5}, {4, 5}, {3, 3}};
  // The passes visit rows 2 to h - 3. With a height of 5 that is the single row 2, with 3 it is no
  // row at all, and both must still count as a successful run.
  for (const TDemosaicPattern &p : BayerPatterns())
    for (const auto &size : sizes) {
      SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
      MosaicRun run = MakeMosaic(p, size[0], size[1], NoiseScene);
      run.M(size[0] / 2, size[1] / 2) = NoData;
      run.M(0, 0) = NoData;
      run.M(size[0] - 1, size[1] - 1) = -3e9f;
      run.Reset();
      std::vector<std::uint8_t> rows, pixels;
      TDemosaicJob job = KimmelJob(run, p, 0.1f, NoData, 1000, rows, pixels);
      ASSERT_TRUE(RunDemosaicWorkers(job, 2));
      for (const auto *plane : {&run.r, &run.g, &run.b})
        for (float v : *plane)
          ASSERT_TRUE(std::isfinite(v));
    }
}

namespace {

std::uint64_t KimmelRunHash(const MosaicRun &run, const std::vector<std::uint8_t> &pixels) {
  std::uint64_t h = 1469598103934665603ull;
  // Each byte is mixed in and the state multiplied, so the position of a byte matters as well as
  // its value. The hash is taken over the stored bytes: 0.0 and -0.0 differ, and so do NaNs with
  // different bits.
  const auto mix = [&h](const void *data, std::size_t bytes) {
    const auto *b = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < bytes; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  };
  // The order red, green, blue and then marks is part of every pinned value; changing it would
  // invalidate all of them.
  for (const auto *plane : {&run.r, &run.g, &run.b})
    mix(plane->data(), plane->size() * sizeof(float));
  mix(pixels.data(), pixels.size());
  return h;
}

// A scene for the pins: the busy scene with noise on top, so that every level marks pixels.
Rgb BusyNoiseScene(int x, int y) {
  const Rgb a = BusyScene(x, y), n = NoiseScene(x, y);
  return Rgb{a.r + 3.0f * n.r, a.g + 3.0f * n.g, a.b + 3.0f * n.b};
}

} // namespace

// Pinned before the refinement's green step went onto the row pool: hashes of the three planes
// and the marks from the code of that time (which FourPassesEqualTheReferenceOfTheirFormulas
// checks against the formulas on small images). Rows wider than one block of columns, odd
// sizes, the smallest image, no-data and NaN samples, the four Bayer phases, on 1, 2 and 8
// workers of the row pool, with the vector paths on and with the plain paths forced.
TEST(DemosaicKimmel, PinnedOnEveryWorkerCount) {
  // The phase picks one of the Bayer patterns, and the hash is shared by all six combinations of
  // worker count and path, so the case also demands that these agree with each other.
  struct Case {
    const char *name;
    int w, h, phase;
    bool busy;
    float noise;
    int blanks; // 0 none, 1 no-data samples, 2 NaN samples
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"5 x 5", 5, 5, 0, false, 300.0f, 0, 0xa47e9657f6496d73ull},
      {"613 x 41 noise, rows beyond two blocks", 613, 41, 1, false, 300.0f, 0, 0xd3a7d2c5ad7d1215ull},
      {"614 x 37 busy, low noise", 614, 37, 2, true, 0.1f, 0, 0x137f569dee99a764ull},
      {"301 x 77 busy noise", 301, 77, 3, true, 40.0f, 0, 0x514721681e7337bfull},
      {"257 x 46 with no-data samples", 257, 46, 0, true, 40.0f, 1, 0x3410180305b11842ull},
      {"263 x 45 with NaN samples", 263, 45, 1, false, 300.0f, 2, 0xf7955f0a33d91081ull},
      {"131 x 263 busy noise, bands of several rows", 131, 263, 2, true, 40.0f, 1, 0x5adc64511bccde12ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TDemosaicPattern &p = BayerPatterns()[static_cast<std::size_t>(c.phase)];
    MosaicRun source = MakeMosaic(p, c.w, c.h, c.busy ? BusyNoiseScene : NoiseScene);
    if (c.blanks != 0) {
      const float blank = c.blanks == 1 ? NoData : std::numeric_limits<float>::quiet_NaN();
      // Nine single blanks are spread by fixed steps, the first at (5, 3) and the next at (42,
      // 14). The remainders keep them inside any size.
      for (int i = 0; i < 9; ++i)
        source.M((i * 37 + 5) % c.w, (i * 11 + 3) % c.h) = blank;
      // Seven blanks side by side in the middle row add a gap wide enough to fill a whole
      // five-position line.
      for (int x = 20; x < 27; ++x)
        source.M(x, c.h / 2) = blank;
      source.Reset();
    }
    float lo = 0, hi = 0;
    MinMax(source, lo, hi);
    // The minimum is given as 0 here, so that a no-data sample cannot become the job's lowest
    // value.
    if (c.blanks == 1)
      lo = 0;
    DetectCpuFeatures();
    ApplyVectorOption(true);
    for (bool plain : {false, true})
      for (int workers : {1, 2, 8}) {
        SCOPED_TRACE(::testing::Message() << "plain " << plain << ", workers " << workers);
        // Each combination works on its own copy, because the source must stay unprocessed for the
        // next one.
        MosaicRun run = source;
        std::vector<std::uint8_t> rows, pixels;
        TDemosaicJob job = KimmelJob(run, p, c.noise, lo, hi, rows, pixels);
        // The forced path and the pool's worker count are set by calls outside the job, so both
        // are put back after the run and before the next combination.
        ForcePlainPaths(plain);
        SetParallelWorkerCount(workers);
        // Two separate counts are in play: the job's workers, at most 4 here, and those of the row
        // pool, up to 8.
        ASSERT_TRUE(RunDemosaicWorkers(job, workers == 8 ? 4 : workers));
        SetParallelWorkerCount(0);
        ForcePlainPaths(false);
        EXPECT_EQ(KimmelRunHash(run, pixels), c.hash) << std::hex << "0x" << KimmelRunHash(run, pixels);
      }
  }
}
