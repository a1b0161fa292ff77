/*
 * Paints a memory map into an image that outlives each tick, and shows it in a toolbar.
 * ApplyOption turns the option byte into visibility and a running timer; each timeout goes through
 * Timer3Timer to DrawAddressSpaceMap, which reads the regions, lays them out for the current width
 * and paints them into canvas_. The view holds only a reference to that image and copies it to the
 * screen when Qt asks for a repaint.
 */
#include "ui/common/MemoryToolBar.h"

#include "core/Settings.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QToolButton>

namespace quenlith {

namespace {

constexpr int MemoryOption = 43;
constexpr int MapHeight = 22;
constexpr int LabelMargin = 12;

// The map's picture, painted from the canvas the ticks draw on.
class AddressSpaceMapView : public QWidget {
public:
  AddressSpaceMapView(QWidget *parent, const QImage &canvas) : QWidget(parent), canvas_(canvas) {
    setObjectName(QStringLiteral("MemoryMap"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(MapHeight);
    setMinimumWidth(20);
  }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.drawImage(0, 0, canvas_);
  }

private:
  // Refers to the toolbar's own image, so a canvas replaced during a tick is seen without telling
  // the view. The toolbar must outlive any painting done here.
  const QImage &canvas_;
};

QColor KindColour(TMemoryKind kind) {
  switch (kind) {
  case TMemoryKind::Committed:
    return Qt::red;
  case TMemoryKind::Reserved:
    return Qt::yellow;
  // Leaves the switch for the return below, which also covers a value outside the enumeration.
  case TMemoryKind::Free:
    break;
  }
  return QColor(0, 255, 0); // lime
}

} // namespace

TMemoryToolBar::TMemoryToolBar(QWidget *parent) : QToolBar(parent) {
  setObjectName(QStringLiteral("ToolBar2"));
  setMovable(false);
  setFloatable(false);
  exitButton_ = new QToolButton(this);
  exitButton_->setObjectName(QStringLiteral("SpeedButtonExitP3"));
  exitButton_->setText(QStringLiteral("x"));
  exitButton_->setAutoRaise(true);
  addWidget(exitButton_);
  zoomBox_ = new QCheckBox(QStringLiteral(" zoom"), this);
  zoomBox_->setObjectName(QStringLiteral("CheckBox5"));
  addWidget(zoomBox_);
  // The map starts 8 pixels right of the check box and ends 12 pixels before the bar's
  // end; the last label may reach into those 12 pixels.
  auto *holder = new QWidget(this);
  auto *layout = new QHBoxLayout(holder);
  layout->setContentsMargins(8, 0, 0, 0);
  view_ = new AddressSpaceMapView(holder, canvas_);
  layout->addWidget(view_);
  addWidget(holder);

  timer_ = new QTimer(this);
  timer_->setObjectName(QStringLiteral("Timer3"));
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, [this] { RunGuarded([this] { Timer3Timer(); }); });
  connect(exitButton_, &QToolButton::clicked, this, [this] { RunGuarded([this] { SpeedButtonExitP3Click(); }); });
  // Redraws at once instead of waiting up to a second for the next tick; with the timer stopped
  // nothing is drawn.
  connect(zoomBox_, &QCheckBox::toggled, this, [this] {
    if (timer_->isActive())
      RunGuarded([this] { Timer3Timer(); });
  });
  // Stays hidden until ApplyOption finds the option on.
  hide();
}

void TMemoryToolBar::SetRegionSource(RegionSource source) {
  // An empty function makes the next tick use ReadAddressSpaceMap.
  source_ = std::move(source);
}

void TMemoryToolBar::ApplyOption() {
  if (OptionFlags[MemoryOption] != 0) {
    show();
    // Starting a running QTimer restarts its interval, so repeated calls would push the next tick
    // back.
    if (!timer_->isActive())
      timer_->start();
  } else {
    timer_->stop();
    hide();
  }
}

void TMemoryToolBar::SpeedButtonExitP3Click() {
  // Cleared first because ApplyOption reads this byte to decide whether to stop and hide.
  OptionFlags[MemoryOption] = 0;
  // The settings dialog's check box follows when the dialog exists.
  if (QWidget *settings = ToolForm(33))
    if (auto *box = settings->findChild<QCheckBox *>(QStringLiteral("CheckBox16")))
      box->setChecked(false);
  ApplyOption();
}

void TMemoryToolBar::Timer3Timer() {
  DrawAddressSpaceMap();
}

int TMemoryToolBar::MapWidth() const {
  return view_->width() - LabelMargin;
}

void TMemoryToolBar::DrawAddressSpaceMap() {
  const int width = MapWidth();
  const int height = view_->height();
  const bool zoom = zoomBox_->isChecked();
  // The size test also catches the first tick, when the canvas is still null.
  if (AddressSpaceMapNeedsClear(lastKey_, width, zoom) || canvas_.size() != view_->size()) {
    canvas_ = QImage(view_->size(), QImage::Format_RGB32);
    canvas_.fill(palette().color(QPalette::Window));
  }
  // The view's minimum width of 20 gives 20 - 12 = 8, which is too narrow to draw.
  if (width <= 8 || canvas_.isNull())
    return;
  std::vector<TMemoryRegion> regions;
  if (source_)
    source_(regions);
  else
    ReadAddressSpaceMap(regions);
  const TAddressSpaceMapLayout layout = LayoutAddressSpaceMap(CompactAddressSpaceMap(regions), width, zoom, 0);
  // Right is exclusive: a span from 10 to 15 fills columns 10 to 14.
  QPainter p(&canvas_);
  for (const TMapSpan &span : layout.Spans)
    p.fillRect(QRect(span.Left, 0, span.Right - span.Left, height), KindColour(span.Kind));
  // Labels are drawn again on every tick: without smoothing they stay as they are.
  QFont font = p.font();
  font.setPointSize(8);
  font.setStyleStrategy(QFont::NoAntialias);
  p.setFont(font);
  p.setPen(Qt::black);
  // drawText takes a baseline, hence the added ascent; a height of 22 puts the text's top at row
  // 9.
  const int top = height - 13;
  for (const TMapLabel &label : layout.Labels)
    p.drawText(QPoint(label.X, top + p.fontMetrics().ascent()), QString::fromStdString(label.Text));
  p.end();
  view_->update();
}

} // namespace quenlith
