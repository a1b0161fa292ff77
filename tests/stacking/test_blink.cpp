// The blink comparator's rules: the image list and the positions, the order of blinking,
// snapshots against the picture the window shows and against SlotToBitmap, the brightness
// steps (twins and OpenCV's saturating add), drags, the arrow pad and the interval texts,
// and images closed under the positions.
#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/Slots.h"
#include "display/Raster.h"
#include "display/Render.h"
#include "stacking/Blink.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;

namespace {

// An empty image; outside the template below, where GCC 12 fails on the assignment of a
// new FIT (an internal compiler error in its noexcept check).
void ClearImage(FIT &img) {
  // A fresh FIT also drops the planes of the previous image, which matters where a test fills the
  // same slot again with another size or plane count.
  img = FIT{};
}

// A slot with a window: planes from value(plane, x, y), levels 0..255 with gamma 1, so that
// the displayed bytes are the values.
template <class F> void MakeWindow(int slot, int w, int h, bool colour, F value, int zoom = 100) {
  const auto s = static_cast<std::size_t>(slot);
  SlotUsed[s] = true;
  SlotHasWindow[s] = true;
  FIT &img = SlotImage[s];
  ClearImage(img);
  img.Width = w;
  img.Height = h;
  img.IsColor = colour;
  img.PlaneCount = colour ? 3 : 1;
  // Planes count from 1, so value receives p as 1 for grey and 1 to 3 for colour.
  for (int p = 1; p <= img.PlaneCount; ++p) {
    Plane &pl = img.Planes[static_cast<std::size_t>(p)];
    pl.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        pl[static_cast<std::size_t>(x + y * w)] = value(p, x, y);
  }
  TDisplaySettings &ds = DisplaySettings[s];
  // Starting from default settings keeps a palette or level chosen for an earlier image in this
  // slot from leaking into the new one.
  ds = TDisplaySettings{};
  for (auto &b : ds.Channels) {
    b.Gamma = 1.0f;
    b.Black = 0.0f;
    b.White = 255.0f;
    b.Rounded = false;
  }
  ds.RangeLow = 0.0f;
  ds.RangeHigh = 255.0f;
  ds.PaletteMode = colour ? 9 : 1;
  ds.Zoom = zoom;
  ds.Dirty = true;
  // The folder is part of the name so that the list tests can show that only the file name is
  // listed, such as frame_2.fit for slot 2.
  SlotFileName[s] = "/data/night one/frame_" + std::to_string(slot) + ".fit";
}

void MakeFlat(int slot, float v, int w = 8, int h = 6) {
  MakeWindow(slot, w, h, false, [v](int, int, int) { return v; });
}

// The image window closes: its slot is freed and its picture dropped.
void CloseWindow(int slot) {
  // The blink positions are deliberately not touched here: they go on naming the closed slot,
  // which is the situation the tests for closed images need.
  SlotHasWindow[static_cast<std::size_t>(slot)] = false;
  ReleaseSlot(slot);
  ReleaseSlotPicture(slot);
}

std::vector<std::uint8_t> Pixels(const Raster &r) {
  std::vector<std::uint8_t> v;
  // Only the bytes that belong to pixels are copied. Rows may end in padding, whose content must
  // not decide a comparison of two pictures.
  const std::size_t row = static_cast<std::size_t>(r.Width) * static_cast<std::size_t>(BytesPerPixel(r.Format));
  for (int y = 0; y < r.Height; ++y)
    v.insert(v.end(), r.Row(y), r.Row(y) + row);
  return v;
}

// The dialog state s is new for each test, but the slots, the positions in BlinkSlots and the
// snapshots are global, so the fixture clears them before and after. A position holds a slot
// number, or -1 when it is empty.
class BlinkTest : public ::testing::Test {
protected:
  TBlinkState s;
  void SetUp() override {
    ResetAllSlots();
    BlinkSlots.fill(-1);
    ReleaseBlinkSnapshots();
    ForcePlainPaths(false);
    DetectCpuFeatures();
    ApplyVectorOption(true);
  }
  void TearDown() override {
    ReleaseBlinkSnapshots();
    BlinkSlots.fill(-1);
    for (int slot = 0; slot < SlotTableSize; ++slot)
      ReleaseSlotPicture(slot);
    // A failed ASSERT can leave a test early with the plain path still forced, so it is released
    // here as well.
    ForcePlainPaths(false);
    ResetAllSlots();
  }
};

// ---- Positions and the list ----

TEST_F(BlinkTest, BlinkingVisitsTheFilledPositionsInOrderAndReturnsToTheFirst) {
  struct Case {
    const char *name;
    std::vector<int> filled; // positions holding a slot
    int from;
    int expected;
  };
  // The case names count positions from 1, the numbers from 0. The search runs upwards only: after
  // the last filled position it goes to 0 without asking whether that one is filled, which is why
  // {2, 5} from 5 gives 0.
  const Case cases[] = {
      {"1, 2, 5: from 1 to 2", {0, 1, 4}, 0, 1},
      {"1, 2, 5: from 2 to 5", {0, 1, 4}, 1, 4},
      {"1, 2, 5: from 5 back to 1", {0, 1, 4}, 4, 0},
      {"from 8 back to 1 even when 8 holds one", {0, 7}, 7, 0},
      {"an empty 1 is taken all the same", {2, 5}, 5, 0},
      {"from an empty 1 to the next filled", {2, 5}, 0, 2},
      {"nothing filled", {}, 3, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BlinkSlots.fill(-1);
    // No image is open in slot 7; the search only distinguishes a position holding -1 from one
    // that holds a slot number.
    for (int p : c.filled)
      BlinkSlots[static_cast<std::size_t>(p)] = 7;
    EXPECT_EQ(NextBlinkPosition(c.from), c.expected);
  }
  // The cycle 1 -> 2 -> 5 -> 1 as the timer walks it.
  BlinkSlots.fill(-1);
  BlinkSlots[0] = BlinkSlots[1] = BlinkSlots[4] = 3;
  std::vector<int> walk{0};
  for (int i = 0; i < 4; ++i)
    walk.push_back(NextBlinkPosition(walk.back()));
  EXPECT_EQ(walk, (std::vector<int>{0, 1, 4, 0, 1}));
}

TEST_F(BlinkTest, ImageListHoldsTheWindowsInSlotOrderAndKeepsEachPositionOnItsSlot) {
  // The windows are made in the order 9, 2, 5, so a list in order of creation would fail.
  MakeFlat(9, 10);
  MakeFlat(2, 20);
  MakeFlat(5, 30);
  SlotUsed[4] = true; // an image without a window is not listed
  BlinkSlots[0] = 9;
  BlinkSlots[3] = 2;
  BlinkSlots[5] = 9;
  BlinkSlots[6] = 4; // no window: emptied
  s.Position = 5;
  UpdateBlinkImageList(s);
  EXPECT_EQ(s.ListNames, (std::vector<std::string>{"frame_2.fit", "frame_5.fit", "frame_9.fit", " "}));
  // BlinkListSlot leads from a list item to its slot, with -1 for the blank item at the end.
  // BlinkListIndex leads from a position to its list item: position 0 holds slot 9, which is item
  // 2.
  EXPECT_EQ(s.BlinkListSlot[0], 2);
  EXPECT_EQ(s.BlinkListSlot[1], 5);
  EXPECT_EQ(s.BlinkListSlot[2], 9);
  EXPECT_EQ(s.BlinkListSlot[3], -1);
  EXPECT_EQ(s.BlinkListIndex[0], 2);
  EXPECT_EQ(s.BlinkListIndex[3], 0);
  EXPECT_EQ(s.BlinkListIndex[5], 2);
  EXPECT_EQ(s.BlinkListIndex[6], -1);
  EXPECT_EQ(BlinkSlots[6], -1);
  // The selection follows the current position: position 5 holds slot 9 and selects item 2, while
  // the empty position 1 selects nothing.
  EXPECT_EQ(BlinkListSelection(s), 2);
  s.Position = 1;
  EXPECT_EQ(BlinkListSelection(s), -1);
  // With no window at all only the blank item is left.
  for (int slot : {2, 5, 9})
    CloseWindow(slot);
  UpdateBlinkImageList(s);
  EXPECT_EQ(s.ListNames, (std::vector<std::string>{" "}));
  for (int slot : BlinkSlots)
    EXPECT_EQ(slot, -1);
}

TEST_F(BlinkTest, ChoosingAnItemFillsOrEmptiesTheCurrentPosition) {
  MakeFlat(3, 40);
  MakeFlat(6, 50);
  UpdateBlinkImageList(s);
  s.Position = 2;
  // A leftover brightness is planted so that the new choice has something to reset.
  s.BlinkBrightness[2] = 7;
  ASSERT_TRUE(SelectBlinkListItem(s, 1)); // frame_6
  EXPECT_EQ(BlinkSlots[2], 6);
  EXPECT_EQ(s.BlinkListIndex[2], 1);
  EXPECT_EQ(s.BlinkBrightness[2], 0);
  // Choosing an item takes the snapshot at once, without waiting for the position to be shown.
  ASSERT_FALSE(BlinkSnapshot[2].Empty());
  EXPECT_EQ(BlinkSnapshot[2].Row(0)[0], 50);
  // The blank item, no item and an item past the list all empty it.
  for (int item : {2, -1, 17}) {
    SCOPED_TRACE(item);
    // The position is filled again in each pass, otherwise the second and third item would find it
    // already empty and prove nothing. The return value tells whether the position holds an image
    // afterwards.
    ASSERT_TRUE(SelectBlinkListItem(s, 0));
    EXPECT_FALSE(SelectBlinkListItem(s, item));
    EXPECT_EQ(BlinkSlots[2], -1);
    EXPECT_EQ(s.BlinkListIndex[2], -1);
    EXPECT_TRUE(BlinkSnapshot[2].Empty());
  }
}

// ---- Snapshots ----

// What the image window paints: its picture stretched nearest-neighbour to the zoomed size.
Raster PaintedPicture(int slot, int width, int height) {
  std::vector<std::uint32_t> argb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  ScaleRasterRegion(SlotPicture(slot), width, height, 0, 0, width, height, argb.data(), width);
  Raster out;
  out.Allocate(width, height, RasterFormat::Rgb24);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The scaler delivers 32-bit words with red in bits 16 to 23, green below it and blue
      // lowest. They are repacked into three bytes in that order, and the top byte is dropped.
      const std::uint32_t v = argb[static_cast<std::size_t>(x + y * width)];
      std::uint8_t *p = out.Row(y) + 3 * x;
      p[0] = static_cast<std::uint8_t>(v >> 16);
      p[1] = static_cast<std::uint8_t>(v >> 8);
      p[2] = static_cast<std::uint8_t>(v);
    }
  return out;
}

TEST_F(BlinkTest, SnapshotEqualsSlotToBitmapAtTheWindowsZoomByteForByte) {
  struct Case {
    const char *name;
    int w, h;
    bool colour;
    int zoom;
  };
  const Case cases[] = {
      {"grey 100 %", 37, 23, false, 100}, {"grey 50 %", 101, 61, false, 50},    {"grey 35 %", 90, 41, false, 35},
      {"grey 200 %", 13, 9, false, 200},  {"colour 100 %", 29, 17, true, 100},  {"colour 25 %", 83, 45, true, 25},
      {"colour 140 %", 11, 7, true, 140}, {"1 x 1 at 400 %", 1, 1, false, 400}, {"17 % down to 1 x 1", 5, 3, true, 17},
  };
  // The fixed seed gives the same pixels in each run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Room for three planes is made even for grey images, which then read just the first third.
    std::vector<float> values(static_cast<std::size_t>(c.w * c.h * 3));
    for (float &v : values)
      v = static_cast<float>(byte(rng));
    MakeWindow(
        1, c.w, c.h, c.colour,
        [&](int p, int x, int y) { return values[static_cast<std::size_t>((p - 1) * c.w * c.h + x + y * c.w)]; },
        c.zoom);
    BlinkSlots[0] = 1;
    ASSERT_TRUE(RenderImage(1, false));
    ASSERT_TRUE(UpdateBlinkBitmap(s, 0, 1));
    const Raster &snap = BlinkSnapshot[0];
    // Integer division cuts the size down: 101 at 50 % gives 50. For 5 pixels at 17 % it gives 0,
    // which is raised to 1 so that the picture does not vanish.
    const int dw = std::max(1, c.w * c.zoom / 100), dh = std::max(1, c.h * c.zoom / 100);
    ASSERT_EQ(snap.Format, RasterFormat::Rgb24);
    ASSERT_EQ(snap.Width, dw);
    ASSERT_EQ(snap.Height, dh);
    // The reference: SlotToBitmap of the whole image, sampled as the window samples it
    // (the rendering's step and offset, then nearest neighbour to the displayed size).
    Raster full;
    ASSERT_TRUE(SlotToBitmap(1, full, 255.0f));
    const TRenderGeometry g = RenderGeometry(c.w, c.h, c.zoom, false);
    Raster expected;
    expected.Allocate(dw, dh, RasterFormat::Rgb24);
    for (int y = 0; y < dh; ++y)
      for (int x = 0; x < dw; ++x) {
        // The product is formed in 64 bits before dividing, and the result is held to the last
        // rendered column. With 13 rendered columns shown 26 wide, x = 25 gives 25 * 13 / 26 = 12.
        const int pc = static_cast<int>(std::min<std::int64_t>(std::int64_t{x} * g.Width / dw, g.Width - 1));
        const int pr = static_cast<int>(std::min<std::int64_t>(std::int64_t{y} * g.Height / dh, g.Height - 1));
        // The rendering may take only each Step-th pixel starting from an offset, so its column
        // and row are turned back into coordinates of the full image.
        const int ix = g.OffsetX + pc * g.Step, iy = g.OffsetY + pr * g.Step;
        // An indexed full bitmap has one byte per pixel, which serves here as red, green and blue
        // alike; otherwise the three bytes of the pixel are taken in order.
        for (int k = 0; k < 3; ++k)
          expected.Row(y)[3 * x + k] =
              full.Format == RasterFormat::Indexed8 ? full.Row(iy)[ix] : full.Row(iy)[3 * ix + k];
      }
    EXPECT_EQ(Pixels(snap), Pixels(expected));
    // And what the window paints.
    EXPECT_EQ(Pixels(snap), Pixels(PaintedPicture(1, dw, dh)));
  }
}

