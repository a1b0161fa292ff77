/*
 * Keeps the table of user-described raw formats and reads image files by it. Definitions come from
 * small text files into RawFormats, from which the list of openable extensions is rebuilt; the
 * editor's fields are converted to and from the same entries and written back as text. Reading an
 * image looks up its extension in that table, checks the described sizes against the file,
 * converts the samples into plane 1 of a slot and, if wanted, replaces the mosaic by its colour
 * image. The extension list is not updated by a store or a write, so a caller who changes the
 * table has to rebuild it.
 */
#include "formats/UserRaw.h"

#include "core/DisplaySettings.h"
#include "core/Encoding.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/NumberText.h"
#include "core/PlaneScan.h"
#include "core/ProgramFiles.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/TextLines.h"
#include "formats/CameraRaw.h"
#include "formats/ColourSensorServices.h"
#include "formats/Fits.h"
#include "formats/InFile.h"
#include "formats/OpenableFiles.h"
#include "formats/PlaneAllocation.h"
#include "formats/SampleRows.h"

#include <vector>

namespace quenlith {

std::array<Trawformat, RawFormatCount + 1> RawFormats;
std::string RawExtensionList;

namespace {

// A definition is a few lines; anything much larger is not one.
constexpr std::uint64_t MaxDefinitionBytes = 64 * 1024;

// Changes the letters a to z only, so the bytes of UTF-8 characters pass through unaltered.
std::string AsciiUpper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The extension of the file's name with its dot, upper case; empty without one.
std::string FileExtension(const std::string &fileName) {
  const std::size_t slash = fileName.find_last_of('/');
  const std::size_t dot = fileName.find_last_of('.');
  // A dot before the last slash belongs to a folder: "/a.b/img" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return std::string();
  return AsciiUpper(fileName.substr(dot));
}

// An extension a file name can have and the open filter can list: a dot and at least one
// more character, none of them a dot, a path or filter separator or a wildcard.
bool UsableExtension(const std::string &ext) {
  // A second dot is refused because FileExtension cuts at the last one: a format called ".tar.gz"
  // could not match a file, whose extension would be ".GZ".
  return ext.size() >= 2 && ext[0] == '.' && ext.find_first_of("./|;*? \t\r\n", 1) == std::string::npos;
}

void ClearDefinition(Trawformat &f) {
  f.Use = false;
  f.Extension.clear();
  f.HeaderLength = 0;
  f.Width = 0;
  f.Height = 0;
  f.ColorInterpolation = false;
  f.Changed = false;
  f.MosaicFile.clear();
}

// Leaves text untouched when it returns false, which covers a file that does not open, one above
// the size limit and a failed read.
bool ReadText(const std::string &fileName, std::string &text) {
  InFile file(fileName);
  if (!file.IsOpen() || file.Size() > MaxDefinitionBytes)
    return false;
  std::string bytes(static_cast<std::size_t>(file.Size()), '\0');
  if (!file.ReadAt(0, bytes.data(), bytes.size()))
    return false;
  // UTF-8 is tested first because plain ASCII passes either way, while accented letters in
  // Windows-1252 rarely form valid UTF-8.
  text = IsValidUtf8(bytes) ? bytes : Cp1252ToUtf8(bytes);
  return true;
}

// A line break inside a field would push the later values down a line, and the next read would
// take them for other fields.
std::string OneLine(std::string s) {
  for (char &c : s)
    if (c == '\r' || c == '\n')
      c = ' ';
  return s;
}

// Puts the demosaicing list on its fast half-size entry for a preview and back when done.
class PreviewDemosaic {
public:
  explicit PreviewDemosaic(bool thumbnail) {
    if (!thumbnail)
      return;
    old_ = DemosaicAlgorithm();
    // With the list on entry 0 nothing is switched, and the destructor then has nothing to put
    // back.
    switched_ = old_ != 0;
    if (switched_)
      SetDemosaicAlgorithm(DemosaicFastPreviewItem);
  }
  ~PreviewDemosaic() {
    // Also back to no choice (-1): the list must not stay on the preview entry.
    if (switched_)
      SetDemosaicAlgorithm(old_);
  }
  // A copy would restore the list a second time, possibly over a later choice.
  PreviewDemosaic(const PreviewDemosaic &) = delete;
  PreviewDemosaic &operator=(const PreviewDemosaic &) = delete;

private:
  int old_ = -1;
  bool switched_ = false;
};

// Replaces the mosaic in slot by its colour image. When the mosaic file does not load or no colour
// image results, the grey mosaic stays in the slot as the picture.
void Demosaic(int slot, const Trawformat &f, bool thumbnailOnly) {
  if (!LoadMosaicFile(f.MosaicFile))
    return;
  int result = -1;
  {
    // The inner block ends the preview choice right after the computation, before slots are
    // copied.
    PreviewDemosaic algorithm(thumbnailOnly);
    result = GenerateColorImage(slot);
  }
  // A result equal to slot must not go on: FreeSlot(result) below would then throw away the
  // picture itself.
  if (result <= 0 || result == slot)
    return;
  // The copy would take a derived name; the picture is still this file's.
  const std::string name = SlotFileName[static_cast<std::size_t>(slot)];
  CopySlot(result, slot);
  FreeSlot(result);
  SlotFileName[static_cast<std::size_t>(slot)] = name;
}

} // namespace

std::string RawDefinitionName(int n) {
  return "rawdef" + std::to_string(n) + ".ini";
}

TRawDefinitionRead ReadRawDefinition(int n, const std::string &fileName) {
  if (n < 1 || n > RawFormatCount)
    return TRawDefinitionRead::Missing;
  Trawformat &f = RawFormats[static_cast<std::size_t>(n)];
  ClearDefinition(f);
  std::string text;
  if (!ReadText(fileName, text)) {
    // ReadText fails for several reasons. A file that can still be opened was too large or
    // unreadable and counts as Damaged; one that cannot counts as Missing.
    InFile probe(fileName);
    return probe.IsOpen() ? TRawDefinitionRead::Damaged : TRawDefinitionRead::Missing;
  }
  const std::vector<std::string> lines = SplitLines(text);
  // Lines past the end read as empty, so a file that stops after its five value lines still loads,
  // with the three flags off.
  const auto line = [&lines](std::size_t i) { return i < lines.size() ? lines[i] : std::string(); };
  // Parsing goes into a copy. If the height is not a number, header length and width have already
  // been stored in the copy, yet the table entry stays cleared.
  Trawformat read = f;
  read.Extension = line(0);
  if (!TryStrToInt(line(1), read.HeaderLength) || !TryStrToInt(line(2), read.Width) ||
      !TryStrToInt(line(3), read.Height) || !TryStrToInt(line(4), read.BitsPerPixel))
    return TRawDefinitionRead::Damaged;
  // The three words are compared exactly, case included; other text means off.
  read.SwapBytes = line(5) == "Intel";
  read.Use = line(6) == "Verwenden";
  read.ColorInterpolation = line(7) == "Farbinterpolation";
  if (read.ColorInterpolation)
    read.MosaicFile = line(8);
  f = read;
  return TRawDefinitionRead::Read;
}

void RebuildRawExtensionList() {
  RawExtensionList.clear();
  ResetOpenableExtensions();
  for (int n = 1; n <= RawFormatCount; ++n) {
    const Trawformat &f = RawFormats[static_cast<std::size_t>(n)];
    const std::string ext = AsciiUpper(f.Extension);
    // Use decides only about this list. ReadUserRaw does not look at it, so a switched-off format
    // still reads a file handed to it.
    if (!f.Use || !UsableExtension(ext))
      continue;
    RawExtensionList += ext;
    AddOpenableExtension(ext);
  }
}

void LoadRawDefinitions() {
  std::vector<std::string> damaged;
  for (int n = 1; n <= RawFormatCount; ++n) {
    // Without a program folder (a test's program) no user's files are read.
    std::string path = ProgramDir.empty() ? std::string() : FindProgramFile(ProgramDir, RawDefinitionName(n));
    if (path.empty()) {
      // Removes what an earlier load left in the entry when its file is gone.
      ClearDefinition(RawFormats[static_cast<std::size_t>(n)]);
      continue;
    }
    if (ReadRawDefinition(n, path) == TRawDefinitionRead::Damaged)
      damaged.push_back(std::move(path));
  }
  // Rebuilt before the message, so the formats that did load are openable while the dialog is up.
  RebuildRawExtensionList();
  if (damaged.empty())
    return;
  std::string text = "Diese RAW Format Dateien konnten nicht gelesen werden, ihre Formate bleiben leer:";
  for (const std::string &path : damaged)
    text += "\r\n" + path;
  MessageDialog(text, DialogKind::Warning);
}

std::string WriteRawDefinition(int n) {
  if (n < 1 || n > RawFormatCount)
    return std::string();
  const Trawformat &f = RawFormats[static_cast<std::size_t>(n)];
  std::string text;
  // Both text fields and numbers go through OneLine, which keeps the fixed line positions
  // ReadRawDefinition counts on.
  const auto add = [&text](const std::string &line) { text += OneLine(line) + "\r\n"; };
  add(f.Extension);
  add(std::to_string(f.HeaderLength));
  add(std::to_string(f.Width));
  add(std::to_string(f.Height));
  add(std::to_string(f.BitsPerPixel));
  add(f.SwapBytes ? "Intel" : "Win");
  add(f.Use ? "Verwenden" : "Nicht verwenden");
  add(f.ColorInterpolation ? "Farbinterpolation" : "Keine Farbinterpolation");
  // A mosaic name held while the flag is off is not written, so it is empty after the next load.
  if (f.ColorInterpolation)
    add(f.MosaicFile);
  return WriteProgramFile(ProgramDir, RawDefinitionName(n), text);
}

bool ReadUserRaw(int slot, const std::string &fileName, bool thumbnailOnly) {
  if (!IsSlotNumber(slot))
    return false;
  const std::string ext = FileExtension(fileName);
  const Trawformat *format = nullptr;
  // The test for an empty ext matters: cleared entries have an empty extension too, and a file
  // without one would match them. With two formats of the same extension the lower number wins.
  for (int n = 1; n <= RawFormatCount && !ext.empty(); ++n)
    if (AsciiUpper(RawFormats[static_cast<std::size_t>(n)].Extension) == ext) {
      format = &RawFormats[static_cast<std::size_t>(n)];
      break;
    }
  // The definition is a hand-editable file: its sizes are checked before they are used.
  if (!format || format->Width < 1 || format->Height < 1 || format->HeaderLength < 0)
    return false;
  const Trawformat f = *format;
  InFile file(fileName);
  if (!file.IsOpen())
    return false;
  TSampleLayout l;
  l.Width = f.Width;
  l.Height = f.Height;
  l.Channels = 1;
  // A depth other than 8 is read as two bytes a sample, matching RawFormatToFields, which shows it
  // as 16.
  l.BytesPerSample = f.BitsPerPixel == 8 ? 1 : 2;
  l.BigEndian = f.SwapBytes;
  l.Offset = static_cast<std::uint64_t>(f.HeaderLength);
  // Multiplied in 64 bits: two positive 32-bit sizes cannot overflow it.
  const std::uint64_t pixels = static_cast<std::uint64_t>(l.Width) * static_cast<std::uint64_t>(l.Height);
  // The offset is compared first, since the unsigned subtraction would wrap for a file shorter
  // than its header. 640 x 480 samples of two bytes after a 512-byte header need 614912 bytes;
  // extra bytes at the end are accepted.
  if (file.Size() < l.Offset || file.Size() - l.Offset < l.RowBytes() * static_cast<std::uint64_t>(l.Height) ||
      !FitsInMemory(pixels * sizeof(float)))
    return false;

  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  AllocatePlane(img.Planes[1], static_cast<std::size_t>(pixels));
  // Swapping with an empty plane drops what an earlier image left in the other two planes.
  Plane().swap(img.Planes[2]);
  Plane().swap(img.Planes[3]);
  float *planes[3] = {img.Planes[1].data(), nullptr, nullptr};
  bool differs = false;
  // The display statistics come from the samples counted while converting.
  TIntegerCounts counts;
  counts.Start(1, l.BytesPerSample == 1 ? 255 : 65535);
  if (!ReadSampleRows(file, l, l.Height, planes, differs, &counts)) {
    // The slot has not been marked used yet, so dropping the half-filled plane is enough here.
    Plane().swap(img.Planes[1]);
    return false;
  }
  img.Width = l.Width;
  img.Height = l.Height;
  img.PlaneCount = 1;
  img.IsColor = false;
  SlotUsed[static_cast<std::size_t>(slot)] = true;
  // Taken before demosaicing, which can leave a picture of another size in the slot.
  PreviewSourceWidth = l.Width;
  PreviewSourceHeight = l.Height;
  if (OptionFlags[OptionRawInterpolation] != 0 && f.ColorInterpolation) {
    // The counts were of the mosaic: the colour image's statistics take the pass.
    counts.Drop();
    Demosaic(slot, f, thumbnailOnly);
  }
  // Set after Demosaic, whose CopySlot overwrites the slot. The header likewise follows it, so
  // that it is made from the final picture.
  img.Derived = false;
  CreateBasicHeader(slot);
  counts.ResetDisplayAndHistogram(slot, l.BytesPerSample == 1 ? 255 : 65535);
  return true;
}

TRawFormatFields RawFormatToFields(const Trawformat &f) {
  TRawFormatFields fields;
  fields.Extension = f.Extension;
  fields.HeaderLength = std::to_string(f.HeaderLength);
  fields.Width = std::to_string(f.Width);
  fields.Height = std::to_string(f.Height);
  fields.BitsIndex = f.BitsPerPixel == 8 ? 0 : 1;
  fields.ByteOrderIndex = f.SwapBytes ? 0 : 1;
  fields.ColorInterpolation = f.ColorInterpolation;
  fields.MosaicFile = f.MosaicFile;
  fields.Use = f.Use;
  return fields;
}

bool StoreRawFormat(Trawformat &f, const TRawFormatFields &fields) {
  f.Extension = fields.Extension;
  f.ColorInterpolation = fields.ColorInterpolation;
  f.MosaicFile = fields.MosaicFile;
  f.Use = fields.Use;
  // An index outside the list, such as -1 for no selection, gives 8 bits here and low byte first
  // below.
  f.BitsPerPixel = fields.BitsIndex == 1 ? 16 : 8;
  f.SwapBytes = fields.ByteOrderIndex == 0;
  // The chain stops at the first bad number: with a width of "abc" the new header length is in,
  // while the height keeps its old value.
  if (!TryStrToInt(fields.HeaderLength, f.HeaderLength) || !TryStrToInt(fields.Width, f.Width) ||
      !TryStrToInt(fields.Height, f.Height))
    return false;
  f.Changed = true;
  return true;
}

} // namespace quenlith
