#pragma once
// The rules of the blink comparator "Bilder blinken" (TForm25): up to eight positions, each
// showing one image window's display picture as a 24-bit snapshot at its own offset and
// brightness, shown one after the other. The window only paints the current snapshot; every
// decision lives here so that it is tested without a window.
//
// The slot of each position is BlinkSlots (core/BatchGlobals, which the command
// "&Bilder blinken" fills before the window shows); a slot below 1 means the position is
// empty. BlinkShown[p] is set while BlinkSnapshot[p] is a copy of the current picture of
// that slot; the command clears it, and a position shown without it is snapshot first.
//
// Snapshots are owned copies: closing an image never leaves a position pointing at freed
// pixels, and every position that is shown checks first that its slot still has a window
// (else the position empties).
#include "core/BatchGlobals.h"
#include "display/Raster.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

struct TBlinkPoint {
  int x = 0;
  int y = 0;
  bool operator==(const TBlinkPoint &) const = default;
};

// Limits of the window's arrows.
inline constexpr int BlinkBrightnessLimit = 5000;
inline constexpr int BlinkIntervalMin = 1;
inline constexpr int BlinkIntervalMax = 40;
inline constexpr int BlinkIntervalDefault = 10;
// The image list: the 49 slots and the blank last item.
inline constexpr int BlinkListCapacity = 50;
// The arrow pad: a square of this side; shown while the cursor lies in
// PadShowFirst .. PadShowLast on both axes of the view.
inline constexpr int PadSide = 65;
inline constexpr int PadShowFirst = 5;
inline constexpr int PadShowLast = 67;

// One 24-bit (Rgb24) snapshot per position; empty when not made. The version of a
// position counts every change of its snapshot (made, freed, brightened), so that a view
// knows when the copy it shows is out of date.
extern std::array<Raster, BlinkPositionCount> BlinkSnapshot;
extern std::array<std::uint64_t, BlinkPositionCount> BlinkSnapshotVersion;

// The fields of the window, by position 0..7 (shown as "1" ... "8").
struct TBlinkState {
  // Index of the position's image in the list, -1 when none.
  std::array<int, BlinkPositionCount> BlinkListIndex;
  // Brightness steps applied to the position's snapshot.
  std::array<int, BlinkPositionCount> BlinkBrightness{};
  // Where the snapshot's top-left corner lies in the view.
  std::array<TBlinkPoint, BlinkPositionCount> BlinkOffset{};
  // For each item of the image list its slot (-1 for the blank item); ListNames the items'
  // texts, ListNames.size() items in use.
  std::array<int, BlinkListCapacity> BlinkListSlot;
  std::vector<std::string> ListNames;
  // The step the arrow pad repeats while it is held (each -1, 0 or 1).
  TBlinkPoint PadStep;
  // The screen position of the cursor at the last mouse-down on the view.
  TBlinkPoint BlinkDragStart;
  // The current position (the "Bild Nummer" choice).
  int Position = 0;

  TBlinkState() {
    BlinkListIndex.fill(-1);
    BlinkListSlot.fill(-1);
  }
};

// Frees every snapshot and clears BlinkShown (the window hides).
void ReleaseBlinkSnapshots();

// Rebuilds the list: positions whose slot lost its window empty; one item per slot 1..49
// with a window, named by its file name without folder, in ascending slot order; every
// position on a listed slot takes that item's index; a blank last item (slot -1).
void UpdateBlinkImageList(TBlinkState &s);
// The item the list shows selected: the current position's list index (-1 none).
int BlinkListSelection(const TBlinkState &s);

// The size of a slot's picture as its window shows it (image size at the window's zoom,
// at least 1 x 1). False for a slot without an image window.
bool BlinkPictureSize(int slot, int &width, int &height);
// The picture stretched nearest-neighbour to width x height into an Rgb24 raster, the way
// the image window paints it (an Indexed8 picture through its palette). False, out empty,
// for an empty picture, a 16-bit one or a size below 1; throws std::bad_alloc only.
bool StretchToSnapshot(const Raster &picture, int width, int height, Raster &out);
// UpdateBlinkBitmap: the position's old snapshot is freed and a new one made from the
// slot window's display picture at its zoom; brightness 0 and BlinkShown set. False, with
// the brightness as it was, for a bad position, a slot without a window or picture, or
// when memory runs out.
bool UpdateBlinkBitmap(TBlinkState &s, int position, int slot);
// Renews every position on slot (the slot's picture was rendered again), stopping at the
// first failure. True when every such position was renewed.
bool RefreshBlinkSlot(TBlinkState &s, int slot);

// The snapshot to show for a position: nullptr (and the position emptied) when its slot
// has no window any more or no snapshot can be made; nullptr for an empty position. Takes
// a new snapshot when the position's one is not current (BlinkShown clear), and finds the
// position's item in the list again.
const Raster *BlinkPositionPicture(TBlinkState &s, int position);

// An item of the list chosen for the current position: the blank item (or none) empties
// it; an image takes brightness 0 and a new snapshot. False when the position is empty
// afterwards.
bool SelectBlinkListItem(TBlinkState &s, int item);

// The position after the current one while blinking: from the last back to the first,
// else the next one holding a slot, else the first (shown even when empty).
int NextBlinkPosition(int position);

// Blink interval: p x 50 ms, and its text "0.50 sek" (p = 10; the unit passed in).
int BlinkIntervalMs(int p);
std::string BlinkIntervalText(int p, std::string_view unit = "sek");
// "+n" for n >= 0, else "n".
std::string BlinkBrightnessText(int n);

// Adds delta (-255 .. 255) to count bytes, each saturating at 0 and 255. Plain and SSE2
// twins; the same bytes on either.
void AddSaturatedBytesPlain(std::uint8_t *bytes, std::size_t count, int delta);
void AddSaturatedBytesSse(std::uint8_t *bytes, std::size_t count, int delta);
// Every byte of the pixels of a picture (padding left alone) on the vector path when
// allowed.
void AddSaturatedPicture(Raster &picture, int delta);
// One brightness arrow on the current position: its snapshot's bytes and its brightness
// one step up or down; nothing (false) for an empty position, a missing snapshot or a
// brightness at its limit.
bool BlinkBrightnessStep(TBlinkState &s, bool up);

// A mouse-up on the picture after a press at BlinkDragStart: the left button moves every
// offset by the cursor's way, another button only the current one.
void BlinkDragEnd(TBlinkState &s, TBlinkPoint cursor, bool leftButton);

// The arrow pad. PadArrowAt: which arrow a pad pixel belongs to, as its step ((0, -1) up,
// (-1, 0) left, (1, 0) right, (0, 1) down), (0, 0) for the background; the pad is drawn
// from the same rule. PadClick: PadStep := that step and the current offset moves by it;
// false on the background.
TBlinkPoint PadArrowAt(int x, int y);
bool PadClick(TBlinkState &s, int x, int y);
// One repeat of a held pad: the current offset moves by PadStep.
void PadRepeat(TBlinkState &s);
// The pad shows while the cursor (view coordinates) lies on its strip.
bool PadVisibleAt(int viewX, int viewY);

} // namespace quenlith