TEST_F(BlinkTest, SnapshotOfAPaletteImageTakesThePaletteColours) {
  // The pattern spreads over the range 0 to 255, so many palette entries take part.
  MakeWindow(1, 20, 10, false, [](int, int x, int y) { return static_cast<float>((x * 13 + y * 7) % 256); });
  DisplaySettings[1].PaletteMode = 3; // a false-colour palette
  ASSERT_TRUE(RenderImage(1, false));
  // The window's picture must hold palette indices here; otherwise the comparison would not prove
  // that the snapshot turns indices into colours.
  ASSERT_EQ(SlotPicture(1).Format, RasterFormat::Indexed8);
  ASSERT_TRUE(UpdateBlinkBitmap(s, 4, 1));
  EXPECT_EQ(Pixels(BlinkSnapshot[4]), Pixels(PaintedPicture(1, 20, 10)));
}

TEST_F(BlinkTest, SnapshotAt50PercentHasTheDisplayedSize) {
  MakeWindow(
      2, 101, 61, false, [](int, int x, int) { return static_cast<float>(x); }, 50);
  ASSERT_TRUE(UpdateBlinkBitmap(s, 0, 2)); // renders the window's picture when it has none
  // 101 * 50 / 100 is 50 and 61 * 50 / 100 is 30, both cut down to whole pixels.
  EXPECT_EQ(BlinkSnapshot[0].Width, 50);
  EXPECT_EQ(BlinkSnapshot[0].Height, 30);
}

