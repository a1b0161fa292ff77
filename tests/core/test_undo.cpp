// Undo frames: saving rectangles, the order of restoring, the 100-frame limit, frames of
// closed or changed images, and dropping a slot's frames.
#include "core/DisplaySettings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Undo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quenlith;

namespace {

// Saves rectangles of small images, changes the pixels and checks what a restore brings back.
// Frames, their order, the slots and the hooks are globals, so the fixture clears them before and
// after each test. Every pixel starts with a value that tells its plane and position, which lets a
// test see where a restored value came from. MakeImage and direct writes to SlotUsed bypass
// ReleaseSlot, so frames outlive the image they were taken from; several tests depend on that.
class UndoTest : public ::testing::Test {
protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    DropAllUndoFrames();
    ResetAllSlots();
    ResetShellHooks();
  }

  // Pixel (x, y) of plane p is p * 1000 + y * w + x.
  static void MakeImage(int slot, int w, int h, int planes = 1) {
    FIT &img = SlotImage[slot];
    img.Width = w;
    img.Height = h;
    img.PlaneCount = planes;
    img.IsColor = planes == 3;
    // All three planes are cleared first, so turning a colour image grey leaves planes 2 and 3
    // empty.
    for (int p = 1; p <= 3; ++p) {
      img.Planes[p].clear();
      if (p > planes)
        continue;
      img.Planes[p].resize(static_cast<size_t>(w) * h);
      for (int i = 0; i < w * h; ++i)
        img.Planes[p][i] = static_cast<float>(p * 1000 + i);
    }
    SlotUsed[slot] = true;
  }
  static float &Pixel(int slot, int plane, int x, int y) {
    return SlotImage[slot].Planes[plane][static_cast<size_t>(y * SlotImage[slot].Width + x)];
  }
  static void Paint(int slot, float value) {
    for (int p = 1; p <= SlotImage[slot].PlaneCount; ++p)
      std::fill(SlotImage[slot].Planes[p].begin(), SlotImage[slot].Planes[p].end(), value);
  }
};

TEST_F(UndoTest, SaveRefusesSlotsWithoutImage) {
  MakeImage(1, 4, 4);
  // Frame numbers start at 1, so a result of 0 means that nothing was saved.
  for (int slot : {0, -1, 7}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(SaveUndoFrame(slot, 0, 3, 0, 3), 0);
  }
  EXPECT_TRUE(UndoOrder.empty());
  EXPECT_FALSE(UndoAvailable());
  EXPECT_FALSE(RestoreUndoFrame());
}

