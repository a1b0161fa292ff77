// TForm12, the background dialog with a painted mask.
#include "ui/processing/BackgroundMaskDialog.h"

#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "display/Render.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/LivePreviewDialogs.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSizeGrip>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quenlith {

namespace {
// Caption of the item that opened the dialog. It becomes the window title, which in turn names the
// computation and the first history line. OpenBackgroundMaskDialog sets it after the form is
// constructed, so showEvent has to set the title again.
QString g_menuCaption = QStringLiteral("Hintergrund ebnen &variabel");
constexpr int MinimumWidth = 320, MinimumHeight = 280;
} // namespace

// ---- Preview ----

TMaskPreview::TMaskPreview(TForm12 &form, QWidget *parent) : QWidget(parent), form_(form) {
  setMinimumSize(80, 60);
  // paintEvent fills the whole widget itself, so Qt need not erase it first. The black fill has to
  // stay for this to hold.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::CrossCursor);
}

void TMaskPreview::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  painter.drawImage(QPoint(0, 0), form_.PreviewImage());
  painter.drawImage(QPoint(0, 0), form_.OverlayImage());
  // A line needs two points. They are kept in widget pixels, so they are drawn without scaling.
  if (form_.StrokeOnPreview().size() > 1) {
    painter.setPen(QPen(QColor(255, 255, 0), 1));
    painter.drawPolyline(form_.StrokeOnPreview());
  }
}

void TMaskPreview::mousePressEvent(QMouseEvent *e) {
  const QPoint at = e->position().toPoint();
  const Qt::MouseButton b = e->button();
  RunGuarded([this, b, at] { form_.Image5MouseDown(b, at); });
}

void TMaskPreview::mouseMoveEvent(QMouseEvent *e) {
  const QPoint at = e->position().toPoint();
  const Qt::MouseButtons b = e->buttons();
  RunGuarded([this, b, at] { form_.Image5MouseMove(b, at); });
}

void TMaskPreview::mouseReleaseEvent(QMouseEvent *e) {
  const QPoint at = e->position().toPoint();
  const Qt::MouseButton b = e->button();
  RunGuarded([this, b, at] { form_.Image5MouseUp(b, at); });
}

// ---- The dialog ----

