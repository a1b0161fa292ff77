#include "colour/CameraProfiles.h"

#include "colour/ColourMatrix.h"
#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/SlotCopy.h"
#include "core/Slots.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quenlith {

namespace {
#include "colour/CameraTable.inc"

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool ParseShort(std::string_view field, std::int16_t &value) {
  int v = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc{} || end != field.data() + field.size() || v < -32768 || v > 32767)
    return false;
  value = static_cast<std::int16_t>(v);
  return true;
}

// One CSV line "Name,Black,Pattern,M1..M9"; a row without values has the name only.
TCamValue ParseRow(std::string_view line) {
  TCamValue row;
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i)
    if (i == line.size() || line[i] == ',') {
      fields.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  row.Name = std::string(fields.empty() ? std::string_view{} : fields[0]);
  if (fields.size() != 12)
    return row;
  bool ok = ParseShort(fields[1], row.Black) && ParseShort(fields[2], row.Pattern);
  for (std::size_t i = 0; ok && i < 9; ++i)
    ok = ParseShort(fields[3 + i], row.Matrix[i]);
  row.HasValues = ok;
  if (!ok) {
    row.Black = 0;
    row.Pattern = -1;
    row.Matrix = {};
  }
  return row;
}

std::vector<TCamValue> BuildTable() {
  std::vector<TCamValue> rows;
  std::string_view csv(CameraTableCsv);
  bool header = true;
  while (!csv.empty()) {
    const std::size_t nl = csv.find('\n');
    std::string_view line = csv.substr(0, nl);
    csv = nl == std::string_view::npos ? std::string_view{} : csv.substr(nl + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (header) {
      header = false;
      continue;
    }
    if (!line.empty())
      rows.push_back(ParseRow(line));
  }
  return rows;
}

// The D65 white point the XYZ step scales X and Z by.
constexpr double WhiteX = 0.95047, WhiteZ = 1.08883;

// The camera-to-XYZ matrix of xyzToCam, or false when it has no finite one.
//
// The XYZ step reads its planes relative to the D65 white (X / Xw, Y, Z / Zw), so the
// matrix is taken on those axes: each column of xyzToCam is scaled by the white's
// component first. Each row is then divided by its sum, which is the camera's response to
// the D65 white: a white-balanced neutral (v, v, v) becomes (v, v, v) here and the D65
// white after the XYZ step. The rendering then equals the usual road of a DNG's colour
// matrix to sRGB (camera white balance, then the inverse of XYZ-to-camera times
// sRGB-to-XYZ, rows normalised). Normalising the bare rows instead would take the equal
// energy white for neutral and scale X and Z afterwards, which over-saturates colours.
//
// A row whose response to the white is zero, or negligible against the row's size (below
// NegligibleWhiteResponse of the sum of its magnitudes), has no such normalisation: the
// division would blow rounding noise up into the profile. Such a matrix has no profile.
// Real cameras answer the white with a third of their row's size or more.
constexpr double NegligibleWhiteResponse = 1e-3;

bool CameraMatrixOf(const std::array<double, 9> &xyzToCam, std::array<std::array<double, 4>, 3> &out) {
  constexpr double white[3] = {WhiteX, 1.0, WhiteZ};
  double m[3][3];
  for (int r = 0; r < 3; ++r) {
    double sum = 0.0, size = 0.0;
    for (int c = 0; c < 3; ++c) {
      m[r][c] = xyzToCam[static_cast<std::size_t>(r * 3 + c)] * white[c];
      sum += m[r][c];
      size += std::fabs(m[r][c]);
    }
    if (!(std::fabs(sum) > NegligibleWhiteResponse * size))
      return false;
    for (int c = 0; c < 3; ++c)
      m[r][c] /= sum;
  }
  double result[3][3];
  PseudoInverse3x3(m, result);
  out = {};
  bool finite = true;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      out[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = result[c][r];
      finite = finite && std::isfinite(result[c][r]);
    }
  return finite;
}

bool IsThreePlaneImage(const FIT &img) {
  const std::size_t n =
      static_cast<std::size_t>(std::max(img.Width, 0)) * static_cast<std::size_t>(std::max(img.Height, 0));
  return img.IsColor && img.PlaneCount >= 3 && n > 0 && img.Planes[1].size() >= n && img.Planes[2].size() >= n &&
         img.Planes[3].size() >= n;
}

// XYZ (D65) to linear sRGB.
constexpr double XyzToRgb[3][3] = {
    {3.240479, -1.53715, -0.498535}, {-0.969256, 1.875992, 0.041556}, {0.055648, -0.204043, 1.057311}};

double SquareRootGamma(double v) {
  return v > 0.0 ? std::sqrt(v) : v;
}

} // namespace

