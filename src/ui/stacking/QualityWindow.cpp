// TForm37: the quality window of a loaded shift list.
#include "ui/stacking/QualityWindow.h"

#include "batch/BatchSteps.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/OpenDialog.h"
#include "ui/stacking/BatchStatusWindow.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quenlith {

namespace {

// Lets the user cut a loaded shift list down by quality. Each show takes fresh statistics from the
// list and starts with every file kept. From then on a threshold and a number of best files
// describe the same cut: changing one recomputes the other, and the plot is redrawn from the
// threshold. Typed values wait for a short timer, and a click in the plot writes the threshold
// edit and so takes the same path. Nothing reaches the list until "&Ok", which hands over the
// threshold alone; closing in any way reports the hidden window to the batch side.
constexpr QRgb Silver = qRgb(192, 192, 192);
constexpr QRgb LightGreen = qRgb(144, 255, 144); // colour value 9502608
constexpr QRgb LightRed = qRgb(255, 128, 128);   // colour value 8421631
constexpr QRgb Maroon = qRgb(128, 0, 0);
constexpr int PanelHeight = 33;

QString FixedText(double value, int decimals) {
  return QString::fromStdString(FormatFixed(value, decimals));
}

// A dot of 5 pixels across centred on (x, y), clipped to the image.
void SetDot(QImage &image, int x, int y, QRgb colour) {
  // Half widths per row: the rows are 3, 5, 5, 5 and 3 pixels wide, a square without its corners.
  static constexpr int HalfWidth[5] = {1, 2, 2, 2, 1};
  const int w = image.width();
  const int h = image.height();
  for (int r = 0; r < 5; ++r) {
    const int yy = y - 2 + r;
    if (yy < 0 || yy >= h)
      continue;
    // The cast needs 32 bits per pixel, which RenderPlot's Format_RGB32 gives.
    auto *row = reinterpret_cast<QRgb *>(image.scanLine(yy));
    const int x0 = std::max(x - HalfWidth[r], 0);
    const int x1 = std::min(x + HalfWidth[r], w - 1);
    for (int xx = x0; xx <= x1; ++xx)
      row[xx] = colour;
  }
}

} // namespace

TForm37::TForm37(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form37"));
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_QuitOnClose, false);
  setAttribute(Qt::WA_OpaquePaintEvent); // the plot covers the area; Qt's backing store double-buffers
  setWindowTitle(QStringLiteral("VListe"));
  setMinimumSize(400, 200);
  // Wide enough for the whole title as the window manager shows it.
  resize(WidthForTitle(this, 520), 320);

  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setAutoFillBackground(true);
  auto *row = new QHBoxLayout(Panel1);
  row->setContentsMargins(6, 4, 6, 4);
  Edit1 = new QLineEdit(QStringLiteral("0"), Panel1);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  Edit1->setFixedWidth(80);
  Label2 = new QLabel(QStringLiteral("Qualität"), Panel1);
  Label2->setObjectName(QStringLiteral("Label2"));
  Edit2 = new QLineEdit(QStringLiteral("100"), Panel1);
  Edit2->setObjectName(QStringLiteral("Edit2"));
  Edit2->setFixedWidth(56);
  Label1 = new QLabel(QStringLiteral("Bilder"), Panel1);
  Label1->setObjectName(QStringLiteral("Label1"));
  SpeedButton1 = new QToolButton(Panel1);
  SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
  SpeedButton1->setCheckable(true);
  SpeedButton1->setChecked(true);
  SpeedButton1->setText(QStringLiteral("Sort"));
  Button1 = new QPushButton(QStringLiteral("&Ok"), Panel1);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button2 = new QPushButton(QStringLiteral("&Abbruch"), Panel1);
  Button2->setObjectName(QStringLiteral("Button2"));
  for (QPushButton *b : {Button1, Button2})
    b->setAutoDefault(false);
  row->addWidget(Edit1);
  row->addWidget(Label2);
  row->addSpacing(8);
  row->addWidget(Edit2);
  row->addWidget(Label1);
  row->addSpacing(8);
  row->addWidget(SpeedButton1);
  row->addStretch(1);
  row->addWidget(Button1);
  row->addWidget(Button2);

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  // Each edit restarts the timer, so a number typed quickly is applied once, 300 ms after its last
  // key, and not digit by digit.
  Timer1->setSingleShot(true);
  Timer1->setInterval(300);

  // textChanged also fires when the program sets the text. ShowThreshold and ShowBestCount
  // therefore block it where the edit only follows the other one; otherwise LastEdited would name
  // the wrong edit and the timer would run again.
  connect(Edit1, &QLineEdit::textChanged, this, [this] {
    LastEdited = false;
    Timer1->start();
  });
  connect(Edit2, &QLineEdit::textChanged, this, [this] {
    LastEdited = true;
    Timer1->start();
  });
  connect(Timer1, &QTimer::timeout, this, [this] { RunGuarded([this] { Timer1Timer(); }); });
  // Sorting changes only the order along the x axis. RenderPlot reads the button itself, so a
  // repaint is enough.
  connect(SpeedButton1, &QToolButton::toggled, this, [this] { update(); });
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
}

