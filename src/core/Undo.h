#pragma once
// Undo frames: before a mouse tool or an in-place command changes a rectangle of an image,
// the rectangle of every plane is saved into one of 100 frames; undo puts the newest one
// back. UndoOrder lists the frames in use, oldest first. Frames of a slot are dropped when
// its window closes or the whole image changes in place, because a saved rectangle no
// longer fits then. UI thread only. The undo button is enabled while UndoAvailable().
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace quenlith {

struct Tundoframe {
  std::array<std::vector<float>, 3> Pixels; // planes 1..3, row-major, (X1 - X0 + 1) x (Y1 - Y0 + 1)
  std::int32_t Slot = -1;                   // -1 when free
  std::int32_t PlaneCount = 0;
  std::int32_t X0 = 0, X1 = -1, Y0 = 0, Y1 = -1; // inclusive, clamped to the image
};

inline constexpr int UndoFrameCount = 100;
// Frames 1..100; entry 0 unused.
extern std::array<Tundoframe, UndoFrameCount + 1> UndoFrames;
// Numbers of the frames in use, oldest first, newest last.
extern std::vector<int> UndoOrder;

// Saves the rectangle (inclusive corners, clamped to the image) of every plane of slot;
// returns the frame number 1..100, or 0 when slot <= 0 or the slot is not used. When 100
// frames are in use the oldest is forgotten first (also when 0 is returned).
int SaveUndoFrame(int slot, int x0, int x1, int y0, int y1);
// The lowest frame number not in UndoOrder (1 when all are in use).
int FirstFreeUndoFrame();
// Puts the newest frame back whose slot is still used and whose rectangle is not empty;
// newer frames that cannot be restored are discarded on the way. A colour frame on an
// image that is now grey restores plane 1; pixels outside the current image are skipped.
// Marks the slot's rendering for rebuilding, redraws it and sets its EditFlag. Returns
// true when a frame was restored.
bool RestoreUndoFrame();
// Forgets every frame of the slot; the other frames keep their order.
void DropUndoFrames(int slot);
// Forgets every frame (the main window's end; tests).
void DropAllUndoFrames();
// True while any frame is in use: the undo button's enabled state.
bool UndoAvailable();
// Called after every save, restore and drop (the undo button follows UndoAvailable()).
void SetUndoChangedHandler(std::function<void()> handler);

} // namespace quenlith
