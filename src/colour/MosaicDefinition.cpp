/*
 * Keeps one demosaic settings record consistent, moves it to and from text files, and applies it
 * to images held in numbered slots. The control rules change the record passed to them and publish
 * parts of it in shared globals: the pattern and row mode for code that looks up pixel colours,
 * and the last chosen algorithm for the next showing. File loading parses into a copy, commits it
 * only on success, and then calls one hook so that an open dialog can follow. For a raw image, the
 * preparation step fills multipliers and pattern from camera data, and the multiplier step later
 * parses those texts, stores the pattern and rewrites the pixels.
 */
#include "colour/MosaicDefinition.h"

#include "colour/CameraProfiles.h"
#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/FileReplace.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/ColourSensorServices.h"
#include "measure/ColorConversion.h"
#include "measure/MosaicPattern.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quenlith {

// ---- Bayer patterns ----

int PatternIndexFromFilterCode(std::uint32_t filters) {
  switch (filters) {
  case 0x94949494u:
    return 0;
  case 0x61616161u:
    return 1;
  case 0x49494949u:
    return 2;
  case 0x16161616u:
    return 3;
  default:
    return -1;
  }
}

void SetBayerPattern(DemosaicSettings &settings, int patternIndex) {
  if (patternIndex < 0 || patternIndex >= BayerPatternCount)
    return;
  // The table is row by row, so index 1 with {1, 0, 2, 1} gives rows {1, 0} and {2, 1}. Rows 2 and
  // 3 of the record stay as they were.
  const int *codes = BayerPatternCodes[patternIndex];
  settings.Codes[0] = {codes[0], codes[1]};
  settings.Codes[1] = {codes[2], codes[3]};
}

// ---- The rules of the controls ----

bool IsPatternCode(int code) {
  return code >= -1 && code < ColourCodeCount;
}

namespace {
// Rows beyond this count keep their old codes in the record, so code that judges or shifts the
// pattern has to stop here.
int UsedRows(const DemosaicSettings &settings) {
  return settings.FourRows ? 4 : 2;
}
} // namespace

bool PatternIsBayer(const DemosaicSettings &settings) {
  const auto &c = settings.Codes;
  return !settings.FourRows && IsBayerQuad(c[0][0], c[0][1], c[1][0], c[1][1]);
}

bool GenerateButtonEnabled(const DemosaicSettings &settings) {
  // PatternIsBayer looks at the first two rows and refuses four, so it settles the matter for the
  // Bayer algorithms. The loop below must test for -1 itself, since IsPatternCode accepts that as
  // "no choice".
  if (settings.Algorithm > DemosaicLinear)
    return PatternIsBayer(settings);
  for (int y = 0; y < UsedRows(settings); ++y)
    for (int code : settings.Codes[static_cast<std::size_t>(y)])
      if (code < 0 || code >= ColourCodeCount)
        return false;
  return true;
}

void StoreMosaicPattern(const DemosaicSettings &settings) {
  // All eight boxes are stored even when two rows are used; RowMode, one less than the number of
  // used rows, tells which of them count.
  for (std::size_t y = 0; y < 4; ++y)
    for (std::size_t x = 0; x < 2; ++x)
      MosaicPattern[y][x] = IsPatternCode(settings.Codes[y][x]) ? settings.Codes[y][x] : -1;
  RowMode = settings.FourRows ? 3 : 1;
}

void ShiftPatternDown(DemosaicSettings &settings) {
  auto &c = settings.Codes;
  // Rotating by three puts the last row first: rows a, b, c, d become d, a, b, c. With two rows,
  // {0, 1}, {1, 2} (RGGB) becomes {1, 2}, {0, 1} (GBRG).
  if (settings.FourRows)
    std::rotate(c.begin(), c.begin() + 3, c.end());
  else
    std::swap(c[0], c[1]);
}

void ShiftPatternRight(DemosaicSettings &settings) {
  for (int y = 0; y < UsedRows(settings); ++y) {
    auto &row = settings.Codes[static_cast<std::size_t>(y)];
    std::swap(row[0], row[1]);
  }
}

// Turning the rows on for a Bayer algorithm also replaces the remembered algorithm, because
// SelectAlgorithm records the change to linear. Its linear branch leaves FourRows alone, so the
// value set first survives.
void SetFourRows(DemosaicSettings &settings, bool on) {
  settings.FourRows = on;
  // The Bayer algorithms know two rows only.
  if (on && settings.Algorithm > DemosaicLinear)
    SelectAlgorithm(settings, DemosaicLinear);
}

