// The slot store: finding, copying and freeing slots, derived names, the processing
// region, worked-on layers, pixel access and the per-slot summaries.
#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/RowOps.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

using namespace quenlith;

namespace {

class SlotsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
  }
  void TearDown() override {
    ResetAllSlots();
    ResetShellHooks();
    ForcePlainPaths(false);
  }

  // A grey or colour image of w x h whose pixel (x, y) of plane p is p * 1000 + y * w + x.
  static void MakeImage(int slot, int w, int h, int planes = 1) {
    FIT &img = SlotImage[slot];
    img.Width = w;
    img.Height = h;
    img.PlaneCount = planes;
    img.IsColor = planes == 3;
    for (int p = 1; p <= planes; ++p) {
      img.Planes[p].resize(static_cast<size_t>(w) * h);
      for (int i = 0; i < w * h; ++i)
        img.Planes[p][i] = static_cast<float>(p * 1000 + i);
    }
    SlotUsed[slot] = true;
  }
};

TEST_F(SlotsTest, FindFreeSlotNeverHandsOutSlotFiftyOrZero) {
  EXPECT_EQ(FindFreeSlot(), 1);
  for (int s = 1; s <= SlotLimit; ++s)
    SlotUsed[s] = true;
  EXPECT_EQ(FindFreeSlot(), -1);
  EXPECT_EQ(CountImages(), 49);
  SlotUsed[17] = false;
  EXPECT_EQ(FindFreeSlot(), 17);
  EXPECT_EQ(CountImages(), 48);
}

TEST_F(SlotsTest, CopySlotToScratchSlotIsRefusedButCopyPlaneAcceptsIt) {
  MakeImage(3, 4, 2);
  EXPECT_FALSE(CopySlot(3, 0));
  EXPECT_FALSE(SlotUsed[0]);
  EXPECT_TRUE(SlotImage[0].Planes[1].empty());

  SlotImage[3].PlaneMin[1] = -2.0f;
  SlotImage[3].PlaneMax[1] = 9.0f;
  CopyPlane(3, 1, 0, 1);
  EXPECT_TRUE(SlotUsed[0]);
  EXPECT_EQ(SlotImage[0].Planes[1], SlotImage[3].Planes[1]);
  EXPECT_EQ(SlotImage[0].Width, 4);
  EXPECT_EQ(SlotImage[0].PlaneMin[1], -2.0f);
  EXPECT_EQ(SlotImage[0].PlaneMax[1], 9.0f);
}

TEST_F(SlotsTest, CopySlotCopiesRecordHeaderAndDisplayAndMarksDerived) {
  MakeImage(1, 3, 2, 3);
  FIT &src = SlotImage[1];
  src.ColorModel = 1;
  src.MasterDarkRms = 2.5;
  src.WhiteBalance = {2.0f, 1.0f, 1.5f, 1.0f};
  src.PrePadWidth = 7;
  SlotFileName[1] = "/data/m31.fit";
  SlotHeader[1] = {"SIMPLE  =                    T", "END"};
  SlotHistoryBreak[1] = true;
  DisplaySettings[1].LayerSet = 4;
  DisplaySettings[1].Dirty = false;

  ASSERT_TRUE(CopySlot(1, 2));
  const FIT &dst = SlotImage[2];
  EXPECT_TRUE(SlotUsed[2]);
  EXPECT_TRUE(dst.Derived);
  EXPECT_EQ(dst.PlaneCount, 3);
  EXPECT_EQ(dst.ColorModel, 1);
  EXPECT_EQ(dst.MasterDarkRms, 2.5);
  EXPECT_EQ(dst.WhiteBalance, src.WhiteBalance);
  EXPECT_EQ(dst.PrePadWidth, 7);
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(dst.Planes[p], src.Planes[p]);
  EXPECT_EQ(SlotHeader[2], SlotHeader[1]);
  EXPECT_TRUE(SlotHistoryBreak[2]);
  EXPECT_EQ(DisplaySettings[2].LayerSet, 4);
  EXPECT_TRUE(DisplaySettings[2].Dirty);
  EXPECT_EQ(SlotFileName[2], "/data/m31_2.fit");
}

