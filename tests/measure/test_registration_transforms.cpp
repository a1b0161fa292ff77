// Registration transforms from star marks: the least-squares rotation against known
// transforms and OpenCV's estimateAffinePartial2D, the star-value weight, the pairing of
// marked stars on synthetic star fields, the warp grid against a direct evaluation of its
// rule and a known barrel distortion, and bad marks and images under the sanitizer.
#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/SyntheticStar.h"
#include "measure/ImageTransfer.h"
#include "measure/ReferencePoints.h"
#include "measure/RegistrationTransforms.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

struct Pt {
  double X, Y;
};

// A similarity transform x -> (tx + a x - b y, ty + b x + a y).
struct Similarity {
  double A = 1, B = 0, Tx = 0, Ty = 0;
  static Similarity Of(double scale, double degrees, double tx, double ty) {
    const double r = degrees * std::numbers::pi / 180.0;
    return Similarity{scale * std::cos(r), scale * std::sin(r), tx, ty};
  }
  Pt operator()(Pt p) const { return Pt{Tx + A * p.X - B * p.Y, Ty + B * p.X + A * p.Y}; }
};

// The largest distance between where MarkTransform and the truth put the four corners.
double CornerError(const Similarity &truth, int w, int h) {
  double worst = 0;
  for (const Pt c : {Pt{0, 0}, Pt{w - 1.0, 0}, Pt{0, h - 1.0}, Pt{w - 1.0, h - 1.0}}) {
    const Pt t = truth(c);
    const double x = MarkTransform.OffsetX + MarkTransform.A * c.X - MarkTransform.B * c.Y;
    const double y = MarkTransform.OffsetY + MarkTransform.B * c.X + MarkTransform.A * c.Y;
    worst = std::max(worst, std::hypot(x - t.X, y - t.Y));
  }
  return worst;
}

class RegistrationTest : public ::testing::Test {
protected:
  void SetUp() override {
    savedMethod_ = ShiftMethodChoice;
    Reset();
  }
  // Slots, marks and the results of the registration as at the start of a run.
  void Reset() {
    ResetAllSlots();
    BuildLog10Table();
    BuildRaisedCosineTable();
    ShiftMethodChoice = 0;
    BatchRunning = false;
    BatchPlanetMode = false;
    ShiftQuality = 1000000.0;
    MarkTransform = TMarkTransform{};
    MarkCentroid = RefCentroid = TPointF{};
    MarkPairs.fill(0);
    RefStarPositions.clear();
    ExpectedRotation = MatchRotation = TRotationTerms{};
    StarLimitSum = StarLimitCount = 0;
    ResidualVarianceSum = 0;
    ResidualVarianceCount = 0;
    MatchResidualVariance = 0;
    WarpGrid.clear();
    for (std::size_t s = 0; s < MultiShapePoints.size(); ++s) {
      MultiShapePoints[s].clear();
      MultiShapeFlags[s].clear();
      MultiShapeLocated[s].clear();
    }
  }
  void TearDown() override {
    ShiftMethodChoice = savedMethod_;
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    ResetShellHooks();
    ResetAllSlots();
    for (std::size_t s = 0; s < MultiShapePoints.size(); ++s) {
      MultiShapePoints[s].clear();
      MultiShapeFlags[s].clear();
      MultiShapeLocated[s].clear();
    }
  }
  int savedMethod_ = 0;
};

// The slot's window shows these extra rectangles, none located yet.
void SetMarks(int slot, const std::vector<TImageRect> &rects) {
  SlotHasWindow[static_cast<std::size_t>(slot)] = true;
  SlotMarks[static_cast<std::size_t>(slot)].Extra = rects;
  MultiShapePoints[static_cast<std::size_t>(slot)].assign(rects.size(), TShapePoint{});
  MultiShapeFlags[static_cast<std::size_t>(slot)].assign(rects.size(), 1);
  MultiShapeLocated[static_cast<std::size_t>(slot)].assign(rects.size(), 0);
}

// Marks at known star positions, already located (rectangles of 21 x 21 around them).
void SetLocatedMarks(int slot, const std::vector<Pt> &points) {
  std::vector<TImageRect> rects;
  for (const Pt &p : points) {
    const int x = static_cast<int>(std::lround(p.X)), y = static_cast<int>(std::lround(p.Y));
    rects.push_back(TImageRect{x - 10, y - 10, x + 10, y + 10});
  }
  SetMarks(slot, rects);
  for (std::size_t i = 0; i < points.size(); ++i) {
    MultiShapePoints[static_cast<std::size_t>(slot)][i] =
        TShapePoint{static_cast<float>(points[i].X), static_cast<float>(points[i].Y)};
    MultiShapeLocated[static_cast<std::size_t>(slot)][i] = 1;
  }
}

std::vector<Pt> RandomPoints(int count, double x0, double y0, double x1, double y1, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> ux(x0, x1), uy(y0, y1);
  std::vector<Pt> p;
  for (int i = 0; i < count; ++i)
    p.push_back(Pt{ux(gen), uy(gen)});
  return p;
}

std::vector<Pt> Mapped(const std::vector<Pt> &points, const Similarity &t) {
  std::vector<Pt> out;
  for (const Pt &p : points)
    out.push_back(t(p));
  return out;
}

// ---------------------------------------------------------------- FitMarkRotation

