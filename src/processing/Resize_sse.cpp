/*
 * Computes weighted means for resampling passes two doubles at a time, leaving to the plain twins
 * the edges, short tails and column or box blocks holding invalid values. MakeFullRowTaps must run
 * before the row kernel, which takes its totals, packed weights and periodic run from the result.
 * The row kernel sends the periodic run through the phase loops and the positions on both sides
 * through the groups of four. The column kernels check validity per block of four columns and
 * write complete blocks with streaming stores, closed by a fence. Sums keep the tap order
 * throughout, because another order could round differently.
 */
#include "core/NoData.h"
#include "processing/ResizeKernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quenlith {

namespace {

// Bounds the search for a period. Taps that repeat only after more positions, such as 10 for an
// enlargement by ten, get Period 0 and go through the groups of four.
constexpr int MaxPeriod = 8;

// Position i reads the taps of position i - period moved one value on.
bool Repeats(const std::vector<TTapRef> &taps, std::size_t i, std::size_t period) {
  // The weights are compared as bytes because the phase loops use the weights of the first block
  // for every block. The step of exactly one value also rules out multiples of a period: if First
  // goes 0 0 1 1 2 2, period 2 matches, while period 4 would see a step of two. Empty taps never
  // match.
  const TTapRef &a = taps[i], &b = taps[i - period];
  return a.Count == b.Count && a.Count > 0 && a.First == b.First + 1 &&
         std::memcmp(a.Weights, b.Weights, sizeof(float) * static_cast<std::size_t>(a.Count)) == 0;
}

// The longest run of repeating taps over the periods 1..MaxPeriod, in whole periods.
void FindPeriodicRun(TFullRowTaps &out) {
  const std::size_t n = out.Taps.size();
  std::size_t bestLength = 0;
  // Of equally long runs the one with the smallest period stays, since a later one must be
  // strictly longer.
  for (std::size_t period = 1; period <= MaxPeriod && period < n; ++period) {
    std::size_t start = 0;
    // The extra turn with i == n closes a run that reaches the last position. Repeats is not
    // called there, as it would read past the taps.
    for (std::size_t i = period; i <= n; ++i) {
      if (i < n && Repeats(out.Taps, i, period))
        continue;
      // [start, i) repeats: every position from start + period on matches its predecessor.
      const std::size_t blocks = (i - start) / period;
      // A single block is no repetition, so two are the minimum. With start 3, i 24 and period 2,
      // blocks is 10 and the run covers positions 3 to 22; the odd position 23 stays outside.
      if (blocks >= 2 && blocks * period > bestLength) {
        bestLength = blocks * period;
        out.Period = static_cast<int>(period);
        out.PeriodicBegin = static_cast<int>(start);
        out.PeriodicBlocks = static_cast<int>(blocks);
      }
      start = i;
    }
  }
}

} // namespace

// Takes over the list of taps but not the weight arrays they point to. The plain kernel and the
// phase loops still read through those pointers, so the arrays must live as long as out is used.
// All fields of out are set anew, so an object can be reused for another pass.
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
  // The n % 4 positions at the end belong to no group, and GroupsSse gives them to the plain
  // kernel.
  out.Group4.assign(n / 4, -1);
  out.Packed.clear();
  for (std::size_t g = 0; g < n / 4; ++g) {
    const TTapRef *t = &out.Taps[4 * g];
    const int count = t[0].Count;
    // The entry stays -1 here, since the four sums share one loop over the taps and need one
    // count.
    if (t[1].Count != count || t[2].Count != count || t[3].Count != count)
      continue;
    out.Group4[g] = static_cast<std::ptrdiff_t>(out.Packed.size());
    // Tap by tap, four lanes each: with two taps the order is w0[0] w1[0] w2[0] w3[0] w0[1] w1[1]
    // w2[1] w3[1]. GroupsSse walks this with a step of four.
    for (int k = 0; k < count; ++k)
      for (int lane = 0; lane < 4; ++lane)
        out.Packed.push_back(static_cast<double>(t[lane].Weights[k]));
  }
  out.Period = out.PeriodicBegin = out.PeriodicBlocks = 0;
  FindPeriodicRun(out);
}

