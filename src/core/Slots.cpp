/*
 * Manages the life of images in the global slot tables and gives commands shared helpers for
 * regions, planes and pixel summaries. CopySlotParts is the one path behind both whole-slot
 * copies; it names the result, carries over header and display record, and marks the slot used. An
 * image leaves through FreeSlot, which asks the window to close first and calls ReleaseSlot itself
 * only if the slot still holds data afterwards. Region helpers write the four Region globals, so a
 * command must set them before it reads them. Everything here is plain global state without locks,
 * so a slot must not be released while other code still works on its planes.
 */
#include "core/Slots.h"

#include "core/BatchGlobals.h"
#include "core/ColourModels.h"
#include "core/Cpu.h"
#include "core/DerivedNames.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/PlaneScan.h"
#include "core/RowOps.h"
#include "core/ShellHooks.h"
#include "core/SlotCopy.h"
#include "core/Statistics.h"
#include "core/Undo.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace quenlith {

// These tables run in parallel: one slot number indexes them all. SlotUsed and SlotHasWindow are
// independent, since a hidden working slot holds data without having a window.
std::array<FIT, SlotTableSize> SlotImage{};
std::array<bool, SlotTableSize> SlotUsed{};
std::array<bool, SlotTableSize> SlotHasWindow{};
std::array<std::string, SlotTableSize> SlotFileName{};
std::array<TSlotMarks, SlotTableSize> SlotMarks{};

int SourceSlot = 0;
int ResultSlot = 0;
int FilterHelperSlot = -1;
int NLMInputSlot = -1;
int NLMHighPassSlot = -1;
// Says something only about FilterHelperSlot, so the two are cleared together when that slot is
// freed.
bool HelperSlotValid = false;
int CopySourceSlot = 0;

// Corners of the current region, both ends included: a single pixel has X0 equal to X1, and a
// width is X1 - X0 + 1.
int RegionX0 = 0, RegionX1 = 0, RegionY0 = 0, RegionY1 = 0;

namespace {
// No range check here or in PlaneOf: callers test IsSlotNumber and the plane number first.
FIT &Img(int slot) {
  return SlotImage[static_cast<size_t>(slot)];
}

// True only for an allocated plane 1 to 3, so callers may index the plane afterwards, though its
// length may still differ from Width times Height.
bool HasPlane(int slot, int plane) {
  return IsSlotNumber(slot) && plane >= 1 && plane <= 3 && !Img(slot).Planes[static_cast<size_t>(plane)].empty();
}

Plane &PlaneOf(int slot, int plane) {
  return Img(slot).Planes[static_cast<size_t>(plane)];
}

// The generic filter dialog keeps auxiliary slot numbers; a freed slot must not stay named there.
void ForgetAuxiliarySlot(int slot) {
  if (FilterHelperSlot == slot) {
    FilterHelperSlot = -1;
    HelperSlotValid = false;
  }
  if (NLMInputSlot == slot)
    NLMInputSlot = -1;
  if (NLMHighPassSlot == slot)
    NLMHighPassSlot = -1;
}

void ForgetCopySource(int slot) {
  if (CopySourceSlot == slot)
    CopySourceSlot = 0;
}

// Swapping with an empty temporary hands the old buffer to that temporary, which frees it at once;
// clear() would keep the capacity allocated. Width, Height and the other fields of the record stay
// as they were.
void ReleasePlanes(int slot) {
  for (auto &p : Img(slot).Planes)
    Plane().swap(p);
  // The decoder's colour matrix belongs to the released image, not to the next one.
  Img(slot).CameraXyz = {};
}
} // namespace

// Bad slot or plane numbers give 0 just as an empty plane does, so a caller can compare the result
// with the length it needs and skip separate checks, as CombineRegion does.
std::size_t PlaneLength(int slot, int plane) {
  if (!IsSlotNumber(slot) || plane < 1 || plane > 3)
    return 0;
  return PlaneOf(slot, plane).size();
}

// Returns the lowest free number without reserving it: a second call gives the same slot until the
// first one has been filled and marked used. Entries 0 and 50 are never handed out; -1 means all
// 49 are taken.
int FindFreeSlot() {
  for (int s = 1; s <= SlotLimit; ++s)
    if (!SlotUsed[static_cast<size_t>(s)])
      return s;
  return -1;
}

