// The Bayer test on the four pattern orders and its rejections, and the checkerboard gap
// filling worked by hand on tiny planes.
#include "core/NoData.h"
#include "measure/MosaicPattern.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace quenlith;

namespace {

struct PatternGuard {
  std::array<std::array<std::int32_t, 2>, 4> saved = MosaicPattern;
  int savedMode = RowMode;
  ~PatternGuard() {
    MosaicPattern = saved;
    RowMode = savedMode;
  }
};

} // namespace

TEST(MosaicPattern, BayerTestAcceptsTheFourBayerOrdersOnly) {
  PatternGuard guard;
  struct Case {
    const char *name;
    int a, b, c, d; // (0,0), (1,0), (0,1), (1,1)
    int rowMode;
    bool bayer;
  };
  const Case cases[] = {
      {"RGGB", 0, 1, 1, 2, 1, true},  {"GRBG", 1, 0, 2, 1, 1, true},       {"GBRG", 1, 2, 0, 1, 1, true},
      {"BGGR", 2, 1, 1, 0, 1, true},  {"R G / B G", 0, 1, 2, 1, 1, false}, {"four rows", 0, 1, 1, 2, 3, false},
      {"CMYG", 3, 4, 5, 1, 1, false}, {"unset", -1, -1, -1, -1, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MosaicPattern[0] = {c.a, c.b};
    MosaicPattern[1] = {c.c, c.d};
    EXPECT_EQ(MosaicIsBayer(c.rowMode), c.bayer);
  }
}

TEST(MosaicPattern, CheckerboardGapsTakeTheMeanOfTheirValidNeighbours) {
  // 4 x 3, phase 1: gaps at (1,0), (3,0); (0,1), (2,1); (1,2), (3,2).
  std::vector<float> p = {10, 0,  30,  0,  //
                          0,  50, 0,   70, //
                          90, 0,  110, 0}; //
  InterpolateCheckerboardGaps(p.data(), 4, 3, 4, 1);
  // Middle row: (0,1) from right, up, down; (2,1) from left, right, up, down.
  EXPECT_FLOAT_EQ(p[4], (50.0f + 10 + 90) / 3);
  EXPECT_FLOAT_EQ(p[6], (50.0f + 70 + 30 + 110) / 4);
  // First row: (1,0) between 10 and 30 with 50 below; (3,0) last column: left and lower.
  EXPECT_FLOAT_EQ(p[1], (10.0f + 30 + 50) / 3);
  EXPECT_FLOAT_EQ(p[3], (30.0f + 70) / 2);
  // Last row reads the row above instead of below.
  EXPECT_FLOAT_EQ(p[9], (90.0f + 110 + 50) / 3);
  EXPECT_FLOAT_EQ(p[11], (110.0f + 70) / 2);
}

TEST(MosaicPattern, CheckerboardGapsWithoutValidNeighboursBecomeNoData) {
  const float N = NoData;
  // 3 x 3, phase 0: gaps at (0,0), (2,0), (1,1), (0,2), (2,2); every non-gap blank.
  std::vector<float> p = {0, N, 0, N, 0, N, 0, N, 0};
  InterpolateCheckerboardGaps(p.data(), 3, 3, 3, 0);
  EXPECT_EQ(p[4], NoData);
  // First row, column 0: right not valid -> the lower value, blank as it is.
  EXPECT_EQ(p[0], NoData);
  // Last column of the first row: neither valid -> the lower value unchanged.
  EXPECT_EQ(p[2], NoData);
}

TEST(MosaicPattern, CheckerboardEdgeColumnsFollowTheirOwnRules) {
  const float N = NoData;
  // 3 x 2, phase 0: gaps (0,0), (2,0) in row 0; (1,1) in row 1 (the last row).
  std::vector<float> p = {0, N, 0, 40, 0, 60};
  InterpolateCheckerboardGaps(p.data(), 3, 2, 3, 0);
  EXPECT_EQ(p[0], 40.0f);       // right blank: the lower value
  EXPECT_EQ(p[2], 60.0f);       // left blank: the lower value
  EXPECT_FLOAT_EQ(p[4], 50.0f); // last row: left, right, upper (blank)
  // Right valid, lower blank at column 0: the right value.
  std::vector<float> q = {0, 20, 0, N, 0, 60};
  InterpolateCheckerboardGaps(q.data(), 3, 2, 3, 0);
  EXPECT_EQ(q[0], 20.0f);
  // A one-row plane is left alone.
  std::vector<float> one = {0, 1, 2};
  InterpolateCheckerboardGaps(one.data(), 3, 1, 3, 0);
  EXPECT_EQ(one, (std::vector<float>{0, 1, 2}));
}
