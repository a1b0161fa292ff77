/*
 * Keeps copies of image rectangles and writes them back on request, newest first. A save copies
 * the pixels into a numbered frame and appends that number to UndoOrder; a restore takes numbers
 * from the back until one frame can be written into its image. The frames and the order are
 * separate state: a number can leave the order while its frame still holds pixels, so dropping a
 * slot has to look at both.
 */
#include "core/Undo.h"

#include "core/DisplaySettings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <algorithm>
#include <utility>

namespace quenlith {

std::array<Tundoframe, UndoFrameCount + 1> UndoFrames;
std::vector<int> UndoOrder;

namespace {
std::function<void()> g_changed;

void NotifyUndoChanged() {
  if (g_changed)
    g_changed();
}

// Swapping with a temporary vector gives the memory back, which clear() would not do. UndoOrder is
// left alone, so callers take the number out themselves.
void ReleaseFrame(int n) {
  Tundoframe &f = UndoFrames[static_cast<size_t>(n)];
  for (auto &p : f.Pixels)
    std::vector<float>().swap(p);
  f.Slot = -1;
  f.PlaneCount = 0;
}

// Image planes are indexed 1..3 while frame pixels are indexed 0..2, hence the p + 1 in the
// callers. The size check keeps their row pointers inside the plane.
bool PlaneHolds(const FIT &img, int plane) {
  return img.Width > 0 && img.Height > 0 &&
         img.Planes[static_cast<size_t>(plane)].size() >=
             static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
}
} // namespace

// With 1 and 3 in use the result is 2. SaveUndoFrame shortens a full order first, so it finds a
// truly free number.
int FirstFreeUndoFrame() {
  for (int i = 1; i <= UndoFrameCount; ++i)
    if (std::find(UndoOrder.begin(), UndoOrder.end(), i) == UndoOrder.end())
      return i;
  return 1;
}

int SaveUndoFrame(int slot, int x0, int x1, int y0, int y1) {
  // The oldest frame's number becomes free; its arrays are kept until the number is
  // used again, when they are overwritten in place.
  if (UndoOrder.size() > UndoFrameCount - 1)
    UndoOrder.erase(UndoOrder.begin());
  if (slot <= 0 || !IsUsedSlot(slot))
    return 0;
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, img.Width - 1);
  y1 = std::min(y1, img.Height - 1);
  const int n = FirstFreeUndoFrame();
  Tundoframe &f = UndoFrames[static_cast<size_t>(n)];
  const int planes = std::clamp(img.PlaneCount, 0, 3);
  f.PlaneCount = planes;
  // A rectangle wholly outside the image still takes a frame, but without pixels; RestoreUndoFrame
  // later discards it and goes on to the next older one.
  const bool empty = x1 < x0 || y1 < y0;
  const std::size_t w = empty ? 0 : static_cast<std::size_t>(x1 - x0 + 1);
  const std::size_t h = empty ? 0 : static_cast<std::size_t>(y1 - y0 + 1);
  for (int p = 0; p < 3; ++p) {
    std::vector<float> &dst = f.Pixels[static_cast<size_t>(p)];
    // clear() keeps the capacity, so a reused frame can often be filled without a new allocation.
    dst.clear();
    if (p >= planes || empty || !PlaneHolds(img, p + 1))
      continue;
    dst.reserve(w * h);
    const float *src = img.Planes[static_cast<size_t>(p + 1)].data();
    for (int y = y0; y <= y1; ++y) {
      const float *row = src + static_cast<std::size_t>(y) * static_cast<std::size_t>(img.Width) + x0;
      dst.insert(dst.end(), row, row + w);
    }
  }
  // A grey save into a frame that last held colour frees the two planes it no longer needs.
  for (int p = planes; p < 3; ++p)
    std::vector<float>().swap(f.Pixels[static_cast<size_t>(p)]);
  f.Slot = slot;
  f.X0 = x0;
  f.X1 = x1;
  f.Y0 = y0;
  f.Y1 = y1;
  // The number is listed only after the copy, so an allocation that throws above never leaves a
  // half-filled frame in the order.
  UndoOrder.push_back(n);
  NotifyUndoChanged();
  return n;
}

bool RestoreUndoFrame() {
  bool restored = false;
  while (!UndoOrder.empty() && !restored) {
    const int n = UndoOrder.back();
    Tundoframe &f = UndoFrames[static_cast<size_t>(n)];
    const int s = f.Slot;
    if (!f.Pixels[0].empty() && s > 0 && IsUsedSlot(s)) {
      FIT &img = SlotImage[static_cast<size_t>(s)];
      const int planes = img.PlaneCount <= 1 || !img.IsColor ? 1 : std::min(f.PlaneCount, 3);
      // The row stride is the saved width, not the clipped one. For saved columns 10..19 and an
      // image now 15 wide, 5 values are copied from each row of 10.
      const std::int64_t fw = static_cast<std::int64_t>(f.X1) - f.X0 + 1;
      // Only the part of the saved rectangle that still lies inside the image.
      const int xa = std::max(f.X0, 0);
      const int xb = std::min(f.X1, img.Width - 1);
      const int ya = std::max(f.Y0, 0);
      const int yb = std::min(f.Y1, img.Height - 1);
      for (int p = 0; p < planes; ++p) {
        const std::vector<float> &src = f.Pixels[static_cast<size_t>(p)];
        if (src.empty() || !PlaneHolds(img, p + 1) || xb < xa)
          continue;
        float *dst = img.Planes[static_cast<size_t>(p + 1)].data();
        for (int y = ya; y <= yb; ++y) {
          const float *from = src.data() + (static_cast<std::int64_t>(y) - f.Y0) * fw + (xa - f.X0);
          std::copy(from, from + (xb - xa + 1),
                    dst + static_cast<std::size_t>(y) * static_cast<std::size_t>(img.Width) + xa);
        }
      }
      DisplaySettings[static_cast<size_t>(s)].Dirty = true;
      RedrawImage(s);
      img.EditFlag = true;
      restored = true;
    }
    // Runs for restored and discarded frames alike, so each pass shortens the order and the loop
    // ends.
    ReleaseFrame(n);
    UndoOrder.pop_back();
  }
  NotifyUndoChanged();
  return restored;
}

void DropUndoFrames(int slot) {
  // Frames already forgotten by the 100-frame limit may still hold this slot's pixels.
  for (int n = 1; n <= UndoFrameCount; ++n)
    if (UndoFrames[static_cast<size_t>(n)].Slot == slot &&
        std::find(UndoOrder.begin(), UndoOrder.end(), n) == UndoOrder.end())
      ReleaseFrame(n);
  std::erase_if(UndoOrder, [slot](int n) {
    if (UndoFrames[static_cast<size_t>(n)].Slot != slot)
      return false;
    // Releasing inside the predicate works because erase_if tests each element exactly once.
    ReleaseFrame(n);
    return true;
  });
  NotifyUndoChanged();
}

void DropAllUndoFrames() {
  // Goes over all frames rather than UndoOrder, to free those that are no longer listed too.
  for (int n = 1; n <= UndoFrameCount; ++n)
    ReleaseFrame(n);
  UndoOrder.clear();
  NotifyUndoChanged();
}

void SetUndoChangedHandler(std::function<void()> handler) {
  // An empty function turns the notification off, since NotifyUndoChanged tests it before the
  // call.
  g_changed = std::move(handler);
}

bool UndoAvailable() {
  return !UndoOrder.empty();
}

} // namespace quenlith