// A NaN fails the greater-than comparison and so counts as invalid. The result is gathered over
// all blocks of four and tested once after them. For n below 4 the mask is still all ones and the
// tail loop decides alone; n = 0 gives true.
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

namespace {

// Four neighbouring values of one phase, at positions at, at + period, ..., as doubles in
// two pairs: sum_k w_k v[first + k], v read four values at a time.
inline void PhaseSums(const float *v, const float *w, int count, __m128d &s01, __m128d &s23) {
  s01 = _mm_setzero_pd();
  s23 = _mm_setzero_pd();
  for (int k = 0; k < count; ++k) {
    const __m128 x = _mm_loadu_ps(v + k);
    const __m128d wk = _mm_set1_pd(static_cast<double>(w[k]));
    s01 = _mm_add_pd(s01, _mm_mul_pd(wk, _mm_cvtps_pd(x)));
    s23 = _mm_add_pd(s23, _mm_mul_pd(wk, _mm_cvtps_pd(_mm_movehl_ps(x, x))));
  }
}

// The division is done in double and rounded to float once at the end; dividing in float could
// change the last bit.
inline __m128 Means(__m128d s01, __m128d s23, __m128d total) {
  return _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(s01, total)), _mm_cvtpd_ps(_mm_div_pd(s23, total)));
}

// Four neighbouring positions at a time where their tap counts agree.
void GroupsSse(const float *line, const TFullRowTaps &taps, int begin, int end, float limit, float *out) {
  // Group4 is indexed by i / 4, so groups begin only at multiples of four. For begin 6 and end 17
  // the plain kernel does 6 and 7, the groups do 8 to 15, and the plain kernel does 16.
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
      // _mm_set_pd takes the high lane first, so v0 lands in the low lane, beside its weight in
      // w[0].
      const __m128d a = _mm_set_pd(static_cast<double>(v1[k]), static_cast<double>(v0[k]));
      const __m128d b = _mm_set_pd(static_cast<double>(v3[k]), static_cast<double>(v2[k]));
      sum01 = _mm_add_pd(sum01, _mm_mul_pd(_mm_loadu_pd(w), a));
      sum23 = _mm_add_pd(sum23, _mm_mul_pd(_mm_loadu_pd(w + 2), b));
    }
    const __m128d total01 = _mm_loadu_pd(taps.Totals.data() + i), total23 = _mm_loadu_pd(taps.Totals.data() + i + 2);
    const __m128 mean =
        _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(sum01, total01)), _mm_cvtpd_ps(_mm_div_pd(sum23, total23)));
    // The shift binds tighter than the bitwise or: bits 0 and 1 come from the first pair and bits
    // 2 and 3 from the second, so bit number and lane agree.
    const int enough = _mm_movemask_pd(_mm_cmpgt_pd(total01, bound)) | _mm_movemask_pd(_mm_cmpgt_pd(total23, bound))
                                                                           << 2;
    if (enough == 0xF) {
      _mm_storeu_ps(out + i, mean);
      continue;
    }
    alignas(16) float m[4];
    _mm_store_ps(m, mean);
    // The mean of a lane whose weight sum does not exceed limit is dropped, whatever its division
    // gave.
    for (int lane = 0; lane < 4; ++lane)
      out[i + lane] = (enough & (1 << lane)) ? m[lane] : NoData;
  }
  KernelRowFullPlain(line, taps, i, end, limit, out);
}