TForm12::TForm12(QWidget *parent) : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
  setWindowTitle(CaptionWithoutAmpersand(g_menuCaption));
  setMinimumSize(MinimumWidth, MinimumHeight);
  resize(560, 460);
  auto *outer = new QHBoxLayout(this);
  Image5 = new TMaskPreview(*this, this);
  outer->addWidget(Image5, 1);

  auto *panel = new QVBoxLayout;
  Label1 = new QLabel(QStringLiteral("Ebnen Radius:"), this);
  TrackBar1 = new QSlider(Qt::Horizontal, this);
  // The radius starts at 1, so a computed radius is above 0, which is how Button2Click tells it
  // from the -1 of "nothing computed".
  TrackBar1->setRange(1, 50);
  TrackBar1->setValue(7);
  Label5 = new QLabel(QStringLiteral("7"), this);
  auto *radiusRow = new QHBoxLayout;
  radiusRow->addWidget(TrackBar1, 1);
  radiusRow->addWidget(Label5);
  panel->addWidget(Label1);
  panel->addLayout(radiusRow);

  Label6 = new QLabel(QStringLiteral("Helle Bereiche maskieren:"), this);
  TrackBar2 = new QSlider(Qt::Horizontal, this);
  TrackBar2->setRange(0, 98);
  TrackBar2->setValue(0);
  auto *brightRow = new QHBoxLayout;
  brightRow->addWidget(new QLabel(QStringLiteral("0"), this));
  brightRow->addWidget(TrackBar2, 1);
  brightRow->addWidget(new QLabel(QStringLiteral("max"), this));
  panel->addWidget(Label6);
  panel->addLayout(brightRow);

  auto *hint = new QLabel(QStringLiteral("Linke Maustaste:\n(maskieren)"), this);
  hint->setToolTip(QStringLiteral("Bereiche maskieren, die nicht geebnet werden sollen."));
  panel->addWidget(hint);
  auto *eraseRow = new QHBoxLayout;
  eraseRow->addWidget(new QLabel(QStringLiteral("Rechte Maustaste:"), this));
  eraseRow->addWidget(new QLabel(QStringLiteral("Löschen"), this));
  panel->addLayout(eraseRow);
  SpeedButton1 = new QPushButton(QStringLiteral("Alle löschen"), this);
  panel->addWidget(SpeedButton1);
  panel->addStretch(1);
  Button3 = new QPushButton(QStringLiteral("&Berechnen"), this);
  Button2 = new QPushButton(QStringLiteral("&Ok"), this);
  Button1 = new QPushButton(QStringLiteral("&Abbrechen"), this);
  panel->addWidget(Button3);
  panel->addWidget(Button2);
  panel->addWidget(Button1);
  panel->addWidget(new QSizeGrip(this), 0, Qt::AlignRight | Qt::AlignBottom);
  outer->addLayout(panel);

  // Both timers are single-shot and start() restarts them, so a burst of changes costs one update
  // after the last. Slider moves at 0, 100 and 250 ms make Timer2 fire once, at 550 ms. Timer1
  // does the same for resizing.
  Timer1 = new QTimer(this);
  Timer1->setInterval(200);
  Timer1->setSingleShot(true);
  Timer2 = new QTimer(this);
  Timer2->setInterval(300);
  Timer2->setSingleShot(true);

  connect(TrackBar1, &QSlider::valueChanged, this, [this](int v) { RunGuarded([this, v] { TrackBar1Change(v); }); });
  connect(TrackBar2, &QSlider::valueChanged, this, [this](int v) { RunGuarded([this, v] { TrackBar2Change(v); }); });
  connect(Timer1, &QTimer::timeout, this, [this] { RunGuarded([this] { Timer1Timer(); }); });
  connect(Timer2, &QTimer::timeout, this, [this] { RunGuarded([this] { Timer2Timer(); }); });
  connect(SpeedButton1, &QPushButton::clicked, this, [this] { RunGuarded([this] { SpeedButton1Click(); }); });
  connect(Button3, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button3Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button2Click(); }); });
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  // A new colour model or layer set of the source or result: the preview is made again from
  // the source and "&Berechnen" may run on it.
  RegisterLivePreviewDialog(12, this, [this](int) {
    // During a computation this button means "interrupt" and may be disabled because a stop was
    // already requested, so it is left alone then.
    if (idle_)
      Button3->setEnabled(true);
    // The brightness levels belong to the source's pixels and are taken again before the slider
    // uses them. The painted mask is kept.
    levels_ = BrightMaskLevels(source_);
    Timer1->start();
  });
}

// Sets up one session. The locked_ flag lets a repeated show event pass without wiping the mask.
// SourceSlot and ResultSlot must already name the image pair, because they are copied into members
// here and the dialog works with those from then on.
void TForm12::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  if (locked_)
    return;
  source_ = SourceSlot;
  result_ = ResultSlot;
  if (ConsumeFirstShow(12)) {
    setWindowTitle(CaptionWithoutAmpersand(g_menuCaption));
    // The stored setting may lie outside the slider's range; a stored 0, for example, becomes 1.
    TrackBar1->setValue(std::clamp(GetFparam3Digits(BackgroundRadiusFparamPosition), 1, 50));
    if (LangActive) {
      TranslateFormByTags(this);
      if (QLabel *hint = findChild<QLabel *>())
        hint->setToolTip(
            QString::fromStdString(GetLangText(66593, "Bereiche maskieren, die nicht geebnet werden sollen.")));
    }
  }
  // The mask has the size of the source, so mask coordinates are image pixels. With no source it
  // is 0 by 0, and RebuildBase then leaves the preview empty.
  if (IsUsedSlot(source_))
    mask_.Reset(SlotImage[static_cast<std::size_t>(source_)].Width,
                SlotImage[static_cast<std::size_t>(source_)].Height);
  else
    mask_.Reset(0, 0);
  stroke_ = TMaskStroke{};
  strokePreview_.clear();
  // Taken once per session and released in Finish, which checks locked_ to keep the pair matched.
  SetBusyLock(true);
  locked_ = true;
  idle_ = true;
  freeResult_ = true;
  // Resetting the slider must not start Timer2, which would apply a brightness mask nobody asked
  // for.
  TrackBar2->blockSignals(true);
  TrackBar2->setValue(0);
  TrackBar2->blockSignals(false);
  computedRadius_ = -1;
  levels_ = BrightMaskLevels(source_);
  RebuildBase();
  RedrawMaskPreview();
}

