// TForm1: the generic filter dialog.
#include "ui/processing/GenericFilterDialog.h"

#include "core/NumberText.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/MainToolBar.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/PictureWidget.h"

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace quenlith {

namespace {

QString Q(const std::string &s) {
  return QString::fromStdString(s);
}

// Slider k (1 to 3) of the function that is current at the time of the call. The panels keep no
// copy, so they follow a change of function by themselves.
const FTrackbar &Bar(int k) {
  return FunktionDefTable[static_cast<size_t>(FilterRun().CurrentFunction())].Trackbars[static_cast<size_t>(k - 1)];
}
// Write access to the same entry. A position is stored in the global table, so it outlasts the
// dialog window.
FTrackbar &MutableBar(int k) {
  return FunktionDefTable[static_cast<size_t>(FilterRun().CurrentFunction())].Trackbars[static_cast<size_t>(k - 1)];
}

// The knob: a circle that the user drags.
class TKnob : public QWidget {
public:
  TKnob(TFilterSliderPanel &panel, QWidget *parent) : QWidget(parent), panel_(panel) {
    setFixedSize(TFilterSliderPanel::KnobSize, TFilterSliderPanel::KnobSize);
    setCursor(Qt::SizeHorCursor);
  }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(palette().color(QPalette::Dark));
    p.setBrush(palette().color(QPalette::Highlight));
    p.drawEllipse(QRectF(0.5, 0.5, width() - 1.0, height() - 1.0));
  }
  void mousePressEvent(QMouseEvent *e) override {
    // Global coordinates are needed because the knob moves under the mouse during the drag;
    // positions relative to the knob would shift along with it.
    if (e->button() == Qt::LeftButton)
      RunGuarded([&] { panel_.KnobPressed(qRound(e->globalPosition().x())); });
    e->accept();
  }
  // Without mouse tracking Qt sends moves only while a button is held. A drag with another button
  // also arrives here, and KnobMoved ignores it because no drag was started.
  void mouseMoveEvent(QMouseEvent *e) override {
    RunGuarded([&] { panel_.KnobMoved(qRound(e->globalPosition().x())); });
    e->accept();
  }
  void mouseReleaseEvent(QMouseEvent *e) override {
    panel_.KnobReleased();
    e->accept();
  }

private:
  TFilterSliderPanel &panel_;
};

// The track: a sunken line; a click moves the knob one pixel towards it.
class TTrack : public QWidget {
public:
  TTrack(TFilterSliderPanel &panel, QWidget *parent) : QWidget(parent), panel_(panel) {
    setFixedSize(TFilterSliderPanel::TrackWidth, TFilterSliderPanel::KnobSize);
  }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    const int y = height() / 2 - 2;
    p.fillRect(0, y, width(), 4, palette().color(QPalette::Mid));
    p.setPen(palette().color(QPalette::Dark));
    p.drawLine(0, y, width() - 1, y);
  }
  void mousePressEvent(QMouseEvent *e) override {
    // The event position is relative to the track, so the track's own x() is added to get panel
    // coordinates, the ones knob_->x() uses. A click 10 pixels into the track is passed on as 79.
    if (e->button() == Qt::LeftButton)
      RunGuarded([&] { panel_.TrackClicked(qRound(e->position().x()) + x()); });
    e->accept();
  }

private:
  TFilterSliderPanel &panel_;
};

// "0.5" for minima between 0 and 1, else the integer.
QString MinimumText(float v) {
  // 0.5 gives "0.5", while 0, 3 and -2 take the integer path. Rounding the fraction to an integer
  // would show a wrong lower limit.
  if (v >= 1.0f || v <= 0.0f)
    return QString::number(SafeRoundToInt(v, -1000000, 1000000));
  return Q(FormatFixed(v, 1));
}

