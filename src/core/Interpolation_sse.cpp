// Vector kernels of the samplers and of the neural kernel. Each keeps the order of the
// floating-point operations of its plain twin in Interpolation.cpp, so both give the
// same bits.
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/NumberText.h"

#include <emmintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quenlith {

namespace {
// (l0 + l2) + (l1 + l3)
float HorizontalSum(__m128 v) {
  // The order of the additions is part of the result, because float addition rounds at each step.
  // The four-at-a-time loops below spell out the same order by hand, so a position gets the same
  // bits whichever path sums it.
  const __m128 t = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1))));
}

// Folds the upper half onto the lower, then the neighbouring lane. Lanes 1, 2, 3, 4 become 4, 6,
// 4, 6 and then 10. Integer addition gives the same total in any order, so no order has to be kept
// here.
std::int32_t HorizontalSumInt(__m128i v) {
  const __m128i t = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_cvtsi128_si32(_mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1))));
}

// Hidden weights padded to 24 inputs and output weights to 16, zeros in the padding.
struct PaddedWeights {
  // 24 entries fill three 8-lane registers and 48 bytes, so each row starts on a 16-byte boundary,
  // which the aligned loads in NeuralOutputSse require.
  alignas(16) std::int16_t hidden[NeuralHidden][24];
  alignas(16) std::int16_t output[16];
};

PaddedWeights MakePadded() {
  // The empty braces zero the whole struct. The loops then fill only the real weights, and the
  // padding stays zero and adds nothing to the products.
  PaddedWeights p{};
  for (int j = 0; j < NeuralHidden; ++j) {
    for (int k = 0; k < NeuralInputs; ++k)
      p.hidden[j][k] = NeuralKernelHiddenWeights[j][k];
    p.output[j] = NeuralKernelOutputWeights[j];
  }
  return p;
}
} // namespace

// Each lane gathers one column over the rows, and the lanes are added only at the end. The sum is
// returned undivided, so the caller decides from weight whether enough of the window was valid.
// Four pixels are read in each row, valid or not, so they must lie within the plane.
float Window4Sse(const float *p, int stride, int rows, const float *rowWeights, const float *colWeights,
                 float &weight) {
  // The comparison with this limit is a strict greater-than, which is also false for NaN, so a NaN
  // pixel drops out like a no-data one.
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  // Four loads of the weights the caller has just stored one by one: a single 16-byte load
  // of them would wait for the stores to reach the cache.
  const __m128 cw = _mm_movelh_ps(_mm_unpacklo_ps(_mm_load_ss(colWeights), _mm_load_ss(colWeights + 1)),
                                  _mm_unpacklo_ps(_mm_load_ss(colWeights + 2), _mm_load_ss(colWeights + 3)));
  __m128 sum = _mm_setzero_ps();
  __m128 wsum = _mm_setzero_ps();
  for (int r = 0; r < rows; ++r) {
    // The cast makes the row offset a pointer-width product. With plain int it could overflow on a
    // large plane.
    const __m128 v = _mm_loadu_ps(p + static_cast<std::ptrdiff_t>(r) * stride);
    const __m128 ok = _mm_cmpgt_ps(v, limit);
    const __m128 rw = _mm_set1_ps(rowWeights[r]);
    // Column weight first, then the mask, then the row weight: another grouping would round
    // differently. The mask comes after the multiplication and clears the lane to zero whatever
    // the product was.
    sum = _mm_add_ps(sum, _mm_mul_ps(rw, _mm_and_ps(ok, _mm_mul_ps(v, cw))));
    wsum = _mm_add_ps(wsum, _mm_mul_ps(rw, _mm_and_ps(ok, cw)));
  }
  weight = HorizontalSum(wsum);
  return HorizontalSum(sum);
}

