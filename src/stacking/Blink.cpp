/*
 * Keeps up to eight pictures ready for blinking, as stretched 24-bit copies of what the image
 * windows display. A list choice stores a slot for the current position and UpdateBlinkBitmap
 * makes its copy; BlinkPositionPicture hands the copy out for painting and makes it first when it
 * is not current. Slots, shown flags, snapshots and versions are globals, while list, offsets and
 * brightness live in TBlinkState. A slot can lose its window between calls, so the methods check
 * it again before using its picture. Brightness steps change the copy's own bytes, which a new
 * snapshot replaces.
 */
#include "stacking/Blink.h"

#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/Slots.h"
#include "display/Render.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace quenlith {

std::array<Raster, BlinkPositionCount> BlinkSnapshot;
std::array<std::uint64_t, BlinkPositionCount> BlinkSnapshotVersion{};

namespace {

// Must be asked before At, whose cast turns a negative number into a huge index.
bool ValidPosition(int p) {
  return p >= 0 && p < BlinkPositionCount;
}

std::size_t At(int p) {
  return static_cast<std::size_t>(p);
}

// The range test comes first and guards the array lookup, so an empty position's -1 is simply
// answered false.
bool HasWindow(int slot) {
  return slot >= 1 && slot <= SlotLimit && SlotHasWindow[At(slot)] && IsUsedSlot(slot);
}

// Keeps the three in step: no pixels, not shown, new version. The version rises even when nothing
// was held, which at worst costs a view one needless refresh.
void ReleaseSnapshot(int p) {
  BlinkSnapshot[At(p)].Release();
  BlinkShown[At(p)] = false;
  ++BlinkSnapshotVersion[At(p)];
}

void EmptyPosition(int p) {
  BlinkSlots[At(p)] = -1;
  ReleaseSnapshot(p);
}

// The widest side the image window's picture takes (QWidget's limit).
constexpr std::int64_t MaxPictureSide = 16777215;

} // namespace

void ReleaseBlinkSnapshots() {
  for (int p = 0; p < BlinkPositionCount; ++p)
    ReleaseSnapshot(p);
}

// Positions are cleaned first, so that the second pass can match them against live slots only. Two
// positions on the same slot get the same item index.
void UpdateBlinkImageList(TBlinkState &s) {
  for (int p = 0; p < BlinkPositionCount; ++p) {
    s.BlinkListIndex[At(p)] = -1;
    if (!HasWindow(BlinkSlots[At(p)]))
      EmptyPosition(p);
  }
  s.ListNames.clear();
  s.BlinkListSlot.fill(-1);
  for (int slot = 1; slot <= SlotLimit; ++slot) {
    if (!HasWindow(slot))
      continue;
    const std::string &name = SlotFileName[At(slot)];
    const std::size_t slash = name.find_last_of('/');
    const int item = static_cast<int>(s.ListNames.size());
    s.ListNames.push_back(slash == std::string::npos ? name : name.substr(slash + 1));
    s.BlinkListSlot[At(item)] = slot;
    for (int p = 0; p < BlinkPositionCount; ++p)
      if (BlinkSlots[At(p)] == slot)
        s.BlinkListIndex[At(p)] = item;
  }
  // The blank item goes last. With 49 slots in use it takes index 49, the final place of
  // BlinkListSlot.
  s.BlinkListSlot[s.ListNames.size()] = -1;
  s.ListNames.emplace_back(" ");
}

int BlinkListSelection(const TBlinkState &s) {
  return ValidPosition(s.Position) ? s.BlinkListIndex[At(s.Position)] : -1;
}

bool BlinkPictureSize(int slot, int &width, int &height) {
  if (!HasWindow(slot))
    return false;
  const FIT &img = SlotImage[At(slot)];
  const std::int64_t zoom = DisplaySettings[At(slot)].Zoom;
  // As the image window sizes its picture.
  width = static_cast<int>(std::clamp<std::int64_t>(std::int64_t{img.Width} * zoom / 100, 1, MaxPictureSide));
  height = static_cast<int>(std::clamp<std::int64_t>(std::int64_t{img.Height} * zoom / 100, 1, MaxPictureSide));
  return true;
}