TEST_F(BlinkTest, ARenewedSnapshotFollowsTheDisplayAndResetsTheBrightness) {
  MakeFlat(1, 100);
  // Slot 1 sits at two positions and slot 2 at one, so a single refresh has to reach positions 0
  // and 3 and leave position 1 alone.
  BlinkSlots[0] = BlinkSlots[3] = 1;
  BlinkSlots[1] = 2;
  MakeFlat(2, 60);
  // The second argument is a slot, not a position: the refresh looks up the positions that hold
  // it.
  ASSERT_TRUE(RefreshBlinkSlot(s, 1));
  s.Position = 3;
  ASSERT_TRUE(BlinkBrightnessStep(s, true));
  EXPECT_EQ(s.BlinkBrightness[3], 1);
  // New display levels: white at 200 doubles 100 to about 128.
  for (auto &b : DisplaySettings[1].Channels)
    b.White = 200.0f;
  DisplaySettings[1].Dirty = true;
  ASSERT_TRUE(RenderImage(1, false));
  // The version is read before the refresh, so a renewal of position 1, which holds slot 2, would
  // be noticed.
  const std::uint64_t before = BlinkSnapshotVersion[1];
  ASSERT_TRUE(RefreshBlinkSlot(s, 1));
  for (int p : {0, 3}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(s.BlinkBrightness[static_cast<std::size_t>(p)], 0);
    // With black at 0 and white at 200 the value 100 becomes 100 * 255 / 200 = 127.5, shown as
    // 128. The earlier brightness step is gone from both the counter and the bytes.
    EXPECT_EQ(BlinkSnapshot[static_cast<std::size_t>(p)].Row(0)[0], 128);
  }
  EXPECT_EQ(BlinkSnapshotVersion[1], before); // another slot's position stays
  EXPECT_TRUE(BlinkSnapshot[1].Empty());      // never made: not renewed either
}