namespace {
// Four positions in neighbouring columns of one row with the same fractions (a shift), when
// every value of their windows is valid: p the top-left pixel of the first window, whose
// neighbours' windows start one column on each. Lane k sums position k's window by column
// as Window4Plain does; the weight sum, the same for all four, in its order. False (nothing
// written) when a value is not valid.
// The two ways a window's sums end: divided (Sample), or undivided beside their weight
// (SamplePixelThreadSafe).
template <bool Weighted> inline void StoreFour(__m128 total, __m128 weight, float *out, float *weights) {
  // The two endings have different limits. A weight sum of 0.2 passes here and is stored beside
  // its undivided total, while the divided ending turns it into NoData. Both comparisons are
  // strict.
  if constexpr (Weighted) {
    const __m128 enough = _mm_cmpgt_ps(weight, _mm_set1_ps(0.1f));
    _mm_storeu_ps(out, _mm_or_ps(_mm_and_ps(enough, total), _mm_andnot_ps(enough, _mm_set1_ps(NoData))));
    _mm_storeu_ps(weights, _mm_and_ps(enough, weight));
  } else {
    // The division runs in each lane, even where the weight is 0. The infinity or NaN that this
    // yields is masked away and replaced by NoData.
    const __m128 enough = _mm_cmpgt_ps(weight, _mm_set1_ps(0.3f));
    _mm_storeu_ps(out,
                  _mm_or_ps(_mm_and_ps(enough, _mm_div_ps(total, weight)), _mm_andnot_ps(enough, _mm_set1_ps(NoData))));
  }
}

// The one-position form of StoreFour for the end of a run. Its limits must stay equal to those
// above, or a pixel's value would depend on where it falls in the run.
template <bool Weighted> inline void StoreOne(float total, float weight, float *out, float *weights) {
  if constexpr (Weighted) {
    const bool enough = weight > 0.1f;
    *out = enough ? total : NoData;
    *weights = enough ? weight : 0.0f;
  } else {
    *out = weight > 0.3f ? total / weight : NoData;
  }
}

// Loading four pixels from q + c gives column c of four overlapping windows at once, so seven
// pixels per row serve all four positions. The caller must already have established consecutive
// columns, one common row and equal weights. cw must be 16-byte aligned.
template <bool Weighted>
inline bool BicubicRowOfFour(const float *p, std::ptrdiff_t w, const float *cw, const float *rw, float *out,
                             float *weights) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const auto rowOk = [&](const float *q) {
    // Lane k becomes true when the four pixels of window k in this row are valid. The four loads
    // overlap and together cover q[0] to q[6].
    return _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(_mm_loadu_ps(q), limit), _mm_cmpgt_ps(_mm_loadu_ps(q + 1), limit)),
                      _mm_and_ps(_mm_cmpgt_ps(_mm_loadu_ps(q + 2), limit), _mm_cmpgt_ps(_mm_loadu_ps(q + 3), limit)));
  };
  // The sums below carry no masks, so a single invalid pixel in the 4 x 7 block sends the group
  // back to the general path. The test comes before any store.
  if (_mm_movemask_ps(_mm_and_ps(_mm_and_ps(rowOk(p), rowOk(p + w)), _mm_and_ps(rowOk(p + 2 * w), rowOk(p + 3 * w)))) !=
      0xF)
    return false;
  const __m128 cws = _mm_load_ps(cw);
  const __m128 c0 = _mm_shuffle_ps(cws, cws, _MM_SHUFFLE(0, 0, 0, 0)),
               c1 = _mm_shuffle_ps(cws, cws, _MM_SHUFFLE(1, 1, 1, 1));
  const __m128 c2 = _mm_shuffle_ps(cws, cws, _MM_SHUFFLE(2, 2, 2, 2)),
               c3 = _mm_shuffle_ps(cws, cws, _MM_SHUFFLE(3, 3, 3, 3));
  // Lanes mean different things here: in s0 to s3 a lane is a position, in wsum it is a column.
  // That is why wsum needs a horizontal sum and the others are simply added to each other.
  __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, wsum = s0;
  for (int r = 0; r < 4; ++r) {
    const float *q = p + r * w;
    const __m128 rwr = _mm_set1_ps(rw[r]);
    s0 = _mm_add_ps(s0, _mm_mul_ps(rwr, _mm_mul_ps(_mm_loadu_ps(q), c0)));
    s1 = _mm_add_ps(s1, _mm_mul_ps(rwr, _mm_mul_ps(_mm_loadu_ps(q + 1), c1)));
    s2 = _mm_add_ps(s2, _mm_mul_ps(rwr, _mm_mul_ps(_mm_loadu_ps(q + 2), c2)));
    s3 = _mm_add_ps(s3, _mm_mul_ps(rwr, _mm_mul_ps(_mm_loadu_ps(q + 3), c3)));
    wsum = _mm_add_ps(wsum, _mm_mul_ps(rwr, cws));
  }
  // Columns 0 and 2, then 1 and 3, as HorizontalSum would add them within one window.
  const __m128 total = _mm_add_ps(_mm_add_ps(s0, s2), _mm_add_ps(s1, s3));
  StoreFour<Weighted>(total, _mm_set1_ps(HorizontalSum(wsum)), out, weights);
  return true;
}

// All lanes equal to lane 0.
inline bool SameLanes(__m128i v) {
  // The byte mask has one bit for each of the 16 bytes, so 0xFFFF means that the four comparisons
  // all held.
  return _mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 0, 0, 0)))) == 0xFFFF;
}
} // namespace

