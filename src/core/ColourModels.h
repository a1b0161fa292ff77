#pragma once
// Colour models of a colour slot: RGB (planes R, G, B) or YUV (planes Y, U, V), told by
// FIT::ColorModel (0 RGB, 1 YUV). The conversions work in place on the slot's planes and
// also adjust the display record, the histogram, the CTYPE3 card and the history, and drop
// the slot's undo frames. A pixel is converted only when all three of its values are valid;
// otherwise all three become NoData (NaN counts as invalid). Grey images and images already
// in the target model are left alone (false).
#include <cstddef>

namespace quenlith {

// Y = 0.299 R + 0.587 G + 0.114 B, U = 0.493 (B - Y), V = 0.877 (R - Y), and the exact inverse.
inline constexpr float YuvKr = 0.299f;
inline constexpr float YuvKg = 0.587f;
inline constexpr float YuvKb = 0.114f;
inline constexpr float YuvKu = 0.493f;
inline constexpr float YuvKv = 0.877f;
inline constexpr float YuvVtoR = 1.1402508551881414f; // 1 / 0.877
inline constexpr float YuvVtoG = 0.58080920903f;      // 0.299 / (0.587 * 0.877)
inline constexpr float YuvUtoG = 0.39393070275f;      // 0.114 / (0.587 * 0.493)
inline constexpr float YuvUtoB = 2.028397565922921f;  // 1 / 0.493

// A colour image in the YUV model.
bool IsYuvImage(int slot);
// Both colour images and their models differ.
bool ColorModelsDiffer(int slotA, int slotB);
// A colour RGB image to YUV. Separate channel settings that differ are lost, so the user
// is asked first; any answer but Yes leaves everything unchanged (false).
bool RgbToYuv(int slot);
// A colour YUV image to RGB, without a question.
bool YuvToRgb(int slot);
// Colour image: to the other model; grey image: nothing.
void ToggleColorModel(int slot);
// YuvToRgb on both (before two-image operations).
void ConvertPairToRgb(int slotA, int slotB);
// slot takes refSlot's model when both are colour images of different models.
void MatchColorModel(int refSlot, int slot);

// Row kernels over three planes of count elements, in place. The twins give the same bits.
void RgbToYuvPlain(float *p1, float *p2, float *p3, std::size_t count);
void RgbToYuvSse(float *p1, float *p2, float *p3, std::size_t count);
void YuvToRgbPlain(float *p1, float *p2, float *p3, std::size_t count);
void YuvToRgbSse(float *p1, float *p2, float *p3, std::size_t count);

} // namespace quenlith
