// The SSE twins of the network sums; the tails go to the plain code, and the lanes are
// added in the plain twin's order, so both give the same bits.
#include "colour/NeuralNetwork.h"

#include <emmintrin.h>

namespace quenlith {

// Lane n adds the products at indices n, n + 4, n + 8 and so on. For count = 10, whole is 8: two
// vector steps, then indices 8 and 9 are added one by one to the folded sum. A count of 0 gives 0.
float NNDotSse(const float *a, const float *b, int count) {
  __m128 acc = _mm_setzero_ps();
  const int whole = count & ~3;
  for (int k = 0; k < whole; k += 4)
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(b + k)));
  alignas(16) float lane[4];
  _mm_store_ps(lane, acc);
  // Float addition is not associative, so this pairing is part of the result; another order could
  // change the last bits.
  float s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (int k = whole; k < count; ++k)
    s += a[k] * b[k];
  return s;
}

// Adds h times the row to acc in place. The last count % 4 elements are left to the plain code, so
// nothing beyond count is read or written.
void NNAxpySse(float *acc, const float *row, float h, int count) {
  const __m128 hv = _mm_set1_ps(h);
  int j = 0;
  for (; j + 4 <= count; j += 4)
    _mm_storeu_ps(acc + j, _mm_add_ps(_mm_loadu_ps(acc + j), _mm_mul_ps(hv, _mm_loadu_ps(row + j))));
  NNAxpyPlain(acc + j, row + j, h, count - j);
}

namespace {

// The same pairing as the fold in NNDotSse, which keeps rows summed in groups of four equal to
// rows summed alone.
inline float Lanes(__m128 v) {
  alignas(16) float lane[4];
  _mm_store_ps(lane, v);
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

} // namespace

// Row i starts at rows + i * stride, and only its first count values are read. For rowCount = 10,
// rows 0 to 7 go in two groups of four and rows 8 and 9 through NNDotSse. sums must not overlap x,
// since x is read again for later rows.
void NNDotRowsSse(const float *rows, int stride, int rowCount, const float *x, int count, float *sums) {
  const int whole = count & ~3;
  int i = 0;
  // Four rows side by side: four independent chains, each in the order of NNDotSse.
  for (; i + 4 <= rowCount; i += 4) {
    const float *r0 = rows + static_cast<std::size_t>(i) * stride, *r1 = r0 + stride, *r2 = r1 + stride,
                *r3 = r2 + stride;
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
    for (int k = 0; k < whole; k += 4) {
      const __m128 xv = _mm_loadu_ps(x + k);
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(r0 + k), xv));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(r1 + k), xv));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(r2 + k), xv));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(r3 + k), xv));
    }
    float s0 = Lanes(a0), s1 = Lanes(a1), s2 = Lanes(a2), s3 = Lanes(a3);
    for (int k = whole; k < count; ++k) {
      s0 += r0[k] * x[k];
      s1 += r1[k] * x[k];
      s2 += r2[k] * x[k];
      s3 += r3[k] * x[k];
    }
    sums[i] = s0;
    sums[i + 1] = s1;
    sums[i + 2] = s2;
    sums[i + 3] = s3;
  }
  for (; i < rowCount; ++i)
    sums[i] = NNDotSse(rows + static_cast<std::size_t>(i) * stride, x, count);
}

