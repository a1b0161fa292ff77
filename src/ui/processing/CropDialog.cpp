// TForm36: the fixed-size crop "Ausschneiden".
#include "ui/processing/CropDialog.h"

#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "processing/Borders.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <charconv>

namespace quenlith {

// Cuts a frame of CropWidth by CropHeight pixels around a marked point of CropSlot into a free
// slot. OpenCropDialog stores the point and the slot, typing in the two fields changes the shared
// size settings, and ShowCropFrame turns these into the drawn frame and the state of the cut
// button. Button1Click checks slot and height again before it cuts.
int CropCentreX = 0;
int CropCentreY = 0;
int CropSlot = -1;
// Derived from CropWidth and CropHeightText by ComputeCropHeight; 480 is only the starting value.
int CropHeight = 480;

namespace {

// Text id of the crop button's hint ([2.8]).
constexpr std::uint32_t CaptionTextId = 2050;

} // namespace

TForm36::TForm36(QWidget *parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Ausschneiden"));
  setWindowFlag(Qt::WindowStaysOnTopHint);
  auto *grid = new QGridLayout(this);
  grid->addWidget(new QLabel(QStringLiteral("Bildbreite in Pixel:"), this), 0, 0);
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  grid->addWidget(Edit1, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("Bildhöhe in Pixel oder Seitenverhältnis:"), this), 1, 0);
  Edit2 = new QLineEdit(this);
  Edit2->setObjectName(QStringLiteral("Edit2"));
  grid->addWidget(Edit2, 1, 1);
  Label3 = new QLabel(this);
  grid->addWidget(Label3, 1, 2);
  Button1 = new QPushButton(QStringLiteral("Ausschneiden"), this);
  Button2 = new QPushButton(QStringLiteral("&Abbrechen"), this);
  grid->addWidget(Button1, 2, 0);
  grid->addWidget(Button2, 2, 1);
  // textEdited reports typing but not setText, so filling the fields in showEvent does not write
  // back into the settings.
  connect(Edit1, &QLineEdit::textEdited, this, [this](const QString &text) {
    RunGuarded([&] {
      const std::string s = text.trimmed().toStdString();
      int v = 0;
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // An empty or unfinished width leaves the last valid CropWidth and its frame in place.
      if (ec != std::errc() || end != s.data() + s.size() || v <= 0)
        return;
      CropWidth = v;
      ShowCropFrame();
    });
  });
  connect(Edit2, &QLineEdit::textEdited, this, [this](const QString &text) {
    RunGuarded([&] {
      // Stored unchecked because the text may be a height or a ratio; ShowCropFrame disables the
      // button if it gives no valid height.
      CropHeightText = text.toStdString();
      ShowCropFrame();
    });
  });
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, &QWidget::close);
}

bool TForm36::ComputeCropHeight() {
  bool ratio = false;
  // The qualifier is needed: the member of the same name hides the free function.
  heightValid_ = quenlith::ComputeCropHeight(CropWidth, CropHeightText, CropHeight, ratio);
  Label3->setText(ratio ? QString::number(CropHeight) : QString());
  return heightValid_;
}

void TForm36::ShowCropFrame() {
  ComputeCropHeight();
  TMDIChild *window = SlotWindow(CropSlot);
  // This check must come before SlotMarks is indexed below, since CropSlot can be -1.
  if (!heightValid_ || !window || !IsUsedSlot(CropSlot)) {
    Button1->setEnabled(false);
    return;
  }
  if (TMarkWidget *point = window->Mark(3))
    point->hide();
  if (TMarkWidget *frame = window->Mark(1))
    frame->show();
  TSlotMarks &marks = SlotMarks[static_cast<std::size_t>(CropSlot)];
  marks.Shape1 = CropFrameRect(CropCentreX, CropCentreY, CropWidth, CropHeight);
  marks.Shape1Visible = true;
  marks.Point1Visible = false;
  window->PlaceMarksFromImage();
  Button1->setEnabled(true);
}

void TForm36::showEvent(QShowEvent *event) {
  // The button repeats the translated title, which Button1Click also passes to CropFixedSize.
  if (SetCaptionFromLanguage(this, CaptionTextId, true))
    Button1->setText(windowTitle());
  Edit1->setText(QString::number(CropWidth));
  Edit2->setText(QString::fromStdString(CropHeightText));
  ShowCropFrame();
  QDialog::showEvent(event);
}

void TForm36::closeEvent(QCloseEvent *event) {
  if (TMDIChild *window = SlotWindow(CropSlot))
    if (TMarkWidget *frame = window->Mark(1)) {
      frame->hide();
      window->SyncSlotMarks();
    }
  QDialog::closeEvent(event);
}

void TForm36::Button1Click() {
  // The image may have been closed since the frame was drawn, so both conditions are tested again.
  if (!IsUsedSlot(CropSlot) || !ComputeCropHeight())
    return;
  const int result = FindFreeSlot();
  if (result <= 0)
    return;
  if (CropFixedSize(CropSlot, result, CropCentreX, CropCentreY, CropWidth, CropHeight, windowTitle().toStdString()))
    ShowImageWindow(result);
}

void RegisterCropDialog() {
  RegisterToolForm(
      36, [] { return static_cast<QWidget *>(new TForm36(MainForm())); }, false);
}

void OpenCropDialog(int slot, int x, int y) {
  CropCentreX = x;
  CropCentreY = y;
  CropSlot = slot;
  if (!EnsureToolForm(36))
    return;
  if (auto *dialog = ToolFormAs<TForm36>(36)) {
    // A dialog already on screen may get no show event, so the frame is moved to the new point
    // here; a hidden one draws it in showEvent.
    if (dialog->isVisible())
      dialog->ShowCropFrame();
    FadeInForm(dialog);
  }
}

} // namespace quenlith
