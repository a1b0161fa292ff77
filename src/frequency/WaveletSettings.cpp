/*
 * Carries wavelet noise filter settings from text to pixels: the field texts are read from or
 * written to a file, converted to numbers, and used to threshold and rebuild a Laplacian pyramid
 * plane by plane. Texts stay unparsed until WaveletValues runs, so a file can load and still be
 * refused at computation. RunWaveletFilter leaves its coefficients in pyramid 0, and
 * PreviewWaveletGains rebuilds from them, so a preview needs an earlier filter run. Parsers and
 * converters fill a local first and hand it over only on success.
 */
#include "frequency/WaveletSettings.h"

#include "core/FileReplace.h"
#include "core/NumberText.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "core/TextLines.h"
#include "display/ChannelProgress.h"
#include "frequency/LaplacianPyramid.h"

#include <cmath>
#include <filesystem>

namespace quenlith {

TWaveletSettings WaveletSettings;

namespace {

// A settings file is eleven short lines; anything much longer is not one.
constexpr std::uintmax_t MaxWaveletFileSize = 4096;

// The 1e30 limit keeps the narrowing below float's maximum of about 3.4e38. On refusal value is
// untouched.
bool FiniteNumber(const std::string &text, float &value) {
  double v = 0.0;
  if (!TryStrToFloatAnySep(text, v) || !std::isfinite(v) || std::fabs(v) > 1e30)
    return false;
  value = static_cast<float>(v);
  return true;
}

} // namespace

// Squaring gives finer steps at the low end: position 8 gives 0.25, 16 gives 1.00 and 32 gives
// 4.00.
std::string WaveletLayerText(int position) {
  const double v = position / 16.0;
  return FormatFixed(v * v, 2);
}

// The slider's ends, 2 and 76, give 0.01 and 9.24; the default 25 gives 1.00.
std::string WaveletTotalText(int position) {
  const double v = position / 25.0;
  return FormatFixed(v * v, 2);
}

bool WaveletValues(const TWaveletSettings &s, TWaveletValues &values, std::string &problem) {
  if (s.Hardness < 0 || s.Hardness > 3) {
    problem = "Thresholdhärte " + std::to_string(s.Hardness) + " liegt nicht zwischen 0 und 3";
    return false;
  }
  TWaveletValues v;
  v.Hardness = s.Hardness;
  v.HighQuality = s.HighQuality;
  float total = 0.0f;
  // Always returns false, so a caller can set the problem and leave in one statement.
  const auto bad = [&](const std::string &text) {
    problem = "'" + text + "' ist keine gültige Gleitkommazahl";
    return false;
  };
  if (!FiniteNumber(s.Total, total))
    return bad(s.Total);
  for (std::size_t i = 0; i < 4; ++i) {
    float noise = 0.0f, gain = 0.0f;
    if (!FiniteNumber(s.Noise[i], noise))
      return bad(s.Noise[i]);
    if (!FiniteNumber(s.Gains[i], gain))
      return bad(s.Gains[i]);
    // Text i belongs to layer i + 1. With a total of 2, a noise text of 1.50 becomes 3.0; gains
    // are not scaled by the total.
    v.Noise[i + 1] = noise * total;
    v.Gains[i + 1] = gain;
  }
  values = v;
  return true;
}

bool ReadWaveletFile(const std::string &fileName, TWaveletSettings &settings, std::string &problem) {
  std::string bytes;
  if (const TSmallFileRead read = ReadSmallFile(fileName, MaxWaveletFileSize, bytes); read != TSmallFileRead::Ok) {
    problem = SmallFileProblem(read, fileName, "Keine Wavelet-Einstellungsdatei: ");
    return false;
  }
  const std::vector<std::string> lines = SplitLines(bytes);
  if (lines.size() < 10) {
    problem = "Keine Wavelet-Einstellungsdatei (weniger als 10 Zeilen): " + fileName;
    return false;
  }
  int hardness = 0;
  if (!TryStrToInt(lines[0], hardness) || hardness < 0 || hardness > 3) {
    problem = "Ungültige Thresholdhärte '" + lines[0] + "' in " + fileName + " (erlaubt: 0 bis 3)";
    return false;
  }
  TWaveletSettings s;
  s.Hardness = hardness;
  s.Total = lines[1];
  for (std::size_t i = 0; i < 4; ++i) {
    s.Noise[i] = lines[2 + i];
    s.Gains[i] = lines[6 + i];
  }
  // An absent eleventh line, or any text other than the exact word, means the normal quality.
  s.HighQuality = lines.size() > 10 && lines[10] == "highqual";
  settings = s;
  return true;
}

std::string WaveletFileText(const TWaveletSettings &s) {
  std::string text = std::to_string(s.Hardness) + "\r\n" + s.Total + "\r\n";
  for (const std::string &n : s.Noise)
    text += n + "\r\n";
  for (const std::string &g : s.Gains)
    text += g + "\r\n";
  text += s.HighQuality ? "highqual\r\n" : "loqual\r\n";
  return text;
}

std::string WaveletFileName(const std::string &fileName) {
  std::filesystem::path path(fileName);
  path.replace_extension(".wvl");
  return path.string();
}

bool WriteWaveletFile(const std::string &fileName, const TWaveletSettings &settings, std::string *writtenName) {
  const std::string name = WaveletFileName(fileName);
  // Set before writing, so the caller has the name for a message even when the write fails.
  if (writtenName)
    *writtenName = name;
  return WriteFileReplacing(name, WaveletFileText(settings));
}

bool LoadWaveletSettings(const std::string &fileName) {
  std::string problem;
  TWaveletSettings s;
  if (!ReadWaveletFile(fileName, s, problem)) {
    MessageDialog(problem, DialogKind::Error);
    return false;
  }
  WaveletSettings = s;
  return true;
}

bool RunWaveletFilter(int srcSlot, int dstSlot, TImageRect &rect, const TWaveletValues &values, bool progress,
                      const std::string &caption) {
  if (!IsUsedSlot(srcSlot) || !IsUsedSlot(dstSlot))
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  const FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  if (src.Width != dst.Width || src.Height != dst.Height)
    return false;
  // Both edges are inclusive: on an image 100 wide, Left -5 and Right 120 become 0 and 99.
  TImageRect r{std::max(rect.Left, 0), std::max(rect.Top, 0), std::min(rect.Right, dst.Width - 1),
               std::min(rect.Bottom, dst.Height - 1)};
  // The emptiness tests come first, so no pyramid is built for an empty rectangle; rect is handed
  // back only after a successful build.
  if (r.Left > r.Right || r.Top > r.Bottom || !BuildLaplacianPyramid(srcSlot, 0, MaxLaplacianLevels, r))
    return false;
  rect = r;
  const double h = dst.Height;
  const auto show = [&](int plane, double row) {
    if (progress)
      ShowChannelProgress(dstSlot, dstSlot, plane, static_cast<float>(std::nearbyint(row)), false, false, false, false,
                          caption);
  };
  // Lives outside the loop, so every plane's thresholding gets the same object.
  TFinestLevelNoise finest;
  for (int plane = FirstWorkChannel(dstSlot); plane <= std::min(3, dst.PlaneCount); NextWorkChannel(dstSlot, plane)) {
    show(plane, values.HighQuality ? 0.05 * h : 0.3 * h);
    if (AbortRequested)
      return false;
    if (!ThresholdLaplacianLevels(srcSlot, 0, plane, values.Hardness, values.Noise, MaxLaplacianLevels,
                                  values.HighQuality, progress && values.HighQuality, dstSlot, r, caption, &finest) ||
        AbortRequested)
      return false;
    show(plane, values.HighQuality ? h - 1 : 0.7 * h);
    // Last chance to stop before this plane is written; planes finished earlier stay filtered.
    if (AbortRequested)
      return false;
    ReconstructLaplacianPyramid(0, dstSlot, plane, MaxLaplacianLevels, values.Gains, r);
  }
  return true;
}

bool PreviewWaveletGains(int dstSlot, const TImageRect &rect, const std::array<float, 5> &gains) {
  if (!IsUsedSlot(dstSlot))
    return false;
  const FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  bool any = false;
  // The rebuild stands left of the ||, otherwise the first success would skip the remaining
  // planes.
  for (int plane = FirstWorkChannel(dstSlot); plane <= std::min(3, dst.PlaneCount); NextWorkChannel(dstSlot, plane))
    any = ReconstructLaplacianPyramid(0, dstSlot, plane, MaxLaplacianLevels, gains, rect) || any;
  return any;
}

bool ApplyWaveletFile(int srcSlot, int dstSlot, const std::string &fileName) {
  TWaveletSettings s;
  TWaveletValues values;
  std::string problem;
  if (!ReadWaveletFile(fileName, s, problem) || !WaveletValues(s, values, problem))
    return false;
  if (!IsUsedSlot(srcSlot) || !IsUsedSlot(dstSlot))
    return false;
  // A stop request left from an earlier run would end the filter at its first check.
  AbortRequested = false;
  // Must precede RegionToRect, which takes no slot and reads the current region; that region stays
  // changed afterwards.
  RegionWholeImage(dstSlot);
  TImageRect rect = RegionToRect();
  return RunWaveletFilter(srcSlot, dstSlot, rect, values, false, std::string());
}

} // namespace quenlith
