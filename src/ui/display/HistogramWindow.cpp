// TForm2: the histogram window.
#include "ui/display/HistogramWindow.h"

#include "core/DisplayOptions.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/HistogramPlot.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ScreenFit.h"
#include "ui/base/ToolForms.h"
#include "ui/common/OpenDialog.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/PictureWidget.h"
#include "ui/frame/RasterImage.h"

#include <QApplication>
#include <QBitmap>
#include <QContextMenuEvent>
#include <QCursor>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>

namespace quenlith {

namespace {

constexpr int HistogramFormNumber = 2;
constexpr int OptionArrowKeys = 34; // "Pfeiltasten"
// Label and pattern share one string, parted by '|'; ChooseQnhFile passes it through QtNameFilters
// before the Qt dialog gets it.
constexpr const char *QnhFilter = "Quenlith Histogrammeinstellung|*.qnh";
constexpr const char *SeparateLostText = "Die separaten Histogramm Einstellungen gehen verloren, weiter machen?";

// A QPointer turns null by itself when the form is destroyed, so HistogramWindow() then returns
// null instead of a dangling pointer.
QPointer<TForm2> g_form;

QString Text(std::uint32_t id, const char *german) {
  return DisplayText(GetLangText(id, german));
}

QColor ToQColor(TColor c) {
  return QColor(ColorRed(c), ColorGreen(c), ColorBlue(c));
}

// Works on a copy of the label's own palette and changes one role, so the label's other colours
// stay as they are.
void SetTextColour(QLabel *label, TColor c) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, ToQColor(c));
  label->setPalette(p);
}

// The geometry is in pixels of the parent, as no Qt layout is used. A checkable button flips its
// own state before it emits clicked, so the handlers below receive the new state and must put it
// back themselves when they refuse the click.
QToolButton *MakeButton(QWidget *parent, const QString &name, const QString &text, bool checkable, QRect geometry) {
  auto *b = new QToolButton(parent);
  b->setObjectName(name);
  b->setText(text);
  b->setCheckable(checkable);
  b->setAutoRaise(false);
  b->setGeometry(geometry);
  return b;
}

// The glyphs of the two axis buttons: the plot spanning black..white, and a square root.
QIcon AxisGlyph(bool sqrtAxis) {
  QPixmap pm(16, 12);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setPen(QPen(Qt::black, 1));
  if (sqrtAxis) {
    // y runs downwards, so the curve starts at the lower left and ends at the top: x = 0 gives y =
    // 11, x = 7 gives about 3.9 and x = 14 gives 1.
    QPolygonF curve;
    for (int x = 0; x <= 14; ++x)
      curve << QPointF(1 + x, 11 - 10 * std::sqrt(x / 14.0));
    p.drawPolyline(curve);
  } else {
    // Two upright bars for the ends of the range, with a double-headed arrow between them.
    p.drawLine(1, 1, 1, 11);
    p.drawLine(14, 1, 14, 11);
    p.drawLine(3, 6, 12, 6);
    p.drawLine(3, 6, 5, 4);
    p.drawLine(3, 6, 5, 8);
    p.drawLine(12, 6, 10, 4);
    p.drawLine(12, 6, 10, 8);
  }
  return QIcon(pm);
}

// Arrow keys held down anywhere in the program (for moving the mouse pointer).
class ArrowKeyWatcher : public QObject {
public:
  explicit ArrowKeyWatcher(QObject *parent) : QObject(parent) {}
  int Held() const { return held_; }

protected:
  // Installed on the application object, so it sees key events before their target does. It only
  // takes note of them: the base class's result is returned, and the keys still reach the focused
  // widget.
  bool eventFilter(QObject *watched, QEvent *event) override {
    const QEvent::Type t = event->type();
    if (t == QEvent::KeyPress || t == QEvent::KeyRelease) {
      const auto *k = static_cast<QKeyEvent *>(event);
      const int key = k->key();
      // Auto-repeat sends further press and release pairs while a key stays down; skipping them
      // leaves held_ steady until the real release.
      if (!k->isAutoRepeat() &&
          (key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down)) {
        // The last key pressed wins, and only its own release clears it: press Left, press Right,
        // release Left leaves Right held.
        if (t == QEvent::KeyPress)
          held_ = key;
        else if (held_ == key)
          held_ = 0;
      }
    } else if (t == QEvent::ApplicationDeactivate) {
      // When another program gets the focus, the release goes there too; without this reset the
      // key would seem held for ever.
      held_ = 0;
    }
    return QObject::eventFilter(watched, event);
  }

private:
  // The Qt::Key value of the arrow key held down, 0 for none.
  int held_ = 0;
};

// Made by the first form and owned by qApp, so it outlives the form, and a form created later does
// not install a second filter.
ArrowKeyWatcher *g_arrows = nullptr;

} // namespace

// ---- Shapes and the paint box ----

THistShape::THistShape(QWidget *parent, const QString &name, int tag, QSize size) : QWidget(parent), tag_(tag) {
  // ShapeMouse hands the tag to BeginDrag to say what is dragged. The point handles (1 to 5) and
  // the slider track (4) are recognised by their pointers before that, so their tags cannot be
  // mistaken for a drag kind.
  setObjectName(name);
  setProperty("Tag", tag);
  resize(size);
}

void THistShape::SetColour(QColor colour) {
  // PlaceLevelMarkers sets the colour on each pass, so an unchanged colour must not cost a
  // repaint.
  if (colour_ == colour)
    return;
  colour_ = colour;
  update();
}

void THistShape::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), colour_);
}

THistPaintBox::THistPaintBox(TForm2 *form, QWidget *parent) : QWidget(parent), form_(form) {
  setObjectName(QStringLiteral("PaintBox1"));
}

void THistPaintBox::paintEvent(QPaintEvent *) {
  // The form does the drawing because the view state and the kept bars live there; the box serves
  // as the paint device.
  RunGuarded([this] { form_->PaintPlot(this); });
}

// ---- Creation ----

TForm2::FileScript &TForm2::FileDialogScript() {
  // Handed out by reference so that a caller can install a function. While it is empty,
  // ChooseQnhFile runs the dialog itself; otherwise the function gets the dialog and its result
  // counts as the answer.
  static FileScript script;
  return script;
}

TForm2::Confirmation &TForm2::ConfirmationHook() {
  // As with the file dialog: while it is empty, ConfirmDropSeparate shows its message box,
  // otherwise this function receives the question's text and answers it.
  static Confirmation confirm;
  return confirm;
}

TForm2 *HistogramWindow() {
  return g_form.data();
}

