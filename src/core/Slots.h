#pragma once
// The image store: numbered slots 1..SlotLimit in global tables that live for the whole
// run (entry 0 is the scratch slot of header-only reads, -1 means "no image"). A slot
// holds the image record FIT with up to three float planes, its file name, header cards
// and display record. Commands name images by slot number; there are no image objects.
#include "core/NoData.h"
#include "core/Plane.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quenlith {

inline constexpr int SlotLimit = 49;
inline constexpr int SlotTableSize = 51; // entries 0..50

struct FIT {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  float MaxValue = 1.0f; // largest valid pixel over all planes; 1 when none
  float MinValue = 0.0f; // smallest valid pixel over all planes; 0 when none
  bool Derived = false;  // a result not yet saved under a name of its own
  bool IsColor = false;
  std::int32_t SourceJpegQuality = -1;
  std::int32_t SourceFileSize = 0;
  std::int32_t PlaneCount = 0;
  std::array<float, 4> PlaneMax{1.0f, 1.0f, 1.0f, 1.0f}; // planes 1..3
  std::array<float, 4> PlaneMin{};                       // planes 1..3
  bool EditFlag = false; // pixels changed by a mouse tool or an undo since the last histogram
  bool IsRawMosaic = false;
  std::int32_t PrePadWidth = 0; // size before enlargement for the FFT; 0 = never enlarged
  std::int32_t PrePadHeight = 0;
  std::int32_t ColorModel = 0; // 0 RGB, 1 YUV
  double MasterDarkRms = 0.0;
  std::array<std::array<float, 4>, 3> CameraMatrix{};
  // XYZ to camera colours as the RAW decoder reported them for the file (row by row, one
  // row per camera colour); all 0 when unknown.
  std::array<float, 9> CameraXyz{};
  std::array<float, 4> WhiteBalance{1.0f, 1.0f, 1.0f, 1.0f};
  std::uint32_t CfaPattern = 0;
  std::uint32_t RawBias = 0;
  std::array<Plane, 4> Planes; // planes 1..3; entry 0 unused
};

extern std::array<FIT, SlotTableSize> SlotImage;
extern std::array<bool, SlotTableSize> SlotUsed;
extern std::array<bool, SlotTableSize> SlotHasWindow; // entry 0 never set
extern std::array<std::string, SlotTableSize> SlotFileName;

// Source and result of the running command or tool dialog; -1 when none.
extern int SourceSlot;
extern int ResultSlot;

// The filter dialog's hidden auxiliary slot (-1 = none) and the flag of its blurred copy.
extern int FilterHelperSlot;
extern bool HelperSlotValid;
// The non-local-means filter's hidden slots (-1 = none): its prepared input and high pass.
extern int NLMInputSlot;
extern int NLMHighPassSlot;

// The copy stamp's source image (0 or less: none); releasing that slot clears it, so a
// stroke never reads freed planes or an image loaded into the slot afterwards.
extern int CopySourceSlot;

inline bool IsSlotNumber(int slot) {
  return slot >= 0 && slot < SlotTableSize;
}
// A slot that holds data (any of 0..50).
inline bool IsUsedSlot(int slot) {
  return IsSlotNumber(slot) && SlotUsed[static_cast<size_t>(slot)];
}
// The number of elements of a slot's plane (0 when the slot or plane does not exist).
std::size_t PlaneLength(int slot, int plane);

// Rectangles in image coordinates, right and bottom included.
struct TImageRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  bool operator==(const TImageRect &) const = default;
};
// "[X1: left, X2: right, Y1: top, Y2: bottom]", the rectangle text of statistics and history.
std::string FormatRectText(const TImageRect &rect);

// The marks of a slot's image window in image coordinates, kept up to date by the window:
// the first mark (yellow frame or point), the second (aqua frame or point) and the extra
// rectangles of the batch mode.
struct TSlotMarks {
  bool Shape1Visible = false; // yellow selection frame
  bool Point1Visible = false; // first point marker
  bool Shape2Visible = false; // aqua selection frame
  bool Point2Visible = false; // second point marker
  TImageRect Shape1;
  TImageRect Shape2;
  int Point1X = 0, Point1Y = 0; // pixel under the marker's centre
  int Point2X = 0, Point2Y = 0;
  std::vector<TImageRect> Extra;
};
extern std::array<TSlotMarks, SlotTableSize> SlotMarks;

