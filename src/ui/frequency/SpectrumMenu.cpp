/*
 * Connects the items of the FFT menu to functions that work on numbered image slots. Handlers that
 * change a copy get it from DuplicateOrTell, which leaves the pair in the globals SourceSlot and
 * ResultSlot; a WorkSlotsReset at the top of the handler clears both again. The two conversions
 * between image and spectrum pass the active slot directly and get a slot number back, where only
 * a positive one is shown. Free slots are counted before the work starts, so that a shortage ends
 * in a message. InstallSpectrumCommands has to run first, because captions and actions are looked
 * up through the form it stores.
 */
#include "ui/frequency/SpectrumMenu.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "frequency/FFT.h"
#include "frequency/InterferenceFilters.h"
#include "frequency/SpectrumCommands.h"
#include "ui/base/InputBox.h"
#include "ui/base/LastFunctions.h"
#include "ui/common/ImageChoiceDialog.h"
#include "ui/common/MainMenus.h"
#include "ui/common/ShellCommands.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QMdiArea>
#include <QMenu>

#include <string>

namespace quenlith {

namespace {

TMainForm *g_form = nullptr;

void TooManyImages() {
  MessageDialog(GetLangText(8969, "Es sind zu viele Bilder geöffnet"));
}

// Handlers that need two or three slots at once use this count, since FindFreeSlot only tells them
// whether there is one.
int FreeSlotCount() {
  int n = 0;
  for (int s = 1; s <= SlotLimit; ++s)
    n += IsUsedSlot(s) ? 0 : 1;
  return n;
}

// Reads the text from the live action, so a caption changed at run time also reaches the image
// history. Before the install it is empty.
std::string Caption(const char *objectName) {
  const QAction *item = SpectrumItem(objectName);
  return item ? CaptionWithoutAmpersand(item->text()).toStdString() : std::string();
}

void Remember(const char *objectName) {
  if (QAction *item = SpectrumItem(objectName))
    AddLastFunction(item);
}

// A copy of the active image in ResultSlot (its source in SourceSlot); false with nothing
// made, after telling the user when the copy failed for want of a slot.
bool DuplicateOrTell() {
  // With no active image the command ends silently; only a lack of slots gives a message.
  if (ActiveSlot() <= 0)
    return false;
  if (FindFreeSlot() < 1) {
    TooManyImages();
    return false;
  }
  if (DuplicateActiveImage())
    return true;
  // A failed copy may already have taken a slot. It is freed only when it differs from the source,
  // otherwise the user's own image would go.
  if (ResultSlot > 0 && ResultSlot != SourceSlot && IsUsedSlot(ResultSlot))
    FreeSlot(ResultSlot);
  SourceSlot = ResultSlot = -1;
  return false;
}

// Clears SourceSlot and ResultSlot on every way out.
struct WorkSlotsReset {
  ~WorkSlotsReset() { SourceSlot = ResultSlot = -1; }
};

void Filter1DClick() {
  WorkSlotsReset reset;
  ScopedCursor busy;
  if (!DuplicateOrTell())
    return;
  AutoInterferenceFilter1D(SourceSlot, ResultSlot);
  // The filter has changed the pixels of the copy, so its histogram is rebuilt before the window
  // appears.
  ComputeHistogram(ResultSlot, false, true);
  AddHistory(ResultSlot, Caption("Automatischer1DFFTStrfilter1"), 0);
  ShowImageWindow(ResultSlot);
  Remember("Automatischer1DFFTStrfilter1");
}

void Filter2DClick() {
  WorkSlotsReset reset;
  // No copy is made here: the filter takes the source and returns the slot of its own result.
  SourceSlot = ActiveSlot();
  if (SourceSlot <= 0)
    return;
  // The spectrum and the result each take a slot.
  if (FreeSlotCount() < 2) {
    TooManyImages();
    return;
  }
  {
    ScopedCursor busy;
    const int s = AutoInterferenceFilter2D(SourceSlot, AutoFilterSigma);
    if (s > 0) {
      CopyDisplaySettings(SourceSlot, s);
      ComputeHistogram(s, false, true);
      ShowImageWindow(s);
      AddHistory(s, Caption("Automatischer2DFFTStrfilter1"), 0);
    }
  }
  // Reached even when the filter returned no slot, unlike in Filter1DClick, where a failed copy
  // returns before this step.
  Remember("Automatischer2DFFTStrfilter1");
}

void ImageToSpectrumClick() {
  const int a = ActiveSlot();
  if (a > 0) {
    if (FindFreeSlot() < 1) {
      TooManyImages();
    } else {
      ScopedCursor busy;
      const int s = ImageToSpectrum(a);
      if (s > 0)
        ShowImageWindow(s);
    }
  }
  // The command is remembered even if no image was active or no slot was free.
  Remember("Bild2DFFT1");
}

void SpectrumToImageClick() {
  const int b = ActiveSlot();
  if (b > 0) {
    // A work copy of the spectrum and the image.
    if (FreeSlotCount() < 2) {
      TooManyImages();
    } else {
      ScopedCursor busy;
      const int r = SpectrumToImage(b);
      if (r > 0)
        ShowImageWindow(r);
    }
  }
  Remember("N2DFFTBild1");
}

// Converts in place, but on the copy, so the active spectrum keeps its form. The flag picks the
// direction and the object name picks the item to remember.
void ConvertFormClick(bool toComplex, const char *objectName) {
  WorkSlotsReset reset;
  if (!DuplicateOrTell())
    return;
  if (toComplex)
    AmplitudePhaseToComplex(ResultSlot);
  else
    ComplexToAmplitudePhase(ResultSlot);
  ComputeHistogram(ResultSlot, false, true);
  ShowImageWindow(ResultSlot);
  Remember(objectName);
}

void MorphClick() {
  WorkSlotsReset reset;
  const int first = ActiveSlot();
  if (first < 1)
    return;
  // The copy of the first image and the two spectra.
  if (FreeSlotCount() < 3) {
    TooManyImages();
    return;
  }
  const int second = ChooseSecondImage(first, first, "2tes Bild zum morphen:", false);
  // Images may have been closed while the choice was open, so both slots are tested again.
  if (second < 1 || !IsUsedSlot(second) || !IsUsedSlot(first))
    return;
  // DuplicateOrTell copies whichever image is active, so the first one has to be active again
  // after the choice. Processing the events lets that activation take effect before the copy is
  // made.
  if (TMDIChild *window = SlotWindow(first); window && g_form)
    g_form->MdiArea()->setActiveSubWindow(window);
  QCoreApplication::processEvents();
  if (!DuplicateOrTell())
    return;
  const int r = ResultSlot;
  bool done = false;
  {
    ScopedCursor busy;
    done = FFTMorph(r, second);
  }
  if (!done) {
    // Both spectra are gone again; the half-made copy goes too.
    FreeSlot(r);
    return;
  }
  ComputeHistogram(r, false, true);
  ShowImageWindow(r);
}

void PadClick() {
  WorkSlotsReset reset;
  if (!DuplicateOrTell())
    return;
  const int r = ResultSlot;
  int inner = 0, outer = 0;
  try {
    // Input boxes: a cancelled one answers its default.
    inner = StrToInt(InputBoxDialog("Anpassen Innen", "", "0"));
    outer = StrToInt(InputBoxDialog("Anpassen Außen", "", "0"));
  } catch (...) {
    FreeSlot(r); // nothing enlarged: the copy goes before the message
    throw;
  }
  // On false the enlarged copy is not shown but freed, and the active image stays as it was.
  if (!PadForFft(r, inner, outer, true)) {
    FreeSlot(r);
    return;
  }
  ComputeHistogram(r, false, true);
  ShowImageWindow(r);
}

void SphereBlurClick() {
  WorkSlotsReset reset;
  if (!DuplicateOrTell())
    return;
  {
    ScopedCursor busy;
    SphereBlurFFT(SourceSlot, ResultSlot);
  }
  ComputeHistogram(ResultSlot, false, true);
  ShowImageWindow(ResultSlot);
}

} // namespace

// Searches the form's children by object name, so the names given in InstallSpectrumCommands must
// match those the handlers pass to Caption and Remember.
QAction *SpectrumItem(const char *objectName) {
  return g_form ? g_form->findChild<QAction *>(QString::fromLatin1(objectName)) : nullptr;
}

void InstallSpectrumCommands(TMainForm &form) {
  g_form = &form;
  QMenu *fft = EditSubmenu(form, QStringLiteral("FFT"));
  AddMenuCommand(fft, "Automatischer1DFFTStrfilter1", QString::fromUtf8("Automatischer 1D-FFT Störfilter"),
                 Filter1DClick, QKeySequence(Qt::CTRL | Qt::Key_X));
  AddMenuCommand(fft, "Automatischer2DFFTStrfilter1", QString::fromUtf8("Automatischer 2D-FFT Störfilter"),
                 Filter2DClick, QKeySequence(Qt::CTRL | Qt::Key_F));
  AddMenuCommand(fft, "Bild2DFFT1", QStringLiteral("Bild -> 2D FFT"), ImageToSpectrumClick);
  AddMenuCommand(fft, "N2DFFTBild1", QStringLiteral("2D FFT -> Bild "), SpectrumToImageClick);
  AddMenuCommand(fft, "N2DFFTAmplitudePhasenachkomplex1", QString::fromUtf8("Amplitude+Phase -> Real+Imaginär"),
                 [] { ConvertFormClick(true, "N2DFFTAmplitudePhasenachkomplex1"); });
  AddMenuCommand(fft, "N2DFFTWirkspektrum1", QString::fromUtf8("Real+Imaginär -> Amplitude+Phase"),
                 [] { ConvertFormClick(false, "N2DFFTWirkspektrum1"); });
  // The test items are created in either case and only their visibility depends on the unlock
  // state, which is read once, here. The property marks them so that they can be told from
  // ordinary items.
  for (QAction *hidden : {AddMenuCommand(fft, "FFTMorph1", QStringLiteral("FFT Morph"), MorphClick),
                          AddMenuCommand(fft, "randanpassenRadix1", QStringLiteral("randanpassenRadix"), PadClick),
                          AddMenuCommand(fft, "sphereblurfft1", QStringLiteral("sphere blur fft"), SphereBlurClick)}) {
    hidden->setProperty("HiddenTestItem", true);
    hidden->setVisible(TestMenuItemsUnlocked());
  }
}

} // namespace quenlith
