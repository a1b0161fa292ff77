/*
 * Connects hidden menu items to handlers that ask for numbers, work on a copy of the active image
 * or measure it, and show the outcome. A copy belongs to a ResultSlotGuard, so a cancelled prompt,
 * a failed filter or an exception frees it, and it stays only if the handler reaches Keep. The
 * guard also resets the shared globals SourceSlot and ResultSlot on leaving. The two synthetic
 * tests take their image from the test run instead and share remembered inputs through
 * TestMenuMemory.
 */
#include "ui/processing/TestMenuCommands.h"

#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/NumberText.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "display/HistogramView.h"
#include "processing/EdgeFilters.h"
#include "processing/TestCommands.h"
#include "ui/base/InputBox.h"
#include "ui/base/LastFunctions.h"
#include "ui/common/ImageChoiceDialog.h"
#include "ui/common/MainMenus.h"
#include "ui/common/ShellCommands.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPointer>

#include <memory>

namespace quenlith {

TTestMenuMemory TestMenuMemory;

namespace {

// The command's result slot, freed unless kept (a failed input or an exception).
class ResultSlotGuard {
public:
  ResultSlotGuard() = default;
  // The globals are reset even after Keep, which only gives up the ownership of the slot. The slot
  // is checked for use first, since it may have been freed in the meantime.
  ~ResultSlotGuard() {
    if (slot_ > 0 && IsUsedSlot(slot_))
      FreeSlot(slot_);
    SourceSlot = -1;
    ResultSlot = -1;
  }
  // A copy of the active image; false (nothing made) when there is no image or no free slot.
  bool Duplicate() {
    // Cleared before the call so that a slot number left by an earlier command is not taken for a
    // half-made copy and freed below.
    ResultSlot = -1;
    if (!DuplicateActiveImage()) {
      // A copy that failed halfway is freed; without a free slot ResultSlot stays -1.
      if (ResultSlot > 0 && ResultSlot != ActiveSlot() && IsUsedSlot(ResultSlot))
        FreeSlot(ResultSlot);
      ResultSlot = -1;
      return false;
    }
    // The numbers are kept in members, so the handlers do not depend on the globals staying
    // unchanged while they run.
    source_ = SourceSlot;
    slot_ = ResultSlot;
    return true;
  }
  int Source() const { return source_; }
  int Result() const { return slot_; }
  void Keep() { slot_ = -1; }
  ResultSlotGuard(const ResultSlotGuard &) = delete;
  ResultSlotGuard &operator=(const ResultSlotGuard &) = delete;

private:
  int source_ = -1;
  int slot_ = -1;
};

// Asks for a number; false when cancelled; a text that is not a number raises the
// conversion error (shown by the command guard).
bool AskNumber(const std::string &caption, const std::string &prompt, const std::string &defaultText, double &value,
               std::string *remember = nullptr) {
  std::string text = defaultText;
  if (!InputQueryDialog(caption, prompt, text))
    return false;
  // A conversion error leaves here before the text is remembered, so only a text that reads as a
  // number becomes the next default.
  value = StrToFloatAnySep(text);
  if (remember)
    *remember = text;
  return true;
}

void ShowResult(int slot) {
  ComputeHistogram(slot, false, true);
  ShowImageWindow(slot);
}

// Passed as the progress callback to both searches. Without a main form or a panel label the text
// is dropped silently.
void SetStatusPanels(const std::string &one, const std::string &two) {
  if (TMainForm *f = MainForm()) {
    if (QLabel *p = f->StatusPanel(1))
      p->setText(QString::fromStdString(one));
    if (QLabel *p = f->StatusPanel(2))
      p->setText(QString::fromStdString(two));
  }
}

void ShiftSharpenClick(QAction *) {
  if (ActiveSlot() <= 0)
    return;
  double strength = 0, maxShift = 0;
  if (!AskNumber("Staerke", "", "1.0", strength))
    return;
  ResultSlotGuard result;
  if (!result.Duplicate())
    return;
  // The copy already exists at this prompt; cancelling returns through the guard, which frees it.
  if (!AskNumber("Maximale Verschiebung", "", "1.0", maxShift))
    return;
  if (!ShiftSharpen(result.Source(), result.Result(), maxShift, strength))
    return;
  ShowResult(result.Result());
  result.Keep();
}

void ImageDependentShiftSharpenClick(QAction *) {
  if (ActiveSlot() <= 0)
    return;
  double strength = 0, maxShift = 0;
  if (!AskNumber("Staerke", "", "1.5", strength) ||
      !AskNumber("Maximale Verschiebung", "", "0.4", maxShift))
    return;
  ResultSlotGuard result;
  if (!result.Duplicate() || !ImageDependentShiftSharpen(result.Source(), result.Result(), maxShift, strength))
    return;
  ShowResult(result.Result());
  result.Keep();
}

void TextAntiAliasClick(QAction *) {
  // No check for an active image is needed here, because Duplicate returns false without one.
  ResultSlotGuard result;
  if (!result.Duplicate() || !TextAntiAlias(result.Source(), result.Result()))
    return;
  ComputeHistogram(result.Result(), false, true);
  ShowImageWindow(result.Result());
  AddHistory(result.Result(), "Text AA-Filter", 1);
  RefreshHistogramWindow();
  result.Keep();
}

void LowPass2Click(QAction *) {
  if (ActiveSlot() <= 0)
    return;
  double cutoff = 0, steepness = 0, shift = 0;
  if (!AskNumber("Tiefpass2", "Grenzfrequenz angeben: (0.01->1)", "0.5", cutoff) ||
      !AskNumber("Tiefpass2", "Steilheit angeben: (1->5)", "2.0", steepness) ||
      !AskNumber("Tiefpass2", "Verschiebung angeben: (-1->1)", "0.0", shift))
    return;
  // Entries outside the ranges named in the prompts are adjusted here instead of being refused, so
  // this must come before the passes use them.
  ClampLowPass2Inputs(cutoff, steepness, shift);
  ResultSlotGuard result;
  if (!result.Duplicate())
    return;
  // Both passes work on the result slot alone, so the second one filters what the first has left
  // there. They differ only in the direction flag.
  LowPass2Pass(result.Result(), true, shift, steepness, cutoff);
  LowPass2Pass(result.Result(), false, shift, steepness, cutoff);
  ShowResult(result.Result());
  result.Keep();
}

void CFilterClick(QAction *) {
  if (ActiveSlot() <= 0)
    return;
  double c[4] = {};
  static const char *const Prompts[4] = {"c0:", "c1:", "c2:", "c3:"};
  for (int i = 0; i < 4; ++i)
    if (!AskNumber("CFilter", Prompts[i], "0.0", c[i]))
      return;
  // The copy is made after all four coefficients are known, so cancelling a prompt has nothing to
  // undo.
  ResultSlotGuard result;
  if (!result.Duplicate())
    return;
  ApplyCFilter(result.Result(), c[0], c[1], c[2], c[3]);
  ComputeHistogram(result.Result(), false, true);
  AddHistory(result.Result(), "cFilter", 1);
  ShowImageWindow(result.Result());
  result.Keep();
}

void FilterSearchClick(QAction *item) {
  const int active = ActiveSlot();
  if (active <= 0)
    return;
  // Added before the image choice, so the item enters the list even when the choice is cancelled.
  // ShiftSharpenSearchClick adds it only after its search.
  if (item)
    AddLastFunction(item);
  const int reference = ChooseSecondImage(active, active, "Welches Bild ist das Original:", false);
  if (reference <= 0 || !IsUsedSlot(reference))
    return;
  ResultSlotGuard result;
  if (!result.Duplicate())
    return;
  // The work copy is shown before the search starts, so its window exists while the search writes
  // to it. If the search returns false, the guard frees the slot again.
  ShowImageWindow(result.Result());
  TCFilterSearch search;
  if (SearchCFilterCoefficients(active, reference, result.Result(), search, SetStatusPanels))
    result.Keep();
}

void NoiseShareClick(QAction *) {
  if (ActiveSlot() > 0)
    MessageDialog(NoiseShareMessage(ActiveSlot()));
}

void BayerNoiseShareClick(QAction *) {
  if (ActiveSlot() > 0)
    MessageDialog(BayerNoiseShareMessage(ActiveSlot()));
}

void RadiusIsoClick(QAction *) {
  ResultSlotGuard result;
  if (!result.Duplicate() || !RadiusIsoMap(result.Source(), result.Result()))
    return;
  ComputeHistogram(result.Result(), true, true);
  AutoLevels(result.Result(), false);
  ShowImageWindow(result.Result());
  result.Keep();
}

// Each accepted answer is remembered at once: cancelling at the third prompt still leaves the new
// star radius and noise as the next defaults. Without withNoise the noise argument stays
// untouched.
bool AskTestInputs(bool withNoise, double &radius, double &noise, double &subpixel) {
  TTestMenuMemory &m = TestMenuMemory;
  if (!AskNumber("Sternradius", "", m.StarRadius, radius, &m.StarRadius))
    return false;
  if (withNoise && !AskNumber("Rauschen", "", m.Noise, noise, &m.Noise))
    return false;
  return AskNumber("Subpixelposition", "", m.Subpixel, subpixel, &m.Subpixel);
}

void ShiftFindingTestClick(QAction *item) {
  if (item)
    AddLastFunction(item);
  TShiftTestInputs in;
  if (!AskTestInputs(true, in.StarRadius, in.Noise, in.Subpixel))
    return;
  in.Bayer = MessageDialog("Bayer?", DialogKind::Confirmation, DialogButtons::YesNo) == DialogAnswer::Yes;
  in.CrossCorrelation = ShiftMethodChoice != 0;
  TShiftTestResult out;
  if (!RunShiftFindingTest(in, out))
    return;
  ShowImageWindow(out.Slot);
  // The division comes before the conversion to double, so an integer count loses its fraction:
  // 200000 gives 3, not 3.05.
  ShowStatusText(FormatGeneral(static_cast<double>(out.Ticks / 65536)));
}

void MagnitudeTestClick(QAction *item) {
  TMagTestInputs in;
  double unused = 0;
  if (!AskTestInputs(false, in.StarRadius, unused, in.Subpixel))
    return;
  double frequency = 0;
  if (!AskNumber("Frequenz", "0:Weiss  1:Tiefpass", TestMenuMemory.Frequency, frequency,
                 &TestMenuMemory.Frequency))
    return;
  // Any number is accepted and cut to the two choices: 0.5 or 7 gives 1, 0.4 or a negative value
  // gives 0.
  in.Frequency = frequency >= 0.5 ? 1 : 0;
  double noise = 0;
  // This test does not ask for the noise; it takes the text last entered in the shift test, and
  // 0.0 if that does not read as a number.
  in.Noise = TryStrToFloatAnySep(TestMenuMemory.Noise, noise) ? noise : 0.0;
  TMagTestResult out;
  if (!RunMagnitudeTest(in, out))
    return;
  ShowImageWindow(out.Slot);
  if (item)
    AddLastFunction(item);
}

void TransparencyTestClick(QAction *) {
  // Asks about the slot of the histogram, which need not be the active image.
  MessageDialog(TransparencyAnswer(HistogramSlot));
}

void ShiftSharpenSearchClick(QAction *item) {
  const int active = ActiveSlot();
  if (active <= 0)
    return;
  const int reference = ChooseSecondImage(active, active, "Welches Bild ist das Original:", false);
  if (reference <= 0 || !IsUsedSlot(reference))
    return;
  ResultSlotGuard result; // the work copy is freed when Esc ends the search
  if (!result.Duplicate())
    return;
  ShowImageWindow(result.Result());
  TShiftSharpenSearch search;
  // No Keep follows, so the copy goes when the handler returns. The figures reach the user through
  // the status panels during the search.
  SearchShiftSharpen(active, reference, result.Result(), search, SetStatusPanels);
  if (item)
    AddLastFunction(item);
}

QAction *AddHidden(QMenu *menu, const char *name, const char *caption, void (*handler)(QAction *)) {
  auto self = std::make_shared<QPointer<QAction>>();
  QAction *a = AddMenuCommand(menu, name, QString::fromUtf8(caption), [self, handler] { handler(self->data()); });
  *self = a;
  a->setProperty("HiddenTestItem", true);
  // The visibility is taken from the unlock state at the time of installing. The property above
  // marks the action as one of the hidden items.
  a->setVisible(TestMenuItemsUnlocked());
  return a;
}

} // namespace

void InstallTestMenuCommands(TMainForm &form) {
  QMenu *sharpen = EditSubmenu(form, QStringLiteral("&Schärfen"));
  AddHidden(sharpen, "VSchrfung1", "Verschiebungs-schärfen", ShiftSharpenClick);
  AddHidden(sharpen, "BildabhngigesVSchrfen1", "Bildabhängiges V-Schärfen", ImageDependentShiftSharpenClick);
  AddHidden(sharpen, "extAAFilter1", "Text AA-Filter", TextAntiAliasClick);
  QMenu *special = EditSubmenu(form, QStringLiteral("S&pezielle Filter"));
  AddHidden(special, "Tiefpass21", "Tiefpass2", LowPass2Click);
  AddHidden(special, "CFilter1", "CFilter", CFilterClick);
  AddHidden(special, "Filtercoeffberechnen1", "Filtercoeff berechnen", FilterSearchClick);
  // This entry shares its handler with the one above; the handler sees which one was chosen only
  // through the action passed to it.
  AddHidden(special, "cFilterfinden1", "cFilter finden", FilterSearchClick);
  AddHidden(special, "RadiusisoFunktion1", "Radius iso Funktion", RadiusIsoClick);
  QMenu *more = EditSubmenu(form, QStringLiteral("Weitere Funktionen"));
  AddHidden(more, "Rauschanteilbestimmen1", "Rauschanteil bestimmen", NoiseShareClick);
  AddHidden(more, "RauschanteilbestimmenBayer1", "Rauschanteil bestimmen Bayer", BayerNoiseShareClick);
  AddHidden(more, "TesteVerschiebungsfindung1", "Teste Verschiebungsfindung", ShiftFindingTestClick);
  AddHidden(more, "esteVerschiebungsfindung1", "Teste Mag Verteilung", MagnitudeTestClick);
  AddHidden(more, "ranspTest1", "TranspTest", TransparencyTestClick);
  AddHidden(EditSubmenu(form, QStringLiteral("Bildgeometrie")), "dsincvschrfenbesteMSEermitteln1",
            "upscale+vschärfen beste MSE ermitteln", ShiftSharpenSearchClick);
}

} // namespace quenlith