// One menu item of the dialog: the function number, the object name, the caption in UTF-8 and the
// shortcut, which is an empty string for none.
struct MenuEntry {
  int Function;
  const char *Name;
  const char *Caption;
  const char *Shortcut;
};
// Looked up by Function, not by index, since the numbers have gaps: 9, 11, 16 and 17 have no row,
// and CreateGenericFilterAction returns nullptr for them.
constexpr MenuEntry MenuEntries[] = {
    {1, "Unsmear1", "&Unsmear", ""},
    {2, "Hintergrundebnenvertikal1", "Hintergrund Gradient ebnen &manuell", ""},
    {3, "Gaussschrfen1", "&Gauss schärfen", ""},
    {4, "MedianFilter1", "&Rauschfilter", ""},
    {5, "Blur1", "&Gauss glätten", ""},
    {6, "UnscharfeMaskierung1", "Unscharfe &Maskierung", ""},
    {7, "Farbsttingungeinstellen1", "Farbsättigung einstellen", ""},
    {8, "Sternradiusverkleinern1", "Sternradius &verkleinern", ""},
    {10, "IterativesPSFschrfen1", "&Iteratives Gauss-schärfen", ""},
    {12, "Farbrauschenfiltern1", "F&arbrauschen filtern", ""},
    {13, "Deinterlace1", "&Halbbilder ausrichten manuell", ""},
    {14, "MedianFilter2", "&Medianfilter", ""},
    {15, "Zeilengleichhell1", "&Zeilen gleichhell", "Ctrl+Z"},
    {18, "FarbhfeumSterneverringern1", "Farbhöfe um Sterne &verringern", ""},
    {19, "CIELABHelligkeitKontrast1", "CIELAB Helligkeit+Kontrast", ""},
    {20, "NTdenoise1", "NLM Rauschfilter", ""},
    {21, "Strichspuraufnahmenormieren1", "&Strichspuraufnahme zurückrechnen", ""},
};

} // namespace

// ---- Slider panel ----

TFilterSliderPanel::TFilterSliderPanel(TForm1 &form, int slider, QWidget *parent)
    : QWidget(parent), form_(form), slider_(slider) {
  // Sliders 1, 2 and 3 get the object names Panel1, Panel2 and Panel7.
  setObjectName(QStringLiteral("Panel%1").arg(slider == 1 ? 1 : slider == 2 ? 2 : 7));
  setFixedHeight(PanelHeight);
  caption_ = new QLabel(this);
  caption_->setGeometry(8, 2, 200, 16);
  // Created before value_, so that it lies beneath it. Placed one pixel further right with the
  // same text, it gives the value a shadow.
  valueShadow_ = new QLabel(this);
  value_ = new QLabel(this);
  valueShadow_->setGeometry(TrackLeft + 101, 2, 70, 16);
  value_->setGeometry(TrackLeft + 100, 2, 70, 16);
  QPalette active = value_->palette();
  active.setColor(QPalette::WindowText, palette().color(QPalette::Highlight));
  value_->setPalette(active);
  value_->setObjectName(QStringLiteral("ValueLabel"));
  minimum_ = new QLabel(QStringLiteral("0"), this);
  minimum_->setGeometry(8, 22, TrackLeft - 14, 16);
  minimum_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  maximum_ = new QLabel(this);
  maximum_->setGeometry(TrackLeft + TrackWidth + 8, 22, 60, 16);
  // The track is created before the knob, which therefore lies on top and receives the clicks
  // where the two overlap.
  track_ = new TTrack(*this, this);
  track_->move(TrackLeft, 23);
  knob_ = new TKnob(*this, this);
  knob_->move(TrackLeft - KnobThird, 23);
}

void TFilterSliderPanel::PlaceKnob() {
  // Turns the position 0 to 1 into a left edge of 65 to 225 pixels. Position 0.5 gives 80 + 69 - 4
  // = 145. The table is only read here, so placing the knob starts no computation.
  const int left =
      SafeRoundToInt(static_cast<double>(Travel) * Bar(slider_).Position, 0, Travel) + TrackLeft - KnobThird;
  knob_->move(left, knob_->y());
}

void TFilterSliderPanel::UpdateValue() {
  const QString text = Q(GetTrackbarValueText(FilterRun().CurrentFunction(), slider_));
  value_->setText(text);
  valueShadow_->setText(text);
}

// The table is written first, because SliderChanged refreshes the label and calls the run frame,
// and both work from the stored position.
void TFilterSliderPanel::SetPosition(float position) {
  MutableBar(slider_).Position = std::clamp(position, 0.0f, 1.0f);
  form_.SliderChanged(slider_);
}

void TFilterSliderPanel::KnobPressed(int globalX) {
  // Remembers the mouse and knob positions at the start; each later move is measured from these
  // two and not from the previous move.
  dragging_ = true;
  dragStartX_ = globalX;
  dragStartLeft_ = knob_->x();
}