// Goes row by row, with the source columns worked out once for all rows. Callers must be ready for
// std::bad_alloc, which can also come from the column table after out was allocated.
bool StretchToSnapshot(const Raster &picture, int width, int height, Raster &out) {
  out.Release();
  const RasterFormat f = picture.Format;
  if (picture.Empty() || width < 1 || height < 1 ||
      (f != RasterFormat::Indexed8 && f != RasterFormat::Rgb24 && f != RasterFormat::Rgbx32))
    return false;
  if (!out.Allocate(width, height, RasterFormat::Rgb24, RasterInit::Uninitialised))
    return false;
  const std::int64_t rw = picture.Width, rh = picture.Height;
  const std::size_t bpp = static_cast<std::size_t>(BytesPerPixel(f));
  // Source column of each snapshot column, by the image window's nearest-neighbour rule.
  std::vector<std::uint32_t> columns(static_cast<std::size_t>(width));
  // Holds byte offsets, not pixel numbers. Shrinking 100 columns to 50 in a 3-byte format, column
  // 4 reads source column 8, so the entry is 24.
  for (std::int64_t x = 0; x < width; ++x)
    columns[static_cast<std::size_t>(x)] =
        static_cast<std::uint32_t>(std::min(x * rw / width, rw - 1) * static_cast<std::int64_t>(bpp));
  // Needs only equal widths: rows are still chosen by sy, so a picture stretched in height alone
  // is also copied row by row.
  const bool identity = rw == width && f == RasterFormat::Rgb24;
  std::int64_t lastSource = -1;
  for (std::int64_t y = 0; y < height; ++y) {
    const std::int64_t sy = std::min(y * rh / height, rh - 1);
    std::uint8_t *dst = out.Row(static_cast<int>(y));
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    // At double height, rows 0 and 1 both have source row 0, and the second is copied from the
    // finished first. lastSource starts at -1, so row 0 never takes this branch.
    if (sy == lastSource) { // zoomed in: the row above says it all
      std::copy_n(out.Row(static_cast<int>(y - 1)), rowBytes, dst);
      continue;
    }
    lastSource = sy;
    const std::uint8_t *src = picture.Row(static_cast<int>(sy));
    if (identity) {
      std::copy_n(src, rowBytes, dst);
    } else if (f == RasterFormat::Indexed8) {
      for (int x = 0; x < width; ++x, dst += 3) {
        // The pixel byte is an index into the palette, whose entry is split into red, green and
        // blue.
        const std::uint32_t e = picture.Palette[src[columns[static_cast<std::size_t>(x)]]];
        dst[0] = static_cast<std::uint8_t>(EntryRed(e));
        dst[1] = static_cast<std::uint8_t>(EntryGreen(e));
        dst[2] = static_cast<std::uint8_t>(EntryBlue(e));
      }
    } else {
      for (int x = 0; x < width; ++x, dst += 3) {
        // The fourth byte of an Rgbx32 pixel is skipped, since the snapshot holds three.
        const std::uint8_t *p = src + columns[static_cast<std::size_t>(x)];
        dst[0] = p[0];
        dst[1] = p[1];
        dst[2] = p[2];
      }
    }
  }
  return true;
}

bool UpdateBlinkBitmap(TBlinkState &s, int position, int slot) {
  if (!ValidPosition(position))
    return false;
  Raster &snapshot = BlinkSnapshot[At(position)];
  // Released before any check can fail, so a failed renewal leaves no outdated picture behind.
  ReleaseSnapshot(position);
  int width = 0, height = 0;
  if (!BlinkPictureSize(slot, width, height))
    return false;
  try {
    // Rendering is asked for only when the slot has no display picture yet.
    if (SlotPicture(slot).Empty() && !UpdateImageView(slot))
      return false;
    if (!StretchToSnapshot(SlotPicture(slot), width, height, snapshot))
      return false;
  } catch (const std::bad_alloc &) {
    snapshot.Release();
    return false;
  }
  s.BlinkBrightness[At(position)] = 0;
  BlinkShown[At(position)] = true;
  // The second increase in a successful call: the release counted as one change, the new pixels as
  // another. Views should compare versions for inequality, not for a step of one.
  ++BlinkSnapshotVersion[At(position)];
  return true;
}

