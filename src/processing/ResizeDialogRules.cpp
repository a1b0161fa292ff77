/*
 * Turns the resize dialog's input into a finished image and keeps its settings in small text
 * files. The proportional and enabling rules are pure calculations on the numbers passed in. The
 * file reader and writer share one line order, so a change to either must be matched in the other.
 * The command duplicates the active image, resizes the copy, and only then updates its header,
 * histogram and history before showing it.
 */
#include "processing/ResizeDialogRules.h"

#include "core/FileReplace.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/NumberText.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/TextLines.h"
#include "processing/Resize.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

namespace quenlith {

TResizeDialogState ResizeDialog;

namespace {
// Saturates instead of wrapping: 2000000000 * 300 / 100 gives 6000000000, which is returned as
// 2147483647.
int HeldInInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}
} // namespace

int ProportionalHeight(int width, int imageWidth, int imageHeight) {
  if (imageWidth <= 0)
    return 0;
  // Widening before the multiplication keeps the product of two ints from overflowing. The
  // division truncates: width 500 for a 1000 x 667 image gives 333.
  return HeldInInt(static_cast<std::int64_t>(width) * imageHeight / imageWidth);
}

int ProportionalWidth(int height, int imageWidth, int imageHeight) {
  if (imageHeight <= 0)
    return 0;
  return HeldInInt(static_cast<std::int64_t>(height) * imageWidth / imageHeight);
}

TResizeEnables ResizeEnableRules(bool pixelTab, int width, int height, double fx, double fy, int imageWidth,
                                 int imageHeight, bool boxChecked) {
  TResizeEnables e;
  // Shrinking in one direction is enough: 800 x 1200 from a 1000 x 1000 image enables both
  // options.
  e.AntiMoire = pixelTab ? (width < imageWidth || height < imageHeight) : (fx < 1.0 || fy < 1.0);
  e.Box = e.AntiMoire;
  // A ticked box counts only while shrinking; it then locks out the kernels and Anti Moiré. When
  // enlarging, the kernels stay available even if the box is still ticked.
  if (e.Box && boxChecked) {
    e.AntiMoire = false;
    e.Kernels = false;
  } else {
    e.Kernels = true;
  }
  return e;
}

// ---- ".qng" files ----

namespace {
// A resize-settings file is five short lines; anything larger is not one.
constexpr std::uintmax_t MaxQngFileSize = 64 * 1024;
} // namespace

std::string QngFileName(const std::string &name) {
  std::filesystem::path p(name);
  p.replace_extension(".qng");
  return p.string();
}

// On failure, problem holds the message and settings keeps its former contents, because parsing
// fills a local copy that is assigned at the end.
bool ReadQngFile(const std::string &name, TQngSettings &settings, std::string &problem) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name, ec)) {
    problem = "Datei nicht gefunden";
    return false;
  }
  const std::uintmax_t size = std::filesystem::file_size(name, ec);
  if (ec || size > MaxQngFileSize) {
    problem = "Keine Bildskalierungsdatei";
    return false;
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::ifstream in(name, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (!in || static_cast<std::uintmax_t>(in.gcount()) != size) {
    problem = "Datei nicht lesbar";
    return false;
  }
  const std::vector<std::string> lines = SplitLines(bytes);
  if (lines.size() < 2) {
    problem = "Keine Bildskalierungsdatei";
    return false;
  }
  TQngSettings s;
  const std::string &first = lines[0];
  // With the prefix, "V4 P800" selects the pixel tab and yields "800". Without it, the whole line
  // is the horizontal value and PixelTab keeps its default. Four characters suffice, since
  // substr(4) is then empty.
  if (first.size() > 3 && first[0] == 'V') {
    s.PixelTab = first[3] != 'G';
    s.Horizontal = first.substr(4);
  } else {
    s.Horizontal = first;
  }
  s.Vertical = lines[1];
  if (lines.size() > 2) {
    s.HasKernelLines = true;
    int kernel = 0;
    if (TryStrToInt(lines[2], kernel)) {
      s.KernelLineRead = true;
      // A number outside 0 to 5 still counts as read, but is marked by -1.
      s.Kernel = kernel >= 0 && kernel <= 5 ? kernel : -1;
      s.AntiMoire = lines.size() > 3 && lines[3] == "AMF";
    }
    if (lines.size() > 4) {
      s.HasBoxLine = true;
      s.Box = lines[4] == "BOX";
    }
  }
  settings = s;
  return true;
}

bool WriteQngFile(const std::string &name, const TQngSettings &settings) {
  std::string text;
  text += (settings.PixelTab ? "V4 P" : "V4 G") + settings.Horizontal + "\r\n";
  text += settings.Vertical + "\r\n";
  // Clamping means a Kernel of -1 from the reader is written as 0.
  text += std::to_string(std::clamp(settings.Kernel, 0, 5)) + "\r\n";
  text += settings.AntiMoire ? "AMF\r\n" : "noAMF\r\n";
  text += settings.Box ? "BOX\r\n" : "noBOX\r\n";
  return WriteFileReplacing(QngFileName(name), text);
}

// ---- The command ----

std::string ResizeRefusedText() {
  return "Die neue Bildgröße ist nicht möglich: Breite und Höhe müssen zwischen 1 und " +
         std::to_string(ResizeSizeLimit - 1) + " Pixeln liegen.";
}

bool RunResizeCommand(const TResizeRequest &r) {
  struct Reset {
    // Runs on every exit, including a failed duplication and a rethrown exception, so neither
    // global keeps a stale slot.
    ~Reset() {
      ResultSlot = -1;
      SourceSlot = -1;
    }
  } reset;
  if (!DuplicateActiveImage())
    return false;
  const int slot = ResultSlot;
  bool done = false;
  try {
    done = ResizeImage(slot, r.Kernel, r.PixelTab ? r.Width : 0, r.PixelTab ? 0.0 : r.FactorX,
                       r.PixelTab ? 0.0 : r.FactorY, r.PixelTab ? r.Height : 0, r.PixelTab, r.AntiMoire, r.Box);
  } catch (const std::bad_alloc &) {
    // The copy may be half resized here, so it is released before the exception travels on.
    FreeSlot(slot);
    throw;
  }
  if (!done) {
    // An unchanged copy under a resize history would claim a resize that never happened.
    FreeSlot(slot);
    MessageDialog(ResizeRefusedText(), DialogKind::Warning);
    return false;
  }
  UpdateNaxisCards(slot);
  ComputeHistogram(slot, false, true);
  for (const std::string &text : r.History)
    AddHistory(slot, text, 0);
  SlotHistoryBreak[static_cast<std::size_t>(slot)] = true;
  ShowImageWindow(slot);
  RefreshHistogramWindow();
  return true;
}

} // namespace quenlith
