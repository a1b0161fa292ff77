// TForm22 " Deconvolution".
#include "ui/frequency/DeconvolutionDialog.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "display/InfoPanel.h"
#include "frequency/Deconvolution.h"
#include "measure/DarkFlat.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/ImageChoiceDialog.h"
#include "ui/common/MainMenus.h"
#include "ui/common/MainToolBar.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/LivePreviewDialogs.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/PictureWidget.h"

#include <QAction>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <memory>

namespace quenlith {

namespace {

// Title text that showEvent uses on the first showing when a language is active. It starts as the
// German menu text and is replaced by the text of the action that opens the window, so a
// translated menu gives a matching title.
QString g_menuCaption = QStringLiteral("&Entfalten (Deconvolution)");

QString Text(int id, const char *german) {
  return QString::fromStdString(GetLangText(static_cast<std::uint32_t>(id), german));
}

// QString and std::string are converted as UTF-8 in both directions here and in Q, so umlauts
// survive the trip through the core functions.
std::string S(const QString &text) {
  return text.toStdString();
}

QString Q(const std::string &text) {
  return QString::fromStdString(text);
}

// Reads the option at the time of the call, so a changed setting counts from the next inserted
// image on.
bool AutoScalePsfImages() {
  return OptionFlags[static_cast<std::size_t>(OptionIndexForTag(22))] != 0;
}

QToolButton *NewSpeedButton(QWidget *parent, const char *name, const QString &text, bool checkable) {
  auto *b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setText(text);
  b->setCheckable(checkable);
  b->setAutoRaise(false);
  return b;
}

QSlider *NewSlider(QWidget *parent, const QString &name, int lo, int hi, int value) {
  auto *s = new QSlider(Qt::Horizontal, parent);
  s->setObjectName(name);
  s->setRange(lo, hi);
  // The range has to be set before the value: a new QSlider runs from 0 to 99 and would clamp a
  // larger start value to 99.
  s->setValue(value);
  return s;
}

// The shared answer to a failed slot search; callers show it when FindFreeSlot returns less than 1
// or a computation reports NoSlot.
void ShowTooManyImages() {
  MessageDialog(GetLangText(8969, "Es sind zu viele Bilder geöffnet"));
}

} // namespace

// ---- Canvas ----

TPsfCanvas::TPsfCanvas(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Image3"));
  // The fixed size (64 * 3 = 192 pixels a side) keeps the enlargement constant, which the mouse
  // handlers rely on when they divide by Scale.
  setFixedSize(sizeHint());
  // Without tracking, moves would arrive only with a button held, and the info panel could not
  // follow the bare mouse.
  setMouseTracking(true);
  setCursor(Qt::CrossCursor);
}

// The QImage wraps Picture's own memory without copying it, so whatever RenderPsf wrote last is
// what gets drawn. The explicit row length tells Qt that the rows follow each other without
// padding.
void TPsfCanvas::paintEvent(QPaintEvent *) {
  // The program's grey palette: level i is grey i.
  const QImage image(Picture.data(), PsfGridSize, PsfGridSize, PsfGridSize, QImage::Format_Grayscale8);
  QPainter painter(this);
  painter.drawImage(rect(), image);
}

void TPsfCanvas::mousePressEvent(QMouseEvent *event) {
  const QPoint p = event->position().toPoint() / Scale;
  // A press reports the button that caused it. Move events have no such button, so mouseMoveEvent
  // looks at the set of buttons held down instead.
  emit PositionMoved(p.x(), p.y(), event->button() == Qt::LeftButton);
}

void TPsfCanvas::mouseMoveEvent(QMouseEvent *event) {
  const QPoint p = event->position().toPoint() / Scale;
  emit PositionMoved(p.x(), p.y(), (event->buttons() & Qt::LeftButton) != 0);
}

// ---- Window ----

TPsfControls TForm22::MakePsfControls(int first, const QString &title) {
  // The number in first becomes the object names: 10 gives TrackBar10 for the shape, then
  // TrackBar11 with Edit11 for the radius, 12 for the ratio and 13 for the rotation; 20 gives the
  // same row from TrackBar20 on. No signals are connected here; the constructor does that once
  // both sets exist.
  TPsfControls c;
  auto *box = new QGroupBox(title, this);
  auto *grid = new QGridLayout(box);
  c.Box = box;
  c.Shape = NewSlider(box, QStringLiteral("TrackBar%1").arg(first), 0, PsfShapeMax, PsfShapeDefault);
  c.Shape->setTickInterval(PsfShapeStep);
  c.Shape->setTickPosition(QSlider::TicksBelow);
  grid->addWidget(c.Shape, 0, 0, 1, 5);
  const char *shapes[] = {"Kegel", "Gauss", "Scheibe", "Kreis", "Strich"};
  for (int i = 0; i < 5; ++i) {
    auto *l = new QLabel(QString::fromUtf8(shapes[i]), box);
    l->setAlignment(i == 0 ? Qt::AlignLeft : i == 4 ? Qt::AlignRight : Qt::AlignHCenter);
    grid->addWidget(l, 1, i);
  }
  // The slider and edit parameters are references to the pointers in c, so a call both builds the
  // row and fills in the fields of the struct.
  auto row = [&](int r, const QString &label, QSlider *&slider, QLineEdit *&edit, int tb, int lo, int hi, int value,
                 const char *text) {
    grid->addWidget(new QLabel(label, box), r, 0);
    slider = NewSlider(box, QStringLiteral("TrackBar%1").arg(tb), lo, hi, value);
    grid->addWidget(slider, r, 1, 1, 3);
    edit = new QLineEdit(QString::fromUtf8(text), box);
    edit->setObjectName(QStringLiteral("Edit%1").arg(tb));
    edit->setMaximumWidth(56);
    grid->addWidget(edit, r, 4);
  };
  row(2, QStringLiteral("Radius"), c.Radius, c.RadiusEdit, first + 1, RadiusPositionMin, RadiusPositionMax,
      RadiusPositionDefault, "1.5");
  // The radius is that of the shape formulas (for the Gauss the 1/e radius): its unit and
  // the FWHM it gives stand beside it, so that a measured width can be typed in correctly.
  c.RadiusUnit = new QLabel(QStringLiteral("Pixel"), box);
  c.RadiusUnit->setObjectName(QStringLiteral("RadiusUnit%1").arg(first + 1));
  grid->addWidget(c.RadiusUnit, 2, 5);
  c.Fwhm = new QLabel(box);
  c.Fwhm->setObjectName(QStringLiteral("Fwhm%1").arg(first + 1));
  // Reserves room for a three-digit width, so that the layout does not shift while the FWHM text
  // changes.
  c.Fwhm->setMinimumWidth(c.Fwhm->fontMetrics().horizontalAdvance(QStringLiteral("FWHM 000.00 Pixel")));
  grid->addWidget(c.Fwhm, 5, 1, 1, 5);
  const QString radiusHint =
      QString::fromUtf8("Radius in Pixel. Gauss: der Abstand, in dem die PSF auf 1/e fällt (Sigma × √2); "
                        "FWHM = 1,665 × Radius. Kegel und Scheibe: FWHM = 2 × Radius.");
  for (QWidget *w : std::initializer_list<QWidget *>{c.RadiusEdit, c.Radius, c.RadiusUnit, c.Fwhm})
    w->setToolTip(radiusHint);
  row(3, QStringLiteral("X/Y"), c.Ratio, c.RatioEdit, first + 2, RatioPositionMin, RatioPositionMax,
      RatioPositionDefault, "1.00");
  row(4, QStringLiteral("Winkel"), c.Rotation, c.RotationEdit, first + 3, RotationPositionMin, RotationPositionMax, 0,
      "0");
  return c;
}

// Creates all widgets first and connects them afterwards, so setting the start values triggers no
// handler. From then on a change of a PSF control runs BuildPsf for its shape, then CombinePsfs
// for the mix, the canvas and the info panel values. Button3Click turns the working PSF into a
// result and a difference image, and the timer blends from those.
TForm22::TForm22(QWidget *parent) : QDialog(parent, Qt::Tool) {
  setWindowTitle(QStringLiteral(" Deconvolution"));
  auto *layout = new QVBoxLayout(this);
  auto *top = new QHBoxLayout;
  layout->addLayout(top);

  // Left: PSF 1 and the source of the PSF.
  auto *left = new QVBoxLayout;
  Psf1 = MakePsfControls(10, QStringLiteral("PSF 1"));
  left->addWidget(Psf1.Box);
  auto *sourceRow = new QHBoxLayout;
  SpeedButton7 = NewSpeedButton(this, "SpeedButton7", QStringLiteral("Auswahl"), true);
  SpeedButton6 = NewSpeedButton(this, "SpeedButton6", QStringLiteral("PSF-Bild"), true);
  // A QButtonGroup is exclusive by default, so exactly one of the two PSF sources is checked.
  // Button3Click and BuildPsf need to ask just one of them.
  auto *sourceGroup = new QButtonGroup(this);
  sourceGroup->addButton(SpeedButton7);
  sourceGroup->addButton(SpeedButton6);
  SpeedButton7->setChecked(true);
  sourceRow->addWidget(SpeedButton7);
  sourceRow->addWidget(SpeedButton6);
  left->addLayout(sourceRow);
  ComboBox2 = new QComboBox(this);
  ComboBox2->setObjectName(QStringLiteral("ComboBox2"));
  ComboBox2->setEnabled(false);
  ComboBox2->setMinimumWidth(180);
  // The filter lets eventFilter refill the list on a mouse press, before the box handles that
  // press itself.
  ComboBox2->installEventFilter(this);
  left->addWidget(ComboBox2);
  auto *imageRow = new QHBoxLayout;
  Button4 = new QPushButton(QString::fromUtf8("Bild einfügen"), this);
  Button4->setObjectName(QStringLiteral("Button4"));
  Button4->setEnabled(false);
  SpeedButton5 = NewSpeedButton(this, "SpeedButton5", QStringLiteral("Ein Bild aus der PSF machen"), false);
  imageRow->addWidget(Button4);
  imageRow->addWidget(SpeedButton5);
  left->addLayout(imageRow);
  left->addStretch(1);
  top->addLayout(left);

  // Middle: the canvas with its zoom, scroll bars and tools.
  auto *middle = new QGridLayout;
  Image3 = new TPsfCanvas(this);
  ScrollBar1 = new QScrollBar(Qt::Vertical, this);
  ScrollBar1->setObjectName(QStringLiteral("ScrollBar1"));
  ScrollBar2 = new QScrollBar(Qt::Horizontal, this);
  ScrollBar2->setObjectName(QStringLiteral("ScrollBar2"));
  for (QScrollBar *b : {ScrollBar1, ScrollBar2}) {
    // Both bars run from 0 to 100 with 50 as the middle, so the first zoom step shows the centre
    // of the PSF. They stay hidden at zoom 1.
    b->setRange(0, 100);
    b->setValue(50);
    b->setVisible(false);
  }
  middle->addWidget(Image3, 0, 0);
  middle->addWidget(ScrollBar1, 0, 1);
  middle->addWidget(ScrollBar2, 1, 0);
  auto *tools = new QHBoxLayout;
  SpeedButton3 = NewSpeedButton(this, "SpeedButton3", QStringLiteral(" x1"), false);
  SpeedButton4 = NewSpeedButton(this, "SpeedButton4", QStringLiteral("Zeichnen"), true);
  SpeedButton1 = NewSpeedButton(this, "SpeedButton1", QString::fromUtf8("Glätten"), true);
  SpeedButton2 = NewSpeedButton(this, "SpeedButton2", QStringLiteral("-"), true);
  SpeedButton2->setToolTip(Text(4121, "Wert verringern, negative Werte werden zu 0. (Rechtsklick)"));
  SpeedButton2->setContextMenuPolicy(Qt::CustomContextMenu);
  // Exclusive group for the canvas tools; CanvasPosition tests two of them and takes drawing as
  // the remaining case.
  auto *toolGroup = new QButtonGroup(this);
  for (QToolButton *b : {SpeedButton4, SpeedButton1, SpeedButton2})
    toolGroup->addButton(b);
  SpeedButton4->setChecked(true);
  for (QToolButton *b : {SpeedButton3, SpeedButton4, SpeedButton1, SpeedButton2})
    tools->addWidget(b);
  middle->addLayout(tools, 2, 0, 1, 2);
  auto *mix = new QHBoxLayout;
  mix->addWidget(new QLabel(QString::fromUtf8("Stärke"), this));
  TrackBar7 = NewSlider(this, QStringLiteral("TrackBar7"), 0, PsfMixMax, 0);
  mix->addWidget(TrackBar7, 1);
  SpeedButton8 = NewSpeedButton(this, "SpeedButton8", QStringLiteral("+"), true);
  SpeedButton9 = NewSpeedButton(this, "SpeedButton9", QStringLiteral("-"), true);
  SpeedButton10 = NewSpeedButton(this, "SpeedButton10", QStringLiteral("x"), true);
  auto *mixGroup = new QButtonGroup(this);
  for (QToolButton *b : {SpeedButton8, SpeedButton9, SpeedButton10}) {
    mixGroup->addButton(b);
    mix->addWidget(b);
  }
  SpeedButton8->setChecked(true);
  middle->addLayout(mix, 3, 0, 1, 2);
  top->addLayout(middle);

  // Right: PSF 2, enabled while it is mixed in.
  Psf2 = MakePsfControls(20, QStringLiteral("PSF 2"));
  Psf2.Box->setEnabled(false);
  auto *right = new QVBoxLayout;
  right->addWidget(Psf2.Box);
  right->addStretch(1);
  top->addLayout(right);

  // Bottom: noise, computation, blend, Ok and Abbrechen.
  auto *noise = new QHBoxLayout;
  Label5 = new QLabel(QStringLiteral("Bildrauschen:"), this);
  TrackBar5 = NewSlider(this, QStringLiteral("TrackBar5"), NoisePositionMin, NoisePositionMax, NoisePositionDefault);
  Label6 = new QLabel(Q(NoiseLabelText(NoisePositionDefault)), this);
  Label6->setMinimumWidth(40);
  Button3 = new QPushButton(QStringLiteral("&Berechnen"), this);
  noise->addWidget(Label5);
  noise->addWidget(TrackBar5, 1);
  noise->addWidget(Label6);
  noise->addWidget(Button3);
  layout->addLayout(noise);
  auto *blend = new QHBoxLayout;
  Label8 = new QLabel(QStringLiteral("Funktion:"), this);
  Label9 = new QLabel(QStringLiteral("linear"), this);
  TrackBar8 = NewSlider(this, QStringLiteral("TrackBar8"), 0, BlendStrengthMax, 0);
  Label10 = new QLabel(QStringLiteral("quadr."), this);
  Button2 = new QPushButton(QStringLiteral("Ok"), this);
  Button1 = new QPushButton(QStringLiteral("Abbrechen"), this);
  for (QWidget *w : std::initializer_list<QWidget *>{Label8, Label9, TrackBar8, Label10, Button2, Button1})
    blend->addWidget(w, w == TrackBar8 ? 1 : 0);
  layout->addLayout(blend);
  // Push buttons in a QDialog are auto-default, so Enter in a number field would click one of
  // them, possibly ending the dialog or starting a computation.
  for (QPushButton *b : {Button1, Button2, Button3, Button4})
    b->setAutoDefault(false);

  // The timer repeats and is not single-shot: Timer1Timer leaves it running while an older blend
  // is still winding down and stops it once it can start a new one.
  Timer1 = new QTimer(this);
  Timer1->setInterval(50);

  // Turns a member function into a slot that runs inside RunGuarded, like the other handlers here
  // that do real work.
  const auto guarded = [this](auto f) { return [this, f] { RunGuarded([this, f] { (this->*f)(); }); }; };
  connect(Button1, &QPushButton::clicked, this, guarded(&TForm22::Button1Click));
  connect(Button2, &QPushButton::clicked, this, guarded(&TForm22::Button2Click));
  connect(Button3, &QPushButton::clicked, this, guarded(&TForm22::Button3Click));
  connect(Button4, &QPushButton::clicked, this, guarded(&TForm22::Button4Click));
  connect(SpeedButton5, &QToolButton::clicked, this, guarded(&TForm22::SpeedButton5Click));
  connect(TrackBar8, &QSlider::valueChanged, this, guarded(&TForm22::TrackBar8Change));
  connect(Timer1, &QTimer::timeout, this, guarded(&TForm22::Timer1Timer));
  connect(TrackBar5, &QSlider::valueChanged, this, [this](int v) { Label6->setText(Q(NoiseLabelText(v))); });
  connect(SpeedButton2, &QWidget::customContextMenuRequested, this,
          [this] { RunGuarded([this] { ToggleClampMode(); }); });
  connect(Image3, &TPsfCanvas::PositionMoved, this,
          [this](int x, int y, bool pressed) { RunGuarded([=, this] { CanvasPosition(x, y, pressed); }); });

  // Connects both control sets the same way. The rebuild hangs on the text fields and the shape
  // slider, not on the other three sliders: those write their text into the field, whose
  // textChanged then rebuilds. Connecting them directly as well would build the PSF twice for one
  // move.
  for (int k = 1; k <= 2; ++k) {
    TPsfControls &c = k == 1 ? Psf1 : Psf2;
    const auto rebuild = [this, k] { RunGuarded([this, k] { ControlsChanged(k); }); };
    connect(c.Shape, &QSlider::valueChanged, this, rebuild);
    for (QLineEdit *e : {c.RadiusEdit, c.RatioEdit, c.RotationEdit})
      connect(e, &QLineEdit::textChanged, this, rebuild);
    connect(c.Radius, &QSlider::valueChanged, this, [e = c.RadiusEdit](int v) { e->setText(Q(RadiusText(v))); });
    connect(c.Ratio, &QSlider::valueChanged, this, [e = c.RatioEdit](int v) { e->setText(Q(RatioText(v))); });
    connect(c.Rotation, &QSlider::valueChanged, this, [e = c.RotationEdit](int v) { e->setText(Q(RotationText(v))); });
    // A typed value moves its slider to the nearest position without rewriting the field.
    const auto follow = [](QLineEdit *edit, QSlider *slider, bool (*positionOf)(const std::string &, int &)) {
      // The signal textEdited comes from user input and not from setText, so a text written by a
      // slider does not come back to move that slider.
      connect(edit, &QLineEdit::textEdited, slider, [slider, positionOf](const QString &text) {
        int position = 0;
        if (positionOf(text.toStdString(), position)) {
          // Without the blocker, setValue would emit valueChanged, which rewrites the field with
          // the slider's rounded text while the user is still typing.
          const QSignalBlocker quiet(slider);
          slider->setValue(position);
        }
      });
    };
    follow(c.RadiusEdit, c.Radius, &RadiusPositionOf);
    follow(c.RatioEdit, c.Ratio, &RatioPositionOf);
    follow(c.RotationEdit, c.Rotation, &RotationPositionOf);
    // Capturing c by reference is valid beyond the loop, because c refers to the member Psf1 or
    // Psf2 and not to a local copy.
    const auto showFwhm = [&c] {
      c.Fwhm->setText(Q(PsfFwhmText(c.Shape->value(), c.RadiusEdit->text().toStdString())));
    };
    connect(c.RadiusEdit, &QLineEdit::textChanged, this, showFwhm);
    connect(c.Shape, &QSlider::valueChanged, this, showFwhm);
    // Called once by hand, since the start values were set before the connections and no signal
    // has filled the label yet.
    showFwhm();
  }
  // Two ways to refresh: recombine mixes the PSFs anew and overwrites edits made on the canvas,
  // while redraw below just renders the working PSF again. Scrolling and zooming must use redraw,
  // or they would wipe out hand drawing.
  const auto recombine = [this] { RunGuarded([this] { CombinePsfs(true); }); };
  connect(TrackBar7, &QSlider::valueChanged, this, [this, recombine] {
    Psf2.Box->setEnabled(TrackBar7->value() > 0);
    recombine();
  });
  for (QToolButton *b : {SpeedButton8, SpeedButton9, SpeedButton10})
    connect(b, &QToolButton::clicked, this, recombine);
  const auto redraw = [this] { RunGuarded([this] { CombinePsfs(false); }); };
  connect(ScrollBar1, &QScrollBar::valueChanged, this, redraw);
  connect(ScrollBar2, &QScrollBar::valueChanged, this, redraw);
  connect(SpeedButton3, &QToolButton::clicked, this, [this, redraw] {
    zoom_ = NextPsfZoom(zoom_);
    SpeedButton3->setText(Q(PsfZoomCaption(zoom_)));
    ScrollBar1->setVisible(zoom_ > 1);
    ScrollBar2->setVisible(zoom_ > 1);
    redraw();
  });
  connect(SpeedButton7, &QToolButton::toggled, this, [this](bool on) {
    // Both buttons toggle on a switch; the one going off is ignored. The choice in the list stays
    // in chosen_, so the image can still be inserted into the PSF.
    if (!on)
      return;
    ComboBox2->setEnabled(false);
    psfSlot_ = -1;
  });
  connect(SpeedButton6, &QToolButton::toggled, this, [this](bool on) {
    if (on)
      ComboBox2->setEnabled(true);
  });
  // The signal activated comes from a choice by the user, so clearing and refilling the list in
  // FillImageList does not run this. The item data holds the slot, and a slot closed in the
  // meantime counts as no choice.
  connect(ComboBox2, &QComboBox::activated, this, [this](int index) {
    const int slot = index >= 0 ? ComboBox2->itemData(index).toInt() : -1;
    chosen_ = slot > 0 && IsUsedSlot(slot) ? slot : -1;
    Button4->setEnabled(chosen_ > 0);
  });

  RegisterLivePreviewDialog(22, this, [this](int) {
    // During a computation the button means stop and may have been greyed by a first click, so it
    // is left alone then.
    if (!computing_)
      Button3->setEnabled(true);
  });
}

QString TForm22::CalculateText() const {
  return Text(1030, "&Berechnen");
}

void TForm22::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  // A show event while the lock is still held belongs to the same session: resetting the slots
  // here would lose track of the source, the result and the difference.
  if (locked_)
    return;
  if (ConsumeFirstShow(22)) {
    if (LangActive) {
      setWindowTitle(CaptionWithoutAmpersand(g_menuCaption));
      TranslateFormByTags(this);
    }
    Image3->Picture.fill(0);
    clampAtZero_ = true;
    SpeedButton2->setToolTip(Text(4121, "Wert verringern, negative Werte werden zu 0. (Rechtsklick)"));
  }
  // The blend needs a difference image, which a new session does not have yet; Button3Click
  // enables these controls after the first complete run.
  EnableBlend(false);
  SetBusyLock(true);
  locked_ = true;
  // The window keeps its own copy of the pair, since the global slots are reset to -1 when it
  // hides and ReleaseLock has to restore them before unlocking.
  source_ = SourceSlot;
  result_ = ResultSlot;
  psfSlot_ = chosen_ = scratch_ = difference_ = -1;
  // After the source and the result are known: the list leaves out this showing's pair.
  FillImageList();
  ComboBox2->setCurrentIndex(-1);
  Button4->setEnabled(false);
  Button3->setEnabled(true);
  // Both shapes must be built before they are mixed, as CombinePsfs reads them both.
  BuildPsf(1);
  BuildPsf(2);
  CombinePsfs(true);
  PsfEditorShown = true;
}