namespace {
// Takes four positions per step, by the shared-row shortcut where it applies and otherwise window
// by window, then the rest singly. It makes no bounds checks, so each 4 x 4 window must lie inside
// the plane. packed must be 16-byte aligned, as its entries are read with aligned loads.
template <bool Weighted>
void BicubicInsideFour(const float *data, int w, const TPackedCubic *packed, const float *xs, const float *ys,
                       std::size_t count, float *out, float *weights) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  // One window's sums by column (lane c: column c over the four rows).
  const auto window = [&](const float *p, __m128 cw, __m128 rw, __m128 &sum, __m128 &wsum) {
    // The sums are reset here, so callers may pass uninitialised registers.
    sum = _mm_setzero_ps();
    wsum = _mm_setzero_ps();
    const auto row = [&](const float *q, __m128 r) {
      const __m128 v = _mm_loadu_ps(q);
      const __m128 ok = _mm_cmpgt_ps(v, limit);
      sum = _mm_add_ps(sum, _mm_mul_ps(r, _mm_and_ps(ok, _mm_mul_ps(v, cw))));
      wsum = _mm_add_ps(wsum, _mm_mul_ps(r, _mm_and_ps(ok, cw)));
    };
    row(p, _mm_shuffle_ps(rw, rw, _MM_SHUFFLE(0, 0, 0, 0)));
    row(p + w, _mm_shuffle_ps(rw, rw, _MM_SHUFFLE(1, 1, 1, 1)));
    row(p + 2 * static_cast<std::ptrdiff_t>(w), _mm_shuffle_ps(rw, rw, _MM_SHUFFLE(2, 2, 2, 2)));
    row(p + 3 * static_cast<std::ptrdiff_t>(w), _mm_shuffle_ps(rw, rw, _MM_SHUFFLE(3, 3, 3, 3)));
  };
  std::size_t i = 0;
  // Four positions at a time: the whole and fractional parts and the table entries in
  // lanes, then the four windows, their lane sums (l0 + l2) + (l1 + l3) side by side after
  // a transposition, and four divisions at once.
  const __m128 one = _mm_set1_ps(-1.0f), hundred = _mm_set1_ps(100.0f), magic = _mm_set1_ps(12582912.0f);
  // The arguments run from the highest lane down, so lanes 0 to 3 hold 0, 1, 2, 3. Subtracting
  // them from columns 10, 11, 12, 13 leaves 10 in each lane, which is how a run of neighbouring
  // columns is recognised.
  const __m128i steps = _mm_set_epi32(3, 2, 1, 0);
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_loadu_ps(xs + i), y = _mm_loadu_ps(ys + i);
    // Truncation is the same as rounding down here, because positions inside the plane are not
    // negative.
    const __m128i ix = _mm_cvttps_epi32(x), iy = _mm_cvttps_epi32(y);
    // The constant called one holds -1, so this is 100 times the offset of the leftmost tap. For x
    // = 10.25 the fraction is 0.25 and tx is -125. Adding 200 later gives packed[75], whose
    // weights belong to the offsets -1.25, -0.25, 0.75 and 1.75.
    const __m128 tx = _mm_mul_ps(hundred, _mm_sub_ps(one, _mm_sub_ps(x, _mm_cvtepi32_ps(ix))));
    const __m128 ty = _mm_mul_ps(hundred, _mm_sub_ps(one, _mm_sub_ps(y, _mm_cvtepi32_ps(iy))));
    // Rounds to the nearest integer, ties to even. Near magic, which is 1.5 x 2^23, floats are
    // spaced exactly 1 apart, so the addition drops the fraction and the subtraction brings the
    // rounded value back: -112.5 becomes -112. The pair must not be simplified away. The final
    // truncation then has nothing left to cut.
    const __m128i tableX = _mm_cvttps_epi32(_mm_sub_ps(_mm_add_ps(tx, magic), magic));
    const __m128i tableY = _mm_cvttps_epi32(_mm_sub_ps(_mm_add_ps(ty, magic), magic));
    // The lanes go through memory because each position needs its own address and table index as
    // an ordinary integer.
    alignas(16) std::int32_t px[4], py[4], cx[4], cy[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(px), ix);
    _mm_store_si128(reinterpret_cast<__m128i *>(py), iy);
    _mm_store_si128(reinterpret_cast<__m128i *>(cx), tableX);
    _mm_store_si128(reinterpret_cast<__m128i *>(cy), tableY);
    // The cheap integer tests come first, and BicubicRowOfFour reads pixels only once they hold.
    // Equal table entries are enough: the fractions themselves may differ slightly, since only the
    // rounded entry selects the weights.
    if (SameLanes(_mm_sub_epi32(ix, steps)) && SameLanes(iy) && SameLanes(tableX) && SameLanes(tableY) &&
        BicubicRowOfFour<Weighted>(data + static_cast<std::size_t>(py[0] - 1) * static_cast<std::size_t>(w) +
                                       static_cast<std::size_t>(px[0] - 1),
                                   w, packed[cx[0] + 200], packed[cy[0] + 200], out + i, weights + i))
      continue;
    // Before the transposition s[k] holds the four column sums of position k. After it s[c] holds
    // column c of all four positions, so the additions below work on the positions side by side.
    __m128 s[4], ws[4];
    for (int k = 0; k < 4; ++k)
      window(data + static_cast<std::size_t>(py[k] - 1) * static_cast<std::size_t>(w) +
                 static_cast<std::size_t>(px[k] - 1),
             _mm_load_ps(packed[cx[k] + 200]), _mm_load_ps(packed[cy[k] + 200]), s[k], ws[k]);
    _MM_TRANSPOSE4_PS(s[0], s[1], s[2], s[3]);
    _MM_TRANSPOSE4_PS(ws[0], ws[1], ws[2], ws[3]);
    const __m128 total = _mm_add_ps(_mm_add_ps(s[0], s[2]), _mm_add_ps(s[1], s[3]));
    const __m128 weight = _mm_add_ps(_mm_add_ps(ws[0], ws[2]), _mm_add_ps(ws[1], ws[3]));
    StoreFour<Weighted>(total, weight, out + i, weights + i);
  }
  // Handles the last one to three positions, or the whole call when count is below four. It goes
  // through the same window function and the same order of sums as the groups above.
  for (; i < count; ++i) {
    const float x = xs[i], y = ys[i];
    const int ix = static_cast<int>(x);
    const int iy = static_cast<int>(y);
    // The table entries of the offsets -1 - fraction, as the plain twin finds them.
    const int cx = static_cast<int>(RoundHalfEvenSmall(100.0f * (-1.0f - (x - static_cast<float>(ix)))));
    const int cy = static_cast<int>(RoundHalfEvenSmall(100.0f * (-1.0f - (y - static_cast<float>(iy)))));
    __m128 sum, wsum;
    window(data + static_cast<std::size_t>(iy - 1) * static_cast<std::size_t>(w) + static_cast<std::size_t>(ix - 1),
           _mm_load_ps(packed[cx + 200]), _mm_load_ps(packed[cy + 200]), sum, wsum);
    const float weight = HorizontalSum(wsum);
    const float total = HorizontalSum(sum);
    StoreOne<Weighted>(total, weight, out + i, weights + i);
  }
}
} // namespace

