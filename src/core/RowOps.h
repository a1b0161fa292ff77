#pragma once
// Small numeric routines shared by the whole program: integer clamps for lookup tables,
// a table-driven exp(-x), a tolerant arc tangent, fills and copies of float rectangles,
// the row-wise combination of two float images that respects the no-data convention,
// and the 4-lane constants of the vector paths. Free functions over plain arrays,
// safe in worker threads once BuildExpTable and BuildSimdConstants have run.
#include <array>
#include <cstdint>

namespace quenlith {

inline constexpr int RowOpCopy = 0;
inline constexpr int RowOpAdd = 1;
inline constexpr int RowOpSubtract = 2;
inline constexpr int RowOpScaledAdd = 3;

constexpr int ClampByte(int i) {
  return i < 0 ? 0 : (i > 255 ? 255 : i);
}
// Clamps to 0..1023 and keeps the low 8 bits (256 -> 0, 1023 -> 255): the byte table of
// the four-gradient palette wraps on purpose.
constexpr int ClampByte1023(int i) {
  return (i < 0 ? 0 : (i > 1023 ? 1023 : i)) & 0xFF;
}
constexpr int ClampWord(int i) {
  return i < 0 ? 0 : (i > 65535 ? 65535 : i);
}

// exp(-i/1024) for i = 0..8191.
inline constexpr int ExpTableSize = 8192;
extern std::array<float, ExpTableSize> ExpTable;
void BuildExpTable();
// exp(-|x|) from ExpTable with linear interpolation; beyond the table it falls off as 1/x.
// Inline: the star-profile fit calls it for every pixel of every trial.
inline float ExpNegLookup(double x) {
  const double a = (x < 0 ? -x : x) * 1024.0;
  // Tested as "not within the table" so that NaN takes the tail and is never converted to
  // an integer.
  if (!(a < 8191.0))
    return static_cast<float>(ExpTable[8191] * 2048.0 / (a - 6143.0));
  const int i = static_cast<int>(a);
  return static_cast<float>(ExpTable[i] + (ExpTable[i + 1] - ExpTable[i]) * (a - i));
}

// atan2(y, x), with |x| < 1e-50 replaced by +1e-50.
double SafeArcTan2(double y, double x);

// True when the first len bytes are equal (true for len <= 0).
bool CompareBytes(const void *a, const void *b, int len);

// rows rows of count floats; the pointers advance by their strides (in elements).
void CopyFloatRows(const float *src, float *dst, int count, int rows, int srcStride, int dstStride);

void FillFloats(float *values, int count, bool useSse, float value);
void ZeroBuffer(void *buffer, int bytes, bool useSse);

// Pixel-wise A op B over a rectangle: both valid -> A + B, A - B or A * factor + B;
// either invalid -> A. Any other op writes nothing. dst may alias a or b.
// Takes the vector path when UseSSE is on.
void CombineFloatRows(const float *a, const float *b, float *dst, int columns, int rows, int strideA, int strideB,
                      int strideDst, int op, float factor);

// The twins behind FillFloats, ZeroBuffer and CombineFloatRows. The Sse kernels do whole
// vectors and hand the rest of each row to the plain kernel.
void FillFloatsPlain(float *values, int count, float value);
void FillFloatsSse(float *values, int count, float value);
void ZeroBufferPlain(void *buffer, int bytes);
void ZeroBufferSse(void *buffer, int bytes);
void CombineFloatRowsPlain(const float *a, const float *b, float *dst, int columns, int rows, int strideA, int strideB,
                           int strideDst, int op, float factor);
void CombineFloatRowsSse(const float *a, const float *b, float *dst, int columns, int rows, int strideA, int strideB,
                         int strideDst, int op, float factor);

// Fifteen 4-lane constants of the vector paths, 16-byte aligned, group k at [k * 4].
inline constexpr int SimdConstantGroups = 15;
struct alignas(16) SimdConstantBlock {
  union Lane {
    float f;
    std::uint32_t u;
  } lanes[SimdConstantGroups * 4];
};
extern SimdConstantBlock SimdConstants;
void BuildSimdConstants();

} // namespace quenlith
