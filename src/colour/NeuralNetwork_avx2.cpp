// The AVX2 twin of the forward pass: eight positions side by side, one position per lane.
// Every lane runs the operations of the plain sums in their order (the first layer's four
// partial sums over every fourth input, added as (l0 + l1) + (l2 + l3), then the rest one
// by one; the later layers' sums in neuron order from 0), so each lane gives the bits of the
// plain pass of its position.
#include "colour/NeuralNetwork.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

namespace quenlith {

namespace {

constexpr int Lanes = NNBatchSize;
static_assert(Lanes == 8, "one position per lane of a 256-bit register");

// The activation of eight sums: when all lie inside +-2, the tanh table at round(1000 s)
// (the product exact in double, converted in the round-to-nearest mode: halves to even, as
// the plain code rounds); otherwise lane by lane as the plain code does.
inline __m256 Activate8(__m256 s) {
  const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(s, _mm256_set1_ps(-2.0f), _CMP_GE_OQ),
                                      _mm256_cmp_ps(s, _mm256_set1_ps(2.0f), _CMP_LE_OQ));
  if (_mm256_movemask_ps(inside) != 0xFF) {
    alignas(32) float v[Lanes];
    _mm256_store_ps(v, s);
    for (float &x : v)
      x = NNActivation(x);
    return _mm256_load_ps(v);
  }
  const __m256d thousand = _mm256_set1_pd(1000.0);
  const __m128i low = _mm256_cvtpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(s)), thousand));
  const __m128i high = _mm256_cvtpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(s, 1)), thousand));
  return _mm256_i32gather_ps(NNSignedTanhTable() + NNTableCentre, _mm256_set_m128i(high, low), 4);
}

// acc[c] (eight lanes at acc + c * 8) = the sum of h[i] * rows[i * stride + c] from 0, for
// i = 0..rowCount-1 in order, c < Cols; h holds eight lanes per row.
template <int Cols> void SumColumns(const float *rows, int stride, const float *h, int rowCount, float *acc) {
  __m256 a[Cols];
#pragma GCC unroll 16
  for (int c = 0; c < Cols; ++c)
    a[c] = _mm256_setzero_ps();
  for (int i = 0; i < rowCount; ++i) {
    const __m256 hv = _mm256_loadu_ps(h + static_cast<std::size_t>(i) * Lanes);
    const float *r = rows + static_cast<std::size_t>(i) * stride;
#pragma GCC unroll 16
    for (int c = 0; c < Cols; ++c)
      a[c] = _mm256_add_ps(a[c], _mm256_mul_ps(hv, _mm256_broadcast_ss(r + c)));
  }
#pragma GCC unroll 16
  for (int c = 0; c < Cols; ++c)
    _mm256_storeu_ps(acc + static_cast<std::size_t>(c) * Lanes, a[c]);
}

// The first layer's sum of one neuron over the lanes' inputs x (eight lanes per input).
inline __m256 NeuronSum(const float *w, const float *x, int inputs) {
  const int whole = inputs & ~3;
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (int k = 0; k < whole; k += 4) {
    const float *xk = x + static_cast<std::size_t>(k) * Lanes;
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_broadcast_ss(w + k), _mm256_loadu_ps(xk)));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_broadcast_ss(w + k + 1), _mm256_loadu_ps(xk + Lanes)));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_broadcast_ss(w + k + 2), _mm256_loadu_ps(xk + 2 * Lanes)));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_broadcast_ss(w + k + 3), _mm256_loadu_ps(xk + 3 * Lanes)));
  }
  __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  for (int k = whole; k < inputs; ++k)
    s = _mm256_add_ps(
        s, _mm256_mul_ps(_mm256_broadcast_ss(w + k), _mm256_loadu_ps(x + static_cast<std::size_t>(k) * Lanes)));
  return s;
}

// Two neurons at a time: eight independent chains.
inline void NeuronSums2(const float *w0, const float *w1, const float *x, int inputs, __m256 &s0, __m256 &s1) {
  const int whole = inputs & ~3;
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
  for (int k = 0; k < whole; k += 4) {
    const float *xk = x + static_cast<std::size_t>(k) * Lanes;
    const __m256 x0 = _mm256_loadu_ps(xk), x1 = _mm256_loadu_ps(xk + Lanes), x2 = _mm256_loadu_ps(xk + 2 * Lanes),
                 x3 = _mm256_loadu_ps(xk + 3 * Lanes);
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_broadcast_ss(w0 + k), x0));
    b0 = _mm256_add_ps(b0, _mm256_mul_ps(_mm256_broadcast_ss(w1 + k), x0));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_broadcast_ss(w0 + k + 1), x1));
    b1 = _mm256_add_ps(b1, _mm256_mul_ps(_mm256_broadcast_ss(w1 + k + 1), x1));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_broadcast_ss(w0 + k + 2), x2));
    b2 = _mm256_add_ps(b2, _mm256_mul_ps(_mm256_broadcast_ss(w1 + k + 2), x2));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_broadcast_ss(w0 + k + 3), x3));
    b3 = _mm256_add_ps(b3, _mm256_mul_ps(_mm256_broadcast_ss(w1 + k + 3), x3));
  }
  s0 = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  s1 = _mm256_add_ps(_mm256_add_ps(b0, b1), _mm256_add_ps(b2, b3));
  for (int k = whole; k < inputs; ++k) {
    const __m256 xv = _mm256_loadu_ps(x + static_cast<std::size_t>(k) * Lanes);
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_broadcast_ss(w0 + k), xv));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_broadcast_ss(w1 + k), xv));
  }
}