// A doubling whose second phase reads the taps of the first one value on (Count each):
// the Count + 1 values of four blocks are loaded and widened once for both phases.
template <int Count> int DoublingBlocksSse(const float *line, const TFullRowTaps &taps, float limit, float *out) {
  const std::size_t first = static_cast<std::size_t>(taps.PeriodicBegin);
  const TTapRef &t0 = taps.Taps[first], &t1 = taps.Taps[first + 1];
  __m128d w0[Count], w1[Count];
  for (int k = 0; k < Count; ++k) {
    w0[k] = _mm_set1_pd(static_cast<double>(t0.Weights[k]));
    w1[k] = _mm_set1_pd(static_cast<double>(t1.Weights[k]));
  }
  const double ta = taps.Totals[first], tb = taps.Totals[first + 1];
  const __m128d totalA = _mm_set1_pd(ta), totalB = _mm_set1_pd(tb);
  const bool enoughA = ta > limit, enoughB = tb > limit;
  const __m128 nodata = _mm_set1_ps(NoData);
  float *o = out + first;
  int m = 0;
  for (; m + 4 <= taps.PeriodicBlocks; m += 4, o += 8) {
    const float *v = line + t0.First + m;
    __m128d a01 = _mm_setzero_pd(), a23 = _mm_setzero_pd(), b01 = _mm_setzero_pd(), b23 = _mm_setzero_pd();
#pragma GCC unroll 8
    // Load k is tap k of the first phase and tap k - 1 of the second. The first load therefore
    // serves only the first phase and the last only the second, and both sums still grow in tap
    // order.
    for (int k = 0; k <= Count; ++k) {
      const __m128 x = _mm_loadu_ps(v + k);
      const __m128d lo = _mm_cvtps_pd(x), hi = _mm_cvtps_pd(_mm_movehl_ps(x, x));
      if (k < Count) {
        a01 = _mm_add_pd(a01, _mm_mul_pd(w0[k], lo));
        a23 = _mm_add_pd(a23, _mm_mul_pd(w0[k], hi));
      }
      if (k > 0) {
        b01 = _mm_add_pd(b01, _mm_mul_pd(w1[k - 1], lo));
        b23 = _mm_add_pd(b23, _mm_mul_pd(w1[k - 1], hi));
      }
    }
    const __m128 a = enoughA ? Means(a01, a23, totalA) : nodata;
    const __m128 b = enoughB ? Means(b01, b23, totalB) : nodata;
    // Each vector holds one phase over four blocks, while the output alternates phases: a0 b0 a1
    // b1, then a2 b2 a3 b3.
    _mm_storeu_ps(o, _mm_unpacklo_ps(a, b));
    _mm_storeu_ps(o + 4, _mm_unpackhi_ps(a, b));
  }
  return m;
}

// The periodic run, four blocks at a time; returns the first block it did not do.
int PeriodicBlocksSse(const float *line, const TFullRowTaps &taps, float limit, float *out) {
  const int period = taps.Period, first = taps.PeriodicBegin;
  if (period == 2) {
    const TTapRef &t0 = taps.Taps[static_cast<std::size_t>(first)];
    const TTapRef &t1 = taps.Taps[static_cast<std::size_t>(first) + 1];
    if (t1.First == t0.First + 1 && t1.Count == t0.Count) {
      switch (t0.Count) {
      case 2:
        return DoublingBlocksSse<2>(line, taps, limit, out);
      case 4:
        return DoublingBlocksSse<4>(line, taps, limit, out);
      case 6:
        return DoublingBlocksSse<6>(line, taps, limit, out);
      default:
        break;
      }
    }
  }
  float *o = out + first;
  int m = 0;
  for (; m + 4 <= taps.PeriodicBlocks; m += 4, o += 4 * period) {
    // Doublings that the templates do not cover, through another tap count or another offset
    // between the phases, still get the interleaved store but load each phase separately.
    if (period == 2) {
      const TTapRef &t0 = taps.Taps[static_cast<std::size_t>(first)],
                    &t1 = taps.Taps[static_cast<std::size_t>(first) + 1];
      __m128d a01, a23, b01, b23;
      PhaseSums(line + t0.First + m, t0.Weights, t0.Count, a01, a23);
      PhaseSums(line + t1.First + m, t1.Weights, t1.Count, b01, b23);
      const double ta = taps.Totals[static_cast<std::size_t>(first)],
                   tb = taps.Totals[static_cast<std::size_t>(first) + 1];
      const __m128 nodata = _mm_set1_ps(NoData);
      const __m128 a = ta > limit ? Means(a01, a23, _mm_set1_pd(ta)) : nodata;
      const __m128 b = tb > limit ? Means(b01, b23, _mm_set1_pd(tb)) : nodata;
      _mm_storeu_ps(o, _mm_unpacklo_ps(a, b));
      _mm_storeu_ps(o + 4, _mm_unpackhi_ps(a, b));
      continue;
    }
    for (int q = 0; q < period; ++q) {
      const std::size_t at = static_cast<std::size_t>(first + q);
      const TTapRef &t = taps.Taps[at];
      __m128d s01, s23;
      PhaseSums(line + t.First + m, t.Weights, t.Count, s01, s23);
      const double total = taps.Totals[at];
      alignas(16) float means[4];
      _mm_store_ps(means, total > limit ? Means(s01, s23, _mm_set1_pd(total)) : _mm_set1_ps(NoData));
      // Lane b belongs to block b, so one phase is scattered with a step of period: for period 3
      // and q = 1 the four means go to o[1], o[4], o[7] and o[10].
      for (int b = 0; b < 4; ++b)
        o[b * period + q] = means[b];
    }
  }
  return m;
}

} // namespace