std::array<std::array<double, 4>, 3> CameraToRgbMatrix{};
int CameraPatternIndex = -1;
std::string CameraProfileCaption = "Kamera RAW-Farben nach RGB";

const std::vector<TCamValue> &CameraTable() {
  static const std::vector<TCamValue> table = BuildTable();
  return table;
}

int FindCameraRow(std::string_view model) {
  const std::vector<TCamValue> &table = CameraTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string &name = table[i].Name;
    if (name.empty() || model.size() < name.size())
      continue;
    bool equal = true;
    for (std::size_t k = 0; equal && k < name.size(); ++k)
      equal = Upper(model[k]) == Upper(name[k]);
    if (equal)
      return static_cast<int>(i);
  }
  return -1;
}

void PseudoInverse3x3(const double m[3][3], double result[3][3]) {
  double a[3][6] = {};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        a[i][j] += m[k][i] * m[k][j];
    a[i][3 + i] = 1.0;
  }
  for (int k = 0; k < 3; ++k) {
    const double pivot = a[k][k];
    for (int j = 0; j < 6; ++j)
      a[k][j] /= pivot;
    for (int i = 0; i < 3; ++i) {
      if (i == k)
        continue;
      const double f = a[i][k];
      for (int j = 0; j < 6; ++j)
        a[i][j] -= f * a[k][j];
    }
  }
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < 3; ++i) {
      double s = 0.0;
      for (int j = 0; j < 3; ++j)
        s += m[p][j] * a[i][3 + j];
      result[p][i] = s;
    }
}

void SetCameraMatrix(const std::array<double, 9> &xyzToCam) {
  CameraMatrixOf(xyzToCam, CameraToRgbMatrix);
}

bool FindCameraProfile(std::string_view model) {
  const int row = FindCameraRow(model);
  if (row < 0)
    return false;
  const TCamValue &cam = CameraTable()[static_cast<std::size_t>(row)];
  if (!cam.HasValues)
    return false;
  std::array<double, 9> m{};
  for (std::size_t i = 0; i < 9; ++i)
    m[i] = cam.Matrix[i] / 10000.0;
  SetCameraMatrix(m);
  CameraPatternIndex = cam.Pattern;
  return true;
}

TProfileRoad FindSlotCameraProfile(int slot) {
  if (!IsUsedSlot(slot))
    return TProfileRoad::None;
  if (FindCameraProfile(GetHeaderValue(slot, "INSTRUME")))
    return TProfileRoad::Table;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (std::all_of(img.CameraXyz.begin(), img.CameraXyz.end(), [](float v) { return v == 0.0f; }))
    return TProfileRoad::None;
  std::array<double, 9> m{};
  for (std::size_t i = 0; i < 9; ++i)
    m[i] = img.CameraXyz[i];
  std::array<std::array<double, 4>, 3> matrix{};
  if (!CameraMatrixOf(m, matrix))
    return TProfileRoad::None;
  CameraToRgbMatrix = matrix;
  CameraPatternIndex = -1;
  return TProfileRoad::RawFile;
}

std::string NeedsColourText() {
  return GetLangText(6916, "Das Bild muss in Farbe sein.");
}

std::string MissingProfileText(std::string_view model) {
  std::string text = GetLangText(7177, "Das Farbprofil oder die Kamera [INSTRUME] ist nicht vorhanden.");
  const std::string_view key = "[INSTRUME]";
  const std::size_t at = text.find(key);
  if (at != std::string::npos)
    text.replace(at, key.size(), model);
  return text;
}

namespace {

// The profile found last (FindSlotCameraProfile) applied to slot, an RGB image: from slot
// itself, or from the RGB image from into slot's planes that hold no values yet (its copy made
// by CopySlotUnfilled), each pixel written once.
void FinishCameraProfile(int from, int slot, bool adjustLevels) {
  TColourMatrix c{};
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t k = 0; k < 3; ++k)
      c[r * 3 + k] = static_cast<float>(CameraToRgbMatrix[r][k]);
  if (from == slot || !ApplyColourMatrixOnto(from, slot, c)) {
    for (int p = 1; p <= 3 && from != slot; ++p)
      CopyPlane(from, p, slot, p);
    ApplyColourMatrix(slot, slot, c);
  }
  UpdateMinMax(slot);
  ConvertXyzToRgb(slot, adjustLevels);
  ComputeHistogram(slot, false, false);
  AddHistory(slot, CameraProfileCaption, 0);
}

} // namespace

bool ApplyCameraColorProfile(int slot, bool adjustLevels) {
  if (!IsUsedSlot(slot) || !IsThreePlaneImage(SlotImage[static_cast<std::size_t>(slot)])) {
    MessageDialog(NeedsColourText(), DialogKind::Error);
    return false;
  }
  if (FindSlotCameraProfile(slot) == TProfileRoad::None) {
    MessageDialog(MissingProfileText(GetHeaderValue(slot, "INSTRUME")), DialogKind::Error);
    return false;
  }
  if (SlotImage[static_cast<std::size_t>(slot)].ColorModel == 1)
    YuvToRgb(slot);
  FinishCameraProfile(slot, slot, adjustLevels);
  return true;
}

