/*
 * Supplies the built-in German help texts and menu captions and assembles the help shown for a
 * topic. HelpMemoText joins what HelpParagraphs returns, and that takes each paragraph either from
 * the language file, under the id from HelpParagraphTextId, or from the HelpTexts table. The
 * table, the id ranges and the caption list are tied together only by position, so a change to one
 * has to be matched in the others.
 */
#include "core/HelpTexts.h"

#include "core/Language.h"

#include <algorithm>

namespace quenlith {

// Ordered by topic, then by paragraph, with HelpParagraphCount entries per topic. Inserting or
// removing an entry shifts the paragraphs behind it to other places.
const std::array<std::string_view, 20> HelpTexts = {
    "Zwei Bilder werden aufeinander abgebildet, indem man je Bild einen oder zwei Sterne markiert*. Bei letzterem wird "
    "das Bild rotiert und in der Größe angepaßt.",
    "Ist das Pixelformat der Kamera nicht quadratisch, so muß vor der Rotation die Größe angepaßt werden.",
    "Bei der Stapel Bearbeitung bestimmt die Größe der Markierungen den Fangbereich. Der hellste Stern im Bereich wird "
    "vom Programm ausgewählt.",
    "Da das Programm mit Fließkommazahlen rechnet, muß man sich keine Gedanken um Ganzzahl-, Rundungsfehler oder zu "
    "große Werte machen.",
    " * Rechteckige Markierung: Je nach Einstellung im Hauptmenü wird der Helligkeitsschwerpunkt gesucht oder eine "
    "Kreuzkorrelation durchgeführt.",
    "Die Anfangsdatei ist die erste Datei der Serie. Wenn man aufaddiert, kann man eine Zieldatei angeben, in der das "
    "Endergebnis gespeichert wird. Ohne Angabe wird es in \"Zieldatei.fit\" gespeichert.",
    "Ist die eingegebene Zieldatei schon vorhanden, so wird auf dieses Bild aufaddiert, zB um auf ein Ergebnis "
    "nachträglich noch weitere Bilder aufzuaddieren.",
    "Wenn <zur Zieldatei addieren> nicht in der Liste enthalten ist, so wird jede Datei einzeln abgespeichert. "
    "Entweder unter dem Namen der Zieldatei+nr oder, wenn die Zieldatei nicht angegeben wurde, unter dem "
    "ursprünglichen Namen plus \"qn_\" am Anfang.",
    "Bei der Addition kann man noch Zusatzwerte für die Verschiebung angeben. Dadurch kann man zB lichtschwache "
    "Kometen aufaddieren, bei denen eine direkte Positionbestimmung nicht möglich ist.",
    "",
    "Im Gegensatz zu der rechteckigen Markierung wird bei dem Kreuz (linke Maustaste einmal im Bild klicken) direkt "
    "dessen Position als Koeffizient benutzt. Dadurch kann man auch Bilder verschieben, bei denen eine automatische "
    "Erkennung versagt.",
    "Vor dem Aufrufen einer Funktion mit PSF kann man im Bild einen Stern markieren, ohne Markierung kann die PSF von "
    "einem anderen Bild übernommen werden (muß dort markiert sein). Beim Ent-/falten wird ein zweites Bild als PSF "
    "genommen.",
    "Bei den meisten Funktionen ist es möglich mit einer Markierung nur einen Bildteil zu bearbeiten. Das kann man "
    "auch für eine schnelle Vorschau nutzen.",
    "Mit Bild Maskieren kann man tote und heiße Pixel durch umliegende Pixel ersetzen. Als Erkennung dienen alle "
    "hellen Pixel des Maskenbildes.",
    "Ein Bild wird als BMP, PNG oder JPG genau so wie es gerade angezeigt wird abgespeichert (mit 100% Größe). Nur in "
    "der Stapel Bearbeitung ist es von den Werten abhängig.",
    "Wenn man nicht auf die Zieldatei aufaddiert, kann man auch jede Datei als BMP, PNG, JPG oder TIF Datei "
    "abspeichern lassen. Dazu trägt man unter Zieldatei einen Dateinamen mit entsprechender Erweiterung ein. (Sonst "
    "wird sie als Fits abgespeichert)",
    "Trägt man nur die Endung ein, so wird vor dem ursprünglichen Namen noch ein QN_ hinzugefügt, mit Namen wird "
    "hinter diesem von 1 an durchnummeriert. Mit einem '*' kann man den originalen Namen beibehalten.",
    "Man muß darauf achten, daß der Wertebereich bei diesen Dateitypen zwischen 0 und 255 liegt (Bei TIFF zwischen 0 "
    "und 65535), das kann man zB durch multiplizieren/addieren mit einem Wert erreichen. Größere/kleinere Werte werden "
    "abgeschnitten.",
    "",
    "",
};

// The array has a fixed size: one caption too many does not compile, but one too few leaves an
// empty caption at the end without any message.
const std::array<std::string_view, HiddenTestItemCount> HiddenTestItemCaptions = {
    "&Störpixel entfernen",
    "&RGB zu Bayer-Pattern",
    "&Entfalten (Deconvolution)",
    "Bildgröße x2 FFT",
    "&Rauschen hinzufügen",
    "Teste Verschiebungsfindung",
    "Multifokus",
    "Bild -> 2D FFT",
    "2D FFT -> Bild ",
    "Real+Imaginär -> Amplitude+Phase",
    "3D Pixel Ansicht",
    "Verschiebungs-schärfen",
    "JPG Artefakte reduzieren",
    "Rauschanteil bestimmen",
    "Pixelwerte nach 0 verschieben",
    "Tiefpass2",
    "Rauschanteil bestimmen Bayer",
    "Bildabhängiges V-Schärfen",
    "Filtercoeff berechnen",
    "Text AA-Filter",
    "Bildgröße x2 hi-f sinc",
    "Bildgröße x2 triangulation",
    "upscale+vschärfen beste MSE ermitteln",
    "Bildgröße x2 NN autoscan",
    "Bildgröße x2 Nedi",
    "Hintergrund ebnen nichtlinear automatisch",
    "CFilter",
    "Bildgröße x2 Neuronales Netzwerk 9outs",
    "Neuronales Netzwerk trainieren 9outs",
    "", // separator
    "Farbraum von XYZ nach RGB",
    "Radius iso Funktion",
    "NLM Rauschfilter",
    "&IF Bildregistrierung",
    "Amplitude+Phase -> Real+Imaginär",
    "FFT Morph",
    "Teste Mag Verteilung",
    "cFilter finden",
    "sphere blur fft",
};

// Brings any number into the range of real topics, so that callers can index with topic - 1: 0 and
// negative numbers become 1.
int NormalisedHelpTopic(int topic) {
  return std::clamp(topic, 1, HelpTopicCount);
}

// The table has three captions, so HelpTopicCount must not exceed 3 unless a caption is added.
std::string_view HelpTopicMenuCaption(int topic) {
  static constexpr std::string_view Captions[] = {"Zur Bild&addition", "Zur &Stapel Bearbeitung ", "&Tips"};
  return Captions[NormalisedHelpTopic(topic) - 1];
}

// Returns 0 where no translated paragraph exists; a real id is never 0, as its low byte is 19. The
// entry number sits above that byte: topic 2, paragraph 1 is entry 9, so 19 + 9 * 256 = 2323.
// Paragraph 5 of topic 2 gives 0, since only 4 are covered.
std::uint32_t HelpParagraphTextId(int topic, int paragraph) {
  // First entry of section 19 and number of paragraphs replaced, per topic 1..4.
  static constexpr int FirstEntry[] = {3, 9, 14, 20};
  static constexpr int Covered[] = {5, 4, 5, 3};
  if (topic < 1 || topic > HelpContinuation || paragraph < 1 || paragraph > Covered[topic - 1])
    return 0;
  return 19u + static_cast<std::uint32_t>(FirstEntry[topic - 1] + paragraph - 1) * 256u;
}

std::array<std::string, HelpParagraphCount> HelpParagraphs(int topic) {
  // The continuation is exempt from the clamp, which is meant for the topics of the menu and could
  // turn it into one of them.
  if (topic != HelpContinuation)
    topic = NormalisedHelpTopic(topic);
  std::array<std::string, HelpParagraphCount> result;
  for (int p = 1; p <= HelpParagraphCount; ++p) {
    const std::uint32_t id = HelpParagraphTextId(topic, p);
    std::string &text = result[static_cast<size_t>(p - 1)];
    // Decided for each paragraph: even with a language active, one without an id falls back to the
    // built-in text. For topic 3, paragraph 2 that is index 2 * HelpParagraphCount + 1.
    if (LangActive && id != 0)
      text = LookupLangText(id);
    else
      text = std::string(HelpTexts[static_cast<size_t>((topic - 1) * HelpParagraphCount + p - 1)]);
  }
  return result;
}

std::string HelpMemoText(int topic) {
  // Lines: an empty one, then the paragraph, for each paragraph; joined by line feeds.
  std::string memo;
  bool first = true;
  for (const std::string &p : HelpParagraphs(topic)) {
    // The first separator only makes the leading empty line. Later ones need two line feeds, one
    // to end the previous paragraph and one for the empty line, so A and B give "\nA\n\nB" with
    // nothing after the last. A paragraph without text still adds its separator.
    memo += first ? "\n" : "\n\n";
    memo += p;
    first = false;
  }
  return memo;
}

} // namespace quenlith
