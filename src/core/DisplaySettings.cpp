/*
 * Keeps one display record per slot, with levels, gamma and curve for three channels, and stores
 * it as a small text file named after the image. Resetting derives the levels from the image's
 * value range and ends by copying the first channel to the other two, so the channels start equal.
 * Loading parses the whole text into a temporary structure, commits it only when parsing succeeds,
 * and on request clamps the levels and recomputes the histogram. Saving writes the lines in the
 * order the parser reads them, so the two must change together.
 */
#include "core/DisplaySettings.h"

#include "core/TextLines.h"

#include "core/BatchGlobals.h"
#include "core/DisplayOptions.h"
#include "core/FileReplace.h"
#include "core/Histogram.h"
#include "core/NumberText.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

using std::size_t;

namespace quenlith {

std::array<TDisplaySettings, 51> DisplaySettings{};

namespace {

TDisplaySettings &Record(int slot) {
  return DisplaySettings[static_cast<size_t>(slot)];
}

bool SameBits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
bool SameBits(const TCurvePoint &a, const TCurvePoint &b) {
  return SameBits(a.X, b.X) && SameBits(a.Y, b.Y);
}
bool SameBits(const TChannelLevels &a, const TChannelLevels &b) {
  if (!SameBits(a.Gamma, b.Gamma) || !SameBits(a.Black, b.Black) || !SameBits(a.White, b.White) ||
      a.Rounded != b.Rounded || !SameBits(a.CurveStart, b.CurveStart) || !SameBits(a.CurveEnd, b.CurveEnd))
    return false;
  for (size_t i = 0; i < a.CurvePoints.size(); ++i)
    if (!SameBits(a.CurvePoints[i], b.CurvePoints[i]))
      return false;
  return true;
}

void ReportFileProblem(const std::string &text) {
  // A batch run goes on without dialogs; its caller sees the false result.
  if (!BatchRunning)
    MessageDialog(text, DialogKind::Error);
}

// ---- .qnh texts ----

constexpr const char *Line6Text = "gammanull ist jetzt in abgerundet/eckig";
constexpr const char *RoundedText = "abgerundet";
constexpr const char *CorneredText = "eckig";
constexpr const char *LumaText = "NurLgamma";
constexpr const char *RgbText = "RGBgamma";
constexpr const char *SeparateText = "Separate Einstellungen G+B:";
// Larger files are not display settings; the longest real one has under 50 short lines.
constexpr std::uintmax_t MaxQnhBytes = 1u << 20;

// Reads the lines in order. Every line the format requires must be there: a file that
// ends early is truncated, never read as empty lines.
class LineReader {
public:
  explicit LineReader(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  bool AtEnd() const { return next_ >= lines_.size(); }
  bool Text(std::string &text) {
    if (AtEnd()) {
      // Remembered so that LoadDisplaySettings can report a file that ends early differently from
      // one with an unreadable number.
      truncated_ = true;
      return false;
    }
    text = lines_[next_++];
    return true;
  }
  // A finite number that fits a float; otherwise the failing text is kept for the message.
  bool Number(float &value) {
    std::string text;
    if (!Text(text))
      return false;
    double v = 0;
    // The last test rejects values that only a double can hold, such as 1e39.
    if (!TryStrToFloatAnySep(text, v) || !std::isfinite(v) || !std::isfinite(static_cast<float>(v))) {
      badText_ = text;
      return false;
    }
    value = static_cast<float>(v);
    return true;
  }
  bool Truncated() const { return truncated_; }
  const std::string &BadText() const { return badText_; }

private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool truncated_ = false;
  std::string badText_;
};

// Everything a .qnh file sets, parsed before anything is committed.
struct TQnhBlock {
  float Gamma = 1, Black = 0, White = 1;
  bool Rounded = true;
  bool HasPoints = false;
  std::array<TCurvePoint, 5> Points{};
};
struct TQnhContent {
  TQnhBlock Common;
  float RangeLow = 0, RangeHigh = 1;
  bool LumaOnly = false;
  bool Separate = false;
  std::array<TQnhBlock, 2> GreenBlue;
};

// Points are expected only when the block's Gamma lies below CurveModeLimit, the same test
// AppendPoints uses when writing. If the two tests differed, all later lines would be read out of
// step. Gamma must be filled in before this call.
bool ReadPoints(LineReader &in, TQnhBlock &block) {
  block.HasPoints = block.Gamma < CurveModeLimit;
  if (!block.HasPoints)
    return true;
  for (TCurvePoint &p : block.Points)
    if (!in.Number(p.X) || !in.Number(p.Y))
      return false;
  return true;
}

bool ParseQnh(LineReader &in, TQnhContent &q) {
  TQnhBlock &b = q.Common;
  std::string line6, line7, line8;
  // The || chain runs from left to right and stops at the first failure, which fixes the line
  // order: gamma, black, white, range low, range high, then three texts.
  if (!in.Number(b.Gamma) || !in.Number(b.Black) || !in.Number(b.White) || !in.Number(q.RangeLow) ||
      !in.Number(q.RangeHigh) || !in.Text(line6) || !in.Text(line7) || !in.Text(line8))
    return false;
  b.Rounded = line7 == RoundedText;
  // Files of an older form said in line 6 whether a gamma is soft.
  if (line6 == "gammanull" && b.Gamma > 0)
    b.Rounded = true;
  else if (line6 == "no gammanull" && b.Gamma > 0)
    b.Rounded = false;
  q.LumaOnly = line8 == LumaText;
  if (!ReadPoints(in, b))
    return false;
  std::string marker;
  // AtEnd is asked first so that a file without the separate part does not count as truncated. A
  // text other than the marker also ends the parse with success.
  if (in.AtEnd() || !in.Text(marker) || marker != SeparateText)
    return true;
  q.Separate = true;
  // With points in all blocks a file has 8 + 10 + 1 + 2 * (4 + 10) = 47 lines.
  for (TQnhBlock &s : q.GreenBlue) {
    std::string rounded;
    if (!in.Number(s.Gamma) || !in.Number(s.Black) || !in.Number(s.White) || !in.Text(rounded))
      return false;
    s.Rounded = rounded == RoundedText;
    if (!ReadPoints(in, s))
      return false;
  }
  return true;
}

void CommitBlock(const TQnhBlock &src, TChannelLevels &dst) {
  dst.Gamma = src.Gamma;
  dst.Black = src.Black;
  dst.White = src.White;
  dst.Rounded = src.Rounded;
  // Without points the channel keeps the curve it had. With them the two end points are rebuilt
  // from black and white, as the file does not store them.
  if (src.HasPoints) {
    dst.CurveStart = {src.Black, 0.0f};
    dst.CurveEnd = {src.White, 1.0f};
    dst.CurvePoints = src.Points;
  }
}

std::string NumberLine(float v) {
  return FormatGeneral(static_cast<double>(v), 15) + "\r\n";
}

void AppendPoints(std::string &out, const TChannelLevels &c) {
  if (!(c.Gamma < CurveModeLimit))
    return;
  for (const TCurvePoint &p : c.CurvePoints)
    out += NumberLine(p.X) + NumberLine(p.Y);
}

} // namespace

std::string DisplaySettingsFileName(const std::string &fileName) {
  const size_t slash = fileName.find_last_of('/');
  const size_t dot = fileName.find_last_of('.');
  // A dot before the last slash belongs to a directory: "/a.b/bild" becomes "/a.b/bild.qnh" and
  // "/a/bild.fit" becomes "/a/bild.qnh".
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExt ? fileName.substr(0, dot) : fileName) + ".qnh";
}

void ResetDisplaySettings(int slot, int maxValue) {
  if (!IsSlotNumber(slot))
    return;
  // Must run first, because ResetDisplayLevels takes MinValue and MaxValue as they stand.
  UpdateMinMax(slot);
  ResetDisplayLevels(slot, maxValue);
}

void ResetDisplayLevels(int slot, int maxValue) {
  if (!IsSlotNumber(slot))
    return;
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  TDisplaySettings &ds = Record(slot);
  TChannelLevels &c = ds.Channels[0];
  if (maxValue <= 0) {
    c.White = ds.RangeHigh = img.MaxValue;
    c.Black = ds.RangeLow = img.MinValue;
  } else {
    // With maxValue 255 and image values from -5 to 300, black and white become 0 and 255 while
    // the range widens to -5 and 300.
    c.White = ds.RangeHigh = static_cast<float>(maxValue);
    c.Black = ds.RangeLow = 0.0f;
    if (img.MaxValue > ds.RangeHigh)
      ds.RangeHigh = img.MaxValue;
    if (img.MinValue < ds.RangeLow)
      ds.RangeLow = img.MinValue;
  }
  // With the option set, an image from 12 to 400 gets 0 for both range low and black. A negative
  // range low is kept, and a white point of 0.1 or less leaves black alone.
  if (OptionSet(OptionBlackAlwaysZero)) {
    if (ds.RangeLow > 0)
      ds.RangeLow = 0;
    if (c.White > 0.1f)
      c.Black = 0;
  }
  c.Gamma = 1.0f;
  ResetDisplayMode(slot);
  ds.SqrtAxis = false;
  ds.LumaOnly = false;
  c.Rounded = true;
  ds.Dirty = true;
  ds.LayerSet = 0;
  ds.RangeFollowsLevels = false;
  ds.SeparateChannel = 0;
  // The curve needs the final black and white, and it must exist before the copy below carries it
  // to the other two channels.
  LayOutCurvePoints(slot, 1);
  CopyDisplayChannelSettings(slot);
}

void CopyDisplayChannelSettings(int slot) {
  if (!IsSlotNumber(slot))
    return;
  TDisplaySettings &ds = Record(slot);
  ds.Channels[1] = ds.Channels[0];
  ds.Channels[2] = ds.Channels[0];
  ds.SeparateChannel = 0;
}

bool DisplayChannelsEqual(int slot) {
  if (!IsSlotNumber(slot))
    return true;
  const TDisplaySettings &ds = Record(slot);
  return SameBits(ds.Channels[1], ds.Channels[0]) && SameBits(ds.Channels[2], ds.Channels[0]);
}

float DisplayBlackPoint(int slot) {
  if (!IsSlotNumber(slot))
    return 0.0f;
  const TDisplaySettings &ds = Record(slot);
  if (ds.SeparateChannel <= 0)
    return ds.Channels[0].Black;
  // Takes the lowest black, as DisplayWhitePoint takes the highest white, so the pair spans all
  // three channels.
  return std::min({ds.Channels[0].Black, ds.Channels[1].Black, ds.Channels[2].Black});
}

float DisplayWhitePoint(int slot) {
  if (!IsSlotNumber(slot))
    return 1.0f;
  const TDisplaySettings &ds = Record(slot);
  if (ds.SeparateChannel <= 0)
    return ds.Channels[0].White;
  return std::max({ds.Channels[0].White, ds.Channels[1].White, ds.Channels[2].White});
}

int SelectedDisplayChannel(int slot) {
  if (slot < 1 || !IsSlotNumber(slot))
    return 1;
  const int s = Record(slot).SeparateChannel;
  // The result counts from 1, so callers index Channels with it minus 1; common settings (0) also
  // give 1.
  return s >= 1 && s <= 3 ? s : 1;
}

void DropSeparateChannelSettings(int slot) {
  if (!IsUsedSlot(slot) || !SlotImage[static_cast<size_t>(slot)].IsColor)
    return;
  TDisplaySettings &ds = Record(slot);
  if (ds.SeparateChannel <= 0)
    return;
  // The second channel's settings win and replace those of the first and third, which are lost.
  ds.Channels[0] = ds.Channels[1];
  ds.Channels[2] = ds.Channels[1];
  ds.SeparateChannel = 0;
  ds.LumaOnly = false;
  ds.Dirty = true;
}

void LayOutCurvePoints(int slot, int channel) {
  if (slot < 1 || !IsSlotNumber(slot) || channel < 1 || channel > 3)
    return;
  TChannelLevels &c = Record(slot).Channels[static_cast<size_t>(channel - 1)];
  c.CurveStart = {c.Black, 0.0f};
  c.CurveEnd = {c.White, 1.0f};
  const double b = c.Black;
  const double w = c.White;
  // Five evenly spaced points put the curve on a straight line: black 0 and white 600 give X 100,
  // 200, 300, 400 and 500 with Y from 1/6 to 5/6.
  for (int i = 1; i <= 5; ++i)
    c.CurvePoints[static_cast<size_t>(i - 1)] = {static_cast<float>(b + i * (w - b) / 6.0),
                                                 static_cast<float>(i / 6.0)};
}

void ResetDisplayMode(int slot) {
  if (!IsSlotNumber(slot))
    return;
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  Record(slot).PaletteMode = !img.IsColor ? PaletteGrey : (img.ColorModel == 1 ? PaletteYuv : PaletteRgb);
}

void CopyDisplaySettings(int srcSlot, int dstSlot) {
  if (!IsSlotNumber(srcSlot) || !IsSlotNumber(dstSlot) || srcSlot == dstSlot)
    return;
  Record(dstSlot) = Record(srcSlot);
  // Set after the copy, which would otherwise replace it with the source's flag.
  Record(dstSlot).Dirty = true;
}

bool LoadDisplaySettings(int slot, const std::string &fileName, bool apply, std::string *problem) {
  // A caller that passes problem gets the text there and no dialog appears; otherwise
  // ReportFileProblem decides.
  const auto report = [problem](const std::string &text) {
    if (problem)
      *problem = text;
    else
      ReportFileProblem(text);
  };
  const std::string name = DisplaySettingsFileName(fileName);
  if (slot < 1 || !IsSlotNumber(slot))
    return false;
  const std::filesystem::path path(name);
  std::error_code ec;
  // An image without a settings file is an ordinary case: false, with no message.
  if (!std::filesystem::exists(path, ec))
    return false;

  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  std::string content;
  bool readable = !ec && size <= MaxQnhBytes;
  if (readable) {
    std::ifstream in(path, std::ios::binary);
    content.resize(static_cast<size_t>(size));
    readable = in && in.read(content.data(), static_cast<std::streamsize>(size)) &&
               in.gcount() == static_cast<std::streamsize>(size);
  }
  if (!readable) {
    report("Die Datei \"" + name + "\" kann nicht gelesen werden.");
    return false;
  }

  LineReader reader(SplitLines(content));
  TQnhContent q;
  if (!ParseQnh(reader, q)) {
    report(reader.Truncated() ? "Die Datei \"" + name + "\" ist unvollständig."
                              : std::string(ConversionError(reader.BadText()).what()));
    return false;
  }

  // The slot is untouched up to here, so a file that fails to parse leaves the old settings in
  // place. The reset gives defaults to fields the text does not carry, such as SqrtAxis, before
  // the commits overwrite the rest.
  ResetDisplaySettings(slot, 0);
  TDisplaySettings &ds = Record(slot);
  CommitBlock(q.Common, ds.Channels[0]);
  ds.RangeLow = q.RangeLow;
  ds.RangeHigh = q.RangeHigh;
  ds.LumaOnly = q.LumaOnly;
  if (q.Separate) {
    CommitBlock(q.GreenBlue[0], ds.Channels[1]);
    CommitBlock(q.GreenBlue[1], ds.Channels[2]);
    // A value above 0 turns separate settings on, and 1 selects the first channel.
    ds.SeparateChannel = 1;
  } else {
    CopyDisplayChannelSettings(slot);
  }
  if (apply) {
    ClampDisplayLevels(slot, true);
    ComputeHistogram(slot, false, true);
  }
  return true;
}

bool SaveDisplaySettings(int slot, const std::string &fileName) {
  if (!IsSlotNumber(slot))
    return false;
  const std::string name = DisplaySettingsFileName(fileName);
  const TDisplaySettings &ds = Record(slot);
  const TChannelLevels &c = ds.Channels[0];
  std::string out;
  out += NumberLine(c.Gamma) + NumberLine(c.Black) + NumberLine(c.White);
  out += NumberLine(ds.RangeLow) + NumberLine(ds.RangeHigh);
  out += std::string(Line6Text) + "\r\n";
  out += std::string(c.Rounded ? RoundedText : CorneredText) + "\r\n";
  out += std::string(ds.LumaOnly ? LumaText : RgbText) + "\r\n";
  AppendPoints(out, c);
  // Separate settings that are equal bit for bit are left out, so such a slot reloads with common
  // settings.
  if (ds.SeparateChannel > 0 && !DisplayChannelsEqual(slot)) {
    out += std::string(SeparateText) + "\r\n";
    for (size_t b = 1; b <= 2; ++b) {
      const TChannelLevels &s = ds.Channels[b];
      out += NumberLine(s.Gamma) + NumberLine(s.Black) + NumberLine(s.White);
      out += std::string(s.Rounded ? RoundedText : CorneredText) + "\r\n";
      AppendPoints(out, s);
    }
  }
  if (!WriteFileReplacing(name, out)) {
    ReportFileProblem("Die Datei \"" + name + "\" kann nicht geschrieben werden.");
    return false;
  }
  return true;
}

} // namespace quenlith
