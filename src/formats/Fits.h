#pragma once
// FITS files, the program's own working format: one image per file (primary array only),
// grey (NAXIS 2) or three planes (NAXIS 3, CTYPE3 naming RGB or YUV), with the slot's
// header cards, its processing history, its no-data pixels and its display stretch.
//
// Reading accepts BITPIX 8, 16, 32, -32 and -64 with BZERO/BSCALE. No-data pixels are the
// integer samples equal to BLANK (as the FITS standard has it), NaN samples, and in float
// files the value of the program's "COMMENT BLANK " card. Every size and offset is
// checked in 64 bits against the file before anything is allocated; a damaged file shows
// "Der Header konnte nicht erkannt werden!" and the file's name on the next line, and
// leaves the slot as it was.
//
// Writing makes BITPIX 16, 32 (scaled to the image's range) or -32 in a temporary file
// beside the target that replaces the target only when complete; a failure leaves any
// old file untouched and names the file in a message.
#include <cstdint>
#include <string>
#include <string_view>

namespace quenlith {

// ---- Options (option bytes of the settings file, core/Settings.h) ----
// "Fits umdrehen" (on by default): the first row of a file is the picture's top row (plane
// row 0); when off, it is the bottom row. Reader, writer and preview follow it. The
// extension of saved files is FitsExtension ("Fits Dateiendung"), previews shift negative
// values to 0 with "Schwarzwert auf 0" (OptionBlackAlwaysZero).
inline constexpr int OptionFitsFlipRows = 1;

// ---- Preview ----
inline constexpr int PreviewMaxWidth = 280;
inline constexpr int PreviewMaxHeight = 186;
// The full size of the file last read for a preview.
extern int PreviewSourceWidth;
extern int PreviewSourceHeight;

// Limits of a readable image.
inline constexpr std::int64_t FitsMaxPixels = 400000000;
inline constexpr float FitsLargestValue = 1e17f; // a tenth of MaxFloatValue

// Writes the slot as FITS. bitpix 16 or 32 scales the valid range to integers; any other
// value writes -32. 16-bit integer data that this scaling would not keep exactly (it gives
// BSCALE 1 only for a range of 65530) are written with BSCALE 1 and BZERO 32768 (0..65535)
// or 0 (-32768..32767) instead, their BLANK at the stored -32768. The file name takes
// FitsExtension unless it ends in .fit or .fts (any case); the slot's header cards are
// brought in line with the planes and get the scaling, BLANK, processing comment, display
// (writeDisplayCards) and master-dark cards. With askFor32Bit a 16-bit save of an image
// whose range exceeds 15000 times its noise asks whether to write 32 bits. The slot takes
// the written name. False (with a message naming the file) when the slot holds no proper
// image or the file cannot be written.
bool SaveFits(int slot, int bitpix, const std::string &fileName, bool writeDisplayCards, bool askFor32Bit);

// Reads a FITS file into the slot: planes, record, header cards, display settings.
// headerOnly reads the cards alone (no message; false only when the file cannot be
// opened or does not begin with SIMPLE). False when the file cannot be opened (silently)
// or is damaged (with the header message).
bool ReadFits(int slot, const std::string &fileName, bool headerOnly);

// A reduced copy (at most 280 x 186) into the preview's slot, reading only the rows it
// needs; no scaling and no BLANK. PreviewSourceWidth/Height take the file's size.
bool ReadFitsThumbnail(int slot, const std::string &fileName);

// ---- Pieces of the display cards ----
std::uint32_t SwapBytes32(std::uint32_t value);
// The 32 bits of a single as 8 upper-case hexadecimal digits, and back (false when the
// text is not 8 hexadecimal digits).
std::string FloatBitsToHex(float value);
bool HexToFloatBits(std::string_view hex, float &value);
// (value - min) * 65535 / (max - min), limited to 0..65535 and rounded, as 4 upper-case
// hexadecimal digits; and back: min + (max - min) * v / 65535 (false when not hex).
std::string RangeValueToHex(double value, double min, double max);
bool HexToRangeValue(std::string_view hex, double min, double max, double &value);
// The program's display cards of a slot, 80 columns each: "COMMENT QNHistPar Min ..." of
// channel 0 and "COMMENT QNHP" + (3 + channel) for channel 0..2.
std::string MakeHistParCard(int slot);
std::string MakeQnhpCard(int slot, int channel);

} // namespace quenlith
