// The SSE twins of the direct separable Gaussian: four adjacent columns at a time, the tails
// on the plain code.
#include "processing/SeparableGaussKernels.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace quenlith {

namespace {

void AccumulateValidSse(const float *v, int n, float w, float *sum, float *weight) {
  const __m128 vw = _mm_set1_ps(w), limit = _mm_set1_ps(NoDataLimit);
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 vv = _mm_loadu_ps(v + x);
    const __m128 valid = _mm_cmpgt_ps(vv, limit);
    _mm_storeu_ps(sum + x, _mm_add_ps(_mm_loadu_ps(sum + x), _mm_and_ps(valid, _mm_mul_ps(vw, vv))));
    _mm_storeu_ps(weight + x, _mm_add_ps(_mm_loadu_ps(weight + x), _mm_and_ps(valid, vw)));
  }
  detail::AccumulateValidPlain(v + x, n - x, w, sum + x, weight + x);
}

inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

void FinishVerticalSse(const float *centre, int n, const float *sum, const float *weight, float *out) {
  const __m128 zero = _mm_setzero_ps();
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 ws = _mm_loadu_ps(weight + x);
    const __m128 mean = _mm_div_ps(_mm_loadu_ps(sum + x), ws);
    _mm_storeu_ps(out + x, Select(_mm_cmpgt_ps(ws, zero), mean, _mm_loadu_ps(centre + x)));
  }
  detail::FinishVerticalPlain(centre + x, n - x, sum + x, weight + x, out + x);
}

void FinishHorizontalSse(const float *centre, int n, const float *sum, const float *weight, float *out) {
  const __m128 zero = _mm_setzero_ps(), limit = _mm_set1_ps(NoDataLimit);
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 ws = _mm_loadu_ps(weight + x);
    const __m128 c = _mm_loadu_ps(centre + x);
    const __m128 mean = _mm_div_ps(_mm_loadu_ps(sum + x), ws);
    const __m128 take = _mm_and_ps(_mm_cmpgt_ps(ws, zero), _mm_cmpgt_ps(c, limit));
    _mm_storeu_ps(out + x, Select(take, mean, c));
  }
  detail::FinishHorizontalPlain(centre + x, n - x, sum + x, weight + x, out + x);
}

} // namespace

void SeparableGaussVerticalSse(const TSeparableGaussPlane &p, int first, int end) {
  detail::VerticalRows(p, first, end, AccumulateValidSse, FinishVerticalSse);
}

void SeparableGaussHorizontalSse(const TSeparableGaussPlane &p, int first, int end) {
  detail::HorizontalRows(p, first, end, AccumulateValidSse, FinishHorizontalSse);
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
