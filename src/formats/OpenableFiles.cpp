/*
 * Keeps the list of extensions the program opens and answers questions about file names against
 * it. The list is one string of dotted, upper-case entries; AddOpenableExtension keeps it in that
 * form and IsOpenableFileName looks up what UpperExtension returns. The dialog filter and the
 * absolute file name are built independently of that list.
 */
#include "formats/OpenableFiles.h"

#include "core/Language.h"

#include <cctype>
#include <filesystem>
#include <system_error>

namespace quenlith {

std::string OpenableExtensions = std::string(DefaultOpenableExtensions) + std::string(CameraRawExtensions);

namespace {
std::string AsciiUpper(std::string_view text) {
  std::string s(text);
  // Only a to z change, whatever the locale, so the bytes of UTF-8 letters stay intact.
  for (char &c : s)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// True when the dot-separated list holds ext (".XYZ") as one whole entry.
bool ListHasExtension(std::string_view list, std::string_view ext) {
  // Refuses the empty extension of a file without one, which find would otherwise report at every
  // position.
  if (ext.size() < 2 || ext.front() != '.')
    return false;
  size_t pos = 0;
  while ((pos = list.find(ext, pos)) != std::string_view::npos) {
    const size_t end = pos + ext.size();
    // A hit counts only if the entry ends there: ".FI" is found inside ".FIT", but a "T" follows,
    // so the search moves on.
    if (end == list.size() || list[end] == '.')
      return true;
    ++pos;
  }
  return false;
}
} // namespace

void ResetOpenableExtensions() {
  OpenableExtensions = std::string(DefaultOpenableExtensions) + std::string(CameraRawExtensions);
}

void AddOpenableExtension(std::string_view extension) {
  while (!extension.empty() && extension.front() == ' ')
    extension.remove_prefix(1);
  while (!extension.empty() && extension.back() == ' ')
    extension.remove_suffix(1);
  if (extension.empty())
    return;
  std::string ext = AsciiUpper(extension);
  // "abc" and ".ABC" both become ".ABC", so the duplicate test below sees one spelling.
  if (ext.front() != '.')
    ext.insert(ext.begin(), '.');
  // A dot inside would make two entries of one.
  if (ext.size() < 2 || ext.find('.', 1) != std::string::npos || ListHasExtension(OpenableExtensions, ext))
    return;
  OpenableExtensions += ext;
}

std::string UpperExtension(std::string_view fileName) {
  const size_t slash = fileName.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // ".profile", "name." and "name" give nothing, while "a.tar.gz" gives ".GZ".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
    return {};
  return AsciiUpper(name.substr(dot));
}

bool IsOpenableFileName(std::string_view fileName) {
  return ListHasExtension(OpenableExtensions, UpperExtension(fileName));
}


std::string BuildOpenDialogFilter(const std::string &rawExtensionList) {
  // ".ABC.XYZ" gives ";*.ABC;*.XYZ".
  std::string patterns;
  for (char c : rawExtensionList) {
    if (c == '.')
      patterns += ";*";
    patterns += c;
  }
  // Titles and patterns alternate between "|" signs. The user patterns each begin with ";", so
  // they can follow "*.x3f" directly, and an empty list adds nothing.
  return GetLangText(9481, "Alle Formate") + "|*.*;" +
         "|FITS|*.fits;*.fts;*.fit|BITMAP|*.bmp|JPEG|*.jpg;*.jpeg|TIFF|*.tif;*.tiff|PPM|*.ppm|PNG|*.png|AVI|*.avi|"
         "Raw|*.3fr;*.arw;*.bay;*.bmq;" +
         "*.cr2;*.crw;*.cs1;*.dc2;*.dcr;*.dng;*.erf;*.fff;*.jpg;*.k25;*.kdc;*.mef;*.mos;*.mrw;*.nef;*.orf;*.pef;"
         "*.raf;*.raw;*.rdc;*.rw2;*.sr2;*.srf;*.sw2;*.tif;*.x3f" +
         patterns;
}

std::string AbsoluteFileName(std::string_view fileName) {
  if (fileName.empty() || fileName.front() == '/')
    return std::string(fileName);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // Without a working directory the name is returned still relative.
  if (ec)
    return std::string(fileName);
  std::filesystem::path out = cwd;
  for (const std::filesystem::path &part : std::filesystem::path(fileName))
    if (part != "." && !part.empty())
      out /= part;
  return out.string();
}

} // namespace quenlith
