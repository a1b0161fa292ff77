/*
 * Turns an IT8 reference text into a painted colour chart and puts it into a free slot.
 * ReadIT8Chart loads the text, collects the declared field names and passes each sample line to
 * ReadSample, which finds the patch, parses three numbers and paints the colour from
 * It8PatchColour. A TIt8Chart gathers the planes and, on failure, the bad field and its line for
 * the message. ImportIT8Chart writes to the slot after the file has been read completely, so a
 * failed import leaves the slot as it was.
 */
#include "formats/It8Chart.h"

#include "core/DisplaySettings.h"
#include "core/Encoding.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/TextLines.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace quenlith {

namespace {

// A pitch of 40 leaves 10 uncovered pixels between patches. Letter row M, the thirteenth, covers
// rows 520..549, so the grey row at 560 begins where a fourteenth letter row would.
constexpr int PatchSize = 30;
constexpr int PatchPitch = 40;
constexpr int GreyRowTop = 560;
constexpr int GreyRowHeight = 70;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

// True for a line without characters too. ReadSample reads line[0] in the fixed-column case and
// relies on such lines having been skipped.
bool IsEmptyLine(std::string_view s) {
  return std::all_of(s.begin(), s.end(), IsBlank);
}

// Blank- or tab-separated fields; quotes around a field are dropped.
std::vector<std::string_view> Fields(std::string_view line) {
  // The fields are views into line, so the text behind it must outlive them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i]))
      ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i]))
      ++i;
    std::string_view f = line.substr(start, i - start);
    if (f.size() >= 2 && f.front() == '"' && f.back() == '"')
      f = f.substr(1, f.size() - 2);
    // Trailing blanks leave i at start and add nothing, while a quoted empty field is still added,
    // so that the fields after it keep their positions.
    if (i > start)
      out.push_back(f);
  }
  return out;
}

// Characters first..first + count - 1 (1-based) of a line; shorter or empty near its end.
std::string_view Columns(std::string_view line, std::size_t first, std::size_t count) {
  // The test keeps substr from throwing when the line ends before the first column; substr itself
  // shortens a piece that runs over the end.
  return first - 1 < line.size() ? line.substr(first - 1, count) : std::string_view();
}

// Where the fields of a sample are, from the declared data format; nullopt: fixed columns.
struct TLayout {
  int Id = 0;
  std::array<int, 3> Values{};
  bool Lab = false;
};

// XYZ is preferred and Lab is the second choice, each accepted when its three names are present. A
// layout that is returned therefore holds no index of -1, and ReadSample can use the indices
// unchecked.
std::optional<TLayout> LayoutOf(const std::vector<std::string> &names) {
  const auto index = [&](std::string_view name) {
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
  };
  TLayout layout;
  // SAMPLE_LOC wins over SAMPLE_ID; with neither, max raises -1 to 0 and the first field names the
  // patch.
  layout.Id = index("SAMPLE_LOC") >= 0 ? index("SAMPLE_LOC") : std::max(index("SAMPLE_ID"), 0);
  layout.Values = {index("XYZ_X"), index("XYZ_Y"), index("XYZ_Z")};
  if (std::find(layout.Values.begin(), layout.Values.end(), -1) == layout.Values.end())
    return layout;
  layout.Values = {index("LAB_L"), index("LAB_A"), index("LAB_B")};
  layout.Lab = true;
  if (std::find(layout.Values.begin(), layout.Values.end(), -1) == layout.Values.end())
    return layout;
  return std::nullopt;
}

// CIE L*a*b* relative to D50 (the reference white of CGATS files) to XYZ 0..100.
std::array<double, 3> LabToXyz(double L, double a, double b) {
  // Undoes the CIE cube root, with its straight part for t up to 6/29. L 100 with a and b 0 gives
  // t = 1 and the white 96.422, 100, 82.521; L 0 gives t = 16/116 = 4/29 and so 0.
  const auto inverse = [](double t) {
    constexpr double d = 6.0 / 29.0;
    return t > d ? t * t * t : 3 * d * d * (t - 4.0 / 29.0);
  };
  const double fy = (L + 16) / 116;
  return {96.422 * inverse(fy + a / 500), 100.0 * inverse(fy), 82.521 * inverse(fy - b / 200)};
}

// The patch a sample names, as a rectangle [x0, x1) x [y0, y1) that may lie partly or wholly
// outside the image. "GS" names a grey patch, anything else a row letter and a column.
struct TPatch {
  std::int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
};