// Counts slots with data, including hidden ones that have no window.
int CountImages() {
  int n = 0;
  for (int s = 1; s <= SlotLimit; ++s)
    n += SlotUsed[static_cast<size_t>(s)] ? 1 : 0;
  return n;
}

// The number reported by the shell is accepted only if that slot is flagged as having a window.
// FreeSlot clears the flag before it asks the window to close, so a slot being closed no longer
// counts as active.
int ActiveSlot() {
  const int tag = Hooks().activeWindowSlot ? Hooks().activeWindowSlot() : -1;
  if (tag >= 1 && tag <= SlotLimit && SlotHasWindow[static_cast<size_t>(tag)])
    return tag;
  return -1;
}

// Besides the values, the target takes the source's size and the plane's extremes, which saves a
// new scan. PlaneCount, IsColor and ColorModel are not set, so a caller building an image plane by
// plane has to set them itself.
void CopyPlane(int srcSlot, int srcPlane, int dstSlot, int dstPlane) {
  if (!IsSlotNumber(srcSlot) || !IsSlotNumber(dstSlot) || srcPlane < 1 || srcPlane > 3 || dstPlane < 1 || dstPlane > 3)
    return;
  if (srcSlot == dstSlot && srcPlane == dstPlane)
    return;
  CopyPlaneValues(PlaneOf(srcSlot, srcPlane), PlaneOf(dstSlot, dstPlane));
  FIT &src = Img(srcSlot);
  FIT &dst = Img(dstSlot);
  SlotUsed[static_cast<size_t>(dstSlot)] = true;
  dst.Width = src.Width;
  dst.Height = src.Height;
  dst.EditFlag = false;
  dst.PlaneMin[static_cast<size_t>(dstPlane)] = src.PlaneMin[static_cast<size_t>(srcPlane)];
  dst.PlaneMax[static_cast<size_t>(dstPlane)] = src.PlaneMax[static_cast<size_t>(srcPlane)];
}

namespace {

// CopySlot and CopySlotUnfilled: the same copy, with or without the pixel values.
bool CopySlotParts(int srcSlot, int dstSlot, bool values) {
  if (dstSlot < 1 || !IsSlotNumber(dstSlot) || !IsSlotNumber(srcSlot) || srcSlot == dstSlot)
    return false;
  const FIT &src = Img(srcSlot);
  FIT &dst = Img(dstSlot);
  dst.PrePadWidth = src.PrePadWidth;
  dst.PrePadHeight = src.PrePadHeight;
  dst.MaxValue = src.MaxValue;
  dst.MinValue = src.MinValue;
  dst.MasterDarkRms = src.MasterDarkRms;
  dst.SourceJpegQuality = src.SourceJpegQuality;
  dst.SourceFileSize = src.SourceFileSize;
  dst.IsColor = src.IsColor;
  dst.ColorModel = src.ColorModel;
  dst.PlaneCount = src.PlaneCount;
  dst.IsRawMosaic = src.IsRawMosaic;
  dst.CfaPattern = src.CfaPattern;
  dst.RawBias = src.RawBias;
  dst.WhiteBalance = src.WhiteBalance;
  dst.CameraMatrix = src.CameraMatrix;
  dst.CameraXyz = src.CameraXyz;
  // Set on the target only. MakeDerivedFileName looks at the source's flag to decide how to
  // continue the name, so this line does not influence the name.
  dst.Derived = true;
  MakeDerivedFileName(srcSlot, dstSlot);
  CopyHeader(srcSlot, dstSlot);
  SlotHistoryBreak[static_cast<size_t>(dstSlot)] = SlotHistoryBreak[static_cast<size_t>(srcSlot)];
  for (int p = 1; p <= std::min(src.PlaneCount, 3); ++p) {
    if (values) {
      CopyPlane(srcSlot, p, dstSlot, p);
      continue;
    }
    // The new block has the source's length but no values yet, while the extremes below are still
    // the source's. A caller that writes different values must refresh them, for instance with
    // UpdateMinMax.
    MakePlane(PlaneOf(dstSlot, p), PlaneOf(srcSlot, p).size());
    dst.EditFlag = false;
    dst.PlaneMin[static_cast<size_t>(p)] = src.PlaneMin[static_cast<size_t>(p)];
    dst.PlaneMax[static_cast<size_t>(p)] = src.PlaneMax[static_cast<size_t>(p)];
  }
  // A source without planes still names the size of the copy.
  dst.Width = src.Width;
  dst.Height = src.Height;
  SlotUsed[static_cast<size_t>(dstSlot)] = true;
  CopyDisplaySettings(srcSlot, dstSlot);
  return true;
}

} // namespace

