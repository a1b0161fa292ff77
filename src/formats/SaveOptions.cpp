/*
 * Holds the logic behind the save dialog and performs the save itself. File names, dialog choices
 * and stored settings codes are translated into one another, and a search finds the JPEG quality
 * for a wanted file size. SaveImageAs settles the target name, asks before replacing a file and
 * then takes one of two paths: FITS and TIFF are written from the slot, while BMP, JPEG and PNG
 * are written from the window's picture at full size. Only a successful write gives the slot its
 * new file name.
 */
#include "formats/SaveOptions.h"

#include "core/ColourModels.h"
#include "core/FitsHeader.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/RecentFiles.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/Raster.h"
#include "formats/Bmp.h"
#include "formats/Fits.h"
#include "formats/OpenableFiles.h"
#include "formats/Png.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/DisplaySettings.h"
#include "display/Render.h"
#include "formats/Jpeg.h"
#include "formats/Tiff.h"

namespace quenlith {

// Cleared at the start of each SaveImageAs and set once a YUV image has been converted, even if
// the write then fails.
bool SaveConvertedToRgb = false;

namespace {

// Upper-case extension cut to four characters, the dot included: ".tiff" becomes ".TIF".
std::string UpperExtension4(const std::string &fileName) {
  std::string ext = std::filesystem::path(fileName).extension().string();
  // toupper is undefined for negative values, which plain char can give for bytes above 127, hence
  // the cast.
  for (char &c : ext)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext.substr(0, 4);
}

// The error_code form does not throw; a path that cannot be examined counts as absent.
bool FileExists(const std::string &name) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(name), ec);
}

bool WriteSlotFits(int slot, int bitpix, const std::string &target) {
  // The writer brings the header cards in line before it writes; a failed write must
  // leave the slot as it was.
  const TFitsCardList header = SlotHeader[static_cast<size_t>(slot)];
  const std::string name = SlotFileName[static_cast<size_t>(slot)];
  if (SaveFits(slot, bitpix, target, true, true))
    return true;
  SlotHeader[static_cast<size_t>(slot)] = header;
  SlotFileName[static_cast<size_t>(slot)] = name;
  return false;
}

bool WriteSlotTiff(int slot, int format, const std::string &target) {
  return SaveTiff(slot, format, target);
}

// The window's picture at full size as a picture the writers take; paletteMode receives
// the slot's palette code.
bool FullSizePicture(int slot, Raster &out, int &paletteMode) {
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  // A picture of the image's width is taken as full size and used as it is; another width means
  // rendering again. The result is checked afterwards, which also catches an empty picture or a
  // different height.
  if (SlotPicture(slot).Width != img.Width && !RenderImageFullSize(slot))
    return false;
  const Raster &pic = SlotPicture(slot);
  if (pic.Empty() || pic.Width != img.Width || pic.Height != img.Height)
    return false;
  paletteMode = DisplaySettings[static_cast<size_t>(slot)].PaletteMode;
  // The window's picture is already in the writers' formats: Indexed8 with its palette,
  // or Rgb24.
  out = pic;
  return true;
}

// A picture shown with a grey palette (codes below 3) is written as a grey JPEG.
[[maybe_unused]] bool GreyJpeg(const Raster &picture, int paletteMode) {
  return picture.Format == RasterFormat::Indexed8 && paletteMode < 3;
}

bool WriteSlotPicture(int slot, SaveFileType type, const std::string &target) {
  Raster picture;
  int paletteMode = 1;
  if (!FullSizePicture(slot, picture, paletteMode))
    return false;
  switch (type) {
  case SaveFileType::Bmp:
    return WriteBmp(picture, target);
  case SaveFileType::Png: {
    PngWriteOptions options;
    options.Compression = PngCompression;
    options.Interlaced = OptionFlags[OptionPngInterlaced] != 0;
    return WritePng(picture, target, options);
  }
  // The quality goes through EncoderQuality here and in MakeSlotJpegEstimator alike, so the size
  // estimate and the written file use the same encoder setting.
  case SaveFileType::Jpeg:
    return WriteJpegFile(picture, EncoderQuality(JpegQuality), GreyJpeg(picture, paletteMode), target);
  default:
    return false;
  }
}

} // namespace

