// TForm29: the crop choice "Ausschnitt".
#include "ui/common/CropChoiceDialog.h"

#include "core/Language.h"
#include "core/Slots.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"

#include <QPointer>
#include <QPushButton>

#include <algorithm>

namespace quenlith {

// FormShow resets it and a button click sets it; AskRotationCropChoice reads it after the window
// has gone.
int RotationCropChoice = 0;

namespace {
// The least button width; half of it is the height, so a button is at least 120 by 60 pixels.
constexpr int ButtonSize = 120;
// The hint of the main tool bar's "Ausschnitt" button: section 2, [8].
constexpr std::uint32_t CropButtonHintId = 2 + (8 << 8);
constexpr std::uint32_t ButtonTextIds[] = {287, 543, 799};
} // namespace

TForm29::TForm29(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Form29"));
  setProperty("Tag", 29);
  setWindowTitle(QStringLiteral("Ausschnitt"));
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
  setModal(false);
  static constexpr const char *Captions[] = {"Volles Bild", "Bild ausschneiden", "... und zurück skalieren"};
  // The three buttons share the width of the longest caption plus 24 pixels: a caption of 150
  // pixels gives 174.
  int width = ButtonSize;
  for (const char *caption : Captions)
    width = std::max(width, fontMetrics().horizontalAdvance(QString::fromUtf8(caption)) + 24);
  for (int n = 1; n <= 3; ++n) {
    auto *b = new QPushButton(QString::fromUtf8(Captions[n - 1]), this);
    b->setObjectName(QStringLiteral("SpeedButton%1").arg(n));
    b->setProperty("Tag", n);
    // With a width of 120 the buttons start at x = 8, 136 and 264, and the window becomes 392 by
    // 76.
    b->setGeometry(8 + (n - 1) * (width + 8), 8, width, ButtonSize / 2);
    // Hiding the window is what ends the wait in AskRotationCropChoice.
    connect(b, &QPushButton::clicked, this, [this, n] {
      RotationCropChoice = n;
      hide();
    });
    // Element 0 stays null, so that the index equals the Tag.
    buttons_[n] = b;
  }
  setFixedSize(8 + 3 * (width + 8), ButtonSize / 2 + 16);
}

QPushButton *TForm29::Button(int n) const {
  return n >= 1 && n <= 3 ? buttons_[n] : nullptr;
}

void TForm29::showEvent(QShowEvent *event) {
  FormShow();
  QDialog::showEvent(event);
}

void TForm29::FormShow() {
  // Reset at every showing, so closing the window without a click yields 0 and not the previous
  // choice.
  RotationCropChoice = 0;
  // Captions and centring are done once, so a later showing leaves the window where the user put
  // it.
  if (ConsumeFirstShow(29)) {
    SetTitleFromLanguage(this, CropButtonHintId);
    for (int n = 1; n <= 3; ++n)
      SetCaptionFromLanguage(buttons_[n], ButtonTextIds[n - 1]);
    CentreOnScreen(this);
  }
}

int AskRotationCropChoice(int slot) {
  // The wait below runs the event loop, in which this window or the image may be destroyed; the
  // QPointers then turn null.
  QPointer<TForm29> window = ToolFormAs<TForm29>(29);
  if (!window || window->isVisible())
    return 0;
  QPointer<QWidget> image = SlotWindow(slot);
  const bool hadWindow = !image.isNull();
  window->show();
  window->raise();
  WaitWhileVisible(window);
  // The rotated image may have been closed (and its slot reused) while the choice was open.
  if (slot >= 1 && !IsUsedSlot(slot))
    return 0;
  // Comparing the window as well as the slot catches a slot that was freed and filled with another
  // image. An image that had no window at the start skips this test.
  if (hadWindow && (image.isNull() || SlotWindow(slot) != image.data()))
    return 0;
  return RotationCropChoice;
}

} // namespace quenlith