bool CopySlot(int srcSlot, int dstSlot) {
  return CopySlotParts(srcSlot, dstSlot, true);
}

bool CopySlotUnfilled(int srcSlot, int dstSlot) {
  return CopySlotParts(srcSlot, dstSlot, false);
}

// Leaves SourceSlot and ResultSlot alone when there is no active image or no free slot; otherwise
// they name the original and its copy for the command that follows.
bool DuplicateActiveImage() {
  const int a = ActiveSlot();
  if (a <= 0)
    return false;
  const int b = FindFreeSlot();
  if (b <= 0)
    return false;
  ResultSlot = b;
  const bool ok = CopySlot(a, b);
  SourceSlot = a;
  return ok;
}

bool DuplicateActiveImageAsRgb() {
  const int a = ActiveSlot();
  if (a <= 0)
    return false;
  // Converting before the copy is made leaves original and duplicate in the same colour model.
  if (IsYuvImage(a))
    YuvToRgb(a);
  return DuplicateActiveImage();
}

// Drops the references to the slot first, then its undo frames and planes, and calls the hook
// last, when the slot already counts as free. The file name, header and display record are not
// cleared here.
void ReleaseSlot(int slot) {
  if (!IsSlotNumber(slot))
    return;
  ForgetAuxiliarySlot(slot);
  ForgetCopySource(slot);
  DropUndoFrames(slot);
  ReleasePlanes(slot);
  // A batch run frees its work image after every file and loads the next one of the same
  // size: the memory stays for it, and the run's end gives it back.
  if (!BatchRunning)
    ReturnFreedPlaneMemory();
  SlotUsed[static_cast<size_t>(slot)] = false;
  SlotMarks[static_cast<size_t>(slot)] = TSlotMarks{};
  if (Hooks().onSlotFreed)
    Hooks().onSlotFreed(slot);
}

std::string FormatRectText(const TImageRect &rect) {
  return "[X1: " + std::to_string(rect.Left) + ", X2: " + std::to_string(rect.Right) +
         ", Y1: " + std::to_string(rect.Top) + ", Y2: " + std::to_string(rect.Bottom) + "]";
}

// Slot 0 has no window and goes straight to the release at the end. For the others the window
// decides: a refusal or an exception leaves the planes in place and puts the window flag back.
void FreeSlot(int slot) {
  if (slot < 0 || !IsSlotNumber(slot))
    return;
  if (slot > 0 && SlotHasWindow[static_cast<size_t>(slot)]) {
    ForgetAuxiliarySlot(slot);
    // Cleared before the hook runs so that the check at the end can tell a closed window from one
    // that stayed open.
    SlotHasWindow[static_cast<size_t>(slot)] = false;
    bool closed = true;
    try {
      // The window's close handler releases the slot (ReleaseSlot); it may refuse while
      // an operation that uses the slot runs, and then the planes must stay.
      if (Hooks().closeSlotWindow)
        closed = Hooks().closeSlotWindow(slot);
    } catch (...) {
      closed = false;
    }
    if (!closed) {
      SlotHasWindow[static_cast<size_t>(slot)] = true;
      return;
    }
  }
  // If the close handler has already released the slot, SlotUsed is false and the function stops
  // here; a second release would call onSlotFreed twice. Without an installed hook the slot is
  // still used and gets released below.
  if (SlotHasWindow[static_cast<size_t>(slot)] || !SlotUsed[static_cast<size_t>(slot)])
    return;
  ReleaseSlot(slot);
}

