// The SSE twins of the direct separable Gaussian: four adjacent columns at a time, the tails
// on the plain code.
#include "processing/SeparableGaussKernels.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quenlith {

namespace {

inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// One tap for four pixels: the same operations as detail::AddTap, lane by lane.
inline void AddTap4(__m128 v, __m128 w, __m128 limit, __m128 &sum, __m128 &weight) {
  const __m128 valid = _mm_cmpgt_ps(v, limit);
  sum = _mm_add_ps(sum, _mm_and_ps(valid, _mm_mul_ps(w, v)));
  weight = _mm_add_ps(weight, _mm_and_ps(valid, w));
}

// True when every value of row[0..n) is valid (NaN is not).
bool AllValid(const float *row, int n) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
  int x = 0;
  for (; x + 4 <= n; x += 4)
    all = _mm_and_ps(all, _mm_cmpgt_ps(_mm_loadu_ps(row + x), limit));
  bool valid = _mm_movemask_ps(all) == 15;
  for (; x < n; ++x)
    valid = valid && row[x] > NoDataLimit;
  return valid;
}

// The weight a pixel gathers when all its taps j0..j1 are valid: the plain sum in its order.
float FullWeight(const TSeparableGaussKernel &k, int j0, int j1) {
  float weight = 0.0f;
  for (int j = j0; j <= j1; ++j)
    weight += k.Weights[static_cast<std::size_t>(std::abs(j))];
  return weight;
}

// 4 C pixels whose taps j0..j1 are all valid: tap j of pixel c lies at at + j * step + c.
// Only the products are summed, in tap order, and divided by the full weight; C sums in
// flight keep the adders busy while each waits for its previous tap.
template <int C>
inline void FullTaps(const float *at, std::ptrdiff_t step, const TSeparableGaussKernel &k, int j0, int j1, __m128 full,
                     float *out) {
  __m128 s[C];
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c)
    s[c] = _mm_setzero_ps();
  for (int j = j0; j <= j1; ++j) {
    const __m128 w = _mm_set1_ps(k.Weights[static_cast<std::size_t>(std::abs(j))]);
    const float *v = at + j * step;
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
      s[c] = _mm_add_ps(s[c], _mm_mul_ps(w, _mm_loadu_ps(v + 4 * c)));
  }
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c)
    _mm_storeu_ps(out + 4 * c, _mm_div_ps(s[c], full));
}

} // namespace

