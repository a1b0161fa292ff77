/*
 * Holds the catalogue of batch steps and the current step list, and turns that list into German
 * script lines and back, and into the bytes of a .qnb file and back. WriteStepScript builds
 * StepScript and a translated StepSummary from BatchSteps, BatchStepCodes and the shared dialog
 * settings; ParseStepScript rebuilds those from StepScript. Saving runs WriteStepScript first and
 * then appends the drift and input list blocks; opening collects the whole file, commits it and
 * then parses. Values are found by fixed character columns and options by their first letters, so
 * the writer's captions, gap and line order must match what ReadBlock expects.
 */
#include "batch/BatchSteps.h"

#include "batch/BatchText.h"
#include "core/BatchGlobals.h"
#include "core/Encoding.h"
#include "core/FileReplace.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/ShellHooks.h"
#include "core/TextLines.h"
#include "processing/FilterTable.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

namespace quenlith {

namespace {

// Builds a catalogue entry with Flags 0. A selection of -1 means the step has none, and
// WriteStepScript then writes neither an interpolation nor a star count line for it.
bmenuitem Step(std::string name, std::array<std::string, 4> captions, std::array<std::string, 4> values,
               std::string option = {}, std::int32_t selection = -1) {
  return bmenuitem{std::move(name), std::move(captions), std::move(values), std::move(option), selection, 0};
}

} // namespace

// The index is the step code plus 1: entry 0 is the blank step for code -1, entry 1 the files
// step, entry 10 "Blur" with code 9. The order is therefore part of the logic, since the codes are
// written out as numbers in StepFilterEntry and ReadBlock. Name, Captions and Option are also the
// German words of the script; changing one changes the headers and value columns that are read
// back.
const std::array<bmenuitem, StepCodeCount + 2> StepCatalogue = {
    bmenuitem{},
    Step("Dateien festlegen", {"Anfangsdatei", "Zieldatei"}, {}, "Fehlende Dateien der Serie überspringen"),
    Step("Ausschneiden", {"Oben minus", "Unten minus", "Links minus", "Rechts minus"}, {"0", "0", "0", "0"}),
    Step("Rand hinzufügen", {"Oben plus", "Unten plus", "Links plus", "Rechts plus"}, {"0", "0", "0", "0"}),
    Step("Bildgröße ändern", {"X-Faktor", "Y-Faktor"}, {"1.0", "1.0"}, "Anti Moiré Filter", 2),
    Step("Wert addieren", {"Wert"}, {"0"}),
    Step("Wert multiplizieren", {"Faktor"}, {"1.0"}),
    Step("Invertieren", {}, {}),
    Step("Unten begrenzen", {"Grenzwert"}, {"0"}),
    Step("Oben begrenzen", {"Grenzwert"}, {"32767"}),
    Step("Blur", {"Radius"}, {"1.0"}),
    Step("Zur Zieldatei addieren", {}, {}, "Doppelt so großes Swarp-Bild erstellen", 0),
    Step("Bild subtrahieren", {"Dateiname"}, {}, "Hotpixelkorrektur"),
    Step("Bild dividieren", {"Dateiname"}, {}, "Automatische Skalierung"),
    Step("FarbCCD nach RGB", {"Dateiname"}, {"*.qcm"}),
    Step("An Zieldatei anpassen", {}, {}, "Kreuzkorrelation", 0),
    Step("Störpixel entfernen", {}, {}),
    Step("RGB Bild in SW wandeln", {}, {}),
    Step("Wert addieren RGB", {"R-Wert", "G-Wert", "B-Wert"}, {"0", "0", "0"}),
    Step("Wert multiplizieren RGB", {"R-Faktor", "G-Faktor", "B-Faktor"}, {"1.0", "1.0", "1.0"}),
    Step("Bild rotieren", {"Grad"}, {"0.0"}),
    Step("Bild maskieren", {"Dateiname"}, {}, "Transparenz interpolieren"),
    Step("Bild spiegeln", {}, {}),
    Step("Hintergrund auf 0 setzen", {"% vom Histo."}, {"20.0"}),
    Step("Pixelwerte quadrieren", {}, {}),
    Step("Farbkorrektur", {"Dateiname"}, {"*.qnf"}),
    Step("Bildfeldentzerrung", {"Dateiname"}, {"*.qnk"}),
    Step("Wurzel aus Pixelwerte ziehen", {}, {}),
    Step("Hintergrund ebnen", {"Radius"}, {"15"}),
    Step("Automatischer Störfilter", {"Dimensionen"}, {"2"}),
    Step("Störpixel entfernen+", {}, {}),
    Step("Farbrauschen filtern", {"Schwelle", "Radius"}, {"25", "5.5"}),
    Step("Bildgröße x2 hi-f tri", {"Schärfung"}, {"1"}),
    Step("Universeller NN-Filter", {"Dateiname", "Skalierung"}, {"", "1.0"}),
    Step("Farbbild in 3 s/w Bilder aufteilen", {}, {}),
    Step("Histogramm Funktion", {"Dateiname", "Minwert", "Maxwert", "Skalierung"},
         {"*.qnh", "0.0", "255.0", "65535.0"}),
    Step("Farbsättigung", {"Stärke in %"}, {"100"}),
    Step("Zeilen gleichhell", {"Richtwert"}, {"50"}, "Absolut"),
    Step("Hintergrund ebnen Sterne", {}, {}),
    Step("Hintergrund ebnen Nebel", {}, {}),
    Step("Rauschfilter", {"Schwelle", "Radius", "Gauss->Cauchy"}, {"15", "3.25", "50"}),
    Step("Sternradius verkleinern", {"Radius", "Untere Schwelle", "Sterne ausblenden"}, {"1.55", "1.0", "25"}),
    Step("Wavelet Filter", {"Dateiname"}, {"*.wvl"}),
    Step("2D Frequenzfilter", {"Dateiname"}, {"*.qfg"}),
    Step("Medianfilter", {"Pixelanzahl", "Gewichtung Mitte"}, {"9", "1"}),
    Step("Bild -> 2D FFT", {}, {}),
    Step("Rauschen hinzufügen", {"Stärke (rms)"}, {"1.0"}),
};

// Code -1 and codes beyond StepCodeCount give the blank entry, so callers may pass an unset step
// code without checking it.
const bmenuitem &CatalogueEntry(int code) {
  if (code < 0 || code > StepCodeCount)
    return StepCatalogue[0];
  return StepCatalogue[static_cast<std::size_t>(code) + 1];
}

// Maps a step code to its entry in the filter table, for example 9 (Blur) to 5. 0 means the step
// has no entry there, which LoadStepDefaultsFromFilterTable takes as a reason to leave the step
// alone.
int StepFilterEntry(int code) {
  switch (code) {
  case 9:
    return 5;
  case 30:
    return 12;
  case 35:
    return 7;
  case 36:
    return 15;
  case 39:
    return 4;
  case 40:
    return 8;
  case 43:
    return 14;
  default:
    return 0;
  }
}

// The display copy, indexed like StepCatalogue. It has to be defined after StepCatalogue, because
// objects of one source file are initialised in the order they stand.
std::array<bmenuitem, StepCodeCount + 2> StepCatalogueText = StepCatalogue;

void ResetStepCatalogueText() {
  StepCatalogueText = StepCatalogue;
}

// Overwrites the display copy and leaves StepCatalogue German, as the script needs it. Without an
// active language nothing changes, so ResetStepCatalogueText is the way back to German. Codes
// above 34 take just their name from menuCaption, and an empty caption keeps the name already
// there.
void TranslateStepCatalogueText(const std::function<std::string(int code)> &menuCaption) {
  if (!LangActive)
    return;
  constexpr int LastCodeWithIds = 34;
  for (int code = 0; code <= StepCodeCount; ++code) {
    bmenuitem &t = StepCatalogueText[static_cast<std::size_t>(code) + 1];
    const bmenuitem &g = CatalogueEntry(code);
    if (code > LastCodeWithIds) {
      if (menuCaption) {
        const std::string caption = menuCaption(code);
        if (!caption.empty())
          t.Name = caption;
      }
      continue;
    }
    // The text number grows by 256 per code, and the parts of a step lie 65536 apart: name +0,
    // captions +1 to +4 times 65536, option +5 times 65536 = 327680. Code 0 thus has its name at
    // 28 * 256 + 32 = 7200 and its first caption at 72736.
    const auto id = static_cast<std::uint32_t>((code + 28) * 256 + 32);
    t.Name = GetLangText(id, g.Name);
    for (std::size_t k = 0; k < 4; ++k)
      if (!g.Captions[k].empty())
        t.Captions[k] = GetLangText(id + static_cast<std::uint32_t>(k + 1) * 65536u, g.Captions[k]);
    if (!g.Option.empty())
      t.Option = GetLangText(id + 327680u, g.Option);
  }
}

// Steps count from 1 and entry 0 is unused. The vector is usually longer than the list, so
// BatchStepCount and not size() tells how many steps there are.
std::vector<bmenuitem> BatchSteps;
// The code of step n stands at index n, and -1 marks a free place. Read it through StepCode, which
// also checks the range.
std::array<std::int32_t, MaxBatchSteps + 1> BatchStepCodes = [] {
  std::array<std::int32_t, MaxBatchSteps + 1> a{};
  a.fill(-1);
  return a;
}();
int BatchStepCount = 1;
int EditedStep = 1;

TBatchDialogControls BatchDialogControls;
std::string BayerPatternFile = "*.qcm";
bool DriftPerMinute = false;
int StackFunction = 0;
bool AllFilesInFolder = false;

bool InputListActive = false;
std::vector<std::string> InputListEntries;
bool DriftComputed = false;
TCometDrift CometDrift;

std::vector<std::string> StepScript;
std::vector<std::string> StepSummary;
bool StepSummaryScrollBar = false;
TBatchSummaryCaptions BatchSummaryCaptions;

namespace {

constexpr int InitialStepEntries = 21;

// Numbers outside 1..MaxBatchSteps are ignored. GrowList relies on this, because the step vector
// may become longer than the code array.
void SetStepCode(int n, int code) {
  if (n >= 1 && n <= MaxBatchSteps)
    BatchStepCodes[static_cast<std::size_t>(n)] = code;
}

// GrowStepList on any list; codes of new entries up to 256 become -1.
void GrowList(std::vector<bmenuitem> &steps, int count) {
  count = std::clamp(count, 0, MaxBatchSteps);
  // Beyond the entries up to count there is one spare entry, plus the unused entry 0. With 21
  // entries a count of 20 needs 22, so the list grows to 40 and codes 21 to 39 become -1. Step 1
  // keeps its code, as the loop starts at 2 at the earliest. Growing can move the entries, so
  // references into the list end here.
  const auto needed = static_cast<std::size_t>(count) + 2;
  if (steps.size() >= needed)
    return;
  const std::size_t old = steps.size();
  steps.resize(std::max<std::size_t>(2 * static_cast<std::size_t>(count), needed), StepCatalogue[0]);
  for (std::size_t i = std::max<std::size_t>(old, 2); i < steps.size(); ++i)
    SetStepCode(static_cast<int>(i), -1);
}

// Negative flags count as no bit set. For StepResize bit 0 is "Kastenfunktion", bit 1 sizes given
// as pixel counts and bit 2 "MaximumWerte".
bool BitSet(std::int32_t flags, int bit) {
  return flags >= 0 && (flags & (1 << bit)) != 0;
}

std::string InterpolationName(std::int32_t selection) {
  if (selection < 0 || selection >= static_cast<std::int32_t>(InterpolationNames.size()))
    return {};
  return std::string(InterpolationNames[static_cast<std::size_t>(selection)]);
}

template <std::size_t N> std::string Item(const std::array<std::string, N> &items, int index) {
  if (index < 0 || index >= static_cast<int>(N))
    return {};
  return items[static_cast<std::size_t>(index)];
}

// The untranslated form goes into the script and is 13 characters long, for example "Pixelanzahl
// X". With the gap of 3 the value begins at column 17, where ReadBlock takes it. The translated
// form is for the summary and is not read back.
std::string PixelCountCaption(char axis, bool translated) {
  if (!translated)
    return std::string("Pixelanzahl ") + axis;
  return GetLangText(2823, "Pixelanzahl") + " " + axis + ":";
}

// The three spaces between caption and value. The + 4 in ParamValueColumn and the fixed columns in
// ReadBlock and ParseStepScript depend on this length.
const std::string Gap = "   ";

} // namespace

// Step 1 is the files step whatever the array holds, even before ResetBatchList has run.
int StepCode(int n) {
  if (n == 1)
    return StepFiles;
  if (n < 1 || n > MaxBatchSteps)
    return -1;
  return BatchStepCodes[static_cast<std::size_t>(n)];
}

// Puts the list, the dialog controls and the settings shared by the steps back to their starting
// state, with the files step as the one step. The display texts are left alone, so a translation
// survives the reset.
void ResetBatchList() {
  BatchSteps.assign(InitialStepEntries, StepCatalogue[0]);
  BatchSteps[1] = CatalogueEntry(StepFiles);
  BatchStepCodes.fill(-1);
  BatchStepCodes[1] = StepFiles;
  BatchStepCount = 1;
  EditedStep = 1;
  BatchDialogControls = TBatchDialogControls{};
  BatchEdgePercentText = "30.0";
  BayerPatternFile = "*.qcm";
  DriftPerMinute = false;
  StackFunction = 0;
  AllFilesInFolder = false;
  InputListActive = false;
  InputListEntries.clear();
  DriftComputed = false;
  CometDrift = TCometDrift{};
  StepScript.clear();
  StepSummary.clear();
  StepSummaryScrollBar = false;
}

// The column, counted from 1 in characters and not bytes, where value k begins: caption length, 3
// for the gap, plus 1. "Radius" has 6 characters, so its value begins at column 10. 0 means that
// the code or k is out of range.
int ParamValueColumn(int code, int k) {
  if (code < 0 || code > StepCodeCount || k < 1 || k > 4)
    return 0;
  return static_cast<int>(CharCount(CatalogueEntry(code).Captions[static_cast<std::size_t>(k - 1)])) + 4;
}

void LoadStepDefaultsFromFilterTable(int stepIndex, int code) {
  if (code < 9 || code > 43 || StepFilterEntry(code) <= 0)
    return;
  if (stepIndex < 0 || static_cast<std::size_t>(stepIndex) >= BatchSteps.size())
    return;
  bmenuitem &step = BatchSteps[static_cast<std::size_t>(stepIndex)];
  for (int k = 1; k <= 3; ++k) {
    std::string &value = step.Values[static_cast<std::size_t>(k - 1)];
    // An empty value means the step has no such parameter, so it stays empty. The median filter
    // (43) has two parameters, and its third value is not filled.
    if (!value.empty())
      value = GetTrackbarValueText(StepFilterEntry(code), k);
  }
}

void GrowStepList(int count) {
  GrowList(BatchSteps, count);
}

// Empty text and text that is no number count as zero, and so does anything up to 1e-9 in size.
// WriteStepScript uses this to leave out the shift lines when both shifts are zero.
bool IsNonZeroNumber(std::string_view text) {
  double v = 0.0;
  if (text.empty() || !TryStrToFloatAnySep(text, v))
    return false;
  return std::fabs(v) > 1e-9;
}

// ---- Writing ----

void WriteStepScript() {
  // Both texts are built in local lists and moved into the globals at the end. They take different
  // wording: script uses the step's own German captions, summary the display copy.
  std::vector<std::string> script, summary;
  const TBatchSummaryCaptions &cap = BatchSummaryCaptions;
  // Entry 0 is no step, hence the - 1. With BatchSteps still empty the count is -1 and both texts
  // come out empty.
  const int count = std::min<int>(BatchStepCount, static_cast<int>(BatchSteps.size()) - 1);
  for (int n = 1; n <= count; ++n) {
    const bmenuitem &s = BatchSteps[static_cast<std::size_t>(n)];
    const int code = StepCode(n);
    // The clamp keeps an unset or unknown code inside the array; -1 becomes index 0, the blank
    // entry.
    const bmenuitem &text = StepCatalogueText[static_cast<std::size_t>(std::clamp(code, -1, StepCodeCount) + 1)];
    const std::string number = std::to_string(n) + ". ";
    // The script name is upper-cased for ASCII letters alone, just as UpperStepNames does it, so
    // "Bildgröße ändern" becomes "BILDGRößE äNDERN" on both sides. LatinUpper here would make
    // headers with umlauts unrecognisable to MatchHeader.
    script.push_back(number + AsciiUpper(s.Name));
    summary.push_back(number + LatinUpper(text.Name));

    const bool pixelMode = code == StepResize && BitSet(s.Flags, 1);
    for (std::size_t k = 0; k < 4; ++k) {
      // A parameter exists where its caption is not empty. The first two lines of the files step
      // are written even without a caption, because ParseStepScript looks for them at fixed
      // places.
      if (s.Captions[k].empty() && !(code == StepFiles && k < 2))
        continue;
      const std::string &value = s.Values[k];
      std::string caption = s.Captions[k], translated = text.Captions[k];
      if (pixelMode && k < 2) {
        caption = PixelCountCaption(k == 0 ? 'X' : 'Y', false);
        translated = PixelCountCaption(k == 0 ? 'X' : 'Y', true);
      }
      if (code == StepFiles && k == 0 && caption.empty())
        caption = "Anfangsdatei";
      if (code == StepFiles && k == 1 && caption.empty())
        caption = "Zieldatei";
      script.push_back(caption + Gap + value);
      std::string shown = value;
      // With an input list and a blank start file the summary shows the word for a file list. The
      // script keeps the blank value, so reading it back does not produce a false file name.
      if (code == StepFiles && k == 0 && InputListActive && value.find_first_not_of(' ') == std::string::npos)
        shown = GetLangText(18720, "Dateiliste");
      summary.push_back(translated + Gap + shown);
    }

    if (code == StepAddToTarget) {
      // The catalogue gives this step no captions, so the loop above wrote nothing and its lines
      // come from here. The page and its settings are global: several such steps in one list share
      // them.
      switch (BatchDialogControls.RegistrationPage) {
      case TRegistrationPage::NormalComet:
        // If one shift is nonzero both lines are written, X first, because the reader tells them
        // apart by their order. "Pro Minute" goes out just together with a shift.
        if (IsNonZeroNumber(s.Values[0]) || IsNonZeroNumber(s.Values[1])) {
          const std::string shift = GetLangText(541, "Verschiebung");
          script.push_back("+ Verschiebung X" + Gap + s.Values[0]);
          script.push_back("+ Verschiebung Y" + Gap + s.Values[1]);
          summary.push_back("+ " + shift + " X" + Gap + s.Values[0]);
          summary.push_back("+ " + shift + " Y" + Gap + s.Values[1]);
          if (BatchDialogControls.TimestampChecked) {
            script.push_back("Pro Minute");
            summary.push_back(GetLangText(134176, "Pro Minute"));
          }
        }
        break;
      case TRegistrationPage::PlanetMoon:
        if (BatchDialogControls.PlanetMethod == 1) {
          script.push_back("Kreuzkorrelation");
          summary.push_back(cap.PlanetMethods[1]);
        } else {
          script.push_back("Randerkennung" + Gap + BatchEdgePercentText);
          summary.push_back(cap.PlanetMethods[0] + Gap + BatchEdgePercentText);
        }
        break;
      case TRegistrationPage::BayerSpecial:
        script.push_back("Bayeripol" + Gap + BayerPatternFile);
        summary.push_back(cap.BayerPage + Gap + BayerPatternFile);
        break;
      }
    }

    if (!s.Option.empty()) {
      script.push_back(s.Option);
      // With an input list the missing-files option stays out of the summary but is still saved in
      // the script.
      if (!(code == StepFiles && InputListActive))
        summary.push_back(text.Option);
    } else if (code == StepFiles && AllFilesInFolder) {
      script.push_back("Alle Dateien im Ordner");
      if (!InputListActive)
        summary.push_back(cap.AllFilesInFolder);
    }

    // Order matters here: the reader looks for the option, "Kast", "Maxi" and then the
    // interpolation line, one after the other. "MaximumWerte" is written for pixel sizes only, so
    // flags of 7 give both lines and flags of 5 give "Kastenfunktion" alone.
    if (code == StepResize) {
      if (BitSet(s.Flags, 0)) {
        script.push_back("Kastenfunktion");
        summary.push_back(GetLangText(4111, "Kastenfunktion"));
      }
      if (BitSet(s.Flags, 1) && BitSet(s.Flags, 2)) {
        script.push_back("MaximumWerte");
        summary.push_back(cap.MaximumValues);
      }
    } else if (code == StepSubtract && s.Flags > 0) {
      script.push_back("Temperaturausgleich");
      summary.push_back(GetLangText(6176, "Temperaturausgleich"));
    }

    if (s.Selection >= 0) {
      if (code == StepAddToTarget || code == StepMatchTarget) {
        script.push_back("Sternanzahl" + Gap + std::to_string(s.Selection));
        summary.push_back(cap.MarkCount + (s.Selection == 3 ? Gap + "Multi" : Gap + std::to_string(s.Selection)));
        if (code == StepAddToTarget && StackFunction >= 0) {
          // StackFunctionNames is shifted by one entry, so function 0 is its entry 1; values above
          // 5 are written as function 5. The reader uses the same shift.
          script.push_back("Funktion" + Gap +
                           std::string(StackFunctionNames[static_cast<std::size_t>(std::min(StackFunction, 5)) + 1]));
          summary.push_back(cap.Function + Gap + Item(cap.Functions, StackFunction));
        }
      } else {
        script.push_back("Interpolation" + Gap + InterpolationName(s.Selection));
        summary.push_back(cap.Interpolation + Gap + Item(cap.Interpolations, s.Selection));
      }
    }
    // The empty line closes the block. ParseStepScript steps over it after ReadBlock, and
    // ReadBlock takes it as the sign that an optional line is absent.
    script.emplace_back();
    summary.emplace_back();
  }
  StepScript = std::move(script);
  StepSummary = std::move(summary);
  StepSummaryScrollBar = static_cast<int>(StepSummary.size()) >= SummaryScrollBarLines;
}

// ---- Reading ----

namespace {

// The folder part of a name with its separator ("/", or "\" in a stored name); empty without one.
std::string FolderOf(const std::string &name) {
  const std::size_t sep = name.find_last_of("/\\");
  return sep == std::string::npos ? std::string() : name.substr(0, sep + 1);
}

// A line shorter than the prefix, also an empty one, does not match, so no length check is needed
// before the call.
bool StartsWith(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

// Lets ReadBlock look ahead without bounds checks, since a line past the end reads as empty. It
// refers to the caller's lines and does not copy them, so they must neither change nor go away
// while it is in use.
class TScriptReader {
public:
  explicit TScriptReader(const std::vector<std::string> &lines) : lines_(lines) {}

  // Line i (0-based); empty past the end.
  const std::string &Line(std::size_t i) const { return i < lines_.size() ? lines_[i] : empty_; }
  std::size_t Count() const { return lines_.size(); }

private:
  const std::vector<std::string> &lines_;
  const std::string empty_;
};

// The names the scan compares headers with: the ASCII upper-cased catalogue names.
const std::array<std::string, StepCodeCount + 1> &UpperStepNames() {
  static const std::array<std::string, StepCodeCount + 1> names = [] {
    std::array<std::string, StepCodeCount + 1> a;
    for (int code = 0; code <= StepCodeCount; ++code)
      a[static_cast<std::size_t>(code)] = AsciiUpper(CatalogueEntry(code).Name);
    return a;
  }();
  return names;
}

// The code whose upper-cased name equals the header's text after the number; -1 for none.
int MatchHeader(const std::string &line, int stepNumber) {
  // The name follows the number and ". ", so it begins at column 4 for steps 1 to 9, at 5 up to 99
  // and at 6 from 100. Only the width of the number counts; the digits themselves are not
  // compared.
  const int column = stepNumber < 10 ? 4 : stepNumber < 100 ? 5 : 6;
  const std::string text = TextFromColumn(line, column, static_cast<int>(line.size()));
  const auto &names = UpperStepNames();
  // Starts at 1 because the files step (code 0) is read by ParseStepScript itself and cannot occur
  // a second time.
  for (int code = 1; code <= StepCodeCount; ++code)
    if (names[static_cast<std::size_t>(code)] == text)
      return code;
  return -1;
}

std::string ValueAt(const std::string &line, int column) {
  return TextFromColumn(line, column, StepValueMaxChars);
}

// Reads the block of one step (the lines after its header, from line i on); returns the
// index of the first line not consumed.
std::size_t ReadBlock(const TScriptReader &r, std::size_t i, int code, bmenuitem &s) {
  // Takes value k from a line at the column its German caption gives. It serves the steps whose
  // lines the general loop of WriteStepScript wrote.
  auto value = [&](int k, std::size_t line) { return ValueAt(r.Line(line), ParamValueColumn(code, k)); };
  switch (code) {
  case 1:
  case 2:
  case 4:
  case 5:
  case 7:
  case 8:
  case 9:
  case 17:
  case 18:
  case 19:
  case 22:
  case 27:
  case 28:
  case 30:
  case 31:
  case 35:
  case 36:
  case 39:
  case 40:
  case 43:
  case 45:
    // One line per caption, in catalogue order, exactly as the writer put them out.
    for (int k = 1; k <= 4; ++k) {
      if (s.Captions[static_cast<std::size_t>(k - 1)].empty())
        continue;
      const std::string &line = r.Line(i);
      std::string &v = s.Values[static_cast<std::size_t>(k - 1)];
      // "Dimensionen" and the gap take 14 characters, so a shorter line holds no value and 2 is
      // set. Likewise "Schärfung" has 9 characters, and a line of up to 10 leaves the value that
      // the catalogue entry brought along.
      if (code == 28 && CharCount(line) < 14)
        v = "2";
      else if (code == 31 && CharCount(line) <= 10)
        ; // keeps the default
      else
        v = value(k, i);
      ++i;
    }
    if (code == 36) {
      // An option line is consumed when it is there and otherwise left for the caller. The option
      // has to be cleared in that case, because the step was filled from the catalogue with the
      // option switched on.
      if (StartsWith(r.Line(i), "Ab")) {
        s.Option = CatalogueEntry(code).Option;
        ++i;
      } else {
        s.Option.clear();
      }
    }
    return i;
  case 11:
  case 12:
  case 13:
  case 20:
  case 24:
  case 25:
  case 32:
  case 34:
  case 41:
  case 42: {
    // In this group the first caption is "Dateiname", 9 characters, so the value begins at column
    // 13.
    s.Values[0] = ValueAt(r.Line(i), 13);
    ++i;
    if (code == 32) {
      // An empty line here is already the end of the block: the scale becomes 1.0 and the line is
      // not consumed, so that the caller's skip lands on it. The fourth value of code 34 is
      // handled the same way with 65535.0.
      if (r.Line(i).empty()) {
        s.Values[1] = "1.0";
      } else {
        s.Values[1] = value(2, i);
        ++i;
      }
    } else if (code == 34) {
      s.Values[1] = value(2, i++);
      s.Values[2] = value(3, i++);
      if (CharCount(r.Line(i)) < 2) {
        s.Values[3] = "65535.0";
      } else {
        s.Values[3] = value(4, i);
        ++i;
      }
    } else if (code == 11 || code == 12 || code == 20) {
      // The first two letters are enough to know the option line: "Hotpixelkorrektur" for 11,
      // "Automatische Skalierung" for 12 and "Transparenz interpolieren" for 20.
      const std::string_view keyword = code == 11 ? "Ho" : code == 12 ? "Au" : "Tr";
      if (StartsWith(r.Line(i), keyword)) {
        s.Option = CatalogueEntry(code).Option;
        ++i;
      } else {
        s.Option.clear();
      }
      if (code == 11) {
        if (StartsWith(r.Line(i), "Te")) {
          s.Flags = 1;
          ++i;
        } else {
          s.Flags = 0;
        }
      }
    }
    return i;
  }
  case StepResize: {
    // "P" begins "Pixelanzahl X", which the writer uses in place of the factor captions when bit 1
    // is set; hence flags 2 and column 17. The later additions of 1 and 4 set bits 0 and 2, so a
    // block with all three lines ends with flags 7.
    if (StartsWith(r.Line(i), "P")) {
      s.Flags = 2;
      s.Values[0] = ValueAt(r.Line(i), 17);
      s.Values[1] = ValueAt(r.Line(i + 1), 17);
    } else {
      s.Flags = 0;
      s.Values[0] = value(1, i);
      s.Values[1] = value(2, i + 1);
    }
    i += 2;
    s.Option.clear();
    if (StartsWith(r.Line(i), "Anti")) {
      s.Option = "Anti Moiré Filter";
      ++i;
    }
    if (StartsWith(r.Line(i), "Kast")) {
      s.Flags += 1;
      ++i;
    }
    if (StartsWith(r.Line(i), "Maxi")) {
      s.Flags += 4;
      ++i;
    }
    // The "Interpolation" line picks the kernel by its first two letters; it is left for
    // the block's closing skip.
    const std::string key = TextFromColumn(r.Line(i), 17, 2);
    // A key that matches no name leaves the selection 2 from the catalogue.
    for (std::size_t k = 0; k < InterpolationNames.size(); ++k)
      if (key.size() >= 2 && InterpolationNames[k].substr(0, 2) == key) {
        s.Selection = static_cast<std::int32_t>(k);
        break;
      }
    return i;
  }
  case StepAddToTarget:
  case StepMatchTarget: {
    // These settings belong to the dialog and not to the step, so when a list has several such
    // blocks the last one read decides the page.
    TBatchDialogControls &c = BatchDialogControls;
    c.RegistrationPage = TRegistrationPage::NormalComet;
    s.Option.clear();
    const std::string &first = r.Line(i);
    if (StartsWith(first, "+ ")) {
      s.Values[0] = ValueAt(first, 20);
      ++i;
      if (StartsWith(r.Line(i), "+ ")) {
        s.Values[1] = ValueAt(r.Line(i), 20);
        ++i;
      }
      if (StartsWith(r.Line(i), "Pro")) {
        DriftPerMinute = true;
        c.TimestampChecked = true;
        ++i;
      }
    } else if (StartsWith(first, "So") || StartsWith(first, "Ra")) {
      c.RegistrationPage = TRegistrationPage::PlanetMoon;
      c.PlanetMethod = 0;
      // "Randerkennung" and the gap fill 16 characters. Only a longer line has a percentage, which
      // begins at column 17; otherwise the percentage in force stays.
      if (StartsWith(first, "Ra") && CharCount(first) > 16)
        BatchEdgePercentText = ValueAt(first, 17);
      ++i;
    } else if (StartsWith(first, "Kr")) {
      c.RegistrationPage = TRegistrationPage::PlanetMoon;
      c.PlanetMethod = 1;
      // For StepMatchTarget the word is the step's option, which the writer puts out as an option
      // line. For StepAddToTarget it comes from the dialog's planet method, and the option stays
      // empty.
      if (code == StepMatchTarget)
        s.Option = "Kreuzkorrelation";
      ++i;
    } else if (StartsWith(first, "Ba")) {
      c.RegistrationPage = TRegistrationPage::BayerSpecial;
      BayerPatternFile = ValueAt(first, 13);
      ++i;
    }
    if (StartsWith(r.Line(i), "Do")) {
      s.Option = "Doppelt so großes Swarp-Bild erstellen";
      ++i;
    }
    // The "Sternanzahl" line; the writer always puts one digit at column 15.
    const std::string_view digit = CharAtColumn(r.Line(i), 15);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9')
      s.Selection = digit[0] - '0';
    // The star count line is consumed whether or not a digit was found; without one the selection
    // from the catalogue stays.
    ++i;
    StackFunction = 0;
    if (StartsWith(r.Line(i), "Fu")) {
      const std::string name = ValueAt(r.Line(i), 12);
      for (int k = 0; k <= 5; ++k)
        if (StackFunctionNames[static_cast<std::size_t>(k) + 1] == name) {
          StackFunction = k;
          break;
        }
      ++i;
    }
    return i;
  }
  default:
    return i;
  }
}

} // namespace

// Needs the start file on the second line of StepScript. Without it the step count stays 0, which
// SaveBatchList refuses to save, and BatchSteps keeps its old entries. TimestampChecked is set
// here but not cleared, so a caller that loads a new list clears it first, as OpenBatchList does.
void ParseStepScript() {
  const TScriptReader r(StepScript);
  EditedStep = 1;
  BatchStepCount = 0;
  SetStepCode(1, StepFiles);
  if (!StartsWith(r.Line(1), "Anfangsdatei")) {
    DriftPerMinute = BatchDialogControls.TimestampChecked;
    return;
  }

  // The steps are built in a copy and moved into BatchSteps at the end, while the step codes are
  // written straight to the global array.
  std::vector<bmenuitem> steps = BatchSteps;
  GrowList(steps, 1);
  // This reference is good only until the loop below, where GrowList may move the entries. For the
  // same reason the loop takes its reference to step n after growing the list.
  bmenuitem &first = steps[1];
  first = CatalogueEntry(StepFiles);
  first.Values[0] = ValueAt(r.Line(1), 16);
  BatchDialogControls.ShiftListDialogFolder = FolderOf(first.Values[0]);
  BatchDialogControls.ShiftListDialogFileName.clear();
  // "Zieldatei" and the gap take 12 characters; a line no longer than that has no target name and
  // the value stays empty.
  if (CharCount(r.Line(2)) > 12)
    first.Values[1] = ValueAt(r.Line(2), 13);
  AllFilesInFolder = false;
  std::size_t i = 3;
  // The fourth line holds one of two options. "Feh" needs no assignment, as the catalogue entry
  // already carries that option; "All" replaces it, so the option is cleared.
  if (StartsWith(r.Line(3), "Feh")) {
    ++i;
  } else if (StartsWith(r.Line(3), "All")) {
    AllFilesInFolder = true;
    first.Option.clear();
    ++i;
  }
  int count = 1;

  int n = 2;
  while (i < r.Count() && count < MaxBatchSteps) {
    // A line that is no header is skipped without using up a number. This passes over the blank
    // line that remains after a resize block, whose interpolation line takes the closing skip, and
    // over text between the blocks.
    const int code = MatchHeader(r.Line(i), n);
    if (code < 0) {
      ++i;
      continue;
    }
    GrowList(steps, n);
    bmenuitem &s = steps[static_cast<std::size_t>(n)];
    s = CatalogueEntry(code);
    // Must follow GrowList, which sets the codes of new entries to -1 and would wipe out this one.
    SetStepCode(n, code);
    i = ReadBlock(r, i + 1, code, s) + 1; // the block's empty line
    ++count;
    GrowList(steps, count);
    ++n;
  }
  // Clears what a longer earlier list left behind, both entries and codes, so that StepCode gives
  // -1 after the last step.
  for (std::size_t k = static_cast<std::size_t>(n); k < steps.size(); ++k) {
    steps[k] = StepCatalogue[0];
    SetStepCode(static_cast<int>(k), -1);
  }
  BatchSteps = std::move(steps);
  BatchStepCount = count;
  DriftPerMinute = BatchDialogControls.TimestampChecked;
}

// ---- The .qnb file ----

namespace {

constexpr std::string_view Crlf = "\r\n";
constexpr std::string_view DriftHeader = "VDiffBerechnet";
constexpr std::string_view InputListHeader = "Eingangsliste";
constexpr std::string_view Utf8Mark = "\xEF\xBB\xBF";
// Far above any list the program writes (256 steps and 100000 input names); a larger file
// is no batch list.
constexpr std::uint64_t MaxBatchListBytes = 256ull << 20;

// Windows-1252 when the text round-trips through it and its bytes cannot pass for UTF-8
// ("Ã¶" would read back as "ö"); else UTF-8 after a byte-order mark, which the reader takes
// as the file's encoding.
std::string EncodeListText(const std::string &utf8) {
  std::string bytes = Utf8ToCp1252(utf8);
  const bool ascii =
      std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Plain ASCII text passes and is stored without a mark. A name with "Ω", which Windows-1252
  // lacks, fails the comparison and makes the whole file UTF-8.
  if (IsValidUtf8(utf8) && Cp1252ToUtf8(bytes) == utf8 && (ascii || !IsValidUtf8(bytes)))
    return bytes;
  return std::string(Utf8Mark) + utf8;
}

void ShowReadError(const std::string &fileName) {
  MessageDialog(GetLangText(72480, "Die Datei ") + fileName + "\r\n" +
                    GetLangText(203552, " konnte nicht geöffnet werden."),
                DialogKind::Error);
}

// The lines of a .qnb file as they arrive, sorted into the script, the drift block and the
// input list, and their encoding decided once for the whole file at the end: UTF-8 after a
// byte-order mark when the rest is UTF-8; without one when the file is well-formed UTF-8
// with characters beyond ASCII (an 8-bit "ü" before an ASCII letter is no UTF-8);
// everything else Windows-1252. Nothing of the program's state changes before Commit.
class TBatchListLines {
public:
  // Starts from the drift in force, so values that a broken drift block does not reach keep their
  // present numbers.
  explicit TBatchListLines(const TCometDrift &drift) : drift_(drift) {}