TEST_F(RegistrationTest, FitRecoversKnownTransformsAtTheImageCorners) {
  struct Case {
    const char *name;
    Similarity truth;
    int stars;
    bool otherHasWindow;
  };
  const Case cases[] = {
      {"three stars shifted by (5, -3)", Similarity::Of(1, 0, 5, -3), 3, true},
      {"quarter turn", Similarity::Of(1, 90, 4000, -200), 12, true},
      {"small rotation, scale near 1", Similarity::Of(1.0015, 0.35, -17.25, 9.5), 20, true},
      {"from a list", Similarity::Of(0.998, -1.2, 40.5, -33.75), 20, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const std::vector<Pt> target = RandomPoints(c.stars, 100, 100, 4556, 3420, 5);
    const std::vector<Pt> other = Mapped(target, c.truth);
    SetLocatedMarks(1, target);
    if (c.otherHasWindow) {
      SetLocatedMarks(2, other);
    } else {
      for (const Pt &p : other)
        RefStarPositions.push_back(TPointF{static_cast<float>(p.X), static_cast<float>(p.Y)});
    }
    SlotUsed[1] = SlotUsed[2] = true;
    for (int i = 0; i < c.stars; ++i)
      MarkPairs[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i);
    ComputeMarkTransform(1, 2);
    EXPECT_LT(CornerError(c.truth, 4656, 3520), 0.01);
  }
}

TEST_F(RegistrationTest, ThreeShiftedStarsGiveTheShiftExactly) {
  SetLocatedMarks(1, {{100, 100}, {400, 150}, {250, 380}});
  SetLocatedMarks(2, {{105, 97}, {405, 147}, {255, 377}});
  SlotUsed[1] = SlotUsed[2] = true;
  for (int i = 0; i < 3; ++i)
    MarkPairs[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i);
  ComputeMarkTransform(1, 2);
  EXPECT_NEAR(MarkTransform.A, 1.0, 1e-12);
  EXPECT_NEAR(MarkTransform.B, 0.0, 1e-12);
  EXPECT_NEAR(MarkTransform.OffsetX, 5.0, 1e-4);
  EXPECT_NEAR(MarkTransform.OffsetY, -3.0, 1e-4);
}

TEST_F(RegistrationTest, AStarAtTheCentroidDoesNotEnterTheFit) {
  // Four stars around the centre (200, 200) turned by 90 degrees, and a fifth at the centroid
  // whose partner lies far off: the turn stays exact.
  SetLocatedMarks(1, {{100, 200}, {300, 200}, {200, 100}, {200, 300}, {200, 200}});
  SetLocatedMarks(2, {{200, 100}, {200, 300}, {300, 200}, {100, 200}, {260, 140}});
  SlotUsed[1] = SlotUsed[2] = true;
  for (int i = 0; i < 5; ++i)
    MarkPairs[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i);
  MarkCentroid = TPointF{200, 200};
  RefCentroid = TPointF{200, 200};
  FitMarkRotation(1, 2, 5, false);
  EXPECT_NEAR(MarkTransform.A, 0.0, 1e-12);
  EXPECT_NEAR(MarkTransform.B, 1.0, 1e-12);
}

TEST_F(RegistrationTest, MarksWithinRootEightOfTheCentroidKeepTheRotation) {
  MarkTransform = TMarkTransform{0, 0, 0.5, 0.25};
  SetLocatedMarks(1, {{50, 50}, {51, 51}});
  SetLocatedMarks(2, {{60, 40}, {61, 41}});
  SlotUsed[1] = SlotUsed[2] = true;
  MarkPairs[1] = 1;
  ComputeMarkTransform(1, 2);
  EXPECT_EQ(MarkTransform.A, 0.5);
  EXPECT_EQ(MarkTransform.B, 0.25);
  // The offsets follow the centroids: the target centroid maps onto the other one.
  EXPECT_NEAR(MarkTransform.OffsetX + 0.5 * 50.5 - 0.25 * 50.5, 60.5, 1e-9);
  EXPECT_NEAR(MarkTransform.OffsetY + 0.25 * 50.5 + 0.5 * 50.5, 40.5, 1e-9);
}

TEST_F(RegistrationTest, FitAgreesWithOpenCvLeastSquaresSimilarity) {
  // Noisy pairs; OpenCV's estimate with every pair an inlier and Levenberg-Marquardt refining
  // is the least-squares similarity.
  struct Case {
    const char *name;
    Similarity truth;
    int pairs;
    unsigned seed;
  };
  const Case cases[] = {
      {"small rotation", Similarity::Of(1.001, 0.4, 12.5, -7.25), 40, 3},
      {"quarter turn, scaled", Similarity::Of(0.97, 90, 3600, 15), 25, 8},
      {"many pairs", Similarity::Of(1.0, -2.5, -120, 80), 256, 11},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    std::vector<Pt> target = RandomPoints(c.pairs, 50, 50, 4600, 3470, c.seed);
    std::vector<Pt> other = Mapped(target, c.truth);
    std::mt19937 gen(c.seed + 1);
    std::normal_distribution<double> noise(0, 0.4);
    for (Pt &p : other)
      p = Pt{p.X + noise(gen), p.Y + noise(gen)};
    // Positions as the marks hold them (floats), for both sides.
    std::vector<cv::Point2f> from, to;
    for (int i = 0; i < c.pairs; ++i) {
      from.emplace_back(static_cast<float>(target[static_cast<std::size_t>(i)].X),
                        static_cast<float>(target[static_cast<std::size_t>(i)].Y));
      to.emplace_back(static_cast<float>(other[static_cast<std::size_t>(i)].X),
                      static_cast<float>(other[static_cast<std::size_t>(i)].Y));
      MarkPairs[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i);
    }
    SetLocatedMarks(1, target);
    SetLocatedMarks(2, other);
    SlotUsed[1] = SlotUsed[2] = true;
    ComputeMarkTransform(1, 2);
    const cv::Mat m = cv::estimateAffinePartial2D(from, to, cv::noArray(), cv::RANSAC, 1e9, 10, 0.99, 100);
    ASSERT_FALSE(m.empty());
    const auto near = [](double ours, double theirs) {
      EXPECT_NEAR(ours, theirs, 1e-4 * std::max(1.0, std::fabs(theirs)));
    };
    near(MarkTransform.A, m.at<double>(0, 0));
    near(MarkTransform.B, m.at<double>(1, 0));
    near(MarkTransform.OffsetX, m.at<double>(0, 2));
    near(MarkTransform.OffsetY, m.at<double>(1, 2));
  }
}

// ---------------------------------------------------------------- star values

TEST_F(RegistrationTest, StarValueWeight) {
  struct Case {
    const char *name;
    std::vector<float> values;
    int capacity;
    float expected;
  };
  // Values 1, 1, 1, 10: mean 3.25, variance 15.1875, limit c = sqrt(15.1875) (log10 4 + 0.95)
  // / 3.25 = 1.8610; all four lie farther than c from the mean.
  const double c = std::sqrt(15.1875) * (std::log10(4.0) + 0.95) / 3.25;
  const float outlier = static_cast<float>(std::pow(c / 2.25, 3) * (c / 6.75));
  const Case cases[] = {
      {"all equal", {5, 5, 5, 5}, 4, 1.0f},
      {"one far value", {1, 1, 1, 10}, 4, outlier},
      {"mean at zero", {-1, 1, -2, 2}, 4, 1.0f},
      {"none", {}, 4, 1.0f},
      {"values beyond the capacity are dropped", {5, 5, 5, 5, 900}, 4, 1.0f},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    StarLimitSum = StarLimitCount = 0;
    ResetStarValues(k.capacity);
    for (float v : k.values)
      AddStarValue(v);
    EXPECT_NEAR(StarValueWeight(false), k.expected, 1e-5);
    EXPECT_EQ(StarLimitCount, 0.0f);
  }
  EXPECT_NEAR(outlier, 0.156, 0.001);
}

TEST_F(RegistrationTest, StarValueLimitsAreAveragedOverTheRun) {
  ResetStarValues(4);
  for (float v : {1.0f, 1.0f, 1.0f, 10.0f})
    AddStarValue(v);
  const float first = StarValueWeight(true);
  EXPECT_EQ(StarLimitCount, 1.0f);
  EXPECT_NEAR(StarLimitSum, 1.8610, 1e-3);
  // A run whose earlier images had a wide limit: the same values now weigh 1.
  StarLimitSum = 2 * 100.0f;
  StarLimitCount = 2;
  EXPECT_EQ(StarValueWeight(false), 1.0f);
  EXPECT_LT(first, 0.2f);
}

// ---------------------------------------------------------------- multipoint matching

// A grey star field with background and noise; stars at pixel coordinates (a star drawn at
// x + 0.5 has its centre on pixel coordinate x).
void MakeField(int slot, int w, int h, const std::vector<Pt> &stars, double sigma, unsigned seed) {
  MakeImage(slot, w, h, 1, [](int, int, int) { return 0.0f; });
  for (const Pt &s : stars)
    AddSyntheticStar(slot, s.X + 0.5, s.Y + 0.5, sigma);
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.0f, 4.0f);
  for (float &v : SlotImage[static_cast<std::size_t>(slot)].Planes[1])
    v += 200.0f + noise(gen);
  UpdateMinMax(slot);
}

std::vector<TImageRect> RectsAround(const std::vector<Pt> &points, int half, int dx = 0, int dy = 0) {
  std::vector<TImageRect> r;
  for (const Pt &p : points) {
    const int x = static_cast<int>(std::lround(p.X)) + dx, y = static_cast<int>(std::lround(p.Y)) + dy;
    r.push_back(TImageRect{x - half, y - half, x + half, y + half});
  }
  return r;
}

// Stars well apart inside a margin of the frame.
std::vector<Pt> SpreadStars(int count, double x0, double y0, double x1, double y1, unsigned seed, double apartBy = 60) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> ux(x0, x1), uy(y0, y1);
  std::vector<Pt> stars;
  while (static_cast<int>(stars.size()) < count) {
    const Pt p{ux(gen), uy(gen)};
    bool apart = true;
    for (const Pt &q : stars)
      apart = apart && std::hypot(p.X - q.X, p.Y - q.Y) > apartBy;
    if (apart)
      stars.push_back(p);
  }
  return stars;
}