bool TiffSavingAvailable() {
  return true;
}

// Returns an empty estimator when the slot is unused, is slot 0, has no window or yields no
// full-size picture, so callers must test it before use.
JpegSizeEstimator MakeSlotJpegEstimator(int slot) {
  if (!IsUsedSlot(slot) || slot < 1 || !SlotHasWindow[static_cast<size_t>(slot)])
    return {};
  auto picture = std::make_shared<Raster>();
  int paletteMode = 1;
  if (!FullSizePicture(slot, *picture, paletteMode))
    return {};
  // The estimator owns a copy of the picture and does not look at the slot again, so later changes
  // there do not affect it. Copies of the estimator share this one picture.
  std::shared_ptr<const Raster> shared = std::move(picture);
  return [shared, paletteMode](int quality) { return EstimateJpegSize(*shared, paletteMode, EncoderQuality(quality)); };
}

std::vector<TSaveFormat> SaveFormatList() {
  std::vector<TSaveFormat> list;
  list.push_back({SaveFileType::Fits, "FITS", "*.fts; *.fit; *.fits"});
  list.push_back({SaveFileType::Bmp, "BITMAP", "*.bmp"});
  list.push_back({SaveFileType::Jpeg, "JPEG", "*.jpg"});
  if (TiffSavingAvailable())
    list.push_back({SaveFileType::Tiff, "TIFF", "*.tif"});
  list.push_back({SaveFileType::Png, "PNG    (" + GetLangText(184681217, "Bittiefe") + "=8)", "*.png"});
  return list;
}

// Joins names and patterns with bars, as in "FITS|*.fts; *.fit; *.fits|BITMAP|*.bmp", in the order
// of SaveFormatList.
std::string SaveDialogFilter() {
  std::string filter;
  for (const TSaveFormat &f : SaveFormatList()) {
    if (!filter.empty())
      filter += '|';
    filter += f.Name + '|' + f.Patterns;
  }
  return filter;
}

// Always gives a type: an unknown or absent extension means FITS.
SaveFileType SaveTypeForFileName(const std::string &fileName) {
  const std::string ext = UpperExtension4(fileName);
  if (ext == ".BMP")
    return SaveFileType::Bmp;
  if (ext == ".JPG")
    return SaveFileType::Jpeg;
  if (ext == ".TIF" && TiffSavingAvailable())
    return SaveFileType::Tiff;
  if (ext == ".PNG")
    return SaveFileType::Png;
  return SaveFileType::Fits;
}

// Unlike SaveTypeForFileName it has no fallback: an unknown extension returns false and leaves
// type as it was. Long spellings such as ".JPEG" have their own entries.
bool SaveTypeForTypedName(const std::string &fileName, SaveFileType &type) {
  const std::string ext = UpperExtension(fileName);
  struct Known {
    const char *Extension;
    SaveFileType Type;
  };
  static constexpr Known known[] = {
      {".FTS", SaveFileType::Fits}, {".FIT", SaveFileType::Fits},  {".FITS", SaveFileType::Fits},
      {".BMP", SaveFileType::Bmp},  {".JPG", SaveFileType::Jpeg},  {".JPEG", SaveFileType::Jpeg},
      {".TIF", SaveFileType::Tiff}, {".TIFF", SaveFileType::Tiff}, {".PNG", SaveFileType::Png},
  };
  for (const Known &k : known)
    if (ext == k.Extension && (k.Type != SaveFileType::Tiff || TiffSavingAvailable())) {
      type = k.Type;
      return true;
    }
  return false;
}

std::string SaveExtension(SaveFileType type) {
  switch (type) {
  case SaveFileType::Bmp:
    return ".bmp";
  case SaveFileType::Jpeg:
    return ".jpg";
  case SaveFileType::Tiff:
    return ".tif";
  case SaveFileType::Png:
    return ".png";
  case SaveFileType::Fits:
    break;
  }
  // FITS has several usual extensions, so the one in the settings is used.
  return FitsExtension;
}

