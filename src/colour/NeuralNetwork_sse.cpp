// The SSE twins of the network sums; the tails go to the plain code, and the lanes are
// added in the plain twin's order, so both give the same bits.
#include "colour/NeuralNetwork.h"

#include <xmmintrin.h>

namespace quenlith {

float NNDotSse(const float *a, const float *b, int count) {
  __m128 acc = _mm_setzero_ps();
  const int whole = count & ~3;
  for (int k = 0; k < whole; k += 4)
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(b + k)));
  alignas(16) float lane[4];
  _mm_store_ps(lane, acc);
  float s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (int k = whole; k < count; ++k)
    s += a[k] * b[k];
  return s;
}

void NNAxpySse(float *acc, const float *row, float h, int count) {
  const __m128 hv = _mm_set1_ps(h);
  int j = 0;
  for (; j + 4 <= count; j += 4)
    _mm_storeu_ps(acc + j, _mm_add_ps(_mm_loadu_ps(acc + j), _mm_mul_ps(hv, _mm_loadu_ps(row + j))));
  NNAxpyPlain(acc + j, row + j, h, count - j);
}

} // namespace quenlith
