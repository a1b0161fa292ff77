// The row kernels of the FITS reader and writer: vector and plain twins give the same
// bytes on every sample type, width, alignment and special value.
#include "formats/FitsRows.h"

#include "core/NoData.h"
#include "formats/Fits.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;

namespace {

// NaN and Inf enter the conversion kernels through StoredRow and the encoders through a table of
// specials. NaN is unequal even to itself, so the tests compare results by their bytes, never
// float by float.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Big-endian bytes of count random samples of a BITPIX, special values mixed in.
std::vector<unsigned char> StoredRow(int bitpix, std::size_t count, unsigned seed) {
  // The fixed seed repeats the same row on every run, so a failing case can be reproduced.
  std::mt19937 rng(seed);
  const std::size_t bytes = static_cast<std::size_t>(std::abs(bitpix) / 8);
  // The 16 bytes after the last sample stay zero. The tests use at most start 3 plus width 75,
  // that is 78 of the 80 samples they request.
  std::vector<unsigned char> row(count * bytes + 16);
  const float floats[] = {NaN, Inf, -Inf, 3e20f, -1e30f, -1e11f, -0.0f, 1e17f, 7.0f, -1e9f};
  const double doubles[] = {NAN, 1e30, -1e30, 2e17, -5.0, 7.0};
  for (std::size_t i = 0; i < count; ++i) {
    // One draw gives 32 random bits. For BITPIX 8 and 16 the byte loop below stores just the
    // lowest one or two bytes of it.
    std::uint64_t v = rng();
    if (bitpix == -32) {
      const float f =
          rng() % 4 == 0 ? floats[rng() % std::size(floats)] : std::uniform_real_distribution<float>(-1e5f, 1e5f)(rng);
      v = std::bit_cast<std::uint32_t>(f);
    } else if (bitpix == -64) {
      const double d =
          rng() % 4 == 0 ? doubles[rng() % std::size(doubles)] : std::uniform_real_distribution<double>(-1e5, 1e5)(rng);
      v = std::bit_cast<std::uint64_t>(d);
    } else if (rng() % 5 == 0) {
      v = 7; // the blank of the rules below
    }
    // The highest byte goes first, as FITS stores it: for two bytes 0x1234 is shifted by 8 to give
    // 0x12, then by 0 to give 0x34.
    for (std::size_t b = 0; b < bytes; ++b)
      row[i * bytes + b] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - b)));
  }
  return row;
}

// Comparing with memcmp lets equal NaNs match and tells -0.0 from 0.0, which == would do the other
// way round. The size test comes first so that memcmp cannot run past the shorter vector.
bool SameBytes(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

} // namespace

TEST(FitsRows, ConversionTwinsAgree) {
  struct Case {
    const char *name;
    int bitpix;
    double bscale, bzero;
    bool blankStored, blankValue;
    float blank;
  };
  // In the 16-bit blank value case 32775 is 7 + 32768, so the sevens StoredRow mixes in hit it.
  // The zero point 3e7 lies above 2^24 = 16777216, where a float no longer holds every integer:
  // 30000001 has no exact float.
  const Case cases[] = {
      {"8", 8, 1, 0, false, false, 0},
      {"8 scaled blank", 8, 0.5, -3, true, false, 0},
      {"16", 16, 1, 32768, false, false, 0},
      {"16 signed", 16, 1, 0, false, false, 0},
      {"16 negative zero point", 16, 1, -1000, false, false, 0},
      {"16 blank", 16, 1, 32768, true, false, 0},
      {"16 blank value", 16, 1, 32768, false, true, 32775.0f},
      {"16 zero point beyond single precision", 16, 1, 3e7, false, false, 0},
      {"16 scaled blank", 16, 0.25, -12.5, true, false, 0},
      {"32 blank", 32, 0.001, 1000, true, false, 0},
      {"-32", -32, 1, 0, false, false, 0},
      {"-32 blank value", -32, 1, 0, false, true, 7.0f},
      {"-32 no-data blank", -32, 1, 0, false, true, NoData},
      {"-32 scaled", -32, 2, 1, false, false, 0},
      {"-64", -64, 2, 1, false, true, 13.0f},
  };
  for (const Case &c : cases) {
    TSampleRule rule;
    rule.Bitpix = c.bitpix;
    rule.Bscale = c.bscale;
    rule.Bzero = c.bzero;
    // A zero point alone is enough to switch scaling on: bscale 1 with bzero 32768 gives true,
    // while 1 with 0 gives false.
    rule.Scale = c.bscale != 1 || c.bzero != 0;
    rule.BlankStoredOn = c.blankStored;
    rule.BlankStored = 7;
    rule.BlankValueOn = c.blankValue;
    rule.BlankValue = c.blank;
    // Every field has to be set before this call, because Linear and Table are read from the rule
    // afterwards. Zero points 32768 and -1000 are expected to give Linear, 3e7 is not.
    BuildSampleTable(rule);
    // Unscaled 16-bit samples without a blank take the vector kernel's adding road.
    EXPECT_EQ(rule.Linear, c.bitpix == 16 && c.bscale == 1 && !c.blankStored && !c.blankValue && c.bzero < 1e7)
        << c.name;
    const std::size_t bytes = static_cast<std::size_t>(std::abs(c.bitpix) / 8);
    const std::vector<unsigned char> row = StoredRow(c.bitpix, 80, 3);
    // Start moves the source by whole samples, for 16-bit data by 0, 2 or 6 bytes, so the kernels
    // meet different alignments. The widths include zero and odd lengths, which leave remainders
    // after any group of four.
    for (const std::size_t start : {0, 1, 3})
      for (const std::size_t width : {0, 1, 3, 4, 5, 11, 64, 75}) {
        SCOPED_TRACE(std::string(c.name) + " start " + std::to_string(start) + " width " + std::to_string(width));
        // One float more than the width serves as a guard. SameBytes compares it too, so checking
        // the guard of the plain row alone afterwards covers both kernels.
        std::vector<float> plain(width + 1, 5.0f), vector(width + 1, 5.0f);
        // Both tallies start at zero with one entry per table entry. Without a table they are
        // empty, the kernels get a null pointer, and the later comparison holds trivially.
        std::vector<std::uint32_t> plainCounts(rule.Table.size()), vectorCounts(rule.Table.size());
        ConvertSamplesPlain(row.data() + start * bytes, plain.data(), width, rule,
                            rule.Table.empty() ? nullptr : plainCounts.data());
        ConvertSamplesSse(row.data() + start * bytes, vector.data(), width, rule,
                          rule.Table.empty() ? nullptr : vectorCounts.data());
        ASSERT_TRUE(SameBytes(plain, vector));
        ASSERT_EQ(plainCounts, vectorCounts);
        ASSERT_EQ(plain[width], 5.0f) << "wrote past the row";
      }
  }
}

