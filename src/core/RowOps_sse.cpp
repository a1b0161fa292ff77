// Vector kernels of RowOps: whole vectors here, the rest of each row by the plain kernel.
#include "core/NoData.h"
#include "core/RowOps.h"

#include <emmintrin.h>

#include <cstdint>

namespace quenlith {

namespace {
// Elements before the first 16-byte boundary, limited to count.
int HeadCount(const void *p, int elementSize, int count) {
  const auto misalign = reinterpret_cast<std::uintptr_t>(p) & 15u;
  // An address ending in 8 has misalign 8: floats need (16 - 8) / 4 = 2 elements, bytes need 8.
  // The division is exact only if the address is a multiple of elementSize.
  int head = misalign == 0 ? 0 : static_cast<int>((16u - misalign) / static_cast<unsigned>(elementSize));
  return head > count ? count : head;
}
} // namespace

void FillFloatsSse(float *values, int count, float value) {
  if (count <= 0)
    return;
  // A pointer that is not even float-aligned can never reach a 16-byte boundary in steps of 4.
  if ((reinterpret_cast<std::uintptr_t>(values) & 3u) != 0) {
    FillFloatsPlain(values, count, value);
    return;
  }
  const int head = HeadCount(values, 4, count);
  // The head is filled singly because _mm_store_ps needs a 16-byte aligned address. With head 2
  // and count 11, the vectors cover 2..9 and the last call element 10.
  FillFloatsPlain(values, head, value);
  const __m128 v = _mm_set1_ps(value);
  int i = head;
  for (; i + 4 <= count; i += 4)
    _mm_store_ps(values + i, v);
  FillFloatsPlain(values + i, count - i, value);
}

void ZeroBufferSse(void *buffer, int bytes) {
  if (bytes <= 0)
    return;
  auto *p = static_cast<unsigned char *>(buffer);
  // In steps of one byte any address reaches the boundary, so no plain fallback is needed.
  const int head = HeadCount(p, 1, bytes);
  for (int i = 0; i < head; ++i)
    p[i] = 0;
  const __m128i zero = _mm_setzero_si128();
  int i = head;
  for (; i + 16 <= bytes; i += 16)
    _mm_store_si128(reinterpret_cast<__m128i *>(p + i), zero);
  for (; i < bytes; ++i)
    p[i] = 0;
}

void CombineFloatRowsSse(const float *a, const float *b, float *dst, int columns, int rows, int strideA,
                         int strideB, int strideDst, int op, float factor) {
  if (op != RowOpAdd && op != RowOpSubtract && op != RowOpScaledAdd)
    return;
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128 vfactor = _mm_set1_ps(factor);
  for (int r = 0; r < rows; ++r) {
    int x = 0;
    for (; x + 4 <= columns; x += 4) {
      const __m128 va = _mm_loadu_ps(a + x);
      const __m128 vb = _mm_loadu_ps(b + x);
      // A lane is all ones only if both inputs exceed the limit; a comparison with NaN is false,
      // so NaN counts as no data.
      const __m128 valid = _mm_and_ps(_mm_cmpgt_ps(va, limit), _mm_cmpgt_ps(vb, limit));
      __m128 result;
      if (op == RowOpAdd)
        result = _mm_add_ps(va, vb);
      else if (op == RowOpSubtract)
        result = _mm_sub_ps(va, vb);
      else
        result = _mm_add_ps(_mm_mul_ps(va, vfactor), vb);
      // Takes the result where the mask is set and a's value elsewhere. Both inputs are loaded
      // before this store, so dst may equal a or b.
      _mm_storeu_ps(dst + x, _mm_or_ps(_mm_and_ps(valid, result), _mm_andnot_ps(valid, va)));
    }
    // Of 10 columns, 8 are done above and 2 here; the zero strides do not matter for a single row.
    CombineFloatRowsPlain(a + x, b + x, dst + x, columns - x, 1, 0, 0, 0, op, factor);
    a += strideA;
    b += strideB;
    dst += strideDst;
  }
}

} // namespace quenlith
