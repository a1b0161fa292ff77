#include "ui/stacking/BatchEngineHost.h"

#include "core/Settings.h"
#include "core/Slots.h"
#include "display/Raster.h"
#include "formats/Avi.h"
#include "stacking/BatchEngine.h"
#include "stacking/StackFiles.h"
#include "ui/display/ImageWindow.h"
#include "ui/shell/BusyState.h"
#include "ui/shell/FileCommands.h"
#include "ui/shell/MainToolBar.h"
#include "ui/shell/OpenDialog.h"
#include "ui/shell/ToolForms.h"
#include "ui/stacking/BatchDialog.h"

#include <QLabel>
#include <QScrollArea>
#include <QToolBar>
#include <QToolButton>

#include <memory>

namespace quenlith {

namespace {

class TUiBatchHost final : public TBatchHost {
public:
  void ShowImage(int slot) override {
    TBatchHost::ShowImage(slot);
    ReduceBorderIcons(slot);
  }
  void SetBorderIcons(int slot, bool all) override {
    if (all)
      RestoreBorderIcons(slot);
    else
      ReduceBorderIcons(slot);
  }
  // The note over the target's picture while a collecting run goes on; the next redraw of
  // the window takes it away, as a redraw of the picture would.
  void DrawOverlayText(int slot, const std::string &text) override {
    TMDIChild *w = SlotWindow(slot);
    if (!w || !w->Image1())
      return;
    QWidget *picture = w->Image1();
    auto *label = picture->findChild<QLabel *>(QStringLiteral("BatchOverlay"));
    if (!label) {
      label = new QLabel(picture);
      label->setObjectName(QStringLiteral("BatchOverlay"));
      label->setAttribute(Qt::WA_TransparentForMouseEvents);
      label->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
      QFont font = label->font();
      font.setPixelSize(15);
      label->setFont(font);
    }
    label->setText(QString::fromStdString(text));
    label->adjustSize();
    label->move(picture->width() / 2 - label->width() / 2, picture->height() / 2 - label->height() / 2);
    label->show();
  }
  void Redraw(int slot) override {
    if (TMDIChild *w = SlotWindow(slot); w && w->Image1())
      delete w->Image1()->findChild<QLabel *>(QStringLiteral("BatchOverlay"));
    TBatchHost::Redraw(slot);
  }
  // The main window's shift-method button shows the method from before the run again.
  void ShiftMethodRestored() override {
    TMainToolBar *bar = MainToolBar();
    QToolButton *button =
        bar && bar->ToolBar1() ? bar->ToolBar1()->findChild<QToolButton *>(QStringLiteral("PNGButton9")) : nullptr;
    if (!button)
      return;
    button->setProperty("Tag", ShiftMethodChoice != 0 ? 1 : 0);
    button->setEnabled(true);
    bar->UpdateShiftMethodButton();
  }
  void HideMarkers(int slot) override { quenlith::HideMarkers(slot); }
  void CopyMarkers(int srcSlot, int dstSlot) override { quenlith::CopyMarkers(srcSlot, dstSlot); }
  // The four marks shown as the record has them, then placed.
  void ShowMarks(int slot) override {
    TMDIChild *w = SlotWindow(slot);
    if (!w)
      return;
    const TSlotMarks m = SlotMarks[static_cast<std::size_t>(slot)];
    w->Mark(MarkShape1)->setVisible(m.Shape1Visible);
    w->Mark(MarkShape2)->setVisible(m.Shape2Visible);
    w->Mark(MarkPoint1)->setVisible(m.Point1Visible);
    w->Mark(MarkPoint2)->setVisible(m.Point2Visible);
    w->PlaceMarksFromImage();
  }
  // Step 40 reads the editor's option box at the moment it runs.
  bool StepOptionChecked() override {
    const TForm7 *form = ToolFormAs<TForm7>(7);
    return form != nullptr && form->OptionChecked();
  }
  void CaptionChanged(int slot) override { Redraw(slot); }
  // The second image of a drift measurement through the main open dialog.
  bool ChooseImageFile(std::string &fileName) override {
    TFileCommands *files = FileCommands();
    TPicOpenDialog *dialog = files ? files->OpenDialog() : nullptr;
    if (!dialog)
      return false;
    const QFileDialog::FileMode mode = dialog->fileMode();
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->SetCurrentFileName(QString::fromStdString(fileName));
    dialog->selectFile(QString::fromStdString(fileName));
    const bool chosen = dialog->Execute() && !dialog->selectedFiles().isEmpty();
    if (chosen)
      fileName = dialog->selectedFiles().front().toStdString();
    dialog->setFileMode(mode);
    return chosen;
  }
  // The measured drift shows in the dialog's edits.
  void ShowBatchDialog() override {
    TForm7 *form = ToolFormAs<TForm7>(7);
    if (!form)
      return;
    form->ShowStepPage();
    FadeInForm(form);
  }
  void SetScrollAreaEnabled(int slot, bool enabled) override {
    if (TMDIChild *w = SlotWindow(slot); w && w->ScrollBox1())
      w->ScrollBox1()->setEnabled(enabled);
  }
  bool ScrollAreaEnabled(int slot) override {
    TMDIChild *w = SlotWindow(slot);
    return !w || !w->ScrollBox1() || w->ScrollBox1()->isEnabled();
  }
  bool AviOpen(const std::string &fileName, int &frameCount) override {
    AviClose();
    reader_ = std::make_unique<TAviFrameSource>();
    if (!quenlith::AviOpen(*reader_, fileName)) {
      reader_.reset();
      frameCount = 0;
      return false;
    }
    frameCount = reader_->FrameCount;
    // The list combining at the end of a run reads its frames through the same reader.
    ReadBatchAviFrame = [this](int index, int slot, bool keepColour) {
      return reader_ && quenlith::AviReadFrame(*reader_, index) && BitmapToSlot(reader_->Bitmap, slot, keepColour);
    };
    return true;
  }
  bool AviReadFrame(int index, int slot) override {
    return reader_ && quenlith::AviReadFrame(*reader_, index) && BitmapToSlot(reader_->Bitmap, slot, false);
  }
  void AviClose() override {
    ReadBatchAviFrame = {};
    if (reader_)
      quenlith::AviClose(*reader_);
    reader_.reset();
  }

private:
  std::unique_ptr<TAviFrameSource> reader_;
};

} // namespace

void InstallBatchEngineHost() {
  BatchEngine().SetHost(std::make_unique<TUiBatchHost>());
  InstallBatchEngine();
}

} // namespace quenlith