TForm2::TForm2(QWidget *parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
  g_form = this;
  setObjectName(QStringLiteral("Form2"));
  setWindowTitle(QStringLiteral(" Histogramm"));
  // Holds back the storing of bounds and most of resizeEvent until ShowSlotSettings clears it;
  // otherwise the sizes set during construction would overwrite the saved place.
  HistWinStarting = true;
  // The panels' colour is the key of the transparent look: the button face changed by one,
  // so that the buttons themselves stay opaque.
  const QColor face = palette().color(QPalette::Window);
  // Flipping the lowest bit keeps red within 0..255: 240 becomes 241, and 255 becomes 254 where
  // adding one would overflow.
  panelColour_ = QColor(face.red() ^ 1, face.green(), face.blue());
  View.SliderLength = 178;
  View.PlotTop = 14;
  BuildPanels();
  BuildPopupMenu();
  // The limits are meant for the plot side; the button column's width comes on top.
  setMinimumSize(HistExtraWidth + 277, 121);
  setMaximumSize(HistExtraWidth + 521, 500);
  resize(HistExtraWidth + View.W + 21, View.PlotTop + View.H + 8 + bottomHeight_);

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  // Drag steps restart this timer, so it first fires 600 ms after the last step and the dependent
  // views are not redrawn for every mouse move. It is not single-shot: later ticks find
  // HistChanged false and do nothing.
  Timer1->setInterval(600);
  connect(Timer1, &QTimer::timeout, this, [this] { RunGuarded([this] { Timer1Timer(); }); });
  Timer2 = new QTimer(this);
  Timer2->setObjectName(QStringLiteral("Timer2"));
  // Runs from here until the destructor, also while the window is hidden. It notices a change of
  // the active image, counts down the delayed repaint after resizing and moves the pointer for the
  // arrow keys.
  Timer2->setInterval(100);
  connect(Timer2, &QTimer::timeout, this, [this] { RunGuarded([this] { Timer2Timer(); }); });
  Timer2->start();

  if (!g_arrows) {
    g_arrows = new ArrowKeyWatcher(qApp);
    qApp->installEventFilter(g_arrows);
  }
  // Lets code that knows only the hooks refresh this window. The form is looked up at the time of
  // the call, and the destructor takes the hook away again.
  Hooks().refreshHistogramWindow = [] {
    if (TForm2 *f = HistogramWindow())
      f->RefreshHistogramWindow();
  };
  // The window comes back when it was open at the last close (its menu item is checked).
  if (HistogramItemChecked)
    QTimer::singleShot(0, this, [this] {
      // Both conditions are tested again because the call comes later from the event loop, when
      // the item may be unchecked or the window already shown.
      if (HistogramItemChecked && !isVisible())
        FadeInForm(this);
    });
}

TForm2::~TForm2() {
  // Child objects are deleted only after this body has run, so the timer is stopped first and
  // cannot tick into a half-destroyed form.
  Timer2->stop();
  HistogramWindowVisible = false;
  Hooks().refreshHistogramWindow = nullptr;
}

void TForm2::BuildPanels() {
  // Panel4 carries the plot with its markers and labels, Panel3 inside it the slider row at the
  // lower edge, and Panel1 the button column at the right. Their places come later from
  // LayoutPanels; the widgets only have to exist before it runs.
  Panel4 = new QWidget(this);
  Panel4->setObjectName(QStringLiteral("Panel4"));
  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->resize(HistExtraWidth, 121);
  Panel3 = new QWidget(Panel4);
  Panel3->setObjectName(QStringLiteral("Panel3"));
  ApplyPanelColour();

  // Created before its sibling labels and shapes: Qt stacks later children higher, so the markers
  // lie over the plot and get the mouse first.
  PaintBox1 = new THistPaintBox(this, Panel4);
  const auto label = [](QWidget *parent, const char *name) {
    auto *l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    // Plain text keeps a '<' in a translated text from being taken as markup.
    l->setTextFormat(Qt::PlainText);
    return l;
  };
  Label1 = label(Panel4, "Label1");
  Label2 = label(Panel4, "Label2");
  Label8 = label(Panel4, "Label8");
  Label9 = label(Panel4, "Label9");
  Label4 = label(Panel3, "Label4");
  Label5 = label(Panel3, "Label5");
  Label3 = label(Panel3, "Label3");

  Shape1 = new THistShape(Panel4, QStringLiteral("Shape1"), DragBlackMarker, {1, 10});
  Shape2 = new THistShape(Panel4, QStringLiteral("Shape2"), DragWhiteMarker, {1, 10});
  Shape10 = new THistShape(Panel4, QStringLiteral("Shape10"), DragBlackHandle, {8, 8});
  Shape11 = new THistShape(Panel4, QStringLiteral("Shape11"), DragWhiteHandle, {8, 8});
  // The position in this list, not the number in the name, is the curve point's number: Shape6 is
  // point 1 and Shape5 is point 5.
  const char *pointNames[5] = {"Shape6", "Shape7", "Shape8", "Shape9", "Shape5"};
  for (int i = 0; i < 5; ++i)
    PointHandles[static_cast<size_t>(i)] = new THistShape(Panel4, QString::fromLatin1(pointNames[i]), i + 1, {5, 5});
  Shape4 = new THistShape(Panel3, QStringLiteral("Shape4"), 4, {182, 6});
  Shape4->SetColour(QColor(0x80, 0x80, 0x80));
  // Created after the track, so the knob lies on top of it and takes the clicks there.
  Shape3 = new THistShape(Panel3, QStringLiteral("Shape3"), DragKnob, {3 * View.KnobOffset, 16});
  Shape3->SetColour(QColor(0x40, 0x40, 0x40));
  // The shapes have no mouse handlers of their own; their events reach ShapeMouse through the
  // form's eventFilter.
  for (THistShape *s : {Shape1, Shape2, Shape10, Shape11, Shape3, Shape4})
    s->installEventFilter(this);
  for (THistShape *s : PointHandles) {
    s->installEventFilter(this);
    // The handles stay hidden until PlaceLevelMarkers finds them visible for the current settings.
    s->hide();
  }
  Shape10->setCursor(Qt::SizeHorCursor);
  Shape11->setCursor(Qt::SizeHorCursor);

  // The buttons, top to bottom.
  SpeedButton2 = MakeButton(Panel1, QStringLiteral("SpeedButton2"), QStringLiteral("Transp."), true, {2, 2, 54, 18});
  SpeedButton1 = MakeButton(Panel1, QStringLiteral("SpeedButton1"), QString(), true, {2, 22, 26, 20});
  SpeedButton1->setIcon(AxisGlyph(false));
  SetPlainToolTip(SpeedButton1, QStringLiteral("Histogrammbreite nach der aktuellen Einstellung ausrichten"));
  SpeedButton3 = MakeButton(Panel1, QStringLiteral("SpeedButton3"), QString(), true, {30, 22, 26, 20});
  SpeedButton3->setIcon(AxisGlyph(true));
  SetPlainToolTip(SpeedButton3, QStringLiteral("Darstellung der X-Achse nichtlinear"));
  SpeedButton4 = MakeButton(Panel1, QStringLiteral("SpeedButton4"), QStringLiteral("Y"), true, {2, 44, 26, 20});
  SetPlainToolTip(SpeedButton4, QStringLiteral("Kurvenverlauf auf Luma anwenden"));
  SpeedButton5 = MakeButton(Panel1, QStringLiteral("SpeedButton5"), QStringLiteral("o"), true, {30, 44, 26, 20});
  SetPlainToolTip(SpeedButton5, QStringLiteral("Weichere Gammafunktion"));
  const char *letters[3] = {"R", "G", "B"};
  for (int c = 1; c <= 3; ++c) {
    // Channels count from 1. With c = 1, 2, 3 the names become SpeedButton6 to SpeedButton8 and
    // the left edges 2, 20 and 38, so the 18 pixel buttons touch each other.
    QToolButton *b = MakeButton(Panel1, QStringLiteral("SpeedButton%1").arg(5 + c), QString::fromLatin1(letters[c - 1]),
                                true, {2 + (c - 1) * 18, 66, 18, 18});
    b->setProperty("Tag", c);
    SetPlainToolTip(b, QStringLiteral("Separate Einstellung für jeden Kanal"));
    const QColor swatch = ToQColor(ChannelSwatchColour(c));
    // A style sheet replaces the native look, so the pressed state needs a colour of its own:
    // darker(150) divides the brightness by 1.5, for example 240 to 160.
    b->setStyleSheet(
        QStringLiteral("QToolButton { background-color: %1; } QToolButton:checked { background-color: %2; }")
            .arg(swatch.name(), swatch.darker(150).name()));
    ChannelButtons[static_cast<size_t>(c - 1)] = b;
    connect(b, &QToolButton::clicked, this, [this, c] { RunGuarded([this, c] { ChannelClick(c); }); });
  }
  Button1 = new QPushButton(QStringLiteral("&Gamma"), Panel1);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(2, 86, 54, 22);
  SetPlainToolTip(Button1, QStringLiteral("Anklicken für weitere Optionen"));

  connect(SpeedButton2, &QToolButton::clicked, this, [this](bool d) { RunGuarded([this, d] { TranspClick(d); }); });
  connect(SpeedButton1, &QToolButton::clicked, this,
          [this](bool d) { RunGuarded([this, d] { RangeFollowsLevelsClick(d); }); });
  connect(SpeedButton3, &QToolButton::clicked, this, [this](bool d) { RunGuarded([this, d] { SqrtAxisClick(d); }); });
  connect(SpeedButton4, &QToolButton::clicked, this, [this](bool d) { RunGuarded([this, d] { LumaClick(d); }); });
  connect(SpeedButton5, &QToolButton::clicked, this, [this](bool d) { RunGuarded([this, d] { RoundedClick(d); }); });
  connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });

  // "x Zoom" of the curve-point view.
  ZoomUp = MakeButton(Panel3, QStringLiteral("RxSpinButton1Up"), QStringLiteral("+"), false, {0, 1, 14, 11});
  ZoomDown = MakeButton(Panel3, QStringLiteral("RxSpinButton1Down"), QStringLiteral("-"), false, {0, 12, 14, 11});
  SetPlainToolTip(ZoomUp, QStringLiteral("x Zoom"));
  SetPlainToolTip(ZoomDown, QStringLiteral("x Zoom"));
  connect(ZoomUp, &QToolButton::clicked, this, [this] { RunGuarded([this] { ZoomClick(true); }); });
  connect(ZoomDown, &QToolButton::clicked, this, [this] { RunGuarded([this] { ZoomClick(false); }); });
}