// Splits a name into base, running number and extension so that NextDerivedName can count on.
// "m31_4.fits" gives base "m31_", number 4 and ".fits"; "m31.fits" has no underscore near its end
// and gives base "m31_" with AddedUnderscore set.
TDerivedFileName DerivedFileNameParts(std::string_view name, bool derived) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  // A dot before the last slash belongs to a directory: "/data.v2/m31" has no extension.
  const bool hasExt = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
  TDerivedFileName parts;
  parts.Ext = hasExt ? std::string(name.substr(dot)) : std::string();
  parts.Base = std::string(hasExt ? name.substr(0, dot) : name);
  std::string &base = parts.Base;
  bool found = derived;
  if (!derived) {
    const size_t len = base.size();
    // Only the last three characters are searched, enough for an underscore with up to two digits.
    // The underscore must end the base or be followed by a digit, so "m31_ab" is not taken as
    // numbered and becomes "m31_ab_". A slash ends the search, which keeps underscores in
    // directory names out of it.
    for (size_t k = 1; k <= 3 && k <= len; ++k) {
      const char c = base[len - k];
      if (c == '/')
        break;
      if (c == '_') {
        found = k == 1 || isDigit(base[len - k + 1]);
        break;
      }
    }
  }
  if (found) {
    // Only the last digit becomes the number; a tens digit stays in the base, where
    // NextDerivedName can raise it.
    if (!base.empty() && isDigit(base.back())) {
      parts.Number = base.back() - '0';
      base.pop_back();
    }
  } else {
    base += '_';
    parts.AddedUnderscore = true;
  }
  return parts;
}

// Changes parts, so repeated calls keep counting. "m31_19.fits" arrives as base "m31_1" and number
// 9: the number becomes 10, the tens digit goes up to 2 and the number back to 0, giving
// "m31_20.fits". From "m31_9.fits" there is no tens digit to raise, and 10 is appended as it is.
std::string NextDerivedName(TDerivedFileName &parts) {
  std::string &base = parts.Base;
  ++parts.Number;
  if (parts.Number > 9 && !base.empty() && base.back() >= '0' && base.back() < '9') {
    base.back() = static_cast<char>(base.back() + 1);
    parts.Number = 0;
  }
  return base + std::to_string(parts.Number) + parts.Ext;
}

std::string NextDerivedFileName(std::string_view name) {
  TDerivedFileName parts = DerivedFileNameParts(name, false);
  return NextDerivedName(parts);
}

void MakeDerivedFileName(int srcSlot, int dstSlot) {
  if (!IsSlotNumber(srcSlot) || !IsSlotNumber(dstSlot))
    return;
  TDerivedFileName parts = DerivedFileNameParts(SlotFileName[static_cast<size_t>(srcSlot)], Img(srcSlot).Derived);
  if (parts.AddedUnderscore)
    Img(dstSlot).Derived = true;
  // Only names of slots with a window count as taken, and the target's own old name does not,
  // since it is about to be replaced.
  const auto clashes = [&](const std::string &candidate) {
    for (int s = 1; s <= SlotLimit; ++s)
      if (s != dstSlot && SlotHasWindow[static_cast<size_t>(s)] && SlotFileName[static_cast<size_t>(s)] == candidate)
        return true;
    return false;
  };
  std::string candidate;
  // Runs at least once, so the copy's number is always advanced. The limit on Number ends the
  // search even if the last candidate still clashes.
  do
    candidate = NextDerivedName(parts);
  while (clashes(candidate) && parts.Number <= SlotLimit);
  SlotFileName[static_cast<size_t>(dstSlot)] = candidate;
}

// Sizes the need by plane 1 alone, with a larger factor for colour. A grey image of 6000 x 4000
// pixels needs 24,000,000 x 20 = 480,000,000, a colour one 672,000,000. An empty plane 1 makes the
// need 0.
bool EnoughMemoryForSlot(int slot) {
  if (!IsSlotNumber(slot))
    return false;
  const std::uint64_t perPixel = Img(slot).IsColor ? 28u : 20u;
  const std::uint64_t need = static_cast<std::uint64_t>(PlaneLength(slot, 1)) * perPixel;
  return AvailableMemory() > need;
}

// In the RGB model green, plane 2, stands in for brightness; in YUV plane 1 is the luminance, and
// a grey image has its values there too.
int BrightnessPlane(int slot) {
  if (!IsSlotNumber(slot))
    return 1;
  const FIT &img = Img(slot);
  return img.IsColor && img.ColorModel == 0 ? 2 : 1;
}

// ---- Processing region ----