void BicubicInsideSse(const float *data, int w, const TPackedCubic *packed, const float *xs, const float *ys,
                      std::size_t count, float *out) {
  BicubicInsideFour<false>(data, w, packed, xs, ys, count, out, out); // no weights written
}

void BicubicWeightedInsideSse(const float *data, int w, const TPackedCubic *packed, const float *xs, const float *ys,
                              std::size_t count, float *sums, float *weights) {
  BicubicInsideFour<true>(data, w, packed, xs, ys, count, sums, weights);
}

namespace {
// Lane k of out[c] := rows[k][c] for c = 0..5 (the first four by a transposition, the last
// two from the upper halves b[k]).
inline void Transpose4x6(__m128 a0, __m128 a1, __m128 a2, __m128 a3, __m128 b0, __m128 b1, __m128 b2, __m128 b3,
                         __m128 (&out)[6]) {
  _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
  out[0] = a0;
  out[1] = a1;
  out[2] = a2;
  out[3] = a3;
  // Only the two low lanes of b0 to b3 are used. The operands of the last move are swapped because
  // movehl takes its low half from the second one.
  const __m128 lo01 = _mm_unpacklo_ps(b0, b1), lo23 = _mm_unpacklo_ps(b2, b3);
  out[4] = _mm_movelh_ps(lo01, lo23);
  out[5] = _mm_movehl_ps(lo23, lo01);
}

// Two floats into the low lanes (any alignment), zeros above.
inline __m128 LoadTwo(const float *p) {
  // Reads exactly eight bytes. A full 16-byte load would run past the window, and at the last
  // pixels of a plane past its end.
  return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i_u *>(p)));
}
} // namespace

