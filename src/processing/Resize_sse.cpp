#include "core/NoData.h"
#include "processing/ResizeKernels.h"

#include <emmintrin.h>

namespace quenlith {

void MakeFullRowTaps(std::vector<TTapRef> taps, TFullRowTaps &out) {
  out.Taps = std::move(taps);
  const std::size_t n = out.Taps.size();
  out.Totals.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double total = 0.0;
    for (int k = 0; k < out.Taps[i].Count; ++k)
      total += static_cast<double>(out.Taps[i].Weights[k]);
    out.Totals[i] = total;
  }
  out.Group4.assign(n / 4, -1);
  out.Packed.clear();
  for (std::size_t g = 0; g < n / 4; ++g) {
    const TTapRef *t = &out.Taps[4 * g];
    const int count = t[0].Count;
    if (t[1].Count != count || t[2].Count != count || t[3].Count != count)
      continue;
    out.Group4[g] = static_cast<std::ptrdiff_t>(out.Packed.size());
    for (int k = 0; k < count; ++k)
      for (int lane = 0; lane < 4; ++lane)
        out.Packed.push_back(static_cast<double>(t[lane].Weights[k]));
  }
}

bool AllValid(const float *values, std::size_t n) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  std::size_t i = 0;
  __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (; i + 4 <= n; i += 4)
    all = _mm_and_ps(all, _mm_cmpgt_ps(_mm_loadu_ps(values + i), limit));
  if (_mm_movemask_ps(all) != 0xF)
    return false;
  for (; i < n; ++i)
    if (!IsValid(values[i]))
      return false;
  return true;
}

void KernelRowFullSse(const float *line, const TFullRowTaps &taps, int begin, int end, float limit, float *out) {
  int i = begin;
  while (i < end && i % 4 != 0)
    ++i;
  KernelRowFullPlain(line, taps, begin, i, limit, out);
  const __m128d bound = _mm_set1_pd(static_cast<double>(limit));
  for (; i + 4 <= end; i += 4) {
    const std::ptrdiff_t at = taps.Group4[static_cast<std::size_t>(i / 4)];
    if (at < 0) {
      KernelRowFullPlain(line, taps, i, i + 4, limit, out);
      continue;
    }
    const TTapRef *t = &taps.Taps[static_cast<std::size_t>(i)];
    const float *v0 = line + t[0].First, *v1 = line + t[1].First, *v2 = line + t[2].First, *v3 = line + t[3].First;
    const double *w = taps.Packed.data() + at;
    __m128d sum01 = _mm_setzero_pd(), sum23 = _mm_setzero_pd();
    for (int k = 0; k < t[0].Count; ++k, w += 4) {
      const __m128d a = _mm_set_pd(static_cast<double>(v1[k]), static_cast<double>(v0[k]));
      const __m128d b = _mm_set_pd(static_cast<double>(v3[k]), static_cast<double>(v2[k]));
      sum01 = _mm_add_pd(sum01, _mm_mul_pd(_mm_loadu_pd(w), a));
      sum23 = _mm_add_pd(sum23, _mm_mul_pd(_mm_loadu_pd(w + 2), b));
    }
    const __m128d total01 = _mm_loadu_pd(taps.Totals.data() + i), total23 = _mm_loadu_pd(taps.Totals.data() + i + 2);
    const __m128 mean =
        _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(sum01, total01)), _mm_cvtpd_ps(_mm_div_pd(sum23, total23)));
    const int enough = _mm_movemask_pd(_mm_cmpgt_pd(total01, bound)) | _mm_movemask_pd(_mm_cmpgt_pd(total23, bound))
                                                                           << 2;
    if (enough == 0xF) {
      _mm_storeu_ps(out + i, mean);
      continue;
    }
    alignas(16) float m[4];
    _mm_store_ps(m, mean);
    for (int lane = 0; lane < 4; ++lane)
      out[i + lane] = (enough & (1 << lane)) ? m[lane] : NoData;
  }
  KernelRowFullPlain(line, taps, i, end, limit, out);
}

} // namespace quenlith