void RegionWholeImage(int slot) {
  if (slot <= 0 || !IsSlotNumber(slot)) {
    RegionX0 = RegionX1 = RegionY0 = RegionY1 = 0;
    return;
  }
  RegionX0 = 0;
  RegionY0 = 0;
  // The last column is Width - 1 because the region's right and bottom edges are included.
  RegionX1 = Img(slot).Width - 1;
  RegionY1 = Img(slot).Height - 1;
}

void SetRegionFromRect(const TImageRect &rect) {
  RegionX0 = rect.Left;
  RegionY0 = rect.Top;
  RegionX1 = rect.Right;
  RegionY1 = rect.Bottom;
}

TImageRect RegionToRect() {
  return TImageRect{RegionX0, RegionY0, RegionX1, RegionY1};
}

// The start corner is brought inside first, then the end corner is raised to at least the start
// and finally cut at the image edge. At width 100, X0 = 120 and X1 = 150 both become 99, and X0 =
// 50 with X1 = 10 becomes 50 to 50. The order leaves at least one pixel in an image that is not
// empty.
void ClampRegionToImage(int slot) {
  if (!IsSlotNumber(slot))
    return;
  const int w = Img(slot).Width;
  const int h = Img(slot).Height;
  if (RegionX0 < 0)
    RegionX0 = 0;
  else if (RegionX0 >= w)
    RegionX0 = w - 1;
  if (RegionY0 < 0)
    RegionY0 = 0;
  else if (RegionY0 >= h)
    RegionY0 = h - 1;
  if (RegionX1 < RegionX0)
    RegionX1 = RegionX0;
  if (RegionY1 < RegionY0)
    RegionY1 = RegionY0;
  if (RegionX1 >= w)
    RegionX1 = w - 1;
  if (RegionY1 >= h)
    RegionY1 = h - 1;
}

// Begins with the whole image and narrows it if the requested mark is visible. In a batch run the
// region already set is kept as the start, so with no visible mark that region stays, clamped to
// this image.
void RegionFromMarkers(int slot, int marker, bool pointAsPixel) {
  if (!BatchRunning)
    RegionWholeImage(slot);
  if (slot <= 0 || !IsSlotNumber(slot) || !SlotHasWindow[static_cast<size_t>(slot)])
    return;
  const TSlotMarks &marks = SlotMarks[static_cast<size_t>(slot)];
  if (marker < 0) {
    // Marker -1 gives index 0 and -3 gives index 2. Negating in 64 bits keeps the smallest int
    // from overflowing, and an index past the list leaves the region unchanged.
    const size_t index = static_cast<size_t>(-static_cast<long long>(marker) - 1);
    if (index < marks.Extra.size())
      SetRegionFromRect(marks.Extra[index]);
  } else {
    const bool first = marker == 1 || marker == 3;
    const bool pointVisible = first ? marks.Point1Visible : marks.Point2Visible;
    const bool shapeVisible = first ? marks.Shape1Visible : marks.Shape2Visible;
    // A visible point wins over a frame of the same mark. Unless the caller wants the point as a 1
    // x 1 region, it selects the whole image, in a batch run too.
    if (pointVisible) {
      if (pointAsPixel) {
        const int px = first ? marks.Point1X : marks.Point2X;
        const int py = first ? marks.Point1Y : marks.Point2Y;
        SetRegionFromRect(TImageRect{px, py, px, py});
      } else {
        RegionWholeImage(slot);
      }
    } else if (shapeVisible) {
      SetRegionFromRect(first ? marks.Shape1 : marks.Shape2);
    }
  }
  // Marks may lie partly outside the image, and a batch region may come from an image of another
  // size.
  ClampRegionToImage(slot);
}

// ---- Worked-on layers ----

namespace {
// The model is reduced to 0 or 1 and the layer set clamped to 0..4, so neither index can leave the
// table.
std::uint8_t WorkMask(int slot) {
  const FIT &img = Img(slot);
  const int model = img.ColorModel == 1 ? 1 : 0;
  const int layers = std::clamp(DisplaySettings[static_cast<size_t>(slot)].LayerSet, 0, 4);
  return ChannelMasks[model][layers];
}

// Moves plane forward to the next one whose mask bit is set and stops at 4, which ends the
// callers' loops. With the mask 0xF2 only bit 1 is set among planes 1 to 3, so a step from plane 1
// goes over 2 and 3 to 4. Grey images ignore the layer choice.
void SkipUnworked(int slot, int &plane) {
  if (slot <= 0 || !IsSlotNumber(slot) || !Img(slot).IsColor)
    return;
  const std::uint8_t mask = WorkMask(slot);
  while (plane < 4 && (mask & (1u << plane)) == 0)
    ++plane;
}
} // namespace

