#pragma once
// The help window's texts: three topics of five paragraphs each and the continuation of
// the second topic, German by default and replaced from section 19 of a language file;
// and the captions of the hidden test commands that the help window's unlock reveals.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenlith {

inline constexpr int HelpTopicCount = 3;
inline constexpr int HelpParagraphCount = 5;
// Topic 4 names the continuation of topic 2 ("weiter>").
inline constexpr int HelpContinuation = 4;

// The German paragraphs: index (topic - 1) * 5 + paragraph - 1, topic 4 the continuation.
extern const std::array<std::string_view, 20> HelpTexts;

// A topic below 1 is taken as 1, above 3 as 3.
int NormalisedHelpTopic(int topic);
// The menu caption (with "&") of a topic: "Zur Bild&addition", "Zur &Stapel Bearbeitung ",
// "&Tips".
std::string_view HelpTopicMenuCaption(int topic);
// The five paragraphs of a topic (1..3, or HelpContinuation). With a language file the
// paragraphs that section 19 covers come from it (topic 1: entries 3-7, topic 2: 9-12,
// topic 3: 14-18, continuation: 20-22); a missing entry gives an empty paragraph.
std::array<std::string, HelpParagraphCount> HelpParagraphs(int topic);
// The memo's lines of a topic, joined by line feeds: for each paragraph an empty line and
// the paragraph.
std::string HelpMemoText(int topic);
// The text id of paragraph p (1..5) of a topic; 0 when the language file has none for it.
std::uint32_t HelpParagraphTextId(int topic, int paragraph);

// The main-menu items that the unlock password reveals, in menu order; the empty entry
// stands for the separator between them.
inline constexpr int HiddenTestItemCount = 39;
extern const std::array<std::string_view, HiddenTestItemCount> HiddenTestItemCaptions;

} // namespace quenlith