void TFilterSliderPanel::KnobMoved(int globalX) {
  if (!dragging_)
    return;
  // The offset along the track, limited to 0 to 160. A knob that started at 65 and was dragged 40
  // pixels right gives 65 + 40 - 69 + 4 = 40, so the position becomes 0.25. Since the sum starts
  // from the unclamped mouse position, the knob stays at the end until the mouse has come back.
  const int b = std::clamp(dragStartLeft_ + (globalX - dragStartX_) - TrackLeft + KnobThird, 0, Travel);
  knob_->move(TrackLeft + b - KnobThird, knob_->y());
  SetPosition(static_cast<float>(b) / Travel);
}

void TFilterSliderPanel::KnobReleased() {
  dragging_ = false;
}

// A click left of the knob's left edge steps left, any other click steps right. One step changes
// the position by 1/160, that is 0.00625.
void TFilterSliderPanel::TrackClicked(int x) {
  // One pixel towards the click, never past either end of the track.
  const int b = std::clamp(knob_->x() + (x < knob_->x() ? -1 : 1) + KnobThird - TrackLeft, 0, Travel);
  knob_->move(TrackLeft + b - KnobThird, knob_->y());
  SetPosition(static_cast<float>(b) / Travel);
}

// ---- The dialog ----

TForm1::TForm1(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("Form1"));
  // An open filter dialog must not keep the program running once the last ordinary window is
  // closed.
  setAttribute(Qt::WA_QuitOnClose, false);
  setFixedWidth(TFilterSliderPanel::TrackLeft + TFilterSliderPanel::TrackWidth + 70);
  for (int k = 1; k <= 3; ++k)
    sliders_[static_cast<size_t>(k - 1)] = new TFilterSliderPanel(*this, k, this);

  panel6_ = new QWidget(this);
  panel6_->setObjectName(QStringLiteral("Panel6"));
  for (int k = 0; k < 2; ++k) {
    checks_[static_cast<size_t>(k)] = new QCheckBox(panel6_);
    checks_[static_cast<size_t>(k)]->setObjectName(QStringLiteral("CheckBox%1").arg(k + 1));
    checks_[static_cast<size_t>(k)]->setGeometry(12, 4 + 22 * k, 200, 20);
    // The signal is clicked and not toggled: LayoutPanels sets the boxes with setChecked, which
    // emits no clicked, so a new layout does not look like user input to the run frame.
    connect(checks_[static_cast<size_t>(k)], &QCheckBox::clicked, this, [k](bool on) {
      RunGuarded([&] {
        FilterRun().Checks[static_cast<size_t>(k)] = on;
        FilterRun().CheckClicked();
      });
    });
  }
  radio1_ = new QGroupBox(panel6_);
  radio1_->setObjectName(QStringLiteral("RadioGroup1"));
  radio1_->setGeometry(12, 52, width() - 24, 48);
  for (int i = 0; i < 2; ++i) {
    radio1Items_[static_cast<size_t>(i)] = new QRadioButton(radio1_);
    radio1Items_[static_cast<size_t>(i)]->setGeometry(10 + 110 * i, 20, 100, 20);
    // The chosen index is stored before CheckClicked runs, so the run frame already finds the new
    // choice.
    connect(radio1Items_[static_cast<size_t>(i)], &QRadioButton::clicked, this, [i] {
      RunGuarded([&] {
        FilterRun().Radio1Index = i;
        FilterRun().CheckClicked();
      });
    });
  }
  panel4_ = new QWidget(this);
  panel4_->setObjectName(QStringLiteral("Panel4"));
  radio2_ = new QGroupBox(panel4_);
  radio2_->setObjectName(QStringLiteral("RadioGroup2"));
  radio2_->setGeometry(12, 2, width() - 24, 68);
  for (int i = 0; i < 6; ++i) {
    radio2Items_[static_cast<size_t>(i)] = new QRadioButton(radio2_);
    // Three columns and two rows: item 4 lands in column 1 of row 1, at x = 105 and y = 42.
    radio2Items_[static_cast<size_t>(i)]->setGeometry(10 + 95 * (i % 3), 20 + 22 * (i / 3), 92, 20);
    connect(radio2Items_[static_cast<size_t>(i)], &QRadioButton::clicked, this, [i] {
      RunGuarded([&] {
        FilterRun().Radio2Index = i;
        FilterRun().RadioClicked();
      });
    });
  }
  panel4_->setFixedHeight(72);
  panel8_ = new QWidget(this);
  panel8_->setObjectName(QStringLiteral("Panel8"));
  radio3_ = new QGroupBox(panel8_);
  radio3_->setObjectName(QStringLiteral("RadioGroup3"));
  radio3_->setGeometry(12, 2, width() - 24, 44);
  for (int i = 0; i < 2; ++i) {
    radio3Items_[static_cast<size_t>(i)] = new QRadioButton(radio3_);
    radio3Items_[static_cast<size_t>(i)]->setGeometry(10 + 110 * i, 16, 100, 20);
    connect(radio3Items_[static_cast<size_t>(i)], &QRadioButton::clicked, this, [i] {
      RunGuarded([&] {
        FilterRun().Radio3Index = i;
        FilterRun().RadioClicked();
      });
    });
  }
  panel8_->setFixedHeight(48);

  panel3_ = new QWidget(this);
  panel3_->setObjectName(QStringLiteral("Panel3"));
  panel3_->setFixedHeight(40);
  ok_ = new QPushButton(QStringLiteral("&Ok"), panel3_);
  ok_->setObjectName(QStringLiteral("Button1"));
  cancel_ = new QPushButton(QStringLiteral("&Abbruch"), panel3_);
  cancel_->setObjectName(QStringLiteral("Button2"));
  compute_ = new QPushButton(QStringLiteral("&Berechnen"), panel3_);
  compute_->setObjectName(QStringLiteral("Button3"));
  // Three equal buttons with 8-pixel gaps. The dialog is 69 + 164 + 70 = 303 pixels wide, so each
  // button gets (303 - 32) / 3 = 90.
  const int bw = (width() - 32) / 3;
  ok_->setGeometry(8, 8, bw, 26);
  cancel_->setGeometry(16 + bw, 8, bw, 26);
  compute_->setGeometry(24 + 2 * bw, 8, bw, 26);
  for (QPushButton *b : {ok_, cancel_, compute_})
    b->setAutoDefault(false);
  connect(ok_, &QPushButton::clicked, this, [] { RunGuarded([] { FilterRun().OkClick(); }); });
  connect(cancel_, &QPushButton::clicked, this, [] { RunGuarded([] { FilterRun().CancelClick(); }); });
  connect(compute_, &QPushButton::clicked, this, [] { RunGuarded([] { FilterRun().ComputeClick(); }); });

  timer_ = new QTimer(this);
  timer_->setObjectName(QStringLiteral("Timer1"));
  // The timer repeats every 200 ms until stopTimer or hideEvent stops it; it is not a single shot.
  timer_->setInterval(200);
  connect(timer_, &QTimer::timeout, this, [] { RunGuarded([] { FilterRun().TimerTick(); }); });

  // The run frame knows the window only through these callbacks. Several of them capture this,
  // which is why the destructor replaces the whole view with an empty one.
  TFilterRunView &view = FilterRun().View;
  view.onChange = [this] { SyncButtons(); };
  view.layoutPanels = [this] { LayoutPanels(); };
  view.showDialog = [this] {
    show();
    raise();
  };
  // Hiding a visible window leads to FormHide through hideEvent. A window that is already hidden
  // gets no such event, so FormHide is called directly.
  view.hideDialog = [this] {
    if (isVisible())
      hide();
    else
      FilterRun().FormHide();
  };
  // Each restart puts the next tick a full interval away, so a series of quick calls delays the
  // tick until they pause.
  view.restartTimer = [this] {
    timer_->stop();
    timer_->start();
  };
  view.stopTimer = [this] { timer_->stop(); };
  view.copyMarkers = [](int src, int dst) { CopyMarkers(src, dst); };
  view.setBusyLock = [](bool on) { SetBusyLock(on); };
  view.updateMenuItems = [] {
    // The hook is a function object that may be unset, and calling an empty one would throw.
    if (MainFormHooks().enableMenuItems)
      MainFormHooks().enableMenuItems();
  };
  view.setToolMode = [](int mode) {
    if (MainToolBarHooks().setToolMode)
      MainToolBarHooks().setToolMode(mode);
  };
  view.mainWindowInactive = [] { return MainWindowInactive; };
  view.hiddenByMinimise = [] { return FilterDialogHiddenByMinimise; };
  // A selection change in an image window reaches the run frame, once per program.
  static bool selectionHooked = false;
  // The new handler wraps the one before it. If a second dialog hooked itself in again, one
  // selection change would reach the run frame twice. The handler captures no window, so it can
  // stay installed when the dialog is gone.
  if (!selectionHooked) {
    selectionHooked = true;
    auto previous = ImageWindowHooks().markersChanged;
    ImageWindowHooks().markersChanged = [previous] {
      if (previous)
        previous();
      FilterRun().SelectionChanged();
    };
  }
  // Comes last because it touches the widgets created above, and gives the window its first
  // height.
  LayoutPanels();
}