// Makes the background picture for the current widget size and sets the scale that ImagePoint
// uses. It must therefore run after each change of the widget's size.
void TForm12::RebuildBase() {
  const QSize size = Image5->size();
  const int pw = std::max(1, size.width()), ph = std::max(1, size.height());
  if (mask_.Width <= 0 || mask_.Height <= 0) {
    base_ = QImage();
    return;
  }
  // Image pixels per preview pixel, separately for each axis, since the picture fills the widget
  // without keeping its proportions. An image of 4000 by 3000 in a preview of 400 by 300 gives 10
  // and 10, so a click at (20, 15) means pixel (200, 150).
  scaleX_ = static_cast<double>(mask_.Width) / pw;
  scaleY_ = static_cast<double>(mask_.Height) / ph;
  // The preview never holds more pixels than the image.
  const int bw = std::max(1, static_cast<int>(pw * std::min(1.0, scaleX_)));
  // An image 200 pixels high in a preview 400 high has scale 0.5, so bh is 200 and the picture is
  // stretched to 400 at the end. With scale 10 the minimum is 1 and bh is the full preview height.
  const int bh = std::max(1, static_cast<int>(ph * std::min(1.0, scaleY_)));
  // Drawn at the widget's size; at most the image's size, then stretched by the painter.
  base_ = QImage(bw, bh, QImage::Format_RGB32);
  // Stays visible as plain black when no picture can be obtained below.
  base_.fill(Qt::black);
  // The source window's picture; rendered first when the window has none yet, and a plain
  // thumbnail when the source has no window at all.
  if (SlotPicture(source_).Empty())
    RenderImage(source_, false);
  // Declared at this level because picture may point to it until the scaling is done.
  Raster thumbnail;
  const Raster *picture = &SlotPicture(source_);
  if (picture->Empty() && RenderSlotToBitmap(source_, thumbnail, true))
    picture = &thumbnail;
  // The row stride is passed in pixels, hence the division by the 4 bytes of an RGB32 pixel.
  if (!picture->Empty())
    ScaleRasterRegion(*picture, bw, bh, 0, 0, bw, bh, reinterpret_cast<std::uint32_t *>(base_.bits()),
                      static_cast<int>(base_.bytesPerLine() / 4));
  if (bw != pw || bh != ph)
    base_ = base_.scaled(pw, ph);
}

void TForm12::RedrawMaskPreview() {
  const int pw = std::max(1, Image5->width()), ph = std::max(1, Image5->height());
  std::vector<std::uint8_t> bytes;
  MaskOverlay(mask_, pw, ph, bytes);
  overlay_ = QImage(pw, ph, QImage::Format_Indexed8);
  // Index 0 is fully transparent and lets the picture show through; 255 is bright yellow and the
  // values between share a slightly darker one.
  QList<QRgb> colours(256, qRgba(240, 240, 0, 255));
  colours[0] = qRgba(0, 0, 0, 0);
  colours[255] = qRgba(255, 255, 0, 255);
  overlay_.setColorTable(colours);
  // Copied row by row because QImage pads its rows to 4 bytes while the source rows are packed. At
  // a width of 401 a QImage row takes 404 bytes.
  for (int y = 0; y < ph && !bytes.empty(); ++y)
    std::copy_n(bytes.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(pw), pw, overlay_.scanLine(y));
  Image5->update();
}

QPoint TForm12::ImagePoint(QPoint preview) const {
  // Rounds to the nearest pixel, in the default rounding mode with halves going to the even
  // number: 2.5 becomes 2 and 3.5 becomes 4.
  return QPoint(static_cast<int>(std::nearbyint(preview.x() * scaleX_)),
                static_cast<int>(std::nearbyint(preview.y() * scaleY_)));
}

// Only the label follows the slider. The radius itself is read when a computation starts.
void TForm12::TrackBar1Change(int position) {
  Label5->setText(QString::number(position));
}