void TForm2::BuildPopupMenu() {
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  const char *scales[3] = {"Auf 8 Bit skalieren (0->255) ", "Auf 12 Bit skalieren (0->4095) ",
                           "Auf 16 Bit skalieren (0->65535) "};
  // The tag passed to ScaleLevelsToBitDepth is the item's position: 0 for 8 bit, 1 for 12 bit and
  // 2 for 16 bit.
  for (int tag = 0; tag < 3; ++tag) {
    QAction *a = PopupMenu1->addAction(QString::fromUtf8(scales[tag]));
    a->setProperty("Tag", tag);
    connect(a, &QAction::triggered, this, [this, tag] { RunGuarded([this, tag] { ScaleItemClick(tag); }); });
  }
  const auto item = [this](const char *text, void (TForm2::*handler)()) {
    QAction *a = PopupMenu1->addAction(QString::fromUtf8(text));
    connect(a, &QAction::triggered, this, [this, handler] { RunGuarded([this, handler] { (this->*handler)(); }); });
  };
  // These five items follow the three scale items. FirstShow assigns translations by position, so
  // a new or moved item needs the same change in its id table.
  item("Schwarzwert auf 0 setzen", &TForm2::BlackZeroItemClick);
  item("Automatisch skalieren", &TForm2::AutoScaleItemClick);
  item("Übertrage die Skalierung auf die Bildwerte!", &TForm2::ApplyToDataItemClick);
  item("Histogrammeinstellungen speichern", &TForm2::SaveItemClick);
  item("Histogrammeinstellungen laden", &TForm2::LoadItemClick);
}

void TForm2::ApplyPanelColour() {
  for (QWidget *w : {Panel1, Panel3, Panel4}) {
    // The background must be filled explicitly, since a plain child widget leaves it to its
    // parent. UpdateTransparency looks for exactly this colour, so all three panels have to use
    // it.
    QPalette p = w->palette();
    p.setColor(QPalette::Window, panelColour_);
    w->setPalette(p);
    w->setAutoFillBackground(true);
  }
}

// ---- Layout ----

bool TForm2::HasImage() const {
  return HistogramSlot >= 1 && IsUsedSlot(HistogramSlot);
}

// With a window 400 wide and a button column of 58, Panel1 starts at x = 342 and Panel4 takes the
// 342 pixels to its left. Panel3 is placed in Panel4's coordinates. The slider comes last because
// it uses Panel3's new width.
void TForm2::LayoutPanels() {
  const int extra = HistExtraWidth;
  Panel1->setGeometry(width() - extra, 0, extra, height());
  Panel4->setGeometry(0, 0, width() - extra, height());
  Panel3->setGeometry(0, height() - bottomHeight_, width() - extra, bottomHeight_);
  PaintBox1->setGeometry(8, View.PlotTop, View.W + 5, View.H + 4);
  Label1->move(8, 0);
  PlaceSlider();
}

void TForm2::PlaceSlider() {
  // An even slider length puts gamma 1 exactly in the middle.
  const int track = std::max(40, View.W - 108) & ~1;
  // The range of SliderPos, shorter than the track by one knob offset. On a change the position is
  // scaled: 89 of 178 becomes 120 of 240.
  const int length = track - View.KnobOffset;
  // The knob keeps its share of the slider (its gamma, blend or pan) when the slider grows.
  if (length != View.SliderLength && View.SliderLength > 0)
    View.SliderPos = SafeRoundToInt(static_cast<double>(View.SliderPos) * length / View.SliderLength, 0, length);
  // Stored only after the scaling above, which divides by the old length.
  View.SliderLength = length;
  View.SliderPos = std::clamp(View.SliderPos, 0, View.SliderLength);
  Label4->adjustSize();
  Label4->move(2, (bottomHeight_ - Label4->height()) / 2);
  Shape4->setGeometry(trackLeft_, bottomHeight_ / 2 - 3, track, 6);
  // The knob is three offsets wide and starts one offset left of its position, so it sticks out of
  // the track by one offset at both ends.
  Shape3->setGeometry(trackLeft_ + View.SliderPos - View.KnobOffset, bottomHeight_ / 2 - 8, 3 * View.KnobOffset, 16);
  Label5->adjustSize();
  Label5->move(trackLeft_ + track + 8, (bottomHeight_ - Label5->height()) / 2);
  Label3->adjustSize();
  Label3->move(trackLeft_ + track + 28, (bottomHeight_ - Label3->height()) / 2);
  ZoomUp->move(Panel3->width() - 18, 1);
  ZoomDown->move(Panel3->width() - 18, 12);
}

// The inverse of the knob's placement in PlaceSlider: a click on the knob's centre gives back the
// current SliderPos. The result is not clamped; a click at the track's very start gives a value of
// zero or below.
int TForm2::TrackPosition(int panelX) const {
  // The knob's centre stands KnobOffset / 2 right of the track's start at position 0.
  return panelX - trackLeft_ - View.KnobOffset / 2;
}