bool ConvertXyzToRgb(int slot, bool adjustLevels) {
  if (!IsUsedSlot(slot))
    return false;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (!IsThreePlaneImage(img))
    return false;
  const double off = img.MinValue <= 0.0f ? img.MinValue : 0.0;
  const double range = static_cast<double>(img.MaxValue) - off;
  // A flat image has no range to scale into: its pixels stay as they are.
  if (range > 0.0 && std::isfinite(range)) {
    const std::size_t w = static_cast<std::size_t>(img.Width);
    ParallelRows(0, img.Height, [&](int y0, int y1) {
      float *p1 = img.Planes[1].data(), *p2 = img.Planes[2].data(), *p3 = img.Planes[3].data();
      for (std::size_t i = static_cast<std::size_t>(y0) * w; i < static_cast<std::size_t>(y1) * w; ++i) {
        if (!(p1[i] > NoDataLimit && p2[i] > NoDataLimit && p3[i] > NoDataLimit))
          continue;
        const double x = (p1[i] - off) / range * WhiteX;
        const double y = (p2[i] - off) / range;
        const double z = (p3[i] - off) / range * WhiteZ;
        float *out[3] = {p1, p2, p3};
        for (int k = 0; k < 3; ++k) {
          const double v = XyzToRgb[k][0] * x + XyzToRgb[k][1] * y + XyzToRgb[k][2] * z;
          out[k][i] = static_cast<float>(SquareRootGamma(v) * range + off);
        }
      }
    });
    UpdateMinMax(slot);
    if (adjustLevels) {
      for (TChannelLevels &levels : DisplaySettings[static_cast<std::size_t>(slot)].Channels) {
        if (levels.Black > off)
          levels.Black = static_cast<float>(std::sqrt((levels.Black - off) / range) * range + off);
        // A white point below the offset has no square root: it stays.
        if (levels.White > off)
          levels.White = static_cast<float>(std::sqrt((levels.White - off) / range) * range + off);
      }
    }
  }
  if (img.ColorModel != 0) {
    img.ColorModel = 0;
    MakeHeader3D(slot);
    UpdateCtype3Card(slot);
  }
  DisplaySettings[static_cast<std::size_t>(slot)].PaletteMode = PaletteRgb;
  return true;
}

bool RunCameraProfileCommand() {
  struct Done {
    ~Done() {
      SourceSlot = -1;
      ResultSlot = -1;
    }
  } done;
  const int active = ActiveSlot();
  if (active < 1)
    return false;
  if (FindSlotCameraProfile(active) == TProfileRoad::None) {
    MessageDialog(MissingProfileText(GetHeaderValue(active, "INSTRUME")), DialogKind::Error);
    return true;
  }
  const FIT &source = SlotImage[static_cast<std::size_t>(active)];
  if (IsThreePlaneImage(source) && source.ColorModel == 0) {
    // An RGB image: the result's pixels are written once, by the matrix, not copied first.
    const int result = FindFreeSlot();
    if (result < 1)
      return true;
    ResultSlot = result;
    const bool made = CopySlotUnfilled(active, result);
    SourceSlot = active;
    if (!made || !IsUsedSlot(result))
      return true;
    if (FindSlotCameraProfile(result) == TProfileRoad::None) {
      // Not reached with the source's own header; the copy still gets its pixels.
      for (int p = 1; p <= 3; ++p)
        CopyPlane(active, p, result, p);
      ApplyCameraColorProfile(result, true);
    } else {
      FinishCameraProfile(active, result, true);
    }
    ShowImageWindow(result);
    return true;
  }
  if (DuplicateActiveImage() && IsUsedSlot(ResultSlot)) {
    const int result = ResultSlot;
    ApplyCameraColorProfile(result, true);
    ShowImageWindow(result);
  }
  return true;
}

bool RunXyzToRgbCommand() {
  struct Done {
    ~Done() {
      SourceSlot = -1;
      ResultSlot = -1;
    }
  } done;
  if (!DuplicateActiveImage() || !IsUsedSlot(ResultSlot))
    return false;
  const int result = ResultSlot;
  if (!IsThreePlaneImage(SlotImage[static_cast<std::size_t>(result)])) {
    // A grey image has nothing to convert: its copy never gets a window.
    ReleaseSlot(result);
    return false;
  }
  ConvertXyzToRgb(result, true);
  ComputeHistogram(result, false, true);
  AddHistory(result, "Farbraum von XYZ nach RGB", 0);
  ShowImageWindow(result);
  return true;
}

} // namespace quenlith
