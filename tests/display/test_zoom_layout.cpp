// Zoom steps, the largest zoom an image allows, presets, Autozoom, the scroll position
// that keeps the point under the cursor, and the window size after a zoom change.
#include "display/ZoomLayout.h"

#include "core/DisplaySettings.h"
#include "core/Slots.h"

#include <gtest/gtest.h>

#include <vector>

using namespace quenlith;

namespace {

TEST(ZoomSteps, StepUpAndDownAndStopAtTheEnds) {
  struct Case {
    int zoom, next, previous;
  };
  const Case cases[] = {{17, 25, 17},    {25, 35, 17},    {35, 50, 25},    {50, 70, 35},
                        {70, 100, 50},   {100, 140, 70},  {140, 200, 100}, {200, 280, 140},
                        {280, 400, 200}, {400, 400, 280}, {33, 33, 33}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.zoom);
    EXPECT_EQ(NextZoomStep(c.zoom), c.next);
    EXPECT_EQ(PreviousZoomStep(c.zoom), c.previous);
  }
}

TEST(ZoomSteps, LargestZoomKeepsSidesAtMost32700Pixels) {
  struct Case {
    const char *name;
    int w, h, expected;
  };
  const Case cases[] = {
      {"20000 wide: 163.5 allows 140", 20000, 100, 140},
      {"200000 wide: 17 although still too large", 200000, 10, 17},
      {"tall image", 10, 30000, 100},
      {"8175 allows exactly 400", 8175, 1, 400},
      {"8176 does not", 8176, 1, 280},
      {"empty sides set no limit", 0, 0, 400},
      {"small image", 640, 480, 400},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int z = MaxZoomForSize(c.w, c.h);
    EXPECT_EQ(z, c.expected);
    if (c.expected > 17) {
      EXPECT_LE(std::int64_t{c.w} * z / 100, 32700);
      EXPECT_LE(std::int64_t{c.h} * z / 100, 32700);
    }
  }
}

TEST(ZoomSteps, WheelStopsAtTheLimits) {
  EXPECT_EQ(WheelZoom(17, 400, false), 17);
  EXPECT_EQ(WheelZoom(25, 400, false), 17);
  EXPECT_EQ(WheelZoom(400, 400, true), 400);
  EXPECT_EQ(WheelZoom(100, 140, true), 140);
  EXPECT_EQ(WheelZoom(140, 140, true), 140); // a 20000-pixel image stops at 140
  EXPECT_EQ(WheelZoom(0, 400, true), 0);
}

TEST(ZoomSteps, ScrollKeepsTheImagePointUnderTheCursor) {
  // Viewport at screen x 100, scrolled to 500: the picture's origin is at -400 and the
  // cursor at 300 is over picture column 700. At 140 % that column is at 980, so the
  // scroll position becomes 780 (cursor 300 = viewport 100 - 780 + 980).
  EXPECT_EQ(ScrollForZoomAtCursor(-400, 300, -400, 500, 100, 140), 780);
  // Zooming out: column 700 at 70 % is 490; 100 - p + 490 = 300 gives p = 290.
  EXPECT_EQ(ScrollForZoomAtCursor(-400, 300, -400, 500, 100, 70), 290);
  for (int z0 : {17, 25, 35, 50, 70, 100, 140, 200, 280})
    for (int cursor : {0, 123, 999}) {
      const int z1 = NextZoomStep(z0), position = 4321, origin = -position + 50;
      const int p = ScrollForZoomAtCursor(origin, cursor, origin, position, z0, z1);
      const std::int64_t before = std::int64_t{cursor} - origin;  // picture column at z0
      const std::int64_t after = std::int64_t{cursor} - (50 - p); // picture column at z1
      EXPECT_EQ(after, before * z1 / z0);
    }
}

class ZoomPresetTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override {
    ResetAllSlots();
    ZoomCode = 0;
  }
  static void Window(int slot, int w, int h, int zoom) {
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotHasWindow[static_cast<size_t>(slot)] = true;
    SlotImage[static_cast<size_t>(slot)].Width = w;
    SlotImage[static_cast<size_t>(slot)].Height = h;
    DisplaySettings[static_cast<size_t>(slot)].Zoom = zoom;
  }
};

TEST_F(ZoomPresetTest, FixedPresetsAreLimitedPerImage) {
  Window(1, 100000, 10, 17); // largest zoom 25
  Window(2, 640, 480, 100);
  Window(3, 640, 480, 35);
  SlotUsed[4] = true; // without window: untouched
  DisplaySettings[4].Zoom = 100;
  std::vector<int> applied;
  ASSERT_TRUE(SelectZoomPreset(8, [&](int slot) { applied.push_back(slot); })); // "35%"
  EXPECT_EQ(ZoomCode, -4);
  EXPECT_EQ(DisplaySettings[1].Zoom, 25);
  EXPECT_EQ(DisplaySettings[2].Zoom, 35);
  EXPECT_EQ(DisplaySettings[3].Zoom, 35);
  EXPECT_EQ(DisplaySettings[4].Zoom, 100);
  EXPECT_EQ(applied, (std::vector<int>{1, 2}));

  applied.clear();
  ASSERT_TRUE(SelectZoomPreset(0, [&](int slot) { applied.push_back(slot); })); // Autozoom
  EXPECT_EQ(ZoomCode, 0);
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(DisplaySettings[2].Zoom, 35);
  EXPECT_FALSE(SelectZoomPreset(11, nullptr));
  EXPECT_FALSE(SelectZoomPreset(-1, nullptr));
}

