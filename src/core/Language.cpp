#include "core/Language.h"

#include "core/TextLines.h"

#include "core/AsciiText.h"
#include "core/Encoding.h"
#include "core/NumberText.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace quenlith {

namespace fs = std::filesystem;

std::vector<std::string> LangLines;
bool LangActive = false;
std::array<std::uint32_t, 256> LangSectionStart{};
bool LangUtf8 = false;
double LangFileVersion = 0.0;
std::string LangFileName;

namespace {
constexpr std::string_view LangPrefix = "QNlang_";
// Language files are a few hundred kilobytes; a larger file is not one.
constexpr std::uintmax_t MaxLanguageFileSize = 64u << 20;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool EndsWithTxt(std::string_view name) {
  if (name.size() < 4)
    return false;
  std::string ext(name.substr(name.size() - 4));
  for (char &c : ext)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return ext == ".txt";
}

// A section header: "[", one or more digits, "_". Counting the digits (and not looking for
// "_" at a fixed column) keeps sections 100..255 apart from their neighbours.
bool IsSectionHeader(std::string_view line) {
  if (line.size() < 3 || line[0] != '[')
    return false;
  size_t i = 1;
  while (i < line.size() && IsDigit(line[i]))
    ++i;
  return i > 1 && i < line.size() && line[i] == '_';
}

bool IsHeaderOf(std::string_view line, unsigned section) {
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string.
  std::string head(1, '[');
  head += std::to_string(section);
  head += '_';
  return line.compare(0, head.size(), head) == 0;
}

bool HasHighBytes(const std::vector<std::string> &lines) {
  for (const std::string &l : lines)
    for (char c : l)
      if (static_cast<unsigned char>(c) >= 0x80)
        return true;
  return false;
}

bool AllValidUtf8(const std::vector<std::string> &lines) {
  return std::all_of(lines.begin(), lines.end(), [](const std::string &l) { return IsValidUtf8(l); });
}
// Length of the UTF-8 character that starts with byte c (1 for a stray byte).
size_t Utf8Length(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8)
    return 4;
  if (c >= 0xE0)
    return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0)
    return 2;
  return 1;
}

char32_t FirstCodePoint(std::string_view s, size_t &length) {
  length = std::min(Utf8Length(static_cast<unsigned char>(s[0])), s.size());
  char32_t c = static_cast<unsigned char>(s[0]);
  if (length == 1)
    return c;
  c &= length == 2 ? 0x1F : (length == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < length; ++i)
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

// Section 8 of the file, entries 1, 2, ... up to the first missing one: the character to
// replace, a separator character, and its ASCII replacement.
std::vector<TAsciiReplacement> ReplacementsOfFile() {
  std::vector<TAsciiReplacement> table;
  for (std::uint32_t entry = 1; entry <= 255; ++entry) {
    const std::string text = LookupLangText(8 + (entry << 8));
    if (text.empty())
      break;
    size_t charLength = 0;
    const char32_t c = FirstCodePoint(text, charLength);
    std::string rest = text.substr(charLength);
    if (!rest.empty()) {
      size_t separatorLength = 0;
      FirstCodePoint(rest, separatorLength);
      rest.erase(0, separatorLength);
    }
    table.push_back({c, rest});
  }
  return table;
}
} // namespace

std::string FindLanguageFile(const std::string &folder) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The prefix is compared with case; the extension without, as it always was.
    if (name.compare(0, LangPrefix.size(), LangPrefix) != 0 || !EndsWithTxt(name))
      continue;
    std::error_code fe;
    if (it->is_regular_file(fe))
      names.push_back(it->path().string());
  }
  if (names.empty())
    return std::string();
  std::sort(names.begin(), names.end());
  return names.front();
}