void TForm2::FitPlotSize() {
  // The namespace must be named, because the method of the same name hides the free function here.
  // The panels are laid out even when the plot's size stays the same, since the window or the
  // slider may have changed.
  if (quenlith::FitPlotSize(View, HistogramSlot, width(), height(), Panel1->width(), bottomHeight_))
    View.BarsDirty = true;
  LayoutPanels();
}

// ---- Refresh ----

void TForm2::RefreshHistogramWindow() {
  // Marking the bars dirty makes the next paint draw them anew. RefreshHistogramContents alone
  // keeps bars_ when size and background still fit.
  View.BarsDirty = true;
  RefreshHistogramContents();
}

void TForm2::RefreshHistogramContents() {
  // The order matters: this call settles HistogramSlot, the plot size and the slider, which the
  // markers and controls placed afterwards rely on.
  ShowSlotSettings();
  PlaceLevelMarkers();
  UpdateHistogramControls();
  PaintBox1->update();
  UpdateTransparency();
}

void TForm2::ApplyHistogramChange() {
  View.BarsDirty = true;
  RefreshHistogramContents();
  // The dependent views are refreshed right here, so the flag is dropped; otherwise the next
  // Timer1 tick would do the same work again.
  HistChanged = false;
  RefreshDependentViews(HistogramSlot);
}

void TForm2::ShowSlotSettings() {
  const int active = ActiveSlot();
  // -1 stands for "no image". HasImage tests for it, and no array may be indexed with it.
  HistogramSlot = active >= 1 && IsUsedSlot(active) ? active : -1;
  // From here on the start-up is over, and moves and resizes by the user are stored by KeepBounds.
  HistWinStarting = false;
  FitPlotSize();
  const int slot = HistogramSlot;
  const bool image = HasImage();
  const FIT *img = image ? &SlotImage[static_cast<size_t>(slot)] : nullptr;
  // The luma and channel buttons need an image with three colour planes; for other images they are
  // disabled.
  const bool rgb = img && img->IsColor && img->PlaneCount == 3 && img->ColorModel == 0;
  SpeedButton4->setEnabled(rgb);
  for (QToolButton *b : ChannelButtons)
    b->setEnabled(rgb);
  // Everything that belongs to an image is emptied or hidden, and the method ends before
  // DisplaySettings is indexed with -1.
  if (!image) {
    for (QLabel *l : {Label1, Label2, Label8, Label9})
      l->clear();
    for (QWidget *w : {static_cast<QWidget *>(Shape1), static_cast<QWidget *>(Shape2), static_cast<QWidget *>(Shape10),
                       static_cast<QWidget *>(Shape11)})
      w->hide();
    for (THistShape *s : PointHandles)
      s->hide();
    SpeedButton5->setEnabled(false);
    SyncSliderToSlot(View, -1);
    return;
  }
  TDisplaySettings &ds = DisplaySettings[static_cast<size_t>(slot)];
  // Done only while no single channel is being edited, and before any channel's values are read
  // below.
  if (ds.SeparateChannel == 0)
    CopyDisplayChannelSettings(slot);
  SpeedButton4->setChecked(ds.LumaOnly);
  SpeedButton1->setChecked(ds.RangeFollowsLevels);
  SpeedButton3->setChecked(ds.SqrtAxis);
  const TChannelLevels &c = ds.Channels[static_cast<size_t>(SelectedDisplayChannel(slot) - 1)];
  // There is no separate mode field: the gamma value itself tells whether the channel uses a
  // gamma, the equalisation blend or curve points.
  const THistMode mode = ModeOfGamma(c.Gamma);
  const bool curve = mode == THistMode::Curve;
  ZoomUp->setVisible(curve);
  ZoomDown->setVisible(curve);
  Label4->setVisible(!curve);
  Label5->setVisible(!curve);
  // With curve points the slider only pans the zoomed view, so at zoom 1 it has nothing to do and
  // is hidden.
  Shape4->setVisible(!curve || View.Zoom > 1);
  Shape3->setVisible(!curve || View.Zoom > 1);
  SpeedButton5->setEnabled(mode != THistMode::Blend);
  SpeedButton5->setChecked(c.Rounded);
  // The slider's end labels follow the mode. For gamma they are 0.2 and 5, each the reciprocal of
  // the other, so gamma 1 lies midway in ratio. Curve mode sets no end labels, since they are
  // hidden there.
  switch (mode) {
  case THistMode::Gamma:
    Button1->setText(Text(517, "&Gamma"));
    Label4->setText(QStringLiteral("0.2"));
    Label5->setText(QStringLiteral("5"));
    SetPlainToolTip(SpeedButton5, Text(1541, "Weichere Gammafunktion"));
    break;
  case THistMode::Blend:
    Button1->setText(Text(773, "&Histo"));
    Label4->setText(Text(2309, "lin"));
    Label5->setText(Text(2565, "his"));
    break;
  case THistMode::Curve:
    Button1->setText(Text(1029, "&Punkte"));
    SetPlainToolTip(SpeedButton5, Text(1797, "Abgerundeter Verlauf"));
    break;
  }
  SyncSliderToSlot(View, slot);
  Label1->setText(ds.RangeFollowsLevels ? QString() : QString::fromStdString(FormatLevel(ds.RangeLow)));
  Label2->setText(ds.RangeFollowsLevels ? QString() : QString::fromStdString(FormatLevel(ds.RangeHigh)));
  // Sized at once because PlaceLevelMarkers aligns Label2 by its width.
  Label1->adjustSize();
  Label2->adjustSize();
}

void TForm2::PlaceLevelMarkers() {
  PaintBox1->setGeometry(8, View.PlotTop, View.W + 5, View.H + 4);
  const int slot = HistogramSlot;
  if (!HasImage())
    return;
  const TDisplaySettings &ds = DisplaySettings[static_cast<size_t>(slot)];
  const TChannelLevels &c = ds.Channels[static_cast<size_t>(SelectedDisplayChannel(slot) - 1)];
  // Right-aligned: the label ends at x = 8 + View.W, whatever the length of its text.
  Label2->move(8 + View.W - Label2->width(), 0);
  Label8->setText(QString::fromStdString(FormatLevel(c.Black)));
  Label9->setText(QString::fromStdString(FormatLevel(c.White)));
  // Must come before the layout call below, which is given the labels' current sizes.
  Label8->adjustSize();
  Label9->adjustSize();
  const TMarkerLayout m = quenlith::PlaceLevelMarkers(View, slot, Label9->width(), Label8->width(), Label8->height());

  const QColor marker = ToQColor(MarkerColour(ds.SeparateChannel));
  const auto place = [&](THistShape *s, const TShapePlace &p, int w, int h) {
    s->setGeometry(p.Left, p.Top, w, h);
    s->SetColour(marker);
    s->setVisible(p.Visible);
  };
  place(Shape1, m.Black, 1, View.H + 4);
  place(Shape2, m.White, 1, View.H + 4);
  place(Shape10, m.BlackHandle, 8, 8);
  place(Shape11, m.WhiteHandle, 8, 8);
  // The handle being dragged is left out, because ShapeMouse moves it itself and placing it here
  // would work against the mouse. DraggedPoint counts from 1, the array from 0.
  for (size_t i = 0; i < PointHandles.size(); ++i)
    if (View.DraggedPoint != static_cast<int>(i) + 1) {
      place(PointHandles[i], m.Points[i], 5, 5);
      // Overrides the visibility set by place: while the old plot picture is shown after a resize,
      // handles at the new positions would not match it.
      PointHandles[i]->setVisible(m.Points[i].Visible && View.DeferredRepaint <= 0);
    }
  SetTextColour(Label8, ValueLabelColour(ds.SeparateChannel));
  SetTextColour(Label9, ValueLabelColour(ds.SeparateChannel));
  Label8->move(m.BlackLabel.Left, m.BlackLabel.Top);
  Label9->move(m.WhiteLabel.Left, m.WhiteLabel.Top);
  Label8->setVisible(m.BlackLabel.Visible && View.DeferredRepaint <= 0);
  Label9->setVisible(m.WhiteLabel.Visible && View.DeferredRepaint <= 0);
  // Raised last so that no label or curve-point handle covers a level marker and takes its clicks.
  for (QWidget *w : {static_cast<QWidget *>(Shape1), static_cast<QWidget *>(Shape2), static_cast<QWidget *>(Shape10),
                     static_cast<QWidget *>(Shape11)})
    w->raise();
}