// Runs however the window goes away. After Ok or Abbrechen the lock and the scratch slot are
// already released, and the two calls here do nothing. The difference image is freed in this one
// place, after the timer has stopped, so no late tick can blend from it. The global pair is
// cleared last, because ReleaseLock writes it.
void TForm22::hideEvent(QHideEvent *event) {
  QDialog::hideEvent(event);
  PsfEditorShown = false;
  Timer1->stop();
  blendRestart_ = true;
  ReleaseLock();
  FreeScratch();
  if (difference_ > 0 && IsUsedSlot(difference_))
    FreeSlot(difference_);
  difference_ = -1;
  if (TMainToolBar *bar = MainToolBar())
    bar->EnableMenuItems();
  SourceSlot = -1;
  ResultSlot = -1;
}

// May be called more than once for a session: locked_ lets the first call through and turns later
// ones into nothing. The global pair is put back before the lock is lifted, so that it matches
// this window at that moment.
void TForm22::ReleaseLock() {
  if (!locked_)
    return;
  SourceSlot = source_;
  ResultSlot = result_;
  SetBusyLock(false);
  locked_ = false;
}

void TForm22::FreeScratch() {
  // The built PSF's slot has no window and no use once the window is gone.
  if (scratch_ > 0 && IsUsedSlot(scratch_))
    FreeSlot(scratch_);
  scratch_ = -1;
}