void KernelRowFullSse(const float *line, const TFullRowTaps &taps, int begin, int end, float limit, float *out) {
  // A range that cuts the run takes the groups for everything, because the phase loops cannot
  // begin or stop inside it.
  if (taps.Period > 0 && begin <= taps.PeriodicBegin && end >= taps.PeriodicBegin + taps.Period * taps.PeriodicBlocks) {
    // The periodic run in between; the positions before and after it as below.
    const int done = taps.PeriodicBegin + taps.Period * PeriodicBlocksSse(line, taps, limit, out);
    GroupsSse(line, taps, begin, taps.PeriodicBegin, limit, out);
    GroupsSse(line, taps, done, end, limit, out);
    return;
  }
  GroupsSse(line, taps, begin, end, limit, out);
}

// total covers all weights, so it and the single test against limit hold only for columns where
// every row is valid. Blocks with an invalid value are computed again by the plain kernel.
void KernelColumnsSse(const float *const *rows, const float *weights, int count, double total, float limit, int begin,
                      int end, float *out) {
  const __m128 noDataLimit = _mm_set1_ps(NoDataLimit);
  const __m128d totals = _mm_set1_pd(total);
  const bool enough = total > limit;
  // Output rows go straight to memory (they are not read again here), from the first
  // 16-byte boundary on.
  int x = begin;
  while (x < end && (reinterpret_cast<std::uintptr_t>(out + x) & 15) != 0)
    ++x;
  KernelColumnsPlain(rows, weights, count, total, limit, begin, x, out);
  for (; x + 4 <= end; x += 4) {
    __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
    __m128 valid = _mm_castsi128_ps(_mm_set1_epi32(-1));
    for (int k = 0; k < count; ++k) {
      const __m128 v = _mm_loadu_ps(rows[k] + x);
      valid = _mm_and_ps(valid, _mm_cmpgt_ps(v, noDataLimit));
      const __m128d w = _mm_set1_pd(static_cast<double>(weights[k]));
      s01 = _mm_add_pd(s01, _mm_mul_pd(w, _mm_cvtps_pd(v)));
      s23 = _mm_add_pd(s23, _mm_mul_pd(w, _mm_cvtps_pd(_mm_movehl_ps(v, v))));
    }
    if (_mm_movemask_ps(valid) != 0xF) {
      // Some values take no part: their columns' own weight sums, value by value.
      KernelColumnsPlain(rows, weights, count, total, limit, x, x + 4, out);
      continue;
    }
    // The streaming store faults on an address that is not a multiple of 16 bytes; the plain
    // lead-in above brings x to such a place, and steps of four floats keep it there.
    _mm_stream_ps(out + x, enough ? Means(s01, s23, totals) : _mm_set1_ps(NoData));
  }
  // Streaming stores are weakly ordered. The fence makes them visible before any later store, for
  // instance one that tells another thread the row is ready.
  _mm_sfence();
  KernelColumnsPlain(rows, weights, count, total, limit, x, end, out);
}