TEST(FitsRows, ConversionFollowsTheValueRules) {
  // -32 without scaling: NaN and values below NoData are no data, values above the largest
  // accepted value are lowered to it, the blank value is no data.
  TSampleRule rule;
  rule.Bitpix = -32;
  rule.BlankValueOn = true;
  rule.BlankValue = 7.0f;
  // Input and expectation pair up by index: -2e11 becomes NoData while -1e10 passes, and 3e20 and
  // Inf both drop to 1e17, which itself stays. The -0.0 must keep its sign.
  const float in[] = {NaN, -Inf, -2e11f, NoData, -1e10f, 3e20f, Inf, 7.0f, 1e17f, -0.0f, 2.5f, -1.0f};
  const float want[] = {NoData, NoData, NoData, NoData, -1e10f, 1e17f, 1e17f, NoData, 1e17f, -0.0f, 2.5f, -1.0f};
  std::vector<unsigned char> bytes(4 * std::size(in));
  for (std::size_t i = 0; i < std::size(in); ++i) {
    const std::uint32_t v = std::bit_cast<std::uint32_t>(in[i]);
    for (int b = 0; b < 4; ++b)
      bytes[4 * i + static_cast<std::size_t>(b)] = static_cast<unsigned char>(v >> (24 - 8 * b));
  }
  std::vector<float> out(std::size(in));
  // Only the vector kernel runs here, since ConversionTwinsAgree already ties the plain one to it.
  // No table is built for this rule, so there is nothing to count into.
  ConvertSamplesSse(bytes.data(), out.data(), out.size(), rule, nullptr);
  EXPECT_TRUE(SameBytes(out, std::vector<float>(std::begin(want), std::end(want))));
}

TEST(FitsRows, EncodingTwinsAgree) {
  struct Case {
    const char *name;
    int bitpix;
    double bzero, inverse;
    bool blanks;
    std::int64_t storedBlank;
  };
  const Case cases[] = {
      {"16", 16, 30000.0, 1.0, false, -32768},
      {"16 blanks", 16, 100.0, 0.5, true, -32767},
      {"16 blank at the top", 16, 0.0, 1.0, true, 32767},
      {"32", 32, 0.0, 1000.0, false, -2147483647},
      {"32 blanks", 32, -5.0, 1e3, true, -2147483000},
      {"32 blank at the top", 32, 0.0, 1.0, true, 2147483647},
      {"-32", -32, 0, 1, false, 0},
      {"-32 blanks", -32, 0, 1, true, 0},
  };
  std::mt19937 rng(9);
  std::vector<float> values(90);
  // The halves show how ties round: to even, 2.5 gives 2 and 3.5 gives 4. As a float, 2147483647
  // becomes 2147483648, one more than a signed 32-bit integer holds.
  const float specials[] = {NoData,   NaN,       Inf,  -Inf, -1e9f, 0.0f,  -0.0f,  32767.0f,
                            32767.5f, -32768.5f, 2.5f, 3.5f, -2.5f, 1e12f, -1e12f, 2147483647.0f};
  // Every third value is a special, so specials sit among ordinary values within a vector group.
  // The 30 places cycle through the whole list, and width 80 from start 0 already reaches each
  // entry.
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = i % 3 == 0 ? specials[(i / 3) % std::size(specials)]
                           : std::uniform_real_distribution<float>(-70000.0f, 70000.0f)(rng);
  for (const Case &c : cases) {
    TWriteScale s;
    s.Bitpix = c.bitpix;
    s.Bzero = c.bzero;
    s.Inverse = c.inverse;
    s.Blanks = c.blanks;
    s.StoredBlank = c.storedBlank;
    s.BlankFloat = -123.0f;
    const std::size_t bytes = c.bitpix == 16 ? 2 : 4;
    // The furthest read is start 3 plus width 80, 83 of the 90 values.
    for (const std::size_t start : {0, 1, 3})
      for (const std::size_t width : {0, 1, 3, 4, 5, 7, 8, 9, 17, 80}) {
        SCOPED_TRACE(std::string(c.name) + " start " + std::to_string(start) + " width " + std::to_string(width));
        // The last byte is the guard. The whole-vector comparison includes it, so testing it in
        // one buffer is enough for both; at width 0 it is the only byte there.
        std::vector<unsigned char> plain(width * bytes + 1, 0xA5), vector(width * bytes + 1, 0xA5);
        EncodeSamplesPlain(values.data() + start, width, s, plain.data());
        EncodeSamplesSse(values.data() + start, width, s, vector.data());
        ASSERT_EQ(plain, vector);
        ASSERT_EQ(vector.back(), 0xA5) << "wrote past the row";
      }
  }
}