  // False, with the problem naming the line, at the first line no batch list can have.
  bool Add(std::string_view line, std::uint64_t number, std::string &problem) {
    // The mark is removed before the line is examined; otherwise it would count as a character
    // beyond ASCII and stay in front of the first script line.
    if (number == 1 && line.substr(0, Utf8Mark.size()) == Utf8Mark) {
      marked_ = true;
      line.remove_prefix(Utf8Mark.size());
    }
    if (utf8_ && !IsValidUtf8(line))
      utf8_ = false;
    if (!high_)
      high_ = std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    switch (state_) {
    case TState::Drift: {
      // A bad number (also one no drift can be: not finite, or beyond any picture) ends
      // the block; the values read before it are kept.
      double v = 0.0;
      // The line that is no valid number is used up and does not become a script line.
      if (!TryStrToFiniteAnySep(line, v, MaxCometDrift)) {
        state_ = TState::Script;
        return true;
      }
      DriftValue(driftRead_) = v;
      // Only a full block of four values counts as computed drift. After two good numbers and a
      // bad one, the two are taken over but DriftComputed is not switched on.
      if (++driftRead_ == 4) {
        computed_ = true;
        state_ = TState::Script;
      }
      return true;
    }
    case TState::Inputs:
      // The empty line ends the list, and later lines are script again. BatchListFileBytes writes
      // such a line after the entries.
      if (line.empty()) {
        state_ = TState::Script;
        return true;
      }
      if (inputs_.size() >= MaxBatchListInputs) {
        problem =
            "Zeile " + std::to_string(number) + ": mehr als " + std::to_string(MaxBatchListInputs) + " Eingangsdateien";
        return false;
      }
      inputs_.emplace_back(line);
      return true;
    case TState::Script:
      break;
    }
    if (StartsWith(line, DriftHeader)) {
      state_ = TState::Drift;
      driftRead_ = 0;
    } else if (StartsWith(line, InputListHeader)) {
      state_ = TState::Inputs;
    } else {
      if (script_.size() >= MaxBatchListScriptLines) {
        problem = "Zeile " + std::to_string(number) + ": mehr Zeilen, als " + std::to_string(MaxBatchSteps) +
                  " Schritte haben können";
        return false;
      }
      script_.emplace_back(line);
    }
    return true;
  }

