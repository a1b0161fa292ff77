#pragma once
// User RAW formats: up to five headerless sensor dumps the user describes (extension,
// bytes to skip, width, height, 8 or 16 bits, byte order, optional demosaicing with a
// mosaic definition). They are kept one per file, rawdef1.ini ... rawdef5.ini, read at
// start-up from the program folder (else the config folder) and written back through a
// temporary file.
//
// rawdef<n>.ini, one value a line (CR LF): extension, header length, width, height, bits
// per pixel, "Intel" (16-bit samples high byte first) or "Win", "Verwenden" or "Nicht
// verwenden", "Farbinterpolation" or "Keine Farbinterpolation", and after
// "Farbinterpolation" the mosaic file.
#include <array>
#include <cstdint>
#include <string>

namespace quenlith {

struct Trawformat {
  bool Use = false;      // "Dieses Raw Format verwenden"
  std::string Extension; // with its dot (".raw"); a text without one never matches
  std::int32_t HeaderLength = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t BitsPerPixel = 8;   // 8; anything else reads 2 bytes a sample
  bool SwapBytes = false;          // "Intel": 16-bit samples high byte first
  bool ColorInterpolation = false; // demosaic with MosaicFile after reading
  bool Changed = false;            // edited and not yet saved
  std::string MosaicFile;          // .qcm mosaic definition
};

inline constexpr int RawFormatCount = 5;
// Entries 1..5; entry 0 is unused.
extern std::array<Trawformat, RawFormatCount + 1> RawFormats;
// The upper-case extensions of the formats in use, one after another (".RAW.DAT").
extern std::string RawExtensionList;

// "rawdef" + n + ".ini".
std::string RawDefinitionName(int n);

enum class TRawDefinitionRead { Read, Missing, Damaged };
// Fills RawFormats[n] from fileName. The entry is cleared first (bits and byte order
// kept); a missing file leaves it so; a file whose number lines are not numbers leaves
// it cleared and gives Damaged.
TRawDefinitionRead ReadRawDefinition(int n, const std::string &fileName);
// Start-up: all five definitions, then RawExtensionList and OpenableExtensions. A damaged
// file leaves its format cleared and is named in one message; the start goes on. Without
// a ProgramDir nothing is read and every format is cleared.
void LoadRawDefinitions();
// RawExtensionList and OpenableExtensions from the table as it is now.
void RebuildRawExtensionList();
// Writes RawFormats[n] as rawdef<n>.ini (program folder, else config folder); the path
// written, empty on failure.
std::string WriteRawDefinition(int n);

// Reads a file of a user RAW extension into slot: the first format whose extension equals
// the file's (without case, whether in use or not). False, without a message, when no
// format matches, the format's sizes are not sensible (width or height below 1, a
// negative header), the file is shorter than header + pixels, or a read fails. Colour
// interpolation (option "Rawinterpolation" and the format's flag) demosaics the mosaic
// through the colour-sensor services; the image keeps the file's name. thumbnailOnly
// demosaics with the fast half-size method for the open dialog's preview.
bool ReadUserRaw(int slot, const std::string &fileName, bool thumbnailOnly);

// ---- The editor's fields (TForm24) ----
// The texts and choices of the editor's controls.
struct TRawFormatFields {
  std::string Extension;
  std::string HeaderLength;
  std::string Width;
  std::string Height;
  int BitsIndex = 0;      // "8", "16"
  int ByteOrderIndex = 0; // "Intel", "Win"
  bool ColorInterpolation = false;
  std::string MosaicFile;
  bool Use = false;
};
// What the controls show of a format (ShowRawFormat).
TRawFormatFields RawFormatToFields(const Trawformat &format);
// StoreRawFormat: the fields into the format in this order: extension, colour
// interpolation, mosaic file, use, bits, byte order, then header length, width and height
// as integers; a number field that is not a number ends the update there (the fields
// before it stay stored) and Changed is not set. True when all were stored.
bool StoreRawFormat(Trawformat &format, const TRawFormatFields &fields);

} // namespace quenlith