QSize TForm37::PlotSize() const {
  // Below the panel's height the plot is empty, not negative.
  return {width(), std::max(height() - Panel1->height(), 0)};
}

void TForm37::resizeEvent(QResizeEvent *event) {
  Panel1->setGeometry(0, height() - PanelHeight, width(), PanelHeight);
  QWidget::resizeEvent(event);
  update();
}

void TForm37::ResetFromList() {
  ShiftListLoaded = false; // loaded again only by "&Ok"
  // ListCount comes from the opener, so it is limited to the entries ImageQuality really has
  // before the statistics index it. The count the statistics return then replaces it and holds for
  // the rest of the window.
  FileCount = std::clamp(ListCount, 0, static_cast<int>(ImageQuality.size()));
  stats_ = QualityStatistics(ImageQuality, FileCount);
  FileCount = stats_.FileCount;
  // The lowest quality as threshold matches a best count of all files, so the two edits agree from
  // the start.
  KeepThreshold = stats_.QualityMin;
  BestCount = FileCount;
  ShowThreshold(false);
  ShowBestCount();
  // Drops an edit still waiting from before, which would otherwise be applied to the new list.
  Timer1->stop();
}

void TForm37::ShowThreshold(bool runHandler) {
  // QSignalBlocker accepts a null pointer and then blocks nothing. In that case the new text
  // starts the timer as if typed, and the count follows; the value then applied is the one read
  // back from the text with its three decimals.
  const QSignalBlocker block(runHandler ? nullptr : Edit1);
  Edit1->setText(FixedText(KeepThreshold, 3));
}

void TForm37::ShowBestCount() {
  const QSignalBlocker block(Edit2);
  Edit2->setText(QString::number(BestCount));
}

void TForm37::showEvent(QShowEvent *event) {
  const bool first = ConsumeFirstShow(37);
  if (first) {
    TranslateFormByTags(this);
    // A translated title may need more room.
    if (const int w = WidthForTitle(this, width()); w != width())
      resize(w, height());
  }
  // Wholly on the main window's screen, beside the batch dialog and the run's windows (it
  // opened with its lower edge on the screen's edge, and over the batch dialog's title bar).
  KeepBatchWindowsClear(this, first);
  ResetFromList();
  QWidget::showEvent(event);
}

void TForm37::hideEvent(QHideEvent *event) {
  // A waiting edit must not run on a hidden window.
  Timer1->stop();
  QualityWindowHidden();
  QWidget::hideEvent(event);
}

void TForm37::Timer1Timer() {
  Timer1->stop();
  if (FileCount < 1)
    return;
  if (LastEdited) {
    int n = 0;
    if (!TryStrToInt(Edit2->text().trimmed().toStdString(), n))
      return; // no number: the values stay
    KeepThreshold = ThresholdForBestCount(stats_, ImageQuality, n);
    // At least two files stay, or the single one if the list has no more. With 50 files, 1 becomes
    // 2 and 80 becomes 50; with one file the result is 1. FileCount is at least 1 here, so the
    // bounds cannot cross.
    BestCount = std::clamp(n, std::min(2, FileCount), FileCount);
    ShowThreshold(false);
  } else {
    double t = 0;
    // Infinity and NaN are refused here because the clamp below cannot repair a NaN. That clamp
    // keeps the value within the range of float, as converting a larger double would be undefined.
    if (!TryStrToFloatAnySep(Edit1->text().toStdString(), t) || !std::isfinite(t))
      return;
    KeepThreshold = LimitKeepThreshold(stats_, static_cast<float>(std::clamp(t, -3.0e38, 3.0e38)));
    BestCount = BestCountForThreshold(stats_, ImageQuality, KeepThreshold);
    ShowBestCount();
  }
  update();
}