TEST_F(RegistrationTest, MatchPairsTwentyStarsBesideTwoSpuriousOnes) {
  struct Case {
    const char *name;
    Similarity truth;
    int method;       // 0 star centre, 1 block correlation
    double tolerance; // at the corners
    TRotationTerms expected{1, 0};
  };
  // Star centres of the walk-out are whole pixels: the rotation fitted over 20 stars some
  // 300 pixels from their centroid is good to about 1e-3, a few tenths at the corners. The
  // block correlation is sub-pixel but assumes no rotation.
  const Case cases[] = {
      {"shift, star centres", Similarity::Of(1, 0, 23.4, -11.7), 0, 0.8},
      // A run whose previous image was turned as well.
      {"quarter turn, star centres", Similarity::Of(1, 90, 1000, 0), 0, 0.8, {0, 1}},
      {"small rotation and scale, star centres", Similarity::Of(1.002, 0.5, -8.3, 14.6), 0, 0.8},
      {"shift, block correlation", Similarity::Of(1, 0, 6.37, -4.81), 1, 0.05},
  };
  constexpr int W = 1000, H = 1000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ShiftMethodChoice = c.method;
    ExpectedRotation = c.expected;
    const std::vector<Pt> target = SpreadStars(20, 160, 160, 840, 840, 21, 90);
    std::vector<Pt> other = Mapped(target, c.truth);
    // Two stars of the other image without partner (they move its centroid by some pixels
    // against the target's), and its marks in a shuffled order.
    other.push_back(Pt{500.3, 100.6});
    other.push_back(Pt{470.2, 905.9});
    std::vector<int> perm(other.size());
    for (std::size_t i = 0; i < perm.size(); ++i)
      perm[i] = static_cast<int>(perm.size() - 1 - i);
    std::vector<Pt> shuffled;
    for (int k : perm)
      shuffled.push_back(other[static_cast<std::size_t>(k)]);
    MakeField(1, W, H, target, 2.0, 1);
    MakeField(2, W, H, other, 2.0, 2);
    SetMarks(1, RectsAround(target, 12));
    // The other image's rectangles a little off their stars, as after a drift.
    SetMarks(2, RectsAround(shuffled, 12, 2, -1));
    std::vector<int> placed;
    Hooks().placeMarks = [&](int slot) { placed.push_back(slot); };
    MatchMultipointMarks(1, 2, false, 1.0);
    for (int i = 0; i < 20; ++i) {
      const int partner = MarkPairs[static_cast<std::size_t>(i)];
      ASSERT_LT(partner, 22);
      EXPECT_EQ(perm[static_cast<std::size_t>(partner)], i) << "target mark " << i;
    }
    EXPECT_LT(CornerError(c.truth, W, H), c.tolerance);
    EXPECT_GT(ShiftQuality, 0.0);
    EXPECT_EQ(placed, (std::vector<int>{1, 2}));
    // Every rectangle now sits on its star, in both windows.
    for (int i = 0; i < 20; ++i) {
      const std::size_t j = MarkPairs[static_cast<std::size_t>(i)];
      for (const auto &[slot, k] : {std::pair<std::size_t, std::size_t>{1, static_cast<std::size_t>(i)}, {2, j}}) {
        const TImageRect &r = SlotMarks[slot].Extra[k];
        EXPECT_LE(std::fabs((r.Left + r.Right) / 2.0 - MultiShapePoints[slot][k].X), 0.5);
        EXPECT_LE(std::fabs((r.Top + r.Bottom) / 2.0 - MultiShapePoints[slot][k].Y), 0.5);
        EXPECT_EQ(MultiShapeLocated[slot][k], 1);
      }
    }
  }
}

TEST_F(RegistrationTest, OneStarInEachImageGivesTheShift) {
  // No pairing with a single star: the pair of the previous image (here star 3 of four) may not
  // point past the one star there is.
  MarkPairs[0] = 3;
  ShiftMethodChoice = 1;
  MakeField(1, 300, 200, {{100.3, 80.6}}, 2.0, 1);
  MakeField(2, 300, 200, {{105.3, 77.6}}, 2.0, 2);
  SetMarks(1, {{88, 68, 112, 92}});
  SetMarks(2, {{88, 68, 112, 92}});
  MatchMultipointMarks(1, 2, false, 1.0);
  EXPECT_EQ(MarkPairs[0], 0);
  EXPECT_EQ(MarkTransform.A, 1.0);
  EXPECT_EQ(MarkTransform.B, 0.0);
  EXPECT_NEAR(MarkTransform.OffsetX, 5.0, 0.1);
  EXPECT_NEAR(MarkTransform.OffsetY, -3.0, 0.1);
  EXPECT_GT(ShiftQuality, 0.0);
}

// Block correlation with marks whose rectangles the frame's edges cut (the star 3-6 px from
// the bottom or the right edge, the rectangle reaching 6-9 px beyond it): the mark's point
// is its star, not the centre of what is left of its rectangle, in the target and in the
// light, and the shift comes out right.
TEST_F(RegistrationTest, BlockCorrelationPlacesARectangleTheEdgeCutsOnItsStar) {
  constexpr int W = 320, H = 240;
  struct Case {
    const char *name;
    Pt edgeStar;
    double tx, ty;
  };
  const Case cases[] = {
      {"bottom edge", {150.3, H - 5.6}, 3.3, -2.6},
      {"right edge", {W - 4.2, 120.7}, -4.4, 1.8},
      {"bottom right corner", {W - 6.1, H - 3.4}, -2.2, -1.3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ShiftMethodChoice = 1;
    const std::vector<Pt> target = {{80.4, 60.2}, {240.7, 70.9}, {90.6, 170.3}, c.edgeStar};
    const std::vector<Pt> other = Mapped(target, Similarity::Of(1, 0, c.tx, c.ty));
    MakeField(1, W, H, target, 1.6, 1);
    MakeField(2, W, H, other, 1.6, 2);
    SetMarks(1, RectsAround(target, 12));
    SetMarks(2, RectsAround(other, 12));
    MatchMultipointMarks(1, 2, false, 1.0);
    for (std::size_t i = 0; i < target.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "mark " << i);
      const TShapePoint &t = MultiShapePoints[1][i];
      const TShapePoint &o = MultiShapePoints[2][MarkPairs[i]];
      if (i + 1 == target.size()) { // the others keep their rectangle's centre
        EXPECT_NEAR(t.X, target[i].X, 0.15);
        EXPECT_NEAR(t.Y, target[i].Y, 0.15);
      }
      EXPECT_NEAR(o.X - t.X, c.tx, 0.1);
      EXPECT_NEAR(o.Y - t.Y, c.ty, 0.1);
    }
    EXPECT_NEAR(MarkTransform.OffsetX, c.tx, 0.1);
    EXPECT_NEAR(MarkTransform.OffsetY, c.ty, 0.1);
  }
}

TEST_F(RegistrationTest, LocatedMarksAreNotLocatedAgain) {
  const std::vector<Pt> stars = {{200, 200}, {600, 260}, {380, 640}};
  MakeField(1, 800, 800, stars, 2.0, 1);
  SetMarks(1, RectsAround(stars, 12));
  // Mark 1 was located before, at a place the star finder would not choose.
  MultiShapePoints[1][1] = TShapePoint{601.25f, 259.5f};
  MultiShapeLocated[1][1] = 1;
  MatchMultipointMarks(1, 1, false, 1.0);
  EXPECT_EQ(MultiShapePoints[1][1], (TShapePoint{601.25f, 259.5f}));
  EXPECT_EQ(MultiShapeLocated[1], (std::vector<std::uint8_t>{1, 1, 1}));
  // One image with itself: identity pairs, one centroid for both.
  EXPECT_EQ(MarkPairs[2], 2);
  EXPECT_EQ(RefCentroid.X, MarkCentroid.X);
  EXPECT_EQ(RefCentroid.Y, MarkCentroid.Y);
}

TEST_F(RegistrationTest, ResidualSpreadAboveTheRunLowersTheQuality) {
  const std::vector<Pt> target = SpreadStars(8, 100, 100, 700, 700, 4);
  const Similarity truth = Similarity::Of(1, 0, 5, 3);
  std::vector<Pt> other = Mapped(target, truth);
  other[3].X += 4; // one star off the common transform
  MakeField(1, 800, 800, target, 2.0, 1);
  MakeField(2, 800, 800, other, 2.0, 2);
  SetMarks(1, RectsAround(target, 12));
  SetMarks(2, RectsAround(other, 12));
  MatchMultipointMarks(1, 2, false, 1.0);
  const double alone = ShiftQuality;
  ASSERT_GT(MatchResidualVariance, 0.1f);
  // The same image in a run whose earlier images had almost no residual spread.
  SetMarks(1, RectsAround(target, 12));
  SetMarks(2, RectsAround(other, 12));
  ShiftQuality = 1000000.0;
  ResidualVarianceSum = 0.3f * 4;
  ResidualVarianceCount = 4;
  MatchMultipointMarks(1, 2, false, 1.0);
  const double factor = 0.8 * 0.3 / (3.0 * MatchResidualVariance) + 0.2;
  EXPECT_NEAR(ShiftQuality / alone, factor, 1e-6 * factor);
}