// ---- Slot management ----
int FindFreeSlot();
int CountImages();
// The slot of the main window's active image window; -1 when none.
int ActiveSlot();
void CopyPlane(int srcSlot, int srcPlane, int dstSlot, int dstPlane);
bool CopySlot(int srcSlot, int dstSlot);
bool DuplicateActiveImage();
// The same, except that a colour image in the YUV model is first converted itself to RGB.
bool DuplicateActiveImageAsRgb();
// Closes the slot's window (when it has one) and releases its data.
void FreeSlot(int slot);
// What closing an image window does to its slot: planes released, slot marked free.
void ReleaseSlot(int slot);
void MakeDerivedFileName(int srcSlot, int dstSlot);
bool EnoughMemoryForSlot(int slot);
int BrightnessPlane(int slot);

// ---- Processing region ----
extern int RegionX0, RegionX1, RegionY0, RegionY1;
void RegionWholeImage(int slot);
void SetRegionFromRect(const TImageRect &rect);
TImageRect RegionToRect();
void ClampRegionToImage(int slot);
// marker: 1 or 3 the first mark, other non-negative codes the second, -(i+1) extra rectangle i.
void RegionFromMarkers(int slot, int marker, bool pointAsPixel);

// ---- Worked-on layers ----
// Indexed [ColorModel][LayerSet]; bit p set = plane p worked on; bits 4..7 always set.
inline constexpr std::uint8_t ChannelMasks[2][5] = {{0xFE, 0xF2, 0xF4, 0xF8, 0xFA}, {0xFE, 0xF2, 0xF4, 0xF8, 0xFC}};
int FirstWorkChannel(int slot);
void NextWorkChannel(int slot, int &plane);

// ---- Pixels and planes ----
// Large planes are touched page by page as they fill; asking for huge pages turns some ten
// thousand page faults per 100 MB into fifty, which matters most on virtual machines. Only
// whole 2 MB blocks inside the buffer are advised; it is a hint.
void AdviseHugePages(void *data, std::size_t bytes);
// Room for n values in an empty plane, with the hint; the plane's size stays as it is.
void ReservePlane(Plane &plane, std::size_t n);
// The same for a float buffer of std::allocator (its resize fills).
void ReservePlane(std::vector<float> &buffer, std::size_t n);
// Freed planes' memory serves the next planes: large blocks come from the heap instead of
// fresh mappings, whose every page the system must fault in and clear again (a 70 MB plane
// spent some 80 % of a border or shift in the kernel). The top of the heap is kept up to
// 1 GB; ReleaseSlot gives all free heap memory back, so closing images still returns their
// memory. Called once at program start, before any plane exists.
void KeepFreedPlaneMemory();
// Gives the free memory the heap keeps back to the system.
void ReturnFreedPlaneMemory();

float GetPixelValue(int slot, int plane, int x, int y);
void SetPixelValue(int slot, int plane, int x, int y, float value);
void FillPlane(int slot, int plane, float value);
void ClearSlotPlanes(int slot);
// Copy (A), sum (A + B) or difference (A - B) inside a rectangle, for the worked-on
// planes of slotB. The rectangle is clamped to all three images; slots of different
// widths or heights are left alone.
void CombineRegion(int slotA, int slotB, int dstSlot, TImageRect rect, int op);

// ---- Per-slot summaries ----
void UpdateMinMax(int slot);
std::int64_t CountValidPixels(int slot, int plane);
double PlaneMean(int slot, int plane);
float PlaneNoise(int slot, int plane);
float PlaneDarkLevel(int slot, int plane);
double BorderQuantile(int slot, int plane, float fraction);
float MaxPlaneQuantile(int slot, float percent);
float MinPlaneQuantile(int slot, float percent);
bool HasTransparentPixels(int slot);

// Twins behind HasTransparentPixels: any element below the no-data limit.
bool AnyNoDataPlain(const float *values, std::size_t count);
bool AnyNoDataSse(const float *values, std::size_t count);

// Back to the state at program start (all slots free, globals reset). For tests and start-up.
void ResetAllSlots();

} // namespace quenlith