TEST_F(BlinkTest, BadPositionsAndSlotsMakeNoSnapshotAndKeepTheBrightness) {
  MakeFlat(1, 10);
  // A refused snapshot must change nothing, so a brightness other than 0 is set to reveal a reset
  // made too early.
  s.BlinkBrightness[2] = 4;
  EXPECT_FALSE(UpdateBlinkBitmap(s, -1, 1));
  // Positions run from 0 to BlinkPositionCount - 1, so this is the first one past the end.
  EXPECT_FALSE(UpdateBlinkBitmap(s, BlinkPositionCount, 1));
  // Only slot 1 has an image here: the list mixes numbers that cannot name one with a plausible
  // slot, 2, that is simply empty.
  for (int slot : {-1, 0, 2, 50, 1000}) {
    SCOPED_TRACE(slot);
    EXPECT_FALSE(UpdateBlinkBitmap(s, 2, slot));
    EXPECT_TRUE(BlinkSnapshot[2].Empty());
    EXPECT_EQ(s.BlinkBrightness[2], 4);
  }
  // A picture that cannot be shown (16-bit) or sizes below 1.
  Raster wide, out;
  wide.Allocate(4, 4, RasterFormat::Grey16);
  EXPECT_FALSE(StretchToSnapshot(wide, 4, 4, out));
  EXPECT_FALSE(StretchToSnapshot(SlotPicture(1), 0, 4, out));
  EXPECT_TRUE(out.Empty());
}