// "B3" gives column 3 and letter 66, so x starts at 40 * 4 = 160 and y at 40 * 2 = 80. The sums
// are done in 64 bits, as a number in the file may be far outside the chart; Paint does the
// clipping.
TPatch PatchOf(std::string_view greyNumber, bool grey, unsigned char rowLetter, std::string_view colourNumber) {
  TPatch p;
  if (grey) {
    p.X0 = static_cast<std::int64_t>(PatchPitch) * (StrToIntDef(greyNumber, 0) + std::int64_t{1});
    p.Y0 = GreyRowTop;
    p.Y1 = GreyRowTop + GreyRowHeight;
  } else {
    p.X0 = static_cast<std::int64_t>(PatchPitch) * (StrToIntDef(colourNumber, 0) + std::int64_t{1});
    // 'A' is 65 and so row 1. An empty name arrives as letter 0, which puts the patch at y =
    // -2560, above the image, where nothing is painted.
    p.Y0 = static_cast<std::int64_t>(PatchPitch) * (static_cast<std::int64_t>(rowLetter) - 64);
    p.Y1 = p.Y0 + PatchSize;
  }
  p.X1 = p.X0 + PatchSize;
  return p;
}

void Paint(TIt8Chart &chart, const TPatch &p, const std::array<float, 3> &rgb) {
  // A patch wholly outside ends up with x1 <= x0 or y1 <= y0 and the loops do not run. The planes
  // must already have their full size, which ReadIT8Chart sees to before the first sample.
  const std::int64_t x0 = std::max<std::int64_t>(p.X0, 0), x1 = std::min<std::int64_t>(p.X1, It8ChartWidth);
  const std::int64_t y0 = std::max<std::int64_t>(p.Y0, 0), y1 = std::min<std::int64_t>(p.Y1, It8ChartHeight);
  for (int c = 0; c < 3; ++c)
    for (std::int64_t y = y0; y < y1; ++y)
      for (std::int64_t x = x0; x < x1; ++x)
        chart.Planes[static_cast<std::size_t>(c)][static_cast<std::size_t>(y * It8ChartWidth + x)] =
            rgb[static_cast<std::size_t>(c)];
}

bool ReadText(const std::string &fileName, std::string &text) {
  const std::filesystem::path path(fileName);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || !std::filesystem::is_regular_file(path, ec))
    return false;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  // Only the start of a file too large for a chart is read, enough to refuse it.
  text.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(size, MaxIt8FileBytes + 1)));
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The read may deliver less than the size announced; the text is cut to what arrived, so no zero
  // bytes are left at its end.
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return true;
}

// One sample line: its patch painted, or false with the bad field in chart.
bool ReadSample(std::string_view line, const std::optional<TLayout> &layout, int illuminant, TIt8Chart &chart) {
  std::array<std::string_view, 3> text;
  TPatch patch;
  if (layout) {
    const std::vector<std::string_view> fields = Fields(line);
    // A line with too few fields gives empty text here instead of a read past the end of the
    // vector.
    const auto field = [&](int i) {
      return i < static_cast<int>(fields.size()) ? fields[static_cast<std::size_t>(i)] : "";
    };
    const std::string_view id = field(layout->Id);
    // "GS12" is grey patch 12, "C7" is row C, column 7.
    const bool grey = id.substr(0, 2) == "GS";
    patch = PatchOf(grey ? id.substr(2) : "", grey, id.empty() ? 0 : static_cast<unsigned char>(id[0]),
                    id.empty() ? "" : id.substr(1));
    for (std::size_t i = 0; i < 3; ++i)
      text[i] = field(layout->Values[i]);
  } else {
    const bool grey = Columns(line, 1, 2) == "GS";
    patch = PatchOf(Columns(line, 3, 2), grey, static_cast<unsigned char>(line[0]), Columns(line, 2, 2));
    text = {Columns(line, 12, 6), Columns(line, 20, 6), Columns(line, 28, 6)};
  }
  std::array<double, 3> v{};
  for (std::size_t i = 0; i < 3; ++i)
    if (!TryStrToFloatAnySep(text[i], v[i]) || !std::isfinite(v[i])) {
      // Fixed columns bring their padding along; it is taken off both ends so that the message
      // shows the bare field.
      std::string_view bad = TrimRight(text[i]);
      while (!bad.empty() && IsBlank(bad.front()))
        bad.remove_prefix(1);
      chart.BadText = std::string(bad);
      chart.BadLine = std::string(line);
      return false;
    }
  if (layout && layout->Lab)
    v = LabToXyz(v[0], v[1], v[2]);
  Paint(chart, patch, It8PatchColour(v[0], v[1], v[2], illuminant));
  ++chart.Samples;
  return true;
}

} // namespace

