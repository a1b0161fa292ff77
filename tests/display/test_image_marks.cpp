// Positions on the zoomed picture, drawn rectangles and the read-out texts.
#include "core/Language.h"
#include "core/NoData.h"
#include "core/Slots.h"
#include "display/ImageMarks.h"

#include <gtest/gtest.h>

#include <climits>

using namespace quenlith;

TEST(ScreenToPixel, ZoomStepsAsDefined) {
  struct Case {
    const char *name;
    int zoom;
    int v;
    int expected;
  };
  // Below 100 % one screen step skips pixels; above it several steps share one, so at 400 % step 7
  // gives 700 div 400 = 1. INT_MAX at 17 % would come to about 12.6 billion, so the result has to
  // saturate instead of wrapping.
  const Case cases[] = {
      {"100 % is the identity 0", 100, 0, 0},     {"100 % is the identity 37", 100, 37, 37},
      {"50 %: 0 is pixel 1", 50, 0, 1},           {"50 %: 1 is pixel 3", 50, 1, 3},
      {"200 %: 0 is pixel 0", 200, 0, 0},         {"200 %: 1 is pixel 0", 200, 1, 0},
      {"200 %: 2 is pixel 1", 200, 2, 1},         {"400 %: 7 is pixel 1", 400, 7, 1},
      {"17 %: (100*1+49) div 17 + 2", 17, 1, 10}, {"zoom 0 gives 0", 0, 55, 0},
      {"negative zoom gives 0", -5, 55, 0},       {"huge position stays in range", 17, INT_MAX, INT_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScreenToPixel(c.zoom, c.v), c.expected);
  }
}

TEST(ClientMapping, FormulasAndOrigin) {
  // 50 div z + (p - origin) * 100 div z, and back z * (q - 50 div z) div 100 + origin.
  struct Case {
    int zoom;
    TPoint origin;
    TPoint client;
    TPoint image;
  };
  // At 50 % client 10 gives 1 + 10 * 100 div 50 = 21. A negative origin means a scrolled picture:
  // client 0 at origin -30 is image column 30.
  const Case cases[] = {
      {100, {0, 0}, {12, 7}, {12, 7}}, {100, {-30, 5}, {0, 5}, {30, 0}}, {50, {0, 0}, {0, 0}, {1, 1}},
      {50, {0, 0}, {10, 3}, {21, 7}},  {200, {0, 0}, {9, 8}, {4, 4}},    {25, {0, 0}, {1, 2}, {6, 10}},
      {0, {0, 0}, {3, 4}, {350, 450}}, // zoom below 1 counts as 1
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "zoom " << c.zoom << " at " << c.client.X << "," << c.client.Y);
    EXPECT_EQ(ClientToImagePoint(c.zoom, c.origin, c.client), c.image);
  }
  // The half-pixel term goes off before scaling: 50 * (21 - 1) div 100 = 10. The origin is added
  // last: 200 * 4 div 100 + 4 = 12.
  EXPECT_EQ(ImageToClientPoint(50, {0, 0}, {21, 7}), (TPoint{10, 3}));
  EXPECT_EQ(ImageToClientPoint(200, {4, -6}, {4, 4}), (TPoint{12, 2}));
  // At 100 %, and at 200 % for every picture position a pixel starts on, the two are inverse.
  for (int p = -5; p < 40; ++p) {
    EXPECT_EQ(ImageToClientPoint(100, {3, 3}, ClientToImagePoint(100, {3, 3}, {p, p})), (TPoint{p, p}));
    // Only image to client and back is exact at 200 %: client positions 8 and 9 both fall on pixel
    // 4, so the other direction would lose the odd ones.
    EXPECT_EQ(ClientToImagePoint(200, {0, 0}, ImageToClientPoint(200, {0, 0}, {p, p})), (TPoint{p, p}));
  }
}