  // The lines read become StepScript, CometDrift and the input list.
  void Commit() {
    const bool utf8 = utf8_ && (marked_ || high_);
    const auto decode = [utf8](std::string &line) {
      if (!utf8)
        line = Cp1252ToUtf8(line);
    };
    std::for_each(script_.begin(), script_.end(), decode);
    std::for_each(inputs_.begin(), inputs_.end(), decode);
    StepScript = std::move(script_);
    CometDrift = drift_;
    if (computed_)
      DriftComputed = true;
    if (!inputs_.empty()) {
      InputListEntries.insert(InputListEntries.end(), std::make_move_iterator(inputs_.begin()),
                              std::make_move_iterator(inputs_.end()));
      InputListActive = true;
    }
  }

private:
  enum class TState { Script, Drift, Inputs };
  // The order is that of the numbers in the file: X and Y per minute, then X and Y per image.
  // BatchListFileBytes writes them in the same order.
  double &DriftValue(int k) {
    return k == 0 ? drift_.XPerMinute : k == 1 ? drift_.YPerMinute : k == 2 ? drift_.XPerImage : drift_.YPerImage;
  }

  TState state_ = TState::Script;
  std::vector<std::string> script_;
  std::vector<std::string> inputs_;
  TCometDrift drift_;
  int driftRead_ = 0;
  bool computed_ = false;
  bool marked_ = false; // the file begins with a UTF-8 byte-order mark
  bool utf8_ = true;    // every line so far is well-formed UTF-8
  bool high_ = false;   // some byte is beyond ASCII
};

} // namespace

// Refreshes StepScript and StepSummary as a side effect. The result is the script, an empty line,
// the optional drift block, the optional input list and a final empty line, encoded as a whole. An
// input list without entries writes just its header and reads back as no list.
std::string BatchListFileBytes() {
  WriteStepScript();
  std::string text;
  for (const std::string &line : StepScript)
    text.append(line).append(Crlf);
  text.append(Crlf);
  if (DriftComputed) {
    text.append(DriftHeader).append(Crlf);
    for (double v : {CometDrift.XPerMinute, CometDrift.YPerMinute, CometDrift.XPerImage, CometDrift.YPerImage})
      text.append(FormatGeneral(v)).append(Crlf);
  }
  if (InputListActive) {
    text.append(InputListHeader).append(Crlf);
    for (const std::string &entry : InputListEntries)
      text.append(entry).append(Crlf);
  }
  text.append(Crlf);
  return EncodeListText(text);
}

bool SaveBatchList(const std::string &fileName) {
  // Without steps nothing is written and no message appears; a failed write does show one.
  if (BatchStepCount < 1)
    return false;
  if (WriteFileReplacing(fileName, BatchListFileBytes()))
    return true;
  MessageDialog(GetLangText(16928, "Fehler beim Abspeichern der Datei") + "\r\n" + fileName, DialogKind::Error);
  return false;
}

// Splits the bytes at CR, LF or CR LF. It fills StepScript, the drift and the input list but does
// not parse, so BatchSteps stays as it was. On failure nothing is committed, and problem, which
// may be null, receives the reason.
bool ReadBatchListBytes(std::string_view bytes, std::string *problem) {
  TBatchListLines lines(CometDrift);
  std::string why;
  std::uint64_t number = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", start);
    // CR LF counts as one break: in "a\r\nb" the break is at 1 and the next line starts at 3. A
    // break at the very end adds no empty line, while empty lines in between are passed on.
    const std::size_t next = end == std::string_view::npos                                            ? bytes.size()
                             : bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n' ? end + 2
                                                                                                      : end + 1;
    if (end == std::string_view::npos)
      end = bytes.size();
    if (!lines.Add(bytes.substr(start, end - start), ++number, why)) {
      if (problem)
        *problem = why;
      return false;
    }
    start = next;
  }
  lines.Commit();
  return true;
}

// An empty file name reads nothing: the switches and the input list are reset and the StepScript
// in memory is parsed. With a name, the file is read to its end before any state changes, so a
// failed read leaves the current list as it was.
bool OpenBatchList(const std::string &fileName) {
  std::optional<TBatchListLines> lines;
  if (!fileName.empty()) {
    TTextLineReader reader(fileName, MaxBatchListLineBytes);
    if (!reader.IsOpen() || reader.Size() > MaxBatchListBytes) {
      ShowReadError(fileName);
      return false;
    }
    lines.emplace(CometDrift);
    std::string line, problem;
    for (;;) {
      const TTextLineReader::TResult got = reader.Next(line);
      if (got == TTextLineReader::TResult::End)
        break;
      if (got == TTextLineReader::TResult::Unreadable) {
        ShowReadError(fileName);
        return false;
      }
      if (got == TTextLineReader::TResult::TooLong)
        problem = "Zeile " + std::to_string(reader.Number()) + " ist länger als " +
                  std::to_string(MaxBatchListLineBytes) + " Bytes";
      if (got == TTextLineReader::TResult::TooLong || !lines->Add(line, reader.Number(), problem)) {
        MessageDialog("Die Datei " + fileName + " ist keine Stapelliste (" + problem + ").", DialogKind::Error);
        return false;
      }
    }
  }
  // Has to come before Commit, which adds to the input list and can only switch the flags on, and
  // before ParseStepScript, which sets TimestampChecked again when the script has "Pro Minute".
  DriftComputed = false;
  InputListActive = false;
  InputListEntries.clear();
  BatchDialogControls.TimestampChecked = false;
  BatchDialogControls.ShiftListChecked = false;
  if (lines) {
    lines->Commit();
    BatchDialogControls.SaveDialogFileName = fileName;
    // This is the folder of the list file. ParseStepScript replaces it with the start file's
    // folder when the script has a start file line.
    BatchDialogControls.ShiftListDialogFolder = FolderOf(fileName);
    BatchDialogControls.ShiftListDialogFileName.clear();
  }
  ParseStepScript();
  return true;
}

} // namespace quenlith
