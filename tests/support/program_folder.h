#pragma once
// Helpers of the GUI tests: a temporary program folder (settings and language files) that
// is also the config folder, so a test never reads or writes the user's own settings, and
// tiny FITS files written through the engine.
#include "core/FitsHeader.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "formats/Fits.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quenlith::testing_support {

struct ProgramFolder {
  std::filesystem::path path;
  std::string oldConfig;
  bool hadConfig = false;
  ProgramFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenlith_prog_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    ProgramDir = path.string();
    if (const char *c = std::getenv("XDG_CONFIG_HOME")) {
      hadConfig = true;
      oldConfig = c;
    }
    ::setenv("XDG_CONFIG_HOME", (path / "config").c_str(), 1);
  }
  ~ProgramFolder() {
    ProgramDir.clear();
    ResetSettings();
    UnloadLanguageFile();
    if (hadConfig)
      ::setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string File(const std::string &name) const { return (path / name).string(); }
};

inline std::string ReadAll(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes a grey 32-bit float FITS file of width x height holding values (row-major, row 0
// at the top) through the engine's writer; slot 50, which is never handed out, is the
// scratch slot. True when the file was written.
inline bool WriteTinyFits(const std::string &fileName, int width, int height, const std::vector<float> &values) {
  constexpr int scratch = SlotTableSize - 1;
  FIT &img = SlotImage[scratch];
  img = FIT{};
  img.Width = width;
  img.Height = height;
  img.PlaneCount = 1;
  img.Planes[1] = values;
  img.Planes[1].resize(static_cast<size_t>(width) * static_cast<size_t>(height), 0.0f);
  SlotUsed[scratch] = true;
  UpdateMinMax(scratch);
  SlotHeader[scratch].clear();
  CreateBasicHeader(scratch);
  const bool ok = SaveFits(scratch, -32, fileName, false, false);
  ReleaseSlot(scratch);
  SlotFileName[scratch].clear();
  return ok;
}

} // namespace quenlith::testing_support