void NNSumRowsSse(const float *rows, int stride, const float *h, int rowCount, float *acc, int width) {
  // The fixed offsets below cover 5 * 4 + 1 = 21 columns, so a change of NNSecondLayerSize means
  // rewriting this branch.
  if (width == NNSecondLayerSize) {
    // The second layer: all 21 columns in one pass, six independent chains.
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0;
    float a5 = 0.0f;
    for (int i = 0; i < rowCount; ++i) {
      const float *r = rows + static_cast<std::size_t>(i) * stride;
      const __m128 hv = _mm_set1_ps(h[i]);
      a0 = _mm_add_ps(a0, _mm_mul_ps(hv, _mm_loadu_ps(r)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(hv, _mm_loadu_ps(r + 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(hv, _mm_loadu_ps(r + 8)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(hv, _mm_loadu_ps(r + 12)));
      a4 = _mm_add_ps(a4, _mm_mul_ps(hv, _mm_loadu_ps(r + 16)));
      // Column 20 is summed as a scalar; a vector load at r + 20 would read three floats past the
      // row.
      a5 += h[i] * r[20];
    }
    _mm_storeu_ps(acc, a0);
    _mm_storeu_ps(acc + 4, a1);
    _mm_storeu_ps(acc + 8, a2);
    _mm_storeu_ps(acc + 12, a3);
    _mm_storeu_ps(acc + 16, a4);
    acc[20] = a5;
    return;
  }
  int j = 0;
  // Each column adds its products in row order, so splitting the width does not affect the sums.
  // For width = 14, columns 0 to 7 go here, 8 to 11 in the next loop, and 12 and 13 to the plain
  // code.
  for (; j + 8 <= width; j += 8) {
    __m128 a = _mm_setzero_ps(), b = a;
    for (int i = 0; i < rowCount; ++i) {
      const __m128 hv = _mm_set1_ps(h[i]);
      const float *r = rows + static_cast<std::size_t>(i) * stride + j;
      a = _mm_add_ps(a, _mm_mul_ps(hv, _mm_loadu_ps(r)));
      b = _mm_add_ps(b, _mm_mul_ps(hv, _mm_loadu_ps(r + 4)));
    }
    _mm_storeu_ps(acc + j, a);
    _mm_storeu_ps(acc + j + 4, b);
  }
  for (; j + 4 <= width; j += 4) {
    __m128 a = _mm_setzero_ps();
    for (int i = 0; i < rowCount; ++i)
      a = _mm_add_ps(a, _mm_mul_ps(_mm_set1_ps(h[i]), _mm_loadu_ps(rows + static_cast<std::size_t>(i) * stride + j)));
    _mm_storeu_ps(acc + j, a);
  }
  if (j < width)
    NNSumRowsPlain(rows + j, stride, h, rowCount, acc + j, width - j);
}

// Replaces each sum in v by its activation. The table pointer is moved to the centre, so indices
// from -2000 to 2000 are valid: 0.3 reads table[300], -2 reads table[-2000].
void NNActivateRowSse(float *v, int count) {
  const float *table = NNSignedTanhTable() + NNTableCentre;
  const __m128 lo = _mm_set1_ps(-2.0f), hi = _mm_set1_ps(2.0f);
  const __m128d thousand = _mm_set1_pd(1000.0);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 s = _mm_loadu_ps(v + i);
    // Four sums inside +-2: the indices round(1000 s) in the round-to-nearest mode (halves
    // to even, as the plain code); anything else (tails, NaN) goes the plain way.
    if (_mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(s, lo), _mm_cmple_ps(s, hi))) != 15) {
      NNActivateRowPlain(v + i, 4);
      continue;
    }
    const __m128i i01 = _mm_cvtpd_epi32(_mm_mul_pd(_mm_cvtps_pd(s), thousand));
    // The conversion to double takes just the two low floats, so movehl first brings the upper
    // pair down.
    const __m128i i23 = _mm_cvtpd_epi32(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(s, s)), thousand));
    v[i] = table[_mm_cvtsi128_si32(i01)];
    v[i + 1] = table[_mm_cvtsi128_si32(_mm_srli_si128(i01, 4))];
    v[i + 2] = table[_mm_cvtsi128_si32(i23)];
    v[i + 3] = table[_mm_cvtsi128_si32(_mm_srli_si128(i23, 4))];
  }
  NNActivateRowPlain(v + i, count - i);
}

// Each weight becomes w + step * x held within -1 and 1: 0.98 + 0.1 * 0.5 = 1.03 is stored as 1.
void NNUpdateRowSse(float *w, const float *x, float step, int count) {
  const __m128 sv = _mm_set1_ps(step), one = _mm_set1_ps(1.0f), minusOne = _mm_set1_ps(-1.0f);
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m128 v = _mm_add_ps(_mm_loadu_ps(w + k), _mm_mul_ps(sv, _mm_loadu_ps(x + k)));
    // min(1, v) and max(-1, v) return v when it is NaN, as the plain comparisons do.
    _mm_storeu_ps(w + k, _mm_max_ps(minusOne, _mm_min_ps(one, v)));
  }
  NNUpdateRowPlain(w + k, x + k, step, count - k);
}

} // namespace quenlith