TForm1::~TForm1() {
  // The run frame outlives the window: it must not call into it any more.
  FilterRun().View = TFilterRunView{};
}

// The group counts from 1 and the index from 0. Groups 1 and 3 have two items, group 2 has six;
// other values give nullptr.
QRadioButton *TForm1::RadioItem(int group, int index) const {
  if (group == 1 && index >= 0 && index < 2)
    return radio1Items_[static_cast<size_t>(index)];
  if (group == 2 && index >= 0 && index < 6)
    return radio2Items_[static_cast<size_t>(index)];
  if (group == 3 && index >= 0 && index < 2)
    return radio3Items_[static_cast<size_t>(index)];
  return nullptr;
}

// The label is refreshed before the run frame is told, so the new value is in place when its work
// begins.
void TForm1::SliderChanged(int slider) {
  SliderPanel(slider)->UpdateValue();
  FilterRun().SliderMoved(slider);
}

// Brings the whole window in line with the run frame and the table row of the current function. It
// can run at any time after construction, and the run frame calls it through view.layoutPanels.
void TForm1::LayoutPanels() {
  const TFilterRun &run = FilterRun();
  const int fn = run.CurrentFunction();
  const TFunktionDef &def = FunktionDefTable[static_cast<size_t>(fn)];
  setWindowTitle(Q(run.Caption));
  int y = 0;
  // A hidden panel takes no height, so the next one moves up. One slider, a check panel of 28 and
  // the button row give 46 + 28 + 40 = 114 pixels.
  const auto stack = [&y, this](QWidget *panel, bool shown, int height) {
    panel->setVisible(shown);
    if (!shown)
      return;
    panel->setGeometry(0, y, width(), height);
    y += height;
  };
  for (int k = 1; k <= 3; ++k) {
    TFilterSliderPanel *p = SliderPanel(k);
    const FTrackbar &t = def.Trackbars[static_cast<size_t>(k - 1)];
    // Slider 1 is shown for every function; an empty caption in the table hides slider 2 or 3.
    const bool shown = k == 1 || !t.Caption.empty();
    stack(p, shown, TFilterSliderPanel::PanelHeight);
    if (!shown)
      continue;
    p->Caption()->setText(Q(t.Caption));
    // The third slider's minimum keeps its "0": every third slider starts there.
    if (k == 1)
      p->MinimumLabel()->setText(MinimumText(t.Minimum));
    else if (k == 2)
      p->MinimumLabel()->setText(QString::number(SafeRoundToInt(t.Minimum, -1000000, 1000000)));
    p->MaximumLabel()->setText(QString::number(SafeRoundToInt(t.Maximum, -1000000, 1000000)));
    p->UpdateValue();
    p->PlaceKnob();
  }
  const bool checks = run.CheckPanelShown();
  // These two sit inside panel6_, so they appear only if the panel itself is shown by stack
  // further down.
  radio1_->setVisible(run.Radio1Shown());
  checks_[1]->setVisible(run.Check2Shown());
  for (int k = 0; k < 2; ++k) {
    checks_[static_cast<size_t>(k)]->setText(Q(def.CheckBoxes[static_cast<size_t>(k)].Caption));
    checks_[static_cast<size_t>(k)]->setChecked(run.Checks[static_cast<size_t>(k)]);
  }
  radio1_->setTitle(Q(run.Radio1Caption));
  for (int i = 0; i < 2; ++i) {
    radio1Items_[static_cast<size_t>(i)]->setText(Q(run.Radio1Items[static_cast<size_t>(i)]));
    radio3Items_[static_cast<size_t>(i)]->setText(Q(run.Radio3Items[static_cast<size_t>(i)]));
  }
  radio2_->setTitle(Q(run.Radio2Caption));
  for (int i = 0; i < 6; ++i)
    radio2Items_[static_cast<size_t>(i)]->setText(Q(run.Radio2Items[static_cast<size_t>(i)]));
  // Checking one item unchecks its neighbours in the same group box. setChecked emits no clicked,
  // so the run frame is not called back. The clamp keeps the array access in range: an index of -1
  // selects the first item.
  radio1Items_[static_cast<size_t>(std::clamp(run.Radio1Index, 0, 1))]->setChecked(true);
  radio2Items_[static_cast<size_t>(std::clamp(run.Radio2Index, 0, 5))]->setChecked(true);
  radio3Items_[static_cast<size_t>(std::clamp(run.Radio3Index, 0, 1))]->setChecked(true);
  // The height must cover the lowest visible control: the first box ends at 24, the second at 46
  // and the radio group at 52 + 48 = 100.
  int checkHeight = run.Check2Shown() ? 52 : 28;
  if (run.Radio1Shown())
    checkHeight = 104;
  stack(panel6_, checks, checkHeight);
  stack(panel4_, run.ColourPanelShown(), 72);
  stack(panel8_, run.LinePanelShown(), 48);
  stack(panel3_, true, 40);
  // After the last stack call y is the sum of the heights of all shown panels.
  setFixedHeight(y);
  ok_->setText(Q(run.OkText));
  cancel_->setText(Q(run.CancelText));
}