void TForm12::TrackBar2Change(int) {
  Timer2->start();
}

void TForm12::Timer1Timer() {
  Timer1->stop();
  RebuildBase();
  RedrawMaskPreview();
}

void TForm12::Timer2Timer() {
  Timer2->stop();
  // The position is an index into levels_, so it is held inside the table whatever the slider's
  // range is.
  const int position = std::clamp(TrackBar2->value(), 0, BrightMaskLevelCount - 1);
  ApplyBrightMask(mask_, source_, levels_[static_cast<std::size_t>(position)]);
  RedrawMaskPreview();
}

// A stroke is tracked twice: in image pixels for the mask and in widget pixels for the yellow
// line. The right button erases at once and redraws only if EraseMaskArea reports a change.
void TForm12::Image5MouseDown(Qt::MouseButton button, QPoint at) {
  const QPoint p = ImagePoint(at);
  if (button == Qt::LeftButton) {
    StartMaskStroke(stroke_, p.x(), p.y());
    strokePreview_.clear();
    strokePreview_ << at;
  } else if (button == Qt::RightButton) {
    if (EraseMaskArea(mask_, p.x(), p.y()))
      RedrawMaskPreview();
  }
}

void TForm12::Image5MouseMove(Qt::MouseButtons buttons, QPoint at) {
  // Moves count only between a left press that started a stroke and its release.
  if (!(buttons & Qt::LeftButton) || !stroke_.Active)
    return;
  const QPoint p = ImagePoint(at);
  ExtendMaskStroke(mask_, stroke_, p.x(), p.y());
  strokePreview_ << at;
  Image5->update();
}

void TForm12::Image5MouseUp(Qt::MouseButton button, QPoint) {
  if (button != Qt::LeftButton || !stroke_.Active)
    return;
  // The closed stroke is now part of the mask, so the temporary line is dropped and the overlay
  // redrawn.
  CloseMaskStroke(mask_, stroke_);
  strokePreview_.clear();
  RedrawMaskPreview();
}

void TForm12::SpeedButton1Click() {
  // The brightness slider keeps its position, so its mask returns only when the slider is moved
  // again.
  ClearMask(mask_);
  RedrawMaskPreview();
}

// One button starts and interrupts. A click during a run arrives while the first call is still on
// the stack inside ComputeMaskedFlatten, so it just raises the stop flag and returns; the first
// call restores the buttons.
void TForm12::Button3Click() {
  if (!idle_) {
    AbortRequested = true;
    Button3->setEnabled(false);
    return;
  }
  if (!IsUsedSlot(source_) || !IsUsedSlot(result_))
    return;
  idle_ = false;
  // Cleared before the start, or a stop request left from an earlier run would end this one.
  AbortRequested = false;
  Button3->setText(QString::fromStdString(GetLangText(1542, "&Unterbrechen")));
  Button2->setEnabled(false);
  Button1->setEnabled(false);
  if (TMDIChild *w = SlotWindow(result_)) {
    w->raise();
  }
  const int radius = TrackBar1->value();
  // The dialog may be destroyed while the computation handles events. After the call no member may
  // be touched unless self is still set.
  QPointer<TForm12> self(this);
  bool complete = false;
  try {
    complete = ComputeMaskedFlatten(source_, result_, mask_, radius, windowTitle().toStdString());
  } catch (...) {
    complete = false;
    if (self) {
      idle_ = true;
      Button3->setText(QString::fromStdString(GetLangText(1030, "&Berechnen")));
      Button3->setEnabled(true);
      Button2->setEnabled(true);
      Button1->setEnabled(true);
    }
    // The close is queued so that it runs after the exception has left this function.
    if (self && closePending_)
      QTimer::singleShot(0, this, [this] { close(); });
    throw;
  }
  if (!self)
    return;
  idle_ = true;
  Button3->setText(QString::fromStdString(GetLangText(1030, "&Berechnen")));
  Button3->setEnabled(true);
  Button2->setEnabled(true);
  Button1->setEnabled(true);
  // Remembers the radius of a completed run, so the history names the value used even if the
  // slider has moved since.
  if (complete)
    computedRadius_ = radius;
  if (closePending_) {
    // Closed while computing: finish now that the computation has returned.
    closePending_ = false;
    // A visible window goes through closeEvent, which now finds idle_ set and finishes. A hidden
    // one is finished directly.
    if (isVisible())
      close();
    else
      Finish();
  }
}