TEST(ClientMapping, RectanglesHoldBothEnds) {
  // A client rectangle covers positions Left..Right-1; its pixels are those under the first
  // and the last position.
  EXPECT_EQ(ClientRectToImage(100, {0, 0}, {5, 6, 16, 21}), (TImageRect{5, 6, 15, 20}));
  EXPECT_EQ(ImageRectToClient(100, {0, 0}, {5, 6, 15, 20}), (TClientRect{5, 6, 16, 21}));
  EXPECT_EQ(ClientRectToImage(200, {0, 0}, {10, 10, 20, 14}), (TImageRect{5, 5, 9, 6}));
  // The exclusive right edge is where the pixel after the last one starts: (9 + 1) * 2 = 20, not 9
  // * 2 + 1 = 19.
  EXPECT_EQ(ImageRectToClient(200, {0, 0}, {5, 5, 9, 6}), (TClientRect{10, 10, 20, 14}));
  // Round trip of whole pixels at the zooms above 100 %.
  for (int zoom : {100, 200, 400}) {
    const TImageRect r{3, 4, 17, 9};
    EXPECT_EQ(ClientRectToImage(zoom, {-7, 2}, ImageRectToClient(zoom, {-7, 2}, r)), r) << zoom;
  }
  // The position is scaled by the second argument over the third, 50 * 100 / 200 = 25. A third
  // argument of 0 returns it unchanged rather than dividing by zero.
  EXPECT_EQ(ClientToBitmap(50, 100, 200), 25);
  EXPECT_EQ(ClientToBitmap(7, 100, 0), 7);
}

TEST(DragRectangle, BothDirectionsClampsAndVisibleLimit) {
  struct Case {
    const char *name;
    TPoint anchor, p;
    int w, h, limitR, limitB;
    TClientRect expected;
  };
  // The mouse is clamped to 0..w and 0..h first, then Right and Bottom become the larger
  // coordinate plus 1: x 500 turns into 50 and Right into 51. The visible limit cuts after that,
  // 91 down to 60. An anchor past the limit leaves an empty rectangle at the anchor, so Right
  // never drops below Left.
  const Case cases[] = {
      {"down right holds both ends", {10, 10}, {20, 15}, 100, 100, 100, 100, {10, 10, 21, 16}},
      {"up left starts at the mouse", {10, 10}, {4, 2}, 100, 100, 100, 100, {4, 2, 11, 11}},
      {"no move is one position", {7, 8}, {7, 8}, 100, 100, 100, 100, {7, 8, 8, 9}},
      {"mouse beyond the picture is clamped", {10, 10}, {500, -40}, 50, 40, 1000, 1000, {10, 0, 51, 11}},
      {"cut at the visible edge", {10, 10}, {90, 95}, 100, 100, 60, 70, {10, 10, 60, 70}},
      {"anchor beyond the visible edge", {80, 80}, {90, 90}, 100, 100, 60, 60, {80, 80, 80, 80}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DragRectangle(c.anchor, c.p, c.w, c.h, c.limitR, c.limitB), c.expected);
  }
}

TEST(DragRectangle, AutoScrollAtTheEdges) {
  // Arguments are the mouse position, the scroll position, its maximum and the visible length. The
  // last visible position is 30 + 100 - 1 = 129. A step is 8 at most, shortened to what remains
  // before 0 or the maximum.
  EXPECT_EQ(AutoScrollDelta(30, 30, 200, 100), -8);  // at the first visible position
  EXPECT_EQ(AutoScrollDelta(2, 5, 200, 100), -5);    // not before 0
  EXPECT_EQ(AutoScrollDelta(0, 0, 200, 100), 0);     // already at the start
  EXPECT_EQ(AutoScrollDelta(129, 30, 200, 100), 8);  // at the last visible position
  EXPECT_EQ(AutoScrollDelta(300, 195, 200, 100), 5); // not past the maximum
  EXPECT_EQ(AutoScrollDelta(300, 200, 200, 100), 0); // at the maximum
  EXPECT_EQ(AutoScrollDelta(60, 30, 200, 100), 0);   // inside
  EXPECT_TRUE(IsPointSizedRect({4, 4, 4, 4}));
  EXPECT_TRUE(IsPointSizedRect({4, 4, 4, 4}));
  EXPECT_FALSE(IsPointSizedRect({4, 4, 5, 4}));
  EXPECT_TRUE(IsTooSmallExtraRect({4, 4, 5, 5}));
  EXPECT_FALSE(IsTooSmallExtraRect({4, 4, 6, 4}));
}

