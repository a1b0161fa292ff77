// SSE2 twins of the renderer's row kernels: four pixels per step with the plain kernels'
// operations in the same order, so the bytes are the same; the rest of a row goes to the
// plain kernel. Sampled rows (step 2 or 4) are gathered value by value so that nothing
// beyond the last sample is read.
#include "display/Render.h"
#include "display/RenderKernels.h"

#include "core/NoData.h"

#include <emmintrin.h>

#include <cstddef>

namespace quenlith {

namespace {

inline __m128 Load4(const float *p, int step) {
  if (step == 1)
    return _mm_loadu_ps(p);
  // Step 4 ends at p[12], the fourth sample itself, whereas whole-vector loads would run on to
  // p[15], which may lie past the plane.
  const std::ptrdiff_t s = step;
  return _mm_setr_ps(p[0], p[s], p[2 * s], p[3 * s]);
}

// Every scalar is spread over four lanes once per row. The guard lanes hold 65536, the index of
// the extra entry just past the last tone value.
struct Consts {
  __m128 offset, scale, byteScale, epsilon, zero, top, byteTop, limit;
  __m128i guard;
  explicit Consts(const TToneMapping &m)
      : offset(_mm_set1_ps(m.Offset)), scale(_mm_set1_ps(m.Scale)), byteScale(_mm_set1_ps(m.ByteScale)),
        epsilon(_mm_set1_ps(m.Epsilon)), zero(_mm_setzero_ps()), top(_mm_set1_ps(65535.0f)),
        byteTop(_mm_set1_ps(255.0f)), limit(_mm_set1_ps(NoDataLimit)), guard(_mm_set1_epi32(ToneTableSize)) {}
};

// max(t, 0) gives 0 for NaN (the second operand wins), as the plain clamp does.
inline __m128i IndexOfScaled(__m128 t, const Consts &c) {
  // The upper clamp has to come before the conversion: a float too large for 32 bits converts to
  // the most negative integer, which would index far in front of the table.
  return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(t, c.zero), c.top));
}

// Indices of four data values; no data reads the guard entry.
inline __m128i ToneIndex(__m128 v, const Consts &c) {
  // Offset already carries the half step: with black 100 and span 65535 it is 99.5 and Scale is 1,
  // so a value of 300 becomes 200.5 before rounding.
  const __m128i idx = IndexOfScaled(_mm_mul_ps(_mm_sub_ps(v, c.offset), c.scale), c);
  // The comparison is false for NaN, so NaN takes the guard entry, while plus infinity counts as
  // valid and ends at 65535.
  const __m128i valid = _mm_castps_si128(_mm_cmpgt_ps(v, c.limit));
  return _mm_or_si128(_mm_and_si128(valid, idx), _mm_andnot_si128(valid, c.guard));
}

// Clamping to 0..255 before the conversion lets callers narrow the lanes to bytes without
// wrap-around: 254.6 becomes 255 and 300 stays at 255. NaN ends as 0.
inline __m128i ByteOf(__m128 t, const Consts &c) {
  return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(t, c.zero), c.byteTop));
}

} // namespace

void MapGreyRowSse(const float *src, int step, int count, const std::uint8_t *table, const TToneMapping &m,
                   std::uint8_t *dst) {
  const Consts c(m);
  int i = 0;
  // _mm_store_si128 faults on an address that is not 16-byte aligned, so the index buffers here
  // and below need alignas.
  alignas(16) std::int32_t ix[4];
  for (; i + 4 <= count; i += 4) {
    _mm_store_si128(reinterpret_cast<__m128i *>(ix),
                    ToneIndex(Load4(src + static_cast<std::ptrdiff_t>(i) * step, step), c));
    dst[i] = table[ix[0]];
    dst[i + 1] = table[ix[1]];
    dst[i + 2] = table[ix[2]];
    dst[i + 3] = table[ix[3]];
  }
  // The tail holds 0 to 3 pixels. With count 10 and step 2 the loop stops at i = 8, and the plain
  // kernel gets src + 16, two pixels and dst + 8: the source advances by step, the target does
  // not.
  MapGreyRowPlain(src + static_cast<std::ptrdiff_t>(i) * step, step, count - i, table, m, dst + i);
}

