#pragma once
// Camera RAW files through the decoder of formats/RawDecoder: LoadCameraRaw asks for a
// mosaic, a demosaiced colour picture, a half-size preview or the metadata alone, writes
// the metadata into header cards and slot fields, and RawBufferToPlanes turns the
// decoder's 16-bit pixels into the slot's float planes.
//
// A mosaic keeps its sensor values (one plane, IsRawMosaic): with "RScale" (raw counts)
// the black level is subtracted and recorded in a HISTORY card, otherwise the scaled
// values lose a fixed 300. A colour picture drops its outer row and column of pixels on
// every side (three planes). A half-size call fills the slot with a preview of at most
// 280 x 186 pixels. Values are not clamped: they may be negative.
//
// Failures give false: a decoder error with "Fehler <n> beim öffnen der Datei" and a
// picture that cannot be converted (size outside 3..40000, memory) with "Fehler beim
// öffnen der Datei", each followed by the whole file name; half-size calls show no message.
#include <cstdint>
#include <string>

namespace quenlith {

class TRawImage;

// Option bytes (core/Settings.h): "Rawinterpolation" (camera RAW files are demosaiced on
// loading), "RScale" (mosaics keep the decoder's raw counts) and "Highlight" (highlights
// are kept: blended in colour, rebuilt in mosaics).
inline constexpr int OptionRawInterpolation = 2;
inline constexpr int OptionRawUnscaled = 3;
inline constexpr int OptionRawHighlight = 4;

// The size the decoder reported in the last call, and the reduction it applied: the full
// sensor size is the reported size shifted left by RawShrink (the open dialog's preview
// reads them after its call).
extern int RawImageWidth;
extern int RawImageHeight;
extern int RawShrink;

// Loads fileName into slot (slot 0 is allowed, as the scratch slot of identify-only calls).
// identifyOnly reads the metadata alone and is true when the file has a time stamp.
// False with "Es sind zu viele Bilder geöffnet" when 49 images are open or the slot is
// not a slot number.
bool LoadCameraRaw(int slot, const std::string &fileName, bool colorInterpolate, bool halfSize, bool identifyOnly);

// The loader's road for every extension without a reader of its own and for JPEG files
// the JPEG decoder refuses: LoadCameraRaw with the option "Rawinterpolation", full size.
// Running out of memory counts as a failure.
bool LoadCameraRawFile(int slot, const std::string &fileName);

// The decoder's pixels into the slot's planes (Width, Height and IsColor already set by
// LoadCameraRaw): with subtractBias the slot's RawBias (and a HISTORY card naming it),
// else 300 is subtracted; halfSize makes the 280 x 186 preview instead. False, without a
// message, when the size is outside 3..40000 or memory runs out.
bool RawBufferToPlanes(int slot, const TRawImage &raw, bool subtractBias, bool halfSize);

// Seconds since 1970-01-01 00:00 as a date-time (days since 1899-12-30).
double UnixTimeToDateTime(std::int64_t seconds);

// The sizes a picture of width x height gets in the preview box (280 x 186): by the
// height when it is no wider than the box's proportion, else by the width; at least 1.
void RawPreviewSize(int width, int height, int &previewWidth, int &previewHeight);

// Row kernels of the full-size conversion: count pixels of four samples into one plane
// (sample 0) or three planes (samples 0, 1, 2; p2 and p3 nullptr for one), each value
// minus bias. The SSE2 twin gives the same bits.
void RawRowToPlanesPlain(const std::uint16_t *src, float *p1, float *p2, float *p3, int count, float bias);
void RawRowToPlanesSse(const std::uint16_t *src, float *p1, float *p2, float *p3, int count, float bias);
// count sensor values of a mosaic, one sample a pixel, into one plane, each minus bias.
void RawMosaicRowToPlanePlain(const std::uint16_t *src, float *dst, int count, float bias);
void RawMosaicRowToPlaneSse(const std::uint16_t *src, float *dst, int count, float bias);

} // namespace quenlith