void BilinearInsideSse(const float *data, int w, const float *xs, const float *ys, std::size_t count, float *out) {
  // Four positions at a time: the neighbours gathered into lanes, then the plain twin's
  // double-precision sums two lanes at a time, a missing neighbour adding -0.0.
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  // Adding -0.0 leaves any number as it was, the sign of a zero included, so a masked lane behaves
  // as if the addition had not been made.
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0), negativeZero = _mm_set1_pd(-0.0);
  // The limit is the float 0.3f widened, which is slightly above the double 0.3. Writing 0.3
  // directly would judge weights between the two differently.
  const __m128d threshold = _mm_set1_pd(static_cast<double>(0.3f));
  const __m128 none = _mm_set1_ps(NoData);
  const std::ptrdiff_t stride = w;
  // Picks a where the mask is set and b elsewhere. It works on bits, so each 64-bit lane of the
  // mask must be all ones or all zeros.
  const auto select = [](__m128d mask, __m128d a, __m128d b) {
    return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
  };
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_loadu_ps(xs + i), y = _mm_loadu_ps(ys + i);
    const __m128i ix = _mm_cvttps_epi32(x), iy = _mm_cvttps_epi32(y);
    const __m128 fx = _mm_sub_ps(x, _mm_cvtepi32_ps(ix)), fy = _mm_sub_ps(y, _mm_cvtepi32_ps(iy));
    alignas(16) std::int32_t px[4], py[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(px), ix);
    _mm_store_si128(reinterpret_cast<__m128i *>(py), iy);
    __m128 top[4], bottom[4];
    for (int k = 0; k < 4; ++k) {
      // The product is formed in pointer width because stride is a ptrdiff_t. The upper and lower
      // pairs are then read with LoadTwo, which stays inside the plane even for the last permitted
      // position.
      const float *p = data + py[k] * stride + px[k];
      top[k] = LoadTwo(p);
      bottom[k] = LoadTwo(p + stride);
    }
    // Lane k of a0 / a1: the left / right upper neighbour of position k; b0, b1 below.
    const __m128 t01 = _mm_unpacklo_ps(top[0], top[1]), t23 = _mm_unpacklo_ps(top[2], top[3]);
    const __m128 u01 = _mm_unpacklo_ps(bottom[0], bottom[1]), u23 = _mm_unpacklo_ps(bottom[2], bottom[3]);
    const __m128 a0 = _mm_movelh_ps(t01, t23), a1 = _mm_movehl_ps(t23, t01);
    const __m128 b0 = _mm_movelh_ps(u01, u23), b1 = _mm_movehl_ps(u23, u01);
    const __m128 okA0 = _mm_cmpgt_ps(a0, limit), okA1 = _mm_cmpgt_ps(a1, limit);
    const __m128 okB0 = _mm_cmpgt_ps(b0, limit), okB1 = _mm_cmpgt_ps(b1, limit);
    if (_mm_movemask_ps(_mm_and_ps(_mm_and_ps(okA0, okA1), _mm_and_ps(okB0, okB1))) == 15) {
      // All sixteen neighbours valid: each weight sum is (0 + (1 - g)) + g = 1 exactly (for
      // a float g in [0, 1)), so the division by it changes nothing and every lane passes.
      __m128 values[2];
      for (int half = 0; half < 2; ++half) {
        // The conversion widens only the two low lanes, so for the second half lanes 2 and 3 are
        // first moved down.
        const auto wide = [half](__m128 v) { return _mm_cvtps_pd(half == 0 ? v : _mm_movehl_ps(v, v)); };
        const __m128d gx = wide(fx), gy = wide(fy);
        const __m128d hx = _mm_sub_pd(one, gx), hy = _mm_sub_pd(one, gy);
        // The leading zero is not idle: +0.0 plus a product of -0.0 gives +0.0, so leaving it out
        // could change the sign of a zero result.
        const __m128d sum0 = _mm_add_pd(_mm_add_pd(zero, _mm_mul_pd(hx, wide(a0))), _mm_mul_pd(gx, wide(a1)));
        const __m128d sum1 = _mm_add_pd(_mm_add_pd(zero, _mm_mul_pd(hx, wide(b0))), _mm_mul_pd(gx, wide(b1)));
        // The sums stay in double and are rounded to float once, here. With fractions 0.25 and
        // 0.5, upper pixels 10 and 20 and lower pixels 30 and 40, the rows give 12.5 and 32.5 and
        // the result is 22.5.
        values[half] = _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(sum0, hy), _mm_mul_pd(sum1, gy)));
      }
      _mm_storeu_ps(out + i, _mm_movelh_ps(values[0], values[1]));
      continue;
    }
    __m128 values[2];
    __m128d enough[2];
    // At least one of the sixteen neighbours is missing, so weights are summed too. With fractions
    // 0.25 and 0.5 and pixels 10, 20 above 30, 40, losing the upper left one gives a sum of 2.5 +
    // 16.25 = 18.75 and a weight of 0.125 + 0.5 = 0.625, hence 30.
    for (int half = 0; half < 2; ++half) {
      // Lanes 2 half and 2 half + 1 as doubles; the masks widened to 64 bits.
      const auto wide = [half](__m128 v) { return _mm_cvtps_pd(half == 0 ? v : _mm_movehl_ps(v, v)); };
      const auto mask = [half](__m128 m) {
        // Doubling each 32-bit mask lane gives a 64-bit one that select can use on doubles.
        return _mm_castps_pd(half == 0 ? _mm_unpacklo_ps(m, m) : _mm_unpackhi_ps(m, m));
      };
      const __m128d gx = wide(fx), gy = wide(fy);
      const __m128d hx = _mm_sub_pd(one, gx), hy = _mm_sub_pd(one, gy);
      const __m128d mA0 = mask(okA0), mA1 = mask(okA1), mB0 = mask(okB0), mB1 = mask(okB1);
      const __m128d sum0 = _mm_add_pd(_mm_add_pd(zero, select(mA0, _mm_mul_pd(hx, wide(a0)), negativeZero)),
                                      select(mA1, _mm_mul_pd(gx, wide(a1)), negativeZero));
      const __m128d sum1 = _mm_add_pd(_mm_add_pd(zero, select(mB0, _mm_mul_pd(hx, wide(b0)), negativeZero)),
                                      select(mB1, _mm_mul_pd(gx, wide(b1)), negativeZero));
      const __m128d weight0 =
          _mm_add_pd(_mm_add_pd(zero, select(mA0, hx, negativeZero)), select(mA1, gx, negativeZero));
      const __m128d weight1 =
          _mm_add_pd(_mm_add_pd(zero, select(mB0, hx, negativeZero)), select(mB1, gx, negativeZero));
      const __m128d weight = _mm_add_pd(_mm_mul_pd(weight0, hy), _mm_mul_pd(weight1, gy));
      const __m128d sum = _mm_add_pd(_mm_mul_pd(sum0, hy), _mm_mul_pd(sum1, gy));
      // With no valid neighbour this is 0 / 0. The NaN does not reach out, because enough is false
      // for that lane.
      values[half] = _mm_cvtpd_ps(_mm_div_pd(sum, weight));
      enough[half] = _mm_cmpgt_pd(weight, threshold);
    }
    const __m128 value = _mm_movelh_ps(values[0], values[1]);
    // Takes the low half of each 64-bit mask, which turns two double masks back into one mask of
    // four float lanes.
    const __m128 ok = _mm_shuffle_ps(_mm_castpd_ps(enough[0]), _mm_castpd_ps(enough[1]), _MM_SHUFFLE(2, 0, 2, 0));
    _mm_storeu_ps(out + i, _mm_or_ps(_mm_and_ps(ok, value), _mm_andnot_ps(ok, none)));
  }
  if (i < count)
    BilinearInsidePlain(data, w, xs + i, ys + i, count - i, out + i);
}

