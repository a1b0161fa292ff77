#pragma once
// The colour commands of the main window: grey conversions, splitting into three grey
// images, grey to RGB, colour-fringe removal, the alignment of the red and blue layers onto
// green, and the start of the colour correction. Each runs on the active image; the menu
// passes its caption (the history text) and enters the command among the last used ones
// when the function says it ran. SourceSlot and ResultSlot are -1 afterwards unless a
// dialog takes over (the colour correction).
#include <string>

namespace quenlith {

// "Farb-Bild in s/w umwandeln (Luma)" / "(Luminanz)": a new grey image of the active
// colour image in a free slot, shown with the caption as history. The new slot, or -1
// (nothing changed) without an active colour image or a free slot.
int RunColorToGrayCommand(bool luminance, const std::string &caption);

// "Farb-Bild in 3 s/w Bilder aufteilen": the three planes of the active colour image as
// grey images "Rot_von_", "Gruen_von_", "Blau_von_" + the file name (RGB) or "Y_von_",
// "U_von_", "V_von_" (YUV) in the same folder; a plane without a free slot is skipped.
// False without an active colour image.
bool SplitColourImage();
// The file name of plane p (1..3) of a split: the folder of name + prefix + the rest.
std::string SplitPartName(const std::string &fileName, int plane, bool yuv);

// "Bild nach RGB erweitern": the active grey image becomes RGB in place (history, all
// layers worked on, histogram, redraw, undo frames dropped). False (nothing changed) for
// no active image or a colour image.
bool ExpandActiveToRgb(const std::string &caption);

// Planes 1 and 3 of dst inside the rectangle x0..x1, y0..y1 (clamped to the image) follow
// dst's green locally: each pixel whose green is valid becomes green + the median of the
// valid differences src plane - dst green over the 5 x 5 block (offsets with |dx| + |dy| <
// limit, inside the rectangle); a pixel without any keeps its value. src and dst are
// different RGB slots of equal size; nothing happens otherwise.
void RemoveColorFringes(int src, int dst, int x0, int x1, int y0, int y1, int limit);
inline constexpr int FringeLimit = 5;
// "&Farbkanten entfernen": a copy of the active colour image (RGB) with the fringes removed
// over mark 1 (the whole image without one), shown with the caption as history. True when
// a result was shown.
bool RunFringeRemovalCommand(const std::string &caption);

// "Farblayer zurechtrücken" outcome: Stopped before a copy was made (no active colour
// image, no free slot), else Ran (the menu enters the command among the last used ones).
enum class TLayerAlignOutcome { Stopped, Ran };
// Red and blue of a copy of the active colour image shifted (one mark) or also rotated and
// scaled (two marks) onto green, measured by block matching at the marks of the source
// window. Without mark 1 the message "Markieren Sie zuerst einen oder zwei Bereiche."; a
// failed first measurement "Fehler bei der Verschiebungsbestimmung!"; in both cases the
// copy is released again.
TLayerAlignOutcome RunLayerAlignCommand(const std::string &caption);

// "Farb&korrektur": the active colour image copied in RGB into ResultSlot (SourceSlot the
// active image) and shown; the dialog then works on the pair. False (slots -1) without an
// active colour image or when the copy failed.
bool StartColorCorrection();

} // namespace quenlith