void TForm2::UpdateHistogramControls() {
  FitPlotSize();
  const int slot = HistogramSlot;
  Label3->setText(QString::fromStdString(HistogramValueText(View, slot)));
  const bool image = HasImage();
  const bool curve = image && ModeOfGamma(DisplaySettings[static_cast<size_t>(slot)]
                                              .Channels[static_cast<size_t>(SelectedDisplayChannel(slot) - 1)]
                                              .Gamma) == THistMode::Curve;
  // In a zoomed curve view the plot shows only part of the range, so the labels for its two ends
  // are hidden.
  Label1->setVisible(!curve || View.Zoom == 1);
  Label2->setVisible(!curve || View.Zoom == 1);
  const int separate = image ? DisplaySettings[static_cast<size_t>(slot)].SeparateChannel : 0;
  // setChecked does not emit clicked, so this cannot call ChannelClick again. With SeparateChannel
  // 0 all three buttons come up.
  for (int c = 1; c <= 3; ++c)
    ChannelButtons[static_cast<size_t>(c - 1)]->setChecked(separate == c);
  // With no image open the knob rests in the middle.
  if (CountImages() == 0)
    View.SliderPos = View.SliderLength / 2;
  PlaceSlider();
}

// ---- Painting ----

void TForm2::PaintPlot(QWidget *box) {
  QPainter p(box);
  // While a resize is settling, the picture taken before it is shown instead of redrawing the bars
  // for every intermediate size.
  if (View.DeferredRepaint > 0 && !frozenPlot_.isNull()) {
    p.drawPixmap(0, 0, frozenPlot_);
    return;
  }
  const bool transparent = SpeedButton2->isChecked();
  // In the transparent look the plot's background takes the key colour, so UpdateTransparency cuts
  // it out together with the panels.
  const QColor background = transparent ? panelColour_ : QColor(Qt::white);
  if (!HasImage()) {
    p.fillRect(box->rect(), background);
    p.setPen(Qt::black);
    // A one pixel outline is drawn at x = 0 and x = width of the rectangle, so without the -1 its
    // right and lower sides would fall outside the box.
    p.drawRect(box->rect().adjusted(0, 0, -1, -1));
    return;
  }
  const int slot = HistogramSlot;
  const TColor key = MakeColor(background.red(), background.green(), background.blue());
  // Bytes 3 to 5 of row 1 are the second pixel's red, green and blue. If they differ from the
  // wanted background, the bars were drawn for the other look or a bar covers that pixel; either
  // way they are drawn anew.
  const bool sameBackground = !bars_.Empty() && bars_.Width > 1 && bars_.Height > 1 &&
                              bars_.Row(1)[3] == background.red() && bars_.Row(1)[4] == background.green() &&
                              bars_.Row(1)[5] == background.blue();
  // The box is repainted at every drag step, so the bars are kept in bars_ and redrawn only when
  // they are marked dirty or no longer fit in size or background.
  if (View.BarsDirty || barsW_ != View.W || barsH_ != View.H || !sameBackground) {
    DrawHistogramBars(slot, View.W, View.H, key, bars_);
    barsW_ = View.W;
    barsH_ = View.H;
    View.BarsDirty = false;
  }
  if (bars_.Empty())
    return;
  const QImage bars = WrapRaster(static_cast<const Raster &>(bars_));
  const TChannelLevels &c =
      DisplaySettings[static_cast<size_t>(slot)].Channels[static_cast<size_t>(SelectedDisplayChannel(slot) - 1)];
  // The zoom applies to curve points alone. In the other modes View.Zoom keeps its value but is
  // ignored here.
  const int z = ModeOfGamma(c.Gamma) == THistMode::Curve ? std::clamp(View.Zoom, 1, 4) : 1;
  if (z > 1) {
    // The zoomed view: the bars stretched by z and shifted by the knob.
    const int u = ZoomShift(View);
    // With z = 1 and no shift these formulas would give x0 = 0 and the box's own width, the same
    // as the plain view. With z = 2, no shift and a box 260 wide, the image runs from x = -1 over
    // 517 pixels and the painter clips the rest.
    const int x0 = 1 - u - z;
    p.drawImage(QRect(x0, 0, z * (box->width() - 3) + 3, box->height()), bars);
  } else {
    p.drawImage(0, 0, bars);
  }
  // The curve is worked out at each paint and drawn over the bars, never into them, so it can
  // follow a drag while bars_ stays unchanged.
  const std::vector<TPlotPixel> curve = TransferCurve(View, slot, box->width());
  if (curve.size() > 1) {
    QPolygon line;
    line.reserve(static_cast<qsizetype>(curve.size()));
    for (const TPlotPixel &pt : curve)
      line << QPoint(pt.X, pt.Y);
    p.setPen(QPen(Qt::black, 1));
    p.drawPolyline(line);
  }
}

// ---- Mouse ----

bool TForm2::eventFilter(QObject *watched, QEvent *event) {
  auto *shape = qobject_cast<THistShape *>(watched);
  if (shape && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseMove ||
                event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::ContextMenu)) {
    // Stays false unless ShapeMouse returns a result; true ends the event here, false lets it go
    // on to the shape.
    bool handled = false;
    RunGuarded([&] { handled = ShapeMouse(shape, event); });
    return handled;
  }
  return QWidget::eventFilter(watched, event);
}