// Each row is summed across its six columns before the row weight is applied, whereas the bicubic
// kernel applies the row weight to each column. The two orders round differently, so they are not
// interchangeable. The 6 x 6 windows must lie inside the plane, as nothing is clipped here.
void Lanczos3InsideSse(const float *data, int w, const TPackedLanczos *packed, const float *xs, const float *ys,
                       std::size_t count, float *out) {
  // Four positions side by side, one in each lane: every lane makes the plain twin's
  // operations in its order, on its own window.
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128 two = _mm_set1_ps(-2.0f), hundred = _mm_set1_ps(100.0f), magic = _mm_set1_ps(12582912.0f);
  const __m128 threshold = _mm_set1_ps(0.3f), none = _mm_set1_ps(NoData);
  const std::ptrdiff_t stride = w;
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_loadu_ps(xs + i), y = _mm_loadu_ps(ys + i);
    const __m128i ix = _mm_cvttps_epi32(x), iy = _mm_cvttps_epi32(y);
    // The constant called two holds -2, the leftmost tap. For x = 10.25 this gives -225, and
    // adding 300 below selects packed[75], the weights that begin at offset -2.25. A fraction that
    // rounds up to 1 gives entry 0, an exact 0 entry 100.
    const __m128 tx = _mm_mul_ps(hundred, _mm_sub_ps(two, _mm_sub_ps(x, _mm_cvtepi32_ps(ix))));
    const __m128 ty = _mm_mul_ps(hundred, _mm_sub_ps(two, _mm_sub_ps(y, _mm_cvtepi32_ps(iy))));
    alignas(16) std::int32_t px[4], py[4], cx[4], cy[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(px), ix);
    _mm_store_si128(reinterpret_cast<__m128i *>(py), iy);
    _mm_store_si128(reinterpret_cast<__m128i *>(cx), _mm_cvttps_epi32(_mm_sub_ps(_mm_add_ps(tx, magic), magic)));
    _mm_store_si128(reinterpret_cast<__m128i *>(cy), _mm_cvttps_epi32(_mm_sub_ps(_mm_add_ps(ty, magic), magic)));
    const float *cwk[4], *rwk[4], *p[4];
    for (int k = 0; k < 4; ++k) {
      cwk[k] = packed[cx[k] + 300];
      rwk[k] = packed[cy[k] + 300];
      // The window starts two columns left of and two rows above the truncated position. The
      // arithmetic is signed and pointer-width.
      p[k] = data + (py[k] - 2) * stride + (px[k] - 2);
    }
    __m128 cw[6], rw[6];
    // Turns four weight rows into one register per column, so cw[c] holds the weight of column c
    // for each of the four positions. The loads at + 4 also pick up the two padding zeros, which
    // the transposition drops.
    Transpose4x6(_mm_load_ps(cwk[0]), _mm_load_ps(cwk[1]), _mm_load_ps(cwk[2]), _mm_load_ps(cwk[3]),
                 _mm_load_ps(cwk[0] + 4), _mm_load_ps(cwk[1] + 4), _mm_load_ps(cwk[2] + 4), _mm_load_ps(cwk[3] + 4),
                 cw);
    Transpose4x6(_mm_load_ps(rwk[0]), _mm_load_ps(rwk[1]), _mm_load_ps(rwk[2]), _mm_load_ps(rwk[3]),
                 _mm_load_ps(rwk[0] + 4), _mm_load_ps(rwk[1] + 4), _mm_load_ps(rwk[2] + 4), _mm_load_ps(rwk[3] + 4),
                 rw);
    __m128 sum = _mm_setzero_ps(), weight = _mm_setzero_ps();
    for (int r = 0; r < 6; ++r) {
      const std::ptrdiff_t o = r * stride;
      __m128 v[6];
      // The pixels have no padding after the sixth column, so the last two come through LoadTwo
      // instead of a full load.
      Transpose4x6(_mm_loadu_ps(p[0] + o), _mm_loadu_ps(p[1] + o), _mm_loadu_ps(p[2] + o), _mm_loadu_ps(p[3] + o),
                   LoadTwo(p[0] + o + 4), LoadTwo(p[1] + o + 4), LoadTwo(p[2] + o + 4), LoadTwo(p[3] + o + 4), v);
      __m128 rowSum = _mm_setzero_ps(), rowWeight = _mm_setzero_ps();
      for (int c = 0; c < 6; ++c) {
        const __m128 ok = _mm_cmpgt_ps(v[c], limit);
        rowSum = _mm_add_ps(rowSum, _mm_and_ps(ok, _mm_mul_ps(v[c], cw[c])));
        rowWeight = _mm_add_ps(rowWeight, _mm_and_ps(ok, cw[c]));
      }
      sum = _mm_add_ps(sum, _mm_mul_ps(rw[r], rowSum));
      weight = _mm_add_ps(weight, _mm_mul_ps(rw[r], rowWeight));
    }
    // The kernel has negative lobes, so with pixels missing the valid weights can cancel to zero
    // or below. Comparing the signed sum rejects those cases along with the merely small ones.
    const __m128 enough = _mm_cmpgt_ps(weight, threshold);
    _mm_storeu_ps(out + i, _mm_or_ps(_mm_and_ps(enough, _mm_div_ps(sum, weight)), _mm_andnot_ps(enough, none)));
  }
  if (i < count)
    Lanczos3InsidePlain(data, w, packed, xs + i, ys + i, count - i, out + i);
}