// Copies the button state of the run frame to the widgets. It runs as view.onChange, so a change
// to Buttons shows only after the run frame calls that.
void TForm1::SyncButtons() {
  const TFilterButtons &b = FilterRun().Buttons;
  ok_->setEnabled(b.OkEnabled);
  cancel_->setEnabled(b.CancelEnabled);
  compute_->setVisible(b.ComputeVisible);
  compute_->setEnabled(b.ComputeEnabled);
  compute_->setText(Q(b.ComputeText));
}

void TForm1::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  RunGuarded([this] {
    // While the flag is set, showing the window does not count as a new opening: it keeps its
    // place and FormShow is not called.
    if (FilterDialogHiddenByMinimise)
      return;
    // Translation and centring happen on the first show only, so the window later keeps the place
    // the user gave it.
    if (ConsumeFirstShow(1)) {
      FilterRun().TranslateDialogTexts();
      if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    }
    FilterRun().FormShow();
  });
}

void TForm1::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  // Stopped before FormHide, so that a tick left over from the last slider move does not fire for
  // a closed dialog.
  timer_->stop();
  RunGuarded([] { FilterRun().FormHide(); });
}

// Escape goes to the run frame, which decides what it means at that moment; the window does not
// close itself here.
void TForm1::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape) {
    FilterRun().EscapePressed();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// The wheel zooms the image at the cursor even when the dialog has the mouse. A purely horizontal
// turn has y = 0 and changes nothing, but is accepted as well.
void TForm1::wheelEvent(QWheelEvent *event) {
  RunGuarded([event] {
    if (event->angleDelta().y() < 0)
      ZoomOutAtCursor();
    else if (event->angleDelta().y() > 0)
      ZoomInAtCursor();
  });
  event->accept();
}

// The form has no parent, so its deletion is tied to the destroyed signal of the main window. With
// the form as context, Qt drops the connection if the form goes first, and it is not deleted
// twice. Without a main window the caller has to delete it.
QWidget *CreateGenericFilterDialog(QWidget *mainWindow) {
  auto *form = new TForm1(nullptr);
  if (mainWindow)
    QObject::connect(mainWindow, &QObject::destroyed, form, [form] { delete form; });
  return form;
}

QAction *CreateGenericFilterAction(QObject *parent, int function) {
  for (const MenuEntry &e : MenuEntries) {
    // A function without a body runs through the whole table and ends at nullptr, so callers must
    // test the result.
    if (e.Function != function || !HasFilterBody(function))
      continue;
    auto *action = new QAction(QString::fromUtf8(e.Caption), parent);
    action->setObjectName(QString::fromLatin1(e.Name));
    action->setProperty("Tag", function);
    // Only function 15 has a shortcut in the table.
    if (e.Shortcut[0])
      action->setShortcut(QKeySequence(QString::fromLatin1(e.Shortcut)));
    // The action is sender and context at once, so the captured pointer cannot outlive the
    // connection. The caption is read at the click, so that a translated text reaches the run
    // frame.
    QObject::connect(action, &QAction::triggered, action, [action, function] {
      RunGuarded([action, function] {
        const std::string caption = action->text().toStdString();
        const bool started =
            function == 19 ? FilterRun().StartCielab(caption) : FilterRun().StartFilterFunction(function, caption);
        // A function that did not start leaves the list of last functions as it was.
        if (started)
          AddLastFunction(action);
      });
    });
    return action;
  }
  return nullptr;
}

} // namespace quenlith
