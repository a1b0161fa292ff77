// TForm26: the line profile window " Pixelwerte auf einer Linie".
#include "ui/display/LineProfileWindow.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Language.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/ImageMarks.h"
#include "display/Render.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/ShellCommands.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/RasterImage.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStatusBar>

namespace quenlith {

namespace {

// Charts the pixel values along the guide line of one image slot. ShowLine records the slot and
// drops the old samples; painting, the mouse read-out and the copy commands then go through
// EnsureSamples, which samples again when needed. Painting and read-out both take their geometry
// from Layout, so the pixel named in the status bar is the one charted under the mouse. Hiding the
// window for good releases the samples, takes the guide line out of the picture and closes the
// window. InstallLineProfileWindow has to run once before the pixel-line command can open it.
constexpr int FormNumber = 26;
constexpr int CopyButtonWidth = 36;
constexpr int CopyButtonHeight = 18;

QColor QtColour(TColor c) {
  return QColor(ColorRed(c), ColorGreen(c), ColorBlue(c));
}

QFont PointFont(const QFont &base, int points) {
  QFont f(base);
  f.setPointSize(points);
  return f;
}

// The lambda holds its own copy of the metrics, so the returned function stays valid after the
// font passed in is gone.
TTextWidth WidthOf(const QFont &font) {
  return [fm = QFontMetrics(font)](const std::string &s) { return fm.horizontalAdvance(QString::fromStdString(s)); };
}

} // namespace

TForm26::TForm26(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form26"));
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_QuitOnClose, false);
  setWindowTitle(QStringLiteral(" Pixelwerte auf einer Linie"));
  setMinimumSize(200, 180);
  resize(560, 300);
  // paintEvent fills the chart area itself, so Qt need not paint a background first.
  setAutoFillBackground(false);
  // Without tracking, Qt sends move events only while a mouse button is held, and the read-out
  // would stand still during plain hovering.
  setMouseTracking(true);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setSizeGripEnabled(false);
  Button1 = new QPushButton(QStringLiteral("copy"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  SetPlainToolTip(Button1,
                  QStringLiteral("Copy all values as text to the clipboard.\r\nRightclick to select from RGB."));
  // With this policy a right click on the button arrives as a signal and opens PopupMenu2;
  // otherwise it would travel up to contextMenuEvent and open the chart's PopupMenu1.
  Button1->setContextMenuPolicy(Qt::CustomContextMenu);
  Button1->setFocusPolicy(Qt::NoFocus);

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  PixelValues = PopupMenu1->addAction(QStringLiteral("Pixelwerte eintragen"));
  PixelValues->setObjectName(QStringLiteral("Pixelwerteeintragen1"));
  PixelValues->setCheckable(true);
  MakeImage = PopupMenu1->addAction(QStringLiteral("Bild von der Grafik machen"));
  MakeImage->setObjectName(QStringLiteral("BildvonderGrafikmachen1"));
  PopupMenu2 = new QMenu(this);
  PopupMenu2->setObjectName(QStringLiteral("PopupMenu2"));
  static constexpr const char *CopyCaptions[] = {"Copy R values to clipboard", "Copy G values to clipboard",
                                                 "Copy B values to clipboard"};
  // Tags are plane numbers from 1, while the captions count from 0: tag 2 takes the G caption and
  // copies plane 2. The captions set here are replaced by PreparePopupMenu2 before the button's
  // pop-up opens.
  for (int tag = 1; tag <= 3; ++tag) {
    QAction *a = PopupMenu2->addAction(QString::fromLatin1(CopyCaptions[tag - 1]));
    a->setObjectName(QStringLiteral("Copy%1").arg(tag));
    a->setData(tag);
    connect(a, &QAction::triggered, this, [this, tag] { RunGuarded([this, tag] { CopyValues(tag); }); });
  }

  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { CopyValues(1); }); });
  connect(Button1, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
    RunGuarded([this, pos] {
      PreparePopupMenu2();
      PopupMenu2->popup(Button1->mapToGlobal(pos));
    });
  });
  connect(PixelValues, &QAction::toggled, this, [this] { update(); });
  connect(MakeImage, &QAction::triggered, this, [this] { RunGuarded([this] { MakeImageOfChart(); }); });
}