TEST_F(UndoTest, RectanglesAreClampedToTheImage) {
  MakeImage(1, 5, 4);
  struct Case {
    const char *name;
    int x0, x1, y0, y1;
    int ex0, ex1, ey0, ey1;
    size_t size;
  };
  // Bounds are inclusive on both sides. In the first case columns 3..9 become 3..4 and rows 2..9
  // become 2..3, which makes 4 pixels. In the last one x0 stays 7 while x1 drops to 4, so the
  // rectangle holds nothing, yet the save still gets a number.
  const Case cases[] = {
      {"beyond right and bottom", 3, 9, 2, 9, 3, 4, 2, 3, 4},
      {"before left and top", -4, 1, -2, 0, 0, 1, 0, 0, 2},
      {"inside", 1, 3, 1, 2, 1, 3, 1, 2, 6},
      {"empty after clamping", 7, 9, 0, 1, 7, 4, 0, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int n = SaveUndoFrame(1, c.x0, c.x1, c.y0, c.y1);
    ASSERT_GE(n, 1);
    const Tundoframe &f = UndoFrames[static_cast<size_t>(n)];
    EXPECT_EQ(f.Slot, 1);
    EXPECT_EQ(f.PlaneCount, 1);
    EXPECT_EQ(f.X0, c.ex0);
    EXPECT_EQ(f.X1, c.ex1);
    EXPECT_EQ(f.Y0, c.ey0);
    EXPECT_EQ(f.Y1, c.ey1);
    EXPECT_EQ(f.Pixels[0].size(), c.size);
    // front() and back() are undefined on an empty vector. Otherwise they are the top left and
    // bottom right pixels, as the rows are stored from the top. Frame pixels count planes from 0,
    // image planes from 1.
    if (c.size > 0) {
      EXPECT_EQ(f.Pixels[0].front(), Pixel(1, 1, c.ex0, c.ey0));
      EXPECT_EQ(f.Pixels[0].back(), Pixel(1, 1, c.ex1, c.ey1));
    }
  }
}

TEST_F(UndoTest, RestorePutsTheNewestRectangleBack) {
  MakeImage(1, 6, 5, 3);
  std::vector<int> redrawn;
  Hooks().redrawImage = [&](int slot) { redrawn.push_back(slot); };
  // Cleared here so that the flag found set below must come from the restore.
  DisplaySettings[1].Dirty = false;
  const FIT before = SlotImage[1];
  const int n = SaveUndoFrame(1, 1, 3, 2, 4);
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(UndoAvailable());
  Paint(1, -5);
  EXPECT_TRUE(RestoreUndoFrame());
  for (int p = 1; p <= 3; ++p)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) {
        const bool inside = x >= 1 && x <= 3 && y >= 2 && y <= 4;
        EXPECT_EQ(Pixel(1, p, x, y), inside ? before.Planes[p][static_cast<size_t>(y * 6 + x)] : -5.0f)
            << p << " " << x << " " << y;
      }
  EXPECT_TRUE(SlotImage[1].EditFlag);
  EXPECT_TRUE(DisplaySettings[1].Dirty);
  EXPECT_EQ(redrawn, std::vector<int>{1});
  EXPECT_FALSE(UndoAvailable());
  // A slot of -1 marks a free frame, whose pixels are gone as well.
  EXPECT_EQ(UndoFrames[1].Slot, -1);
  EXPECT_TRUE(UndoFrames[1].Pixels[0].empty());
}

TEST_F(UndoTest, HundredAndOneSavesKeepTheNewestHundred) {
  MakeImage(1, 3, 3);
  for (int k = 1; k <= 101; ++k) {
    // Each frame carries the number of its save as its pixel value, which tells the frames apart
    // when they are restored.
    Pixel(1, 1, 1, 1) = static_cast<float>(k);
    ASSERT_GE(SaveUndoFrame(1, 1, 1, 1, 1), 1);
    EXPECT_LE(UndoOrder.size(), 100u);
  }
  EXPECT_EQ(UndoOrder.size(), 100u);
  // The 101st save reused number 1, freed by dropping the oldest, and is listed last.
  EXPECT_EQ(UndoOrder.back(), 1);
  EXPECT_EQ(UndoOrder.front(), 2);
  // Newest first: 101 down to 2. The value 1 went with the dropped oldest frame.
  for (int k = 101; k >= 2; --k) {
    Pixel(1, 1, 1, 1) = -1;
    ASSERT_TRUE(RestoreUndoFrame()) << k;
    EXPECT_EQ(Pixel(1, 1, 1, 1), static_cast<float>(k));
  }
  EXPECT_FALSE(UndoAvailable());
  EXPECT_FALSE(RestoreUndoFrame());
}

TEST_F(UndoTest, AFreedNumberIsReusedAndRestoredFirst) {
  MakeImage(1, 4, 4);
  MakeImage(2, 4, 4);
  // Only the third save belongs to slot 2, so dropping that slot leaves a gap at number 3.
  for (int k = 1; k <= 5; ++k)
    EXPECT_EQ(SaveUndoFrame(k == 3 ? 2 : 1, 0, 0, 0, 0), k);
  DropUndoFrames(2);
  EXPECT_EQ(UndoOrder, (std::vector<int>{1, 2, 4, 5}));
  EXPECT_EQ(FirstFreeUndoFrame(), 3);
  Pixel(1, 1, 2, 2) = 77;
  EXPECT_EQ(SaveUndoFrame(1, 2, 2, 2, 2), 3);
  // Age is the place in UndoOrder, not the number: frame 3 is now the newest and is restored
  // before 5.
  EXPECT_EQ(UndoOrder, (std::vector<int>{1, 2, 4, 5, 3}));
  Pixel(1, 1, 2, 2) = 0;
  EXPECT_TRUE(RestoreUndoFrame());
  EXPECT_EQ(Pixel(1, 1, 2, 2), 77.0f);
  EXPECT_EQ(UndoOrder, (std::vector<int>{1, 2, 4, 5}));
}

