// Vector twin of the whole-pixel combination row: four pixels per step where both images
// have data, the same single float operation as the plain kernel; a step with a pixel
// without data, and the rest of the row, go to the plain kernel.
#include "core/NoData.h"
#include "stacking/CombineRowKernels.h"

#include <emmintrin.h>

namespace quenlith {

namespace {

// The mode is a template argument, so the choice falls at compile time and the row loop carries no
// branch on it. The operand order of the last two matters: on a tie, such as -0 against +0, the
// instruction returns its second operand, which is the first image's pixel.
template <int Mode> inline __m128 Combine(__m128 p, __m128 b) {
  if constexpr (Mode == CombineSubtract)
    return _mm_sub_ps(p, b);
  else if constexpr (Mode == CombineAdd)
    return _mm_add_ps(p, b);
  else if constexpr (Mode == CombineMinimum)
    return _mm_min_ps(b, p); // b < p ? b : p
  else
    return _mm_max_ps(b, p); // b > p ? b : p
}

template <int Mode>
void OverlapRow(int mode, const TCombineTerms &t, const float *a, const float *b, float *out, int count) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  int x = 0;
  // A count of 10 takes two vector steps and leaves two pixels for the plain kernel. Both inputs
  // are loaded before the store to the same positions, so out may be a.
  for (; x + 4 <= count; x += 4) {
    const __m128 p = _mm_loadu_ps(a + x), bv = _mm_loadu_ps(b + x);
    // The first image's test is p >= limit, the second's b > limit, as in the plain kernel.
    const __m128 both = _mm_and_ps(_mm_cmpge_ps(p, limit), _mm_cmpgt_ps(bv, limit));
    // One lane without data sends all four pixels to the plain kernel, which picks the case pixel
    // by pixel; the level terms in t are needed only there.
    if (_mm_movemask_ps(both) == 0xF)
      _mm_storeu_ps(out + x, Combine<Mode>(p, bv));
    else
      CombineOverlapRowPlain(mode, t, a + x, b + x, out + x, 4);
  }
  if (x < count)
    CombineOverlapRowPlain(mode, t, a + x, b + x, out + x, count - x);
}

} // namespace

// The switch turns the run-time mode into a template argument once per row. A value other than the
// three named ones runs the maximum variant, while mode itself still goes unchanged to the plain
// kernel.
void CombineOverlapRowSse(int mode, const TCombineTerms &t, const float *a, const float *b, float *out, int count) {
  switch (mode) {
  case CombineSubtract:
    OverlapRow<CombineSubtract>(mode, t, a, b, out, count);
    break;
  case CombineAdd:
    OverlapRow<CombineAdd>(mode, t, a, b, out, count);
    break;
  case CombineMinimum:
    OverlapRow<CombineMinimum>(mode, t, a, b, out, count);
    break;
  default:
    OverlapRow<CombineMaximum>(mode, t, a, b, out, count);
    break;
  }
}

// lo and hi are both input and output: they seed each lane and can only widen. With lo 10, hi 20
// and the values 3, no data, 15, 30 the result is lo 3, hi 30. Below four values the vector loops
// do nothing and the plain kernel does the work.
void ValidRangeSse(const float *v, std::size_t count, float &lo, float &hi) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128 noLow = _mm_set1_ps(lo), noHigh = _mm_set1_ps(hi);
  const auto fold = [&](__m128 &low, __m128 &high, const float *at) {
    const __m128 x = _mm_loadu_ps(at);
    const __m128 valid = _mm_cmpgt_ps(x, limit); // false for NaN
    // Lanes without data are replaced by the incoming lo, which cannot lower a minimum that
    // started from it; the next line does the same with hi.
    low = _mm_min_ps(low, _mm_or_ps(_mm_and_ps(valid, x), _mm_andnot_ps(valid, noLow)));
    high = _mm_max_ps(high, _mm_or_ps(_mm_and_ps(valid, x), _mm_andnot_ps(valid, noHigh)));
  };
  // Four chains at a time, so that each minimum and maximum need not wait for the last.
  __m128 low = noLow, high = noHigh, low1 = noLow, high1 = noHigh, low2 = noLow, high2 = noHigh, low3 = noLow,
         high3 = noHigh;
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    fold(low, high, v + i);
    fold(low1, high1, v + i + 4);
    fold(low2, high2, v + i + 8);
    fold(low3, high3, v + i + 12);
  }
  // The chains must be merged before the loop below, which carries on with the first pair alone.
  low = _mm_min_ps(_mm_min_ps(low, low1), _mm_min_ps(low2, low3));
  high = _mm_max_ps(_mm_max_ps(high, high1), _mm_max_ps(high2, high3));
  for (; i + 4 <= count; i += 4)
    fold(low, high, v + i);
  float lows[4], highs[4];
  _mm_storeu_ps(lows, low);
  _mm_storeu_ps(highs, high);
  for (int k = 0; k < 4; ++k) {
    lo = lows[k] < lo ? lows[k] : lo;
    hi = highs[k] > hi ? highs[k] : hi;
  }
  ValidRangePlain(v + i, count - i, lo, hi);
}