bool TForm2::ShapeMouse(THistShape *shape, QEvent *event) {
  if (event->type() == QEvent::ContextMenu) {
    // A right click on the knob set gamma 1; no pop-up menu over it.
    const bool swallow = knobRightClick_;
    // The flag covers one right click only, so the next one elsewhere gets its menu again.
    knobRightClick_ = false;
    return swallow;
  }
  const auto *e = static_cast<QMouseEvent *>(event);
  // Global coordinates, because the shape moves under the mouse during a drag and a position
  // relative to it would shift along.
  const QPoint global = e->globalPosition().toPoint();
  const int slot = HistogramSlot;
  // Gives the curve point's number from 1 to 5, or 0 for a shape that is no point handle, so the
  // result also serves as the test.
  const auto pointIndex = [this](THistShape *s) {
    const auto it = std::find(PointHandles.begin(), PointHandles.end(), s);
    return it == PointHandles.end() ? 0 : static_cast<int>(it - PointHandles.begin()) + 1;
  };
  switch (event->type()) {
  case QEvent::MouseButtonPress: {
    if (!HasImage())
      return false;
    if (e->button() == Qt::RightButton && shape == Shape3) {
      // Set before the reset and even when the gamma does not change, since the context menu event
      // of this click has to be swallowed in either case.
      knobRightClick_ = true;
      if (ResetGammaAtKnob(View, slot))
        ApplyHistogramChange();
      return true;
    }
    if (e->button() != Qt::LeftButton)
      return false;
    if (const int point = pointIndex(shape)) {
      // The handle's own position goes along with the mouse position, so that the handle can keep
      // its distance to the pointer.
      BeginPointDrag(View, slot, point, global.x(), global.y(), shape->x(), shape->y());
      return true;
    }
    if (shape == Shape4) {
      // The event's x counts from the track's left edge; adding shape->x() turns it into the panel
      // coordinate that TrackPosition expects.
      if (ClickSliderTrack(View, slot, TrackPosition(shape->x() + static_cast<int>(e->position().x()))))
        AfterDragStep(true);
      return true;
    }
    // What is left are the level markers, their handles and the knob, told apart by their tags.
    BeginDrag(View, slot, shape->Tag(), global.x(), global.y());
    return true;
  }
  case QEvent::MouseMove: {
    if (!(e->buttons() & Qt::LeftButton) || !HasImage())
      return false;
    // A point drag moves its handle directly, as PlaceLevelMarkers skips that one. The curve is
    // repainted at once, while the timer is restarted and the image follows after a pause.
    if (View.DraggedPoint > 0) {
      const TShapePlace p = DragPointTo(View, slot, global.x(), global.y());
      PointHandles[static_cast<size_t>(View.DraggedPoint - 1)]->move(p.Left, p.Top);
      PaintBox1->update();
      Timer1->start();
      return true;
    }
    if (View.DragKind > 0 && DragTo(View, slot, global.x(), global.y()))
      AfterDragStep(View.DragKind == DragKnob);
    // The move counts as handled for the whole drag, also when this step changed nothing.
    return View.DragKind > 0;
  }
  case QEvent::MouseButtonRelease: {
    if (e->button() != Qt::LeftButton)
      return false;
    // Read before EndDrag, which works on the same View and may reset these fields.
    const bool dragging = View.DragKind > 0 || View.DraggedPoint > 0;
    if (EndDrag(View, slot))
      RefreshHistogramWindow();
    return dragging;
  }
  default:
    return false;
  }
}

void TForm2::AfterDragStep(bool knob) {
  // A lighter pass than RefreshHistogramWindow: the markers, controls and plot follow the mouse,
  // while the slot's settings are not read into the buttons again and the bars are not marked
  // dirty here.
  PlaceLevelMarkers();
  UpdateHistogramControls();
  PaintBox1->update();
  const int slot = HistogramSlot;
  // The argument knob says that the slider was moved. In curve mode the slider only pans, so the
  // timer for the image is then left alone.
  const bool curve = HasImage() && ModeOfGamma(DisplaySettings[static_cast<size_t>(slot)]
                                                   .Channels[static_cast<size_t>(SelectedDisplayChannel(slot) - 1)]
                                                   .Gamma) == THistMode::Curve;
  // Panning the zoomed curve view changes nothing in the image.
  if (!(knob && curve))
    Timer1->start();
}

void TForm2::wheelEvent(QWheelEvent *event) {
  // A purely horizontal turn gives 0 and zooms nothing, but the event is still accepted and does
  // not reach a parent.
  const int dy = event->angleDelta().y();
  if (dy > 0)
    RunGuarded([] { ZoomInAtCursor(); });
  else if (dy < 0)
    RunGuarded([] { ZoomOutAtCursor(); });
  event->accept();
}

void TForm2::contextMenuEvent(QContextMenuEvent *event) {
  // Resetting the gamma can move the knob away from the pointer, and the menu event then arrives
  // here instead of at the knob; the same flag swallows it.
  if (knobRightClick_) {
    knobRightClick_ = false;
    return;
  }
  if (HasImage())
    PopupMenu1->exec(event->globalPos());
}

// ---- Buttons ----

bool TForm2::ConfirmDropSeparate() {
  // True means the caller may go on. When the channels do not differ, nothing would be lost and no
  // question is asked.
  if (!SeparateSettingsDiffer(HistogramSlot))
    return true;
  const std::string text = GetLangText(66821, SeparateLostText);
  if (ConfirmationHook())
    return ConfirmationHook()(text);
  QMessageBox box(QMessageBox::Question, QStringLiteral("Bestätigung"), DisplayText(text),
                  QMessageBox::Ok | QMessageBox::Cancel, this);
  box.setTextFormat(Qt::PlainText);
  box.button(QMessageBox::Ok)->setText(Text(262, "Ok"));
  box.button(QMessageBox::Cancel)->setText(Text(518, "Abbrechen"));
  // Escape or closing the box counts as Cancel, so only "Ok" gives true.
  return box.exec() == QMessageBox::Ok;
}

void TForm2::Button1Click() {
  // HasImage comes first, so the question is never asked for slot -1.
  if (!HasImage() || !ConfirmDropSeparate())
    return;
  CycleDisplayMode(View, HistogramSlot);
  ApplyHistogramChange();
}

void TForm2::TranspClick(bool down) {
  // Works without an image too. The new background is part of the drawn bars, so these must be
  // redrawn.
  HistWindowTransparent = down;
  View.BarsDirty = true;
  PaintBox1->update();
  UpdateTransparency();
}

void TForm2::RangeFollowsLevelsClick(bool down) {
  if (!HasImage())
    return;
  DisplaySettings[static_cast<size_t>(HistogramSlot)].RangeFollowsLevels = down;
  // The setting changes which values the histogram covers, so the counts are computed before the
  // window draws them.
  ComputeHistogram(HistogramSlot, false, false);
  RefreshHistogramWindow();
  RefreshDependentViews(HistogramSlot);
}

void TForm2::SqrtAxisClick(bool down) {
  if (!HasImage())
    return;
  TDisplaySettings &ds = DisplaySettings[static_cast<size_t>(HistogramSlot)];
  // The counts depend on the axis, so the flag is stored first, then the histogram is computed and
  // shown. A plain gamma or curve does not use the axis, and the image stays untouched then.
  ds.SqrtAxis = down;
  ComputeHistogram(HistogramSlot, false, false);
  RefreshHistogramWindow();
  // The equalisation blend works on the axis.
  if (ModeOfGamma(ds.Channels[static_cast<size_t>(SelectedDisplayChannel(HistogramSlot) - 1)].Gamma) ==
      THistMode::Blend)
    RefreshDependentViews(HistogramSlot);
}

void TForm2::RoundedClick(bool down) {
  if (!HasImage())
    return;
  SetRounded(HistogramSlot, down);
  ApplyHistogramChange();
}

void TForm2::LumaClick(bool down) {
  if (!HasImage())
    return;
  if (!ConfirmDropSeparate()) {
    // The button has already flipped itself; after a refusal it is put back, which emits no
    // further clicked signal.
    SpeedButton4->setChecked(!down);
    return;
  }
  ToggleLumaOnly(HistogramSlot);
  ApplyHistogramChange();
}