TEST_F(UndoTest, DroppingOneSlotKeepsTheOthersInOrder) {
  MakeImage(1, 4, 4);
  MakeImage(2, 4, 4);
  // The six saves get numbers 1 to 6 in turn; slot 2 owns 2, 4 and 5.
  for (int slot : {1, 2, 1, 2, 2, 1})
    SaveUndoFrame(slot, 0, 1, 0, 1);
  DropUndoFrames(2);
  EXPECT_EQ(UndoOrder, (std::vector<int>{1, 3, 6}));
  EXPECT_TRUE(UndoAvailable());
  for (int n : {2, 4, 5}) {
    EXPECT_EQ(UndoFrames[static_cast<size_t>(n)].Slot, -1);
    EXPECT_TRUE(UndoFrames[static_cast<size_t>(n)].Pixels[0].empty());
  }
  DropUndoFrames(1);
  EXPECT_FALSE(UndoAvailable());
}

TEST_F(UndoTest, FramesOfClosedImagesAreSkipped) {
  MakeImage(1, 4, 4);
  MakeImage(2, 4, 4);
  Pixel(1, 1, 0, 0) = 11;
  SaveUndoFrame(1, 0, 0, 0, 0);
  SaveUndoFrame(2, 0, 0, 0, 0);
  // Slot 2 emptied behind the frames' back: its frame is discarded, slot 1's restored.
  SlotUsed[2] = false;
  Pixel(1, 1, 0, 0) = 0;
  // One call does both: it discards the dead frame and goes on to the next older one.
  EXPECT_TRUE(RestoreUndoFrame());
  EXPECT_EQ(Pixel(1, 1, 0, 0), 11.0f);
  EXPECT_FALSE(UndoAvailable());
  EXPECT_EQ(UndoFrames[2].Slot, -1);

  // Closing a window releases the slot, which forgets its frames at once, so that a new
  // image in the same slot never receives them.
  MakeImage(2, 4, 4);
  SaveUndoFrame(1, 0, 0, 0, 0);
  SaveUndoFrame(2, 0, 0, 0, 0);
  ReleaseSlot(2);
  EXPECT_EQ(UndoOrder, std::vector<int>{1});
  MakeImage(2, 4, 4);
  // The dropped frame held 1000 for this pixel, so the 99 would be lost if the frame had survived.
  Pixel(2, 1, 0, 0) = 99;
  EXPECT_TRUE(RestoreUndoFrame());
  EXPECT_EQ(Pixel(2, 1, 0, 0), 99.0f);
}

TEST_F(UndoTest, AnEmptyFrameIsDiscardedAndTheOlderOneRestored) {
  MakeImage(1, 4, 4);
  Pixel(1, 1, 3, 3) = 8;
  SaveUndoFrame(1, 3, 3, 3, 3);
  SaveUndoFrame(1, 9, 12, 0, 1); // empty after clamping
  Pixel(1, 1, 3, 3) = 0;
  // An empty frame does not use up the undo step: the same call goes on to the older frame with
  // the 8.
  EXPECT_TRUE(RestoreUndoFrame());
  EXPECT_EQ(Pixel(1, 1, 3, 3), 8.0f);
  EXPECT_FALSE(UndoAvailable());
}

TEST_F(UndoTest, AColourFrameOnANowGreyImageRestoresPlaneOne) {
  MakeImage(1, 5, 5, 3);
  const int n = SaveUndoFrame(1, 1, 2, 1, 2);
  EXPECT_EQ(UndoFrames[static_cast<size_t>(n)].PlaneCount, 3);
  EXPECT_EQ(UndoFrames[static_cast<size_t>(n)].Pixels[2].size(), 4u);
  // The slot is refilled in place, so the frame with three planes now meets an image with one.
  MakeImage(1, 5, 5, 1);
  Paint(1, 0);
  EXPECT_TRUE(RestoreUndoFrame());
  // The values are those of the 5 pixel wide original: 1 * 5 + 1 = 6 and 2 * 5 + 2 = 12.
  EXPECT_EQ(Pixel(1, 1, 1, 1), 1000.0f + 6);
  EXPECT_EQ(Pixel(1, 1, 2, 2), 1000.0f + 12);
  EXPECT_EQ(Pixel(1, 1, 0, 0), 0.0f);
  EXPECT_TRUE(SlotImage[1].Planes[2].empty());
}

