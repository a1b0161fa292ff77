// Clamps, the exp table, the tolerant arc tangent, fills and the row combination with
// their vector twins.
#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/RowOps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

using namespace quenlith;

namespace {

// Checks clamps, lookups and row kernels against small tables of expected values, and the vector
// kernels against their plain twins on equal input. Tests of a public entry choose the twin with
// ForcePlainPaths, a program-wide switch they turn off again at the end. The twin tests preset
// their buffers with a marker and compare more than the range written, so a stray write is noticed
// too.
TEST(RowOps, IntegerClamps) {
  struct Case {
    int (*fn)(int);
    int in;
    int out;
  };
  // Between 0 and 1023 ClampByte1023 keeps the low eight bits instead of saturating: 300 = 256 +
  // 44 gives 44 and 512 gives 0. Below 0 it returns 0, and 2000 gives 255.
  const Case cases[] = {
      {ClampByte, -5, 0},          {ClampByte, 256, 255},       {ClampByte, 17, 17},
      {ClampWord, 70000, 65535},   {ClampWord, -1, 0},          {ClampWord, 65535, 65535},
      {ClampByte1023, 512, 0},     {ClampByte1023, 2000, 255},  {ClampByte1023, 300, 44},
      {ClampByte1023, 1023, 255},  {ClampByte1023, -3, 0},      {ClampByte1023, 255, 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.fn(c.in), c.out);
  }
}

TEST(RowOps, ExpNegLookupFollowsTheTableAndItsTail) {
  EXPECT_FLOAT_EQ(ExpNegLookup(0.0), 1.0f);
  EXPECT_NEAR(ExpNegLookup(1.0), std::exp(-1.0), 1e-6);
  // The sign of the argument is ignored.
  EXPECT_EQ(ExpNegLookup(-1.0), ExpNegLookup(1.0));
  EXPECT_NEAR(ExpNegLookup(3.3), std::exp(-3.3), 1e-5);
  // With 1024 entries per unit, 10.0 is step 10240, which lies 2049 beyond the last entry 8191.
  // The expected factor is 2048 / (2048 + 2049), so the tail falls more slowly than the true
  // exponential.
  EXPECT_FLOAT_EQ(ExpNegLookup(10.0), static_cast<float>(ExpTable[8191] * 2048.0 / 4097.0));
  // Where the table ends the tail meets it.
  EXPECT_NEAR(ExpNegLookup(8191.0 / 1024.0), ExpTable[8191], 1e-9);
  EXPECT_TRUE(std::isnan(ExpNegLookup(std::nan(""))));
  // An argument this large fits no integer type, so it must reach the tail without being turned
  // into an index first.
  EXPECT_GE(ExpNegLookup(1e300), 0.0f);
  EXPECT_EQ(ExpTable[0], 1.0f);
}

TEST(RowOps, SafeArcTan2) {
  EXPECT_DOUBLE_EQ(SafeArcTan2(1, 0), std::numbers::pi / 2);
  // A tiny x counts as zero here; std::atan2 would return pi for these arguments.
  EXPECT_DOUBLE_EQ(SafeArcTan2(0, -1e-60), 0.0);
  EXPECT_DOUBLE_EQ(SafeArcTan2(-1, 0), -std::numbers::pi / 2);
  EXPECT_DOUBLE_EQ(SafeArcTan2(1, -1), 3 * std::numbers::pi / 4);
}

TEST(RowOps, CompareBytesAndCopyRows) {
  const char a[] = "abcdef";
  const char b[] = "abcxef";
  EXPECT_TRUE(CompareBytes(a, b, 3));
  EXPECT_FALSE(CompareBytes(a, b, 4));
  // Zero or negative lengths compare as equal.
  EXPECT_TRUE(CompareBytes(a, b, 0));
  EXPECT_TRUE(CompareBytes(a, b, -2));

  std::vector<float> src(12);
  for (int i = 0; i < 12; ++i)
    src[i] = static_cast<float>(i);
  std::vector<float> dst(8, -1.0f);
  // Rows start at source values 1, 5 and 9. The third column of the target keeps its -1, and eight
  // elements suffice because the last row ends after two columns.
  CopyFloatRows(src.data() + 1, dst.data(), 2, 3, 4, 3); // 2 columns of 3 rows
  EXPECT_EQ(dst, (std::vector<float>{1, 2, -1, 5, 6, -1, 9, 10}));
}

TEST(RowOps, CombineFloatRowsRules) {
  const float nd = NoData;
  struct Case {
    const char *name;
    int op;
    float a, b, factor, expected;
  };
  // The factor scales A, not B: 2 * 4 + 3 = 11. Where B is no-data, A is copied unscaled, so the
  // result is 2 and not 8.
  const Case cases[] = {
      {"add", RowOpAdd, 2, 3, 0, 5},
      {"subtract", RowOpSubtract, 2, 3, 0, -1},
      {"scaled add", RowOpScaledAdd, 2, 3, 4, 11},
      {"A no-data stays", RowOpSubtract, nd, 3, 0, nd},
      {"B no-data copies A", RowOpSubtract, 2, nd, 0, 2},
      {"B no-data copies A on scaled add", RowOpScaledAdd, 2, nd, 4, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool plain : {true, false}) {
      ForcePlainPaths(plain);
      float dst = 99;
      CombineFloatRows(&c.a, &c.b, &dst, 1, 1, 1, 1, 1, c.op, c.factor);
      EXPECT_EQ(dst, c.expected);
    }
  }
  float a = 1, b = 2, dst = 99;
  CombineFloatRows(&a, &b, &dst, 1, 1, 1, 1, 1, RowOpCopy, 1);
  EXPECT_EQ(dst, 99); // copy is not a row operation here: nothing written
  ForcePlainPaths(false);
}

// About one value in five is special: signed zeros, no-data, NaN, infinity or a number so large
// that adding it to itself overflows. A fixed seed gives the same input on each run.
std::vector<float> TwinInput(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
  const float specials[] = {0.0f, -0.0f, NoData, std::numeric_limits<float>::quiet_NaN(), 3.4e38f, -1e9f,
                            std::numeric_limits<float>::infinity()};
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = (rng() % 5 == 0) ? specials[rng() % 7] : u(rng);
  return v;
}

TEST(RowOps, CombineFloatRowsTwinsAreBitIdentical) {
  const size_t pad = 4;
  for (int op : {RowOpAdd, RowOpSubtract, RowOpScaledAdd}) {
    for (int columns = 0; columns <= 67; ++columns) {
      // Four offsets of one float each cover all positions of the data relative to a 16-byte
      // boundary.
      for (size_t offset = 0; offset < 4; ++offset) {
        const int rows = 3;
        // The five spare elements per row must keep their 7 in both outputs.
        const int stride = columns + 5;
        const size_t n = static_cast<size_t>(stride) * rows + pad + offset;
        const auto a = TwinInput(n, 11u + static_cast<unsigned>(columns));
        const auto b = TwinInput(n, 97u + static_cast<unsigned>(columns));
        std::vector<float> plain(n, 7.0f), sse(n, 7.0f);
        CombineFloatRowsPlain(a.data() + offset, b.data() + offset, plain.data() + offset, columns, rows, stride,
                              stride, stride, op, 0.37f);
        CombineFloatRowsSse(a.data() + offset, b.data() + offset, sse.data() + offset, columns, rows, stride,
                            stride, stride, op, 0.37f);
        // Compares the whole buffers as bytes, since NaN results never compare equal as floats.
        ASSERT_EQ(std::memcmp(plain.data(), sse.data(), n * sizeof(float)), 0)
            << "op " << op << " columns " << columns << " offset " << offset;
      }
    }
  }
}

TEST(RowOps, CombineInPlaceOnEitherOperand) {
  std::vector<float> a = {1, 2, 3, 4, 5, 6, 7};
  std::vector<float> b = {1, 1, 1, 1, 1, 1, 1};
  for (bool plain : {true, false}) {
    std::vector<float> x = a;
    ForcePlainPaths(plain);
    // The target is A itself, so each input has to be read before its place is overwritten.
    CombineFloatRows(x.data(), b.data(), x.data(), 7, 1, 7, 7, 7, RowOpAdd, 0);
    EXPECT_EQ(x, (std::vector<float>{2, 3, 4, 5, 6, 7, 8}));
  }
  ForcePlainPaths(false);
}

TEST(RowOps, FillAndZeroTwinsWriteExactlyTheirRange) {
  // Aligned buffers make start the exact distance from a boundary. The largest ranges end at 7 +
  // 67 = 74 floats and 7 + 134 = 141 bytes, so room for stray writes remains behind them.
  alignas(16) float floats[96];
  alignas(16) unsigned char bytes[160];
  for (int start = 0; start < 8; ++start) {
    for (int count = 0; count <= 67; ++count) {
      for (bool sse : {false, true}) {
        std::fill(std::begin(floats), std::end(floats), -5.0f);
        if (sse)
          FillFloatsSse(floats + start, count, 2.5f);
        else
          FillFloatsPlain(floats + start, count, 2.5f);
        for (int i = 0; i < 96; ++i)
          ASSERT_EQ(floats[i], (i >= start && i < start + count) ? 2.5f : -5.0f)
              << "fill start " << start << " count " << count << " sse " << sse;

        std::memset(bytes, 0xAB, sizeof bytes);
        if (sse)
          ZeroBufferSse(bytes + start, count * 2);
        else
          ZeroBufferPlain(bytes + start, count * 2);
        for (int i = 0; i < 160; ++i)
          ASSERT_EQ(bytes[i], (i >= start && i < start + count * 2) ? 0 : 0xAB)
              << "zero start " << start << " bytes " << count * 2 << " sse " << sse;
      }
    }
  }
  // Seven elements starting 8 bytes past a boundary, through the public entry.
  std::fill(std::begin(floats), std::end(floats), 0.0f);
  FillFloats(floats + 2, 7, true, 1.0f);
  for (int i = 2; i < 9; ++i)
    EXPECT_EQ(floats[i], 1.0f);
  EXPECT_EQ(floats[9], 0.0f);
}

TEST(RowOps, SimdConstantsHoldTheirLanes) {
  // Constants are stored in groups of four equal lanes, so lane k of group g is element g * 4 + k.
  const auto &l = SimdConstants.lanes;
  // Aligned SSE loads fault on an address that is not a multiple of 16.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&l[0]) % 16, 0u);
  for (int lane = 0; lane < 4; ++lane) {
    EXPECT_EQ(l[0 * 4 + lane].f, -1e9f);
    EXPECT_EQ(l[1 * 4 + lane].f, 1e18f);
    EXPECT_EQ(l[3 * 4 + lane].f, 1.0f);
    EXPECT_EQ(l[6 * 4 + lane].f, -1.0f);
    // The masks for the sign bit and for the remaining bits are compared as integers, because
    // 0x7FFFFFFF read as a float is a NaN and would not equal itself.
    EXPECT_EQ(l[8 * 4 + lane].u, 0x80000000u);
    EXPECT_EQ(l[9 * 4 + lane].u, 0x7FFFFFFFu);
    EXPECT_EQ(l[10 * 4 + lane].u, 0u);
    EXPECT_EQ(l[14 * 4 + lane].f, 0.01f);
  }
}

} // namespace