void MapOwnPaletteRowSse(const float *src, int step, int count, const std::uint16_t *table,
                         const std::uint32_t *palette, const TToneMapping &m, std::uint8_t *dst) {
  const Consts c(m);
  int i = 0;
  alignas(16) std::int32_t ix[4];
  for (; i + 4 <= count; i += 4) {
    const __m128 v = Load4(src + static_cast<std::ptrdiff_t>(i) * step, step);
    _mm_store_si128(reinterpret_cast<__m128i *>(ix), ToneIndex(v, c));
    // The guard entry is not enough here: its word 0 would select palette colour 0, which need not
    // be black. Bit k of the mask tells whether lane k holds data, and cleared bits force 0, 0, 0.
    const int valid = _mm_movemask_ps(_mm_cmpgt_ps(v, c.limit));
    for (int k = 0; k < 4; ++k) {
      const std::uint32_t colour = (valid >> k) & 1 ? palette[table[ix[k]]] : 0u;
      std::uint8_t *p = dst + 3 * (i + k);
      p[0] = static_cast<std::uint8_t>(colour >> 16);
      p[1] = static_cast<std::uint8_t>(colour >> 8);
      p[2] = static_cast<std::uint8_t>(colour);
    }
  }
  MapOwnPaletteRowPlain(src + static_cast<std::ptrdiff_t>(i) * step, step, count - i, table, palette, m, dst + 3 * i);
}

// Each plane is indexed and tested for no data by itself, so a pixel missing only in green still
// shows its red and blue.
void MapRgbRowSse(const float *r, const float *g, const float *b, int step, int count, const std::uint8_t *table,
                  const TToneMapping &m, std::uint8_t *dst) {
  const Consts c(m);
  int i = 0;
  alignas(16) std::int32_t ir[4], ig[4], ib[4];
  for (; i + 4 <= count; i += 4) {
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) * step;
    _mm_store_si128(reinterpret_cast<__m128i *>(ir), ToneIndex(Load4(r + k, step), c));
    _mm_store_si128(reinterpret_cast<__m128i *>(ig), ToneIndex(Load4(g + k, step), c));
    _mm_store_si128(reinterpret_cast<__m128i *>(ib), ToneIndex(Load4(b + k, step), c));
    std::uint8_t *p = dst + 3 * i;
    for (int j = 0; j < 4; ++j, p += 3) {
      p[0] = table[ir[j]];
      p[1] = table[ig[j]];
      p[2] = table[ib[j]];
    }
  }
  const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) * step;
  MapRgbRowPlain(r + k, g + k, b + k, step, count - i, table, m, dst + 3 * i);
}

namespace {

// Four table values at the indices.
inline __m128 Gather(const float *table, __m128i idx) {
  // SSE2 has no gather instruction, hence the trip through memory. Indices must already be
  // clamped, as nothing is checked here; both callers pass results of IndexOfScaled.
  alignas(16) std::int32_t ix[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(ix), idx);
  return _mm_setr_ps(table[ix[0]], table[ix[1]], table[ix[2]], table[ix[3]]);
}

// Writes four pixels of three bytes red, green, blue; a byte whose mask lane is clear
// becomes 0.
inline void StoreRgb(std::uint8_t *p, __m128i blue, __m128i green, __m128i red, __m128i maskB, __m128i maskG,
                     __m128i maskR) {
  alignas(16) std::int32_t ob[4], og[4], orr[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(ob), _mm_and_si128(blue, maskB));
  _mm_store_si128(reinterpret_cast<__m128i *>(og), _mm_and_si128(green, maskG));
  _mm_store_si128(reinterpret_cast<__m128i *>(orr), _mm_and_si128(red, maskR));
  for (int j = 0; j < 4; ++j, p += 3) {
    p[0] = static_cast<std::uint8_t>(orr[j]);
    p[1] = static_cast<std::uint8_t>(og[j]);
    p[2] = static_cast<std::uint8_t>(ob[j]);
  }
}

} // namespace