// Stops at the first step that holds an invalid pair, so the rest of the row is not read in that
// case.
bool OverlapPairsValidSse(const float *a, const float *b, int count) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    // Eight pairs are folded into four lanes: lane k stands for the pairs x + k and x + k + 4, and
    // one failing test clears it.
    const __m128 ok = _mm_and_ps(
        _mm_and_ps(_mm_cmpge_ps(_mm_loadu_ps(a + x), limit), _mm_cmpgt_ps(_mm_loadu_ps(b + x), limit)),
        _mm_and_ps(_mm_cmpge_ps(_mm_loadu_ps(a + x + 4), limit), _mm_cmpgt_ps(_mm_loadu_ps(b + x + 4), limit)));
    if (_mm_movemask_ps(ok) != 0xF)
      return false;
  }
  return OverlapPairsValidPlain(a + x, b + x, count - x);
}

// Unlike OverlapPairsValidSse this cannot stop at an invalid pair, since the ranges need the whole
// row; validity is collected beside them. ranges holds low and high of a, then low and high of b,
// and its incoming values are the seeds.
bool PairRangesValidSse(const float *a, const float *b, int count, float (&ranges)[4]) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128 noLowA = _mm_set1_ps(ranges[0]), noHighA = _mm_set1_ps(ranges[1]);
  const __m128 noLowB = _mm_set1_ps(ranges[2]), noHighB = _mm_set1_ps(ranges[3]);
  __m128 lowA[2] = {noLowA, noLowA}, highA[2] = {noHighA, noHighA};
  __m128 lowB[2] = {noLowB, noLowB}, highB[2] = {noHighB, noHighB};
  // All bits set is the neutral start for the AND, so a row shorter than eight pixels leaves the
  // verdict to the plain kernel.
  __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
  int x = 0;
  // Two chains of each extreme; one pass over both rows.
  for (; x + 8 <= count; x += 8)
    for (int k = 0; k < 2; ++k) {
      const __m128 p = _mm_loadu_ps(a + x + 4 * k), q = _mm_loadu_ps(b + x + 4 * k);
      const __m128 validA = _mm_cmpgt_ps(p, limit), validB = _mm_cmpgt_ps(q, limit); // false for NaN
      lowA[k] = _mm_min_ps(lowA[k], _mm_or_ps(_mm_and_ps(validA, p), _mm_andnot_ps(validA, noLowA)));
      highA[k] = _mm_max_ps(highA[k], _mm_or_ps(_mm_and_ps(validA, p), _mm_andnot_ps(validA, noHighA)));
      lowB[k] = _mm_min_ps(lowB[k], _mm_or_ps(_mm_and_ps(validB, q), _mm_andnot_ps(validB, noLowB)));
      highB[k] = _mm_max_ps(highB[k], _mm_or_ps(_mm_and_ps(validB, q), _mm_andnot_ps(validB, noHighB)));
      // The first image is tested again with >= here: a pixel exactly at the limit counts as valid
      // for the pair, yet stays out of the range, which takes only values above it.
      all = _mm_and_ps(all, _mm_and_ps(_mm_cmpge_ps(p, limit), validB));
    }
  float lows[2][4], highs[2][4];
  _mm_storeu_ps(lows[0], _mm_min_ps(lowA[0], lowA[1]));
  _mm_storeu_ps(highs[0], _mm_max_ps(highA[0], highA[1]));
  _mm_storeu_ps(lows[1], _mm_min_ps(lowB[0], lowB[1]));
  _mm_storeu_ps(highs[1], _mm_max_ps(highB[0], highB[1]));
  for (int k = 0; k < 4; ++k) {
    ranges[0] = lows[0][k] < ranges[0] ? lows[0][k] : ranges[0];
    ranges[1] = highs[0][k] > ranges[1] ? highs[0][k] : ranges[1];
    ranges[2] = lows[1][k] < ranges[2] ? lows[1][k] : ranges[2];
    ranges[3] = highs[1][k] > ranges[3] ? highs[1][k] : ranges[3];
  }
  // Called before the return expression, because && would skip the call after an invalid pair and
  // the last pixels would be missing from ranges.
  const bool rest = PairRangesValidPlain(a + x, b + x, count - x, ranges);
  return _mm_movemask_ps(all) == 0xF && rest;
}

} // namespace quenlith
