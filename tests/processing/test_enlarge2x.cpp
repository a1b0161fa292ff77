/*
 * Exercises the two 2x enlargements, the plain triangulation and the NEDI one, on small synthetic
 * images whose output can be worked out by hand. The fixture puts the same picture in slot 1 as
 * source and in slot 2 as destination, and the enlargement replaces slot 2 with a picture twice as
 * wide and high. Source pixel (x, y) lands on (2x, 2y), and the checks read the interpolated
 * pixels between those positions. Slots, hooks, the stop flag and the worker count are global, so
 * the fixture resets slots around each test, and hooks and worker count after it.
 */
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "measure/ColorConversion.h"
#include "processing/Enlarge2x.h"

#include <gtest/gtest.h>

#include "support/slot_images.h"

#include <cmath>
#include <functional>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

class Enlarge2xTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  // Tests install hooks that capture their own locals by reference, so the hooks must be gone once
  // the test body has ended.
  void TearDown() override {
    ResetShellHooks();
    ResetAllSlots();
    SetParallelWorkerCount(0);
  }
  // Source in slot 1, its copy in slot 2, enlarged.
  bool Run(int w, int h, int planes, const std::function<float(int, int, int)> &f, bool nedi = false) {
    // Both slots are refilled on each call, so a second run in the same test starts from an
    // unenlarged destination.
    MakeImage(1, w, h, planes, f);
    MakeImage(2, w, h, planes, f);
    return nedi ? Enlarge2xNedi(1, 2) : Enlarge2xTri(1, 2);
  }
  // Planes count from 1. The row stride is the slot's current width, so after a run x and y are
  // output coordinates.
  static float At(int slot, int plane, int x, int y) {
    const FIT &img = SlotImage[static_cast<size_t>(slot)];
    return img.Planes[static_cast<size_t>(plane)]
                     [static_cast<size_t>(y) * static_cast<size_t>(img.Width) + static_cast<size_t>(x)];
  }
};

TEST_F(Enlarge2xTest, SourcePixelsStayAtEvenPositionsAndUniformStaysUniform) {
  // Values are whole numbers from 0 to 999, which float holds exactly, so the copied pixels can be
  // compared without tolerance.
  const auto noise = [](int x, int y, int) { return static_cast<float>((x * 7919 + y * 104729) % 1000); };
  ASSERT_TRUE(Run(10, 10, 1, noise));
  EXPECT_EQ(SlotImage[2].Width, 20);
  EXPECT_EQ(SlotImage[2].Height, 20);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x)
      ASSERT_EQ(At(2, 1, 2 * x, 2 * y), noise(x, y, 1)) << x << "," << y;
  // Each plane has its own level, so a plane mixed with another would show.
  for (bool nedi : {false, true}) {
    ASSERT_TRUE(Run(
        24, 20, 3, [](int, int, int p) { return 100.0f * static_cast<float>(p); }, nedi));
    for (int p = 1; p <= 3; ++p)
      for (float v : SlotImage[2].Planes[static_cast<size_t>(p)])
        ASSERT_FLOAT_EQ(v, 100.0f * static_cast<float>(p)) << "nedi " << nedi;
  }
}

TEST_F(Enlarge2xTest, LinearRampStaysLinear) {
  // Output (3, 1) lies at source (1.5, 0.5): 4.5 + 2.5 + 7 = 14.
  const auto ramp = [](int x, int y, int) {
    return 3.0f * static_cast<float>(x) + 5.0f * static_cast<float>(y) + 7.0f;
  };
  ASSERT_TRUE(Run(16, 12, 1, ramp));
  // Inside (away from the last row and column, where the missing neighbour repeats the edge)
  // every output pixel is the ramp at half its position.
  for (int y = 0; y < 22; ++y)
    for (int x = 0; x < 30; ++x)
      ASSERT_FLOAT_EQ(At(2, 1, x, y), 1.5f * static_cast<float>(x) + 2.5f * static_cast<float>(y) + 7.0f)
          << x << "," << y;
}