// For illuminant 50, X 96.422 and Z 82.521 become 0.95047 and 1.08883, the D65 white; with Y 100
// the three linear values are then close to 1 and the results close to 255.
std::array<float, 3> It8PatchColour(double X, double Y, double Z, int illuminant) {
  double x = X / 100, y = Y / 100, z = Z / 100;
  if (illuminant == 50) {
    x = x * 95.047 / 96.422;
    z = z * 108.883 / 82.521;
  }
  const double linear[3] = {3.240479 * x - 1.53715 * y - 0.498535 * z, -0.969256 * x + 1.875992 * y + 0.041556 * z,
                            0.055648 * x - 0.204043 * y + 1.057311 * z};
  std::array<float, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Colours outside sRGB give negative linear values; they are raised to 0 before the transfer
    // curve is applied.
    const double v = std::max(linear[c], 0.0);
    const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    out[c] = static_cast<float>(encoded * 255);
  }
  return out;
}

It8Status ReadIT8Chart(const std::string &fileName, int illuminant, TIt8Chart &chart) {
  chart = TIt8Chart{};
  std::string text;
  if (!ReadText(fileName, text))
    return It8Status::CannotRead;
  // ReadText reads up to one byte more than the limit, so a text longer than the limit shows that
  // the file is too large.
  if (text.compare(0, 3, "IT8") != 0 || text.size() > MaxIt8FileBytes)
    return It8Status::NotIt8;
  const std::vector<std::string> lines = SplitLines(text);
  for (Plane &p : chart.Planes)
    p.assign(static_cast<std::size_t>(It8ChartWidth) * It8ChartHeight, NoData);

  std::size_t i = 0;
  std::vector<std::string> names;
  for (; i < lines.size(); ++i) {
    const std::string_view line = TrimRight(lines[i]);
    if (line == "BEGIN_DATA")
      break;
    if (line == "BEGIN_DATA_FORMAT") {
      // The inner loop stops on END_DATA_FORMAT and the outer ++i steps over it. Names may be
      // spread over several lines; their order gives the field positions that LayoutOf looks up.
      for (++i; i < lines.size() && TrimRight(lines[i]) != "END_DATA_FORMAT"; ++i)
        for (std::string_view f : Fields(lines[i]))
          names.emplace_back(f);
    }
  }
  const std::optional<TLayout> layout = names.empty() ? std::nullopt : LayoutOf(names);
  // The samples: up to "END_DATA"; without it the last line of the file is not one.
  for (++i; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (TrimRight(line) == "END_DATA" || i + 1 == lines.size())
      break;
    if (IsEmptyLine(line))
      continue;
    if (!ReadSample(line, layout, illuminant, chart))
      return It8Status::BadNumber;
  }
  return It8Status::Ok;
}

bool ImportIT8Chart(int illuminant, const std::string &fileName) {
  const int slot = FindFreeSlot();
  if (slot < 1) {
    MessageDialog(GetLangText(8969, "Es sind zu viele Bilder geöffnet"));
    return false;
  }
  BusyCursor busy;
  TIt8Chart chart;
  switch (ReadIT8Chart(fileName, illuminant, chart)) {
  case It8Status::Ok:
    break;
  case It8Status::CannotRead:
    MessageDialog("Die Datei kann nicht gelesen werden: " + fileName, DialogKind::Error);
    return false;
  case It8Status::NotIt8:
    MessageDialog(GetLangText(5129, "Das Format ist leider nicht bekannt."));
    return false;
  case It8Status::BadNumber: {
    // Text that is not valid UTF-8 is taken as code page 1252, so that the message can show it.
    const auto shown = [](const std::string &s) { return IsValidUtf8(s) ? s : Cp1252ToUtf8(s); };
    MessageDialog(std::string(ConversionError(shown(chart.BadText)).what()) + "\n" + shown(chart.BadLine),
                  DialogKind::Error);
    return false;
  }
  }

  const std::size_t s = static_cast<std::size_t>(slot);
  FIT &img = SlotImage[s];
  img = FIT{};
  img.Width = It8ChartWidth;
  img.Height = It8ChartHeight;
  img.IsColor = true;
  img.PlaneCount = 3;
  // The chart counts its planes from 0, the slot from 1: red goes to Planes[1].
  for (std::size_t p = 0; p < 3; ++p)
    img.Planes[p + 1] = std::move(chart.Planes[p]);
  SlotFileName[s] = std::filesystem::path(fileName).replace_extension(FitsExtension).string();
  SlotUsed[s] = true;
  TDisplaySettings &ds = DisplaySettings[s];
  ds.PaletteMode = 1;
  ds.LayerSet = 0;
  if (Hooks().firstDisplayZoom)
    ds.Zoom = Hooks().firstDisplayZoom(slot);
  // The header, the statistics and the window get just the slot number, so the image and its
  // settings have to be in the slot before these calls.
  CreateBasicHeader(slot);
  ResetDisplaySettings(slot, 255);
  ComputeHistogram(slot, false, false);
  ShowImageWindow(slot);
  return true;
}

} // namespace quenlith
