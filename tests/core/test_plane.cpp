// Planes: new storage unfilled (the poison under the tests), explicit fills and copies
// on every core, and the copies to and from std::allocator buffers.
#include "core/Plane.h"
#include "core/PlanePoison.h"

#include "core/RowParallel.h"
#include "core/Slots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

using namespace quenlith;

namespace {

// Comparing patterns instead of floats tells -0.0 from 0.0 and lets a NaN poison equal itself.
std::uint32_t Bits(float v) {
  std::uint32_t u = 0;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// The range is half open, and an empty one gives true, so planes of size 0 pass.
bool AllBits(const Plane &p, std::size_t from, std::size_t to, std::uint32_t bits) {
  for (std::size_t i = from; i < to; ++i)
    if (Bits(p[i]) != bits)
      return false;
  return true;
}

// Around the fill block (64 K floats), whole and partial blocks, many bands.
constexpr std::size_t Sizes[] = {0, 1, 7, 65535, 65536, 65537, 3 * 65536 + 7, 1000003};

} // namespace

TEST(Plane, TheTestsPoisonNewFloats) {
  // tests/support/poison_planes.cpp switches it on for every test program.
  ASSERT_TRUE(PoisonNewPlanes());
  // The pattern is read from the current setting, so the test holds whichever poison value the
  // support code has chosen.
  const std::uint32_t poison = PlanePoisonValueBits();
  Plane a(5);
  EXPECT_TRUE(AllBits(a, 0, 5, poison));
  Plane b(3, 2.5f);
  // Growing from 3 to 7 without a value keeps the first three floats and leaves the new four
  // unfilled, which shows as poison. With a value, as in the next resize, the new floats get that
  // value instead.
  b.resize(7);
  EXPECT_TRUE(AllBits(b, 0, 3, Bits(2.5f)));
  EXPECT_TRUE(AllBits(b, 3, 7, poison));
  b.resize(9, 0.0f);
  EXPECT_TRUE(AllBits(b, 7, 9, 0u));
  b.resize(2);
  EXPECT_EQ(b.size(), 2u);
  b.assign(4, -1.0f);
  EXPECT_TRUE(AllBits(b, 0, 4, Bits(-1.0f)));
  Plane c;
  MakePlane(c, 11);
  EXPECT_TRUE(AllBits(c, 0, 11, poison));
}

TEST(Plane, ThePoisonIsChosenAsText) {
  // The poison is process-wide state, so both the switch and the value are saved here and put back
  // at the end.
  const bool wasOn = PoisonNewPlanes();
  const std::uint32_t was = PlanePoisonValueBits();
  const struct {
    const char *Text;
    bool Taken;
    bool On;
    std::uint32_t Bits;
  } cases[] = {
      {"finite", true, true, Bits(PlanePoisonFinite)},
      {"nan", true, true, PlanePoisonBits},
      {"1", true, true, Bits(PlanePoisonFinite)},
      {"7777.25", true, true, Bits(7777.25f)},
      {"-3e30", true, true, Bits(-3e30f)},
      {"0", true, false, 0},
      {"", true, false, 0},
      {"inf", false, false, 0},
      {"1e40", false, false, 0},
      {"12x", false, false, 0},
      {"yes", false, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Text);
    // Each round starts from a known state, switched on with 1.5, so a refused text can be seen to
    // have changed neither the switch nor the value, even after a row that switched the poison
    // off.
    SetPlanePoison(Bits(1.5f));
    EXPECT_EQ(SetPlanePoisonFromText(c.Text), c.Taken);
    if (!c.Taken) {
      // Left as it was.
      EXPECT_TRUE(PoisonNewPlanes());
      EXPECT_EQ(PlanePoisonValueBits(), Bits(1.5f));
      continue;
    }
    EXPECT_EQ(PoisonNewPlanes(), c.On);
    if (c.On) {
      EXPECT_EQ(PlanePoisonValueBits(), c.Bits);
      Plane p(3);
      EXPECT_TRUE(AllBits(p, 0, 3, c.Bits));
    }
  }
  EXPECT_FALSE(SetPlanePoisonFromText(nullptr));
  // The value goes back first because setting it also switches the poison on. The saved switch
  // must therefore be restored last.
  SetPlanePoison(was);
  SetPoisonNewPlanes(wasOn);
}

TEST(Plane, FillsAndCopiesGiveEveryFloatOnAnyWorkerCount) {
  for (const int workers : {1, 2, 8})
    for (const std::size_t n : Sizes) {
      SCOPED_TRACE(::testing::Message() << "workers " << workers << ", n " << n);
      SetParallelWorkerCount(workers);
      Plane filled(3, 9.0f);
      MakeFilledPlane(filled, n, -1e11f);
      ASSERT_EQ(filled.size(), n);
      EXPECT_TRUE(AllBits(filled, 0, n, Bits(-1e11f)));
      // -0.0 differs from 0.0 in the sign bit alone, so a fill that treated it as plain zero would
      // fail the bit comparison.
      FillPlaneValues(filled, -0.0f);
      EXPECT_TRUE(AllBits(filled, 0, n, Bits(-0.0f)));

      Plane source(n);
      // The pattern repeats after 1013 floats, which does not divide the block of 65536, so a
      // block copied to the wrong place gives wrong values.
      for (std::size_t i = 0; i < n; ++i)
        source[i] = static_cast<float>(i % 1013) * 0.25f - 3.0f;
      // A target too small (a new block), one large enough (kept), one longer (cut).
      for (const std::size_t start : {std::size_t{0}, n, n + 5}) {
        Plane copy(start, 4.0f);
        const float *block = copy.data();
        CopyPlaneValues(source, copy);
        ASSERT_EQ(copy.size(), n);
        if (n > 0) { // an empty plane's data may be null, which memcmp must not get
          EXPECT_EQ(std::memcmp(copy.data(), source.data(), n * sizeof(float)), 0);
        }
        // A target that already holds at least n floats must keep its storage: pointers to it stay
        // valid and no new block is allocated.
        if (start >= n && n > 0) {
          EXPECT_EQ(copy.data(), block);
        }
      }
    }
  // The worker count outlives the test, so it is reset here and later tests do not run with 8.
  SetParallelWorkerCount(0);
}

TEST(Plane, CopyPlaneCopiesTheSlotPlaneBitForBit) {
  ResetAllSlots();
  FIT &src = SlotImage[1];
  src.Width = 301;
  src.Height = 217;
  src.PlaneCount = 1;
  // Planes are indexed from 1. The 301 * 217 = 65317 floats go into a target that holds only 10,
  // so the copy has to resize it and take over the width and height as well.
  src.Planes[1].resize(301 * 217);
  for (std::size_t i = 0; i < src.Planes[1].size(); ++i)
    src.Planes[1][i] = i % 97 == 0 ? NoData : static_cast<float>(i) * 1.5f;
  SlotUsed[1] = true;
  SlotImage[2].Planes[3].assign(10, 1.0f);
  CopyPlane(1, 1, 2, 3);
  EXPECT_EQ(SlotImage[2].Planes[3].size(), src.Planes[1].size());
  EXPECT_EQ(std::memcmp(SlotImage[2].Planes[3].data(), src.Planes[1].data(), src.Planes[1].size() * sizeof(float)), 0);
  EXPECT_EQ(SlotImage[2].Width, 301);
  EXPECT_EQ(SlotImage[2].Height, 217);
  ResetAllSlots();
}

TEST(Plane, CopiesToAndFromStdVectorsKeepTheValues) {
  const std::vector<float> v{1.0f, -2.0f, 3.5f};
  Plane p(v);
  EXPECT_EQ(std::vector<float>(p), v);
  Plane q;
  q = v;
  EXPECT_EQ(static_cast<std::vector<float>>(q), v);
  std::vector<float> other{7.0f};
  // The swap crosses two allocator types, so both sides are checked: the vector receives the three
  // values and the plane the single 7.
  q.swap(other);
  EXPECT_EQ(other, v);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], 7.0f);
}