void SelectAlgorithm(DemosaicSettings &settings, int algorithm) {
  algorithm = std::clamp(algorithm, static_cast<int>(DemosaicNone), static_cast<int>(DemosaicNeural));
  settings.Algorithm = algorithm;
  if (algorithm <= DemosaicLinear) {
    // PixFilter loses its tick here, while Highlights keeps its value and is merely disabled, so
    // the choice is back when a Bayer algorithm is selected again.
    settings.PixFilter = false;
    settings.PixFilterEnabled = false;
    settings.HighlightsEnabled = false;
  } else {
    // This has to come before the pattern test: PatternIsBayer is false while FourRows is set, and
    // a good Bayer pattern in the first two rows would be overwritten with RGGB.
    settings.FourRows = false;
    if (!PatternIsBayer(settings))
      SetBayerPattern(settings, 0);
    settings.PixFilterEnabled = true;
    settings.HighlightsEnabled = true;
  }
  DebayerAlgorithm = algorithm;
}

void PrepareSettingsForShowing(DemosaicSettings &settings) {
  // An algorithm already chosen is left alone. The remembered one may be 0 (linear), in which case
  // both switches below stay disabled.
  if (settings.Algorithm < 0 && PatternIsBayer(settings))
    settings.Algorithm = std::min(DebayerAlgorithm < 0 ? static_cast<int>(DemosaicVng) : DebayerAlgorithm,
                                  static_cast<int>(DemosaicNeural));
  settings.PixFilterEnabled = settings.Algorithm > DemosaicLinear;
  settings.HighlightsEnabled = settings.PixFilterEnabled;
}

// ---- Mosaic files ----

namespace {

// These words belong to the file format and must not be translated: the parser compares with
// exactly "Ja" and takes any other text as no.
const char *YesNo(bool on) {
  return on ? "Ja" : "Nein";
}

// An edit's text on one line of the file.
std::string OneLine(std::string text) {
  // A break inside an edit would add a line to the file and shift each value after it when read
  // back. CR and LF each become a space, so CR LF leaves two.
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// The views point into the caller's bytes, which must outlive them. Empty lines are kept because
// position gives a line its meaning, but a final line end adds no extra line: "a", CR LF, CR LF,
// "b" gives "a", "" and "b".
std::vector<std::string_view> SplitLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    start = end + 1;
    if (bytes[end] == '\r' && start < bytes.size() && bytes[start] == '\n')
      ++start;
  }
  return lines;
}

} // namespace

// The order written here must match the order ParseMosaicFile reads, since lines carry no names.
// Two rows give 16 lines, four rows 20.
std::string MosaicFileText(const DemosaicSettings &s) {
  std::string text;
  const auto line = [&text](const std::string &value) { text.append(value).append("\r\n"); };
  for (std::size_t y = 0; y < 2; ++y)
    for (std::size_t x = 0; x < 2; ++x)
      line(std::to_string(s.Codes[y][x]));
  line(YesNo(s.FourRows));
  if (s.FourRows)
    for (std::size_t y = 2; y < 4; ++y)
      for (std::size_t x = 0; x < 2; ++x)
        line(std::to_string(s.Codes[y][x]));
  line(std::to_string(s.Algorithm));
  line(YesNo(s.PixFilter));
  for (const std::string *edit : {&s.RedMultiplier, &s.BlueMultiplier, &s.Bias, &s.RedSizeRatio, &s.BlueSizeRatio,
                                  &s.Green1Multiplier, &s.NetworkFile})
    line(OneLine(*edit));
  line(YesNo(s.Highlights));
  line(YesNo(s.CameraProfile));
  return text;
}

