/*
 * Holds the shared state of the guide-line prompt and supplies its texts. GuideLineKind has to be
 * set before BeginGuideLinePrompt, which derives the number of lines from it.
 */
#include "core/GuideLines.h"

#include "core/Language.h"

#include <cstdint>

namespace quenlith {

int GuideLineKind = GuideLineProfile;
int GuideLinesNeeded = 1;
int GuideLineCurrent = 0;
int GuideLinesDone = 0;
std::array<bool, 4> GuideLineShown{};
bool GuideLinesConfirmed = false;
bool GuideLinePromptOpen = false;
bool AwaitingFirstPoint = false;
bool GuideLineToolAvailable = false;

TGuideLinePromptTexts GuideLinePromptTexts(int kind) {
  TGuideLinePromptTexts t;
  const std::string ending = ", " + GetLangText(3351, "dann Ok drücken.");
  // Menu captions: section 1, [2.4.2], [2.4.3] and [2.13.2].
  constexpr auto menuId = [](std::uint32_t sub, std::uint32_t item) {
    // Packs four numbers into one id, a byte each from the lowest up: menuId(4, 2) is 1 + 512 +
    // 262144 + 33554432 = 33817089.
    return 1u + (2u << 8) + (sub << 16) + (item << 24);
  };
  switch (kind) {
  case GuideLineRotate:
    t.Label = GetLangText(2583, "Bitte eine schiefe Linie markieren") + ending;
    t.MenuCaption = GetLangText(menuId(4, 2), "Bild rotieren mit &Hilfslinie");
    t.LinesNeeded = 1;
    break;
  case GuideLinePerspective:
    t.Label = GetLangText(2839, "Bitte zwei gegenüberliegende schiefe Linien markieren") + ending;
    t.MenuCaption = GetLangText(menuId(4, 3), "&Perspektive korrigieren");
    t.LinesNeeded = 2;
    break;
  default:
    t.Label = GetLangText(3095, "Bitte eine Linie im Bild einzeichnen") + ending;
    t.MenuCaption = GetLangText(menuId(13, 2), "&Pixellinie als Diagramm anzeigen");
    t.LinesNeeded = 1;
    break;
  }
  return t;
}

// Clears what the last prompt left behind, so an old confirmation cannot count for the new one.
void BeginGuideLinePrompt() {
  GuideLinePromptOpen = true;
  GuideLinesConfirmed = false;
  GuideLineCurrent = 0;
  GuideLinesDone = 0;
  GuideLinesNeeded = GuideLinePromptTexts(GuideLineKind).LinesNeeded;
}

// Leaves the line counts and the kind untouched, so they can still be read after closing.
void EndGuideLinePrompt(bool confirmed) {
  GuideLinesConfirmed = confirmed;
  GuideLinePromptOpen = false;
}

} // namespace quenlith
