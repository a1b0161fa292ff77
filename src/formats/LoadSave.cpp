/*
 * Loads an image file into one of the numbered slots, choosing the reader by the file name's
 * extension. A load runs in a fixed order: the slot's settings and header are reset, a reader
 * fills the slot, then the slot is marked used, date cards are added if the header has none, and
 * the zoom and optional YUV conversion follow. The steps share the global per-slot tables, so the
 * slot number is what passes between them. The observation date travels separately, from the
 * reader through a reference to the date step.
 */
#include "formats/LoadSave.h"

#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/Bmp.h"
#include "formats/CameraRaw.h"
#include "formats/Fits.h"
#include "formats/Jpeg.h"
#include "formats/Png.h"
#include "formats/Ppm.h"
#include "formats/Tiff.h"
#include "formats/UserRaw.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>

namespace quenlith {

namespace {

namespace fs = std::filesystem;

fs::path PathOf(const std::string &fileName) {
  // The char8_t pointer makes the path constructor take the bytes as UTF-8 instead of the
  // platform's narrow encoding.
  return fs::path(reinterpret_cast<const char8_t *>(fileName.c_str()));
}

// Clears what a previous picture left, since a reader may set only what its file provides. IsColor
// matters most: LoadImageFile derives the plane count from it after the read.
void ResetSlotForLoad(int slot) {
  TDisplaySettings &ds = DisplaySettings[static_cast<size_t>(slot)];
  ds.Zoom = 100;
  ds.PaletteMode = 1;
  ds.LayerSet = 0;
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  img.IsColor = false;
  img.PlaneCount = 0;
  img.SourceFileSize = 0;
  img.SourceJpegQuality = -1;
  img.MasterDarkRms = 0.0;
  img.ColorModel = 0;
  img.WhiteBalance = {1.0f, 1.0f, 1.0f, 1.0f};
  img.CfaPattern = 0;
  img.RawBias = 0;
  // The old header is gone; card 0 stays until the reader writes its own.
  TFitsCardList &cards = SlotHeader[static_cast<size_t>(slot)];
  if (cards.size() >= 2)
    cards[1] = "END";
}

// Only the JPEG reader can change observationDate here. The empty-key test is needed because
// find("") succeeds in any list; a name without an extension thus goes straight to the camera-RAW
// reader at the end.
bool RunReader(int slot, const std::string &fileName, const std::string &key, double &observationDate) {
  // A user RAW extension is tried first; a file its format does not fit goes on below.
  if (!key.empty() && RawExtensionList.find(key) != std::string::npos && ReadUserRaw(slot, fileName, false))
    return true;
  // Keys hold at most four characters, so ".fits" arrives as ".FIT", ".jpeg" as ".JPE" and ".tiff"
  // as ".TIF".
  if (key == ".FTS" || key == ".FIT")
    return ReadFits(slot, fileName, false);
  if (key == ".BMP")
    return ReadBmp(slot, fileName);
  if (key == ".JPG" || key == ".JPE")
    return LoadJpegFile(slot, fileName, observationDate);
  if (key == ".TIF")
    return ReadTiff(slot, fileName);
  if (key == ".PNG")
    return ReadPng(slot, fileName);
  if (key == ".PPM")
    return ReadPpm(slot, fileName);
  return LoadCameraRawFile(slot, fileName);
}

bool HeaderHasDateCards(int slot) {
  const TFitsCardList &cards = SlotHeader[static_cast<size_t>(slot)];
  const int end = FindEndCard(slot);
  for (int i = 1; i < end && i < static_cast<int>(cards.size()); ++i) {
    const std::string &c = cards[static_cast<size_t>(i)];
    // rfind with position 0 is a prefix test, so DATE-OBS and TIME-OBS count as well as plain DATE
    // and TIME.
    if (c.rfind("DATE", 0) == 0 || c.rfind("TIME", 0) == 0)
      return true;
  }
  return false;
}

std::string TwoDigits(int v) {
  return std::string(v < 10 ? "0" : "").append(std::to_string(v));
}

void InsertDateCards(int slot, const char *dateKey, const char *timeKey, int year, int month, int day, int hour,
                     int minute, int second) {
  const std::string date = std::to_string(year) + "-" + TwoDigits(month) + "-" + TwoDigits(day);
  const std::string time = TwoDigits(hour) + ":" + TwoDigits(minute) + ":" + TwoDigits(second);
  // The key texts already contain "= " and are ten characters long, so the quoted value starts in
  // column 11, as in DATE-OBS= '2024-03-07'.
  InsertHeaderCard(slot, std::string(dateKey) + "'" + date + "'");
  InsertHeaderCard(slot, std::string(timeKey) + "'" + time + "'");
}

// The observation date of the file (from EXIF or a date text in the file) as DATE-OBS
// and TIME-OBS, else the file's modification time (local time) as DATE and TIME.
void AddDateCards(int slot, const std::string &fileName, const std::string &key, double observationDate) {
  if (observationDate < 0 && key == ".BMP") {
    std::int64_t size = 0;
    double scanned = -1.0;
    if (ScanFileDate(fileName, scanned, size))
      observationDate = scanned;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // A date of 0 or one that cannot be decoded falls through to the modification time.
  if (observationDate > 0 && DecodeDateTime(observationDate, y, mo, d, h, mi, s)) {
    InsertDateCards(slot, "DATE-OBS= ", "TIME-OBS= ", y, mo, d, h, mi, s);
    return;
  }
  std::error_code ec;
  const auto written = fs::last_write_time(PathOf(fileName), ec);
  // Without a readable file time the header simply gets no date cards; the load still succeeds.
  if (ec)
    return;
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
  std::tm local{};
  if (!localtime_r(&t, &local))
    return;
  // tm_year counts from 1900 and tm_mon from 0: 124 and 2 become 2024 and 03.
  InsertDateCards(slot, "DATE    = ", "TIME    = ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
}

int FirstDisplayZoom(int slot) {
  if (Hooks().firstDisplayZoom)
    return Hooks().firstDisplayZoom(slot);
  return 100;
}

} // namespace

// Returns the last dot and up to three characters after it, in upper case. A dot before the last
// slash belongs to a directory, so "/a.b/img" gives an empty key.
std::string LoadExtensionKey(std::string_view fileName) {
  const size_t slash = fileName.find_last_of('/');
  const size_t dot = fileName.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return {};
  std::string key(fileName.substr(dot, 4));
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return key;
}

bool LoadImageFile(int slot, const std::string &fileName) {
  // Slots run from 1 to SlotLimit. The refusals up to the file check leave the slot untouched;
  // after them its old settings are lost even if the read fails.
  if (CountImages() >= SlotLimit || slot <= 0 || slot > SlotLimit)
    return false;
  std::error_code ec;
  if (fileName.empty() || !fs::is_regular_file(PathOf(fileName), ec))
    return false;

  BusyCursor busy;
  ResetSlotForLoad(slot);
  const std::string key = LoadExtensionKey(fileName);
  SlotFileName[static_cast<size_t>(slot)] = fileName;

  bool ok = false;
  double observationDate = -1.0;
  try {
    // Running out of memory is turned into a failed read, so the clean-up below still frees the
    // planes.
    ok = RunReader(slot, fileName, key, observationDate);
  } catch (const std::bad_alloc &) {
    MessageDialog("Nicht genügend Arbeitsspeicher für " + fileName, DialogKind::Error);
    ok = false;
  }

  FIT &img = SlotImage[static_cast<size_t>(slot)];
  img.PlaneCount = img.IsColor ? 3 : 1;
  img.Derived = false;
  img.EditFlag = false;
  if (!ok) {
    // A failed read leaves the slot free and without planes.
    for (auto &p : img.Planes)
      Plane().swap(p);
    SlotUsed[static_cast<size_t>(slot)] = false;
    return false;
  }
  SlotUsed[static_cast<size_t>(slot)] = true;

  // Date cards written by the reader take precedence over anything derived here.
  if (!HeaderHasDateCards(slot))
    AddDateCards(slot, fileName, key, observationDate);

  DisplaySettings[static_cast<size_t>(slot)].Zoom = FirstDisplayZoom(slot);

  if (OptionFlags[OptionYuvOnLoad] == 1)
    RgbToYuv(slot);
  return true;
}

} // namespace quenlith