int FirstWorkChannel(int slot) {
  int plane = 1;
  SkipUnworked(slot, plane);
  return plane;
}

void NextWorkChannel(int slot, int &plane) {
  ++plane;
  SkipUnworked(slot, plane);
}

// ---- Pixels and planes ----

float GetPixelValue(int slot, int plane, int x, int y) {
  if (!HasPlane(slot, plane))
    return NoData;
  const FIT &img = Img(slot);
  if (x < 0 || y < 0 || x >= img.Width || y >= img.Height)
    return NoData;
  const size_t i = static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(img.Width);
  const Plane &p = PlaneOf(slot, plane);
  // A plane can be shorter than Width times Height, so the index is tested too.
  return i < p.size() ? p[i] : NoData;
}

// Writes outside the image are ignored. The stored extremes and EditFlag are not touched, which
// leaves them to the caller.
void SetPixelValue(int slot, int plane, int x, int y, float value) {
  if (!HasPlane(slot, plane))
    return;
  const FIT &img = Img(slot);
  if (x < 0 || y < 0 || x >= img.Width || y >= img.Height)
    return;
  const size_t i = static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(img.Width);
  Plane &p = PlaneOf(slot, plane);
  if (i < p.size())
    p[i] = value;
}

// Rounds the start up and the end down to 2 MB borders, so neighbouring memory is not affected. A
// 10 MB buffer starting at 3 MB is advised from 4 to 12 MB. Buffers under 8 MB are skipped, and a
// failed call is ignored because the program works without huge pages.
void AdviseHugePages(void *data, std::size_t bytes) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  if (bytes < 4 * huge)
    return;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
  if (end > begin)
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

// The advice comes after the reservation but before any value is written, since pages already
// touched have been faulted in at the small size.
void ReservePlane(Plane &plane, std::size_t n) {
  plane.reserve(n);
  AdviseHugePages(plane.data(), n * sizeof(float));
}

void ReservePlane(std::vector<float> &buffer, std::size_t n) {
  buffer.reserve(n);
  AdviseHugePages(buffer.data(), n * sizeof(float));
}

void KeepFreedPlaneMemory() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

void ReturnFreedPlaneMemory() {
#if defined(__GLIBC__)
  // The argument is the spare room to leave at the top of the heap, here none.
  malloc_trim(0);
#endif
}

void FillPlane(int slot, int plane, float value) {
  if (!HasPlane(slot, plane))
    return;
  Plane &p = PlaneOf(slot, plane);
  // FillFloats takes an int count; planes may be longer, so fill in chunks.
  constexpr size_t chunk = size_t{1} << 30;
  for (size_t done = 0; done < p.size(); done += chunk)
    FillFloats(p.data() + done, static_cast<int>(std::min(chunk, p.size() - done)), UseSSE, value);
}

void ClearSlotPlanes(int slot) {
  if (!IsSlotNumber(slot))
    return;
  for (int p = 1; p <= std::min(Img(slot).PlaneCount, 3); ++p)
    FillPlane(slot, p, 0.0f);
}