// Only the last extension is replaced: "/d/m31.v2.fit" with ".png" gives "/d/m31.v2.png". A dot in
// a directory name lies before start and does not count, so "/a.b/img" becomes "/a.b/img.png".
std::string ReplaceExtension(const std::string &fileName, const std::string &extension) {
  const std::size_t slash = fileName.find_last_of('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = fileName.find_last_of('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot <= start)
    return fileName + extension;
  return fileName.substr(0, dot) + extension;
}

// ---- Number formats ----

std::array<std::string, NumberFormatCount> NumberFormatTexts() {
  // The order defines the choice index: FitsChoiceOfFormat and the table in BitpixOfFitsChoice
  // must keep to it.
  return {GetLangText(16909057, "32 Bit Fließkomma"), GetLangText(33686273, "32 Bit Ganzzahl"),
          GetLangText(50463489, "16 Bit Ganzzahl")};
}

int FitsChoiceOfFormat(int fitsSaveFormat) {
  if (fitsSaveFormat == 32)
    return 1;
  if (fitsSaveFormat == 16)
    return 2;
  return 0;
}

// In FITS a negative BITPIX means floating point, so -32 is 32-bit float. An index outside the
// list gives that too.
int BitpixOfFitsChoice(int choice) {
  static constexpr int bitpix[NumberFormatCount] = {-32, 32, 16};
  return choice >= 0 && choice < NumberFormatCount ? bitpix[choice] : -32;
}

// The stored code holds the choice in its low two bits and adds 4 for compression: 6 is choice 2,
// compressed. A low part of 3 has no entry and is brought down to 2.
int TiffChoiceOfFormat(int tiffSaveFormat) {
  return std::min(tiffSaveFormat & 3, NumberFormatCount - 1);
}

bool TiffCompressedOfFormat(int tiffSaveFormat) {
  return tiffSaveFormat > 3;
}

// Inverse of TiffChoiceOfFormat and TiffCompressedOfFormat: choice 1 with compression gives 5,
// which they read back as 1 and true.
int TiffFormatOf(int choice, bool compressed) {
  return std::clamp(choice, 0, NumberFormatCount - 1) + (compressed ? 4 : 0);
}

TSaveDialogState SaveDialogStateFor(int slot) {
  TSaveDialogState s;
  s.SaveSlot = slot;
  s.EstimateReady = true;
  s.TiffChoice = TiffChoiceOfFormat(TiffSaveFormat);
  s.CompressionChecked = TiffCompressedOfFormat(TiffSaveFormat);
  s.FitsChoice = FitsChoiceOfFormat(FitsSaveFormat);
  // A slot number out of range has no file name to go by, so the dialog starts with FITS.
  s.Type = SaveTypeForFileName(IsSlotNumber(slot) ? SlotFileName[static_cast<size_t>(slot)] : std::string());
  return s;
}

int NumberFormatChoice(const TSaveDialogState &state) {
  return state.Type == SaveFileType::Tiff ? state.TiffChoice : state.FitsChoice;
}

// FITS and TIFF keep separate choices, so switching the type in the dialog loses neither. An item
// outside the list, such as -1, changes nothing, nor does a call while a picture format is
// selected.
void SetNumberFormatChoice(TSaveDialogState &state, int item) {
  if (item < 0 || item >= NumberFormatCount)
    return;
  if (state.Type == SaveFileType::Fits)
    state.FitsChoice = item;
  else if (state.Type == SaveFileType::Tiff)
    state.TiffChoice = item;
}

TOptionPanels OptionPanelsFor(SaveFileType type) {
  TOptionPanels p;
  p.Jpeg = type == SaveFileType::Jpeg;
  p.NumberFormat = type == SaveFileType::Fits || type == SaveFileType::Tiff;
  p.Compression = type == SaveFileType::Tiff;
  return p;
}

// ---- JPEG quality and size ----

void ClearJpegSizeCache(TJpegSizeCache &cache) {
  // A negative entry marks a quality not yet estimated. The sizes belong to one picture, so the
  // cache must be cleared before it is used for another.
  cache.fill(-1);
}