// ---- Images closed under the positions ----

TEST_F(BlinkTest, AClosedImageEmptiesItsPositionsAndIsNeverDrawnAgain) {
  MakeFlat(1, 10);
  MakeFlat(2, 20);
  BlinkSlots[0] = 1;
  BlinkSlots[1] = 2;
  BlinkSlots[2] = 2;
  UpdateBlinkImageList(s);
  ASSERT_TRUE(RefreshBlinkSlot(s, 1));
  ASSERT_TRUE(RefreshBlinkSlot(s, 2));
  // Closed while blinking: the next tick shows the position without drawing it.
  CloseWindow(2);
  // Asking for the picture checks the slot and, when its image is gone, empties this one position
  // and drops its snapshot. Position 2, which names the same slot, stays as it is until it is
  // asked for or the list is rebuilt.
  EXPECT_EQ(BlinkPositionPicture(s, 1), nullptr);
  EXPECT_EQ(BlinkSlots[1], -1);
  EXPECT_TRUE(BlinkSnapshot[1].Empty());
  EXPECT_EQ(NextBlinkPosition(0), 2); // position 3 still names it until listed again
  UpdateBlinkImageList(s);
  EXPECT_EQ(BlinkSlots[2], -1);
  EXPECT_EQ(s.ListNames, (std::vector<std::string>{"frame_1.fit", " "}));
  // Only position 0 is left, so the search finds nothing above it and returns to 0.
  EXPECT_EQ(NextBlinkPosition(0), 0);
  // A new image in the freed slot is not taken for the old one.
  MakeFlat(2, 99);
  // The slot number is in use again, but both positions were set to -1 before, so the new image
  // does not appear in them unasked.
  EXPECT_EQ(BlinkPositionPicture(s, 1), nullptr);
  EXPECT_EQ(BlinkPositionPicture(s, 2), nullptr);
  // The remaining position is intact.
  const Raster *kept = BlinkPositionPicture(s, 0);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Row(0)[0], 10);
}