// A slot below 1 is a success with nothing to do; otherwise it would match the empty positions.
bool RefreshBlinkSlot(TBlinkState &s, int slot) {
  if (slot < 1)
    return true;
  for (int p = 0; p < BlinkPositionCount; ++p)
    if (BlinkSlots[At(p)] == slot && !UpdateBlinkBitmap(s, p, slot))
      return false;
  return true;
}

const Raster *BlinkPositionPicture(TBlinkState &s, int position) {
  if (!ValidPosition(position))
    return nullptr;
  const int slot = BlinkSlots[At(position)];
  if (slot < 1)
    return nullptr;
  if (!HasWindow(slot)) {
    EmptyPosition(position);
    return nullptr;
  }
  // Snapshots are made on demand, so clearing BlinkShown is enough to force a new one at the next
  // display.
  if (!BlinkShown[At(position)] || BlinkSnapshot[At(position)].Empty()) {
    if (!UpdateBlinkBitmap(s, position, slot)) {
      EmptyPosition(position);
      return nullptr;
    }
    s.BlinkListIndex[At(position)] = -1;
    // Writing item + 1 < size leaves out the blank last item and also holds for an empty list,
    // where size() - 1 would wrap round.
    for (std::size_t item = 0; item + 1 < s.ListNames.size() && item < s.BlinkListSlot.size(); ++item)
      if (s.BlinkListSlot[item] == slot)
        s.BlinkListIndex[At(position)] = static_cast<int>(item);
  }
  return &BlinkSnapshot[At(position)];
}

bool SelectBlinkListItem(TBlinkState &s, int item) {
  const int p = s.Position;
  if (!ValidPosition(p))
    return false;
  const int count = static_cast<int>(s.ListNames.size());
  // The blank item carries slot -1 and an item out of range gets the same, so both end in the
  // emptying branch below.
  const int slot = item >= 0 && item < count ? s.BlinkListSlot[At(item)] : -1;
  s.BlinkListIndex[At(p)] = slot >= 1 ? item : -1;
  if (slot < 1 || !HasWindow(slot)) {
    EmptyPosition(p);
    return false;
  }
  BlinkSlots[At(p)] = slot;
  s.BlinkBrightness[At(p)] = 0;
  return UpdateBlinkBitmap(s, p, slot);
}

// From position 2 with only 5 filled behind it, the answer is 5. A position out of range restarts
// at 0.
int NextBlinkPosition(int position) {
  if (position < 0 || position >= BlinkPositionCount - 1)
    return 0;
  for (int p = position + 1; p < BlinkPositionCount; ++p)
    if (BlinkSlots[At(p)] >= 1)
      return p;
  return 0;
}

int BlinkIntervalMs(int p) {
  return p * 50;
}

// Works in whole numbers: one step is 0.05, so 20 make a unit. For p = 27: 27 / 20 = 1, the rest 7
// / 2 = 3, and an odd p ends in 5, giving "1.35".
std::string BlinkIntervalText(int p, std::string_view unit) {
  std::string text = std::to_string(p / 20);
  text += '.';
  text += static_cast<char>('0' + std::abs(p % 20) / 2);
  text += (p % 2 != 0) ? '5' : '0';
  text += ' ';
  text += unit;
  return text;
}

std::string BlinkBrightnessText(int n) {
  std::string text = std::to_string(n);
  if (n >= 0)
    text.insert(text.begin(), '+');
  return text;
}

