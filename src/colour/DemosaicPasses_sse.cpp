// The SSE twins of the demosaic row kernels: four pixels of one colour (every second column)
// at a time, the same float operations in the same order as the plain kernels; the rest of
// a span goes to the plain kernel.
#include "colour/DemosaicKernels.h"
#include "core/NoData.h"

#include <emmintrin.h>

#include <cstdint>

namespace quenlith {

namespace {

// The values at p, p + 2, p + 4, p + 6 (reads p .. p + 7).
inline __m128 LoadEven(const float *p) {
  return _mm_shuffle_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _MM_SHUFFLE(2, 0, 2, 0));
}

inline void StoreEven(float *p, __m128 v) {
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, v);
  p[0] = lanes[0];
  p[2] = lanes[1];
  p[4] = lanes[2];
  p[6] = lanes[3];
}

inline __m128 Abs(__m128 v) {
  return _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
}

inline __m128 AbsDiff(__m128 a, __m128 b) {
  return Abs(_mm_sub_ps(a, b));
}

inline __m128 Select(__m128 take, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(take, a), _mm_andnot_ps(take, b));
}

// MeanOfTwo of the plain kernels: (a + b) / 2 when both are valid, else the valid one, else
// NoData (a NaN is not valid). Halving is exact, so the product by 0.5 is the quotient by 2.
inline __m128 MeanOfTwo(__m128 a, __m128 b) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128 va = _mm_cmpgt_ps(a, limit), vb = _mm_cmpgt_ps(b, limit);
  const __m128 both = _mm_mul_ps(_mm_add_ps(a, b), _mm_set1_ps(0.5f));
  return Select(_mm_and_ps(va, vb), both, Select(va, a, Select(vb, b, _mm_set1_ps(NoData))));
}

// MeanOfValidCross: the valid ones summed in the order up, left, right, down from 0 (adding
// 0 for an invalid one changes no sum: a sum from +0 is never -0), over their count.
inline __m128 MeanOfValidCross(__m128 up, __m128 left, __m128 right, __m128 down) {
  const __m128 limit = _mm_set1_ps(NoDataLimit), one = _mm_set1_ps(1.0f);
  __m128 sum = _mm_setzero_ps(), count = _mm_setzero_ps();
  const auto add = [&](__m128 v) {
    const __m128 valid = _mm_cmpgt_ps(v, limit);
    sum = _mm_add_ps(sum, _mm_and_ps(valid, v));
    count = _mm_add_ps(count, _mm_and_ps(valid, one));
  };
  add(up);
  add(left);
  add(right);
  add(down);
  const __m128 any = _mm_cmpgt_ps(count, _mm_setzero_ps());
  return Select(any, _mm_div_ps(sum, Select(any, count, one)), _mm_set1_ps(NoData));
}

} // namespace

