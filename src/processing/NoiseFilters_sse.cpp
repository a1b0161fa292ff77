// The SSE twins of the noise filters' row kernels; the tails go to the plain code.
#include "core/SseLanes.h"
#include "processing/NoiseFilterKernels.h"

#include <emmintrin.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace quenlith {

namespace {

void AccumulateThresholdSse(const float *c, const float *v, int n, float w, float t, float *sum, float *weight) {
  const __m128 vw = _mm_set1_ps(w), vt = _mm_set1_ps(t), limit = _mm_set1_ps(NoDataLimit);
  const __m128 signless = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 vv = _mm_loadu_ps(v + x);
    const __m128 d = _mm_sub_ps(vv, _mm_loadu_ps(c + x));
    // Same test as the plain code: valid neighbour and |d| < t (false for NaN).
    const __m128 take = _mm_and_ps(_mm_cmpgt_ps(vv, limit), _mm_cmplt_ps(_mm_and_ps(d, signless), vt));
    _mm_storeu_ps(sum + x, _mm_add_ps(_mm_loadu_ps(sum + x), _mm_and_ps(take, _mm_mul_ps(vw, d))));
    _mm_storeu_ps(weight + x, _mm_add_ps(_mm_loadu_ps(weight + x), _mm_and_ps(take, vw)));
  }
  detail::AccumulateThresholdPlain(c + x, v + x, n - x, w, t, sum + x, weight + x);
}

} // namespace

void GaussThresholdVerticalSse(const TGaussThresholdRows &r, int first, int end) {
  detail::VerticalThresholdRows(r, first, end, AccumulateThresholdSse);
}

void GaussThresholdHorizontalSse(const TGaussThresholdRows &r, int first, int end) {
  detail::HorizontalThresholdRows(r, first, end, AccumulateThresholdSse);
}

} // namespace quenlith

// ---- Bilateral noise filter ----

namespace quenlith {

using sse::HighDoubles;
using sse::LowDoubles;

namespace {

// The range table's index, rounded to even: scaled differences that do not count (too
// large, or of a scale that is negative, infinite or NaN where no difference counts) are
// kept inside the table.
inline __m128i TableIndex(__m128d scaled, __m128d last) {
  return _mm_cvtpd_epi32(_mm_max_pd(_mm_setzero_pd(), _mm_min_pd(scaled, last)));
}

// True when every value of row[0..n) is valid and finite.
bool AllFinite(const float *row, int n) {
  const __m128 limit = _mm_set1_ps(NoDataLimit), inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 v = _mm_loadu_ps(row + x);
    all = _mm_and_ps(all, _mm_and_ps(_mm_cmpgt_ps(v, limit), _mm_cmplt_ps(v, inf)));
  }
  bool finite = _mm_movemask_ps(all) == 15;
  for (; x < n; ++x)
    finite = finite && row[x] > NoDataLimit && row[x] < std::numeric_limits<float>::infinity();
  return finite;
}

// Four pixels from column x of row y whose windows lie inside the plane: for every tap in
// the plain order, the guide's difference, its range weight and each plane's sums, as two
// pairs of doubles. Finite: every value the windows hold is valid and finite; then a tap
// that does not count adds a weight of +0 (and +0 or -0 to the sums, which changes none:
// a sum of the plain order is never -0), and the validity tests drop out.
template <bool Finite> void BilateralQuad(const TBilateralRows &r, int x, int y) {
  const TBilateralKernel &k = *r.Kernel;
  const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y) * r.Width + x;
  const __m128 centre = _mm_loadu_ps(r.Guide + at);
  const int centres = _mm_movemask_ps(_mm_cmpgt_ps(centre, _mm_set1_ps(NoDataLimit)));
  if (centres == 0)
    return;
  const __m128d limit = _mm_set1_pd(static_cast<double>(NoDataLimit));
  const __m128d maxDiff = _mm_set1_pd(k.MaxDifference), rs = _mm_set1_pd(k.RangeScale);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  const __m128d last = _mm_set1_pd(static_cast<double>(k.Range.size() - 1));
  const __m128d c[2] = {LowDoubles(centre), HighDoubles(centre)};
  __m128d sum[3][2], weight[3][2];
  for (int p = 0; p < 3; ++p)
    for (int h = 0; h < 2; ++h)
      sum[p][h] = weight[p][h] = _mm_setzero_pd();
  const int count = r.Count;
  for (const TBilateralTap &tap : k.Taps) {
    const std::ptrdiff_t n = at + static_cast<std::ptrdiff_t>(tap.Dy) * r.Width + tap.Dx;
    const __m128 guide = _mm_loadu_ps(r.Guide + n);
    const __m128d spatial = _mm_set1_pd(tap.Spatial);
    const __m128d g[2] = {LowDoubles(guide), HighDoubles(guide)};
    __m128d w[2], take[2];
    if constexpr (Finite) {
      for (int h = 0; h < 2; ++h) {
        const __m128d d = _mm_and_pd(_mm_sub_pd(g[h], c[h]), magnitude);
        const __m128i index = TableIndex(_mm_mul_pd(d, rs), last);
        const double w0 = k.Range[static_cast<std::size_t>(_mm_cvtsi128_si32(index))];
        const double w1 = k.Range[static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(index, 1)))];
        w[h] = _mm_and_pd(_mm_cmplt_pd(d, maxDiff), _mm_mul_pd(_mm_set_pd(w1, w0), spatial));
      }
      for (int p = 0; p < count; ++p) {
        const float *src = r.Src[static_cast<std::size_t>(p)];
        const __m128 values = src == r.Guide ? guide : _mm_loadu_ps(src + n);
        const __m128d v[2] = {LowDoubles(values), HighDoubles(values)};
        for (int h = 0; h < 2; ++h) {
          sum[p][h] = _mm_add_pd(sum[p][h], _mm_mul_pd(w[h], v[h]));
          weight[p][h] = _mm_add_pd(weight[p][h], w[h]);
        }
      }
      continue;
    }
    for (int h = 0; h < 2; ++h) {
      const __m128d d = _mm_and_pd(_mm_sub_pd(g[h], c[h]), magnitude);
      take[h] = _mm_and_pd(_mm_cmpgt_pd(g[h], limit), _mm_cmplt_pd(d, maxDiff));
      const __m128i index = TableIndex(_mm_mul_pd(_mm_and_pd(take[h], d), rs), last);
      const double w0 = k.Range[static_cast<std::size_t>(_mm_cvtsi128_si32(index))];
      const double w1 = k.Range[static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(index, 1)))];
      w[h] = _mm_mul_pd(_mm_set_pd(w1, w0), spatial);
    }
    for (int p = 0; p < count; ++p) {
      const float *src = r.Src[static_cast<std::size_t>(p)];
      const __m128 values = src == r.Guide ? guide : _mm_loadu_ps(src + n);
      const __m128d v[2] = {LowDoubles(values), HighDoubles(values)};
      for (int h = 0; h < 2; ++h) {
        const __m128d counts = src == r.Guide ? take[h] : _mm_and_pd(take[h], _mm_cmpgt_pd(v[h], limit));
        sum[p][h] = _mm_add_pd(sum[p][h], _mm_and_pd(counts, _mm_mul_pd(w[h], v[h])));
        weight[p][h] = _mm_add_pd(weight[p][h], _mm_and_pd(counts, w[h]));
      }
    }
  }
  for (int p = 0; p < count; ++p) {
    float *dst = r.Dst[static_cast<std::size_t>(p)] + at;
    const __m128 own = _mm_loadu_ps(r.Src[static_cast<std::size_t>(p)] + at);
    const __m128 mean = _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(sum[p][0], weight[p][0])),
                                      _mm_cvtpd_ps(_mm_div_pd(sum[p][1], weight[p][1])));
    // The masks of the doubles are 64 bits wide: the even float lanes hold the four masks.
    const __m128 weighted =
        _mm_shuffle_ps(_mm_castpd_ps(_mm_cmpgt_pd(weight[p][0], _mm_setzero_pd())),
                       _mm_castpd_ps(_mm_cmpgt_pd(weight[p][1], _mm_setzero_pd())), _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 use = _mm_and_ps(_mm_cmpgt_ps(own, _mm_set1_ps(NoDataLimit)), weighted);
    const __m128 out = _mm_or_ps(_mm_and_ps(use, mean), _mm_andnot_ps(use, own));
    if (centres == 15) {
      _mm_storeu_ps(dst, out);
    } else {
      alignas(16) float lanes[4];
      _mm_store_ps(lanes, out);
      for (int l = 0; l < 4; ++l)
        if (centres >> l & 1)
          dst[l] = lanes[l];
    }
  }
}

} // namespace