void BuildLangSectionIndex() {
  LangSectionStart.fill(0);
  LangUtf8 = false;
  if (!LangLines.empty()) {
    // Anything before the first "[" of the first line (a byte-order mark) marks UTF-8.
    std::string &first = LangLines.front();
    const size_t bracket = first.find('[');
    if (first.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      first.erase(0, bracket == std::string::npos ? 3 : bracket);
      LangUtf8 = true;
    } else if (bracket != std::string::npos && bracket > 0) {
      first.erase(0, bracket);
      LangUtf8 = true;
    }
    // A file without the mark whose bytes are all well-formed UTF-8 is UTF-8 too: German
    // Windows-1252 text with umlauts practically never is.
    if (!LangUtf8 && HasHighBytes(LangLines) && AllValidUtf8(LangLines))
      LangUtf8 = true;
  }
  std::vector<std::string> kept;
  kept.reserve(LangLines.size());
  for (std::string &line : LangLines) {
    if (line.empty())
      continue;
    kept.push_back(LangUtf8 && IsValidUtf8(line) ? std::move(line) : Cp1252ToUtf8(line));
  }
  LangLines = std::move(kept);

  const auto count = static_cast<std::uint32_t>(std::min<size_t>(LangLines.size(), UINT32_MAX - 1));
  LangSectionStart[0] = count > 0 && IsSectionHeader(LangLines[0]) && IsHeaderOf(LangLines[0], 0) ? 1 : 0;
  std::uint32_t from = 0;
  for (unsigned n = 1; n < LangSectionStart.size(); ++n) {
    std::uint32_t i = from;
    while (i < count && !IsHeaderOf(LangLines[i], n))
      ++i;
    if (i >= count) {
      // Sections must come in ascending order: after a missing one nothing is found.
      for (unsigned m = n; m < LangSectionStart.size(); ++m)
        LangSectionStart[m] = count;
      break;
    }
    LangSectionStart[n] = i + 1;
    from = i + 1;
  }
}

bool LoadLanguageFile(const std::string &fileName) {
  UnloadLanguageFile();
  std::error_code ec;
  if (!fs::is_regular_file(fileName, ec))
    return false;
  const std::uintmax_t size = fs::file_size(fileName, ec);
  if (ec || size > MaxLanguageFileSize)
    return false;
  std::ifstream in(fileName, std::ios::binary);
  if (!in)
    return false;
  std::string bytes(static_cast<size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (in.bad())
    return false;
  bytes.resize(static_cast<size_t>(in.gcount()));
  LangLines = SplitLines(bytes);
  BuildLangSectionIndex();
  LangActive = true;
  LangFileName = fileName;
  double version = 0;
  LangFileVersion = TryStrToFloatAnySep(LookupLangText(256), version) ? version : 0.0;
  // Without entries of its own the built-in replacements stay in force.
  SetAsciiReplacements(ReplacementsOfFile());
  return true;
}

void UnloadLanguageFile() {
  LangLines.clear();
  LangActive = false;
  LangSectionStart.fill(0);
  LangUtf8 = false;
  LangFileVersion = 0.0;
  LangFileName.clear();
  SetAsciiReplacements({});
}

std::string LangKeyOfId(std::uint32_t id) {
  std::string key(1, '[');
  key += std::to_string((id >> 8) & 0xFF);
  if (id > 0xFFFF) {
    key += '.';
    key += std::to_string((id >> 16) & 0xFF);
    if ((id >> 24) != 0) {
      key += '.';
      key += std::to_string(id >> 24);
    }
  }
  key += ']';
  return key;
}

std::string LookupLangText(std::uint32_t id) {
  if (id == 0 || !LangActive)
    return std::string();
  const std::string key = LangKeyOfId(id);
  for (size_t i = LangSectionStart[id & 0xFF]; i < LangLines.size(); ++i) {
    const std::string &line = LangLines[i];
    if (IsSectionHeader(line))
      return std::string();
    if (line.size() < key.size() || line.compare(0, key.size(), key) != 0)
      continue;
    std::string text = line.substr(key.size());
    for (size_t j = i + 1; j < LangLines.size() && !LangLines[j].empty() && LangLines[j][0] != '['; ++j)
      text += "\r\n" + LangLines[j];
    return text;
  }
  return std::string();
}

std::string GetLangText(std::uint32_t id, std::string_view defaultText) {
  if (LangActive) {
    std::string text = LookupLangText(id);
    if (!text.empty())
      return text;
  }
  return std::string(defaultText);
}

std::string LeadingWord(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ')
    ++i;
  if (i < text.size())
    ++i;
  while (i < text.size() && static_cast<unsigned char>(text[i]) >= 65)
    ++i;
  return std::string(text.substr(0, i));
}

} // namespace quenlith
