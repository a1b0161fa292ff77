#pragma once
// The noise, median and bad-pixel commands: the bodies of the generic filter dialog's
// functions 4 "Rauschfilter", 12 "Farbrauschen filtern" and 14 "Medianfilter", and the
// menu commands that clean outlier and defect pixels in a copy of the active image.
#include <string>

namespace quenlith {

// Registers the compute bodies of functions 4, 12 and 14 with the filter dialog's frame.
void InstallNoiseFilterBodies();

enum class TPixelClean {
  Outliers,     // "&Störpixel entfernen": outlier removal with factor 3
  OutliersPlus, // "Störpixel &entfernen +": factor 1.5, fainter outliers too
  Defects,      // "Fehlpixel &glätten": defect smoothing
};
inline constexpr double OutlierFactor = 3.0;
inline constexpr double OutlierFactorPlus = 1.5;

// The road of the command: the active image copied into a free slot, the work on the copy
// over the source window's first selection (the whole image without one), histogram,
// the menu caption without "&" as history (card left open), the result's window.
// SourceSlot and ResultSlot are -1 afterwards in every case; a copy that failed halfway
// leaves no slot behind. True when a result was shown.
bool RunPixelCleanCommand(TPixelClean kind, const std::string &menuCaption);

} // namespace quenlith
