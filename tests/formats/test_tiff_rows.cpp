// The row kernels of the TIFF writer: the vector and plain twins give the same samples on
// every sample type, pixel step, row length and special value, and the plain one maps
// values as the writer's clamps define it.
#include "formats/TiffRows.h"

#include "core/NoData.h"
#include "core/PlaneScan.h"
#include "core/Statistics.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

using namespace quenlith;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

} // namespace

TEST(TiffRows, VectorAndPlainKernelsAgree) {
  const float specials[] = {NoData, NaN,           Inf,          -Inf,          -1e30f,   1e30f,     0.0f,     -0.0f,
                            0.5f,   1.5f,          2.5f,         65534.5f,      65535.0f, 65535.49f, 65535.5f, -0.49f,
                            1e9f,   4294967295.0f, 4.2949673e9f, 2147483648.0f, 12.5f,    -100.5f,   30000.25f};
  const TTiffLevels levels[] = {
      {1, 0, 1},       {1, -100.5, 65535.0 / 30100.75}, {1, 10, 65535.0 / 49990},
      {2, 0, 65537.0}, {2, -3, 4294967295.0 / 70003},   {2, 0, 1},
      {3, 0, 1},       {3, 12.5, 1.0 / 3987.5},
  };
  std::mt19937 rng(5);
  for (const TTiffLevels &l : levels)
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}})
      for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                                      std::size_t{37}, std::size_t{1001}}) {
        SCOPED_TRACE(::testing::Message()
                     << "type " << l.SampleType << " black " << l.Black << " step " << step << " count " << count);
        std::vector<float> src(count + 1);
        for (std::size_t i = 0; i < src.size(); ++i)
          src[i] = rng() % 3 == 0 ? specials[rng() % std::size(specials)]
                                  : std::uniform_real_distribution<float>(-5000.0f, 80000.0f)(rng);
        const std::size_t bytes = l.SampleType == 1 ? 2 : 4;
        // Offset by one value and by one sample: no alignment is assumed.
        std::vector<std::uint8_t> plain(count * step * bytes + 16, 0xAB), vector(plain);
        MapTiffRowPlain(src.data() + 1, count, l, plain.data() + bytes, step);
        MapTiffRowSse(src.data() + 1, count, l, vector.data() + bytes, step);
        ASSERT_EQ(plain, vector);
      }
}

TEST(TiffRows, PlainKernelMapsAsTheClamps) {
  const float values[] = {NoData, NaN, -1e30f, 0.5f, 1.5f, 2.5f, 65534.5f, 65535.5f, 1e30f, -0.49f, 100.0f};
  const std::uint16_t words[] = {0, 0, 0, 0, 2, 2, 65534, 65535, 65535, 0, 100};
  std::uint16_t out[std::size(values)] = {};
  MapTiffRowPlain(values, std::size(values), {1, 0, 1}, out, 1);
  for (std::size_t i = 0; i < std::size(values); ++i)
    EXPECT_EQ(out[i], words[i]) << values[i];

  // Black 100 and white 300 spread over the 16-bit range: 200 -> 32767.5 -> 32768.
  const float stretched[] = {100.0f, 200.0f, 300.0f, 99.0f, 301.0f};
  const std::uint16_t expected[] = {0, 32768, 65535, 0, 65535};
  std::uint16_t grey[std::size(stretched)] = {};
  MapTiffRowPlain(stretched, std::size(stretched), {1, 100, 65535.0 / 200}, grey, 1);
  for (std::size_t i = 0; i < std::size(stretched); ++i)
    EXPECT_EQ(grey[i], expected[i]) << stretched[i];

  // 32-bit integers: 65536 x 65535 + 0.5 ties to the even neighbour; the top stays.
  const float big[] = {65535.0f, 1e30f, NaN};
  std::uint32_t dwords[3] = {};
  MapTiffRowPlain(big, 3, {2, -0.5 / 65536, 65536}, dwords, 1);
  EXPECT_EQ(dwords[0], 4294901760u);
  EXPECT_EQ(dwords[1], 4294967295u);
  EXPECT_EQ(dwords[2], 0u);
}

// The batch save's pass over a row (the extremes kernels of the statistics): both twins
// lower the same values and find the extremes UpdateMinMax's own row pass finds (compared
// as it stores them, a zero as +0).
TEST(TiffRows, ExtremesKernelsAgreeWithEachOtherAndWithTheMinMaxPass) {
  const float specials[] = {NoData, NaN, Inf, -Inf, -1e30f, 1e30f, 2e18f, MaxFloatValue, 0.0f, -0.0f, -1e9f, -0.99e9f};
  std::mt19937 rng(9);
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                                  std::size_t{37}, std::size_t{1001}})
    for (const int share : {1, 3, 100}) { // every value, a third or one in a hundred special
      SCOPED_TRACE(::testing::Message() << "count " << count << " share " << share);
      std::vector<float> row(count + 1);
      for (float &v : row)
        v = rng() % share == 0 ? specials[rng() % std::size(specials)]
                               : std::uniform_real_distribution<float>(-5000.0f, 80000.0f)(rng);
      std::vector<float> plain(row), vector(row), scanned(row);
      float plainLo = 1e20f, plainHi = -1e20f, vectorLo = 1e20f, vectorHi = -1e20f;
      // Offset by one value: no alignment is assumed.
      MinMaxRowPlain(plain.data() + 1, count, plainLo, plainHi);
      MinMaxRowSse(vector.data() + 1, count, vectorLo, vectorHi);
      TScanPlan plan;
      plan.Extremes = true;
      TScanTotals totals;
      ScanRowPlain(scanned.data() + 1, count, plan, totals);
      const TPlaneExtremes want = ExtremesOf(totals);
      EXPECT_EQ(std::memcmp(plain.data(), scanned.data(), row.size() * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(vector.data(), scanned.data(), row.size() * sizeof(float)), 0);
      for (const auto &[lo, hi] : {std::pair{plainLo, plainHi}, std::pair{vectorLo, vectorHi}}) {
        TScanTotals t;
        t.Lo = lo;
        t.Hi = hi;
        const TPlaneExtremes got = ExtremesOf(t);
        EXPECT_EQ(got.Found, want.Found);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got.Min), std::bit_cast<std::uint32_t>(want.Min));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got.Max), std::bit_cast<std::uint32_t>(want.Max));
      }
    }
}