namespace {

// The pair of neighbouring windows of a doubling, b Shift rows (0 or 1) below a, Count taps
// each: Count + Shift rows, each loaded and widened once, in straight code.
template <int Count, int Shift>
void ShiftedPairSse(const float *const *rows, const TTapRef &a, double totalA, const TTapRef &b, double totalB,
                    float limit, int &x, int end, float *outA, float *outB) {
  const __m128 noDataLimit = _mm_set1_ps(NoDataLimit);
  const __m128d totalsA = _mm_set1_pd(totalA), totalsB = _mm_set1_pd(totalB);
  const bool enoughA = totalA > limit, enoughB = totalB > limit;
  // Only outA was aligned by the caller; outB has the same alignment only if the rows lie a
  // multiple of 16 bytes apart. One test is enough, since x moves by 16 bytes per step.
  const bool streamB = (reinterpret_cast<std::uintptr_t>(outB + x) & 15) == 0;
  __m128d wa[Count], wb[Count];
  for (int k = 0; k < Count; ++k) {
    wa[k] = _mm_set1_pd(static_cast<double>(a.Weights[k]));
    wb[k] = _mm_set1_pd(static_cast<double>(b.Weights[k]));
  }
  const float *r[Count + Shift];
  for (int k = 0; k < Count + Shift; ++k)
    r[k] = rows[a.First + k];
  for (; x + 4 <= end; x += 4) {
    __m128d a01 = _mm_setzero_pd(), a23 = _mm_setzero_pd(), b01 = _mm_setzero_pd(), b23 = _mm_setzero_pd();
    __m128 validA = _mm_castsi128_ps(_mm_set1_epi32(-1)), validB = validA;
#pragma GCC unroll 8
    for (int k = 0; k < Count + Shift; ++k) {
      const __m128 v = _mm_loadu_ps(r[k] + x);
      const __m128 ok = _mm_cmpgt_ps(v, noDataLimit);
      const __m128d lo = _mm_cvtps_pd(v), hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
      // For Count 4 and Shift 1, row 0 counts only for a, rows 1 to 3 for both and row 4 only for
      // b. Validity is kept apart likewise, so an invalid value in row 0 sends only outA to the
      // plain kernel.
      if (k < Count) {
        a01 = _mm_add_pd(a01, _mm_mul_pd(wa[k], lo));
        a23 = _mm_add_pd(a23, _mm_mul_pd(wa[k], hi));
        validA = _mm_and_ps(validA, ok);
      }
      if (k >= Shift) {
        b01 = _mm_add_pd(b01, _mm_mul_pd(wb[k - Shift], lo));
        b23 = _mm_add_pd(b23, _mm_mul_pd(wb[k - Shift], hi));
        validB = _mm_and_ps(validB, ok);
      }
    }
    if (_mm_movemask_ps(validA) != 0xF)
      KernelColumnsPlain(rows + a.First, a.Weights, Count, totalA, limit, x, x + 4, outA);
    else
      _mm_stream_ps(outA + x, enoughA ? Means(a01, a23, totalsA) : _mm_set1_ps(NoData));
    const __m128 meansB = enoughB ? Means(b01, b23, totalsB) : _mm_set1_ps(NoData);
    if (_mm_movemask_ps(validB) != 0xF)
      KernelColumnsPlain(rows + b.First, b.Weights, Count, totalB, limit, x, x + 4, outB);
    else if (streamB)
      _mm_stream_ps(outB + x, meansB);
    else
      _mm_storeu_ps(outB + x, meansB);
  }
}

} // namespace