void SeparableGaussVerticalSse(const TSeparableGaussPlane &p, int first, int end) {
  const int c0 = detail::FirstColumn(p), c1 = detail::LastColumn(p), reach = p.Kernel->Reach;
  const __m128 limit = _mm_set1_ps(NoDataLimit), zero = _mm_setzero_ps();
  const std::ptrdiff_t stride = p.Width;
  // Whether the columns c0..c1 of each source row this band reads hold only valid values:
  // then every tap counts, the weight is the same for all pixels of a row, and only the
  // products are summed (in the same order, so the same bits).
  const int r0 = std::max(0, first - reach), r1 = std::min(p.Height - 1, end - 1 + reach);
  std::vector<std::uint8_t> validRow(static_cast<std::size_t>(std::max(0, r1 - r0 + 1)));
  for (int r = r0; r <= r1; ++r)
    validRow[static_cast<std::size_t>(r - r0)] = AllValid(p.Src + detail::At(p, c0, r), c1 - c0 + 1);
  for (int y = first; y < end; ++y) {
    const int j0 = -std::min(reach, y), j1 = std::min(reach, p.Height - 1 - y);
    float *out = detail::TempRow(p, y);
    int x = c0;
    bool valid = true;
    for (int j = j0; j <= j1 && valid; ++j)
      valid = validRow[static_cast<std::size_t>(y + j - r0)] != 0;
    const __m128 full = _mm_set1_ps(FullWeight(*p.Kernel, j0, j1));
    if (valid && _mm_movemask_ps(_mm_cmpgt_ps(full, zero)) == 15) {
      for (; x + 32 <= c1 + 1; x += 32)
        FullTaps<8>(p.Src + detail::At(p, x, y), stride, *p.Kernel, j0, j1, full, out + x);
      for (; x + 8 <= c1 + 1; x += 8)
        FullTaps<2>(p.Src + detail::At(p, x, y), stride, *p.Kernel, j0, j1, full, out + x);
    }
    // Eight columns (two vectors) at a time, then four, then the plain pixels.
    for (; x + 8 <= c1 + 1; x += 8) {
      const float *column = p.Src + detail::At(p, x, y);
      __m128 s0 = zero, w0 = zero, s1 = zero, w1 = zero;
      for (int j = j0; j <= j1; ++j) {
        const __m128 w = _mm_set1_ps(p.Kernel->Weights[static_cast<std::size_t>(std::abs(j))]);
        const float *v = column + j * stride;
        AddTap4(_mm_loadu_ps(v), w, limit, s0, w0);
        AddTap4(_mm_loadu_ps(v + 4), w, limit, s1, w1);
      }
      _mm_storeu_ps(out + x, Select(_mm_cmpgt_ps(w0, zero), _mm_div_ps(s0, w0), _mm_loadu_ps(column)));
      _mm_storeu_ps(out + x + 4, Select(_mm_cmpgt_ps(w1, zero), _mm_div_ps(s1, w1), _mm_loadu_ps(column + 4)));
    }
    for (; x + 4 <= c1 + 1; x += 4) {
      const float *column = p.Src + detail::At(p, x, y);
      __m128 s0 = zero, w0 = zero;
      for (int j = j0; j <= j1; ++j)
        AddTap4(_mm_loadu_ps(column + j * stride),
                _mm_set1_ps(p.Kernel->Weights[static_cast<std::size_t>(std::abs(j))]), limit, s0, w0);
      _mm_storeu_ps(out + x, Select(_mm_cmpgt_ps(w0, zero), _mm_div_ps(s0, w0), _mm_loadu_ps(column)));
    }
    for (; x <= c1; ++x)
      out[x] = detail::VerticalPixelPlain(p, x, y, j0, j1);
  }
}

void SeparableGaussHorizontalSse(const TSeparableGaussPlane &p, int first, int end) {
  const int reach = p.Kernel->Reach;
  const __m128 limit = _mm_set1_ps(NoDataLimit), zero = _mm_setzero_ps();
  // Four pixels at once while all their windows lie inside the image.
  const int vx0 = std::max(p.X0, reach), vx1 = std::min(p.X1, p.Width - 1 - reach);
  const __m128 full = _mm_set1_ps(FullWeight(*p.Kernel, -reach, reach));
  for (int y = first; y < end; ++y) {
    const float *row = detail::TempRow(p, y);
    float *out = p.Dst + detail::At(p, 0, y);
    int x = p.X0;
    for (; x < std::min(vx0, p.X1 + 1); ++x)
      out[x] = detail::HorizontalPixelPlain(p, x, y);
    // A row whose inner windows hold only valid values: every tap counts (see above).
    if (x + 4 <= vx1 + 1 && AllValid(row + x - reach, vx1 - x + 1 + 2 * reach) &&
        _mm_movemask_ps(_mm_cmpgt_ps(full, zero)) == 15) {
      for (; x + 32 <= vx1 + 1; x += 32)
        FullTaps<8>(row + x, 1, *p.Kernel, -reach, reach, full, out + x);
      for (; x + 4 <= vx1 + 1; x += 4)
        FullTaps<1>(row + x, 1, *p.Kernel, -reach, reach, full, out + x);
    }
    for (; x + 4 <= vx1 + 1; x += 4) {
      __m128 s0 = zero, w0 = zero;
      for (int i = -reach; i <= reach; ++i)
        AddTap4(_mm_loadu_ps(row + x + i), _mm_set1_ps(p.Kernel->Weights[static_cast<std::size_t>(std::abs(i))]), limit,
                s0, w0);
      const __m128 c = _mm_loadu_ps(row + x);
      const __m128 take = _mm_and_ps(_mm_cmpgt_ps(w0, zero), _mm_cmpgt_ps(c, limit));
      _mm_storeu_ps(out + x, Select(take, _mm_div_ps(s0, w0), c));
    }
    for (; x <= p.X1; ++x)
      out[x] = detail::HorizontalPixelPlain(p, x, y);
  }
}