TEST_F(Enlarge2xTest, DiagonalEdgeIsInterpolatedAlongItNotAcross) {
  // Bright above the main diagonal: the cells on it have dark corners TL and BR.
  const auto edge = [](int x, int y, int) { return x > y ? 100.0f : 0.0f; };
  // Cell (i, i) has TL, BL and BR at 0 and only TR at 100. Joining TL to BR gives 0 at its centre,
  // output (2i + 1, 2i + 1).
  MakeImage(1, 12, 12, 1, edge);
  const std::vector<std::uint8_t> classes = TriangulationClasses(SlotImage[1].Planes[1].data(), 12, 12, 0.0f);
  for (int i = 2; i < 9; ++i)
    EXPECT_EQ(classes[static_cast<size_t>(i) * 12 + static_cast<size_t>(i)], 0) << i;
  ASSERT_TRUE(Run(12, 12, 1, edge));
  for (int i = 2; i < 9; ++i)
    EXPECT_EQ(At(2, 1, 2 * i + 1, 2 * i + 1), 0.0f) << i; // mean across would be 50
  // The mirrored edge runs TR-BL: class 2.
  const auto mirrored = [](int x, int y, int) { return x + y > 11 ? 100.0f : 0.0f; };
  MakeImage(1, 12, 12, 1, mirrored);
  const std::vector<std::uint8_t> c2 = TriangulationClasses(SlotImage[1].Planes[1].data(), 12, 12, 0.0f);
  // Cell (5, 5) has corner sums 10, 11, 11 and 12, so only BR is bright and the equal pair is TR
  // and BL.
  EXPECT_EQ(c2[5 * 12 + 5], 2);
}

TEST_F(Enlarge2xTest, NoDataCornersAndMidpoints) {
  // The hole covers source columns and rows 2 and 3, which land on output 4 and 6. Elsewhere the
  // value names its column, so a result tells which neighbour supplied it.
  const auto holes = [](int x, int y, int) { return (x == 2 || x == 3) && (y == 2 || y == 3) ? NoData : 10.0f * x; };
  ASSERT_TRUE(Run(8, 8, 1, holes));
  EXPECT_EQ(At(2, 1, 5, 5), NoData); // the cell of four no-data corners
  EXPECT_EQ(At(2, 1, 3, 4), 10.0f);  // midpoint of (1, 2) and the hole (2, 2): the valid one
  EXPECT_EQ(At(2, 1, 5, 4), NoData); // between two holes
  EXPECT_EQ(At(2, 1, 4, 3), 20.0f);  // above a hole: the valid neighbour
}

TEST_F(Enlarge2xTest, SingleColumnAndSingleRowImages) {
  // One column: no column to the right, no 2 x 2 cells; one row: nothing below.
  ASSERT_TRUE(Run(1, 5, 1, [](int, int y, int) { return 10.0f * y; }));
  EXPECT_EQ(SlotImage[2].Width, 2);
  EXPECT_EQ(SlotImage[2].Height, 10);
  // Stops before the last source row, whose lower neighbour is missing. For y = 0 the midpoint of
  // 0 and 10 is 5, and output column 1 repeats column 0.
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(At(2, 1, 0, 2 * y + 1), 10.0f * y + 5.0f);
    EXPECT_EQ(At(2, 1, 1, 2 * y + 1), 10.0f * y + 5.0f);
  }
  ASSERT_TRUE(Run(
      5, 1, 3, [](int x, int, int) { return 10.0f * x; }, true));
  EXPECT_EQ(SlotImage[2].Width, 10);
  EXPECT_EQ(SlotImage[2].Height, 2);
  // Output x = 3 lies between source columns 1 and 2, the mean of 10 and 20, and row 1 repeats row
  // 0.
  EXPECT_EQ(At(2, 3, 3, 1), 15.0f);
  ASSERT_TRUE(Run(
      1, 1, 1, [](int, int, int) { return 4.0f; }, true));
  EXPECT_EQ(SlotImage[2].Planes[1], Plane(4, 4.0f));
}