// Bad marks and images: nothing is read outside a plane (the sanitizer build checks it), the
// quality ends at 0 or a finite value and the transform stays finite.
TEST_F(RegistrationTest, BadMarksAndImagesNeitherCrashNorReadOutside) {
  struct Case {
    const char *name;
    int w, h;
    bool noData;
    std::vector<TImageRect> target, other;
    bool qualityZero;
  };
  const std::vector<TImageRect> inside = {{20, 20, 40, 40}, {60, 30, 80, 50}, {30, 70, 50, 90}};
  std::vector<TImageRect> many;
  for (int i = 0; i < 300; ++i)
    many.push_back(TImageRect{(i % 20) * 5, (i / 20) * 6, (i % 20) * 5 + 4, (i / 20) * 6 + 4});
  const Case cases[] = {
      {"marks outside the image",
       100,
       100,
       false,
       {{-50, -50, -30, -30}, {500, 20, 530, 40}, {20, 400, 40, 430}},
       {{-60, -40, -40, -20}, {520, 30, 540, 50}, {30, 410, 50, 440}},
       false},
      {"1 x 1 image", 1, 1, false, inside, inside, false},
      {"image without valid pixels", 100, 100, true, inside, inside, true},
      {"no mark", 100, 100, false, {}, inside, false},
      {"300 marks", 100, 100, false, many, many, false},
      {"coincident target marks", 100, 100, false, {{40, 40, 50, 50}, {40, 40, 50, 50}}, inside, true},
      {"coincident other marks", 100, 100, false, inside, {{40, 40, 50, 50}, {40, 40, 50, 50}}, true},
  };
  for (int method : {0, 1})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (method ? ", block correlation" : ", star centres"));
      Reset();
      ShiftMethodChoice = method;
      for (int slot : {1, 2}) {
        MakeImage(slot, c.w, c.h, 1, [&](int x, int y, int) {
          return c.noData ? NoData : 100.0f + static_cast<float>((x * 7 + y * 13) % 17);
        });
        UpdateMinMax(slot);
      }
      SetMarks(1, c.target);
      SetMarks(2, c.other);
      MatchMultipointMarks(1, 2, false, 0.0);
      BuildWarpGrid(1, 2, 0, c.h);
      EXPECT_TRUE(std::isfinite(MarkTransform.A) && std::isfinite(MarkTransform.B));
      EXPECT_TRUE(std::isfinite(MarkTransform.OffsetX) && std::isfinite(MarkTransform.OffsetY));
      EXPECT_TRUE(std::isfinite(ShiftQuality));
      EXPECT_GE(ShiftQuality, 0.0);
      if (c.qualityZero) {
        EXPECT_EQ(ShiftQuality, 0.0);
      }
      if (c.target.empty()) {
        EXPECT_EQ(ShiftQuality, 1000000.0);
      }
      if (c.target.size() == 2 || c.other.size() == 2) {
        // Coincident marks allow no pairing: the transform stays the identity.
        EXPECT_EQ(MarkTransform.A, 1.0);
        EXPECT_EQ(MarkTransform.B, 0.0);
      }
      for (std::size_t i = 0; i < MaxMarkPairs && i < c.target.size(); ++i)
        EXPECT_LT(MarkPairs[i], std::min<std::size_t>(c.other.size(), MaxMarkPairs));
      // Marks beyond the first 256 take no part.
      if (c.target.size() > MaxMarkPairs) {
        EXPECT_EQ(MultiShapeLocated[1][MaxMarkPairs], 0);
        EXPECT_EQ(SlotMarks[1].Extra[299], c.target[299]);
      }
      for (const TWarpCell &cell : WarpGrid)
        ASSERT_TRUE(std::isfinite(cell.Dx) && std::isfinite(cell.Dy));
    }
}

// ---------------------------------------------------------------- warp grid

// The grid rule evaluated directly: every pair of stars at every cell, exact products.
std::vector<TWarpCell> DirectWarpGrid(const std::vector<Pt> &target, const std::vector<Pt> &other, int w, int h) {
  const int gw = w / 4 + 2, gh = h / 4 + 2;
  const std::size_t n = target.size();
  std::vector<double> rx(n), ry(n);
  const TMarkTransform t = MarkTransform;
  for (std::size_t k = 0; k < n; ++k) {
    const Pt p = other[MarkPairs[k]];
    const double x = static_cast<float>(target[k].X), y = static_cast<float>(target[k].Y);
    rx[k] = static_cast<float>(p.X) - (t.OffsetX + t.A * x - t.B * y);
    ry[k] = static_cast<float>(p.Y) - (t.OffsetY + t.B * x + t.A * y);
  }
  const double pi = std::numbers::pi;
  const auto wrap = [pi](double a) { return a > pi ? a - 2 * pi : (a < -pi ? a + 2 * pi : a); };
  std::vector<TWarpCell> grid(static_cast<std::size_t>(gw) * gh);
  for (int gy = 0; gy < gh; ++gy) {
    std::vector<int> counter(n, 1), last(n, 0);
    std::vector<double> d2(n), ang(n), sd(n), sa(n), weight(n);
    for (int gx = 0; gx < gw; ++gx) {
      for (std::size_t k = 0; k < n; ++k) {
        if (--counter[k] == 0) {
          const double dx = 4.0 * gx - static_cast<float>(target[k].X), dy = 4.0 * gy - static_cast<float>(target[k].Y);
          const double nd = dx * dx + dy * dy + 1, na = std::atan2(dx, std::fabs(dy) < 1e-50 ? 1e-50 : dy);
          if (gx > 0) {
            sa[k] = wrap(na - ang[k]) / (gx - last[k]);
            sd[k] = (nd - d2[k]) / (gx - last[k]);
            counter[k] = static_cast<int>(std::sqrt(nd) * 0.01) + 1;
          } else {
            counter[k] = 1;
          }
          d2[k] = nd;
          ang[k] = na;
          last[k] = gx;
        } else {
          d2[k] += sd[k];
          ang[k] = wrap(ang[k] + sa[k]);
        }
        weight[k] = 1e6 / d2[k];
      }
      for (std::size_t k = 0; k < n; ++k)
        for (std::size_t l = k + 1; l < n; ++l) {
          double delta = std::fabs(ang[k] - ang[l]);
          if (delta > pi)
            delta = std::fabs(delta - 2 * pi);
          if (delta >= pi / 2)
            continue;
          const double tt = RaisedCosineTable[static_cast<std::size_t>(std::nearbyint(delta * 255 / (pi / 2)))];
          const std::size_t f = d2[k] > d2[l] ? k : l, nn = f == k ? l : k;
          const double r = 3 * (d2[f] - d2[nn]);
          weight[f] *= r > d2[f] ? tt : r / d2[f] * (tt - 1) + 1;
        }
      double sw = 0, sx = 0, sy = 0;
      for (std::size_t k = 0; k < n; ++k) {
        sw += weight[k];
        sx += weight[k] * rx[k];
        sy += weight[k] * ry[k];
      }
      grid[static_cast<std::size_t>(gy) * gw + gx] =
          TWarpCell{static_cast<float>(sx / std::max(sw, 1e-4)), static_cast<float>(sy / std::max(sw, 1e-4))};
    }
  }
  return grid;
}

// Barrel distortion about the image centre on top of a similarity.
Pt Barrel(Pt p, const Similarity &t, double cx, double cy, double k) {
  const double dx = p.X - cx, dy = p.Y - cy;
  const double f = 1 + k * (dx * dx + dy * dy);
  return t(Pt{cx + dx * f, cy + dy * f});
}

void SetupDistortedPair(int w, int h, int stars, double k, std::vector<Pt> &target, std::vector<Pt> &other) {
  target = SpreadStars(stars, 20, 20, w - 20, h - 20, 31, 25);
  const Similarity t = Similarity::Of(1.0005, 0.3, 6.5, -4.25);
  other.clear();
  for (const Pt &p : target)
    other.push_back(Barrel(p, t, w / 2.0, h / 2.0, k));
  MakeImage(1, w, h, 1, [](int, int, int) { return 0.0f; });
  MakeImage(2, 8, 8, 1, [](int, int, int) { return 0.0f; });
  SetLocatedMarks(1, target);
  SetLocatedMarks(2, other);
  for (int i = 0; i < stars; ++i)
    MarkPairs[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i);
  ComputeMarkTransform(1, 2);
}