namespace detail {

void ReblurLinearSse(const float *v, int n, float k, float *s, float *w, float *m) {
  const __m128 vk = _mm_set1_ps(k), limit = _mm_set1_ps(NoDataLimit);
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 vv = _mm_loadu_ps(v + x), vm = _mm_loadu_ps(m + x);
    const __m128 valid = _mm_cmpgt_ps(vv, limit);
    _mm_storeu_ps(s + x, _mm_add_ps(_mm_loadu_ps(s + x), _mm_and_ps(valid, vk)));
    _mm_storeu_ps(w + x, _mm_add_ps(_mm_loadu_ps(w + x), _mm_and_ps(valid, _mm_mul_ps(vk, vv))));
    _mm_storeu_ps(m + x, Select(_mm_and_ps(valid, _mm_cmplt_ps(vv, vm)), vv, vm));
  }
  ReblurLinearPlain(v + x, n - x, k, s + x, w + x, m + x);
}

void ReblurQuadraticSse(const float *v, int n, float k2, float l, float *s, float *w, float *m) {
  const __m128 vk = _mm_set1_ps(k2), vl = _mm_set1_ps(l), limit = _mm_set1_ps(NoDataLimit);
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 vv = _mm_loadu_ps(v + x), vm = _mm_loadu_ps(m + x);
    const __m128 valid = _mm_cmpgt_ps(vv, limit);
    const __m128 d = _mm_sub_ps(vv, vl);
    _mm_storeu_ps(s + x, _mm_add_ps(_mm_loadu_ps(s + x), _mm_and_ps(valid, vk)));
    _mm_storeu_ps(w + x, _mm_add_ps(_mm_loadu_ps(w + x), _mm_and_ps(valid, _mm_mul_ps(_mm_mul_ps(vk, d), d))));
    _mm_storeu_ps(m + x, Select(_mm_and_ps(valid, _mm_cmplt_ps(vv, vm)), vv, vm));
  }
  ReblurQuadraticPlain(v + x, n - x, k2, l, s + x, w + x, m + x);
}

void BackProjectSse(const float *u, const float *e, const unsigned char *level, int n, float q, float aq, float *sq,
                    float *wq, float *ss, float *ws) {
  const __m128 vq = _mm_set1_ps(q), vaq = _mm_set1_ps(aq), limit = _mm_set1_ps(NoDataLimit);
  const __m128 zero = _mm_setzero_ps();
  const __m128i zeroi = _mm_setzero_si128();
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 uv = _mm_loadu_ps(u + x), ev = _mm_loadu_ps(e + x);
    const __m128 valid = _mm_and_ps(_mm_cmpgt_ps(uv, limit), _mm_cmpgt_ps(ev, limit));
    const __m128 r = _mm_sub_ps(uv, ev);
    std::int32_t bytes = 0;
    std::memcpy(&bytes, level + x, 4);
    const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zeroi), zeroi);
    const __m128 isSky = _mm_castsi128_ps(_mm_cmpeq_epi32(wide, zeroi));
    const __m128 sky = _mm_and_ps(valid, isSky);
    const __m128 star = _mm_and_ps(_mm_andnot_ps(isSky, valid), _mm_cmpgt_ps(r, zero));
    const __m128 qr = _mm_mul_ps(vq, r);
    _mm_storeu_ps(sq + x, _mm_add_ps(_mm_loadu_ps(sq + x), _mm_and_ps(sky, vaq)));
    _mm_storeu_ps(wq + x, _mm_add_ps(_mm_loadu_ps(wq + x), _mm_and_ps(sky, qr)));
    _mm_storeu_ps(ss + x, _mm_add_ps(_mm_loadu_ps(ss + x), _mm_and_ps(star, vaq)));
    _mm_storeu_ps(ws + x, _mm_add_ps(_mm_loadu_ps(ws + x), _mm_and_ps(star, qr)));
  }
  BackProjectPlain(u + x, e + x, level + x, n - x, q, aq, sq + x, wq + x, ss + x, ws + x);
}

} // namespace detail

} // namespace quenlith