void KernelColumnPairSse(const float *const *rows, const TTapRef &a, double totalA, const TTapRef &b, double totalB,
                         float limit, int begin, int end, float *outA, float *outB) {
  const int shift = b.First - a.First;
  // The straight code exists for 4 and 6 taps and for windows at most one row apart, with b not
  // above a. Other pairs are done as two separate rows with the same results. For windows at rows
  // 10 and 11 with 4 taps, the pair loads 5 rows per block instead of 8.
  if ((shift != 0 && shift != 1) || a.Count != b.Count || (a.Count != 4 && a.Count != 6)) {
    KernelColumnsSse(rows + a.First, a.Weights, a.Count, totalA, limit, begin, end, outA);
    KernelColumnsSse(rows + b.First, b.Weights, b.Count, totalB, limit, begin, end, outB);
    return;
  }
  int x = begin;
  while (x < end && (reinterpret_cast<std::uintptr_t>(outA + x) & 15) != 0)
    ++x;
  KernelColumnPairPlain(rows, a, totalA, b, totalB, limit, begin, x, outA, outB);
  if (a.Count == 4)
    (shift ? ShiftedPairSse<4, 1> : ShiftedPairSse<4, 0>)(rows, a, totalA, b, totalB, limit, x, end, outA, outB);
  else
    (shift ? ShiftedPairSse<6, 1> : ShiftedPairSse<6, 0>)(rows, a, totalA, b, totalB, limit, x, end, outA, outB);
  _mm_sfence();
  // x was moved on by ShiftedPairSse through its reference, so this covers the at most three
  // columns left over.
  KernelColumnPairPlain(rows, a, totalA, b, totalB, limit, x, end, outA, outB);
}

void BoxRowSse(const float *line, int n, int begin, int end, float *out) {
  if (n != 2 && n != 4) {
    BoxRowPlain(line, n, begin, end, out);
    return;
  }
  // Two outputs at a time as a pair of doubles; the count of a full block is a power of two,
  // so the division is the exact product with its inverse.
  const __m128 noDataLimit = _mm_set1_ps(NoDataLimit);
  const __m128d inverse = _mm_set1_pd(1.0 / n);
  int i = begin;
  for (; i + 2 <= end; i += 2) {
    // The product is formed in size_t, as i * n could exceed int on a long row.
    const float *v = line + static_cast<std::size_t>(i) * static_cast<std::size_t>(n);
    __m128d sum = _mm_setzero_pd();
    int valid;
    if (n == 4) {
      const __m128 a = _mm_loadu_ps(v), b = _mm_loadu_ps(v + 4);
      // Lane k joins value k of both blocks. One invalid value among the eight therefore sends
      // both outputs to the plain kernel, which divides by the count of valid values.
      valid = _mm_movemask_ps(_mm_and_ps(_mm_cmpgt_ps(a, noDataLimit), _mm_cmpgt_ps(b, noDataLimit)));
      const __m128 lo = _mm_unpacklo_ps(a, b), hi = _mm_unpackhi_ps(a, b); // a0 b0 a1 b1, a2 b2 a3 b3
      // After the interleaving each pair holds the same position of both blocks, so the sums grow
      // as a0 + a1 + a2 + a3 and b0 + b1 + b2 + b3, in the plain kernel's order.
      sum = _mm_add_pd(sum, _mm_cvtps_pd(lo));
      sum = _mm_add_pd(sum, _mm_cvtps_pd(_mm_movehl_ps(lo, lo)));
      sum = _mm_add_pd(sum, _mm_cvtps_pd(hi));
      sum = _mm_add_pd(sum, _mm_cvtps_pd(_mm_movehl_ps(hi, hi)));
    } else {
      const __m128 a = _mm_loadu_ps(v);
      valid = _mm_movemask_ps(_mm_cmpgt_ps(a, noDataLimit));
      const __m128 pairs = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 2, 0)); // a0 a2 a1 a3
      sum = _mm_add_pd(sum, _mm_cvtps_pd(pairs));
      sum = _mm_add_pd(sum, _mm_cvtps_pd(_mm_movehl_ps(pairs, pairs)));
    }
    if (valid != 0xF) {
      BoxRowPlain(line, n, i, i + 2, out);
      continue;
    }
    // Stores just the two low floats, so out[i + 2] is not touched even at the end of the range.
    _mm_storel_pi(reinterpret_cast<__m64 *>(out + i), _mm_cvtpd_ps(_mm_mul_pd(sum, inverse)));
  }
  BoxRowPlain(line, n, i, end, out);
}

} // namespace quenlith