void BayerLinearRowSse(const float *m, int width, int greenColumn, float *green, float *own, float *other, int x0,
                       int x1) {
  const float *up = m - width;
  const float *down = m + width;
  int x = x0;
  // Lanes of green columns: x + lane has the parity of greenColumn.
  const __m128 evenLanes = _mm_castsi128_ps(_mm_set_epi32(0, -1, 0, -1));
  const __m128 oddLanes = _mm_castsi128_ps(_mm_set_epi32(-1, 0, -1, 0));
  // Long rows of large planes are written past the caches: the stores need not read the
  // lines first. They need the three outputs at one alignment; the columns up to it go to
  // the plain kernel.
  const auto misalignment = [](const float *p) { return reinterpret_cast<std::uintptr_t>(p) % 16; };
  const bool stream = x1 - x0 >= StreamingRowWidth && misalignment(green) == misalignment(own) &&
                      misalignment(green) == misalignment(other) && misalignment(green) % sizeof(float) == 0;
  if (stream) {
    const int head = x0 + static_cast<int>((16 - misalignment(green + x0)) % 16 / sizeof(float));
    BayerLinearRowPlain(m, width, greenColumn, green, own, other, x0, head);
    x = head;
  }
  const auto store = [stream](float *p, __m128 v) {
    if (stream)
      _mm_stream_ps(p, v);
    else
      _mm_storeu_ps(p, v);
  };
  // A group reads the columns x - 1 .. x + 4.
  for (; x + 4 <= x1 && x + 4 < width; x += 4) {
    const __m128 isGreen = ((x ^ greenColumn) & 1) == 0 ? evenLanes : oddLanes;
    const __m128 c = _mm_loadu_ps(m + x), l = _mm_loadu_ps(m + x - 1), r = _mm_loadu_ps(m + x + 1);
    const __m128 u = _mm_loadu_ps(up + x), d = _mm_loadu_ps(down + x);
    const __m128 vertical = MeanOfTwo(u, d);
    const __m128 verticalLeft = MeanOfTwo(_mm_loadu_ps(up + x - 1), _mm_loadu_ps(down + x - 1));
    const __m128 verticalRight = MeanOfTwo(_mm_loadu_ps(up + x + 1), _mm_loadu_ps(down + x + 1));
    store(green + x, Select(isGreen, c, MeanOfValidCross(u, l, r, d)));
    store(own + x, Select(isGreen, MeanOfTwo(l, r), c));
    store(other + x, Select(isGreen, vertical, MeanOfTwo(verticalLeft, verticalRight)));
  }
  // The streamed stores reach memory before any later store of this thread (the pass's end
  // is published to the other threads by ordinary stores).
  if (stream)
    _mm_sfence();
  BayerLinearRowPlain(m, width, greenColumn, green, own, other, x, x1);
}