// Takes no samples itself: the repaint requested at the end reaches EnsureSamples, which reads the
// new line. A slot that is not in use gets colour model 0.
void TForm26::ShowLine(int slot) {
  slot_ = slot;
  Profile.Release();
  Profile.SampledColorModel = IsUsedSlot(slot) ? SlotImage[static_cast<std::size_t>(slot)].ColorModel : 0;
  StatusBar1->clearMessage();
  update();
}

// Brings the samples up to date and costs little when they already are. The test for slot_ > 0
// comes first, so the -1 of a window without a line is not used as an index.
void TForm26::EnsureSamples() {
  const bool used = slot_ > 0 && IsUsedSlot(slot_);
  if (!used) {
    Profile.Release();
    return;
  }
  // A changed colour model also makes the samples stale, for instance when the image turns from
  // colour to grey while the window is open. A moved guide line is not noticed here; ShowLine has
  // to be called for it.
  const int model = SlotImage[static_cast<std::size_t>(slot_)].ColorModel;
  if (!Profile.SamplesValid || Profile.SampledColorModel != model)
    SampleLine(slot_, GuideLines[1], Profile);
}

// With a window 300 high and a bar of 22 the chart gets 278. While the window itself is hidden its
// bar counts as not visible, and the full height is returned.
int TForm26::ChartHeight() const {
  return height() - (StatusBar1->isVisible() ? StatusBar1->height() : 0);
}

// On false there is nothing to draw and callers leave the chart alone. The 8 and 7 point fonts
// must stay the same as in paintEvent, because the layout is worked out from the text widths they
// give.
bool TForm26::Layout(TLineChart &chart) {
  EnsureSamples();
  return LayoutLineChart(Profile, width(), ChartHeight(), PixelValues->isChecked(), WidthOf(PointFont(font(), 8)),
                         WidthOf(PointFont(font(), 7)), chart);
}

void TForm26::paintEvent(QPaintEvent *) {
  QPainter p(this);
  // Filled before the layout is tried, so a window without a valid line shows an empty white chart
  // instead of old pixels.
  p.fillRect(QRect(0, 0, width(), ChartHeight()), Qt::white);
  TLineChart chart;
  if (!Layout(chart))
    return;
  const QFont axisFont = PointFont(font(), 8), valueFont = PointFont(font(), 7);
  const QFontMetrics axisMetrics(axisFont), valueMetrics(valueFont);

  // Value axis: grid lines and labels at the major ticks, short marks at the minor ones.
  p.setFont(axisFont);
  for (const TChartTick &t : chart.ValueTicks) {
    if (t.Major) {
      p.setPen(QtColour(LineGridColour));
      p.drawLine(chart.AxisLeft + 1, t.Pos, chart.AxisRight, t.Pos);
      p.setPen(QtColour(LineAxisLabelColour));
      const QString label = QString::fromStdString(t.Label);
      // The label ends 4 pixels left of the axis: with AxisLeft 40 and a width of 18 it starts at
      // 18. Half the ascent moves the baseline down so that the text is centred on its grid line.
      const int w = axisMetrics.horizontalAdvance(label);
      p.drawText(chart.AxisLeft - 4 - w, t.Pos + axisMetrics.ascent() / 2 - 1, label);
    } else {
      p.setPen(Qt::black);
      p.drawLine(chart.AxisLeft - 4, t.Pos, chart.AxisLeft - 1, t.Pos);
    }
  }
  // Position axis.
  for (const TChartTick &t : chart.PositionTicks) {
    if (t.Major) {
      p.setPen(QtColour(LineGridColour));
      p.drawLine(t.Pos, chart.AxisTop, t.Pos, chart.AxisBottom - 1);
      p.setPen(QtColour(LineAxisLabelColour));
      const QString label = QString::fromStdString(t.Label);
      // The label is centred on its tick. The button covers x 0 to 35, so a label 30 wide at tick
      // 50 starts at 35 and is dropped, while at tick 52 it starts at 37 and is drawn.
      const int w = axisMetrics.horizontalAdvance(label);
      // A label that would run under the copy button is left out.
      if (!Button1->isVisible() || t.Pos - w / 2 > Button1->geometry().right() + 1)
        p.drawText(t.Pos - w / 2, chart.AxisBottom + 5 + axisMetrics.ascent(), label);
    }
    p.setPen(Qt::black);
    p.drawLine(t.Pos, chart.AxisBottom + 1, t.Pos, chart.AxisBottom + 4);
  }
  p.setPen(Qt::black);
  p.drawLine(chart.AxisLeft, chart.AxisTop, chart.AxisLeft, chart.AxisBottom);
  p.drawLine(chart.AxisLeft, chart.AxisBottom, chart.AxisRight, chart.AxisBottom);
  p.drawText(chart.Width - 16, chart.Height - 29 + axisMetrics.ascent(), QString(QChar::fromLatin1(chart.AxisName)));

  // Curves, then the values at their points.
  const int model = Profile.SampledColorModel;
  QPolygon polygon;
  for (int plane = 1; plane <= 3; ++plane) {
    p.setPen(QtColour(LineCurveColour(model, plane)));
    // A plane's curve may come in several runs; drawing them separately leaves the gaps between
    // them open. A run of one point has no segment for drawPolyline, so it is set as a single
    // point.
    for (const std::vector<TChartPoint> &run : chart.Curves[static_cast<std::size_t>(plane - 1)]) {
      polygon.resize(static_cast<int>(run.size()));
      for (std::size_t i = 0; i < run.size(); ++i)
        polygon.setPoint(static_cast<int>(i), run[i].X, run[i].Y);
      if (run.size() == 1)
        p.drawPoint(polygon.point(0));
      else
        p.drawPolyline(polygon);
    }
  }
  p.setFont(valueFont);
  // A second pass over the planes puts the texts on top of all three curves. Raising the baseline
  // by the descent makes the text end at the label's Y.
  for (int plane = 1; plane <= 3; ++plane) {
    p.setPen(QtColour(LineLabelColour(model, plane)));
    for (const TChartLabel &l : chart.ValueLabels[static_cast<std::size_t>(plane - 1)])
      p.drawText(l.Left, l.Y - valueMetrics.descent(), QString::fromStdString(l.Text));
  }
}