TEST(ZoomPresets, CodesAndIndices) {
  for (size_t i = 0; i < ZoomPresets.size(); ++i)
    EXPECT_EQ(ZoomPresetIndex(ZoomPresets[i].Code), static_cast<int>(i));
  EXPECT_EQ(ZoomPresetIndex(7), -1);
  EXPECT_EQ(ZoomStatusText(35), "Zoom: 35%");
}

TEST(Autozoom, FirstStepThatFits) {
  struct Case {
    const char *name;
    int w, h, aw, ah, expected;
  };
  const Case cases[] = {
      {"3000 x 2000 in 1000 x 700", 3000, 2000, 1000, 700, 25},
      {"small image", 300, 200, 1000, 700, 100},
      {"exact fit at 70", 1000, 1000, 700, 700, 70},
      {"nothing fits", 100000, 100000, 1000, 700, 17},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AutozoomPercent(c.w, c.h, c.aw, c.ah), c.expected);
  }
}

TEST(WindowLayout, FreeAreaOfTheMainWindow) {
  TMainAreaMetrics m;
  m.ClientWidth = 1200;
  m.ClientHeight = 900;
  m.ToolBarHeight = 40;
  m.StatusBarHeight = 20;
  m.Panel1Visible = true;
  m.Panel1Width = 200;
  m.MdiVertScrollBar = true;
  TFreeArea f = FreeAreaFor(m);
  EXPECT_EQ(f.Width, 1200 - 204 - 20);
  EXPECT_EQ(f.Height, 900 - 40 - 20 - 4);
  m.Panel2Visible = true;
  m.Panel2Height = 30;
  m.MdiHorzScrollBar = true;
  m.Panel1Visible = false;
  f = FreeAreaFor(m);
  EXPECT_EQ(f.Width, 1200 - 4 - 20);
  EXPECT_EQ(f.Height, 900 - 40 - 20 - 4 - 30 - 20);
}

TEST(WindowLayout, WindowsFitOrTakeTheFreeSizeWithScrollBarRoom) {
  // Frame 8 x 30, status bar 20, free area 1000 x 700.
  struct Case {
    const char *name;
    int w, h, zoom, left, top;
    int width, height;
  };
  const Case cases[] = {
      {"fits", 200, 100, 100, 0, 0, 8 + 200 + 4, 30 + 100 + 20 + 4},
      {"too wide: free width, room for the horizontal bar", 2000, 100, 100, 0, 0, 1000, 30 + 100 + 20 + 4 + 20},
      {"too tall: free height, room for the vertical bar", 200, 2000, 100, 0, 0, 8 + 200 + 20 + 4, 700},
      {"too large both ways", 3000, 3000, 100, 0, 0, 1000, 700},
      {"placed right and down", 3000, 3000, 100, 300, 100, 700, 600},
      {"negative position counts as 0", 3000, 3000, 100, -50, -50, 1000, 700},
      {"zoomed: 1001 at 35 % is 350", 1001, 1001, 35, 0, 0, 8 + 350 + 4, 30 + 350 + 20 + 4},
      {"no room at all: frame plus one", 3000, 3000, 100, 2000, 2000, 9, 31},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TWindowLayoutInput in;
    in.ImageWidth = c.w;
    in.ImageHeight = c.h;
    in.Zoom = c.zoom;
    in.StatusBarHeight = 20;
    in.FrameWidth = 8;
    in.FrameHeight = 30;
    in.Left = c.left;
    in.Top = c.top;
    in.Free = {1000, 700};
    const TWindowSize s = LayoutWindowSize(in);
    EXPECT_EQ(s.Width, c.width);
    EXPECT_EQ(s.Height, c.height);
  }
}

} // namespace

TEST(DockedWindows, FollowTheNearerEdge) {
  const TBounds main{100, 100, 800, 600};
  const TBounds rightDocked{850, 120, 200, 300}; // centre right of and below... above the main centre
  const TBounds leftDocked{90, 500, 200, 150};   // centre left of and below the main centre
  // Moving by 30 to the right moves both by 30.
  const TBounds moved{130, 100, 800, 600};
  EXPECT_EQ(FollowMainWindowBounds(main, moved, rightDocked), (TBounds{880, 120, 200, 300}));
  EXPECT_EQ(FollowMainWindowBounds(main, moved, leftDocked), (TBounds{120, 500, 200, 150}));
  // Widening by 50 moves the one right of the centre by 50 and the other not at all;
  // growing downwards moves only the lower one.
  const TBounds wider{100, 100, 850, 640};
  EXPECT_EQ(FollowMainWindowBounds(main, wider, rightDocked), (TBounds{900, 120, 200, 300}));
  EXPECT_EQ(FollowMainWindowBounds(main, wider, leftDocked), (TBounds{90, 540, 200, 150}));
}
