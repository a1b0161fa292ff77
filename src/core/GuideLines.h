#pragma once
// State of the guide-line prompt: the commands that need lines drawn into an image
// (rotation by a line, perspective by two lines, pixel values along a line) open the
// prompt, the guide-line mouse tool draws the lines and enables the prompt's "Ok".
#include <array>
#include <string>

namespace quenlith {

inline constexpr int GuideLineRotate = 1;      // one slanted line
inline constexpr int GuideLinePerspective = 2; // two opposite slanted lines
inline constexpr int GuideLineProfile = 3;     // one line whose pixel values are shown

extern int GuideLineKind;
extern int GuideLinesNeeded;
// The line being drawn (1-based; 0 before the first click) and how many are complete.
extern int GuideLineCurrent;
extern int GuideLinesDone;
// Lines 1..3 are drawn on the picture (entry 0 unused).
extern std::array<bool, 4> GuideLineShown;
// The prompt was closed with "Ok".
extern bool GuideLinesConfirmed;
// The prompt is open.
extern bool GuideLinePromptOpen;
// The next guide-line or arrow click sets a first point.
extern bool AwaitingFirstPoint;
// Set by the guide-line mouse tool once it is installed; the commands that need guide
// lines are offered only then.
extern bool GuideLineToolAvailable;

// The prompt's texts for a kind: the label (the request, ", " and "dann Ok drücken."),
// the caption of the menu item whose command opened it (with "&", translated with a
// language file), and the number of lines needed. Kinds other than 1 and 2 are the pixel-line command.
struct TGuideLinePromptTexts {
  std::string Label;
  std::string MenuCaption;
  int LinesNeeded = 1;
};
TGuideLinePromptTexts GuideLinePromptTexts(int kind);

// The prompt shows: open, not confirmed, no line begun or done, the lines needed for
// GuideLineKind.
void BeginGuideLinePrompt();
// The prompt closes ("Ok" confirms).
void EndGuideLinePrompt(bool confirmed);

} // namespace quenlith