void TForm2::ChannelClick(int channel) {
  QToolButton *b = ChannelButtons[static_cast<size_t>(channel - 1)];
  // Clicking the pressed button has just unchecked it; UpdateHistogramControls sets the buttons
  // again from SeparateChannel.
  if (!HasImage() || !b->isChecked()) {
    // A pressed button stays down; there is no "all up" while a channel is edited.
    UpdateHistogramControls();
    return;
  }
  SelectSeparateChannel(HistogramSlot, channel);
  SpeedButton4->setChecked(false);
  RefreshHistogramWindow();
}

void TForm2::ZoomClick(bool up) {
  // Stays within 1 to 4: a click on "+" at 4 changes nothing. The zoom belongs to this view and
  // not to the image's settings, so the dependent views are not refreshed.
  View.Zoom = std::clamp(View.Zoom + (up ? 1 : -1), 1, 4);
  View.BarsDirty = true;
  RefreshHistogramContents();
}

// ---- Pop-up commands ----

void TForm2::ScaleItemClick(int tag) {
  if (!HasImage())
    return;
  ScaleLevelsToBitDepth(HistogramSlot, tag);
  ApplyHistogramChange();
}

void TForm2::BlackZeroItemClick() {
  if (!HasImage())
    return;
  SetBlackToZero(HistogramSlot);
  ApplyHistogramChange();
}

void TForm2::AutoScaleItemClick() {
  if (!HasImage())
    return;
  AutoScaleLevels(HistogramSlot);
  ApplyHistogramChange();
}

void TForm2::ApplyToDataItemClick() {
  if (!HasImage())
    return;
  ApplyStretchToCopy();
}

// name is written only when true is returned; a cancelled dialog leaves the caller's string as it
// was.
bool TForm2::ChooseQnhFile(bool save, std::string &name) {
  QFileDialog dialog(this, save ? Text(459013, "Histogrammeinstellungen speichern")
                                : Text(524549, "Histogrammeinstellungen laden"));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // Loading needs a file that exists. For saving the default mode stays, which also accepts a new
  // name.
  if (!save)
    dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilters(QtNameFilters(QnhFilter));
  KeepFileDialogReadable(dialog);
  if (!lastQnhName_.empty())
    dialog.selectFile(QString::fromStdString(lastQnhName_));
  const bool ok = FileDialogScript() ? FileDialogScript()(dialog) : dialog.exec() == QDialog::Accepted;
  const QStringList files = dialog.selectedFiles();
  if (!ok || files.isEmpty())
    return false;
  name = files.first().toStdString();
  return true;
}

void TForm2::SaveItemClick() {
  std::string name;
  if (!HasImage() || !ChooseQnhFile(true, name))
    return;
  // The name is completed before it is used, so lastQnhName_ holds the name really written. After
  // a failed save the former default stays.
  name = DisplaySettingsFileName(name);
  // The name saved becomes the default of the next file dialog.
  if (SaveDisplaySettings(HistogramSlot, name))
    lastQnhName_ = name;
}

void TForm2::LoadItemClick() {
  std::string name;
  if (!HasImage() || !ChooseQnhFile(false, name))
    return;
  std::string problem;
  // On failure the method returns before lastQnhName_ is changed and before anything is redrawn.
  if (!LoadDisplaySettings(HistogramSlot, name, true, &problem)) {
    // A file that cannot be read changes nothing; one message says which and why.
    MessageDialog("Fehler: " + name + (problem.empty() ? std::string() : "\n" + problem), DialogKind::Error);
    return;
  }
  lastQnhName_ = name;
  ApplyHistogramChange();
}

// ---- Timers ----

void TForm2::Timer1Timer() {
  // The image may have been closed since the drag, so the slot's number is tested before it is
  // used as an index.
  const int slot = HistogramSlot;
  if (HistChanged && slot >= 1 && IsSlotNumber(slot) && SlotHasWindow[static_cast<size_t>(slot)])
    RefreshDependentViews(slot);
  // Cleared in either case, so a change whose image is gone is dropped and not tried again at each
  // tick.
  HistChanged = false;
}

void TForm2::Timer2Timer() {
  // The active image is polled, so a switch shows here within about 100 ms; closing the last image
  // gives -1 and empties the window.
  const int active = ActiveSlot();
  const int shown = active >= 1 && IsUsedSlot(active) ? active : -1;
  if (shown != HistogramSlot) {
    HistogramSlot = shown;
    RefreshHistogramWindow();
  }
  if (View.DeferredRepaint > 0) {
    // A resize sets the counter to 7. The ticks take it to 6, 5, 4, 3, 2 and 1, so the sixth,
    // about 600 ms after the last resize, ends the wait. The frozen picture goes first, then the
    // full refresh draws the plot.
    if (--View.DeferredRepaint <= 1) {
      View.DeferredRepaint = 0;
      frozenPlot_ = QPixmap();
      RefreshHistogramWindow();
    }
    // The arrow keys rest while a repaint is still pending.
    return;
  }
  // The arrow keys move the mouse pointer by one pixel over pictures and marks.
  if (!OptionSet(OptionArrowKeys) || !g_arrows)
    return;
  const QPoint pos = QCursor::pos();
  QWidget *under = QApplication::widgetAt(pos);
  const bool overPicture =
      qobject_cast<PictureWidget *>(under) || qobject_cast<TMarkWidget *>(under) || qobject_cast<THistShape *>(under);
  // Away from pictures the key is reported as 0 and ArrowKeyTick is still called, so it sees the
  // key as released there and not merely paused.
  const int key = overPicture ? g_arrows->Held() : 0;
  if (!ArrowKeyTick(View, key))
    return;
  const QPoint step = key == Qt::Key_Left    ? QPoint(-1, 0)
                      : key == Qt::Key_Right ? QPoint(1, 0)
                      : key == Qt::Key_Up    ? QPoint(0, -1)
                                             : QPoint(0, 1);
  QCursor::setPos(pos + step);
}

// ---- Window life ----

