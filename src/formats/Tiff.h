#pragma once
// TIFF files, the exchange format for other imaging software; all parsing and encoding is
// done by libtiff.
//
// Reading: 16-bit integers keep their values (signed ones too), 32-bit integers are
// multiplied by 2^-16 and 32-bit floats by 65536 (NaN samples become NoData); files of 8
// bits or fewer go through libtiff's RGBA rendering (palette files arrive in colour).
// Strips and tiles, interleaved and planar samples are read; extra samples (alpha) are
// skipped. Other depths and sample formats are refused with "Not supported sampleformat:
// '<name>'", compressions without a known largest ratio (and those libtiff cannot decode)
// with "Not supported compression: '<name>'". A file whose stored bytes cannot hold the
// image it claims at its compression's largest ratio (fax codes: one bit a row), a tile
// larger than the image, and a strip or tile that does not decode in full (on the 8-bit
// road too) give "Failed to read '<name>'". Every size is checked in 64 bits before
// anything is allocated; every failure shows one message, releases the planes and leaves
// the slot free.
//
// Writing: 16-bit, 32-bit integer or 32-bit float samples, interleaved, optionally
// Deflate-compressed, mapped from black..white onto the format's range, through a
// temporary file beside the target that replaces it only when complete.
#include "display/Raster.h"

#include <cstdint>
#include <string>

namespace quenlith {

// Settings read (core/Settings.h): "Tiff Speicherformat" (TiffSaveFormat: low two bits
// 0 32-bit float, 1 32-bit integer, 2 16-bit integer, 3 taken as 16-bit; 4 added means
// Deflate), the option byte "TIFF skalieren" (saved files span the 0.05 % .. 99.95 %
// quantiles) and "Gammaanpassung" (OptionAutoGamma: files of more than 8 bits get an
// automatic gamma on loading).
inline constexpr int OptionTiffScale = 11;

// Reads the file into the slot (planes, record, basic header with the Make/Model,
// DateTime and Artist cards, display settings, histogram). False with a message on
// failure; the slot is then free.
bool ReadTiff(int slot, const std::string &fileName);

// A preview no larger than maxWidth x maxHeight: an Indexed8 picture with the grey
// palette for files of one or two samples and more than 8 bits, else Rgbx32. width and
// height receive the file's full size, (0, 0) on failure. Never shows a message.
bool ReadTiffThumbnail(int maxWidth, int maxHeight, const std::string &fileName, int &width, int &height,
                       Raster &bitmap);

// Writes the slot as TIFF in format (as TiffSaveFormat) with the level mapping of the
// save command: with TiffScaleOnSave the quantiles, during a batch run 0..65535, else a
// copy passed through its display stretch and palette. False with a message on failure.
bool SaveTiff(int slot, int format, const std::string &fileName);

// sampleType 1 16-bit integer, 2 32-bit integer, 3 32-bit float (anything else is taken as
// 1). Values map as scale x (value - black), scale = full range / (white - black) (1 when
// white <= black); integers round to nearest and clamp, so no-data pixels become 0.
// False with the message text in error.
bool WriteTiff(int slot, int sampleType, bool compressed, double black, double white, const std::string &fileName,
               std::string &error);

// Writes a grey image's display palette (PaletteMode 2..8) into its data, values on
// 0..65535: palette 2 draws contour lines in place, 3..8 make it an RGB image.
void ApplyPaletteToData(int slot);

// The writers' clamps: round to nearest (ties to even) after limiting; NaN gives 0.
std::uint16_t ClampToWord(double x);
std::uint32_t ClampToDWord(double x);
std::uint8_t UnitToByte(double x); // round(255 x) limited to 0..255

// The DateTime tag written for a slot, from its DATE-OBS (else DATE) and TIME-OBS (else
// TIME, else UT) cards: "yyyy:mm:dd hh:mm:ss" for the usual forms, dd/mm/yy dates
// rearranged, fractions of seconds dropped; empty when there is no date card.
std::string TiffDateTimeText(int slot);

// "Quenlith <version>  + <libtiff name>": the Software tag of written files.
std::string TiffSoftwareText();

} // namespace quenlith