void TForm22::closeEvent(QCloseEvent *event) {
  if (computing_ || blendBusy_) {
    // The result is in use: stop and let the user close again.
    AbortRequested = true;
    // The two flags cover the two kinds of work: AbortRequested is for the deconvolution, and
    // blendRestart_ is the flag whose address the running blend was given.
    blendRestart_ = true;
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void TForm22::EnableBlend(bool on) {
  for (QWidget *w : std::initializer_list<QWidget *>{Label8, TrackBar8, Label9, Label10})
    w->setEnabled(on);
}

// Serves as both start and stop button. A run goes from the chosen PSF through a fresh copy of the
// source to the deconvolved result, then to the difference image and, if the slider is above 0, to
// a first blend. Starting from the source each time means that repeated runs do not pile up.
void TForm22::Button3Click() {
  if (computing_) {
    AbortRequested = true;
    // Greyed after the first stop request; the Restore guard below enables it again when the
    // computation has returned.
    Button3->setEnabled(false);
    return;
  }
  if (blendBusy_) {
    // A blend is writing the result: it stops at its next look at the events, then this runs.
    blendRestart_ = true;
    // Tries again every 10 ms until blendBusy_ is cleared. With this as context object, Qt drops
    // the pending call if the window is destroyed.
    QTimer::singleShot(10, this, [this] { RunGuarded([this] { Button3Click(); }); });
    return;
  }
  if (!IsUsedSlot(source_) || !IsUsedSlot(result_))
    return;
  // 1. The PSF.
  if (SpeedButton6->isChecked()) {
    if (chosen_ < 1 || !IsUsedSlot(chosen_)) {
      MessageDialog(GetLangText(4889, "Bitte ein Bild für die PSF auswählen oder auf Auswahl schalten."));
      return;
    }
    psfSlot_ = chosen_;
  } else {
    // The scratch slot is kept between runs and filled again, so repeated computations take up one
    // slot, not a new one each time.
    if (scratch_ < 1 || !IsUsedSlot(scratch_)) {
      scratch_ = FindFreeSlot();
      if (scratch_ < 1) {
        scratch_ = -1;
        ShowTooManyImages();
        return;
      }
    }
    FIT &img = SlotImage[static_cast<std::size_t>(scratch_)];
    img = FIT{};
    img.Width = PsfGridSize;
    img.Height = PsfGridSize;
    img.PlaneCount = 1;
    // Planes are counted from 1, so a single-plane image has its values in Planes[1].
    img.Planes[1].assign(working_.begin(), working_.end());
    // Marks the slot as taken before the search for a difference slot below, which could otherwise
    // return the same one.
    SlotUsed[static_cast<std::size_t>(scratch_)] = true;
    SlotFileName[static_cast<std::size_t>(scratch_)].clear();
    psfSlot_ = scratch_;
  }
  // 2. Busy state.
  computing_ = true;
  // A blend still waiting on the timer would be based on the old difference; step 5 reads the
  // slider anyway.
  Timer1->stop();
  Button3->setText(CaptionWithoutAmpersand(Text(1542, "&Unterbrechen")));
  Button1->setEnabled(false);
  Button2->setEnabled(false);
  AbortRequested = false;
  // Events can be handled during the long calls, so the window may be gone when they return.
  // Members may be touched after such a call only if self is still set.
  QPointer<TForm22> self(this);
  bool done = false;
  // The destructor puts the buttons back on every way out of the function, including early returns
  // and exceptions. It refers to self and done, which are declared before it and therefore outlive
  // it.
  struct Restore {
    std::function<void()> Run;
    ~Restore() { Run(); }
  } restore{[&] {
    if (!self)
      return;
    computing_ = false;
    Button1->setEnabled(true);
    Button2->setEnabled(true);
    Button3->setText(CalculateText());
    Button3->setEnabled(true);
    if (done)
      EnableBlend(true);
  }};
  // 3. The result starts from the source.
  for (int p = FirstWorkChannel(source_); p <= SlotImage[static_cast<std::size_t>(source_)].PlaneCount && p <= 3;
       NextWorkChannel(source_, p))
    CopyPlane(source_, p, result_, p);
  DeconvolutionFailure why = DeconvolutionFailure::None;
  const bool ok = DeconvolveWithPsf(source_, result_, psfSlot_, NoiseFromPosition(TrackBar5->value()), &why);
  if (!self)
    return;
  if (!ok) {
    if (why == DeconvolutionFailure::NoSlot)
      ShowTooManyImages();
    // The result was overwritten with the source planes before the computation, so its window has
    // to be redrawn after a failure or a stop too.
    RedrawImage(result_);
    return;
  }
  // 4. The difference, kept for the blend.
  if (difference_ < 1 || !IsUsedSlot(difference_))
    difference_ = FindFreeSlot();
  // With no slot for the difference the deconvolved result still stands, but done stays false and
  // this run does not enable the blend controls.
  if (difference_ < 1) {
    difference_ = -1;
    ShowTooManyImages();
  } else {
    // The difference is made from a copy of the untouched deconvolution. It must be taken before
    // the blend, which writes into the result.
    CopySlot(result_, difference_);
    SubtractImage(difference_, source_, false, false);
    // 5. The blend of the slider's position.
    if (TrackBar8->value() > 0) {
      // A flag left over from an earlier slider move would stop this blend at once. Position 0
      // needs no blend, as the result is already the plain deconvolution.
      blendRestart_ = false;
      blendBusy_ = true;
      BlendDeconvolutionResult(source_, result_, difference_, TrackBar8->value(), &blendRestart_);
      if (!self)
        return;
      blendBusy_ = false;
    }
    done = true;
  }
  // 6.
  RedrawImage(result_);
}

// Starting a running QTimer begins its interval anew, so quick moves are gathered into one blend:
// moves at 0, 30 and 60 ms lead to a tick at 110 ms. The flag stops a blend already under way, and
// the counter tells it that its position is out of date.
void TForm22::TrackBar8Change() {
  ++changeCounter_;
  blendRestart_ = true;
  Timer1->start();
}

void TForm22::Timer1Timer() {
  // While a blend runs, it is told to stop; the timer stays on and blends afresh afterwards.
  if (blendBusy_) {
    blendRestart_ = true;
    return;
  }
  Timer1->stop();
  // Cleared before the new blend, because TrackBar8Change set it and the blend would otherwise
  // stop straight away.
  blendRestart_ = false;
  if (computing_ || difference_ < 1 || !IsUsedSlot(difference_))
    return;
  // Remembers which move this blend belongs to. If the counter has changed by the end, the slider
  // moved meanwhile and the blend may have been cut short, so the redraw is left to the next tick.
  const int counter = changeCounter_;
  QPointer<TForm22> self(this);
  blendBusy_ = true;
  ++blendCount_;
  BlendDeconvolutionResult(source_, result_, difference_, TrackBar8->value(), &blendRestart_);
  if (!self)
    return;
  blendBusy_ = false;
  if (counter == changeCounter_ && IsUsedSlot(result_))
    RedrawImage(result_);
}

// Does nothing while work is running, since the result is still being written. Otherwise it keeps
// the result slot, and hide leads to hideEvent, which frees the difference.
void TForm22::Button2Click() {
  if (computing_ || blendBusy_)
    return;
  ReleaseLock();
  FreeScratch();
  if (IsUsedSlot(result_)) {
    // The title is trimmed because it starts with a blank: " Deconvolution" becomes the history
    // entry "Deconvolution".
    AddHistory(result_, S(CaptionWithoutAmpersand(windowTitle()).trimmed()), 1);
    ComputeHistogram(result_, false, true);
  }
  hide();
  RefreshHistogramWindow();
}

void TForm22::Button1Click() {
  if (computing_ || blendBusy_)
    return;
  ReleaseLock();
  FreeScratch();
  // The result has to be freed here, since hideEvent drops the difference and the scratch slot but
  // leaves the result alone.
  if (result_ > 0 && IsUsedSlot(result_))
    FreeSlot(result_);
  hide();
}

void TForm22::wheelEvent(QWheelEvent *event) {
  if (event->angleDelta().y() > 0)
    ZoomInAtCursor();
  else if (event->angleDelta().y() < 0)
    ZoomOutAtCursor();
  // Accepting the event keeps it from travelling on to the parent window, which could act on the
  // same wheel step again.
  event->accept();
}

bool TForm22::eventFilter(QObject *watched, QEvent *event) {
  // The list is filled again whenever it drops down.
  if (watched == ComboBox2 && event->type() == QEvent::MouseButtonPress && ComboBox2->isEnabled())
    RunGuarded([this] { FillImageList(); });
  // The press is passed on after the refill, so the box opens with the new entries.
  return QDialog::eventFilter(watched, event);
}

void TForm22::FillImageList() {
  // The selection is remembered by slot and not by row, because rows shift when images are opened
  // or closed.
  const int keep = ComboBox2->currentIndex() >= 0 ? ComboBox2->currentData().toInt() : -1;
  ComboBox2->clear();
  const QFontMetrics metrics(ComboBox2->font());
  // Leaves 20 pixels beside the text but allows at least 40: a box 180 wide gives 160, one 50 wide
  // gives 40.
  const int width = std::max(ComboBox2->width() - 20, 40);
  for (int s = 1; s <= SlotLimit; ++s) {
    if (!IsUsedSlot(s) || !SlotHasWindow[static_cast<std::size_t>(s)] || s == source_ || s == result_)
      continue;
    // Two images may share a shortened name: each entry keeps its slot.
    ComboBox2->addItem(metrics.elidedText(Q(SlotFileName[static_cast<std::size_t>(s)]), Qt::ElideMiddle, width), s);
  }
  // findData returns -1 for a slot that is no longer listed, which clears the selection. The lines
  // below then drop chosen_ as well, so Button4 cannot insert an image that has left the list.
  ComboBox2->setCurrentIndex(keep > 0 ? ComboBox2->findData(keep) : -1);
  if (ComboBox2->currentIndex() < 0 && chosen_ > 0) {
    chosen_ = -1;
    Button4->setEnabled(false);
  }
}

void TForm22::ControlsChanged(int k) {
  BuildPsf(k);
  CombinePsfs(true);
}

// Rebuilds one shape, and only while the PSF comes from the controls. The number fields are handed
// over as text, so a typed value between two slider positions counts exactly as typed.
void TForm22::BuildPsf(int k) {
  if (!SpeedButton7->isChecked())
    return;
  const TPsfControls &c = k == 1 ? Psf1 : Psf2;
  const TPsfShapeParams params{c.Shape->value(), S(c.RadiusEdit->text()), S(c.RatioEdit->text()),
                               S(c.RotationEdit->text())};
  BuildPsfShape(params, k == 1 ? psf1_ : psf2_);
}

// With recombine true the working PSF is mixed anew from both shapes and edits on the canvas are
// lost; with false it is kept and just shown again. Either way the values are copied to
// PsfEditorValues, so the info panel agrees with the picture.
void TForm22::CombinePsfs(bool recombine) {
  if (recombine) {
    const PsfMix mode = SpeedButton10->isChecked()  ? PsfMix::Multiply
                        : SpeedButton9->isChecked() ? PsfMix::Subtract
                                                    : PsfMix::Add;
    // The namespace is needed because the member function of the same name hides the free one.
    quenlith::CombinePsfs(psf1_, psf2_, TrackBar7->value(), mode, working_);
  }
  RenderPsf(working_, zoom_, ScrollBar2->value(), ScrollBar1->value(), Image3->Picture);
  std::copy(working_.begin(), working_.end(), PsfEditorValues.begin());
  Image3->update();
}

// Shared by hovering and drawing. Positions that match no cell of the PSF are ignored; a hover
// reports the cell to the info panel under slot -3, and a press or drag applies the checked tool
// around it.
void TForm22::CanvasPosition(int x, int y, bool pressed) {
  int cx = 0, cy = 0;
  if (!PsfDisplayToCell(zoom_, ScrollBar2->value(), ScrollBar1->value(), x, y, cx, cy))
    return;
  if (!pressed) {
    if (ImageWindowHooks().updateInfoPanel)
      ImageWindowHooks().updateInfoPanel(-3, cx, cy);
    return;
  }
  const PsfTool tool = SpeedButton1->isChecked()   ? PsfTool::Smooth
                       : SpeedButton2->isChecked() ? PsfTool::Decrease
                                                   : PsfTool::Draw;
  ApplyPsfTool(working_, tool, cx, cy, PsfToolRadius(zoom_), clampAtZero_);
  // Passing false is essential here, as mixing anew would erase the stroke just made.
  CombinePsfs(false);
}

void TForm22::ToggleClampMode() {
  clampAtZero_ = !clampAtZero_;
  SpeedButton2->setToolTip(clampAtZero_
                               ? Text(4121, "Wert verringern, negative Werte werden zu 0. (Rechtsklick)")
                               : Text(4377, "Wert verringern, negative Werte bleiben erhalten. (Rechtsklick)"));
}

void TForm22::Button4Click() {
  if (chosen_ < 1 || !IsUsedSlot(chosen_))
    return;
  // The image goes into the working PSF and not into one of the two shapes, so a later change of a
  // PSF control replaces it.
  InsertImageIntoPsf(chosen_, AutoScalePsfImages(), working_);
  CombinePsfs(false);
}

void TForm22::SpeedButton5Click() {
  const int slot = MakeImageFromPsf(working_);
  if (slot > 0)
    ShowImageWindow(slot);
}

// ---- Commands ----

void FFTpsfschaerfen1Click(QAction *item) {
  // The cast also covers a null return, so a window that could not be opened ends the command
  // without an entry in the last functions.
  auto *dialog = qobject_cast<TForm22 *>(OpenToolFormOnCopy(22));
  if (!dialog)
    return;
  if (item)
    g_menuCaption = item->text();
  FadeInForm(dialog);
  if (item)
    AddLastFunction(item);
}

// Convolves the active image with a chosen PSF into a new image. It shares DeconvolveWithPsf with
// the dialog and passes ConvolveNoise in place of a noise level. The copy gets its window at the
// very end, so a failed run just frees the slot.
void Convolution1Click(QAction *item) {
  const int active = ActiveSlot();
  if (active < 1)
    return;
  const int psf = ChooseSecondImage(active, active, GetLangText(8457, "Welches Bild als PSF"), false);
  // Both slots are checked again because an image may have been closed while the choice was open.
  if (psf < 1 || !IsUsedSlot(psf) || !IsUsedSlot(active))
    return;
  const int copy = FindFreeSlot();
  if (copy < 1) {
    ShowTooManyImages();
    return;
  }
  if (!CopySlot(active, copy))
    return;
  AbortRequested = false;
  DeconvolutionFailure why = DeconvolutionFailure::None;
  if (!DeconvolveWithPsf(active, copy, psf, ConvolveNoise, &why)) {
    // Nothing was convolved: no window for an unchanged copy.
    FreeSlot(copy);
    if (why == DeconvolutionFailure::NoSlot)
      ShowTooManyImages();
    return;
  }
  CopyDisplaySettings(active, copy);
  ComputeHistogram(copy, false, true);
  ShowImageWindow(copy);
  if (item)
    AddLastFunction(item);
}

void InstallDeconvolutionCommands(TMainForm &form) {
  // Registers a function that makes the window, so nothing is built until the window is first
  // asked for.
  RegisterToolForm(
      22, [] { return static_cast<QWidget *>(new TForm22(MainForm())); }, true);
  QMenu *fft = EditSubmenu(form, QStringLiteral("FFT"));
  // The handler needs the action, which exists only after AddMenuCommand returns. The shared
  // holder is captured empty and filled by the assignment; its QPointer turns null if the action
  // is deleted, a case the commands accept.
  auto deconvolve = std::make_shared<QPointer<QAction>>();
  *deconvolve = AddMenuCommand(fft, "FFTpsfschaerfen1", QStringLiteral("&Entfalten (Deconvolution)"),
                               [deconvolve] { FFTpsfschaerfen1Click(deconvolve->data()); });
  auto convolve = std::make_shared<QPointer<QAction>>();
  *convolve = AddMenuCommand(fft, "Convolution1", QStringLiteral("Mit PSF falten (&Convolution)"),
                             [convolve] { Convolution1Click(convolve->data()); });
}

} // namespace quenlith