void AddSaturatedBytesPlain(std::uint8_t *bytes, std::size_t count, int delta) {
  delta = std::clamp(delta, -255, 255);
  // The sum is an int, so it can leave the byte range before being clamped: 250 + 10 becomes 255,
  // not 4.
  for (std::size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<std::uint8_t>(std::clamp(bytes[i] + delta, 0, 255));
}

void AddSaturatedPicture(Raster &picture, int delta) {
  if (picture.Empty() || delta == 0)
    return;
  const std::size_t rowBytes =
      static_cast<std::size_t>(picture.Width) * static_cast<std::size_t>(BytesPerPixel(picture.Format));
  const bool vector = UseSSE2 && !PlainPathsForced();
  // Rows without padding are one run.
  const bool oneRun = picture.Stride == rowBytes;
  // With padding, each row is a run of its own and the bytes between rows stay as they are.
  const int runs = oneRun ? 1 : picture.Height;
  const std::size_t runBytes = oneRun ? picture.ByteCount() : rowBytes;
  for (int y = 0; y < runs; ++y) {
    std::uint8_t *row = picture.Row(y);
    if (vector)
      AddSaturatedBytesSse(row, runBytes, delta);
    else
      AddSaturatedBytesPlain(row, runBytes, delta);
  }
}

// Changes the pixels, the version and the count together, so all three must stay in one place.
// Clipping loses detail: a byte of 255 stepped up and down again ends at 254, although the count
// is back at its old value.
bool BlinkBrightnessStep(TBlinkState &s, bool up) {
  const int p = s.Position;
  if (!ValidPosition(p) || BlinkSlots[At(p)] < 1 || BlinkSnapshot[At(p)].Empty())
    return false;
  int &n = s.BlinkBrightness[At(p)];
  if ((up && n >= BlinkBrightnessLimit) || (!up && n <= -BlinkBrightnessLimit))
    return false;
  AddSaturatedPicture(BlinkSnapshot[At(p)], up ? 1 : -1);
  ++BlinkSnapshotVersion[At(p)];
  n += up ? 1 : -1;
  return true;
}

// Press at (100, 100) and release at (130, 90) add (30, -10). Both points must be in the same
// coordinates; BlinkDragStart is left unchanged.
void BlinkDragEnd(TBlinkState &s, TBlinkPoint cursor, bool leftButton) {
  const int dx = cursor.x - s.BlinkDragStart.x, dy = cursor.y - s.BlinkDragStart.y;
  for (int p = 0; p < BlinkPositionCount; ++p) {
    if (!leftButton && p != s.Position)
      continue;
    s.BlinkOffset[At(p)].x += dx;
    s.BlinkOffset[At(p)].y += dy;
  }
}

TBlinkPoint PadArrowAt(int x, int y) {
  if (x < 0 || y < 0 || x >= PadSide || y >= PadSide)
    return {};
  constexpr int Centre = PadSide / 2;
  // Each arrow along its axis: a shaft from 7 to 16 pixels out (half-width 4), then a head
  // narrowing from half-width 13 to its tip 29 pixels out. Every arrow lies inside its
  // quarter of the pad's diagonals, so the click rule and the drawing agree.
  const auto arrow = [](int out, int across) {
    const int a = std::abs(across);
    return (out >= 7 && out < 16 && a <= 4) || (out >= 16 && out <= 29 && a <= 29 - out);
  };
  if (arrow(Centre - y, x - Centre))
    return {0, -1};
  if (arrow(y - Centre, x - Centre))
    return {0, 1};
  if (arrow(Centre - x, y - Centre))
    return {-1, 0};
  if (arrow(x - Centre, y - Centre))
    return {1, 0};
  return {};
}

// The two diagonals pick the direction. PadArrowAt has already ruled out the background; on the
// right and down arrows x + y is at least 67, on the up and left ones at most 61, so the limit
// separates them. PadStep is cleared first, so a miss leaves nothing for PadRepeat to repeat.
bool PadClick(TBlinkState &s, int x, int y) {
  s.PadStep = {};
  if (PadArrowAt(x, y) == TBlinkPoint{})
    return false;
  if (x > y)
    s.PadStep = x + y >= 67 ? TBlinkPoint{1, 0} : TBlinkPoint{0, -1};
  else
    s.PadStep = x + y >= 67 ? TBlinkPoint{0, 1} : TBlinkPoint{-1, 0};
  PadRepeat(s);
  return true;
}

void PadRepeat(TBlinkState &s) {
  if (!ValidPosition(s.Position))
    return;
  s.BlinkOffset[At(s.Position)].x += s.PadStep.x;
  s.BlinkOffset[At(s.Position)].y += s.PadStep.y;
}

bool PadVisibleAt(int viewX, int viewY) {
  return viewX >= PadShowFirst && viewX <= PadShowLast && viewY >= PadShowFirst && viewY <= PadShowLast;
}

} // namespace quenlith