// The planes share the weights but not the masks: a pixel missing in one plane lowers only that
// plane's weight, so the three weights can differ at one position. Each plane goes through the
// same operations in the same order as in Window4Sse.
void Window4ColorSse(const float *const starts[3], int stride, int rows, const float *rowWeights,
                     const float *colWeights, float sums[3], float weights[3]) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  // Four loads of the weights the caller has just stored one by one: a single 16-byte load
  // of them would wait for the stores to reach the cache.
  const __m128 cw = _mm_movelh_ps(_mm_unpacklo_ps(_mm_load_ss(colWeights), _mm_load_ss(colWeights + 1)),
                                  _mm_unpacklo_ps(_mm_load_ss(colWeights + 2), _mm_load_ss(colWeights + 3)));
  __m128 sum[3] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  __m128 wsum[3] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  for (int r = 0; r < rows; ++r) {
    const __m128 rw = _mm_set1_ps(rowWeights[r]);
    for (int c = 0; c < 3; ++c) {
      const __m128 v = _mm_loadu_ps(starts[c] + static_cast<std::ptrdiff_t>(r) * stride);
      const __m128 ok = _mm_cmpgt_ps(v, limit);
      sum[c] = _mm_add_ps(sum[c], _mm_mul_ps(rw, _mm_and_ps(ok, _mm_mul_ps(v, cw))));
      wsum[c] = _mm_add_ps(wsum[c], _mm_mul_ps(rw, _mm_and_ps(ok, cw)));
    }
  }
  for (int c = 0; c < 3; ++c) {
    sums[c] = HorizontalSum(sum[c]);
    weights[c] = HorizontalSum(wsum[c]);
  }
}