void TForm37::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton && FileCount > 0) {
    // The height must be the one RenderPlot draws with, or the line would not appear at the
    // clicked row.
    KeepThreshold = ThresholdFromPlotRow(stats_, event->position().toPoint().y(), PlotSize().height());
    ShowThreshold(true);
    // The threshold line moves at once; the count follows when the timer has run.
    update();
  }
  QWidget::mousePressEvent(event);
}

void TForm37::Button1Click() {
  // With fewer than two files there is nothing to select, so the window just closes. Otherwise the
  // selection is handed over first, because close() hides the window and hideEvent then calls
  // QualityWindowHidden.
  if (FileCount > 1)
    AcceptQualitySelection(KeepThreshold);
  close();
}

void TForm37::Button2Click() {
  close();
}

void TForm37::RenderPlot() {
  const QSize size = PlotSize();
  const int w = size.width();
  const int h = size.height();
  if (w < 1 || h < 1) {
    // A null image tells paintEvent to draw nothing.
    plot_ = QImage();
    return;
  }
  if (plot_.size() != size)
    plot_ = QImage(size, QImage::Format_RGB32);
  QPainter painter(&plot_);
  // The window's colour around the frame only: the white plot covers the rest.
  const QColor window = palette().color(QPalette::Window);
  painter.fillRect(0, 0, w, 8, window);
  painter.fillRect(0, h - 8, w, 8, window);
  painter.fillRect(0, 8, 8, h - 16, window);
  painter.fillRect(w - 8, 8, 8, h - 16, window);
  painter.setPen(Qt::black);
  painter.setBrush(Qt::white);
  // The outline runs from 8 to w - 9, since drawRect's pen adds one pixel to the width. At 520
  // pixels that is columns 8 to 511, and the right strip starts at 512.
  painter.drawRect(8, 8, w - 17, h - 17);
  if (FileCount < 1)
    return;

  // The rejected zone below the threshold.
  const int yt = std::clamp(QualityPlotRow(stats_, KeepThreshold, h), 9, std::max(h - 9, 9));
  // yt is held between 9 and h - 9, so the grey zone stays inside the outline; at h - 9 the
  // rectangle is empty. The inner maximum keeps the limits in order when the plot is very low.
  painter.fillRect(QRect(QPoint(9, yt), QPoint(w - 10, h - 10)), QColor(Silver));
  painter.setPen(QColor(LightGreen));
  painter.drawLine(10, yt, w - 12, yt);
  // A green plus at the top and a red minus at the bottom mark the better and the worse end.
  painter.setPen(QPen(QColor(LightGreen), 3));
  painter.drawLine(20, 26, 32, 26);
  painter.drawLine(26, 20, 26, 32);
  painter.setPen(QPen(QColor(LightRed), 3));
  painter.drawLine(20, h - 26, 32, h - 26);

  // The points: a line through all of them, then a dot on each. Points of one column become
  // the line's first, lowest, highest and last row there, which draws the same pixels as a
  // line through every point of the column.
  const int n = FileCount;
  const bool sorted = SpeedButton1->isChecked();
  const auto valueAt = [&](int i) {
    // Sorted, position i is looked up in SortedIndex to get the file; unsorted, i is the file's
    // own place in the list.
    const int file = sorted ? stats_.SortedIndex[static_cast<std::size_t>(i)] : i;
    return ImageQuality[static_cast<std::size_t>(file)];
  };
  const auto xAt = [&](int i) {
    // Spreads the files from column 16 to w - 16. Five files at width 520 stand at 16, 138, 260,
    // 382 and 504. A single file goes to the middle, which also avoids dividing by zero, and the
    // product is 64 bits wide so that long lists cannot overflow it.
    return n >= 2 ? 16 + static_cast<int>(static_cast<std::int64_t>(i) * (w - 32) / (n - 1)) : w / 2;
  };
  line_.clear();
  dots_.clear();
  // Per plot row the column whose dot of that colour is set already (1 + x, bit 0 maroon).
  stamp_.assign(static_cast<std::size_t>(h) + 9, 0);
  // The inner loop advances i. Since xAt never falls as i grows, the files of one column follow
  // each other directly.
  for (int i = 0; i < n;) {
    const int x = xAt(i);
    int first = 0, low = 0, high = 0, last = 0;
    for (const int start = i; i < n && xAt(i) == x; ++i) {
      int y = QualityPlotRow(stats_, valueAt(i), h);
      const bool over = y < 7;
      // A value above the plot is held at row 7 and gets a maroon dot. Below the plot the limit is
      // h + 8, where SetDot clips the dot away entirely; this is also the last index of stamp_,
      // which has h + 9 entries.
      y = std::clamp(y, 7, h + 8);
      if (i == start)
        first = low = high = y;
      low = std::min(low, y);
      high = std::max(high, y);
      last = y;
      // Column 16 gives 34 for a black dot and 35 for a maroon one. The key is never 0, so a
      // cleared entry cannot pass for a dot already set.
      const std::int64_t key = (std::int64_t{x} + 1) * 2 + (over ? 1 : 0);
      std::int64_t &seen = stamp_[static_cast<std::size_t>(y)];
      if (seen != key) {
        seen = key;
        dots_.push_back({x, y, over});
      }
    }
    for (int y : {first, low, high, last})
      if (line_.empty() || line_.back() != QPoint(x, y))
        line_.emplace_back(x, y);
  }
  painter.setPen(Qt::blue);
  // A polyline needs two points, so a single one is drawn by itself.
  if (line_.size() > 1)
    painter.drawPolyline(line_.data(), static_cast<int>(line_.size()));
  else if (line_.size() == 1)
    painter.drawPoint(line_.front());
  // SetDot writes to the pixels directly, so the painter has to finish first. Coming last, the
  // dots also lie on top of the line.
  painter.end();
  for (const TDot &d : dots_)
    SetDot(plot_, d.X, d.Y, d.Over ? Maroon : qRgb(0, 0, 0));
}