void TForm26::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // The size hint is used because the bar gets its real height only from the next line. At height
  // 300 with a hint of 22, the button covers y 260 to 277.
  const int bar = StatusBar1->sizeHint().height();
  StatusBar1->setGeometry(0, height() - bar, width(), bar);
  // A small button in the corner left of the position axis, just above the status bar.
  Button1->setGeometry(0, height() - bar - CopyButtonHeight, CopyButtonWidth, CopyButtonHeight);
  update();
}

void TForm26::mouseMoveEvent(QMouseEvent *event) {
  RunGuarded([this, event] {
    // The layout is computed afresh from the present size, so no chart has to be kept between
    // painting and mouse moves.
    TLineChart chart;
    if (!Layout(chart))
      return;
    const int k =
        ReadoutSampleIndex(Profile.SampleCount(), event->position().toPoint().x(), chart.AxisLeft, chart.PlotWidth);
    // Outside the sampled range the last read-out stays in the status bar. The returns leave the
    // lambda only; the base class still gets the event.
    if (k < 0)
      return;
    int x = 0, y = 0;
    SamplePixel(Profile, k, x, y);
    StatusBar1->showMessage(QString::fromStdString(CursorReadout(slot_, x, y)));
  });
  QWidget::mouseMoveEvent(event);
}

void TForm26::contextMenuEvent(QContextMenuEvent *event) {
  PopupMenu1->popup(event->globalPos());
}

void TForm26::showEvent(QShowEvent *event) {
  RunGuarded([this] {
    // Centring and translation happen on the first show, so a window the user has moved keeps its
    // place when shown again.
    if (!ConsumeFirstShow(FormNumber))
      return;
    CentreOnScreen(this);
    if (LangActive) {
      setWindowTitle(DisplayText(GetLangText(284, windowTitle().toStdString())));
      PixelValues->setText(DisplayText(GetLangText(796, "Pixelwerte eintragen")));
      MakeImage->setText(DisplayText(GetLangText(540, "Bild von der Grafik machen")));
    }
  });
  // Stands outside the guarded block, whose early return would otherwise skip it on later shows.
  closing_ = false;
  QWidget::showEvent(event);
}

