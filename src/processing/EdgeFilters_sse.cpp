// The SSE twins of the edge-map and small-filter row kernels; the tails go to the plain code.
#include "processing/EdgeFilterKernels.h"

#include <emmintrin.h>

namespace quenlith {

namespace {

// NoDataLimit is repeated in four lanes so that one compare tests four pixels.
inline __m128 Limit() {
  return _mm_set1_ps(NoDataLimit);
}

// A lane becomes all ones where v lies strictly above the limit and all zeros otherwise; a value
// equal to the limit or a NaN counts as no data. The full-width mask is what lets the callers
// choose values with plain bit operations.
inline __m128 ValidMask(__m128 v) {
  return _mm_cmpgt_ps(v, Limit());
}

// Where take: value; elsewhere 0 for a valid old value, the old value itself otherwise.
inline __m128 SelectOrClear(__m128 take, __m128 value, __m128 old) {
  // Clearing the bits of valid old values turns them into 0, while a no-data value passes through
  // bit for bit. This keeps the no-data pixels of the result even where the source neighbourhood
  // is valid in part.
  const __m128 kept = _mm_andnot_ps(ValidMask(old), old);
  return _mm_or_ps(_mm_and_ps(take, value), _mm_andnot_ps(take, kept));
}

// A bitwise choice per lane, so take must be a full compare mask. Both inputs are computed
// beforehand, and what an unchosen lane holds, even an infinity from a division by zero, does not
// reach the result.
inline __m128 Select(__m128 take, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(take, a), _mm_andnot_ps(take, b));
}

} // namespace

// Handles columns [x0, x1) of the middle row r1 and reads one column to either side, so x0 must be
// at least 1 and r0, r1 and r2 must be readable at index x1. out must already hold its old values,
// because they decide which failed pixels become 0.
void SobelRowSse(const float *r0, const float *r1, const float *r2, float *out, int x0, int x1) {
  const __m128 two = _mm_set1_ps(2.0f);
  int x = x0;
  for (; x + 4 <= x1; x += 4) {
    const __m128 a0 = _mm_loadu_ps(r0 + x - 1), b0 = _mm_loadu_ps(r0 + x), c0 = _mm_loadu_ps(r0 + x + 1);
    const __m128 a1 = _mm_loadu_ps(r1 + x - 1), b1 = _mm_loadu_ps(r1 + x), c1 = _mm_loadu_ps(r1 + x + 1);
    const __m128 a2 = _mm_loadu_ps(r2 + x - 1), b2 = _mm_loadu_ps(r2 + x), c2 = _mm_loadu_ps(r2 + x + 1);
    // The nine masks are ANDed, so a single no-data neighbour turns the lane off.
    __m128 valid = _mm_and_ps(_mm_and_ps(ValidMask(a0), ValidMask(b0)), ValidMask(c0));
    valid = _mm_and_ps(valid, _mm_and_ps(_mm_and_ps(ValidMask(a1), ValidMask(b1)), ValidMask(c1)));
    valid = _mm_and_ps(valid, _mm_and_ps(_mm_and_ps(ValidMask(a2), ValidMask(b2)), ValidMask(c2)));
    // Left and right columns are summed with weights 1, 2, 1. With 0 in the left column and 10 in
    // the right, sl is 0 and sr is 40, so gx is -40, gy is 0 when the rows are equal, and the
    // magnitude is 40. The sign of gx vanishes in the square.
    const __m128 sl = _mm_add_ps(_mm_add_ps(a0, a2), _mm_mul_ps(two, a1));
    const __m128 sr = _mm_add_ps(_mm_add_ps(c0, c2), _mm_mul_ps(two, c1));
    const __m128 dl = _mm_sub_ps(a0, a2), dc = _mm_sub_ps(b0, b2), dr = _mm_sub_ps(c0, c2);
    const __m128 gx = _mm_sub_ps(sl, sr);
    const __m128 gy = _mm_add_ps(_mm_add_ps(dl, dr), _mm_mul_ps(two, dc));
    const __m128 mag = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(gx, gx), _mm_mul_ps(gy, gy)));
    _mm_storeu_ps(out + x, SelectOrClear(valid, mag, _mm_loadu_ps(out + x)));
  }
  // x now stands at the first column not yet done, so the plain kernel takes the last 0 to 3
  // pixels, or the whole range if it is shorter than four.
  SobelRowPlain(r0, r1, r2, out, x, x1);
}