void BilateralRowsSse(const TBilateralRows &r, int first, int end) {
  const int reach = r.Kernel->WindowRadius;
  const int inner0 = std::max(r.X0, reach), inner1 = std::min(r.X1, r.Width - 1 - reach);
  // Whether the columns the inner windows read hold only valid, finite values, for each row
  // of the band's windows and each plane read.
  const int r0 = std::max(0, first - reach), r1 = std::min(r.Height - 1, end - 1 + reach);
  std::vector<std::uint8_t> finite(static_cast<std::size_t>(std::max(0, r1 - r0 + 1)), 0);
  if (inner0 <= inner1)
    for (int y = r0; y <= r1; ++y) {
      const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(y) * r.Width + inner0 - reach;
      const int n = inner1 - inner0 + 1 + 2 * reach;
      bool all = AllFinite(r.Guide + from, n);
      for (int p = 0; p < r.Count && all; ++p)
        all = r.Src[static_cast<std::size_t>(p)] == r.Guide || AllFinite(r.Src[static_cast<std::size_t>(p)] + from, n);
      finite[static_cast<std::size_t>(y - r0)] = all;
    }
  for (int y = first; y < end; ++y) {
    if (y < reach || y >= r.Height - reach || inner0 > inner1) {
      BilateralPixelsPlain(r, y, r.X0, r.X1 + 1);
      continue;
    }
    bool allFinite = true;
    for (int j = y - reach; j <= y + reach && allFinite; ++j)
      allFinite = finite[static_cast<std::size_t>(j - r0)] != 0;
    BilateralPixelsPlain(r, y, r.X0, inner0);
    int x = inner0;
    for (; x + 3 <= inner1; x += 4)
      if (allFinite)
        BilateralQuad<true>(r, x, y);
      else
        BilateralQuad<false>(r, x, y);
    BilateralPixelsPlain(r, y, x, r.X1 + 1);
  }
}

} // namespace quenlith