bool ParseMosaicFile(std::string_view bytes, DemosaicSettings &settings, std::string *problem) {
  const std::vector<std::string_view> lines = SplitLines(bytes);
  std::size_t next = 0;
  const auto more = [&] { return next < lines.size(); };
  // Reading goes into a copy, so a failure at a later line cannot leave the caller's settings half
  // replaced.
  DemosaicSettings s = settings;
  bool ok = true;
  const auto readInt = [&](int &value) {
    const std::size_t number = next + 1;
    const std::string_view text = more() ? lines[next++] : std::string_view{};
    // After the first failure further lines are consumed but not parsed, so the message keeps
    // naming the first bad line, counted from 1.
    if (!ok || TryStrToInt(text, value))
      return;
    ok = false;
    if (problem)
      *problem = "Zeile " + std::to_string(number) + ": '" + std::string(text) + "' ist kein gültiger Integerwert";
  };
  const auto readCode = [&](int &code) {
    readInt(code);
    // A number outside the range is no error, unlike text that is no number: 7 simply becomes "no
    // choice".
    if (!IsPatternCode(code))
      code = -1;
  };
  for (std::size_t y = 0; y < 2; ++y)
    for (std::size_t x = 0; x < 2; ++x)
      readCode(s.Codes[y][x]);
  // The test of more() comes first so that next never runs past the end of a short file.
  s.FourRows = more() && lines[next++] == "Ja";
  if (s.FourRows)
    for (std::size_t y = 2; y < 4; ++y)
      for (std::size_t x = 0; x < 2; ++x)
        readCode(s.Codes[y][x]);
  // Set explicitly because the copy still holds the caller's algorithm, which must not show
  // through when the file has no such line.
  s.Algorithm = DemosaicLinear;
  if (more())
    readInt(s.Algorithm);
  s.Algorithm = std::clamp(s.Algorithm, static_cast<int>(DemosaicNone), static_cast<int>(DemosaicNeural));
  const auto readYes = [&] { return more() && lines[next++] == "Ja"; };
  s.PixFilter = readYes();
  // Bias is subtracted, so its neutral value is 0 and not 1; it is preset here and left out of the
  // "1.00" default in the loop. A line that is present but empty is taken as empty text, not as
  // the default.
  s.Bias = "0";
  for (std::string *edit : {&s.RedMultiplier, &s.BlueMultiplier, &s.Bias, &s.RedSizeRatio, &s.BlueSizeRatio,
                            &s.Green1Multiplier, &s.NetworkFile}) {
    if (more())
      *edit = std::string(lines[next++]);
    else if (edit != &s.Bias)
      *edit = "1.00";
  }
  s.Highlights = readYes();
  s.CameraProfile = readYes();
  if (!ok)
    return false;
  settings = s;
  return true;
}

bool ReadMosaicFile(const std::string &fileName, DemosaicSettings &settings) {
  std::error_code ec;
  const std::filesystem::path path(fileName);
  if (fileName.empty() || !std::filesystem::exists(path, ec))
    return false;
  const auto fail = [&fileName](const std::string &why) {
    MessageDialog("Die Datei \"" + fileName + "\" ist keine gültige Farb-CCD Mosaik-Datei (" + why + ").",
                  DialogKind::Error);
    return false;
  };
  if (!std::filesystem::is_regular_file(path, ec))
    return fail("keine Datei");
  // The size is checked before the buffer is allocated, so picking some huge file by mistake costs
  // no memory.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > MosaicFileMaxBytes)
    return fail(ec ? ec.message() : "zu groß");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::ifstream in(path, std::ios::binary);
  // A read that delivers fewer bytes than the size measured above also fails here, so a partly
  // filled buffer is never parsed.
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    return fail("nicht lesbar");
  std::string problem;
  if (!ParseMosaicFile(bytes, settings, &problem))
    return fail(problem);
  return true;
}

bool WriteMosaicFile(const std::string &fileName, const DemosaicSettings &settings) {
  if (WriteFileReplacing(fileName, MosaicFileText(settings)))
    return true;
  MessageDialog("Die Datei \"" + fileName + "\" kann nicht geschrieben werden.", DialogKind::Error);
  return false;
}

std::string MosaicFileName(const std::string &name) {
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  // A dot counts only after the last slash: "/a.b/raw" becomes "/a.b/raw.qcm", while "/a/m31.fit"
  // becomes "/a/m31.qcm".
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExt ? name.substr(0, dot) : name) + ".qcm";
}

bool LoadMosaicDefinition(const std::string &fileName) {
  DemosaicSettings &s = CurrentDemosaicSettings();
  if (!ReadMosaicFile(fileName, s))
    return false;
  // The file does not store this flag, so it is derived from the loaded algorithm, and before the
  // hook runs so that the listener sees it.
  s.HighlightsEnabled = s.Algorithm > DemosaicLinear;
  NotifyDemosaicSettingsChanged();
  return true;
}

std::function<void()> &DemosaicSettingsChangedHook() {
  // One hook exists for the whole program, created on first use; assigning a new function replaces
  // the previous one.
  static std::function<void()> hook;
  return hook;
}

void NotifyDemosaicSettingsChanged() {
  // Without a dialog the hook is empty, and calling an empty std::function would throw.
  if (const auto &hook = DemosaicSettingsChangedHook())
    hook();
}