// n counts the 2 x 2 blocks, not the pixels of the row: the last block reads column n, so n can be
// at most the width minus 1.
void CrossRowSse(const float *r0, const float *r1, float *out, int n) {
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 a = _mm_loadu_ps(r0 + x), b = _mm_loadu_ps(r0 + x + 1);
    const __m128 c = _mm_loadu_ps(r1 + x), d = _mm_loadu_ps(r1 + x + 1);
    const __m128 valid = _mm_and_ps(_mm_and_ps(ValidMask(a), ValidMask(b)), _mm_and_ps(ValidMask(c), ValidMask(d)));
    // The two diagonals of the block are differenced. For a = 5, b = 1, c = 5, d = 2 this gives p
    // = 3 and q = -4, hence a magnitude of 5.
    const __m128 p = _mm_sub_ps(a, d), q = _mm_sub_ps(b, c);
    const __m128 mag = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(p, p), _mm_mul_ps(q, q)));
    _mm_storeu_ps(out + x, SelectOrClear(valid, mag, _mm_loadu_ps(out + x)));
  }
  // The plain kernel reads x and x + 1 of columns [x, n).
  CrossRowPlain(r0 + x, r1 + x, out + x, n - x);
}

namespace {

// Adds the valid lanes of v to sum and counts them (a mask lane is -1 as an integer).
inline void TapSse(const float *p, __m128 &sum, __m128i &count) {
  const __m128 v = _mm_loadu_ps(p);
  const __m128 m = ValidMask(v);
  // The mask zeroes no-data lanes before the addition; otherwise their large negative values would
  // swamp the sum.
  sum = _mm_add_ps(sum, _mm_and_ps(m, v));
  // Subtracting -1 raises the count by one in a valid lane, and subtracting 0 leaves it alone.
  count = _mm_sub_epi32(count, _mm_castps_si128(m));
}

} // namespace

