// The SSE twins of the recursive Gaussian's two passes. A block of sixteen lines whose
// samples are all valid is filtered here: loading and the forward recursion in one sweep,
// the backward recursion and the store in a second one. Each lane runs the plain code's
// double operations in its order (B * in + a1 * w1 + a2 * w2 + a3 * w3, no fused
// multiply-add), so the bits agree. A block holding no-data, or fewer than sixteen lines,
// goes to the plain code.
#include "processing/GaussFilters.h"

#include "core/NoData.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlith {

namespace {

constexpr int Lanes = 16;
constexpr int Vectors = Lanes / 2; // doubles per lane block in __m128d
constexpr int Pad = 3;
// Rows the column pass fetches ahead of the one it loads.
constexpr int PrefetchRows = 24;
// Columns the row pass fetches ahead of the ones it loads and stores.
constexpr int PrefetchColumns = 64;

struct TCoefficients {
  __m128d B, A1, A2, A3;
  explicit TCoefficients(const TRecursiveGaussCoefficients &c)
      : B(_mm_set1_pd(c.B)), A1(_mm_set1_pd(c.A1)), A2(_mm_set1_pd(c.A2)), A3(_mm_set1_pd(c.A3)) {}
};

// Sample i of the block's lines at W(i): sixteen doubles, Pad samples before and after.
struct TBuffer {
  double *Data = nullptr;
  explicit TBuffer(int length) {
    thread_local std::vector<double> buffer;
    const std::size_t n = static_cast<std::size_t>(length + 2 * Pad) * Lanes + 8;
    if (buffer.size() < n)
      buffer.resize(n);
    // Aligned to 16 bytes for the vector loads and stores.
    double *d = buffer.data();
    while (reinterpret_cast<std::uintptr_t>(d) % 16 != 0)
      ++d;
    Data = d;
  }
  __m128d *W(int i) const { return reinterpret_cast<__m128d *>(Data + static_cast<std::ptrdiff_t>(i + Pad) * Lanes); }
};

// The recursion step of one vector: ((B * in + a1 * w1) + a2 * w2) + a3 * w3.
inline __m128d Step(const TCoefficients &k, __m128d in, __m128d w1, __m128d w2, __m128d w3) {
  return _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(k.B, in), _mm_mul_pd(k.A1, w1)), _mm_mul_pd(k.A2, w2)),
                    _mm_mul_pd(k.A3, w3));
}

// One step of all lanes: W(i) from the samples in and W(i - d), W(i - 2d), W(i - 3d).
inline void StepLanes(const TCoefficients &k, const __m128d *in, __m128d *w, std::ptrdiff_t d) {
#pragma GCC unroll 8
  for (int j = 0; j < Vectors; ++j)
    w[j] = Step(k, in[j], w[j - d], w[j - 2 * d], w[j - 3 * d]);
}

// Four floats as two vectors of doubles.
inline void Widen(__m128 v, __m128d *out) {
  out[0] = _mm_cvtps_pd(v);
  out[1] = _mm_cvtps_pd(_mm_movehl_ps(v, v));
}

inline __m128 Narrow(__m128d lo, __m128d hi) {
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

inline bool AllValid(__m128 a, __m128 b, __m128 c, __m128 d) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128 valid = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(a, limit), _mm_cmpgt_ps(b, limit)),
                                  _mm_and_ps(_mm_cmpgt_ps(c, limit), _mm_cmpgt_ps(d, limit)));
  return _mm_movemask_ps(valid) == 15;
}

// The start mean of every lane over its samples 0..k (summed in order from 0.0, as the
// plain code does), written to the Pad samples before the first one.
inline void StartMean(const TBuffer &b, const __m128d *sum, int k) {
  const __m128d count = _mm_set1_pd(static_cast<double>(k + 1));
  for (int j = 0; j < Vectors; ++j) {
    const __m128d m = _mm_div_pd(sum[j], count);
    for (int i = -Pad; i < 0; ++i)
      b.W(i)[j] = m;
  }
}