TEST_F(BlinkTest, APositionPreparedByTheCommandIsSnapshotWhenShown) {
  MakeFlat(4, 70);
  MakeFlat(8, 80);
  BlinkSlots[0] = 4;
  UpdateBlinkImageList(s);
  ASSERT_NE(BlinkPositionPicture(s, 0), nullptr);
  // The command runs again while the window shows: new slots, shown flags cleared.
  PrepareBlinkPositions(8);
  const Raster *pic = BlinkPositionPicture(s, 0);
  ASSERT_NE(pic, nullptr);
  // The value 80 comes from slot 8; a snapshot kept from slot 4 would still show 70.
  EXPECT_EQ(pic->Row(0)[0], 80);
  // The list holds slots 4 and 8 in that order, so the list index has to move from 0 to 1 along
  // with the slot.
  EXPECT_EQ(s.BlinkListIndex[0], 1);
  EXPECT_TRUE(BlinkShown[0]);
}

// ---- Brightness ----

TEST_F(BlinkTest, TenUpAndTenDownLeaveClippedBytesClipped) {
  MakeFlat(1, 250);
  BlinkSlots[0] = 1;
  ASSERT_TRUE(UpdateBlinkBitmap(s, 0, 1));
  // Each step adds 1 to the bytes of the snapshot itself. 250 reaches 255 after five steps and
  // stays there, while the counter runs on to +10.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(BlinkBrightnessStep(s, true));
  EXPECT_EQ(BlinkBrightnessText(s.BlinkBrightness[0]), "+10");
  for (const std::uint8_t b : Pixels(BlinkSnapshot[0]))
    ASSERT_EQ(b, 255);
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(BlinkBrightnessStep(s, false));
  EXPECT_EQ(BlinkBrightnessText(s.BlinkBrightness[0]), "+0");
  // The ten steps down start from the clipped 255 and end at 245, not at the original 250: the
  // counter is back at 0, but the picture is not restored.
  for (const std::uint8_t b : Pixels(BlinkSnapshot[0]))
    ASSERT_EQ(b, 245);
  ASSERT_TRUE(BlinkBrightnessStep(s, false));
  EXPECT_EQ(BlinkBrightnessText(s.BlinkBrightness[0]), "-1");
}

TEST_F(BlinkTest, BrightnessStepsNeedAnImageAndStopAtTheirLimits) {
  s.Position = 0;
  EXPECT_FALSE(BlinkBrightnessStep(s, true)); // empty position
  MakeFlat(1, 100);
  BlinkSlots[0] = 1;
  EXPECT_FALSE(BlinkBrightnessStep(s, true)); // no snapshot yet
  ASSERT_TRUE(UpdateBlinkBitmap(s, 0, 1));
  // The counter is set directly to its limit, so the snapshot still holds its original 100 and
  // shows whether a refused step touched it.
  s.BlinkBrightness[0] = BlinkBrightnessLimit;
  EXPECT_FALSE(BlinkBrightnessStep(s, true));
  EXPECT_EQ(BlinkSnapshot[0].Row(0)[0], 100);
  EXPECT_TRUE(BlinkBrightnessStep(s, false));
  s.BlinkBrightness[0] = -BlinkBrightnessLimit;
  EXPECT_FALSE(BlinkBrightnessStep(s, false));
  // Just one of the steps was carried out, the one down from the upper limit, so 100 has become
  // 99.
  EXPECT_EQ(BlinkSnapshot[0].Row(0)[0], 99);
  EXPECT_EQ(s.BlinkBrightness[0], -BlinkBrightnessLimit);
}

