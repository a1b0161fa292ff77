/*
 * Holds the lookup tables and plain loops behind the row routines and chooses between each plain
 * loop and its vector twin. FillFloats and ZeroBuffer choose by their useSse argument and
 * PlainPathsForced, CombineFloatRows by UseSSE alone. The vector kernels pass leftover elements to
 * some of these plain loops, so a change to one twin must be made in the other too. Both tables
 * are filled by a static object during start-up.
 */
#include "core/RowOps.h"

#include "core/Cpu.h"
#include "core/NoData.h"

#include <cmath>
#include <cstring>

namespace quenlith {

std::array<float, ExpTableSize> ExpTable{};
SimdConstantBlock SimdConstants{};

namespace {
// The tables exist before main() so that no routine can meet them empty.
struct StartUp {
  // Static objects of one file are set up in order of definition, so the tables must stay above
  // g_startUp. Static objects of other files have no fixed order to this one and must not rely on
  // filled tables.
  StartUp() {
    BuildExpTable();
    BuildSimdConstants();
  }
} g_startUp;
} // namespace

void BuildExpTable() {
  // Entry 1024, for example, is exp(-1), about 0.3679.
  for (int i = 0; i < ExpTableSize; ++i)
    ExpTable[i] = static_cast<float>(std::pow(2.718281828459, -i / 1024.0));
}

double SafeArcTan2(double y, double x) {
  // The sign of a tiny x is dropped: for y = 0 and x = -1e-60 the result is 0, not pi.
  if (std::fabs(x) < 1e-50)
    x = 1e-50;
  return std::atan2(y, x);
}

bool CompareBytes(const void *a, const void *b, int len) {
  if (len <= 0)
    return true;
  return std::memcmp(a, b, static_cast<size_t>(len)) == 0;
}

void CopyFloatRows(const float *src, float *dst, int count, int rows, int srcStride, int dstStride) {
  if (count <= 0)
    return;
  for (int r = 0; r < rows; ++r) {
    // memmove lets source and destination overlap within a row; across rows the copy runs in
    // ascending row order.
    std::memmove(dst, src, static_cast<size_t>(count) * sizeof(float));
    src += srcStride;
    dst += dstStride;
  }
}

void FillFloatsPlain(float *values, int count, float value) {
  for (int i = 0; i < count; ++i)
    values[i] = value;
}

void FillFloats(float *values, int count, bool useSse, float value) {
  if (useSse && !PlainPathsForced())
    FillFloatsSse(values, count, value);
  else
    FillFloatsPlain(values, count, value);
}

void ZeroBufferPlain(void *buffer, int bytes) {
  if (bytes <= 0)
    return;
  auto *p = static_cast<unsigned char *>(buffer);
  const int words = bytes / 4;
  const std::uint32_t zero = 0;
  // memcpy is used because buffer need not be 4-byte aligned. Of 11 bytes, two words cover 0..7
  // and the loop below 8..10.
  for (int i = 0; i < words; ++i)
    std::memcpy(p + 4 * i, &zero, 4);
  for (int i = words * 4; i < bytes; ++i)
    p[i] = 0;
}

void ZeroBuffer(void *buffer, int bytes, bool useSse) {
  if (useSse && !PlainPathsForced())
    ZeroBufferSse(buffer, bytes);
  else
    ZeroBufferPlain(buffer, bytes);
}

void CombineFloatRowsPlain(const float *a, const float *b, float *dst, int columns, int rows, int strideA,
                           int strideB, int strideDst, int op, float factor) {
  if (op != RowOpAdd && op != RowOpSubtract && op != RowOpScaledAdd)
    return;
  for (int r = 0; r < rows; ++r) {
    for (int x = 0; x < columns; ++x) {
      // Both inputs are read before dst[x] is written, which lets dst be a or b itself.
      const float va = a[x];
      const float vb = b[x];
      if (IsValid(va) && IsValid(vb)) {
        if (op == RowOpAdd)
          dst[x] = va + vb;
        else if (op == RowOpSubtract)
          dst[x] = va - vb;
        else
          dst[x] = va * factor + vb;
      } else {
        dst[x] = va;
      }
    }
    a += strideA;
    b += strideB;
    dst += strideDst;
  }
}

void CombineFloatRows(const float *a, const float *b, float *dst, int columns, int rows, int strideA,
                      int strideB, int strideDst, int op, float factor) {
  if (UseSSE)
    CombineFloatRowsSse(a, b, dst, columns, rows, strideA, strideB, strideDst, op, factor);
  else
    CombineFloatRowsPlain(a, b, dst, columns, rows, strideA, strideB, strideDst, op, factor);
}

void BuildSimdConstants() {
  const float floats[SimdConstantGroups] = {-1e9f, 1e18f, -9e8f, 1.0f, 1e25f, -1e25f, -1.0f, 1e-25f,
                                            0.0f,  0.0f,  0.0f,  10.0f, 0.5f, 0.02f, 0.01f};
  for (int k = 0; k < SimdConstantGroups; ++k) {
    for (int lane = 0; lane < 4; ++lane) {
      auto &slot = SimdConstants.lanes[k * 4 + lane];
      // Groups 8 to 10 are set as bit patterns: the sign bit alone, all bits but the sign, and
      // zero. Their 0.0f entries above only keep the later indexes in place.
      if (k == 8)
        slot.u = 0x80000000u;
      else if (k == 9)
        slot.u = 0x7FFFFFFFu;
      else if (k == 10)
        slot.u = 0;
      else
        slot.f = floats[k];
    }
  }
}

} // namespace quenlith