bool ParseQualityText(const std::string &text, int &quality) {
  int v = 0;
  if (!TryStrToInt(text, v))
    return false;
  // Numbers out of range are pulled in, so "150" gives 100; text that is no number leaves quality
  // unchanged.
  quality = std::clamp(v, 0, 100);
  return true;
}

bool ParseSizeText(const std::string &text, int &kilobytes) {
  int v = 0;
  // A size below 1 is refused, not raised to 1, and kilobytes then keeps its value.
  if (!TryStrToInt(text, v) || v < 1)
    return false;
  kilobytes = v;
  return true;
}

int FindJpegQualityForSize(int wantedKB, TJpegSizeCache &cache, const JpegSizeEstimator &estimate,
                           const std::atomic<bool> *cancel) {
  int low = 0;
  // Bisection that relies on the size growing with the quality. The upper bound is 101, one past
  // the top, because the midpoint is rounded down and 100 could not be reached otherwise.
  int high = 101;
  int q = 50;
  do {
    // Checked before each estimate, since an estimate under way is not interrupted; -1 cannot be
    // mistaken for a quality.
    if (cancel && cancel->load())
      return -1;
    int &size = cache[static_cast<size_t>(q)];
    // A later search with the same cache reuses the sizes already found.
    if (size < 0)
      size = estimate(q);
    if (size > wantedKB) {
      high = q;
    } else if (size < wantedKB) {
      low = q;
    } else {
      return q;
    }
    // If 300 KB are wanted and quality 50 gives 400, 25 is tried next; if that gives 200, then 37.
    // Without an exact hit the bounds end up one apart and q equals low, the highest quality found
    // below the wanted size, or 0 if none was.
    q = (low + high) / 2;
  } while (high >= low + 2);
  return q;
}

// ---- Writing ----

SaveOutcome SaveImageAs(const TSaveRequest &request, std::string &target) {
  SaveConvertedToRgb = false;
  const int slot = request.Slot;
  // Set before the checks, so the caller has the final name whatever the outcome. The extension
  // follows the chosen type, not the one typed.
  target = ReplaceExtension(request.FileName, SaveExtension(request.Type));
  if (!IsUsedSlot(slot) || slot < 1)
    return SaveOutcome::Failed;
  BusyCursor busy;
  if (FileExists(target)) {
    const std::string question =
        target + "\r\n" + GetLangText(14089, " ist bereits vorhanden. Vorhandene Datei ersetzen?");
    if (MessageDialog(question, DialogKind::Confirmation) != DialogAnswer::Yes)
      return SaveOutcome::Declined;
  }

  bool written = false;
  switch (request.Type) {
  case SaveFileType::Fits:
  case SaveFileType::Tiff:
    // Only FITS and TIFF need this step, since the other formats take the rendered picture. If the
    // conversion fails, the user is told and the write is still attempted.
    if (IsYuvImage(slot)) {
      if (YuvToRgb(slot))
        SaveConvertedToRgb = true;
      else
        MessageDialog("Error: YUV to RGB", DialogKind::Error);
    }
    // FitsChoice is a list index and still has to become a BITPIX value; TiffFormat is already the
    // combined code of choice and compression.
    if (request.Type == SaveFileType::Fits)
      written = WriteSlotFits(slot, BitpixOfFitsChoice(request.FitsChoice), target);
    else
      written = WriteSlotTiff(slot, request.TiffFormat, target);
    break;
  case SaveFileType::Bmp:
  case SaveFileType::Jpeg:
  case SaveFileType::Png:
    written = WriteSlotPicture(slot, request.Type, target);
    break;
  }

  if (!written) {
    MessageDialog("Fehler: " + target, DialogKind::Error);
    return SaveOutcome::Failed;
  }
  // Reached only after a successful write, so a failed or declined save leaves the recent files
  // and the slot's name alone. The new name also decides which type SaveDialogStateFor offers next
  // time.
  AddRecentFile(target);
  SlotFileName[static_cast<size_t>(slot)] = target;
  SlotImage[static_cast<size_t>(slot)].Derived = false;
  return SaveOutcome::Saved;
}

} // namespace quenlith