TEST_F(RegistrationTest, WarpGridFollowsTheRuleCellByCell) {
  struct Case {
    const char *name;
    int w, h, stars;
  };
  const Case cases[] = {{"odd size, 12 stars", 403, 297, 12}, {"40 stars", 600, 480, 40}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    std::vector<Pt> target, other;
    SetupDistortedPair(c.w, c.h, c.stars, 2e-6, target, other);
    BuildWarpGrid(1, 2, 0, c.h);
    const std::vector<TWarpCell> direct = DirectWarpGrid(target, other, c.w, c.h);
    ASSERT_EQ(WarpGridWidth, c.w / 4 + 2);
    ASSERT_EQ(WarpGridHeight, c.h / 4 + 2);
    ASSERT_EQ(WarpGrid.size(), direct.size());
    double largest = 0;
    for (const TWarpCell &cell : direct)
      largest = std::max({largest, static_cast<double>(std::fabs(cell.Dx)), static_cast<double>(std::fabs(cell.Dy))});
    ASSERT_GT(largest, 1.0);
    // The shadowing works in floats: now and then a direction rounds to the neighbouring table
    // step, which moves that cell by a few thousandths of a pixel. All others agree closely.
    double worst = 0;
    std::size_t apart = 0;
    for (std::size_t i = 0; i < direct.size(); ++i) {
      const double d = std::max(std::fabs(WarpGrid[i].Dx - direct[i].Dx), std::fabs(WarpGrid[i].Dy - direct[i].Dy));
      worst = std::max(worst, d);
      apart += d > 1e-5 * largest ? 1 : 0;
    }
    EXPECT_LT(worst, 0.01);
    EXPECT_LT(static_cast<double>(apart), 0.005 * static_cast<double>(direct.size()));
  }
}

TEST_F(RegistrationTest, WarpGridFollowsABarrelDistortionAtTheStars) {
  constexpr int W = 1200, H = 900;
  std::vector<Pt> target, other;
  SetupDistortedPair(W, H, 30, 1e-8, target, other);
  BuildWarpGrid(1, 2, 0, H);
  double worst = 0, largest = 0;
  for (std::size_t k = 0; k < target.size(); ++k) {
    // The grid between the four cells around the star.
    const double gx = target[k].X / 4, gy = target[k].Y / 4;
    const int x0 = static_cast<int>(gx), y0 = static_cast<int>(gy);
    const double fx = gx - x0, fy = gy - y0;
    const auto cell = [&](int x, int y) { return WarpGrid[static_cast<std::size_t>(y) * WarpGridWidth + x]; };
    const auto lerp = [&](float TWarpCell::*m) {
      return (1 - fy) * ((1 - fx) * (cell(x0, y0).*m) + fx * (cell(x0 + 1, y0).*m)) +
             fy * ((1 - fx) * (cell(x0, y0 + 1).*m) + fx * (cell(x0 + 1, y0 + 1).*m));
    };
    const double x = target[k].X, y = target[k].Y;
    const double px = MarkTransform.OffsetX + MarkTransform.A * x - MarkTransform.B * y + lerp(&TWarpCell::Dx);
    const double py = MarkTransform.OffsetY + MarkTransform.B * x + MarkTransform.A * y + lerp(&TWarpCell::Dy);
    worst = std::max(worst, std::hypot(px - other[k].X, py - other[k].Y));
    largest =
        std::max(largest, std::hypot(MarkTransform.OffsetX + MarkTransform.A * x - MarkTransform.B * y - other[k].X,
                                     MarkTransform.OffsetY + MarkTransform.B * x + MarkTransform.A * y - other[k].Y));
  }
  EXPECT_GT(largest, 1.0); // the distortion is well beyond what the similarity follows
  EXPECT_LT(worst, 0.2);
}

// The grid's cells at chosen places alone (where the vouching looks up the field's stars)
// are the whole grid's, bit for bit: in the frame, on its last rows and columns, beyond it and
// at places no reader looks at; other cells keep whatever they held. Fresh places each run.
TEST_F(RegistrationTest, WarpCellsAtPlacesAreTheWholeGridsBitForBit) {
  struct Case {
    const char *name;
    int w, h, stars;
  };
  const Case cases[] = {{"4 marks", 2328, 1760, 4}, {"8 marks, odd size", 1203, 897, 8}, {"40 stars", 640, 480, 40}};
  std::random_device seeds;
  const unsigned seed = seeds();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    std::vector<Pt> target, other;
    SetupDistortedPair(c.w, c.h, c.stars, 2e-7, target, other);
    std::uniform_real_distribution<float> x(-3.0f, c.w + 10.0f), y(-3.0f, c.h + 10.0f);
    std::vector<TPointF> places;
    for (int i = 0; i < 300; ++i)
      places.push_back({x(random), y(random)});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const TPointF p : {TPointF{0, 0}, TPointF{static_cast<float>(c.w - 1), static_cast<float>(c.h - 1)},
                            TPointF{1e9f, 5}, TPointF{5, 1e9f}, TPointF{nan, 3}, TPointF{-1e9f, -1e9f}})
      places.push_back(p);
    BuildWarpGrid(1, 2, 0, c.h);
    std::vector<TWarpCell> whole;
    for (const TPointF &p : places)
      whole.push_back(WarpDisplacement(static_cast<int>(std::lround(p.X)), static_cast<int>(std::lround(p.Y))));
    const std::vector<TWarpCell> grid = WarpGrid;
    std::fill(WarpGrid.begin(), WarpGrid.end(), TWarpCell{123.0f, -45.0f});
    BuildWarpCellsAt(1, 2, places);
    std::size_t computed = 0;
    for (std::size_t i = 0; i < WarpGrid.size(); ++i) {
      if (WarpGrid[i].Dx == 123.0f && WarpGrid[i].Dy == -45.0f)
        continue;
      ++computed;
      ASSERT_EQ(std::memcmp(&WarpGrid[i], &grid[i], sizeof(TWarpCell)), 0) << "cell " << i;
    }
    EXPECT_LE(computed, 4 * places.size());
    for (std::size_t i = 0; i < places.size(); ++i) {
      const TPointF &p = places[i];
      if (!std::isfinite(p.X))
        continue;
      const TWarpCell d = WarpDisplacement(static_cast<int>(std::lround(p.X)), static_cast<int>(std::lround(p.Y)));
      ASSERT_EQ(std::memcmp(&d, &whole[i], sizeof(TWarpCell)), 0) << p.X << ", " << p.Y;
    }
    // Nothing to look up: nothing computed, and the same slot on both sides does nothing.
    std::fill(WarpGrid.begin(), WarpGrid.end(), TWarpCell{1.0f, 2.0f});
    BuildWarpCellsAt(1, 2, {});
    BuildWarpCellsAt(1, 1, places);
    for (const TWarpCell &cell : WarpGrid)
      ASSERT_TRUE(cell.Dx == 1.0f && cell.Dy == 2.0f);
  }
}

TEST_F(RegistrationTest, WarpGridOfAPureShiftIsZero) {
  SetLocatedMarks(1, {{100, 100}, {400, 150}, {250, 380}});
  SetLocatedMarks(2, {{105, 97}, {405, 147}, {255, 377}});
  MakeImage(1, 500, 400, 1, [](int, int, int) { return 0.0f; });
  MakeImage(2, 8, 8, 1, [](int, int, int) { return 0.0f; });
  for (int i = 0; i < 3; ++i)
    MarkPairs[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i);
  ComputeMarkTransform(1, 2);
  BuildWarpGrid(1, 2, 0, 400);
  for (const TWarpCell &c : WarpGrid) {
    ASSERT_NEAR(c.Dx, 0.0f, 1e-4f);
    ASSERT_NEAR(c.Dy, 0.0f, 1e-4f);
  }
}

// A pair at NaN carries no distortion: the grid is the one of the other pairs. A star
// absurdly far away still gives finite cells (its counter is not left to overflow).
TEST_F(RegistrationTest, WarpGridLeavesOutPairsWithoutAFinitePosition) {
  const std::vector<Pt> target = {{40, 30}, {250, 60}, {130, 170}, {300, 220}, {60, 200}};
  const Similarity t = Similarity::Of(1.0004, 0.2, 3.5, -2.0);
  const auto grid = [&](std::vector<Pt> tgt) {
    Reset();
    std::vector<Pt> other;
    for (const Pt &p : tgt)
      other.push_back(Barrel(p, t, 175, 125, 4e-6));
    MakeImage(1, 350, 250, 1, [](int, int, int) { return 0.0f; });
    MakeImage(2, 8, 8, 1, [](int, int, int) { return 0.0f; });
    SetLocatedMarks(1, tgt);
    SetLocatedMarks(2, other);
    for (std::size_t i = 0; i < tgt.size(); ++i)
      MarkPairs[i] = static_cast<std::uint16_t>(i);
    MarkTransform = TMarkTransform{3.5, -2.0, 1.0004, 0.0035};
    BuildWarpGrid(1, 2, 0, 250);
    return WarpGrid;
  };
  const std::vector<TWarpCell> clean = grid(target);
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    std::vector<Pt> withBad = target;
    withBad.insert(withBad.begin() + 2, Pt{bad, 90});
    const std::vector<TWarpCell> g = grid(withBad);
    ASSERT_EQ(g.size(), clean.size());
    EXPECT_EQ(std::memcmp(g.data(), clean.data(), g.size() * sizeof(TWarpCell)), 0) << bad;
  }
  std::vector<Pt> far = target;
  far.push_back(Pt{1e30, -1e30});
  for (const TWarpCell &c : grid(far)) {
    ASSERT_TRUE(std::isfinite(c.Dx));
    ASSERT_TRUE(std::isfinite(c.Dy));
  }
}

