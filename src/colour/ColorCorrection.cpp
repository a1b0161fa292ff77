/*
 * Keeps the colour-correction matrix as nine texts and turns them into numbers only when they are
 * needed. Loading a file replaces the texts in the shared ColourMatrixSettings, and the
 * two-argument ApplyColorCorrection parses those same texts anew on each call, so it uses whatever
 * was loaded or typed last. Parsing a file and applying the settings both go through Values, so
 * they accept the same numbers. Percent becomes a float factor just before the matrix reaches
 * ApplyColourMatrix.
 */
#include "colour/ColorCorrection.h"

#include "core/FileReplace.h"
#include "core/NumberText.h"
#include "core/PlaneNames.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace quenlith {

TColourMatrixSettings ColourMatrixSettings;

bool TColourMatrixSettings::Values(std::array<double, 9> &percent) const {
  // Parsed into a local array first, so percent stays untouched when a later text fails.
  std::array<double, 9> v{};
  for (std::size_t i = 0; i < 9; ++i)
    if (!TryStrToFiniteAnySep(Texts[i], v[i], ColourMatrixPercentLimit))
      return false;
  percent = v;
  return true;
}

TColourMatrix ColourCorrectionFactors(const std::array<double, 9> &percent) {
  TColourMatrix c{};
  // 150 percent gives the factor 1.5; the product is formed in double and rounded to float once.
  for (std::size_t i = 0; i < 9; ++i)
    c[i] = static_cast<float>(percent[i] * 0.01);
  return c;
}

bool ApplyColorCorrection(int src, int dst, const std::array<double, 9> &percent) {
  return ApplyColourMatrix(src, dst, ColourCorrectionFactors(percent));
}

bool ApplyColorCorrection(int src, int dst) {
  std::array<double, 9> percent{};
  return ColourMatrixSettings.Values(percent) && ApplyColorCorrection(src, dst, percent);
}

std::string ColourMatrixFileText(const TColourMatrixSettings &settings) {
  std::string text;
  for (const std::string &line : settings.Texts)
    text += line + "\r\n";
  return text;
}

bool ParseColourMatrixFile(std::string_view bytes, TColourMatrixSettings &settings) {
  TColourMatrixSettings read;
  std::size_t line = 0;
  // Stops after nine lines, so further text is ignored. The ninth line may lack its line end, but
  // a file that ends after the eighth leaves line at 8 and is refused below.
  while (line < 9 && !bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    std::string_view text = bytes.substr(0, nl);
    bytes = nl == std::string_view::npos ? std::string_view{} : bytes.substr(nl + 1);
    if (!text.empty() && text.back() == '\r')
      text.remove_suffix(1);
    read.Texts[line++] = std::string(text);
  }
  std::array<double, 9> values{};
  if (line < 9 || !read.Values(values))
    return false;
  // Assigned only once all nine values have parsed, so a bad file leaves the caller's settings as
  // they were.
  settings = read;
  return true;
}

namespace {
void ReportBadFile(const std::string &fileName) {
  MessageDialog("Die Datei \"" + fileName + "\" ist keine gültige Farbkorrektur-Datei.", DialogKind::Error);
}
} // namespace

bool LoadColorCorrection(const std::string &fileName) {
  std::error_code ec;
  const std::filesystem::path path(fileName);
  if (fileName.empty() || !std::filesystem::is_regular_file(path, ec))
    return false;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // Checked before the buffer is allocated, so a huge file picked by mistake costs no memory.
  if (ec || size > static_cast<std::uintmax_t>(ColourMatrixFileMaxBytes)) {
    ReportBadFile(fileName);
    return false;
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::ifstream in(path, std::ios::binary);
  // A read that delivers fewer bytes than the measured size fails too, so a file that shrank
  // meanwhile is reported rather than parsed with zero bytes at its end.
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    ReportBadFile(fileName);
    return false;
  }
  if (!ParseColourMatrixFile(bytes, ColourMatrixSettings)) {
    ReportBadFile(fileName);
    return false;
  }
  return true;
}

bool SaveColorCorrection(const std::string &fileName) {
  if (WriteFileReplacing(fileName, ColourMatrixFileText(ColourMatrixSettings)))
    return true;
  MessageDialog("Die Datei \"" + fileName + "\" kann nicht geschrieben werden.", DialogKind::Error);
  return false;
}

std::array<std::string, 3> ColourCorrectionHistoryRows(const std::array<double, 9> &percent) {
  std::array<std::string, 3> rows;
  for (std::size_t r = 0; r < 3; ++r) {
    rows[r] = PlaneColourNames[r] + ":";
    for (std::size_t c = 0; c < 3; ++c)
      rows[r] += " " + FormatGeneral(percent[r * 3 + c], 6);
  }
  return rows;
}

} // namespace quenlith