// The layer choice and plane count come from slotB. At each pixel both inputs are read before the
// result is written, so the target may be A or B itself. An op other than the three known ones
// changes nothing.
void CombineRegion(int slotA, int slotB, int dstSlot, TImageRect rect, int op) {
  if (!IsSlotNumber(slotA) || !IsSlotNumber(slotB) || !IsSlotNumber(dstSlot))
    return;
  const FIT &b = Img(slotB);
  const int w = b.Width;
  const int h = b.Height;
  // Every slot is indexed with B's width: different sizes would address other pixels.
  if (Img(slotA).Width != w || Img(dstSlot).Width != w || Img(slotA).Height != h || Img(dstSlot).Height != h)
    return;
  rect.Left = std::max(rect.Left, 0);
  rect.Top = std::max(rect.Top, 0);
  rect.Right = std::min(rect.Right, w - 1);
  rect.Bottom = std::min(rect.Bottom, h - 1);
  if (rect.Right < rect.Left || rect.Bottom < rect.Top)
    return;
  const size_t need = static_cast<size_t>(w) * static_cast<size_t>(h);
  for (int p = FirstWorkChannel(slotB); p <= b.PlaneCount && p <= 3; NextWorkChannel(slotB, p)) {
    // All three planes must cover the full image; otherwise this plane is passed over and the next
    // one is still done.
    if (PlaneLength(slotA, p) < need || PlaneLength(slotB, p) < need || PlaneLength(dstSlot, p) < need)
      continue;
    const float *pa = PlaneOf(slotA, p).data();
    const float *pb = PlaneOf(slotB, p).data();
    float *pd = PlaneOf(dstSlot, p).data();
    for (int y = rect.Top; y <= rect.Bottom; ++y) {
      const size_t row = static_cast<size_t>(y) * static_cast<size_t>(w);
      for (int x = rect.Left; x <= rect.Right; ++x) {
        const size_t i = row + static_cast<size_t>(x);
        const float va = pa[i];
        // A copy passes A's value on unchanged, no-data values included. Sum and difference give
        // NoData where A has none, because calculating with the marker value would turn it into an
        // ordinary-looking pixel.
        if (op == RowOpCopy)
          pd[i] = va;
        else if (op == RowOpAdd)
          pd[i] = IsValid(va) ? va + pb[i] : NoData;
        else if (op == RowOpSubtract)
          pd[i] = IsValid(va) ? va - pb[i] : NoData;
      }
    }
  }
}

// ---- Per-slot summaries ----

void UpdateMinMax(int slot) {
  if (slot <= 0 || !IsUsedSlot(slot))
    return;
  std::array<TPlaneExtremes, 4> extremes{};
  TScanPlan plan;
  plan.Extremes = true;
  for (int p = 1; p <= std::min(Img(slot).PlaneCount, 3); ++p)
    extremes[static_cast<size_t>(p)] = ExtremesOf(ScanPlane(slot, p, plan).Totals);
  StoreSlotExtremes(slot, extremes);
}

std::int64_t CountValidPixels(int slot, int plane) {
  if (!HasPlane(slot, plane))
    return 0;
  const Plane &p = PlaneOf(slot, plane);
  return std::count_if(p.begin(), p.end(), [](float v) { return IsValid(v); });
}

double PlaneMean(int slot, int plane) {
  if (!HasPlane(slot, plane))
    return 0.0;
  const Plane &p = PlaneOf(slot, plane);
  float mean = 0;
  std::int32_t count = 0;
  const FIT &img = Img(slot);
  // The mean is taken row by row, so the plane must consist of whole rows: at width 100, 5000
  // values make 50 rows, while 5050 values return 0.
  if (img.Width > 0 && p.size() % static_cast<size_t>(img.Width) == 0)
    MeanOfFloats(p.data(), img.Width, static_cast<int>(p.size() / static_cast<size_t>(img.Width)), img.Width, mean,
                 count, UseSSE);
  return mean;
}

float PlaneNoise(int slot, int plane) {
  if (!IsSlotNumber(slot))
    return 0.0f;
  // A grey image answers for any higher plane number with the noise of plane 1, because its
  // missing planes have length 0.
  if (plane > 1 && PlaneLength(slot, plane) < 2)
    plane = 1;
  if (plane < 1 || plane > 3)
    return 0.0f;
  const Plane &p = PlaneOf(slot, plane);
  // The estimator takes an int count; a longer plane is judged by its first INT32_MAX values.
  const int count = static_cast<int>(std::min<size_t>(p.size(), INT32_MAX));
  return EstimateNoise(p.data(), count, UseSSE);
}

// The 5 percent level of the whole plane. Both requested levels are equal because only the lower
// one is used.
float PlaneDarkLevel(int slot, int plane) {
  TQuantileLevels levels;
  if (IsSlotNumber(slot))
    RegionQuantiles(slot, plane, 0, Img(slot).Width - 1, 0, Img(slot).Height - 1, 5, 5, levels);
  return static_cast<float>(levels.LowLevel);
}