TEST_F(RegistrationTest, WarpGridBandFillsOnlyItsRows) {
  std::vector<Pt> target, other;
  SetupDistortedPair(400, 1000, 10, 1e-6, target, other);
  WarpGrid.assign(static_cast<std::size_t>(400 / 4 + 2) * (1000 / 4 + 2), TWarpCell{-77, -77});
  BuildWarpGrid(1, 2, 400, 500);
  for (int gy = 0; gy < WarpGridHeight; ++gy) {
    const bool filled = gy >= 100 && gy <= 127;
    for (int gx = 0; gx < WarpGridWidth; ++gx) {
      const TWarpCell c = WarpGrid[static_cast<std::size_t>(gy) * WarpGridWidth + gx];
      ASSERT_EQ(c.Dx == -77.0f, !filled) << gy;
    }
  }
  // Nothing happens for an image with itself.
  const std::vector<TWarpCell> before = WarpGrid;
  BuildWarpGrid(1, 1, 0, 1000);
  EXPECT_EQ(std::memcmp(before.data(), WarpGrid.data(), before.size() * sizeof(TWarpCell)), 0);
}

TEST_F(RegistrationTest, WarpGridIsTheSameOnAnyNumberOfWorkersAndOnThePlainPath) {
  std::vector<Pt> target, other;
  SetupDistortedPair(700, 531, 25, 1e-6, target, other);
  std::vector<TWarpCell> first;
  for (int workers : {1, 2, 8}) {
    SCOPED_TRACE(workers);
    SetParallelWorkerCount(workers);
    WarpGrid.clear();
    BuildWarpGrid(1, 2, 0, 531);
    if (first.empty())
      first = WarpGrid;
    ASSERT_EQ(WarpGrid.size(), first.size());
    EXPECT_EQ(std::memcmp(first.data(), WarpGrid.data(), first.size() * sizeof(TWarpCell)), 0);
  }
  // The plain shadowing gives the same cells as the vector one.
  ForcePlainPaths(true);
  BuildWarpGrid(1, 2, 0, 531);
  ForcePlainPaths(false);
  EXPECT_EQ(std::memcmp(first.data(), WarpGrid.data(), first.size() * sizeof(TWarpCell)), 0);
}

// FNV-1a over the grid's cells and its size.
std::uint64_t WarpGridHash() {
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&h](const void *data, std::size_t bytes) {
    const auto *b = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < bytes; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  };
  mix(WarpGrid.data(), WarpGrid.size() * sizeof(TWarpCell));
  mix(&WarpGridWidth, sizeof WarpGridWidth);
  mix(&WarpGridHeight, sizeof WarpGridHeight);
  return h;
}

// Star positions from a fixed integer sequence (the same on every standard library).
std::vector<Pt> SequencePoints(int count, double x0, double y0, double x1, double y1, std::uint32_t seed) {
  std::uint32_t state = seed * 2654435761u + 1u;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 16777216.0;
  };
  std::vector<Pt> p;
  for (int i = 0; i < count; ++i) {
    const double x = x0 + (x1 - x0) * next();
    p.push_back(Pt{x, y0 + (y1 - y0) * next()});
  }
  return p;
}