void TForm37::paintEvent(QPaintEvent *) {
  RenderPlot();
  QPainter painter(this);
  if (!plot_.isNull())
    painter.drawImage(0, 0, plot_);
}

void InstallQualityWindow() {
  RegisterToolForm(
      37, [] { return new TForm37; }, false);
  ShiftListHooks().showQualityWindow = [](int count) {
    if (!EnsureToolForm(37))
      return;
    auto *window = ToolFormAs<TForm37>(37);
    if (!window)
      return;
    // Set before the window is shown, because showEvent runs ResetFromList, which reads it.
    window->ListCount = count;
    // A visible window would get no new showEvent and would keep the old list's values, so it is
    // hidden first.
    if (window->isVisible())
      window->hide();
    FadeInForm(window);
  };
}

TShiftListReadResult ClickShiftListBox(bool checked, QWidget *parent) {
  if (!checked)
    return ShiftListBoxClick(false, {});
  QFileDialog dialog(parent);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilters(QtNameFilters("Quenlith Verschiebungsliste|*.qvl"));
  if (!BatchDialogControls.ShiftListDialogFolder.empty())
    dialog.setDirectory(QString::fromStdString(BatchDialogControls.ShiftListDialogFolder));
  if (!BatchDialogControls.ShiftListDialogFileName.empty())
    dialog.selectFile(QString::fromStdString(BatchDialogControls.ShiftListDialogFileName));
  std::string fileName;
  // A cancelled dialog leaves the name empty, and ShiftListBoxClick is still called with it, so
  // the result comes from there in each case.
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
    fileName = dialog.selectedFiles().front().toStdString();
  return ShiftListBoxClick(true, fileName);
}

} // namespace quenlith
