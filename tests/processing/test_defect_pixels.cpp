// Defect pixel smoothing and the road of the bad-pixel commands.
#include "processing/DefectPixels.h"

#include "core/Cpu.h"
#include "core/FitsHeader.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "processing/PixelCleanCommands.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

// Gives each test an empty slot table. The tests for the smoothing fill slot 1 and change it in
// place, while the command test expects its result in another slot.
class DefectPixelTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override {
    SetParallelWorkerCount(0);
    // The command test installs a hook that refers to one of its local variables, so the hook must
    // be gone once that test has ended.
    ResetShellHooks();
    ResetAllSlots();
  }
};

// Index of a pixel in a plane stored row by row: At(9, 4, 3) is 3 * 9 + 4 = 31.
std::size_t At(int w, int x, int y) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
}

// The smoothing as written: row by row, the row above as corrected, the row itself as it
// was before the scan reached it (the column sums are taken ahead of the corrections).
void DefectReference(std::vector<float> &img, int w, int h, int left, int top, int right, int bottom) {
  // The limits are cut to the pixels that have all eight neighbours, so rows 0 and h - 1 are read
  // but not corrected. A selection outside that area leaves the loops empty.
  for (int y = std::max(top, 1); y <= std::min(bottom, h - 2); ++y) {
    // The row is copied before its first correction. Without the copy the left neighbour would be
    // read as already corrected, and the result would differ from the scan that is being modelled.
    const std::vector<float> row(img.begin() + static_cast<std::ptrdiff_t>(At(w, 0, y)),
                                 img.begin() + static_cast<std::ptrdiff_t>(At(w, 0, y + 1)));
    for (int x = std::max(left, 1); x <= std::min(right, w - 2); ++x) {
      // The upper neighbours come from the image itself, so they carry the corrections made one
      // row earlier.
      const double lt = img[At(w, x - 1, y - 1)], t = img[At(w, x, y - 1)], rt = img[At(w, x + 1, y - 1)];
      const double l = row[static_cast<std::size_t>(x - 1)], v = row[static_cast<std::size_t>(x)],
                   r = row[static_cast<std::size_t>(x + 1)];
      const double lb = img[At(w, x - 1, y + 1)], b = img[At(w, x, y + 1)], rb = img[At(w, x + 1, y + 1)];
      // The pixel itself is left out of the mean; a hot pixel would otherwise raise its own limit.
      const double m = (lt + t + rt + l + r + lb + b + rb) / 8;
      // The spread is built from the eight steps between adjacent pixels around the ring. The 0.1
      // keeps it above zero where the neighbours are all equal: 0.25 * 0.1 = 0.025.
      const double s2 =
          0.25 * (0.1 + (lt - l) * (lt - l) + (l - lb) * (l - lb) + (rt - r) * (rt - r) + (r - rb) * (r - rb) +
                  (lt - t) * (lt - t) + (t - rt) * (t - rt) + (lb - b) * (lb - b) + (b - rb) * (b - rb));
      // A pixel no further than s from the mean is kept, whatever the sign of c.
      if ((v - m) * (v - m) <= s2)
        continue;
      // Sums how far each side neighbour stands above the mean of its two corners. On an even
      // slope every term is 0; on a ridge or peak c is positive and raises the upper limit, in a
      // trough it is negative and lowers the lower one.
      const double c = (l - (lt + lb) / 2) + (r - (rt + rb) / 2) + (t - (lt + rt) / 2) + (b - (lb + rb) / 2);
      const double s = std::sqrt(s2);
      // A defect is pulled back to the limit, not to the mean. With m = 100, s = 5 and c = 10, a
      // value of 112 stays and 130 becomes 115.
      if (v > m && v > m + s + std::max(c, 0.0))
        img[At(w, x, y)] = static_cast<float>(m + s + std::max(c, 0.0));
      else if (v <= m && v < m - s + std::min(c, 0.0))
        img[At(w, x, y)] = static_cast<float>(m - s + std::min(c, 0.0));
    }
  }
}

} // namespace