// Columns 0..count-1 of a layer: passes of seven, then four, then single columns.
void SumLayer(const float *rows, int stride, const float *h, int rowCount, int count, float *acc) {
  int c = 0;
  for (; c + 7 <= count; c += 7)
    SumColumns<7>(rows + c, stride, h, rowCount, acc + static_cast<std::size_t>(c) * Lanes);
  for (; c + 4 <= count; c += 4)
    SumColumns<4>(rows + c, stride, h, rowCount, acc + static_cast<std::size_t>(c) * Lanes);
  for (; c < count; ++c)
    SumColumns<1>(rows + c, stride, h, rowCount, acc + static_cast<std::size_t>(c) * Lanes);
}

} // namespace

void NNLayersBatchAvx2(const NeuralNetwork &net, TNNBatch &batch, int inputCount, int lastNeuron, bool withOffsets) {
  const int n = net.NeuronCount;
  const int last = std::clamp(lastNeuron, 0, std::max(n, 0));
  const int inputs = std::clamp(inputCount + 1, 1, net.RowWidth);
  const bool offsets = withOffsets && net.Offsets.Layer1.size() > static_cast<std::size_t>(last);

  // The inputs lane by lane: x[k * 8 + lane].
  alignas(32) float x[NNMaxInputs * Lanes];
  for (int k = 0; k < inputs; ++k)
    for (int l = 0; l < Lanes; ++l)
      x[k * Lanes + l] = batch.Inputs[static_cast<std::size_t>(l)][static_cast<std::size_t>(k)];

  float *h1 = batch.Layer1.data();
  const auto finish1 = [&](int i, __m256 s) {
    __m256 h = Activate8(s);
    if (offsets)
      h = _mm256_add_ps(h, _mm256_set1_ps(net.Offsets.Layer1[static_cast<std::size_t>(i)]));
    _mm256_storeu_ps(h1 + static_cast<std::size_t>(i) * Lanes, h);
  };
  int i = 0;
  for (; i + 1 <= last; i += 2) {
    __m256 s0, s1;
    NeuronSums2(net.InputRow(i), net.InputRow(i + 1), x, inputs, s0, s1);
    finish1(i, s0);
    finish1(i + 1, s1);
  }
  if (i == last)
    finish1(i, NeuronSum(net.InputRow(i), x, inputs));

  alignas(32) float out[NNOutputCount * Lanes];
  const float *hw = net.HiddenWeights.data();
  if (net.OneHiddenLayer()) {
    SumColumns<NNOutputCount>(hw, NNSecondLayerSize, h1, last + 1, out);
  } else {
    const int count2 = std::clamp(net.HiddenCount2, 0, NNSecondLayerSize - 1) + 1;
    alignas(32) float h2[NNSecondLayerSize * Lanes];
    SumLayer(hw, NNSecondLayerSize, h1, last + 1, count2, h2);
    for (int j = 0; j < count2; ++j) {
      float *hj = h2 + static_cast<std::size_t>(j) * Lanes;
      __m256 h = Activate8(_mm256_load_ps(hj));
      if (withOffsets)
        h = _mm256_add_ps(h, _mm256_set1_ps(net.Offsets.Layer2[static_cast<std::size_t>(j)]));
      _mm256_store_ps(hj, h);
    }
    SumColumns<NNOutputCount>(net.OutputWeights.data(), NNOutputCount, h2, count2, out);
  }
  for (int k = 0; k < NNOutputCount; ++k) {
    alignas(32) float o[Lanes];
    _mm256_store_ps(
        o, _mm256_add_ps(_mm256_load_ps(out + k * Lanes),
                         _mm256_set1_ps(withOffsets ? net.Offsets.Output[static_cast<std::size_t>(k)] : 0.0f)));
    for (int l = 0; l < Lanes; ++l)
      batch.Outputs[static_cast<std::size_t>(l)][static_cast<std::size_t>(k)] = o[l];
  }
}

} // namespace quenlith