// Turns the neighbourhood into residuals from base, measured in units of their rms. Only q[0] to
// q[15] are written, and n.Fx and n.Fy are not read here. The returned rms is what scales the
// network's correction back to pixel values.
float NeuralInputsSse(const NeuralNeighbourhood &n, float base, float centreWeight, std::int16_t *q) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128 vbase = _mm_set1_ps(base);
  __m128 residual[4];
  __m128 squares = _mm_setzero_ps();
  int valid = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128 v = _mm_loadu_ps(n.Pixels + 4 * k);
    const __m128 ok = _mm_cmpgt_ps(v, limit);
    // A missing pixel gets residual 0, as if it had the value of base, and it is left out of the
    // valid count.
    residual[k] = _mm_and_ps(ok, _mm_sub_ps(v, vbase));
    squares = _mm_add_ps(squares, _mm_mul_ps(residual[k], residual[k]));
    // Bits gives the number of set bits in a four-bit mask: 1011 is entry 11 and counts 3.
    static constexpr int Bits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    valid += Bits[_mm_movemask_ps(ok) & 15];
  }
  // A positive centreWeight keeps rms above zero in a flat area: with 16 equal pixels and a weight
  // of 1 it is sqrt(1 / 16) = 0.25. Counting at least 1 avoids a division by zero when no pixel is
  // valid.
  const float rms = std::sqrt((centreWeight + HorizontalSum(squares)) / static_cast<float>(valid > 0 ? valid : 1));
  // A residual of one rms becomes about 1638, so the bounds of 16384 below cut at ten times the
  // rms. They also keep the values well inside the 16-bit range, so the packing never saturates.
  const __m128 scale = _mm_set1_ps(1638.4f / rms);
  const __m128 lo = _mm_set1_ps(-16384.0f);
  const __m128 hi = _mm_set1_ps(16384.0f);
  __m128i words[4];
  for (int k = 0; k < 4; ++k) {
    // maxps with the value first sends NaN to the bound, as the plain twin does.
    const __m128 t = _mm_min_ps(_mm_max_ps(_mm_mul_ps(residual[k], scale), lo), hi);
    words[k] = _mm_cvtps_epi32(t);
  }
  // Packing keeps the order, so q[k] belongs to Pixels[k]. The stores are unaligned and ask
  // nothing of q's address.
  _mm_storeu_si128(reinterpret_cast<__m128i *>(q), _mm_packs_epi32(words[0], words[1]));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(q + 8), _mm_packs_epi32(words[2], words[3]));
  return rms;
}

std::int32_t NeuralOutputSse(const std::int16_t *q) {
  // Built on the first call. The language makes this initialisation safe between threads, and
  // afterwards the table is only read.
  static const PaddedWeights padded = MakePadded();
  // q holds 24 entries, 18..23 zero.
  const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
  const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 8));
  const __m128i q2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 16));
  // Only the first 11 entries are filled. The other five stay zero and meet zero padding in the
  // output weights.
  alignas(16) std::int16_t h[16] = {};
  for (int j = 0; j < NeuralHidden; ++j) {
    const __m128i *w = reinterpret_cast<const __m128i *>(padded.hidden[j]);
    // Multiplies eight pairs of 16-bit values and adds neighbouring products into four 32-bit
    // sums. Being integer work, the regrouping cannot alter the total.
    __m128i acc = _mm_madd_epi16(q0, _mm_load_si128(w));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(q1, _mm_load_si128(w + 1)));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(q2, _mm_load_si128(w + 2)));
    // The activation is applied one neuron at a time through the ordinary function, so the vector
    // code holds no second version of it.
    h[j] = NeuralActivation(HorizontalSumInt(acc));
  }
  const __m128i *o = reinterpret_cast<const __m128i *>(padded.output);
  __m128i out = _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(h)), _mm_load_si128(o));
  out = _mm_add_epi32(out,
                      _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(h + 8)), _mm_load_si128(o + 1)));
  return HorizontalSumInt(out);
}

// Tests both lower bounds against the same left value. A NaN coordinate fails the comparisons and
// so ends the run.
std::size_t WithinRunEndSse(const float *xs, const float *ys, std::size_t first, std::size_t count, float left,
                            float right, float bottom) {
  const __m128 l = _mm_set1_ps(left), r = _mm_set1_ps(right), b = _mm_set1_ps(bottom);
  std::size_t i = first;
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_loadu_ps(xs + i), y = _mm_loadu_ps(ys + i);
    const __m128 ok = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(x, l), _mm_cmpge_ps(y, l)),
                                 _mm_and_ps(_mm_cmplt_ps(x, r), _mm_cmplt_ps(y, b)));
    const int mask = _mm_movemask_ps(ok);
    // The lowest zero bit of the mask is the first position that fails. For 1011 that is bit 2,
    // giving i + 2, and the passing lane after it is ignored. A full mask must not get here, as
    // the count would then be 4.
    if (mask != 0xF)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(~mask)));
  }
  return WithinRunEndPlain(xs, ys, i, count, left, right, bottom);
}

} // namespace quenlith