// rows[2] is the row being filtered, with two rows above and two below. Taps reach two columns to
// either side, so x0 must be at least 2 and x1 at most the width minus 2. out must not overlap the
// input rows, since later taps would then read filtered values.
void CFilterRowSse(const float *const rows[5], float *out, int x0, int x1, const TCFilterWeights &c) {
  const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3], *r4 = rows[4];
  const __m128 w0 = _mm_set1_ps(c.C0), w1 = _mm_set1_ps(c.C1), w2 = _mm_set1_ps(c.C2), w3 = _mm_set1_ps(c.C3);
  const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
  int x = x0;
  for (; x + 4 <= x1; x += 4) {
    const __m128 v = _mm_loadu_ps(r2 + x);
    // Sums and counts are kept per ring, so each ring weight is multiplied in once at the end
    // instead of at every tap.
    __m128 s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    __m128i n0 = _mm_setzero_si128(), n1 = n0, n2 = n0, n3 = n0;
    TapSse(r2 + x - 1, s0, n0), TapSse(r2 + x + 1, s0, n0), TapSse(r1 + x, s0, n0), TapSse(r3 + x, s0, n0);
    TapSse(r1 + x - 1, s1, n1), TapSse(r1 + x + 1, s1, n1), TapSse(r3 + x - 1, s1, n1), TapSse(r3 + x + 1, s1, n1);
    TapSse(r2 + x - 2, s2, n2), TapSse(r2 + x + 2, s2, n2), TapSse(r0 + x, s2, n2), TapSse(r4 + x, s2, n2);
    TapSse(r0 + x - 1, s3, n3), TapSse(r0 + x + 1, s3, n3), TapSse(r4 + x - 1, s3, n3), TapSse(r4 + x + 1, s3, n3);
    TapSse(r1 + x - 2, s3, n3), TapSse(r1 + x + 2, s3, n3), TapSse(r3 + x - 2, s3, n3), TapSse(r3 + x + 2, s3, n3);
    __m128 swv = _mm_add_ps(v, _mm_mul_ps(w0, s0));
    swv = _mm_add_ps(swv, _mm_mul_ps(w1, s1));
    swv = _mm_add_ps(swv, _mm_mul_ps(w2, s2));
    swv = _mm_add_ps(swv, _mm_mul_ps(w3, s3));
    // The divisor holds the weights of the valid taps alone. With C0 = 0.5, the other weights 0
    // and three valid direct neighbours it is 1 + 0.5 * 3 = 2.5.
    __m128 sw = _mm_add_ps(one, _mm_mul_ps(w0, _mm_cvtepi32_ps(n0)));
    sw = _mm_add_ps(sw, _mm_mul_ps(w1, _mm_cvtepi32_ps(n1)));
    sw = _mm_add_ps(sw, _mm_mul_ps(w2, _mm_cvtepi32_ps(n2)));
    sw = _mm_add_ps(sw, _mm_mul_ps(w3, _mm_cvtepi32_ps(n3)));
    // Negative ring weights can bring the divisor to 0 or below; such lanes, like no-data centres,
    // keep the source value v.
    const __m128 take = _mm_and_ps(ValidMask(v), _mm_cmpgt_ps(sw, zero));
    _mm_storeu_ps(out + x, Select(take, _mm_div_ps(swv, sw), v));
  }
  CFilterRowPlain(rows, out, x, x1, c);
}

// The variant without masks: all 21 taps of every pixel in the range must be valid, because a
// no-data value would go straight into the sum.
void CFilterFullRowSse(const float *const rows[5], float *out, int x0, int x1, const TCFilterWeights &c) {
  const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3], *r4 = rows[4];
  const float weight = CFilterFullWeight(c);
  // The negated test also catches a NaN weight. On this exit out is not written at all, whereas
  // CFilterRowSse would copy the centre value.
  if (!(weight > 0.0f))
    return;
  const __m128 w0 = _mm_set1_ps(c.C0), w1 = _mm_set1_ps(c.C1), w2 = _mm_set1_ps(c.C2), w3 = _mm_set1_ps(c.C3);
  const __m128 sw = _mm_set1_ps(weight), zero = _mm_setzero_ps();
  const auto at = [](const float *r, int x) { return _mm_loadu_ps(r + x); };
  int x = x0;
  for (; x + 4 <= x1; x += 4) {
    // The neighbours are added in the same order as in CFilterRowSse, so that for valid pixels the
    // ring sums round alike in both.
    __m128 s0 = _mm_add_ps(zero, at(r2, x - 1));
    s0 = _mm_add_ps(_mm_add_ps(_mm_add_ps(s0, at(r2, x + 1)), at(r1, x)), at(r3, x));
    __m128 s1 = _mm_add_ps(zero, at(r1, x - 1));
    s1 = _mm_add_ps(_mm_add_ps(_mm_add_ps(s1, at(r1, x + 1)), at(r3, x - 1)), at(r3, x + 1));
    __m128 s2 = _mm_add_ps(zero, at(r2, x - 2));
    s2 = _mm_add_ps(_mm_add_ps(_mm_add_ps(s2, at(r2, x + 2)), at(r0, x)), at(r4, x));
    __m128 s3 = _mm_add_ps(zero, at(r0, x - 1));
    s3 = _mm_add_ps(_mm_add_ps(_mm_add_ps(s3, at(r0, x + 1)), at(r4, x - 1)), at(r4, x + 1));
    s3 = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(s3, at(r1, x - 2)), at(r1, x + 2)), at(r3, x - 2)), at(r3, x + 2));
    __m128 swv = _mm_add_ps(at(r2, x), _mm_mul_ps(w0, s0));
    swv = _mm_add_ps(swv, _mm_mul_ps(w1, s1));
    swv = _mm_add_ps(swv, _mm_mul_ps(w2, s2));
    swv = _mm_add_ps(swv, _mm_mul_ps(w3, s3));
    _mm_storeu_ps(out + x, _mm_div_ps(swv, sw));
  }
  CFilterFullRowPlain(rows, out, x, x1, c);
}

