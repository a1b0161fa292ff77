#include "ui/stacking/BatchEngineHost.h"

#include "batch/BatchControl.h"
#include "batch/BatchEngine.h"
#include "batch/StackFiles.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "display/Raster.h"
#include "display/Render.h"
#include "formats/Avi.h"
#include "ui/base/ToolForms.h"
#include "ui/common/FileCommands.h"
#include "ui/common/MainToolBar.h"
#include "ui/common/OpenDialog.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/PictureWidget.h"
#include "ui/stacking/BatchDialog.h"

#include <QMdiArea>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <memory>

namespace quenlith {

namespace {

class TUiBatchHost final : public TBatchHost {
public:
  // At the end of a run (or an abort that keeps a stack) the stack's window comes to the
  // front of the main window and is the active one: images opened before the run, or the
  // run's other windows, no longer stand over it.
  void StatusChanged() override {
    TBatchHost::StatusChanged();
    const bool ended = runActive_ && !BatchStatus.RunActive;
    runActive_ = BatchStatus.RunActive;
    if (ended)
      QTimer::singleShot(0, [] { BringStackToFront(); });
  }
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
  // The note over the target's picture while a collecting run goes on, drawn into the
  // window's picture at its scale; the next rendering of the picture takes it away.
  void DrawOverlayText(int slot, const std::string &text) override {
    PictureView *view = PictureViewOfSlot(slot);
    Raster &picture = EditableSlotPicture(slot);
    if (!view || picture.Empty())
      return;
    const double scale = static_cast<double>(picture.Width) / std::max(1, view->Picture()->width());
    if (DrawPictureNote(picture, QString::fromStdString(text), scale))
      view->Picture()->update();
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
  void ShowMarks(int slot) override { ShowMarksOfSlot(slot); }
  // Step 40 reads the editor's option box at the moment it runs.
  bool StepOptionChecked() override {
    const TForm7 *form = ToolFormAs<TForm7>(7);
    return form != nullptr && form->OptionChecked();
  }
  void CaptionChanged(int slot) override {
    if (TMDIChild *w = SlotWindow(slot))
      w->UpdateCaption();
    Redraw(slot);
  }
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
  static void BringStackToFront() {
    const int slot = BatchEngine().BatchTargetSlot;
    TMDIChild *window = slot >= 1 && IsUsedSlot(slot) ? SlotWindow(slot) : nullptr;
    QMdiArea *mdi = window ? window->mdiArea() : nullptr;
    if (!mdi)
      return;
    if (window->isMinimized())
      window->showNormal();
    window->raise();
    mdi->setActiveSubWindow(window);
  }

  std::unique_ptr<TAviFrameSource> reader_;
  bool runActive_ = false; // the run as the last status change showed it
};

} // namespace

bool DrawPictureNote(Raster &picture, const QString &text, double scale) {
  if (picture.Empty() || text.isEmpty() || !(scale > 0))
    return false;
  // White text on a transparent ground: rendered as a coverage mask, then laid over the
  // picture (the palette's brightest entry for an indexed picture).
  QImage mask(picture.Width, picture.Height, QImage::Format_Alpha8);
  mask.fill(0);
  {
    QPainter painter(&mask);
    QFont font;
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(15 * scale))));
    painter.setFont(font);
    painter.setPen(QColor(255, 255, 255, 255));
    const int x = picture.Width / 2 - static_cast<int>(std::lround(110 * scale));
    const int y = picture.Height / 2 - static_cast<int>(std::lround(8 * scale));
    painter.drawText(QRect(x, y, picture.Width * 4, picture.Height), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip,
                     text);
  }
  int white = 0;
  if (picture.Format == RasterFormat::Indexed8) {
    int best = -1;
    for (int i = 0; i < 256; ++i) {
      const std::uint32_t e = picture.Palette[static_cast<std::size_t>(i)];
      const int sum = EntryRed(e) + EntryGreen(e) + EntryBlue(e);
      if (sum > best) {
        best = sum;
        white = i;
      }
    }
  }
  bool drawn = false;
  for (int y = 0; y < picture.Height; ++y) {
    const uchar *cover = mask.constScanLine(y);
    std::uint8_t *row = picture.Row(y);
    for (int x = 0; x < picture.Width; ++x) {
      const int a = cover[x];
      if (a == 0)
        continue;
      drawn = true;
      switch (picture.Format) {
      case RasterFormat::Indexed8:
        if (a >= 128)
          row[x] = static_cast<std::uint8_t>(white);
        break;
      case RasterFormat::Rgb24:
      case RasterFormat::Rgbx32: {
        std::uint8_t *p = row + x * (picture.Format == RasterFormat::Rgb24 ? 3 : 4);
        for (int c = 0; c < 3; ++c)
          p[c] = static_cast<std::uint8_t>((p[c] * (255 - a) + 255 * a + 127) / 255);
        break;
      }
      default:
        return false;
      }
    }
  }
  return drawn;
}

void InstallBatchEngineHost() {
  BatchEngine().SetHost(std::make_unique<TUiBatchHost>());
  InstallBatchEngine();
}

} // namespace quenlith