void InstallMosaicDefinitionServices() {
  TColourSensorServices &services = ColourSensorServices();
  services.loadMosaicFile = [](const std::string &fileName) { return LoadMosaicDefinition(fileName); };
  services.demosaicAlgorithm = [] { return CurrentDemosaicSettings().Algorithm; };
  // Switching the list for a preview is no choice of the user: the kept algorithm stays.
  services.setDemosaicAlgorithm = [](int index) {
    // Writing the field directly, not through SelectAlgorithm, also leaves the pattern, the four
    // rows and the enable flags as they are.
    CurrentDemosaicSettings().Algorithm =
        std::clamp(index, static_cast<int>(DemosaicNone), static_cast<int>(DemosaicNeural));
    NotifyDemosaicSettingsChanged();
  };
}

// ---- Commands ----

bool CameraMultiplierTexts(const std::array<float, 4> &whiteBalance, std::string &red, std::string &blue) {
  const double green = whiteBalance[1];
  const double r = whiteBalance[0] / green;
  const double b = whiteBalance[2] / green;
  // Both ratios are checked before either text is written, so the caller never gets a new red
  // beside an old blue. For {4, 2, 3} the texts are "2.0000" and "1.5000".
  if (green == 0.0 || !std::isfinite(r) || !std::isfinite(b))
    return false;
  red = FormatFixed(r, 4);
  blue = FormatFixed(b, 4);
  return true;
}

TMosaicStart PrepareMosaicRaw(int slot, DemosaicSettings &settings) {
  if (!IsUsedSlot(slot) || slot < 1)
    return TMosaicStart::NoImage;
  const FIT &raw = SlotImage[static_cast<std::size_t>(slot)];
  if (raw.IsColor || raw.PlaneCount != 1) {
    MessageDialog(GetLangText(16137, "Das Bild muß s/w sein"));
    return TMosaicStart::Colour;
  }
  MosaicRawSlot = slot;
  SourceSlot = slot;
  ResultSlot = -1;
  // Cleared before the camera lookup so that the index of an earlier raw cannot pass the range
  // test below and be used for this one.
  CameraPatternIndex = -1;
  try {
    settings.CameraProfileVisible = FindSlotCameraProfile(slot) != TProfileRoad::None;
    // The green multiplier is reset only together with the other two; if the white balance is
    // unusable, all three texts stay.
    if (settings.CameraProfileVisible &&
        CameraMultiplierTexts(raw.WhiteBalance, settings.RedMultiplier, settings.BlueMultiplier))
      settings.Green1Multiplier = "1";
    // The table's pattern column also holds white levels: only 0..3 name a pattern.
    if (CameraPatternIndex < 0 || CameraPatternIndex >= BayerPatternCount)
      CameraPatternIndex = PatternIndexFromFilterCode(raw.CfaPattern);
    if (CameraPatternIndex >= 0) {
      // A square image is not turned. For a portrait raw, index 0 (RGGB) becomes 1 (GRBG).
      if (raw.Width < raw.Height)
        CameraPatternIndex = PortraitPatternIndex[CameraPatternIndex];
      SetBayerPattern(settings, CameraPatternIndex);
    }
  } catch (const std::exception &) {
    // The camera only helps: without it the dialog starts from the pattern it has.
  }
  return TMosaicStart::Ready;
}