void TForm26::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  // Hidden with its main window (minimised): the chart stays.
  if (event->spontaneous())
    return;
  RunGuarded([this] {
    Profile.Release();
    // The line drawn into the picture goes with a redraw; an image closed meanwhile has
    // nothing left to redraw, and a slot taken over by another tool is not ours to reset.
    if (ToolSlot > 0 && ToolSlot == slot_) {
      // The line is inverted into the picture itself: only a new rendering from the data
      // takes it away, and it must run once the slot is no longer the tool's, or the
      // rendering would draw the tool's lines again.
      const int slot = ToolSlot;
      ToolSlot = -1;
      if (IsUsedSlot(slot) && SlotHasWindow[static_cast<std::size_t>(slot)])
        RedrawSlotImage(slot);
    }
    // Must follow the comparison with ToolSlot, which needs the old value. From here on
    // EnsureSamples finds no slot and takes no samples.
    slot_ = -1;
  });
  // Turns a plain hide into a close. The flag is set before close() and in closeEvent, so the hide
  // that belongs to closing does not start another one.
  if (!closing_) {
    closing_ = true;
    close();
  }
}

void TForm26::closeEvent(QCloseEvent *event) {
  closing_ = true;
  QWidget::closeEvent(event);
}

void TForm26::CopyValues(int plane) {
  EnsureSamples();
  // Planes count from 1. Asking for plane 2 of a single-plane image leaves the clipboard as it
  // was.
  if (!Profile.SamplesValid || plane > Profile.PlaneCount)
    return;
  if (QClipboard *clipboard = QGuiApplication::clipboard())
    clipboard->setText(QString::fromStdString(LineCopyText(Profile, plane)));
}

void TForm26::PreparePopupMenu2() {
  EnsureSamples();
  // Without valid samples the image's own plane count is used, and without an image 1.
  const int planes = Profile.SamplesValid
                         ? Profile.PlaneCount
                         : (IsUsedSlot(slot_) ? SlotImage[static_cast<std::size_t>(slot_)].PlaneCount : 1);
  const QList<QAction *> items = PopupMenu2->actions();
  for (int k = 0; k < items.size() && k < 3; ++k) {
    items[k]->setText(QStringLiteral("Copy vals to clipboard from: ") +
                      QString::fromStdString(LinePlaneLetter(Profile.SampledColorModel, k + 1)));
    // Item k copies plane k + 1: three planes enable all items, one plane just the first, which
    // stays enabled in any case.
    items[k]->setEnabled(k == 0 || planes > k);
  }
}

// Returns -1 also when the grabbed picture cannot be converted or stored, not just when no slot is
// free.
int TForm26::MakeImageOfChart() {
  const int slot = FindFreeSlot();
  if (slot < 1)
    return -1;
  // The button lies over the chart area and would appear in the picture. While it is hidden,
  // paintEvent also draws the position labels it otherwise leaves out beneath the button.
  const bool buttonShown = Button1->isVisible();
  Button1->hide();
  const QImage picture = grab(QRect(0, 0, width(), ChartHeight())).toImage();
  if (buttonShown)
    Button1->show();
  Raster raster;
  if (!RasterFromQImage(picture, raster) || !BitmapToSlot(raster, slot, false))
    return -1;
  // The slot holds the pixels now; display settings, header, name and flags follow before its
  // window is shown.
  const auto s = static_cast<std::size_t>(slot);
  ResetDisplaySettings(slot, 255);
  CreateBasicHeader(slot);
  SlotFileName[s] = GetLangText(1052, "Grafik_") + "0.png";
  SlotImage[s].Derived = false;
  SlotImage[s].EditFlag = false;
  MakeDerivedFileName(slot, slot);
  ShowImageWindow(slot);
  return slot;
}

void InstallLineProfileWindow() {
  RegisterToolForm(
      FormNumber, [] { return static_cast<QWidget *>(new TForm26(MainForm())); }, false);
  ShellCommandHooks().showLineProfile = [](int slot) {
    if (!EnsureToolForm(FormNumber))
      return;
    auto *form = ToolFormAs<TForm26>(FormNumber);
    if (!form)
      return;
    // The line is set before the window appears, so its first paint already has a slot to sample.
    form->ShowLine(slot);
    FadeInForm(form);
  };
  if (TShellCommands *commands = ShellCommands())
    commands->UpdateToolWindowItems();
}

} // namespace quenlith