TEST_F(DefectPixelTest, HotPixelRampAndBorders) {
  constexpr int w = 9, h = 7;
  MakeImage(1, w, h, 1, [](int x, int y, int) { return (x == 4 && y == 3) ? 1000.0f : 100.0f; });
  ASSERT_TRUE(SmoothDefectPixels(1, 0, 0, w - 1, h - 1));
  // m = 100, s^2 = 0.025, c = 0: 100 + sqrt(0.025).
  EXPECT_NEAR(SlotImage[1].Planes[1][At(w, 4, 3)], 100.0 + 0.5 * std::sqrt(0.1), 1e-4);

  // On a linear ramp the mean of the eight neighbours equals the centre, so no pixel may change.
  MakeImage(1, w, h, 3, [](int x, int y, int p) { return 7.0f * x - 2.0f * y + p; });
  const FIT ramp = SlotImage[1];
  ASSERT_TRUE(SmoothDefectPixels(1, 0, 0, w - 1, h - 1));
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(SlotImage[1].Planes[p], ramp.Planes[p]);

  // Hot pixels on the outermost rows and columns stay; a one-pixel-wide selection at the
  // edge changes nothing.
  MakeImage(1, w, h, 1, [&](int x, int y, int) {
    return (x == 0 || y == 0 || x == w - 1 || y == h - 1) && (x + y) % 2 ? 5000.0f : 100.0f;
  });
  const Plane edges = SlotImage[1].Planes[1];
  ASSERT_TRUE(SmoothDefectPixels(1, 0, 0, w - 1, h - 1));
  for (int x = 0; x < w; ++x)
    for (int y : {0, h - 1})
      EXPECT_EQ(SlotImage[1].Planes[1][At(w, x, y)], edges[At(w, x, y)]);
  MakeImage(1, w, h, 1, [](int x, int y, int) { return (x + y) % 3 ? 100.0f : 900.0f; });
  const Plane before = SlotImage[1].Planes[1];
  // Column 0 has no left neighbour, so no pixel is left to work on and the call reports false. The
  // last column lacks the right one.
  EXPECT_FALSE(SmoothDefectPixels(1, 0, 0, 0, h - 1));
  EXPECT_FALSE(SmoothDefectPixels(1, w - 1, 0, w - 1, h - 1));
  EXPECT_EQ(SlotImage[1].Planes[1], before);
}

TEST_F(DefectPixelTest, EqualsTheRowByRowScanOnEveryPlane) {
  constexpr int w = 70, h = 50;
  // The fixed seed repeats the same image on each run, so a failure can be reproduced.
  std::mt19937 rng(4);
  std::normal_distribution<float> noise(200.0f, 5.0f);
  MakeImage(1, w, h, 3, [&](int, int, int) { return noise(rng); });
  // The planted values run from 40 to 360 in steps of 40, so they fall on both sides of the
  // background of 200; every 37th is a hole.
  for (int k = 0; k < 400; ++k) // defects alone and in clusters, and a few holes
    SlotImage[1].Planes[1 + k % 3][rng() % (w * h)] = (k % 37 == 0) ? NoData : 200.0f + 40.0f * (k % 9) - 160.0f;
  const FIT original = SlotImage[1];
  struct Case {
    const char *name;
    int left, top, right, bottom;
  };
  constexpr Case cases[] = {{"whole image", 0, 0, w - 1, h - 1}, {"selection", 10, 8, 40, 30}};
  for (const Case &c : cases)
    for (int workers : {1, 8}) {
      SCOPED_TRACE(c.name);
      SetParallelWorkerCount(workers);
      // The smoothing works in place, so each run needs the untouched image back.
      SlotImage[1] = original;
      ASSERT_TRUE(SmoothDefectPixels(1, c.left, c.top, c.right, c.bottom));
      for (int p = 1; p <= 3; ++p) {
        std::vector<float> expected = original.Planes[p];
        DefectReference(expected, w, h, c.left, c.top, c.right, c.bottom);
        // The match is exact, with no tolerance: the sums and their order must lead to the same
        // float as the reference.
        ASSERT_EQ(std::vector<float>(SlotImage[1].Planes[p]), expected) << "plane " << p;
        // Equality with the reference would also hold if neither had corrected anything; this
        // rules that out.
        EXPECT_NE(SlotImage[1].Planes[p], original.Planes[p]);
      }
    }
}

// Tall planes cut into many bands of rows: columns and streaks of defects carry
// corrections across every band boundary, and the result is still the row-by-row scan's.
TEST_F(DefectPixelTest, EqualsTheScanAcrossBands) {
  constexpr int w = 31, h = 700;
  std::mt19937 rng(9);
  std::normal_distribution<float> noise(200.0f, 5.0f);
  std::vector<float> img(static_cast<std::size_t>(w) * h);
  for (float &v : img)
    v = noise(rng);
  for (int y = 0; y < h; ++y) {
    // An unbroken hot column. Each corrected pixel is the upper neighbour of the next one, so
    // every row depends on the row before it, also where a band ends.
    img[At(w, 6, y)] = 400.0f + static_cast<float>(y % 11);
    // Dark pixels beside the hot column, shifting through columns 7 to 9 and missing in every
    // fourth row.
    if (y % 4 != 0)
      img[At(w, 7 + y % 3, y)] = 20.0f;
    if (rng() % 3 == 0)
      img[At(w, 12 + static_cast<int>(rng() % 17), y)] = rng() % 9 == 0 ? NoData : 320.0f;
  }
  std::vector<float> expected = img;
  DefectReference(expected, w, h, 0, 0, w - 1, h - 1);
  // One expected plane serves all six runs, so the two paths and the worker counts are also held
  // equal to each other.
  for (const bool plain : {false, true})
    for (const int workers : {1, 2, 8}) {
      SCOPED_TRACE(::testing::Message() << "plain " << plain << ", workers " << workers);
      ForcePlainPaths(plain);
      SetParallelWorkerCount(workers);
      std::vector<float> got = img;
      SmoothDefectPixelsPlane(got.data(), w, h, 0, 0, w - 1, h - 1);
      // Reset before the check, because a failed ASSERT leaves the test at once and TearDown does
      // not put this switch back.
      ForcePlainPaths(false);
      ASSERT_EQ(got, expected);
    }
}