TEST_F(Enlarge2xTest, ColourAnalysisTakesNoSlot) {
  const auto f = [](int x, int y, int p) { return static_cast<float>((x * 31 + y * 17 * p) % 97); };
  ASSERT_TRUE(Run(20, 16, 3, f));
  // Only source and destination may remain occupied after a three-plane run.
  EXPECT_EQ(CountImages(), 2);
  for (int s = 3; s <= SlotLimit; ++s)
    EXPECT_FALSE(SlotUsed[static_cast<size_t>(s)]) << s;
}

TEST_F(Enlarge2xTest, NediKeepsTheFrameOfTheTriangulation) {
  const auto f = [](int x, int y, int) {
    return 1000.0f * std::sin(0.7f * static_cast<float>(x)) * std::cos(0.4f * static_cast<float>(y)) +
           static_cast<float>((x * y) % 13);
  };
  ASSERT_TRUE(Run(30, 26, 1, f));
  // Copied by value because the next run overwrites slot 2.
  const Plane tri = SlotImage[2].Planes[1];
  ASSERT_TRUE(Run(30, 26, 1, f, true));
  const Plane &nedi = SlotImage[2].Planes[1];
  int changed = 0;
  for (int y = 0; y < 52; ++y)
    for (int x = 0; x < 60; ++x) {
      const size_t i = static_cast<size_t>(y) * 60 + static_cast<size_t>(x);
      // Leaves x from 8 to 50 and y from 8 to 42 free to differ, 1505 pixels, of which 396 are
      // source pixels that must stay.
      const bool frame = x < 8 || y < 8 || x >= 60 - 9 || y >= 52 - 9;
      if (frame) {
        ASSERT_EQ(nedi[i], tri[i]) << x << "," << y;
      }
      changed += nedi[i] != tri[i];
      if (x % 2 == 0 && y % 2 == 0) {
        ASSERT_EQ(nedi[i], tri[i]); // source pixels
      }
    }
  EXPECT_GT(changed, 100);
}

TEST_F(Enlarge2xTest, SameResultOnOneAndManyThreads) {
  const auto f = [](int x, int y, int p) { return static_cast<float>((x * 7 + y * 13 * p) % 101); };
  SetParallelWorkerCount(1);
  ASSERT_TRUE(Run(101, 67, 3, f, true));
  // A full copy of the record, since the second run reuses slot 2. The 134 output rows do not
  // divide evenly by 8.
  const FIT one = SlotImage[2];
  SetParallelWorkerCount(8);
  ASSERT_TRUE(Run(101, 67, 3, f, true));
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(SlotImage[2].Planes[static_cast<size_t>(p)], one.Planes[static_cast<size_t>(p)]);
}

TEST_F(Enlarge2xTest, EscStopsAndLeavesTheCopyAsItWas) {
  // The stop is raised from inside the run, when it first pumps events. Afterwards the destination
  // must still hold 50 x 40 = 2000 pixels, not 8000.
  Hooks().processPendingEvents = [] { AbortRequested = true; };
  EXPECT_FALSE(Run(50, 40, 1, [](int x, int, int) { return static_cast<float>(x); }));
  EXPECT_EQ(SlotImage[2].Width, 50);
  EXPECT_EQ(SlotImage[2].Planes[1].size(), 2000u);
}

TEST_F(Enlarge2xTest, RefusesSidesOf32768AndMismatchedSlots) {
  std::vector<std::string> messages;
  Hooks().messageDialog = [&](const std::string &t, DialogKind) {
    messages.push_back(t);
    return DialogAnswer::Ok;
  };
  // Doubling 16384 gives exactly 32768, the first refused side. The refusal shows one message and
  // leaves slot 2 at its old width.
  EXPECT_FALSE(Run(16384, 1, 1, [](int, int, int) { return 1.0f; }));
  EXPECT_EQ(SlotImage[2].Width, 16384);
  EXPECT_EQ(messages.size(), 1u);
  MakeImage(1, 4, 4, 1, [](int, int, int) { return 1.0f; });
  MakeImage(2, 5, 4, 1, [](int, int, int) { return 1.0f; });
  EXPECT_FALSE(Enlarge2xTri(1, 2));
  // Source and destination must be different slots, even though their sizes trivially match.
  EXPECT_FALSE(Enlarge2xTri(1, 1));
}

} // namespace