// Only the luminance goes through the tone table; each channel's distance from it is then scaled
// by the same gain. With ByteScale 1, Epsilon 2.55, l = 100 and lt = 150 the gain is 152.55 /
// 102.55, about 1.49, so a channel of 120 becomes 20 * 1.49 + 150, rounded to 180.
void MapLumaRgbRowSse(const float *r, const float *g, const float *b, int step, int count, const float *table,
                      const TToneMapping &m, std::uint8_t *dst) {
  const Consts c(m);
  const __m128 wr = _mm_set1_ps(0.299f), wg = _mm_set1_ps(0.587f), wb = _mm_set1_ps(0.114f);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) * step;
    const __m128 R = Load4(r + k, step), G = Load4(g + k, step), B = Load4(b + k, step);
    // Having zero as the second operand turns NaN into 0, so a NaN channel adds nothing to the
    // luminance and does not spoil the other two.
    const __m128 rr = _mm_max_ps(_mm_sub_ps(R, c.offset), c.zero);
    const __m128 gg = _mm_max_ps(_mm_sub_ps(G, c.offset), c.zero);
    const __m128 bb = _mm_max_ps(_mm_sub_ps(B, c.offset), c.zero);
    // Float addition is not associative, so regrouping this sum could change the last bit and
    // break the byte-for-byte match with the plain kernel.
    const __m128 l = _mm_add_ps(_mm_add_ps(_mm_mul_ps(wr, rr), _mm_mul_ps(wg, gg)), _mm_mul_ps(wb, bb));
    // The offset was removed from the channels above, so the luminance is only scaled here.
    const __m128 lt = Gather(table, IndexOfScaled(_mm_mul_ps(l, c.scale), c));
    // Epsilon keeps the divisor above zero for black pixels; with l and lt both 0 the gain is
    // simply 1.
    const __m128 f = _mm_div_ps(_mm_add_ps(lt, c.epsilon), _mm_add_ps(l, c.epsilon));
    auto out = [&](__m128 x) {
      return ByteOf(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(x, l), f), lt), c.byteScale), c);
    };
    StoreRgb(dst + 3 * i, out(bb), out(gg), out(rr), _mm_castps_si128(_mm_cmpgt_ps(B, c.limit)),
             _mm_castps_si128(_mm_cmpgt_ps(G, c.limit)), _mm_castps_si128(_mm_cmpgt_ps(R, c.limit)));
  }
  const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) * step;
  MapLumaRgbRowPlain(r + k, g + k, b + k, step, count - i, table, m, dst + 3 * i);
}

// Luminance comes from the first plane alone. The chroma terms are already differences from
// luminance, so they are multiplied by the gain and added to lt without subtracting l; with U and
// V at 0 all three bytes equal the toned luminance.
void MapLumaYuvRowSse(const float *y, const float *u, const float *v, int step, int count, const float *table,
                      const TToneMapping &m, std::uint8_t *dst) {
  const Consts c(m);
  const __m128 cub = _mm_set1_ps(2.0283976f), cug = _mm_set1_ps(-0.3939307f), cvg = _mm_set1_ps(0.5808092f),
               cvr = _mm_set1_ps(1.1402508f);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) * step;
    const __m128 Y = Load4(y + k, step), U = Load4(u + k, step), V = Load4(v + k, step);
    const __m128 l = _mm_max_ps(_mm_sub_ps(Y, c.offset), c.zero);
    const __m128 lt = Gather(table, IndexOfScaled(_mm_mul_ps(l, c.scale), c));
    const __m128 f = _mm_div_ps(_mm_add_ps(lt, c.epsilon), _mm_add_ps(l, c.epsilon));
    auto out = [&](__m128 chroma) { return ByteOf(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(chroma, f), lt), c.byteScale), c); };
    const __m128 blue = _mm_mul_ps(cub, U);
    // Both terms lower green for positive U and V: the U factor carries its minus sign, the V
    // factor is subtracted.
    const __m128 green = _mm_sub_ps(_mm_mul_ps(cug, U), _mm_mul_ps(cvg, V));
    const __m128 red = _mm_mul_ps(cvr, V);
    // Validity depends on Y only, so one mask serves all three bytes. A NaN in U or V is caught
    // later by the clamp in ByteOf, which makes the affected bytes 0.
    const __m128i valid = _mm_castps_si128(_mm_cmpgt_ps(Y, c.limit));
    StoreRgb(dst + 3 * i, out(blue), out(green), out(red), valid, valid, valid);
  }
  const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) * step;
  MapLumaYuvRowPlain(y + k, u + k, v + k, step, count - i, table, m, dst + 3 * i);
}

} // namespace quenlith