namespace {
// Puts a 4 x 2 image into slot 3 for the life of the object and clears the slots again afterwards.
// Planes count from 1 and are flat, 10.5, 20.5 and 30.5, so a read-out shows which plane it came
// from. Unloading the language file keeps the expected German words independent of earlier tests.
struct ReadoutImage {
  explicit ReadoutImage(bool colour, int model = 0) {
    ResetAllSlots();
    UnloadLanguageFile();
    FIT &img = SlotImage[3];
    img.Width = 4;
    img.Height = 2;
    img.IsColor = colour;
    img.ColorModel = model;
    img.PlaneCount = colour ? 3 : 1;
    for (int p = 1; p <= img.PlaneCount; ++p)
      img.Planes[static_cast<size_t>(p)].assign(8, 10.0f * p + 0.5f);
    SlotUsed[3] = true;
  }
  ~ReadoutImage() { ResetAllSlots(); }
};
} // namespace

TEST(CursorReadout, GreyValueAndNoData) {
  ReadoutImage image(false);
  // Pixels lie row by row, so x 1, y 1 is index 1 + 1 * 4. The value has seven digits and the text
  // keeps six, hence the exponent form.
  SlotImage[3].Planes[1][1 + 4] = 1234567.0f;
  SlotImage[3].Planes[1][2] = NoData;
  SlotImage[3].Planes[1][3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(CursorReadout(3, 0, 0), "X: 0  Y: 0  Wert: 10.5");
  EXPECT_EQ(CursorReadout(3, 1, 1), "X: 1  Y: 1  Wert: 1.23457e+06");
  EXPECT_EQ(CursorReadout(3, 2, 0), "X: 2  Y: 0  Wert: Transparent");
  EXPECT_EQ(CursorReadout(3, 3, 0), "X: 3  Y: 0  Wert: Transparent");
}

TEST(CursorReadout, ColourPlanesAndModel) {
  {
    ReadoutImage image(true);
    // A gap in one plane of a colour pixel shortens only that plane's entry to "Tr. "; the other
    // two keep their values.
    SlotImage[3].Planes[2][0] = NoData;
    EXPECT_EQ(CursorReadout(3, 0, 0), "X: 0  Y: 0  Wert: 10.5, Tr. , 30.5 (RGB)");
    EXPECT_EQ(CursorReadout(3, 1, 0), "X: 1  Y: 0  Wert: 10.5, 20.5, 30.5 (RGB)");
  }
  ReadoutImage image(true, 1);
  EXPECT_EQ(CursorReadout(3, 3, 1), "X: 3  Y: 1  Wert: 10.5, 20.5, 30.5 (YUV)");
}

TEST(CursorReadout, EmptyOutsideTheImageOrWithoutImage) {
  ReadoutImage image(false);
  // Column 4 and row 2 are the first ones past a 4 x 2 image, so these two catch an off-by-one in
  // the bounds check.
  EXPECT_EQ(CursorReadout(3, 4, 0), "");
  EXPECT_EQ(CursorReadout(3, 0, 2), "");
  EXPECT_EQ(CursorReadout(3, -1, 0), "");
  EXPECT_EQ(CursorReadout(2, 0, 0), ""); // unused
  EXPECT_EQ(CursorReadout(0, 0, 0), "");
  EXPECT_EQ(CursorReadout(SlotLimit + 1, 0, 0), "");
  EXPECT_TRUE(ReadoutAtExactZoom(200));
  EXPECT_FALSE(ReadoutAtExactZoom(140));
}

TEST(SelectionSize, FirstThenSecond) {
  // Both corners belong to the selection: 15 - 5 + 1 = 11 and 20 - 6 + 1 = 15. A single pixel
  // therefore reads 1 x 1.
  EXPECT_EQ(SelectionSizeText(true, {5, 6, 15, 20}, false, {}), "11 x 15");
  EXPECT_EQ(SelectionSizeText(true, {0, 0, 0, 0}, true, {2, 2, 3, 9}), "1 x 1   2 x 8");
  // The flag decides, not the rectangle passed with it. The three separating blanks stay even when
  // the first size is absent.
  EXPECT_EQ(SelectionSizeText(false, {0, 0, 9, 9}, true, {2, 2, 3, 9}), "   2 x 8");
  EXPECT_EQ(SelectionSizeText(false, {}, false, {}), "");
}