// Sixteen columns x .. x + 15 over the rows Y0..Y1; false (nothing written) when one of
// their samples is not valid.
bool ColumnBlock(const TGaussPlane &p, const TRecursiveGaussCoefficients &c, int x, const TBuffer &b) {
  const int n = p.Y1 - p.Y0 + 1;
  const std::ptrdiff_t stride = p.Width;
  const float *s = p.Src + static_cast<std::ptrdiff_t>(p.Y0) * stride + x;
  const TCoefficients k(c);
  __m128d in[Vectors] = {}; // every row loads it before a step reads it; zeroed for the compiler's sake
  const auto load = [&](int i) {
    const float *r = s + i * stride;
    const __m128 v0 = _mm_loadu_ps(r), v1 = _mm_loadu_ps(r + 4), v2 = _mm_loadu_ps(r + 8), v3 = _mm_loadu_ps(r + 12);
    Widen(v0, in);
    Widen(v1, in + 2);
    Widen(v2, in + 4);
    Widen(v3, in + 6);
    return AllValid(v0, v1, v2, v3);
  };
  const int first = std::min(c.StartCount, n - 1);
  __m128d sum[Vectors];
  for (__m128d &v : sum)
    v = _mm_setzero_pd();
  for (int i = 0; i <= first; ++i) {
    if (!load(i))
      return false;
    for (int j = 0; j < Vectors; ++j)
      sum[j] = _mm_add_pd(sum[j], in[j]);
  }
  StartMean(b, sum, first);
  for (int i = 0; i < n; ++i) {
    // The row's sixteen values lie in one cache line or in two.
    if (i + PrefetchRows < n) {
      const float *ahead = s + (i + PrefetchRows) * stride;
      _mm_prefetch(reinterpret_cast<const char *>(ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char *>(ahead + Lanes - 1), _MM_HINT_T0);
    }
    if (!load(i))
      return false;
    StepLanes(k, in, b.W(i), Vectors);
  }
  // The tail continues every column with its last value (in holds row n - 1).
  for (int i = n; i < n + Pad; ++i)
    StepLanes(k, in, b.W(i), Vectors);
  float *d = p.Mid + static_cast<std::ptrdiff_t>(p.Y0) * stride + x;
  for (int i = n - 1; i >= 0; --i) {
    if (i >= PrefetchRows) {
      __builtin_prefetch(d + (i - PrefetchRows) * stride, 1);
      __builtin_prefetch(d + (i - PrefetchRows) * stride + Lanes - 1, 1);
    }
    __m128d *w = b.W(i);
    StepLanes(k, w, w, -Vectors);
    float *r = d + i * stride;
    for (int j = 0; j < 4; ++j)
      _mm_storeu_ps(r + 4 * j, Narrow(w[2 * j], w[2 * j + 1]));
  }
  return true;
}

// Sixteen rows y .. y + 15 over the columns X0..X1 of Mid into Dst; false (nothing written)
// when one of their samples is not valid. Four columns at a time are turned into four
// samples of sixteen lanes by 4 x 4 transposes.
bool RowBlock(const TGaussPlane &p, const TRecursiveGaussCoefficients &c, int y, const TBuffer &b) {
  const int n = p.X1 - p.X0 + 1;
  const std::ptrdiff_t stride = p.Width;
  const float *m = p.Mid + static_cast<std::ptrdiff_t>(y) * stride + p.X0;
  const TCoefficients k(c);
  // in[q][j]: sample i + q, lanes 2j, 2j + 1.
  __m128d in[4][Vectors];
  const auto load4 = [&](int i) {
    bool valid = true;
    for (int g = 0; g < 4; ++g) {
      const float *r = m + (4 * g) * stride + i;
      __m128 r0 = _mm_loadu_ps(r), r1 = _mm_loadu_ps(r + stride), r2 = _mm_loadu_ps(r + 2 * stride),
             r3 = _mm_loadu_ps(r + 3 * stride);
      valid = AllValid(r0, r1, r2, r3) && valid;
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      Widen(r0, in[0] + 2 * g);
      Widen(r1, in[1] + 2 * g);
      Widen(r2, in[2] + 2 * g);
      Widen(r3, in[3] + 2 * g);
    }
    return valid;
  };
  const auto load1 = [&](int i) {
    alignas(16) double v[Lanes];
    bool valid = true;
    for (int l = 0; l < Lanes; ++l) {
      const float f = m[l * stride + i];
      valid = valid && f > NoDataLimit;
      v[l] = static_cast<double>(f);
    }
    for (int j = 0; j < Vectors; ++j)
      in[0][j] = _mm_load_pd(v + 2 * j);
    return valid;
  };
  const int first = std::min(c.StartCount, n - 1);
  __m128d sum[Vectors];
  for (__m128d &v : sum)
    v = _mm_setzero_pd();
  for (int i = 0; i <= first; ++i) {
    if (!load1(i))
      return false;
    for (int j = 0; j < Vectors; ++j)
      sum[j] = _mm_add_pd(sum[j], in[0][j]);
  }
  StartMean(b, sum, first);
  const int n4 = n / 4 * 4;
  // The sixteen rows are read (and written) as sixteen streams; their lines ahead are
  // fetched early, one line of each row every sixteen columns.
  for (int i = 0; i < n4; i += 4) {
    if (i % 16 == 0 && i + PrefetchColumns < n)
      for (int l = 0; l < Lanes; ++l)
        _mm_prefetch(reinterpret_cast<const char *>(m + l * stride + i + PrefetchColumns), _MM_HINT_T0);
    if (!load4(i))
      return false;
    for (int q = 0; q < 4; ++q)
      StepLanes(k, in[q], b.W(i + q), Vectors);
  }
  for (int i = n4; i < n; ++i) {
    if (!load1(i))
      return false;
    StepLanes(k, in[0], b.W(i), Vectors);
  }
  // The tail continues every row with its last value.
  const __m128d *last = n4 == n ? in[3] : in[0];
  for (int i = n; i < n + Pad; ++i)
    StepLanes(k, last, b.W(i), Vectors);
  const double s = p.Strength;
  float *d = p.Dst + static_cast<std::ptrdiff_t>(y) * stride + p.X0;
  for (int i = n - 1; i >= n4; --i) {
    __m128d *w = b.W(i);
    StepLanes(k, w, w, -Vectors);
    if (s == 1.0) {
      alignas(16) double v[Lanes];
      for (int j = 0; j < Vectors; ++j)
        _mm_store_pd(v + 2 * j, w[j]);
      for (int l = 0; l < Lanes; ++l)
        d[l * stride + i] = static_cast<float>(v[l]);
    }
  }
  for (int i = n4 - 4; i >= 0; i -= 4) {
    if (i % 16 == 0 && i >= PrefetchColumns && s == 1.0)
      for (int l = 0; l < Lanes; ++l)
        __builtin_prefetch(d + l * stride + i - PrefetchColumns, 1);
    for (int q = 3; q >= 0; --q) {
      __m128d *w = b.W(i + q);
      StepLanes(k, w, w, -Vectors);
    }
    if (s != 1.0)
      continue;
    for (int g = 0; g < 4; ++g) {
      __m128 t0 = Narrow(b.W(i)[2 * g], b.W(i)[2 * g + 1]), t1 = Narrow(b.W(i + 1)[2 * g], b.W(i + 1)[2 * g + 1]),
             t2 = Narrow(b.W(i + 2)[2 * g], b.W(i + 2)[2 * g + 1]),
             t3 = Narrow(b.W(i + 3)[2 * g], b.W(i + 3)[2 * g + 1]);
      _MM_TRANSPOSE4_PS(t0, t1, t2, t3);
      float *r = d + (4 * g) * stride + i;
      _mm_storeu_ps(r, t0);
      _mm_storeu_ps(r + stride, t1);
      _mm_storeu_ps(r + 2 * stride, t2);
      _mm_storeu_ps(r + 3 * stride, t3);
    }
  }
  if (s == 1.0)
    return true;
  // Blended: where the source is valid, s * blurred + (1 - s) * source, as the plain code.
  const double rest = 1.0 - s;
  for (int l = 0; l < Lanes; ++l) {
    const std::ptrdiff_t o = l * stride;
    const float *src = p.Src + static_cast<std::ptrdiff_t>(y) * stride + p.X0 + o;
    for (int i = 0; i < n; ++i)
      if (IsValid(src[i]))
        d[o + i] = static_cast<float>(s * b.Data[static_cast<std::ptrdiff_t>(i + Pad) * Lanes + l] +
                                      rest * static_cast<double>(src[i]));
  }
  return true;
}

} // namespace

void RecursiveGaussColumnsSse(const TGaussPlane &p, const TRecursiveGaussCoefficients &c, int first, int end) {
  const TBuffer b(p.Y1 - p.Y0 + 1);
  for (int x = first; x < end; x += Lanes)
    if (end - x < Lanes || !ColumnBlock(p, c, x, b))
      RecursiveGaussColumns(p, c, x, std::min(end, x + Lanes));
}

void RecursiveGaussRowsSse(const TGaussPlane &p, const TRecursiveGaussCoefficients &c, int first, int end) {
  const TBuffer b(p.X1 - p.X0 + 1);
  for (int y = first; y < end; y += Lanes)
    if (end - y < Lanes || !RowBlock(p, c, y, b))
      RecursiveGaussRows(p, c, y, std::min(end, y + Lanes));
}

} // namespace quenlith