TEST_F(UndoTest, PixelsOutsideASmallerImageAreSkipped) {
  MakeImage(1, 6, 6);
  SaveUndoFrame(1, 2, 5, 3, 5);
  // Made smaller in place: 4 x 4, so only columns 2..3 of rows 3 remain inside.
  MakeImage(1, 4, 4);
  Paint(1, -1);
  EXPECT_TRUE(RestoreUndoFrame());
  // The frame is read with its own row length. These are the values of the old 6 pixel wide image,
  // 1020 and 1021; the 4 pixel wide one held 1014 and 1015 here before Paint.
  EXPECT_EQ(Pixel(1, 1, 2, 3), 1000.0f + 3 * 6 + 2);
  EXPECT_EQ(Pixel(1, 1, 3, 3), 1000.0f + 3 * 6 + 3);
  int changed = 0;
  // Each differing pixel adds 1, so any write beyond the two expected ones would show.
  for (float v : SlotImage[1].Planes[1])
    changed += v != -1.0f;
  EXPECT_EQ(changed, 2);
}

TEST_F(UndoTest, AGreyFrameOnANowColourImageRestoresPlaneOneOnly) {
  MakeImage(1, 3, 3, 1);
  SaveUndoFrame(1, 0, 2, 0, 2);
  MakeImage(1, 3, 3, 3);
  Paint(1, 5);
  EXPECT_TRUE(RestoreUndoFrame());
  // Pixel (2, 2) of the grey image was 1000 + 2 * 3 + 2 = 1008; planes 2 and 3 keep the painted 5.
  EXPECT_EQ(Pixel(1, 1, 2, 2), 1008.0f);
  EXPECT_EQ(Pixel(1, 2, 2, 2), 5.0f);
  EXPECT_EQ(Pixel(1, 3, 2, 2), 5.0f);
}

TEST_F(UndoTest, TheButtonStateFollowsSaveRestoreAndDrop) {
  // The handler stands for the undo button: it sees UndoAvailable() after every change.
  std::vector<bool> button;
  // Set after SetUp, so the fixture's own clearing is not counted.
  SetUndoChangedHandler([&button] { button.push_back(UndoAvailable()); });
  MakeImage(1, 4, 4);
  MakeImage(2, 4, 4);
  SaveUndoFrame(1, 0, 1, 0, 1);
  SaveUndoFrame(2, 0, 1, 0, 1);
  SaveUndoFrame(1, 2, 3, 2, 3);
  EXPECT_EQ(button, (std::vector<bool>{true, true, true}));
  DropUndoFrames(1); // slot 2's frame stays
  EXPECT_EQ(button.back(), true);
  EXPECT_TRUE(RestoreUndoFrame());
  EXPECT_EQ(button.back(), false);
  EXPECT_FALSE(RestoreUndoFrame()); // nothing left: the button stays off
  EXPECT_EQ(button.back(), false);
  SaveUndoFrame(2, 0, 0, 0, 0);
  SlotUsed[2] = false; // its image went away: undo discards the frame
  // The only frame is discarded and nothing is restored, hence false, but the handler still runs.
  EXPECT_FALSE(RestoreUndoFrame());
  EXPECT_EQ(button.back(), false);
  SaveUndoFrame(1, 0, 0, 0, 0);
  DropAllUndoFrames();
  EXPECT_EQ(button.back(), false);
  // One entry for each call: five saves, one drop, three restores, two of them without effect, and
  // the final drop of all frames.
  EXPECT_EQ(button.size(), 10u);
  // The handler refers to the local vector, so it must be removed before the vector goes out of
  // scope; TearDown drops frames again.
  SetUndoChangedHandler({});
}

} // namespace