// Pinned before the grid was made faster: the hashes come from the code of that time (its
// cells follow the rule, as WarpGridFollowsTheRuleCellByCell checks). Every case runs on 1, 2
// and 8 workers with the vector and the plain shadowing.
TEST_F(RegistrationTest, WarpGridPinnedOnEveryPathAndWorkerCount) {
  struct Case {
    const char *name;
    int w, h, stars;
    int rowFrom, rowTo;
    int variant; // 0 distorted pair, 1 list partners, 2 ties and coincidences, 3 outside, 4 NaN
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"odd size, 12 stars", 403, 297, 12, 0, 297, 0, 0xd58ce8f97006c9dull},
      {"1 x 1, one star", 1, 1, 1, 0, 1, 0, 0x330e6d3ef7dee843ull},
      {"5 x 3, two stars", 5, 3, 2, 0, 3, 0, 0x95d9a9448a0cf698ull},
      {"50 stars, band at the top", 1201, 903, 50, 0, 9, 0, 0xfbf87cd7f4f1e2cbull},
      {"50 stars, band at the bottom", 1201, 903, 50, 890, 903, 0, 0xcbdd65e3ef58528cull},
      {"50 stars, whole", 1201, 903, 50, 0, 903, 0, 0x98d727fa317c5d57ull},
      {"256 stars", 1003, 777, 256, 0, 777, 0, 0xbe264d8a9809f31cull},
      {"partners from a list, shuffled pairs", 611, 419, 37, 0, 419, 1, 0xda1ca9ae535a18f3ull},
      {"equal distances and coincident stars", 257, 255, 9, 0, 255, 2, 0xd1f483e26f0b43d5ull},
      {"stars outside the image", 333, 221, 14, 0, 221, 3, 0x64ce07eeac10c2ecull},
      {"a star at NaN (left out)", 219, 181, 8, 0, 181, 4, 0x606625e1fd04bb03ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    std::vector<Pt> target = SequencePoints(c.stars, 0, 0, c.w, c.h, static_cast<std::uint32_t>(c.stars + c.w));
    if (c.variant == 2) {
      // A cross of stars around (128, 128): equal distances from many cells; two pairs coincide.
      target = {{128, 128}, {128, 64}, {128, 192}, {64, 128}, {192, 128}, {64, 64}, {64, 64}, {200, 60}, {200, 60}};
    } else if (c.variant == 3) {
      for (std::size_t k = 0; k < target.size(); k += 3)
        target[k].X = k % 2 ? -150.0 - 11.0 * static_cast<double>(k) : c.w + 90.0 + 7.0 * static_cast<double>(k);
    } else if (c.variant == 4) {
      target[3].X = std::numeric_limits<double>::quiet_NaN();
    }
    const Similarity t = Similarity::Of(1.0007, -0.4, 5.5, -3.25);
    std::vector<Pt> other;
    for (const Pt &p : target)
      other.push_back(Barrel(p, t, c.w / 2.0, c.h / 2.0, 3e-6));
    MakeImage(1, c.w, c.h, 1, [](int, int, int) { return 0.0f; });
    MakeImage(2, 8, 8, 1, [](int, int, int) { return 0.0f; });
    SetLocatedMarks(1, target);
    for (int i = 0; i < c.stars; ++i)
      MarkPairs[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i);
    if (c.variant == 1) {
      // The other image without a window: its stars in reverse order, one pair beyond the list.
      SlotHasWindow[2] = false;
      for (auto it = other.rbegin(); it != other.rend(); ++it)
        RefStarPositions.push_back(TPointF{static_cast<float>(it->X), static_cast<float>(it->Y)});
      for (int i = 0; i < c.stars; ++i)
        MarkPairs[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(c.stars - 1 - i);
      MarkPairs[5] = static_cast<std::uint16_t>(c.stars + 3);
    } else {
      SetLocatedMarks(2, other);
    }
    if (c.variant == 4) {
      MarkTransform = TMarkTransform{3.5, -1.25, 1.0002, 0.003};
    } else {
      ComputeMarkTransform(1, 2);
    }
    std::uint64_t first = 0;
    for (int path : {0, 1, 2})
      for (int workers : {1, 2, 8}) {
        SCOPED_TRACE(::testing::Message() << "path " << path << ", workers " << workers);
        // 0: the best vector twin, 1: SSE2 alone, 2: plain.
        ForcePlainPaths(path == 2);
        if (path == 1)
          UseAVX2 = false;
        SetParallelWorkerCount(workers);
        WarpGrid.assign(static_cast<std::size_t>(c.w / 4 + 2) * static_cast<std::size_t>(c.h / 4 + 2),
                        TWarpCell{-5.5f, 7.25f});
        BuildWarpGrid(1, 2, c.rowFrom, c.rowTo);
        const std::uint64_t h = WarpGridHash();
        if (first == 0)
          first = h;
        EXPECT_EQ(h, first);
        EXPECT_EQ(h, c.hash) << std::hex << "0x" << h;
      }
  }
}

TEST_F(RegistrationTest, ShadowingDampsTheFartherStarOfAPair) {
  struct Case {
    const char *name;
    double d2[2], angle[2];
    double expected[2];
  };
  const double pi = std::numbers::pi;
  const double t30 = RaisedCosineTable[85]; // pi/6 is step 85 of the 255 steps up to pi/2
  const Case cases[] = {
      // In one line, the farther beyond 1.5 x the squared distance of the nearer: weight 0.
      {"farther one hidden", {10, 100}, {0.3, 0.3}, {1e5, 0}},
      {"reversed indices", {100, 10}, {-2.0, -2.0}, {0, 1e5}},
      // R = 3 (12 - 10) = 6 <= 12: damped by R / d2F (t - 1) + 1 = 0.5 (0 - 1) + 1.
      {"close in distance", {10, 12}, {1.0, 1.0}, {1e5, 1e6 / 12 * 0.5}},
      {"opposite directions", {10, 100}, {pi / 2, -pi / 2}, {1e5, 1e4}},
      {"across the wrap", {10, 100}, {pi - 0.1, -pi + 0.1}, {1e5, 1e4 * RaisedCosineTable[32]}},
      {"thirty degrees apart", {10, 100}, {0.0, pi / 6}, {1e5, 1e4 * t30}},
      {"equal distances", {50, 50}, {0.2, 0.2}, {2e4, 2e4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TShadowScratch scratch;
    double w[2] = {0, 0};
    ShadowedWeights(c.d2, c.angle, 2, scratch, w);
    EXPECT_NEAR(w[0], c.expected[0], 1e-6 * c.expected[0]);
    EXPECT_NEAR(w[1], c.expected[1], 1e-6 * c.expected[1]);
  }
  EXPECT_EQ(RaisedCosineTable[0], 0.0f);
  EXPECT_EQ(RaisedCosineTable[255], 1.0f);
}

TEST(ShadowWeightTwins, SameBitsForEveryCountAndDirection) {
  BuildRaisedCosineTable();
  const TShadowTable table = MakeShadowTable();
  const double pi = std::numbers::pi;
  std::mt19937 gen(6);
  std::uniform_real_distribution<float> ua(static_cast<float>(-pi), static_cast<float>(pi)), ud(1, 4e6f);
  // Directions on the borders of the rule: equal, just inside and beyond pi/2, across the wrap.
  const float edges[] = {0.0f,
                         static_cast<float>(pi / 2) - 1e-6f,
                         static_cast<float>(pi / 2),
                         static_cast<float>(pi) - 1e-6f,
                         -static_cast<float>(pi),
                         1e-7f};
  // Rounds 12 and up put an odd squared distance among the stars (not a number, infinity, one
  // out of order, 0 and below, the largest floats): the twins still agree bit for bit.
  const float odd[] = {
      std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.0f, -5.0f, 3e38f, 1.0f};
  for (int count : {0, 1, 3, 4, 5, 7, 8, 9, 11, 16, 17, 37, 256}) {
    for (int round = 0; round < 18; ++round) {
      // Padded by eight: values beyond count that are not a number must not reach a weight.
      const std::size_t padded = static_cast<std::size_t>(count) + 8;
      std::vector<float> d2(padded, std::numeric_limits<float>::quiet_NaN()),
          angle(padded, std::numeric_limits<float>::quiet_NaN());
      for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        d2[i] = round % 3 == 0 ? 100.0f + static_cast<float>(i % 2) : ud(gen);
        angle[i] = round % 2 == 0 ? edges[(i + static_cast<std::size_t>(round)) % std::size(edges)] : ua(gen);
      }
      std::sort(d2.begin(), d2.begin() + count);
      if (round >= 12 && count > 0)
        d2[static_cast<std::size_t>(count) / 2] = odd[round - 12];
      if (round == 17 && count > 0)
        angle[0] = std::numeric_limits<float>::quiet_NaN();
      for (float negligible : {0.0f, 1e-7f, 1e-2f}) {
        std::vector<float> plain(static_cast<std::size_t>(count)), sse(plain.size()), avx2(plain.size());
        ShadowWeightsPlain(table, d2.data(), angle.data(), count, negligible, plain.data());
        ShadowWeightsSse(table, d2.data(), angle.data(), count, negligible, sse.data());
        ASSERT_TRUE(plain.empty() || std::memcmp(plain.data(), sse.data(), plain.size() * sizeof(float)) == 0)
            << count << " " << round << " " << negligible;
        if (CpuHasAVX2) {
          ShadowWeightsAvx2(table, d2.data(), angle.data(), count, negligible, avx2.data());
          ASSERT_TRUE(plain.empty() || std::memcmp(plain.data(), avx2.data(), plain.size() * sizeof(float)) == 0)
              << count << " " << round << " " << negligible;
        }
      }
    }
  }
}

// Stars crowded into a narrow cone behind each other: most farther stars fall below the
// share of the nearer ones after a few groups, at every group position, while some beside
// the cone stay; ties in distance and a star straight behind another. Plain and AVX2 agree.
TEST(ShadowWeightTwins, SameBitsWhereNearerStarsShadowMost) {
  if (!CpuHasAVX2)
    GTEST_SKIP() << "no AVX2";
  BuildRaisedCosineTable();
  const TShadowTable table = MakeShadowTable();
  std::mt19937 gen(11);
  struct Case {
    int count;
    float cone;   // half width of the cone of directions
    float growth; // factor between successive squared distances
    int ties;     // every ties-th star has the distance of the one before
  };
  const Case cases[] = {{9, 0.2f, 1.5f, 0},   {17, 0.05f, 1.2f, 3},  {50, 0.3f, 1.1f, 0},
                        {50, 1.4f, 1.05f, 5}, {256, 0.4f, 1.02f, 7}, {256, 3.2f, 1.01f, 0}};
  for (const Case &c : cases) {
    std::uniform_real_distribution<float> ua(-c.cone, c.cone);
    std::vector<float> d2(static_cast<std::size_t>(c.count) + 8, 1.0f), angle(d2.size(), 0.0f);
    float d = 2.0f;
    for (std::size_t i = 0; i < static_cast<std::size_t>(c.count); ++i) {
      if (!(c.ties > 0 && i > 0 && i % static_cast<std::size_t>(c.ties) == 0))
        d *= c.growth;
      d2[i] = d;
      angle[i] = i % 11 == 10 ? 2.5f : ua(gen);
    }
    angle[3] = angle[1]; // straight behind
    for (float negligible : {0.0f, 1e-7f, 1e-3f}) {
      SCOPED_TRACE(::testing::Message() << c.count << " stars, cone " << c.cone << ", share " << negligible);
      std::vector<float> plain(static_cast<std::size_t>(c.count)), avx2(plain.size());
      ShadowWeightsPlain(table, d2.data(), angle.data(), c.count, negligible, plain.data());
      ShadowWeightsAvx2(table, d2.data(), angle.data(), c.count, negligible, avx2.data());
      EXPECT_EQ(std::memcmp(plain.data(), avx2.data(), plain.size() * sizeof(float)), 0);
      if (negligible > 0 && c.count >= 50) {
        EXPECT_GT(std::count(plain.begin(), plain.end(), 0.0f), c.count / 10);
      }
    }
  }
}

// ---------------------------------------------------------------- shift lists

TEST_F(RegistrationTest, ShiftListPointsGiveTheirTransform) {
  const Similarity truth = Similarity::Of(1.0, 1.5, 30, -12);
  const std::vector<Pt> ref = RandomPoints(6, 100, 100, 900, 700, 2);
  std::vector<TShiftPoint> points;
  for (const Pt &p : ref) {
    const Pt q = truth(p);
    points.push_back(TShiftPoint{static_cast<float>(p.X), static_cast<float>(p.Y), static_cast<float>(q.X),
                                 static_cast<float>(q.Y)});
  }
  MarkPairs.fill(9);
  // The target holds more marks than the list: they grow, never shrink.
  MultiShapePoints[1].assign(8, TShapePoint{1, 1});
  SlotUsed[1] = true;
  EXPECT_EQ(LoadMarksFromShiftList(points, 2, 1), 6);
  EXPECT_EQ(MultiShapePoints[1].size(), 8u);
  ASSERT_EQ(RefStarPositions.size(), 6u);
  EXPECT_EQ(MarkPairs[5], 5);
  EXPECT_EQ(RefStarPositions[2].X, points[2].ImageX);
  // A window's list grows to the points and keeps its further marks.
  SetLocatedMarks(3, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}});
  SlotUsed[3] = true;
  LoadMarksFromShiftList(points, 3, 1);
  EXPECT_EQ(MultiShapePoints[3].size(), 7u);
  EXPECT_EQ(MultiShapePoints[3][6], (TShapePoint{7, 7}));
  EXPECT_EQ(MultiShapePoints[3][0].Y, points[0].ImageY);

  // The stacking rebuilds the transform from the list without a window for the image.
  MultiShapePoints[1].resize(6);
  LoadMarksFromShiftList(points, 2, 1);
  ComputeMarkTransform(1, 2);
  EXPECT_LT(CornerError(truth, 1000, 800), 0.01);
}

