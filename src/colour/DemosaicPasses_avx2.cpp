// AVX2 twin of the linear Bayer row: eight pixels at a time, lane by lane the SSE kernel's
// operations (and so the plain kernel's values); the rest of the span goes to the plain
// kernel.
#include "colour/DemosaicKernels.h"
#include "core/NoData.h"

#include <immintrin.h>

#include <cstdint>

namespace quenlith {

namespace {

inline __m256 Select(__m256 take, __m256 a, __m256 b) {
  return _mm256_or_ps(_mm256_and_ps(take, a), _mm256_andnot_ps(take, b));
}

inline __m256 IsValid8(__m256 v) {
  return _mm256_cmp_ps(v, _mm256_set1_ps(NoDataLimit), _CMP_GT_OQ);
}

// (a + b) / 2 when both are valid, else the valid one, else NoData.
inline __m256 MeanOfTwo(__m256 a, __m256 b) {
  const __m256 va = IsValid8(a), vb = IsValid8(b);
  const __m256 both = _mm256_mul_ps(_mm256_add_ps(a, b), _mm256_set1_ps(0.5f));
  return Select(_mm256_and_ps(va, vb), both, Select(va, a, Select(vb, b, _mm256_set1_ps(NoData))));
}

// The valid ones of up, left, right, down summed in that order from 0, over their count.
inline __m256 MeanOfValidCross(__m256 up, __m256 left, __m256 right, __m256 down) {
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 sum = _mm256_setzero_ps(), count = _mm256_setzero_ps();
  const auto add = [&](__m256 v) {
    const __m256 valid = IsValid8(v);
    sum = _mm256_add_ps(sum, _mm256_and_ps(valid, v));
    count = _mm256_add_ps(count, _mm256_and_ps(valid, one));
  };
  add(up);
  add(left);
  add(right);
  add(down);
  const __m256 any = _mm256_cmp_ps(count, _mm256_setzero_ps(), _CMP_GT_OQ);
  return Select(any, _mm256_div_ps(sum, Select(any, count, one)), _mm256_set1_ps(NoData));
}

} // namespace

void BayerLinearRowAvx2(const float *m, int width, int greenColumn, float *green, float *own, float *other, int x0,
                        int x1) {
  const float *up = m - width;
  const float *down = m + width;
  int x = x0;
  const __m256 evenLanes = _mm256_castsi256_ps(_mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0));
  const __m256 oddLanes = _mm256_castsi256_ps(_mm256_setr_epi32(0, -1, 0, -1, 0, -1, 0, -1));
  // As in the SSE kernel: long rows with streaming stores, from the first column at which
  // the three outputs are aligned (here to 32 bytes).
  const auto misalignment = [](const float *p) { return reinterpret_cast<std::uintptr_t>(p) % 32; };
  const bool stream = x1 - x0 >= StreamingRowWidth && misalignment(green) == misalignment(own) &&
                      misalignment(green) == misalignment(other) && misalignment(green) % sizeof(float) == 0;
  if (stream) {
    const int head = x0 + static_cast<int>((32 - misalignment(green + x0)) % 32 / sizeof(float));
    BayerLinearRowPlain(m, width, greenColumn, green, own, other, x0, head);
    x = head;
  }
  const auto store = [stream](float *p, __m256 v) {
    if (stream)
      _mm256_stream_ps(p, v);
    else
      _mm256_storeu_ps(p, v);
  };
  // A group reads the columns x - 1 .. x + 8.
  for (; x + 8 <= x1 && x + 8 < width; x += 8) {
    const __m256 isGreen = ((x ^ greenColumn) & 1) == 0 ? evenLanes : oddLanes;
    const __m256 c = _mm256_loadu_ps(m + x), l = _mm256_loadu_ps(m + x - 1), r = _mm256_loadu_ps(m + x + 1);
    const __m256 u = _mm256_loadu_ps(up + x), d = _mm256_loadu_ps(down + x);
    const __m256 vertical = MeanOfTwo(u, d);
    const __m256 verticalLeft = MeanOfTwo(_mm256_loadu_ps(up + x - 1), _mm256_loadu_ps(down + x - 1));
    const __m256 verticalRight = MeanOfTwo(_mm256_loadu_ps(up + x + 1), _mm256_loadu_ps(down + x + 1));
    store(green + x, Select(isGreen, c, MeanOfValidCross(u, l, r, d)));
    store(own + x, Select(isGreen, MeanOfTwo(l, r), c));
    store(other + x, Select(isGreen, vertical, MeanOfTwo(verticalLeft, verticalRight)));
  }
  if (stream)
    _mm_sfence();
  BayerLinearRowPlain(m, width, greenColumn, green, own, other, x, x1);
}

} // namespace quenlith
