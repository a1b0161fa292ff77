// Vector kernel of the plain sample rows: 8 or 16-bit samples (16-bit in either byte
// order, swapped with shifts) widened to 32-bit integers and converted to floats, which
// are exact; three interleaved channels are parted with float shuffles. The sample counts
// are taken from the bytes as the plain kernel takes them.
#include "formats/SampleRows.h"

#include <emmintrin.h>

namespace quenlith {

namespace {

// Reverses the bytes of each 16-bit lane.
inline __m128i Swap16(__m128i v) {
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

inline __m128i Load(const std::uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Eight 16-bit lanes as two vectors of four floats.
inline void Widen16(__m128i v, __m128 &lo, __m128 &hi) {
  const __m128i zero = _mm_setzero_si128();
  lo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero));
  hi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, zero));
}

// Sixteen bytes as eight 16-bit lanes, twice.
inline void Widen8(__m128i v, __m128i &lo, __m128i &hi) {
  const __m128i zero = _mm_setzero_si128();
  lo = _mm_unpacklo_epi8(v, zero);
  hi = _mm_unpackhi_epi8(v, zero);
}

// Four interleaved pixels (x = r0 g0 b0 r1, y = g1 b1 r2 g2, z = b2 r3 g3 b3) into their
// planes; the mask of lanes whose channels differ is or-ed into differs.
inline void Part(__m128 x, __m128 y, __m128 z, float *r, float *g, float *b, __m128 &differs) {
  const __m128 rv = _mm_shuffle_ps(x, _mm_shuffle_ps(y, z, _MM_SHUFFLE(1, 1, 2, 2)), _MM_SHUFFLE(2, 0, 3, 0));
  const __m128 gv = _mm_shuffle_ps(_mm_shuffle_ps(x, y, _MM_SHUFFLE(0, 0, 1, 1)),
                                   _mm_shuffle_ps(y, z, _MM_SHUFFLE(2, 2, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 bv = _mm_shuffle_ps(_mm_shuffle_ps(x, y, _MM_SHUFFLE(1, 1, 2, 2)),
                                   _mm_shuffle_ps(z, z, _MM_SHUFFLE(3, 3, 0, 0)), _MM_SHUFFLE(2, 0, 2, 0));
  _mm_storeu_ps(r, rv);
  _mm_storeu_ps(g, gv);
  _mm_storeu_ps(b, bv);
  differs = _mm_or_ps(differs, _mm_or_ps(_mm_cmpneq_ps(rv, gv), _mm_cmpneq_ps(rv, bv)));
}

// Whole vectors of the row; the number of pixels done.
int VectorPart(const std::uint8_t *src, const TSampleLayout &l, int count, float *const planes[3], std::size_t offset,
               bool &differs) {
  int x = 0;
  const bool swap = l.BytesPerSample == 2 && l.BigEndian;
  if (l.Channels == 1) {
    float *d = planes[0] + offset;
    if (l.BytesPerSample == 1) {
      for (; x + 16 <= count; x += 16) {
        __m128i a, b;
        Widen8(Load(src + x), a, b);
        __m128 f0, f1, f2, f3;
        Widen16(a, f0, f1);
        Widen16(b, f2, f3);
        _mm_storeu_ps(d + x, f0);
        _mm_storeu_ps(d + x + 4, f1);
        _mm_storeu_ps(d + x + 8, f2);
        _mm_storeu_ps(d + x + 12, f3);
      }
    } else {
      for (; x + 8 <= count; x += 8) {
        __m128i v = Load(src + 2 * static_cast<std::size_t>(x));
        if (swap)
          v = Swap16(v);
        __m128 f0, f1;
        Widen16(v, f0, f1);
        _mm_storeu_ps(d + x, f0);
        _mm_storeu_ps(d + x + 4, f1);
      }
    }
    return x;
  }
  float *r = planes[0] + offset;
  float *g = planes[1] + offset;
  float *b = planes[2] + offset;
  __m128 diff = _mm_setzero_ps();
  if (l.BytesPerSample == 1) {
    // Sixteen pixels: 48 bytes, twelve vectors of four samples.
    for (; x + 16 <= count; x += 16) {
      const std::uint8_t *p = src + 3 * static_cast<std::size_t>(x);
      __m128i w[6];
      Widen8(Load(p), w[0], w[1]);
      Widen8(Load(p + 16), w[2], w[3]);
      Widen8(Load(p + 32), w[4], w[5]);
      __m128 f[12];
      for (int k = 0; k < 6; ++k)
        Widen16(w[k], f[2 * k], f[2 * k + 1]);
      for (int k = 0; k < 4; ++k)
        Part(f[3 * k], f[3 * k + 1], f[3 * k + 2], r + x + 4 * k, g + x + 4 * k, b + x + 4 * k, diff);
    }
  } else {
    // Eight pixels: 48 bytes, six vectors of four samples.
    for (; x + 8 <= count; x += 8) {
      const std::uint8_t *p = src + 6 * static_cast<std::size_t>(x);
      __m128i v0 = Load(p), v1 = Load(p + 16), v2 = Load(p + 32);
      if (swap) {
        v0 = Swap16(v0);
        v1 = Swap16(v1);
        v2 = Swap16(v2);
      }
      __m128 f[6];
      Widen16(v0, f[0], f[1]);
      Widen16(v1, f[2], f[3]);
      Widen16(v2, f[4], f[5]);
      Part(f[0], f[1], f[2], r + x, g + x, b + x, diff);
      Part(f[3], f[4], f[5], r + x + 4, g + x + 4, b + x + 4, diff);
    }
  }
  differs = _mm_movemask_ps(diff) != 0;
  return x;
}

} // namespace

bool ConvertSampleRowSse(const std::uint8_t *src, const TSampleLayout &l, int count, float *const planes[3],
                         std::size_t offset, std::uint32_t *const counts[3]) {
  bool differs = false;
  const int done = VectorPart(src, l, count, planes, offset, differs);
  const std::size_t step = static_cast<std::size_t>(l.BytesPerSample) * static_cast<std::size_t>(l.Channels);
  if (counts && done > 0) {
    // The counts of the vector part, taken from the bytes as the plain kernel takes them.
    for (int c = 0; c < l.Channels; ++c) {
      std::uint32_t *n = counts[c];
      if (!n)
        continue;
      const std::uint8_t *p = src + static_cast<std::size_t>(c) * static_cast<std::size_t>(l.BytesPerSample);
      if (l.BytesPerSample == 1) {
        for (int x = 0; x < done; ++x, p += step)
          ++n[p[0]];
      } else if (l.BigEndian) {
        for (int x = 0; x < done; ++x, p += step)
          ++n[static_cast<unsigned>(p[0]) << 8 | p[1]];
      } else {
        for (int x = 0; x < done; ++x, p += step)
          ++n[static_cast<unsigned>(p[1]) << 8 | p[0]];
      }
    }
  }
  return ConvertSampleRowPlain(src + step * static_cast<std::size_t>(done), l, count - done, planes,
                               offset + static_cast<std::size_t>(done), counts) ||
         differs;
}

} // namespace quenlith