// Collects the valid pixels of the one-pixel frame around the image and takes the quantile of
// these. An image of 5 x 4 pixels contributes up to 2 x 5 + 2 x 2 = 14 values.
double BorderQuantile(int slot, int plane, float fraction) {
  if (!IsUsedSlot(slot) || !HasPlane(slot, plane))
    return 0.0;
  const FIT &img = Img(slot);
  const Plane &p = PlaneOf(slot, plane);
  const int w = img.Width;
  const int h = img.Height;
  if (w <= 0 || h <= 0 || p.size() < static_cast<size_t>(w) * static_cast<size_t>(h))
    return 0.0;
  std::vector<float> values;
  values.reserve(2 * static_cast<size_t>(w) + 2 * static_cast<size_t>(h));
  const size_t last = static_cast<size_t>(h - 1) * static_cast<size_t>(w);
  for (int x = 0; x < w; ++x) {
    if (IsValid(p[static_cast<size_t>(x)]))
      values.push_back(p[static_cast<size_t>(x)]);
    if (IsValid(p[last + static_cast<size_t>(x)]))
      values.push_back(p[last + static_cast<size_t>(x)]);
  }
  // The first and last rows are already in the list, so the sides start at row 1 and end at h - 2;
  // otherwise the corners would count twice.
  for (int y = 1; y <= h - 2; ++y) {
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(w);
    if (IsValid(p[row]))
      values.push_back(p[row]);
    if (IsValid(p[row + static_cast<size_t>(w - 1)]))
      values.push_back(p[row + static_cast<size_t>(w - 1)]);
  }
  return Quantile(static_cast<int>(values.size()), values.data(), fraction);
}

namespace {
float PlaneQuantile(int slot, int plane, float percent) {
  TQuantileLevels levels;
  RegionQuantiles(slot, plane, 0, Img(slot).Width - 1, 0, Img(slot).Height - 1, percent, percent, levels);
  return static_cast<float>(levels.LowLevel);
}
} // namespace

// Takes the quantile of each plane separately and then the largest, which is not the quantile of
// all pixels together. Grey images use plane 1 only.
float MaxPlaneQuantile(int slot, float percent) {
  if (!IsUsedSlot(slot))
    return 0.0f;
  float q = PlaneQuantile(slot, 1, percent);
  if (Img(slot).IsColor)
    for (int p = 2; p <= 3; ++p)
      q = std::max(q, PlaneQuantile(slot, p, percent));
  return q;
}

float MinPlaneQuantile(int slot, float percent) {
  if (!IsUsedSlot(slot))
    return 0.0f;
  float q = PlaneQuantile(slot, 1, percent);
  if (Img(slot).IsColor)
    for (int p = 2; p <= 3; ++p)
      q = std::min(q, PlaneQuantile(slot, p, percent));
  return q;
}

// Stops at the first hit. A NaN does not count, because its comparison is false, and an empty
// range gives false.
bool AnyNoDataPlain(const float *values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (values[i] < NoDataLimit)
      return true;
  return false;
}

bool HasTransparentPixels(int slot) {
  if (!IsSlotNumber(slot))
    return false;
  for (int p = 1; p <= std::min(Img(slot).PlaneCount, 3); ++p) {
    const Plane &data = PlaneOf(slot, p);
    if (UseSSE ? AnyNoDataSse(data.data(), data.size()) : AnyNoDataPlain(data.data(), data.size()))
      return true;
  }
  return false;
}

// Writes the tables directly, without ReleaseSlot: windows are not asked to close, onSlotFreed is
// not called and undo frames are not dropped here. The loop covers all 51 entries, including 0 and
// 50.
void ResetAllSlots() {
  for (int s = 0; s < SlotTableSize; ++s) {
    SlotImage[static_cast<size_t>(s)] = FIT{};
    SlotUsed[static_cast<size_t>(s)] = false;
    SlotHasWindow[static_cast<size_t>(s)] = false;
    SlotFileName[static_cast<size_t>(s)].clear();
    SlotHeader[static_cast<size_t>(s)].clear();
    SlotHistoryBreak[static_cast<size_t>(s)] = false;
    SlotMarks[static_cast<size_t>(s)] = TSlotMarks{};
    DisplaySettings[static_cast<size_t>(s)] = TDisplaySettings{};
  }
  SourceSlot = ResultSlot = 0;
  FilterHelperSlot = -1;
  NLMInputSlot = -1;
  NLMHighPassSlot = -1;
  HelperSlotValid = false;
  CopySourceSlot = 0;
  RegionX0 = RegionX1 = RegionY0 = RegionY1 = 0;
}

} // namespace quenlith