TEST_F(BlinkTest, SaturatingTwinsAgreeWithEachOtherAndWithOpenCV) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> base(300);
  for (auto &b : base)
    b = static_cast<std::uint8_t>(byte(rng));
  // The ends of the range and their neighbours are placed by hand, so that clipping at 0 and at
  // 255 occurs even for a delta of 1.
  base[0] = 0;
  base[1] = 255;
  base[2] = 254;
  base[3] = 1;
  for (int delta : {1, -1, 5, -5, 255, -255, 0}) {
    // Starting at byte 1 or 3 shifts the data against the 16-byte blocks of the vector version.
    for (std::size_t start : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      // The lengths lie around whole blocks of 16 bytes: none, just short of one, exactly one, one
      // byte more, and two blocks with a rest of 3. The largest start and length end at 258,
      // inside the 300 bytes.
      for (std::size_t n : {0, 1, 15, 16, 17, 35, 48, 255}) {
        SCOPED_TRACE(::testing::Message() << "delta " << delta << " start " << start << " n " << n);
        std::vector<std::uint8_t> plain = base, sse = base;
        AddSaturatedBytesPlain(plain.data() + start, n, delta);
        AddSaturatedBytesSse(sse.data() + start, n, delta);
        // All 300 bytes are compared, so a write before the start or past n is caught too.
        ASSERT_EQ(plain, sse);
        // OpenCV's saturating add on the same bytes.
        std::vector<std::uint8_t> ref = base;
        if (n > 0) {
          // The matrix wraps the memory of ref without copying it, so the sum lands directly in
          // the vector. For n = 0 there is nothing to wrap, and ref stays equal to base.
          cv::Mat m(1, static_cast<int>(n), CV_8U, ref.data() + start);
          cv::add(m, cv::Scalar(delta), m);
        }
        ASSERT_EQ(plain, ref);
      }
    }
  }
}

TEST_F(BlinkTest, PictureBrighteningSkipsTheRowPaddingOnBothPaths) {
  for (bool plainPath : {true, false}) {
    SCOPED_TRACE(plainPath);
    ForcePlainPaths(plainPath);
    Raster r;
    ASSERT_TRUE(r.Allocate(5, 3, RasterFormat::Rgb24)); // 15 bytes a row, stride 16
    ASSERT_GT(r.Stride, 15u);
    // The fill covers the padding as well, which gives the sixteenth byte of each row a known
    // value to check.
    std::fill_n(r.Data(), r.ByteCount(), std::uint8_t{200});
    AddSaturatedPicture(r, 60);
    for (int y = 0; y < 3; ++y) {
      for (int i = 0; i < 15; ++i)
        ASSERT_EQ(r.Row(y)[i], 255);
      // 200 + 60 clips to 255 in the 15 pixel bytes, while the padding byte must still be 200;
      // brightening the whole buffer in one go would change it.
      EXPECT_EQ(r.Row(y)[15], 200);
    }
  }
}

// ---- Offsets ----

TEST_F(BlinkTest, LeftDragsMoveEveryPictureOtherButtonsOnlyTheCurrentOne) {
  s.Position = 2;
  s.BlinkDragStart = {100, 100};
  // The drag adds end minus start: 110 - 100 = 10 and 95 - 100 = -5, applied to all positions
  // because the last argument stands for the left button.
  BlinkDragEnd(s, {110, 95}, true);
  for (const TBlinkPoint &o : s.BlinkOffset)
    EXPECT_EQ(o, (TBlinkPoint{10, -5}));
  s.BlinkDragStart = {50, 50};
  BlinkDragEnd(s, {47, 58}, false);
  // The second drag of (47 - 50, 58 - 50) = (-3, 8) is added to the offset already there, so
  // position 2 ends at (7, 3) and the others keep (10, -5).
  for (int p = 0; p < BlinkPositionCount; ++p)
    EXPECT_EQ(s.BlinkOffset[static_cast<std::size_t>(p)], p == 2 ? (TBlinkPoint{7, 3}) : (TBlinkPoint{10, -5})) << p;
}