TEST_F(SlotsTest, DerivedFileNames) {
  struct Case {
    const char *name;
    std::string source;
    bool sourceDerived;
    std::vector<std::string> openWindows; // names of other slots with windows
    std::string expected;
  };
  const Case cases[] = {
      {"loaded plain name gets _2", "/img/m31.fit", false, {}, "/img/m31_2.fit"},
      {"derived name counts on", "/img/m31_2.fit", true, {}, "/img/m31_3.fit"},
      {"loaded name ending _digit counts on", "/img/m31_5.fit", false, {}, "/img/m31_6.fit"},
      {"loaded name ending in underscore", "/img/m31_.fit", false, {}, "/img/m31_2.fit"},
      {"underscore further back than three characters", "/img/a_b1234.fit", false, {}, "/img/a_b1234_2.fit"},
      {"digits without underscore", "/img/ngc7000.fts", false, {}, "/img/ngc7000_2.fts"},
      {"derived _9 becomes _10", "/img/a_9.fit", true, {}, "/img/a_10.fit"},
      {"derived _19 becomes _20", "/img/a_19.fit", true, {}, "/img/a_20.fit"},
      {"derived _10 becomes _11", "/img/a_10.fit", true, {}, "/img/a_11.fit"},
      {"clash with an open window skips", "/img/a.fit", false, {"/img/a_2.fit"}, "/img/a_3.fit"},
      {"two clashes skip twice", "/img/a.fit", false, {"/img/a_2.fit", "/img/a_3.fit"}, "/img/a_4.fit"},
      {"clash compares case exactly", "/img/a.fit", false, {"/img/A_2.fit"}, "/img/a_2.fit"},
      {"no extension", "/img/frame", false, {}, "/img/frame_2"},
      {"dot in a folder name is no extension", "/img/v1.2/frame", false, {}, "/img/v1.2/frame_2"},
      {"underscore in the folder ends the search", "/img/x_/ab", false, {}, "/img/x_/ab_2"},
      {"spaces and umlauts kept", "/Bilder/Mond über Köln.tif", false, {}, "/Bilder/Mond über Köln_2.tif"},
      {"empty name", "", false, {}, "_2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    MakeImage(1, 1, 1);
    SlotFileName[1] = c.source;
    SlotImage[1].Derived = c.sourceDerived;
    int s = 3;
    for (const std::string &open : c.openWindows) {
      SlotFileName[s] = open;
      SlotHasWindow[s] = true;
      ++s;
    }
    MakeDerivedFileName(1, 2);
    EXPECT_EQ(SlotFileName[2], c.expected);
  }
}

TEST_F(SlotsTest, CopyingTwiceWhileBothCopiesHaveWindowsGivesConsecutiveNames) {
  MakeImage(1, 2, 2);
  SlotFileName[1] = "/x/a.fit";
  ASSERT_TRUE(CopySlot(1, 2));
  SlotHasWindow[2] = true;
  ASSERT_TRUE(CopySlot(1, 3));
  EXPECT_EQ(SlotFileName[2], "/x/a_2.fit");
  EXPECT_EQ(SlotFileName[3], "/x/a_3.fit");
}

TEST_F(SlotsTest, DuplicateActiveImageGoesThroughTheActiveWindow) {
  EXPECT_FALSE(DuplicateActiveImage()); // no hook, no active window
  MakeImage(4, 2, 2);
  SlotHasWindow[4] = true;
  SlotFileName[4] = "/x/b.fit";
  int active = 4;
  Hooks().activeWindowSlot = [&] { return active; };
  ASSERT_TRUE(DuplicateActiveImage());
  EXPECT_EQ(SourceSlot, 4);
  EXPECT_EQ(ResultSlot, 1);
  EXPECT_TRUE(SlotUsed[1]);
  active = 50; // a tag outside 1..SlotLimit is no active image
  EXPECT_EQ(ActiveSlot(), -1);
}

TEST_F(SlotsTest, FreeSlotReleasesAuxiliarySlotsAndKeepsRefusingWindows) {
  MakeImage(5, 3, 3);
  FilterHelperSlot = 5;
  HelperSlotValid = true;
  FreeSlot(5);
  EXPECT_FALSE(SlotUsed[5]);
  EXPECT_TRUE(SlotImage[5].Planes[1].empty());
  EXPECT_EQ(FilterHelperSlot, -1);
  EXPECT_FALSE(HelperSlotValid);

  // A window that refuses to close (an operation uses the slot) keeps its planes.
  MakeImage(6, 3, 3);
  SlotHasWindow[6] = true;
  Hooks().closeSlotWindow = [](int) { return false; };
  FreeSlot(6);
  EXPECT_TRUE(SlotUsed[6]);
  EXPECT_TRUE(SlotHasWindow[6]);
  EXPECT_EQ(SlotImage[6].Planes[1].size(), 9u);

  // A window that closes releases through its close handler.
  int freedBy = 0;
  Hooks().closeSlotWindow = [&](int slot) {
    ReleaseSlot(slot);
    return true;
  };
  Hooks().onSlotFreed = [&](int slot) { freedBy = slot; };
  FreeSlot(6);
  EXPECT_FALSE(SlotUsed[6]);
  EXPECT_FALSE(SlotHasWindow[6]);
  EXPECT_EQ(freedBy, 6);
  FreeSlot(-1); // nothing
}

TEST_F(SlotsTest, RegionClampsInTheDocumentedOrder) {
  MakeImage(1, 20, 20);
  struct Case {
    const char *name;
    TImageRect in;
    TImageRect out;
  };
  const Case cases[] = {
      {"reversed corners collapse onto the first", {10, 5, 3, 2}, {10, 5, 10, 5}},
      {"negative start", {-4, -1, 5, 6}, {0, 0, 5, 6}},
      {"beyond the image", {25, 30, 40, 50}, {19, 19, 19, 19}},
      {"end beyond the image", {2, 3, 99, 99}, {2, 3, 19, 19}},
      {"inside stays", {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetRegionFromRect(c.in);
    ClampRegionToImage(1);
    EXPECT_EQ(RegionToRect(), c.out);
  }
  RegionWholeImage(1);
  EXPECT_EQ(RegionToRect(), (TImageRect{0, 0, 19, 19}));
  RegionWholeImage(0);
  EXPECT_EQ(RegionToRect(), (TImageRect{0, 0, 0, 0}));
}

TEST_F(SlotsTest, RegionFromMarkersReadsPointsFramesAndExtraRectangles) {
  MakeImage(2, 50, 40);
  SlotHasWindow[2] = true;
  TSlotMarks &m = SlotMarks[2];

  RegionFromMarkers(2, 1, true); // no marks: the whole image
  EXPECT_EQ(RegionToRect(), (TImageRect{0, 0, 49, 39}));

  m.Point1Visible = true;
  m.Point1X = 7;
  m.Point1Y = 9;
  RegionFromMarkers(2, 3, true);
  EXPECT_EQ(RegionToRect(), (TImageRect{7, 9, 7, 9}));
  RegionFromMarkers(2, 1, false);
  EXPECT_EQ(RegionToRect(), (TImageRect{0, 0, 49, 39}));

  m.Shape2Visible = true;
  m.Shape2 = {30, 20, 80, 35};
  RegionFromMarkers(2, 2, true);
  EXPECT_EQ(RegionToRect(), (TImageRect{30, 20, 49, 35}));
  RegionFromMarkers(2, 0, true); // 0 reads the second mark too
  EXPECT_EQ(RegionToRect(), (TImageRect{30, 20, 49, 35}));

  m.Extra = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  RegionFromMarkers(2, -2, true);
  EXPECT_EQ(RegionToRect(), (TImageRect{5, 6, 7, 8}));
  RegionFromMarkers(2, -3, true); // no such rectangle: whole image
  EXPECT_EQ(RegionToRect(), (TImageRect{0, 0, 49, 39}));

  SlotHasWindow[2] = false; // without a window: whole image, marks ignored
  RegionFromMarkers(2, 3, true);
  EXPECT_EQ(RegionToRect(), (TImageRect{0, 0, 49, 39}));
}

TEST_F(SlotsTest, WorkedOnLayerWalks) {
  struct Case {
    const char *name;
    int planes;
    int colorModel;
    int layerSet;
    std::vector<int> visited;
  };
  const Case cases[] = {
      {"grey walks plane 1 only", 1, 0, 3, {1}},
      {"RGB all", 3, 0, 0, {1, 2, 3}},
      {"RGB R", 3, 0, 1, {1}},
      {"RGB G", 3, 0, 2, {2}},
      {"RGB B", 3, 0, 3, {3}},
      {"RGB RB", 3, 0, 4, {1, 3}},
      {"YUV UV", 3, 1, 4, {2, 3}},
      {"YUV Y", 3, 1, 1, {1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, 2, 2, c.planes);
    SlotImage[1].ColorModel = c.colorModel;
    DisplaySettings[1].LayerSet = c.layerSet;
    std::vector<int> visited;
    int plane = FirstWorkChannel(1);
    for (; plane <= SlotImage[1].PlaneCount; NextWorkChannel(1, plane))
      visited.push_back(plane);
    EXPECT_EQ(visited, c.visited);
    EXPECT_EQ(plane, c.planes == 1 ? 2 : 4);
  }
}

TEST_F(SlotsTest, PixelAccessOutsideTheImage) {
  MakeImage(1, 4, 3);
  EXPECT_EQ(GetPixelValue(1, 1, 3, 2), 1011.0f);
  EXPECT_EQ(GetPixelValue(1, 1, 4, 0), NoData);
  EXPECT_EQ(GetPixelValue(1, 1, 0, 3), NoData);
  EXPECT_EQ(GetPixelValue(1, 1, -1, 0), NoData);
  EXPECT_EQ(GetPixelValue(1, 2, 0, 0), NoData); // no such plane
  SetPixelValue(1, 1, 4, 0, 5.0f);
  SetPixelValue(1, 1, 2, 1, 5.0f);
  EXPECT_EQ(GetPixelValue(1, 1, 2, 1), 5.0f);
  EXPECT_EQ(GetPixelValue(1, 1, 0, 1), 1004.0f); // the ignored write touched nothing
  FillPlane(1, 1, 3.0f);
  EXPECT_EQ(SlotImage[1].Planes[1], Plane(12, 3.0f));
  ClearSlotPlanes(1);
  EXPECT_EQ(SlotImage[1].Planes[1], Plane(12, 0.0f));
}

TEST_F(SlotsTest, UpdateMinMaxSkipsNoDataAndPlanesWithoutValidPixels) {
  MakeImage(1, 3, 1, 3);
  SlotImage[1].Planes[1] = {NoData, NoData, NoData};
  SlotImage[1].Planes[2] = {4.0f, NoData, -2.0f};
  SlotImage[1].Planes[3] = {0.5f, 0.25f, 1.0f};
  UpdateMinMax(1);
  const FIT &img = SlotImage[1];
  EXPECT_EQ(img.PlaneMin[1], 0.0f);
  EXPECT_EQ(img.PlaneMax[1], 1.0f);
  EXPECT_EQ(img.PlaneMin[2], -2.0f);
  EXPECT_EQ(img.PlaneMax[2], 4.0f);
  EXPECT_EQ(img.PlaneMin[3], 0.25f);
  EXPECT_EQ(img.PlaneMax[3], 1.0f);
  EXPECT_EQ(img.MinValue, -2.0f);
  EXPECT_EQ(img.MaxValue, 4.0f);

  SlotImage[1].Planes[2] = {NoData, NoData, NoData};
  SlotImage[1].Planes[3] = {NoData, NoData, NoData};
  UpdateMinMax(1);
  EXPECT_EQ(img.MinValue, 0.0f);
  EXPECT_EQ(img.MaxValue, 1.0f);
}

TEST_F(SlotsTest, CountsMeansAndNoise) {
  MakeImage(1, 4, 1);
  SlotImage[1].Planes[1] = {1.0f, NoData, 3.0f, std::nanf("")};
  EXPECT_EQ(CountValidPixels(1, 1), 2);
  SlotImage[1].Planes[1] = {1.0f, NoData, 3.0f, 5.0f};
  EXPECT_DOUBLE_EQ(PlaneMean(1, 1), 3.0);
  EXPECT_EQ(CountValidPixels(1, 2), 0);
  // A missing plane above 1 falls back to plane 1.
  EXPECT_EQ(PlaneNoise(1, 2), PlaneNoise(1, 1));
}

TEST_F(SlotsTest, BorderQuantileOfOneRowTakesTheRowTwice) {
  MakeImage(1, 3, 1);
  SlotImage[1].Planes[1] = {1.0f, 2.0f, 3.0f};
  // Collected: 1,1,2,2,3,3 -> median between the two 2s.
  EXPECT_DOUBLE_EQ(BorderQuantile(1, 1, 0.5f), 2.0);
  EXPECT_DOUBLE_EQ(BorderQuantile(1, 1, 0.0f), 1.0);
  EXPECT_DOUBLE_EQ(BorderQuantile(1, 1, 1.0f), 3.0);

  // 3 x 3: the centre pixel is never part of the border, no-data pixels are skipped.
  MakeImage(2, 3, 3);
  SlotImage[2].Planes[1] = {1, 1, 1, NoData, 1000, 1, 1, 1, 1};
  EXPECT_DOUBLE_EQ(BorderQuantile(2, 1, 1.0f), 1.0);
  EXPECT_DOUBLE_EQ(BorderQuantile(9, 1, 0.5f), 0.0); // free slot
}

TEST_F(SlotsTest, HasTransparentPixelsFindsTheLastElementOnBothPaths) {
  for (int length : {1, 3, 4, 5, 15, 16, 17, 31, 33, 67}) {
    SCOPED_TRACE(length);
    MakeImage(1, length, 1);
    for (bool plain : {false, true}) {
      ForcePlainPaths(plain);
      EXPECT_FALSE(HasTransparentPixels(1));
      SlotImage[1].Planes[1][length - 1] = NoData;
      EXPECT_TRUE(HasTransparentPixels(1));
      SlotImage[1].Planes[1][length - 1] = 0.0f;
    }
  }
  ForcePlainPaths(false);
}

TEST_F(SlotsTest, TransparencyTwinsAgree) {
  std::vector<float> data(80, 1.0f);
  for (size_t start = 0; start < 4; ++start) {
    for (size_t n = 0; n + start <= 72; ++n) {
      for (size_t hole = start; hole <= start + n; ++hole) {
        std::vector<float> v = data;
        if (hole < start + n)
          v[hole] = (hole % 2) ? NoData : -std::numeric_limits<float>::infinity();
        v[start + n] = NoData; // just past the range: must not be seen
        ASSERT_EQ(AnyNoDataPlain(v.data() + start, n), AnyNoDataSse(v.data() + start, n))
            << "start " << start << " n " << n << " hole " << hole;
      }
    }
  }
  std::vector<float> nan(9, std::nanf(""));
  EXPECT_FALSE(AnyNoDataSse(nan.data(), nan.size()));
  EXPECT_FALSE(AnyNoDataPlain(nan.data(), nan.size()));
}

TEST_F(SlotsTest, CombineRegionAddsSubtractsAndCopiesInsideTheRectangle) {
  MakeImage(1, 4, 3);
  MakeImage(2, 4, 3);
  MakeImage(3, 4, 3);
  SlotImage[1].Planes[1][5] = NoData; // (1, 1)
  FillPlane(3, 1, -7.0f);
  CombineRegion(1, 2, 3, {1, 1, 2, 2}, RowOpAdd);
  const auto &a = SlotImage[1].Planes[1];
  const auto &b = SlotImage[2].Planes[1];
  const auto &d = SlotImage[3].Planes[1];
  EXPECT_EQ(d[5], NoData);
  EXPECT_EQ(d[6], a[6] + b[6]);
  EXPECT_EQ(d[10], a[10] + b[10]);
  EXPECT_EQ(d[0], -7.0f);
  EXPECT_EQ(d[7], -7.0f);
  CombineRegion(1, 2, 3, {0, 0, 0, 0}, RowOpSubtract);
  EXPECT_EQ(d[0], a[0] - b[0]);
  CombineRegion(2, 1, 3, {3, 2, 3, 2}, RowOpCopy);
  EXPECT_EQ(d[11], b[11]);
}

TEST_F(SlotsTest, CombineRegionStaysInsideAllThreeImages) {
  MakeImage(1, 4, 3);
  MakeImage(2, 4, 3);
  MakeImage(3, 4, 2); // shorter destination
  const Plane before = SlotImage[3].Planes[1];
  CombineRegion(1, 2, 3, {0, 0, 3, 2}, RowOpAdd);
  EXPECT_EQ(SlotImage[3].Planes[1], before);
  MakeImage(3, 5, 3); // wider destination
  CombineRegion(1, 2, 3, {0, 0, 3, 2}, RowOpAdd);
  EXPECT_EQ(SlotImage[3].Planes[1][0], 1000.0f);
  // A rectangle reaching out of the images is clamped (ASan watches the writes).
  MakeImage(3, 4, 3);
  CombineRegion(1, 2, 3, {-5, -5, 100, 100}, RowOpAdd);
  EXPECT_EQ(SlotImage[3].Planes[1][11], 2022.0f);
}

TEST_F(SlotsTest, EnoughMemoryForASmallSlotAndNotForAnAbsentOne) {
  MakeImage(1, 2, 2);
  EXPECT_TRUE(EnoughMemoryForSlot(1));
  EXPECT_FALSE(EnoughMemoryForSlot(51));
}

TEST_F(SlotsTest, BrightnessPlane) {
  MakeImage(1, 1, 1, 3);
  EXPECT_EQ(BrightnessPlane(1), 2);
  SlotImage[1].ColorModel = 1;
  EXPECT_EQ(BrightnessPlane(1), 1);
  MakeImage(2, 1, 1);
  EXPECT_EQ(BrightnessPlane(2), 1);
}

} // namespace

namespace {

// Resident bytes of this process (0 when /proc cannot tell).
std::size_t ResidentBytes() {
  std::FILE *f = std::fopen("/proc/self/statm", "r");
  if (!f)
    return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? static_cast<std::size_t>(resident) * 4096 : 0;
}

// Freed plane memory kept for reuse, on clean slots, measured against the resident size at
// the start. The sanitizer's allocator keeps freed blocks in quarantine and its own books.
class PlaneMemory : public ::testing::Test {
protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
#endif
    KeepFreedPlaneMemory();
    ResetAllSlots();
    before = ResidentBytes();
    if (before == 0)
      GTEST_SKIP() << "no /proc/self/statm";
  }
  void TearDown() override {
    BatchRunning = false;
    ResetAllSlots();
  }
  std::size_t before = 0;
};

} // namespace

// With freed planes kept for reuse, planes replaced by an operation serve the next ones,
// but a released slot still gives its memory back: opening and closing large images never
// piles memory up.
TEST_F(PlaneMemory, ReplacedPlanesAreReusedAndReleasedSlotsGiveTheirMemoryBack) {
  constexpr std::size_t n = std::size_t{24} << 20; // 96 MB per plane
  constexpr std::size_t planeBytes = n * sizeof(float);
  FIT &img = SlotImage[1];
  img.Width = 6144;
  img.Height = 4096;
  img.PlaneCount = 3;
  img.IsColor = true;
  for (int p = 1; p <= 3; ++p)
    img.Planes[static_cast<std::size_t>(p)].assign(n, static_cast<float>(p));
  SlotUsed[1] = true;
  EXPECT_GT(ResidentBytes(), before + 2 * planeBytes);
  // An operation's way: a new plane each time, the old one freed. The freed memory serves
  // the next plane, so ten rounds stay within one spare plane of the image.
  for (int round = 0; round < 10; ++round)
    for (int p = 1; p <= 3; ++p) {
      Plane grown(n, static_cast<float>(round));
      img.Planes[static_cast<std::size_t>(p)].swap(grown);
    }
  EXPECT_LT(ResidentBytes(), before + 4 * planeBytes + (std::size_t{64} << 20));
  EXPECT_EQ(img.Planes[2][n - 1], 9.0f);
  ReleaseSlot(1);
  EXPECT_LT(ResidentBytes(), before + (std::size_t{64} << 20));
}

// A batch run frees its work image after every file: the memory stays for the next file
// (no fresh pages per file) until the run gives it back at its end.
TEST_F(PlaneMemory, ABatchRunKeepsReleasedPlanesForTheNextFile) {
  constexpr std::size_t n = std::size_t{24} << 20; // 96 MB
  const auto load = [] {
    FIT &img = SlotImage[1];
    img.Width = 6144;
    img.Height = 4096;
    img.PlaneCount = 1;
    img.Planes[1].assign(n, 1.0f);
    SlotUsed[1] = true;
  };
  BatchRunning = true;
  load();
  ReleaseSlot(1);
  const std::size_t kept = ResidentBytes();
  load(); // the next file takes the kept memory
  ReleaseSlot(1);
  BatchRunning = false;
  EXPECT_GT(kept, before + n * sizeof(float) / 2) << "released planes stay while the run goes on";
  EXPECT_LT(ResidentBytes(), kept + (std::size_t{64} << 20)) << "the next file reuses them";
  ReturnFreedPlaneMemory(); // the end of the run
  EXPECT_LT(ResidentBytes(), before + (std::size_t{64} << 20));
}

// Memory kept for the next plane counts as available: the memory checks before a load or an
// operation must not refuse what the freed planes of the last operation would hold.
TEST_F(PlaneMemory, KeptMemoryCountsAsAvailable) {
  constexpr std::size_t bytes = std::size_t{256} << 20;
  // Two blocks, the first freed while the second keeps the heap's top in use, so the
  // first stays in the process (untouched pages: the system's own count does not move).
  void *first = std::malloc(bytes);
  void *second = std::malloc(std::size_t{1} << 20);
  ASSERT_TRUE(first && second);
  const std::uint64_t held = AvailableMemory();
  std::free(first);
  const std::uint64_t kept = AvailableMemory();
  std::free(second);
  ReturnFreedPlaneMemory();
  EXPECT_GT(kept + (std::uint64_t{64} << 20), held + bytes) << "held " << held << " kept " << kept;
}