void TForm2::FirstShow() {
  // The saved bounds include the window frame while resize() takes the inner size; showEvent
  // subtracts these differences.
  borderWidth_ = std::max(0, frameGeometry().width() - width());
  borderHeight_ = std::max(0, frameGeometry().height() - height());
  SpeedButton2->setChecked(HistWindowTransparent);
  // Without an active language the German texts set by the constructor stay.
  if (LangActive) {
    const auto caption = [](std::uint32_t id, const char *german) {
      QString s = Text(id, german);
      // A window title does not turn '&' into an underline, so the mark would be visible.
      s.remove(QLatin1Char('&'));
      return s;
    };
    setWindowTitle(caption(261, " Histogramm"));
    Button1->setText(Text(517, "&Gamma"));
    SetPlainToolTip(Button1, Text(66053, "Anklicken für weitere Optionen"));
    SetPlainToolTip(SpeedButton4, Text(1285, "Kurvenverlauf auf Luma anwenden"));
    SetPlainToolTip(SpeedButton3, Text(2821, "Darstellung der X-Achse nichtlinear"));
    SpeedButton2->setText(Text(69385, "Transp."));
    if (const std::string hint = LookupLangText(3849); !hint.empty())
      SetPlainToolTip(SpeedButton2, DisplayText(hint));
    if (const std::string hint = LookupLangText(778); !hint.empty())
      SetPlainToolTip(this, DisplayText(hint));
    SetPlainToolTip(SpeedButton1, Text(3077, "Histogrammbreite nach der aktuellen Einstellung ausrichten"));
    for (int c = 1; c <= 3; ++c)
      SetPlainToolTip(ChannelButtons[static_cast<size_t>(c - 1)], Text(132357, "Separate Einstellung für jeden Kanal"));
    // In the order of the pop-up menu's eight items, as set by BuildPopupMenu. An id without a
    // text leaves that item's German caption.
    const std::uint32_t items[8] = {65797, 131333, 196869, 262405, 327941, 393477, 459013, 524549};
    const QList<QAction *> actions = PopupMenu1->actions();
    for (int i = 0; i < 8 && i < actions.size(); ++i)
      if (const std::string t = LookupLangText(items[i]); !t.empty())
        actions[i]->setText(DisplayText(t));
  }
  if (logicalDpiX() > 96)
    for (QLabel *l : findChildren<QLabel *>()) {
      // The labels sit at fixed pixel offsets while text sized in points grows with the screen's
      // dpi, so a small size is set above 96 dpi.
      QFont f = l->font();
      f.setPointSize(7);
      l->setFont(f);
    }
  // The saved place (its frame, title bar and button panel included) moved onto the screen's
  // free area: a place from a larger monitor would leave the lower edge below the screen.
  if (HistWinBounds.Width > 0 && HistWinBounds.Height > 0) {
    // The saved width leaves out the button column, so it is added before fitting: 300 saved plus
    // 58 makes a frame of 358.
    const QRect frame(HistWinBounds.Left, HistWinBounds.Top, HistWinBounds.Width + HistExtraWidth,
                      HistWinBounds.Height);
    const QRect fitted = FitFrameInArea(frame, AvailableAreaFor(frame), frame.size());
    HistWinBounds.Left = fitted.left();
    HistWinBounds.Top = fitted.top();
  }
}

void TForm2::showEvent(QShowEvent *event) {
  // Must come before the bounds are applied, because FirstShow measures the frame and moves a
  // saved place onto the screen.
  if (ConsumeFirstShow(HistogramFormNumber))
    FirstShow();
  // Every show takes the saved bounds (the button panel comes on top of their width).
  if (HistWinBounds.Width > 0 && HistWinBounds.Height > 0) {
    // move() would otherwise make KeepBounds store the new position with the old size, and
    // resize() below would then read the overwritten values. The former state of the flag is put
    // back afterwards.
    const bool starting = HistWinStarting;
    HistWinStarting = true;
    move(HistWinBounds.Left, HistWinBounds.Top);
    // Saved width 300, button column 58 and side borders of 16 in total give an inner width of
    // 342.
    resize(HistWinBounds.Width + HistExtraWidth - borderWidth_, HistWinBounds.Height - borderHeight_);
    HistWinStarting = starting;
  }
  HistogramWindowVisible = true;
  const int active = ActiveSlot();
  HistogramSlot = active >= 1 && IsUsedSlot(active) ? active : -1;
  // A change left over from before the window was hidden is not carried over into this showing.
  HistChanged = false;
  Timer1->start();
  // Negative marks a fresh showing: the first resize after it only sets the counter to 0 and
  // starts no frozen phase.
  View.DeferredRepaint = -1;
  RefreshHistogramWindow();
  QWidget::showEvent(event);
}

void TForm2::hideEvent(QHideEvent *event) {
  // Minimising or closing the main window hides the window without unchecking its item.
  if (!MainWindowInactive && !event->spontaneous())
    HistogramItemChecked = false;
  // Kept in globals, so the look and the column width outlast this form.
  HistWindowTransparent = SpeedButton2->isChecked();
  HistExtraWidth = Panel1->width();
  Timer1->stop();
  HistogramWindowVisible = false;
  QWidget::hideEvent(event);
}

void TForm2::KeepBounds() {
  // Moves and sizes made by the program itself at start, or while hidden, are not the user's
  // choice and are not stored.
  if (HistWinStarting || !isVisible())
    return;
  const QRect f = frameGeometry();
  // The width is stored without the button column, matching showEvent, which adds it again: a
  // frame of 358 with a column of 58 is kept as 300.
  HistWinBounds = {f.x(), f.y(), f.width() - HistExtraWidth, f.height()};
}

void TForm2::moveEvent(QMoveEvent *event) {
  QWidget::moveEvent(event);
  KeepBounds();
}

void TForm2::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  RunGuarded([this] {
    // The old look stays until the full repaint a few ticks later: taken before the plot
    // takes its new size.
    const bool freeze = !HistWinStarting && View.DeferredRepaint == 0 && HasImage() && PaintBox1->isVisible();
    // Taken only when no countdown is running, so a long drag of the window edge keeps its first
    // picture and does not grab the frozen one again.
    if (freeze)
      frozenPlot_ = PaintBox1->grab();
    if (quenlith::FitPlotSize(View, HistogramSlot, width(), height(), Panel1->width(), bottomHeight_))
      View.BarsDirty = true;
    LayoutPanels();
    KeepBounds();
    if (HistWinStarting)
      return;
    PlaceLevelMarkers();
    if (freeze) {
      // PlaceLevelMarkers has just shown these while the counter was still 0. They are hidden here
      // and come back with the refresh at the end of the countdown.
      Label8->hide();
      Label9->hide();
      for (THistShape *s : PointHandles)
        s->hide();
    }
    // -1 becomes 0 for the first resize after showing; any other value becomes 7, so each further
    // resize starts the wait anew.
    View.DeferredRepaint = View.DeferredRepaint < 0 ? 0 : 7;
    PaintBox1->update();
    UpdateTransparency();
  });
}

// The transparent look: everything in the panel colour (the plot's white included) is cut
// out of the window's shape.
void TForm2::UpdateTransparency() {
  if (!SpeedButton2->isChecked()) {
    if (!mask().isEmpty())
      clearMask();
    return;
  }
  // Several requests within the 30 ms share one pass, since rendering the whole window for its
  // mask is costly.
  if (maskPending_)
    return;
  maskPending_ = true;
  QTimer::singleShot(30, this, [this] {
    maskPending_ = false;
    // Asked again because the button may have been released or the window hidden during the delay.
    if (!SpeedButton2->isChecked() || !isVisible())
      return;
    clearMask();
    // The window with all its children is rendered into an image, and pixels matching the key
    // exactly are cut out. The buttons differ from it by one in red and stay.
    const QImage look = grab().toImage();
    // The mask image holds the key's pixels in white, which a bitmap takes as clear.
    const QBitmap shape = QBitmap::fromImage(look.createMaskFromColor(panelColour_.rgb(), Qt::MaskInColor));
    // The mask also shapes the mouse area: clicks on the cut-out parts go to whatever lies below
    // the window.
    setMask(shape);
  });
}

void ShowHistogramWindow(bool show) {
  // Set before the form may be created, because its constructor reads the flag to decide whether
  // to show itself. When hiding, hideEvent can clear it as well, which agrees with the value set
  // here.
  HistogramItemChecked = show;
  if (!EnsureToolForm(HistogramFormNumber))
    return;
  QWidget *w = ToolForm(HistogramFormNumber);
  if (!w)
    return;
  if (show)
    FadeInForm(w);
  else
    w->hide();
}

} // namespace quenlith