void LowPassLineSse(const float *line, float *out, int length, int p0, int p1, const TLowPassTaps &t, bool allValid) {
  const int n = t.N;
  // Vectors only where the whole window lies inside the line; the ends go to the plain code.
  const int v0 = p0 > n ? p0 : n;
  // For length 100, n = 15 and the range 0 to 100 the vector part runs from 15 to 85, and the 15
  // columns at either end take the plain path.
  const int v1 = p1 < length - n ? p1 : length - n;
  // The difference may also be negative when the line is shorter than the window; the plain code
  // then does the whole range.
  if (v1 - v0 < 4) {
    LowPassLinePlain(line, out, length, p0, p1, t, allValid);
    return;
  }
  LowPassLinePlain(line, out, length, p0, v0, t, allValid);
  // Pointing at the middle tap lets w be indexed from -n to n, the same offset that is applied to
  // the line.
  const float *w = t.Weights.data() + n;
  const __m128 zero = _mm_setzero_ps();
  int p = v0;
  if (allValid) {
    const __m128 total = _mm_set1_ps(t.Total);
    // With a total of 0 or less the division is skipped and out keeps what it held.
    const bool positive = t.Total > 0.0f;
    // Four vectors at a time: four independent sums in flight, each still added tap by tap.
    for (; p + 16 <= v1; p += 16) {
      __m128 a = zero, b = zero, c = zero, d = zero;
      for (int g = -n; g <= n; ++g) {
        const __m128 wg = _mm_set1_ps(w[g]);
        const float *s = line + p + g;
        a = _mm_add_ps(a, _mm_mul_ps(wg, _mm_loadu_ps(s)));
        b = _mm_add_ps(b, _mm_mul_ps(wg, _mm_loadu_ps(s + 4)));
        c = _mm_add_ps(c, _mm_mul_ps(wg, _mm_loadu_ps(s + 8)));
        d = _mm_add_ps(d, _mm_mul_ps(wg, _mm_loadu_ps(s + 12)));
      }
      if (positive) {
        _mm_storeu_ps(out + p, _mm_div_ps(a, total));
        _mm_storeu_ps(out + p + 4, _mm_div_ps(b, total));
        _mm_storeu_ps(out + p + 8, _mm_div_ps(c, total));
        _mm_storeu_ps(out + p + 12, _mm_div_ps(d, total));
      }
    }
    for (; p + 4 <= v1; p += 4) {
      __m128 a = zero;
      for (int g = -n; g <= n; ++g)
        a = _mm_add_ps(a, _mm_mul_ps(_mm_set1_ps(w[g]), _mm_loadu_ps(line + p + g)));
      if (positive)
        _mm_storeu_ps(out + p, _mm_div_ps(a, total));
    }
  } else {
    // With gaps in the line the divisor differs from pixel to pixel, so the weights are summed
    // again under the same mask as the values.
    for (; p + 4 <= v1; p += 4) {
      __m128 sw = zero, swv = zero;
      for (int g = -n; g <= n; ++g) {
        const __m128 wg = _mm_set1_ps(w[g]);
        const __m128 v = _mm_loadu_ps(line + p + g);
        const __m128 m = ValidMask(v);
        sw = _mm_add_ps(sw, _mm_and_ps(m, wg));
        swv = _mm_add_ps(swv, _mm_mul_ps(wg, _mm_and_ps(m, v)));
      }
      const __m128 centre = _mm_loadu_ps(line + p);
      // The centre must be valid itself: gaps are not filled from their neighbours. Taps can be
      // negative, hence the test of the remaining weight.
      const __m128 take = _mm_and_ps(ValidMask(centre), _mm_cmpgt_ps(sw, zero));
      _mm_storeu_ps(out + p, Select(take, _mm_div_ps(swv, sw), centre));
    }
  }
  LowPassLinePlain(line, out, length, p, p1, t, allValid);
}