TEST_F(BlinkTest, PadClicksStepTheCurrentPictureOnlyOnAnArrow) {
  struct Case {
    const char *name;
    int x, y;
    TBlinkPoint step;
  };
  const Case cases[] = {
      {"up arrow head", 32, 6, {0, -1}},
      {"up arrow shaft", 30, 22, {0, -1}},
      {"left arrow head", 6, 32, {-1, 0}},
      {"left arrow shaft", 22, 35, {-1, 0}},
      {"right arrow head", 58, 32, {1, 0}},
      {"right arrow shaft", 42, 29, {1, 0}},
      {"down arrow head", 32, 58, {0, 1}},
      {"down arrow shaft", 34, 42, {0, 1}},
      {"centre", 32, 32, {0, 0}},
      {"top-left corner", 0, 0, {0, 0}},
      {"bottom-right corner", 64, 64, {0, 0}},
      {"beside the up head", 12, 6, {0, 0}},
      {"on the diagonal", 20, 20, {0, 0}},
      {"outside the pad", 70, 32, {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TBlinkState t;
    t.Position = 3;
    // A step is left over on purpose: a click that misses the arrows must set it to zero, or a
    // held pad would go on moving the picture.
    t.PadStep = {1, 1};
    EXPECT_EQ(PadClick(t, c.x, c.y), c.step != TBlinkPoint{});
    EXPECT_EQ(t.PadStep, c.step);
    EXPECT_EQ(t.BlinkOffset[3], c.step);
    EXPECT_EQ(t.BlinkOffset[0], TBlinkPoint{});
    // A held pad repeats the step.
    PadRepeat(t);
    // The click moves the picture once and the repeat once more, so the offset is twice the step;
    // after a miss both add nothing.
    EXPECT_EQ(t.BlinkOffset[3], (TBlinkPoint{2 * c.step.x, 2 * c.step.y}));
  }
}

TEST_F(BlinkTest, EveryArrowPixelLiesInItsDiagonalRegion) {
  // PadArrowAt gives the arrow at a pixel and PadClick the direction a click there takes. They are
  // compared for the entire pad, so that no arrow pixel leads elsewhere or nowhere.
  int counted[4] = {};
  for (int y = 0; y < PadSide; ++y)
    for (int x = 0; x < PadSide; ++x) {
      const TBlinkPoint a = PadArrowAt(x, y);
      if (a == TBlinkPoint{})
        continue;
      TBlinkState t;
      ASSERT_TRUE(PadClick(t, x, y)) << x << "," << y;
      ASSERT_EQ(t.PadStep, a) << x << "," << y;
      ++counted[a.y < 0 ? 0 : a.x < 0 ? 1 : a.x > 0 ? 2 : 3]; // up, left, right, down
    }
  // Without this minimum the test would also pass if PadArrowAt reported no arrow at all.
  for (int n : counted)
    EXPECT_GT(n, 50);
}

TEST_F(BlinkTest, PadShowsOnItsStripOnly) {
  struct Case {
    int x, y;
    bool shown;
  };
  // The strip runs from 5 to 67, both included, and both coordinates must lie in it: (4, 30) and
  // (30, 68) each fail on one of them.
  const Case cases[] = {{5, 5, true},   {67, 67, true},  {30, 40, true},  {4, 30, false},
                        {30, 4, false}, {68, 30, false}, {30, 68, false}, {-3, -3, false}};
  for (const Case &c : cases)
    EXPECT_EQ(PadVisibleAt(c.x, c.y), c.shown) << c.x << "," << c.y;
}

// ---- Interval ----

TEST_F(BlinkTest, IntervalTextsAndTimes) {
  struct Case {
    int p;
    const char *text;
  };
  // The slider position counts steps of 50 ms: 21 gives 1050 ms and "1.05 sek". The cases around
  // 20 check the carry into whole seconds and the zero kept after the point.
  const Case cases[] = {{1, "0.05 sek"},  {2, "0.10 sek"},  {10, "0.50 sek"}, {19, "0.95 sek"},
                        {20, "1.00 sek"}, {21, "1.05 sek"}, {39, "1.95 sek"}, {40, "2.00 sek"}};
  for (const Case &c : cases) {
    EXPECT_EQ(BlinkIntervalText(c.p), c.text);
    EXPECT_EQ(BlinkIntervalMs(c.p), c.p * 50);
  }
  // The second argument replaces the default unit "sek" and leaves the number as it is.
  EXPECT_EQ(BlinkIntervalText(3, "s"), "0.15 s");
}

} // namespace
