#pragma once
// The engine side of the resize dialog "Bildgröße ändern": its state between showings, the
// proportion and enable rules, the ".qng" resize-settings files, and the command its "&OK"
// runs on a copy of the image.
#include <string>
#include <vector>

namespace quenlith {

// ---- State (the dialog mirrors it) ----
struct TResizeDialogState {
  int Slot = -1;       // the image the dialog works on
  int PixelWidth = 0;  // tab "Pixelanzahl"
  int PixelHeight = 0;
  double FactorX = 1.0; // tab "Faktor"
  double FactorY = 1.0;
  // Per tab (0 "Faktor", 1 "Pixelanzahl") the field typed in last: 1 horizontal, 2 vertical.
  int TypedField[2] = {1, 1};
};
extern TResizeDialogState ResizeDialog;

// ---- Proportion: integer arithmetic, so a typed count gives the same other count always ----
// width x H div W and height x W div H of an image of W x H (0 for an empty image); held
// within int.
int ProportionalHeight(int width, int imageWidth, int imageHeight);
int ProportionalWidth(int height, int imageWidth, int imageHeight);

// ---- Enable rules ----
struct TResizeEnables {
  bool AntiMoire = false; // "Anti Moiré"
  bool Box = false;       // "Kasten Funktion (verkleinern)"
  bool Kernels = true;    // the group "Interpolation"
  bool operator==(const TResizeEnables &) const = default;
};
// The options apply when the result is smaller in some direction: by pixels when width < W
// or height < H, by factors when fx < 1 or fy < 1. A checked box option takes the place of
// "Anti Moiré" and the kernels.
TResizeEnables ResizeEnableRules(bool pixelTab, int width, int height, double fx, double fy, int imageWidth,
                                 int imageHeight, bool boxChecked);

// ---- ".qng" files: five lines ending in CR LF ----
// "V4 G" or "V4 P" (tab "Faktor" or "Pixelanzahl") + the horizontal field; the vertical
// field; the kernel index; "AMF"/"noAMF"; "BOX"/"noBOX". Older files have no "V4 x" on
// line 1 (a factor file) and may end after line 2 or line 4.
struct TQngSettings {
  bool PixelTab = false;
  std::string Horizontal;
  std::string Vertical;
  bool HasKernelLines = false; // lines 3 and 4 were there
  int Kernel = -1;             // 0..5; -1: line 3 unreadable or out of range (keep the choice)
  bool KernelLineRead = false; // line 3 held a number: line 4 applies
  bool AntiMoire = false;
  bool HasBoxLine = false; // the file went on after line 4
  bool Box = false;
};
// The name with its extension replaced by ".qng".
std::string QngFileName(const std::string &name);
// False, with a reason in problem, for a file that cannot be read or is no resize file.
bool ReadQngFile(const std::string &name, TQngSettings &settings, std::string &problem);
// Writes the five lines to QngFileName(name), replacing the file only when complete.
bool WriteQngFile(const std::string &name, const TQngSettings &settings);

// ---- The command of "&OK" ----
struct TResizeRequest {
  int Slot = -1;
  bool PixelTab = false;
  int Width = 0; // used by pixels
  int Height = 0;
  double FactorX = 0.0; // used by factors
  double FactorY = 0.0;
  int Kernel = 2;
  bool AntiMoire = false;
  bool Box = false;
  // The history texts in order (caption, tab, fields, the options as shown).
  std::vector<std::string> History;
};
// The message for a size that ResizeImage refuses.
std::string ResizeRefusedText();
// Copies the active image, resizes the copy and shows it with its history. A refused size
// frees the copy and says why; a failing allocation frees it before the exception goes on.
// True when a result was shown.
bool RunResizeCommand(const TResizeRequest &request);

} // namespace quenlith