void VngGreenRowSse(const float *red, float *green, int width, int x0, int x1, float noise, float offset) {
  const __m128 half = _mm_set1_ps(0.5f), quarter = _mm_set1_ps(4.0f), two = _mm_set1_ps(2.0f);
  const __m128 noiseV = _mm_set1_ps(noise), offsetV = _mm_set1_ps(offset), zero = _mm_setzero_ps();
  int x = x0;
  // The last group reads up to x + 6 + 2 + 7 - 6 = x + 9 of the lowest row.
  for (; x + 6 < x1 && x + 9 < width; x += 8) {
    const float *c = red + x;
    const auto V = [c, width](int dx, int dy) { return LoadEven(c + dy * width + dx); };
    const __m128 v00 = V(0, 0);
    __m128 g[8];
    g[0] = _mm_add_ps(
        _mm_add_ps(AbsDiff(V(0, -1), V(0, 1)), AbsDiff(V(0, -2), v00)),
        _mm_mul_ps(half, _mm_add_ps(_mm_add_ps(_mm_add_ps(AbsDiff(V(-1, -1), V(-1, 1)), AbsDiff(V(1, -1), V(1, 1))),
                                               AbsDiff(V(-1, -2), V(-1, 0))),
                                    AbsDiff(V(1, -2), V(1, 0)))));
    g[1] = _mm_add_ps(
        _mm_add_ps(AbsDiff(V(1, 0), V(-1, 0)), AbsDiff(V(2, 0), v00)),
        _mm_mul_ps(half, _mm_add_ps(_mm_add_ps(_mm_add_ps(AbsDiff(V(1, -1), V(-1, -1)), AbsDiff(V(1, 1), V(-1, 1))),
                                               AbsDiff(V(2, -1), V(0, -1))),
                                    AbsDiff(V(2, 1), V(0, 1)))));
    g[2] = _mm_add_ps(
        _mm_add_ps(AbsDiff(V(0, 1), V(0, -1)), AbsDiff(V(0, 2), v00)),
        _mm_mul_ps(half, _mm_add_ps(_mm_add_ps(_mm_add_ps(AbsDiff(V(1, 1), V(1, -1)), AbsDiff(V(-1, 1), V(-1, -1))),
                                               AbsDiff(V(1, 2), V(1, 0))),
                                    AbsDiff(V(-1, 2), V(-1, 0)))));
    g[3] = _mm_add_ps(
        _mm_add_ps(AbsDiff(V(-1, 0), V(1, 0)), AbsDiff(V(-2, 0), v00)),
        _mm_mul_ps(half, _mm_add_ps(_mm_add_ps(_mm_add_ps(AbsDiff(V(-1, 1), V(1, 1)), AbsDiff(V(-1, -1), V(1, -1))),
                                               AbsDiff(V(-2, 1), V(0, 1))),
                                    AbsDiff(V(-2, -1), V(0, -1)))));
    g[4] = _mm_add_ps(
        _mm_add_ps(AbsDiff(V(1, -1), V(-1, 1)), AbsDiff(V(2, -2), v00)),
        _mm_mul_ps(half, _mm_add_ps(_mm_add_ps(_mm_add_ps(AbsDiff(V(0, -1), V(-1, 0)), AbsDiff(V(1, 0), V(0, 1))),
                                               AbsDiff(V(1, -2), V(0, -1))),
                                    AbsDiff(V(2, -1), V(1, 0)))));
    g[5] = _mm_add_ps(
        _mm_add_ps(AbsDiff(V(1, 1), V(-1, -1)), AbsDiff(V(2, 2), v00)),
        _mm_mul_ps(half, _mm_add_ps(_mm_add_ps(_mm_add_ps(AbsDiff(V(1, 0), V(0, -1)), AbsDiff(V(0, 1), V(-1, 0))),
                                               AbsDiff(V(2, 1), V(1, 0))),
                                    AbsDiff(V(1, 2), V(0, 1)))));
    g[6] = _mm_add_ps(
        _mm_add_ps(AbsDiff(V(-1, -1), V(1, 1)), AbsDiff(V(-2, -2), v00)),
        _mm_mul_ps(half, _mm_add_ps(_mm_add_ps(_mm_add_ps(AbsDiff(V(-1, 0), V(0, 1)), AbsDiff(V(0, -1), V(1, 0))),
                                               AbsDiff(V(-2, -1), V(-1, 0))),
                                    AbsDiff(V(-1, -2), V(0, -1)))));
    g[7] = _mm_add_ps(
        _mm_add_ps(AbsDiff(V(-1, 1), V(1, -1)), AbsDiff(V(-2, 2), v00)),
        _mm_mul_ps(half, _mm_add_ps(_mm_add_ps(_mm_add_ps(AbsDiff(V(0, 1), V(1, 0)), AbsDiff(V(-1, 0), V(0, -1))),
                                               AbsDiff(V(-1, 2), V(0, 1))),
                                    AbsDiff(V(-2, 1), V(-1, 0)))));
    const __m128 xs[8] = {V(0, -2), V(2, 0), V(0, 2), V(-2, 0), V(2, -2), V(2, 2), V(-2, -2), V(-2, 2)};
    const auto mean4 = [&](__m128 a, __m128 b, __m128 c2, __m128 d) {
      return _mm_div_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(a, b), c2), d), quarter);
    };
    const __m128 ge[8] = {V(0, -1),
                          V(1, 0),
                          V(0, 1),
                          V(-1, 0),
                          mean4(V(1, 0), V(2, -1), V(0, -1), V(1, -2)),
                          mean4(V(1, 0), V(2, 1), V(0, 1), V(1, 2)),
                          mean4(V(-1, 0), V(-2, -1), V(0, -1), V(-1, -2)),
                          mean4(V(-1, 0), V(-2, 1), V(0, 1), V(-1, 2))};
    // The plain kernel's running min and max: a NaN gradient is passed over there as here.
    __m128 gmin = g[0], gmax = g[0];
    for (int i = 1; i < 8; ++i) {
      gmin = Select(_mm_cmplt_ps(g[i], gmin), g[i], gmin);
      gmax = Select(_mm_cmpgt_ps(g[i], gmax), g[i], gmax);
    }
    const __m128 t = _mm_add_ps(_mm_add_ps(gmin, _mm_mul_ps(half, gmax)), noiseV);
    const __m128 co = _mm_sub_ps(v00, offsetV);
    __m128 s0 = zero, s1 = zero;
    for (int i = 0; i < 8; ++i) {
      const __m128 below = _mm_cmplt_ps(g[i], t);
      const __m128 wd = _mm_sub_ps(t, g[i]);
      const __m128 dd = _mm_sub_ps(_mm_div_ps(_mm_add_ps(v00, xs[i]), two), offsetV);
      const __m128 counts = _mm_and_ps(below, _mm_cmpgt_ps(dd, zero));
      const __m128 term = _mm_div_ps(_mm_mul_ps(_mm_mul_ps(wd, _mm_sub_ps(ge[i], offsetV)), co), dd);
      // A lane that does not count keeps its sums unchanged, as the plain kernel skips it.
      s1 = Select(counts, _mm_add_ps(s1, term), s1);
      s0 = Select(counts, _mm_add_ps(s0, wd), s0);
    }
    const __m128 value = _mm_add_ps(_mm_div_ps(s1, s0), offsetV);
    StoreEven(green + x, Select(_mm_cmpgt_ps(s0, zero), value, offsetV));
  }
  VngGreenRowPlain(red, green, width, x, x1, noise, offset);
}