// Filters along columns for one row y of buf, whose rows lie stride floats apart. The vector loops
// read rows y - n to y + n without clipping, so buf must contain them. No tap reaches sideways, so
// vectors can start at column 0.
void LowPassStripRowSse(const float *buf, std::ptrdiff_t stride, int y, int cols, float *out, const TLowPassTaps &t,
                        bool allValid) {
  const int n = t.N;
  const float *w = t.Weights.data() + n;
  const __m128 zero = _mm_setzero_ps();
  int x = 0;
  if (allValid) {
    const __m128 total = _mm_set1_ps(t.Total);
    const bool positive = t.Total > 0.0f;
    // Sixteen columns share one pass over the taps; the row for tap g is found by the signed
    // stride.
    for (; x + 16 <= cols; x += 16) {
      __m128 a = zero, b = zero, c = zero, d = zero;
      for (int g = -n; g <= n; ++g) {
        const __m128 wg = _mm_set1_ps(w[g]);
        const float *s = buf + (y + g) * stride + x;
        a = _mm_add_ps(a, _mm_mul_ps(wg, _mm_loadu_ps(s)));
        b = _mm_add_ps(b, _mm_mul_ps(wg, _mm_loadu_ps(s + 4)));
        c = _mm_add_ps(c, _mm_mul_ps(wg, _mm_loadu_ps(s + 8)));
        d = _mm_add_ps(d, _mm_mul_ps(wg, _mm_loadu_ps(s + 12)));
      }
      if (positive) {
        _mm_storeu_ps(out + x, _mm_div_ps(a, total));
        _mm_storeu_ps(out + x + 4, _mm_div_ps(b, total));
        _mm_storeu_ps(out + x + 8, _mm_div_ps(c, total));
        _mm_storeu_ps(out + x + 12, _mm_div_ps(d, total));
      }
    }
    for (; x + 4 <= cols; x += 4) {
      __m128 a = zero;
      for (int g = -n; g <= n; ++g)
        a = _mm_add_ps(a, _mm_mul_ps(_mm_set1_ps(w[g]), _mm_loadu_ps(buf + (y + g) * stride + x)));
      if (positive)
        _mm_storeu_ps(out + x, _mm_div_ps(a, total));
    }
  } else {
    for (; x + 4 <= cols; x += 4) {
      __m128 sw = zero, swv = zero;
      for (int g = -n; g <= n; ++g) {
        const __m128 wg = _mm_set1_ps(w[g]);
        const __m128 v = _mm_loadu_ps(buf + (y + g) * stride + x);
        const __m128 m = ValidMask(v);
        sw = _mm_add_ps(sw, _mm_and_ps(m, wg));
        swv = _mm_add_ps(swv, _mm_mul_ps(wg, _mm_and_ps(m, v)));
      }
      const __m128 centre = _mm_loadu_ps(buf + y * stride + x);
      const __m128 take = _mm_and_ps(ValidMask(centre), _mm_cmpgt_ps(sw, zero));
      _mm_storeu_ps(out + x, Select(take, _mm_div_ps(swv, sw), centre));
    }
  }
  // buf and out are both moved on by x, so the plain code counts the remaining columns from 0.
  LowPassStripRowPlain(buf + x, stride, y, cols - x, out + x, t, allValid);
}

} // namespace quenlith
