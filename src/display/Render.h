#pragma once
// The renderer: a slot's float planes become the 8-bit picture of its window through the
// slot's display record. Grey images give an Indexed8 picture with the palette of their
// palette mode, grey images in the own 16-bit palette and colour images an Rgb24 picture. Zoomed-out windows are built
// at half or quarter size from every second or fourth pixel; a finer picture serves every coarser zoom, so a rendering
// is repeated only when the record is dirty or a finer one is needed. All the per-pixel mathematics sits in a
// 65536-entry tone table built once per rendering; the pixel loops only look up (and in the luminance mode divide).
// No-data pixels give 0. Values are clamped in floating point before they become a table index, so NaN and infinities
// never index outside the table.
#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "display/Raster.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace quenlith {

// ---- Render geometry ----
// Render zoom 100, 50 or 25 (percent of the image size at which the picture is built):
// zooms up to 25 give 25, up to 50 give 50, larger ones 100; fullSize always 100.
// Picture pixel (c, r) shows image pixel (OffsetX + c * Step, OffsetY + r * Step); the
// step follows the render zoom in both directions, so no coordinate leaves the image.
struct TRenderGeometry {
  int RenderZoom = 100;
  int Level = 0; // RenderLevel code: Step - 1 (0, 1 or 3)
  int Step = 1;
  int Width = 1;
  int Height = 1;
  int OffsetX = 0;
  int OffsetY = 0;
};
TRenderGeometry RenderGeometry(int imageWidth, int imageHeight, int zoom, bool fullSize);

// ---- Tone tables ----
inline constexpr int ToneTableSize = 65536;

enum class ToneKind {
  Byte,   // output byte 0..255
  Wrap10, // 10-bit value taken modulo 256 (four gradients); 1024 and more give 255
  Word,   // 0..65535, an index into the own palette
  Float,  // luminance in data units 0..span
};

// ToneTableSize entries and one guard entry 0 after them, which no-data pixels read.
struct TToneTable {
  ToneKind Kind = ToneKind::Byte;
  std::vector<std::uint8_t> Bytes;  // Byte and Wrap10
  std::vector<std::uint16_t> Words; // Word
  std::vector<float> Floats;        // Float
};

// What the equalisation blend reads beyond the block: the 501 bins of the histogram it
// equalises and the histogram axis they were counted on.
struct TBlendInput {
  std::array<double, HistogramBins> Bins{};
  float RangeLow = 0.0f;
  float RangeHigh = 1.0f;
  bool SqrtAxis = false;
  bool RangeFollowsLevels = false;
};

// The smooth tone curve of the loaded block at a data value (0..1); used when the block is
// in curve mode with Rounded set. The table is made on every core: the function is called
// from several threads at once.
using CurveFunction = std::function<double(float)>;

// Builds the table of one channel block (gamma already limited to 0.2 and above by the
// caller); gaps are the slot's (DisplayGapsOf). Throws std::bad_alloc only.
void BuildToneTable(const TChannelLevels &block, ToneKind kind, const TBlendInput &blend, const CurveFunction &curve,
                    TToneTable &table, TDisplayGaps gaps = {});

// The table index of a data value v for a block with black point black and span span:
// the entry nearest to (v - black) * 65535 / span + 0.5, clamped to 0..65535 before it is
// rounded (NaN gives 0).
struct TToneMapping {
  float Offset = 0.0f;    // black - span / 131070
  float Scale = 1.0f;     // 65535 / span
  float ByteScale = 1.0f; // 255 / span (luminance mode)
  float Epsilon = 0.0f;   // 0.01 * span (luminance mode)
};
TToneMapping ToneMappingFor(float black, float white, float minSpan = TDisplayGaps{}.Level);

// ---- Window pictures and their cache ----
// The picture of each slot's window (entries 0..50).
const Raster &SlotPicture(int slot);
// The same picture for drawing onto it (tool previews); an empty raster for other numbers.
Raster &EditableSlotPicture(int slot);
// Drops a slot's picture (its window closed).
void ReleaseSlotPicture(int slot);

// The slot in which a two-click tool action runs (-1 when none), the copy of its clean
// picture and the part of the picture the last tool preview covered (right and bottom
// excluded).
struct TPreviewRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
};
extern int ToolSlot;
extern Raster ToolBackupBitmap;
extern TPreviewRect PreviewRect;

// The own 16-bit palette: 65536 colours 0x00RRGGBB, entry row * 256 + column of a
// 256 x 256 picture (dark at the top left).
extern std::vector<std::uint32_t> OwnPalette;
extern bool OwnPaletteLoaded;
// Takes a 256 x 256 picture of 0x??RRGGBB pixels (rows top first) as the own palette;
// false (nothing changed) for any other size.
bool BuildOwnPalette(const std::uint32_t *pixels, int width, int height);
void ClearOwnPalette();
// The small picture of the own palette that the palette button shows (empty while none
// is loaded): the palette averaged into width columns and rows of groups of
// 256 div (height - 1) rows, bright rows at the top, centred on the face colour.
extern Raster OwnPaletteGlyph;
void BuildOwnPaletteGlyph(int width, int height, std::uint32_t faceColour);
// After the own palette changed: every image with a window in palette 8 is redrawn, and
// first switched to palette 1 when no own palette is loaded.
void RedrawOwnPaletteImages();

// Called after a rendering with the slot whose window must show its picture again
// (stretch to the zoomed size, repaint, zoom read-out, caption, tool previews).
void SetPictureShownHandler(std::function<void(int slot)> handler);

// Renders the slot into its window's picture; nothing (false) when slot < 1, the slot has
// no window, is unused or its planes are shorter than its size. A rendering that cannot
// get its memory keeps the old picture and the cache state and returns false.
bool RenderImage(int slot, bool fullSize);
// Marks the rendering dirty and renders: the standard call after a change of pixels or
// levels (what the shell's RedrawImage hook should run).
bool RedrawSlotImage(int slot);
// Renders only when the cached picture no longer serves (after a zoom or layout change).
bool UpdateImageView(int slot);
// Full-size rendering (before the picture is saved or used at full resolution).
bool RenderImageFullSize(int slot);

// Plain rendering of a slot into a raster: full size, or fitted into 280 x 186 for a
// thumbnail; a linear stretch of block 0 (gamma, curves and palettes ignored). Rgb24 for
// colour, Indexed8 with the grey palette for grey images. false for an unused or empty
// slot.
bool RenderSlotToBitmap(int slot, Raster &raster, bool thumbnail);
// The thumbnail size of an image (at least 1 x 1).
struct TThumbSize {
  int Width = 1;
  int Height = 1;
  double Scale = 1.0;
};
TThumbSize ThumbnailSize(int imageWidth, int imageHeight);

// White contour lines where the top three bits of the displayed value change (Indexed8).
void DrawIsophotes(Raster &raster);

// Picture pixels per image pixel of the slot's window (1 for a slot below 1 or unused).
float DisplayScale(int slot);

// Nearest-neighbour view of an Indexed8, Rgb24 or Rgbx32 raster stretched to
// viewWidth x viewHeight: fills the part [x0, x0 + width) x [y0, y0 + height) of the view
// into 0xFFRRGGBB pixels (rows of outStride values). The view may be far larger than any surface; only the part is
// touched. Parts outside the view are left alone.
void ScaleRasterRegion(const Raster &raster, std::int64_t viewWidth, std::int64_t viewHeight, int x0, int y0, int width,
                       int height, std::uint32_t *out, int outStride);

} // namespace quenlith