bool ApplyRawMultipliers(int slot, const DemosaicSettings &settings) {
  if (!IsUsedSlot(slot) || slot < 1)
    return false;
  FIT &raw = SlotImage[static_cast<std::size_t>(slot)];
  const std::size_t count = static_cast<std::size_t>(raw.Width) * static_cast<std::size_t>(std::max(raw.Height, 0));
  // The plane must hold width times height values, because the row loop below writes that many
  // without further checks.
  if (raw.IsColor || raw.PlaneCount != 1 || raw.Width < 1 || raw.Height < 1 || raw.Planes[1].size() < count)
    return false;
  double factor[4] = {}; // bias, red, blue, green of the even rows
  const std::string *texts[4] = {&settings.Bias, &settings.RedMultiplier, &settings.BlueMultiplier,
                                 &settings.Green1Multiplier};
  // All four texts are parsed before the pattern or a pixel is touched, so a bad last one still
  // leaves everything unchanged.
  for (int i = 0; i < 4; ++i)
    if (!TryStrToFloatAnySep(*texts[i], factor[i]) || !std::isfinite(factor[i])) {
      MessageDialog(ConversionError(*texts[i]).what(), DialogKind::Error);
      return false;
    }
  StoreMosaicPattern(settings);
  const double bias = factor[0];
  // Per pattern cell (row 0..3 as the code lookup takes y & 1, column 0..1): the factor.
  double cellFactor[2][2][2]; // [y & 1][x & 1][even row]
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      const int code = MosaicPattern[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
      const bool known = code >= 0 && code < ColourCodeCount;
      // Red is asked first, so a code holding both red and blue takes the red factor. A box
      // without a choice is treated like green.
      for (int even = 0; even < 2; ++even)
        cellFactor[y][x][even] = known && ColourCodeTable[code][0]   ? factor[1]
                                 : known && ColourCodeTable[code][2] ? factor[2]
                                 : even                              ? factor[3]
                                                                     : 1.0;
    }
  float *plane = raw.Planes[1].data();
  const std::size_t width = static_cast<std::size_t>(raw.Width);
  // Workers get separate rows and share only factors that no longer change. With RGGB, bias 100,
  // Rmul 2, Bmul 1.5 and G1mul 1.1, a value of 300 becomes 400 on red, 300 on blue, 220 on green
  // in even rows and 200 on green in odd rows.
  ParallelRows(0, raw.Height, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      float *row = plane + static_cast<std::size_t>(y) * width;
      const double *f0 = cellFactor[y & 1][0];
      const double *f1 = cellFactor[y & 1][1];
      const int even = (y & 1) == 0 ? 1 : 0;
      // Pixels without data are skipped; the arithmetic could turn their marker into an ordinary
      // brightness.
      for (std::size_t x = 0; x < width; ++x)
        if (IsValid(row[x]))
          row[x] = static_cast<float>((row[x] - bias) * ((x & 1) ? f1[even] : f0[even]));
    }
  });
  // The multipliers are now contained in the pixels. Were the old balance kept, PrepareMosaicRaw
  // would offer it again and it would be applied twice.
  raw.WhiteBalance = {1.0f, 1.0f, 1.0f, 1.0f};
  ComputeHistogram(slot, false, true);
  RedrawImage(slot);
  RefreshHistogramWindow();
  return true;
}

int MakeBayerFromRgb(int source) {
  if (!IsUsedSlot(source) || source < 1)
    return -1;
  const int result = FindFreeSlot();
  if (result < 1) {
    MessageDialog(GetLangText(8969, "Es sind zu viele Bilder geöffnet"));
    return -1;
  }
  FIT &src = SlotImage[static_cast<std::size_t>(source)];
  // The conversion works on the source slot itself, since its planes are read directly below.
  if (src.IsColor && src.ColorModel == 1)
    YuvToRgb(source);
  // This sets up the result slot; the grey pixels it leaves are all overwritten by the mosaic
  // loop.
  if (!ColorToGray(source, result, false))
    return -1;
  const FIT &rgb = SlotImage[static_cast<std::size_t>(source)];
  FIT &mosaic = SlotImage[static_cast<std::size_t>(result)];
  const std::size_t width = static_cast<std::size_t>(mosaic.Width);
  const std::size_t count = width * static_cast<std::size_t>(mosaic.Height);
  for (int p = 1; p <= 3; ++p)
    if (rgb.Planes[static_cast<std::size_t>(p)].size() < count)
      return -1;
  float *out = mosaic.Planes[1].data();
  ParallelRows(0, mosaic.Height, [&](int first, int end) {
    for (int y = first; y < end; ++y)
      for (std::size_t x = 0; x < width; ++x) {
        // RGGB: red where x and y are even, blue where both are odd.
        const bool evenRow = (y & 1) == 0, evenColumn = (x & 1) == 0;
        // Planes 1, 2 and 3 are red, green and blue. Pixel x = 3, y = 2 lies in an even row and an
        // odd column, so it takes green.
        const int plane = evenRow && evenColumn ? 1 : !evenRow && !evenColumn ? 3 : 2;
        const std::size_t i = static_cast<std::size_t>(y) * width + x;
        out[i] = rgb.Planes[static_cast<std::size_t>(plane)][i];
      }
  });
  MakeDerivedFileName(source, result);
  CopyHeader(source, result);
  // Follows CopyHeader, which would otherwise bring back the colour source's header over the
  // two-dimensional one.
  MakeHeader2D(result);
  CopyDisplaySettings(source, result);
  CopyDisplayChannelSettings(result);
  // Set after the copy, which would otherwise put the source's palette mode in its place.
  DisplaySettings[static_cast<std::size_t>(result)].PaletteMode = PaletteGrey;
  ComputeHistogram(result, false, true);
  ShowImageWindow(result);
  return result;
}

} // namespace quenlith