TEST_F(DefectPixelTest, SmallImagesAndNoData) {
  for (int size : {1, 2}) {
    MakeImage(1, size, size, 1, [](int, int, int) { return 3.0f; });
    EXPECT_FALSE(SmoothDefectPixels(1, 0, 0, size - 1, size - 1));
  }
  // A single row has no pixel with neighbours above and below, so even its hot pixel is out of
  // reach.
  MakeImage(1, 20, 1, 1, [](int x, int, int) { return x == 4 ? 900.0f : 1.0f; });
  EXPECT_FALSE(SmoothDefectPixels(1, 0, 0, 19, 0));
  // Here there are inner pixels to visit, so the call succeeds although the holes stay as they
  // are.
  MakeImage(1, 5, 5, 1, [](int, int, int) { return NoData; });
  EXPECT_TRUE(SmoothDefectPixels(1, 0, 0, 4, 4));
  EXPECT_EQ(std::vector<float>(SlotImage[1].Planes[1]), std::vector<float>(25, NoData));
  EXPECT_FALSE(SmoothDefectPixels(7, 0, 0, 4, 4));
}

// ---- The road of the commands ----

TEST_F(DefectPixelTest, CommandsCleanACopyInsideTheSelection) {
  constexpr int w = 30, h = 20;
  int shown = -1;
  Hooks().activeWindowSlot = [] { return 1; };
  // Plays the shell: it marks the slot as having a window and notes its number, the only way the
  // test learns where the result went.
  Hooks().showImageWindow = [&](int slot) {
    shown = slot;
    SlotHasWindow[static_cast<std::size_t>(slot)] = true;
  };
  struct Case {
    const char *name;
    TPixelClean kind;
    const char *caption;
  };
  const Case cases[] = {{"outliers", TPixelClean::Outliers, "&Störpixel entfernen"},
                        {"outliers +", TPixelClean::OutliersPlus, "Störpixel &entfernen +"},
                        {"defects", TPixelClean::Defects, "Fehlpixel &glätten"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    // Two equal hot pixels in row 10, one inside the selection of columns 0 to 12 and one outside,
    // show whether the selection is respected.
    MakeImage(1, w, h, 1, [](int x, int y, int) { return ((x == 5 || x == 20) && y == 10) ? 3000.0f : 100.0f; });
    CreateBasicHeader(1);
    SlotHasWindow[1] = true;
    SlotMarks[1].Shape1Visible = true;
    SlotMarks[1].Shape1 = {0, 0, 12, h - 1};
    const Plane source = SlotImage[1].Planes[1];
    ASSERT_TRUE(RunPixelCleanCommand(c.kind, c.caption));
    // The command has to let go of both working slots when it ends, while the result lives on in
    // the slot that was shown.
    EXPECT_EQ(SourceSlot, -1);
    EXPECT_EQ(ResultSlot, -1);
    ASSERT_GT(shown, 1);
    EXPECT_EQ(SlotImage[1].Planes[1], source); // the source is left alone
    const Plane &r = SlotImage[static_cast<std::size_t>(shown)].Planes[1];
    EXPECT_LT(r[At(w, 5, 10)], 101.0f);   // inside the selection: cleaned
    EXPECT_EQ(r[At(w, 20, 10)], 3000.0f); // outside: kept
    bool found = false;
    // The history card must hold the caption without its ampersand. The comparison stops before
    // the umlaut, so it does not depend on how that letter is encoded.
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(shown)])
      found =
          found || card.find(std::string("HISTORY ") + (c.kind == TPixelClean::Defects ? "Fehlpixel gl" : "St")) == 0;
    EXPECT_TRUE(found);
  }
  // Without an active image nothing happens.
  Hooks().activeWindowSlot = [] { return -1; };
  ResetAllSlots();
  EXPECT_FALSE(RunPixelCleanCommand(TPixelClean::Defects, "Fehlpixel &glätten"));
  EXPECT_FALSE(RunPixelCleanCommand(TPixelClean::Outliers, "&Störpixel entfernen"));
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
}