float AstroGreenRowSse(float *g, int width, int x0, int x1, float e3, float minimum) {
  const __m128 e3V = _mm_set1_ps(e3), quarter = _mm_set1_ps(4.0f), one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
  const __m128 near = _mm_set1_ps(35.0f / 128.0f), far = _mm_set1_ps(3.0f / 128.0f);
  __m128 low = _mm_set1_ps(minimum);
  int x = x0;
  // The last group reads up to x + 6 + 3 + 7 - 6 = x + 10 of its own row.
  for (; x + 6 <= x1 && x + 10 < width; x += 8) {
    const float *c = g + x;
    const auto G = [c, width](int dx, int dy) { return LoadEven(c + dy * width + dx); };
    const __m128 l1 = G(-1, 0), r1 = G(1, 0), l3 = G(-3, 0), r3 = G(3, 0);
    const __m128 u1 = G(0, -1), d1 = G(0, 1), u3 = G(0, -3), d3 = G(0, 3);
    const __m128 h1 = _mm_add_ps(l1, r1), h3 = _mm_add_ps(l3, r3);
    const __m128 v1 = _mm_add_ps(u1, d1), v3 = _mm_add_ps(u3, d3);
    const __m128 mh = _mm_div_ps(_mm_add_ps(h1, h3), quarter), mv = _mm_div_ps(_mm_add_ps(v1, v3), quarter);
    const __m128 wh =
        _mm_div_ps(one, _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(AbsDiff(l1, mh), AbsDiff(r1, mh)), AbsDiff(l3, mh)),
                                              AbsDiff(r3, mh)),
                                   e3V));
    const __m128 wv =
        _mm_div_ps(one, _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(AbsDiff(u1, mv), AbsDiff(d1, mv)), AbsDiff(u3, mv)),
                                              AbsDiff(d3, mv)),
                                   e3V));
    const __m128 value = _mm_div_ps(_mm_sub_ps(_mm_mul_ps(near, _mm_add_ps(_mm_mul_ps(wh, h1), _mm_mul_ps(wv, v1))),
                                               _mm_mul_ps(far, _mm_add_ps(_mm_mul_ps(wh, h3), _mm_mul_ps(wv, v3)))),
                                    _mm_div_ps(_mm_add_ps(wh, wv), two));
    StoreEven(g + x, value);
    // As the plain kernel: a value lowers the minimum only when it is smaller (never a NaN).
    low = _mm_min_ps(value, low);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, low);
  for (float v : lanes)
    if (v < minimum)
      minimum = v;
  return AstroGreenRowPlain(g, width, x, x1, e3, minimum);
}

} // namespace quenlith