void TForm12::Button2Click() {
  if (!idle_)
    return;
  if (IsUsedSlot(result_)) {
    // Without a completed run the copy is kept but gets no history entry.
    if (computedRadius_ > 0) {
      AddHistory(result_, CaptionWithoutAmpersand(windowTitle()).toStdString(), 0);
      AddHistory(result_, Label1->text().toStdString() + " " + std::to_string(computedRadius_), 1);
    }
    ComputeHistogram(result_, false, true);
  }
  // Must be set before close(), because Finish runs inside that call and frees the result
  // otherwise.
  freeResult_ = false;
  close();
  RefreshHistogramWindow();
}

void TForm12::Button1Click() {
  freeResult_ = true;
  close();
}

void TForm12::resizeEvent(QResizeEvent *event) {
  QDialog::resizeEvent(event);
  // The picture and scale are renewed once the resizing has paused.
  Timer1->start();
}

void TForm12::closeEvent(QCloseEvent *event) {
  if (!idle_) {
    // The result is in use by the computation below us: ask it to stop, finish afterwards.
    closePending_ = true;
    freeResult_ = true;
    AbortRequested = true;
    event->ignore();
    return;
  }
  Finish();
  QDialog::closeEvent(event);
}

// Covers a window that is hidden without a close event. It also runs when Finish hides the window,
// where the second Finish returns at once.
void TForm12::hideEvent(QHideEvent *event) {
  QDialog::hideEvent(event);
  if (!idle_) {
    closePending_ = true;
    freeResult_ = true;
    AbortRequested = true;
    return;
  }
  Finish();
}

// Ends the session exactly once, whether it comes from closing, hiding or the end of an
// interrupted computation. It does nothing if the dialog was never set up by showEvent.
void TForm12::Finish() {
  if (finished_ || !locked_)
    return;
  // Set first, because hide() further down leads back here through hideEvent.
  finished_ = true;
  Timer1->stop();
  Timer2->stop();
  // The shared slot numbers are pointed at this dialog's pair again for the release and set to -1
  // afterwards, so no later command finds a stale pair.
  SourceSlot = source_;
  ResultSlot = result_;
  SetBusyLock(false);
  locked_ = false;
  if (freeResult_ && result_ > 0 && IsUsedSlot(result_))
    FreeSlot(result_);
  mask_ = TMaskBitmap{};
  base_ = QImage();
  overlay_ = QImage();
  SourceSlot = -1;
  ResultSlot = -1;
  // The radius is remembered after cancelling too.
  SetFparam3Digits(BackgroundRadiusFparamPosition, TrackBar1->value());
  if (isVisible())
    QDialog::hide();
  // The window frees itself; the registry clears its created flag when it is destroyed.
  deleteLater();
}

void RegisterBackgroundMaskDialog() {
  RegisterToolForm(
      12, [] { return static_cast<QWidget *>(new TForm12(MainForm())); }, false);
}

void OpenBackgroundMaskDialog(QAction *item) {
  // There is one such dialog at a time; a second call brings it to the front and starts nothing
  // new.
  if (FormCreated[12] && ToolForm(12)) {
    ToolForm(12)->raise();
    return;
  }
  const int active = ActiveSlot();
  if (active <= 0)
    return;
  UpdateMinMax(active);
  if (!EnsureToolForm(12))
    return;
  // The form is created before the copy is made, so a failed copy has to release the form and
  // reset the slot numbers.
  if (!DuplicateActiveImage()) {
    ReleaseToolForm(QStringLiteral("Form12"));
    SourceSlot = -1;
    ResultSlot = -1;
    return;
  }
  if (item)
    g_menuCaption = item->text();
  // Held in locals and written back after the image window is shown, because the dialog's
  // showEvent reads the shared numbers and must find this pair.
  const int source = SourceSlot, result = ResultSlot;
  ShowImageWindow(result);
  SourceSlot = source;
  ResultSlot = result;
  FadeInForm(ToolForm(12));
}

} // namespace quenlith