// ---------------------------------------------------------------- reference points used here

TEST_F(RegistrationTest, WithoutProfileFitTheStarIsWalkedOut) {
  MakeField(1, 120, 100, {{50.3, 40.7}}, 2.0, 3);
  LocateStarPoint(1, 38, 62, 28, 52, -1.0f, true, 1);
  const float rawX = LocatedPointX, rawY = LocatedPointY;
  const int rawRadius = StarRadiusEstimate;
  // No profile fit: the walk-out, whatever the raw flag, other slot and reference point.
  LocateStarPoint(1, 38, 62, 28, 52, -1.0f, false, false, 2, 17.0f, 4.0f, 1);
  EXPECT_EQ(LocatedPointX, rawX);
  EXPECT_EQ(LocatedPointY, rawY);
  EXPECT_EQ(StarRadiusEstimate, rawRadius);
  EXPECT_EQ(LocatedPointX, std::floor(LocatedPointX));
  // With it, the sub-pixel fit as before.
  LocateStarPoint(1, 38, 62, 28, 52, -1.0f, true, false, 1, 0.0f, 0.0f, 1);
  const float fitX = LocatedPointX;
  LocateStarPoint(1, 38, 62, 28, 52, -1.0f, false, 1);
  EXPECT_EQ(LocatedPointX, fitX);
  EXPECT_NEAR(fitX, 50.3, 0.1);
}

// A full-size frame's marks: rectangles of 201 px (as a user draws them around stars that move
// by up to a hundred pixels between lights), the light's rectangles where the reference's are.
// A star moved 45-65 px lies inside its rectangle but beyond the 40 px the block correlation
// reaches around it; every mark must still be found on its star, and the field's transform
// must follow. A light moved less keeps the correlation's own result, also where a satellite
// trail passes a pixel beside a marked star (its block matches along the trail far off the
// star). One marked star of the reference is clipped (a flat top), the field beyond the
// rectangles holds fainter stars.
TEST_F(RegistrationTest, BlockCorrelationFindsMarksMovedBeyondItsReachInsideTheirRectangles) {
  constexpr int W = 1500, H = 1100, Half = 100;
  struct Case {
    const char *name;
    Similarity truth;
    unsigned seed;
    double trailPeak; // of a trail through the light a pixel beside the first mark's star
  };
  const Case cases[] = {
      {"moved 57 px right and 46 up", Similarity::Of(1, 0.08, 57.6, -46.3), 11, 0},
      {"moved 63 px down, turned", Similarity::Of(1, 0.25, 12.4, 63.1), 13, 0},
      {"moved 18 px, a trail beside a mark", Similarity::Of(1, 0.05, 18.3, -12.6), 15, 3000},
      {"moved 61 px, a trail beside a mark", Similarity::Of(1, -0.1, -47.5, 38.2), 16, 3000},
  };
  const std::vector<Pt> marks = {{352.4, 301.7}, {1148.6, 322.2}, {331.3, 797.5}, {1163.8, 781.6}};
  const double peaks[] = {9000, 30000, 5000, 7000};
  // Stars as Gaussians of sigma 1.7 px on a sky of 200 with noise 4; clip where given.
  const auto paint = [&](int slot, const std::vector<Pt> &stars, const std::vector<double> &peak, float clip,
                         unsigned seed) {
    MakeImage(slot, W, H, 1, [](int, int, int) { return 0.0f; });
    Plane &p = SlotImage[static_cast<std::size_t>(slot)].Planes[1];
    for (std::size_t k = 0; k < stars.size(); ++k) {
      const int x0 = static_cast<int>(stars[k].X), y0 = static_cast<int>(stars[k].Y);
      for (int y = std::max(0, y0 - 9); y <= std::min(H - 1, y0 + 9); ++y)
        for (int x = std::max(0, x0 - 9); x <= std::min(W - 1, x0 + 9); ++x) {
          const double dx = x - stars[k].X, dy = y - stars[k].Y;
          p[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] +=
              static_cast<float>(peak[k] * std::exp(-(dx * dx + dy * dy) / (2 * 1.7 * 1.7)));
        }
    }
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, 4.0f);
    for (float &v : p)
      v = std::min(v + 200.0f + noise(gen), clip);
    UpdateMinMax(slot);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ShiftMethodChoice = 1;
    std::vector<Pt> stars = marks;
    std::vector<double> peak(peaks, peaks + 4);
    std::mt19937 gen(c.seed);
    std::uniform_real_distribution<double> ux(10, W - 10), uy(10, H - 10), up(0, 1);
    while (stars.size() < 200) {
      const Pt s{ux(gen), uy(gen)};
      bool apart = true;
      for (const Pt &m : marks)
        apart = apart && std::hypot(s.X - m.X, s.Y - m.Y) > 2.2 * Half;
      if (apart) {
        stars.push_back(s);
        peak.push_back(100 * std::exp(up(gen) * std::log(40.0)));
      }
    }
    paint(1, stars, peak, 12000.0f, c.seed * 2);
    paint(2, Mapped(stars, c.truth), peak, 65535.0f, c.seed * 2 + 1);
    if (c.trailPeak > 0) {
      // A straight trail of 1.2 px sigma at 35 degrees, its centre line 1 px from the star.
      const Pt star = c.truth(marks[0]);
      const double ux = std::cos(0.61), uy = std::sin(0.61);
      Plane &p = SlotImage[2].Planes[1];
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const double d = (x - star.X) * uy - (y - star.Y) * ux - 1.0;
          if (std::abs(d) < 6)
            p[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] +=
                static_cast<float>(c.trailPeak * std::exp(-d * d / (2 * 1.2 * 1.2)));
        }
      UpdateMinMax(2);
    }
    SetMarks(1, RectsAround(marks, Half));
    SetMarks(2, RectsAround(marks, Half));
    MatchMultipointMarks(1, 2, false, 1.0);
    for (std::size_t i = 0; i < marks.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "mark " << i);
      ASSERT_EQ(MarkPairs[i], i);
      const TShapePoint &t = MultiShapePoints[1][i];
      const TShapePoint &o = MultiShapePoints[2][i];
      const Pt truth = c.truth(Pt{t.X, t.Y});
      EXPECT_LT(std::hypot(o.X - truth.X, o.Y - truth.Y), 0.1);
    }
    EXPECT_LT(CornerError(c.truth, W, H), 0.1);
    EXPECT_GT(ShiftQuality, 0.0);
  }
}

TEST_F(RegistrationTest, MarkShiftHandsBackTheBlockQuality) {
  const std::vector<Pt> stars = {{60.2, 50.6}, {90.5, 70.1}};
  MakeField(1, 160, 120, stars, 2.0, 1);
  MakeField(2, 160, 120, Mapped(stars, Similarity::Of(1, 0, 3.4, -2.2)), 2.0, 2);
  SetMarks(1, {{45, 35, 75, 65}, {0, 0, 1, 8}});
  float ratio = 0;
  TPointF point;
  double quality = -1;
  ShiftQuality = 1000000.0;
  MeasureMarkShift(1, 2, -1, TImageRect{45, 35, 75, 65}, false, ratio, 1.0f, point, quality);
  EXPECT_GT(quality, 5.0);
  EXPECT_EQ(ShiftQuality, quality);
  EXPECT_NEAR(point.X, 60 + 3.4, 0.2);
  // A block of 2 x 9 pixels matches nothing: quality 0.
  MeasureMarkShift(1, 2, -2, TImageRect{0, 0, 20, 20}, false, ratio, 1.0f, point, quality);
  EXPECT_EQ(quality, 0.0);
  EXPECT_EQ(ShiftQuality, 0.0);
}

} // namespace
