#pragma once
// The engine part of the save dialog and the save command: the file types the dialog
// offers, the extension rules, the number-format choices kept apart for FITS and TIFF,
// the search for the JPEG quality that meets a wanted file size, and the writing itself.
//
// SaveImageAs is the save command after the dialog: it asks before replacing a file,
// converts YUV images to RGB for FITS and TIFF, writes FITS and TIFF from the planes and
// BMP, JPEG and PNG from the window's picture at full size. Only a complete write renames
// the slot, clears its Derived flag and enters the recent files; a failed one shows
// "Fehler: " + the target and leaves the slot as it was.
#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace quenlith {

// The dialog's file types; the values are the filter indices of the full list.
enum class SaveFileType { Fits = 1, Bmp = 2, Jpeg = 3, Tiff = 4, Png = 5 };

struct TSaveFormat {
  SaveFileType Type = SaveFileType::Fits;
  std::string Name;     // "FITS", "BITMAP", ...
  std::string Patterns; // "*.fts; *.fit; *.fits", ...
};

// True once the TIFF writer is part of the program; the dialog offers TIFF only then.
bool TiffSavingAvailable();
// The file types in the dialog's order (TIFF left out while it cannot be written). The
// PNG entry's name carries the translated word "Bittiefe".
std::vector<TSaveFormat> SaveFormatList();
// The dialog's filter in the "name|patterns|name|patterns" form.
std::string SaveDialogFilter();
// The type a file name suggests: the first four characters of its upper-case extension
// ".BMP", ".JPG", ".TIF" (when TIFF can be written), ".PNG"; anything else FITS.
SaveFileType SaveTypeForFileName(const std::string &fileName);
// The type a name typed in the dialog asks for by its extension (any case): ".fts", ".fit",
// ".fits" FITS; ".bmp"; ".jpg", ".jpeg" JPEG; ".tif", ".tiff" TIFF (when TIFF can be
// written); ".png". False for any other extension and for none: the type box decides then.
bool SaveTypeForTypedName(const std::string &fileName, SaveFileType &type);
// ".bmp", ".jpg", ".tif", ".png", or FitsExtension for FITS.
std::string SaveExtension(SaveFileType type);
// The name with its extension (the part after the last "." of the last path component)
// replaced by extension; a name without extension gets it appended.
std::string ReplaceExtension(const std::string &fileName, const std::string &extension);

// ---- Number formats of FITS and TIFF ----
// Items of the number-format list: 0 "32 Bit Fließkomma", 1 "32 Bit Ganzzahl", 2 "16 Bit Ganzzahl".
inline constexpr int NumberFormatCount = 3;
// The list's texts, translated.
std::array<std::string, NumberFormatCount> NumberFormatTexts();
// FitsSaveFormat (-32, 32, 16) to the list item, and the list item to BITPIX.
int FitsChoiceOfFormat(int fitsSaveFormat);
int BitpixOfFitsChoice(int choice);
// TiffSaveFormat: the list item in the low two bits (3 counts as 16 bit), 4 added for Deflate.
int TiffChoiceOfFormat(int tiffSaveFormat);
bool TiffCompressedOfFormat(int tiffSaveFormat);
int TiffFormatOf(int choice, bool compressed);

// The dialog's own state, mirrored by its controls.
struct TSaveDialogState {
  int SaveSlot = -1;
  SaveFileType Type = SaveFileType::Fits;
  int FitsChoice = 0;
  int TiffChoice = 0;
  bool CompressionChecked = false;
  bool EstimateReady = false;
  int LastEditedField = 1; // 1 quality field, 2 size field
};
// The state the save command gives the dialog for a slot: the settings' FITS and TIFF
// choices, the type from the slot's file name.
TSaveDialogState SaveDialogStateFor(int slot);
// The number-format list shows the choice of the current type (FITS or TIFF).
int NumberFormatChoice(const TSaveDialogState &state);
// A change of the list stores the item for the current type only.
void SetNumberFormatChoice(TSaveDialogState &state, int item);
// Which option panels show: the JPEG fields, the number format, the compression box.
struct TOptionPanels {
  bool Jpeg = false;
  bool NumberFormat = false;
  bool Compression = false;
};
TOptionPanels OptionPanelsFor(SaveFileType type);

// ---- JPEG quality and size ----
// Estimated sizes in KB by quality 0..101; -1 not yet estimated (an estimate that failed
// is cached as -1 too and so asked again).
using TJpegSizeCache = std::array<int, 102>;
void ClearJpegSizeCache(TJpegSizeCache &cache);
// The quality field's text as a quality: its integer value limited to 0..100; false when
// the text holds no integer.
bool ParseQualityText(const std::string &text, int &quality);
// The size field's text as whole KB; false when it is no positive integer.
bool ParseSizeText(const std::string &text, int &kilobytes);
// Quality 0 is a valid result of the size search and is kept in JpegQuality, but the
// encoder needs at least 1.
inline int EncoderQuality(int quality) {
  return quality < 1 ? 1 : (quality > 100 ? 100 : quality);
}
// The size in KB of a quality (-1 when it cannot be estimated).
using JpegSizeEstimator = std::function<int(int quality)>;
// An estimator of the JPEG size of the slot's window picture at full size (rendered now,
// on the calling thread). It owns a copy of the picture, so it may run on another thread
// while the window changes. Empty when the slot has no window or its picture cannot be
// made.
JpegSizeEstimator MakeSlotJpegEstimator(int slot);
// The highest quality whose estimate does not exceed wantedKB, by bisection over 0..101
// starting at 50; an estimate equal to the wish ends the search at once. Estimates come
// from the cache or the estimator (and go into the cache). With a wish below the estimate
// at quality 1 the result is 0. Returns -1 when cancel was set before the search ended.
int FindJpegQualityForSize(int wantedKB, TJpegSizeCache &cache, const JpegSizeEstimator &estimate,
                           const std::atomic<bool> *cancel = nullptr);

// ---- Writing ----
// Option byte "PNG interlaced".
inline constexpr int OptionPngInterlaced = 10;
struct TSaveRequest {
  int Slot = -1;
  SaveFileType Type = SaveFileType::Fits;
  std::string FileName; // as chosen in the dialog; its extension is replaced by the type's
  int FitsChoice = 0;   // list item
  int TiffFormat = 0;   // as TiffSaveFormat
};
enum class SaveOutcome { Saved, Declined, Failed };
// The save command's steps after the dialog (see the file comment). target receives the
// name written (or that would have been).
SaveOutcome SaveImageAs(const TSaveRequest &request, std::string &target);
// True after SaveImageAs converted the slot from YUV to RGB (the colour-space buttons
// must follow); cleared at its start.
extern bool SaveConvertedToRgb;

} // namespace quenlith
